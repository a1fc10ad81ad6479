// Whole-file reading, log-file entries and small single-value file readers.
//
// A log-file entry is one member of a collector object, keyed by the file's
// name, holding an object with three members in this order: "contents" (a
// string holding the file's bytes, zero bytes included, with a terminator
// after them), "modified" (the file's modification time in UTC,
// "%Y-%m-%dT%H:%M:%SZ", or "" when the time cannot be converted) and "length"
// (a number: how many bytes "contents" holds). A JSON printer stops at the
// first zero byte of "contents"; readers of the file's bytes take "length".
//
// A file left out for its size has a left-out entry instead: "modified",
// "length" (the file's size) and "left_out" (true), without "contents", so
// that the report can name it.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// Largest buffer the whole-file reader ever holds, terminator included; the
// largest readable file is two bytes shorter.
constexpr size_t ZUDIAG_READ_ENTIRE_FILE_LIMIT = 0x10000000;
// Capacity of the first buffer when the size of a stream cannot be learnt.
constexpr size_t ZUDIAG_READ_ENTIRE_FILE_INITIAL = 4097;

// Reads the whole file into one new zero-terminated heap buffer (malloc).
// 1: read, *buffer and *length stored, the caller frees the buffer;
// 0: the file could not be opened; -1: missing argument, memory or
// read failure, or the file is too large. On every result but 1 *buffer is
// null and *length (when given) 0. length may be null.
int zudiag_posix_read_entire_file(const char *path, char **buffer, size_t *length);

// The same from an open descriptor, read from where it stands to its end; the
// first buffer is sized from fstat when fd is a regular file. 1: read, as
// above; -1: bad arguments, memory or read failure (a descriptor without data
// in non-blocking mode included), or too large. The caller keeps fd.
int zudiag_posix_read_entire_fd(int fd, char **buffer, size_t *length);

// Adds a log-file entry for name to object, holding the length bytes of text
// (text[length] must be its terminator). Always takes text: on success the
// entry holds it, on every failure it has been released with cJSON_free.
// The text must come from the allocator cJSON releases with (malloc by
// default). Returns 0 when added, -1 otherwise.
int zudiag_posix_add_owned_file_entry(cJSON *object, const char *name, char *text, size_t length,
                                      int64_t modified);

// The bytes of a log-file entry: returns "contents" and stores their length,
// taken from "length" when the entry has one (a whole number from 0 to
// ZUDIAG_READ_ENTIRE_FILE_LIMIT), else the text up to its first zero byte.
// Returns null when "contents" is not a string or "length" is not such a
// number.
const char *zudiag_posix_file_entry_bytes(const cJSON *entry, size_t *length);

// Adds a left-out entry for name to object: a file of size bytes whose bytes
// are not taken. Returns 0 when added, -1 otherwise.
int zudiag_posix_add_left_out_file_entry(cJSON *object, const char *name, uint64_t size,
                                         int64_t modified);

// True when entry is a left-out entry; stores its "length" (when size is
// given and the length is a whole number of bytes, else 0).
bool zudiag_posix_file_entry_left_out(const cJSON *entry, uint64_t *size);

// Makes a string item whose value is text itself, not a copy; cJSON_Delete of
// the item releases text once. Returns null when the item cannot be allocated
// (or text is null); text then stays with the caller.
cJSON *cJSON_CreateStringOwned(char *text);

// Formats seconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" in UTC. Returns the
// number of characters written; 0 and an empty buffer (when size > 0) when
// the time cannot be converted or does not fit.
size_t zudiag_posix_format_iso8601_utc(int64_t seconds, char *buffer, size_t size);

// Trims text in place: leading white space and, with quotes, one quote
// character (either kind) after it; trailing white space and, with quotes,
// trailing quote characters of either kind. The first character is never
// removed by the trailing trim.
void zudiag_posix_trim_string(char *text, int quotes);

// Single-value readers: 1 (true) or 0 (false). All give 0 for a missing path
// or destination, a zero buffer size or a file that cannot be opened.
int zudiag_posix_try_simple_file(const char *path, char *buffer, size_t size, int quotes);
int zudiag_posix_try_keyvalue_file(const char *path, const char *key, char *buffer, size_t size,
                                   int quotes);
int zudiag_posix_try_read_hex_file(const char *path, unsigned int *value);
int zudiag_posix_try_read_int_file(const char *path, int *value);
int zudiag_posix_try_read_uint_file(const char *path, unsigned int *value);
int zudiag_posix_try_read_uint64_file(const char *path, unsigned long long *value);
int zudiag_posix_try_read_double_file(const char *path, double *value);
int zudiag_posix_try_read_hex_string_file(const char *path, char *buffer, size_t size);
