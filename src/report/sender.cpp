#include "report/sender.h"

#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/replace_file.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/envelope.h"
#include "report/net_tags.h"
#include "report/report_plan.h"
#include "report/run_facts.h"
#include "report/upload.h"
#include "transport/https_transport.h"

#include "zudiag_build_config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

const char *g_zudiagRandomSourcePath = "/dev/urandom";

namespace {

constexpr size_t kResponseInitialSize = 512;
// A report the server refused as too large (413) is built again within half
// its size and sent under the same id, at most this many times more.
constexpr int kSmallerTries = 2;

// An empty accumulator with an allocated, zero-filled text; false when the
// allocation failed.
bool make_accumulator(zudiag_response_buffer *accumulator, size_t size) {
    accumulator->text = (char *)calloc(1, size);
    accumulator->length = 0;
    return accumulator->text != nullptr;
}

void release_accumulator(zudiag_response_buffer *accumulator) {
    free(accumulator->text);
    accumulator->text = nullptr;
    accumulator->length = 0;
}

// What the sender holds while it works. Whichever way it returns, the rest
// is released in reverse order of acquisition; whatever was handed on or
// released early is cleared here first so that it is not released twice.
struct SenderResources {
    CURL *handle = nullptr;
    unsigned char *report = nullptr;
    zudiag_response_buffer response{nullptr, 0};
    struct curl_slist *headers = nullptr;

    SenderResources() = default;
    SenderResources(const SenderResources &) = delete;
    SenderResources &operator=(const SenderResources &) = delete;
    ~SenderResources() {
        curl_slist_free_all(headers);
        release_accumulator(&response);
        free(report);
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
    }
};

} // namespace

void zudiag_report_id_set_version_bits(unsigned char bytes[16]) {
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);
}

