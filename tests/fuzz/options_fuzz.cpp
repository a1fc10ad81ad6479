// The command-line option parser, through the parse that hands an "-error"
// status back instead of ending the process.
//
// Input: the arguments after the program name, separated by zero bytes
// ("-id\0p123\0-silent"); an empty input is a command line without arguments.
#include "frame/runtime_args.h"
#include "frame/utf8_text.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace {

bool same_option(const std::string &arg, const char *option) {
    if (arg.size() != strlen(option)) {
        return false;
    }
    for (size_t i = 0; i < arg.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(arg[i])) != option[i]) {
            return false;
        }
    }
    return true;
}

// What the parse must leave: the flags, the last value of each valued option
// cut to its field (the -send path whole), the result (the status of the first
// valid "-error", help or version where they stand, else refused when
// anything was not understood or -send stands beside -nosend, -resend or
// -output) and the first argument refused.
struct Expected {
    uint8_t silent = 0, verbose = 0, nosend = 0;
    std::string output, id = "anonymous", user;
    bool output_refused = false;
    bool has_send = false, identity_given = false;
    std::string send;
    int status = ZUDIAG_RUNTIME_ARGS_CONTINUE;
    zudiag_args_problem problem = zudiag_args_problem::NO_PROBLEM;
    size_t problem_index = 0; // into args, counted from 0
};

// A value cut to a field of 127 bytes: the longest start that does not end
// inside a character. Characters are told here by the validity check alone:
// at each place, the shortest well-formed piece of one to four bytes, or one
// byte when none begins there.
std::string cut_to_field(const std::string &value) {
    constexpr size_t kKept = 127;
    const std::string_view text(value);
    size_t at = 0;
    while (at < text.size()) {
        size_t length = 1;
        for (size_t n = 1; n <= 4 && at + n <= text.size(); n++) {
            if (zudiag_utf8_is_valid(text.substr(at, n))) {
                length = n;
                break;
            }
        }
        if (at + length > kKept) {
            break;
        }
        at += length;
    }
    return value.substr(0, at);
}

Expected expected_for(const std::vector<std::string> &args) {
    Expected e;
    auto refuse = [&e](zudiag_args_problem problem, size_t index) {
        if (e.problem == zudiag_args_problem::NO_PROBLEM) {
            e.problem = problem;
            e.problem_index = index;
        }
    };
    bool excluded_by_send = false;
    size_t excluded_index = 0;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        const bool has_value = i + 1 < args.size();
        const bool valued = same_option(arg, "-output") || same_option(arg, "-id") ||
                            same_option(arg, "-user") || same_option(arg, "-error") ||
                            same_option(arg, "-send");
        if (!excluded_by_send && (same_option(arg, "-nosend") || same_option(arg, "-resend") ||
                                  same_option(arg, "-output"))) {
            excluded_by_send = true;
            excluded_index = i;
        }
        if (same_option(arg, "-silent")) {
            e.silent = 1;
        } else if (same_option(arg, "-verbose")) {
            e.verbose = 1;
        } else if (same_option(arg, "-nosend")) {
            e.nosend = 1;
        } else if (same_option(arg, "-resend")) {
        } else if (same_option(arg, "--help") || same_option(arg, "-h")) {
            e.status = ZUDIAG_RUNTIME_ARGS_HELP;
            return e;
        } else if (same_option(arg, "--version")) {
            e.status = ZUDIAG_RUNTIME_ARGS_VERSION;
            return e;
        } else if (valued && !has_value) {
            refuse(zudiag_args_problem::MISSING_VALUE, i);
        } else if (same_option(arg, "-output")) {
            const std::string &path = args[++i];
            // A path too long for its field is refused, never cut.
            if (path.size() > 1023) {
                e.output_refused = true;
            } else {
                e.output = path;
            }
        } else if (same_option(arg, "-send")) {
            e.has_send = true;
            e.send = args[++i];
        } else if (same_option(arg, "-id")) {
            e.id = cut_to_field(args[++i]);
            e.identity_given = true;
        } else if (same_option(arg, "-user")) {
            e.user = cut_to_field(args[++i]);
            e.identity_given = true;
        } else if (same_option(arg, "-error")) {
            const std::string &value = args[++i];
            char *end = nullptr;
            errno = 0;
            const long code = strtol(value.c_str(), &end, 10);
            if (*end == '\0' && errno == 0 && code >= 0 && code <= 255) {
                e.status = static_cast<int>(code);
                return e;
            }
            refuse(zudiag_args_problem::BAD_ERROR_VALUE, i);
        } else {
            refuse(!arg.empty() && arg[0] == '-' ? zudiag_args_problem::UNKNOWN_OPTION
                                                 : zudiag_args_problem::STRAY_WORD,
                   i);
        }
    }
    if (e.output_refused) {
        e.output.clear();
    }
    if (e.has_send && excluded_by_send) {
        refuse(zudiag_args_problem::NOT_WITH_SEND, excluded_index);
    }
    if (e.problem != zudiag_args_problem::NO_PROBLEM) {
        e.status = ZUDIAG_RUNTIME_ARGS_REFUSED;
    }
    return e;
}

