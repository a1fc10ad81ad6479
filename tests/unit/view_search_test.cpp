// The search's pure parts: the Link header's next cursor, the events query's
// URL and answer, --since and --max, and the event's link.
#include "viewer/view_lookup.h"
#include "viewer/view_search.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ViewSearch, NextCursorFromTheLinkHeader) {
    // The base ends inside the angle brackets, so each case adds the cursor value and closes the
    // link itself.
    const std::string base = "<https://sentry.example.invalid/api/0/organizations/quendal/"
                             "events/?field=id&query=a%2Cb&cursor=";
    struct Case {
        std::string link;
        bool next;
        std::string cursor;
    } cases[] = {
        // As the server writes it: previous first, then next.
        {base + "0:0:1>; rel=\"previous\"; results=\"false\"; cursor=\"0:0:1\", " + base +
             "0:100:0>; rel=\"next\"; results=\"true\"; cursor=\"0:100:0\"",
         true, "0:100:0"},
        {base + "0:0:1>; rel=\"previous\"; results=\"false\"; cursor=\"0:0:1\", " + base +
             "0:100:0>; rel=\"next\"; results=\"false\"; cursor=\"0:100:0\"",
         false, ""},
        // A previous page with results is not a next one.
        {base + "0:0:1>; rel=\"previous\"; results=\"true\"; cursor=\"0:0:1\"", false, ""},
        // Order and spacing of the parameters do not matter; a token value is read too.
        {base + "x>;cursor=\"1700000000000:0:0\";results=true;rel=next", true, "1700000000000:0:0"},
        // A cursor that is not a plain one is not sent back.
        {base + "x>; rel=\"next\"; results=\"true\"; cursor=\"0:1:0&token=x\"", false, ""},
        {base + "x>; rel=\"next\"; results=\"true\"; cursor=\"\"", false, ""},
        {base + "x>; rel=\"next\"; results=\"true\"; cursor=\"" + std::string(201, '1') + "\"",
         false, ""},
        {base + "x>; rel=\"next\"; results=\"true\"", false, ""},
        {"", false, ""},
        {"garbage", false, ""},
        {"<unclosed; rel=\"next\"; results=\"true\"; cursor=\"1\"", false, ""},
        {base + "x>; rel=\"next\"; results=\"true\"; cursor=\"unterminated", false, ""},
    };
    for (const Case &c : cases) {
        // The preset value shows that a refusal leaves the output untouched, so the caller must go
        // by the returned flag.
        std::string cursor = "unchanged";
        EXPECT_EQ(zudiag_view_next_cursor(c.link, &cursor), c.next) << c.link;
        EXPECT_EQ(cursor, c.next ? c.cursor : "unchanged") << c.link;
    }
}

TEST(ViewSearch, EventsQueryUrl) {
    // The project filter is put before the user's query and both are escaped as one value, so the
    // & in p 1&x becomes %26 and cannot start a parameter of its own. An empty cursor leaves that
    // parameter out.
    EXPECT_EQ(zudiag_view_events_url(qdt_view_api_settings(), "net.verdict:loss user.id:\"p 1&x\"",
                                     "24h", 100, ""),
              "https://sentry.example.invalid/api/0/organizations/quendal/events/?field=id&"
              "field=timestamp&query=project%3Adiagtool%20net.verdict%3Aloss%20user.id%3A%22p%"
              "201%26x%22&statsPeriod=24h&per_page=100&sort=-timestamp");
    // With an empty query the filter and its trailing space remain, hence the %20 before the next
    // parameter. The cursor's colons are escaped too: 0:5:0 becomes 0%3A5%3A0.
    const std::string with_cursor =
        zudiag_view_events_url(qdt_view_api_settings(), "", "7d", 5, "0:5:0");
    EXPECT_EQ(with_cursor, "https://sentry.example.invalid/api/0/organizations/quendal/events/?"
                           "field=id&field=timestamp&query=project%3Adiagtool%20&statsPeriod=7d&"
                           "per_page=5&sort=-timestamp&cursor=0%3A5%3A0");
    // Escaping works byte by byte: the two UTF-8 bytes of one letter give two escapes, while
    // letters, digits and - _ . ~ pass unchanged.
    EXPECT_EQ(zudiag_view_url_escape("a-Z_0.~ /?#\xC3\xA9"), "a-Z_0.~%20%2F%3F%23%C3%A9");
}

