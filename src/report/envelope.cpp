/*
 * Turns a finished run into the body of an error-report upload and sends it. The run's evidence
 * and the report's identity become four JSON lines, the head, which is copied to end right where
 * the archive begins, so that both go out as one block. The archive must be complete before the
 * head is built, because the last line states its length. The request is then set up on a curl
 * handle, and the post adds the body, performs the transfer and logs how it ended. An upload watch
 * attached to the handle changes how the body is fed and which outcome is logged.
 */
#include "report/envelope.h"

#include "evidence/file_helpers.h"
#include "frame/json_ptr.h"
#include "frame/output_log.h"
#include "evidence/system_probes.h"
#include "frame/runtime_args.h"
#include "frame/utf8_text.h"
#include "report/net_tags.h"

#include "zudiag_build_config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A 32-digit id with ".tar.gz" takes 39 characters and a terminator, 40 bytes; a longer id would
// be cut by snprintf.
constexpr size_t kAttachmentNameSize = 64;

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The player's names and the system's texts are any bytes; JSON text is UTF-8.
bool add_string(cJSON *object, const char *name, const char *value) {
    // A null value becomes an empty string, so the member is still present in the JSON. cJSON
    // copies the text, so the local string may go when this returns.
    std::string valid = zudiag_utf8_valid(value != nullptr ? value : "");
    return cJSON_AddStringToObject(object, name, valid.c_str()) != nullptr;
}

// cJSON holds numbers as double: byte counts are exact up to 2^53 and rounded beyond that.
bool add_number(cJSON *object, const char *name, double value) {
    return cJSON_AddNumberToObject(object, name, value) != nullptr;
}

// What the traceroute says across players, as tags the server indexes, and
// the fingerprint that groups reports by it rather than by the message (which
// names the player).
bool add_tags(cJSON *event, const cJSON *tracert) {
    // The driver is appended before the tags are written and before the fingerprint is taken, so
    // both see the same list. A driver name that fails the value check is left out and is not an
    // error.
    zudiag_net_tags tags = zudiag_net_tags_of(tracert);
    const char *driver = zudiag_net_driver_of(tracert);
    if (driver != nullptr && zudiag_net_tag_value_valid(driver)) {
        tags.emplace_back("net.driver", driver);
    }
    cJSON *object = cJSON_AddObjectToObject(event, "tags");
    if (object == nullptr) {
        return false;
    }
    for (const auto &tag : tags) {
        if (!add_string(object, tag.first.c_str(), tag.second.c_str())) {
            return false;
        }
    }
    cJSON *fingerprint = cJSON_AddArrayToObject(event, "fingerprint");
    if (fingerprint == nullptr) {
        return false;
    }
    // The fingerprint is worked out from the tag list, not from the JSON object, and its parts
    // keep the order they are returned in.
    for (const std::string &part : zudiag_net_fingerprint(tags)) {
        cJSON *item = cJSON_CreateString(part.c_str());
        if (item == nullptr || !cJSON_AddItemToArray(fingerprint, item)) {
            // An item that was not attached still belongs to this function. cJSON_Delete accepts
            // null, so one branch serves both the failed creation and the failed attachment.
            cJSON_Delete(item);
            return false;
        }
    }
    return true;
}

// Stops at the first member that cannot be added and returns false. The half-filled event stays
// with the caller, whose zudiag_json_ptr frees it together with the objects attached to it.
bool fill_event(cJSON *event, const zudiag_run_evidence &evidence,
                const zudiag_envelope_report &report) {
    if (!add_string(event, "level", "warning") ||
        !add_string(event, "release", "diagtool@" ZUDIAG_VERSION) ||
        !add_string(event, "message", report.label)) {
        return false;
    }
    cJSON *user = cJSON_AddObjectToObject(event, "user");
    if (user == nullptr || !add_string(user, "id", report.userId) ||
        !add_string(user, "username", report.userName) ||
        !add_string(user, "ip_address", "{{auto}}") ||
        !add_string(user, "IPv4", evidence.publicIpv4.c_str()) ||
        !add_string(user, "IPv6", evidence.publicIpv6.c_str())) {
        return false;
    }
    cJSON *contexts = cJSON_AddObjectToObject(event, "contexts");
    if (contexts == nullptr) {
        return false;
    }
    const zudiag_system_facts &system = evidence.system;
    cJSON *device = cJSON_AddObjectToObject(contexts, "device");
    if (device == nullptr || !add_string(device, "arch", system.architecture) ||
        !add_number(device, "memory_size", (double)system.memoryBytes) ||
        !add_number(device, "free_memory", (double)system.freeMemoryBytes) ||
        !add_number(device, "usable_memory", (double)system.usableMemoryBytes) ||
        !add_number(device, "storage_size", (double)system.diskTotalBytes) ||
        !add_number(device, "free_storage", (double)system.diskFreeBytes) ||
        !add_number(device, "processor_count", (double)system.processorCount) ||
        !add_string(device, "cpu_description", system.cpu)) {
        return false;
    }
    cJSON *os = cJSON_AddObjectToObject(contexts, "os");
    if (os == nullptr || !add_string(os, "name", system.os)) {
        return false;
    }
    // When the run started, in RFC 3339 (UTC): a report sent by a later run
    // still carries its own time.
    char timestamp[32];
    zudiag_posix_format_iso8601_utc(evidence.started, timestamp, sizeof timestamp);
    return add_string(event, "timestamp", timestamp);
}

