// The run's evidence record (see run_evidence.h).
#include "report/run_evidence.h"

#include "frame/clock.h"
#include "frame/output_log.h"
#include "transport/https_transport.h"

#include <cstdlib>

namespace {

// An answer of the echo service as text, or "" without one.
std::string answer_text(zudiag_response_buffer *buffer) {
    // The text is copied before its memory is freed, and the buffer is cleared so that it keeps no
    // dangling pointer.
    std::string text = buffer->text != nullptr ? std::string(buffer->text) : "";
    free(buffer->text);
    buffer->text = nullptr;
    buffer->length = 0;
    return text;
}

constexpr size_t kAddressInitialSize = 256;

} // namespace

int32_t zudiag_run_collector(zudiag_run_evidence *evidence, const char *name,
                             const std::function<int32_t()> &collect) {
    const int64_t start = zudiag_clock_ms();
    zudiag_output("collector (%s): start\n", name);
    int32_t result = collect();
    zudiag_output("collector (%s): stop, result=%d, %lld ms\n", name, (int)result,
                  (long long)(zudiag_clock_ms() - start));
    if (result != 0) {
        // The record stores the name pointer, not a copy, so name must outlive the evidence.
        evidence->failures.push_back({name, result});
    }
    return result;
}

void zudiag_gather_computer_facts(zudiag_run_evidence *evidence) {
    zudiag_probe_system(&evidence->system);
    // Zeroed memory makes each buffer an empty string from the start, which is what is read back
    // if nothing is written to it.
    zudiag_response_buffer ipv4{(char *)calloc(1, kAddressInitialSize), 0};
    zudiag_response_buffer ipv6{(char *)calloc(1, kAddressInitialSize), 0};
    // If either allocation failed, no lookup is made and both addresses end up empty.
    if (ipv4.text != nullptr && ipv6.text != nullptr) {
        zudiag_output("zudiag_fetch_public_ips(): start\n");
        zudiag_fetch_public_ips(&ipv4, &ipv6);
        zudiag_output("zudiag_fetch_public_ips(): stop\n");
    }
    // Done even after a skipped lookup, because this also frees whichever buffer was allocated.
    evidence->publicIpv4 = answer_text(&ipv4);
    evidence->publicIpv6 = answer_text(&ipv6);
}
