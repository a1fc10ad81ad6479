// Route verdicts (where answers stop and never come back; silent middle hops
// are gaps, not faults) and the comparison of several reports.
#include "viewer/view_comparison.h"
#include "viewer/view_routes.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <tuple>
#include <vector>

namespace {

// A route to ip whose hops answer from the given addresses ("*": silent).
zudiag_view_route route(const std::string &ip, const std::vector<std::string> &answers) {
    // Hop i gets number i + 1 and, if it answered, 10 ms times that number, so the texts expected
    // below follow from the list: three answers end at 30 ms. An empty list gives a recorded route
    // without hops.
    zudiag_view_route r;
    r.ip = ip;
    r.ipv6 = ip.find(':') != std::string::npos;
    r.recorded = true;
    for (size_t i = 0; i < answers.size(); i++) {
        zudiag_view_hop hop;
        hop.ttl = (double)(i + 1);
        hop.ip = answers[i];
        hop.answered = answers[i] != "*";
        hop.millis = hop.answered ? 10.0 * (double)(i + 1) : 0;
        r.hops.push_back(hop);
    }
    return r;
}

TEST(ViewRoutes, VerdictSaysWhereAnswersStop) {
    struct Case {
        zudiag_view_route route;
        int state;
        std::string text;
    };
    zudiag_view_route left_out = route("192.0.2.9", {});
    left_out.budget_left_out = true;
    // Silent hops on the way still count, so the target in fourth place gives 4 hops and 40 ms. A
    // zone such as %eth0 is ignored when the answer is matched with the target. Silence at the end
    // names the last hop that answered, and a route that ends on an answer from another address is
    // not reached rather than silent.
    const Case cases[] = {
        {route("192.0.2.1", {"10.0.0.1", "10.0.1.1", "192.0.2.1"}), ZUDIAG_VIEW_REACHED,
         "reached in 3 hops, 30 ms"},
        {route("192.0.2.1", {"192.0.2.1"}), ZUDIAG_VIEW_REACHED, "reached in 1 hop, 10 ms"},
        {route("192.0.2.1", {"10.0.0.1", "*", "*", "192.0.2.1"}), ZUDIAG_VIEW_REACHED,
         "reached in 4 hops, 40 ms"},
        {route("fe80::1%eth0", {"fe80::1"}), ZUDIAG_VIEW_REACHED, "reached in 1 hop, 10 ms"},
        {route("192.0.2.1", {"10.0.0.1", "10.0.1.1", "*", "*", "*", "*"}), ZUDIAG_VIEW_SILENT_AFTER,
         "no answer after hop 2 (10.0.1.1)"},
        {route("192.0.2.1", {"10.0.0.1", "*", "10.0.2.1", "*", "*", "*", "*"}),
         ZUDIAG_VIEW_SILENT_AFTER, "no answer after hop 3 (10.0.2.1)"},
        {route("192.0.2.1", {"*", "*", "*", "*"}), ZUDIAG_VIEW_NO_ANSWER,
         "no answer from any of 4 hops"},
        {route("192.0.2.1", {"10.0.0.1", "10.0.0.2"}), ZUDIAG_VIEW_NOT_REACHED,
         "not reached in 2 hops: the last answer came from 10.0.0.2"},
        {route("192.0.2.8", {}), ZUDIAG_VIEW_NOT_MEASURED, "not measured: no hop recorded"},
        {left_out, ZUDIAG_VIEW_LEFT_OUT, "not measured: the run's time budget left it out"},
    };
    for (const Case &c : cases) {
        zudiag_view_verdict verdict = zudiag_view_route_verdict(c.route);
        EXPECT_EQ(verdict.state, c.state) << c.text;
        EXPECT_EQ(zudiag_view_verdict_text(verdict), c.text);
    }
}

TEST(ViewRoutes, SilentMiddleHopsAreGaps) {
    // Hop 2 is silent but hop 3 answers after it, so it is a gap. Hops 4 and 5 are silent with no
    // answer behind them: the route stops there, so they are not gaps.
    zudiag_view_route r = route("192.0.2.1", {"10.0.0.1", "*", "10.0.2.1", "*", "*"});
    std::vector<bool> gaps;
    for (size_t i = 0; i < r.hops.size(); i++) {
        gaps.push_back(zudiag_view_hop_is_gap(r, i));
    }
    EXPECT_EQ(gaps, (std::vector<bool>{false, true, false, false, false}));
}

TEST(ViewRoutes, NumbersFromAReportAreShownSafely) {
    EXPECT_EQ(zudiag_view_number_text(23), "23");
    EXPECT_EQ(zudiag_view_number_text(0.5), "0.5");
    EXPECT_EQ(zudiag_view_number_text(1e300), "?");
    EXPECT_EQ(zudiag_view_number_text(0.0 / 0.0), "?");
}

TEST(ViewRoutes, PlayersArePutInTheirNetworksPrefix) {
    // IPv4 is cut to its first three numbers and IPv6 to its first three groups. The flag must
    // agree with the text: an IPv4 address passed as IPv6 gives an empty prefix, as does malformed
    // text.
    EXPECT_EQ(zudiag_view_address_prefix("203.0.113.77", false), "203.0.113.0/24");
    EXPECT_EQ(zudiag_view_address_prefix("2001:db8:1:2::5", true), "2001:db8:1::/48");
    EXPECT_EQ(zudiag_view_address_prefix("203.0.113.77", true), "");
    EXPECT_EQ(zudiag_view_address_prefix("", false), "");
    EXPECT_EQ(zudiag_view_address_prefix("<script>", false), "");
    EXPECT_EQ(zudiag_view_address_prefix(std::string(200, '1'), true), "");
}

zudiag_view_report report(const std::string &ipv4, std::vector<zudiag_view_route> routes,
                          bool damaged = false) {
    zudiag_view_report r;
    r.label = ipv4;
    r.summary.public_ipv4 = ipv4;
    r.damaged = damaged;
    r.hosts.emplace_back();
    r.hosts.back().name = "Game.Example.invalid";
    r.hosts.back().routes = std::move(routes);
    return r;
}

TEST(ViewRoutes, ComparisonPutsTheWorstFirstAndFindsWherePathsGoSilent) {
    const zudiag_view_route reached = route("192.0.2.1", {"10.0.0.1", "192.0.2.1"});
    const zudiag_view_route silent = route("192.0.2.1", {"10.0.0.1", "10.9.9.9", "*", "*"});
    const zudiag_view_route unmeasured = route("192.0.2.1", {});
    std::vector<zudiag_view_outline> outlines;
    const std::vector<zudiag_view_report> reports = {
        report("203.0.113.5", {reached}),
        report("203.0.113.6", {silent}),
        report("198.51.100.1", {reached}, true),
        report("203.0.113.7", {silent, silent}),
        report("", {unmeasured}),
    };
    // Outlines keep the order of the reports, so the expected orders below hold places in this
    // list, counted from 0.
    for (size_t i = 0; i < reports.size(); i++) {
        outlines.push_back(zudiag_view_make_outline(reports[i], i + 1));
    }
    // The name is changed in the outline before the tallies run, so a single row for the host
    // shows that spellings differing in case are merged; the row keeps the first spelling.
    outlines[4].routes[0].host = "game.example.INVALID"; // letter case does not matter

    std::vector<size_t> order = zudiag_view_worst_first(outlines);
    // Two silent paths rank before one, then the damaged report, then the one with nothing
    // measured, and the clean one last.
    EXPECT_EQ(order, (std::vector<size_t>{3, 1, 2, 4, 0}));

    std::vector<zudiag_view_host_tally> hosts = zudiag_view_tally_hosts(outlines);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].host, "Game.Example.invalid");
    EXPECT_EQ(hosts[0].measured, 4u);
    EXPECT_EQ(hosts[0].reached, 2u);

    std::vector<zudiag_view_silence> silences = zudiag_view_tally_silences(outlines);
    ASSERT_EQ(silences.size(), 1u);
    EXPECT_EQ(silences[0].prefix, "203.0.113.0/24");
    EXPECT_EQ(silences[0].router, "10.9.9.9");
    EXPECT_EQ(silences[0].paths, 3u);
    EXPECT_EQ(silences[0].reports, 2u);
}

