// The report archive writer (see archive.h).
#include "report/archive.h"

#include "evidence/file_helpers.h"
#include "frame/output_log.h"
#include "frame/utf8_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int ZUDIAG_ARCHIVE_PERM = 0644;

void zudiag_archive_set_attributes(struct archive_entry *entry, const char *path, size_t size,
                                   time_t mtime) {
    archive_entry_set_pathname(entry, path);
    archive_entry_set_size(entry, (la_int64_t)size);
    if (mtime != 0) {
        archive_entry_set_mtime(entry, mtime, 0);
    }
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, ZUDIAG_ARCHIVE_PERM);
}

// Reads "YYYY-MM-DDTHH:MM:SSZ" back into seconds; 0 when it does not give six numbers.
time_t zudiag_archive_parse_modified(const char *modified, zudiag_archive_time_fn to_time) {
    if (modified == nullptr) {
        return 0;
    }
    struct tm calendar;
    memset(&calendar, 0, sizeof calendar);
    if (sscanf(modified, "%d-%d-%dT%d:%d:%dZ", &calendar.tm_year, &calendar.tm_mon,
               &calendar.tm_mday, &calendar.tm_hour, &calendar.tm_min, &calendar.tm_sec) != 6) {
        return 0;
    }
    // Shift in a wider type: a month or year at the edge of int must not overflow.
    long long month = (long long)calendar.tm_mon - 1;
    long long year = (long long)calendar.tm_year - 1900;
    if (month < INT_MIN || year < INT_MIN) {
        return 0;
    }
    calendar.tm_mon = (int)month;
    calendar.tm_year = (int)year;
    calendar.tm_isdst = -1;
    return to_time(&calendar);
}

// Writes one member: header, then data. who names the calling operation in
// its messages. A header that libarchive refuses leaves the archive sound
// (-1); once libarchive fails as a whole, or takes less than all the data, the
// archive is marked failed so that nothing more goes into it: a header whose
// data did not follow would be closed with zero bytes in its place.
int zudiag_archive_write_member(struct archive *archive, const char *who, const char *path,
                                const void *data, size_t size, time_t mtime) {
    struct archive_entry *entry = archive_entry_new();
    if (entry == nullptr) {
        return -1;
    }
    zudiag_archive_set_attributes(entry, path, size, mtime);
    int header = archive_write_header(archive, entry);
    archive_entry_free(entry);
    if (header == ARCHIVE_WARN) {
        // The header is written; the data must follow.
        const char *reason = archive_error_string(archive);
        zudiag_output("%s: archive_write_header() warned for %s: %s\n", who, path,
                      reason != nullptr ? reason : "no reason given");
    } else if (header != ARCHIVE_OK) {
        zudiag_output("%s: archive_write_header() failed for %s\n", who, path);
        if (header == ARCHIVE_FATAL) {
            archive_write_fail(archive);
            return ZUDIAG_ARCHIVE_BROKEN;
        }
        return -1;
    }
    // In pieces: libarchive counts a piece as fed to gzip even when it fails,
    // and the report archive reads that count to learn how well its input packs.
    const char *bytes = static_cast<const char *>(data);
    for (size_t done = 0; done < size;) {
        size_t piece = std::min(size - done, ZUDIAG_ARCHIVE_DATA_PIECE);
        if (archive_write_data(archive, bytes + done, piece) != (la_ssize_t)piece) {
            zudiag_output("%s: archive_write_data() failed for %s\n", who, path);
            archive_write_fail(archive);
            return ZUDIAG_ARCHIVE_BROKEN;
        }
        done += piece;
    }
    return 0;
}

} // namespace

struct archive *zudiag_archive_open_memory(void *region, size_t capacity, size_t *used,
                                           bool binary_names) {
    struct archive *archive = archive_write_new();
    if (archive == nullptr) {
        fputs("The report could not be started: out of memory for the archive writer.\n", stderr);
        return nullptr;
    }
    const char *failure = nullptr;
    if (archive_write_add_filter_gzip(archive) != ARCHIVE_OK) {
        failure = "The report could not be started: gzip compression is not available.\n";
    } else if (archive_write_set_format_pax_restricted(archive) != ARCHIVE_OK) {
        failure = "The report could not be started: the tar format is not available.\n";
    } else if (binary_names && archive_write_set_format_option(archive, "pax", "hdrcharset",
                                                               "BINARY") != ARCHIVE_OK) {
        failure = "The report could not be started: file names cannot be stored byte for "
                  "byte.\n";
    } else if (archive_write_open_memory(archive, region, capacity, used) != ARCHIVE_OK) {
        failure = "The report could not be started: its memory region was refused.\n";
    }
    if (failure != nullptr) {
        fputs(failure, stderr);
        archive_write_free(archive);
        return nullptr;
    }
    return archive;
}

bool zudiag_archive_name_is_ascii(const char *name) {
    for (const char *c = name; c != nullptr && *c != '\0'; c++) {
        if ((unsigned char)*c >= 0x80) {
            return false;
        }
    }
    return true;
}

char *zudiag_archive_normalize_path(const char *path) {
    if (path == nullptr) {
        return nullptr;
    }
    size_t length = strlen(path);
    char *copy = (char *)malloc(length + 1);
    if (copy == nullptr) {
        return nullptr;
    }
    size_t out = 0;
    for (size_t i = 0; i < length; i++) {
        char c = path[i] == '\\' ? '/' : path[i];
        if (c == '/' && out > 0 && copy[out - 1] == '/') {
            continue;
        }
        copy[out++] = c;
    }
    copy[out] = '\0';
    if (copy[0] == '/') {
        memmove(copy, copy + 1, out);
        out--;
    }
    if (out == 0) {
        free(copy);
        return nullptr;
    }
    const char *component = copy;
    while (true) {
        const char *end = strchr(component, '/');
        size_t component_length = end ? (size_t)(end - component) : strlen(component);
        if (component_length == 2 && component[0] == '.' && component[1] == '.') {
            free(copy);
            return nullptr;
        }
        if (end == nullptr) {
            break;
        }
        component = end + 1;
    }
    return copy;
}

