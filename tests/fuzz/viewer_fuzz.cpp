// The viewer's reader and page on any bytes: an archive (gzip or plain tar),
// an envelope, or anything else, as a report and as its label.
//
// Input: the report's bytes. Property: reading never fails on its own, and
// the page holds no markup from the input (viewer_markup.h): every tag is one
// the page writes, elements nest as written, text holds no markup character
// and no raw control or formatting character; a page of two reports (with the
// comparison) likewise. Each address's chart of round trips holds only whole
// numbers within its drawing in its attributes. The same bytes read as a
// tracert.json give the event's tags: each keeps the server's tag rules.
#include "fuzz_support.h"
#include "report/net_tags.h"
#include "viewer/view_page.h"
#include "viewer/view_quality.h"
#include "viewer/view_reader.h"
#include "viewer_markup.h"

#include <string>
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

void check_page(const std::vector<zudiag_view_report> &reports) {
    const std::string page = zudiag_view_page(reports);
    const std::string problem = viewer_markup_problem(page, zudiag_view_page_style());
    if (!problem.empty()) {
        fprintf(stderr, "markup from the input: %s\n", problem.c_str());
    }
    FUZZ_CHECK(problem.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzBytes bytes(data, size);
    zudiag_view_report report;
    report.label = std::string(bytes.view().substr(0, 80));
    zudiag_view_read_report(bytes.view(), &report);
    FUZZ_CHECK(report.kind == zudiag_view_detect_kind(bytes.view()));
    FUZZ_CHECK(report.problems.empty() || !(report.damaged || report.cut) || !report.fault.empty());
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
