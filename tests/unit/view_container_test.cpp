// The containers of a report, hostile or damaged ones included: gzip checked
// member by member, every tar member listed with what is odd about it, the
// caps on members, bytes and items, and envelopes that are cut or odd, each
// read as far as it can be with what could not be read named.
#include "viewer/view_container.h"
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Letters that do not compress much.
std::string noise(size_t size) {
    std::string text(size, 'a');
    // The fixed seed gives the same text in every run, so a cut in the packed data does not move
    // from run to run.
    uint32_t state = 12345;
    for (char &c : text) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the letter comes from
        // bits 16 and up. The first state is 3554416254; shifted it is 54236, and 54236 % 26 is 0,
        // so the text starts with 'a'. Evenly spread, 26 letters carry about 4.7 bits each, so
        // packing saves little more than 40 %.
        c = (char)('a' + (state >> 16) % 26);
    }
    return text;
}

// Looks at the first member of that name, so the flags of a later duplicate have to be read by
// index.
std::string flags_of(const zudiag_view_report &r, const std::string &name) {
    for (const zudiag_view_member &m : r.members) {
        if (m.name == name) {
            return qdt_joined(m.flags);
        }
    }
    // Holds none of the flags the tests look for, so a missing member fails the check and names
    // itself in the message.
    return "(no such member)";
}

