// Reading a report (see view_reader.h). libarchive reads the archive from
// memory as a stream: each member's bytes pass once through its SHA-256 and,
// for the members the page shows, into a bounded buffer (JSON members whole
// up to their cap, logs only their newest part), so memory stays bounded
// whatever the archive claims.
#include "viewer/view_reader.h"

#include "evidence/file_helpers.h"
#include "frame/report_members.h"
#include "viewer/view_digest.h"
#include "viewer/view_quality.h"
#include "frame/utf8_text.h"
#include "network/route_verdict.h"
#include "network/tracert_targets.h"
#include "viewer/view_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <cjson/cJSON.h>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kTracertMember = ZUDIAG_MEMBER_TRACERT;
constexpr std::string_view kErrorsMember = ZUDIAG_MEMBER_ERRORS;
constexpr std::string_view kSystemMember = ZUDIAG_MEMBER_SYSTEM;
constexpr std::string_view kLogMember = ZUDIAG_MEMBER_LOG;
constexpr std::string_view kLogFolders[] = {ZUDIAG_MEMBER_GAME_LOGS, ZUDIAG_MEMBER_LAUNCHER_LOGS};

// The file's name when name is a member "<folder>/<file>", else empty.
std::string_view file_in(std::string_view name, std::string_view folder) {
    if (name.size() > folder.size() + 1 && name.substr(0, folder.size()) == folder &&
        name[folder.size()] == '/') {
        return name.substr(folder.size() + 1);
    }
    return {};
}
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kNameShown = 256;
constexpr size_t kMembersCounted = 1000000; // members beyond the cap counted at most
constexpr size_t kItemTypesNamed = 3;       // types named of envelope items not shown

struct JsonDeleter {
    void operator()(cJSON *item) const {
        cJSON_Delete(item);
    }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct ArchiveDeleter {
    void operator()(struct archive *archive) const {
        archive_read_free(archive);
    }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// A sentence about a part of the report, with a report text in it, cut.
std::string about(const char *before, std::string_view text, const char *after = "") {
    std::string sentence(before);
    sentence.append(text.substr(0, kNameShown));
    if (text.size() > kNameShown) {
        sentence += "...";
    }
    sentence += after;
    return sentence;
}

void problem(zudiag_view_report *report, std::string sentence, bool damaged, bool cut) {
    zudiag_view_add_problem(report, std::move(sentence), damaged, cut);
}

// A value that was not JSON where a value stands (NaN, Infinity, 0x10, a
// bare word) is read as a text that begins with this noncharacter (U+FDD0),
// so that the rest of its document is still read and the value is shown as
// written, marked invalid.
constexpr std::string_view kInvalidMark = "\xEF\xB7\x90";

// What reading a JSON text had to forgive.
struct JsonNotes {
    size_t literals = 0; // values that are not JSON, read as marked texts
    std::string first_literal;
    size_t duplicates = 0; // members left for a later one of the same name
    std::string first_duplicate;
};

bool is_json_number(std::string_view t) {
    size_t at = 0;
    auto digits = [&t, &at]() {
        size_t from = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            at++;
        }
        return at - from;
    };
    if (at < t.size() && t[at] == '-') {
        at++;
    }
    if (at < t.size() && t[at] == '0') {
        at++;
    } else if (digits() == 0) {
        return false;
    }
    if (at < t.size() && t[at] == '.') {
        at++;
        if (digits() == 0) {
            return false;
        }
    }
    if (at < t.size() && (t[at] == 'e' || t[at] == 'E')) {
        at++;
        if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
            at++;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return at == t.size();
}

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// The text with every bare word or number that JSON does not know turned
// into a marked JSON text (kInvalidMark and the word); strings are copied
// as they stand.
std::string mark_bad_literals(std::string_view text, JsonNotes *notes) {
    std::string out;
    out.reserve(text.size() + 64);
    size_t at = 0;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            size_t end = at + 1;
            while (end < text.size() && text[end] != '"') {
                end += text[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, text.size());
            out.append(text.substr(at, end - at));
            at = end;
        } else if (is_word_byte(c)) {
            size_t end = at;
            while (end < text.size() && is_word_byte(text[end])) {
                end++;
            }
            std::string_view word = text.substr(at, end - at);
            if (word == "true" || word == "false" || word == "null" || is_json_number(word)) {
                out.append(word);
            } else {
                if (notes->literals++ == 0) {
                    notes->first_literal = std::string(word.substr(0, 64));
                }
                out += "\"\\ufdd0";
                out.append(word);
                out += '"';
            }
            at = end;
        } else {
            out += c;
            at++;
        }
    }
    return out;
}

// Leaves only the last member of each name in every object (as Python's
// json and jq read them), counting the others in notes.
void drop_duplicates(cJSON *item, JsonNotes *notes) {
    if (cJSON_IsObject(item)) {
        std::unordered_map<std::string_view, cJSON *> last;
        for (cJSON *child = item->child; child != nullptr; child = child->next) {
            last[child->string != nullptr ? child->string : ""] = child;
        }
        if (last.size() != (size_t)cJSON_GetArraySize(item)) {
            std::vector<cJSON *> dropped;
            for (cJSON *child = item->child; child != nullptr; child = child->next) {
                if (last[child->string != nullptr ? child->string : ""] != child) {
                    dropped.push_back(child);
                }
            }
            for (cJSON *child : dropped) {
                if (notes->duplicates++ == 0) {
                    notes->first_duplicate =
                        std::string(child->string != nullptr ? child->string : "").substr(0, 64);
                }
                cJSON_Delete(cJSON_DetachItemViaPointer(item, child));
            }
        }
    }
    for (cJSON *child = item->child; child != nullptr; child = child->next) {
        drop_duplicates(child, notes);
    }
}

// Parses one JSON text of at most ZUDIAG_VIEW_JSON_MAX bytes; a text that
// JSON refuses only for values it does not know is read with them marked.
// On failure, names the byte where reading stopped in *why.
JsonPtr parse_json(std::string_view text, std::string *why, JsonNotes *notes = nullptr) {
    if (text.size() > ZUDIAG_VIEW_JSON_MAX) {
        *why = "it is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_JSON_MAX);
        return nullptr;
    }
    JsonNotes ignored;
    notes = notes != nullptr ? notes : &ignored;
    const char *end = nullptr;
    JsonPtr root(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0));
    if (root == nullptr) {
        size_t at = end != nullptr && end >= text.data() ? (size_t)(end - text.data()) : 0;
        JsonNotes marked;
        std::string forgiving = mark_bad_literals(text, &marked);
        if (marked.literals != 0) {
            root.reset(cJSON_ParseWithLengthOpts(forgiving.data(), forgiving.size(), nullptr, 0));
        }
        if (root == nullptr) {
            *why = "it is not valid JSON (reading stopped at byte " + std::to_string(at) + ")";
            return nullptr;
        }
        *notes = marked;
    }
    drop_duplicates(root.get(), notes);
    return root;
}

