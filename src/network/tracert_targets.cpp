// Traceroute target table and result layout shared by both drivers.
#include "network/tracert_targets.h"

#include "frame/output_log.h"
#include "frame/progress.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Copies src into a field of size bytes, cut to size - 1 and always terminated.
void copy_field(char *dst, size_t size, const char *src) {
    // The scan stops at size - 1 bytes, so src needs no terminator within the field's length. The
    // size must be at least 1, since size - 1 would wrap for 0. A 300-character host goes into a
    // 256-byte field as 255 characters with the terminator at index 255.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The first entry in use whose host is this host in any letter case, or
// null. The host is compared as stored, i.e. cut to the field like the entry.
const zudiag_tracert_target *host_entry(const zudiag_tracert_target *entries, int32_t count,
                                        const char *host) {
    for (int32_t i = 0; i < count; ++i) {
        // At most 255 characters are compared, as many as a stored host can hold. A longer target
        // therefore still matches its own cut entry, and two names that differ only after
        // character 255 count as one host.
        if (strncasecmp(entries[i].host, host, ZUDIAG_TRACERT_HOST_SIZE - 1) == 0) {
            return &entries[i];
        }
    }
    return nullptr;
}

// True when an entry in use has this host (in any letter case) and exactly
// this address.
bool has_entry(const zudiag_tracert_target *entries, int32_t count, const char *host,
               const char *ip) {
    for (int32_t i = 0; i < count; ++i) {
        // Host and address must both match: one host may hold several entries, one for each
        // address, and the same address under another host is a pair of its own.
        if (strncasecmp(entries[i].host, host, ZUDIAG_TRACERT_HOST_SIZE - 1) == 0 &&
            strcmp(entries[i].ip, ip) == 0) {
            return true;
        }
    }
    return false;
}

// Notes a target that did not resolve, once per host (letter case ignored).
void note_unresolved(zudiag_tracert_unresolved_list *list, const char *host, const char *error) {
    // A missing list, a negative count or a full list drops the note without telling the caller.
    // The bounds are tested before the count is used as an index below.
    if (list == nullptr || list->count < 0 || list->count >= ZUDIAG_TRACERT_MAX_UNRESOLVED) {
        return;
    }
    for (int32_t i = 0; i < list->count; ++i) {
        if (strncasecmp(list->entries[i].host, host, ZUDIAG_TRACERT_HOST_SIZE - 1) == 0) {
            return;
        }
    }
    zudiag_tracert_unresolved *entry = &list->entries[list->count++];
    copy_field(entry->host, sizeof(entry->host), host);
    copy_field(entry->error, sizeof(entry->error), error != nullptr ? error : "");
}

} // namespace

