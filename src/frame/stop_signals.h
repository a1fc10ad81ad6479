// SIGTERM, SIGHUP and SIGINT end the run like the player's Cancel: the handler
// only notes the signal, and every wait of the run (collectors, transfers,
// dialogs, the progress window) looks at it and winds down; the process then
// exits with 128 + the signal's number.
#pragma once

// Installs the handler for the three signals (SA_RESTART: a call that was
// interrupted goes on; the waits notice the signal on their next look). A
// signal that was ignored when the program started (nohup, a background
// job) stays ignored.
void zudiag_stop_signals_install();

// The number of the first stop signal received, or 0.
int zudiag_stop_signal();

// The signal's name ("SIGTERM", "SIGHUP", "SIGINT"), or "a signal".
const char *zudiag_stop_signal_name(int signal_number);

// For tests: forgets a signal received.
void zudiag_stop_signal_reset();