// One note on what reading a JSON text of the report had to forgive.
void note_forgiven(zudiag_view_report *report, std::string_view what, const JsonNotes &notes) {
    if (notes.literals != 0) {
        zudiag_view_add_problem(report,
                                about("", what, " holds ") + std::to_string(notes.literals) +
                                    (notes.literals == 1 ? " value" : " values") +
                                    " that JSON does not know (the first: " + notes.first_literal +
                                    "): each is shown as written, marked invalid",
                                false, false);
    }
    if (notes.duplicates != 0) {
        zudiag_view_add_problem(report,
                                about("", what, " repeats ") + std::to_string(notes.duplicates) +
                                    (notes.duplicates == 1 ? " key" : " keys") +
                                    " within one object (the first: \"" + notes.first_duplicate +
                                    "\"): the last of each is read, as Python and jq read them",
                                false, false);
    }
}

// Whether item is a value that JSON did not know (see kInvalidMark); its
// text as written goes to *raw.
bool invalid_literal(const cJSON *item, std::string *raw) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr ||
        std::string_view(item->valuestring).substr(0, kInvalidMark.size()) != kInvalidMark) {
        return false;
    }
    *raw = item->valuestring + kInvalidMark.size();
    return true;
}

// A number of the report within [least, most] (and whole, when asked):
// true with *value; false with its text as written in *raw.
bool checked_number(const cJSON *item, double least, double most, bool whole, double *value,
                    std::string *raw) {
    if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && item->valuedouble >= least &&
        item->valuedouble <= most &&
        (!whole || item->valuedouble == std::floor(item->valuedouble))) {
        *value = item->valuedouble;
        return true;
    }
    *value = std::nan("");
    if (cJSON_IsNumber(item)) {
        char text[40];
        snprintf(text, sizeof text, "%.15g", item->valuedouble);
        *raw = text;
    } else if (!invalid_literal(item, raw)) {
        *raw = zudiag_view_json_text(item, 64);
        if (cJSON_IsString(item)) {
            *raw = "\"" + *raw + "\"";
        }
    }
    return false;
}

const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// Sets field from item unless it already holds a text (the event comes first).
void fill(std::string *field, const cJSON *item) {
    if (field->empty() && item != nullptr && !cJSON_IsNull(item)) {
        *field = zudiag_view_json_text(item);
    }
}

// ---- envelope event ---------------------------------------------------------

// A Sentry timestamp: an RFC 3339 text as it stands, or seconds since the epoch.
std::string timestamp_text(const cJSON *item) {
    if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
        std::fabs(item->valuedouble) < 1e12) {
        char text[32];
        if (zudiag_posix_format_iso8601_utc((int64_t)std::floor(item->valuedouble), text,
                                            sizeof text) != 0) {
            return text;
        }
    }
    return zudiag_view_json_text(item);
}

void read_event(const cJSON *event, zudiag_view_report *report) {
    report->has_event = true;
    zudiag_view_summary &s = report->summary;
    if (const cJSON *timestamp = member(event, "timestamp"); timestamp != nullptr) {
        s.time = timestamp_text(timestamp);
    }
    fill(&s.message, member(event, "message"));
    fill(&s.release, member(event, "release"));
    const cJSON *user = member(event, "user");
    fill(&s.user_id, member(user, "id"));
    fill(&s.user_name, member(user, "username"));
    fill(&s.public_ipv4, member(user, "IPv4"));
    fill(&s.public_ipv6, member(user, "IPv6"));
    const cJSON *contexts = member(event, "contexts");
    const cJSON *device = member(contexts, "device");
    fill(&s.architecture, member(device, "arch"));
    fill(&s.memory_bytes, member(device, "memory_size"));
    fill(&s.disk_total_bytes, member(device, "storage_size"));
    fill(&s.disk_free_bytes, member(device, "free_storage"));
    fill(&s.cpu, member(device, "cpu_description"));
    fill(&s.os, member(member(contexts, "os"), "name"));
}

// ---- archive members ----------------------------------------------------------

// The player's -id and -user from the options the program was run with, for
// a summary that has no user (an archive alone, or an event without one).
void user_from_options(const cJSON *options, zudiag_view_summary *s) {
    auto is = [](const char *arg, const char *option) { return strcasecmp(arg, option) == 0; };
    for (const cJSON *option = options->child; option != nullptr; option = option->next) {
        const cJSON *value = option->next;
        if (!cJSON_IsString(option) || !cJSON_IsString(value)) {
            continue;
        }
        const bool id = is(option->valuestring, "-id");
        std::string *field =
            id ? &s->user_id : (is(option->valuestring, "-user") ? &s->user_name : nullptr);
        if (field != nullptr && field->empty() && value->valuestring[0] != '\0') {
            *field = zudiag_view_json_text(value, 256);
            (id ? s->user_id_from_options : s->user_name_from_options) = true;
        }
    }
}