int zudiag_tracert_add_target(const char *log_name, const char *target, void *context) {
    auto *list = static_cast<zudiag_tracert_target_list *>(context);
    if (list == nullptr || list->entries == nullptr || list->count == nullptr) {
        return -1;
    }
    // This test comes before the lookup, so a target handed over once the table is full costs no
    // resolver time and is not noted as unresolved.
    if (target == nullptr || *list->count >= ZUDIAG_TRACERT_MAX_TARGETS) {
        return 0;
    }
    if (*list->count < 0) {
        // A corrupted count would index outside the table.
        return -1;
    }
    // The budget decides only whether a lookup starts; one that has started runs to its own end. A
    // deadline of 0 or less switches the test off.
    if (list->deadline_ns > 0 && zudiag_clock_ns() >= list->deadline_ns) {
        zudiag_output("%s: time budget spent, %s not resolved\n", log_name ? log_name : "tracert",
                      target);
        note_unresolved(list->unresolved, target, "not looked up: the time budget was spent");
        return 0;
    }

    // The zeroed hints leave the family unspecified, so IPv4 and IPv6 answers both come back.
    // Naming one socket type matters because the resolver may otherwise list each address once per
    // type.
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    int rc = getaddrinfo(target, nullptr, &hints, &answers);
    if (rc != 0) {
        zudiag_output("%s: getaddrinfo(%s) failed: %s\n", log_name ? log_name : "tracert", target,
                      gai_strerror(rc));
        note_unresolved(list->unresolved, target, gai_strerror(rc));
        return 0;
    }

    // One name can have several addresses, so the room is tested again before each. With 63
    // entries in the table, only the first new address of this target is kept.
    for (const addrinfo *ai = answers; ai != nullptr && *list->count < ZUDIAG_TRACERT_MAX_TARGETS;
         ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) {
            continue;
        }
        char ip[ZUDIAG_TRACERT_IP_SIZE];
        // NI_NUMERICHOST gives the address as text without a reverse lookup. For a scoped IPv6
        // address the text can carry a zone after '%', which later comparisons with answering
        // nodes have to strip. An address that cannot be written as text is skipped, and the
        // others still count.
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST) !=
            0) {
            continue;
        }
        if (has_entry(list->entries, *list->count, target, ip)) {
            continue;
        }
        // A host seen before in another letter case keeps its first spelling.
        const zudiag_tracert_target *same_host = host_entry(list->entries, *list->count, target);
        // The new slot lies past the entries in use, so same_host never points into it and the
        // copy below does not overlap. The count goes up only after the slot is filled. If
        // "Example" was stored first, a later "EXAMPLE" with a new address is stored as "Example"
        // too.
        zudiag_tracert_target *entry = &list->entries[*list->count];
        copy_field(entry->host, sizeof(entry->host), same_host ? same_host->host : target);
        copy_field(entry->ip, sizeof(entry->ip), ip);
        entry->family = ai->ai_family;
        *list->count += 1;
    }
    // The answers are freed only here because ai walks through them; the table holds copies of the
    // texts and keeps no pointer into them.
    freeaddrinfo(answers);
    return 0;
}

cJSON *zudiag_tracert_layout_add_servers(cJSON *collector_object) {
    if (collector_object == nullptr) {
        return nullptr;
    }
    return cJSON_AddObjectToObject(collector_object, "servers");
}

cJSON *zudiag_tracert_get_or_add_server_entry(cJSON *servers, const char *host) {
    if (servers == nullptr || host == nullptr) {
        return nullptr;
    }
    // This lookup ignores letter case, in line with the table's rule for hosts. Whatever member it
    // finds is returned as it is, so the caller has to check for "addresses" itself.
    cJSON *member = cJSON_GetObjectItem(servers, host);
    if (member != nullptr) {
        return member;
    }
    member = cJSON_AddObjectToObject(servers, host);
    // A host member whose array could not be added stays in servers. The next call for that host
    // finds it and returns it, and the array test in zudiag_tracert_layout_add_entry then reports
    // the host as failed.
    if (member == nullptr || cJSON_AddArrayToObject(member, "addresses") == nullptr) {
        return nullptr;
    }
    return member;
}

int zudiag_tracert_layout_add_entry(cJSON *servers, const zudiag_tracert_target *entry,
                                    cJSON **traceroute) {
    // Cleared before any other test, so every failure below leaves the caller with a null pointer
    // and not an old one.
    if (traceroute != nullptr) {
        *traceroute = nullptr;
    }
    if (entry == nullptr) {
        return ZUDIAG_TRACERT_LAYOUT_HOST_FAILED;
    }
    cJSON *host_member = zudiag_tracert_get_or_add_server_entry(servers, entry->host);
    if (host_member == nullptr) {
        return ZUDIAG_TRACERT_LAYOUT_HOST_FAILED;
    }
    cJSON *addresses = cJSON_GetObjectItem(host_member, "addresses");
    if (!cJSON_IsArray(addresses)) {
        return ZUDIAG_TRACERT_LAYOUT_HOST_FAILED;
    }

    cJSON *record = cJSON_CreateObject();
    if (record == nullptr) {
        return ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED;
    }
    // Appending comes last in the chain: until it succeeds the record belongs to this function and
    // must be deleted here, afterwards it belongs to the array. A partly filled record thus never
    // shows up in "addresses".
    if (cJSON_AddStringToObject(record, "ip", entry->ip) == nullptr ||
        cJSON_AddStringToObject(record, "family", entry->family == AF_INET6 ? "ipv6" : "ipv4") ==
            nullptr ||
        !cJSON_AddItemToArray(addresses, record)) {
        cJSON_Delete(record);
        return ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED;
    }

    // From here on a failure leaves the record already appended to "addresses" in place. cJSON
    // does not replace a member of the same name, so a second call for the same pair would add a
    // second one; the table's check for duplicate pairs prevents that.
    cJSON *per_address = cJSON_AddObjectToObject(host_member, entry->ip);
    if (per_address == nullptr) {
        return ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED;
    }
    cJSON *hops = cJSON_AddArrayToObject(per_address, "traceroute");
    if (hops == nullptr) {
        return ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED;
    }
    if (traceroute != nullptr) {
        *traceroute = hops;
    }
    return 0;
}

