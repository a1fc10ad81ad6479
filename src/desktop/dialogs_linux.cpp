// The alerts and the clipboard on a Linux desktop: zenity or kdialog in a
// graphical session, else the controlling terminal; wl-copy, xclip or xsel for
// the clipboard. Helpers run through fork/execvp with an argument vector (never
// a shell) and never get our standard output or error, so that a caller reading
// them through a pipe sees them end when we exit. Every child is reaped.
#include "desktop/dialog_commands.h"
#include "desktop/dialogs.h"
#include "desktop/helper_process_linux.h"
#include "frame/child_process.h"
#include "frame/descriptors.h"
#include "frame/stop_signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// How long a clipboard helper may take to read the text and go to the background.
constexpr int kClipboardWaitMs = 5000;
// How much of a dialog helper's standard error is kept to read its failure.
constexpr size_t kErrorTextCap = 4096;
// The longest terminal answer that is kept; the rest of the line is read and dropped.
constexpr size_t kAnswerCap = 256;

// Runs one dialog program until it ends; sets *why when it could not show the alert.
zudiag_dialog_outcome run_dialog_helper(const std::vector<std::string> &args, std::string *why) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        *why = args[0] + ": " + strerror(errno);
        return zudiag_dialog_outcome::NOT_SHOWN;
    }
    zudiag_fd_guard readEnd(errPipe[0]);
    zudiag_fd_guard writeEnd(errPipe[1]);
    int startErrno = 0;
    pid_t pid = zudiag_helper_start(args, -1, -1, writeEnd.fd, &startErrno);
    writeEnd.reset();
    if (pid < 0) {
        *why = args[0] + ": " + (startErrno == ENOENT ? "not found" : strerror(startErrno));
        return zudiag_dialog_outcome::NOT_SHOWN;
    }

    // Read its complaints while it runs; stop listening once it closed its end,
    // or once it ended (a program it started may hold the pipe open).
    std::string errorText;
    int status = 0;
    bool ended = false;
    while (!ended) {
        if (zudiag_stop_signal() != 0) {
            // A stop signal closes the window like any other answer but OK.
            zudiag_helper_reap_within(pid, 0, &status);
            return zudiag_dialog_outcome::ANSWERED_OTHER;
        }
        struct pollfd p = {readEnd.fd, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready > 0 && !zudiag_helper_drain(readEnd.fd, errorText, kErrorTextCap)) {
            break;
        }
        pid_t r = zudiag_helper_wait(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            zudiag_helper_drain(readEnd.fd, errorText, kErrorTextCap);
        } else if (r < 0) {
            *why = args[0] + ": " + strerror(errno);
            return zudiag_dialog_outcome::NOT_SHOWN;
        }
    }
    if (!ended && zudiag_helper_wait(pid, &status, 0) != pid) {
        *why = args[0] + ": " + strerror(errno);
        return zudiag_dialog_outcome::NOT_SHOWN;
    }
    zudiag_dialog_outcome outcome = zudiag_dialog_classify_exit(status, errorText);
    if (outcome == zudiag_dialog_outcome::NOT_SHOWN) {
        if (WIFSIGNALED(status)) {
            *why = args[0] + ": ended by signal " + std::to_string(WTERMSIG(status));
        } else {
            *why = args[0] + ": could not show its window (status " +
                   std::to_string(WEXITSTATUS(status)) + ")";
        }
    }
    return outcome;
}

// Reads one line from the terminal; false at end of input, on a read error
// or once a stop signal came.
bool read_terminal_line(int fd, std::string &line) {
    line.clear();
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (zudiag_stop_signal() != 0) {
            return false;
        }
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        if (line.size() < kAnswerCap) {
            line.push_back(c);
        }
    }
}

