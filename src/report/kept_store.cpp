// The store of kept reports (see kept_store.h). Every file operation goes
// through a descriptor of the store's folder, so that nothing it does can
// be redirected by a link placed inside it.
#include "report/kept_store.h"

#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// With a 32-digit id, report and attempts names are both 41 characters long and differ by suffix
// alone; a temporary name also starts with a dot and has 46.
constexpr std::string_view kReportSuffix = ".envelope";
constexpr std::string_view kTemporarySuffix = ".envelope.tmp";
constexpr std::string_view kAttemptsSuffix = ".attempts";
// Below this size a file may live in its inode and show no blocks at all.
constexpr uint64_t kSparseCheckFrom = 64 * 1024;
constexpr size_t kIdDigits = 32;
// Outermost first: open_own_levels descends in this order, and zudiag_kept_folder_path joins the
// names in the same order.
constexpr const char *kOwnLevels[] = {"QuendalDiagTool", "unsent"};
constexpr int64_t kNanoseconds = 1000000000;

// Upper-case digits are refused, so an id has one spelling. No slash or dot can pass, so a name
// built from an id cannot lead out of the folder.
bool is_id(std::string_view text) {
    return text.size() == kIdDigits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// prefix + the 32-digit id + suffix; -1 for anything but such an id.
int format_name(const char *report_id, const char *prefix, std::string_view suffix, char *out,
                size_t size) {
    if (report_id == nullptr || out == nullptr || !is_id(std::string_view(report_id))) {
        return -1;
    }
    // The suffix is a string_view, so its length is passed along instead of relying on a
    // terminator.
    int written =
        snprintf(out, size, "%s%s%.*s", prefix, report_id, (int)suffix.size(), suffix.data());
    // A name that was cut counts as a failure, since it would name some other file: a report name
    // of 41 characters needs at least 42 bytes.
    return written >= 0 && (size_t)written < size ? 0 : -1;
}

// A format may use none, one or both of the texts; printf ignores arguments left over. Callers
// that do not want a reason pass null or a size of 0.
void set_reason(char *reason, size_t size, const char *format, const char *a = "",
                const char *b = "") {
    if (reason != nullptr && size != 0) {
        snprintf(reason, size, format, a, b);
    }
}

// Makes every missing level of an absolute path with mode 0700. Levels that
// exist are left as they are (they are the user's, not ours).
int make_levels(const char *path) {
    std::string prefix;
    std::string_view rest(path);
    while (!rest.empty()) {
        // The search starts at 1 to step over the part's own leading slash. For "/home/u/x" the
        // prefixes tried are "/home", "/home/u" and "/home/u/x".
        size_t slash = rest.find('/', 1);
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        prefix.append(part);
        // A doubled or trailing slash gives a part that is just "/", which names no new level.
        if (part == "/") {
            continue;
        }
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            // mkdir can fail with another error on a level that exists, for example on a read-only
            // file system, so the level is looked at before giving up. errno is saved because stat
            // may change it and the caller reports it.
            int saved = errno;
            struct stat st {};
            if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                errno = saved;
                return -1;
            }
        }
    }
    return 0;
}