int zudiag_tracert_layout_add_unresolved(cJSON *collector_object,
                                         const zudiag_tracert_unresolved_list *unresolved) {
    if (collector_object == nullptr) {
        return -1;
    }
    // The list is built on its own and attached as the last step, so that deleting it on a failure
    // leaves the collector object unchanged.
    cJSON *list = cJSON_CreateArray();
    if (list == nullptr) {
        return -1;
    }
    const int32_t count = unresolved == nullptr ? 0 : unresolved->count;
    for (int32_t i = 0; i < count && i < ZUDIAG_TRACERT_MAX_UNRESOLVED; ++i) {
        cJSON *item = cJSON_CreateObject();
        // A failed append leaves the item with this function. It is deleted and set to null so
        // that the test below takes the same way out as a failed creation.
        if (item != nullptr && !cJSON_AddItemToArray(list, item)) {
            cJSON_Delete(item);
            item = nullptr;
        }
        // Once in the list, the item goes with it.
        if (item == nullptr ||
            cJSON_AddStringToObject(item, "host", unresolved->entries[i].host) == nullptr ||
            cJSON_AddStringToObject(item, "error", unresolved->entries[i].error) == nullptr) {
            cJSON_Delete(list);
            return -1;
        }
    }
    if (!cJSON_AddItemToObject(collector_object, "unresolved", list)) {
        cJSON_Delete(list);
        return -1;
    }
    return 0;
}

int zudiag_tracert_layout_add_hop(cJSON *traceroute, int ttl, const char *ip,
                                  uint32_t roundtrip_millis) {
    if (traceroute == nullptr || ip == nullptr) {
        return -1;
    }
    cJSON *hop = cJSON_CreateObject();
    if (hop == nullptr) {
        return -1;
    }
    // The hop joins the array only after all its members are in, so the delete below cannot touch
    // anything the array owns.
    if (cJSON_AddNumberToObject(hop, "ttl", ttl) == nullptr ||
        cJSON_AddStringToObject(hop, "ip", ip) == nullptr ||
        cJSON_AddNumberToObject(hop, "roundtrip_millis", roundtrip_millis) == nullptr ||
        !cJSON_AddItemToArray(traceroute, hop)) {
        cJSON_Delete(hop);
        return -1;
    }
    return 0;
}

int zudiag_tracert_layout_add_list(const char *log_name, cJSON *traceroute,
                                   const zudiag_tracert_recorded_list *list, const char *ip) {
    // A missing list is reported as a failure at hop limit 1, because 0 would mean success.
    if (list == nullptr) {
        return 1;
    }
    if (!list->started) {
        zudiag_output("%s: time budget spent, %s not measured\n", log_name, ip);
        return 0;
    }
    // Hop limits count from 1 and the array from 0: a length of 3 writes hops[0] to hops[2] as 1
    // to 3. If the second fails, 2 is returned and the first stays in the array.
    for (int ttl = 1; ttl <= list->length && ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        const zudiag_tracert_recorded_hop *hop = &list->hops[ttl - 1];
        if (zudiag_tracert_layout_add_hop(traceroute, ttl, hop->ip, hop->roundtrip_millis) != 0) {
            return ttl;
        }
    }
    return 0;
}

