// The viewer's reader and page on any bytes: an archive (gzip or plain tar),
// an envelope, or anything else, as a report and as its label.
//
// Input: the report's bytes. Property: reading never fails on its own, and
// the page holds no markup from the input (viewer_markup.h): every tag is one
// the page writes, elements nest as written, text holds no markup character
// and no raw control or formatting character; a page of two reports (with the
// comparison) likewise.
#include "fuzz_support.h"
#include "viewer/view_page.h"
#include "viewer/view_reader.h"
#include "viewer_markup.h"

#include <string>
#include <vector>

namespace {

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
    zudiag_view_report other;
    other.label = "other";
    check_page({report, other});
    return 0;
}
