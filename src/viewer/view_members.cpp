// The report's own members read into the records (see view_members.h).
#include "viewer/view_members.h"

#include "evidence/file_helpers.h"
#include "frame/report_members.h"
#include "frame/utf8_text.h"
#include "network/load_test.h"
#include "network/route_verdict.h"
#include "network/tracert_targets.h"
#include "viewer/view_json.h"
#include "viewer/view_quality.h"
#include "viewer/view_text.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// Turns the parsed JSON of a report's event, system.json, error list and tracert.json into one
// zudiag_view_report, and sorts archive member names into known ones and log groups. The event and
// system.json share the summary, where a text field keeps the first text it gets, so the event has
// to be read before system.json. For tracert.json, control runs from the unresolved names and the
// load member to the hosts, then to each host's addresses and their hops. A section of the wrong
// JSON kind becomes a problem that marks the report damaged, while hosts, addresses and unresolved
// names past their caps are counted and reported as a cut.
constexpr std::string_view kTracertMember = ZUDIAG_MEMBER_TRACERT;
constexpr std::string_view kErrorsMember = ZUDIAG_MEMBER_ERRORS;
constexpr std::string_view kSystemMember = ZUDIAG_MEMBER_SYSTEM;
constexpr std::string_view kLogMember = ZUDIAG_MEMBER_LOG;
// The order matters: zudiag_view_log_group_of takes index 0 as the game logs and anything else
// that matches as the launcher logs.
constexpr std::string_view kLogFolders[] = {ZUDIAG_MEMBER_GAME_LOGS, ZUDIAG_MEMBER_LAUNCHER_LOGS};

// Sets field from item unless it already holds a text (the event comes first).
void fill(std::string *field, const cJSON *item) {
    // A JSON null counts as absent, so a later source can still supply the fact.
    if (field->empty() && item != nullptr && !cJSON_IsNull(item)) {
        *field = zudiag_view_json_text(item);
    }
}

// A Sentry timestamp: an RFC 3339 text as it stands, or seconds since the epoch.
std::string timestamp_text(const cJSON *item) {
    // The range check has to come before the cast below: converting a NaN, an infinity or a double
    // too large for int64_t is undefined behaviour. 1e12 seconds fits with plenty of room.
    if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble) &&
        std::fabs(item->valuedouble) < 1e12) {
        char text[32];
        // Rounding down drops the fraction in the same direction on both sides of the epoch:
        // 1700000000.75 becomes 1700000000 and -0.5 becomes -1, where a plain cast would give 0.
        if (zudiag_posix_format_iso8601_utc((int64_t)std::floor(item->valuedouble), text,
                                            sizeof text) != 0) {
            return text;
        }
    }
    // Reached by texts, by numbers outside the range above and by a time that could not be
    // formatted, so the reader still sees what the report holds.
    return zudiag_view_json_text(item);
}

// The player's -id and -user from the options the program was run with, for
// a summary that has no user (an archive alone, or an event without one).
void user_from_options(const cJSON *options, zudiag_view_summary *s) {
    auto is = [](const char *arg, const char *option) { return strcasecmp(arg, option) == 0; };
    // Every argument is tried as an option name with its right neighbour as the value. For "-id",
    // "42", "-user", "Ann" the pairs are -id/42, 42/-user and -user/Ann, and the middle one
    // matches neither option.
    for (const cJSON *option = options->child; option != nullptr; option = option->next) {
        const cJSON *value = option->next;
        // The last argument has no neighbour, so value is null there; cJSON_IsString is false for
        // null and the pair is skipped.
        if (!cJSON_IsString(option) || !cJSON_IsString(value)) {
            continue;
        }
        const bool id = is(option->valuestring, "-id");
        std::string *field =
            id ? &s->user_id : (is(option->valuestring, "-user") ? &s->user_name : nullptr);
        // A name or ID already set by the event, or by an earlier pair, is kept. The flag set
        // below records that the text came from the options, so it must change only together with
        // the field.
        if (field != nullptr && field->empty() && value->valuestring[0] != '\0') {
            *field = zudiag_view_json_text(value, 256);
            (id ? s->user_id_from_options : s->user_name_from_options) = true;
        }
    }
}