void read_system(const cJSON *root, zudiag_view_report *report) {
    if (!cJSON_IsObject(root)) {
        problem(report, "system.json is not a JSON object", true, false);
        return;
    }
    report->has_system = true;
    zudiag_view_summary &s = report->summary;
    struct known {
        const char *name;
        std::string *field;
    };
    const known fields[] = {
        {"started", &s.time},
        {"version", &s.release},
        {"os", &s.os},
        {"cpu", &s.cpu},
        {"architecture", &s.architecture},
        {"memory_bytes", &s.memory_bytes},
        {"disk_total_bytes", &s.disk_total_bytes},
        {"disk_free_bytes", &s.disk_free_bytes},
        {"public_ipv4", &s.public_ipv4},
        {"public_ipv6", &s.public_ipv6},
        {"network_test", &s.network_test},
        {"options", &s.options},
    };
    for (const cJSON *item = root->child; item != nullptr; item = item->next) {
        const char *name = item->string != nullptr ? item->string : "";
        // Every member is listed as it stands; the known ones also fill the
        // summary where the event left a fact empty.
        if (report->system_facts.size() < ZUDIAG_VIEW_ENTRIES_MAX) {
            report->system_facts.push_back({name, zudiag_view_json_text(item)});
        }
        const known *match = nullptr;
        for (const known &field : fields) {
            if (strcmp(field.name, name) == 0) {
                match = &field;
            }
        }
        if (match != nullptr && strcmp(name, "options") == 0 && cJSON_IsArray(item)) {
            // The options as one command line: each argument as it was given.
            std::string line;
            for (const cJSON *option = item->child; option != nullptr; option = option->next) {
                line += line.empty() ? "" : " ";
                line += zudiag_view_json_text(option, 256);
            }
            if (s.options.empty()) {
                s.options = line;
            }
            user_from_options(item, &s);
        } else if (match != nullptr) {
            fill(match->field, item);
        }
    }
}

// The members of object other than the named ones, as "name: value, ...".
std::string other_members(const cJSON *object, std::initializer_list<const char *> known) {
    std::string text;
    for (const cJSON *item = object->child; item != nullptr; item = item->next) {
        const char *name = item->string != nullptr ? item->string : "";
        if (std::any_of(known.begin(), known.end(),
                        [name](const char *k) { return strcmp(k, name) == 0; })) {
            continue;
        }
        text += text.empty() ? "" : ", ";
        text += std::string(name) + ": " + zudiag_view_json_text(item, 256);
    }
    return text;
}

void read_errors(const cJSON *root, zudiag_view_report *report) {
    if (!cJSON_IsArray(root)) {
        problem(report, "quendaldiagtool_errors.json is not a JSON array", true, false);
        return;
    }
    report->has_errors = true;
    size_t count = 0;
    for (const cJSON *item = root->child; item != nullptr; item = item->next) {
        if (++count > ZUDIAG_VIEW_ENTRIES_MAX) {
            problem(report,
                    "quendaldiagtool_errors.json has more than " +
                        std::to_string(ZUDIAG_VIEW_ENTRIES_MAX) + " entries: the rest is not shown",
                    false, true);
            break;
        }
        const cJSON *name = member(item, "name");
        const cJSON *result = member(item, "result");
        const cJSON *left_out = member(item, "bytes_left_out");
        if (cJSON_IsString(name) && result != nullptr && left_out == nullptr) {
            report->errors.push_back({name->valuestring, zudiag_view_json_text(result), false, 0, 0,
                                      other_members(item, {"name", "result"})});
        } else if (cJSON_IsString(name) && left_out != nullptr) {
            // Counts that are not whole bytes in range are shown as written.
            const cJSON *kept = member(item, "bytes_kept");
            zudiag_view_error_entry entry{
                name->valuestring,
                "",
                true,
                0,
                0,
                other_members(item, {"name", "bytes_left_out", "bytes_kept"})};
            std::string raw;
            if (!checked_number(left_out, 0, 9e15, true, &entry.bytes_left_out, &raw)) {
                entry.more += std::string(entry.more.empty() ? "" : ", ") +
                              "bytes_left_out (invalid): " + raw;
            }
            if (kept != nullptr && !checked_number(kept, 0, 9e15, true, &entry.bytes_kept, &raw)) {
                entry.more +=
                    std::string(entry.more.empty() ? "" : ", ") + "bytes_kept (invalid): " + raw;
            }
            report->errors.push_back(std::move(entry));
        } else {
            report->other_errors.push_back(zudiag_view_json_text(item));
        }
    }
}

void read_hops(const cJSON *traceroute, zudiag_view_route *route) {
    for (const cJSON *item = traceroute->child; item != nullptr; item = item->next) {
        if (route->hops.size() >= ZUDIAG_VIEW_HOPS_MAX) {
            route->hops_left_out++;
            continue;
        }
        zudiag_view_hop hop;
        const cJSON *ttl = member(item, "ttl");
        const cJSON *ip = member(item, "ip");
        const cJSON *millis = member(item, "roundtrip_millis");
        const double place = (double)(route->hops.size() + 1);
        hop.ttl = place;
        if (ttl != nullptr) {
            hop.ttl_valid =
                checked_number(ttl, 1, ZUDIAG_VIEW_TTL_MOST, true, &hop.ttl, &hop.ttl_text);
        }
        route->numbering_bad = route->numbering_bad || !hop.ttl_valid || hop.ttl != place;
        hop.ip = ip != nullptr ? zudiag_view_json_text(ip) : "*";
        hop.answered = zudiag_route_hop_answered(hop.ip.c_str());
        if (millis != nullptr && hop.answered) {
            hop.millis_valid = checked_number(millis, 0, ZUDIAG_VIEW_MILLIS_MOST, false,
                                              &hop.millis, &hop.millis_text);
        }
        route->hops.push_back(std::move(hop));
    }
}

bool looks_ipv6(std::string_view ip) {
    return ip.find(':') != std::string_view::npos;
}

// Adds an address with the hops of its per-address member to host, while
// the report's cap on addresses (counted in *routes) allows.
void add_route(zudiag_view_route route, const cJSON *per_address, zudiag_view_host *host,
               size_t *routes, zudiag_view_report *report) {
    const cJSON *traceroute = member(per_address, "traceroute");
    if (cJSON_IsArray(traceroute)) {
        route.recorded = true;
        read_hops(traceroute, &route);
    }
    zudiag_view_read_quality(per_address, &route);
    if ((*routes)++ < ZUDIAG_VIEW_ROUTES_MAX) {
        host->routes.push_back(std::move(route));
    } else {
        report->routes_left_out++;
    }
}

void read_unresolved(const cJSON *list, zudiag_view_report *report) {
    if (list == nullptr) {
        return;
    }
    if (!cJSON_IsArray(list)) {
        problem(report, "tracert.json: \"unresolved\" is not a list", true, false);
        return;
    }
    report->has_unresolved = true;
    for (const cJSON *item = list->child; item != nullptr; item = item->next) {
        if (report->unresolved.size() >= ZUDIAG_VIEW_UNRESOLVED_MAX) {
            report->unresolved_left_out++;
            continue;
        }
        const cJSON *host = member(item, "host");
        report->unresolved.push_back(
            {host != nullptr ? zudiag_view_json_text(host, 256) : zudiag_view_json_text(item, 256),
             zudiag_view_json_text(member(item, "error"), 256)});
    }
}

