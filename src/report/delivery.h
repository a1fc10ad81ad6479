// Delivery of a report after its upload: telling the player what happened,
// keeping a report whose upload may still succeed, and sending the reports
// that earlier runs kept (after a run's own upload, or alone with -resend).
#pragma once

#include <curl/curl.h>

#include <cstddef>

// Exit status for an HTTP status (0 when no response arrived); writes the
// "HTTP error:" line for every status but 200.
int zudiag_http_to_exit_code(long status);

// Time that a run may spend on the saved reports after its own upload.
constexpr long ZUDIAG_DELIVERY_SAVED_BUDGET_MS = 30000;

// Set by the upload's progress callback when the player cancelled the run
// and the transfer was aborted for it.
struct zudiag_upload_watch {
    bool cancelled;
};

// libcurl's CURLOPT_XFERINFOFUNCTION: reports the bytes sent of the body to
// the run's progress (ZUDIAG_PROGRESS_UPLOAD) and aborts the transfer,
// marking the watch, once the player cancelled (zudiag_progress_cancelled).
int zudiag_delivery_xferinfo(void *watch, curl_off_t download_total, curl_off_t download_now,
                             curl_off_t upload_total, curl_off_t upload_now);
// Puts the progress callback with watch on an upload handle.
void zudiag_delivery_watch_upload(CURL *handle, zudiag_upload_watch *watch);

// After the run's own upload (status: the HTTP status, 0 without an answer).
// Takes over report, the buffer whose size bytes from offset are the
// envelope as sent, and frees it. When the watch says the player cancelled,
// nothing is printed, saved or shown and the result is 0. Otherwise, in this
// order: the HTTP error line; the envelope saved when a later attempt may
// succeed (zudiag_unsent_should_keep; one line on standard error names the
// file or says why it could not be saved); the report id on standard output,
// flushed; unless headless, the id on the clipboard and the result dialog
// that fits; and, when the server gave a final answer, the reports that
// earlier runs saved, within ZUDIAG_DELIVERY_SAVED_BUDGET_MS. Returns the
// exit status (zudiag_http_to_exit_code of the run's own status).
int zudiag_delivery_conclude_owned(const char *report_id, unsigned char *report, size_t offset,
                                   size_t size, long status, const zudiag_upload_watch *watch);

// What sending the saved reports came to.
struct zudiag_delivery_tally {
    int delivered;        // accepted with 200 and removed
    int kept;             // failed in a way a later attempt may change; still saved
    int dropped;          // answered with a status a retry cannot change; removed
    int unreadable;       // could not be read; left in place
    int last_failure_exit; // -resend: exit status of the last report not delivered (0: none)
    bool cancelled;       // the player cancelled; the rest stays saved
};

// Sends the saved reports oldest first, each unchanged. With resend_only
// (the -resend run) every upload has the usual limits, each delivered id is
// printed on standard output and every failure writes its HTTP error line;
// otherwise the whole send stays within ZUDIAG_DELIVERY_SAVED_BUDGET_MS and
// writes only to the diagnostic log. 200 removes a report; a status a retry
// cannot change removes it too (logged); the others keep it.
void zudiag_delivery_send_saved(bool resend_only, zudiag_delivery_tally *tally);

// The -resend run: sends the saved reports and nothing else. Returns 0 when
// all were delivered or there were none (or the player cancelled), else the
// exit status of the last failure. With -nosend nothing is sent or removed:
// the saved reports are only listed in the diagnostic log.
int zudiag_delivery_resend_only();
