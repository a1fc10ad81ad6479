// The traceroute's sampling window: the answering paths' routers and
// destinations are probed again for a while, for loss and latency. Pure, like
// the schedule: the caller passes the time in, sends what it is told and
// settles every probe.
//
// Destinations: ZUDIAG_QUALITY_ECHO_PROBES echo probes each (hop limit 30),
// from the moment the destination first answered its list's probes, while
// the lists are still being made (echo replies are not rate-limited like ICMP
// errors, so they take nothing from the routers' answers): spread evenly up
// to the window's length after the first destination answered, or over the
// tail (an eighth of the window) for a destination that answered later than
// that, its probes closer together. Routers: once every list is done (their
// answers are the lists' until then) and for at least the router tail (a
// sixteenth of the window), paced per router address, each through one path
// that crosses it, at one probe every 1.1 s (a little slower than Linux's
// ICMP error rate, so that a router whose burst was spent still answers each)
// when discovery found that limit at its hop limit; any other router gets as
// many probes as a destination over what is left of the window, until it
// misses two answers in a row, and then the limited pace (the missed answers
// count for a router that limits its answers, not for loss, unless later hops
// share them). A router's figures are its own, shared by every path that
// crosses it. An address whose destination never answered gets no probes of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/tracert_quality.h"
#include "network/tracert_schedule.h"

constexpr int ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS = 512;
constexpr int64_t ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS = 1100000000LL; // a limited router
constexpr int ZUDIAG_TRACERT_WINDOW_ECHO_TTL = ZUDIAG_TRACERT_MAX_TTL;     // echo probes' hop limit
constexpr int ZUDIAG_TRACERT_WINDOW_SLOW_AFTER = 2; // missed answers in a row that slow a router

struct zudiag_tracert_window_router {
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE];
    int32_t family;
    int32_t via;  // address whose path it is probed through; -1: not probed
    int32_t ttl;  // its hop limit on that path
    uint8_t fast; // probed as often as a destination until it misses answers
    uint8_t in_flight;
    uint8_t misses; // answers missed in a row
    int64_t next_ns;
    zudiag_quality_stats stats; // discovery's answers and the window's
};

struct zudiag_tracert_window_echoes {
    uint8_t measured;    // the address has a window of its own
    uint8_t refused;     // its probes are refused: no more are sent
    int32_t end_ttl;     // the destination's hop in its list
    int32_t sent;        // echo probes sent (also the next one's number)
    int32_t seconds;     // of its per-second series
    int64_t start_ns;    // its destination answered; its first echo probe
    int64_t interval_ns; // between its echo probes
    int64_t next_ns;
    zudiag_quality_echo echoes[ZUDIAG_QUALITY_ECHO_PROBES]; // offsets from start_ns; ms < 0:
                                                            // lost or not back yet
    uint8_t back[ZUDIAG_QUALITY_ECHO_PROBES];               // settled
};

struct zudiag_tracert_window {
    int32_t seconds;
    int64_t length_ns;      // the window
    int64_t tail_ns;        // an address's echo probes are spread over this at least
    int64_t router_tail_ns; // the routers are probed this long after the lists, at least
    int64_t first_ns;       // the first address with a window started; -1: none yet
    int64_t echoes_end_ns;  // the last address's echo probes are spread up to then
    int64_t router_fast_ns; // between the probes of a router that answers everything
    uint8_t lists_done;     // every list is finished: routers are probed, the end is known
    int64_t end_ns;         // once the lists are done: nothing is sent from then on
    int32_t count;          // addresses
    int32_t router_count;
    int32_t measured; // addresses with a window of their own
    zudiag_tracert_window_router routers[ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS];
    zudiag_tracert_window_echoes echoes[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
};

// Sets up an empty window of `seconds` (0: none) for count addresses.
void zudiag_tracert_window_init(zudiag_tracert_window *window, int count, int seconds);

// Address `index` may have its destination's answer at now_ns (its list under
// way or finished): its echo probes start with that answer. Returns 1 when it
// has a window of its own from now (0: not yet, never, or already). A
// finished list without that answer (ended by silent hops before it) has no
// window of its own: its echo probes stop and count for nothing.
int zudiag_tracert_window_add(zudiag_tracert_window *window,
                              const zudiag_tracert_schedule *schedule, int index, int64_t now_ns);

// Every list is finished: every router of every list with discovery's
// answers (and the probes of its hop limit it missed before answering), the
// routers of the answering paths probed from now on, and the window's end.
// Returns the number of addresses with a window of their own (0: nothing to
// sample).
int zudiag_tracert_window_lists_done(zudiag_tracert_window *window,
                                     const zudiag_tracert_schedule *schedule, int64_t now_ns);

// Decisions of zudiag_tracert_window_next.
constexpr int ZUDIAG_TRACERT_WINDOW_SEND_ECHO = 1;   // address, number
constexpr int ZUDIAG_TRACERT_WINDOW_SEND_ROUTER = 2; // router (through address at ttl)
constexpr int ZUDIAG_TRACERT_WINDOW_WAIT = 3;        // wait_ns
constexpr int ZUDIAG_TRACERT_WINDOW_DONE = 4;        // the window is over

struct zudiag_tracert_window_action {
    int32_t kind;
    int32_t address;
    int32_t ttl;
    int32_t index; // echo: its number; router: its index
    int64_t wait_ns;
};

// The next probe due at now_ns, marked sent; WAIT until the next one; DONE
// once the lists are done, the window is over and every destination had its
// echo probes (probes still out may still be settled).
int zudiag_tracert_window_next(zudiag_tracert_window *window, int64_t now_ns,
                               zudiag_tracert_window_action *action);

// Settles a probe the window sent (kind and index as its action gave them):
// answered with its round trip in ms, lost, never sent (it goes again
// shortly and counts for nothing) or refused.
constexpr int ZUDIAG_TRACERT_WINDOW_ANSWERED = 0;
constexpr int ZUDIAG_TRACERT_WINDOW_LOST = 1;
constexpr int ZUDIAG_TRACERT_WINDOW_NOT_SENT = 2;
constexpr int ZUDIAG_TRACERT_WINDOW_REFUSED = 3; // the system refuses the address's probes:
                                                 // nothing more goes through it
void zudiag_tracert_window_settle(zudiag_tracert_window *window, int kind, int address, int index,
                                  int how, double ms, int64_t now_ns);

// The router entry of an address text, or -1.
int zudiag_tracert_window_router_of(const zudiag_tracert_window *window, const char *ip);