// The alert on the controlling terminal. Returns -1 when there is no terminal
// (with the reason in *why), else 1 for consent and 0 for any other answer.
int run_terminal_alert(zudiag_alert_kind kind, const char *title, const char *text,
                       std::string *why) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = std::string("no terminal (/dev/tty: ") + strerror(errno) + ")";
        return -1;
    }
    zudiag_fd_guard tty(fd);
    // Keys typed before the question was asked do not answer it.
    tcflush(fd, TCIFLUSH);
    std::string prompt = zudiag_dialog_terminal_prompt(kind, title, text);
    if (!zudiag_write_all(fd, prompt.data(), prompt.size())) {
        *why = std::string("no terminal (/dev/tty: ") + strerror(errno) + ")";
        return -1;
    }
    std::string answer;
    bool gotLine = read_terminal_line(fd, answer);
    if (!gotLine) {
        zudiag_write_all(fd, "\n", 1);
    }
    return gotLine && zudiag_dialog_terminal_consents(answer) ? 1 : 0;
}

// Shows one alert: a dialog program in a graphical session, else the terminal.
// Returns 1 for "OK", 0 for any other answer, -1 when nothing could be shown;
// then, when what_for names what the alert was for, one line on standard
// error says why and what to do.
int show_alert(const char *what_for, zudiag_alert_kind kind, const char *title, const char *text,
               int width) {
    zudiag_child_status_guard reapable;
    std::string reasons;
    const char *wayland = getenv("WAYLAND_DISPLAY");
    const char *display = getenv("DISPLAY");
    if (zudiag_dialog_has_graphical_session(wayland, display)) {
        const std::vector<std::string> helpers[] = {
            zudiag_dialog_zenity_args(kind, title, text, width),
            zudiag_dialog_kdialog_args(kind, title, text),
        };
        for (const auto &args : helpers) {
            std::string why;
            zudiag_dialog_outcome outcome = run_dialog_helper(args, &why);
            if (outcome != zudiag_dialog_outcome::NOT_SHOWN) {
                return outcome == zudiag_dialog_outcome::ANSWERED_OK ? 1 : 0;
            }
            reasons += why + ", ";
        }
    } else {
        reasons = "no graphical session (neither WAYLAND_DISPLAY nor DISPLAY is set), ";
    }
    std::string why;
    int answer = zudiag_stop_signal() != 0 ? 0 : run_terminal_alert(kind, title, text, &why);
    if (answer >= 0 || what_for == nullptr) {
        return answer;
    }
    fprintf(stderr,
            "No dialog could be shown to ask for %s (%s%s). Run this tool in a desktop session "
            "or from a terminal to answer there.\n",
            what_for, reasons.c_str(), why.c_str());
    fflush(stderr);
    return -1;
}

// Gives the text to one clipboard program; true when it took it.
bool run_clipboard_helper(const std::vector<std::string> &args, const char *text) {
    int inPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        return false;
    }
    zudiag_fd_guard readEnd(inPipe[0]);
    zudiag_fd_guard writeEnd(inPipe[1]);
    int startErrno = 0;
    pid_t pid = zudiag_helper_start(args, readEnd.fd, -1, -1, &startErrno);
    readEnd.reset();
    if (pid < 0) {
        return false;
    }

    // A helper that ends early must not take us down with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool pipeIgnored = sigaction(SIGPIPE, &ignore, &oldPipe) == 0;
    zudiag_write_all(writeEnd.fd, text, strlen(text));
    writeEnd.reset();
    if (pipeIgnored) {
        sigaction(SIGPIPE, &oldPipe, nullptr);
    }

    // The helper reads the text, hands the selection to a background copy of
    // itself and ends; one that hangs is stopped.
    int status = 0;
    if (!zudiag_helper_reap_within(pid, kClipboardWaitMs, &status)) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool zudiag_dialog_ok_cancel(const char *title, const char *text, int width) {
    return show_alert("your consent", zudiag_alert_kind::OK_CANCEL, title, text, width) == 1;
}

void zudiag_dialog_ok(const char *title, const char *text, int width) {
    // Without a way to show it, the result needs no line of its own: the
    // report ID already stands on standard output.
    show_alert(nullptr, zudiag_alert_kind::OK, title, text, width);
}

bool zudiag_clipboard_copy(const char *text) {
    if (text == nullptr) {
        return false;
    }
    zudiag_child_status_guard reapable;
    for (const auto &args :
         zudiag_clipboard_commands(getenv("WAYLAND_DISPLAY"), getenv("DISPLAY"))) {
        if (run_clipboard_helper(args, text)) {
            return true;
        }
    }
    return false;
}
