// Traceroute scheduling with a fake clock and simulated networks: a table of
// topologies with destinations at different hop counts, routers with and
// without Linux's ICMP rate limit (a burst of 6, then one error per second for
// each prober), silent nodes, a router that comes back after a silent spell
// and a router that answers with unreachable messages. No socket, no process,
// no real time. Every run checks the pacers' invariant after each step.
#include "network/tracert_schedule.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000LL;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kSendGapNs = 20000; // the sends of one batch leave 20 µs apart

// A router on the paths: it answers the probes that expire at it with its
// name as address.
struct Router {
    bool limited = false;     // Linux's ICMP rate limit for this prober
    bool silent = false;      // never answers
    int64_t silent_until = 0; // drops its answers before then, after its limit took the
                              // token (an output filter does that)
    bool unreachable = false; // rejects what it would forward: a probe that gets past it is
                              // answered with an unreachable message from it
    int64_t rtt_ns = 1 * kMs;
    int lose_first = 0;   // the first probes that reach it get lost on the way
    int tokens = 6;       // answers its limit has left at the start (0: an earlier run spent them)
    int drop_percent = 0; // drops that many of the probes it forwards, at random
};

// One address: the node at hop limit 1, 2, ... ("" never answers), then the
// destination, which answers every probe that reaches it with an echo reply
// from its own name "d<index>".
struct Route {
    int family = AF_INET;
    std::vector<std::string> hops;
    bool destination_answers = true;
};

using Network = std::map<std::string, Router>;

constexpr int kSent = 0;
constexpr int kTemporary = 1; // did not go out for a passing reason
constexpr int kRefused = 2;   // did not go out, and nothing more may go to the address

struct Options {
    int end_rule = ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER;
    int max_in_flight = 512;
    int64_t budget_ns = ZUDIAG_TRACERT_BUDGET_NS;
    int64_t timeout_ns = kSecond;
    // What becomes of a send (kSent, kTemporary, kRefused); null: every one goes.
    std::function<int(int address, int ttl)> send_result;
    // The first try of the hop limits with (address + ttl) % N == 0 fails for
    // a passing reason; 0: none.
    int fail_first_try_every = 0;
};

struct Pending {
    int address;
    int ttl;
    int64_t at;
    std::string ip;
    int outcome;
    bool last_hop;
};

struct Simulation {
    Network network;
    std::vector<Route> routes;
    Options options;
    zudiag_tracert_schedule schedule;
    int64_t now = 0;
    std::vector<Pending> pending;
    std::map<std::string, int64_t> tokens; // routers' limits
    std::map<std::string, int64_t> refilled;
    std::map<std::string, int> lost;
    std::map<std::pair<int, int>, int> tries;
    // Observations.
    int sends = 0;
    int batch = 0; // sends since the last wait
    int rate_limited_drops = 0;
    std::vector<std::pair<std::string, int64_t>> drops; // (router, when sent)
    std::map<std::string, int64_t> first_answer;        // when a router first answered
    int max_in_flight = 0;
    int max_address_in_flight = 0;
    int64_t lowest_credit = 0;
    std::vector<int64_t> started_at;
    std::vector<int64_t> finished_at;
    std::vector<int> finish_order;
    std::vector<std::vector<int>> sends_of; // per address: hop limits in send order
    bool stuck = false;
    uint64_t random = 42; // for the routers that drop at random

    bool chance(int percent) {
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((random >> 33) % 100) < percent;
    }

    Simulation(Network net, std::vector<Route> r, Options o = Options())
        : network(std::move(net)), routes(std::move(r)), options(std::move(o)) {
        std::vector<int32_t> families;
        for (const Route &route : routes) {
            families.push_back(route.family);
        }
        const zudiag_tracert_schedule_config config{options.timeout_ns, options.end_rule,
                                                    options.max_in_flight, options.budget_ns};
        zudiag_tracert_schedule_init(&schedule, families.data(), static_cast<int>(families.size()),
                                     &config, 0);
        started_at.assign(routes.size(), -1);
        finished_at.assign(routes.size(), -1);
        sends_of.resize(routes.size());
        check();
    }

