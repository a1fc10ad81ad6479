// The sampling window with a fake clock: finished lists set up by hand, every
// probe the window asks for settled at once. Echo probes from the run's start
// over the whole window however late a list ends, routers paced by what they
// answer (random loss keeps the pace, a rate limit's pattern slows it), and no
// window for an address whose destination did not answer its list.
#include "network/tracert_window.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000LL;
constexpr int64_t kSecond = 1000 * kMs;

void answer(zudiag_tracert_hop *hop, const char *ip, bool destination, uint8_t attempts) {
    hop->state = ZUDIAG_TRACERT_HOP_ANSWERED;
    std::snprintf(hop->recorded.ip, sizeof hop->recorded.ip, "%s", ip);
    hop->recorded.roundtrip_us = 500;
    hop->by_destination = destination ? 1 : 0;
    hop->ends_list = destination ? 1 : 0;
    hop->attempts = attempts;
}

// Address 0: r1, r2 (one probe lost first), r3, then its destination;
// address 1: r1, then nothing (a silent destination).
zudiag_tracert_schedule finished_lists() {
    zudiag_tracert_schedule schedule;
    const int32_t families[2] = {AF_INET, AF_INET};
    const zudiag_tracert_schedule_config config{kSecond, ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER, 64,
                                                100 * kSecond};
    zudiag_tracert_schedule_init(&schedule, families, 2, &config, 0);
    for (zudiag_tracert_address &a : schedule.addresses) {
        a.state = ZUDIAG_TRACERT_ADDRESS_FINISHED;
        a.started = 1;
    }
    zudiag_tracert_address *a = &schedule.addresses[0];
    a->length = 4;
    answer(&a->hops[0], "10.0.0.1", false, 1);
    answer(&a->hops[1], "10.0.1.1", false, 2);
    answer(&a->hops[2], "10.0.2.1", false, 1);
    answer(&a->hops[3], "192.0.2.1", true, 1);
    zudiag_tracert_address *b = &schedule.addresses[1];
    b->length = 5;
    answer(&b->hops[0], "10.0.0.1", false, 1);
    return schedule;
}

struct Sent {
    int64_t at;
    int stream;
    int address;
    int ttl;
    int index;
    int64_t interval;
    int remaining;
};

zudiag_tracert_window_config config_of(int seconds, bool self_paced = false) {
    return {seconds, kSecond, 10 * kMs, static_cast<uint8_t>(self_paced ? 1 : 0)};
}

// What becomes of a probe sent: GOT_ANSWER, GOT_NOTHING, GOT_OTHER, NOT_SENT.
using Fate = std::function<int(const Sent &)>;

// Runs the window from `now` until `until` or its end; every probe is
// settled at once as fate says. closes: the CLOSE actions seen.
std::vector<Sent> run(zudiag_tracert_window *window, const Fate &fate, int64_t now = 0,
                      int64_t until = INT64_MAX, std::vector<Sent> *closes = nullptr) {
    std::vector<Sent> sent;
    for (int rounds = 0; rounds < 200000 && now < until; ++rounds) {
        zudiag_tracert_window_action action;
        const int kind = zudiag_tracert_window_next(window, now, &action);
        if (kind == ZUDIAG_TRACERT_WINDOW_DONE) {
            break;
        }
        if (kind == ZUDIAG_TRACERT_WINDOW_WAIT) {
            EXPECT_GT(action.wait_ns, 0);
            now += action.wait_ns > 0 ? action.wait_ns : kMs;
            now = now < until ? now : until;
            continue;
        }
        const Sent probe{now,          action.stream,      action.address,  action.ttl,
                         action.index, action.interval_ns, action.remaining};
        if (kind == ZUDIAG_TRACERT_WINDOW_CLOSE) {
            if (closes != nullptr) {
                closes->push_back(probe);
            }
            continue;
        }
        sent.push_back(probe);
        zudiag_tracert_window_settle(window, action.stream, action.index, fate(probe), 0.5, now,
                                     true, now);
    }
    return sent;
}

int answered(const Sent &) {
    return ZUDIAG_TRACERT_WINDOW_GOT_ANSWER;
}

// The times of the probes of one stream.
std::vector<int64_t> times_of(const std::vector<Sent> &sent, int stream) {
    std::vector<int64_t> times;
    for (const Sent &probe : sent) {
        if (probe.stream == stream) {
            times.push_back(probe.at);
        }
    }
    return times;
}

