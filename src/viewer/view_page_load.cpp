// Latency under load on the page (see view_page_load.h).
#include "viewer/view_page_load.h"

#include "network/load_test.h"
#include "viewer/view_html.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// A first hop whose round trips rise this much under load: the queue is on
// the home network itself (the bound of grade A: hardly noticed).
constexpr double kHomeRiseMs = 30;

// One row of kGrades. grade is the exact text a report must carry to match, style the class that
// colours it, and meaning the words shown to the reader. The members point at string literals, so
// rows and pointers to them stay valid for the whole run.
struct GradeWords {
    const char *grade;
    const char *style;
    const char *meaning;
};

// Worst first, as the comparison counts them.
constexpr GradeWords kGrades[] = {
    {"F", "bad", "unplayable while anything loads the line"},
    {"D", "bad", "heavy lag: the line's queue is too deep for play while it is used"},
    {"C", "mid", "lag whenever the line is busy"},
    {"B", "mid", "noticed in fast games"},
    {"A", "ok", "hardly noticed"},
    {"A+", "ok", "the load does not show"},
};
// The reports without a grade, in the comparison's order after the grades.
constexpr const char *kUngraded[] = {"not graded", "not measured", ZUDIAG_VIEW_LOAD_NOT_ASKED};

// Compares exactly, case included, so "a" or "A +" is no grade. The result points into kGrades;
// nullptr stands for "not one of the six", and callers use it to fall back to a state such as "not
// graded".
const GradeWords *words_of(std::string_view grade) {
    for (const GradeWords &words : kGrades) {
        if (grade == words.grade) {
            return &words;
        }
    }
    return nullptr;
}

// Numbers reach these only once checked finite and in range.
std::string ms_text(double value) {
    char text[32];
    // Three decimals below 1 keep a very quick round trip from reading as zero: 0.063 gives
    // "0.063", while 510.46 gives "510.5".
    snprintf(text, sizeof text, value < 1 ? "%.3f" : "%.1f", value);
    return text;
}

