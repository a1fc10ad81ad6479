// The JSON of a report, read the way a person would read it: a text that
// JSON refuses only for values it does not know (NaN, a bare word) is read
// with those values marked, an object that repeats a key keeps the last one
// (as Python's json and jq do), and what had to be forgiven becomes a note
// of the report. Numbers are checked before they are believed, and values
// are shown as written. Pure: text in, cJSON and sentences out.
#pragma once

#include "viewer/view_model.h"

#include "frame/json_ptr.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// What reading a JSON text had to forgive.
struct zudiag_view_json_notes {
    size_t literals = 0; // values that are not JSON, read as marked texts
    std::string first_literal;
    size_t duplicates = 0; // members left for a later one of the same name
    std::string first_duplicate;
};

// Parses one JSON text of at most ZUDIAG_VIEW_JSON_MAX bytes; a text that
// JSON refuses only for values it does not know is read with them marked.
// On failure returns null and names in *why where reading stopped (or that
// the text is too large); notes (may be null) gets what was forgiven.
zudiag_json_ptr zudiag_view_parse_json(std::string_view text, std::string *why,
                                       zudiag_view_json_notes *notes = nullptr);

// One note of the report for each thing forgiven in reading what ("the
// envelope's event", "tracert.json").
void zudiag_view_note_forgiven(zudiag_view_report *report, std::string_view what,
                               const zudiag_view_json_notes &notes);

// A number of the report within [least, most] (and whole, when asked): true
// with *value; false with *value NaN and its text as written in *raw.
bool zudiag_view_checked_number(const cJSON *item, double least, double most, bool whole,
                                double *value, std::string *raw);

// The member name of object (letter case counts), null when object is not
// an object or has none.
const cJSON *zudiag_view_json_member(const cJSON *object, const char *name);

// The text of a JSON value as the page shows it: a string's bytes, a number
// as written by a person (whole numbers without a fraction), true, false, and
// anything else printed compactly, cut to max bytes. A value JSON did not
// know is its text as written.
std::string zudiag_view_json_text(const cJSON *item, size_t max = 1024);

// A sentence about a part of the report with a report text in it, cut to
// 256 bytes ("..." after a cut): before, the text, after.
std::string zudiag_view_sentence_about(const char *before, std::string_view text,
                                       const char *after = "");
