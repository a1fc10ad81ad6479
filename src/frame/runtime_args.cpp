/*
 * Turns argv into one zudiag_runtime_args value in a single walk from left to right, then answers
 * questions about the run from that value. The inner parse returns a code and leaves ending the
 * process to zudiag_parse_runtime_args, which prints the matching text and exits. The first
 * argument that does not fit is remembered while the walk goes on, so a later --help or valid
 * -error still decides the result. The getters at the end fill in defaults for empty fields. The
 * options keep pointers into argv, so argv must outlive them.
 */
#include "frame/runtime_args.h"

#include "frame/utf8_text.h"

#include "zudiag_build_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const g_zudiagUsageText =
    "Usage: QuendalDiagTool [options]\n"
    "\n"
    "Asks for your consent, then gathers facts for Quendal Games support (the network\n"
    "path to the game's servers, the newest game and launcher logs, facts about this\n"
    "computer), sends them as one report and prints the report ID to give to support.\n"
    "\n"
    "Options (letter case does not matter):\n"
    "  -silent        no dialogs; the clipboard is left alone\n"
    "  -verbose       show the diagnostic log on standard output as it is written\n"
    "  -nosend        build the report but do not send it\n"
    "  -output PATH   also write the report archive to the file PATH\n"
    "  -resend        only send the reports that earlier runs could not send\n"
    "  -send FILE     send the report file FILE that -nosend -output wrote, as it is\n"
    "  -id ID         user id of the report (default \"anonymous\")\n"
    "  -user NAME     user name of the report (default: the user id)\n"
    "  -error N       exit at once with status N (0 to 255)\n"
    "  -h, --help     show this text and exit\n"
    "  --version      show the version and exit\n"
    "\n"
    "The exit statuses and what a report holds are described in the manual page\n"
    "QuendalDiagTool(1) and in README.md.\n";

namespace {

// Copies at most size - 1 bytes of src and zero-fills the rest of the field.
void copy_field(char *field, size_t size, const char *src) {
    // Stops one byte short of the field, so there is room for the closing zero; size must be at
    // least 1.
    size_t n = strnlen(src, size - 1);
    // A value cut at the field's end loses a character split by the cut
    // whole, so that a name in UTF-8 stays readable instead of ending in a
    // replacement mark.
    if (src[n] != '\0') {
        // Up to 4 bytes past the cut are passed along so the cutter can see whether a character
        // straddles it. With a 128-byte field n is 127; a two-byte character at bytes 126 and 127
        // would be split, so n drops to 126.
        n = zudiag_utf8_cut(std::string_view(src, n + strnlen(src + n, 4)), n);
    }
    memcpy(field, src, n);
    // Ends the string and wipes what the field held before, such as the default "anonymous". An
    // empty src therefore clears the whole field, which the parse uses for a refused -output.
    memset(field + n, 0, size - n);
}

// Same length and equal after folding ASCII letters to lower case.
bool option_matches(const char *arg, const char *option) {
    size_t len = strlen(option);
    // Comparing lengths first keeps a mere prefix from matching and lets the loop index both
    // strings up to len.
    if (strlen(arg) != len) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        // The casts matter: tolower is undefined for a negative char, which a byte of 0x80 or more
        // can be.
        if (tolower((unsigned char)arg[i]) != tolower((unsigned char)option[i])) {
            return false;
        }
    }
    return true;
}

// Whether the option takes the next argument as its value.
bool takes_value(const char *arg) {
    // Both the parse and zudiag_is_output_value rely on this list. A new valued option must be
    // added here as well as in the parse, or its branch would read argv[++i] without the
    // missing-value check.
    return option_matches(arg, "-output") || option_matches(arg, "-id") ||
           option_matches(arg, "-user") || option_matches(arg, "-error") ||
           option_matches(arg, "-send");
}

// Every spelling the parse understands, for suggestions.
constexpr const char *kOptions[] = {"-silent", "-verbose", "-nosend", "-resend",
                                    "-output", "-send",    "-id",     "-user",
                                    "-error",  "-h",       "--help",  "--version"};

