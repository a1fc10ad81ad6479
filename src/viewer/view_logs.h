// The logs of a report: the newest part of each kept as it streams past
// (with the number of the line it starts on), the lines with the words ERROR
// and FATAL, and what only the diagnostic log of an older report tells (the
// names that did not resolve, the ping command measuring the paths). Pure:
// bytes and records in, records out.
#pragma once

#include "viewer/view_model.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The newest ZUDIAG_VIEW_LOG_TAIL bytes of a log, given piece by piece into
// log->tail, with the count of the lines before them.
struct zudiag_view_log_tail {
    zudiag_view_log *log = nullptr;
    uint64_t newlines = 0; // in every byte seen
    char last_dropped = '\n';

    void add(const char *data, size_t size);
    // Drops what is older than the tail's size.
    void trim();
    // Once the last piece is in (log->size holds the bytes read): the tail
    // cut to its size, its first line's number, whether it begins mid-line.
    void finish();
};

// How a log line reads: ZUDIAG_VIEW_LINE_FATAL when it has the word FATAL,
// ZUDIAG_VIEW_LINE_ERROR when it has the word ERROR (capitals, not inside a
// longer word), else ZUDIAG_VIEW_LINE_PLAIN.
enum zudiag_view_line_level : int {
    ZUDIAG_VIEW_LINE_PLAIN = 0,
    ZUDIAG_VIEW_LINE_ERROR,
    ZUDIAG_VIEW_LINE_FATAL,
};
int zudiag_view_log_line_level(std::string_view line);

// Counts the lines of log's tail with the words ERROR and FATAL.
void zudiag_view_count_flagged_lines(zudiag_view_log *log);

// What only the diagnostic log of an older report tells: the names that did
// not resolve (a report without tracert.json's "unresolved" list, from the
// log's getaddrinfo and time-budget lines) and whether the ping command
// measured the paths (a report whose tracert.json does not name its driver).
void zudiag_view_read_diagnostic_log_facts(zudiag_view_report *report);
