// Helpers of the tests of the archive writer and of the report archive:
// reading a gzip-compressed tar back from memory with libarchive, and data
// that does not compress.
#pragma once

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
