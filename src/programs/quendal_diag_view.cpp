// QuendalDiagView: turns reports (archives, envelopes, or IDs looked up on the
// error-reporting server) into one self-contained HTML page for support staff.
//
//   QuendalDiagView [-o PAGE.html] REPORT...
//   QuendalDiagView [-o PAGE.html] --search QUERY [--since PERIOD] [--max N]
//   QuendalDiagView -h | --help | --version
//
// Exit statuses: 0 every report was read whole; 1 the page was written but
// some report was damaged, cut or not fetched (one line each on standard
// error); 2 the search matched no report (no page); 64 bad usage; 69 the
// search could not be made (no page); 73 the page could not be written.
#include "frame/descriptors.h"
#include "viewer/view_page.h"
#include "viewer/view_routes.h"
#include "viewer/view_search_page.h"
#include "viewer/view_sources.h"
#include "viewer/view_text.h"
#include "zudiag_build_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kExitDamaged = 1;
constexpr int kExitNoMatch = 2;
constexpr int kExitUsage = 64;       // EX_USAGE
constexpr int kExitUnavailable = 69; // EX_UNAVAILABLE
constexpr int kExitCantWrite = 73;   // EX_CANTCREAT

constexpr char kUsage[] =
    "usage: QuendalDiagView [-o PAGE.html] REPORT...\n"
    "       QuendalDiagView [-o PAGE.html] --search QUERY [--since PERIOD] [--max N]\n"
    "  REPORT: a report archive, an envelope, or a 32-digit report ID\n"
    "  (looked up with SENTRY_URL, SENTRY_ORG, SENTRY_PROJECT and SENTRY_AUTH_TOKEN)\n"
    "\n"
    "Options:\n"
    "  -o PAGE          write the page to the file PAGE instead of standard output\n"
    "  --search QUERY   the reports the error-reporting server's search finds\n"
    "                   (e.g. net.verdict:loss), newest first, side by side\n"
    "  --since PERIOD   how far back the search looks: 24h (default), 90m, 7d...\n"
    "  --max N          at most N reports of the search, 1 to 1000 (default 100)\n"
    "  --               end of the options (for a report whose name begins with -)\n"
    "  -h, --help       show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "The page, the exit statuses and the lookup are described in the manual page\n"
    "QuendalDiagView(1).\n";

int usage_error(const char *what, const char *argument = nullptr) {
    std::string line = "QuendalDiagView: ";
    line += what;
    if (argument != nullptr) {
        line += ": " + zudiag_view_terminal_text(argument, 200);
    }
    fprintf(stderr, "%s\n%s", line.c_str(), kUsage);
    return kExitUsage;
}

// Writes the page to path, or to standard output for null. Returns 0, or
// kExitCantWrite with one line on standard error (a file left half written
// is removed).
int write_page(const char *path, const std::string &page) {
    if (path == nullptr) {
        if (!zudiag_write_all(STDOUT_FILENO, page.data(), page.size())) {
            fprintf(stderr, "QuendalDiagView: cannot write the page to standard output: %s\n",
                    strerror(errno));
            return kExitCantWrite;
        }
        return 0;
    }
    zudiag_fd_guard file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
    if (file.fd < 0) {
        fprintf(stderr, "QuendalDiagView: cannot write the page to %s: %s\n",
                zudiag_view_terminal_text(path, 400).c_str(), strerror(errno));
        return kExitCantWrite;
    }
    struct stat st {};
    const bool regular = fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
    bool written = zudiag_write_all(file.fd, page.data(), page.size());
    int saved = errno;
    if (close(file.release()) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) {
        // A file made or emptied for the page goes: no half page stays
        // (a device or pipe named by -o is left alone).
        if (regular) {
            unlink(path);
        }
        fprintf(stderr, "QuendalDiagView: cannot write the page to %s: %s\n",
                zudiag_view_terminal_text(path, 400).c_str(), strerror(saved));
        return kExitCantWrite;
    }
    return 0;
}

