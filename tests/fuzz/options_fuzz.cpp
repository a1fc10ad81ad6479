// The command-line option parser, through the parse that hands an "-error"
// status back instead of ending the process.
//
// Input: the arguments after the program name, separated by zero bytes
// ("-id\0p123\0-silent"); an empty input is a command line without arguments.
#include "frame/runtime_args.h"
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
// cut to its field, and the status of the first valid "-error".
struct Expected {
    uint8_t silent = 0, verbose = 0, nosend = 0;
    std::string output, id = "anonymous", user;
    int status = ZUDIAG_RUNTIME_ARGS_CONTINUE;
};

Expected expected_for(const std::vector<std::string> &args) {
    Expected e;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (same_option(arg, "-silent")) {
            e.silent = 1;
        } else if (same_option(arg, "-verbose")) {
            e.verbose = 1;
        } else if (same_option(arg, "-nosend")) {
            e.nosend = 1;
        } else if (has_value && same_option(arg, "-output")) {
            e.output = args[++i].substr(0, 1023);
        } else if (has_value && same_option(arg, "-id")) {
            e.id = args[++i].substr(0, 127);
        } else if (has_value && same_option(arg, "-user")) {
            e.user = args[++i].substr(0, 127);
        } else if (has_value && same_option(arg, "-error")) {
            const std::string &value = args[++i];
            char *end = nullptr;
            errno = 0;
            const long code = strtol(value.c_str(), &end, 10);
            if (*end == '\0' && errno == 0 && code >= 0 && code <= 255) {
                e.status = static_cast<int>(code);
                return e;
            }
        }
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

    const int status = zudiag_runtime_args_parse(static_cast<int>(texts.size()), argv.data());
    FUZZ_CHECK(status == ZUDIAG_RUNTIME_ARGS_CONTINUE || (status >= 0 && status <= 255));

    const Expected e = expected_for(args);
    FUZZ_CHECK(status == e.status);
    if (status == ZUDIAG_RUNTIME_ARGS_CONTINUE) {
        // The record is complete only when the parse went through to the end.
        FUZZ_CHECK(g_runtimeArgs.silent == e.silent && g_runtimeArgs.verbose == e.verbose &&
                   g_runtimeArgs.nosend == e.nosend);
        FUZZ_CHECK(field_is(g_runtimeArgs.outputPath, e.output));
        FUZZ_CHECK(field_is(g_runtimeArgs.userId, e.id));
        FUZZ_CHECK(field_is(g_runtimeArgs.userName, e.user));
        FUZZ_CHECK(g_runtimeArgs.eventLabel[0] == '\0');
        FUZZ_CHECK(zudiag_is_silent() == (e.silent != 0));
        FUZZ_CHECK(zudiag_should_send() == (e.nosend == 0));
        const char *path = zudiag_get_output_path();
        FUZZ_CHECK(e.output.empty() ? path == nullptr : path != nullptr && e.output == path);
    }

    // The identity getters always give a terminated, non-empty text.
    const char *id = zudiag_get_user_id();
    FUZZ_CHECK(fuzz_terminated_within(id, sizeof g_runtimeArgs.userId) && id[0] != '\0');
    const char *name = zudiag_get_username();
    FUZZ_CHECK(fuzz_terminated_within(name, sizeof g_runtimeArgs.userName) && name[0] != '\0');
    return 0;
}
