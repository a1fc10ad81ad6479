// Apple layer of the socket traceroute driver: the ICMP datagram sockets
// deliver echo replies and ICMP errors alike as ordinary datagrams, with the
// kernel's arrival time stamp (SO_TIMESTAMP).
#include "network/tracert_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

int zudiag_tracert_platform_prepare_socket(int fd, int) {
    // Without stamps the round trip is taken when the answer is read.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    return 0;
}

short zudiag_tracert_platform_read_events() {
    return POLLIN;
}

ssize_t zudiag_tracert_platform_receive(int fd, uint8_t *buffer, size_t capacity,
                                        struct sockaddr *from, socklen_t *from_length,
                                        int64_t *arrived_wall_ns) {
    *arrived_wall_ns = -1;
    alignas(cmsghdr) uint8_t control[256];
    msghdr message;
    const ssize_t length = zudiag_tracert_receive_message(
        fd, 0, buffer, capacity, from, from_length, control, sizeof control, &message);
    if (length < 0) {
        return length;
    }
    for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMP &&
            item->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval stamp;
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            *arrived_wall_ns = static_cast<int64_t>(stamp.tv_sec) * 1000000000LL +
                               static_cast<int64_t>(stamp.tv_usec) * 1000;
        }
    }
    return length;
}
