// Ping-command traceroute driver: the fallback of the socket driver. It runs
// the system's ping program once per hop limit and reads what it prints, and
// fills the same traceroute layout ("servers") as the socket driver. Several
// ping children run at once in the shared loop (tracert_loop.h). The sampling
// window's streams are one long-running child each ("ping -c 100 -i 0.2"),
// whose lines are read as they come. Its log lines begin "tracert_proc:".
//
// tracert_ping.cpp: the collector, its probe operations and the output reader;
// tracert_ping_child.cpp: starting, reading, reaping and stopping one child;
// tracert_ping_linux.cpp / tracert_ping_apple.cpp: the platform's commands.
#pragma once

#include <cjson/cJSON.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "network/tracert_targets.h"

// One way of invoking a ping program.
struct zudiag_tracert_ping_command {
    const char *program;     // looked up along PATH
    const char *first_arg;   // placed right after the program name; nullptr when absent
    const char *ttl_option;  // sets the hop limit of the single echo request
    const char *wait_option; // bounds the wait for a reply; nullptr when absent
    uint8_t wait_in_millis;  // set: the wait value is 1000, else 1
    uint8_t first_sequence;  // the icmp_seq of a run's first echo request
};

// ---- Platform layer (tracert_ping_linux.cpp / tracert_ping_apple.cpp) ---------

// The platform's command for a family (AF_INET6, else IPv4).
const zudiag_tracert_ping_command *zudiag_tracert_ping_command_for(int family);

// The process's environment, which the children start from.
char *const *zudiag_tracert_platform_environment();

// ---- The collector ---------------------------------------------------------------

// What one ping run says about its hop.
struct zudiag_tracert_hop_result {
    char ip[ZUDIAG_TRACERT_IP_SIZE]; // responding address, or "*"
    uint32_t roundtrip_millis;       // whole milliseconds, 0 when none was printed
    uint32_t roundtrip_micros;       // microseconds as printed, 0 when none was printed
    uint8_t from_destination;        // the destination itself answered
    uint8_t unreachable;             // the responding node said the destination is unreachable
};

constexpr int ZUDIAG_TRACERT_PING_DEADLINE_MS = 2500;   // one probe, killed after this
constexpr size_t ZUDIAG_TRACERT_PING_OUTPUT_MAX = 4095; // captured bytes (plus terminator)
constexpr size_t ZUDIAG_TRACERT_PING_READ_CHUNK = 1024; // one read from the pipe
constexpr size_t ZUDIAG_TRACERT_PING_LINE_MAX = 511;    // examined bytes of one line
constexpr size_t ZUDIAG_TRACERT_PING_TOKEN_MAX = 1024;  // longest address token
constexpr int ZUDIAG_TRACERT_PING_MAX_CHILDREN = 32;    // ping children at once, at most
constexpr int ZUDIAG_TRACERT_PING_MAX_STREAMS = 128;    // the window's children at once, at most
// The shortest interval between a stream's probes that ping allows a user.
constexpr int64_t ZUDIAG_TRACERT_PING_MIN_INTERVAL_NS = 200000000LL;
// A stream's probe unanswered this long is lost (its child is running: no
// start-up to wait for but the first probe's).
constexpr int64_t ZUDIAG_TRACERT_PING_STREAM_TIMEOUT_NS = 1500000000LL;

// The collector the socket driver hands over to: takes the (empty) collector
// object, the targets it resolved, its collector's time budget (monotonic
// deadline) and the seconds of the sampling window (0: none), and returns 0,
// or the failing step: 1 no object, 2 "servers" not added, 4 to 8 result
// layout failures, 9 a hop object not created or filled. The player's Cancel
// stops every child and returns 0 with the lists finished so far.
int32_t zudiag_collect_tracert_pingdriver(cJSON *object, const zudiag_tracert_target *targets,
                                          int count, int64_t budget_deadline_ns,
                                          int window_seconds);

// ---- One probe ---------------------------------------------------------------------

// Builds the argument vector of a command into argv (at least 10 slots,
// null-terminated); ttl_text and wait_text are 16-byte buffers that argv
// points into. Returns the argument count, or -1 without command/program.
int zudiag_tracert_ping_build_argv(const zudiag_tracert_ping_command *command, const char *address,
                                   int ttl, const char **argv, char *ttl_text, char *wait_text);

