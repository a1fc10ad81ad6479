// System probes: the portable queries and the fallbacks of every probe.
#include "evidence/system_probes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Lives outside any function so that the pointer zudiag_probe_architecture returns into it stays
// valid after the call.
struct utsname g_zudiagUtsname;

} // namespace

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

// facts must not be null. The probes do not depend on one another: one that fails leaves its
// fallback in its own field and the rest still run.
void zudiag_probe_system(zudiag_system_facts *facts) {
    zudiag_probe_os_name(facts->os, sizeof facts->os);
    zudiag_probe_cpu_description(facts->cpu, sizeof facts->cpu);
    // The probe hands out shared storage, so the text is copied and a later call cannot change
    // these facts.
    snprintf(facts->architecture, sizeof facts->architecture, "%s", zudiag_probe_architecture());
    facts->memoryBytes = zudiag_probe_total_memory();
    facts->freeMemoryBytes = zudiag_probe_free_memory();
    facts->usableMemoryBytes = zudiag_probe_usable_memory();
    facts->diskTotalBytes = zudiag_probe_total_storage();
    facts->diskFreeBytes = zudiag_probe_free_storage();
    facts->processorCount = (int32_t)zudiag_probe_processor_count();
    zudiag_probe_host_name(facts->hostName, sizeof facts->hostName);
}

void zudiag_probe_pick_host_name(const char *system_name, const char *hostname_env,
                                 const char *computername_env, char *out, size_t size) {
    // With size 0, the size - 1 below would wrap round to the largest size_t.
    if (out == nullptr || size == 0) {
        return;
    }
    // getenv gives null for a variable that is not set; an empty one counts the same.
    auto has_text = [](const char *text) { return text != nullptr && text[0] != '\0'; };
    const char *name = "unknown-machine";
    if (has_text(system_name)) {
        name = system_name;
    } else if (has_text(hostname_env)) {
        name = hostname_env;
    } else if (has_text(computername_env)) {
        name = computername_env;
    }
    // The scan stops at size - 1, leaving room for the terminator: with size 8, "workstation"
    // gives n = 7 and out holds "worksta".
    size_t n = strnlen(name, size - 1);
    memmove(out, name, n);
    out[n] = '\0';
}

void zudiag_probe_host_name(char *out, size_t size) {
    char system_name[ZUDIAG_PROBE_HOST_NAME_SIZE] = {0};
    // Stays null when gethostname fails, which sends the pick on to the environment.
    const char *from_system = nullptr;
    if (gethostname(system_name, sizeof system_name) == 0) {
        // POSIX does not say whether a name that was cut gets a terminator, so the last byte is
        // set here.
        system_name[sizeof system_name - 1] = '\0';
        from_system = system_name;
    }
    zudiag_probe_pick_host_name(from_system, getenv("HOSTNAME"), getenv("COMPUTERNAME"), out, size);
}

const char *zudiag_probe_architecture() {
    if (uname(&g_zudiagUtsname) != 0) {
        return "unknown";
    }
    return g_zudiagUtsname.machine;
}

uint64_t zudiag_probe_total_memory() {
    uint64_t bytes = 0;
    return zudiag_sysprobe_physical_memory(&bytes) == 0 ? bytes : 0;
}

uint64_t zudiag_probe_free_memory() {
    uint64_t bytes = 0;
    return zudiag_sysprobe_free_memory(&bytes) == 0 ? bytes : 0;
}

uint64_t zudiag_probe_usable_memory() {
    uint64_t bytes = 0;
    return zudiag_sysprobe_usable_memory(&bytes) == 0 ? bytes : 0;
}

uint64_t zudiag_probe_total_storage() {
    struct statvfs fs;
    if (statvfs("/", &fs) != 0) {
        return 0;
    }
    // f_blocks counts units of f_frsize, not of f_bsize. Both are widened before multiplying:
    // 2,000,000 blocks of 4096 bytes make 8,192,000,000, more than 32 bits hold.
    return (uint64_t)fs.f_blocks * (uint64_t)fs.f_frsize;
}

uint64_t zudiag_probe_free_storage() {
    struct statvfs fs;
    if (statvfs("/", &fs) != 0) {
        return 0;
    }
    // f_bavail leaves out the blocks reserved for root, which f_bfree would include.
    return (uint64_t)fs.f_bavail * (uint64_t)fs.f_frsize;
}

long zudiag_probe_processor_count() {
    return sysconf(_SC_NPROCESSORS_ONLN);
}

void zudiag_probe_cpu_description(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    if (zudiag_sysprobe_cpu_description(buffer, size) != 0) {
        // Cut like any other text: with size 8 the buffer gets "Unknown".
        snprintf(buffer, size, "%s", "Unknown CPU");
    }
    buffer[size - 1] = '\0';
}

int zudiag_probe_os_name(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    // The fallback name also ends in a return of 0, so the result does not tell a caller which of
    // the two it got.
    if (zudiag_sysprobe_os_name(buffer, size) != 0) {
        snprintf(buffer, size, "%s", g_zudiagSysprobeOsFallbackName);
    }
    buffer[size - 1] = '\0';
    return 0;
}
