// The report's plan on small regions: evidence that fits goes in whole;
// evidence that does not is packed again with the log files cut to their
// newest part, whether the first build failed in the middle of a member or
// only at its close; what cannot fit at all is reported, never half written.
#include "frame/output_log.h"
#include "report/report_plan.h"
#include "support/archive_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMtime = 1700000000;   // 2023-11-14T22:13:20Z: the log files'
constexpr int64_t kStarted = 1797445039; // 2026-12-16T18:17:19Z: the run's

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// Random letters: text for a JSON string that packs to about 60%.
std::string letters(size_t size, unsigned seed) {
    std::string text = qdt_random_bytes(size, seed);
    for (auto &c : text) {
        c = (char)('a' + (unsigned char)c % 26);
    }
    return text;
}

struct LogFile {
    const char *collector;
    const char *name;
    std::string data;
};

// A run's evidence with a small traceroute result, one failure and the given
// log files.
zudiag_run_evidence make_evidence(const std::vector<LogFile> &files) {
    zudiag_run_evidence evidence;
    evidence.started = kStarted;
    evidence.tracert.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(evidence.tracert.get(), "host", "127.0.0.1");
    evidence.failures.push_back({"other_collector", 2});
    for (const LogFile &file : files) {
        (strcmp(file.collector, "tarrowind_logs") == 0 ? evidence.gameLogs : evidence.launcherLogs)
            .push_back(qdt_log_file(file.name, file.data, kMtime));
    }
    return evidence;
}

// The run's facts as the tests give them.
const zudiag_json_ptr kFacts(cJSON_Parse("{\"started\": \"2026-12-16T18:17:19Z\"}"));

std::string member_name(const LogFile &file) {
    return std::string(strcmp(file.collector, "tarrowind_logs") == 0 ? "game_logs/"
                                                                     : "launcher_logs/") +
           file.name;
}

// Packs the evidence on a region of capacity bytes the way the sender does;
// returns the pack's result and the archive's bytes.
int pack(const zudiag_run_evidence &evidence, size_t capacity, std::string *archive) {
    std::vector<unsigned char> region(capacity);
    zudiag_output("test: addresses looked up\n");
    zudiag_packed_report packed;
    int result = zudiag_report_pack(evidence, kFacts.get(), region.data(), capacity, &packed);
    EXPECT_LE(packed.length, capacity);
    archive->assign((const char *)region.data(), result == 0 ? packed.length : 0);
    return result;
}

// Checks a rebuilt archive: every member present in report order, each log
// the end of its file, the errors member and the diagnostic log naming each
// cut. Returns the diagnostic log.
std::string check_cut_archive(const std::string &archive, const std::vector<LogFile> &files) {
    bool complete = false;
    std::vector<QdtArchiveMember> members =
        qdt_read_archive(archive.data(), archive.size(), &complete);
    EXPECT_TRUE(complete);
    std::vector<std::string> names;
    for (const auto &m : members) {
        names.push_back(m.name);
    }
    std::vector<std::string> expected = {"tracert.json"};
    for (const LogFile &file : files) {
        expected.push_back(member_name(file));
    }
    expected.push_back("quendaldiagtool_errors.json");
    expected.push_back("system.json");
    expected.push_back("QuendalDiagTool.log");
    EXPECT_EQ(names, expected);
    if (names != expected) {
        return "";
    }
    // Built again, the members the report writes itself still carry the run's start.
    for (size_t i : {(size_t)0, members.size() - 3, members.size() - 2, members.size() - 1}) {
        EXPECT_EQ(members[i].mtime, kStarted) << members[i].name;
    }
    const std::string log = members.back().data;
    cJSON *errors = cJSON_Parse(members[members.size() - 3].data.c_str());
    EXPECT_TRUE(cJSON_IsArray(errors));
    // The collectors' failure entry keeps its form and comes first.
    cJSON *first = cJSON_GetArrayItem(errors, 0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(first, "name")), "other_collector");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(first, "result")), "00000002");
    int cuts = 0;
    for (size_t i = 0; i < files.size(); i++) {
        const QdtArchiveMember &member = members[1 + i];
        const std::string &data = files[i].data;
        SCOPED_TRACE(member.name);
        if (member.data.size() > data.size()) {
            ADD_FAILURE() << "longer than its file";
            continue;
        }
        EXPECT_GT(member.data.size(), 0u);
        EXPECT_TRUE(member.data == data.substr(data.size() - member.data.size()))
            << "a cut log is the end of its file";
        EXPECT_EQ(member.mtime, kMtime);
        if (member.data.size() == data.size()) {
            continue;
        }
        cuts++;
        size_t left_out = data.size() - member.data.size();
        cJSON *entry = cJSON_GetArrayItem(errors, cuts);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(entry, "name")), member.name.c_str());
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(entry, "bytes_left_out")),
                  (double)left_out);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(entry, "bytes_kept")),
                  (double)member.data.size());
        std::string line = "zudiag_report_archive_finish: " + member.name + " cut to its last " +
                           std::to_string(member.data.size()) + " bytes (" +
                           std::to_string(left_out) + " bytes left out)\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_GT(cuts, 0);
    EXPECT_EQ(cJSON_GetArraySize(errors), 1 + cuts);
    cJSON_Delete(errors);
    return log;
}

