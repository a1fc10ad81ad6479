// Ping-command traceroute driver: the collector, which runs several ping
// children at once under the shared schedule, the single probe, and the
// reader of ping's output.
#include "network/tracert_ping.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "frame/child_process.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "network/networktest.h"
#include "network/tracert_schedule.h"

int32_t g_zudiag_tracert_ipv4_candidate = -1;
int32_t g_zudiag_tracert_ipv6_candidate = -1;

// ---- Output reader ---------------------------------------------------------

namespace {

bool ci_contains(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) {
        return false;
    }
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(haystack[i + k])) ==
                                        std::tolower(static_cast<unsigned char>(needle[k]))) {
            ++k;
        }
        if (k == needle.size()) {
            return true;
        }
    }
    return false;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Looks for a responding address in one (already cut) line. On success the
// numeric address text goes into ip (ZUDIAG_TRACERT_IP_SIZE bytes).
bool address_from_line(std::string_view line, char *ip) {
    size_t start;
    size_t at = line.find(" bytes from ");
    if (at != std::string_view::npos) {
        start = at + 12;
    } else if (line.substr(0, 5) == "From ") {
        start = 5;
    } else if ((at = line.find(" from ")) != std::string_view::npos) {
        start = at + 6;
    } else {
        return false;
    }
    while (start < line.size() && is_space(line[start])) {
        ++start;
    }
    size_t end = start;
    while (end < line.size() && !is_space(line[end]) && line[end] != '(') {
        ++end;
    }
    std::string_view token = line.substr(start, end - start);
    if (token.empty() || token.size() > ZUDIAG_TRACERT_PING_TOKEN_MAX) {
        return false;
    }
    while (!token.empty() && (token.back() == ')' || token.back() == ',' || token.back() == ':' ||
                              token.back() == ';')) {
        token.remove_suffix(1);
    }
    if (token.empty()) {
        return false;
    }
    size_t zone = token.find('%');
    if (zone != std::string_view::npos) {
        token = token.substr(0, zone);
    }
    char text[ZUDIAG_TRACERT_PING_TOKEN_MAX + 1];
    memcpy(text, token.data(), token.size());
    text[token.size()] = '\0';
    unsigned char binary[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, text, binary) != 1 && inet_pton(AF_INET6, text, binary) != 1) {
        return false;
    }
    memcpy(ip, text, token.size() + 1);
    return true;
}

void copy_text(char *dst, size_t capacity, const char *src) {
    snprintf(dst, capacity, "%s", src);
}

} // namespace

int zudiag_tracert_read_ping_output(const char *output, int exit_code, const char *address,
                                    zudiag_tracert_hop_result *result) {
    std::string_view text = output ? std::string_view(output) : std::string_view();
    if (address == nullptr) {
        address = "";
    }

    static constexpr const char *rejections[] = {"usage:", "illegal option", "invalid option",
                                                 "unknown option", "bad option"};
    for (const char *word : rejections) {
        if (ci_contains(text, word)) {
            return 1;
        }
    }

    result->ip[0] = '\0';
    result->roundtrip_millis = 0;
    result->reached = 0;

    // Responding address: the first line that yields a valid numeric one.
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.size() > ZUDIAG_TRACERT_PING_LINE_MAX) {
            line = line.substr(0, ZUDIAG_TRACERT_PING_LINE_MAX);
        }
        if (address_from_line(line, result->ip)) {
            break;
        }
    }

    // Round trip: the first "time=" counts; "time<" only when there is none.
    size_t time_at = text.find("time=");
    if (time_at != std::string_view::npos) {
        const char *number = text.data() + time_at + 5;
        char *end = nullptr;
        errno = 0;
        double value = strtod(number, &end);
        // Values that cannot be whole milliseconds in 32 bits (inf, nan, huge)
        // are treated like an unreadable number.
        if (end != number && errno != ERANGE && value >= 0.0 && std::isfinite(value) &&
            value + 0.5 < 4294967296.0) {
            result->roundtrip_millis = static_cast<uint32_t>(value + 0.5);
        }
    } else if (text.find("time<") != std::string_view::npos) {
        result->roundtrip_millis = 1;
    }

    if (result->ip[0] == '\0' && exit_code == 0) {
        copy_text(result->ip, sizeof result->ip, address);
    }
    if (result->ip[0] == '\0') {
        copy_text(result->ip, sizeof result->ip, "*");
    }

    result->reached =
        strcmp(result->ip, address) == 0 && (exit_code == 0 || ci_contains(text, "bytes from"));
    result->unusable = 0;
    return 0;
}

// ---- Probe layer -------------------------------------------------------------

