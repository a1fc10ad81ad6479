// Latency under load on the page: the grade first, in words and coloured by
// how bad it is, each direction's idle against loaded round trips, what the
// first hop tells of the home network, the error sentences as text, the
// ticket's lines, and the grades counted across reports; a hostile load
// member lands as text only.
#include "viewer/view_page.h"
#include "viewer/view_page_load.h"
#include "viewer/view_search_page.h"

#include "../fuzz/viewer_markup.h"
#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The load member of a busy line with a deep queue, as the program writes it.
const std::string kBusyLoad = R"({"grade": "F", "rpm": 113, "idle_ms": 0.063,
  "download": {"mbit_s": 19.02, "loaded_ms": 510.46, "added_ms": 510.397, "bytes": 16617472,
               "seconds": 7.0, "connections": 4},
  "upload": {"mbit_s": 19.09, "loaded_ms": 531.46, "added_ms": 531.397, "bytes": 17836034,
             "seconds": 7.5, "connections": 4},
  "probes": [
    {"ip": "192.168.1.1", "role": "first_hop", "idle_ms": 0.041, "download_ms": 0.045,
     "upload_ms": 0.06, "sent": 161, "received": 161},
    {"ip": "192.0.2.10", "role": "server", "server": "game1.example.invalid", "idle_ms": 0.061,
     "download_ms": 510.1, "upload_ms": 531.2, "sent": 160, "received": 159}]})";

// Packs the JSON text into a tar as tracert.json and reads it back through the report reader, so a
// test covers parsing and page together. The load text is spliced in as it stands and must be a
// complete JSON value; an empty string leaves the member out altogether. The label is set after
// reading, over whatever the reader gave.
zudiag_view_report report_of(const std::string &load, const std::string &label = "load") {
    zudiag_view_report r = qdt_read_report(qdt_make_tar(
        {{"tracert.json", load.empty() ? std::string(R"({"servers": {}})")
                                       : R"({"servers": {}, "load": )" + load + "}"}}));
    r.label = label;
    return r;
}