TEST(ReportPlanFill, LevelKeepsSmallFilesWholeAndSharesTheRest) {
    struct Case {
        std::vector<size_t> sizes;
        uint64_t budget;
        size_t level;
    } cases[] = {
        {{}, 0, SIZE_MAX},
        {{10, 20, 30}, 60, SIZE_MAX},
        {{10, 20, 30}, 59, 29},
        {{10, 20, 30}, 50, 20},
        {{10, 20, 30}, 49, 19},
        {{30, 10, 20}, 30, 10},
        {{10, 20, 30}, 2, 0},
        {{0, 100}, 40, 40},
        {{100, 100, 100, 100, 100}, 250, 50},
        {{(size_t)30 << 20, (size_t)30 << 20, 4096}, (uint64_t)40 << 20, ((size_t)20 << 20) - 2048},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_report_fill_level(c.sizes.data(), c.sizes.size(), c.budget), c.level)
            << c.budget;
    }
}

TEST(ReportPlan, EvidenceThatFitsGoesInWholeInOnePass) {
    // Zero bytes, an empty file, and names in UTF-8 and not, go in as they
    // are, quietly.
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "b.log", std::string("b\0b\n", 4)},
                                  {"tarrowind_logs", "journ\xc3\xa9\x65.log", "accents\n"},
                                  {"launcher_logs", "raw\xff.log", "not UTF-8\n"},
                                  {"launcher_logs", "l.log", qdt_random_bytes(20000, 1)},
                                  {"launcher_logs", "empty.log", ""}};
    zudiag_run_evidence evidence = make_evidence(files);
    std::string archive;
    ASSERT_EQ(pack(evidence, 1 << 20, &archive), 0);
    std::vector<QdtArchiveMember> members = qdt_read_archive(archive.data(), archive.size());
    ASSERT_EQ(members.size(), 9u);
    EXPECT_EQ(members[0].name, "tracert.json");
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(members[1 + i].name, member_name(files[i]));
        EXPECT_TRUE(members[1 + i].data == files[i].data) << members[1 + i].name;
        EXPECT_EQ(members[1 + i].mtime, kMtime) << "a log file keeps its own time";
    }
    EXPECT_EQ(members[6].name, "quendaldiagtool_errors.json");
    EXPECT_EQ(members[7].name, "system.json");
    EXPECT_EQ(members[7].data, "{\n\t\"started\":\t\"2026-12-16T18:17:19Z\"\n}");
    EXPECT_EQ(members[8].name, "QuendalDiagTool.log");
    EXPECT_EQ(members[8].data, "test: addresses looked up\n");
    // The members the report writes itself carry the run's start.
    for (size_t i : {(size_t)0, (size_t)6, (size_t)7, (size_t)8}) {
        EXPECT_EQ(members[i].mtime, kStarted) << members[i].name;
    }
    EXPECT_EQ(log_text(), "test: addresses looked up\n");
}

