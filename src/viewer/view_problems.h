// What is wrong with a report's paths, worst first: each address's problems
// (the report's own verdict and its problems where it gives them, what the
// hops show otherwise), those problems counted over the addresses by kind
// and the hop where each starts, and the hosts in the order the page lists
// them (the clean ones apart, to be folded). Pure functions of the viewer's
// records.
#pragma once

#include "viewer/view_model.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// The kinds of what a path shows, worst first (the order readers sort by).
enum zudiag_view_path_kind : int {
    ZUDIAG_VIEW_PATH_UNREACHABLE = 0, // a router said the destination is unreachable
    ZUDIAG_VIEW_PATH_SILENT,          // answers stop before the destination
    ZUDIAG_VIEW_PATH_LOSS,            // the destination loses echo probes from a hop on
    ZUDIAG_VIEW_PATH_SPIKES,          // its round trips show delay spikes from a hop on
    ZUDIAG_VIEW_PATH_NOT_MEASURED,    // left out, or too few probes to tell
    ZUDIAG_VIEW_PATH_OK,              // nothing wrong
};

// One problem of a path.
struct zudiag_view_path_problem {
    int kind = ZUDIAG_VIEW_PATH_OK;
    double from_hop = NAN; // where it starts: a hop number 1 to 255, NaN when not known
    // The address of that hop; for a silent path the last one that answered
    // before it; "" when none.
    std::string router;
    // How bad it is, to sort paths of one kind by: the loss in percent, or how
    // far the 95th percentile of the round trips lies above their median (ms).
    double size = NAN;
};

// What an address's "ok" rests on, from the weakest claim to the strongest.
enum zudiag_view_ok_claim : int {
    ZUDIAG_VIEW_OK_REACHED = 0, // its hops reach it: nothing more was measured
    ZUDIAG_VIEW_OK_NO_LOSS,     // a verdict of a program that did not look for delay spikes
    ZUDIAG_VIEW_OK_NO_PROBLEM,  // no loss and no delay spikes
};

struct zudiag_view_path_state {
    int kind = ZUDIAG_VIEW_PATH_NOT_MEASURED;       // of its worst problem, or ok
    std::vector<zudiag_view_path_problem> problems; // worst first; empty when ok
    bool reached = false;                           // the destination answered
    int ok_claim = ZUDIAG_VIEW_OK_REACHED;
};

// An address's problems: a verdict of a known kind gives them (its
// "problems", and its own kind and hop where they do not name it, as in
// reports made before the list); without one, what the hops show
// (network/route_verdict): a list that ends at a router is unreachable from
// it, one that goes silent is silent from the hop after the last answer.
zudiag_view_path_state zudiag_view_path_state_of(const zudiag_view_route &route);

// Whether a is worse than b: the worse kind, then the larger size.
bool zudiag_view_path_worse(const zudiag_view_path_state &a, const zudiag_view_path_state &b);

// The page's class of a kind: "bad" (unreachable, silent, loss), "mid"
// (spikes), "none" (not measured), "ok".
const char *zudiag_view_path_kind_class(int kind);

// A problem in a few words: "loss from hop 8 (10.90.8.2)", "delay spikes
// from hop 6 (10.90.6.2)", "silent from hop 5 (after 10.0.4.1)", "not
// measured". It holds report text (the router): escape it.
std::string zudiag_view_path_problem_text(const zudiag_view_path_problem &problem);

// One group of a report's problems: one kind from one hop and router.
struct zudiag_view_problem_group {
    zudiag_view_path_problem problem;
    size_t paths = 0;
    size_t hosts = 0;               // hosts of those paths
    std::vector<std::string> names; // the first ZUDIAG_VIEW_GROUP_NAMES of them
};
constexpr size_t ZUDIAG_VIEW_GROUP_NAMES = 3;

struct zudiag_view_paths_tally {
    size_t paths = 0;       // addresses
    size_t reached = 0;     // whose destination answered
    size_t loss_paths = 0;  // addresses with loss
    size_t spike_paths = 0; // addresses with delay spikes
    // Every host has at most one address: the page counts them as servers.
    bool one_per_host = true;
    // Worst kind first, then the larger group, then the earlier hop. An
    // address with loss and delay spikes counts in a group of each.
    std::vector<zudiag_view_problem_group> groups;
};
zudiag_view_paths_tally zudiag_view_tally_paths(const zudiag_view_report &report);

// "servers" or "addresses", as the tally counts them.
const char *zudiag_view_paths_noun(const zudiag_view_paths_tally &tally);

// The hosts as the page lists them.
struct zudiag_view_host_order {
    std::vector<size_t> listed; // hosts with an address that is not ok, worst first
    std::vector<size_t> clean;  // hosts whose every address is ok, in the report's order
    int clean_claim = ZUDIAG_VIEW_OK_NO_PROBLEM; // the weakest claim among the clean ones
};
zudiag_view_host_order zudiag_view_hosts_worst_first(const zudiag_view_report &report);

// The worst of a report's paths, for the comparison: its kind (ok without
// any path), and the text of its worst group ("" when ok).
struct zudiag_view_worst_problem {
    int kind = ZUDIAG_VIEW_PATH_OK;
    std::string text; // "loss from hop 8 (10.90.8.2): 20 of 40 servers"
};
zudiag_view_worst_problem zudiag_view_worst_problem_of(const zudiag_view_report &report);
