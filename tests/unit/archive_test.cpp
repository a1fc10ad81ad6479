// Report archive: member-name rule, members read back with libarchive and with
// Python's tarfile, log-file entries with their times, and a region that fills up.
#include "evidence/file_helpers.h"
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

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// A region with its writer; close() finishes the archive and gives its bytes.
struct Region {
    std::vector<unsigned char> bytes;
    size_t used = 0;
    struct archive *writer = nullptr;
    explicit Region(size_t capacity, bool binary_names = false) : bytes(capacity) {
        writer = zudiag_archive_open_memory(bytes.data(), capacity, &used, binary_names);
    }
    // 0 when the region holds the whole archive, ZUDIAG_ARCHIVE_BROKEN otherwise.
    int close() {
        int r = zudiag_archive_finish(writer);
        writer = nullptr;
        return r;
    }
    ~Region() {
        if (writer != nullptr) {
            close();
        }
    }
};

// A log-file entry holding contents by their length (zero bytes included).
cJSON *log_entry(const std::string &contents, const char *modified) {
    cJSON *entry = cJSON_CreateObject();
    char *text = (char *)malloc(contents.size() + 1);
    memcpy(text, contents.data(), contents.size());
    text[contents.size()] = '\0';
    cJSON_AddItemToObject(entry, "contents", cJSON_CreateStringOwned(text));
    if (modified != nullptr) {
        cJSON_AddStringToObject(entry, "modified", modified);
    }
    cJSON_AddNumberToObject(entry, "length", (double)contents.size());
    return entry;
}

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
            EXPECT_EQ(result, nullptr) << "'" << c.given << "' gave '" << result << "'";
        } else {
            ASSERT_NE(result, nullptr) << "'" << c.given << "' was rejected";
            EXPECT_STREQ(result, c.expected) << "'" << c.given << "'";
        }
        free(result);
    }
    EXPECT_EQ(zudiag_archive_normalize_path(nullptr), nullptr);
}

TEST(ArchiveBuffer, MembersReadBackWithTheirAttributes) {
    zudiag_output_reset();
    Region region(1 << 20);
    ASSERT_NE(region.writer, nullptr);
    const std::string text = "first line\nsecond line\n";
    cJSON *json = cJSON_Parse("{\"a\": [1, 2], \"b\": \"x\"}");
    cJSON *holder = cJSON_Parse("{\"payload\": \"payload text\", \"other\": 1}");
    char empty = 0;
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "dir\\notes.txt", text.data(), text.size()),
              0);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "empty.bin", &empty, 0), 0);
    EXPECT_EQ(zudiag_archive_add_printed_json(region.writer, json, "tracert.json"), 0);
    EXPECT_EQ(zudiag_archive_add_payload_string(region.writer, holder, "/payload.txt"), 0);
    char *printed = cJSON_Print(json);
    std::string printed_text = printed;
    cJSON_free(printed);

    // Refusals: nothing is written for them.
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "null.bin", nullptr, 0), -1);
    EXPECT_EQ(zudiag_archive_add_buffer(nullptr, "x", text.data(), 1), -1);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, nullptr, text.data(), 1), -1);
    EXPECT_EQ(zudiag_archive_add_printed_json(region.writer, nullptr, "n.json"), -1);
    EXPECT_EQ(zudiag_archive_add_payload_string(region.writer, json, "p.txt"), -1);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "a/../../etc/passwd", text.data(), 1), -1);
    EXPECT_EQ(zudiag_archive_add_printed_json(region.writer, json, ""), -1);
    EXPECT_EQ(log_text(),
              "zudiag_archive_add_buffer: rejected unsafe archive path 'a/../../etc/passwd'\n"
              "zudiag_archive_add_buffer: rejected unsafe archive path ''\n");
    cJSON_Delete(json);
    cJSON_Delete(holder);

    ASSERT_EQ(region.close(), 0);
    ASSERT_GT(region.used, 0u);
    EXPECT_EQ(region.bytes[0], 0x1f); // gzip magic
    EXPECT_EQ(region.bytes[1], 0x8b);
    bool complete = false;
    std::vector<QdtArchiveMember> members =
        qdt_read_archive(region.bytes.data(), region.used, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(members.size(), 4u);
    const char *names[] = {"dir/notes.txt", "empty.bin", "tracert.json", "payload.txt"};
    std::string datas[] = {text, "", printed_text, "payload text"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(members[i].name, names[i]);
        EXPECT_EQ(members[i].size, (int64_t)datas[i].size());
        EXPECT_EQ(members[i].data, datas[i]);
        EXPECT_EQ(members[i].mode, AE_IFREG | 0644);
        EXPECT_EQ(members[i].mtime, 0);
    }
}

