// A report file read back for -send: what the program's own pack writes is
// accepted; anything else (other containers, damaged gzip data, members it
// never writes, names that climb, links, devices, sizes past their caps) is
// refused with why; the event's facts and identity come from the file's
// system.json; the read refuses what is not a regular file within the cap.
#include "evidence/log_collectors.h"
#include "frame/output_log.h"
#include "frame/report_members.h"
#include "report/report_file.h"
#include "report/report_plan.h"
#include "support/archive_support.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Equals the "started" text that packed_report() and the first facts case carry, so a change to
// one needs the other: 2026-12-16T18:17:19Z is 349 days and 65839 seconds after the start of 2026.
constexpr int64_t kStarted = 1797445039; // 2026-12-16T18:17:19Z
// Passed as the current time to zudiag_report_file_evidence(). It differs from kStarted, so an
// expected start shows whether the file's own time was used or the fallback.
constexpr int64_t kNow = 1800000000;

// The archive the program's pack writes for a run with every kind of member:
// a traceroute, the most log files of each folder (names not ASCII, not
// UTF-8), a failure and the facts.
std::string packed_report() {
    zudiag_run_evidence evidence;
    evidence.started = kStarted;
    evidence.tracert.reset(cJSON_Parse(R"({"driver":"socket","servers":{}})"));
    // The index keeps the names within a folder distinct, since a report with two members of one
    // name is refused.
    for (int i = 0; i < ZUDIAG_LOG_MAX_FILES; i++) {
        evidence.gameLogs.push_back(qdt_log_file("Player-\xc3\xa9-" + std::to_string(i) + ".log",
                                                 "game log " + std::to_string(i)));
        evidence.launcherLogs.push_back(
            qdt_log_file("launcher \xff" + std::to_string(i) + ".log", "launcher log"));
    }
    evidence.failures.push_back({"launcher_logs", 2});
    zudiag_json_ptr facts(cJSON_Parse(R"({"started":"2026-12-16T18:17:19Z","options":[]})"));
    // The pack takes no log argument: the diagnostic log comes from the program's own output
    // buffer, so it is reset and given one line before the pack runs.
    zudiag_output_reset();
    zudiag_output("a line of the diagnostic log\n");
    std::vector<unsigned char> region(1 << 20);
    zudiag_packed_report packed;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return a string.
    EXPECT_EQ(zudiag_report_pack(evidence, facts.get(), region.data(), region.size(), &packed), 0);
    // The length is given because gzip data holds zero bytes; a string built from the pointer
    // alone would stop at the first of them.
    return std::string((const char *)region.data(), packed.length);
}

// One member of a crafted archive.
struct Member {
    std::string name;
    std::string data;
    // A hard link keeps the regular type as well: in a tar it is told apart by its link target,
    // not by a file type.
    mode_t type = AE_IFREG;
    // Null means the member is no hard link.
    const char *hardlink = nullptr;
};

// A gzip pax tar of the members, as libarchive writes one.
std::string crafted(const std::vector<Member> &members) {
    // The archive is written straight into this buffer, which does not grow, so a case with larger
    // or less compressible data may need more room.
    std::vector<unsigned char> region(4 << 20);
    // libarchive keeps the address and updates the count as it writes, so the variable must
    // outlive the writer, and its value is final only after the close.
    size_t used = 0;
    struct archive *writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, region.data(), region.size(), &used);
    for (const Member &m : members) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, m.type);
        archive_entry_set_perm(entry, 0644);
        if (m.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, "/etc/passwd");
        }
        if (m.hardlink != nullptr) {
            archive_entry_set_hardlink(entry, m.hardlink);
        }
        // A tar header comes before its data and states its length, so the size must be set before
        // the header is written. Links, folders and devices carry no data and get 0.
        archive_entry_set_size(entry, m.type == AE_IFREG ? (la_int64_t)m.data.size() : 0);
        // libarchive's codes fall as they get worse: OK is 0, WARN is negative, FAILED and FATAL
        // lie below it. A mere warning about an odd name therefore passes, while a member that
        // could not be written fails here.
        EXPECT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << m.name;
        if (m.type == AE_IFREG && !m.data.empty()) {
            archive_write_data(writer, m.data.data(), m.data.size());
        }
        archive_entry_free(entry);
    }
    // The close writes the end of the tar and flushes the gzip filter. Reading the used count
    // before it would give a file that is cut short.
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
    return std::string((const char *)region.data(), used);
}