// The option an unknown argument probably means: its name with any number of
// leading hyphens and without an "=value" ("--nosend", "nosend", "-output=x",
// "-help"). Null when it resembles none.
const char *suggest(const char *arg) {
    const char *name = arg;
    while (*name == '-') {
        name++;
    }
    // Without an "=" this is the whole remaining length. "--nosend=1" is first stripped to
    // "nosend=1" and then measured as 6, the length of "nosend".
    size_t length = strcspn(name, "=");
    // Arguments such as "-", "--" or "=x" have no name to compare.
    if (length == 0) {
        return nullptr;
    }
    for (const char *option : kOptions) {
        // Hyphens are dropped on this side too, so "-help" finds "--help" although the two differ
        // in their number of hyphens.
        const char *bare = option + strspn(option, "-");
        if (strlen(bare) != length) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < length && same; i++) {
            same = tolower((unsigned char)name[i]) == tolower((unsigned char)bare[i]);
        }
        if (same) {
            // Points to a string literal, so the suggestion stays valid after the parse has
            // returned.
            return option;
        }
    }
    return nullptr;
}

// Keeps the first problem and ignores later ones, so the order of the calls decides which one the
// user is told about.
void note(zudiag_args_refusal *first, zudiag_args_problem problem, int index,
          const char *suggestion) {
    if (first->problem == zudiag_args_problem::NO_PROBLEM) {
        first->problem = problem;
        first->index = index;
        first->suggestion = suggestion;
    }
}

// Takes an -output path, or refuses one too long for its field: cut to it,
// the path would name another file.
void take_output_path(zudiag_runtime_args *parsed, const char *path, bool quiet) {
    const size_t length = strlen(path);
    // The comparison is strict because of the closing zero: a path of 1023 bytes fits the
    // 1024-byte field, one of 1024 is refused.
    if (length < sizeof parsed->outputPath) {
        copy_field(parsed->outputPath, sizeof parsed->outputPath, path);
        return;
    }
    if (!quiet) {
        fprintf(stderr,
                "-output: path too long (%zu bytes, at most %zu); no report file will be "
                "written\n",
                length, sizeof parsed->outputPath - 1);
    }
    // This is not passed to note, so the run itself goes on. The flag stays set even when a later
    // -output is short enough.
    parsed->outputRefused = 1;
}

} // namespace

std::string zudiag_shown_text(std::string_view text) {
    // The limit counts bytes of the input, not of the result: 100 bytes that all need escaping
    // give 400 characters before the dots.
    constexpr size_t kShownBytes = 100;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < kShownBytes; i++) {
        const unsigned char c = (unsigned char)text[i];
        // The backslash is escaped too (as \x5c), so a literal "\x41" in the text cannot be
        // mistaken for an escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += (char)c;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return text.size() > kShownBytes ? shown + "..." : shown;
}