// The four head lines; the event with its tags and fingerprint when with_tags.
int build_head(const zudiag_run_evidence &evidence, const zudiag_envelope_report &report,
               bool with_tags, char *head, size_t head_size, size_t *head_length) {
    // Each document has its own owner, so an early return below frees all four whatever state they
    // are in.
    zudiag_json_ptr envelope_header(cJSON_CreateObject());
    zudiag_json_ptr item_header(cJSON_CreateObject());
    zudiag_json_ptr event(cJSON_CreateObject());
    zudiag_json_ptr attachment_header(cJSON_CreateObject());
    if (!envelope_header || !item_header || !event || !attachment_header) {
        return -1;
    }

    char attachment_name[kAttachmentNameSize];
    snprintf(attachment_name, sizeof attachment_name, "%s.tar.gz",
             report.reportId != nullptr ? report.reportId : "");

    // The chain runs left to right and ends at the first failure. Without with_tags the traceroute
    // is not looked at, which is what makes the second, shorter attempt possible.
    if (!add_string(envelope_header.get(), "event_id", report.reportId) ||
        !add_string(item_header.get(), "type", "event") ||
        !fill_event(event.get(), evidence, report) ||
        (with_tags && !add_tags(event.get(), evidence.tracert.get())) ||
        !add_string(attachment_header.get(), "type", "attachment") ||
        !add_string(attachment_header.get(), "filename", attachment_name) ||
        !add_string(attachment_header.get(), "content_type", "application/x-gzip") ||
        !add_number(attachment_header.get(), "length", (double)report.archiveLength)) {
        return -1;
    }

    // The two move together. An envelope header with a 32-digit id is 47 characters and a newline,
    // so after it cursor is 48 further on and 4096 bytes of room have become 4048. The next line
    // starts on the previous terminator and overwrites it.
    char *cursor = head;
    size_t remaining = head_size;
    // The order is the envelope's format: its own header, then each item's header before that
    // item's payload. The attachment header must be last because the archive bytes follow it
    // directly.
    const cJSON *lines[] = {envelope_header.get(), item_header.get(), event.get(),
                            attachment_header.get()};
    for (const cJSON *line : lines) {
        if (zudiag_cjson_append_line(&cursor, &remaining, line) != 0) {
            // head may hold some finished lines by now, but head_length is untouched, so the text
            // must not be used after a failure.
            return -1;
        }
    }
    *head_length = (size_t)(cursor - head);
    return 0;
}

} // namespace

std::string zudiag_get_event_label(const zudiag_runtime_args &options, const char *host) {
    char label[ZUDIAG_EVENT_LABEL_SIZE];
    // A null host is treated like an empty one, so the label still ends in a word.
    host = has_text(host) ? host : "unknown-machine";
    const char *target = g_zudiagPlatformTarget;
    const char *architecture = g_zudiagPlatformArchitecture;
    // The name as given: a user id alone leaves the anonymous form.
    const char *user_name = options.userName;
    size_t size = sizeof label;
    int written;
    // An empty name and the literal name "anonymous" both take the short form, which has no user
    // id in it.
    if (user_name[0] != '\0' && strcmp(user_name, "anonymous") != 0) {
        written = snprintf(label, size, "DiagReport %s %s %s (%s) %s", target, architecture,
                           user_name, zudiag_get_user_id(options), host);
    } else {
        written =
            snprintf(label, size, "DiagReport %s %s anonymous %s", target, architecture, host);
    }
    // A label longer than the field is cut to it.
    if (written < 0) {
        // Only an output error gives a negative result. For a label that was cut, snprintf returns
        // the length it would have needed, so the cut text is kept.
        label[0] = '\0';
    }
    // The cut is by bytes and may split a multi-byte character; add_string passes the label
    // through zudiag_utf8_valid when the event is built.
    label[size - 1] = '\0';
    return label;
}

zudiag_event_identity zudiag_event_identity_of(const zudiag_runtime_args &options,
                                               const char *host) {
    // The values follow the order of the struct's members. The strings are owned here, while
    // zudiag_envelope_report holds plain pointers, so an identity it points into must outlive the
    // building of the head.
    return {zudiag_get_event_label(options, host), zudiag_get_user_id(options),
            zudiag_get_username(options)};
}

