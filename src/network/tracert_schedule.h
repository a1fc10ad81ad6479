// Traceroute scheduling shared by the socket driver and the ping-command
// driver: which address and hop limit is probed next and when, which probes
// have run out of time, when an address is finished, and the time budget of
// the whole collector. Pure: the caller passes the monotonic time in and
// reports what happened to each probe; nothing here touches a socket, a
// process or the clock.
//
// Per address: hop limits 1 to 30, at most 8 probes in flight, one probe
// timeout, 10 s from the address's first probe, and the driver's end rule.
// Across addresses: a cap on the probes in flight (descriptors), and one
// pacer per family and hop limit, because the routers near the prober answer
// the probes of every address and rate-limit their ICMP errors (Linux: a
// burst of 6, then 1 per second for each prober).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ZUDIAG_TRACERT_MAX_TTL = 30;                         // hop limits 1 to 30
constexpr int ZUDIAG_TRACERT_MAX_IN_FLIGHT = 8;                    // probes in flight, one address
constexpr int ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES = 64;          // the target table's size
constexpr int64_t ZUDIAG_TRACERT_ADDRESS_LIMIT_NS = 10000000000LL; // one address: 10 s
constexpr int64_t ZUDIAG_TRACERT_BUDGET_NS = 100000000000LL;       // the whole collector: 100 s
constexpr int ZUDIAG_TRACERT_SILENT_HOPS_END = 4;                  // "*" run that may end a list
constexpr int ZUDIAG_TRACERT_MAX_ATTEMPTS = 2;                     // one re-probe of a lost answer

// Pacer of one family and hop limit: a token bucket a little smaller than the
// routers' (5 against 6), refilled at their rate.
constexpr int ZUDIAG_TRACERT_PACE_BURST = 5;
constexpr int64_t ZUDIAG_TRACERT_PACE_INTERVAL_NS = 1000000000LL;
// Probes beyond the bucket answered in a row that show a router (or several
// routers) without that limit.
constexpr int ZUDIAG_TRACERT_PACE_EXCESS = 2;
// Probes that ended unanswered, with no answer ever, that mark a hop limit
// where nothing answers (nothing to spare there).
constexpr int ZUDIAG_TRACERT_PACE_DEAD_AFTER = 6;

constexpr size_t ZUDIAG_TRACERT_HOP_IP_SIZE = 64; // a numeric address text and its terminator

// End rules of the two drivers.
constexpr int ZUDIAG_TRACERT_END_SOCKET = 0; // up to the destination, else to the last answer + 4
constexpr int ZUDIAG_TRACERT_END_PING = 1;   // up to the destination or the first run of 4 "*"

// Hop states.
constexpr uint8_t ZUDIAG_TRACERT_HOP_IDLE = 0;      // to be sent (again, when attempts > 0)
constexpr uint8_t ZUDIAG_TRACERT_HOP_IN_FLIGHT = 1; // sent, waiting for its answer
constexpr uint8_t ZUDIAG_TRACERT_HOP_ANSWERED = 2;  // a node answered
constexpr uint8_t ZUDIAG_TRACERT_HOP_SILENT = 3;    // no answer, and no more attempts

// What a probe cost its pacer.
constexpr uint8_t ZUDIAG_TRACERT_CHARGE_NONE = 0;  // the pacer does not pace
constexpr uint8_t ZUDIAG_TRACERT_CHARGE_TOKEN = 1; // one token of the bucket
constexpr uint8_t ZUDIAG_TRACERT_CHARGE_TRIAL = 2; // sent beyond the bucket and the router's
                                                   // spare token: an answer shows no such limit
constexpr uint8_t ZUDIAG_TRACERT_CHARGE_SPARE = 3; // sent beyond the bucket, on the token the
                                                   // router has beyond it: to be answered

// Address states.
constexpr uint8_t ZUDIAG_TRACERT_ADDRESS_WAITING = 0;
constexpr uint8_t ZUDIAG_TRACERT_ADDRESS_ACTIVE = 1;
constexpr uint8_t ZUDIAG_TRACERT_ADDRESS_FINISHED = 2;

// Pacer modes.
constexpr uint8_t ZUDIAG_TRACERT_PACE_LEARNING = 0;  // bucket, plus one probe beyond it at a time
constexpr uint8_t ZUDIAG_TRACERT_PACE_LIMITED = 1;   // a probe beyond the bucket was lost
constexpr uint8_t ZUDIAG_TRACERT_PACE_UNLIMITED = 2; // answers beyond the bucket: no pacing
constexpr uint8_t ZUDIAG_TRACERT_PACE_DEAD = 3;      // nothing answers here: no pacing

struct zudiag_tracert_hop {
    uint8_t state;                          // ZUDIAG_TRACERT_HOP_*
    uint8_t attempts;                       // probes sent for this hop limit
    uint8_t charge;                         // what the probe in flight cost its pacer (below)
    uint8_t reached;                        // the destination itself answered
    uint32_t roundtrip_millis;              // of the answer (a "*" from ping may carry one)
    int64_t sent_ns;                        // send time of the probe in flight
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE];    // answering node, "*" when none
};

