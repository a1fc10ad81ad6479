// The members the program writes, read into the records: every member of
// a whole report, old reports without the facts member, the event before
// system.json, the traceroute's extras within their caps, and the user from
// the options; the load member as the program writes it, and hostile ones
// within their caps.
#include "frame/json_ptr.h"
#include "network/load_test.h"
#include "viewer/view_digest.h"
#include "viewer/view_members.h"
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A JSON text on one line, as envelope lines are.
std::string one_line(std::string text) {
    // A raw newline may not stand inside a JSON string, so in valid JSON it is only space between
    // tokens, and a blank in its place leaves the meaning unchanged.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

TEST(ViewMembers, ArchiveOfTheProgramIsReadWhole) {
    std::vector<QdtTarMember> members = qdt_program_members(true);
    zudiag_view_report r = qdt_read_report(qdt_make_tar(members));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ARCHIVE);
    // A report the program wrote itself must read without a single problem, so a new member or
    // field that the reader does not accept shows up here first.
    EXPECT_FALSE(r.damaged || r.cut) << qdt_joined(r.problems);
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    // A bare archive carries no report id; the envelope in the next test does.
    EXPECT_TRUE(r.id.empty());

    ASSERT_EQ(r.members.size(), members.size());
    // The members are listed in the order of the archive, each with its full size and the digest
    // of its data.
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(r.members[i].name, members[i].name);
        EXPECT_EQ(r.members[i].size, members[i].data.size());
        EXPECT_TRUE(r.members[i].whole);
        EXPECT_EQ(r.members[i].sha256, zudiag_view_sha256_hex(members[i].data));
        EXPECT_TRUE(r.members[i].flags.empty()) << qdt_joined(r.members[i].flags);
    }
    // The loop above compares the function with itself, so a known digest, that of "abc", is
    // needed to prove the hash.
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
    // A hop without an answer keeps its place in the route, so the third hop stays at index 2.
    EXPECT_FALSE(host.routes[0].hops[1].answered);
    EXPECT_EQ(host.routes[0].hops[2].millis, 3);
    EXPECT_TRUE(host.routes[1].ipv6);
    // recorded with no hops is a state of its own: the address has a traceroute list, but it is
    // empty. The last route must not be taken for that case.
    EXPECT_TRUE(host.routes[1].recorded);
    EXPECT_TRUE(host.routes[1].budget_left_out) << "an empty list: the time budget left it out";
    EXPECT_FALSE(host.routes[2].budget_left_out);

    // The logs are grouped by the game, the launcher and the diagnostic tool, and here they come
    // in that order.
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
    // An error entry can also tell of data left out. Then cut is set and the two byte counts say
    // how much was dropped and how much was kept.
    EXPECT_TRUE(r.errors[1].cut);
    EXPECT_EQ(r.errors[1].bytes_left_out, 9906053);
    EXPECT_EQ(r.errors[1].bytes_kept, 21551227);
    EXPECT_TRUE(r.errors[2].cut) << "a log file left out for its size";
    EXPECT_EQ(r.errors[2].bytes_kept, 0);
    EXPECT_EQ(r.errors[2].more, "reason: over 100 MiB");
    // An entry that does not fit the known form is not lost but kept as its JSON text.
    ASSERT_EQ(r.other_errors.size(), 1u);
    EXPECT_EQ(r.other_errors[0], "{\"odd\":true}");

    EXPECT_TRUE(r.has_system);
    EXPECT_EQ(r.summary.time, "2024-03-05T14:07:09Z");
    EXPECT_EQ(r.summary.release, "1.16.0");
    EXPECT_EQ(r.summary.options, "-silent -output r.tar.gz");
    // The summary holds memory as text, so the digits are compared as they were written.
    EXPECT_EQ(r.summary.memory_bytes, "17179869184");
    EXPECT_EQ(r.summary.public_ipv4, "203.0.113.5");
    EXPECT_EQ(r.summary.network_test, "built in");
    // The facts keep the order of system.json, and values that are lists or objects are shown as
    // compact JSON, as at index 2 and 13.
    ASSERT_EQ(r.system_facts.size(), 14u) << "every member, as it stands";
    EXPECT_EQ(r.system_facts[0].name, "started");
    EXPECT_EQ(r.system_facts[2].value, "[\"-silent\",\"-output\",\"r.tar.gz\"]");
    EXPECT_EQ(r.system_facts[12].name, "locale");
    EXPECT_EQ(r.system_facts[13].value, "{\"a\":[1,2]}");
}
TEST(ViewMembers, OldReportWithoutFactsMemberOrTimestamp) {
    // The event is laid out over several lines for reading, so it must pass through one_line
    // before it becomes an envelope line.
    const std::string event = R"({"level":"warning","release":"diagtool@1.15.3.2",
        "message":"DiagReport macOS AMD64 anonymous host","user":{"id":"anonymous",
        "username":"anonymous","ip_address":"{{auto}}","IPv4":"198.51.100.1","IPv6":""},
        "contexts":{"device":{"arch":"arm64","memory_size":8589934592,"free_memory":1,
        "usable_memory":2,"storage_size":3,"free_storage":4,"processor_count":8,
        "cpu_description":"Apple M1"},"os":{"name":"macOS 14.4"}}})";
    // The false asks the fixture for a report without system.json, so the summary below can come
    // only from the event.
    zudiag_view_report r = qdt_read_report(
        qdt_make_envelope(kQdtReportId, one_line(event), qdt_make_tar(qdt_program_members(false))));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    EXPECT_EQ(r.id, kQdtReportId);
    EXPECT_TRUE(r.has_event);
    EXPECT_FALSE(r.has_system);
    // Neither an event timestamp nor system.json is there to give a time, and the summary leaves
    // it empty.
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
    // A text is shown as it stands, fraction included. A number is seconds since 1970:
    // 1714557600.25 becomes 10:00:00 on 2024-05-01, and its fraction is dropped.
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
        // system.json gives the release 1.16.0 in this archive, as the first test shows, so the
        // event's value has won.
        EXPECT_EQ(r.summary.release, "diagtool@2");
        EXPECT_EQ(r.summary.os, "macOS 15");
        EXPECT_EQ(r.summary.cpu, "Test CPU") << "what the event lacks comes from system.json";
    }
}
TEST(ViewMembers, TracertExtrasAreReadAndHostsCapped) {
    std::string hosts;
    // With the game host in front this makes 256 + 44 + 1 = 301 hosts, so 45 are left out.
    for (size_t i = 0; i < ZUDIAG_VIEW_HOSTS_MAX + 44; i++) {
        hosts += ",\"h" + std::to_string(i) + "\":{}";
    }
    const std::string tracert =
        R"({"servers":{"game1.example.invalid":{"addresses":[{"ip":"192.0.2.1","family":"ipv4"}],)"
        R"("192.0.2.1":{"traceroute":[{"ttl":1,"ip":"192.0.2.1","roundtrip_millis":3}]},)"
        R"("list":"GameServers","region":"eu","provider":"ExampleHost EU","type":"game"})" +
        hosts +
        R"(},"unresolved":[{"host":"cdn.example.invalid","error":"Name or service not known",)"
        R"("list":"ContentDeliveryNetwork","region":"eu","type":{"x":1},"provider":null}]})";
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", tracert}}));
    // Leaving hosts out for a cap sets cut, which is kept apart from damaged.
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.hosts.size(), ZUDIAG_VIEW_HOSTS_MAX);
    EXPECT_EQ(r.hosts_left_out, 45u);
    EXPECT_NE(qdt_joined(r.problems).find("more than 256 target hosts: 45 are not shown"),
              std::string::npos)
        << qdt_joined(r.problems);
    // The cap keeps the first hosts of the document, so the game host survives it.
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
    EXPECT_EQ(r.unresolved[0].list, "ContentDeliveryNetwork");
    EXPECT_EQ(r.unresolved[0].region, "eu");
    EXPECT_EQ(r.unresolved[0].type, "{\"x\":1}") << "a value of another type, as written";
    // A null gives an empty text and not the word null, unlike the object in "type" just above.
    EXPECT_EQ(r.unresolved[0].provider, "");
    EXPECT_FALSE(r.unresolved_from_log);
}
TEST(ViewMembers, TheUserComesFromTheOptionsWhenNothingElseNamesIt) {
    // The value is the option that follows -ID or -user. Both are read from the list in
    // system.json, since this archive has no event.
    const std::string system =
        R"({"options":["-silent","-ID","player42","-user","Aria","-output","r.tar.gz"]})";
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"system.json", system}}));
    EXPECT_EQ(r.summary.user_id, "player42");
    EXPECT_EQ(r.summary.user_name, "Aria");
    EXPECT_TRUE(r.summary.user_id_from_options);
    EXPECT_TRUE(r.summary.user_name_from_options);
    const std::string archive = qdt_make_tar({{"system.json", system}});
    // The same archive inside an envelope whose event names a user: the event wins for both
    // fields, and the two from_options flags must go back to false.
    r = qdt_read_report(qdt_make_envelope(
        kQdtReportId, R"({"user":{"id":"event-id","username":"Event"}})", archive));
    EXPECT_EQ(r.summary.user_id, "event-id");
    EXPECT_EQ(r.summary.user_name, "Event");
    EXPECT_FALSE(r.summary.user_id_from_options);
    EXPECT_FALSE(r.summary.user_name_from_options);
}

