// Report archive: member-name rule, members read back with libarchive and with
// Python's tarfile, log-file entries with their times, and a region that fills up.
#include "frame/output_log.h"
#include "report/archive.h"
#include "support/archive_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies by the length the buffer reports, so zero bytes in the log would survive. Tests compare
// the whole text with an expected string, so they call zudiag_output_reset() first; otherwise
// lines of an earlier step would be counted in.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// A region with its writer; close() finishes the archive and gives its bytes.
struct Region {
    // The writer is given the address of this storage and of used, so the vector must not be
    // resized, nor the Region copied or moved, while the writer is open.
    std::vector<unsigned char> bytes;
    size_t used = 0;
    struct archive *writer = nullptr;
    explicit Region(size_t capacity, bool binary_names = false) : bytes(capacity) {
        writer = zudiag_archive_open_memory(bytes.data(), capacity, &used, binary_names);
    }
    // 0 when the region holds the whole archive, ZUDIAG_ARCHIVE_BROKEN otherwise.
    int close() {
        // Finishing can itself write to the region, so bytes and used are final only after this.
        // The pointer is then cleared so that the destructor does not finish the same writer a
        // second time.
        int r = zudiag_archive_finish(writer);
        writer = nullptr;
        return r;
    }
    // Covers a test that leaves early through an ASSERT. The body runs before the fields are
    // destroyed, so bytes and used still exist while the writer finishes; the result is dropped.
    ~Region() {
        if (writer != nullptr) {
            close();
        }
    }
};

// A member of a plan holding data, which must outlive it.
zudiag_archive_member member(const char *name, const std::string &data, time_t mtime = 0,
                             bool log_file = false) {
    // Positional initialiser: after the log-file flag comes the flag that marks the diagnostic log
    // member, false here. Only pointers are stored, for the name as well as the data.
    return zudiag_archive_member{name, data.data(), data.size(), mtime, log_file, false, nullptr};
}
// For literals. Without this overload a literal would become a temporary std::string, and the
// member would point into freed memory once the statement ended. The length comes from strlen, so
// data with zero bytes needs the overload above.
zudiag_archive_member member(const char *name, const char *text, time_t mtime = 0,
                             bool log_file = false) {
    return zudiag_archive_member{name, text, strlen(text), mtime, log_file, false, nullptr};
}

} // namespace

// The rows fix these rules: backslashes count as slashes, leading and repeated slashes go, a
// component that is exactly ".." rejects the path, and so does a path with nothing left. "..." and
// "b.." are ordinary names; "." components and a trailing slash stay. For example "a\\..\\b" is
// rejected, so the ".." check must see the path with its backslashes already converted.
TEST(ArchivePath, NormalisationTable) {
    struct {
        const char *given;
        const char *expected; // null: rejected
    } cases[] = {
        {"a\\b\\c", "a/b/c"},   {"//a///b", "a/b"},  {"\\\\a\\\\b", "a/b"}, {"/", nullptr},
        {"\\", nullptr},        {"", nullptr},       {"..", nullptr},       {"../x", nullptr},
        {"a/..", nullptr},      {"a/../b", nullptr}, {"a\\..\\b", nullptr}, {"...", "..."},
        {"..a", "..a"},         {"a/..b", "a/..b"},  {"./a", "./a"},        {"a/./b", "a/./b"},
        {"a/", "a/"},           {"x.log", "x.log"},  {"/\\/..//", nullptr}, {"/a/b.", "a/b."},
        {"a/b../c", "a/b../c"}, {"a//..", nullptr},
    };
    for (const auto &c : cases) {
        char *result = zudiag_archive_normalize_path(c.given);
        if (c.expected == nullptr) {
            // The message streams result only when the check has failed, and result is then not
            // null.
            EXPECT_EQ(result, nullptr) << "'" << c.given << "' gave '" << result << "'";
        } else {
            ASSERT_NE(result, nullptr) << "'" << c.given << "' was rejected";
            EXPECT_STREQ(result, c.expected) << "'" << c.given << "'";
        }
        // The caller owns the returned string. For a rejected path this frees null, which does
        // nothing.
        free(result);
    }
    EXPECT_EQ(zudiag_archive_normalize_path(nullptr), nullptr);
}