cJSON *zudiag_tracert_layout_address_object(cJSON *servers, const zudiag_tracert_target *entry) {
    if (servers == nullptr || entry == nullptr) {
        return nullptr;
    }
    // The same two names that zudiag_tracert_layout_add_entry used lead back to the object. It
    // still belongs to servers, so the caller must not delete it.
    cJSON *host_member = cJSON_GetObjectItem(servers, entry->host);
    cJSON *object = host_member != nullptr ? cJSON_GetObjectItem(host_member, entry->ip) : nullptr;
    return cJSON_IsObject(object) ? object : nullptr;
}

namespace {

// A time in milliseconds, to the microsecond, so that it prints short.
double to_microsecond(double ms) {
    // For example 12.34567 becomes 12345.67, rounds to 12346 and comes back as 12.346.
    return std::round(ms * 1000.0) / 1000.0;
}

bool add_ms(cJSON *object, const char *name, double ms) {
    return cJSON_AddNumberToObject(object, name, to_microsecond(ms)) != nullptr;
}

// A percentage to a tenth.
double to_tenth(double percent) {
    // For example 33.333 becomes 333.33, rounds to 333 and comes back as 33.3.
    return std::round(percent * 10.0) / 10.0;
}

} // namespace

int zudiag_tracert_layout_add_hop_figures(cJSON *hop, const zudiag_quality_stats *stats,
                                          bool limits) {
    if (hop == nullptr || stats == nullptr) {
        return -1;
    }
    if (cJSON_AddNumberToObject(hop, "sent", stats->sent) == nullptr ||
        cJSON_AddNumberToObject(hop, "received", stats->received) == nullptr) {
        return -1;
    }
    // Answers can count as received without a usable time, so the test is on timed, not on
    // received. Without any time the members are left out, since a 0 would read as a measured
    // round trip.
    if (stats->timed > 0 && (!add_ms(hop, "best_ms", stats->best_ms) ||
                             !add_ms(hop, "avg_ms", zudiag_quality_mean_ms(stats)) ||
                             !add_ms(hop, "worst_ms", stats->worst_ms) ||
                             !add_ms(hop, "stdev_ms", zudiag_quality_stdev_ms(stats)))) {
        return -1;
    }
    // The member is absent, not false, for a router that is not limited.
    if (limits && cJSON_AddTrueToObject(hop, "limits_answers") == nullptr) {
        return -1;
    }
    return 0;
}

int zudiag_tracert_layout_add_quality(cJSON *address_object,
                                      const zudiag_quality_summary *summary) {
    if (address_object == nullptr || summary == nullptr) {
        return -1;
    }
    // The object is attached before it is filled, so after a failure the caller's object keeps a
    // partial "quality".
    cJSON *quality = cJSON_AddObjectToObject(address_object, "quality");
    if (quality == nullptr || cJSON_AddNumberToObject(quality, "sent", summary->sent) == nullptr ||
        cJSON_AddNumberToObject(quality, "received", summary->received) == nullptr) {
        return -1;
    }
    if (summary->received > 0 && (!add_ms(quality, "best_ms", summary->best_ms) ||
                                  !add_ms(quality, "p50_ms", summary->p50_ms) ||
                                  !add_ms(quality, "p95_ms", summary->p95_ms) ||
                                  !add_ms(quality, "worst_ms", summary->worst_ms) ||
                                  !add_ms(quality, "jitter_ms", summary->jitter_ms))) {
        return -1;
    }
    cJSON *series = cJSON_AddArrayToObject(quality, "series_ms");
    if (series == nullptr) {
        return -1;
    }
    for (int s = 0; s < summary->series_count && s < ZUDIAG_QUALITY_MAX_SERIES; ++s) {
        const double ms = summary->series_ms[s];
        // A negative value becomes a JSON null and keeps its place, so the points after it do not
        // move up. For example 10, -1, 12 is written as 10, null, 12.
        cJSON *value = ms < 0 ? cJSON_CreateNull() : cJSON_CreateNumber(to_microsecond(ms));
        if (value == nullptr || !cJSON_AddItemToArray(series, value)) {
            // Deleting null does nothing, so this covers a value that was not created as well as
            // one that was not appended.
            cJSON_Delete(value);
            return -1;
        }
    }
    return 0;
}

