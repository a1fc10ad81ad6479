// The loop both traceroute drivers share around the schedule.
#include "network/tracert_loop.h"

#include <cerrno>
#include <cstring>

#include "frame/clock.h"
#include "frame/progress.h"

namespace {

void release_slot(zudiag_tracert_loop *loop, int slot) {
    const int address = loop->address_of[slot];
    if (address < 0) {
        return;
    }
    loop->slot_of[address][loop->ttl_of[slot] - 1] = -1;
    loop->address_of[slot] = -1;
    loop->free_slots[loop->free_count++] = static_cast<int16_t>(slot);
}

// The schedule's SEND: a free slot, the driver's send, and what did not go
// out settled at once. Returns false when the run cannot go on.
bool send(zudiag_tracert_loop *loop, int address, int ttl, int64_t now,
          zudiag_tracert_loop_failure *failure) {
    zudiag_tracert_probe_end end{};
    if (loop->free_count == 0) {
        end.outcome = ZUDIAG_TRACERT_OUTCOME_NEVER_SENT; // no room now: tried again
        zudiag_tracert_schedule_settle(&loop->schedule, address, ttl, now, &end);
        return true;
    }
    const int slot = loop->free_slots[--loop->free_count];
    loop->address_of[slot] = static_cast<int16_t>(address);
    loop->ttl_of[slot] = static_cast<int8_t>(ttl);
    loop->slot_of[address][ttl - 1] = static_cast<int16_t>(slot);
    const int sent = loop->ops->send(loop, slot, now, &end);
    if (sent == ZUDIAG_TRACERT_PROBE_GOING) {
        return true;
    }
    release_slot(loop, slot);
    if (sent == ZUDIAG_TRACERT_PROBE_ENDED) {
        zudiag_tracert_schedule_settle(&loop->schedule, address, ttl, now, &end);
        return true;
    }
    failure->address = address;
    return false;
}

void stop(zudiag_tracert_loop *loop, int slot) {
    loop->ops->stop(loop, slot);
    release_slot(loop, slot);
}

void stop_all(zudiag_tracert_loop *loop) {
    for (int slot = 0; slot < loop->slots; ++slot) {
        if (loop->address_of[slot] >= 0) {
            stop(loop, slot);
        }
    }
}

// The schedule's FINISHED: the address's list into its "traceroute" array.
// Returns the hop limit whose hop object could not be added, else 0.
int record(zudiag_tracert_loop *loop, int address, int64_t now) {
    zudiag_tracert_recorded_list list;
    zudiag_tracert_schedule_recorded(&loop->schedule, address, &list);
    const int failed_ttl = zudiag_tracert_layout_add_list(
        loop->log_name, loop->traceroutes[address], &list, loop->targets[address].ip);
    zudiag_tracert_progress(loop->schedule.finished, loop->schedule.count);
    if (loop->address_objects != nullptr) {
        // Its echo probes count only when its list ends at its destination.
        zudiag_tracert_window_list_finished(&loop->window, &loop->schedule, address, now);
    }
    return failed_ttl;
}

// Carries out the schedule's decisions until it waits; returns its WAIT or
// DONE action, or a failure result.
int decide(zudiag_tracert_loop *loop, int64_t now, zudiag_tracert_action *action,
           zudiag_tracert_loop_failure *failure) {
    int kind;
    while ((kind = zudiag_tracert_schedule_next(&loop->schedule, now, action)) !=
               ZUDIAG_TRACERT_ACTION_WAIT &&
           kind != ZUDIAG_TRACERT_ACTION_DONE) {
        const int address = action->address;
        const int ttl = action->ttl;
        if (kind == ZUDIAG_TRACERT_ACTION_SEND) {
            if (!send(loop, address, ttl, now, failure)) {
                return ZUDIAG_TRACERT_LOOP_FAILED;
            }
        } else if (kind == ZUDIAG_TRACERT_ACTION_CANCEL) {
            const int slot = loop->slot_of[address][ttl - 1];
            if (slot >= 0) {
                stop(loop, slot);
            }
        } else if (kind == ZUDIAG_TRACERT_ACTION_FINISHED) {
            const int failed_ttl = record(loop, address, now);
            if (failed_ttl != 0) {
                failure->address = address;
                failure->ttl = failed_ttl;
                return ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED;
            }
        }
    }
    return kind;
}

// Waits for answers until the next moment of the schedule or the window, at
// most 100 ms (5 ms while a probe has no descriptor to wait on). Returns
// poll's result (-1 with errno when the wait failed); *polled: the
// descriptors waited on, the lists' probes first, then the window's streams.
int wait(zudiag_tracert_loop *loop, int64_t wait_ns, int *waited_on) {
    int polled = 0;
    for (int slot = 0; slot < loop->slots; ++slot) {
        if (loop->address_of[slot] < 0) {
            continue;
        }
        short events = 0;
        const int fd = loop->ops->descriptor(loop, slot, &events);
        if (fd < 0) {
            wait_ns = wait_ns < ZUDIAG_TRACERT_LOOP_LOOK_NS ? wait_ns : ZUDIAG_TRACERT_LOOP_LOOK_NS;
            continue;
        }
        loop->poll_set[polled] = {fd, events, 0};
        loop->poll_slot[polled] = static_cast<int16_t>(slot);
        ++polled;
    }
    polled = zudiag_tracert_loop_poll_streams(loop, polled);
    if (wait_ns > ZUDIAG_TRACERT_LOOP_WAIT_NS) {
        wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
    }
    *waited_on = polled;
    const int timeout = static_cast<int>((wait_ns + 999999) / 1000000);
    return poll(polled ? loop->poll_set : nullptr, static_cast<nfds_t>(polled), timeout);
}

// What the last wait said of each slot: its events, and whether it was
// waited on at all (a probe with nothing to wait on is read every time).
void poll_results(const zudiag_tracert_loop *loop, int polled, short *revents, bool *watched) {
    std::memset(revents, 0, sizeof(short) * ZUDIAG_TRACERT_LOOP_MAX_SLOTS);
    std::memset(watched, 0, sizeof(bool) * ZUDIAG_TRACERT_LOOP_MAX_SLOTS);
    for (int k = 0; k < polled; ++k) {
        if (loop->poll_slot[k] >= 0) {
            revents[loop->poll_slot[k]] = loop->poll_set[k].revents;
            watched[loop->poll_slot[k]] = true;
        }
    }
}

// Reads every probe that has something, or nothing to wait on, and settles
// those that ended.
void read_answers(zudiag_tracert_loop *loop, int polled, int64_t now) {
    short revents[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    bool watched[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    poll_results(loop, polled, revents, watched);
    for (int slot = 0; slot < loop->slots; ++slot) {
        const int address = loop->address_of[slot];
        if (address < 0 || (watched[slot] && revents[slot] == 0)) {
            continue;
        }
        const int ttl = loop->ttl_of[slot];
        zudiag_tracert_probe_end end{};
        if (loop->ops->read(loop, slot, revents[slot], now, &end) == ZUDIAG_TRACERT_PROBE_ENDED) {
            release_slot(loop, slot);
            zudiag_tracert_schedule_settle(&loop->schedule, address, ttl, now, &end);
        }
    }
}

// Once the lists are done: the window's seconds left, when they changed.
void show_window_left(const zudiag_tracert_loop *loop, int64_t now, int *shown) {
    const int64_t left_ns = loop->window.end_ns - now;
    const int left = left_ns > 0 ? static_cast<int>((left_ns + 999999999) / 1000000000) : 0;
    if (left != *shown) {
        *shown = left;
        zudiag_tracert_progress_window(loop->schedule.count, left);
    }
}

} // namespace

void zudiag_tracert_loop_set_quality(zudiag_tracert_loop *loop, cJSON *const *address_objects,
                                     const zudiag_tracert_window_config *config,
                                     const zudiag_tracert_stream_ops *ops, int cap) {
    loop->address_objects = address_objects;
    loop->window_config = *config;
    loop->stream_ops = ops;
    loop->stream_cap = cap < 1 ? 1 : cap;
}

void zudiag_tracert_loop_init(zudiag_tracert_loop *loop, const zudiag_tracert_probe_ops *ops,
                              void *driver, int slots, const char *log_name,
                              const zudiag_tracert_target *targets, int count,
                              cJSON *const *traceroutes,
                              const zudiag_tracert_schedule_config *config, int64_t now_ns) {
    loop->ops = ops;
    loop->driver = driver;
    loop->log_name = log_name;
    loop->targets = targets;
    loop->traceroutes = traceroutes;
    loop->address_objects = nullptr;
    loop->window_config = {};
    loop->stream_ops = nullptr;
    loop->stream_cap = 0;
    loop->streams_open = 0;
    loop->in_window = 0;
    std::memset(loop->stream_open, 0, sizeof loop->stream_open);
    if (slots > ZUDIAG_TRACERT_LOOP_MAX_SLOTS) {
        slots = ZUDIAG_TRACERT_LOOP_MAX_SLOTS;
    }
    loop->slots = slots < 1 ? 1 : slots;
    for (auto &address_slots : loop->slot_of) {
        for (int16_t &slot : address_slots) {
            slot = -1;
        }
    }
    loop->free_count = 0;
    for (int slot = loop->slots - 1; slot >= 0; --slot) {
        loop->address_of[slot] = -1;
        loop->free_slots[loop->free_count++] = static_cast<int16_t>(slot);
    }
    int32_t families[ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES];
    if (count > ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES) {
        count = ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES;
    }
    for (int i = 0; i < count; ++i) {
        families[i] = targets[i].family;
    }
    zudiag_tracert_schedule_config bounded = *config;
    if (bounded.max_in_flight > loop->slots) {
        bounded.max_in_flight = loop->slots;
    }
    zudiag_tracert_schedule_init(&loop->schedule, families, count < 0 ? 0 : count, &bounded,
                                 now_ns);
}

int zudiag_tracert_loop_run(zudiag_tracert_loop *loop, zudiag_tracert_loop_failure *failure) {
    *failure = {0, 0, 0};
    zudiag_tracert_progress(0, loop->schedule.count);
    const bool window = loop->address_objects != nullptr;
    int64_t now = zudiag_clock_ns();
    if (now < 0) {
        return ZUDIAG_TRACERT_LOOP_FAILED;
    }
    if (window) {
        zudiag_tracert_loop_window_start(loop, now);
    }
    int result = ZUDIAG_TRACERT_LOOP_DONE;
    bool lists_done = false;
    int shown = -1;
    for (;;) {
        if (zudiag_progress_cancelled()) {
            result = ZUDIAG_TRACERT_LOOP_CANCELLED;
            break;
        }
        int64_t wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
        if (!lists_done) {
            zudiag_tracert_action action;
            const int decided = decide(loop, now, &action, failure);
            if (decided != ZUDIAG_TRACERT_ACTION_WAIT && decided != ZUDIAG_TRACERT_ACTION_DONE) {
                result = decided;
                break;
            }
            lists_done = decided == ZUDIAG_TRACERT_ACTION_DONE;
            wait_ns = action.wait_ns;
            if (lists_done && window) {
                zudiag_tracert_window_lists_done(&loop->window, &loop->schedule, now);
            }
        }
        if (lists_done && !window) {
            break;
        }
        if (window) {
            // While the lists are being made, a few of the window's probes at
            // a time, so that the lists' answers are read between them.
            int64_t window_wait_ns = 0;
            bool over = false;
            if (!zudiag_tracert_loop_window_sends(
                    loop, now, lists_done ? loop->slots : ZUDIAG_TRACERT_LOOP_WINDOW_TURN,
                    &window_wait_ns, &over, failure)) {
                result = ZUDIAG_TRACERT_LOOP_FAILED;
                break;
            }
            if (lists_done && over) {
                break;
            }
            wait_ns = window_wait_ns < wait_ns ? window_wait_ns : wait_ns;
        }
        if (lists_done) {
            show_window_left(loop, now, &shown);
        }
        int polled = 0;
        if (wait(loop, wait_ns, &polled) < 0) {
            const int error = errno;
            if (error != EINTR && error != EAGAIN && error != ENOMEM) {
                failure->address = polled > 0 && loop->poll_slot[0] >= 0
                                       ? loop->address_of[loop->poll_slot[0]]
                                       : 0;
                failure->error = error;
                result = ZUDIAG_TRACERT_LOOP_FAILED;
                break;
            }
            polled = 0; // a passing failure: time-outs still settle the probes
        }
        now = zudiag_clock_ns();
        if (now < 0) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        read_answers(loop, polled, now);
        if (window) {
            zudiag_tracert_loop_stream_answers(loop, polled, now);
        }
    }
    stop_all(loop);
    if (window) {
        zudiag_tracert_loop_close_streams(loop);
    }
    if (result != ZUDIAG_TRACERT_LOOP_DONE || !window) {
        return result;
    }
    const int incomplete = zudiag_tracert_loop_write_figures(loop);
    if (incomplete >= 0) {
        failure->address = incomplete;
        return ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED;
    }
    return result;
}
