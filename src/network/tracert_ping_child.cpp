// Ping-command traceroute driver, child processes: one ping run with its
// output captured through a pipe, started, read, reaped by its own pid and,
// when it must end early, killed. A child that has been reaped is never
// signalled: its pid may already belong to another process.
#include "network/tracert_ping.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/child_process.h"
#include "frame/progress.h"
#include "network/tracert_targets.h"

namespace {

// The child's environment, made before the fork (nothing that allocates may
// run between fork and exec): ours with LC_ALL and LC_MESSAGES set to "C", so
// that ping prints in the form the output reader knows.
std::vector<char *> child_environment() {
    static char lc_all[] = "LC_ALL=C";
    static char lc_messages[] = "LC_MESSAGES=C";
    std::vector<char *> env;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
        if (strncmp(*entry, "LC_ALL=", 7) != 0 && strncmp(*entry, "LC_MESSAGES=", 12) != 0) {
            env.push_back(*entry);
        }
    }
    env.push_back(lc_all);
    env.push_back(lc_messages);
    env.push_back(nullptr);
    return env;
}

// The child's side between fork and exec; never returns.
[[noreturn]] void run_child(const char *const *argv, char *const *envp, int read_end,
                            int write_end) {
    zudiag_child_restore_signals();
    close(read_end);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
        _Exit(126);
    }
    if (null_fd > STDERR_FILENO) {
        close(null_fd);
    }
    if (dup2(write_end, STDOUT_FILENO) < 0 || dup2(write_end, STDERR_FILENO) < 0) {
        _Exit(126);
    }
    if (write_end > STDERR_FILENO) {
        close(write_end);
    }
    execvpe(argv[0], const_cast<char *const *>(argv), envp);
    _Exit(errno == ENOENT ? 127 : 126);
}

int64_t monotonic_millis() {
    const int64_t now = zudiag_tracert_now_ns();
    return now < 0 ? -1 : now / 1000000;
}

} // namespace

int zudiag_tracert_ping_child_start(zudiag_tracert_ping_child *child, const char *const *argv) {
    child->pid = -1;
    child->read_fd = -1;
    child->reaped = 0;
    child->ended = 0;
    child->status_known = 0;
    child->status = 0;
    child->held = 0;
    child->output[0] = '\0';
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    std::vector<char *> envp = child_environment();
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // Neither end goes to the other children (dup2 in the child clears the
    // flag on its own copies).
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        run_child(argv, envp.data(), fds[0], fds[1]);
    }
    close(fds[1]);
    const int flags = fcntl(fds[0], F_GETFL);
    if (flags >= 0) {
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    }
    child->pid = pid;
    child->read_fd = fds[0];
    return 0;
}

int zudiag_tracert_ping_child_pump(zudiag_tracert_ping_child *child) {
    while (!child->ended && child->read_fd >= 0) {
        char chunk[ZUDIAG_TRACERT_PING_READ_CHUNK];
        const ssize_t n = read(child->read_fd, chunk, sizeof chunk);
        if (n > 0) {
            const size_t room = ZUDIAG_TRACERT_PING_OUTPUT_MAX - child->held;
            const size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
            std::memcpy(child->output + child->held, chunk, take);
            child->held += take;
            child->output[child->held] = '\0';
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        child->ended = 1; // end of output, or a read error
    }
    if (child->read_fd < 0) {
        child->ended = 1;
    }
    if (!child->reaped && child->pid > 0) {
        int status = 0;
        const pid_t done = waitpid(child->pid, &status, WNOHANG);
        if (done == child->pid) {
            child->reaped = 1;
            child->status_known = 1;
            child->status = status;
        } else if (done < 0 && errno == ECHILD) {
            // Reaped by someone else (SIGCHLD ignored): gone, status unknown.
            child->reaped = 1;
        } else if (done < 0 && errno != EINTR) {
            return -1;
        }
    }
    return child->reaped && child->ended ? 1 : 0;
}

void zudiag_tracert_ping_child_stop(zudiag_tracert_ping_child *child) {
    if (child->pid > 0 && !child->reaped) {
        kill(child->pid, SIGKILL);
        int status = 0;
        pid_t done;
        while ((done = waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        child->reaped = 1;
        if (done == child->pid) {
            child->status_known = 1;
            child->status = status;
        }
    }
    if (child->read_fd >= 0) {
        close(child->read_fd);
        child->read_fd = -1;
    }
    child->ended = 1;
}

int zudiag_tracert_ping_child_exit_code(const zudiag_tracert_ping_child *child) {
    if (!child->status_known) {
        return -1;
    }
    if (WIFEXITED(child->status)) {
        return WEXITSTATUS(child->status);
    }
    if (WIFSIGNALED(child->status)) {
        return 128 + WTERMSIG(child->status);
    }
    return -1;
}

int zudiag_tracert_ping_run_child(const char *const *argv, int deadline_ms, char *output,
                                  int *exit_code) {
    output[0] = '\0';
    *exit_code = -1;
    // Children must be reapable even when SIGCHLD came in ignored.
    zudiag_child_status_guard reapable;
    zudiag_tracert_ping_child child;
    if (zudiag_tracert_ping_child_start(&child, argv) != 0) {
        return ZUDIAG_TRACERT_PING_CHILD_FAILED;
    }
    const int64_t start = monotonic_millis();
    const int64_t deadline = (start < 0 ? 0 : start) + deadline_ms;

    int result = ZUDIAG_TRACERT_PING_CHILD_EXITED;
    for (;;) {
        const int pumped = zudiag_tracert_ping_child_pump(&child);
        if (pumped < 0) {
            result = ZUDIAG_TRACERT_PING_CHILD_FAILED;
            break;
        }
        if (pumped > 0) {
            break;
        }
        if (zudiag_progress_cancelled()) {
            result = ZUDIAG_TRACERT_PING_CHILD_FAILED;
            break;
        }
        const int64_t now = monotonic_millis();
        if (now >= deadline) {
            result = ZUDIAG_TRACERT_PING_CHILD_TIMED_OUT;
            break;
        }
        const int64_t left = deadline - now;
        int wait_ms = left < ZUDIAG_TRACERT_PING_SLICE_MS ? static_cast<int>(left)
                                                          : ZUDIAG_TRACERT_PING_SLICE_MS;
        // Once the output has ended the pipe reports hang-up at once; only the
        // child's exit is left to wait for, in short sleeps.
        pollfd pfd = {child.ended ? -1 : child.read_fd, POLLIN, 0};
        if (child.ended && wait_ms > 5) {
            wait_ms = 5;
        }
        if (poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
            result = ZUDIAG_TRACERT_PING_CHILD_FAILED;
            break;
        }
    }
    zudiag_tracert_ping_child_stop(&child);
    if (result == ZUDIAG_TRACERT_PING_CHILD_EXITED) {
        std::memcpy(output, child.output, child.held + 1);
        *exit_code = zudiag_tracert_ping_child_exit_code(&child);
    }
    return result;
}
