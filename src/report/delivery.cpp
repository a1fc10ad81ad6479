#include "report/delivery.h"

#include "desktop/dialogs.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/runtime_args.h"
#include "report/envelope.h"
#include "report/report_archive.h"
#include "report/unsent_store.h"
#include "transport/https_transport.h"

#include "zudiag_build_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// HTTP statuses in table order; the exit status of position i is 194 + i.
constexpr int32_t http_map[] = {100, 101, 102, 103, 201, 202, 203, 204, 205, 206, 207, 208, 226,
                                300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404,
                                405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
                                418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501,
                                502, 503, 504, 505, 506, 507, 508, 510, 511};
constexpr int kFirstHttpExitCode = 194;
static_assert(sizeof http_map / sizeof http_map[0] == 61, "status table has 61 pairs");


constexpr size_t kResultMessageSize = 512;
constexpr size_t kReasonSize = 256;
constexpr size_t kResponseInitialSize = 512;
constexpr int kIdDigits = 32;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Saves the envelope of a report whose upload may still succeed; says on
// standard error where it went or why it could not be kept.
bool save_for_later(const char *report_id, const unsigned char *envelope, size_t size) {
    char path[ZUDIAG_UNSENT_PATH_SIZE];
    char reason[kReasonSize];
    if (zudiag_unsent_save(report_id, envelope, size, path, sizeof path, reason, sizeof reason) !=
        0) {
        const char *where = path[0] != '\0' ? path : "the state folder";
        zudiag_output("zudiag_delivery_conclude: could not save the report in %s: %s\n", where,
                      reason);
        fprintf(stderr, "Could not save the report for a later attempt in %s: %s\n", where,
                reason);
        fflush(stderr);
        return false;
    }
    fprintf(stderr, "Report saved to %s; it will be sent on the next run\n", path);
    fflush(stderr);
    return true;
}

// Copies the id to the clipboard and shows the dialog for the outcome.
void tell_player(const char *report_id, long status, bool saved) {
    const char *title = g_zudiagResultTitle;
    const char *format = g_zudiagResultFormat;
    if (status != 200) {
        title = saved ? g_zudiagResultSavedTitle : g_zudiagResultNotSentTitle;
        format = saved ? g_zudiagResultSavedFormat : g_zudiagResultNotSentFormat;
    }
    copyToClipboard(report_id);
    char message[kResultMessageSize];
    snprintf(message, sizeof message, format, report_id);
    showMessageBoxOK(title, message, ZUDIAG_RESULT_WIDTH);
}

// Posts one saved envelope on a handle of its own. Within a time budget
// (budget_ms > 0) the transfer may not outlast it; otherwise the usual
// upload limits hold. Returns the HTTP status, 0 without an answer.
long upload_saved(const unsigned char *envelope, size_t size, long long budget_ms,
                  bool failures_to_stderr, zudiag_upload_watch *watch) {
    CURL *handle = curl_easy_init();
    if (handle == nullptr) {
        return 0;
    }
    zudiag_response_buffer response{(char *)calloc(1, kResponseInitialSize), 0};
    long status = 0;
    struct curl_slist *headers =
        response.text == nullptr
            ? nullptr
            : zudiag_prepare_sentry_envelope_request(handle, ZUDIAG_SENTRY_KEY, &response,
                                                     headercb, nullptr);
    if (headers != nullptr) {
        if (budget_ms > 0) {
            long connect_ms = ZUDIAG_UPLOAD_CONNECT_TIMEOUT_SECONDS * 1000;
            curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, (long)budget_ms);
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                             budget_ms < connect_ms ? (long)budget_ms : connect_ms);
        }
        zudiag_delivery_watch_upload(handle, watch);
        zudiag_post_envelope(handle, envelope, size, &response, &status,
                             "zudiag_delivery_send_saved", failures_to_stderr);
    }
    curl_slist_free_all(headers);
    free(response.text);
    curl_easy_cleanup(handle);
    return status;
}

