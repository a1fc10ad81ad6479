// The logs on the page: each log's newest lines within its share of bytes,
// numbered as in the report, its ERROR and FATAL lines marked with an id
// that the summary links to. Pure: records in, HTML out, every log byte
// escaped.
#pragma once

#include "viewer/view_model.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The HTML of one log is at most this many times the bytes it shows.
constexpr size_t ZUDIAG_VIEW_LOG_HTML_FACTOR = 4;

// The ERROR and FATAL lines of one log that the page shows, by line number.
struct zudiag_view_flagged_lines {
    size_t log = 0;                              // index in the report's logs
    std::vector<std::pair<uint64_t, int>> lines; // line number, level; in order
};

// The id of a shown log line: "r<report>-l<log>-n<line>" (numbers only).
std::string zudiag_view_line_id(size_t report_number, size_t log, uint64_t line);

// The section "Logs" of report number report_number, each log within
// shown_budget bytes; the ERROR and FATAL lines shown go to *flagged, one
// record per log.
void zudiag_view_render_logs(std::string &out, const zudiag_view_report &r, size_t report_number,
                             size_t shown_budget, std::vector<zudiag_view_flagged_lines> *flagged);
