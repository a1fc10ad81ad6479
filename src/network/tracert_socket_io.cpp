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
#include <cstdio>
#include <ctime>

#include "frame/clock.h"
#include "frame/output_log.h"

namespace {

// The system refuses ICMP probing (no permission, a firewall or a
// "prohibit" route, no ICMP sockets).
bool zudiag_tracert_refused(int error) {
    // This set and the passing set below share no errno, so the order in which callers test them
    // does not matter. An errno in neither set ends the collector after socket() or setsockopt(),
    // but costs just the one address after sendto().
    return error == EPERM || error == EACCES || error == EPROTONOSUPPORT;
}

// A failure that passes: no free descriptor, no memory, a full queue.
bool zudiag_tracert_passing(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
           error == EAGAIN || error == EWOULDBLOCK;
}

// Read at send time to pair with the kernel's arrival stamps. A result of -1 does not stop the
// probe; the round trip then rests on the monotonic clock alone.
int64_t wall_clock_ns() {
    timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return -1;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Sets the hop limit of a probe socket of `family`; 0 or -1 (errno set).
int set_hop_limit(int family, int fd, int ttl) {
    const int32_t hops = ttl;
    return family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops)
                              : setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
}

int zudiag_tracert_refusal(const zudiag_tracert_target *target, int ttl) {
    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": backend unavailable during submit for %s ttl=%d\n",
                  target->ip, ttl);
    zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket probing unavailable for %s\n", target->ip);
    return ZUDIAG_TRACERT_SUBMIT_REFUSED;
}

} // namespace

void zudiag_tracert_close_probe(zudiag_tracert_probe *probe) {
    // Resetting fd to -1 makes a second call harmless. Without it a later close could hit a
    // descriptor number the process has since reused.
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
    // Reading depends on O_NONBLOCK: the read loop stops when recvmsg reports EAGAIN, and a
    // blocking socket would hold up the other addresses instead. The current flags are fetched
    // first so that they are kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        zudiag_tracert_platform_prepare_socket(fd, family) != 0) {
        // close() may change errno, and the caller sorts the failure by it, so the value is put
        // back afterwards.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    // Handed over once the set-up is complete, so after a failure probe->fd still holds what the
    // caller put there and there is nothing to close.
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
    // With no socket type given, getaddrinfo may list the same address once per type. Just the
    // first entry is used below.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *answer = nullptr;
    if (getaddrinfo(target->ip, nullptr, &hints, &answer) != 0 || answer == nullptr) {
        return -1;
    }
    // Checked before the copy, so the address cannot overrun *destination. When it does not fit,
    // *destination and *length stay untouched.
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

    if (set_hop_limit(target->family, probe->fd, ttl) != 0) {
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
    // Capacity on the way in, the sender's actual address length on the way out. The caller's
    // *name_length is updated after a successful read and keeps its value after a failed one.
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

namespace {

// What one datagram of a probe socket said.
struct received_datagram {
    char sender[ZUDIAG_TRACERT_IP_SIZE];
    int verdict;  // ZUDIAG_TRACERT_REPLY_*
    int message;  // ZUDIAG_TRACERT_MESSAGE_*
    int sequence; // the one it quotes
    int64_t arrived_wall_ns;
};

// Reads the next datagram of the socket and parses it. Returns 1 with *out
// filled, 0 when there is nothing to read, -1 on a receive error (errno).
int receive_datagram(int fd, received_datagram *out) {
    for (;;) {
        uint8_t datagram[ZUDIAG_TRACERT_RECV_BUFFER_SIZE];
        alignas(sockaddr_storage) uint8_t sender[ZUDIAG_TRACERT_SENDER_ADDR_SIZE];
        std::memset(sender, 0, sizeof sender);
        socklen_t sender_length = sizeof sender;
        out->arrived_wall_ns = -1;
        const ssize_t length = zudiag_tracert_platform_receive(
            fd, datagram, sizeof datagram, reinterpret_cast<sockaddr *>(sender), &sender_length,
            &out->arrived_wall_ns);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        const int family = reinterpret_cast<const sockaddr *>(sender)->sa_family;
        out->verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
        out->message = ZUDIAG_TRACERT_MESSAGE_NONE;
        out->sequence = -1;
        out->sender[0] = '\0';
        if (length >= 8 && (family == AF_INET || family == AF_INET6)) {
            const void *address =
                family == AF_INET6 ? static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in6 *>(sender)->sin6_addr)
                                   : static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in *>(sender)->sin_addr);
            if (inet_ntop(family, address, out->sender, sizeof out->sender) != nullptr) {
                out->verdict = zudiag_tracert_parse_reply_sequence(
                    family, datagram, static_cast<size_t>(length), &out->sequence, &out->message);
            }
        }
        return 1;
    }
}

} // namespace