// Linux's ICMP error limit for one prober: a bucket of 6 answers refilled at
// one a second.
struct LinuxLimit {
    int64_t tokens = 6 * kSecond;
    int64_t last = 0;
    bool allow(int64_t now) {
        tokens += now - last;
        last = now;
        tokens = tokens > 6 * kSecond ? 6 * kSecond : tokens;
        if (tokens < kSecond) {
            return false;
        }
        tokens -= kSecond;
        return true;
    }
};

// A small deterministic generator for random loss.
struct Random {
    uint64_t state;
    bool below(double p) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) < p;
    }
};

TEST(TracertWindow, EchoProbesCoverTheWholeWindowHoweverLateTheListEnds) {
    // Address 0's list ends 30 s in, long after the 20 s window: its echo
    // probes still went from the run's start, 100 of them 200 ms apart.
    zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    const std::vector<Sent> early = run(&window, answered, 0, 30 * kSecond);
    EXPECT_EQ(1, zudiag_tracert_window_list_finished(&window, &schedule, 0, 0));
    EXPECT_EQ(0, zudiag_tracert_window_list_finished(&window, &schedule, 1, 0));
    EXPECT_EQ(1, zudiag_tracert_window_lists_done(&window, &schedule, 30 * kSecond));
    // Its routers, probed only from now (no limit found at their hop limits,
    // nor none beyond), get the router tail: a sixteenth of the window.
    EXPECT_EQ(31250 * kMs, window.end_ns);
    run(&window, answered, 30 * kSecond);

    const std::vector<int64_t> echoes = times_of(early, zudiag_tracert_window_echo_stream(0));
    ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, static_cast<int>(echoes.size()));
    for (size_t k = 0; k < echoes.size(); ++k) {
        EXPECT_EQ(static_cast<int64_t>(k) * 200 * kMs, echoes[k]);
    }
    zudiag_quality_echo kept[ZUDIAG_TRACERT_WINDOW_STREAM_PROBES];
    ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, zudiag_tracert_window_echoes_of(&window, 0, kept));
    zudiag_quality_summary summary;
    zudiag_quality_summarise(kept, ZUDIAG_QUALITY_ECHO_PROBES, 20, &summary);
    ASSERT_EQ(20, summary.series_count);
    for (int second = 0; second < 20; ++second) {
        EXPECT_GE(summary.series_ms[second], 0) << second; // a value in every second
    }
    // The silent destination's probes count for nothing.
    EXPECT_EQ(0, zudiag_tracert_window_echoes_of(&window, 1, kept));
    EXPECT_EQ(1, window.measured);
}

TEST(TracertWindow, RoutersKeepTheirPaceUnlessTheirAnswersShowALimit) {
    // r1 answers everything, r2 loses 15 % at random, r3 keeps Linux's ICMP
    // limit. Lists done at 2 s of a 20 s window: 18 s left for them.
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    run(&window, answered, 0, 2 * kSecond);
    zudiag_tracert_window_list_finished(&window, &schedule, 0, 0);
    zudiag_tracert_window_list_finished(&window, &schedule, 1, 0);
    ASSERT_EQ(1, zudiag_tracert_window_lists_done(&window, &schedule, 2 * kSecond));
    const int r1 = zudiag_tracert_window_router_of(&window, "10.0.0.1");
    const int r2 = zudiag_tracert_window_router_of(&window, "10.0.1.1");
    const int r3 = zudiag_tracert_window_router_of(&window, "10.0.2.1");
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    ASSERT_GE(r3, 0);
    // Discovery's answers: r1 on both paths, r2 after one lost probe.
    EXPECT_EQ(2, window.routers[r1].stats.received);
    EXPECT_EQ(2, window.routers[r2].stats.sent);

    Random random{42};
    LinuxLimit limit;
    const std::vector<Sent> sent = run(
        &window,
        [&](const Sent &probe) {
            if (probe.stream == zudiag_tracert_window_router_stream(r2) && random.below(0.15)) {
                return ZUDIAG_TRACERT_WINDOW_GOT_NOTHING;
            }
            if (probe.stream == zudiag_tracert_window_router_stream(r3) && !limit.allow(probe.at)) {
                return ZUDIAG_TRACERT_WINDOW_GOT_NOTHING;
            }
            return ZUDIAG_TRACERT_WINDOW_GOT_ANSWER;
        },
        2 * kSecond);
    for (const Sent &probe : sent) {
        EXPECT_EQ(0, probe.address); // nothing through the silent path
        EXPECT_LT(probe.at, 20 * kSecond);
    }
    // As many probes as a destination over what is left, for r1 and for r2,
    // whose random loss is not a limit (two misses in a row once slowed it).
    const std::vector<int64_t> t1 = times_of(sent, zudiag_tracert_window_router_stream(r1));
    const std::vector<int64_t> t2 = times_of(sent, zudiag_tracert_window_router_stream(r2));
    EXPECT_GE(t1.size(), 95u);
    EXPECT_NEAR(static_cast<double>(t1.size()), static_cast<double>(t2.size()), 1.0);
    EXPECT_FALSE(window.routers[r2].limited);
    // r3: its burst, then the limit's pattern, then one probe every 1.1 s,
    // each answered.
    EXPECT_TRUE(window.routers[r3].limited);
    const std::vector<int64_t> t3 = times_of(sent, zudiag_tracert_window_router_stream(r3));
    ASSERT_GE(t3.size(), 30u);
    EXPECT_LT(t3.size(), 50u);
    const zudiag_quality_stats &stats = window.routers[r3].stats;
    EXPECT_LT(stats.sent - stats.received, 16);
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS, t3[t3.size() - 1] - t3[t3.size() - 2]);
    // It rests for the window's last 2 s: its budget refills for the next run.
    EXPECT_LT(t3.back(), 20 * kSecond - ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS);
    EXPECT_GE(t1.back(), 20 * kSecond - ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS);
}

