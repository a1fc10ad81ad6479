// The event's tags from the traceroute (see net_tags.h).
#include "report/net_tags.h"
#include "frame/json_ptr.h"
#include "frame/utf8_text.h"
#include "network/load_test.h"
#include "network/route_verdict.h"
#include "network/tracert_targets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Bounds for a document from anywhere: hops per address (the address records
// looked at are bounded by zudiag_tracert_for_each_record).
constexpr size_t kHopsMost = 256;
// The highest hop limit the traceroute probes; a list that reaches it ended there.
constexpr int kLastHopLimit = 30;
// Compared with a byte count, which equals the character count here because a valid key holds
// ASCII characters only.
constexpr size_t kTagKeyMost = 32;
// Counted in characters, not bytes: a value of 200 two-byte characters is 400 bytes long and still
// passes.
constexpr size_t kTagValueMost = 200;
// A longer text is not parsed at all and is treated like a report without a traceroute.
constexpr size_t kDocumentMost = 16u * 1024 * 1024;

// Indexed by zudiag_net_kind, in both directions: zudiag_net_kind_name reads the name at the
// kind's value, and kind_from_name casts the index back. The order must stay that of the enum.
constexpr const char *kKindNames[] = {"unreachable", "silent",       "loss",
                                      "spikes",      "not_measured", "ok"};
// How many entries of a verdict's "problems" are searched for the spikes entry.
constexpr size_t kProblemsMost = 16;
constexpr const char *kReservedKeys[] = {"release", "dist", "user", "filename", "function"};

// Gives null for a null or non-object parent, so lookups can be chained without a check after each
// step.
const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// The returned text belongs to the document and is valid only as long as the document is.
const char *string_member(const cJSON *object, const char *name) {
    const cJSON *item = member(object, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// A whole hop number from 1 to 255, or 0.
int hop_number(const cJSON *item) {
    // The negated range test also turns away NaN, which fails both comparisons. It comes before
    // the cast so that the value is known to fit an int.
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= 1 && item->valuedouble <= 255) ||
        item->valuedouble != std::floor(item->valuedouble)) {
        return 0;
    }
    return (int)item->valuedouble;
}

// Writes *kind only when the name is known; otherwise the caller's default stays.
bool kind_from_name(const char *name, zudiag_net_kind *kind) {
    if (name == nullptr) {
        return false;
    }
    for (size_t i = 0; i < sizeof kKindNames / sizeof kKindNames[0]; i++) {
        if (strcmp(name, kKindNames[i]) == 0) {
            *kind = (zudiag_net_kind)i;
            return true;
        }
    }
    return false;
}

// The address of the hop at hop limit ttl, "" when it has none that answered.
std::string hop_address(const cJSON *traceroute, int ttl) {
    size_t seen = 0;
    const cJSON *hop = nullptr;
    cJSON_ArrayForEach(hop, traceroute) {
        if (++seen > kHopsMost) {
            break;
        }
        const char *ip = string_member(hop, "ip");
        // The first match wins. A hop without a usable "ttl" has the number 0, so ttl must not be
        // 0 here, or such a hop would match; both callers check for that first.
        if (hop_number(member(hop, "ttl")) == ttl && ip != nullptr && strcmp(ip, "*") != 0) {
            return ip;
        }
    }
    return "";
}