template <size_t N> bool field_is(const char (&field)[N], const std::string &value) {
    return fuzz_terminated_within(field, N) && value == field &&
           // the rest of the field is zero
           std::all_of(field + value.size(), field + N, [](char c) { return c == '\0'; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Split at zero bytes; each argument gets a block of exactly its length
    // and terminator.
    std::vector<std::string> args;
    std::vector<FuzzText> texts;
    if (size != 0) {
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i == size || data[i] == 0) {
                args.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
                start = i + 1;
            }
        }
    }
    if (args.size() > 512) {
        return 0;
    }
    std::vector<char *> argv;
    texts.emplace_back(std::string_view("QuendalDiagTool"));
    for (const std::string &arg : args) {
        texts.emplace_back(std::string_view(arg));
    }
    for (const FuzzText &text : texts) {
        argv.push_back(text.get());
    }
    argv.push_back(nullptr);

    zudiag_args_refusal refusal;
    zudiag_runtime_args options;
    const int status =
        zudiag_runtime_args_parse(static_cast<int>(texts.size()), argv.data(), &options, &refusal);
    FUZZ_CHECK((status >= ZUDIAG_RUNTIME_ARGS_REFUSED && status <= ZUDIAG_RUNTIME_ARGS_CONTINUE) ||
               (status >= 0 && status <= 255));

    const Expected e = expected_for(args);
    FUZZ_CHECK(status == e.status);
    if (status == ZUDIAG_RUNTIME_ARGS_CONTINUE || status == ZUDIAG_RUNTIME_ARGS_REFUSED) {
        // The record is complete only when the parse went through to the end.
        FUZZ_CHECK(options.silent == e.silent && options.verbose == e.verbose &&
                   options.nosend == e.nosend);
        FUZZ_CHECK(field_is(options.outputPath, e.output));
        FUZZ_CHECK(options.outputRefused == (e.output_refused ? 1 : 0));
        FUZZ_CHECK(field_is(options.userId, e.id));
        FUZZ_CHECK(field_is(options.userName, e.user));
        const char *send = zudiag_send_file_path(options);
        FUZZ_CHECK(e.has_send ? send != nullptr && std::string(send) == e.send : send == nullptr);
        FUZZ_CHECK(options.identityGiven == (e.identity_given ? 1 : 0));
        FUZZ_CHECK(options.givenCount == static_cast<int>(args.size()) &&
                   (args.empty() || options.given == argv.data() + 1));
        FUZZ_CHECK(zudiag_is_silent(options) == (e.silent != 0));
        FUZZ_CHECK(zudiag_should_send(options) == (e.nosend == 0));
        const char *path = zudiag_get_output_path(options);
        FUZZ_CHECK(e.output.empty() ? path == nullptr : path != nullptr && e.output == path);
    }
    if (status == ZUDIAG_RUNTIME_ARGS_REFUSED) {
        // The first argument not understood, named in one bounded line.
        FUZZ_CHECK(refusal.problem == e.problem);
        FUZZ_CHECK(refusal.index == static_cast<int>(e.problem_index) + 1);
        const std::string line =
            zudiag_runtime_args_refusal_line(refusal, static_cast<int>(texts.size()), argv.data());
        FUZZ_CHECK(line.rfind("QuendalDiagTool: ", 0) == 0 && line.size() < 512);
        FUZZ_CHECK(std::all_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
        }));
    } else {
        FUZZ_CHECK(refusal.problem == zudiag_args_problem::NO_PROBLEM);
    }

    // The identity getters always give a terminated, non-empty text.
    const char *id = zudiag_get_user_id(options);
    FUZZ_CHECK(fuzz_terminated_within(id, sizeof options.userId) && id[0] != '\0');
    const char *name = zudiag_get_username(options);
    FUZZ_CHECK(fuzz_terminated_within(name, sizeof options.userName) && name[0] != '\0');
    return 0;
}
