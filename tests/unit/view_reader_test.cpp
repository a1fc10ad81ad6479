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

// The 32 hex digits serve as the envelope's event id. The envelope tests also expect them back as
// the report's id and use them as the stem of the attachment's file name.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

// Puts a newline after each sentence, so a test can search all problems or flags with one find()
// and print the same text when it fails. An empty list gives an empty string.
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
    // The fixed starting state makes the text the same on each run, so an archive cut at a given
    // fraction breaks at the same place each time.
    uint32_t state = 12345;
    for (char &c : text) {
        state = state * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods, which gzip would pack well. The remainder by 26 keeps the result within 'a' to
        // 'z'.
        c = (char)('a' + (state >> 16) % 26);
    }
    return text;
}

// A JSON text on one line, as envelope lines are.
std::string one_line(std::string text) {
    // Line ends between JSON tokens are plain white space, so blanks leave the meaning as it was.
    // Without this, a raw string spread over several lines would end the envelope line at its
    // first newline.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Gives each test a fresh report, so nothing read earlier can leak into it. Tests judge the
// outcome by the report's fields alone: kind, damaged, cut, problems and the records.
zudiag_view_report read(const std::string &bytes) {
    zudiag_view_report report;
    report.label = "test";
    zudiag_view_read_report(bytes, &report);
    return report;
}

// Returns the first member of that name, so a later duplicate has to be reached by its index. The
// pointer leads into the report's own vector and is valid only while that report lives unchanged.
const zudiag_view_member *find_member(const zudiag_view_report &r, const std::string &name) {
    for (const zudiag_view_member &m : r.members) {
        if (m.name == name) {
            return &m;
        }
    }
    return nullptr;
}

// Returns a readable text for a missing member instead of following a null pointer. The search for
// the expected flag then fails with that text in the message.
std::string flags_of(const zudiag_view_report &r, const std::string &name) {
    const zudiag_view_member *m = find_member(r, name);
    return m != nullptr ? joined(m->flags) : "(no such member)";
}

// Three shapes of route: one that reaches its target past a silent hop, one with an empty hop
// list, and one whose last hops are silent. The archive test expects budget_left_out for the empty
// list and not for the silent ending.
const std::string kTracert =
    qdt_make_tracert("game.example.invalid", {{"192.0.2.7", "ipv4", {"10.0.0.1", "*", "192.0.2.7"}},
                                              {"2001:db8::7", "ipv6", {}},
                                              {"198.51.100.9", "ipv4", {"10.0.0.1", "*", "*"}}});
// One entry for each way an error is read: a result code, a log cut with bytes kept, a log left
// out with a reason and no bytes_kept, and an object without a name. The first three become
// errors, the last goes to other_errors as text.
const std::string kErrors = R"([{"name": "launcher_logs", "result": "00000002"},
    {"name": "game_logs/Player.log", "bytes_left_out": 9906053, "bytes_kept": 21551227},
    {"name": "game_logs/Huge.log", "bytes_left_out": 200000000, "reason": "over 100 MiB"},
    {"odd": true}])";
// The order and number of these members matter: the archive test expects 14 facts and looks them
// up by position, such as options at 2, locale at 12 and extra at 13. Adding or moving one means
// changing those checks.
const std::string kSystem = R"({"started": "2024-03-05T14:07:09Z", "version": "1.16.0",
    "options": ["-silent", "-output", "r.tar.gz"], "os": "Debian 12", "cpu": "Test CPU",
    "architecture": "x86_64", "memory_bytes": 17179869184, "disk_total_bytes": 1000,
    "disk_free_bytes": 10, "public_ipv4": "203.0.113.5", "public_ipv6": "",
    "network_test": "built in", "locale": "de_DE", "extra": {"a": [1, 2]}})";
// The address named here is the one with the empty hop list in kTracert, so log and traceroute
// tell the same story.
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
    // The diagnostic log comes last either way, which makes 6 members with system.json and 5
    // without. The next member a test adds to the shorter list therefore has index 5.
    members.push_back({"QuendalDiagTool.log", kDiagnosticLog});
    return members;
}

