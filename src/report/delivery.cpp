#include "report/delivery.h"

#include "frame/clock.h"
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "report/kept_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// HTTP statuses in table order; the exit status of position i is 194 + i.
constexpr int32_t http_map[] = {100, 101, 102, 103, 201, 202, 203, 204, 205, 206, 207, 208, 226,
                                300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404,
                                405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
                                418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501,
                                502, 503, 504, 505, 506, 507, 508, 510, 511};
// The 61 positions give 194 to 254, which leaves 255 free for a status outside the table. For
// example 404 stands at position 25 and gives 219.
constexpr int kFirstHttpExitCode = 194;
// An inserted status moves the exit code of those after it, and a 62nd entry would reach 255, the
// code for an unlisted status.
static_assert(sizeof http_map / sizeof http_map[0] == 61, "status table has 61 pairs");

// Room for the progress text with two ints at their longest: 42 fixed characters and twice 11 make
// 64, plus the terminator.
constexpr size_t kProgressLabelSize = 96;
constexpr int kIdDigits = 32;

// The report's id from its file name ("<id>.envelope").
std::string id_of(const char *name) {
    // The bound also stops at the terminator, so a name shorter than 32 characters is taken whole
    // and nothing past its end is read. The characters are not checked to be hex digits.
    return std::string(name, strnlen(name, kIdDigits));
}

// Hands one event to the caller, when it listens.
struct events {
    zudiag_kept_event_fn on_event;
    // Passed back to on_event as it came and never looked into here.
    void *context;

    void emit(const zudiag_kept_event &event) const {
        if (on_event != nullptr) {
            on_event(event, context);
        }
    }
    // For events that need no more than a kind and an id; the other fields keep their defaults.
    void emit(zudiag_kept_event_kind kind, const std::string &id) const {
        zudiag_kept_event event{};
        event.kind = kind;
        event.id = id;
        emit(event);
    }
};

// Keeps the envelope of a report whose upload may still succeed.
void keep_for_later(const char *report_id, const unsigned char *envelope, size_t size,
                    zudiag_own_delivery *own) {
    if (zudiag_kept_add(report_id, envelope, size, own->path, sizeof own->path, own->why,
                        sizeof own->why, &own->removed) != 0) {
        if (own->path[0] == '\0') {
            snprintf(own->path, sizeof own->path, "%s", "the state folder");
        }
        zudiag_output("zudiag_delivery_conclude: could not keep the report in %s: %s\n", own->path,
                      own->why);
        own->end = zudiag_own_end::not_keepable;
        return;
    }
    own->end = zudiag_own_end::kept;
}

// Settles one kept report after its upload: removed when delivered or when a
// retry cannot change the answer, kept (with one more attempt) otherwise.
void settle_kept(int folder, const char *name, const zudiag_upload_outcome &upload,
                 const events &told, zudiag_delivery_tally *tally) {
    zudiag_kept_event event{};
    event.id = id_of(name);
    event.upload = upload;
    if (zudiag_upload_delivered(upload)) {
        tally->delivered++;
        zudiag_kept_remove(folder, name);
        if (upload.status == 200) {
            zudiag_output("zudiag_delivery_send_kept: %s delivered\n", name);
        } else {
            zudiag_output("zudiag_delivery_send_kept: %s taken whole by the server without an "
                          "answer: removed\n",
                          name);
        }
        event.kind = zudiag_kept_event_kind::delivered;
        told.emit(event);
        return;
    }
    tally->lastFailureExit = zudiag_http_exit_code(upload.status);
    if (zudiag_kept_should_keep(upload.status)) {
        tally->kept++;
        char outcome[64];
        snprintf(outcome, sizeof outcome, "HTTP %ld", upload.status);
        zudiag_kept_count_attempt(folder, name, outcome);
        zudiag_output("zudiag_delivery_send_kept: %s not delivered (HTTP %ld), kept for a later "
                      "run\n",
                      name, upload.status);
        event.kind = zudiag_kept_event_kind::kept;
    } else {
        tally->dropped++;
        zudiag_kept_remove(folder, name);
        zudiag_output("zudiag_delivery_send_kept: %s refused with HTTP %ld, which a retry can "
                      "never change: removed\n",
                      name, upload.status);
        event.kind = zudiag_kept_event_kind::dropped;
    }
    told.emit(event);
}

// A kept report left where it is because the run was cancelled or stopped.
void leave_stopped(const std::string &id, const events &told, zudiag_delivery_tally *tally) {
    // The flag makes the loop in send_from pass over the reports that follow, and it makes the
    // exit status 0.
    tally->cancelled = true;
    tally->left++;
    told.emit(zudiag_kept_event_kind::stopped, id);
}

