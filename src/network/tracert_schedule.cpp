// Traceroute scheduling: admission of addresses, pacing per family and hop
// limit, probe time-outs, re-probes, the end rules and the collector budget.
#include "network/tracert_schedule.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

int zudiag_tracert_family_index(int family) {
    return family == AF_INET6 ? 1 : 0;
}

namespace {

constexpr int64_t kBucketNs = ZUDIAG_TRACERT_PACE_BURST * ZUDIAG_TRACERT_PACE_INTERVAL_NS;
constexpr int kNoCut = ZUDIAG_TRACERT_MAX_TTL + 1;

// ---- Pacer -------------------------------------------------------------------

bool pacer_free(const zudiag_tracert_pacer *pacer) {
    return pacer->mode == ZUDIAG_TRACERT_PACE_UNLIMITED || pacer->mode == ZUDIAG_TRACERT_PACE_DEAD;
}

void pacer_refill(zudiag_tracert_pacer *pacer, int64_t now) {
    if (now > pacer->updated_ns) {
        pacer->credit_ns += now - pacer->updated_ns;
        if (pacer->credit_ns > kBucketNs) {
            pacer->credit_ns = kBucketNs;
        }
        pacer->updated_ns = now;
    }
}

bool pacer_can_send(zudiag_tracert_pacer *pacer, int64_t now) {
    if (pacer_free(pacer)) {
        return true;
    }
    pacer_refill(pacer, now);
    if (pacer->credit_ns >= ZUDIAG_TRACERT_PACE_INTERVAL_NS) {
        return true;
    }
    return pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING && !pacer->trial_out;
}

// Takes what one probe costs; call only after pacer_can_send said yes.
uint8_t pacer_take(zudiag_tracert_pacer *pacer, int64_t now) {
    if (pacer_free(pacer)) {
        return ZUDIAG_TRACERT_CHARGE_NONE;
    }
    pacer_refill(pacer, now);
    if (pacer->credit_ns >= ZUDIAG_TRACERT_PACE_INTERVAL_NS) {
        pacer->credit_ns -= ZUDIAG_TRACERT_PACE_INTERVAL_NS;
        return ZUDIAG_TRACERT_CHARGE_TOKEN;
    }
    // Beyond the bucket, one at a time. Charged all the same, so that the
    // bucket stays a token below the router's once it is answered. While the
    // bucket is not below zero the router still has its spare token for it.
    const uint8_t charge =
        pacer->credit_ns < 0 ? ZUDIAG_TRACERT_CHARGE_TRIAL : ZUDIAG_TRACERT_CHARGE_SPARE;
    pacer->credit_ns -= ZUDIAG_TRACERT_PACE_INTERVAL_NS;
    pacer->trial_out = 1;
    return charge;
}

bool beyond_bucket(uint8_t charge) {
    return charge == ZUDIAG_TRACERT_CHARGE_TRIAL || charge == ZUDIAG_TRACERT_CHARGE_SPARE;
}

void pacer_refund(zudiag_tracert_pacer *pacer) {
    pacer->credit_ns += ZUDIAG_TRACERT_PACE_INTERVAL_NS;
    if (pacer->credit_ns > kBucketNs) {
        pacer->credit_ns = kBucketNs;
    }
}

void pacer_answered(zudiag_tracert_pacer *pacer, uint8_t charge) {
    ++pacer->answers;
    if (pacer->mode == ZUDIAG_TRACERT_PACE_DEAD) {
        // Something answers here after all: pace it from an empty bucket.
        pacer->mode = ZUDIAG_TRACERT_PACE_LEARNING;
        pacer->credit_ns = 0;
        pacer->excess = 0;
    }
    if (beyond_bucket(charge)) {
        pacer->trial_out = 0;
    }
    if (charge == ZUDIAG_TRACERT_CHARGE_TRIAL && pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING &&
        ++pacer->excess >= ZUDIAG_TRACERT_PACE_EXCESS) {
        pacer->mode = ZUDIAG_TRACERT_PACE_UNLIMITED;
    }
}

// A probe ended without an answer. A router that drops an ICMP error for its
// rate limit spends no token on it, so the probe's token comes back.
void pacer_unanswered(zudiag_tracert_pacer *pacer, uint8_t charge) {
    ++pacer->silent;
    if (beyond_bucket(charge)) {
        pacer->trial_out = 0;
        pacer->excess = 0;
        if (pacer->answers > 0 && pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING) {
            pacer->mode = ZUDIAG_TRACERT_PACE_LIMITED;
        }
    }
    if (charge != ZUDIAG_TRACERT_CHARGE_NONE) {
        pacer_refund(pacer);
    }
    if (pacer->answers == 0 && pacer->silent >= ZUDIAG_TRACERT_PACE_DEAD_AFTER &&
        !pacer_free(pacer)) {
        pacer->mode = ZUDIAG_TRACERT_PACE_DEAD;
    }
}

// A probe ended with no verdict: never sent (refund), or stopped before its
// time-out (it may have cost the router a token: no refund).
void pacer_dropped(zudiag_tracert_pacer *pacer, uint8_t charge, bool refund) {
    if (beyond_bucket(charge)) {
        pacer->trial_out = 0;
    }
    if (charge != ZUDIAG_TRACERT_CHARGE_NONE && refund) {
        pacer_refund(pacer);
    }
}

// ---- Addresses and hops ------------------------------------------------------

zudiag_tracert_pacer *pacer_of(zudiag_tracert_schedule *s, const zudiag_tracert_address *a,
                               int ttl) {
    return &s->pacers[zudiag_tracert_family_index(a->family)][ttl - 1];
}

bool hop_answered(const zudiag_tracert_hop *hop) {
    return hop->state == ZUDIAG_TRACERT_HOP_ANSWERED;
}

// Still of use to the list: below the destination's hop limit.
bool hop_needed(const zudiag_tracert_address *a, int ttl) {
    return a->reached == 0 || ttl < a->reached;
}

bool hop_sendable(const zudiag_tracert_schedule *s, const zudiag_tracert_address *a, int ttl,
                  int64_t now) {
    const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    if (hop->state != ZUDIAG_TRACERT_HOP_IDLE || ttl >= a->cut || !hop_needed(a, ttl)) {
        return false;
    }
    // A re-probe must have its whole time-out before the address's deadline.
    return hop->attempts == 0 || now + s->config.probe_timeout_ns <= a->deadline_ns;
}

void count_in_flight(zudiag_tracert_schedule *s, zudiag_tracert_address *a, int delta) {
    s->in_flight += delta;
    s->family_in_flight[zudiag_tracert_family_index(a->family)] += delta;
    a->in_flight += delta;
}

// The probe's hop after it ended unanswered: sent again while its pacer has
// seen answers (the silence may be a router's rate limit) and time is left.
void settle_unanswered(zudiag_tracert_schedule *s, zudiag_tracert_address *a, int ttl,
                       int64_t now) {
    zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    const zudiag_tracert_pacer *pacer = pacer_of(s, a, ttl);
    std::strcpy(hop->ip, "*");
    const bool again = pacer->answers > 0 && hop->attempts < ZUDIAG_TRACERT_MAX_ATTEMPTS &&
                       ttl < a->cut && hop_needed(a, ttl) &&
                       now + s->config.probe_timeout_ns <= a->deadline_ns &&
                       now + s->config.probe_timeout_ns <= s->config.budget_deadline_ns;
    hop->state = again ? ZUDIAG_TRACERT_HOP_IDLE : ZUDIAG_TRACERT_HOP_SILENT;
}

void set_action(zudiag_tracert_action *action, int kind, int address, int ttl) {
    action->kind = kind;
    action->address = address;
    action->ttl = ttl;
    action->wait_ns = 0;
}

// Stops a probe in flight before its time-out; its hop is recorded as "*".
void drop(zudiag_tracert_schedule *s, int index, int ttl, zudiag_tracert_action *action) {
    zudiag_tracert_address *a = &s->addresses[index];
    zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    count_in_flight(s, a, -1);
    pacer_dropped(pacer_of(s, a, ttl), hop->charge, false);
    hop->state = ZUDIAG_TRACERT_HOP_SILENT;
    std::strcpy(hop->ip, "*");
    hop->roundtrip_millis = 0;
    set_action(action, ZUDIAG_TRACERT_ACTION_CANCEL, index, ttl);
}

void send(zudiag_tracert_schedule *s, int index, int ttl, int64_t now,
          zudiag_tracert_action *action) {
    zudiag_tracert_address *a = &s->addresses[index];
    zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    hop->charge = pacer_take(pacer_of(s, a, ttl), now);
    hop->state = ZUDIAG_TRACERT_HOP_IN_FLIGHT;
    hop->attempts = static_cast<uint8_t>(hop->attempts + 1);
    hop->sent_ns = now;
    count_in_flight(s, a, 1);
    set_action(action, ZUDIAG_TRACERT_ACTION_SEND, index, ttl);
}

// Whether the address's list can no longer change.
bool decided(const zudiag_tracert_address *a, int end_rule) {
    if (end_rule == ZUDIAG_TRACERT_END_PING) {
        int silent_run = 0;
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
            if (ttl >= a->cut) {
                return true;
            }
            if (hop->state == ZUDIAG_TRACERT_HOP_IDLE ||
                hop->state == ZUDIAG_TRACERT_HOP_IN_FLIGHT) {
                return false;
            }
            if (hop_answered(hop)) {
                if (hop->reached) {
                    return true;
                }
                silent_run = 0;
            } else if (++silent_run >= ZUDIAG_TRACERT_SILENT_HOPS_END) {
                return true;
            }
        }
        return true;
    }
    // Socket rule: a higher answer may extend the list, so every hop limit
    // below the destination must be settled.
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL && hop_needed(a, ttl); ++ttl) {
        const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
        if (hop->state == ZUDIAG_TRACERT_HOP_IN_FLIGHT ||
            (hop->state == ZUDIAG_TRACERT_HOP_IDLE && ttl < a->cut)) {
            return false;
        }
    }
    return true;
}

