#include "report/delivery.h"

#include "desktop/dialogs.h"
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/run_end.h"
#include "frame/runtime_args.h"
#include "frame/stop_signals.h"
#include "report/envelope.h"
#include "report/unsent_store.h"
#include "transport/https_transport.h"

#include "zudiag_build_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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
constexpr size_t kProgressLabelSize = 96;
constexpr int kIdDigits = 32;

long long monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The report's id from its file name ("<id>.envelope").
std::string id_of(const char *name) {
    return std::string(name, strnlen(name, kIdDigits));
}

// The report counts as delivered: answered 200, or its whole body taken.
bool delivered_by(long status, const zudiag_upload_watch *watch) {
    return status == 200 || zudiag_upload_taken_without_answer(watch);
}

// Why the store removed a report that was never delivered, for the player.
std::string removal_words(const zudiag_unsent_removed &removed) {
    switch (removed.why) {
    case ZUDIAG_UNSENT_EXPIRED:
        return "it was older than " + std::to_string(ZUDIAG_UNSENT_MAX_AGE_SECONDS / 86400) +
               " days after " + std::to_string(removed.attempts) + " attempts";
    case ZUDIAG_UNSENT_OVER_LIMIT:
        return "only the newest " + std::to_string(ZUDIAG_UNSENT_MAX_REPORTS) + " kept reports (" +
               std::to_string(ZUDIAG_UNSENT_MAX_BYTES >> 20) + " MiB at most) are kept";
    default:
        return "it could not be kept";
    }
}

// One line on standard error per kept report removed without being delivered.
void tell_removed(const std::vector<zudiag_unsent_removed> &removed) {
    for (const zudiag_unsent_removed &report : removed) {
        zudiag_tell("Kept report %s was removed without being sent: %s.",
                    id_of(report.name).c_str(), removal_words(report).c_str());
    }
}

// What keeping the report came to: whether it was kept, its path or the
// folder, and why not.
struct keeping {
    bool kept = false;
    char path[ZUDIAG_UNSENT_PATH_SIZE] = "";
    char reason[kReasonSize] = "";
};

// Keeps the envelope of a report whose upload may still succeed.
keeping keep_for_later(const char *report_id, const unsigned char *envelope, size_t size,
                       std::vector<zudiag_unsent_removed> *removed) {
    keeping result;
    if (zudiag_unsent_save(report_id, envelope, size, result.path, sizeof result.path,
                           result.reason, sizeof result.reason, removed) != 0) {
        if (result.path[0] == '\0') {
            snprintf(result.path, sizeof result.path, "%s", "the state folder");
        }
        zudiag_output("zudiag_delivery_conclude: could not save the report in %s: %s\n",
                      result.path, result.reason);
        return result;
    }
    result.kept = true;
    return result;
}

// Copies the id to the clipboard and shows the dialog for the outcome; the
// text mentions the clipboard only when the id is there.
void tell_player(const char *report_id, long status, bool taken, bool kept, bool too_late) {
    const char *title = g_zudiagResultTitle;
    const char *format = g_zudiagResultFormat;
    if (too_late && (taken || status == 200)) {
        format = g_zudiagResultCancelTooLateFormat;
    } else if (taken) {
        format = g_zudiagResultUnconfirmedFormat;
    } else if (status != 200) {
        title = kept ? g_zudiagResultSavedTitle : g_zudiagResultNotSentTitle;
        format = kept ? g_zudiagResultSavedFormat : g_zudiagResultNotSentFormat;
    }
    bool on_clipboard = zudiag_clipboard_copy(report_id);
    char message[kResultMessageSize];
    snprintf(message, sizeof message, format, report_id,
             on_clipboard ? g_zudiagResultClipboardNote : "");
    zudiag_dialog_ok(title, message, ZUDIAG_RESULT_WIDTH);
}

