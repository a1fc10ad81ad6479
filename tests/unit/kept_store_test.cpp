// The store of kept reports: names, the limits, the state folder and its files.
// Every case that touches the file system points XDG_STATE_HOME at a
// temporary folder of its own.
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "report/kept_store.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Times in these tests are int64 nanoseconds, as in modifiedNs. A day is 24 * 3600 = 86400
// seconds, so kDay is 86,400,000,000,000, far beyond 32 bits. The product stays in range because
// kSecond is already 64 bits wide when it is multiplied in.
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 24 * 3600 * kSecond;
constexpr uint64_t kMiB = 1024 * 1024;
// Two well-formed identifiers of 32 lowercase hex digits, the second being the first reversed.
// They must keep that form, or the saves that use them would be refused before reaching what the
// test is about.
const char *const kId1 = "0123456789abcdef0123456789abcdef";
const char *const kId2 = "fedcba9876543210fedcba9876543210";

// A listed entry; a report has had its 3 attempts unless told otherwise.
zudiag_kept_entry entry(const std::string &name, int64_t modified_ns, uint64_t size,
                        bool temporary = false, uint32_t attempts = ZUDIAG_KEPT_MIN_ATTEMPTS) {
    // Value initialisation leaves attemptsOnly false and clears whatever else is not set below, so
    // a plan never depends on leftover stack bytes.
    zudiag_kept_entry e{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.modifiedNs = modified_ns;
    e.size = size;
    e.temporary = temporary;
    // An unfinished save has no attempts, whatever the caller passed. A report defaults to
    // ZUDIAG_KEPT_MIN_ATTEMPTS, so that age alone decides its expiry in the rows that do not test
    // attempts.
    e.attempts = temporary ? 0 : attempts;
    return e;
}

// Stands for a record of attempts listed without its report. Time and size stay 0, so the expected
// removal has to follow from attemptsOnly and not from age.
zudiag_kept_entry attempts_only(const std::string &name) {
    zudiag_kept_entry e{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.attemptsOnly = true;
    return e;
}

// Builds the name from the number in hex, padded with zeros to 32 digits: 7 gives 31 zeros and a
// 7, and 40 ends in 28, not 40. For numbers from 0 up, name order is therefore number order, which
// the tie-breaking tests rely on.
std::string report_name(int i) {
    char id[33];
    snprintf(id, sizeof id, "%032x", i);
    return std::string(id) + ".envelope";
}

// Reads in binary so that zero bytes and line ends compare exactly. A file that cannot be opened
// yields an empty string, the same as an empty file, so where the difference matters a test has to
// check exists as well.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that is closed at the end of the statement, so the data is in the file
// before the next call looks at it. It replaces existing content and follows links. Failure is not
// reported here.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type bits and keeps the permissions with the set-id and sticky bits, so a stray special bit
// would also fail a comparison with 0700.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Asks about the name itself: with lstat a link counts as existing even when its target is gone.
// The tests need this to tell that a link was left in place.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Sets both the access and the modification time. A negative age dates the file ahead of now. Call
// it after the last write, since writing sets the modification time again. The function is void
// because ASSERT_EQ returns from it, and a failure ends this helper but not the calling test by
// itself.
void set_age(const std::string &path, int64_t seconds_ago) {
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds_ago;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Gives the smallest envelope the store accepts: a head line of JSON naming the report, a newline,
// then the rest. With an empty rest just the head line remains, which the matching test expects to
// be refused.
std::string envelope_of(const char *id, const std::string &rest) {
    return std::string("{\"event_id\":\"") + id + "\"}\n" + rest;
}

} // namespace

// ---------------------------------------------------------------------------
// Pure parts
// ---------------------------------------------------------------------------

TEST(KeptRules, OnlyOutcomesALaterAttemptCanChangeAreKept) {
    // Status 0 is kept along with 408, 429 and the samples from 500 to 599. Codes in neither list,
    // such as 501 and 505, are not settled by this test.
    for (long status : {0L, 408L, 429L, 500L, 502L, 503L, 504L, 506L, 511L, 599L}) {
        EXPECT_TRUE(zudiag_kept_should_keep(status)) << status;
    }
    // 499 and 600 sit just outside the range of server errors and -1 below zero, so a comparison
    // that is off by one shows up here. Successes count as final, and so do refusals such as 400
    // or 413.
    for (long status : {200L, 201L, 100L, 302L, 400L, 401L, 403L, 404L, 407L, 409L, 413L, 428L,
                        431L, 499L, 600L, -1L}) {
        EXPECT_FALSE(zudiag_kept_should_keep(status)) << status;
    }
}

// The name rules decide which files the store will read, count or delete, so a near miss matters
// as much as a match. The rows vary one thing at a time: case, 31 or 33 digits, a letter past f, a
// missing or extra dot, a path part, and a zero byte in place of the last digit.
TEST(KeptRules, NamesThatAreReadOrDeleted) {
    struct Case {
        std::string name;
        bool report;
        bool temporary;
    } cases[] = {
        {std::string(kId1) + ".envelope", true, false},
        {std::string(".") + kId1 + ".envelope.tmp", false, true},
        {"0123456789ABCDEF0123456789abcdef.envelope", false, false}, // upper case
        {"0123456789abcdef0123456789abcde.envelope", false, false},  // 31 digits
        {"0123456789abcdef0123456789abcdef0.envelope", false, false},
        {"0123456789abcdeg0123456789abcdef.envelope", false, false},
        {std::string(kId1) + ".envelope.tmp", false, false},
        {std::string(kId1) + ".envelop", false, false},
        {std::string(kId1) + ".envelope ", false, false},
        {std::string(kId1), false, false},
        {std::string(".") + kId1 + ".envelope", false, false},
        {std::string("../") + kId1 + ".envelope", false, false},
        {std::string(kId1) + ".envelope/", false, false},
        {std::string(kId1, 31) + std::string(1, '\0') + ".envelope", false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
    };
    // Both questions are put to each row, so a name accepted by the wrong one fails as well. Names
    // go in as std::string, which carries its length, so the zero byte in one row does not cut the
    // name short.
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_kept_is_report_name(c.name), c.report) << c.name;
        EXPECT_EQ(zudiag_kept_is_temporary_name(c.name), c.temporary) << c.name;
    }
    // Records of attempts are a third kind of name, and the kinds must not overlap: an .attempts
    // name taken for a report would be listed and sent as one.
    EXPECT_TRUE(zudiag_kept_is_attempts_name(std::string(kId1) + ".attempts"));
    EXPECT_FALSE(zudiag_kept_is_attempts_name(std::string(kId1) + ".envelope"));
    EXPECT_FALSE(zudiag_kept_is_attempts_name(std::string(".") + kId1 + ".attempts"));
    EXPECT_FALSE(zudiag_kept_is_report_name(std::string(kId1) + ".attempts"));

    // The longest name built here is the temporary one: a dot, 32 digits and 13 characters of
    // ending make 46, plus the terminator 47. ZUDIAG_KEPT_NAME_SIZE has to hold at least that.
    char name[ZUDIAG_KEPT_NAME_SIZE];
    ASSERT_EQ(zudiag_kept_report_name(kId1, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), std::string(kId1) + ".envelope");
    ASSERT_EQ(zudiag_kept_temporary_name(kId1, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), std::string(".") + kId1 + ".envelope.tmp");
    // The builders check the identifier themselves, so one holding path parts or capitals gives -1
    // and no file name. Both builders must refuse it, since a save uses the temporary name as well
    // as the final one.
    for (const char *bad :
         {"", "0123", "../../../../etc/passwd0123456789ab", "0123456789ABCDEF0123456789abcdef"}) {
        EXPECT_EQ(zudiag_kept_report_name(bad, name, sizeof name), -1) << bad;
        EXPECT_EQ(zudiag_kept_temporary_name(bad, name, sizeof name), -1) << bad;
    }
    EXPECT_EQ(zudiag_kept_report_name(nullptr, name, sizeof name), -1);
    // The full name needs 32 + 9 characters and a terminator, 42 bytes. A buffer of 20 must give
    // an error and not a shortened name, which would name another file.
    EXPECT_EQ(zudiag_kept_report_name(kId1, name, 20), -1);
}

TEST(KeptRules, WhichEntriesTheLimitsRemove) {
    // A fixed present keeps the plan independent of the real clock. In nanoseconds it is 1.8e18,
    // and even a year later still fits in int64, whose limit is about 9.2e18.
    const int64_t now = 1800000000 * kSecond;
    using R = zudiag_kept_removal;
    // Short names for the outcomes let the expected lists line up with the entries: the outcome at
    // position i belongs to the entry at position i, in the order listed and not in order of age.
    const R K = ZUDIAG_KEPT_KEEP, E = ZUDIAG_KEPT_EXPIRED, O = ZUDIAG_KEPT_OVER_LIMIT,
            T = ZUDIAG_KEPT_STALE_TEMPORARY, A = ZUDIAG_KEPT_ORPHAN;
    // One row is one folder listing. protect is the name of the report just saved, or null when
    // there is none. For the size limit, 90 + 90 + 60 = 240 MiB is too much, and dropping the
    // oldest 90 leaves 150, so the second stays.
    struct Case {
        const char *what;
        std::vector<zudiag_kept_entry> entries;
        const char *protect;
        std::vector<R> expected;
    } cases[] = {
        {"nothing", {}, nullptr, {}},
        {"five small reports stay",
         {entry(report_name(1), now - 5, 1), entry(report_name(2), now - 4, 1),
          entry(report_name(3), now - 3, 1), entry(report_name(4), now - 2, 1),
          entry(report_name(5), now - 1, 1)},
         nullptr,
         {K, K, K, K, K}},
        {"a sixth report pushes out the oldest, wherever it is listed",
         {entry(report_name(1), now - 2, 1), entry(report_name(2), now - 6, 1),
          entry(report_name(3), now - 3, 1), entry(report_name(4), now - 4, 1),
          entry(report_name(5), now - 1, 1), entry(report_name(6), now - 5, 1)},
         nullptr,
         {K, O, K, K, K, K}},
        {"over 200 MiB: the oldest go until the rest fits",
         {entry(report_name(1), now - 3 * kSecond, 90 * kMiB),
          entry(report_name(2), now - 2 * kSecond, 90 * kMiB),
          entry(report_name(3), now - 1 * kSecond, 60 * kMiB)},
         nullptr,
         {O, K, K}},
        {"exactly 200 MiB stays",
         {entry(report_name(1), now - 2, 100 * kMiB), entry(report_name(2), now - 1, 100 * kMiB)},
         nullptr,
         {K, K}},
        {"older than 30 days goes, 30 days exactly stays",
         {entry(report_name(1), now - 30 * kDay - 1, 1), entry(report_name(2), now - 30 * kDay, 1),
          entry(report_name(3), now - kDay, 1)},
         nullptr,
         {E, K, K}},
        {"expired reports no longer count against the limits",
         {entry(report_name(1), now - 40 * kDay, 150 * kMiB),
          entry(report_name(2), now - 2, 100 * kMiB), entry(report_name(3), now - 1, 100 * kMiB)},
         nullptr,
         {E, K, K}},
        {"same time: ordered by name",
         {entry(report_name(9), now, 1), entry(report_name(8), now, 1),
          entry(report_name(7), now, 1), entry(report_name(6), now, 1),
          entry(report_name(5), now, 1), entry(report_name(4), now, 1)},
         nullptr,
         {K, K, K, K, K, O}},
        {"unfinished saves: only those older than an hour go, and they never count",
         {entry("." + report_name(1) + ".tmp", now - 3601 * kSecond, 150 * kMiB, true),
          entry("." + report_name(2) + ".tmp", now - 60 * kSecond, 150 * kMiB, true),
          entry(report_name(3), now - 5, 100 * kMiB), entry(report_name(4), now - 4, 100 * kMiB)},
         nullptr,
         {T, K, K, K}},
        {"the report just saved is never removed, even when it is the oldest",
         {entry(report_name(1), now - 6 * kSecond, 1), entry(report_name(2), now - 1 * kSecond, 1),
          entry(report_name(3), now - 2 * kSecond, 1), entry(report_name(4), now - 3 * kSecond, 1),
          entry(report_name(5), now - 4 * kSecond, 1), entry(report_name(6), now - 5 * kSecond, 1)},
         "00000000000000000000000000000001.envelope",
         {K, K, K, K, K, O}},
        {"nor when its time says it expired",
         {entry(report_name(1), now - 31 * kDay, 1)},
         "00000000000000000000000000000001.envelope",
         {K}},
        {"an old report stays until it had 3 attempts (the clock may have been wrong)",
         {entry(report_name(1), now - 400 * kDay, 1, false, 0),
          entry(report_name(2), now - 400 * kDay, 1, false, 2),
          entry(report_name(3), now - 400 * kDay, 1, false, 3)},
         nullptr,
         {K, K, E}},
        {"a time in the future counts as now: it is the newest, not the one kept longest",
         {entry(report_name(1), now + 365 * kDay, 1), entry(report_name(2), now - 6, 1),
          entry(report_name(3), now - 5, 1), entry(report_name(4), now - 4, 1),
          entry(report_name(5), now - 3, 1), entry(report_name(6), now - 2, 1)},
         nullptr,
         {K, O, K, K, K, K}},
        {"attempts of a report that is gone",
         {attempts_only("00000000000000000000000000000007.attempts"),
          entry(report_name(1), now, 1)},
         nullptr,
         {A, K}},
    };
    // Order of the rules matters: expired entries leave first, so 150 + 100 + 100 MiB becomes
    // exactly 200 and nothing more goes. A protected report still counts: with six reports and the
    // oldest protected, the next oldest, number 6, goes in its place.
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_kept_plan_removals(c.entries, now, c.protect), c.expected) << c.what;
    }
}

