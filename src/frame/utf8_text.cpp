// Well-formed UTF-8 for text on its way into JSON (see utf8_text.h).
#include "frame/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

// The length of the well-formed sequence that begins at text[start], or 0 with
// *bad the length of its maximal subpart (at least 1) when it is ill-formed.
size_t sequence_length(std::string_view text, size_t start, size_t *bad) {
    const auto byte = [&text](size_t i) { return (uint8_t)text[i]; };
    uint8_t lead = byte(start);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80; // the second byte's range; the rest are 80 to BF
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if (start + i >= text.size()) {
            *bad = i;
            return 0;
        }
        uint8_t c = byte(start + i);
        bool fits = i == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        if (!fits) {
            *bad = i;
            return 0;
        }
    }
    return length;
}

} // namespace

bool zudiag_utf8_is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t bad = 0;
        size_t length = sequence_length(text, i, &bad);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string zudiag_utf8_valid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t bad = 0;
        size_t length = sequence_length(text, i, &bad);
        if (length == 0) {
            out += kReplacement;
            i += bad;
            continue;
        }
        out.append(text.data() + i, length);
        i += length;
    }
    return out;
}
