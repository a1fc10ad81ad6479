// The echo probes of the measurement under load: 10 a second to each
// address, through the traceroute's drivers. The socket driver's probe
// sockets (one per probe, round trips from the kernel's time stamps), or,
// when the traceroute had to use the ping command, one `ping -i 0.1` child
// per address whose lines are read as they come.
#pragma once

#include <cstdint>
#include <vector>

#include "network/load_test.h"

constexpr int64_t ZUDIAG_LOAD_PROBE_TIMEOUT_NS = 4000000000LL; // a probe is lost after this

struct zudiag_load_prober;

// Starts probing count targets (at most ZUDIAG_LOAD_MAX_TARGETS; the array
// must outlive the prober) with the socket driver's sockets, or with ping
// children when ping_command is set. Returns null when nothing could be set
// up (logged).
zudiag_load_prober *zudiag_load_prober_open(const zudiag_load_target *targets, int count,
                                            bool ping_command, int64_t now_ns);

// One step at now_ns: sends the probes that are due (the ping children send
// by themselves; with send false the sockets send none), waits at most
// timeout_ms for answers, and appends every probe settled since (answered,
// lost, timed out) to settled.
void zudiag_load_prober_step(zudiag_load_prober *prober, int64_t now_ns, bool send, int timeout_ms,
                             std::vector<zudiag_load_echo> *settled);

// When the next probe is due (INT64_MAX: the ping children send by themselves).
int64_t zudiag_load_prober_next_due(const zudiag_load_prober *prober);

// Every probe sent before this moment is settled (INT64_MAX: every one sent).
int64_t zudiag_load_prober_settled_until(const zudiag_load_prober *prober);

// Whether some address is still probed.
bool zudiag_load_prober_alive(const zudiag_load_prober *prober);

// Closes every probe socket, or stops and reaps every ping child. Safe with null.
void zudiag_load_prober_close(zudiag_load_prober *prober);
