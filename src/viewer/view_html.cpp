// What the parts of the page write with (see view_html.h).
#include "viewer/view_html.h"

#include "evidence/file_helpers.h"
#include "viewer/view_text.h"

// Appends escaped report text and fixed markup to the page string the caller owns, and turns
// counts and file times into text. The name, value and invalid helpers go through
// zudiag_view_html_text, so one escape-and-cut path serves them; they differ in byte limit and
// surrounding markup.
void zudiag_view_html_text(std::string &out, std::string_view value, size_t max) {
    zudiag_view_html_append_cut(out, value, max);
}

void zudiag_view_html_name(std::string &out, std::string_view value) {
    zudiag_view_html_text(out, value, ZUDIAG_VIEW_NAME_SHOWN);
}

void zudiag_view_html_value_or(std::string &out, std::string_view value, const char *absent) {
    if (value.empty()) {
        out += "<span class=\"none\">";
        // Goes in without escaping, so absent must already be valid markup.
        out += absent;
        out += "</span>";
    } else {
        zudiag_view_html_text(out, value);
    }
}

void zudiag_view_html_invalid(std::string &out, std::string_view raw) {
    out += "<span class=\"bad\">invalid:</span> ";
    zudiag_view_html_text(out, raw, 64);
}

void zudiag_view_report_link(std::string &out, size_t number) {
    out += "<a href=\"#report-" + std::to_string(number) + "\">" + std::to_string(number) + "</a>";
}

std::string zudiag_view_count_text(uint64_t value) {
    return std::to_string(value);
}

std::string zudiag_view_file_time_text(int64_t seconds) {
    char text[32];
    if (zudiag_posix_format_iso8601_utc(seconds, text, sizeof text) == 0) {
        return "";
    }
    std::string shown(text);
    // Index 10 is the separator after a ten-byte date: "2026-12-16T18:17:19Z" becomes "2026-12-16
    // 18:17:19 UTC". Text of another shape is returned unchanged.
    if (shown.size() > 11 && shown[10] == 'T' && shown.back() == 'Z') {
        shown[10] = ' ';
        shown.back() = ' ';
        shown += "UTC";
    }
    return shown;
}
