// The transfers that load the line (see load_transfers.h).
#include "transport/load_transfers.h"

#include "frame/output_log.h"
#include "transport/https_transport.h"
#include "transport/upload_socket.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

// Runs several libcurl easy handles on one multi handle and counts what they move. The start fills
// one record and adds the handles; each pump performs them, collects those that ended and starts
// the successful ones again; the moved figure is read between pumps. All connections draw on one
// budget: taken counts against most, and reaching it sets capped, which also bars new starts.
// There is no lock, so one record's calls must not overlap. A failure is kept as one sentence and
// leaves its connection idle, while the others run on.
constexpr long kConnectSeconds = 5;
// A backstop: the measurement stops its transfers long before.
constexpr long kTransferSeconds = 30;
constexpr long kRedirectsMost = 3;
// libcurl's upload buffer: small, so that little of what was handed to it
// waits outside the socket, where it would count as acknowledged.
constexpr long kUploadBuffer = 16 * 1024;
// Transfers started for one direction, restarts included.
constexpr int kStartsMost = 64;

// One connection's slot. Its address is handed to libcurl as callback data and as the private
// pointer, so it must not move while the handle exists; the fixed array in an owner that cannot be
// copied ensures that.
struct load_connection {
    zudiag_load_transfers *owner = nullptr;
    CURL *easy = nullptr;
    // libcurl keeps only the pointer to this list, so it must stay until the easy handle is
    // cleaned up.
    curl_slist *headers = nullptr;
    zudiag_transfer_sockets sockets{};
    uint64_t handed = 0; // upload: body bytes handed to libcurl
    // True while the easy handle is in the multi handle; the destructor, settle and the moved
    // figure go by it.
    bool running = false;
};

} // namespace

struct zudiag_load_transfers {
    zudiag_load_way way = zudiag_load_way::download;
    CURLM *multi = nullptr;
    std::string url;
    int parallel = 0;
    uint64_t most = 0;
    uint64_t taken = 0;        // download: body bytes received; upload: handed out
    uint64_t acknowledged = 0; // upload: of the transfers that ended
    uint64_t reported = 0;     // the highest figure moved gave
    // Never cleared: once one connection meets the budget, no connection is started again.
    bool capped = false;
    bool unknown_told = false;
    // The first starts count too: with 8 connections, 56 of the 64 are left for restarts.
    int starts = 0;
    uint64_t random_state = 0;
    std::string error;
    load_connection connections[ZUDIAG_LOAD_TRANSFERS_MAX];

