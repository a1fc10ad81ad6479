/*
 * Runs small lambdas through zudiag_run_collector and checks what each leaves behind: the returned
 * result, an entry in the evidence's failures, and start and stop lines in the diagnostic log. The
 * log buffer is shared by the whole process, so the fixture empties it before and after each test;
 * exact matches from its first byte depend on that.
 */
#include "report/run_evidence.h"

#include "frame/output_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

class RunCollector : public testing::Test {
  protected:
    void SetUp() override {
        zudiag_output_reset();
    }
    void TearDown() override {
        zudiag_output_reset();
    }
};

} // namespace

TEST_F(RunCollector, CollectorsRunInOrderAndFailuresAreRecordedByName) {
    zudiag_run_evidence evidence;
    std::vector<std::string> calls;
    struct Case {
        const char *name;
        // Only zero counts as success: 3 and -1 are both recorded, so three runs leave two
        // failures, in call order.
        int32_t result;
    } cases[] = {{"three", 3}, {"ok", 0}, {"minus_one", -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_run_collector(&evidence, c.name,
                                       [&] {
                                           calls.push_back(c.name);
                                           return c.result;
                                       }),
                  c.result);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"three", "ok", "minus_one"}));
    ASSERT_EQ(evidence.failures.size(), 2u);
    EXPECT_STREQ(evidence.failures[0].name, "three");
    EXPECT_EQ(evidence.failures[0].result, 3);
    EXPECT_STREQ(evidence.failures[1].name, "minus_one");
    EXPECT_EQ(evidence.failures[1].result, -1);
    const std::string log = log_text();
    EXPECT_NE(log.find("collector (three): start\ncollector (three): stop, result=3, "),
              std::string::npos);
    EXPECT_NE(log.find("collector (ok): start\ncollector (ok): stop, result=0, 0 ms\n"),
              std::string::npos);
    EXPECT_NE(log.find("collector (minus_one): stop, result=-1, 0 ms\n"), std::string::npos);
}

TEST_F(RunCollector, TimeIsLoggedInMilliseconds) {
    // 1.5 s: both the seconds and the nanoseconds of the clock readings count.
    zudiag_run_evidence evidence;
    zudiag_run_collector(&evidence, "slow", [] {
        struct timespec pause = {1, 500000000};
        // When a signal interrupts nanosleep it stores the remaining time in pause, so the loop
        // sleeps the rest and never ends before 1.5 s.
        while (nanosleep(&pause, &pause) != 0) {
        }
        return 0;
    });
    const std::string log = log_text();
    const std::string prefix = "collector (slow): start\ncollector (slow): stop, result=0, ";
    ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
    size_t end = log.find(" ms\n", prefix.size());
    ASSERT_NE(end, std::string::npos) << log;
    EXPECT_EQ(end + 4, log.size()) << log;
    long long ms = std::stoll(log.substr(prefix.size(), end - prefix.size()));
    // Counting only whole seconds could give 1000 and only nanoseconds 500; both miss this range.
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 2000);
    EXPECT_TRUE(evidence.failures.empty());
}