void finish(zudiag_tracert_schedule *s, int index, zudiag_tracert_action *action) {
    zudiag_tracert_address *a = &s->addresses[index];
    a->state = ZUDIAG_TRACERT_ADDRESS_FINISHED;
    a->length = a->measured ? zudiag_tracert_schedule_list_length(a, s->config.end_rule) : 0;
    ++s->finished;
    set_action(action, ZUDIAG_TRACERT_ACTION_FINISHED, index, 0);
}

// The lowest hop limit of the address that may be sent now.
int next_sendable(zudiag_tracert_schedule *s, int index, int64_t now) {
    zudiag_tracert_address *a = &s->addresses[index];
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        if (hop_sendable(s, a, ttl, now) && pacer_can_send(pacer_of(s, a, ttl), now)) {
            return ttl;
        }
    }
    return 0;
}

bool family_room(const zudiag_tracert_schedule *s, int family_index) {
    return s->family_cap[family_index] < 0 ||
           s->family_in_flight[family_index] < s->family_cap[family_index];
}

// A new address of the family starts only when the pacers of its first
// window would let every one of those probes go now, so that addresses start
// at the pace the shared first routers can answer and none of them waits on
// a pacer while its 10 s run.
bool family_may_start(zudiag_tracert_schedule *s, int family_index, int64_t now) {
    if (!family_room(s, family_index)) {
        return false;
    }
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_IN_FLIGHT; ++ttl) {
        if (!pacer_can_send(&s->pacers[family_index][ttl - 1], now)) {
            return false;
        }
    }
    return true;
}

