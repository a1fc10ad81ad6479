// Stop signals (see stop_signals.h).
#include "frame/stop_signals.h"

#include <csignal>

namespace {

volatile sig_atomic_t g_stopSignal = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

void note_signal(int signal_number) {
    // The first one counts; a second press of Ctrl-C changes nothing.
    if (g_stopSignal == 0) {
        g_stopSignal = signal_number;
    }
}

} // namespace

void zudiag_stop_signals_install() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kStopSignals) {
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

int zudiag_stop_signal() {
    return g_stopSignal;
}

const char *zudiag_stop_signal_name(int signal_number) {
    switch (signal_number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    default:
        return "a signal";
    }
}

void zudiag_stop_signal_reset() {
    g_stopSignal = 0;
}