TEST(TracertWindow, RoutersBeyondAnyLimitAreProbedWhileTheListsAreMade) {
    // The lists found r1's and r3's hop limits answering beyond any limit,
    // r2's limited. Address 0's list ends at 5 s, the last list at 30 s.
    zudiag_tracert_schedule schedule = finished_lists();
    schedule.pacers[0][0].mode = ZUDIAG_TRACERT_PACE_UNLIMITED;
    schedule.pacers[0][1].mode = ZUDIAG_TRACERT_PACE_LIMITED;
    schedule.pacers[0][2].mode = ZUDIAG_TRACERT_PACE_UNLIMITED;
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20);
    for (const bool all_early : {false, true}) {
        SCOPED_TRACE(all_early ? "every router beyond any limit" : "one limited");
        schedule.pacers[0][1].mode =
            all_early ? ZUDIAG_TRACERT_PACE_UNLIMITED : ZUDIAG_TRACERT_PACE_LIMITED;
        zudiag_tracert_window_init(&window, schedule.count, &config, 0);
        std::vector<Sent> sent = run(&window, answered, 0, 5 * kSecond);
        ASSERT_EQ(1, zudiag_tracert_window_list_finished(&window, &schedule, 0, 5 * kSecond));
        const std::vector<Sent> during = run(&window, answered, 5 * kSecond, 30 * kSecond);
        sent.insert(sent.end(), during.begin(), during.end());
        zudiag_tracert_window_list_finished(&window, &schedule, 1, 30 * kSecond);
        zudiag_tracert_window_lists_done(&window, &schedule, 30 * kSecond);
        // The routers probed from 5 s need no tail after the lists, nor does
        // a router only probed from now whose hop limit is limited.
        EXPECT_EQ(30 * kSecond, window.end_ns);
        const std::vector<Sent> after = run(&window, answered, 30 * kSecond);
        sent.insert(sent.end(), after.begin(), after.end());
        for (const char *ip : {"10.0.0.1", "10.0.2.1"}) {
            const std::vector<int64_t> times = times_of(
                sent,
                zudiag_tracert_window_router_stream(zudiag_tracert_window_router_of(&window, ip)));
            ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, static_cast<int>(times.size())) << ip;
            EXPECT_EQ(5 * kSecond, times.front()) << ip;
            EXPECT_EQ(200 * kMs, times[1] - times[0]) << ip;
        }
        const std::vector<int64_t> r2 =
            times_of(sent, zudiag_tracert_window_router_stream(
                               zudiag_tracert_window_router_of(&window, "10.0.1.1")));
        if (all_early) {
            EXPECT_EQ(5 * kSecond, r2.front());
        } else {
            EXPECT_TRUE(r2.empty()); // no time left for it
        }
    }
}

