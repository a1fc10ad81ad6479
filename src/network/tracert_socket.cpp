// Socket traceroute driver: one ICMP datagram socket per hop limit, up to
// eight probes in flight, answers matched by their sequence number.
#include "network/tracert_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "frame/output_log.h"
#include "network/networktest.h"
#include "network/tracert_ping.h"

namespace {

constexpr const char *kStar = "*";

// Monotonic clock in nanoseconds, -1 when it cannot be read.
int64_t zudiag_tracert_now_ns() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void zudiag_tracert_reset_slot(zudiag_tracert_probe *probe, int ttl) {
    probe->fd = -1;
    probe->ttl = ttl;
    probe->sent_ns = -1;
    probe->in_flight = 0;
    std::strcpy(probe->ip, kStar);
    probe->roundtrip_millis = 0;
    probe->reached = 0;
    probe->unavailable = 0;
}

void zudiag_tracert_close_slot(zudiag_tracert_probe *probe) {
    if (probe->fd >= 0) {
        close(probe->fd);
        probe->fd = -1;
    }
    probe->in_flight = 0;
}

// A probe that gets no answer: recorded as "*" with 0 ms.
void zudiag_tracert_give_up(zudiag_tracert_probe *probe) {
    zudiag_tracert_close_slot(probe);
    std::strcpy(probe->ip, kStar);
    probe->roundtrip_millis = 0;
    probe->reached = 0;
    probe->unavailable = 0;
}

void zudiag_tracert_close_all(zudiag_tracert_probe *slots) {
    for (int k = 0; k < ZUDIAG_TRACERT_MAX_TTL; ++k) {
        zudiag_tracert_close_slot(&slots[k]);
    }
}

bool zudiag_tracert_refused(int error) {
    return error == EPERM || error == EACCES || error == EPROTONOSUPPORT;
}

// The host has no route for the address at all: every hop limit would fail
// the same way, so the address is recorded as unanswered instead of failing
// the whole collection.
bool zudiag_tracert_no_route(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN;
}

int zudiag_tracert_add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target("tracert_socketdriver_macos", target, context);
}

// The body of zudiag_tracert_submit_probe; *no_route tells the measurement
// that no later hop limit can be sent either.
int zudiag_tracert_submit(const zudiag_tracert_target *target, int ttl, zudiag_tracert_probe *probe,
                          bool *no_route) {
    const pid_t pid = getpid();
    if (target == nullptr || probe == nullptr) {
        zudiag_output("tracert_socketdriver_macos: submit_probe invalid args ttl=%d\n", ttl);
        return -1;
    }
    zudiag_tracert_reset_slot(probe, ttl);

    if (zudiag_tracert_socket_init_fd(target->family, probe) != 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            zudiag_output("tracert_socketdriver_macos: socket limit reached ttl=%d errno=%d\n", ttl,
                          error);
            return 0;
        }
        if (zudiag_tracert_refused(error)) {
            probe->unavailable = 1;
            return 0;
        }
        zudiag_output("tracert_socketdriver_macos: socket init failed ttl=%d errno=%d\n", ttl,
                      error);
        return -1;
    }

    const int32_t hops = ttl;
    const int rc = target->family == AF_INET6
                       ? setsockopt(probe->fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops)
                       : setsockopt(probe->fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
    if (rc != 0) {
        const int error = errno;
        zudiag_tracert_close_slot(probe);
        if (zudiag_tracert_refused(error)) {
            probe->unavailable = 1;
            return 0;
        }
        zudiag_output("tracert_socketdriver_macos: setsockopt(hops) failed ttl=%d family=%d "
                      "errno=%d\n",
                      ttl, target->family, error);
        return -1;
    }

    sockaddr_storage destination;
    std::memset(&destination, 0, sizeof destination);
    socklen_t destination_length = 0;
    int converted = 0;
    if (target->family == AF_INET6) {
        auto *address = reinterpret_cast<sockaddr_in6 *>(&destination);
        address->sin6_family = AF_INET6;
        converted = inet_pton(AF_INET6, target->ip, &address->sin6_addr);
        destination_length = sizeof(sockaddr_in6);
    } else {
        auto *address = reinterpret_cast<sockaddr_in *>(&destination);
        address->sin_family = AF_INET;
        converted = inet_pton(AF_INET, target->ip, &address->sin_addr);
        destination_length = sizeof(sockaddr_in);
    }
    if (converted != 1) {
        zudiag_output("tracert_socketdriver_macos: inet_pton failed for %s ttl=%d\n", target->ip,
                      ttl);
        zudiag_tracert_close_slot(probe);
        return -1;
    }

    uint8_t packet[ZUDIAG_TRACERT_ECHO_SIZE];
    zudiag_tracert_build_echo_request(target->family, static_cast<uint16_t>(pid & 0xffff), ttl,
                                      packet);

    probe->sent_ns = zudiag_tracert_now_ns();
    if (probe->sent_ns < 0) {
        zudiag_tracert_close_slot(probe);
        return -1;
    }

    if (sendto(probe->fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&destination),
               destination_length) >= 0) {
        probe->in_flight = 1;
        return 0;
    }
    const int error = errno;
    zudiag_tracert_close_slot(probe);
    if (zudiag_tracert_refused(error)) {
        probe->unavailable = 1;
        return 0;
    }
    zudiag_output("tracert_socketdriver_macos: sendto failed for %s ttl=%d errno=%d\n", target->ip,
                  ttl, error);
    if (zudiag_tracert_no_route(error)) {
        if (no_route != nullptr) {
            *no_route = true;
        }
        return 0;
    }
    return -1;
}

