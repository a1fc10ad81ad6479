// The sampling window with a fake clock: finished lists set up by hand, every
// probe the window asks for settled at once. Echo probes spread evenly, the
// pace of routers with and without a learned limit, the slow-down after two
// missed answers, and no probes for an address whose destination was silent.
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

// Address 0: r1, r2 (its hop limit limited), then its destination; address
// 1: r1, then nothing (a silent destination).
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
    a->length = 3;
    answer(&a->hops[0], "10.0.0.1", false, 1);
    answer(&a->hops[1], "10.0.1.1", false, 2); // one probe lost to its limit first
    answer(&a->hops[2], "192.0.2.1", true, 1);
    schedule.pacers[0][1].mode = ZUDIAG_TRACERT_PACE_LIMITED;
    zudiag_tracert_address *b = &schedule.addresses[1];
    b->length = 5;
    answer(&b->hops[0], "10.0.0.1", false, 1);
    return schedule;
}

struct Sent {
    int64_t at;
    int kind;
    int address;
    int ttl;
    int index;
};

// The window of `seconds` over the lists, every one finished at 0.
int open_window(zudiag_tracert_window *window, const zudiag_tracert_schedule &schedule,
                int seconds) {
    zudiag_tracert_window_init(window, schedule.count, seconds);
    for (int i = 0; i < schedule.count; ++i) {
        zudiag_tracert_window_add(window, &schedule, i, 0);
    }
    return zudiag_tracert_window_lists_done(window, &schedule, 0);
}

// Runs the window from `now` to its end (or until `until`); lose(sent) tells
// which probes go unanswered.
std::vector<Sent> run(zudiag_tracert_window *window, const std::function<bool(const Sent &)> &lose,
                      int64_t now = 0, int64_t until = INT64_MAX) {
    std::vector<Sent> sent;
    for (int rounds = 0; rounds < 100000 && now < until; ++rounds) {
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
        const Sent probe{now, kind, action.address, action.ttl, action.index};
        sent.push_back(probe);
        zudiag_tracert_window_settle(
            window, kind, action.address, action.index,
            lose(probe) ? ZUDIAG_TRACERT_WINDOW_LOST : ZUDIAG_TRACERT_WINDOW_ANSWERED, 0.5, now);
    }
    return sent;
}

TEST(TracertWindow, EchoesSpreadAndRoutersPacedByWhatTheyAnswer) {
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    ASSERT_EQ(1, open_window(&window, schedule, 4));
    ASSERT_EQ(2, window.router_count);
    // Discovery's answers: r1 twice (both paths), r2 once after a lost probe.
    const int r1 = zudiag_tracert_window_router_of(&window, "10.0.0.1");
    const int r2 = zudiag_tracert_window_router_of(&window, "10.0.1.1");
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    EXPECT_EQ(2, window.routers[r1].stats.received);
    EXPECT_EQ(2, window.routers[r2].stats.sent);
    EXPECT_EQ(1, window.routers[r2].stats.received);

    const std::vector<Sent> sent = run(&window, [](const Sent &) { return false; });
    std::vector<int64_t> echoes;
    std::map<int, std::vector<int64_t>> routers;
    for (const Sent &probe : sent) {
        EXPECT_EQ(0, probe.address); // nothing through the silent path
        if (probe.kind == ZUDIAG_TRACERT_WINDOW_SEND_ECHO) {
            EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ECHO_TTL, probe.ttl);
            echoes.push_back(probe.at);
        } else {
            routers[probe.index].push_back(probe.at);
        }
    }
    // 40 echo probes, one every 100 ms of the 4 s.
    ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, static_cast<int>(echoes.size()));
    for (size_t k = 1; k < echoes.size(); ++k) {
        EXPECT_EQ(100 * kMs, echoes[k] - echoes[k - 1]);
    }
    // r1 answers everything: probed as often as the destination; r2's hop
    // limit is limited: once every 1.1 s, through hop limit 2.
    EXPECT_GE(routers[r1].size(), 38u);
    ASSERT_EQ(4u, routers[r2].size());
    for (size_t k = 1; k < routers[r2].size(); ++k) {
        EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS, routers[r2][k] - routers[r2][k - 1]);
    }
    EXPECT_EQ(2 + static_cast<int>(routers[r1].size()), window.routers[r1].stats.received);
}

TEST(TracertWindow, TwoMissedAnswersInARowSlowARouterDown) {
    const zudiag_tracert_schedule schedule = finished_lists();
    static zudiag_tracert_window window;
    ASSERT_EQ(1, open_window(&window, schedule, 4));
    const int r1 = zudiag_tracert_window_router_of(&window, "10.0.0.1");
    // r1 answers its first six window probes, then one a second (a burst
    // of 6, then Linux's limit).
    int answered = 0;
    int64_t last_answer = -kSecond;
    const std::vector<Sent> sent = run(&window, [&](const Sent &probe) {
        if (probe.kind != ZUDIAG_TRACERT_WINDOW_SEND_ROUTER || probe.index != r1) {
            return false;
        }
        if (answered < 6 || probe.at - last_answer >= kSecond) {
            ++answered;
            last_answer = probe.at;
            return false;
        }
        return true;
    });
    std::vector<int64_t> times;
    for (const Sent &probe : sent) {
        if (probe.kind == ZUDIAG_TRACERT_WINDOW_SEND_ROUTER && probe.index == r1) {
            times.push_back(probe.at);
        }
    }
    // Six answered, two missed, then the limited pace: every later probe
    // answered.
    ASSERT_GE(times.size(), 10u);
    for (size_t k = 9; k < times.size(); ++k) {
        EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS, times[k] - times[k - 1]);
    }
    const zudiag_quality_stats &stats = window.routers[r1].stats;
    EXPECT_EQ(2, stats.sent - stats.received);
}

