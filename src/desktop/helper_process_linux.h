// Starting and waiting for the desktop's helper programs (dialogs, clipboard,
// progress window). Helpers run through fork/execvp with an argument vector,
// never a shell, and get none of our descriptors but the ones named here.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// waitpid that retries on EINTR.
pid_t zudiag_helper_wait(pid_t pid, int *status, int options);

// Starts args[0] found through PATH. Its standard input is inputFd, its
// standard output outputFd and its standard error errorFd; -1 means /dev/null
// for each. Returns the child's pid, or -1 with *startErrno set when the
// program could not be started (the failed child is reaped here).
pid_t zudiag_helper_start(const std::vector<std::string> &args, int inputFd, int outputFd,
                          int errorFd, int *startErrno);

// Appends what is ready on the non-blocking fd to text, keeping at most cap
// bytes; false once fd reached its end or failed.
bool zudiag_helper_drain(int fd, std::string &text, size_t cap);

// Waits up to boundMs for pid to end, then stops it (SIGTERM, then SIGKILL)
// and reaps it. Stores the wait status; true when it ended by itself.
bool zudiag_helper_reap_within(pid_t pid, int boundMs, int *status);

// True when name is an executable file in one of the PATH directories.
bool zudiag_helper_on_path(const char *name);
