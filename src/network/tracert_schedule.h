// Traceroute scheduling shared by the socket driver and the ping-command
// driver: which address and hop limit is probed next and when, which probes
// have run out of time, when an address's list is complete, and the time
// budget of the whole collector. Pure: the caller passes the monotonic time in
// and settles every probe it was told to send; nothing here touches a socket,
// a process or the clock.
//
// Per address: hop limits 1 to 30, at most 8 probes in flight, one probe
// timeout, 10 s from the address's first probe, and the driver's end rule.
// Across addresses: a cap on the probes in flight (descriptors), and one pacer
// per family and hop limit, because the routers near the prober answer the
// probes of every address and rate-limit their ICMP errors (Linux: a burst of
// 6, then 1 per second for each prober).
//
// The records below are the schedule's own state: drivers change it only
// through the functions at the end, and the result layout reads a finished
// address through zudiag_tracert_schedule_recorded.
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
// A send that fails for a passing reason (a full queue, no memory, no free
// descriptor) is tried again after a pause, up to this many failures; then
// that hop limit is "*".
constexpr int ZUDIAG_TRACERT_MAX_SEND_FAILURES = 3;
constexpr int64_t ZUDIAG_TRACERT_SEND_RETRY_NS = 100000000LL; // 100 ms

// Pacer of one family and hop limit: a token bucket a little smaller than the
// routers' (5 against 6), refilled at their rate.
constexpr int ZUDIAG_TRACERT_PACE_BURST = 5;
constexpr int64_t ZUDIAG_TRACERT_PACE_INTERVAL_NS = 1000000000LL;
// Probes beyond the bucket answered by a router in a row that show a router
// (or several routers) without that limit.
constexpr int ZUDIAG_TRACERT_PACE_EXCESS = 2;
// Probes that ended unanswered, with no router answer ever, that mark a hop
// limit where nothing answers (nothing to spare there).
constexpr int ZUDIAG_TRACERT_PACE_DEAD_AFTER = 6;
// ... over at least this long (more than a router's refill of one answer).
constexpr int64_t ZUDIAG_TRACERT_PACE_DEAD_SPAN_NS = 1500000000LL;
// A pacer's credit never falls below minus the burst plus one second: probes
// beyond the bucket go one at a time and only as deep as the learning needs.
constexpr int64_t ZUDIAG_TRACERT_PACE_FLOOR_NS =
    -(ZUDIAG_TRACERT_PACE_BURST + 1) * ZUDIAG_TRACERT_PACE_INTERVAL_NS;

constexpr size_t ZUDIAG_TRACERT_HOP_IP_SIZE = 64; // a numeric address text and its terminator

// End rules of the two drivers. The end hop of a list is the lowest hop limit
// answered by the destination itself or by an unreachable message.
constexpr int ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER = 0; // socket driver: up to the end hop, else to
                                                        // the last answer + 4
constexpr int ZUDIAG_TRACERT_END_AT_FIRST_SILENCE = 1;  // ping driver: up to the end hop, or to
                                                        // the first run of 4 "*"

// How a probe ended. Each settles the probe with its pacer: what it tells
// about the router at its hop limit, and whether that router spent an answer.
constexpr int ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED = 1;      // time exceeded, or unreachable
constexpr int ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED = 2; // the destination's echo reply
constexpr int ZUDIAG_TRACERT_OUTCOME_TIMED_OUT = 3;            // no answer in its time
constexpr int ZUDIAG_TRACERT_OUTCOME_NOT_NEEDED = 4;           // above the list's end hop
constexpr int ZUDIAG_TRACERT_OUTCOME_STOPPED = 5;              // ended early, without a verdict
constexpr int ZUDIAG_TRACERT_OUTCOME_NEVER_SENT = 6;           // it did not go out

// Hop states.
constexpr uint8_t ZUDIAG_TRACERT_HOP_IDLE = 0;      // to be sent (again, after an attempt)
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
constexpr uint8_t ZUDIAG_TRACERT_PACE_UNLIMITED = 2; // routers answer beyond the bucket
constexpr uint8_t ZUDIAG_TRACERT_PACE_DEAD = 3;      // no router answers here

// What the list keeps of one hop limit.
struct zudiag_tracert_recorded_hop {
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE]; // the answering node, "*" when none
    uint32_t roundtrip_millis;           // of the answer (a "*" from ping may carry one)
    uint32_t roundtrip_us;               // the same in microseconds, for the figures;
                                         // 0: not known (ping prints none for a router)
};