// A file its collector left out for its size has no member; the errors member
// names it after the collectors' failures, whether the archive is packed once
// or again with the logs cut (then beside the cuts).
TEST(ReportPlan, FilesLeftOutForTheirSizeAreNamedInTheErrorsMember) {
    for (size_t capacity : {(size_t)1 << 20, (size_t)400 * 1024}) {
        SCOPED_TRACE(capacity);
        zudiag_output_reset();
        std::vector<LogFile> files = {{"tarrowind_logs", "kept.log", qdt_random_bytes(500000, 11)},
                                      {"launcher_logs", "l.log", "launcher\n"}};
        zudiag_run_evidence evidence = make_evidence(files);
        zudiag_log_file huge;
        huge.name = "huge.log";
        huge.modified = kMtime;
        huge.size = 115343360;
        huge.leftOut = true;
        evidence.gameLogs.push_back(std::move(huge));
        std::string archive;
        ASSERT_EQ(pack(evidence, capacity, &archive), 0);

        std::vector<QdtArchiveMember> members = qdt_read_archive(archive.data(), archive.size());
        std::vector<std::string> names;
        for (const auto &m : members) {
            names.push_back(m.name);
        }
        EXPECT_EQ(names, (std::vector<std::string>{
                             "tracert.json", "game_logs/kept.log", "launcher_logs/l.log",
                             "quendaldiagtool_errors.json", "system.json", "QuendalDiagTool.log"}));
        ASSERT_EQ(members.size(), 6u);
        bool cut = members[1].data.size() < 500000;
        EXPECT_EQ(cut, capacity < ((size_t)1 << 20));
        cJSON *errors = cJSON_Parse(members[3].data.c_str());
        ASSERT_EQ(cJSON_GetArraySize(errors), cut ? 3 : 2);
        // In the order of the log files: the cut kept.log, then huge.log.
        cJSON *left_out = cJSON_GetArrayItem(errors, cut ? 2 : 1);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(left_out, "name")),
                     "game_logs/huge.log");
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(left_out, "bytes_left_out")), 115343360);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(left_out, "bytes_kept")), 0);
        cJSON_Delete(errors);
        EXPECT_EQ(log_text().find("huge.log"), std::string::npos)
            << "its collector named it; the archive does not again";
    }
}

TEST(ReportPlan, OverflowInTheMiddleOfAMemberIsPackedAgainWithTheLogsCut) {
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "newest.log", qdt_random_bytes(300000, 2)},
                                  {"tarrowind_logs", "older.log", qdt_random_bytes(250000, 3)},
                                  {"tarrowind_logs", "small.log", "small and whole\n"},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(200000, 4)}};
    const zudiag_run_evidence evidence = make_evidence(files);
    std::string archive;
    ASSERT_EQ(pack(evidence, 512 * 1024, &archive), 0);
    std::string log = check_cut_archive(archive, files);
    // The diagnostic log names the member at which the first build failed
    // (gzip held back output, so not necessarily the one that crossed the
    // limit), then the rebuild and its cuts.
    EXPECT_EQ(
        log.rfind("test: addresses looked up\nzudiag_archive_add_log_array: archive_write_", 0), 0u)
        << log;
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its 524288 bytes "
                       "(Buffer exhausted); packing it again with the log files cut to their "
                       "newest part\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("still does not fit"), std::string::npos) << log;
}

TEST(ReportPlan, OnlyTheCloseDoesNotFit) {
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(150000, 5)},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(100000, 6)}};
    const zudiag_run_evidence evidence = make_evidence(files);
    // The size of the whole archive with the same diagnostic log.
    zudiag_output_reset();
    std::string whole;
    ASSERT_EQ(pack(evidence, 1 << 20, &whole), 0);

    // One byte less: every member goes in, only the end no longer fits.
    zudiag_output_reset();
    std::string archive;
    ASSERT_EQ(pack(evidence, whole.size() - 1, &archive), 0);
    EXPECT_LT(archive.size(), whole.size());
    std::string log = check_cut_archive(archive, files);
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its " +
                       std::to_string(whole.size() - 1) +
                       " bytes (the end of the archive did not fit); packing it again"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed for"), std::string::npos) << log;
}

TEST(ReportPlan, LogFilesAreLeftOutWhenNothingOfThemFits) {
    // A traceroute result that fills most of the region leaves no room for
    // logs: they are left out, and the archive still says which.
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(150000, 7)}};
    const zudiag_run_evidence evidence = make_evidence(files);
    cJSON_AddStringToObject(evidence.tracert.get(), "noise", letters(150000, 8).c_str());
    std::string archive;
    ASSERT_EQ(pack(evidence, 200 * 1024, &archive), 0);

    std::vector<QdtArchiveMember> members = qdt_read_archive(archive.data(), archive.size());
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].name, "tracert.json");
    EXPECT_EQ(members[1].name, "quendaldiagtool_errors.json");
    EXPECT_EQ(members[2].name, "system.json");
    EXPECT_EQ(members[3].name, "QuendalDiagTool.log");
    cJSON *errors = cJSON_Parse(members[1].data.c_str());
    cJSON *left_out = cJSON_GetArrayItem(errors, 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(left_out, "name")), "game_logs/game.log");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(left_out, "bytes_left_out")), 150000);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(left_out, "bytes_kept")), 0);
    cJSON_Delete(errors);
    // Said once, for the build that went out.
    const std::string &log = members[3].data;
    const std::string line =
        "zudiag_report_archive_finish: game_logs/game.log left out (150000 bytes)\n";
    size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

