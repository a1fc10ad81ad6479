// The viewer's page (see view_page.h). Markup is written from constants
// here; report texts go in only through text() and its kin, which escape.
#include "viewer/view_page.h"

#include "evidence/file_helpers.h"
#include "viewer/view_digest.h"
#include "viewer/view_quality.h"
#include "viewer/view_logs.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kFieldShown = 1024; // bytes of one fact or value
constexpr size_t kNameShown = 256;   // bytes of a host, address or member name
constexpr int kBarWidth = 160;       // the round-trip bar's full width
constexpr size_t kOddShown = 20;     // odd members named in the tampering banner
constexpr size_t kLinksShown = 20;   // links to ERROR and FATAL lines per log
// HTML of one list of a report (summary paths, ticket paths, network paths,
// members): past it the rest of the list is counted, not shown.
constexpr size_t kListMost = 2 * 1024 * 1024;
constexpr size_t kRowsShown = 1000; // rows of each table of the comparison

constexpr char kStyle[] =
    ":root{color-scheme:light dark;--bad:#c62828;--ok:#2e7d32;--mute:#777;--line:#8886}"
    "body{font:14px/1.45 system-ui,sans-serif;margin:0 auto;max-width:1280px;padding:1em 1.5em;"
    "overflow-wrap:anywhere}"
    "h1{font-size:1.6em;margin:.2em 0}"
    "h2{font-size:1.35em;border-bottom:2px solid var(--line);padding-bottom:.2em;margin-top:2em}"
    "h3{font-size:1.1em;margin:1.5em 0 .4em}h4{margin:.8em 0 .2em}h5{margin:.2em 0}"
    "table{border-collapse:collapse;margin:.3em 0}"
    "th,td{text-align:left;vertical-align:top;padding:.15em .6em;"
    "border-bottom:1px solid var(--line)}"
    "th{font-weight:600}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    "table.facts th{width:11em}"
    ".ok{color:var(--ok)}.bad{color:var(--bad)}.none,.note{color:var(--mute)}"
    ".verdict{font-weight:600;margin:.2em 0}"
    ".problems{border-left:4px solid var(--bad);padding:.2em .9em;margin:.6em 0}"
    ".tamper{border:3px solid var(--bad);border-radius:6px;padding:.2em .9em;margin:.6em 0}"
    "pre.log span.error{background:#ff98004d}pre.log span.fatal{background:#f443364d}"
    ".families{display:grid;grid-template-columns:repeat(auto-fit,minmax(440px,1fr));gap:1em}"
    ".route{border:1px solid var(--line);border-radius:6px;padding:.3em .7em;margin:.3em 0}"
    "tr.gap td{color:var(--mute);font-style:italic}tr.stop td{color:var(--bad)}"
    "svg.bar{display:block;margin-top:.3em}svg.bar rect{fill:#1e88e5}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;font:12px/1.4 ui-monospace,monospace;"
    "margin:.3em 0}"
    "pre.log{max-height:40em;overflow:auto;border:1px solid var(--line);padding:.4em}"
    "pre.ticket{border:1px dashed var(--line);padding:.5em}"
    "pre.log i{font-style:normal;color:var(--mute);user-select:none}"
    ".m{background:#ffd54f;color:#000;border-radius:2px;padding:0 2px;margin:0 1px;"
    "font:12px ui-monospace,monospace;white-space:nowrap;display:inline-block}"
    "details{margin:.3em 0}summary{cursor:pointer}"
    ".mono{font-family:ui-monospace,monospace;overflow-wrap:anywhere}"
    "td.flag{color:var(--bad)}";

// What one list of the page may take, from where it starts in out.
struct Budget {
    const std::string &out;
    size_t start;
    size_t left_out = 0;
    explicit Budget(const std::string &page) : out(page), start(page.size()) {}
    // Whether the list is full; then the item is counted as left out.
    bool full() {
        if (out.size() - start <= kListMost) {
            return false;
        }
        left_out++;
        return true;
    }
};

// ---- text into markup ----------------------------------------------------------

void text(std::string &out, std::string_view value, size_t max = kFieldShown) {
    zudiag_view_html_append_cut(out, value, max);
}

void name(std::string &out, std::string_view value) {
    text(out, value, kNameShown);
}

// A value, or a grey note when the report does not have it.
void value_or(std::string &out, std::string_view value, const char *absent) {
    if (value.empty()) {
        out += "<span class=\"none\">";
        out += absent;
        out += "</span>";
    } else {
        text(out, value);
    }
}

std::string number(uint64_t value) {
    return std::to_string(value);
}

// A file's time, with its zone: "2026-12-16 18:17:19 UTC".
std::string time_text(int64_t seconds) {
    char text[32];
    if (zudiag_posix_format_iso8601_utc(seconds, text, sizeof text) == 0) {
        return "";
    }
    std::string shown(text);
    if (shown.size() > 11 && shown[10] == 'T' && shown.back() == 'Z') {
        shown[10] = ' ';
        shown.back() = ' ';
        shown += "UTC";
    }
    return shown;
}

// A count of bytes given as a text in the report: "16.0 GiB (17179869184 bytes)".
std::string bytes_text(const std::string &value) {
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return value;
    }
    return zudiag_view_size_text(std::stoull(value)) + " (" + value + " bytes)";
}

