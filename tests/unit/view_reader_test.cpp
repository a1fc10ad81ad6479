// Reading reports: archives and envelopes told apart by content, every
// member the program writes read into the records, old reports without the
// facts member, and hostile or damaged reports read as far as they can be,
// within the caps, with what could not be read named.
#include "viewer/view_digest.h"
#include "viewer/view_reader.h"
#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

constexpr char kId[] = "0123456789abcdef0123456789abcdef";

std::string joined(const std::vector<std::string> &sentences) {
    std::string all;
    for (const std::string &s : sentences) {
        all += s + "\n";
    }
    return all;
}

// Letters that do not compress much.
std::string noise(size_t size) {
    std::string text(size, 'a');
    uint32_t state = 12345;
    for (char &c : text) {
        state = state * 1103515245u + 12345u;
        c = (char)('a' + (state >> 16) % 26);
    }
    return text;
}

// A JSON text on one line, as envelope lines are.
std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

zudiag_view_report read(const std::string &bytes) {
    zudiag_view_report report;
    report.label = "test";
    zudiag_view_read_report(bytes, &report);
    return report;
}

const zudiag_view_member *find_member(const zudiag_view_report &r, const std::string &name) {
    for (const zudiag_view_member &m : r.members) {
        if (m.name == name) {
            return &m;
        }
    }
    return nullptr;
}

std::string flags_of(const zudiag_view_report &r, const std::string &name) {
    const zudiag_view_member *m = find_member(r, name);
    return m != nullptr ? joined(m->flags) : "(no such member)";
}

const std::string kTracert =
    qdt_make_tracert("game.example.invalid", {{"192.0.2.7", "ipv4", {"10.0.0.1", "*", "192.0.2.7"}},
                                              {"2001:db8::7", "ipv6", {}},
                                              {"198.51.100.9", "ipv4", {"10.0.0.1", "*", "*"}}});
const std::string kErrors = R"([{"name": "launcher_logs", "result": "00000002"},
    {"name": "game_logs/Player.log", "bytes_left_out": 9906053, "bytes_kept": 21551227},
    {"name": "game_logs/Huge.log", "bytes_left_out": 200000000, "reason": "over 100 MiB"},
    {"odd": true}])";
const std::string kSystem = R"({"started": "2024-03-05T14:07:09Z", "version": "1.16.0",
    "options": ["-silent", "-output", "r.tar.gz"], "os": "Debian 12", "cpu": "Test CPU",
    "architecture": "x86_64", "memory_bytes": 17179869184, "disk_total_bytes": 1000,
    "disk_free_bytes": 10, "public_ipv4": "203.0.113.5", "public_ipv6": "",
    "network_test": "built in", "locale": "de_DE", "extra": {"a": [1, 2]}})";
const std::string kDiagnosticLog = "collector (tracert_proc): start\n"
                                   "tracert_proc: time budget spent, 2001:db8::7 not measured\n";

std::vector<QdtTarMember> program_members(bool with_system) {
    std::vector<QdtTarMember> members = {
        {"tracert.json", kTracert},
        {"game_logs/Player.log", "first\nsecond\n", 'f', "", 1700000300},
        {"launcher_logs/launcher.log", "launcher\n", 'f', "", 1600000000},
        {"quendaldiagtool_errors.json", kErrors},
    };
    if (with_system) {
        members.push_back({"system.json", kSystem});
    }
    members.push_back({"QuendalDiagTool.log", kDiagnosticLog});
    return members;
}

TEST(ViewReader, KindComesFromTheContent) {
    const std::string tar = qdt_make_tar({{"a", "b"}}, true);
    struct Case {
        std::string bytes;
        int kind;
    };
    const Case cases[] = {
        {qdt_make_tar({{"a", "b"}}), ZUDIAG_VIEW_KIND_ARCHIVE},
        {tar, ZUDIAG_VIEW_KIND_ARCHIVE},
        {"{\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"\n {\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"PK\x03\x04", ZUDIAG_VIEW_KIND_UNKNOWN},
        {"", ZUDIAG_VIEW_KIND_UNKNOWN},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_view_detect_kind(c.bytes), c.kind) << c.bytes.substr(0, 20);
    }
    zudiag_view_report unknown = read("hello");
    EXPECT_TRUE(unknown.damaged);
    EXPECT_EQ(unknown.problems.size(), 1u);
}

