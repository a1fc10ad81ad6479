// The UTF-8 repair that every player or system text passes on its way into
// JSON. Input: any bytes.
//
// Properties: the result is well-formed by a decoder written here from the
// code point ranges (not from the byte table the repair uses); valid input
// comes back unchanged and anything else changes; the repair is idempotent;
// every replacement stands for at least one byte and at most three; the
// validity check agrees with the repair. The cut at a character boundary
// keeps at most its bytes, never ends inside a character that the decoder
// here reads, and keeps as much as it can.
#include "frame/utf8_text.h"
#include "fuzz_support.h"

#include <string>
#include <string_view>

namespace {

// Decodes text code point by code point. Returns false at the first
// sequence that is cut short, has a bad continuation byte, is longer than
// its code point needs, is a surrogate or lies beyond U+10FFFF. Counts U+FFFD.
bool decodes(std::string_view text, size_t *replacements) {
    *replacements = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length;
        uint32_t point;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            point = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            point = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; k++) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (c & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        if (point == 0xFFFD) {
            ++*replacements;
        }
        i += length;
    }
    return true;
}

// Length of the character at text[at] as the decoder above reads it: its
// sequence when a well-formed one begins there, else the one byte.
size_t character_at(std::string_view text, size_t at) {
    for (size_t n = 1; n <= 4 && at + n <= text.size(); n++) {
        size_t ignored = 0;
        if (decodes(text.substr(at, n), &ignored)) {
            return n;
        }
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzBytes input(data, size);
    const std::string_view text = input.view();

    const std::string repaired = zudiag_utf8_valid(text);
    size_t replacements = 0;
    FUZZ_CHECK(decodes(repaired, &replacements));
    FUZZ_CHECK(zudiag_utf8_is_valid(repaired));
    size_t already = 0;
    const bool valid = decodes(text, &already);
    FUZZ_CHECK(zudiag_utf8_is_valid(text) == valid);
    FUZZ_CHECK(valid == (repaired == text));
    FUZZ_CHECK(zudiag_utf8_valid(repaired) == repaired);
    // Each new U+FFFD (3 bytes) took the place of 1 to 3 bytes of the input.
    const size_t added = replacements - already;
    FUZZ_CHECK(replacements >= already);
    FUZZ_CHECK(repaired.size() + added <= text.size() + 3 * added);
    FUZZ_CHECK(repaired.size() >= text.size());
    FUZZ_CHECK(valid || added > 0);

    for (size_t max : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, text.size() / 2, text.size()}) {
        const size_t kept = zudiag_utf8_cut(text, max);
        FUZZ_CHECK(kept <= max && kept <= text.size());
        size_t at = 0;
        while (at < kept) {
            at += character_at(text, at);
        }
        FUZZ_CHECK(at == kept);
        FUZZ_CHECK(kept == text.size() || kept + character_at(text, kept) > max);
    }
    return 0;
}
