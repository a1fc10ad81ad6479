// The page: report texts land as text only (hostile ones included), the head
// opens with a policy that allows exactly the page's own style, logs show
// their newest part within the page's budget, and a page of several reports
// opens with the comparison.
#include "viewer/view_digest.h"
#include "viewer/view_page.h"
#include "viewer/view_page_logs.h"

#include "../fuzz/viewer_markup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Something hostile for every kind of place a report text can land.
const std::string kHostile[] = {
    "<script>alert(1)</script>",
    "</script><script>alert(2)</script>",
    "\"><img src=x onerror=alert(3)>",
    "javascript:alert(4)",
    "<svg onload=alert(5)>",
    "<style>body{display:none}</style>",
    "\x1b[2J\x1b]0;title\x07",
    "abc\xE2\x80\xAE"
    "exe.txt",
    "bad\xff\xfe\xc0 bytes",
    "&amp; &#x3C; &lt;",
    "'single' \"double\"",
};

// The strings are taken in turn and the index is appended, so 0 and 11 both give the first script
// but end in #0 and #11. The suffix keeps texts from different places apart when a failing page is
// read.
std::string hostile(size_t i) {
    return kHostile[i % (sizeof kHostile / sizeof kHostile[0])] + " #" + std::to_string(i);
}

// Fills a report by hand, without the reader, so that texts reach the page that need not have
// passed any parser. The counter n moves on from place to place, and as there are far more places
// than strings, each string of kHostile is used.
zudiag_view_report hostile_report() {
    size_t n = 0;
    zudiag_view_report r;
    r.label = hostile(n++);
    r.kind = ZUDIAG_VIEW_KIND_ENVELOPE;
    r.id = hostile(n++);
    r.has_event = r.has_system = r.has_errors = r.has_tracert = true;
    for (std::string *field :
         {&r.summary.time, &r.summary.user_id, &r.summary.user_name, &r.summary.release,
          &r.summary.os, &r.summary.cpu, &r.summary.architecture, &r.summary.memory_bytes,
          &r.summary.disk_total_bytes, &r.summary.disk_free_bytes, &r.summary.public_ipv4,
          &r.summary.public_ipv6, &r.summary.network_test, &r.summary.options,
          &r.summary.message}) {
        *field = hostile(n++);
    }
    // The elements of a braced list are evaluated from left to right, so two n++ in one list are
    // well defined; as arguments of an ordinary function call they would not be.
    r.system_facts.push_back({hostile(n++), hostile(n++)});
    // The two entries are of different kinds: one with a result and a reason, the other for a file
    // that was cut, with 5 bytes left out and 6 kept. The name of the second, from n + 3, is used
    // again by the log below.
    r.errors.push_back({hostile(n), hostile(n + 1), false, 0, 0, hostile(n + 2)});
    r.errors.push_back({hostile(n + 3), "", true, 5, 6, ""});
    n += 4;
    r.other_errors.push_back(hostile(n++));
    zudiag_view_host host;
    host.name = hostile(n++);
    for (const char *family : {"4", "6"}) {
        zudiag_view_route route;
        route.ip = hostile(n++) + family;
        route.ipv6 = family[0] == '6';
        route.recorded = true;
        for (int i = 0; i < 3; i++) {
            zudiag_view_hop hop;
            hop.ttl = i + 1;
            // The middle hop is silent, so each route has a gap between two hops that answer, and
            // n moves on just for those two.
            hop.ip = i == 1 ? "*" : hostile(n++);
            hop.answered = i != 1;
            hop.millis = 1.5 * (i + 1);
            route.hops.push_back(hop);
        }
        host.routes.push_back(route);
    }
    r.hosts.push_back(host);
    zudiag_view_log log;
    // The log bears the name of the cut file, so the page has to match the two by a hostile name.
    log.member = r.errors[1].name;
    // Both kinds of line end occur, and the last line has none.
    log.tail = hostile(n) + "\n" + hostile(n + 1) + "\r\n" + hostile(n + 2);
    n += 3;
    log.size = log.tail.size();
    log.whole = true;
    log.mtime = 1700000000;
    r.logs.push_back(log);
    zudiag_view_member member;
    member.name = hostile(n++);
    member.type = 'l';
    member.link = hostile(n++);
    member.flags = {hostile(n++), hostile(n++)};
    r.members.push_back(member);
    r.problems = {hostile(n++), hostile(n++)};
    r.damaged = true;
    return r;
}

