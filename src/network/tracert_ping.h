// Ping-command traceroute driver: the fallback of the socket driver. It runs
// the system's ping program once per hop limit and reads what it prints, and
// fills the same traceroute layout ("servers") as the socket driver. Several
// ping children run at once under the shared schedule (tracert_schedule.h).
// Its log lines begin "tracert_proc:".
//
// tracert_ping.cpp: the collector and the output reader;
// tracert_ping_child.cpp: starting, reading, reaping and stopping one child.
#pragma once

#include <cjson/cJSON.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "network/tracert_targets.h"

// One way of invoking a ping program.
struct zudiag_tracert_ping_candidate {
    const char *program;     // looked up along PATH
    const char *first_arg;   // placed right after the program name; nullptr when absent
    const char *ttl_option;  // sets the hop limit of the single echo request
    const char *wait_option; // bounds the wait for a reply; nullptr when absent
    uint8_t wait_in_millis;  // set: the wait value is 1000, else 1
};

// One candidate per family; the driver always uses the first record. The
// tables are per platform (tracert_ping_linux.cpp / tracert_ping_apple.cpp).
extern const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv4_candidates[1];
extern const zudiag_tracert_ping_candidate g_zudiag_tracert_ipv6_candidates[1];

// Candidate state per family: -1 nothing has worked yet, 0 the candidate has
// produced a hop result, -2 no usable ping command (final for the run).
extern int32_t g_zudiag_tracert_ipv4_candidate;
extern int32_t g_zudiag_tracert_ipv6_candidate;

// Result of one probe; the caller owns it and reuses it for every hop.
struct zudiag_tracert_hop_result {
    char ip[ZUDIAG_TRACERT_IP_SIZE]; // responding address, or "*"
    uint32_t roundtrip_millis;       // whole milliseconds, 0 when none was printed
    uint8_t reached;                 // the destination itself answered
    uint8_t unusable;                // the hop could not be probed
};

constexpr int ZUDIAG_TRACERT_PING_DEADLINE_MS = 2500;   // one probe, kill after this
constexpr int ZUDIAG_TRACERT_PING_SLICE_MS = 100;       // longest single wait
constexpr size_t ZUDIAG_TRACERT_PING_OUTPUT_MAX = 4095; // captured bytes (plus terminator)
constexpr size_t ZUDIAG_TRACERT_PING_READ_CHUNK = 1024; // one read from the pipe
constexpr size_t ZUDIAG_TRACERT_PING_LINE_MAX = 511;    // examined bytes of one line
constexpr size_t ZUDIAG_TRACERT_PING_TOKEN_MAX = 1024;  // longest address token
constexpr int ZUDIAG_TRACERT_PING_MAX_CHILDREN = 32;    // ping children at once, at most

// The collector used after the socket driver's hand-over: takes the (empty)
// collector object and returns 0, or the failing step 1 to 9:
// 1 no object, 2 "servers" not added, 3 target enumeration failed,
// 4 to 8 result layout failures, 9 a hop object not created or filled.
int32_t zudiag_collect_tracert_pingdriver(cJSON *object);

// The same with the collector's time budget (monotonic deadline) of the
// socket driver that hands over; zudiag_collect_tracert_pingdriver starts its
// own. The player's cancel stops every child and returns 0 with the lists
// finished so far.
int32_t zudiag_tracert_pingdriver_collect(cJSON *object, int64_t budget_deadline_ns);

// One probe: runs the candidate for address with hop limit ttl and fills
// result. Returns 0 when a hop result was produced (possibly "*", also after
// the 2500 ms deadline), 1 when the candidate cannot be used (not startable,
// or it rejected the arguments), -1 when the probe could not be carried out.
int zudiag_tracert_try_candidate(const zudiag_tracert_ping_candidate *candidate,
                                 const char *address, int ttl, zudiag_tracert_hop_result *result);

// ---- The two steps of a probe ---------------------------------------------

// Builds the argument vector of a candidate into argv (at least 10 slots,
// null-terminated); ttl_text and wait_text are 16-byte buffers that argv
// points into. Returns the argument count, or -1 without candidate/program.
int zudiag_tracert_ping_build_argv(const zudiag_tracert_ping_candidate *candidate,
                                   const char *address, int ttl, const char **argv, char *ttl_text,
                                   char *wait_text);

constexpr int ZUDIAG_TRACERT_PING_CHILD_EXITED = 0;    // *exit_code holds the decoded status
constexpr int ZUDIAG_TRACERT_PING_CHILD_TIMED_OUT = 2; // killed at the deadline
constexpr int ZUDIAG_TRACERT_PING_CHILD_FAILED = -1;   // pipe/fork/waitpid/poll failure

// Runs argv[0] (found along PATH) with /dev/null as input, output and errors
// captured through one pipe, LC_ALL and LC_MESSAGES set to "C" in the child.
// Keeps at most ZUDIAG_TRACERT_PING_OUTPUT_MAX bytes in output (always
// terminated; capacity must be ZUDIAG_TRACERT_PING_OUTPUT_MAX + 1) and
// discards the rest. deadline_ms bounds the whole run; the child is killed
// with SIGKILL when it passes. *exit_code is the exit status, 128 + signal
// number, or -1. On every return the pipe is closed and the child reaped.
int zudiag_tracert_ping_run_child(const char *const *argv, int deadline_ms, char *output,
                                  int *exit_code);

// ---- One child among several (the collector's) ------------------------------

struct zudiag_tracert_ping_child {
    pid_t pid;            // -1 when none
    int read_fd;          // read end of its output pipe, -1 when closed
    uint8_t reaped;       // waited for; its pid is never signalled again
    uint8_t ended;        // its output ended
    uint8_t status_known; // status holds its wait status
    int status;
    size_t held; // bytes in output
    char output[ZUDIAG_TRACERT_PING_OUTPUT_MAX + 1];
};

// Starts argv[0] as zudiag_tracert_ping_run_child does. Returns 0, or -1
// when the pipe or the fork failed (nothing is left open).
int zudiag_tracert_ping_child_start(zudiag_tracert_ping_child *child, const char *const *argv);

// Reads what the child printed and reaps it once it has exited, by its own
// pid and without blocking. Returns 1 when it has exited and its output has
// ended, 0 while it runs, -1 when waitpid failed.
int zudiag_tracert_ping_child_pump(zudiag_tracert_ping_child *child);

// Kills the child with SIGKILL unless it has been reaped, reaps it and closes
// its pipe. Safe on a stopped child.
void zudiag_tracert_ping_child_stop(zudiag_tracert_ping_child *child);

// The exit status of a reaped child, 128 + the signal that ended it, or -1.
int zudiag_tracert_ping_child_exit_code(const zudiag_tracert_ping_child *child);

// Reads the captured output of one ping run for the probed address and the
// child's exit code. Returns 1 when the output shows the arguments were
// rejected (usage text, bad option), else 0 with result's ip, roundtrip_millis
// and reached filled and unusable cleared. Pure: no system state is used.
int zudiag_tracert_read_ping_output(const char *output, int exit_code, const char *address,
                                    zudiag_tracert_hop_result *result);
