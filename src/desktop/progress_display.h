// The run's progress on this platform's desktop.
#pragma once

#include "frame/progress.h"

// The desktop's progress display: a progress window in a graphical session,
// one line on standard error when that is a terminal (and the diagnostic
// log's echo, -verbose, does not write to the same terminal), or nothing.
const zudiag_progress_renderer *zudiag_desktop_progress_renderer();
