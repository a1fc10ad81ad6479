// The sockets of an upload: libcurl opens and closes them through callbacks
// here, so that an upload keeps little unsent data queued in the kernel, can
// tell how much of what it wrote the server has not acknowledged yet, and
// resets its connection when it gives up, so that bytes still queued are
// never delivered after the program stopped the upload.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Unsent bytes a connection may keep queued in the kernel (TCP_NOTSENT_LOWAT).
constexpr int ZUDIAG_UPLOAD_UNSENT_LOW_WATER = 16 * 1024;
// Sockets of one transfer open at once (happy eyeballs opens two).
constexpr size_t ZUDIAG_TRANSFER_SOCKETS_MAX = 8;

struct zudiag_transfer_sockets {
    int open[ZUDIAG_TRANSFER_SOCKETS_MAX];
    size_t count;
    // The transfer ended with a whole answer: its connection closes normally.
    bool answered;
    // The connection's socket was closed; what the peer had not acknowledged
    // of it then (-1: could not be told).
    bool connectionClosed;
    int64_t unacknowledgedAtClose;
};

// Empties the record and has libcurl open, set up and close the handle's
// sockets through it (CURLOPT_OPENSOCKETFUNCTION, CURLOPT_SOCKOPTFUNCTION,
// CURLOPT_CLOSESOCKETFUNCTION). The record must outlive the handle. A socket
// closed before the record was marked answered is reset (SO_LINGER {1, 0}):
// what is still queued is dropped, not delivered. Closing the connection
// notes what the peer had not acknowledged of it.
void zudiag_transfer_sockets_attach(CURL *handle, zudiag_transfer_sockets *sockets);

// The connection's socket: the one socket open, or -1 while there is none or
// several (still connecting).
int zudiag_transfer_sockets_active(const zudiag_transfer_sockets *sockets);

// Bytes written to the connected TCP socket fd that the peer has not
// acknowledged yet (sent or still queued). Returns 0, or -1 when the
// platform cannot tell.
int zudiag_socket_unacknowledged(int fd, uint64_t *bytes);

// Sets the socket up as an upload's: at most ZUDIAG_UPLOAD_UNSENT_LOW_WATER
// unsent bytes queued, where the platform offers it. Returns 0 or -1.
int zudiag_socket_limit_unsent(int fd);

// Closes fd so that the peer gets a reset and nothing still queued is sent.
int zudiag_socket_close_reset(int fd);