// The same for one child of the sampling window: `count` echo requests at
// `interval_ms` with the hop limit ttl ("ping -n -c 100 -i 0.200 -W 3 -t 30
// ADDRESS"; the hop limit and the address last, as for one probe).
// count_text, interval_text and wait_text are 16-byte buffers that argv
// points into.
int zudiag_tracert_ping_build_stream_argv(const zudiag_tracert_ping_command *command,
                                          const char *address, int ttl, int count, int interval_ms,
                                          const char **argv, char *ttl_text, char *count_text,
                                          char *interval_text, char *wait_text);

// The same for the echo probes of the measurement under load: one request
// every 100 ms until it is stopped ("ping -n -i 0.1 ADDRESS"; no wait and no
// hop limit). argv has at least 7 slots.
int zudiag_tracert_ping_build_load_argv(const zudiag_tracert_ping_command *command,
                                        const char *address, const char **argv);

// One running ping child (tracert_ping_child.cpp). A child that has been
// reaped is never signalled again: its pid may already belong to another
// process.
struct zudiag_tracert_ping_child {
    pid_t pid = -1;           // -1 when none
    int read_fd = -1;         // read end of its output pipe, -1 when closed
    uint8_t reaped = 0;       // waited for
    uint8_t ended = 0;        // its output ended
    uint8_t status_known = 0; // status holds its wait status
    int status = 0;
    size_t held = 0;      // bytes in output
    uint8_t dropping = 0; // a line too long for output is being dropped
    char output[ZUDIAG_TRACERT_PING_OUTPUT_MAX + 1] = {};
};

// Starts argv[0], found along PATH, with /dev/null as input, output and
// errors captured through one pipe, and the process's environment with
// LC_ALL and LC_MESSAGES set to "C". Returns 0, or the error number when the
// pipe or the start failed (nothing is left open).
int zudiag_tracert_ping_child_start(zudiag_tracert_ping_child *child, const char *const *argv);

// Whether a start error means the program cannot be run here (missing, not
// executable), as opposed to a passing failure (no descriptor, no memory).
bool zudiag_tracert_ping_cannot_run(int error);

// Reads what the child printed (keeping at most ZUDIAG_TRACERT_PING_OUTPUT_MAX
// bytes, always terminated, discarding the rest) and reaps it once it has
// exited, by its own pid and without blocking. Returns 1 when it has exited
// and its output has ended, 0 while it runs, -1 when waitpid failed.
int zudiag_tracert_ping_child_pump(zudiag_tracert_ping_child *child);

// For a long-running child: reads what it printed so far and hands each
// whole line (without its line end) to on_line, keeping a part line for the
// next call; a line longer than the output buffer is cut there and the rest
// of it dropped. Reaps it once it has exited. Returns 1 when it has exited
// and its output has ended (the last part line handed over too), 0 while it
// runs, -1 when waitpid failed.
int zudiag_tracert_ping_child_read_lines(zudiag_tracert_ping_child *child,
                                         void (*on_line)(std::string_view line, void *context),
                                         void *context);

// Kills the child with SIGKILL unless it has been reaped, reaps it and closes
// its pipe. Safe on a stopped child.
void zudiag_tracert_ping_child_stop(zudiag_tracert_ping_child *child);

// The exit status of a reaped child, 128 + the signal that ended it, or -1.
int zudiag_tracert_ping_child_exit_code(const zudiag_tracert_ping_child *child);

// Reads the captured output of one ping run for the probed address and the
// child's exit code. Returns 1 when the output shows the arguments were
// rejected (usage text, bad option), else 0 with result filled. Pure: no
// system state is used.
int zudiag_tracert_read_ping_output(const char *output, int exit_code, const char *address,
                                    zudiag_tracert_hop_result *result);

// What one line of a long-running ping child says.
constexpr int ZUDIAG_TRACERT_PING_LINE_NONE = 0;     // nothing about a probe (a header, a summary)
constexpr int ZUDIAG_TRACERT_PING_LINE_ANSWER = 1;   // a node answered a probe
constexpr int ZUDIAG_TRACERT_PING_LINE_REJECTED = 2; // the arguments were rejected
struct zudiag_tracert_ping_line {
    int32_t kind;
    int32_t sequence;                // its icmp_seq (0 to 65535); -1: the line names none
    char ip[ZUDIAG_TRACERT_IP_SIZE]; // the answering node
    uint32_t roundtrip_micros;       // an echo reply's, as printed; 0: none
    uint8_t from_destination;        // an echo reply from the probed address itself
    uint8_t unreachable;             // the node said the destination is unreachable
};

// Reads one line of a long-running child for the probed address (without a
// zone). Returns its kind. Pure.
int zudiag_tracert_read_ping_line(std::string_view line, const char *address,
                                  zudiag_tracert_ping_line *result);
