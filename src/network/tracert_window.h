// The traceroute's sampling window: the answering paths' destinations and
// routers are probed again for a while, for loss, latency and delay spikes.
// Pure, like the schedule: the caller passes the time in, sends what it is
// told and settles every probe.
//
// Probes go in streams: one per destination (its echo probes, hop limit 30)
// and one per router (through one path that crosses it, at its hop limit).
// A driver may carry a stream on one socket or one ping child; the window
// says when each of its probes is due and keeps what came back.
//
// Destinations: every address's echo probes start with the run, while the
// lists are still being made (echo replies are not rate-limited like ICMP
// errors, so they take nothing from the routers' answers the lists need),
// ZUDIAG_QUALITY_ECHO_PROBES of them spread evenly over the window (at most
// as often as the driver's shortest interval allows). An address whose list
// ends at its destination keeps them; one whose list does not (a silent
// destination, silent hops before it, an unreachable message) has no window
// of its own: its echo probes stop and count for nothing. So does one whose
// echo probe is answered by another node before its destination answered.
//
// Routers: paced per router address, each through one path that crosses it.
// One at a hop limit where the lists found routers answering beyond any
// limit is probed from the moment a measured list records it, with as many
// probes as a destination, 5 a second (it has nothing the lists need); any
// other once every list is done (its answers are the lists' until then),
// with as many probes as a destination over what is left of the window (the
// router tail, a sixteenth of it, at least, when there is such a router at a
// hop limit the lists did not find limited). A router is slowed to one probe
// every 1.1 s (a little slower than Linux's ICMP error rate, so that a router
// whose burst is spent still answers each) only when its answers in the
// window show a rate limit's pattern (zudiag_tracert_limit_pattern); a router
// that loses answers at random keeps its pace. A limited router rests for the
// window's last 2 s, as does one whose last probes look like a limit already.
// A router's figures are its own, shared by every path that crosses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/tracert_quality.h"
#include "network/tracert_schedule.h"

constexpr int ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS = 512;
constexpr int ZUDIAG_TRACERT_WINDOW_MAX_STREAMS =
    ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES + ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS;
constexpr int ZUDIAG_TRACERT_WINDOW_STREAM_PROBES = 128; // probes one stream sends at most
constexpr int64_t ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS = 1100000000LL; // a limited router
constexpr int ZUDIAG_TRACERT_WINDOW_ECHO_TTL = ZUDIAG_TRACERT_MAX_TTL;     // echo probes' hop limit
constexpr int64_t ZUDIAG_TRACERT_WINDOW_RETRY_NS = 50000000LL; // a probe that did not go out
// A limited router, or one whose last 8 probes look like a limit, is left
// alone for the window's last 2 s, so that its budget has refilled for
// whoever probes it next (the player's next run).
constexpr int64_t ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS = 2000000000LL;

// The stream of address i's echo probes is stream i; router r's is stream
// ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES + r.
int zudiag_tracert_window_echo_stream(int address);
int zudiag_tracert_window_router_stream(int router);
// Whether a stream is an address's echo probes; the router of a router's stream.
bool zudiag_tracert_window_is_echo_stream(int stream);
int zudiag_tracert_window_stream_router(int stream);

// A recorded answer's round trip in ms; -1 when it is not known.
double zudiag_tracert_window_ms_of(const zudiag_tracert_recorded_hop &hop);

// What discovery's probes of one hop limit add to its figures: those it did
// not answer lost, then its answer (when it has one) with its round trip.
void zudiag_tracert_window_add_discovery(zudiag_quality_stats *stats,
                                         const zudiag_tracert_hop &hop);

// ---- The rate limit's pattern -------------------------------------------------

// A router's last ZUDIAG_TRACERT_LIMIT_PROBES settled probes, in the order
// sent, show a rate limit rather than loss: most of them went unanswered and
// the answers among them come no oftener than about one a second, none two
// close together (Linux: a burst of 6, then one a second), while they were
// sent faster than that. A router that loses answers at random answers most
// of its probes and leaves answers side by side, however fast they go; one
// probed no faster than its limit answers all of them.
constexpr int ZUDIAG_TRACERT_LIMIT_PROBES = 16;
bool zudiag_tracert_limit_pattern(const int64_t *sent_ns, const uint8_t *answered, int count);