void zudiag_report_id_format(const unsigned char bytes[16], char *out) {
    uint32_t words[4];
    for (int w = 0; w < 4; w++) {
        const unsigned char *b = bytes + 4 * w;
        words[w] =
            (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    memset(out, 0, ZUDIAG_REPORT_ID_SIZE);
    snprintf(out, ZUDIAG_REPORT_ID_SIZE, "%08x%08x%08x%08x", (unsigned)words[0], (unsigned)words[1],
             (unsigned)words[2], (unsigned)words[3]);
}

int zudiag_report_id_read_random(unsigned char bytes[16]) {
    FILE *source = fopen(g_zudiagRandomSourcePath, "rb");
    if (source == nullptr) {
        return -1;
    }
    size_t got = fread(bytes, 1, 16, source);
    fclose(source);
    return got == 16 ? 0 : -1;
}

int zudiag_write_report_to_output_path(const zudiag_runtime_args &options, const void *data,
                                       size_t size) {
    // A path too long for its field was refused, and said so, when parsed.
    if (options.outputRefused) {
        return -1;
    }
    const char *path = options.outputPath;
    if (path[0] == '\0') {
        return 1;
    }
    if (data == nullptr) {
        return -1;
    }
    // The terminal progress line makes room for the lines below.
    zudiag_progress_clear_line();
    // The diagnostic log names the file alone: the path names the player's folders.
    const std::string name = zudiag_file_name_of(path);
    if (zudiag_replace_file(path, data, size) != 0) {
        const char *reason = strerror(errno);
        zudiag_output("zudiag_write_report_to_output_path: cannot write '%s': %s\n", name.c_str(),
                      reason);
        fprintf(stderr, "Could not write report to %s: %s\n", path, reason);
        return -1;
    }
    zudiag_output("zudiag_write_report_to_output_path: wrote %zu bytes to '%s'\n", size,
                  name.c_str());
    if (!zudiag_is_silent(options)) {
        printf("Report archive written to: %s (%zu bytes)\n", path, size);
        fflush(stdout);
    }
    return 0;
}

int zudiag_curl_sender(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options,
                       zudiag_sender_outcome *outcome) {
    *outcome = zudiag_sender_outcome{};
    SenderResources held;
    held.handle = curl_easy_init();
    if (held.handle == nullptr) {
        return 1;
    }

    // A source that cannot be opened or delivers fewer than 16 bytes gives
    // no identifier at all.
    unsigned char random_bytes[16];
    if (zudiag_report_id_read_random(random_bytes) != 0) {
        return 2;
    }
    zudiag_report_id_set_version_bits(random_bytes);

    held.report = (unsigned char *)malloc(ZUDIAG_REPORT_BUFFER_SIZE);
    if (held.report == nullptr) {
        return 3;
    }

    if (!make_accumulator(&held.response, kResponseInitialSize)) {
        return 5;
    }
    held.headers = zudiag_prepare_sentry_envelope_request(
        held.handle, ZUDIAG_SENTRY_KEY, &held.response, zudiag_envelope_log_header, nullptr);
    if (held.headers == nullptr) {
        return 6;
    }

    // The run's facts go in before the diagnostic log; a file sent to support
    // carries them without the envelope.
    const zudiag_run_facts facts = zudiag_run_facts_of(options, evidence);
    const zudiag_json_ptr facts_json(zudiag_run_facts_json(&facts));
    // Within the largest upload of this build (the whole region by default).
    static_assert(ZUDIAG_UPLOAD_ARCHIVE_CAPACITY <= ZUDIAG_REPORT_ARCHIVE_CAPACITY,
                  "the largest upload fits the report buffer");
    unsigned char *const region = held.report + ZUDIAG_ENVELOPE_HEAD_ROOM;
    zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
    // The diagnostic log is the last member: later lines do not reach the
    // archive. Only a whole archive is written or sent.
    zudiag_packed_report packed;
    if (zudiag_report_pack(evidence, facts_json.get(), region, ZUDIAG_UPLOAD_ARCHIVE_CAPACITY,
                           &packed) != 0) {
        if (zudiag_get_output_path(options) != nullptr) {
            fprintf(stderr,
                    "Could not write report to %s: the report does not fit in memory, even "
                    "without log files\n",
                    zudiag_get_output_path(options));
        }
        return 4;
    }
    // Cancelled while packing: nothing is saved or uploaded.
    if (zudiag_progress_cancelled()) {
        return 0;
    }
    const int written = zudiag_write_report_to_output_path(options, region, packed.length);
    outcome->written = written;
    // A file that could not be written makes the run end with
    // ZUDIAG_EXIT_OUTPUT_FAILED, unless the upload's own status says more.
    const bool output_failed = written < 0;

    if (!zudiag_should_send(options)) {
        zudiag_output("zudiag_curl_macos_sender: -nosend given, skipping upload\n");
        outcome->end = zudiag_sender_end::not_sent;
        outcome->exitStatus = output_failed ? ZUDIAG_EXIT_OUTPUT_FAILED : 0;
        return 0;
    }

    char report_id[ZUDIAG_REPORT_ID_SIZE];
    zudiag_report_id_format(random_bytes, report_id);

    zudiag_envelope_values values{};
    values.reportId = report_id;
    const std::string label = zudiag_get_event_label(options, evidence.system.hostName);
    values.label = label.c_str();
    values.userId = zudiag_get_user_id(options);
    values.userName = zudiag_get_username(options);
    values.ipv4 = evidence.publicIpv4.c_str();
    values.ipv6 = evidence.publicIpv6.c_str();
    values.architecture = evidence.system.architecture;
    values.memorySize = evidence.system.memoryBytes;
    values.freeMemory = evidence.system.freeMemoryBytes;
    values.usableMemory = evidence.system.usableMemoryBytes;
    values.storageSize = evidence.system.diskTotalBytes;
    values.freeStorage = evidence.system.diskFreeBytes;
    values.processorCount = evidence.system.processorCount;
    values.cpuDescription = evidence.system.cpu;
    values.osName = evidence.system.os;
    values.started = evidence.started;
    values.tracert = evidence.tracert.get();
    values.driver = zudiag_net_driver_of(values.tracert);

    // Each try sets up a transfer of its own (report/upload); the one made
    // above only showed early that it can be made.
    curl_slist_free_all(held.headers);
    held.headers = nullptr;
    curl_easy_cleanup(held.handle);
    held.handle = nullptr;
    release_accumulator(&held.response);

    zudiag_upload_outcome upload{};
    const unsigned char *body = nullptr;
    size_t body_size = 0;
    for (int tries_left = kSmallerTries;; tries_left--) {
        values.archiveLength = packed.length;
        char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
        size_t head_length = 0;
        if (zudiag_envelope_build_head(&values, head, sizeof head, &head_length) != 0) {
            return 9;
        }
        // The head goes in front of the archive: one body.
        const unsigned char *placed =
            zudiag_envelope_place_head(held.report, ZUDIAG_ENVELOPE_HEAD_ROOM, head, head_length);
        if (placed == nullptr) {
            return 10;
        }
        const zudiag_upload_outcome attempt = zudiag_upload_envelope(
            placed, head_length + packed.length, nullptr, "zudiag_send_sentry_envelope");
        if (!attempt.attempted && body == nullptr) {
            return 1; // no transfer for the first try
        }
        if (!attempt.attempted) {
            break; // no transfer for a smaller try: the 413 stands
        }
        upload = attempt;
        body = placed;
        body_size = head_length + packed.length;
        if (upload.status != 413 || upload.cancelled || upload.cancelledLate || tries_left == 0) {
            break;
        }
        // Too large for the server: the newest part of the logs within half
        // the size, under the same id. When it cannot be made, the 413 stands.
        size_t smaller = packed.length / 2;
        zudiag_output("zudiag_curl_sender: HTTP 413 for a report of %zu bytes; packing it again "
                      "within %zu bytes\n",
                      packed.length, smaller);
        zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
        if (zudiag_report_pack_within(evidence, facts_json.get(), region, smaller, &packed) != 0) {
            break;
        }
        zudiag_output("zudiag_curl_sender: sending the smaller report (%zu bytes) under the same "
                      "id\n",
                      packed.length);
    }

    // Delivery decides what becomes of the envelope as it went out (a 413
    // that stands is never kept, so its bytes no longer matter).
    outcome->end = zudiag_sender_end::uploaded;
    memcpy(outcome->reportId, report_id, sizeof outcome->reportId);
    outcome->delivery = zudiag_delivery_settle_own(report_id, body, body_size, upload);
    const int exit_status = outcome->delivery.exitStatus;
    outcome->exitStatus = exit_status == 0 && output_failed && !upload.cancelled
                              ? ZUDIAG_EXIT_OUTPUT_FAILED
                              : exit_status;
    return 0;
}
