// Traceroute scheduling with a fake clock and a simulated path: routers that
// answer their hop limit (optionally rate-limited like Linux: a burst of 6,
// then one ICMP error per second for each prober), silent nodes and a
// destination. No socket, no process, no real time.
#include "network/tracert_schedule.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000LL;
constexpr int64_t kSecond = 1000 * kMs;

// The path of every address of one family: routers at hop limits 1 to
// `routers` answer (their own address "rK"), the destination (if it answers)
// is at hop limit routers + silent_after + 1 and answers with the address's
// own name; everything else is silent.
struct Path {
    int routers = 3;
    int silent_after = 1;       // silent nodes between the routers and the destination
    bool destination = false;   // the destination answers
    bool rate_limited = true;   // routers: burst 6, then 1 per second
    int64_t rtt_ns = 1 * kMs;
    int64_t slow_hop_ns = 0;    // extra delay of router 2's answers
    int drop_first_at = 0;      // this hop limit's router ignores its very first probe
    int64_t jitter_ns = 0;      // probes leave 0, 1 or 2 times this after the decision
};

struct Answer {
    int address;
    int ttl;
    int64_t at;
    std::string ip;
    bool reached;
};

struct Simulation {
    Path path;
    zudiag_tracert_schedule schedule;
    std::vector<int32_t> families;
    int64_t now = 0;
    std::vector<Answer> pending;
    // Kernel-like token buckets of the routers (per family and hop limit).
    int64_t tokens[2][ZUDIAG_TRACERT_MAX_TTL + 1];
    int64_t last[2][ZUDIAG_TRACERT_MAX_TTL + 1];
    int dropped_first[2] = {0, 0};
    // Observations.
    int sends = 0;
    int rate_limited_drops = 0;
    int max_in_flight = 0;
    int max_address_in_flight = 0;
    std::vector<int64_t> finished_at;
    std::vector<int64_t> started_at;
    std::vector<int> finish_order;
    std::vector<std::vector<int>> sends_of; // per address: hop limits in send order
    bool stuck = false;

    Simulation(const std::vector<int32_t> &fams, Path p, int max_in_flight = 512,
               int end_rule = ZUDIAG_TRACERT_END_SOCKET, int64_t budget = ZUDIAG_TRACERT_BUDGET_NS,
               int64_t timeout = kSecond)
        : path(p), families(fams) {
        zudiag_tracert_schedule_config config{timeout, end_rule, max_in_flight, budget};
        zudiag_tracert_schedule_init(&schedule, families.data(), static_cast<int>(families.size()),
                                     &config, 0);
        for (int f = 0; f < 2; ++f) {
            for (int k = 0; k <= ZUDIAG_TRACERT_MAX_TTL; ++k) {
                tokens[f][k] = 6 * kSecond;
                last[f][k] = 0;
            }
        }
        finished_at.assign(families.size(), -1);
        started_at.assign(families.size(), -1);
        sends_of.resize(families.size());
    }

    bool router_allows(int f, int ttl, int64_t at) {
        if (!path.rate_limited) {
            return true;
        }
        int64_t &t = tokens[f][ttl];
        t += at - last[f][ttl];
        last[f][ttl] = at;
        t = std::min<int64_t>(t, 6 * kSecond);
        if (t >= kSecond) {
            t -= kSecond;
            return true;
        }
        ++rate_limited_drops;
        return false;
    }

    std::string name(int address) const {
        return "d" + std::to_string(address);
    }

    void probe(int address, int ttl) {
        const int f = zudiag_tracert_family_index(families[address]);
        const int destination_ttl = path.routers + path.silent_after + 1;
        if (ttl <= path.routers) {
            if (ttl == path.drop_first_at && dropped_first[f]++ == 0) {
                return;
            }
            // A probe leaves a little after the decision (a child still
            // starting, a loaded machine).
            const int64_t at = now + (sends % 3) * path.jitter_ns;
            if (!router_allows(f, ttl, at)) {
                return;
            }
            const int64_t delay = path.rtt_ns + (ttl == 2 ? path.slow_hop_ns : 0);
            pending.push_back({address, ttl, now + delay, "r" + std::to_string(ttl), false});
        } else if (path.destination && ttl >= destination_ttl) {
            pending.push_back({address, ttl, now + path.rtt_ns, name(address), true});
        }
    }

