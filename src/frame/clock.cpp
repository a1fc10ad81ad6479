// The monotonic clock (see clock.h).
#include "frame/clock.h"

#include <ctime>

int64_t zudiag_clock_ns() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return -1;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

int64_t zudiag_clock_ms() {
    const int64_t ns = zudiag_clock_ns();
    // Dividing -1 by 1000000 would give 0, a valid-looking time, so failure is passed on
    // separately.
    return ns < 0 ? -1 : ns / 1000000;
}