    // The pacers' invariant, and the caps.
    void check() {
        for (const auto &family_pacers : schedule.pacers) {
            for (const zudiag_tracert_pacer &pacer : family_pacers) {
                lowest_credit = std::min(lowest_credit, pacer.credit_ns);
                ASSERT_GE(pacer.credit_ns, ZUDIAG_TRACERT_PACE_FLOOR_NS) << "at " << now;
            }
        }
        max_in_flight = std::max(max_in_flight, static_cast<int>(schedule.in_flight));
        for (int i = 0; i < schedule.count; ++i) {
            max_address_in_flight =
                std::max(max_address_in_flight, static_cast<int>(schedule.addresses[i].in_flight));
        }
    }

    bool limit_allows(const std::string &name, int64_t at) {
        if (!network[name].limited) {
            return true;
        }
        if (!tokens.count(name)) {
            tokens[name] = network[name].tokens * kSecond;
            refilled[name] = 0;
        }
        int64_t &t = tokens[name];
        t = std::min<int64_t>(t + at - refilled[name], 6 * kSecond);
        refilled[name] = at;
        if (t >= kSecond) {
            t -= kSecond;
            return true;
        }
        return false;
    }

    std::string name(int address) const {
        return "d" + std::to_string(address);
    }

    // An answer from router `name` to a probe that left at `at`, if it gives one.
    void router_answer(int address, int ttl, int64_t at, const std::string &name,
                       bool unreachable) {
        Router &router = network[name];
        if (router.silent) {
            return;
        }
        if (lost[name] < router.lose_first) {
            ++lost[name];
            return;
        }
        if (!limit_allows(name, at)) {
            ++rate_limited_drops;
            drops.emplace_back(name, at);
            return;
        }
        if (at < router.silent_until) {
            return;
        }
        first_answer.emplace(name, at);
        pending.push_back({address, ttl, at + router.rtt_ns, name,
                           ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED, unreachable});
    }

    void probe(int address, int ttl, int64_t at) {
        const Route &route = routes[address];
        const int length = static_cast<int>(route.hops.size());
        for (int k = 1; k < ttl && k <= length; ++k) {
            const std::string &node = route.hops[k - 1];
            if (!node.empty() && network[node].unreachable) {
                router_answer(address, ttl, at, node, true);
                return;
            }
            if (!node.empty() && chance(network[node].drop_percent)) {
                return; // lost on the way
            }
        }
        if (ttl <= length) {
            if (!route.hops[ttl - 1].empty()) {
                router_answer(address, ttl, at, route.hops[ttl - 1], false);
            }
        } else if (route.destination_answers) {
            pending.push_back({address, ttl, at + 1 * kMs, name(address),
                               ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED, false});
        }
    }

    void settle(int address, int ttl, int outcome, const std::string &ip, bool last_hop,
                bool refused = false) {
        zudiag_tracert_probe_end end{};
        end.outcome = outcome;
        end.last_hop = last_hop ? 1 : 0;
        end.refused = refused ? 1 : 0;
        end.roundtrip_millis = 1;
        std::snprintf(end.ip, sizeof end.ip, "%s", ip.c_str());
        zudiag_tracert_schedule_settle(&schedule, address, ttl, now, &end);
    }

