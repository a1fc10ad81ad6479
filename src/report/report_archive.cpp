// The report's archive in the sender's region (see report_archive.h).
#include "report/report_archive.h"

#include "evidence/file_helpers.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/report_members.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The collectors whose log files go into the archive, in report order.
struct zudiag_log_source {
    const char *collector;
    const char *prefix;
};
constexpr zudiag_log_source kLogSources[] = {{"tarrowind_logs", ZUDIAG_MEMBER_GAME_LOGS},
                                             {"launcher_logs", ZUDIAG_MEMBER_LAUNCHER_LOGS}};

constexpr const char *kTracertMember = ZUDIAG_MEMBER_TRACERT;
constexpr const char *kErrorsMember = ZUDIAG_MEMBER_ERRORS;
constexpr const char *kFactsMember = ZUDIAG_MEMBER_SYSTEM;
constexpr const char *kLogMember = ZUDIAG_MEMBER_LOG;

// Room the budget leaves aside. gzip holds back output it has not flushed
// yet (its 64 KiB buffer and what deflate keeps), so a measurement taken
// while writing runs behind by up to this much.
constexpr int64_t kGzipHeldBack = 128 * 1024;
// libarchive hands the region whole blocks of this size but for the last.
constexpr size_t kOutputBlock = 10240;
// A member's pax extended header with its block, its ustar header, its padding.
constexpr size_t kMemberOverhead = 2048;
// Room for the words of one entry of the errors member beside its name.
constexpr size_t kCutEntryOverhead = 96;
// Each rebuild tries this share of the first budget; the last one has no log files.
constexpr double kBudgetShares[] = {1.0, 0.75, 0.5, 0.25};

// The log files of one collector and how much of each goes in.
struct zudiag_log_files {
    const cJSON *entries = nullptr;
    const char *prefix = nullptr;
    std::vector<size_t> sizes;  // SIZE_MAX: a malformed entry, never archived
    std::vector<size_t> keep;   // the last keep[i] bytes of entry i go in
    std::vector<bool> left_out; // left out for its size by its collector: nothing goes in
};

bool writable(const zudiag_report_archive *report) {
    return report->writer != nullptr && !report->broken;
}

// Records the first failure with what had been fed to gzip and made of it.
void note_result(zudiag_report_archive *report, int result) {
    if (result != ZUDIAG_ARCHIVE_BROKEN || report->broken) {
        return;
    }
    report->broken = true;
    report->fed = archive_filter_bytes(report->writer, 0);
    report->packed = archive_filter_bytes(report->writer, -1);
    const char *reason = archive_error_string(report->writer);
    snprintf(report->reason, sizeof report->reason, "%s",
             reason != nullptr ? reason : "no reason given");
}

size_t printed_size(const cJSON *item) {
    char *printed = cJSON_Print(item);
    size_t size = printed != nullptr ? strlen(printed) : 0;
    cJSON_free(printed);
    return size;
}

// The errors member: the document's failure entries, then one entry per log
// file that was cut or left out (for its size by its collector, or to make
// the report fit), {"name": member, "bytes_left_out": n, "bytes_kept": k}.
// Null when there is nothing to say.
cJSON *errors_with_cuts(const cJSON *errors, const std::vector<zudiag_log_files> &logs) {
    cJSON *all = errors != nullptr ? cJSON_Duplicate(errors, 1) : cJSON_CreateArray();
    if (all == nullptr) {
        return nullptr;
    }
    for (const zudiag_log_files &files : logs) {
        for (size_t i = 0; i < files.sizes.size(); i++) {
            if (files.sizes[i] == SIZE_MAX || files.keep[i] >= files.sizes[i]) {
                continue;
            }
            const cJSON *item = cJSON_GetArrayItem(files.entries, (int)i);
            char *name = zudiag_archive_log_member_name(files.prefix, item->string);
            if (name == nullptr) {
                continue;
            }
            cJSON *cut = cJSON_CreateObject();
            if (cut != nullptr) {
                cJSON_AddStringToObject(cut, "name", name);
                cJSON_AddNumberToObject(cut, "bytes_left_out",
                                        (double)(files.sizes[i] - files.keep[i]));
                cJSON_AddNumberToObject(cut, "bytes_kept", (double)files.keep[i]);
                cJSON_AddItemToArray(all, cut);
            }
            free(name);
        }
    }
    if (cJSON_GetArraySize(all) == 0) {
        cJSON_Delete(all);
        return nullptr;
    }
    return all;
}

