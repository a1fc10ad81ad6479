// Run progress in the frame: the overall percentage, the text line, the pacing
// of updates and the player's Cancel, shown through a recording renderer.
#include "frame/progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Shown {
    int percent;
    std::string text;
};

// What the recording renderer saw, and how it answers.
struct Record {
    bool opens = true;
    bool accepts = true;
    int cancelAfterPolls = -1; // -1: never
    int opened = 0;
    int polls = 0;
    int clears = 0;
    std::vector<Shown> shown;
    std::vector<bool> closed;
};
Record g_record;
int64_t g_now = 0;

// The clock the progress is started with: it moves only when a test moves it.
int64_t test_clock() {
    return g_now;
}

const zudiag_progress_renderer kRecorder = {
    [] {
        g_record.opened++;
        return g_record.opens;
    },
    [](int percent, const char *text) {
        if (g_record.accepts) {
            g_record.shown.push_back({percent, text});
        }
        return g_record.accepts;
    },
    [] {
        g_record.polls++;
        return g_record.cancelAfterPolls >= 0 && g_record.polls > g_record.cancelAfterPolls ? 1 : 0;
    },
    [] { g_record.clears++; },
    [](bool completed) { g_record.closed.push_back(completed); },
};

class Progress : public ::testing::Test {
  protected:
    void SetUp() override {
        g_record = Record{};
        g_now = 1000;
    }
    void TearDown() override {
        zudiag_progress_finish();
        zudiag_progress_start(nullptr); // clears the cancel for the next case
    }
};

TEST(ProgressPercent, StepsCountByTheirWeightAndNeverReach100BeforeTheEnd) {
    int sum = 0;
    for (int weight : g_zudiagProgressWeights) {
        EXPECT_GT(weight, 0);
        sum += weight;
    }
    EXPECT_EQ(sum, 100);
    const uint64_t big = UINT64_MAX;
    struct Case {
        int step;
        uint64_t done, total;
        int percent;
    } cases[] = {
        {ZUDIAG_PROGRESS_NETWORK_TEST, 0, 1, 0},
        {ZUDIAG_PROGRESS_NETWORK_TEST, 1, 1, 4},
        {ZUDIAG_PROGRESS_TRACEROUTE, 0, 0, 4},    // total not known yet
        {ZUDIAG_PROGRESS_TRACEROUTE, 20, 40, 39}, // 4 + 70 / 2
        {ZUDIAG_PROGRESS_TRACEROUTE, 41, 40, 74}, // more than the total counts as all
        {ZUDIAG_PROGRESS_GAME_LOGS, 1, 2, 75},
        {ZUDIAG_PROGRESS_PUBLIC_ADDRESS, 2, 2, 84},
        {ZUDIAG_PROGRESS_UPLOAD, big - big / 4, big, 97}, // byte counts of any size
        {ZUDIAG_PROGRESS_UPLOAD, big, big, 99},           // 100 is the end of the run
        {-1, 1, 1, 0},
        {ZUDIAG_PROGRESS_STEP_COUNT, 1, 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_progress_percent(c.step, c.done, c.total), c.percent)
            << c.step << " " << c.done << "/" << c.total;
    }
}

TEST(ProgressText, EachStepHasItsLineAndTheUploadItsSizes) {
    char line[ZUDIAG_PROGRESS_TEXT_MAX + 1];
    struct Case {
        int step;
        uint64_t done, total;
        const char *text;
    } cases[] = {
        {ZUDIAG_PROGRESS_NETWORK_TEST, 0, 1, "Fetching the list of game servers"},
        {ZUDIAG_PROGRESS_TRACEROUTE, 3, 9, "Tracing the routes to the game servers"},
        {ZUDIAG_PROGRESS_LAUNCHER_LOGS, 0, 1, "Collecting the launcher logs"},
        {ZUDIAG_PROGRESS_UPLOAD, 0, 0, "Uploading the report"},
        {ZUDIAG_PROGRESS_UPLOAD, 512, 2 * 1024 * 1024,
         "Uploading the report (512 bytes of 2.0 MB)"},
        {ZUDIAG_PROGRESS_UPLOAD, 9000, 5000, "Uploading the report (4.9 KB of 4.9 KB)"},
        {99, 0, 0, ""},
    };
    for (const auto &c : cases) {
        zudiag_progress_step_text(c.step, c.done, c.total, line, sizeof line);
        EXPECT_STREQ(line, c.text);
    }
}

TEST_F(Progress, NothingIsShownWithoutARendererOrWhenItCannotOpen) {
    zudiag_progress_start(nullptr);
    zudiag_progress(ZUDIAG_PROGRESS_GAME_LOGS, 1, 2, "x");
    EXPECT_EQ(zudiag_progress_cancelled(), 0);

    g_record.opens = false;
    zudiag_progress_start(&kRecorder, test_clock);
    zudiag_progress(ZUDIAG_PROGRESS_GAME_LOGS, 1, 2, "x");
    EXPECT_EQ(zudiag_progress_cancelled(), 0);
    zudiag_progress_clear_line();
    zudiag_progress_finish();
    EXPECT_EQ(g_record.opened, 1);
    EXPECT_TRUE(g_record.shown.empty());
    EXPECT_EQ(g_record.polls, 0);
    EXPECT_EQ(g_record.clears, 0);
    EXPECT_TRUE(g_record.closed.empty());
}

