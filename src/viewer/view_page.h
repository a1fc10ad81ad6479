// The page: one self-contained HTML file (inline style, inline SVG, no
// script, nothing fetched) that shows one report or compares several. Pure:
// records in, HTML out. Every report text goes through view_text's escaping
// into element text only; attributes hold constants and numbers the page
// computes itself. The head opens with a Content-Security-Policy that allows
// nothing but the page's own style, by its SHA-256.
#pragma once

#include "viewer/view_model.h"
#include "viewer/view_routes.h"

#include <string>
#include <string_view>
#include <vector>

// Bytes of each log shown (its newest part): 256 KiB, shared out when a page
// holds several reports (256 KiB / reports, at least 16 KiB), and no more
// than lets every log of every report (ZUDIAG_VIEW_LOGS_MAX and the
// diagnostic log each) fit 32 MiB of log text on the page (at least 1 KiB);
// and at most ZUDIAG_VIEW_LOG_HTML_FACTOR times that much HTML per log
// (view_page_logs.h), for logs made of marks.
constexpr size_t ZUDIAG_VIEW_LOG_SHOWN = 256 * 1024;
constexpr size_t ZUDIAG_VIEW_LOG_SHOWN_LEAST = 16 * 1024;
constexpr size_t ZUDIAG_VIEW_PAGE_LOG_SHOWN = 32 * 1024 * 1024;
constexpr size_t ZUDIAG_VIEW_LOG_SHOWN_FLOOR = 1024;

// The bytes of each log that a page of report_count reports shows.
size_t zudiag_view_log_shown(size_t report_count);

// The page's style sheet, and the policy that allows exactly it:
// "default-src 'none'; style-src 'sha256-…'; base-uri 'none'; form-action 'none'".
std::string_view zudiag_view_page_style();
std::string zudiag_view_page_policy();

// Appends the section of one report (number: its place on the page, 1-based;
// report_count: how many the page holds).
void zudiag_view_render_report(std::string &out, const zudiag_view_report &report, size_t number,
                               size_t report_count);

// The page around sections rendered before: head, the opening (markup the
// caller made, such as a search's list), a comparison when there is more than
// one report, then the sections in order.
void zudiag_view_render_page(std::string &out, const std::vector<zudiag_view_outline> &outlines,
                             const std::vector<std::string> &sections,
                             std::string_view opening = {});

// The whole page of reports held in memory.
std::string zudiag_view_page(const std::vector<zudiag_view_report> &reports);
