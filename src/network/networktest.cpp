// The network-test document: the fetch, the compiled-in fallback, and the
// walk that hands out the traceroute targets in a fixed order.
#include "network/networktest.h"

#include "frame/output_log.h"
#include "frame/progress.h"
#include "transport/https_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

// The largest answer taken for the document (the operators' is a few KiB).
constexpr size_t ZUDIAG_NETWORKTEST_ANSWER_MOST = 16 * 1024 * 1024;

cJSON *zudiag_networktest_json_fetch_remote(const char *url) {
    zudiag_https_get_rules rules;
    rules.total_seconds = 10;
    rules.most = ZUDIAG_NETWORKTEST_ANSWER_MOST;
    rules.follow = true; // to another verified HTTPS server only, never to plain HTTP
    rules.stop_on_cancel = true;
    std::string response;
    const zudiag_https_answer answer = zudiag_https_get(url, rules, &response);

    cJSON *document = nullptr;
    if (answer.code != CURLE_OK) {
        zudiag_output("zudiag_networktest_json_fetch_remote: failed. CURLcode=%s\n",
                      curl_easy_strerror(answer.code));
    } else if (answer.status != 200) {
        zudiag_output("zudiag_networktest_json_fetch_remote: failed. HTTP=%li\n", answer.status);
    } else if (!response.empty()) {
        document = cJSON_ParseWithLength(response.data(), response.size());
    }
    return document;
}

// Both log lines state that the remote fetch failed, so a call belongs only after such a failure.
cJSON *zudiag_networktest_json_parse_fallback(const unsigned char *text, uint64_t size) {
    cJSON *document = nullptr;
    if (text != nullptr && size != 0) {
        document = cJSON_ParseWithLength(reinterpret_cast<const char *>(text), (size_t)size);
    }
    if (document != nullptr) {
        zudiag_output("networktest_json: remote fetch failed, using fallback\n");
    } else {
        zudiag_output("networktest_json: remote fetch failed, local parse failed\n");
    }
    return document;
}

const char *zudiag_networktest_source(const zudiag_networktest &networktest) {
    if (networktest.document == nullptr) {
        return "";
    }
    return networktest.fetched ? "fetched" : "built in";
}

zudiag_networktest zudiag_networktest_fetch(const char *url) {
    zudiag_networktest networktest;
    zudiag_progress(ZUDIAG_PROGRESS_NETWORK_TEST, 0, 1, nullptr);
    networktest.document.reset(zudiag_networktest_json_fetch_remote(url));
    networktest.fetched = networktest.document != nullptr;
    if (networktest.fetched) {
        zudiag_output("networktest_json: successfully fetched remote\n");
    } else {
        networktest.document.reset(zudiag_networktest_json_parse_fallback(
            g_zudiag_networktest_json, g_zudiag_networktest_json_size));
    }
    zudiag_progress(ZUDIAG_PROGRESS_NETWORK_TEST, 1, 1, nullptr);
    return networktest;
}

namespace {

// Hands the member_name text of every object element of group to the callback.
// Returns 0 when the group is absent or fully walked, -1 when it is not an
// array or the callback stopped.
int walk_group(const cJSON *group, const char *member_name, zudiag_networktest_target_fn callback,
               void *user_data) {
    if (group == nullptr) {
        return 0;
    }
    if (!cJSON_IsArray(group)) {
        return -1;
    }
    for (const cJSON *element = group->child; element != nullptr; element = element->next) {
        // An unfit element is passed over and the walk goes on, whereas a group of the wrong type
        // ends it. One bad entry thus costs only itself.
        if (!cJSON_IsObject(element)) {
            continue;
        }
        const cJSON *target = cJSON_GetObjectItem(element, member_name);
        if (!cJSON_IsString(target) || target->valuestring == nullptr ||
            target->valuestring[0] == '\0') {
            continue;
        }
        if (callback(target->valuestring, user_data) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

int zudiag_networktest_json_for_each_tracert_target(const cJSON *document,
                                                    zudiag_networktest_target_fn callback,
                                                    void *user_data) {
    if (callback == nullptr || document == nullptr) {
        return -1;
    }
    const cJSON *game_servers = cJSON_GetObjectItem(document, "GameServers");
    const cJSON *content_delivery = cJSON_GetObjectItem(document, "ContentDeliveryNetwork");
    const cJSON *web_domains = cJSON_GetObjectItem(document, "WebDomains");

    if (walk_group(game_servers, "ip", callback, user_data) != 0 ||
        walk_group(content_delivery, "url", callback, user_data) != 0 ||
        walk_group(web_domains, "url", callback, user_data) != 0) {
        return -1;
    }
    return 0;
}

namespace {

// Adds to target (a server's member, or an item of the unresolved list) what
// a document's element says of it: "list", then the element's "region",
// "provider" and "type" texts. A target that has "list" already is left alone.
void describe(const cJSON *element, const char *list_name, cJSON *target) {
    if (!cJSON_IsObject(target) || cJSON_GetObjectItemCaseSensitive(target, "list") != nullptr ||
        cJSON_AddStringToObject(target, "list", list_name) == nullptr) {
        return;
    }
    for (const char *fact : {"region", "provider", "type"}) {
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(element, fact);
        if (cJSON_IsString(value) && value->valuestring != nullptr) {
            cJSON_AddStringToObject(target, fact, value->valuestring);
        }
    }
}

// The item of the unresolved list whose "host" is name (letter case ignored), or null.
cJSON *unresolved_item(cJSON *unresolved, const char *name) {
    for (cJSON *item = unresolved->child; item != nullptr; item = item->next) {
        const cJSON *host = cJSON_GetObjectItemCaseSensitive(item, "host");
        if (cJSON_IsString(host) && host->valuestring != nullptr &&
            strcasecmp(host->valuestring, name) == 0) {
            return item;
        }
    }
    return nullptr;
}

// Describes, for each element of group, the target it names: a member of the
// servers object, or an item of the unresolved list.
void describe_group(const cJSON *group, const char *list_name, const char *member_name,
                    cJSON *targets) {
    if (!cJSON_IsArray(group)) {
        return;
    }
    for (const cJSON *element = group->child; element != nullptr; element = element->next) {
        const cJSON *name = cJSON_GetObjectItem(element, member_name);
        if (!cJSON_IsObject(element) || !cJSON_IsString(name) || name->valuestring == nullptr) {
            continue;
        }
        describe(element, list_name,
                 cJSON_IsArray(targets) ? unresolved_item(targets, name->valuestring)
                                        : cJSON_GetObjectItem(targets, name->valuestring));
    }
}

void describe_targets(const cJSON *document, cJSON *targets) {
    describe_group(cJSON_GetObjectItem(document, "GameServers"), "GameServers", "ip", targets);
    describe_group(cJSON_GetObjectItem(document, "ContentDeliveryNetwork"),
                   "ContentDeliveryNetwork", "url", targets);
}

} // namespace

void zudiag_networktest_describe_servers(const cJSON *document, cJSON *servers) {
    if (cJSON_IsObject(servers) && document != nullptr) {
        describe_targets(document, servers);
    }
}

void zudiag_networktest_describe_unresolved(const cJSON *document, cJSON *unresolved) {
    if (cJSON_IsArray(unresolved) && document != nullptr) {
        describe_targets(document, unresolved);
    }
}