int zudiag_tracert_read_answer(const zudiag_tracert_target *target, zudiag_tracert_probe *probe,
                               zudiag_tracert_answer *answer) {
    for (;;) {
        received_datagram got;
        const int received = receive_datagram(probe->fd, &got);
        if (received == 0) {
            return ZUDIAG_TRACERT_READ_NOTHING;
        }
        if (received < 0) {
            const int error = errno;
            zudiag_tracert_close_probe(probe);
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": recvfrom failed for %s ttl=%d errno=%d\n",
                          target->ip, probe->ttl, error);
            return ZUDIAG_TRACERT_READ_ENDED;
        }
        if (got.verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED && got.sequence != probe->ttl) {
            got.verdict = ZUDIAG_TRACERT_REPLY_IGNORED; // another probe's
        }
        if (got.verdict == ZUDIAG_TRACERT_REPLY_IGNORED) {
            continue;
        }
        int64_t received_ns = -1;
        if (got.verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED) {
            received_ns = zudiag_clock_ns();
            if (received_ns < 0) {
                got.verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
            }
        }
        if (got.verdict == ZUDIAG_TRACERT_REPLY_UNREADABLE) {
            zudiag_tracert_close_probe(probe);
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": parse_reply failed for %s ttl=%d\n",
                          target->ip, probe->ttl);
            return ZUDIAG_TRACERT_READ_ENDED;
        }

        std::strncpy(answer->ip, got.sender, sizeof answer->ip - 1);
        answer->ip[sizeof answer->ip - 1] = '\0';
        // The kernel's arrival stamp, when there is one: the time this loop
        // took to come to the socket is not part of the path's round trip.
        // It is never longer than the time by our own clock (which a step of
        // the wall clock could make it).
        int64_t roundtrip_ns = received_ns - probe->sent_ns;
        if (got.arrived_wall_ns >= 0 && probe->sent_wall_ns >= 0 &&
            got.arrived_wall_ns >= probe->sent_wall_ns &&
            got.arrived_wall_ns - probe->sent_wall_ns < roundtrip_ns) {
            roundtrip_ns = got.arrived_wall_ns - probe->sent_wall_ns;
        }
        answer->roundtrip_millis = zudiag_tracert_roundtrip_millis(0, roundtrip_ns);
        // Microseconds for the window's figures; 0 is kept for "none", so an
        // answer under half a microsecond counts as one.
        const int64_t micros = roundtrip_ns <= 0 ? 0 : (roundtrip_ns + 500) / 1000;
        answer->roundtrip_us = micros < 1              ? 1u
                               : micros > 4000000000LL ? 4000000000u
                                                       : static_cast<uint32_t>(micros);
        answer->from_destination = got.message == ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY &&
                                           zudiag_tracert_same_address(got.sender, target->ip)
                                       ? 1
                                       : 0;
        answer->unreachable = got.message == ZUDIAG_TRACERT_MESSAGE_UNREACHABLE ? 1 : 0;
        zudiag_tracert_close_probe(probe);
        return ZUDIAG_TRACERT_READ_ANSWERED;
    }
}

// ---- A stream's socket ---------------------------------------------------------------

int zudiag_tracert_stream_open(const zudiag_tracert_target *target, int ttl, int *fd) {
    *fd = -1;
    zudiag_tracert_probe probe;
    if (zudiag_tracert_socket_init_fd(target->family, &probe) != 0) {
        return zudiag_tracert_passing(errno) ? ZUDIAG_TRACERT_SUBMIT_TEMPORARY
                                             : ZUDIAG_TRACERT_SUBMIT_REFUSED;
    }
    if (set_hop_limit(target->family, probe.fd, ttl) != 0) {
        zudiag_tracert_close_probe(&probe);
        return ZUDIAG_TRACERT_SUBMIT_REFUSED;
    }
    *fd = probe.fd;
    return ZUDIAG_TRACERT_SUBMIT_SENT;
}

int zudiag_tracert_stream_send(int family, int fd, const sockaddr_storage *destination,
                               socklen_t destination_length, int sequence, int64_t *sent_ns) {
    uint8_t packet[ZUDIAG_TRACERT_ECHO_SIZE];
    zudiag_tracert_build_echo_request(family, static_cast<uint16_t>(getpid() & 0xffff), sequence,
                                      packet);
    // An ICMP error that answered an earlier probe of the socket is handed
    // to the next send, which would fail with it: it is taken first (the
    // error queue keeps the answer), and a send that still fails with such
    // an error (one more came in between) is tried again. Only a send that
    // keeps failing is refused.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int pending = 0;
        socklen_t length = sizeof pending;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
        ssize_t sent;
        int64_t now = -1;
        do {
            now = zudiag_clock_ns();
            sent = sendto(fd, packet, sizeof packet, 0,
                          reinterpret_cast<const sockaddr *>(destination), destination_length);
        } while (sent < 0 && errno == EINTR);
        if (sent >= 0) {
            if (now >= 0) {
                *sent_ns = now;
            }
            return ZUDIAG_TRACERT_SUBMIT_SENT;
        }
        if (zudiag_tracert_passing(errno)) {
            return ZUDIAG_TRACERT_SUBMIT_TEMPORARY;
        }
    }
    return ZUDIAG_TRACERT_SUBMIT_REFUSED;
}

int zudiag_tracert_stream_receive(const zudiag_tracert_target *target, int fd,
                                  zudiag_tracert_stream_reply *reply) {
    for (;;) {
        received_datagram got;
        const int received = receive_datagram(fd, &got);
        if (received <= 0) {
            return received == 0 ? ZUDIAG_TRACERT_READ_NOTHING : ZUDIAG_TRACERT_READ_ENDED;
        }
        if (got.verdict != ZUDIAG_TRACERT_REPLY_ACCEPTED) {
            continue; // not one of its answers, or unreadable: the next
        }
        const int64_t now = zudiag_clock_ns();
        const int64_t wall = wall_clock_ns();
        reply->sequence = got.sequence;
        std::strncpy(reply->ip, got.sender, sizeof reply->ip - 1);
        reply->ip[sizeof reply->ip - 1] = '\0';
        reply->from_destination = got.message == ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY &&
                                          zudiag_tracert_same_address(got.sender, target->ip)
                                      ? 1
                                      : 0;
        // The kernel's arrival stamp on the monotonic clock: now, less the
        // time since it arrived (never later than now).
        reply->received_ns = now;
        if (got.arrived_wall_ns >= 0 && wall >= got.arrived_wall_ns) {
            reply->received_ns = now - (wall - got.arrived_wall_ns);
        }
        return ZUDIAG_TRACERT_READ_ANSWERED;
    }
}
