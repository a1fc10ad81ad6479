// The report sender, in two steps the entry calls one after the other: making
// the report (its ID, the pack, the -output file) and sending it (the
// envelope, the upload and its smaller tries, delivery's settling). Each
// returns what came of it, and the program's entry tells the player.
#pragma once

#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/envelope.h"
#include "report/report_id.h"
#include "report/report_plan.h"
#include "report/run_evidence.h"
#include "report/upload.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

// Exit status of a run whose -output file could not be written (EX_CANTCREAT)
// when the upload, if any, was accepted; a failed upload's status wins.
constexpr int ZUDIAG_EXIT_OUTPUT_FAILED = 73;

// What became of the -output file.
struct zudiag_output_file {
    int written = 1; // 1 none was asked for, 0 written, -1 not written
    size_t size = 0; // written: its bytes
    int error = 0;   // not written: errno of the failed write; 0 when none was tried
};

// Releases the report buffer (malloc: its pages are touched only as the
// archive fills them).
struct zudiag_report_buffer_deleter {
    void operator()(unsigned char *bytes) const {
        free(bytes);
    }
};

// The report made from the run's evidence, before it is sent.
struct zudiag_made_report {
    char reportId[ZUDIAG_REPORT_ID_SIZE] = "";
    // ZUDIAG_REPORT_BUFFER_SIZE bytes: ZUDIAG_ENVELOPE_HEAD_ROOM for the
    // envelope head, then the archive.
    std::unique_ptr<unsigned char, zudiag_report_buffer_deleter> buffer;
    zudiag_json_ptr facts; // system.json, kept to pack the report again
    zudiag_packed_report packed;
    // Who its event names (-id, -user and the label).
    zudiag_event_identity identity;
    // A report file of -send, sent as it is: never packed again.
    bool asRead = false;
    // It did not fit its region even without log files, or the archive
    // writer did not open (packed.last says which): neither written nor sent.
    bool unpacked = false;
    // The player cancelled while it was packed: neither written nor sent.
    bool cancelled = false;
    zudiag_output_file output;
};

// How far the sending came.
enum class zudiag_sender_end {
    not_made, // a step failed, or the player cancelled before the upload
    not_sent, // -nosend: made (and written to the -output file when asked) but not sent
    uploaded, // the upload was attempted; delivery settled it
};

// What sending came to.
struct zudiag_sender_outcome {
    zudiag_sender_end end = zudiag_sender_end::not_made;
    char reportId[ZUDIAG_REPORT_ID_SIZE] = ""; // uploaded: the report's ID
    zudiag_own_delivery delivery;              // uploaded: what delivery made of it
    // not_sent, uploaded: the run's exit status: the upload's (0 when
    // delivered or cancelled), else ZUDIAG_EXIT_OUTPUT_FAILED when the file
    // was not written.
    int exitStatus = 0;
};

// Makes the report from the run's evidence and facts: draws its ID from
// random_source (ZUDIAG_REPORT_ID_RANDOM_SOURCE, see report/report_id.h),
// packs it (report/report_plan.h) and writes the -output file. Returns 0
// (the player's cancel while it packed included: made->cancelled), 2 when the
// random source gives no ID, 3 when the report buffer cannot be allocated, 4
// when the report cannot be packed (made->unpacked). Writes only to the
// diagnostic log.
int zudiag_sender_make(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options,
                       const char *random_source, zudiag_made_report *made);

// Takes the report file of -send (zudiag_send_file_path) to be sent as it
// is: read into a new report buffer behind the room for the envelope head
// and checked (report/report_file.h); then a new ID drawn from random_source,
// and the evidence and identity of its event taken from the file's own
// members (zudiag_report_file_evidence, zudiag_report_file_identity). Nothing
// is collected. Returns 0; 3 when the report buffer cannot be allocated;
// ZUDIAG_EXIT_NOT_A_REPORT, with why in *why, when the file cannot be read or
// is not a report; 2 when the random source gives no ID. Writes only to the
// diagnostic log.
int zudiag_sender_take_file(const zudiag_runtime_args &options, const char *random_source,
                            zudiag_made_report *made, zudiag_run_evidence *evidence,
                            std::string *why);

// Sends a report that zudiag_sender_make made (or zudiag_sender_take_file
// took), unless -nosend: the envelope head from the evidence in front of the
// archive, through upload (normally zudiag_upload_envelope); after a 413 a
// made report is packed again within half its size and sent under the same
// ID, at most twice more (a file taken as it is is not: its 413 stands). Delivery then
// settles it (zudiag_delivery_settle_own). Returns 0, or the status of its
// own step that failed: that of the first upload's set-up
// (zudiag_sender_setup_status: 1, 5 or 6), 9 when the envelope head does not
// fit its room, 10 when it cannot be placed. Fills *outcome; writes only to
// the diagnostic log.
int zudiag_sender_send(zudiag_made_report *made, const zudiag_run_evidence &evidence,
                       const zudiag_runtime_args &options, zudiag_upload_fn upload,
                       zudiag_sender_outcome *outcome);

// The run's exit status when its upload's own transfer could not be set up:
// 1 the transfer handle, 5 the response buffer, 6 the request's headers.
int zudiag_sender_setup_status(zudiag_upload_setup failed);

// Writes size bytes from data to the -output path of options with
// zudiag_replace_file: an earlier file there stays whole unless the new one
// is written whole. A path refused as too long when the options were read,
// or no data, is not written (and not tried); the diagnostic log names each
// write and each failure with its reason.
zudiag_output_file zudiag_write_report_to_output_path(const zudiag_runtime_args &options,
                                                      const void *data, size_t size);
