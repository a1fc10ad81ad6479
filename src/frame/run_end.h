// The line that says how a run ended. Every way a run can end (consent not
// given, cancelled, stopped by a signal, not sent with -nosend, written to a
// file, sent, kept for a later run, refused, the results of -resend) ends
// with one such line on standard error, in plain words, after whatever else
// the run printed; standard output keeps only what callers read (the report
// ID, the report-written line, the -error line).
#pragma once

// Writes the closing line (printf-style, without its line end) to standard
// error, after the progress display closed (zudiag_progress_finish), and
// flushes it.
void zudiag_run_end(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line for the player (printf-style, without its line end) to
// standard error while the run goes on, after taking the terminal progress
// line away, and flushes it.
void zudiag_tell(const char *format, ...) __attribute__((format(printf, 1, 2)));