TEST(ViewRoutes, EachFamilyOfAHostIsTalliedApartWithItsRegion) {
    // IPv4 gets through, IPv6 dies at hop 1: the host is not simply "reached".
    zudiag_view_route v6 = route("2001:db8::1", {"fe80::1", "*", "*", "*", "*"});
    v6.ipv6 = true;
    zudiag_view_report r = report("203.0.113.5", {route("192.0.2.1", {"192.0.2.1"}), v6});
    r.hosts[0].region = "eu";
    r.hosts[0].provider = "ExampleHost EU";
    std::vector<zudiag_view_host_tally> hosts =
        zudiag_view_tally_hosts({zudiag_view_make_outline(r, 1)});
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_TRUE(hosts[0].ipv6);
    EXPECT_EQ(hosts[0].reached, 0u);
    EXPECT_EQ(hosts[0].measured, 1u);
    EXPECT_EQ(hosts[0].region, "eu");
    EXPECT_EQ(hosts[0].provider, "ExampleHost EU");
    EXPECT_FALSE(hosts[1].ipv6);
    EXPECT_EQ(hosts[1].reached, 1u);
}

TEST(ViewRoutes, TheUsualMissingLauncherIsNoFailureAndUnresolvedNamesCount) {
    zudiag_view_report usual = report("203.0.113.5", {});
    usual.errors.push_back({"launcher_logs", "00000002", false, 0, 0, ""});
    // Both copies keep the usual launcher error, so the one failure expected for the second report
    // comes from the added error alone.
    zudiag_view_report failed = usual;
    failed.errors.push_back({"tarrowind_logs", "00000003", false, 0, 0, ""});
    zudiag_view_report unresolved = usual;
    unresolved.unresolved.push_back(
        {"game2.example.invalid", "Name or service not known", "", "", "", ""});
    std::vector<zudiag_view_outline> outlines = {zudiag_view_make_outline(usual, 1),
                                                 zudiag_view_make_outline(failed, 2),
                                                 zudiag_view_make_outline(unresolved, 3)};
    EXPECT_EQ(outlines[0].failures, 0u);
    EXPECT_EQ(outlines[1].failures, 1u);
    EXPECT_EQ(outlines[2].unresolved, 1u);
    EXPECT_EQ(zudiag_view_worst_first(outlines), (std::vector<size_t>{2, 1, 0}));
}