    void act(const zudiag_tracert_action &action) {
        const int i = action.address;
        switch (action.kind) {
        case ZUDIAG_TRACERT_ACTION_SEND: {
            ++sends;
            if (started_at[i] < 0) {
                started_at[i] = now;
            }
            sends_of[i].push_back(action.ttl);
            max_in_flight = std::max(max_in_flight, static_cast<int>(schedule.in_flight));
            max_address_in_flight =
                std::max(max_address_in_flight, static_cast<int>(schedule.addresses[i].in_flight));
            probe(i, action.ttl);
            break;
        }
        case ZUDIAG_TRACERT_ACTION_CANCEL:
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&](const Answer &a) {
                                             return a.address == i && a.ttl == action.ttl;
                                         }),
                          pending.end());
            break;
        case ZUDIAG_TRACERT_ACTION_FINISHED:
            finished_at[i] = now;
            finish_order.push_back(i);
            break;
        default:
            break;
        }
    }

    // Runs until every address is finished; returns the simulated seconds.
    double run() {
        for (int rounds = 0; rounds < 1000000; ++rounds) {
            zudiag_tracert_action action;
            int kind;
            int actions = 0;
            while ((kind = zudiag_tracert_schedule_next(&schedule, now, &action)) !=
                       ZUDIAG_TRACERT_ACTION_WAIT &&
                   kind != ZUDIAG_TRACERT_ACTION_DONE) {
                act(action);
                if (++actions > 100000) {
                    stuck = true;
                    return -1;
                }
            }
            if (kind == ZUDIAG_TRACERT_ACTION_DONE) {
                return static_cast<double>(now) / kSecond;
            }
            int64_t next = now + std::max<int64_t>(action.wait_ns, 1);
            for (const Answer &a : pending) {
                next = std::min(next, std::max(a.at, now));
            }
            now = next;
            std::vector<Answer> due;
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->at <= now) {
                    due.push_back(*it);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            for (const Answer &a : due) {
                zudiag_tracert_schedule_answer(&schedule, a.address, a.ttl, now, a.ip.c_str(), 1,
                                               a.reached);
            }
        }
        stuck = true;
        return -1;
    }

    const zudiag_tracert_address &address(int i) const {
        return schedule.addresses[i];
    }

    // The recorded list of an address as "ip ip ...".
    std::string list(int i) const {
        const zudiag_tracert_address &a = address(i);
        std::string text;
        for (int ttl = 1; ttl <= a.length; ++ttl) {
            const zudiag_tracert_hop &hop = a.hops[ttl - 1];
            text += (ttl > 1 ? " " : "") +
                    std::string(hop.state == ZUDIAG_TRACERT_HOP_ANSWERED ? hop.ip : "*");
        }
        return text;
    }

    // Answered router hops over all addresses.
    int answered_routers() const {
        int n = 0;
        for (size_t i = 0; i < families.size(); ++i) {
            for (int ttl = 1; ttl <= path.routers && ttl <= address(i).length; ++ttl) {
                n += address(i).hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_ANSWERED;
            }
        }
        return n;
    }
};

std::vector<int32_t> mixed(int ipv4, int ipv6) {
    std::vector<int32_t> families(ipv4, AF_INET);
    families.insert(families.end(), ipv6, AF_INET6);
    return families;
}

TEST(TracertSchedule, OneSilentPathKeepsThePerAddressRules) {
    Path path;
    path.rate_limited = false;
    Simulation sim({AF_INET}, path);
    const double seconds = sim.run();
    ASSERT_FALSE(sim.stuck);
    // Hop limits 1 to 30, eight in flight, 1 s each: four windows of time-outs.
    EXPECT_EQ(30, sim.sends);
    EXPECT_EQ(8, sim.max_address_in_flight);
    EXPECT_GE(seconds, 4.0);
    EXPECT_LT(seconds, 4.1);
    EXPECT_EQ("r1 r2 r3 * * * *", sim.list(0));
    std::vector<int> in_order(30);
    for (int k = 0; k < 30; ++k) {
        in_order[k] = k + 1;
    }
    EXPECT_EQ(in_order, sim.sends_of[0]);
}

