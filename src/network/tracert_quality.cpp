// Path quality: figures, Wilson intervals, the carry-on rule and the sentence.
#include "network/tracert_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Sets the width of the intervals compared below: a larger factor widens them, so two loss rates
// count as clearly different less readily.
constexpr double kZ = 1.959963984540054; // 95 % two-sided
// A router with fewer answers asked than this tells too little to place loss.
constexpr int kFewRouterProbes = 5;

// Needs an address and at least one probe. The loops below test this before they ask for a hop's
// interval, so the [0, 1] interval of an unprobed hop never enters a comparison.
bool hop_answers(const zudiag_quality_hop &hop) {
    return hop.ip != nullptr && hop.ip[0] != '\0' && std::strcmp(hop.ip, "*") != 0 &&
           hop.stats.sent > 0;
}

// Stays at 0 when more answers than probes were counted, so a surplus is not taken for loss.
int lost(const zudiag_quality_stats &stats) {
    return stats.sent > stats.received ? stats.sent - stats.received : 0;
}

zudiag_quality_interval interval_of(const zudiag_quality_stats &stats) {
    return zudiag_quality_wilson(lost(stats), stats.sent);
}

// Keeps a null pointer away from the %s of the verdict sentences.
const char *ip_or_star(const zudiag_quality_hop &hop) {
    return hop.ip != nullptr && hop.ip[0] != '\0' ? hop.ip : "*";
}

// A hop's figures for one kind of problem: `bad` of `total` answers show it,
// `asked` is how many the hop was asked. False when the hop tells nothing.
using hop_figures = bool (*)(const zudiag_quality_hop &hop, int *bad, int *total, int *asked);

// The carry-on rule: the first hop whose share of bad answers is about the
// destination's (their intervals overlap), after which every later hop that
// tells anything has bad answers too, not clearly fewer than the
// destination's. end_ttl when none: a limiting router is never named on too
// little evidence, and a hop whose trouble later hops do not share only has
// it itself (its own work, not the path's).
int carry_origin(const zudiag_quality_path *path, zudiag_quality_interval destination,
                 hop_figures figures) {
    for (int x = 1; x < path->end_ttl && x <= path->length; ++x) {
        int bad = 0;
        int total = 0;
        int asked = 0;
        if (!figures(path->hops[x - 1], &bad, &total, &asked) || bad == 0) {
            continue;
        }
        const zudiag_quality_interval own = zudiag_quality_wilson(bad, total);
        if (own.low > destination.high || own.high < destination.low) {
            continue;
        }
        bool carries = true;
        for (int y = x + 1; y < path->end_ttl && y <= path->length && carries; ++y) {
            if (figures(path->hops[y - 1], &bad, &total, &asked)) {
                carries = bad > 0 && zudiag_quality_wilson(bad, total).high >= destination.low;
            }
        }
        if (carries) {
            return x;
        }
    }
    return path->end_ttl;
}

// The last router before the destination that was asked enough and gave no
// bad answer; 0 when none did.
int last_clean(const zudiag_quality_path *path, hop_figures figures) {
    int clean = 0;
    for (int x = 1; x < path->end_ttl && x <= path->length; ++x) {
        int bad = 0;
        int total = 0;
        int asked = 0;
        if (figures(path->hops[x - 1], &bad, &total, &asked) && asked >= kFewRouterProbes &&
            bad == 0) {
            clean = x;
        }
    }
    return clean;
}

// Loss figures: probes lost of probes sent.
bool loss_figures(const zudiag_quality_hop &hop, int *bad, int *total, int *asked) {
    if (!hop_answers(hop)) {
        return false;
    }
    *bad = lost(hop.stats);
    *total = hop.stats.sent;
    *asked = hop.stats.sent;
    return true;
}

// The hop from which the verdict's loss carries on; 0 without loss.
int loss_from(const zudiag_quality_verdict *verdict) {
    for (int k = 0; k < verdict->problem_count; ++k) {
        if (verdict->problems[k].kind == ZUDIAG_QUALITY_LOSS) {
            return verdict->problems[k].from_hop;
        }
    }
    return 0;
}

