// What the traceroute says across addresses, as the event's tags and
// fingerprint: the error-reporting server indexes tags over all events, so
// support filters and counts reports by verdict, by the router where loss
// starts and by server, and the fingerprint groups reports by what is wrong
// instead of by player. Pure: the tracert.json document in, tags out.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Verdict kinds, worst first: the order the "net.verdict" tag takes the worst by.
enum class zudiag_net_kind : int { unreachable = 0, silent, loss, spikes, not_measured, ok };

// "unreachable", "silent", "loss", "spikes", "not_measured", "ok".
const char *zudiag_net_kind_name(zudiag_net_kind kind);

// One address's verdict: the document's "verdict" member when it has a known
// kind, else read from the hops (reached: ok; answers that stop: silent from
// the hop after the last answer; no answer at all: unreachable; no hop:
// not measured).
struct zudiag_net_verdict {
    zudiag_net_kind kind = zudiag_net_kind::not_measured;
    int from_hop = 0;         // loss, silent, unreachable; 0 when not known
    double loss_percent = -1; // loss: the document's figure, -1 when not given
    std::string loss_router;  // loss: the address of the hop where it starts
    // Delay spikes among the verdict's problems (whatever its kind): the
    // hop where they start, its address, and how far the 95th percentile
    // lies above the median (-1: no spikes).
    int spike_hop = 0;
    std::string spike_router;
    double spike_ms = -1;
};
zudiag_net_verdict zudiag_net_address_verdict(const cJSON *per_address, std::string_view ip);

// Tag rules of the server's ingestion: a key of 1 to 32 characters of
// a-z A-Z 0-9 _ . : - and none of the reserved keys; a value of 1 to 200
// characters (UTF-8) without line ends or other control characters. The
// server drops a tag that breaks them, so these are never sent.
bool zudiag_net_tag_key_valid(std::string_view key);
bool zudiag_net_tag_value_valid(std::string_view value);

using zudiag_net_tags = std::vector<std::pair<std::string, std::string>>;

// The tags for the document (its root object, {"servers": ...}), null when
// the report has no traceroute:
//   net.verdict       worst verdict kind over the addresses, "none" without any address
//   net.reached       addresses reached over addresses measured, "38/40"
//   net.worst_server  the server of the worst address (not when every address is ok)
//   net.worst_region  that server's region, when the document gives one
//   net.loss_router   where loss starts, for the address with the most loss
//   net.loss_server   the server of that address
//   net.spike_router  where delay spikes start, for the address whose 95th
//                     percentile lies furthest above its median
//   net.spike_server  the server of that address
//   net.bufferbloat   the grade of latency under load, when it was graded
// A tag whose value breaks the rules is left out.
zudiag_net_tags zudiag_net_tags_of(const cJSON *tracert);
zudiag_net_tags zudiag_net_tags_of_text(std::string_view json);

// The event's fingerprint for these tags: {"diagreport", "net.verdict:<kind>"}.
std::vector<std::string> zudiag_net_fingerprint(const zudiag_net_tags &tags);

// "socket" or "ping": the traceroute driver that ran, as tracert.json's
// "driver" says; null when it says neither.
const char *zudiag_net_driver_of(const cJSON *tracert);
