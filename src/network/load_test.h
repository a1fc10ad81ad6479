// Latency under load: what the network-test document asks for, which
// addresses the echo probes go to, and the figures drawn from the probes and
// the transfers' byte counts. Pure: documents, samples and numbers in,
// figures and the "load" member of tracert.json out.
//
// The measurement (load_run.h) runs about 2 s idle, then the download, then
// the upload, each until its rate and its added delay are stable, for at most
// 8 s and 64 MiB. Time is cut into intervals of 0.5 s. A series is stable
// once the moving averages of its last 4 intervals, taken at each of the last
// 4 intervals, spread (standard deviation) by at most 5 % of their mean (for
// delays, at least 1 ms is allowed). A direction's figures count from the
// interval in which the line was full: the first that moved at least 90 % of
// the median rate of its intervals after the first (which sets the
// connections up). Its rate is what it moved from then on per second; its
// delay, per address, the trimmed mean of the round trips of the probes sent
// from then on (the highest 5 % left out) less the same of the idle ones.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/tracert_targets.h"

constexpr size_t ZUDIAG_LOAD_URL_SIZE = 2049;                    // 2048 bytes and a terminator
constexpr int ZUDIAG_LOAD_SERVERS = 3;                           // game servers probed, at most
constexpr int ZUDIAG_LOAD_MAX_TARGETS = 1 + ZUDIAG_LOAD_SERVERS; // and the first hop
constexpr int64_t ZUDIAG_LOAD_IDLE_NS = 2000000000LL;            // the idle phase
constexpr int64_t ZUDIAG_LOAD_PHASE_NS = 8000000000LL;           // a direction, at most
constexpr uint64_t ZUDIAG_LOAD_BYTES_MOST = 64ull * 1024 * 1024; // a direction, at most
constexpr int64_t ZUDIAG_LOAD_PROBE_INTERVAL_NS = 100000000LL;   // 10 echo probes a second
constexpr int64_t ZUDIAG_LOAD_INTERVAL_NS = 500000000LL;         // one interval
constexpr int ZUDIAG_LOAD_AVERAGED = 4;                          // intervals of a moving average
constexpr double ZUDIAG_LOAD_STABLE_SPREAD = 0.05;               // of the mean
constexpr double ZUDIAG_LOAD_DELAY_FLOOR_MS = 1.0;               // a delay's spread always allowed
constexpr double ZUDIAG_LOAD_FULL_SHARE = 0.9;  // of the rate held: the line is full
constexpr int ZUDIAG_LOAD_CONNECTIONS = 4;      // parallel connections of a direction
constexpr int ZUDIAG_LOAD_IDLE_ANSWERS_MIN = 5; // an address answered at least this often
constexpr int ZUDIAG_LOAD_MAX_INTERVALS = 20;   // of one phase (8 s, and a part)
constexpr size_t ZUDIAG_LOAD_ERROR_SIZE = 256;

// The phases, in the order they run.
constexpr int ZUDIAG_LOAD_IDLE = 0;
constexpr int ZUDIAG_LOAD_DOWNLOAD = 1;
constexpr int ZUDIAG_LOAD_UPLOAD = 2;
constexpr int ZUDIAG_LOAD_PHASES = 3;

// ---- What the document asks ------------------------------------------------------

// The two addresses of the document's "LoadTest" member; "" where it names
// none.
struct zudiag_load_plan {
    char download[ZUDIAG_LOAD_URL_SIZE]; // a large object to GET
    char upload[ZUDIAG_LOAD_URL_SIZE];   // takes a POST body and drops it
};

// Whether url is one the load may go to: "https://" (any letter case), a
// host, nothing beyond 2048 bytes, no space or control character.
bool zudiag_load_url_acceptable(std::string_view url);

// Reads the document's "LoadTest" member (looked up without regard to letter
// case, as its other members are; document may be null). Returns 1 with the
// plan filled when it names at least one address and every address it names
// is acceptable; 0 when it asks for nothing (no member, not an object, no
// address named); -1 when an address it names is not acceptable (nothing is
// loaded then), with *reason (may be null) a sentence for the log.
int zudiag_load_plan_read(const cJSON *document, zudiag_load_plan *plan, const char **reason);

// ---- Where the echo probes go ------------------------------------------------------

struct zudiag_load_target {
    char ip[ZUDIAG_TRACERT_IP_SIZE];       // numeric address
    char server[ZUDIAG_TRACERT_HOST_SIZE]; // the server's name; "" for the first hop
    int32_t family;                        // AF_INET or AF_INET6
    uint8_t first_hop;                     // the first router, not a server
    double window_p50_ms;                  // the sampling window's median; -1: none
};

// The probed addresses from a filled tracert.json (its root object): the
// ZUDIAG_LOAD_SERVERS addresses of servers from the "GameServers" list whose
// destination answered in the sampling window, lowest "quality.p50_ms" first
// (each address once), then the first hop (hop limit 1) of the first of them
// whose list has one answering there, unless it is one of them (an IPv6
// link-local hop is passed over: its zone is not known). Without such
// a server, the first hop of any list. Returns how many were written (at most
// most).
int zudiag_load_pick_targets(const cJSON *tracert, zudiag_load_target *targets, int most);

// ---- Samples -------------------------------------------------------------------------

// One echo probe: to targets[target], sent at sent_ns (monotonic), answered
// after ms, or lost (ms < 0).
struct zudiag_load_echo {
    int32_t target;
    int64_t sent_ns;
    double ms;
};