TEST(KeptRules, SendingOrderIsOldestFirst) {
    // The times are 30, 10, 30 and 20, so number 2 comes first, then 4. Numbers 3 and 1 share time
    // 30 and are settled by name, which puts 1 ahead of 3 whatever their order in the list.
    std::vector<zudiag_kept_entry> entries = {
        entry(report_name(3), 30, 1), entry(report_name(2), 10, 1), entry(report_name(1), 30, 1),
        entry(report_name(4), 20, 1)};
    zudiag_kept_sort_oldest_first(&entries);
    std::vector<std::string> names;
    for (const auto &e : entries) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{report_name(2), report_name(4), report_name(1),
                                               report_name(3)}));
}

// An absolute XDG_STATE_HOME is used as it stands. Otherwise an absolute HOME gets /.local/state
// appended. Null, empty and relative values are treated alike, and with neither usable the result
// is -1 and an empty path.
TEST(KeptRules, StateFolderFromTheEnvironment) {
    struct Case {
        const char *xdg;
        const char *home;
        int result;
        const char *base;
    } cases[] = {
        {"/x/state", "/home/p", 0, "/x/state"},
        {nullptr, "/home/p", 0, "/home/p/.local/state"},
        {"", "/home/p", 0, "/home/p/.local/state"},
        {"relative/state", "/home/p", 0, "/home/p/.local/state"}, // relative: ignored
        {"/x/state", nullptr, 0, "/x/state"},
        {nullptr, nullptr, -1, ""},
        {"", "", -1, ""},
        {"state", "home/p", -1, ""},
    };
    for (const Case &c : cases) {
        // The buffer is deliberately not preset: the rows that expect an empty string show that
        // the function terminates it on failure too, so a caller may print it either way.
        char out[ZUDIAG_KEPT_PATH_SIZE];
        EXPECT_EQ(zudiag_kept_state_base_from(c.xdg, c.home, out, sizeof out), c.result)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
        EXPECT_STREQ(out, c.base);
    }
    // A slash and ZUDIAG_KEPT_PATH_SIZE letters are too long for the buffer even before
    // /.local/state is added. The call must fail and leave an empty string, since a cut path would
    // point at some other folder.
    std::string long_home = "/" + std::string(ZUDIAG_KEPT_PATH_SIZE, 'h');
    char out[ZUDIAG_KEPT_PATH_SIZE];
    EXPECT_EQ(zudiag_kept_state_base_from(nullptr, long_home.c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "");

    // Here the values come from the real environment and not from arguments, and the two folder
    // levels of the store are appended to the base found through HOME.
    EnvGuard xdg("XDG_STATE_HOME", nullptr);
    EnvGuard home("HOME", "/home/p");
    ASSERT_EQ(zudiag_kept_folder_path(out, sizeof out), 0);
    EXPECT_STREQ(out, "/home/p/.local/state/QuendalDiagTool/unsent");
}

// Guards against an envelope filed under the wrong name: the identifier in its head line must
// equal the one in the file name, so contents and name cannot disagree about which report this is.
TEST(KeptRules, EnvelopeMustBeOfTheReportItsNameNames) {
    std::string name = std::string(kId1) + ".envelope";
    std::string good = envelope_of(kId1, "{\"type\":\"event\"}\n");
    auto matches = [&name](const std::string &data) {
        return zudiag_kept_envelope_matches_name((const unsigned char *)data.data(), data.size(),
                                                 name);
    };
    EXPECT_TRUE(matches(good));
    EXPECT_FALSE(matches(envelope_of(kId2, "{}\n")));
    EXPECT_FALSE(matches(envelope_of(kId1, ""))); // the head line alone is no envelope
    // The text before the identifier is 13 characters long, so 20 bytes end after its seventh
    // digit. A head line cut there must be refused without reading past the given size.
    EXPECT_FALSE(matches(good.substr(0, 20)));
    EXPECT_FALSE(matches(""));
    // A leading space would be harmless to a JSON parser, yet it is refused: the head line has to
    // start at the first byte.
    EXPECT_FALSE(matches(" " + good));
    // The data is good here and the name is at fault: a name that is no report name matches
    // nothing.
    EXPECT_FALSE(zudiag_kept_envelope_matches_name((const unsigned char *)good.data(), good.size(),
                                                   "notes.txt"));
}

// ---------------------------------------------------------------------------
// The folder and its files
// ---------------------------------------------------------------------------

class KeptFolder : public ::testing::Test {
  protected:
    // The order of these members is needed. Each path is built from the one before it, and the
    // guard takes base last. Destruction runs the other way, so the guard goes before the
    // temporary folder does.
    TempDir tmp{"unsent"};
    // Missing levels below the temporary folder: they must be made too.
    std::string base = tmp.path + "/a/b/state";
    std::string app = base + "/QuendalDiagTool";
    std::string folder = app + "/unsent";
    // Set while the fixture is constructed, so the store already resolves to the temporary folder
    // when a test body starts. Without it the tests would save and delete in the user's real state
    // folder.
    EnvGuard xdg{"XDG_STATE_HOME", base.c_str()};

    // If no temporary folder could be made, base would be /a/b/state at the root of the file
    // system. A failed assertion in SetUp keeps the test body from running. The output log is
    // shared by the process, so it is emptied for the searches that follow.
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        zudiag_output_reset();
    }

    // Returns a descriptor the caller must close, or -1 with the reason. The text starts as
    // "unset", so a failure that gives no reason cannot pass for an expected one. On success the
    // reason is cleared, whatever the call left in the buffer.
    int open_folder(bool create, std::string *reason) {
        char text[256] = "unset";
        int fd = zudiag_kept_open_folder(create, text, sizeof text);
        *reason = fd >= 0 ? "" : text;
        return fd;
    }

    // Makes the folder (by a save, taken back) and five kept reports in it,
    // 1 to 5 hours old.
    void keep_five_reports() {
        // Saving first lets the store make its own folders with the modes it wants, instead of the
        // test imitating them. The saved file is then unlinked so that it does not count towards
        // the limit of five.
        std::string reason, path;
        ASSERT_EQ(save(kId2, envelope_of(kId2, "x"), &path, &reason), 0) << reason;
        ASSERT_EQ(unlink(path.c_str()), 0);
        // Number i is i hours old, so number 5 is the oldest and the first to go. Age is set after
        // writing because the write would reset it.
        for (int i = 1; i <= 5; i++) {
            std::string file = folder + "/" + report_name(i);
            write_file(file, "saved");
            set_age(file, i * 3600);
        }
    }

    // Wraps zudiag_kept_add and hands back path and reason as strings. path_text is not preset, so
    // the call has to fill it on failure as well: it then holds the folder, or nothing when no
    // state folder was found.
    int save(const char *id, const std::string &data, std::string *path, std::string *reason) {
        char path_text[ZUDIAG_KEPT_PATH_SIZE];
        char reason_text[256] = "";
        int result = zudiag_kept_add(id, (const unsigned char *)data.data(), data.size(), path_text,
                                     sizeof path_text, reason_text, sizeof reason_text);
        *path = path_text;
        *reason = reason_text;
        return result;
    }
};