// Adds the evidence members in report order: of each log file its last
// keep[i] bytes (none when 0), and an errors member that says what was cut or
// left out besides the document's failures.
void add_members(zudiag_report_archive *report, const cJSON *document,
                 const std::vector<zudiag_log_files> &logs) {
    const cJSON *results = cJSON_GetObjectItem(document, "results");
    const cJSON *tracert = cJSON_GetObjectItem(results, "tracert_proc");
    if (tracert != nullptr && writable(report)) {
        note_result(report, zudiag_archive_add_printed_json(report->writer, tracert, kTracertMember,
                                                            report->started));
    }
    for (const zudiag_log_files &files : logs) {
        if (writable(report)) {
            note_result(report,
                        zudiag_archive_add_log_tails(report->writer, files.entries, files.prefix,
                                                     timegm, files.keep.data()));
        }
    }
    if (!writable(report)) {
        return;
    }
    cJSON *errors = errors_with_cuts(cJSON_GetObjectItem(document, "errors"), logs);
    if (errors != nullptr) {
        note_result(report, zudiag_archive_add_printed_json(report->writer, errors, kErrorsMember,
                                                            report->started));
        cJSON_Delete(errors);
    }
}

// Adds the run's facts and the diagnostic log as it stands now, the last
// member, and closes the archive. Returns 0 when the region holds it whole.
int add_log_and_close(zudiag_report_archive *report) {
    if (report->facts != nullptr && writable(report)) {
        note_result(report, zudiag_archive_add_printed_json(report->writer, report->facts,
                                                            kFactsMember, report->started));
    }
    size_t log_length = 0;
    const char *log_text = zudiag_get_output_buffer(&log_length);
    if (log_length != 0 && writable(report)) {
        note_result(report, zudiag_archive_add_buffer(report->writer, kLogMember, log_text,
                                                      log_length, report->started));
    }
    if (!report->broken) {
        // The close's own output is not counted yet; the held-back allowance
        // covers it.
        report->fed = archive_filter_bytes(report->writer, 0);
        report->packed = archive_filter_bytes(report->writer, -1);
    }
    int closed = zudiag_archive_finish(report->writer);
    report->writer = nullptr;
    if (closed == 0 && !report->broken) {
        return 0;
    }
    if (!report->broken) {
        report->broken = true;
        snprintf(report->reason, sizeof report->reason, "the end of the archive did not fit");
    }
    return -1;
}

// The log files in the document, each kept whole for a start.
std::vector<zudiag_log_files> list_log_files(const cJSON *document, uint64_t *total) {
    std::vector<zudiag_log_files> logs;
    *total = 0;
    const cJSON *results = cJSON_GetObjectItem(document, "results");
    for (const zudiag_log_source &source : kLogSources) {
        const cJSON *entries = cJSON_GetObjectItem(results, source.collector);
        int count = cJSON_GetArraySize(entries);
        if (count <= 0) {
            continue;
        }
        zudiag_log_files files;
        files.entries = entries;
        files.prefix = source.prefix;
        for (int i = 0; i < count; i++) {
            size_t size = 0;
            uint64_t left_out = 0;
            const cJSON *item = cJSON_GetArrayItem(entries, i);
            if (item == nullptr || item->string == nullptr) {
                size = SIZE_MAX;
            } else if (zudiag_posix_file_entry_left_out(item, &left_out)) {
                files.sizes.push_back((size_t)std::min<uint64_t>(left_out, SIZE_MAX - 1));
                files.keep.push_back(0);
                files.left_out.push_back(true);
                continue;
            } else if (zudiag_posix_file_entry_bytes(item, &size) == nullptr) {
                size = SIZE_MAX;
            } else {
                *total += size;
            }
            files.sizes.push_back(size);
            files.keep.push_back(size);
            files.left_out.push_back(false);
        }
        logs.push_back(std::move(files));
    }
    return logs;
}

