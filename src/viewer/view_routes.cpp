// Route verdicts and the comparison of reports (see view_routes.h).
#include "viewer/view_routes.h"

#include "network/route_verdict.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace {

// Turns each route's hops into a verdict, condenses a report into an outline of those verdicts,
// then ranks and tallies the outlines. zudiag_view_make_outline is the step between the two
// halves: what follows it reads outlines only, so a full report can be dropped once its outline
// exists. The tallies group first and then sort stably, so ties keep key order or, for hosts, the
// order of first appearance. The silence and loss tallies both stop at kSilencesShown rows.
constexpr size_t kSilencesShown = 50;

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 sequences pass through as they
// are.
std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return lower;
}

// The choice rests on the formatted text: only the exact string "1" takes the singular.
std::string plural(const std::string &count, const char *one, const char *many) {
    return count + " " + (count == "1" ? one : many);
}

} // namespace

// Left-out and unmeasured routes are not failures; zudiag_view_count_routes puts them in a class
// of their own, and the host tally does not count them as measured.
bool zudiag_view_route_failed(int state) {
    return state == ZUDIAG_VIEW_SILENT_AFTER || state == ZUDIAG_VIEW_NO_ANSWER ||
           state == ZUDIAG_VIEW_NOT_REACHED;
}

zudiag_view_verdict zudiag_view_route_verdict(const zudiag_view_route &route) {
    zudiag_view_verdict verdict;
    std::vector<zudiag_route_hop> hops;
    for (const zudiag_view_hop &hop : route.hops) {
        // The loop variable has to be a reference: c_str() then points into the route's own
        // strings, which outlive hops, and not into a copy that ends with each pass.
        hops.push_back({hop.ip.c_str()});
    }
    const zudiag_route_verdict shown = zudiag_route_verdict_of(hops, route.ip.c_str());
    switch (shown.end) {
    case zudiag_route_end::no_hops:
        // An empty hop list looks the same whether the time budget ran out or nothing was
        // recorded; only budget_left_out tells the two apart.
        verdict.state = route.budget_left_out ? ZUDIAG_VIEW_LEFT_OUT : ZUDIAG_VIEW_NOT_MEASURED;
        break;
    case zudiag_route_end::reached:
        verdict.state = ZUDIAG_VIEW_REACHED;
        // hops was built with one entry per route hop in the same order, so last_answer is an
        // index into route.hops as well.
        verdict.hops = zudiag_view_hop_number(route, shown.last_answer);
        verdict.millis = route.hops[shown.last_answer].millis;
        break;
    case zudiag_route_end::no_answer:
        verdict.state = ZUDIAG_VIEW_NO_ANSWER;
        // With no answering hop to take a number from, the length of the list stands in.
        verdict.hops = (double)route.hops.size();
        break;
    case zudiag_route_end::at_router:
    case zudiag_route_end::silent_after:
        verdict.state = shown.end == zudiag_route_end::at_router ? ZUDIAG_VIEW_NOT_REACHED
                                                                 : ZUDIAG_VIEW_SILENT_AFTER;
        verdict.hops = zudiag_view_hop_number(route, shown.last_answer);
        verdict.router = route.hops[shown.last_answer].ip;
        break;
    }
    return verdict;
}

std::string zudiag_view_verdict_text(const zudiag_view_verdict &v) {
    const std::string hops = zudiag_view_number_text(v.hops);
    switch (v.state) {
    case ZUDIAG_VIEW_REACHED:
        return "reached in " + plural(hops, "hop", "hops") + ", " +
               zudiag_view_number_text(v.millis) + " ms";
    case ZUDIAG_VIEW_SILENT_AFTER:
        return "no answer after hop " + hops + " (" + v.router + ")";
    case ZUDIAG_VIEW_NO_ANSWER:
        return "no answer from any of " + plural(hops, "hop", "hops");
    case ZUDIAG_VIEW_NOT_REACHED:
        return "not reached in " + plural(hops, "hop", "hops") + ": the last answer came from " +
               v.router;
    case ZUDIAG_VIEW_LEFT_OUT:
        return "not measured: the run's time budget left it out";
    default:
        return "not measured: no hop recorded";
    }
}

