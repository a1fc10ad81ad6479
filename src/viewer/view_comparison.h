// The comparison that opens a page of several reports: the reports worst
// first, the target hosts by how many reports reached them, where paths go
// silent by the players' prefixes, where loss starts, and the grades of
// latency under load. Pure: outlines in, HTML out, every report text escaped.
#pragma once

#include "viewer/view_routes.h"

#include <string>
#include <vector>

void zudiag_view_render_comparison(std::string &out,
                                   const std::vector<zudiag_view_outline> &outlines);