// What came after the commit point: "Cancel", or the stop signal's name.
const char *what_came() {
    int stop = zudiag_stop_signal();
    return stop != 0 ? zudiag_stop_signal_name(stop) : "Cancel";
}

// The closing line of a run whose upload was past its commit point when the
// player cancelled (or a stop signal came).
void tell_too_late(const char *report_id, long status, const zudiag_upload_watch *watch) {
    if (status == 200) {
        zudiag_run_end("The report was already on its way when %s came, and it was sent. Its "
                       "ID is %s: give it to support staff.",
                       what_came(), report_id);
        return;
    }
    if (zudiag_upload_taken_without_answer(watch)) {
        zudiag_run_end("The report was already on its way when %s came, and it reached the "
                       "server, which did not confirm it; it is not kept to be sent again. Its "
                       "ID is %s: give it to support staff.",
                       what_came(), report_id);
        return;
    }
    char reason[kReasonSize];
    zudiag_delivery_failure_text(watch, status, reason, sizeof reason);
    zudiag_run_end("The report was already on its way when %s came, but it could not be sent: "
                   "%s. It is not kept. Its ID is %s: tell support staff that it could not be "
                   "sent.",
                   what_came(), reason, report_id);
}

// The closing line of a run whose own upload was attempted.
void tell_outcome(const char *report_id, long status, const zudiag_upload_watch *watch,
                  const keeping &keep) {
    if (watch != nullptr && watch->cancelledLate) {
        tell_too_late(report_id, status, watch);
        return;
    }
    if (status == 200) {
        zudiag_run_end("The report was sent. Its ID is %s: give it to support staff.", report_id);
        return;
    }
    if (zudiag_upload_taken_without_answer(watch)) {
        zudiag_run_end("The report reached the server, which did not confirm it; it is not kept "
                       "to be sent again. Its ID is %s: give it to support staff.",
                       report_id);
        return;
    }
    char reason[kReasonSize];
    zudiag_delivery_failure_text(watch, status, reason, sizeof reason);
    if (keep.kept) {
        zudiag_run_end("The report could not be sent: %s. It is kept in %s and will be sent the "
                       "next time this tool runs. Its ID is %s.",
                       reason, keep.path, report_id);
    } else if (zudiag_unsent_should_keep(status)) {
        zudiag_run_end("The report could not be sent: %s. It could not be kept for a later "
                       "attempt in %s (%s). Run this tool again later. Its ID is %s.",
                       reason, keep.path, keep.reason, report_id);
    } else {
        zudiag_run_end("The report could not be sent: %s. It is not kept, as sending it again "
                       "would not help. Its ID is %s: tell support staff that it could not be "
                       "sent.",
                       reason, report_id);
    }
}

// Posts one kept envelope on a handle of its own, with the usual upload
// limits. Fills the watch and returns the HTTP status, 0 without an answer.
long upload_saved(const unsigned char *envelope, size_t size, const char *progress_text,
                  zudiag_upload_watch *watch) {
    *watch = zudiag_upload_watch{};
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
                                                     zudiag_envelope_log_header, nullptr);
    if (headers != nullptr) {
        zudiag_upload_watch_attach(handle, watch, progress_text);
        zudiag_post_envelope(handle, envelope, size, &response, &status,
                             "zudiag_delivery_send_saved");
    }
    curl_slist_free_all(headers);
    free(response.text);
    curl_easy_cleanup(handle);
    return status;
}