void read_tracert(const cJSON *root, zudiag_view_report *report) {
    read_unresolved(member(root, "unresolved"), report);
    // "socket" or "ping"; anything else reads as not named.
    const char *driver = cJSON_GetStringValue(member(root, "driver"));
    if (driver != nullptr && (strcmp(driver, ZUDIAG_TRACERT_DRIVER_SOCKET) == 0 ||
                              strcmp(driver, ZUDIAG_TRACERT_DRIVER_PING) == 0)) {
        report->driver_named = true;
        report->ping_driver = strcmp(driver, ZUDIAG_TRACERT_DRIVER_PING) == 0;
    }
    const cJSON *servers = member(root, "servers");
    if (!cJSON_IsObject(servers)) {
        problem(report, "tracert.json has no \"servers\" object", true, false);
        return;
    }
    report->has_tracert = true;
    size_t routes = 0;
    for (const cJSON *host = servers->child; host != nullptr; host = host->next) {
        if (report->hosts.size() >= ZUDIAG_VIEW_HOSTS_MAX) {
            report->hosts_left_out++;
            continue;
        }
        zudiag_view_host shown;
        shown.name = host->string != nullptr ? host->string : "";
        if (!cJSON_IsObject(host)) {
            problem(report, about("tracert.json: the host ", shown.name, " is not an object"), true,
                    false);
            continue;
        }
        // The address records first, in their order; then any per-address
        // member that no record names.
        std::vector<const cJSON *> listed;
        const cJSON *addresses = member(host, "addresses");
        for (const cJSON *record = cJSON_IsArray(addresses) ? addresses->child : nullptr;
             record != nullptr; record = record->next) {
            const cJSON *ip = member(record, "ip");
            if (!cJSON_IsString(ip)) {
                continue;
            }
            zudiag_view_route route;
            route.ip = ip->valuestring;
            const cJSON *family = member(record, "family");
            route.ipv6 = cJSON_IsString(family) ? strcmp(family->valuestring, "ipv6") == 0
                                                : looks_ipv6(route.ip);
            const cJSON *per_address = member(host, ip->valuestring);
            if (per_address != nullptr && per_address != addresses) {
                listed.push_back(per_address);
            }
            add_route(std::move(route), per_address, &shown, &routes, report);
        }
        fill(&shown.list, member(host, "list"));
        fill(&shown.region, member(host, "region"));
        fill(&shown.provider, member(host, "provider"));
        fill(&shown.type, member(host, "type"));
        for (const cJSON *item = host->child; item != nullptr; item = item->next) {
            if (item == addresses || item->string == nullptr || zudiag_view_is_server_fact(item) ||
                std::find(listed.begin(), listed.end(), item) != listed.end()) {
                continue;
            }
            zudiag_view_route route;
            route.ip = item->string;
            route.ipv6 = looks_ipv6(route.ip);
            add_route(std::move(route), item, &shown, &routes, report);
        }
        report->hosts.push_back(std::move(shown));
    }
    if (report->routes_left_out != 0) {
        problem(report,
                "tracert.json has more than " + std::to_string(ZUDIAG_VIEW_ROUTES_MAX) +
                    " addresses: " + std::to_string(report->routes_left_out) + " are not shown",
                false, true);
    }
    if (report->hosts_left_out != 0) {
        problem(report,
                "tracert.json has more than " + std::to_string(ZUDIAG_VIEW_HOSTS_MAX) +
                    " target hosts: " + std::to_string(report->hosts_left_out) + " are not shown",
                false, true);
    }
    if (report->unresolved_left_out != 0) {
        problem(report,
                "tracert.json names more than " + std::to_string(ZUDIAG_VIEW_UNRESOLVED_MAX) +
                    " hosts that did not resolve: " + std::to_string(report->unresolved_left_out) +
                    " are not shown",
                false, true);
    }
}

// The names that the diagnostic log says did not resolve (a report of a
// program that did not list them in tracert.json yet):
// "...: getaddrinfo(<name>) failed: <error>" and
// "...: time budget spent, <name> not resolved".
void unresolved_from_log(std::string_view text, zudiag_view_report *report) {
    constexpr std::string_view kLookup = "getaddrinfo(";
    constexpr std::string_view kFailed = ") failed: ";
    constexpr std::string_view kBudget = "time budget spent, ";
    constexpr std::string_view kNotResolved = " not resolved";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t lookup = line.find(kLookup);
        size_t failed = line.rfind(kFailed);
        zudiag_view_unresolved name;
        if (lookup != std::string_view::npos && failed != std::string_view::npos &&
            failed >= lookup + kLookup.size()) {
            name.host =
                std::string(line.substr(lookup + kLookup.size(), failed - lookup - kLookup.size()));
            name.error = std::string(line.substr(failed + kFailed.size()));
        } else if (size_t budget = line.find(kBudget);
                   budget != std::string_view::npos && line.size() > kNotResolved.size() &&
                   line.substr(line.size() - kNotResolved.size()) == kNotResolved) {
            size_t from = budget + kBudget.size();
            name.host = std::string(line.substr(from, line.size() - kNotResolved.size() - from));
            name.error = "not looked up: the traceroute's time budget was spent";
        } else {
            continue;
        }
        if (report->unresolved.size() >= ZUDIAG_VIEW_UNRESOLVED_MAX) {
            report->unresolved_left_out++;
            continue;
        }
        name.host.resize(std::min<size_t>(name.host.size(), 256));
        name.error.resize(std::min<size_t>(name.error.size(), 256));
        report->unresolved.push_back(std::move(name));
        report->unresolved_from_log = true;
    }
}

// What only the diagnostic log of an older report tells: the names that did
// not resolve (a report without tracert.json's "unresolved" list) and whether
// the ping command measured the paths.
void read_diagnostic_log_facts(zudiag_view_report *report) {
    const zudiag_view_log *log = nullptr;
    for (const zudiag_view_log &candidate : report->logs) {
        if (candidate.group == ZUDIAG_VIEW_LOG_DIAGNOSTIC) {
            log = &candidate;
        }
    }
    if (log == nullptr) {
        return;
    }
    std::string_view text = log->tail;
    if (!report->has_unresolved) {
        unresolved_from_log(text, report);
    }
    // Reports before tracert.json named its driver say it only in the log.
    if (!report->driver_named) {
        report->ping_driver = text.find("falling back to ping driver") != std::string_view::npos;
    }
}

