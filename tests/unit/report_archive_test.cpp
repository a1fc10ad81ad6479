// The report archive on small regions: evidence that fits goes in whole;
// evidence that does not is packed again with the log files cut to their
// newest part, whether the first build failed in the middle of a member or
// only at its close; what cannot fit at all is reported, never half written.
#include "evidence/file_helpers.h"
#include "frame/output_log.h"
#include "report/report_archive.h"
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

// A report document with a small traceroute result, one failure entry and
// the given log files.
cJSON *make_document(const std::vector<LogFile> &files) {
    cJSON *document = cJSON_CreateObject();
    cJSON *results = cJSON_AddObjectToObject(document, "results");
    cJSON *tracert = cJSON_AddObjectToObject(results, "tracert_proc");
    cJSON_AddStringToObject(tracert, "host", "127.0.0.1");
    cJSON *errors = cJSON_AddArrayToObject(document, "errors");
    cJSON *failure = cJSON_CreateObject();
    cJSON_AddStringToObject(failure, "name", "other_collector");
    cJSON_AddStringToObject(failure, "result", "00000002");
    cJSON_AddItemToArray(errors, failure);
    for (const LogFile &file : files) {
        cJSON *entries = cJSON_GetObjectItem(results, file.collector);
        if (entries == nullptr) {
            entries = cJSON_AddObjectToObject(results, file.collector);
        }
        char *text = (char *)malloc(file.data.size() + 1);
        memcpy(text, file.data.data(), file.data.size());
        text[file.data.size()] = '\0';
        zudiag_posix_add_owned_file_entry(entries, file.name, text, file.data.size(), kMtime);
    }
    return document;
}

std::string member_name(const LogFile &file) {
    return std::string(strcmp(file.collector, "tarrowind_logs") == 0 ? "game_logs/"
                                                                     : "launcher_logs/") +
           file.name;
}

// Builds the archive of document on a region of capacity bytes the way the
// sender does; returns finish's result and the archive's bytes.
int pack(const cJSON *document, size_t capacity, std::string *archive) {
    std::vector<unsigned char> region(capacity);
    zudiag_report_archive report;
    if (zudiag_report_archive_open(&report, region.data(), capacity, document, kStarted) != 0) {
        return -100;
    }
    zudiag_report_archive_add_evidence(&report, document);
    zudiag_output("test: addresses looked up\n");
    cJSON *facts = cJSON_Parse("{\"started\": \"2026-12-16T18:17:19Z\"}");
    int result = zudiag_report_archive_finish(&report, document, facts);
    cJSON_Delete(facts);
    EXPECT_EQ(report.writer, nullptr);
    EXPECT_LE(report.length, capacity);
    archive->assign((const char *)region.data(), result == 0 ? report.length : 0);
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
    // The document's own failure entry keeps its form and comes first.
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

TEST(ReportArchiveFill, LevelKeepsSmallFilesWholeAndSharesTheRest) {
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
        EXPECT_EQ(zudiag_report_archive_fill_level(c.sizes.data(), c.sizes.size(), c.budget),
                  c.level)
            << c.budget;
    }
}

