// The loop both traceroute drivers run around the schedule: the player's
// Cancel, the clock, the schedule's decisions carried out, one wait on every
// probe's descriptor, and what came back settled with the schedule. A driver
// brings its probes (ICMP sockets, ping children) as a small table of
// operations on slots; the loop keeps which slot holds which address and hop
// limit, and writes each finished list into the result layout.
#pragma once

#include <cjson/cJSON.h>
#include <poll.h>
#include <cstdint>

#include "network/tracert_schedule.h"
#include "network/tracert_targets.h"
#include "network/tracert_window.h"

constexpr int ZUDIAG_TRACERT_LOOP_MAX_SLOTS = 512;         // probes at once, across addresses
constexpr int64_t ZUDIAG_TRACERT_LOOP_WAIT_NS = 100000000; // longest single wait: 100 ms
constexpr int64_t ZUDIAG_TRACERT_LOOP_LOOK_NS = 5000000;   // a probe without a descriptor is
                                                           // looked at every 5 ms
constexpr int ZUDIAG_TRACERT_LOOP_WINDOW_TURN = 4;         // the window's probes sent at once while
                                                           // lists are being made

// What a probe operation did.
constexpr int ZUDIAG_TRACERT_PROBE_GOING = 0;   // sent / still under way
constexpr int ZUDIAG_TRACERT_PROBE_ENDED = 1;   // *end says how; its slot is free again
constexpr int ZUDIAG_TRACERT_PROBE_FAILED = -1; // ends the whole run (send only)

struct zudiag_tracert_loop;

// A driver's operations on the probe in a slot. The loop calls them with the
// slot's address and hop limit in loop->address_of[slot] / loop->ttl_of[slot].
struct zudiag_tracert_probe_ops {
    // Sends the probe. GOING when it went out, ENDED when it did not (end:
    // NEVER_SENT, refused or not), FAILED when the run cannot go on.
    int (*send)(zudiag_tracert_loop *loop, int slot, int64_t now_ns, zudiag_tracert_probe_end *end);
    // Ends the probe early (closes its socket, stops its child).
    void (*stop)(zudiag_tracert_loop *loop, int slot);
    // The descriptor to wait on for the probe and the events to wait for, or
    // -1: nothing to wait on, look again soon.
    int (*descriptor)(zudiag_tracert_loop *loop, int slot, short *events);
    // Reads what came for the probe (revents: what the wait saw on its
    // descriptor). GOING while it is under way, ENDED with *end when it ended.
    int (*read)(zudiag_tracert_loop *loop, int slot, short revents, int64_t now_ns,
                zudiag_tracert_probe_end *end);
};

struct zudiag_tracert_loop {
    zudiag_tracert_schedule schedule;
    const zudiag_tracert_probe_ops *ops;
    void *driver;                         // the driver's own run state
    const char *log_name;                 // "tracert_socketdriver_macos" or "tracert_proc"
    const zudiag_tracert_target *targets; // the schedule's addresses, in the same order
    cJSON *const *traceroutes;            // each address's "traceroute" array
    int slots;                            // the driver's probes at once, at most
    int16_t slot_of[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES][ZUDIAG_TRACERT_MAX_TTL]; // -1: none
    int16_t address_of[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];                              // -1: free
    int8_t ttl_of[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    int16_t free_slots[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    int free_count;
    pollfd poll_set[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    int16_t poll_slot[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];

    // The sampling window after the lists (tracert_window.h). Each address's
    // object ("traceroute"'s parent) takes its "quality" and "verdict", each
    // hop object its figures; null (the default): none of them is written
    // and there is no window.
    cJSON *const *address_objects;
    int window_seconds;
    uint8_t in_window; // the probe being sent is the window's
    int window_busy;   // the window's probes out
    zudiag_tracert_window window;
    int8_t window_kind[ZUDIAG_TRACERT_LOOP_MAX_SLOTS]; // ZUDIAG_TRACERT_WINDOW_SEND_*
    int16_t window_index[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    int64_t window_sent_ns[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
};

// Sets up the loop and its schedule for count targets; config.max_in_flight
// is cut to the slots.
void zudiag_tracert_loop_init(zudiag_tracert_loop *loop, const zudiag_tracert_probe_ops *ops,
                              void *driver, int slots, const char *log_name,
                              const zudiag_tracert_target *targets, int count,
                              cJSON *const *traceroutes,
                              const zudiag_tracert_schedule_config *config, int64_t now_ns);

// Asks for the sampling window of `seconds` (0: none) and the figures,
// quality and verdict of every address, written into address_objects (count
// entries, in the targets' order) once every list is finished.
void zudiag_tracert_loop_set_quality(zudiag_tracert_loop *loop, cJSON *const *address_objects,
                                     int seconds);

// Results of zudiag_tracert_loop_run.
constexpr int ZUDIAG_TRACERT_LOOP_DONE = 0;
constexpr int ZUDIAG_TRACERT_LOOP_CANCELLED = 1;      // the player cancelled
constexpr int ZUDIAG_TRACERT_LOOP_FAILED = -1;        // the clock, a send or the wait failed
constexpr int ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED = -2; // a hop object could not be added

struct zudiag_tracert_loop_failure {
    int address; // the address it concerns
    int ttl;     // LAYOUT_FAILED: the hop limit of the hop object
    int error;   // FAILED in the wait: its errno; else 0
};

// Runs until every address is finished (its list in its "traceroute" array,
// or, when the budget left it out, the log line "<log_name>: time budget
// spent, <ip> not measured"). Reports progress per finished address. Then,
// when asked for, the sampling window ("Measuring the connection quality, N s
// left"; Cancel ends it like the rest) and the figures. On every return no
// probe is left under way.
int zudiag_tracert_loop_run(zudiag_tracert_loop *loop, zudiag_tracert_loop_failure *failure);
