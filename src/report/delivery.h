// Delivery of a report after its upload: telling the player what happened,
// keeping a report whose upload may still succeed, and sending the reports
// that earlier runs kept (after a run's own upload, or alone with -resend).
#pragma once

#include "frame/runtime_args.h"
#include "report/upload_watch.h"

#include <curl/curl.h>

#include <cstddef>

// Exit status for an HTTP status (0 when no response arrived); writes the
// "HTTP error:" line for every status but 200.
int zudiag_http_to_exit_code(long status);
// The same status without the line.
int zudiag_http_exit_code(long status);

// Exit status of a -resend run that left a kept report unsent without an
// HTTP status of its own (unreadable, its folder cannot be opened, another
// run is sending the kept reports): "temporary failure", as in sysexits.
constexpr int ZUDIAG_EXIT_TEMPORARY_FAILURE = 75;

// Time after its own upload within which a run may start the reports that
// earlier runs kept; one that starts goes on under the usual upload limits.
constexpr long ZUDIAG_DELIVERY_SAVED_BUDGET_MS = 30000;

// Why an upload did not deliver, in plain words for the player ("the
// server's name could not be looked up; check the internet connection",
// "the server is busy (HTTP 429)", ...): from the HTTP status, or without
// one from how the transfer ended (watch may be null).
void zudiag_delivery_failure_text(const zudiag_upload_watch *watch, long status, char *out,
                                  size_t size);

// After the run's own upload (status: the HTTP status, 0 without an answer).
// Takes over report, the buffer whose size bytes from offset are the
// envelope as sent, and frees it. The report counts as delivered when the
// server answered 200, or took the whole body without answering. Cancelled
// (the watch says so) and not delivered: nothing is printed, kept or shown,
// and the result is 0; the caller tells the player. Otherwise: the envelope
// is kept when a later attempt may succeed (zudiag_unsent_should_keep); the
// report id goes to standard output at once; after a final answer the
// reports that earlier runs kept are sent (starting within
// ZUDIAG_DELIVERY_SAVED_BUDGET_MS, with the progress shown); then the
// progress closes and standard error gets the "HTTP error:" line, one line
// per kept report removed unsent, and the closing line; unless headless (or
// stopped by a signal), the id goes to the clipboard and the result dialog
// that fits is shown (options: -silent). Returns the exit status: 0 when delivered, else
// zudiag_http_to_exit_code of the status.
int zudiag_delivery_conclude_owned(const zudiag_runtime_args &options, const char *report_id,
                                   unsigned char *report, size_t offset, size_t size, long status,
                                   const zudiag_upload_watch *watch);

// What sending the kept reports came to.
struct zudiag_delivery_tally {
    int listed;            // kept reports found
    int delivered;         // accepted (or taken whole without an answer); removed
    int kept;              // failed in a way a later attempt may change; still kept
    int dropped;           // refused with a status a retry cannot change; removed
    int unreadable;        // could not be read; left in place
    int left;              // not tried: no time left, cancelled, or left to another run
    int removed;           // removed unsent by the store's limits
    int last_failure_exit; // exit status of the last report not delivered (0: none)
    bool cancelled;        // the player cancelled (or a stop signal came); the rest stays
    bool locked;           // another run is sending the kept reports
    bool unusable;         // the folder exists but cannot be opened
};

// Sends the kept reports oldest first, each unchanged, holding the folder's
// lock (a second run leaves them to the first). With resend_only (the
// -resend run) every upload has the usual limits, each delivered id is
// printed on standard output, and each report left unsent or removed is
// named in one line on standard error; otherwise reports are started only
// within ZUDIAG_DELIVERY_SAVED_BUDGET_MS and only the ones removed unsent
// are named. 200 (or a body taken whole) removes a report; a status a retry
// cannot change removes it too; the others keep it and count an attempt.
void zudiag_delivery_send_saved(bool resend_only, zudiag_delivery_tally *tally);

// The -resend run: sends the kept reports and nothing else, and ends with
// the closing line. Returns 0 when all were delivered, there were none, or
// the player cancelled; otherwise the exit status of the last report not
// delivered (by the HTTP table, or ZUDIAG_EXIT_TEMPORARY_FAILURE without an
// HTTP status of its own). With -nosend nothing is sent or removed: the
// kept reports are only listed in the diagnostic log.
int zudiag_delivery_resend_only(const zudiag_runtime_args &options);
