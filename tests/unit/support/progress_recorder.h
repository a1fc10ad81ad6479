// The run's progress for the tests of the parts that report it: a renderer
// that records every update shown and answers the looks at Cancel as the test
// says (at once, or as soon as a line beginning with cancelAt is shown). Its
// clock lets every update and look through. While it lives the progress is
// shown through it; on leaving, the progress is finished and the cancel
// cleared.
#pragma once

#include "frame/progress.h"

#include <cstdint>
#include <string>
#include <vector>

struct QdtProgressRecorder {
    struct Shown {
        int percent;
        std::string text;
        bool operator==(const Shown &other) const {
            return percent == other.percent && text == other.text;
        }
    };
    static inline std::vector<Shown> shown;
    static inline int cancelled = 0;
    static inline std::string cancelAt;
    static inline int64_t now = 0;
    static inline const zudiag_progress_renderer renderer = {
        [] { return true; },
        [](int percent, const char *text) {
            shown.push_back({percent, text});
            if (!cancelAt.empty() && std::string(text).rfind(cancelAt, 0) == 0) {
                cancelled = 1;
            }
            return true;
        },
        [] { return cancelled; },
        nullptr,
        [](bool) {},
    };

    QdtProgressRecorder() {
        shown.clear();
        cancelled = 0;
        cancelAt.clear();
        // A second passes between any two looks: pacing holds nothing back.
        zudiag_progress_start(&renderer, clock);
    }
    ~QdtProgressRecorder() {
        zudiag_progress_finish();
        zudiag_progress_start(nullptr);
    }
    static int64_t clock() {
        return now += 1000;
    }
    QdtProgressRecorder(const QdtProgressRecorder &) = delete;
    QdtProgressRecorder &operator=(const QdtProgressRecorder &) = delete;
};
