// The sampling window: which router or destination is probed next and when.
#include "network/tracert_window.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kSecondNs = 1000000000LL;
constexpr int64_t kNotSentAgainNs = 10000000LL; // a probe that did not go out: 10 ms later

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

// A recorded answer's round trip in ms; -1 when it is not known.
double ms_of(const zudiag_tracert_recorded_hop &hop) {
    return hop.roundtrip_us != 0 ? hop.roundtrip_us / 1000.0 : -1.0;
}

int64_t earliest(int64_t a, int64_t b) {
    return b < a ? b : a;
}

} // namespace

void zudiag_tracert_window_init(zudiag_tracert_window *w, int count, int seconds) {
    std::memset(w, 0, sizeof *w);
    w->seconds = seconds < 0 ? 0 : seconds;
    w->length_ns = w->seconds * kSecondNs;
    w->tail_ns = w->length_ns / 8;
    w->router_tail_ns = w->length_ns / 16;
    w->first_ns = -1;
    w->end_ns = -1;
    w->count = count < 0 ? 0
                         : (count > ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES
                                ? ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES
                                : count);
}

int zudiag_tracert_window_add(zudiag_tracert_window *w, const zudiag_tracert_schedule *schedule,
                              int index, int64_t now) {
    if (index < 0 || index >= w->count || index >= schedule->count || w->seconds <= 0 ||
        w->lists_done) {
        return 0;
    }
    const zudiag_tracert_address *a = &schedule->addresses[index];
    if (a->state == ZUDIAG_TRACERT_ADDRESS_WAITING || !a->started) {
        return 0;
    }
    // The destination's answer in the list (under way: so far) opens the
    // window.
    const int last =
        a->state == ZUDIAG_TRACERT_ADDRESS_FINISHED ? a->length : ZUDIAG_TRACERT_MAX_TTL;
    int end_ttl = 0;
    for (int ttl = 1; ttl <= last && end_ttl == 0; ++ttl) {
        if (a->hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_ANSWERED &&
            a->hops[ttl - 1].by_destination) {
            end_ttl = ttl;
        }
    }
    zudiag_tracert_window_echoes *e = &w->echoes[index];
    if (e->measured && end_ttl == 0 && a->state == ZUDIAG_TRACERT_ADDRESS_FINISHED) {
        // Its list ended without the destination's answer it had (a run of
        // silent hops before it): no window of its own after all.
        e->measured = 0;
        e->refused = 1;
        --w->measured;
        return 0;
    }
    if (end_ttl == 0 || e->measured || e->refused) {
        return 0;
    }
    if (w->first_ns < 0) {
        w->first_ns = now;
    }
    // Its echo probes spread up to the window's end as it stands: the
    // window's length after the first destination answered, at least the
    // tail from now.
    int64_t span = w->first_ns + w->length_ns - now;
    if (span < w->tail_ns) {
        span = w->tail_ns;
    }
    e->measured = 1;
    e->end_ttl = end_ttl;
    e->start_ns = now;
    e->next_ns = now;
    e->interval_ns = span / ZUDIAG_QUALITY_ECHO_PROBES;
    e->seconds = static_cast<int32_t>((span + kSecondNs - 1) / kSecondNs);
    if (now + span > w->echoes_end_ns) {
        w->echoes_end_ns = now + span;
    }
    ++w->measured;
    return 1;
}

int zudiag_tracert_window_lists_done(zudiag_tracert_window *w,
                                     const zudiag_tracert_schedule *schedule, int64_t now_ns) {
    if (w->lists_done) {
        return w->measured;
    }
    w->lists_done = 1;
    w->end_ns = now_ns;
    if (w->measured > 0) {
        // The window's length after the first destination answered, and
        // every address's echo probes; the routers have the router tail at
        // least.
        w->end_ns = w->first_ns + w->length_ns;
        if (w->end_ns < w->echoes_end_ns) {
            w->end_ns = w->echoes_end_ns;
        }
        if (w->end_ns < now_ns + w->router_tail_ns) {
            w->end_ns = now_ns + w->router_tail_ns;
        }
    }
    // A router that answers everything gets as many probes as a destination
    // over what is left of the window.
    w->router_fast_ns = (w->end_ns - now_ns) / ZUDIAG_QUALITY_ECHO_PROBES;
    for (int i = 0; i < schedule->count && i < w->count; ++i) {
        const zudiag_tracert_address *a = &schedule->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_FINISHED || !a->started) {
            continue;
        }
        const bool measured = w->echoes[i].measured != 0;
        // Every router of the list with what discovery saw of it: its answer,
        // and the probes of that hop limit it did not answer before.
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
            for (int lost = 1; lost < hop->attempts; ++lost) {
                zudiag_quality_add(&router->stats, false, 0);
            }
            zudiag_quality_add(&router->stats, true, ms_of(hop->recorded));
            if (measured && router->via < 0 && !hop->ends_list) {
                router->via = i;
                router->ttl = ttl;
                const zudiag_tracert_pacer *pacer =
                    &schedule->pacers[zudiag_tracert_family_index(a->family)][ttl - 1];
                router->fast = pacer->mode == ZUDIAG_TRACERT_PACE_LIMITED ? 0 : 1;
            }
        }
    }
    // Spread the routers' first probes over one fast interval.
    for (int r = 0; r < w->router_count; ++r) {
        w->routers[r].next_ns = now_ns + w->router_fast_ns * r / (w->router_count + 1);
    }
    return w->measured;
}