// Checks from both sides: the raw forms must be absent and the escaped ones present, because a
// page that simply dropped the texts would pass the first half. Three copies of the report bring
// in the comparison.
TEST(ViewPage, ReportTextsLandAsTextOnly) {
    for (size_t count : {1, 3}) {
        std::vector<zudiag_view_report> reports(count, hostile_report());
        std::string page = zudiag_view_page(reports);
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "") << count;
        // The page has a style element of its own, so the search is for the hostile one together
        // with its body rule and not for the bare tag.
        for (const char *raw : {"<script", "<img", "<svg onload", "</script>", "<style>body",
                                "\xE2\x80\xAE", "\x1b", "\xff"}) {
            EXPECT_EQ(page.find(raw), std::string::npos) << raw;
        }
        // Shown as text, each of them.
        for (const char *shown :
             {"&lt;script&gt;alert(1)&lt;/script&gt;",
              "&quot;&gt;&lt;img src=x onerror=alert(3)&gt;", "javascript:alert(4)",
              "&lt;svg onload=alert(5)&gt;", "<span class=\"m\">U+202E</span>",
              "<span class=\"m\">\\xFF</span>", "<span class=\"m\">ESC</span>[2J",
              "&amp;amp; &amp;#x3C;"}) {
            // Entities that were already in the report have their ampersand escaped once more, so
            // a browser shows them as written instead of decoding them.
            EXPECT_NE(page.find(shown), std::string::npos) << shown;
        }
    }
}

// Tests the checker rather than the page: an empty result from viewer_markup_problem means
// something in the other tests only if it does report a fault when there is one.
TEST(ViewPage, MarkupCheckCatchesWhatAnEscapingFaultWouldLetThrough) {
    const std::string page = zudiag_view_page({hostile_report()});
    const size_t text = page.find("&lt;script&gt;");
    ASSERT_NE(text, std::string::npos);
    // Some of these are well formed: the span has the form of the page's own marks but holds a
    // plain x, and the character reference is valid HTML. The last three are raw characters that
    // the page would show as marks.
    for (const char *injected :
         {"<img src=x onerror=alert(1)>", "<b>", "<span class=\"m\">x</span>", "\"", ">", "&#x3C;",
          "\xE2\x80\xAE", "\x1b", "\xff"}) {
        // A new copy for each string keeps the faults apart, so one that is caught cannot hide
        // another that is missed.
        std::string broken = page;
        broken.insert(text, injected);
        EXPECT_NE(viewer_markup_problem(broken, zudiag_view_page_style()), "") << injected;
    }
}