// Settles one kept report after its upload: removed when delivered or when a
// retry cannot change the answer, kept (with one more attempt) otherwise.
void settle_saved(int folder, const char *name, long status, const zudiag_upload_watch &watch,
                  bool resend_only, zudiag_delivery_tally *tally) {
    const std::string id = id_of(name);
    if (delivered_by(status, &watch)) {
        tally->delivered++;
        zudiag_unsent_remove(folder, name);
        if (status == 200) {
            zudiag_output("zudiag_delivery_send_saved: %s delivered\n", name);
        } else {
            zudiag_output("zudiag_delivery_send_saved: %s taken whole by the server without an "
                          "answer: removed\n",
                          name);
        }
        if (resend_only) {
            printf("%s\n", id.c_str());
            fflush(stdout);
            if (watch.cancelledLate) {
                zudiag_tell("Kept report %s was already on its way when %s came, and %s; it is no "
                            "longer kept.",
                            id.c_str(), what_came(),
                            status == 200 ? "it was sent"
                                          : "it reached the server, which did not confirm it");
            } else if (status != 200) {
                zudiag_tell("Kept report %s reached the server, which did not confirm it; "
                            "it is no longer kept.",
                            id.c_str());
            }
        }
        return;
    }
    // -resend writes each failure's HTTP error line, as the run's own upload
    // does, before the line that says what became of the report.
    tally->last_failure_exit =
        resend_only ? zudiag_http_to_exit_code(status) : zudiag_http_exit_code(status);
    char reason[kReasonSize];
    zudiag_delivery_failure_text(&watch, status, reason, sizeof reason);
    if (zudiag_unsent_should_keep(status)) {
        tally->kept++;
        char outcome[64];
        snprintf(outcome, sizeof outcome, "HTTP %ld", status);
        zudiag_unsent_count_attempt(folder, name, outcome);
        zudiag_output("zudiag_delivery_send_saved: %s not delivered (HTTP %ld), kept for a later "
                      "run\n",
                      name, status);
        if (resend_only) {
            zudiag_tell("Kept report %s was not sent: %s. It stays kept for a later run.",
                        id.c_str(), reason);
        }
    } else {
        tally->dropped++;
        zudiag_unsent_remove(folder, name);
        zudiag_output("zudiag_delivery_send_saved: %s refused with HTTP %ld, which a retry can "
                      "never change: removed\n",
                      name, status);
        if (resend_only) {
            zudiag_tell("Kept report %s was not sent: %s. It is removed, as sending it again "
                        "would not help.",
                        id.c_str(), reason);
        }
    }
}

// A kept report left where it is because the run was cancelled or stopped.
void leave_stopped(const std::string &id, bool resend_only, zudiag_delivery_tally *tally) {
    tally->cancelled = true;
    tally->left++;
    if (resend_only) {
        zudiag_tell("Kept report %s was not sent: the run was stopped; it stays kept for a later "
                    "run.",
                    id.c_str());
    }
}

// Names each kept report of the folder as left unsent, for -resend.
void name_left(int folder, const char *why, zudiag_delivery_tally *tally) {
    std::vector<zudiag_unsent_entry> entries;
    zudiag_unsent_list(folder, &entries);
    zudiag_unsent_sort_oldest_first(&entries);
    for (const zudiag_unsent_entry &entry : entries) {
        if (!entry.temporary && !entry.attemptsOnly) {
            tally->listed++;
            tally->left++;
            zudiag_tell("Kept report %s was not sent: %s.", id_of(entry.name).c_str(), why);
        }
    }
}