int zudiag_cjson_append_line(char **cursor, size_t *remaining, const cJSON *item) {
    if (cursor == nullptr || remaining == nullptr || item == nullptr || *cursor == nullptr) {
        return -1;
    }
    // cJSON takes the room as an int; a larger count is simply capped.
    int room = *remaining > (size_t)INT32_MAX ? INT32_MAX : (int)*remaining;
    // The final 0 asks for compact output, which keeps the document on one line. The cast is
    // needed because cJSON takes a non-const pointer; printing does not change the item. On
    // failure the buffer may hold part of the text, but the cursor has not moved.
    if (!cJSON_PrintPreallocated(const_cast<cJSON *>(item), *cursor, room, 0)) {
        return -1;
    }
    size_t length = strlen(*cursor);
    // Two more bytes are needed, for the newline and the terminator. With 10 bytes left, a text of
    // 8 passes this check and leaves 1 byte, the one holding the terminator; a text of 9 is
    // refused.
    if (length + 2 > *remaining) {
        return -1;
    }
    (*cursor)[length] = '\n';
    (*cursor)[length + 1] = '\0';
    *cursor += length + 1;
    *remaining -= length + 1;
    return 0;
}

int zudiag_envelope_build_head(const zudiag_run_evidence &evidence,
                               const zudiag_envelope_report &report, char *head, size_t head_size,
                               size_t *head_length) {
    if (head == nullptr || head_length == nullptr) {
        return -1;
    }
    // The tags help support but are not the report: a head too long with them
    // (an echo service's long answer) goes without them.
    if (build_head(evidence, report, true, head, head_size, head_length) == 0) {
        return 0;
    }
    // A failure of the first attempt for whatever reason leads here, not just a lack of room. The
    // documents are made anew, since the first event already had its tags attached, and the lines
    // are written again from the start of head.
    return build_head(evidence, report, false, head, head_size, head_length);
}

// Sets everything but the body, which zudiag_post_envelope supplies, so this has to run first on
// the same handle.
struct curl_slist *zudiag_prepare_sentry_envelope_request(CURL *handle, const char *key,
                                                          zudiag_response_buffer *response,
                                                          curl_write_callback header_callback,
                                                          void *header_data) {
    curl_easy_setopt(handle, CURLOPT_URL, "https://" ZUDIAG_SENTRY_HOST "/api/11/envelope/");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // A slow uplink may take long, as long as the server keeps taking the body
    // (the upload's watch judges that, report/upload_watch.h).
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, ZUDIAG_UPLOAD_TIMEOUT_SECONDS);
    // This bounds the connection phase alone; that time also counts toward the limit for the whole
    // transfer.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, ZUDIAG_UPLOAD_CONNECT_TIMEOUT_SECONDS);
    zudiag_curl_apply_tls_defaults(handle);

    struct curl_slist *list =
        curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    if (list == nullptr) {
        return nullptr;
    }
    char auth[256];
    // A null key is sent as an empty one, and a line longer than the buffer is cut. The buffer may
    // be local because curl_slist_append copies the text.
    snprintf(auth, sizeof auth,
             "X-Sentry-Auth: Sentry sentry_key=%s,sentry_version=7,"
             "sentry_client=sentry.native/0.8.3",
             key != nullptr ? key : "");
    // On failure curl_slist_append returns null and leaves the old list as it was. Assigning
    // straight to list would lose the first header and leak it.
    struct curl_slist *extended = curl_slist_append(list, auth);
    if (extended == nullptr) {
        curl_slist_free_all(list);
        return nullptr;
    }
    list = extended;

    // curl keeps this pointer and does not copy the list, so freeing it before the transfer ends
    // would leave the handle reading freed memory. The same holds for response below.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, zudiag_write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, response);
    if (header_callback != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_callback);
    }
    if (header_data != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, header_data);
    }
    return list;
}

size_t zudiag_envelope_log_header(char *data, size_t size, size_t count, void * /*user*/) {
    // curl passes size as 1, so count is the number of bytes. The data has no terminator, hence
    // the precision, and it brings its own line end, hence no newline in the format.
    zudiag_output("HEADER %.*s", (int)count, data);
    // A return value other than the full byte count makes curl abort the transfer with a write
    // error.
    return size * count;
}