namespace {

// The destination's loss and its 95 % interval, in percent to a tenth:
// "loss_percent" and "loss_ci95".
bool add_loss_figures(cJSON *object, const zudiag_quality_verdict *verdict) {
    const double interval[2] = {to_tenth(verdict->ci_low), to_tenth(verdict->ci_high)};
    cJSON *ci = cJSON_CreateDoubleArray(interval, 2);
    // The array is attached last. Whichever step fails, ci is either null or still owned here, and
    // the delete below fits both.
    if (cJSON_AddNumberToObject(object, "loss_percent", to_tenth(verdict->loss_percent)) ==
            nullptr ||
        ci == nullptr || !cJSON_AddItemToObject(object, "loss_ci95", ci)) {
        cJSON_Delete(ci);
        return false;
    }
    return true;
}

// One problem of a verdict: {"kind", "from_hop", its figures, "text"}.
cJSON *problem_object(const zudiag_quality_verdict *verdict,
                      const zudiag_quality_problem *problem) {
    cJSON *object = cJSON_CreateObject();
    if (object == nullptr ||
        cJSON_AddStringToObject(object, "kind", zudiag_quality_kind_name(problem->kind)) ==
            nullptr ||
        cJSON_AddNumberToObject(object, "from_hop", problem->from_hop) == nullptr) {
        cJSON_Delete(object);
        return nullptr;
    }
    bool added = true;
    // The loss figures come from the verdict, not from the problem, so they equal the verdict's
    // own. Every other kind takes the figures of its own spread.
    if (problem->kind == ZUDIAG_QUALITY_LOSS) {
        added = add_loss_figures(object, verdict);
    } else {
        const zudiag_quality_spread &spread = problem->spread;
        added = add_ms(object, "p50_ms", spread.p50_ms) &&
                add_ms(object, "p95_ms", spread.p95_ms) &&
                add_ms(object, "worst_ms", spread.worst_ms) &&
                cJSON_AddNumberToObject(object, "slow_probes", spread.slow) != nullptr &&
                cJSON_AddNumberToObject(object, "probes", spread.probes) != nullptr;
    }
    if (!added || cJSON_AddStringToObject(object, "text", problem->text) == nullptr) {
        cJSON_Delete(object);
        return nullptr;
    }
    return object;
}

} // namespace

int zudiag_tracert_layout_add_verdict(cJSON *address_object,
                                      const zudiag_quality_verdict *verdict) {
    if (address_object == nullptr || verdict == nullptr) {
        return -1;
    }
    cJSON *object = cJSON_AddObjectToObject(address_object, "verdict");
    if (object == nullptr ||
        cJSON_AddStringToObject(object, "kind", zudiag_quality_kind_name(verdict->kind)) ==
            nullptr) {
        return -1;
    }
    // A from_hop of 0 or less names no hop and is left out.
    if (verdict->from_hop > 0 &&
        cJSON_AddNumberToObject(object, "from_hop", verdict->from_hop) == nullptr) {
        return -1;
    }
    if (verdict->has_loss && !add_loss_figures(object, verdict)) {
        return -1;
    }
    if (cJSON_AddStringToObject(object, "text", verdict->text) == nullptr) {
        return -1;
    }
    // The array is added even when there are no problems, so a reader finds it empty and not
    // missing.
    cJSON *problems = cJSON_AddArrayToObject(object, "problems");
    if (problems == nullptr) {
        return -1;
    }
    for (int k = 0; k < verdict->problem_count && k < ZUDIAG_QUALITY_MAX_PROBLEMS; ++k) {
        cJSON *problem = problem_object(verdict, &verdict->problems[k]);
        if (problem == nullptr || !cJSON_AddItemToArray(problems, problem)) {
            cJSON_Delete(problem);
            return -1;
        }
    }
    return 0;
}

void zudiag_tracert_progress(int finished, int total) {
    // The line names the address being traced: finished + 1, at most total.
    char text[96];
    // With 0 of 5 finished the line says 1 of 5; with 5 finished it stays at 5 of 5.
    const int shown = finished < total ? finished + 1 : total;
    std::snprintf(text, sizeof text, "Tracing the route to game server %d of %d", shown, total);
    // The count reported is finished, one behind the number in the text. Negative values become 0
    // before the cast, which would turn -1 into a huge unsigned number.
    zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, static_cast<uint64_t>(finished < 0 ? 0 : finished),
                    static_cast<uint64_t>(total < 0 ? 0 : total), text);
}

