// The one envelope upload: a whole envelope in, how its upload ended out. The
// run's own report (each of its tries), the reports that earlier runs kept
// and -resend all go through it. It sets up the transfer (request, headers,
// the upload's watch) and releases it; it writes only to the diagnostic log.
#pragma once

#include "report/upload_watch.h"

#include <curl/curl.h>

#include <cstddef>

// The step of the transfer's set-up that failed, for an upload that was
// not attempted.
enum class zudiag_upload_setup {
    handle,   // the transfer handle could not be created
    response, // the response buffer could not be allocated
    request,  // the request (its headers) could not be built
};

// How one upload ended.
struct zudiag_upload_outcome {
    // The transfer was set up and ran. False: nothing went, and setupFailed
    // says which step of the set-up failed.
    bool attempted;
    zudiag_upload_setup setupFailed;
    long status;     // the HTTP status; 0 without an answer
    CURLcode result; // libcurl's result of the transfer
    // The watch stopped it for not moving (ZUDIAG_UPLOAD_GOING: it did not).
    zudiag_upload_stop stopped;
    // Cancel (or a stop signal) came before the commit point: the server
    // never had the whole body.
    bool cancelled;
    // Cancel (or a stop signal) came after the commit point: the upload went
    // on to its answer, or until the server acknowledged the whole body.
    bool cancelledLate;
    // The server acknowledged every byte of the body.
    bool takenWhole;
};

// The upload's shape, for those that take it as a parameter (tests of what
// follows an upload put a stand-in in its place). body: size bytes, a whole
// envelope, untouched until it returns; progress_text: the progress line
// while it goes (null: "Uploading the report"); log_name: the name of its
// lines in the diagnostic log.
using zudiag_upload_fn = zudiag_upload_outcome (*)(const unsigned char *body, size_t size,
                                                   const char *progress_text, const char *log_name);

// Posts the envelope to the error-report server under the upload's watch
// (report/upload_watch.h: the commit point, the limits of a slow upload) on a
// transfer of its own, and releases the transfer whatever happens.
zudiag_upload_outcome zudiag_upload_envelope(const unsigned char *body, size_t size,
                                             const char *progress_text, const char *log_name);

// How the watch saw the transfer end (zudiag_upload_watch_ended was called).
zudiag_upload_outcome zudiag_upload_outcome_of(const zudiag_upload_watch &watch);

// The server took the whole body but gave no answer: the report reached the
// server, which did not confirm it. It is never sent again.
bool zudiag_upload_taken_unanswered(const zudiag_upload_outcome &upload);

// The report counts as delivered: answered 200, or its whole body taken.
bool zudiag_upload_delivered(const zudiag_upload_outcome &upload);
