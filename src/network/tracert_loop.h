// The loop both traceroute drivers run around the schedule: the player's
// Cancel, the clock, the schedule's decisions carried out, one wait on every
// probe's descriptor, and what came back settled with the schedule. A driver
// brings its probes (ICMP sockets, ping children) as a small table of
// operations on slots; the loop keeps which slot holds which address and hop
// limit, and writes each finished list into the result layout. With the
// sampling window (tracert_window.h), the window's streams run beside the
// lists from the start, through a second table of operations.
//
// tracert_loop.cpp: the lists and the run; tracert_loop_window.cpp: the
// window's streams, the figures, quality and verdicts.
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
constexpr int ZUDIAG_TRACERT_LOOP_MAX_POLLED =
    ZUDIAG_TRACERT_LOOP_MAX_SLOTS + ZUDIAG_TRACERT_WINDOW_MAX_STREAMS;
constexpr int ZUDIAG_TRACERT_LOOP_STREAM_ANSWERS = 32; // answers of one stream read at once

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

// One answer a stream's read found.
struct zudiag_tracert_stream_answer {
    int32_t index;            // the probe it answers; -1: it names none (the oldest still out)
    uint8_t from_destination; // an echo reply from the stream's target address
    uint8_t timed;            // received_ns is the answer's own arrival
    double ms;                // the round trip as the driver read it; -1: from received_ns
    int64_t received_ns;      // monotonic
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE]; // the answering node
};

// A driver's operations on the window's streams (one socket, or one ping
// child, per stream). The loop calls them with the stream's number
// (zudiag_tracert_window_echo_stream / _router_stream).
struct zudiag_tracert_stream_ops {
    // Sends the probe the window's SEND action names, opening the stream
    // first when it is not open (a driver whose streams pace themselves
    // starts one for action->remaining probes at action->interval_ns, or
    // lets the running one send it). GOING when it is on its way, ENDED when
    // it did not go (*refused: nothing more goes to the stream), FAILED when
    // the run cannot go on. *sent_ns: when it left, if the driver knows it
    // better than now_ns (else left alone).
    int (*send)(zudiag_tracert_loop *loop, const zudiag_tracert_window_action *action,
                int64_t now_ns, uint8_t *refused, int64_t *sent_ns);
    // Closes the stream (safe on one that is not open).
    void (*close)(zudiag_tracert_loop *loop, int stream);
    // The descriptor to wait on and its events, or -1: nothing to wait for.
    int (*descriptor)(zudiag_tracert_loop *loop, int stream, short *events);
    // Reads what came (at most `room` answers into answers); returns their number.
    int (*read)(zudiag_tracert_loop *loop, int stream, short revents, int64_t now_ns,
                zudiag_tracert_stream_answer *answers, int room);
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
    pollfd poll_set[ZUDIAG_TRACERT_LOOP_MAX_POLLED];
    int16_t poll_slot[ZUDIAG_TRACERT_LOOP_MAX_POLLED]; // a list's slot; -1: poll_stream's
    int16_t poll_stream[ZUDIAG_TRACERT_LOOP_MAX_POLLED];

    // The sampling window (tracert_window.h). Each address's object
    // ("traceroute"'s parent) takes its "quality" and "verdict", each hop
    // object its figures; null (the default): none of them is written and
    // there is no window.
    cJSON *const *address_objects;
    zudiag_tracert_window_config window_config;
    const zudiag_tracert_stream_ops *stream_ops;
    int stream_cap;    // streams the driver may hold open at once
    int streams_open;  // ... and holds now
    uint8_t in_window; // the probe being sent is the window's
    uint8_t stream_open[ZUDIAG_TRACERT_WINDOW_MAX_STREAMS];
    zudiag_tracert_window window;
};

// Sets up the loop and its schedule for count targets; config.max_in_flight
// is cut to the slots.
void zudiag_tracert_loop_init(zudiag_tracert_loop *loop, const zudiag_tracert_probe_ops *ops,
                              void *driver, int slots, const char *log_name,
                              const zudiag_tracert_target *targets, int count,
                              cJSON *const *traceroutes,
                              const zudiag_tracert_schedule_config *config, int64_t now_ns);

// Asks for the sampling window (config.seconds 0: none) and the figures,
// quality and verdict of every address, written into address_objects (count
// entries, in the targets' order) once the window is over; the driver's
// streams go through `ops`, at most `cap` of them open at once.
void zudiag_tracert_loop_set_quality(zudiag_tracert_loop *loop, cJSON *const *address_objects,
                                     const zudiag_tracert_window_config *config,
                                     const zudiag_tracert_stream_ops *ops, int cap);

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
// spent, <ip> not measured"). Reports progress per finished address. When
// asked for, the sampling window runs from the start beside the lists and
// after them ("Measuring the connection quality, N s left" once the lists
// are done; Cancel ends it like the rest), then the figures. On every return
// no probe is left under way and every stream is closed.
int zudiag_tracert_loop_run(zudiag_tracert_loop *loop, zudiag_tracert_loop_failure *failure);

// ---- The window's part of the run (tracert_loop_window.cpp) ---------------------

// Starts the window's streams at now_ns when it was asked for.
void zudiag_tracert_loop_window_start(zudiag_tracert_loop *loop, int64_t now_ns);

// Carries out the window's decisions at now_ns: at most `turn` probes sent
// (then *wait_ns is 0: more are due), streams closed. *wait_ns: until its
// next decision; *over: the window is done. Returns false when the run
// cannot go on.
bool zudiag_tracert_loop_window_sends(zudiag_tracert_loop *loop, int64_t now_ns, int turn,
                                      int64_t *wait_ns, bool *over,
                                      zudiag_tracert_loop_failure *failure);

// Adds the open streams' descriptors to the poll set from entry `first`;
// returns the entries then.
int zudiag_tracert_loop_poll_streams(zudiag_tracert_loop *loop, int first);

// Reads the streams the last wait (`polled` entries) found something on and
// settles their answers with the window.
void zudiag_tracert_loop_stream_answers(zudiag_tracert_loop *loop, int polled, int64_t now_ns);

// Closes every stream the driver holds open.
void zudiag_tracert_loop_close_streams(zudiag_tracert_loop *loop);

// Writes every address's hop figures, quality and verdict. Returns the
// address whose objects could not be completed, or -1.
int zudiag_tracert_loop_write_figures(zudiag_tracert_loop *loop);