TEST(ViewReader, ArchiveOfTheProgramIsReadWhole) {
    std::vector<QdtTarMember> members = program_members(true);
    zudiag_view_report r = read(qdt_make_tar(members));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ARCHIVE);
    EXPECT_FALSE(r.damaged || r.cut) << joined(r.problems);
    EXPECT_TRUE(r.problems.empty()) << joined(r.problems);
    EXPECT_TRUE(r.id.empty());

    ASSERT_EQ(r.members.size(), members.size());
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(r.members[i].name, members[i].name);
        EXPECT_EQ(r.members[i].size, members[i].data.size());
        EXPECT_TRUE(r.members[i].whole);
        EXPECT_EQ(r.members[i].sha256, zudiag_view_sha256_hex(members[i].data));
        EXPECT_TRUE(r.members[i].flags.empty()) << joined(r.members[i].flags);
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

TEST(ViewReader, OldReportWithoutFactsMemberOrTimestamp) {
    const std::string event = R"({"level":"warning","release":"diagtool@1.15.3.2",
        "message":"DiagReport macOS AMD64 anonymous host","user":{"id":"anonymous",
        "username":"anonymous","ip_address":"{{auto}}","IPv4":"198.51.100.1","IPv6":""},
        "contexts":{"device":{"arch":"arm64","memory_size":8589934592,"free_memory":1,
        "usable_memory":2,"storage_size":3,"free_storage":4,"processor_count":8,
        "cpu_description":"Apple M1"},"os":{"name":"macOS 14.4"}}})";
    zudiag_view_report r =
        read(qdt_make_envelope(kId, one_line(event), qdt_make_tar(program_members(false))));
    EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
    EXPECT_TRUE(r.problems.empty()) << joined(r.problems);
    EXPECT_EQ(r.id, kId);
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

TEST(ViewReader, EventComesBeforeTheFactsMemberAndGainsItsTimestamp) {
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
        zudiag_view_report r =
            read(qdt_make_envelope(kId, event, qdt_make_tar(program_members(true))));
        EXPECT_TRUE(r.problems.empty()) << joined(r.problems);
        EXPECT_EQ(r.summary.time, c.shown);
        EXPECT_EQ(r.summary.release, "diagtool@2");
        EXPECT_EQ(r.summary.os, "macOS 15");
        EXPECT_EQ(r.summary.cpu, "Test CPU") << "what the event lacks comes from system.json";
    }
}

TEST(ViewReader, DamagedGzipShowsWhatCameBeforeTheDamage) {
    std::vector<QdtTarMember> members = program_members(true);
    members[1].data = noise(300000); // packs badly: the cut falls inside it
    const std::string archive = qdt_make_tar(members);
    zudiag_view_report r = read(archive.substr(0, archive.size() * 2 / 3));
    EXPECT_TRUE(r.damaged);
    EXPECT_FALSE(r.problems.empty());
    ASSERT_FALSE(r.members.empty());
    EXPECT_EQ(r.members[0].name, "tracert.json");
    EXPECT_TRUE(r.members[0].whole);
    EXPECT_EQ(r.hosts.size(), 1u) << "the traceroute before the damage is read";
    EXPECT_FALSE(r.members.back().whole) << "the member the damage falls in";

    // A changed checksum or length at the end of the gzip data, and a changed
    // byte inside it, are damage too (gzip's own checks).
    const std::string gzipped = qdt_gzip(qdt_make_tar(members, true));
    for (size_t at : {gzipped.size() - 8, gzipped.size() - 3, gzipped.size() / 2}) {
        std::string changed = gzipped;
        changed[at] ^= 0x55;
        zudiag_view_report checked = read(changed);
        EXPECT_TRUE(checked.damaged) << at;
        EXPECT_NE(joined(checked.problems).find("the gzip data is damaged"), std::string::npos)
            << joined(checked.problems);
    }
    EXPECT_TRUE(read(gzipped).problems.empty());
    // Zeros after the gzip data are padding; other bytes there are a note.
    const std::string one = qdt_make_tar({{"game_logs/a.log", "a\n"}});
    zudiag_view_report padded = read(one + std::string(5, '\0'));
    EXPECT_TRUE(padded.problems.empty()) << joined(padded.problems);
    zudiag_view_report trailing = read(one + "PK\x03\x04x");
    EXPECT_FALSE(trailing.damaged) << joined(trailing.problems);
    EXPECT_NE(joined(trailing.problems).find(" bytes after the end of the gzip data"),
              std::string::npos);
}