TEST_F(KeptFolder, CreatedPrivateAndSavedAtomically) {
    std::string reason;
    // Opening without create on a machine that never kept a report gives the reason "absent",
    // which lets a reader tell an empty history from a real failure.
    EXPECT_EQ(open_folder(false, &reason), -1);
    EXPECT_EQ(reason, "absent");
    EXPECT_FALSE(exists(base)) << "opening to read never creates";

    // The length of 14 is given because the text holds a zero byte: 4 letters, the zero and 9 more
    // characters. A plain C string would stop at "body", and the test would not notice data cut at
    // the zero.
    std::string data = envelope_of(kId1, std::string("body\0with zero", 14));
    std::string path;
    ASSERT_EQ(save(kId1, data, &path, &reason), 0) << reason;
    EXPECT_EQ(path, folder + "/" + kId1 + ".envelope");
    EXPECT_EQ(read_file(path), data);
    EXPECT_EQ(mode_of(path), 0600u);
    // Missing levels above the store's own are made with 0700 too. Levels that already exist there
    // keep their mode, as the next test checks.
    for (const std::string &level : {tmp.path + "/a", tmp.path + "/a/b", base, app, folder}) {
        EXPECT_EQ(mode_of(level), 0700u) << level;
    }
    // Nothing but the report is left behind.
    zudiag_fd_guard folder_fd(open_folder(false, &reason));
    const int fd = folder_fd.fd;
    ASSERT_GE(fd, 0) << reason;
    std::vector<zudiag_kept_entry> entries;
    ASSERT_EQ(zudiag_kept_list(fd, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::string(entries[0].name), std::string(kId1) + ".envelope");
    EXPECT_EQ(entries[0].size, data.size());
    EXPECT_FALSE(entries[0].temporary);

    // On success the buffer belongs to the caller and is released with free. The size limit is an
    // argument: one byte less than the file gives -1 and a null pointer, so nothing is returned in
    // part and nothing needs freeing.
    unsigned char *read_back = nullptr;
    size_t size = 0;
    ASSERT_EQ(zudiag_kept_read(fd, entries[0].name, 1 << 20, &read_back, &size), 0);
    EXPECT_EQ(std::string((const char *)read_back, size), data);
    free(read_back);
    EXPECT_EQ(zudiag_kept_read(fd, entries[0].name, data.size() - 1, &read_back, &size), -1);
    EXPECT_EQ(read_back, nullptr);

    EXPECT_EQ(zudiag_kept_remove(fd, entries[0].name), 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(KeptFolder, OwnLevelsAreCheckedTightenedOrRefused) {
    // Our levels open to the group or others are restricted to the owner.
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    // The modes are set with chmod and not left to mkdir, because the umask of whoever runs the
    // tests would change them.
    ASSERT_EQ(chmod(app.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    std::string reason;
    int fd = open_folder(true, &reason);
    ASSERT_GE(fd, 0) << reason;
    close(fd);
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(base), 0755u) << "the levels above ours are the user's";
    size_t length = 0;
    std::string log = zudiag_get_output_buffer(&length);
    EXPECT_NE(log.find("access to QuendalDiagTool restricted to its owner (mode was 755)"),
              std::string::npos)
        << log;

    // A link in place of our folder is refused, and nothing reaches its target.
    std::string elsewhere = tmp.path + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // rmdir works only on an empty folder, so it also shows that opening left nothing inside.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
    std::string path;
    EXPECT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), -1);
    EXPECT_EQ(reason, "unsent is a symbolic link");
    EXPECT_EQ(path, folder);
    EXPECT_EQ(open_folder(false, &reason), -1);
    EXPECT_EQ(reason, "unsent is a symbolic link");
    // ls -A also lists names that start with a dot, so a temporary file written through the link
    // would be seen. The command ends with 0 only when the listing is empty.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + elsewhere + "')\"").c_str()), 0);

    // A file in place of our folder.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    write_file(folder, "");
    EXPECT_EQ(open_folder(true, &reason), -1);
    EXPECT_EQ(reason, "unsent is not a folder");
    ASSERT_EQ(unlink(folder.c_str()), 0);

    // A folder of another user (only root can make one here).
    if (geteuid() == 0) {
        // Root can enter the folder whatever its mode, so the refusal has to come from comparing
        // owners and not from a failed open. The unsent level was removed just above, and its
        // absence afterwards shows the check comes before anything is made below.
        ASSERT_EQ(chown(app.c_str(), 65534, 65534), 0);
        EXPECT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), -1);
        EXPECT_EQ(reason, "QuendalDiagTool belongs to another user");
        EXPECT_FALSE(exists(folder));
    }
}

