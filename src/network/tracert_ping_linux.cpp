// Ping candidates of Linux (iputils ping): one program for both families,
// "-6" selects IPv6, "-t" sets the hop limit and "-W" the reply wait in
// seconds ("-m" would set a packet mark there).
#include "network/tracert_ping.h"

const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv4_candidates[1] = {
    {"ping", nullptr, "-t", "-W", 0},
};

const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv6_candidates[1] = {
    {"ping", "-6", "-t", "-W", 0},
};
