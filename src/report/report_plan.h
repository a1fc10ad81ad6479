// The report's plan: which members go into the archive, in which order, and
// how much of each log file when the whole does not fit its room. Each pack
// plans the members once and hands them to the archive writer
// (report/archive.h), which writes the tar and gzip bytes once.
#pragma once

#include "report/archive.h"
#include "report/run_evidence.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// The whole report buffer: room for the envelope head, then the archive.
constexpr size_t ZUDIAG_REPORT_BUFFER_SIZE = 64u * 1024u * 1024u;
constexpr size_t ZUDIAG_REPORT_ARCHIVE_CAPACITY = ZUDIAG_REPORT_BUFFER_SIZE - 4096u;

// A packed report: the archive at the start of its region.
struct zudiag_packed_report {
    size_t capacity = 0; // the room it was packed within
    size_t length = 0;   // bytes of archive, once packed whole
    // The last write: how well the evidence packed, and why it failed.
    zudiag_archive_written last;
};

// Packs the evidence into region[0, capacity): "tracert.json", the game and
// launcher log files, the errors member, facts as "system.json" (none when
// null) and the diagnostic log last, each written by the run's start but the
// log files, which keep their own time. When the whole does not fit, packs
// again with the log files cut to their newest part within a budget taken
// from what the first write measured, then less, and last of all without log
// files; the diagnostic log and the errors member say what was cut. Returns 0
// when the region holds a complete archive of packed->length bytes, -1 when
// not even the archive without log files fits, or when the archive writer
// does not open (packed->last says which, and why).
int zudiag_report_pack(const zudiag_run_evidence &evidence, const cJSON *facts,
                       unsigned char *region, size_t capacity, zudiag_packed_report *packed);

// Packs a report again within capacity bytes of its region (less than it has
// now), its log files cut as when it does not fit: for a server that refused
// it as too large. Returns 0 when the region holds a complete archive of
// packed->length bytes, -1 otherwise (the region's archive is then no longer
// whole).
int zudiag_report_pack_within(const zudiag_run_evidence &evidence, const cJSON *facts,
                              unsigned char *region, size_t capacity, zudiag_packed_report *packed);

// The largest level t for which the sum over i of min(sizes[i], t) stays
// within budget: every file keeps its last min(size, t) bytes. Returns
// SIZE_MAX when every file fits whole.
size_t zudiag_report_fill_level(const size_t *sizes, size_t count, uint64_t budget);
