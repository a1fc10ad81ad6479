// The viewer's reader and page on any bytes: an archive (gzip or plain tar),
// an envelope, or anything else, as a report and as its label.
//
// Input: the report's bytes. Property: reading never fails on its own, and
// the page holds no markup from the input (viewer_markup.h): every tag is one
// the page writes, elements nest as written, text holds no markup character
// and no raw control, format (Cf) or filler character; a page of two reports
// (with the comparison) likewise. What is kept stays within the budgets
// (notes, hosts, addresses, hops, logs, members), every hop number and round
// trip kept is finite and in range or marked invalid, and a report with
// members the program never writes opens with the banner that names them.
// Each address's chart of round trips holds only whole numbers within its
// drawing in its attributes. The load member's grade is one of the six or
// none, its numbers kept are in range or marked invalid, its sentences and
// probed addresses within their caps. Each verdict keeps at most its cap of
// problems; the problems counted over the paths are of known kinds, each
// group within the paths, worst kind first, naming at most its few hosts;
// the hosts listed worst first and the clean ones are each host once. The
// same bytes read as a tracert.json give the event's tags: each keeps the
// server's tag rules.
#include "fuzz_support.h"
#include "report/net_tags.h"
#include "viewer/view_page.h"
#include "viewer/view_problems.h"
#include "viewer/view_quality.h"
#include "viewer/view_reader.h"
#include "viewer_markup.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every attribute of the chart is a constant or a whole number from 0 to 6000.
void check_chart(const zudiag_view_quality &quality) {
    std::string chart;
    zudiag_view_render_series(chart, quality);
    for (size_t at = chart.find("=\""); at != std::string::npos; at = chart.find("=\"", at + 1)) {
        const size_t start = at + 2;
        const size_t end = chart.find('"', start);
        FUZZ_CHECK(end != std::string::npos);
        const std::string value = chart.substr(start, end - start);
        const std::string name =
            chart.substr(chart.rfind(' ', at) + 1, at - chart.rfind(' ', at) - 1);
        if (name == "class" || name == "fill" || name == "stroke" || name == "viewBox") {
            continue;
        }
        FUZZ_CHECK(!value.empty() && value.size() <= 4 &&
                   value.find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(std::stoi(value) <= 6000);
    }
}

// A number of the load member is absent, believed (finite, at least 0) or
// kept as written.
void check_number(const zudiag_view_number &number) {
    FUZZ_CHECK(!number.present || std::isnan(number.value) ||
               (std::isfinite(number.value) && number.value >= 0));
    FUZZ_CHECK(!number.present || std::isfinite(number.value) || !number.raw.empty());
    FUZZ_CHECK(number.present || std::isnan(number.value));
}

void check_load(const zudiag_view_load &load) {
    constexpr std::string_view kGrades[] = {"", "A+", "A", "B", "C", "D", "F"};
    FUZZ_CHECK(std::find(std::begin(kGrades), std::end(kGrades), load.grade) != std::end(kGrades));
    FUZZ_CHECK(load.grade.empty() || load.grade_other.empty());
    FUZZ_CHECK(load.present || (load.grade.empty() && load.probes.empty()));
    FUZZ_CHECK(load.error.size() <= ZUDIAG_VIEW_LOAD_TEXT_MAX + 3);
    FUZZ_CHECK(load.probes.size() <= ZUDIAG_VIEW_LOAD_PROBES_MAX);
    for (const zudiag_view_number *n : {&load.rpm, &load.idle_ms}) {
        check_number(*n);
    }
    for (const zudiag_view_load_direction *d : {&load.download, &load.upload}) {
        FUZZ_CHECK(d->error.size() <= ZUDIAG_VIEW_LOAD_TEXT_MAX + 3);
        for (const zudiag_view_number *n :
             {&d->mbit_s, &d->loaded_ms, &d->added_ms, &d->bytes, &d->seconds, &d->connections}) {
            check_number(*n);
        }
    }
    for (const zudiag_view_load_probe &p : load.probes) {
        for (const zudiag_view_number *n :
             {&p.idle_ms, &p.download_ms, &p.upload_ms, &p.sent, &p.received}) {
            check_number(*n);
        }
    }
    const double added = zudiag_view_load_added(load);
    FUZZ_CHECK(std::isnan(added) || (added >= 0 && added <= ZUDIAG_VIEW_MILLIS_MOST));
}

// What is wrong with the paths: counted within the paths, each kind known,
// worst first; every host in the page's order once.
void check_problems(const zudiag_view_report &r) {
    for (const zudiag_view_host &host : r.hosts) {
        for (const zudiag_view_route &route : host.routes) {
            FUZZ_CHECK(route.given.problems.size() <= ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX);
            FUZZ_CHECK(route.given.has_problems || route.given.problems.empty());
            const zudiag_view_path_state state = zudiag_view_path_state_of(route);
            FUZZ_CHECK(state.kind >= ZUDIAG_VIEW_PATH_UNREACHABLE &&
                       state.kind <= ZUDIAG_VIEW_PATH_OK);
            FUZZ_CHECK(state.problems.empty() == (state.kind == ZUDIAG_VIEW_PATH_OK));
            for (const zudiag_view_path_problem &p : state.problems) {
                FUZZ_CHECK(p.kind >= state.kind && p.kind < ZUDIAG_VIEW_PATH_OK);
                FUZZ_CHECK(std::isnan(p.from_hop) || (p.from_hop >= 1 && p.from_hop <= 255));
            }
        }
    }
    const zudiag_view_paths_tally tally = zudiag_view_tally_paths(r);
    FUZZ_CHECK(tally.reached <= tally.paths);
    FUZZ_CHECK(tally.loss_paths <= tally.paths && tally.spike_paths <= tally.paths);
    for (size_t i = 0; i < tally.groups.size(); i++) {
        const zudiag_view_problem_group &g = tally.groups[i];
        FUZZ_CHECK(g.paths >= 1 && g.paths <= tally.paths && g.hosts <= g.paths);
        FUZZ_CHECK(g.names.size() == std::min(g.hosts, ZUDIAG_VIEW_GROUP_NAMES));
        FUZZ_CHECK(i == 0 || tally.groups[i - 1].problem.kind <= g.problem.kind);
    }
    const zudiag_view_host_order order = zudiag_view_hosts_worst_first(r);
    std::vector<size_t> all = order.listed;
    all.insert(all.end(), order.clean.begin(), order.clean.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); i++) {
        FUZZ_CHECK(all[i] == i);
    }
    FUZZ_CHECK(all.size() == r.hosts.size());
}

