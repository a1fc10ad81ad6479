// Latency under load, the pure parts with canned input: which documents ask
// for it, which addresses are probed, the stability rule, the grade, the
// figures drawn from canned probes and byte counts, the "load" member and
// the ping command's reply lines, and the lines of a stand-in ping child.
#include "frame/clock.h"
#include "frame/json_ptr.h"
#include "network/load_probes.h"
#include "network/load_test.h"
#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

zudiag_json_ptr parse(const char *text) {
    zudiag_json_ptr json(cJSON_Parse(text));
    EXPECT_NE(nullptr, json) << text;
    return json;
}

TEST(LoadTestPlan, OnlyHttpsAddressesWithAHostAreAcceptable) {
    const struct {
        const char *url;
        bool acceptable;
    } cases[] = {
        {"https://cdn.example/big.bin", true},
        {"HTTPS://cdn.example:8443/big.bin?x=1", true},
        {"https://[2001:db8::1]:443/sink", true},
        {"https://cdn.example", true},
        {"http://cdn.example/big.bin", false},
        {"ftp://cdn.example/big.bin", false},
        {"https://", false},
        {"https:///path", false},
        {"https://:443/path", false},
        {"https://user:secret@cdn.example/big.bin", false},
        {"https://cdn.example/a b", false},
        {"https://cdn.example/\x01", false},
        {"https://cdn.example\\@evil.example/", false},
        {"https://[2001:db8::1/sink", false},
        {"https://[]/sink", false},
        {"https://cdn.example/caf\xc3\xa9", false},
        {"cdn.example/big.bin", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.acceptable, zudiag_load_url_acceptable(c.url)) << c.url;
    }
    EXPECT_TRUE(zudiag_load_url_acceptable("https://h/" + std::string(2038, 'a')));
    EXPECT_FALSE(zudiag_load_url_acceptable("https://h/" + std::string(2039, 'a')));
}

