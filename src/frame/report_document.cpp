/*
 * Builds the report as one cJSON tree and runs the registered collectors to fill it. zudiag_init
 * must come before any registration, because it empties the slots; zudiag_collect then calls the
 * collectors in the order they were registered and files each outcome under "results" or "errors".
 * The root owns the whole tree, and the three section pointers only point into it.
 */
#include "frame/report_document.h"

#include "frame/output_log.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

cJSON *g_payload = nullptr;
cJSON *g_platformInformationPayload = nullptr;
cJSON *g_diagnosticsPayload = nullptr;
cJSON *g_failurePayload = nullptr;

zudiag_collector_fn g_slotPfn[ZUDIAG_MAX_COLLECTORS];
const char *g_slotName[ZUDIAG_MAX_COLLECTORS];
int g_nextSlot = 0;

#if defined(__APPLE__)
const char *const g_zudiagPlatformTarget = "macOS";
#elif defined(__linux__)
const char *const g_zudiagPlatformTarget = "Linux";
#else
#error "unsupported target platform"
#endif

#if defined(__x86_64__) || defined(_M_X64)
const char *const g_zudiagPlatformArchitecture = "AMD64";
#elif defined(__aarch64__) || defined(_M_ARM64)
const char *const g_zudiagPlatformArchitecture = "ARM64";
#else
#error "unsupported target architecture"
#endif

const char *const g_zudiagPlatformCompiler = __VERSION__;

int64_t g_zudiagRunStarted = 0;

int zudiag_init() {
    g_zudiagRunStarted = (int64_t)time(nullptr);
    zudiag_output_reset();

    g_nextSlot = 0;
    // A null function ends the list for zudiag_collect, so the old names can stay until they are
    // overwritten.
    for (auto &slot : g_slotPfn) {
        slot = nullptr;
    }
    cJSON_InitHooks(nullptr);

    // The codes 1 to 4 tell which node could not be made; those made before it hang from the root,
    // so zudiag_release_payload frees them.
    g_payload = cJSON_CreateObject();
    if (g_payload == nullptr) {
        return 1;
    }
    g_platformInformationPayload = cJSON_AddObjectToObject(g_payload, "platform");
    if (g_platformInformationPayload == nullptr) {
        return 2;
    }
    g_diagnosticsPayload = cJSON_AddObjectToObject(g_payload, "results");
    if (g_diagnosticsPayload == nullptr) {
        return 3;
    }
    g_failurePayload = cJSON_AddArrayToObject(g_payload, "errors");
    if (g_failurePayload == nullptr) {
        return 4;
    }
    return 0;
}

int zudiag_comptime_platform() {
    if (g_payload == nullptr || g_platformInformationPayload == nullptr) {
        return 1;
    }
    // A string reference keeps only the pointer and cJSON never frees it, which suits these
    // constants that live as long as the program.
    cJSON *target = cJSON_CreateStringReference(g_zudiagPlatformTarget);
    if (target == nullptr) {
        return 2;
    }
    cJSON *architecture = cJSON_CreateStringReference(g_zudiagPlatformArchitecture);
    if (architecture == nullptr) {
        cJSON_Delete(target);
        return 3;
    }
    cJSON *compiler = cJSON_CreateStringReference(g_zudiagPlatformCompiler);
    if (compiler == nullptr) {
        cJSON_Delete(target);
        cJSON_Delete(architecture);
        return 4;
    }
    // Nothing is attached until all three items exist, so a failed allocation above leaves
    // "platform" unchanged.
    cJSON_AddItemToObject(g_platformInformationPayload, "target", target);
    cJSON_AddItemToObject(g_platformInformationPayload, "architecture", architecture);
    cJSON_AddItemToObject(g_platformInformationPayload, "compiler", compiler);
    return 0;
}

// Only the pointer to the name is stored, and it later serves as a key or string inside the
// document, so it must outlive the document, as a literal does.
void zudiag_register_collector(zudiag_collector_fn collector, const char *name) {
    if (g_nextSlot >= ZUDIAG_MAX_COLLECTORS) {
        fputs("Too many collectors registered (programmer error)\n", stderr);
        return;
    }
    g_slotPfn[g_nextSlot] = collector;
    g_slotName[g_nextSlot] = name;
    g_nextSlot++;
}

namespace {

// Appends {"name": <name>, "result": "%08X"} to "errors"; the name is referenced.
void add_failure_entry(const char *name, int32_t result) {
    if (g_failurePayload == nullptr) {
        return;
    }
    cJSON *entry = cJSON_CreateObject();
    if (entry == nullptr) {
        return;
    }
    // Eight digits and the terminator: -1 becomes "FFFFFFFF" and 5 becomes "00000005".
    char code[9];
    snprintf(code, sizeof code, "%08" PRIX32, (uint32_t)result);
    cJSON *nameItem = cJSON_CreateStringReference(name);
    cJSON *resultItem = cJSON_CreateString(code);
    if (nameItem == nullptr || resultItem == nullptr) {
        // cJSON_Delete accepts null, so whichever of the two was made is freed.
        cJSON_Delete(nameItem);
        cJSON_Delete(resultItem);
        cJSON_Delete(entry);
        return;
    }
    cJSON_AddItemToObject(entry, "name", nameItem);
    cJSON_AddItemToObject(entry, "result", resultItem);
    cJSON_AddItemToArray(g_failurePayload, entry);
}

} // namespace

// A failing collector is recorded and the loop goes on, still returning 0; only a result object
// that cannot be allocated ends it early, with 5.
int zudiag_collect() {
    for (int i = 0; i < ZUDIAG_MAX_COLLECTORS && g_slotPfn[i] != nullptr; i++) {
        cJSON *result = cJSON_CreateObject();
        if (result == nullptr) {
            return 5;
        }
        struct timespec start {};
        struct timespec end {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        zudiag_output("collector (%s): start\n", g_slotName[i]);
        int32_t r = g_slotPfn[i](result);
        clock_gettime(CLOCK_MONOTONIC, &end);
        // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
        long long elapsed = ((long long)end.tv_sec - (long long)start.tv_sec) * 1000 +
                            ((long long)end.tv_nsec - (long long)start.tv_nsec) / 1000000;
        zudiag_output("collector (%s): stop, result=%d, %lld ms\n", g_slotName[i], (int)r, elapsed);
        // On success the tree takes over the result object; otherwise it is deleted below, along
        // with anything a failed collector had put in it.
        if (r == 0 && g_diagnosticsPayload != nullptr) {
            cJSON_AddItemToObjectCS(g_diagnosticsPayload, g_slotName[i], result);
        } else {
            if (r != 0) {
                add_failure_entry(g_slotName[i], r);
            }
            cJSON_Delete(result);
        }
    }
    return 0;
}

void zudiag_release_payload() {
    // Deleting the root frees the sections too, so their pointers must be cleared with it; a
    // second call then does nothing.
    cJSON_Delete(g_payload);
    g_payload = nullptr;
    g_platformInformationPayload = nullptr;
    g_diagnosticsPayload = nullptr;
    g_failurePayload = nullptr;
}
