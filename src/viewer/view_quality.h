// Path quality as the report measures it, when it does: the report's own
// verdict per address, the hops' statistics as an mtr-like table (loss marked
// only from the hop where it carries on to the destination, routers that
// limit their own answers labelled as such), and the destination's round
// trips over the measuring window as an inline SVG chart. Reading is pure
// (cJSON in, records out); rendering is pure (records in, HTML out): report
// texts land as escaped element text, and attributes hold only numbers
// checked finite and in range and formatted here.
#pragma once

#include "viewer/view_model.h"
#include "viewer/view_routes.h"

#include <string>
#include <vector>

struct cJSON;

// Reads the members beside "traceroute" of one address's record into route,
// whose hops the reader has filled from the same list: each hop's statistics
// (matched by position), "quality" and "verdict" with its "problems". A
// number that is absent or not a number stays NaN; at most
// ZUDIAG_VIEW_SERIES_MAX round trips and ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX
// problems (objects only) are kept.
// An address the verdict says was not measured, or whose list is empty, was
// left out by the run's time budget.
void zudiag_view_read_quality(const cJSON *per_address, zudiag_view_route *route);

// Whether a member of a server's object is one of its facts beside the
// addresses ("list", "region", "provider", "type"; any value but an object), not an address.
bool zudiag_view_is_server_fact(const cJSON *item);

// The report's verdict as the first line: "loss from hop 8: 12.5 % of probes
// lost (95 %: 5.1 to 26 %)", "delay spikes from hop 6: 9 of 88 replies more
// than 50 ms above the median of 31.1 ms (95th percentile 112.4 ms)" (both,
// after "; ", when the verdict names both), "silent from hop 4", ...; ""
// when the report gives none. It holds report text: escape it.
std::string zudiag_view_given_verdict_text(const zudiag_view_given_verdict &given);

// "; delay spikes from hop 6: ..." ("; loss from hop 8: ..." alike) for each
// problem the verdict lists beside its own kind; "" when none.
std::string zudiag_view_listed_problems_text(const zudiag_view_given_verdict &given);

// The style class of that line: "ok", "bad", "mid" (delay spikes) or "none";
// a problem the verdict lists counts even when its kind says "ok".
const char *zudiag_view_given_verdict_class(const zudiag_view_given_verdict &given);

// The hop where the verdict says delay spikes start (its problem of delay
// spikes, or its own hop when its kind is spikes); NaN when it names none.
double zudiag_view_spikes_from_hop(const zudiag_view_given_verdict &given);

// Whether some hop of the route carries statistics.
bool zudiag_view_has_hop_stats(const zudiag_view_route &route);

// Loss of a hop in percent, from its counts; NaN when they are not usable.
double zudiag_view_hop_loss_percent(const zudiag_view_hop &hop);

// Whether the loss of hop i carries on to the destination: the verdict names a
// hop from which the path loses (loss, silent, unreachable) and i is at or
// after it, and the hop does not limit its own answers.
bool zudiag_view_hop_loss_carries_on(const zudiag_view_route &route, size_t i);

// The mtr-like table: hop, address, sent, loss %, best, average, worst,
// deviation; loss marked where it carries on, the worst round trip where
// delay spikes do.
void zudiag_view_render_hop_stats(std::string &out, const zudiag_view_route &route);

// The destination's round trips as an inline SVG chart, with a line of figures
// under it (median, 95th percentile, worst, jitter); a second more than 50 ms
// above the median is marked orange. Nothing when the report has none.
void zudiag_view_render_series(std::string &out, const zudiag_view_quality &quality);

// In the comparison: the routers where loss starts (or, with spikes, where
// delay spikes start), counted across reports.
void zudiag_view_render_loss_starts(std::string &out,
                                    const std::vector<zudiag_view_outline> &outlines,
                                    bool spikes = false);
