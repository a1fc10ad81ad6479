// What is wrong with a report's paths: problems counted over the servers by
// kind and where they start, worst kind first, in the summary and the
// ticket; the servers listed worst first with the clean ones folded into one
// line; older reports read by their verdict's own kind or by their hops; and
// a hostile "problems" list checked and bounded.
#include "viewer/view_page.h"
#include "viewer/view_problems.h"
#include "viewer/view_reader.h"

#include "../fuzz/viewer_markup.h"
#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One server of a made-up report: its name, its address, and its verdict
// (JSON, "" for none). Its path: routers 10.90.1.2 to 10.90.8.2, then the
// address at hop 9.
struct Server {
    std::string name;
    std::string ip;
    std::string verdict;
};

// Names, addresses and verdicts are spliced in unescaped, so each must already be valid inside
// JSON, and the names must differ because they become object keys. Every server gets one address
// whose hops reach it, whatever its verdict says, which lets a test set a verdict against its
// hops.
std::string tracert_of(const std::vector<Server> &servers, const std::string &after = "") {
    std::string json = "{\"servers\": {";
    for (size_t i = 0; i < servers.size(); i++) {
        const Server &s = servers[i];
        // The region follows the position in the list: game-f13 of issue_report() stands at index
        // 32, and 32 % 3 gives the "eu-2" that its ticket line expects.
        json += (i ? ",\n" : "") + std::string("\"") + s.name + "\": {\"addresses\": [{\"ip\": \"" +
                s.ip + "\", \"family\": \"ipv4\"}], \"region\": \"eu-" + std::to_string(i % 3) +
                "\", \"list\": \"GameServers\", \"" + s.ip + "\": {\"traceroute\": [";
        for (int ttl = 1; ttl <= 8; ttl++) {
            json += "{\"ttl\": " + std::to_string(ttl) + ", \"ip\": \"10.90." +
                    std::to_string(ttl) + ".2\", \"roundtrip_millis\": " + std::to_string(ttl) +
                    "}, ";
        }
        // The last hop answers from the server's own address, which is what makes the path count
        // as reached, here in 9 hops and 9 ms.
        json += "{\"ttl\": 9, \"ip\": \"" + s.ip + "\", \"roundtrip_millis\": 9}]";
        // The verdict sits beside "traceroute" in the address's object. Of the two closing braces
        // the first ends the address, the second the server.
        json += s.verdict.empty() ? "}}" : ", \"verdict\": " + s.verdict + "}}";
    }
    return json + "}" + after + "}";
}

// Pads the number to two digits, so ("f", 1) gives "game-f01.example.invalid", as the expected
// texts spell it. The return copies the local buffer into a string.
std::string name_of(const char *kind, int i) {
    char name[64];
    snprintf(name, sizeof name, "game-%s%02d.example.invalid", kind, i);
    return name;
}

// Writes the same members twice, as the verdict's own and as its single list entry; with_list =
// false leaves the list out, the older shape. std::to_string turns 27 into "27.000000", so the
// page must format the number itself to show "27 %".
std::string loss_verdict(int hop, double percent, bool with_list = true) {
    const std::string loss = "\"kind\": \"loss\", \"from_hop\": " + std::to_string(hop) +
                             ", \"loss_percent\": " + std::to_string(percent) +
                             ", \"loss_ci95\": [1.0, 40.0]";
    return "{" + loss + ", \"text\": \"Loss.\"" +
           (with_list ? ", \"problems\": [{" + loss + ", \"text\": \"Loss.\"}]}" : "}");
}

// The 95th percentile is the one delay that varies; median and worst stay fixed, so a ranking
// among servers with spikes can rest on nothing else here.
std::string spikes_problem(int hop, double p95) {
    return "{\"kind\": \"spikes\", \"from_hop\": " + std::to_string(hop) +
           ", \"p50_ms\": 31.1, \"p95_ms\": " + std::to_string(p95) +
           ", \"worst_ms\": 131, \"slow_probes\": 9, \"probes\": 100, \"text\": \"Spikes.\"}";
}

// The delays stand only in the list entry. The verdict's own members give the kind and the hop,
// but no figures for the spikes.
std::string spikes_verdict(int hop, double p95) {
    return "{\"kind\": \"spikes\", \"from_hop\": " + std::to_string(hop) +
           ", \"loss_percent\": 0, \"text\": \"Spikes.\", \"problems\": [" +
           spikes_problem(hop, p95) + "]}";
}

