// Path quality with canned hop figures: the Wilson interval, the summary of
// a destination's echo probes, and verdicts on chains with real loss from
// one router on, routers that limit their answers, both at once, a silent
// path, an unreachable message and windows too short to judge.
#include "network/tracert_quality.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One hop: its address and answers (lost of sent).
struct CannedHop {
    const char *ip;
    int sent;
    int lost;
};

zudiag_quality_stats stats_of(int sent, int lost) {
    zudiag_quality_stats stats{};
    for (int i = 0; i < sent; ++i) {
        zudiag_quality_add(&stats, i >= lost, 1.0 + 0.1 * i);
    }
    return stats;
}

// A path whose last hop is the destination when end_ttl > 0.
zudiag_quality_path path_of(const std::vector<CannedHop> &hops, int end_ttl, int echo_sent,
                            int echo_lost) {
    zudiag_quality_path path{};
    path.started = 1;
    path.length = static_cast<int32_t>(hops.size());
    path.end_ttl = end_ttl;
    path.echo_sent = echo_sent;
    path.echo_received = echo_sent - echo_lost;
    for (size_t i = 0; i < hops.size(); ++i) {
        path.hops[i].ip = hops[i].ip;
        path.hops[i].stats = stats_of(hops[i].sent, hops[i].lost);
    }
    return path;
}

// Ten routers, then the destination at hop 11. limited: routers whose
// answers go missing without it carrying on; lossy_from: the hop from which
// every later hop loses `loss` of 20 (0: none).
std::vector<CannedHop> chain(std::vector<int> limited, int lossy_from, int loss) {
    static const char *names[] = {"10.0.0.1", "10.0.1.1", "10.0.2.1", "10.0.3.1",
                                  "10.0.4.1", "10.0.5.1", "10.0.6.1", "10.0.7.1",
                                  "10.0.8.1", "10.0.9.1", "10.0.10.2"};
    std::vector<CannedHop> hops;
    for (int ttl = 1; ttl <= 11; ++ttl) {
        CannedHop hop{names[ttl - 1], 20, 0};
        for (int l : limited) {
            if (l == ttl) {
                hop.lost = 9;
            }
        }
        if (lossy_from > 0 && ttl >= lossy_from) {
            hop.lost += loss;
        }
        hops.push_back(hop);
    }
    return hops;
}

std::vector<int> limited_hops(const zudiag_quality_verdict &verdict) {
    std::vector<int> out;
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        if (verdict.limits[ttl - 1]) {
            out.push_back(ttl);
        }
    }
    return out;
}

TEST(TracertQuality, WilsonIntervalMatchesKnownValues) {
    struct Case {
        int lost, sent;
        double low, high;
    } cases[] = {
        {0, 40, 0.0, 0.0876},    {6, 40, 0.0706, 0.2907}, {40, 40, 0.9124, 1.0},
        {1, 20, 0.0089, 0.2361}, {0, 0, 0.0, 1.0},
    };
    for (const Case &c : cases) {
        const zudiag_quality_interval interval = zudiag_quality_wilson(c.lost, c.sent);
        EXPECT_NEAR(c.low, interval.low, 0.0005) << c.lost << "/" << c.sent;
        EXPECT_NEAR(c.high, interval.high, 0.0005) << c.lost << "/" << c.sent;
    }
}

TEST(TracertQuality, SummaryOfEchoProbes) {
    // Four seconds, two probes a second; second 2 lost entirely.
    const zudiag_quality_echo echoes[] = {
        {0, 10.0},          {500000000, 12.0},  {1000000000, 11.0}, {1500000000, -1.0},
        {2000000000, -1.0}, {2500000000, -1.0}, {3000000000, 20.0}, {3500000000, 10.0},
    };
    zudiag_quality_summary summary;
    zudiag_quality_summarise(echoes, 8, 4, &summary);
    EXPECT_EQ(8, summary.sent);
    EXPECT_EQ(5, summary.received);
    EXPECT_DOUBLE_EQ(10.0, summary.best_ms);
    EXPECT_DOUBLE_EQ(11.0, summary.p50_ms);
    EXPECT_DOUBLE_EQ(20.0, summary.p95_ms);
    EXPECT_DOUBLE_EQ(20.0, summary.worst_ms);
    // |12-10| + |11-12| + |20-11| + |10-20| over 4 pairs.
    EXPECT_DOUBLE_EQ(22.0 / 4, summary.jitter_ms);
    ASSERT_EQ(4, summary.series_count);
    EXPECT_DOUBLE_EQ(11.0, summary.series_ms[0]);
    EXPECT_DOUBLE_EQ(11.0, summary.series_ms[1]);
    EXPECT_LT(summary.series_ms[2], 0);
    EXPECT_DOUBLE_EQ(15.0, summary.series_ms[3]);

    // Probes that went out after a shorter window's end (many addresses at
    // once) still count in the series: it runs to the last one's second.
    zudiag_quality_summarise(echoes, 8, 2, &summary);
    ASSERT_EQ(4, summary.series_count);
    EXPECT_DOUBLE_EQ(15.0, summary.series_ms[3]);

    zudiag_quality_stats stats{};
    zudiag_quality_add(&stats, true, 1.0);
    zudiag_quality_add(&stats, true, 3.0);
    zudiag_quality_add(&stats, false, 0);
    EXPECT_EQ(3, stats.sent);
    EXPECT_EQ(2, stats.received);
    EXPECT_DOUBLE_EQ(1.0, stats.best_ms);
    EXPECT_DOUBLE_EQ(3.0, stats.worst_ms);
    EXPECT_DOUBLE_EQ(2.0, zudiag_quality_mean_ms(&stats));
    EXPECT_DOUBLE_EQ(1.0, zudiag_quality_stdev_ms(&stats));
}

