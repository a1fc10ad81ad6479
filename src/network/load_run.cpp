// The measurement of latency under load (see load_run.h): the phases one
// after the other, the echo probes throughout, the transfers of each
// direction, the stop when rate and delay are stable, and the figures.
#include "network/load_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "frame/clock.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "network/load_probes.h"
#include "network/load_test.h"
#include "network/tracert_targets.h"
#include "transport/load_transfers.h"

namespace {

constexpr int kIdleWaitMs = 50;   // longest wait without transfers (Cancel is looked at)
constexpr int kLoadedWaitMs = 10; // longest wait in libcurl while the transfers run
constexpr int64_t kDrainCountdownNs = 1000000000LL; // a drain, as the countdown reckons it
constexpr int64_t kPartialMostNs = 50000000LL; // a last piece shorter than this joins its interval

struct load_run {
    zudiag_load_plan plan{};
    zudiag_load_target targets[ZUDIAG_LOAD_MAX_TARGETS]{};
    int count = 0;
    zudiag_load_prober *prober = nullptr;
    zudiag_load_transfers *transfers = nullptr;
    std::vector<zudiag_load_echo> echoes;
    zudiag_load_phase phases[ZUDIAG_LOAD_PHASES]{};
    double baselines[ZUDIAG_LOAD_MAX_TARGETS]{};
    double longest_ms = 0; // the longest round trip of the phase
    int shown = -1;        // seconds left on the progress line

    load_run() = default;
    load_run(const load_run &) = delete;
    load_run &operator=(const load_run &) = delete;
    ~load_run() {
        zudiag_load_transfers_stop(transfers);
        zudiag_load_prober_close(prober);
    }
};

enum class step_end { going, cancelled, failed };

const char *phase_name(int phase) {
    static const char *const names[] = {"idle", "download", "upload"};
    return names[phase];
}

// The longest time the phases after `phase` take, as the countdown reckons.
int64_t time_after(const load_run *r, int phase) {
    int64_t sum = 0;
    for (int p = phase + 1; p < ZUDIAG_LOAD_PHASES; ++p) {
        sum += r->phases[p].asked ? ZUDIAG_LOAD_PHASE_NS + kDrainCountdownNs : 0;
    }
    return sum;
}

void show_left(load_run *r, int64_t now_ns, int64_t end_ns) {
    const int left =
        end_ns > now_ns ? static_cast<int>((end_ns - now_ns + 999999999) / 1000000000) : 0;
    if (left == r->shown) {
        return;
    }
    r->shown = left;
    char text[96];
    std::snprintf(text, sizeof text, "Measuring the connection under load, %d s left", left);
    zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, 1, 1, text);
}

// How long after an interval its probes may still come back: half as long
// again as the phase's longest round trip and a quarter second, at most a
// probe's time-out.
int64_t lag_ns(const load_run *r) {
    const int64_t lag = static_cast<int64_t>(r->longest_ms * 1.5e6) + 250000000LL;
    return lag < ZUDIAG_LOAD_PROBE_TIMEOUT_NS ? lag : ZUDIAG_LOAD_PROBE_TIMEOUT_NS;
}

// Runs the transfers and the probes for at most wait_ms.
bool step(load_run *r, bool send, int wait_ms) {
    const size_t before = r->echoes.size();
    bool ok = true;
    if (r->transfers != nullptr) {
        ok = zudiag_load_transfers_pump(r->transfers, wait_ms) == 0;
        zudiag_load_prober_step(r->prober, zudiag_clock_ns(), send, 0, &r->echoes);
    } else {
        zudiag_load_prober_step(r->prober, zudiag_clock_ns(), send, wait_ms, &r->echoes);
    }
    for (size_t i = before; i < r->echoes.size(); ++i) {
        if (r->echoes[i].ms > r->longest_ms) {
            r->longest_ms = r->echoes[i].ms;
        }
    }
    return ok;
}

