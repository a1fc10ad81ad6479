// A report file read back to be sent as it is (see report_file.h). The
// check runs in two passes over the bytes: zlib inflates the whole gzip
// stream once, checking its checksum and length (libarchive's gzip reader
// does not), then libarchive reads the tar from memory member by member.
// Only system.json and tracert.json are kept; every other member's data is
// read through and dropped, so memory stays bounded whatever the file holds.
#include "report/report_file.h"

#include "evidence/file_helpers.h"
#include "evidence/log_collectors.h"
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/report_members.h"
#include "frame/utf8_text.h"
#include "transport/https_transport.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;
// A log file as packed: what its collector reads at most, with room for the
// report's pseudonyms, which may be longer than the values they replace.
constexpr uint64_t kLogFileMax = 4ull * ZUDIAG_LOG_MAX_FILE_SIZE;
// The diagnostic log as packed: its 64 KiB, with the same room.
constexpr uint64_t kDiagnosticLogMax = 16ull * ZUDIAG_OUTPUT_BUFFER_CAPACITY;
// All members unpacked: each at its largest, and the tar's own headers.
constexpr uint64_t kUnpackedMax = 2ull * ZUDIAG_LOG_MAX_FILES * kLogFileMax + kDiagnosticLogMax +
                                  4ull * ZUDIAG_REPORT_FILE_JSON_MAX;
constexpr char kNoHost[] = "unknown-machine";

std::string quoted(std::string_view name) {
    return "'" + zudiag_shown_text(name) + "'";
}

// Why the bytes are not one whole gzip stream of at most kUnpackedMax bytes
// unpacked, with nothing but zero bytes after it; "" when they are.
std::string gzip_problem(const unsigned char *bytes, size_t size) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        return "it could not be checked (out of memory)";
    }
    std::unique_ptr<unsigned char[]> out(new unsigned char[kPiece]);
    z.next_in = const_cast<Bytef *>(bytes);
    z.avail_in = (uInt)size;
    uint64_t unpacked = 0;
    std::string problem;
    for (;;) {
        z.next_out = out.get();
        z.avail_out = (uInt)kPiece;
        const int result = inflate(&z, Z_NO_FLUSH);
        unpacked += kPiece - z.avail_out;
        if (unpacked > kUnpackedMax) {
            problem = "it unpacks to more than " + std::to_string(kUnpackedMax) +
                      " bytes, more than a report holds";
        } else if (result == Z_STREAM_END) {
            if (!std::all_of(z.next_in, z.next_in + z.avail_in, [](Bytef b) { return b == 0; })) {
                problem = "there are bytes after the end of its gzip data";
            }
        } else if (result == Z_BUF_ERROR && z.avail_in == 0) {
            problem = "it is cut short: its gzip data ends too soon";
        } else if (result == Z_MEM_ERROR) {
            problem = "it could not be checked (out of memory)";
        } else if (result != Z_OK) {
            problem = std::string("its gzip data is damaged (") +
                      (z.msg != nullptr ? zudiag_shown_text(z.msg) : "no reason given") + ")";
        } else {
            continue;
        }
        break;
    }
    inflateEnd(&z);
    return problem;
}

struct ArchiveDeleter {
    void operator()(struct archive *archive) const {
        archive_read_free(archive);
    }
};

// The members a report has.
enum class Kind { none, tracert, system, errors, diagnostic_log, game_log, launcher_log };

Kind kind_of(std::string_view name) {
    // The program's member names never hold a backslash: it makes them slashes.
    if (name.find('\\') != std::string_view::npos) {
        return Kind::none;
    }
    if (name == ZUDIAG_MEMBER_TRACERT) {
        return Kind::tracert;
    }
    if (name == ZUDIAG_MEMBER_SYSTEM) {
        return Kind::system;
    }
    if (name == ZUDIAG_MEMBER_ERRORS) {
        return Kind::errors;
    }
    if (name == ZUDIAG_MEMBER_LOG) {
        return Kind::diagnostic_log;
    }
    if (zudiag_member_is_log_file(name, ZUDIAG_MEMBER_GAME_LOGS)) {
        return Kind::game_log;
    }
    return zudiag_member_is_log_file(name, ZUDIAG_MEMBER_LAUNCHER_LOGS) ? Kind::launcher_log
                                                                        : Kind::none;
}

