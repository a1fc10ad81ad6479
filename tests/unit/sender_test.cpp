// The sender in its two steps: making the report (its ID from the random
// source it is given, the pack, the -output file) or taking a report file as
// it is, and sending it through the upload it is given, with the exit
// statuses of a transfer that could not be set up. Neither step writes to standard output or error:
// the entry tells.
#include "frame/output_log.h"
#include "frame/runtime_args.h"
#include "report/envelope.h"
#include "report/report_file.h"
#include "report/sender.h"
#include "report/upload.h"
#include "support/archive_support.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void write_file(const std::string &path, const std::string &data) {
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the caller reads it.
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

// Standard output and error while f runs, which must stay empty.
template <typename F> void quietly(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A run's evidence with plainly made-up facts and a game log that does not
// compress, so that half the report still holds part of it.
zudiag_run_evidence sample_evidence() {
    zudiag_run_evidence evidence;
    evidence.gameLogs.push_back(qdt_log_file("game.log", qdt_random_bytes(200000, 3), 0));
    evidence.started = 1797445039; // 2026-12-16T18:17:19Z
    snprintf(evidence.system.cpu, sizeof evidence.system.cpu, "Test CPU @ 3.00GHz");
    snprintf(evidence.system.os, sizeof evidence.system.os, "Test OS 1");
    evidence.system.processorCount = 6;
    evidence.publicIpv4 = "192.0.2.7";
    return evidence;
}

// The stand-in upload: notes each envelope it is given and answers as told.
std::vector<std::string> g_bodies;
std::vector<zudiag_upload_outcome> g_answers;

zudiag_upload_outcome stand_in_upload(const unsigned char *body, size_t size,
                                      const char * /*progress_text*/, const char * /*log_name*/) {
    g_bodies.emplace_back((const char *)body, size);
    zudiag_upload_outcome answer{};
    if (g_bodies.size() <= g_answers.size()) {
        answer = g_answers[g_bodies.size() - 1];
    }
    return answer;
}

zudiag_upload_outcome answered(long status) {
    zudiag_upload_outcome upload{};
    upload.attempted = true;
    upload.status = status;
    return upload;
}

zudiag_upload_outcome not_set_up(zudiag_upload_setup failed) {
    zudiag_upload_outcome upload{};
    upload.setupFailed = failed;
    return upload;
}

// The envelope's four head lines, and the archive after them.
struct Envelope {
    std::vector<std::string> lines;
    std::string archive;
};
Envelope split(const std::string &body) {
    Envelope envelope;
    size_t start = 0;
    for (int i = 0; i < 4; i++) {
        size_t nl = body.find('\n', start);
        EXPECT_NE(nl, std::string::npos);
        if (nl == std::string::npos) {
            return envelope;
        }
        envelope.lines.push_back(body.substr(start, nl - start));
        start = nl + 1;
    }
    envelope.archive = body.substr(start);
    return envelope;
}

// A temporary folder for the -output file and the state folder, the stand-in
// upload cleared.
class Sender : public testing::Test {
  protected:
    TempDir temp{"sender"};
    std::string dir = temp.path;
    std::string state = dir + "/state";
    EnvGuard xdg{"XDG_STATE_HOME", state.c_str()};

    void SetUp() override {
        g_bodies.clear();
        g_answers.clear();
        zudiag_output_reset();
    }
    void TearDown() override {
        struct stat st {};
        EXPECT_NE(lstat(state.c_str(), &st), 0) << "nothing is kept";
        EXPECT_EQ(temp.entries(), std::vector<std::string>{}) << "something was left in " << dir;
    }
};

} // namespace

TEST_F(Sender, NoIdFromARandomSourceThatGivesFewerThanSixteenBytes) {
    // The sender stops with status 2 before it builds anything, whether the
    // source is missing, short or empty.
    const std::string shortfile = dir + "/short";
    write_file(shortfile, "0123456789");
    const std::string empty = dir + "/empty";
    write_file(empty, "");
    const zudiag_run_evidence evidence;
    for (const std::string &source : {shortfile, dir + "/missing", empty}) {
        SCOPED_TRACE(source);
        zudiag_made_report made;
        quietly([&] {
            EXPECT_EQ(zudiag_sender_make(evidence, zudiag_runtime_args{}, source.c_str(), &made),
                      2);
        });
        EXPECT_STREQ(made.reportId, "");
        EXPECT_EQ(made.buffer, nullptr);
        EXPECT_EQ(made.output.written, 1);
    }
    unlink(shortfile.c_str());
    unlink(empty.c_str());
}