void fact_row(std::string &out, const char *label, const std::string &value,
              const char *absent = "not in the report") {
    out += "<tr><th>";
    out += label;
    out += "</th><td>";
    value_or(out, value, absent);
    out += "</td></tr>\n";
}

const char *kind_text(int kind) {
    switch (kind) {
    case ZUDIAG_VIEW_KIND_ARCHIVE:
        return "a report archive";
    case ZUDIAG_VIEW_KIND_ENVELOPE:
        return "an envelope (event and report archive)";
    default:
        return "not a report";
    }
}

const char *verdict_class(int state) {
    if (state == ZUDIAG_VIEW_REACHED) {
        return "ok";
    }
    return zudiag_view_route_failed(state) ? "bad" : "none";
}

const zudiag_view_error_entry *cut_entry(const zudiag_view_report &report,
                                         const std::string &member) {
    for (const zudiag_view_error_entry &entry : report.errors) {
        if (entry.cut && entry.name == member) {
            return &entry;
        }
    }
    return nullptr;
}

// ---- summary ------------------------------------------------------------------------

// What the program did to a log file: cut to its newest part, or left out.
std::string cut_text(const zudiag_view_error_entry &entry) {
    if (entry.bytes_kept == 0) {
        return "left out (" + zudiag_view_number_text(entry.bytes_left_out) + " bytes)";
    }
    return zudiag_view_number_text(entry.bytes_left_out) + " bytes left out, " +
           zudiag_view_number_text(entry.bytes_kept) + " kept";
}

// The other members of an errors entry, when it has any: " (name: value, ...)".
void more_of(std::string &out, const zudiag_view_error_entry &entry) {
    if (!entry.more.empty()) {
        out += " (";
        text(out, entry.more);
        out += ")";
    }
}