    void act(const zudiag_tracert_action &action) {
        const int i = action.address;
        switch (action.kind) {
        case ZUDIAG_TRACERT_ACTION_SEND: {
            if (started_at[i] < 0) {
                started_at[i] = now;
            }
            int result = options.send_result ? options.send_result(i, action.ttl) : kSent;
            if (options.fail_first_try_every > 0 && ++tries[{i, action.ttl}] == 1 &&
                (i + action.ttl) % options.fail_first_try_every == 0) {
                result = kTemporary;
            }
            if (result != kSent) {
                settle(i, action.ttl, ZUDIAG_TRACERT_OUTCOME_NEVER_SENT, "", false,
                       result == kRefused);
                break;
            }
            ++sends;
            sends_of[i].push_back(action.ttl);
            probe(i, action.ttl, now + kSendGapNs * batch++);
            break;
        }
        case ZUDIAG_TRACERT_ACTION_CANCEL:
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&](const Pending &p) {
                                             return p.address == i && p.ttl == action.ttl;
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
        for (int rounds = 0; rounds < 1000000 && !testing::Test::HasFatalFailure(); ++rounds) {
            zudiag_tracert_action action;
            int kind;
            int actions = 0;
            while ((kind = zudiag_tracert_schedule_next(&schedule, now, &action)) !=
                       ZUDIAG_TRACERT_ACTION_WAIT &&
                   kind != ZUDIAG_TRACERT_ACTION_DONE) {
                act(action);
                check();
                if (++actions > 100000) {
                    stuck = true;
                    return -1;
                }
            }
            if (kind == ZUDIAG_TRACERT_ACTION_DONE) {
                return static_cast<double>(now) / kSecond;
            }
            // The next moment: the schedule's, or the next answer's. Answers
            // that arrive together are read together.
            batch = 0;
            int64_t next = now + std::max<int64_t>(action.wait_ns, 1);
            for (const Pending &p : pending) {
                next = std::min(next, std::max(p.at, now + 1));
            }
            now = next;
            std::vector<Pending> due;
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->at <= now) {
                    due.push_back(*it);
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            for (const Pending &p : due) {
                settle(p.address, p.ttl, p.outcome, p.ip, p.last_hop);
                check();
            }
        }
        stuck = true;
        return -1;
    }

    zudiag_tracert_recorded_list recorded(int i) const {
        zudiag_tracert_recorded_list list;
        zudiag_tracert_schedule_recorded(&schedule, i, &list);
        return list;
    }

    // The recorded list of an address as "ip ip ...".
    std::string list(int i) const {
        const zudiag_tracert_recorded_list l = recorded(i);
        std::string text;
        for (int ttl = 1; ttl <= l.length; ++ttl) {
            text += (ttl > 1 ? " " : "") + std::string(l.hops[ttl - 1].ip);
        }
        return text;
    }

    // Routers that answer on the addresses' paths (one per address and hop),
    // and how many of them the lists recorded.
    std::pair<int, int> routers_recorded() const {
        int recorded_count = 0;
        int total = 0;
        for (size_t i = 0; i < routes.size(); ++i) {
            const zudiag_tracert_recorded_list l = recorded(static_cast<int>(i));
            for (size_t k = 0; k < routes[i].hops.size(); ++k) {
                const std::string &node = routes[i].hops[k];
                if (node.empty() || network.at(node).silent) {
                    continue;
                }
                ++total;
                recorded_count += static_cast<int>(k) < l.length && node == l.hops[k].ip;
                if (network.at(node).unreachable) {
                    break; // nothing beyond it is reached
                }
            }
        }
        return {recorded_count, total};
    }
};

std::vector<std::string> chain(const std::string &prefix, int routers) {
    std::vector<std::string> hops;
    for (int k = 1; k <= routers; ++k) {
        hops.push_back(prefix + std::to_string(k));
    }
    return hops;
}

Network routers(const std::vector<std::string> &names, const Router &like) {
    Network network;
    for (const std::string &name : names) {
        network[name] = like;
    }
    return network;
}

Router limited() {
    Router router;
    router.limited = true;
    return router;
}

// ---- A table of topologies ---------------------------------------------------------------

struct Topology {
    std::string name;
    Network network;
    std::vector<Route> routes;
    Options options;
    double max_seconds;
    int max_rate_limited_drops; // -1: not counted
};

// 20 servers 3 hops away (r1, r2, the server) beside 20 behind a 12-router
// path, whose routers 3-6 and 9-11 keep Linux's rate limit; order: "near"
// first, "far" first, or alternating.
Topology mixed_paths(const std::string &order) {
    Topology t{"mixed paths, " + order, routers(chain("r", 12), Router()), {}, {}, 30.0, -1};
    for (int k : {3, 4, 5, 6, 9, 10, 11}) {
        t.network["r" + std::to_string(k)].limited = true;
    }
    Route near{AF_INET, chain("r", 2), true};
    Route far{AF_INET, chain("r", 12), true};
    for (int i = 0; i < 20; ++i) {
        if (order == "alternating") {
            t.routes.push_back(near);
            t.routes.push_back(far);
        } else {
            t.routes.insert(order == "near first" ? t.routes.begin() + i : t.routes.end(), near);
            t.routes.insert(order == "near first" ? t.routes.end() : t.routes.begin() + i, far);
        }
    }
    return t;
}

std::vector<Topology> topologies() {
    std::vector<Topology> table;

    // Every address behind the same three rate-limited routers and a silent
    // node: each router answers 24 (16) probes, 6 at once and then one a second.
    {
        Topology t{"rate-limited routers 1-3, silent beyond", {}, {}, {}, 26.0, 6};
        for (const char *name : {"r1", "r2", "r3", "v1", "v2", "v3"}) {
            t.network[name] = limited();
        }
        for (int i = 0; i < 40; ++i) {
            t.routes.push_back(i < 24 ? Route{AF_INET, {"r1", "r2", "r3", ""}, false}
                                      : Route{AF_INET6, {"v1", "v2", "v3", ""}, false});
        }
        table.push_back(t);
    }
    // No limits anywhere: addresses take a few round trips, not a second each.
    {
        Topology t{"routers without limits", routers(chain("r", 5), Router()), {}, {}, 0.05, 0};
        t.routes.assign(10, Route{AF_INET, chain("r", 5), true});
        table.push_back(t);
    }
    // Silent destinations without limits: hop limits where nothing answers
    // hold nobody back.
    {
        Topology t{"silent destinations without limits",
                   routers({"r1", "r2", "r3"}, Router()),
                   {},
                   {},
                   8.0,
                   0};
        t.routes.assign(40, Route{AF_INET, {"r1", "r2", "r3", ""}, false});
        table.push_back(t);
    }
    // Destinations at different hop counts, rate-limited routers at hop
    // limits 3-6 and beyond 8, routers without limits between them.
    for (const char *order : {"alternating", "near first", "far first"}) {
        table.push_back(mixed_paths(order));
    }
    // The destination of some addresses sits at the hop limit of a
    // rate-limited router on the others' paths: its echo replies say nothing
    // about that router.
    {
        Topology t{"destinations at the hop of a rate-limited router", {}, {}, {}, 30.0, -1};
        t.network = routers({"r1", "r2", "r3", "r4"}, Router());
        t.network["r3"].limited = true;
        for (int i = 0; i < 20; ++i) {
            t.routes.push_back(Route{AF_INET, {"r1", "r2"}, true});
        }
        for (int i = 0; i < 20; ++i) {
            t.routes.push_back(Route{AF_INET, {"r1", "r2", "r3", "r4"}, true});
        }
        table.push_back(t);
    }
    // Rate-limited routers beyond hop limit 8 only: shared by every address
    // as much as a near one would be.
    {
        Topology t{"rate-limited routers beyond hop 8",
                   routers(chain("r", 12), Router()),
                   {},
                   {},
                   45.0,
                   -1};
        for (int k : {9, 10, 11}) {
            t.network["r" + std::to_string(k)].limited = true;
        }
        t.routes.assign(40, Route{AF_INET, chain("r", 12), true});
        table.push_back(t);
    }
    // A silent node in the middle of a limited path.
    {
        Topology t{"a silent router in the middle", {}, {}, {}, 26.0, 6};
        t.network = routers({"r1", "r3"}, limited());
        t.network["r2"].silent = true;
        t.routes.assign(24, Route{AF_INET, {"r1", "r2", "r3"}, true});
        table.push_back(t);
    }
    // Sends that fail for a passing reason (a full queue): the first try of
    // every third hop limit.
    // Each costs that probe at most; it goes out again a little later.
    {
        Topology t{"sends that fail for a passing reason",
                   routers({"r1", "r2", "r3"}, Router()),
                   {},
                   {},
                   1.0,
                   0};
        t.routes.assign(8, Route{AF_INET, {"r1", "r2", "r3"}, true});
        t.options.fail_first_try_every = 3;
        table.push_back(t);
    }
    return table;
}

TEST(TracertScheduleTopologies, EveryAnsweringRouterIsRecorded) {
    for (const Topology &t : topologies()) {
        for (int end_rule :
             {ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER, ZUDIAG_TRACERT_END_AT_FIRST_SILENCE}) {
            SCOPED_TRACE(t.name + (end_rule == ZUDIAG_TRACERT_END_AT_FIRST_SILENCE
                                       ? ", first-silence rule"
                                       : ", last-answer rule"));
            Options options = t.options;
            options.end_rule = end_rule;
            Simulation sim(t.network, t.routes, options);
            const double seconds = sim.run();
            ASSERT_FALSE(sim.stuck);
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            const auto [recorded, total] = sim.routers_recorded();
            EXPECT_EQ(total, recorded);
            EXPECT_LE(seconds, t.max_seconds);
            if (t.max_rate_limited_drops >= 0) {
                EXPECT_LE(sim.rate_limited_drops, t.max_rate_limited_drops);
            }
            EXPECT_LE(sim.max_address_in_flight, ZUDIAG_TRACERT_MAX_IN_FLIGHT);
            for (size_t i = 0; i < t.routes.size(); ++i) {
                // Every address within its 10 s, its list ending at its
                // destination when that answers.
                EXPECT_LE(sim.finished_at[i] - sim.started_at[i], ZUDIAG_TRACERT_ADDRESS_LIMIT_NS)
                    << i;
                const zudiag_tracert_recorded_list l = sim.recorded(static_cast<int>(i));
                if (t.routes[i].destination_answers) {
                    EXPECT_EQ(static_cast<int>(t.routes[i].hops.size()) + 1, l.length) << i;
                    EXPECT_EQ(sim.name(static_cast<int>(i)), l.hops[l.length - 1].ip) << i;
                }
            }
        }
    }
}

TEST(TracertScheduleTopologies, ARouterThatComesBackIsPacedFromAnEmptyBucket) {
    // Router 2 keeps its rate limit but drops its answers for the first 6 s:
    // its hop limit soon counts as one where nothing answers and is not
    // paced, so the probes of the addresses under way (silent destinations,
    // 4 s each, sixteen at a time) drain the router's bucket. Once it answers
    // again, its pacer starts empty: at most the spare probe beyond it is
    // lost, not a bucket's worth.
    Network network = routers({"r1", "r3"}, Router());
    network["r2"] = limited();
    network["r2"].silent_until = 6 * kSecond;
    Options options;
    options.max_in_flight = 128;
    Simulation sim(network, std::vector<Route>(64, Route{AF_INET, {"r1", "r2", "r3"}, false}),
                   options);
    ASSERT_GT(sim.run(), 0);
    ASSERT_TRUE(sim.first_answer.count("r2"));
    const int64_t back = sim.first_answer["r2"];
    int lost_after = 0;
    for (const auto &[router, sent] : sim.drops) {
        lost_after += router == "r2" && sent > back + 10 * kMs;
    }
    EXPECT_LE(lost_after, 1);
    // Every address that started after that records router 2.
    int after = 0;
    for (int i = 0; i < 64; ++i) {
        if (sim.started_at[i] > back) {
            ++after;
            EXPECT_EQ("r1 r2 r3 * * * *", sim.list(i)) << i;
        }
    }
    EXPECT_GE(after, 10);
}

TEST(TracertScheduleTopologies, ARunRightAfterAnotherRecordsTheLimitedRouters) {
    // The mixed paths again, started while the answers of the rate-limited
    // routers are spent (a run just before took them): the first probes
    // there go unanswered. The pacer learns each router's current budget and
    // sends the missing hops again after its interval, so at least 98 % of
    // the answering routers are recorded.
    for (const char *order : {"near first", "far first", "alternating"}) {
        Topology t = mixed_paths(order);
        for (auto &[name, router] : t.network) {
            if (router.limited) {
                router.tokens = 0;
            }
        }
        Simulation sim(t.network, t.routes, t.options);
        EXPECT_LT(sim.run(), 30.0) << order;
        int recorded = 0;
        int answering = 0;
        for (size_t i = 0; i < t.routes.size(); ++i) {
            const zudiag_tracert_recorded_list l = sim.recorded(static_cast<int>(i));
            answering += static_cast<int>(t.routes[i].hops.size());
            for (int ttl = 1; ttl <= l.length; ++ttl) {
                recorded += l.hops[ttl - 1].ip[0] == 'r' ? 1 : 0;
            }
        }
        EXPECT_GE(recorded * 100, answering * 98)
            << order << ": " << recorded << " of " << answering;
    }
}

TEST(TracertScheduleTopologies, RandomLossIsNotPacedAsALimit) {
    // The path-quality chain: 20 servers beside router 2, 20 behind router
    // 10; routers 2-4 keep Linux's limit, router 7 drops 15 % of what it
    // forwards. A probe lost behind router 7 first paces its hop limit as
    // limited (the router's budget may be spent); one lost again at that
    // pace, within a bucket a token below a limit's, is loss: the hop limit
    // is not paced from then, and the addresses' start no longer waits on
    // it. Every answering router is recorded all the same.
    Network network = routers(chain("r", 10), Router());
    for (int k : {2, 3, 4}) {
        network["r" + std::to_string(k)].limited = true;
    }
    network["r7"].drop_percent = 15;
    std::vector<Route> routes;
    for (int i = 0; i < 20; ++i) {
        routes.push_back(Route{AF_INET, chain("r", 2), true});
        routes.push_back(Route{AF_INET, chain("r", 10), true});
    }
    // Over ten runs of random loss, a lossy hop limit still paced as limited
    // at the end is rare (it missed no paced probe); routers 2-4 stay paced.
    int still_limited = 0;
    double seconds = 0;
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        Simulation sim(network, routes);
        sim.random = seed;
        seconds += sim.run() / 10;
        ASSERT_FALSE(sim.stuck);
        for (int ttl = 8; ttl <= 11; ++ttl) {
            still_limited += sim.schedule.pacers[0][ttl - 1].mode == ZUDIAG_TRACERT_PACE_LIMITED;
        }
        for (int ttl = 2; ttl <= 4; ++ttl) {
            EXPECT_NE(ZUDIAG_TRACERT_PACE_UNLIMITED, sim.schedule.pacers[0][ttl - 1].mode) << ttl;
        }
        const auto [recorded, total] = sim.routers_recorded();
        EXPECT_GE(recorded * 100, total * 98) << recorded << " of " << total << ", seed " << seed;
    }
    EXPECT_LE(still_limited, 8); // of 40: a fifth at most (nearly all of them once)
    // Router 2's answers (5 at once, then one a second for 40 addresses)
    // set the pace: the last address starts about 36 s in.
    EXPECT_LT(seconds, 38.0);
}