// The -resend run's closing line.
void tell_resend(const zudiag_delivery_tally &tally, const char *folder_path) {
    int unsent = tally.kept + tally.unreadable + tally.left;
    if (tally.unusable) {
        zudiag_run_end("No kept report was sent: their folder %s cannot be opened.", folder_path);
        return;
    }
    if (tally.locked) {
        zudiag_run_end("No kept report was sent: another run of this tool is sending them (%d "
                       "left to it).",
                       tally.left);
        return;
    }
    std::string summary;
    if (tally.listed == 0) {
        summary = "no kept reports to send";
    } else if (tally.delivered == tally.listed) {
        summary = tally.listed == 1
                      ? "the kept report was sent"
                      : "all " + std::to_string(tally.listed) + " kept reports were sent";
    } else {
        summary = "sent " + std::to_string(tally.delivered) + " of " +
                  std::to_string(tally.listed) + " kept reports";
        if (unsent > 0) {
            summary += "; " + std::to_string(unsent) + (unsent == 1 ? " stays" : " stay") +
                       " kept for a later run";
        }
        if (tally.dropped > 0) {
            summary += "; " + std::to_string(tally.dropped) + " removed unsent";
        }
    }
    std::string prefix;
    int stop = zudiag_stop_signal();
    if (stop != 0) {
        prefix = std::string("Stopped by ") + zudiag_stop_signal_name(stop) + ": ";
    } else if (tally.cancelled) {
        prefix = "Cancelled: ";
    } else {
        summary[0] = (char)(summary[0] - 'a' + 'A');
    }
    zudiag_run_end("%s%s.", prefix.c_str(), summary.c_str());
}

} // namespace

int zudiag_http_exit_code(long status) {
    if (status == 200) {
        return 0;
    }
    if (status == 0) {
        return 250;
    }
    int32_t code = (int32_t)status;
    for (size_t i = 0; i < sizeof http_map / sizeof http_map[0]; i++) {
        if (http_map[i] == code) {
            return kFirstHttpExitCode + (int)i;
        }
    }
    return 255;
}

int zudiag_http_to_exit_code(long status) {
    if (status == 0) {
        fprintf(stderr, "HTTP error: no response (code 0)\n");
    } else if (status != 200) {
        fprintf(stderr, "HTTP error: %ld\n", status);
    }
    return zudiag_http_exit_code(status);
}

void zudiag_delivery_failure_text(const zudiag_upload_watch *watch, long status, char *out,
                                  size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (status == 408) {
        snprintf(out, size, "the server timed out waiting for it (HTTP 408)");
    } else if (status == 413) {
        snprintf(out, size, "the server refused it as too large (HTTP 413)");
    } else if (status == 429) {
        snprintf(out, size, "the server is busy (HTTP 429)");
    } else if (status >= 500 && status <= 599) {
        snprintf(out, size, "the server had a problem (HTTP %ld)", status);
    } else if (status >= 400 && status <= 499) {
        snprintf(out, size, "the server refused it (HTTP %ld)", status);
    } else if (status != 0) {
        snprintf(out, size, "the server answered HTTP %ld", status);
    } else if (watch == nullptr || !watch->ended) {
        snprintf(out, size, "no answer from the server");
    } else if (watch->stopped == ZUDIAG_UPLOAD_STALLED) {
        snprintf(out, size, "the server took less than 1 KiB/s of it for 30 s");
    } else if (watch->stopped == ZUDIAG_UPLOAD_ANSWER_LATE) {
        snprintf(out, size, "the server did not answer within 60 s");
    } else {
        switch (watch->result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            snprintf(out, size,
                     "the server's name could not be looked up; check the internet connection");
            break;
        case CURLE_COULDNT_CONNECT:
            snprintf(out, size, "the server could not be reached; check the internet connection");
            break;
        case CURLE_OPERATION_TIMEDOUT:
            snprintf(out, size, "the connection to the server timed out");
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            snprintf(out, size,
                     "the server's certificate could not be verified; check that the "
                     "computer's date and time are right");
            break;
        case CURLE_SSL_CONNECT_ERROR:
            snprintf(out, size, "a secure connection to the server could not be set up");
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            snprintf(out, size, "the connection to the server broke off");
            break;
        default:
            snprintf(out, size, "the upload failed: %s", curl_easy_strerror(watch->result));
            break;
        }
    }
}

