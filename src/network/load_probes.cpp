// The echo probes of the measurement under load (see load_probes.h).
#include "network/load_probes.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "frame/clock.h"
#include "frame/child_process.h"
#include "frame/output_log.h"
#include "network/tracert_ping.h"
#include "network/tracert_socket.h"

namespace {

// Also the size of the flights array and of the poll array in step_sockets.
constexpr int kSocketsMost = 256;                // probe sockets open at once, at most
constexpr int kEchoTtl = ZUDIAG_TRACERT_MAX_TTL; // as the sampling window's echo probes

// An echo probe that has been sent and not settled yet; target is its address's index in the
// prober's arrays.
struct flight {
    zudiag_tracert_probe probe;
    int32_t target = -1;
};

// One ping child (it holds what it printed of an unfinished line).
struct ping_reader {
    zudiag_tracert_ping_child child;
    bool running = false;
    bool answered = false; // some reply came
    // This and last_sent_ns mean something once answered is set; until then ping_line counts from
    // sequence 0 at the prober's opening.
    int32_t last_sequence = 0;
    int64_t last_sent_ns = 0;
};

} // namespace

// The state of one measurement, in one of two modes fixed at opening: own sockets, or one ping
// child for each address. Arrays sized by ZUDIAG_LOAD_MAX_TARGETS share the address's index.
struct zudiag_load_prober {
    // Borrowed from the caller, not copied.
    const zudiag_load_target *targets = nullptr;
    int count = 0;
    bool ping = false;
    int64_t opened_ns = 0;
    // Sockets.
    zudiag_tracert_target entries[ZUDIAG_LOAD_MAX_TARGETS] = {};
    sockaddr_storage destinations[ZUDIAG_LOAD_MAX_TARGETS] = {};
    socklen_t lengths[ZUDIAG_LOAD_MAX_TARGETS] = {};
    // Once a sending failure sets this, nothing clears it again.
    bool stopped[ZUDIAG_LOAD_MAX_TARGETS] = {};
    uint8_t told[ZUDIAG_LOAD_MAX_TARGETS] = {};
    int64_t next_ns[ZUDIAG_LOAD_MAX_TARGETS] = {};
    // The first in_flight entries are in use without gaps, in no particular order; send_due fills
    // the next one.
    flight flights[kSocketsMost];
    int in_flight = 0;
    int cap = 1;
    // Ping children; they must be reapable while they run.
    zudiag_child_status_guard reapable;
    ping_reader readers[ZUDIAG_LOAD_MAX_TARGETS];

    // The body runs before the members are destroyed, so the children are stopped while reapable
    // still holds. It also cleans up when opening fails halfway.
    ~zudiag_load_prober() {
        for (flight &f : flights) {
            zudiag_tracert_close_probe(&f.probe);
        }
        for (ping_reader &reader : readers) {
            zudiag_tracert_ping_child_stop(&reader.child);
        }
    }
};

