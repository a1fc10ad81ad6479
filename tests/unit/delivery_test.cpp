// After the upload: what the player is told, which reports are kept, the
// player's cancel and the -resend run's statuses. The state folder is always
// a temporary one (XDG_STATE_HOME); no dialog is shown (headless).
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/run_end.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/sender.h"
#include "report/unsent_store.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"
#include "support/progress_recorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kId = "0123456789abcdef0123456789abcdef";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string log_text() {
    size_t length = 0;
    return zudiag_get_output_buffer(&length);
}

// The options of a -silent run.
zudiag_runtime_args silent_options() {
    zudiag_runtime_args options;
    options.silent = 1;
    return options;
}

// A temporary state folder, the run's progress shown by a stand-in renderer,
// and a headless run; all restored afterwards.
class Delivery : public ::testing::Test {
  protected:
    std::string tmp;
    std::string state;
    std::string folder;
    EnvGuard *xdg = nullptr;
    EnvGuard no_proxy{"NO_PROXY", "*"};
    EnvGuard no_proxy_lower{"no_proxy", "*"};
    std::optional<QdtProgressRecorder> progress;
    zudiag_runtime_args options = silent_options(); // -silent: no dialog, no clipboard

    void SetUp() override {
        char pattern[] = "/tmp/qdt-delivery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        state = tmp + "/state";
        folder = state + "/QuendalDiagTool/unsent";
        xdg = new EnvGuard("XDG_STATE_HOME", state.c_str());
        progress.emplace();
        zudiag_output_reset();
        zudiag_run_end_reset();
    }
    void TearDown() override {
        progress.reset(); // shows nothing and forgets the cancel
        delete xdg;
        std::string command = "rm -rf '" + tmp + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // The report buffer the sender hands over: some room, then the envelope.
    static unsigned char *report_buffer(const std::string &envelope, size_t room) {
        unsigned char *buffer = (unsigned char *)malloc(room + envelope.size());
        memset(buffer, 'R', room);
        memcpy(buffer + room, envelope.data(), envelope.size());
        return buffer;
    }
};

} // namespace

TEST_F(Delivery, OutcomeDecidesWhatIsKeptAndSaid) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody\0tail";
    const std::string saved = folder + "/" + kId + ".envelope";
    const std::string id(kId);
    const std::string sent =
        "The report was sent. Its ID is " + id + ": give it to support staff.\n";
    auto kept = [&](const std::string &reason) {
        return "The report could not be sent: " + reason + ". It is kept in " + saved +
               " and will be sent the next time this tool runs. Its ID is " + id + ".\n";
    };
    auto refused = [&](const std::string &reason) {
        return "The report could not be sent: " + reason +
               ". It is not kept, as sending it again would not help. Its ID is " + id +
               ": tell support staff that it could not be sent.\n";
    };
    struct Case {
        long status;
        int exit_status;
        bool kept;
        std::string stderr_text;
    } cases[] = {
        {200, 0, false, sent},
        {0, 250, true, "HTTP error: no response (code 0)\n" + kept("no answer from the server")},
        {408, 223, true,
         "HTTP error: 408\n" + kept("the server timed out waiting for it (HTTP 408)")},
        {429, 241, true, "HTTP error: 429\n" + kept("the server is busy (HTTP 429)")},
        {503, 247, true, "HTTP error: 503\n" + kept("the server had a problem (HTTP 503)")},
        {511, 254, true, "HTTP error: 511\n" + kept("the server had a problem (HTTP 511)")},
        {400, 215, false, "HTTP error: 400\n" + refused("the server refused it (HTTP 400)")},
        {413, 228, false,
         "HTTP error: 413\n" + refused("the server refused it as too large (HTTP 413)")},
        {201, 198, false, "HTTP error: 201\n" + refused("the server answered HTTP 201")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        unlink(saved.c_str());
        unlink((folder + "/" + kId + ".attempts").c_str());
        zudiag_output_reset();
        zudiag_run_end_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_delivery_conclude_owned(options, kId, report_buffer(envelope, 100), 100,
                                                 envelope.size(), c.status, nullptr),
                  c.exit_status);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, id + "\n");
        EXPECT_EQ(err, c.stderr_text);
        EXPECT_TRUE(zudiag_run_end_told());
        if (c.kept) {
            EXPECT_EQ(read_file(saved), envelope);
            // The failed upload is the report's first attempt.
            const std::string attempts = read_file(folder + "/" + kId + ".attempts");
            EXPECT_EQ(std::count(attempts.begin(), attempts.end(), '\n'), 1);
        } else {
            EXPECT_FALSE(exists(saved));
        }
        if (c.status != 200 && !c.kept) {
            EXPECT_NE(log_text().find("zudiag_delivery_conclude: HTTP " + std::to_string(c.status) +
                                      " is an answer a retry cannot change; the report is not "
                                      "kept\n"),
                      std::string::npos)
                << log_text();
        }
    }
}