int zudiag_archive_add_buffer(struct archive *archive, const char *path, const void *data,
                              size_t size, time_t mtime) {
    if (archive == nullptr || path == nullptr || data == nullptr) {
        return -1;
    }
    char *normalized = zudiag_archive_normalize_path(path);
    if (normalized == nullptr) {
        zudiag_output("zudiag_archive_add_buffer: rejected unsafe archive path '%s'\n", path);
        return -1;
    }
    int result = zudiag_archive_write_member(archive, "zudiag_archive_add_buffer", normalized, data,
                                             size, mtime);
    free(normalized);
    return result;
}

int zudiag_archive_add_printed_json(struct archive *archive, const cJSON *item, const char *path,
                                    time_t mtime) {
    if (item == nullptr) {
        return -1;
    }
    char *printed = cJSON_Print(item);
    if (printed == nullptr) {
        return -1;
    }
    // cJSON copies bytes of 0x80 and above into strings and names as they
    // are; only inside them can text that is not UTF-8 stand, and a
    // replacement there leaves the JSON's structure as it is.
    std::string_view text(printed);
    int result;
    if (zudiag_utf8_is_valid(text)) {
        result = zudiag_archive_add_buffer(archive, path, printed, text.size(), mtime);
    } else {
        std::string valid = zudiag_utf8_valid(text);
        result = zudiag_archive_add_buffer(archive, path, valid.data(), valid.size(), mtime);
    }
    cJSON_free(printed);
    return result;
}

int zudiag_archive_add_log_array(struct archive *archive, const cJSON *entries, const char *prefix,
                                 zudiag_archive_time_fn to_time) {
    return zudiag_archive_add_log_tails(archive, entries, prefix, to_time, nullptr);
}

int zudiag_archive_add_log_tails(struct archive *archive, const cJSON *entries, const char *prefix,
                                 zudiag_archive_time_fn to_time, const size_t *keep) {
    if (archive == nullptr || entries == nullptr || to_time == nullptr) {
        return -1;
    }
    int count = cJSON_GetArraySize(entries);
    if (count <= 0) {
        return 0;
    }
    const char *label = prefix != nullptr ? prefix : "(root)";
    bool skipped = false;
    for (int index = 0; index < count; index++) {
        const cJSON *item = cJSON_GetArrayItem(entries, index);
        // A file left out for its size has no bytes here; the errors member
        // names it.
        if (zudiag_posix_file_entry_left_out(item, nullptr)) {
            continue;
        }
        const char *key = item != nullptr ? item->string : nullptr;
        size_t size = 0;
        const char *contents = zudiag_posix_file_entry_bytes(item, &size);
        const char *modified = cJSON_GetStringValue(cJSON_GetObjectItem(item, "modified"));
        if (key == nullptr || contents == nullptr) {
            zudiag_output("zudiag_archive_add_log_array: skipping malformed entry #%d in %s\n",
                          index, label);
            skipped = true;
            continue;
        }
        // A cut entry keeps the end of its contents; one cut to nothing stays out.
        if (keep != nullptr && keep[index] < size) {
            if (keep[index] == 0) {
                continue;
            }
            contents += size - keep[index];
            size = keep[index];
        }
        char *path = zudiag_archive_log_member_name(prefix, key);
        if (path == nullptr) {
            zudiag_output("zudiag_archive_add_log_array: rejected unsafe path '%s'\n", key);
            skipped = true;
            continue;
        }
        int result =
            zudiag_archive_write_member(archive, "zudiag_archive_add_log_array", path, contents,
                                        size, zudiag_archive_parse_modified(modified, to_time));
        free(path);
        if (result == ZUDIAG_ARCHIVE_BROKEN) {
            return result;
        }
        skipped = skipped || result != 0;
    }
    return skipped ? 1 : 0;
}

char *zudiag_archive_log_member_name(const char *prefix, const char *key) {
    if (key == nullptr) {
        return nullptr;
    }
    if (prefix == nullptr || prefix[0] == '\0') {
        return zudiag_archive_normalize_path(key);
    }
    size_t joined_size = strlen(prefix) + strlen(key) + 2;
    char *joined = (char *)malloc(joined_size);
    if (joined == nullptr) {
        return nullptr;
    }
    snprintf(joined, joined_size, "%s/%s", prefix, key);
    char *path = zudiag_archive_normalize_path(joined);
    free(joined);
    return path;
}

int zudiag_archive_finish(struct archive *archive) {
    if (archive == nullptr) {
        return ZUDIAG_ARCHIVE_BROKEN;
    }
    // The close writes the end of the tar and of the gzip stream; when that
    // does not fit, the region holds no complete archive.
    int closed = archive_write_close(archive);
    archive_write_free(archive);
    return closed == ARCHIVE_OK || closed == ARCHIVE_WARN ? 0 : ZUDIAG_ARCHIVE_BROKEN;
}

int zudiag_archive_add_payload_string(struct archive *archive, const cJSON *object,
                                      const char *path) {
    const char *payload = cJSON_GetStringValue(cJSON_GetObjectItem(object, "payload"));
    if (payload == nullptr) {
        return -1;
    }
    return zudiag_archive_add_buffer(archive, path, payload, strlen(payload));
}
