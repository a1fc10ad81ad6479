// Latency under load, the readers of what comes from outside: the network-
// test document's "LoadTest" member (the addresses the load may go to), a
// tracert.json read for the addresses to probe and the grade, and the lines
// that `ping -i 0.1` prints.
//
// Input: byte 0 picks the reader (0: the document, 1: tracert.json, 2: ping
// lines); the rest is what it reads.
#include "frame/json_ptr.h"
#include "fuzz_support.h"
#include "network/load_test.h"

#include <cjson/cJSON.h>
#include <strings.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>

namespace {

void check_url(const char *url) {
    FUZZ_CHECK(fuzz_terminated_within(url, ZUDIAG_LOAD_URL_SIZE));
    if (url[0] == '\0') {
        return;
    }
    FUZZ_CHECK(zudiag_load_url_acceptable(url));
    FUZZ_CHECK(strncasecmp(url, "https://", 8) == 0 && url[8] != '\0' && url[8] != '/');
    for (const char *c = url; *c != '\0'; ++c) {
        FUZZ_CHECK(*c > 0x20 && *c < 0x7F);
    }
}

void read_document(const FuzzBytes &input) {
    zudiag_json_ptr document(cJSON_ParseWithLength(input.chars(), input.size));
    zudiag_load_plan plan;
    const char *reason = nullptr;
    const int asked = zudiag_load_plan_read(document.get(), &plan, &reason);
    FUZZ_CHECK(asked >= -1 && asked <= 1);
    FUZZ_CHECK((asked < 0) == (reason != nullptr));
    check_url(plan.download);
    check_url(plan.upload);
    FUZZ_CHECK((asked == 1) == (plan.download[0] != '\0' || plan.upload[0] != '\0'));
    // The whole input as one address, too.
    if (zudiag_load_url_acceptable(input.view())) {
        FUZZ_CHECK(input.size < ZUDIAG_LOAD_URL_SIZE);
    }
}

void read_tracert(const FuzzBytes &input) {
    zudiag_json_ptr tracert(cJSON_ParseWithLength(input.chars(), input.size));
    zudiag_load_target targets[ZUDIAG_LOAD_MAX_TARGETS];
    const int count = zudiag_load_pick_targets(tracert.get(), targets, ZUDIAG_LOAD_MAX_TARGETS);
    FUZZ_CHECK(count >= 0 && count <= ZUDIAG_LOAD_MAX_TARGETS);
    for (int t = 0; t < count; ++t) {
        FUZZ_CHECK(fuzz_terminated_within(targets[t].ip, sizeof targets[t].ip));
        FUZZ_CHECK(fuzz_terminated_within(targets[t].server, sizeof targets[t].server));
        FUZZ_CHECK(targets[t].family == AF_INET || targets[t].family == AF_INET6);
        // At most one first hop, and it comes first.
        FUZZ_CHECK(!targets[t].first_hop || t == 0);
        for (int k = 0; k < t; ++k) {
            FUZZ_CHECK(strcmp(targets[k].ip, targets[t].ip) != 0);
        }
    }
    const char *grade = zudiag_load_grade_of(tracert.get());
    bool known = grade == nullptr;
    for (double added : {0.0, 10.0, 40.0, 100.0, 300.0, 500.0}) {
        known = known || strcmp(grade, zudiag_load_grade(added)) == 0;
    }
    FUZZ_CHECK(known);
}

void read_ping_lines(const FuzzBytes &input) {
    std::string_view rest = input.view();
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const FuzzBytes exact(reinterpret_cast<const uint8_t *>(line.data()), line.size());
        int32_t sequence = -1;
        double ms = -1;
        if (zudiag_load_ping_reply(exact.view(), &sequence, &ms)) {
            FUZZ_CHECK(sequence >= 0 && sequence <= 65535);
            FUZZ_CHECK(std::isfinite(ms) && ms >= 0);
            FUZZ_CHECK(exact.view().find("icmp_seq=") != std::string_view::npos);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const FuzzBytes input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        read_document(input);
        break;
    case 1:
        read_tracert(input);
        break;
    default:
        read_ping_lines(input);
        break;
    }
    return 0;
}
