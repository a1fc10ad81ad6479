// Apple layer of the socket traceroute driver: the ICMP datagram sockets
// deliver echo replies and ICMP errors alike as ordinary datagrams.
#include "network/tracert_socket.h"

#include <poll.h>
#include <sys/socket.h>

int zudiag_tracert_platform_prepare_socket(int, int) {
    return 0;
}

short zudiag_tracert_platform_read_events() {
    return POLLIN;
}

ssize_t zudiag_tracert_platform_receive(int fd, uint8_t *buffer, size_t capacity,
                                        struct sockaddr *from, socklen_t *from_length) {
    return recvfrom(fd, buffer, capacity, 0, from, from_length);
}