// The verdict the hops show, for a document without verdicts. Each hop counts
// as its "ttl" when that is a hop number, else as the one after the hop before.
zudiag_net_verdict verdict_from_hops(const cJSON *traceroute, const char *ip) {
    zudiag_net_verdict verdict;
    // An array without elements has a null child, so an empty list counts as not measured rather
    // than silent.
    if (!cJSON_IsArray(traceroute) || traceroute->child == nullptr) {
        return verdict; // not measured
    }
    // hops and numbers grow together, one entry each per hop, so an index into one is valid for
    // the other.
    std::vector<zudiag_route_hop> hops;
    std::vector<int> numbers;
    const cJSON *hop = nullptr;
    cJSON_ArrayForEach(hop, traceroute) {
        if (hops.size() >= kHopsMost) {
            break;
        }
        const int ttl = hop_number(member(hop, "ttl"));
        // With "ttl" values 1, missing, 5 the numbers are 1, 2, 5; a first hop without one becomes
        // 1.
        numbers.push_back(ttl != 0 ? ttl : (numbers.empty() ? 0 : numbers.back()) + 1);
        hops.push_back({string_member(hop, "ip")});
    }
    const zudiag_route_verdict route = zudiag_route_verdict_of(hops, ip);
    // route.last_answer is an index into the list, not a hop number, and is used only when some
    // hop answered. 0 stands for no answer, so that adding 1 below gives the first hop.
    const int last_answer =
        route.end == zudiag_route_end::no_answer ? 0 : numbers[route.last_answer];
    if (route.end == zudiag_route_end::reached) {
        verdict.kind = zudiag_net_kind::ok;
    } else if (route.end == zudiag_route_end::at_router && last_answer < kLastHopLimit) {
        // A list ends at a router only when that router reported the server
        // unreachable; a path that went silent ends in a run of "*".
        verdict.kind = zudiag_net_kind::unreachable;
        verdict.from_hop = last_answer;
    } else {
        // Silent after the last hop that answered, or from the first hop
        // when nothing answered at all.
        verdict.kind = zudiag_net_kind::silent;
        // A last answer at hop 7 gives 8; one at hop 30 stays at 30, as no later hop was probed.
        verdict.from_hop = last_answer + 1 <= kLastHopLimit ? last_answer + 1 : kLastHopLimit;
    }
    return verdict;
}

// Counts UTF-8 characters; false for bytes that are not UTF-8 or for control characters.
bool count_characters(std::string_view text, size_t *count) {
    size_t n = 0;
    // i moves on by the bytes of each character and n by one, so a two-byte character counts once.
    for (size_t i = 0; i < text.size(); n++) {
        uint32_t point = 0;
        const size_t length = zudiag_utf8_next(text.substr(i), &point);
        // A length of 0 has to end the loop, because i would never advance. The code points
        // refused are the C0 controls, DELETE with the C1 controls, and the Unicode line and
        // paragraph separators.
        if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 ||
            point == 0x2029) {
            return false;
        }
        i += length;
    }
    *count = n;
    return true;
}

// A tag that breaks the rules is dropped without a message, and the other tags are still added.
void add_tag(zudiag_net_tags *tags, const char *key, const std::string &value) {
    if (zudiag_net_tag_key_valid(key) && zudiag_net_tag_value_valid(value)) {
        tags->emplace_back(key, value);
    }
}

} // namespace

const char *zudiag_net_kind_name(zudiag_net_kind kind) {
    // The kind is checked as an integer because an enum can hold a value outside its named ones;
    // such a value reads as "not_measured".
    const int index = (int)kind;
    return index >= 0 && index <= (int)zudiag_net_kind::ok ? kKindNames[index] : "not_measured";
}

namespace {

// The delay spikes among a verdict's problems, when it names them.
void read_spikes(const cJSON *given, const cJSON *traceroute, zudiag_net_verdict *verdict) {
    const cJSON *problems = member(given, "problems");
    if (!cJSON_IsArray(problems)) {
        return;
    }
    size_t seen = 0;
    const cJSON *problem = nullptr;
    cJSON_ArrayForEach(problem, problems) {
        if (++seen > kProblemsMost) {
            break;
        }
        const char *kind = string_member(problem, "kind");
        const cJSON *p50 = member(problem, "p50_ms");
        const cJSON *p95 = member(problem, "p95_ms");
        if (kind == nullptr || strcmp(kind, "spikes") != 0) {
            continue;
        }
        // The first "spikes" entry decides, and the return at the end of this block skips later
        // ones.
        verdict->spike_hop = hop_number(member(problem, "from_hop"));
        // 0 means that there are spikes of unknown size, unlike the default -1, which means none.
        // With p50_ms 20 and p95_ms 80 it becomes 60.
        verdict->spike_ms = 0;
        // Infinite figures are refused, since an infinite difference would beat every real one
        // when zudiag_net_tags_of compares addresses.
        if (cJSON_IsNumber(p50) && cJSON_IsNumber(p95) && std::isfinite(p50->valuedouble) &&
            std::isfinite(p95->valuedouble) && p95->valuedouble > p50->valuedouble) {
            verdict->spike_ms = p95->valuedouble - p50->valuedouble;
        }
        if (verdict->spike_hop != 0 && cJSON_IsArray(traceroute)) {
            verdict->spike_router = hop_address(traceroute, verdict->spike_hop);
        }
        return;
    }
}

} // namespace

