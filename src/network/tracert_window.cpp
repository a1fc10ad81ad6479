// The sampling window: which stream's probe is due next, what came back, and
// when a router's answers show a rate limit.
#include "network/tracert_window.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kSecondNs = 1000000000LL;
// A limit's answers: no more than one, plus this many a second, ...
constexpr double kLimitAnswersPerSecond = 1.25;
// ... from probes sent at least this often on average (a router probed no
// faster than its limit answers every probe), and never two answers closer
// together than this (a limit refills one a second; random loss leaves
// answers side by side).
constexpr int64_t kLimitProbedEveryNs = 800000000LL;
constexpr int64_t kLimitAnswerGapNs = 800000000LL;

int64_t earliest(int64_t a, int64_t b) {
    return b < a ? b : a;
}

int64_t latest(int64_t a, int64_t b) {
    return b > a ? b : a;
}

int router_entry(zudiag_tracert_window *w, const char *ip, int family) {
    for (int r = 0; r < w->router_count; ++r) {
        if (w->routers[r].family == family && std::strcmp(w->routers[r].ip, ip) == 0) {
            return r;
        }
    }
    if (w->router_count >= ZUDIAG_TRACERT_WINDOW_MAX_ROUTERS) {
        return -1;
    }
    zudiag_tracert_window_router *router = &w->routers[w->router_count];
    std::memset(router, 0, sizeof *router);
    std::snprintf(router->ip, sizeof router->ip, "%s", ip);
    router->family = family;
    router->via = -1;
    return w->router_count++;
}

// No router probe goes from then on (unknown until the lists are done).
int64_t routers_end(const zudiag_tracert_window *w) {
    return w->lists_done ? w->end_ns : INT64_MAX;
}

zudiag_tracert_window_router *router_of_stream(zudiag_tracert_window *w, int stream) {
    return &w->routers[zudiag_tracert_window_stream_router(stream)];
}

// Starts a stream of `quota` probes at `interval_ns`, the first due at first_ns.
void start_stream(zudiag_tracert_window_stream *s, int address, int ttl, int quota,
                  int64_t interval_ns, int64_t first_ns) {
    s->running = 1;
    s->address = address;
    s->ttl = ttl;
    s->quota =
        quota < ZUDIAG_TRACERT_WINDOW_STREAM_PROBES ? quota : ZUDIAG_TRACERT_WINDOW_STREAM_PROBES;
    s->interval_ns = interval_ns;
    s->next_ns = first_ns;
    s->start_ns = -1;
}

// No more probes; those still out count for nothing once it is closed.
void stop_stream(zudiag_tracert_window_stream *s) {
    s->stopped = 1;
    s->close_due = s->open;
}

// Past the probes at the front that are no longer out.
void advance_settled(zudiag_tracert_window_stream *s) {
    while (s->settled < s->sent && s->probes[s->settled].state != ZUDIAG_TRACERT_WINDOW_OUT) {
        ++s->settled;
    }
}

void drop_out(zudiag_tracert_window_stream *s) {
    for (int k = s->settled; k < s->sent; ++k) {
        if (s->probes[k].state == ZUDIAG_TRACERT_WINDOW_OUT) {
            s->probes[k].state = ZUDIAG_TRACERT_WINDOW_DROPPED;
        }
    }
    advance_settled(s);
}

// The stream is closed: its probes still out count for nothing.
int close_action(zudiag_tracert_window_stream *s, int stream,
                 zudiag_tracert_window_action *action) {
    s->open = 0;
    s->close_due = 0;
    drop_out(s);
    action->kind = ZUDIAG_TRACERT_WINDOW_CLOSE;
    action->stream = stream;
    return action->kind;
}

// The echo probes of an address count for nothing: its window is dropped.
void drop_echoes(zudiag_tracert_window *w, int address) {
    zudiag_tracert_window_echoes *e = &w->echoes[address];
    zudiag_tracert_window_stream *s = &w->streams[address];
    if (e->measured) {
        e->measured = 0;
        --w->measured;
    }
    e->dropped = 1;
    stop_stream(s);
    for (int k = 0; k < s->sent; ++k) {
        s->probes[k].state = ZUDIAG_TRACERT_WINDOW_DROPPED;
    }
    s->settled = s->sent;
}