TEST_F(Sender, OutputFileWrittenSkippedOrFailedWithItsReason) {
    EXPECT_EQ(zudiag_write_report_to_output_path(zudiag_runtime_args{}, "x", 1).written, 1);
    EXPECT_EQ(log_text(), "");

    const std::string path = dir + "/report.tar.gz";
    zudiag_runtime_args out = output_to(path);
    EXPECT_EQ(zudiag_write_report_to_output_path(out, nullptr, 3).written, -1);
    zudiag_output_file file;
    quietly([&] { file = zudiag_write_report_to_output_path(out, "abc\0def", 7); });
    EXPECT_EQ(file.written, 0);
    EXPECT_EQ(file.size, 7u);
    EXPECT_EQ(read_file(path), std::string("abc\0def", 7));
    // The diagnostic log, which goes into the report, names the file alone.
    EXPECT_EQ(log_text(), "zudiag_write_report_to_output_path: wrote 7 bytes to 'report.tar.gz'\n");

    // An existing file is replaced, with the mode of a kept report.
    out.silent = 1;
    EXPECT_EQ(zudiag_write_report_to_output_path(out, "z", 1).written, 0);
    EXPECT_EQ(read_file(path), "z");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Each failure comes with its reason; the run's log says it too.
    struct Failure {
        std::string path;
        int error;
        std::string name; // the file alone, as the diagnostic log names it
    } failures[] = {{dir + "/no/such/dir/report.tar.gz", ENOENT, "report.tar.gz"},
                    {dir, EISDIR, dir.substr(dir.rfind('/') + 1)},
                    {"/dev/full", ENOSPC, "full"}};
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.path);
        if (f.path == "/dev/full" && access("/dev/full", W_OK) != 0) {
            continue;
        }
        zudiag_output_reset();
        quietly([&] { file = zudiag_write_report_to_output_path(output_to(f.path), "abc", 3); });
        EXPECT_EQ(file.written, -1);
        EXPECT_EQ(file.error, f.error);
        EXPECT_EQ(log_text(), "zudiag_write_report_to_output_path: cannot write '" + f.name +
                                  "': " + strerror(f.error) + "\n");
    }
    // The old file stayed whole; nothing else was left in the folder.
    EXPECT_EQ(read_file(path), "z");
    unlink(path.c_str());

    // A path refused as too long when parsed is a failure, without a write.
    zudiag_runtime_args refused;
    refused.outputRefused = 1;
    zudiag_output_reset();
    file = zudiag_write_report_to_output_path(refused, "abc", 3);
    EXPECT_EQ(file.written, -1);
    EXPECT_EQ(file.error, 0);
    EXPECT_EQ(log_text(), "");
}

