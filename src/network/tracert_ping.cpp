// Ping-command traceroute driver: collector layer, probe layer (child run)
// and the reader of ping's output.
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

#include "frame/output_log.h"
#include "network/networktest.h"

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

// ---- Probe layer: the child run ----------------------------------------------

namespace {

int64_t monotonic_millis() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Kills a child that has not been reaped and waits for it.
void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The child's side between fork and exec; never returns.
[[noreturn]] void run_child(const char *const *argv, int read_end, int write_end) {
    close(read_end);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
        _Exit(126);
    }
    if (null_fd > STDERR_FILENO) {
        close(null_fd);
    }
    if (dup2(write_end, STDOUT_FILENO) < 0 || dup2(write_end, STDERR_FILENO) < 0) {
        _Exit(126);
    }
    if (write_end > STDERR_FILENO) {
        close(write_end);
    }
    setenv("LC_ALL", "C", 1);
    setenv("LC_MESSAGES", "C", 1);
    execvp(argv[0], const_cast<char *const *>(argv));
    _Exit(errno == ENOENT ? 127 : 126);
}

} // namespace

int zudiag_tracert_ping_run_child(const char *const *argv, int deadline_ms, char *output,
                                  int *exit_code) {
    size_t held = 0;
    output[0] = '\0';
    *exit_code = -1;
    if (argv == nullptr || argv[0] == nullptr) {
        return ZUDIAG_TRACERT_PING_CHILD_FAILED;
    }

    int fds[2];
    if (pipe(fds) != 0) {
        return ZUDIAG_TRACERT_PING_CHILD_FAILED;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return ZUDIAG_TRACERT_PING_CHILD_FAILED;
    }
    if (pid == 0) {
        run_child(argv, fds[0], fds[1]);
    }

    int read_fd = fds[0];
    close(fds[1]);
    int flags = fcntl(read_fd, F_GETFL);
    if (flags >= 0) {
        fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    }
    int64_t start = monotonic_millis();
    int64_t deadline = (start < 0 ? 0 : start) + deadline_ms;

    bool reaped = false;
    bool ended = false;
    int status = 0;
    bool failed = false;
    for (;;) {
        while (!ended) {
            char chunk[ZUDIAG_TRACERT_PING_READ_CHUNK];
            ssize_t n = read(read_fd, chunk, sizeof chunk);
            if (n > 0) {
                size_t room = ZUDIAG_TRACERT_PING_OUTPUT_MAX - held;
                size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
                memcpy(output + held, chunk, take);
                held += take;
                output[held] = '\0';
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                break;
            }
            ended = true; // end of output, or a read error
        }
        if (!reaped) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                reaped = true;
            } else if (w < 0 && errno != EINTR) {
                failed = true;
                break;
            }
        }
        if (reaped && ended) {
            break;
        }
        int64_t now = monotonic_millis();
        if (now >= deadline) {
            if (!reaped) {
                kill_and_reap(pid);
            }
            close(read_fd);
            return ZUDIAG_TRACERT_PING_CHILD_TIMED_OUT;
        }
        int64_t left = deadline - now;
        int wait_ms = left < ZUDIAG_TRACERT_PING_SLICE_MS ? static_cast<int>(left)
                                                          : ZUDIAG_TRACERT_PING_SLICE_MS;
        // Once the output has ended the pipe reports hang-up at once; only the
        // child's exit is left to wait for, in short sleeps.
        struct pollfd pfd = {ended ? -1 : read_fd, POLLIN, 0};
        if (ended && wait_ms > 5) {
            wait_ms = 5;
        }
        if (poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
            failed = true;
            break;
        }
    }

    close(read_fd);
    if (failed) {
        if (!reaped) {
            kill_and_reap(pid);
        }
        return ZUDIAG_TRACERT_PING_CHILD_FAILED;
    }
    if (WIFEXITED(status)) {
        *exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        *exit_code = 128 + WTERMSIG(status);
    }
    return ZUDIAG_TRACERT_PING_CHILD_EXITED;
}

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
    if (exit_code == 126 || exit_code == 127) {
        return 1;
    }
    return zudiag_tracert_read_ping_output(output, exit_code, address, result);
}

// ---- Collector layer -----------------------------------------------------------

namespace {

int zudiag_tracert_add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target("tracert_proc", target, context);
}

// Probes one hop with the family's candidate and moves its state.
void probe_hop(const zudiag_tracert_ping_candidate *candidate, int32_t *state, const char *ip,
               int ttl, zudiag_tracert_hop_result *hop) {
    if (*state == -2) {
        hop->unusable = 1;
        return;
    }
    int rc = zudiag_tracert_try_candidate(candidate, ip, ttl, hop);
    if (rc == 0) {
        *state = 0;
    } else if (rc > 0) {
        *state = -2;
        hop->unusable = 1;
    } else {
        hop->unusable = 1;
    }
}

} // namespace

int32_t zudiag_collect_tracert_pingdriver(cJSON *object) {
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
    zudiag_tracert_target_list list = {entries, &count};
    if (zudiag_networktest_json_for_each_tracert_target(zudiag_tracert_add_target_callback,
                                                        &list) != 0) {
        return 3;
    }

    static zudiag_tracert_hop_result hop;
    for (int32_t i = 0; i < count && i < ZUDIAG_TRACERT_MAX_TARGETS; ++i) {
        const zudiag_tracert_target *entry = &entries[i];
        cJSON *traceroute = nullptr;
        int layout = zudiag_tracert_layout_add_entry(servers, entry, &traceroute);
        if (layout != 0) {
            return layout;
        }

        bool ipv6 = entry->family == AF_INET6;
        const zudiag_tracert_ping_candidate *candidate =
            ipv6 ? &g_zudiag_tracert_ipv6_candidates[0] : &g_zudiag_tracert_ipv4_candidates[0];
        int32_t *state = ipv6 ? &g_zudiag_tracert_ipv6_candidate : &g_zudiag_tracert_ipv4_candidate;

        int silent = 0;
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_PING_MAX_TTL; ++ttl) {
            hop.ip[0] = '\0';
            hop.roundtrip_millis = 0;
            hop.reached = 0;
            hop.unusable = 0;
            probe_hop(candidate, state, entry->ip, ttl, &hop);
            if (hop.unusable) {
                zudiag_output("tracert_proc: no usable ping command for %s\n",
                              ipv6 ? "IPv6" : "IPv4");
                break;
            }
            if (zudiag_tracert_layout_add_hop(traceroute, ttl, hop.ip, hop.roundtrip_millis) != 0) {
                return 9;
            }
            silent = strcmp(hop.ip, "*") == 0 ? silent + 1 : 0;
            if (hop.reached || silent >= ZUDIAG_TRACERT_PING_SILENT_HOPS_END) {
                break;
            }
        }
    }
    return 0;
}
