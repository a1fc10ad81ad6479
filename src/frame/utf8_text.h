// Text from the player or the system on its way into JSON: JSON text is
// UTF-8, while names, command-line values and system texts are any bytes.
#pragma once

#include <string>
#include <string_view>

// True when text is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool zudiag_utf8_is_valid(std::string_view text);

// text with every ill-formed sequence replaced by U+FFFD: one replacement for
// each maximal part of a sequence that could have been begun well (Unicode's
// recommended practice, which Python's errors="replace" follows), so that a
// valid text comes back unchanged and every replacement stands for at most 3
// bytes. Zero bytes are kept.
std::string zudiag_utf8_valid(std::string_view text);
