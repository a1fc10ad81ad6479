#include "frame/runtime_args.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

zudiag_runtime_args g_runtimeArgs = {0, 0, 0, {0}, "anonymous", {0}, {0}, 0};
int g_isHeadless = 0;

namespace {

// Copies at most size - 1 bytes of src and zero-fills the rest of the field.
void copy_field(char *field, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(field, src, n);
    memset(field + n, 0, size - n);
}

// Same length and equal after folding ASCII letters to lower case.
bool option_matches(const char *arg, const char *option) {
    size_t len = strlen(option);
    if (strlen(arg) != len) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (tolower((unsigned char)arg[i]) != tolower((unsigned char)option[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

int zudiag_runtime_args_parse(int argc, char **argv) {
    g_runtimeArgs.silent = 0;
    g_runtimeArgs.verbose = 0;
    g_runtimeArgs.nosend = 0;
    g_runtimeArgs.resend = 0;
    copy_field(g_runtimeArgs.outputPath, sizeof g_runtimeArgs.outputPath, "");
    copy_field(g_runtimeArgs.userId, sizeof g_runtimeArgs.userId, "anonymous");
    copy_field(g_runtimeArgs.userName, sizeof g_runtimeArgs.userName, "");
    copy_field(g_runtimeArgs.eventLabel, sizeof g_runtimeArgs.eventLabel, "");

    if (argc <= 1 || argv == nullptr) {
        return ZUDIAG_RUNTIME_ARGS_CONTINUE;
    }
    // A refused -output path means no report file at all, whatever else the
    // command line says.
    bool output_refused = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg == nullptr) {
            continue;
        }
        bool has_value = i + 1 < argc && argv[i + 1] != nullptr;
        if (option_matches(arg, "-silent")) {
            g_runtimeArgs.silent = 1;
        } else if (option_matches(arg, "-verbose")) {
            g_runtimeArgs.verbose = 1;
        } else if (option_matches(arg, "-nosend")) {
            g_runtimeArgs.nosend = 1;
        } else if (option_matches(arg, "-resend")) {
            g_runtimeArgs.resend = 1;
        } else if (option_matches(arg, "-output") && has_value) {
            // Cut to its field, the path would name another file.
            const char *path = argv[++i];
            size_t length = strlen(path);
            if (length >= sizeof g_runtimeArgs.outputPath) {
                fprintf(stderr,
                        "-output: path too long (%zu bytes, at most %zu); no report file will be "
                        "written\n",
                        length, sizeof g_runtimeArgs.outputPath - 1);
                output_refused = true;
            } else {
                copy_field(g_runtimeArgs.outputPath, sizeof g_runtimeArgs.outputPath, path);
            }
        } else if (option_matches(arg, "-id") && has_value) {
            copy_field(g_runtimeArgs.userId, sizeof g_runtimeArgs.userId, argv[++i]);
        } else if (option_matches(arg, "-user") && has_value) {
            copy_field(g_runtimeArgs.userName, sizeof g_runtimeArgs.userName, argv[++i]);
        } else if (option_matches(arg, "-error") && has_value) {
            const char *value = argv[++i];
            char *end = nullptr;
            errno = 0;
            long code = strtol(value, &end, 10);
            if (end != nullptr && *end == '\0' && errno == 0 && code >= 0 && code <= 255) {
                return (int)code;
            }
        }
    }
    if (output_refused) {
        copy_field(g_runtimeArgs.outputPath, sizeof g_runtimeArgs.outputPath, "");
    }
    return ZUDIAG_RUNTIME_ARGS_CONTINUE;
}

void zudiag_parse_runtime_args(int argc, char **argv) {
    int code = zudiag_runtime_args_parse(argc, argv);
    if (code != ZUDIAG_RUNTIME_ARGS_CONTINUE) {
        printf("Exiting with error code: %d\n", code);
        fflush(stdout);
        exit(code);
    }
}

bool zudiag_is_silent() {
    return g_runtimeArgs.silent != 0;
}

bool zudiag_should_send() {
    return g_runtimeArgs.nosend == 0;
}

bool zudiag_resend_only() {
    return g_runtimeArgs.resend != 0;
}

const char *zudiag_get_output_path() {
    return g_runtimeArgs.outputPath[0] != '\0' ? g_runtimeArgs.outputPath : nullptr;
}

const char *zudiag_get_user_id() {
    if (g_runtimeArgs.userId[0] == '\0') {
        copy_field(g_runtimeArgs.userId, sizeof g_runtimeArgs.userId, "anonymous");
    }
    return g_runtimeArgs.userId;
}

const char *zudiag_get_username() {
    if (g_runtimeArgs.userName[0] == '\0') {
        copy_field(g_runtimeArgs.userName, sizeof g_runtimeArgs.userName, zudiag_get_user_id());
    }
    return g_runtimeArgs.userName;
}