TEST(ViewReader, KindComesFromTheContent) {
    // The second argument asks for the plain tar without gzip; the damage test passes such a
    // result to qdt_gzip itself. Both forms must be taken for an archive.
    const std::string tar = qdt_make_tar({{"a", "b"}}, true);
    struct Case {
        std::string bytes;
        int kind;
    };
    // White space before the opening brace must not hide an envelope, and empty input has to give
    // the unknown kind rather than an error of its own.
    const Case cases[] = {
        {qdt_make_tar({{"a", "b"}}), ZUDIAG_VIEW_KIND_ARCHIVE},
        {tar, ZUDIAG_VIEW_KIND_ARCHIVE},
        {"{\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"\n {\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"PK\x03\x04", ZUDIAG_VIEW_KIND_UNKNOWN},
        {"", ZUDIAG_VIEW_KIND_UNKNOWN},
    };
    for (const Case &c : cases) {
        // Just the first 20 bytes go into the failure message, as the archive cases hold long runs
        // of binary data.
        EXPECT_EQ(zudiag_view_detect_kind(c.bytes), c.kind) << c.bytes.substr(0, 20);
    }
    // Bytes of an unknown kind still yield a report: it is marked damaged and carries exactly one
    // sentence, so the user gets one reason and not a chain of follow-up complaints.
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
    // A bare archive carries no event id; the id is filled when the report is an envelope.
    EXPECT_TRUE(r.id.empty());

    ASSERT_EQ(r.members.size(), members.size());
    // Members must come back in archive order, since later checks index them, with size and digest
    // taken over the full content and no flag on a name the program itself writes.
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(r.members[i].name, members[i].name);
        EXPECT_EQ(r.members[i].size, members[i].data.size());
        EXPECT_TRUE(r.members[i].whole);
        EXPECT_EQ(r.members[i].sha256, zudiag_view_sha256_hex(members[i].data));
        EXPECT_TRUE(r.members[i].flags.empty()) << joined(r.members[i].flags);
    }
    // The loop above compares the digest function with itself and would pass even if it computed
    // something else. The well-known SHA-256 value of "abc" pins it to the real algorithm.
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
    // The "*" in the hop list stands for a hop that sent no answer. It keeps its place in the
    // list, so the hop after it is still found at index 2.
    EXPECT_FALSE(host.routes[0].hops[1].answered);
    EXPECT_EQ(host.routes[0].hops[2].millis, 3);
    EXPECT_TRUE(host.routes[1].ipv6);
    EXPECT_TRUE(host.routes[1].recorded);
    EXPECT_TRUE(host.routes[1].budget_left_out) << "an empty list: the time budget left it out";
    EXPECT_FALSE(host.routes[2].budget_left_out);

    ASSERT_EQ(r.logs.size(), 3u);
    EXPECT_EQ(r.logs[0].group, ZUDIAG_VIEW_LOG_GAME);
    // The 13 bytes of this log fit within the tail, so the tail is the whole text and its first
    // line is number 1.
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
    // This entry has no bytes_kept, and the missing number reads as 0. A log left out completely
    // therefore still counts as cut.
    EXPECT_EQ(r.errors[2].bytes_kept, 0);
    // A key without a field of its own in the record is kept as "key: value" text, so nothing the
    // report says about an error is lost.
    EXPECT_EQ(r.errors[2].more, "reason: over 100 MiB");
    ASSERT_EQ(r.other_errors.size(), 1u);
    // The entry is written out again from the parsed value, which is why the blank after the colon
    // in kErrors is gone here.
    EXPECT_EQ(r.other_errors[0], "{\"odd\":true}");

    EXPECT_TRUE(r.has_system);
    EXPECT_EQ(r.summary.time, "2024-03-05T14:07:09Z");
    EXPECT_EQ(r.summary.release, "1.16.0");
    // The summary joins the options with blanks for reading, while the fact at index 2 below keeps
    // the array as compact JSON.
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
    // The raw string spans several lines for legibility, so it has to pass through one_line before
    // it can stand as an envelope line.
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
    // Neither source of a time is there: the event has no timestamp and there is no system.json
    // with a "started" value. The field has to stay empty rather than be filled from elsewhere.
    EXPECT_TRUE(r.summary.time.empty());
    EXPECT_EQ(r.summary.user_id, "anonymous");
    // The release is taken over as written, with its "diagtool@" prefix; it is not cut down to
    // match the bare version that system.json gives.
    EXPECT_EQ(r.summary.release, "diagtool@1.15.3.2");
    EXPECT_EQ(r.summary.os, "macOS 14.4");
    EXPECT_EQ(r.summary.cpu, "Apple M1");
    EXPECT_EQ(r.summary.memory_bytes, "8589934592");
    // The address comes from the event's "IPv4" value. The "{{auto}}" in ip_address is a
    // placeholder and must not turn up as an address.
    EXPECT_EQ(r.summary.public_ipv4, "198.51.100.1");
    EXPECT_EQ(r.members.size(), 5u);
}