// A name or a text that is not UTF-8 (a log file's name in the errors member,
// a host name in tracert.json) must not make the member invalid JSON.
TEST(ArchiveBuffer, PrintedJsonIsValidUtf8) {
    Region region(1 << 20);
    cJSON *errors = cJSON_CreateObject();
    cJSON_AddStringToObject(errors, "game_logs/raw\xff\xfe.log", "cut \xc3(\xe2\x9c\x93");
    ASSERT_EQ(zudiag_archive_add_printed_json(region.writer, errors, "errors.json"), 0);
    cJSON_Delete(errors);
    ASSERT_EQ(region.close(), 0);
    std::vector<QdtArchiveMember> members = qdt_read_archive(region.bytes.data(), region.used);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].data, "{\n\t\"game_logs/raw\xEF\xBF\xBD\xEF\xBF\xBD.log\":\t"
                               "\"cut \xEF\xBF\xBD(\xe2\x9c\x93\"\n}");
}

TEST(ArchiveLogArray, EntriesWithPrefixTimesAndSkips) {
    zudiag_output_reset();
    Region region(1 << 20);
    ASSERT_NE(region.writer, nullptr);
    cJSON *entries = cJSON_CreateObject();
    cJSON_AddItemToObject(entries, "x.log", log_entry("x contents\n", "2024-03-05T14:07:09Z"));
    cJSON_AddItemToObject(entries, "bad.log", cJSON_CreateString("not an object"));
    cJSON_AddItemToObject(entries, "../x", log_entry("escape", "2024-03-05T14:07:09Z"));
    cJSON_AddItemToObject(entries, "nomtime.log", log_entry("n", ""));
    cJSON_AddItemToObject(entries, "garbled.log", log_entry("g", "yesterday"));
    cJSON_AddItemToObject(entries, "epoch.log", log_entry("e", "1970-01-01T00:00:00Z"));
    cJSON_AddItemToObject(entries, "noz.log", log_entry("z", "2001-09-09T01:46:40"));
    cJSON_AddItemToObject(entries, "empty.log", log_entry("", "2000-01-01T00:00:00Z"));
    cJSON *numeric = cJSON_CreateObject();
    cJSON_AddNumberToObject(numeric, "contents", 5);
    cJSON_AddItemToObject(entries, "number.log", numeric);
    cJSON *upper = cJSON_CreateObject();
    cJSON_AddStringToObject(upper, "CONTENTS", "upper");
    cJSON_AddStringToObject(upper, "Modified", "2020-02-29T23:59:59Z");
    cJSON_AddItemToObject(entries, "upper.log", upper);
    cJSON_AddItemToObject(entries, "sub\\deep.log", log_entry("d", nullptr));
    cJSON_AddItemToObject(entries, "edge.log", log_entry("m", "-2147483648--2147483648-1T0:0:0Z"));

    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, entries, "game_logs", timegm), 1);
    EXPECT_EQ(log_text(),
              "zudiag_archive_add_log_array: skipping malformed entry #1 in game_logs\n"
              "zudiag_archive_add_log_array: rejected unsafe path '../x'\n"
              "zudiag_archive_add_log_array: skipping malformed entry #8 in game_logs\n");

    // Null prefix: keys become top-level members; the label is "(root)".
    zudiag_output_reset();
    cJSON *root_entries = cJSON_CreateObject();
    cJSON_AddItemToObject(root_entries, "a.log", log_entry("a", "2024-01-01T00:00:00Z"));
    cJSON_AddItemToObject(root_entries, "b.log", cJSON_CreateNull());
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, root_entries, nullptr, timegm), 1);
    EXPECT_EQ(log_text(), "zudiag_archive_add_log_array: skipping malformed entry #1 in (root)\n");
    // An empty prefix gives an empty label.
    zudiag_output_reset();
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, root_entries, "", timegm), 1);
    EXPECT_EQ(log_text(), "zudiag_archive_add_log_array: skipping malformed entry #1 in \n");

    // Entries handed over as an array have no keys: each one is malformed.
    zudiag_output_reset();
    cJSON *array = cJSON_CreateArray();
    cJSON_AddItemToArray(array, log_entry("a", ""));
    cJSON_AddItemToArray(array, log_entry("b", ""));
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, array, "launcher_logs", timegm), 1);
    EXPECT_EQ(log_text(),
              "zudiag_archive_add_log_array: skipping malformed entry #0 in launcher_logs\n"
              "zudiag_archive_add_log_array: skipping malformed entry #1 in launcher_logs\n");

    // Nothing to add, and refused arguments.
    cJSON *none = cJSON_CreateObject();
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, none, "p", timegm), 0);
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, none, "p", nullptr), -1);
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, nullptr, "p", timegm), -1);
    EXPECT_EQ(zudiag_archive_add_log_array(nullptr, entries, "p", timegm), -1);

    // Entries made by the evidence helpers round-trip their time.
    cJSON *made = cJSON_CreateObject();
    char *owned = strdup("made by the helper\n");
    ASSERT_EQ(
        zudiag_posix_add_owned_file_entry(made, "helper.log", owned, strlen(owned), 1700000000), 0);
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, made, "launcher_logs", timegm), 0);
    for (cJSON *j : {entries, root_entries, array, none, made}) {
        cJSON_Delete(j);
    }

    ASSERT_EQ(region.close(), 0);
    std::vector<QdtArchiveMember> members = qdt_read_archive(region.bytes.data(), region.used);
    struct {
        const char *name;
        const char *data;
        time_t mtime;
    } expected[] = {
        {"game_logs/x.log", "x contents\n", 1709647629},
        {"game_logs/nomtime.log", "n", 0},
        {"game_logs/garbled.log", "g", 0},
        {"game_logs/epoch.log", "e", 0},
        {"game_logs/noz.log", "z", 1000000000},
        {"game_logs/empty.log", "", 946684800},
        {"game_logs/upper.log", "upper", 1583020799},
        {"game_logs/sub/deep.log", "d", 0},
        {"game_logs/edge.log", "m", 0},
        {"a.log", "a", 1704067200},
        {"a.log", "a", 1704067200},
        {"launcher_logs/helper.log", "made by the helper\n", 1700000000},
    };
    ASSERT_EQ(members.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(members[i].name, expected[i].name);
        EXPECT_EQ(members[i].data, expected[i].data) << expected[i].name;
        EXPECT_EQ(members[i].size, (int64_t)strlen(expected[i].data)) << expected[i].name;
        EXPECT_EQ(members[i].mtime, expected[i].mtime) << expected[i].name;
        EXPECT_EQ(members[i].mode, AE_IFREG | 0644) << expected[i].name;
    }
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
        cJSON *entries = cJSON_CreateObject();
        for (const std::string &name : names) {
            cJSON_AddItemToObject(entries, name.c_str(), log_entry("log " + name, ""));
        }
        EXPECT_EQ(zudiag_archive_add_log_array(region.writer, entries, "game_logs", timegm), 0);
        cJSON_Delete(entries);
        std::string log = log_text();
        if (binary) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(log.rfind("zudiag_archive_add_buffer: archive_write_header() warned for " +
                                    names[0] + ": ",
                                0),
                      0u)
                << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
        }
        ASSERT_EQ(region.close(), 0);

        bool complete = false;
        std::vector<QdtArchiveMember> members =
            qdt_read_archive(region.bytes.data(), region.used, &complete);
        EXPECT_TRUE(complete);
        ASSERT_EQ(members.size(), 8u);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(members[i].name, names[i]);
            EXPECT_EQ(members[i].data, "data of " + names[i] + "\n");
            EXPECT_EQ(members[4 + i].name, "game_logs/" + names[i]);
            EXPECT_EQ(members[4 + i].data, "log " + names[i]);
        }
    }
}