// The probe (address, ttl) if it is in flight, now counted out of flight;
// null otherwise.
zudiag_tracert_hop *end_in_flight(zudiag_tracert_schedule *s, int address, int ttl,
                                  zudiag_tracert_address **a) {
    if (address < 0 || address >= s->count || ttl < 1 || ttl > ZUDIAG_TRACERT_MAX_TTL) {
        return nullptr;
    }
    *a = &s->addresses[address];
    zudiag_tracert_hop *hop = &(*a)->hops[ttl - 1];
    if (hop->state != ZUDIAG_TRACERT_HOP_IN_FLIGHT) {
        return nullptr;
    }
    count_in_flight(s, *a, -1);
    return hop;
}

int64_t earliest(int64_t a, int64_t b) {
    return b < a ? b : a;
}

} // namespace

void zudiag_tracert_schedule_init(zudiag_tracert_schedule *schedule, const int32_t *families,
                                  int count, const zudiag_tracert_schedule_config *config,
                                  int64_t now_ns) {
    std::memset(schedule, 0, sizeof *schedule);
    schedule->config = *config;
    if (schedule->config.max_in_flight < 1) {
        schedule->config.max_in_flight = 1;
    }
    schedule->family_cap[0] = -1;
    schedule->family_cap[1] = -1;
    if (count < 0) {
        count = 0;
    }
    if (count > ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES) {
        count = ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES;
    }
    schedule->count = count;
    for (auto &family_pacers : schedule->pacers) {
        for (zudiag_tracert_pacer &pacer : family_pacers) {
            pacer.mode = ZUDIAG_TRACERT_PACE_LEARNING;
            pacer.credit_ns = kBucketNs;
            pacer.updated_ns = now_ns;
        }
    }
    for (int i = 0; i < count; ++i) {
        zudiag_tracert_address *a = &schedule->addresses[i];
        a->family = families[i];
        a->state = ZUDIAG_TRACERT_ADDRESS_WAITING;
        a->cut = kNoCut;
        for (zudiag_tracert_hop &hop : a->hops) {
            hop.state = ZUDIAG_TRACERT_HOP_IDLE;
            std::strcpy(hop.ip, "*");
        }
    }
}

