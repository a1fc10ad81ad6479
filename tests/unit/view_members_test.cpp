// The members the program writes, read into the records: every member of
// a whole report, old reports without the facts member, the event before
// system.json, the traceroute's extras within their caps, and the user from
// the options.
#include "viewer/view_digest.h"
#include "viewer/view_members.h"
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A JSON text on one line, as envelope lines are.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

TEST(ViewMembers, ArchiveOfTheProgramIsReadWhole) {
    std::vector<QdtTarMember> members = qdt_program_members(true);
    zudiag_view_report r = qdt_read_report(qdt_make_tar(members));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ARCHIVE);
    EXPECT_FALSE(r.damaged || r.cut) << qdt_joined(r.problems);
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    EXPECT_TRUE(r.id.empty());

    ASSERT_EQ(r.members.size(), members.size());
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(r.members[i].name, members[i].name);
        EXPECT_EQ(r.members[i].size, members[i].data.size());
        EXPECT_TRUE(r.members[i].whole);
        EXPECT_EQ(r.members[i].sha256, zudiag_view_sha256_hex(members[i].data));
        EXPECT_TRUE(r.members[i].flags.empty()) << qdt_joined(r.members[i].flags);
    }
    EXPECT_EQ(zudiag_view_sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    ASSERT_EQ(r.hosts.size(), 1u);
    const zudiag_view_host &host = r.hosts[0];
    EXPECT_EQ(host.name, "game.example.invalid");
    ASSERT_EQ(host.routes.size(), 3u);
    EXPECT_EQ(host.routes[0].ip, "192.0.2.7");
    EXPECT_FALSE(host.routes[0].ipv6);
    ASSERT_EQ(host.routes[0].hops.size(), 3u);
    EXPECT_TRUE(host.routes[0].hops[0].answered);
    EXPECT_FALSE(host.routes[0].hops[1].answered);
    EXPECT_EQ(host.routes[0].hops[2].millis, 3);
    EXPECT_TRUE(host.routes[1].ipv6);
    EXPECT_TRUE(host.routes[1].recorded);
    EXPECT_TRUE(host.routes[1].budget_left_out) << "an empty list: the time budget left it out";
    EXPECT_FALSE(host.routes[2].budget_left_out);

    ASSERT_EQ(r.logs.size(), 3u);
    EXPECT_EQ(r.logs[0].group, ZUDIAG_VIEW_LOG_GAME);
    EXPECT_EQ(r.logs[0].tail, "first\nsecond\n");
    EXPECT_EQ(r.logs[0].first_line, 1u);
    EXPECT_EQ(r.logs[0].mtime, 1700000300);
    EXPECT_EQ(r.logs[1].group, ZUDIAG_VIEW_LOG_LAUNCHER);
    EXPECT_EQ(r.logs[2].group, ZUDIAG_VIEW_LOG_DIAGNOSTIC);

    ASSERT_EQ(r.errors.size(), 3u);
    EXPECT_FALSE(r.errors[0].cut);
    EXPECT_EQ(r.errors[0].result, "00000002");
    EXPECT_TRUE(r.errors[1].cut);
    EXPECT_EQ(r.errors[1].bytes_left_out, 9906053);
    EXPECT_EQ(r.errors[1].bytes_kept, 21551227);
    EXPECT_TRUE(r.errors[2].cut) << "a log file left out for its size";
    EXPECT_EQ(r.errors[2].bytes_kept, 0);
    EXPECT_EQ(r.errors[2].more, "reason: over 100 MiB");
    ASSERT_EQ(r.other_errors.size(), 1u);
    EXPECT_EQ(r.other_errors[0], "{\"odd\":true}");

    EXPECT_TRUE(r.has_system);
    EXPECT_EQ(r.summary.time, "2024-03-05T14:07:09Z");
    EXPECT_EQ(r.summary.release, "1.16.0");
    EXPECT_EQ(r.summary.options, "-silent -output r.tar.gz");
    EXPECT_EQ(r.summary.memory_bytes, "17179869184");
    EXPECT_EQ(r.summary.public_ipv4, "203.0.113.5");
    EXPECT_EQ(r.summary.network_test, "built in");
    ASSERT_EQ(r.system_facts.size(), 14u) << "every member, as it stands";
    EXPECT_EQ(r.system_facts[0].name, "started");
    EXPECT_EQ(r.system_facts[2].value, "[\"-silent\",\"-output\",\"r.tar.gz\"]");
    EXPECT_EQ(r.system_facts[12].name, "locale");
    EXPECT_EQ(r.system_facts[13].value, "{\"a\":[1,2]}");
}
TEST(ViewMembers, OldReportWithoutFactsMemberOrTimestamp) {
    const std::string event = R"({"level":"warning","release":"diagtool@1.15.3.2",
        "message":"DiagReport macOS AMD64 anonymous host","user":{"id":"anonymous",
        "username":"anonymous","ip_address":"{{auto}}","IPv4":"198.51.100.1","IPv6":""},
        "contexts":{"device":{"arch":"arm64","memory_size":8589934592,"free_memory":1,
        "usable_memory":2,"storage_size":3,"free_storage":4,"processor_count":8,
        "cpu_description":"Apple M1"},"os":{"name":"macOS 14.4"}}})";
    zudiag_view_report r = qdt_read_report(
        qdt_make_envelope(kQdtReportId, one_line(event), qdt_make_tar(qdt_program_members(false))));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    EXPECT_EQ(r.id, kQdtReportId);
    EXPECT_TRUE(r.has_event);
    EXPECT_FALSE(r.has_system);
    EXPECT_TRUE(r.summary.time.empty());
    EXPECT_EQ(r.summary.user_id, "anonymous");
    EXPECT_EQ(r.summary.release, "diagtool@1.15.3.2");
    EXPECT_EQ(r.summary.os, "macOS 14.4");
    EXPECT_EQ(r.summary.cpu, "Apple M1");
    EXPECT_EQ(r.summary.memory_bytes, "8589934592");
    EXPECT_EQ(r.summary.public_ipv4, "198.51.100.1");
    EXPECT_EQ(r.members.size(), 5u);
}
TEST(ViewMembers, EventComesBeforeTheFactsMemberAndGainsItsTimestamp) {
    struct Case {
        std::string timestamp;
        std::string shown;
    };
    const Case cases[] = {
        {"\"2024-05-01T10:00:00.5Z\"", "2024-05-01T10:00:00.5Z"},
        {"1714557600.25", "2024-05-01T10:00:00Z"},
    };
    for (const Case &c : cases) {
        const std::string event = "{\"timestamp\":" + c.timestamp +
                                  ",\"release\":\"diagtool@2\",\"contexts\":{\"os\":"
                                  "{\"name\":\"macOS 15\"}}}";
        zudiag_view_report r = qdt_read_report(
            qdt_make_envelope(kQdtReportId, event, qdt_make_tar(qdt_program_members(true))));
        EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
        EXPECT_EQ(r.summary.time, c.shown);
        EXPECT_EQ(r.summary.release, "diagtool@2");
        EXPECT_EQ(r.summary.os, "macOS 15");
        EXPECT_EQ(r.summary.cpu, "Test CPU") << "what the event lacks comes from system.json";
    }
}
TEST(ViewMembers, TracertExtrasAreReadAndHostsCapped) {
    std::string hosts;
    for (size_t i = 0; i < ZUDIAG_VIEW_HOSTS_MAX + 44; i++) {
        hosts += ",\"h" + std::to_string(i) + "\":{}";
    }
    const std::string tracert =
        R"({"servers":{"game1.example.invalid":{"addresses":[{"ip":"192.0.2.1","family":"ipv4"}],)"
        R"("192.0.2.1":{"traceroute":[{"ttl":1,"ip":"192.0.2.1","roundtrip_millis":3}]},)"
        R"("list":"GameServers","region":"eu","provider":"ExampleHost EU","type":"game"})" +
        hosts +
        R"(},"unresolved":[{"host":"cdn.example.invalid","error":"Name or service not known"}]})";
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", tracert}}));
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.hosts.size(), ZUDIAG_VIEW_HOSTS_MAX);
    EXPECT_EQ(r.hosts_left_out, 45u);
    EXPECT_NE(qdt_joined(r.problems).find("more than 256 target hosts: 45 are not shown"),
              std::string::npos)
        << qdt_joined(r.problems);
    const zudiag_view_host &game = r.hosts[0];
    EXPECT_EQ(game.list, "GameServers");
    EXPECT_EQ(game.region, "eu");
    EXPECT_EQ(game.provider, "ExampleHost EU");
    EXPECT_EQ(game.type, "game");
    ASSERT_EQ(game.routes.size(), 1u) << "what the document says is no address";
    EXPECT_TRUE(r.has_unresolved);
    ASSERT_EQ(r.unresolved.size(), 1u);
    EXPECT_EQ(r.unresolved[0].host, "cdn.example.invalid");
    EXPECT_EQ(r.unresolved[0].error, "Name or service not known");
    EXPECT_FALSE(r.unresolved_from_log);
}
TEST(ViewMembers, TheUserComesFromTheOptionsWhenNothingElseNamesIt) {
    const std::string system =
        R"({"options":["-silent","-ID","player42","-user","Aria","-output","r.tar.gz"]})";
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"system.json", system}}));
    EXPECT_EQ(r.summary.user_id, "player42");
    EXPECT_EQ(r.summary.user_name, "Aria");
    EXPECT_TRUE(r.summary.user_id_from_options);
    EXPECT_TRUE(r.summary.user_name_from_options);
    const std::string archive = qdt_make_tar({{"system.json", system}});
    r = qdt_read_report(qdt_make_envelope(
        kQdtReportId, R"({"user":{"id":"event-id","username":"Event"}})", archive));
    EXPECT_EQ(r.summary.user_id, "event-id");
    EXPECT_EQ(r.summary.user_name, "Event");
    EXPECT_FALSE(r.summary.user_id_from_options);
    EXPECT_FALSE(r.summary.user_name_from_options);
}

} // namespace
