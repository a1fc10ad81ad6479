// The network paths on the page: the target hosts worst first, each with its
// addresses by family, each address's verdict first (the report's own where
// it names a fault), its hops (or their statistics) and round trips under
// it, the clean hosts folded into one line; and the summary's Paths row and
// the ticket's lines, which lead with the problems counted over the
// addresses. Pure: records in, HTML out, every report text escaped.
#pragma once

#include "viewer/view_model.h"
#include "viewer/view_problems.h"
#include "viewer/view_routes.h"

#include <string>

// The style class of a verdict's state: "ok", "bad" or "none".
const char *zudiag_view_verdict_class(int state);

// What the network-test document says of a host: " (region eu, ExampleHost
// EU, game server)"; nothing when it says nothing.
void zudiag_view_host_facts(std::string &out, const zudiag_view_host &host);

// "host address", or the address alone when the host is that address; then
// what the document says of the host.
void zudiag_view_host_and_address(std::string &out, const zudiag_view_host &host,
                                  const zudiag_view_route &route);

// An unresolved name, what the document says of it, and the resolver's words.
void zudiag_view_unresolved_line(std::string &out, const zudiag_view_unresolved &u);

// An address's verdict in a few words: the report's own where it names a
// fault, otherwise what the hops show, with what the report's verdict adds
// (no loss, or too few probes to tell). It holds report text: escape it.
std::string zudiag_view_route_verdict_line(const zudiag_view_route &route);

// The section "Network paths" of a report.
void zudiag_view_render_paths(std::string &out, const zudiag_view_report &r);

// "20 servers with no loss and no delay spikes: game-a.example, ... and 12
// more" ("with no loss that carries on" for verdicts that did not look for
// delay spikes, "reached" without verdicts): the hosts that order finds clean.
void zudiag_view_clean_line(std::string &out, const zudiag_view_report &r,
                            const zudiag_view_host_order &order);

// The summary's row "Paths": each group of problems in its colour, worst
// first ("20 of 40 servers: loss from hop 8 (10.90.8.2) — game-b01.example,
// ..."), then "40 of 40 servers reached", the names that did not resolve.
void zudiag_view_render_paths_row(std::string &out, const zudiag_view_report &r);

// The ticket's lines of the paths (escaped for its <pre>): the same lines,
// then each host's addresses worst first, the clean ones on one line.
void zudiag_view_render_paths_ticket(std::string &out, const zudiag_view_report &r);
