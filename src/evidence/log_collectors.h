// Collectors of the newest game and launcher log files under $HOME.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Releases a buffer of the whole-file reader (malloc).
struct zudiag_free_deleter {
    void operator()(char *bytes) const {
        free(bytes);
    }
};

// One log file as read: its name in its folder (any bytes), its modification
// time and its bytes. A file left out for its size has no bytes: size says
// how large it was, so that the report can name it.
struct zudiag_log_file {
    std::string name;
    int64_t modified = 0; // seconds since the epoch, UTC
    uint64_t size = 0;    // bytes of the file; those held when not left out
    bool leftOut = false;
    // The file's bytes, zero bytes included, with a terminator after them;
    // null when left out.
    std::unique_ptr<char, zudiag_free_deleter> bytes;
};

// At most this many regular files of a directory are considered.
constexpr int ZUDIAG_LOG_MAX_CANDIDATES = 192;
// At most this many of the newest files are read.
constexpr int ZUDIAG_LOG_MAX_FILES = 5;
// A file with more bytes than this is left out.
constexpr size_t ZUDIAG_LOG_MAX_FILE_SIZE = 104857600;

// Both add to files one record per file read, newest first, and a left-out
// record (logged "<collector>: <name> left out: N bytes, over
// the limit of 104857600") per file left out for its size.
// 0: done (possibly empty); 1: HOME is not set; 2: the directory cannot be
// opened (or is a symbolic link).
// Only regular files count: symbolic links are neither followed nor read.
// "$HOME/" + the build setting ZUDIAG_GAME_LOG_DIR ("Library/Logs/Tarrowind")
int32_t zudiag_collect_tarrowind_logs(std::vector<zudiag_log_file> *files);
// "$HOME/" + ZUDIAG_LAUNCHER_LOG_DIR ("Library/Logs/quendal-games-launcher/logs")
int32_t zudiag_collect_launcher_logs(std::vector<zudiag_log_file> *files);

// Adds the file at path (relative to the open folder, or AT_FDCWD) to files
// as a record under name. The file is
// opened once without blocking and without following a symbolic link, and
// its type, time and size are taken from the open file. Returns 1 when added;
// 2 when it is a regular file of more than ZUDIAG_LOG_MAX_FILE_SIZE bytes
// (then or by the end of the read), added as a left-out record; 0 when left
// out otherwise (a link, anything but a regular file, or it cannot be opened
// or read).
int zudiag_log_add_file(std::vector<zudiag_log_file> *files, int folder, const char *path,
                        const char *name);
