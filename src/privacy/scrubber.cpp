// The scrubber (see scrubber.h). One pass over the bytes: only a byte that
// can begin a value is looked at more closely, so that ordinary text costs
// a table lookup per byte. The rules, in the order the scan meets them:
// - at a word's start: the player's identity spellings (login, home folder's
//   name, full name, the computer's names with a domain of theirs or a home
//   network's), "Bearer <token>", JSON web tokens, SSID "<name>" and MAC
//   addresses (the maker's half kept);
// - '=' and ':': the value after a key named like a secret (token, password,
//   session, secret, key, ...), a Wi-Fi network's name (ssid), or a header
//   that carries credentials (Authorization, Cookie, Set-Cookie), in
//   key=value, key: value and JSON forms; after a drive letter, a Windows
//   home folder (C:\Users\NAME);
// - '/': a home folder (/home/NAME, /Users/NAME) at the start of a path;
// - '@': an e-mail address, which takes in what was found in its local part.
// Values found wait in a short queue until no e-mail address can reach back
// to them, then go out in order; a pseudonym is given when its value goes
// out, so numbers follow the order in the output.
#include "privacy/scrubber.h"

#include "privacy/scrubber_text.h"

#include <algorithm>
#include <deque>
#include <functional>

namespace {

using zudiag_scrub_text::fold;
using zudiag_scrub_text::folded_at;
using zudiag_scrub_text::full_name_end;
using zudiag_scrub_text::is_hex;
using zudiag_scrub_text::is_word;
using zudiag_scrub_text::key_of;
using zudiag_scrub_text::kNoMatch;
using zudiag_scrub_text::numbered;
using zudiag_scrub_text::table;

// Bytes that begin a rule wherever they stand.
constexpr table kSpecial = zudiag_scrub_text::table_of("@=:/", false);
// A key before '=' or ':' (access_token, Set-Cookie, wifi.ssid).
constexpr table kKeyByte = zudiag_scrub_text::table_of("_.-", true);
// The local part of an e-mail address.
constexpr table kLocalByte = zudiag_scrub_text::table_of("._%+-", true);
// A domain's label.
constexpr table kLabelByte = zudiag_scrub_text::table_of("-", true);
// What ends a bare value of a secret ("token=abc&next=1", "key: abc;").
constexpr table kValueEnd = zudiag_scrub_text::table_of(" \t\r\n&,;\"')]}<>|\\", false);
// A bearer token's characters (RFC 6750's b64token).
constexpr table kTokenByte = zudiag_scrub_text::table_of("-._~+/=", true);
// A JSON web token's segment (base64url).
constexpr table kSegmentByte = zudiag_scrub_text::table_of("-_", true);
// What ends a home folder's name in a path.
constexpr table kNameEnd = zudiag_scrub_text::table_of("/\\ \t\r\n\"'<>|:;,()[]{}=&?*`", false);
// What may stand before a path that begins with a home folder.
constexpr table kPathBefore = zudiag_scrub_text::table_of(" \t\r\n\"'=(<[,;:`>|{", false);

// A queued value: the bytes [start, end) that its pseudonym replaces; the
// value named is [keyStart, keyEnd) (for a MAC address the whole address,
// of which only the own half is replaced).
struct found_value {
    size_t start;
    size_t end;
    size_t keyStart;
    size_t keyEnd;
    zudiag_scrub_kind kind;
    int64_t entry; // an identity value's entry, or -1: looked up by its value
};

// How far back an e-mail address's local part is looked for.
constexpr size_t kLocalPartMost = 64;
// Values end this far behind the scan before they go out.
constexpr size_t kQueueReach = 2 * kLocalPartMost;
// A key or a home folder's name longer than this is none.
constexpr size_t kKeyMost = 64;
constexpr size_t kBearerTokenLeast = 8;
constexpr size_t kSegmentLeast = 8;
constexpr size_t kMacLength = 17;   // "aa:bb:cc:dd:ee:ff"
constexpr size_t kMacMakerHalf = 9; // "aa:bb:cc:" stays

enum class key_kind : uint8_t { none, secret, header, wifi };

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What the key's name says about its value. The name is folded, with '-',
// '.' and ' ' read as '_'. camel is true when it ends in "Key" after a small
// letter (apiKey).
key_kind classify_key(std::string_view key, bool camel) {
    if (key == "authorization" || key == "proxy_authorization" || key == "cookie" ||
        key == "set_cookie") {
        return key_kind::header;
    }
    if (ends_with(key, "ssid") && !ends_with(key, "bssid")) {
        return key_kind::wifi;
    }
    static const std::string_view kExact[] = {"token",  "session", "password", "passwd", "pwd",
                                              "secret", "key",     "sid",      "apikey", "sessid"};
    static const std::string_view kEnds[] = {"token",  "_key",    "secret",     "password",
                                             "passwd", "session", "sessionid",  "session_id",
                                             "sessid", "apikey",  "_secret_key"};
    if (camel || std::find(std::begin(kExact), std::end(kExact), key) != std::end(kExact)) {
        return key_kind::secret;
    }
    for (std::string_view end : kEnds) {
        if (ends_with(key, end)) {
            return key_kind::secret;
        }
    }
    return key_kind::none;
}

struct scanner {
    const unsigned char *p;
    size_t n;
    zudiag_pseudonyms *map;
    std::string out;
    size_t emitted = 0; // input bytes up to here are in out
    std::deque<found_value> queue;

