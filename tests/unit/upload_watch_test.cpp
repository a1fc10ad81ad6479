// Watching an upload: movement judged by what the server acknowledged, the
// answer's own bound, the progress shown and the player's Cancel.
#include "frame/progress.h"
#include "frame/stop_signals.h"
#include "report/upload_watch.h"
#include "support/progress_recorder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024;
constexpr int64_t kSecond = 1000;

// One look at the upload: time, connection, body size, bytes handed over,
// bytes not acknowledged (-1: cannot be told), and the verdict expected.
struct Look {
    int64_t ms;
    bool connected;
    uint64_t total;
    uint64_t handed;
    int64_t unacknowledged;
    zudiag_upload_stop expected;
};

constexpr zudiag_upload_stop GOING = ZUDIAG_UPLOAD_GOING;
constexpr zudiag_upload_stop STALLED = ZUDIAG_UPLOAD_STALLED;
constexpr zudiag_upload_stop LATE = ZUDIAG_UPLOAD_ANSWER_LATE;

// A link of rate bytes/s behind a kernel that took the whole body of total
// bytes at once: every second, one look.
std::vector<Look> slow_link(uint64_t total, uint64_t rate, int64_t seconds) {
    std::vector<Look> looks;
    for (int64_t s = 0; s <= seconds; s++) {
        uint64_t taken = std::min(total, rate * (uint64_t)s);
        looks.push_back({s * kSecond, true, total, total, (int64_t)(total - taken), GOING});
    }
    return looks;
}

} // namespace

TEST(UploadPace, MovementIsWhatTheServerTook) {
    struct Case {
        const char *what;
        std::vector<Look> looks;
        bool taken_whole;
    };
    std::vector<Case> cases;

    // Connecting takes as long as libcurl's connect time-out allows.
    cases.push_back({"not connected yet",
                     {{0, false, 0, 0, -1, GOING}, {120 * kSecond, false, 0, 0, -1, GOING}},
                     false});

    // 300 KB behind a 4 KB/s link: the kernel took it all at once, the server
    // takes it for 75 s; libcurl's own rule cut this at 30 s.
    {
        std::vector<Look> looks = slow_link(300 * KiB, 4 * KiB, 75);
        // Then the answer may take up to 60 s.
        looks.push_back({134 * kSecond, true, 300 * KiB, 300 * KiB, 0, GOING});
        looks.push_back({135 * kSecond, true, 300 * KiB, 300 * KiB, 0, LATE});
        cases.push_back({"slow but moving, then a late answer", looks, true});
    }

    // The server stops taking the body: cut 30 s after its last share.
    {
        std::vector<Look> looks = slow_link(300 * KiB, 4 * KiB, 10);
        uint64_t left = 300 * KiB - 40 * KiB;
        // The window restarted at 8 s (32 KiB taken); 30 s after that it ends.
        looks.push_back({37 * kSecond, true, 300 * KiB, 300 * KiB, (int64_t)left, GOING});
        looks.push_back({38 * kSecond, true, 300 * KiB, 300 * KiB, (int64_t)left, STALLED});
        cases.push_back({"server stopped taking it", looks, false});
    }

    // Just below and just above 1 KiB/s.
    {
        std::vector<Look> slow;
        std::vector<Look> fast;
        for (int64_t s = 0; s <= 30; s++) {
            slow.push_back(
                {s * kSecond, true, 1024 * KiB, (uint64_t)s * 900, 0, s == 30 ? STALLED : GOING});
            fast.push_back({s * kSecond, true, 1024 * KiB, (uint64_t)s * 1100, 0, GOING});
        }
        cases.push_back({"900 bytes/s", slow, false});
        cases.push_back({"1100 bytes/s", fast, false});
    }

    // Nothing to tell acknowledgements by: what was handed counts, and the
    // body is never known to be taken whole.
    cases.push_back({"unknown acknowledgements",
                     {{0, true, 100 * KiB, 0, -1, GOING},
                      {1 * kSecond, true, 100 * KiB, 100 * KiB, -1, GOING},
                      {60 * kSecond, true, 100 * KiB, 100 * KiB, -1, GOING},
                      {61 * kSecond, true, 100 * KiB, 100 * KiB, -1, LATE}},
                     false});

    // Headers and TLS overhead waiting in the queue: nothing of the body taken.
    cases.push_back({"more waiting than handed",
                     {{0, true, 100 * KiB, 500, 2000, GOING},
                      {29 * kSecond, true, 100 * KiB, 500, 2000, GOING},
                      {30 * kSecond, true, 100 * KiB, 500, 2000, STALLED}},
                     false});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zudiag_upload_pace pace{};
        for (const Look &look : c.looks) {
            EXPECT_EQ(zudiag_upload_pace_judge(&pace, 1000000 + look.ms, look.connected, look.total,
                                               look.handed, look.unacknowledged),
                      look.expected)
                << "at " << look.ms << " ms";
        }
        EXPECT_EQ(pace.takenWhole, c.taken_whole);
    }
}

namespace {

class UploadWatch : public ::testing::Test {
  protected:
    QdtProgressRecorder progress;
    void TearDown() override {
        zudiag_stop_signal_reset();
    }
};

} // namespace

TEST_F(UploadWatch, ShowsTheBytesAndStopsOnCancel) {
    zudiag_upload_watch watch{};
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 400), 0);
    // Sizes not known yet: the step's own line, and the bar does not go back.
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 5, 5, -1, -1), 0);
    // A kept report shows its own line.
    watch.progressText = "Sending report 1 of 2 kept from earlier runs";
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 2048, 1024), 0);
    EXPECT_FALSE(watch.cancelled);
    QdtProgressRecorder::cancelled = 1;
    EXPECT_NE(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 1000), 0);
    EXPECT_TRUE(watch.cancelled);
    // 88 % for the steps before the upload, 40 % of its 12 for the bytes sent;
    // nothing is shown once the player cancelled.
    EXPECT_EQ(QdtProgressRecorder::shown,
              (std::vector<QdtProgressRecorder::Shown>{
                  {92, "Uploading the report (400 bytes of 1000 bytes)"},
                  {92, "Uploading the report"},
                  {94, "Sending report 1 of 2 kept from earlier runs (1.0 KB of 2.0 KB)"}}));
}

TEST_F(UploadWatch, StopSignalStopsItLikeCancel) {
    zudiag_upload_watch watch{};
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 400), 0);
    zudiag_stop_signals_install();
    raise(SIGHUP);
    EXPECT_EQ(zudiag_stop_signal(), SIGHUP);
    EXPECT_NE(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 500), 0);
    EXPECT_TRUE(watch.cancelled);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

TEST(UploadWatchOutcome, TakenWithoutAnswerOnlyWhenTheServerTookItAll) {
    struct Case {
        long status;
        bool taken_whole;
        bool expected;
    } cases[] = {{0, true, true}, {0, false, false}, {200, true, false}, {503, true, false}};
    for (const Case &c : cases) {
        zudiag_upload_watch watch{};
        watch.pace.takenWhole = c.taken_whole;
        zudiag_upload_watch_ended(&watch, c.status == 0 ? CURLE_RECV_ERROR : CURLE_OK, c.status);
        EXPECT_EQ(zudiag_upload_taken_without_answer(&watch), c.expected) << c.status;
        EXPECT_EQ(watch.sockets.answered, c.status != 0);
    }
    EXPECT_FALSE(zudiag_upload_taken_without_answer(nullptr));
}
