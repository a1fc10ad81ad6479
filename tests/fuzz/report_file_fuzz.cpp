// The check of a report file that -send is given, and the event built from
// a file it accepts.
//
// Input: one byte, then the file. A first byte of 0 hands the rest to the
// check as it is; any other has the rest gzip-compressed here first, so that
// the fuzzer reaches the tar reader and the member rules past the gzip
// checksum.
#include "report/envelope.h"
#include "report/report_file.h"
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> gzipped(const uint8_t *data, size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::vector<uint8_t> out(deflateBound(&z, size));
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = (uInt)size;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    const int result = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

// Empty, or one address of the family.
bool address_or_empty(const std::string &text, int family) {
    unsigned char binary[16];
    return text.empty() || inet_pton(family, text.c_str(), binary) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<uint8_t> file(data + 1, data + size);
    if (data[0] != 0) {
        file = gzipped(data + 1, size - 1);
    }
    // A block of exactly the file's size: a read past its end is seen.
    const FuzzBytes bytes(file.data(), file.size());
    zudiag_report_file checked = zudiag_report_file_check(bytes.data(), bytes.size);

    // Refused: why in one bounded line of printable ASCII, nothing kept.
    FUZZ_CHECK(checked.accepted == checked.why.empty());
    FUZZ_CHECK(checked.why.size() < 512);
    FUZZ_CHECK(std::all_of(checked.why.begin(), checked.why.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f; }));
    if (!checked.accepted) {
        FUZZ_CHECK(checked.facts == nullptr && checked.tracert == nullptr);
        return 0;
    }
    FUZZ_CHECK(bytes.size >= 2 && bytes.data()[0] == 0x1f && bytes.data()[1] == 0x8b);
    FUZZ_CHECK(cJSON_IsObject(checked.facts.get()));
    FUZZ_CHECK(checked.tracert == nullptr || cJSON_IsObject(checked.tracert.get()));

    // The event of an accepted file: its facts within their fields, its
    // addresses real ones, and a head that always fits its room.
    const zudiag_runtime_args options;
    const zudiag_event_identity identity =
        zudiag_report_file_identity(checked.facts.get(), options);
    FUZZ_CHECK(identity.label.size() < ZUDIAG_EVENT_LABEL_SIZE);
    FUZZ_CHECK(!identity.userId.empty() && identity.userId.size() < sizeof options.userId);
    FUZZ_CHECK(!identity.userName.empty() && identity.userName.size() < sizeof options.userName);
    zudiag_run_evidence evidence;
    zudiag_report_file_evidence(&checked, 1800000000, &evidence);
    FUZZ_CHECK(checked.tracert == nullptr);
    const zudiag_system_facts &system = evidence.system;
    FUZZ_CHECK(fuzz_terminated_within(system.os, sizeof system.os) &&
               fuzz_terminated_within(system.cpu, sizeof system.cpu) &&
               fuzz_terminated_within(system.architecture, sizeof system.architecture));
    FUZZ_CHECK(address_or_empty(evidence.publicIpv4, AF_INET) &&
               address_or_empty(evidence.publicIpv6, AF_INET6));
    FUZZ_CHECK(evidence.started >= -62135596800LL && evidence.started <= 253402300799LL);

    zudiag_envelope_report report{};
    report.reportId = "0123456789abcdef0123456789abcdef";
    report.label = identity.label.c_str();
    report.userId = identity.userId.c_str();
    report.userName = identity.userName.c_str();
    report.archiveLength = bytes.size;
    char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
    size_t head_length = 0;
    FUZZ_CHECK(zudiag_envelope_build_head(evidence, report, head, sizeof head, &head_length) == 0);
    FUZZ_CHECK(head_length < sizeof head && head[head_length] == '\0');
    return 0;
}
