// Watching an envelope upload (see upload_watch.h).
#include "report/upload_watch.h"

#include "frame/clock.h"
#include "frame/progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The connection, TLS included, stands once libcurl timed its handshake.
bool connection_stands(CURL *handle) {
    curl_off_t app_connect = 0;
    return curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &app_connect) == CURLE_OK &&
           app_connect > 0;
}

// What the server has not acknowledged on the upload's connection; -1 when
// that cannot be told (no single connection, or the platform cannot say).
int64_t unacknowledged_now(const zudiag_upload_watch *watch) {
    uint64_t queued = 0;
    int fd = zudiag_transfer_sockets_active(&watch->sockets);
    if (fd >= 0 && zudiag_socket_unacknowledged(fd, &queued) == 0) {
        return (int64_t)queued;
    }
    return -1;
}

// Where the held-back bytes begin.
size_t held_from(const zudiag_upload_watch *watch) {
    return watch->bodySize - std::min(watch->bodySize, ZUDIAG_UPLOAD_HELD_BYTES);
}

// Copies what is left of the body, up to room bytes, into buffer.
size_t hand_body(zudiag_upload_watch *watch, char *buffer, size_t room, size_t end) {
    size_t length = std::min(room, end - watch->bodyOffset);
    memcpy(buffer, watch->body + watch->bodyOffset, length);
    watch->bodyOffset += length;
    return length;
}

// libcurl's CURLOPT_SEEKFUNCTION: a new request (a retry on a fresh stream)
// reads the body again from its start. A body whose last bytes went once
// stays past the commit point.
int seek_body(void *data, curl_off_t offset, int origin) {
    auto *watch = static_cast<zudiag_upload_watch *>(data);
    if (watch == nullptr || origin != SEEK_SET || offset < 0 ||
        (uint64_t)offset > watch->bodySize) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    watch->bodyOffset = (size_t)offset;
    return CURL_SEEKFUNC_OK;
}

} // namespace

zudiag_upload_stop zudiag_upload_pace_judge(zudiag_upload_pace *pace, int64_t now_ms,
                                            bool connected, uint64_t body_total, uint64_t handed,
                                            int64_t unacknowledged) {
    // Before the connection stands, libcurl's connect time-out is the bound.
    if (!connected && !pace->connected) {
        return ZUDIAG_UPLOAD_GOING;
    }
    uint64_t taken = handed;
    if (unacknowledged > 0) {
        taken = (uint64_t)unacknowledged < handed ? handed - (uint64_t)unacknowledged : 0;
    }
    if (!pace->connected) {
        pace->connected = true;
        pace->windowStartMs = now_ms;
        pace->windowStartTaken = taken;
    }
    pace->taken = taken;

    bool all_handed = body_total != 0 && handed >= body_total;
    if (all_handed && unacknowledged <= 0 && !pace->sentWhole) {
        pace->sentWhole = true;
        pace->sentWholeMs = now_ms;
    }
    if (all_handed && unacknowledged == 0) {
        pace->takenWhole = true;
    }
    if (pace->sentWhole) {
        return now_ms - pace->sentWholeMs >= ZUDIAG_UPLOAD_ANSWER_MS ? ZUDIAG_UPLOAD_ANSWER_LATE
                                                                     : ZUDIAG_UPLOAD_GOING;
    }
    // The window starts again each time the server took its share of it.
    uint64_t window_share = ZUDIAG_UPLOAD_LOW_SPEED_LIMIT * (ZUDIAG_UPLOAD_LOW_SPEED_MS / 1000);
    if (taken >= pace->windowStartTaken + window_share) {
        pace->windowStartMs = now_ms;
        pace->windowStartTaken = taken;
        return ZUDIAG_UPLOAD_GOING;
    }
    return now_ms - pace->windowStartMs >= ZUDIAG_UPLOAD_LOW_SPEED_MS ? ZUDIAG_UPLOAD_STALLED
                                                                      : ZUDIAG_UPLOAD_GOING;
}

int zudiag_upload_xferinfo(void *data, curl_off_t, curl_off_t, curl_off_t upload_total,
                           curl_off_t upload_now) {
    auto *watch = static_cast<zudiag_upload_watch *>(data);
    uint64_t total = upload_total > 0 ? (uint64_t)upload_total : 0;
    uint64_t now = upload_now > 0 ? (uint64_t)upload_now : 0;
    if (watch != nullptr && watch->progressText != nullptr) {
        char line[ZUDIAG_PROGRESS_TEXT_MAX + 1];
        zudiag_progress_sized_text(watch->progressText, now, total, line, sizeof line);
        zudiag_progress(ZUDIAG_PROGRESS_UPLOAD, now, total, line);
    } else {
        zudiag_progress(ZUDIAG_PROGRESS_UPLOAD, now, total, nullptr);
    }
    if (zudiag_progress_cancelled() != 0) {
        // Before the commit point the server lacks the last bytes: stop. After
        // it the report is on its way: it goes on (see below).
        if (watch == nullptr || !watch->committed) {
            if (watch != nullptr) {
                watch->cancelled = true;
            }
            return 1;
        }
        watch->cancelledLate = true;
    }
    if (watch == nullptr || watch->handle == nullptr) {
        return 0;
    }
    int64_t unacknowledged = unacknowledged_now(watch);
    zudiag_upload_stop stop =
        zudiag_upload_pace_judge(&watch->pace, zudiag_clock_ms(), connection_stands(watch->handle),
                                 total, now, unacknowledged);
    if (stop != ZUDIAG_UPLOAD_GOING) {
        watch->stopped = stop;
        return 1;
    }
    // Cancelled past the commit point: once the server acknowledged the whole
    // body the report has arrived, and the player need not wait for the answer.
    if (watch->cancelledLate && watch->pace.takenWhole) {
        return 1;
    }
    // Everything before the held-back bytes was acknowledged (or the queue can
    // no longer be told): the read callback looks again.
    if (watch->waitingToCommit && unacknowledged <= 0) {
        watch->waitingToCommit = false;
        curl_easy_pause(watch->handle, CURLPAUSE_CONT);
    }
    return 0;
}

