// Reports from files and from the server (see view_sources.h).
#include "viewer/view_sources.h"

#include "frame/descriptors.h"
#include "viewer/view_lookup.h"
#include "viewer/view_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reads a report's bytes from a local path or the server and hands them to
// zudiag_view_read_report, which fills the report. The loader tries the path first and looks on
// the server only when stat fails and the name is a valid report ID. Either source fills the same
// byte string and reason string, and a failure becomes a problem on the report instead of a return
// value.
int zudiag_view_read_file(const char *path, uint64_t most, std::string *bytes, std::string *why) {
    bytes->clear();
    zudiag_fd_guard file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        *why = std::string("cannot be opened: ") + strerror(errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "is a folder, not a report";
        return -1;
    }
    // With most at 10, a 12-byte file gives 11 bytes and still returns 0, so a caller detects the
    // excess by size, not by the result.
    const uint64_t limit = most + 1;
    // The size is only a hint for reserving memory; the loop reads until end of file or the limit,
    // so pipes and growing files work too.
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes->reserve((size_t)std::min<uint64_t>((uint64_t)st.st_size, limit));
    }
    char piece[64 * 1024];
    while (bytes->size() < limit) {
        size_t want = (size_t)std::min<uint64_t>(sizeof piece, limit - bytes->size());
        ssize_t got = read(file.fd, piece, want);
        // A signal interrupted the read before any data came, so it is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *why = std::string("cannot be read: ") + strerror(errno);
            // A failed read leaves no partial report behind.
            bytes->clear();
            return -1;
        }
        if (got == 0) {
            break;
        }
        bytes->append(piece, (size_t)got);
    }
    return 0;
}

void zudiag_view_load_report(const char *name, zudiag_view_report *report) {
    report->label = name;
    std::string bytes;
    std::string why;
    struct stat st {};
    // When stat fails and the name is no ID, the file read is still tried, so that its error text
    // becomes the reason.
    if (stat(name, &st) == 0 || !zudiag_view_is_report_id(name)) {
        if (zudiag_view_read_file(name, ZUDIAG_VIEW_INPUT_MAX, &bytes, &why) != 0) {
            zudiag_view_add_problem(report, "the report " + why, false, false, true);
            return;
        }
        zudiag_view_read_report(bytes, report);
        return;
    }
    std::string id(name);
    // Only A to F change, so "AB12" becomes "ab12"; the label keeps the name as typed.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) {
        return (char)(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    });
    report->id = id;
    zudiag_view_lookup_settings settings;
    const bool usable = zudiag_view_lookup_settings_from(
                            getenv("SENTRY_URL"), getenv("SENTRY_ORG"), getenv("SENTRY_PROJECT"),
                            getenv("SENTRY_AUTH_TOKEN"), &settings, &why) == 0;
    // The way back to the event: from the settings and the ID given only.
    report->event_url = usable ? zudiag_view_event_url(settings, id) : "";
    // Unusable settings skip the fetch, and why then holds the reason from the settings. The event
    // link is already set, so a failed fetch keeps it.
    if (!usable || zudiag_view_fetch_report(settings, id, &bytes, &why) != ZUDIAG_VIEW_FETCHED) {
        zudiag_view_add_problem(report, "the report could not be fetched: " + why, false, false,
                                true);
        return;
    }
    zudiag_view_read_report(bytes, report);
    // The lookup's ID names the report, whatever the bytes say.
    report->id = id;
}