// Reads datagrams from one ready probe socket until one answers the probe,
// the socket has nothing more, or the probe ends in an error. Returns 1 when
// the probe is no longer in flight.
int zudiag_tracert_read_answers(const zudiag_tracert_target *target, zudiag_tracert_probe *probe,
                                bool *destination_reached) {
    for (;;) {
        uint8_t datagram[ZUDIAG_TRACERT_RECV_BUFFER_SIZE];
        alignas(sockaddr_storage) uint8_t sender[ZUDIAG_TRACERT_SENDER_ADDR_SIZE];
        std::memset(sender, 0, sizeof sender);
        socklen_t sender_length = sizeof sender;
        const ssize_t length =
            zudiag_tracert_platform_receive(probe->fd, datagram, sizeof datagram,
                                            reinterpret_cast<sockaddr *>(sender), &sender_length);
        if (length < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return 0;
            }
            zudiag_tracert_close_slot(probe);
            zudiag_output("tracert_socketdriver_macos: recvfrom failed for %s ttl=%d errno=%d\n",
                          target->ip, probe->ttl, error);
            return 1;
        }

        const int family = reinterpret_cast<const sockaddr *>(sender)->sa_family;
        char sender_text[ZUDIAG_TRACERT_IP_SIZE];
        int verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
        int is_echo_reply = 0;
        if (length >= 8 && (family == AF_INET || family == AF_INET6)) {
            const void *address =
                family == AF_INET6 ? static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in6 *>(sender)->sin6_addr)
                                   : static_cast<const void *>(
                                         &reinterpret_cast<const sockaddr_in *>(sender)->sin_addr);
            if (inet_ntop(family, address, sender_text, sizeof sender_text) != nullptr) {
                verdict = zudiag_tracert_parse_reply(family, datagram, static_cast<size_t>(length),
                                                     probe->ttl, &is_echo_reply);
            }
        }
        if (verdict == ZUDIAG_TRACERT_REPLY_IGNORED) {
            continue;
        }
        int64_t received_ns = -1;
        if (verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED) {
            received_ns = zudiag_tracert_now_ns();
            if (received_ns < 0) {
                verdict = ZUDIAG_TRACERT_REPLY_UNREADABLE;
            }
        }
        if (verdict == ZUDIAG_TRACERT_REPLY_UNREADABLE) {
            zudiag_tracert_close_slot(probe);
            zudiag_output("tracert_socketdriver_macos: parse_reply failed for %s ttl=%d\n",
                          target->ip, probe->ttl);
            return 1;
        }

        std::memcpy(probe->ip, sender_text, sizeof probe->ip);
        probe->roundtrip_millis = zudiag_tracert_roundtrip_millis(probe->sent_ns, received_ns);
        probe->reached = (is_echo_reply && std::strcmp(sender_text, target->ip) == 0) ? 1 : 0;
        probe->unavailable = 0;
        if (probe->reached) {
            *destination_reached = true;
        }
        zudiag_tracert_close_slot(probe);
        return 1;
    }
}

} // namespace

// ---- Pure pieces -----------------------------------------------------------