// The load member with a grade and each direction's added delay.
std::string graded(const char *grade, double download_added, double upload_added) {
    // The loaded time is the added delay plus 10, which agrees with the idle_ms of 10 written
    // below: an added 45 gives loaded 55. The other figures are fixed, so only the grade and the
    // two delays differ between cases.
    auto direction = [](double added) {
        return R"({"mbit_s": 20, "loaded_ms": )" + std::to_string(added + 10) +
               R"(, "added_ms": )" + std::to_string(added) +
               R"(, "bytes": 8000000, "seconds": 4, "connections": 4})";
    };
    return std::string(R"({"grade": ")") + grade + R"(", "rpm": 100, "idle_ms": 10,)" +
           R"("download": )" + direction(download_added) + R"(, "upload": )" +
           direction(upload_added) + "}";
}

// Looks for one sentence per grade in three places: the summary's row, the head of the section and
// the ticket. After that kBusyLoad checks the figures in the tables, and a report without the
// member must stay silent.
TEST(ViewPageLoad, TheGradeComesFirstInWordsColouredByHowBadItIs) {
    struct Case {
        const char *grade;
        double added;
        const char *style;
        const char *line;
    };
    // The delays also try the wording: 0.4 is said as less than 1 ms, 12.6 is rounded up to 13 and
    // 531.397 down to 531. The lines are compared with HTML, so the apostrophe in D's line is
    // written as its entity.
    const Case cases[] = {
        {"A+", 0.4, "ok", "grade A+ — a busy line adds less than 1 ms (the load does not show)"},
        {"A", 12.6, "ok", "grade A — a busy line adds about 13 ms (hardly noticed)"},
        {"B", 45, "mid", "grade B — a busy line adds about 45 ms (noticed in fast games)"},
        {"C", 150, "mid",
         "grade C — a busy line adds about 150 ms (lag whenever the line is busy)"},
        {"D", 300, "bad",
         "grade D — a busy line adds about 300 ms (heavy lag: the line&#39;s queue "
         "is too deep for play while it is used)"},
        {"F", 531.397, "bad",
         "grade F — a busy line adds about 531 ms (unplayable while anything loads the line)"},
    };
    for (const Case &c : cases) {
        // The download gets half of the upload's delay, and the expected line names the upload's:
        // for B the two are 22.5 and 45, and the page must say 45. This holds the page to the
        // worse direction, not to the first one or the mean.
        const std::string page =
            zudiag_view_page({report_of(graded(c.grade, c.added / 2, c.added))});
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "") << c.grade;
        const std::string row = std::string("<tr><th>Latency under load</th><td><span class=\"") +
                                c.style + "\">" + c.line + "</span>";
        EXPECT_NE(page.find(row), std::string::npos) << c.grade << "\n" << page;
        // The section opens with the grade, the ticket has its line.
        std::string heading = c.line;
        // The section opens with the same sentence under a capital letter, so the g that begins
        // each expected line is replaced.
        heading[0] = 'G';
        EXPECT_NE(page.find(std::string("<h3>Latency under load</h3>\n<p class=\"verdict ") +
                            c.style + "\">" + heading + "</p>"),
                  std::string::npos)
            << c.grade;
        // Searching between the ticket's tags keeps a match elsewhere on the page from counting,
        // and the line breaks on both sides demand that the sentence has a line to itself.
        EXPECT_NE(qdt_between(page, "<pre class=\"ticket\">", "</pre>")
                      .find(std::string("\nLatency under load: ") + c.line + "\n"),
                  std::string::npos)
            << c.grade;
        // The delay bears out the grade in each case, so the remark on a mismatch must stay away;
        // the hostile test ends with the opposite case.
        EXPECT_EQ(page.find("does not match"), std::string::npos) << c.grade;
    }

    // The raw member checks the rounding: 510.46 becomes 510.5 and 19.02 becomes 19.0, while the
    // idle time keeps its three decimals. 16617472 bytes / 1048576 = 15.847, shown as 15.8 MiB.
    const std::string page = zudiag_view_page({report_of(kBusyLoad)});
    // Each direction: idle against loaded, the delay added, the rate held.
    EXPECT_NE(page.find("<tr><td>download</td><td class=\"n\">0.063</td><td class=\"n\">510.5"
                        "</td><td class=\"n\">510.4</td><td class=\"n\">19.0</td><td "
                        "class=\"n\">15.8 MiB</td><td class=\"n\">7.0</td><td class=\"n\">4</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<br>upload: idle 0.063 ms, loaded 531.5 ms, adds 531.4 ms, 19.1 "
                        "Mbit/s</td></tr>"),
              std::string::npos);
    EXPECT_NE(page.find("  download: idle 0.063 ms, loaded 510.5 ms, adds 510.4 ms, 19.0 "
                        "Mbit/s\n"),
              std::string::npos);
    EXPECT_NE(page.find("Idle round trip 0.063 ms; 113 round trips per minute under load."),
              std::string::npos);
    // Sent and received differ by one, 160 and 159, so swapped columns would fail here.
    EXPECT_NE(page.find("<tr><td class=\"mono\">192.0.2.10</td><td>game server "
                        "game1.example.invalid</td><td class=\"n\">0.061</td><td "
                        "class=\"n\">510.1</td><td class=\"n\">531.2</td><td class=\"n\">160</td>"
                        "<td class=\"n\">159</td></tr>"),
              std::string::npos);
    // The summary's row comes right after the paths', before the collectors.
    EXPECT_LT(page.find("<tr><th>Paths</th>"), page.find("<tr><th>Latency under load</th>"));
    // If the latency row were absent, its find would give npos, the largest size_t, and this
    // comparison would fail.
    EXPECT_LT(page.find("<tr><th>Latency under load</th>"),
              page.find("<tr><th>Collector failures</th>"));

    // A report without the member says nothing of it.
    const std::string plain = zudiag_view_page({report_of("")});
    // These two words are part of the heading, the summary's row, the ticket's line and the
    // sentence on round trips per minute, so one search covers them all.
    EXPECT_EQ(plain.find("under load"), std::string::npos);
}

