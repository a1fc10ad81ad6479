// Path quality on the page: the report's verdict first, the hops' statistics
// with loss marked only where it carries on, the destination's round trips as
// a chart whose every number is checked, and where loss starts across reports.
#include "viewer/view_page.h"
#include "viewer/view_quality.h"
#include "viewer/view_reader.h"

#include "../fuzz/viewer_markup.h"
#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// One address with statistics per hop, hop 2 limiting its own answers, loss
// from hop 3 on, and a series with answers, losses and numbers not to believe.
const std::string kQualityTracert = R"({"servers": {"eu1.example.invalid": {
  "addresses": [{"ip": "192.0.2.10", "family": "ipv4"}, {"ip": "192.0.2.11", "family": "ipv4"}],
  "region": "eu-west",
  "192.0.2.10": {
    "traceroute": [
      {"ttl": 1, "ip": "192.168.1.1", "roundtrip_millis": 1, "sent": 20, "received": 20,
       "best_ms": 0.5, "avg_ms": 0.75, "worst_ms": 1.25, "stdev_ms": 0.1},
      {"ttl": 2, "ip": "10.0.1.1", "roundtrip_millis": 5, "sent": 20, "received": 10,
       "best_ms": 4, "avg_ms": 5, "worst_ms": 6, "stdev_ms": 0.5, "limits_answers": true},
      {"ttl": 3, "ip": "10.0.8.2", "roundtrip_millis": 9, "sent": 20, "received": 17,
       "best_ms": 8, "avg_ms": 9, "worst_ms": 1e308, "stdev_ms": -3},
      {"ttl": 4, "ip": "192.0.2.10", "roundtrip_millis": 12, "sent": 20, "received": 17,
       "best_ms": "<b>", "avg_ms": 12.25, "worst_ms": 30, "stdev_ms": 2}],
    "quality": {"sent": 8, "received": 5, "best_ms": 10, "p50_ms": 12, "p95_ms": 28,
                "worst_ms": 30, "jitter_ms": 1.5,
                "series_ms": [12, null, 14.5, 1e300, -5, "x", 30, 11]},
    "verdict": {"kind": "loss", "from_hop": 3, "loss_percent": 15, "loss_ci95": [5.5, 35],
                "text": "Packets are lost from hop 3 (10.0.8.2) <on>."}},
  "192.0.2.11": {"traceroute": [],
                 "verdict": {"kind": "not_measured", "text": "The time budget ran out."}}}}})";

// Unlike a reader that insists on a clean result, this one does not look at what the reader
// complains of, so a test must check the fields it depends on. The log becomes a second member of
// the archive only when it has text.
zudiag_view_report read_tracert(const std::string &tracert, const std::string &log = "") {
    zudiag_view_report r;
    r.label = "quality";
    std::vector<QdtTarMember> members = {{"tracert.json", tracert}};
    if (!log.empty()) {
        members.push_back({"QuendalDiagTool.log", log});
    }
    zudiag_view_read_report(qdt_make_tar(members), &r);
    return r;
}

// The table row of a hop: from its "<tr" to its "</tr>".
std::string row_of(const std::string &page, const std::string &address) {
    // The address must be the last thing in its cell. A router labelled as limiting its answers
    // has text after it and cannot be found this way, so its row is cut out by hop number instead.
    size_t at = page.find(address + "</td>");
    EXPECT_NE(at, std::string::npos) << address;
    size_t start = page.rfind("<tr", at);
    return page.substr(start, page.find("</tr>", at) - start);
}

// Returns the first chart of the page, without its closing tag. The class in the search keeps
// other drawings out.
std::string chart_of(const std::string &page) {
    size_t start = page.find("<svg class=\"series\"");
    EXPECT_NE(start, std::string::npos);
    return page.substr(start, page.find("</svg>", start) - start);
}

} // namespace

