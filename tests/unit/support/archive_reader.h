// Reads a gzip-compressed tar from memory back with libarchive, for the tests
// of the archive writer and of the report archive.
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