// A stream that sends nothing more and has nothing out.
bool stream_finished(const zudiag_tracert_window *w, const zudiag_tracert_window_stream *s,
                     int stream, int64_t now) {
    if (!s->running) {
        return true;
    }
    const bool sends_more = !s->stopped && s->sent < s->quota &&
                            (zudiag_tracert_window_is_echo_stream(stream) || now < routers_end(w));
    // Every probe out has its time: one that counted only when answered
    // would make a lossy node look better than it is.
    return !sends_more && (s->settled >= s->sent || s->stopped);
}

int64_t limited_interval(const zudiag_tracert_window *w) {
    return latest(ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS, w->config.min_interval_ns);
}

// A router's stream at a new pace from now (a driver that paces its streams
// itself gets a new one).
void repace(zudiag_tracert_window *w, zudiag_tracert_window_stream *s, int64_t interval,
            int64_t now) {
    s->interval_ns = interval;
    s->next_ns = now + interval;
    if (w->config.self_paced) {
        s->close_due = s->open; // its driver sends at the old pace until it is closed
    }
}

// After a router's probe settled: its last settled probes against the
// limit's pattern.
void watch_for_limit(zudiag_tracert_window *w, int stream, int64_t now) {
    zudiag_tracert_window_stream *s = &w->streams[stream];
    zudiag_tracert_window_router *router = router_of_stream(w, stream);
    if (router->limited) {
        return;
    }
    int64_t sent[ZUDIAG_TRACERT_LIMIT_PROBES];
    uint8_t answered[ZUDIAG_TRACERT_LIMIT_PROBES];
    int n = 0;
    for (int k = s->settled - 1; k >= 0 && n < ZUDIAG_TRACERT_LIMIT_PROBES; --k) {
        const uint8_t state = s->probes[k].state;
        if (state == ZUDIAG_TRACERT_WINDOW_ANSWERED || state == ZUDIAG_TRACERT_WINDOW_LOST) {
            sent[ZUDIAG_TRACERT_LIMIT_PROBES - 1 - n] = s->probes[k].sent_ns;
            answered[ZUDIAG_TRACERT_LIMIT_PROBES - 1 - n] =
                state == ZUDIAG_TRACERT_WINDOW_ANSWERED ? 1 : 0;
            ++n;
        }
    }
    const int first = ZUDIAG_TRACERT_LIMIT_PROBES - n;
    if (!zudiag_tracert_limit_pattern(sent + first, answered + first, n)) {
        return;
    }
    router->limited = 1;
    repace(w, s, limited_interval(w), now);
}

// The stream's last 8 probes answered or given up on (unanswered for half a
// second counts here) look like a rate limit: two answers at most, never two
// close together. Such a router rests at the window's end even before its
// limit is found for sure: more probes would only spend what its budget
// regains for whoever probes it next.
bool looks_limited(const zudiag_tracert_window_stream *s, int64_t now) {
    constexpr int kLook = 8;
    constexpr int64_t kGivenUpNs = 500000000LL;
    int seen = 0;
    int answers = 0;
    int64_t later_answer = -1;
    for (int k = s->sent - 1; k >= 0 && seen < kLook; --k) {
        const zudiag_tracert_window_probe &probe = s->probes[k];
        if (probe.state == ZUDIAG_TRACERT_WINDOW_ANSWERED) {
            if (later_answer >= 0 && later_answer - probe.sent_ns < kLimitAnswerGapNs) {
                return false;
            }
            later_answer = probe.sent_ns;
            ++answers;
            ++seen;
        } else if (probe.state == ZUDIAG_TRACERT_WINDOW_LOST ||
                   (probe.state == ZUDIAG_TRACERT_WINDOW_OUT &&
                    now - probe.sent_ns >= kGivenUpNs)) {
            ++seen;
        }
    }
    return seen == kLook && answers <= 2;
}