TEST(TracertSchedule, DestinationEndsTheListAndLowerProbesGetTheirTime) {
    // Router 2 answers after 600 ms, the destination (hop 4) after 1 ms: the
    // list waits for router 2 instead of recording it as "*", and probes above
    // the destination are stopped at once.
    Path path;
    path.rate_limited = false;
    path.silent_after = 0;
    path.destination = true;
    path.slow_hop_ns = 600 * kMs;
    Simulation sim({AF_INET}, path);
    const double seconds = sim.run();
    ASSERT_FALSE(sim.stuck);
    EXPECT_EQ("r1 r2 r3 d0", sim.list(0));
    EXPECT_GE(seconds, 0.6);
    EXPECT_LT(seconds, 0.7);
    EXPECT_EQ(8, sim.sends); // nothing above the first window

    // Router 2 silent: its probe still gets its whole second.
    path.routers = 3;
    path.slow_hop_ns = 0;
    Simulation silent({AF_INET}, path);
    silent.path.drop_first_at = 2;
    EXPECT_EQ(1.0, silent.run());
    EXPECT_EQ("r1 * r3 d0", silent.list(0));
}

TEST(TracertSchedule, AddressLimitOfTenSeconds) {
    // Two probes in flight across everything and a 4 s probe time-out: the
    // address's 30 hop limits need 60 s; it ends 10 s after its start.
    Path path;
    path.rate_limited = false;
    path.routers = 0;
    Simulation sim({AF_INET}, path, 2, ZUDIAG_TRACERT_END_SOCKET, ZUDIAG_TRACERT_BUDGET_NS,
                   4 * kSecond);
    EXPECT_EQ(10.0, sim.run());
    EXPECT_EQ(6, sim.sends);
    EXPECT_EQ(2, sim.max_in_flight);
    EXPECT_EQ("* * * *", sim.list(0));
}

TEST(TracertSchedule, BudgetEndsEveryAddress) {
    // A 3 s budget: the addresses under way end with what they have, the
    // rest are marked as not measured with an empty list.
    Path path;
    path.rate_limited = false;
    Simulation sim(mixed(40, 0), path, 16, ZUDIAG_TRACERT_END_SOCKET, 3 * kSecond);
    EXPECT_EQ(3.0, sim.run());
    int measured = 0;
    for (int i = 0; i < 40; ++i) {
        const zudiag_tracert_address &a = sim.address(i);
        EXPECT_EQ(ZUDIAG_TRACERT_ADDRESS_FINISHED, a.state);
        if (a.measured) {
            ++measured;
            EXPECT_EQ("r1 r2 r3 * * * *", sim.list(i)) << i;
        } else {
            EXPECT_EQ(0, a.length);
            EXPECT_EQ(-1, sim.started_at[i]);
        }
    }
    EXPECT_EQ(2, measured); // two windows of eight fit the cap of 16
    EXPECT_LE(sim.max_in_flight, 16);
    // Finished in table order when they end together.
    EXPECT_EQ(0, sim.finish_order.front());
}

TEST(TracertSchedule, NoAddressStartsWithoutTimeForItsProbes) {
    // One address at a time, a silent path: the first address ends after
    // 4 s. With half a second of the budget left, the second does not start
    // (its probes could not get their time-out, and their "*" would say that
    // nothing answers): it is left out as not measured.
    Path path;
    path.rate_limited = false;
    path.routers = 0;
    Simulation sim(mixed(2, 0), path, 8, ZUDIAG_TRACERT_END_SOCKET, 4500 * kMs);
    EXPECT_EQ(4.5, sim.run());
    EXPECT_EQ("* * * *", sim.list(0));
    EXPECT_EQ(1, sim.address(0).measured);
    EXPECT_EQ(0, sim.address(1).measured);
    EXPECT_EQ(0, sim.address(1).length);
    EXPECT_EQ(-1, sim.started_at[1]);
}