namespace {

// A time of -1 ms marks an echo as lost.
void lost(std::vector<zudiag_load_echo> *settled, int target, int64_t sent_ns) {
    settled->push_back({target, sent_ns, -1});
}

// Sends the probes due at now, each address every 100 ms.
void send_due(zudiag_load_prober *p, int64_t now_ns) {
    for (int t = 0; t < p->count; ++t) {
        if (p->stopped[t] || p->next_ns[t] > now_ns) {
            continue;
        }
        // Late (a slow step): the next probe goes a whole interval later.
        p->next_ns[t] += ZUDIAG_LOAD_PROBE_INTERVAL_NS;
        // A small delay keeps the rhythm: due at 100 ms and sent at 130, the next is due at 200.
        // At 250 that would already be past, so it becomes 350 and no burst of overdue probes
        // follows.
        if (p->next_ns[t] <= now_ns) {
            p->next_ns[t] = now_ns + ZUDIAG_LOAD_PROBE_INTERVAL_NS;
        }
        // The due time has already moved on, so this probe is dropped, not postponed, and it is
        // not counted as lost.
        if (p->in_flight >= p->cap) {
            continue; // no room: this one is not sent
        }
        // The slot becomes a flight only when in_flight grows below; after a failed send the next
        // probe reuses it.
        flight &f = p->flights[p->in_flight];
        f.target = t;
        switch (zudiag_tracert_submit_probe(&p->entries[t], &p->destinations[t], p->lengths[t],
                                            kEchoTtl, &f.probe, &p->told[t])) {
        case ZUDIAG_TRACERT_SUBMIT_SENT:
            p->in_flight++;
            break;
        // The address stays in use and gets its next turn at the new due time.
        case ZUDIAG_TRACERT_SUBMIT_TEMPORARY:
            break;
        default:
            p->stopped[t] = true; // refused or failed: logged by the driver
            break;
        }
    }
}

// Ends flight i (its socket closed), the last one moving into its place.
void end_flight(zudiag_load_prober *p, int i) {
    zudiag_tracert_close_probe(&p->flights[i].probe);
    // Ending flight 1 of five moves flight 4 into slot 1. The old slot then gives up its
    // descriptor, so that it has one owner and is not closed twice.
    p->flights[i] = p->flights[p->in_flight - 1];
    p->flights[p->in_flight - 1].probe.fd = -1;
    p->in_flight--;
}

void step_sockets(zudiag_load_prober *p, int64_t now_ns, bool send, int timeout_ms,
                  std::vector<zudiag_load_echo> *settled) {
    // Sending comes before the poll so that new probes are watched in this same step. With send
    // false, only probes already out are followed up.
    if (send) {
        send_due(p, now_ns);
    }
    pollfd fds[kSocketsMost];
    const short events = zudiag_tracert_platform_read_events();
    for (int i = 0; i < p->in_flight; ++i) {
        fds[i] = {p->flights[i].probe.fd, events, 0};
    }
    // A negative timeout would make poll wait forever, hence the 0. With no flights the call is
    // simply a pause.
    const int ready = poll(p->in_flight > 0 ? fds : nullptr, static_cast<nfds_t>(p->in_flight),
                           timeout_ms < 0 ? 0 : timeout_ms);
    // Read again because poll may have waited; now_ns would make the probes look younger than they
    // are.
    const int64_t now = zudiag_clock_ns();
    // Backwards, so that a flight moved into an ended one's place was seen.
    for (int i = p->in_flight - 1; i >= 0; --i) {
        flight &f = p->flights[i];
        // Copied because end_flight overwrites the slot that f refers to.
        const int64_t sent = f.probe.sent_ns;
        if (ready > 0 && (fds[i].revents & events) != 0) {
            zudiag_tracert_answer answer;
            const int read = zudiag_tracert_read_answer(&p->entries[f.target], &f.probe, &answer);
            if (read == ZUDIAG_TRACERT_READ_ANSWERED) {
                // Only the address's own echo reply tells its round trip.
                settled->push_back(
                    {f.target, sent, answer.from_destination ? answer.roundtrip_us / 1000.0 : -1});
                end_flight(p, i);
                continue;
            }
            if (read == ZUDIAG_TRACERT_READ_ENDED) {
                lost(settled, f.target, sent);
                end_flight(p, i);
                continue;
            }
        }
        // Reached also when a read gave no final result, so such a probe keeps waiting until its
        // time is up. A negative clock value settles nothing.
        if (now >= 0 && now - sent >= ZUDIAG_LOAD_PROBE_TIMEOUT_NS) {
            lost(settled, f.target, sent);
            end_flight(p, i);
        }
    }
}

// One line of a ping child: a reply settles its probe, and the probes whose
// replies never came before it are lost, sent in between.
void ping_line(zudiag_load_prober *p, int t, std::string_view line, int64_t now_ns,
               std::vector<zudiag_load_echo> *settled) {
    ping_reader &reader = p->readers[t];
    int32_t sequence = 0;
    double ms = 0;
    // Lines that are not replies are skipped, and so are duplicate or late replies: their sequence
    // numbers are already settled.
    if (!zudiag_load_ping_reply(line, &sequence, &ms) ||
        (reader.answered && sequence <= reader.last_sequence)) {
        return;
    }
    // The send time is worked out backwards: a line read at 5000 ms reporting 40 ms was sent at
    // 4960.
    const int64_t sent_ns = now_ns - static_cast<int64_t>(ms * 1e6);
    const int64_t from_ns = reader.answered ? reader.last_sent_ns : p->opened_ns;
    const int32_t from_sequence = reader.answered ? reader.last_sequence : 0;
    const int32_t gap = sequence - from_sequence;
    // Spreads the missing ones evenly. After reply 5 sent at 500 ms, reply 8 sent at 800 ms gives
    // a gap of 3 and losses at 600 and 700. One reply adds at most 999 losses.
    for (int32_t k = 1; k < gap && k < 1000; ++k) {
        lost(settled, t, from_ns + (sent_ns - from_ns) * k / gap);
    }
    settled->push_back({t, sent_ns, ms});
    reader.answered = true;
    reader.last_sequence = sequence;
    reader.last_sent_ns = sent_ns;
}

// Where the lines of one ping child's output go.
struct ping_lines {
    zudiag_load_prober *prober;
    int target;
    int64_t now_ns;
    std::vector<zudiag_load_echo> *settled;
};

void on_ping_line(std::string_view line, void *context) {
    const auto *lines = static_cast<const ping_lines *>(context);
    ping_line(lines->prober, lines->target, line, lines->now_ns, lines->settled);
}

void step_children(zudiag_load_prober *p, int timeout_ms, std::vector<zudiag_load_echo> *settled) {
    pollfd fds[ZUDIAG_LOAD_MAX_TARGETS];
    // Maps a poll entry back to its address, since ended children leave gaps in the numbering.
    int index[ZUDIAG_LOAD_MAX_TARGETS];
    int n = 0;
    for (int t = 0; t < p->count; ++t) {
        if (p->readers[t].running) {
            fds[n] = {p->readers[t].child.read_fd, POLLIN, 0};
            index[n++] = t;
        }
    }
    // Both a timeout and a failed poll end the step; the children are looked at again in the next
    // one.
    if (poll(n > 0 ? fds : nullptr, static_cast<nfds_t>(n), timeout_ms < 0 ? 0 : timeout_ms) <= 0) {
        return;
    }
    const int64_t now = zudiag_clock_ns();
    for (int i = 0; i < n; ++i) {
        // Tests for any event, not just POLLIN, so that a hang-up also leads to a read and the
        // child's end is noticed.
        if (fds[i].revents == 0) {
            continue;
        }
        ping_reader &reader = p->readers[index[i]];
        ping_lines lines{p, index[i], now, settled};
        if (zudiag_tracert_ping_child_read_lines(&reader.child, on_ping_line, &lines) != 0 ||
            reader.child.ended) {
            // ping ended (no route, no permission): this address is no longer probed.
            zudiag_tracert_ping_child_stop(&reader.child);
            reader.running = false;
        }
    }
}

bool start_child(zudiag_load_prober *p, int t) {
    const zudiag_tracert_ping_command *command =
        zudiag_tracert_ping_command_for(p->targets[t].family);
    const char *argv[8];
    if (zudiag_tracert_ping_build_load_argv(command, p->targets[t].ip, argv) < 0) {
        return false;
    }
    const int error = zudiag_tracert_ping_child_start(&p->readers[t].child, argv);
    if (error != 0) {
        zudiag_output("zudiag_load_probes: ping not started for %s errno=%d\n", p->targets[t].ip,
                      error);
        return false;
    }
    p->readers[t].running = true;
    return true;
}

bool open_socket_target(zudiag_load_prober *p, int t, int64_t now_ns) {
    zudiag_tracert_target *entry = &p->entries[t];
    // The host is only named in the driver's log lines.
    const std::string_view ip(p->targets[t].ip);
    // A longer address text is cut to leave room for the closing zero.
    const size_t host_length = std::min(ip.size(), sizeof entry->host - 1);
    std::memcpy(entry->host, ip.data(), host_length);
    entry->host[host_length] = '\0';
    // Copies the full field, so the target's ip must be at least as large as the entry's.
    std::memcpy(entry->ip, p->targets[t].ip, sizeof entry->ip);
    entry->family = p->targets[t].family;
    // Spread over the interval, one address after the other.
    p->next_ns[t] = now_ns + ZUDIAG_LOAD_PROBE_INTERVAL_NS * t / ZUDIAG_LOAD_MAX_TARGETS;
    return zudiag_tracert_destination(entry, &p->destinations[t], &p->lengths[t]) == 0;
}

} // namespace

