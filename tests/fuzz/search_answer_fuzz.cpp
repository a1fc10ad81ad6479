// The error-reporting server's answers to the events query that
// QuendalDiagView --search reads: the "Link" header and the page's body.
//
// Input: the Link header's value, a zero byte, then the body.
#include "fuzz_support.h"
#include "viewer/view_search.h"

#include <string>
#include <vector>

namespace {

bool plain_cursor(const std::string &cursor) {
    if (cursor.empty() || cursor.size() > 200) {
        return false;
    }
    for (char c : cursor) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool report_id(const std::string &id) {
    if (id.size() != 32) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t link_size = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    const FuzzBytes link(data, link_size);
    const size_t body_at = zero != nullptr ? link_size + 1 : size;
    const FuzzBytes body(data + body_at, size - body_at);

    // A next page is taken only as a plain cursor, which goes into a URL of
    // the viewer's own making: the server's link is never followed.
    std::string cursor;
    if (zudiag_view_next_cursor(link.view(), &cursor)) {
        FUZZ_CHECK(plain_cursor(cursor));
        zudiag_view_lookup_settings settings{"https://sentry.example.invalid", "org", "project",
                                             "token"};
        const std::string url =
            zudiag_view_events_url(settings, "net.verdict:loss", "24h", 100, cursor);
        FUZZ_CHECK(url.rfind("https://sentry.example.invalid/api/0/organizations/org/events/", 0) ==
                   0);
        FUZZ_CHECK(url.find_first_of(" \r\n\"<>#") == std::string::npos);
    }

    // Every event kept names a report by a well-formed ID, with a bounded time.
    std::vector<zudiag_view_found_event> events;
    size_t skipped = 0;
    std::string why;
    const int read = zudiag_view_read_events(body.view(), &events, &skipped, &why);
    FUZZ_CHECK(read == 0 || read == -1);
    if (read == 0) {
        for (const zudiag_view_found_event &event : events) {
            FUZZ_CHECK(report_id(event.id));
            FUZZ_CHECK(event.timestamp.size() <= 64 + 3); // a cut ends in "..."
        }
    } else {
        FUZZ_CHECK(!why.empty());
    }
    return 0;
}
