// The web API's pure parts: the settings from the environment (HTTPS only,
// slugs, a token that can stand in a header) and what an answer means. The
// requests themselves are tested against a local stand-in of the server
// (tests/process/test_viewer_lookup.py, test_viewer_search.py).
#include "viewer/view_api.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The four values are passed as arguments, so the test sets no environment variable. nullptr is a
// value that is absent and "" one that is empty; either makes the settings unusable.
TEST(ViewApi, SettingsComeFromTheEnvironmentAndAreChecked) {
    struct Case {
        const char *url, *org, *project, *token;
        bool usable;
    };
    // The two usable rows show what must stay accepted: a scheme in capitals, a port, a path, and
    // slugs with digits, hyphens or dots. Every later row has one bad value among good ones, so a
    // row that fails points at one check. A CR LF in the token would end its header line and start
    // another.
    const Case cases[] = {
        {"https://sentry.example.invalid", "quendal", "diag", "sntrys_abc123", true},
        {"HTTPS://sentry.example.invalid:8443/base/", "q-1", "d.2", "SECRET-tok", true},
        {nullptr, "quendal", "diag", "SECRET-tok", false},
        {"https://s.invalid", "", "diag", "SECRET-tok", false},
        {"https://s.invalid", "quendal", "diag", nullptr, false},
        {"http://sentry.example.invalid", "quendal", "diag", "SECRET-tok", false},
        {"https://", "quendal", "diag", "SECRET-tok", false},
        {"https://s.invalid/?x=1", "quendal", "diag", "SECRET-tok", false},
        {"https://s.invalid", "../etc", "diag", "SECRET-tok", false},
        {"https://s.invalid", "quendal", "diag/../x", "SECRET-tok", false},
        {"https://s.invalid", "quendal", "diag", "SECRET\r\nX-Evil: 1", false},
        {"https://s.invalid", "quendal", "diag", "SECRET with space", false},
    };
    for (const Case &c : cases) {
        zudiag_view_lookup_settings settings;
        std::string why;
        int result =
            zudiag_view_lookup_settings_from(c.url, c.org, c.project, c.token, &settings, &why);
        EXPECT_EQ(result == 0, c.usable) << (c.url ? c.url : "(none)") << " " << why;
        // find(nullptr) is undefined, and an empty token would be found at position 0 of any
        // sentence, so both are passed over.
        if (c.token != nullptr && c.token[0] != '\0') {
            EXPECT_EQ(why.find(c.token), std::string::npos) << "the token is never said";
        }
    }
}

TEST(ViewApi, EachAnswerSaysWhatItMeansInOneLine) {
    struct Case {
        CURLcode code;
        long status;
        bool over;
        int result;
        const char *why;
    };
    // The fields are weighed together. With over set, the size is named although libcurl reports
    // CURLE_WRITE_ERROR after a 200. A failed transfer is "unreachable" at status 0 but "failed"
    // once a status came. The CURLE_OK rows must not repeat libcurl's words, though the loop sets
    // them for every row.
    const Case cases[] = {
        {CURLE_OK, 200, false, ZUDIAG_VIEW_FETCHED, ""},
        {CURLE_WRITE_ERROR, 200, true, ZUDIAG_VIEW_FETCH_FAILED,
         "the download is larger than the viewer reads"},
        {CURLE_COULDNT_CONNECT, 0, false, ZUDIAG_VIEW_FETCH_UNREACHABLE,
         "the server cannot be reached: libcurl's words"},
        {CURLE_OK, 401, false, ZUDIAG_VIEW_FETCH_REFUSED,
         "the server refused the token (HTTP 401)"},
        {CURLE_OK, 403, false, ZUDIAG_VIEW_FETCH_REFUSED,
         "the server refused the token (HTTP 403)"},
        {CURLE_OK, 404, false, ZUDIAG_VIEW_FETCH_NOT_FOUND,
         "no such report: the server has no event with this ID"},
        {CURLE_RECV_ERROR, 200, false, ZUDIAG_VIEW_FETCH_FAILED,
         "the download failed after HTTP 200: libcurl's words"},
        {CURLE_OK, 302, false, ZUDIAG_VIEW_FETCH_FAILED, "the download was answered with HTTP 302"},
        {CURLE_OK, 500, false, ZUDIAG_VIEW_FETCH_FAILED, "the download was answered with HTTP 500"},
    };
    for (const Case &c : cases) {
        zudiag_https_answer answer;
        answer.code = c.code;
        answer.status = c.status;
        answer.over = c.over;
        // The transport's words are report text for the terminal: controls go.
        answer.error = "libcurl's\x1b words";
        std::string why;
        EXPECT_EQ(zudiag_view_api_judge(answer, "the download", &why), c.result) << c.why;
        // Compared whole: "libcurl's\x1b words" must come out as "libcurl's words", with the
        // escape byte dropped and nothing put in its place.
        EXPECT_EQ(why, c.why);
    }
}

} // namespace