// Hops whose missing answers do not carry on. With the destination's echo
// figures: every losing hop outside the carried loss. Without them: a losing
// hop some later answering hop clearly loses less than.
void mark_limits(const zudiag_quality_path *path, zudiag_quality_verdict *verdict,
                 bool destination_known, zudiag_quality_interval destination) {
    for (int x = 1; x <= path->length && x <= ZUDIAG_TRACERT_MAX_TTL; ++x) {
        const zudiag_quality_hop &hop = path->hops[x - 1];
        if (!hop_answers(hop) || lost(hop.stats) == 0 || x == path->end_ttl) {
            continue;
        }
        const zudiag_quality_interval own = interval_of(hop.stats);
        bool limits = false;
        if (destination_known) {
            const int from = loss_from(verdict);
            const bool carried = from > 0 && x >= from && own.low <= destination.high;
            limits = !carried;
        } else {
            for (int y = x + 1; y <= path->length && !limits; ++y) {
                const zudiag_quality_hop &later = path->hops[y - 1];
                limits = hop_answers(later) && interval_of(later.stats).high < own.low;
            }
        }
        verdict->limits[x - 1] = limits ? 1 : 0;
    }
}

// The last hop below `below` that a node answered; 0 when none.
int last_answering(const zudiag_quality_path *path, int below) {
    // Unlike hop_answers, this asks for an address only and ignores the probe counts, so a hop
    // found by the traceroute counts even without figures.
    int last = 0;
    for (int x = 1; x < below && x <= path->length && x <= ZUDIAG_TRACERT_MAX_TTL; ++x) {
        const char *ip = path->hops[x - 1].ip;
        if (ip != nullptr && ip[0] != '\0' && std::strcmp(ip, "*") != 0) {
            last = x;
        }
    }
    return last;
}

bool hop_has_delays(const zudiag_quality_hop &hop) {
    return hop_answers(hop) && hop.delays != nullptr && hop.delay_count > 0;
}

zudiag_quality_interval slow_interval(const zudiag_quality_spread &spread) {
    return zudiag_quality_wilson(spread.slow, spread.probes);
}

// Delay figures: slow round trips of those timed, asked as many as it has.
bool spike_figures(const zudiag_quality_hop &hop, int *bad, int *total, int *asked) {
    if (!hop_has_delays(hop)) {
        return false;
    }
    const zudiag_quality_spread spread = zudiag_quality_spread_of(hop.delays, hop.delay_count);
    *bad = spread.slow;
    *total = spread.probes;
    *asked = hop.delay_count;
    return true;
}

// Where a problem starts, as the end of its sentence: from a router, or,
// when no router carries it, after the last router that clearly does not
// (`clean`, 0 when none); `it` names the problem ("it", "they").
void where_text(char *out, size_t size, const zudiag_quality_path *path, int from_hop, int clean,
                const char *it) {
    if (from_hop < path->end_ttl) {
        std::snprintf(out, size, ", from hop %d (%s) on.", from_hop,
                      ip_or_star(path->hops[from_hop - 1]));
    } else if (clean == 0) {
        std::snprintf(out, size, "; the routers' answers do not tell where %s start%s.", it,
                      std::strcmp(it, "it") == 0 ? "s" : "");
    } else {
        std::snprintf(out, size, ", %s hop %d (%s).",
                      clean == path->end_ttl - 1 ? "on the last link, after" : "starting after",
                      clean, ip_or_star(path->hops[clean - 1]));
    }
}

void add_loss(const zudiag_quality_path *path, zudiag_quality_interval destination,
              zudiag_quality_verdict *verdict) {
    zudiag_quality_problem *problem = &verdict->problems[verdict->problem_count++];
    problem->kind = ZUDIAG_QUALITY_LOSS;
    problem->from_hop = carry_origin(path, destination, loss_figures);
    char where[128];
    where_text(where, sizeof where, path, problem->from_hop, last_clean(path, loss_figures), "it");
    if (std::snprintf(problem->text, sizeof problem->text,
                      "About %.1f %% of the echo probes to the server were lost (95 %% interval "
                      "%.1f-%.1f %%)%s",
                      verdict->loss_percent, verdict->ci_low, verdict->ci_high, where) < 0) {
        problem->text[0] = '\0';
    }
}