TEST(TracertWindow, TheLimitPatternIsALimitNotLoss) {
    // Probes at several paces against Linux's limit and against random loss;
    // the detector looks at each run of 16 settled probes as the window does.
    const struct {
        const char *name;
        int64_t interval;
        bool linux_limit;
        double loss;
        bool limited; // whether some run of 16 shows the pattern
    } cases[] = {
        {"a limit probed 5 times a second", 200 * kMs, true, 0, true},
        {"a limit probed 80 times a second", 12500000, true, 0, true},
        {"a limit probed slower than it refills", 1100 * kMs, true, 0, false},
        {"15 % lost at random, 5 a second", 200 * kMs, false, 0.15, false},
        {"15 % lost at random, 80 a second", 12500000, false, 0.15, false},
        {"30 % lost at random, 5 a second", 200 * kMs, false, 0.30, false},
        {"nothing answers", 200 * kMs, false, 1.0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t seed = 1; seed <= 20; ++seed) {
            Random random{seed};
            LinuxLimit limit;
            std::vector<int64_t> sent;
            std::vector<uint8_t> answers;
            bool seen = false;
            int first_seen = -1;
            for (int k = 0; k < 300; ++k) {
                const int64_t at = k * c.interval;
                sent.push_back(at);
                answers.push_back(c.linux_limit ? limit.allow(at) : !random.below(c.loss));
                if (sent.size() >= ZUDIAG_TRACERT_LIMIT_PROBES &&
                    zudiag_tracert_limit_pattern(
                        &sent[sent.size() - ZUDIAG_TRACERT_LIMIT_PROBES],
                        &answers[answers.size() - ZUDIAG_TRACERT_LIMIT_PROBES],
                        ZUDIAG_TRACERT_LIMIT_PROBES)) {
                    first_seen = first_seen < 0 ? k : first_seen;
                    seen = true;
                }
            }
            EXPECT_EQ(c.limited, seen) << "seed " << seed;
            if (c.limited && c.linux_limit) {
                // Soon after the burst: within 16 probes and a few seconds.
                EXPECT_LT(first_seen * c.interval, 6 * kSecond) << "seed " << seed;
            }
        }
    }
    // Too few probes to tell.
    const int64_t sent[3] = {0, kMs, 2 * kMs};
    const uint8_t lost[3] = {0, 0, 0};
    EXPECT_FALSE(zudiag_tracert_limit_pattern(sent, lost, 3));
}

TEST(TracertWindow, ADriverThatPacesItselfGetsANewStreamForANewPace) {
    // A ping child sends at the pace it was started with: once the router's
    // answers show the limit, its stream is closed and sent again at 1.1 s.
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20, true);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    zudiag_tracert_window_list_finished(&window, &schedule, 0, 0);
    zudiag_tracert_window_list_finished(&window, &schedule, 1, 0);
    zudiag_tracert_window_lists_done(&window, &schedule, 0);
    const int stream =
        zudiag_tracert_window_router_stream(zudiag_tracert_window_router_of(&window, "10.0.2.1"));
    LinuxLimit limit;
    std::vector<Sent> closes;
    const std::vector<Sent> sent = run(
        &window,
        [&](const Sent &probe) {
            return probe.stream != stream || limit.allow(probe.at)
                       ? ZUDIAG_TRACERT_WINDOW_GOT_ANSWER
                       : ZUDIAG_TRACERT_WINDOW_GOT_NOTHING;
        },
        0, INT64_MAX, &closes);
    int64_t closed_at = -1;
    for (const Sent &close : closes) {
        if (close.stream == stream && closed_at < 0) {
            closed_at = close.at;
        }
    }
    ASSERT_GE(closed_at, 0);
    bool slow_after = false;
    for (const Sent &probe : sent) {
        if (probe.stream == stream && probe.at > closed_at) {
            EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS, probe.interval);
            slow_after = true;
        } else if (probe.stream == stream) {
            EXPECT_EQ(200 * kMs, probe.interval);
        }
    }
    EXPECT_TRUE(slow_after);
    // Its child is told to send none beyond the window's end (a limited
    // router's: beyond its rest), nor any router's child.
    for (const Sent &probe : sent) {
        if (probe.stream < ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES) {
            continue;
        }
        const int64_t stop = probe.stream == stream && probe.at > closed_at
                                 ? 20 * kSecond - ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS
                                 : 20 * kSecond;
        EXPECT_LE(probe.at + (probe.remaining - 1) * probe.interval, stop) << probe.stream;
    }
}

