// Command-line options and the player's identity.
#pragma once

#include <cstdint>

struct zudiag_runtime_args {
    uint8_t silent;        // -silent: no dialogs, no clipboard
    uint8_t verbose;       // -verbose: echo the diagnostic log to standard output
    uint8_t nosend;        // -nosend: build the report but do not upload it
    char outputPath[1024]; // -output: archive file; empty means none
    char userId[128];      // -id: defaults to "anonymous"
    char userName[128];    // -user: empty means the same as the user id
    char eventLabel[256];  // event label cache; empty means not built yet
    uint8_t resend;        // -resend: only send the reports saved by earlier runs
};

extern zudiag_runtime_args g_runtimeArgs;

// 1 when -silent was given: no dialog is shown and the clipboard is left alone.
extern int g_isHeadless;

// Parses the command line into g_runtimeArgs. "-error N" ends the process:
// it prints "Exiting with error code: N" and exits with N.
void zudiag_parse_runtime_args(int argc, char **argv);

// The parse itself, which never ends the process. Returns
// ZUDIAG_RUNTIME_ARGS_CONTINUE, or the exit status 0 to 255 that a valid
// "-error" asks for; the arguments after that "-error" are not parsed.
constexpr int ZUDIAG_RUNTIME_ARGS_CONTINUE = -1;
int zudiag_runtime_args_parse(int argc, char **argv);

bool zudiag_is_silent();
bool zudiag_should_send();
// True when -resend was given: the run sends the saved reports and nothing else.
bool zudiag_resend_only();
// The output path, or nullptr when none was given.
const char *zudiag_get_output_path();
const char *zudiag_get_user_id();
const char *zudiag_get_username();