TEST(LoadTestPlan, TheDocumentAsksOnlyWithAcceptableAddresses) {
    const struct {
        const char *document;
        int result;
        const char *download;
        const char *upload;
    } cases[] = {
        {R"({"GameServers": []})", 0, "", ""},
        {R"({"LoadTest": "https://cdn.example/x"})", 0, "", ""},
        {R"({"LoadTest": {}})", 0, "", ""},
        {R"({"LoadTest": {"download": "https://cdn.example/x", "upload": "https://up.example/s"}})",
         1, "https://cdn.example/x", "https://up.example/s"},
        // Looked up as the document's other members are: letter case aside.
        {R"({"loadtest": {"Download": "https://cdn.example/x"}})", 1, "https://cdn.example/x", ""},
        {R"({"LoadTest": {"upload": "https://up.example/s"}})", 1, "", "https://up.example/s"},
        // One address of another scheme: nothing is loaded at all.
        {R"({"LoadTest": {"download": "http://cdn.example/x", "upload": "https://up.example/s"}})",
         -1, "", ""},
        {R"({"LoadTest": {"download": "https://cdn.example/x", "upload": 7}})", -1, "", ""},
    };
    for (const auto &c : cases) {
        zudiag_json_ptr document = parse(c.document);
        zudiag_load_plan plan;
        const char *reason = nullptr;
        EXPECT_EQ(c.result, zudiag_load_plan_read(document.get(), &plan, &reason)) << c.document;
        EXPECT_STREQ(c.download, plan.download) << c.document;
        EXPECT_STREQ(c.upload, plan.upload) << c.document;
        EXPECT_EQ(c.result < 0, reason != nullptr) << c.document;
    }
    zudiag_load_plan plan;
    EXPECT_EQ(0, zudiag_load_plan_read(nullptr, &plan, nullptr));
}

// Five game servers (one never answered, one a CDN host), medians 30, 9, 12,
// 4 and none; the best one is one hop away.
constexpr char kTracert[] = R"({"servers": {
  "eu1.example": {"addresses": [{"ip": "203.0.113.10"}], "list": "GameServers",
    "203.0.113.10": {"traceroute": [{"ttl": 1, "ip": "192.168.1.1"}, {"ttl": 2, "ip": "203.0.113.10"}],
                     "quality": {"sent": 40, "received": 40, "p50_ms": 30.0}}},
  "eu2.example": {"addresses": [{"ip": "203.0.113.11"}, {"ip": "2001:db8::11"}], "list": "GameServers",
    "203.0.113.11": {"traceroute": [{"ttl": 1, "ip": "*"}, {"ttl": 2, "ip": "203.0.113.11"}],
                     "quality": {"sent": 40, "received": 38, "p50_ms": 9.0}},
    "2001:db8::11": {"traceroute": [{"ttl": 1, "ip": "fe80::1"}, {"ttl": 2, "ip": "2001:db8::11"}],
                     "quality": {"sent": 40, "received": 40, "p50_ms": 12.0}}},
  "lan.example": {"addresses": [{"ip": "192.168.1.1"}], "list": "GameServers",
    "192.168.1.1": {"traceroute": [{"ttl": 1, "ip": "192.168.1.1"}],
                    "quality": {"sent": 40, "received": 40, "p50_ms": 4.0}}},
  "gone.example": {"addresses": [{"ip": "198.51.100.1"}], "list": "GameServers",
    "198.51.100.1": {"traceroute": [{"ttl": 1, "ip": "192.168.1.1"}, {"ttl": 2, "ip": "*"}],
                     "quality": {"sent": 40, "received": 0}}},
  "cdn.example": {"addresses": [{"ip": "192.0.2.9"}], "list": "ContentDeliveryNetwork",
    "192.0.2.9": {"traceroute": [{"ttl": 1, "ip": "192.168.1.1"}, {"ttl": 2, "ip": "192.0.2.9"}],
                  "quality": {"sent": 40, "received": 40, "p50_ms": 1.0}}}}})";

TEST(LoadTestTargets, TheThreeBestAnsweringGameServersAndTheFirstHop) {
    zudiag_json_ptr tracert = parse(kTracert);
    zudiag_load_target targets[ZUDIAG_LOAD_MAX_TARGETS];
    const int count = zudiag_load_pick_targets(tracert.get(), targets, ZUDIAG_LOAD_MAX_TARGETS);
    // 192.168.1.1 is both the first hop and the best server: probed once, as a server.
    ASSERT_EQ(3, count);
    EXPECT_STREQ("192.168.1.1", targets[0].ip);
    EXPECT_STREQ("lan.example", targets[0].server);
    EXPECT_EQ(0, targets[0].first_hop);
    EXPECT_STREQ("203.0.113.11", targets[1].ip);
    EXPECT_EQ(AF_INET, targets[1].family);
    EXPECT_STREQ("2001:db8::11", targets[2].ip);
    EXPECT_EQ(AF_INET6, targets[2].family);
    EXPECT_DOUBLE_EQ(12.0, targets[2].window_p50_ms);

    // Without the server one hop away, the first hop is the router before
    // the best server with one that can be probed (fe80::1 has no zone).
    cJSON_DeleteItemFromObject(cJSON_GetObjectItem(tracert.get(), "servers"), "lan.example");
    ASSERT_EQ(4, zudiag_load_pick_targets(tracert.get(), targets, ZUDIAG_LOAD_MAX_TARGETS));
    EXPECT_EQ(1, targets[0].first_hop);
    EXPECT_STREQ("192.168.1.1", targets[0].ip);
    EXPECT_STREQ("", targets[0].server);
    EXPECT_STREQ("203.0.113.11", targets[1].ip);
    EXPECT_STREQ("2001:db8::11", targets[2].ip);
    EXPECT_STREQ("203.0.113.10", targets[3].ip);
    EXPECT_EQ(2, zudiag_load_pick_targets(tracert.get(), targets, 2));
}

TEST(LoadTestTargets, WithoutAnAnsweringServerOnlyTheFirstHop) {
    zudiag_json_ptr tracert = parse(R"({"servers": {
      "gone.example": {"list": "GameServers",
        "198.51.100.1": {"traceroute": [{"ttl": 1, "ip": "*"}, {"ttl": 2, "ip": "*"}]},
        "198.51.100.2": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1"}, {"ttl": 2, "ip": "*"}]}}}})");
    zudiag_load_target targets[ZUDIAG_LOAD_MAX_TARGETS];
    ASSERT_EQ(1, zudiag_load_pick_targets(tracert.get(), targets, ZUDIAG_LOAD_MAX_TARGETS));
    EXPECT_STREQ("10.0.0.1", targets[0].ip);
    EXPECT_EQ(1, targets[0].first_hop);
    zudiag_json_ptr nothing = parse(R"({"servers": {}})");
    EXPECT_EQ(0, zudiag_load_pick_targets(nothing.get(), targets, ZUDIAG_LOAD_MAX_TARGETS));
    EXPECT_EQ(0, zudiag_load_pick_targets(nullptr, targets, ZUDIAG_LOAD_MAX_TARGETS));
}

TEST(LoadTestRules, TrimmedMeanLeavesTheHighestFivePercentOut) {
    std::vector<double> few = {3, 1, 2};
    EXPECT_DOUBLE_EQ(2.0, zudiag_load_trimmed_mean(few.data(), 3));
    std::vector<double> twenty(19, 10.0);
    twenty.push_back(1000.0); // one in twenty: left out
    EXPECT_DOUBLE_EQ(10.0, zudiag_load_trimmed_mean(twenty.data(), 20));
    EXPECT_DOUBLE_EQ(0.0, zudiag_load_trimmed_mean(nullptr, 0));
}

TEST(LoadTestRules, StableOnceTheLastMovingAveragesAgree) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> series;
        double floor;
        bool stable;
    } cases[] = {
        {{20, 20, 20, 20, 20, 20}, 0, false},              // too few intervals
        {{20, 20, 20, 20, 20, 20, 20}, 0, true},           // flat
        {{2, 5, 10, 20, 20, 20, 20, 20, 20, 20}, 0, true}, // the ramp is over
        {{2, 5, 10, 20, 20, 20, 20}, 0, false},            // still in the averages
        {{19, 21, 19, 21, 19, 21, 19}, 0, true},           // swings within 5 %
        {{10, 30, 10, 30, 40, 10, 60}, 0, false},
        {{20, 20, 20, nan, 20, 20, 20}, 0, false}, // an interval without answers
        {{nan, 20, 20, 20, 20, 20, 20, 20, 20, 20}, 0, true},
        {{300, 320, 340, 360, 380, 400, 420}, 0, false},           // a queue still filling
        {{4, 5, 6, 7, 8, 8, 9}, ZUDIAG_LOAD_DELAY_FLOOR_MS, true}, // within 1 ms
        {{4, 5, 6, 7, 8, 8, 9}, 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.stable,
                  zudiag_load_stable(c.series.data(), static_cast<int>(c.series.size()), c.floor))
            << ::testing::PrintToString(c.series);
    }
}