// tracert.json with the load member the program's own builder writes: the
// first hop and one server, the download measured, the upload measured too
// or failed; or only an error when targets is false.
std::string load_tracert(bool upload_measured, bool targets = true) {
    // Zeroed first, because below only the fields that matter are set: the first entry gets no
    // server name and the second is not a first hop.
    zudiag_load_target probed[2] = {};
    snprintf(probed[0].ip, sizeof probed[0].ip, "192.168.1.1");
    probed[0].family = AF_INET;
    probed[0].first_hop = 1;
    snprintf(probed[1].ip, sizeof probed[1].ip, "192.0.2.10");
    snprintf(probed[1].server, sizeof probed[1].server, "game1.example.invalid");
    probed[1].family = AF_INET;
    zudiag_load_figures figures = {};
    // Index 0 is the download and index 1 the upload. The figures are distinct, so a mix-up of
    // fields or directions in the builder or the reader would fail the test.
    figures.directions[0] = {1, 1, 19.02, 510.46, 510.397, 16617472, 7.0, 4, ""};
    figures.directions[1] = {1, 1, 19.09, 531.46, 531.397, 17836034, 7.5, 4, ""};
    figures.target_count = 2;
    figures.targets[0] = {0.041, {0.045, 0.06}, {20, 70, 71}, {20, 70, 71}};
    // After the idle time come the times under download and upload, then the packets sent and
    // received in three phases. The reader adds those up: 20 + 70 + 70 = 160 sent and 20 + 70 + 69
    // = 159 received.
    figures.targets[1] = {0.061, {510.1, 531.2}, {20, 70, 70}, {20, 70, 69}};
    if (upload_measured) {
        figures.graded = 1;
        snprintf(figures.grade, sizeof figures.grade, "F");
        figures.rpm = 113;
        figures.idle_ms = 0.061;
    } else {
        // The second value, 0, says the upload was not measured, so its zeros are no results and
        // must not appear as figures.
        figures.directions[1] = {1, 0, 0, 0, 0, 0, 0, 0, "The upload failed: Couldn't connect."};
        // A negative time stands for no time; the reader then finds no upload time for this probe.
        figures.targets[1].loaded_ms[1] = -1;
        snprintf(figures.error, sizeof figures.error, "The upload failed: Couldn't connect.");
    }
    zudiag_json_ptr tracert(cJSON_Parse(R"({"servers": {}})"));
    // Null targets and figures make the builder write only the error text passed last.
    EXPECT_EQ(zudiag_load_add_member(tracert.get(), targets ? probed : nullptr,
                                     targets ? &figures : nullptr,
                                     "No game server answered, so nothing was loaded."),
              0);
    char *text = cJSON_Print(tracert.get());
    std::string printed = text;
    // The text belongs to cJSON and is copied into printed before it is freed.
    cJSON_free(text);
    return printed;
}

