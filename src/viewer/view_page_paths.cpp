// The network paths on the page (see view_page_paths.h).
#include "viewer/view_page_paths.h"

#include "viewer/view_html.h"
#include "viewer/view_problems.h"
#include "viewer/view_quality.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kBarWidth = 160;      // the round-trip bar's full width
constexpr size_t kCleanNames = 8;   // names on the line of the clean servers
constexpr size_t kGroupsShown = 12; // groups of problems on the Paths lines

// The bar's width is the hop's share of the longest round trip: 20 ms against 80 ms gives 160 *
// 0.25 = 40 units. A share so small that it rounds to 0 still gets width 1, so a measured hop
// keeps a visible bar. A zero, negative or non-finite time draws nothing.
void render_bar(std::string &out, double millis, double longest) {
    // Written as !(longest > 0) so that a NaN is caught too; longest <= 0 would be false for it.
    // It also keeps the division below away from 0, which is what render_hops passes when no hop
    // had a usable time.
    if (!std::isfinite(millis) || millis <= 0 || !(longest > 0)) {
        return;
    }
    int width = (int)std::lround(kBarWidth * std::min(millis / longest, 1.0));
    width = std::max(width, 1);
    // The width lies between 1 and 160 here, so the finished markup is a little over 100
    // characters and fits. A longer tag or more attributes need a larger buffer, since snprintf
    // would cut the markup off in the middle.
    char svg[160];
    snprintf(svg, sizeof svg,
             "<svg class=\"bar\" width=\"%d\" height=\"10\" viewBox=\"0 0 %d 10\">"
             "<rect width=\"%d\" height=\"10\"></rect></svg>",
             kBarWidth, kBarWidth, width);
    out += svg;
}

// What the network-test document says of a name: " (region eu, ExampleHost
// EU, game server)"; nothing when it says nothing.
void document_facts(std::string &out, const std::string &list, const std::string &region,
                    const std::string &provider, const std::string &type) {
    bool any = false;
    // The first value written opens the bracket and later ones follow a comma; any carries that
    // across the calls and the branches below. Region "eu" with no provider or type, on the list
    // GameServers, gives " (region eu, game server)".
    auto part = [&out, &any](const char *label, const std::string &value) {
        if (!value.empty()) {
            out += any ? ", " : " (";
            out += label;
            zudiag_view_html_name(out, value);
            any = true;
        }
    };
    part("region ", region);
    part("", provider);
    part("type ", type);
    // Two list names are turned into fixed words, which need no escaping. Another name is report
    // text and goes through part, which also drops an empty one without leaving a stray comma.
    if (list == "GameServers") {
        out += any ? ", game server" : " (game server";
        any = true;
    } else if (list == "ContentDeliveryNetwork") {
        out += any ? ", content delivery" : " (content delivery";
        any = true;
    } else {
        part("list ", list);
    }
    // The bracket is closed only if something opened it, so a name without facts is left as it is.
    out += any ? ")" : "";
}

// A number of the report: its value, or its text as written, marked invalid.
void checked_number(std::string &out, bool valid, double value, const std::string &raw) {
    if (valid) {
        out += zudiag_view_number_text(value);
    } else {
        zudiag_view_html_invalid(out, raw);
    }
}