// The most bytes the program writes of a member of that kind.
uint64_t size_cap(Kind kind) {
    switch (kind) {
    case Kind::game_log:
    case Kind::launcher_log:
        return kLogFileMax;
    case Kind::diagnostic_log:
        return kDiagnosticLogMax;
    default:
        return ZUDIAG_REPORT_FILE_JSON_MAX;
    }
}

// What the tar has shown so far.
struct Reading {
    std::set<std::string> names;
    size_t gameLogs = 0;
    size_t launcherLogs = 0;
    std::string system, tracert;
    bool hasSystem = false, hasTracert = false;
};

// Why a member is not one the program writes; "" when it is. Notes its name
// and counts it.
std::string member_problem(struct archive_entry *entry, Kind *kind, Reading *reading) {
    const char *stored = archive_entry_pathname(entry);
    if (stored == nullptr) {
        stored = archive_entry_pathname_utf8(entry);
    }
    const std::string_view name = stored != nullptr ? stored : "";
    if (name.empty()) {
        return "it holds a member without a name";
    }
    const std::string it = "it holds " + quoted(name);
    if (name[0] == '/') {
        return it + ", an absolute name";
    }
    if (zudiag_member_name_climbs(name)) {
        return it + ", a name with a \"..\" part";
    }
    if (archive_entry_hardlink(entry) != nullptr) {
        return it + ", a hard link";
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        break;
    case AE_IFLNK:
        return it + ", a symbolic link";
    case AE_IFDIR:
        return it + ", a folder";
    default:
        return it + ", a device or other special file";
    }
    *kind = kind_of(name);
    if (*kind == Kind::none) {
        return it + ", which is not a member of a report";
    }
    if (!reading->names.insert(std::string(name)).second) {
        return "it holds two members named " + quoted(name);
    }
    size_t *logs = *kind == Kind::game_log       ? &reading->gameLogs
                   : *kind == Kind::launcher_log ? &reading->launcherLogs
                                                 : nullptr;
    if (logs != nullptr && ++*logs > (size_t)ZUDIAG_LOG_MAX_FILES) {
        return "it holds more than " + std::to_string(ZUDIAG_LOG_MAX_FILES) + " files under " +
               (*kind == Kind::game_log ? ZUDIAG_MEMBER_GAME_LOGS : ZUDIAG_MEMBER_LAUNCHER_LOGS) +
               "/";
    }
    const uint64_t cap = size_cap(*kind);
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0 ||
        (uint64_t)archive_entry_size(entry) > cap) {
        return it + ", larger than the " + std::to_string(cap) + " bytes a report holds of it";
    }
    return "";
}

std::string archive_reason(struct archive *archive) {
    const char *text = archive_error_string(archive);
    return text != nullptr ? zudiag_shown_text(text) : "no reason given";
}

// Reads the current member's data: system.json and tracert.json into their
// text, any other through to its end. False, with why, when the tar breaks.
bool read_data(struct archive *archive, Kind kind, Reading *reading, std::string *why) {
    std::string *text = kind == Kind::system    ? &reading->system
                        : kind == Kind::tracert ? &reading->tracert
                                                : nullptr;
    if (text == nullptr) {
        if (archive_read_data_skip(archive) == ARCHIVE_OK) {
            return true;
        }
        *why = "its tar archive is damaged (" + archive_reason(archive) + ")";
        return false;
    }
    (kind == Kind::system ? reading->hasSystem : reading->hasTracert) = true;
    char piece[4096];
    for (;;) {
        const la_ssize_t n = archive_read_data(archive, piece, sizeof piece);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            *why = "its tar archive is damaged (" + archive_reason(archive) + ")";
            return false;
        }
        // The header's size was within its cap; the data cannot be longer.
        text->append(piece, (size_t)n);
    }
}