// A member without a grade comes in two forms: nothing was measured and the error is all there is,
// or one direction failed and the other's figures still follow the error. The page must word them
// differently, as not measured and not graded.
TEST(ViewPageLoad, WithoutAGradeTheReportsSentencesAreShown) {
    struct Case {
        std::string load;
        const char *row; // the summary's row after its heading
        const char *heading;
    };
    // The second case has no idle_ms at the top, yet its upload line expects idle 10.2: the
    // server's probe gives 10.25, and loaded less added, 30.5 - 20.25, gives the same. 10.25 and
    // 20.25 are exact in binary and lie halfway between two tenths; the even one is expected, 10.2
    // and 20.2.
    const Case cases[] = {
        {R"({"error": "No game server answered in the sampling window, so nothing was loaded."})",
         "<span class=\"none\">not measured</span>: No game server answered in the sampling "
         "window, so nothing was loaded.</td>",
         "<p class=\"verdict none\">Not measured</p>\n<p>No game server answered"},
        {R"({"download": {"bytes": 0, "error": "The download address answered with HTTP 404."},
             "upload": {"mbit_s": 19.5, "loaded_ms": 30.5, "added_ms": 20.25, "bytes": 9000000,
                        "seconds": 4, "connections": 4},
             "error": "The download address answered with HTTP 404.",
             "probes": [{"ip": "192.0.2.10", "role": "server", "server": "g1", "idle_ms": 10.25,
                         "upload_ms": 30.5, "sent": 60, "received": 60}]})",
         "<span class=\"none\">not graded</span>: The download address answered with HTTP "
         "404.<br>upload: idle 10.2 ms, loaded 30.5 ms, adds 20.2 ms, 19.5 Mbit/s</td>",
         "<p class=\"verdict none\">Not graded</p>\n<p>The download address answered with HTTP "
         "404.</p>"},
    };
    for (const Case &c : cases) {
        const std::string page = zudiag_view_page({report_of(c.load)});
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
        // Heading and cell are matched as one string, so the sentence has to stand in this row and
        // not just somewhere on the page.
        EXPECT_NE(page.find(std::string("<tr><th>Latency under load</th><td>") + c.row),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find(std::string("<h3>Latency under load</h3>\n") + c.heading),
                  std::string::npos)
            << page;
    }
    // The failed direction's own sentence is in its row of the table.
    const std::string page = zudiag_view_page({report_of(cases[1].load)});
    // The byte count is given as 0 and shown as such, while seconds and connections are absent
    // from the member and leave empty cells, which keeps the error in its own column.
    EXPECT_NE(page.find("<td class=\"n\">0 bytes</td><td class=\"n\"></td><td class=\"n\"></td>"
                        "<td>The download address answered with HTTP 404.</td></tr>"),
              std::string::npos);
}

// Checks which of two explanations the page gives for a delay. The grade and the added delay are
// the same in every case, so the rise of the two probes over their idle times has to decide.
TEST(ViewPageLoad, TheFirstHopTellsTheHomeNetworkFromTheLineBeyond) {
    auto load = [](double first_hop_loaded, double server_loaded) {
        return R"({"grade": "F", "download": {"added_ms": 500}, "probes": [
            {"ip": "192.168.1.1", "role": "first_hop", "idle_ms": 1, "download_ms": )" +
               std::to_string(first_hop_loaded) + R"(},
            {"ip": "192.0.2.10", "role": "server", "server": "g1", "idle_ms": 10,
             "download_ms": )" +
               std::to_string(server_loaded) + "}]}";
    };
    const std::string home = "the delay is on the home network itself (Wi-Fi, the router)";
    const std::string beyond = "the delay is in the queue behind the first router of the home";
    struct Case {
        double first_hop;
        double server;
        bool home;
        bool beyond;
    };
    // With idle times of 1 and 10 the rises are 479 and 500, where the first hop already has the
    // delay; 0.5 and 500, where the delay begins behind it; and 0.5 and 2, where neither sentence
    // may appear although the grade is still F.
    const Case cases[] = {
        {480, 510, true, false},
        {1.5, 510, false, true},
        {1.5, 12, false, false},
    };
    for (const Case &c : cases) {
        const std::string page = zudiag_view_page({report_of(load(c.first_hop, c.server))});
        // Comparing found with expected fails both for a missing sentence and for one that should
        // not be there.
        EXPECT_EQ(page.find(home) != std::string::npos, c.home) << c.first_hop;
        EXPECT_EQ(page.find(beyond) != std::string::npos, c.beyond) << c.first_hop;
    }
    // The figure named is the rise, 480 loaded less 1 idle, and not the loaded time itself.
    EXPECT_NE(zudiag_view_page({report_of(load(480, 510))})
                  .find("<p class=\"bad\">The first hop (<span class=\"mono\">192.168.1.1</span>) "
                        "rises under load too, by about 479 ms: "),
              std::string::npos);
}

