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
