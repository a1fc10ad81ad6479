// The unsent-report store: envelopes whose upload may still succeed later,
// kept one file each in the user's state folder
// ("<state>/QuendalDiagTool/unsent/<report id>.envelope") until a later run
// delivers them or the limits remove them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Limits of the store; the oldest reports go first.
constexpr size_t ZUDIAG_UNSENT_MAX_REPORTS = 5;
constexpr uint64_t ZUDIAG_UNSENT_MAX_BYTES = 200ull * 1024 * 1024;
constexpr int64_t ZUDIAG_UNSENT_MAX_AGE_SECONDS = 30 * 24 * 3600;
// A temporary file this old belongs to a save that never finished.
constexpr int64_t ZUDIAG_UNSENT_STALE_TEMPORARY_SECONDS = 3600;
// Room for any path the store builds, terminator included.
constexpr size_t ZUDIAG_UNSENT_PATH_SIZE = 4096;
// Room for an entry name ("." + 32 hex digits + ".envelope.tmp"), terminator included.
constexpr size_t ZUDIAG_UNSENT_NAME_SIZE = 64;

// Whether a status (0: no answer) is one that a later attempt can change:
// no answer, 408, 429 and 500 to 599. Such a report is kept; any other
// outcome (200 included) is final.
bool zudiag_unsent_should_keep(long status);

// "<32 lowercase hex digits>.envelope": the only names the store reads,
// sends or deletes as reports.
bool zudiag_unsent_is_report_name(std::string_view name);
// ".<32 lowercase hex digits>.envelope.tmp": a save in progress (or one that
// never finished).
bool zudiag_unsent_is_temporary_name(std::string_view name);
// Writes "<id>.envelope" (or the temporary name) for a 32-digit report id.
// Returns 0, or -1 when id is not 32 lowercase hex digits.
int zudiag_unsent_report_name(const char *report_id, char *out, size_t size);
int zudiag_unsent_temporary_name(const char *report_id, char *out, size_t size);

// One entry of the folder as listed.
struct zudiag_unsent_entry {
    char name[ZUDIAG_UNSENT_NAME_SIZE];
    int64_t modified_ns; // modification time, nanoseconds since the epoch
    uint64_t size;
    bool temporary;
};

// Why an entry is to be removed.
enum zudiag_unsent_removal : int {
    ZUDIAG_UNSENT_KEEP = 0,
    ZUDIAG_UNSENT_EXPIRED,           // a report older than 30 days
    ZUDIAG_UNSENT_OVER_LIMIT,        // oldest beyond 5 reports or 200 MiB
    ZUDIAG_UNSENT_STALE_TEMPORARY,   // an unfinished save older than an hour
};

// Decides which entries go, one verdict per entry (same order): reports
// older than 30 days at now_ns, then the oldest remaining reports until at
// most 5 and 200 MiB are left, and temporary files older than an hour.
// The report named protect (may be null) is never removed, but counts.
std::vector<zudiag_unsent_removal>
zudiag_unsent_plan_removals(const std::vector<zudiag_unsent_entry> &entries, int64_t now_ns,
                            const char *protect);

// Sorts reports oldest first (ties by name), the order of sending.
void zudiag_unsent_sort_oldest_first(std::vector<zudiag_unsent_entry> *entries);

// The base state folder from the values of XDG_STATE_HOME and HOME:
// XDG_STATE_HOME when it is an absolute path, else HOME + "/.local/state"
// when HOME is absolute. Returns 0, or -1 when neither is usable or the
// result does not fit.
int zudiag_unsent_state_base_from(const char *xdg_state_home, const char *home, char *out,
                                  size_t size);
// The platform's base state folder (platform layer). Returns 0 or -1.
int zudiag_unsent_state_base(char *out, size_t size);
// The store's folder: the base state folder + "/QuendalDiagTool/unsent".
int zudiag_unsent_folder_path(char *out, size_t size);

// Opens the store's folder as a directory descriptor (close it with close()).
// With create, missing levels are made with mode 0700. The two levels that
// belong to this program ("QuendalDiagTool" and "unsent") must be real
// directories owned by the user; a symbolic link or a folder of another
// user is refused, and group or other access is taken away. Returns the
// descriptor, or -1 with a short reason in reason (errno text or what was
// refused); -1 with reason "absent" when the folder does not exist and
// create is false.
int zudiag_unsent_open_folder(bool create, char *reason, size_t reason_size);

// The report and temporary entries of the open folder (regular files only,
// names checked). Returns 0, or -1 when the folder cannot be read.
int zudiag_unsent_list(int folder, std::vector<zudiag_unsent_entry> *entries);

// Removes what zudiag_unsent_plan_removals selects at the present time and
// logs each removal. protect as there. Returns the number removed.
int zudiag_unsent_prune(int folder, const char *protect);

// Saves the envelope as "<report id>.envelope": written to a temporary name
// (mode 0600, never through an existing file or link), flushed to disk and
// renamed, then the limits are applied. path receives the saved file's path.
// Returns 0, or -1 with a reason (path then names the folder, when known).
int zudiag_unsent_save(const char *report_id, const unsigned char *envelope, size_t size,
                       char *path, size_t path_size, char *reason, size_t reason_size);

// Reads one report of the folder into a new heap buffer (free it). Refuses
// anything but a regular file of at most max_size bytes. Returns 0 or -1.
int zudiag_unsent_read(int folder, const char *name, size_t max_size, unsigned char **data,
                       size_t *size);

// Whether data is an envelope of the report that name names: its first
// line is {"event_id":"<the name's 32 digits>"}.
bool zudiag_unsent_envelope_matches_name(const unsigned char *data, size_t size,
                                         std::string_view name);

// Deletes one report or temporary entry by name (names are checked).
// Returns 0, or -1 (errno set).
int zudiag_unsent_remove(int folder, const char *name);
