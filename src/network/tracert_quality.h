// Path quality: the figures of a sampling window and the verdict drawn from
// them. Pure: numbers in, numbers and one sentence out.
//
// A router's figures are its own (every path that crosses it adds to them);
// a destination's are its echo round trips over the window. The verdict of an
// address names loss only where it carries on: from the first answering hop
// whose loss every later answering hop and the destination share (within
// their 95 % Wilson intervals). A hop whose loss does not carry on limits its
// answers (a router's ICMP rate limit, not lost traffic) and is never named.
// Delay spikes (round trips that come and go well above the usual one) are
// placed the same way: from the first answering hop whose share of slow
// answers every later answering hop and the destination share; a hop whose
// slow answers later hops do not share only answers slowly itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/tracert_schedule.h"

// Echo probes of one destination over the window, spread evenly (5 a second
// over the default 20 s).
constexpr int ZUDIAG_QUALITY_ECHO_PROBES = 100;
// Fewer echo probes than this (a window cut short) tell too little to judge.
constexpr int ZUDIAG_QUALITY_MIN_PROBES = 10;
// Seconds of the per-second series, at most.
constexpr int ZUDIAG_QUALITY_MAX_SERIES = 120;
constexpr size_t ZUDIAG_QUALITY_PROBLEM_TEXT_SIZE = 256; // one problem's sentence
constexpr size_t ZUDIAG_QUALITY_TEXT_SIZE = 640;         // the verdict's: every problem's

// Delay spikes at a destination: its 95th percentile more than
// max(SPIKE_SPREAD_MS, half its median) above its median, and at least
// SPIKE_MIN_SLOW replies slow, more than SPIKE_SLOW_MS above the median.
constexpr double ZUDIAG_QUALITY_SPIKE_SPREAD_MS = 30.0;
constexpr double ZUDIAG_QUALITY_SPIKE_SLOW_MS = 50.0;
constexpr int ZUDIAG_QUALITY_SPIKE_MIN_SLOW = 3;

// Answers of one node (a router, or a destination's echo replies).
struct zudiag_quality_stats {
    int32_t sent;
    int32_t received;
    int32_t timed; // answers with a round trip (ping prints none for a router)
    double best_ms;
    double worst_ms;
    double sum_ms;
    double sum_sq_ms;
};

// One probe's outcome into the figures: answered with round trip ms (< 0:
// answered, time unknown), or lost.
void zudiag_quality_add(zudiag_quality_stats *stats, bool answered, double ms);
// Mean and standard deviation of the known round trips (0 without any).
double zudiag_quality_mean_ms(const zudiag_quality_stats *stats);
double zudiag_quality_stdev_ms(const zudiag_quality_stats *stats);

// 95 % Wilson score interval of a proportion lost of sent, as fractions
// 0..1; [0, 1] when nothing was sent.
struct zudiag_quality_interval {
    double low;
    double high;
};
zudiag_quality_interval zudiag_quality_wilson(int lost, int sent);

// A destination's echo probes over the window, in the order sent.
struct zudiag_quality_echo {
    int64_t offset_ns; // from the window's start
    double ms;         // round trip; < 0: lost
};

// Summary of a destination's echo probes.
struct zudiag_quality_summary {
    int32_t sent;
    int32_t received;
    double best_ms, p50_ms, p95_ms, worst_ms;
    double jitter_ms;     // mean difference of consecutive answered round trips
    int32_t series_count; // one value per second of the window
    double series_ms[ZUDIAG_QUALITY_MAX_SERIES]; // mean of the second; < 0: all lost
                                                 // (or none sent in it)
};

// Summarises count echo probes of a window of window_seconds; the series
// reaches further when a probe went out later than the window's end.
void zudiag_quality_summarise(const zudiag_quality_echo *echoes, int count, int window_seconds,
                              zudiag_quality_summary *summary);

// The spread of a node's round trips (nearest rank).
struct zudiag_quality_spread {
    int32_t probes; // round trips known
    double p50_ms, p95_ms, worst_ms;
    int32_t slow; // more than ZUDIAG_QUALITY_SPIKE_SLOW_MS above the median
};
zudiag_quality_spread zudiag_quality_spread_of(const double *ms, int count);
// Whether a destination's round trips show delay spikes (the rule above).
bool zudiag_quality_spiky(const zudiag_quality_spread &spread);

// Verdict kinds, worst to best as readers sort them.
constexpr int ZUDIAG_QUALITY_UNREACHABLE = 0;
constexpr int ZUDIAG_QUALITY_SILENT = 1;
constexpr int ZUDIAG_QUALITY_LOSS = 2;
constexpr int ZUDIAG_QUALITY_SPIKES = 3;
constexpr int ZUDIAG_QUALITY_NOT_MEASURED = 4;
constexpr int ZUDIAG_QUALITY_OK = 5;

// The name of a kind as tracert.json writes it ("ok", "loss", "spikes", ...).
const char *zudiag_quality_kind_name(int kind);

// One hop of an address's list as the verdict reads it.
struct zudiag_quality_hop {
    const char *ip;             // the answering node, "*" (or null) when none
    zudiag_quality_stats stats; // the node's own figures (a router's, shared by its paths)
    const double *delays;       // its round trips for the spread (a router's may be
    int32_t delay_count;        // offset by a constant when the driver cannot time them)
};

// An address's list and its destination's echo figures.
struct zudiag_quality_path {
    uint8_t started;       // 0: left out by the time budget
    int32_t length;        // hops 1..length
    int32_t end_ttl;       // hop of the destination's answer; 0 when it never answered
    int32_t unreachable;   // hop whose router said unreachable; 0 when none
    int32_t echo_sent;     // destination's echo probes of the window
    int32_t echo_received; // and their answers
    const double *echo_ms; // the answered ones' round trips
    int32_t echo_ms_count;
    zudiag_quality_hop hops[ZUDIAG_TRACERT_MAX_TTL];
};

// One thing wrong with a path that reaches its destination.
constexpr int ZUDIAG_QUALITY_MAX_PROBLEMS = 2;
struct zudiag_quality_problem {
    int32_t kind;                 // ZUDIAG_QUALITY_LOSS or ZUDIAG_QUALITY_SPIKES
    int32_t from_hop;             // where it starts (the destination's hop: not told by routers)
    zudiag_quality_spread spread; // spikes: the destination's round trips
    char text[ZUDIAG_QUALITY_PROBLEM_TEXT_SIZE]; // one plain sentence
};

struct zudiag_quality_verdict {
    int32_t kind;                           // ZUDIAG_QUALITY_*: the worst of the problems
    int32_t from_hop;                       // loss, spikes, silent, unreachable: the hop named
    uint8_t has_loss;                       // loss_percent and the interval mean something
    double loss_percent;                    // destination's echo loss
    double ci_low, ci_high;                 // its 95 % Wilson interval, in percent
    uint8_t limits[ZUDIAG_TRACERT_MAX_TTL]; // hop ttl-1 limits its answers
    int32_t problem_count;                  // loss first, then spikes
    zudiag_quality_problem problems[ZUDIAG_QUALITY_MAX_PROBLEMS];
    char text[ZUDIAG_QUALITY_TEXT_SIZE]; // plain sentences, every problem's
};

// The verdict of one address.
void zudiag_quality_judge(const zudiag_quality_path *path, zudiag_quality_verdict *verdict);
