// Report texts made safe for the page and the terminal (see view_text.h).
#include "viewer/view_text.h"

#include "frame/utf8_text.h"

#include <cmath>
#include <cstdio>

namespace {

// Format characters (Unicode's category Cf: bidirectional controls, zero
// widths, the soft hyphen, number signs, tags, ...) and the characters that
// draw nothing though they are letters (the Hangul fillers): shown, never
// obeyed, so that two texts that look the same are told apart.
struct zudiag_view_range {
    uint32_t first;
    uint32_t last;
};
constexpr zudiag_view_range kMarkedFormat[] = {
    {0x00AD, 0x00AD},   // soft hyphen
    {0x0600, 0x0605},   // Arabic number signs
    {0x061C, 0x061C},   // ARABIC LETTER MARK
    {0x06DD, 0x06DD},   // ARABIC END OF AYAH
    {0x070F, 0x070F},   // SYRIAC ABBREVIATION MARK
    {0x0890, 0x0891},   // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},   // ARABIC DISPUTED END OF AYAH
    {0x115F, 0x1160},   // Hangul choseong and jungseong fillers
    {0x180E, 0x180E},   // MONGOLIAN VOWEL SEPARATOR
    {0x200B, 0x200F},   // zero widths, LRM, RLM
    {0x2028, 0x202E},   // line and paragraph separators, LRE RLE PDF LRO RLO
    {0x2060, 0x2064},   // word joiner, invisible operators
    {0x2066, 0x206F},   // LRI RLI FSI PDI and the deprecated format controls
    {0x3164, 0x3164},   // HANGUL FILLER
    {0xFEFF, 0xFEFF},   // zero width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},   // HALFWIDTH HANGUL FILLER
    {0xFFF9, 0xFFFB},   // interlinear annotation
    {0x110BD, 0x110BD}, // KAITHI NUMBER SIGN
    {0x110CD, 0x110CD}, // KAITHI NUMBER SIGN ABOVE
    {0x13430, 0x1343F}, // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3}, // shorthand format controls
    {0x1D173, 0x1D17A}, // musical symbol format controls
    {0xE0001, 0xE0001}, // language tag
    {0xE0020, 0xE007F}, // tag characters
};

// A run of this many of the same marked character or byte, or more, is one
// mark with its count ("NUL × 4096"): a log of zero bytes stays small.
constexpr size_t kRunLeast = 4;

constexpr const char kMarkOpen[] = "<span class=\"m\">";
constexpr const char kMarkClose[] = "</span>";

// The ASCII names of the C0 controls, readable in any font.
constexpr const char *kControlNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// The visible form of a marked code point: the control's name for C0 and
// DEL ("ESC"), "U+XXXX" for the rest.
void append_mark_text(std::string &out, uint32_t cp) {
    if (cp < 0x20) {
        out += kControlNames[cp];
    } else if (cp == 0x7F) {
        out += "DEL";
    } else {
        char text[16];
        snprintf(text, sizeof text, "U+%04X", (unsigned)cp);
        out += text;
    }
}

} // namespace

bool zudiag_view_is_marked(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        return true;
    }
    for (const zudiag_view_range &range : kMarkedFormat) {
        if (cp >= range.first && cp <= range.last) {
            return true;
        }
    }
    return false;
}

void zudiag_view_html_append(std::string &out, std::string_view bytes, bool keep_layout) {
    out.reserve(out.size() + bytes.size() + bytes.size() / 8);
    size_t at = 0;
    // How many times the length bytes at at repeat from there on (1 or more).
    auto repeats = [&bytes](size_t from, size_t length) {
        size_t count = 1;
        while (from + (count + 1) * length <= bytes.size() &&
               bytes.compare(from + count * length, length, bytes, from, length) == 0) {
            count++;
        }
        return count;
    };
    auto run_mark = [&out](size_t count) {
        if (count >= kRunLeast) {
            char times[32];
            snprintf(times, sizeof times, " \xC3\x97 %zu", count);
            out += times;
        }
        out += kMarkClose;
    };
    while (at < bytes.size()) {
        uint32_t cp = 0;
        size_t length = zudiag_utf8_next(bytes.substr(at), &cp);
        if (length == 0) {
            size_t count = repeats(at, 1);
            count = count >= kRunLeast ? count : 1;
            char text[8];
            snprintf(text, sizeof text, "\\x%02X", (unsigned char)bytes[at]);
            out += kMarkOpen;
            out += text;
            run_mark(count);
            at += count;
            continue;
        }
        switch (cp) {
        case '&':
            out += "&amp;";
            at += length;
            continue;
        case '<':
            out += "&lt;";
            at += length;
            continue;
        case '>':
            out += "&gt;";
            at += length;
            continue;
        case '"':
            out += "&quot;";
            at += length;
            continue;
        case '\'':
            out += "&#39;";
            at += length;
            continue;
        case '\t':
            if (keep_layout) {
                out += '\t';
                at += length;
                continue;
            }
            break;
        default:
            break;
        }
        if (zudiag_view_is_marked(cp)) {
            size_t count = repeats(at, length);
            count = count >= kRunLeast ? count : 1;
            out += kMarkOpen;
            append_mark_text(out, cp);
            run_mark(count);
            at += count * length;
        } else {
            out.append(bytes.data() + at, length);
            at += length;
        }
    }
}

void zudiag_view_html_append_cut(std::string &out, std::string_view bytes, size_t max) {
    if (bytes.size() <= max) {
        zudiag_view_html_append(out, bytes);
        return;
    }
    size_t kept = zudiag_utf8_cut(bytes, max);
    zudiag_view_html_append(out, bytes.substr(0, kept));
    char note[64];
    snprintf(note, sizeof note, "\xE2\x80\xA6 %zu more bytes", bytes.size() - kept);
    out += kMarkOpen;
    out += note;
    out += kMarkClose;
}

std::string zudiag_view_terminal_text(std::string_view bytes, size_t max) {
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        uint32_t cp = 0;
        size_t length = zudiag_utf8_next(bytes.substr(at), &cp);
        if (out.size() + (length == 0 ? 1 : length) > max) {
            break;
        }
        if (length == 0) {
            out += '?';
            at++;
            continue;
        }
        if (!zudiag_view_is_marked(cp)) {
            out.append(bytes.data() + at, length);
        }
        at += length;
    }
    if (at < bytes.size()) {
        out += "...";
    }
    return out;
}

std::string zudiag_view_size_text(uint64_t bytes) {
    char text[48];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu bytes", (unsigned long long)bytes);
        return text;
    }
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = (double)bytes / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        unit++;
    }
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string zudiag_view_number_text(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 1e15) {
        return "?";
    }
    char text[48];
    if (value == std::floor(value)) {
        snprintf(text, sizeof text, "%.0f", value);
    } else {
        snprintf(text, sizeof text, "%.1f", value);
    }
    return text;
}
