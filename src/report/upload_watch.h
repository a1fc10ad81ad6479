// Watching an envelope upload while it goes: the progress the player sees,
// the player's Cancel (and the stop signals), and whether the upload still
// moves. Movement is judged by what the server acknowledged, not by what was
// handed to the kernel: a slow link that still takes the body is never cut,
// a server that stopped taking it is, and once the server took the whole
// body the answer gets a bound of its own.
//
// The body goes through the watch (zudiag_upload_watch_body), which holds
// back its last bytes until the server acknowledged every byte before them,
// and looks at Cancel (and the stop signals) just before they go: the commit
// point. Cancel before it stops the upload while the server lacks the last
// bytes, whatever the queues below the socket still hold (with a known
// length, over TLS and over HTTP/2 alike: those bytes ride in the last TLS
// record and the DATA frame that ends the stream). Cancel after it no longer
// stops the upload: the report is on its way, and the upload ends at its
// answer or once the server acknowledged the whole body.
#pragma once

#include "transport/upload_socket.h"

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Limits of an envelope upload: the connection must stand within 30 s; while
// the body is written, the server must take 1 KiB/s or more, measured over
// 30 s; once it took the whole body, its answer must come within 60 s; the
// whole transfer ends after 15 minutes.
constexpr long ZUDIAG_UPLOAD_CONNECT_TIMEOUT_SECONDS = 30;
constexpr uint64_t ZUDIAG_UPLOAD_LOW_SPEED_LIMIT = 1024;
constexpr int64_t ZUDIAG_UPLOAD_LOW_SPEED_MS = 30000;
constexpr int64_t ZUDIAG_UPLOAD_ANSWER_MS = 60000;
constexpr long ZUDIAG_UPLOAD_TIMEOUT_SECONDS = 15 * 60;
// The body's last bytes, held back until the server acknowledged the rest
// (they hold the archive's gzip trailer).
constexpr size_t ZUDIAG_UPLOAD_HELD_BYTES = 16;
// How long the read callback itself waits for that acknowledgement without
// any byte being acknowledged (looking at Cancel all the while) before it
// pauses the upload; while the server keeps acknowledging, it waits on, up to
// ZUDIAG_UPLOAD_COMMIT_WAIT_MAX_MS at one call. The progress callback resumes
// a paused upload once the acknowledgement came, but libcurl calls it only
// about once a second while nothing moves: waiting here keeps the commit
// point's cost at one round trip, also on a slow link whose deep queue takes
// seconds to drain (the last acknowledgement comes while the callback waits).
constexpr int64_t ZUDIAG_UPLOAD_COMMIT_WAIT_MS = 1000;
constexpr int64_t ZUDIAG_UPLOAD_COMMIT_WAIT_MAX_MS = 30000;

// Why the watch stopped an upload.
enum zudiag_upload_stop : int {
    ZUDIAG_UPLOAD_GOING = 0,
    ZUDIAG_UPLOAD_STALLED,     // the server took less than 1 KiB/s for 30 s
    ZUDIAG_UPLOAD_ANSWER_LATE, // no answer within 60 s of the whole body
};

// The movement of one upload, as judged so far.
struct zudiag_upload_pace {
    bool connected;            // the connection stood at an earlier look
    int64_t windowStartMs;     // start of the current 30 s window
    uint64_t windowStartTaken; // bytes taken at its start
    uint64_t taken;            // body bytes the server took, as last judged
    bool sentWhole;            // the whole body left us: the answer's bound runs
    int64_t sentWholeMs;
    bool takenWhole; // the server acknowledged every byte of the body
};

// Judges the upload at now_ms (monotonic). connected: the connection (TLS
// included) stands; body_total: the body's size (0: not known yet); handed:
// body bytes handed to the connection; unacknowledged: bytes written to the
// socket that the server has not acknowledged, -1 when that cannot be told
// (then what was handed counts as taken, and the body is never known to be
// taken whole). Returns why the upload should stop, or ZUDIAG_UPLOAD_GOING.
zudiag_upload_stop zudiag_upload_pace_judge(zudiag_upload_pace *pace, int64_t now_ms,
                                            bool connected, uint64_t body_total, uint64_t handed,
                                            int64_t unacknowledged);