TEST(TracertWindow, ARouterThatLooksLimitedRestsAndItsChildIsStopped) {
    // A router that stops answering 2.5 s before the window's end: its last
    // probes look like a limit before the 16 the pattern needs are settled;
    // it rests for what is left of the last 2 s, and a driver's child that
    // paces itself is closed then.
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20, true);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    zudiag_tracert_window_list_finished(&window, &schedule, 0, 0);
    zudiag_tracert_window_list_finished(&window, &schedule, 1, 0);
    zudiag_tracert_window_lists_done(&window, &schedule, 16 * kSecond);
    const int stream =
        zudiag_tracert_window_router_stream(zudiag_tracert_window_router_of(&window, "10.0.2.1"));
    std::vector<Sent> closes;
    const std::vector<Sent> sent = run(
        &window,
        [&](const Sent &probe) {
            return probe.stream == stream && probe.at >= 17500 * kMs
                       ? ZUDIAG_TRACERT_WINDOW_GOT_NOTHING
                       : ZUDIAG_TRACERT_WINDOW_GOT_ANSWER;
        },
        16 * kSecond, INT64_MAX, &closes);
    const std::vector<int64_t> times = times_of(sent, stream);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.back(), 18 * kSecond + kSecond / 2);
    bool closed = false;
    for (const Sent &close : closes) {
        closed = closed ||
                 (close.stream == stream && close.at >= 18 * kSecond && close.at < 19 * kSecond);
    }
    EXPECT_TRUE(closed);
    // A router that answers goes on to the end.
    const std::vector<int64_t> r1 = times_of(
        sent,
        zudiag_tracert_window_router_stream(zudiag_tracert_window_router_of(&window, "10.0.0.1")));
    EXPECT_GE(r1.back(), 19 * kSecond);
}

TEST(TracertWindow, AnAnswerAMomentBeforeItsProbeWasDueCountsForASelfPacedDriver) {
    // A ping child sends on its own clock, a little ahead of the window's
    // now and then: the answer to its next probe marks it sent when due.
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    for (const bool self_paced : {true, false}) {
        SCOPED_TRACE(self_paced ? "self-paced" : "paced by the window");
        const zudiag_tracert_window_config config = config_of(20, self_paced);
        zudiag_tracert_window_init(&window, schedule.count, &config, 0);
        zudiag_tracert_window_action action;
        ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_SEND, zudiag_tracert_window_next(&window, 0, &action));
        zudiag_tracert_window_settle(&window, 0, 0, ZUDIAG_TRACERT_WINDOW_GOT_ANSWER, 0.1, 0, true,
                                     0);
        zudiag_tracert_window_settle(&window, 0, 1, ZUDIAG_TRACERT_WINDOW_GOT_ANSWER, 0.1,
                                     199 * kMs, true, 199 * kMs);
        zudiag_tracert_window_settle(&window, 0, 9, ZUDIAG_TRACERT_WINDOW_GOT_ANSWER, 0.1,
                                     199 * kMs, true, 199 * kMs); // too far ahead
        const zudiag_tracert_window_stream &echo = window.streams[0];
        EXPECT_EQ(self_paced ? 2 : 1, echo.sent);
        if (self_paced) {
            EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ANSWERED, echo.probes[1].state);
            EXPECT_EQ(199 * kMs, echo.probes[1].sent_ns);
            EXPECT_EQ(400 * kMs, echo.next_ns);
        }
    }
}

