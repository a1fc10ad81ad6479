// Report texts on the page and on the terminal: markup escaped, controls,
// escape sequences, bidirectional overrides and bytes that are not UTF-8
// shown as marks (page) or removed (terminal), never passed on raw.
#include "viewer/view_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Without keep_layout, tabs and line feeds are shown as marks; with it, a tab passes through, but
// a carriage return is still marked.
std::string html(std::string_view bytes, bool keep_layout = false) {
    std::string out;
    zudiag_view_html_append(out, bytes, keep_layout);
    return out;
}

const std::string kMark = "<span class=\"m\">";

// Valid characters that draw nothing are marked by code point, while bytes that are not UTF-8 are
// marked one at a time. Runs of four or five equal marks shrink to one with a count, but a run of
// three stays as three marks.
TEST(ViewText, HtmlEscapesMarkupAndMarksWhatIsNotPlainText) {
    struct Case {
        std::string in;
        std::string out;
        bool keep_layout;
    };
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x9B1m" would read the 1 as part of the byte. Inputs containing NUL are built with a
    // length, since a plain literal would end at the first NUL.
    const Case cases[] = {
        {"plain text", "plain text", false},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", false},
        {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", false},
        {"a & b 'c'", "a &amp; b &#39;c&#39;", false},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", false},
        {"\x1b[31mred", kMark + "ESC</span>[31mred", false},
        {std::string("a\0b", 3), "a" + kMark + "NUL</span>b", false},
        {"\x7f", kMark + "DEL</span>", false},
        {"\xC2\x9B"
         "1m",
         kMark + "U+009B</span>1m", false}, // C1 CSI
        {"abc\xE2\x80\xAE"
         "def",
         "abc" + kMark + "U+202E</span>def", false},        // RLO
        {"\xE2\x81\xA6x", kMark + "U+2066</span>x", false}, // LRI
        {"\xEF\xBB\xBF", kMark + "U+FEFF</span>", false},
        {"\xff\xfe", kMark + "\\xFF</span>" + kMark + "\\xFE</span>", false},
        {"\xC0\xAF", kMark + "\\xC0</span>" + kMark + "\\xAF</span>", false}, // overlong
        {"\xED\xA0\x80", kMark + "\\xED</span>" + kMark + "\\xA0</span>" + kMark + "\\x80</span>",
         false},                                                              // surrogate
        {"\xE2\x82", kMark + "\\xE2</span>" + kMark + "\\x82</span>", false}, // cut sequence
        {"a\tb\nc", "a" + kMark + "TAB</span>b" + kMark + "LF</span>c", false},
        {"a\tb", "a\tb", true},
        {"a\rb", "a" + kMark + "CR</span>b", true},
        // Every format character and the Hangul fillers: they draw nothing.
        {"ho\xC2\xADst", "ho" + kMark + "U+00AD</span>st", false}, // soft hyphen
        {"\xE3\x85\xA4x", kMark + "U+3164</span>x", false},        // Hangul filler
        {"\xE1\x85\x9F\xEF\xBE\xA0", kMark + "U+115F</span>" + kMark + "U+FFA0</span>", false},
        {"\xD8\x80\xD8\x85", kMark + "U+0600</span>" + kMark + "U+0605</span>", false},
        {"\xF0\x9D\x85\xB3", kMark + "U+1D173</span>", false},
        {"\xF3\xA0\x80\x81", kMark + "U+E0001</span>", false},
        // Runs of one mark are one mark with their count.
        {std::string(5, '\0'), kMark + "NUL \xC3\x97 5</span>", false},
        {std::string(3, '\0'), kMark + "NUL</span>" + kMark + "NUL</span>" + kMark + "NUL</span>",
         false},
        {"\xff\xff\xff\xff!", kMark + "\\xFF \xC3\x97 4</span>!", false},
        {"\xC2\xAD\xC2\xAD\xC2\xAD\xC2\xAD", kMark + "U+00AD \xC3\x97 4</span>", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(html(c.in, c.keep_layout), c.out) << c.in;
    }
}

TEST(ViewText, NoInputByteSurvivesAsMarkupOrControl) {
    std::string every;
    for (int b = 0; b < 256; b++) {
        // The bytes run upwards, so no lead byte is followed by a continuation byte. Everything
        // from 0x80 on is therefore invalid UTF-8 and has to be marked.
        every += (char)b;
    }
    std::string out = html(every);
    // Outside the marks' own markup there is no < > " ' and no control byte.
    std::string rest;
    // Only the tags of the marks are dropped; their labels stay in the rest and are checked too. A
    // < from the input should arrive as &lt;, so it cannot be mistaken for one of these tags.
    for (size_t at = 0; at < out.size();) {
        if (out.compare(at, kMark.size(), kMark) == 0) {
            at += kMark.size();
        } else if (out.compare(at, 7, "</span>") == 0) {
            at += 7;
        } else {
            rest += out[at++];
        }
    }
    EXPECT_EQ(rest.find_first_of("<>\"'"), std::string::npos) << rest;
    // The type has to be unsigned: where char is signed, bytes from 0x80 on would be negative and
    // fail the test against 0x20.
    for (unsigned char c : rest) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7f) << (int)c;
    }
}

TEST(ViewText, CutKeepsWholeCharactersAndSaysHowMuchIsLeft) {
    std::string out;
    // The limit of 3 falls inside the first é, which takes bytes 3 and 4. The cut moves back to 2,
    // and 6 - 2 leaves the 4 bytes named in the mark.
    zudiag_view_html_append_cut(out, "ab\xC3\xA9\xC3\xA9", 3);
    EXPECT_EQ(out, "ab" + kMark + "\xE2\x80\xA6 4 more bytes</span>");
    out.clear();
    // Text within the limit gets no mark.
    zudiag_view_html_append_cut(out, "short", 10);
    EXPECT_EQ(out, "short");
}

TEST(ViewText, TerminalTextDropsControlsAndReplacesBadBytes) {
    // ESC, CR, LF and the U+202E override vanish, while the invalid byte becomes a question mark.
    // Only the ESC byte itself is removed, so "[2J" remains as ordinary text.
    EXPECT_EQ(zudiag_view_terminal_text("a\x1b[2Jb\r\nc\xE2\x80\xAE"
                                        "d\xff"),
              "a[2Jbcd?");
    // C2 9B is one valid character, the control U+009B, so it is dropped as a whole and leaves no
    // question marks.
    EXPECT_EQ(zudiag_view_terminal_text("\xC2\x9B"
                                        "31m"),
              "31m");
    // The dots are not counted in the limit: four bytes of text are kept and three dots added.
    EXPECT_EQ(zudiag_view_terminal_text("abcdef", 4), "abcd...");
    // As on the page, a limit that falls inside é moves back to the character before it.
    EXPECT_EQ(zudiag_view_terminal_text("ab\xC3\xA9", 3), "ab...");
}

TEST(ViewText, SizesForPeople) {
    EXPECT_EQ(zudiag_view_size_text(0), "0 bytes");
    // 1023 is the last size given in bytes before KiB, which are units of 1024: 1536 / 1024 is
    // 1.5.
    EXPECT_EQ(zudiag_view_size_text(1023), "1023 bytes");
    EXPECT_EQ(zudiag_view_size_text(1536), "1.5 KiB");
    // Shifting by 20 multiplies by 1048576, so this is exactly 100 MiB, and the decimal is shown
    // even when it is zero.
    EXPECT_EQ(zudiag_view_size_text(100ull << 20), "100.0 MiB");
}

} // namespace