void zudiag_upload_watch_body(zudiag_upload_watch *watch, const unsigned char *body, size_t size) {
    watch->body = body;
    watch->bodySize = body != nullptr ? size : 0;
    watch->bodyOffset = 0;
    curl_easy_setopt(watch->handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(watch->handle, CURLOPT_READFUNCTION, zudiag_upload_read);
    curl_easy_setopt(watch->handle, CURLOPT_READDATA, watch);
    curl_easy_setopt(watch->handle, CURLOPT_SEEKFUNCTION, seek_body);
    curl_easy_setopt(watch->handle, CURLOPT_SEEKDATA, watch);
    curl_easy_setopt(watch->handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)watch->bodySize);
}

size_t zudiag_upload_read(char *buffer, size_t size, size_t count, void *data) {
    auto *watch = static_cast<zudiag_upload_watch *>(data);
    if (watch == nullptr || watch->body == nullptr) {
        return 0;
    }
    size_t room = size * count;
    size_t held = held_from(watch);
    if (watch->bodyOffset < held) {
        return hand_body(watch, buffer, room, held);
    }
    if (watch->bodyOffset >= watch->bodySize) {
        return 0;
    }
    if (!watch->committed) {
        int64_t start = zudiag_clock_ms();
        if (watch->commitDueMs == 0) {
            watch->commitDueMs = start;
        }
        int64_t moved = start;
        int64_t least = -1;
        for (;;) {
            // The look at Cancel just before the last bytes would go.
            if (zudiag_progress_cancelled() != 0) {
                watch->cancelled = true;
                return CURL_READFUNC_ABORT;
            }
            int64_t unacknowledged = unacknowledged_now(watch);
            if (unacknowledged <= 0) {
                watch->commitUntold = unacknowledged < 0;
                break;
            }
            int64_t now = zudiag_clock_ms();
            if (least < 0 || unacknowledged < least) {
                least = unacknowledged;
                moved = now;
            }
            // Nothing acknowledged for a while, waited long enough at one call,
            // or too little taken (judged as the progress callback does, which
            // stops the upload then): pause, so that libcurl reads what the
            // server says and the progress callback looks.
            bool moving =
                !watch->pace.connected ||
                zudiag_upload_pace_judge(&watch->pace, now, true, watch->bodySize,
                                         watch->bodyOffset, unacknowledged) == ZUDIAG_UPLOAD_GOING;
            if (!moving || now - moved >= ZUDIAG_UPLOAD_COMMIT_WAIT_MS ||
                now - start >= ZUDIAG_UPLOAD_COMMIT_WAIT_MAX_MS) {
                watch->waitingToCommit = true;
                return CURL_READFUNC_PAUSE;
            }
            struct timespec pause {
                0, 2 * 1000 * 1000
            };
            nanosleep(&pause, nullptr);
        }
        watch->committed = true;
        watch->waitingToCommit = false;
        watch->commitMs = zudiag_clock_ms();
    }
    return hand_body(watch, buffer, room, watch->bodySize);
}

void zudiag_upload_watch_attach(CURL *handle, zudiag_upload_watch *watch,
                                const char *progress_text) {
    *watch = zudiag_upload_watch{};
    watch->handle = handle;
    watch->progressText = progress_text;
    zudiag_transfer_sockets_attach(handle, &watch->sockets);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, zudiag_upload_xferinfo);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, watch);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, watch);
}

zudiag_upload_watch *zudiag_upload_watch_of(CURL *handle) {
    char *watch = nullptr;
    if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_PRIVATE, &watch) != CURLE_OK) {
        return nullptr;
    }
    return reinterpret_cast<zudiag_upload_watch *>(watch);
}

void zudiag_upload_watch_ended(zudiag_upload_watch *watch, CURLcode result, long status) {
    if (watch == nullptr) {
        return;
    }
    watch->result = result;
    watch->status = status;
    watch->ended = true;
    // Without an answer, the last word on what the server took is the
    // connection's queue when it ended, which the progress callback may not
    // have seen.
    curl_off_t handed = 0;
    curl_off_t total = 0;
    if (status == 0 && watch->handle != nullptr &&
        curl_easy_getinfo(watch->handle, CURLINFO_SIZE_UPLOAD_T, &handed) == CURLE_OK &&
        curl_easy_getinfo(watch->handle, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total) == CURLE_OK &&
        total > 0 && handed >= total) {
        uint64_t queued = 0;
        int fd = zudiag_transfer_sockets_active(&watch->sockets);
        bool empty = watch->sockets.connectionClosed
                         ? watch->sockets.unacknowledgedAtClose == 0
                         : fd >= 0 && zudiag_socket_unacknowledged(fd, &queued) == 0 && queued == 0;
        if (empty) {
            watch->pace.takenWhole = true;
        }
    }
    // Its connection closes normally only after a whole answer; libcurl closes
    // it at the latest when the handle is cleaned up.
    watch->sockets.answered = result == CURLE_OK;
}
