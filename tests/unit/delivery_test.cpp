// After the upload: what the player is told, which reports are kept, the
// progress callback and the player's cancel. The state folder is always a
// temporary one (XDG_STATE_HOME); no dialog is shown (headless).
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/sender.h"
#include "report/unsent_store.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kId = "0123456789abcdef0123456789abcdef";

// What the run's progress showed: percent and text line of each update.
struct Shown {
    int percent;
    std::string text;
    bool operator==(const Shown &other) const {
        return percent == other.percent && text == other.text;
    }
};
std::vector<Shown> g_shown;
// What Cancel answers; with g_cancelAtUpload the player presses it as soon
// as the upload shows.
int g_cancelAnswer = 0;
bool g_cancelAtUpload = false;

bool fake_open() {
    return true;
}
bool fake_show(int percent, const char *text) {
    g_shown.push_back({percent, text});
    if (g_cancelAtUpload && strncmp(text, "Uploading the report", 20) == 0) {
        g_cancelAnswer = 1;
    }
    return true;
}
int fake_poll_cancelled() {
    return g_cancelAnswer;
}
void fake_close(bool) {}
const zudiag_progress_renderer kFakeRenderer = {fake_open, fake_show, fake_poll_cancelled, nullptr,
                                                fake_close};
// A second passes between any two looks at the clock: pacing never holds an
// update or a look at Cancel back.
uint64_t g_fakeNow = 0;
uint64_t fake_clock() {
    return g_fakeNow += 1000;
}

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
    uint64_t (*saved_clock)() = nullptr;

    void SetUp() override {
        char pattern[] = "/tmp/qdt-delivery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        state = tmp + "/state";
        folder = state + "/QuendalDiagTool/unsent";
        xdg = new EnvGuard("XDG_STATE_HOME", state.c_str());
        g_isHeadless = 1;
        g_shown.clear();
        g_cancelAnswer = 0;
        g_cancelAtUpload = false;
        saved_clock = g_zudiagProgressClock;
        g_zudiagProgressClock = fake_clock;
        zudiag_progress_start(&kFakeRenderer);
        zudiag_output_reset();
    }
    void TearDown() override {
        zudiag_progress_start(nullptr); // shows nothing and forgets the cancel
        g_zudiagProgressClock = saved_clock;
        g_isHeadless = 0;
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

TEST_F(Delivery, ProgressCallbackReportsBytesSentAndStopsOnCancel) {
    zudiag_upload_watch watch{};
    EXPECT_EQ(zudiag_delivery_xferinfo(&watch, 0, 0, 1000, 400), 0);
    // Sizes not known yet: the step's own line, and the bar does not go back.
    EXPECT_EQ(zudiag_delivery_xferinfo(&watch, 5, 5, -1, -1), 0);
    EXPECT_FALSE(watch.cancelled);
    g_cancelAnswer = 1;
    EXPECT_NE(zudiag_delivery_xferinfo(&watch, 0, 0, 1000, 1000), 0);
    EXPECT_TRUE(watch.cancelled);
    // 88 % for the steps before the upload, 40 % of its 12 for the bytes sent;
    // nothing is shown once the player cancelled.
    EXPECT_EQ(g_shown, (std::vector<Shown>{{92, "Uploading the report (400 bytes of 1000 bytes)"},
                                           {92, "Uploading the report"}}));
}

TEST_F(Delivery, OutcomeDecidesWhatIsKeptAndSaid) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody\0tail";
    const std::string saved = folder + "/" + kId + ".envelope";
    struct Case {
        long status;
        int exit_status;
        bool kept;
        std::string stderr_text;
    } cases[] = {
        {200, 0, false, ""},
        {0, 250, true, "HTTP error: no response (code 0)\n"},
        {408, 223, true, "HTTP error: 408\n"},
        {429, 241, true, "HTTP error: 429\n"},
        {503, 247, true, "HTTP error: 503\n"},
        {511, 254, true, "HTTP error: 511\n"},
        {400, 215, false, "HTTP error: 400\n"},
        {413, 228, false, "HTTP error: 413\n"},
        {201, 198, false, "HTTP error: 201\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        unlink(saved.c_str());
        zudiag_output_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(zudiag_delivery_conclude_owned(kId, report_buffer(envelope, 100), 100,
                                                 envelope.size(), c.status, nullptr),
                  c.exit_status);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, std::string(kId) + "\n");
        if (c.kept) {
            EXPECT_EQ(err, c.stderr_text + "Report saved to " + saved +
                               "; it will be sent on the next run\n");
            EXPECT_EQ(read_file(saved), envelope);
        } else {
            EXPECT_EQ(err, c.stderr_text);
            EXPECT_FALSE(exists(saved));
        }
        if (c.status != 200 && !c.kept) {
            EXPECT_NE(log_text().find("zudiag_delivery_conclude: HTTP " +
                                      std::to_string(c.status) +
                                      " is an answer a retry cannot change; the report is not "
                                      "kept\n"),
                      std::string::npos)
                << log_text();
        }
    }
}

TEST_F(Delivery, UnwritableStateFolderIsOneLineAndChangesNoStatus) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    std::ofstream(tmp + "/file") << "";
    EnvGuard over("XDG_STATE_HOME", (tmp + "/file").c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_conclude_owned(kId, report_buffer(envelope, 0), 0, envelope.size(),
                                             503, nullptr),
              247);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kId) + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "HTTP error: 503\nCould not save the report for a later attempt in " + tmp +
                  "/file/QuendalDiagTool/unsent: " + strerror(ENOTDIR) + "\n");
}

TEST_F(Delivery, CancelledUploadPrintsAndKeepsNothing) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    zudiag_upload_watch watch{true};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_delivery_conclude_owned(kId, report_buffer(envelope, 10), 10,
                                             envelope.size(), 0, &watch),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(exists(state));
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
    g_cancelAtUpload = true;
    cJSON *document = cJSON_CreateObject();
    cJSON_AddObjectToObject(document, "results");
    cJSON_AddArrayToObject(document, "errors");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(zudiag_curl_sender(document), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    cJSON_Delete(document);
    EXPECT_FALSE(exists(state)) << "nothing is saved";
    EXPECT_NE(log_text().find("zudiag_send_sentry_envelope: upload cancelled\n"),
              std::string::npos)
        << log_text();
    ASSERT_FALSE(g_shown.empty());
    EXPECT_EQ(g_shown.back().text.rfind("Uploading the report", 0), 0u) << g_shown.back().text;
    for (int i = 1; i <= services.request_count(); i++) {
        EXPECT_EQ(services.request_record(i).find("\"POST\""), std::string::npos)
            << "no envelope arrived";
    }

    // A saved report stays saved when the player cancels the -resend run.
    std::string reason;
    char path[ZUDIAG_UNSENT_PATH_SIZE], why[256];
    std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody";
    ASSERT_EQ(zudiag_unsent_save(kId, (const unsigned char *)envelope.data(), envelope.size(),
                                 path, sizeof path, why, sizeof why),
              0)
        << why;
    testing::internal::CaptureStdout();
    EXPECT_EQ(zudiag_delivery_resend_only(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(path), envelope);
}