    bool boundary(size_t at) const {
        return at >= n || !is_word(p[at]);
    }

    // --- the queue and the output -----------------------------------------

    void push(const found_value &value) {
        queue.push_back(value);
        while (queue.size() > 1 && queue.front().end + kQueueReach <= value.start) {
            emit(queue.front());
            queue.pop_front();
        }
    }

    void emit(const found_value &value) {
        out.append(reinterpret_cast<const char *>(p) + emitted, value.start - emitted);
        out.append(pseudonym_of(value));
        emitted = value.end;
    }

    std::string pseudonym_of(const found_value &value);

    // --- rules at a word's start ------------------------------------------

    // The longest identity spelling that begins at `at` (its end, or at),
    // with its entry.
    size_t identity_end(size_t at, uint32_t *entry) const {
        size_t best = at;
        const unsigned char first = fold(p[at]);
        for (const zudiag_scrub_word &word : map->words) {
            size_t end = kNoMatch;
            if (word.shape == zudiag_scrub_word::full_name) {
                end = full_name_end(p, n, at, word.parts);
            } else if ((unsigned char)word.text[0] == first && folded_at(p, n, at, word.text)) {
                end = at + word.text.size();
                if (word.shape == zudiag_scrub_word::host) {
                    end = host_end(end);
                } else if (!boundary(end)) {
                    end = kNoMatch;
                }
            }
            if (end != kNoMatch && end > best) {
                best = end;
                *entry = word.entry;
            }
        }
        return best;
    }

    // A host name's end after its short name: with the longest known domain
    // that follows it, or without; kNoMatch when it ends inside a word.
    size_t host_end(size_t end) const {
        size_t best = boundary(end) ? end : kNoMatch;
        if (end < n && p[end] == '.') {
            for (const std::string &domain : map->domains) {
                size_t after = end + 1 + domain.size();
                if (folded_at(p, n, end + 1, domain) && boundary(after) &&
                    (best == kNoMatch || after > best)) {
                    best = after;
                }
            }
        }
        return best;
    }

    size_t identity_rule(size_t at) {
        uint32_t entry = 0;
        size_t end = identity_end(at, &entry);
        if (end != at) {
            push({at, end, at, end, map->entries[entry].kind, (int64_t)entry});
        }
        return end;
    }

    // "Bearer <token>": the token.
    size_t bearer_rule(size_t at) {
        if (!folded_at(p, n, at, "bearer")) {
            return at;
        }
        size_t start = at + 6;
        size_t gap = start;
        while (gap < n && (p[gap] == ' ' || p[gap] == '\t')) {
            gap++;
        }
        size_t end = gap;
        while (end < n && kTokenByte.has(p[end])) {
            end++;
        }
        if (gap == start || end - gap < kBearerTokenLeast) {
            return at;
        }
        push({gap, end, gap, end, zudiag_scrub_kind::secret, -1});
        return end;
    }

    size_t segment_end(size_t at) const {
        while (at < n && kSegmentByte.has(p[at])) {
            at++;
        }
        return at;
    }

