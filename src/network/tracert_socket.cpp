// Socket traceroute driver: the collector, and its loop that carries out the
// schedule's decisions with one ICMP datagram socket per probe and feeds the
// answers back. Several addresses are measured at once.
#include "network/tracert_socket.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "frame/output_log.h"
#include "frame/progress.h"
#include "network/networktest.h"
#include "network/tracert_ping.h"

namespace {

int zudiag_tracert_add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target("tracert_socketdriver_macos", target, context);
}

// Everything one measurement holds; allocated once, nothing more while
// probing. The probe sockets still open go with it, on every return.
struct zudiag_tracert_socket_run {
    zudiag_tracert_schedule schedule;
    zudiag_tracert_probe probes[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES][ZUDIAG_TRACERT_MAX_TTL];
    sockaddr_storage destinations[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    socklen_t destination_lengths[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    int8_t destination_state[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES]; // 0 unknown, 1 ready, -1 bad
    pollfd poll_set[ZUDIAG_TRACERT_MAX_SOCKETS];
    int16_t poll_address[ZUDIAG_TRACERT_MAX_SOCKETS];
    int16_t poll_ttl[ZUDIAG_TRACERT_MAX_SOCKETS];

    ~zudiag_tracert_socket_run() {
        for (auto &address_probes : probes) {
            for (zudiag_tracert_probe &probe : address_probes) {
                zudiag_tracert_close_probe(&probe);
            }
        }
    }
};

// Carries out a SEND decision. Returns 0, or -1 on a failure of code 10.
int zudiag_tracert_send(zudiag_tracert_socket_run *run, const zudiag_tracert_target *target,
                        int index, int ttl) {
    zudiag_tracert_schedule *schedule = &run->schedule;
    if (run->destination_state[index] == 0) {
        const bool ready = zudiag_tracert_destination(target, &run->destinations[index],
                                                      &run->destination_lengths[index]) == 0;
        run->destination_state[index] = ready ? 1 : -1;
        if (!ready) {
            zudiag_output("tracert_socketdriver_macos: inet_pton failed for %s ttl=%d\n",
                          target->ip, ttl);
        }
    }
    if (run->destination_state[index] < 0) {
        zudiag_tracert_schedule_not_sent(schedule, index, ttl, ZUDIAG_TRACERT_NOT_SENT_REFUSED);
        return 0;
    }
    zudiag_tracert_probe *probe = &run->probes[index][ttl - 1];
    switch (zudiag_tracert_submit_probe(target, &run->destinations[index],
                                        run->destination_lengths[index], ttl, probe)) {
    case ZUDIAG_TRACERT_SUBMIT_SENT:
        return 0;
    case ZUDIAG_TRACERT_SUBMIT_SKIPPED:
        zudiag_tracert_schedule_not_sent(schedule, index, ttl, ZUDIAG_TRACERT_NOT_SENT_SKIPPED);
        return 0;
    case ZUDIAG_TRACERT_SUBMIT_REFUSED:
        zudiag_tracert_schedule_not_sent(schedule, index, ttl, ZUDIAG_TRACERT_NOT_SENT_REFUSED);
        return 0;
    default:
        zudiag_output("tracert_socketdriver_macos: submit_probe failed for %s ttl=%d\n",
                      target->ip, ttl);
        return -1;
    }
}

} // namespace

int zudiag_tracert_socket_measure(const zudiag_tracert_target *targets, int count,
                                  cJSON *const *traceroutes, int64_t budget_deadline_ns,
                                  int *failed) {
    *failed = 0;
    if (count <= 0) {
        return 0;
    }
    if (count > ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES) {
        count = ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES;
    }
    std::unique_ptr<zudiag_tracert_socket_run> run(new (std::nothrow) zudiag_tracert_socket_run());
    if (!run) {
        return -1;
    }
    int64_t now = zudiag_tracert_now_ns();
    if (now < 0) {
        return -1;
    }
    int32_t families[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    for (int i = 0; i < count; ++i) {
        families[i] = targets[i].family;
    }
    zudiag_tracert_schedule *schedule = &run->schedule;
    // Probe sockets across addresses: at most half of the free descriptors.
    const zudiag_tracert_schedule_config config{
        ZUDIAG_TRACERT_PROBE_TIMEOUT_NS, ZUDIAG_TRACERT_END_SOCKET,
        zudiag_tracert_probe_cap(2, ZUDIAG_TRACERT_MAX_SOCKETS), budget_deadline_ns};
    zudiag_tracert_schedule_init(schedule, families, count, &config, now);
    zudiag_tracert_progress(0, count);
    const short read_events = zudiag_tracert_platform_read_events();

    for (;;) {
        if (zudiag_progress_cancelled()) {
            return ZUDIAG_TRACERT_MEASURE_CANCELLED;
        }
        now = zudiag_tracert_now_ns();
        if (now < 0) {
            return -1;
        }
        zudiag_tracert_action action;
        int kind;
        while ((kind = zudiag_tracert_schedule_next(schedule, now, &action)) !=
                   ZUDIAG_TRACERT_ACTION_WAIT &&
               kind != ZUDIAG_TRACERT_ACTION_DONE) {
            const int i = action.address;
            if (kind == ZUDIAG_TRACERT_ACTION_SEND) {
                if (zudiag_tracert_send(run.get(), &targets[i], i, action.ttl) != 0) {
                    *failed = i;
                    return -1;
                }
            } else if (kind == ZUDIAG_TRACERT_ACTION_CANCEL) {
                zudiag_tracert_close_probe(&run->probes[i][action.ttl - 1]);
            } else if (kind == ZUDIAG_TRACERT_ACTION_FINISHED) {
                const int failed_ttl =
                    zudiag_tracert_layout_add_finished("tracert_socketdriver_macos", traceroutes[i],
                                                       &schedule->addresses[i], targets[i].ip);
                if (failed_ttl != 0) {
                    zudiag_output("tracert_socketdriver_macos: add_hop failed for %s ttl=%d\n",
                                  targets[i].ip, failed_ttl);
                    *failed = i;
                    return -1;
                }
                zudiag_tracert_progress(schedule->finished, count);
            }
        }
        if (kind == ZUDIAG_TRACERT_ACTION_DONE) {
            return 0;
        }

        // Wait for answers until the schedule's next moment, at most 100 ms.
        const int64_t wait_ms = (action.wait_ns + 999999) / 1000000;
        const int timeout =
            wait_ms < ZUDIAG_TRACERT_WAIT_MS ? static_cast<int>(wait_ms) : ZUDIAG_TRACERT_WAIT_MS;
        nfds_t polled = 0;
        for (int i = 0; i < count; ++i) {
            for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
                const int fd = run->probes[i][ttl - 1].fd;
                if (fd >= 0 && polled < ZUDIAG_TRACERT_MAX_SOCKETS) {
                    run->poll_set[polled] = {fd, POLLIN, 0};
                    run->poll_address[polled] = static_cast<int16_t>(i);
                    run->poll_ttl[polled] = static_cast<int16_t>(ttl);
                    ++polled;
                }
            }
        }
        const int ready = poll(polled ? run->poll_set : nullptr, polled, timeout);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            const int i = polled ? run->poll_address[0] : 0;
            zudiag_output("tracert_socketdriver_macos: poll failed for %s errno=%d\n",
                          targets[i].ip, error);
            *failed = i;
            return -1;
        }
        if (ready == 0) {
            continue;
        }
        now = zudiag_tracert_now_ns();
        for (nfds_t k = 0; k < polled; ++k) {
            const int i = run->poll_address[k];
            const int ttl = run->poll_ttl[k];
            zudiag_tracert_probe *probe = &run->probes[i][ttl - 1];
            if ((run->poll_set[k].revents & read_events) == 0 || probe->fd < 0) {
                continue;
            }
            zudiag_tracert_answer answer;
            const int read = zudiag_tracert_read_answer(&targets[i], probe, &answer);
            if (read == ZUDIAG_TRACERT_READ_ANSWERED) {
                zudiag_tracert_schedule_answer(schedule, i, ttl, now, answer.ip,
                                               answer.roundtrip_millis, answer.reached);
            } else if (read == ZUDIAG_TRACERT_READ_ENDED) {
                zudiag_tracert_schedule_answer(schedule, i, ttl, now, "*", 0, 0);
            }
        }
    }
}