int zudiag_tracert_schedule_next(zudiag_tracert_schedule *s, int64_t now,
                                 zudiag_tracert_action *action) {
    set_action(action, ZUDIAG_TRACERT_ACTION_DONE, -1, 0);
    if (s->finished >= s->count) {
        return action->kind;
    }

    // The budget: every address ends now, unstarted ones without a list.
    if (!s->budget_spent && now >= s->config.budget_deadline_ns) {
        s->budget_spent = 1;
    }
    for (int i = 0; s->budget_spent && i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state == ZUDIAG_TRACERT_ADDRESS_FINISHED) {
            continue;
        }
        if (a->state == ZUDIAG_TRACERT_ADDRESS_WAITING) {
            a->measured = 0;
            finish(s, i, action);
            return action->kind;
        }
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            if (a->hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_IN_FLIGHT) {
                drop(s, i, ttl, action);
                return action->kind;
            }
        }
        finish(s, i, action);
        return action->kind;
    }

    // Time-outs.
    for (int i = 0; i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE) {
            continue;
        }
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            zudiag_tracert_hop *hop = &a->hops[ttl - 1];
            if (hop->state == ZUDIAG_TRACERT_HOP_IN_FLIGHT &&
                hop->sent_ns + s->config.probe_timeout_ns <= now) {
                count_in_flight(s, a, -1);
                pacer_unanswered(pacer_of(s, a, ttl), hop->charge);
                hop->roundtrip_millis = 0;
                settle_unanswered(s, a, ttl, now);
                set_action(action, ZUDIAG_TRACERT_ACTION_CANCEL, i, ttl);
                return action->kind;
            }
        }
    }

    // Addresses whose list is decided or whose time is up; probes no longer
    // of use.
    for (int i = 0; i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE) {
            continue;
        }
        for (zudiag_tracert_hop &hop : a->hops) {
            if (hop.state == ZUDIAG_TRACERT_HOP_IDLE && hop.attempts > 0 &&
                now + s->config.probe_timeout_ns > a->deadline_ns) {
                hop.state = ZUDIAG_TRACERT_HOP_SILENT;
            }
        }
        const bool ended = now >= a->deadline_ns || decided(a, s->config.end_rule);
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            if (a->hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_IN_FLIGHT &&
                (ended || !hop_needed(a, ttl))) {
                drop(s, i, ttl, action);
                return action->kind;
            }
        }
        if (ended) {
            finish(s, i, action);
            return action->kind;
        }
    }

    // Probes of the addresses under way, in table order.
    const int window = s->config.max_in_flight < ZUDIAG_TRACERT_MAX_IN_FLIGHT
                           ? s->config.max_in_flight
                           : ZUDIAG_TRACERT_MAX_IN_FLIGHT;
    for (int i = 0; i < s->count && s->in_flight < s->config.max_in_flight; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE || a->in_flight >= ZUDIAG_TRACERT_MAX_IN_FLIGHT ||
            !family_room(s, zudiag_tracert_family_index(a->family))) {
            continue;
        }
        const int ttl = next_sendable(s, i, now);
        if (ttl > 0) {
            send(s, i, ttl, now, action);
            return action->kind;
        }
    }

    // A new address, when a whole first window fits and its probes have
    // their whole time-out before the budget ends (else it would be recorded
    // as silent without a fair measurement).
    if (s->in_flight + window <= s->config.max_in_flight &&
        now + s->config.probe_timeout_ns <= s->config.budget_deadline_ns) {
        int checked[2] = {0, 0};
        bool open[2] = {false, false};
        for (int i = 0; i < s->count; ++i) {
            zudiag_tracert_address *a = &s->addresses[i];
            if (a->state != ZUDIAG_TRACERT_ADDRESS_WAITING) {
                continue;
            }
            const int f = zudiag_tracert_family_index(a->family);
            if (!checked[f]) {
                checked[f] = 1;
                open[f] = family_may_start(s, f, now);
            }
            if (!open[f]) {
                if (checked[0] && checked[1] && !open[0] && !open[1]) {
                    break;
                }
                continue;
            }
            a->state = ZUDIAG_TRACERT_ADDRESS_ACTIVE;
            a->measured = 1;
            a->deadline_ns = now + ZUDIAG_TRACERT_ADDRESS_LIMIT_NS;
            const int ttl = next_sendable(s, i, now);
            if (ttl > 0) {
                send(s, i, ttl, now, action);
                return action->kind;
            }
            break;
        }
    }

    // Nothing to do before the next time-out, deadline or pacer token.
    int64_t until = s->config.budget_deadline_ns;
    for (int i = 0; i < s->count; ++i) {
        const zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE) {
            continue;
        }
        until = earliest(until, a->deadline_ns);
        for (const zudiag_tracert_hop &hop : a->hops) {
            if (hop.state == ZUDIAG_TRACERT_HOP_IN_FLIGHT) {
                until = earliest(until, hop.sent_ns + s->config.probe_timeout_ns);
            }
        }
    }
    for (const auto &family_pacers : s->pacers) {
        for (const zudiag_tracert_pacer &pacer : family_pacers) {
            if (pacer_free(&pacer)) {
                continue;
            }
            const int64_t credit =
                pacer.credit_ns + (now > pacer.updated_ns ? now - pacer.updated_ns : 0);
            if (credit < ZUDIAG_TRACERT_PACE_INTERVAL_NS) {
                until = earliest(until, now + ZUDIAG_TRACERT_PACE_INTERVAL_NS - credit);
            }
        }
    }
    set_action(action, ZUDIAG_TRACERT_ACTION_WAIT, -1, 0);
    action->wait_ns = until > now ? until - now : 0;
    return action->kind;
}