TEST(ArchiveBuffer, MembersReadBackWithTheirAttributes) {
    zudiag_output_reset();
    Region region(1 << 20);
    ASSERT_NE(region.writer, nullptr);
    const std::string text = "first line\nsecond line\n";
    // Gives the empty member a valid address with length 0. That is accepted, while a null pointer
    // is refused below even though its length is 0 too.
    char empty = 0;
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "dir\\notes.txt", text.data(), text.size()),
              0);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "empty.bin", &empty, 0), 0);

    // Refusals: nothing is written for them.
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "null.bin", nullptr, 0), -1);
    EXPECT_EQ(zudiag_archive_add_buffer(nullptr, "x", text.data(), 1), -1);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, nullptr, text.data(), 1), -1);
    // Null arguments are refused without a log line, unlike the two unsafe names that follow. This
    // check has to stand between the two groups to show it.
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "a/../../etc/passwd", text.data(), 1), -1);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "", text.data(), 1), -1);
    EXPECT_EQ(log_text(),
              "zudiag_archive_add_buffer: rejected unsafe archive path 'a/../../etc/passwd'\n"
              "zudiag_archive_add_buffer: rejected unsafe archive path ''\n");

    // The archive must be closed before it is read back, as gzip may hold output until then. The
    // ASSERT on used guards the two byte checks below.
    ASSERT_EQ(region.close(), 0);
    ASSERT_GT(region.used, 0u);
    EXPECT_EQ(region.bytes[0], 0x1f); // gzip magic
    EXPECT_EQ(region.bytes[1], 0x8b);
    bool complete = false;
    std::vector<QdtArchiveMember> members =
        qdt_read_archive(region.bytes.data(), region.used, &complete);
    EXPECT_TRUE(complete);
    // Just the two accepted members: none of the refused adds left a header behind.
    ASSERT_EQ(members.size(), 2u);
    const char *names[] = {"dir/notes.txt", "empty.bin"};
    std::string datas[] = {text, ""};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(members[i].name, names[i]);
        EXPECT_EQ(members[i].size, (int64_t)datas[i].size());
        EXPECT_EQ(members[i].data, datas[i]);
        EXPECT_EQ(members[i].mode, AE_IFREG | 0644);
        // These adds passed no time, and the stored time is then 0 rather than the current one.
        EXPECT_EQ(members[i].mtime, 0);
    }
}