TEST_F(Delivery, FailuresInPlainWords) {
    struct Case {
        long status;
        CURLcode result;
        zudiag_upload_stop stopped;
        const char *text;
    } cases[] = {
        {0, CURLE_COULDNT_RESOLVE_HOST, ZUDIAG_UPLOAD_GOING,
         "the server's name could not be looked up; check the internet connection"},
        {0, CURLE_COULDNT_CONNECT, ZUDIAG_UPLOAD_GOING,
         "the server could not be reached; check the internet connection"},
        {0, CURLE_OPERATION_TIMEDOUT, ZUDIAG_UPLOAD_GOING,
         "the connection to the server timed out"},
        {0, CURLE_PEER_FAILED_VERIFICATION, ZUDIAG_UPLOAD_GOING,
         "the server's certificate could not be verified; check that the computer's date and "
         "time are right"},
        {0, CURLE_SSL_CONNECT_ERROR, ZUDIAG_UPLOAD_GOING,
         "a secure connection to the server could not be set up"},
        {0, CURLE_RECV_ERROR, ZUDIAG_UPLOAD_GOING, "the connection to the server broke off"},
        {0, CURLE_ABORTED_BY_CALLBACK, ZUDIAG_UPLOAD_STALLED,
         "the server took less than 1 KiB/s of it for 30 s"},
        {0, CURLE_ABORTED_BY_CALLBACK, ZUDIAG_UPLOAD_ANSWER_LATE,
         "the server did not answer within 60 s"},
        {0, CURLE_OUT_OF_MEMORY, ZUDIAG_UPLOAD_GOING, "the upload failed: Out of memory"},
        {429, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server is busy (HTTP 429)"},
        {302, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server answered HTTP 302"},
    };
    for (const Case &c : cases) {
        zudiag_upload_watch watch{};
        watch.stopped = c.stopped;
        zudiag_upload_watch_ended(&watch, c.result, c.status);
        char text[256];
        zudiag_delivery_failure_text(&watch, c.status, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(Delivery, UnwritableStateFolderIsOneLineAndChangesNoStatus) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    std::ofstream(tmp + "/file") << "";
    EnvGuard over("XDG_STATE_HOME", (tmp + "/file").c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_conclude_owned(options, kId, report_buffer(envelope, 0), 0,
                                             envelope.size(), 503, nullptr),
              247);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kId) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "HTTP error: 503\nThe report could not be sent: the server had a problem (HTTP "
              "503). It could not be kept for a later attempt in " +
                  tmp + "/file/QuendalDiagTool/unsent (" + strerror(ENOTDIR) +
                  "). Run this tool again later. Its ID is " + kId + ".\n");
}

TEST_F(Delivery, CancelKeepsNothingUnlessTheServerHasItAlready) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    const std::string id(kId);
    struct Case {
        const char *what;
        long status;
        bool taken_whole;
        std::string out;
        std::string err;
    } cases[] = {
        {"cancelled on the way", 0, false, "", ""},
        {"the server answered 200 first", 200, false, id + "\n",
         "The report was sent. Its ID is " + id + ": give it to support staff.\n"},
        {"the server had the whole body", 0, true, id + "\n",
         "The report reached the server, which did not confirm it; it is not kept to be sent "
         "again. Its ID is " +
             id + ": give it to support staff.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zudiag_run_end_reset();
        zudiag_upload_watch watch{};
        watch.cancelled = true;
        watch.pace.takenWhole = c.taken_whole;
        zudiag_upload_watch_ended(&watch, CURLE_ABORTED_BY_CALLBACK, c.status);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_delivery_conclude_owned(options, kId, report_buffer(envelope, 10), 10,
                                                 envelope.size(), c.status, &watch),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_FALSE(exists(state)) << "nothing is kept";
    }
}

TEST_F(Delivery, CancelAfterTheCommitPointEndsWithTheIdAndKeepsNothing) {
    // The report's last bytes had gone when the player cancelled: its ID is
    // printed whatever came of it, and it is never kept to go again.
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    const std::string id(kId);
    const std::string on_its_way = "The report was already on its way when Cancel came, ";
    struct Case {
        long status;
        CURLcode result;
        bool taken_whole;
        int exit_status;
        std::string err;
    } cases[] = {
        {200, CURLE_OK, true, 0,
         on_its_way + "and it was sent. Its ID is " + id + ": give it to support staff.\n"},
        {0, CURLE_ABORTED_BY_CALLBACK, true, 0,
         on_its_way +
             "and it reached the server, which did not confirm it; it is not kept to be sent "
             "again. Its ID is " +
             id + ": give it to support staff.\n"},
        {503, CURLE_OK, true, 247,
         "HTTP error: 503\n" + on_its_way +
             "but it could not be sent: the server had a problem (HTTP 503). It is not kept. Its "
             "ID is " +
             id + ": tell support staff that it could not be sent.\n"},
        {0, CURLE_RECV_ERROR, false, 250,
         "HTTP error: no response (code 0)\n" + on_its_way +
             "but it could not be sent: the connection to the server broke off. It is not kept. "
             "Its ID is " +
             id + ": tell support staff that it could not be sent.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        zudiag_run_end_reset();
        zudiag_upload_watch watch{};
        watch.committed = true;
        watch.cancelledLate = true;
        watch.pace.takenWhole = c.taken_whole;
        zudiag_upload_watch_ended(&watch, c.result, c.status);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_delivery_conclude_owned(options, kId, report_buffer(envelope, 10), 10,
                                                 envelope.size(), c.status, &watch),
                  c.exit_status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), id + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_FALSE(exists(state)) << "nothing is kept";
    }
}

TEST_F(Delivery, ResendLeavesNothingUnsaidAndSaysSoInItsStatus) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    // Nothing kept: nothing to do.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_resend_only(options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No kept reports to send.\n");

    // Another run holds the folder's lock: each report is named, none is sent.
    char path[ZUDIAG_UNSENT_PATH_SIZE], why[256];
    ASSERT_EQ(zudiag_unsent_save(kId, (const unsigned char *)envelope.data(), envelope.size(), path,
                                 sizeof path, why, sizeof why),
              0)
        << why;
    {
        zudiag_fd_guard other(zudiag_unsent_open_folder(false, why, sizeof why));
        ASSERT_EQ(zudiag_unsent_lock(other.fd), 0);
        zudiag_run_end_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_delivery_resend_only(options), ZUDIAG_EXIT_TEMPORARY_FAILURE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Kept report ") + kId +
                      " was not sent: another run of this tool is sending the kept reports.\n"
                      "No kept report was sent: another run of this tool is sending them (1 "
                      "left to it).\n");
        EXPECT_EQ(read_file(path), envelope);
    }

    // Its folder cannot be opened (a link in its place).
    std::string moved = tmp + "/moved";
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
    zudiag_run_end_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_resend_only(options), ZUDIAG_EXIT_TEMPORARY_FAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open the kept reports in " + folder +
                  ": unsent is a symbolic link.\nNo kept report was sent: their folder " + folder +
                  " cannot be opened.\n");

    // -nosend lists them only.
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), folder.c_str()), 0);
    zudiag_runtime_args nosend = options;
    nosend.nosend = 1;
    zudiag_run_end_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_resend_only(nosend), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Not sent (-nosend): 1 kept report stays kept.\n");
    EXPECT_EQ(read_file(path), envelope);
}

