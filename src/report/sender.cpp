#include "report/sender.h"

#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/replace_file.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/envelope.h"
#include "report/report_file.h"
#include "report/report_id.h"
#include "report/report_plan.h"
#include "report/run_facts.h"
#include "report/upload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A report the server refused as too large (413) is built again within half
// its size and sent under the same id, at most this many times more.
constexpr int kSmallerTries = 2;

// The -nosend line keeps the word the diagnostic log has always had there:
// those who read reports search for it.
constexpr char kNosendLogName[] = "zudiag_curl_macos_sender";

// The archive's region in the report buffer, behind the room for the head.
unsigned char *archive_region(const zudiag_made_report &made) {
    return made.buffer.get() + ZUDIAG_ENVELOPE_HEAD_ROOM;
}

// The run's exit status once the upload was settled: a file that could not
// be written makes it ZUDIAG_EXIT_OUTPUT_FAILED, unless the upload's own
// status says more.
int settled_status(const zudiag_made_report &made, const zudiag_own_delivery &delivery) {
    const bool output_failed = made.output.written < 0;
    return delivery.exitStatus == 0 && output_failed && !delivery.upload.cancelled
               ? ZUDIAG_EXIT_OUTPUT_FAILED
               : delivery.exitStatus;
}

// Packs the report again within half its size after a 413: the newest part
// of the logs, under the same id. False when it cannot be made.
bool pack_smaller(zudiag_made_report *made, const zudiag_run_evidence &evidence) {
    const size_t smaller = made->packed.length / 2;
    zudiag_output("zudiag_curl_sender: HTTP 413 for a report of %zu bytes; packing it again "
                  "within %zu bytes\n",
                  made->packed.length, smaller);
    zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
    if (zudiag_report_pack_within(evidence, made->facts.get(), archive_region(*made), smaller,
                                  &made->packed) != 0) {
        return false;
    }
    zudiag_output("zudiag_curl_sender: sending the smaller report (%zu bytes) under the same "
                  "id\n",
                  made->packed.length);
    return true;
}

} // namespace

zudiag_output_file zudiag_write_report_to_output_path(const zudiag_runtime_args &options,
                                                      const void *data, size_t size) {
    zudiag_output_file file;
    const char *path = options.outputPath;
    if (!options.outputRefused && path[0] == '\0') {
        return file;
    }
    file.written = -1;
    // A path too long for its field was refused, and said so, when parsed.
    if (options.outputRefused || data == nullptr) {
        return file;
    }
    // The diagnostic log names the file alone: the path names the player's folders.
    const std::string name = zudiag_file_name_of(path);
    if (zudiag_replace_file(path, data, size) != 0) {
        file.error = errno;
        zudiag_output("zudiag_write_report_to_output_path: cannot write '%s': %s\n", name.c_str(),
                      strerror(file.error));
        return file;
    }
    zudiag_output("zudiag_write_report_to_output_path: wrote %zu bytes to '%s'\n", size,
                  name.c_str());
    file.written = 0;
    file.size = size;
    return file;
}

int zudiag_sender_setup_status(zudiag_upload_setup failed) {
    switch (failed) {
    case zudiag_upload_setup::response:
        return 5;
    case zudiag_upload_setup::request:
        return 6;
    case zudiag_upload_setup::handle:
        break;
    }
    return 1;
}

int zudiag_sender_make(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options,
                       const char *random_source, zudiag_made_report *made) {
    // A source that cannot be opened or delivers fewer than 16 bytes gives
    // no identifier at all.
    if (zudiag_report_id_draw(random_source, made->reportId) != 0) {
        return 2;
    }
    made->buffer.reset((unsigned char *)malloc(ZUDIAG_REPORT_BUFFER_SIZE));
    if (made->buffer == nullptr) {
        return 3;
    }
    // The run's facts go in before the diagnostic log; a file sent to support
    // carries them without the envelope.
    const zudiag_run_facts facts = zudiag_run_facts_of(options, evidence);
    made->facts.reset(zudiag_run_facts_json(&facts));
    // The label names the computer as the scrubbed evidence does.
    made->identity = zudiag_event_identity_of(options, evidence.system.hostName);
    // Within the largest upload of this build (the whole region by default).
    static_assert(ZUDIAG_UPLOAD_ARCHIVE_CAPACITY <= ZUDIAG_REPORT_ARCHIVE_CAPACITY,
                  "the largest upload fits the report buffer");
    zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
    // The diagnostic log is the last member: later lines do not reach the
    // archive. Only a whole archive is written or sent.
    if (zudiag_report_pack(evidence, made->facts.get(), archive_region(*made),
                           ZUDIAG_UPLOAD_ARCHIVE_CAPACITY, &made->packed) != 0) {
        made->unpacked = true;
        return 4;
    }
    // Cancelled while packing: nothing is written, kept or uploaded.
    if (zudiag_progress_cancelled()) {
        made->cancelled = true;
        return 0;
    }
    made->output =
        zudiag_write_report_to_output_path(options, archive_region(*made), made->packed.length);
    return 0;
}