TEST(ViewReader, JsonThatCannotBeReadIsNamedAndTheRestStillShown) {
    std::vector<QdtTarMember> members = program_members(true);
    members[0].data = "{\"servers\": {\"a\": ";
    members[3].data = "[1, 2";
    zudiag_view_report r = read(qdt_make_tar(members));
    EXPECT_TRUE(r.damaged);
    std::string problems = joined(r.problems);
    EXPECT_NE(problems.find("tracert.json cannot be read: it is not valid JSON"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("quendaldiagtool_errors.json cannot be read"), std::string::npos);
    EXPECT_FALSE(r.has_tracert);
    EXPECT_EQ(r.logs.size(), 3u);
    EXPECT_TRUE(r.has_system);

    members = program_members(true);
    members[0].data = "[\"servers\"]";
    members[4].data = "\"just a text\"";
    r = read(qdt_make_tar(members));
    problems = joined(r.problems);
    EXPECT_NE(problems.find("tracert.json has no \"servers\" object"), std::string::npos);
    EXPECT_NE(problems.find("system.json is not a JSON object"), std::string::npos);
}

TEST(ViewReader, UnexpectedMembersAreFlagged) {
    std::vector<QdtTarMember> members = program_members(false);
    members.push_back({"tracert.json", qdt_make_tracert("other", {})});
    members.push_back({"evil.sh", "#!/bin/sh\n"});
    members.push_back({"game_logs/", "", 'd'});
    members.push_back({"link", "", 'l', "/etc/passwd"});
    members.push_back({"hard", "", 'h', "tracert.json"});
    members.push_back({"../escape", "x"});
    members.push_back({"/absolute", "x"});
    members.push_back({"game_logs/a/b.log", "x"});
    members.push_back({"game_logs/bad\xff\xfename.log", "x"});
    members.push_back({"launcher_logs/\x1b[2Jx\xE2\x80\xAEgol.exe", "x"});
    members.push_back({"game_logs/back\\slash.log", "x"});
    zudiag_view_report r = read(qdt_make_tar(members));
    EXPECT_FALSE(r.damaged) << joined(r.problems);
    ASSERT_EQ(r.members.size(), members.size());

    struct Case {
        std::string name;
        std::string flag;
    };
    const Case cases[] = {
        {"evil.sh", "not a member the program writes"},
        {"game_logs/", "a folder"},
        {"link", "a symbolic link to /etc/passwd"},
        {"hard", "a hard link to tracert.json"},
        {"../escape", "a \"..\" part in the name"},
        {"/absolute", "an absolute name"},
        {"game_logs/a/b.log", "not a member the program writes"},
        {"game_logs/bad\xff\xfename.log", "bytes in the name that are not UTF-8"},
        {"launcher_logs/\x1b[2Jx\xE2\x80\xAEgol.exe",
         "control or invisible formatting characters in the name"},
        {"game_logs/back\\slash.log", "a backslash in the name"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(flags_of(r, c.name).find(c.flag), std::string::npos)
            << c.name << ": " << flags_of(r, c.name);
    }
    // The second tracert.json is flagged and not read: the first one counts.
    EXPECT_NE(joined(r.members[5].flags).find("the same name as an earlier member"),
              std::string::npos);
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0].name, "game.example.invalid");
    // Odd log names are still shown as logs, with their names as stored.
    bool found = false;
    for (const zudiag_view_log &log : r.logs) {
        found = found || log.member == "game_logs/bad\xff\xfename.log";
    }
    EXPECT_TRUE(found);
}

