// Reports found by a search on the error-reporting server: its events query
// (GET {url}/api/0/organizations/{org}/events/ with field=id, field=timestamp,
// query=project:{project} QUERY, statsPeriod, per_page, sort=-timestamp),
// followed page by page through the "Link" header's rel="next" while it says
// results="true", up to a most; then each report fetched as the lookup by ID
// does it (view_lookup.h), a few at a time, and read. The page of what it
// found is view_search_page's.
#pragma once

#include "viewer/view_lookup.h"
#include "viewer/view_model.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t ZUDIAG_VIEW_SEARCH_DEFAULT_MOST = 100;
constexpr size_t ZUDIAG_VIEW_SEARCH_MOST = 1000; // the largest --max
constexpr size_t ZUDIAG_VIEW_SEARCH_QUERY_MOST = 1024;
constexpr size_t ZUDIAG_VIEW_SEARCH_PAGE_MOST = 100; // per_page asked for
constexpr size_t ZUDIAG_VIEW_SEARCH_FETCHING = 4;    // reports fetched at the same time

// Whether period is a period the server takes: 1 to 4 digits and one of
// s, m, h, d, w ("24h", "90m", "14d"), not zero.
bool zudiag_view_search_period_valid(std::string_view period);

// Whether text is a usable --max: 1 to ZUDIAG_VIEW_SEARCH_MOST, digits only.
bool zudiag_view_search_most_from(std::string_view text, size_t *most);

// Percent-encoding of a query parameter's value (all but A-Z a-z 0-9 - . _ ~).
std::string zudiag_view_url_escape(std::string_view text);

// The events query's URL; cursor "" for the first page.
std::string zudiag_view_events_url(const zudiag_view_lookup_settings &settings,
                                   std::string_view query, std::string_view period, size_t per_page,
                                   std::string_view cursor);

// The cursor of the "Link" header's rel="next" link when it says
// results="true": true and *cursor set, false when there is no next page (or
// its cursor is not a plain one: letters, digits, ':', '.', '_', '-').
bool zudiag_view_next_cursor(std::string_view link, std::string *cursor);

// One event the query found.
struct zudiag_view_found_event {
    std::string id;        // 32 lowercase hexadecimal digits
    std::string timestamp; // as the server gives it, cut after 64 bytes ("..." marks a cut)
};

// Reads one page of the events query ({"data": [{"id": ..., "timestamp": ...}]})
// and appends its events; an entry without a report ID is skipped and
// counted in *skipped. Returns 0, or -1 with the sentence in *why.
int zudiag_view_read_events(std::string_view body, std::vector<zudiag_view_found_event> *events,
                            size_t *skipped, std::string *why);

// Runs the query page by page until most events or no next page (an event
// met again is not counted twice). progress (may be null) gets a line per
// page. Returns a zudiag_view_fetch_result with one line in *why.
int zudiag_view_search_events(const zudiag_view_lookup_settings &settings, std::string_view query,
                              std::string_view period, size_t most,
                              std::vector<zudiag_view_found_event> *events, std::string *why,
                              FILE *progress);

// Takes one report the search read: index is its event's place in the
// list. Called from the fetching threads, each index once, several indexes
// at the same time; the report lives only during the call.
using zudiag_view_take_report_fn = void (*)(size_t index, const zudiag_view_report &report,
                                            void *context);

// Fetches the found events' reports (ZUDIAG_VIEW_SEARCH_FETCHING at a time),
// reads each into its record (a report that cannot be had is marked not
// fetched, with why) and hands it to take, then writes one line on progress
// as it is done (and, for a report not read whole, why). Returns how many
// were not read whole.
size_t zudiag_view_search_fetch(const zudiag_view_lookup_settings &settings,
                                const std::vector<zudiag_view_found_event> &events,
                                zudiag_view_take_report_fn take, void *context, FILE *progress);
