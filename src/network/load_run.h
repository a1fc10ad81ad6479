// The measurement of latency under load, after the traceroute's sampling
// window, when the network-test document asks for it ("LoadTest"): about
// 2 s of echo probes on an idle line, then the download, then the upload
// (load_test.h has the rules, load_probes.h the probes, transport's
// load_transfers.h the transfers). The progress line counts down
// ("Measuring the connection under load, 12 s left"); Cancel and the stop
// signals end it at once.
#pragma once

#include <cjson/cJSON.h>

constexpr int ZUDIAG_LOAD_CANCELLED = 1;

// Measures when document (the network-test document in use; may be null)
// asks for it, and adds "load" to tracert, a filled tracert.json (its root
// object; its sampling window's medians choose the servers probed, its
// "driver" the probes). Returns 0, also when nothing was asked (nothing is
// added) or the measurement failed (its "error" says why), or
// ZUDIAG_LOAD_CANCELLED when the player cancelled (nothing is added).
int zudiag_load_test_after_window(cJSON *tracert, const cJSON *document);
