// The store of kept reports on macOS: the user's Application Support folder.
#include "report/kept_store.h"

#include <cstdio>
#include <cstdlib>

int zudiag_kept_state_base(char *out, size_t size) {
    const char *home = getenv("HOME");
    if (out == nullptr || size == 0 || home == nullptr || home[0] != '/') {
        return -1;
    }
    int written = snprintf(out, size, "%s/Library/Application Support", home);
    return written >= 0 && (size_t)written < size ? 0 : -1;
}
