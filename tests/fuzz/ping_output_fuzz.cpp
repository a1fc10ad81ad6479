// The ping-output readers of the ping-command traceroute driver, on whatever
// the system's ping prints (its replies quote routers and their texts): the
// reader of one probe's whole output, and the reader of each line of a
// long-running child of the sampling window.
//
// Input: byte 0 picks the child's exit code, byte 1 the probed address (or,
// with its high bit set, the first line of the output up to 1024 bytes, as a
// target's address field could hold it), the rest is the captured output.
// The driver keeps at most 4095 bytes of output; longer inputs are cut there.
// Every line of the output (zero bytes and all, as a pipe gives them) also
// goes through the line reader.
#include "fuzz_support.h"
#include "network/tracert_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>

namespace {

constexpr int kExitCodes[] = {0, 1, 2, 68, 126, 127, 128 + 9, -1, 255};
constexpr const char *kAddresses[] = {"198.51.100.7", "192.0.2.1", "2001:db8::1", "fe80::1",
                                      "127.0.0.1",    "::1",       "10.0.0.1",    ""};

bool contains_ignoring_case(const std::string &text, const char *word) {
    std::string lowered = text;
    for (char &c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lowered.find(word) != std::string::npos;
}

bool rejection_words(const std::string &text) {
    return contains_ignoring_case(text, "usage:") ||
           contains_ignoring_case(text, "illegal option") ||
           contains_ignoring_case(text, "invalid option") ||
           contains_ignoring_case(text, "unknown option") ||
           contains_ignoring_case(text, "bad option");
}

bool numeric_address(const char *text) {
    unsigned char binary[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, binary) == 1 || inet_pton(AF_INET6, text, binary) == 1;
}

// One line of a long-running child: what it says comes from the line itself.
void check_line(std::string_view line, const char *address) {
    zudiag_tracert_ping_line result;
    memset(&result, 0xAA, sizeof result);
    const int kind = zudiag_tracert_read_ping_line(line, address, &result);
    // The reader looks at the line's first 511 bytes, zero bytes and all.
    const std::string seen(line.substr(0, ZUDIAG_TRACERT_PING_LINE_MAX));
    FUZZ_CHECK(kind == result.kind);
    FUZZ_CHECK(kind == ZUDIAG_TRACERT_PING_LINE_NONE || kind == ZUDIAG_TRACERT_PING_LINE_ANSWER ||
               kind == ZUDIAG_TRACERT_PING_LINE_REJECTED);
    FUZZ_CHECK((kind == ZUDIAG_TRACERT_PING_LINE_REJECTED) == rejection_words(seen));
    FUZZ_CHECK(fuzz_terminated_within(result.ip, sizeof result.ip));
    if (kind != ZUDIAG_TRACERT_PING_LINE_ANSWER) {
        FUZZ_CHECK(result.ip[0] == '\0' && result.sequence == -1 && !result.from_destination &&
                   !result.unreachable && result.roundtrip_micros == 0);
        return;
    }
    // A node the line names, a sequence it prints, a reply from the probed
    // address with the time it prints.
    FUZZ_CHECK(numeric_address(result.ip) && seen.find(result.ip) != std::string::npos);
    FUZZ_CHECK(result.sequence >= -1 && result.sequence <= 65535);
    FUZZ_CHECK(result.sequence == -1 || seen.find("icmp_seq=") != std::string::npos);
    FUZZ_CHECK(result.from_destination == 0 || result.from_destination == 1);
    FUZZ_CHECK(!result.from_destination ||
               (strcmp(result.ip, address) == 0 && seen.find(" bytes from ") != std::string::npos));
    FUZZ_CHECK(result.unreachable == 0 || result.unreachable == 1);
    if (seen.find("time=") == std::string::npos && seen.find("time<") == std::string::npos) {
        FUZZ_CHECK(result.roundtrip_micros == 0);
    }
    zudiag_tracert_ping_line again;
    memset(&again, 0x55, sizeof again);
    FUZZ_CHECK(zudiag_tracert_read_ping_line(line, address, &again) == kind);
    FUZZ_CHECK(strcmp(again.ip, result.ip) == 0 && again.sequence == result.sequence &&
               again.roundtrip_micros == result.roundtrip_micros &&
               again.from_destination == result.from_destination &&
               again.unreachable == result.unreachable);
}

void check_lines(std::string_view output, const char *address) {
    while (!output.empty()) {
        const size_t end = output.find('\n');
        check_line(output.substr(0, end), address);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int exit_code = kExitCodes[data[0] % (sizeof kExitCodes / sizeof kExitCodes[0])];
    const size_t output_size = std::min(size - 2, ZUDIAG_TRACERT_PING_OUTPUT_MAX);
    const FuzzText output(data + 2, output_size);

    std::string address;
    if (data[1] & 0x80) {
        std::string_view text(output.get()); // the reader stops at a zero byte too
        address =
            std::string(text.substr(0, std::min(text.find('\n'), ZUDIAG_TRACERT_IP_SIZE - 1)));
    } else {
        address = kAddresses[data[1] % (sizeof kAddresses / sizeof kAddresses[0])];
    }
    const FuzzText probed(address);

    zudiag_tracert_hop_result result;
    memset(&result, 0xAA, sizeof result);
    const int rc = zudiag_tracert_read_ping_output(output.get(), exit_code, probed.get(), &result);

    // What the reader sees: the text up to its first zero byte.
    const std::string seen(output.get());
    const bool rejected = rejection_words(seen);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK((rc == 1) == rejected);
    check_lines(std::string_view(reinterpret_cast<const char *>(data) + 2, output_size),
                probed.get());
    if (rc == 1) {
        return 0;
    }

    // The hop: a terminated, non-empty address that is "*", the probed one,
    // or a numeric address printed in the output.
    FUZZ_CHECK(fuzz_terminated_within(result.ip, sizeof result.ip));
    FUZZ_CHECK(result.ip[0] != '\0');
    const bool star = strcmp(result.ip, "*") == 0;
    const bool probed_itself = strcmp(result.ip, probed.get()) == 0;
    FUZZ_CHECK(star || probed_itself ||
               (numeric_address(result.ip) && seen.find(result.ip) != std::string::npos));
    if (exit_code == 0 && !address.empty()) {
        FUZZ_CHECK(!star || address == "*");
    }
    FUZZ_CHECK(result.from_destination == 0 || result.from_destination == 1);
    FUZZ_CHECK(!result.from_destination ||
               (probed_itself && (exit_code == 0 || contains_ignoring_case(seen, "bytes from"))));
    // Unreachable only with a node that said so, named in the output.
    FUZZ_CHECK(result.unreachable == 0 || result.unreachable == 1);
    FUZZ_CHECK(!result.unreachable || (!star && seen.find(result.ip) != std::string::npos));
    if (seen.find("time=") == std::string::npos && seen.find("time<") == std::string::npos) {
        FUZZ_CHECK(result.roundtrip_millis == 0);
        FUZZ_CHECK(result.roundtrip_micros == 0);
    }
    // The microseconds (none: 0) say the same time as the whole milliseconds.
    FUZZ_CHECK(result.roundtrip_micros == 0 ||
               (result.roundtrip_micros / 1000.0 <= result.roundtrip_millis + 0.501 &&
                result.roundtrip_micros / 1000.0 + 0.501 >= result.roundtrip_millis));

    // Pure: the same text gives the same hop.
    zudiag_tracert_hop_result again;
    memset(&again, 0x55, sizeof again);
    FUZZ_CHECK(zudiag_tracert_read_ping_output(output.get(), exit_code, probed.get(), &again) == 0);
    FUZZ_CHECK(strcmp(again.ip, result.ip) == 0 &&
               again.roundtrip_millis == result.roundtrip_millis &&
               again.roundtrip_micros == result.roundtrip_micros &&
               again.from_destination == result.from_destination &&
               again.unreachable == result.unreachable);
    return 0;
}
