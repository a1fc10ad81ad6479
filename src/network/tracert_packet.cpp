// Socket traceroute driver, pure pieces: the echo request, its checksum, the
// reading of a received datagram and the rounding of round-trip times.
#include "network/tracert_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// Builds echo requests that carry the hop limit as their sequence number, and reads that number
// back from replies and from the request quoted in ICMP errors. This is how an answer finds its
// hop without a table. The checksum serves the IPv4 request only, and nothing here keeps state.
uint16_t zudiag_tracert_checksum(const uint8_t *packet) {
    uint32_t sum = 0;
    for (size_t i = 0; i < ZUDIAG_TRACERT_ECHO_SIZE; i += 2) {
        sum += static_cast<uint32_t>(packet[i]) << 8 | packet[i + 1];
    }
    // One fold can carry again: 0x1fffe becomes 0x10000, then 1.
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

void zudiag_tracert_build_echo_request(int family, uint16_t identifier, int ttl, uint8_t *packet) {
    // The checksum field must be zero while the sum is taken.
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
        // For identifier 0x1234 and ttl 5 the words 0x0800, 0x1234, 5 and 5 add up to 0x1a3e, so
        // 0xe5c1 is stored, high byte first.
        packet[2] = static_cast<uint8_t>(checksum >> 8);
        packet[3] = static_cast<uint8_t>(checksum & 0xff);
    }
}

int zudiag_tracert_parse_reply_sequence(int sender_family, const uint8_t *datagram, size_t length,
                                        int *sequence_out, int *kind_out) {
    *sequence_out = -1;
    *kind_out = ZUDIAG_TRACERT_MESSAGE_NONE;
    if (datagram == nullptr || length < 8) {
        return ZUDIAG_TRACERT_REPLY_UNREADABLE;
    }
    const uint8_t *message = datagram;
    size_t message_length = length;
    size_t sequence_offset = 0;
    int kind = ZUDIAG_TRACERT_MESSAGE_NONE;

    if (sender_family == AF_INET) {
        // The datagram may start with its IP header. The ICMP types accepted below have a high
        // nibble of 0, so they are not mistaken for version 4.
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
            kind = ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY;
        } else if (type == 3 || type == 11) {
            if (message_length < 36) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            const size_t quoted = static_cast<size_t>(message[8] & 0x0f) * 4;
            if (quoted < 20 || quoted + 16 > message_length) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            // Skips the ICMP header and the quoted IP header to the quoted request's sequence:
            // with a 20-byte header it is at 34, inside the 36 bytes required above.
            sequence_offset = 8 + quoted + 6;
            kind = type == 3 ? ZUDIAG_TRACERT_MESSAGE_UNREACHABLE
                             : ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED;
        } else {
            return ZUDIAG_TRACERT_REPLY_IGNORED;
        }
    } else if (sender_family == AF_INET6) {
        // Type 129 has a high nibble of 8, and types 1 and 3 have 0, so a 6 here means an IPv6
        // header.
        if (length >= 48 && (datagram[0] >> 4) == 6) {
            message += 40;
            message_length -= 40;
        }
        const uint8_t type = message[0];
        if (type == 129) {
            sequence_offset = 6;
            kind = ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY;
        } else if (type == 1 || type == 3) {
            if (message_length < 56 || (message[8] >> 4) != 6) {
                return ZUDIAG_TRACERT_REPLY_IGNORED;
            }
            // 8 bytes of ICMPv6 header, 40 of quoted IPv6 header and 6 into the quoted request.
            sequence_offset = 54;
            kind = type == 1 ? ZUDIAG_TRACERT_MESSAGE_UNREACHABLE
                             : ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED;
        } else {
            return ZUDIAG_TRACERT_REPLY_IGNORED;
        }
    } else {
        return ZUDIAG_TRACERT_REPLY_UNREADABLE;
    }

    *sequence_out = message[sequence_offset] << 8 | message[sequence_offset + 1];
    *kind_out = kind;
    return ZUDIAG_TRACERT_REPLY_ACCEPTED;
}

// Rounds to the nearest millisecond: 1499999 ns gives 1 and 1500000 gives 2. A receive time before
// the send time gives 0.
uint32_t zudiag_tracert_roundtrip_millis(int64_t sent_ns, int64_t received_ns) {
    if (received_ns < sent_ns) {
        return 0;
    }
    return static_cast<uint32_t>((received_ns - sent_ns + 500000) / 1000000);
}
