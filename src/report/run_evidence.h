// What one run gathered for its report, as one typed record: the entry fills
// it by calling the collectors, and the report's plan, system.json and the
// envelope read it by const reference.
#pragma once

#include "evidence/log_collectors.h"
#include "evidence/system_probes.h"
#include "frame/json_ptr.h"
#include "privacy/scrubber.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A collector that did not finish: its name ("tracert_proc",
// "tarrowind_logs", "launcher_logs": the errors member's keys and the
// diagnostic log's words) and its result code.
struct zudiag_collector_failure {
    const char *name;
    int32_t result;
};

struct zudiag_run_evidence {
    // When the run started, in seconds since the epoch: the time of every
    // member the report writes itself and of its event.
    int64_t started = 0;
    // "tracert.json", from the tracert_proc collector; null when it failed.
    zudiag_json_ptr tracert;
    // Which network-test document it measured (zudiag_networktest_source):
    // "fetched", "built in", or "" when none was usable.
    const char *networkTest = "";
    std::vector<zudiag_log_file> gameLogs;     // tarrowind_logs
    std::vector<zudiag_log_file> launcherLogs; // launcher_logs
    zudiag_system_facts system;
    // The public addresses as the echo services answered, or empty.
    std::string publicIpv4;
    std::string publicIpv6;
    std::vector<zudiag_collector_failure> failures;
    // The report's pseudonyms (report/evidence_scrub.h): the evidence above
    // carries them once scrubbed, and the texts made from it later
    // (system.json, the diagnostic log as packed) take theirs from here, so
    // that a value has one pseudonym in the whole report. Those texts are
    // made from a const record and may meet values of their own, hence
    // mutable; one thread uses it.
    mutable zudiag_pseudonyms pseudonyms;
};

// Runs one collector under name: logs "collector (NAME): start" and its stop
// with the result and the time it took, and records a result other than 0 as
// a failure. collect keeps its findings only when it returns 0. Returns the
// result.
int32_t zudiag_run_collector(zudiag_run_evidence *evidence, const char *name,
                             const std::function<int32_t()> &collect);

// Reads the system probes and looks up the public addresses.
void zudiag_gather_computer_facts(zudiag_run_evidence *evidence);
