// The comparison of several reports (see view_comparison.h).
#include "viewer/view_comparison.h"

#include "viewer/view_html.h"
#include "viewer/view_page_load.h"
#include "viewer/view_quality.h"

namespace {

// Lays out the comparison of several reports as one HTML section. Every table is built from the
// same outlines; ranking and tallying are done by the helpers called here, and this code turns
// their results into rows in the order given. Each function appends to the same string and closes
// the tables it opened, so the order of calls in zudiag_view_render_comparison is the order on the
// page. Text from the outlines is written through the zudiag_view_html helpers, not added
// directly.
constexpr size_t kRowsShown = 1000; // rows of each table of the comparison

// The reports, worst first, with what each holds.
void reports_table(std::string &out, const std::vector<zudiag_view_outline> &outlines) {
    out += "<h3>Reports, worst first</h3>\n"
           "<table><thead><tr><th class=\"n\">#</th><th>report</th><th>time</th><th>user</th>"
           "<th>public IPv4</th><th>public IPv6</th><th class=\"n\">reached</th>"
           "<th class=\"n\">not through</th><th class=\"n\">not resolved</th>"
           "<th class=\"n\">not measured</th>"
           "<th class=\"n\">failed collectors</th><th>worst problem</th><th>under load</th>"
           "<th>read</th></tr></thead>"
           "<tbody>\n";
    // The helper returns indexes, so the outlines are neither copied nor reordered.
    for (size_t index : zudiag_view_worst_first(outlines)) {
        const zudiag_view_outline &o = outlines[index];
        zudiag_view_route_counts counts = zudiag_view_count_routes(o);
        out += "<tr><td class=\"n\">";
        // Takes the outline's own number, not the row's rank, so the numbers need not rise down
        // the table.
        zudiag_view_report_link(out, o.number);
        out += "</td><td class=\"mono\">";
        // A report without an ID is shown by its label.
        zudiag_view_html_name(out, o.id.empty() ? o.label : o.id);
        out += "</td><td>";
        zudiag_view_html_name(out, o.time);
        out += "</td><td>";
        zudiag_view_html_name(out, o.user);
        out += "</td><td class=\"mono\">";
        zudiag_view_html_name(out, o.public_ipv4);
        out += "</td><td class=\"mono\">";
        zudiag_view_html_name(out, o.public_ipv6);
        // The class attribute is left open at the end of this string and is closed by the next
        // append: 2 failed routes give the class "n bad", 0 gives "n". The pieces have to be
        // changed together.
        out +=
            "</td><td class=\"n\">" + zudiag_view_count_text(counts.reached) + "</td><td class=\"n";
        out += counts.failed != 0 ? " bad\">" : "\">";
        out += zudiag_view_count_text(counts.failed) + "</td><td class=\"n";
        out += o.unresolved != 0 ? " bad\">" : "\">";
        // Unmeasured routes and failed collectors are plain numbers; only failed and unresolved
        // ones are marked bad.
        out += zudiag_view_count_text(o.unresolved) + "</td><td class=\"n\">" +
               zudiag_view_count_text(counts.unmeasured) + "</td><td class=\"n\">" +
               zudiag_view_count_text(o.failures) + "</td><td>";
        zudiag_view_render_worst_cell(out, o);
        out += "</td><td>";
        zudiag_view_render_load_cell(out, o);
        out += "</td><td>";
        // The two flags are independent, so a report can be marked for both in the same cell.
        out += o.unreadable ? "<span class=\"bad\">not whole</span>" : "whole";
        out += o.tampered ? ", <span class=\"bad\">members the program never writes</span>" : "";
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}

// The target hosts, each family apart, those reached by the fewest reports first.
void hosts_table(std::string &out, const std::vector<zudiag_view_outline> &outlines) {
    out += "<h3>Target hosts</h3>\n<table><thead><tr><th>host</th><th>family</th>"
           "<th>region, provider</th>"
           "<th class=\"n\">reports that reached it</th><th class=\"n\">that did not</th>"
           "</tr></thead><tbody>\n";
    const std::vector<zudiag_view_host_tally> tallies = zudiag_view_tally_hosts(outlines);
    // The tallies come with the least reached hosts first, so the limit cuts off those that most
    // reports reached. With 1200 tallies, 1000 rows are written and the note below the table
    // speaks of 200 more.
    for (size_t row = 0; row < tallies.size() && row < kRowsShown; row++) {
        const zudiag_view_host_tally &tally = tallies[row];
        out += "<tr><td class=\"mono\">";
        zudiag_view_html_name(out, tally.host);
        // Closes the host's cell, writes the family's and opens the next one, so both branches
        // must keep the same cells.
        out += tally.ipv6 ? "</td><td>IPv6</td><td>" : "</td><td>IPv4</td><td>";
        zudiag_view_html_name(out, tally.region);
        // The comma appears only between two values; a region or a provider alone stands without
        // it.
        out += !tally.region.empty() && !tally.provider.empty() ? ", " : "";
        zudiag_view_html_name(out, tally.provider);
        // Counted against the reports that measured the host, not all reports: 9 reached of 12
        // measured shows "9 of 12", then 3 marked bad. The subtraction relies on reached not
        // exceeding measured.
        out += "</td><td class=\"n\">" + zudiag_view_count_text(tally.reached) + " of " +
               zudiag_view_count_text(tally.measured) + "</td><td class=\"n";
        out += tally.measured != tally.reached ? " bad\">" : "\">";
        out += zudiag_view_count_text(tally.measured - tally.reached) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
    if (tallies.size() > kRowsShown) {
        out += "<p class=\"note\">" + zudiag_view_count_text(tallies.size() - kRowsShown) +
               " more target hosts are not listed (the " + zudiag_view_count_text(kRowsShown) +
               " reached by the fewest reports are).</p>\n";
    }
}

// The last router that answered on the paths that did not get through.
void silences_table(std::string &out, const std::vector<zudiag_view_outline> &outlines) {
    out += "<h3>Where paths go silent</h3>\n";
    std::vector<zudiag_view_silence> silences = zudiag_view_tally_silences(outlines);
    // Without entries a sentence stands in place of a table that would have only a heading.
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
            // An empty prefix still names its family, so the rows of unknown IPv4 and IPv6
            // addresses can be told apart.
            zudiag_view_html_value_or(out, s.prefix, s.ipv6 ? "IPv6, unknown" : "IPv4, unknown");
            out += "</td><td class=\"mono\">";
            // An empty router means that the path was silent from its first hop on.
            zudiag_view_html_value_or(out, s.router, "no hop answered");
            out += "</td><td class=\"n\">" + zudiag_view_count_text(s.paths) +
                   "</td><td class=\"n\">" + zudiag_view_count_text(s.reports) + "</td></tr>\n";
        }
        out += "</tbody></table>\n";
    }
}

} // namespace

