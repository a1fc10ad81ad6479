// The report archive: a gzip-compressed restricted pax tar written by libarchive
// straight into a fixed memory region supplied by the caller.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cjson/cJSON.h>

#include <cstddef>
#include <ctime>

// Converts a broken-down UTC calendar time to seconds since the epoch (timegm).
typedef time_t (*zudiag_archive_time_fn)(struct tm *);

// Opens a writer on region[0, capacity); *used follows the compressed length and
// is final after the close. The caller closes and frees the handle
// (zudiag_archive_finish, or archive_write_close and archive_write_free).
// Returns null on failure, with the reason on standard error.
// binary_names sets the pax option hdrcharset=BINARY: names are stored byte
// for byte, without the conversion to UTF-8 that the C locale cannot make for
// bytes of 0x80 or more. It gives every member a pax extended header (which
// GNU tar warns about), so it is meant for archives with such names (see
// zudiag_archive_name_is_ascii). Without it, such a name still goes in byte for
// byte, but with a header warning.
struct archive *zudiag_archive_open_memory(void *region, size_t capacity, size_t *used,
                                           bool binary_names = false);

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

// Adds the indented print of item as a member, with every byte sequence that
// is not UTF-8 (a log file's name, a host name) replaced by U+FFFD, so that
// the member is valid JSON text. Returns as zudiag_archive_add_buffer.
int zudiag_archive_add_printed_json(struct archive *archive, const cJSON *item, const char *path,
                                    time_t mtime = 0);

// Adds every log-file entry of entries (an object keyed by file name, see
// evidence/file_helpers.h) as members under prefix (null or "" for the top
// level), each holding the entry's bytes by their length; left-out entries
// (files left out for their size) add nothing. Returns 0 when all
// were written, 1 when some were left out (malformed, an unsafe name, or a
// header libarchive refused; each is logged and the others still follow), -1
// on bad arguments, ZUDIAG_ARCHIVE_BROKEN when the archive failed (the entries
// from that one on are missing).
int zudiag_archive_add_log_array(struct archive *archive, const cJSON *entries, const char *prefix,
                                 zudiag_archive_time_fn to_time);

// The same, archiving of entry i (in object order) only its last keep[i]
// bytes when it holds more, and nothing of it when keep[i] is 0; keep null
// archives every entry whole.
int zudiag_archive_add_log_tails(struct archive *archive, const cJSON *entries, const char *prefix,
                                 zudiag_archive_time_fn to_time, const size_t *keep);

// The member name of a log-file entry: "prefix/key" normalised (key alone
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

// Adds the string member "payload" of object as a member. Returns as
// zudiag_archive_add_buffer, and -1 when there is no such string.
int zudiag_archive_add_payload_string(struct archive *archive, const cJSON *object,
                                      const char *path);
