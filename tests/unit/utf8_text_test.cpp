// Well-formed UTF-8 for JSON: valid text unchanged, each ill-formed part one
// U+FFFD, as Python's bytes.decode("utf-8", "replace") has it.
#include "frame/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::literals;

namespace {

constexpr std::string_view R = "\xEF\xBF\xBD"sv; // U+FFFD

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) {
        text += part;
    }
    return text;
}

} // namespace

TEST(Utf8Text, IllFormedPartsBecomeOneReplacementEach) {
    struct Case {
        std::string_view input;
        std::string expected;
    } cases[] = {
        {""sv, ""},
        {"plain ASCII \x01\x7f"sv, "plain ASCII \x01\x7f"},
        {"J\xC3\xB6rg \xE2\x9C\x93 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"sv,
         "J\xC3\xB6rg \xE2\x9C\x93 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"a\0b\xC3\xA9"sv, "a\0b\xC3\xA9"s},
        {"\xEF\xBF\xBD"sv, std::string(R)},
        {"\xFF\xFE"
         "Ann"sv,
         joined({R, R, "Ann"})},
        // Cut short: one replacement for the begun sequence.
        {"\xC3"sv, std::string(R)},
        {"a\xC3(b"sv, joined({"a", R, "(b"})},
        {"\xE2\x82"sv, std::string(R)},
        {"\xF0\x9F\x98"sv, std::string(R)},
        // Overlong forms, surrogates, beyond U+10FFFF, stray continuation bytes.
        {"\xC0\xAF"sv, joined({R, R})},
        {"\xE0\x80\xAF"sv, joined({R, R, R})},
        {"\xED\xA0\x80"sv, joined({R, R, R})},
        {"\xF4\x90\x80\x80"sv, joined({R, R, R, R})},
        {"\xF8\x88\x80\x80\x80"sv, joined({R, R, R, R, R})},
        {"\x80\x80"sv, joined({R, R})},
        {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF"
         "A"sv,
         joined({R, R, R, R, "A"})},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (unsigned char byte : c.input) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x ", byte);
            shown += hex;
        }
        std::string result = zudiag_utf8_valid(c.input);
        EXPECT_EQ(result, c.expected) << shown;
        EXPECT_TRUE(zudiag_utf8_is_valid(result)) << shown;
        EXPECT_EQ(zudiag_utf8_is_valid(c.input), c.expected == c.input) << shown;
    }
}

TEST(Utf8Text, DecoderGivesTheCharacterOrTheIllFormedPart) {
    struct Case {
        std::string_view bytes;
        size_t length;  // 0: no well-formed sequence begins there
        uint32_t point; // when length > 0
        size_t bad;     // when length == 0
    } cases[] = {
        {"A\xC3"sv, 1, 'A', 0},
        {"\xC3\xA9z"sv, 2, 0xE9, 0},
        {"\xE2\x82\xAC"sv, 3, 0x20AC, 0},
        {"\xF0\x9F\x8E\xAE"sv, 4, 0x1F3AE, 0},
        {"\xF4\x8F\xBF\xBF"sv, 4, 0x10FFFF, 0},
        {""sv, 0, 0, 0},
        {"\x80"sv, 0, 0, 1},
        {"\xC1\xBF"sv, 0, 0, 1},         // overlong
        {"\xE0\x9F\xBF"sv, 0, 0, 1},     // overlong
        {"\xED\xA0\x80"sv, 0, 0, 1},     // surrogate
        {"\xF4\x90\x80\x80"sv, 0, 0, 1}, // beyond U+10FFFF
        {"\xE2\x82"sv, 0, 0, 2},         // cut short
        {"\xF0\x9F\x8E("sv, 0, 0, 3},    // a bad byte after three good ones
    };
    for (const Case &c : cases) {
        uint32_t point = 0;
        size_t bad = 99;
        EXPECT_EQ(zudiag_utf8_next(c.bytes, &point, &bad), c.length) << c.point;
        if (c.length > 0) {
            EXPECT_EQ(point, c.point);
        } else {
            EXPECT_EQ(bad, c.bad) << c.point;
        }
    }
}

TEST(Utf8Text, CutNeverEndsInsideACharacter) {
    struct Case {
        std::string_view text;
        size_t max;
        size_t kept;
    } cases[] = {
        {"abc"sv, 5, 3},
        {"abc"sv, 2, 2},
        {"ab\xC3\xA9"sv, 3, 2},        // é would end past the cut
        {"ab\xC3\xA9"sv, 4, 4},        // é ends at the cut
        {"a\xE2\x82\xAC"sv, 3, 1},     // €
        {"a\xF0\x9F\x8E\xAE"sv, 4, 1}, // a character of four bytes
        {"a\x80\x80\x80\x80"sv, 3, 3}, // stray bytes count one each
        {"\xC3\xA9\x80"sv, 2, 2},      // a stray byte after a character
        {"a\xE2\x82("sv, 2, 2},        // a sequence cut short is no character
        {"\xC3\xA9"sv, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_utf8_cut(c.text, c.max), c.kept) << c.max << " " << c.text.size();
    }
}