TEST(ViewContainer, DamagedGzipShowsWhatCameBeforeTheDamage) {
    std::vector<QdtTarMember> members = qdt_program_members(true);
    members[1].data = noise(300000); // packs badly: the cut falls inside it
    const std::string archive = qdt_make_tar(members);
    // The noise packs to roughly 176 KB. As long as the other members stay small beside it, two
    // thirds of the archive ends well past the first member and well before the last.
    zudiag_view_report r = qdt_read_report(archive.substr(0, archive.size() * 2 / 3));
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
    // Gzip data ends in eight bytes, a four-byte checksum and then a four-byte length. size - 8 is
    // the first byte of the checksum, size - 3 the second byte of the length, and size / 2 lies in
    // the packed data.
    for (size_t at : {gzipped.size() - 8, gzipped.size() - 3, gzipped.size() / 2}) {
        std::string changed = gzipped;
        // XOR with a value other than zero changes the byte whatever it was, so no case can pass
        // by leaving the data as it is.
        changed[at] ^= 0x55;
        zudiag_view_report checked = qdt_read_report(changed);
        EXPECT_TRUE(checked.damaged) << at;
        EXPECT_NE(qdt_joined(checked.problems).find("the gzip data is damaged"), std::string::npos)
            << qdt_joined(checked.problems);
    }
    // The counter-check: the same bytes unchanged read without a note, so the damage above comes
    // from the one changed byte.
    EXPECT_TRUE(qdt_read_report(gzipped).problems.empty());
    // Zeros after the gzip data are padding; other bytes there are a note.
    const std::string one = qdt_make_tar({{"game_logs/a.log", "a\n"}});
    zudiag_view_report padded = qdt_read_report(one + std::string(5, '\0'));
    EXPECT_TRUE(padded.problems.empty()) << qdt_joined(padded.problems);
    // Five bytes, as many as the zeros above, so the two cases differ in the values and not in the
    // amount. The archive itself is complete, hence a note but no damage.
    zudiag_view_report trailing = qdt_read_report(one + "PK\x03\x04x");
    EXPECT_FALSE(trailing.damaged) << qdt_joined(trailing.problems);
    EXPECT_NE(qdt_joined(trailing.problems).find(" bytes after the end of the gzip data"),
              std::string::npos);
}
TEST(ViewContainer, UnexpectedMembersAreFlagged) {
    std::vector<QdtTarMember> members = qdt_program_members(false);
    // Its content differs from the first tracert.json, so the hosts checked at the end tell which
    // of the two was read.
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
    zudiag_view_report r = qdt_read_report(qdt_make_tar(members));
    EXPECT_FALSE(r.damaged) << qdt_joined(r.problems);
    // Links, folders and duplicates are listed too, in archive order. The index 5 used below is
    // the first member pushed here, which holds only while qdt_program_members(false) gives five
    // members.
    ASSERT_EQ(r.members.size(), members.size());

    struct Case {
        std::string name;
        std::string flag;
    };
    // A flag is searched for as a part of the joined flags, since a member may carry several.
    // \xE2\x80\xAE is U+202E, which turns the direction of text: a terminal that obeys it shows
    // "gol.exe" as "exe.log".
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
    EXPECT_NE(qdt_joined(r.members[5].flags).find("the same name as an earlier member"),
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
TEST(ViewContainer, BombStopsAtTheUnpackedCap) {
    const std::string bomb = qdt_make_zero_bomb("game_logs/Player.log", 4ull << 30);
    EXPECT_LT(bomb.size(), 8u << 20) << "a few MB that claim 4 GiB";
    zudiag_view_report r = qdt_read_report(bomb);
    EXPECT_TRUE(r.cut);
    ASSERT_EQ(r.members.size(), 1u);
    // declared_size is what the tar header claims, while size counts what was unpacked before the
    // cap. The two differ here, which is why the member is not whole.
    EXPECT_EQ(r.members[0].declared_size, 4ll << 30);
    EXPECT_EQ(r.members[0].size, ZUDIAG_VIEW_UNPACKED_MAX);
    EXPECT_FALSE(r.members[0].whole);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0].tail.size(), ZUDIAG_VIEW_LOG_TAIL) << "only the newest part is kept";
    EXPECT_NE(qdt_joined(r.problems).find("more than 1 GiB"), std::string::npos)
        << qdt_joined(r.problems);
}
TEST(ViewContainer, MemberCountAndJsonSizeAreCapped) {
    std::vector<QdtTarMember> many;
    // The <= makes one member more than the cap, the smallest archive that must be cut.
    for (size_t i = 0; i <= ZUDIAG_VIEW_MEMBERS_MAX; i++) {
        many.push_back({"game_logs/" + std::to_string(i) + ".log", "x"});
    }
    zudiag_view_report r = qdt_read_report(qdt_make_tar(many));
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.members.size(), ZUDIAG_VIEW_MEMBERS_MAX);
    // The rest is counted.
    for (size_t i = 0; i < 9; i++) {
        many.push_back({"x" + std::to_string(i), "x"});
    }
    // One member over the cap and nine more make the ten that are left out.
    r = qdt_read_report(qdt_make_tar(many));
    EXPECT_EQ(r.members_left_out, 10u);
    EXPECT_NE(qdt_joined(r.problems).find("more than 1000 members: 10 more are not read"),
              std::string::npos)
        << qdt_joined(r.problems);

    // The padding alone is as long as the cap, so the text around it takes the member over. It is
    // valid JSON, so its size is the one reason not to read it.
    std::string huge =
        "{\"servers\": {}, \"pad\": \"" + std::string(ZUDIAG_VIEW_JSON_MAX, 'x') + "\"}";
    r = qdt_read_report(qdt_make_tar({{"tracert.json", huge}}));
    EXPECT_TRUE(r.cut);
    EXPECT_FALSE(r.has_tracert);
    EXPECT_TRUE(r.members[0].whole) << "its digest is still taken";
}
TEST(ViewContainer, EnvelopesThatAreCutOrOddSayWhat) {
    const std::string archive = qdt_make_tar(qdt_program_members(true));
    const std::string whole = qdt_make_envelope(kQdtReportId, "{}", archive);
    struct Case {
        std::string bytes;
        bool damaged;
        bool cut;
        std::string says;
    };
    // damaged and cut are kept apart: an envelope that ends early is cut, one whose structure is
    // wrong is damaged. In the fourth row "{not json" is the payload of item 1, which has no
    // length and ends at the line break. Item 2 then has the header "[1]", which is JSON but not
    // an object. A length of "many" gives no place where the payload ends.
    const Case cases[] = {
        {whole.substr(0, whole.size() - 100), false, true, "the envelope is cut"},
        {"{\"event_id\":\"" + std::string(kQdtReportId) + "\"}\n{\"type\":\"event\"}\n{}\n", true,
         false, "holds no report archive"},
        {"{not json\n", true, false, "first line cannot be read"},
        // Each item's header is judged on its own, not by what an earlier item's payload said.
        {"{\"event_id\":\"x\"}\n{\"type\":\"event\"}\n{not json\n[1]\n", true, false,
         "item 2 of the envelope cannot be read, nor anything after it: its header is not a JSON "
         "object"},
        {"{\"event_id\":\"x\"}\n{\"type\":\"event\"}\n{}\n{\"type\":\"attachment\",\"length\":"
         "\"many\"}\n",
         true, false, "no usable length"},
        {"{\"event_id\":\"" + std::string(kQdtReportId) +
             "\"}\n{\"type\":\"client_report\"}\n{}\n{\"type\":\"attachment\",\"filename\":\"" +
             std::string(kQdtReportId) + ".tar.gz\",\"length\":" + std::to_string(archive.size()) +
             "}\n" + archive,
         true, false, "item of type \"client_report\""},
    };
    for (const Case &c : cases) {
        zudiag_view_report r = qdt_read_report(c.bytes);
        // Holds for "{not json" as well: a file can be known as an envelope although its first
        // line does not parse.
        EXPECT_EQ(r.kind, ZUDIAG_VIEW_KIND_ENVELOPE);
        EXPECT_EQ(r.damaged, c.damaged) << qdt_joined(r.problems);
        EXPECT_EQ(r.cut, c.cut) << qdt_joined(r.problems);
        EXPECT_NE(qdt_joined(r.problems).find(c.says), std::string::npos) << qdt_joined(r.problems);
    }
}
// odd is narrower than having flags: the last three names pushed here are flagged in
// UnexpectedMembersAreFlagged, yet must not be odd.
TEST(ViewContainer, OddMembersAreMarkedForTheBanner) {
    std::vector<QdtTarMember> members = qdt_program_members(true);
    members.push_back({"tracert.json", qdt_program_member("tracert.json")});
    members.push_back({"../../etc/passwd", "x"});
    members.push_back({"/etc/shadow", "x"});
    members.push_back({"id_rsa", "", 'l', "/home/support/.ssh/id_rsa"});
    members.push_back({"hard", "", 'h', "system.json"});
    members.push_back({"game_logs/", "", 'd'});
    // A log file's own name may be anything the file system allows.
    members.push_back({"game_logs/bad\xff\xfename.log", "x"});
    members.push_back({"launcher_logs/\x1b[2Jx\xE2\x80\xAEgol.exe", "x"});
    members.push_back({"game_logs/back\\slash.log", "x"});
    zudiag_view_report r = qdt_read_report(qdt_make_tar(members));
    std::vector<std::string> odd;
    for (const zudiag_view_member &m : r.members) {
        if (m.odd) {
            odd.push_back(m.name);
        }
    }
    // The order is that of the archive. tracert.json stands here once although the archive holds
    // two: the repeated one is odd, the first is not.
    EXPECT_EQ(odd, (std::vector<std::string>{"tracert.json", "../../etc/passwd", "/etc/shadow",
                                             "id_rsa", "hard", "game_logs/"}));
}
TEST(ViewContainer, MembersPastTheUnpackedCapAreSkippedAndTheJsonAfterThemIsRead) {
    // A member of 1.25 GiB of zeros, then system.json (a plain tar after the
    // bomb's gzip members: one gzip file may hold several).
    std::string report = qdt_make_zero_bomb("game_logs/Player.log", 20ull * (64 << 20));
    report += qdt_gzip(qdt_make_tar(
        {{"system.json", qdt_program_member("system.json")}, {"game_logs/after.log", "x\n"}},
        true));
    zudiag_view_report r = qdt_read_report(report);
    EXPECT_TRUE(r.cut);
    // The bomb's member is 20 * 64 MiB = 1280 MiB, so 256 MiB of it lie past the cap. The reader
    // has to pass over them to find the next tar header; if it stopped at the cap, the list would
    // end after one member.
    ASSERT_EQ(r.members.size(), 3u) << qdt_joined(r.problems);
    EXPECT_EQ(r.members[0].size, ZUDIAG_VIEW_UNPACKED_MAX);
    EXPECT_TRUE(r.members[1].whole);
    EXPECT_TRUE(r.has_system);
    // The value comes from inside system.json, so the member was parsed and not merely listed.
    EXPECT_EQ(r.summary.os, "Debian 12");
    EXPECT_FALSE(r.members[2].whole) << "only JSON members are read past the cap";
}
TEST(ViewContainer, EnvelopeItemsLogsAndNotesAreBudgeted) {
    // A million empty items after a whole envelope.
    const std::string archive = qdt_make_tar(qdt_program_members(true));
    // The line break ends the attachment's payload, so the next line starts a new item.
    std::string envelope = qdt_make_envelope(kQdtReportId, "{}", archive) + "\n";
    // The loop adds 3 bytes a million times, 3000000 in all, which fits the room reserved here
    // without another reallocation.
    envelope.reserve(envelope.size() + 4000000);
    for (int i = 0; i < 1000000; i++) {
        envelope += "{}\n";
    }
    zudiag_view_report r = qdt_read_report(envelope);
    EXPECT_TRUE(r.has_system);
    EXPECT_TRUE(r.cut);
    // Items of one kind share a sentence with a count; a sentence for each would fill the list of
    // problems. Of the 64 items looked at, 62 are not shown, which leaves two for the envelope at
    // the front.
    EXPECT_LE(r.problems.size(), 3u) << qdt_joined(r.problems);
    EXPECT_NE(qdt_joined(r.problems).find("the envelope also holds 62 items that are not shown"),
              std::string::npos)
        << qdt_joined(r.problems);
    EXPECT_NE(qdt_joined(r.problems).find("more than 64 items: the rest"), std::string::npos);

    // Thirty logs: ten are read, the diagnostic log still is.
    std::vector<QdtTarMember> logs;
    for (int i = 0; i < 30; i++) {
        logs.push_back({"game_logs/" + std::to_string(i) + ".log", std::string(1000, '\0')});
    }
    // Placed last, after the cap on game and launcher logs is long reached: the diagnostic log
    // does not count against that cap, hence LOGS_MAX + 1 below, and the 20 left out are 30 - 10.
    logs.push_back({"QuendalDiagTool.log", qdt_program_member("QuendalDiagTool.log")});
    r = qdt_read_report(qdt_make_tar(logs));
    ASSERT_EQ(r.logs.size(), ZUDIAG_VIEW_LOGS_MAX + 1);
    EXPECT_EQ(r.logs.back().group, ZUDIAG_VIEW_LOG_DIAGNOSTIC);
    EXPECT_EQ(r.logs_left_out, 20u);
    EXPECT_TRUE(r.cut);
    EXPECT_NE(
        qdt_joined(r.problems).find("holds 30 game and launcher logs: only the first 10 are read"),
        std::string::npos)
        << qdt_joined(r.problems);

    // Sentences beyond the cap are counted.
    zudiag_view_report many;
    // The last note alone carries the cut mark. It comes after the list is full, so its sentence
    // is dropped, but the mark must still reach the report.
    for (int i = 0; i < 100; i++) {
        zudiag_view_add_problem(&many, "note " + std::to_string(i), false, i == 99);
    }
    EXPECT_EQ(many.problems.size(), ZUDIAG_VIEW_PROBLEMS_MAX);
    // Kept and dropped sentences add up to the 100 that were given, so none is lost without being
    // counted.
    EXPECT_EQ(many.problems_left_out, 100 - ZUDIAG_VIEW_PROBLEMS_MAX);
    EXPECT_TRUE(many.cut);
}

} // namespace
