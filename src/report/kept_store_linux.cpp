// The store of kept reports on Linux: the state folder of the XDG base
// directory convention.
#include "report/kept_store.h"

#include <cstdlib>

int zudiag_kept_state_base(char *out, size_t size) {
    return zudiag_kept_state_base_from(getenv("XDG_STATE_HOME"), getenv("HOME"), out, size);
}
