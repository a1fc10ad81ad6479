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
// A probe beyond the bucket goes only while the credit is at least this: deep
// enough for a spare token and the trials that show a router without limit.
constexpr int64_t kDeepestTrialNs = -ZUDIAG_TRACERT_PACE_EXCESS * ZUDIAG_TRACERT_PACE_INTERVAL_NS;
constexpr int kNoHop = ZUDIAG_TRACERT_MAX_TTL + 1;

// ---- Pacer -------------------------------------------------------------------

// The pacer does not pace: routers there answer beyond any bucket, or none
// answers at all.
bool pacer_unpaced(const zudiag_tracert_pacer *pacer) {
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
    if (pacer_unpaced(pacer)) {
        return true;
    }
    pacer_refill(pacer, now);
    if (pacer->credit_ns >= ZUDIAG_TRACERT_PACE_INTERVAL_NS) {
        return true;
    }
    return pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING && !pacer->trial_out &&
           pacer->credit_ns >= kDeepestTrialNs;
}

// Takes what one probe costs; call only after pacer_can_send said yes.
uint8_t pacer_take(zudiag_tracert_pacer *pacer, int64_t now) {
    if (pacer_unpaced(pacer)) {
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

// Settles one probe with its pacer by how it ended. Only a router's answer
// keeps the probe's token spent; a router that drops an answer for its limit
// spends no token on it, and a probe that met no router (the destination
// answered, it was above the list's end, it never went out) cost none.
void pacer_settle(zudiag_tracert_pacer *pacer, uint8_t charge, int outcome, int64_t sent_ns,
                  int64_t now) {
    if (beyond_bucket(charge)) {
        pacer->trial_out = 0;
    }
    if (outcome == ZUDIAG_TRACERT_OUTCOME_TIMED_OUT && pacer->mode == ZUDIAG_TRACERT_PACE_LIMITED &&
        charge == ZUDIAG_TRACERT_CHARGE_TOKEN && sent_ns > pacer->limited_ns) {
        // Sent at a limit's pace, within a bucket a token below the router's,
        // and still not answered: that is loss, not a limit (a router whose
        // budget is spent answers such probes). No pacing here from now; a
        // lost probe still gets its third attempt.
        pacer->mode = ZUDIAG_TRACERT_PACE_UNLIMITED;
        pacer->lossy = 1;
    }
    switch (outcome) {
    case ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED:
        ++pacer->answers;
        if (pacer->mode == ZUDIAG_TRACERT_PACE_DEAD) {
            // Something answers here after all: pace it from an empty bucket.
            pacer->mode = ZUDIAG_TRACERT_PACE_LEARNING;
            pacer->credit_ns = 0;
            pacer->updated_ns = now;
            pacer->excess = 0;
        } else if (charge == ZUDIAG_TRACERT_CHARGE_TRIAL &&
                   pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING &&
                   ++pacer->excess >= ZUDIAG_TRACERT_PACE_EXCESS) {
            pacer->mode = ZUDIAG_TRACERT_PACE_UNLIMITED;
        }
        return;
    case ZUDIAG_TRACERT_OUTCOME_STOPPED:
        // Ended before its answer could come: the router may have spent it.
        return;
    case ZUDIAG_TRACERT_OUTCOME_TIMED_OUT:
        ++pacer->silent;
        if (beyond_bucket(charge)) {
            pacer->excess = 0;
            if (pacer->answers > 0 && pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING) {
                pacer->mode = ZUDIAG_TRACERT_PACE_LIMITED;
                pacer->limited_ns = now;
            }
        }
        if (pacer->silent == 1) {
            pacer->first_silent_ns = now;
        }
        // Nothing answers here: only once the silence has outlasted a
        // router's refill, for a router whose answers an earlier run (or
        // another prober) has spent is silent at first too.
        if (pacer->answers == 0 && pacer->silent >= ZUDIAG_TRACERT_PACE_DEAD_AFTER &&
            now - pacer->first_silent_ns >= ZUDIAG_TRACERT_PACE_DEAD_SPAN_NS &&
            !pacer_unpaced(pacer)) {
            pacer->mode = ZUDIAG_TRACERT_PACE_DEAD;
        }
        if (pacer->answers > 0 && !pacer_unpaced(pacer) && charge != ZUDIAG_TRACERT_CHARGE_NONE) {
            // A router that answers here missed this one: its budget is
            // spent now, whatever the bucket assumed. Learn that: the
            // bucket is empty (the token stays spent), and the hop limit is
            // paced as limited from now on.
            if (pacer->credit_ns > 0) {
                pacer->credit_ns = 0;
            }
            pacer->updated_ns = now > pacer->updated_ns ? now : pacer->updated_ns;
            if (pacer->mode == ZUDIAG_TRACERT_PACE_LEARNING) {
                pacer->mode = ZUDIAG_TRACERT_PACE_LIMITED;
                pacer->limited_ns = now;
            }
            return;
        }
        break;
    default: // the destination answered, not needed, never sent
        break;
    }
    if (charge != ZUDIAG_TRACERT_CHARGE_NONE) {
        pacer->credit_ns += ZUDIAG_TRACERT_PACE_INTERVAL_NS;
        if (pacer->credit_ns > kBucketNs) {
            pacer->credit_ns = kBucketNs;
        }
    }
}

// ---- Addresses and hops ------------------------------------------------------

zudiag_tracert_pacer *pacer_of(zudiag_tracert_schedule *s, const zudiag_tracert_address *a,
                               int ttl) {
    return &s->pacers[zudiag_tracert_family_index(a->family)][ttl - 1];
}

zudiag_tracert_hop *hop_of(zudiag_tracert_address *a, int ttl) {
    return &a->hops[ttl - 1];
}

bool answered(const zudiag_tracert_hop *hop) {
    return hop->state == ZUDIAG_TRACERT_HOP_ANSWERED;
}

// Still of use to the list: below its end hop.
bool hop_needed(const zudiag_tracert_address *a, int ttl) {
    return ttl < a->end_ttl;
}

// In flight, or still to be sent.
bool hop_open(const zudiag_tracert_address *a, int ttl) {
    const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    return hop->state == ZUDIAG_TRACERT_HOP_IN_FLIGHT ||
           (hop->state == ZUDIAG_TRACERT_HOP_IDLE && ttl < a->refused_from);
}

// A probe that repeats a hop limit (a re-probe, a failed send) must have its
// whole time-out before the address's deadline.
bool repeat_fits(const zudiag_tracert_schedule *s, const zudiag_tracert_address *a,
                 const zudiag_tracert_hop *hop, int64_t now) {
    return (hop->attempts == 0 && hop->failures == 0) ||
           now + s->config.probe_timeout_ns <= a->deadline_ns;
}

bool hop_sendable(const zudiag_tracert_schedule *s, const zudiag_tracert_address *a, int ttl,
                  int64_t now) {
    const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    return hop->state == ZUDIAG_TRACERT_HOP_IDLE && ttl < a->refused_from && hop_needed(a, ttl) &&
           now >= hop->retry_ns && repeat_fits(s, a, hop, now);
}

// The end rule, the one definition of both drivers' lists: the number of hop
// objects of the address's list, or -1 while it can still change. final: the
// address ends now, every hop limit not answered counts as "*".
int list_length(const zudiag_tracert_address *a, int end_rule, bool final) {
    const bool at_first_silence = end_rule == ZUDIAG_TRACERT_END_AT_FIRST_SILENCE;
    bool open_below = false;
    int last_answer = 0;
    int silent_run = 0;
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
        if (at_first_silence && ttl >= a->refused_from) {
            return ttl - 1; // no command: the list keeps what it has
        }
        if (!final && hop_open(a, ttl)) {
            if (at_first_silence) {
                return -1;
            }
            open_below = true; // a later answer may still extend the list
            continue;
        }
        if (answered(hop)) {
            if (hop->ends_list) {
                return open_below ? -1 : ttl;
            }
            last_answer = ttl;
            silent_run = 0;
        } else if (++silent_run >= ZUDIAG_TRACERT_SILENT_HOPS_END && at_first_silence) {
            return ttl;
        }
    }
    if (at_first_silence) {
        return ZUDIAG_TRACERT_MAX_TTL;
    }
    if (open_below) {
        return -1;
    }
    const int length = last_answer + ZUDIAG_TRACERT_SILENT_HOPS_END;
    return length < ZUDIAG_TRACERT_MAX_TTL ? length : ZUDIAG_TRACERT_MAX_TTL;
}

void count_in_flight(zudiag_tracert_schedule *s, zudiag_tracert_address *a, int delta) {
    s->in_flight += delta;
    s->family_in_flight[zudiag_tracert_family_index(a->family)] += delta;
    a->in_flight += delta;
}

void set_ip(zudiag_tracert_hop *hop, const char *ip) {
    std::snprintf(hop->recorded.ip, sizeof hop->recorded.ip, "%s", ip);
}

// A router answers at a hop limit where none had, before its silence was
// long enough to call it silent: the probes of that hop limit lost before
// went unanswered for its limit (an earlier run may have spent its answers),
// so those of the addresses under way go once more. (A hop limit found
// silent that answers later is paced from an empty bucket instead: its
// router came back, and the addresses that start from then on record it.)
void revive_silent_hops(zudiag_tracert_schedule *s, int family, int ttl, int64_t now) {
    for (int i = 0; i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        zudiag_tracert_hop *hop = hop_of(a, ttl);
        if (a->state == ZUDIAG_TRACERT_ADDRESS_ACTIVE && a->family == family &&
            hop->state == ZUDIAG_TRACERT_HOP_SILENT && hop->attempts > 0 &&
            hop->attempts < ZUDIAG_TRACERT_MAX_ATTEMPTS &&
            hop->failures < ZUDIAG_TRACERT_MAX_SEND_FAILURES && ttl < a->refused_from &&
            hop_needed(a, ttl) && now + s->config.probe_timeout_ns <= a->deadline_ns) {
            hop->state = ZUDIAG_TRACERT_HOP_IDLE;
        }
    }
}

// Settles the probe (index, ttl) in flight with its pacer and its hop: the
// one way every probe ends, whoever saw it end.
void settle(zudiag_tracert_schedule *s, int index, int ttl, int64_t now, int outcome,
            const zudiag_tracert_probe_end *end) {
    zudiag_tracert_address *a = &s->addresses[index];
    zudiag_tracert_hop *hop = hop_of(a, ttl);
    const zudiag_tracert_pacer *pacer = pacer_of(s, a, ttl);
    const bool first_answer = outcome == ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED &&
                              pacer->answers == 0 && pacer->mode != ZUDIAG_TRACERT_PACE_DEAD;
    count_in_flight(s, a, -1);
    pacer_settle(pacer_of(s, a, ttl), hop->charge, outcome, hop->sent_ns, now);
    hop->charge = ZUDIAG_TRACERT_CHARGE_NONE;
    if (first_answer) {
        revive_silent_hops(s, a->family, ttl, now);
    }

    switch (outcome) {
    case ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED:
    case ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED:
        hop->state = ZUDIAG_TRACERT_HOP_ANSWERED;
        set_ip(hop, end->ip);
        hop->recorded.roundtrip_millis = end->roundtrip_millis;
        hop->recorded.roundtrip_us = end->roundtrip_us;
        hop->by_destination = outcome == ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED ? 1 : 0;
        hop->ends_list =
            outcome == ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED || end->last_hop ? 1 : 0;
        if (hop->ends_list && ttl < a->end_ttl) {
            a->end_ttl = ttl;
        }
        return;
    case ZUDIAG_TRACERT_OUTCOME_NEVER_SENT:
        set_ip(hop, "*");
        hop->recorded.roundtrip_millis = 0;
        --hop->attempts; // it never went out
        if (end != nullptr && end->refused) {
            hop->state = ZUDIAG_TRACERT_HOP_SILENT;
            if (ttl < a->refused_from) {
                a->refused_from = ttl;
            }
            return;
        }
        ++hop->failures;
        hop->retry_ns = now + ZUDIAG_TRACERT_SEND_RETRY_NS;
        hop->state = hop->failures < ZUDIAG_TRACERT_MAX_SEND_FAILURES ? ZUDIAG_TRACERT_HOP_IDLE
                                                                      : ZUDIAG_TRACERT_HOP_SILENT;
        return;
    case ZUDIAG_TRACERT_OUTCOME_NOT_NEEDED:
        set_ip(hop, "*");
        hop->recorded.roundtrip_millis = 0;
        hop->state = ZUDIAG_TRACERT_HOP_SILENT;
        return;
    default: {
        // Unanswered: sent again while routers answer at this hop limit (the
        // silence may be a router's rate limit) and time is left.
        set_ip(hop, "*");
        hop->recorded.roundtrip_millis = end != nullptr ? end->roundtrip_millis : 0;
        // A router known to limit its answers gets one attempt more, after
        // its interval, as does one behind random loss.
        const int attempts = pacer->mode == ZUDIAG_TRACERT_PACE_LIMITED || pacer->lossy
                                 ? ZUDIAG_TRACERT_MAX_ATTEMPTS + 1
                                 : ZUDIAG_TRACERT_MAX_ATTEMPTS;
        const bool again = pacer->answers > 0 && hop->attempts < attempts &&
                           ttl < a->refused_from && hop_needed(a, ttl) &&
                           now + s->config.probe_timeout_ns <= a->deadline_ns;
        hop->state = again ? ZUDIAG_TRACERT_HOP_IDLE : ZUDIAG_TRACERT_HOP_SILENT;
        return;
    }
    }
}

void set_action(zudiag_tracert_action *action, int kind, int address, int ttl) {
    action->kind = kind;
    action->address = address;
    action->ttl = ttl;
    action->wait_ns = 0;
}

// Ends the probe in flight early, with the outcome that says why.
void cancel(zudiag_tracert_schedule *s, int index, int ttl, int64_t now, int outcome,
            zudiag_tracert_action *action) {
    settle(s, index, ttl, now, outcome, nullptr);
    set_action(action, ZUDIAG_TRACERT_ACTION_CANCEL, index, ttl);
}

void send(zudiag_tracert_schedule *s, int index, int ttl, int64_t now,
          zudiag_tracert_action *action) {
    zudiag_tracert_address *a = &s->addresses[index];
    zudiag_tracert_hop *hop = hop_of(a, ttl);
    hop->charge = pacer_take(pacer_of(s, a, ttl), now);
    hop->state = ZUDIAG_TRACERT_HOP_IN_FLIGHT;
    hop->attempts = static_cast<uint8_t>(hop->attempts + 1);
    hop->sent_ns = now;
    count_in_flight(s, a, 1);
    set_action(action, ZUDIAG_TRACERT_ACTION_SEND, index, ttl);
}

void finish(zudiag_tracert_schedule *s, int index, zudiag_tracert_action *action) {
    zudiag_tracert_address *a = &s->addresses[index];
    a->state = ZUDIAG_TRACERT_ADDRESS_FINISHED;
    a->length = a->started ? list_length(a, s->config.end_rule, true) : 0;
    ++s->finished;
    set_action(action, ZUDIAG_TRACERT_ACTION_FINISHED, index, 0);
}

// The lowest hop limit of the address that may be sent now; 0 when none.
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

// A new address of the family starts only when every pacer it will meet lets
// a probe go now: those of its first window, and those of every hop limit
// where a router has answered (a rate-limited router far out is shared as
// much as a near one). So addresses start at the pace the shared routers can
// answer, and none of them waits on a pacer during its 10 s.
bool family_may_start(zudiag_tracert_schedule *s, int family_index, int64_t now) {
    if (!family_room(s, family_index)) {
        return false;
    }
    for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
        zudiag_tracert_pacer *pacer = &s->pacers[family_index][ttl - 1];
        if ((ttl <= ZUDIAG_TRACERT_MAX_IN_FLIGHT || pacer->answers > 0) &&
            !pacer_can_send(pacer, now)) {
            return false;
        }
    }
    return true;
}

