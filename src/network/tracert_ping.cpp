// Ping-command traceroute driver: the collector, the operations on its ping
// children that the shared loop carries out for the schedule, and the reader
// of ping's output.
#include "network/tracert_ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "frame/child_process.h"
#include "frame/output_log.h"
#include "network/tracert_loop.h"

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

// Words of ping's destination-unreachable lines (iputils and BSD ping, both
// families): "Destination Host Unreachable", "Destination Net Prohibited",
// "Packet filtered", "Destination unreachable: Address unreachable", ...
bool says_unreachable(std::string_view line) {
    static constexpr const char *words[] = {
        "unreachable",   "prohibited",          "packet filtered", "net unknown", "host unknown",
        "host isolated", "source route failed", "frag needed",     "precedence"};
    for (const char *word : words) {
        if (ci_contains(line, word)) {
            return true;
        }
    }
    return false;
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

// The round trip a text prints: the first "time=" counts; "time<" only when
// there is none. Both stay 0 when none can be read.
void read_time(std::string_view text, uint32_t *millis, uint32_t *micros) {
    size_t time_at = text.find("time=");
    if (time_at != std::string_view::npos) {
        // A number that the view holds; strtod must not read past its end.
        char number[64];
        const std::string_view rest = text.substr(time_at + 5, sizeof number - 1);
        std::memcpy(number, rest.data(), rest.size());
        number[rest.size()] = '\0';
        char *end = nullptr;
        errno = 0;
        double value = strtod(number, &end);
        // Values that cannot be whole milliseconds in 32 bits (inf, nan, huge)
        // are treated like an unreadable number.
        if (end != number && errno != ERANGE && value >= 0.0 && std::isfinite(value) &&
            value + 0.5 < 4294967296.0) {
            *millis = static_cast<uint32_t>(value + 0.5);
            // Microseconds where they fit (0 stands for "none": a time under
            // one counts as one).
            if (value * 1000.0 + 0.5 < 4294967295.0) {
                *micros = static_cast<uint32_t>(value * 1000.0 + 0.5);
                if (*micros == 0) {
                    *micros = 1;
                }
            }
        }
    } else if (text.find("time<") != std::string_view::npos) {
        *millis = 1;
        *micros = 1000;
    }
}

bool rejects_arguments(std::string_view text) {
    static constexpr const char *rejections[] = {"usage:", "illegal option", "invalid option",
                                                 "unknown option", "bad option"};
    for (const char *word : rejections) {
        if (ci_contains(text, word)) {
            return true;
        }
    }
    return false;
}

// The number after "icmp_seq=" (0 to 65535), or -1.
int sequence_of(std::string_view line) {
    const size_t at = line.find("icmp_seq=");
    if (at == std::string_view::npos) {
        return -1;
    }
    int value = -1;
    for (size_t i = at + 9; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
         ++i) {
        value = (value < 0 ? 0 : value * 10) + (line[i] - '0');
        if (value > 65535) {
            return -1;
        }
    }
    return value;
}

} // namespace

int zudiag_tracert_read_ping_output(const char *output, int exit_code, const char *address,
                                    zudiag_tracert_hop_result *result) {
    std::string_view text = output ? std::string_view(output) : std::string_view();
    if (address == nullptr) {
        address = "";
    }

    if (rejects_arguments(text)) {
        return 1;
    }

    result->ip[0] = '\0';
    result->roundtrip_millis = 0;
    result->roundtrip_micros = 0;
    result->from_destination = 0;
    result->unreachable = 0;

    // Responding address: the first line that yields a valid numeric one; the
    // same line tells whether it says the destination is unreachable.
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (line.size() > ZUDIAG_TRACERT_PING_LINE_MAX) {
            line = line.substr(0, ZUDIAG_TRACERT_PING_LINE_MAX);
        }
        if (address_from_line(line, result->ip)) {
            result->unreachable = says_unreachable(line) ? 1 : 0;
            break;
        }
    }

    // Round trip: the first "time=" counts; "time<" only when there is none.
    read_time(text, &result->roundtrip_millis, &result->roundtrip_micros);

    if (result->ip[0] == '\0' && exit_code == 0) {
        copy_text(result->ip, sizeof result->ip, address);
    }
    if (result->ip[0] == '\0') {
        copy_text(result->ip, sizeof result->ip, "*");
    }

    result->from_destination =
        strcmp(result->ip, address) == 0 && (exit_code == 0 || ci_contains(text, "bytes from"));
    return 0;
}