TEST(ViewSearch, PeriodAndMost) {
    for (const char *good : {"24h", "90m", "7d", "2w", "30s", "9999d"}) {
        EXPECT_TRUE(zudiag_view_search_period_valid(good)) << good;
    }
    // A period is a number above zero with at most four digits and one lower-case unit letter:
    // 9999d passes, 99999d and 24H do not. The whole text must fit, so 24h&x=1 cannot carry a
    // second parameter into the URL.
    for (const char *bad :
         {"", "h", "24", "0h", "00d", "24y", "24H", "-1h", "1.5h", "99999d", "24h&x=1"}) {
        EXPECT_FALSE(zudiag_view_search_period_valid(bad)) << bad;
    }
    size_t most = 7;
    EXPECT_TRUE(zudiag_view_search_most_from("1", &most));
    EXPECT_EQ(most, 1u);
    EXPECT_TRUE(zudiag_view_search_most_from("1000", &most));
    EXPECT_EQ(most, 1000u);
    for (const char *bad : {"", "0", "1001", "-5", "12x", "99999", " 5"}) {
        EXPECT_FALSE(zudiag_view_search_most_from(bad, &most)) << bad;
    }
    // Still the last accepted value: refused texts do not write to it.
    EXPECT_EQ(most, 1000u);
}

TEST(ViewSearch, EventsAnswerIsReadAndHostileEntriesSkipped) {
    std::vector<zudiag_view_found_event> events;
    size_t skipped = 0;
    std::string why;
    // The path-like ID, the numeric ID and the bare text are the three skipped entries; the others
    // are still used.
    ASSERT_EQ(zudiag_view_read_events(
                  R"({"data": [{"id": "0123456789ABCDEF0123456789abcdef",
                                "timestamp": "2026-12-18T10:00:00+00:00"},
                               {"id": "../../etc", "timestamp": "x"},
                               {"id": 5}, "text",
                               {"id": "fedcba9876543210fedcba9876543210",
                                "timestamp": "\u001b[2J2026"}],
                      "meta": {}})",
                  &events, &skipped, &why),
              0);
    ASSERT_EQ(events.size(), 2u);
    // The ID is turned to lower case. In the second entry's timestamp the escape byte is dropped
    // and the printable rest stays.
    EXPECT_EQ(events[0].id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(events[0].timestamp, "2026-12-18T10:00:00+00:00");
    EXPECT_EQ(events[1].timestamp, "[2J2026");
    EXPECT_EQ(skipped, 3u);
    // Valid JSON is not enough: data has to be a list, and anything else fails the whole answer
    // with a fixed text that quotes nothing from the server.
    for (const char *bad : {"", "[]", "{\"data\": {}}", "{\"detail\": \"x\"}"}) {
        EXPECT_EQ(zudiag_view_read_events(bad, &events, &skipped, &why), -1) << bad;
        EXPECT_EQ(why, "the server's answer to the events query cannot be read");
    }
}

TEST(ViewSearch, EventLinkIsMadeOfTheSettingsAndTheIdOnly) {
    EXPECT_EQ(zudiag_view_event_url(qdt_view_api_settings(), "0123456789ABCDEF0123456789abcdef"),
              "https://sentry.example.invalid/organizations/quendal/projects/diagtool/events/"
              "0123456789abcdef0123456789abcdef/");
    // A text that is no ID gives no link at all instead of an escaped one.
    EXPECT_EQ(zudiag_view_event_url(qdt_view_api_settings(), "\"><script>"), "");
}