std::string one_decimal(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string bytes_text(double value) {
    // The cast drops any fraction and is undefined for a negative value or one beyond uint64_t.
    // known() looks only at finiteness, so the range has to have been checked before the value
    // gets here.
    return zudiag_view_size_text((uint64_t)value);
}

// "about 531 ms", "less than 1 ms".
std::string about_ms(double value) {
    // Zero and negative values fall in the first case too. From 1 on the value is rounded to a
    // whole number: 1.4 gives "about 1 ms", 530.6 gives "about 531 ms". NaN would fail the
    // comparison and reach the rounding, so callers test for it first.
    return value < 1 ? "less than 1 ms"
                     : "about " + zudiag_view_number_text(std::round(value)) + " ms";
}

// The gate before arithmetic and formatting. A number can be present and still fail here when its
// value is not finite; number_cell then shows its raw text, while the plain-text lines leave the
// figure out.
bool known(const zudiag_view_number &number) {
    return number.present && std::isfinite(number.value);
}

// A number's cell: its value, what the report wrote marked invalid, or nothing.
void number_cell(std::string &out, const zudiag_view_number &number,
                 std::string (*format)(double)) {
    // The cell is opened and closed whatever the number holds, so an absent figure leaves an empty
    // cell and the columns still line up.
    out += "<td class=\"n\">";
    if (known(number)) {
        out += format(number.value);
    } else if (number.present) {
        zudiag_view_html_invalid(out, number.raw);
    }
    out += "</td>";
}

// The idle round trip the directions are held against: the report's own,
// else the mean of the servers' idle figures (the first hop's when no server
// has one), as the program draws it.
zudiag_view_number idle_of(const zudiag_view_load &load) {
    // Tests present, not known(): an idle figure that is there but not finite is returned as it
    // is. The table then marks it invalid instead of hiding it behind a computed mean.
    if (load.idle_ms.present) {
        return load.idle_ms;
    }
    // Slot 0 gathers the servers, slot 1 the first hops. Probes that are neither, or that have no
    // finite idle figure, count in neither slot.
    double sum[2] = {0, 0};
    size_t count[2] = {0, 0};
    for (const zudiag_view_load_probe &probe : load.probes) {
        if (known(probe.idle_ms) && (probe.first_hop || probe.role == "server")) {
            sum[probe.first_hop ? 1 : 0] += probe.idle_ms.value;
            count[probe.first_hop ? 1 : 0]++;
        }
    }
    zudiag_view_number idle;
    // Servers win as soon as one of them has a figure; the two slots are never mixed. Servers at
    // 20 and 30 ms beside a first hop at 1 ms give 25. With both slots empty the division is
    // skipped and idle stays as it was built.
    const size_t k = count[0] != 0 ? 0 : 1;
    if (count[k] != 0) {
        idle.present = true;
        idle.value = sum[k] / (double)count[k];
    }
    return idle;
}

// One direction in a line, plain text holding report text: "download: idle
// 0.063 ms, loaded 510.5 ms, adds 510.4 ms, 19.0 Mbit/s".
std::string direction_line(const char *name, const zudiag_view_load_direction &d,
                           const zudiag_view_number &idle) {
    // The line holds the report's error text unescaped, so whoever puts it on the page has to
    // escape it, as the summary row and the ticket do.
    std::string line = name;
    if (!d.measured) {
        return line + ": not measured" + (d.error.empty() ? "" : ": " + d.error);
    }
    // Doubles as a flag: it is ": " until the first part is added and ", " afterwards. The lambda
    // holds it by reference, so the return below can tell from its first character whether any
    // part was added.
    const char *separator = ": ";
    auto add = [&line, &separator](const std::string &part) {
        line += separator + part;
        separator = ", ";
    };
    if (known(idle)) {
        add("idle " + ms_text(idle.value) + " ms");
    }
    if (known(d.loaded_ms)) {
        add("loaded " + ms_text(d.loaded_ms.value) + " ms");
    }
    if (known(d.added_ms)) {
        add("adds " + ms_text(d.added_ms.value) + " ms");
    }
    if (known(d.mbit_s)) {
        add(one_decimal(d.mbit_s.value) + " Mbit/s");
    }
    // A separator still starting with a colon means the direction counts as measured but none of
    // its figures was finite. Saying so avoids a line with nothing but the direction's name.
    return line + (*separator == ':' ? ": no figure the page can show" : "");
}

// The section's first line: the grade, capitalised.
void grade_paragraph(std::string &out, const zudiag_view_load &load) {
    std::string text = zudiag_view_load_grade_text(load);
    // Plain ASCII arithmetic: the text must not be empty and must start with a lowercase letter.
    // "grade F" becomes "Grade F" and "not graded" becomes "Not graded". A new wording that starts
    // otherwise would be garbled here.
    text[0] = (char)(text[0] - 'a' + 'A');
    out += "<p class=\"verdict ";
    out += zudiag_view_load_grade_class(load.grade);
    out += "\">";
    zudiag_view_html_append(out, text);
    out += "</p>\n";
    if (!load.grade_other.empty()) {
        out += "<p class=\"bad\">The grade in the report, ";
        zudiag_view_html_name(out, load.grade_other);
        out += ", is none of A+, A, B, C, D, F: it is not taken for one.</p>\n";
    }
    // Cross-checks the report against itself: the grade is worked out again from the added delay
    // and compared by content, since zudiag_load_grade returns a C string. A mismatch only adds a
    // warning; the verdict above keeps the report's grade. Without a grade or a finite delay there
    // is nothing to compare.
    const double added = zudiag_view_load_added(load);
    if (!load.grade.empty() && std::isfinite(added) &&
        strcmp(zudiag_load_grade(added), load.grade.c_str()) != 0) {
        out += "<p class=\"bad\">The grade does not match the added delay the report gives: " +
               ms_text(added) + " ms is grade " + zudiag_load_grade(added) + ".</p>\n";
    }
    std::string figures;
    if (known(load.idle_ms)) {
        figures += "Idle round trip " + ms_text(load.idle_ms.value) + " ms";
    }
    if (known(load.rpm)) {
        figures += (figures.empty() ? "" : "; ") + zudiag_view_number_text(load.rpm.value) +
                   " round trips per minute under load";
    }
    if (!figures.empty()) {
        out += "<p class=\"note\">" + figures + ".</p>\n";
    }
    if (!load.error.empty()) {
        out += "<p>";
        zudiag_view_html_text(out, load.error);
        out += "</p>\n";
    }
}

// Writes the head of the table unconditionally, so the caller makes sure that at least one
// direction is present. An absent direction gets no row; one that was tried and failed gets a row
// with its reason in the last column.
void directions_table(std::string &out, const zudiag_view_load &load) {
    out += "<table><thead><tr><th>direction</th><th class=\"n\">idle ms</th>"
           "<th class=\"n\">loaded ms</th><th class=\"n\">added ms</th>"
           "<th class=\"n\">Mbit/s held</th><th class=\"n\">moved</th><th class=\"n\">seconds</th>"
           "<th class=\"n\">connections</th><th>not measured because</th></tr></thead><tbody>\n";
    // The two arrays run in parallel: index i must name the same direction in both.
    const char *names[] = {"download", "upload"};
    const zudiag_view_load_direction *directions[] = {&load.download, &load.upload};
    const zudiag_view_number idle = idle_of(load);
    for (size_t i = 0; i < 2; i++) {
        const zudiag_view_load_direction &d = *directions[i];
        if (!d.present) {
            continue;
        }
        out += "<tr><td>";
        out += names[i];
        out += "</td>";
        // The idle figure belongs to the whole run, not to this direction. An unmeasured direction
        // has nothing to hold it against, so it is given an empty number and the cell stays blank.
        number_cell(out, d.measured ? idle : zudiag_view_number(), ms_text);
        number_cell(out, d.loaded_ms, ms_text);
        number_cell(out, d.added_ms, ms_text);
        number_cell(out, d.mbit_s, one_decimal);
        number_cell(out, d.bytes, bytes_text);
        number_cell(out, d.seconds, one_decimal);
        number_cell(out, d.connections, zudiag_view_number_text);
        out += "<td>";
        if (!d.measured) {
            zudiag_view_html_value_or(out, d.error, "the report does not say");
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}

// How much an address's round trips rose under load: the larger of its
// download and upload figures less its idle one; NaN when not known.
double rise_of(const zudiag_view_load_probe &probe) {
    if (!known(probe.idle_ms)) {
        return NAN;
    }
    // NaN means "none yet". The negated comparison below is true against NaN, so the first known
    // figure is taken, and later ones only when larger; a plain "greater than" would leave NaN in
    // place forever. With idle 10, download 60 and upload 15 the result is 50. It is negative when
    // both figures lie below the idle one.
    double rise = NAN;
    for (const zudiag_view_number *loaded : {&probe.download_ms, &probe.upload_ms}) {
        if (known(*loaded) && !(loaded->value - probe.idle_ms.value <= rise)) {
            rise = loaded->value - probe.idle_ms.value;
        }
    }
    return rise;
}

// Where the delay is: a first hop that rises too is the home network; one
// that stays quick while the servers rise puts the queue behind it.
void where_the_delay_is(std::string &out, const zudiag_view_load &load) {
    const zudiag_view_load_probe *first_hop = nullptr;
    double servers = NAN;
    for (const zudiag_view_load_probe &probe : load.probes) {
        // Only the earliest first hop in the list is judged; a later one is passed over.
        if (probe.first_hop && first_hop == nullptr) {
            first_hop = &probe;
        } else if (!probe.first_hop && !(rise_of(probe) <= servers)) {
            servers = rise_of(probe);
        }
    }
    const double home = first_hop != nullptr ? rise_of(*first_hop) : NAN;
    // Both verdicts compare against the first hop, so without one, or without its idle figure and
    // a loaded one, nothing is said. Past this point first_hop is not null, which the lines below
    // rely on.
    if (!std::isfinite(home)) {
        return;
    }
    // Tested before the servers, so a slow home network is named even when the servers rise far
    // more: a first hop up 45 ms with servers up 500 ms still gives this paragraph.
    if (home >= kHomeRiseMs) {
        out += "<p class=\"bad\">The first hop (<span class=\"mono\">";
        zudiag_view_html_name(out, first_hop->ip);
        out += "</span>) rises under load too, by " + about_ms(home) +
               ": the delay is on the home network itself (Wi-Fi, the router).</p>\n";
    } else if (servers >= kHomeRiseMs) {
        // Reached only when the first hop stays under kHomeRiseMs. A NaN for the servers fails the
        // comparison, so unknown figures produce no paragraph.
        out += "<p class=\"note\">The first hop (<span class=\"mono\">";
        zudiag_view_html_name(out, first_hop->ip);
        // A first hop that answered faster under load has a negative rise; it is taken as 0 and
        // reads "less than 1 ms".
        out += "</span>) rises by " + about_ms(std::max(home, 0.0)) +
               " under load while the servers rise by " + about_ms(servers) +
               ": the delay is in the queue behind the first router of the home network (its "
               "line to the provider).</p>\n";
    }
}

void probes_table(std::string &out, const zudiag_view_load &load) {
    // Leaves before the verdict as well, since where_the_delay_is has only these probes to go by.
    if (load.probes.empty()) {
        return;
    }
    out += "<p class=\"note\">The addresses probed while the line was loaded, and their round "
           "trips (trimmed means):</p>\n<table><thead><tr><th>address</th><th>what</th>"
           "<th class=\"n\">idle ms</th><th class=\"n\">downloading ms</th>"
           "<th class=\"n\">uploading ms</th><th class=\"n\">sent</th>"
           "<th class=\"n\">answered</th></tr></thead><tbody>\n";
    for (const zudiag_view_load_probe &probe : load.probes) {
        out += "<tr><td class=\"mono\">";
        zudiag_view_html_name(out, probe.ip);
        out += "</td><td>";
        // The first_hop flag is looked at before the role, so a first hop is labelled as one
        // whatever role the report gives it.
        if (probe.first_hop) {
            out += "first hop (the home router)";
        } else if (probe.role == "server") {
            out += "game server ";
            zudiag_view_html_name(out, probe.server);
        } else {
            // A role the page does not know is shown as written, escaped and marked, rather than
            // taken for a server. idle_of leaves such a probe out of its mean too.
            out += "<span class=\"bad\">role:</span> ";
            zudiag_view_html_value_or(out, probe.role, "none given");
            if (!probe.server.empty()) {
                out += ", server ";
                zudiag_view_html_name(out, probe.server);
            }
        }
        out += "</td>";
        number_cell(out, probe.idle_ms, ms_text);
        number_cell(out, probe.download_ms, ms_text);
        number_cell(out, probe.upload_ms, ms_text);
        number_cell(out, probe.sent, zudiag_view_number_text);
        number_cell(out, probe.received, zudiag_view_number_text);
        out += "</tr>\n";
    }
    out += "</tbody></table>\n";
    if (load.probes_left_out != 0) {
        out += "<p class=\"note\">" + zudiag_view_count_text(load.probes_left_out) +
               " more addresses are in the report but not shown.</p>\n";
    }
    // Works from load.probes alone, so the addresses counted as left out have no part in the
    // verdict.
    where_the_delay_is(out, load);
}

// What a group of the comparison means.
const char *group_meaning(const zudiag_view_grade_tally &tally) {
    // Grades bring their meaning from kGrades. The other labels are matched by their place in
    // kUngraded, so reordering that array would swap these texts; whatever matches neither of the
    // first two places is taken as not asked for.
    const GradeWords *words = words_of(tally.label);
    if (words != nullptr) {
        return words->meaning;
    }
    if (tally.label == kUngraded[0]) {
        return "a direction was tried and failed (the report says why)";
    }
    return tally.label == kUngraded[1]
               ? "nothing was loaded (the report says why)"
               : "no load member: the network-test document did not ask for it";
}

// The directions' lines of the summary row and the ticket: each direction
// measured, and each one tried when the run as a whole did not fail.
std::vector<std::string> shown_directions(const zudiag_view_load &load) {
    std::vector<std::string> lines;
    const zudiag_view_number idle = idle_of(load);
    for (const char *name : {"download", "upload"}) {
        const zudiag_view_load_direction &d = name[0] == 'd' ? load.download : load.upload;
        // When the run as a whole failed, its own error is printed by both callers, and repeating
        // "not measured" for each direction would add nothing. Directions that were measured
        // before the failure are still listed.
        if (d.present && (d.measured || load.error.empty())) {
            lines.push_back(direction_line(name, d, idle));
        }
    }
    return lines;
}

// The tallies in a line ("1 F, 2 A"), "" when every report counted was not asked for it.
std::string counts_text(const std::vector<zudiag_view_grade_tally> &tallies) {
    std::string counts;
    // Turns true once a group other than "not asked for" is seen. Four reports that were not asked
    // give "", but one F beside them gives "1 F, 4 not asked for". An empty list gives "" too.
    bool any = false;
    for (const zudiag_view_grade_tally &tally : tallies) {
        any = any || tally.label != ZUDIAG_VIEW_LOAD_NOT_ASKED;
        counts += counts.empty() ? "<span class=\"" : ", <span class=\"";
        counts += tally.style;
        // Label and style go in unescaped. That holds because zudiag_view_tally_load_grades fills
        // them from the constant tables, not from report text.
        counts +=
            "\">" + zudiag_view_count_text(tally.numbers.size()) + " " + tally.label + "</span>";
    }
    return any ? counts : "";
}

} // namespace

// Accepts any text: an empty grade and states such as "not graded" have no row in kGrades and get
// "none". The comparison's cells depend on this, as they pass load_state, which may be either a
// grade or a state.
const char *zudiag_view_load_grade_class(std::string_view grade) {
    const GradeWords *words = words_of(grade);
    return words != nullptr ? words->style : "none";
}

std::string zudiag_view_load_grade_text(const zudiag_view_load &load) {
    const GradeWords *words = words_of(load.grade);
    // An empty or unknown grade falls back to the state text. Beyond this point load.grade equals
    // one of the six constants, so no free report text enters the sentence.
    if (words == nullptr) {
        return zudiag_view_load_state(load);
    }
    std::string text = "grade " + load.grade;
    const double added = zudiag_view_load_added(load);
    // The delay is left out when it is not finite, and the sentence still holds together: "grade F
    // (unplayable while anything loads the line)".
    if (std::isfinite(added)) {
        text += " \xE2\x80\x94 a busy line adds " + about_ms(added);
    }
    return text + " (" + words->meaning + ")";
}

// Order within the cell: the grade, the run's error, a grade that was not recognised, then one
// line per direction. Directions come as plain text from shown_directions and are escaped here.
void zudiag_view_render_load_row(std::string &out, const zudiag_view_load &load) {
    if (!load.present) {
        return;
    }
    out += "<tr><th>Latency under load</th><td><span class=\"";
    out += zudiag_view_load_grade_class(load.grade);
    out += "\">";
    zudiag_view_html_append(out, zudiag_view_load_grade_text(load));
    out += "</span>";
    if (!load.error.empty()) {
        out += ": ";
        zudiag_view_html_text(out, load.error);
    }
    if (!load.grade_other.empty()) {
        out += " <span class=\"bad\">(the grade in the report, ";
        zudiag_view_html_name(out, load.grade_other);
        out += ", is none of the six)</span>";
    }
    for (const std::string &line : shown_directions(load)) {
        out += "<br>";
        zudiag_view_html_text(out, line);
    }
    out += "</td></tr>\n";
}

// Line breaks and the two-space indent are the whole layout here, so each part has to end with its
// own newline. Unlike in the summary row, the run's error comes last.
void zudiag_view_render_load_ticket(std::string &out, const zudiag_view_load &load) {
    if (!load.present) {
        return;
    }
    out += "Latency under load: ";
    zudiag_view_html_append(out, zudiag_view_load_grade_text(load));
    out += "\n";
    if (!load.grade_other.empty()) {
        out += "  the grade in the report, ";
        zudiag_view_html_name(out, load.grade_other);
        out += ", is none of the six\n";
    }
    for (const std::string &line : shown_directions(load)) {
        out += "  ";
        zudiag_view_html_text(out, line);
        out += "\n";
    }
    if (!load.error.empty()) {
        out += "  ";
        zudiag_view_html_text(out, load.error);
        out += "\n";
    }
}

void zudiag_view_render_load(std::string &out, const zudiag_view_load &load) {
    if (!load.present) {
        return;
    }
    out += "<h3>Latency under load</h3>\n";
    grade_paragraph(out, load);
    // directions_table writes its head even when it has no rows, so it is called only when a
    // direction is present. probes_table makes the same check itself.
    if (load.download.present || load.upload.present) {
        directions_table(out, load);
    }
    probes_table(out, load);
}

std::vector<zudiag_view_grade_tally>
zudiag_view_tally_load_grades(const std::vector<zudiag_view_outline> &outlines) {
    // Every group is created up front, grades first and then the ungraded states, which fixes the
    // order of the result whatever order the reports come in. Reports F, A, F numbered 1, 2, 3 end
    // as F with 1 and 3, then A with 2.
    std::vector<zudiag_view_grade_tally> groups;
    for (const GradeWords &words : kGrades) {
        groups.push_back({words.grade, words.style, {}});
    }
    for (const char *label : kUngraded) {
        groups.push_back({label, "none", {}});
    }
    // A report without a tracert.json (one not fetched, say) is not counted.
    for (const zudiag_view_outline &outline : outlines) {
        for (zudiag_view_grade_tally &group : groups) {
            // load_state has to equal a label exactly. An empty state or any other text matches no
            // group, and the report is passed over without notice.
            if (group.label == outline.load_state) {
                group.numbers.push_back(outline.number);
                break;
            }
        }
    }
    // Empty groups are dropped, so callers may take it that numbers is never empty. The others are
    // moved out, and groups must not be read after this loop.
    std::vector<zudiag_view_grade_tally> held;
    for (zudiag_view_grade_tally &group : groups) {
        if (!group.numbers.empty()) {
            held.push_back(std::move(group));
        }
    }
    return held;
}

std::string zudiag_view_load_counts(const std::vector<zudiag_view_outline> &outlines) {
    return counts_text(zudiag_view_tally_load_grades(outlines));
}

void zudiag_view_render_load_cell(std::string &out, const zudiag_view_outline &outline) {
    if (outline.load_state.empty() || outline.load_state == ZUDIAG_VIEW_LOAD_NOT_ASKED) {
        return;
    }
    out += "<span class=\"";
    out += zudiag_view_load_grade_class(outline.load_state);
    out += "\">";
    // A grade or a state of the reader's own: no other text reaches it.
    zudiag_view_html_append(out, outline.load_state);
    // Only a real grade gets a delay beside it; a state such as "not graded" stays bare even if
    // load_added_ms is finite. With F, 530.6 adds " (531 ms)" and 0.4 adds " (under 1 ms)".
    if (words_of(outline.load_state) != nullptr && std::isfinite(outline.load_added_ms)) {
        out += outline.load_added_ms < 1
                   ? " (under 1 ms)"
                   : " (" + zudiag_view_number_text(std::round(outline.load_added_ms)) + " ms)";
    }
    out += "</span>";
}

void zudiag_view_render_load_grades(std::string &out,
                                    const std::vector<zudiag_view_outline> &outlines) {
    out += "<h3>Latency under load</h3>\n";
    const std::vector<zudiag_view_grade_tally> tallies = zudiag_view_tally_load_grades(outlines);
    const std::string counts = counts_text(tallies);
    // Empty also when each tallied report was not asked for the test, so the table never consists
    // of a "not asked for" row alone.
    if (counts.empty()) {
        out += "<p class=\"note\">No report measured latency under load.</p>\n";
        return;
    }
    // counts is finished markup from counts_text and goes in as it is; escaping it would show its
    // tags as text.
    out += "<p>Latency under load: " + counts +
           ".</p>\n<table><thead><tr><th>grade</th><th>for a game</th>"
           "<th class=\"n\">reports</th><th>on this page</th></tr></thead><tbody>\n";
    for (const zudiag_view_grade_tally &tally : tallies) {
        out += "<tr><td><span class=\"";
        out += tally.style;
        out += "\">";
        zudiag_view_html_append(out, tally.label);
        out += "</span></td><td>";
        zudiag_view_html_append(out, group_meaning(tally));
        // The total is the number of outlines on the page, not of reports tallied. Reports without
        // a load state are in no row, so the rows may add up to less than it: of three reports
        // with one such, two rows may each read "1 of 3".
        out += "</td><td class=\"n\">" + zudiag_view_count_text(tally.numbers.size()) + " of " +
               zudiag_view_count_text(outlines.size()) + "</td><td>";
        for (size_t i = 0; i < tally.numbers.size(); i++) {
            out += i != 0 ? " " : "";
            zudiag_view_report_link(out, tally.numbers[i]);
        }
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}
