// The private map of the last report's pseudonyms (value -> pseudonym), kept
// for the player beside the kept reports' folder and never sent: with it a
// player can tell support staff which pseudonym is theirs.
#pragma once

#include "frame/runtime_args.h"
#include "privacy/scrubber.h"
#include "report/run_evidence.h"
#include "report/sender.h"

#include <cstdint>
#include <string>

// The map's file name in the program's state folder, beside the kept
// reports' folder (report/kept_store.h).
constexpr const char *ZUDIAG_PSEUDONYM_MAP_NAME = "pseudonyms.json";

// The map as indented JSON: what it is, the report's ID ("" when it was not
// uploaded), when the report was made (RFC 3339, UTC), the -output file's
// name ("" for none), then one object per kind that has values ("user",
// "name", "host", "email", "wifi", "mac"), each value -> its pseudonym in the
// order they were met, and the number of secrets replaced, whose values are
// written nowhere. Texts that are not UTF-8 are repaired.
std::string zudiag_pseudonym_map_text(const zudiag_pseudonyms &pseudonyms, int64_t made,
                                      const char *report_id, const char *output_name);

// Whether the run's report went beyond the run, so that its map is wanted:
// written to the -output file (written is zudiag_output_file's), or uploaded
// (kept or not) unless the player cancelled before the commit point.
bool zudiag_pseudonym_map_wanted(const zudiag_sender_outcome &sent, int written);

// When wanted, writes the map of the run's report as ZUDIAG_PSEUDONYM_MAP_NAME
// in the program's state folder (made when missing,
// zudiag_kept_open_program_folder),
// mode 0600, whole or not at all, in place of the last one. Returns 0 (also
// when not wanted), or -1 when it could not be written (logged).
int zudiag_pseudonym_map_save(const zudiag_run_evidence &evidence,
                              const zudiag_runtime_args &options, const zudiag_sender_outcome &sent,
                              int written);
