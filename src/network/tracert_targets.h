// Traceroute targets and result layout shared by the socket driver and the
// ping-command driver: the table of resolved host-and-address pairs that the
// walk callback fills, and the builder of the "servers" result objects.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "frame/clock.h"
#include "network/tracert_quality.h"
#include "network/tracert_schedule.h"

constexpr int ZUDIAG_TRACERT_MAX_TARGETS = 64;
constexpr size_t ZUDIAG_TRACERT_HOST_SIZE = 256; // 255 characters and a terminator
constexpr size_t ZUDIAG_TRACERT_IP_SIZE = 1025;  // 1024 characters and a terminator

// One host-and-address pair.
struct zudiag_tracert_target {
    char host[ZUDIAG_TRACERT_HOST_SIZE]; // target text as the walk gave it, cut to 255
    char ip[ZUDIAG_TRACERT_IP_SIZE];     // numeric address text from getnameinfo
    int32_t family;                      // AF_INET or AF_INET6
};

constexpr int ZUDIAG_TRACERT_MAX_UNRESOLVED = 64;
constexpr size_t ZUDIAG_TRACERT_ERROR_SIZE = 128; // 127 characters and a terminator

// A target that did not resolve: its text (cut like a host) and why, in the
// resolver's words ("Name or service not known").
struct zudiag_tracert_unresolved {
    char host[ZUDIAG_TRACERT_HOST_SIZE];
    char error[ZUDIAG_TRACERT_ERROR_SIZE];
};

// The targets that did not resolve, each once (letter case ignored), at most
// ZUDIAG_TRACERT_MAX_UNRESOLVED; zeroed by the driver before the walk.
struct zudiag_tracert_unresolved_list {
    zudiag_tracert_unresolved entries[ZUDIAG_TRACERT_MAX_UNRESOLVED];
    int32_t count;
};

// Walk user data: the driver's table of ZUDIAG_TRACERT_MAX_TARGETS entries and
// its count, both zeroed by the driver before the walk, the collector's time
// budget (monotonic; 0: none): targets handed over after it are not
// resolved, and where the targets that did not resolve go (null: nowhere).
struct zudiag_tracert_target_list {
    zudiag_tracert_target *entries;
    int32_t *count;
    int64_t deadline_ns;
    zudiag_tracert_unresolved_list *unresolved;
};

// The shared body of the walk callback. log_name is the driver's log prefix
// ("tracert_socketdriver_macos" or "tracert_proc"); context is a
// zudiag_tracert_target_list. Resolves target (both families, SOCK_STREAM
// hints) and appends each new host-and-address pair until the table holds 64.
// Host names that differ only in letter case are one host: the spelling seen
// first is kept (JSON readers would merge their members otherwise).
// Returns -1 when the context, its entries or its count is missing, else 0
// (an unresolvable target logs "<log_name>: getaddrinfo(%s) failed: %s\n",
// one after the budget "<log_name>: time budget spent, %s not resolved\n";
// both go to the context's unresolved list, the resolver's error text or
// "not looked up: the time budget was spent" with them).
// Each driver wraps it in its own callback, e.g.
//   static int zudiag_tracert_add_target_callback(const char *t, void *c)
//   { return zudiag_tracert_add_target("tracert_proc", t, c); }
int zudiag_tracert_add_target(const char *log_name, const char *target, void *context);

// Failure points of zudiag_tracert_layout_add_entry. They equal the result
// codes 4 to 8 of both drivers.
constexpr int ZUDIAG_TRACERT_LAYOUT_HOST_FAILED = 4;          // host member or its "addresses"
constexpr int ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED = 5; // address record not created
constexpr int ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED = 6;  // "ip"/"family" not added
constexpr int ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED = 7;     // per-address object not created
constexpr int ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED = 8;    // "traceroute" array not created

// The drivers, as tracert.json's "driver" names them.
constexpr char ZUDIAG_TRACERT_DRIVER_SOCKET[] = "socket";
constexpr char ZUDIAG_TRACERT_DRIVER_PING[] = "ping";

// Adds the empty "servers" object to the collector object; nullptr on failure.
cJSON *zudiag_tracert_layout_add_servers(cJSON *collector_object);

// Finds the host member in servers (letter case ignored) or creates it with an
// empty "addresses" array as its first member. nullptr on failure.
cJSON *zudiag_tracert_get_or_add_server_entry(cJSON *servers, const char *host);

