// Socket traceroute driver: the collector, and the operations on its probe
// sockets that the shared loop (tracert_loop.h) carries out for the
// schedule. Several addresses are measured at once.
#include "network/tracert_socket.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "frame/output_log.h"
#include "network/networktest.h"
#include "network/tracert_loop.h"
#include "network/tracert_ping.h"

// Measures a table of addresses with one ICMP socket per list probe and one per stream of the
// sampling window. The collector gathers the targets, tries a socket for each entry's family, lays
// out the result objects in table order and then calls measure(). That sets up one run record and
// hands the shared loop two tables of callbacks; the loop decides what to send, stop, poll and
// read, and each callback finds its socket in the run record by slot or stream number. Sockets
// still open are closed when the run record is destroyed.
static_assert(ZUDIAG_TRACERT_MAX_SOCKETS <= ZUDIAG_TRACERT_LOOP_MAX_SLOTS,
              "one loop slot per socket");

namespace {

// Adapter for the document's enumeration: it adds this driver's log word and passes on context,
// which is the target list built in collect_servers.
int zudiag_tracert_add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target(ZUDIAG_TRACERT_SOCKET_LOG, target, context);
}

// A stream's socket; -1: closed.
struct zudiag_tracert_stream_fd {
    // The default has to be -1: 0 is a valid descriptor, and the run's destructor closes whatever
    // is not negative.
    int32_t fd = -1;
};