bool send_due(zudiag_tracert_window *w, int stream, int64_t now,
              zudiag_tracert_window_action *action, int64_t *until) {
    zudiag_tracert_window_stream *s = &w->streams[stream];
    if (!s->running || s->stopped || s->sent >= s->quota ||
        (!zudiag_tracert_window_is_echo_stream(stream) && now >= routers_end(w))) {
        return false;
    }
    const bool echo = zudiag_tracert_window_is_echo_stream(stream);
    const bool limited = !echo && router_of_stream(w, stream)->limited;
    if (!echo && w->lists_done && now >= w->end_ns - ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS &&
        (limited || looks_limited(s, now))) {
        // Resting; a driver that paces its streams itself would go on.
        s->close_due = s->open && w->config.self_paced && !s->rested ? 1 : s->close_due;
        s->rested = 1;
        return false;
    }
    if (s->next_ns > now) {
        *until = earliest(*until, s->next_ns);
        return false;
    }
    const int index = s->sent++;
    zudiag_tracert_window_probe *probe = &s->probes[index];
    probe->sent_ns = now;
    probe->ms = -1;
    probe->state = ZUDIAG_TRACERT_WINDOW_OUT;
    probe->timed = 0;
    s->open = 1;
    if (s->start_ns < 0) {
        s->start_ns = now;
    }
    // Evenly spread; a probe that is late does not pull the next one in.
    s->next_ns = latest(s->next_ns + s->interval_ns, now);
    action->kind = ZUDIAG_TRACERT_WINDOW_SEND;
    action->stream = stream;
    action->address = s->address;
    action->ttl = s->ttl;
    action->index = index;
    // Probes from this one on up to its end (a router's: the window's, a
    // limited one's: its rest), so that a driver whose streams pace
    // themselves sends no more.
    action->remaining = s->quota - index;
    if (!echo && s->interval_ns > 0 && w->lists_done) {
        const int64_t stop =
            limited ? w->end_ns - ZUDIAG_TRACERT_WINDOW_LIMITED_REST_NS : w->end_ns;
        const int64_t due = (stop - now + s->interval_ns - 1) / s->interval_ns;
        action->remaining =
            due < 1 ? 1 : (due < action->remaining ? static_cast<int32_t>(due) : action->remaining);
    }
    action->interval_ns = s->interval_ns;
    return true;
}

// A driver whose streams send at their own pace may send a probe a moment
// before the window counts it as due: an answer to one of the next few
// probes of a stream that is open marks them sent, each when it was due.
void catch_up(zudiag_tracert_window *w, int stream, int index, int64_t now) {
    constexpr int kAheadMost = 4;
    zudiag_tracert_window_stream *s = &w->streams[stream];
    if (!s->open || s->stopped || index < s->sent || index >= s->quota ||
        index - s->sent >= kAheadMost ||
        (!zudiag_tracert_window_is_echo_stream(stream) && now >= routers_end(w))) {
        return;
    }
    while (s->sent <= index) {
        zudiag_tracert_window_probe *probe = &s->probes[s->sent++];
        probe->sent_ns = s->next_ns < now ? s->next_ns : now;
        probe->ms = -1;
        probe->state = ZUDIAG_TRACERT_WINDOW_OUT;
        probe->timed = 0;
        s->next_ns = latest(s->next_ns + s->interval_ns, probe->sent_ns);
    }
}

// Probes of the stream past their time-out are lost; the earliest time-out
// still to come into *until.
void expire(zudiag_tracert_window *w, int stream, int64_t now, int64_t *until) {
    zudiag_tracert_window_stream *s = &w->streams[stream];
    for (int k = s->settled; k < s->sent; ++k) {
        zudiag_tracert_window_probe *probe = &s->probes[k];
        if (probe->state != ZUDIAG_TRACERT_WINDOW_OUT) {
            continue;
        }
        const int64_t due = probe->sent_ns + w->config.probe_timeout_ns;
        if (due <= now) {
            zudiag_tracert_window_settle(w, stream, k, ZUDIAG_TRACERT_WINDOW_GOT_NOTHING, -1, now,
                                         false, now);
        } else {
            *until = earliest(*until, due);
        }
    }
}

} // namespace

