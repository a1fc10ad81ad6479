// The Linux error-queue datagram builder together with the reply reader.
// Linux ICMP datagram sockets hand the time-exceeded and unreachable messages
// a probe provokes to the socket's error queue; the driver rebuilds the ICMP
// datagram from the queued record and reads it like any other. Property:
// every time-exceeded or unreachable datagram built for an echo request is
// accepted for that request's hop limit, for no other, and never as an echo
// reply; the other ICMP errors the kernel queues are never echo replies.
//
// Input (FuzzedDataProvider): family, type, code, identifier, hop limit, how
// many bytes the queue returned, the quoted original destination, and the
// capacity of the output buffer.
#include "fuzz_support.h"
#include "network/tracert_socket.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace {

// ICMP error types the kernel puts on the error queue of an ICMP socket.
constexpr uint8_t kQueuedIpv4Types[] = {3, 4, 5, 11, 12};
constexpr uint8_t kQueuedIpv6Types[] = {1, 2, 3, 4};

bool answers_probe(int family, uint8_t type) {
    return family == AF_INET ? (type == 3 || type == 11) : (type == 1 || type == 3);
}

bool queued_type(int family, uint8_t type) {
    if (family == AF_INET) {
        for (uint8_t t : kQueuedIpv4Types) {
            if (t == type) {
                return true;
            }
        }
        return false;
    }
    for (uint8_t t : kQueuedIpv6Types) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int family = input.ConsumeBool() ? AF_INET6 : AF_INET;
    uint8_t type;
    if (input.ConsumeBool()) {
        type = family == AF_INET ? input.PickValueInArray(kQueuedIpv4Types)
                                 : input.PickValueInArray(kQueuedIpv6Types);
    } else {
        type = input.ConsumeIntegral<uint8_t>();
    }
    const uint8_t code = input.ConsumeIntegral<uint8_t>();
    const uint16_t identifier = input.ConsumeIntegral<uint16_t>();
    const int ttl = input.ConsumeBool()
                        ? input.ConsumeIntegralInRange<int>(1, ZUDIAG_TRACERT_MAX_TTL)
                        : input.ConsumeIntegralInRange<int>(1, 0xffff);

    // The echo request as the driver sends it, then whatever else the queue
    // returned behind it (the queue may also return fewer bytes).
    uint8_t request[ZUDIAG_TRACERT_ECHO_SIZE];
    zudiag_tracert_build_echo_request(family, identifier, ttl, request);
    const size_t returned = input.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<uint8_t> tail = input.ConsumeBytes<uint8_t>(
        returned > ZUDIAG_TRACERT_ECHO_SIZE ? returned - ZUDIAG_TRACERT_ECHO_SIZE : 0);
    std::vector<uint8_t> queued(request, request + std::min(returned, ZUDIAG_TRACERT_ECHO_SIZE));
    queued.insert(queued.end(), tail.begin(), tail.end());
    const FuzzBytes queued_bytes(queued.data(), queued.size());

    // The original destination: none, or an address of either family.
    sockaddr_storage destination;
    memset(&destination, 0, sizeof destination);
    const sockaddr *original = nullptr;
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 1: {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&destination);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = input.ConsumeIntegral<uint32_t>();
        original = reinterpret_cast<const sockaddr *>(&destination);
        break;
    }
    case 2: {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&destination);
        v6->sin6_family = AF_INET6;
        std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(16);
        if (!bytes.empty()) {
            memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        }
        original = reinterpret_cast<const sockaddr *>(&destination);
        break;
    }
    default:
        break;
    }

    const size_t capacity = input.ConsumeBool() ? ZUDIAG_TRACERT_RECV_BUFFER_SIZE
                                                : input.ConsumeIntegralInRange<size_t>(0, 100);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    const size_t built = zudiag_tracert_errqueue_datagram(
        family, type, code, original, queued_bytes.data(), queued_bytes.size, out.get(), capacity);

    // Type, code, an IP header and at most the 16 request bytes; nothing when
    // that does not fit.
    const size_t quoted = std::min(queued_bytes.size, ZUDIAG_TRACERT_ECHO_SIZE);
    const size_t expected = 8 + (family == AF_INET ? 20 : 40) + quoted;
    FUZZ_CHECK(built == (expected <= capacity ? expected : 0));
    if (built == 0) {
        return 0;
    }
    FUZZ_CHECK(out[0] == type && out[1] == code);

    const FuzzBytes datagram(out.get(), built);
    int sequence = -7;
    int kind = 7;
    const int read = zudiag_tracert_parse_reply_sequence(family, datagram.data(), datagram.size,
                                                         &sequence, &kind);
    FUZZ_CHECK(read == ZUDIAG_TRACERT_REPLY_UNREADABLE || read == ZUDIAG_TRACERT_REPLY_IGNORED ||
               read == ZUDIAG_TRACERT_REPLY_ACCEPTED);
    // The verdict for this probe: an answer quoting another sequence is not its.
    const int verdict = read == ZUDIAG_TRACERT_REPLY_ACCEPTED && sequence != ttl
                            ? ZUDIAG_TRACERT_REPLY_IGNORED
                            : read;
    if (!queued_type(family, type)) {
        return 0; // a type the kernel never queues: only the verdict set is checked
    }
    FUZZ_CHECK(read != ZUDIAG_TRACERT_REPLY_ACCEPTED || kind != ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY);
    const int other_ttl = ttl == 1 ? 2 : ttl - 1;
    FUZZ_CHECK(read != ZUDIAG_TRACERT_REPLY_ACCEPTED || sequence != other_ttl);
    if (answers_probe(family, type) && quoted >= 8) {
        // The quoted request carries its sequence number: the probe is
        // answered, by the kind of message its type names.
        const bool unreachable = type == (family == AF_INET ? 3 : 1);
        FUZZ_CHECK(verdict == ZUDIAG_TRACERT_REPLY_ACCEPTED &&
                   kind == (unreachable ? ZUDIAG_TRACERT_MESSAGE_UNREACHABLE
                                        : ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED));
    } else {
        FUZZ_CHECK(verdict != ZUDIAG_TRACERT_REPLY_ACCEPTED);
    }
    return 0;
}