TEST(ViewReader, EventComesBeforeTheFactsMemberAndGainsItsTimestamp) {
    struct Case {
        std::string timestamp;
        std::string shown;
    };
    // A timestamp given as text is shown as it stands, fraction included. One given as a number is
    // seconds since 1970: 1714557600.25 becomes 10:00:00 on 1 May 2024, with the quarter second
    // dropped.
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
        // Both sources name a time, a release and an OS here. The event's values win over
        // "started", "1.16.0" and "Debian 12" from system.json.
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
    // The noise makes up nearly all of the packed size, so two thirds of the archive end inside
    // member 1. The small tracert.json before it has come through whole by then.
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
    // A gzip file ends with a 4-byte CRC-32 and a 4-byte length. So size - 8 hits the checksum,
    // size - 3 hits the length, and the middle hits the packed data itself.
    for (size_t at : {gzipped.size() - 8, gzipped.size() - 3, gzipped.size() / 2}) {
        std::string changed = gzipped;
        // XOR with a value other than zero is sure to change the byte, whatever it was; writing a
        // fixed byte could happen to leave it equal.
        changed[at] ^= 0x55;
        zudiag_view_report checked = read(changed);
        EXPECT_TRUE(checked.damaged) << at;
        EXPECT_NE(joined(checked.problems).find("the gzip data is damaged"), std::string::npos)
            << joined(checked.problems);
    }
    // The same data without a change reads with no problem, which shows that the complaints above
    // come from the changed byte and not from the fixture.
    EXPECT_TRUE(read(gzipped).problems.empty());
    // Zeros after the gzip data are padding; other bytes there are a note.
    const std::string one = qdt_make_tar({{"game_logs/a.log", "a\n"}});
    zudiag_view_report padded = read(one + std::string(5, '\0'));
    EXPECT_TRUE(padded.problems.empty()) << joined(padded.problems);
    // These five bytes follow a complete gzip stream, so the report is whole. The reader must
    // mention them without marking the report damaged.
    zudiag_view_report trailing = read(one + "PK\x03\x04x");
    EXPECT_FALSE(trailing.damaged) << joined(trailing.problems);
    EXPECT_NE(joined(trailing.problems).find(" bytes after the end of the gzip data"),
              std::string::npos);
}

TEST(ViewReader, JsonThatCannotBeReadIsNamedAndTheRestStillShown) {
    std::vector<QdtTarMember> members = program_members(true);
    // Both replaced documents break off in the middle. Each must be named in its own sentence, and
    // the logs and system.json must still be read.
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

    // Now the JSON is valid but of the wrong shape: an array where an object with "servers"
    // belongs, and a string in place of the system object. These get sentences of their own,
    // different from the one for invalid JSON.
    members = program_members(true);
    members[0].data = "[\"servers\"]";
    members[4].data = "\"just a text\"";
    r = read(qdt_make_tar(members));
    problems = joined(r.problems);
    EXPECT_NE(problems.find("tracert.json has no \"servers\" object"), std::string::npos);
    EXPECT_NE(problems.find("system.json is not a JSON object"), std::string::npos);
}

