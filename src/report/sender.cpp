#include "report/sender.h"

#include "evidence/system_probes.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/replace_file.h"
#include "frame/report_document.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/envelope.h"
#include "report/net_tags.h"
#include "report/report_archive.h"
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

constexpr size_t kTextSize = 64;
constexpr size_t kResponseInitialSize = 512;
constexpr size_t kAddressInitialSize = 256;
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
    zudiag_report_archive archive;
    zudiag_response_buffer response{nullptr, 0};
    struct curl_slist *headers = nullptr;
    zudiag_response_buffer ipv4{nullptr, 0};
    zudiag_response_buffer ipv6{nullptr, 0};

    SenderResources() = default;
    SenderResources(const SenderResources &) = delete;
    SenderResources &operator=(const SenderResources &) = delete;
    ~SenderResources() {
        release_accumulator(&ipv6);
        release_accumulator(&ipv4);
        curl_slist_free_all(headers);
        release_accumulator(&response);
        zudiag_report_archive_release(&archive);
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
    if (zudiag_replace_file(path, data, size) != 0) {
        const char *reason = strerror(errno);
        zudiag_output("zudiag_write_report_to_output_path: cannot write '%s': %s\n", path, reason);
        fprintf(stderr, "Could not write report to %s: %s\n", path, reason);
        return -1;
    }
    zudiag_output("zudiag_write_report_to_output_path: wrote %zu bytes to '%s'\n", size, path);
    if (!zudiag_is_silent(options)) {
        printf("Report archive written to: %s (%zu bytes)\n", path, size);
        fflush(stdout);
    }
    return 0;
}

int zudiag_curl_sender(cJSON *document, const zudiag_runtime_args &options,
                       zudiag_sender_outcome *outcome) {
    *outcome = zudiag_sender_outcome{};
    char cpu_description[kTextSize] = {0};
    char os_name[kTextSize] = {0};
    zudiag_probe_cpu_description(cpu_description, sizeof cpu_description);
    zudiag_probe_os_name(os_name, sizeof os_name);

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

    // Within the largest upload of this build (the whole region by default).
    static_assert(ZUDIAG_UPLOAD_ARCHIVE_CAPACITY <= ZUDIAG_REPORT_ARCHIVE_CAPACITY,
                  "the largest upload fits the report buffer");
    if (zudiag_report_archive_open(&held.archive, held.report + ZUDIAG_ENVELOPE_HEAD_ROOM,
                                   ZUDIAG_UPLOAD_ARCHIVE_CAPACITY, document,
                                   g_zudiagRunStarted) != 0) {
        return 4;
    }
    zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
    zudiag_report_archive_add_evidence(&held.archive, document);

    if (!make_accumulator(&held.response, kResponseInitialSize)) {
        return 5;
    }

    held.headers = zudiag_prepare_sentry_envelope_request(
        held.handle, ZUDIAG_SENTRY_KEY, &held.response, zudiag_envelope_log_header, nullptr);
    if (held.headers == nullptr) {
        return 6;
    }

    if (!make_accumulator(&held.ipv4, kAddressInitialSize)) {
        return 7;
    }
    if (!make_accumulator(&held.ipv6, kAddressInitialSize)) {
        return 8;
    }

    zudiag_output("zudiag_fetch_public_ips(): start\n");
    zudiag_fetch_public_ips(&held.ipv4, &held.ipv6);
    zudiag_output("zudiag_fetch_public_ips(): stop\n");

    // Cancelled while packing or looking up: nothing is saved or uploaded.
    if (zudiag_progress_cancelled()) {
        return 0;
    }

    // The run's facts go in before the diagnostic log; a file sent to support
    // carries them without the envelope.
    zudiag_run_facts facts{};
    zudiag_run_facts_gather(&facts, options, os_name, cpu_description, held.ipv4.text,
                            held.ipv6.text);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> facts_json(zudiag_run_facts_json(&facts),
                                                               cJSON_Delete);
    // The diagnostic log is the last member: later lines do not reach the
    // archive. Only a whole archive is written or sent.
    if (zudiag_report_archive_finish(&held.archive, document, facts_json.get()) != 0) {
        if (zudiag_get_output_path(options) != nullptr) {
            fprintf(stderr,
                    "Could not write report to %s: the report does not fit in memory, even "
                    "without log files\n",
                    zudiag_get_output_path(options));
        }
        return 4;
    }
    const unsigned char *archive_bytes = held.report + ZUDIAG_ENVELOPE_HEAD_ROOM;
    const int written =
        zudiag_write_report_to_output_path(options, archive_bytes, held.archive.length);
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
    const std::string label = zudiag_get_event_label(options);
    values.label = label.c_str();
    values.userId = zudiag_get_user_id(options);
    values.userName = zudiag_get_username(options);
    values.ipv4 = held.ipv4.text;
    values.ipv6 = held.ipv6.text;
    values.architecture = zudiag_probe_architecture();
    values.memorySize = zudiag_probe_total_memory();
    values.freeMemory = zudiag_probe_free_memory();
    values.usableMemory = zudiag_probe_usable_memory();
    values.storageSize = zudiag_probe_total_storage();
    values.freeStorage = zudiag_probe_free_storage();
    values.processorCount = (int32_t)zudiag_probe_processor_count();
    values.cpuDescription = cpu_description;
    values.osName = os_name;
    values.started = g_zudiagRunStarted;
    const cJSON *tracert =
        cJSON_GetObjectItem(cJSON_GetObjectItem(document, "results"), "tracert_proc");
    values.tracert = tracert;
    size_t log_length = 0;
    const char *log = zudiag_get_output_buffer(&log_length);
    values.driver = tracert != nullptr && log != nullptr
                        ? zudiag_net_driver_from_log(std::string_view(log, log_length))
                        : nullptr;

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
        values.archiveLength = held.archive.length;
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
            placed, head_length + held.archive.length, nullptr, "zudiag_send_sentry_envelope");
        if (!attempt.attempted && body == nullptr) {
            return 1; // no transfer for the first try
        }
        if (!attempt.attempted) {
            break; // no transfer for a smaller try: the 413 stands
        }
        upload = attempt;
        body = placed;
        body_size = head_length + held.archive.length;
        if (upload.status != 413 || upload.cancelled || upload.cancelledLate || tries_left == 0) {
            break;
        }
        // Too large for the server: the newest part of the logs within half
        // the size, under the same id. When it cannot be made, the 413 stands.
        size_t smaller = held.archive.length / 2;
        zudiag_output("zudiag_curl_sender: HTTP 413 for a report of %zu bytes; packing it again "
                      "within %zu bytes\n",
                      held.archive.length, smaller);
        zudiag_progress(ZUDIAG_PROGRESS_PACKING, 0, 0, nullptr);
        if (zudiag_report_archive_shrink(&held.archive, document, smaller) != 0) {
            break;
        }
        zudiag_output("zudiag_curl_sender: sending the smaller report (%zu bytes) under the same "
                      "id\n",
                      held.archive.length);
    }
    release_accumulator(&held.ipv4);
    release_accumulator(&held.ipv6);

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
