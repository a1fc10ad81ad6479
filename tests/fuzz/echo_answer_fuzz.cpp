// The public-address echo answers, taken in through the transfer's write
// callback, checked, and carried into the envelope head as the sender does.
//
// Input: byte 0 sets the size of the pieces the answers arrive in (1 to 256
// bytes), then the IPv4 service's answer, a zero byte, and the IPv6
// service's answer (which may hold further zero bytes, as a body can).
#include "frame/json_ptr.h"
#include "fuzz_support.h"
#include "report/envelope.h"
#include "transport/https_transport.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char *kReportId = "0123456789abcdef0123456789abcdef";
constexpr size_t kArchiveLength = 123456;

// One answer through the write callback, in pieces, into an accumulator that
// starts as the sender's does (allocated and empty).
zudiag_response_buffer receive(const uint8_t *answer, size_t size, size_t piece) {
    zudiag_response_buffer accumulator{static_cast<char *>(calloc(1, 1)), 0};
    FUZZ_CHECK(accumulator.text != nullptr);
    const FuzzBytes body(answer, size);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        FUZZ_CHECK(zudiag_write_callback(reinterpret_cast<char *>(body.data()) + at, 1, n,
                                         &accumulator) == n);
    }
    FUZZ_CHECK(accumulator.length == size);
    FUZZ_CHECK(accumulator.text[size] == '\0');
    FUZZ_CHECK(size == 0 || memcmp(accumulator.text, answer, size) == 0);
    return accumulator;
}

