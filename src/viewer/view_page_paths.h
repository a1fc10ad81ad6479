// The network paths on the page: each target host with its addresses by
// family, each address's verdict first (the report's own where it names a
// fault), its hops (or their statistics) and round trips under it; and the
// lines about hosts and verdicts that the summary and the ticket share.
// Pure: records in, HTML out, every report text escaped.
#pragma once

#include "viewer/view_model.h"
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

// An unresolved name and the resolver's words.
void zudiag_view_unresolved_line(std::string &out, const zudiag_view_unresolved &u);

// An address's verdict in a few words: the report's own where it names a
// fault, otherwise what the hops show, with what the report's verdict adds
// (no loss, or too few probes to tell). It holds report text: escape it.
std::string zudiag_view_route_verdict_line(const zudiag_view_route &route);

// The section "Network paths" of a report.
void zudiag_view_render_paths(std::string &out, const zudiag_view_report &r);