// Bytes compressed as one gzip stream.
std::string gzipped(const std::string &data) {
    z_stream z{};
    // 15 asks for the 32 KiB window, and the added 16 makes zlib write a gzip header and trailer
    // in place of its own zlib wrapping.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH below can
    // reach Z_STREAM_END without a loop for more output.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // avail_out is the room left over, so the difference is the number of bytes written. Left
    // untrimmed, the string would end in zeros after the gzip data.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// Passes the string's own size, so zero bytes in an archive count and an empty string is checked
// as zero bytes.
zudiag_report_file check(const std::string &bytes) {
    return zudiag_report_file_check((const unsigned char *)bytes.data(), bytes.size());
}

// An empty object is enough to meet the demand for system.json, so a crafted archive built around
// this member is refused for what else it holds.
const Member kFacts{ZUDIAG_MEMBER_SYSTEM, "{}"};

} // namespace

TEST(ReportFile, WhatThePackWritesIsAccepted) {
    const std::string report = packed_report();
    const zudiag_report_file file = check(report);
    // Stops the test at a refusal and prints its reason, since the checks below need the parsed
    // members.
    ASSERT_TRUE(file.accepted) << file.why;
    EXPECT_EQ(file.why, "");
    // cJSON returns null for a missing object or key, and EXPECT_STREQ accepts null, so a lost
    // "started" shows as a failure and not as a crash.
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(file.facts.get(), "started")),
                 "2026-12-16T18:17:19Z");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(file.tracert.get(), "driver")), "socket");
    // Every kind of member was there, the diagnostic log last.
    bool complete = false;
    // Lists the members with the test support's own reader, so their number and order do not rest
    // on the function under test.
    const std::vector<QdtArchiveMember> members =
        qdt_read_archive(report.data(), report.size(), &complete);
    EXPECT_TRUE(complete);
    // Five logs in each of two folders, plus the traceroute, the failure, the facts and the
    // diagnostic log: 2 * 5 + 4 = 14. The assertion also keeps back() off an empty list.
    ASSERT_EQ(members.size(), 2u * ZUDIAG_LOG_MAX_FILES + 4);
    EXPECT_EQ(members.back().name, ZUDIAG_MEMBER_LOG);

    // Without a traceroute the file is still a report; pseudonyms longer than
    // the values they replaced may have made its diagnostic log longer than
    // the log's own buffer.
    const std::string scrubbed_log(4 * ZUDIAG_OUTPUT_BUFFER_CAPACITY, 'l');
    // The diagnostic log comes first here and last in the pack's own files, so acceptance does not
    // hang on member order. The log file without any bytes is accepted too.
    const zudiag_report_file plain =
        check(crafted({{ZUDIAG_MEMBER_LOG, scrubbed_log}, kFacts, {"game_logs/a", ""}}));
    EXPECT_TRUE(plain.accepted) << plain.why;
    EXPECT_EQ(plain.tracert, nullptr);
}

