// What the traceroutes of reports say: the verdict of one address's route
// (where answers stop and never come back), and, across several reports, the
// comparison that opens a page of many: reports worst first, how many reached
// each target host, and the routers where paths go silent, grouped by the
// players' public-address prefixes. Pure functions of the viewer's records.
#pragma once

#include "viewer/view_model.h"
#include "viewer/view_problems.h"
#include "viewer/view_text.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum zudiag_view_route_state : int {
    ZUDIAG_VIEW_REACHED = 0,  // the last hop is the address itself
    ZUDIAG_VIEW_SILENT_AFTER, // answers stop after a hop and never come back
    ZUDIAG_VIEW_NO_ANSWER,    // no hop answered at all
    ZUDIAG_VIEW_NOT_REACHED,  // the list ends on a router that answered
    ZUDIAG_VIEW_LEFT_OUT,     // the run's time budget left the address out
    ZUDIAG_VIEW_NOT_MEASURED, // no hop recorded
};

struct zudiag_view_verdict {
    int state = ZUDIAG_VIEW_NOT_MEASURED;
    double hops = 0;    // the last hop's ttl (reached), or the last answering hop's
    double millis = 0;  // the last hop's round trip (reached)
    std::string router; // the last answering address (silent after, not reached)
};

// Whether a state is a path that did not get through.
bool zudiag_view_route_failed(int state);

zudiag_view_verdict zudiag_view_route_verdict(const zudiag_view_route &route);

// The verdict as a sentence: "reached in 7 hops, 23 ms", "no answer after
// hop 4 (192.0.2.1)", ... It holds report text (the router): escape it.
std::string zudiag_view_verdict_text(const zudiag_view_verdict &verdict);

// Whether hop i stayed silent while a later hop answered: a gap, not a fault.
bool zudiag_view_hop_is_gap(const zudiag_view_route &route, size_t i);

// The prefix of a public address that groups players of one network:
// "203.0.113.0/24", "2001:db8:1::/48"; "" when address is not one of that family.
std::string zudiag_view_address_prefix(std::string_view address, bool ipv6);

// ---- comparison of several reports -----------------------------------------------

struct zudiag_view_route_outcome {
    std::string host;
    std::string ip;
    bool ipv6 = false;
    zudiag_view_verdict verdict;
    std::string region;   // as the network-test document gives the host
    std::string provider; // ...
    // The report's verdict says the path loses packets from a hop on: the
    // address of that hop ("" when it did not answer or is not known).
    bool loss = false;
    std::string loss_router;
    // ... that its round trips show delay spikes from a hop on, and that hop's address.
    bool spikes = false;
    std::string spike_router;
};

// What the comparison needs of one report (kept while the others are read).
struct zudiag_view_outline {
    size_t number = 0; // 1-based place on the command line
    std::string label;
    std::string id;
    std::string time;
    std::string user;
    std::string public_ipv4;
    std::string public_ipv6;
    std::vector<zudiag_view_route_outcome> routes;
    size_t failures = 0;     // collectors that failed (not counting the usual case)
    bool unreadable = false; // damaged, cut or not fetched
    bool tampered = false;   // the archive holds members the program never writes
    size_t unresolved = 0;   // host names that did not resolve
    // Latency under load: the grade when it is one of the six, "not graded",
    // "not measured", "not asked for" (a tracert.json without a load member),
    // "" without a tracert.json; the larger added delay (NaN: none).
    std::string load_state;
    double load_added_ms = NAN;
    // The worst of its paths (view_problems.h): its kind, and its group in
    // words ("loss from hop 8 (10.90.8.2): 20 of 40 servers"; "" when none).
    int worst_kind = ZUDIAG_VIEW_PATH_OK;
    std::string worst_text;
};

zudiag_view_outline zudiag_view_make_outline(const zudiag_view_report &report, size_t number);

struct zudiag_view_route_counts {
    size_t reached = 0;
    size_t failed = 0;
    size_t unmeasured = 0;
    size_t loss = 0;   // paths with loss (each path also counts above)
    size_t spikes = 0; // paths with delay spikes
};
zudiag_view_route_counts zudiag_view_count_routes(const zudiag_view_outline &outline);

// Indexes of outlines, worst first: more paths that did not get through and
// host names that did not resolve, then reports that could not be read whole
// or hold members the program never writes, then more paths with loss, then
// more with delay spikes, then more addresses not measured, then more failed
// collectors; ties in command-line order.
std::vector<size_t> zudiag_view_worst_first(const std::vector<zudiag_view_outline> &outlines);

struct zudiag_view_host_tally {
    std::string host;   // as the first report spelled it
    bool ipv6 = false;  // the host's addresses of this family
    std::string region; // the first report's that gives them
    std::string provider;
    size_t measured = 0; // reports with a measured address of the host in this family
    size_t reached = 0;  // reports in which some address of it in this family was reached
};
// Target hosts (letter case ignored), each family apart (an IPv6 path that
// fails is not hidden by IPv4 getting through), those reached by the fewest
// of the reports that measured them first.
std::vector<zudiag_view_host_tally>
zudiag_view_tally_hosts(const std::vector<zudiag_view_outline> &outlines);

struct zudiag_view_silence {
    std::string prefix; // the player's public-address prefix, "" when unknown
    bool ipv6 = false;
    std::string router; // last answering address, "" when no hop answered
    size_t paths = 0;
    size_t reports = 0;
};
// Where paths that did not get through go silent, by the players' prefix of
// the path's family and the last router that answered; most paths first.
std::vector<zudiag_view_silence>
zudiag_view_tally_silences(const std::vector<zudiag_view_outline> &outlines);

struct zudiag_view_loss_start {
    std::string router; // "" when not known
    size_t paths = 0;
    size_t reports = 0;
};
// Where loss starts on paths that lose packets (or, with spikes, where delay
// spikes start on paths that show them), by router; most reports first.
std::vector<zudiag_view_loss_start>
zudiag_view_tally_loss_starts(const std::vector<zudiag_view_outline> &outlines,
                              bool spikes = false);
