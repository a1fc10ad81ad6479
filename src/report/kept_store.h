// The store of kept reports: envelopes whose upload may still succeed later,
// kept one file each in the user's state folder
// ("<state>/QuendalDiagTool/unsent/<report id>.envelope") until a later run
// delivers them or the limits remove them.
#pragma once

#include "report/report_plan.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Limits of the store; the oldest reports go first. A report expires only
// once it is older than 30 days and had at least 3 attempts.
constexpr size_t ZUDIAG_KEPT_MAX_REPORTS = 5;
constexpr uint64_t ZUDIAG_KEPT_MAX_BYTES = 200ull * 1024 * 1024;
constexpr int64_t ZUDIAG_KEPT_MAX_AGE_SECONDS = 30 * 24 * 3600;
constexpr uint32_t ZUDIAG_KEPT_MIN_ATTEMPTS = 3;
// The largest file the store takes for a report: the whole report buffer.
constexpr uint64_t ZUDIAG_KEPT_MAX_REPORT_BYTES = ZUDIAG_REPORT_BUFFER_SIZE;
// The largest attempts record read; its lines beyond that are not counted.
constexpr size_t ZUDIAG_KEPT_MAX_ATTEMPTS_BYTES = 4096;
// A temporary file this old belongs to a save that never finished.
constexpr int64_t ZUDIAG_KEPT_STALE_TEMPORARY_SECONDS = 3600;
// Room for any path the store builds, terminator included.
constexpr size_t ZUDIAG_KEPT_PATH_SIZE = 4096;
// Room for an entry name ("." + 32 hex digits + ".envelope.tmp"), terminator included.
constexpr size_t ZUDIAG_KEPT_NAME_SIZE = 64;

// Whether a status (0: no answer) is one that a later attempt can change:
// no answer, 408, 429 and 500 to 599. Such a report is kept; any other
// outcome (200 included) is final.
bool zudiag_kept_should_keep(long status);

// "<32 lowercase hex digits>.envelope": the only names the store reads,
// sends or deletes as reports.
bool zudiag_kept_is_report_name(std::string_view name);
// ".<32 lowercase hex digits>.envelope.tmp": a save in progress (or one that
// never finished).
bool zudiag_kept_is_temporary_name(std::string_view name);
// "<32 lowercase hex digits>.attempts": the record of a report's attempts,
// one line each.
bool zudiag_kept_is_attempts_name(std::string_view name);
// Writes "<id>.envelope" (or the temporary name, or the attempts record's
// name) for a 32-digit report id. Returns 0, or -1 when id is not 32
// lowercase hex digits.
int zudiag_kept_report_name(const char *report_id, char *out, size_t size);
int zudiag_kept_temporary_name(const char *report_id, char *out, size_t size);
int zudiag_kept_attempts_name(const char *report_id, char *out, size_t size);

// One entry of the folder as listed.
struct zudiag_kept_entry {
    char name[ZUDIAG_KEPT_NAME_SIZE];
    int64_t modifiedNs; // modification time, nanoseconds since the epoch
    uint64_t size;
    bool temporary;
    bool attemptsOnly; // an attempts record whose report is gone
    uint32_t attempts; // a report's attempts so far (its save's upload counts)
};

// Why an entry is to be removed.
enum zudiag_kept_removal : int {
    ZUDIAG_KEPT_KEEP = 0,
    ZUDIAG_KEPT_EXPIRED,         // older than 30 days after at least 3 attempts
    ZUDIAG_KEPT_OVER_LIMIT,      // oldest beyond 5 reports or 200 MiB
    ZUDIAG_KEPT_STALE_TEMPORARY, // an unfinished save older than an hour
    ZUDIAG_KEPT_ORPHAN,          // an attempts record without its report
};

// Decides which entries go, one verdict per entry (same order): reports
// older than 30 days at now_ns that had at least 3 attempts, then the oldest
// remaining reports until at most 5 and 200 MiB are left, temporary files
// older than an hour, and attempts records without their report. A time in
// the future counts as now_ns. The report named protect (may be null) is
// never removed, but counts.
std::vector<zudiag_kept_removal>
zudiag_kept_plan_removals(const std::vector<zudiag_kept_entry> &entries, int64_t now_ns,
                          const char *protect);

// Why a file with one of the store's names is not trusted, or null when it
// is: it must be a regular file of the running user (uid) with one link, at
// most max_size bytes, and not sparse (a file of more than 64 KiB with fewer
// than half its bytes on disk). A file that is not trusted is never read,
// sent, counted toward the limits or removed. Pure, on lstat's values.
const char *zudiag_kept_distrust(uint32_t mode, uint32_t owner, uint32_t uid, uint64_t links,
                                 uint64_t size, uint64_t blocks_512, uint64_t max_size);

