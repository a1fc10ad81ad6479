// What the player's program tells the player, beside its entry
// (quendal_diag_tool.cpp): the report ID, the -output file's line and the IDs
// -resend delivered on standard output; on standard error the lines of a
// report that could not be made or written, the "HTTP error:" lines, one
// line for each kept report that -resend leaves unsent or a store's limit
// removes, and the closing line; the result dialog and the clipboard. The
// rooms below decide and return what came of a run; only the entry, through
// these, speaks to the player.
#pragma once

#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/sender.h"
#include "report/upload.h"

#include <string>

// The "HTTP error:" line of an upload's status, for every status but 200
// ("HTTP error: 503", or "HTTP error: no response (code 0)" without one).
void zudiag_tell_http_error(long status);

// What became of the report as it was made, at once: "Report archive written
// to: PATH (N bytes)" on standard output (not with -silent) when the -output
// file was written; "Could not write report to PATH: REASON" on standard
// error when writing it failed; when the report could not be packed, why, and
// that the -output file was not written.
void zudiag_tell_report_made(const zudiag_runtime_args &options, const zudiag_made_report &made);

// Why an upload did not deliver, in plain words for the player ("the
// server's name could not be looked up; check the internet connection",
// "the server is busy (HTTP 429)", ...): from the HTTP status, or without one
// from how the transfer ended.
std::string zudiag_upload_failure_words(const zudiag_upload_outcome &upload);

// The closing line of a run that ended before anything was sent: "Cancelled:
// WHAT." or, after a stop signal, "Stopped by SIGTERM: WHAT.".
void zudiag_tell_stopped(const char *what_was_not_done);

// The closing line of a -nosend run (written: as zudiag_output_file's).
void zudiag_tell_not_sent(const zudiag_runtime_args &options, int written);

// The closing line of a run whose sender failed at one of its own steps.
void zudiag_tell_not_made(int status);

// The one line, and the closing one, of a -send whose file is not sent
// because it cannot be read or is not a report: "QuendalDiagTool: cannot
// send PATH: WHY" (why: as the check gave it), with the path's control
// characters as \xNN so that it stays one line.
void zudiag_tell_file_refused(const char *path, const std::string &why);

// The report ID on standard output, flushed at once: a launcher reading the
// pipe gets it before the kept reports of earlier runs go.
void zudiag_tell_report_id(const char *report_id);

// A zudiag_kept_event_fn: what happened to one kept report, for the run
// (context: the zudiag_kept_run). After the run's own upload only the
// reports removed by the store's limits are named; -resend prints each
// delivered ID on standard output and names each report it leaves unsent or
// removes, after the "HTTP error:" line of its upload when it had one.
void zudiag_tell_kept_event(const zudiag_kept_event &event, void *context);

// After the run's own upload (not cancelled before the commit point) and the
// kept reports that went with it, the progress closed: the "HTTP error:"
// line, one line per kept report removed to make room for this one, the
// closing line; then, unless -silent (or a stop signal came), the ID on the
// clipboard and the result dialog that fits.
void zudiag_tell_own_delivery(const zudiag_runtime_args &options, const char *report_id,
                              const zudiag_own_delivery &own);

// The closing line of a -resend run.
void zudiag_tell_resend(const zudiag_delivery_tally &tally);

// The closing line of -resend -nosend (count: zudiag_delivery_list_kept's).
void zudiag_tell_resend_listed(int count);