// The members of object other than the named ones, as "name: value, ...".
std::string other_members(const cJSON *object, std::initializer_list<const char *> known) {
    // Keeps members the viewer has no field for visible instead of dropping them. Names are
    // compared exactly, including case, and the order of the JSON is kept.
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

// Appends the hops in the order of the array, up to the cap, and notes on the route whether their
// numbers can be used as positions.
void read_hops(const cJSON *traceroute, zudiag_view_route *route) {
    for (const cJSON *item = traceroute->child; item != nullptr; item = item->next) {
        if (route->hops.size() >= ZUDIAG_VIEW_HOPS_MAX) {
            // The loop goes on past the cap so that the number left out is exact: an array of 70
            // entries gives 64 hops and 6 left out.
            route->hops_left_out++;
            continue;
        }
        zudiag_view_hop hop;
        const cJSON *ttl = zudiag_view_json_member(item, "ttl");
        const cJSON *ip = zudiag_view_json_member(item, "ip");
        const cJSON *millis = zudiag_view_json_member(item, "roundtrip_millis");
        // Each entry below the cap is pushed, so the size before the push plus one is this hop's
        // place, counted from 1.
        const double place = (double)(route->hops.size() + 1);
        // An entry without "ttl" takes its place as its number and stays valid, so a missing
        // number alone does not mark the numbering bad.
        hop.ttl = place;
        if (ttl != nullptr) {
            hop.ttl_valid = zudiag_view_checked_number(ttl, 1, ZUDIAG_VIEW_TTL_MOST, true, &hop.ttl,
                                                       &hop.ttl_text);
        }
        // Once set, the flag stays set for the route. With ttls 1, 2, 4 the third hop has place 3,
        // so 4 differs from it, and zudiag_view_hop_number then numbers all hops of this route by
        // place.
        route->numbering_bad = route->numbering_bad || !hop.ttl_valid || hop.ttl != place;
        hop.ip = ip != nullptr ? zudiag_view_json_text(ip) : "*";
        hop.answered = zudiag_route_hop_answered(hop.ip.c_str());
        // A round trip is read only for a hop that answered; otherwise millis keeps its default 0,
        // so look at answered before using it.
        if (millis != nullptr && hop.answered) {
            hop.millis_valid = zudiag_view_checked_number(millis, 0, ZUDIAG_VIEW_MILLIS_MOST, false,
                                                          &hop.millis, &hop.millis_text);
        }
        route->hops.push_back(std::move(hop));
    }
}

// Enough to tell the two families apart in text form, since an IPv6 address has colons and a
// dotted IPv4 address has none.
bool looks_ipv6(std::string_view ip) {
    return ip.find(':') != std::string_view::npos;
}

// Adds an address with the hops of its per-address member to host, while
// the report's cap on addresses (counted in *routes) allows.
void add_route(zudiag_view_route route, const cJSON *per_address, zudiag_view_host *host,
               size_t *routes, zudiag_view_report *report) {
    // per_address may be null, for an address record without a member of its own; the route is
    // then still added, without hops.
    const cJSON *traceroute = zudiag_view_json_member(per_address, "traceroute");
    if (cJSON_IsArray(traceroute)) {
        // Set for an empty array too, which keeps a trace that recorded no hops apart from an
        // address that has no trace.
        route.recorded = true;
        read_hops(traceroute, &route);
    }
    zudiag_view_read_quality(per_address, &route);
    // Compares the count from before this address, so numbers 0 to 255 are kept and the 257th
    // address is the first left out. The counter runs across all hosts; the cap is for the whole
    // report, not for each host.
    if ((*routes)++ < ZUDIAG_VIEW_ROUTES_MAX) {
        host->routes.push_back(std::move(route));
    } else {
        report->routes_left_out++;
    }
}

// An absent list is no problem, but one of another kind is. Entries past the cap are only counted
// here; zudiag_view_read_tracert turns that count into a sentence.
void read_unresolved(const cJSON *list, zudiag_view_report *report) {
    if (list == nullptr) {
        return;
    }
    if (!cJSON_IsArray(list)) {
        zudiag_view_add_problem(report, "tracert.json: \"unresolved\" is not a list", true, false);
        return;
    }
    // Set before the loop, so an empty list still counts as present: nothing failed to resolve,
    // rather than nothing being known.
    report->has_unresolved = true;
    for (const cJSON *item = list->child; item != nullptr; item = item->next) {
        if (report->unresolved.size() >= ZUDIAG_VIEW_UNRESOLVED_MAX) {
            report->unresolved_left_out++;
            continue;
        }
        const cJSON *host = zudiag_view_json_member(item, "host");
        zudiag_view_unresolved name;
        // An entry may be an object with a "host" or something simpler, such as a bare name;
        // without a "host" the whole entry is shown as the name.
        name.host =
            host != nullptr ? zudiag_view_json_text(host, 256) : zudiag_view_json_text(item, 256);
        name.error = zudiag_view_json_text(zudiag_view_json_member(item, "error"), 256);
        // What the document says of it, as of a host that resolved.
        for (auto [field, member] :
             {std::make_pair(&name.list, "list"), std::make_pair(&name.region, "region"),
              std::make_pair(&name.provider, "provider"), std::make_pair(&name.type, "type")}) {
            const cJSON *fact = zudiag_view_json_member(item, member);
            // An explicit null is left as an empty text, the same as a missing member.
            if (fact != nullptr && !cJSON_IsNull(fact)) {
                *field = zudiag_view_json_text(fact, 256);
            }
        }
        report->unresolved.push_back(std::move(name));
    }
}

// ---- latency under load ----------------------------------------------------------

// What the page believes of the load member's numbers: the program writes far
// less (8 s, 64 MiB and 4 connections a direction, 4 addresses).
constexpr double kRateMost = 1e6;          // Mbit/s
// Just under 2^53 (about 9.007e15), so every whole number up to it is held exactly by a double.
constexpr double kBytesMost = 9e15;        // bytes moved
constexpr double kSecondsMost = 3600;      // a direction's transfers
constexpr double kConnectionsMost = 10000; // a direction's connections
constexpr double kRpmMost = 6e7;           // round trips a minute at 1 µs
constexpr double kCountMost = 1e9;         // echo probes
constexpr size_t kLoadNameMost = 256;      // bytes of an address, a server's name, a role
constexpr size_t kGradeShown = 64;         // bytes of a grade that is none of the six

// A text of the load member, cut at a character boundary with "..." after.
std::string load_text(const cJSON *item, size_t most) {
    if (item == nullptr) {
        return "";
    }
    // Asks for one byte more than may be shown, which tells a text that just fits from one that
    // was longer. With most at 64, a text of 64 bytes stays whole, while one of 65 or more is cut
    // to at most 64 bytes and gets the dots.
    std::string text = zudiag_view_json_text(item, most + 1);
    if (text.size() > most) {
        // The cut may fall short of most, so that a multi-byte character is not split; the dots
        // come on top, so the result can be up to three bytes longer than most.
        text.resize(zudiag_utf8_cut(text, most));
        text += "...";
    }
    return text;
}

// Every load figure has 0 as its lower bound; only the upper bound and the need to be whole
// differ. An absent member leaves present false and the value NaN, while a present but unusable
// one keeps its written text in raw, so the two can be told apart.
zudiag_view_number load_number(const cJSON *object, const char *name, double most, bool whole) {
    zudiag_view_number number;
    const cJSON *item = zudiag_view_json_member(object, name);
    if (item != nullptr) {
        number.present = true;
        zudiag_view_checked_number(item, 0, most, whole, &number.value, &number.raw);
    }
    return number;
}

// Used for parts of the wrong JSON kind, which make the report damaged rather than cut.
void load_problem(zudiag_view_report *report, const char *what) {
    zudiag_view_add_problem(report, std::string("tracert.json: ") + what, true, false);
}

// Leaves d untouched when the direction is absent or not an object, so its present flag stays
// false and zudiag_view_load_state does not count it as tried.
void read_load_direction(const cJSON *load, const char *name, zudiag_view_load_direction *d,
                         zudiag_view_report *report) {
    const cJSON *item = zudiag_view_json_member(load, name);
    if (item == nullptr) {
        return;
    }
    if (!cJSON_IsObject(item)) {
        // The callers pass only "download" or "upload", so the first letter decides; another
        // direction name would need its own sentence here.
        load_problem(report, name[0] == 'd' ? "\"load\": \"download\" is not an object"
                                            : "\"load\": \"upload\" is not an object");
        return;
    }
    d->present = true;
    // A direction that was not measured says why instead of its figures.
    const cJSON *error = zudiag_view_json_member(item, "error");
    // The mere presence of "error" decides, even when its text is empty.
    d->measured = error == nullptr;
    d->error = load_text(error, ZUDIAG_VIEW_LOAD_TEXT_MAX);
    // The figures are read even beside an error. Whoever uses them has to check measured first, as
    // zudiag_view_load_added does, or a failed direction could count towards the added delay.
    d->mbit_s = load_number(item, "mbit_s", kRateMost, false);
    d->loaded_ms = load_number(item, "loaded_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
    d->added_ms = load_number(item, "added_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
    d->bytes = load_number(item, "bytes", kBytesMost, true);
    d->seconds = load_number(item, "seconds", kSecondsMost, false);
    d->connections = load_number(item, "connections", kConnectionsMost, true);
}

void read_load_probes(const cJSON *probes, zudiag_view_load *load, zudiag_view_report *report) {
    if (probes == nullptr) {
        return;
    }
    if (!cJSON_IsArray(probes)) {
        load_problem(report, "\"load\": \"probes\" is not a list");
        return;
    }
    // Entries that are not objects are counted apart and take no place under the cap. With 20
    // entries, 2 of them not objects, 16 probes are kept, 2 are left out and 2 are odd.
    size_t odd = 0;
    for (const cJSON *item = probes->child; item != nullptr; item = item->next) {
        if (!cJSON_IsObject(item)) {
            odd++;
        } else if (load->probes.size() >= ZUDIAG_VIEW_LOAD_PROBES_MAX) {
            load->probes_left_out++;
        } else {
            zudiag_view_load_probe probe;
            probe.ip = load_text(zudiag_view_json_member(item, "ip"), kLoadNameMost);
            probe.role = load_text(zudiag_view_json_member(item, "role"), kLoadNameMost);
            // Compared exactly with the text as read; any other role is kept in role but leaves
            // the flag false.
            probe.first_hop = probe.role == "first_hop";
            probe.server = load_text(zudiag_view_json_member(item, "server"), kLoadNameMost);
            probe.idle_ms = load_number(item, "idle_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
            probe.download_ms = load_number(item, "download_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
            probe.upload_ms = load_number(item, "upload_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
            probe.sent = load_number(item, "sent", kCountMost, true);
            probe.received = load_number(item, "received", kCountMost, true);
            load->probes.push_back(std::move(probe));
        }
    }
    // Malformed entries make the report damaged, while those past the cap, below, only make it
    // cut. Each gets one sentence with its total after the loop, since a sentence for each entry
    // would soon use up the report's cap on problems.
    if (odd != 0) {
        zudiag_view_add_problem(report,
                                "tracert.json: " + std::to_string(odd) +
                                    (odd == 1 ? " entry" : " entries") +
                                    " of \"load\": \"probes\" not an object, not shown",
                                true, false);
    }
    if (load->probes_left_out != 0) {
        zudiag_view_add_problem(report,
                                "tracert.json: \"load\" probed more than " +
                                    std::to_string(ZUDIAG_VIEW_LOAD_PROBES_MAX) + " addresses: " +
                                    std::to_string(load->probes_left_out) + " are not shown",
                                false, true);
    }
}

// tracert.json's "load": the grade only when it is one of the six.
void read_load(const cJSON *root, zudiag_view_report *report) {
    // A missing "load" leaves the default record, with present false, and is not a problem.
    const cJSON *item = zudiag_view_json_member(root, "load");
    if (item == nullptr) {
        return;
    }
    if (!cJSON_IsObject(item)) {
        load_problem(report, "\"load\" is not an object");
        return;
    }
    zudiag_view_load &load = report->load;
    load.present = true;
    // The helper takes the root of tracert.json, not the "load" object. At most one of grade and
    // grade_other gets a text, so an unknown grade cannot pass for a real one in
    // zudiag_view_load_state, which looks at grade alone.
    if (const char *grade = zudiag_load_grade_of(root); grade != nullptr) {
        load.grade = grade;
    } else {
        load.grade_other = load_text(zudiag_view_json_member(item, "grade"), kGradeShown);
    }
    load.rpm = load_number(item, "rpm", kRpmMost, true);
    load.idle_ms = load_number(item, "idle_ms", ZUDIAG_VIEW_MILLIS_MOST, false);
    // Both directions are read on their own, so one that is broken or missing does not stop the
    // other, the error or the probes from being read.
    read_load_direction(item, "download", &load.download, report);
    read_load_direction(item, "upload", &load.upload, report);
    load.error = load_text(zudiag_view_json_member(item, "error"), ZUDIAG_VIEW_LOAD_TEXT_MAX);
    read_load_probes(zudiag_view_json_member(item, "probes"), &load, report);
}

} // namespace

// Has to run before zudiag_view_read_system. In the other order, the fields that go through fill
// would keep system.json's texts and the event's would be ignored.
void zudiag_view_read_event(const cJSON *event, zudiag_view_report *report) {
    report->has_event = true;
    zudiag_view_summary &s = report->summary;
    if (const cJSON *timestamp = zudiag_view_json_member(event, "timestamp");
        timestamp != nullptr) {
        // Assigned outright rather than through fill, because a number of seconds has to be
        // formatted first; it replaces a time that was already there.
        s.time = timestamp_text(timestamp);
    }
    fill(&s.message, zudiag_view_json_member(event, "message"));
    fill(&s.release, zudiag_view_json_member(event, "release"));
    const cJSON *user = zudiag_view_json_member(event, "user");
    fill(&s.user_id, zudiag_view_json_member(user, "id"));
    fill(&s.user_name, zudiag_view_json_member(user, "username"));
    fill(&s.public_ipv4, zudiag_view_json_member(user, "IPv4"));
    fill(&s.public_ipv6, zudiag_view_json_member(user, "IPv6"));
    const cJSON *contexts = zudiag_view_json_member(event, "contexts");
    const cJSON *device = zudiag_view_json_member(contexts, "device");
    fill(&s.architecture, zudiag_view_json_member(device, "arch"));
    fill(&s.memory_bytes, zudiag_view_json_member(device, "memory_size"));
    fill(&s.disk_total_bytes, zudiag_view_json_member(device, "storage_size"));
    fill(&s.disk_free_bytes, zudiag_view_json_member(device, "free_storage"));
    fill(&s.cpu, zudiag_view_json_member(device, "cpu_description"));
    fill(&s.os, zudiag_view_json_member(zudiag_view_json_member(contexts, "os"), "name"));
}

void zudiag_view_read_system(const cJSON *root, zudiag_view_report *report) {
    if (!cJSON_IsObject(root)) {
        zudiag_view_add_problem(report, "system.json is not a JSON object", true, false);
        return;
    }
    report->has_system = true;
    zudiag_view_summary &s = report->summary;
    struct known {
        const char *name;
        std::string *field;
    };
    // Pairs a member name of system.json with the summary field it backs up; the two can differ,
    // as "started" does for time and "version" for release. A new summary fact needs only a row
    // here, unless it takes special reading as "options" does.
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
            // The cap holds for this list only: a known member that comes after 256 others is not
            // listed but still reaches the summary below.
            report->system_facts.push_back({name, zudiag_view_json_text(item)});
        }
        const known *match = nullptr;
        for (const known &field : fields) {
            if (strcmp(field.name, name) == 0) {
                match = &field;
            }
        }
        // Only an array is joined here; an "options" of another kind falls to the branch below and
        // is filled in as its plain text.
        if (match != nullptr && strcmp(name, "options") == 0 && cJSON_IsArray(item)) {
            // The options as one command line: each argument as it was given.
            std::string line;
            // The arguments "-id", "42" become "-id 42". Nothing is quoted, so the line no longer
            // shows where an argument with spaces ends; the user is therefore read from the array
            // and not from this line.
            for (const cJSON *option = item->child; option != nullptr; option = option->next) {
                line += line.empty() ? "" : " ";
                line += zudiag_view_json_text(option, 256);
            }
            if (s.options.empty()) {
                s.options = line;
            }
            // Fills only what is still empty, so a user named by the event wins over the options.
            user_from_options(item, &s);
        } else if (match != nullptr) {
            fill(match->field, item);
        }
    }
}

// Sorts each entry by its shape: a name with a result is a failed collector, a name with
// bytes_left_out is a cut log, and the rest is kept as text in other_errors.
void zudiag_view_read_errors(const cJSON *root, zudiag_view_report *report) {
    if (!cJSON_IsArray(root)) {
        zudiag_view_add_problem(report, "quendaldiagtool_errors.json is not a JSON array", true,
                                false);
        return;
    }
    report->has_errors = true;
    size_t count = 0;
    for (const cJSON *item = root->child; item != nullptr; item = item->next) {
        // One count covers both lists. The 257th entry adds the sentence and ends the loop, so the
        // sentence gives no number of entries left out.
        if (++count > ZUDIAG_VIEW_ENTRIES_MAX) {
            zudiag_view_add_problem(report,
                                    "quendaldiagtool_errors.json has more than " +
                                        std::to_string(ZUDIAG_VIEW_ENTRIES_MAX) +
                                        " entries: the rest is not shown",
                                    false, true);
            break;
        }
        const cJSON *name = zudiag_view_json_member(item, "name");
        const cJSON *result = zudiag_view_json_member(item, "result");
        const cJSON *left_out = zudiag_view_json_member(item, "bytes_left_out");
        // An entry with both "result" and "bytes_left_out" is taken as a cut log by the next
        // branch; its result is not among the names known there, so it still shows up in more.
        if (cJSON_IsString(name) && result != nullptr && left_out == nullptr) {
            report->errors.push_back({name->valuestring, zudiag_view_json_text(result), false, 0, 0,
                                      other_members(item, {"name", "result"})});
        } else if (cJSON_IsString(name) && left_out != nullptr) {
            // Counts that are not whole bytes in range are shown as written.
            const cJSON *kept = zudiag_view_json_member(item, "bytes_kept");
            // Filled by position: name, result, cut, bytes_left_out, bytes_kept, more. Reordering
            // the fields of zudiag_view_error_entry would change what this and the push above
            // mean.
            zudiag_view_error_entry entry{
                name->valuestring,
                "",
                true,
                0,
                0,
                other_members(item, {"name", "bytes_left_out", "bytes_kept"})};
            std::string raw;
            // A bad count does not drop the entry. A bytes_left_out of -5 is below 0, so its
            // written text is added to more, after a comma when more already holds something.
            if (!zudiag_view_checked_number(left_out, 0, 9e15, true, &entry.bytes_left_out, &raw)) {
                entry.more += std::string(entry.more.empty() ? "" : ", ") +
                              "bytes_left_out (invalid): " + raw;
            }
            // A missing "bytes_kept" is allowed and leaves the count at 0, without a remark in
            // more.
            if (kept != nullptr &&
                !zudiag_view_checked_number(kept, 0, 9e15, true, &entry.bytes_kept, &raw)) {
                entry.more +=
                    std::string(entry.more.empty() ? "" : ", ") + "bytes_kept (invalid): " + raw;
            }
            report->errors.push_back(std::move(entry));
        } else {
            report->other_errors.push_back(zudiag_view_json_text(item));
        }
    }
}

// The unresolved names, the load member and the driver come before the check of "servers", so they
// are kept even when that object is missing and the hosts cannot be read.
void zudiag_view_read_tracert(const cJSON *root, zudiag_view_report *report) {
    read_unresolved(zudiag_view_json_member(root, "unresolved"), report);
    read_load(root, report);
    // "socket" or "ping"; anything else reads as not named.
    const char *driver = cJSON_GetStringValue(zudiag_view_json_member(root, "driver"));
    // cJSON_GetStringValue gives null for a missing or non-text member, which leaves driver_named
    // false, as an unknown name does.
    if (driver != nullptr && (strcmp(driver, ZUDIAG_TRACERT_DRIVER_SOCKET) == 0 ||
                              strcmp(driver, ZUDIAG_TRACERT_DRIVER_PING) == 0)) {
        report->driver_named = true;
        report->ping_driver = strcmp(driver, ZUDIAG_TRACERT_DRIVER_PING) == 0;
    }
    const cJSON *servers = zudiag_view_json_member(root, "servers");
    if (!cJSON_IsObject(servers)) {
        zudiag_view_add_problem(report, "tracert.json has no \"servers\" object", true, false);
        return;
    }
    report->has_tracert = true;
    // Shared by all hosts through add_route, which makes the cap on addresses one for the whole
    // file.
    size_t routes = 0;
    for (const cJSON *host = servers->child; host != nullptr; host = host->next) {
        if (report->hosts.size() >= ZUDIAG_VIEW_HOSTS_MAX) {
            report->hosts_left_out++;
            continue;
        }
        zudiag_view_host shown;
        shown.name = host->string != nullptr ? host->string : "";
        // A host of the wrong kind is reported and skipped before it is pushed, so it takes no
        // place under the cap on hosts.
        if (!cJSON_IsObject(host)) {
            zudiag_view_add_problem(report,
                                    zudiag_view_sentence_about("tracert.json: the host ",
                                                               shown.name, " is not an object"),
                                    true, false);
            continue;
        }
        // The address records first, in their order; then any per-address
        // member that no record names.
        std::vector<const cJSON *> listed;
        const cJSON *addresses = zudiag_view_json_member(host, "addresses");
        for (const cJSON *record = cJSON_IsArray(addresses) ? addresses->child : nullptr;
             record != nullptr; record = record->next) {
            const cJSON *ip = zudiag_view_json_member(record, "ip");
            // Without a text there is no address to look up or show, so the record is passed over.
            if (!cJSON_IsString(ip)) {
                continue;
            }
            zudiag_view_route route;
            route.ip = ip->valuestring;
            const cJSON *family = zudiag_view_json_member(record, "family");
            // A "family" text decides when there is one; the colon test is only the fallback for
            // records without it.
            route.ipv6 = cJSON_IsString(family) ? strcmp(family->valuestring, "ipv6") == 0
                                                : looks_ipv6(route.ip);
            // The measurements lie beside "addresses" in the host object, under the address text
            // as their key.
            const cJSON *per_address = zudiag_view_json_member(host, ip->valuestring);
            if (per_address != nullptr && per_address != addresses) {
                // Remembered by pointer, so the loop over the host's members below does not add
                // the same address twice.
                listed.push_back(per_address);
            }
            // Added even when no member was found, so an address that was resolved but not traced
            // still shows.
            add_route(std::move(route), per_address, &shown, &routes, report);
        }
        fill(&shown.list, zudiag_view_json_member(host, "list"));
        fill(&shown.region, zudiag_view_json_member(host, "region"));
        fill(&shown.provider, zudiag_view_json_member(host, "provider"));
        fill(&shown.type, zudiag_view_json_member(host, "type"));
        for (const cJSON *item = host->child; item != nullptr; item = item->next) {
            // What remains after these tests is taken as an address with its name as the key. If
            // "addresses" lists A and the host has members A and B, A comes from the first loop
            // and only B is added here.
            if (item == addresses || item->string == nullptr || zudiag_view_is_server_fact(item) ||
                std::find(listed.begin(), listed.end(), item) != listed.end()) {
                continue;
            }
            zudiag_view_route route;
            route.ip = item->string;
            route.ipv6 = looks_ipv6(route.ip);
            add_route(std::move(route), item, &shown, &routes, report);
        }
        // The host is kept even if it has no addresses or the cap left them all out, so its name
        // and facts still show.
        report->hosts.push_back(std::move(shown));
    }
    // The totals are known only after all hosts are read. These sentences mark the report cut, not
    // damaged: the data was fine, there was just more than the caps allow.
    if (report->routes_left_out != 0) {
        zudiag_view_add_problem(
            report,
            "tracert.json has more than " + std::to_string(ZUDIAG_VIEW_ROUTES_MAX) +
                " addresses: " + std::to_string(report->routes_left_out) + " are not shown",
            false, true);
    }
    if (report->hosts_left_out != 0) {
        zudiag_view_add_problem(
            report,
            "tracert.json has more than " + std::to_string(ZUDIAG_VIEW_HOSTS_MAX) +
                " target hosts: " + std::to_string(report->hosts_left_out) + " are not shown",
            false, true);
    }
    if (report->unresolved_left_out != 0) {
        zudiag_view_add_problem(
            report,
            "tracert.json names more than " + std::to_string(ZUDIAG_VIEW_UNRESOLVED_MAX) +
                " hosts that did not resolve: " + std::to_string(report->unresolved_left_out) +
                " are not shown",
            false, true);
    }
}

// The fixed names must match exactly; for the log folders, zudiag_member_is_log_file decides what
// counts as a file in them.
bool zudiag_view_expected_member(std::string_view name) {
    if (name == kTracertMember || name == kErrorsMember || name == kSystemMember ||
        name == kLogMember) {
        return true;
    }
    for (std::string_view folder : kLogFolders) {
        if (zudiag_member_is_log_file(name, folder)) {
            return true;
        }
    }
    return false;
}

int zudiag_view_log_group_of(std::string_view name) {
    if (name == kLogMember) {
        return ZUDIAG_VIEW_LOG_DIAGNOSTIC;
    }
    // The test for a slash drops expected members that are no logs, such as tracert.json; what
    // passes lies in one of the two log folders.
    if (!zudiag_view_expected_member(name) || name.find('/') == std::string_view::npos) {
        return -1;
    }
    // A name that gets here matched one of the two folders, so failing the first means the
    // launcher's. A third folder in kLogFolders would need a case of its own here.
    return zudiag_member_is_log_file(name, kLogFolders[0]) ? ZUDIAG_VIEW_LOG_GAME
                                                           : ZUDIAG_VIEW_LOG_LAUNCHER;
}
