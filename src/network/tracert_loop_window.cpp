// The sampling window's part of the loop: its streams sent, read and closed
// through the driver's stream operations, then every address's figures,
// quality and verdict.
#include "network/tracert_loop.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Carries out what the sampling window asks for and turns the outcome into JSON. The window picks
// each action; sends and closes go to the driver, and answers found by poll are matched to a probe
// and settled back into the window. stream_open and streams_open change together here, so that the
// count can be held against stream_cap. The window must be started before actions are taken from
// it, and the poll set filled before its answers are read. The figures then combine the discovery
// lists with the window's probes, address by address.
void close_stream(zudiag_tracert_loop *loop, int stream) {
    if (loop->stream_open[stream]) {
        loop->stream_ops->close(loop, stream);
        loop->stream_open[stream] = 0;
        --loop->streams_open;
    }
}

// The window's SEND: the driver's send, and what did not go out settled at
// once. Returns false when the run cannot go on.
bool send(zudiag_tracert_loop *loop, const zudiag_tracert_window_action *action, int64_t now,
          zudiag_tracert_loop_failure *failure) {
    const int stream = action->stream;
    int how = -1;
    // The cap holds back only a stream that is not open yet; an open one may go on sending when
    // the cap is reached.
    if (!loop->stream_open[stream] && loop->streams_open >= loop->stream_cap) {
        how = ZUDIAG_TRACERT_WINDOW_NOT_SENT; // no room for another stream now
    } else {
        uint8_t refused = 0;
        // Preset to the loop's time, so a driver that reports no send time of its own leaves a
        // usable one.
        int64_t sent_ns = now;
        loop->in_window = 1;
        const int sent = loop->stream_ops->send(loop, action, now, &refused, &sent_ns);
        loop->in_window = 0;
        if (sent == ZUDIAG_TRACERT_PROBE_GOING) {
            zudiag_tracert_window_sent_at(&loop->window, stream, action->index, sent_ns);
        }
        // Ends the run with the probe left unsettled; the address tells the caller where it
        // happened.
        if (sent == ZUDIAG_TRACERT_PROBE_FAILED) {
            failure->address = action->address;
            return false;
        }
        // Only the first probe that goes out opens the stream; counting later ones too would use
        // up stream_cap with streams that do not exist.
        if (sent == ZUDIAG_TRACERT_PROBE_GOING && !loop->stream_open[stream]) {
            loop->stream_open[stream] = 1;
            ++loop->streams_open;
        }
        if (sent != ZUDIAG_TRACERT_PROBE_GOING) {
            how = refused ? ZUDIAG_TRACERT_WINDOW_REFUSED : ZUDIAG_TRACERT_WINDOW_NOT_SENT;
        }
    }
    if (how >= 0) {
        // The probe is settled with no round trip (-1) and untimed, so the window does not wait
        // for an answer that cannot come.
        zudiag_tracert_window_settle(&loop->window, stream, action->index, how, -1, now, false,
                                     now);
    }
    return true;
}

// How an answer counts for its stream: an echo probe's only by its
// destination's reply, a router's only by that router's answer (one from
// another node on a path that changed under it tells nothing of the router).
int answer_kind(const zudiag_tracert_loop *loop, int stream,
                const zudiag_tracert_stream_answer &answer) {
    if (zudiag_tracert_window_is_echo_stream(stream)) {
        return answer.from_destination ? ZUDIAG_TRACERT_WINDOW_GOT_ANSWER
                                       : ZUDIAG_TRACERT_WINDOW_GOT_OTHER;
    }
    const zudiag_tracert_window_router *router =
        &loop->window.routers[zudiag_tracert_window_stream_router(stream)];
    // The address texts must be equal, and a reply from the destination counts as other even if
    // its address matches the router's.
    return !answer.from_destination && std::strcmp(router->ip, answer.ip) == 0
               ? ZUDIAG_TRACERT_WINDOW_GOT_ANSWER
               : ZUDIAG_TRACERT_WINDOW_GOT_OTHER;
}