// Builds one table entry's objects: host member (created on first use), its
// address record {"ip","family"} appended to "addresses", the per-address
// member named by the ip and its empty "traceroute" array, which is stored in
// *traceroute. Returns 0 or one of the ZUDIAG_TRACERT_LAYOUT_* failure points.
int zudiag_tracert_layout_add_entry(cJSON *servers, const zudiag_tracert_target *entry,
                                    cJSON **traceroute);

// Address records visited at most by zudiag_tracert_for_each_record.
constexpr size_t ZUDIAG_TRACERT_RECORDS_MOST = 4096;

// Visits every address record of a tracert.json's "servers", in document
// order: each object member, other than "addresses", of each server object
// with a name, up to the first ZUDIAG_TRACERT_RECORDS_MOST of them. Does
// nothing for a document without servers.
void zudiag_tracert_for_each_record(
    const cJSON *tracert,
    const std::function<void(const cJSON *server, const cJSON *record)> &visit);

// Adds the "unresolved" list to the collector object: one object
// {"host","error"} per target that did not resolve, in the walk's order (an
// empty list when every target resolved). Returns 0, or -1 when it could not
// be added whole (nothing is added then).
int zudiag_tracert_layout_add_unresolved(cJSON *collector_object,
                                         const zudiag_tracert_unresolved_list *unresolved);

// Appends one hop object {"ttl","ip","roundtrip_millis"} to a "traceroute"
// array. Returns 0, or -1 when it could not be created or completely filled
// (a partly filled hop object is deleted).
int zudiag_tracert_layout_add_hop(cJSON *traceroute, int ttl, const char *ip,
                                  uint32_t roundtrip_millis);

// Records the list of an address the schedule has finished, whose entry's
// address text is ip: appends its hop objects (hop limits 1 to its length) to
// its "traceroute" array, or, when the budget left it out, logs
// "<log_name>: time budget spent, <ip> not measured" and leaves the array
// empty. Returns 0, or the hop limit whose hop object could not be added.
int zudiag_tracert_layout_add_list(const char *log_name, cJSON *traceroute,
                                   const zudiag_tracert_recorded_list *list, const char *ip);

// The per-address object of an entry that zudiag_tracert_layout_add_entry
// built (the parent of its "traceroute" array), or nullptr.
cJSON *zudiag_tracert_layout_address_object(cJSON *servers, const zudiag_tracert_target *entry);

// Adds a hop's figures to its hop object: "sent", "received", then, when
// answers came back with their round trips, "best_ms", "avg_ms", "worst_ms", "stdev_ms" (decimals,
// to the microsecond), and "limits_answers": true when limits is set.
// Returns 0, or -1 when a member could not be added.
int zudiag_tracert_layout_add_hop_figures(cJSON *hop, const zudiag_quality_stats *stats,
                                          bool limits);

// Adds "quality" (the destination's echo figures over the window) to an
// address's object. Returns 0 or -1.
int zudiag_tracert_layout_add_quality(cJSON *address_object, const zudiag_quality_summary *summary);

// Adds "verdict" to an address's object: "kind", "from_hop" (loss, spikes,
// silent, unreachable), "loss_percent" and "loss_ci95" (when the destination's
// echo probes tell them), "text", and "problems": one object per problem
// ({"kind": "loss", "from_hop", "loss_percent", "loss_ci95", "text"} or
// {"kind": "spikes", "from_hop", "p50_ms", "p95_ms", "worst_ms",
// "slow_probes", "probes", "text"}). Returns 0 or -1.
int zudiag_tracert_layout_add_verdict(cJSON *address_object, const zudiag_quality_verdict *verdict);

// ---- Helpers of both drivers -------------------------------------------------

// Reports the traceroute's progress after `finished` of `total` addresses.
void zudiag_tracert_progress(int finished, int total);

// Reports the sampling window after the lists of total addresses:
// "Measuring the connection quality, <seconds_left> s left".
void zudiag_tracert_progress_window(int total, int seconds_left);

// How many probes (sockets, or children with their pipes) may be open at
// once: one per `share` descriptors the process may still open under its
// RLIMIT_NOFILE (from the lowest free one), so that the rest keeps room; at
// least 1 and at most `most`.
int zudiag_tracert_probe_cap(int share, int most);

// Whether an answering node's address text names the target address, whose
// text may carry a zone ("fe80::1%eth0" is answered by "fe80::1").
bool zudiag_tracert_same_address(const char *answering, const char *target_ip);

// The target address text without its zone, cut to size.
void zudiag_tracert_address_without_zone(const char *ip, char *out, size_t size);