int zudiag_tracert_read_ping_line(std::string_view line, const char *address,
                                  zudiag_tracert_ping_line *result) {
    std::memset(result, 0, sizeof *result);
    result->sequence = -1;
    if (line.size() > ZUDIAG_TRACERT_PING_LINE_MAX) {
        line = line.substr(0, ZUDIAG_TRACERT_PING_LINE_MAX);
    }
    if (rejects_arguments(line)) {
        result->kind = ZUDIAG_TRACERT_PING_LINE_REJECTED;
        return result->kind;
    }
    if (!address_from_line(line, result->ip)) {
        return result->kind; // a header, a summary, an error of ping's own
    }
    result->kind = ZUDIAG_TRACERT_PING_LINE_ANSWER;
    result->sequence = sequence_of(line);
    result->unreachable = says_unreachable(line) ? 1 : 0;
    const bool reply = line.find(" bytes from ") != std::string_view::npos;
    result->from_destination =
        reply && address != nullptr && std::strcmp(result->ip, address) == 0 ? 1 : 0;
    if (reply) {
        uint32_t millis = 0;
        read_time(line, &millis, &result->roundtrip_micros);
    }
    return result->kind;
}

// ---- One probe ---------------------------------------------------------------------

namespace {

// The program, its first argument if it has one, and numeric output; returns
// the count of arguments put into argv.
int argv_head(const zudiag_tracert_ping_command *command, const char **argv) {
    int n = 0;
    argv[n++] = command->program;
    if (command->first_arg != nullptr) {
        argv[n++] = command->first_arg;
    }
    argv[n++] = "-n";
    return n;
}

// After the n arguments in argv: the wait of wait_seconds when the command
// has a wait option, the hop limit and the address; argv null-terminated.
// Returns the argument count.
int argv_tail(const zudiag_tracert_ping_command *command, int n, int wait_seconds, int ttl,
              const char *address, const char **argv, char *ttl_text, char *wait_text) {
    if (command->wait_option != nullptr) {
        snprintf(wait_text, 16, "%d", command->wait_in_millis ? wait_seconds * 1000 : wait_seconds);
        argv[n++] = command->wait_option;
        argv[n++] = wait_text;
    }
    snprintf(ttl_text, 16, "%d", ttl);
    argv[n++] = command->ttl_option;
    argv[n++] = ttl_text;
    argv[n++] = address;
    argv[n] = nullptr;
    return n;
}

} // namespace

int zudiag_tracert_ping_build_argv(const zudiag_tracert_ping_command *command, const char *address,
                                   int ttl, const char **argv, char *ttl_text, char *wait_text) {
    if (command == nullptr || command->program == nullptr) {
        return -1;
    }
    int n = argv_head(command, argv);
    argv[n++] = "-c";
    argv[n++] = "1";
    return argv_tail(command, n, 1, ttl, address, argv, ttl_text, wait_text);
}

int zudiag_tracert_ping_build_stream_argv(const zudiag_tracert_ping_command *command,
                                          const char *address, int ttl, int count, int interval_ms,
                                          const char **argv, char *ttl_text, char *count_text,
                                          char *interval_text, char *wait_text) {
    if (command == nullptr || command->program == nullptr) {
        return -1;
    }
    int n = argv_head(command, argv);
    snprintf(count_text, 16, "%d", count < 1 ? 1 : count);
    argv[n++] = "-c";
    argv[n++] = count_text;
    interval_ms = interval_ms < 1 ? 1 : interval_ms;
    snprintf(interval_text, 16, "%d.%03d", interval_ms / 1000 % 100000, interval_ms % 1000);
    argv[n++] = "-i";
    argv[n++] = interval_text;
    // How long it waits for the last replies before it exits (the loop ends
    // it sooner when the window is done with it).
    return argv_tail(command, n, 3, ttl, address, argv, ttl_text, wait_text);
}

int zudiag_tracert_ping_build_load_argv(const zudiag_tracert_ping_command *command,
                                        const char *address, const char **argv) {
    if (command == nullptr || command->program == nullptr) {
        return -1;
    }
    int n = argv_head(command, argv);
    argv[n++] = "-i";
    argv[n++] = "0.1";
    argv[n++] = address;
    argv[n] = nullptr;
    return n;
}