TEST(TracertScheduleTopologies, AnUnreachableMessageEndsTheList) {
    // Router 2 rejects what it would forward: probes beyond it get its
    // unreachable message. The list ends there, as traceroute's !H does.
    Network network = routers({"r1", "r3"}, Router());
    network["r2"].unreachable = true;
    for (int end_rule :
         {ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER, ZUDIAG_TRACERT_END_AT_FIRST_SILENCE}) {
        Options options;
        options.end_rule = end_rule;
        Simulation sim(network, {Route{AF_INET, {"r1", "r2", "r3"}, true}}, options);
        EXPECT_LT(sim.run(), 0.01);
        EXPECT_EQ("r1 r2 r2", sim.list(0)) << end_rule;
    }
}

// ---- The end rules ----------------------------------------------------------------

TEST(TracertScheduleTopologies, EndRules) {
    const Network network = routers({"r1", "r2", "r3", "r5", "r9", "r27", "r30"}, Router());
    auto silent_then = [](int silent, const std::string &router) {
        std::vector<std::string> hops(silent, "");
        hops.push_back(router);
        return hops;
    };
    struct Case {
        const char *name;
        Route route;
        int refused_from; // sends from this hop limit on are refused; 0: none
        int after_last_answer;
        int at_first_silence;
    };
    const Case cases[] = {
        {"silent path", {AF_INET, {}, false}, 0, 4, 4},
        {"destination at 4, answering higher hop limits too",
         {AF_INET, {"r1", "r2", "r3"}, true},
         0,
         4,
         4},
        {"answers at 1, 2 and 9",
         {AF_INET, {"r1", "r2", "", "", "", "", "", "", "r9"}, false},
         0,
         13,
         6},
        {"routers 1 to 3, then silence", {AF_INET, {"r1", "r2", "r3"}, false}, 0, 7, 7},
        {"three silent hops, then an answer", {AF_INET, {"r1", "", "", "", "r5"}, false}, 0, 9, 9},
        {"last answer near the top", {AF_INET, silent_then(26, "r27"), false}, 0, 30, 4},
        {"answer at 30", {AF_INET, silent_then(29, "r30"), false}, 0, 30, 4},
        {"destination at 1", {AF_INET, {}, true}, 0, 1, 1},
        {"refused at 3 after two answers", {AF_INET, {"r1", "r2", "r3"}, true}, 3, 6, 2},
        {"refused at 1", {AF_INET, {"r1"}, true}, 1, 4, 0},
    };
    for (const Case &c : cases) {
        for (int end_rule :
             {ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER, ZUDIAG_TRACERT_END_AT_FIRST_SILENCE}) {
            Options options;
            options.end_rule = end_rule;
            const int refused_from = c.refused_from;
            options.send_result = [refused_from](int, int ttl) {
                return refused_from > 0 && ttl >= refused_from ? kRefused : kSent;
            };
            Simulation sim(network, {c.route}, options);
            ASSERT_GE(sim.run(), 0) << c.name;
            EXPECT_EQ(end_rule == ZUDIAG_TRACERT_END_AT_FIRST_SILENCE ? c.at_first_silence
                                                                      : c.after_last_answer,
                      sim.recorded(0).length)
                << c.name << ", rule " << end_rule;
        }
    }
}