void zudiag_tracert_progress_window(int total, int seconds_left) {
    char text[96];
    std::snprintf(text, sizeof text, "Measuring the connection quality, %d s left",
                  seconds_left < 0 ? 0 : seconds_left);
    const uint64_t all = static_cast<uint64_t>(total < 0 ? 0 : total);
    // All addresses are done by now, so the count stays at its total and only the text changes.
    zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, all, all, text);
}

namespace {

// How many more descriptors the process may open; 0 when none.
int descriptor_room() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // The lowest free descriptor tells roughly how many are in use.
    const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) {
        return 0;
    }
    // Closed at once, so this descriptor is free again and counts as room in the result.
    close(lowest_free);
    // An unlimited or very large limit is cut to INT_MAX, so that the difference below fits an
    // int.
    const rlim_t cap = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX
                           ? static_cast<rlim_t>(INT_MAX)
                           : limit.rlim_cur;
    // The comparison comes first because rlim_t is unsigned and the difference would wrap if the
    // limit had been lowered under descriptors already open. With a limit of 256 and 10 as the
    // lowest free one, 246 remain: 10 to 255.
    return cap > static_cast<rlim_t>(lowest_free) ? static_cast<int>(cap - lowest_free) : 0;
}

} // namespace

int zudiag_tracert_probe_cap(int share, int most) {
    // A room of 246 with a share of 4 gives 61, which a most of 32 cuts to 32. A room of 3 gives
    // 0, which becomes 1 so that probes can still go one at a time. A share under 1 counts as 1,
    // which avoids dividing by zero.
    const int cap = descriptor_room() / (share < 1 ? 1 : share);
    if (cap < 1) {
        return 1;
    }
    return cap < most ? cap : most;
}

void zudiag_tracert_address_without_zone(const char *ip, char *out, size_t size) {
    if (size == 0) {
        return;
    }
    size_t n = 0;
    // The test n + 1 < size keeps one byte for the terminator. "fe80::1%eth0" gives "fe80::1", or
    // "fe80" when size is 5; a null ip gives an empty text.
    while (ip != nullptr && ip[n] != '\0' && ip[n] != '%' && n + 1 < size) {
        out[n] = ip[n];
        ++n;
    }
    out[n] = '\0';
}

bool zudiag_tracert_same_address(const char *answering, const char *target_ip) {
    if (answering == nullptr || target_ip == nullptr) {
        return false;
    }
    const char *zone = strchr(target_ip, '%');
    const size_t length = zone ? static_cast<size_t>(zone - target_ip) : strlen(target_ip);
    // The lengths must be equal too, or "fe80::12" would pass for "fe80::1". Only the target's
    // zone is cut, and the texts are compared as written, so both sides need the same numeric
    // spelling.
    return strlen(answering) == length && strncmp(answering, target_ip, length) == 0;
}

void zudiag_tracert_for_each_record(
    const cJSON *tracert,
    const std::function<void(const cJSON *server, const cJSON *record)> &visit) {
    const cJSON *servers =
        cJSON_IsObject(tracert) ? cJSON_GetObjectItemCaseSensitive(tracert, "servers") : nullptr;
    const cJSON *server = nullptr;
    size_t seen = 0;
    // The loop does nothing when servers is null, which covers a document that is no object or has
    // no such member.
    cJSON_ArrayForEach(server, servers) {
        if (!cJSON_IsObject(server) || server->string == nullptr) {
            continue;
        }
        const cJSON *record = nullptr;
        cJSON_ArrayForEach(record, server) {
            // The counter stands last so that only real records raise it; skipped members cost
            // nothing. Record 4096 is still visited, and from 4097 on the loops run to their end
            // without a visit.
            if (!cJSON_IsObject(record) || record->string == nullptr ||
                std::strcmp(record->string, "addresses") == 0 ||
                ++seen > ZUDIAG_TRACERT_RECORDS_MOST) {
                continue;
            }
            visit(server, record);
        }
    }
}