int zudiag_tracert_window_next(zudiag_tracert_window *w, int64_t now,
                               zudiag_tracert_window_action *action) {
    std::memset(action, 0, sizeof *action);
    // Over at its end, once every destination had its echo probes (a late
    // one still goes), or when every address's probes are refused; never
    // while lists are still being made.
    bool open = false;
    bool echoes_left = false;
    for (int i = 0; i < w->count; ++i) {
        const zudiag_tracert_window_echoes *e = &w->echoes[i];
        if (e->measured && !e->refused) {
            open = true;
            echoes_left = echoes_left || e->sent < ZUDIAG_QUALITY_ECHO_PROBES;
        }
    }
    const bool ended = w->lists_done && now >= w->end_ns;
    if (w->lists_done && (!open || (ended && !echoes_left))) {
        action->kind = ZUDIAG_TRACERT_WINDOW_DONE;
        return action->kind;
    }
    int64_t until = w->lists_done && !ended ? w->end_ns : now + kSecondNs;
    for (int i = 0; i < w->count; ++i) {
        zudiag_tracert_window_echoes *e = &w->echoes[i];
        if (!e->measured || e->refused || e->sent >= ZUDIAG_QUALITY_ECHO_PROBES) {
            continue;
        }
        if (e->next_ns > now) {
            until = earliest(until, e->next_ns);
            continue;
        }
        zudiag_quality_echo *echo = &e->echoes[e->sent];
        echo->offset_ns = now - e->start_ns;
        echo->ms = -1;
        e->back[e->sent] = 0;
        action->kind = ZUDIAG_TRACERT_WINDOW_SEND_ECHO;
        action->address = i;
        action->ttl = ZUDIAG_TRACERT_WINDOW_ECHO_TTL;
        action->index = e->sent++;
        // Evenly spread; a probe that is late does not pull the next one in.
        e->next_ns += e->interval_ns;
        if (e->next_ns < now) {
            e->next_ns = now;
        }
        return action->kind;
    }
    for (int r = 0; r < w->router_count && w->lists_done && !ended; ++r) {
        zudiag_tracert_window_router *router = &w->routers[r];
        if (router->via < 0 || router->in_flight || w->echoes[router->via].refused) {
            continue;
        }
        if (router->next_ns > now) {
            until = earliest(until, router->next_ns);
            continue;
        }
        router->in_flight = 1;
        router->next_ns =
            now + (router->fast ? w->router_fast_ns : ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS);
        action->kind = ZUDIAG_TRACERT_WINDOW_SEND_ROUTER;
        action->address = router->via;
        action->ttl = router->ttl;
        action->index = r;
        return action->kind;
    }
    action->kind = ZUDIAG_TRACERT_WINDOW_WAIT;
    action->wait_ns = until > now ? until - now : 0;
    return action->kind;
}

void zudiag_tracert_window_settle(zudiag_tracert_window *w, int kind, int address, int index,
                                  int how, double ms, int64_t now) {
    if (kind == ZUDIAG_TRACERT_WINDOW_SEND_ECHO) {
        if (address < 0 || address >= w->count) {
            return;
        }
        zudiag_tracert_window_echoes *e = &w->echoes[address];
        if (index < 0 || index >= e->sent || e->back[index]) {
            return;
        }
        if (how == ZUDIAG_TRACERT_WINDOW_NOT_SENT || how == ZUDIAG_TRACERT_WINDOW_REFUSED) {
            e->refused = how == ZUDIAG_TRACERT_WINDOW_REFUSED ? 1 : e->refused;
            if (index == e->sent - 1) {
                --e->sent; // goes again shortly
                e->next_ns = now + kNotSentAgainNs;
            } else {
                e->back[index] = 1; // cannot happen: settled at once
            }
            return;
        }
        e->back[index] = 1;
        e->echoes[index].ms = how == ZUDIAG_TRACERT_WINDOW_ANSWERED ? (ms < 0 ? 0 : ms) : -1;
        return;
    }
    if (index < 0 || index >= w->router_count) {
        return;
    }
    zudiag_tracert_window_router *router = &w->routers[index];
    router->in_flight = 0;
    switch (how) {
    case ZUDIAG_TRACERT_WINDOW_ANSWERED:
        router->misses = 0;
        zudiag_quality_add(&router->stats, true, ms);
        return;
    case ZUDIAG_TRACERT_WINDOW_LOST:
        zudiag_quality_add(&router->stats, false, 0);
        // Missed answers in a row look like the router's limit (lost traffic
        // rarely takes two in a row): the limited pace from now.
        if (router->misses < 255) {
            ++router->misses;
        }
        if (router->fast && router->misses >= ZUDIAG_TRACERT_WINDOW_SLOW_AFTER) {
            router->fast = 0;
            router->next_ns = now + ZUDIAG_TRACERT_WINDOW_ROUTER_INTERVAL_NS;
        }
        return;
    case ZUDIAG_TRACERT_WINDOW_REFUSED:
        if (router->via >= 0 && router->via < w->count) {
            w->echoes[router->via].refused = 1;
        }
        return;
    default:
        router->next_ns = now + kNotSentAgainNs;
        return;
    }
}

int zudiag_tracert_window_router_of(const zudiag_tracert_window *w, const char *ip) {
    for (int r = 0; r < w->router_count; ++r) {
        if (std::strcmp(w->routers[r].ip, ip) == 0) {
            return r;
        }
    }
    return -1;
}
