// Whole-file reading limits, log-file entries and their ownership, and the
// single-value readers.
#include "evidence/file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A private temporary directory, removed with its files at the end.
class FileHelpersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/qdt-file-helpers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Returns the path so that a call can stand directly in a reader's argument list. The data is
    // written by size, which keeps zero bytes, and an existing file of that name is replaced.
    std::string write(const char *name, const std::string &data) {
        std::string path = dir_ + "/" + name;
        FILE *file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            fwrite(data.data(), 1, data.size(), file);
            fclose(file);
        }
        return path;
    }
    // A sparse file of the given size: cheap to create, reads as zero bytes.
    std::string sparse(const char *name, off_t size) {
        std::string path = dir_ + "/" + name;
        // O_TRUNC lets a test use one name again with another size without old contents showing
        // through.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
        return path;
    }
    std::string dir_;
};

// Reads path and checks the outputs are reset when the result is not 1.
int read_checked(const std::string &path, char **buffer, size_t *length) {
    *buffer = reinterpret_cast<char *>(0x1);
    *length = 77;
    int result = zudiag_posix_read_entire_file(path.c_str(), buffer, length);
    // The reader gives 1 for contents, 0 for a missing file and -1 for a failure or refusal. The
    // junk values set beforehand prove that it clears both outputs itself. After a 1 the caller
    // must free the buffer.
    if (result != 1) {
        EXPECT_EQ(*buffer, nullptr);
        EXPECT_EQ(*length, 0u);
    }
    return result;
}

TEST_F(FileHelpersTest, ReadsSmallFilesWholeAndReportsMissingOnes) {
    std::string data(5000, 'x');
    // A running alphabet makes a lost, doubled or shifted piece visible, which a single repeated
    // letter would hide.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (char)('a' + i % 26);
    }
    data[100] = '\0'; // a zero byte does not end the read
    struct Case {
        std::string path;
        int result;
        std::string contents;
    } cases[] = {
        {write("empty", ""), 1, ""},
        {write("5000", data), 1, data},
        {dir_ + "/missing", 0, ""},
        {dir_, -1, ""}, // a directory opens but cannot be read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *buffer;
        size_t length;
        ASSERT_EQ(read_checked(c.path, &buffer, &length), c.result);
        if (c.result == 1) {
            ASSERT_EQ(length, c.contents.size());
            // Built with the length, because the zero byte at 100 would otherwise end the
            // comparison early.
            EXPECT_EQ(std::string(buffer, length), c.contents);
            // One byte behind the contents is always zero and not counted, so text can be used as
            // a C string. This holds for the empty file too, which gives a real buffer of length
            // 0.
            EXPECT_EQ(buffer[length], '\0');
            free(buffer);
        }
    }
    // The length destination is optional; path and buffer are not.
    char *buffer = nullptr;
    ASSERT_EQ(zudiag_posix_read_entire_file(cases[1].path.c_str(), &buffer, nullptr), 1);
    EXPECT_EQ(memcmp(buffer, data.data(), data.size()), 0);
    free(buffer);
    size_t length = 5;
    // Missing arguments give -1, so they cannot be mistaken for the 0 of a file that does not
    // exist.
    EXPECT_EQ(zudiag_posix_read_entire_file(nullptr, &buffer, &length), -1);
    EXPECT_EQ(zudiag_posix_read_entire_file(cases[1].path.c_str(), nullptr, &length), -1);
}