void render_hops(std::string &out, const zudiag_view_route &route,
                 const zudiag_view_verdict &verdict) {
    // The longest time must be known before the first row is written, because each bar is scaled
    // to it; hence a pass of its own over the hops. It stays 0 when no hop has a finite, positive
    // time, and then no bars are drawn.
    double longest = 0;
    for (const zudiag_view_hop &hop : route.hops) {
        if (hop.answered && std::isfinite(hop.millis)) {
            longest = std::max(longest, hop.millis);
        }
    }
    out += "<table class=\"hops\"><thead><tr><th class=\"n\">hop</th><th>address</th>"
           "<th class=\"n\">ms</th><th>round trip</th></tr></thead><tbody>\n";
    bool after_last_answer = false;
    for (size_t i = 0; i < route.hops.size(); i++) {
        const zudiag_view_hop &hop = route.hops[i];
        bool gap = zudiag_view_hop_is_gap(route, i);
        // This latches at the first unanswered hop that is not a gap, and stays set for the rows
        // after it. With answers at hops 1 and 3 only, out of five, hop 2 is a gap and hops 4 and
        // 5 are the silent tail. The tail gets the stop style only if the route failed.
        after_last_answer = after_last_answer || (!hop.answered && !gap);
        out += gap ? "<tr class=\"gap\">"
                   : (after_last_answer && zudiag_view_route_failed(verdict.state)
                          ? "<tr class=\"stop\">"
                          : "<tr>");
        out += "<td class=\"n\">";
        checked_number(out, hop.ttl_valid, hop.ttl, hop.ttl_text);
        out += "</td><td class=\"mono\">";
        if (hop.answered) {
            zudiag_view_html_name(out, hop.ip);
        } else if (gap) {
            out += "no answer (later hops answer: not a fault)";
        } else {
            out += "no answer";
        }
        out += "</td><td class=\"n\">";
        // A hop without an answer leaves its time and bar empty, but the cells are still written
        // so that the row keeps the four columns of the heading.
        if (hop.answered) {
            checked_number(out, hop.millis_valid, hop.millis, hop.millis_text);
        }
        out += "</td><td>";
        if (hop.answered) {
            render_bar(out, hop.millis, longest);
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}

// The verdict first (the report's own when it gives one); the hop table under
// it (with the hops' statistics when the report has them) and the
// destination's round trips, open when the path did not get through.
void render_route(std::string &out, const zudiag_view_route &route) {
    // The verdict read from the hops is needed even when the report gives its own: it helps decide
    // below whether the details start open, and render_hops uses it to mark the silent tail. The
    // report's verdict takes over the style here.
    zudiag_view_verdict verdict = zudiag_view_route_verdict(route);
    const bool given = route.given.present;
    const char *verdict_style = given ? zudiag_view_given_verdict_class(route.given)
                                      : zudiag_view_verdict_class(verdict.state);
    // The line is escaped piece by piece while it is built, so both branches below append it as
    // finished HTML. Escaping it again would show the span tags as text.
    std::string line = "<span class=\"mono\">";
    zudiag_view_html_name(line, route.ip);
    line += "</span>: ";
    zudiag_view_html_text(line, zudiag_view_route_verdict_line(route));
    out += "<div class=\"route\">";
    // With neither hops nor quality figures there is nothing to fold away, so the verdict stands
    // as a plain paragraph instead of the summary of an empty details element.
    if (route.hops.empty() && !route.quality.present) {
        out += "<p class=\"verdict ";
        out += verdict_style;
        out += "\">" + line + "</p>\n";
    } else {
        // Open when something is wrong: it did not get through, or the report
        // names a problem (loss, delay spikes).
        out += zudiag_view_route_failed(verdict.state) || strcmp(verdict_style, "bad") == 0 ||
                       strcmp(verdict_style, "mid") == 0
                   ? "<details open>"
                   : "<details>";
        out += "<summary class=\"verdict ";
        out += verdict_style;
        out += "\">" + line + "</summary>\n";
        if (given && !route.given.text.empty()) {
            out += "<p>";
            zudiag_view_html_text(out, route.given.text);
            out += "</p>\n";
        } else if (given) {
            // A verdict without its own sentence: its problems' sentences.
            for (const zudiag_view_given_problem &problem : route.given.problems) {
                if (!problem.text.empty()) {
                    out += "<p>";
                    zudiag_view_html_text(out, problem.text);
                    out += "</p>\n";
                }
            }
        }
        // The statistics take the place of the plain hop table; the two are not shown together.
        if (zudiag_view_has_hop_stats(route)) {
            zudiag_view_render_hop_stats(out, route);
        } else if (!route.hops.empty()) {
            render_hops(out, route, verdict);
        }
        zudiag_view_render_series(out, route.quality);
        out += "</details>\n";
    }
    // This note and the two after it are written outside the details element, so they stay visible
    // while the route is folded.
    if (!route.recorded) {
        out += "<p class=\"note\">The report has no traceroute list for this address.</p>\n";
    }
    if (route.hops_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(route.hops_left_out) +
               " more hops are in the report but not shown.</p>\n";
    }
    if (route.numbering_bad) {
        out += "<p class=\"bad\">The hop numbers are not 1, 2, 3, ... in order: the verdict "
               "counts the hops by their place in the list.</p>\n";
    }
    out += "</div>\n";
}

// A target host with its addresses, IPv4 and IPv6 side by side, while the
// list's budget allows.
void render_host(std::string &out, const zudiag_view_host &host, zudiag_view_list_budget &budget) {
    // The budget is asked once per host, so a host that gets past this check has all its addresses
    // written, even if the list goes over its limit on the way. The ticket asks once per address
    // instead.
    if (budget.full()) {
        // A host without addresses must not reach the subtraction: size() is unsigned, so 0 - 1
        // would wrap round to a huge number in the note at the end of the section.
        budget.left_out += host.routes.empty() ? 0 : host.routes.size() - 1;
        return;
    }
    out += "<div class=\"host\"><h4>";
    zudiag_view_html_name(out, host.name);
    zudiag_view_host_facts(out, host);
    out += "</h4>\n<div class=\"families\">\n";
    // Two passes over the same routes, IPv4 first because false comes first. Within a family the
    // routes keep the report's order, and a family without a route gets no column.
    for (bool ipv6 : {false, true}) {
        bool any = std::any_of(host.routes.begin(), host.routes.end(),
                               [ipv6](const zudiag_view_route &r) { return r.ipv6 == ipv6; });
        if (!any) {
            continue;
        }
        out += ipv6 ? "<div class=\"family\"><h5>IPv6</h5>\n"
                    : "<div class=\"family\"><h5>IPv4</h5>\n";
        for (const zudiag_view_route &route : host.routes) {
            if (route.ipv6 == ipv6) {
                render_route(out, route);
            }
        }
        out += "</div>\n";
    }
    if (host.routes.empty()) {
        out += "<p class=\"none\">No address of this host was measured.</p>\n";
    }
    out += "</div></div>\n";
}

} // namespace

const char *zudiag_view_verdict_class(int state) {
    // This covers the state read from the hops, where a state that is neither reached nor failed
    // gets "none". Verdicts given by the report are styled by zudiag_view_given_verdict_class, and
    // the groups on the Paths lines by zudiag_view_path_kind_class.
    if (state == ZUDIAG_VIEW_REACHED) {
        return "ok";
    }
    return zudiag_view_route_failed(state) ? "bad" : "none";
}

void zudiag_view_host_facts(std::string &out, const zudiag_view_host &host) {
    document_facts(out, host.list, host.region, host.provider, host.type);
}

void zudiag_view_host_and_address(std::string &out, const zudiag_view_host &host,
                                  const zudiag_view_route &route) {
    zudiag_view_html_name(out, host.name);
    if (host.name != route.ip) {
        out += " ";
        zudiag_view_html_name(out, route.ip);
    }
    zudiag_view_host_facts(out, host);
}

// The facts stand between the name and the outcome, as in "a.example (region eu): did not
// resolve", with the error in brackets at the end when there is one. The page's list, the summary
// row and the ticket share this wording.
void zudiag_view_unresolved_line(std::string &out, const zudiag_view_unresolved &u) {
    zudiag_view_html_name(out, u.host);
    document_facts(out, u.list, u.region, u.provider, u.type);
    out += ": did not resolve";
    if (!u.error.empty()) {
        out += " (";
        zudiag_view_html_name(out, u.error);
        out += ")";
    }
}

std::string zudiag_view_route_verdict_line(const zudiag_view_route &route) {
    // The hops are always read first, since three of the four results below start with or consist
    // of their wording. The returned text is plain, so render_route and the ticket escape it when
    // they write it.
    const std::string from_hops = zudiag_view_verdict_text(zudiag_view_route_verdict(route));
    if (!route.given.present) {
        return from_hops;
    }
    // An "ok" from the report is added to what the hops show, not put in its place, and problems
    // listed beside the "ok" follow at the end.
    if (route.given.kind == "ok") {
        return from_hops + ", no loss that carries on" +
               zudiag_view_listed_problems_text(route.given);
    }
    // When budget_left_out is set, "too few probes" is not claimed and the report's own wording
    // below is used. A kind that matches neither word ends there as well.
    if (route.given.kind == "not_measured" && !route.budget_left_out) {
        return from_hops + " (too few probes to tell its loss)";
    }
    return zudiag_view_given_verdict_text(route.given);
}

void zudiag_view_render_paths(std::string &out, const zudiag_view_report &r) {
    out += "<h3>Network paths</h3>\n";
    if (!r.has_tracert) {
        out += "<p class=\"none\">No traceroute in this report.</p>\n";
        return;
    }
    // There is no return here, unlike above: names that did not resolve can exist without a single
    // target host, and they are still listed below.
    if (r.hosts.empty()) {
        out += "<p class=\"none\">The traceroute names no target host.</p>\n";
    }
    if (!r.unresolved.empty()) {
        out += "<div class=\"host\"><h4>Host names that did not resolve</h4>\n<ul>\n";
        for (const zudiag_view_unresolved &u : r.unresolved) {
            out += "<li class=\"bad\">";
            zudiag_view_unresolved_line(out, u);
            out += "</li>\n";
        }
        out += "</ul>\n";
        if (r.unresolved_from_log) {
            out += "<p class=\"note\">From the diagnostic log: the tracert.json of this report "
                   "does not list them.</p>\n";
        }
        out += "</div>\n";
    }
    // Worst first; the clean ones folded into one line, each still there.
    const zudiag_view_host_order order = zudiag_view_hosts_worst_first(r);
    // One budget serves both loops. The listed hosts draw on it first, so when it runs out the
    // clean ones are the first to go.
    zudiag_view_list_budget budget(out);
    for (size_t i : order.listed) {
        render_host(out, r.hosts[i], budget);
    }
    if (!order.clean.empty()) {
        out += "<details><summary class=\"verdict ok\">";
        // This line is built from the order alone and not from the budget, so its count of clean
        // servers stays right even when their details below are left out.
        zudiag_view_clean_line(out, r, order);
        out += "</summary>\n";
        for (size_t i : order.clean) {
            render_host(out, r.hosts[i], budget);
        }
        out += "</details>\n";
    }
    if (r.routes_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(r.routes_left_out) +
               " more addresses are in the report but not shown.</p>\n";
    }
    if (r.hosts_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(r.hosts_left_out) +
               " more target hosts are in the report but not shown.</p>\n";
    }
    // The two counts above come with the report's record, while this one grows as hosts are
    // rendered, so it can only be read after both loops.
    if (budget.left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(budget.left_out) +
               " more hosts or addresses are not shown: the page holds at most " +
               zudiag_view_size_text(ZUDIAG_VIEW_LIST_MOST) + " of them per report.</p>\n";
    }
}

void zudiag_view_clean_line(std::string &out, const zudiag_view_report &r,
                            const zudiag_view_host_order &order) {
    // The order holds indices into r.hosts, so it must have been made from this same report. With
    // 20 clean hosts the line names 8 and ends with "and 12 more"; with exactly 8 it names them
    // all and adds nothing.
    const size_t count = order.clean.size();
    out += zudiag_view_count_text(count) + (count == 1 ? " server " : " servers ");
    // One wording covers every host on the line, so clean_claim has to be a claim that holds for
    // all of them; zudiag_view_hosts_worst_first lowers it to the weakest one.
    switch (order.clean_claim) {
    case ZUDIAG_VIEW_OK_NO_PROBLEM:
        out += "with no loss and no delay spikes: ";
        break;
    case ZUDIAG_VIEW_OK_NO_LOSS:
        out += "with no loss that carries on: ";
        break;
    default:
        out += "reached: ";
        break;
    }
    for (size_t k = 0; k < count && k < kCleanNames; k++) {
        out += k == 0 ? "" : ", ";
        zudiag_view_html_name(out, r.hosts[order.clean[k]].name);
    }
    if (count > kCleanNames) {
        out += " and " + zudiag_view_count_text(count - kCleanNames) + " more";
    }
}

// ---- the summary's row and the ticket's lines ------------------------------------

namespace {

// One line of the Paths block. The html is already escaped and both callers append it unchanged.
// The style points to a string literal in each case, so it needs no owner; the ticket ignores it.
struct PathLine {
    const char *style;
    std::string html;
};

// The Paths lines: each group of problems worst first ("20 of 40 servers:
// loss from hop 8 (10.90.8.2) — game-b01.example, ..."), how many were
// reached, and how many names did not resolve.
std::vector<PathLine> path_lines(const zudiag_view_report &r) {
    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(r);
    // This starts with a space and serves both the groups and the "reached" line, so that every
    // count is measured against the same total of addresses.
    const std::string of =
        " of " + zudiag_view_count_text(tally.paths) + " " + zudiag_view_paths_noun(tally);
    std::vector<PathLine> lines;
    for (size_t g = 0; g < tally.groups.size() && g < kGroupsShown; g++) {
        const zudiag_view_problem_group &group = tally.groups[g];
        std::string html = zudiag_view_count_text(group.paths) + of + ": ";
        zudiag_view_html_text(html, zudiag_view_path_problem_text(group.problem));
        // The count in front is of addresses, the names are of hosts, so a host with two affected
        // addresses adds two to the first and one name to the second. The tally caps the names but
        // goes on counting hosts: 5 hosts with 3 names kept end in "and 2 more".
        for (size_t k = 0; k < group.names.size(); k++) {
            html += k == 0 ? " \xE2\x80\x94 " : ", ";
            zudiag_view_html_name(html, group.names[k]);
        }
        if (group.hosts > group.names.size()) {
            html += " and " + zudiag_view_count_text(group.hosts - group.names.size()) + " more";
        }
        lines.push_back({zudiag_view_path_kind_class(group.problem.kind), std::move(html)});
    }
    if (tally.groups.size() > kGroupsShown) {
        lines.push_back({"note", zudiag_view_count_text(tally.groups.size() - kGroupsShown) +
                                     " more groups of problems (the paths below show them)"});
    }
    // Without this case a report with no measured address would read "0 of 0 reached" and, the two
    // counts being equal, be styled as ok.
    if (tally.paths == 0) {
        lines.push_back({"none", "no address was measured"});
    } else {
        // Reached does not mean free of problems: a path with loss or delay spikes counts as
        // reached, so this line can be ok below groups that are bad.
        lines.push_back({tally.reached == tally.paths ? "ok" : "bad",
                         zudiag_view_count_text(tally.reached) + of + " reached"});
    }
    // Names dropped from the record are added back, so the count can be larger than the number of
    // names listed after it.
    const size_t unresolved = r.unresolved.size() + r.unresolved_left_out;
    if (unresolved != 0) {
        lines.push_back({"bad", zudiag_view_count_text(unresolved) +
                                    (unresolved == 1 ? " host name" : " host names") +
                                    " did not resolve"});
    }
    return lines;
}

} // namespace

void zudiag_view_render_paths_row(std::string &out, const zudiag_view_report &r) {
    out += "<tr><th>Paths</th><td>";
    if (!r.has_tracert) {
        out += "<span class=\"none\">no traceroute in the report</span>";
    } else {
        bool first = true;
        for (const PathLine &line : path_lines(r)) {
            out += first ? "<span class=\"" : "<br><span class=\"";
            out += line.style;
            out += "\">" + line.html + "</span>";
            first = false;
        }
        if (r.ping_driver) {
            out += " <span class=\"note\">(measured with the ping command: ICMP sockets were "
                   "not allowed)</span>";
        }
        // The count of unresolved names is already among the lines above; here each name follows
        // with its facts and error. This happens only when the report has a traceroute, while the
        // ticket lists them in either case.
        for (const zudiag_view_unresolved &u : r.unresolved) {
            out += "<br><span class=\"bad\">";
            zudiag_view_unresolved_line(out, u);
            out += "</span>";
        }
    }
    out += "</td></tr>\n";
}

void zudiag_view_render_paths_ticket(std::string &out, const zudiag_view_report &r) {
    if (!r.has_tracert) {
        out += "Paths: no traceroute in the report\n";
    } else {
        out += "Paths:\n";
        for (const PathLine &line : path_lines(r)) {
            out += "  " + line.html + "\n";
        }
        const zudiag_view_host_order order = zudiag_view_hosts_worst_first(r);
        out += r.hosts.empty() ? "" : "Each path, worst first:\n";
        zudiag_view_list_budget budget(out);
        // Here the budget counts addresses. A listed host without addresses writes no line,
        // because the inner loop is where the lines come from.
        for (size_t i : order.listed) {
            const zudiag_view_host &host = r.hosts[i];
            for (const zudiag_view_route &route : host.routes) {
                if (budget.full()) {
                    // Not a break: the loop goes on asking full() for each remaining address, and
                    // nothing else in this function adds to left_out, which the line after the
                    // loops reports.
                    continue;
                }
                out += "  ";
                zudiag_view_host_and_address(out, host, route);
                out += ": ";
                zudiag_view_html_text(out, zudiag_view_route_verdict_line(route));
                out += "\n";
            }
        }
        if (budget.left_out != 0) {
            out += "  (" + zudiag_view_count_text(budget.left_out) + " more addresses)\n";
        }
        // The clean hosts take one line of their own outside the budget, so they are summed up
        // even when the list above was cut short.
        if (!order.clean.empty()) {
            out += "  ";
            zudiag_view_clean_line(out, r, order);
            out += "\n";
        }
    }
    // This stands after the else, so names that did not resolve reach the ticket even when there
    // is no traceroute.
    for (const zudiag_view_unresolved &u : r.unresolved) {
        out += "  ";
        zudiag_view_unresolved_line(out, u);
        out += "\n";
    }
}
