// The one monotonic clock of both programs: it never goes back and does not
// follow changes of the wall time, so deadlines, pacing and durations hold.
#pragma once

#include <cstdint>

// Nanoseconds of the monotonic clock, or -1 when it cannot be read.
int64_t zudiag_clock_ns();

// Milliseconds of the monotonic clock, or -1 when it cannot be read.
int64_t zudiag_clock_ms();

// A clock in milliseconds, for the parts that take theirs as a parameter.
using zudiag_clock_ms_fn = int64_t (*)();