void read_stream(zudiag_tracert_loop *loop, int stream, short revents, int64_t now) {
    zudiag_tracert_stream_answer answers[ZUDIAG_TRACERT_LOOP_STREAM_ANSWERS];
    const int n = loop->stream_ops->read(loop, stream, revents, now, answers,
                                         ZUDIAG_TRACERT_LOOP_STREAM_ANSWERS);
    for (int k = 0; k < n; ++k) {
        const zudiag_tracert_stream_answer &answer = answers[k];
        // A negative index means the driver could not tell which probe was answered, as when a
        // ping line has no icmp_seq; the oldest probe still out is taken for it.
        const int index = answer.index >= 0
                              ? answer.index
                              : zudiag_tracert_window_oldest_out(&loop->window, stream);
        zudiag_tracert_window_settle(&loop->window, stream, index,
                                     answer_kind(loop, stream, answer), answer.ms,
                                     answer.received_ns, answer.timed != 0, now);
    }
}

// ---- Figures, quality and verdicts ---------------------------------------------------

// Round trips of one hop beside the figures, for the spread of delay.
constexpr int kHopDelaysMost =
    ZUDIAG_TRACERT_SCHEDULE_MAX_ADDRESSES + ZUDIAG_TRACERT_WINDOW_STREAM_PROBES;

// Allocated once and reused for each address. A path's echo_ms and delays point into it, so a path
// is valid only until the next address is worked on.
struct figures_scratch {
    double delays[ZUDIAG_TRACERT_MAX_TTL][kHopDelaysMost];
    double echo_ms[ZUDIAG_TRACERT_WINDOW_STREAM_PROBES];
    zudiag_quality_echo echoes[ZUDIAG_TRACERT_WINDOW_STREAM_PROBES];
};

// The round trips of router r: discovery's answers on every list that
// crosses it, and the window's answers (timed or not). Returns their number.
int router_delays(const zudiag_tracert_loop *loop, int r, double *out) {
    const zudiag_tracert_window_router *router = &loop->window.routers[r];
    int n = 0;
    for (int i = 0; i < loop->schedule.count; ++i) {
        const zudiag_tracert_address *a = &loop->schedule.addresses[i];
        // Only lists that started and finished count, and only those of the router's family.
        if (a->state != ZUDIAG_TRACERT_ADDRESS_FINISHED || !a->started ||
            a->family != router->family) {
            continue;
        }
        for (int ttl = 1; ttl <= a->length && n < kHopDelaysMost; ++ttl) {
            const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
            const double ms = zudiag_tracert_window_ms_of(hop->recorded);
            // A destination's answer is left out even at the same address, and so is an answer
            // with a negative round trip.
            if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && !hop->by_destination && ms >= 0 &&
                std::strcmp(hop->recorded.ip, router->ip) == 0) {
                out[n++] = ms;
            }
        }
    }
    const zudiag_tracert_window_stream *s =
        &loop->window.streams[zudiag_tracert_window_router_stream(r)];
    // Discovery's round trips are already in out, so when the room runs out it is the window's
    // later ones that are dropped.
    for (int k = 0; k < s->sent && n < kHopDelaysMost; ++k) {
        if (s->probes[k].state == ZUDIAG_TRACERT_WINDOW_ANSWERED) {
            out[n++] = s->probes[k].ms;
        }
    }
    return n;
}

// The figures of hop ttl of address a: a router's own, the destination's
// (discovery's answer and the window's settled echo probes, `echoes`), or a
// "*" hop's probes; its round trips into delays.
zudiag_quality_stats hop_figures(const zudiag_tracert_loop *loop, int index, int ttl,
                                 const zudiag_quality_echo *echoes, int echo_count, double *delays,
                                 int *delay_count) {
    const zudiag_tracert_address *a = &loop->schedule.addresses[index];
    const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
    zudiag_quality_stats stats{};
    *delay_count = 0;
    // A router's figures are kept once per router, so addresses whose paths share it report the
    // same numbers.
    if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && !hop->by_destination) {
        const int r = zudiag_tracert_window_router_of(&loop->window, hop->recorded.ip);
        // A router the window does not know falls through to the figures of this list's own
        // probes.
        if (r >= 0) {
            *delay_count = router_delays(loop, r, delays);
            return loop->window.routers[r].stats;
        }
    }
    zudiag_tracert_window_add_discovery(&stats, *hop);
    const double ms = zudiag_tracert_window_ms_of(hop->recorded);
    if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && ms >= 0) {
        delays[(*delay_count)++] = ms;
    }
    // An answered echo probe always has its round trip (>= 0), a lost one -1.
    for (int k = 0; k < echo_count && hop->by_destination; ++k) {
        const bool answered = echoes[k].ms >= 0;
        // Lost echoes are added as well, since the loss figure needs them; only answered ones give
        // a delay.
        zudiag_quality_add(&stats, answered, echoes[k].ms);
        if (answered && *delay_count < kHopDelaysMost) {
            delays[(*delay_count)++] = echoes[k].ms;
        }
    }
    return stats;
}

