// Command-line options and the player's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The options of one run: parsed once, then passed down as a const value;
// nothing writes into them after the parse.
struct zudiag_runtime_args {
    uint8_t silent = 0;             // -silent: no dialogs, no clipboard
    uint8_t verbose = 0;            // -verbose: echo the diagnostic log to standard output
    uint8_t nosend = 0;             // -nosend: build the report but do not upload it
    char outputPath[1024] = {0};    // -output: archive file; empty means none
    char userId[128] = "anonymous"; // -id: empty means "anonymous"
    char userName[128] = {0};       // -user: empty means the same as the user id
    uint8_t resend = 0;             // -resend: only send the reports saved by earlier runs
    uint8_t outputRefused = 0;      // an -output path was refused (too long): no file is written
    // -send: a report file that an earlier run wrote, to send as it is; points
    // into argv (any length: it is never cut), null when none was given.
    const char *sendPath = nullptr;
    uint8_t identityGiven = 0;    // -id or -user was given
    char *const *given = nullptr; // the arguments after the program's name, as given
    int givenCount = 0;           // their count
};

// Exit status of a command line that was not understood (EX_USAGE).
constexpr int ZUDIAG_EXIT_USAGE = 64;

// Parses the command line and acts on what ends the process: "-error N"
// prints "Exiting with error code: N" and exits with N; --help and -h print
// the usage text, --version the version, on standard output, and exit with 0;
// an argument that was not understood is named in one line on standard error,
// followed by a hint, and the process exits with ZUDIAG_EXIT_USAGE. Returns
// the options of a run that goes on; they point into argv (given).
zudiag_runtime_args zudiag_parse_runtime_args(int argc, char **argv);

// Results of the parse itself besides an "-error" status (0 to 255).
constexpr int ZUDIAG_RUNTIME_ARGS_CONTINUE = -1; // the run goes on
constexpr int ZUDIAG_RUNTIME_ARGS_HELP = -2;     // --help or -h
constexpr int ZUDIAG_RUNTIME_ARGS_VERSION = -3;  // --version
constexpr int ZUDIAG_RUNTIME_ARGS_REFUSED = -4;  // something was not understood

// What the parse did not understand.
enum class zudiag_args_problem {
    NO_PROBLEM = 0,
    UNKNOWN_OPTION,  // begins with "-" but is no option
    STRAY_WORD,      // neither an option nor an option's value
    MISSING_VALUE,   // a valued option stands last
    BAD_ERROR_VALUE, // "-error" with a value that is not 0 to 255
    NOT_WITH_SEND    // -nosend, -resend or -output beside -send
};

// The first argument the parse did not understand.
struct zudiag_args_refusal {
    zudiag_args_problem problem = zudiag_args_problem::NO_PROBLEM;
    int index = 0;                    // its place in argv (the value, for a bad -error value)
    const char *suggestion = nullptr; // the option probably meant ("-nosend"), or null
};

// The parse into *options, which never ends the process (it prints only the
// line that refuses an -output path too long for its field, and not even
// that when quiet: a command line read back from a report). *options starts
// from the defaults and keeps argv + 1 as given. Walks the arguments left
// to right; "-error" with a valid value, --help, -h and --version act where
// they stand (the arguments after them are not parsed) and their result is
// returned: the exit status 0 to 255, ZUDIAG_RUNTIME_ARGS_HELP or
// ZUDIAG_RUNTIME_ARGS_VERSION. Otherwise the whole line is parsed and the
// result is ZUDIAG_RUNTIME_ARGS_REFUSED when anything was not understood, or
// when -send stands beside -nosend, -resend or -output (the first of them is
// named: -send makes no report and always sends); the first such argument is
// stored in refusal, when given. Else ZUDIAG_RUNTIME_ARGS_CONTINUE.
int zudiag_runtime_args_parse(int argc, char **argv, zudiag_runtime_args *options,
                              zudiag_args_refusal *refusal = nullptr, bool quiet = false);

// The line that names a refused argument (without a newline), e.g.
// "QuendalDiagTool: unknown option '--nosend' (did you mean -nosend?)". The
// argument is shown with bytes outside printable ASCII as \xNN and cut after
// 100 bytes, so the line is one line whatever the argument holds.
std::string zudiag_runtime_args_refusal_line(const zudiag_args_refusal &refusal, int argc,
                                             char **argv);

// Text as it can stand in one line: printable ASCII except the backslash as
// it is, every other byte as \xNN, cut after 100 bytes with "..." after it.
std::string zudiag_shown_text(std::string_view text);

// The usage text that --help prints.
extern const char *const g_zudiagUsageText;

bool zudiag_is_silent(const zudiag_runtime_args &options);
bool zudiag_should_send(const zudiag_runtime_args &options);
// True when -resend was given: the run sends the saved reports and nothing else.
bool zudiag_resend_only(const zudiag_runtime_args &options);
// The file name alone of a path: its last component ("report.tar.gz" of
// "/home/zoe/Desktop/report.tar.gz"), trailing slashes aside; "" for none.
std::string zudiag_file_name_of(const char *path);
// Whether argument index of given is the value of an -output option, as the
// parse reads the line (a valued option takes the next argument verbatim).
bool zudiag_is_output_value(const zudiag_runtime_args &options, int index);
// The output path, or nullptr when none was given.
const char *zudiag_get_output_path(const zudiag_runtime_args &options);
// The report file of -send, or nullptr when none was given.
const char *zudiag_send_file_path(const zudiag_runtime_args &options);
// The user id, "anonymous" when none (or an empty one) was given.
const char *zudiag_get_user_id(const zudiag_runtime_args &options);
// The user name, the user id when none (or an empty one) was given.
const char *zudiag_get_username(const zudiag_runtime_args &options);