TEST_F(FileHelpersTest, DescriptorIsReadFromWhereItStands) {
    // The explicit 7 keeps the part after the zero byte, which the plain string constructor would
    // drop.
    std::string path = write("seven", std::string("abc\0efg", 7));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reading starts at the current offset and does not rewind: two of the seven bytes are skipped
    // and five remain.
    ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
    char *buffer = nullptr;
    size_t length = 0;
    ASSERT_EQ(zudiag_posix_read_entire_fd(fd, &buffer, &length), 1);
    EXPECT_EQ(std::string(buffer, length), std::string("c\0efg", 5));
    EXPECT_EQ(buffer[length], '\0');
    free(buffer);
    close(fd);
    // A closed descriptor cannot be read; a missing destination is refused.
    buffer = reinterpret_cast<char *>(0x1);
    length = 9;
    // The descriptor number is stale now, so reading it fails, and the failure must clear the junk
    // in both outputs.
    EXPECT_EQ(zudiag_posix_read_entire_fd(fd, &buffer, &length), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(zudiag_posix_read_entire_fd(-1, &buffer, nullptr), -1);
    EXPECT_EQ(zudiag_posix_read_entire_fd(0, nullptr, &length), -1);
}

TEST_F(FileHelpersTest, LargestReadableFileIsTwoBytesUnderTheLimit) {
    // The limit is 268435456 bytes, or 256 MiB, so the largest accepted size is 268435454.
    const off_t largest = (off_t)ZUDIAG_READ_ENTIRE_FILE_LIMIT - 2;
    ASSERT_EQ(largest, 268435454);
    std::string path = sparse("big", largest);
    char *buffer;
    size_t length;
    ASSERT_EQ(read_checked(path, &buffer, &length), 1);
    EXPECT_EQ(length, (size_t)largest);
    // The file is all zeros, so only its two ends and the added terminator are looked at.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[length - 1], '\0');
    EXPECT_EQ(buffer[length], '\0');
    free(buffer);

    // One byte more, and far more, are refused whole.
    for (off_t size : {largest + 1, (off_t)8 << 30}) {
        SCOPED_TRACE(size);
        // The sizes are 268435455 and 8589934592. The cast to off_t comes before the shift because
        // 8 << 30 does not fit in an int. Being sparse, even the 8 GiB file takes next to no disk
        // space.
        path = sparse("big", size);
        EXPECT_EQ(read_checked(path, &buffer, &length), -1);
    }
}

TEST_F(FileHelpersTest, StreamsOfUnknownSizeGrowTheirBufferUpToTheLimit) {
    // A pipe has no size to learn: the buffer starts small and doubles, and
    // the limit holds even though no size was known up front.
    struct Case {
        // Three times the initial buffer plus 5 is more than one doubling can hold, so a second is
        // needed and the data ends partway through the buffer. The other two sizes stand on either
        // side of the limit.
        size_t size;
        int result;
    } cases[] = {
        {3 * ZUDIAG_READ_ENTIRE_FILE_INITIAL + 5, 1},
        {ZUDIAG_READ_ENTIRE_FILE_LIMIT - 2, 1},
        {ZUDIAG_READ_ENTIRE_FILE_LIMIT - 1, -1},
    };
    // The stream repeats this block, so every byte's place can be checked.
    std::string block(1 << 20, 'q');
    // One odd byte per block of 1 MiB gives the stream a position mark, so data that slipped by a
    // few bytes no longer matches.
    block[4096] = 'w';
    std::string path = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The writer needs its own thread: opening a FIFO waits for the other end, and a pipe
        // holds far less than the larger streams. The lambda uses path, block and the case by
        // reference, which is sound because it is joined before they go away.
        std::thread writer([&] {
            int fd = open(path.c_str(), O_WRONLY);
            if (fd < 0) {
                return;
            }
            fcntl(fd, F_SETPIPE_SZ, 1 << 20); // fewer round trips; fine if refused
            size_t done = 0;
            while (done < c.size) {
                size_t at = done % block.size();
                // Stops at the end of the block or of the stream, whichever comes first, so the
                // next write starts again at the right place in the block.
                size_t want = std::min(block.size() - at, c.size - done);
                // The leading colons are needed because the fixture's own write would otherwise be
                // found first.
                ssize_t n = ::write(fd, block.data() + at, want);
                if (n <= 0) {
                    break;
                }
                // A pipe may take less than was offered, so progress counts what was really
                // written.
                done += (size_t)n;
            }
            // Closing the last write end is what gives the reader its end of file; without it the
            // read would go on waiting.
            close(fd);
        });
        char *buffer;
        size_t length;
        int result = read_checked(path, &buffer, &length);
        // Joined before the result is asserted: a failing ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        writer.join();
        ASSERT_EQ(result, c.result);
        if (result == 1) {
            ASSERT_EQ(length, c.size);
            // Compares block by block, with a shorter last piece. For the largest stream that is
            // 255 full blocks and one of 1048574 bytes.
            for (size_t at = 0; at < length; at += block.size()) {
                ASSERT_EQ(memcmp(buffer + at, block.data(), std::min(block.size(), length - at)), 0)
                    << "at " << at;
            }
            EXPECT_EQ(buffer[length], '\0');
            free(buffer);
        }
    }
}