// Silence at the end of the list is not a gap, nor is an index past it. With hops answered,
// silent, answered, silent, index 1 is a gap and index 3 is not.
bool zudiag_view_hop_is_gap(const zudiag_view_route &route, size_t i) {
    if (i >= route.hops.size() || route.hops[i].answered) {
        return false;
    }
    for (size_t later = i + 1; later < route.hops.size(); later++) {
        if (route.hops[later].answered) {
            return true;
        }
    }
    return false;
}

std::string zudiag_view_address_prefix(std::string_view address, bool ipv6) {
    char text[INET6_ADDRSTRLEN + 8];
    // The limit leaves room for the terminating zero that inet_pton needs and a string_view does
    // not promise.
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN) {
        return "";
    }
    char terminated[INET6_ADDRSTRLEN];
    memcpy(terminated, address.data(), address.size());
    terminated[address.size()] = '\0';
    unsigned char bytes[16] = {0};
    // An address of the other family fails to parse here, so it yields "" and not a prefix of the
    // wrong kind.
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated, bytes) != 1) {
        return "";
    }
    if (ipv6) {
        // Keeps the first 6 bytes, which are 48 bits: 2001:db8:1:2::5 becomes 2001:db8:1::/48.
        memset(bytes + 6, 0, 10);
    } else {
        bytes[3] = 0;
    }
    if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) {
        return "";
    }
    return std::string(text) + (ipv6 ? "/48" : "/24");
}

zudiag_view_outline zudiag_view_make_outline(const zudiag_view_report &report, size_t number) {
    zudiag_view_outline outline;
    outline.number = number;
    outline.label = report.label;
    outline.id = report.id;
    outline.time = report.summary.time;
    const std::string &name = report.summary.user_name;
    const std::string &id = report.summary.user_id;
    // Name "ann" with ID "7" gives "ann (7)". An empty name, or one equal to the ID, gives the ID
    // alone; an empty ID gives the name alone.
    outline.user = name.empty() || name == id ? id : (id.empty() ? name : name + " (" + id + ")");
    outline.public_ipv4 = report.summary.public_ipv4;
    outline.public_ipv6 = report.summary.public_ipv6;
    for (const zudiag_view_host &host : report.hosts) {
        for (const zudiag_view_route &route : host.routes) {
            zudiag_view_route_outcome outcome;
            outcome.host = host.name;
            outcome.ip = route.ip;
            outcome.ipv6 = route.ipv6;
            outcome.verdict = zudiag_view_route_verdict(route);
            outcome.region = host.region;
            outcome.provider = host.provider;
            // Where the report's verdict says loss and delay spikes start.
            for (const zudiag_view_path_problem &p : zudiag_view_path_state_of(route).problems) {
                // The flag also guards the router: the first problem of a kind sets both, and
                // later ones of that kind cannot overwrite the address, even when it is "".
                if (p.kind == ZUDIAG_VIEW_PATH_LOSS && !outcome.loss) {
                    outcome.loss = true;
                    outcome.loss_router = p.router;
                } else if (p.kind == ZUDIAG_VIEW_PATH_SPIKES && !outcome.spikes) {
                    outcome.spikes = true;
                    outcome.spike_router = p.router;
                }
            }
            outline.routes.push_back(std::move(outcome));
        }
    }
    const zudiag_view_worst_problem worst = zudiag_view_worst_problem_of(report);
    outline.worst_kind = worst.kind;
    outline.worst_text = worst.text;
    for (const zudiag_view_error_entry &entry : report.errors) {
        // The whole conditional is what gets added: an entry that is cut or usual adds 0, another
        // adds 1.
        outline.failures += entry.cut || zudiag_view_error_usual(entry) ? 0 : 1;
    }
    outline.unreadable = report.damaged || report.cut || report.not_fetched;
    outline.tampered = std::any_of(report.members.begin(), report.members.end(),
                                   [](const zudiag_view_member &m) { return m.odd; });
    // Adds the left-out count to the listed names, so the total does not shrink when the list is
    // incomplete.
    outline.unresolved = report.unresolved.size() + report.unresolved_left_out;
    outline.load_state = zudiag_view_load_state(report.load);
    // has_tracert keeps two cases apart: a report with a tracert.json but no load state becomes
    // "not asked for", one without the document keeps "".
    if (outline.load_state.empty() && report.has_tracert) {
        outline.load_state = ZUDIAG_VIEW_LOAD_NOT_ASKED;
    }
    outline.load_added_ms = zudiag_view_load_added(report.load);
    return outline;
}

