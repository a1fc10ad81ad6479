// The logs on the page (see view_page_logs.h).
#include "viewer/view_page_logs.h"

#include "frame/utf8_text.h"
#include "viewer/view_html.h"
#include "viewer/view_logs.h"
#include "viewer/view_routes.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace {

const zudiag_view_error_entry *cut_entry(const zudiag_view_report &report,
                                         const std::string &member) {
    for (const zudiag_view_error_entry &entry : report.errors) {
        if (entry.cut && entry.name == member) {
            return &entry;
        }
    }
    return nullptr;
}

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

// The first character boundary of text at or after at, as the decoder tells
// characters apart (a byte that begins no well-formed sequence is one of its own).
size_t boundary_at_or_after(std::string_view text, size_t at) {
    const size_t before = zudiag_utf8_cut(text, at);
    if (before == at) {
        return at;
    }
    uint32_t point = 0;
    const size_t length = zudiag_utf8_next(text.substr(before), &point);
    return before + (length == 0 ? 1 : length);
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
        // Start at a character, not inside one.
        const size_t from = boundary_at_or_after(content, content.size() - keep);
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

// The lines of a log's tail that its share of bytes can show: from the
// first whole line within the newest shown_budget bytes (or from inside a
// line, when none begins there).
struct LogLines {
    std::vector<std::string_view> lines;
    uint64_t first = 1;    // number of the first line
    bool mid_line = false; // the first line begins before what is there
};

LogLines lines_within(const zudiag_view_log &log, size_t shown_budget) {
    LogLines shown;
    const std::string &tail = log.tail;
    size_t start = tail.size() > shown_budget ? tail.size() - shown_budget : 0;
    shown.first = log.first_line + (uint64_t)std::count(tail.begin(), tail.begin() + start, '\n');
    shown.mid_line = start > 0 ? tail[start - 1] != '\n' : log.tail_mid_line;
    if (shown.mid_line) {
        size_t newline = tail.find('\n', start);
        if (newline != std::string::npos && newline + 1 < tail.size()) {
            start = newline + 1;
            shown.first++;
            shown.mid_line = false;
        } else if (start > 0) {
            start = boundary_at_or_after(tail, start); // within a line: from a character on
        }
    }
    std::string_view region = std::string_view(tail).substr(start);
    for (size_t at = 0; at < region.size();) {
        size_t end = region.find('\n', at);
        size_t stop = end == std::string_view::npos ? region.size() : end;
        shown.lines.push_back(region.substr(at, stop - at));
        at = end == std::string_view::npos ? region.size() : end + 1;
    }
    return shown;
}

// The newest of those lines as HTML, newest first, as many as the HTML
// budget takes (the newest one at least in part).
struct RenderedLines {
    std::vector<std::string> pieces; // newest first
    size_t first_shown = 0;          // index in the lines of the oldest one shown
    size_t line_cut = 0;             // bytes left out of the start of that line
};

RenderedLines render_newest(const LogLines &shown, size_t html_budget, size_t report_number,
                            size_t index, zudiag_view_flagged_lines *flagged) {
    RenderedLines rendered;
    const std::vector<std::string_view> &lines = shown.lines;
    const uint64_t last_number = shown.first + (lines.empty() ? 0 : lines.size() - 1);
    const int width = (int)std::to_string(last_number).size();
    size_t used = 0;
    rendered.first_shown = lines.size();
    while (rendered.first_shown > 0) {
        size_t cut = 0;
        const std::string_view content = lines[rendered.first_shown - 1];
        const uint64_t number_of_line = shown.first + rendered.first_shown - 1;
        std::string piece = render_line(content, number_of_line, width, html_budget - used, &cut);
        if (cut != 0 && !rendered.pieces.empty()) {
            break;
        }
        // ERROR and FATAL lines stand out, each with an id the summary links to.
        if (int level = zudiag_view_log_line_level(content); level != ZUDIAG_VIEW_LINE_PLAIN) {
            piece.pop_back();
            piece = std::string(level == ZUDIAG_VIEW_LINE_FATAL ? "<span class=\"fatal\" id=\""
                                                                : "<span class=\"error\" id=\"") +
                    zudiag_view_line_id(report_number, index, number_of_line) + "\">" + piece +
                    "</span>\n";
            flagged->lines.emplace_back(number_of_line, level);
        }
        used += piece.size();
        rendered.pieces.push_back(std::move(piece));
        rendered.first_shown--;
        if (cut != 0) {
            rendered.line_cut = cut;
            break;
        }
    }
    std::reverse(flagged->lines.begin(), flagged->lines.end());
    return rendered;
}

// What the log is, and what of it is not shown.
void log_notes(std::string &out, const zudiag_view_report &r, const zudiag_view_log &log,
               const LogLines &shown, const RenderedLines &rendered) {
    const std::vector<std::string_view> &lines = shown.lines;
    uint64_t shown_bytes = 0;
    for (size_t i = rendered.first_shown; i < lines.size(); i++) {
        shown_bytes += lines[i].size() + 1;
    }
    shown_bytes = std::min<uint64_t>(
        shown_bytes - std::min<uint64_t>(shown_bytes, rendered.line_cut), log.size);
    out += "<details><summary><span class=\"mono\">";
    zudiag_view_html_name(out, log.member);
    out += "</span> (";
    out += group_text(log.group);
    out += ", " + zudiag_view_size_text(log.size);
    if (log.mtime != 0) {
        out += ", modified " + zudiag_view_file_time_text(log.mtime);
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
    const uint64_t first_number = shown.first + rendered.first_shown;
    if (lines.empty()) {
        out += "<p class=\"none\">Empty.</p>\n";
    } else if (first_number > 1 || shown_bytes < log.size) {
        const size_t count = lines.size() - rendered.first_shown;
        out += "<p class=\"note\">Showing the newest " + zudiag_view_count_text(count) +
               (count == 1 ? " line (" : " lines (") + zudiag_view_size_text(shown_bytes) + " of " +
               zudiag_view_size_text(log.size) + "): ";
        out += first_number > 1
                   ? "lines 1 to " + zudiag_view_count_text(first_number - 1) + " (" +
                         zudiag_view_size_text(log.size - shown_bytes) + ") are not shown.</p>\n"
                   : "the first " + zudiag_view_size_text(log.size - shown_bytes) +
                         " are not shown.</p>\n";
    }
    if ((shown.mid_line && rendered.first_shown == 0) || rendered.line_cut != 0) {
        out += "<p class=\"note\">The first line shown begins before what is shown.</p>\n";
    }
}

void render_log(std::string &out, const zudiag_view_report &r, size_t report_number, size_t index,
                size_t shown_budget, zudiag_view_flagged_lines *flagged) {
    const zudiag_view_log &log = r.logs[index];
    flagged->log = index;
    const LogLines shown = lines_within(log, shown_budget);
    const RenderedLines rendered = render_newest(shown, shown_budget * ZUDIAG_VIEW_LOG_HTML_FACTOR,
                                                 report_number, index, flagged);
    log_notes(out, r, log, shown, rendered);
    if (!shown.lines.empty()) {
        out += "<pre class=\"log\">";
        for (size_t i = rendered.pieces.size(); i-- > 0;) {
            out += rendered.pieces[i];
        }
        out += "</pre>\n";
    }
    out += "</details>\n";
}

} // namespace

std::string zudiag_view_line_id(size_t report_number, size_t log, uint64_t line) {
    return "r" + std::to_string(report_number) + "-l" + std::to_string(log) + "-n" +
           std::to_string(line);
}

void zudiag_view_render_logs(std::string &out, const zudiag_view_report &r, size_t report_number,
                             size_t shown_budget, std::vector<zudiag_view_flagged_lines> *flagged) {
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
        out += "<p class=\"note\">" + zudiag_view_count_text(r.logs_left_out) +
               " more log members are in the report but not read (at most " +
               zudiag_view_count_text(ZUDIAG_VIEW_LOGS_MAX) +
               " game and launcher logs are; the program writes ten).</p>\n";
    }
}
