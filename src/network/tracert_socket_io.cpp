// Socket traceroute driver, one probe socket: open it, send the echo request
// with its hop limit, read what answers it.
#include "network/tracert_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "frame/output_log.h"

namespace {

// The system refuses ICMP probing (no permission, a firewall or a
// "prohibit" route, no ICMP sockets).
bool zudiag_tracert_refused(int error) {
    return error == EPERM || error == EACCES || error == EPROTONOSUPPORT;
}

// A failure that passes: no free descriptor, no memory, a full queue.
bool zudiag_tracert_passing(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EAGAIN || error == EWOULDBLOCK;
}

int64_t wall_clock_ns() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int zudiag_tracert_refusal(const zudiag_tracert_target *target, int ttl) {
    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": backend unavailable during submit for %s ttl=%d\n",
                  target->ip, ttl);
    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket probing unavailable for %s\n", target->ip);
    return ZUDIAG_TRACERT_SUBMIT_REFUSED;
}

} // namespace

void zudiag_tracert_close_probe(zudiag_tracert_probe *probe) {
    if (probe->fd >= 0) {
        close(probe->fd);
        probe->fd = -1;
    }
}

int zudiag_tracert_socket_init_fd(int family, zudiag_tracert_probe *probe) {
    if (probe == nullptr) {
        return -1;
    }
    int fd = -1;
    if (family == AF_INET) {
        fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    } else if (family == AF_INET6) {
        fd = socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    } else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (fd < 0) {
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        zudiag_tracert_platform_prepare_socket(fd, family) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    probe->fd = fd;
    return 0;
}

int zudiag_tracert_destination(const zudiag_tracert_target *target, sockaddr_storage *destination,
                               socklen_t *length) {
    if (target == nullptr || (target->family != AF_INET && target->family != AF_INET6)) {
        return -1;
    }
    // Numeric only: no name is looked up; a zone becomes the scope id.
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = target->family;
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *answer = nullptr;
    if (getaddrinfo(target->ip, nullptr, &hints, &answer) != 0 || answer == nullptr) {
        return -1;
    }
    const bool fits = answer->ai_addr != nullptr && answer->ai_addrlen <= sizeof *destination &&
                      answer->ai_family == target->family;
    if (fits) {
        std::memset(destination, 0, sizeof *destination);
        std::memcpy(destination, answer->ai_addr, answer->ai_addrlen);
        *length = answer->ai_addrlen;
    }
    freeaddrinfo(answer);
    return fits ? 0 : -1;
}

int zudiag_tracert_submit_probe(const zudiag_tracert_target *target,
                                const sockaddr_storage *destination, socklen_t destination_length,
                                int ttl, zudiag_tracert_probe *probe, uint8_t *told) {
    if (target == nullptr || destination == nullptr || probe == nullptr || told == nullptr) {
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": submit_probe invalid args ttl=%d\n", ttl);
        return ZUDIAG_TRACERT_SUBMIT_FAILED;
    }
    probe->fd = -1;
    probe->ttl = ttl;
    probe->sent_ns = -1;
    probe->sent_wall_ns = -1;

    if (zudiag_tracert_socket_init_fd(target->family, probe) != 0) {
        const int error = errno;
        if (zudiag_tracert_passing(error)) {
            if (!*told) {
                *told = 1;
                if (error == EMFILE || error == ENFILE) {
                    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket limit reached ttl=%d "
                                                            "errno=%d\n",
                                  ttl, error);
                } else {
                    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket init failed ttl=%d "
                                                            "errno=%d\n",
                                  ttl, error);
                }
            }
            return ZUDIAG_TRACERT_SUBMIT_TEMPORARY;
        }
        if (zudiag_tracert_refused(error)) {
            return zudiag_tracert_refusal(target, ttl);
        }
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket init failed ttl=%d errno=%d\n", ttl,
                      error);
        return ZUDIAG_TRACERT_SUBMIT_FAILED;
    }

    const int32_t hops = ttl;
    const int rc = target->family == AF_INET6
                       ? setsockopt(probe->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops)
                       : setsockopt(probe->fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    if (rc != 0) {
        const int error = errno;
        zudiag_tracert_close_probe(probe);
        if (zudiag_tracert_refused(error)) {
            return zudiag_tracert_refusal(target, ttl);
        }
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": setsockopt(hops) failed ttl=%d family=%d "
                                                "errno=%d\n",
                      ttl, target->family, error);
        return ZUDIAG_TRACERT_SUBMIT_FAILED;
    }

    uint8_t packet[ZUDIAG_TRACERT_ECHO_SIZE];
    zudiag_tracert_build_echo_request(target->family, static_cast<uint16_t>(getpid() & 0xffff), ttl,
                                      packet);

    probe->sent_ns = zudiag_clock_ns();
    if (probe->sent_ns < 0) {
        zudiag_tracert_close_probe(probe);
        return ZUDIAG_TRACERT_SUBMIT_FAILED;
    }
    probe->sent_wall_ns = wall_clock_ns();

    ssize_t sent;
    do {
        sent = sendto(probe->fd, packet, sizeof packet, 0,
                      reinterpret_cast<const sockaddr *>(destination), destination_length);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        return ZUDIAG_TRACERT_SUBMIT_SENT;
    }
    // A send error that passes (a full queue, no memory) costs this probe
    // only; any other belongs to this destination (a firewall rule, a
    // "prohibit", "blackhole" or missing route): the address gets no more
    // probes, the others go on.
    const int error = errno;
    zudiag_tracert_close_probe(probe);
    if (zudiag_tracert_refused(error)) {
        return zudiag_tracert_refusal(target, ttl);
    }
    const bool passing = zudiag_tracert_passing(error);
    if (passing && *told) {
        return ZUDIAG_TRACERT_SUBMIT_TEMPORARY;
    }
    *told = passing ? 1 : *told;
    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": sendto failed for %s ttl=%d errno=%d\n", target->ip,
                  ttl, error);
    return passing ? ZUDIAG_TRACERT_SUBMIT_TEMPORARY : ZUDIAG_TRACERT_SUBMIT_REFUSED;
}

