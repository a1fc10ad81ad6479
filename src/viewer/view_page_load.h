// Latency under load on the page: the grade first, in words and coloured by
// how bad it is, then each direction's idle against loaded round trips, the
// rate it held and the delay it added, and the addresses probed (the first
// hop beside the servers tells the home network from the line beyond); the
// same in a few lines for the ticket, and the grades counted across reports.
// Pure: records in, HTML out; report texts land as escaped element text and
// numbers only once checked.
#pragma once

#include "viewer/view_model.h"
#include "viewer/view_routes.h"

#include <string>
#include <string_view>
#include <vector>

// The style class of a grade: "ok" (A+, A), "mid" (B, C), "bad" (D, F),
// "none" (no grade).
const char *zudiag_view_load_grade_class(std::string_view grade);

// The grade in words, plain text: "grade F — a busy line adds about 531 ms
// (unplayable while anything loads the line)"; "not graded" or "not
// measured" when the report has no grade.
std::string zudiag_view_load_grade_text(const zudiag_view_load &load);

// The summary's row "Latency under load"; nothing when the report has no
// load member (the network-test document did not ask for it).
void zudiag_view_render_load_row(std::string &out, const zudiag_view_load &load);

// The ticket's lines (escaped for the page's <pre>); nothing without a load member.
void zudiag_view_render_load_ticket(std::string &out, const zudiag_view_load &load);

// The section "Latency under load"; nothing without a load member.
void zudiag_view_render_load(std::string &out, const zudiag_view_load &load);

// ---- across reports ------------------------------------------------------------------

// One group of reports by their grade: the six worst first, then "not
// graded" (a direction failed), "not measured" (nothing was loaded) and "not
// asked for" (no load member); reports without a tracert.json are in none.
struct zudiag_view_grade_tally {
    std::string label;           // "F", ..., "A+", "not graded", "not measured"
    const char *style = "none";  // its class
    std::vector<size_t> numbers; // the reports' places on the page, in order
};
// Only the groups that hold a report.
std::vector<zudiag_view_grade_tally>
zudiag_view_tally_load_grades(const std::vector<zudiag_view_outline> &outlines);

// "3 F, 1 A, 2 not graded, 1 not measured, 4 not asked for" as HTML, each
// grade coloured; "" when no report has a load member.
std::string zudiag_view_load_counts(const std::vector<zudiag_view_outline> &outlines);

// A report's grade for a table cell: the grade coloured, "not graded" or
// "not measured"; nothing without a load member.
void zudiag_view_render_load_cell(std::string &out, const zudiag_view_outline &outline);

// The comparison's part: the counts, and one row per grade with its reports.
void zudiag_view_render_load_grades(std::string &out,
                                    const std::vector<zudiag_view_outline> &outlines);
