// Collectors of the newest game and launcher log files under $HOME.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// At most this many regular files of a directory are considered.
constexpr int ZUDIAG_LOG_MAX_CANDIDATES = 192;
// At most this many of the newest files are read.
constexpr int ZUDIAG_LOG_MAX_FILES = 5;
// A file with more bytes than this is left out.
constexpr size_t ZUDIAG_LOG_MAX_FILE_SIZE = 104857600;

// Both fill result with one log-file entry (see file_helpers.h) per file read,
// and a left-out entry (logged "<collector>: <name> left out: N bytes, over
// the limit of 104857600") per file left out for its size.
// 0: done (possibly empty); 1: HOME is not set; 2: the directory cannot be
// opened (or is a symbolic link); 3: an entry could not be added.
// Only regular files count: symbolic links are neither followed nor read.
// "$HOME/" + the build setting ZUDIAG_GAME_LOG_DIR ("Library/Logs/Tarrowind")
int32_t zudiag_collect_tarrowind_logs(cJSON *result);
// "$HOME/" + ZUDIAG_LAUNCHER_LOG_DIR ("Library/Logs/quendal-games-launcher/logs")
int32_t zudiag_collect_launcher_logs(cJSON *result);

// Adds the file at path (relative to the open folder, or AT_FDCWD) to result
// as a log-file entry under name. The file is
// opened once without blocking and without following a symbolic link, and
// its type, time and size are taken from the open file. Returns 1 when added;
// 2 when it is a regular file of more than ZUDIAG_LOG_MAX_FILE_SIZE bytes
// (then or by the end of the read), added as a left-out entry; 0 when left
// out otherwise (a link, anything but a regular file, or it cannot be opened
// or read); -1 when the entry could not be added.
int zudiag_log_add_file(cJSON *result, int folder, const char *path, const char *name);