zudiag_load_prober *zudiag_load_prober_open(const zudiag_load_target *targets, int count,
                                            bool ping_command, int64_t now_ns) {
    std::unique_ptr<zudiag_load_prober> p(new (std::nothrow) zudiag_load_prober());
    // The allocation does not throw, so running out of memory ends here as a null result, like an
    // empty target list.
    if (!p || targets == nullptr || count <= 0) {
        return nullptr;
    }
    p->targets = targets;
    // Targets beyond the maximum are ignored.
    p->count = count < ZUDIAG_LOAD_MAX_TARGETS ? count : ZUDIAG_LOAD_MAX_TARGETS;
    p->ping = ping_command;
    p->opened_ns = now_ns;
    // Probe sockets: at most half of the free descriptors, as the traceroute's.
    p->cap = zudiag_tracert_probe_cap(2, kSocketsMost);
    int usable = 0;
    for (int t = 0; t < p->count; ++t) {
        const bool ready =
            ping_command ? start_child(p.get(), t) : open_socket_target(p.get(), t, now_ns);
        p->stopped[t] = !ready;
        usable += ready;
    }
    // One usable address is enough to go on. With none, the unique_ptr frees what was set up.
    if (usable == 0) {
        zudiag_output("zudiag_load_probes: no address can be probed\n");
        return nullptr;
    }
    // The caller now owns the prober and must hand it to zudiag_load_prober_close.
    return p.release();
}