TEST(ViewReader, UnexpectedMembersAreFlagged) {
    // Without system.json the list has five members, so the second tracert.json added next lands
    // at index 5, which a check further down relies on.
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
    // The name holds an escape character and the UTF-8 bytes of U+202E, which turns the direction
    // of the text after it. Shown raw, either could change how the name looks on a screen.
    members.push_back({"launcher_logs/\x1b[2Jx\xE2\x80\xAEgol.exe", "x"});
    members.push_back({"game_logs/back\\slash.log", "x"});
    zudiag_view_report r = read(qdt_make_tar(members));
    // A strange member is marked on the member itself. The archive can still be read to its end,
    // so the report as a whole does not count as damaged.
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
    // Looking flags up by name works because each name in the table occurs once in the archive.
    // The repeated tracert.json is checked by index instead, as find_member would return the first
    // one.
    for (const Case &c : cases) {
        EXPECT_NE(flags_of(r, c.name).find(c.flag), std::string::npos)
            << c.name << ": " << flags_of(r, c.name);
    }
    // The second tracert.json is flagged and not read: the first one counts.
    EXPECT_NE(joined(r.members[5].flags).find("the same name as an earlier member"),
              std::string::npos);
    // The second document names the host "other". Had it been read as well, or in place of the
    // first, the count or the name here would differ.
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
    // Deflate packs at best about 1000 to 1, so 4 GiB of zeros come to roughly 4 MB, under the 8
    // MiB allowed here.
    EXPECT_LT(bomb.size(), 8u << 20) << "a few MB that claim 4 GiB";
    zudiag_view_report r = read(bomb);
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.members.size(), 1u);
    // The size from the tar header and the number of bytes unpacked are kept apart. The first
    // still says 4 GiB while the second stops at the cap, and the gap between them is why the
    // member is not whole.
    EXPECT_EQ(r.members[0].declared_size, 4ll << 30);
    EXPECT_EQ(r.members[0].size, ZUDIAG_VIEW_UNPACKED_MAX);
    EXPECT_FALSE(r.members[0].whole);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].tail.size(), ZUDIAG_VIEW_LOG_TAIL) << "only the newest part is kept";
    EXPECT_NE(joined(r.problems).find("more than 1 GiB"), std::string::npos) << joined(r.problems);
}

TEST(ViewReader, MemberCountAndJsonSizeAreCapped) {
    std::vector<QdtTarMember> many;
    // The "<=" is meant: it makes one member more than the cap, the smallest number that has to
    // set cut.
    for (size_t i = 0; i <= ZUDIAG_VIEW_MEMBERS_MAX; i++) {
        many.push_back({"game_logs/" + std::to_string(i) + ".log", "x"});
    }
    zudiag_view_report r = read(qdt_make_tar(many));
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.members.size(), ZUDIAG_VIEW_MEMBERS_MAX);
    // The rest is counted.
    for (size_t i = 0; i < 9; i++) {
        many.push_back({"x" + std::to_string(i), "x"});
    }
    r = read(qdt_make_tar(many));
    // 1001 members from the first loop and nine more make 1010, of which 1000 are read, so 10 are
    // left out.
    EXPECT_EQ(r.members_left_out, 10u);
    EXPECT_NE(joined(r.problems).find("more than 1000 members: 10 more are not read"),
              std::string::npos)
        << joined(r.problems);

    // The padding alone is as long as the JSON cap, so the full document is over it. "servers"
    // stands at the front, so reading just the beginning would be noticed: has_tracert must stay
    // false.
    std::string huge =
        "{\"servers\": {}, \"pad\": \"" + std::string(ZUDIAG_VIEW_JSON_MAX, 'x') + "\"}";
    r = read(qdt_make_tar({{"tracert.json", huge}}));
    EXPECT_TRUE(r.cut);
    EXPECT_FALSE(r.has_tracert);
    EXPECT_TRUE(r.members[0].whole) << "its digest is still taken";
}

