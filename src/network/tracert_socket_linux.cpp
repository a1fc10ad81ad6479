// Linux layer of the socket traceroute driver. Linux ICMP datagram sockets
// deliver only echo replies as datagrams; the time-exceeded and unreachable
// messages a probe provokes arrive on the socket's error queue (with
// IP_RECVERR / IPV6_RECVERR set). Each queued ICMP error is turned back into
// the ICMP datagram it stands for, so the reply reader sees one format. Both
// come with the kernel's arrival time stamp (SO_TIMESTAMPNS).
#include "network/tracert_socket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The arrival stamp among a received message's control data, -1 when none.
int64_t arrival_stamp(msghdr *message) {
    for (cmsghdr *item = CMSG_FIRSTHDR(message); item != nullptr;
         item = CMSG_NXTHDR(message, item)) {
        if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS &&
            item->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
            return static_cast<int64_t>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
        }
    }
    return -1;
}

} // namespace

int zudiag_tracert_platform_prepare_socket(int fd, int family) {
    const int on = 1;
    const int rc = family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
                                      : setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (rc != 0) {
        return -1;
    }
    // Without stamps the round trip is taken when the answer is read.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return 0;
}

short zudiag_tracert_platform_read_events() {
    return POLLIN | POLLERR;
}

size_t zudiag_tracert_errqueue_datagram(int family, uint8_t type, uint8_t code,
                                        const struct sockaddr *original_destination,
                                        const uint8_t *request, size_t request_length, uint8_t *out,
                                        size_t capacity) {
    size_t header = 0;
    if (family == AF_INET) {
        header = 20;
    } else if (family == AF_INET6) {
        header = 40;
    } else {
        return 0;
    }
    const size_t quoted =
        request_length < ZUDIAG_TRACERT_ECHO_SIZE ? request_length : ZUDIAG_TRACERT_ECHO_SIZE;
    const size_t total = 8 + header + quoted;
    if (out == nullptr || total > capacity || (quoted > 0 && request == nullptr)) {
        return 0;
    }
    std::memset(out, 0, total);
    out[0] = type;
    out[1] = code;
    uint8_t *ip = out + 8;
    if (family == AF_INET) {
        ip[0] = 0x45;
        const size_t ip_length = header + quoted;
        ip[2] = static_cast<uint8_t>(ip_length >> 8);
        ip[3] = static_cast<uint8_t>(ip_length & 0xff);
        ip[9] = IPPROTO_ICMP;
        if (original_destination != nullptr && original_destination->sa_family == AF_INET) {
            sockaddr_in destination;
            std::memcpy(&destination, original_destination, sizeof destination);
            std::memcpy(ip + 16, &destination.sin_addr, 4);
        }
    } else {
        ip[0] = 0x60;
        ip[4] = static_cast<uint8_t>(quoted >> 8);
        ip[5] = static_cast<uint8_t>(quoted & 0xff);
        ip[6] = IPPROTO_ICMPV6;
        if (original_destination != nullptr && original_destination->sa_family == AF_INET6) {
            sockaddr_in6 destination;
            std::memcpy(&destination, original_destination, sizeof destination);
            std::memcpy(ip + 24, &destination.sin6_addr, 16);
        }
    }
    if (quoted > 0) {
        std::memcpy(ip + header, request, quoted);
    }
    return total;
}

ssize_t zudiag_tracert_platform_receive(int fd, uint8_t *buffer, size_t capacity,
                                        struct sockaddr *from, socklen_t *from_length,
                                        int64_t *arrived_wall_ns) {
    *arrived_wall_ns = -1;
    uint8_t request[ZUDIAG_TRACERT_RECV_BUFFER_SIZE];
    sockaddr_storage destination;
    std::memset(&destination, 0, sizeof destination);
    socklen_t destination_length = sizeof destination;
    alignas(cmsghdr) uint8_t control[512];
    msghdr message;
    const ssize_t received = zudiag_tracert_receive_message(
        fd, MSG_ERRQUEUE | MSG_DONTWAIT, request, sizeof request, &destination, &destination_length,
        control, sizeof control, &message);
    if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        // No queued error: the next datagram (an echo reply).
        const ssize_t length = zudiag_tracert_receive_message(
            fd, 0, buffer, capacity, from, from_length, control, sizeof control, &message);
        if (length >= 0) {
            *arrived_wall_ns = arrival_stamp(&message);
        }
        return length;
    }
    *arrived_wall_ns = arrival_stamp(&message);

    // A queued error: find its extended error record and offender address.
    sock_extended_err error;
    bool found = false;
    sockaddr_storage offender;
    std::memset(&offender, 0, sizeof offender);
    for (cmsghdr *item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
        const bool is_ipv4 = item->cmsg_level == SOL_IP && item->cmsg_type == IP_RECVERR;
        const bool is_ipv6 = item->cmsg_level == SOL_IPV6 && item->cmsg_type == IPV6_RECVERR;
        if ((!is_ipv4 && !is_ipv6) || item->cmsg_len < CMSG_LEN(sizeof error)) {
            continue;
        }
        std::memcpy(&error, CMSG_DATA(item), sizeof error);
        const size_t offender_room = item->cmsg_len - CMSG_LEN(sizeof error);
        const size_t offender_size =
            offender_room < sizeof offender ? offender_room : sizeof offender;
        std::memcpy(&offender, CMSG_DATA(item) + sizeof error, offender_size);
        found = true;
        break;
    }

    const socklen_t room = *from_length;
    *from_length = 0;
    if (!found || (error.ee_origin != SO_EE_ORIGIN_ICMP && error.ee_origin != SO_EE_ORIGIN_ICMP6)) {
        return 0; // not an ICMP message: too short to read, ends the probe
    }
    const int family = error.ee_origin == SO_EE_ORIGIN_ICMP6 ? AF_INET6 : AF_INET;
    const socklen_t offender_size = offender.ss_family == AF_INET6  ? sizeof(sockaddr_in6)
                                    : offender.ss_family == AF_INET ? sizeof(sockaddr_in)
                                                                    : 0;
    if (offender_size == 0) {
        return 0; // the offender is unknown
    }
    const socklen_t copied = offender_size < room ? offender_size : room;
    std::memcpy(from, &offender, copied);
    *from_length = copied;
    return static_cast<ssize_t>(zudiag_tracert_errqueue_datagram(
        family, error.ee_type, error.ee_code, reinterpret_cast<const sockaddr *>(&destination),
        request, static_cast<size_t>(received), buffer, capacity));
}