// ---- Per-address rules ------------------------------------------------------------

TEST(TracertSchedule, OneSilentPathKeepsThePerAddressRules) {
    Simulation sim(routers({"r1", "r2", "r3"}, Router()),
                   {Route{AF_INET, {"r1", "r2", "r3", ""}, false}});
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
    Network network = routers({"r1", "r2", "r3"}, Router());
    network["r2"].rtt_ns = 600 * kMs;
    Simulation sim(network, {Route{AF_INET, {"r1", "r2", "r3"}, true}});
    const double seconds = sim.run();
    ASSERT_FALSE(sim.stuck);
    EXPECT_EQ("r1 r2 r3 d0", sim.list(0));
    EXPECT_GE(seconds, 0.6);
    EXPECT_LT(seconds, 0.7);
    // The first window, one more after each router answer that came before
    // the destination's, nothing after it.
    EXPECT_EQ(10, sim.sends);

    // Router 2's answer lost: its probe still gets its whole second.
    network["r2"].rtt_ns = 1 * kMs;
    network["r2"].lose_first = 1;
    Simulation silent(network, {Route{AF_INET, {"r1", "r2", "r3"}, true}});
    EXPECT_NEAR(1.0, silent.run(), 0.001);
    EXPECT_EQ("r1 * r3 d0", silent.list(0));
}

