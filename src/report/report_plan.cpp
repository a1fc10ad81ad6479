// The report's plan (see report_plan.h).
#include "report/report_plan.h"

#include "frame/output_log.h"
#include "frame/report_members.h"
#include "frame/utf8_text.h"
#include "privacy/scrubber.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// The indented print of item, with every byte sequence that is not UTF-8 (a
// log file's name, a host name) replaced by U+FFFD so that the member is
// valid JSON text. cJSON copies such bytes only into strings and names,
// where a replacement leaves the JSON's structure as it is.
std::string printed(const cJSON *item) {
    char *text = item != nullptr ? cJSON_Print(item) : nullptr;
    if (text == nullptr) {
        return std::string();
    }
    std::string result = zudiag_utf8_is_valid(text) ? std::string(text) : zudiag_utf8_valid(text);
    cJSON_free(text);
    return result;
}

// The log files of one collector, their member names, and how much of each
// goes in.
struct log_group {
    const std::vector<zudiag_log_file> *files;
    std::vector<std::string> names; // "" when the name was rejected as unsafe
    std::vector<size_t> keep;       // the last keep[i] bytes of file i go in
};

// What every pack of one report shares: the texts printed once and the log
// files with their names.
struct report_texts {
    std::string tracert; // empty: no tracert.json
    std::string facts;   // empty: no system.json
    std::vector<log_group> logs;
    bool binaryNames = false;
};

report_texts prepare(const zudiag_run_evidence &evidence, const cJSON *facts) {
    report_texts texts;
    texts.tracert = printed(evidence.tracert.get());
    texts.facts = printed(facts);
    const std::pair<const std::vector<zudiag_log_file> *, const char *> sources[] = {
        {&evidence.gameLogs, ZUDIAG_MEMBER_GAME_LOGS},
        {&evidence.launcherLogs, ZUDIAG_MEMBER_LAUNCHER_LOGS}};
    for (const auto &source : sources) {
        log_group group;
        group.files = source.first;
        for (const zudiag_log_file &file : *source.first) {
            // Member names other than the log files' are ASCII.
            texts.binaryNames =
                texts.binaryNames || !zudiag_archive_name_is_ascii(file.name.c_str());
            char *name = zudiag_archive_log_member_name(source.second, file.name.c_str());
            if (name == nullptr) {
                zudiag_output("zudiag_archive_add_log_array: rejected unsafe path '%s'\n",
                              file.name.c_str());
            }
            group.names.emplace_back(name != nullptr ? name : "");
            free(name);
            group.keep.push_back(file.leftOut ? 0 : (size_t)file.size);
        }
        texts.logs.push_back(std::move(group));
    }
    return texts;
}

// The errors member: the collectors' failures, then one entry per log file
// that was cut or left out (for its size by its collector, or to make the
// report fit), {"name": member, "bytes_left_out": n, "bytes_kept": k}. Empty
// when there is nothing to say.
std::string errors_text(const zudiag_run_evidence &evidence, const report_texts &texts,
                        bool with_cuts) {
    zudiag_json_ptr all(cJSON_CreateArray());
    if (all == nullptr) {
        return std::string();
    }
    for (const zudiag_collector_failure &failure : evidence.failures) {
        cJSON *entry = cJSON_CreateObject();
        char code[9];
        snprintf(code, sizeof code, "%08" PRIX32, (uint32_t)failure.result);
        if (entry != nullptr) {
            cJSON_AddStringToObject(entry, "name", failure.name);
            cJSON_AddStringToObject(entry, "result", code);
            cJSON_AddItemToArray(all.get(), entry);
        }
    }
    for (const log_group &group : texts.logs) {
        for (size_t i = 0; with_cuts && i < group.names.size(); i++) {
            const zudiag_log_file &file = (*group.files)[i];
            if (group.names[i].empty() || group.keep[i] >= file.size) {
                continue;
            }
            cJSON *cut = cJSON_CreateObject();
            if (cut != nullptr) {
                cJSON_AddStringToObject(cut, "name", group.names[i].c_str());
                cJSON_AddNumberToObject(cut, "bytes_left_out", (double)(file.size - group.keep[i]));
                cJSON_AddNumberToObject(cut, "bytes_kept", (double)group.keep[i]);
                cJSON_AddItemToArray(all.get(), cut);
            }
        }
    }
    if (cJSON_GetArraySize(all.get()) == 0) {
        return std::string();
    }
    return printed(all.get());
}