int zudiag_tracert_ping_build_argv(const zudiag_tracert_ping_candidate *candidate,
                                   const char *address, int ttl, const char **argv, char *ttl_text,
                                   char *wait_text) {
    if (candidate == nullptr || candidate->program == nullptr) {
        return -1;
    }
    int n = 0;
    argv[n++] = candidate->program;
    if (candidate->first_arg != nullptr) {
        argv[n++] = candidate->first_arg;
    }
    argv[n++] = "-n";
    argv[n++] = "-c";
    argv[n++] = "1";
    if (candidate->wait_option != nullptr) {
        snprintf(wait_text, 16, "%d", candidate->wait_in_millis ? 1000 : 1);
        argv[n++] = candidate->wait_option;
        argv[n++] = wait_text;
    }
    snprintf(ttl_text, 16, "%d", ttl);
    argv[n++] = candidate->ttl_option;
    argv[n++] = ttl_text;
    argv[n++] = address;
    argv[n] = nullptr;
    return n;
}

namespace {

// The hop result of a ping run for the address text ip (a zone, if any, is
// not part of what ping prints) that exited with exit_code after printing
// output. Returns 1 when the command cannot be used here (it could not be run,
// or it rejected the arguments), else 0.
int zudiag_tracert_ping_hop(const char *output, int exit_code, const char *ip,
                            zudiag_tracert_hop_result *result) {
    if (exit_code == 126 || exit_code == 127) {
        return 1;
    }
    char bare[ZUDIAG_TRACERT_IP_SIZE];
    zudiag_tracert_address_without_zone(ip, bare, sizeof bare);
    return zudiag_tracert_read_ping_output(output, exit_code, bare, result);
}

} // namespace

int zudiag_tracert_try_candidate(const zudiag_tracert_ping_candidate *candidate,
                                 const char *address, int ttl, zudiag_tracert_hop_result *result) {
    if (candidate == nullptr || candidate->program == nullptr || candidate->ttl_option == nullptr ||
        address == nullptr || result == nullptr) {
        return -1;
    }
    const char *argv[12];
    char ttl_text[16];
    char wait_text[16];
    zudiag_tracert_ping_build_argv(candidate, address, ttl, argv, ttl_text, wait_text);

    char output[ZUDIAG_TRACERT_PING_OUTPUT_MAX + 1];
    int exit_code = -1;
    int run =
        zudiag_tracert_ping_run_child(argv, ZUDIAG_TRACERT_PING_DEADLINE_MS, output, &exit_code);
    if (run == ZUDIAG_TRACERT_PING_CHILD_FAILED) {
        return -1;
    }
    if (run == ZUDIAG_TRACERT_PING_CHILD_TIMED_OUT) {
        copy_text(result->ip, sizeof result->ip, "*");
        result->roundtrip_millis = 0;
        result->reached = 0;
        return 0;
    }
    return zudiag_tracert_ping_hop(output, exit_code, address, result);
}

// ---- Collector -------------------------------------------------------------------

namespace {

int zudiag_tracert_add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target("tracert_proc", target, context);
}

// Everything one collection holds; allocated once.
struct zudiag_tracert_ping_run {
    zudiag_tracert_schedule schedule;
    zudiag_tracert_ping_child children[ZUDIAG_TRACERT_PING_MAX_CHILDREN];
    int8_t child_address[ZUDIAG_TRACERT_PING_MAX_CHILDREN]; // -1: slot free
    int8_t child_ttl[ZUDIAG_TRACERT_PING_MAX_CHILDREN];
    uint8_t told_unusable[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    pollfd poll_set[ZUDIAG_TRACERT_PING_MAX_CHILDREN];
    int8_t poll_child[ZUDIAG_TRACERT_PING_MAX_CHILDREN];
};

int32_t *zudiag_tracert_candidate_state(int family) {
    return family == AF_INET6 ? &g_zudiag_tracert_ipv6_candidate : &g_zudiag_tracert_ipv4_candidate;
}

const zudiag_tracert_ping_candidate *zudiag_tracert_candidate(int family) {
    return family == AF_INET6 ? &g_zudiag_tracert_ipv6_candidates[0]
                              : &g_zudiag_tracert_ipv4_candidates[0];
}

// Until a family's command has worked once, one probe of that family at a
// time: the first answer tells whether the command can be used at all.
void zudiag_tracert_family_caps(zudiag_tracert_schedule *schedule) {
    for (int family : {AF_INET, AF_INET6}) {
        schedule->family_cap[zudiag_tracert_family_index(family)] =
            *zudiag_tracert_candidate_state(family) == -1 ? 1 : -1;
    }
}

// The address's probe (ttl) could not be run or its command is unusable:
// nothing from that hop limit on, and the message once per address.
void zudiag_tracert_unusable(zudiag_tracert_ping_run *run, const zudiag_tracert_target *entry,
                             int index, int ttl) {
    zudiag_tracert_schedule_not_sent(&run->schedule, index, ttl, ZUDIAG_TRACERT_NOT_SENT_REFUSED);
    if (!run->told_unusable[index]) {
        run->told_unusable[index] = 1;
        zudiag_output("tracert_proc: no usable ping command for %s\n",
                      entry->family == AF_INET6 ? "IPv6" : "IPv4");
    }
}

void zudiag_tracert_ping_send(zudiag_tracert_ping_run *run, const zudiag_tracert_target *entry,
                              int index, int ttl) {
    if (*zudiag_tracert_candidate_state(entry->family) == -2) {
        zudiag_tracert_unusable(run, entry, index, ttl);
        return;
    }
    int slot = 0;
    while (slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN && run->child_address[slot] >= 0) {
        ++slot;
    }
    const char *argv[12];
    char ttl_text[16];
    char wait_text[16];
    if (slot == ZUDIAG_TRACERT_PING_MAX_CHILDREN ||
        zudiag_tracert_ping_build_argv(zudiag_tracert_candidate(entry->family), entry->ip, ttl,
                                       argv, ttl_text, wait_text) < 0 ||
        zudiag_tracert_ping_child_start(&run->children[slot], argv) != 0) {
        // The probe cannot be carried out; the family's state stays.
        zudiag_tracert_unusable(run, entry, index, ttl);
        return;
    }
    run->child_address[slot] = static_cast<int8_t>(index);
    run->child_ttl[slot] = static_cast<int8_t>(ttl);
}

void zudiag_tracert_ping_stop(zudiag_tracert_ping_run *run, int slot) {
    zudiag_tracert_ping_child_stop(&run->children[slot]);
    run->child_address[slot] = -1;
}

void zudiag_tracert_ping_stop_all(zudiag_tracert_ping_run *run) {
    for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
        if (run->child_address[slot] >= 0) {
            zudiag_tracert_ping_stop(run, slot);
        }
    }
}

