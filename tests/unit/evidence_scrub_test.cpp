// The run's evidence scrubbed before a report is made of it, and what the
// report makes of it afterwards: every member, its name, system.json and the
// diagnostic log as packed carry the same pseudonyms, while the live
// diagnostic log and what the player typed stay as they are.
#include "frame/output_log.h"
#include "report/evidence_scrub.h"
#include "report/report_plan.h"
#include "report/run_facts.h"
#include "support/archive_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

zudiag_identity player() {
    zudiag_identity identity;
    identity.login = "zquill";
    identity.fullName = "Zoe Quill";
    identity.home = "/home/zoe.quill";
    identity.kernelHost = "zoes-macbook";
    identity.hostnameEnv = "zoes-macbook.local";
    return identity;
}

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// A run's evidence as the collectors leave it, the player's values planted.
zudiag_run_evidence planted() {
    zudiag_run_evidence evidence;
    evidence.started = 1797445039;
    evidence.gameLogs.push_back(
        qdt_log_file("crash_2026-03-12_zoes-macbook.log",
                     "Host: zoes-macbook.local\n"
                     "loading /Users/zoe.quill/Library/Application Support/Tarrowind/pak01\n"
                     "connected to 203.0.113.5:7777 in 45 ms\n"));
    evidence.launcherLogs.push_back(qdt_log_file("launcher.log",
                                                 "Signing in as zoe.quill@example.com\n"
                                                 "GET /me?token=3f9a1c7e5b2d4f60aa11 200\n"));
    zudiag_log_file left_out;
    left_out.name = "huge-zoes-macbook.log";
    left_out.size = 200000000;
    left_out.leftOut = true;
    evidence.launcherLogs.push_back(std::move(left_out));
    evidence.tracert.reset(cJSON_Parse(
        R"({"router.example": {"host": "zoes-macbook.local", "ips": ["192.168.1.20"],
            "note": "via ssid=QuillNet", "hops": [1, 2]}})"));
    snprintf(evidence.system.hostName, sizeof evidence.system.hostName, "zoes-macbook");
    evidence.publicIpv4 = "198.51.100.7";
    return evidence;
}

std::string bytes_of(const zudiag_log_file &file) {
    return std::string(file.bytes.get(), (size_t)file.size);
}

} // namespace

