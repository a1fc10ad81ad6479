// The verdict of one address's hop list, and the two readers of it: the
// event's tags and the viewer's page say the same of the same list, also for
// an address with a zone, which its hops name without one.
#include "network/route_verdict.h"
#include "report/net_tags.h"
#include "viewer/view_reader.h"
#include "viewer/view_routes.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<zudiag_route_hop> hops(const std::vector<const char *> &answers) {
    std::vector<zudiag_route_hop> list;
    for (const char *ip : answers) {
        list.push_back({ip});
    }
    return list;
}

std::string tag(const zudiag_net_tags &tags, const std::string &key) {
    for (const auto &t : tags) {
        if (t.first == key) {
            return t.second;
        }
    }
    return "(absent)";
}

TEST(RouteVerdict, WhereTheAnswersStop) {
    struct Case {
        const char *destination;
        std::vector<const char *> answers;
        zudiag_route_end end;
        size_t last_answer;
    };
    const Case cases[] = {
        {"192.0.2.1", {}, zudiag_route_end::no_hops, 0},
        {"192.0.2.1", {"10.0.0.1", "*", "192.0.2.1"}, zudiag_route_end::reached, 2},
        {"192.0.2.1", {"192.0.2.1"}, zudiag_route_end::reached, 0},
        // The destination's text may carry a zone; its hops never do.
        {"fe80::1%eth0", {"fe80::1"}, zudiag_route_end::reached, 0},
        {"fe80::1%eth0", {"fe80::2", "fe80::1"}, zudiag_route_end::reached, 1},
        {"fe80::1", {"fe80::1%eth0"}, zudiag_route_end::at_router, 0},
        {"fe80::1%eth0", {"fe80::10"}, zudiag_route_end::at_router, 0},
        // The destination answering earlier does not count: only the last hop does.
        {"192.0.2.1", {"192.0.2.1", "*"}, zudiag_route_end::silent_after, 0},
        {"192.0.2.1", {"10.0.0.1", "*", "10.0.0.3", "*", "*"}, zudiag_route_end::silent_after, 2},
        {"192.0.2.1", {"10.0.0.1", "10.0.0.2"}, zudiag_route_end::at_router, 1},
        // "", "*" and a missing address are no answer.
        {"192.0.2.1", {"*", "", nullptr}, zudiag_route_end::no_answer, 0},
        {"", {""}, zudiag_route_end::no_answer, 0},
        {"192.0.2.1", {"10.0.0.1", ""}, zudiag_route_end::silent_after, 0},
    };
    for (const Case &c : cases) {
        const zudiag_route_verdict verdict =
            zudiag_route_verdict_of(hops(c.answers), c.destination);
        EXPECT_EQ(verdict.end, c.end) << c.destination << " over " << c.answers.size() << " hops";
        EXPECT_EQ(verdict.last_answer, c.last_answer) << c.destination;
    }
    EXPECT_EQ(zudiag_route_verdict_of(hops({"fe80::1"}), nullptr).end, zudiag_route_end::at_router);
}

// A tracert.json of one host whose only address is dest, measured as answers.
std::string tracert(const std::string &dest, const std::vector<std::string> &answers) {
    return qdt_make_tracert(
        "lan.example.invalid",
        {{dest, dest.find(':') != std::string::npos ? "ipv6" : "ipv4", answers}});
}

TEST(RouteVerdict, TheTagAndThePageAgreeOnTheSameList) {
    struct Case {
        std::string destination;
        std::vector<std::string> answers;
        const char *tag;
        int state;
    };
    const Case cases[] = {
        {"fe80::1%eth0", {"fe80::1"}, "ok", ZUDIAG_VIEW_REACHED},
        {"fe80::1%eth0", {"fe80::5", "*", "fe80::1"}, "ok", ZUDIAG_VIEW_REACHED},
        {"192.0.2.7", {"10.0.0.1", "*", "192.0.2.7"}, "ok", ZUDIAG_VIEW_REACHED},
        {"192.0.2.7", {"10.0.0.1", "*", "*"}, "silent", ZUDIAG_VIEW_SILENT_AFTER},
        {"192.0.2.7", {"*", "*"}, "silent", ZUDIAG_VIEW_NO_ANSWER},
        {"192.0.2.7", {"10.0.0.1", "10.0.0.2"}, "unreachable", ZUDIAG_VIEW_NOT_REACHED},
    };
    for (const Case &c : cases) {
        const std::string document = tracert(c.destination, c.answers);
        EXPECT_EQ(tag(zudiag_net_tags_of_text(document), "net.verdict"), c.tag) << document;
        zudiag_view_report report;
        zudiag_view_read_report(qdt_make_tar({{"tracert.json", document}}), &report);
        ASSERT_EQ(report.hosts.size(), 1u) << document;
        ASSERT_EQ(report.hosts[0].routes.size(), 1u) << document;
        EXPECT_EQ(zudiag_view_route_verdict(report.hosts[0].routes[0]).state, c.state) << document;
    }
}

} // namespace