// Everything one measurement holds; allocated once, nothing more while
// probing. The probe sockets still open go with it, on every return.
struct zudiag_tracert_socket_run {
    // Its driver pointer leads back to this record (see run_of), so the record must stay at its
    // address while the loop is in use.
    zudiag_tracert_loop loop;
    zudiag_tracert_probe probes[ZUDIAG_TRACERT_MAX_SOCKETS]; // one per slot
    sockaddr_storage destinations[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    socklen_t destination_lengths[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    // Kept per address, not per probe: up to 30 hop limits and the window's streams share one
    // parsed address.
    int8_t destination_state[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES]; // 0 unknown, 1 ready, -1 bad
    uint8_t told[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];             // a passing failure was logged
    // Set once before the loop runs; the read callbacks test poll's result against it, not against
    // the POLLIN they ask for.
    short read_events;
    zudiag_tracert_stream_fd stream_fds[ZUDIAG_TRACERT_WINDOW_MAX_STREAMS]; // the window's

    ~zudiag_tracert_socket_run() {
        for (zudiag_tracert_probe &probe : probes) {
            zudiag_tracert_close_probe(&probe);
        }
        for (zudiag_tracert_stream_fd &stream : stream_fds) {
            if (stream.fd >= 0) {
                close(stream.fd);
            }
        }
    }
};

// Valid for a loop set up by measure(), which passes the run record as the driver pointer; the
// cast is unchecked.
zudiag_tracert_socket_run *run_of(zudiag_tracert_loop *loop) {
    return static_cast<zudiag_tracert_socket_run *>(loop->driver);
}

// The address's socket address, resolved once; false when it is no numeric
// address (logged once, by the lists).
bool destination_ready(zudiag_tracert_socket_run *run, int index, int ttl) {
    const zudiag_tracert_target *target = &run->loop.targets[index];
    // A bad address is remembered as -1 as well, so later probes and streams neither parse it nor
    // log it again. The hop limit in the log line is that of whichever probe came first.
    if (run->destination_state[index] == 0) {
        const bool ready = zudiag_tracert_destination(target, &run->destinations[index],
                                                      &run->destination_lengths[index]) == 0;
        run->destination_state[index] = ready ? 1 : -1;
        if (!ready) {
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": inet_pton failed for %s ttl=%d\n",
                          target->ip, ttl);
        }
    }
    return run->destination_state[index] > 0;
}

// The flag decides what the schedule does next: refused ends all sending to the address, otherwise
// the hop limit is tried again after 100 ms, and its third failure makes it "*".
void never_sent(zudiag_tracert_probe_end *end, bool refused) {
    end->outcome = ZUDIAG_TRACERT_OUTCOME_NEVER_SENT;
    end->refused = refused ? 1 : 0;
}

// Opens the slot's socket and sends its probe. GOING leaves the socket open for read_probe; ENDED
// means nothing went out and *end says why; FAILED leaves *end unfilled, because it ends the whole
// measurement and not just this probe.
int send_probe(zudiag_tracert_loop *loop, int slot, int64_t, zudiag_tracert_probe_end *end) {
    zudiag_tracert_socket_run *run = run_of(loop);
    const int index = loop->address_of[slot];
    const int ttl = loop->ttl_of[slot];
    const zudiag_tracert_target *target = &loop->targets[index];
    if (!destination_ready(run, index, ttl)) {
        never_sent(end, true);
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    // The told flag belongs to the address, so its probes share one log line for passing failures,
    // however many hop limits meet one.
    switch (zudiag_tracert_submit_probe(target, &run->destinations[index],
                                        run->destination_lengths[index], ttl, &run->probes[slot],
                                        &run->told[index])) {
    case ZUDIAG_TRACERT_SUBMIT_SENT:
        return ZUDIAG_TRACERT_PROBE_GOING;
    case ZUDIAG_TRACERT_SUBMIT_TEMPORARY:
        never_sent(end, false);
        return ZUDIAG_TRACERT_PROBE_ENDED;
    case ZUDIAG_TRACERT_SUBMIT_REFUSED:
        never_sent(end, true);
        return ZUDIAG_TRACERT_PROBE_ENDED;
    // The reason is logged here because measure() logs the loop's failure only when it carries an
    // errno.
    default:
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": submit_probe failed for %s ttl=%d\n", target->ip,
                      ttl);
        return ZUDIAG_TRACERT_PROBE_FAILED;
    }
}

void stop_probe(zudiag_tracert_loop *loop, int slot) {
    zudiag_tracert_close_probe(&run_of(loop)->probes[slot]);
}

int probe_descriptor(zudiag_tracert_loop *loop, int slot, short *events) {
    *events = POLLIN;
    // This is -1 for a slot without an open socket, a value poll() ignores.
    return run_of(loop)->probes[slot].fd;
}

int read_probe(zudiag_tracert_loop *loop, int slot, short revents, int64_t,
               zudiag_tracert_probe_end *end) {
    zudiag_tracert_socket_run *run = run_of(loop);
    zudiag_tracert_probe *probe = &run->probes[slot];
    // Other events leave the probe waiting, and so does a socket closed since the poll.
    if ((revents & run->read_events) == 0 || probe->fd < 0) {
        return ZUDIAG_TRACERT_PROBE_GOING;
    }
    const zudiag_tracert_target *target = &loop->targets[loop->address_of[slot]];
    zudiag_tracert_answer answer;
    switch (zudiag_tracert_read_answer(target, probe, &answer)) {
    case ZUDIAG_TRACERT_READ_ANSWERED:
        end->outcome = answer.from_destination ? ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED
                                               : ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED;
        // An unreachable message from a router ends the list there (one from
        // the target itself is recorded like any answer).
        end->last_hop = answer.unreachable && !zudiag_tracert_same_address(answer.ip, target->ip);
        end->roundtrip_millis = answer.roundtrip_millis;
        end->roundtrip_us = answer.roundtrip_us;
        // Both texts are ZUDIAG_TRACERT_HOP_IP_SIZE bytes, so copying the full size brings the
        // terminator along and stays within both.
        std::memcpy(end->ip, answer.ip, sizeof end->ip);
        return ZUDIAG_TRACERT_PROBE_ENDED;
    case ZUDIAG_TRACERT_READ_ENDED:
        end->outcome = ZUDIAG_TRACERT_OUTCOME_STOPPED; // an error, no verdict
        return ZUDIAG_TRACERT_PROBE_ENDED;
    // What was read, if anything, did not answer this probe; its socket stays open and the
    // schedule's timeout goes on running.
    default:
        return ZUDIAG_TRACERT_PROBE_GOING;
    }
}

// Filled by position: the order must follow the members of the operations struct.
const zudiag_tracert_probe_ops kSocketProbes = {send_probe, stop_probe, probe_descriptor,
                                                read_probe};

// ---- The window's streams: one socket each -------------------------------------------

int send_stream(zudiag_tracert_loop *loop, const zudiag_tracert_window_action *action, int64_t,
                uint8_t *refused, int64_t *sent_ns) {
    zudiag_tracert_socket_run *run = run_of(loop);
    const int index = action->address;
    // A pointer into the run record, so that a socket opened below is kept for the stream's later
    // probes.
    int32_t *fd = &run->stream_fds[action->stream].fd;
    if (!destination_ready(run, index, action->ttl)) {
        *refused = 1;
        return ZUDIAG_TRACERT_PROBE_ENDED;
    }
    // Starting from SENT lets an open socket go straight to the send, while a failed open skips
    // it. A stream's first probe finds -1, opens and sends; its second finds the descriptor and
    // just sends. A failed send leaves the socket open for the next try.
    int rc = ZUDIAG_TRACERT_SUBMIT_SENT;
    if (*fd < 0) {
        rc = zudiag_tracert_stream_open(&loop->targets[index], action->ttl, fd);
    }
    if (rc == ZUDIAG_TRACERT_SUBMIT_SENT) {
        // The probe's number travels as the echo sequence; read_stream gets it back from the
        // answer, which is how answers are matched on a socket shared by many probes.
        rc = zudiag_tracert_stream_send(loop->targets[index].family, *fd, &run->destinations[index],
                                        run->destination_lengths[index], action->index, sent_ns);
    }
    *refused = rc == ZUDIAG_TRACERT_SUBMIT_REFUSED ? 1 : 0;
    // A passing failure also returns ENDED, but with *refused at 0, which tells the two apart.
    return rc == ZUDIAG_TRACERT_SUBMIT_SENT ? ZUDIAG_TRACERT_PROBE_GOING
                                            : ZUDIAG_TRACERT_PROBE_ENDED;
}

// May be called again for a closed stream. Resetting the descriptor matters: the system can reuse
// the number, and a second close, here or in the run's destructor, would hit someone else's file.
void close_stream(zudiag_tracert_loop *loop, int stream) {
    int32_t *fd = &run_of(loop)->stream_fds[stream].fd;
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

int stream_descriptor(zudiag_tracert_loop *loop, int stream, short *events) {
    *events = POLLIN;
    return run_of(loop)->stream_fds[stream].fd;
}

// Drains the stream's socket into answers and returns how many were filled, from 0 to room.
int read_stream(zudiag_tracert_loop *loop, int stream, short revents, int64_t,
                zudiag_tracert_stream_answer *answers, int room) {
    zudiag_tracert_socket_run *run = run_of(loop);
    const int fd = run->stream_fds[stream].fd;
    if ((revents & run->read_events) == 0 || fd < 0) {
        return 0;
    }
    // The run record holds just the descriptor; which address the stream measures is known to the
    // loop's window.
    const zudiag_tracert_window_stream *s = &loop->window.streams[stream];
    int n = 0;
    // What does not fit stays queued in the socket: with room for 4 and 6 answers waiting, this
    // call returns 4 and leaves 2 for the next.
    while (n < room) {
        zudiag_tracert_stream_reply reply;
        const int read = zudiag_tracert_stream_receive(&loop->targets[s->address], fd, &reply);
        if (read == ZUDIAG_TRACERT_READ_ENDED) {
            // Answers read before the error are kept: the break still returns n.
            close_stream(loop, stream); // sent again, the stream opens a new socket
            break;
        }
        if (read != ZUDIAG_TRACERT_READ_ANSWERED) {
            break;
        }
        zudiag_tracert_stream_answer *answer = &answers[n++];
        answer->index = reply.sequence;
        answer->from_destination = reply.from_destination;
        answer->timed = 1;
        // No ready-made round trip is given; the answer carries its arrival time instead, on the
        // same monotonic clock as the send time from send_stream.
        answer->ms = -1;
        answer->received_ns = reply.received_ns;
        std::memcpy(answer->ip, reply.ip, sizeof answer->ip);
    }
    return n;
}

// Filled by position, like kSocketProbes.
const zudiag_tracert_stream_ops kSocketStreams = {send_stream, close_stream, stream_descriptor,
                                                  read_stream};

} // namespace

namespace {

// Measures the targets; with address_objects, also the sampling window of
// window_seconds and every address's figures, quality and verdict.
int measure(const zudiag_tracert_target *targets, int count, cJSON *const *traceroutes,
            cJSON *const *address_objects, int window_seconds, int64_t budget_deadline_ns,
            int *failed) {
    *failed = 0;
    // An empty table is a success. Past this point entry 0 exists, so the early failures below can
    // leave *failed at 0 and the caller can still name an entry.
    if (count <= 0) {
        return 0;
    }
    // The empty parentheses matter: they zero the record before the member defaults apply, which
    // makes every destination state "unknown" and every told flag 0. With nothrow, a lack of
    // memory gives null and not an exception.
    std::unique_ptr<zudiag_tracert_socket_run> run(new (std::nothrow) zudiag_tracert_socket_run());
    if (!run) {
        return -1;
    }
    const int64_t now = zudiag_clock_ns();
    if (now < 0) {
        return -1;
    }
    // Must come before the loop runs: with a mask of 0 the read callbacks would never read an
    // answer.
    run->read_events = zudiag_tracert_platform_read_events();
    // Probe sockets across addresses: at most half of the free descriptors.
    const zudiag_tracert_schedule_config config{
        ZUDIAG_TRACERT_PROBE_TIMEOUT_NS, ZUDIAG_TRACERT_END_AFTER_LAST_ANSWER,
        zudiag_tracert_probe_cap(2, ZUDIAG_TRACERT_MAX_SOCKETS), budget_deadline_ns};
    zudiag_tracert_loop_init(&run->loop, &kSocketProbes, run.get(), ZUDIAG_TRACERT_MAX_SOCKETS,
                             ZUDIAG_TRACERT_SOCKET_LOG, targets, count, traceroutes, &config, now);
    // Null when the caller wants the lists alone; the loop then gets no window and no stream
    // operations.
    if (address_objects != nullptr) {
        // Stream sockets beside the probe sockets: a quarter of the free
        // descriptors at most.
        const zudiag_tracert_window_config window{window_seconds, ZUDIAG_TRACERT_PROBE_TIMEOUT_NS,
                                                  ZUDIAG_TRACERT_STREAM_MIN_INTERVAL_NS, 0};
        zudiag_tracert_loop_set_quality(
            &run->loop, address_objects, &window, &kSocketStreams,
            zudiag_tracert_probe_cap(4, ZUDIAG_TRACERT_WINDOW_MAX_STREAMS));
    }
    zudiag_tracert_loop_failure failure;
    switch (zudiag_tracert_loop_run(&run->loop, &failure)) {
    case ZUDIAG_TRACERT_LOOP_DONE:
        return 0;
    case ZUDIAG_TRACERT_LOOP_CANCELLED:
        // Positive on purpose: collect_servers takes only negative results as failures, so a
        // cancelled run keeps its finished lists and returns 0.
        return ZUDIAG_TRACERT_MEASURE_CANCELLED;
    case ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED:
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": add_hop failed for %s ttl=%d\n",
                      targets[failure.address].ip, failure.ttl);
        break;
    default:
        // With error 0 there is no errno to report, as after a failed send, which send_probe has
        // already logged.
        if (failure.error != 0) {
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": poll failed for %s errno=%d\n",
                          targets[failure.address].ip, failure.error);
        }
        break;
    }
    *failed = failure.address;
    return -1;
}

} // namespace