int zudiag_delivery_conclude_owned(const zudiag_runtime_args &options, const char *report_id,
                                   unsigned char *report, size_t offset, size_t size, long status,
                                   const zudiag_upload_watch *watch) {
    const bool delivered = delivered_by(status, watch);
    if (watch != nullptr && watch->cancelled && !delivered) {
        free(report);
        zudiag_output("zudiag_delivery_conclude: the player cancelled the upload; nothing kept\n");
        return 0;
    }
    // Cancel past the commit point: the report went, and whatever the server
    // made of it, it is not kept to go again.
    const bool too_late = watch != nullptr && watch->cancelledLate;
    keeping keep;
    std::vector<zudiag_unsent_removed> removed;
    if (too_late && !delivered) {
        zudiag_output("zudiag_delivery_conclude: cancelled after the report's last bytes went, "
                      "and not delivered (HTTP %ld); not kept\n",
                      status);
    } else if (!delivered) {
        if (zudiag_unsent_should_keep(status)) {
            keep = keep_for_later(report_id, report + offset, size, &removed);
        } else {
            zudiag_output("zudiag_delivery_conclude: HTTP %ld is an answer a retry cannot change; "
                          "the report is not kept\n",
                          status);
        }
    }
    free(report);

    // A launcher reading the pipe gets the id now, not when the dialog closes.
    zudiag_progress_clear_line();
    printf("%.*s\n", kIdDigits, report_id);
    fflush(stdout);

    // The server gave a final answer: it is reachable and not asking us to
    // wait, so the reports of earlier runs may go now (the progress shows them).
    zudiag_delivery_tally tally{};
    if (status != 0 && !zudiag_unsent_should_keep(status) && zudiag_progress_cancelled() == 0) {
        zudiag_delivery_send_saved(false, &tally);
    }
    zudiag_progress_finish();

    int exit_status = delivered ? 0 : zudiag_http_to_exit_code(status);
    tell_removed(removed);
    tell_outcome(report_id, status, watch, keep);
    if (!zudiag_is_silent(options) && zudiag_stop_signal() == 0) {
        tell_player(report_id, status, zudiag_upload_taken_without_answer(watch), keep.kept,
                    too_late);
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
            tally->unusable = true;
            tally->last_failure_exit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
            zudiag_output("zudiag_delivery_send_saved: cannot open %s: %s\n", path, reason);
            if (resend_only) {
                zudiag_tell("Could not open the kept reports in %s: %s.", path, reason);
            }
        }
        return;
    }
    zudiag_fd_guard held(folder);
    // Only one run sends kept reports at a time; a second leaves them to the first.
    if (zudiag_unsent_lock(folder) != 0) {
        tally->locked = true;
        zudiag_output("zudiag_delivery_send_saved: another run is sending the kept reports (%s); "
                      "left to it\n",
                      strerror(errno));
        if (resend_only) {
            name_left(folder, "another run of this tool is sending the kept reports", tally);
            tally->last_failure_exit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
        }
        return;
    }
    std::vector<zudiag_unsent_removed> removed;
    zudiag_unsent_prune(folder, nullptr, &removed);
    tally->removed = (int)removed.size();
    tell_removed(removed);
    std::vector<zudiag_unsent_entry> entries;
    zudiag_unsent_list(folder, &entries);
    zudiag_unsent_sort_oldest_first(&entries);
    int count = 0;
    for (const zudiag_unsent_entry &entry : entries) {
        count += entry.temporary || entry.attemptsOnly ? 0 : 1;
    }
    tally->listed = count;

    const long long deadline = monotonic_ms() + ZUDIAG_DELIVERY_SAVED_BUDGET_MS;
    int number = 0;
    for (const zudiag_unsent_entry &entry : entries) {
        if (entry.temporary || entry.attemptsOnly) {
            continue;
        }
        number++;
        const std::string id = id_of(entry.name);
        if (tally->cancelled || zudiag_progress_cancelled() != 0) {
            leave_stopped(id, resend_only, tally);
            continue;
        }
        // A run after its own upload starts kept reports only within its
        // budget; one that starts goes on while it moves.
        if (!resend_only && monotonic_ms() >= deadline) {
            tally->left++;
            zudiag_output("zudiag_delivery_send_saved: no time left, %s stays for a later run\n",
                          entry.name);
            continue;
        }
        unsigned char *envelope = nullptr;
        size_t size = 0;
        if (zudiag_unsent_read(folder, entry.name, ZUDIAG_UNSENT_MAX_REPORT_BYTES, &envelope,
                               &size) != 0) {
            if (errno == ENOENT) {
                tally->listed--; // another run delivered or removed it meanwhile
                continue;
            }
            tally->unreadable++;
            tally->last_failure_exit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
            zudiag_output("zudiag_delivery_send_saved: cannot read %s: %s\n", entry.name,
                          strerror(errno));
            if (resend_only) {
                zudiag_tell("Kept report %s could not be read (%s); it stays where it is.",
                            id.c_str(), strerror(errno));
            }
            continue;
        }
        if (!zudiag_unsent_envelope_matches_name(envelope, size, entry.name)) {
            free(envelope);
            zudiag_unsent_remove(folder, entry.name);
            tally->dropped++;
            tally->last_failure_exit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
            zudiag_output("zudiag_delivery_send_saved: %s is not an envelope of that report: "
                          "removed\n",
                          entry.name);
            if (resend_only) {
                zudiag_tell("Kept report %s was damaged (not a report of that ID) and is "
                            "removed.",
                            id.c_str());
            }
            continue;
        }
        char label[kProgressLabelSize];
        snprintf(label, sizeof label, "Sending report %d of %d kept from earlier runs", number,
                 count);
        zudiag_upload_watch watch{};
        long status = upload_saved(envelope, size, label, &watch);
        free(envelope);
        if (watch.cancelled && !delivered_by(status, &watch)) {
            // Cancel keeps it, and does not count as an attempt.
            leave_stopped(id, resend_only, tally);
            continue;
        }
        settle_saved(folder, entry.name, status, watch, resend_only, tally);
    }
    fflush(stderr);
}