TEST(ViewPageLoad, AHostileLoadMemberLandsAsTextOnly) {
    const std::string hostile = R"({"grade": "<script>alert(1)</script>", "rpm": 1e308,
      "idle_ms": "<b>", "error": "<img src=x onerror=alert(2)>\u001b[2J\u202e",
      "download": {"mbit_s": [1], "loaded_ms": {"x": 1}, "added_ms": 1e300,
                   "bytes": -1, "error": "</td><script>alert(3)</script>"},
      "upload": {"added_ms": 1e300, "seconds": "\"><svg onload=alert(4)>"},
      "probes": [{"ip": "<svg onload=alert(5)>", "role": "<i>router</i>",
                  "idle_ms": "<x>", "sent": 1e300}, 7, []]})";
    // Two reports bring in the comparison, which gives the same texts further places to land.
    for (size_t count : {1, 2}) {
        const std::vector<zudiag_view_report> reports(count, report_of(hostile));
        const std::string page = zudiag_view_page(reports);
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "") << count;
        // The page writes an i element itself for the line numbers of logs. This report has no
        // log, so a match here can come from the hostile member alone.
        for (const char *raw : {"<script", "<img", "<svg", "<i>", "\x1b", "\xE2\x80\xAE"}) {
            EXPECT_EQ(page.find(raw), std::string::npos) << raw;
        }
        // A grade outside the known ones counts as none, so the section falls back to the form it
        // has without a grade.
        EXPECT_NE(page.find("<p class=\"verdict none\">Not graded</p>"), std::string::npos)
            << "no grade but the six";
        EXPECT_NE(page.find("The grade in the report, &lt;script&gt;alert(1)&lt;/script&gt;, is "
                            "none of A+, A, B, C, D, F"),
                  std::string::npos);
        // Only the control character becomes a mark; the [2J behind it is ordinary text and stays
        // as it is.
        EXPECT_NE(page.find("<span class=\"none\">not graded</span>: &lt;img src=x "
                            "onerror=alert(2)&gt;<span class=\"m\">ESC</span>[2J<span "
                            "class=\"m\">U+202E</span>"),
                  std::string::npos);
        // 1e300 is valid JSON and a finite double, so parsing alone does not stop it; it has to be
        // refused as a measurement and shown marked.
        EXPECT_NE(page.find("<span class=\"bad\">invalid:</span> 1e+300"), std::string::npos);
        EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;alert(3)&lt;/script&gt;"), std::string::npos);
        EXPECT_NE(page.find("<span class=\"bad\">role:</span> &lt;i&gt;router&lt;/i&gt;"),
                  std::string::npos);
    }
    // A grade that the added delay the report gives does not bear out is said.
    const std::string page = zudiag_view_page({report_of(graded("A+", 20, 510))});
    // The added delays are 20 and 510, and the larger one is held against the grade: 510.0 means F
    // where the report claims A+.
    EXPECT_NE(page.find("The grade does not match the added delay the report gives: 510.0 ms is "
                        "grade F."),
              std::string::npos);
}