TEST(LoadTestRules, GradesAndRoundTripsPerMinute) {
    const struct {
        double added_ms;
        const char *grade;
    } cases[] = {{0, "A+"}, {4.999, "A+"}, {5, "A"},   {29.9, "A"},  {30, "B"},  {59.9, "B"},
                 {60, "C"}, {199.9, "C"},  {200, "D"}, {399.9, "D"}, {400, "F"}, {5000, "F"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(c.grade, zudiag_load_grade(c.added_ms)) << c.added_ms;
    }
    EXPECT_EQ(1200, zudiag_load_rpm(50));
    EXPECT_EQ(120, zudiag_load_rpm(500));
    EXPECT_EQ(60000000, zudiag_load_rpm(0));
}

// A canned run: a first hop and two servers, 10 probes a second each.
struct CannedRun {
    zudiag_load_target targets[3] = {};
    std::vector<zudiag_load_echo> echoes;
    zudiag_load_phase phases[ZUDIAG_LOAD_PHASES] = {};

    static constexpr int64_t kSecond = 1000000000LL;

    CannedRun() {
        targets[0].first_hop = 1;
        std::snprintf(targets[0].ip, sizeof targets[0].ip, "192.168.1.1");
        std::snprintf(targets[1].ip, sizeof targets[1].ip, "203.0.113.10");
        std::snprintf(targets[2].ip, sizeof targets[2].ip, "203.0.113.11");
        phases[ZUDIAG_LOAD_IDLE] = phase_at(0, 2 * kSecond);
        probes(0, 2 * kSecond, {0.5, 10.0, 20.0});
    }

    static zudiag_load_phase phase_at(int64_t start, int64_t end) {
        zudiag_load_phase phase{};
        phase.asked = 1;
        phase.ran = 1;
        phase.start_ns = start;
        phase.end_ns = end;
        return phase;
    }

    // Probes of every target between from and to with these round trips (< 0: lost).
    void probes(int64_t from, int64_t to, std::vector<double> ms) {
        for (int64_t at = from; at < to; at += ZUDIAG_LOAD_PROBE_INTERVAL_NS) {
            for (int t = 0; t < 3; ++t) {
                echoes.push_back({t, at, ms[t]});
            }
        }
    }

    // A direction from `start` whose intervals move these Mbit/s.
    void direction(int phase, int64_t start, std::vector<double> mbit_s) {
        zudiag_load_phase *p = &phases[phase];
        *p = phase_at(start, start + static_cast<int64_t>(mbit_s.size()) * ZUDIAG_LOAD_INTERVAL_NS);
        p->connections = 4;
        uint64_t moved = 0;
        for (double rate : mbit_s) {
            moved += static_cast<uint64_t>(rate * 1e6 / 8 * 0.5);
            p->moved[p->intervals++] = moved;
        }
    }

    zudiag_load_figures evaluate() const {
        zudiag_load_figures figures;
        zudiag_load_evaluate(echoes.data(), static_cast<int>(echoes.size()), targets, 3, phases,
                             &figures);
        return figures;
    }
};

TEST(LoadTestFigures, TheLargerAddedDelayGradesTheLine) {
    CannedRun run;
    // Download: ramping for a second, then 20 Mbit/s with 350 ms more to the servers.
    run.direction(ZUDIAG_LOAD_DOWNLOAD, 3 * CannedRun::kSecond, {2, 8, 20, 20, 20, 20, 20, 20});
    run.probes(3 * CannedRun::kSecond, 4 * CannedRun::kSecond, {0.5, 10.0, 20.0}); // not full yet
    run.probes(4 * CannedRun::kSecond, 7 * CannedRun::kSecond, {0.6, 360.0, 370.0});
    // Upload: 5 Mbit/s with 20 ms more.
    run.direction(ZUDIAG_LOAD_UPLOAD, 8 * CannedRun::kSecond, {5, 5, 5, 5, 5, 5, 5});
    run.probes(8 * CannedRun::kSecond, 11.5 * CannedRun::kSecond, {0.5, 30.0, 40.0});

    const zudiag_load_figures figures = run.evaluate();
    ASSERT_TRUE(figures.graded) << figures.error;
    EXPECT_STREQ("D", figures.grade);
    EXPECT_DOUBLE_EQ(15.0, figures.idle_ms); // the servers', not the first hop's
    const zudiag_load_direction &down = figures.directions[0];
    EXPECT_TRUE(down.measured);
    EXPECT_NEAR(20.0, down.mbit_s, 0.01);
    EXPECT_NEAR(365.0, down.loaded_ms, 1e-9);
    EXPECT_NEAR(350.0, down.added_ms, 1e-9);
    EXPECT_EQ(4, down.connections);
    EXPECT_NEAR(4.0, down.seconds, 1e-9);
    const zudiag_load_direction &up = figures.directions[1];
    EXPECT_NEAR(5.0, up.mbit_s, 0.01);
    EXPECT_NEAR(20.0, up.added_ms, 1e-9);
    EXPECT_EQ(zudiag_load_rpm(365.0), figures.rpm);
    EXPECT_NEAR(0.6, figures.targets[0].loaded_ms[0], 1e-9);
    EXPECT_DOUBLE_EQ(0.5, figures.targets[0].idle_ms);
    EXPECT_EQ(20, figures.targets[1].sent[ZUDIAG_LOAD_IDLE]);
    EXPECT_EQ(40, figures.targets[1].sent[ZUDIAG_LOAD_DOWNLOAD]);
}

TEST(LoadTestFigures, OneDirectionAskedGradesByItAlone) {
    CannedRun run;
    run.direction(ZUDIAG_LOAD_DOWNLOAD, 3 * CannedRun::kSecond, {20, 20, 20, 20});
    run.probes(3 * CannedRun::kSecond, 5 * CannedRun::kSecond, {0.5, 12.0, 22.0});
    const zudiag_load_figures figures = run.evaluate();
    ASSERT_TRUE(figures.graded) << figures.error;
    EXPECT_STREQ("A+", figures.grade);
    EXPECT_FALSE(figures.directions[1].asked);
}

TEST(LoadTestFigures, AFailedDirectionIsNotGraded) {
    const struct {
        const char *name;
        int case_number;
        const char *error;
    } cases[] = {
        {"transfer error", 0, "The upload address answered with HTTP 404."},
        {"nothing moved", 1, "The upload address took nothing in 8 s."},
        {"stalled", 2, "The upload stopped: the upload address took nothing in its last 2.0 s."},
        {"probes lost", 3,
         "Every echo probe was lost during the upload, so the delay it adds could not be "
         "measured."},
        {"too short", 4,
         "The upload ended before an echo probe went out (0.0 s), so the delay it adds could not "
         "be measured."},
    };
    for (const auto &c : cases) {
        CannedRun run;
        run.direction(ZUDIAG_LOAD_DOWNLOAD, 3 * CannedRun::kSecond, {20, 20, 20, 20});
        run.probes(3 * CannedRun::kSecond, 5 * CannedRun::kSecond, {0.5, 12.0, 22.0});
        const int64_t start = 6 * CannedRun::kSecond;
        switch (c.case_number) {
        case 0:
            run.direction(ZUDIAG_LOAD_UPLOAD, start, {1, 1});
            std::snprintf(run.phases[ZUDIAG_LOAD_UPLOAD].error, ZUDIAG_LOAD_ERROR_SIZE, "%s",
                          c.error);
            break;
        case 1:
            run.direction(ZUDIAG_LOAD_UPLOAD, start, std::vector<double>(16, 0.0));
            break;
        case 2:
            run.direction(ZUDIAG_LOAD_UPLOAD, start, {20, 20, 20, 20, 0, 0, 0, 0});
            run.probes(start, start + 4 * CannedRun::kSecond, {0.5, 12.0, 22.0});
            break;
        case 3:
            run.direction(ZUDIAG_LOAD_UPLOAD, start, {20, 20, 20, 20});
            run.probes(start, start + 2 * CannedRun::kSecond, {0.5, -1, -1});
            break;
        default:
            run.direction(ZUDIAG_LOAD_UPLOAD, start, {});
            run.phases[ZUDIAG_LOAD_UPLOAD].moved[0] = 67108864;
            run.phases[ZUDIAG_LOAD_UPLOAD].intervals = 1;
            run.phases[ZUDIAG_LOAD_UPLOAD].end_ns = start + 40000000;
            break;
        }
        const zudiag_load_figures figures = run.evaluate();
        EXPECT_FALSE(figures.graded) << c.name;
        EXPECT_TRUE(figures.directions[0].measured) << c.name;
        EXPECT_FALSE(figures.directions[1].measured) << c.name;
        EXPECT_STREQ(c.error, figures.directions[1].error) << c.name;
        EXPECT_STREQ(c.error, figures.error) << c.name;
    }
}

TEST(LoadTestFigures, NoIdleAnswersNothingToCompareWith) {
    CannedRun run;
    run.echoes.clear();
    run.probes(0, 2 * CannedRun::kSecond, {-1, -1, -1});
    run.phases[ZUDIAG_LOAD_DOWNLOAD].asked = 1;
    const zudiag_load_figures figures = run.evaluate();
    EXPECT_FALSE(figures.graded);
    EXPECT_STREQ("No game server and no router answered the echo probes before the load, so "
                 "nothing was loaded.",
                 figures.error);
    // Only the first hop answered: its figures stand for the line.
    run.echoes.clear();
    run.probes(0, 2 * CannedRun::kSecond, {0.5, -1, -1});
    run.direction(ZUDIAG_LOAD_DOWNLOAD, 3 * CannedRun::kSecond, {20, 20, 20, 20});
    run.probes(3 * CannedRun::kSecond, 5 * CannedRun::kSecond, {80.5, -1, -1});
    const zudiag_load_figures first_hop = run.evaluate();
    ASSERT_TRUE(first_hop.graded) << first_hop.error;
    EXPECT_STREQ("C", first_hop.grade);
    EXPECT_DOUBLE_EQ(0.5, first_hop.idle_ms);
}

TEST(LoadTestMember, TheFiguresAsTracertJsonHoldsThem) {
    CannedRun run;
    run.direction(ZUDIAG_LOAD_DOWNLOAD, 3 * CannedRun::kSecond, {20, 20, 20, 20});
    run.probes(3 * CannedRun::kSecond, 5 * CannedRun::kSecond, {0.5, 42.0, 52.0});
    const zudiag_load_figures figures = run.evaluate();
    zudiag_json_ptr tracert = parse(R"({"servers": {}, "driver": "socket"})");
    ASSERT_EQ(0, zudiag_load_add_member(tracert.get(), run.targets, &figures, nullptr));
    char *printed = cJSON_PrintUnformatted(cJSON_GetObjectItem(tracert.get(), "load"));
    EXPECT_STREQ(R"({"grade":"B","rpm":1277,"idle_ms":15,)"
                 R"("download":{"mbit_s":20,"loaded_ms":47,"added_ms":32,"bytes":5000000,)"
                 R"("seconds":2,"connections":4},)"
                 R"("probes":[{"ip":"192.168.1.1","role":"first_hop","idle_ms":0.5,)"
                 R"("download_ms":0.5,"sent":40,"received":40},)"
                 R"({"ip":"203.0.113.10","role":"server","server":"","idle_ms":10,)"
                 R"("download_ms":42,"sent":40,"received":40},)"
                 R"({"ip":"203.0.113.11","role":"server","server":"","idle_ms":20,)"
                 R"("download_ms":52,"sent":40,"received":40}]})",
                 printed);
    cJSON_free(printed);
    // "load" comes after the members that were there.
    EXPECT_STREQ("load", cJSON_GetArrayItem(tracert.get(), 2)->string);
    EXPECT_STREQ("B", zudiag_load_grade_of(tracert.get()));

    zudiag_json_ptr failed = parse("{}");
    ASSERT_EQ(0, zudiag_load_add_member(failed.get(), nullptr, nullptr, "No address answered."));
    printed = cJSON_PrintUnformatted(failed.get());
    EXPECT_STREQ(R"({"load":{"error":"No address answered."}})", printed);
    cJSON_free(printed);
    EXPECT_EQ(nullptr, zudiag_load_grade_of(failed.get()));
    EXPECT_EQ(-1, zudiag_load_add_member(nullptr, nullptr, nullptr, "x"));
}

TEST(LoadTestMember, OnlyTheSixGradesAreRead) {
    for (const char *grade : {"A+", "A", "B", "C", "D", "F"}) {
        zudiag_json_ptr tracert =
            parse((std::string(R"({"load": {"grade": ")") + grade + "\"}}").c_str());
        EXPECT_STREQ(grade, zudiag_load_grade_of(tracert.get()));
    }
    for (const char *text : {R"({"load": {"grade": "E"}})", R"({"load": {"grade": "a+"}})",
                             R"({"load": {"grade": 1}})", R"({"load": "A"})", R"({})"}) {
        zudiag_json_ptr tracert = parse(text);
        EXPECT_EQ(nullptr, zudiag_load_grade_of(tracert.get())) << text;
    }
    EXPECT_EQ(nullptr, zudiag_load_grade_of(nullptr));
}

TEST(LoadTestPing, ReplyLinesOfThePingCommand) {
    const struct {
        const char *line;
        bool reply;
        int32_t sequence;
        double ms;
    } cases[] = {
        {"64 bytes from 10.77.3.2: icmp_seq=7 ttl=61 time=12.3 ms", true, 7, 12.3},
        {"64 bytes from fd00:77:3::2: icmp_seq=65535 ttl=61 time=0.045 ms", true, 65535, 0.045},
        {"64 bytes from 192.0.2.1: icmp_seq=0 ttl=53 time=612 ms", true, 0, 612},
        {"64 bytes from 10.77.3.2: icmp_seq=7 ttl=61 time=12.3 ms (DUP!)", false, 0, 0},
        {"From 10.77.1.2 icmp_seq=3 Destination Host Unreachable", false, 0, 0},
        {"PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data.", false, 0, 0},
        {"64 bytes from 10.77.3.2: icmp_seq=70000 ttl=61 time=1 ms", false, 0, 0},
        {"64 bytes from 10.77.3.2: icmp_seq=7 ttl=61 time=1.2", false, 0, 0},
        {"64 bytes from 10.77.3.2: icmp_seq=7 ttl=61 time=ms", false, 0, 0},
        {"64 bytes from 10.77.3.2: icmp_seq= ttl=61 time=1 ms", false, 0, 0},
        {"time=1 ms 64 bytes from 10.77.3.2: icmp_seq=7", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        int32_t sequence = -1;
        double ms = -1;
        EXPECT_EQ(c.reply, zudiag_load_ping_reply(c.line, &sequence, &ms)) << c.line;
        if (c.reply) {
            EXPECT_EQ(c.sequence, sequence) << c.line;
            EXPECT_NEAR(c.ms, ms, 1e-9) << c.line;
        }
    }
}

// A stand-in ping on PATH prints a line longer than a reply line may be,
// cut in two writes, whose end looks like a reply: it is no reply (its probe
// is lost when the next reply comes), and only the next line's reply counts.
TEST(LoadProbesPing, AnOverLongLineIsNotTakenAsAReply) {
    char pattern[] = "/tmp/qdt-load-ping-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    {
        std::ofstream script(dir + "/ping");
        script << "#!/bin/sh\n"
               << "printf '%s' '" << std::string(600, 'x') << "'\n"
               << "/bin/sleep 0.3\n"
               << "printf '%s\\n' '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.5 ms'\n"
               << "printf '%s\\n' '64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.7 ms'\n";
    }
    ASSERT_EQ(0, chmod((dir + "/ping").c_str(), 0755));
    std::vector<zudiag_load_echo> settled;
    {
        EnvGuard path("PATH", dir.c_str());
        zudiag_load_target target{};
        std::strcpy(target.ip, "127.0.0.1");
        target.family = AF_INET;
        target.window_p50_ms = -1;
        zudiag_load_prober *prober = zudiag_load_prober_open(&target, 1, true, zudiag_clock_ns());
        ASSERT_NE(nullptr, prober);
        // The stand-in exits once it has printed its lines.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (zudiag_load_prober_alive(prober) && std::chrono::steady_clock::now() < deadline) {
            zudiag_load_prober_step(prober, zudiag_clock_ns(), true, 50, &settled);
        }
        EXPECT_FALSE(zudiag_load_prober_alive(prober));
        zudiag_load_prober_close(prober);
    }
    std::filesystem::remove_all(dir);
    ASSERT_EQ(2u, settled.size());
    EXPECT_EQ(0, settled[0].target);
    EXPECT_LT(settled[0].ms, 0); // the over-long line's probe: lost
    EXPECT_NEAR(0.7, settled[1].ms, 1e-9);
}

} // namespace
