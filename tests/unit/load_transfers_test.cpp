// The transfers that load the line, against the local HTTPS services on
// loopback: the byte limit held exactly, what the upload counts against what
// the server read, objects smaller than the limit fetched again, and the
// sentences of a refusal, a redirect off https://, an untrusted certificate
// and an address that is not https://.
#include "transport/load_transfers.h"

#include "frame/output_log.h"
#include "support/https_services_fixture.h"
#include "support/https_services_suite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// Sums "load_bytes" over the records of the services' requests to path.
uint64_t served(const QdtHttpsServices &services, const std::string &path, int *requests) {
    static const std::regex bytes(R"re("load_bytes": (\d+))re");
    uint64_t sum = 0;
    *requests = 0;
    for (int i = 1; i <= services.request_count(); ++i) {
        const std::string record = services.request_record(i);
        std::smatch match;
        if (record.find("\"path\": \"" + path + "\"") != std::string::npos &&
            std::regex_search(record, match, bytes)) {
            sum += std::stoull(match[1]);
            ++*requests;
        }
    }
    return sum;
}

// A set of transfers stopped (its connections reset, its handles freed) when
// it goes out of scope, also when an assertion ends the test early.
struct TransfersStop {
    void operator()(zudiag_load_transfers *transfers) const {
        zudiag_load_transfers_stop(transfers);
    }
};
using Transfers = std::unique_ptr<zudiag_load_transfers, TransfersStop>;

class LoadTransfers : public QdtHttpsServicesSuite {
  protected:
    static std::string url(const QdtHttpsServices *s, const char *path) {
        return "https://localhost:" + std::to_string(s->port()) + path;
    }

    // Runs the transfers until they stop at their limit, fail, or 20 s passed.
    static void run(zudiag_load_transfers *transfers) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!zudiag_load_transfers_capped(transfers) &&
               zudiag_load_transfers_error(transfers) == nullptr &&
               std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(0, zudiag_load_transfers_pump(transfers, 10));
        }
    }
};

TEST_F(LoadTransfers, DownloadStopsAtItsLimitAndFetchesSmallObjectsAgain) {
    // Objects of 1 MiB, four connections, 6 MiB and a bit in all.
    services->configure(R"({"load_download": {"bytes": 1048576}})");
    const uint64_t most = 6 * kMiB + 12345;
    Transfers transfers(zudiag_load_transfers_start(
        zudiag_load_way::download, url(services, "/load/download").c_str(), 4, most));
    ASSERT_NE(nullptr, transfers.get());
    EXPECT_EQ(4, zudiag_load_transfers_connections(transfers.get()));
    run(transfers.get());
    EXPECT_TRUE(zudiag_load_transfers_capped(transfers.get()));
    EXPECT_EQ(nullptr, zudiag_load_transfers_error(transfers.get()));
    const uint64_t moved = zudiag_load_transfers_moved(transfers.get());
    EXPECT_LE(moved, most);
    EXPECT_GT(moved, most - 64 * 1024); // only the piece that would pass it is left
    transfers.reset();
    int requests = 0;
    served(*services, "/load/download", &requests);
    EXPECT_GE(requests, 7); // six whole objects and the one cut
}

TEST_F(LoadTransfers, UploadCountsWhatTheServerTookAndNoMoreThanItsLimit) {
    const uint64_t most = 24 * kMiB;
    Transfers transfers(zudiag_load_transfers_start(
        zudiag_load_way::upload, url(services, "/load/upload").c_str(), 4, most));
    ASSERT_NE(nullptr, transfers.get());
    uint64_t before = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!zudiag_load_transfers_capped(transfers.get()) &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(0, zudiag_load_transfers_pump(transfers.get(), 10));
        const uint64_t moved = zudiag_load_transfers_moved(transfers.get());
        EXPECT_GE(moved, before); // never less than an earlier answer
        before = moved;
    }
    ASSERT_TRUE(zudiag_load_transfers_capped(transfers.get()));
    const uint64_t moved = zudiag_load_transfers_moved(transfers.get());
    transfers.reset();
    // The records come once the server saw each connection end (reset).
    int requests = 0;
    uint64_t read = 0;
    for (int i = 0; i < 200 && requests < 4; ++i, usleep(50000)) {
        read = served(*services, "/load/upload", &requests);
    }
    ASSERT_EQ(4, requests);
    EXPECT_LE(read, most);
    // What the server's socket acknowledged it has read or may still read;
    // libcurl holds at most its 16 KiB buffer on each connection.
    EXPECT_LE(moved, read + 4 * 16 * 1024 + 4 * 4 * 1024 * 1024);
    EXPECT_GT(moved, 0u);
    EXPECT_EQ(std::string::npos, log_text().find("cannot tell"));
}

TEST_F(LoadTransfers, FailuresAreOneBoundedSentence) {
    const struct {
        const char *config;
        zudiag_load_way way;
        const char *path;
        const char *error;
    } cases[] = {
        {R"({"load_download": {"status": 404}})", zudiag_load_way::download, "/load/download",
         "The download address answered with HTTP 404."},
        {R"({"load_upload": {"status": 503, "body": "busy busy busy"}})", zudiag_load_way::upload,
         "/load/upload", "The upload address answered with HTTP 503."},
        // An upload follows no redirect.
        {R"({"load_upload": {"status": 307, "location": "/load/elsewhere"}})",
         zudiag_load_way::upload, "/load/upload", "The upload address answered with HTTP 307."},
    };
    for (const auto &c : cases) {
        services->configure(c.config);
        Transfers transfers(
            zudiag_load_transfers_start(c.way, url(services, c.path).c_str(), 2, 8 * kMiB));
        ASSERT_NE(nullptr, transfers.get());
        run(transfers.get());
        EXPECT_STREQ(c.error, zudiag_load_transfers_error(transfers.get())) << c.config;
    }
}

TEST_F(LoadTransfers, OnlyHttpsAndOnlyTrustedCertificates) {
    const std::string plain = "http://localhost:" + std::to_string(services->port()) + "/x";
    services->configure(R"({"load_download": {"status": 302, "location": ")" + plain + "\"}}");
    Transfers redirected(zudiag_load_transfers_start(
        zudiag_load_way::download, url(services, "/load/download").c_str(), 1, kMiB));
    ASSERT_NE(nullptr, redirected.get());
    run(redirected.get());
    EXPECT_STREQ("The download address led to an address that is not https://.",
                 zudiag_load_transfers_error(redirected.get()));
    redirected.reset();

    Transfers direct(zudiag_load_transfers_start(zudiag_load_way::upload, plain.c_str(), 1, kMiB));
    ASSERT_NE(nullptr, direct.get());
    run(direct.get());
    EXPECT_STREQ("The upload address led to an address that is not https://.",
                 zudiag_load_transfers_error(direct.get()));
    direct.reset();

    Transfers untrusting(zudiag_load_transfers_start(
        zudiag_load_way::download, url(untrusted, "/load/download").c_str(), 1, kMiB));
    ASSERT_NE(nullptr, untrusting.get());
    run(untrusting.get());
    ASSERT_NE(nullptr, zudiag_load_transfers_error(untrusting.get()));
    EXPECT_EQ(0, std::string(zudiag_load_transfers_error(untrusting.get()))
                     .rfind("The download failed: ", 0));
    EXPECT_EQ(0u, zudiag_load_transfers_moved(untrusting.get()));
    untrusting.reset();
    EXPECT_NE(std::string::npos, log_text().find("zudiag_load_transfers: certificate verification "
                                                 "failed for https://localhost:"));
}

} // namespace