TEST(ViewReader, BombStopsAtTheUnpackedCap) {
    const std::string bomb = qdt_make_zero_bomb("game_logs/Player.log", 4ull << 30);
    EXPECT_LT(bomb.size(), 8u << 20) << "a few MB that claim 4 GiB";
    zudiag_view_report r = read(bomb);
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].declared_size, 4ll << 30);
    EXPECT_EQ(r.members[0].size, ZUDIAG_VIEW_UNPACKED_MAX);
    EXPECT_FALSE(r.members[0].whole);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].tail.size(), ZUDIAG_VIEW_LOG_TAIL) << "only the newest part is kept";
    EXPECT_NE(joined(r.problems).find("more than 1 GiB"), std::string::npos) << joined(r.problems);
}

TEST(ViewReader, MemberCountAndJsonSizeAreCapped) {
    std::vector<QdtTarMember> many;
    for (size_t i = 0; i <= ZUDIAG_VIEW_MEMBERS_MAX; i++) {
        many.push_back({"game_logs/" + std::to_string(i) + ".log", "x"});
    }
    zudiag_view_report r = read(qdt_make_tar(many));
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.members.size(), ZUDIAG_VIEW_MEMBERS_MAX);

    std::string huge =
        "{\"servers\": {}, \"pad\": \"" + std::string(ZUDIAG_VIEW_JSON_MAX, 'x') + "\"}";
    r = read(qdt_make_tar({{"tracert.json", huge}}));
    EXPECT_TRUE(r.cut);
    EXPECT_FALSE(r.has_tracert);
    EXPECT_TRUE(r.members[0].whole) << "its digest is still taken";
}

TEST(ViewReader, LogTailKeepsTheNewestPartWithItsLineNumbers) {
    std::string log;
    for (int i = 1; log.size() < 3 * ZUDIAG_VIEW_LOG_TAIL; i++) {
        log += "line " + std::to_string(i) + " of the log\n";
    }
    zudiag_view_report r = read(qdt_make_tar({{"game_logs/Player.log", log}}));
    ASSERT_EQ(r.logs.size(), 1u);
    const zudiag_view_log &shown = r.logs[0];
    EXPECT_EQ(shown.size, log.size());
    EXPECT_TRUE(shown.whole);
    EXPECT_EQ(shown.tail, log.substr(log.size() - ZUDIAG_VIEW_LOG_TAIL));
    // The line number of the tail's first byte is the number of newlines before it plus one.
    size_t before = log.size() - ZUDIAG_VIEW_LOG_TAIL;
    EXPECT_EQ(shown.first_line, (uint64_t)std::count(log.begin(), log.begin() + before, '\n') + 1);
    EXPECT_EQ(shown.tail_mid_line, log[before - 1] != '\n');
}

TEST(ViewReader, EnvelopesThatAreCutOrOddSayWhat) {
    const std::string archive = qdt_make_tar(program_members(true));
    const std::string whole = qdt_make_envelope(kId, "{}", archive);
    struct Case {
        std::string bytes;
        bool damaged;
        bool cut;
        std::string says;
    };
    const Case cases[] = {
        {whole.substr(0, whole.size() - 100), false, true, "the envelope is cut"},
        {"{\"event_id\":\"" + std::string(kId) + "\"}\n{\"type\":\"event\"}\n{}\n", true, false,
         "holds no report archive"},
        {"{not json\n", true, false, "first line cannot be read"},
        {"{\"event_id\":\"x\"}\n{\"type\":\"event\"}\n{}\n{\"type\":\"attachment\",\"length\":"
         "\"many\"}\n",
         true, false, "no usable length"},
        {"{\"event_id\":\"" + std::string(kId) +
             "\"}\n{\"type\":\"client_report\"}\n{}\n{\"type\":\"attachment\",\"filename\":\"" +
             std::string(kId) + ".tar.gz\",\"length\":" + std::to_string(archive.size()) + "}\n" +
             archive,
         true, false, "item of type \"client_report\""},
    };
    for (const Case &c : cases) {
        zudiag_view_report r = read(c.bytes);
        EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
        EXPECT_EQ(r.damaged, c.damaged) << joined(r.problems);
        EXPECT_EQ(r.cut, c.cut) << joined(r.problems);
        EXPECT_NE(joined(r.problems).find(c.says), std::string::npos) << joined(r.problems);
    }
}

} // namespace