// Settles one saved report after its upload: removed when delivered or when
// a retry cannot change the answer, kept otherwise.
void settle_saved(int folder, const char *name, long status, bool resend_only,
                  zudiag_delivery_tally *tally) {
    if (status == 200) {
        tally->delivered++;
        zudiag_unsent_remove(folder, name);
        zudiag_output("zudiag_delivery_send_saved: %s delivered\n", name);
        if (resend_only) {
            printf("%.*s\n", kIdDigits, name);
            fflush(stdout);
        }
        return;
    }
    if (zudiag_unsent_should_keep(status)) {
        tally->kept++;
        zudiag_output("zudiag_delivery_send_saved: %s not delivered (HTTP %ld), kept for a later "
                      "run\n",
                      name, status);
    } else {
        tally->dropped++;
        zudiag_unsent_remove(folder, name);
        zudiag_output("zudiag_delivery_send_saved: %s refused with HTTP %ld, which a retry can "
                      "never change: removed\n",
                      name, status);
    }
    // Only the -resend run reports failures outside the log.
    if (resend_only) {
        tally->last_failure_exit = zudiag_http_to_exit_code(status);
    }
}

} // namespace

int zudiag_http_to_exit_code(long status) {
    if (status == 200) {
        return 0;
    }
    if (status == 0) {
        fprintf(stderr, "HTTP error: no response (code 0)\n");
        return 250;
    }
    fprintf(stderr, "HTTP error: %ld\n", status);
    int32_t code = (int32_t)status;
    for (size_t i = 0; i < sizeof http_map / sizeof http_map[0]; i++) {
        if (http_map[i] == code) {
            return kFirstHttpExitCode + (int)i;
        }
    }
    return 255;
}

int zudiag_delivery_xferinfo(void *watch, curl_off_t, curl_off_t, curl_off_t upload_total,
                             curl_off_t upload_now) {
    zudiag_progress(ZUDIAG_PROGRESS_UPLOAD, upload_now > 0 ? (uint64_t)upload_now : 0,
                           upload_total > 0 ? (uint64_t)upload_total : 0, nullptr);
    if (zudiag_progress_cancelled() == 1) {
        if (watch != nullptr) {
            ((zudiag_upload_watch *)watch)->cancelled = true;
        }
        return 1;
    }
    return 0;
}

void zudiag_delivery_watch_upload(CURL *handle, zudiag_upload_watch *watch) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, zudiag_delivery_xferinfo);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

int zudiag_delivery_conclude_owned(const char *report_id, unsigned char *report, size_t offset,
                                   size_t size, long status, const zudiag_upload_watch *watch) {
    if (watch != nullptr && watch->cancelled) {
        free(report);
        zudiag_output("zudiag_delivery_conclude: the player cancelled the upload; nothing kept\n");
        return 0;
    }
    // The progress window closes before the lines and the dialog about the outcome.
    zudiag_progress_finish();
    int exit_status = zudiag_http_to_exit_code(status);
    fflush(stderr);
    bool saved = false;
    if (status != 200) {
        if (zudiag_unsent_should_keep(status)) {
            saved = save_for_later(report_id, report + offset, size);
        } else {
            zudiag_output("zudiag_delivery_conclude: HTTP %ld is an answer a retry cannot change; "
                          "the report is not kept\n",
                          status);
        }
    }
    free(report);

    // A launcher reading the pipe gets the id now, not when the dialog closes.
    printf("%.*s\n", kIdDigits, report_id);
    fflush(stdout);
    if (!g_isHeadless) {
        tell_player(report_id, status, saved);
    }
    // The server gave a final answer: it is reachable and not asking us to
    // wait, so the reports of earlier runs may go now.
    if (status != 0 && !zudiag_unsent_should_keep(status)) {
        zudiag_delivery_tally tally{};
        zudiag_delivery_send_saved(false, &tally);
    }
    return exit_status;
}

