// Helpers of the tests of the archive writer and of the report archive:
// reading a gzip-compressed tar back from memory with libarchive, data that
// does not compress, and log files as their collector reads them.
#pragma once

#include "evidence/log_collectors.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct QdtArchiveMember {
    std::string name;
    int64_t size;
    int mode;
    time_t mtime;
    bool has_mtime;
    std::string data;
};

// Every member in archive order. *complete (when given) is false when the
// reader stopped on an error instead of at the end of the archive.
std::vector<QdtArchiveMember> qdt_read_archive(const void *data, size_t size,
                                               bool *complete = nullptr);

// size bytes that do not compress (zero bytes included), the same for a seed.
std::string qdt_random_bytes(size_t size, unsigned seed);

// A log file as its collector reads it: name, modification time (seconds
// since the epoch; 1700000000 is 2023-11-14T22:13:20Z) and data, the bytes
// with a terminator after them.
zudiag_log_file qdt_log_file(const std::string &name, const std::string &data,
                             int64_t modified = 1700000000);