void zudiag_tracert_schedule_answer(zudiag_tracert_schedule *s, int address, int ttl,
                                    int64_t now_ns, const char *ip, uint32_t roundtrip_millis,
                                    int reached) {
    zudiag_tracert_address *a = nullptr;
    zudiag_tracert_hop *hop = end_in_flight(s, address, ttl, &a);
    if (hop == nullptr) {
        return;
    }
    hop->roundtrip_millis = roundtrip_millis;
    if (ip == nullptr || std::strcmp(ip, "*") == 0 || ip[0] == '\0') {
        pacer_unanswered(pacer_of(s, a, ttl), hop->charge);
        settle_unanswered(s, a, ttl, now_ns);
        return;
    }
    pacer_answered(pacer_of(s, a, ttl), hop->charge);
    hop->state = ZUDIAG_TRACERT_HOP_ANSWERED;
    std::snprintf(hop->ip, sizeof hop->ip, "%s", ip);
    hop->reached = reached ? 1 : 0;
    if (reached && (a->reached == 0 || ttl < a->reached)) {
        a->reached = ttl;
    }
}

void zudiag_tracert_schedule_not_sent(zudiag_tracert_schedule *s, int address, int ttl, int how) {
    zudiag_tracert_address *a = nullptr;
    zudiag_tracert_hop *hop = end_in_flight(s, address, ttl, &a);
    if (hop == nullptr) {
        return;
    }
    pacer_dropped(pacer_of(s, a, ttl), hop->charge, true);
    hop->state = ZUDIAG_TRACERT_HOP_SILENT;
    std::strcpy(hop->ip, "*");
    hop->roundtrip_millis = 0;
    if (how == ZUDIAG_TRACERT_NOT_SENT_REFUSED && ttl < a->cut) {
        a->cut = ttl;
    }
}

int zudiag_tracert_schedule_list_length(const zudiag_tracert_address *a, int end_rule) {
    int silent_run = 0;
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
        if (end_rule == ZUDIAG_TRACERT_END_PING && ttl >= a->cut) {
            return ttl - 1;
        }
        const bool answered = hop_answered(hop);
        silent_run = answered ? 0 : silent_run + 1;
        if (ttl == ZUDIAG_TRACERT_MAX_TTL || (answered && hop->reached)) {
            return ttl;
        }
        if (silent_run < ZUDIAG_TRACERT_SILENT_HOPS_END) {
            continue;
        }
        if (end_rule == ZUDIAG_TRACERT_END_PING) {
            return ttl;
        }
        // Socket rule: the run ends the list unless a higher hop limit was
        // answered.
        bool higher = false;
        for (int k = ttl; k < ZUDIAG_TRACERT_MAX_TTL && !higher; ++k) {
            higher = hop_answered(&a->hops[k]);
        }
        if (!higher) {
            return ttl;
        }
    }
    return ZUDIAG_TRACERT_MAX_TTL;
}