// The empty list matters: it lets the page say "no loss and no delay spikes". An "ok" without the
// list earns only "no loss that carries on".
const char kOk[] = R"({"kind": "ok", "loss_percent": 0, "text": "No loss.", "problems": []})";

// r.problems holds what the reader complains of, not the problems of a path, and it must stay
// empty even for the hostile list further down. The check is an EXPECT because ASSERT cannot be
// used in a function that returns a value.
zudiag_view_report read(const std::string &tracert) {
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", tracert}}));
    EXPECT_TRUE(r.problems.empty()) << qdt_joined(r.problems);
    return r;
}

// The issue's report: 20 servers with delay spikes from hop 6, then 20 that
// lose 6 to 27 % from hop 8 (game-f13 the most, game-f10 the least); every
// one of them reached.
zudiag_view_report issue_report() {
    // The servers with spikes go in first, so the document's order is the reverse of the expected
    // one and a missing sort would show.
    std::vector<Server> servers;
    for (int i = 1; i <= 20; i++) {
        servers.push_back(
            {name_of("n", i), "192.0.2." + std::to_string(i), spikes_verdict(6, 80 + i)});
    }
    for (int i = 1; i <= 20; i++) {
        // Gives 20 different losses without a tie, as 7 and 23 share no factor: i = 13 gives 91 %
        // 23 = 22, so 27 %, and i = 10 gives 70 % 23 = 1, so 6 %.
        servers.push_back({name_of("f", i), "198.51.100." + std::to_string(i),
                           loss_verdict(8, 5 + (i * 7) % 23)});
    }
    return read(tracert_of(servers));
}

