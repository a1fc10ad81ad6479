// The run's facts, the report member "system.json": when and with what the
// run started, the computer it ran on, its public addresses and which
// network-test document it used. The event carries most of them too, but an
// -output file handed to support has only the archive.
#pragma once

#include "frame/runtime_args.h"
#include "report/run_evidence.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What "system.json" says, member by member in this order.
struct zudiag_run_facts {
    int64_t started;     // "started": the run's start, "2026-12-16T18:17:19Z"
    const char *version; // "version": the program's version
    // "options": the arguments as given, an -output path by its file name alone.
    std::vector<std::string> options;
    const char *os;           // "os": operating system's name and version
    const char *cpu;          // "cpu": processor description
    const char *architecture; // "architecture": machine hardware name
    uint64_t memoryBytes;     // "memory_bytes"
    uint64_t diskTotalBytes;  // "disk_total_bytes": the file system holding "/"
    uint64_t diskFreeBytes;   // "disk_free_bytes": space there for the player
    const char *publicIpv4;   // "public_ipv4": as the echo service saw it, or ""
    const char *publicIpv6;   // "public_ipv6"
    const char *networkTest;  // "network_test": "fetched", "built in", or "" when none was usable
};

// The facts as one JSON object (null pointers count as empty texts); the
// caller deletes it. Null when it cannot be built.
cJSON *zudiag_run_facts_json(const zudiag_run_facts *facts);

// The facts of this run: started, version and options as given (each
// -output path by its file name alone, with the report's pseudonyms), the
// computer's facts and public addresses from evidence, and the network-test
// document in use. The other texts point into evidence, which must outlive
// the use of facts.
zudiag_run_facts zudiag_run_facts_of(const zudiag_runtime_args &options,
                                     const zudiag_run_evidence &evidence);