uint16_t zudiag_tracert_checksum(const uint8_t *packet) {
    uint32_t sum = 0;
    for (size_t i = 0; i < ZUDIAG_TRACERT_ECHO_SIZE; i += 2) {
        sum += static_cast<uint32_t>(packet[i]) << 8 | packet[i + 1];
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

void zudiag_tracert_build_echo_request(int family, uint16_t identifier, int ttl, uint8_t *packet) {
    std::memset(packet, 0, ZUDIAG_TRACERT_ECHO_SIZE);
    packet[0] = family == AF_INET6 ? 128 : 8;
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier & 0xff);
    packet[6] = static_cast<uint8_t>((ttl >> 8) & 0xff);
    packet[7] = static_cast<uint8_t>(ttl & 0xff);
    packet[8] = packet[6];
    packet[9] = packet[7];
    if (family != AF_INET6) {
        // The ICMPv6 socket fills in its own checksum.
        const uint16_t checksum = zudiag_tracert_checksum(packet);
        packet[2] = static_cast<uint8_t>(checksum >> 8);
        packet[3] = static_cast<uint8_t>(checksum & 0xff);
    }
}

int zudiag_tracert_parse_reply(int sender_family, const uint8_t *datagram, size_t length,
                               int expected_sequence, int *is_echo_reply) {
    if (is_echo_reply != nullptr) {
        *is_echo_reply = 0;
    }
    if (datagram == nullptr || length < 8) {
        return ZUDIAG_TRACERT_REPLY_UNREADABLE;
    }
    const uint8_t *message = datagram;
    size_t message_length = length;
    size_t sequence_offset = 0;
    bool echo_reply = false;

    if (sender_family == AF_INET) {
        if (length >= 28 && (datagram[0] >> 4) == 4) {
            const size_t header = static_cast<size_t>(datagram[0] & 0x0f) * 4;
            if (header >= 20 && header + 8 <= length) {
                message += header;
                message_length -= header;
            }
        }
        if (message_length < 8) {
            return ZUDIAG_TRACERT_REPLY_UNREADABLE;
        }
        const uint8_t type = message[0];
        if (type == 0) {
            sequence_offset = 6;
            echo_reply = true;
        } else if (type == 3 || type == 11) {
            if (message_length < 36) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            const size_t quoted = static_cast<size_t>(message[8] & 0x0f) * 4;
            if (quoted < 20 || quoted + 16 > message_length) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            sequence_offset = 8 + quoted + 6;
        } else {
            return ZUDIAG_TRACERT_REPLY_IGNORED;
        }
    } else if (sender_family == AF_INET6) {
        if (length >= 48 && (datagram[0] >> 4) == 6) {
            message += 40;
            message_length -= 40;
        }
        const uint8_t type = message[0];
        if (type == 129) {
            sequence_offset = 6;
            echo_reply = true;
        } else if (type == 1 || type == 3) {
            if (message_length < 56 || (message[8] >> 4) != 6) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            sequence_offset = 54;
        } else {
            return ZUDIAG_TRACERT_REPLY_IGNORED;
        }
    } else {
        return ZUDIAG_TRACERT_REPLY_UNREADABLE;
    }

    const int sequence = message[sequence_offset] << 8 | message[sequence_offset + 1];
    if (sequence != expected_sequence) {
        return ZUDIAG_TRACERT_REPLY_IGNORED;
    }
    if (is_echo_reply != nullptr) {
        *is_echo_reply = echo_reply ? 1 : 0;
    }
    return ZUDIAG_TRACERT_REPLY_ACCEPTED;
}

uint32_t zudiag_tracert_roundtrip_millis(int64_t sent_ns, int64_t received_ns) {
    if (received_ns < sent_ns) {
        return 0;
    }
    return static_cast<uint32_t>((received_ns - sent_ns + 500000) / 1000000);
}

bool zudiag_tracert_hop_list_ends(const zudiag_tracert_probe *slots, int ttl, int silent_run) {
    if (ttl >= ZUDIAG_TRACERT_MAX_TTL) {
        return true;
    }
    if (slots[ttl - 1].reached) {
        return true;
    }
    if (silent_run < ZUDIAG_TRACERT_SILENT_HOPS_END) {
        return false;
    }
    for (int k = ttl; k < ZUDIAG_TRACERT_MAX_TTL; ++k) {
        if (slots[k].reached || std::strcmp(slots[k].ip, kStar) != 0) {
            return false;
        }
    }
    return true;
}

int zudiag_tracert_hop_list_length(const zudiag_tracert_probe *slots) {
    int silent_run = 0;
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        silent_run = std::strcmp(slots[ttl - 1].ip, kStar) == 0 ? silent_run + 1 : 0;
        if (zudiag_tracert_hop_list_ends(slots, ttl, silent_run)) {
            return ttl;
        }
    }
    return ZUDIAG_TRACERT_MAX_TTL;
}