TEST(TimeFormat, FormatsUtcTimes) {
    char buffer[32];
    // The result counts the 20 characters without the terminator, so 21 bytes are the least that
    // will do.
    EXPECT_EQ(zudiag_posix_format_iso8601_utc(0, buffer, sizeof buffer), 20u);
    EXPECT_STREQ(buffer, "1970-01-01T00:00:00Z");
    EXPECT_EQ(zudiag_posix_format_iso8601_utc(-1, buffer, sizeof buffer), 20u);
    EXPECT_STREQ(buffer, "1969-12-31T23:59:59Z");
    // So many seconds lead to a year that struct tm cannot hold. The result is 0 and an empty
    // string, not leftovers from the call before.
    EXPECT_EQ(zudiag_posix_format_iso8601_utc(INT64_MAX, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(zudiag_posix_format_iso8601_utc(0, buffer, 20), 0u); // no room for the terminator
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(zudiag_posix_format_iso8601_utc(0, nullptr, 32), 0u);
}

TEST(FileReadersTest, TrimsWhiteSpaceAndQuotes) {
    // With quotes set, one leading quote is dropped, so ''a keeps its second, but a trailing run
    // of quotes and white space goes as a whole, as in x"". The two kinds need not pair up. Two
    // quotes alone leave one, and a single quote leaves nothing.
    struct Case {
        const char *in;
        int quotes;
        const char *out;
    } cases[] = {
        {"  value \t\n", 0, "value"},
        {" \"value\" ", 0, "\"value\""},
        {" \"value\" ", 1, "value"},
        {"'va\"l' \"'", 1, "va\"l"},
        {"\"", 1, ""},
        {"x\"\"", 1, "x"},
        {"\"\"", 1, "\""},
        {"   ", 1, ""},
        {"a'", 1, "a"},
        {"''a", 1, "'a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Trimming works in place, so each case is copied from its literal into writable memory
        // first.
        char text[32];
        snprintf(text, sizeof text, "%s", c.in);
        zudiag_posix_trim_string(text, c.quotes);
        EXPECT_STREQ(text, c.out);
    }
    zudiag_posix_trim_string(nullptr, 1);
}

TEST_F(FileHelpersTest, SingleValueReaders) {
    char buffer[16];
    // Only the first line counts as the value; "second" must not turn up in any result.
    std::string simple = write("simple", "  \"Some Value\"  \nsecond\n");
    EXPECT_EQ(zudiag_posix_try_simple_file(simple.c_str(), buffer, sizeof buffer, 1), 1);
    EXPECT_STREQ(buffer, "Some Value");
    EXPECT_EQ(zudiag_posix_try_simple_file(simple.c_str(), buffer, sizeof buffer, 0), 1);
    EXPECT_STREQ(buffer, "\"Some Value\"");
    // The line is cut before it is trimmed: 5 characters fit, namely two spaces, the quote, S and
    // o, and trimming then leaves "So with its quote.
    EXPECT_EQ(zudiag_posix_try_simple_file(simple.c_str(), buffer, 6, 0), 1);
    EXPECT_STREQ(buffer, "\"So");
    // A value that is empty after trimming counts as not found, the same as an empty file.
    EXPECT_EQ(zudiag_posix_try_simple_file(write("blank", "  \n").c_str(), buffer, 16, 0), 0);
    EXPECT_EQ(zudiag_posix_try_simple_file(write("none", "").c_str(), buffer, 16, 0), 0);

    // NAMES checks that the whole key has to match, and the second NAME that the first match wins.
    std::string kv = write("kv", "NAMES=no\nNAME=\"Debian GNU/Linux\"\nNAME=second\nEMPTY= \n");
    EXPECT_EQ(zudiag_posix_try_keyvalue_file(kv.c_str(), "NAME", buffer, sizeof buffer, 1), 1);
    // Here too the cut comes first. 15 characters fit, the opening quote among them, and removing
    // it leaves 14.
    EXPECT_STREQ(buffer, "Debian GNU/Lin");
    EXPECT_EQ(zudiag_posix_try_keyvalue_file(kv.c_str(), "EMPTY", buffer, sizeof buffer, 1), 0);
    EXPECT_EQ(zudiag_posix_try_keyvalue_file(kv.c_str(), "ID", buffer, sizeof buffer, 1), 0);

    unsigned int hex = 0;
    int integer = 0;
    unsigned int uinteger = 0;
    unsigned long long big = 0;
    double real = 0;
    EXPECT_EQ(zudiag_posix_try_read_hex_file(write("hex", "0x1aF\n").c_str(), &hex), 1);
    EXPECT_EQ(hex, 0x1afu);
    EXPECT_EQ(zudiag_posix_try_read_int_file(write("int", " -42\n").c_str(), &integer), 1);
    EXPECT_EQ(integer, -42);
    // Above 2147483647, the largest int, so this fails if the text is read as a signed number.
    EXPECT_EQ(zudiag_posix_try_read_uint_file(write("uint", "4000000000").c_str(), &uinteger), 1);
    EXPECT_EQ(uinteger, 4000000000u);
    // The largest 64-bit value, which a detour through a signed type or a double would change.
    EXPECT_EQ(zudiag_posix_try_read_uint64_file(write("u64", "18446744073709551615").c_str(), &big),
              1);
    EXPECT_EQ(big, 18446744073709551615ull);
    EXPECT_EQ(zudiag_posix_try_read_double_file(write("double", "2.5").c_str(), &real), 1);
    EXPECT_DOUBLE_EQ(real, 2.5);
    // Text without a number gives 0 and is not taken for the value zero.
    EXPECT_EQ(zudiag_posix_try_read_int_file(write("text", "abc").c_str(), &integer), 0);

    // This reader keeps the digits as text, so leading zeros survive. The prefix goes in either
    // case, along with the white space around it; a prefix without digits, as below, is no value.
    EXPECT_EQ(zudiag_posix_try_read_hex_string_file(write("hs", " 0X 00ff \n").c_str(), buffer,
                                                    sizeof buffer),
              1);
    EXPECT_STREQ(buffer, "00ff");
    EXPECT_EQ(zudiag_posix_try_read_hex_string_file(write("hs0", "0x\n").c_str(), buffer, 16), 0);

    // Missing file, destination or room.
    std::string missing = dir_ + "/missing";
    // Unlike the whole-file reader, these report a missing file and a bad argument alike with 0,
    // so a caller has one result to test for.
    EXPECT_EQ(zudiag_posix_try_simple_file(missing.c_str(), buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(zudiag_posix_try_simple_file(simple.c_str(), buffer, 0, 0), 0);
    EXPECT_EQ(zudiag_posix_try_simple_file(nullptr, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(zudiag_posix_try_keyvalue_file(missing.c_str(), "NAME", buffer, 16, 0), 0);
    EXPECT_EQ(zudiag_posix_try_keyvalue_file(kv.c_str(), nullptr, buffer, 16, 0), 0);
    EXPECT_EQ(zudiag_posix_try_read_hex_file(missing.c_str(), &hex), 0);
    EXPECT_EQ(zudiag_posix_try_read_uint64_file(simple.c_str(), nullptr), 0);
    EXPECT_EQ(zudiag_posix_try_read_double_file(nullptr, &real), 0);
    EXPECT_EQ(zudiag_posix_try_read_hex_string_file(missing.c_str(), buffer, 16), 0);
}

} // namespace