// A plan's members go in in order with their times, log files named as such
// in the diagnostic log, zero bytes kept by their length; the diagnostic log
// member holds the log as it stands when it is written, warnings about the
// members before it included.
TEST(ArchiveMembers, WrittenInOrderWithTheDiagnosticLogAsItStandsThen) {
    zudiag_output_reset();
    zudiag_output("before the pack\n");
    // 17 + 4096 + 18 + 3 = 4134 bytes, with zeros both in the middle and at the end. Code that
    // took the length from strlen would stop after 17, and code that trimmed the tail would lose
    // the last 3.
    const std::string crashed = std::string("before the crash\n") + std::string(4096, '\0') +
                                "after the restart\n" + std::string(3, '\0');
    const std::string errors = "[]";
    // The order matters: the unsafe name stands before the diagnostic log, so its refusal is
    // already logged when that member is written. The last entry has no data of its own; its flag
    // makes the writer take the log's text instead.
    std::vector<zudiag_archive_member> members = {
        member("tracert.json", "{}", 1700000000),
        member("game_logs/crash.log", crashed, 1709647629, true),
        member("game_logs/empty.log", "", 946684800, true),
        member("a/../../escape", "x", 0),
        member("quendaldiagtool_errors.json", errors, 1700000000),
        zudiag_archive_member{"QuendalDiagTool.log", nullptr, 0, 1700000000, false, true, nullptr},
    };
    std::vector<unsigned char> region(1 << 20);
    zudiag_archive_written written;
    // The result is 0 and the archive counts as complete although one name was refused: an unsafe
    // name costs its own member, not the plan.
    ASSERT_EQ(zudiag_archive_write_members(region.data(), region.size(), members.data(),
                                           members.size(), false, &written),
              0);
    EXPECT_TRUE(written.complete);
    const std::string log_then =
        "before the pack\nzudiag_archive_add_buffer: rejected unsafe archive path "
        "'a/../../escape'\n";
    // The log after the write equals the text stored in the member, so writing the members behind
    // the refused one logged nothing further.
    EXPECT_EQ(log_text(), log_then);
    bool complete = false;
    // Only the first written.length bytes are the archive; the rest of the region is unused room.
    std::vector<QdtArchiveMember> read = qdt_read_archive(region.data(), written.length, &complete);
    EXPECT_TRUE(complete);
    struct {
        const char *name;
        std::string data;
        time_t mtime;
    } expected[] = {
        {"tracert.json", "{}", 1700000000},
        {"game_logs/crash.log", crashed, 1709647629},
        {"game_logs/empty.log", "", 946684800},
        {"quendaldiagtool_errors.json", errors, 1700000000},
        {"QuendalDiagTool.log", log_then, 1700000000},
    };
    ASSERT_EQ(read.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < read.size(); i++) {
        EXPECT_EQ(read[i].name, expected[i].name);
        // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of zero bytes; the
        // name is shown instead.
        EXPECT_TRUE(read[i].data == expected[i].data) << expected[i].name;
        EXPECT_EQ(read[i].mtime, expected[i].mtime) << expected[i].name;
        EXPECT_EQ(read[i].mode, AE_IFREG | 0644) << expected[i].name;
    }

    // An empty diagnostic log adds no member.
    zudiag_output_reset();
    // members.back() is the diagnostic log entry, passed here as a plan of one while the log is
    // empty.
    ASSERT_EQ(zudiag_archive_write_members(region.data(), region.size(), &members.back(), 1, false,
                                           &written),
              0);
    EXPECT_TRUE(qdt_read_archive(region.data(), written.length).empty());
}

// Names with bytes of 0x80 and more, valid UTF-8 or not, are stored byte for
// byte, their data follows them, and the members after them are all there:
// with binary names quietly, without them through libarchive's header
// warning, which is logged and is no failure.
TEST(ArchiveNames, AnyBytesOfANameAreKept) {
    std::string cyrillic;
    for (int i = 0; i < 70; i++) {
        cyrillic += "\xd0\xb6"; // 140 bytes: more than a ustar name field holds
    }
    // One valid UTF-8 name, one that is not UTF-8, one too long for the plain header field, and
    // one pure ASCII name as the control that must never cause a warning.
    const std::string names[] = {"caf\xc3\xa9 \xe2\x9c\x93.log", "bad\xff\xfe name.log",
                                 cyrillic + ".log", "plain.log"};
    EXPECT_FALSE(zudiag_archive_name_is_ascii(names[0].c_str()));
    EXPECT_FALSE(zudiag_archive_name_is_ascii(names[1].c_str()));
    EXPECT_TRUE(zudiag_archive_name_is_ascii(names[3].c_str()));
    EXPECT_TRUE(zudiag_archive_name_is_ascii(nullptr));
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary names" : "names converted");
        zudiag_output_reset();
        Region region(1 << 20, binary);
        ASSERT_NE(region.writer, nullptr);
        for (const std::string &name : names) {
            std::string data = "data of " + name + "\n";
            EXPECT_EQ(
                zudiag_archive_add_buffer(region.writer, name.c_str(), data.data(), data.size()), 0)
                << name;
        }
        // The second pass stores the same names behind a directory prefix, giving 4 + 4 = 8
        // members. It also shows that a name that caused a warning does not disturb the members
        // added later.
        for (const std::string &name : names) {
            std::string data = "log " + name;
            EXPECT_EQ(zudiag_archive_add_buffer(region.writer, ("game_logs/" + name).c_str(),
                                                data.data(), data.size()),
                      0)
                << name;
        }
        std::string log = log_text();
        if (binary) {
            EXPECT_EQ(log, "");
        } else {
            // rfind with position 0 tests for a prefix. What follows the colon is not compared, as
            // its wording is not this program's own.
            EXPECT_EQ(log.rfind("zudiag_archive_add_buffer: archive_write_header() warned for " +
                                    names[0] + ": ",
                                0),
                      0u)
                << log;
            // Three names with high bytes, each added twice, give 6 warnings of one line each;
            // plain.log adds none.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
        }
        ASSERT_EQ(region.close(), 0);

        bool complete = false;
        std::vector<QdtArchiveMember> members =
            qdt_read_archive(region.bytes.data(), region.used, &complete);
        EXPECT_TRUE(complete);
        ASSERT_EQ(members.size(), 8u);
        // The first four members come from the first loop and the next four from the second, so i
        // and 4 + i share a name.
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(members[i].name, names[i]);
            EXPECT_EQ(members[i].data, "data of " + names[i] + "\n");
            EXPECT_EQ(members[4 + i].name, "game_logs/" + names[i]);
            EXPECT_EQ(members[4 + i].data, "log " + names[i]);
        }
    }
}

