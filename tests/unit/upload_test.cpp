// The one upload against the local HTTPS services of a loopback build: what
// arrives, and how each way an upload ends shows in its outcome.
#include "frame/output_log.h"
#include "report/upload.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::string kEnvelope = "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\nbody";

zudiag_upload_outcome upload(const std::string &envelope) {
    return zudiag_upload_envelope((const unsigned char *)envelope.data(), envelope.size(),
                                  "Uploading a test", "upload_test");
}

} // namespace

TEST(Upload, OutcomeOfEachEnding) {
    if (std::string(ZUDIAG_TEST_PORT).empty()) {
        GTEST_SKIP() << "build settings do not point at loopback";
    }
    EnvGuard no_proxy("NO_PROXY", "*");
    EnvGuard no_proxy_lower("no_proxy", "*");
    QdtHttpsServices services;
    std::string error;
    ASSERT_TRUE(services.start_on_test_port(&error)) << error;
    EnvGuard cert("SSL_CERT_FILE", services.ca_file().c_str());
    struct Case {
        const char *config;
        long status;
        bool delivered;
    } cases[] = {
        {"{}", 200, true},
        {"{\"envelope\": {\"status\": 503}}", 503, false},
        {"{\"envelope\": {\"status\": 413}}", 413, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        services.configure(c.config);
        zudiag_output_reset();
        const int before = services.request_count();
        const zudiag_upload_outcome outcome = upload(kEnvelope);
        EXPECT_TRUE(outcome.attempted);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.result, CURLE_OK);
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(zudiag_upload_delivered(outcome), c.delivered);
        // The envelope arrived whole and unchanged; the log names the caller.
        ASSERT_EQ(services.request_count(), before + 1);
        EXPECT_EQ(services.request_body(before + 1), kEnvelope);
        size_t length = 0;
        const std::string log = zudiag_get_output_buffer(&length);
        EXPECT_NE(log.find("upload_test: HTTP " + std::to_string(c.status) + ", response: "),
                  std::string::npos)
            << log;
    }
    // The server closes the connection without an answer: no status, and
    // libcurl's result says how it ended.
    services.configure("{\"envelope\": {\"close\": true}}");
    zudiag_output_reset();
    const zudiag_upload_outcome outcome = upload(kEnvelope);
    EXPECT_TRUE(outcome.attempted);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.result, CURLE_OK);
    EXPECT_FALSE(outcome.cancelled);
    size_t length = 0;
    const std::string log = zudiag_get_output_buffer(&length);
    EXPECT_NE(log.find("upload_test: curl_easy_perform failed: "), std::string::npos) << log;
}

TEST(Upload, TakenWholeWithoutAnAnswerCountsAsDelivered) {
    zudiag_upload_outcome outcome{};
    outcome.attempted = true;
    outcome.takenWhole = true;
    EXPECT_TRUE(zudiag_upload_taken_unanswered(outcome));
    EXPECT_TRUE(zudiag_upload_delivered(outcome));
    outcome.status = 503; // an answer is an answer
    EXPECT_FALSE(zudiag_upload_taken_unanswered(outcome));
    EXPECT_FALSE(zudiag_upload_delivered(outcome));
    outcome = zudiag_upload_outcome{};
    outcome.takenWhole = true; // never set up: nothing was taken
    EXPECT_FALSE(zudiag_upload_delivered(outcome));
}