// What the network-test document says of a host: " (region eu, ExampleHost
// EU, game server)"; nothing when it says nothing.
void host_facts(std::string &out, const zudiag_view_host &host) {
    bool any = false;
    auto part = [&out, &any](const char *label, const std::string &value) {
        if (!value.empty()) {
            out += any ? ", " : " (";
            out += label;
            name(out, value);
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

// "host address", or the address alone when the host is that address; then
// what the document says of the host.
void host_and_address(std::string &out, const zudiag_view_host &host,
                      const zudiag_view_route &route) {
    name(out, host.name);
    if (host.name != route.ip) {
        out += " ";
        name(out, route.ip);
    }
    host_facts(out, host);
}

// An unresolved name and the resolver's words.
void unresolved_line(std::string &out, const zudiag_view_unresolved &u) {
    name(out, u.host);
    out += ": did not resolve";
    if (!u.error.empty()) {
        out += " (";
        name(out, u.error);
        out += ")";
    }
}

// A number of the report: its value, or its text as written, marked invalid.
void checked_number(std::string &out, bool valid, double value, const std::string &raw) {
    if (valid) {
        out += zudiag_view_number_text(value);
    } else {
        out += "<span class=\"bad\">invalid:</span> ";
        text(out, raw, 64);
    }
}

struct PathCounts {
    size_t total = 0;
    size_t reached = 0;
};

PathCounts count_paths(const zudiag_view_report &report) {
    PathCounts counts;
    for (const zudiag_view_host &host : report.hosts) {
        for (const zudiag_view_route &route : host.routes) {
            counts.total++;
            counts.reached += zudiag_view_route_verdict(route).state == ZUDIAG_VIEW_REACHED;
        }
    }
    return counts;
}

// The ERROR and FATAL lines of one log that the page shows, by line number.
struct FlaggedLines {
    size_t log = 0;                              // index in the report's logs
    std::vector<std::pair<uint64_t, int>> lines; // line number, level; in order
};

// The id of a shown log line: "r<report>-l<log>-n<line>" (numbers only).
std::string line_id(size_t report_number, size_t log, uint64_t line) {
    return "r" + std::to_string(report_number) + "-l" + std::to_string(log) + "-n" +
           std::to_string(line);
}

void render_log_errors(std::string &out, const zudiag_view_report &r, size_t report_number,
                       const std::vector<FlaggedLines> &flagged) {
    out += "<tr><th>Log errors</th><td>";
    bool any = false;
    for (size_t i = 0; i < r.logs.size(); i++) {
        const zudiag_view_log &log = r.logs[i];
        if (log.error_lines + log.fatal_lines == 0) {
            continue;
        }
        out += any ? "<br>" : "";
        any = true;
        out += "<span class=\"bad\"><span class=\"mono\">";
        name(out, log.member);
        out += "</span>: ";
        if (log.fatal_lines != 0) {
            out += number(log.fatal_lines) + " FATAL";
            out += log.error_lines != 0 ? ", " : "";
        }
        if (log.error_lines != 0) {
            out += number(log.error_lines) + " ERROR";
        }
        out += log.error_lines + log.fatal_lines == 1 ? " line</span>" : " lines</span>";
        const FlaggedLines *shown = nullptr;
        for (const FlaggedLines &candidate : flagged) {
            shown = candidate.log == i ? &candidate : shown;
        }
        if (shown == nullptr || shown->lines.empty()) {
            out += " <span class=\"none\">(none of them among the lines shown)</span>";
            continue;
        }
        out += ":";
        for (size_t k = 0; k < shown->lines.size() && k < kLinksShown; k++) {
            const std::string id = line_id(report_number, i, shown->lines[k].first);
            out += " <a href=\"#" + id + "\">" + number(shown->lines[k].first) + "</a>";
        }
        if (shown->lines.size() > kLinksShown) {
            out += " and " + number(shown->lines.size() - kLinksShown) + " more";
        }
    }
    if (!any) {
        out += "<span class=\"none\">none in the newest part of each log</span>";
    }
    out += "</td></tr>\n";
}

void render_summary(std::string &out, const zudiag_view_report &r, size_t report_number,
                    const std::vector<FlaggedLines> &flagged) {
    const zudiag_view_summary &s = r.summary;
    out += "<h3>Summary</h3>\n<table class=\"facts\"><tbody>\n";
    fact_row(out, "Report ID", r.id,
             r.kind == ZUDIAG_VIEW_KIND_ARCHIVE ? "not in an archive alone" : "not in the report");
    fact_row(out, "Time", s.time);
    fact_row(out, "User id",
             s.user_id_from_options ? s.user_id + " (from the options)" : s.user_id);
    fact_row(out, "User name",
             s.user_name_from_options ? s.user_name + " (from the options)" : s.user_name);
    fact_row(out, "Release", s.release);
    fact_row(out, "Operating system", s.os);
    fact_row(out, "Processor", s.cpu);
    fact_row(out, "Architecture", s.architecture);
    fact_row(out, "Memory", bytes_text(s.memory_bytes));
    fact_row(out, "Disk size", bytes_text(s.disk_total_bytes));
    fact_row(out, "Disk free", bytes_text(s.disk_free_bytes));
    fact_row(out, "Public IPv4", s.public_ipv4, "none found");
    fact_row(out, "Public IPv6", s.public_ipv6, "none found");
    if (r.has_system || !s.network_test.empty()) {
        fact_row(out, "Network test", s.network_test);
        fact_row(out, "Options", s.options, "none");
    }
    if (r.has_event) {
        fact_row(out, "Event message", s.message);
    }

    out += "<tr><th>Paths</th><td>";
    if (!r.has_tracert) {
        out += "<span class=\"none\">no traceroute in the report</span>";
    } else {
        PathCounts counts = count_paths(r);
        out += "<span class=\"";
        out += counts.reached == counts.total && r.unresolved.empty() ? "ok" : "bad";
        out += "\">";
        out += number(counts.reached) + " of " + number(counts.total) + " addresses reached";
        if (!r.unresolved.empty()) {
            out +=
                "; " + number(r.unresolved.size() + r.unresolved_left_out) +
                (r.unresolved.size() + r.unresolved_left_out == 1 ? " host name" : " host names") +
                " did not resolve";
        }
        out += "</span>";
        if (r.ping_driver) {
            out += " <span class=\"note\">(measured with the ping command: ICMP sockets were "
                   "not allowed)</span>";
        }
        for (const zudiag_view_unresolved &u : r.unresolved) {
            out += "<br><span class=\"bad\">";
            unresolved_line(out, u);
            out += "</span>";
        }
        Budget budget(out);
        for (const zudiag_view_host &host : r.hosts) {
            for (const zudiag_view_route &route : host.routes) {
                zudiag_view_verdict verdict = zudiag_view_route_verdict(route);
                if (verdict.state == ZUDIAG_VIEW_REACHED || budget.full()) {
                    continue;
                }
                out += "<br><span class=\"";
                out += verdict_class(verdict.state);
                out += "\">";
                host_and_address(out, host, route);
                out += ": ";
                text(out, zudiag_view_verdict_text(verdict));
                out += "</span>";
            }
        }
        if (budget.left_out != 0) {
            out += "<br><span class=\"note\">" + number(budget.left_out) +
                   " more paths that did not get through are not listed here.</span>";
        }
    }
    out += "</td></tr>\n";

    out += "<tr><th>Collector failures</th><td>";
    bool any = false;
    for (const zudiag_view_error_entry &entry : r.errors) {
        if (!entry.cut) {
            out += any ? "<br>" : "";
            out +=
                zudiag_view_error_usual(entry) ? "<span class=\"none\">" : "<span class=\"bad\">";
            name(out, entry.name);
            out += " (result ";
            name(out, entry.result);
            out += zudiag_view_error_usual(entry)
                       ? "): no launcher log folder, the usual case</span>"
                       : ")</span>";
            more_of(out, entry);
            any = true;
        }
    }
    if (!any) {
        out += r.has_errors || r.kind != ZUDIAG_VIEW_KIND_UNKNOWN
                   ? "<span class=\"none\">none</span>"
                   : "<span class=\"none\">not known</span>";
    }
    out += "</td></tr>\n<tr><th>Logs cut for the report</th><td>";
    any = false;
    for (const zudiag_view_error_entry &entry : r.errors) {
        if (entry.cut) {
            out += any ? "<br>" : "";
            name(out, entry.name);
            out += ": " + cut_text(entry);
            more_of(out, entry);
            any = true;
        }
    }
    if (!any) {
        out += "<span class=\"none\">none</span>";
    }
    out += "</td></tr>\n";
    render_log_errors(out, r, report_number, flagged);
    for (const std::string &other : r.other_errors) {
        out += "<tr><th>Other error entry</th><td class=\"mono\">";
        text(out, other);
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";

    if (!r.system_facts.empty()) {
        out += "<details><summary>Every fact of system.json</summary>\n"
               "<table class=\"facts\"><tbody>\n";
        for (const zudiag_view_fact &fact : r.system_facts) {
            out += "<tr><th class=\"mono\">";
            name(out, fact.name);
            out += "</th><td class=\"mono\">";
            text(out, fact.value);
            out += "</td></tr>\n";
        }
        out += "</tbody></table></details>\n";
    }
}

// An address's verdict in a few words: the report's own where it names a
// fault, otherwise what the hops show, with what the report's verdict adds
// (no loss, or too few probes to tell).
std::string route_verdict_line(const zudiag_view_route &route) {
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

// ---- the plain text for a ticket -----------------------------------------------

void ticket_line(std::string &out, const char *label, const std::string &value) {
    out += label;
    out += ": ";
    if (value.empty()) {
        out += "-";
    } else {
        text(out, value, kNameShown);
    }
    out += "\n";
}

void render_ticket(std::string &out, const zudiag_view_report &r) {
    const zudiag_view_summary &s = r.summary;
    out += "<details open><summary>Plain text for a support ticket</summary>"
           "<pre class=\"ticket\">";
    ticket_line(out, "Report ID", r.id);
    ticket_line(out, "Time", s.time);
    ticket_line(out, "User",
                s.user_name.empty() || s.user_name == s.user_id
                    ? s.user_id
                    : s.user_name + " (" + s.user_id + ")");
    ticket_line(out, "Release", s.release);
    ticket_line(out, "OS", s.os);
    ticket_line(out, "CPU", s.cpu);
    ticket_line(out, "Memory", bytes_text(s.memory_bytes));
    ticket_line(out, "Public IPv4", s.public_ipv4);
    ticket_line(out, "Public IPv6", s.public_ipv6);
    if (r.has_tracert) {
        PathCounts counts = count_paths(r);
        out += "Paths: " + number(counts.reached) + " of " + number(counts.total) +
               " addresses reached\n";
        Budget budget(out);
        for (const zudiag_view_host &host : r.hosts) {
            for (const zudiag_view_route &route : host.routes) {
                if (budget.full()) {
                    continue;
                }
                out += "  ";
                host_and_address(out, host, route);
                out += ": ";
                text(out, route_verdict_line(route));
                out += "\n";
            }
        }
        if (budget.left_out != 0) {
            out += "  (" + number(budget.left_out) + " more addresses)\n";
        }
    } else {
        out += "Paths: no traceroute in the report\n";
    }
    for (const zudiag_view_unresolved &u : r.unresolved) {
        out += "  ";
        unresolved_line(out, u);
        out += "\n";
    }
    for (const zudiag_view_log &log : r.logs) {
        if (log.error_lines + log.fatal_lines != 0) {
            out += "Log errors: ";
            name(out, log.member);
            out +=
                ": " + number(log.fatal_lines) + " FATAL, " + number(log.error_lines) + " ERROR\n";
        }
    }
    for (const zudiag_view_error_entry &entry : r.errors) {
        if (zudiag_view_error_usual(entry)) {
            out += "No launcher logs (usual): ";
            name(out, entry.name);
            out += " (result ";
            name(out, entry.result);
            out += ")\n";
            continue;
        }
        out += entry.cut ? "Log cut: " : "Collector failed: ";
        name(out, entry.name);
        if (entry.cut) {
            out += " (" + cut_text(entry) + ")";
        } else {
            out += " (result ";
            name(out, entry.result);
            out += ")";
        }
        out += "\n";
    }
    for (const std::string &sentence : r.problems) {
        out += "Not read: ";
        text(out, sentence);
        out += "\n";
    }
    if (r.problems_left_out != 0) {
        out += "Not read: " + number(r.problems_left_out) + " more notes\n";
    }
    out += "</pre></details>\n";
}

// ---- network paths ------------------------------------------------------------------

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
            name(out, hop.ip);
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
    const char *verdict_style =
        given ? zudiag_view_given_verdict_class(route.given) : verdict_class(verdict.state);
    std::string line = "<span class=\"mono\">";
    name(line, route.ip);
    line += "</span>: ";
    text(line, route_verdict_line(route));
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
            text(out, route.given.text);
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
        out += "<p class=\"note\">" + number(route.hops_left_out) +
               " more hops are in the report but not shown.</p>\n";
    }
    if (route.numbering_bad) {
        out += "<p class=\"bad\">The hop numbers are not 1, 2, 3, ... in order: the verdict "
               "counts the hops by their place in the list.</p>\n";
    }
    out += "</div>\n";
}

void render_paths(std::string &out, const zudiag_view_report &r) {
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
            unresolved_line(out, u);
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
    Budget budget(out);
    for (const zudiag_view_host &host : r.hosts) {
        if (budget.full()) {
            budget.left_out += host.routes.empty() ? 0 : host.routes.size() - 1;
            continue;
        }
        out += "<div class=\"host\"><h4>";
        name(out, host.name);
        host_facts(out, host);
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
        out += "<p class=\"note\">" + number(r.routes_left_out) +
               " more addresses are in the report but not shown.</p>\n";
    }
    if (r.hosts_left_out != 0) {
        out += "<p class=\"note\">" + number(r.hosts_left_out) +
               " more target hosts are in the report but not shown.</p>\n";
    }
    if (budget.left_out != 0) {
        out += "<p class=\"note\">" + number(budget.left_out) +
               " more hosts or addresses are not shown: the page holds at most " +
               zudiag_view_size_text(kListMost) + " of them per report.</p>\n";
    }
}

// ---- logs -------------------------------------------------------------------------------

const char *group_text(int group) {
    switch (group) {
    case ZUDIAG_VIEW_LOG_GAME:
        return "game log";
    case ZUDIAG_VIEW_LOG_LAUNCHER:
        return "launcher log";
    default:
        return "diagnostic log of the run";
    }
}

// The HTML of one log line: its number, then its text (the last part of it
// that fits html_budget when the whole does not; *cut_bytes says how much of
// it is left out).
std::string render_line(std::string_view content, uint64_t number, int width, size_t html_budget,
                        size_t *cut_bytes) {
    if (!content.empty() && content.back() == '\r') {
        content.remove_suffix(1); // CR LF line ends
    }
    char number_text[48];
    snprintf(number_text, sizeof number_text, "<i>%*llu </i>", width, (unsigned long long)number);
    std::string piece = number_text;
    zudiag_view_html_append(piece, content, true);
    *cut_bytes = 0;
    if (piece.size() + 1 <= html_budget) {
        piece += '\n';
        return piece;
    }
    // Too long: the longest end of the line that fits, found by halving.
    size_t low = 0, high = content.size();
    std::string best = number_text;
    while (low < high) {
        size_t keep = (low + high + 1) / 2;
        size_t from = content.size() - keep;
        for (int step = 0;
             step < 3 && from < content.size() && ((unsigned char)content[from] & 0xC0) == 0x80;
             step++) {
            from++; // start at a character, not inside one
        }
        std::string candidate = number_text;
        zudiag_view_html_append(candidate, content.substr(from), true);
        if (candidate.size() + 1 <= html_budget) {
            low = keep;
            best = std::move(candidate);
            *cut_bytes = from;
        } else {
            high = keep - 1;
        }
    }
    if (low == 0) {
        *cut_bytes = content.size();
    }
    best += '\n';
    return best;
}

void render_log(std::string &out, const zudiag_view_report &r, size_t report_number, size_t index,
                size_t shown_budget, FlaggedLines *flagged) {
    const zudiag_view_log &log = r.logs[index];
    flagged->log = index;
    const std::string &tail = log.tail;
    size_t start = tail.size() > shown_budget ? tail.size() - shown_budget : 0;
    uint64_t line = log.first_line + (uint64_t)std::count(tail.begin(), tail.begin() + start, '\n');
    bool mid_line = start > 0 ? tail[start - 1] != '\n' : log.tail_mid_line;
    if (mid_line) {
        size_t newline = tail.find('\n', start);
        if (newline != std::string::npos && newline + 1 < tail.size()) {
            start = newline + 1;
            line++;
            mid_line = false;
        }
    }

    std::vector<std::string_view> lines;
    std::string_view region = std::string_view(tail).substr(start);
    for (size_t at = 0; at < region.size();) {
        size_t end = region.find('\n', at);
        size_t stop = end == std::string_view::npos ? region.size() : end;
        lines.push_back(region.substr(at, stop - at));
        at = end == std::string_view::npos ? region.size() : end + 1;
    }
    // The newest lines, as many as the HTML budget takes; the newest one at
    // least in part.
    const uint64_t last_number = line + (lines.empty() ? 0 : lines.size() - 1);
    const int width = (int)std::to_string(last_number).size();
    const size_t html_budget = shown_budget * ZUDIAG_VIEW_LOG_HTML_FACTOR;
    std::vector<std::string> rendered;
    size_t used = 0;
    size_t first_shown = lines.size();
    size_t line_cut = 0;
    while (first_shown > 0) {
        size_t cut = 0;
        const uint64_t number_of_line = line + first_shown - 1;
        std::string piece =
            render_line(lines[first_shown - 1], number_of_line, width, html_budget - used, &cut);
        if (cut != 0 && !rendered.empty()) {
            break;
        }
        // ERROR and FATAL lines stand out, each with an id the summary links to.
        if (int level = zudiag_view_log_line_level(lines[first_shown - 1]);
            level != ZUDIAG_VIEW_LINE_PLAIN) {
            piece.pop_back();
            piece = std::string(level == ZUDIAG_VIEW_LINE_FATAL ? "<span class=\"fatal\" id=\""
                                                                : "<span class=\"error\" id=\"") +
                    line_id(report_number, index, number_of_line) + "\">" + piece + "</span>\n";
            flagged->lines.emplace_back(number_of_line, level);
        }
        used += piece.size();
        rendered.push_back(std::move(piece));
        first_shown--;
        if (cut != 0) {
            line_cut = cut;
            break;
        }
    }
    uint64_t shown_bytes = 0;
    for (size_t i = first_shown; i < lines.size(); i++) {
        shown_bytes += lines[i].size() + 1;
    }
    shown_bytes =
        std::min<uint64_t>(shown_bytes - std::min<uint64_t>(shown_bytes, line_cut), log.size);

    out += "<details><summary><span class=\"mono\">";
    name(out, log.member);
    out += "</span> (";
    out += group_text(log.group);
    out += ", " + zudiag_view_size_text(log.size);
    if (log.mtime != 0) {
        out += ", modified " + time_text(log.mtime);
    }
    out += ")</summary>\n";
    if (const zudiag_view_error_entry *cut = cut_entry(r, log.member); cut != nullptr) {
        out += "<p class=\"note\">The program kept only the newest part of this file for the "
               "report: " +
               zudiag_view_number_text(cut->bytes_left_out) +
               " bytes from its start were left out. Line numbers count from what the report "
               "holds.</p>\n";
    }
    if (!log.whole) {
        out += "<p class=\"bad\">This log could not be read to its end.</p>\n";
    }
    const uint64_t first_number = line + first_shown;
    if (lines.empty()) {
        out += "<p class=\"none\">Empty.</p>\n";
    } else if (first_number > 1 || shown_bytes < log.size) {
        const size_t count = lines.size() - first_shown;
        out += "<p class=\"note\">Showing the newest " + number(count) +
               (count == 1 ? " line (" : " lines (") + zudiag_view_size_text(shown_bytes) + " of " +
               zudiag_view_size_text(log.size) + "): ";
        out += first_number > 1
                   ? "lines 1 to " + number(first_number - 1) + " (" +
                         zudiag_view_size_text(log.size - shown_bytes) + ") are not shown.</p>\n"
                   : "the first " + zudiag_view_size_text(log.size - shown_bytes) +
                         " are not shown.</p>\n";
    }
    if ((mid_line && first_shown == 0) || line_cut != 0) {
        out += "<p class=\"note\">The first line shown begins before what is shown.</p>\n";
    }
    if (!lines.empty()) {
        out += "<pre class=\"log\">";
        for (size_t i = rendered.size(); i-- > 0;) {
            out += rendered[i];
        }
        out += "</pre>\n";
    }
    out += "</details>\n";
    std::reverse(flagged->lines.begin(), flagged->lines.end());
}

// The logs, each within its share of the report's budget; the ERROR and
// FATAL lines shown go to *flagged.
void render_logs(std::string &out, const zudiag_view_report &r, size_t report_number,
                 size_t shown_budget, std::vector<FlaggedLines> *flagged) {
    out += "<h3>Logs</h3>\n";
    if (r.logs.empty()) {
        out += "<p class=\"none\">No logs in this report.</p>\n";
    } else {
        out += "<p class=\"note\">Times of files are UTC; times inside log lines are as the "
               "computer of the "
               "player wrote them (its time zone is not in the report).</p>\n";
    }
    for (size_t i = 0; i < r.logs.size(); i++) {
        flagged->emplace_back();
        render_log(out, r, report_number, i, shown_budget, &flagged->back());
    }
    if (r.logs_left_out != 0) {
        out += "<p class=\"note\">" + number(r.logs_left_out) +
               " more log members are in the report but not read (at most " +
               number(ZUDIAG_VIEW_LOGS_MAX) +
               " game and launcher logs are; the program writes ten).</p>\n";
    }
}

// ---- manifest ------------------------------------------------------------------------

void render_manifest(std::string &out, const zudiag_view_report &r) {
    out += "<h3>Archive members</h3>\n";
    if (r.members.empty()) {
        out += "<p class=\"none\">No member could be read.</p>\n";
        return;
    }
    out += "<table class=\"manifest\"><thead><tr><th>name</th><th class=\"n\">bytes</th>"
           "<th>modified</th><th>SHA-256</th><th>unexpected</th></tr></thead><tbody>\n";
    Budget budget(out);
    for (const zudiag_view_member &m : r.members) {
        if (budget.full()) {
            continue;
        }
        out += "<tr><td class=\"mono\">";
        name(out, m.name);
        out += "</td><td class=\"n\">";
        out += m.type == 'f' ? number(m.size) : "";
        out += "</td><td>";
        out += m.mtime != 0 ? time_text(m.mtime) : "";
        out += "</td><td class=\"mono\">";
        if (m.type != 'f') {
            out += "";
        } else if (m.whole) {
            out += m.sha256;
        } else {
            out += "<span class=\"bad\">not read to its end</span>";
        }
        out += m.flags.empty() ? "</td><td>" : "</td><td class=\"flag\">";
        for (size_t i = 0; i < m.flags.size(); i++) {
            out += i != 0 ? "; " : "";
            text(out, m.flags[i]);
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (budget.left_out != 0) {
        out += "<p class=\"note\">" + number(budget.left_out) +
               " more members are not listed: the page holds at most " +
               zudiag_view_size_text(kListMost) + " of this table per report.</p>\n";
    }
    if (r.members_left_out != 0) {
        out += "<p class=\"note\">" + std::string(r.members_uncounted ? "At least " : "") +
               number(r.members_left_out) + " more members not read.</p>\n";
    }
}

// ---- tampering ------------------------------------------------------------------------

// The members the program never writes so, named at the top of the report.
void render_tampering(std::string &out, const zudiag_view_report &r) {
    size_t odd = 0;
    for (const zudiag_view_member &m : r.members) {
        odd += m.odd ? 1 : 0;
    }
    if (odd == 0) {
        return;
    }
    out += "<div class=\"tamper\"><p><b>Changed or made by hand: the archive holds " + number(odd) +
           (odd == 1 ? " member" : " members") +
           " that the program never writes.</b> Nothing of them is followed or opened "
           "outside the page.</p><ul>\n";
    size_t shown = 0;
    for (const zudiag_view_member &m : r.members) {
        if (!m.odd || shown++ >= kOddShown) {
            continue;
        }
        out += "<li><span class=\"mono\">";
        name(out, m.name);
        out += "</span>: ";
        for (size_t i = 0; i < m.flags.size(); i++) {
            out += i != 0 ? "; " : "";
            text(out, m.flags[i]);
        }
        out += "</li>\n";
    }
    if (odd > kOddShown) {
        out +=
            "<li>and " + number(odd - kOddShown) + " more (see the members of the archive)</li>\n";
    }
    out += "</ul></div>\n";
}

// ---- comparison ----------------------------------------------------------------------

void report_link(std::string &out, size_t number) {
    out += "<a href=\"#report-" + std::to_string(number) + "\">" + std::to_string(number) + "</a>";
}

} // namespace

size_t zudiag_view_log_shown(size_t report_count) {
    const size_t reports = std::max<size_t>(report_count, 1);
    size_t share = std::max(ZUDIAG_VIEW_LOG_SHOWN / reports, ZUDIAG_VIEW_LOG_SHOWN_LEAST);
    // Every log of every report at its share stays within the page's budget.
    const size_t page_share = ZUDIAG_VIEW_PAGE_LOG_SHOWN / (reports * (ZUDIAG_VIEW_LOGS_MAX + 1));
    return std::max(std::min(share, page_share), ZUDIAG_VIEW_LOG_SHOWN_FLOOR);
}

std::string_view zudiag_view_page_style() {
    return std::string_view(kStyle, sizeof kStyle - 1);
}

std::string zudiag_view_page_policy() {
    return "default-src 'none'; style-src 'sha256-" +
           zudiag_view_sha256_base64(zudiag_view_page_style()) +
           "'; base-uri 'none'; form-action 'none'";
}

void zudiag_view_render_report(std::string &out, const zudiag_view_report &r, size_t number,
                               size_t report_count) {
    out += "<section class=\"report\" id=\"report-" + std::to_string(number) + "\">\n<h2>";
    out += "Report " + std::to_string(number) + ": <span class=\"mono\">";
    name(out, r.id.empty() ? r.label : r.id);
    out += "</span></h2>\n<p class=\"note\">Read from <span class=\"mono\">";
    name(out, r.label);
    out += "</span>: ";
    out += kind_text(r.kind);
    if (r.input_size != 0) {
        out += ", " + zudiag_view_size_text(r.input_size);
    }
    out += ".</p>\n";
    if (!r.event_url.empty()) {
        // Made from the lookup's settings and the ID given, never from the report.
        out += "<p class=\"note\">On the error-reporting server: <a href=\"";
        zudiag_view_html_append(out, r.event_url);
        out += "\">the event of this report</a></p>\n";
    }
    render_tampering(out, r);
    if (!r.problems.empty()) {
        out += "<div class=\"problems\"><p><b>";
        out += r.damaged || r.cut || r.not_fetched ? "Not everything could be read:"
                                                   : "Notes on this report:";
        out += "</b></p><ul>\n";
        for (const std::string &sentence : r.problems) {
            out += "<li>";
            text(out, sentence);
            out += "</li>\n";
        }
        if (r.problems_left_out != 0) {
            out +=
                "<li>" + std::to_string(r.problems_left_out) + " more notes are not shown.</li>\n";
        }
        out += "</ul></div>\n";
    }
    // The logs first, so that the summary links only to lines they show.
    std::string logs;
    std::vector<FlaggedLines> flagged;
    render_logs(logs, r, number, zudiag_view_log_shown(report_count), &flagged);
    render_summary(out, r, number, flagged);
    render_ticket(out, r);
    render_paths(out, r);
    out += logs;
    render_manifest(out, r);
    out += "</section>\n";
}

void zudiag_view_render_comparison(std::string &out,
                                   const std::vector<zudiag_view_outline> &outlines) {
    out += "<section class=\"comparison\">\n<h2>Comparison of " + std::to_string(outlines.size()) +
           " reports</h2>\n<h3>Reports, worst first</h3>\n"
           "<table><thead><tr><th class=\"n\">#</th><th>report</th><th>time</th><th>user</th>"
           "<th>public IPv4</th><th>public IPv6</th><th class=\"n\">reached</th>"
           "<th class=\"n\">not through</th><th class=\"n\">not resolved</th>"
           "<th class=\"n\">not measured</th>"
           "<th class=\"n\">failed collectors</th><th>read</th></tr></thead><tbody>\n";
    for (size_t index : zudiag_view_worst_first(outlines)) {
        const zudiag_view_outline &o = outlines[index];
        zudiag_view_route_counts counts = zudiag_view_count_routes(o);
        out += "<tr><td class=\"n\">";
        report_link(out, o.number);
        out += "</td><td class=\"mono\">";
        name(out, o.id.empty() ? o.label : o.id);
        out += "</td><td>";
        name(out, o.time);
        out += "</td><td>";
        name(out, o.user);
        out += "</td><td class=\"mono\">";
        name(out, o.public_ipv4);
        out += "</td><td class=\"mono\">";
        name(out, o.public_ipv6);
        out += "</td><td class=\"n\">" + number(counts.reached) + "</td><td class=\"n";
        out += counts.failed != 0 ? " bad\">" : "\">";
        out += number(counts.failed) + "</td><td class=\"n";
        out += o.unresolved != 0 ? " bad\">" : "\">";
        out += number(o.unresolved) + "</td><td class=\"n\">" + number(counts.unmeasured) +
               "</td><td class=\"n\">" + number(o.failures) + "</td><td>";
        out += o.unreadable ? "<span class=\"bad\">not whole</span>" : "whole";
        out += o.tampered ? ", <span class=\"bad\">members the program never writes</span>" : "";
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";

    out += "<h3>Target hosts</h3>\n<table><thead><tr><th>host</th><th>family</th>"
           "<th>region, provider</th>"
           "<th class=\"n\">reports that reached it</th><th class=\"n\">that did not</th>"
           "</tr></thead><tbody>\n";
    const std::vector<zudiag_view_host_tally> tallies = zudiag_view_tally_hosts(outlines);
    for (size_t row = 0; row < tallies.size() && row < kRowsShown; row++) {
        const zudiag_view_host_tally &tally = tallies[row];
        out += "<tr><td class=\"mono\">";
        name(out, tally.host);
        out += tally.ipv6 ? "</td><td>IPv6</td><td>" : "</td><td>IPv4</td><td>";
        name(out, tally.region);
        out += !tally.region.empty() && !tally.provider.empty() ? ", " : "";
        name(out, tally.provider);
        out += "</td><td class=\"n\">" + number(tally.reached) + " of " + number(tally.measured) +
               "</td><td class=\"n";
        out += tally.measured != tally.reached ? " bad\">" : "\">";
        out += number(tally.measured - tally.reached) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (tallies.size() > kRowsShown) {
        out += "<p class=\"note\">" + number(tallies.size() - kRowsShown) +
               " more target hosts are not listed (the " + number(kRowsShown) +
               " reached by the fewest reports are).</p>\n";
    }

    out += "<h3>Where paths go silent</h3>\n";
    std::vector<zudiag_view_silence> silences = zudiag_view_tally_silences(outlines);
    if (silences.empty()) {
        out += "<p class=\"ok\">Every measured path got through.</p>\n";
    } else {
        out +=
            "<p class=\"note\">The last router that answered on each path that did not get "
            "through, by the public-address prefix of the player (/24 for IPv4, /48 for "
            "IPv6).</p>\n<table><thead><tr><th>prefix of the players</th><th>last answer from</th>"
            "<th class=\"n\">paths</th><th class=\"n\">reports</th></tr></thead><tbody>\n";
        for (const zudiag_view_silence &s : silences) {
            out += "<tr><td class=\"mono\">";
            value_or(out, s.prefix, s.ipv6 ? "IPv6, unknown" : "IPv4, unknown");
            out += "</td><td class=\"mono\">";
            value_or(out, s.router, "no hop answered");
            out += "</td><td class=\"n\">" + number(s.paths) + "</td><td class=\"n\">" +
                   number(s.reports) + "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }
    zudiag_view_render_loss_starts(out, outlines);
    out += "</section>\n";
}

void zudiag_view_render_page(std::string &out, const std::vector<zudiag_view_outline> &outlines,
                             const std::vector<std::string> &sections, std::string_view opening) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    out += zudiag_view_page_policy();
    out += "\">\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
    if (outlines.size() == 1) {
        // A title shows no markup: controls and the like are left out, not marked.
        out += "Diagnostics report ";
        zudiag_view_html_append(
            out, zudiag_view_terminal_text(
                     outlines[0].id.empty() ? outlines[0].label : outlines[0].id, kNameShown));
    } else {
        out += "Diagnostics reports: " + std::to_string(outlines.size());
    }
    out += "</title>\n<style>";
    out += zudiag_view_page_style();
    out += "</style>\n</head>\n<body>\n<header><h1>Diagnostics ";
    out += outlines.size() == 1 ? "report" : "reports";
    out += "</h1><p class=\"note\">Made by QuendalDiagView from " +
           std::to_string(outlines.size()) + (outlines.size() == 1 ? " report" : " reports") +
           ". Everything below comes from the report" + (outlines.size() == 1 ? "" : "s") +
           " as sent: marked characters are controls, invisible or not UTF-8.</p></header>\n"
           "<main>\n";
    out += opening;
    if (outlines.size() > 1) {
        zudiag_view_render_comparison(out, outlines);
    }
    for (const std::string &section : sections) {
        out += section;
    }
    out += "</main>\n</body>\n</html>\n";
}

std::string zudiag_view_page(const std::vector<zudiag_view_report> &reports) {
    std::vector<zudiag_view_outline> outlines;
    std::vector<std::string> sections;
    for (size_t i = 0; i < reports.size(); i++) {
        outlines.push_back(zudiag_view_make_outline(reports[i], i + 1));
        sections.emplace_back();
        zudiag_view_render_report(sections.back(), reports[i], i + 1, reports.size());
    }
    std::string page;
    zudiag_view_render_page(page, outlines, sections);
    return page;
}
