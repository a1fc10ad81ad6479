// Reads a report from its bytes into the viewer's records: a report archive
// (gzip-compressed tar) or an envelope (head lines, event, the archive as an
// attachment), recognised by content. Pure: bytes in, records out; nothing is
// written anywhere, nothing is extracted, every cap of view_model.h holds.
#pragma once

#include "viewer/view_model.h"

#include <cstddef>
#include <string_view>

// What the bytes look like: ZUDIAG_VIEW_KIND_ARCHIVE (gzip, or a plain tar),
// ZUDIAG_VIEW_KIND_ENVELOPE (a JSON object on the first line), or
// ZUDIAG_VIEW_KIND_UNKNOWN.
int zudiag_view_detect_kind(std::string_view bytes);

// Reads bytes (at most ZUDIAG_VIEW_INPUT_MAX of them are looked at) into
// report, whose label the caller has set. Whatever cannot be read is named
// in report->problems, with report->damaged or report->cut set.
void zudiag_view_read_report(std::string_view bytes, zudiag_view_report *report);

// The pieces, for tests: an archive alone, and an envelope.
void zudiag_view_read_archive(std::string_view bytes, zudiag_view_report *report);
void zudiag_view_read_envelope(std::string_view bytes, zudiag_view_report *report);

// The text of a JSON value as the page shows it: a string's bytes, a number
// as written by a person (whole numbers without a fraction), true, false, and
// anything else printed compactly, cut to max bytes.
struct cJSON;
std::string zudiag_view_json_text(const cJSON *item, size_t max = 1024);

// How a log line reads: ZUDIAG_VIEW_LINE_FATAL when it has the word FATAL,
// ZUDIAG_VIEW_LINE_ERROR when it has the word ERROR (capitals, not inside a
// longer word), else ZUDIAG_VIEW_LINE_PLAIN.
enum zudiag_view_line_level : int {
    ZUDIAG_VIEW_LINE_PLAIN = 0,
    ZUDIAG_VIEW_LINE_ERROR,
    ZUDIAG_VIEW_LINE_FATAL,
};
int zudiag_view_log_line_level(std::string_view line);

// Whether name is a member that the program writes: "tracert.json",
// "quendaldiagtool_errors.json", "system.json", "QuendalDiagTool.log", or a
// log file "game_logs/<name>" or "launcher_logs/<name>".
bool zudiag_view_expected_member(std::string_view name);