// Delay spikes at the destination, placed by the carry-on rule.
void add_spikes(const zudiag_quality_path *path, zudiag_quality_verdict *verdict) {
    if (path->echo_ms == nullptr) {
        return;
    }
    const zudiag_quality_spread spread =
        zudiag_quality_spread_of(path->echo_ms, path->echo_ms_count);
    if (!zudiag_quality_spiky(spread)) {
        return;
    }
    zudiag_quality_problem *problem = &verdict->problems[verdict->problem_count++];
    problem->kind = ZUDIAG_QUALITY_SPIKES;
    problem->spread = spread;
    problem->from_hop = carry_origin(path, slow_interval(spread), spike_figures);
    char where[128];
    where_text(where, sizeof where, path, problem->from_hop, last_clean(path, spike_figures),
               "they");
    // A sentence cut short (absurd round trips) still ends in the buffer.
    if (std::snprintf(problem->text, sizeof problem->text,
                      "Delay spikes: %d of %d echo replies came more than %.0f ms above the "
                      "median of %.1f ms (95th percentile %.1f ms, worst %.1f ms)%s",
                      spread.slow, spread.probes, ZUDIAG_QUALITY_SPIKE_SLOW_MS, spread.p50_ms,
                      spread.p95_ms, spread.worst_ms, where) < 0) {
        problem->text[0] = '\0';
    }
}

void append_text(char *text, size_t size, const char *more) {
    const size_t used = std::strlen(text);
    if (used + 1 < size) {
        std::snprintf(text + used, size - used, "%s%s", used > 0 ? " " : "", more);
    }
}

// A destination measured over the window: its problems (loss, then delay
// spikes), the worst of them as the kind, and every problem's sentence.
void judge_measured(const zudiag_quality_path *path, zudiag_quality_interval destination,
                    zudiag_quality_verdict *verdict) {
    if (path->echo_received != path->echo_sent) {
        add_loss(path, destination, verdict);
    }
    add_spikes(path, verdict);
    verdict->kind = verdict->problem_count > 0 ? verdict->problems[0].kind : ZUDIAG_QUALITY_OK;
    verdict->from_hop = verdict->problem_count > 0 ? verdict->problems[0].from_hop : 0;
    for (int k = 0; k < verdict->problem_count; ++k) {
        append_text(verdict->text, sizeof verdict->text, verdict->problems[k].text);
    }
    if (path->echo_received == path->echo_sent) {
        char ok[ZUDIAG_QUALITY_PROBLEM_TEXT_SIZE];
        std::snprintf(ok, sizeof ok,
                      "No loss: all %d echo probes to the server were answered (loss above "
                      "%.1f %% is ruled out).",
                      path->echo_sent, verdict->ci_high);
        append_text(verdict->text, sizeof verdict->text, ok);
    }
}

} // namespace

// Expects stats zeroed before the first call. Keeps timed <= received <= sent: an answer without a
// time lowers the loss but leaves the round trip figures alone.
void zudiag_quality_add(zudiag_quality_stats *stats, bool answered, double ms) {
    ++stats->sent;
    if (!answered) {
        return;
    }
    ++stats->received;
    if (ms < 0) {
        return;
    }
    // The timed == 0 test lets the first round trip set both ends; without it a zeroed best_ms
    // would stay 0.
    if (stats->timed == 0 || ms < stats->best_ms) {
        stats->best_ms = ms;
    }
    if (stats->timed == 0 || ms > stats->worst_ms) {
        stats->worst_ms = ms;
    }
    ++stats->timed;
    // The sum and the sum of squares are all the mean and deviation need, so no single round trips
    // are kept.
    stats->sum_ms += ms;
    stats->sum_sq_ms += ms * ms;
}

double zudiag_quality_mean_ms(const zudiag_quality_stats *stats) {
    return stats->timed > 0 ? stats->sum_ms / stats->timed : 0.0;
}

double zudiag_quality_stdev_ms(const zudiag_quality_stats *stats) {
    if (stats->timed < 2) {
        return 0.0;
    }
    const double mean = zudiag_quality_mean_ms(stats);
    // Mean of the squares minus square of the mean, divided by the count and not by count - 1.
    // Round trips of 10 and 14 ms give 296 / 2 - 144 = 4, a deviation of 2 ms. Rounding can push
    // equal values slightly below zero, hence the test before the root.
    const double variance = stats->sum_sq_ms / stats->timed - mean * mean;
    return variance > 0 ? std::sqrt(variance) : 0.0;
}