// Plans the members in report order, each log file as far as its group keeps
// it, and writes them once. Returns 0 when the region holds the whole archive.
int write_once(const zudiag_run_evidence &evidence, const report_texts &texts,
               unsigned char *region, zudiag_packed_report *packed) {
    const std::string errors = errors_text(evidence, texts, true);
    const time_t started = (time_t)evidence.started;
    std::vector<zudiag_archive_member> members;
    if (!texts.tracert.empty()) {
        members.push_back({ZUDIAG_MEMBER_TRACERT, texts.tracert.data(), texts.tracert.size(),
                           started, false, false, nullptr});
    }
    for (const log_group &group : texts.logs) {
        for (size_t i = 0; i < group.names.size(); i++) {
            const zudiag_log_file &file = (*group.files)[i];
            // An empty file goes in as it is; one cut to nothing stays out.
            if (file.leftOut || group.names[i].empty() || file.bytes == nullptr ||
                (group.keep[i] == 0 && file.size > 0)) {
                continue;
            }
            // A cut file keeps the end of its bytes.
            const char *bytes = file.bytes.get() + (file.size - group.keep[i]);
            members.push_back({group.names[i].c_str(), bytes, group.keep[i], (time_t)file.modified,
                               true, false, nullptr});
        }
    }
    if (!errors.empty()) {
        members.push_back(
            {ZUDIAG_MEMBER_ERRORS, errors.data(), errors.size(), started, false, false, nullptr});
    }
    if (!texts.facts.empty()) {
        members.push_back({ZUDIAG_MEMBER_SYSTEM, texts.facts.data(), texts.facts.size(), started,
                           false, false, nullptr});
    }
    // The diagnostic log is the last member: later lines do not reach the
    // archive. It names what the evidence named (paths, file names), by the
    // same pseudonyms.
    members.push_back(
        {ZUDIAG_MEMBER_LOG, nullptr, 0, started, false, true,
         [&evidence](std::string_view text) { return zudiag_scrub(text, &evidence.pseudonyms); }});
    int result = zudiag_archive_write_members(region, packed->capacity, members.data(),
                                              members.size(), texts.binaryNames, &packed->last);
    packed->length = result == 0 ? packed->last.length : 0;
    return result;
}

// Uncompressed bytes of log files that should fit beside the other members,
// from the share of tar bytes gzip made of them in the last write.
uint64_t first_budget(const zudiag_run_evidence &evidence, const report_texts &texts,
                      const zudiag_packed_report &packed, uint64_t total) {
    if (total == 0) {
        return 0;
    }
    // The members that are never cut, taken at their full size.
    uint64_t fixed = ZUDIAG_OUTPUT_BUFFER_CAPACITY + 2 * kMemberOverhead + 2 * kOutputBlock;
    if (!texts.tracert.empty()) {
        fixed += texts.tracert.size() + kMemberOverhead;
    }
    fixed += errors_text(evidence, texts, false).size() + kMemberOverhead;
    if (!texts.facts.empty()) {
        fixed += texts.facts.size() + kMemberOverhead;
    }
    for (const log_group &group : texts.logs) {
        for (const std::string &name : group.names) {
            fixed += kMemberOverhead + kCutEntryOverhead + name.size();
        }
    }
    uint64_t slack = kOutputBlock + kGzipHeldBack + packed.capacity / 100;
    if (packed.capacity <= fixed + slack) {
        return 0;
    }
    double ratio = packed.last.fed > 0
                       ? (double)(packed.last.packed + kGzipHeldBack) / (double)packed.last.fed
                       : 1.0;
    ratio = std::min(std::max(ratio, 0.001), 1.02);
    double budget = (double)(packed.capacity - fixed - slack) / ratio;
    // The whole did not fit: whatever the estimate says, something is cut.
    double most = (double)(total - total / 100 - 1);
    return (uint64_t)std::min(budget, most);
}