// Whether the direction's rate and added delay are both stable by now_ns
// (and it still moves).
// The delay of an interval counts once its probes are back (or late enough
// to be taken for lost).
bool stable(const load_run *r, const zudiag_load_phase *phase, int64_t now_ns) {
    const int n = phase->intervals;
    double rates[ZUDIAG_LOAD_MAX_INTERVALS] = {};
    for (int i = 0; i < n; ++i) {
        rates[i] = static_cast<double>(phase->moved[i] - (i > 0 ? phase->moved[i - 1] : 0));
    }
    // A direction that stopped moving is stalled, not stable: it waits for
    // the server to the end.
    if (n == 0 || rates[n - 1] <= 0 || !zudiag_load_stable(rates, n, 0)) {
        return false;
    }
    const int64_t settled = zudiag_load_prober_settled_until(r->prober);
    const int64_t lag = lag_ns(r);
    double delays[ZUDIAG_LOAD_MAX_INTERVALS] = {};
    int complete = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t end = phase->start_ns + (i + 1) * ZUDIAG_LOAD_INTERVAL_NS;
        if (settled < end && now_ns < end + lag) {
            break;
        }
        delays[complete++] = zudiag_load_added_between(
            r->echoes.data(), static_cast<int>(r->echoes.size()), r->targets, r->count,
            r->baselines, end - ZUDIAG_LOAD_INTERVAL_NS, end);
    }
    return zudiag_load_stable(delays, complete, ZUDIAG_LOAD_DELAY_FLOOR_MS);
}

// After a phase: the probes sent in it get the time to come back.
step_end drain(load_run *r, int phase) {
    const int64_t end_ns = r->phases[phase].end_ns;
    const int64_t lag = lag_ns(r);
    for (;;) {
        if (zudiag_progress_cancelled()) {
            return step_end::cancelled;
        }
        const int64_t now = zudiag_clock_ns();
        if (now < 0 || zudiag_load_prober_settled_until(r->prober) >= end_ns ||
            now >= end_ns + lag) {
            return step_end::going;
        }
        show_left(r, now, end_ns + lag + time_after(r, phase));
        step(r, false, kLoadedWaitMs);
    }
}

// The transfers of a direction: started, and at the phase's end counted and stopped.
bool start_transfers(load_run *r, int phase) {
    zudiag_load_phase *p = &r->phases[phase];
    const bool download = phase == ZUDIAG_LOAD_DOWNLOAD;
    r->transfers =
        zudiag_load_transfers_start(download ? zudiag_load_way::download : zudiag_load_way::upload,
                                    download ? r->plan.download : r->plan.upload,
                                    ZUDIAG_LOAD_CONNECTIONS, ZUDIAG_LOAD_BYTES_MOST);
    p->connections = zudiag_load_transfers_connections(r->transfers);
    if (r->transfers == nullptr) {
        std::snprintf(p->error, sizeof p->error, "The %s could not be started.", phase_name(phase));
        return false;
    }
    return true;
}

void end_transfers(load_run *r, zudiag_load_phase *p) {
    const uint64_t moved = zudiag_load_transfers_moved(r->transfers);
    const int64_t last = p->start_ns + p->intervals * ZUDIAG_LOAD_INTERVAL_NS;
    if (p->intervals == 0 ||
        (p->end_ns - last >= kPartialMostNs && p->intervals < ZUDIAG_LOAD_MAX_INTERVALS)) {
        p->moved[p->intervals++] = moved;
    } else {
        p->moved[p->intervals - 1] = moved;
    }
    zudiag_load_transfers_stop(r->transfers);
    r->transfers = nullptr;
}

// Whether the load phase ends at now_ns: a new interval whose rate and delay
// are stable, the transfers at their limit or failed.
bool load_ends(load_run *r, zudiag_load_phase *p, int64_t now_ns, const char **why) {
    if (now_ns >= p->start_ns + (p->intervals + 1) * ZUDIAG_LOAD_INTERVAL_NS &&
        p->intervals < ZUDIAG_LOAD_MAX_INTERVALS) {
        p->moved[p->intervals++] = zudiag_load_transfers_moved(r->transfers);
        if (stable(r, p, now_ns)) {
            *why = "stable";
            return true;
        }
    }
    const char *error = zudiag_load_transfers_error(r->transfers);
    if (error != nullptr) {
        std::snprintf(p->error, sizeof p->error, "%s", error);
        *why = "failed";
        return true;
    }
    if (zudiag_load_transfers_capped(r->transfers)) {
        *why = "at the byte limit";
        return true;
    }
    return false;
}