zudiag_net_verdict zudiag_net_address_verdict(const cJSON *per_address, std::string_view ip) {
    const cJSON *traceroute = member(per_address, "traceroute");
    const cJSON *given = member(per_address, "verdict");
    zudiag_net_verdict verdict;
    // A missing or unknown kind leaves the verdict to the hops, and nothing else in the given
    // verdict is then used. The address is copied to a string because the callee needs a
    // terminated one.
    if (!kind_from_name(string_member(given, "kind"), &verdict.kind)) {
        return verdict_from_hops(traceroute, std::string(ip).c_str());
    }
    if (verdict.kind == zudiag_net_kind::loss || verdict.kind == zudiag_net_kind::spikes ||
        verdict.kind == zudiag_net_kind::silent || verdict.kind == zudiag_net_kind::unreachable) {
        verdict.from_hop = hop_number(member(given, "from_hop"));
    }
    // Read whatever the kind is, so an address with loss can also supply the spike tags.
    read_spikes(given, traceroute, &verdict);
    if (verdict.kind == zudiag_net_kind::loss) {
        const cJSON *loss = member(given, "loss_percent");
        // A figure outside 0 to 100, or NaN, leaves -1, which ranks below any given percentage.
        if (cJSON_IsNumber(loss) && loss->valuedouble >= 0 && loss->valuedouble <= 100) {
            verdict.loss_percent = loss->valuedouble;
        }
        if (verdict.from_hop != 0 && cJSON_IsArray(traceroute)) {
            verdict.loss_router = hop_address(traceroute, verdict.from_hop);
        }
    }
    return verdict;
}

bool zudiag_net_tag_key_valid(std::string_view key) {
    if (key.empty() || key.size() > kTagKeyMost) {
        return false;
    }
    // The comparison is exact, so "user" is refused but "User" is not.
    for (const char *reserved : kReservedKeys) {
        if (key == reserved) {
            return false;
        }
    }
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == ':' || c == '-';
    });
}

bool zudiag_net_tag_value_valid(std::string_view value) {
    size_t characters = 0;
    return !value.empty() && count_characters(value, &characters) && characters >= 1 &&
           characters <= kTagValueMost;
}