TEST(TracertSchedule, RateLimitedRoutersLoseNoAnswerAndTheRunStaysShort) {
    // 24 IPv4 and 16 IPv6 addresses behind three rate-limited routers and a
    // silent node: each router must answer 24 (16) probes at 1 per second
    // after its burst of 6. Probes leave up to 30 ms late.
    Path path;
    path.jitter_ns = 15 * kMs;
    Simulation sim(mixed(24, 16), path);
    const double seconds = sim.run();
    ASSERT_FALSE(sim.stuck);
    EXPECT_EQ(40 * 3, sim.answered_routers());
    EXPECT_LE(sim.rate_limited_drops, 6); // at most a probe beyond the bucket per pacer
    EXPECT_GT(seconds, 18.0);
    EXPECT_LT(seconds, 26.0);
    EXPECT_LE(sim.max_address_in_flight, ZUDIAG_TRACERT_MAX_IN_FLIGHT);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ("r1 r2 r3 * * * *", sim.list(i)) << i;
        // Every address within its 10 s.
        EXPECT_LE(sim.finished_at[i] - sim.started_at[i], ZUDIAG_TRACERT_ADDRESS_LIMIT_NS) << i;
    }
}

TEST(TracertSchedule, RoutersWithoutLimitsAreNotPaced) {
    // Every hop answers at once, no rate limit: ten addresses take a few
    // round trips, not a second per address.
    Path path;
    path.rate_limited = false;
    path.routers = 5;
    path.silent_after = 0;
    path.destination = true;
    Simulation sim(mixed(10, 0), path);
    const double seconds = sim.run();
    EXPECT_LT(seconds, 0.05);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ("r1 r2 r3 r4 r5 " + sim.name(i), sim.list(i)) << i;
    }
}

TEST(TracertSchedule, SilentHopLimitsAreNotPaced) {
    // Silent destinations, no rate limits: the hop limits where nothing
    // answers do not hold the addresses back.
    Path path;
    path.rate_limited = false;
    Simulation sim(mixed(24, 16), path);
    const double seconds = sim.run();
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(40 * 3, sim.answered_routers());
}

TEST(TracertSchedule, LostAnswerOfALiveHopIsProbedAgain) {
    Path path;
    path.rate_limited = false;
    path.drop_first_at = 2;
    Simulation sim({AF_INET, AF_INET}, path);
    sim.run();
    // Address 0's first probe at hop limit 2 was lost; router 2 answered
    // address 1, so the hop was probed again and answered.
    EXPECT_EQ("r1 r2 r3 * * * *", sim.list(0));
    EXPECT_EQ("r1 r2 r3 * * * *", sim.list(1));
    EXPECT_EQ(2, std::count(sim.sends_of[0].begin(), sim.sends_of[0].end(), 2));
    // Hop limits where nothing answered are not probed again.
    EXPECT_EQ(1, std::count(sim.sends_of[0].begin(), sim.sends_of[0].end(), 5));
}

TEST(TracertSchedule, CapsOnProbesInFlight) {
    Path path;
    path.rate_limited = false;
    Simulation sim(mixed(6, 6), path, 20);
    sim.run();
    EXPECT_LE(sim.max_in_flight, 20);
    EXPECT_EQ(8, sim.max_address_in_flight);

    // A family held to one probe at a time (the ping driver while it does
    // not know yet whether its command works).
    Simulation held(mixed(3, 0), path);
    held.schedule.family_cap[0] = 1;
    held.run();
    EXPECT_EQ(1, held.max_in_flight);
    EXPECT_EQ("r1 r2 r3 * * * *", held.list(2));
}

TEST(TracertSchedule, NotSentProbes) {
    zudiag_tracert_schedule s;
    const int32_t families[] = {AF_INET, AF_INET6};
    zudiag_tracert_schedule_config config{kSecond, ZUDIAG_TRACERT_END_SOCKET, 256,
                                          ZUDIAG_TRACERT_BUDGET_NS};
    zudiag_tracert_schedule_init(&s, families, 2, &config, 0);
    zudiag_tracert_action action;
    std::vector<int> sent[2];
    std::vector<int> finished;
    int kind;
    while ((kind = zudiag_tracert_schedule_next(&s, 0, &action)) != ZUDIAG_TRACERT_ACTION_DONE) {
        ASSERT_NE(ZUDIAG_TRACERT_ACTION_WAIT, kind);
        if (kind == ZUDIAG_TRACERT_ACTION_FINISHED) {
            finished.push_back(action.address);
            continue;
        }
        ASSERT_EQ(ZUDIAG_TRACERT_ACTION_SEND, kind);
        sent[action.address].push_back(action.ttl);
        // Address 0: a refused send, nothing higher goes out. Address 1:
        // every probe skipped (no descriptor), each hop limit in turn.
        zudiag_tracert_schedule_not_sent(&s, action.address, action.ttl,
                                         action.address == 0 ? ZUDIAG_TRACERT_NOT_SENT_REFUSED
                                                             : ZUDIAG_TRACERT_NOT_SENT_SKIPPED);
    }
    EXPECT_EQ(std::vector<int>{1}, sent[0]);
    EXPECT_EQ(30u, sent[1].size());
    EXPECT_EQ((std::vector<int>{0, 1}), finished);
    EXPECT_EQ(1, s.addresses[0].cut);
    // Both lists: four "*".
    EXPECT_EQ(4, s.addresses[0].length);
    EXPECT_EQ(4, s.addresses[1].length);
    EXPECT_EQ(0, s.in_flight);
    // Probes never sent gave their pacer tokens back.
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(ZUDIAG_TRACERT_PACE_BURST * ZUDIAG_TRACERT_PACE_INTERVAL_NS,
                  s.pacers[f][0].credit_ns);
    }
}

