// Gives the run's evidence the report's pseudonyms before anything is made
// of it: whatever is built from the record afterwards (system.json, the
// archive's members and names, the diagnostic log as packed, the event, the
// kept envelope, the -output file) names the player, their computer and
// their secrets only by pseudonym.
#pragma once

#include "privacy/identity.h"
#include "report/run_evidence.h"

// Starts the evidence's pseudonyms from identity (zudiag_pseudonyms_for) and
// scrubs with them every log file's name and bytes, every string of the
// tracert.json document (not its member names) and the computer's name
// (zudiag_scrub_host_name). Log files of one folder whose names become the
// same keep apart: the later ones get "-2", "-3", ... before the extension. The public addresses,
// times, sizes and the collectors' failures stay as they are. The diagnostic log is left as it is:
// it is scrubbed as it is packed (report/report_plan).
void zudiag_scrub_evidence(zudiag_run_evidence *evidence, const zudiag_identity &identity);