// One phase as it ran: the probes sent in [start_ns, end_ns) are its own.
// Interval i ends at start_ns + (i + 1) * ZUDIAG_LOAD_INTERVAL_NS, the last
// one (partial) at end_ns; moved[i] is what the transfers had moved by the
// end of interval i.
struct zudiag_load_phase {
    uint8_t asked; // the document names this direction (the idle phase: set)
    uint8_t ran;
    int64_t start_ns;
    int64_t end_ns;
    int32_t intervals;
    uint64_t moved[ZUDIAG_LOAD_MAX_INTERVALS];
    int32_t connections;
    char error[ZUDIAG_LOAD_ERROR_SIZE]; // why the transfers failed; "" when they did not
};

// ---- The rules ------------------------------------------------------------------------

// Trimmed mean of count values: the highest 5 % (rounded down) left out. The
// values are sorted in place. 0 without any.
double zudiag_load_trimmed_mean(double *values, int count);

// Whether the last values of a series are stable (see the top of this file):
// at least 2 * ZUDIAG_LOAD_AVERAGED - 1 values, none of the last ones NaN,
// and the spread of the last ZUDIAG_LOAD_AVERAGED moving averages at most
// ZUDIAG_LOAD_STABLE_SPREAD of their mean or floor, whichever is larger.
bool zudiag_load_stable(const double *series, int count, double floor);

// The grade of an added delay in ms: "A+" under 5, "A" under 30, "B" under
// 60, "C" under 200, "D" under 400, "F" from 400 on.
const char *zudiag_load_grade(double added_ms);

// Round trips per minute at a round trip of ms: 60,000 / ms, whole.
int64_t zudiag_load_rpm(double ms);

// The per-address idle round trips of the idle phase: baselines[t] the
// trimmed mean of target t's answered echoes sent in it, -1 when it answered
// fewer than ZUDIAG_LOAD_IDLE_ANSWERS_MIN.
void zudiag_load_baselines(const zudiag_load_echo *echoes, int count, int targets,
                           const zudiag_load_phase *idle, double *baselines);

// The added delay of the probes sent in [from_ns, to_ns): over the servers
// with a baseline (the first hop when no server has one), the mean of each
// one's trimmed mean round trip less its baseline. NaN when none of them
// answered in it.
double zudiag_load_added_between(const zudiag_load_echo *echoes, int count,
                                 const zudiag_load_target *targets, int target_count,
                                 const double *baselines, int64_t from_ns, int64_t to_ns);

// Mbit/s that interval i of a phase's first n moved (the last of them ends
// at end_ns); 0 when it took no time.
double zudiag_load_interval_rate(const zudiag_load_phase *phase, int n, int i);

// ---- The figures ----------------------------------------------------------------------

struct zudiag_load_direction {
    uint8_t asked;
    uint8_t measured; // figures below hold
    double mbit_s;    // the rate held over the last intervals
    double loaded_ms; // mean over the servers of their trimmed mean round trip
    double added_ms;  // and of that less their idle one (never below 0)
    uint64_t bytes;   // moved in all
    double seconds;   // the transfers ran
    int32_t connections;
    char error[ZUDIAG_LOAD_ERROR_SIZE];
};

struct zudiag_load_target_figures {
    double idle_ms;                   // -1: too few answers
    double loaded_ms[2];              // download, upload; -1: none
    int32_t sent[ZUDIAG_LOAD_PHASES]; // echo probes of each phase
    int32_t received[ZUDIAG_LOAD_PHASES];
};

struct zudiag_load_figures {
    uint8_t graded; // every direction asked was measured
    char grade[3];  // of the larger added delay
    int64_t rpm;    // at the larger loaded round trip
    double idle_ms; // mean idle round trip of the servers measured (or the first hop)
    zudiag_load_direction directions[2]; // download, upload
    int32_t target_count;
    zudiag_load_target_figures targets[ZUDIAG_LOAD_MAX_TARGETS];
    char error[2 * ZUDIAG_LOAD_ERROR_SIZE + 32]; // "" when graded
};

// Draws the figures from the echoes and the three phases.
void zudiag_load_evaluate(const zudiag_load_echo *echoes, int count,
                          const zudiag_load_target *targets, int target_count,
                          const zudiag_load_phase *phases, zudiag_load_figures *figures);

// Adds "load" to tracert (its root object): "grade", "rpm", "idle_ms" when
// graded; "download" and "upload" (for the directions asked) with "mbit_s",
// "loaded_ms", "added_ms", "bytes", "seconds", "connections" when measured,
// else "bytes" and "error"; "error" when not graded; "probes", one object per
// target: "ip", "role" ("first_hop" or "server"), "server", "idle_ms",
// "download_ms", "upload_ms" (those known), "sent", "received". With targets
// null, only {"error": error}. Returns 0, or -1 when it could not be added
// whole (nothing is added then).
int zudiag_load_add_member(cJSON *tracert, const zudiag_load_target *targets,
                           const zudiag_load_figures *figures, const char *error);

// The grade of a tracert.json's "load" member, when it is one of the six;
// null otherwise (the event's "net.bufferbloat" tag).
const char *zudiag_load_grade_of(const cJSON *tracert);

// ---- The ping command's answers --------------------------------------------------------

// Reads one line that `ping -i 0.1` prints ("64 bytes from 192.0.2.1:
// icmp_seq=7 ttl=60 time=12.3 ms"). Returns true for an echo reply with its
// sequence number (1 to 65535) and round trip; false for anything else
// (a duplicate, an error message, the header).
bool zudiag_load_ping_reply(std::string_view line, int32_t *sequence, double *ms);
