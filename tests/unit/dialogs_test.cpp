// Desktop layer: helper argument vectors, terminal answers, and the alerts and
// the clipboard run against stand-in helper programs on PATH.
#include "desktop/dialog_commands.h"
#include "desktop/dialogs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

TEST(DialogCommands, ZenityGetsTitleTextWidthLabelsAndNoMarkup) {
    EXPECT_EQ(
        zudiag_dialog_zenity_args(ZUDIAG_ALERT_OK_CANCEL, g_zudiagConsentTitle, "a\nb <i>",
                                  ZUDIAG_CONSENT_WIDTH),
        (Args{"zenity", "--question", "--title=Quendal Games Diagnostics Tool", "--text=a\nb <i>",
              "--width=800", "--ok-label=OK", "--cancel-label=Cancel", "--no-markup"}));
    EXPECT_EQ(zudiag_dialog_zenity_args(ZUDIAG_ALERT_OK, "Report Finished", "-x", 600),
              (Args{"zenity", "--info", "--title=Report Finished", "--text=-x", "--width=600",
                    "--ok-label=OK", "--no-markup"}));
}

TEST(DialogCommands, KdialogGetsYesNoWithOkCancelLabelsOrMsgbox) {
    EXPECT_EQ(zudiag_dialog_kdialog_args(ZUDIAG_ALERT_OK_CANCEL, "T", "X"),
              (Args{"kdialog", "--title", "T", "--yesno", "X", "--yes-label", "OK", "--no-label",
                    "Cancel"}));
    EXPECT_EQ(zudiag_dialog_kdialog_args(ZUDIAG_ALERT_OK, "T", "X"),
              (Args{"kdialog", "--title", "T", "--msgbox", "X"}));
}

TEST(DialogCommands, ExitStatusReadsAsAnswerOrAsNotShown) {
    auto exited = [](int code) { return (code & 0xff) << 8; };
    struct Case {
        int status;
        const char *err;
        zudiag_dialog_outcome outcome;
    } cases[] = {
        {exited(0), "", ZUDIAG_DIALOG_ANSWERED_OK},
        {exited(0), "Gtk-WARNING: something", ZUDIAG_DIALOG_ANSWERED_OK},
        {exited(1), "", ZUDIAG_DIALOG_ANSWERED_OTHER},
        {exited(1), "Gtk-Message: GtkDialog mapped without a transient parent",
         ZUDIAG_DIALOG_ANSWERED_OTHER},
        {exited(1), "(zenity:1): Gtk-WARNING **: cannot open display: :9", ZUDIAG_DIALOG_NOT_SHOWN},
        {exited(1), "qt.qpa.xcb: could not connect to display :9", ZUDIAG_DIALOG_NOT_SHOWN},
        {exited(5), "", ZUDIAG_DIALOG_NOT_SHOWN},
        {exited(255), "", ZUDIAG_DIALOG_NOT_SHOWN},
        {SIGABRT, "", ZUDIAG_DIALOG_NOT_SHOWN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_dialog_classify_exit(c.status, c.err), c.outcome)
            << c.status << " " << c.err;
    }
}

TEST(DialogCommands, OnlyAnExplicitOkConsentsOnTheTerminal) {
    for (const char *yes : {"OK", "ok", "Ok", "  OK\t", "OK\r"}) {
        EXPECT_TRUE(zudiag_dialog_terminal_consents(yes)) << yes;
    }
    for (const char *no : {"", " ", "O", "OKAY", "yes", "y", "Cancel", "O K", "OK!", "\x04"}) {
        EXPECT_FALSE(zudiag_dialog_terminal_consents(no)) << no;
    }
    std::string prompt = zudiag_dialog_terminal_prompt(ZUDIAG_ALERT_OK_CANCEL, "T", "line1\nline2");
    EXPECT_EQ(prompt.rfind("\nT\n\nline1\nline2\n\n", 0), 0u) << prompt;
    EXPECT_NE(prompt.find("OK"), std::string::npos);
    EXPECT_NE(zudiag_dialog_terminal_prompt(ZUDIAG_ALERT_OK, "T", "x").find("Enter"),
              std::string::npos);
}

