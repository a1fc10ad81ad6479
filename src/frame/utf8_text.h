// Text from the player, the system or a report: JSON text is UTF-8, while
// names, command-line values, system texts and report members are any bytes.
// The one UTF-8 decoder and the one cut at a character boundary of both
// programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The character at the start of bytes: the length of its sequence (1 to 4),
// with its code point in *code_point; or 0 when no well-formed sequence
// begins there (overlong, surrogate, beyond U+10FFFF, cut short, or bytes is
// empty), with the length of its maximal subpart (at least 1 when bytes is
// not empty) in *bad when that is given.
size_t zudiag_utf8_next(std::string_view bytes, uint32_t *code_point, size_t *bad = nullptr);

// Length of the longest start of text, at most max bytes, that does not end
// inside a character; a byte that begins no well-formed sequence counts as a
// character of its own.
size_t zudiag_utf8_cut(std::string_view text, size_t max);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool zudiag_utf8_is_valid(std::string_view text);

// text with every ill-formed sequence replaced by U+FFFD: one replacement for
// each maximal part of a sequence that could have been begun well (Unicode's
// recommended practice, which Python's errors="replace" follows), so that a
// valid text comes back unchanged and every replacement stands for at most 3
// bytes. Zero bytes are kept.
std::string zudiag_utf8_valid(std::string_view text);