TEST(ReportArchive, EvidenceThatFitsGoesInWholeInOnePass) {
    // Zero bytes, and names in UTF-8 and not, go in as they are, quietly.
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "b.log", std::string("b\0b\n", 4)},
                                  {"tarrowind_logs", "journ\xc3\xa9\x65.log", "accents\n"},
                                  {"launcher_logs", "raw\xff.log", "not UTF-8\n"},
                                  {"launcher_logs", "l.log", qdt_random_bytes(20000, 1)}};
    cJSON *document = make_document(files);
    std::string archive;
    ASSERT_EQ(pack(document, 1 << 20, &archive), 0);
    cJSON_Delete(document);
    std::vector<QdtArchiveMember> members = qdt_read_archive(archive.data(), archive.size());
    ASSERT_EQ(members.size(), 8u);
    EXPECT_EQ(members[0].name, "tracert.json");
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(members[1 + i].name, member_name(files[i]));
        EXPECT_TRUE(members[1 + i].data == files[i].data) << members[1 + i].name;
        EXPECT_EQ(members[1 + i].mtime, kMtime) << "a log file keeps its own time";
    }
    EXPECT_EQ(members[5].name, "quendaldiagtool_errors.json");
    EXPECT_EQ(members[6].name, "system.json");
    EXPECT_EQ(members[6].data, "{\n\t\"started\":\t\"2026-12-16T18:17:19Z\"\n}");
    EXPECT_EQ(members[7].name, "QuendalDiagTool.log");
    EXPECT_EQ(members[7].data, "test: addresses looked up\n");
    // The members the report writes itself carry the run's start.
    for (size_t i : {(size_t)0, (size_t)5, (size_t)6, (size_t)7}) {
        EXPECT_EQ(members[i].mtime, kStarted) << members[i].name;
    }
    EXPECT_EQ(log_text(), "test: addresses looked up\n");
}

// A file its collector left out for its size has no member; the errors member
// names it after the collectors' failures, whether the archive is packed once
// or again with the logs cut (then beside the cuts).
TEST(ReportArchive, FilesLeftOutForTheirSizeAreNamedInTheErrorsMember) {
    for (size_t capacity : {(size_t)1 << 20, (size_t)400 * 1024}) {
        SCOPED_TRACE(capacity);
        zudiag_output_reset();
        std::vector<LogFile> files = {{"tarrowind_logs", "kept.log", qdt_random_bytes(500000, 11)},
                                      {"launcher_logs", "l.log", "launcher\n"}};
        cJSON *document = make_document(files);
        cJSON *game =
            cJSON_GetObjectItem(cJSON_GetObjectItem(document, "results"), "tarrowind_logs");
        ASSERT_EQ(zudiag_posix_add_left_out_file_entry(game, "huge.log", 115343360, kMtime), 0);
        std::string archive;
        ASSERT_EQ(pack(document, capacity, &archive), 0);
        cJSON_Delete(document);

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
        EXPECT_EQ(log_text().find("malformed"), std::string::npos);
    }
}

TEST(ReportArchive, OverflowInTheMiddleOfAMemberIsPackedAgainWithTheLogsCut) {
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "newest.log", qdt_random_bytes(300000, 2)},
                                  {"tarrowind_logs", "older.log", qdt_random_bytes(250000, 3)},
                                  {"tarrowind_logs", "small.log", "small and whole\n"},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(200000, 4)}};
    cJSON *document = make_document(files);
    std::string archive;
    ASSERT_EQ(pack(document, 512 * 1024, &archive), 0);
    cJSON_Delete(document);
    std::string log = check_cut_archive(archive, files);
    // The diagnostic log names the member at which the first build failed
    // (gzip held back output, so not necessarily the one that crossed the
    // limit), then the rebuild and its cuts.
    EXPECT_EQ(log.rfind("zudiag_archive_add_log_array: archive_write_", 0), 0u) << log;
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its 524288 bytes "
                       "(Buffer exhausted); packing it again with the log files cut to their "
                       "newest part\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("still does not fit"), std::string::npos) << log;
}

TEST(ReportArchive, OnlyTheCloseDoesNotFit) {
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(150000, 5)},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(100000, 6)}};
    cJSON *document = make_document(files);
    // The size of the whole archive with the same diagnostic log.
    zudiag_output_reset();
    std::string whole;
    ASSERT_EQ(pack(document, 1 << 20, &whole), 0);

    // One byte less: every member goes in, only the end no longer fits.
    zudiag_output_reset();
    std::string archive;
    ASSERT_EQ(pack(document, whole.size() - 1, &archive), 0);
    cJSON_Delete(document);
    EXPECT_LT(archive.size(), whole.size());
    std::string log = check_cut_archive(archive, files);
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its " +
                       std::to_string(whole.size() - 1) +
                       " bytes (the end of the archive did not fit); packing it again"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed for"), std::string::npos) << log;
}