// ---- reading the archive --------------------------------------------------------

// Where a member's bytes go besides its digest.
enum class Sink { None, Json, Log };

// The newest bytes of a log, with the count of lines before them.
struct LogTail {
    zudiag_view_log *log = nullptr;
    uint64_t newlines = 0; // in every byte seen
    char last_dropped = '\n';

    void add(const char *data, size_t size) {
        newlines += (uint64_t)std::count(data, data + size, '\n');
        log->tail.append(data, size);
        if (log->tail.size() >= 2 * ZUDIAG_VIEW_LOG_TAIL) {
            trim();
        }
    }
    void trim() {
        if (log->tail.size() > ZUDIAG_VIEW_LOG_TAIL) {
            size_t drop = log->tail.size() - ZUDIAG_VIEW_LOG_TAIL;
            last_dropped = log->tail[drop - 1];
            log->tail.erase(0, drop);
        }
    }
    void finish() {
        trim();
        const std::string &tail = log->tail;
        uint64_t in_tail = (uint64_t)std::count(tail.begin(), tail.end(), '\n');
        log->first_line = newlines - in_tail + 1;
        log->tail_mid_line = tail.size() < log->size && last_dropped != '\n';
    }
};

// The lines of a log's tail with the words ERROR and FATAL.
void count_flagged_lines(zudiag_view_log *log) {
    std::string_view text = log->tail;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        int level = zudiag_view_log_line_level(text.substr(at, end - at));
        log->error_lines += level == ZUDIAG_VIEW_LINE_ERROR ? 1 : 0;
        log->fatal_lines += level == ZUDIAG_VIEW_LINE_FATAL ? 1 : 0;
        at = end + 1;
    }
}

bool has_component(std::string_view name, std::string_view component) {
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == component) {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}

// What is odd about a member's name and type.
void flag_member(zudiag_view_member *m, bool duplicate) {
    std::string_view name = m->name;
    if (!zudiag_view_expected_member(name)) {
        m->flags.push_back("not a member the program writes");
    }
    if (duplicate) {
        m->flags.push_back("the same name as an earlier member (only the first is read)");
    }
    bool not_utf8 = false;
    bool marked = false;
    for (size_t at = 0; at < name.size();) {
        uint32_t cp = 0;
        size_t length = zudiag_utf8_next(name.substr(at), &cp);
        not_utf8 = not_utf8 || length == 0;
        marked = marked || (length != 0 && zudiag_view_is_marked(cp));
        at += length == 0 ? 1 : length;
    }
    if (name.empty()) {
        m->flags.push_back("no name");
    }
    if (not_utf8) {
        m->flags.push_back("bytes in the name that are not UTF-8");
    }
    if (marked) {
        m->flags.push_back("control or invisible formatting characters in the name");
    }
    if (name.find('\\') != std::string_view::npos) {
        m->flags.push_back("a backslash in the name");
    }
    if (!name.empty() && name[0] == '/') {
        m->flags.push_back("an absolute name");
    }
    if (has_component(name, "..")) {
        m->flags.push_back("a \"..\" part in the name");
    }
    switch (m->type) {
    case 'd':
        m->flags.push_back("a folder");
        break;
    case 'l':
        m->flags.push_back(about("a symbolic link to ", m->link));
        break;
    case 'h':
        m->flags.push_back(about("a hard link to ", m->link));
        break;
    case 'o':
        m->flags.push_back("a special file (device, pipe or socket)");
        break;
    default:
        break;
    }
    // Names that are not UTF-8 or hold controls can be a log file's own; the
    // rest the program never writes.
    m->odd = !zudiag_view_expected_member(name) || duplicate || m->type != 'f';
}

int log_group(std::string_view name) {
    if (name == kLogMember) {
        return ZUDIAG_VIEW_LOG_DIAGNOSTIC;
    }
    return !file_in(name, kLogFolders[0]).empty() ? ZUDIAG_VIEW_LOG_GAME : ZUDIAG_VIEW_LOG_LAUNCHER;
}

bool is_log(std::string_view name) {
    return name == kLogMember ||
           (zudiag_view_expected_member(name) && name.find('/') != std::string_view::npos);
}

char entry_type(struct archive_entry *entry) {
    if (archive_entry_hardlink(entry) != nullptr) {
        return 'h';
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return 'f';
    case AE_IFDIR:
        return 'd';
    case AE_IFLNK:
        return 'l';
    default:
        return 'o';
    }
}

std::string archive_error(struct archive *archive) {
    const char *text = archive_error_string(archive);
    return text != nullptr ? text : "no reason given";
}

// A JSON member as read; usable once it was read whole within its cap.
struct JsonMember {
    std::string text;
    bool usable = false;
};

struct ArchiveState {
    zudiag_view_report *report = nullptr;
    uint64_t unpacked = 0;
    bool over = false; // past ZUDIAG_VIEW_UNPACKED_MAX: only JSON members are read
    size_t logs = 0;   // game and launcher logs read
    std::set<std::string> names;
    JsonMember tracert, errors, system;
    bool stop = false;
    // One piece of member data at a time (not zeroed: libarchive fills it).
    std::unique_ptr<char[]> piece{new char[kReadPiece]};
};

