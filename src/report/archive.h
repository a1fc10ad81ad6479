// The report archive: a gzip-compressed restricted pax tar written by libarchive
// straight into a fixed memory region supplied by the caller.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Opens a writer on region[0, capacity); *used follows the compressed length and
// is final after the close. The caller closes and frees the handle
// (zudiag_archive_finish, or archive_write_close and archive_write_free).
// Returns null on failure, with the reason in *why when why is given ("gzip
// compression is not available").
// binary_names sets the pax option hdrcharset=BINARY: names are stored byte
// for byte, without the conversion to UTF-8 that the C locale cannot make for
// bytes of 0x80 or more. It gives every member a pax extended header (which
// GNU tar warns about), so it is meant for archives with such names (see
// zudiag_archive_name_is_ascii). Without it, such a name still goes in byte for
// byte, but with a header warning.
struct archive *zudiag_archive_open_memory(void *region, size_t capacity, size_t *used,
                                           bool binary_names = false, const char **why = nullptr);

// True when name (null counts as ASCII) has no byte of 0x80 or more.
bool zudiag_archive_name_is_ascii(const char *name);

// Results of the add operations besides 0 (written): -1, that member was not
// written (bad arguments, an unsafe name, or libarchive refused its header)
// but the archive is sound and later members may follow; and
// ZUDIAG_ARCHIVE_BROKEN, libarchive failed as a whole (the region is full, or
// it gave up): the writer takes nothing more, and the region holds no
// complete archive, so it must be built again.
constexpr int ZUDIAG_ARCHIVE_BROKEN = -2;

// Member data goes to libarchive in pieces of at most this many bytes; when
// the archive fails, archive_filter_bytes(archive, 0) counts at most one piece
// that gzip did not take.
constexpr size_t ZUDIAG_ARCHIVE_DATA_PIECE = 256 * 1024;

// Adds one regular-file member (mode 0644) holding size bytes from data, with
// mtime as its modification time (0: none). data must be non-null even for
// size 0. Returns 0, -1 or ZUDIAG_ARCHIVE_BROKEN.
int zudiag_archive_add_buffer(struct archive *archive, const char *path, const void *data,
                              size_t size, time_t mtime = 0);

// One member as the report's plan lists it: its name (normalised, see
// zudiag_archive_normalize_path), its bytes and its time.
struct zudiag_archive_member {
    const char *name;
    const void *data; // size bytes; null only with diagnosticLog
    size_t size;
    time_t mtime; // 0: none
    bool logFile; // a log file: the diagnostic log names it as such
    // The diagnostic log as it stands when this member is written: lines
    // logged after it do not reach the archive.
    bool diagnosticLog;
    // With diagnosticLog: what the log's text becomes on its way in (the
    // report's pseudonyms); none: the text as it stands.
    std::function<std::string(std::string_view)> logText;
};

// What writing the members came to.
struct zudiag_archive_written {
    size_t length = 0; // bytes of archive in the region; the whole archive when complete
    bool complete = false;
    // The writer opened; when it did not, reason says why and no other
    // write into the region can do better.
    bool opened = false;
    // When it failed (the region is full): tar bytes handed to gzip and gzip
    // bytes made by then, and libarchive's reason.
    int64_t fed = 0;
    int64_t packed = 0;
    char reason[128] = {0};
};

// Writes the members in order into region[0, capacity) as one gzip
// compressed pax archive and closes it; binary_names as for
// zudiag_archive_open_memory. A member libarchive refuses alone is left out
// (logged) and the others follow; once the archive fails as a whole nothing
// more is written and the result is not complete. Returns 0 when the region
// holds the whole archive, -1 otherwise.
int zudiag_archive_write_members(unsigned char *region, size_t capacity,
                                 const zudiag_archive_member *members, size_t count,
                                 bool binary_names, zudiag_archive_written *written);

// The member name of a log file: "prefix/key" normalised (key alone
// when prefix is null or ""). Null when rejected; the caller frees it.
char *zudiag_archive_log_member_name(const char *prefix, const char *key);

// Closes and frees the writer. Returns 0 when the region now holds the whole
// archive (*used is its length), ZUDIAG_ARCHIVE_BROKEN when it does not (the
// close did not fit, or the archive had already failed).
int zudiag_archive_finish(struct archive *archive);

// Returns a newly allocated member name: backslashes become slashes, runs of
// slashes collapse, one leading slash goes. Returns null for an empty result, a
// ".." component, or when memory runs out. The caller frees the result.
char *zudiag_archive_normalize_path(const char *path);
