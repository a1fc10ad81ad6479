// Ping candidates of macOS: "ping" takes the hop limit with "-m" and the
// reply wait in milliseconds with "-W"; "ping6" takes the hop limit with "-h"
// and has no wait option.
#include "network/tracert_ping.h"

const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv4_candidates[1] = {
    {"ping", nullptr, "-m", "-W", 1},
};

const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv6_candidates[1] = {
    {"ping6", nullptr, "-h", nullptr, 0},
};