    // A JSON web token: "eyJ" and its three base64url segments (the last
    // may be empty).
    size_t jwt_rule(size_t at) {
        if (at + 3 > n || p[at] != 'e' || p[at + 1] != 'y' || p[at + 2] != 'J') {
            return at;
        }
        size_t first = segment_end(at);
        if (first - at < kSegmentLeast + 3 || first >= n || p[first] != '.') {
            return at;
        }
        size_t second = segment_end(first + 1);
        if (second - first - 1 < kSegmentLeast || second >= n || p[second] != '.') {
            return at;
        }
        size_t end = segment_end(second + 1);
        if (end < n && p[end] == '.') {
            return at;
        }
        push({at, end, at, end, zudiag_scrub_kind::secret, -1});
        return end;
    }

    // SSID "<name>" (or ESSID 'name'): the name in its quotes.
    size_t ssid_rule(size_t at) {
        size_t word = folded_at(p, n, at, "ssid") ? 4 : folded_at(p, n, at, "essid") ? 5 : 0;
        if (word == 0 || !boundary(at + word)) {
            return at;
        }
        size_t quote = at + word;
        while (quote < n && quote - at - word < 4 && p[quote] == ' ') {
            quote++;
        }
        // At least one space: in "ssid":"x" the quote closes the key.
        if (quote == at + word || quote >= n || (p[quote] != '"' && p[quote] != '\'')) {
            return at;
        }
        size_t end = quoted_end(quote + 1, p[quote]);
        if (end == quote + 1) {
            return at;
        }
        push({quote + 1, end, quote + 1, end, zudiag_scrub_kind::wifi, -1});
        return end < n && p[end] == p[quote] ? end + 1 : end;
    }

    // A MAC address, aa:bb:cc:dd:ee:ff or AA-BB-CC-DD-EE-FF, not inside a
    // longer run of such groups (an IPv6 address): its own half. Addresses of
    // no device (all zeros, broadcast) stay.
    size_t mac_rule(size_t at) {
        if (at + kMacLength > n || (p[at + 2] != ':' && p[at + 2] != '-')) {
            return at;
        }
        const unsigned char sep = p[at + 2];
        bool zeros = true;
        bool ones = true;
        for (size_t g = 0; g < 6; g++) {
            const unsigned char *group = p + at + 3 * g;
            if (!is_hex(group[0]) || !is_hex(group[1]) || (g < 5 && group[2] != sep)) {
                return at;
            }
            zeros = zeros && group[0] == '0' && group[1] == '0';
            ones = ones && fold(group[0]) == 'f' && fold(group[1]) == 'f';
        }
        size_t end = at + kMacLength;
        if ((end < n && (is_word(p[end]) || p[end] == sep)) ||
            (at >= 2 && p[at - 1] == sep && is_hex(p[at - 2])) || zeros || ones) {
            return at;
        }
        push({at + kMacMakerHalf, end, at, end, zudiag_scrub_kind::mac, -1});
        return end;
    }

    size_t word_rules(size_t at) {
        size_t end = identity_rule(at);
        if (end != at) {
            return end;
        }
        switch (fold(p[at])) {
        case 'b':
            end = bearer_rule(at);
            break;
        case 'e':
            end = jwt_rule(at);
            end = end != at ? end : ssid_rule(at);
            break;
        case 's':
            end = ssid_rule(at);
            break;
        default:
            break;
        }
        return end != at || !is_hex(p[at]) ? end : mac_rule(at);
    }

    // --- rules at '=' and ':' ----------------------------------------------

    // Where a quoted text that begins at `at` ends (at its closing quote, or
    // at the line's end when it has none); a backslash escapes in "...".
    size_t quoted_end(size_t at, unsigned char quote) const {
        size_t end = at;
        while (end < n && p[end] != quote && p[end] != '\n' && p[end] != '\r') {
            end += quote == '"' && p[end] == '\\' && end + 1 < n && p[end + 1] != '\n' &&
                           p[end + 1] != '\r'
                       ? 2
                       : 1;
        }
        return std::min(end, n);
    }

