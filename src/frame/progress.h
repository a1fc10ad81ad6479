// Run progress: the collectors and the sender say what they are doing, and
// the platform's desktop layer shows it (a progress window, one terminal
// line, or nothing with -silent).
#pragma once

#include "frame/clock.h"

#include <cstddef>
#include <cstdint>

// The steps of a run, in the order they happen.
enum zudiag_progress_step : int {
    ZUDIAG_PROGRESS_NETWORK_TEST = 0, // the network-test document
    ZUDIAG_PROGRESS_TRACEROUTE,       // one unit per address traced
    ZUDIAG_PROGRESS_GAME_LOGS,
    ZUDIAG_PROGRESS_LAUNCHER_LOGS,
    ZUDIAG_PROGRESS_PUBLIC_ADDRESS,
    ZUDIAG_PROGRESS_PACKING,
    ZUDIAG_PROGRESS_UPLOAD, // bytes sent of the body
    ZUDIAG_PROGRESS_STEP_COUNT
};

// Reports that step has done units of total (total 0: not known yet), with
// one line of text for the player (null: the step's own line). Cheap, and
// does nothing while no progress is shown.
void zudiag_progress(int step, uint64_t done, uint64_t total, const char *text);

// 1 once the player has cancelled the run in the progress window, or a stop
// signal arrived (frame/stop_signals.h), else 0. Cheap enough for every wait
// loop; a cancelled run stops its children and ends like a refused consent.
int zudiag_progress_cancelled();

// What shows the progress; the platform's desktop layer supplies one.
struct zudiag_progress_renderer {
    // Starts showing (a window, a terminal line); false when nothing can be shown.
    bool (*open)();
    // Shows the overall percentage (0 to 100) and the text line; false when it
    // could not take them now (they are offered again later).
    bool (*show)(int percent, const char *text);
    // 1 once the player asked to stop the run.
    int (*poll_cancelled)();
    // Takes the terminal line away before other output; may be null.
    void (*clear_line)();
    // Stops showing and ends whatever it started; completed is false for a
    // cancelled run.
    void (*close)(bool completed);
};

// Starts showing the run's progress with the renderer (null: nothing is shown,
// as with -silent) and clears an earlier cancel. The updates are paced by
// clock (monotonic milliseconds) until the display is finished.
void zudiag_progress_start(const zudiag_progress_renderer *renderer,
                           zudiag_clock_ms_fn clock = zudiag_clock_ms);
// Ends the display: the window closes, the terminal line ends with a newline.
// Once finished nothing is shown; the cancel, if any, stays readable.
void zudiag_progress_finish();
// Before a message on standard output or error during the run: the terminal
// line is taken away so that the message starts a line of its own; the next
// update draws it again.
void zudiag_progress_clear_line();

// The overall percentage for step having done units of total: the steps
// before it in full, this one by its share, each step weighted as listed in
// g_zudiagProgressWeights. At most 99: 100 means finished.
int zudiag_progress_percent(int step, uint64_t done, uint64_t total);
// The step's own line (the upload's with its sizes when total is known) into
// out; an unknown step gets an empty line.
void zudiag_progress_step_text(int step, uint64_t done, uint64_t total, char *out, size_t size);
// label followed by the sizes, "label (12.0 KB of 150.0 KB)", or label alone
// while total is not known (0).
void zudiag_progress_sized_text(const char *label, uint64_t done, uint64_t total, char *out,
                                size_t size);
// Weights of the steps in the overall percentage; they add up to 100.
extern const int g_zudiagProgressWeights[ZUDIAG_PROGRESS_STEP_COUNT];

// Shortest time between two updates shown, and between two looks at Cancel.
constexpr int64_t ZUDIAG_PROGRESS_SHOW_INTERVAL_MS = 100;
constexpr int64_t ZUDIAG_PROGRESS_POLL_INTERVAL_MS = 50;
// The longest text line passed to a renderer, in bytes, without its terminator.
constexpr size_t ZUDIAG_PROGRESS_TEXT_MAX = 200;