TEST(ViewProblems, ThePathsRowCountsEachProblemOverTheServersWorstKindFirst) {
    const zudiag_view_report r = issue_report();
    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(r);
    EXPECT_EQ(tally.paths, 40u);
    // Being reached and having a problem do not exclude each other: all 40 paths are in a group
    // below and still count here.
    EXPECT_EQ(tally.reached, 40u);
    ASSERT_EQ(tally.groups.size(), 2u);
    // Both groups hold 20 paths, so size cannot settle the order and the kind must.
    EXPECT_EQ(tally.groups[0].problem.kind, ZUDIAG_VIEW_PATH_LOSS);
    EXPECT_EQ(tally.groups[0].paths, 20u);
    EXPECT_EQ(tally.groups[1].problem.kind, ZUDIAG_VIEW_PATH_SPIKES);

    const std::string page = zudiag_view_page({r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    // Inside a group the names keep the document's order, hence game-f01 first and not game-f13
    // with the most loss. Three are named and 20 - 3 = 17 are left. The space after \x94 also ends
    // the hex escape; a letter from a to f there would be read as part of it.
    EXPECT_EQ(qdt_between(page, "<tr><th>Paths</th>", "</tr>"),
              "<tr><th>Paths</th><td><span class=\"bad\">20 of 40 servers: loss from hop 8 "
              "(10.90.8.2) \xE2\x80\x94 game-f01.example.invalid, game-f02.example.invalid, "
              "game-f03.example.invalid and 17 more</span><br><span class=\"mid\">20 of 40 "
              "servers: delay spikes from hop 6 (10.90.6.2) \xE2\x80\x94 game-n01.example.invalid, "
              "game-n02.example.invalid, game-n03.example.invalid and 17 more</span><br><span "
              "class=\"ok\">40 of 40 servers reached</span></td>");
    // The ticket's plain text alike, then each server worst first: the most
    // loss first, the spikes after all loss.
    const std::string ticket = qdt_between(page, "Paths:\n", "</pre>");
    EXPECT_EQ(ticket.substr(0, ticket.find("Each path")),
              "Paths:\n  20 of 40 servers: loss from hop 8 (10.90.8.2) \xE2\x80\x94 "
              "game-f01.example.invalid, game-f02.example.invalid, game-f03.example.invalid and "
              "17 more\n  20 of 40 servers: delay spikes from hop 6 (10.90.6.2) \xE2\x80\x94 "
              "game-n01.example.invalid, game-n02.example.invalid, game-n03.example.invalid and "
              "17 more\n  40 of 40 servers reached\n");
    EXPECT_NE(ticket.find("Each path, worst first:\n  game-f13.example.invalid 198.51.100.13 "
                          "(region eu-2, game server): loss from hop 8: 27 % of probes lost"),
              std::string::npos)
        << ticket;
    // Neither name is among the three that a group line shows, so both searches land in the list
    // of paths. Even the smallest loss, 6 %, ranks before the largest spikes.
    EXPECT_LT(ticket.find("game-f10"), ticket.find("game-n20"));
    EXPECT_LT(ticket.find("game-n20"), ticket.find("game-n19")) << "the largest spikes first";
}

TEST(ViewProblems, GroupsAreSplitByWhereEachProblemStarts) {
    // Kind, then the larger group, then the earlier hop; an address with loss
    // and spikes counts in both; a host with two addresses makes them addresses.
    std::vector<Server> servers;
    for (int i = 1; i <= 12; i++) {
        servers.push_back({name_of("a", i), "192.0.2." + std::to_string(i), loss_verdict(8, 10)});
    }
    // These lose 30 % against the 10 % above, yet their group must come second: the number of
    // paths orders groups of one kind, not the percentage.
    for (int i = 1; i <= 3; i++) {
        servers.push_back(
            {name_of("b", i), "192.0.2." + std::to_string(20 + i), loss_verdict(3, 30)});
    }
    // Joins the three servers above as the fourth with loss from hop 3, although its percentage
    // differs, and opens a spikes group of its own.
    servers.push_back({name_of("c", 1), "192.0.2.31",
                       R"({"kind": "loss", "from_hop": 3, "loss_percent": 4, "problems": [
                         {"kind": "loss", "from_hop": 3, "loss_percent": 4}, )" +
                           spikes_problem(6, 90) + "]}"});
    // Here the verdict contradicts the hops, which do reach the server. The verdict wins: this
    // path and the unreachable one are missing from the reached count.
    servers.push_back({name_of("d", 1), "192.0.2.41", R"({"kind": "silent", "from_hop": 5})"});
    servers.push_back({name_of("e", 1), "192.0.2.51", R"({"kind": "not_measured"})"});
    servers.push_back({name_of("g", 1), "192.0.2.61", R"({"kind": "unreachable", "from_hop": 2})"});
    servers.push_back({name_of("h", 1), "192.0.2.71", kOk});
    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(read(tracert_of(servers)));
    struct Group {
        std::string text;
        size_t paths;
    };
    const std::vector<Group> expected = {
        {"unreachable from hop 2 (10.90.2.2)", 1},  {"silent from hop 5 (after 10.90.4.2)", 1},
        {"loss from hop 8 (10.90.8.2)", 12},        {"loss from hop 3 (10.90.3.2)", 4},
        {"delay spikes from hop 6 (10.90.6.2)", 1}, {"not measured", 1},
    };
    // Stops the test on a wrong count, since the loop indexes both lists by the expected size.
    ASSERT_EQ(tally.groups.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[i].problem), expected[i].text);
        EXPECT_EQ(tally.groups[i].paths, expected[i].paths) << expected[i].text;
    }
    // The group sizes also add up to 20, but by chance: game-c01 counts in two groups and game-h01
    // in none.
    EXPECT_EQ(tally.paths, 20u);
    // The two missing are the silent and the unreachable server. The one not measured still
    // counts, because its hops end at its address.
    EXPECT_EQ(tally.reached, 18u) << "loss, spikes and ok reach the server";
    EXPECT_STREQ(zudiag_view_paths_noun(tally), "servers");

    // Has no verdicts, so both outcomes come from the hops: the first address answers at hop 1,
    // the second ends in "*" after a router.
    const std::string two = R"({"servers": {"dual.example.invalid": {
      "addresses": [{"ip": "192.0.2.1", "family": "ipv4"}, {"ip": "2001:db8::1", "family": "ipv6"}],
      "192.0.2.1": {"traceroute": [{"ttl": 1, "ip": "192.0.2.1"}]},
      "2001:db8::1": {"traceroute": [{"ttl": 1, "ip": "2001:db8::ff"}, {"ttl": 2, "ip": "*"}]}}}})";
    const zudiag_view_report dual = read(two);
    EXPECT_STREQ(zudiag_view_paths_noun(zudiag_view_tally_paths(dual)), "addresses");
    // The reached line turns "bad" here because one address of two is missing; with 40 of 40 it
    // was "ok".
    EXPECT_NE(zudiag_view_page({dual}).find(
                  "<span class=\"bad\">1 of 2 addresses: silent from hop 2 (after 2001:db8::ff) "
                  "\xE2\x80\x94 dual.example.invalid</span><br><span class=\"bad\">1 of 2 "
                  "addresses reached</span>"),
              std::string::npos);
}

