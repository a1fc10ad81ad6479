// What one address's hop list shows on its own: whether its last hop is the
// address itself, and otherwise where the answers stop. The event's tags
// (report/net_tags) and the viewer's page (viewer/view_routes) both read a
// list through it, so that a tag and a page never disagree on a path. Pure:
// hops and the address in, the verdict out.
#pragma once

#include <cstddef>
#include <vector>

// One hop as the list records it: the address that answered, or "*" (also
// "" or null) when none did. The text belongs to the caller.
struct zudiag_route_hop {
    const char *ip = nullptr;
};

// How a list ends.
enum class zudiag_route_end : int {
    no_hops = 0,  // nothing recorded
    reached,      // the last hop is the address itself
    no_answer,    // no hop answered at all
    at_router,    // the list ends on a router that answered
    silent_after, // answers stop after a hop and never come back
};

struct zudiag_route_verdict {
    zudiag_route_end end = zudiag_route_end::no_hops;
    // Place in the list (0-based) of the last hop that answered: the last hop
    // when reached or at_router; 0 when no hop answered.
    size_t last_answer = 0;
};

// Whether a hop's address text names an answer (not null, "" or "*").
bool zudiag_route_hop_answered(const char *ip);

// The verdict of hops for the address destination, whose text may carry a
// zone: a hop answers for it when zudiag_tracert_same_address says so
// ("fe80::1" answers for "fe80::1%eth0").
zudiag_route_verdict zudiag_route_verdict_of(const std::vector<zudiag_route_hop> &hops,
                                             const char *destination);
