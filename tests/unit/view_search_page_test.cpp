// The page of a search: the list of what the server found lands as text
// only, whatever the server and the reports say, and links each event only
// by an ID that is one.
#include "viewer/view_search_page.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

TEST(ViewSearchPage, TheListEscapesWhatTheServerAndTheReportsSay) {
    const std::vector<zudiag_view_found_event> events = {
        {"0123456789abcdef0123456789abcdef", "<b>2026-12-18T10:00:00Z</b>"},
        {"\"><script>alert(1)</script>", "\x1b[2J"},
    };
    std::vector<zudiag_view_outline> outlines(2);
    outlines[0].user = "<img src=x onerror=alert(2)> (fake-player-1)";
    outlines[0].routes.emplace_back();
    outlines[0].worst_kind = ZUDIAG_VIEW_PATH_SPIKES;
    outlines[0].worst_text = "delay spikes from hop 6 (<b>): 1 of 1 server";
    outlines[1].unreadable = true;
    std::string out;
    zudiag_view_render_search_list(out, qdt_view_api_settings(),
                                   "<script>alert(3)</script> net.verdict:loss", "24h", events,
                                   outlines);
    EXPECT_NE(out.find("Search: <span class=\"mono\">&lt;script&gt;alert(3)&lt;/script&gt; "
                       "net.verdict:loss</span>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("2 reports found by the error-reporting server's events query in the "
                       "last 24h, newest first."),
              std::string::npos);
    EXPECT_NE(out.find("&lt;b&gt;2026-12-18T10:00:00Z&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(out.find("&lt;img src=x onerror=alert(2)&gt; (fake-player-1)"), std::string::npos);
    EXPECT_NE(out.find("<span class=\"m\">ESC</span>[2J"), std::string::npos) << out;
    // Each report's worst problem in its colour; nothing for one without paths.
    EXPECT_NE(out.find("</td><td><span class=\"mid\">delay spikes from hop 6 (&lt;b&gt;): 1 of 1 "
                       "server</span></td><td>"),
              std::string::npos);
    EXPECT_NE(out.find("<th>worst problem</th>"), std::string::npos);
    for (const char *raw : {"<script", "<img", "<b>", "\x1b"}) {
        EXPECT_EQ(out.find(raw), std::string::npos) << raw;
    }
    // Only the ID that is one gets its event's link; both rows link to their report.
    EXPECT_EQ(count(out, "<a href=\"https://"), 1u);
    EXPECT_NE(out.find("<a href=\"https://sentry.example.invalid/organizations/quendal/projects/"
                       "diagtool/events/0123456789abcdef0123456789abcdef/\" rel=\"noreferrer\">"
                       "on the server</a></td>"),
              std::string::npos);
    EXPECT_NE(out.find("<a href=\"#report-2\">2</a>"), std::string::npos);
    EXPECT_EQ(count(out, "not whole"), 1u);
}

} // namespace