TEST(ViewQuality, MembersAreReadBesideTheHops) {
    zudiag_view_report r = read_tracert(kQualityTracert);
    ASSERT_EQ(r.hosts.size(), 1u);
    ASSERT_EQ(r.hosts[0].routes.size(), 2u);
    const zudiag_view_route &route = r.hosts[0].routes[0];
    ASSERT_EQ(route.hops.size(), 4u);
    EXPECT_TRUE(route.hops[0].has_stats);
    // 10 of 20 probes answered, the 50 % loss that the page must show without marking it.
    EXPECT_EQ(route.hops[1].received, 10);
    EXPECT_TRUE(route.hops[1].limits_answers);
    // The member is missing at this hop, and missing has to read as false.
    EXPECT_FALSE(route.hops[2].limits_answers);
    EXPECT_TRUE(std::isnan(route.hops[3].best_ms)) << "a text is not a number";
    EXPECT_TRUE(route.given.present);
    EXPECT_EQ(route.given.kind, "loss");
    EXPECT_EQ(route.given.from_hop, 3);
    // The second number of "loss_ci95"; the interval [5.5, 35] is split into a low and a high end.
    EXPECT_EQ(route.given.ci_high, 35);
    // Entries that are no number keep their place. Dropping them would move every later round trip
    // to an earlier position in the chart.
    ASSERT_EQ(route.quality.series_ms.size(), 8u);
    EXPECT_TRUE(std::isnan(route.quality.series_ms[1]));
    EXPECT_TRUE(std::isnan(route.quality.series_ms[5]));
    EXPECT_FALSE(route.budget_left_out);
    // This address has no hops beside its "not_measured". The same kind beside hops means
    // something else, as a later test shows.
    EXPECT_TRUE(r.hosts[0].routes[1].budget_left_out) << "the verdict says not measured";
}

TEST(ViewQuality, LeftOutComesFromTheVerdictOrAnEmptyListNotFromTheLog) {
    // Without verdicts: an empty list was left out, a list with hops was not,
    // whatever the diagnostic log says.
    const std::string tracert = qdt_make_tracert(
        "game.example.invalid", {{"192.0.2.7", "ipv4", {"10.0.0.1"}}, {"192.0.2.8", "ipv4", {}}});
    zudiag_view_report r = read_tracert(tracert, "tracert_proc: time budget spent, 192.0.2.7 "
                                                 "not measured\n");
    ASSERT_EQ(r.hosts[0].routes.size(), 2u);
    EXPECT_FALSE(r.hosts[0].routes[0].budget_left_out);
    EXPECT_TRUE(r.hosts[0].routes[1].budget_left_out);
    const std::string page = zudiag_view_page({r});
    // The apostrophe in "run's" reaches the page escaped, so the search has to use &#39; as well.
    EXPECT_NE(page.find("192.0.2.8</span>: not measured: the run&#39;s time budget left it out"),
              std::string::npos);
}

TEST(ViewQuality, ReachedWithTooFewProbesIsNotLeftOutByTheBudget) {
    // "not_measured" beside hops: the path was traced, its loss could not be
    // told; "ok" keeps what the hops show.
    const std::string tracert = R"({"servers": {"game.example.invalid": {
      "addresses": [{"ip": "192.0.2.7", "family": "ipv4"}, {"ip": "192.0.2.8", "family": "ipv4"}],
      "192.0.2.7": {"traceroute": [{"ttl": 1, "ip": "192.0.2.7", "roundtrip_millis": 1}],
                    "verdict": {"kind": "not_measured", "text": "Too few probes."}},
      "192.0.2.8": {"traceroute": [{"ttl": 1, "ip": "192.0.2.8", "roundtrip_millis": 1}],
                    "verdict": {"kind": "ok", "text": "No loss."}}}}})";
    zudiag_view_report r = read_tracert(tracert);
    ASSERT_EQ(r.hosts[0].routes.size(), 2u);
    EXPECT_FALSE(r.hosts[0].routes[0].budget_left_out);
    const std::string page = zudiag_view_page({r});
    // Searches the whole page, so neither address may be blamed on the budget anywhere on it.
    EXPECT_EQ(page.find("time budget"), std::string::npos);
    // The hop at ttl 1 is the address itself, hence reached in 1 hop. The verdict only adds the
    // remark about the probes.
    EXPECT_NE(
        page.find("192.0.2.7</span>: reached in 1 hop, 1 ms (too few probes to tell its loss)"),
        std::string::npos);
    EXPECT_NE(page.find("192.0.2.8</span>: reached in 1 hop, 1 ms, no loss that carries on"),
              std::string::npos);
}