int64_t earliest(int64_t a, int64_t b) {
    return b < a ? b : a;
}

bool in_flight(const zudiag_tracert_address *a, int ttl) {
    return a->hops[ttl - 1].state == ZUDIAG_TRACERT_HOP_IN_FLIGHT;
}

// ---- The phases of a decision ---------------------------------------------------
// Each returns true when it decided something (in *action).

// Budget: once spent, every address ends now, unstarted ones without a list.
bool budget_phase(zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
    if (!s->budget_spent && now >= s->config.budget_deadline_ns) {
        s->budget_spent = 1;
    }
    if (!s->budget_spent) {
        return false;
    }
    for (int i = 0; i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state == ZUDIAG_TRACERT_ADDRESS_FINISHED) {
            continue;
        }
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            if (in_flight(a, ttl)) {
                cancel(s, i, ttl, now, ZUDIAG_TRACERT_OUTCOME_STOPPED, action);
                return true;
            }
        }
        finish(s, i, action);
        return true;
    }
    return false;
}

// Time-outs: a probe in flight past its time-out ends unanswered.
bool timeout_phase(zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
    for (int i = 0; i < s->count; ++i) {
        const zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE) {
            continue;
        }
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            if (in_flight(a, ttl) && a->hops[ttl - 1].sent_ns + s->config.probe_timeout_ns <= now) {
                cancel(s, i, ttl, now, ZUDIAG_TRACERT_OUTCOME_TIMED_OUT, action);
                return true;
            }
        }
    }
    return false;
}