// Uncompressed bytes of log files that should fit beside the other members,
// from the share of tar bytes gzip made of them when the first build failed.
uint64_t first_budget(const zudiag_report_archive *report, const cJSON *document,
                      const std::vector<zudiag_log_files> &logs, uint64_t total) {
    if (total == 0) {
        return 0;
    }
    // The members that are never cut, taken at their full size.
    const cJSON *results = cJSON_GetObjectItem(document, "results");
    uint64_t fixed = ZUDIAG_OUTPUT_BUFFER_CAPACITY + 2 * kMemberOverhead + 2 * kOutputBlock;
    const cJSON *tracert = cJSON_GetObjectItem(results, "tracert_proc");
    if (tracert != nullptr) {
        fixed += printed_size(tracert) + kMemberOverhead;
    }
    fixed += printed_size(cJSON_GetObjectItem(document, "errors")) + kMemberOverhead;
    if (report->facts != nullptr) {
        fixed += printed_size(report->facts) + kMemberOverhead;
    }
    for (const zudiag_log_files &files : logs) {
        for (size_t i = 0; i < files.sizes.size(); i++) {
            const cJSON *item = cJSON_GetArrayItem(files.entries, (int)i);
            fixed += kMemberOverhead + kCutEntryOverhead + strlen(files.prefix) +
                     (item->string != nullptr ? strlen(item->string) : 0);
        }
    }
    uint64_t slack = kOutputBlock + kGzipHeldBack + report->capacity / 100;
    if (report->capacity <= fixed + slack) {
        return 0;
    }
    double ratio =
        report->fed > 0 ? (double)(report->packed + kGzipHeldBack) / (double)report->fed : 1.0;
    ratio = std::min(std::max(ratio, 0.001), 1.02);
    double budget = (double)(report->capacity - fixed - slack) / ratio;
    // The whole did not fit: whatever the estimate says, something is cut.
    double most = (double)(total - total / 100 - 1);
    return (uint64_t)std::min(budget, most);
}

// Opens a writer on the report's region, from its start. Returns 0 or -1.
int open_writer(zudiag_report_archive *report) {
    report->length = 0;
    report->broken = false;
    report->writer = zudiag_archive_open_memory(report->region, report->capacity, &report->length,
                                                report->binaryNames);
    return report->writer != nullptr ? 0 : -1;
}

// Opens a new writer on the same region and adds every member, the log files
// as far as logs keeps them. Returns 0 when the archive is whole, -1 when the
// writer cannot be opened, ZUDIAG_ARCHIVE_BROKEN when it does not fit.
int build_again(zudiag_report_archive *report, const cJSON *document,
                const std::vector<zudiag_log_files> &logs) {
    if (open_writer(report) != 0) {
        return -1;
    }
    add_members(report, document, logs);
    return add_log_and_close(report) == 0 ? 0 : ZUDIAG_ARCHIVE_BROKEN;
}

// The sizes of the log files that can be archived.
std::vector<size_t> known_sizes(const std::vector<zudiag_log_files> &logs) {
    std::vector<size_t> sizes;
    for (const zudiag_log_files &files : logs) {
        for (size_t i = 0; i < files.sizes.size(); i++) {
            if (files.sizes[i] != SIZE_MAX && !files.left_out[i]) {
                sizes.push_back(files.sizes[i]);
            }
        }
    }
    return sizes;
}

// Keeps the last min(size, level) bytes of each log file, and logs the cuts.
// Returns the bytes kept in all.
uint64_t plan_cuts(std::vector<zudiag_log_files> *logs, size_t level) {
    uint64_t kept = 0;
    for (zudiag_log_files &files : *logs) {
        for (size_t i = 0; i < files.sizes.size(); i++) {
            if (files.sizes[i] == SIZE_MAX || files.left_out[i]) {
                continue;
            }
            files.keep[i] = std::min(files.sizes[i], level);
            kept += files.keep[i];
            if (files.keep[i] == files.sizes[i]) {
                continue;
            }
            char *name = zudiag_archive_log_member_name(
                files.prefix, cJSON_GetArrayItem(files.entries, (int)i)->string);
            if (name != nullptr) {
                if (files.keep[i] == 0) {
                    zudiag_output("zudiag_report_archive_finish: %s left out (%zu bytes)\n", name,
                                  files.sizes[i]);
                } else {
                    zudiag_output("zudiag_report_archive_finish: %s cut to its last %zu bytes "
                                  "(%zu bytes left out)\n",
                                  name, files.keep[i], files.sizes[i] - files.keep[i]);
                }
            }
            free(name);
        }
    }
    return kept;
}

} // namespace

