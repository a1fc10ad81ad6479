// The closing line of a run (see run_end.h).
#include "frame/run_end.h"

#include "frame/progress.h"

#include <cstdarg>
#include <cstdio>

namespace {

void tell_line(const char *format, va_list args) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
}

} // namespace

void zudiag_tell(const char *format, ...) {
    zudiag_progress_clear_line();
    va_list args;
    va_start(args, format);
    tell_line(format, args);
    va_end(args);
}

void zudiag_run_end(const char *format, ...) {
    // The run is ending: its progress display closes first.
    zudiag_progress_finish();
    va_list args;
    va_start(args, format);
    tell_line(format, args);
    va_end(args);
}