// --search: the events query, then the page of the reports it found.
int run_search(const char *output, const char *query, const char *since, size_t most) {
    zudiag_view_lookup_settings settings;
    std::string why;
    if (zudiag_view_lookup_settings_from(getenv("SENTRY_URL"), getenv("SENTRY_ORG"),
                                         getenv("SENTRY_PROJECT"), getenv("SENTRY_AUTH_TOKEN"),
                                         &settings, &why) != 0) {
        fprintf(stderr, "QuendalDiagView: %s\n", why.c_str());
        return kExitUnavailable;
    }
    std::vector<zudiag_view_found_event> events;
    if (zudiag_view_search_events(settings, query, since, most, &events, &why, stderr) !=
        ZUDIAG_VIEW_FETCHED) {
        fprintf(stderr, "QuendalDiagView: the search failed: %s\n", why.c_str());
        return kExitUnavailable;
    }
    if (events.empty()) {
        fprintf(stderr, "QuendalDiagView: no report matches %s in the last %s\n",
                zudiag_view_terminal_text(query, 400).c_str(), since);
        return kExitNoMatch;
    }
    zudiag_view_search_outcome outcome;
    zudiag_view_search_render(settings, query, since, events, &outcome, stderr);
    int written = write_page(output, outcome.page);
    return written != 0 ? written : (outcome.not_whole != 0 ? kExitDamaged : 0);
}

} // namespace

int main(int argc, char **argv) {
    // A reader that goes away makes writes fail with EPIPE instead of ending us.
    signal(SIGPIPE, SIG_IGN);

    const char *output = nullptr;
    const char *query = nullptr;
    const char *since = nullptr;
    const char *most_text = nullptr;
    std::vector<const char *> names;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && strcmp(arg, "-o") == 0) {
            if (output != nullptr) {
                return usage_error("-o given twice");
            }
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return usage_error("-o needs the page's file name");
            }
            output = argv[++i];
        } else if (!options_done && (strcmp(arg, "--search") == 0 || strcmp(arg, "--since") == 0 ||
                                     strcmp(arg, "--max") == 0)) {
            const char **slot = arg[2] == 's' && arg[3] == 'e' ? &query
                                : arg[2] == 's'                ? &since
                                                               : &most_text;
            if (*slot != nullptr) {
                return usage_error("option given twice", arg);
            }
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                return usage_error("option needs a value", arg);
            }
            *slot = argv[++i];
        } else if (!options_done && (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)) {
            fputs(kUsage, stdout);
            return 0;
        } else if (!options_done && strcmp(arg, "--version") == 0) {
            printf("QuendalDiagView %s\n", ZUDIAG_VERSION);
            return 0;
        } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            return usage_error("unknown option", arg);
        } else {
            names.push_back(arg);
        }
    }
    if (query != nullptr || since != nullptr || most_text != nullptr) {
        size_t most = ZUDIAG_VIEW_SEARCH_DEFAULT_MOST;
        if (query == nullptr) {
            return usage_error("--since and --max go with --search");
        }
        if (!names.empty()) {
            return usage_error("--search takes no report", names[0]);
        }
        if (strlen(query) > ZUDIAG_VIEW_SEARCH_QUERY_MOST) {
            return usage_error("the search is longer than 1024 bytes");
        }
        if (since != nullptr && !zudiag_view_search_period_valid(since)) {
            return usage_error("--since takes a period such as 24h, 90m, 7d or 2w", since);
        }
        if (most_text != nullptr && !zudiag_view_search_most_from(most_text, &most)) {
            return usage_error("--max takes a number from 1 to 1000", most_text);
        }
        return run_search(output, query, since != nullptr ? since : "24h", most);
    }
    if (names.empty()) {
        return usage_error("no report given");
    }

    // One report at a time: its section is rendered and its records dropped
    // before the next is read; the comparison needs only the outlines.
    int status = 0;
    std::vector<zudiag_view_outline> outlines;
    std::vector<std::string> sections;
    for (size_t i = 0; i < names.size(); i++) {
        zudiag_view_report report;
        zudiag_view_load_report(names[i], &report);
        if (report.damaged || report.cut || report.not_fetched) {
            status = kExitDamaged;
            fprintf(stderr, "QuendalDiagView: %s: %s\n",
                    zudiag_view_terminal_text(report.label, 400).c_str(),
                    zudiag_view_terminal_text(report.fault, 600).c_str());
        }
        outlines.push_back(zudiag_view_make_outline(report, i + 1));
        sections.emplace_back();
        zudiag_view_render_report(sections.back(), report, i + 1, names.size());
    }
    std::string page;
    zudiag_view_render_page(page, outlines, sections);
    sections.clear();
    int written = write_page(output, page);
    return written != 0 ? written : status;
}
