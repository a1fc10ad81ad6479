// The network-test document from the patch server: the walk over its targets,
// the target table they fill and the traceroute result layout built from it,
// and the list of names that did not resolve described from it. Only IP
// literals reach the resolver (inet_pton decides), so no name is ever looked
// up; other target texts are counted and skipped, or handed over after the
// time budget (which looks nothing up).
//
// Input: the document as the patch server would send it.
#include "fuzz_support.h"
#include "network/networktest.h"
#include "network/tracert_targets.h"

#include <arpa/inet.h>
#include <strings.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct WalkState {
    zudiag_tracert_target_list list;
    int calls;
    int stop_after; // 0: never stop
};

bool ip_literal(const char *text) {
    unsigned char binary[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, binary) == 1 || inet_pton(AF_INET6, text, binary) == 1;
}

int add_literal_target(const char *target, void *user_data) {
    auto *state = static_cast<WalkState *>(user_data);
    FUZZ_CHECK(target != nullptr && target[0] != '\0');
    state->calls++;
    if (state->stop_after != 0 && state->calls >= state->stop_after) {
        return 1;
    }
    if (!ip_literal(target)) {
        return 0;
    }
    FUZZ_CHECK(zudiag_tracert_add_target("fuzz", target, &state->list) == 0);
    return 0;
}

void check_table(const zudiag_tracert_target *entries, int32_t count) {
    FUZZ_CHECK(count >= 0 && count <= ZUDIAG_TRACERT_MAX_TARGETS);
    for (int32_t i = 0; i < count; i++) {
        const zudiag_tracert_target &entry = entries[i];
        FUZZ_CHECK(fuzz_terminated_within(entry.host, sizeof entry.host));
        FUZZ_CHECK(fuzz_terminated_within(entry.ip, sizeof entry.ip));
        FUZZ_CHECK(entry.family == AF_INET || entry.family == AF_INET6);
        unsigned char binary[sizeof(in6_addr)];
        FUZZ_CHECK(inet_pton(entry.family, entry.ip, binary) == 1);
        for (int32_t k = 0; k < i; k++) {
            FUZZ_CHECK(strcmp(entries[k].host, entry.host) != 0 ||
                       strcmp(entries[k].ip, entry.ip) != 0);
        }
    }
}

// No two members of an object share a name, even in another letter case
// (JSON readers keep one of them; lookups here ignore case).
void check_names_unique(const cJSON *object) {
    for (const cJSON *a = object->child; a != nullptr; a = a->next) {
        for (const cJSON *b = a->next; b != nullptr; b = b->next) {
            FUZZ_CHECK(strcasecmp(a->string, b->string) != 0);
        }
    }
}

// Builds the layout for the table as both drivers do, with two hops per
// address, and checks its shape after a print and a parse.
void check_layout(const cJSON *document, const zudiag_tracert_target *entries, int32_t count) {
    zudiag_json_ptr collector(cJSON_CreateObject());
    FUZZ_CHECK(collector != nullptr);
    cJSON *servers = zudiag_tracert_layout_add_servers(collector.get());
    FUZZ_CHECK(servers != nullptr);
    for (int32_t i = 0; i < count; i++) {
        cJSON *traceroute = nullptr;
        FUZZ_CHECK(zudiag_tracert_layout_add_entry(servers, &entries[i], &traceroute) == 0);
        FUZZ_CHECK(traceroute != nullptr);
        FUZZ_CHECK(zudiag_tracert_layout_add_hop(traceroute, 1, "*", 0) == 0);
        FUZZ_CHECK(zudiag_tracert_layout_add_hop(traceroute, 2, entries[i].ip, 12) == 0);
    }
    zudiag_networktest_describe_servers(document, servers);

    char *printed = cJSON_PrintUnformatted(collector.get());
    FUZZ_CHECK(printed != nullptr);
    zudiag_json_ptr parsed(cJSON_Parse(printed));
    free(printed);
    FUZZ_CHECK(parsed != nullptr);
    const cJSON *printed_servers = cJSON_GetObjectItemCaseSensitive(parsed.get(), "servers");
    FUZZ_CHECK(cJSON_IsObject(printed_servers));
    check_names_unique(printed_servers);
    int records = 0;
    for (const cJSON *host = printed_servers->child; host != nullptr; host = host->next) {
        FUZZ_CHECK(cJSON_IsObject(host) && host->child != nullptr);
        check_names_unique(host);
        const cJSON *addresses = host->child;
        FUZZ_CHECK(strcmp(addresses->string, "addresses") == 0 && cJSON_IsArray(addresses));
        int host_records = 0;
        for (const cJSON *record = addresses->child; record != nullptr; record = record->next) {
            const cJSON *ip = record->child;
            FUZZ_CHECK(ip != nullptr && strcmp(ip->string, "ip") == 0 && cJSON_IsString(ip));
            const cJSON *family = ip->next;
            FUZZ_CHECK(family != nullptr && strcmp(family->string, "family") == 0 &&
                       family->next == nullptr);
            FUZZ_CHECK(cJSON_IsString(family) && (strcmp(family->valuestring, "ipv4") == 0 ||
                                                  strcmp(family->valuestring, "ipv6") == 0));
            host_records++;
        }
        // One per-address member with a two-hop "traceroute" per record;
        // the document's texts of the host, when it has "list".
        int per_address = 0;
        const cJSON *list = cJSON_GetObjectItemCaseSensitive(host, "list");
        FUZZ_CHECK(list == nullptr || (cJSON_IsString(list) &&
                                       (strcmp(list->valuestring, "GameServers") == 0 ||
                                        strcmp(list->valuestring, "ContentDeliveryNetwork") == 0)));
        for (const cJSON *member = addresses->next; member != nullptr; member = member->next) {
            if (strcmp(member->string, "list") == 0 || strcmp(member->string, "region") == 0 ||
                strcmp(member->string, "provider") == 0 || strcmp(member->string, "type") == 0) {
                FUZZ_CHECK(list != nullptr && cJSON_IsString(member));
                continue;
            }
            const cJSON *hops = cJSON_GetObjectItemCaseSensitive(member, "traceroute");
            FUZZ_CHECK(cJSON_IsArray(hops) && cJSON_GetArraySize(hops) == 2);
            per_address++;
        }
        FUZZ_CHECK(per_address == host_records);
        records += host_records;
    }
    FUZZ_CHECK(records == count);
}

