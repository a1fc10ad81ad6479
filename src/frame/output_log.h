// The diagnostic log: a fixed 64 KiB in-memory record of the run.
#pragma once

#include <pthread.h>
#include <cstddef>

constexpr size_t ZUDIAG_OUTPUT_BUFFER_CAPACITY = 65536;

extern char g_outputBuffer[ZUDIAG_OUTPUT_BUFFER_CAPACITY];
extern size_t g_outputBufferSize;
extern pthread_mutex_t g_outputBufferLock;

// Appends one printf-style message; echoes it whole to standard output when
// echoing is on (-verbose).
void zudiag_output(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Turns the echo to standard output on or off (off at the start).
void zudiag_output_echo(bool echo);

// Returns the log storage itself (NUL-terminated) and stores its length.
const char *zudiag_get_output_buffer(size_t *length);

// Empties the log.
void zudiag_output_reset();
