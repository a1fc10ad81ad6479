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
