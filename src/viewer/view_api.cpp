// The error-reporting server's web API (see view_api.h).
#include "viewer/view_api.h"

#include "frame/json_ptr.h"
#include "viewer/view_model.h"
#include "viewer/view_text.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace {

// Sends GET requests with the bearer token and turns each outcome into a result code and one line
// of text. The environment's values go through zudiag_view_lookup_settings_from first; the
// requests use the settings as they are and do not check them again. zudiag_view_api_request does
// the transfer, zudiag_view_api_judge sorts what came back, and zudiag_view_api_get joins the two
// for JSON and makes the message more exact.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedLimit = 1024; // bytes per second, over kLowSpeedTime
constexpr long kLowSpeedTime = 30;
constexpr long kTimeoutSeconds = 10 * 60;
constexpr size_t kSlugMost = 100;
constexpr size_t kTokenMost = 4096;

// The names "." and ".." pass the character test but are steps in a URL path, so they are refused
// separately.
bool is_slug(std::string_view text) {
    return !text.empty() && text.size() <= kSlugMost &&
           std::all_of(text.begin(), text.end(),
                       [](char c) {
                           // The cast is needed: isalnum is undefined for a negative char, such as
                           // a byte of UTF-8 text.
                           return std::isalnum((unsigned char)c) || c == '-' || c == '_' ||
                                  c == '.';
                       }) &&
           text != "." && text != "..";
}

struct HeaderListDeleter {
    void operator()(struct curl_slist *list) const {
        curl_slist_free_all(list);
    }
};

} // namespace

// libcurl sends the Authorization header to the first host only, never to the
// host a redirect leads to (storage does not get the token).
zudiag_https_answer zudiag_view_api_request(const zudiag_view_lookup_settings &settings,
                                            const std::string &url, bool follow, size_t most,
                                            std::string *body, std::string *link) {
    std::string authorization = "Authorization: Bearer " + settings.token;
    // curl_slist_append copies the string, which is why the local one can be overwritten straight
    // after.
    std::unique_ptr<struct curl_slist, HeaderListDeleter> headers(
        curl_slist_append(nullptr, authorization.c_str()));
    // Nothing keeps the token but libcurl's own copy of the header list.
    std::fill(authorization.begin(), authorization.end(), '\0');
    if (headers == nullptr) {
        zudiag_https_answer answer;
        // Shaped like a failed transfer, so callers need no separate path for it.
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
    // Only lent: the list is owned by headers, which lives until after the GET has returned.
    rules.headers = headers.get();
    rules.keep_header = link != nullptr ? "link" : nullptr;
    zudiag_https_answer answer = zudiag_https_get(url.c_str(), rules, body);
    if (link != nullptr) {
        *link = answer.header;
    }
    return answer;
}

int zudiag_view_api_judge(const zudiag_https_answer &answer, const char *what, std::string *why) {
    // The order of the tests decides the message. Size comes first, so an oversized answer is
    // named as such whatever its code or status.
    if (answer.over) {
        *why = std::string(what) + " is larger than the viewer reads";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    // Status 0 means that no HTTP answer arrived. With a status, a libcurl error is looked at only
    // after 401, 403 and 404, so a refusal whose body broke off is still a refusal.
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
    // Anything but 200 fails here, so a 204 or a redirect that was not followed does not pass as
    // fetched.
    if (answer.status != 200) {
        *why = std::string(what) + " was answered with HTTP " + std::to_string(answer.status);
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    return ZUDIAG_VIEW_FETCHED;
}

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
    if (address.size() <= 8 || strncasecmp(address.data(), "https://", 8) != 0 ||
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
    // A line break in the token would end the Authorization header and begin another, so only
    // visible ASCII is accepted, up to 4096 bytes.
    if (secret.size() > kTokenMost || std::any_of(secret.begin(), secret.end(), [](char c) {
            return (unsigned char)c <= 0x20 || (unsigned char)c >= 0x7F;
        })) {
        *why = "SENTRY_AUTH_TOKEN holds characters that cannot stand in a request header";
        return -1;
    }
    // Written only after every check has passed: on -1 the caller's settings are as they were.
    settings->url = std::string(address);
    settings->org = org;
    settings->project = project;
    settings->token = token;
    return 0;
}

int zudiag_view_api_get(const zudiag_view_lookup_settings &settings, const std::string &url,
                        const char *what, std::string *body, std::string *link, std::string *why) {
    body->clear();
    zudiag_https_answer answer =
        zudiag_view_api_request(settings, url, false, ZUDIAG_VIEW_JSON_MAX, body, link);
    int result = zudiag_view_api_judge(answer, what, why);
    // The judge's sentence for 404 speaks of a missing event, which does not fit a general query,
    // so it is replaced; the result code stays the same.
    if (result == ZUDIAG_VIEW_FETCH_NOT_FOUND) {
        *why = std::string(what) +
               " was answered with HTTP 404: the server does not know the "
               "organization " +
               settings.org;
    } else if (result == ZUDIAG_VIEW_FETCH_FAILED && answer.status >= 400 && answer.status < 500) {
        // The server says what it did not like in its "detail".
        zudiag_json_ptr root(cJSON_ParseWithLength(body->data(), body->size()));
        // A 400 with the detail "Invalid query" ends in "was answered with HTTP 400: Invalid
        // query". A body that is not JSON gives a null root, which cJSON's lookups accept, and the
        // message stays as it was.
        const cJSON *detail = cJSON_GetObjectItemCaseSensitive(root.get(), "detail");
        if (cJSON_IsString(detail)) {
            *why += ": " + zudiag_view_terminal_text(detail->valuestring, 200);
        }
    }
    // Comes after the detail was read from the body; callers never get an error answer as data.
    if (result != ZUDIAG_VIEW_FETCHED) {
        body->clear();
    }
    return result;
}
