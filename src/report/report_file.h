// A report file that an earlier run wrote (-nosend -output), read back so
// that -send can send it as it is: the read of the file, the check of its
// bytes (outside input: pure and bounded), and the evidence and identity its
// event is built from.
#pragma once

#include "frame/json_ptr.h"
#include "frame/runtime_args.h"
#include "report/envelope.h"
#include "report/run_evidence.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Exit status of a -send whose file is not a report this program writes, or
// cannot be read (EX_DATAERR): nothing was sent.
constexpr int ZUDIAG_EXIT_NOT_A_REPORT = 65;

// The largest report file: the archive this build's upload takes.
constexpr size_t ZUDIAG_REPORT_FILE_MAX = ZUDIAG_UPLOAD_ARCHIVE_CAPACITY;

// The most bytes of tracert.json, system.json or the errors member.
constexpr size_t ZUDIAG_REPORT_FILE_JSON_MAX = 16u * 1024u * 1024u;

// What the check of a file's bytes found.
struct zudiag_report_file {
    bool accepted = false;
    // Refused: why, in words that follow "cannot send FILE: " ("it is not a
    // gzip-compressed tar archive"); printable ASCII, one line.
    std::string why;
    zudiag_json_ptr facts;   // accepted: its system.json, an object
    zudiag_json_ptr tracert; // accepted: its tracert.json, an object; null when it has none
};

// Reads the file at path into buffer, which holds max + 1 bytes, following a
// symbolic link the player named. Returns 0 with its length in *size, or -1
// with why in *why: it cannot be opened or read (with the system's reason),
// is a folder or anything else but a regular file, or holds more than max
// bytes (then it is not read).
int zudiag_report_file_read(const char *path, unsigned char *buffer, size_t max, size_t *size,
                            std::string *why);

// Checks that the size bytes are a report archive as this program writes
// one, at most ZUDIAG_REPORT_FILE_MAX bytes: one gzip stream whose checksum
// and length hold (nothing but zero bytes after it) around a tar whose
// members are regular files with the names a report has (tracert.json,
// system.json, the errors member and the diagnostic log once each,
// game_logs/<file> and launcher_logs/<file> at most ZUDIAG_LOG_MAX_FILES each,
// no folders below them), each within what the program writes of it, with a
// system.json and, when there is one, a tracert.json that are JSON objects.
// Refuses an empty file, absolute names, names with a ".." part, links,
// folders and devices. Pure: reads only the size bytes.
zudiag_report_file zudiag_report_file_check(const unsigned char *bytes, size_t size);

// The evidence an event is built from, from an accepted file: the run's
// start as system.json records it (now when it records none that reads),
// its os, cpu, architecture, memory and disk sizes, its public addresses
// (each only when it is one address of its family), and tracert.json (moved
// out of file). What system.json does not record stays unknown: free and
// usable memory 0, the processor count -1.
void zudiag_report_file_evidence(zudiag_report_file *file, int64_t now,
                                 zudiag_run_evidence *evidence);

// Who the event of a sent file names: the -id and -user of options when
// either was given; else those of the command line that system.json
// records, when it reads as a run's; else the defaults. The label names no
// host: the file records none, so it says "unknown-machine" in its place.
zudiag_event_identity zudiag_report_file_identity(const cJSON *facts,
                                                  const zudiag_runtime_args &options);