int zudiag_tracert_window_echo_stream(int address) {
    return address;
}

int zudiag_tracert_window_router_stream(int router) {
    return ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES + router;
}

bool zudiag_tracert_window_is_echo_stream(int stream) {
    return stream < ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES;
}

int zudiag_tracert_window_stream_router(int stream) {
    return stream - ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES;
}

double zudiag_tracert_window_ms_of(const zudiag_tracert_recorded_hop &hop) {
    return hop.roundtrip_us != 0 ? hop.roundtrip_us / 1000.0 : -1.0;
}

void zudiag_tracert_window_add_discovery(zudiag_quality_stats *stats,
                                         const zudiag_tracert_hop &hop) {
    const bool answered = hop.state == ZUDIAG_TRACERT_HOP_ANSWERED;
    for (int lost = answered ? 1 : 0; lost < hop.attempts; ++lost) {
        zudiag_quality_add(stats, false, 0);
    }
    if (answered) {
        zudiag_quality_add(stats, true, zudiag_tracert_window_ms_of(hop.recorded));
    }
}

bool zudiag_tracert_limit_pattern(const int64_t *sent_ns, const uint8_t *answered, int count) {
    if (count < ZUDIAG_TRACERT_LIMIT_PROBES) {
        return false;
    }
    const int64_t span_ns = sent_ns[count - 1] - sent_ns[0];
    if (span_ns > (count - 1) * kLimitProbedEveryNs) {
        return false;
    }
    int answers = 0;
    int64_t last_answer = 0;
    for (int k = 0; k < count; ++k) {
        if (!answered[k]) {
            continue;
        }
        if (answers > 0 && sent_ns[k] - last_answer < kLimitAnswerGapNs) {
            return false;
        }
        ++answers;
        last_answer = sent_ns[k];
    }
    const double allowed = 1.0 + kLimitAnswersPerSecond * static_cast<double>(span_ns) / kSecondNs;
    return 2 * answers < count && answers <= allowed;
}

void zudiag_tracert_window_init(zudiag_tracert_window *w, int count,
                                const zudiag_tracert_window_config *config, int64_t now_ns) {
    std::memset(w, 0, sizeof *w);
    w->config = *config;
    w->config.seconds = config->seconds < 0 ? 0 : config->seconds;
    w->length_ns = w->config.seconds * kSecondNs;
    w->router_tail_ns = w->length_ns / 16;
    w->start_ns = now_ns;
    w->end_ns = -1;
    w->count = count < 0 ? 0
                         : (count > ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES
                                ? ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES
                                : count);
    if (w->length_ns <= 0) {
        return;
    }
    // The echo probes spread evenly over the window, no closer than the
    // driver allows.
    const int64_t interval =
        latest(w->length_ns / ZUDIAG_QUALITY_ECHO_PROBES, w->config.min_interval_ns);
    const int64_t fit = interval > 0 ? w->length_ns / interval : ZUDIAG_QUALITY_ECHO_PROBES;
    const int quota =
        fit < ZUDIAG_QUALITY_ECHO_PROBES ? static_cast<int>(fit) : ZUDIAG_QUALITY_ECHO_PROBES;
    for (int i = 0; i < w->count; ++i) {
        start_stream(&w->streams[i], i, ZUDIAG_TRACERT_WINDOW_ECHO_TTL, quota, interval, now_ns);
    }
}

