// The ICMP/ICMPv6 reply reader of the socket traceroute driver, on datagrams
// from any router on the path.
//
// Input: byte 0 picks the sender's family (IPv4, IPv6 or another), bytes 1-2
// are the probe's hop limit (big-endian, any 16-bit value), the rest is the
// datagram.
#include "fuzz_support.h"
#include "network/tracert_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

int family_of(uint8_t selector) {
    switch (selector % 3) {
    case 0:
        return AF_INET;
    case 1:
        return AF_INET6;
    default:
        return AF_UNIX; // a sender address of any other family
    }
}

// The reader for the probe with `sequence`: an answer quoting another one is
// ignored, and *kind (may be null) is its kind only when accepted.
int read_reply(int family, const FuzzBytes &datagram, int sequence, int *kind) {
    int quoted = -7;
    int found = -7;
    int verdict = zudiag_tracert_parse_reply_sequence(family, datagram.data(), datagram.size,
                                                      &quoted, &found);
    if (verdict != ZUDIAG_TRACERT_REPLY_ACCEPTED) {
        FUZZ_CHECK(quoted == -1 && found == ZUDIAG_TRACERT_MESSAGE_NONE);
    } else if (quoted != sequence) {
        verdict = ZUDIAG_TRACERT_REPLY_IGNORED;
        found = ZUDIAG_TRACERT_MESSAGE_NONE;
    }
    if (kind != nullptr) {
        *kind = found;
    }
    return verdict;
}

// Whether the reader takes the front of this datagram for an IP header.
bool strips_header(int family, const FuzzBytes &datagram) {
    const uint8_t *d = datagram.data();
    if (family == AF_INET) {
        if (datagram.size < 28 || (d[0] >> 4) != 4) {
            return false;
        }
        const size_t header = static_cast<size_t>(d[0] & 0x0f) * 4;
        return header >= 20 && header + 8 <= datagram.size;
    }
    return datagram.size >= 48 && (d[0] >> 4) == 6;
}

// The kind of answer the ICMP type of an accepted datagram names.
int kind_named(int family, const FuzzBytes &datagram) {
    size_t header = 0;
    if (strips_header(family, datagram)) {
        header = family == AF_INET ? static_cast<size_t>(datagram.data()[0] & 0x0f) * 4 : 40;
    }
    const uint8_t type = datagram.data()[header];
    if (type == (family == AF_INET ? 0 : 129)) {
        return ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY;
    }
    return type == (family == AF_INET ? 3 : 1) ? ZUDIAG_TRACERT_MESSAGE_UNREACHABLE
                                               : ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED;
}

// The datagram as a socket that delivers the IP header hands it over: a
// minimal IPv4 header (0x45) or a fixed IPv6 header in front.
FuzzBytes with_ip_header(int family, const FuzzBytes &datagram) {
    const size_t header = family == AF_INET ? 20 : 40;
    std::unique_ptr<uint8_t[]> joined(new uint8_t[header + datagram.size]);
    memset(joined.get(), 0, header);
    joined[0] = family == AF_INET ? 0x45 : 0x60;
    if (datagram.size != 0) {
        memcpy(joined.get() + header, datagram.data(), datagram.size);
    }
    return FuzzBytes(joined.get(), header + datagram.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const int family = family_of(data[0]);
    const int sequence = data[1] << 8 | data[2];
    const FuzzBytes datagram(data + 3, size - 3);

    int kind = 7;
    const int verdict = read_reply(family, datagram, sequence, &kind);

    // Only the three documented verdicts, and a kind of answer exactly on
    // acceptance: the one its ICMP type names.
    FUZZ_CHECK(verdict == ZUDIAG_TRACERT_REPLY_UNREADABLE ||
               verdict == ZUDIAG_TRACERT_REPLY_IGNORED || verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED);
    FUZZ_CHECK((kind == ZUDIAG_TRACERT_MESSAGE_NONE) == (verdict != ZUDIAG_TRACERT_REPLY_ACCEPTED));
    if (verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED) {
        FUZZ_CHECK(kind == kind_named(family, datagram));
    }

    // Unreadable means too short or a sender of another family, nothing else.
    const bool readable = datagram.size >= 8 && (family == AF_INET || family == AF_INET6);
    FUZZ_CHECK((verdict == ZUDIAG_TRACERT_REPLY_UNREADABLE) == !readable);

    // The kind pointer is optional and changes nothing.
    FUZZ_CHECK(read_reply(family, datagram, sequence, nullptr) == verdict);

    // One datagram answers one hop limit at most.
    if (verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED) {
        FUZZ_CHECK(read_reply(family, datagram, sequence ^ 1, nullptr) ==
                   ZUDIAG_TRACERT_REPLY_IGNORED);
    }

    // A datagram delivered behind its IP header reads as the bare one.
    if (readable && !strips_header(family, datagram)) {
        const FuzzBytes delivered = with_ip_header(family, datagram);
        int delivered_kind = 7;
        FUZZ_CHECK(read_reply(family, delivered, sequence, &delivered_kind) == verdict);
        FUZZ_CHECK(delivered_kind == kind);
    }
    return 0;
}