// ---- The window ------------------------------------------------------------------

// States of one probe of a stream.
constexpr uint8_t ZUDIAG_TRACERT_WINDOW_OUT = 0;      // sent, not settled
constexpr uint8_t ZUDIAG_TRACERT_WINDOW_ANSWERED = 1; // by the node the stream waits for
constexpr uint8_t ZUDIAG_TRACERT_WINDOW_LOST = 2;
constexpr uint8_t ZUDIAG_TRACERT_WINDOW_DROPPED = 3; // counts for nothing

struct zudiag_tracert_window_probe {
    int64_t sent_ns;
    float ms;      // answered: its round trip
    uint8_t state; // ZUDIAG_TRACERT_WINDOW_OUT ...
    uint8_t timed; // ms is the round trip itself; 0: the time from when it was due (a ping child
                   // prints no round trip for a router: right but for a constant)
};

struct zudiag_tracert_window_stream {
    uint8_t running;   // its probes go
    uint8_t stopped;   // no more of them (refused, dropped, or its time is over)
    uint8_t open;      // the driver holds it open: a probe went since the last CLOSE
    uint8_t close_due; // to be closed now (its pace changed, or it stopped)
    uint8_t rested;    // a router's: it rests until the window's end
    int32_t address;   // the path it goes through
    int32_t ttl;
    int32_t quota; // probes it sends at most
    int32_t sent;
    int32_t settled; // probes 0 .. settled-1 are all settled
    int64_t interval_ns;
    int64_t next_ns;
    int64_t start_ns; // its first probe went; -1 before
    zudiag_tracert_window_probe probes[ZUDIAG_TRACERT_WINDOW_STREAM_PROBES];
};

struct zudiag_tracert_window_echoes {
    uint8_t answered; // an echo reply came, or its list's destination answered
    uint8_t measured; // its list ended at its destination: its echo probes count
    uint8_t dropped;  // they count for nothing
};

struct zudiag_tracert_window_router {
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE];
    int32_t family;
    int32_t via;                // address whose path it is probed through; -1: not probed
    int32_t ttl;                // its hop limit on that path
    uint8_t limited;            // its answers showed a limit's pattern: the limited pace
    zudiag_quality_stats stats; // discovery's answers and the window's
};

struct zudiag_tracert_window_config {
    int32_t seconds;          // of the window; 0: none
    int64_t probe_timeout_ns; // a probe unanswered this long is lost
    int64_t min_interval_ns;  // the driver's shortest interval between a stream's probes
    uint8_t self_paced;       // the driver's streams send at their own pace once started
                              // (a ping child): a new pace means a new stream
};