TEST(TracertSchedule, AddressLimitOfTenSeconds) {
    // Two probes in flight across everything and a 4 s probe time-out: the
    // address's 30 hop limits need 60 s; it ends 10 s after its start.
    Options options;
    options.max_in_flight = 2;
    options.timeout_ns = 4 * kSecond;
    Simulation sim({}, {Route{AF_INET, {}, false}}, options);
    EXPECT_EQ(10.0, sim.run());
    EXPECT_EQ(6, sim.sends);
    EXPECT_EQ(2, sim.max_in_flight);
    EXPECT_EQ("* * * *", sim.list(0));
}

TEST(TracertSchedule, BudgetEndsEveryAddress) {
    // A 3 s budget: the addresses under way end with what they have, the
    // rest are left out with an empty list.
    Options options;
    options.max_in_flight = 16;
    options.budget_ns = 3 * kSecond;
    Simulation sim(routers({"r1", "r2", "r3"}, Router()),
                   std::vector<Route>(40, Route{AF_INET, {"r1", "r2", "r3", ""}, false}), options);
    EXPECT_EQ(3.0, sim.run());
    int measured = 0;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(ZUDIAG_TRACERT_ADDRESS_FINISHED, sim.schedule.addresses[i].state);
        const zudiag_tracert_recorded_list l = sim.recorded(i);
        if (l.started) {
            ++measured;
            EXPECT_EQ("r1 r2 r3 * * * *", sim.list(i)) << i;
        } else {
            EXPECT_EQ(0, l.length);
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
    // nothing answers): it is left out.
    Options options;
    options.max_in_flight = 8;
    options.budget_ns = 4500 * kMs;
    Simulation sim({}, std::vector<Route>(2, Route{AF_INET, {}, false}), options);
    EXPECT_EQ(4.5, sim.run());
    EXPECT_EQ("* * * *", sim.list(0));
    EXPECT_EQ(1, sim.recorded(0).started);
    EXPECT_EQ(0, sim.recorded(1).started);
    EXPECT_EQ(0, sim.recorded(1).length);
    EXPECT_EQ(-1, sim.started_at[1]);
}

TEST(TracertSchedule, LostAnswerOfALiveHopIsProbedAgain) {
    Network network = routers({"r1", "r2", "r3"}, Router());
    network["r2"].lose_first = 1;
    Simulation sim(network, std::vector<Route>(2, Route{AF_INET, {"r1", "r2", "r3", ""}, false}));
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
    const Network network = routers({"r1", "r2", "r3", "v1", "v2", "v3"}, Router());
    std::vector<Route> routes(6, Route{AF_INET, {"r1", "r2", "r3", ""}, false});
    routes.insert(routes.end(), 6, Route{AF_INET6, {"v1", "v2", "v3", ""}, false});
    Options options;
    options.max_in_flight = 20;
    Simulation sim(network, routes, options);
    sim.run();
    EXPECT_LE(sim.max_in_flight, 20);
    EXPECT_EQ(8, sim.max_address_in_flight);

    // A family held to one probe at a time (the ping driver while it does
    // not know yet whether its command works).
    Simulation held(network, std::vector<Route>(3, Route{AF_INET, {"r1", "r2", "r3", ""}, false}));
    zudiag_tracert_schedule_set_family_cap(&held.schedule, AF_INET, 1);
    held.run();
    EXPECT_EQ(1, held.max_in_flight);
    EXPECT_EQ("r1 r2 r3 * * * *", held.list(2));
}

TEST(TracertSchedule, SendsThatDoNotGoOut) {
    // Address 0: a refused send, nothing higher goes out. Address 1: every
    // send fails for a passing reason; each hop limit is tried again after a
    // pause, then recorded as "*".
    std::vector<int> tries[2];
    Options options;
    options.send_result = [&tries](int address, int ttl) {
        tries[address].push_back(ttl);
        return address == 0 ? kRefused : kTemporary;
    };
    Simulation sim({}, {Route{AF_INET, {}, false}, Route{AF_INET6, {}, false}}, options);
    const double seconds = sim.run();
    EXPECT_EQ(std::vector<int>{1}, tries[0]);
    EXPECT_EQ(30u * ZUDIAG_TRACERT_MAX_SEND_FAILURES, tries[1].size());
    for (int ttl = 1; ttl <= 30; ++ttl) {
        EXPECT_EQ(ZUDIAG_TRACERT_MAX_SEND_FAILURES,
                  std::count(tries[1].begin(), tries[1].end(), ttl))
            << ttl;
    }
    EXPECT_NEAR((ZUDIAG_TRACERT_MAX_SEND_FAILURES - 1) * 0.1, seconds, 0.01);
    EXPECT_EQ((std::vector<int>{0, 1}), sim.finish_order);
    EXPECT_EQ("* * * *", sim.list(0));
    EXPECT_EQ("* * * *", sim.list(1));
    EXPECT_EQ(0, sim.sends);
    EXPECT_EQ(0, sim.schedule.in_flight);
    // Probes that never went out gave their pacer tokens back.
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(ZUDIAG_TRACERT_PACE_BURST * ZUDIAG_TRACERT_PACE_INTERVAL_NS,
                  sim.schedule.pacers[f][0].credit_ns);
    }
}

TEST(TracertSchedule, PingRuleStopsAtTheFirstFourStars) {
    // The first-silence rule needs no hop limit beyond its first run of four "*".
    Options options;
    options.end_rule = ZUDIAG_TRACERT_END_AT_FIRST_SILENCE;
    options.timeout_ns = 2500 * kMs;
    Simulation sim(routers({"v1", "v2", "v3"}, Router()),
                   {Route{AF_INET6, {"v1", "v2", "v3", ""}, false}}, options);
    EXPECT_EQ(2.5, sim.run());
    EXPECT_EQ("v1 v2 v3 * * * *", sim.list(0));
    // The first window, and hop limits 9 to 11 after the three answers.
    EXPECT_EQ(11, sim.sends);
}

} // namespace