// Whether file i of group can go into the archive at all.
bool archivable(const log_group &group, size_t i) {
    return !(*group.files)[i].leftOut && !group.names[i].empty();
}

// Keeps the last min(size, level) bytes of each log file, and logs the cuts.
// Returns the bytes kept in all.
uint64_t plan_cuts(report_texts *texts, size_t level) {
    uint64_t kept = 0;
    for (log_group &group : texts->logs) {
        for (size_t i = 0; i < group.names.size(); i++) {
            if (!archivable(group, i)) {
                continue;
            }
            const size_t size = (size_t)(*group.files)[i].size;
            group.keep[i] = std::min(size, level);
            kept += group.keep[i];
            if (group.keep[i] == size) {
                continue;
            }
            const char *name = group.names[i].c_str();
            if (group.keep[i] == 0) {
                zudiag_output("zudiag_report_archive_finish: %s left out (%zu bytes)\n", name,
                              size);
            } else {
                zudiag_output("zudiag_report_archive_finish: %s cut to its last %zu bytes "
                              "(%zu bytes left out)\n",
                              name, group.keep[i], size - group.keep[i]);
            }
        }
    }
    return kept;
}

// Packs the report again within packed->capacity after a write that did not
// fit it (or one the server refused as too large): the last write says how
// well the evidence packs; the log files are cut to fit that, then to less,
// and last of all left out. Returns 0 or -1.
int pack_again(const zudiag_run_evidence &evidence, report_texts *texts, unsigned char *region,
               zudiag_packed_report *packed) {
    zudiag_output("zudiag_report_archive_finish: the report does not fit its %zu bytes (%s); "
                  "packing it again with the log files cut to their newest part\n",
                  packed->capacity, packed->last.reason);
    std::vector<size_t> sizes;
    uint64_t total = 0;
    for (const log_group &group : texts->logs) {
        for (size_t i = 0; i < group.names.size(); i++) {
            if (archivable(group, i)) {
                sizes.push_back((size_t)(*group.files)[i].size);
                total += (*group.files)[i].size;
            }
        }
    }
    const uint64_t budget = first_budget(evidence, *texts, *packed, total);
    for (double share : kBudgetShares) {
        uint64_t part = (uint64_t)((double)budget * share);
        size_t level = zudiag_report_fill_level(sizes.data(), sizes.size(), part);
        if (part == 0 || level == 0) {
            break;
        }
        uint64_t kept = plan_cuts(texts, level);
        if (write_once(evidence, *texts, region, packed) == 0) {
            return 0;
        }
        zudiag_output("zudiag_report_archive_finish: still does not fit with %llu bytes of log "
                      "files (%s)\n",
                      (unsigned long long)kept, packed->last.reason);
    }
    plan_cuts(texts, 0);
    if (write_once(evidence, *texts, region, packed) == 0) {
        return 0;
    }
    zudiag_output("zudiag_report_archive_finish: the report does not fit even without log files "
                  "(%s)\n",
                  packed->last.reason);
    return -1;
}

} // namespace

int zudiag_report_pack(const zudiag_run_evidence &evidence, const cJSON *facts,
                       unsigned char *region, size_t capacity, zudiag_packed_report *packed) {
    *packed = zudiag_packed_report{};
    packed->capacity = capacity;
    report_texts texts = prepare(evidence, facts);
    if (write_once(evidence, texts, region, packed) == 0) {
        return 0;
    }
    // A writer that does not open does not open for a smaller plan either.
    if (!packed->last.opened) {
        return -1;
    }
    return pack_again(evidence, &texts, region, packed);
}

int zudiag_report_pack_within(const zudiag_run_evidence &evidence, const cJSON *facts,
                              unsigned char *region, size_t capacity,
                              zudiag_packed_report *packed) {
    if (capacity == 0 || capacity > packed->capacity) {
        return -1;
    }
    snprintf(packed->last.reason, sizeof packed->last.reason,
             "the server refused %zu bytes as too large", packed->length);
    packed->capacity = capacity;
    report_texts texts = prepare(evidence, facts);
    return pack_again(evidence, &texts, region, packed);
}

size_t zudiag_report_fill_level(const size_t *sizes, size_t count, uint64_t budget) {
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