// Reads the data of the current member. Returns false when reading must stop.
bool read_member_data(struct archive *archive, ArchiveState *state, zudiag_view_member *m,
                      bool duplicate) {
    zudiag_view_report *report = state->report;
    Sink sink = Sink::None;
    JsonMember *json = nullptr;
    std::unique_ptr<LogTail> tail;
    if (!duplicate && m->type == 'f') {
        if (m->name == kTracertMember) {
            json = &state->tracert;
        } else if (m->name == kErrorsMember) {
            json = &state->errors;
        } else if (m->name == kSystemMember) {
            json = &state->system;
        }
        if (json != nullptr) {
            sink = Sink::Json;
        } else if (is_log(m->name) && log_group(m->name) != ZUDIAG_VIEW_LOG_DIAGNOSTIC &&
                   state->logs >= ZUDIAG_VIEW_LOGS_MAX) {
            report->logs_left_out++;
        } else if (is_log(m->name)) {
            state->logs += log_group(m->name) != ZUDIAG_VIEW_LOG_DIAGNOSTIC ? 1 : 0;
            sink = Sink::Log;
            report->logs.emplace_back();
            zudiag_view_log &log = report->logs.back();
            log.member = m->name;
            log.group = log_group(m->name);
            log.mtime = m->mtime;
            tail.reset(new LogTail());
            tail->log = &log;
        }
    }
    zudiag_view_digest digest;
    char *piece = state->piece.get();
    bool json_too_large = false;
    // Past the cap on unpacked bytes only the JSON members are read (each
    // within its own cap); the rest is skipped, so that what follows a huge
    // member is still read.
    while (!state->over || sink == Sink::Json) {
        la_ssize_t got = archive_read_data(archive, piece, kReadPiece);
        if (got == 0) {
            m->whole = true;
            break;
        }
        if (got < 0) {
            problem(report, about("the member ", m->name, " is damaged: ") + archive_error(archive),
                    true, false);
            state->stop = true;
            break;
        }
        if (state->unpacked + (uint64_t)got > ZUDIAG_VIEW_UNPACKED_MAX && sink != Sink::Json) {
            problem(report,
                    about("the archive unpacks to more than 1 GiB: reading stopped in ", m->name,
                          "; of the members after it only tracert.json, "
                          "quendaldiagtool_errors.json and system.json are read"),
                    false, true);
            state->over = true;
            break;
        }
        state->unpacked += (uint64_t)got;
        m->size += (uint64_t)got;
        digest.add(piece, (size_t)got);
        if (sink == Sink::Json && !json_too_large) {
            if (json->text.size() + (size_t)got > ZUDIAG_VIEW_JSON_MAX) {
                json_too_large = true;
                json->text.clear();
            } else {
                json->text.append(piece, (size_t)got);
            }
        } else if (sink == Sink::Log) {
            tail->log->size = m->size;
            tail->add(piece, (size_t)got);
        }
    }
    if (m->whole) {
        m->sha256 = digest.hex();
    }
    if (tail != nullptr) {
        tail->log->size = m->size;
        tail->log->whole = m->whole;
        tail->finish();
        count_flagged_lines(tail->log);
    }
    if (json_too_large) {
        problem(report,
                about("", m->name, " is larger than ") +
                    zudiag_view_size_text(ZUDIAG_VIEW_JSON_MAX) + ": it is not read",
                false, true);
    } else if (sink == Sink::Json && !m->whole) {
        problem(report, about("", m->name, " is cut: it is not read"), false, true);
    } else if (sink == Sink::Json) {
        json->usable = true;
    }
    return !state->stop;
}

// The tar inside a gzip file, inflated for libarchive piece by piece: one
// gzip member or several in a row, each checked against its CRC-32 and
// length (libarchive's own gzip reader does not check them, so a report
// changed inside its compressed data would pass as whole).
struct GzipSource {
    std::string_view input;
    z_stream stream{};
    bool started = false;
    bool ended = false;
    size_t trailing = 0; // bytes after the last member, when not all zeros
    uint64_t inflated = 0;
    bool over = false; // more than ZUDIAG_VIEW_STREAM_MAX inflated: the rest is not read
    std::unique_ptr<unsigned char[]> out{new unsigned char[kReadPiece]};

    explicit GzipSource(std::string_view bytes) : input(bytes) {}
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;
    ~GzipSource() {
        if (started) {
            inflateEnd(&stream);
        }
    }
    bool start() {
        stream.next_in = (Bytef *)input.data();
        stream.avail_in = (uInt)input.size();
        started = inflateInit2(&stream, 15 + 16) == Z_OK;
        return started;
    }
};

la_ssize_t gzip_read(struct archive *archive, void *client, const void **buffer) {
    GzipSource *gzip = static_cast<GzipSource *>(client);
    *buffer = gzip->out.get();
    if (gzip->ended) {
        return 0;
    }
    z_stream &z = gzip->stream;
    if (gzip->inflated >= ZUDIAG_VIEW_STREAM_MAX) {
        gzip->over = true;
        archive_set_error(archive, EIO, "the gzip data unpacks to more than %s",
                          zudiag_view_size_text(ZUDIAG_VIEW_STREAM_MAX).c_str());
        return -1;
    }
    z.next_out = gzip->out.get();
    z.avail_out = (uInt)kReadPiece;
    while (z.avail_out == kReadPiece && !gzip->ended) {
        int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Another member may follow. Zeros after the data are the padding
            // of the writer's last block; anything else is left unread.
            if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
                inflateReset(&z);
                continue;
            }
            const Bytef *rest = z.next_in;
            gzip->trailing = std::all_of(rest, rest + z.avail_in, [](Bytef b) { return b == 0; })
                                 ? 0
                                 : z.avail_in;
            gzip->ended = true;
        } else if (result == Z_BUF_ERROR && z.avail_in == 0) {
            archive_set_error(archive, EIO, "the gzip data ends before its end");
            return -1;
        } else if (result != Z_OK) {
            archive_set_error(archive, EIO, "the gzip data is damaged (%s)",
                              z.msg != nullptr ? z.msg : "no reason given");
            return -1;
        }
    }
    gzip->inflated += kReadPiece - z.avail_out;
    return (la_ssize_t)(kReadPiece - z.avail_out);
}

void read_json_member(std::string_view name, const JsonMember &json, zudiag_view_report *report,
                      void (*reader)(const cJSON *, zudiag_view_report *)) {
    if (!json.usable) {
        return;
    }
    std::string why;
    JsonNotes notes;
    JsonPtr root = parse_json(json.text, &why, &notes);
    if (root == nullptr) {
        problem(report, std::string(name) + " cannot be read: " + why, true, false);
        return;
    }
    note_forgiven(report, name, notes);
    reader(root.get(), report);
}

} // namespace

int zudiag_view_log_line_level(std::string_view line) {
    auto has_word = [line](std::string_view word) {
        for (size_t at = line.find(word); at != std::string_view::npos;
             at = line.find(word, at + 1)) {
            auto letter = [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            };
            size_t end = at + word.size();
            if ((at == 0 || !letter(line[at - 1])) && (end == line.size() || !letter(line[end]))) {
                return true;
            }
        }
        return false;
    };
    if (has_word("FATAL")) {
        return ZUDIAG_VIEW_LINE_FATAL;
    }
    return has_word("ERROR") ? ZUDIAG_VIEW_LINE_ERROR : ZUDIAG_VIEW_LINE_PLAIN;
}