// The routers of a measured list whose hop limits the lists found answering
// beyond any limit: probed from now, through this path, while the other lists
// are made (they take nothing the lists need).
void start_unlimited_routers(zudiag_tracert_window *w, const zudiag_tracert_schedule *schedule,
                             int index, int64_t now) {
    const zudiag_tracert_address *a = &schedule->addresses[index];
    const int64_t interval =
        latest(w->length_ns / ZUDIAG_QUALITY_ECHO_PROBES, w->config.min_interval_ns);
    for (int ttl = 1; ttl <= a->length; ++ttl) {
        const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
        const zudiag_tracert_pacer *pacer =
            &schedule->pacers[zudiag_tracert_family_index(a->family)][ttl - 1];
        if (hop->state != ZUDIAG_TRACERT_HOP_ANSWERED || hop->by_destination || hop->ends_list ||
            pacer->mode != ZUDIAG_TRACERT_PACE_UNLIMITED) {
            continue;
        }
        const int r = router_entry(w, hop->recorded.ip, a->family);
        if (r < 0 || w->routers[r].via >= 0) {
            continue;
        }
        w->routers[r].via = index;
        w->routers[r].ttl = ttl;
        start_stream(&w->streams[zudiag_tracert_window_router_stream(r)], index, ttl,
                     ZUDIAG_QUALITY_ECHO_PROBES, interval, now);
    }
}

int zudiag_tracert_window_list_finished(zudiag_tracert_window *w,
                                        const zudiag_tracert_schedule *schedule, int index,
                                        int64_t now_ns) {
    if (index < 0 || index >= w->count || index >= schedule->count || w->length_ns <= 0) {
        return 0;
    }
    zudiag_tracert_window_echoes *e = &w->echoes[index];
    if (e->measured || e->dropped) {
        return e->measured;
    }
    const zudiag_tracert_address *a = &schedule->addresses[index];
    int end_ttl = 0;
    for (int ttl = 1; a->started && ttl <= a->length && end_ttl == 0; ++ttl) {
        if (a->hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_ANSWERED &&
            a->hops[ttl - 1].by_destination) {
            end_ttl = ttl;
        }
    }
    if (end_ttl == 0) {
        drop_echoes(w, index);
        return 0;
    }
    e->answered = 1;
    e->measured = 1;
    ++w->measured;
    if (!w->lists_done) {
        start_unlimited_routers(w, schedule, index, now_ns);
    }
    return 1;
}

int zudiag_tracert_window_lists_done(zudiag_tracert_window *w,
                                     const zudiag_tracert_schedule *schedule, int64_t now_ns) {
    if (w->lists_done) {
        return w->measured;
    }
    // Every router of every list with what discovery saw of it: its answer,
    // and the probes of that hop limit it did not answer before; the routers
    // of the measured paths not probed yet from now on.
    bool late = false;
    for (int i = 0; i < schedule->count && i < w->count; ++i) {
        const zudiag_tracert_address *a = &schedule->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_FINISHED || !a->started) {
            continue;
        }
        const bool measured = w->echoes[i].measured != 0;
        for (int ttl = 1; ttl <= a->length; ++ttl) {
            const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
            if (hop->state != ZUDIAG_TRACERT_HOP_ANSWERED || hop->by_destination) {
                continue;
            }
            const int r = router_entry(w, hop->recorded.ip, a->family);
            if (r < 0) {
                continue;
            }
            zudiag_tracert_window_router *router = &w->routers[r];
            zudiag_tracert_window_add_discovery(&router->stats, *hop);
            if (measured && router->via < 0 && !hop->ends_list) {
                router->via = i;
                router->ttl = ttl;
                // One whose hop limit the lists paced as limited would get a
                // probe or two in a tail: no tail for it alone.
                const zudiag_tracert_pacer *pacer =
                    &schedule->pacers[zudiag_tracert_family_index(a->family)][ttl - 1];
                late = late || pacer->mode != ZUDIAG_TRACERT_PACE_LIMITED;
            }
        }
    }
    // The window's length from the run's start; the routers probed only from
    // now get the router tail at least (but for routers the lists found
    // limited: a tail would give them a probe or two).
    w->lists_done = 1;
    w->end_ns = w->measured == 0 ? now_ns
                                 : latest(w->start_ns + w->length_ns,
                                          late ? now_ns + w->router_tail_ns : now_ns);
    // Those get as many probes as a destination over what is left, their
    // first ones spread over one interval: the lists' pacing says little of
    // a limit (a random loss there paces a hop limit as limited too), the
    // window's answers tell it.
    const int64_t interval =
        latest((w->end_ns - now_ns) / ZUDIAG_QUALITY_ECHO_PROBES, w->config.min_interval_ns);
    for (int r = 0; r < w->router_count; ++r) {
        const zudiag_tracert_window_router *router = &w->routers[r];
        zudiag_tracert_window_stream *s = &w->streams[zudiag_tracert_window_router_stream(r)];
        if (router->via >= 0 && w->length_ns > 0 && !s->running) {
            start_stream(s, router->via, router->ttl, ZUDIAG_TRACERT_WINDOW_STREAM_PROBES, interval,
                         now_ns + interval * r / (w->router_count + 1));
        }
    }
    return w->measured;
}

