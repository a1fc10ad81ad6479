// The error-report envelope: event label, envelope head, the upload request and its post.
#pragma once

#include "frame/runtime_args.h"
#include "report/run_evidence.h"
#include "report/upload_watch.h"
#include "transport/https_transport.h"

#include "zudiag_build_config.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstddef>
#include <string>

// Room reserved in front of the archive for the envelope head; the head and
// its terminating zero byte must fit in it.
constexpr size_t ZUDIAG_ENVELOPE_HEAD_ROOM = 4096;

// The largest envelope this build uploads (the ZUDIAG_MAX_UPLOAD_BYTES build
// setting, at most the 64 MiB report buffer): the archive is built within it
// less the room for the head.
constexpr size_t ZUDIAG_UPLOAD_MAX_BYTES = ZUDIAG_MAX_UPLOAD_BYTES;
constexpr size_t ZUDIAG_UPLOAD_ARCHIVE_CAPACITY =
    ZUDIAG_UPLOAD_MAX_BYTES - ZUDIAG_ENVELOPE_HEAD_ROOM;

// The event label's size, its terminating zero byte included: a longer
// label is cut to it.
constexpr size_t ZUDIAG_EVENT_LABEL_SIZE = 256;

// The event's message ("DiagReport ..."): the platform, the user name as
// given (with the user id) or "anonymous", and the host name (the run's
// evidence's, which names the computer by its pseudonym).
std::string zudiag_get_event_label(const zudiag_runtime_args &options, const char *host);

// Who a report's event names: its message and its user.
struct zudiag_event_identity {
    std::string label; // the event's message, at most ZUDIAG_EVENT_LABEL_SIZE - 1 bytes
    std::string userId;
    std::string userName;
};

// The identity of the -id and -user of options (their defaults when not
// given), with host as the label's host name ("unknown-machine" when empty).
zudiag_event_identity zudiag_event_identity_of(const zudiag_runtime_args &options,
                                               const char *host);

// Prints item compactly at *cursor followed by a newline and a zero byte;
// advances *cursor past the newline and reduces *remaining by as much.
// Returns 0, or -1 when an argument is missing or the line does not fit.
int zudiag_cjson_append_line(char **cursor, size_t *remaining, const cJSON *item);

// What the envelope says of one report beside the run's evidence.
struct zudiag_envelope_report {
    const char *reportId; // 32 lowercase hexadecimal digits
    const char *label;    // the event's message (zudiag_get_event_label)
    const char *userId;
    const char *userName;
    size_t archiveLength;
};

// Builds the four lines of the envelope head into head (head_size bytes,
// normally ZUDIAG_ENVELOPE_HEAD_ROOM) and stores their length, terminator
// not counted. The event's user addresses, device and os contexts and its
// "timestamp" come from evidence (the public addresses, the system facts, the
// run's start); its "tags" and "fingerprint" from the traceroute document
// (report/net_tags.h, with "net.driver" as the document names it). When the
// head does not fit with the tags, it is built without them. Returns 0, or -1
// when a value could not be created or the lines do not fit; nothing is
// stored through head_length then.
int zudiag_envelope_build_head(const zudiag_run_evidence &evidence,
                               const zudiag_envelope_report &report, char *head, size_t head_size,
                               size_t *head_length);

// Configures handle for the envelope upload to the error-report server:
// URL, POST, time-outs, TLS settings, the two request headers, the response
// accumulator as write target and the optional header callback and data.
// Returns the header list (the caller's to free once the transfer ended), or
// null when it could not be built. The upload (report/upload.h) does all this.
struct curl_slist *zudiag_prepare_sentry_envelope_request(CURL *handle, const char *key,
                                                          zudiag_response_buffer *response,
                                                          curl_write_callback header_callback,
                                                          void *header_data);

// Header callback: writes every response header line to the diagnostic log.
size_t zudiag_envelope_log_header(char *data, size_t size, size_t count, void *user);

// Posts size bytes from body on a prepared handle, stores the HTTP status
// (0 without an answer; a failed transfer that had only an interim 1xx
// answer counts as without an answer) and logs the outcome with caller as the
// line's name. When the handle carries an upload watch
// (zudiag_upload_watch_attach), the body goes through it, its last bytes only
// past the commit point (zudiag_upload_read), and it records how the transfer ended; a
// transfer the watch stopped (the player's cancel, a stop signal, an upload
// that stopped moving or an answer that is late) is logged as such. Nothing
// goes to standard output or error: the caller tells the player. The body
// must stay untouched until this returns; the handle is left to the caller.
CURLcode zudiag_post_envelope(CURL *handle, const unsigned char *body, size_t size,
                              zudiag_response_buffer *response, long *status, const char *caller);

// Copies the head (head_length bytes) to region + room - head_length, so
// that it ends where the archive begins at region + room: head and archive
// are then one envelope, the body of the upload. Returns where it begins, or
// null when the head does not fit the room (or region or head is missing).
unsigned char *zudiag_envelope_place_head(unsigned char *region, size_t room, const char *head,
                                          size_t head_length);