// ---- Collector -------------------------------------------------------------------

namespace {

// Whether a family's command can be used, as this run has found so far.
constexpr int8_t kCommandUnknown = -1;
constexpr int8_t kCommandUnusable = 0;
constexpr int8_t kCommandUsable = 1;

// One stream of the window: the child that sends its probes.
struct ping_stream {
    int16_t child = -1;      // in stream_children; -1: none
    int32_t base = 0;        // the window's number of its first probe
    int32_t count = 0;       // probes it sends
    int64_t interval_ns = 0; // its pace
};

// Everything one collection holds; allocated once. The children still
// running go with it (the loop stops them before it returns).
struct zudiag_tracert_ping_run {
    zudiag_tracert_loop loop;
    zudiag_tracert_ping_child children[ZUDIAG_TRACERT_PING_MAX_CHILDREN]; // one per slot
    int8_t command_state[2];                                              // per family (IPv4, IPv6)
    uint8_t told_unusable[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    uint8_t told_not_started[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    ping_stream streams[ZUDIAG_TRACERT_WINDOW_MAX_STREAMS];
    zudiag_tracert_ping_child stream_children[ZUDIAG_TRACERT_PING_MAX_STREAMS];
    int16_t free_children[ZUDIAG_TRACERT_PING_MAX_STREAMS];
    int free_count = 0; // of free_children

    ~zudiag_tracert_ping_run() {
        for (zudiag_tracert_ping_child &child : children) {
            zudiag_tracert_ping_child_stop(&child);
        }
        for (zudiag_tracert_ping_child &child : stream_children) {
            zudiag_tracert_ping_child_stop(&child);
        }
    }
};

zudiag_tracert_ping_run *run_of(zudiag_tracert_loop *loop) {
    return static_cast<zudiag_tracert_ping_run *>(loop->driver);
}

// Until a family's command has worked once, one probe of that family at a
// time: the first answer tells whether the command can be used at all.
void set_command_state(zudiag_tracert_ping_run *run, int family, int8_t state) {
    run->command_state[zudiag_tracert_family_index(family)] = state;
    zudiag_tracert_schedule_set_family_cap(&run->loop.schedule, family,
                                           state == kCommandUnknown ? 1 : -1);
}

// The address's probe cannot be run here: nothing from that hop limit on,
// and the message once per address.
int unusable(zudiag_tracert_ping_run *run, int index, zudiag_tracert_probe_end *end) {
    const zudiag_tracert_target *target = &run->loop.targets[index];
    // The window's probes (after the lists) are refused silently: the lists
    // have told it.
    if (!run->told_unusable[index] && !run->loop.in_window) {
        run->told_unusable[index] = 1;
        zudiag_output("tracert_proc: no usable ping command for %s\n",
                      target->family == AF_INET6 ? "IPv6" : "IPv4");
    }
    end->outcome = ZUDIAG_TRACERT_OUTCOME_NEVER_SENT;
    end->refused = 1;
    return ZUDIAG_TRACERT_PROBE_ENDED;
}

// The hop result of a ping run for the address text ip (a zone, if any, is
// not part of what ping prints) that exited with exit_code after printing
// output. Returns 1 when the command cannot be used here (it could not be run,
// or it rejected the arguments), else 0.
int ping_hop(const char *output, int exit_code, const char *ip, zudiag_tracert_hop_result *result) {
    if (exit_code == 126 || exit_code == 127) {
        return 1;
    }
    char bare[ZUDIAG_TRACERT_IP_SIZE];
    zudiag_tracert_address_without_zone(ip, bare, sizeof bare);
    return zudiag_tracert_read_ping_output(output, exit_code, bare, result);
}

int send_probe(zudiag_tracert_loop *loop, int slot, int64_t, zudiag_tracert_probe_end *end) {
    zudiag_tracert_ping_run *run = run_of(loop);
    const int index = loop->address_of[slot];
    const int ttl = loop->ttl_of[slot];
    const zudiag_tracert_target *target = &loop->targets[index];
    if (run->command_state[zudiag_tracert_family_index(target->family)] == kCommandUnusable) {
        return unusable(run, index, end);
    }
    const char *argv[12];
    char ttl_text[16];
    char wait_text[16];
    if (zudiag_tracert_ping_build_argv(zudiag_tracert_ping_command_for(target->family), target->ip,
                                       ttl, argv, ttl_text, wait_text) < 0) {
        return unusable(run, index, end);
    }
    const int error = zudiag_tracert_ping_child_start(&run->children[slot], argv);
    if (error == 0) {
        return ZUDIAG_TRACERT_PROBE_GOING;
    }
    if (zudiag_tracert_ping_cannot_run(error)) {
        set_command_state(run, target->family, kCommandUnusable);
        return unusable(run, index, end);
    }
    // No descriptor, no process, no memory for now: this probe only.
    if (!run->told_not_started[index]) {
        run->told_not_started[index] = 1;
        zudiag_output("tracert_proc: ping not started for %s ttl=%d errno=%d\n", target->ip, ttl,
                      error);
    }
    end->outcome = ZUDIAG_TRACERT_OUTCOME_NEVER_SENT;
    return ZUDIAG_TRACERT_PROBE_ENDED;
}

void stop_probe(zudiag_tracert_loop *loop, int slot) {
    zudiag_tracert_ping_child_stop(&run_of(loop)->children[slot]);
}

int probe_descriptor(zudiag_tracert_loop *loop, int slot, short *events) {
    const zudiag_tracert_ping_child *child = &run_of(loop)->children[slot];
    *events = POLLIN;
    // Once its output has ended only the child's exit is left to see.
    return child->ended ? -1 : child->read_fd;
}

int read_probe(zudiag_tracert_loop *loop, int slot, short, int64_t, zudiag_tracert_probe_end *end) {
    zudiag_tracert_ping_run *run = run_of(loop);
    zudiag_tracert_ping_child *child = &run->children[slot];
    const int pumped = zudiag_tracert_ping_child_pump(child);
    if (pumped == 0) {
        return ZUDIAG_TRACERT_PROBE_GOING;
    }
    const int index = loop->address_of[slot];
    const zudiag_tracert_target *target = &loop->targets[index];
    if (pumped < 0) {
        zudiag_tracert_ping_child_stop(child);
        end->outcome = ZUDIAG_TRACERT_OUTCOME_STOPPED; // its result is lost
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    zudiag_tracert_hop_result hop;
    std::memset(&hop, 0, sizeof hop);
    const int rc =
        ping_hop(child->output, zudiag_tracert_ping_child_exit_code(child), target->ip, &hop);
    zudiag_tracert_ping_child_stop(child);
    int8_t *state = &run->command_state[zudiag_tracert_family_index(target->family)];
    if (rc != 0) {
        set_command_state(run, target->family, kCommandUnusable);
        return unusable(run, index, end);
    }
    // A command found unusable stays so: a run that was already under way
    // keeps its answer but does not make the command usable again.
    if (*state == kCommandUnknown) {
        set_command_state(run, target->family, kCommandUsable);
    }
    end->roundtrip_millis = hop.roundtrip_millis;
    end->roundtrip_us = hop.roundtrip_micros;
    if (std::strcmp(hop.ip, "*") == 0) {
        end->outcome = ZUDIAG_TRACERT_OUTCOME_TIMED_OUT; // ping waited for it
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    zudiag_tracert_address_without_zone(hop.ip, end->ip, sizeof end->ip);
    end->outcome = hop.from_destination ? ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED
                                        : ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED;
    // An unreachable message from a router ends the list there (one from the
    // target itself is recorded like any answer).
    end->last_hop = hop.unreachable && !zudiag_tracert_same_address(hop.ip, target->ip);
    return ZUDIAG_TRACERT_PROBE_ENDED;
}

const zudiag_tracert_probe_ops kPingProbes = {send_probe, stop_probe, probe_descriptor, read_probe};

// ---- The window's streams: one long-running child each --------------------------------

void close_stream(zudiag_tracert_loop *loop, int stream) {
    zudiag_tracert_ping_run *run = run_of(loop);
    ping_stream *ps = &run->streams[stream];
    if (ps->child >= 0) {
        zudiag_tracert_ping_child_stop(&run->stream_children[ps->child]);
        run->free_children[run->free_count++] = ps->child;
        ps->child = -1;
    }
}

// Starts the stream's child for the probes from action->index on.
int start_stream(zudiag_tracert_ping_run *run, const zudiag_tracert_window_action *action,
                 uint8_t *refused) {
    if (run->free_count == 0) {
        return ZUDIAG_TRACERT_PROBE_ENDED; // tried again shortly
    }
    const zudiag_tracert_target *target = &run->loop.targets[action->address];
    const char *argv[16];
    char ttl_text[16];
    char count_text[16];
    char interval_text[16];
    char wait_text[16];
    if (zudiag_tracert_ping_build_stream_argv(zudiag_tracert_ping_command_for(target->family),
                                              target->ip, action->ttl, action->remaining,
                                              static_cast<int>(action->interval_ns / 1000000), argv,
                                              ttl_text, count_text, interval_text, wait_text) < 0) {
        *refused = 1;
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    const int16_t slot = run->free_children[run->free_count - 1];
    const int error = zudiag_tracert_ping_child_start(&run->stream_children[slot], argv);
    if (error != 0) {
        if (zudiag_tracert_ping_cannot_run(error)) {
            set_command_state(run, target->family, kCommandUnusable);
            *refused = 1;
        }
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    --run->free_count;
    ping_stream *ps = &run->streams[action->stream];
    ps->child = slot;
    ps->base = action->index;
    ps->count = action->remaining;
    ps->interval_ns = action->interval_ns;
    return ZUDIAG_TRACERT_PROBE_GOING;
}

// A child paces its own probes: one that runs at the window's pace sends
// this one by itself; else a new child sends it and those after it.
int send_stream(zudiag_tracert_loop *loop, const zudiag_tracert_window_action *action, int64_t,
                uint8_t *refused, int64_t *) {
    zudiag_tracert_ping_run *run = run_of(loop);
    const int8_t state =
        run->command_state[zudiag_tracert_family_index(loop->targets[action->address].family)];
    if (state != kCommandUsable) {
        // Streams wait until a probe of the lists shows the command works.
        *refused = state == kCommandUnusable ? 1 : 0;
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    const ping_stream *ps = &run->streams[action->stream];
    if (ps->child >= 0 && !run->stream_children[ps->child].reaped &&
        ps->interval_ns == action->interval_ns && action->index < ps->base + ps->count) {
        return ZUDIAG_TRACERT_PROBE_GOING;
    }
    close_stream(loop, action->stream);
    return start_stream(run, action, refused);
}

int stream_descriptor(zudiag_tracert_loop *loop, int stream, short *events) {
    zudiag_tracert_ping_run *run = run_of(loop);
    const ping_stream *ps = &run->streams[stream];
    *events = POLLIN;
    if (ps->child < 0) {
        return -1;
    }
    const zudiag_tracert_ping_child *child = &run->stream_children[ps->child];
    return child->ended ? -1 : child->read_fd;
}

// What the lines of one read give.
struct stream_lines {
    const ping_stream *stream;
    const char *address; // without its zone
    int first_sequence;
    int64_t now_ns;
    zudiag_tracert_stream_answer *answers;
    int room;
    int count;
    bool rejected;
};

void on_stream_line(std::string_view text, void *context) {
    stream_lines *lines = static_cast<stream_lines *>(context);
    zudiag_tracert_ping_line line;
    const int kind = zudiag_tracert_read_ping_line(text, lines->address, &line);
    lines->rejected = lines->rejected || kind == ZUDIAG_TRACERT_PING_LINE_REJECTED;
    if (kind != ZUDIAG_TRACERT_PING_LINE_ANSWER || lines->count >= lines->room) {
        return;
    }
    const int offset = line.sequence - lines->first_sequence;
    if (line.sequence >= 0 && (offset < 0 || offset >= lines->stream->count)) {
        return; // not one of this child's probes
    }
    zudiag_tracert_stream_answer *answer = &lines->answers[lines->count++];
    answer->index = line.sequence >= 0 ? lines->stream->base + offset : -1;
    answer->from_destination = line.from_destination;
    answer->ms =
        line.from_destination && line.roundtrip_micros != 0 ? line.roundtrip_micros / 1000.0 : -1.0;
    answer->timed = answer->ms >= 0 ? 1 : 0; // ping prints no round trip for a router
    answer->received_ns = lines->now_ns;
    std::strncpy(answer->ip, line.ip, sizeof answer->ip - 1);
    answer->ip[sizeof answer->ip - 1] = '\0';
}

int read_stream(zudiag_tracert_loop *loop, int stream, short, int64_t now,
                zudiag_tracert_stream_answer *answers, int room) {
    zudiag_tracert_ping_run *run = run_of(loop);
    const ping_stream *ps = &run->streams[stream];
    if (ps->child < 0) {
        return 0;
    }
    const zudiag_tracert_target *target = &loop->targets[loop->window.streams[stream].address];
    char bare[ZUDIAG_TRACERT_IP_SIZE];
    zudiag_tracert_address_without_zone(target->ip, bare, sizeof bare);
    stream_lines lines{
        ps,  bare,    zudiag_tracert_ping_command_for(target->family)->first_sequence,
        now, answers, room,
        0,   false};
    const int read = zudiag_tracert_ping_child_read_lines(&run->stream_children[ps->child],
                                                          on_stream_line, &lines);
    if (lines.rejected) {
        set_command_state(run, target->family, kCommandUnusable);
    }
    if (read != 0 || lines.rejected) {
        close_stream(loop, stream); // it is over: sent again, a new child goes
    }
    return lines.count;
}

const zudiag_tracert_stream_ops kPingStreams = {send_stream, close_stream, stream_descriptor,
                                                read_stream};

// Builds every entry's objects, in table order, then measures them all.
int32_t collect(cJSON *servers, const zudiag_tracert_target *targets, int count,
                int64_t budget_deadline_ns, int window_seconds) {
    if (count > ZUDIAG_TRACERT_MAX_TARGETS) {
        count = ZUDIAG_TRACERT_MAX_TARGETS;
    }
    cJSON *traceroutes[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    cJSON *address_objects[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    for (int i = 0; i < count; ++i) {
        const int layout = zudiag_tracert_layout_add_entry(servers, &targets[i], &traceroutes[i]);
        if (layout != 0) {
            return layout;
        }
        address_objects[i] = zudiag_tracert_layout_address_object(servers, &targets[i]);
    }
    if (count <= 0) {
        return 0;
    }
    std::unique_ptr<zudiag_tracert_ping_run> run(new (std::nothrow) zudiag_tracert_ping_run());
    if (!run) {
        return 9;
    }
    for (int k = ZUDIAG_TRACERT_PING_MAX_STREAMS - 1; k >= 0; --k) {
        run->free_children[run->free_count++] = static_cast<int16_t>(k);
    }
    // Children must be reapable even when SIGCHLD came in ignored.
    zudiag_child_status_guard reapable;
    const int64_t now = zudiag_clock_ns();
    // Children across addresses, each with a pipe end here: at most a quarter
    // of the free descriptors.
    const zudiag_tracert_schedule_config config{
        static_cast<int64_t>(ZUDIAG_TRACERT_PING_DEADLINE_MS) * 1000000,
        ZUDIAG_TRACERT_END_AT_FIRST_SILENCE,
        zudiag_tracert_probe_cap(4, ZUDIAG_TRACERT_PING_MAX_CHILDREN), budget_deadline_ns};
    zudiag_tracert_loop_init(&run->loop, &kPingProbes, run.get(), ZUDIAG_TRACERT_PING_MAX_CHILDREN,
                             "tracert_proc", targets, count, traceroutes, &config,
                             now < 0 ? 0 : now);
    const zudiag_tracert_window_config window{window_seconds, ZUDIAG_TRACERT_PING_STREAM_TIMEOUT_NS,
                                              ZUDIAG_TRACERT_PING_MIN_INTERVAL_NS, 1};
    zudiag_tracert_loop_set_quality(&run->loop, address_objects, &window, &kPingStreams,
                                    zudiag_tracert_probe_cap(4, ZUDIAG_TRACERT_PING_MAX_STREAMS));
    set_command_state(run.get(), AF_INET, kCommandUnknown);
    set_command_state(run.get(), AF_INET6, kCommandUnknown);
    zudiag_tracert_loop_failure failure;
    // Cancelled, or the clock or the wait failed: the lists finished so far.
    return zudiag_tracert_loop_run(&run->loop, &failure) == ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED ? 9
                                                                                              : 0;
}

} // namespace

int32_t zudiag_collect_tracert_pingdriver(cJSON *object, const zudiag_tracert_target *targets,
                                          int count, int64_t budget_deadline_ns,
                                          int window_seconds) {
    if (object == nullptr) {
        return 1;
    }
    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    if (servers == nullptr) {
        return 2;
    }
    return collect(servers, targets, count, budget_deadline_ns, window_seconds);
}