int zudiag_tracert_window_next(zudiag_tracert_window *w, int64_t now,
                               zudiag_tracert_window_action *action) {
    std::memset(action, 0, sizeof *action);
    int64_t until = now + kSecondNs;
    const int streams = ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES + w->router_count;
    bool busy = false;
    for (int stream = 0; stream < streams; ++stream) {
        if (stream >= w->count && zudiag_tracert_window_is_echo_stream(stream)) {
            continue;
        }
        zudiag_tracert_window_stream *s = &w->streams[stream];
        if (!s->running) {
            continue;
        }
        expire(w, stream, now, &until);
        const bool finished = stream_finished(w, s, stream, now);
        if (s->open && (s->close_due || finished)) {
            return close_action(s, stream, action);
        }
        if (send_due(w, stream, now, action, &until)) {
            return action->kind;
        }
        if (s->open && s->close_due) {
            return close_action(s, stream, action);
        }
        busy = busy || !finished;
    }
    if (w->lists_done && !busy) {
        action->kind = ZUDIAG_TRACERT_WINDOW_DONE;
        return action->kind;
    }
    if (w->lists_done && now < w->end_ns) {
        until = earliest(until, w->end_ns);
    }
    action->kind = ZUDIAG_TRACERT_WINDOW_WAIT;
    action->wait_ns = until > now ? until - now : 0;
    return action->kind;
}

