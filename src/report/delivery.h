// Delivery of a report after its upload: deciding what becomes of the run's
// own report (kept for a later run or not, whether the kept reports of
// earlier runs may follow) and sending those kept reports, after a run's own
// upload or alone with -resend. Delivery decides and returns what came of
// it; telling the player (standard output and error, the result dialog, the
// clipboard) is the program's entry's.
#pragma once

#include "report/kept_store.h"
#include "report/upload.h"

#include <cstddef>
#include <string>
#include <vector>

// Exit status for an HTTP status: 0 for 200, 250 without an answer, 194 +
// the status's position in the table, 255 for any other.
int zudiag_http_exit_code(long status);

// Exit status of a -resend run that left a kept report unsent without an
// HTTP status of its own (unreadable, its folder cannot be opened, another
// run is sending the kept reports): "temporary failure", as in sysexits.
constexpr int ZUDIAG_EXIT_TEMPORARY_FAILURE = 75;

// Time after its own upload within which a run may start the reports that
// earlier runs kept; one that starts goes on under the usual upload limits.
constexpr long ZUDIAG_DELIVERY_KEPT_BUDGET_MS = 30000;

constexpr size_t ZUDIAG_DELIVERY_REASON_SIZE = 256;

// What became of the run's own report after its upload.
enum class zudiag_own_end {
    delivered,         // the server answered 200
    taken_unanswered,  // the server took the whole body without answering; not kept
    cancelled,         // Cancel (or a stop signal) before the commit point: nothing kept, no ID
    kept,              // not delivered; kept in path for a later run
    not_keepable,      // not delivered and worth keeping, but it could not be kept in path (why)
    not_worth_keeping, // not delivered with an answer a retry cannot change; not kept
    given_up,          // not delivered after Cancel came past the commit point; not kept
};

// The run's own report after its upload.
struct zudiag_own_delivery {
    zudiag_own_end end = zudiag_own_end::cancelled;
    // Cancel (or a stop signal) came after the commit point (whatever the end).
    bool lateCancel = false;
    zudiag_upload_outcome upload{}; // the (last) upload's outcome
    // kept: the kept file; not_keepable: the folder (or "the state folder").
    char path[ZUDIAG_KEPT_PATH_SIZE] = "";
    char why[ZUDIAG_DELIVERY_REASON_SIZE] = ""; // not_keepable: why not
    // Kept reports of earlier runs that the store removed to keep its limits
    // when this one was kept.
    std::vector<zudiag_kept_removed> removed;
    // A final answer came (not one a later attempt may change): the server is
    // reachable and not asking to wait, so the kept reports may follow.
    bool finalAnswer = false;
    // 0 when delivered (or cancelled), else zudiag_http_exit_code of the status.
    int exitStatus = 0;
};

// Decides what becomes of the run's own report after its upload (report_id:
// 32 hex digits; envelope: the size bytes that went out). The report counts
// as delivered when the server answered 200, or took the whole body without
// answering. Cancelled before the commit point and not delivered: nothing is
// kept. Past the commit point and not delivered: not kept either (Cancel was
// chosen). Otherwise the envelope is kept when a later attempt may succeed
// (zudiag_kept_should_keep). Writes only to the diagnostic log.
zudiag_own_delivery zudiag_delivery_settle_own(const char *report_id, const unsigned char *envelope,
                                               size_t size, const zudiag_upload_outcome &upload);

// The kept reports of earlier runs may be sent now: a final answer came to
// the run's own upload and the player did not cancel.
bool zudiag_delivery_kept_may_follow(const zudiag_own_delivery &own);

// Why the kept reports are sent.
enum class zudiag_kept_run {
    after_own_upload, // started only within ZUDIAG_DELIVERY_KEPT_BUDGET_MS
    resend,           // -resend: every kept report, the reports left to another run named
};

// What happened to one kept report (or to the folder of kept reports).
enum class zudiag_kept_event_kind {
    removed_by_limits, // removed unsent by the store's limits (removal, attempts)
    delivered,         // accepted (or taken whole without an answer); removed (upload)
    kept,            // failed in a way a later attempt may change; kept, one attempt more (upload)
    dropped,         // refused with a status a retry cannot change; removed (upload)
    damaged,         // not an envelope of that report; removed
    unreadable,      // could not be read (error: its errno); left in place
    stopped,         // Cancel (or a stop signal) came first; stays kept, no attempt counted
    no_time,         // not started: the budget after the run's own upload was spent
    locked,          // left to the other run that is sending the kept reports
    folder_unusable, // the folder exists but cannot be opened (path, why); no id
};

struct zudiag_kept_event {
    zudiag_kept_event_kind kind;
    std::string id;                                 // the report's 32 hex digits
    zudiag_upload_outcome upload{};                 // delivered, kept, dropped: its upload
    zudiag_kept_removal removal = ZUDIAG_KEPT_KEEP; // removed_by_limits: why
    uint32_t attempts = 0;                          // removed_by_limits: its attempts
    int error = 0;                                  // unreadable: errno
    std::string path;                               // folder_unusable: the folder
    std::string why;                                // folder_unusable: why
};

// Called for each event as it happens (so that -resend prints each delivered
// ID as it is delivered), with the context given.
using zudiag_kept_event_fn = void (*)(const zudiag_kept_event &event, void *context);

// What sending the kept reports came to.
struct zudiag_delivery_tally {
    int listed = 0;          // kept reports found
    int delivered = 0;       // accepted (or taken whole without an answer); removed
    int kept = 0;            // failed in a way a later attempt may change; still kept
    int dropped = 0;         // refused with a status a retry cannot change, or damaged; removed
    int unreadable = 0;      // could not be read; left in place
    int left = 0;            // not tried: no time left, cancelled, or left to another run
    int removed = 0;         // removed unsent by the store's limits
    int lastFailureExit = 0; // exit status of the last report not delivered (0: none)
    bool cancelled = false;  // the player cancelled (or a stop signal came); the rest stays
    bool locked = false;     // another run is sending the kept reports
    bool unusable = false;   // the folder exists but cannot be opened
    char folder[ZUDIAG_KEPT_PATH_SIZE] = ""; // the folder (or "the state folder")
    // The -resend run's status: 0 when all were delivered, there were none, or
    // the player cancelled; otherwise lastFailureExit (by the HTTP table, or
    // ZUDIAG_EXIT_TEMPORARY_FAILURE without an HTTP status of its own).
    int exitStatus = 0;
};

// Sends the kept reports oldest first, each unchanged through upload,
// holding the folder's lock (a second run leaves them to the first). 200 (or
// a body taken whole) removes a report; a status a retry cannot change
// removes it too; the others keep it and count an attempt. Cancel before a
// report's commit point keeps it and starts no other. Each event goes to
// on_event (may be null) as it happens.
zudiag_delivery_tally zudiag_delivery_send_kept(zudiag_kept_run run, zudiag_upload_fn upload,
                                                zudiag_kept_event_fn on_event, void *context);

// -resend -nosend: lists the kept reports in the diagnostic log without
// sending or removing any. Returns how many there are, or -1 when their
// folder cannot be opened (or does not exist).
int zudiag_delivery_list_kept();
