// What every part that starts helper programs needs: children that can be
// reaped, and children that start with the default signal handling.
#pragma once

#include <spawn.h>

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

// The same for a child started with posix_spawn: attributes that set SIGPIPE
// back to its default and block no signal. error: 0, or why they could not
// be made.
struct zudiag_spawn_attributes {
    posix_spawnattr_t attributes;
    bool made = false;
    int error = 0;
    zudiag_spawn_attributes() {
        error = posix_spawnattr_init(&attributes);
        made = error == 0;
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        if (error == 0) {
            error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        }
        if (error == 0) {
            error = posix_spawnattr_setsigmask(&attributes, &none);
        }
        if (error == 0) {
            error = posix_spawnattr_setflags(&attributes,
                                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        }
    }
    ~zudiag_spawn_attributes() {
        if (made) {
            posix_spawnattr_destroy(&attributes);
        }
    }
    zudiag_spawn_attributes(const zudiag_spawn_attributes &) = delete;
    zudiag_spawn_attributes &operator=(const zudiag_spawn_attributes &) = delete;
};