// Lists only: without address objects the window is never set up, and the 0 seconds passed here
// are not used.
int zudiag_tracert_socket_measure(const zudiag_tracert_target *targets, int count,
                                  cJSON *const *traceroutes, int64_t budget_deadline_ns,
                                  int *failed) {
    return measure(targets, count, traceroutes, nullptr, 0, budget_deadline_ns, failed);
}

namespace {

// The collector but for what the result says beside the measurements (see
// zudiag_collect_tracert_socketdriver); the targets that did not resolve go
// to *unresolved, and *driver names the driver that measured.
int32_t collect_servers(cJSON *object, const zudiag_tracert_input &input,
                        zudiag_tracert_unresolved_list *unresolved, const char **driver) {
    // The budget counts from the collector's start: the network-test
    // document's fetch and the name resolution are part of it.
    const int64_t started = input.started_ns >= 0 ? input.started_ns : zudiag_clock_ns();
    // If fetching the document took 7 s, 93 s are left here. When the clock cannot be read the
    // deadline is 0, which has already passed for any later valid reading.
    const int64_t budget_deadline = started < 0 ? 0 : started + ZUDIAG_TRACERT_BUDGET_NS;
    if (object == nullptr) {
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": collector got null object\n");
        return 1;
    }

    zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    std::memset(entries, 0, sizeof entries);
    int32_t count = 0;
    // Refers to the table, the count and the unresolved names by address, so what the callbacks
    // add is found here after the enumeration.
    zudiag_tracert_target_list list{entries, &count, budget_deadline, unresolved};
    if (zudiag_networktest_json_for_each_tracert_target(
            input.document, zudiag_tracert_add_target_callback, &list) != 0) {
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": target enumeration failed\n");
        return 2;
    }

    // Socket test: every family in the table must be probeable, or the
    // ping-command driver measures everything, with the targets resolved here.
    for (int32_t i = 0; i < count; ++i) {
        // Opened and closed again without sending anything. This runs before any result object is
        // created, so a hand-over leaves the object untouched by this driver.
        zudiag_tracert_probe probe;
        if (zudiag_tracert_socket_init_fd(entries[i].family, &probe) != 0) {
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": socket initialization failed for "
                                                    "family=%d, falling back to ping driver\n",
                          entries[i].family);
            *driver = ZUDIAG_TRACERT_DRIVER_PING;
            // The same deadline goes along, so the hand-over gains no extra time; the ping
            // driver's result becomes the collector's.
            return zudiag_collect_tracert_pingdriver(object, entries, count, budget_deadline,
                                                     input.window_seconds);
        }
        zudiag_tracert_close_probe(&probe);
    }

    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    if (servers == nullptr) {
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": failed to create servers object\n");
        return 3;
    }

    // Every entry's objects first, in table order, so that the document's
    // order does not depend on which address finishes first.
    cJSON *traceroutes[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    for (int32_t i = 0; i < count; ++i) {
        const zudiag_tracert_target *entry = &entries[i];
        // Also hands back the entry's traceroute array, to which its hops are appended later. A
        // layout code other than 0 is returned as the collector's own step code.
        const int layout = zudiag_tracert_layout_add_entry(servers, entry, &traceroutes[i]);
        switch (layout) {
        case 0:
            break;
        case ZUDIAG_TRACERT_LAYOUT_HOST_FAILED:
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": get_or_add_server_entry failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED:
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": address object alloc failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED:
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": address object population failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED:
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": ip server object alloc failed for %s\n",
                          entry->ip);
            return layout;
        // Any remaining code counts as a failure of the traceroute array.
        default:
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": traceroute array alloc failed for %s\n",
                          entry->ip);
            return ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED;
        }
    }

    cJSON *address_objects[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    for (int32_t i = 0; i < count; ++i) {
        // Looked up once the layout is complete, because add_entry hands back just the traceroute
        // array; the window's figures and verdicts go into these objects.
        address_objects[i] = zudiag_tracert_layout_address_object(servers, &entries[i]);
    }
    int failed = 0;
    if (measure(entries, count, traceroutes, address_objects, input.window_seconds, budget_deadline,
                &failed) < 0) {
        zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": collect_for_address failed for %s rc=%d\n",
                      entries[failed].ip, -1);
        return 10;
    }
    return 0;
}

} // namespace