void zudiag_tracert_window_settle(zudiag_tracert_window *w, int stream, int index, int how,
                                  double ms, int64_t received_ns, bool timed, int64_t now) {
    if (stream < 0 || stream >= ZUDIAG_TRACERT_WINDOW_MAX_STREAMS ||
        (zudiag_tracert_window_is_echo_stream(stream) && stream >= w->count) ||
        (!zudiag_tracert_window_is_echo_stream(stream) &&
         zudiag_tracert_window_stream_router(stream) >= w->router_count)) {
        return;
    }
    zudiag_tracert_window_stream *s = &w->streams[stream];
    if (w->config.self_paced && how <= ZUDIAG_TRACERT_WINDOW_GOT_NOTHING) {
        catch_up(w, stream, index, now);
    }
    if (index < 0 || index >= s->sent || s->probes[index].state != ZUDIAG_TRACERT_WINDOW_OUT) {
        return;
    }
    zudiag_tracert_window_probe *probe = &s->probes[index];
    const bool echo = zudiag_tracert_window_is_echo_stream(stream);
    switch (how) {
    case ZUDIAG_TRACERT_WINDOW_NOT_SENT:
    case ZUDIAG_TRACERT_WINDOW_REFUSED:
        if (index == s->sent - 1) {
            --s->sent; // it never went
            s->next_ns = now + ZUDIAG_TRACERT_WINDOW_RETRY_NS;
            s->start_ns = s->sent == 0 ? -1 : s->start_ns;
        } else {
            probe->state = ZUDIAG_TRACERT_WINDOW_DROPPED;
        }
        if (how == ZUDIAG_TRACERT_WINDOW_REFUSED) {
            stop_stream(s);
        }
        break;
    case ZUDIAG_TRACERT_WINDOW_GOT_ANSWER:
        probe->state = ZUDIAG_TRACERT_WINDOW_ANSWERED;
        probe->timed = ms >= 0 || timed ? 1 : 0;
        probe->ms = static_cast<float>(ms >= 0 ? ms : (received_ns - probe->sent_ns) / 1e6);
        probe->ms = probe->ms < 0 ? 0 : probe->ms;
        if (echo) {
            w->echoes[stream].answered = 1;
        } else {
            zudiag_quality_add(&router_of_stream(w, stream)->stats, true,
                               probe->timed ? probe->ms : -1.0);
        }
        break;
    case ZUDIAG_TRACERT_WINDOW_GOT_OTHER:
        if (!echo) {
            probe->state = ZUDIAG_TRACERT_WINDOW_DROPPED; // the path changed under it
            break;
        }
        if (!w->echoes[stream].answered) {
            // Another node answers before the destination ever did (an
            // unreachable message, a path longer than the hop limit): no
            // window of its own, and nothing more sent its way.
            drop_echoes(w, stream);
            return;
        }
        probe->state = ZUDIAG_TRACERT_WINDOW_LOST;
        break;
    default:
        probe->state = ZUDIAG_TRACERT_WINDOW_LOST;
        if (!echo) {
            zudiag_quality_add(&router_of_stream(w, stream)->stats, false, 0);
        }
        break;
    }
    advance_settled(s);
    if (!echo) {
        watch_for_limit(w, stream, now);
    }
}

void zudiag_tracert_window_sent_at(zudiag_tracert_window *w, int stream, int index,
                                   int64_t sent_ns) {
    if (stream < 0 || stream >= ZUDIAG_TRACERT_WINDOW_MAX_STREAMS) {
        return;
    }
    zudiag_tracert_window_stream *s = &w->streams[stream];
    if (index >= 0 && index < s->sent && s->probes[index].state == ZUDIAG_TRACERT_WINDOW_OUT &&
        sent_ns >= s->probes[index].sent_ns) {
        s->probes[index].sent_ns = sent_ns;
    }
}

int zudiag_tracert_window_oldest_out(const zudiag_tracert_window *w, int stream) {
    if (stream < 0 || stream >= ZUDIAG_TRACERT_WINDOW_MAX_STREAMS) {
        return -1;
    }
    const zudiag_tracert_window_stream *s = &w->streams[stream];
    for (int k = s->settled; k < s->sent; ++k) {
        if (s->probes[k].state == ZUDIAG_TRACERT_WINDOW_OUT) {
            return k;
        }
    }
    return -1;
}

int zudiag_tracert_window_router_of(const zudiag_tracert_window *w, const char *ip) {
    for (int r = 0; r < w->router_count; ++r) {
        if (std::strcmp(w->routers[r].ip, ip) == 0) {
            return r;
        }
    }
    return -1;
}

int zudiag_tracert_window_echoes_of(const zudiag_tracert_window *w, int address,
                                    zudiag_quality_echo *out) {
    if (address < 0 || address >= w->count || !w->echoes[address].measured) {
        return 0;
    }
    const zudiag_tracert_window_stream *s = &w->streams[address];
    int n = 0;
    for (int k = 0; k < s->sent; ++k) {
        const zudiag_tracert_window_probe &probe = s->probes[k];
        if (probe.state == ZUDIAG_TRACERT_WINDOW_ANSWERED ||
            probe.state == ZUDIAG_TRACERT_WINDOW_LOST) {
            out[n].offset_ns = probe.sent_ns - s->start_ns;
            out[n].ms = probe.state == ZUDIAG_TRACERT_WINDOW_ANSWERED ? probe.ms : -1.0;
            ++n;
        }
    }
    return n;
}