// A reached route whose verdict names problems: (kind, from_hop, size) each;
// none: "ok".
zudiag_view_route judged(const std::vector<std::tuple<std::string, double, double>> &problems) {
    zudiag_view_route r = route("192.0.2.1", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.0.2.1"});
    r.given.present = true;
    r.given.has_problems = true;
    // The first problem gives the whole route its kind, so the order in which a caller lists them
    // matters.
    r.given.kind = problems.empty() ? "ok" : std::get<0>(problems[0]);
    for (const auto &[kind, hop, size] : problems) {
        zudiag_view_given_problem p;
        p.kind = kind;
        p.from_hop = hop;
        // The size fills both the loss and the distance between p50 and p95, so the helper need
        // not branch on the kind: 90 means 90 percent loss and a p95 of 110 ms over a p50 of 20.
        p.loss_percent = size;
        p.p50_ms = 20;
        p.p95_ms = 20 + size;
        r.given.problems.push_back(p);
    }
    return r;
}

TEST(ViewRoutes, ComparisonTakesEachReportsWorstProblemSpikesCountedLikeLoss) {
    // The report at index 3 has a largest spike of 80 against 90 at index 1, yet it ranks higher
    // because both its routes are affected. Index 2 leads with a loss of only 5 percent.
    const std::vector<zudiag_view_report> reports = {
        report("203.0.113.5", {judged({}), judged({})}),
        report("203.0.113.6", {judged({}), judged({{"spikes", 3, 90}})}),
        report("203.0.113.7", {judged({{"loss", 2, 5}, {"spikes", 3, 60}}), judged({})}),
        report("203.0.113.8", {judged({{"spikes", 2, 80}}), judged({{"spikes", 2, 70}})}),
        report("203.0.113.9", {}),
    };
    std::vector<zudiag_view_outline> outlines;
    for (size_t i = 0; i < reports.size(); i++) {
        outlines.push_back(zudiag_view_make_outline(reports[i], i + 1));
    }
    // Loss before spikes, more spikes before fewer, the clean one and the empty one last.
    EXPECT_EQ(zudiag_view_worst_first(outlines), (std::vector<size_t>{2, 3, 1, 0, 4}));
    struct Cell {
        size_t report;
        std::string html;
    };
    // A report without routes gets an empty cell instead of "none", which is kept for routes that
    // were judged and found without problems.
    const Cell cells[] = {
        {0, "<span class=\"ok\">none</span>"},
        {1, "<span class=\"mid\">delay spikes from hop 3 (10.0.0.3): 1 of 2 addresses</span>"},
        {2, "<span class=\"bad\">loss from hop 2 (10.0.0.2): 1 of 2 addresses</span>"},
        {3, "<span class=\"mid\">delay spikes from hop 2 (10.0.0.2): 2 of 2 addresses</span>"},
        {4, ""},
    };
    for (const Cell &c : cells) {
        std::string out;
        zudiag_view_render_worst_cell(out, outlines[c.report]);
        EXPECT_EQ(out, c.html) << c.report;
    }
    std::vector<zudiag_view_loss_start> starts = zudiag_view_tally_loss_starts(outlines, true);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].router, "10.0.0.3") << "two reports";
    EXPECT_EQ(starts[0].reports, 2u);
    EXPECT_EQ(starts[1].router, "10.0.0.2");
    EXPECT_EQ(starts[1].paths, 2u);
    std::string comparison;
    zudiag_view_render_comparison(comparison, outlines);
    EXPECT_NE(comparison.find("<h3>Where delay spikes start</h3>"), std::string::npos);
    EXPECT_NE(comparison.find("<th>worst problem</th>"), std::string::npos);
}

TEST(ViewRoutes, HopNumbersOutOfOrderCountForNothing) {
    zudiag_view_route r =
        route("192.0.2.1", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "192.0.2.1"});
    // The last hop claims number 9 but sits fifth, so a verdict that used hop numbers would not
    // give 5. The route is built by hand here, so the two flags have to be set along with the
    // numbers.
    r.hops[1].ttl = std::nan("");
    r.hops[1].ttl_valid = false;
    r.hops[2].ttl = 3;
    r.hops[4].ttl = 9;
    r.numbering_bad = true;
    zudiag_view_verdict v = zudiag_view_route_verdict(r);
    EXPECT_EQ(v.state, ZUDIAG_VIEW_REACHED);
    EXPECT_EQ(v.hops, 5) << "counted by place";
}

} // namespace
