// The report archive writer (see archive.h).
#include "report/archive.h"

#include "frame/output_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every member gets this mode, readable by all and writable by its owner; the mode of a file on
// disk is not carried over.
constexpr int ZUDIAG_ARCHIVE_PERM = 0644;

// Fills in what the tar header needs. The size must be the exact number of data bytes that will
// follow, since the header goes out before them.
void zudiag_archive_set_attributes(struct archive_entry *entry, const char *path, size_t size,
                                   time_t mtime) {
    archive_entry_set_pathname(entry, path);
    archive_entry_set_size(entry, (la_int64_t)size);
    // 0 stands for an unknown time and leaves the field unset.
    if (mtime != 0) {
        archive_entry_set_mtime(entry, mtime, 0);
    }
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, ZUDIAG_ARCHIVE_PERM);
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
        // Nothing has been written yet, so the archive stays usable for the next member.
        return -1;
    }
    zudiag_archive_set_attributes(entry, path, size, mtime);
    int header = archive_write_header(archive, entry);
    // The entry only describes the header, which has been dealt with by now, so it is freed here
    // once for all the paths below.
    archive_entry_free(entry);
    if (header == ARCHIVE_WARN) {
        // The header is written; the data must follow.
        const char *reason = archive_error_string(archive);
        // libarchive may have no text for an error, and a null must not reach %s.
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
    // With pieces of 64 KiB, for example, 150 KiB would go as 64, 64 and 22. An empty member skips
    // the loop and consists of its header alone.
    for (size_t done = 0; done < size;) {
        size_t piece = std::min(size - done, ZUDIAG_ARCHIVE_DATA_PIECE);
        // A short count is a failure just like a negative one, as the header has already promised
        // the full size.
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

// Sets up a gzip-compressed tar in the caller's region, stopping at the first step that fails. The
// order matters: the filter and format are chosen before the open, and the pax option needs its
// format to be set. libarchive keeps the region and used and updates used as it writes, so both
// must outlive the archive. The caller ends a returned archive with zudiag_archive_finish.
struct archive *zudiag_archive_open_memory(void *region, size_t capacity, size_t *used,
                                           bool binary_names, const char **why) {
    const char *failure = nullptr;
    struct archive *archive = archive_write_new();
    if (archive == nullptr) {
        failure = "out of memory for the archive writer";
    } else if (archive_write_add_filter_gzip(archive) != ARCHIVE_OK) {
        failure = "gzip compression is not available";
    } else if (archive_write_set_format_pax_restricted(archive) != ARCHIVE_OK) {
        failure = "the tar format is not available";
    } else if (binary_names && archive_write_set_format_option(archive, "pax", "hdrcharset",
                                                               "BINARY") != ARCHIVE_OK) {
        failure = "file names cannot be stored byte for byte";
    } else if (archive_write_open_memory(archive, region, capacity, used) != ARCHIVE_OK) {
        failure = "its memory region was refused";
    }
    if (failure != nullptr) {
        // All failures meet here, so each is logged and cleaned up in one place. The reason is a
        // string literal that the caller must not free, and why is left untouched on success.
        zudiag_output("zudiag_archive_open_memory: the report could not be started: %s\n", failure);
        if (why != nullptr) {
            *why = failure;
        }
        if (archive != nullptr) {
            archive_write_free(archive);
        }
        return nullptr;
    }
    return archive;
}

// A null or empty name counts as ASCII. The cast matters where char is signed, because a byte such
// as 0xC3 would then be negative and never reach 0x80.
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
        // Dropping a slash that follows a written slash leaves at most one at the front, so
        // removing a single character below is enough.
        if (c == '/' && out > 0 && copy[out - 1] == '/') {
            continue;
        }
        copy[out++] = c;
    }
    copy[out] = '\0';
    if (copy[0] == '/') {
        // out is the length with the leading slash, so moving that many bytes from the second one
        // takes the terminating null along.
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
        // Only a whole component of two dots is refused: logs/../x fails, while a..b and ... pass.
        // The check runs on the cleaned copy, so backslashes cannot hide a component from it.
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

// Null data is refused even when the size is 0, so an empty member needs a pointer to something. A
// path that cannot be normalized costs only this member, as nothing has been written by then.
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

// Builds the name under which a log goes into the archive; the caller frees it. Surplus slashes
// where the parts meet do no harm: the prefix logs/ and the key \net\a.log give logs/net/a.log.
char *zudiag_archive_log_member_name(const char *prefix, const char *key) {
    if (key == nullptr) {
        return nullptr;
    }
    if (prefix == nullptr || prefix[0] == '\0') {
        return zudiag_archive_normalize_path(key);
    }
    // The 2 is for the slash and the null: logs and a.log need 4 + 5 + 2 = 11 bytes.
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

// Frees the archive whatever the result, so the pointer must not be used afterwards. A warning
// from the close still counts as a complete archive.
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

namespace {

// Notes the first failure with what had been fed to gzip and made of it.
void note_failure(struct archive *archive, zudiag_archive_written *written) {
    // Only the first failure is recorded; a later one would overwrite its cause and its counts.
    if (!written->complete) {
        return;
    }
    written->complete = false;
    // Filter 0 counts the tar bytes before compression, and -1 the compressed bytes that went out.
    // They and the error text belong to the archive, so they must be taken before it is freed.
    written->fed = archive_filter_bytes(archive, 0);
    written->packed = archive_filter_bytes(archive, -1);
    const char *reason = archive_error_string(archive);
    snprintf(written->reason, sizeof written->reason, "%s",
             reason != nullptr ? reason : "no reason given");
}

} // namespace

// Packs the members in order and reports through written. A result of 0 means that the archive was
// closed whole, not that every member is in it: a member refused with -1 is skipped and the rest
// go on. Only a broken archive ends the loop.
int zudiag_archive_write_members(unsigned char *region, size_t capacity,
                                 const zudiag_archive_member *members, size_t count,
                                 bool binary_names, zudiag_archive_written *written) {
    *written = zudiag_archive_written{};
    const char *why = nullptr;
    struct archive *archive =
        zudiag_archive_open_memory(region, capacity, &written->length, binary_names, &why);
    if (archive == nullptr) {
        snprintf(written->reason, sizeof written->reason, "%s", why);
        return -1;
    }
    // Complete until a write fails as a whole.
    written->opened = true;
    written->complete = true;
    for (size_t i = 0; i < count && written->complete; i++) {
        const zudiag_archive_member &member = members[i];
        int result = 0;
        // The log is fetched when its turn comes, so it includes the messages written while
        // earlier members were packed. An empty log gets no member.
        if (member.diagnosticLog) {
            size_t length = 0;
            const char *text = zudiag_get_output_buffer(&length);
            if (length == 0) {
                continue;
            }
            if (member.logText) {
                const std::string rewritten = member.logText(std::string_view(text, length));
                result = zudiag_archive_add_buffer(archive, member.name, rewritten.data(),
                                                   rewritten.size(), member.mtime);
            } else {
                result =
                    zudiag_archive_add_buffer(archive, member.name, text, length, member.mtime);
            }
        } else if (member.logFile) {
            // This way skips the normalizing, so the name must already be in its final form.
            result =
                zudiag_archive_write_member(archive, "zudiag_archive_add_log_array", member.name,
                                            member.data, member.size, member.mtime);
        } else {
            result = zudiag_archive_add_buffer(archive, member.name, member.data, member.size,
                                               member.mtime);
        }
        if (result == ZUDIAG_ARCHIVE_BROKEN) {
            note_failure(archive, written);
        }
    }
    if (written->complete) {
        // The close's own output is not counted yet; the planner's allowance
        // for what gzip holds back covers it.
        written->fed = archive_filter_bytes(archive, 0);
        written->packed = archive_filter_bytes(archive, -1);
    }
    bool was_complete = written->complete;
    // The finish stands on the left so that it always runs; on the right, && would skip it after a
    // failure and the archive would never be freed.
    written->complete = zudiag_archive_finish(archive) == 0 && was_complete;
    // Only a failure of the close itself gets this reason; an earlier one keeps the reason already
    // noted.
    if (was_complete && !written->complete) {
        snprintf(written->reason, sizeof written->reason, "the end of the archive did not fit");
    }
    return written->complete ? 0 : -1;
}
