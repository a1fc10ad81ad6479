// The closing line of a run (see run_end.h).
#include "frame/run_end.h"

#include "frame/progress.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool g_told = false;

} // namespace

void zudiag_run_end(const char *format, ...) {
    // The run is ending: its progress display closes first.
    zudiag_progress_finish();
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
    g_told = true;
}

bool zudiag_run_end_told() {
    return g_told;
}

void zudiag_run_end_reset() {
    g_told = false;
}