// Everything about one upload in flight and how it ended.
struct zudiag_upload_watch {
    CURL *handle;
    zudiag_transfer_sockets sockets;
    zudiag_upload_pace pace;
    // The progress line while it goes ("Uploading the report" when null).
    const char *progressText;
    // The body the watch hands to libcurl (zudiag_upload_watch_body), and
    // how much of it was handed.
    const unsigned char *body;
    size_t bodySize;
    size_t bodyOffset;
    // The last bytes wait, the upload paused, for the rest to be acknowledged.
    bool waitingToCommit;
    // The commit point was passed: the last bytes went (or went without it,
    // when the queue could not be told: commitUntold).
    bool committed;
    bool commitUntold;
    int64_t commitDueMs; // when the last bytes were first due (monotonic)
    int64_t commitMs;    // when they went
    // Stopped for the player's Cancel or a stop signal before the commit
    // point: the server never had the whole body.
    bool cancelled;
    // Cancel (or a stop signal) came after the commit point: the upload went
    // on to its answer, or until the server acknowledged the whole body.
    bool cancelledLate;
    // Stopped by the watch for not moving.
    zudiag_upload_stop stopped;
    // The transfer's result and HTTP status once it ended (0: no answer).
    CURLcode result;
    long status;
    bool ended;
};

// libcurl's CURLOPT_XFERINFOFUNCTION with the watch as its data: shows the
// bytes handed over in the run's progress (ZUDIAG_PROGRESS_UPLOAD), stops
// the transfer once the player cancelled (or a stop signal came) before the
// commit point, once the upload stopped moving or its answer is late, and,
// after a Cancel past the commit point, once the server acknowledged the
// whole body; resumes the paused upload once the server acknowledged
// everything before the held-back bytes.
int zudiag_upload_xferinfo(void *watch, curl_off_t download_total, curl_off_t download_now,
                           curl_off_t upload_total, curl_off_t upload_now);

// Empties the watch and puts it on the handle: the progress callback, the
// socket callbacks (transport/upload_socket.h) and CURLOPT_PRIVATE, through
// which the upload records how it ended. The watch must outlive the handle.
void zudiag_upload_watch_attach(CURL *handle, zudiag_upload_watch *watch,
                                const char *progress_text);

// Has libcurl take the body (size bytes, to stay untouched until the transfer
// ended) from the watch (CURLOPT_READFUNCTION, CURLOPT_SEEKFUNCTION) with its
// length known (CURLOPT_POSTFIELDSIZE_LARGE).
void zudiag_upload_watch_body(zudiag_upload_watch *watch, const unsigned char *body, size_t size);

// libcurl's CURLOPT_READFUNCTION with the watch as its data. Hands the body
// but its last ZUDIAG_UPLOAD_HELD_BYTES; those only once the connection's
// socket has nothing left that the server did not acknowledge, and the
// player did not cancel (nor a stop signal came) just before. Until then it
// waits, looking at Cancel, while the server keeps acknowledging (at most
// ZUDIAG_UPLOAD_COMMIT_WAIT_MAX_MS), and pauses the upload
// (CURL_READFUNC_PAUSE) after ZUDIAG_UPLOAD_COMMIT_WAIT_MS without any
// acknowledgement, or at once when the server takes too little
// (zudiag_upload_pace_judge; the progress callback then stops it). Cancel
// before the commit point aborts (CURL_READFUNC_ABORT). When the socket's
// queue cannot be told, the last bytes go without waiting (commitUntold).
size_t zudiag_upload_read(char *buffer, size_t size, size_t count, void *watch);

// The watch put on the handle, or null.
zudiag_upload_watch *zudiag_upload_watch_of(CURL *handle);

// Records how the transfer ended (called by the upload once perform returned).
// A transfer that ended with an answer closes its connection normally; any
// other is reset.
void zudiag_upload_watch_ended(zudiag_upload_watch *watch, CURLcode result, long status);