int zudiag_delivery_resend_only(const zudiag_runtime_args &options) {
    char path[ZUDIAG_UNSENT_PATH_SIZE];
    if (zudiag_unsent_folder_path(path, sizeof path) != 0) {
        snprintf(path, sizeof path, "%s", "the state folder");
    }
    if (!zudiag_should_send(options)) {
        // -nosend: nothing leaves the computer and nothing is removed.
        char reason[kReasonSize];
        int folder = zudiag_unsent_open_folder(false, reason, sizeof reason);
        if (folder < 0) {
            zudiag_output("zudiag_delivery_resend_only: -nosend given, no saved reports (%s)\n",
                          reason);
            zudiag_run_end("Not sent (-nosend): no kept reports were found.");
            return 0;
        }
        std::vector<zudiag_unsent_entry> entries;
        zudiag_unsent_list(folder, &entries, true);
        zudiag_unsent_sort_oldest_first(&entries);
        close(folder);
        int count = 0;
        for (const zudiag_unsent_entry &entry : entries) {
            if (!entry.temporary && !entry.attemptsOnly) {
                count++;
                zudiag_output("zudiag_delivery_resend_only: -nosend given, not sending %s (%llu "
                              "bytes)\n",
                              entry.name, (unsigned long long)entry.size);
            }
        }
        zudiag_run_end("Not sent (-nosend): %d kept %s stay%s kept.", count,
                       count == 1 ? "report" : "reports", count == 1 ? "s" : "");
        return 0;
    }
    zudiag_delivery_tally tally{};
    zudiag_delivery_send_saved(true, &tally);
    zudiag_progress_finish();
    tell_resend(tally, path);
    if (tally.cancelled && zudiag_stop_signal() == 0) {
        return 0;
    }
    bool all_done = tally.kept + tally.unreadable + tally.left + tally.dropped == 0 &&
                    !tally.unusable && !tally.locked;
    return all_done ? 0 : tally.last_failure_exit;
}
