// Looking a report up on the error-reporting server (see view_lookup.h).
#include "viewer/view_lookup.h"

#include "transport/https_transport.h"
#include "viewer/view_digest.h"
#include "viewer/view_model.h"
#include "viewer/view_text.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimit = 1024; // bytes per second, over kLowSpeedTime
constexpr long kLowSpeedTime = 30;
constexpr long kTimeoutSeconds = 10 * 60;
constexpr size_t kSlugMost = 100;
constexpr size_t kTokenMost = 4096;
constexpr size_t kAttachmentIdMost = 20;

bool is_slug(std::string_view text) {
    return !text.empty() && text.size() <= kSlugMost &&
           std::all_of(text.begin(), text.end(),
                       [](char c) {
                           return std::isalnum((unsigned char)c) || c == '-' || c == '_' ||
                                  c == '.';
                       }) &&
           text != "." && text != "..";
}

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit((unsigned char)c) != 0; });
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return result;
}

struct HeaderListDeleter {
    void operator()(struct curl_slist *list) const {
        curl_slist_free_all(list);
    }
};

using Answer = zudiag_https_answer;

// One GET with the token; redirects are followed (HTTPS only) when asked.
// libcurl sends the Authorization header to the first host only, never to
// the host a redirect leads to (storage does not get the token). link, when
// given, gets the answer's "Link" header.
Answer get(const zudiag_view_lookup_settings &settings, const std::string &url, bool follow,
           size_t most, std::string *body, std::string *link = nullptr) {
    std::string authorization = "Authorization: Bearer " + settings.token;
    std::unique_ptr<struct curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, authorization.c_str()));
    // Nothing keeps the token but libcurl's own copy of the header list.
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (headers == nullptr) {
        Answer answer;
        answer.code = CURLE_OUT_OF_MEMORY;
        answer.error = "out of memory";
        return answer;
    }
    zudiag_https_get_rules rules;
    rules.total_seconds = kTimeoutSeconds;
    rules.connect_seconds = kConnectTimeoutSeconds;
    rules.slow_bytes = kLowSpeedLimit;
    rules.slow_seconds = kLowSpeedTime;
    rules.most = most;
    rules.follow = follow;
    rules.threaded = true; // the search fetches several reports at a time
    rules.user_agent = "QuendalDiagView";
    rules.headers = headers.get();
    rules.keep_header = link != nullptr ? "link" : nullptr;
    Answer answer = zudiag_https_get(url.c_str(), rules, body);
    if (link != nullptr) {
        *link = answer.header;
    }
    return answer;
}