// Sorts reports oldest first (ties by name), the order of sending.
void zudiag_kept_sort_oldest_first(std::vector<zudiag_kept_entry> *entries);

// The base state folder from the values of XDG_STATE_HOME and HOME:
// XDG_STATE_HOME when it is an absolute path, else HOME + "/.local/state"
// when HOME is absolute. Returns 0, or -1 when neither is usable or the
// result does not fit.
int zudiag_kept_state_base_from(const char *xdg_state_home, const char *home, char *out,
                                size_t size);
// The platform's base state folder (platform layer). Returns 0 or -1.
int zudiag_kept_state_base(char *out, size_t size);
// The store's folder: the base state folder + "/QuendalDiagTool/unsent".
int zudiag_kept_folder_path(char *out, size_t size);

// Opens the store's folder as a directory descriptor (close it with close()).
// With create, missing levels are made with mode 0700. The two levels that
// belong to this program ("QuendalDiagTool" and "unsent") must be real
// directories owned by the user; a symbolic link or a folder of another
// user is refused, and group or other access is taken away. Returns the
// descriptor, or -1 with a short reason in reason (errno text or what was
// refused); -1 with reason "absent" when the folder does not exist and
// create is false.
int zudiag_kept_open_folder(bool create, char *reason, size_t reason_size);

// The same for the program's own state folder, the store's folder's parent
// ("<state>/QuendalDiagTool"), with the same checks.
int zudiag_kept_open_program_folder(bool create, char *reason, size_t reason_size);

// The report and temporary entries of the open folder that it trusts
// (names checked, zudiag_kept_distrust), each report with its attempts.
// With name_ignored, each file it does not trust is named in the diagnostic
// log. Returns 0, or -1 when the folder cannot be read.
int zudiag_kept_list(int folder, std::vector<zudiag_kept_entry> *entries,
                     bool name_ignored = false);

// A report that the store removed without its being delivered.
struct zudiag_kept_removed {
    char name[ZUDIAG_KEPT_NAME_SIZE];
    zudiag_kept_removal why;
    uint32_t attempts;
};

// Lists the folder (naming what it ignores in the diagnostic log), dates a
// report from the future to now, and removes what zudiag_kept_plan_removals
// selects at the present time, logging each removal. protect as there. The
// reports removed are appended to removed (may be null) so that the player
// can be told. Returns the number of entries removed.
int zudiag_kept_prune(int folder, const char *protect,
                      std::vector<zudiag_kept_removed> *removed = nullptr);

// Takes the folder's lock, exclusive and without waiting (flock on the
// folder's descriptor, held until it is closed): only the run that holds it
// sends kept reports. Returns 0, or -1 when another run holds it (errno
// EWOULDBLOCK) or it cannot be taken.
int zudiag_kept_lock(int folder);

// Adds one attempt to the report's record ("<id>.attempts", one line with
// the time and what came of it). Returns 0 or -1.
int zudiag_kept_count_attempt(int folder, const char *report_name, const char *outcome);

// Saves the envelope as "<report id>.envelope": written to a temporary name
// (mode 0600, never through an existing file or link), flushed to disk and
// renamed, with its failed upload as its first attempt; then the limits are
// applied unless another run holds the folder's lock (the reports they
// remove are appended to removed, may be null).
// path receives the kept file's path. Returns 0, or -1 with a reason (path
// then names the folder, when known).
int zudiag_kept_add(const char *report_id, const unsigned char *envelope, size_t size, char *path,
                    size_t path_size, char *reason, size_t reason_size,
                    std::vector<zudiag_kept_removed> *removed = nullptr);

// Reads one report of the folder into a new heap buffer (free it). Refuses
// anything but a regular file of at most max_size bytes. Returns 0 or -1.
int zudiag_kept_read(int folder, const char *name, size_t max_size, unsigned char **data,
                     size_t *size);

// Whether data is an envelope of the report that name names: its first
// line is {"event_id":"<the name's 32 digits>"}.
bool zudiag_kept_envelope_matches_name(const unsigned char *data, size_t size,
                                       std::string_view name);

// Deletes one report (with its attempts record), temporary entry or attempts
// record by name (names are checked). Returns 0, or -1 (errno set).
int zudiag_kept_remove(int folder, const char *name);
