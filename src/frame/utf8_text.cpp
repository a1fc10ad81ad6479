// The UTF-8 decoder, its cut and its repair (see utf8_text.h).
#include "frame/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

size_t zudiag_utf8_next(std::string_view bytes, uint32_t *code_point, size_t *bad) {
    size_t subpart = 0;
    // Binding to a local when the caller passed no bad lets the code below store the length
    // without testing for null each time.
    size_t &ill = bad != nullptr ? *bad : subpart;
    if (bytes.empty()) {
        ill = 0;
        return 0;
    }
    const auto byte = [&bytes](size_t i) { return (uint8_t)bytes[i]; };
    uint8_t lead = byte(0);
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    }
    size_t length = 0;
    uint32_t point = 0;
    uint8_t low = 0x80; // the second byte's range; the rest are 80 to BF
    uint8_t high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII. They end in the last branch, together
    // with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing beyond U+10FFFF
    } else {
        ill = 1;
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if (i >= bytes.size()) {
            ill = i;
            return 0;
        }
        uint8_t c = byte(i);
        bool fits = i == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        if (!fits) {
            // The i bytes before this one fitted, so i is the length of the broken part, and the
            // byte that failed is left for the next call. In E2 82 41 the result is 2, and 41 is
            // then read as "A".
            ill = i;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        point = (point << 6) | (c & 0x3F);
    }
    *code_point = point;
    return length;
}

size_t zudiag_utf8_cut(std::string_view text, size_t max) {
    size_t at = 0;
    while (at < text.size()) {
        uint32_t point = 0;
        size_t length = zudiag_utf8_next(text.substr(at), &point);
        length = length == 0 ? 1 : length;
        // For "a" followed by a three-byte character and max 3, the character would end at 4, so
        // the result is 1.
        if (at + length > max) {
            break;
        }
        at += length;
    }
    return at;
}

bool zudiag_utf8_is_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        uint32_t point = 0;
        size_t length = zudiag_utf8_next(text.substr(i), &point);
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
        uint32_t point = 0;
        size_t bad = 0;
        size_t length = zudiag_utf8_next(text.substr(i), &point, &bad);
        if (length == 0) {
            out += kReplacement;
            // The rest of text is not empty here, so bad is at least 1 and the loop moves on.
            i += bad;
            continue;
        }
        out.append(text.data() + i, length);
        i += length;
    }
    return out;
}
