// Texts from a report, made safe for where they land: HTML text (the page)
// and a terminal line (standard error). Every byte of a report is hostile:
// markup characters are escaped, and control characters, escape sequences,
// bidirectional overrides, invisible format characters and bytes that are not
// UTF-8 become visible marks that nothing acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Whether a code point is shown as a mark: C0 and C1 controls, DEL, every
// format character (Unicode's Cf: bidirectional controls, zero widths, the
// soft hyphen, tags, ...), the line and paragraph separators and the Hangul
// fillers (U+115F, U+1160, U+3164, U+FFA0), which draw nothing.
bool zudiag_view_is_marked(uint32_t code_point);

// Appends bytes as HTML text: & < > " ' as entities, everything that
// zudiag_view_is_marked names and every byte that is not UTF-8 as a mark
// <span class="m">…</span> holding the control's name ("ESC", "NUL"),
// "U+202E", or "\x9F"; four or more of the same in a row are one mark with
// their count ("NUL × 4096"). With keep_layout, tabs stay tabs (log lines); otherwise tabs
// and line ends are marked too (one-line fields).
void zudiag_view_html_append(std::string &out, std::string_view bytes, bool keep_layout = false);

// The same for at most max bytes (cut at a character boundary), followed by
// a mark "… N more bytes" when the text is longer.
void zudiag_view_html_append_cut(std::string &out, std::string_view bytes, size_t max);

// A text for a terminal line: control characters (C0, DEL, C1, and the
// bidirectional and invisible format characters) removed, bytes that are not
// UTF-8 shown as "?", cut to max bytes with "..." after.
std::string zudiag_view_terminal_text(std::string_view bytes, size_t max = 512);

// "1.5 MiB" style size for people; exact bytes below 1 KiB.
std::string zudiag_view_size_text(uint64_t bytes);

// A number from a report as a person reads it ("23", "0.5"; "?" for one
// that is not finite or absurdly large).
std::string zudiag_view_number_text(double value);