// Each route lands in exactly one of reached, failed and unmeasured, so those three add up to the
// number of routes. Loss and spikes are counted on top: a route that was reached but loses packets
// raises both reached and loss.
zudiag_view_route_counts zudiag_view_count_routes(const zudiag_view_outline &outline) {
    zudiag_view_route_counts counts;
    for (const zudiag_view_route_outcome &route : outline.routes) {
        if (route.verdict.state == ZUDIAG_VIEW_REACHED) {
            counts.reached++;
        } else if (zudiag_view_route_failed(route.verdict.state)) {
            counts.failed++;
        } else {
            counts.unmeasured++;
        }
        counts.loss += route.loss ? 1 : 0;
        counts.spikes += route.spikes ? 1 : 0;
    }
    return counts;
}

std::vector<size_t> zudiag_view_worst_first(const std::vector<zudiag_view_outline> &outlines) {
    std::vector<size_t> order(outlines.size());
    std::vector<zudiag_view_route_counts> counts;
    for (size_t i = 0; i < outlines.size(); i++) {
        order[i] = i;
        // Counted once per outline here, so the comparator does not walk the routes again at every
        // comparison.
        counts.push_back(zudiag_view_count_routes(outlines[i]));
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Tuples compare from left to right, and a later member matters only when the earlier ones
        // are equal; ">" puts larger values first and true before false. One failed path with
        // three unresolved names (4) thus comes before two failed paths with none (2), whatever
        // their loss.
        return std::make_tuple(counts[a].failed + outlines[a].unresolved,
                               outlines[a].unreadable || outlines[a].tampered, counts[a].loss,
                               counts[a].spikes, counts[a].unmeasured, outlines[a].failures) >
               std::make_tuple(counts[b].failed + outlines[b].unresolved,
                               outlines[b].unreadable || outlines[b].tampered, counts[b].loss,
                               counts[b].spikes, counts[b].unmeasured, outlines[b].failures);
    });
    return order;
}

std::vector<zudiag_view_host_tally>
zudiag_view_tally_hosts(const std::vector<zudiag_view_outline> &outlines) {
    using Key = std::pair<std::string, bool>; // host in lower case, IPv6
    std::map<Key, zudiag_view_host_tally> tallies;
    // The map iterates by key, so this list keeps the order of first appearance, which decides
    // ties in the sort below.
    std::vector<Key> order;
    for (const zudiag_view_outline &outline : outlines) {
        // Gathered per report before anything is added to the tallies, so a host with several
        // addresses counts once per report and family. If one of its two IPv4 addresses is reached
        // and the other fails, the report adds 1 to measured and 1 to reached.
        std::map<Key, std::pair<bool, bool>> seen; // measured, reached
        for (const zudiag_view_route_outcome &route : outline.routes) {
            Key key(lower_ascii(route.host), route.ipv6);
            if (tallies.find(key) == tallies.end()) {
                tallies[key].host = route.host;
                tallies[key].ipv6 = route.ipv6;
                order.push_back(key);
            }
            zudiag_view_host_tally &tally = tallies[key];
            // Region and provider are taken together from one route, so the pair never mixes two
            // reports.
            if (tally.region.empty() && tally.provider.empty()) {
                tally.region = route.region;
                tally.provider = route.provider;
            }
            std::pair<bool, bool> &state = seen[key];
            int s = route.verdict.state;
            state.first = state.first || s == ZUDIAG_VIEW_REACHED || zudiag_view_route_failed(s);
            state.second = state.second || s == ZUDIAG_VIEW_REACHED;
        }
        for (const auto &entry : seen) {
            tallies[entry.first].measured += entry.second.first ? 1 : 0;
            tallies[entry.first].reached += entry.second.second ? 1 : 0;
        }
    }
    std::vector<zudiag_view_host_tally> result;
    for (const Key &key : order) {
        result.push_back(tallies[key]);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const zudiag_view_host_tally &a, const zudiag_view_host_tally &b) {
                         // Sorts by the number of reports that measured the host without reaching
                         // it, not by share: 7 reached of 10 (3 misses) comes before 0 of 2 (2
                         // misses). The subtraction cannot wrap, because a reached host also
                         // counts as measured.
                         return a.measured - a.reached > b.measured - b.reached;
                     });
    return result;
}