TEST(ViewMembers, LoadMemberAsTheProgramWritesItIsRead) {
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", load_tracert(true)}}));
    // The builder and the reader must agree on names and ranges; a change to one alone shows up
    // here as a problem or a missing figure.
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    const zudiag_view_load &load = r.load;
    ASSERT_TRUE(load.present);
    EXPECT_EQ(load.grade, "F");
    EXPECT_EQ(load.rpm.value, 113);
    EXPECT_EQ(load.idle_ms.value, 0.061);
    EXPECT_TRUE(load.download.measured && load.upload.measured);
    EXPECT_EQ(load.download.added_ms.value, 510.397);
    EXPECT_EQ(load.upload.loaded_ms.value, 531.46);
    EXPECT_EQ(load.upload.bytes.value, 17836034);
    EXPECT_EQ(load.upload.seconds.value, 7.5);
    EXPECT_EQ(load.download.connections.value, 4);
    EXPECT_EQ(load.download.mbit_s.value, 19.02);
    // The larger of the two added times counts: the upload's 531.397 against the download's
    // 510.397.
    EXPECT_EQ(zudiag_view_load_added(load), 531.397) << "the larger direction is the grade's";
    ASSERT_EQ(load.probes.size(), 2u);
    EXPECT_TRUE(load.probes[0].first_hop);
    EXPECT_EQ(load.probes[0].ip, "192.168.1.1");
    EXPECT_EQ(load.probes[0].upload_ms.value, 0.06);
    EXPECT_FALSE(load.probes[1].first_hop);
    EXPECT_EQ(load.probes[1].server, "game1.example.invalid");
    // The sum over the three phases, 20 + 70 + 70; one packet less came back.
    EXPECT_EQ(load.probes[1].sent.value, 160);
    EXPECT_EQ(load.probes[1].received.value, 159);
    EXPECT_EQ(zudiag_view_load_state(load), "F");

    // Not graded: the failed direction says why, its figures are absent.
    r = qdt_read_report(qdt_make_tar({{"tracert.json", load_tracert(false)}}));
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    EXPECT_EQ(r.load.grade, "");
    EXPECT_EQ(r.load.grade_other, "");
    // A figure that is absent has present false, while one that was refused is present with a NaN
    // value, as the hostile test below shows.
    EXPECT_FALSE(r.load.rpm.present);
    EXPECT_TRUE(r.load.download.measured);
    EXPECT_FALSE(r.load.upload.measured);
    EXPECT_EQ(r.load.upload.error, "The upload failed: Couldn't connect.");
    EXPECT_FALSE(r.load.upload.added_ms.present);
    EXPECT_EQ(r.load.error, "The upload failed: Couldn't connect.");
    EXPECT_FALSE(r.load.probes[1].upload_ms.present);
    // One measured direction without a grade gives "not graded"; "not measured" below is for no
    // measured direction at all.
    EXPECT_EQ(zudiag_view_load_state(r.load), "not graded");

    // Nothing loaded: only the error.
    r = qdt_read_report(qdt_make_tar({{"tracert.json", load_tracert(false, false)}}));
    EXPECT_TRUE(r.load.present);
    // The member is there although neither direction is, so present on the load must not be taken
    // to mean that there are figures.
    EXPECT_FALSE(r.load.download.present || r.load.upload.present);
    EXPECT_EQ(r.load.error, "No game server answered, so nothing was loaded.");
    EXPECT_EQ(zudiag_view_load_state(r.load), "not measured");

    // No member: the document did not ask.
    r = qdt_read_report(qdt_make_tar({{"tracert.json", R"({"servers": {}})"}}));
    EXPECT_FALSE(r.load.present);
    // The empty state is kept for a report without the member, apart from "not measured", where a
    // test was asked for and gave nothing.
    EXPECT_EQ(zudiag_view_load_state(r.load), "");
}