// What a failed or unexpected answer means, as one line; ZUDIAG_VIEW_FETCHED
// for a 200 that arrived whole.
int judge(const Answer &answer, const char *what, std::string *why) {
    if (answer.over) {
        *why = std::string(what) + " is larger than the viewer reads";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    if (answer.code != CURLE_OK && answer.status == 0) {
        *why = "the server cannot be reached: " + zudiag_view_terminal_text(answer.error, 200);
        return ZUDIAG_VIEW_FETCH_UNREACHABLE;
    }
    if (answer.status == 401 || answer.status == 403) {
        *why = "the server refused the token (HTTP " + std::to_string(answer.status) + ")";
        return ZUDIAG_VIEW_FETCH_REFUSED;
    }
    if (answer.status == 404) {
        *why = "no such report: the server has no event with this ID";
        return ZUDIAG_VIEW_FETCH_NOT_FOUND;
    }
    if (answer.code != CURLE_OK) {
        *why = std::string(what) + " failed after HTTP " + std::to_string(answer.status) + ": " +
               zudiag_view_terminal_text(answer.error, 200);
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    if (answer.status != 200) {
        *why = std::string(what) + " was answered with HTTP " + std::to_string(answer.status);
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    return ZUDIAG_VIEW_FETCHED;
}

} // namespace

int zudiag_view_lookup_settings_from(const char *url, const char *org, const char *project,
                                     const char *token, zudiag_view_lookup_settings *settings,
                                     std::string *why) {
    auto empty = [](const char *value) { return value == nullptr || value[0] == '\0'; };
    if (empty(url) || empty(org) || empty(project) || empty(token)) {
        *why = "to look a report up, set SENTRY_URL, SENTRY_ORG, SENTRY_PROJECT and "
               "SENTRY_AUTH_TOKEN";
        return -1;
    }
    std::string_view address(url);
    if (lower(address.substr(0, 8)) != "https://" || address.size() == 8 ||
        std::any_of(address.begin(), address.end(), [](char c) {
            return (unsigned char)c <= 0x20 || (unsigned char)c >= 0x7F || c == '?' || c == '#';
        })) {
        *why = "SENTRY_URL must be an https:// address without spaces, query or fragment";
        return -1;
    }
    while (!address.empty() && address.back() == '/') {
        address.remove_suffix(1);
    }
    if (!is_slug(org) || !is_slug(project)) {
        *why = "SENTRY_ORG and SENTRY_PROJECT must be slugs (letters, digits, '-', '_', '.')";
        return -1;
    }
    std::string_view secret(token);
    if (secret.size() > kTokenMost || std::any_of(secret.begin(), secret.end(), [](char c) {
            return (unsigned char)c <= 0x20 || (unsigned char)c >= 0x7F;
        })) {
        *why = "SENTRY_AUTH_TOKEN holds characters that cannot stand in a request header";
        return -1;
    }
    settings->url = std::string(address);
    settings->org = org;
    settings->project = project;
    settings->token = token;
    return 0;
}

bool zudiag_view_is_report_id(std::string_view text) {
    return text.size() == 32 && is_hex(text);
}

std::string zudiag_view_attachments_url(const zudiag_view_lookup_settings &settings,
                                        std::string_view report_id) {
    return settings.url + "/api/0/projects/" + settings.org + "/" + settings.project + "/events/" +
           lower(report_id) + "/attachments/";
}

std::string zudiag_view_download_url(const zudiag_view_lookup_settings &settings,
                                     std::string_view report_id, std::string_view attachment_id) {
    return zudiag_view_attachments_url(settings, report_id) + std::string(attachment_id) +
           "/?download=1";
}

int zudiag_view_pick_attachment(std::string_view listing, std::string_view report_id,
                                zudiag_view_attachment *attachment, std::string *why) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
        cJSON_ParseWithLength(listing.data(), listing.size()), cJSON_Delete);
    if (!cJSON_IsArray(root.get())) {
        *why = "the server's list of attachments cannot be read";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    const std::string wanted = lower(report_id) + ".tar.gz";
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, root.get()) {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(item, "name");
        if (cJSON_IsString(name) && wanted == name->valuestring) {
            break;
        }
    }
    if (item == nullptr) {
        *why = "no such report: the event has no attachment " + wanted;
        return ZUDIAG_VIEW_FETCH_NOT_FOUND;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "id");
    const cJSON *size = cJSON_GetObjectItemCaseSensitive(item, "size");
    const cJSON *sha1 = cJSON_GetObjectItemCaseSensitive(item, "sha1");
    std::string id_text;
    if (cJSON_IsString(id)) {
        id_text = id->valuestring;
    } else if (cJSON_IsNumber(id) && id->valuedouble >= 0 && id->valuedouble < 1e15 &&
               id->valuedouble == std::floor(id->valuedouble)) {
        id_text = std::to_string((unsigned long long)id->valuedouble);
    }
    // The id goes into the download's path: digits only.
    if (id_text.empty() || id_text.size() > kAttachmentIdMost ||
        id_text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "the listing gives " + wanted + " no usable attachment id";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    if (!cJSON_IsNumber(size) || !(size->valuedouble >= 0) ||
        size->valuedouble != std::floor(size->valuedouble) || size->valuedouble > 1e15 ||
        !cJSON_IsString(sha1) || strlen(sha1->valuestring) != 40 || !is_hex(sha1->valuestring)) {
        *why = "the listing gives " + wanted + " no size and SHA-1 to check it against";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    attachment->id = id_text;
    attachment->size = (uint64_t)size->valuedouble;
    attachment->sha1 = lower(sha1->valuestring);
    return ZUDIAG_VIEW_FETCHED;
}

int zudiag_view_fetch_report(const zudiag_view_lookup_settings &settings,
                             std::string_view report_id, std::string *bytes, std::string *why) {
    bytes->clear();
    if (!zudiag_view_is_report_id(report_id)) {
        *why = "not a report ID";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    std::string listing;
    Answer answer = get(settings, zudiag_view_attachments_url(settings, report_id), false,
                        ZUDIAG_VIEW_JSON_MAX, &listing);
    int result = judge(answer, "the list of attachments", why);
    if (result != ZUDIAG_VIEW_FETCHED) {
        return result;
    }
    zudiag_view_attachment attachment;
    result = zudiag_view_pick_attachment(listing, report_id, &attachment, why);
    if (result != ZUDIAG_VIEW_FETCHED) {
        return result;
    }
    if (attachment.size > ZUDIAG_VIEW_INPUT_MAX) {
        *why = "the report is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) +
               ": it is not downloaded";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    // The download stops at the listed size: a byte more is a mismatch.
    answer = get(settings, zudiag_view_download_url(settings, report_id, attachment.id), true,
                 (size_t)attachment.size, bytes);
    if (answer.over) {
        *why = "the download does not match the listing: it is larger than the " +
               std::to_string(attachment.size) + " bytes listed, and was stopped there";
        bytes->clear();
        return ZUDIAG_VIEW_FETCH_MISMATCH;
    }
    result = judge(answer, "the download", why);
    if (result == ZUDIAG_VIEW_FETCH_NOT_FOUND) {
        *why = "no such report: its attachment cannot be downloaded (HTTP 404)";
    }
    if (result != ZUDIAG_VIEW_FETCHED) {
        bytes->clear();
        return result;
    }
    std::string sha1 = zudiag_view_sha1_hex(*bytes);
    if (bytes->size() != attachment.size || sha1 != attachment.sha1) {
        *why = "the download does not match the listing: " + std::to_string(bytes->size()) +
               " bytes with SHA-1 " + sha1 + ", listed as " + std::to_string(attachment.size) +
               " bytes with SHA-1 " + attachment.sha1;
        bytes->clear();
        return ZUDIAG_VIEW_FETCH_MISMATCH;
    }
    return ZUDIAG_VIEW_FETCHED;
}

std::string zudiag_view_event_url(const zudiag_view_lookup_settings &settings,
                                  std::string_view report_id) {
    if (!zudiag_view_is_report_id(report_id)) {
        return "";
    }
    return settings.url + "/organizations/" + settings.org + "/projects/" + settings.project +
           "/events/" + lower(report_id) + "/";
}

int zudiag_view_api_get(const zudiag_view_lookup_settings &settings, const std::string &url,
                        const char *what, std::string *body, std::string *link, std::string *why) {
    body->clear();
    Answer answer = get(settings, url, false, ZUDIAG_VIEW_JSON_MAX, body, link);
    int result = judge(answer, what, why);
    if (result == ZUDIAG_VIEW_FETCH_NOT_FOUND) {
        *why = std::string(what) +
               " was answered with HTTP 404: the server does not know the "
               "organization " +
               settings.org;
    } else if (result == ZUDIAG_VIEW_FETCH_FAILED && answer.status >= 400 && answer.status < 500) {
        // The server says what it did not like in its "detail".
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(
            cJSON_ParseWithLength(body->data(), body->size()), cJSON_Delete);
        const cJSON *detail = cJSON_GetObjectItemCaseSensitive(root.get(), "detail");
        if (cJSON_IsString(detail)) {
            *why += ": " + zudiag_view_terminal_text(detail->valuestring, 200);
        }
    }
    if (result != ZUDIAG_VIEW_FETCHED) {
        body->clear();
    }
    return result;
}