zudiag_quality_interval zudiag_quality_wilson(int lost_count, int sent) {
    if (sent <= 0) {
        return {0.0, 1.0};
    }
    // Clamping keeps p within 0..1, so p * (1 - p) under the root below cannot be negative.
    if (lost_count < 0) {
        lost_count = 0;
    }
    if (lost_count > sent) {
        lost_count = sent;
    }
    const double n = sent;
    const double p = lost_count / n;
    const double z2 = kZ * kZ;
    const double denominator = 1.0 + z2 / n;
    // The centre is pulled from p towards one half, more strongly for small n, so no loss at all
    // still leaves an upper bound above zero: 0 of 40 gives about 0 to 0.088, 0 of 10 about 0 to
    // 0.28.
    const double centre = (p + z2 / (2 * n)) / denominator;
    const double half = kZ * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denominator;
    zudiag_quality_interval interval{centre - half, centre + half};
    // Exact ends where the count is at an end (rounding would leave 1e-17).
    if (lost_count == 0 || interval.low < 0) {
        interval.low = 0.0;
    }
    if (lost_count == sent || interval.high > 1) {
        interval.high = 1.0;
    }
    return interval;
}

void zudiag_quality_summarise(const zudiag_quality_echo *echoes, int count, int window_seconds,
                              zudiag_quality_summary *summary) {
    std::memset(summary, 0, sizeof *summary);
    double sorted[512];
    int answered = 0;
    double jitter_sum = 0;
    int jitter_pairs = 0;
    // Negative means no answer seen yet. A lost probe does not reset it, so jitter spans gaps: 10
    // ms, lost, 16 ms, 12 ms gives (6 + 4) / 2 = 5 ms.
    double previous = -1;
    for (int i = 0; i < count; ++i) {
        ++summary->sent;
        const double ms = echoes[i].ms;
        if (ms < 0) {
            continue;
        }
        ++summary->received;
        // Only the first 512 answers enter the ranks, best and worst; later ones still count in
        // received and in the jitter.
        if (answered < static_cast<int>(sizeof sorted / sizeof sorted[0])) {
            sorted[answered++] = ms;
        }
        if (previous >= 0) {
            jitter_sum += std::fabs(ms - previous);
            ++jitter_pairs;
        }
        previous = ms;
    }
    if (answered > 0) {
        std::sort(sorted, sorted + answered);
        const auto rank = [&](double q) {
            // Nearest rank, without interpolation: with 10 answers p50 is the fifth smallest
            // (ceil(5) - 1 = index 4) and p95 the largest (ceil(9.5) - 1 = index 9).
            int at = static_cast<int>(std::ceil(q * answered)) - 1;
            return sorted[at < 0 ? 0 : (at >= answered ? answered - 1 : at)];
        };
        summary->best_ms = sorted[0];
        summary->p50_ms = rank(0.50);
        summary->p95_ms = rank(0.95);
        summary->worst_ms = sorted[answered - 1];
        summary->jitter_ms = jitter_pairs > 0 ? jitter_sum / jitter_pairs : 0.0;
    }
    int seconds = window_seconds < 0 ? 0 : window_seconds;
    // Probes that went out late (many addresses at once, a slow ping child)
    // still belong to the series: it runs to the second of the last one sent.
    for (int i = 0; i < count; ++i) {
        if (echoes[i].offset_ns >= 0) {
            const int64_t second = echoes[i].offset_ns / 1000000000LL;
            if (second >= seconds) {
                // A probe sent at 12.3 s in a 10 s window falls in second 12, so the series grows
                // to 13 entries. The cap is checked in 64 bits before the cast to int.
                seconds = second < ZUDIAG_QUALITY_MAX_SERIES ? static_cast<int>(second) + 1
                                                             : ZUDIAG_QUALITY_MAX_SERIES;
            }
        }
    }
    // The window itself may be longer than the cap, and series_ms has no room beyond it.
    if (seconds > ZUDIAG_QUALITY_MAX_SERIES) {
        seconds = ZUDIAG_QUALITY_MAX_SERIES;
    }
    summary->series_count = seconds;
    for (int s = 0; s < seconds; ++s) {
        double sum = 0;
        int n = 0;
        for (int i = 0; i < count; ++i) {
            if (echoes[i].ms >= 0 && echoes[i].offset_ns / 1000000000LL == s) {
                sum += echoes[i].ms;
                ++n;
            }
        }
        summary->series_ms[s] = n > 0 ? sum / n : -1.0;
    }
}

const char *zudiag_quality_kind_name(int kind) {
    switch (kind) {
    case ZUDIAG_QUALITY_UNREACHABLE:
        return "unreachable";
    case ZUDIAG_QUALITY_SILENT:
        return "silent";
    case ZUDIAG_QUALITY_LOSS:
        return "loss";
    case ZUDIAG_QUALITY_SPIKES:
        return "spikes";
    case ZUDIAG_QUALITY_OK:
        return "ok";
    default:
        return "not_measured";
    }
}