// The end rules, on hop states.
struct Hops {
    zudiag_tracert_address a;
    Hops() {
        std::memset(&a, 0, sizeof a);
        a.cut = ZUDIAG_TRACERT_MAX_TTL + 1;
        for (zudiag_tracert_hop &hop : a.hops) {
            hop.state = ZUDIAG_TRACERT_HOP_SILENT;
            std::strcpy(hop.ip, "*");
        }
    }
    Hops &answer(int ttl, bool reached = false) {
        a.hops[ttl - 1].state = ZUDIAG_TRACERT_HOP_ANSWERED;
        a.hops[ttl - 1].reached = reached ? 1 : 0;
        return *this;
    }
    Hops &cut(int ttl) {
        a.cut = ttl;
        return *this;
    }
};

TEST(TracertSchedule, EndRules) {
    struct Case {
        const char *name;
        Hops hops;
        int socket_length;
        int ping_length;
    };
    std::vector<Case> cases;
    cases.push_back({"silent path", Hops(), 4, 4});
    {
        Hops h;
        h.answer(1).answer(2).answer(3);
        for (int ttl = 4; ttl <= 8; ++ttl) {
            h.answer(ttl, true);
        }
        cases.push_back({"destination at 4, answering higher hop limits too", h, 4, 4});
    }
    cases.push_back({"answers at 1, 2 and 9", Hops().answer(1).answer(2).answer(9), 13, 6});
    cases.push_back({"routers 1 to 3, then silence", Hops().answer(1).answer(2).answer(3), 7, 7});
    cases.push_back({"three silent hops, then an answer", Hops().answer(1).answer(5), 9, 9});
    cases.push_back({"unreachable from the target does not end the list", Hops().answer(4), 8, 8});
    cases.push_back({"last answer near the top", Hops().answer(27), 30, 4});
    cases.push_back({"answer at 30", Hops().answer(30), 30, 4});
    cases.push_back({"destination at 1", Hops().answer(1, true), 1, 1});
    cases.push_back({"cut at 3 after two answers", Hops().answer(1).answer(2).cut(3), 6, 2});
    cases.push_back({"cut at 1", Hops().cut(1), 4, 0});
    for (const Case &c : cases) {
        EXPECT_EQ(c.socket_length,
                  zudiag_tracert_schedule_list_length(&c.hops.a, ZUDIAG_TRACERT_END_SOCKET))
            << c.name;
        EXPECT_EQ(c.ping_length,
                  zudiag_tracert_schedule_list_length(&c.hops.a, ZUDIAG_TRACERT_END_PING))
            << c.name;
    }
}

TEST(TracertSchedule, PingRuleStopsAtTheFirstFourStars) {
    // The ping rule needs no hop limit beyond its first run of four "*".
    Path path;
    path.rate_limited = false;
    Simulation sim({AF_INET6}, path, 256, ZUDIAG_TRACERT_END_PING, ZUDIAG_TRACERT_BUDGET_NS,
                   2500 * kMs);
    EXPECT_EQ(2.5, sim.run());
    EXPECT_EQ("r1 r2 r3 * * * *", sim.list(0));
    // The first window, and hop limits 9 to 11 after the three answers.
    EXPECT_EQ(11, sim.sends);
}

} // namespace