// The path as the verdict reads it, its hops' round trips in scratch.
void path_of(const zudiag_tracert_loop *loop, int i, figures_scratch *scratch, int echo_count,
             zudiag_quality_path *path) {
    const zudiag_tracert_address *a = &loop->schedule.addresses[i];
    *path = {};
    path->started = a->started;
    // A length of 0 keeps the hop loop below from reading hops of an address that was not started.
    path->length = a->started ? a->length : 0;
    for (int k = 0; k < echo_count; ++k) {
        ++path->echo_sent;
        if (scratch->echoes[k].ms >= 0) {
            // Packs the answered round trips together in their order: echoes of 12, -1 and 15 ms
            // give echo_sent 3, echo_received 2 and echo_ms 12, 15.
            scratch->echo_ms[path->echo_received++] = scratch->echoes[k].ms;
        }
    }
    path->echo_ms = scratch->echo_ms;
    path->echo_ms_count = path->echo_received;
    for (int ttl = 1; ttl <= path->length; ++ttl) {
        const zudiag_tracert_hop *hop = &a->hops[ttl - 1];
        zudiag_quality_hop *out = &path->hops[ttl - 1];
        out->ip = hop->recorded.ip;
        int count = 0;
        // Each hop limit has its own row of delays, because the judge reads all hops together
        // after this loop.
        out->stats = hop_figures(loop, i, ttl, scratch->echoes, echo_count,
                                 scratch->delays[ttl - 1], &count);
        out->delays = scratch->delays[ttl - 1];
        out->delay_count = count;
        // Both marks keep the first hop that sets them, with 0 for none: if the destination ends
        // the list at 7 and again at 8, end_ttl stays 7.
        if (hop->state == ZUDIAG_TRACERT_HOP_ANSWERED && hop->ends_list) {
            if (hop->by_destination) {
                path->end_ttl = path->end_ttl == 0 ? ttl : path->end_ttl;
            } else if (path->unreachable == 0) {
                path->unreachable = ttl;
            }
        }
    }
}

// Writes one address's figures; false when an object could not be completed.
bool write_address(zudiag_tracert_loop *loop, int i, figures_scratch *scratch) {
    cJSON *object = loop->address_objects[i];
    // Must come before path_of, which reads the echoes from scratch.
    const int echo_count = zudiag_tracert_window_echoes_of(&loop->window, i, scratch->echoes);
    zudiag_quality_path path;
    path_of(loop, i, scratch, echo_count, &path);
    zudiag_quality_verdict verdict;
    // Judged before anything is written, because each hop's figures carry the verdict's limits
    // flag for that hop.
    zudiag_quality_judge(&path, &verdict);
    // The hop objects are walked in step with ttl, so the first child must be hop 1, the next hop
    // 2, and so on. Without a traceroute object the hops are skipped but the verdict is still
    // written.
    cJSON *hop_object = loop->traceroutes[i] != nullptr ? loop->traceroutes[i]->child : nullptr;
    for (int ttl = 1; ttl <= path.length && hop_object != nullptr;
         ++ttl, hop_object = hop_object->next) {
        if (zudiag_tracert_layout_add_hop_figures(hop_object, &path.hops[ttl - 1].stats,
                                                  verdict.limits[ttl - 1] != 0) != 0) {
            return false;
        }
    }
    // An address without echo probes gets no quality object, only its verdict.
    if (path.echo_sent > 0) {
        zudiag_quality_summary summary;
        zudiag_quality_summarise(scratch->echoes, echo_count, loop->window.config.seconds,
                                 &summary);
        if (zudiag_tracert_layout_add_quality(object, &summary) != 0) {
            return false;
        }
    }
    return zudiag_tracert_layout_add_verdict(object, &verdict) == 0;
}

} // namespace