TEST(ViewMembers, HostileLoadMemberIsCheckedAndBounded) {
    struct Case {
        const char *load;    // the "load" member
        const char *problem; // a note of the report it gives, "" for none
        bool damaged;
    };
    // Each row breaks the shape at another depth: the member itself, a direction, the list of
    // probes and the entries in that list. In the last row the two bad entries are counted in one
    // note.
    const Case shapes[] = {
        {R"([1, 2])", "tracert.json: \"load\" is not an object", true},
        {R"({"grade": "F", "download": [], "upload": "x"})",
         "\"load\": \"download\" is not an object", true},
        {R"({"probes": {"ip": "192.0.2.1"}})", "\"load\": \"probes\" is not a list", true},
        {R"({"probes": [1, "x", {"ip": "192.0.2.1"}]})",
         "2 entries of \"load\": \"probes\" not an object, not shown", true},
    };
    for (const Case &c : shapes) {
        // The empty "servers" object keeps the rest of tracert.json valid, so the damage comes
        // from the load member alone.
        zudiag_view_report r = qdt_read_report(qdt_make_tar(
            {{"tracert.json", std::string(R"({"servers": {}, "load": )") + c.load + "}"}}));
        EXPECT_NE(qdt_joined(r.problems).find(c.problem), std::string::npos)
            << c.load << "\n"
            << qdt_joined(r.problems);
        EXPECT_EQ(r.damaged, c.damaged) << c.load;
        // A direction that is not an object must not count as present, even when it is an empty
        // list or a text.
        EXPECT_FALSE(r.load.download.present || r.load.upload.present) << c.load;
    }

    // A grade is one of the six, as written; anything else is kept apart, cut.
    const std::pair<std::string, std::string> grades[] = {
        {R"("<script>alert(1)</script>")", "<script>alert(1)</script>"},
        {R"("a+")", "a+"},
        {R"("F ")", "F "},
        {R"(["F"])", "[\"F\"]"},
        {"\"" + std::string(100, 'F') + "\"", std::string(64, 'F') + "..."},
    };
    // The match is exact: lower case and a blank after the letter are both refused. A text is kept
    // without its quotes and another type as JSON, and 100 letters are cut to 64 and "...".
    for (const auto &grade : grades) {
        zudiag_view_report r = qdt_read_report(qdt_make_tar(
            {{"tracert.json", R"({"servers": {}, "load": {"grade": )" + grade.first + "}}"}}));
        EXPECT_EQ(r.load.grade, "") << grade.first;
        EXPECT_EQ(r.load.grade_other, grade.second) << grade.first;
        // A refused grade is not shown as the state. With no direction measured either, the state
        // falls back to "not measured".
        EXPECT_EQ(zudiag_view_load_state(r.load), "not measured");
    }

    // Numbers out of range, not whole or not numbers are kept as written.
    std::string probes;
    // Five more than the cap, so the number left out is known exactly.
    for (size_t i = 0; i < ZUDIAG_VIEW_LOAD_PROBES_MAX + 5; i++) {
        probes += std::string(i == 0 ? "" : ",") + R"({"ip": "192.0.2.1", "role": "server"})";
    }
    // The refused values fail in different ways: below or above the range, a quoted number, a word
    // JSON does not know, and 1.5 where whole bytes are wanted. Only "connections" is a good
    // number.
    const std::string load =
        R"({"servers": {}, "load": {"grade": "A", "rpm": -5, "idle_ms": 1e300,
            "download": {"mbit_s": "19", "loaded_ms": 60001, "added_ms": NaN, "bytes": 1.5,
                         "seconds": 1e9, "connections": 4},
            "error": ")" +
        std::string(5000, 'e') + R"(", "probes": [)" + probes + "]}}";
    const zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", load}}));
    // The grade is checked on its own, so it stands even when the figures beside it are refused.
    EXPECT_EQ(r.load.grade, "A");
    const zudiag_view_load_direction &d = r.load.download;
    // All seven refused numbers look alike: present, with a NaN value, and with the raw text to
    // show in its place.
    for (const zudiag_view_number *number : {&r.load.rpm, &r.load.idle_ms, &d.mbit_s, &d.loaded_ms,
                                             &d.added_ms, &d.bytes, &d.seconds}) {
        EXPECT_TRUE(number->present);
        EXPECT_TRUE(std::isnan(number->value)) << number->raw;
        EXPECT_FALSE(number->raw.empty());
    }
    EXPECT_EQ(r.load.rpm.raw, "-5");
    // The quotes stay in the raw text, because "19" in quotes is a string and is not turned into a
    // number.
    EXPECT_EQ(d.mbit_s.raw, "\"19\"");
    // A good figure is still read when its neighbours in the same direction are refused.
    EXPECT_EQ(d.connections.value, 4);
    // The download's added time was refused and there is no upload, so there is no number to take
    // the larger from. Code that uses the result has to expect NaN.
    EXPECT_TRUE(std::isnan(zudiag_view_load_added(r.load)));
    // The 5000 letters are cut at the limit, and the dots that show the cut come on top of it.
    EXPECT_EQ(r.load.error, std::string(ZUDIAG_VIEW_LOAD_TEXT_MAX, 'e') + "...");
    EXPECT_EQ(r.load.probes.size(), ZUDIAG_VIEW_LOAD_PROBES_MAX);
    EXPECT_EQ(r.load.probes_left_out, 5u);
    // Reaching the cap for probes sets cut, as the cap for hosts does, and the note names both the
    // cap and the number left out.
    EXPECT_TRUE(r.cut);
    EXPECT_NE(qdt_joined(r.problems).find("probed more than 16 addresses: 5 are not shown"),
              std::string::npos);
}

} // namespace
