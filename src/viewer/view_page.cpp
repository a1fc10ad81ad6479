// The viewer's page (see view_page.h). Markup is written from constants
// here and in the sections beside it; report texts go in only through
// view_html, which escapes.
#include "viewer/view_page.h"

#include "viewer/view_comparison.h"
#include "viewer/view_digest.h"
#include "viewer/view_html.h"
#include "viewer/view_page_load.h"
#include "viewer/view_page_logs.h"
#include "viewer/view_page_paths.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <string_view>

namespace {

// Turns parsed diagnostics reports into one HTML page. zudiag_view_page makes an outline and a
// finished section for each report and hands both lists to zudiag_view_render_page, which puts
// them behind the head, the style and, for two or more reports, a comparison.
// zudiag_view_render_report builds a section by appending its parts to one growing string. It
// renders the logs before the summary, although they stand after it, because the summary's links
// need the list of flagged lines that log rendering fills in. No state outlives a call: the
// functions append to the caller's string or return text.
constexpr size_t kOddShown = 20;   // odd members named in the tampering banner
constexpr size_t kLinksShown = 20; // links to ERROR and FATAL lines per log

// The whole style sheet as one literal. The page policy is computed from these same bytes, so a
// rule can be edited here without touching a hash elsewhere. Classes used by the render functions,
// such as "bad", "none", "facts" and "flag", get their look only from here, so a renamed class has
// to change in both places.
constexpr char kStyle[] =
    ":root{color-scheme:light dark;--bad:#c62828;--ok:#2e7d32;--mid:#e65100;--mute:#777;"
    "--line:#8886}"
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
    ".ok{color:var(--ok)}.bad{color:var(--bad)}.mid{color:var(--mid)}"
    ".none,.note{color:var(--mute)}"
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

// A count of bytes given as a text in the report: "16.0 GiB (17179869184 bytes)".
std::string bytes_text(const std::string &value) {
    // Only a plain run of 1 to 19 digits is converted. The largest such number,
    // 9999999999999999999, still fits in 64 bits, so std::stoull below can neither throw nor
    // overflow. Everything else, such as "", "-1", "16 GB" or a text of 20 digits, is returned
    // unchanged for the caller to escape.
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return value;
    }
    return zudiag_view_size_text(std::stoull(value)) + " (" + value + " bytes)";
}

// Appends one row of the facts table. The label is written as it stands and must therefore be
// constant text, while the value, which comes from the report, goes through the HTML helper
// together with the wording for a missing value.
void fact_row(std::string &out, const char *label, const std::string &value,
              const char *absent = "not in the report") {
    out += "<tr><th>";
    out += label;
    out += "</th><td>";
    zudiag_view_html_value_or(out, value, absent);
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

// ---- summary ------------------------------------------------------------------------

// What the program did to a log file: cut to its newest part, or left out.
std::string cut_text(const zudiag_view_error_entry &entry) {
    // Zero bytes kept means that nothing of the log is in the report, so only the size left out is
    // named. With 500 left out and 100 kept, the text gives both numbers instead.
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
        zudiag_view_html_text(out, entry.more);
        out += ")";
    }
}

