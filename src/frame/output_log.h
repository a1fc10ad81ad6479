// The diagnostic log: a fixed 64 KiB in-memory record of the run.
#pragma once

#include <cstddef>

constexpr size_t ZUDIAG_OUTPUT_BUFFER_CAPACITY = 65536;

// Appends one printf-style message; echoes it whole to standard output when
// echoing is on (-verbose).
void zudiag_output(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Turns the echo to standard output on or off (off at the start); the entry
// turns it on for -verbose.
void zudiag_output_echo(bool echo);

// Whether the log is echoed to standard output, so that the progress display
// can keep its terminal line off a terminal that the log writes to.
bool zudiag_output_echoes();

// Returns the log storage itself (NUL-terminated) and stores its length.
const char *zudiag_get_output_buffer(size_t *length);

// Empties the log.
void zudiag_output_reset();
