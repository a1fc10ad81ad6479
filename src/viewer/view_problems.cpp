// What is wrong with a report's paths (see view_problems.h).
#include "viewer/view_problems.h"

#include "network/route_verdict.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace {

// The address that answered at hop number, "" when none did.
std::string router_at(const zudiag_view_route &route, double number) {
    // The search goes by the hop's number and not by its place in the list, and the first hop with
    // that number decides: if it did not answer, the result is "" even if a later one carries the
    // same number. A NaN equals nothing and also ends in "".
    for (size_t i = 0; i < route.hops.size(); i++) {
        if (zudiag_view_hop_number(route, i) == number) {
            return route.hops[i].answered ? route.hops[i].ip : "";
        }
    }
    return "";
}

// The last address that answered before hop number, "" when none did.
std::string router_before(const zudiag_view_route &route, double number) {
    std::string router;
    // The walk stops at the first hop numbered at or above the limit, so it relies on ascending
    // numbers. With answers at hops 1 and 2 and silence at 3, asking for hop 4 gives the address
    // at hop 2.
    for (size_t i = 0; i < route.hops.size() && zudiag_view_hop_number(route, i) < number; i++) {
        router = route.hops[i].answered ? route.hops[i].ip : router;
    }
    return router;
}

zudiag_view_path_problem problem_at(const zudiag_view_route &route, int kind, double from_hop,
                                    double size = NAN) {
    zudiag_view_path_problem problem;
    problem.kind = kind;
    // A starting hop that is not usable must come out of this check as a non-finite number: the
    // code below and the text builder both take that to mean that the hop is not known. In the
    // same way, a NaN size means not known.
    problem.from_hop = zudiag_view_checked_hop(from_hop);
    problem.size = size;
    if (kind == ZUDIAG_VIEW_PATH_NOT_MEASURED) {
        problem.from_hop = NAN; // nothing starts anywhere
    } else if (std::isfinite(problem.from_hop)) {
        // A silent hop has no address to show, so the router named is the last one that answered
        // before it. For the other kinds it is the one at the starting hop itself.
        problem.router = kind == ZUDIAG_VIEW_PATH_SILENT ? router_before(route, problem.from_hop)
                                                         : router_at(route, problem.from_hop);
    }
    return problem;
}

// What the hops alone show, as the page has always read them.
zudiag_view_path_state state_from_hops(const zudiag_view_route &route) {
    zudiag_view_path_state state;
    std::vector<zudiag_route_hop> hops;
    for (const zudiag_view_hop &hop : route.hops) {
        // Only pointers into route's strings are stored, so the list is valid only while route is
        // alive and unchanged. It is used for the one call below and then dropped.
        hops.push_back({hop.ip.c_str()});
    }
    const zudiag_route_verdict shown = zudiag_route_verdict_of(hops, route.ip.c_str());
    switch (shown.end) {
    case zudiag_route_end::no_hops:
        state.problems.push_back(problem_at(route, ZUDIAG_VIEW_PATH_NOT_MEASURED, NAN));
        break;
    case zudiag_route_end::reached:
        state.reached = true;
        break;
    case zudiag_route_end::no_answer:
        // Nothing answered at all, so the silence starts at hop 1, and there is no router before
        // it to name.
        state.problems.push_back(problem_at(route, ZUDIAG_VIEW_PATH_SILENT, 1));
        break;
    case zudiag_route_end::at_router:
        // The trouble starts at the last router that answered. If that is hop 7, the path is
        // unreachable from hop 7, whereas the silent case below says from hop 8, after the router
        // at hop 7.
        state.problems.push_back(problem_at(route, ZUDIAG_VIEW_PATH_UNREACHABLE,
                                            zudiag_view_hop_number(route, shown.last_answer)));
        break;
    case zudiag_route_end::silent_after:
        state.problems.push_back(problem_at(route, ZUDIAG_VIEW_PATH_SILENT,
                                            zudiag_view_hop_number(route, shown.last_answer) + 1));
        break;
    }
    // Each case above adds at most one problem, so the first is the only one and no sorting is
    // needed.
    state.kind = state.problems.empty() ? ZUDIAG_VIEW_PATH_OK : state.problems[0].kind;
    return state;
}