void zudiag_tracert_loop_window_start(zudiag_tracert_loop *loop, int64_t now_ns) {
    zudiag_tracert_window_init(&loop->window, loop->schedule.count, &loop->window_config, now_ns);
}

// Carries out actions until the window is done, asks to wait, or turn probes were handled. False
// means only that a send failed for good; otherwise over and wait_ns tell the caller what to do
// next.
bool zudiag_tracert_loop_window_sends(zudiag_tracert_loop *loop, int64_t now, int turn,
                                      int64_t *wait_ns, bool *over,
                                      zudiag_tracert_loop_failure *failure) {
    *over = false;
    *wait_ns = ZUDIAG_TRACERT_LOOP_WAIT_NS;
    for (int sent_now = 0;;) {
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
        if (kind == ZUDIAG_TRACERT_WINDOW_CLOSE) {
            // A close does not count towards turn, and it frees a place under stream_cap for a
            // send that follows in the same call.
            close_stream(loop, action.stream);
            continue;
        }
        if (!send(loop, &action, now, failure)) {
            return false;
        }
        // Probes that were refused or not sent count too, which bounds the work of one call: with
        // turn 3, the third send returns whatever became of it.
        if (++sent_now >= turn) {
            *wait_ns = 0; // more may be due: after a look at the answers
            return true;
        }
    }
}

// Appends the open streams to the poll set from position first on, behind the entries already
// there, and returns the new length.
int zudiag_tracert_loop_poll_streams(zudiag_tracert_loop *loop, int first) {
    int polled = first;
    for (int stream = 0; stream < ZUDIAG_TRACERT_WINDOW_MAX_STREAMS && loop->streams_open > 0;
         ++stream) {
        // When the poll set is full, the remaining streams are left out of this round.
        if (!loop->stream_open[stream] || polled >= ZUDIAG_TRACERT_LOOP_MAX_POLLED) {
            continue;
        }
        short events = 0;
        const int fd = loop->stream_ops->descriptor(loop, stream, &events);
        // An open stream may have nothing to poll, such as a ping child whose output has ended.
        if (fd < 0) {
            continue;
        }
        loop->poll_set[polled] = {fd, events, 0};
        // The -1 marks the entry as a stream's; the reading of answers tells streams from probe
        // slots by it.
        loop->poll_slot[polled] = -1;
        loop->poll_stream[polled] = static_cast<int16_t>(stream);
        ++polled;
    }
    return polled;
}

void zudiag_tracert_loop_stream_answers(zudiag_tracert_loop *loop, int polled, int64_t now) {
    for (int k = 0; k < polled; ++k) {
        if (loop->poll_slot[k] < 0 && loop->poll_set[k].revents != 0) {
            const int stream = loop->poll_stream[k];
            // A stream may have been closed since the poll set was filled; its entry is then stale
            // and must not reach the driver.
            if (loop->stream_open[stream]) {
                read_stream(loop, stream, loop->poll_set[k].revents, now);
            }
        }
    }
}

void zudiag_tracert_loop_close_streams(zudiag_tracert_loop *loop) {
    // close_stream lowers streams_open, so the loop stops once the last open stream is closed.
    for (int stream = 0; stream < ZUDIAG_TRACERT_WINDOW_MAX_STREAMS && loop->streams_open > 0;
         ++stream) {
        close_stream(loop, stream);
    }
}

// Returns the index of the first address whose figures could not be written, or -1 when none
// failed.
int zudiag_tracert_loop_write_figures(zudiag_tracert_loop *loop) {
    std::unique_ptr<figures_scratch> scratch(new (std::nothrow) figures_scratch());
    for (int i = 0; i < loop->schedule.count; ++i) {
        if (loop->address_objects[i] == nullptr) {
            continue;
        }
        // Failed scratch memory is reported here, as a failure of the first address that has an
        // object.
        if (!scratch || !write_address(loop, i, scratch.get())) {
            return i;
        }
    }
    return -1;
}
