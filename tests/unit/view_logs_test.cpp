// The logs of a report: the newest part of each with its line numbers, the
// ERROR and FATAL lines, and what only the diagnostic log of an older report
// tells.
#include "viewer/view_logs.h"
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(ViewLogs, LogTailKeepsTheNewestPartWithItsLineNumbers) {
    std::string log;
    // The log must outgrow the tail for a cut to happen; three times its length leaves about two
    // thirds outside.
    for (int i = 1; log.size() < 3 * ZUDIAG_VIEW_LOG_TAIL; i++) {
        log += "line " + std::to_string(i) + " of the log\n";
    }
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"game_logs/Player.log", log}}));
    ASSERT_EQ(r.logs.size(), 1u);
    const zudiag_view_log &shown = r.logs[0];
    EXPECT_EQ(shown.size, log.size());
    // whole is about the member, which was read to its end, and not about the tail, which holds
    // only its last part.
    EXPECT_TRUE(shown.whole);
    EXPECT_EQ(shown.tail, log.substr(log.size() - ZUDIAG_VIEW_LOG_TAIL));
    // The line number of the tail's first byte is the number of newlines before it plus one.
    size_t before = log.size() - ZUDIAG_VIEW_LOG_TAIL;
    EXPECT_EQ(shown.first_line, (uint64_t)std::count(log.begin(), log.begin() + before, '\n') + 1);
    // The cut falls on a line's start only if the byte before it is a newline; otherwise the first
    // line shown is a fragment.
    EXPECT_EQ(shown.tail_mid_line, log[before - 1] != '\n');
}
TEST(ViewLogs, UnresolvedNamesOfOlderReportsComeFromTheDiagnosticLog) {
    // Two wordings give an unresolved name, one with the resolver's error and one for the spent
    // time budget. The last line names no host but tells that the ping driver took over.
    const std::string log = "collector (tracert_proc): start\n"
                            "tracert_socketdriver_macos: getaddrinfo(game2.example.invalid) "
                            "failed: Name or service not known\n"
                            "tracert_proc: time budget spent, late.example.invalid not resolved\n"
                            "tracert_socketdriver_macos: socket initialization failed for "
                            "family=2, falling back to ping driver\n";
    zudiag_view_report r = qdt_read_report(qdt_make_tar(
        {{"tracert.json", qdt_program_member("tracert.json")}, {"QuendalDiagTool.log", log}}));
    // The names come in the order of their log lines, and unresolved_from_log records where they
    // were found.
    ASSERT_EQ(r.unresolved.size(), 2u);
    EXPECT_TRUE(r.unresolved_from_log);
    EXPECT_EQ(r.unresolved[0].host, "game2.example.invalid");
    EXPECT_EQ(r.unresolved[0].error, "Name or service not known");
    EXPECT_EQ(r.unresolved[1].host, "late.example.invalid");
    EXPECT_TRUE(r.ping_driver);
    // A report that lists them, and names its driver, is taken at its word.
    r = qdt_read_report(
        qdt_make_tar({{"tracert.json", R"({"driver":"socket","servers":{},"unresolved":[]})"},
                      {"QuendalDiagTool.log", log}}));
    // An empty "unresolved" list is still an answer, so the same log adds no names, and
    // "driver":"socket" outweighs its line about falling back.
    EXPECT_TRUE(r.unresolved.empty());
    EXPECT_FALSE(r.ping_driver);
    // No log is needed when tracert.json names the driver itself.
    r = qdt_read_report(qdt_make_tar({{"tracert.json", R"({"driver":"ping","servers":{}})"}}));
    EXPECT_TRUE(r.ping_driver);
}
TEST(ViewLogs, LogLinesWithErrorAndFatalAreCounted) {
    const struct {
        const char *line;
        int level;
    } cases[] = {
        {"2024-03-05 12:00:01 [ERROR] cannot connect", ZUDIAG_VIEW_LINE_ERROR},
        {"ERROR: x", ZUDIAG_VIEW_LINE_ERROR},
        {"FATAL crash in render thread", ZUDIAG_VIEW_LINE_FATAL},
        {"ERROR then FATAL", ZUDIAG_VIEW_LINE_FATAL},
        {"no ERRORS here, nor an error", ZUDIAG_VIEW_LINE_PLAIN},
        {"NONFATAL", ZUDIAG_VIEW_LINE_PLAIN},
        {"", ZUDIAG_VIEW_LINE_PLAIN},
    };
    // The words count only whole and in capitals, so ERRORS and NONFATAL are plain, and FATAL
    // outranks ERROR on a line with both.
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_view_log_line_level(c.line), c.level) << c.line;
    }
    zudiag_view_report r = qdt_read_report(
        qdt_make_tar({{"game_logs/Player.log", "ok\n[ERROR] a\nFATAL b\n[ERROR] c\nERRORS\n"}}));
    ASSERT_EQ(r.logs.size(), 1u);
    // Of the five lines two hold [ERROR] and one FATAL; "ok" and "ERRORS" add to neither count.
    EXPECT_EQ(r.logs[0].error_lines, 2u);
    EXPECT_EQ(r.logs[0].fatal_lines, 1u);
}

} // namespace