// options must not be null; refusal may be. After an early return for help, version or -error,
// *options holds what stood before that argument and *refusal still says NO_PROBLEM, since a
// problem is stored there only at the end.
int zudiag_runtime_args_parse(int argc, char **argv, zudiag_runtime_args *options,
                              zudiag_args_refusal *refusal, bool quiet) {
    zudiag_runtime_args &parsed = *options;
    parsed = zudiag_runtime_args{};
    // Skips the program's name, so given[i] is argv[i + 1]; zudiag_is_output_value counts its
    // index this way.
    parsed.given = argc > 1 && argv != nullptr ? argv + 1 : nullptr;
    parsed.givenCount = parsed.given != nullptr ? argc - 1 : 0;
    zudiag_args_refusal first;
    if (refusal != nullptr) {
        *refusal = first;
    }

    if (argc <= 1 || argv == nullptr) {
        return ZUDIAG_RUNTIME_ARGS_CONTINUE;
    }
    // The first -nosend, -resend or -output: -send stands alone beside them.
    int not_with_send = 0;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg == nullptr) {
            continue;
        }
        // A value is taken as it stands, even when it looks like an option: "-id -silent" sets the
        // user id to "-silent".
        bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
        bool valued = takes_value(arg);
        // This comes before the chain below because the -output branch moves i on to the value,
        // while the refusal has to name the option itself.
        if ((option_matches(arg, "-nosend") || option_matches(arg, "-resend") ||
             option_matches(arg, "-output")) &&
            not_with_send == 0) {
            not_with_send = i;
        }
        if (option_matches(arg, "-silent")) {
            parsed.silent = 1;
        } else if (option_matches(arg, "-verbose")) {
            parsed.verbose = 1;
        } else if (option_matches(arg, "-nosend")) {
            parsed.nosend = 1;
        } else if (option_matches(arg, "-resend")) {
            parsed.resend = 1;
        } else if (option_matches(arg, "--help") || option_matches(arg, "-h")) {
            // Returns even when an earlier argument was already noted as a problem: "-bogus
            // --help" shows the help.
            return ZUDIAG_RUNTIME_ARGS_HELP;
        } else if (option_matches(arg, "--version")) {
            return ZUDIAG_RUNTIME_ARGS_VERSION;
        } else if (valued && !has_value) {
            // Stands before the branches of the valued options, so each of them can step to
            // argv[++i] without checking again.
            note(&first, zudiag_args_problem::MISSING_VALUE, i, nullptr);
        } else if (option_matches(arg, "-output")) {
            take_output_path(&parsed, argv[++i], quiet);
        } else if (option_matches(arg, "-send")) {
            parsed.sendPath = argv[++i];
        } else if (option_matches(arg, "-id")) {
            // Stepping i over the value keeps the loop from reading it as an option.
            copy_field(parsed.userId, sizeof parsed.userId, argv[++i]);
            parsed.identityGiven = 1;
        } else if (option_matches(arg, "-user")) {
            copy_field(parsed.userName, sizeof parsed.userName, argv[++i]);
            parsed.identityGiven = 1;
        } else if (option_matches(arg, "-error")) {
            const char *value = argv[++i];
            char *end = nullptr;
            // strtol reports overflow through errno but does not clear it on success, so an old
            // error has to be removed first.
            errno = 0;
            long code = strtol(value, &end, 10);
            // The end check rejects trailing text such as "12x", and the range keeps the status
            // apart from the negative result codes.
            if (end != nullptr && *end == '\0' && errno == 0 && code >= 0 && code <= 255) {
                return (int)code;
            }
            // i has already moved on, so for "-error 300" the index names "300", which the refusal
            // line quotes.
            note(&first, zudiag_args_problem::BAD_ERROR_VALUE, i, nullptr);
        } else {
            // A stray word can have a suggestion too: "nosend" is a STRAY_WORD with "-nosend"
            // suggested. An empty argument is also a stray word.
            note(&first,
                 arg[0] == '-' ? zudiag_args_problem::UNKNOWN_OPTION
                               : zudiag_args_problem::STRAY_WORD,
                 i, suggest(arg));
        }
    }
    // A refused -output path means no report file at all, whatever else the
    // command line says.
    if (parsed.outputRefused) {
        // Done after the walk, so that a valid -output before or after the refused one is dropped
        // as well.
        copy_field(parsed.outputPath, sizeof parsed.outputPath, "");
    }
    // -send sends a file that exists and makes nothing: not sending it, the
    // kept reports or another file beside it contradict it.
    if (parsed.sendPath != nullptr && not_with_send != 0) {
        // Checked last, so any problem found during the walk is reported in preference to this
        // one.
        note(&first, zudiag_args_problem::NOT_WITH_SEND, not_with_send, nullptr);
    }
    if (first.problem != zudiag_args_problem::NO_PROBLEM) {
        if (refusal != nullptr) {
            *refusal = first;
        }
        return ZUDIAG_RUNTIME_ARGS_REFUSED;
    }
    return ZUDIAG_RUNTIME_ARGS_CONTINUE;
}