    // The kind of the key that ends before the separator at `at`.
    key_kind key_before(size_t at) const {
        size_t end = at;
        while (end > 0 && at - end < 8 && (p[end - 1] == ' ' || p[end - 1] == '\t')) {
            end--;
        }
        if (end == 0) {
            return key_kind::none;
        }
        size_t start = end;
        const unsigned char quote = p[end - 1];
        if (quote == '"' || quote == '\'') {
            end--;
            if (quote == '"' && end > 0 && p[end - 1] == '\\') {
                end--; // an escaped key: \"token\":
            }
            start = end;
            while (start > 0 && end - start < kKeyMost && p[start - 1] != quote &&
                   p[start - 1] != '\n') {
                start--;
            }
            if (start == 0 || p[start - 1] != quote) {
                return key_kind::none;
            }
        } else {
            while (start > 0 && end - start < kKeyMost && kKeyByte.has(p[start - 1])) {
                start--;
            }
            if (start > 0 && kKeyByte.has(p[start - 1])) {
                return key_kind::none;
            }
        }
        return classify(start, end);
    }

    key_kind classify(size_t start, size_t end) const {
        const size_t length = end - start;
        if (length < 2 || length > 40) {
            return key_kind::none;
        }
        const unsigned char last = fold(p[end - 1]);
        if (last != 'n' && last != 'y' && last != 'd' && last != 'e' && last != 't') {
            return key_kind::none; // no key of interest ends otherwise
        }
        char folded[40];
        for (size_t k = 0; k < length; k++) {
            unsigned char c = fold(p[start + k]);
            folded[k] = c == '-' || c == '.' || c == ' ' ? '_' : (char)c;
        }
        const bool camel = length > 3 && p[end - 3] == 'K' && p[end - 4] >= 'a' &&
                           p[end - 4] <= 'z' && p[end - 2] == 'e' && p[end - 1] == 'y';
        return classify_key(std::string_view(folded, length), camel);
    }

    // The bare value at `at`: [at, its end).
    size_t bare_end(size_t at, key_kind kind, unsigned char sep) const {
        size_t end = at;
        if (kind == key_kind::header || (kind == key_kind::wifi && sep == ':')) {
            // To the line's end, or a quote that closes the text it stands in.
            while (end < n && p[end] != '\n' && p[end] != '"' &&
                   !(kind == key_kind::wifi && (p[end] == ',' || p[end] == '\t')) &&
                   !(p[end] == '\\' && end + 1 < n && p[end + 1] == '"')) {
                end++;
            }
            while (end > at && (p[end - 1] == ' ' || p[end - 1] == '\t' || p[end - 1] == '\r')) {
                end--;
            }
            return end;
        }
        while (end < n && !kValueEnd.has(p[end])) {
            end++;
        }
        return end;
    }

    // A small word in lower case with more words after it: prose after a
    // log line's "session: " or "token: ", no value ("session: started in 3 s").
    bool prose(size_t start, size_t end) const {
        if (end == start || end - start > 12 || end >= n || p[end] != ' ') {
            return false;
        }
        for (size_t k = start; k < end; k++) {
            if (p[k] < 'a' || p[k] > 'z') {
                return false;
            }
        }
        return true;
    }

    bool literal(size_t start, size_t end) const {
        std::string_view text(reinterpret_cast<const char *>(p) + start, end - start);
        return text == "null" || text == "true" || text == "false";
    }

    size_t keyed_rule(size_t at) {
        key_kind kind = key_before(at);
        if (kind == key_kind::header && p[at] == '=') {
            kind = key_kind::secret; // cookie=abc: a value, not a header's line
        }
        if (kind == key_kind::none) {
            return at + 1;
        }
        size_t start = at + 1;
        while (start < n && start - at < 8 && (p[start] == ' ' || p[start] == '\t')) {
            start++;
        }
        size_t end;
        size_t after;
        if (start + 1 < n && p[start] == '\\' && p[start + 1] == '"') {
            start += 2; // an escaped JSON text: \"abc\"
            end = start;
            while (end < n && p[end] != '\n' && p[end] != '\r' &&
                   !(p[end] == '\\' && end + 1 < n && p[end + 1] == '"')) {
                end++;
            }
            after = end < n && p[end] == '\\' ? end + 2 : end;
        } else if (start < n && (p[start] == '"' || p[start] == '\'')) {
            const unsigned char quote = p[start++];
            end = quoted_end(start, quote);
            after = end < n && p[end] == quote ? end + 1 : end;
        } else {
            if (start < n && (p[start] == '{' || p[start] == '[')) {
                return at + 1; // a structure: its own keys say what they hold
            }
            end = bare_end(start, kind, p[at]);
            after = end;
            if (literal(start, end) ||
                (kind == key_kind::secret && p[at] == ':' && prose(start, end))) {
                return at + 1;
            }
        }
        if (kind == key_kind::header) {
            start = after_scheme(start, end);
        }
        if (end <= start) {
            return at + 1;
        }
        push({start, end, start, end,
              kind == key_kind::wifi ? zudiag_scrub_kind::wifi : zudiag_scrub_kind::secret, -1});
        return after;
    }