ssize_t zudiag_tracert_receive_message(int fd, int flags, uint8_t *buffer, size_t capacity,
                                       void *name, socklen_t *name_length, uint8_t *control,
                                       size_t control_size, msghdr *message) {
    iovec data{buffer, capacity};
    std::memset(message, 0, sizeof *message);
    message->msg_name = name;
    message->msg_namelen = *name_length;
    message->msg_iov = &data;
    message->msg_iovlen = 1;
    message->msg_control = control;
    message->msg_controllen = control_size;
    const ssize_t received = recvmsg(fd, message, flags);
    message->msg_iov = nullptr; // data goes with this call
    message->msg_iovlen = 0;
    if (received >= 0) {
        *name_length = message->msg_namelen;
    }
    return received;
}

int zudiag_tracert_read_answer(const zudiag_tracert_target *target, zudiag_tracert_probe *probe,
                               zudiag_tracert_answer *answer) {
    for (;;) {
        uint8_t datagram[ZUDIAG_TRACERT_RECV_BUFFER_SIZE];
        alignas(sockaddr_storage) uint8_t sender[ZUDIAG_TRACERT_SENDER_ADDR_SIZE];
        std::memset(sender, 0, sizeof sender);
        socklen_t sender_length = sizeof sender;
        int64_t arrived_wall_ns = -1;
        const ssize_t length = zudiag_tracert_platform_receive(probe->fd, datagram, sizeof datagram,
                                                               reinterpret_cast<sockaddr *>(sender),
                                                               &sender_length, &arrived_wall_ns);
        if (length < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return ZUDIAG_TRACERT_READ_NOTHING;
            }
            zudiag_tracert_close_probe(probe);
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": recvfrom failed for %s ttl=%d errno=%d\n",
                          target->ip, probe->ttl, error);
            return ZUDIAG_TRACERT_READ_ENDED;
        }

        const int family = reinterpret_cast<const sockaddr *>(sender)->sa_family;
        char sender_text[ZUDIAG_TRACERT_IP_SIZE];
        int verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
        int message = ZUDIAG_TRACERT_MESSAGE_NONE;
        if (length >= 8 && (family == AF_INET || family == AF_INET6)) {
            const void *address =
                family == AF_INET6 ? static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in6 *>(sender)->sin6_addr)
                                   : static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in *>(sender)->sin_addr);
            if (inet_ntop(family, address, sender_text, sizeof sender_text) != nullptr) {
                verdict = zudiag_tracert_parse_reply(family, datagram, static_cast<size_t>(length),
                                                     probe->ttl, &message);
            }
        }
        if (verdict == ZUDIAG_TRACERT_REPLY_IGNORED) {
            continue;
        }
        int64_t received_ns = -1;
        if (verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED) {
            received_ns = zudiag_clock_ns();
            if (received_ns < 0) {
                verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
            }
        }
        if (verdict == ZUDIAG_TRACERT_REPLY_UNREADABLE) {
            zudiag_tracert_close_probe(probe);
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": parse_reply failed for %s ttl=%d\n",
                          target->ip, probe->ttl);
            return ZUDIAG_TRACERT_READ_ENDED;
        }

        std::strncpy(answer->ip, sender_text, sizeof answer->ip - 1);
        answer->ip[sizeof answer->ip - 1] = '\0';
        // The kernel's arrival stamp, when there is one: the time this loop
        // took to come to the socket is not part of the path's round trip.
        // It is never longer than the time by our own clock (which a step of
        // the wall clock could make it).
        int64_t roundtrip_ns = received_ns - probe->sent_ns;
        if (arrived_wall_ns >= 0 && probe->sent_wall_ns >= 0 &&
            arrived_wall_ns >= probe->sent_wall_ns &&
            arrived_wall_ns - probe->sent_wall_ns < roundtrip_ns) {
            roundtrip_ns = arrived_wall_ns - probe->sent_wall_ns;
        }
        answer->roundtrip_millis = zudiag_tracert_roundtrip_millis(0, roundtrip_ns);
        // Microseconds for the window's figures; 0 is kept for "none", so an
        // answer under half a microsecond counts as one.
        const int64_t micros = roundtrip_ns <= 0 ? 0 : (roundtrip_ns + 500) / 1000;
        answer->roundtrip_us = micros < 1              ? 1u
                               : micros > 4000000000LL ? 4000000000u
                                                       : static_cast<uint32_t>(micros);
        answer->from_destination = message == ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY &&
                                           zudiag_tracert_same_address(sender_text, target->ip)
                                       ? 1
                                       : 0;
        answer->unreachable = message == ZUDIAG_TRACERT_MESSAGE_UNREACHABLE ? 1 : 0;
        zudiag_tracert_close_probe(probe);
        return ZUDIAG_TRACERT_READ_ANSWERED;
    }
}