std::string zudiag_runtime_args_refusal_line(const zudiag_args_refusal &refusal, int argc,
                                             char **argv) {
    // argc and argv must be the ones that were parsed. An index of 0 or one out of range gives an
    // empty text instead of a read outside the array.
    const char *arg = refusal.index > 0 && refusal.index < argc && argv != nullptr &&
                              argv[refusal.index] != nullptr
                          ? argv[refusal.index]
                          : "";
    std::string line = "QuendalDiagTool: ";
    switch (refusal.problem) {
    case zudiag_args_problem::UNKNOWN_OPTION:
        line += "unknown option '" + zudiag_shown_text(arg) + "'";
        break;
    case zudiag_args_problem::STRAY_WORD:
        line += "unexpected argument '" + zudiag_shown_text(arg) + "'";
        // With a suggestion, the "did you mean" at the end already gives the hint.
        if (refusal.suggestion == nullptr) {
            line += " (options begin with -)";
        }
        break;
    case zudiag_args_problem::MISSING_VALUE:
        line += "option '" + zudiag_shown_text(arg) + "' needs a value after it";
        break;
    case zudiag_args_problem::BAD_ERROR_VALUE:
        line += "-error takes a whole number from 0 to 255, not '" + zudiag_shown_text(arg) + "'";
        break;
    case zudiag_args_problem::NOT_WITH_SEND:
        line += "option '" + zudiag_shown_text(arg) + "' cannot be used with -send";
        break;
    default:
        line += "the command line was not understood";
        break;
    }
    if (refusal.suggestion != nullptr) {
        line += std::string(" (did you mean ") + refusal.suggestion + "?)";
    }
    return line;
}

zudiag_runtime_args zudiag_parse_runtime_args(int argc, char **argv) {
    zudiag_runtime_args options;
    zudiag_args_refusal refusal;
    int code = zudiag_runtime_args_parse(argc, argv, &options, &refusal);
    switch (code) {
    case ZUDIAG_RUNTIME_ARGS_CONTINUE:
        return options;
    case ZUDIAG_RUNTIME_ARGS_HELP:
        fputs(g_zudiagUsageText, stdout);
        fflush(stdout);
        exit(0);
    case ZUDIAG_RUNTIME_ARGS_VERSION:
        printf("QuendalDiagTool %s\n", ZUDIAG_VERSION);
        fflush(stdout);
        exit(0);
    case ZUDIAG_RUNTIME_ARGS_REFUSED:
        fprintf(stderr, "%s\nRun 'QuendalDiagTool --help' to see the options.\n",
                zudiag_runtime_args_refusal_line(refusal, argc, argv).c_str());
        exit(ZUDIAG_EXIT_USAGE);
    // What remains are the -error statuses from 0 to 255, used directly as the exit status.
    default:
        printf("Exiting with error code: %d\n", code);
        fflush(stdout);
        exit(code);
    }
}

bool zudiag_is_silent(const zudiag_runtime_args &options) {
    return options.silent != 0;
}

bool zudiag_should_send(const zudiag_runtime_args &options) {
    return options.nosend == 0;
}

bool zudiag_resend_only(const zudiag_runtime_args &options) {
    return options.resend != 0;
}

const char *zudiag_get_output_path(const zudiag_runtime_args &options) {
    // A refused path was emptied by the parse, so it reads here as if none had been given.
    return options.outputPath[0] != '\0' ? options.outputPath : nullptr;
}

const char *zudiag_send_file_path(const zudiag_runtime_args &options) {
    return options.sendPath;
}

const char *zudiag_get_user_id(const zudiag_runtime_args &options) {
    return options.userId[0] != '\0' ? options.userId : "anonymous";
}

const char *zudiag_get_username(const zudiag_runtime_args &options) {
    // Going through the getter covers both fields being empty: the name is then "anonymous" as
    // well.
    return options.userName[0] != '\0' ? options.userName : zudiag_get_user_id(options);
}

std::string zudiag_file_name_of(const char *path) {
    std::string name = path != nullptr ? path : "";
    // Stops at one character so that "/" is not emptied; "/a/b//" becomes "/a/b", whose last part
    // is "b".
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    size_t slash = name.find_last_of('/');
    return slash == std::string::npos || name.size() == 1 ? name : name.substr(slash + 1);
}

// Walks from the start because the word before index may itself be a value. In "-id -output x",
// "-output" is the user id, so index 2 is not an output path.
bool zudiag_is_output_value(const zudiag_runtime_args &options, int index) {
    for (int i = 0; i < options.givenCount && i < index; i++) {
        const char *arg = options.given[i];
        if (arg == nullptr) {
            continue;
        }
        bool valued = takes_value(arg);
        if (valued && i + 1 < options.givenCount) {
            if (i + 1 == index) {
                return option_matches(arg, "-output");
            }
            i++; // its value is no option
        }
    }
    return false;
}