// Finished addresses: a list that can no longer change, or an address whose
// time is up; probes that are no longer of use end first.
bool finished_phase(zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
    for (int i = 0; i < s->count; ++i) {
        zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE) {
            continue;
        }
        for (zudiag_tracert_hop &hop : a->hops) {
            if (hop.state == ZUDIAG_TRACERT_HOP_IDLE && !repeat_fits(s, a, &hop, now)) {
                hop.state = ZUDIAG_TRACERT_HOP_SILENT; // no time left to repeat it
            }
        }
        const bool ended = now >= a->deadline_ns || list_length(a, s->config.end_rule, false) >= 0;
        for (int ttl = 1; ttl <= ZUDIAG_TRACERT_MAX_TTL; ++ttl) {
            if (!in_flight(a, ttl)) {
                continue;
            }
            if (!hop_needed(a, ttl)) {
                cancel(s, i, ttl, now, ZUDIAG_TRACERT_OUTCOME_NOT_NEEDED, action);
                return true;
            }
            if (ended) {
                cancel(s, i, ttl, now, ZUDIAG_TRACERT_OUTCOME_STOPPED, action);
                return true;
            }
        }
        if (ended) {
            finish(s, i, action);
            return true;
        }
    }
    return false;
}

// Sends: the lowest hop limit that may go now of the addresses under way, in
// table order.
bool send_phase(zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
    for (int i = 0; i < s->count && s->in_flight < s->config.max_in_flight; ++i) {
        const zudiag_tracert_address *a = &s->addresses[i];
        if (a->state != ZUDIAG_TRACERT_ADDRESS_ACTIVE ||
            a->in_flight >= ZUDIAG_TRACERT_MAX_IN_FLIGHT ||
            !family_room(s, zudiag_tracert_family_index(a->family))) {
            continue;
        }
        const int ttl = next_sendable(s, i, now);
        if (ttl > 0) {
            send(s, i, ttl, now, action);
            return true;
        }
    }
    return false;
}