TEST(ViewQuality, VerdictFirstThenTheTableWithLossMarkedWhereItCarriesOn) {
    zudiag_view_report r = read_tracert(kQualityTracert);
    const std::string page = zudiag_view_page({r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    // The 15 % is the verdict's own figure and agrees with the hop, where 3 of 20 probes are
    // missing. The block is open without a click because the path has a problem, and the "<on>" in
    // the report's sentence must arrive escaped.
    EXPECT_NE(page.find("<details open><summary class=\"verdict bad\"><span class=\"mono\">"
                        "192.0.2.10</span>: loss from hop 3: 15 % of probes lost (95 %: 5.5 to "
                        "35 %)</summary>\n<p>Packets are lost from hop 3 (10.0.8.2) &lt;on&gt;."
                        "</p>"),
              std::string::npos);
    EXPECT_NE(page.find("<th class=\"n\">loss %</th><th class=\"n\">best</th><th class=\"n\">"
                        "average</th><th class=\"n\">worst</th><th class=\"n\">deviation</th>"),
              std::string::npos);
    // Before the hop where it starts: shown, not marked.
    EXPECT_EQ(row_of(page, "192.168.1.1"),
              "<tr><td class=\"n\">1</td><td class=\"mono\">192.168.1.1</td><td class=\"n\">20"
              "</td><td class=\"n\">0</td><td class=\"n\">0.5</td><td class=\"n\">0.8</td>"
              "<td class=\"n\">1.2</td><td class=\"n\">0.1</td>");
    // A router that limits its answers: labelled, its 50 % not marked.
    const std::string limiting = page.substr(page.find("<tr><td class=\"n\">2</td>"), 400);
    // The label is what explains a high loss at a router that the later hops do not share.
    EXPECT_NE(limiting.find("(limits its own answers: its loss does not carry on)"),
              std::string::npos);
    // The plain class "n" is the point here: (20 - 10) / 20 is the highest loss in the table, yet
    // "bad" must not appear on it.
    EXPECT_NE(limiting.find("<td class=\"n\">50</td>"), std::string::npos);
    // From the hop where it starts: marked; numbers out of range left empty.
    EXPECT_EQ(row_of(page, "10.0.8.2"),
              "<tr class=\"stop\"><td class=\"n\">3</td><td class=\"mono\">10.0.8.2</td>"
              "<td class=\"n\">20</td><td class=\"n bad\">15</td><td class=\"n\">8.0</td>"
              "<td class=\"n\">9.0</td><td class=\"n\"></td><td class=\"n\"></td>");
    // The best time is the text "<b>", so its cell stays empty but is still written, or the
    // columns after it would shift. The average 12.25 lies exactly between two tenths and is
    // expected as 12.2, rounded to the even digit.
    EXPECT_NE(row_of(page, "192.0.2.10")
                  .find("<td class=\"n bad\">15</td><td class=\"n\"></td>"
                        "<td class=\"n\">12.2</td>"),
              std::string::npos);
    EXPECT_NE(page.find("192.0.2.11</span>: not measured: the run&#39;s time budget left it out"),
              std::string::npos);
    // The ticket's text says the same.
    EXPECT_NE(page.find("  eu1.example.invalid 192.0.2.10 (region eu-west): loss from hop 3: 15 % "
                        "of probes lost"),
              std::string::npos);
}

TEST(ViewQuality, ChartDrawsOnlyNumbersItChecked) {
    zudiag_view_report r = read_tracert(kQualityTracert);
    const std::string chart = chart_of(zudiag_view_page({r}));
    // Every attribute value is a whole number inside the drawing, or a constant.
    std::regex attribute("([a-zA-Z0-9-]+)=\"([^\"]*)\"");
    // Counts the checked attributes, because a chart without any would pass the loop untested.
    size_t numbers = 0;
    // The iterator keeps referring to both the chart and the pattern, so both are named variables
    // that outlive the loop.
    for (auto it = std::sregex_iterator(chart.begin(), chart.end(), attribute);
         it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        const std::string value = (*it)[2];
        // These hold words, colours or several numbers and are skipped; any other attribute, even
        // a new one, has to pass the number check.
        if (name == "class" || name == "fill" || name == "stroke" || name == "viewBox") {
            continue;
        }
        // One to four digits leave no room for a sign, a point or an exponent, so -5 or 1e300
        // cannot slip through. It also makes sure that std::stoi below can convert the value.
        ASSERT_TRUE(std::regex_match(value, std::regex("[0-9]{1,4}"))) << name << "=" << value;
        // 6000 is the right edge: of eight entries the last lies at 7/7 of the width, and the one
        // before it at 6/7, rounded to 5143.
        EXPECT_LE(std::stoi(value), 6000) << name;
        numbers++;
    }
    EXPECT_GT(numbers, 20u);
    // 30 -> 11 is a line, 12 and 14.5 alone between losses are dots; 1e300,
    // -5, "x" and the null are marks of probes without a believable answer.
    auto count = [&chart](const std::string &what) {
        size_t n = 0;
        for (size_t at = chart.find(what); at != std::string::npos; at = chart.find(what, at + 1)) {
            n++;
        }
        return n;
    };
    // A line needs two believable neighbours, and only the last two entries are such a pair. With
    // 30 ms at the top, 11 ms lies at y 760, which is 19/30 of a height of 1200.
    EXPECT_EQ(count("<line "), 1u);
    // One mark each for entries 1, 3, 4 and 5 of the series, counted from 0.
    EXPECT_EQ(count("fill=\"#c62828\""), 4u);
    EXPECT_EQ(count("<circle "), 2u);
    // The top of the chart is the largest believable round trip, 30 ms: y 0.
    EXPECT_NE(chart.find("x1=\"5143\" y1=\"0\" x2=\"6000\" y2=\"760\""), std::string::npos)
        << chart;
}

TEST(ViewQuality, SeriesIsCappedAndAHostileOneStaysInItsBox) {
    std::string series;
    for (int i = 0; i < 700; i++) {
        // Repeats a lost probe, a round trip close to zero and 7 ms, so each gap is followed by
        // two neighbours whose heights lie far apart.
        series += (i ? "," : "") + std::string(i % 3 == 0 ? "null" : i % 3 == 1 ? "1e-300" : "7");
    }
    const std::string tracert = R"({"servers": {"h": {"192.0.2.1": {"traceroute": [],
        "quality": {"series_ms": [)" +
                                series + R"(], "p50_ms": "<x>", "jitter_ms": 1e999}}}}})";
    zudiag_view_report r = read_tracert(tracert);
    ASSERT_EQ(r.hosts[0].routes.size(), 1u);
    EXPECT_EQ(r.hosts[0].routes[0].quality.series_ms.size(), ZUDIAG_VIEW_SERIES_MAX);
    // 700 entries less the 100 left out make 600 kept; the note on the page must give the same
    // 100.
    EXPECT_EQ(r.hosts[0].routes[0].quality.series_left_out, 100u);
    const std::string page = zudiag_view_page({r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    EXPECT_NE(page.find("100 more round trips are in the report but not shown"), std::string::npos);
    // The median is the text "<x>" and the jitter 1e999 is beyond what a double holds, so the page
    // leaves out both words and not just their values.
    EXPECT_EQ(page.find("median"), std::string::npos);
    EXPECT_EQ(page.find("jitter"), std::string::npos);
}

TEST(ViewQuality, WithoutTheMembersThePageIsAsBefore) {
    const std::string tracert =
        qdt_make_tracert("game.example.invalid", {{"192.0.2.7", "ipv4", {"10.0.0.1", "*"}}});
    const std::string page = zudiag_view_page({read_tracert(tracert)});
    // Hop 2 is "*", so the line names hop 1 as the last that answered.
    EXPECT_NE(page.find("no answer after hop 1 (10.0.0.1)"), std::string::npos);
    EXPECT_EQ(page.find("loss %"), std::string::npos);
    EXPECT_EQ(page.find("<svg class=\"series\""), std::string::npos);
}

TEST(ViewQuality, LossStartsAreCountedAcrossReports) {
    // std::to_string writes the hop as "2.000000", which must still be read as hop 2. The verdict
    // has no percentage, as the count needs only the hop and the router there.
    auto lossy = [](const std::string &router, double from_hop) {
        return read_tracert(R"({"servers": {"h": {"192.0.2.1": {"traceroute": [
            {"ttl": 1, "ip": "192.168.1.1"}, {"ttl": 2, "ip": ")" +
                            router + R"("}, {"ttl": 3, "ip": "192.0.2.1"}],
            "verdict": {"kind": "loss", "from_hop": )" +
                            std::to_string(from_hop) + "}}}}}");
    };
    // Four reports lose from hop 2, at three different routers, one of them silent. The fifth
    // loses from hop 3, at a router already seen.
    std::vector<zudiag_view_report> reports = {lossy("10.0.8.2", 2), lossy("10.0.9.9", 2),
                                               lossy("10.0.8.2", 2), lossy("*", 2),
                                               read_tracert(kQualityTracert)};
    std::vector<zudiag_view_outline> outlines;
    for (size_t i = 0; i < reports.size(); i++) {
        // The second argument numbers the reports from 1.
        outlines.push_back(zudiag_view_make_outline(reports[i], i + 1));
    }
    std::vector<zudiag_view_loss_start> starts = zudiag_view_tally_loss_starts(outlines);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0].router, "10.0.8.2");
    EXPECT_EQ(starts[0].reports, 3u) << "two reports and the one whose loss starts at hop 3";
    EXPECT_EQ(starts[1].reports, 1u);
    const std::string page = zudiag_view_page(reports);
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    EXPECT_NE(page.find("<h3>Where loss starts</h3>"), std::string::npos);
    // The 5 counts all reports given to the page, also those whose loss starts elsewhere.
    EXPECT_NE(page.find("10.0.8.2</td><td class=\"n\">3</td><td class=\"n\">3 of 5</td>"),
              std::string::npos);
    // The "*" is put into words, as there is no address to name.
    EXPECT_NE(page.find("a hop that did not answer"), std::string::npos);
}

TEST(ViewQuality, DelaySpikesAreAProblemOfTheirOwnColourMarkedWhereTheyStart) {
    // Spikes alone: orange, open, their figures in the line and the report's
    // sentence under it; the worst round trips marked from hop 3, no loss marked.
    std::string tracert = kQualityTracert;
    const std::string loss = R"("kind": "loss", "from_hop": 3, "loss_percent": 15)";
    // If the fixture changes and the text is not found, replace() throws for the position npos, so
    // the test cannot go on with an unchanged report.
    tracert.replace(tracert.find(loss), loss.size(),
                    R"("kind": "spikes", "from_hop": 3, "loss_percent": 0, "problems": [
                      {"kind": "spikes", "from_hop": 3, "p50_ms": 12, "p95_ms": 98.5,
                       "worst_ms": 131, "slow_probes": 9, "probes": 88, "text": "<on>"}])");
    const std::string sentence = "Packets are lost from hop 3 (10.0.8.2) <on>.";
    tracert.replace(tracert.find(sentence), sentence.size(), "Delay spikes from hop 3 <on>.");
    zudiag_view_report r = read_tracert(tracert);
    std::string page = zudiag_view_page({r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    // The figures come from the entry in "problems": its 95th percentile of 98.5 ms is shown here,
    // not the 28 ms of the quality block. The colour is "mid" and not "bad" because no loss is
    // listed.
    EXPECT_NE(page.find("<details open><summary class=\"verdict mid\"><span class=\"mono\">"
                        "192.0.2.10</span>: delay spikes from hop 3: 9 of 88 replies more than 50 "
                        "ms above the median of 12.0 ms (95th percentile 98.5 ms)</summary>\n<p>"
                        "Delay spikes from hop 3 &lt;on&gt;.</p>"),
              std::string::npos);
    // This hop still answered just 17 of 20 probes. The marking follows the verdict, which no
    // longer speaks of loss, and not the hop's own count.
    EXPECT_EQ(row_of(page, "10.0.8.2").find("bad"), std::string::npos);
    EXPECT_EQ(row_of(page, "192.168.1.1").find("mid"), std::string::npos) << "before hop 3";
    EXPECT_NE(row_of(page, "10.0.8.2").find("<td class=\"n mid\"></td>"), std::string::npos)
        << "a worst round trip not believed stays blank, in its place";
    EXPECT_NE(row_of(page, "192.0.2.10").find("<td class=\"n mid\">30.0</td>"), std::string::npos);

    // Loss and spikes at once: red, both named; the hop table marks both.
    tracert = kQualityTracert;
    const std::string sentence_end = "\"text\": \"Packets are lost from hop 3 (10.0.8.2) <on>.\"";
    tracert.replace(tracert.find(sentence_end), sentence_end.size(),
                    sentence_end + R"(, "problems": [{"kind": "loss", "from_hop": 3,
                      "loss_percent": 15}, {"kind": "spikes", "from_hop": 4, "p50_ms": 12,
                      "p95_ms": 70, "slow_probes": 4, "probes": 17}])");
    page = zudiag_view_page({read_tracert(tracert)});
    // The loss entry in the list has no interval, so the one shown is the verdict's own. Loss is
    // the worse kind: it comes first and decides the colour.
    EXPECT_NE(page.find("<summary class=\"verdict bad\"><span class=\"mono\">192.0.2.10</span>: "
                        "loss from hop 3: 15 % of probes lost (95 %: 5.5 to 35 %); delay spikes "
                        "from hop 4: 4 of 17 replies more than 50 ms above the median of 12.0 ms "
                        "(95th percentile 70.0 ms)</summary>"),
              std::string::npos);
    // The spikes start at hop 4 here, so hop 3 is marked for loss alone, while the destination's
    // worst time is marked as well.
    EXPECT_EQ(row_of(page, "10.0.8.2").find("mid"), std::string::npos);
    EXPECT_NE(row_of(page, "192.0.2.10").find("<td class=\"n mid\">30.0</td>"), std::string::npos);
}

TEST(ViewQuality, ChartMarksTheSecondsOfDelaySpikes) {
    // A median of 20 ms: the seconds above 70 ms are spikes, each an orange
    // point with an orange mark under the chart; a lost second stays red.
    struct Case {
        std::string p50;
        size_t spikes;
    };
    // The ten answers sorted are 19, 19, 20, 20, 20, 21, 70, 71, 180, 240.5. The upper of the two
    // middle values, 21, puts the limit at 71, which 71 itself does not exceed. Their mean, 20.5,
    // would let it in and give 3. A median of 200 puts the limit at 250, above every answer.
    const Case cases[] = {
        {"20", 3},      // 180, 240.5 and 71 (70 is not above 70)
        {"\"<b>\"", 2}, // not a number: the series' own median, 21
        {"200", 0},     // nothing lies 50 ms above the report's median
    };
    for (const Case &c : cases) {
        const std::string tracert =
            R"({"servers": {"h": {"192.0.2.1": {"traceroute": [], "quality": {"p50_ms": )" + c.p50 +
            R"(, "p95_ms": 180, "worst_ms": 240.5, "series_ms": [20, 21, 180, 19, null, 20, 240.5,
                 71, 70, 20, 19]}}}}})";
        const std::string page = zudiag_view_page({read_tracert(tracert)});
        EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "") << c.p50;
        const std::string chart = chart_of(page);
        size_t points = 0;
        size_t marks = 0;
        // Points and marks share one colour, so each hit is told apart by the tag opened last
        // before it: a circle is a point on the curve, a rectangle a mark under the chart.
        for (size_t at = chart.find("fill=\"#e65100\""); at != std::string::npos;
             at = chart.find("fill=\"#e65100\"", at + 1)) {
            (chart.rfind("<circle", at) > chart.rfind("<rect", at) ? points : marks)++;
        }
        EXPECT_EQ(points, c.spikes) << c.p50;
        EXPECT_EQ(marks, c.spikes) << c.p50;
        EXPECT_NE(chart.find("fill=\"#c62828\""), std::string::npos) << "the lost second";
        const size_t note = page.find("<p class=\"note\">Round trips to the destination");
        const std::string line = page.substr(note, page.find("</p>", note) - note);
        // Both figures are the report's own and stay the same in each case, also when the median
        // beside them cannot be read.
        EXPECT_NE(line.find(", 95th percentile 180.0 ms, worst 240.5 ms"), std::string::npos);
        const std::string orange = "; orange: " + std::to_string(c.spikes) +
                                   " seconds more than 50 ms above the median (delay spikes)";
        // Compares two truths, so the case without spikes is checked too: the phrase must then be
        // missing, not say "0 seconds".
        EXPECT_EQ(line.find(orange) != std::string::npos, c.spikes != 0) << line;
        EXPECT_EQ(line.find("orange") != std::string::npos, c.spikes != 0) << line;
        // Spike marks hold only numbers of the chart too.
        std::regex attribute(" (x|y|cx|cy|r|width|height)=\"([^\"]*)\"");
        // The leading space makes the pattern start at a whole attribute name, so the "x" inside
        // "cx" is not taken for an attribute of its own.
        for (auto it = std::sregex_iterator(chart.begin(), chart.end(), attribute);
             it != std::sregex_iterator(); ++it) {
            EXPECT_TRUE(std::regex_match((*it)[2].str(), std::regex("[0-9]{1,4}"))) << (*it)[0];
        }
    }
}