TEST(ViewPageLoad, GradesAreCountedAcrossReports) {
    // The position matters: reports are numbered from 1, so the two F are reports 2 and 4 and the
    // unknown grade Z is report 6, as the links below expect.
    const std::vector<zudiag_view_report> reports = {
        report_of(graded("A", 10, 12)),
        report_of(kBusyLoad),
        report_of(R"({"error": "No game server answered, so nothing was loaded."})"),
        report_of(graded("F", 400, 450)),
        report_of(""),
        report_of(R"({"grade": "Z", "download": {"error": "The download failed."}})"),
        qdt_read_report(qdt_make_tar({{"system.json", "{}"}})), // no tracert.json: not counted
    };
    const std::string page = zudiag_view_page(reports);
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    const std::string part = qdt_between(page, "<h3>Latency under load</h3>", "</section>");
    // The groups add up to six of the seven reports, since the one without tracert.json is in none
    // of them. F leads although the first report has an A, so the order goes by how bad the grade
    // is.
    EXPECT_NE(part.find("<p>Latency under load: <span class=\"bad\">2 F</span>, <span "
                        "class=\"ok\">1 A</span>, <span class=\"none\">1 not graded</span>, <span "
                        "class=\"none\">1 not measured</span>, <span class=\"none\">1 not asked "
                        "for</span>.</p>"),
              std::string::npos)
        << part;
    // The share is out of all 7 reports, the one missing from the counts above included.
    EXPECT_NE(part.find("<tr><td><span class=\"bad\">F</span></td><td>unplayable while anything "
                        "loads the line</td><td class=\"n\">2 of 7</td><td><a "
                        "href=\"#report-2\">2</a> <a href=\"#report-4\">4</a></td></tr>"),
              std::string::npos)
        << part;
    EXPECT_NE(part.find("<td class=\"n\">1 of 7</td><td><a href=\"#report-6\">6</a>"),
              std::string::npos);
    // Each report's grade in the table of reports.
    const std::string table = qdt_between(page, "<h3>Reports, worst first</h3>", "</table>");
    // The delay beside a grade is the larger direction's: 531 rather than 510 here, and 12 rather
    // than 10 for the A below.
    EXPECT_NE(table.find("<span class=\"bad\">F (531 ms)</span>"), std::string::npos) << table;
    EXPECT_NE(table.find("<span class=\"ok\">A (12 ms)</span>"), std::string::npos);
    EXPECT_NE(table.find("<span class=\"none\">not graded</span>"), std::string::npos);

    // Reports without the member: one quiet line.
    const std::string none = zudiag_view_page({report_of(""), report_of("")});
    EXPECT_NE(none.find("<h3>Latency under load</h3>\n<p class=\"note\">No report measured "
                        "latency under load.</p>"),
              std::string::npos);

    // The search's list counts them too, and gives each row its grade.
    std::vector<zudiag_view_outline> outlines;
    std::vector<zudiag_view_found_event> events;
    // Starts at the second report, so the rows are kBusyLoad, the one not measured and the F with
    // 450. Each pass adds one outline and one event, which keeps the two vectors in step.
    for (size_t i = 0; i < 3; i++) {
        outlines.push_back(zudiag_view_make_outline(reports[i + 1], i + 1));
        events.push_back({kQdtReportId, "2026-12-18T10:00:00Z"});
    }
    std::string list;
    // The query asks for F, yet one of the outlines has no grade and is still expected in the
    // counts: the list shows the rows it is handed and does not filter them by the query.
    zudiag_view_render_search_list(list, qdt_view_api_settings(), "net.bufferbloat:F", "24h",
                                   events, outlines);
    EXPECT_NE(list.find("<p>Latency under load: <span class=\"bad\">2 F</span>, <span "
                        "class=\"none\">1 not measured</span>.</p>"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("<td><span class=\"bad\">F (450 ms)</span></td>"), std::string::npos)
        << list;
}

} // namespace
