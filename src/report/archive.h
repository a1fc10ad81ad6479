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
// is final after archive_write_close. The caller closes and frees the handle
// (archive_write_close, archive_write_free). Returns null on failure, with the
// reason on standard error.
struct archive *zudiag_archive_open_memory(void *region, size_t capacity, size_t *used);

// Adds one regular-file member (mode 0644, mtime 0) holding size bytes from data.
// data must be non-null even for size 0. Returns 0 or -1.
int zudiag_archive_add_buffer(struct archive *archive, const char *path, const void *data,
                              size_t size);

// Adds the indented print of item as a member. Returns 0 or -1.
int zudiag_archive_add_printed_json(struct archive *archive, const cJSON *item, const char *path);

// Adds every log-file entry of entries (an object keyed by file name, each value
// holding "contents" and "modified") as members under prefix (null or "" for the
// top level). Returns 0 when all were written, 1 when some were skipped as
// malformed or unsafe, -1 on bad arguments or a failed write (that entry and
// the later ones are missing).
int zudiag_archive_add_log_array(struct archive *archive, const cJSON *entries, const char *prefix,
                                 zudiag_archive_time_fn to_time);

// Returns a newly allocated member name: backslashes become slashes, runs of
// slashes collapse, one leading slash goes. Returns null for an empty result, a
// ".." component, or when memory runs out. The caller frees the result.
char *zudiag_archive_normalize_path(const char *path);

// Adds the string member "payload" of object as a member. Returns 0 or -1.
int zudiag_archive_add_payload_string(struct archive *archive, const cJSON *object,
                                      const char *path);
