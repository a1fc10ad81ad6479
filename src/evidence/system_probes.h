// Facts about the computer for the report's event. No probe fails loudly:
// each gives a fixed value when its query fails, and none writes to the
// diagnostic log. Every call queries afresh.
#pragma once

#include <cstddef>
#include <cstdint>

// Machine hardware name ("x86_64"); "unknown" on failure. The text lives in
// process-wide storage that the next call overwrites.
const char *zudiag_probe_architecture();
// Physical memory in bytes; 0 on failure.
uint64_t zudiag_probe_total_memory();
// Free memory in bytes; 0 on failure.
uint64_t zudiag_probe_free_memory();
// Free plus reclaimable inactive memory in bytes; 0 on failure.
uint64_t zudiag_probe_usable_memory();
// Size of the file system holding "/" in bytes; 0 on failure.
uint64_t zudiag_probe_total_storage();
// Space on "/" available to unprivileged users in bytes; 0 on failure.
uint64_t zudiag_probe_free_storage();
// Processors online; -1 on failure.
long zudiag_probe_processor_count();
// Fills buffer (size >= 1) with the processor description, cut to size - 1
// characters; "Unknown CPU" (cut likewise) when it cannot be had or does not
// fit with its terminator.
void zudiag_probe_cpu_description(char *buffer, size_t size);
// Fills buffer with the operating system's name and version, cut to the
// buffer. Returns -1 without writing when buffer is null or size 0, else 0.
int zudiag_probe_os_name(char *buffer, size_t size);

// The platform and architecture this program was built for, in the event's
// label ("Linux"/"macOS", "AMD64"/"ARM64").
extern const char *const g_zudiagPlatformTarget;
extern const char *const g_zudiagPlatformArchitecture;

// Room for the texts of the probes below.
constexpr size_t ZUDIAG_PROBE_TEXT_SIZE = 64;
// Room for the computer's name, its terminator included: a longer one is cut.
constexpr size_t ZUDIAG_PROBE_HOST_NAME_SIZE = 128;

// Picks the computer's name: the system's name when it was obtained and is
// not empty, else HOSTNAME, else COMPUTERNAME (each only when set and not
// empty), else "unknown-machine". Cut at size - 1 bytes.
void zudiag_probe_pick_host_name(const char *system_name, const char *hostname_env,
                                 const char *computername_env, char *out, size_t size);
// The computer's name as the report's event states it (the pick above, from
// gethostname and the environment).
void zudiag_probe_host_name(char *out, size_t size);

// The computer's facts as the report states them, each probe read once.
struct zudiag_system_facts {
    char os[ZUDIAG_PROBE_TEXT_SIZE] = "";  // zudiag_probe_os_name
    char cpu[ZUDIAG_PROBE_TEXT_SIZE] = ""; // zudiag_probe_cpu_description
    char architecture[80] = "";            // zudiag_probe_architecture (uname fits)
    uint64_t memoryBytes = 0;
    uint64_t freeMemoryBytes = 0;
    uint64_t usableMemoryBytes = 0;
    uint64_t diskTotalBytes = 0;
    uint64_t diskFreeBytes = 0;
    int32_t processorCount = -1;
    char hostName[ZUDIAG_PROBE_HOST_NAME_SIZE] = ""; // zudiag_probe_host_name
};

// Reads every probe once into facts.
void zudiag_probe_system(zudiag_system_facts *facts);

// ---------------------------------------------------------------------------
// Platform layer (system_probes_linux.cpp, system_probes_apple.cpp): each
// returns 0 and stores the value, or -1 and leaves it alone.
// ---------------------------------------------------------------------------
int zudiag_sysprobe_physical_memory(uint64_t *bytes);
int zudiag_sysprobe_free_memory(uint64_t *bytes);
int zudiag_sysprobe_usable_memory(uint64_t *bytes);
// Writes the description with its terminator into buffer; fails when there is
// none or when it and its terminator do not fit in size bytes.
int zudiag_sysprobe_cpu_description(char *buffer, size_t size);
// Writes the operating system's full name ("macOS 14.4", "Debian GNU/Linux
// 12") into buffer, cut to it; -1 when it cannot be learnt.
int zudiag_sysprobe_os_name(char *buffer, size_t size);
// The name used when the platform's query fails ("macOS", "Linux").
extern const char *const g_zudiagSysprobeOsFallbackName;
