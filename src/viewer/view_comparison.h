// The comparison that opens a page of several reports: the reports worst
// first, the target hosts by how many reports reached them, where paths go
// silent by the players' prefixes, where loss and delay spikes start, and the
// grades of latency under load. Pure: outlines in, HTML out, every report
// text escaped.
#pragma once

#include "viewer/view_routes.h"

#include <string>
#include <vector>

void zudiag_view_render_comparison(std::string &out,
                                   const std::vector<zudiag_view_outline> &outlines);

// A report's worst problem for a table cell, in its colour: "loss from hop 8
// (10.90.8.2): 20 of 40 servers"; "none" when every path is clean; nothing
// for a report without paths.
void zudiag_view_render_worst_cell(std::string &out, const zudiag_view_outline &outline);
