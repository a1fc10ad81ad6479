/*
 * Runs one envelope upload from start to finish: the request is built on a fresh curl handle, a
 * watch is attached, the body is posted, and what the watch recorded is copied into the outcome
 * before everything is released. The two predicates at the end read only that outcome.
 */
#include "report/upload.h"

#include "report/envelope.h"
#include "transport/https_transport.h"

#include "zudiag_build_config.h"

#include <cstdlib>

namespace {

constexpr size_t kResponseInitialSize = 512;

} // namespace

zudiag_upload_outcome zudiag_upload_outcome_of(const zudiag_upload_watch &watch) {
    zudiag_upload_outcome outcome{};
    outcome.attempted = watch.ended;
    outcome.status = watch.status;
    outcome.result = watch.result;
    outcome.stopped = watch.stopped;
    outcome.cancelled = watch.cancelled;
    outcome.cancelledLate = watch.cancelledLate;
    outcome.takenWhole = watch.pace.takenWhole;
    return outcome;
}

zudiag_upload_outcome zudiag_upload_envelope(const unsigned char *body, size_t size,
                                             const char *progress_text, const char *log_name) {
    zudiag_upload_outcome outcome{};
    // Set ahead of the step it names, so the early return already reports the right failure while
    // attempted stays false.
    outcome.setupFailed = zudiag_upload_setup::handle;
    CURL *handle = curl_easy_init();
    if (handle == nullptr) {
        return outcome;
    }
    zudiag_response_buffer response{(char *)calloc(1, kResponseInitialSize), 0};
    struct curl_slist *headers =
        response.text == nullptr
            ? nullptr
            : zudiag_prepare_sentry_envelope_request(handle, ZUDIAG_SENTRY_KEY, &response,
                                                     zudiag_envelope_log_header, nullptr);
    outcome.setupFailed =
        response.text == nullptr ? zudiag_upload_setup::response : zudiag_upload_setup::request;
    // The watch is put on the handle and must outlive the transfer.
    zudiag_upload_watch watch{};
    if (headers != nullptr) {
        zudiag_upload_watch_attach(handle, &watch, progress_text);
        long status = 0;
        zudiag_post_envelope(handle, body, size, &response, &status, log_name);
        // Replaces the whole outcome, so setupFailed means nothing once attempted is true.
        outcome = zudiag_upload_outcome_of(watch);
    }
    curl_slist_free_all(headers);
    free(response.text);
    // Cleanup may still close the connection, so the watch is declared outside the block above to
    // be alive here.
    curl_easy_cleanup(handle);
    return outcome;
}

bool zudiag_upload_taken_unanswered(const zudiag_upload_outcome &upload) {
    return upload.attempted && upload.status == 0 && upload.takenWhole;
}

bool zudiag_upload_delivered(const zudiag_upload_outcome &upload) {
    // A 503 is not delivered even with takenWhole set; status 0 with takenWhole is.
    return upload.status == 200 || zudiag_upload_taken_unanswered(upload);
}