// Writes the summary row that counts FATAL and ERROR lines per log and links to them. The counts
// come from the log itself, the links from the flagged list filled while the logs were rendered,
// so a count can be higher than the number of links.
void render_log_errors(std::string &out, const zudiag_view_report &r, size_t report_number,
                       const std::vector<zudiag_view_flagged_lines> &flagged) {
    out += "<tr><th>Log errors</th><td>";
    // Does two jobs: it puts a line break before every entry but the first, and if it is still
    // false after the loop, the row says that there were none.
    bool any = false;
    for (size_t i = 0; i < r.logs.size(); i++) {
        const zudiag_view_log &log = r.logs[i];
        if (log.error_lines + log.fatal_lines == 0) {
            continue;
        }
        out += any ? "<br>" : "";
        any = true;
        out += "<span class=\"bad\"><span class=\"mono\">";
        zudiag_view_html_name(out, log.member);
        out += "</span>: ";
        // FATAL comes before ERROR, and a count of zero is not named. Two fatal and three error
        // lines give "2 FATAL, 3 ERROR lines"; a single fatal line gives "1 FATAL line", since the
        // singular depends on the sum of both.
        if (log.fatal_lines != 0) {
            out += zudiag_view_count_text(log.fatal_lines) + " FATAL";
            out += log.error_lines != 0 ? ", " : "";
        }
        if (log.error_lines != 0) {
            out += zudiag_view_count_text(log.error_lines) + " ERROR";
        }
        out += log.error_lines + log.fatal_lines == 1 ? " line</span>" : " lines</span>";
        const zudiag_view_flagged_lines *shown = nullptr;
        for (const zudiag_view_flagged_lines &candidate : flagged) {
            // Entries are matched by the log's index in r.logs, not by their position in flagged,
            // so a log may have no entry and the order does not matter. The pointer stays valid
            // because flagged is not changed here.
            shown = candidate.log == i ? &candidate : shown;
        }
        // A log without an entry and one with an empty entry are treated alike: the errors were
        // counted, but none of those lines is on the page, so there is nothing to link to.
        if (shown == nullptr || shown->lines.empty()) {
            out += " <span class=\"none\">(none of them among the lines shown)</span>";
            continue;
        }
        out += ":";
        for (size_t k = 0; k < shown->lines.size() && k < kLinksShown; k++) {
            // The anchor is made from the report number, the log's index and the line number. It
            // has to equal the id that the rendered log gives the same line, which is why the
            // index i must be the one in r.logs.
            const std::string id = zudiag_view_line_id(report_number, i, shown->lines[k].first);
            out += " <a href=\"#" + id + "\">" + zudiag_view_count_text(shown->lines[k].first) +
                   "</a>";
        }
        // The remainder is taken from the flagged lines on the page, not from the log's totals: 25
        // such lines give 20 links and "and 5 more", even if the log counted 300 errors.
        if (shown->lines.size() > kLinksShown) {
            out += " and " + zudiag_view_count_text(shown->lines.size() - kLinksShown) + " more";
        }
    }
    if (!any) {
        out += "<span class=\"none\">none in the newest part of each log</span>";
    }
    out += "</td></tr>\n";
}

// The summary's rows of facts about the run and the computer.
void summary_facts(std::string &out, const zudiag_view_report &r) {
    const zudiag_view_summary &s = r.summary;
    // An archive has its own wording for a missing ID, so that the reader does not take the gap
    // for a fault of the report.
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
    // Both rows stand or fall together. They are left out when the report has neither its system
    // part nor a network test, instead of appearing as two empty facts.
    if (r.has_system || !s.network_test.empty()) {
        fact_row(out, "Network test", s.network_test);
        fact_row(out, "Options", s.options, "none");
    }
    // The row depends on there being an event, not on the message, so an event with an empty
    // message still gets its row.
    if (r.has_event) {
        fact_row(out, "Event message", s.message);
    }
}

// The summary's rows of collectors that failed and logs the program cut.
void summary_collectors(std::string &out, const zudiag_view_report &r) {
    out += "<tr><th>Collector failures</th><td>";
    bool any = false;
    for (const zudiag_view_error_entry &entry : r.errors) {
        if (!entry.cut) {
            out += any ? "<br>" : "";
            // The usual case is muted instead of red, and the same test picks the closing text
            // further down. The two choices must agree, or a harmless entry would be coloured as a
            // failure.
            out +=
                zudiag_view_error_usual(entry) ? "<span class=\"none\">" : "<span class=\"bad\">";
            zudiag_view_html_name(out, entry.name);
            out += " (result ";
            zudiag_view_html_name(out, entry.result);
            out += zudiag_view_error_usual(entry)
                       ? "): no launcher log folder, the usual case</span>"
                       : ")</span>";
            more_of(out, entry);
            any = true;
        }
    }
    if (!any) {
        // An empty list counts as "none" only if the input was recognised or its errors were read.
        // For an unknown input without them, the absence proves nothing, so the row says "not
        // known".
        out += r.has_errors || r.kind != ZUDIAG_VIEW_KIND_UNKNOWN
                   ? "<span class=\"none\">none</span>"
                   : "<span class=\"none\">not known</span>";
    }
    out += "</td></tr>\n<tr><th>Logs cut for the report</th><td>";
    // Reset for the second row; otherwise a collector failure above would put a stray line break
    // first and suppress the "none" text.
    any = false;
    for (const zudiag_view_error_entry &entry : r.errors) {
        if (entry.cut) {
            out += any ? "<br>" : "";
            zudiag_view_html_name(out, entry.name);
            out += ": " + cut_text(entry);
            more_of(out, entry);
            any = true;
        }
    }
    if (!any) {
        out += "<span class=\"none\">none</span>";
    }
    out += "</td></tr>\n";
}