// Writes only the content of a cell; the caller opens and closes the cell itself, as reports_table
// does.
void zudiag_view_render_worst_cell(std::string &out, const zudiag_view_outline &outline) {
    // Without routes the cell stays blank, which keeps "nothing was examined" apart from the
    // "none" below, written when there are routes but no problem text.
    if (outline.routes.empty()) {
        return;
    }
    out += "<span class=\"";
    // The colour class follows the worst kind and is set also when the text is "none".
    out += zudiag_view_path_kind_class(outline.worst_kind);
    out += "\">";
    if (outline.worst_text.empty()) {
        out += "none";
    } else {
        zudiag_view_html_text(out, outline.worst_text);
    }
    out += "</span>";
}

void zudiag_view_render_comparison(std::string &out,
                                   const std::vector<zudiag_view_outline> &outlines) {
    // The heading counts all outlines given.
    out += "<section class=\"comparison\">\n<h2>Comparison of " + std::to_string(outlines.size()) +
           " reports</h2>\n";
    reports_table(out, outlines);
    hosts_table(out, outlines);
    silences_table(out, outlines);
    zudiag_view_render_loss_starts(out, outlines);
    // Same outlines as the call before; only the last argument differs, and both results stand one
    // after the other on the page.
    zudiag_view_render_loss_starts(out, outlines, true);
    zudiag_view_render_load_grades(out, outlines);
    out += "</section>\n";
}
