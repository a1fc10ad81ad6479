// The player's Cancel for the tests of the parts that stop on it: the run's
// progress is shown by a renderer that shows nothing and answers the frame's
// looks at Cancel with "no" a given number of times, then with "yes". Its
// clock lets every look through (the frame otherwise looks at most every
// 50 ms). On leaving, the progress is finished and the cancel cleared.
#pragma once

#include <cstdint>

#include "frame/progress.h"

struct QdtCancelAfterLooks {
    static inline int g_looksLeft = 0;
    static inline int64_t g_now = 0;
    static inline const zudiag_progress_renderer g_renderer = {
        [] { return true; },
        [](int, const char *) { return true; },
        [] { return --g_looksLeft < 0 ? 1 : 0; },
        nullptr,
        [](bool) {},
    };

    explicit QdtCancelAfterLooks(int looks_before_cancel) {
        g_looksLeft = looks_before_cancel;
        zudiag_progress_start(&g_renderer,
                              [] { return g_now += ZUDIAG_PROGRESS_POLL_INTERVAL_MS; });
    }
    ~QdtCancelAfterLooks() {
        zudiag_progress_finish();
        zudiag_progress_start(nullptr);
    }
    QdtCancelAfterLooks(const QdtCancelAfterLooks &) = delete;
    QdtCancelAfterLooks &operator=(const QdtCancelAfterLooks &) = delete;
};
