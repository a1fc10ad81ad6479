// Socket traceroute driver: packet bytes, checksum, reply reader, rounding,
// the error-queue conversion, destinations, and the socket code on loopback
// inside a private network namespace.
#include "frame/json_ptr.h"
#include "frame/output_log.h"
#include "network/tracert_loop.h"
#include "network/tracert_schedule.h"
#include "network/tracert_socket.h"
#include "support/progress_cancel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The builder under test makes the packets for the reader tests too, so those check that both
// sides agree; EchoRequestBytes is what pins the bytes themselves. The hop limit travels as the
// sequence number: ttl 7 puts 0, 7 into bytes 6 and 7.
Bytes echo(int family, int ttl, uint16_t id = 0x4242) {
    Bytes packet(ZUDIAG_TRACERT_ECHO_SIZE);
    zudiag_tracert_build_echo_request(family, id, ttl, packet.data());
    return packet;
}

// ICMP echo reply (type 0 or 129) to the request for ttl.
Bytes echo_reply(int family, int ttl) {
    Bytes packet = echo(family, ttl);
    // The type byte alone changes, so an IPv4 reply keeps the checksum of the request and no
    // longer verifies. The reader table still expects it to be accepted: the reader's verdict must
    // not depend on the checksum.
    packet[0] = family == AF_INET6 ? 129 : 0;
    return packet;
}

// The low four bits of the first byte give the header length in 32-bit words: 0x45 makes 20 bytes,
// 0x46 makes 24. A value below 5 still gets 20 bytes, so 0x44 yields a full-sized header that
// claims to be 16 long.
Bytes ipv4_header(uint8_t version_ihl = 0x45) {
    Bytes header(static_cast<size_t>(version_ihl & 0x0f) * 4 < 20
                     ? 20
                     : static_cast<size_t>(version_ihl & 0x0f) * 4);
    header[0] = version_ihl;
    // Byte 9 of an IPv4 header is the protocol, and 1 is ICMP.
    header[9] = 1;
    return header;
}

// The fixed IPv6 header is 40 bytes, with version 6 in the high half of byte 0 and the next-header
// field in byte 6, where 58 means ICMPv6.
Bytes ipv6_header() {
    Bytes header(40);
    header[0] = 0x60;
    header[6] = 58;
    return header;
}

// Joins the parts in order. In the calls below {0x4f} is one byte of that value, because a braced
// list is read as elements, while Bytes(27) is 27 zero bytes; together they make a 28-byte
// datagram.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// ICMP error of type/code quoting header and the first request_bytes of the
// echo request for ttl.
Bytes icmp_error(uint8_t type, const Bytes &quoted_header, int family, int ttl,
                 size_t request_bytes = 16) {
    // The ICMP error header is 8 bytes and only its type is set here; code, checksum and the rest
    // stay 0. With 16 quoted request bytes the whole is 8 + 20 + 16 = 44 bytes for IPv4 and 8 + 40
    // + 16 = 64 for IPv6.
    Bytes head(8);
    head[0] = type;
    Bytes request = echo(family, ttl);
    // Cutting to 8 bytes still leaves the sequence in bytes 6 and 7, so such a short quote can be
    // matched to its probe. Anything shorter would lose part of it.
    request.resize(request_bytes);
    return cat({head, quoted_header, request});
}

