// The pseudonyms a report starts with: the player's identity values, each
// with its pseudonym and the spellings the scan looks for (see scrubber.h).
#include "privacy/scrubber.h"

#include "privacy/scrubber_text.h"

#include <algorithm>

namespace {

using zudiag_scrub_text::fold;
using zudiag_scrub_text::key_of;

constexpr size_t kValueMost = 128;

// Values that name no one: a pseudonym for them would only hide ordinary
// words ("localhost", a folder called "home") from support.
constexpr std::string_view kNobody[] = {
    "root",      "admin",           "administrator", "user",     "users",
    "guest",     "default",         "public",        "shared",   "home",
    "localhost", "localdomain",     "local",         "unknown",  "none",
    "nobody",    "unknown-machine", "mac",           "macbook",  "imac",
    "pc",        "laptop",          "desktop",       "computer", "linux",
    "ubuntu",    "debian",          "steam",         "player"};

// The domains of a home network that a host name may carry: "zoes-macbook.local".
constexpr std::string_view kHomeDomains[] = {"local",       "lan",      "home",      "home.arpa",
                                             "localdomain", "internal", "fritz.box", "router"};

std::string folded(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        c = (char)fold((unsigned char)c);
    }
    return out;
}

// Whether a value can stand for someone: not empty, no control bytes, not
// too long, not one of the names of no one.
bool usable(std::string_view value) {
    if (value.empty() || value.size() > kValueMost) {
        return false;
    }
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    const std::string f = folded(value);
    return std::find(std::begin(kNobody), std::end(kNobody), f) == std::end(kNobody);
}

// The last component of a path ("/home/zoe.quill/" gives "zoe.quill").
std::string_view last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        path.remove_suffix(1);
    }
    size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> parts_of(std::string_view name) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < name.size()) {
        size_t end = name.find(' ', at);
        end = end == std::string_view::npos ? name.size() : end;
        if (end > at) {
            parts.push_back(folded(name.substr(at, end - at)));
        }
        at = end + 1;
    }
    return parts;
}

struct builder {
    zudiag_pseudonyms map;

    uint32_t add(zudiag_scrub_kind kind, std::string_view value) {
        const size_t slot = (size_t)kind;
        std::string pseudonym = zudiag_scrub_text::numbered(kind, ++map.counts[slot]);
        map.entries.push_back({kind, std::string(value), pseudonym});
        return (uint32_t)(map.entries.size() - 1);
    }

    bool known(zudiag_scrub_kind kind, std::string_view value) const {
        return map.index.count(key_of(kind, value)) != 0;
    }

    void word(zudiag_scrub_word::form shape, std::string_view value, uint32_t entry) {
        if (value.size() >= ZUDIAG_SCRUB_MIN_WORD) {
            map.words.push_back({shape, folded(value), {}, entry});
        }
    }

    // Whether the whole of value is a spelling of the full name.
    static bool spells(std::string_view value, const std::vector<std::string> &parts) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(value.data());
        return zudiag_scrub_text::full_name_end(bytes, value.size(), 0, parts) == value.size();
    }

    void hosts(const zudiag_identity &identity) {
        for (const std::string *name :
             {&identity.kernelHost, &identity.hostnameEnv, &identity.computernameEnv}) {
            const std::string_view value = zudiag_scrub_text::without_end_dots(*name);
            const std::string_view short_name = zudiag_scrub_text::short_host(value);
            // An address given as the name is no name of the computer's.
            if (!usable(short_name) ||
                value.find_first_not_of("0123456789.:") == std::string::npos) {
                continue;
            }
            if (value.size() > short_name.size() + 1) {
                std::string domain = folded(value.substr(short_name.size() + 1));
                if (std::find(map.domains.begin(), map.domains.end(), domain) ==
                    map.domains.end()) {
                    map.domains.push_back(domain);
                }
            }
            if (known(zudiag_scrub_kind::host, short_name)) {
                continue;
            }
            uint32_t entry = add(zudiag_scrub_kind::host, short_name);
            map.index[key_of(zudiag_scrub_kind::host, short_name)] = entry;
            word(zudiag_scrub_word::host, short_name, entry);
        }
        for (std::string_view domain : kHomeDomains) {
            map.domains.emplace_back(domain);
        }
    }

    void people(const zudiag_identity &identity) {
        const std::string &login = identity.login;
        if (usable(login)) {
            uint32_t entry = add(zudiag_scrub_kind::user, login);
            map.index[key_of(zudiag_scrub_kind::user, login)] = entry;
            word(zudiag_scrub_word::plain, login, entry);
        }
        const std::string &full = identity.fullName;
        const std::vector<std::string> parts = parts_of(full);
        int64_t name_entry = -1;
        if (usable(full) && !parts.empty() && folded(full) != folded(login)) {
            name_entry = add(zudiag_scrub_kind::name, full);
            map.index[key_of(zudiag_scrub_kind::name, full)] = (uint32_t)name_entry;
            if (parts.size() >= 2) {
                map.words.push_back(
                    {zudiag_scrub_word::full_name, "", parts, (uint32_t)name_entry});
            } else {
                word(zudiag_scrub_word::plain, full, (uint32_t)name_entry);
            }
        }
        for (const std::string *home : {&identity.home, &identity.entryHome}) {
            std::string_view folder = last_component(*home);
            if (!usable(folder) || known(zudiag_scrub_kind::user, folder)) {
                continue;
            }
            // A folder spelt like the full name ("zoe.quill") is that name.
            if (name_entry >= 0 && parts.size() >= 2 && spells(folder, parts)) {
                map.index[key_of(zudiag_scrub_kind::user, folder)] = (uint32_t)name_entry;
                continue;
            }
            uint32_t entry = add(zudiag_scrub_kind::user, folder);
            map.index[key_of(zudiag_scrub_kind::user, folder)] = entry;
            word(zudiag_scrub_word::plain, folder, entry);
        }
    }

    // The bytes a word-start rule may begin with.
    void starts() {
        auto mark = [this](unsigned char c) {
            map.starts[c] = 1;
            if (c >= 'a' && c <= 'z') {
                map.starts[c - 'a' + 'A'] = 1;
            }
        };
        for (const zudiag_scrub_word &w : map.words) {
            if (w.shape == zudiag_scrub_word::full_name) {
                mark((unsigned char)w.parts.front()[0]);
                mark((unsigned char)w.parts.back()[0]);
            } else {
                mark((unsigned char)w.text[0]);
            }
        }
        // Bearer, eyJ (a web token), SSID and ESSID, and the hex digits of MAC addresses.
        for (unsigned char c : std::string_view("bes0123456789abcdef")) {
            mark(c);
        }
    }
};

} // namespace

zudiag_pseudonyms zudiag_pseudonyms_for(const zudiag_identity &identity) {
    builder made;
    made.people(identity);
    made.hosts(identity);
    made.starts();
    return std::move(made.map);
}

std::string zudiag_scrub_host_name(std::string_view name, zudiag_pseudonyms *pseudonyms) {
    const std::string_view value = zudiag_scrub_text::without_end_dots(name);
    auto found = pseudonyms->index.find(
        key_of(zudiag_scrub_kind::host, zudiag_scrub_text::short_host(value)));
    if (!value.empty() && found != pseudonyms->index.end()) {
        return pseudonyms->entries[found->second].pseudonym;
    }
    return zudiag_scrub(name, pseudonyms);
}