// A log with runs of zero bytes (after a crash, say) is archived whole, by its
// length; a cut entry keeps the last bytes of its contents.
TEST(ArchiveLogTails, ZeroBytesAndCutsKeepTheFileBytes) {
    zudiag_output_reset();
    Region region(1 << 20);
    ASSERT_NE(region.writer, nullptr);
    const std::string crashed = std::string("before the crash\n") + std::string(4096, '\0') +
                                "after the restart\n" + std::string(3, '\0');
    cJSON *entries = cJSON_CreateObject();
    cJSON_AddItemToObject(entries, "crash.log", log_entry(crashed, "2024-03-05T14:07:09Z"));
    cJSON_AddItemToObject(entries, "long.log", log_entry("0123456789", "2024-03-05T14:07:09Z"));
    cJSON_AddItemToObject(entries, "short.log", log_entry("abc", ""));
    cJSON_AddItemToObject(entries, "empty.log", log_entry("", ""));
    cJSON_AddItemToObject(entries, "gone.log", log_entry("xyz", ""));

    // Whole, then cut: 10 bytes to their last 4, 3 bytes kept whole under a
    // larger limit, crash.log to its last 25; gone.log cut to nothing stays out.
    EXPECT_EQ(zudiag_archive_add_log_array(region.writer, entries, "game_logs", timegm), 0);
    const size_t keep[] = {25, 4, 100, 0, 0};
    EXPECT_EQ(zudiag_archive_add_log_tails(region.writer, entries, "cut", timegm, keep), 0);
    cJSON_Delete(entries);
    EXPECT_EQ(log_text(), "");
    ASSERT_EQ(region.close(), 0);

    std::vector<QdtArchiveMember> members = qdt_read_archive(region.bytes.data(), region.used);
    struct {
        const char *name;
        std::string data;
    } expected[] = {
        {"game_logs/crash.log", crashed},
        {"game_logs/long.log", "0123456789"},
        {"game_logs/short.log", "abc"},
        {"game_logs/empty.log", ""},
        {"game_logs/gone.log", "xyz"},
        {"cut/crash.log", crashed.substr(crashed.size() - 25)},
        {"cut/long.log", "6789"},
        {"cut/short.log", "abc"},
        {"cut/empty.log", ""},
    };
    ASSERT_EQ(members.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < members.size(); i++) {
        EXPECT_EQ(members[i].name, expected[i].name);
        EXPECT_TRUE(members[i].data == expected[i].data) << expected[i].name;
        EXPECT_EQ(members[i].size, (int64_t)expected[i].data.size()) << expected[i].name;
    }
    EXPECT_EQ(members[5].mtime, 1709647629);
}

