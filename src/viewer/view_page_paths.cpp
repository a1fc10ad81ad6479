// The network paths on the page (see view_page_paths.h).
#include "viewer/view_page_paths.h"

#include "viewer/view_html.h"
#include "viewer/view_quality.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kBarWidth = 160; // the round-trip bar's full width

void render_bar(std::string &out, double millis, double longest) {
    if (!std::isfinite(millis) || millis <= 0 || !(longest > 0)) {
        return;
    }
    int width = (int)std::lround(kBarWidth * std::min(millis / longest, 1.0));
    width = std::max(width, 1);
    char svg[160];
    snprintf(svg, sizeof svg,
             "<svg class=\"bar\" width=\"%d\" height=\"10\" viewBox=\"0 0 %d 10\">"
             "<rect width=\"%d\" height=\"10\"></rect></svg>",
             kBarWidth, kBarWidth, width);
    out += svg;
}

// A number of the report: its value, or its text as written, marked invalid.
void checked_number(std::string &out, bool valid, double value, const std::string &raw) {
    if (valid) {
        out += zudiag_view_number_text(value);
    } else {
        out += "<span class=\"bad\">invalid:</span> ";
        zudiag_view_html_text(out, raw, 64);
    }
}

void render_hops(std::string &out, const zudiag_view_route &route,
                 const zudiag_view_verdict &verdict) {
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
    zudiag_view_verdict verdict = zudiag_view_route_verdict(route);
    const bool given = route.given.present;
    const char *verdict_style = given ? zudiag_view_given_verdict_class(route.given)
                                      : zudiag_view_verdict_class(verdict.state);
    std::string line = "<span class=\"mono\">";
    zudiag_view_html_name(line, route.ip);
    line += "</span>: ";
    zudiag_view_html_text(line, zudiag_view_route_verdict_line(route));
    out += "<div class=\"route\">";
    if (route.hops.empty() && !route.quality.present) {
        out += "<p class=\"verdict ";
        out += verdict_style;
        out += "\">" + line + "</p>\n";
    } else {
        out += zudiag_view_route_failed(verdict.state) || strcmp(verdict_style, "bad") == 0
                   ? "<details open>"
                   : "<details>";
        out += "<summary class=\"verdict ";
        out += verdict_style;
        out += "\">" + line + "</summary>\n";
        if (given && !route.given.text.empty()) {
            out += "<p>";
            zudiag_view_html_text(out, route.given.text);
            out += "</p>\n";
        }
        if (zudiag_view_has_hop_stats(route)) {
            zudiag_view_render_hop_stats(out, route);
        } else if (!route.hops.empty()) {
            render_hops(out, route, verdict);
        }
        zudiag_view_render_series(out, route.quality);
        out += "</details>\n";
    }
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

} // namespace

const char *zudiag_view_verdict_class(int state) {
    if (state == ZUDIAG_VIEW_REACHED) {
        return "ok";
    }
    return zudiag_view_route_failed(state) ? "bad" : "none";
}

void zudiag_view_host_facts(std::string &out, const zudiag_view_host &host) {
    bool any = false;
    auto part = [&out, &any](const char *label, const std::string &value) {
        if (!value.empty()) {
            out += any ? ", " : " (";
            out += label;
            zudiag_view_html_name(out, value);
            any = true;
        }
    };
    part("region ", host.region);
    part("", host.provider);
    part("type ", host.type);
    if (host.list == "GameServers") {
        out += any ? ", game server" : " (game server";
        any = true;
    } else if (host.list == "ContentDeliveryNetwork") {
        out += any ? ", content delivery" : " (content delivery";
        any = true;
    } else {
        part("list ", host.list);
    }
    out += any ? ")" : "";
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

void zudiag_view_unresolved_line(std::string &out, const zudiag_view_unresolved &u) {
    zudiag_view_html_name(out, u.host);
    out += ": did not resolve";
    if (!u.error.empty()) {
        out += " (";
        zudiag_view_html_name(out, u.error);
        out += ")";
    }
}

std::string zudiag_view_route_verdict_line(const zudiag_view_route &route) {
    const std::string from_hops = zudiag_view_verdict_text(zudiag_view_route_verdict(route));
    if (!route.given.present) {
        return from_hops;
    }
    if (route.given.kind == "ok") {
        return from_hops + ", no loss that carries on";
    }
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
                   "does not "
                   "list them.</p>\n";
        }
        out += "</div>\n";
    }
    zudiag_view_list_budget budget(out);
    for (const zudiag_view_host &host : r.hosts) {
        if (budget.full()) {
            budget.left_out += host.routes.empty() ? 0 : host.routes.size() - 1;
            continue;
        }
        out += "<div class=\"host\"><h4>";
        zudiag_view_html_name(out, host.name);
        zudiag_view_host_facts(out, host);
        out += "</h4>\n<div class=\"families\">\n";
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
    if (r.routes_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(r.routes_left_out) +
               " more addresses are in the report but not shown.</p>\n";
    }
    if (r.hosts_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(r.hosts_left_out) +
               " more target hosts are in the report but not shown.</p>\n";
    }
    if (budget.left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(budget.left_out) +
               " more hosts or addresses are not shown: the page holds at most " +
               zudiag_view_size_text(ZUDIAG_VIEW_LIST_MOST) + " of them per report.</p>\n";
    }
}