int walk(const cJSON *document, WalkState *state) {
    return zudiag_networktest_json_for_each_tracert_target(document, add_literal_target, state);
}

int add_late_target(const char *target, void *user_data) {
    FUZZ_CHECK(zudiag_tracert_add_target("fuzz", target, user_data) == 0);
    return 0;
}

// Every target handed over after the budget (none is looked up) is in the
// unresolved list, described as a server is: host and error first, then the
// document's list and, only with it, its texts.
void check_unresolved(const cJSON *document) {
    static zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t count = 0;
    static zudiag_tracert_unresolved_list unresolved;
    memset(&unresolved, 0, sizeof unresolved);
    zudiag_tracert_target_list late{entries, &count, 1, &unresolved};
    zudiag_networktest_json_for_each_tracert_target(document, add_late_target, &late);
    FUZZ_CHECK(count == 0);
    zudiag_json_ptr collector(cJSON_CreateObject());
    FUZZ_CHECK(zudiag_tracert_layout_add_unresolved(collector.get(), &unresolved) == 0);
    cJSON *list = cJSON_GetObjectItemCaseSensitive(collector.get(), "unresolved");
    zudiag_networktest_describe_unresolved(document, list);
    FUZZ_CHECK(cJSON_GetArraySize(list) == unresolved.count);
    for (const cJSON *item = list->child; item != nullptr; item = item->next) {
        check_names_unique(item);
        const cJSON *host = item->child;
        FUZZ_CHECK(host != nullptr && strcmp(host->string, "host") == 0);
        FUZZ_CHECK(host->next != nullptr && strcmp(host->next->string, "error") == 0);
        const cJSON *facts = host->next->next;
        if (facts == nullptr) {
            continue;
        }
        FUZZ_CHECK(strcmp(facts->string, "list") == 0 &&
                   (strcmp(facts->valuestring, "GameServers") == 0 ||
                    strcmp(facts->valuestring, "ContentDeliveryNetwork") == 0));
        for (const cJSON *fact = facts->next; fact != nullptr; fact = fact->next) {
            FUZZ_CHECK(cJSON_IsString(fact) && (strcmp(fact->string, "region") == 0 ||
                                                strcmp(fact->string, "provider") == 0 ||
                                                strcmp(fact->string, "type") == 0));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzBytes document_text(data, size);
    // The document in use for the run, as a fetch would have left it.
    const zudiag_json_ptr parsed(cJSON_ParseWithLength(document_text.chars(), document_text.size));
    const cJSON *document = parsed.get();

    static zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    memset(entries, 0, sizeof entries);
    int32_t count = 0;
    static zudiag_tracert_unresolved_list unresolved;
    memset(&unresolved, 0, sizeof unresolved);
    WalkState full{{entries, &count, 0, &unresolved}, 0, 0};
    const int walked = walk(document, &full);
    FUZZ_CHECK(walked == 0 || walked == -1);
    if (document == nullptr) {
        FUZZ_CHECK(walked == -1 && full.calls == 0);
    }
    check_table(entries, count);
    // IP literals only: nothing fails to resolve.
    FUZZ_CHECK(unresolved.count == 0);
    check_layout(document, entries, count);
    check_unresolved(document);

    // A callback that stops at the k-th target sees exactly k calls.
    static zudiag_tracert_target scratch[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t scratch_count = 0;
    const int stop_after = static_cast<int>(size % 5) + 1;
    WalkState stopped{{scratch, &scratch_count, 0, nullptr}, 0, stop_after};
    const int stopped_walk = walk(document, &stopped);
    FUZZ_CHECK(stopped.calls == std::min(stop_after, full.calls));
    if (full.calls >= stop_after) {
        FUZZ_CHECK(stopped_walk == -1);
    } else {
        FUZZ_CHECK(stopped_walk == walked);
    }
    return 0;
}