TEST(EvidenceScrub, EveryPartTakesTheSamePseudonyms) {
    zudiag_output_reset();
    zudiag_run_evidence evidence = planted();
    zudiag_scrub_evidence(&evidence, player());

    ASSERT_EQ(evidence.gameLogs.size(), 1u);
    const zudiag_log_file &game = evidence.gameLogs[0];
    EXPECT_EQ(game.name, "crash_2026-03-12_host1.log");
    EXPECT_EQ(bytes_of(game), "Host: host1\n"
                              "loading /Users/name1/Library/Application Support/Tarrowind/pak01\n"
                              "connected to 203.0.113.5:7777 in 45 ms\n");
    EXPECT_EQ(game.bytes.get()[game.size], '\0');
    EXPECT_EQ(bytes_of(evidence.launcherLogs[0]), "Signing in as email1\n"
                                                  "GET /me?token=secret1 200\n");
    // A file left out for its size keeps its size, and its name is scrubbed.
    EXPECT_EQ(evidence.launcherLogs[1].name, "huge-host1.log");
    EXPECT_EQ(evidence.launcherLogs[1].size, 200000000u);
    EXPECT_EQ(evidence.launcherLogs[1].bytes, nullptr);
    // tracert.json's strings, not its member names (the targets' own).
    char *tracert = cJSON_PrintUnformatted(evidence.tracert.get());
    EXPECT_STREQ(tracert, R"({"router.example":{"host":"host1","ips":["192.168.1.20"],)"
                          R"("note":"via ssid=wifi1","hops":[1,2]}})");
    cJSON_free(tracert);
    EXPECT_STREQ(evidence.system.hostName, "host1");
    EXPECT_EQ(evidence.publicIpv4, "198.51.100.7");
    EXPECT_EQ(log_text(), "");

    // The report made of it: system.json names the -output file alone, by
    // its pseudonyms; -id and -user stay as the player gave them.
    std::string args[] = {"-silent",
                          "-id",
                          "-output",
                          "-user",
                          "zquill",
                          "-output",
                          "/home/zoe.quill/Desktop/zoes-macbook.tar.gz"};
    char *argv[7];
    for (size_t i = 0; i < 7; i++) {
        argv[i] = args[i].data();
    }
    zudiag_runtime_args options;
    options.given = argv;
    options.givenCount = 7;
    const zudiag_run_facts facts = zudiag_run_facts_of(options, evidence);
    EXPECT_EQ(facts.options, (std::vector<std::string>{"-silent", "-id", "-output", "-user",
                                                       "zquill", "-output", "host1.tar.gz"}));

    // The diagnostic log as packed names what the evidence named by the same
    // pseudonyms; a secret met there first gets the next number. The live
    // log stays as it was.
    zudiag_output("zudiag_collect_tarrowind_logs: /home/zoe.quill/Library/Logs/x is not a "
                  "folder\nHEADER Set-Cookie: sid=fake-9\nmail zoe.quill@example.com\n");
    const std::string live = log_text();
    std::vector<unsigned char> region(1 << 20);
    zudiag_packed_report packed;
    ASSERT_EQ(zudiag_report_pack(evidence, nullptr, region.data(), region.size(), &packed), 0);
    bool complete = false;
    const std::vector<QdtArchiveMember> members =
        qdt_read_archive(region.data(), packed.length, &complete);
    ASSERT_TRUE(complete);
    std::vector<std::string> names;
    for (const QdtArchiveMember &member : members) {
        names.push_back(member.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"tracert.json", "game_logs/crash_2026-03-12_host1.log",
                                        "launcher_logs/launcher.log", "quendaldiagtool_errors.json",
                                        "QuendalDiagTool.log"}));
    const std::string &packed_log = members.back().data;
    EXPECT_NE(packed_log.find("zudiag_collect_tarrowind_logs: /home/name1/Library/Logs/x is not "
                              "a folder\nHEADER Set-Cookie: secret2\nmail email1\n"),
              std::string::npos)
        << packed_log;
    EXPECT_NE(members[3].data.find("launcher_logs/huge-host1.log"), std::string::npos);
    EXPECT_EQ(log_text(), live);
    for (const QdtArchiveMember &member : members) {
        for (const char *value : {"zoe", "quill", "macbook", "example.com", "3f9a1c"}) {
            EXPECT_EQ(member.data.find(value), std::string::npos) << member.name << ": " << value;
        }
    }
}

// Two log files whose names differ only in what the scrubber replaces would
// become one member name; the later ones are told apart by a number, so no
// reader sees one file in place of two.
TEST(EvidenceScrub, FilesWhoseNamesBecomeTheSameStayApart) {
    zudiag_run_evidence evidence;
    evidence.gameLogs.push_back(qdt_log_file("crash_zoes-macbook.log", "first\n"));
    evidence.gameLogs.push_back(qdt_log_file("crash_ZOES-MACBOOK.log", "second\n"));
    evidence.gameLogs.push_back(qdt_log_file("crash_Zoes-MacBook.log", "third\n"));
    evidence.gameLogs.push_back(qdt_log_file("crash_host1-2.log", "fourth\n"));
    evidence.launcherLogs.push_back(qdt_log_file("zoes-macbook", "fifth\n"));
    evidence.launcherLogs.push_back(qdt_log_file("ZOES-MACBOOK", "sixth\n"));
    zudiag_scrub_evidence(&evidence, player());

    std::vector<std::string> game;
    for (const zudiag_log_file &file : evidence.gameLogs) {
        game.push_back(file.name + "=" + bytes_of(file));
    }
    EXPECT_EQ(game, (std::vector<std::string>{
                        "crash_host1.log=first\n", "crash_host1-2.log=second\n",
                        "crash_host1-3.log=third\n", "crash_host1-2-2.log=fourth\n"}));
    EXPECT_EQ(evidence.launcherLogs[0].name, "host1");
    EXPECT_EQ(evidence.launcherLogs[1].name, "host1-2");
}