bool zudiag_view_expected_member(std::string_view name) {
    if (name == kTracertMember || name == kErrorsMember || name == kSystemMember ||
        name == kLogMember) {
        return true;
    }
    for (std::string_view folder : kLogFolders) {
        std::string_view file = file_in(name, folder);
        if (!file.empty() && file.find('/') == std::string_view::npos) {
            return file != "." && file != "..";
        }
    }
    return false;
}

std::string zudiag_view_json_text(const cJSON *item, size_t max) {
    if (item == nullptr) {
        return "";
    }
    if (cJSON_IsString(item)) {
        std::string text = item->valuestring != nullptr ? item->valuestring : "";
        if (text.compare(0, kInvalidMark.size(), kInvalidMark) == 0) {
            text.erase(0, kInvalidMark.size()); // a value that JSON does not know, as written
        }
        if (text.size() > max) {
            text.resize(max);
        }
        return text;
    }
    if (cJSON_IsNumber(item)) {
        double value = item->valuedouble;
        char text[64];
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e18) {
            snprintf(text, sizeof text, "%lld", (long long)value);
        } else {
            snprintf(text, sizeof text, "%.17g", value);
        }
        return text;
    }
    if (cJSON_IsBool(item)) {
        return cJSON_IsTrue(item) ? "true" : "false";
    }
    if (cJSON_IsNull(item)) {
        return "null";
    }
    char *printed = cJSON_PrintUnformatted(item);
    std::string text = printed != nullptr ? printed : "";
    cJSON_free(printed);
    if (text.size() > max) {
        text.resize(max);
        text += "...";
    }
    return text;
}

int zudiag_view_detect_kind(std::string_view bytes) {
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b) {
        return ZUDIAG_VIEW_KIND_ARCHIVE;
    }
    if (bytes.size() >= 262 && bytes.substr(257, 5) == "ustar") {
        return ZUDIAG_VIEW_KIND_ARCHIVE;
    }
    size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && bytes[first] == '{') {
        return ZUDIAG_VIEW_KIND_ENVELOPE;
    }
    return ZUDIAG_VIEW_KIND_UNKNOWN;
}

void zudiag_view_read_archive(std::string_view bytes, zudiag_view_report *report) {
    ArchivePtr archive(archive_read_new());
    // Only tar; gzip is inflated here (GzipSource), with its checks.
    if (archive == nullptr || archive_read_support_format_tar(archive.get()) != ARCHIVE_OK) {
        problem(report, "the archive reader could not be set up", true, false);
        return;
    }
    GzipSource gzip(bytes);
    const bool gzipped =
        bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b;
    int opened =
        gzipped
            ? (gzip.start() ? archive_read_open(archive.get(), &gzip, nullptr, gzip_read, nullptr)
                            : ARCHIVE_FATAL)
            : archive_read_open_memory(archive.get(), bytes.data(), bytes.size());
    if (opened != ARCHIVE_OK) {
        problem(report, "the archive cannot be opened: " + archive_error(archive.get()), true,
                false);
        return;
    }
    ArchiveState state;
    state.report = report;
    while (!state.stop) {
        struct archive_entry *entry = nullptr;
        int result = archive_read_next_header(archive.get(), &entry);
        if (result == ARCHIVE_EOF) {
            break;
        }
        if (result < ARCHIVE_WARN && gzip.over) {
            problem(report,
                    "the archive unpacks to more than " +
                        zudiag_view_size_text(ZUDIAG_VIEW_STREAM_MAX) +
                        " in all: reading stopped after " + std::to_string(report->members.size()) +
                        " members",
                    false, true);
            break;
        }
        if (result < ARCHIVE_WARN) {
            problem(report,
                    "the archive is damaged after " + std::to_string(report->members.size()) +
                        " members: " + archive_error(archive.get()),
                    true, false);
            break;
        }
        if (report->members.size() >= ZUDIAG_VIEW_MEMBERS_MAX) {
            // The rest is counted (its data skipped), not read.
            size_t more = 1;
            while (more < kMembersCounted) {
                int next = archive_read_next_header(archive.get(), &entry);
                if (next == ARCHIVE_EOF) {
                    break;
                }
                if (next < ARCHIVE_WARN) {
                    report->members_uncounted = true;
                    break;
                }
                more++;
            }
            report->members_uncounted = report->members_uncounted || more == kMembersCounted;
            report->members_left_out = more;
            problem(report,
                    "the archive has more than " + std::to_string(ZUDIAG_VIEW_MEMBERS_MAX) +
                        " members: " + (report->members_uncounted ? "at least " : "") +
                        std::to_string(more) + " more are not read",
                    false, true);
            break;
        }
        zudiag_view_member m;
        // The name as stored, byte for byte (the C locale converts nothing).
        const char *name = archive_entry_pathname(entry);
        if (name == nullptr) {
            name = archive_entry_pathname_utf8(entry);
        }
        m.name = name != nullptr ? name : "";
        m.type = entry_type(entry);
        const char *link = m.type == 'h' ? archive_entry_hardlink(entry)
                                         : (m.type == 'l' ? archive_entry_symlink(entry) : nullptr);
        m.link = link != nullptr ? link : "";
        m.declared_size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        m.mtime = archive_entry_mtime_is_set(entry) ? (int64_t)archive_entry_mtime(entry) : 0;
        bool duplicate = !state.names.insert(m.name).second;
        flag_member(&m, duplicate);
        report->members.push_back(std::move(m));
        zudiag_view_member *current = &report->members.back();
        if (current->type == 'f') {
            read_member_data(archive.get(), &state, current, duplicate);
        }
    }
    if (gzip.trailing != 0) {
        problem(report,
                std::to_string(gzip.trailing) +
                    " bytes after the end of the gzip data are not read",
                false, false);
    }
    if (report->logs_left_out != 0) {
        problem(report,
                "the archive holds " + std::to_string(state.logs + report->logs_left_out) +
                    " game and launcher logs: only the first " +
                    std::to_string(ZUDIAG_VIEW_LOGS_MAX) + " are read (the program writes ten)",
                false, true);
    }
    read_json_member(kTracertMember, state.tracert, report, read_tracert);
    read_json_member(kErrorsMember, state.errors, report, read_errors);
    read_json_member(kSystemMember, state.system, report, read_system);
    read_diagnostic_log_facts(report);
}