// Reads the tar's members; "" when every member is one a report has.
std::string tar_problem(const unsigned char *bytes, size_t size, Reading *reading) {
    std::unique_ptr<struct archive, ArchiveDeleter> archive(archive_read_new());
    if (archive == nullptr || archive_read_support_filter_gzip(archive.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(archive.get()) != ARCHIVE_OK) {
        return "it could not be checked (the archive reader could not be set up)";
    }
    // Opening reads the first header to tell the format.
    if (archive_read_open_memory(archive.get(), bytes, size) != ARCHIVE_OK) {
        return "it is gzip-compressed but not a tar archive";
    }
    for (size_t members = 0;; members++) {
        struct archive_entry *entry = nullptr;
        const int next = archive_read_next_header(archive.get(), &entry);
        if (next == ARCHIVE_EOF) {
            return "";
        }
        if (next < ARCHIVE_WARN && members == 0) {
            return "it is gzip-compressed but not a tar archive";
        }
        if (next < ARCHIVE_WARN) {
            return "its tar archive is damaged after " + std::to_string(members) + " members (" +
                   archive_reason(archive.get()) + ")";
        }
        Kind kind = Kind::none;
        std::string why = member_problem(entry, &kind, reading);
        if (!why.empty() || !read_data(archive.get(), kind, reading, &why)) {
            return why;
        }
    }
}

zudiag_json_ptr json_object(const std::string &text) {
    zudiag_json_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
    return root != nullptr && cJSON_IsObject(root.get()) ? std::move(root) : nullptr;
}

const char *text_member(const cJSON *facts, const char *name) {
    return cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(facts, name));
}

// Copies a recorded text into a field, cut at a character boundary.
void copy_text(char *field, size_t size, const char *text) {
    const std::string_view value = text != nullptr ? text : "";
    const size_t n = zudiag_utf8_cut(value, size - 1);
    memcpy(field, value.data(), n);
    field[n] = '\0';
}

// A recorded count of bytes; 0 when it is not a whole number a uint64_t holds.
uint64_t bytes_member(const cJSON *facts, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(facts, name);
    if (!cJSON_IsNumber(item)) {
        return 0;
    }
    const double value = cJSON_GetNumberValue(item);
    return std::isfinite(value) && value >= 0 && value < 18446744073709551616.0 ? (uint64_t)value
                                                                                : 0;
}

// A recorded public address, "" unless it is one address of its family.
std::string address_member(const cJSON *facts, const char *name, int family) {
    const char *text = text_member(facts, name);
    char address[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    return text != nullptr && zudiag_public_address_from_answer(family, 200, text, strlen(text),
                                                                address, sizeof address) == 0
               ? address
               : "";
}

// The recorded start ("2026-12-16T18:17:19Z") in seconds since the epoch;
// false unless it is a time in that form, written back the same.
bool recorded_time(const char *text, int64_t *seconds) {
    if (text == nullptr || strlen(text) != 20) {
        return false;
    }
    struct tm when {};
    int consumed = 0;
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &when.tm_year, &when.tm_mon, &when.tm_mday,
               &when.tm_hour, &when.tm_min, &when.tm_sec, &consumed) != 6 ||
        consumed != 20) {
        return false;
    }
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    const int64_t value = (int64_t)timegm(&when);
    char again[32];
    zudiag_posix_format_iso8601_utc(value, again, sizeof again);
    if (strcmp(again, text) != 0) {
        return false;
    }
    *seconds = value;
    return true;
}

} // namespace

