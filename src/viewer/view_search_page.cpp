// The page of a search (see view_search_page.h).
#include "viewer/view_search_page.h"

#include "viewer/view_comparison.h"
#include "viewer/view_html.h"
#include "viewer/view_page.h"
#include "viewer/view_page_load.h"
#include "viewer/view_text.h"

namespace {

// Counted in bytes of the raw query, before escaping: an ASCII query of 1000 bytes shows its first
// 400 and a mark for the 600 left out.
constexpr size_t kQueryShown = 400;

// Only a count of exactly 1 takes the singular, so an empty search reads "0 reports".
std::string plural(size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the page keeps of the reports while the others are fetched.
struct Kept {
    // Both vectors are indexed by the event's place in the found list, so outlines[i], sections[i]
    // and events[i] belong to the same report.
    std::vector<zudiag_view_outline> outlines;
    std::vector<std::string> sections;
};

// Runs on the fetching threads, several at a time, without a lock: each call writes only the two
// elements at its own index, and nothing may resize the vectors meanwhile. The report is gone
// after the call, so what the page needs is made here. Places on the page count from 1: index 0 of
// 5 reports becomes report 1 of 5.
void keep_report(size_t index, const zudiag_view_report &report, void *context) {
    Kept *kept = static_cast<Kept *>(context);
    kept->outlines[index] = zudiag_view_make_outline(report, index + 1);
    zudiag_view_render_report(kept->sections[index], report, index + 1, kept->sections.size());
}

} // namespace

void zudiag_view_render_search_list(std::string &out, const zudiag_view_lookup_settings &settings,
                                    std::string_view query, std::string_view period,
                                    const std::vector<zudiag_view_found_event> &events,
                                    const std::vector<zudiag_view_outline> &outlines) {
    out += "<section class=\"comparison\">\n<h2>Search: <span class=\"mono\">";
    zudiag_view_html_append_cut(out, query, kQueryShown);
    out += "</span></h2>\n<p class=\"note\">" + plural(events.size(), "report", "reports") +
           " found by the error-reporting server's events query in the last ";
    zudiag_view_html_append(out, period);
    out += ", newest first.</p>\n";
    // The grades their tracert.json holds, which the event's tag only repeats.
    const std::string counts = zudiag_view_load_counts(outlines);
    if (!counts.empty()) {
        out += "<p>Latency under load: " + counts + ".</p>\n";
    }
    out += "<table><thead><tr><th class=\"n\">#</th><th>time</th><th>player</th><th>report</th>"
           "<th>worst problem</th><th>under load</th><th>event</th></tr></thead><tbody>\n";
    // Stops at the shorter list, so a length mismatch drops rows instead of reading past an end.
    for (size_t i = 0; i < events.size() && i < outlines.size(); i++) {
        out += "<tr><td class=\"n\">";
        // The same i + 1 that keep_report gave the outline and section, so the link and the
        // report's number agree.
        zudiag_view_report_link(out, i + 1);
        out += "</td><td>";
        // Not cut here, since the search already limits the timestamp's length; the user text
        // below gets its own limit.
        zudiag_view_html_append(out, events[i].timestamp);
        out += "</td><td>";
        zudiag_view_html_append_cut(out, outlines[i].user, 256);
        out += "</td><td class=\"mono\">";
        zudiag_view_html_append(out, events[i].id);
        out += "</td><td>";
        zudiag_view_render_worst_cell(out, outlines[i]);
        out += "</td><td>";
        zudiag_view_render_load_cell(out, outlines[i]);
        out += "</td><td>";
        // Made of the settings and a checked ID only; escaped for the attribute.
        const std::string url = zudiag_view_event_url(settings, events[i].id);
        // Without a URL the cell holds no link, but the row is still closed below.
        if (!url.empty()) {
            out += "<a href=\"";
            zudiag_view_html_append(out, url);
            out += "\" rel=\"noreferrer\">on the server</a>";
        }
        out += outlines[i].unreadable ? " <span class=\"bad\">not whole</span>" : "";
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n</section>\n";
}

void zudiag_view_search_render(const zudiag_view_lookup_settings &settings, std::string_view query,
                               std::string_view period,
                               const std::vector<zudiag_view_found_event> &events,
                               zudiag_view_search_outcome *outcome, FILE *progress) {
    Kept kept;
    // Sized before the fetch starts, because keep_report assigns by index and never appends.
    kept.outlines.resize(events.size());
    kept.sections.resize(events.size());
    // The kept outlines and sections are read only after this call returns; kept is a local that
    // the threads reach through the context pointer.
    outcome->not_whole = zudiag_view_search_fetch(settings, events, keep_report, &kept, progress);
    std::string opening;
    zudiag_view_render_search_list(opening, settings, query, period, events, kept.outlines);
    zudiag_view_render_page(outcome->page, kept.outlines, kept.sections, opening);
    // Counts every found event, including those in not_whole.
    outcome->reports = events.size();
}