    zudiag_load_transfers() = default;
    zudiag_load_transfers(const zudiag_load_transfers &) = delete;
    zudiag_load_transfers &operator=(const zudiag_load_transfers &) = delete;
    ~zudiag_load_transfers() {
        // Handles first (their connections close, reset, through the socket
        // records that still live here), then the multi handle's cache.
        for (load_connection &c : connections) {
            if (c.easy != nullptr) {
                // A running handle has to leave the multi handle before its cleanup; one that
                // ended was already removed by finished.
                if (c.running) {
                    curl_multi_remove_handle(multi, c.easy);
                }
                curl_easy_cleanup(c.easy);
            }
            curl_slist_free_all(c.headers);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }
};

namespace {

const char *way_name(zudiag_load_way way) {
    return way == zudiag_load_way::download ? "download" : "upload";
}

// Bytes that no compressor shortens: a splitmix64 stream.
void fill_random(char *out, size_t size, uint64_t *state) {
    while (size > 0) {
        // The state moves on with every block and is shared by all connections, so a later buffer
        // continues the stream instead of repeating an earlier one.
        uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last block may be short: 20 bytes are written as 8, 8 and 4.
        const size_t n = size < sizeof z ? size : sizeof z;
        std::memcpy(out, &z, n);
        out += n;
        size -= n;
    }
}

size_t take_body(char *, size_t size, size_t count, void *user) {
    auto *c = static_cast<load_connection *>(user);
    zudiag_load_transfers *t = c->owner;
    const size_t n = size * count;
    // An upload's answer must still be reported as consumed, since a smaller return value makes
    // libcurl fail the transfer. It is not counted.
    if (t->way == zudiag_load_way::upload) {
        return n; // the sink's answer is dropped
    }
    // A block is taken whole or not at all. With most 100000, taken 90000 and a block of 16000,
    // the transfer pauses and taken stays at 90000, so a capped download can end below most.
    // Nothing here resumes a paused transfer.
    if (t->taken + n > t->most) {
        t->capped = true;
        return CURL_WRITEFUNC_PAUSE; // kept back, never taken
    }
    t->taken += n;
    return n;
}

size_t give_body(char *buffer, size_t size, size_t count, void *user) {
    auto *c = static_cast<load_connection *>(user);
    zudiag_load_transfers *t = c->owner;
    // Pausing keeps the request open; returning 0 would tell libcurl that the body ended, short of
    // the length announced in set_up.
    if (t->taken >= t->most) {
        t->capped = true;
        return CURL_READFUNC_PAUSE;
    }
    size_t n = size * count;
    // Unlike a download, an upload can use up the budget exactly: with most 100000 and taken
    // 90000, a buffer of 16384 gets 10000 bytes.
    if (n > t->most - t->taken) {
        n = static_cast<size_t>(t->most - t->taken);
    }
    fill_random(buffer, n, &t->random_state);
    t->taken += n;
    c->handed += n;
    return n;
}

// Makes the slot's handle once; restarts add the same handle again with its options kept. After a
// failure, what was already made stays in the slot for the destructor to free.
bool set_up(zudiag_load_transfers *t, load_connection *c) {
    c->owner = t;
    c->easy = curl_easy_init();
    if (c->easy == nullptr) {
        return false;
    }
    CURL *easy = c->easy;
    curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    // These two options give each start, restarts included, a connection of its own. finished
    // depends on it: what was unacknowledged when the socket closed then belongs to this transfer
    // alone.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTransferSeconds);
    // An answer of 400 or above ends as an error, so the body of an error page is not counted as
    // downloaded. The status can still be read for the message.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, take_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, c);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, c);
    zudiag_curl_apply_tls_defaults(easy);
    zudiag_curl_stop_on_cancel(easy);
    if (t->way == zudiag_load_way::download) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kRedirectsMost);
        return true;
    }
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, give_body);
    curl_easy_setopt(easy, CURLOPT_READDATA, c);
    // Each upload announces the whole budget, though the sum is what is limited: four connections
    // with most 1000000 announce that much each and send that much together.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)t->most);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    // No "Expect: 100-continue": the body goes at once.
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    // A failed append returns null and leaves the old list alone, so the first list is kept in the
    // slot and still gets freed.
    curl_slist *more = headers != nullptr
                           ? curl_slist_append(headers, "Content-Type: application/octet-stream")
                           : nullptr;
    c->headers = more != nullptr ? more : headers;
    if (more == nullptr) {
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, c->headers);
    return true;
}

// Returns false at the limits or when libcurl refuses. The first start gives up on false; finished
// ignores it, and the slot just stays idle.
bool start_transfer(zudiag_load_transfers *t, load_connection *c) {
    if (t->starts >= kStartsMost || t->capped) {
        return false;
    }
    if (c->easy == nullptr && !set_up(t, c)) {
        zudiag_output("zudiag_load_transfers: a %s transfer could not be set up\n",
                      way_name(t->way));
        return false;
    }
    // Repeated before every start because it empties the socket record; otherwise finished could
    // read the closing figures of the previous transfer.
    zudiag_transfer_sockets_attach(c->easy, &c->sockets);
    c->handed = 0;
    if (curl_multi_add_handle(t->multi, c->easy) != CURLM_OK) {
        return false;
    }
    c->running = true;
    t->starts++;
    return true;
}

