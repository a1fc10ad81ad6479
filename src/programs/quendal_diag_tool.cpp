// Process entry: one straight run from option parsing to the sender's status.
#include "desktop/dialogs.h"
#include "desktop/progress_display.h"
#include "evidence/log_collectors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/report_document.h"
#include "frame/runtime_args.h"
#include "network/tracert_socket.h"
#include "report/delivery.h"
#include "report/sender.h"

#include <csignal>

int main(int argc, char **argv) {
    // A reader that closes our standard output or error early (a pipe into
    // head, say) must not end the run: writes then just fail. Helper
    // programs get the default back before they start.
    signal(SIGPIPE, SIG_IGN);

    zudiag_init(argc, argv);

    // -resend: the reports that earlier runs kept, and nothing else. The
    // player consented when each was made; no collector runs.
    if (zudiag_resend_only()) {
        int status = zudiag_delivery_resend_only();
        zudiag_release_payload();
        zudiag_output_reset();
        return status;
    }

    if (zudiag_is_silent()) {
        g_isHeadless = 1;
    } else if (!showMessageBoxOKCANCEL(g_zudiagConsentTitle, g_zudiagConsentText,
                                       ZUDIAG_CONSENT_WIDTH)) {
        zudiag_release_payload();
        return 0;
    }

    zudiag_comptime_platform();

    // The sender, then the collectors in the order they run.
    zudiag_register_sender(zudiag_curl_sender);
    zudiag_register_collector(zudiag_collect_tracert_socketdriver, "tracert_proc");
    zudiag_register_collector(zudiag_collect_tarrowind_logs, "tarrowind_logs");
    zudiag_register_collector(zudiag_collect_launcher_logs, "launcher_logs");

    // The player sees the run from here on (nothing with -silent) and may cancel it.
    zudiag_progress_start(g_isHeadless ? nullptr : zudiag_desktop_progress_renderer());
    zudiag_collect();

    // Cancelled: like a refused consent, nothing is sent, saved or printed.
    if (zudiag_progress_cancelled()) {
        zudiag_progress_finish();
        zudiag_release_payload();
        zudiag_output_reset();
        return 0;
    }

    int status = zudiag_send_and_cleanup();
    zudiag_progress_finish();
    return status;
}