// The carry-on rule on a ten-router chain: the hop named, the hops marked
// as limiting their answers, and the sentence.
TEST(TracertQuality, VerdictNamesOnlyLossThatCarriesOn) {
    struct Case {
        const char *name;
        std::vector<int> limited;
        int lossy_from, loss; // of 20 at each router from that hop
        int echo_lost;        // of 40
        int kind;
        int from_hop;
        std::vector<int> limits;
        const char *words;
    } cases[] = {
        {"clean", {}, 0, 0, 0, ZUDIAG_QUALITY_OK, 0, {}, "No loss: all 40"},
        {"limits only", {2, 3, 4}, 0, 0, 0, ZUDIAG_QUALITY_OK, 0, {2, 3, 4}, "No loss"},
        {"loss from 8", {}, 8, 5, 10, ZUDIAG_QUALITY_LOSS, 8, {}, "from hop 8 (10.0.7.1) on"},
        {"limits and loss",
         {2, 3, 4},
         8,
         5,
         10,
         ZUDIAG_QUALITY_LOSS,
         8,
         {2, 3, 4},
         "25.0 % of the echo probes"},
        {"limited router in the lossy part",
         {9},
         8,
         5,
         10,
         ZUDIAG_QUALITY_LOSS,
         8,
         {9},
         "from hop 8"},
        {"loss on the last link", {3}, 0, 0, 10, ZUDIAG_QUALITY_LOSS, 11, {3}, "on the last link"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const zudiag_quality_path path =
            path_of(chain(c.limited, c.lossy_from, c.loss), 11, 40, c.echo_lost);
        zudiag_quality_verdict verdict;
        zudiag_quality_judge(&path, &verdict);
        EXPECT_EQ(c.kind, verdict.kind);
        EXPECT_EQ(c.from_hop, verdict.from_hop);
        EXPECT_EQ(c.limits, limited_hops(verdict));
        EXPECT_NE(nullptr, std::strstr(verdict.text, c.words)) << verdict.text;
        EXPECT_TRUE(verdict.has_loss);
        EXPECT_DOUBLE_EQ(100.0 * c.echo_lost / 40, verdict.loss_percent);
        for (int limited : c.limits) {
            EXPECT_NE(limited, verdict.from_hop); // a limiting router is never named
        }
    }
}

TEST(TracertQuality, VerdictsWithoutAWindow) {
    // A path that goes silent after hop 3; hop 2 loses what hop 3 does not.
    zudiag_quality_path silent = path_of(
        {{"10.0.0.1", 20, 0}, {"10.0.1.1", 20, 12}, {"10.0.2.1", 40, 0}, {"*", 0, 0}}, 0, 0, 0);
    zudiag_quality_verdict verdict;
    zudiag_quality_judge(&silent, &verdict);
    EXPECT_EQ(ZUDIAG_QUALITY_SILENT, verdict.kind);
    EXPECT_EQ(4, verdict.from_hop);
    EXPECT_FALSE(verdict.has_loss);
    EXPECT_EQ(std::vector<int>{2}, limited_hops(verdict));
    EXPECT_STREQ("The server did not answer; the path goes silent after hop 3 (10.0.2.1).",
                 verdict.text);

    zudiag_quality_path unreachable =
        path_of({{"10.0.0.1", 3, 0}, {"10.0.1.1", 3, 0}, {"10.0.2.1", 1, 0}}, 0, 0, 0);
    unreachable.unreachable = 3;
    zudiag_quality_judge(&unreachable, &verdict);
    EXPECT_EQ(ZUDIAG_QUALITY_UNREACHABLE, verdict.kind);
    EXPECT_EQ(3, verdict.from_hop);
    EXPECT_STREQ("Hop 3 (10.0.2.1) reports the server unreachable.", verdict.text);

    // Loss behind routers that did not answer: where it starts is told as
    // far as the answers tell it.
    zudiag_quality_path hidden = path_of(
        {{"10.0.0.1", 20, 0}, {"10.0.1.1", 20, 0}, {"*", 2, 2}, {"*", 2, 2}, {"10.0.4.2", 41, 16}},
        5, 40, 16);
    zudiag_quality_judge(&hidden, &verdict);
    EXPECT_EQ(ZUDIAG_QUALITY_LOSS, verdict.kind);
    EXPECT_EQ(5, verdict.from_hop);
    EXPECT_STREQ("About 40.0 % of the echo probes to the server were lost (95 % interval "
                 "26.3-55.4 %), starting after hop 2 (10.0.1.1).",
                 verdict.text);

    zudiag_quality_path few = path_of({{"10.0.0.1", 3, 0}, {"10.0.1.2", 1, 0}}, 2, 6, 2);
    zudiag_quality_judge(&few, &verdict);
    EXPECT_EQ(ZUDIAG_QUALITY_NOT_MEASURED, verdict.kind);
    EXPECT_NE(nullptr, std::strstr(verdict.text, "too few")) << verdict.text;

    zudiag_quality_path left_out{};
    zudiag_quality_judge(&left_out, &verdict);
    EXPECT_EQ(ZUDIAG_QUALITY_NOT_MEASURED, verdict.kind);
    EXPECT_STREQ("not_measured", zudiag_quality_kind_name(verdict.kind));
    EXPECT_NE(nullptr, std::strstr(verdict.text, "time ran out")) << verdict.text;
}

} // namespace