// Python's tarfile, independent of libarchive, reads the same archive.
TEST(ArchiveIndependentReader, PythonTarfileSeesTheSameMembers) {
    char path[] = "/tmp/qdt-archive-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Removed on every way out of the test, early ASSERT returns included.
    struct RemoveOnExit {
        const char *path;
        ~RemoveOnExit() {
            unlink(path);
        }
    } remove_archive{path};

    Region region(1 << 22);
    ASSERT_NE(region.writer, nullptr);
    std::string big;
    for (int i = 0; big.size() < 300000; i++) {
        big += "2024-03-05 14:07:09 [info] frame " + std::to_string(i) + " rendered\n";
    }
    cJSON *entries = cJSON_CreateObject();
    cJSON_AddItemToObject(entries, "big.log", log_entry(big.c_str(), "2024-03-05T14:07:09Z"));
    cJSON_AddItemToObject(entries, "small.log", log_entry("ümlaut ✓\n", "1999-12-31T23:59:59Z"));
    const std::string zeros = std::string("up\n") + std::string(1000, '\0') + "down\n";
    cJSON_AddItemToObject(entries, "caf\xc3\xa9.log", log_entry(zeros, ""));
    cJSON_AddItemToObject(entries, "bad\xff.log", log_entry("not UTF-8\n", ""));
    ASSERT_EQ(zudiag_archive_add_log_array(region.writer, entries, "game_logs", timegm), 0);
    cJSON_Delete(entries);
    const char log[] = "zudiag line\n";
    ASSERT_EQ(zudiag_archive_add_buffer(region.writer, "QuendalDiagTool.log", log, strlen(log)), 0);
    ASSERT_EQ(region.close(), 0);
    FILE *out = fopen(path, "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(fwrite(region.bytes.data(), 1, region.used, out), region.used);
    fclose(out);

    const char *script = "import hashlib, sys, tarfile\n"
                         "with tarfile.open(sys.argv[1], 'r:gz') as t:\n"
                         "    for m in t.getmembers():\n"
                         "        data = t.extractfile(m).read()\n"
                         "        name = m.name.encode('utf-8', 'surrogateescape').decode('ascii', "
                         "'backslashreplace')\n"
                         "        print(name, m.size, oct(m.mode), int(m.mtime), int(m.isreg()),\n"
                         "              len(data), hashlib.sha256(data).hexdigest())\n";
    std::string command = std::string(ZUDIAG_TEST_PYTHON) + " -c \"$QDT_SCRIPT\" " + path;
    setenv("QDT_SCRIPT", script, 1);
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    int status = pclose(pipe);
    unsetenv("QDT_SCRIPT");
    EXPECT_EQ(status, 0) << output;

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
        char digest[65] = {0};
        size_t got = fread(digest, 1, 64, p);
        pclose(p);
        return std::string(digest, got);
    };
    std::string small = "ümlaut ✓\n";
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
        EXPECT_TRUE(log == "zudiag_archive_add_buffer: archive_write_data() failed for " +
                               failed_name + "\n" ||
                    log == "zudiag_archive_add_buffer: archive_write_header() failed for " +
                               failed_name + "\n")
            << log;
        // Later members are refused at once, and the close writes nothing more:
        // no zero-filled member is closed behind the failed one.
        size_t used_at_failure = region.used;
        zudiag_output_reset();
        EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "late.txt", "x", 1),
                  ZUDIAG_ARCHIVE_BROKEN);
        EXPECT_EQ(log_text(),
                  "zudiag_archive_add_buffer: archive_write_header() failed for late.txt\n");
        EXPECT_EQ(region.close(), ZUDIAG_ARCHIVE_BROKEN);
        EXPECT_EQ(region.used, used_at_failure);
        EXPECT_LE(region.used, capacity);
        ASSERT_GT(region.used, 0u);

        bool complete = true;
        std::vector<QdtArchiveMember> members =
            qdt_read_archive(region.bytes.data(), region.used, &complete);
        EXPECT_FALSE(complete);
        EXPECT_LE(members.size(), written);
        for (size_t i = 0; i < members.size(); i++) {
            EXPECT_EQ(members[i].name, "blob" + std::to_string(i) + ".bin");
            EXPECT_TRUE(members[i].data == datas[i]) << members[i].name;
        }
    }

    // Log-file entries: the operation stops at the entry that meets the full
    // region, names it in the log and reports the archive broken.
    {
        zudiag_output_reset();
        Region region(capacity);
        ASSERT_NE(region.writer, nullptr);
        cJSON *entries = cJSON_CreateObject();
        for (size_t i = 0; i < datas.size(); i++) {
            cJSON_AddItemToObject(entries, ("f" + std::to_string(i) + ".log").c_str(),
                                  log_entry(datas[i], "2024-03-05T14:07:09Z"));
        }
        EXPECT_EQ(zudiag_archive_add_log_array(region.writer, entries, "game_logs", timegm),
                  ZUDIAG_ARCHIVE_BROKEN);
        cJSON_Delete(entries);
        std::string log = log_text();
        EXPECT_EQ(log.rfind("zudiag_archive_add_log_array: archive_write_", 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(region.close(), ZUDIAG_ARCHIVE_BROKEN);
        std::vector<QdtArchiveMember> members = qdt_read_archive(region.bytes.data(), region.used);
        for (size_t i = 0; i < members.size(); i++) {
            EXPECT_EQ(members[i].name, "game_logs/f" + std::to_string(i) + ".log");
            EXPECT_EQ(members[i].mtime, 1709647629);
        }
    }
}

TEST(ArchiveFullRegion, OnlyTheCloseDoesNotFit) {
    // Three members that gzip still holds when the last add returns: the
    // output reaches the region only at the close.
    std::vector<std::string> datas;
    for (unsigned i = 0; i < 3; i++) {
        datas.push_back(qdt_random_bytes(20000, 40 + i));
    }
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
        bytes->assign(region.bytes.begin(), region.bytes.begin() + region.used);
        return closed;
    };
    int adds = 0;
    std::vector<unsigned char> whole;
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
    std::copy(exact.begin() + 4, exact.begin() + 8, whole_untimed.begin() + 4);
    EXPECT_EQ(exact, whole_untimed);
    std::vector<QdtArchiveMember> members = qdt_read_archive(exact.data(), exact.size(), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(members.size(), 3u);
}

TEST(ArchiveOpen, RegionTooSmallStillOpensAndFailsOnWrite) {
    // Opening never writes; the first flush that does not fit fails.
    zudiag_output_reset();
    Region region(16);
    ASSERT_NE(region.writer, nullptr);
    std::string data = qdt_random_bytes(200 * 1024, 7);
    EXPECT_EQ(zudiag_archive_add_buffer(region.writer, "a.bin", data.data(), data.size()),
              ZUDIAG_ARCHIVE_BROKEN);
    EXPECT_EQ(region.close(), ZUDIAG_ARCHIVE_BROKEN);
    EXPECT_LE(region.used, 16u);
}

} // namespace
