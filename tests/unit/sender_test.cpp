// Report identifier, random source and the archive file.
#include "frame/output_log.h"
#include "frame/runtime_args.h"
#include "report/sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string temp_dir() {
    char pattern[] = "/tmp/zudiag_sender_test.XXXXXX";
    char *dir = mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir != nullptr ? dir : "/tmp";
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// The options of a run given -output path.
zudiag_runtime_args output_to(const std::string &path) {
    zudiag_runtime_args options;
    strncpy(options.outputPath, path.c_str(), sizeof options.outputPath - 1);
    return options;
}

} // namespace

TEST(ReportId, WordsInLittleEndianOrderWithVersionAndVariant) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; i++) {
        bytes[i] = (unsigned char)i;
    }
    char id[ZUDIAG_REPORT_ID_SIZE];
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "03020100070605040b0a09080f0e0d0c");
    zudiag_report_id_set_version_bits(bytes);
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "03020100074605040b0a09880f0e0d0c");
    EXPECT_STRNE(id, "000102030405460788090a0b0c0d0e0f");
    for (size_t i = 32; i < sizeof id; i++) {
        EXPECT_EQ(id[i], '\0');
    }

    // Any bytes: version digit 4 at the eleventh place, variant 8 to b at the 23rd.
    memset(bytes, 0xff, sizeof bytes);
    zudiag_report_id_set_version_bits(bytes);
    zudiag_report_id_format(bytes, id);
    EXPECT_STREQ(id, "ffffffffff4fffffffffffbfffffffff");
    EXPECT_EQ(id[10], '4');
    EXPECT_EQ(id[22], 'b');
}

TEST(ReportId, RandomSourceMustDeliverSixteenBytes) {
    std::string dir = temp_dir();
    const char *saved = g_zudiagRandomSourcePath;
    unsigned char bytes[16];

    std::string exact = dir + "/exact";
    write_file(exact, "0123456789abcdefXYZ");
    g_zudiagRandomSourcePath = exact.c_str();
    EXPECT_EQ(zudiag_report_id_read_random(bytes), 0);
    EXPECT_EQ(memcmp(bytes, "0123456789abcdef", 16), 0);

    std::string shortfile = dir + "/short";
    write_file(shortfile, "0123456789");
    g_zudiagRandomSourcePath = shortfile.c_str();
    EXPECT_EQ(zudiag_report_id_read_random(bytes), -1);

    std::string missing = dir + "/missing";
    g_zudiagRandomSourcePath = missing.c_str();
    EXPECT_EQ(zudiag_report_id_read_random(bytes), -1);

    // The sender stops with status 2 before it builds anything, whether the
    // source is missing or short.
    const zudiag_run_evidence evidence;
    std::string empty = dir + "/empty";
    write_file(empty, "");
    for (const std::string &source : {shortfile, missing, empty}) {
        g_zudiagRandomSourcePath = source.c_str();
        testing::internal::CaptureStdout();
        zudiag_sender_outcome sent;
        EXPECT_EQ(zudiag_curl_sender(evidence, zudiag_runtime_args{}, &sent), 2) << source;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(sent.end, zudiag_sender_end::not_made);
    }

    g_zudiagRandomSourcePath = saved;
    EXPECT_EQ(zudiag_report_id_read_random(bytes), 0);
    unlink(empty.c_str());
    unlink(exact.c_str());
    unlink(shortfile.c_str());
    rmdir(dir.c_str());
}

TEST(OutputFile, WrittenSkippedOrReported) {
    zudiag_output_reset();
    EXPECT_EQ(zudiag_write_report_to_output_path(zudiag_runtime_args{}, "x", 1), 1);
    EXPECT_EQ(log_text(), "");

    std::string dir = temp_dir();
    std::string path = dir + "/report.tar.gz";
    {
        zudiag_runtime_args out = output_to(path);
        EXPECT_EQ(zudiag_write_report_to_output_path(out, nullptr, 3), -1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(zudiag_write_report_to_output_path(out, "abc\0def", 7), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Report archive written to: " + path + " (7 bytes)\n");
        EXPECT_EQ(read_file(path), std::string("abc\0def", 7));
        // The diagnostic log, which goes into the report, names the file alone.
        EXPECT_EQ(log_text(), "zudiag_write_report_to_output_path: wrote 7 bytes to "
                              "'report.tar.gz'\n");

        // An existing file is replaced, with the mode of a kept report;
        // -silent keeps standard output quiet.
        out.silent = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(zudiag_write_report_to_output_path(out, "z", 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read_file(path), "z");
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    // Each failure is said with its reason; the run's log says it too.
    struct Failure {
        std::string path;
        const char *reason;
        std::string name; // the file alone, as the diagnostic log names it
    } failures[] = {
        {dir + "/no/such/dir/report.tar.gz", "No such file or directory", "report.tar.gz"},
        {dir + "/", "Is a directory", dir.substr(dir.rfind('/') + 1)},
        {"/dev/full", "No space left on device", "full"}};
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.path);
        if (f.path == "/dev/full" && access("/dev/full", W_OK) != 0) {
            continue;
        }
        const zudiag_runtime_args out = output_to(f.path);
        zudiag_output_reset();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_write_report_to_output_path(out, "abc", 3), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Could not write report to " + f.path + ": " + f.reason + "\n");
        EXPECT_EQ(log_text(), "zudiag_write_report_to_output_path: cannot write '" + f.name +
                                  "': " + f.reason + "\n");
    }
    // The old file stayed whole; nothing else was left in the folder.
    EXPECT_EQ(read_file(path), "z");
    unlink(path.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a temporary file was left behind";

    // A path refused as too long when parsed is a failure, said then.
    zudiag_runtime_args refused;
    refused.outputRefused = 1;
    zudiag_output_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_write_report_to_output_path(refused, "abc", 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
