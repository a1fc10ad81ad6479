// The run's progress on a Linux desktop. In a graphical session a zenity
// progress window fed on its standard input, or kdialog's progress bar driven
// over D-Bus with qdbus or gdbus; otherwise, or when no window can be shown,
// one line on standard error when that is a terminal. Every write and every
// helper call is bounded: the run never waits for the display, and a display
// that fails gives way to the next one without stopping the run.
#include "desktop/dialog_commands.h"
#include "desktop/dialogs.h"
#include "desktop/helper_process_linux.h"
#include "desktop/progress_commands.h"
#include "desktop/progress_display.h"
#include "frame/child_process.h"
#include "frame/clock.h"
#include "frame/descriptors.h"
#include "frame/output_log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a progress window may take to close after its input ended.
constexpr int kCloseWaitMs = 3000;
// How long one D-Bus call, or kdialog's start, may take.
constexpr int kDbusCallMs = 3000;
constexpr int kKdialogStartMs = 5000;
// How often kdialog's window is asked whether Cancel was pressed.
constexpr int64_t kCancelCheckMs = 500;
// D-Bus calls that fail in a row before kdialog's window counts as gone.
constexpr int kDbusFailuresMax = 3;
// How much of a helper's output is kept.
constexpr size_t kOutputCap = 4096;
// The text of the terminal line at the end of a run.
constexpr const char *kFinishedText = "Finished";

enum class display_kind { ZENITY, KDIALOG, TERMINAL, NONE };

// One D-Bus call in flight to kdialog's window.
struct dbus_call {
    pid_t pid = -1;
    int outFd = -1;
    std::string out;
    int64_t started = 0;
    zudiag_progress_dbus_method method = zudiag_progress_dbus_method::WAS_CANCELLED;
    int value = 0;
    std::string text;
};

struct display_state {
    display_kind kind = display_kind::NONE;
    display_kind nextCandidate = display_kind::ZENITY; // the display to try when this one fails
    bool graphical = false;
    bool cancelled = false;
    // What the run wants shown.
    int percent = 0;
    std::string text;
    // zenity
    pid_t zenity = -1;
    int zenityIn = -1;
    int zenityErr = -1;
    std::string zenityErrText;
    // kdialog
    zudiag_progress_dbus_tool tool = zudiag_progress_dbus_tool::QDBUS;
    std::string service;
    std::string path;
    dbus_call call;
    bool cancelShown = false;
    int sentPercent = -1;
    std::string sentText;
    bool textSent = false;
    int64_t lastCancelCheck = 0;
    int failures = 0;
    // terminal
    bool lineDrawn = false;
    std::string lastLine;
    // SIGPIPE while a helper's pipe is open
    struct sigaction oldPipe {};
    bool pipeIgnored = false;
};

display_state g_display;
// Our helpers stay reapable while the display lives.
std::optional<zudiag_child_status_guard> g_reapable;