// One pass over the addresses picks three of them independently: the worst verdict, the most loss
// and the largest spikes. The server tags can therefore name different servers.
zudiag_net_tags zudiag_net_tags_of(const cJSON *tracert) {
    zudiag_net_tags tags;
    const cJSON *servers = member(tracert, "servers");
    // Without a servers object the verdict tag is the only one. An empty object goes on instead
    // and also gives net.reached as "0/0".
    if (!cJSON_IsObject(servers)) {
        add_tag(&tags, "net.verdict", "none");
        return tags;
    }
    size_t measured = 0;
    size_t reached = 0;
    bool any = false;
    zudiag_net_verdict worst;
    const cJSON *worst_server = nullptr;
    zudiag_net_verdict most_loss;
    const cJSON *loss_server = nullptr;
    zudiag_net_verdict most_spikes;
    const cJSON *spike_server = nullptr;
    zudiag_tracert_for_each_record(tracert, [&](const cJSON *server, const cJSON *record) {
        zudiag_net_verdict verdict = zudiag_net_address_verdict(record, record->string);
        if (verdict.kind != zudiag_net_kind::not_measured) {
            measured++;
        }
        // Loss and spikes count as reached, since the server answered. Addresses that are ok,
        // loss, silent and not_measured give "2/3".
        if (verdict.kind == zudiag_net_kind::ok || verdict.kind == zudiag_net_kind::loss ||
            verdict.kind == zudiag_net_kind::spikes) {
            reached++;
        }
        // Worse kind first; within a kind, more loss (spikes: further above
        // the median).
        const bool worse_within =
            verdict.kind == worst.kind &&
            (verdict.loss_percent > worst.loss_percent ||
             (verdict.kind == zudiag_net_kind::spikes && verdict.spike_ms > worst.spike_ms));
        // The first address is always taken: worst starts as not_measured, which ranks as worse
        // than ok, so a run of ok addresses would otherwise never replace it. On a tie the earlier
        // address stays.
        if (!any || verdict.kind < worst.kind || worse_within) {
            worst = verdict;
            worst_server = server;
            any = true;
        }
        // The null test lets in a first address whose loss is unknown, as -1 is not greater than
        // the initial -1.
        if (verdict.kind == zudiag_net_kind::loss &&
            (loss_server == nullptr || verdict.loss_percent > most_loss.loss_percent)) {
            most_loss = verdict;
            loss_server = server;
        }
        // 0 or more means that the verdict named spikes, even when their size is unknown.
        if (verdict.spike_ms >= 0 &&
            (spike_server == nullptr || verdict.spike_ms > most_spikes.spike_ms)) {
            most_spikes = verdict;
            spike_server = server;
        }
    });
    add_tag(&tags, "net.verdict", any ? zudiag_net_kind_name(worst.kind) : "none");
    add_tag(&tags, "net.reached", std::to_string(reached) + "/" + std::to_string(measured));
    // worst_server is null until an address has been seen, so any must be tested before it is
    // used.
    if (any && worst.kind != zudiag_net_kind::ok) {
        add_tag(&tags, "net.worst_server", worst_server->string);
        const char *region = string_member(worst_server, "region");
        if (region != nullptr) {
            add_tag(&tags, "net.worst_region", region);
        }
    }
    if (loss_server != nullptr) {
        if (!most_loss.loss_router.empty()) {
            add_tag(&tags, "net.loss_router", most_loss.loss_router);
        }
        add_tag(&tags, "net.loss_server", loss_server->string);
    }
    if (spike_server != nullptr) {
        if (!most_spikes.spike_router.empty()) {
            add_tag(&tags, "net.spike_router", most_spikes.spike_router);
        }
        add_tag(&tags, "net.spike_server", spike_server->string);
    }
    const char *grade = zudiag_load_grade_of(tracert);
    if (grade != nullptr) {
        add_tag(&tags, "net.bufferbloat", grade);
    }
    return tags;
}

zudiag_net_tags zudiag_net_tags_of_text(std::string_view json) {
    if (json.size() > kDocumentMost) {
        return zudiag_net_tags_of(nullptr);
    }
    // The length is passed because a string_view need not end in a zero byte. Text that does not
    // parse gives a null root and so the verdict "none". The tags hold their own strings and
    // outlive the document.
    zudiag_json_ptr root(cJSON_ParseWithLength(json.data(), json.size()));
    return zudiag_net_tags_of(root.get());
}

std::vector<std::string> zudiag_net_fingerprint(const zudiag_net_tags &tags) {
    // Stands when the tags carry no verdict. A verdict of loss gives {"diagreport",
    // "net.verdict:loss"}.
    std::string verdict = "none";
    for (const auto &tag : tags) {
        if (tag.first == "net.verdict") {
            verdict = tag.second;
        }
    }
    return {"diagreport", "net.verdict:" + verdict};
}

// Returns the known constant rather than the document's own text, so the result stays usable after
// the document is freed.
const char *zudiag_net_driver_of(const cJSON *tracert) {
    const char *driver = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tracert, "driver"));
    for (const char *known : {ZUDIAG_TRACERT_DRIVER_SOCKET, ZUDIAG_TRACERT_DRIVER_PING}) {
        if (driver != nullptr && strcmp(driver, known) == 0) {
            return known;
        }
    }
    return nullptr;
}