std::vector<zudiag_view_silence>
zudiag_view_tally_silences(const std::vector<zudiag_view_outline> &outlines) {
    // (family, prefix, router) -> paths and the reports they came from
    std::map<std::tuple<bool, std::string, std::string>, std::pair<size_t, std::set<size_t>>>
        groups;
    for (size_t i = 0; i < outlines.size(); i++) {
        const zudiag_view_outline &outline = outlines[i];
        for (const zudiag_view_route_outcome &route : outline.routes) {
            if (!zudiag_view_route_failed(route.verdict.state)) {
                continue;
            }
            // The prefix is of the path's own family, so a player's IPv4 and IPv6 failures fall
            // into separate groups. An unknown public address gives "", which is a group like the
            // others.
            std::string prefix = zudiag_view_address_prefix(
                route.ipv6 ? outline.public_ipv6 : outline.public_ipv4, route.ipv6);
            auto &group = groups[std::make_tuple(route.ipv6, prefix, route.verdict.router)];
            group.first++;
            // The set holds each report once while the counter takes every path: three failed
            // paths from report 0 and one from report 2 give 4 paths and 2 reports.
            group.second.insert(i);
        }
    }
    std::vector<zudiag_view_silence> result;
    for (const auto &entry : groups) {
        zudiag_view_silence silence;
        silence.ipv6 = std::get<0>(entry.first);
        silence.prefix = std::get<1>(entry.first);
        silence.router = std::get<2>(entry.first);
        silence.paths = entry.second.first;
        silence.reports = entry.second.second.size();
        result.push_back(std::move(silence));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const zudiag_view_silence &a, const zudiag_view_silence &b) {
                         return std::make_pair(a.paths, a.reports) >
                                std::make_pair(b.paths, b.reports);
                     });
    // Cut after sorting, so the groups dropped are those with the fewest paths.
    if (result.size() > kSilencesShown) {
        result.resize(kSilencesShown);
    }
    return result;
}

std::vector<zudiag_view_loss_start>
zudiag_view_tally_loss_starts(const std::vector<zudiag_view_outline> &outlines, bool spikes) {
    std::map<std::string, std::pair<size_t, std::set<size_t>>> groups;
    for (size_t i = 0; i < outlines.size(); i++) {
        for (const zudiag_view_route_outcome &route : outlines[i].routes) {
            if (spikes ? route.spikes : route.loss) {
                // Starts whose router has no known address share the group "".
                auto &group = groups[spikes ? route.spike_router : route.loss_router];
                group.first++;
                group.second.insert(i);
            }
        }
    }
    std::vector<zudiag_view_loss_start> result;
    for (const auto &entry : groups) {
        result.push_back({entry.first, entry.second.first, entry.second.second.size()});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const zudiag_view_loss_start &a, const zudiag_view_loss_start &b) {
                         // Reports weigh more than paths here, the reverse of the silence tally: a
                         // router seen in 3 reports on 3 paths comes before one seen in 1 report
                         // on 20 paths.
                         return std::make_pair(a.reports, a.paths) >
                                std::make_pair(b.reports, b.paths);
                     });
    if (result.size() > kSilencesShown) {
        result.resize(kSilencesShown);
    }
    return result;
}
