// Stop signals: noted, read as Cancel by the run's progress, and a signal
// that was ignored at start stays ignored.
#include "frame/progress.h"
#include "frame/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Puts the three signals back to their default handling on leaving.
struct StopSignals : ::testing::Test {
    void TearDown() override {
        for (int s : {SIGTERM, SIGHUP, SIGINT}) {
            signal(s, SIG_DFL);
        }
        zudiag_stop_signal_reset();
    }
};

} // namespace

TEST_F(StopSignals, FirstSignalIsNotedAndEndsTheRunLikeCancel) {
    struct Case {
        int signal_number;
        const char *name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zudiag_stop_signal_reset();
        zudiag_stop_signals_install();
        EXPECT_EQ(zudiag_stop_signal(), 0);
        EXPECT_EQ(zudiag_progress_cancelled(), 0);
        ASSERT_EQ(raise(c.signal_number), 0); // we are still here: it was only noted
        EXPECT_EQ(zudiag_stop_signal(), c.signal_number);
        EXPECT_STREQ(zudiag_stop_signal_name(zudiag_stop_signal()), c.name);
        EXPECT_EQ(zudiag_progress_cancelled(), 1);
        // A second one (Ctrl-C pressed again) changes nothing.
        ASSERT_EQ(raise(c.signal_number == SIGINT ? SIGTERM : SIGINT), 0);
        EXPECT_EQ(zudiag_stop_signal(), c.signal_number);
    }
    EXPECT_STREQ(zudiag_stop_signal_name(SIGUSR1), "a signal");
}

TEST_F(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
    // nohup: SIGHUP ignored when the program starts.
    signal(SIGHUP, SIG_IGN);
    zudiag_stop_signals_install();
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(zudiag_stop_signal(), 0);
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}