void zudiag_view_read_envelope(std::string_view bytes, zudiag_view_report *report) {
    // One line: up to its newline (not included), the position after it.
    auto line_at = [&bytes](size_t at, size_t *next) {
        size_t end = bytes.find('\n', at);
        *next = end == std::string_view::npos ? bytes.size() : end + 1;
        return bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    };
    size_t at = 0;
    std::string why;
    JsonPtr header = parse_json(line_at(0, &at), &why);
    if (!cJSON_IsObject(header.get())) {
        problem(report,
                "the envelope's first line cannot be read: " +
                    (why.empty() ? std::string("it is not a JSON object") : why),
                true, false);
        return;
    }
    const cJSON *event_id = member(header.get(), "event_id");
    if (event_id != nullptr) {
        report->id = zudiag_view_json_text(event_id, 64);
    }
    std::string_view archive;
    std::string attachment_name;
    bool have_archive = false;
    bool have_event = false;
    int item_number = 0;
    // Items not shown: one sentence for them all.
    size_t others = 0;
    uint64_t other_bytes = 0;
    std::vector<std::string> other_types;
    while (at < bytes.size()) {
        if (bytes[at] == '\n') {
            at++;
            continue;
        }
        if ((size_t)item_number >= ZUDIAG_VIEW_ITEMS_MAX) {
            problem(report,
                    "the envelope has more than " + std::to_string(ZUDIAG_VIEW_ITEMS_MAX) +
                        " items: the rest (" + zudiag_view_size_text(bytes.size() - at) +
                        ") is not read",
                    false, true);
            break;
        }
        item_number++;
        size_t payload_at = 0;
        std::string_view header_line = line_at(at, &payload_at);
        JsonPtr item = parse_json(header_line, &why);
        if (!cJSON_IsObject(item.get())) {
            problem(report,
                    "item " + std::to_string(item_number) +
                        " of the envelope cannot be read, nor anything after it: " +
                        (why.empty() ? std::string("its header is not a JSON object") : why),
                    true, false);
            break;
        }
        std::string type = zudiag_view_json_text(member(item.get(), "type"), 64);
        const cJSON *length = member(item.get(), "length");
        std::string_view payload;
        if (length != nullptr) {
            double declared = cJSON_IsNumber(length) ? length->valuedouble : -1;
            if (!(declared >= 0) || declared != std::floor(declared)) {
                problem(report,
                        "item " + std::to_string(item_number) +
                            " of the envelope has no usable length: the rest is not read",
                        true, false);
                break;
            }
            size_t available = bytes.size() - payload_at;
            if (declared > (double)available) {
                problem(report,
                        "the envelope is cut: item " + std::to_string(item_number) + " says " +
                            std::to_string((unsigned long long)declared) + " bytes, " +
                            std::to_string(available) + " are there",
                        false, true);
            }
            size_t take = declared > (double)available ? available : (size_t)declared;
            payload = bytes.substr(payload_at, take);
            at = payload_at + take;
            if (at < bytes.size() && bytes[at] == '\n') {
                at++;
            }
        } else {
            payload = line_at(payload_at, &at);
        }
        if (type == "event" && !have_event) {
            have_event = true;
            JsonNotes notes;
            JsonPtr event = parse_json(payload, &why, &notes);
            if (cJSON_IsObject(event.get())) {
                note_forgiven(report, "the envelope's event", notes);
                read_event(event.get(), report);
            } else {
                problem(report,
                        "the envelope's event cannot be read: " +
                            (why.empty() ? std::string("it is not a JSON object") : why),
                        true, false);
            }
        } else if (type == "attachment" && !have_archive &&
                   zudiag_view_detect_kind(payload) == ZUDIAG_VIEW_KIND_ARCHIVE) {
            have_archive = true;
            archive = payload;
            attachment_name = zudiag_view_json_text(member(item.get(), "filename"), 256);
        } else {
            others++;
            other_bytes += payload.size();
            if (other_types.size() < kItemTypesNamed &&
                std::find(other_types.begin(), other_types.end(), type) == other_types.end()) {
                other_types.push_back(type.substr(0, 64));
            }
        }
    }
    if (others == 1) {
        problem(report,
                about("the envelope also holds an item of type \"", other_types[0],
                      "\", which is not shown (") +
                    zudiag_view_size_text(other_bytes) + ")",
                false, false);
    } else if (others > 1) {
        std::string types;
        for (const std::string &type : other_types) {
            types += (types.empty() ? "\"" : ", \"") + type + "\"";
        }
        problem(report,
                "the envelope also holds " + std::to_string(others) +
                    " items that are not shown (" + zudiag_view_size_text(other_bytes) +
                    "; of the types " + types +
                    (other_types.size() == kItemTypesNamed ? ", ..." : "") + ")",
                false, false);
    }
    if (!have_event) {
        problem(report, "the envelope has no event", true, false);
    }
    if (!have_archive) {
        problem(report, "the envelope holds no report archive", true, false);
        return;
    }
    if (!report->id.empty() && attachment_name != report->id + ".tar.gz") {
        problem(report,
                about("the archive's name \"", attachment_name,
                      "\" is not the report ID followed by \".tar.gz\""),
                false, false);
    }
    zudiag_view_read_archive(archive, report);
}

void zudiag_view_read_report(std::string_view bytes, zudiag_view_report *report) {
    if (bytes.size() > ZUDIAG_VIEW_INPUT_MAX) {
        problem(report,
                "the report is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) +
                    ": only its first " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) +
                    " are read",
                false, true);
        bytes = bytes.substr(0, ZUDIAG_VIEW_INPUT_MAX);
    }
    report->input_size = bytes.size();
    report->kind = zudiag_view_detect_kind(bytes);
    switch (report->kind) {
    case ZUDIAG_VIEW_KIND_ARCHIVE:
        zudiag_view_read_archive(bytes, report);
        break;
    case ZUDIAG_VIEW_KIND_ENVELOPE:
        zudiag_view_read_envelope(bytes, report);
        break;
    default:
        problem(report,
                bytes.empty() ? "the report is empty"
                              : "this is neither a report archive (a gzip-compressed "
                                "tar) nor an envelope",
                true, false);
        break;
    }
}
