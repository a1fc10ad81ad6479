// The report document and the collector registry.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// A collector fills the empty object it is given and returns 0 or a failure code.
typedef int32_t (*zudiag_collector_fn)(cJSON *result);

constexpr int ZUDIAG_MAX_COLLECTORS = 32;

extern cJSON *g_payload;                    // root
extern cJSON *g_platformInformationPayload; // "platform"
extern cJSON *g_diagnosticsPayload;         // "results"
extern cJSON *g_failurePayload;             // "errors"

extern zudiag_collector_fn g_slotPfn[ZUDIAG_MAX_COLLECTORS];
extern const char *g_slotName[ZUDIAG_MAX_COLLECTORS];
extern int g_nextSlot;

// Platform facts written into "platform".
extern const char *const g_zudiagPlatformTarget;
extern const char *const g_zudiagPlatformArchitecture;
extern const char *const g_zudiagPlatformCompiler;

// When the run started (zudiag_init), in seconds since the epoch: the time of
// every member the report writes itself and of its event.
extern int64_t g_zudiagRunStarted;

// Starts a run: notes its start, empties the log and the registry and makes
// an empty document.
int zudiag_init();
int zudiag_comptime_platform();
void zudiag_register_collector(zudiag_collector_fn collector, const char *name);
int zudiag_collect();
// Frees the document and clears the pointers into it.
void zudiag_release_payload();