void zudiag_delivery_send_saved(bool resend_only, zudiag_delivery_tally *tally) {
    *tally = zudiag_delivery_tally{};
    char reason[kReasonSize];
    int folder = zudiag_unsent_open_folder(false, reason, sizeof reason);
    if (folder < 0) {
        if (strcmp(reason, "absent") != 0) {
            char path[ZUDIAG_UNSENT_PATH_SIZE];
            if (zudiag_unsent_folder_path(path, sizeof path) != 0) {
                snprintf(path, sizeof path, "%s", "the state folder");
            }
            zudiag_output("zudiag_delivery_send_saved: cannot open %s: %s\n", path, reason);
            if (resend_only) {
                fprintf(stderr, "Could not read the saved reports in %s: %s\n", path, reason);
                fflush(stderr);
            }
        }
        return;
    }
    zudiag_unsent_prune(folder, nullptr);
    std::vector<zudiag_unsent_entry> entries;
    zudiag_unsent_list(folder, &entries);
    zudiag_unsent_sort_oldest_first(&entries);

    long long deadline = monotonic_ms() + ZUDIAG_DELIVERY_SAVED_BUDGET_MS;
    for (const zudiag_unsent_entry &entry : entries) {
        if (entry.temporary) {
            continue;
        }
        long long budget = 0;
        if (!resend_only) {
            budget = deadline - monotonic_ms();
            if (budget <= 0) {
                zudiag_output("zudiag_delivery_send_saved: no time left, %s stays for a later "
                              "run\n",
                              entry.name);
                continue;
            }
        }
        unsigned char *envelope = nullptr;
        size_t size = 0;
        if (zudiag_unsent_read(folder, entry.name, ZUDIAG_REPORT_BUFFER_SIZE, &envelope, &size) !=
            0) {
            if (errno == ENOENT) {
                continue; // another run delivered or removed it meanwhile
            }
            tally->unreadable++;
            zudiag_output("zudiag_delivery_send_saved: cannot read %s: %s\n", entry.name,
                          strerror(errno));
            if (resend_only) {
                fprintf(stderr, "Could not read the saved report %s: %s\n", entry.name,
                        strerror(errno));
                fflush(stderr);
            }
            continue;
        }
        if (!zudiag_unsent_envelope_matches_name(envelope, size, entry.name)) {
            free(envelope);
            zudiag_unsent_remove(folder, entry.name);
            zudiag_output("zudiag_delivery_send_saved: %s is not an envelope of that report: "
                          "removed\n",
                          entry.name);
            continue;
        }
        zudiag_upload_watch watch{};
        long status = upload_saved(envelope, size, budget, resend_only, &watch);
        free(envelope);
        if (watch.cancelled) {
            tally->cancelled = true;
            break;
        }
        settle_saved(folder, entry.name, status, resend_only, tally);
    }
    close(folder);
}

int zudiag_delivery_resend_only() {
    if (!zudiag_should_send()) {
        // -nosend: nothing leaves the computer and nothing is removed.
        char reason[kReasonSize];
        int folder = zudiag_unsent_open_folder(false, reason, sizeof reason);
        if (folder < 0) {
            zudiag_output("zudiag_delivery_resend_only: -nosend given, no saved reports (%s)\n",
                          reason);
            return 0;
        }
        std::vector<zudiag_unsent_entry> entries;
        zudiag_unsent_list(folder, &entries);
        zudiag_unsent_sort_oldest_first(&entries);
        close(folder);
        for (const zudiag_unsent_entry &entry : entries) {
            if (!entry.temporary) {
                zudiag_output("zudiag_delivery_resend_only: -nosend given, not sending %s (%llu "
                              "bytes)\n",
                              entry.name, (unsigned long long)entry.size);
            }
        }
        return 0;
    }
    zudiag_delivery_tally tally{};
    zudiag_delivery_send_saved(true, &tally);
    if (tally.cancelled) {
        return 0;
    }
    return tally.last_failure_exit;
}