struct zudiag_tracert_address {
    int32_t family;    // AF_INET or AF_INET6
    uint8_t state;     // ZUDIAG_TRACERT_ADDRESS_*
    uint8_t measured;  // 0: the budget ran out before it started
    int32_t in_flight; // its probes in flight
    int32_t cut;       // lowest hop limit that cannot be sent; 31 when none
    int32_t reached;   // lowest hop limit the destination answered; 0 when none
    int32_t length;    // hop objects of its list, once finished
    int64_t deadline_ns;
    zudiag_tracert_hop hops[ZUDIAG_TRACERT_MAX_TTL];
};

struct zudiag_tracert_pacer {
    uint8_t mode;      // ZUDIAG_TRACERT_PACE_*
    uint8_t trial_out; // a probe beyond the bucket is in flight
    int32_t excess;    // probes beyond the bucket answered in a row
    int32_t answers;   // answers ever
    int32_t silent;    // probes that ended unanswered
    int64_t credit_ns; // bucket; one probe costs ZUDIAG_TRACERT_PACE_INTERVAL_NS
    int64_t updated_ns;
};

struct zudiag_tracert_schedule_config {
    int64_t probe_timeout_ns; // one probe
    int32_t end_rule;         // ZUDIAG_TRACERT_END_*
    int32_t max_in_flight;    // probes in flight across addresses (at least 1)
    int64_t budget_deadline_ns; // nothing is sent, and every address ends, from then on
};

struct zudiag_tracert_schedule {
    zudiag_tracert_schedule_config config;
    int32_t family_cap[2];       // probes in flight per family (IPv4, IPv6); -1: no cap
    int32_t family_in_flight[2];
    int32_t count;
    int32_t in_flight;
    int32_t finished;
    uint8_t budget_spent;
    zudiag_tracert_pacer pacers[2][ZUDIAG_TRACERT_MAX_TTL];
    zudiag_tracert_address addresses[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
};

// Decisions of zudiag_tracert_schedule_next.
constexpr int ZUDIAG_TRACERT_ACTION_SEND = 1;     // send the probe (address, ttl) now
constexpr int ZUDIAG_TRACERT_ACTION_CANCEL = 2;   // close/stop the probe (address, ttl)
constexpr int ZUDIAG_TRACERT_ACTION_FINISHED = 3; // record the address's list
constexpr int ZUDIAG_TRACERT_ACTION_WAIT = 4;     // wait for answers, at most wait_ns
constexpr int ZUDIAG_TRACERT_ACTION_DONE = 5;     // every address is finished

struct zudiag_tracert_action {
    int32_t kind;
    int32_t address; // index into the address table
    int32_t ttl;
    int64_t wait_ns;
};

// How a probe that the schedule decided to send did not go out (or turned
// out unusable): its hop limit is recorded as "*" ...
constexpr int ZUDIAG_TRACERT_NOT_SENT_SKIPPED = 1; // ... and the address goes on
constexpr int ZUDIAG_TRACERT_NOT_SENT_REFUSED = 2; // ... and no higher hop limit is sent

// Sets up count (at most 64) addresses of the given families, in the order
// their lists are to be recorded.
void zudiag_tracert_schedule_init(zudiag_tracert_schedule *schedule, const int32_t *families,
                                  int count, const zudiag_tracert_schedule_config *config,
                                  int64_t now_ns);

// The next decision at now_ns, also applied to the schedule: a SEND marks the
// probe in flight from now_ns, a CANCEL marks it unanswered, a FINISHED fixes
// the address's list (length, and measured 0 when the budget ran out first).
// Call again until it returns WAIT or DONE.
int zudiag_tracert_schedule_next(zudiag_tracert_schedule *schedule, int64_t now_ns,
                                 zudiag_tracert_action *action);

// The probe (address, ttl) in flight got its answer from ip ("*": it ended
// without one) after roundtrip_millis; reached: the destination answered.
// Ignored when that probe is not in flight.
void zudiag_tracert_schedule_answer(zudiag_tracert_schedule *schedule, int address, int ttl,
                                    int64_t now_ns, const char *ip, uint32_t roundtrip_millis,
                                    int reached);

// The probe (address, ttl) was not sent, or cannot give a result
// (ZUDIAG_TRACERT_NOT_SENT_*).
void zudiag_tracert_schedule_not_sent(zudiag_tracert_schedule *schedule, int address, int ttl,
                                      int how);

// Hop objects of the address's list under an end rule, with every hop limit
// not answered counting as "*".
int zudiag_tracert_schedule_list_length(const zudiag_tracert_address *address, int end_rule);

// Index of a family in the per-family arrays: 1 for AF_INET6, else 0.
int zudiag_tracert_family_index(int family);
