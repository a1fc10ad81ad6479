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
    loop->window_kind[slot] = 0; // a probe of the lists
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
        // Its echo probes start now if they have not yet, while the other
        // lists are being made (or stop when the list ended before its
        // destination's answer).
        zudiag_tracert_window_add(&loop->window, &loop->schedule, address, now);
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

// What the last wait said of each slot: its events, and whether it was
// waited on at all (a probe with nothing to wait on is read every time).
void poll_results(const zudiag_tracert_loop *loop, int polled, short *revents, bool *watched) {
    std::memset(revents, 0, sizeof(short) * ZUDIAG_TRACERT_LOOP_MAX_SLOTS);
    std::memset(watched, 0, sizeof(bool) * ZUDIAG_TRACERT_LOOP_MAX_SLOTS);
    for (int k = 0; k < polled; ++k) {
        revents[loop->poll_slot[k]] = loop->poll_set[k].revents;
        watched[loop->poll_slot[k]] = true;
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
        if (address < 0 || loop->window_kind[slot] != 0 || (watched[slot] && revents[slot] == 0)) {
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

// ---- The sampling window ------------------------------------------------------

// The echo probes of every address whose destination has answered start now,
// while its list and the others are still being made.
void start_echoes(zudiag_tracert_loop *loop, int64_t now) {
    for (int i = 0; i < loop->schedule.count; ++i) {
        if (!loop->window.echoes[i].measured) {
            zudiag_tracert_window_add(&loop->window, &loop->schedule, i, now);
        }
    }
}

void release_window_slot(zudiag_tracert_loop *loop, int slot) {
    --loop->window_busy;
    loop->address_of[slot] = -1;
    loop->free_slots[loop->free_count++] = static_cast<int16_t>(slot);
}

int busy_slots(const zudiag_tracert_loop *loop) {
    return loop->slots - loop->free_count;
}

// Settles the window's probe in a slot (released first) as `how`.
void settle_window_probe(zudiag_tracert_loop *loop, int slot, int how, double ms, int64_t now) {
    const int kind = loop->window_kind[slot];
    const int address = loop->address_of[slot];
    const int index = loop->window_index[slot];
    release_window_slot(loop, slot);
    zudiag_tracert_window_settle(&loop->window, kind, address, index, how, ms, now);
}

// How a window probe's end counts: an echo probe only by its destination's
// reply, a router's only by that router's answer (a path that changed under
// it tells nothing of the router: not counted).
int window_outcome(const zudiag_tracert_loop *loop, int slot, const zudiag_tracert_probe_end *end) {
    const bool answered = end->outcome == ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED ||
                          end->outcome == ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED;
    if (loop->window_kind[slot] == ZUDIAG_TRACERT_WINDOW_SEND_ECHO) {
        return end->outcome == ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED
                   ? ZUDIAG_TRACERT_WINDOW_ANSWERED
                   : ZUDIAG_TRACERT_WINDOW_LOST;
    }
    if (!answered) {
        return ZUDIAG_TRACERT_WINDOW_LOST;
    }
    const zudiag_tracert_window_router *router = &loop->window.routers[loop->window_index[slot]];
    return std::strcmp(router->ip, end->ip) == 0 ? ZUDIAG_TRACERT_WINDOW_ANSWERED
                                                 : ZUDIAG_TRACERT_WINDOW_NOT_SENT;
}

// An answer's round trip in ms; -1 when the driver does not know it.
double end_ms(const zudiag_tracert_probe_end *end) {
    return end->roundtrip_us != 0 ? end->roundtrip_us / 1000.0 : -1.0;
}

// Sends what the window asks for now, with at most `cap` of its probes out
// and at most `turn` sent now. Returns false when the run cannot go on.
// *wait_ns: until the window's next probe.
bool window_sends(zudiag_tracert_loop *loop, int64_t now, int cap, int turn, int64_t *wait_ns,
                  bool *over, zudiag_tracert_loop_failure *failure) {
    *over = false;
    *wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
    for (int sent_now = 0; busy_slots(loop) < loop->schedule.config.max_in_flight &&
                           loop->free_count > 0 && loop->window_busy < cap;
         ++sent_now) {
        if (sent_now >= turn) {
            *wait_ns = 0; // more are due: after a look at the answers
            return true;
        }
        zudiag_tracert_window_action action;
        const int kind = zudiag_tracert_window_next(&loop->window, now, &action);
        if (kind == ZUDIAG_TRACERT_WINDOW_DONE) {
            *over = true;
            return true;
        }
        if (kind == ZUDIAG_TRACERT_WINDOW_WAIT) {
            *wait_ns = action.wait_ns;
            return true;
        }
        const int slot = loop->free_slots[--loop->free_count];
        loop->address_of[slot] = static_cast<int16_t>(action.address);
        loop->ttl_of[slot] = static_cast<int8_t>(action.ttl);
        loop->window_kind[slot] = static_cast<int8_t>(kind);
        loop->window_index[slot] = static_cast<int16_t>(action.index);
        loop->window_sent_ns[slot] = now;
        ++loop->window_busy;
        zudiag_tracert_probe_end end{};
        loop->in_window = 1;
        const int sent = loop->ops->send(loop, slot, now, &end);
        loop->in_window = 0;
        if (sent == ZUDIAG_TRACERT_PROBE_GOING) {
            continue;
        }
        if (sent == ZUDIAG_TRACERT_PROBE_FAILED) {
            release_window_slot(loop, slot);
            failure->address = action.address;
            return false;
        }
        settle_window_probe(
            loop, slot,
            end.refused ? ZUDIAG_TRACERT_WINDOW_REFUSED : ZUDIAG_TRACERT_WINDOW_NOT_SENT, 0, now);
    }
    *wait_ns = ZUDIAG_TRACERT_LOOP_LOOK_NS; // no room: look again soon
    return true;
}

// Probes in the window past their time-out end lost; answers are read.
void window_answers(zudiag_tracert_loop *loop, int polled, int64_t now) {
    short revents[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    bool watched[ZUDIAG_TRACERT_LOOP_MAX_SLOTS];
    poll_results(loop, polled, revents, watched);
    for (int slot = 0; slot < loop->slots; ++slot) {
        if (loop->address_of[slot] < 0 || loop->window_kind[slot] == 0) {
            continue;
        }
        if (!watched[slot] || revents[slot] != 0) {
            zudiag_tracert_probe_end end{};
            if (loop->ops->read(loop, slot, revents[slot], now, &end) ==
                ZUDIAG_TRACERT_PROBE_ENDED) {
                settle_window_probe(loop, slot, window_outcome(loop, slot, &end), end_ms(&end),
                                    now);
                continue;
            }
        }
        if (now - loop->window_sent_ns[slot] >= loop->schedule.config.probe_timeout_ns) {
            loop->ops->stop(loop, slot);
            settle_window_probe(loop, slot, ZUDIAG_TRACERT_WINDOW_LOST, 0, now);
        }
    }
}

void stop_window(zudiag_tracert_loop *loop) {
    for (int slot = 0; slot < loop->slots; ++slot) {
        if (loop->address_of[slot] >= 0 && loop->window_kind[slot] != 0) {
            loop->ops->stop(loop, slot);
            release_window_slot(loop, slot);
        }
    }
}

// Runs the window until it is over and its last probes are back.
int run_window(zudiag_tracert_loop *loop, zudiag_tracert_loop_failure *failure) {
    int64_t now = zudiag_clock_ns();
    if (now < 0) {
        return ZUDIAG_TRACERT_LOOP_FAILED;
    }
    if (zudiag_tracert_window_lists_done(&loop->window, &loop->schedule, now) == 0 &&
        loop->window_busy == 0) {
        return ZUDIAG_TRACERT_LOOP_DONE;
    }
    int shown = -1;
    int result = ZUDIAG_TRACERT_LOOP_DONE;
    for (;;) {
        if (zudiag_progress_cancelled()) {
            result = ZUDIAG_TRACERT_LOOP_CANCELLED;
            break;
        }
        int64_t left_ns = loop->window.end_ns - now;
        const int left = left_ns > 0 ? static_cast<int>((left_ns + 999999999) / 1000000000) : 0;
        if (left != shown) {
            shown = left;
            zudiag_tracert_progress_window(loop->schedule.count, left);
        }
        int64_t wait_ns = 0;
        bool over = false;
        if (!window_sends(loop, now, loop->slots, loop->slots, &wait_ns, &over, failure)) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        if (over && loop->window_busy == 0) {
            break;
        }
        if (over) {
            wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
        }
        int polled = 0;
        if (wait(loop, wait_ns, &polled) < 0) {
            const int error = errno;
            if (error != EINTR && error != EAGAIN && error != ENOMEM) {
                failure->error = error;
                result = ZUDIAG_TRACERT_LOOP_FAILED;
                break;
            }
            polled = 0;
        }
        now = zudiag_clock_ns();
        if (now < 0) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        window_answers(loop, polled, now);
    }
    stop_window(loop);
    return result;
}

// ---- Figures, quality and verdicts ---------------------------------------------------

// The figures of hop ttl of address a: a router's own, the destination's
// (discovery's answer and the window's echo replies), or a "*" hop's probes.
zudiag_quality_stats hop_figures(const zudiag_tracert_loop *loop, int index, int ttl) {
    const zudiag_tracert_address *a = &loop->schedule.addresses[index];
    const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    zudiag_quality_stats stats{};
    if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && !hop->by_destination) {
        const int r = zudiag_tracert_window_router_of(&loop->window, hop->recorded.ip);
        if (r >= 0) {
            return loop->window.routers[r].stats;
        }
    }
    for (int lost = hop->state == ZUDIAG_TRACERT_HOP_ANSWERED ? 1 : 0; lost < hop->attempts;
         ++lost) {
        zudiag_quality_add(&stats, false, 0);
    }
    if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED) {
        zudiag_quality_add(&stats, true,
                           hop->recorded.roundtrip_us != 0 ? hop->recorded.roundtrip_us / 1000.0
                                                           : -1.0);
    }
    if (hop->by_destination) {
        const zudiag_tracert_window_echoes *e = &loop->window.echoes[index];
        for (int k = 0; k < e->sent; ++k) {
            if (e->back[k]) {
                zudiag_quality_add(&stats, e->echoes[k].ms >= 0, e->echoes[k].ms);
            }
        }
    }
    return stats;
}

// Writes every address's hop figures, quality and verdict. Returns the
// address whose objects could not be completed, or -1.
int write_figures(zudiag_tracert_loop *loop) {
    for (int i = 0; i < loop->schedule.count; ++i) {
        cJSON *object = loop->address_objects[i];
        if (object == nullptr) {
            continue;
        }
        const zudiag_tracert_address *a = &loop->schedule.addresses[i];
        const zudiag_tracert_window_echoes *e = &loop->window.echoes[i];
        zudiag_quality_path path{};
        path.started = a->started;
        path.length = a->started ? a->length : 0;
        zudiag_quality_echo settled[ZUDIAG_QUALITY_ECHO_PROBES];
        int settled_count = 0;
        for (int k = 0; k < e->sent && e->measured; ++k) {
            if (e->back[k]) {
                settled[settled_count++] = e->echoes[k];
                ++path.echo_sent;
                path.echo_received += e->echoes[k].ms >= 0 ? 1 : 0;
            }
        }
        for (int ttl = 1; ttl <= path.length; ++ttl) {
            const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
            path.hops[ttl - 1].ip = hop->recorded.ip;
            path.hops[ttl - 1].stats = hop_figures(loop, i, ttl);
            if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && hop->ends_list) {
                if (hop->by_destination) {
                    path.end_ttl = path.end_ttl == 0 ? ttl : path.end_ttl;
                } else if (path.unreachable == 0) {
                    path.unreachable = ttl;
                }
            }
        }
        zudiag_quality_verdict verdict;
        zudiag_quality_judge(&path, &verdict);
        cJSON *hop_object = loop->traceroutes[i] != nullptr ? loop->traceroutes[i]->child : nullptr;
        for (int ttl = 1; ttl <= path.length && hop_object != nullptr;
             ++ttl, hop_object = hop_object->next) {
            if (zudiag_tracert_layout_add_hop_figures(hop_object, &path.hops[ttl - 1].stats,
                                                      verdict.limits[ttl - 1] != 0) != 0) {
                return i;
            }
        }
        if (e->measured && path.echo_sent > 0) {
            zudiag_quality_summary summary;
            zudiag_quality_summarise(settled, settled_count, e->seconds, &summary);
            if (zudiag_tracert_layout_add_quality(object, &summary) != 0) {
                return i;
            }
        }
        if (zudiag_tracert_layout_add_verdict(object, &verdict) != 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

void zudiag_tracert_loop_set_quality(zudiag_tracert_loop *loop, cJSON *const *address_objects,
                                     int seconds) {
    loop->address_objects = address_objects;
    loop->window_seconds = seconds < 0 ? 0 : seconds;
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
    loop->window_seconds = 0;
    loop->in_window = 0;
    loop->window_busy = 0;
    std::memset(loop->window_kind, 0, sizeof loop->window_kind);
    loop->window_busy = 0;
    std::memset(loop->window_kind, 0, sizeof loop->window_kind);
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
    if (loop->address_objects != nullptr) {
        zudiag_tracert_window_init(&loop->window, loop->schedule.count, loop->window_seconds);
    }
    int result = ZUDIAG_TRACERT_LOOP_DONE;
    for (;;) {
        if (zudiag_progress_cancelled()) {
            result = ZUDIAG_TRACERT_LOOP_CANCELLED;
            break;
        }
        int64_t now = zudiag_clock_ns();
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
        int64_t wait_ns = action.wait_ns;
        if (loop->address_objects != nullptr) {
            // The echo probes of the answered destinations, in at most half
            // the room and a few at a time, so that the lists' answers are
            // read between them (a ping child takes a while to start).
            int64_t window_wait_ns = 0;
            bool over = false;
            if (!window_sends(loop, now, loop->schedule.config.max_in_flight / 2,
                              ZUDIAG_TRACERT_LOOP_WINDOW_TURN, &window_wait_ns, &over, failure)) {
                result = ZUDIAG_TRACERT_LOOP_FAILED;
                break;
            }
            wait_ns = window_wait_ns < wait_ns ? window_wait_ns : wait_ns;
        }
        int polled = 0;
        if (wait(loop, wait_ns, &polled) < 0) {
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == ENOMEM) {
                continue; // a passing failure: time-outs still settle the probes
            }
            failure->address = polled > 0 ? loop->address_of[loop->poll_slot[0]] : 0;
            failure->error = error;
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        now = zudiag_clock_ns();
        if (now < 0) {
            result = ZUDIAG_TRACERT_LOOP_FAILED;
            break;
        }
        read_answers(loop, polled, now);
        if (loop->address_objects != nullptr) {
            window_answers(loop, polled, now);
            start_echoes(loop, now);
        }
    }
    if (result != ZUDIAG_TRACERT_LOOP_DONE || loop->address_objects == nullptr) {
        stop_all(loop);
        return result;
    }
    result = run_window(loop, failure);
    if (result != ZUDIAG_TRACERT_LOOP_DONE) {
        return result;
    }
    const int incomplete = write_figures(loop);
    if (incomplete >= 0) {
        failure->address = incomplete;
        return ZUDIAG_TRACERT_LOOP_LAYOUT_FAILED;
    }
    return result;
}