// ---- Sockets -----------------------------------------------------------------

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

int zudiag_tracert_submit_probe(const zudiag_tracert_target *target, int ttl,
                                zudiag_tracert_probe *probe) {
    return zudiag_tracert_submit(target, ttl, probe, nullptr);
}

int zudiag_tracert_collect_for_address(const zudiag_tracert_target *target, cJSON *traceroute) {
    zudiag_tracert_probe slots[ZUDIAG_TRACERT_MAX_TTL];
    for (int k = 0; k < ZUDIAG_TRACERT_MAX_TTL; ++k) {
        zudiag_tracert_reset_slot(&slots[k], k + 1);
    }
    int in_flight = 0;
    int next_ttl = 1;
    bool destination_reached = false;

    // Submits the next hop limit: 0, or the measurement's result on failure.
    auto submit_next = [&]() -> int {
        const int ttl = next_ttl++;
        zudiag_tracert_probe *probe = &slots[ttl - 1];
        bool no_route = false;
        if (zudiag_tracert_submit(target, ttl, probe, &no_route) != 0) {
            zudiag_output("tracert_socketdriver_macos: submit_probe failed for %s ttl=%d\n",
                          target->ip, ttl);
            zudiag_tracert_close_all(slots);
            return -1;
        }
        if (probe->unavailable) {
            zudiag_output("tracert_socketdriver_macos: backend unavailable during submit for %s "
                          "ttl=%d\n",
                          target->ip, ttl);
            zudiag_tracert_close_all(slots);
            return -2;
        }
        in_flight += probe->in_flight;
        if (no_route) {
            next_ttl = ZUDIAG_TRACERT_MAX_TTL + 1;
        }
        return 0;
    };
    auto refill = [&]() -> int {
        while (next_ttl <= ZUDIAG_TRACERT_MAX_TTL && in_flight < ZUDIAG_TRACERT_MAX_IN_FLIGHT) {
            const int rc = submit_next();
            if (rc != 0) {
                return rc;
            }
        }
        return 0;
    };

    int rc = refill();
    if (rc != 0) {
        return rc;
    }

    const int64_t t0 = zudiag_tracert_now_ns();
    if (t0 < 0) {
        zudiag_tracert_close_all(slots);
        return -1;
    }
    const int64_t deadline = t0 + ZUDIAG_TRACERT_ADDRESS_LIMIT_NS;
    const short read_events = zudiag_tracert_platform_read_events();

    while (in_flight > 0) {
        const int64_t now = zudiag_tracert_now_ns();
        if (now < 0 || now >= deadline) {
            break;
        }
        for (int k = 0; k < ZUDIAG_TRACERT_MAX_TTL; ++k) {
            zudiag_tracert_probe *probe = &slots[k];
            if (probe->in_flight && probe->sent_ns + ZUDIAG_TRACERT_PROBE_TIMEOUT_NS <= now) {
                zudiag_tracert_give_up(probe);
                --in_flight;
            }
        }
        // The destination mark is set only by a read pass, which breaks out
        // below, so a pass begins with it clear.
        rc = refill();
        if (rc != 0) {
            return rc;
        }

        pollfd poll_set[ZUDIAG_TRACERT_MAX_IN_FLIGHT];
        int poll_slot[ZUDIAG_TRACERT_MAX_IN_FLIGHT];
        nfds_t polled = 0;
        for (int k = 0; k < ZUDIAG_TRACERT_MAX_TTL && polled < ZUDIAG_TRACERT_MAX_IN_FLIGHT; ++k) {
            if (slots[k].in_flight && slots[k].fd >= 0) {
                poll_set[polled].fd = slots[k].fd;
                poll_set[polled].events = POLLIN;
                poll_set[polled].revents = 0;
                poll_slot[polled] = k;
                ++polled;
            }
        }
        if (polled == 0) {
            break;
        }

        const int64_t left_ms = (deadline - now + 999999) / 1000000;
        const int wait_ms =
            left_ms < ZUDIAG_TRACERT_WAIT_MS ? static_cast<int>(left_ms) : ZUDIAG_TRACERT_WAIT_MS;
        const int ready = poll(poll_set, polled, wait_ms);
        if (ready < 0) {
            const int error = errno;
            if (error != EINTR) {
                zudiag_output("tracert_socketdriver_macos: poll failed for %s errno=%d\n",
                              target->ip, error);
                zudiag_tracert_close_all(slots);
                return -1;
            }
            continue;
        }
        if (ready == 0) {
            continue;
        }
        for (nfds_t i = 0; i < polled; ++i) {
            zudiag_tracert_probe *probe = &slots[poll_slot[i]];
            if ((poll_set[i].revents & read_events) == 0 || !probe->in_flight || probe->fd < 0) {
                continue;
            }
            if (zudiag_tracert_read_answers(target, probe, &destination_reached)) {
                --in_flight;
            }
        }
        if (destination_reached) {
            break;
        }
        rc = refill();
        if (rc != 0) {
            return rc;
        }
    }

    // Recording: probes still in flight are given up and every socket is
    // closed, then the end rule decides how many hop objects the list gets.
    for (int k = 0; k < ZUDIAG_TRACERT_MAX_TTL; ++k) {
        if (slots[k].in_flight) {
            zudiag_tracert_give_up(&slots[k]);
        }
    }
    zudiag_tracert_close_all(slots);
    const int hops = zudiag_tracert_hop_list_length(slots);
    for (int ttl = 1; ttl <= hops; ++ttl) {
        const zudiag_tracert_probe *probe = &slots[ttl - 1];
        if (zudiag_tracert_layout_add_hop(traceroute, ttl, probe->ip, probe->roundtrip_millis) !=
            0) {
            zudiag_output("tracert_socketdriver_macos: add_hop failed for %s ttl=%d\n", target->ip,
                          ttl);
            return -1;
        }
    }
    return 0;
}