// Each case compares the whole reason, so a file refused on other grounds than the intended one
// fails. Changing a message in the checker means changing it here.
TEST(ReportFile, WhatIsNotAReportIsRefusedWithWhy) {
    const std::string report = packed_report();
    std::string damaged = report;
    // A gzip stream ends in eight bytes, four of CRC-32 and then four of uncompressed length. The
    // sixth from the end lies in the CRC, and one flipped bit is enough.
    damaged[damaged.size() - 6] ^= 0x01; // the gzip trailer's CRC-32
    std::string wrong_length = report;
    // The second byte from the end belongs to the length. The CRC stays right, so zlib gets past
    // that check and reports the length instead.
    wrong_length[wrong_length.size() - 2] ^= 0x01; // its length
    std::vector<Member> six_logs{kFacts};
    // The bound is inclusive, so this makes six logs, one over the cap of five. The cap holds for
    // each folder: the packed report is accepted with ten logs in two folders.
    for (int i = 0; i <= ZUDIAG_LOG_MAX_FILES; i++) {
        six_logs.push_back({"launcher_logs/" + std::to_string(i), "x"});
    }
    // The accepted log above is four times the buffer; this one is a byte over sixteen times it,
    // which must exceed the 1048576 bytes in the expected text. That number is written out, so a
    // new buffer capacity means looking at both.
    const std::string too_long_log(16 * ZUDIAG_OUTPUT_BUFFER_CAPACITY + 1, 'l');
    const std::string it_holds = "it holds ";
    const struct Case {
        const char *what;
        // The zip case gives its lengths explicitly because of the zero bytes. The two trailing
        // cases append to a valid report: even a second well-formed gzip stream, which the gzip
        // format allows, is refused.
        std::string bytes;
        // Names appear quoted and escaped, so the backslash in game_logs/a\b is expected as \x5c.
        // Member names match by exact case: System.json is unknown.
        std::string why;
    } cases[] = {
        {"empty", "", "it is empty"},
        {"plain text", "plain text\n", "it is not a gzip-compressed tar archive"},
        {"a zip file", std::string("PK\x03\x04", 4) + std::string(60, '\0'),
         "it is not a gzip-compressed tar archive"},
        {"gzip of text", gzipped(std::string(3000, 't')),
         "it is gzip-compressed but not a tar archive"},
        {"gzip of nothing", gzipped(""), "it is gzip-compressed but not a tar archive"},
        {"cut short", report.substr(0, report.size() / 2),
         "it is cut short: its gzip data ends too soon"},
        {"checksum", damaged, "its gzip data is damaged (incorrect data check)"},
        {"length", wrong_length, "its gzip data is damaged (incorrect length check)"},
        {"trailing bytes", report + "more", "there are bytes after the end of its gzip data"},
        {"second gzip stream", report + gzipped("x"),
         "there are bytes after the end of its gzip data"},
        {"unknown member", crafted({kFacts, {"notes.txt", "x"}}),
         it_holds + "'notes.txt', which is not a member of a report"},
        {"deeper log", crafted({kFacts, {"game_logs/a/b", "x"}}),
         it_holds + "'game_logs/a/b', which is not a member of a report"},
        {"log named .", crafted({kFacts, {"launcher_logs/.", "x"}}),
         it_holds + "'launcher_logs/.', which is not a member of a report"},
        {"backslash", crafted({kFacts, {"game_logs/a\\b", "x"}}),
         it_holds + "'game_logs/a\\x5cb', which is not a member of a report"},
        {"member's case", crafted({kFacts, {"System.json", "{}"}}),
         it_holds + "'System.json', which is not a member of a report"},
        {"climbs", crafted({kFacts, {"game_logs/../../x", "x"}}),
         it_holds + "'game_logs/../../x', a name with a \"..\" part"},
        {"climbs at once", crafted({{"../tracert.json", "{}"}, kFacts}),
         it_holds + "'../tracert.json', a name with a \"..\" part"},
        {"absolute", crafted({kFacts, {"/etc/cron.d/x", "x"}}),
         it_holds + "'/etc/cron.d/x', an absolute name"},
        {"symbolic link", crafted({kFacts, {"game_logs/Player.log", "", AE_IFLNK}}),
         it_holds + "'game_logs/Player.log', a symbolic link"},
        {"hard link", crafted({kFacts, {"tracert.json", "", AE_IFREG, "system.json"}}),
         it_holds + "'tracert.json', a hard link"},
        // A name that ends in a slash is a folder in a tar.
        {"folder", crafted({{"game_logs", "", AE_IFDIR}, kFacts}),
         it_holds + "'game_logs/', a folder"},
        {"log without a name", crafted({kFacts, {"game_logs/", "x"}}),
         it_holds + "'game_logs/', a folder"},
        {"device", crafted({kFacts, {"game_logs/tty", "", AE_IFCHR}}),
         it_holds + "'game_logs/tty', a device or other special file"},
        {"pipe", crafted({kFacts, {"QuendalDiagTool.log", "", AE_IFIFO}}),
         it_holds + "'QuendalDiagTool.log', a device or other special file"},
        {"twice", crafted({kFacts, {"game_logs/a", "x"}, kFacts}),
         "it holds two members named 'system.json'"},
        {"too many logs", crafted(six_logs), "it holds more than 5 files under launcher_logs/"},
        {"diagnostic log too long", crafted({kFacts, {ZUDIAG_MEMBER_LOG, too_long_log}}),
         it_holds + "'QuendalDiagTool.log', larger than the 1048576 bytes a report holds of it"},
        {"no facts", crafted({{"tracert.json", "{}"}}),
         "it has no system.json, which every report has"},
        {"facts not an object", crafted({{ZUDIAG_MEMBER_SYSTEM, "[1]"}}),
         "its system.json is not a JSON object"},
        {"facts not JSON", crafted({{ZUDIAG_MEMBER_SYSTEM, "{\"a\":"}}),
         "its system.json is not a JSON object"},
        {"traceroute not JSON", crafted({{ZUDIAG_MEMBER_TRACERT, "{"}, kFacts}),
         "its tracert.json is not a JSON object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh result for each case, so nothing parsed for one can show up in the next.
        const zudiag_report_file file = check(c.bytes);
        EXPECT_FALSE(file.accepted);
        EXPECT_EQ(file.why, c.why);
        // Holds even where a good system.json came before the bad member, as in the case with two
        // of them: a refused file hands out nothing that was parsed along the way.
        EXPECT_EQ(file.facts, nullptr);
        EXPECT_EQ(file.tracert, nullptr);
    }
}

TEST(ReportFile, LargerThanTheUploadTakesIsRefusedUnread) {
    std::vector<unsigned char> large(ZUDIAG_REPORT_FILE_MAX + 1, 0);
    const std::string report = packed_report();
    // The buffer begins with a whole valid report followed by zeros. If it were unpacked first,
    // the reason would concern the bytes after the gzip data, so the expected text shows that the
    // size is checked before the contents.
    memcpy(large.data(), report.data(), report.size());
    const zudiag_report_file file = zudiag_report_file_check(large.data(), large.size());
    EXPECT_FALSE(file.accepted);
    EXPECT_EQ(file.why, "it is larger than " + std::to_string(ZUDIAG_REPORT_FILE_MAX) +
                            " bytes, the most a report can be");
}

TEST(ReportFile, TheEventsFactsComeFromSystemJson) {
    struct Case {
        const char *facts;
        // The time must match the written form exactly. A 30 February, a space in place of the T,
        // or a space after the Z each give kNow.
        int64_t started;
        // A value that is not a text, like the number 7 for "os", leaves the field empty.
        const char *os, *cpu, *architecture;
        // Expected as 0 when the value is missing, negative, a text such as "9", or too big for 64
        // bits, as 1e30 is.
        uint64_t memory, disk_total, disk_free;
        const char *ipv4, *ipv6;
    } cases[] = {
        {R"({"started":"2026-12-16T18:17:19Z","os":"Test OS 1","cpu":"Test CPU","architecture":
            "x86_64","memory_bytes":8589934592,"disk_total_bytes":1000,"disk_free_bytes":10,
            "public_ipv4":"192.0.2.7","public_ipv6":"2001:db8::7"})",
         kStarted, "Test OS 1", "Test CPU", "x86_64", 8589934592u, 1000, 10, "192.0.2.7",
         "2001:db8::7"},
        // What does not read as the program writes it is unknown: the time is now.
        {R"({"started":"2026-02-30T10:00:00Z","os":7,"memory_bytes":-1,"disk_total_bytes":1e30,
            "disk_free_bytes":"9","public_ipv4":"2001:db8::7","public_ipv6":"192.0.2.7 x"})",
         kNow, "", "", "", 0, 0, 0, "", ""},
        {R"({"started":"2026-12-16 18:17:19Z","public_ipv4":" 192.0.2.7"})", kNow, "", "", "", 0, 0,
         0, "192.0.2.7", ""},
        {R"({"started":"2026-12-16T18:17:19Z "})", kNow, "", "", "", 0, 0, 0, "", ""},
        {"{}", kNow, "", "", "", 0, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.facts);
        zudiag_report_file file;
        file.facts.reset(cJSON_Parse(c.facts));
        ASSERT_NE(file.facts, nullptr);
        // Stands in for a parsed traceroute, to follow which object owns it across the call.
        file.tracert.reset(cJSON_CreateObject());
        zudiag_run_evidence evidence;
        evidence.system.processorCount = 4; // nothing of an earlier record stays
        zudiag_report_file_evidence(&file, kNow, &evidence);
        EXPECT_EQ(evidence.started, c.started);
        EXPECT_STREQ(evidence.system.os, c.os);
        EXPECT_STREQ(evidence.system.cpu, c.cpu);
        EXPECT_STREQ(evidence.system.architecture, c.architecture);
        EXPECT_EQ(evidence.system.memoryBytes, c.memory);
        EXPECT_EQ(evidence.system.diskTotalBytes, c.disk_total);
        EXPECT_EQ(evidence.system.diskFreeBytes, c.disk_free);
        // The facts name neither free nor usable memory, so both stay 0, while an unknown
        // processor count is -1. That value also proves the 4 set above was cleared.
        EXPECT_EQ(evidence.system.freeMemoryBytes, 0u);
        EXPECT_EQ(evidence.system.usableMemoryBytes, 0u);
        EXPECT_EQ(evidence.system.processorCount, -1);
        EXPECT_EQ(evidence.publicIpv4, c.ipv4);
        EXPECT_EQ(evidence.publicIpv6, c.ipv6);
        // The traceroute moves from the file to the evidence, so the file no longer has one after
        // the call.
        EXPECT_NE(evidence.tracert, nullptr);
        EXPECT_EQ(file.tracert, nullptr);
    }

    // A text longer than its field is cut before a character it would split.
    zudiag_report_file file;
    // 62 letters, a two-byte character and a z make 65 bytes. The text kept is the 62 letters: one
    // byte more would take \xc3 without its \xa9 and leave broken UTF-8.
    const std::string os = std::string(62, 'o') + "\xc3\xa9z";
    file.facts.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(file.facts.get(), "os", os.c_str());
    zudiag_run_evidence evidence;
    zudiag_report_file_evidence(&file, kNow, &evidence);
    EXPECT_EQ(std::string(evidence.system.os), std::string(62, 'o'));
}