// One phase, then its drain.
step_end run_phase(load_run *r, int phase) {
    zudiag_load_phase *p = &r->phases[phase];
    p->ran = 1;
    p->start_ns = zudiag_clock_ns();
    r->longest_ms = 0;
    const bool loaded = phase != ZUDIAG_LOAD_IDLE;
    const int64_t deadline = p->start_ns + (loaded ? ZUDIAG_LOAD_PHASE_NS : ZUDIAG_LOAD_IDLE_NS);
    const char *why = "at the time limit";
    bool going = !loaded || start_transfers(r, phase);
    if (!going) {
        why = "not started";
    }
    while (going) {
        if (zudiag_progress_cancelled()) {
            return step_end::cancelled;
        }
        const int64_t now = zudiag_clock_ns();
        if (now < 0 || now >= deadline || (loaded && load_ends(r, p, now, &why))) {
            break;
        }
        show_left(r, now, deadline + time_after(r, phase));
        const int64_t next =
            loaded ? p->start_ns + (p->intervals + 1) * ZUDIAG_LOAD_INTERVAL_NS : deadline;
        const int64_t due = zudiag_load_prober_next_due(r->prober);
        const int64_t until = std::min(std::min(next, deadline), std::max(due, now));
        const int most = loaded ? kLoadedWaitMs : kIdleWaitMs;
        const int64_t wait_ms = (until - now) / 1000000 + 1;
        if (!step(r, true, wait_ms < most ? static_cast<int>(wait_ms) : most)) {
            std::snprintf(p->error, sizeof p->error, "The %s stopped: the wait for it failed.",
                          phase_name(phase));
            why = "failed";
            break;
        }
    }
    p->end_ns = zudiag_clock_ns();
    if (loaded && r->transfers != nullptr) {
        end_transfers(r, p);
    }
    if (loaded) {
        zudiag_output(
            "zudiag_load_test: %s: %llu bytes in %.1f s over %d connections, %s\n",
            phase_name(phase),
            static_cast<unsigned long long>(p->intervals > 0 ? p->moved[p->intervals - 1] : 0),
            (p->end_ns - p->start_ns) / 1e9, p->connections, why);
    }
    return drain(r, phase);
}

// The direction's rate and added delay of each interval, for the log.
void log_series(const load_run *r, int phase) {
    const zudiag_load_phase *p = &r->phases[phase];
    char text[ZUDIAG_LOAD_MAX_INTERVALS * 24 + 1] = "";
    size_t at = 0;
    for (int i = 0; i < p->intervals && at < sizeof text; ++i) {
        const int64_t from = p->start_ns + i * ZUDIAG_LOAD_INTERVAL_NS;
        const int64_t to = i + 1 < p->intervals ? from + ZUDIAG_LOAD_INTERVAL_NS : p->end_ns;
        const double added =
            zudiag_load_added_between(r->echoes.data(), static_cast<int>(r->echoes.size()),
                                      r->targets, r->count, r->baselines, from, to);
        at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, " %.1f/%.0f",
                                                zudiag_load_interval_rate(p, p->intervals, i),
                                                std::isnan(added) ? -1 : added));
    }
    zudiag_output("zudiag_load_test: %s, Mbit/s and added ms by half second:%s\n",
                  phase_name(phase), text);
}

void log_outcome(const zudiag_load_figures *figures) {
    if (!figures->graded) {
        zudiag_output("zudiag_load_test: not graded: %s\n", figures->error);
        return;
    }
    zudiag_output("zudiag_load_test: grade %s, idle %.3f ms, added %.3f ms (download) and "
                  "%.3f ms (upload), %.3f and %.3f Mbit/s\n",
                  figures->grade, figures->idle_ms, figures->directions[0].added_ms,
                  figures->directions[1].added_ms, figures->directions[0].mbit_s,
                  figures->directions[1].mbit_s);
}

