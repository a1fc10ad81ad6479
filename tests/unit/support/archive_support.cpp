/*
 * Supplies both ends of an archive test: content to put in, and the members read back out of the
 * finished archive. The functions share no state, so they can be called in any order. Each hands
 * its result back by value, with nothing for the caller to release by hand.
 */
#include "support/archive_support.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <cstring>
#include <random>

std::vector<QdtArchiveMember> qdt_read_archive(const void *data, size_t size, bool *complete) {
    std::vector<QdtArchiveMember> members;
    struct archive *reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    bool ok = archive_read_open_memory(reader, data, size) == ARCHIVE_OK;
    while (ok) {
        struct archive_entry *entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        // A mere warning from libarchive also ends the read here and makes it incomplete.
        if (r != ARCHIVE_OK) {
            ok = false;
            break;
        }
        QdtArchiveMember m{archive_entry_pathname(entry),          archive_entry_size(entry),
                           (int)archive_entry_mode(entry),         archive_entry_mtime(entry),
                           archive_entry_mtime_is_set(entry) != 0, {}};
        char block[16384];
        la_ssize_t n;
        while ((n = archive_read_data(reader, block, sizeof block)) > 0) {
            m.data.append(block, (size_t)n);
        }
        // A member whose data breaks off is dropped whole; the members before it are still
        // returned.
        if (n < 0) {
            ok = false;
            break;
        }
        members.push_back(m);
    }
    archive_read_free(reader);
    if (complete != nullptr) {
        *complete = ok;
    }
    return members;
}

std::string qdt_random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto &c : data) {
        // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on any
        // platform.
        c = (char)(generator() & 0xff);
    }
    return data;
}

zudiag_log_file qdt_log_file(const std::string &name, const std::string &data, int64_t modified) {
    zudiag_log_file file;
    file.name = name;
    file.modified = modified;
    file.size = data.size();
    // The extra byte holds the terminator, which file.size leaves out.
    char *bytes = (char *)malloc(data.size() + 1);
    memcpy(bytes, data.data(), data.size());
    bytes[data.size()] = '\0';
    file.bytes.reset(bytes);
    return file;
}