void zudiag_load_prober_step(zudiag_load_prober *p, int64_t now_ns, bool send, int timeout_ms,
                             std::vector<zudiag_load_echo> *settled) {
    if (p == nullptr) {
        return;
    }
    if (p->ping) {
        // ping paces its own probes, so now_ns and send have no effect in this mode.
        step_children(p, timeout_ms, settled);
    } else {
        step_sockets(p, now_ns, send, timeout_ms, settled);
    }
}

// Gives the time before which no probe is still open, so results up to there are final. The
// largest int64_t means that nothing is outstanding.
int64_t zudiag_load_prober_settled_until(const zudiag_load_prober *p) {
    int64_t until = std::numeric_limits<int64_t>::max();
    if (p == nullptr) {
        return until;
    }
    if (!p->ping) {
        for (int i = 0; i < p->in_flight; ++i) {
            until = std::min(until, p->flights[i].probe.sent_ns);
        }
        return until;
    }
    for (int t = 0; t < p->count; ++t) {
        const ping_reader &reader = p->readers[t];
        if (reader.running) {
            // A child does not tell when it sends, so what followed its last reply is unknown and
            // that reply's send time is the limit.
            until = std::min(until, reader.answered ? reader.last_sent_ns : p->opened_ns);
        }
    }
    return until;
}

// The earliest due time among the addresses still probed; the largest int64_t for null, in ping
// mode or when all have stopped.
int64_t zudiag_load_prober_next_due(const zudiag_load_prober *p) {
    int64_t due = std::numeric_limits<int64_t>::max();
    for (int t = 0; p != nullptr && !p->ping && t < p->count; ++t) {
        due = p->stopped[t] ? due : std::min(due, p->next_ns[t]);
    }
    return due;
}

bool zudiag_load_prober_alive(const zudiag_load_prober *p) {
    if (p == nullptr) {
        return false;
    }
    for (int t = 0; t < p->count; ++t) {
        // Sockets count as alive while an address may still be sent to, whether or not probes are
        // in flight.
        if (p->ping ? p->readers[t].running : !p->stopped[t]) {
            return true;
        }
    }
    return false;
}

void zudiag_load_prober_close(zudiag_load_prober *p) {
    // Deleting null does nothing, so a prober that failed to open can be passed too.
    delete p;
}