TEST(ReportArchive, LogFilesAreLeftOutWhenNothingOfThemFits) {
    // A traceroute result that fills most of the region leaves no room for
    // logs: they are left out, and the archive still says which.
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(150000, 7)}};
    cJSON *document = make_document(files);
    cJSON *tracert = cJSON_GetObjectItem(cJSON_GetObjectItem(document, "results"), "tracert_proc");
    cJSON_AddStringToObject(tracert, "noise", letters(150000, 8).c_str());
    std::string archive;
    ASSERT_EQ(pack(document, 200 * 1024, &archive), 0);
    cJSON_Delete(document);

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

TEST(ReportArchive, NothingIsHalfWrittenWhenEvenTheSmallestArchiveDoesNotFit) {
    zudiag_output_reset();
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(50000, 9)}};
    cJSON *document = make_document(files);
    cJSON *tracert = cJSON_GetObjectItem(cJSON_GetObjectItem(document, "results"), "tracert_proc");
    cJSON_AddStringToObject(tracert, "noise", std::string(300000, 'x').c_str());
    cJSON_AddStringToObject(tracert, "more", letters(100000, 10).c_str());
    std::string archive;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pack(document, 32 * 1024, &archive), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The report does not fit in its 32768 bytes even without the log files.\n");
    cJSON_Delete(document);
    std::string log = log_text();
    EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit even without log "
                       "files (Buffer exhausted)\n"),
              std::string::npos)
        << log;
}

} // namespace

TEST(ReportArchive, ShrinksWithinHalfItsSizeForAServerThatRefusedIt) {
    zudiag_output_reset();
    // Large enough that a quarter still leaves room for logs beside what is
    // never cut and the room kept for what gzip holds back.
    std::vector<LogFile> files = {{"tarrowind_logs", "game.log", qdt_random_bytes(2000000, 11)},
                                  {"launcher_logs", "launcher.log", qdt_random_bytes(1000000, 12)}};
    cJSON *document = make_document(files);
    const size_t capacity = 4 << 20;
    std::vector<unsigned char> region(capacity);
    zudiag_report_archive report;
    // The facts stay the caller's while the archive may be built again.
    cJSON *facts = cJSON_Parse("{\"started\": \"2026-12-16T18:17:19Z\"}");
    ASSERT_EQ(zudiag_report_archive_open(&report, region.data(), capacity, document, kStarted), 0);
    zudiag_report_archive_add_evidence(&report, document);
    ASSERT_EQ(zudiag_report_archive_finish(&report, document, facts), 0);
    size_t whole = report.length;
    // Half, then a quarter, each a whole archive with the newest part of the logs.
    for (size_t limit : {whole / 2, whole / 4}) {
        SCOPED_TRACE(limit);
        size_t before = report.length;
        ASSERT_EQ(zudiag_report_archive_shrink(&report, document, limit), 0);
        EXPECT_LE(report.length, limit);
        std::string log =
            check_cut_archive(std::string((const char *)region.data(), report.length), files);
        EXPECT_NE(log.find("zudiag_report_archive_finish: the report does not fit its " +
                           std::to_string(limit) + " bytes (the server refused " +
                           std::to_string(before) + " bytes as too large); packing it again"),
                  std::string::npos)
            << log;
    }
    // Never larger than it is, and only a finished archive.
    EXPECT_EQ(zudiag_report_archive_shrink(&report, document, report.capacity + 1), -1);
    cJSON_Delete(document);

    // Without log files nothing can be cut: it does not fit half its size.
    document = make_document({});
    zudiag_output_reset();
    ASSERT_EQ(zudiag_report_archive_open(&report, region.data(), capacity, document, kStarted), 0);
    zudiag_report_archive_add_evidence(&report, document);
    ASSERT_EQ(zudiag_report_archive_finish(&report, document, facts), 0);
    EXPECT_EQ(zudiag_report_archive_shrink(&report, document, report.length / 2), -1);
    cJSON_Delete(document);
    cJSON_Delete(facts);
}