// The address that goes into the event: the sender keeps an answer only
// when it is one numeric address of the family asked for (read from a copy of
// exactly its length), and never one that came with a status other than a
// success.
std::string address_for_event(int family, const zudiag_response_buffer &answer) {
    const FuzzBytes body(reinterpret_cast<const uint8_t *>(answer.text), answer.length);
    char address[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    const int taken = zudiag_public_address_from_answer(family, 200, body.chars(), body.size,
                                                        address, sizeof address);
    FUZZ_CHECK(taken == 0 || taken == -2);
    FUZZ_CHECK(memchr(address, '\0', sizeof address) != nullptr);
    if (taken == 0) {
        unsigned char binary[16];
        FUZZ_CHECK(inet_pton(family, address, binary) == 1);
    } else {
        FUZZ_CHECK(address[0] == '\0');
    }
    char refused[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    FUZZ_CHECK(zudiag_public_address_from_answer(family, 503, body.chars(), body.size, refused,
                                                 sizeof refused) == -1);
    FUZZ_CHECK(refused[0] == '\0');
    return address;
}

// The run's evidence with the two addresses the event carries.
zudiag_run_evidence evidence_for(const std::string &ipv4, const std::string &ipv6) {
    zudiag_run_evidence evidence;
    evidence.publicIpv4 = ipv4;
    evidence.publicIpv6 = ipv6;
    zudiag_system_facts &system = evidence.system;
    snprintf(system.architecture, sizeof system.architecture, "x86_64");
    system.memoryBytes = 16ULL << 30;
    system.freeMemoryBytes = 3ULL << 30;
    system.usableMemoryBytes = 9ULL << 30;
    system.diskTotalBytes = 512ULL << 30;
    system.diskFreeBytes = 100ULL << 30;
    system.processorCount = 8;
    snprintf(system.cpu, sizeof system.cpu, "AMD Ryzen 7 5800X 8-Core Processor");
    snprintf(system.os, sizeof system.os, "Debian GNU/Linux 12");
    return evidence;
}

zudiag_envelope_report report_for() {
    zudiag_envelope_report report{};
    report.reportId = kReportId;
    report.label = "DiagReport Linux AMD64 anonymous player-desktop";
    report.userId = "anonymous";
    report.userName = "anonymous";
    report.archiveLength = kArchiveLength;
    return report;
}

// Four compact JSON lines, each ended by one newline, the event carrying
// both answers unchanged.
void check_head(const char *head, size_t length, const char *ipv4, const char *ipv6) {
    FUZZ_CHECK(length > 0 && head[length - 1] == '\n');
    FUZZ_CHECK(memchr(head, '\0', length) == nullptr);
    std::vector<zudiag_json_ptr> lines;
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (head[i] == '\n') {
            lines.emplace_back(cJSON_ParseWithLength(head + start, i - start));
            FUZZ_CHECK(cJSON_IsObject(lines.back().get()));
            start = i + 1;
        }
    }
    FUZZ_CHECK(lines.size() == 4);
    const cJSON *event_id = cJSON_GetObjectItemCaseSensitive(lines[0].get(), "event_id");
    FUZZ_CHECK(cJSON_IsString(event_id) && strcmp(event_id->valuestring, kReportId) == 0);
    const cJSON *user = cJSON_GetObjectItemCaseSensitive(lines[2].get(), "user");
    const cJSON *v4 = cJSON_GetObjectItemCaseSensitive(user, "IPv4");
    const cJSON *v6 = cJSON_GetObjectItemCaseSensitive(user, "IPv6");
    FUZZ_CHECK(cJSON_IsString(v4) && strcmp(v4->valuestring, ipv4) == 0);
    FUZZ_CHECK(cJSON_IsString(v6) && strcmp(v6->valuestring, ipv6) == 0);
    const cJSON *archive = cJSON_GetObjectItemCaseSensitive(lines[3].get(), "length");
    FUZZ_CHECK(cJSON_IsNumber(archive) && archive->valuedouble == (double)kArchiveLength);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const uint8_t *answers = data + 1;
    const size_t answers_size = size - 1;
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(answers, 0, answers_size));
    const size_t ipv4_size = zero != nullptr ? static_cast<size_t>(zero - answers) : answers_size;
    const uint8_t *ipv6_answer = zero != nullptr ? zero + 1 : answers + answers_size;
    const size_t ipv6_size = answers_size - (zero != nullptr ? ipv4_size + 1 : ipv4_size);

    zudiag_response_buffer ipv4 = receive(answers, ipv4_size, piece);
    zudiag_response_buffer ipv6 = receive(ipv6_answer, ipv6_size, piece);
    const std::string ipv4_address = address_for_event(AF_INET, ipv4);
    const std::string ipv6_address = address_for_event(AF_INET6, ipv6);
    const char *ipv4_text = ipv4_address.c_str();
    const char *ipv6_text = ipv6_address.c_str();
    const zudiag_run_evidence evidence = evidence_for(ipv4_address, ipv6_address);
    const zudiag_envelope_report report = report_for();

    // The sender's 4096-byte head buffer, exactly that size on the heap.
    std::unique_ptr<char[]> head(new char[ZUDIAG_ENVELOPE_HEAD_ROOM]);
    size_t head_length = 0xdead;
    const int built = zudiag_envelope_build_head(evidence, report, head.get(),
                                                 ZUDIAG_ENVELOPE_HEAD_ROOM, &head_length);
    // Checked addresses are short: the head always fits.
    FUZZ_CHECK(built == 0);

    // The same head without a size limit (every byte escaped takes 6).
    const size_t roomy_size = 8192 + 6 * (ipv4_size + ipv6_size);
    std::unique_ptr<char[]> roomy(new char[roomy_size]);
    size_t roomy_length = 0;
    FUZZ_CHECK(
        zudiag_envelope_build_head(evidence, report, roomy.get(), roomy_size, &roomy_length) == 0);
    check_head(roomy.get(), roomy_length, ipv4_text, ipv6_text);

    // The head in 4096 bytes is that same text, terminated.
    FUZZ_CHECK(head_length == roomy_length && roomy_length + 1 <= ZUDIAG_ENVELOPE_HEAD_ROOM);
    FUZZ_CHECK(head[head_length] == '\0');
    FUZZ_CHECK(memcmp(head.get(), roomy.get(), head_length) == 0);

    free(ipv4.text);
    free(ipv6.text);
    return 0;
}