// Every member of system.json as it stands, folded.
void system_facts(std::string &out, const zudiag_view_report &r) {
    if (!r.system_facts.empty()) {
        out += "<details><summary>Every fact of system.json</summary>\n"
               "<table class=\"facts\"><tbody>\n";
        for (const zudiag_view_fact &fact : r.system_facts) {
            out += "<tr><th class=\"mono\">";
            zudiag_view_html_name(out, fact.name);
            out += "</th><td class=\"mono\">";
            zudiag_view_html_text(out, fact.value);
            out += "</td></tr>\n";
        }
        out += "</tbody></table></details>\n";
    }
}

// Appends the summary table and, after it, the folded list of facts. The paths, load and collector
// helpers add rows only, so they must be called while the table body is open, and system_facts,
// which brings its own table, only after it is closed.
void render_summary(std::string &out, const zudiag_view_report &r, size_t report_number,
                    const std::vector<zudiag_view_flagged_lines> &flagged) {
    out += "<h3>Summary</h3>\n<table class=\"facts\"><tbody>\n";
    summary_facts(out, r);
    zudiag_view_render_paths_row(out, r);
    zudiag_view_render_load_row(out, r.load);
    summary_collectors(out, r);
    render_log_errors(out, r, report_number, flagged);
    for (const std::string &other : r.other_errors) {
        out += "<tr><th>Other error entry</th><td class=\"mono\">";
        zudiag_view_html_text(out, other);
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    system_facts(out, r);
}

// ---- the plain text for a ticket -----------------------------------------------

void ticket_line(std::string &out, const char *label, const std::string &value) {
    out += label;
    out += ": ";
    if (value.empty()) {
        out += "-";
    } else {
        zudiag_view_html_name(out, value);
    }
    out += "\n";
}

// Repeats the main findings as lines of text, unfolded at first. Line breaks count here, since
// they show as they are in the preformatted block, so each entry ends with exactly one newline.
void render_ticket(std::string &out, const zudiag_view_report &r) {
    const zudiag_view_summary &s = r.summary;
    out += "<details open><summary>Plain text for a support ticket</summary>"
           "<pre class=\"ticket\">";
    ticket_line(out, "Report ID", r.id);
    ticket_line(out, "Time", s.time);
    // A name that is empty or the same as the ID adds nothing, so the ID stands alone. Otherwise
    // both are given: the name "anna" with the ID "42" reads "anna (42)".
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
    zudiag_view_render_paths_ticket(out, r);
    zudiag_view_render_load_ticket(out, r.load);
    for (const zudiag_view_log &log : r.logs) {
        if (log.error_lines + log.fatal_lines != 0) {
            out += "Log errors: ";
            zudiag_view_html_name(out, log.member);
            out += ": " + zudiag_view_count_text(log.fatal_lines) + " FATAL, " +
                   zudiag_view_count_text(log.error_lines) + " ERROR\n";
        }
    }
    for (const zudiag_view_error_entry &entry : r.errors) {
        // Tested first, so that the usual case never gets the label "Collector failed" and a
        // reader of the ticket does not follow a false trail.
        if (zudiag_view_error_usual(entry)) {
            out += "No launcher logs (usual): ";
            zudiag_view_html_name(out, entry.name);
            out += " (result ";
            zudiag_view_html_name(out, entry.result);
            out += ")\n";
            continue;
        }
        out += entry.cut ? "Log cut: " : "Collector failed: ";
        zudiag_view_html_name(out, entry.name);
        if (entry.cut) {
            out += " (" + cut_text(entry) + ")";
        } else {
            out += " (result ";
            zudiag_view_html_name(out, entry.result);
            out += ")";
        }
        out += "\n";
    }
    for (const std::string &sentence : r.problems) {
        out += "Not read: ";
        zudiag_view_html_text(out, sentence);
        out += "\n";
    }
    // Only a limited number of notes is kept in r.problems; the rest survive as this count, which
    // the ticket has to mention so that it does not look complete.
    if (r.problems_left_out != 0) {
        out += "Not read: " + zudiag_view_count_text(r.problems_left_out) + " more notes\n";
    }
    out += "</pre></details>\n";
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
    zudiag_view_list_budget budget(out);
    for (const zudiag_view_member &m : r.members) {
        // The loop goes on instead of breaking, so that the budget is asked about every remaining
        // member. Nothing in this function changes left_out, yet it is read after the loop as the
        // number of rows dropped.
        if (budget.full()) {
            continue;
        }
        out += "<tr><td class=\"mono\">";
        zudiag_view_html_name(out, m.name);
        out += "</td><td class=\"n\">";
        // Size and digest are given for type 'f' alone; for other types the cells stay empty. A
        // modification time of 0 is likewise taken as not set and left blank.
        out += m.type == 'f' ? zudiag_view_count_text(m.size) : "";
        out += "</td><td>";
        out += m.mtime != 0 ? zudiag_view_file_time_text(m.mtime) : "";
        out += "</td><td class=\"mono\">";
        // A digest is printed only if the member was read whole. A member that breaks off gets a
        // red note instead, since a digest of a part would match no real file.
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
            zudiag_view_html_text(out, m.flags[i]);
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (budget.left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(budget.left_out) +
               " more members are not listed: the page holds at most " +
               zudiag_view_size_text(ZUDIAG_VIEW_LIST_MOST) + " of this table per report.</p>\n";
    }
    // Separate from the note above: those members were read but not listed, these were never read.
    // When the reader could not count them all, the number is a lower bound and gets "At least" in
    // front.
    if (r.members_left_out != 0) {
        out += "<p class=\"note\">" + std::string(r.members_uncounted ? "At least " : "") +
               zudiag_view_count_text(r.members_left_out) + " more members not read.</p>\n";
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
    out += "<div class=\"tamper\"><p><b>Changed or made by hand: the archive holds " +
           zudiag_view_count_text(odd) + (odd == 1 ? " member" : " members") +
           " that the program never writes.</b> Nothing of them is followed or opened "
           "outside the page.</p><ul>\n";
    size_t shown = 0;
    for (const zudiag_view_member &m : r.members) {
        // The counter goes up only for odd members, as the first test cuts the second short. With
        // 23 odd members, the first 20 are listed and the line after the loop says "and 3 more".
        if (!m.odd || shown++ >= kOddShown) {
            continue;
        }
        out += "<li><span class=\"mono\">";
        zudiag_view_html_name(out, m.name);
        out += "</span>: ";
        for (size_t i = 0; i < m.flags.size(); i++) {
            out += i != 0 ? "; " : "";
            zudiag_view_html_text(out, m.flags[i]);
        }
        out += "</li>\n";
    }
    if (odd > kOddShown) {
        out += "<li>and " + zudiag_view_count_text(odd - kOddShown) +
               " more (see the members of the archive)</li>\n";
    }
    out += "</ul></div>\n";
}

} // namespace

// Gives how much of each log may be shown, shrinking as the number of reports grows. A count of 0
// is treated as 1, which keeps the divisions valid.
size_t zudiag_view_log_shown(size_t report_count) {
    const size_t reports = std::max<size_t>(report_count, 1);
    // An even split among the reports, but not less than ZUDIAG_VIEW_LOG_SHOWN_LEAST. With four
    // reports, each log gets a quarter of ZUDIAG_VIEW_LOG_SHOWN unless that minimum is larger.
    size_t share = std::max(ZUDIAG_VIEW_LOG_SHOWN / reports, ZUDIAG_VIEW_LOG_SHOWN_LEAST);
    // Every log of every report at its share stays within the page's budget.
    const size_t page_share = ZUDIAG_VIEW_PAGE_LOG_SHOWN / (reports * (ZUDIAG_VIEW_LOGS_MAX + 1));
    // The order matters: the page's share can push the result below the minimum used above, but
    // the floor is applied last and so holds for any number of reports.
    return std::max(std::min(share, page_share), ZUDIAG_VIEW_LOG_SHOWN_FLOOR);
}

std::string_view zudiag_view_page_style() {
    // Leaves out the literal's closing null byte. The browser hashes the text of the style
    // element, which has no such byte, so including it would make the policy's hash differ.
    return std::string_view(kStyle, sizeof kStyle - 1);
}

// Builds the Content-Security-Policy: everything is refused except the one style element whose
// SHA-256 matches. Scripts, images and other loads are blocked, and so are style attributes on
// elements, which such a hash does not cover; new looks therefore need a class in kStyle.
std::string zudiag_view_page_policy() {
    return "default-src 'none'; style-src 'sha256-" +
           zudiag_view_sha256_base64(zudiag_view_page_style()) +
           "'; base-uri 'none'; form-action 'none'";
}

// Appends one report's complete section. The number goes into the section's id and the log
// anchors, so it must differ between the reports of a page; report_count only sets how much of
// each log is shown.
void zudiag_view_render_report(std::string &out, const zudiag_view_report &r, size_t number,
                               size_t report_count) {
    out += "<section class=\"report\" id=\"report-" + std::to_string(number) + "\">\n<h2>";
    out += "Report " + std::to_string(number) + ": <span class=\"mono\">";
    zudiag_view_html_name(out, r.id.empty() ? r.label : r.id);
    out += "</span></h2>\n<p class=\"note\">Read from <span class=\"mono\">";
    zudiag_view_html_name(out, r.label);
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
        // The stronger heading appears only if the report is marked damaged, cut or not fetched.
        // In other cases the same list holds mere notes.
        out += r.damaged || r.cut || r.not_fetched ? "Not everything could be read:"
                                                   : "Notes on this report:";
        out += "</b></p><ul>\n";
        for (const std::string &sentence : r.problems) {
            out += "<li>";
            zudiag_view_html_text(out, sentence);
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
    std::vector<zudiag_view_flagged_lines> flagged;
    zudiag_view_render_logs(logs, r, number, zudiag_view_log_shown(report_count), &flagged);
    render_summary(out, r, number, flagged);
    render_ticket(out, r);
    zudiag_view_render_paths(out, r);
    zudiag_view_render_load(out, r.load);
    out += logs;
    render_manifest(out, r);
    out += "</section>\n";
}

// Writes the document around sections that are already HTML. The sections and the opening are
// appended without escaping, so the caller must pass finished markup. It works from outlines, not
// whole reports, and the number of outlines decides title, wording and comparison.
void zudiag_view_render_page(std::string &out, const std::vector<zudiag_view_outline> &outlines,
                             const std::vector<std::string> &sections, std::string_view opening) {
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    // The policy must stand before the style element, because a policy given in a meta element
    // applies only to what follows it.
    out += zudiag_view_page_policy();
    out += "\">\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
    // Exactly one outline puts its ID, or its label if the ID is empty, into the title. Any other
    // number, zero included, gives only the count.
    if (outlines.size() == 1) {
        // A title shows no markup: controls and the like are left out, not marked.
        out += "Diagnostics report ";
        zudiag_view_html_append(
            out,
            zudiag_view_terminal_text(outlines[0].id.empty() ? outlines[0].label : outlines[0].id,
                                      ZUDIAG_VIEW_NAME_SHOWN));
    } else {
        out += "Diagnostics reports: " + std::to_string(outlines.size());
    }
    out += "</title>\n<style>";
    // Nothing may be written between the tags and the style text, not even a newline: the hash
    // covers the element's exact content, and the browser would drop the whole style on a
    // mismatch.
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

// Renders reports held in memory, in the order given. Reports are numbered from 1, and outline and
// section get the same number, so that the comparison and the section headings speak of the same
// report. An empty list still gives a complete page without sections.
std::string zudiag_view_page(const std::vector<zudiag_view_report> &reports) {
    std::vector<zudiag_view_outline> outlines;
    std::vector<std::string> sections;
    for (size_t i = 0; i < reports.size(); i++) {
        outlines.push_back(zudiag_view_make_outline(reports[i], i + 1));
        // The empty string is added first and then filled in place, which spares a copy of what
        // can be a large section.
        sections.emplace_back();
        zudiag_view_render_report(sections.back(), reports[i], i + 1, reports.size());
    }
    std::string page;
    zudiag_view_render_page(page, outlines, sections);
    return page;
}
