// Path quality with canned hop figures: the Wilson interval, the summary of
// a destination's echo probes, and verdicts on chains with real loss from
// one router on, routers that limit their answers, both at once, a silent
// path, an unreachable message and windows too short to judge; delay spikes:
// the rule's edges and where the spikes are placed.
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

// ---- Delay spikes ------------------------------------------------------------------

// n round trips of base ms, `slow` of them (spread through) base + extra ms.
std::vector<double> round_trips(int n, double base, int slow, double extra) {
    std::vector<double> ms(static_cast<size_t>(n), base);
    for (int k = 0; k < slow; ++k) {
        ms[static_cast<size_t>(k * n / (slow > 0 ? slow : 1))] = base + extra;
    }
    return ms;
}

TEST(TracertQuality, TheSpikeRulesEdges) {
    // More than max(30 ms, half the median) between the 95th percentile and
    // the median, and at least three replies more than 50 ms above it.
    const struct {
        const char *name;
        std::vector<double> ms;
        bool spiky;
    } cases[] = {
        {"steady", round_trips(100, 20, 0, 0), false},
        {"a third of the time 300 ms up", round_trips(100, 0.1, 33, 300), true},
        {"only two slow replies", round_trips(100, 20, 2, 300), false},
        {"three slow, under the 95th percentile", round_trips(100, 20, 3, 300), false},
        {"six slow: the 95th percentile is one", round_trips(100, 20, 6, 300), true},
        {"exactly 30 ms up is not more", round_trips(100, 20, 10, 30), false},
        {"31 ms up, but not 50 above the median", round_trips(100, 20, 10, 31), false},
        {"60 ms up", round_trips(100, 20, 10, 60), true},
        {"60 ms up on a 150 ms path is not half its median", round_trips(100, 150, 10, 60), false},
        {"80 ms up on a 150 ms path", round_trips(100, 150, 10, 80), true},
        {"no replies", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const zudiag_quality_spread spread =
            zudiag_quality_spread_of(c.ms.data(), static_cast<int>(c.ms.size()));
        EXPECT_EQ(c.spiky, zudiag_quality_spiky(spread))
            << spread.p50_ms << " " << spread.p95_ms << " " << spread.slow;
    }
    // Lost probes (< 0) are no round trips.
    const double mixed[] = {10, -1, 10, 200};
    const zudiag_quality_spread spread = zudiag_quality_spread_of(mixed, 4);
    EXPECT_EQ(3, spread.probes);
    EXPECT_DOUBLE_EQ(10, spread.p50_ms);
    EXPECT_DOUBLE_EQ(200, spread.p95_ms);
    EXPECT_EQ(1, spread.slow);
}

// Ten routers and the destination at hop 11, with round trips per hop.
struct SpikyChain {
    std::vector<std::vector<double>> delays; // per hop
    std::vector<double> echo;
    zudiag_quality_path path;

    explicit SpikyChain(int echo_lost = 0) {
        path = path_of(chain({}, 0, 0), 11, 100, echo_lost);
        delays.assign(11, round_trips(100, 0.1, 0, 0));
        echo = round_trips(100 - echo_lost, 0.1, 0, 0);
    }
    // Hops from..to (and the destination with to = 11) a third of the time 300 ms up.
    void spikes(int from, int to) {
        for (int ttl = from; ttl <= to; ++ttl) {
            delays[ttl - 1] = round_trips(100, 0.1, 33, 300);
        }
        if (to == 11) {
            echo = round_trips(static_cast<int>(echo.size()), 0.1, 33, 300);
        }
    }
    zudiag_quality_verdict judge() {
        for (int ttl = 1; ttl <= 11; ++ttl) {
            path.hops[ttl - 1].delays = delays[ttl - 1].data();
            path.hops[ttl - 1].delay_count = static_cast<int32_t>(delays[ttl - 1].size());
        }
        path.echo_ms = echo.data();
        path.echo_ms_count = static_cast<int32_t>(echo.size());
        zudiag_quality_verdict verdict;
        zudiag_quality_judge(&path, &verdict);
        return verdict;
    }
};

TEST(TracertQuality, SpikesArePlacedWhereTheyCarryOn) {
    // Spikes from hop 6 on, to the destination.
    SpikyChain from_six;
    from_six.spikes(6, 11);
    zudiag_quality_verdict verdict = from_six.judge();
    EXPECT_EQ(ZUDIAG_QUALITY_SPIKES, verdict.kind);
    EXPECT_EQ(6, verdict.from_hop);
    ASSERT_EQ(1, verdict.problem_count);
    EXPECT_EQ(ZUDIAG_QUALITY_SPIKES, verdict.problems[0].kind);
    EXPECT_EQ(33, verdict.problems[0].spread.slow);
    EXPECT_DOUBLE_EQ(300.1, verdict.problems[0].spread.p95_ms);
    EXPECT_STREQ("Delay spikes: 33 of 100 echo replies came more than 50 ms above the median of "
                 "0.1 ms (95th percentile 300.1 ms, worst 300.1 ms), from hop 6 (10.0.5.1) on. "
                 "No loss: all 100 echo probes to the server were answered (loss above 3.7 % is "
                 "ruled out).",
                 verdict.text);
    EXPECT_TRUE(limited_hops(verdict).empty());

    // A router that answers slowly itself (hop 3) while later hops do not
    // share it is never named, with or without spikes further on.
    SpikyChain slow_router;
    slow_router.spikes(3, 3);
    verdict = slow_router.judge();
    EXPECT_EQ(ZUDIAG_QUALITY_OK, verdict.kind);
    EXPECT_EQ(0, verdict.problem_count);
    slow_router.spikes(8, 11);
    verdict = slow_router.judge();
    EXPECT_EQ(ZUDIAG_QUALITY_SPIKES, verdict.kind);
    EXPECT_EQ(8, verdict.from_hop);

    // A later router without them breaks the carry-on: the spikes are told
    // from after the last steady router; one before it that answers slowly
    // all the time is no steady router but no start either.
    SpikyChain last_link;
    last_link.spikes(6, 11);
    last_link.delays[9] = round_trips(100, 0.1, 0, 0);
    verdict = last_link.judge();
    EXPECT_EQ(11, verdict.from_hop);
    EXPECT_NE(nullptr, std::strstr(verdict.text, "on the last link, after hop 10 (10.0.9.1)"))
        << verdict.text;

    // Routers without round trips (a driver that cannot time them) tell
    // nothing either way.
    SpikyChain untimed;
    untimed.spikes(6, 11);
    for (int ttl = 1; ttl <= 10; ++ttl) {
        untimed.delays[ttl - 1].clear();
    }
    verdict = untimed.judge();
    EXPECT_EQ(11, verdict.from_hop);
    EXPECT_NE(nullptr, std::strstr(verdict.text, "do not tell where they start")) << verdict.text;
}

TEST(TracertQuality, LossAndSpikesBothNamedLossFirst) {
    // Loss from hop 8 and spikes from hop 6: the kind is the worse (loss),
    // from_hop is the loss's, and the sentence and the problems name both.
    SpikyChain both(10);
    both.path = path_of(chain({}, 8, 5), 11, 100, 10);
    both.spikes(6, 11);
    const zudiag_quality_verdict verdict = both.judge();
    EXPECT_EQ(ZUDIAG_QUALITY_LOSS, verdict.kind);
    EXPECT_EQ(8, verdict.from_hop);
    ASSERT_EQ(2, verdict.problem_count);
    EXPECT_EQ(ZUDIAG_QUALITY_LOSS, verdict.problems[0].kind);
    EXPECT_EQ(8, verdict.problems[0].from_hop);
    EXPECT_EQ(ZUDIAG_QUALITY_SPIKES, verdict.problems[1].kind);
    EXPECT_EQ(6, verdict.problems[1].from_hop);
    const std::string text = verdict.text;
    EXPECT_EQ(0u, text.find("About 10.0 % of the echo probes")) << text;
    EXPECT_NE(std::string::npos, text.find(" Delay spikes: ")) << text;
    EXPECT_EQ(std::string::npos, text.find("No loss")) << text;
    EXPECT_STREQ("spikes", zudiag_quality_kind_name(ZUDIAG_QUALITY_SPIKES));
    // The order readers sort by.
    EXPECT_LT(ZUDIAG_QUALITY_LOSS, ZUDIAG_QUALITY_SPIKES);
    EXPECT_LT(ZUDIAG_QUALITY_SPIKES, ZUDIAG_QUALITY_NOT_MEASURED);
}

} // namespace