// Runs the measurement, then adds what the result says beside it. The return value is settled by
// collect_servers; nothing added afterwards changes it.
int32_t zudiag_collect_tracert_socketdriver(cJSON *object, const zudiag_tracert_input &input) {
    zudiag_tracert_unresolved_list unresolved;
    std::memset(&unresolved, 0, sizeof unresolved);
    // Holds unless collect_servers hands over to the ping driver, which changes it through the
    // pointer.
    const char *driver = ZUDIAG_TRACERT_DRIVER_SOCKET;
    const int32_t result = collect_servers(object, input, &unresolved, &driver);
    // Beside the measurements, whichever driver made them: what the document
    // says of each server, the names that did not resolve (with what the
    // document says of them too) and the driver.
    cJSON *servers =
        object != nullptr ? cJSON_GetObjectItemCaseSensitive(object, "servers") : nullptr;
    // Tested instead of the result code, so a run that failed after creating the object, for
    // example with code 10, still gets its descriptions and driver name. A null object ends up
    // here as null too.
    if (servers != nullptr) {
        zudiag_networktest_describe_servers(input.document, servers);
        if (zudiag_tracert_layout_add_unresolved(object, &unresolved) != 0) {
            zudiag_output(ZUDIAG_TRACERT_SOCKET_LOG ": the list of unresolved names could not "
                                                    "be added\n");
        }
        // Has to follow the call that adds the unresolved names, since it looks up the item they
        // are stored under.
        zudiag_networktest_describe_unresolved(
            input.document, cJSON_GetObjectItemCaseSensitive(object, "unresolved"));
        cJSON_AddStringToObject(object, "driver", driver);
    }
    return result;
}