int kind_of(const std::string &name) {
    // The position in this array is the kind's value, so the order must match the ZUDIAG_VIEW_PATH
    // constants, with "ok" last. That order is also the ranking: the sorts and comparisons below
    // treat a smaller kind as worse.
    constexpr const char *kNames[] = {"unreachable", "silent",       "loss",
                                      "spikes",      "not_measured", "ok"};
    for (int kind = 0; kind <= ZUDIAG_VIEW_PATH_OK; kind++) {
        if (name == kNames[kind]) {
            return kind;
        }
    }
    // An unknown word is not an error. As the verdict's own kind it makes the caller fall back to
    // the hops, and in the list of problems it is skipped.
    return -1;
}

// How far the 95th percentile lies above the median, when both are round trips.
double spread(double p50, double p95) {
    // The lower bound for p95 is p50 itself, so percentiles in the wrong order give NAN and not a
    // negative spread. A median of 20 ms with a p95 of 95 ms gives 75.
    return zudiag_view_in_range(p50, 0, ZUDIAG_VIEW_MILLIS_MOST) &&
                   zudiag_view_in_range(p95, p50, ZUDIAG_VIEW_MILLIS_MOST)
               ? p95 - p50
               : NAN;
}

double loss_size(double percent) {
    return zudiag_view_in_range(percent, 0, 100) ? percent : NAN;
}

} // namespace

zudiag_view_path_state zudiag_view_path_state_of(const zudiag_view_route &route) {
    const zudiag_view_given_verdict &given = route.given;
    // The report's verdict counts only when it is present and its kind is a known word; otherwise
    // the hops alone decide, and ok_claim keeps its default.
    const int kind = given.present ? kind_of(given.kind) : -1;
    if (kind < 0) {
        return state_from_hops(route);
    }
    zudiag_view_path_state state;
    // Silent and unreachable verdicts did not reach it; one not measured did
    // when its hops did (too few echo probes to tell its loss).
    state.reached = kind == ZUDIAG_VIEW_PATH_LOSS || kind == ZUDIAG_VIEW_PATH_SPIKES ||
                    kind == ZUDIAG_VIEW_PATH_OK ||
                    (kind == ZUDIAG_VIEW_PATH_NOT_MEASURED && state_from_hops(route).reached);
    bool named = false; // the list names the verdict's own kind
    for (const zudiag_view_given_problem &p : given.problems) {
        const int listed = kind_of(p.kind);
        // Only loss and delay spikes are taken from the list. The other kinds describe the whole
        // path and come in through the verdict's own kind further down.
        if (listed == ZUDIAG_VIEW_PATH_LOSS || listed == ZUDIAG_VIEW_PATH_SPIKES) {
            const double size = listed == ZUDIAG_VIEW_PATH_LOSS ? loss_size(p.loss_percent)
                                                                : spread(p.p50_ms, p.p95_ms);
            state.problems.push_back(problem_at(route, listed, p.from_hop, size));
            named = named || listed == kind;
        }
    }
    // A "silent" verdict whose list holds only a loss gets its silence added here, and the sort
    // then puts it in front. An "ok" verdict adds nothing, but the problems listed with it stay.
    if (!named && kind != ZUDIAG_VIEW_PATH_OK) {
        // A report before the list, or one whose list leaves its kind out.
        const double size = kind == ZUDIAG_VIEW_PATH_LOSS ? loss_size(given.loss_percent)
                            : kind == ZUDIAG_VIEW_PATH_SPIKES
                                ? spread(route.quality.p50_ms, route.quality.p95_ms)
                                : NAN;
        state.problems.push_back(problem_at(route, kind, given.from_hop, size));
    }
    // The first problem must be the worst, because the kind below and zudiag_view_path_worse read
    // only that one. Being stable, the sort keeps the report's order among problems of one kind.
    std::stable_sort(state.problems.begin(), state.problems.end(),
                     [](const zudiag_view_path_problem &a, const zudiag_view_path_problem &b) {
                         return a.kind < b.kind;
                     });
    // The kind comes from the sorted problems and not from the verdict's word: an "ok" that lists
    // delay spikes becomes a path with spikes, and its host is not counted as clean.
    state.kind = state.problems.empty() ? ZUDIAG_VIEW_PATH_OK : state.problems[0].kind;
    state.ok_claim = given.has_problems ? ZUDIAG_VIEW_OK_NO_PROBLEM : ZUDIAG_VIEW_OK_NO_LOSS;
    return state;
}