TEST(TracertWindow, EchoesStartWithTheDestinationsAnswerAndLateOnesSpreadOverTheTail) {
    zudiag_tracert_schedule schedule = finished_lists();
    // Address 0's list is still under way when its destination answers;
    // address 1's destination answers at 19 s, 1 s before the window's end.
    zudiag_tracert_address *a = &schedule.addresses[0];
    a->state = ZUDIAG_TRACERT_ADDRESS_ACTIVE;
    a->length = 0;
    answer(&schedule.addresses[1].hops[1], "192.0.2.2", true, 1);
    schedule.addresses[1].length = 2;
    static zudiag_tracert_window window;
    zudiag_tracert_window_init(&window, schedule.count, 20);
    ASSERT_EQ(1, zudiag_tracert_window_add(&window, &schedule, 0, 0));
    EXPECT_EQ(0, zudiag_tracert_window_add(&window, &schedule, 0, kSecond)); // already
    const auto lose_none = [](const Sent &) { return false; };
    std::vector<Sent> sent = run(&window, lose_none, 0, 19 * kSecond);
    a->state = ZUDIAG_TRACERT_ADDRESS_FINISHED;
    a->length = 3;
    ASSERT_EQ(1, zudiag_tracert_window_add(&window, &schedule, 1, 19 * kSecond));
    const std::vector<Sent> tail = run(&window, lose_none, 19 * kSecond, 19500 * kMs);
    sent.insert(sent.end(), tail.begin(), tail.end());
    EXPECT_EQ(2, zudiag_tracert_window_lists_done(&window, &schedule, 19500 * kMs));
    // The end: address 1's echo probes over the tail (an eighth of the
    // window, 2.5 s), which also gives the routers their tail (1.25 s).
    EXPECT_EQ(21500 * kMs, window.end_ns);
    const std::vector<Sent> rest = run(&window, lose_none, 19500 * kMs);
    sent.insert(sent.end(), rest.begin(), rest.end());

    const int r1 = zudiag_tracert_window_router_of(&window, "10.0.0.1");
    std::vector<int64_t> echoes[2];
    std::vector<int64_t> r1_probes;
    for (const Sent &probe : sent) {
        EXPECT_LT(probe.at, window.end_ns);
        if (probe.kind == ZUDIAG_TRACERT_WINDOW_SEND_ECHO) {
            echoes[probe.address].push_back(probe.at);
        } else if (probe.index == r1) {
            r1_probes.push_back(probe.at);
        }
    }
    // Address 0: 40 over the 20 s from its destination's answer; address
    // 1: 40 over the tail.
    const int64_t spacing[2] = {500 * kMs, 2500 * kMs / ZUDIAG_QUALITY_ECHO_PROBES};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ZUDIAG_QUALITY_ECHO_PROBES, static_cast<int>(echoes[i].size()));
        for (size_t k = 1; k < echoes[i].size(); ++k) {
            EXPECT_EQ(spacing[i], echoes[i][k] - echoes[i][k - 1]);
        }
    }
    // A router that answers everything gets as many probes as a
    // destination over what is left of the window.
    EXPECT_GE(r1_probes.size(), 38u);
    EXPECT_EQ(2 + static_cast<int>(r1_probes.size()), window.routers[r1].stats.received);
}

TEST(TracertWindow, AListThatEndsBeforeItsDestinationsAnswerHasNoWindowAfterAll) {
    zudiag_tracert_schedule schedule = finished_lists();
    zudiag_tracert_address *a = &schedule.addresses[0];
    a->state = ZUDIAG_TRACERT_ADDRESS_ACTIVE;
    static zudiag_tracert_window window;
    zudiag_tracert_window_init(&window, schedule.count, 20);
    ASSERT_EQ(1, zudiag_tracert_window_add(&window, &schedule, 0, 0));
    zudiag_tracert_window_action action;
    ASSERT_EQ(ZUDIAG_TRACERT_WINDOW_SEND_ECHO, zudiag_tracert_window_next(&window, 0, &action));
    // The list ends at hop 2 (silent hops before the destination's answer
    // at hop 3, as the ping driver's rule has it).
    a->state = ZUDIAG_TRACERT_ADDRESS_FINISHED;
    a->length = 2;
    EXPECT_EQ(0, zudiag_tracert_window_add(&window, &schedule, 0, kSecond));
    EXPECT_EQ(0, window.echoes[0].measured);
    EXPECT_EQ(0, zudiag_tracert_window_lists_done(&window, &schedule, kSecond));
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_DONE, zudiag_tracert_window_next(&window, kSecond, &action));
}

TEST(TracertWindow, NoWindowWithoutAnAnsweringDestination) {
    zudiag_tracert_schedule schedule = finished_lists();
    schedule.addresses[0].hops[2].by_destination = 0; // an unreachable message, say
    static zudiag_tracert_window window;
    EXPECT_EQ(0, open_window(&window, schedule, 20));
    zudiag_tracert_window_action action;
    EXPECT_EQ(ZUDIAG_TRACERT_WINDOW_DONE, zudiag_tracert_window_next(&window, 0, &action));
    // The routers' discovery figures are there all the same.
    EXPECT_EQ(3, window.router_count);
    // Nor with a window of 0 s.
    const zudiag_tracert_schedule answering = finished_lists();
    EXPECT_EQ(0, open_window(&window, answering, 0));
}

} // namespace
