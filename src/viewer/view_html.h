// What the parts of the page write with (view_page and the sections beside
// it): report text as element text within its share of bytes, a grey note
// for what the report does not have, counts and file times for people, and
// the budget of one list. Every report text goes through view_text's
// escaping here; markup is the callers' constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t ZUDIAG_VIEW_FIELD_SHOWN = 1024; // bytes of one fact or value
constexpr size_t ZUDIAG_VIEW_NAME_SHOWN = 256;   // bytes of a host, address or member name
// HTML of one list of a report (summary paths, ticket paths, network paths,
// members): past it the rest of the list is counted, not shown.
constexpr size_t ZUDIAG_VIEW_LIST_MOST = 2 * 1024 * 1024;

// Report text as element text, at most max bytes of it.
void zudiag_view_html_text(std::string &out, std::string_view value,
                           size_t max = ZUDIAG_VIEW_FIELD_SHOWN);
// A name (host, address, member): at most ZUDIAG_VIEW_NAME_SHOWN bytes.
void zudiag_view_html_name(std::string &out, std::string_view value);
// The value, or the absent note in grey when it is empty.
void zudiag_view_html_value_or(std::string &out, std::string_view value, const char *absent);
// A value that should have been a number, as the report wrote it, marked invalid.
void zudiag_view_html_invalid(std::string &out, std::string_view raw);
// A link to the report at place number on the page.
void zudiag_view_report_link(std::string &out, size_t number);

// A count as digits.
std::string zudiag_view_count_text(uint64_t value);
// A file's time, with its zone: "2026-12-16 18:17:19 UTC"; "" for one that
// cannot be written.
std::string zudiag_view_file_time_text(int64_t seconds);

// What one list of the page may take, from where it starts in the page.
struct zudiag_view_list_budget {
    const std::string &out;
    size_t start;
    size_t left_out = 0;
    explicit zudiag_view_list_budget(const std::string &page) : out(page), start(page.size()) {}
    // Whether the list is full; then the item is counted as left out.
    bool full() {
        if (out.size() - start <= ZUDIAG_VIEW_LIST_MOST) {
            return false;
        }
        left_out++;
        return true;
    }
};