TEST(ViewProblems, ServersAreListedWorstFirstWithTheCleanOnesFolded) {
    // The finding: the document lists the 20 clean servers first.
    std::vector<Server> servers;
    for (int i = 1; i <= 20; i++) {
        servers.push_back({name_of("c", i), "192.0.2." + std::to_string(i), kOk});
    }
    for (int i = 1; i <= 20; i++) {
        servers.push_back({name_of("f", i), "198.51.100." + std::to_string(i),
                           loss_verdict(8, 5 + (i * 7) % 23)});
    }
    const zudiag_view_report r = read(tracert_of(servers));
    // Both lists hold indexes into r.hosts, not names, so they stay meaningful only for this
    // report with its hosts in the same order.
    const zudiag_view_host_order order = zudiag_view_hosts_worst_first(r);
    ASSERT_EQ(order.listed.size(), 20u);
    ASSERT_EQ(order.clean.size(), 20u);
    EXPECT_EQ(r.hosts[order.listed.front()].name, name_of("f", 13)) << "27 %";
    EXPECT_EQ(r.hosts[order.listed.back()].name, name_of("f", 10)) << "6 %";
    EXPECT_EQ(order.clean.front(), 0u) << "the clean ones in the document's order";

    const std::string page = zudiag_view_page({r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    // Cuts off what comes before the section, since the summary names some of the same servers.
    const std::string paths = page.substr(page.find("<h3>Network paths</h3>"));
    // Three falling losses in a row: game-f13 has 27 %, game-f03 has 26 % and game-f01 has 12 %,
    // so neither name order nor document order would pass.
    EXPECT_LT(paths.find("<h4>" + name_of("f", 13)), paths.find("<h4>" + name_of("f", 3)));
    EXPECT_LT(paths.find("<h4>" + name_of("f", 3)), paths.find("<h4>" + name_of("f", 1)));
    // The fold names eight servers, where a group line names three, and 20 - 8 leaves "12 more".
    // The text runs on into the first server's heading to show that the fold really opens around
    // the servers.
    const std::string fold = "<details><summary class=\"verdict ok\">20 servers with no loss and "
                             "no delay spikes: game-c01.example.invalid, game-c02.example.invalid,"
                             " game-c03.example.invalid, game-c04.example.invalid, "
                             "game-c05.example.invalid, game-c06.example.invalid, "
                             "game-c07.example.invalid, game-c08.example.invalid and 12 more"
                             "</summary>\n<div class=\"host\"><h4>game-c01.example.invalid";
    const size_t folded = paths.find(fold);
    ASSERT_NE(folded, std::string::npos) << paths.substr(0, 3000);
    EXPECT_LT(paths.find("<h4>" + name_of("f", 10)), folded) << "the lossy ones before the fold";
    // Every clean server is still there, inside the fold.
    const std::string inside =
        paths.substr(folded, paths.find("</details>\n<h3>", folded) - folded);
    for (int i = 1; i <= 20; i++) {
        EXPECT_NE(inside.find("<h4>" + name_of("c", i)), std::string::npos) << i;
    }
    EXPECT_NE(page.find("\n  20 servers with no loss and no delay spikes: "
                        "game-c01.example.invalid,"),
              std::string::npos)
        << "the ticket folds them alike";
}

TEST(ViewProblems, OlderReportsTakeTheVerdictsOwnKindOrTheHops) {
    // A verdict without "problems" (before delay spikes): its kind and hop;
    // its "ok" says no loss, not no spikes.
    zudiag_view_report older =
        read(tracert_of({{name_of("a", 1), "192.0.2.1", loss_verdict(8, 12.5, false)},
                         {name_of("a", 2), "192.0.2.2", R"({"kind": "ok", "text": "No loss."})"}}));
    zudiag_view_paths_tally tally = zudiag_view_tally_paths(older);
    // The "ok" path opens no group, so the lossy one stands alone.
    ASSERT_EQ(tally.groups.size(), 1u);
    EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[0].problem),
              "loss from hop 8 (10.90.8.2)");
    std::string page = zudiag_view_page({older});
    EXPECT_NE(page.find("<summary class=\"verdict ok\">1 server with no loss that carries on: "
                        "game-a02.example.invalid</summary>"),
              std::string::npos);
    // Without verdicts: what the hops show, the reached ones only "reached".
    const std::string tracert = R"({"servers": {
      "up.example.invalid": {"192.0.2.1": {"traceroute": [{"ttl": 1, "ip": "192.0.2.1"}]}},
      "cut.example.invalid": {"192.0.2.2": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1"},
                                                           {"ttl": 2, "ip": "10.0.0.9"}]}},
      "dark.example.invalid": {"192.0.2.3": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1"},
                                                            {"ttl": 2, "ip": "*"}]}}}})";
    const zudiag_view_report hops = read(tracert);
    tally = zudiag_view_tally_paths(hops);
    ASSERT_EQ(tally.groups.size(), 2u);
    EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[0].problem),
              "unreachable from hop 2 (10.0.0.9)");
    EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[1].problem),
              "silent from hop 2 (after 10.0.0.1)");
    EXPECT_EQ(tally.reached, 1u);
    page = zudiag_view_page({hops});
    EXPECT_NE(page.find("<summary class=\"verdict ok\">1 server reached: up.example.invalid"
                        "</summary>"),
              std::string::npos);
    EXPECT_LT(page.find("<h4>cut.example.invalid"), page.find("<h4>dark.example.invalid"));
}

