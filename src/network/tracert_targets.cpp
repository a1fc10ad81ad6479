// Traceroute target table and result layout shared by both drivers.
#include "network/tracert_targets.h"

#include "frame/output_log.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// Copies src into a field of size bytes, cut to size - 1 and always terminated.
void copy_field(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// True when an entry in use has exactly this host and this address. The host
// is compared as stored, i.e. cut to the field like the entry itself.
bool has_entry(const zudiag_tracert_target *entries, int32_t count, const char *host,
               const char *ip) {
    for (int32_t i = 0; i < count; ++i) {
        if (strncmp(entries[i].host, host, ZUDIAG_TRACERT_HOST_SIZE - 1) == 0 &&
            strcmp(entries[i].ip, ip) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int zudiag_tracert_add_target(const char *log_name, const char *target, void *context) {
    auto *list = static_cast<zudiag_tracert_target_list *>(context);
    if (list == nullptr || list->entries == nullptr || list->count == nullptr) {
        return -1;
    }
    if (target == nullptr || *list->count >= ZUDIAG_TRACERT_MAX_TARGETS) {
        return 0;
    }
    if (*list->count < 0) {
        // A corrupted count would index outside the table.
        return -1;
    }

    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    int rc = getaddrinfo(target, nullptr, &hints, &answers);
    if (rc != 0) {
        zudiag_output("%s: getaddrinfo(%s) failed: %s\n", log_name ? log_name : "tracert", target,
                      gai_strerror(rc));
        return 0;
    }

    for (const addrinfo *ai = answers; ai != nullptr && *list->count < ZUDIAG_TRACERT_MAX_TARGETS;
         ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)) {
            continue;
        }
        char ip[ZUDIAG_TRACERT_IP_SIZE];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST) !=
            0) {
            continue;
        }
        if (has_entry(list->entries, *list->count, target, ip)) {
            continue;
        }
        zudiag_tracert_target *entry = &list->entries[*list->count];
        copy_field(entry->host, sizeof(entry->host), target);
        copy_field(entry->ip, sizeof(entry->ip), ip);
        entry->family = ai->ai_family;
        *list->count += 1;
    }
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
    cJSON *member = cJSON_GetObjectItem(servers, host);
    if (member != nullptr) {
        return member;
    }
    member = cJSON_AddObjectToObject(servers, host);
    if (member == nullptr || cJSON_AddArrayToObject(member, "addresses") == nullptr) {
        return nullptr;
    }
    return member;
}

int zudiag_tracert_layout_add_entry(cJSON *servers, const zudiag_tracert_target *entry,
                                    cJSON **traceroute) {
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
    if (cJSON_AddStringToObject(record, "ip", entry->ip) == nullptr ||
        cJSON_AddStringToObject(record, "family", entry->family == AF_INET6 ? "ipv6" : "ipv4") ==
            nullptr ||
        !cJSON_AddItemToArray(addresses, record)) {
        cJSON_Delete(record);
        return ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED;
    }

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

int zudiag_tracert_layout_add_hop(cJSON *traceroute, int ttl, const char *ip,
                                  uint32_t roundtrip_millis) {
    if (traceroute == nullptr || ip == nullptr) {
        return -1;
    }
    cJSON *hop = cJSON_CreateObject();
    if (hop == nullptr) {
        return -1;
    }
    if (cJSON_AddNumberToObject(hop, "ttl", ttl) == nullptr ||
        cJSON_AddStringToObject(hop, "ip", ip) == nullptr ||
        cJSON_AddNumberToObject(hop, "roundtrip_millis", roundtrip_millis) == nullptr ||
        !cJSON_AddItemToArray(traceroute, hop)) {
        cJSON_Delete(hop);
        return -1;
    }
    return 0;
}
