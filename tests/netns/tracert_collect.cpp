// Runs the traceroute collector on a network-test document for the namespace
// tests (tests/netns/test_tracert_*.py), which start it inside their client
// namespace:
//
//   tracert_collect [--ping] [--window SECONDS] [--free-descriptors N] DOCUMENT RESULT
//
// DOCUMENT is the network-test document's JSON text. By default the socket
// collector runs, as the program runs it (the ping-command driver when ICMP
// sockets are closed to the group); with --ping the targets are resolved as
// the socket driver resolves them and handed to the ping-command driver
// directly. --window sets the sampling window (default: the build setting),
// --free-descriptors leaves only N descriptors free while it runs. RESULT gets
// {"rc", "seconds", "result", "log"}: the collector's result code, its wall
// time, its object and the diagnostic log. Exit status 0 when RESULT was
// written, 2 on bad usage or a document that does not parse, 1 otherwise.
#include "frame/clock.h"
#include "frame/json_ptr.h"
#include "frame/output_log.h"
#include "network/networktest.h"
#include "network/tracert_ping.h"
#include "network/tracert_socket.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct options {
    bool ping = false;
    int window_seconds = ZUDIAG_QUALITY_WINDOW_SECONDS;
    int free_descriptors = -1; // -1: the limit stays as it is
    const char *document = nullptr;
    const char *result = nullptr;
};

bool whole_number(const char *text, int *value) {
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || number < 0 || number > 1000000) {
        return false;
    }
    *value = static_cast<int>(number);
    return true;
}

bool parse(int argc, char **argv, options *out) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ping") {
            out->ping = true;
        } else if (arg == "--window" && i + 1 < argc) {
            if (!whole_number(argv[++i], &out->window_seconds)) {
                return false;
            }
        } else if (arg == "--free-descriptors" && i + 1 < argc) {
            if (!whole_number(argv[++i], &out->free_descriptors)) {
                return false;
            }
        } else if (positional == 0) {
            out->document = argv[i];
            ++positional;
        } else if (positional == 1) {
            out->result = argv[i];
            ++positional;
        } else {
            return false;
        }
    }
    return positional == 2;
}

// The ping-command driver on the document's targets, resolved as the socket
// driver resolves them before it hands over. -1 when the walk failed.
int32_t collect_with_ping(cJSON *object, const cJSON *document, int window_seconds) {
    static zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    std::memset(entries, 0, sizeof entries);
    int32_t count = 0;
    zudiag_tracert_target_list list{entries, &count, 0, nullptr};
    const int walked = zudiag_networktest_json_for_each_tracert_target(
        document,
        [](const char *target, void *context) {
            return zudiag_tracert_add_target("tracert_proc", target, context);
        },
        &list);
    if (walked != 0) {
        return -1;
    }
    return zudiag_collect_tracert_pingdriver(
        object, entries, count, zudiag_clock_ns() + ZUDIAG_TRACERT_BUDGET_NS, window_seconds);
}

bool write_report(const char *path, int32_t rc, double seconds, cJSON *object) {
    const zudiag_json_ptr report(cJSON_CreateObject());
    cJSON_AddNumberToObject(report.get(), "rc", rc);
    cJSON_AddNumberToObject(report.get(), "seconds", seconds);
    cJSON_AddItemToObject(report.get(), "result", object);
    size_t length = 0;
    cJSON_AddStringToObject(report.get(), "log", zudiag_get_output_buffer(&length));
    char *printed = cJSON_Print(report.get());
    FILE *out = printed != nullptr ? std::fopen(path, "w") : nullptr;
    bool written = out != nullptr && std::fputs(printed, out) >= 0;
    written = out != nullptr && std::fclose(out) == 0 && written;
    cJSON_free(printed);
    return written;
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse(argc, argv, &opts)) {
        std::fprintf(stderr,
                     "usage: %s [--ping] [--window SECONDS] [--free-descriptors N] "
                     "DOCUMENT RESULT\n",
                     argv[0]);
        return 2;
    }
    const zudiag_json_ptr document(cJSON_Parse(opts.document));
    if (document == nullptr) {
        std::fprintf(stderr, "%s: the document is not JSON\n", argv[0]);
        return 2;
    }
    rlimit old_limit{};
    if (opts.free_descriptors >= 0) {
        const int lowest_free = dup(0);
        if (lowest_free < 0 || getrlimit(RLIMIT_NOFILE, &old_limit) != 0) {
            std::perror("descriptor limit");
            return 1;
        }
        close(lowest_free);
        rlimit limit = old_limit;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free + opts.free_descriptors);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit");
            return 1;
        }
    }

    zudiag_output_reset();
    cJSON *object = cJSON_CreateObject();
    const int64_t start = zudiag_clock_ns();
    int32_t rc;
    if (opts.ping) {
        rc = collect_with_ping(object, document.get(), opts.window_seconds);
    } else {
        zudiag_tracert_input input;
        input.document = document.get();
        input.window_seconds = opts.window_seconds;
        rc = zudiag_collect_tracert_socketdriver(object, input);
    }
    const double seconds = static_cast<double>(zudiag_clock_ns() - start) / 1e9;
    if (opts.free_descriptors >= 0 && setrlimit(RLIMIT_NOFILE, &old_limit) != 0) {
        std::perror("setrlimit");
    }
    if (!write_report(opts.result, rc, seconds, object)) {
        std::fprintf(stderr, "%s: %s could not be written\n", argv[0], opts.result);
        return 1;
    }
    return 0;
}