// The phases and the figures, with the targets chosen and the probes open.
int measure(load_run *r, cJSON *tracert) {
    if (run_phase(r, ZUDIAG_LOAD_IDLE) == step_end::cancelled) {
        return ZUDIAG_LOAD_CANCELLED;
    }
    zudiag_load_baselines(r->echoes.data(), static_cast<int>(r->echoes.size()), r->count,
                          &r->phases[ZUDIAG_LOAD_IDLE], r->baselines);
    bool answered = false;
    for (int t = 0; t < r->count; ++t) {
        answered = answered || r->baselines[t] >= 0;
    }
    // Without an idle round trip to compare with, nothing is loaded.
    for (int phase = ZUDIAG_LOAD_DOWNLOAD; answered && phase <= ZUDIAG_LOAD_UPLOAD; ++phase) {
        if (r->phases[phase].asked && run_phase(r, phase) == step_end::cancelled) {
            return ZUDIAG_LOAD_CANCELLED;
        }
    }
    for (int phase = ZUDIAG_LOAD_DOWNLOAD; phase <= ZUDIAG_LOAD_UPLOAD; ++phase) {
        if (r->phases[phase].ran) {
            log_series(r, phase);
        }
    }
    std::unique_ptr<zudiag_load_figures> figures(new (std::nothrow) zudiag_load_figures());
    if (!figures) {
        return 0;
    }
    zudiag_load_evaluate(r->echoes.data(), static_cast<int>(r->echoes.size()), r->targets, r->count,
                         r->phases, figures.get());
    log_outcome(figures.get());
    if (zudiag_load_add_member(tracert, r->targets, figures.get(), nullptr) != 0) {
        zudiag_output("zudiag_load_test: the figures could not be added\n");
    }
    return 0;
}

} // namespace

int zudiag_load_test_after_window(cJSON *tracert, const cJSON *document) {
    std::unique_ptr<load_run> r(new (std::nothrow) load_run());
    if (!r) {
        return 0;
    }
    const char *reason = nullptr;
    const int asked = zudiag_load_plan_read(document, &r->plan, &reason);
    if (asked < 0) {
        zudiag_output("zudiag_load_test: nothing loaded: %s\n", reason);
    }
    if (asked <= 0) {
        return 0;
    }
    if (zudiag_progress_cancelled()) {
        return ZUDIAG_LOAD_CANCELLED;
    }
    r->phases[ZUDIAG_LOAD_IDLE].asked = 1;
    r->phases[ZUDIAG_LOAD_DOWNLOAD].asked = r->plan.download[0] != '\0';
    r->phases[ZUDIAG_LOAD_UPLOAD].asked = r->plan.upload[0] != '\0';
    r->count = zudiag_load_pick_targets(tracert, r->targets, ZUDIAG_LOAD_MAX_TARGETS);
    const char *driver = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(tracert, "driver"));
    const bool ping = driver != nullptr && std::strcmp(driver, ZUDIAG_TRACERT_DRIVER_PING) == 0;
    const int64_t now = zudiag_clock_ns();
    if (r->count > 0 && now >= 0) {
        r->prober = zudiag_load_prober_open(r->targets, r->count, ping, now);
    }
    if (r->prober == nullptr) {
        const char *error =
            r->count == 0 ? "No game server and no router answered in the sampling window, so "
                            "nothing was loaded."
                          : "The echo probes could not be started, so nothing was loaded.";
        zudiag_output("zudiag_load_test: %s\n", error);
        zudiag_load_add_member(tracert, nullptr, nullptr, error);
        return 0;
    }
    zudiag_output("zudiag_load_test: probing %d addresses with %s\n", r->count,
                  ping ? "the ping command" : "ICMP sockets");
    return measure(r.get(), tracert);
}
