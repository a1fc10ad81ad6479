// Ping-command traceroute driver, child processes: one ping run started with
// posix_spawnp, its output captured through a pipe, read, reaped by its own
// pid and, when it must end early, killed. A child that has been reaped is
// never signalled: its pid may already belong to another process.
#include "network/tracert_ping.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "frame/child_process.h"
#include "frame/descriptors.h"

namespace {

// The child's environment: ours with LC_ALL and LC_MESSAGES set to "C", so
// that ping prints in the form the output reader knows.
std::vector<char *> child_environment() {
    static char lc_all[] = "LC_ALL=C";
    static char lc_messages[] = "LC_MESSAGES=C";
    std::vector<char *> env;
    for (char *const *entry = zudiag_tracert_platform_environment();
         entry != nullptr && *entry != nullptr; entry++) {
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0 &&
            std::strncmp(*entry, "LC_MESSAGES=", 12) != 0) {
            env.push_back(*entry);
        }
    }
    env.push_back(lc_all);
    env.push_back(lc_messages);
    env.push_back(nullptr);
    return env;
}

// A pipe whose two ends are close-on-exec and above the standard descriptors,
// so that neither is one of the child's own. Returns 0 or the error number.
int output_pipe(zudiag_fd_guard *read_end, zudiag_fd_guard *write_end) {
    int fds[2];
    if (pipe(fds) != 0) {
        return errno;
    }
    read_end->fd = fds[0];
    write_end->fd = fds[1];
    for (zudiag_fd_guard *end : {read_end, write_end}) {
        if (end->fd > STDERR_FILENO) {
            if (fcntl(end->fd, F_SETFD, FD_CLOEXEC) != 0) {
                return errno;
            }
            continue;
        }
        const int moved = fcntl(end->fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            return errno;
        }
        end->reset();
        end->fd = moved;
    }
    return 0;
}

// File actions of the child: /dev/null as input, the pipe as output and
// errors. The pipe's own ends are close-on-exec and go with the exec.
struct child_file_actions {
    posix_spawn_file_actions_t actions;
    bool made = false;
    int error;
    explicit child_file_actions(int write_end) {
        error = posix_spawn_file_actions_init(&actions);
        made = error == 0;
        if (error == 0) {
            error =
                posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (error == 0) {
            error = posix_spawn_file_actions_adddup2(&actions, write_end, STDOUT_FILENO);
        }
        if (error == 0) {
            error = posix_spawn_file_actions_adddup2(&actions, write_end, STDERR_FILENO);
        }
    }
    ~child_file_actions() {
        if (made) {
            posix_spawn_file_actions_destroy(&actions);
        }
    }
    child_file_actions(const child_file_actions &) = delete;
    child_file_actions &operator=(const child_file_actions &) = delete;
};

// Reaps the child once it has exited, by its own pid and without blocking.
// Returns -1 when waitpid failed, else 0.
int reap(zudiag_tracert_ping_child *child) {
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
    return 0;
}

} // namespace

bool zudiag_tracert_ping_cannot_run(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
           error == ENOEXEC || error == ELOOP || error == ENAMETOOLONG;
}

int zudiag_tracert_ping_child_start(zudiag_tracert_ping_child *child, const char *const *argv) {
    child->pid = -1;
    child->read_fd = -1;
    child->reaped = 0;
    child->ended = 0;
    child->status_known = 0;
    child->status = 0;
    child->held = 0;
    child->dropping = 0;
    child->output[0] = '\0';
    if (argv == nullptr || argv[0] == nullptr) {
        return EINVAL;
    }
    std::vector<char *> envp = child_environment();
    zudiag_fd_guard read_end;
    zudiag_fd_guard write_end;
    int error = output_pipe(&read_end, &write_end);
    if (error != 0) {
        return error;
    }
    child_file_actions actions(write_end.fd);
    zudiag_spawn_attributes attributes;
    if (actions.error != 0 || attributes.error != 0) {
        return actions.error != 0 ? actions.error : attributes.error;
    }
    pid_t pid = -1;
    error = posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes,
                         const_cast<char *const *>(argv), envp.data());
    if (error != 0) {
        return error;
    }
    write_end.reset();
    const int flags = fcntl(read_end.fd, F_GETFL);
    if (flags >= 0) {
        fcntl(read_end.fd, F_SETFL, flags | O_NONBLOCK);
    }
    child->pid = pid;
    child->read_fd = read_end.release();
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
    if (reap(child) < 0) {
        return -1;
    }
    return child->reaped && child->ended ? 1 : 0;
}

namespace {

// Hands the whole lines held to on_line and keeps the part line after them.
void take_lines(zudiag_tracert_ping_child *child,
                void (*on_line)(std::string_view line, void *context), void *context) {
    size_t start = 0;
    for (size_t i = 0; i < child->held; ++i) {
        if (child->output[i] == '\n') {
            on_line(std::string_view(child->output + start, i - start), context);
            start = i + 1;
        }
    }
    if (start > 0) {
        std::memmove(child->output, child->output + start, child->held - start);
        child->held -= start;
        child->output[child->held] = '\0';
    }
}

} // namespace

int zudiag_tracert_ping_child_read_lines(zudiag_tracert_ping_child *child,
                                         void (*on_line)(std::string_view line, void *context),
                                         void *context) {
    while (!child->ended && child->read_fd >= 0) {
        if (child->held == ZUDIAG_TRACERT_PING_OUTPUT_MAX) {
            // One line fills the buffer: cut it there, and drop what follows
            // of it (the first line end is the next line's start).
            on_line(std::string_view(child->output, child->held), context);
            child->held = 0;
            child->output[0] = '\0';
            child->dropping = 1;
        }
        char *room = child->output + child->held;
        const ssize_t n = read(child->read_fd, room, ZUDIAG_TRACERT_PING_OUTPUT_MAX - child->held);
        if (n > 0) {
            size_t from = 0;
            if (child->dropping) {
                while (from < static_cast<size_t>(n) && room[from] != '\n') {
                    ++from;
                }
                child->dropping = from == static_cast<size_t>(n) ? 1 : 0;
                from = from < static_cast<size_t>(n) ? from + 1 : from;
            }
            std::memmove(room, room + from, static_cast<size_t>(n) - from);
            child->held += static_cast<size_t>(n) - from;
            child->output[child->held] = '\0';
            take_lines(child, on_line, context);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        child->ended = 1; // end of output, or a read error
    }
    if (child->ended && child->held > 0 && !child->dropping) {
        on_line(std::string_view(child->output, child->held), context);
    }
    if (child->ended) {
        child->held = 0;
        child->output[0] = '\0';
    }
    if (reap(child) < 0) {
        return -1;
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