int zudiag_report_archive_open(zudiag_report_archive *report, unsigned char *region,
                               size_t capacity, const cJSON *document, int64_t started) {
    report->region = region;
    report->capacity = capacity;
    report->started = started;
    report->facts = nullptr;
    report->length = 0;
    report->broken = false;
    report->binaryNames = false;
    // Member names other than the log files' are ASCII.
    const cJSON *results = cJSON_GetObjectItem(document, "results");
    for (const zudiag_log_source &source : kLogSources) {
        const cJSON *entries = cJSON_GetObjectItem(results, source.collector);
        for (const cJSON *item = entries != nullptr ? entries->child : nullptr; item != nullptr;
             item = item->next) {
            report->binaryNames =
                report->binaryNames || !zudiag_archive_name_is_ascii(item->string);
        }
    }
    return open_writer(report);
}

void zudiag_report_archive_add_evidence(zudiag_report_archive *report, const cJSON *document) {
    uint64_t total = 0;
    add_members(report, document, list_log_files(document, &total));
}

namespace {

// Builds the archive again within report->capacity, after a build that did
// not fit it (or one that the server refused as too large): the last build
// says how well the evidence packs; the log files are cut to fit that, then
// to less, and last of all left out. Returns 0 or -1.
int pack_again(zudiag_report_archive *report, const cJSON *document) {
    zudiag_output("zudiag_report_archive_finish: the report does not fit its %zu bytes (%s); "
                  "packing it again with the log files cut to their newest part\n",
                  report->capacity, report->reason);
    uint64_t total = 0;
    std::vector<zudiag_log_files> logs = list_log_files(document, &total);
    uint64_t budget = first_budget(report, document, logs, total);
    std::vector<size_t> sizes = known_sizes(logs);
    for (double share : kBudgetShares) {
        uint64_t part = (uint64_t)((double)budget * share);
        size_t level = zudiag_report_archive_fill_level(sizes.data(), sizes.size(), part);
        if (part == 0 || level == 0) {
            break;
        }
        uint64_t kept = plan_cuts(&logs, level);
        int built = build_again(report, document, logs);
        if (built != ZUDIAG_ARCHIVE_BROKEN) {
            return built;
        }
        zudiag_output("zudiag_report_archive_finish: still does not fit with %llu bytes of log "
                      "files (%s)\n",
                      (unsigned long long)kept, report->reason);
    }
    plan_cuts(&logs, 0);
    int built = build_again(report, document, logs);
    if (built != ZUDIAG_ARCHIVE_BROKEN) {
        return built;
    }
    zudiag_output("zudiag_report_archive_finish: the report does not fit even without log files "
                  "(%s)\n",
                  report->reason);
    return -1;
}

} // namespace

int zudiag_report_archive_finish(zudiag_report_archive *report, const cJSON *document,
                                 const cJSON *facts) {
    if (report->writer == nullptr) {
        return -1;
    }
    report->facts = facts;
    if (add_log_and_close(report) == 0) {
        return 0;
    }
    if (pack_again(report, document) == 0) {
        return 0;
    }
    zudiag_progress_clear_line();
    fprintf(stderr, "The report does not fit in its %zu bytes even without the log files.\n",
            report->capacity);
    return -1;
}

int zudiag_report_archive_shrink(zudiag_report_archive *report, const cJSON *document,
                                 size_t capacity) {
    if (report->writer != nullptr || capacity == 0 || capacity > report->capacity) {
        return -1;
    }
    report->capacity = capacity;
    snprintf(report->reason, sizeof report->reason, "the server refused %zu bytes as too large",
             report->length);
    return pack_again(report, document);
}

void zudiag_report_archive_release(zudiag_report_archive *report) {
    if (report->writer != nullptr) {
        archive_write_free(report->writer);
        report->writer = nullptr;
    }
}

size_t zudiag_report_archive_fill_level(const size_t *sizes, size_t count, uint64_t budget) {
    std::vector<size_t> sorted(sizes, sizes + count);
    std::sort(sorted.begin(), sorted.end());
    uint64_t below = 0; // the files smaller than the level, whole
    for (size_t i = 0; i < count; i++) {
        uint64_t above = count - i;
        if (below + (uint64_t)sorted[i] * above > budget) {
            return (size_t)((budget - below) / above);
        }
        below += sorted[i];
    }
    return SIZE_MAX;
}