TEST(ReportFile, TheEventNamesThisLinesIdentityElseTheRecordedOne) {
    const std::string long_path(2000, 'p');
    struct Case {
        std::vector<std::string> given; // this command line's options after -send FILE
        // JSON text that becomes the "options" item. An empty string means the item is left out
        // altogether, not that it is an empty list.
        std::string recorded;           // system.json's "options"
        // Without a user name the name falls back to the id, but the label does not: -ID p-test-7
        // alone gives the name p-test-7 and the label user "anonymous". With one, the label joins
        // both, as in "Test Seven (p-test-7)". An id given as an empty text still counts as given,
        // so the recorded one is not used.
        const char *id, *name, *label_user;
    } cases[] = {
        {{},
         R"(["-silent","-nosend","-output","r.tar.gz","-id","p-test-7","-user","Test Seven"])",
         "p-test-7",
         "Test Seven",
         "Test Seven (p-test-7)"},
        {{}, R"(["-ID","p-test-7"])", "p-test-7", "p-test-7", "anonymous"},
        // Read as that run read it: a value is never an option.
        {{},
         R"(["-output","-id","-user","Test Eight"])",
         "anonymous",
         "Test Eight",
         "Test Eight (anonymous)"},
        // -output too long for its field: refused quietly, the identity still read.
        {{},
         R"(["-output",")" + long_path + R"(","-id","p-test-9"])",
         "p-test-9",
         "p-test-9",
         "anonymous"},
        // A line the program would have refused, or not a line of texts: the defaults.
        {{}, R"(["-frobnicate","-id","p-test-7"])", "anonymous", "anonymous", "anonymous"},
        {{}, R"(["-id",7])", "anonymous", "anonymous", "anonymous"},
        {{}, R"("-id p-test-7")", "anonymous", "anonymous", "anonymous"},
        {{}, "", "anonymous", "anonymous", "anonymous"},
        // This line's -id or -user wins whole: the recorded pair is not mixed in.
        {{"-id", "p-test-2"},
         R"(["-id","p-test-7","-user","Test Seven"])",
         "p-test-2",
         "p-test-2",
         "anonymous"},
        {{"-user", "Test Two"},
         R"(["-id","p-test-7","-user","Test Seven"])",
         "anonymous",
         "Test Two",
         "Test Two (anonymous)"},
        {{"-id", ""}, R"(["-id","p-test-7"])", "anonymous", "anonymous", "anonymous"},
    };
    for (const Case &c : cases) {
        // Cut to 80 characters, so the case with the 2000-character path does not flood a failure
        // message.
        SCOPED_TRACE(c.recorded.substr(0, 80));
        std::vector<std::string> args{"QuendalDiagTool", "-send", "r.tar.gz"};
        args.insert(args.end(), c.given.begin(), c.given.end());
        std::vector<char *> argv;
        for (std::string &arg : args) {
            // The parser takes writable char pointers, which point into the strings of args. The
            // list must be complete before this loop, since growing it could move the strings and
            // leave the pointers dangling.
            argv.push_back(&arg[0]);
        }
        zudiag_runtime_args options;
        // The options come from the real parser, so the identity sees them as it would after an
        // actual -send line.
        ASSERT_EQ(zudiag_runtime_args_parse((int)argv.size(), argv.data(), &options),
                  ZUDIAG_RUNTIME_ARGS_CONTINUE);
        zudiag_json_ptr facts(cJSON_CreateObject());
        if (!c.recorded.empty()) {
            cJSON *recorded = cJSON_Parse(c.recorded.c_str());
            ASSERT_NE(recorded, nullptr);
            // The facts object takes ownership of the item and frees it with itself, so it must
            // not be deleted here.
            cJSON_AddItemToObject(facts.get(), "options", recorded);
        }
        // Capturing starts after this line's own options are parsed, so the text checked is what
        // reading the recorded options prints. It must be none, even for a recorded line that is
        // refused.
        testing::internal::CaptureStderr();
        const zudiag_event_identity identity = zudiag_report_file_identity(facts.get(), options);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(identity.userId, c.id);
        EXPECT_EQ(identity.userName, c.name);
        // The platform parts come from the build's own globals, so the expected label holds on
        // each target. The facts here carry nothing but options, and the label ends in
        // unknown-machine.
        const std::string platform = std::string("DiagReport ") + g_zudiagPlatformTarget + " " +
                                     g_zudiagPlatformArchitecture + " ";
        EXPECT_EQ(identity.label, platform + c.label_user + " unknown-machine");
    }
}