TEST(ViewReader, LogTailKeepsTheNewestPartWithItsLineNumbers) {
    std::string log;
    // Runs until the log is at least three times the tail's size. The growing numbers make the
    // lines differ in length and content, so a tail taken from the wrong place would not compare
    // equal.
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
    // The tail starts in the middle of a line unless the byte just before it is a newline. The
    // expected value is worked out from the log, so the test holds for either outcome if the tail
    // size changes.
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
    // Cut and damaged are separate findings. The first case merely lacks its last 100 bytes and
    // sets cut alone; the other four are complete but have wrong contents and set damaged alone.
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
        // Even the first line that is not valid JSON leaves the kind an envelope: the kind is
        // settled before the header is parsed, so the sentence can speak of the envelope's first
        // line.
        EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
        EXPECT_EQ(r.damaged, c.damaged) << joined(r.problems);
        EXPECT_EQ(r.cut, c.cut) << joined(r.problems);
        EXPECT_NE(joined(r.problems).find(c.says), std::string::npos) << joined(r.problems);
    }
}

TEST(ViewReader, OddMembersAreMarkedForTheBanner) {
    std::vector<QdtTarMember> members = program_members(true);
    // A second tracert.json is odd, the first is not. The expected list below holds the name once,
    // so marking both or neither would fail.
    members.push_back({"tracert.json", kTracert});
    members.push_back({"../../etc/passwd", "x"});
    members.push_back({"/etc/shadow", "x"});
    members.push_back({"id_rsa", "", 'l', "/home/support/.ssh/id_rsa"});
    members.push_back({"hard", "", 'h', "system.json"});
    members.push_back({"game_logs/", "", 'd'});
    // A log file's own name may be anything the file system allows.
    members.push_back({"game_logs/bad\xff\xfename.log", "x"});
    members.push_back({"launcher_logs/\x1b[2Jx\xE2\x80\xAEgol.exe", "x"});
    members.push_back({"game_logs/back\\slash.log", "x"});
    zudiag_view_report r = read(qdt_make_tar(members));
    std::vector<std::string> odd;
    for (const zudiag_view_member &m : r.members) {
        if (m.odd) {
            odd.push_back(m.name);
        }
    }
    // The mark is narrower than the flags. The last three log names do get flags for their
    // characters, as an earlier test shows, yet they must not appear here; the rest come in
    // archive order.
    EXPECT_EQ(odd, (std::vector<std::string>{"tracert.json", "../../etc/passwd", "/etc/shadow",
                                             "id_rsa", "hard", "game_logs/"}));
}

TEST(ViewReader, TracertExtrasAreReadAndHostsCapped) {
    std::string hosts;
    for (size_t i = 0; i < ZUDIAG_VIEW_HOSTS_MAX + 44; i++) {
        // Each entry begins with a comma, so the run can be placed straight after the first server
        // in the document below without a special case for the first or last one.
        hosts += ",\"h" + std::to_string(i) + "\":{}";
    }
    const std::string tracert =
        R"({"servers":{"game1.example.invalid":{"addresses":[{"ip":"192.0.2.1","family":"ipv4"}],)"
        R"("192.0.2.1":{"traceroute":[{"ttl":1,"ip":"192.0.2.1","roundtrip_millis":3}]},)"
        R"("list":"GameServers","region":"eu","provider":"ExampleHost EU","type":"game"})" +
        hosts +
        R"(},"unresolved":[{"host":"cdn.example.invalid","error":"Name or service not known"}]})";
    zudiag_view_report r = read(qdt_make_tar({{"tracert.json", tracert}}));
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.hosts.size(), ZUDIAG_VIEW_HOSTS_MAX);
    // With a cap of 256 the loop makes 300 hosts, and game1 in front of them is one more: 301 less
    // 256 leaves 45.
    EXPECT_EQ(r.hosts_left_out, 45u);
    EXPECT_NE(joined(r.problems).find("more than 256 target hosts: 45 are not shown"),
              std::string::npos)
        << joined(r.problems);
    const zudiag_view_host &game = r.hosts[0];
    EXPECT_EQ(game.list, "GameServers");
    EXPECT_EQ(game.region, "eu");
    EXPECT_EQ(game.provider, "ExampleHost EU");
    EXPECT_EQ(game.type, "game");
    // A server object mixes routes keyed by address with descriptive text such as "list" and
    // "region". Just the key that is an address may become a route.
    ASSERT_EQ(game.routes.size(), 1u) << "what the document says is no address";
    EXPECT_TRUE(r.has_unresolved);
    ASSERT_EQ(r.unresolved.size(), 1u);
    EXPECT_EQ(r.unresolved[0].host, "cdn.example.invalid");
    EXPECT_EQ(r.unresolved[0].error, "Name or service not known");
    EXPECT_FALSE(r.unresolved_from_log);
}