TEST(TracertWindow, EchoProbesCountOnlyForADestinationThatAnswersItsList) {
    zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20);

    // Another node answers address 0's echo probe before its destination did
    // (an unreachable message): nothing more goes its way.
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    std::vector<Sent> sent = run(
        &window,
        [](const Sent &probe) {
            return probe.stream == 0 ? ZUDIAG_TRACERT_WINDOW_GOT_OTHER
                                     : ZUDIAG_TRACERT_WINDOW_GOT_NOTHING;
        },
        0, 2 * kSecond);
    EXPECT_EQ(1u, times_of(sent, 0).size());
    EXPECT_EQ(10u, times_of(sent, 1).size()); // the silent one goes on until its list ends
    EXPECT_EQ(0, zudiag_tracert_window_list_finished(&window, &schedule, 0, 0));

    // Once it answered, another node's answer is a lost probe.
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    int k = 0;
    sent = run(
        &window,
        [&](const Sent &probe) {
            if (probe.stream != 0) {
                return ZUDIAG_TRACERT_WINDOW_GOT_NOTHING;
            }
            return k++ % 2 == 0 ? ZUDIAG_TRACERT_WINDOW_GOT_ANSWER
                                : ZUDIAG_TRACERT_WINDOW_GOT_OTHER;
        },
        0, 30 * kSecond);
    EXPECT_EQ(1, zudiag_tracert_window_list_finished(&window, &schedule, 0, 0));
    zudiag_quality_echo kept[ZUDIAG_TRACERT_WINDOW_STREAM_PROBES];
    ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, zudiag_tracert_window_echoes_of(&window, 0, kept));
    EXPECT_LT(kept[1].ms, 0);

    // A list that ends without its destination's answer (silent hops before
    // it): its echo probes stop and count for nothing; with no address left
    // the window is over as soon as the lists are.
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    run(&window, answered, 0, 3 * kSecond);
    schedule.addresses[0].length = 2;
    EXPECT_EQ(0, zudiag_tracert_window_list_finished(&window, &schedule, 0, 0));
    EXPECT_EQ(0, zudiag_tracert_window_list_finished(&window, &schedule, 1, 0));
    EXPECT_EQ(0, zudiag_tracert_window_echoes_of(&window, 0, kept));
    EXPECT_EQ(0, zudiag_tracert_window_lists_done(&window, &schedule, 3 * kSecond));
    zudiag_tracert_window_action action;
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_CLOSE,
              zudiag_tracert_window_next(&window, 3 * kSecond, &action));
    run(&window, answered, 3 * kSecond);
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_DONE,
              zudiag_tracert_window_next(&window, 3 * kSecond, &action));
}

TEST(TracertWindow, ProbesThatDoNotGoOutGoAgainAndTimeOutsAreLoss) {
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(20);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    zudiag_tracert_window_action action;
    ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_SEND, zudiag_tracert_window_next(&window, 0, &action));
    ASSERT_EQ(0, action.stream);
    ASSERT_EQ(0, action.index);
    EXPECT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, action.remaining);
    // Not sent (no room for another stream, say): the same probe 50 ms later.
    zudiag_tracert_window_settle(&window, 0, 0, ZUDIAG_TRACERT_WINDOW_NOT_SENT, -1, 0, false, 0);
    ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_SEND, zudiag_tracert_window_next(&window, 0, &action));
    EXPECT_EQ(1, action.stream);
    ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_WAIT, zudiag_tracert_window_next(&window, 0, &action));
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_RETRY_NS, action.wait_ns);
    ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_SEND,
              zudiag_tracert_window_next(&window, ZUDIAG_TRACERT_WINDOW_RETRY_NS, &action));
    EXPECT_EQ(0, action.stream);
    EXPECT_EQ(0, action.index);
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_RETRY_NS, window.streams[0].start_ns);
    // An answer that comes with no round trip of its own is timed from its
    // send; one that never comes is lost after the time-out.
    zudiag_tracert_window_settle(&window, 0, 0, ZUDIAG_TRACERT_WINDOW_GOT_ANSWER, -1,
                                 ZUDIAG_TRACERT_WINDOW_RETRY_NS + 7 * kMs, true, 0);
    EXPECT_NEAR(7.0, window.streams[0].probes[0].ms, 1e-3);
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_OUT, window.streams[1].probes[0].state);
    run(&window, answered, kSecond + kMs, kSecond + 2 * kMs);
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_LOST, window.streams[1].probes[0].state);
}

TEST(TracertWindow, NoWindowOfZeroSeconds) {
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    const zudiag_tracert_window_config config = config_of(0);
    zudiag_tracert_window_init(&window, schedule.count, &config, 0);
    zudiag_tracert_window_action action;
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_WAIT, zudiag_tracert_window_next(&window, 0, &action));
    EXPECT_EQ(0, zudiag_tracert_window_list_finished(&window, &schedule, 0, 0));
    EXPECT_EQ(0, zudiag_tracert_window_lists_done(&window, &schedule, 0));
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_DONE, zudiag_tracert_window_next(&window, 0, &action));
    // The routers' discovery figures are there all the same.
    EXPECT_EQ(3, window.router_count);
}

} // namespace
