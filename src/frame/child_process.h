// What every part that starts helper programs needs: children that can be
// reaped, and children that start with the default signal handling.
#pragma once

#include <csignal>

// Our children must be reapable: with SIGCHLD ignored (a launcher may start
// us that way, and it is inherited across exec) the kernel reaps them itself,
// waitpid fails with ECHILD and their status is lost. Sets the default while
// it lives and restores the old disposition on leaving.
struct zudiag_child_status_guard {
    struct sigaction old {};
    bool changed = false;
    zudiag_child_status_guard() {
        if (sigaction(SIGCHLD, nullptr, &old) == 0 &&
            (old.sa_handler == SIG_IGN || (old.sa_flags & SA_NOCLDWAIT) != 0)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            changed = sigaction(SIGCHLD, &dfl, nullptr) == 0;
        }
    }
    ~zudiag_child_status_guard() {
        if (changed) {
            sigaction(SIGCHLD, &old, nullptr);
        }
    }
    zudiag_child_status_guard(const zudiag_child_status_guard &) = delete;
    zudiag_child_status_guard &operator=(const zudiag_child_status_guard &) = delete;
};

// In a child between fork and exec (async-signal-safe): SIGPIPE back to its
// default, which an ignored disposition would otherwise pass on through exec,
// and no signal blocked.
inline void zudiag_child_restore_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