TEST(ViewReader, UnresolvedNamesOfOlderReportsComeFromTheDiagnosticLog) {
    // Three kinds of line matter here: a failed lookup with its error text, a name dropped when
    // the time budget ran out, and the fall back to the ping driver. The first two give unresolved
    // names, the third sets ping_driver.
    const std::string log = "collector (tracert_proc): start\n"
                            "tracert_socketdriver_macos: getaddrinfo(game2.example.invalid) "
                            "failed: Name or service not known\n"
                            "tracert_proc: time budget spent, late.example.invalid not resolved\n"
                            "tracert_socketdriver_macos: socket initialization failed for "
                            "family=2, falling back to ping driver\n";
    zudiag_view_report r =
        read(qdt_make_tar({{"tracert.json", kTracert}, {"QuendalDiagTool.log", log}}));
    ASSERT_EQ(r.unresolved.size(), 2u);
    EXPECT_TRUE(r.unresolved_from_log);
    EXPECT_EQ(r.unresolved[0].host, "game2.example.invalid");
    EXPECT_EQ(r.unresolved[0].error, "Name or service not known");
    EXPECT_EQ(r.unresolved[1].host, "late.example.invalid");
    EXPECT_TRUE(r.ping_driver);
    // A report that lists them, and names its driver, is taken at its word.
    r = read(qdt_make_tar({{"tracert.json", R"({"driver":"socket","servers":{},"unresolved":[]})"},
                           {"QuendalDiagTool.log", log}}));
    EXPECT_TRUE(r.unresolved.empty());
    EXPECT_FALSE(r.ping_driver);
    // There is no log in this report, so the ping driver can be known from the "driver" value
    // alone.
    r = read(qdt_make_tar({{"tracert.json", R"({"driver":"ping","servers":{}})"}}));
    EXPECT_TRUE(r.ping_driver);
}