int32_t zudiag_collect_tracert_socketdriver(cJSON *object) {
    if (object == nullptr) {
        zudiag_output("tracert_socketdriver_macos: collector got null object\n");
        return 1;
    }

    zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    std::memset(entries, 0, sizeof entries);
    int32_t count = 0;
    zudiag_tracert_target_list list{entries, &count};
    if (zudiag_networktest_json_for_each_tracert_target(zudiag_tracert_add_target_callback,
                                                        &list) != 0) {
        zudiag_output("tracert_socketdriver_macos: target enumeration failed\n");
        return 2;
    }

    // Socket test: every family in the table must be probeable, or the
    // ping-command driver measures everything.
    for (int32_t i = 0; i < count; ++i) {
        zudiag_tracert_probe probe;
        zudiag_tracert_reset_slot(&probe, 0);
        if (zudiag_tracert_socket_init_fd(entries[i].family, &probe) != 0) {
            zudiag_output("tracert_socketdriver_macos: socket initialization failed for "
                          "family=%d, falling back to ping driver\n",
                          entries[i].family);
            return zudiag_collect_tracert_pingdriver(object);
        }
        zudiag_tracert_close_slot(&probe);
    }

    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    if (servers == nullptr) {
        zudiag_output("tracert_socketdriver_macos: failed to create servers object\n");
        return 3;
    }

    for (int32_t i = 0; i < count; ++i) {
        const zudiag_tracert_target *entry = &entries[i];
        cJSON *traceroute = nullptr;
        const int layout = zudiag_tracert_layout_add_entry(servers, entry, &traceroute);
        switch (layout) {
        case 0:
            break;
        case ZUDIAG_TRACERT_LAYOUT_HOST_FAILED:
            zudiag_output("tracert_socketdriver_macos: get_or_add_server_entry failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED:
            zudiag_output("tracert_socketdriver_macos: address object alloc failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED:
            zudiag_output("tracert_socketdriver_macos: address object population failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED:
            zudiag_output("tracert_socketdriver_macos: ip server object alloc failed for %s\n",
                          entry->ip);
            return layout;
        default:
            zudiag_output("tracert_socketdriver_macos: traceroute array alloc failed for %s\n",
                          entry->ip);
            return ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED;
        }

        const int rc = zudiag_tracert_collect_for_address(entry, traceroute);
        if (rc == -2) {
            zudiag_output("tracert_socketdriver_macos: socket probing unavailable for %s\n",
                          entry->ip);
            return 9;
        }
        if (rc != 0) {
            zudiag_output("tracert_socketdriver_macos: collect_for_address failed for %s rc=%d\n",
                          entry->ip, rc);
            return 10;
        }
    }
    return 0;
}
