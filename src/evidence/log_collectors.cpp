// Collectors of the newest game and launcher log files.
#include "evidence/log_collectors.h"

#include "evidence/file_helpers.h"
#include "frame/output_log.h"
#include "frame/progress.h"

#include "zudiag_build_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct zudiag_log_candidate {
    char name[256];
    int64_t modified; // when listed: orders the candidates
    int64_t size;     // when listed: a file over the limit is never opened
};

// qsort order: newer files first.
int compare_mtime(const void *left, const void *right) {
    int64_t a = static_cast<const zudiag_log_candidate *>(left)->modified;
    int64_t b = static_cast<const zudiag_log_candidate *>(right)->modified;
    return (b > a) - (b < a);
}

// Adds a record of a file left out for its size.
void add_left_out(std::vector<zudiag_log_file> *files, const char *name, uint64_t size,
                  int64_t modified) {
    zudiag_log_file file;
    file.name = name;
    file.modified = modified;
    file.size = size;
    file.leftOut = true;
    files->push_back(std::move(file));
}

// Names a file left out for its size in the diagnostic log.
void log_left_out(const char *collector, const char *name, uint64_t size) {
    zudiag_output("%s: %s left out: %llu bytes, over the limit of %zu\n", collector, name,
                  (unsigned long long)size, ZUDIAG_LOG_MAX_FILE_SIZE);
}

// Lists the regular files of the directory "$HOME" + suffix and adds the
// newest of them to files, reporting each file read as
// progress of step. collector names the collector in the diagnostic log.
int32_t collect_log_directory(std::vector<zudiag_log_file> *files, const char *collector,
                              const char *suffix, int step) {
    zudiag_progress(step, 0, 1, nullptr);
    const char *home = getenv("HOME");
    if (home == nullptr) {
        return 1;
    }
    char directory[1024];
    // A cut path would name some other directory; treat it as unopenable.
    int formatted = snprintf(directory, sizeof directory, "%s%s", home, suffix);
    if (formatted < 0 || (size_t)formatted >= sizeof directory) {
        return 2;
    }
    // The folder itself must not be a symbolic link either: a link named like
    // the log folder could hand any folder the player can read (~/.ssh) to the
    // report. Its files are then opened relative to this one open folder, so
    // nothing can swap the path between listing and reading.
    int folder = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            zudiag_output("%s: %s is not a folder (a symbolic link is not followed)\n", collector,
                          directory);
        }
        return 2;
    }
    DIR *listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return 2;
    }
    // Closes the folder (and its descriptor) on every return.
    struct ListingGuard {
        DIR *listing;
        ~ListingGuard() {
            closedir(listing);
        }
    } guard{listing};

    zudiag_log_candidate candidates[ZUDIAG_LOG_MAX_CANDIDATES];
    int count = 0;
    struct dirent *entry;
    while (count < ZUDIAG_LOG_MAX_CANDIDATES && (entry = readdir(listing)) != nullptr) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        zudiag_log_candidate &candidate = candidates[count];
        // A name cut to the record would name another file: skip the entry.
        int copied = snprintf(candidate.name, sizeof candidate.name, "%s", entry->d_name);
        if (copied < 0 || (size_t)copied >= sizeof candidate.name) {
            continue;
        }
        // A symbolic link is not followed: it could name any file the player
        // can read.
        struct stat status;
        if (fstatat(folder, candidate.name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        candidate.modified = (int64_t)status.st_mtim.tv_sec;
        candidate.size = (int64_t)status.st_size;
        count++;
    }
    if (count == 0) {
        return 0;
    }

    qsort(candidates, (size_t)count, sizeof candidates[0], compare_mtime);
    int reading = count < ZUDIAG_LOG_MAX_FILES ? count : ZUDIAG_LOG_MAX_FILES;
    for (int i = 0; i < reading; i++) {
        zudiag_progress(step, (uint64_t)i, (uint64_t)reading, nullptr);
        const zudiag_log_candidate &candidate = candidates[i];
        int added = 0;
        if (candidate.size > (int64_t)ZUDIAG_LOG_MAX_FILE_SIZE) {
            // Never opened: the listing's size and time name it.
            add_left_out(files, candidate.name, (uint64_t)candidate.size, candidate.modified);
            added = 2;
        } else {
            added = zudiag_log_add_file(files, folder, candidate.name, candidate.name);
        }
        if (added == 2) {
            log_left_out(collector, candidate.name, files->back().size);
        }
    }
    return 0;
}

} // namespace

int zudiag_log_add_file(std::vector<zudiag_log_file> *files, int folder, const char *path,
                        const char *name) {
    // Opened once, without waiting: whatever the path names by now (a FIFO
    // with no writer, another file), type, time, size and bytes all come from
    // this one open file. A symbolic link is not followed (the open fails),
    // so a link in a log folder cannot carry another file into the report.
    int fd = openat(folder, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return 0;
    }
    const int64_t modified = (int64_t)status.st_mtim.tv_sec;
    if (status.st_size > (off_t)ZUDIAG_LOG_MAX_FILE_SIZE) {
        close(fd);
        add_left_out(files, name, (uint64_t)status.st_size, modified);
        return 2;
    }
    char *text = nullptr;
    size_t length = 0;
    int got = zudiag_posix_read_entire_fd(fd, &text, &length);
    close(fd);
    if (got != 1) {
        return 0;
    }
    // It may have grown while it was read.
    if (length > ZUDIAG_LOG_MAX_FILE_SIZE) {
        free(text);
        add_left_out(files, name, length, modified);
        return 2;
    }
    zudiag_log_file file;
    file.name = name;
    file.modified = modified;
    file.size = length;
    file.bytes.reset(text);
    files->push_back(std::move(file));
    return 1;
}

int32_t zudiag_collect_tarrowind_logs(std::vector<zudiag_log_file> *files) {
    return collect_log_directory(files, "zudiag_collect_tarrowind_logs", "/" ZUDIAG_GAME_LOG_DIR,
                                 ZUDIAG_PROGRESS_GAME_LOGS);
}

int32_t zudiag_collect_launcher_logs(std::vector<zudiag_log_file> *files) {
    return collect_log_directory(files, "zudiag_collect_launcher_logs", "/" ZUDIAG_LAUNCHER_LOG_DIR,
                                 ZUDIAG_PROGRESS_LAUNCHER_LOGS);
}