// Each kept report of the folder, left to the run that holds the lock.
void leave_locked(int folder, const events &told, zudiag_delivery_tally *tally) {
    std::vector<zudiag_kept_entry> entries;
    zudiag_kept_list(folder, &entries);
    zudiag_kept_sort_oldest_first(&entries);
    for (const zudiag_kept_entry &entry : entries) {
        if (!entry.temporary && !entry.attemptsOnly) {
            tally->listed++;
            tally->left++;
            told.emit(zudiag_kept_event_kind::locked, id_of(entry.name));
        }
    }
}

// Reads one kept report and sends it through upload under label, unless it
// is gone, unreadable or not an envelope of that report; then settles it.
void send_one(int folder, const char *name, const char *label, zudiag_upload_fn upload,
              const events &told, zudiag_delivery_tally *tally) {
    const std::string id = id_of(name);
    unsigned char *envelope = nullptr;
    size_t size = 0;
    if (zudiag_kept_read(folder, name, ZUDIAG_KEPT_MAX_REPORT_BYTES, &envelope, &size) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            tally->listed--; // another run delivered or removed it meanwhile
            return;
        }
        tally->unreadable++;
        tally->lastFailureExit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
        zudiag_output("zudiag_delivery_send_kept: cannot read %s: %s\n", name, strerror(error));
        zudiag_kept_event event{};
        event.kind = zudiag_kept_event_kind::unreadable;
        event.id = id;
        event.error = error;
        told.emit(event);
        return;
    }
    if (!zudiag_kept_envelope_matches_name(envelope, size, name)) {
        free(envelope);
        zudiag_kept_remove(folder, name);
        tally->dropped++;
        tally->lastFailureExit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
        zudiag_output("zudiag_delivery_send_kept: %s is not an envelope of that report: "
                      "removed\n",
                      name);
        told.emit(zudiag_kept_event_kind::damaged, id);
        return;
    }
    const zudiag_upload_outcome outcome =
        upload(envelope, size, label, "zudiag_delivery_send_kept");
    free(envelope);
    if (outcome.cancelled && !zudiag_upload_delivered(outcome)) {
        // Cancel keeps it, and does not count as an attempt.
        leave_stopped(id, told, tally);
        return;
    }
    settle_kept(folder, name, outcome, told, tally);
}

// Sends what the folder holds; the tally's counts and flags.
void send_from(zudiag_kept_run run, zudiag_upload_fn upload, const events &told,
               zudiag_delivery_tally *tally) {
    const bool resend = run == zudiag_kept_run::resend;
    char reason[ZUDIAG_DELIVERY_REASON_SIZE];
    int folder = zudiag_kept_open_folder(false, reason, sizeof reason);
    if (folder < 0) {
        if (strcmp(reason, "absent") != 0) {
            tally->unusable = true;
            tally->lastFailureExit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
            zudiag_output("zudiag_delivery_send_kept: cannot open %s: %s\n", tally->folder, reason);
            zudiag_kept_event event{};
            event.kind = zudiag_kept_event_kind::folder_unusable;
            event.path = tally->folder;
            event.why = reason;
            told.emit(event);
        }
        return;
    }
    zudiag_fd_guard held(folder);
    // Only one run sends kept reports at a time; a second leaves them to the first.
    if (zudiag_kept_lock(folder) != 0) {
        tally->locked = true;
        zudiag_output("zudiag_delivery_send_kept: another run is sending the kept reports (%s); "
                      "left to it\n",
                      strerror(errno));
        if (resend) {
            leave_locked(folder, told, tally);
            tally->lastFailureExit = ZUDIAG_EXIT_TEMPORARY_FAILURE;
        }
        return;
    }
    std::vector<zudiag_kept_removed> removed;
    zudiag_kept_prune(folder, nullptr, &removed);
    tally->removed = (int)removed.size();
    for (const zudiag_kept_removed &report : removed) {
        zudiag_kept_event event{};
        event.kind = zudiag_kept_event_kind::removed_by_limits;
        event.id = id_of(report.name);
        event.removal = report.why;
        event.attempts = report.attempts;
        told.emit(event);
    }
    std::vector<zudiag_kept_entry> entries;
    zudiag_kept_list(folder, &entries);
    zudiag_kept_sort_oldest_first(&entries);
    int count = 0;
    for (const zudiag_kept_entry &entry : entries) {
        count += entry.temporary || entry.attemptsOnly ? 0 : 1;
    }
    tally->listed = count;

    const int64_t deadline = zudiag_clock_ms() + ZUDIAG_DELIVERY_KEPT_BUDGET_MS;
    int number = 0;
    for (const zudiag_kept_entry &entry : entries) {
        if (entry.temporary || entry.attemptsOnly) {
            continue;
        }
        number++;
        const std::string id = id_of(entry.name);
        if (tally->cancelled || zudiag_progress_cancelled() != 0) {
            leave_stopped(id, told, tally);
            continue;
        }
        // A run after its own upload starts kept reports only within its
        // budget; one that starts goes on while it moves.
        if (!resend && zudiag_clock_ms() >= deadline) {
            tally->left++;
            zudiag_output("zudiag_delivery_send_kept: no time left, %s stays for a later run\n",
                          entry.name);
            told.emit(zudiag_kept_event_kind::no_time, id);
            continue;
        }
        char label[kProgressLabelSize];
        snprintf(label, sizeof label, "Sending report %d of %d kept from earlier runs", number,
                 count);
        send_one(folder, entry.name, label, upload, told, tally);
    }
}

} // namespace