TEST_F(Sender, EnvelopeFromTheEvidenceInFrontOfTheArchiveWrittenToTheFile) {
    const zudiag_run_evidence evidence = sample_evidence();
    const std::string path = dir + "/report.tar.gz";
    const zudiag_runtime_args options = output_to(path);
    zudiag_made_report made;
    zudiag_sender_outcome sent;
    g_answers = {answered(200)};
    quietly([&] {
        ASSERT_EQ(zudiag_sender_make(evidence, options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made), 0);
        EXPECT_EQ(zudiag_sender_send(&made, evidence, options, stand_in_upload, &sent), 0);
    });
    EXPECT_EQ(made.output.written, 0);
    EXPECT_EQ(sent.end, zudiag_sender_end::uploaded);
    EXPECT_STREQ(sent.reportId, made.reportId);
    EXPECT_EQ(sent.delivery.end, zudiag_own_end::delivered);
    EXPECT_EQ(sent.exitStatus, 0);

    ASSERT_EQ(g_bodies.size(), 1u);
    const Envelope envelope = split(g_bodies[0]);
    ASSERT_EQ(envelope.lines.size(), 4u);
    EXPECT_EQ(envelope.lines[0], std::string("{\"event_id\":\"") + made.reportId + "\"}");
    // The archive that went is the one the file holds, whole.
    EXPECT_EQ(envelope.archive, read_file(path));
    bool complete = false;
    qdt_read_archive(envelope.archive.data(), envelope.archive.size(), &complete);
    EXPECT_TRUE(complete);
    // The event carries the evidence's facts.
    cJSON *event = cJSON_Parse(envelope.lines[2].c_str());
    ASSERT_NE(event, nullptr);
    const cJSON *user = cJSON_GetObjectItem(event, "user");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(user, "IPv4")), "192.0.2.7");
    const cJSON *device = cJSON_GetObjectItem(cJSON_GetObjectItem(event, "contexts"), "device");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(device, "cpu_description")),
                 "Test CPU @ 3.00GHz");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(device, "processor_count")), 6);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(event, "timestamp")),
                 "2026-12-16T18:17:19Z");
    cJSON_Delete(event);
    unlink(path.c_str());
}