int32_t zudiag_collect_tracert_socketdriver(cJSON *object) {
    // The budget counts from the collector's start: the network-test
    // document's fetch and the name resolution are part of it.
    const int64_t started = zudiag_tracert_now_ns();
    const int64_t budget_deadline = started < 0 ? 0 : started + ZUDIAG_TRACERT_BUDGET_NS;
    if (object == nullptr) {
        zudiag_output("tracert_socketdriver_macos: collector got null object\n");
        return 1;
    }

    zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    std::memset(entries, 0, sizeof entries);
    int32_t count = 0;
    zudiag_tracert_target_list list{entries, &count, budget_deadline};
    if (zudiag_networktest_json_for_each_tracert_target(zudiag_tracert_add_target_callback,
                                                        &list) != 0) {
        zudiag_output("tracert_socketdriver_macos: target enumeration failed\n");
        return 2;
    }

    // Socket test: every family in the table must be probeable, or the
    // ping-command driver measures everything.
    for (int32_t i = 0; i < count; ++i) {
        zudiag_tracert_probe probe{-1, 0, -1};
        if (zudiag_tracert_socket_init_fd(entries[i].family, &probe) != 0) {
            zudiag_output("tracert_socketdriver_macos: socket initialization failed for "
                          "family=%d, falling back to ping driver\n",
                          entries[i].family);
            return zudiag_tracert_pingdriver_collect(object, budget_deadline);
        }
        zudiag_tracert_close_probe(&probe);
    }

    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    if (servers == nullptr) {
        zudiag_output("tracert_socketdriver_macos: failed to create servers object\n");
        return 3;
    }

    // Every entry's objects first, in table order, so that the document's
    // order does not depend on which address finishes first.
    cJSON *traceroutes[ZUDIAG_TRACERT_MAX_TARGETS] = {};
    for (int32_t i = 0; i < count; ++i) {
        const zudiag_tracert_target *entry = &entries[i];
        const int layout = zudiag_tracert_layout_add_entry(servers, entry, &traceroutes[i]);
        switch (layout) {
        case 0:
            break;
        case ZUDIAG_TRACERT_LAYOUT_HOST_FAILED:
            zudiag_output("tracert_socketdriver_macos: get_or_add_server_entry failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED:
            zudiag_output("tracert_socketdriver_macos: address object alloc failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED:
            zudiag_output("tracert_socketdriver_macos: address object population failed for %s\n",
                          entry->ip);
            return layout;
        case ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED:
            zudiag_output("tracert_socketdriver_macos: ip server object alloc failed for %s\n",
                          entry->ip);
            return layout;
        default:
            zudiag_output("tracert_socketdriver_macos: traceroute array alloc failed for %s\n",
                          entry->ip);
            return ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED;
        }
    }

    int failed = 0;
    if (zudiag_tracert_socket_measure(entries, count, traceroutes, budget_deadline, &failed) < 0) {
        zudiag_output("tracert_socketdriver_macos: collect_for_address failed for %s rc=%d\n",
                      entries[failed].ip, -1);
        return 10;
    }
    return 0;
}