// Admission: the next waiting address of a family its pacers let start, when
// a whole first window fits and its probes have their whole time-out before
// the budget ends (else they would be recorded as silent without a fair
// measurement).
bool admission_phase(zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
    const int window = s->config.max_in_flight < ZUDIAG_TRACERT_MAX_IN_FLIGHT
                           ? s->config.max_in_flight
                           : ZUDIAG_TRACERT_MAX_IN_FLIGHT;
    if (s->in_flight + window > s->config.max_in_flight ||
        now + s->config.probe_timeout_ns > s->config.budget_deadline_ns) {
        return false;
    }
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
            if (checked[1 - f] && !open[1 - f]) {
                return false; // neither family may start one now
            }
            continue;
        }
        a->state = ZUDIAG_TRACERT_ADDRESS_ACTIVE;
        a->started = 1;
        a->deadline_ns = now + ZUDIAG_TRACERT_ADDRESS_LIMIT_NS;
        const int ttl = next_sendable(s, i, now);
        if (ttl == 0) {
            return false;
        }
        send(s, i, ttl, now, action);
        return true;
    }
    return false;
}

// Wake-up: nothing to do before the next time-out, deadline, repeat of a
// failed send or pacer token.
void wake_up_phase(const zudiag_tracert_schedule *s, int64_t now, zudiag_tracert_action *action) {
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
            } else if (hop.state == ZUDIAG_TRACERT_HOP_IDLE && hop.retry_ns > now) {
                until = earliest(until, hop.retry_ns);
            }
        }
    }
    for (const auto &family_pacers : s->pacers) {
        for (const zudiag_tracert_pacer &pacer : family_pacers) {
            if (pacer_unpaced(&pacer)) {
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
        a->refused_from = kNoHop;
        a->end_ttl = kNoHop;
        for (zudiag_tracert_hop &hop : a->hops) {
            hop.state = ZUDIAG_TRACERT_HOP_IDLE;
            set_ip(&hop, "*");
        }
    }
}

void zudiag_tracert_schedule_set_family_cap(zudiag_tracert_schedule *schedule, int family,
                                            int cap) {
    schedule->family_cap[zudiag_tracert_family_index(family)] = cap < 0 ? -1 : cap;
}

int zudiag_tracert_schedule_next(zudiag_tracert_schedule *s, int64_t now,
                                 zudiag_tracert_action *action) {
    set_action(action, ZUDIAG_TRACERT_ACTION_DONE, -1, 0);
    if (s->finished >= s->count) {
        return action->kind;
    }
    if (budget_phase(s, now, action) || timeout_phase(s, now, action) ||
        finished_phase(s, now, action) || send_phase(s, now, action) ||
        admission_phase(s, now, action)) {
        return action->kind;
    }
    wake_up_phase(s, now, action);
    return action->kind;
}

void zudiag_tracert_schedule_settle(zudiag_tracert_schedule *s, int address, int ttl,
                                    int64_t now_ns, const zudiag_tracert_probe_end *end) {
    if (end == nullptr || address < 0 || address >= s->count || ttl < 1 ||
        ttl > ZUDIAG_TRACERT_MAX_TTL || !in_flight(&s->addresses[address], ttl)) {
        return;
    }
    switch (end->outcome) {
    case ZUDIAG_TRACERT_OUTCOME_ROUTER_ANSWERED:
    case ZUDIAG_TRACERT_OUTCOME_DESTINATION_ANSWERED:
        if (end->ip[0] == '\0' || std::strcmp(end->ip, "*") == 0) {
            settle(s, address, ttl, now_ns, ZUDIAG_TRACERT_OUTCOME_TIMED_OUT, end);
            return;
        }
        settle(s, address, ttl, now_ns, end->outcome, end);
        return;
    case ZUDIAG_TRACERT_OUTCOME_TIMED_OUT:
    case ZUDIAG_TRACERT_OUTCOME_STOPPED:
    case ZUDIAG_TRACERT_OUTCOME_NEVER_SENT:
        settle(s, address, ttl, now_ns, end->outcome, end);
        return;
    default: // NOT_NEEDED is the schedule's own verdict
        return;
    }
}

void zudiag_tracert_schedule_recorded(const zudiag_tracert_schedule *s, int address,
                                      zudiag_tracert_recorded_list *list) {
    std::memset(list, 0, sizeof *list);
    if (address < 0 || address >= s->count ||
        s->addresses[address].state != ZUDIAG_TRACERT_ADDRESS_FINISHED) {
        return;
    }
    const zudiag_tracert_address *a = &s->addresses[address];
    list->started = a->started;
    list->length = a->length;
    for (int ttl = 1; ttl <= a->length; ++ttl) {
        list->hops[ttl - 1] = a->hops[ttl - 1].recorded;
    }
}