// Python's tarfile, independent of libarchive, reads the same archive.
TEST(ArchiveIndependentReader, PythonTarfileSeesTheSameMembers) {
    char path[] = "/tmp/qdt-archive-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Removed on every way out of the test, early ASSERT returns included.
    struct RemoveOnExit {
        // Borrowed pointer: the array must be declared before the guard, so that it still exists
        // when the destructor unlinks the file.
        const char *path;
        ~RemoveOnExit() {
            unlink(path);
        }
    } remove_archive{path};

    Region region(1 << 22);
    ASSERT_NE(region.writer, nullptr);
    std::string big;
    // Runs until the text reaches 300000 bytes, not for a fixed count. The number in each line
    // makes the lines differ, so lost or swapped blocks would change the digest.
    for (int i = 0; big.size() < 300000; i++) {
        big += "2024-03-05 14:07:09 [info] frame " + std::to_string(i) + " rendered\n";
    }
    const std::string small_text = "ümlaut ✓\n";
    // 3 + 1000 + 5 = 1008 bytes, the size expected of this member below.
    const std::string zeros = std::string("up\n") + std::string(1000, '\0') + "down\n";
    const std::string bad = "not UTF-8\n";
    ASSERT_EQ(zudiag_archive_add_buffer(region.writer, "game_logs/big.log", big.data(), big.size(),
                                        1709647629),
              0);
    ASSERT_EQ(zudiag_archive_add_buffer(region.writer, "game_logs/small.log", small_text.data(),
                                        small_text.size(), 946684799),
              0);
    ASSERT_EQ(zudiag_archive_add_buffer(region.writer, "game_logs/caf\xc3\xa9.log", zeros.data(),
                                        zeros.size()),
              0);
    ASSERT_EQ(
        zudiag_archive_add_buffer(region.writer, "game_logs/bad\xff.log", bad.data(), bad.size()),
        0);
    const char log[] = "zudiag line\n";
    ASSERT_EQ(zudiag_archive_add_buffer(region.writer, "QuendalDiagTool.log", log, strlen(log)), 0);
    ASSERT_EQ(region.close(), 0);
    FILE *out = fopen(path, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(region.bytes.data(), 1, region.used, out), region.used);
    // Closing flushes the stream; the interpreter started below would otherwise read a file cut
    // short.
    fclose(out);

    // Prints one line per member: name, size, mode, time, regular-file flag, length read and
    // digest. Name bytes that do not decode are carried through as surrogates and printed as
    // escapes, so 0xff appears as the four characters \xff and the output stays ASCII.
    const char *script = "import hashlib, sys, tarfile\n"
                         "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
                         "    for m in t.getmembers():\n"
                         "        data = t.extractfile(m).read()\n"
                         "        name = m.name.encode('utf-8', 'surrogateescape').decode('ascii', "
                         "'backslashreplace')\n"
                         "        print(name, m.size, oct(m.mode), int(m.mtime), int(m.isreg()),\n"
                         "              len(data), hashlib.sha256(data).hexdigest())\n";
    // The script travels in an environment variable. The shell expands it inside double quotes as
    // one argument and does not interpret its quotes again, so it needs no escaping. The variable
    // must be set before popen, whose child inherits it.
    std::string command = std::string(ZUDIAG_TEST_PYTHON) + " -c \"$QDT_SCRIPT\" " + path;
    setenv("QDT_SCRIPT", script, 1);
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    size_t n;
    // Reads to end of file before pclose, so the script can finish writing even if its output
    // exceeds what the pipe holds.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    int status = pclose(pipe);
    unsetenv("QDT_SCRIPT");
    EXPECT_EQ(status, 0) << output;

    // A failure returns a message in place of the digest, because ASSERT macros cannot be used in
    // a function that returns a value. The message then shows up as a mismatch in the final
    // comparison.
    auto sha256_of = [](const std::string &data) {
        // Ask the same interpreter for the digest, so the test needs no crypto library.
        char tmp[] = "/tmp/qdt-digest-XXXXXX";
        int tfd = mkstemp(tmp);
        if (tfd < 0) {
            return std::string("mkstemp failed");
        }
        RemoveOnExit remove_tmp{tmp};
        bool written = write(tfd, data.data(), data.size()) == (ssize_t)data.size();
        close(tfd);
        if (!written) {
            return std::string("write failed");
        }
        std::string cmd = std::string(ZUDIAG_TEST_PYTHON) +
                          " -c 'import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],\"rb\")."
                          "read()).hexdigest(),end=\"\")' " +
                          tmp;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            return std::string("popen failed");
        }
        // A SHA-256 digest is 64 hex digits and the script prints no newline after it. The string
        // is built from the count read, so a failed run gives a short or empty digest that cannot
        // match.
        char digest[65] = {0};
        size_t got = fread(digest, 1, 64, p);
        pclose(p);
        return std::string(digest, got);
    };
    std::string small = "ümlaut ✓\n";
    // Fields follow the script's print order. For the third member: size 1008, mode 0o644, time 0
    // as none was given, 1 for a regular file, 1008 bytes read, then the digest. The doubled
    // backslashes stand for the single ones the script prints.
    std::string expected =
        "game_logs/big.log " + std::to_string(big.size()) + " 0o644 1709647629 1 " +
        std::to_string(big.size()) + " " + sha256_of(big) + "\n" + "game_logs/small.log " +
        std::to_string(small.size()) + " 0o644 946684799 1 " + std::to_string(small.size()) + " " +
        sha256_of(small) + "\n" + "game_logs/caf\\xc3\\xa9.log 1008 0o644 0 1 1008 " +
        sha256_of(zeros) + "\n" + "game_logs/bad\\xff.log 10 0o644 0 1 10 " +
        sha256_of("not UTF-8\n") + "\n" + "QuendalDiagTool.log 12 0o644 0 1 12 " + sha256_of(log) +
        "\n";
    EXPECT_EQ(output, expected);
}