void close_fd(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Standard error is a terminal that we may write to without being stopped,
// and the log's echo (-verbose) does not write between the line's updates on it.
bool terminal_usable() {
    if (isatty(STDERR_FILENO) != 1) {
        return false;
    }
    if (zudiag_output_echoes() && isatty(STDOUT_FILENO) == 1) {
        return false;
    }
    return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

// Writes the whole text to the terminal, or nothing when it would block.
bool write_terminal(const std::string &text) {
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0 ||
        tcgetpgrp(STDERR_FILENO) != getpgrp()) {
        return false;
    }
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(STDERR_FILENO, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

int terminal_columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

bool draw_terminal_line(int percent, const std::string &text) {
    std::string line = zudiag_progress_terminal_line(percent, text.c_str(), terminal_columns());
    if (line == g_display.lastLine && g_display.lineDrawn) {
        return true;
    }
    if (!write_terminal(line)) {
        return false;
    }
    g_display.lastLine = line;
    g_display.lineDrawn = true;
    return true;
}

// ---------------------------------------------------------------------------
// zenity
// ---------------------------------------------------------------------------

bool start_zenity() {
    int in[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    zudiag_fd_guard inRead(in[0]);
    zudiag_fd_guard inWrite(in[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        return false;
    }
    zudiag_fd_guard errRead(err[0]);
    zudiag_fd_guard errWrite(err[1]);
    // Our ends never block: a window that does not read drops updates.
    if (!set_nonblocking(inWrite.fd) || !set_nonblocking(errRead.fd)) {
        return false;
    }
    int startErrno = 0;
    pid_t pid = zudiag_helper_start(zudiag_progress_zenity_args(g_zudiagConsentTitle), inRead.fd,
                                    -1, errWrite.fd, &startErrno);
    if (pid < 0) {
        return false;
    }
    g_display.zenity = pid;
    g_display.zenityIn = inWrite.release();
    g_display.zenityErr = errRead.release();
    g_display.zenityErrText.clear();
    return true;
}

bool next_display();

// zenity ended: Cancel (or its window closed) stops the run; a window that
// could not be shown gives way to the next display; a window that closed by
// itself is simply gone.
void zenity_ended(int status) {
    zudiag_helper_drain(g_display.zenityErr, g_display.zenityErrText, kOutputCap);
    close_fd(g_display.zenityIn);
    close_fd(g_display.zenityErr);
    g_display.zenity = -1;
    g_display.kind = display_kind::NONE;
    switch (zudiag_dialog_classify_exit(status, g_display.zenityErrText)) {
    case zudiag_dialog_outcome::ANSWERED_OTHER:
        g_display.cancelled = true;
        break;
    case zudiag_dialog_outcome::NOT_SHOWN:
        next_display();
        break;
    case zudiag_dialog_outcome::ANSWERED_OK:
        break;
    }
}

// Reads zenity's complaints and notices its end.
void check_zenity() {
    if (g_display.zenity < 0) {
        return;
    }
    zudiag_helper_drain(g_display.zenityErr, g_display.zenityErrText, kOutputCap);
    int status = 0;
    pid_t r = zudiag_helper_wait(g_display.zenity, &status, WNOHANG);
    if (r == g_display.zenity) {
        zenity_ended(status);
    } else if (r < 0) {
        // Not ours to wait for any more: nothing more is shown.
        close_fd(g_display.zenityIn);
        close_fd(g_display.zenityErr);
        g_display.zenity = -1;
        g_display.kind = display_kind::NONE;
    }
}

bool show_zenity(int percent, const std::string &text) {
    std::string update = zudiag_progress_zenity_update(percent, text.c_str());
    // One update is far below PIPE_BUF: it goes in whole or not at all.
    ssize_t n;
    do {
        n = write(g_display.zenityIn, update.data(), update.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return false; // the window is behind: offered again later
    }
    // EPIPE: zenity closed its input and is ending; its status tells why.
    return true;
}

void close_zenity(bool completed) {
    if (g_display.zenity < 0) {
        return;
    }
    if (completed) {
        std::string done = "100\n";
        ssize_t ignored = write(g_display.zenityIn, done.data(), done.size());
        (void)ignored;
    }
    // The end of its input closes the window (--auto-close).
    close_fd(g_display.zenityIn);
    int status = 0;
    zudiag_helper_reap_within(g_display.zenity, kCloseWaitMs, &status);
    close_fd(g_display.zenityErr);
    g_display.zenity = -1;
}

// ---------------------------------------------------------------------------
// kdialog over D-Bus
// ---------------------------------------------------------------------------

// Starts a helper whose standard output comes to *outFd (non-blocking; the
// caller closes it). Returns its pid, or -1.
pid_t start_with_output(const std::vector<std::string> &args, int *outFd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    zudiag_fd_guard outRead(out[0]);
    zudiag_fd_guard outWrite(out[1]);
    if (!set_nonblocking(outRead.fd)) {
        return -1;
    }
    int startErrno = 0;
    pid_t pid = zudiag_helper_start(args, -1, outWrite.fd, -1, &startErrno);
    if (pid >= 0) {
        *outFd = outRead.release();
    }
    return pid;
}

bool start_kdialog() {
    if (zudiag_helper_on_path("qdbus")) {
        g_display.tool = zudiag_progress_dbus_tool::QDBUS;
    } else if (zudiag_helper_on_path("gdbus")) {
        g_display.tool = zudiag_progress_dbus_tool::GDBUS;
    } else {
        return false; // its window could not be driven: none is opened
    }
    zudiag_fd_guard outRead;
    pid_t pid = start_with_output(
        zudiag_progress_kdialog_args(g_zudiagConsentTitle, "Preparing the report"), &outRead.fd);
    if (pid < 0) {
        return false;
    }
    // It prints the window's reference and leaves the window to a copy of itself.
    std::string printed;
    int64_t deadline = zudiag_clock_ms() + kKdialogStartMs;
    while (printed.find('\n') == std::string::npos) {
        int64_t left = deadline - zudiag_clock_ms();
        if (left <= 0) {
            break;
        }
        struct pollfd p = {outRead.fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) > 0 && !zudiag_helper_drain(outRead.fd, printed, kOutputCap)) {
            break;
        }
    }
    int status = 0;
    bool ended = zudiag_helper_reap_within(pid, 1000, &status);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    std::string service;
    std::string path;
    if (!zudiag_progress_kdialog_reference(printed, &service, &path)) {
        return false;
    }
    g_display.service = service;
    g_display.path = path;
    g_display.call = dbus_call{};
    g_display.cancelShown = false;
    g_display.sentPercent = -1;
    g_display.textSent = false;
    g_display.failures = 0;
    g_display.lastCancelCheck = 0;
    return true;
}

bool start_dbus_call(zudiag_progress_dbus_method method, int value, const std::string &text) {
    int outFd = -1;
    pid_t pid =
        start_with_output(zudiag_progress_dbus_call(g_display.tool, g_display.service,
                                                    g_display.path, method, value, text.c_str()),
                          &outFd);
    if (pid < 0) {
        return false;
    }
    dbus_call &call = g_display.call;
    call = dbus_call{};
    call.pid = pid;
    call.outFd = outFd;
    call.started = zudiag_clock_ms();
    call.method = method;
    call.value = value;
    call.text = text;
    return true;
}

// Reaps the call in flight once it ended (or stops it when it hangs) and
// takes its answer. False while it still runs.
bool finish_dbus_call(bool wait) {
    dbus_call &call = g_display.call;
    if (call.pid < 0) {
        return true;
    }
    zudiag_helper_drain(call.outFd, call.out, kOutputCap);
    int status = 0;
    bool ok;
    if (wait) {
        ok = zudiag_helper_reap_within(call.pid, kDbusCallMs, &status);
    } else {
        pid_t r = zudiag_helper_wait(call.pid, &status, WNOHANG);
        if (r == 0 && zudiag_clock_ms() - call.started < kDbusCallMs) {
            return false;
        }
        if (r == 0) {
            kill(call.pid, SIGKILL);
            zudiag_helper_wait(call.pid, &status, 0);
        }
        ok = r == call.pid;
    }
    zudiag_helper_drain(call.outFd, call.out, kOutputCap);
    close_fd(call.outFd);
    call.pid = -1;
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        g_display.failures++;
        return true;
    }
    g_display.failures = 0;
    switch (call.method) {
    case zudiag_progress_dbus_method::SHOW_CANCEL:
        g_display.cancelShown = true;
        break;
    case zudiag_progress_dbus_method::SET_VALUE:
        g_display.sentPercent = call.value;
        break;
    case zudiag_progress_dbus_method::SET_LABEL:
        g_display.sentText = call.text;
        g_display.textSent = true;
        break;
    case zudiag_progress_dbus_method::WAS_CANCELLED:
        if (zudiag_progress_dbus_says_true(call.out)) {
            g_display.cancelled = true;
        }
        break;
    case zudiag_progress_dbus_method::CLOSE:
        break;
    }
    return true;
}

// Moves kdialog's window along: one call at a time, the newest state only.
void pump_kdialog() {
    if (!finish_dbus_call(false)) {
        return;
    }
    if (g_display.failures >= kDbusFailuresMax) {
        g_display.kind = display_kind::NONE; // its window is gone
        next_display();
        return;
    }
    if (g_display.cancelled) {
        return;
    }
    int64_t now = zudiag_clock_ms();
    bool started;
    if (!g_display.cancelShown) {
        started = start_dbus_call(zudiag_progress_dbus_method::SHOW_CANCEL, 0, "");
    } else if (now - g_display.lastCancelCheck >= kCancelCheckMs) {
        g_display.lastCancelCheck = now;
        started = start_dbus_call(zudiag_progress_dbus_method::WAS_CANCELLED, 0, "");
    } else if (g_display.percent != g_display.sentPercent) {
        started = start_dbus_call(zudiag_progress_dbus_method::SET_VALUE, g_display.percent, "");
    } else if (!g_display.textSent || g_display.text != g_display.sentText) {
        started = start_dbus_call(zudiag_progress_dbus_method::SET_LABEL, 0, g_display.text);
    } else {
        return;
    }
    if (!started && ++g_display.failures >= kDbusFailuresMax) {
        g_display.kind = display_kind::NONE;
        next_display();
    }
}

void close_kdialog() {
    finish_dbus_call(true);
    if (start_dbus_call(zudiag_progress_dbus_method::CLOSE, 0, "")) {
        finish_dbus_call(true);
    }
}

// ---------------------------------------------------------------------------
// Choosing the display
// ---------------------------------------------------------------------------

// Shows what the run wants on the current display; false when it must wait.
bool show_current() {
    switch (g_display.kind) {
    case display_kind::ZENITY:
        check_zenity();
        if (g_display.kind == display_kind::ZENITY) {
            return show_zenity(g_display.percent, g_display.text);
        }
        return g_display.kind == display_kind::NONE || show_current();
    case display_kind::KDIALOG:
        pump_kdialog();
        return true;
    case display_kind::TERMINAL:
        return draw_terminal_line(g_display.percent, g_display.text);
    case display_kind::NONE:
        break;
    }
    return true;
}

// Opens the next display that works: the windows only in a graphical session,
// the terminal line only on a terminal.
bool next_display() {
    while (g_display.nextCandidate != display_kind::NONE) {
        display_kind candidate = g_display.nextCandidate;
        // They are tried in their order, up to NONE.
        g_display.nextCandidate = (display_kind)((int)candidate + 1);
        bool opened = false;
        switch (candidate) {
        case display_kind::ZENITY:
            opened = g_display.graphical && start_zenity();
            break;
        case display_kind::KDIALOG:
            opened = g_display.graphical && start_kdialog();
            break;
        case display_kind::TERMINAL:
            opened = terminal_usable();
            break;
        case display_kind::NONE:
            break;
        }
        if (opened) {
            g_display.kind = candidate;
            if (!g_display.text.empty()) {
                show_current();
            }
            return true;
        }
    }
    g_display.kind = display_kind::NONE;
    return false;
}

void end_display() {
    if (g_display.pipeIgnored) {
        sigaction(SIGPIPE, &g_display.oldPipe, nullptr);
    }
    g_display = display_state{};
    g_reapable.reset();
}

bool display_open() {
    end_display();
    g_display.graphical =
        zudiag_dialog_has_graphical_session(getenv("WAYLAND_DISPLAY"), getenv("DISPLAY"));
    // A window that closes its input must not take us down with SIGPIPE: the
    // write fails with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    g_display.pipeIgnored = sigaction(SIGPIPE, &ignore, &g_display.oldPipe) == 0;
    g_reapable.emplace();
    if (!next_display()) {
        end_display();
        return false;
    }
    return true;
}

bool display_show(int percent, const char *text) {
    g_display.percent = percent;
    g_display.text = text != nullptr ? text : "";
    return show_current();
}

int display_poll_cancelled() {
    if (g_display.kind == display_kind::ZENITY) {
        check_zenity();
    } else if (g_display.kind == display_kind::KDIALOG) {
        pump_kdialog();
    }
    return g_display.cancelled ? 1 : 0;
}

void display_clear_line() {
    if (g_display.kind == display_kind::TERMINAL && g_display.lineDrawn &&
        write_terminal("\r\033[K")) {
        g_display.lineDrawn = false;
    }
}

void display_close(bool completed) {
    switch (g_display.kind) {
    case display_kind::ZENITY:
        close_zenity(completed);
        break;
    case display_kind::KDIALOG:
        close_kdialog();
        break;
    case display_kind::TERMINAL:
        if (completed) {
            draw_terminal_line(100, kFinishedText);
        }
        if (g_display.lineDrawn) {
            write_terminal("\n");
        }
        break;
    case display_kind::NONE:
        break;
    }
    end_display();
}

const zudiag_progress_renderer kDesktopProgress = {
    display_open, display_show, display_poll_cancelled, display_clear_line, display_close,
};

} // namespace

const zudiag_progress_renderer *zudiag_desktop_progress_renderer() {
    return &kDesktopProgress;
}
