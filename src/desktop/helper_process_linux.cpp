/*
 * Runs a helper program from fork to reaping. The start function forks, and the child wires its
 * standard descriptors before execvp; a close-on-exec pipe tells the parent how that went, since a
 * successful exec closes it silently while a failure sends an errno through it. A pid handed back
 * is a running child that the caller must still reap, either with the plain wait or with the
 * bounded one, which escalates to signals. Draining is separate, so that a caller can alternate it
 * with non-blocking waits.
 */
#include "desktop/helper_process_linux.h"

#include "frame/child_process.h"
#include "frame/clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace {

// In the child: moves a descriptor above the standard three, keeping it close-on-exec.
int lift_fd(int fd) {
    // Starting at 10 keeps the later dup2 calls from overwriting a source: a pipe end may itself
    // be descriptor 0, 1 or 2 when ours were closed. dup2 clears close-on-exec on its copy, so the
    // copies at 0 to 2 survive the exec and the lifted ones do not.
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

} // namespace

pid_t zudiag_helper_wait(pid_t pid, int *status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

pid_t zudiag_helper_start(const std::vector<std::string> &args, int inputFd, int outputFd,
                          int errorFd, int *startErrno) {
    *startErrno = 0;
    if (args.empty()) {
        *startErrno = EINVAL;
        return -1;
    }
    // Built before fork because allocating memory is not async-signal-safe in the child. The
    // pointers borrow the strings in args, and execvp needs the closing null pointer.
    std::vector<char *> argv;
    for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *startErrno = errno;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *startErrno = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to execvp.
        int reportFd = lift_fd(report[1]);
        int in = lift_fd(inputFd);
        int out = lift_fd(outputFd);
        int err = lift_fd(errorFd);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        int nul = lift_fd(devnull);
        int failure = 0;
        // A negative lifted descriptor is an error only if the caller passed a real one; otherwise
        // it selects /dev/null below.
        if (reportFd < 0 || nul < 0 || (inputFd >= 0 && in < 0) || (outputFd >= 0 && out < 0) ||
            (errorFd >= 0 && err < 0)) {
            failure = errno != 0 ? errno : EBADF;
        } else if (dup2(in >= 0 ? in : nul, 0) < 0 || dup2(out >= 0 ? out : nul, 1) < 0 ||
                   dup2(err >= 0 ? err : nul, 2) < 0) {
            failure = errno;
        } else {
            // The standard three are blocking whatever our ends are; nothing
            // else of ours reaches the helper.
            for (int fd = 0; fd < 3; fd++) {
                // O_NONBLOCK belongs to the open file description, not to the descriptor number. A
                // pipe's two ends have separate descriptions, so clearing it here leaves the
                // parent's read end non-blocking.
                int flags = fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
                    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                }
            }
#if defined(CLOSE_RANGE_CLOEXEC)
            // Marks the descriptors instead of closing them, because reportFd must stay writable
            // in case execvp fails.
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
            zudiag_child_restore_signals();
            execvp(argv[0], argv.data());
            failure = errno;
        }
        if (reportFd >= 0) {
            ssize_t ignored = write(reportFd, &failure, sizeof failure);
            (void)ignored;
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be flushed a second time.
        _exit(127);
    }

    // Our write end has to go first, or the read below would never see the end of the pipe. That
    // read blocks until the child has either executed the program or failed.
    close(report[1]);
    int failure = 0;
    ssize_t got;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof failure) {
        int ignored;
        zudiag_helper_wait(pid, &ignored, 0);
        *startErrno = failure != 0 ? failure : ENOEXEC;
        return -1;
    }
    return pid;
}

bool zudiag_helper_drain(int fd, std::string &text, size_t cap) {
    char buffer[1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // Past the cap the bytes are still read but dropped, so a talkative helper does not
            // block on a full pipe. With cap 4096, 4000 bytes kept and 1024 read, room is 96 and
            // only 96 are appended.
            size_t room = cap - std::min(text.size(), cap);
            text.append(buffer, std::min((size_t)n, room));
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool zudiag_helper_reap_within(pid_t pid, int boundMs, int *status) {
    int64_t deadline = zudiag_clock_ms() + boundMs;
    for (;;) {
        pid_t r = zudiag_helper_wait(pid, status, WNOHANG);
        // A failed wait returns at once as false, without signalling a pid that is not a child to
        // wait for.
        if (r == pid || r < 0) {
            return r == pid;
        }
        // The wait comes before this check, so a bound of 0 still notices a helper that has
        // already ended, and otherwise goes straight to SIGTERM.
        if (zudiag_clock_ms() >= deadline) {
            break;
        }
        poll(nullptr, 0, 10);
    }
    // It hangs: asked to end first, then stopped.
    kill(pid, SIGTERM);
    deadline = zudiag_clock_ms() + 1000;
    while (zudiag_clock_ms() < deadline) {
        // Ending within this second still gives false, since the helper had to be told to.
        if (zudiag_helper_wait(pid, status, WNOHANG) != 0) {
            return false;
        }
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    zudiag_helper_wait(pid, status, 0);
    return false;
}

bool zudiag_helper_on_path(const char *name) {
    const char *path = getenv("PATH");
    if (name == nullptr || name[0] == '\0' || path == nullptr) {
        return false;
    }
    std::string dirs(path);
    size_t start = 0;
    // The bound is inclusive so that a trailing colon counts: for "/usr/bin:" the second pass
    // starts at 9, the string's size, and checks the current directory; start then becomes 10 and
    // the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        // An empty entry is the current directory, as execvp reads it.
        std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}