TEST(ArchiveFullRegion, TheFailureMarksTheArchiveBrokenAndNothingMoreGoesIn) {
    // 300 KiB against ten members of 50 KiB, 500 KiB in all. The data is random so that
    // compression cannot make it fit, and each member has its own seed so that none repeats an
    // earlier one.
    const size_t capacity = 300 * 1024;
    std::vector<std::string> datas;
    for (unsigned i = 0; i < 10; i++) {
        datas.push_back(qdt_random_bytes(50 * 1024, i + 1));
    }

    // Buffer members: the add that meets the full region reports the archive
    // broken (the member that crossed the limit may be an earlier one).
    {
        zudiag_output_reset();
        Region region(capacity);
        ASSERT_NE(region.writer, nullptr);
        size_t written = 0;
        int result = 0;
        std::string failed_name;
        // Stops at the first refusal, so written counts the accepted adds and failed_name is the
        // member whose add reported the failure. An accepted add is no proof that its bytes
        // reached the region.
        for (size_t i = 0; i < datas.size(); i++) {
            std::string name = "blob" + std::to_string(i) + ".bin";
            result = zudiag_archive_add_buffer(region.writer, name.c_str(), datas[i].data(),
                                               datas[i].size());
            if (result != 0) {
                failed_name = name;
                break;
            }
            written++;
        }
        EXPECT_EQ(result, ZUDIAG_ARCHIVE_BROKEN);
        ASSERT_GT(written, 0u);
        ASSERT_LT(written, datas.size());
        std::string log = log_text();
        // Either message is right: it depends on whether the output that no longer fits is pushed
        // out while the header or the data is being written.
        EXPECT_TRUE(log == "zudiag_archive_add_buffer: archive_write_data() failed for " +
                               failed_name + "\n" ||
                    log == "zudiag_archive_add_buffer: archive_write_header() failed for " +
                               failed_name + "\n")
            << log;
        // Later members are refused at once, and the close writes nothing more:
        // no zero-filled member is closed behind the failed one.
        size_t used_at_failure = region.used;
        // Clears the first failure's line so that the late member's message can be compared alone.
        zudiag_output_reset();
        // One byte of data is refused too: once broken, the writer stays broken whatever the size
        // of the next member.
        EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "late.txt", "x", 1),
                  ZUDIAG_ARCHIVE_BROKEN);
        EXPECT_EQ(log_text(),
                  "zudiag_archive_add_buffer: archive_write_header() failed for late.txt\n");
        EXPECT_EQ(region.close(), ZUDIAG_ARCHIVE_BROKEN);
        EXPECT_EQ(region.used, used_at_failure);
        EXPECT_LE(region.used, capacity);
        ASSERT_GT(region.used, 0u);

        // Preset to the opposite of what is expected, so the check fails if the reader leaves it
        // untouched.
        bool complete = true;
        std::vector<QdtArchiveMember> members =
            qdt_read_archive(region.bytes.data(), region.used, &complete);
        EXPECT_FALSE(complete);
        // Fewer members than were accepted may come back, since the last of them may not have
        // reached the region whole. Those that do must be the first ones, in order and unchanged.
        EXPECT_LE(members.size(), written);
        for (size_t i = 0; i < members.size(); i++) {
            EXPECT_EQ(members[i].name, "blob" + std::to_string(i) + ".bin");
            EXPECT_TRUE(members[i].data == datas[i]) << members[i].name;
        }
    }

    // A plan's log files: the write stops at the member that meets the full
    // region, names it in the log once, and says what gzip had taken by then.
    {
        zudiag_output_reset();
        std::vector<std::string> names;
        std::vector<zudiag_archive_member> members;
        // All names are built before any member is made. A member keeps the pointer from c_str(),
        // and a vector still growing could move its strings and leave earlier members pointing at
        // freed memory.
        for (size_t i = 0; i < datas.size(); i++) {
            names.push_back("game_logs/f" + std::to_string(i) + ".log");
        }
        for (size_t i = 0; i < datas.size(); i++) {
            members.push_back(member(names[i].c_str(), datas[i], 1709647629, true));
        }
        std::vector<unsigned char> region(capacity);
        zudiag_archive_written written;
        // A plan that fails gives -1, not the ZUDIAG_ARCHIVE_BROKEN of a single add; the details
        // are in written.
        EXPECT_EQ(zudiag_archive_write_members(region.data(), capacity, members.data(),
                                               members.size(), false, &written),
                  -1);
        EXPECT_FALSE(written.complete);
        EXPECT_TRUE(written.opened); // the region filled up; the writer had opened
        EXPECT_GT(written.fed, 0);
        EXPECT_GT(written.packed, 0);
        EXPECT_STRNE(written.reason, "");
        std::string log = log_text();
        // Members flagged as log files are logged under a different function name than buffer
        // members. The prefix stops at "archive_write_" so that a failure in the header or in the
        // data both match.
        EXPECT_EQ(log.rfind("zudiag_archive_add_log_array: archive_write_", 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        std::vector<QdtArchiveMember> read = qdt_read_archive(region.data(), written.length);
        for (size_t i = 0; i < read.size(); i++) {
            EXPECT_EQ(read[i].name, names[i]);
            EXPECT_EQ(read[i].mtime, 1709647629);
        }
    }
}

TEST(ArchiveFullRegion, OnlyTheCloseDoesNotFit) {
    // Three members that gzip still holds when the last add returns: the
    // output reaches the region only at the close.
    std::vector<std::string> datas;
    // 3 * 20000 = 60000 bytes of data, far less than in the test above. Larger members could push
    // output into the region during the adds, and the case would no longer be about the close.
    for (unsigned i = 0; i < 3; i++) {
        datas.push_back(qdt_random_bytes(20000, 40 + i));
    }
    // Builds the same archive in a region of the given capacity and returns the result of the
    // close. A failed add is reported apart, as -1 in adds, so the caller can tell which stage ran
    // out of room.
    auto build = [&](size_t capacity, int *adds, std::vector<unsigned char> *bytes) {
        Region region(capacity);
        *adds = 0;
        for (size_t i = 0; i < datas.size(); i++) {
            std::string name = "m" + std::to_string(i);
            if (zudiag_archive_add_buffer(region.writer, name.c_str(), datas[i].data(),
                                          datas[i].size()) != 0) {
                *adds = -1;
            }
        }
        int closed = region.close();
        // Copied after the close, which is what brings used to its final value; before it the
        // output would be missing.
        bytes->assign(region.bytes.begin(), region.bytes.begin() + region.used);
        return closed;
    };
    int adds = 0;
    std::vector<unsigned char> whole;
    // Measures first: a roomy region gives the exact size, which the next two builds use as size -
    // 1 and size.
    ASSERT_EQ(build(1 << 20, &adds, &whole), 0);
    ASSERT_EQ(adds, 0);

    std::vector<unsigned char> cut;
    EXPECT_EQ(build(whole.size() - 1, &adds, &cut), ZUDIAG_ARCHIVE_BROKEN);
    ASSERT_EQ(adds, 0) << "the members no longer fit before the close";
    bool complete = true;
    qdt_read_archive(cut.data(), cut.size(), &complete);
    EXPECT_FALSE(complete);

    // With exactly the room it needs, the same archive is whole.
    std::vector<unsigned char> exact;
    EXPECT_EQ(build(whole.size(), &adds, &exact), 0);
    // The same bytes but the gzip header's time (bytes 4-7), which a second
    // passing between the two builds changes.
    ASSERT_EQ(exact.size(), whole.size());
    std::vector<unsigned char> whole_untimed = whole;
    // Takes the four time bytes from the exact build into a copy of the first, so the comparison
    // covers the remaining bytes. The size ASSERT before it makes sure that both vectors have the
    // same length.
    std::copy(exact.begin() + 4, exact.begin() + 8, whole_untimed.begin() + 4);
    EXPECT_EQ(exact, whole_untimed);
    std::vector<QdtArchiveMember> members = qdt_read_archive(exact.data(), exact.size(), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(members.size(), 3u);
}

TEST(ArchiveOpen, RegionTooSmallStillOpensAndFailsOnWrite) {
    // Opening never writes; the first flush that does not fit fails.
    zudiag_output_reset();
    // 16 bytes cannot hold even an empty gzip file, whose header and trailer take 10 + 8 = 18.
    Region region(16);
    ASSERT_NE(region.writer, nullptr);
    // 200 KiB is enough for output to be flushed during the add itself; a small member would be
    // held back and fail only at the close.
    std::string data = qdt_random_bytes(200 * 1024, 7);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "a.bin", data.data(), data.size()),
              ZUDIAG_ARCHIVE_BROKEN);
    EXPECT_EQ(region.close(), ZUDIAG_ARCHIVE_BROKEN);
    // However much was offered, used stays within the capacity, so a caller can read that many
    // bytes after a failure.
    EXPECT_LE(region.used, 16u);
}
