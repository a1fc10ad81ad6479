// Linux sources of the system probes: pure parsers of /proc/meminfo,
// /proc/cpuinfo and os-release text, and the small readers around them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Finds the line "key: <number> kB" and stores the number times 1024.
// Returns 0, or -1 when the line is missing or malformed, or overflows.
int zudiag_linux_parse_meminfo(std::string_view text, std::string_view key, uint64_t *bytes);
// Copies the first "model name" value, trimmed, with its terminator into
// buffer. Returns 0, or -1 when there is none (or it is empty) or it does
// not fit; the buffer is then untouched.
int zudiag_linux_parse_cpuinfo_model(std::string_view text, char *buffer, size_t size);
// Formats "NAME VERSION_ID" from os-release text (quotes removed), or NAME
// alone, or "Linux VERSION_ID" when only the version is there, cut to the
// buffer. Returns 0, or -1 (buffer untouched) when neither is present.
int zudiag_linux_parse_os_release(std::string_view text, char *buffer, size_t size);

// Readers: the same, on a file. The meminfo reader stores the sum of the
// values of count keys, all read from one snapshot of the file.
int zudiag_linux_read_meminfo(const char *path, const std::string_view *keys, size_t count,
                              uint64_t *bytes);
int zudiag_linux_read_cpuinfo_model(const char *path, char *buffer, size_t size);
int zudiag_linux_read_os_release(const char *path, char *buffer, size_t size);