TEST_F(Progress, ABusyLoopIsShownOncePerIntervalWithTheNewestState) {
    zudiag_progress_start(&kRecorder, test_clock);
    for (uint64_t i = 1; i <= 100000; i++) {
        zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, i, 100000, nullptr);
        zudiag_progress_cancelled();
    }
    // Same instant: the first update only, and Cancel looked at once.
    ASSERT_EQ(g_record.shown.size(), 1u);
    EXPECT_EQ(g_record.shown[0].percent, 4);
    EXPECT_EQ(g_record.shown[0].text, "Tracing the routes to the game servers");
    EXPECT_EQ(g_record.polls, 0); // looked at on start's instant: not again yet

    // A wait loop that only asks for Cancel still brings the newest state out.
    g_now += ZUDIAG_PROGRESS_SHOW_INTERVAL_MS;
    zudiag_progress_cancelled();
    ASSERT_EQ(g_record.shown.size(), 2u);
    EXPECT_EQ(g_record.shown[1].percent, 74);
    EXPECT_EQ(g_record.polls, 1);

    // Nothing new: nothing shown; a new text is news even at the same percentage.
    g_now += 1000;
    zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, 100000, 100000, nullptr);
    EXPECT_EQ(g_record.shown.size(), 2u);
    zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, 100000, 100000, "Tracing the route to x");
    ASSERT_EQ(g_record.shown.size(), 3u);
    EXPECT_EQ(g_record.shown[2].text, "Tracing the route to x");

    zudiag_progress_finish();
    EXPECT_EQ(g_record.closed, std::vector<bool>{true});
    // Finished: nothing more reaches the renderer.
    g_now += 1000;
    zudiag_progress(ZUDIAG_PROGRESS_UPLOAD, 1, 2, nullptr);
    zudiag_progress_finish();
    EXPECT_EQ(g_record.shown.size(), 3u);
    EXPECT_EQ(g_record.closed.size(), 1u);
}

TEST_F(Progress, TheBarNeverGoesBackAndTheLineIsOneCleanLine) {
    zudiag_progress_start(&kRecorder, test_clock);
    zudiag_progress(ZUDIAG_PROGRESS_GAME_LOGS, 0, 1, nullptr);
    g_now += 1000;
    zudiag_progress(ZUDIAG_PROGRESS_NETWORK_TEST, 0, 1, "a\nb\tc\x1b[2J");
    g_now += 1000;
    // A two-byte character (é) straddles the cut at 200 bytes: it goes whole.
    std::string longText = std::string(199, 'x') + "\xc3\xa9" + "tail";
    zudiag_progress(ZUDIAG_PROGRESS_NETWORK_TEST, 0, 1, longText.c_str());
    ASSERT_EQ(g_record.shown.size(), 3u);
    EXPECT_EQ(g_record.shown[0].percent, 74);
    EXPECT_EQ(g_record.shown[1].percent, 74);
    EXPECT_EQ(g_record.shown[1].text, "a b c [2J");
    EXPECT_EQ(g_record.shown[2].text, std::string(199, 'x'));
}

TEST_F(Progress, AnUpdateTheRendererCouldNotTakeIsOfferedAgain) {
    zudiag_progress_start(&kRecorder, test_clock);
    g_record.accepts = false;
    zudiag_progress(ZUDIAG_PROGRESS_PACKING, 1, 2, nullptr);
    g_record.accepts = true;
    zudiag_progress_cancelled(); // within the interval: not yet
    EXPECT_TRUE(g_record.shown.empty());
    g_now += ZUDIAG_PROGRESS_SHOW_INTERVAL_MS;
    zudiag_progress_cancelled();
    ASSERT_EQ(g_record.shown.size(), 1u);
    EXPECT_EQ(g_record.shown[0].text, "Packing the report");

    // A message took the terminal line away: the same state is drawn again.
    zudiag_progress_clear_line();
    EXPECT_EQ(g_record.clears, 1);
    g_now += ZUDIAG_PROGRESS_SHOW_INTERVAL_MS;
    zudiag_progress_cancelled();
    ASSERT_EQ(g_record.shown.size(), 2u);
    EXPECT_EQ(g_record.shown[1].text, "Packing the report");
}

TEST_F(Progress, CancelIsLookedAtPacedStaysAndClosesTheDisplayAsNotCompleted) {
    g_record.cancelAfterPolls = 1;
    zudiag_progress_start(&kRecorder, test_clock);
    g_now += ZUDIAG_PROGRESS_POLL_INTERVAL_MS;
    EXPECT_EQ(zudiag_progress_cancelled(), 0);
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(zudiag_progress_cancelled(), 0);
    }
    EXPECT_EQ(g_record.polls, 1);
    g_now += ZUDIAG_PROGRESS_POLL_INTERVAL_MS;
    EXPECT_EQ(zudiag_progress_cancelled(), 1);

    // Cancelled: nothing more is shown, and the answer holds after the end.
    g_now += 1000;
    zudiag_progress(ZUDIAG_PROGRESS_UPLOAD, 1, 2, nullptr);
    EXPECT_TRUE(g_record.shown.empty());
    zudiag_progress_finish();
    EXPECT_EQ(g_record.closed, std::vector<bool>{false});
    EXPECT_EQ(zudiag_progress_cancelled(), 1);

    // A new start begins without it.
    g_record.cancelAfterPolls = -1;
    zudiag_progress_start(&kRecorder, test_clock);
    EXPECT_EQ(zudiag_progress_cancelled(), 0);
}

} // namespace
