// The report's archive as the sender builds it in its region: the evidence
// members in report order, the run's facts, the diagnostic log last, and, when they do not fit,
// the same again with the log files cut to their newest part.
#pragma once

#include "report/archive.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// The whole report buffer: room for the envelope head, then the archive.
constexpr size_t ZUDIAG_REPORT_BUFFER_SIZE = 64u * 1024u * 1024u;
constexpr size_t ZUDIAG_REPORT_ARCHIVE_CAPACITY = ZUDIAG_REPORT_BUFFER_SIZE - 4096u;

// The archive being built. The record must stay where it is while a writer is
// open: libarchive keeps the address of length.
struct zudiag_report_archive {
    unsigned char *region = nullptr;
    size_t capacity = 0;
    // The run's start: the time of the members the report writes itself.
    int64_t started = 0;
    // The run's facts ("system.json"), the caller's; set by finish.
    const cJSON *facts = nullptr;
    size_t length = 0; // bytes of archive in the region; final once finished
    struct archive *writer = nullptr;
    // Some log file's name has bytes of 0x80 or more: names are stored binary.
    bool binaryNames = false;
    // The first build failed (the region is full): it has to be built again.
    bool broken = false;
    // Measured when it failed: tar bytes handed to gzip and gzip bytes made.
    int64_t fed = 0;
    int64_t packed = 0;
    char reason[128] = {0};
};

// Opens the writer on region[0, capacity) for the evidence of document.
// started (seconds since the epoch) becomes the time of "tracert.json", the
// errors member, "system.json" and "QuendalDiagTool.log"; log files keep
// their own. Returns 0, or -1 with the archive writer's message on standard
// error.
int zudiag_report_archive_open(zudiag_report_archive *report, unsigned char *region,
                               size_t capacity, const cJSON *document, int64_t started);

// Adds "tracert.json", the game and launcher log files and
// "quendaldiagtool_errors.json" from the report document. Once the archive
// has failed, nothing more is attempted.
void zudiag_report_archive_add_evidence(zudiag_report_archive *report, const cJSON *document);

// Adds facts as "system.json" (none when null) and the diagnostic log as
// "QuendalDiagTool.log", and closes the archive.
// When it does not fit its region, builds it again from the document: the
// log files cut to their newest part within a budget taken from what the
// first build measured, then less, and last of all without log files; the
// diagnostic log and the errors member say what was cut. Returns 0 when the
// region holds a complete archive of report->length bytes, -1 when not even
// the archive without log files fits (standard error says so).
int zudiag_report_archive_finish(zudiag_report_archive *report, const cJSON *document,
                                 const cJSON *facts);

// Builds the finished archive again within capacity bytes of its region (less
// than it has now): the log files cut to their newest part as when it does
// not fit, and the diagnostic log and the errors member say what was cut.
// For a server that refused the report as too large. Returns 0 when the
// region holds a complete archive of report->length bytes, -1 otherwise (the
// region's archive is then no longer whole).
int zudiag_report_archive_shrink(zudiag_report_archive *report, const cJSON *document,
                                 size_t capacity);

// Frees a writer that is still open (a sender that stops early).
void zudiag_report_archive_release(zudiag_report_archive *report);

// The largest level t for which the sum over i of min(sizes[i], t) stays
// within budget: every file keeps its last min(size, t) bytes. Returns
// SIZE_MAX when every file fits whole.
size_t zudiag_report_archive_fill_level(const size_t *sizes, size_t count, uint64_t budget);