    // A credential's scheme word stays: "Bearer abc" keeps "Bearer ".
    size_t after_scheme(size_t start, size_t end) const {
        size_t word = start;
        while (word < end && ((p[word] | 0x20) >= 'a' && (p[word] | 0x20) <= 'z')) {
            word++;
        }
        if (word == start || word >= end || p[word] != ' ') {
            return start;
        }
        while (word < end && p[word] == ' ') {
            word++;
        }
        return word < end ? word : start;
    }

    // --- home folders in paths ---------------------------------------------

    // The home folder's name that begins at `at` (after /home/ or the like):
    // an identity spelling, or any other name but a folder of no one
    // (Shared, Public, Default, Guest) and placeholders (%USERNAME%, $USER).
    // Returns where the scan goes on.
    size_t home_name(size_t at) {
        size_t end = at;
        while (end < n && end - at <= kKeyMost && !kNameEnd.has(p[end])) {
            end++;
        }
        if (end == at || end - at > kKeyMost) {
            return at;
        }
        uint32_t entry = 0;
        size_t spelled = identity_end(at, &entry);
        if (spelled >= end) {
            push({at, spelled, at, spelled, map->entries[entry].kind, (int64_t)entry});
            return spelled;
        }
        std::string folded;
        for (size_t k = at; k < end; k++) {
            if (p[k] == '%' || p[k] == '$' || p[k] == '<' || p[k] == '{' || p[k] == '~') {
                return at;
            }
            folded += (char)fold(p[k]);
        }
        if (p[at] == '.' || folded == "shared" || folded == "public" || folded == "default" ||
            folded == "guest" || folded == "all users" || folded == "default user") {
            return at;
        }
        push({at, end, at, end, zudiag_scrub_kind::user, -1});
        return end;
    }

    bool path_starts(size_t at) const {
        if (at == 0 || kPathBefore.has(p[at - 1])) {
            return true;
        }
        // file:///Users/...
        return at >= 3 && p[at - 1] == '/' && p[at - 2] == '/' && p[at - 3] == ':';
    }

    size_t posix_home_rule(size_t at) {
        if (!path_starts(at)) {
            return at + 1;
        }
        std::string_view rest(reinterpret_cast<const char *>(p) + at + 1, n - at - 1);
        size_t name = 0;
        if (rest.substr(0, 5) == "home/") {
            name = at + 6;
        } else if (rest.substr(0, 6) == "Users/") {
            name = at + 7;
        } else {
            return at + 1;
        }
        size_t next = home_name(name);
        return next != name ? next : at + 1;
    }

    // One or two backslashes, or a slash, from at; where they end, or at.
    size_t windows_separator(size_t at) const {
        if (at < n && p[at] == '/') {
            return at + 1;
        }
        size_t end = at;
        while (end < n && end - at < 2 && p[end] == '\\') {
            end++;
        }
        return end;
    }

    // C:\Users\NAME (also C:\\Users\\NAME in JSON, C:/users/NAME): the ':' at `at`.
    size_t windows_home_rule(size_t at) {
        if (at == 0 || !((p[at - 1] | 0x20) >= 'a' && (p[at - 1] | 0x20) <= 'z') ||
            (at >= 2 && is_word(p[at - 2]))) {
            return at;
        }
        size_t users = windows_separator(at + 1);
        if (users == at + 1 || !folded_at(p, n, users, "users")) {
            return at;
        }
        size_t name = windows_separator(users + 5);
        if (name == users + 5) {
            return at;
        }
        size_t next = home_name(name);
        return next != name ? next : at;
    }

    // --- e-mail addresses --------------------------------------------------