// Maps by position in http_map, not by value: 503 stands at position 53 and gives 247. A status of
// 0 means no answer came.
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

zudiag_own_delivery zudiag_delivery_settle_own(const char *report_id, const unsigned char *envelope,
                                               size_t size, const zudiag_upload_outcome &upload) {
    zudiag_own_delivery own;
    own.upload = upload;
    own.lateCancel = upload.cancelledLate;
    const long status = upload.status;
    if (zudiag_upload_delivered(upload)) {
        own.end = status == 200 ? zudiag_own_end::delivered : zudiag_own_end::taken_unanswered;
        own.finalAnswer = status != 0;
        return own;
    }
    if (upload.cancelled) {
        zudiag_output("zudiag_delivery_conclude: the player cancelled the upload; nothing kept\n");
        own.end = zudiag_own_end::cancelled;
        return own;
    }
    own.exitStatus = zudiag_http_exit_code(status);
    own.finalAnswer = status != 0 && !zudiag_kept_should_keep(status);
    if (own.lateCancel) {
        // Cancel past the commit point: the report went, and whatever the
        // server made of it, it is not kept to go again.
        zudiag_output("zudiag_delivery_conclude: cancelled after the report's last bytes went, "
                      "and not delivered (HTTP %ld); not kept\n",
                      status);
        own.end = zudiag_own_end::given_up;
    } else if (zudiag_kept_should_keep(status)) {
        keep_for_later(report_id, envelope, size, &own);
    } else {
        zudiag_output("zudiag_delivery_conclude: HTTP %ld is an answer a retry cannot change; "
                      "the report is not kept\n",
                      status);
        own.end = zudiag_own_end::not_worth_keeping;
    }
    return own;
}

// Asks for a cancel again, since one may have come after the own report was settled.
bool zudiag_delivery_kept_may_follow(const zudiag_own_delivery &own) {
    return own.finalAnswer && zudiag_progress_cancelled() == 0;
}

zudiag_delivery_tally zudiag_delivery_send_kept(zudiag_kept_run run, zudiag_upload_fn upload,
                                                zudiag_kept_event_fn on_event, void *context) {
    zudiag_delivery_tally tally;
    if (zudiag_kept_folder_path(tally.folder, sizeof tally.folder) != 0) {
        snprintf(tally.folder, sizeof tally.folder, "%s", "the state folder");
    }
    send_from(run, upload, events{on_event, context}, &tally);
    const bool all_done = tally.kept + tally.unreadable + tally.left + tally.dropped == 0 &&
                          !tally.unusable && !tally.locked;
    tally.exitStatus = tally.cancelled || all_done ? 0 : tally.lastFailureExit;
    return tally;
}

int zudiag_delivery_list_kept() {
    char reason[ZUDIAG_DELIVERY_REASON_SIZE];
    int folder = zudiag_kept_open_folder(false, reason, sizeof reason);
    if (folder < 0) {
        zudiag_output("zudiag_delivery_resend_only: -nosend given, no kept reports (%s)\n", reason);
        return -1;
    }
    std::vector<zudiag_kept_entry> entries;
    zudiag_kept_list(folder, &entries, true);
    zudiag_kept_sort_oldest_first(&entries);
    close(folder);
    int count = 0;
    for (const zudiag_kept_entry &entry : entries) {
        if (!entry.temporary && !entry.attemptsOnly) {
            count++;
            zudiag_output("zudiag_delivery_resend_only: -nosend given, not sending %s (%llu "
                          "bytes)\n",
                          entry.name, (unsigned long long)entry.size);
        }
    }
    return count;
}