// Opens one of the program's own levels below parent, making it first when
// asked. Refuses links and folders of other users; takes group and other
// access away.
int open_own_level(int parent, const char *name, bool create, char *reason, size_t reason_size) {
    // Creating first and accepting EEXIST leaves no gap between a check and the creation in which
    // another run could make the same folder.
    if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        set_reason(reason, reason_size, "cannot create %s: %s", name, strerror(errno));
        return -1;
    }
    struct stat st {};
    // The entry is examined without following a link, so that a link can be named as the reason
    // instead of showing up as a general open error.
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !create) {
            // Outside creation, a missing folder gets this fixed word, which sets it apart from a
            // real error.
            set_reason(reason, reason_size, "absent");
        } else {
            set_reason(reason, reason_size, "%s: %s", name, strerror(errno));
        }
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        set_reason(reason, reason_size, "%s is a symbolic link", name);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_reason(reason, reason_size, "%s is not a folder", name);
        return -1;
    }
    // O_NOFOLLOW and O_DIRECTORY: whatever replaced it meanwhile is refused too.
    zudiag_fd_guard fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The second fstat describes the folder that was actually opened, so the owner and mode
    // checked below cannot belong to something swapped in after the first look.
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        set_reason(reason, reason_size, "%s: %s", name, strerror(errno));
        return -1;
    }
    if (st.st_uid != geteuid()) {
        set_reason(reason, reason_size, "%s belongs to another user", name);
        return -1;
    }
    // The mask takes in the set-id and sticky bits as well, so both 0755 and 02700 are brought to
    // 0700. Changing the mode through the descriptor keeps the change on the folder just checked.
    if ((st.st_mode & 07777) != 0700) {
        if (fchmod(fd.fd, 0700) != 0) {
            set_reason(reason, reason_size, "cannot restrict %s to its owner: %s", name,
                       strerror(errno));
            return -1;
        }
        zudiag_output("zudiag_kept_open_folder: access to %s restricted to its owner (mode was "
                      "%03o)\n",
                      name, (unsigned)(st.st_mode & 07777));
    }
    // Ownership passes to the caller here; on the earlier returns the guard still held the
    // descriptor.
    return fd.release();
}

int64_t modified_ns(const struct stat &st) {
#if defined(__APPLE__)
    const struct timespec &t = st.st_mtimespec;
#else
    const struct timespec &t = st.st_mtim;
#endif
    // Seconds are widened before the multiplication. Nanoseconds since 1970 fit an int64_t for
    // about 292 years.
    return (int64_t)t.tv_sec * kNanoseconds + t.tv_nsec;
}

int64_t now_ns() {
    struct timespec ts {};
    // The wall clock is used because the result is compared with file times; a monotonic clock has
    // a different starting point.
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * kNanoseconds + ts.tv_nsec;
}

// The order of sending, and of removal beyond the limits: oldest first, ties by name.
bool sent_before(const zudiag_kept_entry &a, const zudiag_kept_entry &b) {
    // Names are unique within a folder, so the tie-break gives one fixed order even for files
    // saved at the same instant.
    if (a.modifiedNs != b.modifiedNs) {
        return a.modifiedNs < b.modifiedNs;
    }
    return strcmp(a.name, b.name) < 0;
}

// The figures are written out here and not taken from the constants that zudiag_kept_plan_removals
// compares with, so a change to a limit has to be made in both places.
const char *removal_text(zudiag_kept_removal why) {
    switch (why) {
    case ZUDIAG_KEPT_EXPIRED:
        return "older than 30 days after 3 attempts or more";
    case ZUDIAG_KEPT_OVER_LIMIT:
        return "beyond the limit of 5 reports or 200 MiB";
    case ZUDIAG_KEPT_STALE_TEMPORARY:
        return "unfinished save";
    case ZUDIAG_KEPT_ORPHAN:
        return "attempts of a report that is gone";
    default:
        return "";
    }
}

// The time an entry counts with: one in the future counts as now.
int64_t counted_time(const zudiag_kept_entry &e, int64_t now_ns) {
    return e.modifiedNs > now_ns ? now_ns : e.modifiedNs;
}

// Opens one of the store's files for reading when it is trusted; -1 otherwise
// (errno set; why, when given, says what was distrusted).
int open_trusted(int folder, const char *name, uint64_t max_size, struct stat *st) {
    // Non-blocking, so that a FIFO put in place of a file cannot stall us.
    zudiag_fd_guard fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0 || fstat(fd.fd, st) != 0) {
        return -1;
    }
    // The check works on what fstat says of the open file, so what was judged is also what the
    // caller reads.
    const char *distrust = zudiag_kept_distrust(
        (uint32_t)st->st_mode, (uint32_t)st->st_uid, (uint32_t)geteuid(), (uint64_t)st->st_nlink,
        (uint64_t)st->st_size, (uint64_t)st->st_blocks, max_size);
    if (distrust != nullptr) {
        // The size is tested again to choose the error, so a file that is too large reports EFBIG
        // even when an earlier check had already refused it.
        errno = (uint64_t)st->st_size > max_size ? EFBIG : EPERM;
        return -1;
    }
    return fd.release();
}