void check_page(const std::vector<zudiag_view_report> &reports) {
    const std::string page = zudiag_view_page(reports);
    const std::string problem = viewer_markup_problem(page, zudiag_view_page_style());
    if (!problem.empty()) {
        fprintf(stderr, "markup from the input: %s\n", problem.c_str());
    }
    FUZZ_CHECK(problem.empty());
    // Odd members are said at the top of the report, before its summary.
    bool odd = false;
    for (const zudiag_view_member &m : reports[0].members) {
        odd = odd || m.odd;
    }
    const size_t banner = page.find("<div class=\"tamper\">");
    FUZZ_CHECK(odd == (banner != std::string::npos));
    FUZZ_CHECK(!odd || banner < page.find("<h3>Summary</h3>"));
}

// The budgets hold whatever the input: what is kept of a report is bounded,
// and every number kept is one the page can draw.
void check_budgets(const zudiag_view_report &r) {
    FUZZ_CHECK(r.problems.size() <= ZUDIAG_VIEW_PROBLEMS_MAX);
    FUZZ_CHECK(r.hosts.size() <= ZUDIAG_VIEW_HOSTS_MAX);
    FUZZ_CHECK(r.unresolved.size() <= ZUDIAG_VIEW_UNRESOLVED_MAX);
    FUZZ_CHECK(r.logs.size() <= ZUDIAG_VIEW_LOGS_MAX + 1);
    FUZZ_CHECK(r.members.size() <= ZUDIAG_VIEW_MEMBERS_MAX);
    FUZZ_CHECK(r.logs_left_out == 0 || r.cut);
    size_t routes = 0;
    for (const zudiag_view_host &host : r.hosts) {
        routes += host.routes.size();
        for (const zudiag_view_route &route : host.routes) {
            FUZZ_CHECK(route.hops.size() <= ZUDIAG_VIEW_HOPS_MAX);
            for (size_t i = 0; i < route.hops.size(); i++) {
                const zudiag_view_hop &hop = route.hops[i];
                FUZZ_CHECK(hop.ttl_valid ? hop.ttl >= 1 && hop.ttl <= ZUDIAG_VIEW_TTL_MOST
                                         : std::isnan(hop.ttl) && route.numbering_bad);
                FUZZ_CHECK(!hop.ttl_valid || hop.ttl == (double)(i + 1) || route.numbering_bad);
                FUZZ_CHECK(hop.millis_valid ? std::isfinite(hop.millis) && hop.millis >= 0 &&
                                                  hop.millis <= ZUDIAG_VIEW_MILLIS_MOST
                                            : std::isnan(hop.millis));
            }
        }
    }
    FUZZ_CHECK(routes <= ZUDIAG_VIEW_ROUTES_MAX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzBytes bytes(data, size);
    zudiag_view_report report;
    report.label = std::string(bytes.view().substr(0, 80));
    zudiag_view_read_report(bytes.view(), &report);
    FUZZ_CHECK(report.kind == zudiag_view_detect_kind(bytes.view()));
    FUZZ_CHECK(report.problems.empty() || !(report.damaged || report.cut) || !report.fault.empty());
    check_budgets(report);
    check_load(report.load);
    check_problems(report);
    check_page({report});
    for (const zudiag_view_host &host : report.hosts) {
        for (const zudiag_view_route &route : host.routes) {
            check_chart(route.quality);
        }
    }
    for (const auto &tag : zudiag_net_tags_of_text(bytes.view())) {
        FUZZ_CHECK(zudiag_net_tag_key_valid(tag.first) && zudiag_net_tag_value_valid(tag.second));
    }
    zudiag_view_report other;
    other.label = "other";
    check_page({report, other});
    return 0;
}
