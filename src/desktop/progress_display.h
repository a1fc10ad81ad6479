// The run's progress on this platform's desktop.
#pragma once

#include "frame/progress.h"
#include "frame/runtime_args.h"

// The desktop's progress display: a progress window in a graphical session,
// one line on standard error when that is a terminal (and -verbose does not
// write the log to the same terminal), or nothing.
const zudiag_progress_renderer *
zudiag_desktop_progress_renderer(const zudiag_runtime_args &options);