TEST(DialogCommands, SessionAndClipboardProgramsFollowTheEnvironment) {
    using Cmds = std::vector<Args>;
    const Args wl = {"wl-copy"};
    const Args xclip = {"xclip", "-selection", "clipboard"};
    const Args xsel = {"xsel", "--clipboard", "--input"};
    EXPECT_EQ(zudiag_clipboard_commands("wayland-0", ":0"), (Cmds{wl, xclip, xsel}));
    EXPECT_EQ(zudiag_clipboard_commands("wayland-0", nullptr), (Cmds{wl}));
    EXPECT_EQ(zudiag_clipboard_commands(nullptr, ":0"), (Cmds{xclip, xsel}));
    EXPECT_EQ(zudiag_clipboard_commands("", ""), Cmds{});
    EXPECT_TRUE(zudiag_dialog_has_graphical_session(nullptr, ":1"));
    EXPECT_TRUE(zudiag_dialog_has_graphical_session("wayland-1", nullptr));
    EXPECT_FALSE(zudiag_dialog_has_graphical_session("", ""));
    EXPECT_FALSE(zudiag_dialog_has_graphical_session(nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Stand-in helpers: shell scripts that record their arguments after the program
// name (NUL-separated), where their standard streams lead and the descriptors
// they hold.
// ---------------------------------------------------------------------------

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

Args split_nul(const std::string &text) {
    Args out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

class DesktopHelpers : public ::testing::Test {
  protected:
    std::string dir;
    std::string oldPath;
    bool hadPath = false;

    void SetUp() override {
        char tmpl[] = "/tmp/zudiag-dialogs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const char *p = getenv("PATH");
        hadPath = p != nullptr;
        oldPath = p != nullptr ? p : "";
        // Only the stand-ins can be found: no real helper ever runs here.
        setenv("PATH", dir.c_str(), 1);
        setenv("DISPLAY", ":zudiag-test", 1);
        unsetenv("WAYLAND_DISPLAY");
    }

    void TearDown() override {
        if (hadPath) {
            setenv("PATH", oldPath.c_str(), 1);
        }
        std::string cmd = "/bin/rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Writes a stand-in named name that records itself under dir/name.* and then runs tail.
    void stand_in(const std::string &name, const std::string &tail) {
        std::string path = dir + "/" + name;
        std::string rec = dir + "/" + name;
        std::ofstream out(path);
        out << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << rec << ".args'\n"
            << "s=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
            << "f=$(/usr/bin/readlink /proc/$$/fd/*)\n"
            << "printf '%s\\n' \"$s\" > '" << rec << ".std'\n"
            << "printf '%s\\n' \"$f\" > '" << rec << ".fds'\n"
            << tail << "\n";
        out.close();
        chmod(path.c_str(), 0755);
    }

    Args args_of(const std::string &name) {
        return split_nul(read_file(dir + "/" + name + ".args"));
    }
    std::string std_of(const std::string &name) {
        return read_file(dir + "/" + name + ".std");
    }
};

// Runs fn in a child in a new session (so no terminal can be reached) with
// its standard error going to errPath; returns its exit status, or -1 when it
// did not end within the bound (it is then killed).
template <typename Fn> int run_detached(Fn fn, const std::string &errPath, int boundMs = 20000) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
        }
        _exit(fn());
    }
    int status = 0;
    for (int waited = 0; waited < boundMs; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        poll(nullptr, 0, 10);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool no_child_left() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

int consent() {
    return showMessageBoxOKCANCEL(g_zudiagConsentTitle, g_zudiagConsentText, ZUDIAG_CONSENT_WIDTH)
               ? 10
               : 20;
}

TEST_F(DesktopHelpers, ZenityAnswerDecidesAndGetsTheExactConsentDialog) {
    // Status 0 is "OK"; 1 (Cancel or closed window) refuses.
    for (int code : {0, 1}) {
        stand_in("zenity", "echo LEAK; echo LEAK >&2; exit " + std::to_string(code));
        stand_in("kdialog", "exit 0");
        std::string err = dir + "/err";
        EXPECT_EQ(run_detached(consent, err), code == 0 ? 10 : 20);
        EXPECT_EQ(read_file(err), "");
        EXPECT_EQ(args_of("zenity"),
                  (Args{"--question", "--title=Quendal Games Diagnostics Tool",
                        std::string("--text=") + g_zudiagConsentText, "--width=800",
                        "--ok-label=OK", "--cancel-label=Cancel", "--no-markup"}));
        EXPECT_FALSE(exists(dir + "/kdialog.args"));
        // Not our standard output or error: /dev/null, and a pipe of ours for its complaints.
        std::string std = std_of("zenity");
        EXPECT_EQ(std.rfind("/dev/null\n/dev/null\npipe:", 0), 0u) << std;
    }
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, KdialogStandsInWhenZenityIsMissingOrCannotOpenTheDisplay) {
    stand_in("kdialog", "exit 0");
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(consent, err), 10);
    EXPECT_EQ(args_of("kdialog"),
              (Args{"--title", "Quendal Games Diagnostics Tool", "--yesno", g_zudiagConsentText,
                    "--yes-label", "OK", "--no-label", "Cancel"}));

    stand_in("zenity", "echo '(zenity:1): Gtk-WARNING **: cannot open display: :9' >&2; exit 1");
    stand_in("kdialog", "exit 1");
    EXPECT_EQ(run_detached(consent, err), 20);
    EXPECT_TRUE(exists(dir + "/zenity.args"));
    EXPECT_EQ(read_file(err), "");
}

TEST_F(DesktopHelpers, NoHelperAndNoTerminalRefusesWithOneLine) {
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(consent, err), 20);
    std::string line = read_file(err);
    EXPECT_EQ(line.rfind("showMessageBoxOKCANCEL: no dialog could be shown: ", 0), 0u) << line;
    EXPECT_NE(line.find("zenity: not found"), std::string::npos) << line;
    EXPECT_NE(line.find("/dev/tty"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

    unsetenv("DISPLAY");
    stand_in("zenity", "exit 0");
    EXPECT_EQ(run_detached(consent, err), 20);
    line = read_file(err);
    EXPECT_NE(line.find("no graphical session"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_FALSE(exists(dir + "/zenity.args")); // no session: no dialog program is tried
}

TEST_F(DesktopHelpers, ResultDialogShowsTitleTextAndWidth) {
    stand_in("zenity", "exit 0");
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(
                  [] {
                      showMessageBoxOK("Report Finished", "ID", ZUDIAG_RESULT_WIDTH);
                      return 0;
                  },
                  err),
              0);
    EXPECT_EQ(args_of("zenity"), (Args{"--info", "--title=Report Finished", "--text=ID",
                                       "--width=600", "--ok-label=OK", "--no-markup"}));
}

TEST_F(DesktopHelpers, DialogProgramLeavingAGrandchildBehindDoesNotHoldTheAnswer) {
    // The grandchild keeps the stand-in's standard error (our pipe) open for a minute.
    stand_in("zenity", "/bin/sleep 60 & echo $! > '" + dir + "/sleeper'; exit 0");
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(consent, err, 5000), 10);
    std::string sleeper = read_file(dir + "/sleeper");
    if (!sleeper.empty()) {
        kill(atoi(sleeper.c_str()), SIGKILL);
    }
}

TEST_F(DesktopHelpers, ClipboardGetsExactlyTheTextOnStandardInput) {
    stand_in("xclip", "/bin/cat > '" + dir + "/xclip.in'");
    stand_in("xsel", "/bin/cat > '" + dir + "/xsel.in'");
    // A descriptor of ours without close-on-exec must not reach the helper.
    std::string marker = dir + "/marker";
    int leak = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leak, 0);
    copyToClipboard("0123456789abcdef0123456789abcdef");
    close(leak);
    EXPECT_EQ(read_file(dir + "/xclip.in"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(args_of("xclip"), (Args{"-selection", "clipboard"}));
    EXPECT_EQ(std_of("xclip").find("pipe:"), 0u);
    EXPECT_NE(std_of("xclip").find("\n/dev/null\n/dev/null\n"), std::string::npos);
    EXPECT_EQ(read_file(dir + "/xclip.fds").find(marker), std::string::npos);
    EXPECT_FALSE(exists(dir + "/xsel.args"));
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, ClipboardFallsBackAndSurvivesAHelperThatQuitsEarly) {
    // xclip quits without reading a text larger than a pipe holds: no SIGPIPE for us.
    stand_in("xclip", "exit 1");
    stand_in("xsel", "/bin/cat > '" + dir + "/xsel.in'");
    std::string big(300000, 'x');
    copyToClipboard(big.c_str());
    EXPECT_EQ(read_file(dir + "/xsel.in"), big);
    EXPECT_EQ(args_of("xsel"), (Args{"--clipboard", "--input"}));

    // Wayland first when its session is there.
    setenv("WAYLAND_DISPLAY", "wayland-zudiag-test", 1);
    stand_in("wl-copy", "/bin/cat > '" + dir + "/wl.in'");
    copyToClipboard("abc");
    EXPECT_EQ(read_file(dir + "/wl.in"), "abc");
    EXPECT_EQ(args_of("wl-copy"), Args{});
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, ClipboardHelperThatHangsIsStoppedAndReaped) {
    stand_in("xclip", "exec /bin/sleep 60");
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    copyToClipboard("abc");
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_LT(b.tv_sec - a.tv_sec, 15);
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, NoGraphicalSessionLeavesTheClipboardAlone) {
    unsetenv("DISPLAY");
    stand_in("xclip", "exit 0");
    copyToClipboard("abc");
    EXPECT_FALSE(exists(dir + "/xclip.args"));
}

} // namespace
