// The unsent-report store on Linux: the state folder of the XDG base
// directory convention.
#include "report/unsent_store.h"

#include <cstdlib>

int zudiag_unsent_state_base(char *out, size_t size) {
    return zudiag_unsent_state_base_from(getenv("XDG_STATE_HOME"), getenv("HOME"), out, size);
}
