// Run progress: the overall percentage and the text line, paced so that a busy
// loop never floods the renderer, and the player's Cancel.
#include "frame/progress.h"

#include "frame/stop_signals.h"
#include "frame/utf8_text.h"

#include <cstdio>
#include <cstring>

// The traceroute takes most of a run; the upload comes next.
const int g_zudiagProgressWeights[ZUDIAG_PROGRESS_STEP_COUNT] = {
    4,  // network-test document
    70, // traceroute
    2,  // game logs
    2,  // launcher logs
    6,  // public-address lookup
    4,  // packing
    12, // upload
};

namespace {

constexpr const char *kStepTexts[ZUDIAG_PROGRESS_STEP_COUNT] = {
    "Fetching the list of game servers",
    "Tracing the routes to the game servers",
    "Collecting the game logs",
    "Collecting the launcher logs",
    "Looking up your public address",
    "Packing the report",
    "Uploading the report",
};

struct progress_state {
    const zudiag_progress_renderer *renderer = nullptr;
    zudiag_clock_ms_fn clock = zudiag_clock_ms;
    bool active = false;
    int cancelled = 0;
    int percent = 0;
    char text[ZUDIAG_PROGRESS_TEXT_MAX + 1] = "";
    bool pending = false; // percent or text not shown yet
    int64_t lastShow = 0;
    int64_t lastPoll = 0;
};

progress_state g_progress;

// Copies text as one line: control characters become spaces, and a text that
// is too long is cut before a UTF-8 sequence, never inside one.
void copy_line(char *out, const char *text) {
    size_t n = strlen(text);
    if (n > ZUDIAG_PROGRESS_TEXT_MAX) {
        n = zudiag_utf8_cut(std::string_view(text, n), ZUDIAG_PROGRESS_TEXT_MAX);
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        out[i] = c < 0x20 || c == 0x7F ? ' ' : (char)c;
    }
    out[n] = '\0';
}

// Looks at Cancel and shows what is pending, each no more often than its interval.
void tick() {
    const int64_t now = g_progress.clock();
    if (!g_progress.cancelled && now - g_progress.lastPoll >= ZUDIAG_PROGRESS_POLL_INTERVAL_MS) {
        g_progress.lastPoll = now;
        if (g_progress.renderer->poll_cancelled() != 0) {
            g_progress.cancelled = 1;
        }
    }
    if (g_progress.pending && !g_progress.cancelled &&
        now - g_progress.lastShow >= ZUDIAG_PROGRESS_SHOW_INTERVAL_MS) {
        if (g_progress.renderer->show(g_progress.percent, g_progress.text)) {
            g_progress.pending = false;
        }
        // A refused update waits for the next interval, too.
        g_progress.lastShow = now;
    }
}

void format_size(uint64_t bytes, char *out, size_t size) {
    if (bytes < 1024) {
        snprintf(out, size, "%llu bytes", (unsigned long long)bytes);
    } else if (bytes < 1024 * 1024) {
        snprintf(out, size, "%.1f KB", (double)bytes / 1024.0);
    } else {
        snprintf(out, size, "%.1f MB", (double)bytes / (1024.0 * 1024.0));
    }
}

} // namespace

int zudiag_progress_percent(int step, uint64_t done, uint64_t total) {
    if (step < 0 || step >= ZUDIAG_PROGRESS_STEP_COUNT) {
        return 0;
    }
    int before = 0;
    for (int i = 0; i < step; i++) {
        before += g_zudiagProgressWeights[i];
    }
    int share = 0;
    if (total != 0) {
        uint64_t part = done < total ? done : total;
        // done / total of the weight without overflow for any byte counts.
        share = (int)((long double)g_zudiagProgressWeights[step] * (long double)part /
                      (long double)total);
    }
    int percent = before + share;
    return percent > 99 ? 99 : percent;
}

void zudiag_progress_step_text(int step, uint64_t done, uint64_t total, char *out, size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (step < 0 || step >= ZUDIAG_PROGRESS_STEP_COUNT) {
        out[0] = '\0';
        return;
    }
    if (step == ZUDIAG_PROGRESS_UPLOAD) {
        zudiag_progress_sized_text(kStepTexts[step], done, total, out, size);
        return;
    }
    snprintf(out, size, "%s", kStepTexts[step]);
}

void zudiag_progress_sized_text(const char *label, uint64_t done, uint64_t total, char *out,
                                size_t size) {
    if (out == nullptr || size == 0) {
        return;
    }
    if (total == 0) {
        snprintf(out, size, "%s", label);
        return;
    }
    char sent[32];
    char whole[32];
    format_size(done < total ? done : total, sent, sizeof sent);
    format_size(total, whole, sizeof whole);
    snprintf(out, size, "%s (%s of %s)", label, sent, whole);
}

void zudiag_progress(int step, uint64_t done, uint64_t total, const char *text) {
    if (!g_progress.active || step < 0 || step >= ZUDIAG_PROGRESS_STEP_COUNT) {
        return;
    }
    // The bar never goes back, even when a step reports out of order.
    int percent = zudiag_progress_percent(step, done, total);
    if (percent > g_progress.percent) {
        g_progress.percent = percent;
        g_progress.pending = true;
    }
    char line[ZUDIAG_PROGRESS_TEXT_MAX + 1];
    if (text != nullptr) {
        copy_line(line, text);
    } else {
        zudiag_progress_step_text(step, done, total, line, sizeof line);
    }
    if (strcmp(line, g_progress.text) != 0) {
        memcpy(g_progress.text, line, sizeof line);
        g_progress.pending = true;
    }
    tick();
}

int zudiag_progress_cancelled() {
    if (g_progress.active) {
        tick();
    }
    // A stop signal ends the run like the player's Cancel.
    return g_progress.cancelled != 0 || zudiag_stop_signal() != 0 ? 1 : 0;
}

void zudiag_progress_start(const zudiag_progress_renderer *renderer, zudiag_clock_ms_fn clock) {
    zudiag_progress_finish();
    g_progress = progress_state{};
    if (renderer == nullptr || !renderer->open()) {
        return;
    }
    g_progress.renderer = renderer;
    g_progress.clock = clock != nullptr ? clock : zudiag_clock_ms;
    g_progress.active = true;
    g_progress.lastPoll = g_progress.clock();
    // The first update is shown at once.
    g_progress.lastShow = g_progress.lastPoll - ZUDIAG_PROGRESS_SHOW_INTERVAL_MS;
}

void zudiag_progress_finish() {
    if (!g_progress.active) {
        return;
    }
    g_progress.active = false;
    g_progress.renderer->close(g_progress.cancelled == 0 && zudiag_stop_signal() == 0);
    g_progress.renderer = nullptr;
}

void zudiag_progress_clear_line() {
    if (g_progress.active && g_progress.renderer->clear_line != nullptr) {
        g_progress.renderer->clear_line();
        g_progress.pending = true;
    }
}