TEST(ViewProblems, AHostileProblemsListIsCheckedAndBounded) {
    std::string many;
    // Each round adds one object and three values that are none. With the entry appended below
    // that makes 41 objects, and the trailing comma is valid only because that entry follows.
    for (int i = 0; i < 40; i++) {
        many += R"({"kind": "loss", "from_hop": 8, "loss_percent": 1e300,
                    "text": "<script>alert(1)</script>"}, 7, "x", [], )";
    }
    const std::string kind(5000, 'k');
    const std::vector<Server> servers = {
        {name_of("a", 1), "192.0.2.1", R"({"kind": "spikes", "from_hop": 1e300, "problems": "x"})"},
        {name_of("a", 2), "192.0.2.2",
         R"({"kind": "loss", "from_hop": 8, "problems": [)" + many + R"({"kind": ")" + kind +
             R"(", "from_hop": -1, "text": 7}]})"},
        {name_of("a", 3), "192.0.2.3",
         R"({"kind": "ok", "problems": [{"kind": "spikes", "from_hop": 2.5, "p50_ms": "<b>",
             "p95_ms": -3, "slow_probes": 1e300, "probes": null}]})"},
    };
    const zudiag_view_report r = read(tracert_of(servers));
    const zudiag_view_given_verdict &first = r.hosts[0].routes[0].given;
    EXPECT_FALSE(first.has_problems) << "a text is no list";
    const zudiag_view_given_verdict &second = r.hosts[1].routes[0].given;
    // 41 objects less the 33 left out make 8 kept. The numbers, texts and empty lists between them
    // count in neither figure.
    EXPECT_EQ(second.problems.size(), ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX);
    EXPECT_EQ(second.problems_left_out, 33u) << "objects only, the rest counted";

    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(r);
    ASSERT_EQ(tally.groups.size(), 2u);
    // The kept entries all say loss from hop 8, so without merging them one path would be counted
    // eight times.
    EXPECT_EQ(tally.groups[0].paths, 1u) << "a path counts once in a group";
    EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[0].problem),
              "loss from hop 8 (10.90.8.2)");
    EXPECT_EQ(zudiag_view_path_problem_text(tally.groups[1].problem),
              "delay spikes (the hop where it starts is not known)");
    // The first server's list is a text, so its own kind "spikes" is used, with hop 1e300; the
    // third lists spikes from hop 2.5. Neither is a hop, and both fall into the same group.
    EXPECT_EQ(tally.groups[1].paths, 2u) << "hops that are none are one unknown hop";
    EXPECT_EQ(tally.loss_paths, 1u);
    EXPECT_EQ(tally.spike_paths, 2u);

    // The same report twice, so that the page for several reports is built from hostile input too.
    const std::string page = zudiag_view_page({r, r});
    EXPECT_EQ(viewer_markup_problem(page, zudiag_view_page_style()), "");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // This is how 1e300 would look if the claimed loss were printed as it came.
    EXPECT_EQ(page.find("1e+300 %"), std::string::npos);
    // The figures of these spikes are a text, a negative number, 1e300 and null, so the line gives
    // none of them and shows "?" for the hop.
    EXPECT_NE(page.find("<summary class=\"verdict mid\"><span class=\"mono\">192.0.2.3</span>: "
                        "reached in 9 hops, 9 ms, no loss that carries on; delay spikes from "
                        "hop ?</summary>"),
              std::string::npos)
        << "a verdict's ok does not hide the spikes it lists";
}

} // namespace
