// The lookup's pure parts: the API addresses, and picking the report's
// archive out of a listing of attachments. The transfers
// themselves are tested against a local stand-in of the server
// (tests/process/test_viewer_lookup.py).
#include "viewer/view_lookup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A report id is 32 hex digits; the tests below use this lower-case form in addresses and in
// archive names.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";

TEST(ViewLookup, AddressesOfTheApi) {
    zudiag_view_lookup_settings settings;
    std::string why;
    // The slashes at the end of the base are dropped, so the addresses below have a single slash
    // before "api". Success is 0.
    ASSERT_EQ(zudiag_view_lookup_settings_from("https://s.invalid:8443/base//", "quendal", "diag",
                                               "t", &settings, &why),
              0);
    // An id in capitals is accepted and written in lower case.
    EXPECT_EQ(zudiag_view_attachments_url(settings, "0123456789ABCDEF0123456789ABCDEF"),
              "https://s.invalid:8443/base/api/0/projects/quendal/diag/events/"
              "0123456789abcdef0123456789abcdef/attachments/");
    EXPECT_EQ(zudiag_view_download_url(settings, kId, "42"),
              "https://s.invalid:8443/base/api/0/projects/quendal/diag/events/" + std::string(kId) +
                  "/attachments/42/?download=1");
    EXPECT_TRUE(zudiag_view_is_report_id(kId));
    EXPECT_TRUE(zudiag_view_is_report_id("0123456789ABCDEF0123456789ABCDEF"));
    // This one has 31 digits, and the next has 32 characters but ends in g, which is no hex digit.
    EXPECT_FALSE(zudiag_view_is_report_id("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(zudiag_view_is_report_id("0123456789abcdef0123456789abcdeg"));
}

TEST(ViewLookup, TheEventLinkIsMadeFromTheSettingsAndTheIdOnly) {
    // The settings are filled directly here, without zudiag_view_lookup_settings_from, so the base
    // must already be without a slash at its end. The exact comparison below also shows that the
    // fourth value does not get into the link.
    zudiag_view_lookup_settings settings{"https://sentry.example.invalid:8443/base", "quendal",
                                         "diag", "SECRET"};
    EXPECT_EQ(zudiag_view_event_url(settings, "0123456789ABCDEF0123456789abcdef"),
              "https://sentry.example.invalid:8443/base/organizations/quendal/projects/diag/events/"
              "0123456789abcdef0123456789abcdef/");
    // Whatever is not an id gives an empty link instead of being escaped, so markup in an id
    // cannot reach the page through it.
    for (const char *not_an_id : {"", "0123456789abcdef", "0123456789abcdef0123456789abcdeg",
                                  "\"><script>0123456789abcdef0123456"}) {
        EXPECT_EQ(zudiag_view_event_url(settings, not_an_id), "") << not_an_id;
    }
}

TEST(ViewLookup, TheReportsArchiveIsPickedFromTheListing) {
    // This is the well-known SHA-1 of "abc"; here it only has to be a digest of the right form.
    const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const std::string other =
        R"({"id":"7","name":"screenshot.png","size":3,"sha1":")" + sha1 + R"("})";
    const std::string mine =
        std::string(R"({"id":"42","name":")") + kId +
        R"(.tar.gz","type":"event.attachment","mimetype":"application/x-gzip",)"
        R"("size":1234,"sha1":")" +
        sha1 + R"(","dateCreated":"2024-05-01"})";
    struct Case {
        std::string listing;
        int result;
        std::string attachment_id;
    };
    // NOT_FOUND means a readable list without the archive's name. FAILED means that the listing is
    // no list, or that the entry with the right name cannot be used: its id is "../../x", which
    // would end up in the download address, or its sha1 is absent. A numeric id is accepted and
    // becomes the text "5".
    const Case cases[] = {
        {"[" + other + "," + mine + "]", ZUDIAG_VIEW_FETCHED, "42"},
        {"[" + other + "]", ZUDIAG_VIEW_FETCH_NOT_FOUND, ""},
        {"[]", ZUDIAG_VIEW_FETCH_NOT_FOUND, ""},
        {"{\"detail\":\"x\"}", ZUDIAG_VIEW_FETCH_FAILED, ""},
        {"not json", ZUDIAG_VIEW_FETCH_FAILED, ""},
        {"[" + std::string(R"({"id":"../../x","name":")") + kId + R"(.tar.gz","size":1,"sha1":")" +
             sha1 + R"("}])",
         ZUDIAG_VIEW_FETCH_FAILED, ""},
        {"[" + std::string(R"({"id":"5","name":")") + kId + R"(.tar.gz","size":1})" + "]",
         ZUDIAG_VIEW_FETCH_FAILED, ""},
        {"[" + std::string(R"({"id":5,"name":")") + kId + R"(.tar.gz","size":1,"sha1":")" + sha1 +
             R"("}])",
         ZUDIAG_VIEW_FETCHED, "5"},
    };
    for (const Case &c : cases) {
        zudiag_view_attachment attachment;
        std::string why;
        EXPECT_EQ(zudiag_view_pick_attachment(c.listing, kId, &attachment, &why), c.result)
            << c.listing << ": " << why;
        // The attachment is checked only after a success; every other result must come with a
        // reason.
        if (c.result == ZUDIAG_VIEW_FETCHED) {
            EXPECT_EQ(attachment.id, c.attachment_id);
            EXPECT_EQ(attachment.sha1, sha1);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

} // namespace