// A child that has exited: its hop result goes to the schedule.
void zudiag_tracert_ping_done(zudiag_tracert_ping_run *run, const zudiag_tracert_target *entries,
                              int slot, int64_t now) {
    const int index = run->child_address[slot];
    const int ttl = run->child_ttl[slot];
    const zudiag_tracert_target *entry = &entries[index];
    const zudiag_tracert_ping_child *child = &run->children[slot];
    zudiag_tracert_hop_result hop;
    std::memset(&hop, 0, sizeof hop);
    const int rc = zudiag_tracert_ping_hop(
        child->output, zudiag_tracert_ping_child_exit_code(child), entry->ip, &hop);
    zudiag_tracert_ping_stop(run, slot);
    int32_t *state = zudiag_tracert_candidate_state(entry->family);
    if (rc != 0) {
        *state = -2;
        zudiag_tracert_family_caps(&run->schedule);
        zudiag_tracert_unusable(run, entry, index, ttl);
        return;
    }
    // A command found unusable stays so: a run that was already under way
    // keeps its answer but does not make the command usable again.
    if (*state == -1) {
        *state = 0;
    }
    zudiag_tracert_family_caps(&run->schedule);
    zudiag_tracert_schedule_answer(&run->schedule, index, ttl, now, hop.ip, hop.roundtrip_millis,
                                   hop.reached);
}

} // namespace

int32_t zudiag_collect_tracert_pingdriver(cJSON *object) {
    const int64_t started = zudiag_tracert_now_ns();
    return zudiag_tracert_pingdriver_collect(object,
                                             started < 0 ? 0 : started + ZUDIAG_TRACERT_BUDGET_NS);
}