TEST(ViewReader, NumbersAreCheckedAndWhatJsonDoesNotKnowIsReadAsWritten) {
    // NaN is not JSON: the whole document used to be unreadable.
    const std::string tracert =
        R"({"servers":{"game.example.invalid":{"addresses":[{"ip":"192.0.2.7","family":"ipv4"}],)"
        R"("192.0.2.7":{"traceroute":[)"
        R"({"ttl":1,"ip":"10.0.0.1","roundtrip_millis":1e300},)"
        R"({"ttl":"?","ip":"10.0.0.2","roundtrip_millis":"<style>"},)"
        R"({"ttl":-3,"ip":"10.0.0.3","roundtrip_millis":NaN},)"
        R"({"ttl":4,"ip":"10.0.0.4","roundtrip_millis":-Infinity},)"
        R"({"ttl":5,"ip":"*","ip":"192.0.2.7","roundtrip_millis":20}]}},)"
        R"("other.example.invalid":{"addresses":[]}}})";
    zudiag_view_report r = read(qdt_make_tar({{"tracert.json", tracert}}));
    EXPECT_TRUE(r.has_tracert) << joined(r.problems);
    ASSERT_EQ(r.hosts.size(), 2u) << "the rest is read";
    // at() throws when there is no route, which fails the test with a message; plain indexing into
    // an empty vector would be undefined behaviour.
    const zudiag_view_route &route = r.hosts[0].routes.at(0);
    ASSERT_EQ(route.hops.size(), 5u);
    struct Case {
        bool ttl_valid;
        std::string ttl_text;
        bool millis_valid;
        std::string millis_text;
    };
    // A valid number has an empty text; a refused one keeps what the report held, strings with
    // their quotes. So 1e300 is legal JSON but no usable time, and a ttl of -3 is refused though
    // it is a whole number.
    const Case cases[] = {{true, "", false, "1e+300"},
                          {false, "\"?\"", false, "\"<style>\""},
                          {false, "-3", false, "NaN"},
                          {true, "", false, "-Infinity"},
                          {true, "", true, ""}};
    for (size_t i = 0; i < 5; i++) {
        const zudiag_view_hop &hop = route.hops[i];
        EXPECT_EQ(hop.ttl_valid, cases[i].ttl_valid) << i;
        EXPECT_EQ(hop.ttl_text, cases[i].ttl_text) << i;
        EXPECT_EQ(hop.millis_valid, cases[i].millis_valid) << i;
        EXPECT_EQ(hop.millis_text, cases[i].millis_text) << i;
    }
    EXPECT_TRUE(route.numbering_bad);
    // Repeated keys: the last counts, as in Python and jq, and it is said.
    EXPECT_EQ(route.hops[4].ip, "192.0.2.7");
    EXPECT_EQ(route.hops[4].millis, 20);
    const std::string problems = joined(r.problems);
    // The two values are NaN and -Infinity. 1e300 is not counted, because JSON allows it; it is
    // merely out of range for a time.
    EXPECT_NE(problems.find("tracert.json holds 2 values that JSON does not know (the first: "
                            "NaN): each is shown as written, marked invalid"),
              std::string::npos)
        << problems;
    EXPECT_NE(problems.find("tracert.json repeats 1 key within one object (the first: \"ip\"): "
                            "the last of each is read"),
              std::string::npos)
        << problems;
    // Odd values and repeated keys are reported but do not stop the document from being read, so
    // the report does not count as damaged.
    EXPECT_FALSE(r.damaged);
}

TEST(ViewReader, TheUserComesFromTheOptionsWhenNothingElseNamesIt) {
    // The names are the options that directly follow "-ID" and "-user" in the list.
    const std::string system =
        R"({"options":["-silent","-ID","player42","-user","Aria","-output","r.tar.gz"]})";
    zudiag_view_report r = read(qdt_make_tar({{"system.json", system}}));
    EXPECT_EQ(r.summary.user_id, "player42");
    EXPECT_EQ(r.summary.user_name, "Aria");
    EXPECT_TRUE(r.summary.user_id_from_options);
    EXPECT_TRUE(r.summary.user_name_from_options);
    const std::string archive = qdt_make_tar({{"system.json", system}});
    // The same archive inside an envelope whose event names a user: the event wins for both
    // values, and the two from_options marks must go back to false so that the source shown is
    // right.
    r = read(qdt_make_envelope(kId, R"({"user":{"id":"event-id","username":"Event"}})", archive));
    EXPECT_EQ(r.summary.user_id, "event-id");
    EXPECT_EQ(r.summary.user_name, "Event");
    EXPECT_FALSE(r.summary.user_id_from_options);
    EXPECT_FALSE(r.summary.user_name_from_options);
}

TEST(ViewReader, MembersPastTheUnpackedCapAreSkippedAndTheJsonAfterThemIsRead) {
    // A member of 1.25 GiB of zeros, then system.json (a plain tar after the
    // bomb's gzip members: one gzip file may hold several).
    std::string report = qdt_make_zero_bomb("game_logs/Player.log", 20ull * (64 << 20));
    // Tar members follow one another with no index, so system.json can be reached only by
    // unpacking the rest of the first member and dropping it: 1280 MiB against a cap of 1024.
    report +=
        qdt_gzip(qdt_make_tar({{"system.json", kSystem}, {"game_logs/after.log", "x\n"}}, true));
    zudiag_view_report r = read(report);
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.members.size(), 3u) << joined(r.problems);
    EXPECT_EQ(r.members[0].size, ZUDIAG_VIEW_UNPACKED_MAX);
    EXPECT_TRUE(r.members[1].whole);
    EXPECT_TRUE(r.has_system);
    EXPECT_EQ(r.summary.os, "Debian 12");
    // This log lies behind the cap like system.json, but it is no JSON member. It is listed so the
    // reader knows it was there, without its content counting as whole.
    EXPECT_FALSE(r.members[2].whole) << "only JSON members are read past the cap";
}