TEST_F(Sender, UploadThatCouldNotBeSetUpGivesItsOwnStatus) {
    // The first try's transfer could not be set up: the step that failed
    // names the status, the file was written before, and nothing went.
    const zudiag_run_evidence evidence = sample_evidence();
    const std::string path = dir + "/report.tar.gz";
    const zudiag_runtime_args options = output_to(path);
    struct Case {
        zudiag_upload_setup failed;
        int status;
    } cases[] = {{zudiag_upload_setup::handle, 1},
                 {zudiag_upload_setup::response, 5},
                 {zudiag_upload_setup::request, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        g_bodies.clear();
        g_answers = {not_set_up(c.failed)};
        zudiag_made_report made;
        zudiag_sender_outcome sent;
        quietly([&] {
            ASSERT_EQ(zudiag_sender_make(evidence, options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made),
                      0);
            EXPECT_EQ(zudiag_sender_send(&made, evidence, options, stand_in_upload, &sent),
                      c.status);
        });
        EXPECT_EQ(zudiag_sender_setup_status(c.failed), c.status);
        EXPECT_EQ(g_bodies.size(), 1u);
        EXPECT_EQ(made.output.written, 0);
        EXPECT_EQ(sent.end, zudiag_sender_end::not_made);
        EXPECT_STREQ(sent.reportId, "");
        unlink(path.c_str());
    }

    // A smaller try after a 413 that could not be set up leaves the 413 standing.
    g_bodies.clear();
    g_answers = {answered(413), not_set_up(zudiag_upload_setup::handle)};
    zudiag_made_report made;
    zudiag_sender_outcome sent;
    quietly([&] {
        ASSERT_EQ(zudiag_sender_make(evidence, zudiag_runtime_args{},
                                     ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made),
                  0);
        EXPECT_EQ(
            zudiag_sender_send(&made, evidence, zudiag_runtime_args{}, stand_in_upload, &sent), 0);
    });
    ASSERT_EQ(g_bodies.size(), 2u);
    EXPECT_LT(g_bodies[1].size(), g_bodies[0].size());
    EXPECT_EQ(sent.end, zudiag_sender_end::uploaded);
    EXPECT_EQ(sent.delivery.upload.status, 413);
    EXPECT_EQ(sent.delivery.end, zudiag_own_end::not_worth_keeping);
    EXPECT_EQ(sent.exitStatus, 228);
}

TEST_F(Sender, NosendMakesTheReportAndSendsNothing) {
    const zudiag_run_evidence evidence = sample_evidence();
    for (bool file_fails : {false, true}) {
        SCOPED_TRACE(file_fails);
        zudiag_runtime_args options = output_to(file_fails ? dir + "/no/such/report" : dir + "/r");
        options.nosend = 1;
        zudiag_made_report made;
        zudiag_sender_outcome sent;
        zudiag_output_reset();
        quietly([&] {
            ASSERT_EQ(zudiag_sender_make(evidence, options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made),
                      0);
            EXPECT_EQ(zudiag_sender_send(&made, evidence, options, stand_in_upload, &sent), 0);
        });
        EXPECT_TRUE(g_bodies.empty());
        EXPECT_EQ(sent.end, zudiag_sender_end::not_sent);
        EXPECT_EQ(sent.exitStatus, file_fails ? ZUDIAG_EXIT_OUTPUT_FAILED : 0);
        EXPECT_NE(log_text().find("zudiag_curl_macos_sender: -nosend given, skipping upload\n"),
                  std::string::npos);
    }
    unlink((dir + "/r").c_str());
}

TEST_F(Sender, AFileIsSentAsItIsUnderANewIdAndItsFourHundredThirteenStands) {
    // The file a -nosend -output run wrote, with the facts of that run.
    const zudiag_run_evidence evidence = sample_evidence();
    const std::string path = dir + "/report.tar.gz";
    zudiag_runtime_args writing = output_to(path);
    writing.nosend = 1;
    zudiag_made_report written;
    quietly([&] {
        ASSERT_EQ(zudiag_sender_make(evidence, writing, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &written),
                  0);
    });
    ASSERT_EQ(written.output.written, 0);
    const std::string file = read_file(path);

    zudiag_runtime_args sending;
    sending.sendPath = path.c_str();
    zudiag_made_report made;
    zudiag_run_evidence read_back;
    std::string why;
    zudiag_sender_outcome sent;
    g_answers = {answered(413)};
    quietly([&] {
        ASSERT_EQ(zudiag_sender_take_file(sending, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made,
                                          &read_back, &why),
                  0);
        EXPECT_EQ(zudiag_sender_send(&made, read_back, sending, stand_in_upload, &sent), 0);
    });
    EXPECT_EQ(why, "");
    EXPECT_STRNE(made.reportId, written.reportId);
    EXPECT_EQ(read_back.started, evidence.started);
    EXPECT_STREQ(read_back.system.cpu, "Test CPU @ 3.00GHz");
    EXPECT_EQ(read_back.publicIpv4, "192.0.2.7");
    // One try with the file's bytes: it cannot be packed smaller.
    ASSERT_EQ(g_bodies.size(), 1u);
    const Envelope envelope = split(g_bodies[0]);
    EXPECT_EQ(envelope.lines[0], std::string("{\"event_id\":\"") + made.reportId + "\"}");
    EXPECT_EQ(envelope.archive, file);
    EXPECT_NE(envelope.lines[3].find(std::string("\"filename\":\"") + made.reportId + ".tar.gz\""),
              std::string::npos);
    EXPECT_EQ(sent.end, zudiag_sender_end::uploaded);
    EXPECT_EQ(sent.delivery.end, zudiag_own_end::not_worth_keeping);
    EXPECT_EQ(sent.exitStatus, 228);
    EXPECT_NE(log_text().find("HTTP 413 for a report file sent as it is; the 413 stands\n"),
              std::string::npos);

    // A file that is not a report is refused before an ID is drawn; a random
    // source without an ID stops an accepted one.
    write_file(dir + "/notes.txt", "plain text\n");
    const struct {
        std::string path;
        const char *source;
        int status;
        std::string why;
    } cases[] = {
        {dir + "/notes.txt", ZUDIAG_REPORT_ID_RANDOM_SOURCE, ZUDIAG_EXIT_NOT_A_REPORT,
         "it is not a gzip-compressed tar archive"},
        {dir + "/missing", ZUDIAG_REPORT_ID_RANDOM_SOURCE, ZUDIAG_EXIT_NOT_A_REPORT,
         "it cannot be read (No such file or directory)"},
        {path, "/nonexistent/random", 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        sending.sendPath = c.path.c_str();
        zudiag_made_report refused;
        zudiag_run_evidence none;
        why.clear();
        quietly([&] {
            EXPECT_EQ(zudiag_sender_take_file(sending, c.source, &refused, &none, &why), c.status);
        });
        EXPECT_EQ(why, c.why);
        EXPECT_STREQ(refused.reportId, "");
    }
    unlink((dir + "/notes.txt").c_str());
    unlink(path.c_str());
}
