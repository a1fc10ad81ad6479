// Reading a report: archives and envelopes told apart by content, and
// anything else named as neither.
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(ViewReader, KindComesFromTheContent) {
    const std::string tar = qdt_make_tar({{"a", "b"}}, true);
    struct Case {
        std::string bytes;
        int kind;
    };
    // A line break and a space before the brace still make an envelope; ZIP's opening bytes and an
    // empty text are neither kind.
    const Case cases[] = {
        {qdt_make_tar({{"a", "b"}}), ZUDIAG_VIEW_KIND_ARCHIVE},
        {tar, ZUDIAG_VIEW_KIND_ARCHIVE},
        {"{\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"\n {\"event_id\":\"x\"}\n", ZUDIAG_VIEW_KIND_ENVELOPE},
        {"PK\x03\x04", ZUDIAG_VIEW_KIND_UNKNOWN},
        {"", ZUDIAG_VIEW_KIND_UNKNOWN},
    };
    for (const Case &c : cases) {
        // The failure message is cut to 20 bytes, since an archive's bytes would swamp the log.
        EXPECT_EQ(zudiag_view_detect_kind(c.bytes), c.kind) << c.bytes.substr(0, 20);
    }
    // Text of neither kind still yields a report, marked damaged and carrying exactly one problem.
    zudiag_view_report unknown = qdt_read_report("hello");
    EXPECT_TRUE(unknown.damaged);
    EXPECT_EQ(unknown.problems.size(), 1u);
}

} // namespace