zudiag_quality_spread zudiag_quality_spread_of(const double *ms, int count) {
    zudiag_quality_spread spread{};
    double sorted[512];
    int n = 0;
    for (int i = 0;
         i < count && ms != nullptr && n < static_cast<int>(sizeof sorted / sizeof sorted[0]);
         ++i) {
        if (ms[i] >= 0 && std::isfinite(ms[i])) {
            sorted[n++] = ms[i];
        }
    }
    spread.probes = n;
    if (n == 0) {
        return spread;
    }
    std::sort(sorted, sorted + n);
    const auto rank = [&](double q) {
        const int at = static_cast<int>(std::ceil(q * n)) - 1;
        return sorted[at < 0 ? 0 : (at >= n ? n - 1 : at)];
    };
    spread.p50_ms = rank(0.50);
    spread.p95_ms = rank(0.95);
    spread.worst_ms = sorted[n - 1];
    for (int i = 0; i < n; ++i) {
        spread.slow += sorted[i] > spread.p50_ms + ZUDIAG_QUALITY_SPIKE_SLOW_MS ? 1 : 0;
    }
    return spread;
}

bool zudiag_quality_spiky(const zudiag_quality_spread &spread) {
    const double half_median = spread.p50_ms / 2;
    const double margin =
        half_median > ZUDIAG_QUALITY_SPIKE_SPREAD_MS ? half_median : ZUDIAG_QUALITY_SPIKE_SPREAD_MS;
    return spread.probes > 0 && spread.p95_ms - spread.p50_ms > margin &&
           spread.slow >= ZUDIAG_QUALITY_SPIKE_MIN_SLOW;
}

void zudiag_quality_judge(const zudiag_quality_path *path, zudiag_quality_verdict *verdict) {
    std::memset(verdict, 0, sizeof *verdict);
    char *text = verdict->text;
    const size_t size = sizeof verdict->text;
    if (!path->started) {
        verdict->kind = ZUDIAG_QUALITY_NOT_MEASURED;
        std::snprintf(text, size,
                      "Not measured: the traceroute's time ran out before this address's turn.");
        return;
    }
    const bool destination_known = path->end_ttl > 0 && path->echo_sent > 0;
    const zudiag_quality_interval destination =
        zudiag_quality_wilson(path->echo_sent - path->echo_received, path->echo_sent);
    if (destination_known) {
        verdict->has_loss = 1;
        verdict->loss_percent =
            100.0 * (path->echo_sent - path->echo_received) / static_cast<double>(path->echo_sent);
        verdict->ci_low = 100.0 * destination.low;
        verdict->ci_high = 100.0 * destination.high;
    }

    if (path->unreachable > 0) {
        verdict->kind = ZUDIAG_QUALITY_UNREACHABLE;
        verdict->from_hop = path->unreachable;
        std::snprintf(text, size, "Hop %d (%s) reports the server unreachable.", path->unreachable,
                      ip_or_star(path->hops[path->unreachable - 1]));
    } else if (path->end_ttl <= 0) {
        verdict->kind = ZUDIAG_QUALITY_SILENT;
        const int last = last_answering(path, ZUDIAG_TRACERT_MAX_TTL + 1);
        verdict->from_hop = last + 1 <= ZUDIAG_TRACERT_MAX_TTL ? last + 1 : ZUDIAG_TRACERT_MAX_TTL;
        if (last == 0) {
            std::snprintf(text, size,
                          "Nothing on the path answered, not even the first router, and the "
                          "server did not answer either.");
        } else {
            std::snprintf(text, size,
                          "The server did not answer; the path goes silent after hop %d (%s).",
                          last, ip_or_star(path->hops[last - 1]));
        }
    } else if (path->echo_sent < ZUDIAG_QUALITY_MIN_PROBES) {
        verdict->kind = ZUDIAG_QUALITY_NOT_MEASURED;
        verdict->has_loss = 0;
        std::snprintf(text, size,
                      "The server answers, but only %d echo probes were sent, too few to tell "
                      "its loss.",
                      path->echo_sent);
    } else {
        judge_measured(path, destination, verdict);
    }
    mark_limits(path, verdict, destination_known && path->echo_sent >= ZUDIAG_QUALITY_MIN_PROBES,
                destination);
}