    // The end of the domain that begins at `at`: labels joined by dots, at
    // least two, the last of letters only; kNoMatch when there is none.
    size_t domain_end(size_t at) const {
        size_t end = kNoMatch;
        size_t labels = 0;
        for (size_t label = at; label < n;) {
            size_t stop = label;
            bool letters = true;
            while (stop < n && stop - label < 63 && kLabelByte.has(p[stop])) {
                letters = letters && fold(p[stop]) >= 'a' && fold(p[stop]) <= 'z';
                stop++;
            }
            if (stop == label || p[label] == '-') {
                break;
            }
            labels++;
            if (labels >= 2 && letters && stop - label >= 2) {
                end = stop;
            }
            if (stop + 1 >= n || p[stop] != '.' || !kLabelByte.has(p[stop + 1])) {
                break;
            }
            label = stop + 1;
        }
        return end;
    }

    size_t email_rule(size_t at) {
        size_t start = at;
        while (start > 0 && at - start < kLocalPartMost && kLocalByte.has(p[start - 1])) {
            start--;
        }
        while (start < at && p[start] == '.') {
            start++;
        }
        const size_t end = start < at ? domain_end(at + 1) : kNoMatch;
        if (end == kNoMatch) {
            return at + 1;
        }
        // What was found in the local part goes into the address.
        while (!queue.empty() && queue.back().start >= start) {
            queue.pop_back();
        }
        if (!queue.empty() && queue.back().end > start) {
            start = queue.back().end;
        }
        if (start < emitted) {
            start = emitted;
        }
        if (start >= at) {
            return at + 1;
        }
        push({start, end, start, end, zudiag_scrub_kind::email, -1});
        return end;
    }

    size_t special_rule(size_t at) {
        switch (p[at]) {
        case '@':
            return email_rule(at);
        case '/':
            return posix_home_rule(at);
        case ':': {
            size_t end = windows_home_rule(at);
            return end != at ? end : keyed_rule(at);
        }
        default:
            return keyed_rule(at);
        }
    }

    void run() {
        size_t at = 0;
        while (at < n) {
            const unsigned char c = p[at];
            size_t next = at + 1;
            if (kSpecial.has(c)) {
                next = special_rule(at);
            } else if (is_word(c)) {
                next = map->starts[c] != 0 ? word_rules(at) : at;
                if (next == at) {
                    next = at + 1;
                }
            }
            // Nothing begins inside a word: the rest of it is passed over.
            if (next > 0 && is_word(p[next - 1])) {
                while (next < n && is_word(p[next])) {
                    next++;
                }
            }
            at = next;
        }
        for (const found_value &value : queue) {
            emit(value);
        }
        queue.clear();
        out.append(reinterpret_cast<const char *>(p) + emitted, n - emitted);
    }
};

std::string scanner::pseudonym_of(const found_value &value) {
    if (value.entry >= 0) {
        return map->entries[(size_t)value.entry].pseudonym;
    }
    std::string_view text(reinterpret_cast<const char *>(p) + value.keyStart,
                          value.keyEnd - value.keyStart);
    const size_t slot = (size_t)value.kind;
    if (value.kind == zudiag_scrub_kind::secret) {
        const uint64_t hash = std::hash<std::string_view>()(text);
        auto found = map->secrets.find(hash);
        if (found == map->secrets.end()) {
            found = map->secrets.emplace(hash, ++map->counts[slot]).first;
        }
        return numbered(value.kind, found->second);
    }
    // Letter case does not make another value, but for a network's name.
    const std::string key = key_of(value.kind, text);
    auto found = map->index.find(key);
    if (found == map->index.end()) {
        std::string pseudonym = numbered(value.kind, ++map->counts[slot]);
        if (value.kind == zudiag_scrub_kind::mac) {
            pseudonym = key.substr(1, kMacMakerHalf) + pseudonym;
        }
        map->entries.push_back({value.kind, std::string(text), pseudonym});
        found = map->index.emplace(key, (uint32_t)(map->entries.size() - 1)).first;
    }
    const std::string &pseudonym = map->entries[found->second].pseudonym;
    return value.kind == zudiag_scrub_kind::mac ? pseudonym.substr(kMacMakerHalf) : pseudonym;
}

} // namespace

std::string zudiag_scrub(std::string_view text, zudiag_pseudonyms *pseudonyms) {
    scanner scan{reinterpret_cast<const unsigned char *>(text.data()),
                 text.size(),
                 pseudonyms,
                 std::string(),
                 0,
                 {}};
    scan.out.reserve(text.size() + text.size() / 64 + 16);
    scan.run();
    return std::move(scan.out);
}

size_t zudiag_scrub_secret_count(const zudiag_pseudonyms &pseudonyms) {
    return pseudonyms.secrets.size();
}