// The attempts recorded for a report: the lines of its record, 0 when it has
// none or one that is not trusted.
uint32_t read_attempts(int folder, std::string_view report_name) {
    // A report and its record share the id, so the first 32 characters of the report's name are
    // enough to find the record.
    std::string name(report_name.substr(0, kIdDigits));
    name.append(kAttemptsSuffix);
    struct stat st {};
    zudiag_fd_guard fd(open_trusted(folder, name.c_str(), ZUDIAG_KEPT_MAX_REPORT_BYTES, &st));
    if (fd.fd < 0) {
        return 0;
    }
    // Lines beyond this size are not counted. The loss is small, as zudiag_kept_count_attempt
    // stops adding once the record is larger than the same limit.
    char buffer[ZUDIAG_KEPT_MAX_ATTEMPTS_BYTES];
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = read(fd.fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file and a read error both end the loop; whatever was read until then is
        // still counted.
        if (n <= 0) {
            break;
        }
        got += (size_t)n;
    }
    // Only finished lines count, as each attempt ends in a newline.
    return (uint32_t)std::count(buffer, buffer + got, '\n');
}

} // namespace

bool zudiag_kept_should_keep(long status) {
    // These are the outcomes that may differ next time: no answer at all, a request time-out, too
    // many requests, or a server error. A 400 or 413 would meet the same refusal again, so such a
    // report is not kept.
    return status == 0 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool zudiag_kept_is_report_name(std::string_view name) {
    // The length is compared first, because substr throws when its start lies beyond the end of a
    // short name.
    return name.size() == kIdDigits + kReportSuffix.size() &&
           name.substr(kIdDigits) == kReportSuffix && is_id(name.substr(0, kIdDigits));
}

bool zudiag_kept_is_temporary_name(std::string_view name) {
    // The leading dot moves the id to positions 1 to 32, so both substr calls start one further on
    // than for a report name.
    return name.size() == 1 + kIdDigits + kTemporarySuffix.size() && name[0] == '.' &&
           name.substr(1 + kIdDigits) == kTemporarySuffix && is_id(name.substr(1, kIdDigits));
}

bool zudiag_kept_is_attempts_name(std::string_view name) {
    return name.size() == kIdDigits + kAttemptsSuffix.size() &&
           name.substr(kIdDigits) == kAttemptsSuffix && is_id(name.substr(0, kIdDigits));
}

int zudiag_kept_report_name(const char *report_id, char *out, size_t size) {
    return format_name(report_id, "", kReportSuffix, out, size);
}

int zudiag_kept_temporary_name(const char *report_id, char *out, size_t size) {
    return format_name(report_id, ".", kTemporarySuffix, out, size);
}

int zudiag_kept_attempts_name(const char *report_id, char *out, size_t size) {
    return format_name(report_id, "", kAttemptsSuffix, out, size);
}

// Works on plain numbers and opens nothing, so listing, reading and counting attempts apply the
// same rules. The first rule broken is the one reported.
const char *zudiag_kept_distrust(uint32_t mode, uint32_t owner, uint32_t uid, uint64_t links,
                                 uint64_t size, uint64_t blocks_512, uint64_t max_size) {
    if (!S_ISREG(mode)) {
        return "not a regular file";
    }
    if (owner != uid) {
        return "belongs to another user";
    }
    // A second hard link would let the same file be changed under another name, outside this
    // folder.
    if (links != 1) {
        return "has more than one link";
    }
    if (size > max_size) {
        return "larger than a report can be";
    }
    // At least half of the size must be on disk. A 1 MiB file is 2048 blocks of 512 bytes, so with
    // 1023 allocated it is refused and with 1024 it passes.
    if (size > kSparseCheckFrom && blocks_512 < size / 512 / 2) {
        return "sparse (most of it is not on disk)";
    }
    return nullptr;
}

void zudiag_kept_sort_oldest_first(std::vector<zudiag_kept_entry> *entries) {
    std::sort(entries->begin(), entries->end(), sent_before);
}

std::vector<zudiag_kept_removal>
zudiag_kept_plan_removals(const std::vector<zudiag_kept_entry> &entries, int64_t now_ns,
                          const char *protect) {
    // Verdicts match entries by index, so the caller must not reorder its list between this call
    // and using the result.
    std::vector<zudiag_kept_removal> verdicts(entries.size(), ZUDIAG_KEPT_KEEP);
    auto is_protected = [protect](const zudiag_kept_entry &e) {
        return protect != nullptr && strcmp(e.name, protect) == 0;
    };
    std::vector<size_t> reports;
    for (size_t i = 0; i < entries.size(); i++) {
        const zudiag_kept_entry &e = entries[i];
        // A date in the future counts as now, so the age is 0 and cannot be negative.
        int64_t age = now_ns - counted_time(e, now_ns);
        if (e.attemptsOnly) {
            verdicts[i] = ZUDIAG_KEPT_ORPHAN;
        } else if (e.temporary) {
            // A younger temporary file may belong to a save still under way in another run. It
            // stays, and does not count toward the limits.
            if (age > ZUDIAG_KEPT_STALE_TEMPORARY_SECONDS * kNanoseconds) {
                verdicts[i] = ZUDIAG_KEPT_STALE_TEMPORARY;
            }
        } else if (!is_protected(e) && age > ZUDIAG_KEPT_MAX_AGE_SECONDS * kNanoseconds &&
                   e.attempts >= ZUDIAG_KEPT_MIN_ATTEMPTS) {
            // A clock that was wrong when it was kept never costs a report
            // its attempts: it goes only once it also had its chances.
            verdicts[i] = ZUDIAG_KEPT_EXPIRED;
        } else {
            // Only reports that have not expired get here, so an expired one takes no place from
            // the others in the count and size limits.
            reports.push_back(i);
        }
    }
    // Indexes are sorted, not entries, which keeps the verdicts aligned. The copies get the capped
    // time, so future dates tie at now and are ordered by name.
    std::sort(reports.begin(), reports.end(), [&entries, now_ns](size_t a, size_t b) {
        zudiag_kept_entry first = entries[a];
        zudiag_kept_entry second = entries[b];
        first.modifiedNs = counted_time(first, now_ns);
        second.modifiedNs = counted_time(second, now_ns);
        return sent_before(first, second);
    });
    size_t count = reports.size();
    uint64_t bytes = 0;
    for (size_t i : reports) {
        bytes += entries[i].size;
    }
    // Goes from the oldest until both limits hold. With a limit of 5 and 7 small reports, the two
    // oldest are marked and the loop ends.
    for (size_t i : reports) {
        if (count <= ZUDIAG_KEPT_MAX_REPORTS && bytes <= ZUDIAG_KEPT_MAX_BYTES) {
            break;
        }
        if (is_protected(entries[i])) {
            // The protected report still counts. If it is the oldest, the next one goes in its
            // place; if it alone exceeds the size limit, it stays all the same.
            continue;
        }
        verdicts[i] = ZUDIAG_KEPT_OVER_LIMIT;
        count--;
        bytes -= entries[i].size;
    }
    return verdicts;
}

int zudiag_kept_state_base_from(const char *xdg_state_home, const char *home, char *out,
                                size_t size) {
    if (out == nullptr || size == 0) {
        return -1;
    }
    // Staying at -1 sends the case where neither variable is an absolute path into the same
    // failure branch as a path that was cut. A relative XDG_STATE_HOME is passed over and HOME is
    // tried; "/home/u" then gives "/home/u/.local/state".
    int written = -1;
    if (xdg_state_home != nullptr && xdg_state_home[0] == '/') {
        written = snprintf(out, size, "%s", xdg_state_home);
    } else if (home != nullptr && home[0] == '/') {
        written = snprintf(out, size, "%s/.local/state", home);
    }
    if (written < 0 || (size_t)written >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int zudiag_kept_folder_path(char *out, size_t size) {
    char base[ZUDIAG_KEPT_PATH_SIZE];
    if (zudiag_kept_state_base(base, sizeof base) != 0) {
        return -1;
    }
    // This only spells the path out; opening the folder walks the same names one descriptor at a
    // time in open_own_levels.
    int written = snprintf(out, size, "%s/%s/%s", base, kOwnLevels[0], kOwnLevels[1]);
    if (written < 0 || (size_t)written >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

namespace {

// Opens the first levels of the program's own folders below the base state
// folder (1: "QuendalDiagTool", 2: its "unsent" as well).
int open_own_levels(size_t levels, bool create, char *reason, size_t reason_size) {
    char base[ZUDIAG_KEPT_PATH_SIZE];
    if (zudiag_kept_state_base(base, sizeof base) != 0) {
        set_reason(reason, reason_size,
                   "no state folder (neither XDG_STATE_HOME nor HOME is an "
                   "absolute path)");
        return -1;
    }
    // Creates only what leads to the base folder. The program's own levels are made further down,
    // under stricter checks.
    if (create && make_levels(base) != 0) {
        set_reason(reason, reason_size, "%s", strerror(errno));
        return -1;
    }
    // There is no O_NOFOLLOW here: the state folder is the user's and may be a link. Links are
    // refused from the first of the program's own levels on.
    zudiag_fd_guard level(open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (level.fd < 0) {
        if (errno == ENOENT && !create) {
            set_reason(reason, reason_size, "absent");
        } else {
            set_reason(reason, reason_size, "%s", strerror(errno));
        }
        return -1;
    }
    for (size_t i = 0; i < levels && i < sizeof kOwnLevels / sizeof kOwnLevels[0]; i++) {
        int next = open_own_level(level.fd, kOwnLevels[i], create, reason, reason_size);
        if (next < 0) {
            return -1;
        }
        // The parent has to stay open until its child has been opened through it. Then the child
        // takes its place in the guard, so one descriptor is carried from level to level.
        level.reset();
        level.fd = next;
    }
    return level.release();
}

} // namespace

// The descriptor returned is the caller's to close. It is also the one to pass to
// zudiag_kept_lock, as the lock lives with it.
int zudiag_kept_open_folder(bool create, char *reason, size_t reason_size) {
    return open_own_levels(2, create, reason, reason_size);
}

int zudiag_kept_open_program_folder(bool create, char *reason, size_t reason_size) {
    return open_own_levels(1, create, reason, reason_size);
}

int zudiag_kept_list(int folder, std::vector<zudiag_kept_entry> *entries, bool name_ignored) {
    entries->clear();
    // A descriptor of its own, so that every listing starts at the beginning.
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // On success the stream takes over the descriptor and closedir closes it; on failure it is
    // still ours to close. The caller's folder descriptor stays open either way.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -1;
    }
    std::vector<std::string> attempts_records;
    while (struct dirent *d = readdir(dir)) {
        std::string_view name(d->d_name);
        bool temporary = zudiag_kept_is_temporary_name(name);
        bool attempts = zudiag_kept_is_attempts_name(name);
        // Names of no known form, "." and ".." among them, are passed over, so other files in the
        // folder are neither counted nor removed.
        if (!temporary && !attempts && !zudiag_kept_is_report_name(name)) {
            continue;
        }
        struct stat st {};
        if (fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The file may have gone since its name was read, for instance removed by another run,
            // which is no reason to fail the listing.
            continue;
        }
        const char *distrust = zudiag_kept_distrust(
            (uint32_t)st.st_mode, (uint32_t)st.st_uid, (uint32_t)geteuid(), (uint64_t)st.st_nlink,
            (uint64_t)st.st_size, (uint64_t)st.st_blocks, ZUDIAG_KEPT_MAX_REPORT_BYTES);
        if (distrust != nullptr) {
            if (name_ignored) {
                zudiag_output("zudiag_kept_list: ignoring %s: %s\n", d->d_name, distrust);
            }
            continue;
        }
        if (attempts) {
            // Records are set aside for now because readdir has no fixed order: a record may turn
            // up before its report.
            attempts_records.emplace_back(name);
            continue;
        }
        zudiag_kept_entry entry{};
        snprintf(entry.name, sizeof entry.name, "%s", d->d_name);
        entry.modifiedNs = modified_ns(st);
        entry.size = (uint64_t)st.st_size;
        entry.temporary = temporary;
        entries->push_back(entry);
    }
    closedir(dir);
    for (zudiag_kept_entry &entry : *entries) {
        if (!entry.temporary) {
            entry.attempts = read_attempts(folder, entry.name);
        }
    }
    // Records whose report is gone are listed for removal.
    for (const std::string &record : attempts_records) {
        std::string report = record.substr(0, kIdDigits);
        report.append(kReportSuffix);
        bool found = std::any_of(entries->begin(), entries->end(),
                                 [&report](const auto &e) { return report == e.name; });
        if (!found) {
            // Time and size stay 0. Such an entry is marked for removal whatever its age and adds
            // nothing to the limits.
            zudiag_kept_entry entry{};
            snprintf(entry.name, sizeof entry.name, "%s", record.c_str());
            entry.attemptsOnly = true;
            entries->push_back(entry);
        }
    }
    return 0;
}

int zudiag_kept_remove(int folder, const char *name) {
    // Names outside the three forms are refused before anything is unlinked, so a path such as
    // "../x" cannot reach unlinkat.
    if (name == nullptr ||
        (!zudiag_kept_is_report_name(name) && !zudiag_kept_is_temporary_name(name) &&
         !zudiag_kept_is_attempts_name(name))) {
        errno = EINVAL;
        return -1;
    }
    int result = unlinkat(folder, name, 0);
    if (zudiag_kept_is_report_name(name)) {
        // The record goes along with its report so that it does not stay behind as an orphan. Its
        // own removal may fail, often because there is none, and errno is put back so that the
        // caller sees the report's result.
        int saved = errno;
        std::string record(name, kIdDigits);
        record.append(kAttemptsSuffix);
        unlinkat(folder, record.c_str(), 0);
        errno = saved;
    }
    return result;
}

int zudiag_kept_prune(int folder, const char *protect,
                      std::vector<zudiag_kept_removed> *removed_reports) {
    std::vector<zudiag_kept_entry> entries;
    if (zudiag_kept_list(folder, &entries, true) != 0) {
        return 0;
    }
    // Removed (and told) oldest first.
    zudiag_kept_sort_oldest_first(&entries);
    // One reading of the clock serves both the dating below and the verdicts, so an entry dated
    // now has an age of exactly 0.
    const int64_t now = now_ns();
    for (zudiag_kept_entry &entry : entries) {
        if (!entry.attemptsOnly && entry.modifiedNs > now) {
            // Kept by a clock that was ahead: its age counts from now on.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            // The new date goes into the file itself. Corrected in memory alone, the report would
            // have an age of 0 in each run until the clock caught up, and would not expire before
            // then. The access time is left as it is.
            utimensat(folder, entry.name, times, AT_SYMLINK_NOFOLLOW);
            zudiag_output("zudiag_kept_prune: %s was dated in the future; dated now\n", entry.name);
            entry.modifiedNs = now;
        }
    }
    std::vector<zudiag_kept_removal> verdicts = zudiag_kept_plan_removals(entries, now, protect);
    int removed = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (verdicts[i] == ZUDIAG_KEPT_KEEP) {
            continue;
        }
        // ENOENT means that the file has already gone, which is the result wanted, so it counts as
        // removed.
        if (zudiag_kept_remove(folder, entries[i].name) == 0 || errno == ENOENT) {
            removed++;
            zudiag_output("zudiag_kept_prune: removed %s (%s)\n", entries[i].name,
                          removal_text(verdicts[i]));
            // The caller hears of whole reports only; leftovers of saves and orphaned records just
            // go to the log. Entries are added to the list without clearing it.
            if (removed_reports != nullptr && !entries[i].temporary && !entries[i].attemptsOnly) {
                zudiag_kept_removed report{};
                snprintf(report.name, sizeof report.name, "%s", entries[i].name);
                report.why = verdicts[i];
                report.attempts = entries[i].attempts;
                removed_reports->push_back(report);
            }
        } else {
            zudiag_output("zudiag_kept_prune: cannot remove %s: %s\n", entries[i].name,
                          strerror(errno));
        }
    }
    return removed;
}

int zudiag_kept_lock(int folder) {
    int result;
    do {
        // The call does not wait: when another run holds the lock it fails at once with
        // EWOULDBLOCK. There is no unlocking step; the lock ends when the descriptor is closed.
        result = flock(folder, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int zudiag_kept_count_attempt(int folder, const char *report_name, const char *outcome) {
    if (report_name == nullptr || !zudiag_kept_is_report_name(report_name)) {
        errno = EINVAL;
        return -1;
    }
    std::string name(report_name, kIdDigits);
    name.append(kAttemptsSuffix);
    // O_CREAT starts the record at the first attempt and O_APPEND puts each later line at the end.
    // O_NONBLOCK makes opening a FIFO without a reader fail instead of waiting.
    zudiag_fd_guard fd(openat(folder, name.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                              0600));
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        return -1;
    }
    // Only a record of our own grows; one that is not trusted is left alone.
    if (zudiag_kept_distrust((uint32_t)st.st_mode, (uint32_t)st.st_uid, (uint32_t)geteuid(),
                             (uint64_t)st.st_nlink, (uint64_t)st.st_size, (uint64_t)st.st_blocks,
                             ZUDIAG_KEPT_MAX_ATTEMPTS_BYTES) != nullptr) {
        errno = EPERM;
        return -1;
    }
    char line[160];
    int length = snprintf(line, sizeof line, "%lld %s\n", (long long)(now_ns() / kNanoseconds),
                          outcome != nullptr ? outcome : "");
    if (length < 0 || (size_t)length >= sizeof line) {
        // An over-long outcome is cut to 159 bytes, the last of them the newline. Without it
        // read_attempts would not count this attempt.
        length = (int)sizeof line - 1;
        line[length - 1] = '\n';
    }
    // One write of a short line: an append either takes it whole or not at all.
    return zudiag_write_all(fd.fd, line, (size_t)length) ? 0 : -1;
}

int zudiag_kept_add(const char *report_id, const unsigned char *envelope, size_t size, char *path,
                    size_t path_size, char *reason, size_t reason_size,
                    std::vector<zudiag_kept_removed> *removed) {
    // The path is filled in stages: empty while no folder is known, then the folder, and after a
    // successful save the file. After a failure it therefore still tells the caller how far the
    // save got.
    if (path != nullptr && path_size != 0) {
        path[0] = '\0';
    }
    char name[ZUDIAG_KEPT_NAME_SIZE];
    char temporary[ZUDIAG_KEPT_NAME_SIZE];
    // The id is checked before the folder is opened, so a bad one leaves no new folders behind.
    if (envelope == nullptr || zudiag_kept_report_name(report_id, name, sizeof name) != 0 ||
        zudiag_kept_temporary_name(report_id, temporary, sizeof temporary) != 0) {
        set_reason(reason, reason_size, "no report to save");
        return -1;
    }
    char folder_path[ZUDIAG_KEPT_PATH_SIZE];
    if (zudiag_kept_folder_path(folder_path, sizeof folder_path) != 0) {
        set_reason(reason, reason_size,
                   "no state folder (neither XDG_STATE_HOME nor HOME is an "
                   "absolute path)");
        return -1;
    }
    if (path != nullptr && path_size != 0) {
        snprintf(path, path_size, "%s", folder_path);
    }
    zudiag_fd_guard folder(zudiag_kept_open_folder(true, reason, reason_size));
    if (folder.fd < 0) {
        return -1;
    }

    // The temporary name has the form that zudiag_kept_is_temporary_name knows, so what an
    // interrupted save leaves under it is found by a later listing and removed once it is stale.
    if (zudiag_replace_file_at(folder.fd, name, envelope, size, temporary) != 0) {
        set_reason(reason, reason_size, "%s", strerror(errno));
        return -1;
    }
    if (path != nullptr && path_size != 0) {
        snprintf(path, path_size, "%s/%s", folder_path, name);
    }
    zudiag_output("zudiag_kept_add: kept %s (%zu bytes)\n", name, size);
    // Its own upload was its first attempt; a record left by another save of
    // the same id (none can be) starts again.
    char record[ZUDIAG_KEPT_NAME_SIZE];
    if (zudiag_kept_attempts_name(report_id, record, sizeof record) == 0) {
        unlinkat(folder.fd, record, 0);
    }
    // The result is not needed: the report is already saved, and a missing line only makes it
    // count one attempt fewer, which can delay its expiry.
    zudiag_kept_count_attempt(folder.fd, name, "kept after its upload failed");
    // The limits are applied under the folder's lock: a run sending the kept
    // reports now may be in the middle of one of them, and a later run
    // applies the limits instead. A folder that cannot be locked at all is
    // still kept within them.
    if (zudiag_kept_lock(folder.fd) == 0 || errno != EWOULDBLOCK) {
        // Passing the new report's name protects it, so making room cannot remove what was just
        // saved.
        zudiag_kept_prune(folder.fd, name, removed);
    } else {
        zudiag_output("zudiag_kept_add: another run is sending the kept reports; "
                      "the limits are left to a later run\n");
    }
    return 0;
}

int zudiag_kept_read(int folder, const char *name, size_t max_size, unsigned char **data,
                     size_t *size) {
    *data = nullptr;
    *size = 0;
    if (name == nullptr || !zudiag_kept_is_report_name(name)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    // The file is checked again here, since it may have changed after it was listed. A size equal
    // to max_size is still accepted.
    zudiag_fd_guard fd(open_trusted(folder, name, max_size, &st));
    if (fd.fd < 0) {
        return -1;
    }
    size_t length = (size_t)st.st_size;
    // malloc(0) may return null, which would look like a lack of memory. With one byte asked for,
    // an empty file gives a valid buffer and size 0. The caller releases the buffer with free.
    unsigned char *buffer = (unsigned char *)malloc(length != 0 ? length : 1);
    if (buffer == nullptr) {
        return -1;
    }
    size_t got = 0;
    // read may deliver less than asked, so the loop goes on until the size taken at opening is
    // reached. Bytes added to the file after that are not read.
    while (got < length) {
        ssize_t n = read(fd.fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            free(buffer);
            if (n == 0) {
                errno = EIO; // the file shrank while being read
            }
            return -1;
        }
        got += (size_t)n;
    }
    *data = buffer;
    *size = length;
    return 0;
}

bool zudiag_kept_envelope_matches_name(const unsigned char *data, size_t size,
                                       std::string_view name) {
    if (data == nullptr || !zudiag_kept_is_report_name(name)) {
        return false;
    }
    // This is the first line build_head prints, byte for byte: compact, with event_id as its one
    // member. Adding a member to that header, or a space to its format, would make this test
    // refuse the reports kept from then on.
    std::string expected = "{\"event_id\":\"";
    expected.append(name.substr(0, kIdDigits));
    expected.append("\"}\n");
    // The line is 48 bytes long, 13 before the id, 32 of id and 3 after it, and something must
    // follow it, so 49 bytes is the least that can match. Testing the size first keeps memcmp
    // inside the data.
    return size > expected.size() && memcmp(data, expected.data(), expected.size()) == 0;
}