TEST_F(KeptFolder, UnusableStateFolder) {
    std::string reason, path;
    // The base is a file: nothing can be made below it.
    write_file(tmp.path + "/file", "");
    {
        // Making a folder below a regular file fails with ENOTDIR. The system's own text is passed
        // on as the reason, and path still names the folder that was wanted, so a message can show
        // where the save was meant to go.
        std::string file_base = tmp.path + "/file/state";
        EnvGuard over("XDG_STATE_HOME", file_base.c_str());
        EXPECT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), -1);
        EXPECT_EQ(reason, strerror(ENOTDIR));
        EXPECT_EQ(path, file_base + "/QuendalDiagTool/unsent");
    }
    // Neither variable is usable.
    {
        EnvGuard no_xdg("XDG_STATE_HOME", "relative");
        EnvGuard no_home("HOME", nullptr);
        EXPECT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), -1);
        EXPECT_EQ(path, "");
        EXPECT_EQ(reason, "no state folder (neither XDG_STATE_HOME nor HOME is an absolute path)");
    }
    // An identifier that is not one never becomes a file name.
    EXPECT_EQ(save("../../x", "data", &path, &reason), -1);
    // No save in this test may leave the fixture's base behind, the one with the bad identifier
    // included.
    EXPECT_FALSE(exists(base));
}

