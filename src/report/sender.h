// The report sender: packs the evidence, writes the -output file, uploads
// the report and has delivery settle it; it returns what came of it, and the
// program's entry tells the player.
#pragma once

#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/run_evidence.h"

#include <cstddef>

// A report identifier is 32 hex digits; its text buffer is zero-filled.
constexpr size_t ZUDIAG_REPORT_ID_SIZE = 48;

// Where the sender draws the identifier's random bytes ("/dev/urandom").
extern const char *g_zudiagRandomSourcePath;

// Exit status of a run whose -output file could not be written (EX_CANTCREAT)
// when the upload, if any, was accepted; a failed upload's status wins.
constexpr int ZUDIAG_EXIT_OUTPUT_FAILED = 73;

// How far the sender came.
enum class zudiag_sender_end {
    not_made, // one of its own steps failed, or the player cancelled before the upload
    not_sent, // -nosend: made (and written to the -output file when asked) but not sent
    uploaded, // the upload was attempted; delivery settled it
};

// What the sender came to.
struct zudiag_sender_outcome {
    zudiag_sender_end end = zudiag_sender_end::not_made;
    // The -output file: 1 none was asked for, 0 written, -1 not written
    // (zudiag_write_report_to_output_path said why on standard error).
    int written = 1;
    char reportId[ZUDIAG_REPORT_ID_SIZE] = ""; // uploaded: the report's ID
    zudiag_own_delivery delivery;              // uploaded: what delivery made of it
    // not_sent, uploaded: the run's exit status: the upload's (0 when
    // delivered or cancelled), else ZUDIAG_EXIT_OUTPUT_FAILED when the file
    // was not written.
    int exitStatus = 0;
};

// Packs the run's evidence and facts, writes the -output file, then, unless
// -nosend, uploads the report (packed again within half its size after a
// 413, at most twice more) and has delivery settle it
// (zudiag_delivery_settle_own). Returns 0 (the player's cancel while it
// packed included), or the status of its own step that failed (1 to 10, see
// the exit statuses); fills *outcome.
int zudiag_curl_sender(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options,
                       zudiag_sender_outcome *outcome);

// Writes size bytes from data to the -output path of options with
// zudiag_replace_file: an
// earlier file there stays whole unless the new one is written whole. Returns
// 1 when no path was given, 0 when the file was written, -1 on failure (and
// when the path was refused as too long); a failure is said on standard error
// with its reason ("Could not write report to PATH: No space left on device").
int zudiag_write_report_to_output_path(const zudiag_runtime_args &options, const void *data,
                                       size_t size);

// Sets the version (4) and variant bits of the 16 random bytes in place.
void zudiag_report_id_set_version_bits(unsigned char bytes[16]);
// Formats the 16 bytes as four little-endian 32-bit words, eight lowercase
// hex digits each, into out (ZUDIAG_REPORT_ID_SIZE bytes, zero-filled).
void zudiag_report_id_format(const unsigned char bytes[16], char *out);
// Reads exactly 16 bytes from the random source. Returns 0, or -1 when it
// cannot be opened or delivers fewer bytes.
int zudiag_report_id_read_random(unsigned char bytes[16]);