TEST(ViewReader, EnvelopeItemsLogsAndNotesAreBudgeted) {
    // A million empty items after a whole envelope.
    const std::string archive = qdt_make_tar(program_members(true));
    // The added newline makes sure the first empty item starts on a line of its own after the
    // archive's bytes.
    std::string envelope = qdt_make_envelope(kId, "{}", archive) + "\n";
    // Each item takes three bytes, 3,000,000 in all, so this one reservation covers the whole loop
    // without the string being moved again.
    envelope.reserve(envelope.size() + 4000000);
    for (int i = 0; i < 1000000; i++) {
        envelope += "{}\n";
    }
    zudiag_view_report r = read(envelope);
    EXPECT_TRUE(r.has_system);
    EXPECT_TRUE(r.cut);
    // Items that are not shown must share a sentence. One sentence for each would let the
    // envelope's sender fill the list and push out the notes that matter.
    EXPECT_LE(r.problems.size(), 3u) << joined(r.problems);
    // Of the 64 items gone through, two are the event and the archive, which leaves 62 for this
    // sentence.
    EXPECT_NE(joined(r.problems).find("the envelope also holds 62 items that are not shown"),
              std::string::npos)
        << joined(r.problems);
    EXPECT_NE(joined(r.problems).find("more than 64 items: the rest"), std::string::npos);

    // Thirty logs: ten are read, the diagnostic log still is.
    std::vector<QdtTarMember> logs;
    for (int i = 0; i < 30; i++) {
        logs.push_back({"game_logs/" + std::to_string(i) + ".log", std::string(1000, '\0')});
    }
    logs.push_back({"QuendalDiagTool.log", kDiagnosticLog});
    r = read(qdt_make_tar(logs));
    // The ten logs allowed and the diagnostic log make eleven. The diagnostic log stands behind
    // all thirty others in the archive, so it must not be charged to their budget.
    ASSERT_EQ(r.logs.size(), ZUDIAG_VIEW_LOGS_MAX + 1);
    EXPECT_EQ(r.logs.back().group, ZUDIAG_VIEW_LOG_DIAGNOSTIC);
    EXPECT_EQ(r.logs_left_out, 20u);
    EXPECT_TRUE(r.cut);
    EXPECT_NE(
        joined(r.problems).find("holds 30 game and launcher logs: only the first 10 are read"),
        std::string::npos)
        << joined(r.problems);

    // Sentences beyond the cap are counted.
    zudiag_view_report many;
    for (int i = 0; i < 100; i++) {
        // Just the last call passes true for cut, and its sentence is already past the cap. The
        // check on many.cut below shows that the mark is set even when the sentence itself is
        // dropped.
        zudiag_view_add_problem(&many, "note " + std::to_string(i), false, i == 99);
    }
    EXPECT_EQ(many.problems.size(), ZUDIAG_VIEW_PROBLEMS_MAX);
    EXPECT_EQ(many.problems_left_out, 100 - ZUDIAG_VIEW_PROBLEMS_MAX);
    EXPECT_TRUE(many.cut);
}

TEST(ViewReader, LogLinesWithErrorAndFatalAreCounted) {
    // The words count only in capitals and as whole words, so "ERRORS", "error" and "NONFATAL" are
    // plain. A line with both words takes the graver level, FATAL.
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
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_view_log_line_level(c.line), c.level) << c.line;
    }
    // Five lines: two with ERROR, one with FATAL, and two that do not count, "ok" and "ERRORS".
    // Each line adds to at most one counter, the one for its level.
    zudiag_view_report r = read(
        qdt_make_tar({{"game_logs/Player.log", "ok\n[ERROR] a\nFATAL b\n[ERROR] c\nERRORS\n"}}));
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].error_lines, 2u);
    EXPECT_EQ(r.logs[0].fatal_lines, 1u);
}

} // namespace
