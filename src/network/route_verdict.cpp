// The verdict of a hop list (see route_verdict.h).
#include "network/route_verdict.h"

#include "network/tracert_targets.h"

#include <cstring>

bool zudiag_route_hop_answered(const char *ip) {
    return ip != nullptr && ip[0] != '\0' && strcmp(ip, "*") != 0;
}

zudiag_route_verdict zudiag_route_verdict_of(const std::vector<zudiag_route_hop> &hops,
                                             const char *destination) {
    zudiag_route_verdict verdict;
    // Returning here also keeps size() - 1 below from wrapping around.
    if (hops.empty()) {
        return verdict;
    }
    const size_t last = hops.size() - 1;
    // Only the final hop can count as reached; the destination followed by "*" ends as
    // silent_after.
    if (zudiag_route_hop_answered(hops[last].ip) &&
        zudiag_tracert_same_address(hops[last].ip, destination)) {
        verdict.end = zudiag_route_end::reached;
        verdict.last_answer = last;
        return verdict;
    }
    for (size_t i = hops.size(); i-- > 0;) {
        if (zudiag_route_hop_answered(hops[i].ip)) {
            verdict.end = i == last ? zudiag_route_end::at_router : zudiag_route_end::silent_after;
            verdict.last_answer = i;
            return verdict;
        }
    }
    // last_answer stays 0, which is also a valid place, so end must be checked first.
    verdict.end = zudiag_route_end::no_answer;
    return verdict;
}
