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

// Both fill result with one log-file entry (see file_helpers.h) per file read.
// 0: done (possibly empty); 1: HOME is not set; 2: the directory cannot be
// opened; 3: an entry could not be added.
// "$HOME/Library/Logs/Tarrowind"
int32_t zudiag_collect_tarrowind_logs(cJSON *result);
// "$HOME/Library/Logs/quendal-games-launcher/logs"
int32_t zudiag_collect_launcher_logs(cJSON *result);

// Adds the file at path to result as a log-file entry under name. The file is
// opened once without blocking, and its type, time and size are taken from the
// open file; anything but a regular file of at most ZUDIAG_LOG_MAX_FILE_SIZE
// bytes is left out. Returns 1 when added, 0 when left out (also when it cannot
// be opened or read), -1 when the entry could not be added.
int zudiag_log_add_file(cJSON *result, const char *path, const char *name);