// What the server acknowledged of a running upload's body; false when the
// platform cannot tell (then all that was handed counts).
bool acknowledged_now(const load_connection &c, uint64_t *bytes) {
    const int fd = zudiag_transfer_sockets_active(&c.sockets);
    uint64_t unacknowledged = 0;
    if (fd < 0) {
        *bytes = 0; // still connecting: nothing of the body went
        return true;
    }
    // The socket's count includes TLS and header bytes, so it can exceed the body bytes handed
    // over. With 100000 handed and 30000 unacknowledged the result is 70000; with 3000 handed and
    // 3500 unacknowledged it is 0, not a wrapped number.
    if (zudiag_socket_unacknowledged(fd, &unacknowledged) != 0) {
        *bytes = c.handed;
        return false;
    }
    *bytes = c.handed > unacknowledged ? c.handed - unacknowledged : 0;
    return true;
}

// Whether the transfer ended at a redirect that it may not follow: to
// another scheme than https://.
bool redirected_off_https(CURL *easy, long status) {
    char *location = nullptr;
    return status >= 300 && status < 400 &&
           curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
           location != nullptr && curl_strnequal(location, "https://", 8) == 0;
}

void fail(zudiag_load_transfers *t, CURL *easy, CURLcode code, long status) {
    // The first failure wins, which also keeps the string returned by zudiag_load_transfers_error
    // unchanged.
    if (!t->error.empty()) {
        return;
    }
    const char *name = way_name(t->way);
    char sentence[ZUDIAG_LOAD_TRANSFER_ERROR_SIZE];
    // Tested before the status, because a refused redirect also carries a 3xx status. An upload's
    // 302 gets the HTTP sentence; a time-out, before any answer or after a 200, gets libcurl's own
    // text.
    if (code == CURLE_UNSUPPORTED_PROTOCOL ||
        (t->way == zudiag_load_way::download && redirected_off_https(easy, status))) {
        std::snprintf(sentence, sizeof sentence,
                      "The %s address led to an address that is not https://.", name);
    } else if (status >= 300) {
        std::snprintf(sentence, sizeof sentence, "The %s address answered with HTTP %ld.", name,
                      status);
    } else {
        std::snprintf(sentence, sizeof sentence, "The %s failed: %s.", name,
                      curl_easy_strerror(code));
    }
    zudiag_curl_tell_certificate_failure("zudiag_load_transfers", t->url.c_str(), code);
    t->error = sentence;
}

// A transfer ended: what it moved is kept, and it starts again while the
// direction goes on; a failure ends the direction.
void finished(zudiag_load_transfers *t, load_connection *c, CURLcode code) {
    long status = 0;
    curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
    // A handle cannot be added twice, so it has to leave the multi handle before start_transfer
    // adds it again.
    curl_multi_remove_handle(t->multi, c->easy);
    c->running = false;
    const bool answered = code == CURLE_OK && status >= 200 && status < 300;
    if (t->way == zudiag_load_way::upload) {
        // After a good answer the whole body counts. Otherwise what the closed socket still held
        // is taken off: 500000 handed with 120000 unacknowledged adds 380000. A figure of -1 (not
        // known) takes nothing off.
        const int64_t left = c->sockets.connectionClosed ? c->sockets.unacknowledgedAtClose : 0;
        const uint64_t unacknowledged = answered || left < 0 ? 0 : static_cast<uint64_t>(left);
        t->acknowledged += c->handed > unacknowledged ? c->handed - unacknowledged : 0;
        c->handed = 0;
    }
    if (answered) {
        start_transfer(t, c);
        return;
    }
    fail(t, c->easy, code, status);
}

void settle(zudiag_load_transfers *t) {
    int left = 0;
    // The message is invalid once its handle is removed, so its result is passed by value before
    // finished removes the handle.
    while (CURLMsg *message = curl_multi_info_read(t->multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        load_connection *c = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&c));
        if (c != nullptr && c->running) {
            finished(t, c, message->data.result);
        }
    }
}

} // namespace