// Takes its argument by value, so the caller's sample stays whole and can be cut again at another
// length.
Bytes truncated(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

// Runs the reader on an exactly sized heap copy, so an over-read shows up
// under AddressSanitizer; an answer quoting another sequence than `expected`
// is ignored, and *kind is its kind only when accepted.
int parse(int family, const Bytes &datagram, int expected, int *kind = nullptr) {
    // An empty datagram gets a block of one byte, but the length handed to the reader stays 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size() ? datagram.size() : 1]);
    if (!datagram.empty()) {
        std::memcpy(exact.get(), datagram.data(), datagram.size());
    }
    // Both results start at -7, a value the checks below do not accept, so a reader that rejects a
    // datagram and leaves its outputs untouched is caught.
    int sequence = -7;
    int found = -7;
    int verdict = zudiag_tracert_parse_reply_sequence(family, exact.get(), datagram.size(),
                                                      &sequence, &found);
    if (verdict != ZUDIAG_TRACERT_REPLY_ACCEPTED) {
        EXPECT_EQ(-1, sequence);
        EXPECT_EQ(ZUDIAG_TRACERT_MESSAGE_NONE, found);
    } else if (sequence != expected) {
        // The sequence is matched here and not in the reader, which accepts any well-formed answer
        // and reports whose it is. The "wrong sequence" and "other sequence" rows of the table get
        // their verdict from this branch.
        verdict = ZUDIAG_TRACERT_REPLY_IGNORED;
        found = ZUDIAG_TRACERT_MESSAGE_NONE;
    }
    if (kind != nullptr) {
        *kind = found;
    }
    return verdict;
}

// Builds the string from pointer and length and owns its copy, so the text stays valid after a
// later reset of the log.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

TEST(TracertSocketPacket, ChecksumVectors) {
    // The checksum function takes no length, so each packet here must be exactly one echo request
    // long, 16 bytes.
    struct Case {
        Bytes packet;
        uint16_t expected;
    };
    // Each expected value is the inverted one's complement sum of eight big-endian words. For the
    // echo request: 0x0800 + 0x1234 + 1 + 1 = 0x1a36, inverted 0xe5c9. For the last row: the sum
    // 0x3fffe folds to 0xfffe + 3 = 0x10001, which carries again and folds to 2, inverted 0xfffd.
    // A single fold would get this one wrong.
    const std::vector<Case> cases = {
        {Bytes(16, 0x00), 0xffff},
        {Bytes(16, 0xff), 0x0000},
        // The worked example of RFC 1071, padded with zero words.
        {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0, 0, 0, 0, 0, 0, 0, 0}, 0x220d},
        // An echo request, id 0x1234, sequence and payload 1.
        {{0x08, 0, 0, 0, 0x12, 0x34, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 0xe5c9},
        // Carries that need two folds.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 2}, 0xfffd},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, zudiag_tracert_checksum(c.packet.data()));
    }
}

TEST(TracertSocketPacket, EchoRequestBytes) {
    // The two bytes of the id differ, so a swapped byte order would show.
    const Bytes v4 = echo(AF_INET, 5, 0xabcd);
    Bytes expected_v4 = {0x08, 0, 0, 0, 0xab, 0xcd, 0, 5, 0, 5, 0, 0, 0, 0, 0, 0};
    // The sum is taken while the checksum field is still 0, then stored high byte first. Here
    // 0x0800 + 0xabcd + 5 + 5 = 0xb3d7, inverted 0x4c28, so bytes 2 and 3 become 0x4c and 0x28.
    const uint16_t sum = zudiag_tracert_checksum(expected_v4.data());
    expected_v4[2] = sum >> 8;
    expected_v4[3] = sum & 0xff;
    EXPECT_EQ(expected_v4, v4);
    EXPECT_EQ(0, zudiag_tracert_checksum(v4.data())); // a correct checksum verifies to 0

    const Bytes v6 = echo(AF_INET6, 30, 0x0102);
    // The checksum bytes of an ICMPv6 request stay 0. That checksum also covers the source and
    // destination addresses, which the builder is not given.
    const Bytes expected_v6 = {128, 0, 0, 0, 0x01, 0x02, 0, 30, 0, 30, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected_v6, v6);
}

TEST(TracertSocketReader, Table) {
    constexpr int R = ZUDIAG_TRACERT_REPLY_ACCEPTED;
    constexpr int I = ZUDIAG_TRACERT_REPLY_IGNORED;
    constexpr int U = ZUDIAG_TRACERT_REPLY_UNREADABLE;
    constexpr int ECHO = ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY;
    constexpr int EXCEEDED = ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED;
    constexpr int UNREACHABLE = ZUDIAG_TRACERT_MESSAGE_UNREACHABLE;
    const Bytes v4_exceeded = icmp_error(11, ipv4_header(), AF_INET, 7);
    const Bytes v6_exceeded = icmp_error(3, ipv6_header(), AF_INET6, 7);
    // Byte 8 is the first byte of the quoted header, right after the 8-byte ICMPv6 header. Setting
    // it to 0x45 puts an IPv4 version into an otherwise valid IPv6 error.
    Bytes wrong_quoted_version = v6_exceeded;
    wrong_quoted_version[8] = 0x45;
    // Fills a whole receive buffer. It begins like a plain 20-byte IPv4 header, but the type byte
    // behind that header is 0xee, which is none of the message types the reader takes.
    Bytes big_junk(ZUDIAG_TRACERT_RECV_BUFFER_SIZE, 0xee);
    big_junk[0] = 0x45;
    // A row holds the verdict and kind that parse() must give when probe 7 is expected. A datagram
    // that is not accepted has no kind, written as 0.
    struct Case {
        const char *name;
        int family;
        Bytes datagram;
        int verdict;
        int kind;
    };
    // Many rows sit one byte below a limit: 27 = 20 + 7 misses a full ICMP header behind the IP
    // header, 35 = 8 + 20 + 7 and 55 = 8 + 40 + 7 miss the last quoted byte of the sequence. A
    // bare datagram under 8 bytes is unreadable, while the same shortage behind a header is only
    // ignored. Type 3 means unreachable in IPv4 but time exceeded in IPv6, so the family must
    // decide.
    const std::vector<Case> cases = {
        {"v4 echo reply, no header", AF_INET, echo_reply(AF_INET, 7), R, ECHO},
        {"v4 echo reply with header", AF_INET, cat({ipv4_header(), echo_reply(AF_INET, 7)}), R,
         ECHO},
        {"v4 echo reply with options", AF_INET, cat({ipv4_header(0x46), echo_reply(AF_INET, 7)}), R,
         ECHO},
        {"v4 header length below 20", AF_INET, cat({ipv4_header(0x44), echo_reply(AF_INET, 7)}), I,
         0},
        {"v4 header length past the end", AF_INET, cat({{0x4f}, Bytes(27)}), I, 0},
        {"v4 27 bytes beginning like a header", AF_INET, cat({{0x45}, Bytes(26)}), I, 0},
        {"v4 wrong sequence", AF_INET, echo_reply(AF_INET, 8), I, 0},
        {"v4 echo request", AF_INET, echo(AF_INET, 7), I, 0},
        {"v4 7 bytes", AF_INET, truncated(echo_reply(AF_INET, 7), 7), U, 0},
        {"v4 empty", AF_INET, Bytes(), U, 0},
        {"v4 time exceeded", AF_INET, v4_exceeded, R, EXCEEDED},
        {"v4 time exceeded with header", AF_INET, cat({ipv4_header(), v4_exceeded}), R, EXCEEDED},
        {"v4 unreachable, 8 quoted bytes", AF_INET, icmp_error(3, ipv4_header(), AF_INET, 7, 8), R,
         UNREACHABLE},
        {"v4 time exceeded, 35 bytes", AF_INET, truncated(v4_exceeded, 35), I, 0},
        {"v4 time exceeded, quoted header below 20", AF_INET,
         icmp_error(11, ipv4_header(0x44), AF_INET, 7), I, 0},
        {"v4 time exceeded, quoted header past the end", AF_INET,
         icmp_error(11, cat({{0x4f}, Bytes(19)}), AF_INET, 7), I, 0},
        {"v4 time exceeded, other sequence", AF_INET, icmp_error(11, ipv4_header(), AF_INET, 6), I,
         0},
        {"v4 redirect", AF_INET, icmp_error(5, ipv4_header(), AF_INET, 7), I, 0},
        {"v4 oversized junk", AF_INET, big_junk, I, 0},
        {"v6 echo reply", AF_INET6, echo_reply(AF_INET6, 7), R, ECHO},
        {"v6 echo reply with header", AF_INET6, cat({ipv6_header(), echo_reply(AF_INET6, 7)}), R,
         ECHO},
        {"v6 echo reply, wrong sequence", AF_INET6, echo_reply(AF_INET6, 9), I, 0},
        {"v6 time exceeded (3)", AF_INET6, v6_exceeded, R, EXCEEDED},
        {"v6 time exceeded, 8 quoted bytes", AF_INET6, icmp_error(3, ipv6_header(), AF_INET6, 7, 8),
         R, EXCEEDED},
        {"v6 unreachable (1) with header", AF_INET6,
         cat({ipv6_header(), icmp_error(1, ipv6_header(), AF_INET6, 7)}), R, UNREACHABLE},
        {"v6 time exceeded, 55 bytes", AF_INET6, truncated(v6_exceeded, 55), I, 0},
        {"v6 time exceeded, quoted header not v6", AF_INET6, wrong_quoted_version, I, 0},
        {"v6 echo request", AF_INET6, echo(AF_INET6, 7), I, 0},
        {"v6 7 bytes", AF_INET6, truncated(echo_reply(AF_INET6, 7), 7), U, 0},
        {"other family", AF_UNIX, echo_reply(AF_INET, 7), U, 0},
    };
    for (const Case &c : cases) {
        int kind = -1;
        EXPECT_EQ(c.verdict, parse(c.family, c.datagram, 7, &kind)) << c.name;
        EXPECT_EQ(c.kind, kind) << c.name;
    }
}

// Header lengths of 24 and 28 bytes make the IPv4 sample 24 + 8 + 28 + 16 = 76 bytes long, so the
// cuts also fall inside the options of both the outer and the quoted header.
TEST(TracertSocketReader, NoPrefixReadsPastItsEnd) {
    // Every cut of valid datagrams: the reader must stay inside the bytes.
    const std::vector<std::pair<int, Bytes>> samples = {
        {AF_INET, cat({ipv4_header(0x46), icmp_error(11, ipv4_header(0x47), AF_INET, 7)})},
        {AF_INET6, cat({ipv6_header(), icmp_error(1, ipv6_header(), AF_INET6, 7)})},
    };
    for (const auto &sample : samples) {
        // Runs from the empty datagram up to and including the full sample. The exact heap copy in
        // parse() is what makes a read past the cut visible.
        for (size_t length = 0; length <= sample.second.size(); ++length) {
            const int verdict = parse(sample.first, truncated(sample.second, length), 7);
            // Any of the three verdicts will do here; which cut deserves which one is left to the
            // table above.
            EXPECT_TRUE(verdict >= -1 && verdict <= 1);
        }
    }
}

// Times are in nanoseconds and round half up to whole milliseconds: 12499999 gives 12 and 12500000
// gives 13. It is the difference that gets rounded, so a start other than 0 must not change the
// result.
TEST(TracertSocketReader, RoundTripRounding) {
    EXPECT_EQ(12u, zudiag_tracert_roundtrip_millis(0, 12499999));
    EXPECT_EQ(13u, zudiag_tracert_roundtrip_millis(0, 12500000));
    EXPECT_EQ(13u, zudiag_tracert_roundtrip_millis(1000000000, 1012500000));
    EXPECT_EQ(0u, zudiag_tracert_roundtrip_millis(0, 499999));
    EXPECT_EQ(1u, zudiag_tracert_roundtrip_millis(0, 500000));
    EXPECT_EQ(0u, zudiag_tracert_roundtrip_millis(50, 50));
    // A negative difference must become 0; carried into an unsigned result it would turn into a
    // huge round trip.
    EXPECT_EQ(0u, zudiag_tracert_roundtrip_millis(100, 99)); // received before sent
}

TEST(TracertSocketErrorQueue, QueuedErrorsBecomeReadableDatagrams) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.8.7", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::9", &v6.sin6_addr);
    // The length is what the rebuilt datagram must have: 8 bytes of ICMP header, 20 or 40 of
    // quoted IP header, and at most 16 of the request. So 8 request bytes make 36 for IPv4 and 56
    // for IPv6.
    struct Case {
        int family;
        uint8_t type;
        const sockaddr *destination;
        size_t request_bytes;
        size_t length;
    };
    const std::vector<Case> cases = {
        {AF_INET, 11, reinterpret_cast<sockaddr *>(&v4), 16, 44},
        {AF_INET, 3, reinterpret_cast<sockaddr *>(&v4), 8, 36},
        {AF_INET, 11, nullptr, 40, 44}, // more than the request: cut to 16
        {AF_INET6, 3, reinterpret_cast<sockaddr *>(&v6), 16, 64},
        {AF_INET6, 1, reinterpret_cast<sockaddr *>(&v6), 8, 56},
    };
    for (const Case &c : cases) {
        Bytes request = echo(c.family, 7);
        // Resizing works both ways: 8 cuts the request short, 40 pads it with zeros beyond its
        // real size.
        request.resize(c.request_bytes, 0);
        uint8_t out[ZUDIAG_TRACERT_RECV_BUFFER_SIZE];
        const size_t length = zudiag_tracert_errqueue_datagram(
            c.family, c.type, 0, c.destination, request.data(), request.size(), out, sizeof out);
        ASSERT_EQ(c.length, length);
        EXPECT_EQ(c.type, out[0]);
        // The rebuilt bytes go through the same reader as a received datagram, so both kinds of
        // answer can share one path from there on.
        int kind = -1;
        EXPECT_EQ(ZUDIAG_TRACERT_REPLY_ACCEPTED,
                  parse(c.family, Bytes(out, out + length), 7, &kind));
        // The same number differs by family: unreachable is type 3 in IPv4 and type 1 in IPv6.
        const bool unreachable = c.type == (c.family == AF_INET ? 3 : 1);
        EXPECT_EQ(unreachable ? ZUDIAG_TRACERT_MESSAGE_UNREACHABLE
                              : ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED,
                  kind);
        // Asking for probe 8 must fail, which shows that the quoted sequence really is the 7 of
        // the request.
        EXPECT_EQ(ZUDIAG_TRACERT_REPLY_IGNORED, parse(c.family, Bytes(out, out + length), 8));
        if (c.destination != nullptr && c.family == AF_INET) {
            // The quoted header starts at byte 8, and the IPv4 destination address is at offset 16
            // within it.
            EXPECT_EQ(0, std::memcmp(out + 8 + 16, &v4.sin_addr, 4));
        }
        if (c.destination != nullptr && c.family == AF_INET6) {
            // In an IPv6 header the destination is the last 16 bytes, from offset 24.
            EXPECT_EQ(0, std::memcmp(out + 8 + 24, &v6.sin6_addr, 16));
        }
    }
    // One byte less than the 44 a full IPv4 result needs. The conversion must return 0 and not a
    // shortened datagram.
    uint8_t small[43];
    const Bytes request = echo(AF_INET, 7);
    EXPECT_EQ(0u, zudiag_tracert_errqueue_datagram(AF_INET, 11, 0, nullptr, request.data(), 16,
                                                   small, sizeof small));
    EXPECT_EQ(0u, zudiag_tracert_errqueue_datagram(AF_UNIX, 11, 0, nullptr, request.data(), 16,
                                                   small, sizeof small));
}