CURLcode zudiag_post_envelope(CURL *handle, const unsigned char *body, size_t size,
                              zudiag_response_buffer *response, long *status, const char *caller) {
    // With a watch, the body goes through it: its last bytes wait for the
    // commit point (report/upload_watch.h).
    zudiag_upload_watch *watch = zudiag_upload_watch_of(handle);
    if (watch != nullptr) {
        zudiag_upload_watch_body(watch, body, size);
    } else {
        // curl reads the body in place and makes no copy. The size has to be given because the
        // compressed archive may contain zero bytes, at which a measured string length would stop.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)size);
    }

    CURLcode result = zudiag_curl_perform(handle);
    long code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
        code = 0;
    }
    // A transfer that failed after an interim answer only (the server's
    // "100 Continue" before a large body, then a stall) got no answer.
    if (result != CURLE_OK && code >= 100 && code <= 199) {
        // A "100 Continue" followed by a stall thus ends as 0, for which zudiag_kept_should_keep
        // says yes; left at 100 it would say no. A failed transfer that did get a 503 keeps its
        // 503.
        code = 0;
    }
    *status = code;
    // Runs before the log lines below read the watch's fields, and gets the corrected code. The
    // pointer is null here when the handle has no watch.
    zudiag_upload_watch_ended(watch, result, code);
    // This line comes in addition to the outcome logged further down, so a committed upload leaves
    // two entries in the log.
    if (watch != nullptr && watch->committed) {
        if (watch->commitUntold) {
            zudiag_output("%s: the report's last %zu bytes went without waiting: what the server "
                          "acknowledged cannot be told here\n",
                          caller, ZUDIAG_UPLOAD_HELD_BYTES);
        } else {
            zudiag_output("%s: the report's last %zu bytes went once the server acknowledged the "
                          "rest, %lld ms after they were due\n",
                          caller, ZUDIAG_UPLOAD_HELD_BYTES,
                          (long long)(watch->commitMs - watch->commitDueMs));
        }
    }
    // The branches go from the most specific outcome to the most general. An abort with no
    // matching reason in the watch falls through to the plain curl error.
    const bool stopped_by_watch = result == CURLE_ABORTED_BY_CALLBACK && watch != nullptr;
    if (stopped_by_watch && watch->cancelled) {
        zudiag_output("%s: upload cancelled\n", caller);
        // A body shorter than the held amount was held back whole, so the count is capped at its
        // size.
        zudiag_output("%s: the server acknowledged %llu of %zu bytes; the last %zu never went\n",
                      caller, (unsigned long long)watch->pace.taken, size,
                      std::min(size, ZUDIAG_UPLOAD_HELD_BYTES));
    } else if (stopped_by_watch && watch->stopped == ZUDIAG_UPLOAD_STALLED) {
        zudiag_output("%s: upload stopped: the server took less than %llu bytes/s for %lld s "
                      "(%llu of %zu bytes taken)\n",
                      caller, (unsigned long long)ZUDIAG_UPLOAD_LOW_SPEED_LIMIT,
                      (long long)(ZUDIAG_UPLOAD_LOW_SPEED_MS / 1000),
                      (unsigned long long)watch->pace.taken, size);
    } else if (stopped_by_watch && watch->stopped == ZUDIAG_UPLOAD_ANSWER_LATE) {
        zudiag_output("%s: upload stopped: no answer within %lld s after the whole body (%s), "
                      "HTTP %li\n",
                      caller, (long long)(ZUDIAG_UPLOAD_ANSWER_MS / 1000),
                      watch->pace.takenWhole ? "which the server acknowledged" : "sent", code);
    } else if (watch != nullptr && watch->cancelledLate && result != CURLE_OK) {
        // A late cancel gets here only when the transfer failed as well; if the upload still
        // completed, it is logged as an ordinary answer below.
        zudiag_output("%s: cancelled after the report's last bytes went; the upload ended %s, "
                      "HTTP %li\n",
                      caller,
                      watch->pace.takenWhole ? "once the server acknowledged the whole body"
                                             : "without the server acknowledging the whole body",
                      code);
    } else if (result != CURLE_OK) {
        zudiag_output("%s: curl_easy_perform failed: %s, HTTP %li\n", caller,
                      curl_easy_strerror(result), code);
    } else {
        // CURLE_OK says that the exchange completed, not that the report was accepted: a 429 is
        // normally logged here too, so the caller has to look at the status.
        zudiag_output("%s: HTTP %li, response: %s\n", caller, code,
                      response->text != nullptr ? response->text : "");
    }
    return result;
}

unsigned char *zudiag_envelope_place_head(unsigned char *region, size_t room, const char *head,
                                          size_t head_length) {
    if (region == nullptr || head == nullptr || head_length > room) {
        return nullptr;
    }
    // With a room of 4096 and a head of 1000 bytes, the body starts at offset 3096 and ends at
    // 4096. The check above keeps this from pointing before region. The result lies inside region
    // and is not a block to free.
    unsigned char *body = region + room - head_length;
    // memmove allows head to lie in the same region, even overlapping its new place. The
    // terminator is not copied, as it would overwrite the archive's first byte.
    memmove(body, head, head_length);
    return body;
}