// The whole sender against the local services of a loopback build: the
// player cancels while the report is going out.
TEST_F(Delivery, SenderCancelledDuringTheUpload) {
    if (std::string(ZUDIAG_TEST_PORT).empty()) {
        GTEST_SKIP() << "build settings do not point at loopback";
    }
    QdtHttpsServices services;
    std::string error;
    ASSERT_TRUE(services.start(std::atoi(ZUDIAG_TEST_PORT), false, &error)) << error;
    EnvGuard cert("SSL_CERT_FILE", services.ca_file().c_str());
    QdtProgressRecorder::cancelAt = "Uploading the report";
    const zudiag_run_evidence evidence;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_curl_sender(evidence, options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(exists(state)) << "nothing is saved";
    EXPECT_NE(log_text().find("zudiag_send_sentry_envelope: upload cancelled\n"), std::string::npos)
        << log_text();
    const auto &shown = QdtProgressRecorder::shown;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text.rfind("Uploading the report", 0), 0u) << shown.back().text;
    for (int i = 1; i <= services.request_count(); i++) {
        EXPECT_EQ(services.request_record(i).find("\"POST\""), std::string::npos)
            << "no envelope arrived";
    }

    // A saved report stays saved when the player cancels the -resend run.
    std::string reason;
    char path[ZUDIAG_UNSENT_PATH_SIZE], why[256];
    std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    ASSERT_EQ(zudiag_unsent_save(kId, (const unsigned char *)envelope.data(), envelope.size(), path,
                                 sizeof path, why, sizeof why),
              0)
        << why;
    zudiag_run_end_reset();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_resend_only(options), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Kept report ") + kId +
                  " was not sent: the run was stopped; it stays kept for a later run.\n"
                  "Cancelled: sent 0 of 1 kept reports; 1 stays kept for a later run.\n");
    EXPECT_EQ(read_file(path), envelope);
}
