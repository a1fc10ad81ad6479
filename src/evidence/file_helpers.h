// Whole-file reading, the report's time format and small single-value file readers.
#pragma once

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
