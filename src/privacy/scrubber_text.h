// The scrubber's byte tests and matchers, shared by its scan (scrubber.cpp)
// and the making of a report's pseudonyms (scrubber_map.cpp), with the
// pseudonyms' texts and the keys of their index.
#pragma once

#include "privacy/scrub_kind.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zudiag_scrub_text {

// A set of bytes, tested by one lookup.
struct table {
    uint8_t member[256];
    constexpr bool has(unsigned char c) const {
        return member[c] != 0;
    }
};

constexpr bool is_alnum(unsigned c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bytes of chars, and with alnum every ASCII letter and digit too.
constexpr table table_of(const char *chars, bool alnum) {
    table t{};
    for (unsigned c = 0; c < 256; c++) {
        t.member[c] = alnum && is_alnum(c) ? 1 : 0;
    }
    for (const char *c = chars; *c != '\0'; c++) {
        t.member[(unsigned char)*c] = 1;
    }
    return t;
}

// A word's bytes: letters, digits and every byte beyond ASCII (the letters
// of other scripts in UTF-8). A value found must not begin or end inside a
// word, so "mac" is not found in "machine".
constexpr table make_word_table() {
    table t = table_of("", true);
    for (unsigned c = 0x80; c < 256; c++) {
        t.member[c] = 1;
    }
    return t;
}
constexpr table kWordByte = make_word_table();
constexpr table kHexByte = table_of("0123456789abcdefABCDEF", false);
// What may stand between two parts of a full name ("Zoe Quill", "zoe.quill").
constexpr table kNameGap = table_of(" ._-", false);

constexpr size_t kNoMatch = SIZE_MAX;

inline bool is_word(unsigned char c) {
    return kWordByte.has(c);
}

inline bool is_hex(unsigned char c) {
    return kHexByte.has(c);
}

inline unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

// Whether p[at, at + folded.size()) reads folded once folded itself.
inline bool folded_at(const unsigned char *p, size_t n, size_t at, std::string_view folded) {
    if (at > n || n - at < folded.size()) {
        return false;
    }
    for (size_t k = 0; k < folded.size(); k++) {
        if (fold(p[at + k]) != (unsigned char)folded[k]) {
            return false;
        }
    }
    return true;
}

// Where the parts (folded) in the given order end from at, one gap byte or
// none between two of them (a comma and a space after the first when
// reversed: "Quill, Zoe"); kNoMatch when they do not stand there or end
// inside a word.
inline size_t parts_end(const unsigned char *p, size_t n, size_t at,
                        const std::vector<std::string> &parts, bool reversed) {
    const size_t count = parts.size();
    size_t pos = at;
    for (size_t k = 0; k < count; k++) {
        const std::string &part = parts[!reversed ? k : k == 0 ? count - 1 : k - 1];
        if (k > 0 && pos < n) {
            if (reversed && k == 1 && p[pos] == ',') {
                pos += pos + 1 < n && p[pos + 1] == ' ' ? 2 : 1;
            } else if (kNameGap.has(p[pos])) {
                pos++;
            }
        }
        if (!folded_at(p, n, pos, part)) {
            return kNoMatch;
        }
        pos += part.size();
    }
    return pos >= n || !is_word(p[pos]) ? pos : kNoMatch;
}

// Where a spelling of a full name of two or more parts that begins at at
// ends: "Zoe Quill", "zoe.quill", "zoe_quill", "ZoeQuill", "Quill, Zoe";
// kNoMatch when none begins there.
inline size_t full_name_end(const unsigned char *p, size_t n, size_t at,
                            const std::vector<std::string> &parts) {
    if (parts.size() < 2 || at >= n) {
        return kNoMatch;
    }
    const unsigned char first = fold(p[at]);
    size_t end = kNoMatch;
    if ((unsigned char)parts.front()[0] == first) {
        end = parts_end(p, n, at, parts, false);
    }
    if (end == kNoMatch && (unsigned char)parts.back()[0] == first) {
        end = parts_end(p, n, at, parts, true);
    }
    return end;
}

// A pseudonym's text: the kind's word and its number ("user1").
inline std::string numbered(zudiag_scrub_kind kind, uint32_t number) {
    return std::string(zudiag_scrub_kind_word(kind)) + std::to_string(number);
}

// A value's key in the index: the kind's first letter, then the value with
// letter case folded (but for a network's name, whose case makes another
// network) and a MAC address's dashes read as colons.
inline std::string key_of(zudiag_scrub_kind kind, std::string_view value) {
    std::string key(1, zudiag_scrub_kind_word(kind)[0]);
    for (unsigned char c : value) {
        key += kind == zudiag_scrub_kind::wifi              ? (char)c
               : kind == zudiag_scrub_kind::mac && c == '-' ? ':'
                                                            : (char)fold(c);
    }
    return key;
}

// A host name without the dots after it ("zoes-macbook.local." gives
// "zoes-macbook.local").
inline std::string_view without_end_dots(std::string_view name) {
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

// A host's short name: up to its first dot, the dots after it aside
// ("zoes-macbook" of "zoes-macbook.local.").
inline std::string_view short_host(std::string_view name) {
    const std::string_view value = without_end_dots(name);
    return value.substr(0, value.find('.'));
}

} // namespace zudiag_scrub_text