int32_t zudiag_tracert_pingdriver_collect(cJSON *object, int64_t budget_deadline_ns) {
    if (object == nullptr) {
        return 1;
    }
    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    if (servers == nullptr) {
        return 2;
    }

    static zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t count = 0;
    memset(entries, 0, sizeof entries);
    zudiag_tracert_target_list list = {entries, &count, budget_deadline_ns};
    if (zudiag_networktest_json_for_each_tracert_target(zudiag_tracert_add_target_callback,
                                                        &list) != 0) {
        return 3;
    }
    if (count > ZUDIAG_TRACERT_MAX_TARGETS) {
        count = ZUDIAG_TRACERT_MAX_TARGETS;
    }
    // Every entry's objects first, in table order.
    cJSON *traceroutes[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    for (int32_t i = 0; i < count; ++i) {
        const int layout = zudiag_tracert_layout_add_entry(servers, &entries[i], &traceroutes[i]);
        if (layout != 0) {
            return layout;
        }
    }
    if (count == 0) {
        return 0;
    }

    std::unique_ptr<zudiag_tracert_ping_run> run(new (std::nothrow) zudiag_tracert_ping_run());
    if (!run) {
        return 9;
    }
    for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
        run->child_address[slot] = -1;
        run->children[slot].pid = -1;
        run->children[slot].read_fd = -1;
    }
    // Children must be reapable even when SIGCHLD came in ignored.
    zudiag_child_status_guard reapable;

    int64_t now = zudiag_tracert_now_ns();
    int32_t families[ZUDIAG_TRACERT_MAX_TARGETS];
    for (int32_t i = 0; i < count; ++i) {
        families[i] = entries[i].family;
    }
    zudiag_tracert_schedule *schedule = &run->schedule;
    // Children across addresses, each with a pipe end here: at most a quarter
    // of the free descriptors.
    const zudiag_tracert_schedule_config config{
        static_cast<int64_t>(ZUDIAG_TRACERT_PING_DEADLINE_MS) * 1000000, ZUDIAG_TRACERT_END_PING,
        zudiag_tracert_probe_cap(4, ZUDIAG_TRACERT_PING_MAX_CHILDREN), budget_deadline_ns};
    zudiag_tracert_schedule_init(schedule, families, count, &config, now < 0 ? 0 : now);
    zudiag_tracert_family_caps(schedule);
    zudiag_tracert_progress(0, count);

    for (;;) {
        now = zudiag_tracert_now_ns();
        if (zudiag_progress_cancelled() || now < 0) {
            zudiag_tracert_ping_stop_all(run.get());
            return 0;
        }
        zudiag_tracert_action action;
        int kind;
        while ((kind = zudiag_tracert_schedule_next(schedule, now, &action)) !=
                   ZUDIAG_TRACERT_ACTION_WAIT &&
               kind != ZUDIAG_TRACERT_ACTION_DONE) {
            const int i = action.address;
            if (kind == ZUDIAG_TRACERT_ACTION_SEND) {
                zudiag_tracert_ping_send(run.get(), &entries[i], i, action.ttl);
            } else if (kind == ZUDIAG_TRACERT_ACTION_CANCEL) {
                // Out of time (a silent hop) or no longer needed.
                for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
                    if (run->child_address[slot] == i && run->child_ttl[slot] == action.ttl) {
                        zudiag_tracert_ping_stop(run.get(), slot);
                    }
                }
            } else if (kind == ZUDIAG_TRACERT_ACTION_FINISHED) {
                if (zudiag_tracert_layout_add_finished("tracert_proc", traceroutes[i],
                                                       &schedule->addresses[i],
                                                       entries[i].ip) != 0) {
                    zudiag_tracert_ping_stop_all(run.get());
                    return 9;
                }
                zudiag_tracert_progress(schedule->finished, count);
            }
        }
        if (kind == ZUDIAG_TRACERT_ACTION_DONE) {
            zudiag_tracert_ping_stop_all(run.get());
            return 0;
        }

        // Wait for output until the schedule's next moment, at most 100 ms;
        // a child whose output has ended is waited for in short sleeps.
        int64_t wait_ms = (action.wait_ns + 999999) / 1000000;
        if (wait_ms > ZUDIAG_TRACERT_PING_SLICE_MS) {
            wait_ms = ZUDIAG_TRACERT_PING_SLICE_MS;
        }
        nfds_t polled = 0;
        for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
            const zudiag_tracert_ping_child *child = &run->children[slot];
            if (run->child_address[slot] < 0) {
                continue;
            }
            if (child->ended) {
                wait_ms = wait_ms > 5 ? 5 : wait_ms;
                continue;
            }
            run->poll_set[polled] = {child->read_fd, POLLIN, 0};
            run->poll_child[polled] = static_cast<int8_t>(slot);
            ++polled;
        }
        if (poll(polled ? run->poll_set : nullptr, polled, static_cast<int>(wait_ms)) < 0 &&
            errno != EINTR) {
            // The children cannot be watched: their probes are not carried out.
            for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
                const int i = run->child_address[slot];
                if (i >= 0) {
                    const int ttl = run->child_ttl[slot];
                    zudiag_tracert_ping_stop(run.get(), slot);
                    zudiag_tracert_unusable(run.get(), &entries[i], i, ttl);
                }
            }
            continue;
        }
        now = zudiag_tracert_now_ns();
        for (int slot = 0; slot < ZUDIAG_TRACERT_PING_MAX_CHILDREN; ++slot) {
            const int i = run->child_address[slot];
            if (i < 0) {
                continue;
            }
            const int pumped = zudiag_tracert_ping_child_pump(&run->children[slot]);
            if (pumped < 0) {
                const int ttl = run->child_ttl[slot];
                zudiag_tracert_ping_stop(run.get(), slot);
                zudiag_tracert_unusable(run.get(), &entries[i], i, ttl);
            } else if (pumped > 0) {
                zudiag_tracert_ping_done(run.get(), entries, slot, now);
            }
        }
    }
}