zudiag_load_transfers *zudiag_load_transfers_start(zudiag_load_way way, const char *url,
                                                   int connections, uint64_t most) {
    auto *t = new (std::nothrow) zudiag_load_transfers();
    if (t == nullptr) {
        return nullptr;
    }
    t->way = way;
    t->url = url != nullptr ? url : "";
    t->most = most;
    // 0 or a negative number becomes 1, and 20 becomes 8.
    t->parallel = connections < 1                           ? 1
                  : connections > ZUDIAG_LOAD_TRANSFERS_MAX ? ZUDIAG_LOAD_TRANSFERS_MAX
                                                            : connections;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    t->random_state = static_cast<uint64_t>(now.tv_nsec) ^
                      (static_cast<uint64_t>(now.tv_sec) << 20) ^ reinterpret_cast<uintptr_t>(t);
    t->multi = curl_multi_init();
    bool started = t->multi != nullptr;
    // All or nothing: the first connection that cannot start ends the loop, and the record is
    // deleted with those already added. No bytes move before the first pump.
    for (int i = 0; started && i < t->parallel; ++i) {
        started = start_transfer(t, &t->connections[i]);
    }
    if (!started) {
        zudiag_output("zudiag_load_transfers: the %s could not be started\n", way_name(way));
        delete t;
        return nullptr;
    }
    return t;
}

int zudiag_load_transfers_pump(zudiag_load_transfers *t, int timeout_ms) {
    if (t == nullptr) {
        return -1;
    }
    int running = 0;
    if (curl_multi_perform(t->multi, &running) != CURLM_OK) {
        return -1;
    }
    settle(t);
    // curl_multi_poll waits out the time even without sockets, so a caller's loop does not spin
    // once all transfers have ended. The second perform then handles what became ready. A failed
    // transfer still gives 0 here; it shows through zudiag_load_transfers_error.
    if (curl_multi_poll(t->multi, nullptr, 0, timeout_ms < 0 ? 0 : timeout_ms, nullptr) !=
            CURLM_OK ||
        curl_multi_perform(t->multi, &running) != CURLM_OK) {
        return -1;
    }
    settle(t);
    return 0;
}

uint64_t zudiag_load_transfers_moved(zudiag_load_transfers *t) {
    if (t == nullptr) {
        return 0;
    }
    uint64_t now = t->taken;
    if (t->way == zudiag_load_way::upload) {
        now = t->acknowledged;
        for (const load_connection &c : t->connections) {
            uint64_t bytes = 0;
            // The order of the conditions matters: acknowledged_now fills bytes and has to run for
            // each running upload, also after the notice was given.
            if (c.running && !acknowledged_now(c, &bytes) && !t->unknown_told) {
                t->unknown_told = true;
                zudiag_output("zudiag_load_transfers: the system cannot tell what the server "
                              "acknowledged; the upload counts what was handed over\n");
            }
            now += c.running ? bytes : 0;
        }
    }
    // The upload's figure can fall, since bytes in libcurl's buffer pass as acknowledged until
    // they reach the socket. With 100000 handed, 20000 queued gives 80000; when 10000 more reach
    // the socket it would be 70000, and 80000 is kept.
    if (now > t->reported) {
        t->reported = now;
    }
    return t->reported;
}

bool zudiag_load_transfers_capped(const zudiag_load_transfers *t) {
    return t != nullptr && t->capped;
}

const char *zudiag_load_transfers_error(const zudiag_load_transfers *t) {
    // The pointer leads into the record and is valid until zudiag_load_transfers_stop.
    return t != nullptr && !t->error.empty() ? t->error.c_str() : nullptr;
}

int zudiag_load_transfers_connections(const zudiag_load_transfers *t) {
    // The clamped number asked for, not how many are still running.
    return t != nullptr ? t->parallel : 0;
}

void zudiag_load_transfers_stop(zudiag_load_transfers *t) {
    delete t;
}