int zudiag_report_file_read(const char *path, unsigned char *buffer, size_t max, size_t *size,
                            std::string *why) {
    *size = 0;
    // Not blocking: a pipe without a writer must not hold the run.
    zudiag_fd_guard fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (fd.fd < 0 || fstat(fd.fd, &status) != 0) {
        *why = std::string("it cannot be read (") + strerror(errno) + ")";
        return -1;
    }
    if (S_ISDIR(status.st_mode)) {
        *why = "it is a folder, not a report file";
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = "it is not a regular file";
        return -1;
    }
    const std::string too_large =
        "it is larger than " + std::to_string(max) + " bytes, the most a report can be";
    if ((uint64_t)status.st_size > max) {
        *why = too_large;
        return -1;
    }
    // It may have grown since: one byte more than max tells.
    size_t done = 0;
    while (done <= max) {
        const ssize_t n = read(fd.fd, buffer + done, max + 1 - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = std::string("it cannot be read (") + strerror(errno) + ")";
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += (size_t)n;
    }
    if (done > max) {
        *why = too_large;
        return -1;
    }
    *size = done;
    return 0;
}

zudiag_report_file zudiag_report_file_check(const unsigned char *bytes, size_t size) {
    zudiag_report_file file;
    if (size == 0 || bytes == nullptr) {
        file.why = "it is empty";
        return file;
    }
    if (size > ZUDIAG_REPORT_FILE_MAX) {
        file.why = "it is larger than " + std::to_string(ZUDIAG_REPORT_FILE_MAX) +
                   " bytes, the most a report can be";
        return file;
    }
    if (size < 2 || bytes[0] != 0x1f || bytes[1] != 0x8b) {
        file.why = "it is not a gzip-compressed tar archive";
        return file;
    }
    file.why = gzip_problem(bytes, size);
    if (!file.why.empty()) {
        return file;
    }
    Reading reading;
    file.why = tar_problem(bytes, size, &reading);
    if (!file.why.empty()) {
        return file;
    }
    if (!reading.hasSystem) {
        file.why = std::string("it has no ") + ZUDIAG_MEMBER_SYSTEM + ", which every report has";
        return file;
    }
    file.facts = json_object(reading.system);
    if (file.facts == nullptr) {
        file.why = std::string("its ") + ZUDIAG_MEMBER_SYSTEM + " is not a JSON object";
        return file;
    }
    if (reading.hasTracert) {
        file.tracert = json_object(reading.tracert);
        if (file.tracert == nullptr) {
            file.facts.reset();
            file.why = std::string("its ") + ZUDIAG_MEMBER_TRACERT + " is not a JSON object";
            return file;
        }
    }
    file.accepted = true;
    return file;
}

void zudiag_report_file_evidence(zudiag_report_file *file, int64_t now,
                                 zudiag_run_evidence *evidence) {
    const cJSON *facts = file->facts.get();
    if (!recorded_time(text_member(facts, "started"), &evidence->started)) {
        evidence->started = now;
    }
    zudiag_system_facts &system = evidence->system;
    system = zudiag_system_facts{};
    copy_text(system.os, sizeof system.os, text_member(facts, "os"));
    copy_text(system.cpu, sizeof system.cpu, text_member(facts, "cpu"));
    copy_text(system.architecture, sizeof system.architecture, text_member(facts, "architecture"));
    system.memoryBytes = bytes_member(facts, "memory_bytes");
    system.diskTotalBytes = bytes_member(facts, "disk_total_bytes");
    system.diskFreeBytes = bytes_member(facts, "disk_free_bytes");
    evidence->publicIpv4 = address_member(facts, "public_ipv4", AF_INET);
    evidence->publicIpv6 = address_member(facts, "public_ipv6", AF_INET6);
    evidence->tracert = std::move(file->tracert);
}

zudiag_event_identity zudiag_report_file_identity(const cJSON *facts,
                                                  const zudiag_runtime_args &options) {
    if (options.identityGiven) {
        return zudiag_event_identity_of(options, kNoHost);
    }
    // The recorded command line, read as the run that made the file read it.
    const cJSON *recorded_line = cJSON_GetObjectItemCaseSensitive(facts, "options");
    bool texts = cJSON_IsArray(recorded_line);
    const cJSON *given = texts ? recorded_line : nullptr;
    std::vector<std::string> args{"QuendalDiagTool"};
    const cJSON *arg = nullptr;
    cJSON_ArrayForEach(arg, given) {
        texts = texts && cJSON_IsString(arg);
        args.emplace_back(texts ? cJSON_GetStringValue(arg) : "");
    }
    std::vector<char *> argv;
    for (std::string &text : args) {
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);
    zudiag_runtime_args recorded;
    if (!texts || zudiag_runtime_args_parse((int)args.size(), argv.data(), &recorded, nullptr,
                                            true) != ZUDIAG_RUNTIME_ARGS_CONTINUE) {
        recorded = zudiag_runtime_args{};
    }
    return zudiag_event_identity_of(recorded, kNoHost);
}