TEST(ReportFile, TheReadTakesARegularFileWithinItsCap) {
    const TempDir temp("report-file");
    ASSERT_FALSE(temp.path.empty());
    const std::string &dir = temp.path;
    const std::string file = dir + "/report.tar.gz";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(file, std::ios::binary) << "0123456789";
    const std::string pipe = dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    // Exactly the file's ten bytes, so the successful reads sit right at the cap. The same file
    // with a cap of 9 is refused below.
    const size_t max = 10;
    std::vector<unsigned char> buffer(max + 1);
    size_t size = 99;
    std::string why;
    // The path the player named is followed to its file.
    for (const std::string &path : {file, link}) {
        EXPECT_EQ(zudiag_report_file_read(path.c_str(), buffer.data(), max, &size, &why), 0);
        EXPECT_EQ(size, 10u);
        EXPECT_EQ(std::string((const char *)buffer.data(), size), "0123456789");
    }
    struct Case {
        std::string path;
        size_t max;
        std::string why;
    } cases[] = {
        {dir + "/missing", max, "it cannot be read (No such file or directory)"},
        {dir, max, "it is a folder, not a report file"},
        // A pipe without a writer does not hold the read.
        {pipe, max, "it is not a regular file"},
        {"/dev/null", max, "it is not a regular file"},
        {file, 9, "it is larger than 9 bytes, the most a report can be"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Set to a value no read here gives, so the 0 expected after a failure must have been
        // written by the call.
        size = 99;
        EXPECT_EQ(zudiag_report_file_read(c.path.c_str(), buffer.data(), c.max, &size, &why), -1);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(size, 0u);
    }
    // Root reads a file whatever its mode, so the refusal can be seen only by another user. This
    // step comes last because the mode change would make the earlier reads of the file fail.
    if (geteuid() != 0) {
        chmod(file.c_str(), 0);
        EXPECT_EQ(zudiag_report_file_read(file.c_str(), buffer.data(), max, &size, &why), -1);
        EXPECT_EQ(why, "it cannot be read (Permission denied)");
    }
}