bool zudiag_view_path_worse(const zudiag_view_path_state &a, const zudiag_view_path_state &b) {
    // The kind decides before the size does, so sizes are compared only within one kind: percent
    // against percent for loss, milliseconds against milliseconds for spikes. Loss of 30 is worse
    // than loss of 5.
    if (a.kind != b.kind) {
        return a.kind < b.kind;
    }
    // Both sorts and searches need a consistent order, and a bare > on NaN would make an unknown
    // size equal to every known one. So unknown sizes rank last and tie with each other.
    const double size_a = a.problems.empty() ? NAN : a.problems[0].size;
    const double size_b = b.problems.empty() ? NAN : b.problems[0].size;
    // A size not known ranks below every known one.
    return std::isfinite(size_a) && (!std::isfinite(size_b) || size_a > size_b);
}

const char *zudiag_view_path_kind_class(int kind) {
    switch (kind) {
    case ZUDIAG_VIEW_PATH_UNREACHABLE:
    case ZUDIAG_VIEW_PATH_SILENT:
    case ZUDIAG_VIEW_PATH_LOSS:
        return "bad";
    case ZUDIAG_VIEW_PATH_SPIKES:
        return "mid";
    case ZUDIAG_VIEW_PATH_OK:
        return "ok";
    default:
        return "none";
    }
}

std::string zudiag_view_path_problem_text(const zudiag_view_path_problem &problem) {
    const char *name = "not measured";
    switch (problem.kind) {
    case ZUDIAG_VIEW_PATH_UNREACHABLE:
        name = "unreachable";
        break;
    case ZUDIAG_VIEW_PATH_SILENT:
        name = "silent";
        break;
    case ZUDIAG_VIEW_PATH_LOSS:
        name = "loss";
        break;
    case ZUDIAG_VIEW_PATH_SPIKES:
        name = "delay spikes";
        break;
    case ZUDIAG_VIEW_PATH_OK:
        return "ok";
    default:
        return name;
    }
    std::string text = name;
    if (!std::isfinite(problem.from_hop)) {
        return text + " (the hop where it starts is not known)";
    }
    text += " from hop " + zudiag_view_number_text(problem.from_hop);
    if (!problem.router.empty()) {
        text +=
            (problem.kind == ZUDIAG_VIEW_PATH_SILENT ? " (after " : " (") + problem.router + ")";
    }
    return text;
}

zudiag_view_paths_tally zudiag_view_tally_paths(const zudiag_view_report &report) {
    zudiag_view_paths_tally tally;
    // (kind, hop or 0 when not known, router) -> the group
    std::map<std::tuple<int, double, std::string>, zudiag_view_problem_group> groups;
    std::map<std::tuple<int, double, std::string>, size_t> last_host; // the group's last host
    for (size_t h = 0; h < report.hosts.size(); h++) {
        const zudiag_view_host &host = report.hosts[h];
        // A single host with more than one address switches this off for the whole report, and the
        // counts are then worded as addresses instead of servers.
        tally.one_per_host = tally.one_per_host && host.routes.size() <= 1;
        for (const zudiag_view_route &route : host.routes) {
            const zudiag_view_path_state state = zudiag_view_path_state_of(route);
            tally.paths++;
            tally.reached += state.reached ? 1 : 0;
            // A path counts once in each of its groups, and once per kind.
            std::set<std::tuple<int, double, std::string>> counted;
            std::set<int> kinds;
            for (const zudiag_view_path_problem &problem : state.problems) {
                // A NaN must not enter the key: it is neither less than nor greater than any
                // number, which breaks the ordering that the map and the set depend on. The group
                // still keeps the original problem, so its text says that the hop is not known.
                const double hop = std::isfinite(problem.from_hop) ? problem.from_hop : 0;
                const auto key = std::make_tuple(problem.kind, hop, problem.router);
                if (!counted.insert(key).second) {
                    continue;
                }
                zudiag_view_problem_group &group = groups[key];
                // The first path to join lends the group its problem, so the size kept there is
                // that path's and not a maximum over the group.
                if (group.paths++ == 0) {
                    group.problem = problem;
                }
                // A host's addresses come one after another.
                if (group.paths == 1 || last_host[key] != h) {
                    // The test for the group's first path is needed beside the comparison:
                    // last_host[key] creates a 0 for a new key, which equals h for the first host,
                    // and that host would otherwise be neither counted nor named.
                    last_host[key] = h;
                    if (group.hosts++ < ZUDIAG_VIEW_GROUP_NAMES) {
                        group.names.push_back(host.name);
                    }
                }
                // A path with loss from hop 3 and from hop 8 joins two groups but adds only one to
                // loss_paths.
                if (kinds.insert(problem.kind).second) {
                    tally.loss_paths += problem.kind == ZUDIAG_VIEW_PATH_LOSS ? 1 : 0;
                    tally.spike_paths += problem.kind == ZUDIAG_VIEW_PATH_SPIKES ? 1 : 0;
                }
            }
        }
    }
    for (auto &entry : groups) {
        tally.groups.push_back(std::move(entry.second));
    }
    // The map holds them by kind and hop already: the larger groups go first within a kind.
    std::stable_sort(tally.groups.begin(), tally.groups.end(),
                     [](const zudiag_view_problem_group &a, const zudiag_view_problem_group &b) {
                         return a.problem.kind != b.problem.kind ? a.problem.kind < b.problem.kind
                                                                 : a.paths > b.paths;
                     });
    return tally;
}