struct zudiag_tracert_window {
    zudiag_tracert_window_config config;
    int64_t length_ns;
    int64_t router_tail_ns; // the routers are probed this long after the lists, at least
    int64_t start_ns;       // the run's start: the echo probes' first
    uint8_t lists_done;     // every list is finished: routers are probed, the end is known
    int64_t end_ns;         // once the lists are done: no router probe goes from then on
    int32_t count;          // addresses
    int32_t router_count;
    int32_t measured; // addresses with a window of their own
    zudiag_tracert_window_router routers[ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS];
    zudiag_tracert_window_echoes echoes[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    zudiag_tracert_window_stream streams[ZUDIAG_TRACERT_WINDOW_MAX_STREAMS];
};

// Sets up the window for count addresses at now_ns: every address's echo
// probes are due from now (none when config.seconds is 0).
void zudiag_tracert_window_init(zudiag_tracert_window *window, int count,
                                const zudiag_tracert_window_config *config, int64_t now_ns);

// Address `index`'s list is finished at now_ns: its echo probes count when
// the list ends at its destination's answer (returns 1; its routers at hop
// limits the lists found answering beyond any limit are probed from now),
// else they stop and count for nothing (returns 0).
int zudiag_tracert_window_list_finished(zudiag_tracert_window *window,
                                        const zudiag_tracert_schedule *schedule, int index,
                                        int64_t now_ns);

// Every list is finished: every router of every list with discovery's
// answers (and the probes of its hop limit it missed before answering), the
// routers of the measured paths not probed yet probed from now on, and the
// window's end. Returns the number of addresses with a window of their own.
int zudiag_tracert_window_lists_done(zudiag_tracert_window *window,
                                     const zudiag_tracert_schedule *schedule, int64_t now_ns);

// Decisions of zudiag_tracert_window_next.
constexpr int ZUDIAG_TRACERT_WINDOW_SEND = 1;  // probe `index` of `stream` now
constexpr int ZUDIAG_TRACERT_WINDOW_CLOSE = 2; // close `stream` (its probes out count for nothing)
constexpr int ZUDIAG_TRACERT_WINDOW_WAIT = 3;  // until wait_ns from now
constexpr int ZUDIAG_TRACERT_WINDOW_DONE = 4;  // the window is over: close every stream

struct zudiag_tracert_window_action {
    int32_t kind;
    int32_t stream;
    int32_t address; // SEND: through the path of this address, at ttl
    int32_t ttl;
    int32_t index;       // SEND: the probe's number in its stream
    int32_t remaining;   // SEND: probes the stream still sends from this one on, at most
    int64_t interval_ns; // SEND: the stream's pace
    int64_t wait_ns;
};

// The next decision at now_ns, applied to the window: probes past their
// time-out are lost first; a SEND marks the probe sent now. Call again until
// it returns WAIT or DONE. DONE comes once the lists are done, the routers'
// time is over and every probe sent has been settled (no window: at once).
int zudiag_tracert_window_next(zudiag_tracert_window *window, int64_t now_ns,
                               zudiag_tracert_window_action *action);

// How a probe the window sent ended.
constexpr int ZUDIAG_TRACERT_WINDOW_GOT_ANSWER = 0;  // from the node the stream waits for
constexpr int ZUDIAG_TRACERT_WINDOW_GOT_OTHER = 1;   // from another node (an unreachable message,
                                                     // a router for an echo probe, a changed path)
constexpr int ZUDIAG_TRACERT_WINDOW_GOT_NOTHING = 2; // lost
constexpr int ZUDIAG_TRACERT_WINDOW_NOT_SENT = 3;    // it did not go out: it goes again shortly
constexpr int ZUDIAG_TRACERT_WINDOW_REFUSED = 4;     // the system refuses the stream's probes

// Settles probe `index` of `stream` (ignored unless it is out). An answer's
// round trip is ms when the driver read one (>= 0), else the time from the
// probe's send to received_ns, marked as not timed unless `timed`.
void zudiag_tracert_window_settle(zudiag_tracert_window *window, int stream, int index, int how,
                                  double ms, int64_t received_ns, bool timed, int64_t now_ns);

// Probe `index` of `stream`, out, left at sent_ns rather than when the
// window said so (a driver's own time of the send).
void zudiag_tracert_window_sent_at(zudiag_tracert_window *window, int stream, int index,
                                   int64_t sent_ns);

// The oldest probe of the stream still out, or -1: what an answer that names
// no probe answers (answers come back in order).
int zudiag_tracert_window_oldest_out(const zudiag_tracert_window *window, int stream);

// The router entry of an address text, or -1.
int zudiag_tracert_window_router_of(const zudiag_tracert_window *window, const char *ip);

// The settled echo probes of an address, in the order sent, as offsets from
// its first probe (ms < 0: lost) into out (ZUDIAG_TRACERT_WINDOW_STREAM_PROBES
// entries); returns their number (0 without a window of its own).
int zudiag_tracert_window_echoes_of(const zudiag_tracert_window *window, int address,
                                    zudiag_quality_echo *out);
