// Process entry: one straight run from option parsing to the sender's status.
#include "desktop/dialogs.h"
#include "desktop/progress_display.h"
#include "evidence/log_collectors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/run_end.h"
#include "frame/runtime_args.h"
#include "frame/stop_signals.h"
#include "network/tracert_socket.h"
#include "report/delivery.h"
#include "report/run_evidence.h"
#include "report/sender.h"

#include <csignal>
#include <ctime>

namespace {

// A run that a stop signal ended exits with 128 + its number.
int exit_status(int status) {
    int stop = zudiag_stop_signal();
    return stop != 0 ? 128 + stop : status;
}

// The closing line of a run that ended before anything was sent.
void tell_stopped(const char *what_was_not_done) {
    int stop = zudiag_stop_signal();
    if (stop != 0) {
        zudiag_run_end("Stopped by %s: %s.", zudiag_stop_signal_name(stop), what_was_not_done);
    } else {
        zudiag_run_end("Cancelled: %s.", what_was_not_done);
    }
}

} // namespace

int main(int argc, char **argv) {
    // A reader that closes our standard output or error early (a pipe into
    // head, say) must not end the run: writes then just fail. Helper
    // programs get the default back before they start.
    signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGHUP and SIGINT end the run like Cancel.
    zudiag_stop_signals_install();

    // The options are read once here and passed down; nothing changes them.
    const zudiag_runtime_args options = zudiag_parse_runtime_args(argc, argv);
    // What the run gathers for its report, from its start on.
    zudiag_run_evidence evidence;
    evidence.started = (int64_t)time(nullptr);
    zudiag_output_reset();
    zudiag_output_echo(options.verbose != 0);
    const bool headless = zudiag_is_silent(options);
    const zudiag_progress_renderer *renderer =
        headless ? nullptr : zudiag_desktop_progress_renderer(options);

    // -resend: the reports that earlier runs kept, and nothing else. The
    // player consented when each was made; no collector runs.
    if (zudiag_resend_only(options)) {
        zudiag_progress_start(renderer);
        int status = zudiag_delivery_resend_only(options);
        zudiag_progress_finish();
        zudiag_output_reset();
        return exit_status(status);
    }

    if (!headless &&
        !zudiag_dialog_ok_cancel(g_zudiagConsentTitle, g_zudiagConsentText, ZUDIAG_CONSENT_WIDTH)) {
        if (zudiag_stop_signal() != 0) {
            tell_stopped("nothing was collected or sent");
        } else {
            zudiag_run_end("Consent not given: nothing was collected or sent.");
        }
        return exit_status(0);
    }

    // The player sees the run from here on (nothing with -silent) and may cancel it.
    zudiag_progress_start(renderer);

    // The collectors in the order they run, each under the name the errors
    // member and the diagnostic log know it by; each keeps its findings only
    // when it finishes.
    zudiag_run_collector(&evidence, "tracert_proc", [&evidence] {
        zudiag_json_ptr result(cJSON_CreateObject());
        int32_t code = result != nullptr ? zudiag_collect_tracert_socketdriver(result.get()) : 5;
        if (code == 0) {
            evidence.tracert = std::move(result);
        }
        return code;
    });
    zudiag_run_collector(&evidence, "tarrowind_logs", [&evidence] {
        std::vector<zudiag_log_file> files;
        int32_t code = zudiag_collect_tarrowind_logs(&files);
        if (code == 0) {
            evidence.gameLogs = std::move(files);
        }
        return code;
    });
    zudiag_run_collector(&evidence, "launcher_logs", [&evidence] {
        std::vector<zudiag_log_file> files;
        int32_t code = zudiag_collect_launcher_logs(&files);
        if (code == 0) {
            evidence.launcherLogs = std::move(files);
        }
        return code;
    });
    // The computer's facts and public addresses, unless the run was cancelled.
    if (!zudiag_progress_cancelled()) {
        zudiag_gather_computer_facts(&evidence);
    }

    // Cancelled: like a refused consent, nothing is sent, saved or printed.
    if (zudiag_progress_cancelled()) {
        zudiag_progress_finish();
        zudiag_output_reset();
        tell_stopped("nothing was sent and nothing was kept");
        return exit_status(0);
    }

    int status = zudiag_curl_sender(evidence, options);
    zudiag_output_reset();
    zudiag_progress_finish();
    if (!zudiag_run_end_told()) {
        if (zudiag_progress_cancelled()) {
            tell_stopped("nothing was sent and nothing was kept");
        } else {
            // One of the sender's own steps failed (see the exit statuses).
            zudiag_run_end("The report could not be made or sent (exit status %d): nothing was "
                           "sent. Run this tool again; if it keeps failing, tell support staff "
                           "this number.",
                           status);
        }
    }
    return exit_status(status);
}