const char *zudiag_view_paths_noun(const zudiag_view_paths_tally &tally) {
    if (tally.one_per_host) {
        return tally.paths == 1 ? "server" : "servers";
    }
    return tally.paths == 1 ? "address" : "addresses";
}

zudiag_view_host_order zudiag_view_hosts_worst_first(const zudiag_view_report &report) {
    zudiag_view_host_order order;
    // This runs parallel to report.hosts and is never reordered, so the sort at the end can look
    // up a host's worst state by its index.
    std::vector<zudiag_view_path_state> worst(report.hosts.size());
    for (size_t i = 0; i < report.hosts.size(); i++) {
        const zudiag_view_host &host = report.hosts[i];
        bool clean = !host.routes.empty();
        int claim = ZUDIAG_VIEW_OK_NO_PROBLEM;
        for (size_t k = 0; k < host.routes.size(); k++) {
            zudiag_view_path_state state = zudiag_view_path_state_of(host.routes[k]);
            clean = clean && state.kind == ZUDIAG_VIEW_PATH_OK;
            claim = std::min(claim, state.ok_claim);
            // The first address is taken unconditionally, since a default state is no measured
            // result to compare with. The state may be moved from here, so clean and claim have to
            // be updated before this.
            if (k == 0 || zudiag_view_path_worse(state, worst[i])) {
                worst[i] = std::move(state);
            }
        }
        if (clean) {
            order.clean.push_back(i);
            // The smaller claim is the weaker one. One host whose verdict did not look for delay
            // spikes therefore lowers the wording for the whole line of clean hosts.
            order.clean_claim = std::min(order.clean_claim, claim);
        } else {
            // A host without an address was not measured.
            worst[i].kind = host.routes.empty() ? ZUDIAG_VIEW_PATH_NOT_MEASURED : worst[i].kind;
            order.listed.push_back(i);
        }
    }
    // Hosts that compare equal keep the report's order. The clean list needs no sorting and stays
    // in that order too.
    std::stable_sort(order.listed.begin(), order.listed.end(), [&worst](size_t a, size_t b) {
        return zudiag_view_path_worse(worst[a], worst[b]);
    });
    return order;
}

zudiag_view_worst_problem zudiag_view_worst_problem_of(const zudiag_view_report &report) {
    zudiag_view_worst_problem worst;
    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(report);
    if (!tally.groups.empty()) {
        const zudiag_view_problem_group &first = tally.groups[0];
        worst.kind = first.problem.kind;
        worst.text = zudiag_view_path_problem_text(first.problem) + ": " +
                     std::to_string(first.paths) + " of " + std::to_string(tally.paths) + " " +
                     zudiag_view_paths_noun(tally);
    }
    return worst;
}