int zudiag_sender_take_file(const zudiag_runtime_args &options, const char *random_source,
                            zudiag_made_report *made, zudiag_run_evidence *evidence,
                            std::string *why) {
    const char *path =
        zudiag_send_file_path(options) != nullptr ? zudiag_send_file_path(options) : "";
    // Room for the head, the largest report file and one byte that tells a larger one.
    made->buffer.reset(
        (unsigned char *)malloc(ZUDIAG_ENVELOPE_HEAD_ROOM + ZUDIAG_REPORT_FILE_MAX + 1));
    if (made->buffer == nullptr) {
        return 3;
    }
    size_t size = 0;
    zudiag_report_file file;
    if (zudiag_report_file_read(path, archive_region(*made), ZUDIAG_REPORT_FILE_MAX, &size, why) ==
        0) {
        file = zudiag_report_file_check(archive_region(*made), size);
        *why = file.why;
    }
    if (!file.accepted) {
        zudiag_output("zudiag_sender_take_file: not sending '%s': %s\n", path, why->c_str());
        made->buffer.reset();
        return ZUDIAG_EXIT_NOT_A_REPORT;
    }
    if (zudiag_report_id_draw(random_source, made->reportId) != 0) {
        return 2;
    }
    made->packed.length = size;
    made->asRead = true;
    made->identity = zudiag_report_file_identity(file.facts.get(), options);
    zudiag_report_file_evidence(&file, (int64_t)time(nullptr), evidence);
    zudiag_output("zudiag_sender_take_file: sending '%s' (%zu bytes) as it is, report ID %s\n",
                  path, size, made->reportId);
    return 0;
}

int zudiag_sender_send(zudiag_made_report *made, const zudiag_run_evidence &evidence,
                       const zudiag_runtime_args &options, zudiag_upload_fn upload,
                       zudiag_sender_outcome *outcome) {
    *outcome = zudiag_sender_outcome{};
    if (!zudiag_should_send(options)) {
        zudiag_output("%s: -nosend given, skipping upload\n", kNosendLogName);
        outcome->end = zudiag_sender_end::not_sent;
        outcome->exitStatus = made->output.written < 0 ? ZUDIAG_EXIT_OUTPUT_FAILED : 0;
        return 0;
    }
    zudiag_envelope_report report{};
    report.reportId = made->reportId;
    report.label = made->identity.label.c_str();
    report.userId = made->identity.userId.c_str();
    report.userName = made->identity.userName.c_str();

    zudiag_upload_outcome sent{};
    const unsigned char *body = nullptr;
    size_t body_size = 0;
    for (int tries_left = kSmallerTries;; tries_left--) {
        report.archiveLength = made->packed.length;
        char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
        size_t head_length = 0;
        if (zudiag_envelope_build_head(evidence, report, head, sizeof head, &head_length) != 0) {
            return 9;
        }
        // The head goes in front of the archive: one body.
        const unsigned char *placed = zudiag_envelope_place_head(
            made->buffer.get(), ZUDIAG_ENVELOPE_HEAD_ROOM, head, head_length);
        if (placed == nullptr) {
            return 10;
        }
        const size_t placed_size = head_length + made->packed.length;
        const zudiag_upload_outcome attempt =
            upload(placed, placed_size, nullptr, "zudiag_send_sentry_envelope");
        if (!attempt.attempted && body == nullptr) {
            // The first try's own transfer could not be set up: nothing went.
            return zudiag_sender_setup_status(attempt.setupFailed);
        }
        if (!attempt.attempted) {
            break; // no transfer for a smaller try: the 413 stands
        }
        sent = attempt;
        body = placed;
        body_size = placed_size;
        if (sent.status == 413 && made->asRead) {
            zudiag_output("zudiag_curl_sender: HTTP 413 for a report file sent as it is; the 413 "
                          "stands\n");
        }
        if (sent.status != 413 || sent.cancelled || sent.cancelledLate || tries_left == 0 ||
            made->asRead || !pack_smaller(made, evidence)) {
            break;
        }
    }

    // Delivery decides what becomes of the envelope as it went out (a 413
    // that stands is never kept, so its bytes no longer matter).
    outcome->end = zudiag_sender_end::uploaded;
    memcpy(outcome->reportId, made->reportId, sizeof outcome->reportId);
    outcome->delivery = zudiag_delivery_settle_own(made->reportId, body, body_size, sent);
    outcome->exitStatus = settled_status(*made, outcome->delivery);
    return 0;
}
