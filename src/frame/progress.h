// Run progress: the collectors and the sender say what they are doing, and
// the platform's desktop layer shows it (a progress window, one terminal
// line, or nothing with -silent).
#pragma once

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

// 1 once the player has cancelled the run in the progress window, else 0.
// Cheap enough for every wait loop; a cancelled run stops its children and
// ends like a refused consent.
int zudiag_progress_cancelled();
