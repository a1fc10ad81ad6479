// The loop both traceroute drivers share around the schedule.
#include "network/tracert_loop.h"

#include <cerrno>
#include <cstring>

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
int record(zudiag_tracert_loop *loop, int address) {
    zudiag_tracert_recorded_list list;
    zudiag_tracert_schedule_recorded(&loop->schedule, address, &list);
    const int failed_ttl = zudiag_tracert_layout_add_list(
        loop->log_name, loop->traceroutes[address], &list, loop->targets[address].ip);
    zudiag_tracert_progress(loop->schedule.finished, loop->schedule.count);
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
            const int failed_ttl = record(loop, address);
            if (failed_ttl != 0) {
                failure->address = address;
                failure->ttl = failed_ttl;
                return ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED;
            }
        }
    }
    return kind;
}

// Waits for answers until the schedule's next moment, at most 100 ms (5 ms
// while a probe has no descriptor to wait on). Returns poll's result (-1 with
// errno when the wait failed); *polled: the descriptors waited on.
int wait(zudiag_tracert_loop *loop, int64_t wait_ns, int *waited_on) {
    nfds_t polled = 0;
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
    if (wait_ns > ZUDIAG_TRACERT_LOOP_WAIT_NS) {
        wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
    }
    *waited_on = static_cast<int>(polled);
    const int timeout = static_cast<int>((wait_ns + 999999) / 1000000);
    return poll(polled ? loop->poll_set : nullptr, polled, timeout);
}

// Reads every probe that has something, or nothing to wait on, and settles
// those that ended.
void read_answers(zudiag_tracert_loop *loop, int polled, int64_t now) {
    short revents[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    std::memset(revents, 0, sizeof revents);
    bool watched[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    std::memset(watched, 0, sizeof watched);
    for (int k = 0; k < polled; ++k) {
        revents[loop->poll_slot[k]] = loop->poll_set[k].revents;
        watched[loop->poll_slot[k]] = true;
    }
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

} // namespace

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
    int result = ZUDIAG_TRACERT_LOOP_DONE;
    for (;;) {
        if (zudiag_progress_cancelled()) {
            result = ZUDIAG_TRACERT_LOOP_CANCELLED;
            break;
        }
        int64_t now = zudiag_tracert_now_ns();
        if (now < 0) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        zudiag_tracert_action action;
        const int decided = decide(loop, now, &action, failure);
        if (decided == ZUDIAG_TRACERT_ACTION_DONE) {
            break;
        }
        if (decided != ZUDIAG_TRACERT_ACTION_WAIT) {
            result = decided;
            break;
        }
        int polled = 0;
        if (wait(loop, action.wait_ns, &polled) < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ENOMEM) {
                continue; // a passing failure: time-outs still settle the probes
            }
            failure->address = polled > 0 ? loop->address_of[loop->poll_slot[0]] : 0;
            failure->error = error;
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        now = zudiag_tracert_now_ns();
        if (now < 0) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        read_answers(loop, polled, now);
    }
    stop_all(loop);
    return result;
}
