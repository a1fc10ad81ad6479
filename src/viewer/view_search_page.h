// The page of a search (view_search): the search and its reports newest
// first, each with its place on the page and a link to its event on the
// server, then the comparison and the reports in the same order.
#pragma once

#include "viewer/view_routes.h"
#include "viewer/view_search.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The page's opening: the query, the period, the grades of latency under
// load counted, and one row per found event (events[i] with outlines[i]). Every report and server
// text is escaped; the links are made of the settings and a checked ID only.
void zudiag_view_render_search_list(std::string &out, const zudiag_view_lookup_settings &settings,
                                    std::string_view query, std::string_view period,
                                    const std::vector<zudiag_view_found_event> &events,
                                    const std::vector<zudiag_view_outline> &outlines);

// What a search made: the page, and whether every report was read whole.
struct zudiag_view_search_outcome {
    std::string page;
    size_t reports = 0;
    size_t not_whole = 0;
};

// Fetches the found events' reports (zudiag_view_search_fetch, with its
// lines on progress), keeps of each only its outline and its rendered
// section, and makes the page: the search's list, the comparison, then the
// reports in the same order.
void zudiag_view_search_render(const zudiag_view_lookup_settings &settings, std::string_view query,
                               std::string_view period,
                               const std::vector<zudiag_view_found_event> &events,
                               zudiag_view_search_outcome *outcome, FILE *progress);
