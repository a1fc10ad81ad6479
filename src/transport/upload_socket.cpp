// The sockets of an upload (see upload_socket.h).
#include "transport/upload_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// These callbacks give libcurl its sockets and keep a record of which ones are open during a
// transfer. libcurl calls open_socket for each connection attempt, then set_up_socket before
// connecting, and close_socket at the end. All the state lives in the attached record, so
// attaching comes before the transfer, and "answered" must be set before libcurl closes the
// connection if it is to end normally. While exactly one socket is recorded, it counts as the
// connection.
curl_socket_t open_socket(void *clientp, curlsocktype purpose, struct curl_sockaddr *address) {
    auto *sockets = static_cast<zudiag_transfer_sockets *>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) {
        return CURL_SOCKET_BAD;
    }
    int fd = socket(address->family, address->socktype, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (sockets->count < ZUDIAG_TRANSFER_SOCKETS_MAX) {
        sockets->open[sockets->count++] = fd;
    }
    return fd;
}

int set_up_socket(void *, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        // Best effort: without it more unsent data stays queued, nothing else changes.
        zudiag_socket_limit_unsent(fd);
    }
    return CURL_SOCKOPT_OK;
}

int close_socket(void *clientp, curl_socket_t fd) {
    auto *sockets = static_cast<zudiag_transfer_sockets *>(clientp);
    // Measured first, while fd is still open and still in the list: the removal below would make
    // the active lookup miss it. An attempt closed while another is open does not match, so it
    // leaves the closing figures alone.
    if (zudiag_transfer_sockets_active(sockets) == fd) {
        uint64_t queued = 0;
        sockets->connectionClosed = true;
        sockets->unacknowledgedAtClose =
            zudiag_socket_unacknowledged(fd, &queued) == 0 ? (int64_t)queued : -1;
    }
    for (size_t i = 0; i < sockets->count; i++) {
        if (sockets->open[i] == fd) {
            // The last entry fills the gap, as order does not matter: closing 5 in {5, 7} leaves
            // {7}, which is then the active socket.
            sockets->open[i] = sockets->open[--sockets->count];
            break;
        }
    }
    return sockets->answered ? close(fd) : zudiag_socket_close_reset(fd);
}

} // namespace

void zudiag_transfer_sockets_attach(CURL *handle, zudiag_transfer_sockets *sockets) {
    *sockets = zudiag_transfer_sockets{};
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, sockets);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, set_up_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, sockets);
}

int zudiag_transfer_sockets_active(const zudiag_transfer_sockets *sockets) {
    return sockets != nullptr && sockets->count == 1 ? sockets->open[0] : -1;
}

int zudiag_socket_limit_unsent(int fd) {
#if defined(TCP_NOTSENT_LOWAT)
    int low_water = ZUDIAG_UPLOAD_UNSENT_LOW_WATER;
    return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water);
#else
    (void)fd;
    return -1;
#endif
}

int zudiag_socket_close_reset(int fd) {
    struct linger drop {};
    // Both fields matter: lingering on with a zero time turns the close below into a reset.
    drop.l_onoff = 1;
    drop.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    return close(fd);
}
