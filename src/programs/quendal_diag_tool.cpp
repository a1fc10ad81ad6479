// Process entry: one straight run from option parsing to the exit status.
// The rooms below decide and return what came of each step; the entry
// sequences them and alone tells the player (through tool_telling).
#include "desktop/dialogs.h"
#include "desktop/progress_display.h"
#include "evidence/log_collectors.h"
#include "frame/clock.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/run_end.h"
#include "frame/runtime_args.h"
#include "frame/stop_signals.h"
#include "network/load_run.h"
#include "network/networktest.h"
#include "network/tracert_socket.h"
#include "privacy/identity.h"
#include "programs/tool_telling.h"
#include "report/delivery.h"
#include "report/evidence_scrub.h"
#include "report/pseudonym_map.h"
#include "report/report_file.h"
#include "report/report_id.h"
#include "report/run_evidence.h"
#include "report/sender.h"
#include "report/upload.h"
#include "zudiag_build_config.h"

#include <csignal>
#include <ctime>
#include <string>

namespace {

// A run that a stop signal ended exits with 128 + its number.
int exit_status(int status) {
    int stop = zudiag_stop_signal();
    return stop != 0 ? 128 + stop : status;
}

// -resend: the reports that earlier runs kept, and nothing else; with
// -nosend only listed in the diagnostic log. Returns the exit status.
int resend_kept(const zudiag_runtime_args &options) {
    if (!zudiag_should_send(options)) {
        // -nosend: nothing leaves the computer and nothing is removed.
        zudiag_tell_resend_listed(zudiag_delivery_list_kept());
        return 0;
    }
    zudiag_kept_run run = zudiag_kept_run::resend;
    const zudiag_delivery_tally tally =
        zudiag_delivery_send_kept(run, zudiag_upload_envelope, zudiag_tell_kept_event, &run);
    zudiag_progress_finish();
    zudiag_tell_resend(tally);
    return tally.exitStatus;
}

// After the run's own upload: its ID on standard output at once, then the
// kept reports of earlier runs when they may follow, then what came of it.
int conclude_upload(const zudiag_runtime_args &options, const zudiag_sender_outcome &sent) {
    const zudiag_own_delivery &own = sent.delivery;
    if (own.end == zudiag_own_end::cancelled) {
        zudiag_progress_finish();
        zudiag_tell_stopped("nothing was sent and nothing was kept");
        return sent.exitStatus;
    }
    zudiag_tell_report_id(sent.reportId);
    if (zudiag_delivery_kept_may_follow(own)) {
        zudiag_kept_run run = zudiag_kept_run::after_own_upload;
        zudiag_delivery_send_kept(run, zudiag_upload_envelope, zudiag_tell_kept_event, &run);
    }
    zudiag_progress_finish();
    zudiag_tell_own_delivery(options, sent.reportId, own);
    return sent.exitStatus;
}

// -send FILE: a report file that an earlier run wrote, sent as it is with an
// event from its own members; nothing is collected. A file that is not such
// a report is refused before anything goes. Returns the exit status.
int send_file(const zudiag_runtime_args &options) {
    zudiag_sender_outcome sent;
    int status = 0;
    {
        // The report buffer goes before the kept reports of earlier runs.
        zudiag_made_report made;
        zudiag_run_evidence evidence;
        std::string why;
        status = zudiag_sender_take_file(options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made, &evidence,
                                         &why);
        if (status == ZUDIAG_EXIT_NOT_A_REPORT) {
            zudiag_progress_finish();
            zudiag_tell_file_refused(zudiag_send_file_path(options), why);
            return status;
        }
        if (status == 0) {
            status = zudiag_sender_send(&made, evidence, options, zudiag_upload_envelope, &sent);
        }
    }
    if (sent.end == zudiag_sender_end::uploaded) {
        return conclude_upload(options, sent);
    }
    zudiag_progress_finish();
    zudiag_tell_not_made(status);
    return status;
}

// The tracert_proc collector: the network-test document fetched, then its
// targets measured with the build's sampling window; the measurements go to
// the evidence when they finish.
int32_t collect_tracert(zudiag_run_evidence *evidence) {
    // The collector's time budget counts from here, the fetch included.
    const int64_t started = zudiag_clock_ns();
    zudiag_json_ptr result(cJSON_CreateObject());
    if (result == nullptr) {
        return 5;
    }
    const zudiag_networktest networktest = zudiag_networktest_fetch(ZUDIAG_NETWORKTEST_URL);
    evidence->networkTest = zudiag_networktest_source(networktest);
    zudiag_tracert_input input;
    input.document = networktest.document.get();
    input.window_seconds = ZUDIAG_QUALITY_WINDOW_SECONDS;
    input.started_ns = started;
    const int32_t code = zudiag_collect_tracert_socketdriver(result.get(), input);
    if (code == 0) {
        // Latency under load, after the sampling window, when the
        // network-test document asks for it.
        zudiag_load_test_after_window(result.get(), input.document);
        evidence->tracert = std::move(result);
    }
    return code;
}

// Makes the report and, unless that stopped it, sends it; the -output file's
// lines are told as soon as it was written. The made report (its 64 MiB
// buffer) is released before the kept reports of earlier runs go. Returns the
// status of a step of the sender's own that failed, else 0; *written: the
// -output file's (as zudiag_output_file's).
int make_and_send(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options,
                  zudiag_sender_outcome *sent, int *written) {
    zudiag_made_report made;
    const int status = zudiag_sender_make(evidence, options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made);
    zudiag_tell_report_made(options, made);
    *written = made.output.written;
    if (status != 0 || made.cancelled) {
        return status;
    }
    return zudiag_sender_send(&made, evidence, options, zudiag_upload_envelope, sent);
}

// Runs one log collector under name; its files go to *slot only when it finishes.
void collect_logs(zudiag_run_evidence *evidence, const char *name,
                  int32_t (*collector)(std::vector<zudiag_log_file> *),
                  std::vector<zudiag_log_file> *slot) {
    zudiag_run_collector(evidence, name, [collector, slot] {
        std::vector<zudiag_log_file> files;
        int32_t code = collector(&files);
        if (code == 0) {
            *slot = std::move(files);
        }
        return code;
    });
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
        headless ? nullptr : zudiag_desktop_progress_renderer();

    // -resend: the reports that earlier runs kept, and nothing else (the
    // player consented when each was made); -send: the file the player chose,
    // as it is. No collector runs, so no consent is asked.
    if (zudiag_resend_only(options) || zudiag_send_file_path(options) != nullptr) {
        zudiag_progress_start(renderer);
        int status = zudiag_resend_only(options) ? resend_kept(options) : send_file(options);
        zudiag_progress_finish();
        zudiag_output_reset();
        return exit_status(status);
    }

    if (!headless &&
        !zudiag_dialog_ok_cancel(g_zudiagConsentTitle, g_zudiagConsentText, ZUDIAG_CONSENT_WIDTH)) {
        if (zudiag_stop_signal() != 0) {
            zudiag_tell_stopped("nothing was collected or sent");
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
    zudiag_run_collector(&evidence, "tracert_proc",
                         [&evidence] { return collect_tracert(&evidence); });
    collect_logs(&evidence, "tarrowind_logs", zudiag_collect_tarrowind_logs, &evidence.gameLogs);
    collect_logs(&evidence, "launcher_logs", zudiag_collect_launcher_logs, &evidence.launcherLogs);
    // The computer's facts and public addresses, unless the run was cancelled.
    if (!zudiag_progress_cancelled()) {
        zudiag_gather_computer_facts(&evidence);
    }

    // Cancelled: like a refused consent, nothing is sent, kept or printed.
    if (zudiag_progress_cancelled()) {
        zudiag_progress_finish();
        zudiag_output_reset();
        zudiag_tell_stopped("nothing was sent and nothing was kept");
        return exit_status(0);
    }

    // Nothing that leaves the computer names the player or carries their
    // secrets: the evidence takes the report's pseudonyms before anything is
    // made of it, and all that is built from it follows.
    zudiag_scrub_evidence(&evidence, zudiag_identity_read());

    zudiag_sender_outcome sent;
    int written = 1;
    const int status = make_and_send(evidence, options, &sent, &written);
    // The map of the report's pseudonyms, for the player alone.
    zudiag_pseudonym_map_save(evidence, options, sent, written);
    zudiag_output_reset();
    switch (sent.end) {
    case zudiag_sender_end::uploaded:
        return exit_status(conclude_upload(options, sent));
    case zudiag_sender_end::not_sent:
        zudiag_tell_not_sent(options, written);
        zudiag_progress_finish();
        return exit_status(sent.exitStatus);
    case zudiag_sender_end::not_made:
        break;
    }
    zudiag_progress_finish();
    if (status == 0 && zudiag_progress_cancelled()) {
        zudiag_tell_stopped("nothing was sent and nothing was kept");
    } else {
        // One of the sender's own steps failed (see the exit statuses).
        zudiag_tell_not_made(status);
    }
    return exit_status(status);
}