TEST_F(KeptFolder, NeverWritesThroughALeftoverOrALink) {
    std::string reason, path;
    ASSERT_EQ(save(kId2, envelope_of(kId2, "first"), &path, &reason), 0) << reason;
    // A link where the temporary file goes: the save fails, the target is untouched.
    std::string target = tmp.path + "/target";
    write_file(target, "keep");
    // The temporary name follows from the identifier, so it can be occupied before the save
    // starts. EEXIST is what an exclusive create reports for a name that is taken, even by a link,
    // and it is what keeps the target from being opened.
    std::string temporary = folder + "/." + kId1 + ".envelope.tmp";
    ASSERT_EQ(symlink(target.c_str(), temporary.c_str()), 0);
    EXPECT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), -1);
    EXPECT_EQ(reason, strerror(EEXIST));
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(exists(temporary)) << "a name we did not create is not removed";
    EXPECT_FALSE(exists(folder + "/" + kId1 + ".envelope"));

    // Listing passes over links, folders, other files and bad names, and
    // reading refuses a link even under a report's name.
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    std::string link_report = folder + "/" + std::string(kId1) + ".envelope";
    ASSERT_EQ(symlink(target.c_str(), link_report.c_str()), 0);
    ASSERT_EQ(mkdir((folder + "/" + report_name(7)).c_str(), 0700), 0);
    // A plain open of a pipe for reading waits for a writer. If listing or reading opened it that
    // way, the test would hang here and not fail.
    ASSERT_EQ(mkfifo((folder + "/" + report_name(8)).c_str(), 0600), 0);
    write_file(folder + "/notes.txt", "x");
    // Differs from the link above only in case, so this needs a file system that tells case apart.
    // Otherwise the write would go through the link and change the target.
    write_file(folder + "/" + std::string(kId1) + ".ENVELOPE", "x");
    zudiag_fd_guard folder_fd(open_folder(false, &reason));
    const int fd = folder_fd.fd;
    ASSERT_GE(fd, 0) << reason;
    std::vector<zudiag_kept_entry> entries;
    ASSERT_EQ(zudiag_kept_list(fd, &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::string(entries[0].name), std::string(kId2) + ".envelope");
    unsigned char *data = nullptr;
    size_t size = 0;
    std::string link_name = std::string(kId1) + ".envelope";
    EXPECT_EQ(zudiag_kept_read(fd, link_name.c_str(), 1 << 20, &data, &size), -1);
    EXPECT_EQ(zudiag_kept_read(fd, report_name(8).c_str(), 1 << 20, &data, &size), -1);
    // notes.txt is an ordinary readable file, so its name alone is the reason for refusal. Removal
    // applies the same name rule, which also keeps "../target" from reaching outside the folder.
    EXPECT_EQ(zudiag_kept_read(fd, "notes.txt", 1 << 20, &data, &size), -1);
    EXPECT_EQ(zudiag_kept_remove(fd, "notes.txt"), -1);
    EXPECT_EQ(zudiag_kept_remove(fd, "../target"), -1);
    EXPECT_TRUE(exists(folder + "/notes.txt"));
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(KeptFolder, SavingAppliesTheLimits) {
    std::string reason, path;
    // Five saved reports, 1 to 5 hours old, one of 40 days and an unfinished
    // save of two hours.
    keep_five_reports();
    std::string expired = folder + "/" + report_name(40);
    write_file(expired, "old");
    set_age(expired, 40 * 24 * 3600);
    // One line stands for one attempt, so these three lines reach the minimum. Without them the
    // report of 40 days would be kept despite its age. The first 32 characters of the name are the
    // identifier without its ending.
    write_file(folder + "/" + report_name(40).substr(0, 32) + ".attempts", "1\n2\n3\n");
    std::string unfinished = folder + "/." + report_name(9) + ".tmp";
    write_file(unfinished, "half");
    set_age(unfinished, 2 * 3600);

    // This one save triggers three removals. The report of 40 days expires and the unfinished save
    // is past its hour, leaving five reports plus the new one. That is one over the limit, so
    // number 5, at five hours, goes.
    ASSERT_EQ(save(kId1, envelope_of(kId1, "new"), &path, &reason), 0) << reason;
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(exists(expired));
    EXPECT_FALSE(exists(unfinished));
    EXPECT_FALSE(exists(folder + "/" + report_name(5))) << "the oldest goes";
    for (int i = 1; i <= 4; i++) {
        EXPECT_TRUE(exists(folder + "/" + report_name(i))) << i;
    }
    size_t length = 0;
    std::string log = zudiag_get_output_buffer(&length);
    EXPECT_NE(log.find("zudiag_kept_add: kept " + std::string(kId1) + ".envelope ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("removed " + report_name(40) +
                       " (older than 30 days after 3 attempts or "
                       "more)"),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(folder + "/" + report_name(40).substr(0, 32) + ".attempts"))
        << "a report's attempts go with it";
    EXPECT_NE(log.find("removed " + report_name(5) + " (beyond the limit of 5 reports or 200 MiB)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("removed ." + report_name(9) + ".tmp (unfinished save)"), std::string::npos)
        << log;
}

TEST_F(KeptFolder, TrustsOnlyItsOwnFiles) {
    std::string reason, path;
    ASSERT_EQ(save(kId1, envelope_of(kId1, "real"), &path, &reason), 0) << reason;
    const std::string real = path;
    // Files under a report's name that the store did not write: a sparse file
    // of 1 TiB dated a year ahead, a sparse one of 10 MiB, a second link to a
    // file elsewhere, a folder, and (as root) a file of another user.
    std::string huge = folder + "/" + report_name(1);
    {
        // ftruncate gives the file its size without writing data, so a terabyte takes almost no
        // disk space. The guard closes the file before its time is set.
        zudiag_fd_guard fd(open(huge.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_EQ(ftruncate(fd.fd, 1ll << 40), 0);
    }
    set_age(huge, -365 * 24 * 3600);
    std::string sparse = folder + "/" + report_name(2);
    {
        zudiag_fd_guard fd(open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        // At 10 MiB this file is below the size limit, so it gets as far as the check for
        // sparseness, which the terabyte file does not show.
        ASSERT_EQ(write(fd.fd, "{", 1), 1);
        ASSERT_EQ(ftruncate(fd.fd, 10 << 20), 0);
    }
    std::string elsewhere = tmp.path + "/elsewhere";
    write_file(elsewhere, envelope_of("00000000000000000000000000000003", "secret"));
    ASSERT_EQ(link(elsewhere.c_str(), (folder + "/" + report_name(3)).c_str()), 0);
    ASSERT_EQ(mkdir((folder + "/" + report_name(4)).c_str(), 0700), 0);
    std::string foreign = folder + "/" + report_name(5);
    write_file(foreign, envelope_of("00000000000000000000000000000005", "theirs"));
    // Only root can give a file away. Without root, number 5 stays an ordinary file of the same
    // user and is expected in the listing, so later checks depend on this flag.
    bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    // A record of attempts that is a link is not ours either.
    ASSERT_EQ(symlink(elsewhere.c_str(),
                      (folder + "/" + report_name(3).substr(0, 32) + ".attempts").c_str()),
              0);

    zudiag_fd_guard fd(open_folder(false, &reason));
    ASSERT_GE(fd.fd, 0) << reason;
    // Empties the log so that the lines searched for below come from pruning and listing and not
    // from the save above.
    zudiag_output_reset();
    std::vector<zudiag_kept_removed> removed;
    zudiag_kept_prune(fd.fd, nullptr, &removed);
    EXPECT_TRUE(removed.empty());
    std::vector<zudiag_kept_entry> entries;
    ASSERT_EQ(zudiag_kept_list(fd.fd, &entries), 0);
    std::vector<std::string> names;
    for (const auto &e : entries) {
        names.push_back(e.name);
    }
    std::vector<std::string> expected = {std::string(kId1) + ".envelope"};
    if (!as_root) {
        expected.push_back(report_name(5));
    }
    EXPECT_EQ(names, expected);
    // Each one is named in the log, none is removed, and none counted: the
    // terabyte did not push the real report out.
    size_t length = 0;
    std::string log = zudiag_get_output_buffer(&length);
    for (const std::string &line :
         {"ignoring " + report_name(1) + ": larger than a report can be",
          "ignoring " + report_name(2) + ": sparse (most of it is not on disk)",
          "ignoring " + report_name(3) + ": has more than one link",
          "ignoring " + report_name(4) + ": not a regular file",
          "ignoring " + report_name(3).substr(0, 32) + ".attempts: not a regular file"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    if (as_root) {
        EXPECT_NE(log.find("ignoring " + report_name(5) + ": belongs to another user"),
                  std::string::npos)
            << log;
    }
    for (const std::string &file : {real, huge, sparse, foreign, folder + "/" + report_name(3)}) {
        EXPECT_TRUE(exists(file)) << file;
    }
    // Reading refuses them too, and an attempt is never counted through a link.
    unsigned char *data = nullptr;
    size_t size = 0;
    EXPECT_EQ(
        zudiag_kept_read(fd.fd, report_name(1).c_str(), ZUDIAG_KEPT_MAX_REPORT_BYTES, &data, &size),
        -1);
    EXPECT_EQ(
        zudiag_kept_read(fd.fd, report_name(3).c_str(), ZUDIAG_KEPT_MAX_REPORT_BYTES, &data, &size),
        -1);
    // The attempts record of number 3 is a link to the file elsewhere. Appending through it would
    // alter that file, so the call fails and the contents are compared afterwards.
    EXPECT_EQ(zudiag_kept_count_attempt(fd.fd, report_name(3).c_str(), "HTTP 503"), -1);
    EXPECT_EQ(read_file(elsewhere), envelope_of("00000000000000000000000000000003", "secret"));

    // The distrust rule itself, on lstat's values.
    const uint32_t regular = S_IFREG | 0600;
    // The values are passed in directly, so the limits can be tested without making such files.
    // Blocks are units of 512 bytes: 1 MiB with 1024 blocks has exactly half on disk and passes,
    // while 100 blocks are 51,200 bytes and count as sparse. Exactly 64 MiB passes, one byte more
    // does not.
    struct Case {
        uint32_t mode, owner;
        uint64_t links, size, blocks;
        const char *why;
    } cases[] = {
        {regular, 1000, 1, 5000, 16, nullptr},
        {regular, 1000, 1, 64 << 20, (64 << 20) / 512, nullptr},
        {regular, 1000, 1, (64 << 20) + 1, (64 << 20) / 512 + 8, "larger than a report can be"},
        {regular, 1000, 1, 1000, 0, nullptr}, // small files may live in their inode
        {regular, 1000, 1, 1 << 20, 100, "sparse (most of it is not on disk)"},
        {regular, 1000, 1, 1 << 20, 1024, nullptr},
        {regular, 1001, 1, 5000, 16, "belongs to another user"},
        {regular, 1000, 2, 5000, 16, "has more than one link"},
        {S_IFIFO | 0600, 1000, 1, 0, 0, "not a regular file"},
        {S_IFLNK | 0777, 1000, 1, 10, 0, "not a regular file"},
    };
    for (const Case &c : cases) {
        // The third argument is the user the file should belong to, so 1001 in the table is a
        // stranger. A null result means nothing speaks against the file, and EXPECT_STREQ treats
        // two nulls as equal.
        const char *why = zudiag_kept_distrust(c.mode, c.owner, 1000, c.links, c.size, c.blocks,
                                               ZUDIAG_KEPT_MAX_REPORT_BYTES);
        EXPECT_STREQ(why, c.why) << c.size;
    }
}

TEST_F(KeptFolder, TimesAndAttemptsDecideExpiry) {
    std::string reason, path;
    ASSERT_EQ(save(kId1, envelope_of(kId1, "one"), &path, &reason), 0) << reason;
    const std::string old_report = path;
    ASSERT_EQ(save(kId2, envelope_of(kId2, "two"), &path, &reason), 0) << reason;
    const std::string future_report = path;
    // Saved by clocks that were wrong: one 400 days behind, one a year ahead.
    set_age(old_report, 400 * 24 * 3600);
    set_age(future_report, -365 * 24 * 3600);
    zudiag_fd_guard fd(open_folder(false, &reason));
    ASSERT_GE(fd.fd, 0) << reason;

    std::vector<zudiag_kept_removed> removed;
    zudiag_kept_prune(fd.fd, nullptr, &removed);
    EXPECT_TRUE(removed.empty()) << "one attempt (its save) is not a real chance";
    EXPECT_TRUE(exists(old_report));
    // The future one is dated now.
    struct stat st {};
    // Pruning rewrites the time on disk and does not merely treat it as now. Otherwise the report
    // would stay the newest for a year and be the last to make room. The margins allow for a slow
    // run and for rounding to seconds.
    ASSERT_EQ(stat(future_report.c_str(), &st), 0);
    EXPECT_LE(st.st_mtime, time(nullptr) + 1);
    EXPECT_GE(st.st_mtime, time(nullptr) - 60);

    std::string name = std::string(kId1) + ".envelope";
    // The save counted as attempt 1. The first pass lists 1, counts a second and prunes without
    // effect. The next lists 2, counts the third, and pruning then removes the report. Counting
    // must leave the report's own time alone, or it would no longer be 400 days old.
    for (int attempt = 2; attempt <= 3; attempt++) {
        std::vector<zudiag_kept_entry> entries;
        ASSERT_EQ(zudiag_kept_list(fd.fd, &entries), 0);
        for (const auto &e : entries) {
            if (name == e.name) {
                EXPECT_EQ(e.attempts, (uint32_t)attempt - 1);
            }
        }
        ASSERT_EQ(zudiag_kept_count_attempt(fd.fd, name.c_str(), "HTTP 503"), 0);
        zudiag_kept_prune(fd.fd, nullptr, &removed);
    }
    // The third attempt made it old enough to go.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(std::string(removed[0].name), name);
    EXPECT_EQ(removed[0].why, ZUDIAG_KEPT_EXPIRED);
    // The count is returned with the removal because the record it came from is deleted along with
    // the report.
    EXPECT_EQ(removed[0].attempts, 3u);
    EXPECT_FALSE(exists(old_report));
    EXPECT_FALSE(exists(folder + "/" + kId1 + ".attempts"));
    EXPECT_TRUE(exists(future_report));
}

TEST_F(KeptFolder, OneRunAtATimeHoldsTheLock) {
    std::string reason, path;
    ASSERT_EQ(save(kId1, envelope_of(kId1, "x"), &path, &reason), 0) << reason;
    // Two separate opens stand in for two runs. The lock belongs to the open folder and not to the
    // process, so they conflict even inside one test program.
    zudiag_fd_guard first(open_folder(false, &reason));
    zudiag_fd_guard second(open_folder(false, &reason));
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    EXPECT_EQ(zudiag_kept_lock(first.fd), 0);
    // Cleared so that an old value cannot satisfy the check. EWOULDBLOCK lets the caller tell a
    // busy folder from a lock that failed for another reason.
    errno = 0;
    EXPECT_EQ(zudiag_kept_lock(second.fd), -1) << "a second run does not wait";
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Closing the descriptor releases the lock; there is no separate unlock call. A run therefore
    // has to keep its descriptor open for as long as it sends.
    first.reset();
    EXPECT_EQ(zudiag_kept_lock(second.fd), 0) << "free again once the first run ends";
}

TEST_F(KeptFolder, SavingLeavesTheLimitsToARunSendingKeptReports) {
    std::string reason, path;
    // Five kept reports, the oldest of which another run is sending now.
    keep_five_reports();
    zudiag_fd_guard sending(open_folder(false, &reason));
    // The lock is held across the next save. The save must still succeed, since losing a new
    // report would be worse than having six for a while, but it leaves pruning alone so that no
    // file vanishes while it is being sent.
    ASSERT_EQ(zudiag_kept_lock(sending.fd), 0);

    ASSERT_EQ(save(kId1, envelope_of(kId1, "new"), &path, &reason), 0) << reason;
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(exists(folder + "/" + report_name(5))) << "not taken from the sending run";
    size_t length = 0;
    std::string log = zudiag_get_output_buffer(&length);
    EXPECT_NE(log.find("zudiag_kept_add: another run is sending the kept reports"),
              std::string::npos)
        << log;

    // Once that run ended, the next save applies them.
    sending.reset();
    // Five old reports and two new ones make seven, so this save has to remove two to return to
    // the limit: number 5 at five hours, then number 4 at four.
    ASSERT_EQ(save(kId2, envelope_of(kId2, "later"), &path, &reason), 0) << reason;
    EXPECT_FALSE(exists(folder + "/" + report_name(5)));
    EXPECT_FALSE(exists(folder + "/" + report_name(4)));
}