struct zudiag_tracert_hop {
    zudiag_tracert_recorded_hop recorded;
    uint8_t state;          // ZUDIAG_TRACERT_HOP_*
    uint8_t attempts;       // probes sent for this hop limit
    uint8_t failures;       // sends that did not go out for a passing reason
    uint8_t charge;         // what the probe in flight cost its pacer
    uint8_t ends_list;      // answered by the destination, or by an unreachable message
    uint8_t by_destination; // answered by the destination itself
    int64_t sent_ns;        // send time of the probe in flight
    int64_t retry_ns;       // a failed send is not tried again before then
};

struct zudiag_tracert_address {
    int32_t family;       // AF_INET or AF_INET6
    uint8_t state;        // ZUDIAG_TRACERT_ADDRESS_*
    uint8_t started;      // 0: the budget ran out before it started
    int32_t in_flight;    // its probes in flight
    int32_t refused_from; // lowest hop limit that may not be sent; 31 when none
    int32_t end_ttl;      // the list's end hop (see the end rules); 31 when none yet
    int32_t length;       // hop objects of its list, once finished
    int64_t deadline_ns;
    zudiag_tracert_hop hops[ZUDIAG_TRACERT_MAX_TTL];
};

struct zudiag_tracert_pacer {
    uint8_t mode;            // ZUDIAG_TRACERT_PACE_*
    uint8_t trial_out;       // a probe beyond the bucket is in flight
    int32_t excess;          // probes beyond the bucket answered in a row
    int32_t answers;         // router answers ever (a destination's say nothing of routers)
    int32_t silent;          // probes that ended unanswered
    int64_t first_silent_ns; // when the first of them ended
    int64_t credit_ns;       // bucket; one probe costs ZUDIAG_TRACERT_PACE_INTERVAL_NS
    int64_t updated_ns;
    int64_t limited_ns; // paced as limited since then
    uint8_t lossy;      // a probe lost at that pace: not paced, but its losses are loss
};

struct zudiag_tracert_schedule_config {
    int64_t probe_timeout_ns;   // one probe
    int32_t end_rule;           // ZUDIAG_TRACERT_END_*
    int32_t max_in_flight;      // probes in flight across addresses (at least 1)
    int64_t budget_deadline_ns; // nothing is sent, and every address ends, from then on
};

struct zudiag_tracert_schedule {
    zudiag_tracert_schedule_config config;
    int32_t family_cap[2]; // probes in flight per family (IPv4, IPv6); -1: no cap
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

// How a probe the schedule decided to send ended, as its driver saw it.
struct zudiag_tracert_probe_end {
    int32_t outcome;           // ZUDIAG_TRACERT_OUTCOME_*: ROUTER_ANSWERED, DESTINATION_ANSWERED,
                               // TIMED_OUT, STOPPED or NEVER_SENT
    uint8_t last_hop;          // ROUTER_ANSWERED: an unreachable message; the list ends here
    uint8_t refused;           // NEVER_SENT: nothing more is sent to the address (else it
                               // failed for a passing reason and is tried again)
    uint32_t roundtrip_millis; // of an answer (ping may print one with "*")
    uint32_t roundtrip_us;     // the same in microseconds; 0: not known
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE]; // the answering node
};

// A finished address as the result layout reads it.
struct zudiag_tracert_recorded_list {
    uint8_t started; // 0: left out by the budget, no list
    int32_t length;  // hop objects, hop limits 1 to length
    zudiag_tracert_recorded_hop hops[ZUDIAG_TRACERT_MAX_TTL];
};

// Sets up count (at most 64) addresses of the given families, in the order
// their lists are to be recorded.
void zudiag_tracert_schedule_init(zudiag_tracert_schedule *schedule, const int32_t *families,
                                  int count, const zudiag_tracert_schedule_config *config,
                                  int64_t now_ns);

// Probes of the family (AF_INET, AF_INET6) in flight at once, at most; -1: no
// cap of its own.
void zudiag_tracert_schedule_set_family_cap(zudiag_tracert_schedule *schedule, int family, int cap);

// The next decision at now_ns, also applied to the schedule: a SEND marks the
// probe in flight from now_ns, a CANCEL settles it (out of time, no longer
// needed, or stopped), a FINISHED fixes the address's list. Call again until
// it returns WAIT or DONE.
int zudiag_tracert_schedule_next(zudiag_tracert_schedule *schedule, int64_t now_ns,
                                 zudiag_tracert_action *action);

// The probe (address, ttl) in flight ended as *end says. Ignored when that
// probe is not in flight.
void zudiag_tracert_schedule_settle(zudiag_tracert_schedule *schedule, int address, int ttl,
                                    int64_t now_ns, const zudiag_tracert_probe_end *end);

// The list of a finished address: what the result layout writes.
void zudiag_tracert_schedule_recorded(const zudiag_tracert_schedule *schedule, int address,
                                      zudiag_tracert_recorded_list *list);

// Index of a family in the per-family arrays: 1 for AF_INET6, else 0.
int zudiag_tracert_family_index(int family);