TEST(ReportPlan, NothingIsHalfWrittenWhenEvenTheSmallestArchiveDoesNotFit) {
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(50000, 9)}};
    const zudiag_run_evidence evidence = make_evidence(files);
    cJSON_AddStringToObject(evidence.tracert.get(), "noise", std::string(300000, 'x').c_str());
    cJSON_AddStringToObject(evidence.tracert.get(), "more", letters(100000, 10).c_str());
    // The pack says what happened and leaves telling the player to the entry.
    std::vector<unsigned char> region(32 * 1024);
    zudiag_packed_report packed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_report_pack(evidence, kFacts.get(), region.data(), region.size(), &packed),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(packed.length, 0u);
    EXPECT_EQ(packed.capacity, 32768u);
    EXPECT_TRUE(packed.last.opened);
    EXPECT_FALSE(packed.last.complete);
    EXPECT_STREQ(packed.last.reason, "Buffer exhausted");
    std::string log = log_text();
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit even without log "
                       "files (Buffer exhausted)\n"),
              std::string::npos)
        << log;
}

TEST(ReportPlan, ShrinksWithinHalfItsSizeForAServerThatRefusedIt) {
    zudiag_output_reset();
    // Large enough that a quarter still leaves room for logs beside what is
    // never cut and the room kept for what gzip holds back.
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(2000000, 11)},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(1000000, 12)}};
    const zudiag_run_evidence evidence = make_evidence(files);
    const size_t capacity = 4 << 20;
    std::vector<unsigned char> region(capacity);
    zudiag_packed_report packed;
    ASSERT_EQ(zudiag_report_pack(evidence, kFacts.get(), region.data(), capacity, &packed), 0);
    size_t whole = packed.length;
    // Half, then a quarter, each a whole archive with the newest part of the logs.
    for (size_t limit : {whole / 2, whole / 4}) {
        SCOPED_TRACE(limit);
        size_t before = packed.length;
        ASSERT_EQ(zudiag_report_pack_within(evidence, kFacts.get(), region.data(), limit, &packed),
                  0);
        EXPECT_LE(packed.length, limit);
        std::string log =
            check_cut_archive(std::string((const char *)region.data(), packed.length), files);
        EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its " +
                           std::to_string(limit) + " bytes (the server refused " +
                           std::to_string(before) + " bytes as too large); packing it again"),
                  std::string::npos)
            << log;
    }
    // Never larger than it is.
    EXPECT_EQ(zudiag_report_pack_within(evidence, kFacts.get(), region.data(), packed.capacity + 1,
                                        &packed),
              -1);

    // Without log files nothing can be cut: it does not fit half its size.
    const zudiag_run_evidence bare = make_evidence({});
    zudiag_output_reset();
    ASSERT_EQ(zudiag_report_pack(bare, kFacts.get(), region.data(), capacity, &packed), 0);
    EXPECT_EQ(
        zudiag_report_pack_within(bare, kFacts.get(), region.data(), packed.length / 2, &packed),
        -1);
}

// Text that is not UTF-8 (a host name in tracert.json, a log file's name in
// the errors member) does not make a member invalid JSON; a log file's name
// that would leave its folder is refused and named in the diagnostic log.
TEST(ReportPlan, PrintedMembersAreValidUtf8AndUnsafeNamesStayOut) {
    zudiag_output_reset();
    zudiag_run_evidence evidence = make_evidence({});
    cJSON_AddStringToObject(evidence.tracert.get(), "raw\xff\xfe", "cut \xc3(\xe2\x9c\x93");
    evidence.gameLogs.push_back(qdt_log_file("../escape.log", "outside\n", kMtime));
    zudiag_log_file huge;
    huge.name = "big\xff.log";
    huge.size = 200000000;
    huge.leftOut = true;
    evidence.gameLogs.push_back(std::move(huge));
    std::string archive;
    ASSERT_EQ(pack(evidence, 1 << 20, &archive), 0);
    std::vector<QdtArchiveMember> members = qdt_read_archive(archive.data(), archive.size());
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].data,
              "{\n\t\"host\":\t\"127.0.0.1\",\n\t\"raw\xEF\xBF\xBD\xEF\xBF\xBD\":\t"
              "\"cut \xEF\xBF\xBD(\xe2\x9c\x93\"\n}");
    EXPECT_EQ(members[1].name, "quendaldiagtool_errors.json");
    EXPECT_NE(members[1].data.find("\"game_logs/big\xEF\xBF\xBD.log\""), std::string::npos)
        << members[1].data;
    EXPECT_EQ(members[1].data.find("escape"), std::string::npos) << members[1].data;
    EXPECT_NE(members[3].data.find(
                  "zudiag_archive_add_log_array: rejected unsafe path '../escape.log'\n"),
              std::string::npos)
        << members[3].data;
}

} // namespace