TEST(ViewPage, PolicyAllowsExactlyThePagesOwnStyle) {
    // A fixed digest checks the hash function by itself. The policy expected below is built with
    // the same function, so a wrong digest would otherwise agree with itself.
    EXPECT_EQ(zudiag_view_sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    std::string page = zudiag_view_page({hostile_report()});
    size_t style = page.find("<style>") + 7;
    // A browser hashes the exact text between the style tags, so the sheet is cut out of the
    // finished page; one added line break there would make the policy block the page's own style.
    std::string sheet = page.substr(style, page.find("</style>") - style);
    EXPECT_EQ(sheet, zudiag_view_page_style());
    const std::string policy = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                               "'none'; style-src 'sha256-" +
                               zudiag_view_sha256_base64(sheet) +
                               "'; base-uri 'none'; form-action 'none'\">";
    // A policy in a meta element does not cover what stands before it, so it must follow the head
    // tag at once; 7 is the length of that tag with its line break.
    EXPECT_EQ(page.find(policy), page.find("<head>\n") + 7) << "the head opens with it";
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // The hash in the policy covers the style element and not style attributes, so an attribute
    // would be blocked by the browser.
    EXPECT_EQ(page.find("style=\""), std::string::npos) << "no style attribute";
    EXPECT_EQ(page.find("unsafe-inline"), std::string::npos);
}

// Builds a report with one log. A size above the length of the tail means that the beginning of
// the log is absent, and the tail is then taken to begin in the middle of a line; first_line is
// the number its first line gets.
zudiag_view_report report_with_log(const std::string &tail, uint64_t size, uint64_t first_line) {
    zudiag_view_report r;
    r.label = "r";
    zudiag_view_log log;
    log.member = "game_logs/Player.log";
    log.tail = tail;
    log.size = size;
    log.whole = true;
    log.first_line = first_line;
    log.tail_mid_line = size > tail.size();
    r.logs.push_back(log);
    return r;
}

TEST(ViewPage, LogsShowTheirNewestPartWithinTheBudget) {
    std::string tail;
    int lines = 0;
    // Whole lines are added until the limit is reached, so the tail may pass it by part of a line,
    // and lines ends up as the number of the newest one.
    while (tail.size() < ZUDIAG_VIEW_LOG_TAIL) {
        tail += "log line " + std::to_string(++lines) + "\n";
    }
    // 10 MiB for the whole log, far more than a page is to show, so the page has to say that
    // something is left out.
    const uint64_t size = 10u << 20;
    for (size_t count : {1, 4}) {
        std::vector<zudiag_view_report> reports(count, report_with_log(tail, size, 5000));
        std::string page = zudiag_view_page(reports);
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
        size_t shown = zudiag_view_log_shown(count);
        EXPECT_NE(page.find("<pre class=\"log\"><i>"), std::string::npos);
        EXPECT_NE(page.find("log line " + std::to_string(lines) + "\n"), std::string::npos)
            << "the newest line is shown";
        EXPECT_EQ(page.find("log line 1\n"), std::string::npos);
        EXPECT_NE(page.find("Showing the newest"), std::string::npos);
        EXPECT_NE(page.find(") are not shown."), std::string::npos);
        // Short lines: their numbers weigh about as much as their text.
        EXPECT_LT(page.size(), count * (shown * 2 + 16384)) << count;
    }
    // A log made of marks is held to the HTML budget of its section.
    std::string escapes(ZUDIAG_VIEW_LOG_TAIL, '\x1b');
    // Each escape byte turns into a mark of 26 characters, a span around ESC, so a limit on the
    // bytes of the log alone would let the HTML grow to 26 times as much.
    std::string page = zudiag_view_page({report_with_log(escapes, escapes.size(), 1)});
    // 65536 is the allowance for the rest of the page, its style and its other sections.
    EXPECT_LT(page.size(), ZUDIAG_VIEW_LOG_SHOWN * ZUDIAG_VIEW_LOG_HTML_FACTOR + 65536);
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
}

TEST(ViewPage, VerdictsGapsAndCutLogsAreSaid) {
    zudiag_view_report r = report_with_log("one\ntwo\n", 8, 1);
    r.has_tracert = true;
    zudiag_view_route route;
    route.ip = "192.0.2.1";
    route.recorded = true;
    // Hop 2 is silent but hop 3 answers, so that gap is no fault. From hop 4 on nothing answers,
    // and the route's own address never appears, so the path counts as silent from hop 4 and the
    // server as not reached.
    for (const char *ip : {"10.0.0.1", "*", "10.0.2.1", "*", "*", "*", "*"}) {
        zudiag_view_hop hop;
        hop.ttl = (double)route.hops.size() + 1;
        hop.ip = ip;
        hop.answered = ip[0] != '*';
        hop.millis = 12;
        route.hops.push_back(hop);
    }
    r.hosts.emplace_back();
    r.hosts.back().name = "game.example.invalid";
    r.hosts.back().routes = {route};
    // The name is that of the log above and the 8 bytes kept are its size, which ties the entry to
    // the log and brings the note that only its newest part was kept.
    r.errors.push_back({"game_logs/Player.log", "", true, 900, 8, ""});
    // With 0 bytes kept the file counts as left out altogether, and the page words it differently
    // from a cut one.
    r.errors.push_back({"game_logs/Huge.log", "", true, 200000000, 0, "reason: too large"});
    std::string page = zudiag_view_page({r});
    EXPECT_NE(page.find("<th>Paths</th><td><span class=\"bad\">1 of 1 server: silent from hop 4 "
                        "(after 10.0.2.1) \xE2\x80\x94 game.example.invalid</span><br><span "
                        "class=\"bad\">0 of 1 server reached</span></td>"),
              std::string::npos);
    EXPECT_NE(page.find("no answer after hop 3 (10.0.2.1)"), std::string::npos);
    EXPECT_NE(page.find("no answer (later hops answer: not a fault)"), std::string::npos);
    EXPECT_NE(page.find("<tr class=\"stop\">"), std::string::npos);
    EXPECT_NE(page.find("<details open><summary class=\"verdict bad\">"), std::string::npos);
    EXPECT_NE(page.find("900 bytes left out, 8 kept"), std::string::npos);
    EXPECT_NE(page.find("game_logs/Huge.log: left out (200000000 bytes) (reason: too large)"),
              std::string::npos);
    EXPECT_NE(page.find("The program kept only the newest part of this file"), std::string::npos);
    EXPECT_EQ(page.find("<section class=\"comparison\">"), std::string::npos);

    // The same report twice is enough for the comparison, which has to come before the first
    // report; with a single report it was absent.
    std::string two = zudiag_view_page({r, r});
    EXPECT_LT(two.find("<section class=\"comparison\">"), two.find("<section class=\"report\""));
    EXPECT_NE(two.find("Where paths go silent"), std::string::npos);
    EXPECT_EQ(viewer_markup_problem(two, zudiag_view_page_style()), "");
}

TEST(ViewPage, WhatSupportNeedsComesFirst) {
    zudiag_view_report r = report_with_log("ok\n[ERROR] first\nfine\nFATAL last\n", 36, 1);
    r.logs[0].error_lines = 1;
    r.logs[0].fatal_lines = 1;
    r.has_tracert = true;
    r.hosts.emplace_back();
    zudiag_view_host &host = r.hosts.back();
    host.name = "game1.example.invalid";
    // The list decides the kind named on the page: GameServers is shown as game server, and
    // ContentDeliveryNetwork further down as content delivery.
    host.list = "GameServers";
    host.region = "eu";
    host.provider = "ExampleHost EU";
    zudiag_view_route route;
    route.ip = "192.0.2.1";
    route.recorded = true;
    // The second hop has the address of the route itself, which is what makes the server count as
    // reached.
    for (int i = 0; i < 2; i++) {
        zudiag_view_hop hop;
        hop.ttl = i + 1;
        hop.ip = i == 0 ? "10.0.0.1" : "192.0.2.1";
        hop.answered = true;
        hop.millis = 20;
        route.hops.push_back(hop);
    }
    // Stands for a time that could not be used: the value is NaN, marked as not valid, and the
    // text from the report is kept so that the page can show it as written.
    route.hops[0].millis = std::nan("");
    route.hops[0].millis_valid = false;
    route.hops[0].millis_text = "1e+300";
    host.routes.push_back(route);
    r.unresolved.push_back({"cdn.example.invalid", "Name or service not known",
                            "ContentDeliveryNetwork", "eu", "", "edge"});
    // This name with this result is expected in the neutral style, not as a failure, since a
    // missing launcher log folder is the usual case.
    r.errors.push_back({"launcher_logs", "00000002", false, 0, 0, ""});
    r.summary.user_id = "player42";
    r.summary.user_id_from_options = true;
    r.members.push_back({});
    r.members.back().name = "../../etc/passwd";
    r.members.back().flags = {"a \"..\" part in the name"};
    r.members.back().odd = true;
    r.event_url = "https://sentry.example.invalid/quendal/diag/events/0123/";
    const std::string page = zudiag_view_page({r});

    // The tampering banner before everything else of the report.
    const size_t banner = page.find("<div class=\"tamper\">");
    ASSERT_NE(banner, std::string::npos);
    EXPECT_LT(banner, page.find("<h3>Summary</h3>"));
    EXPECT_NE(page.find("../../etc/passwd</span>: a &quot;..&quot; part in the name"),
              std::string::npos);
    // Unresolved names are counted beside the paths, each with what the
    // document says of it.
    EXPECT_NE(page.find("<span class=\"ok\">1 of 1 server reached</span><br><span class=\"bad\">"
                        "1 host name did not resolve</span><br><span class=\"bad\">"
                        "cdn.example.invalid (region eu, type edge, content delivery): did not "
                        "resolve (Name or service not known)</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<h4>game1.example.invalid (region eu, ExampleHost EU, game "
                        "server)</h4>"),
              std::string::npos);
    // A number that is none is shown as written, and draws no bar.
    EXPECT_NE(page.find("<span class=\"bad\">invalid:</span> 1e+300"), std::string::npos);
    // The first and the last match being the same place means there is no second full bar: the hop
    // with 20 ms may draw one, the hop without a number may not.
    EXPECT_EQ(page.find("<rect width=\"160\""), page.rfind("<rect width=\"160\""));
    // Log errors: counted, linked, marked.
    EXPECT_NE(page.find("1 FATAL, 1 ERROR lines</span>: <a href=\"#r1-l0-n2\">2</a> <a "
                        "href=\"#r1-l0-n4\">4</a>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"error\" id=\"r1-l0-n2\"><i>2 </i>[ERROR] first</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"fatal\" id=\"r1-l0-n4\">"), std::string::npos);
    // The usual missing launcher is said, not raised.
    EXPECT_NE(page.find("<span class=\"none\">launcher_logs (result 00000002): no launcher log "
                        "folder, the usual case</span>"),
              std::string::npos);
    EXPECT_NE(page.find("player42 (from the options)"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"https://sentry.example.invalid/quendal/diag/events/0123/\">"),
              std::string::npos);
    // Everything wraps.
    EXPECT_NE(zudiag_view_page_style().find("overflow-wrap:anywhere}"), std::string::npos);

    // Every text the page adds itself passes the markup check too: more odd
    // members than the banner names, names from the diagnostic log.
    r.event_url.clear();
    for (int i = 0; i < 24; i++) {
        r.members.push_back(r.members.back());
    }
    r.unresolved_from_log = true;
    r.ping_driver = true;
    const std::string two = zudiag_view_page({r, r});
    // The first odd member and its 24 copies make 25; the banner names 20 of them and counts the
    // other 5.
    EXPECT_NE(two.find("<li>and 5 more (see the members of the archive)</li>"), std::string::npos);
    EXPECT_EQ(viewer_markup_problem(two, zudiag_view_page_style()), "");
}

// Checks the share of a log by arithmetic alone, without drawing a page, so that even 100000
// reports can be tried.
TEST(ViewPage, APageOfManyReportsKeepsItsLogsWithinItsBudget) {
    EXPECT_EQ(zudiag_view_log_shown(1), ZUDIAG_VIEW_LOG_SHOWN);
    EXPECT_EQ(zudiag_view_log_shown(16), ZUDIAG_VIEW_LOG_SHOWN_LEAST);
    for (size_t reports : {1, 2, 16, 100, 1000, 100000}) {
        // The bound is the larger of two sums: the page's budget for logs, and the floor for each
        // log of each report. A page of very many reports may therefore pass the budget, but by no
        // more than the floor accounts for.
        EXPECT_LE(
            zudiag_view_log_shown(reports) * reports * (ZUDIAG_VIEW_LOGS_MAX + 1),
            std::max<size_t>(ZUDIAG_VIEW_PAGE_LOG_SHOWN,
                             ZUDIAG_VIEW_LOG_SHOWN_FLOOR * reports * (ZUDIAG_VIEW_LOGS_MAX + 1)))
            << reports;
    }
}

} // namespace
