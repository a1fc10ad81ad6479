// Run progress. Nothing is shown yet: every report is dropped.
#include "frame/progress.h"

void zudiag_progress(int step, uint64_t done, uint64_t total, const char *text) {
    (void)step;
    (void)done;
    (void)total;
    (void)text;
}

int zudiag_progress_cancelled() {
    return 0;
}
