// Looking a report up on the error-reporting server (see view_lookup.h).
#include "viewer/view_lookup.h"

#include "frame/json_ptr.h"
#include "viewer/view_digest.h"
#include "viewer/view_model.h"
#include "viewer/view_text.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Finds a report's archive on the server by its ID and downloads it in two requests: the event's
// list of attachments, then the attachment itself. The listing supplies the id for the second
// address, and the size and SHA-1 that the downloaded bytes must match. A stage that does not give
// ZUDIAG_VIEW_FETCHED ends the run with its own result, and *bytes is left empty on every failure.
// Report IDs are lowercased where they enter an address or attachment name, so either letter case
// may be given.
constexpr size_t kAttachmentIdMost = 20;

// An empty text passes, so callers check the length as well. The cast is needed because isxdigit
// is undefined for a negative char.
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

} // namespace

// Takes either letter case but no dashes: a UUID written with them has 36 bytes and is refused.
bool zudiag_view_is_report_id(std::string_view text) {
    return text.size() == 32 && is_hex(text);
}

// The ID goes into the path unescaped, so it must have passed zudiag_view_is_report_id first.
std::string zudiag_view_attachments_url(const zudiag_view_lookup_settings &settings,
                                        std::string_view report_id) {
    return settings.url + "/api/0/projects/" + settings.org + "/" + settings.project + "/events/" +
           lower(report_id) + "/attachments/";
}

// Extends the listing's address and relies on its trailing slash.
std::string zudiag_view_download_url(const zudiag_view_lookup_settings &settings,
                                     std::string_view report_id, std::string_view attachment_id) {
    return zudiag_view_attachments_url(settings, report_id) + std::string(attachment_id) +
           "/?download=1";
}

int zudiag_view_pick_attachment(std::string_view listing, std::string_view report_id,
                                zudiag_view_attachment *attachment, std::string *why) {
    zudiag_json_ptr root(cJSON_ParseWithLength(listing.data(), listing.size()));
    // Also catches a listing that did not parse, since cJSON_IsArray is false for null.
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
    // The loop leaves item null when it runs out of elements, so null means that no name matched.
    // With several matches the first is taken.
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
        // Below 1e15, which is under 2^53, a double holds every whole number exactly, so 4711
        // becomes "4711" with no rounding.
        id_text = std::to_string((unsigned long long)id->valuedouble);
    }
    // The id goes into the download's path: digits only.
    if (id_text.empty() || id_text.size() > kAttachmentIdMost ||
        id_text.find_first_not_of("0123456789") != std::string::npos) {
        *why = "the listing gives " + wanted + " no usable attachment id";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    // Written as !(x >= 0) so that NaN is refused too; x < 0 would be false for it. The upper
    // bound keeps the later cast to uint64_t exact, and 40 is the length of a SHA-1 in hex.
    if (!cJSON_IsNumber(size) || !(size->valuedouble >= 0) ||
        size->valuedouble != std::floor(size->valuedouble) || size->valuedouble > 1e15 ||
        !cJSON_IsString(sha1) || strlen(sha1->valuestring) != 40 || !is_hex(sha1->valuestring)) {
        *why = "the listing gives " + wanted + " no size and SHA-1 to check it against";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    // Filled only after all checks, so a failure leaves *attachment as it was.
    attachment->id = id_text;
    attachment->size = (uint64_t)size->valuedouble;
    attachment->sha1 = lower(sha1->valuestring);
    return ZUDIAG_VIEW_FETCHED;
}

int zudiag_view_fetch_report(const zudiag_view_lookup_settings &settings,
                             std::string_view report_id, std::string *bytes, std::string *why) {
    bytes->clear();
    // Comes before any address is built from the ID.
    if (!zudiag_view_is_report_id(report_id)) {
        *why = "not a report ID";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    std::string listing;
    zudiag_https_answer answer =
        zudiag_view_api_request(settings, zudiag_view_attachments_url(settings, report_id), false,
                                ZUDIAG_VIEW_JSON_MAX, &listing);
    int result = zudiag_view_api_judge(answer, "the list of attachments", why);
    if (result != ZUDIAG_VIEW_FETCHED) {
        return result;
    }
    zudiag_view_attachment attachment;
    result = zudiag_view_pick_attachment(listing, report_id, &attachment, why);
    if (result != ZUDIAG_VIEW_FETCHED) {
        return result;
    }
    // Decided from the listed size, so an oversized report costs no second request.
    if (attachment.size > ZUDIAG_VIEW_INPUT_MAX) {
        *why = "the report is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) +
               ": it is not downloaded";
        return ZUDIAG_VIEW_FETCH_FAILED;
    }
    // The download stops at the listed size: a byte more is a mismatch.
    answer = zudiag_view_api_request(settings,
                                     zudiag_view_download_url(settings, report_id, attachment.id),
                                     true, (size_t)attachment.size, bytes);
    // Tested before the answer is judged, so a transfer stopped at the limit is reported as a
    // mismatch with the listing.
    if (answer.over) {
        *why = "the download does not match the listing: it is larger than the " +
               std::to_string(attachment.size) + " bytes listed, and was stopped there";
        bytes->clear();
        return ZUDIAG_VIEW_FETCH_MISMATCH;
    }
    result = zudiag_view_api_judge(answer, "the download", why);
    // Replaces the reason only; the result is still returned below.
    if (result == ZUDIAG_VIEW_FETCH_NOT_FOUND) {
        *why = "no such report: its attachment cannot be downloaded (HTTP 404)";
    }
    if (result != ZUDIAG_VIEW_FETCHED) {
        bytes->clear();
        return result;
    }
    std::string sha1 = zudiag_view_sha1_hex(*bytes);
    // The size test catches a download that ended early. An empty hash would fail as well, since
    // the listed one has 40 digits.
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
    // Callers get an empty text, not an address, for something that is not a report ID.
    if (!zudiag_view_is_report_id(report_id)) {
        return "";
    }
    return settings.url + "/organizations/" + settings.org + "/projects/" + settings.project +
           "/events/" + lower(report_id) + "/";
}