// ---- Socket code, on loopback in a private network namespace ----------------

// Runs body in a child process inside a fresh network namespace with only a
// loopback device (up), ping_group_range opened or left closed, and returns
// what body returned; the child's failures come back as text.
std::string in_private_namespace(bool open_ping_range, const std::function<std::string()> &body) {
    // The child's memory is its own after the fork, so its log and results reach the parent
    // through this pipe only.
    int out[2];
    if (pipe(out) != 0) {
        return "pipe failed";
    }
    const pid_t child = fork();
    if (child < 0) {
        close(out[0]);
        close(out[1]);
        return "fork failed";
    }
    if (child == 0) {
        close(out[0]);
        std::string result;
        // Done in the child, so the test process keeps its own network. Creating a namespace needs
        // privileges that may be absent; the "SKIP:" prefix then tells the calling test to skip
        // instead of fail.
        if (unshare(CLONE_NEWNET) != 0) {
            result = "SKIP: cannot create a network namespace";
        } else {
            // A socket belongs to the namespace it was created in, so this one must be opened
            // after unshare to reach the new loopback device. It serves only as a handle for the
            // ioctl.
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            // The loopback device of a new namespace starts out down, and no packet would pass
            // before it is brought up.
            request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            const bool up = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
            if (fd >= 0) {
                close(fd);
            }
            FILE *range = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
            if (range != nullptr) {
                // The range lists the groups that may open ICMP datagram sockets. "0 2147483647"
                // admits them all; "1 0" is an empty range, as its start lies above its end.
                std::fputs(open_ping_range ? "0 2147483647" : "1 0", range);
                std::fclose(range);
            }
            if (!up || range == nullptr) {
                result = "namespace set-up failed";
            } else {
                // The fork copied whatever the parent had logged so far; without this reset it
                // would appear in the compared text.
                zudiag_output_reset();
                result = body();
            }
        }
        const char *data = result.data();
        size_t left = result.size();
        // A write to a pipe may take only part of the data, so the rest is sent in further rounds.
        // On an error the loop gives up, and the parent sees a shortened text.
        while (left > 0) {
            const ssize_t n = write(out[1], data, left);
            if (n <= 0) {
                break;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        // Leaves at once, without the exit handlers and buffered output inherited from the parent,
        // and without returning into the test runner, which would run the remaining tests a second
        // time.
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the data.
    close(out[1]);
    std::string result;
    char buffer[4096];
    ssize_t n;
    // The pipe is drained before waiting for the child. The other way round, a text larger than
    // the pipe's buffer would leave both processes waiting for each other.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Reaps the child; its status is not looked at. A child that died before writing leaves an
    // empty text, which matches no test's expectation.
    waitpid(child, &status, 0);
    return result;
}

// The hop list of one address as "ttl ip ms|..." plus the rc and the log.
std::string trace(const char *ip, int family) {
    zudiag_tracert_target target{};
    std::strcpy(target.host, ip);
    // Host and address are the same text here, so no name lookup is involved and the log lines
    // name the address itself.
    std::strcpy(target.ip, ip);
    target.family = family;
    cJSON *hops = cJSON_CreateArray();
    int failed = -1;
    const int rc = zudiag_tracert_socket_measure(
        &target, 1, &hops, zudiag_clock_ns() + ZUDIAG_TRACERT_BUDGET_NS, &failed);
    std::string text = "rc=" + std::to_string(rc) + "\n";
    cJSON *hop = nullptr;
    cJSON_ArrayForEach(hop, hops) {
        // Answered hops show "fast" for a time below a second, "*" hops their 0.
        const std::string hop_ip = cJSON_GetObjectItem(hop, "ip")->valuestring;
        const int millis = cJSON_GetObjectItem(hop, "roundtrip_millis")->valueint;
        text += std::to_string(cJSON_GetObjectItem(hop, "ttl")->valueint) + " " + hop_ip + " " +
                (hop_ip != "*" && millis < 1000 ? std::string("fast") : std::to_string(millis)) +
                "\n";
    }
    cJSON_Delete(hops);
    // The log has to be read here, inside the child, because the parent's log buffer never sees
    // these lines.
    return text + "log:\n" + log_text();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper. Used in a loop, it ends the whole test at the first skip.
#define SKIP_UNLESS_NAMESPACE(result)                                                              \
    do {                                                                                           \
        if ((result).rfind("SKIP:", 0) == 0) {                                                     \
            GTEST_SKIP() << (result);                                                              \
        }                                                                                          \
    } while (0)

TEST(TracertSocketLoopback, DestinationAnswersAtHopOne) {
    for (const auto &[ip, family] : {std::pair<const char *, int>{"127.0.0.1", AF_INET},
                                     std::pair<const char *, int>{"::1", AF_INET6}}) {
        const std::string result = in_private_namespace(true, [&] { return trace(ip, family); });
        SKIP_UNLESS_NAMESPACE(result);
        // The list ends with the hop at which the destination itself answers, so there is a single
        // line, and a clean run logs nothing.
        EXPECT_EQ("rc=0\n1 " + std::string(ip) + " fast\nlog:\n", result) << ip;
    }
}

TEST(TracertSocketLoopback, RefusedProbesRecordTheAddressAndGoOn) {
    // The system refuses ICMP sockets (closed ping_group_range): the address
    // is recorded with its silent hops; nothing fails.
    const std::string result =
        in_private_namespace(false, [] { return trace("127.0.0.1", AF_INET); });
    SKIP_UNLESS_NAMESPACE(result);
    // Four silent hops in a row end the list. Although each of them had no answer, the two log
    // lines appear once, for the first hop limit.
    EXPECT_EQ("rc=0\n1 * 0\n2 * 0\n3 * 0\n4 * 0\nlog:\ntracert_socketdriver_macos: backend "
              "unavailable during submit for 127.0.0.1 ttl=1\n"
              "tracert_socketdriver_macos: socket probing unavailable for 127.0.0.1\n",
              result);
}

TEST(TracertSocketLoopback, SeveralAddressesAtOnce) {
    const std::string result = in_private_namespace(true, [] {
        const std::vector<std::pair<const char *, int>> addresses = {
            {"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"127.0.0.2", AF_INET}};
        // The vector zeroes its elements, so fields not set below start at 0.
        std::vector<zudiag_tracert_target> targets(addresses.size());
        std::vector<cJSON *> lists;
        for (size_t i = 0; i < addresses.size(); ++i) {
            std::strcpy(targets[i].host, addresses[i].first);
            std::strcpy(targets[i].ip, addresses[i].first);
            targets[i].family = addresses[i].second;
            lists.push_back(cJSON_CreateArray());
        }
        int failed = -1;
        const int rc = zudiag_tracert_socket_measure(targets.data(), 3, lists.data(),
                                                     zudiag_clock_ns() + 60000000000LL, &failed);
        std::string text = "rc=" + std::to_string(rc) + "\n";
        for (cJSON *list : lists) {
            // Results must stay in the list of their own target, whichever answer arrives first,
            // so each list is checked for one hop with its own address. An empty list would show
            // as "-".
            cJSON *hop = cJSON_GetArrayItem(list, 0);
            text += std::to_string(cJSON_GetArraySize(list)) + " " +
                    (hop ? cJSON_GetObjectItem(hop, "ip")->valuestring : "-") + "\n";
            cJSON_Delete(list);
        }
        return text + "log:\n" + log_text();
    });
    SKIP_UNLESS_NAMESPACE(result);
    EXPECT_EQ("rc=0\n1 127.0.0.1\n1 ::1\n1 127.0.0.2\nlog:\n", result);
}

TEST(TracertSocketLoopback, CancelClosesEverySocketInFlight) {
    // The destination ignores echo requests, so the first window of probes is
    // still in flight when the player cancels, at the frame's third look.
    const std::string result = in_private_namespace(true, [] {
        // This switch belongs to the namespace, so the silence ends with the child and does not
        // reach the host.
        FILE *ignore = std::fopen("/proc/sys/net/ipv4/icmp_echo_ignore_all", "w");
        if (ignore == nullptr) {
            return std::string("cannot silence the destination");
        }
        std::fputs("1", ignore);
        std::fclose(ignore);
        // dup returns the lowest free descriptor number. If the run leaves a socket open in that
        // place, the second dup further down gets a higher number and the text ends in "leaked".
        const int before = dup(0);
        close(before);
        std::string text;
        {
            // The inner block ends this object's life, and with it the cancelling, before the
            // descriptors are compared.
            QdtCancelAfterLooks cancel(2);
            text = trace("127.0.0.1", AF_INET);
        }
        const int after = dup(0);
        close(after);
        return text + (after == before ? "closed" : "leaked");
    });
    SKIP_UNLESS_NAMESPACE(result);
    // A cancelled measurement returns 1 and leaves the list empty: hops still waiting for an
    // answer are not recorded as "*".
    EXPECT_EQ("rc=1\nlog:\nclosed", result);
}

// A progress display that records every text line and cancels the run at
// the first look after the sampling window's line was shown.
struct CancelInTheWindow {
    // The renderer's callbacks capture nothing and can reach static members only. The test fills
    // them inside the forked child, so the parent's copies stay empty.
    static inline std::vector<std::string> g_texts;
    // A made-up clock in milliseconds, moved on by the test instead of by real time.
    static inline int64_t g_now = 0;
    static inline const zudiag_progress_renderer g_renderer = {
        [] { return true; },
        [](int, const char *text) {
            g_texts.emplace_back(text);
            return true;
        },
        [] {
            for (const std::string &text : g_texts) {
                // Only the start of the line is compared, as its end holds the seconds left and
                // changes while the window runs.
                if (text.rfind("Measuring the connection quality", 0) == 0) {
                    return 1;
                }
            }
            return 0;
        },
        nullptr,
        [](bool) {},
    };
};

TEST(TracertSocketLoopback, CancelEndsTheSamplingWindow) {
    // The list of 127.0.0.1 is done at once; then the window shows its time
    // left, and Cancel ends it there: no figures are written, no socket is
    // left open, and the run does not wait for the window's end.
    const std::string result = in_private_namespace(true, [] {
        const zudiag_json_ptr document(cJSON_Parse(R"({"GameServers": [{"ip": "127.0.0.1"}]})"));
        zudiag_tracert_input input;
        input.document = document.get();
        input.window_seconds = 20;
        // Every reading moves this clock on by one poll interval, so the display sees time pass
        // without the test having to wait for it.
        zudiag_progress_start(&CancelInTheWindow::g_renderer, [] {
            return CancelInTheWindow::g_now += ZUDIAG_PROGRESS_POLL_INTERVAL_MS;
        });
        const int before = dup(0);
        close(before);
        cJSON *object = cJSON_CreateObject();
        const int64_t started = zudiag_clock_ns();
        const int rc = zudiag_collect_tracert_socketdriver(object, input);
        const int64_t took_ms = (zudiag_clock_ns() - started) / 1000000;
        zudiag_progress_finish();
        zudiag_progress_start(nullptr);
        const int after = dup(0);
        close(after);
        // Results are nested by host and then by address; for a target given as an address both
        // keys are the same text.
        cJSON *address = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(object, "servers"), "127.0.0.1"), "127.0.0.1");
        std::string text = "rc=" + std::to_string(rc) + "\n";
        for (const std::string &line : CancelInTheWindow::g_texts) {
            text += line + "\n";
        }
        // The window would last 20 s, so an end within 3 s shows that the cancel cut it short. The
        // margin leaves room for a slow machine.
        text += std::string(cJSON_GetObjectItem(address, "verdict") ? "verdict" : "no verdict") +
                (after == before ? ", closed" : ", leaked") +
                (took_ms < 3000 ? ", soon" : ", late");
        cJSON_Delete(object);
        return text;
    });
    SKIP_UNLESS_NAMESPACE(result);
    // Cancelling inside the window still gives 0: the route was already complete, and only the
    // quality verdict is left out.
    EXPECT_EQ("rc=0\n"
              "Tracing the route to game server 1 of 1\n"
              "Tracing the route to game server 1 of 1\n"
              "Measuring the connection quality, 20 s left\n"
              "no verdict, closed, soon",
              result);
}

TEST(TracertSocketLoopback, DescriptorLimitCostsEachHopItsProbeOnly) {
    const std::string result = in_private_namespace(true, [] {
        // No descriptor left for a probe socket: a passing failure. Each hop
        // limit is tried again a little later, then recorded as "*"; the
        // address is measured to its end and the limit logged once for it.
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit old_limit{};
        getrlimit(RLIMIT_NOFILE, &old_limit);
        rlimit limit = old_limit;
        // A limit of n allows the descriptors 0 to n - 1. If the lowest free number is 5, then 0
        // to 4 are taken and a limit of 5 leaves none for a new socket. Only the soft limit is
        // lowered, so it can be raised again without privileges.
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
        std::string text = trace("127.0.0.1", AF_INET);
        // The old limit comes back before the child goes on to hand over its result.
        setrlimit(RLIMIT_NOFILE, &old_limit);
        return text;
    });
    SKIP_UNLESS_NAMESPACE(result);
    // Error 24 is EMFILE on Linux, the per-process descriptor limit. Unlike a refused ICMP socket,
    // it does not mark socket probing as unavailable for the address.
    EXPECT_EQ("rc=0\n1 * 0\n2 * 0\n3 * 0\n4 * 0\nlog:\n"
              "tracert_socketdriver_macos: socket limit reached ttl=1 errno=24\n",
              result);
}

TEST(TracertSocketLoopback, NoRouteRecordsAnUnansweredAddress) {
    // Only loopback exists: the kernel refuses the send, nothing leaves.
    for (const auto &[ip, family] : {std::pair<const char *, int>{"10.1.2.3", AF_INET},
                                     std::pair<const char *, int>{"fd00:dead::1", AF_INET6}}) {
        const std::string result = in_private_namespace(true, [&] { return trace(ip, family); });
        SKIP_UNLESS_NAMESPACE(result);
        // Error 101 is ENETUNREACH on Linux. The failed send is logged for the first hop limit and
        // not repeated for the other three.
        EXPECT_EQ("rc=0\n1 * 0\n2 * 0\n3 * 0\n4 * 0\nlog:\ntracert_socketdriver_macos: sendto "
                  "failed for " +
                      std::string(ip) + " ttl=1 errno=101\n",
                  result)
            << ip;
    }
}

TEST(TracertSocketCollector, AddressesAfterTheBudgetGetAnEmptyListAndALogLine) {
    // The budget ran out before anything started: nothing is sent, each
    // address is named once in the log, and the measurement still succeeds.
    zudiag_output_reset();
    zudiag_tracert_target targets[2] = {{"a", "192.0.2.1", AF_INET},
                                        {"b", "2001:db8::1", AF_INET6}};
    cJSON *lists[2] = {cJSON_CreateArray(), cJSON_CreateArray()};
    int failed = -1;
    // The deadline is one nanosecond in the past. No namespace is needed, since no packet may be
    // sent; both lists must stay empty, without even "*" hops.
    EXPECT_EQ(0, zudiag_tracert_socket_measure(targets, 2, lists, zudiag_clock_ns() - 1, &failed));
    EXPECT_EQ(0, cJSON_GetArraySize(lists[0]));
    EXPECT_EQ(0, cJSON_GetArraySize(lists[1]));
    EXPECT_EQ("tracert_socketdriver_macos: time budget spent, 192.0.2.1 not measured\n"
              "tracert_socketdriver_macos: time budget spent, 2001:db8::1 not measured\n",
              log_text());
    cJSON_Delete(lists[0]);
    cJSON_Delete(lists[1]);
}

TEST(TracertSocketSubmit, MissingArgumentsFail) {
    zudiag_output_reset();
    zudiag_tracert_probe probe{};
    sockaddr_storage destination{};
    uint8_t told = 0;
    // The target is missing here and the probe in the next call. The different hop limits, 3 and
    // 4, tell the two log lines apart.
    EXPECT_EQ(
        ZUDIAG_TRACERT_SUBMIT_FAILED,
        zudiag_tracert_submit_probe(nullptr, &destination, sizeof destination, 3, &probe, &told));
    zudiag_tracert_target target{};
    EXPECT_EQ(
        ZUDIAG_TRACERT_SUBMIT_FAILED,
        zudiag_tracert_submit_probe(&target, &destination, sizeof destination, 4, nullptr, &told));
    EXPECT_EQ("tracert_socketdriver_macos: submit_probe invalid args ttl=3\n"
              "tracert_socketdriver_macos: submit_probe invalid args ttl=4\n",
              log_text());
    EXPECT_EQ(-1, zudiag_tracert_socket_init_fd(AF_INET, nullptr));
    // Cleared first, so that a value left over from an earlier call cannot pass for the expected
    // one.
    errno = 0;
    EXPECT_EQ(-1, zudiag_tracert_socket_init_fd(AF_UNIX, &probe));
    EXPECT_EQ(EAFNOSUPPORT, errno);
}

TEST(TracertSocketSubmit, DestinationsWithAndWithoutZone) {
    // The scope is the interface index that the part after "%" must resolve to, 0 where there is
    // none. A row with rc -1 has no usable destination.
    struct Case {
        const char *ip;
        int family;
        int rc;
        uint32_t scope;
    };
    // The index of the loopback device is looked up, not assumed. The row with "%1" covers a zone
    // given directly as a number.
    const unsigned loopback = if_nametoindex("lo");
    ASSERT_NE(0u, loopback);
    const Case cases[] = {
        {"192.0.2.1", AF_INET, 0, 0},
        {"2001:db8::1", AF_INET6, 0, 0},
        {"fe80::1%lo", AF_INET6, 0, loopback},
        {"fe80::1%1", AF_INET6, 0, 1},
        {"fe80::1%no-such-interface", AF_INET6, -1, 0},
        {"192.0.2.1", AF_INET6, -1, 0},
        {"not-an-address", AF_INET, -1, 0},
    };
    for (const Case &c : cases) {
        zudiag_tracert_target target{};
        std::strcpy(target.ip, c.ip);
        target.family = c.family;
        sockaddr_storage destination{};
        socklen_t length = 0;
        ASSERT_EQ(c.rc, zudiag_tracert_destination(&target, &destination, &length)) << c.ip;
        if (c.rc != 0) {
            // After a failure the destination and length are not looked at, as only the return
            // code counts.
            continue;
        }
        EXPECT_EQ(c.family, destination.ss_family) << c.ip;
        if (c.family == AF_INET6) {
            EXPECT_EQ(sizeof(sockaddr_in6), length) << c.ip;
            EXPECT_EQ(c.scope, reinterpret_cast<sockaddr_in6 *>(&destination)->sin6_scope_id)
                << c.ip;
        } else {
            EXPECT_EQ(sizeof(sockaddr_in), length) << c.ip;
        }
    }
    // The answer of a zoned target comes from the address without its zone.
    EXPECT_TRUE(zudiag_tracert_same_address("fe80::1", "fe80::1%eth0"));
    EXPECT_TRUE(zudiag_tracert_same_address("192.0.2.1", "192.0.2.1"));
    // "fe80::1" is the beginning of "fe80::12", so the comparison must run up to the "%" and not
    // stop where the shorter text ends.
    EXPECT_FALSE(zudiag_tracert_same_address("fe80::1", "fe80::12%eth0"));
    // The order of arguments matters: the zone is dropped from the second one, the target, while
    // the first, the answering address, is compared as it stands.
    EXPECT_FALSE(zudiag_tracert_same_address("fe80::1%eth0", "fe80::1"));
}

TEST(TracertSocketCollector, NullObjectAndEmptyTable) {
    zudiag_output_reset();
    // Without an object there is nowhere to put results, so this fails with 1 before the input
    // matters. A failed target enumeration, tested at the end, returns 2.
    EXPECT_EQ(1, zudiag_collect_tracert_socketdriver(nullptr, zudiag_tracert_input{}));
    EXPECT_EQ("tracert_socketdriver_macos: collector got null object\n", log_text());

    // A document without targets: an empty "servers" object, no name that
    // did not resolve, and the driver that would have measured.
    zudiag_json_ptr document(cJSON_Parse("{\"GameServers\":[]}"));
    zudiag_tracert_input input;
    input.document = document.get();
    cJSON *object = cJSON_CreateObject();
    EXPECT_EQ(0, zudiag_collect_tracert_socketdriver(object, input));
    char *printed = cJSON_PrintUnformatted(object);
    EXPECT_STREQ("{\"servers\":{},\"unresolved\":[],\"driver\":\"socket\"}", printed);
    // The printed text was allocated by cJSON and must go back through cJSON's own free function.
    cJSON_free(printed);
    cJSON_Delete(object);

    // Targets handed over once the budget is spent are not looked up (no
    // resolver is asked): each is listed with what the document says of it.
    document.reset(cJSON_Parse("{\"GameServers\":[{\"ip\":\"game1.example.invalid\","
                               "\"region\":\"eu-west\",\"provider\":\"ExampleHost EU\"}],"
                               "\"ContentDeliveryNetwork\":[{\"url\":\"CDN.example.invalid\","
                               "\"type\":\"edge\"}],\"WebDomains\":[{\"url\":\"web.example."
                               "invalid\"}]}"));
    // The input holds a plain pointer and not ownership, so it must be set again after every reset
    // of the document or it would point to freed memory.
    input.document = document.get();
    // A start time almost at the clock's zero puts the end of the budget in the past.
    input.started_ns = 1;
    object = cJSON_CreateObject();
    EXPECT_EQ(0, zudiag_collect_tracert_socketdriver(object, input));
    printed = cJSON_PrintUnformatted(object);
    const char *spent = "not looked up: the time budget was spent";
    // Unresolved hosts keep the order of the lists in the document and their spelling, as in
    // "CDN". Each names its list and carries just the details its entry has: region and provider,
    // type, or nothing more.
    EXPECT_EQ(std::string(printed),
              std::string("{\"servers\":{},\"unresolved\":[{\"host\":\"game1.example.invalid\","
                          "\"error\":\"") +
                  spent +
                  "\",\"list\":\"GameServers\",\"region\":\"eu-west\",\"provider\":"
                  "\"ExampleHost EU\"},{\"host\":\"CDN.example.invalid\",\"error\":\"" +
                  spent +
                  "\",\"list\":\"ContentDeliveryNetwork\",\"type\":\"edge\"},{\"host\":"
                  "\"web.example.invalid\",\"error\":\"" +
                  spent + "\"}],\"driver\":\"socket\"}");
    cJSON_free(printed);
    cJSON_Delete(object);
    input.started_ns = -1;

    // A walk that fails (a member of the wrong type), and no document at all.
    for (const char *text : {"{\"GameServers\":7}", static_cast<const char *>(nullptr)}) {
        document.reset(text != nullptr ? cJSON_Parse(text) : nullptr);
        input.document = document.get();
        // The log is emptied for each case, so the single expected line must come from this call.
        zudiag_output_reset();
        object = cJSON_CreateObject();
        EXPECT_EQ(2, zudiag_collect_tracert_socketdriver(object, input));
        EXPECT_EQ("tracert_socketdriver_macos: target enumeration failed\n", log_text());
        cJSON_Delete(object);
    }
}

} // namespace
