// Desktop layer: helper argument vectors, terminal answers, and the alerts and
// the clipboard run against stand-in helper programs on PATH.
#include "desktop/dialog_commands.h"
#include "desktop/dialogs.h"
#include "desktop/progress_commands.h"
#include "desktop/progress_display.h"
#include "frame/progress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Whole vectors are compared, so the order of the arguments counts too. Title and text travel
// inside one argument each, after "--title=" and "--text=", so a text such as "-x" cannot be read
// as an option of its own. Newline and "<i>" pass through unchanged, and --no-markup makes zenity
// show the tag as plain letters.
TEST(DialogCommands, ZenityGetsTitleTextWidthLabelsAndNoMarkup) {
    EXPECT_EQ(
        zudiag_dialog_zenity_args(zudiag_alert_kind::OK_CANCEL, g_zudiagConsentTitle, "a\nb <i>",
                                  ZUDIAG_CONSENT_WIDTH),
        (Args{"zenity", "--question", "--title=Quendal Games Diagnostics Tool", "--text=a\nb <i>",
              "--width=800", "--ok-label=OK", "--cancel-label=Cancel", "--no-markup"}));
    // The OK kind swaps --question for --info and has no cancel label, since there is nothing to
    // refuse.
    EXPECT_EQ(zudiag_dialog_zenity_args(zudiag_alert_kind::OK, "Report Finished", "-x", 600),
              (Args{"zenity", "--info", "--title=Report Finished", "--text=-x", "--width=600",
                    "--ok-label=OK", "--no-markup"}));
}

// Title and text follow their options as separate arguments here, and no width is passed. The
// explicit labels replace kdialog's own Yes and No, so both dialog programs offer the same two
// words.
TEST(DialogCommands, KdialogGetsYesNoWithOkCancelLabelsOrMsgbox) {
    EXPECT_EQ(zudiag_dialog_kdialog_args(zudiag_alert_kind::OK_CANCEL, "T", "X"),
              (Args{"kdialog", "--title", "T", "--yesno", "X", "--yes-label", "OK", "--no-label",
                    "Cancel"}));
    EXPECT_EQ(zudiag_dialog_kdialog_args(zudiag_alert_kind::OK, "T", "X"),
              (Args{"kdialog", "--title", "T", "--msgbox", "X"}));
}

TEST(DialogCommands, ExitStatusReadsAsAnswerOrAsNotShown) {
    // Builds a raw wait status as waitpid gives it on Linux, with the exit code in bits 8 to 15:
    // exited(1) is 256. A bare signal number such as SIGABRT in the low bits stands for a process
    // killed by that signal.
    auto exited = [](int code) { return (code & 0xff) << 8; };
    // The error text matters only with exit code 1, which the dialog programs use both for Cancel
    // and for a failed start. The word "display" in any case then tells a failed start from an
    // answer, while "displa" falls short and remains an answer. Code 0 is OK whatever was printed,
    // and codes such as 5 or 255, or a signal, mean that nobody was asked.
    struct Case {
        int status;
        const char *err;
        zudiag_dialog_outcome outcome;
    } cases[] = {
        {exited(0), "", zudiag_dialog_outcome::ANSWERED_OK},
        {exited(0), "Gtk-WARNING: something", zudiag_dialog_outcome::ANSWERED_OK},
        {exited(1), "", zudiag_dialog_outcome::ANSWERED_OTHER},
        {exited(1), "Gtk-Message: GtkDialog mapped without a transient parent",
         zudiag_dialog_outcome::ANSWERED_OTHER},
        {exited(1), "(zenity:1): Gtk-WARNING **: cannot open display: :9",
         zudiag_dialog_outcome::NOT_SHOWN},
        {exited(1), "qt.qpa.xcb: could not connect to display :9",
         zudiag_dialog_outcome::NOT_SHOWN},
        // GTK 4 (zenity 4), and any word about a display in any letter case.
        {exited(1), "(zenity:1): Gtk-WARNING **: Failed to open display",
         zudiag_dialog_outcome::NOT_SHOWN},
        {exited(1), "Failed to open display", zudiag_dialog_outcome::NOT_SHOWN},
        {exited(1), "error: no DISPLAY", zudiag_dialog_outcome::NOT_SHOWN},
        {exited(1), "Wayland Display gone", zudiag_dialog_outcome::NOT_SHOWN},
        {exited(1), "displa", zudiag_dialog_outcome::ANSWERED_OTHER},
        {exited(0), "Failed to open display", zudiag_dialog_outcome::ANSWERED_OK},
        {exited(5), "", zudiag_dialog_outcome::NOT_SHOWN},
        {exited(255), "", zudiag_dialog_outcome::NOT_SHOWN},
        {SIGABRT, "", zudiag_dialog_outcome::NOT_SHOWN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_dialog_classify_exit(c.status, c.err), c.outcome)
            << c.status << " " << c.err;
    }
}

// Blanks around the word and its letter case are forgiven, so "  OK\t" and "OK\r" consent. The
// rest must match as a whole: "OKAY", "O K" and "OK!" refuse, as does an empty line, so pressing
// Enter by itself never consents.
TEST(DialogCommands, OnlyAnExplicitOkConsentsOnTheTerminal) {
    for (const char *yes : {"OK", "ok", "Ok", "  OK\t", "OK\r"}) {
        EXPECT_TRUE(zudiag_dialog_terminal_consents(yes)) << yes;
    }
    for (const char *no : {"", " ", "O", "OKAY", "yes", "y", "Cancel", "O K", "OK!", "\x04"}) {
        EXPECT_FALSE(zudiag_dialog_terminal_consents(no)) << no;
    }
    std::string prompt =
        zudiag_dialog_terminal_prompt(zudiag_alert_kind::OK_CANCEL, "T", "line1\nline2");
    // rfind(prefix, 0) looks at position 0 only, so a result of 0 means "starts with". The same
    // idiom is used for prefixes in the tests below.
    EXPECT_EQ(prompt.rfind("\nT\n\nline1\nline2\n\n", 0), 0u) << prompt;
    EXPECT_NE(prompt.find("OK"), std::string::npos);
    EXPECT_NE(zudiag_dialog_terminal_prompt(zudiag_alert_kind::OK, "T", "x").find("Enter"),
              std::string::npos);
}

// An empty variable counts the same as one that is not set. The order of the list is the order of
// preference: the Wayland program comes before the two for X11, and each group appears only when
// its own variable has a value.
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
    // A file that is missing or cannot be opened reads as an empty string, the same as an empty
    // file. Where that difference matters, the tests ask exists() instead.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns only pieces that end in a NUL, so anything after the last one is dropped. "a\0\0b\0"
// gives "a", "" and "b", which keeps empty arguments visible; an empty text gives no pieces at
// all.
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

// Gives each test a fresh directory that is the whole of PATH. The environment is changed in the
// test process itself, and the children it forks and the helpers they start inherit it. A test
// chooses which programs exist by calling stand_in before it runs the code under test.
class DesktopHelpers : public ::testing::Test {
  protected:
    std::string dir;
    std::string oldPath;
    // Keeps a PATH that was not set apart from one that was set but empty, which oldPath alone
    // cannot do.
    bool hadPath = false;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zudiag-dialogs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The value is copied into oldPath before setenv runs, because the pointer from getenv may
        // not stay valid once the variable changes.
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
        // The full path to rm makes the removal independent of what PATH holds at this point.
        std::string cmd = "/bin/rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Writes a stand-in named name that records itself under dir/name.* and then runs tail.
    void stand_in(const std::string &name, const std::string &tail) {
        // Calling this again with the same name replaces the script but leaves the records of
        // earlier runs in place. A check with exists() can therefore see a file from a previous
        // run unless the test unlinks it.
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
        // The file has to be closed before anyone runs it: this flushes the text, and Linux
        // refuses to execute a file that is still open for writing.
        out.close();
        chmod(path.c_str(), 0755);
    }

    // A helper that never ran gives an empty list, and so does one that ran without arguments.
    Args args_of(const std::string &name) {
        return split_nul(read_file(dir + "/" + name + ".args"));
    }
    // Three lines, for standard input, output and error in that order, each naming what the
    // descriptor leads to, such as "/dev/null" or "pipe:[123]".
    std::string std_of(const std::string &name) {
        return read_file(dir + "/" + name + ".std");
    }
};

// Runs fn in a child in a new session (so no terminal can be reached) with
// its standard error going to errPath; returns its exit status, or -1 when it
// did not end within the bound (it is then killed, with the helpers it started).
template <typename Fn> int run_detached(Fn fn, const std::string &errPath, int boundMs = 20000) {
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Besides dropping the terminal, this makes the child the leader of a new process group
        // whose number is its pid. The kill(-pid) below relies on that to reach the helpers as
        // well.
        setsid();
        // O_TRUNC clears what an earlier run left, so after each run the file holds the output of
        // that run only.
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
        }
        // _exit leaves without running the exit handlers or the rest of the test program copied
        // into the child. Only the low 8 bits of the result reach the parent, so fn has to return
        // small, non-negative values.
        _exit(fn());
    }
    int status = 0;
    // Only the 10 ms pauses are counted, so the real limit is boundMs or somewhat more.
    for (int waited = 0; waited < boundMs; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A child killed by a signal gives 128 plus its number: SIGPIPE, 13, reads as 141.
            // That cannot be confused with the 0, 10 or 20 the tests expect.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        poll(nullptr, 0, 10);
    }
    // The group goes first, which takes the helpers along. The second kill covers a child that has
    // not reached setsid yet, when no such group exists. The blocking waitpid then reaps it, so
    // later calls of no_child_left are not disturbed.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool no_child_left() {
    int status;
    // waitpid gives 0 while a child still runs and a pid when one has ended without being reaped,
    // so both count as left behind. Only an error of ECHILD means that there is no child at all.
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Turns the answer into an exit status that run_detached can pass on. Both values differ from 0,
// so a child that merely ends normally is not mistaken for an answer.
int consent() {
    return zudiag_dialog_ok_cancel(g_zudiagConsentTitle, g_zudiagConsentText, ZUDIAG_CONSENT_WIDTH)
               ? 10
               : 20;
}

TEST_F(DesktopHelpers, ZenityAnswerDecidesAndGetsTheExactConsentDialog) {
    // Status 0 is "OK"; 1 (Cancel or closed window) refuses.
    for (int code : {0, 1}) {
        // Printing on both streams would show up in err if either one led to ours. With code 1,
        // the word LEAK also checks that an error text without "display" in it still counts as
        // Cancel.
        stand_in("zenity", "echo LEAK; echo LEAK >&2; exit " + std::to_string(code));
        // This kdialog would say OK, so asking it after Cancel in zenity would turn a refusal into
        // consent.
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
    // Only kdialog exists at first, which covers a zenity that is not installed.
    stand_in("kdialog", "exit 0");
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(consent, err), 10);
    EXPECT_EQ(args_of("kdialog"),
              (Args{"--title", "Quendal Games Diagnostics Tool", "--yesno", g_zudiagConsentText,
                    "--yes-label", "OK", "--no-label", "Cancel"}));

    // GTK 3 and GTK 4 (zenity 4) wordings: kdialog is asked, and its answer counts.
    for (const char *says :
         {"(zenity:1): Gtk-WARNING **: cannot open display: :9", "Failed to open display"}) {
        stand_in("zenity", std::string("echo '") + says + "' >&2; exit 1");
        // kdialog refuses first and accepts below, so the result must follow its answer and cannot
        // come from a fixed default.
        stand_in("kdialog", "exit 1");
        EXPECT_EQ(run_detached(consent, err), 20) << says;
        EXPECT_TRUE(exists(dir + "/zenity.args"));
        EXPECT_TRUE(exists(dir + "/kdialog.args")) << says;
        EXPECT_EQ(read_file(err), "");
        stand_in("kdialog", "exit 0");
        EXPECT_EQ(run_detached(consent, err), 10) << says;
        // Without this the check for the next wording could be met by the record from this one.
        unlink((dir + "/kdialog.args").c_str());
    }
}

TEST_F(DesktopHelpers, NoHelperAndNoTerminalRefusesWithOneLine) {
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(consent, err), 20);
    std::string line = read_file(err);
    // What happened and what to do, in plain words.
    EXPECT_EQ(line.rfind("No dialog could be shown to ask for your consent (", 0), 0u) << line;
    EXPECT_NE(line.find("). Run this tool in a desktop session or from a terminal to answer "
                        "there.\n"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("zenity: not found"), std::string::npos) << line;
    EXPECT_NE(line.find("/dev/tty"), std::string::npos) << line;
    // The first newline being the last character means exactly one line. An empty string would
    // also pass, as both sides would be npos, but the checks above have already ruled that out.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

    // SetUp has removed WAYLAND_DISPLAY, so this ends the graphical session. The zenity written
    // next would answer OK, and the status of 20 shows that it was not asked.
    unsetenv("DISPLAY");
    stand_in("zenity", "exit 0");
    EXPECT_EQ(run_detached(consent, err), 20);
    line = read_file(err);
    EXPECT_NE(line.find("no graphical session"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_FALSE(exists(dir + "/zenity.args")); // no session: no dialog program is tried
}

TEST_F(DesktopHelpers, ResultDialogWithoutAnyWayToShowItSaysNothing) {
    // The status is 0 whether or not the dialog appeared, so it proves only that the call
    // returned. The empty error file carries the real check: unlike the consent question, a result
    // that cannot be shown is not reported here.
    auto result = [] {
        zudiag_dialog_ok("Report Finished", "ID", ZUDIAG_RESULT_WIDTH);
        return 0;
    };
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(result, err), 0); // no helper on PATH, no terminal
    EXPECT_EQ(read_file(err), "");
    unsetenv("DISPLAY");
    EXPECT_EQ(run_detached(result, err), 0);
    EXPECT_EQ(read_file(err), "");
}

TEST_F(DesktopHelpers, ResultDialogShowsTitleTextAndWidth) {
    stand_in("zenity", "exit 0");
    std::string err = dir + "/err";
    EXPECT_EQ(run_detached(
                  [] {
                      zudiag_dialog_ok("Report Finished", "ID", ZUDIAG_RESULT_WIDTH);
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
    // The bound of 5 s lies far below the grandchild's 60 s. Code that read the pipe to its end
    // before accepting the answer would be killed and give -1.
    EXPECT_EQ(run_detached(consent, err, 5000), 10);
    std::string sleeper = read_file(dir + "/sleeper");
    // kill with pid 0 would signal the test's own process group, and atoi gives 0 for an empty
    // text, so the file must have content first.
    if (!sleeper.empty()) {
        kill(atoi(sleeper.c_str()), SIGKILL);
    }
}

TEST_F(DesktopHelpers, ClipboardGetsExactlyTheTextOnStandardInput) {
    // cat ends only at end of input, so the helper finishes only if the writing end of its pipe
    // gets closed.
    stand_in("xclip", "/bin/cat > '" + dir + "/xclip.in'");
    stand_in("xsel", "/bin/cat > '" + dir + "/xsel.in'");
    // A descriptor of ours without close-on-exec must not reach the helper.
    std::string marker = dir + "/marker";
    // Opened without O_CLOEXEC on purpose, so it would survive an exec unless the code closes it
    // in the helper.
    int leak = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leak, 0);
    // The copy runs in the test process itself and not under run_detached, so the no_child_left
    // check below covers the clipboard helpers directly.
    EXPECT_TRUE(zudiag_clipboard_copy("0123456789abcdef0123456789abcdef"));
    close(leak);
    EXPECT_EQ(read_file(dir + "/xclip.in"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(args_of("xclip"), (Args{"-selection", "clipboard"}));
    EXPECT_EQ(std_of("xclip").find("pipe:"), 0u);
    EXPECT_NE(std_of("xclip").find("\n/dev/null\n/dev/null\n"), std::string::npos);
    // The .fds record lists the path behind each open descriptor, so a leaked one would appear
    // under the marker's name.
    EXPECT_EQ(read_file(dir + "/xclip.fds").find(marker), std::string::npos);
    // The first program that succeeds ends the search, so xsel is not started.
    EXPECT_FALSE(exists(dir + "/xsel.args"));
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, ClipboardFallsBackAndSurvivesAHelperThatQuitsEarly) {
    // xclip quits without reading a text larger than a pipe holds: no SIGPIPE for us.
    stand_in("xclip", "exit 1");
    stand_in("xsel", "/bin/cat > '" + dir + "/xsel.in'");
    // A Linux pipe holds 64 KiB by default, so 300000 bytes cannot be written in one go. xclip
    // leaves the pipe without a reader, and xsel receives the whole text only if the writing goes
    // on while it reads.
    std::string big(300000, 'x');
    EXPECT_TRUE(zudiag_clipboard_copy(big.c_str()));
    EXPECT_EQ(read_file(dir + "/xsel.in"), big);
    EXPECT_EQ(args_of("xsel"), (Args{"--clipboard", "--input"}));

    // Wayland first when its session is there.
    setenv("WAYLAND_DISPLAY", "wayland-zudiag-test", 1);
    stand_in("wl-copy", "/bin/cat > '" + dir + "/wl.in'");
    EXPECT_TRUE(zudiag_clipboard_copy("abc"));
    EXPECT_EQ(read_file(dir + "/wl.in"), "abc");
    // wl-copy gets no arguments. An empty list alone would not prove that it ran, but the text
    // found in wl.in does.
    EXPECT_EQ(args_of("wl-copy"), Args{});
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, ClipboardHelperThatHangsIsStoppedAndReaped) {
    // exec puts sleep in place of the shell, so the process that was started is the one that
    // hangs, and stopping it leaves nothing running. The three bytes of "abc" fit in the pipe, so
    // writing them succeeds although nobody reads them.
    stand_in("xclip", "exec /bin/sleep 60");
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // The text did not reach any clipboard: the result dialog must not say it did.
    EXPECT_FALSE(zudiag_clipboard_copy("abc"));
    clock_gettime(CLOCK_MONOTONIC, &b);
    // Whole seconds are compared, which is precise enough: 15 leaves room for a slow machine and
    // is still far below the helper's 60.
    EXPECT_LT(b.tv_sec - a.tv_sec, 15);
    EXPECT_TRUE(no_child_left());
}

TEST_F(DesktopHelpers, NoGraphicalSessionLeavesTheClipboardAlone) {
    unsetenv("DISPLAY");
    stand_in("xclip", "exit 0");
    EXPECT_FALSE(zudiag_clipboard_copy("abc"));
    EXPECT_FALSE(exists(dir + "/xclip.args"));
}

// ---------------------------------------------------------------------------
// The progress display
// ---------------------------------------------------------------------------

TEST(ProgressCommands, ZenityGetsItsWindowAndEachUpdateAsTwoLines) {
    // --auto-close makes zenity close its window at 100 percent, so the last update can end the
    // dialog.
    EXPECT_EQ(zudiag_progress_zenity_args("T"),
              (Args{"zenity", "--progress", "--title=T", "--text=Preparing the report",
                    "--percentage=0", "--auto-close", "--width=500"}));
    // zenity reads escapes in the text: a backslash stays a backslash.
    EXPECT_EQ(zudiag_progress_zenity_update(37, "Tracing the route to game server 12 of 40"),
              "37\n# Tracing the route to game server 12 of 40\n");
    // The text passed is a, backslash, n, b, newline, c. The backslash is doubled so that zenity
    // shows it, and the real newline becomes a space, since zenity takes each input line as an
    // instruction of its own. A null text, below, gives an empty label while the number is still
    // sent.
    EXPECT_EQ(zudiag_progress_zenity_update(5, "a\\nb\nc"), "5\n# a\\\\nb c\n");
    EXPECT_EQ(zudiag_progress_zenity_update(0, nullptr), "0\n# \n");
}

TEST(ProgressCommands, KdialogReferenceMustBePlainDbusNames) {
    // The last argument is the number of steps, 100, so percentages can be sent as they are.
    EXPECT_EQ(zudiag_progress_kdialog_args("T", "x"),
              (Args{"kdialog", "--title", "T", "--progressbar", "x", "100"}));
    // Exactly two words are accepted, with any blanks around or between them. The reference
    // becomes arguments of a D-Bus program, so a service starting with "-" is refused, as it could
    // be read as an option. The other refusals are a character such as ";" in the service, and a
    // path with a dot or without its leading slash.
    struct Case {
        const char *printed;
        bool ok;
    } cases[] = {
        {"org.kde.kdialog-12345 /ProgressDialog\n", true},
        {"  org.kde.kdialog-1\t/ProgressDialog", true},
        {"", false},
        {"org.kde.kdialog-1\n", false},
        {"org.kde.kdialog-1 /ProgressDialog extra", false},
        {"--session /ProgressDialog", false},
        {"-org.kde /ProgressDialog", false},
        {"org.kde;x /ProgressDialog", false},
        {"org.kde.kdialog-1 ProgressDialog", false},
        {"org.kde.kdialog-1 /Progress.Dialog", false},
    };
    for (const auto &c : cases) {
        // Starting from a known word shows that a refused reference leaves the caller's service
        // name untouched.
        std::string service = "unchanged";
        std::string path = "unchanged";
        EXPECT_EQ(zudiag_progress_kdialog_reference(c.printed, &service, &path), c.ok) << c.printed;
        if (c.ok) {
            EXPECT_EQ(service.rfind("org.kde.kdialog-", 0), 0u);
            EXPECT_EQ(path, "/ProgressDialog");
        } else {
            EXPECT_EQ(service, "unchanged");
        }
    }
}

TEST(ProgressCommands, DbusCallsForQdbusAndGdbus) {
    const std::string s = "org.kde.kdialog-7";
    const std::string p = "/ProgressDialog";
    const std::string iface = "org.kde.kdialog.ProgressDialog";
    const Args gdbus = {"gdbus", "call", "--session", "--dest", s, "--object-path", p, "--method"};
    // Takes head by value, so each call extends its own copy and the shared beginning of the gdbus
    // calls stays as it is.
    auto with = [](Args head, std::initializer_list<std::string> tail) {
        head.insert(head.end(), tail);
        return head;
    };
    struct Case {
        zudiag_progress_dbus_method method;
        int value;
        const char *text;
        Args qdbus, gdbus;
    } cases[] = {
        {zudiag_progress_dbus_method::SHOW_CANCEL,
         0,
         nullptr,
         {"qdbus", s, p, iface + ".showCancelButton", "true"},
         with(gdbus, {iface + ".showCancelButton", "true"})},
        {zudiag_progress_dbus_method::SET_VALUE,
         37,
         nullptr,
         {"qdbus", s, p, "org.freedesktop.DBus.Properties.Set", iface, "value", "37"},
         with(gdbus,
              {"org.freedesktop.DBus.Properties.Set", "'" + iface + "'", "'value'", "<37>"})},
        {zudiag_progress_dbus_method::SET_LABEL,
         0,
         "it's -x \\ y",
         {"qdbus", s, p, iface + ".setLabelText", "it's -x \\ y"},
         with(gdbus, {iface + ".setLabelText", "'it\\'s -x \\\\ y'"})},
        {zudiag_progress_dbus_method::WAS_CANCELLED,
         0,
         nullptr,
         {"qdbus", s, p, iface + ".wasCancelled"},
         with(gdbus, {iface + ".wasCancelled"})},
        {zudiag_progress_dbus_method::CLOSE,
         0,
         nullptr,
         {"qdbus", s, p, iface + ".close"},
         with(gdbus, {iface + ".close"})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zudiag_progress_dbus_call(zudiag_progress_dbus_tool::QDBUS, s, p, c.method,
                                            c.value, c.text),
                  c.qdbus);
        EXPECT_EQ(zudiag_progress_dbus_call(zudiag_progress_dbus_tool::GDBUS, s, p, c.method,
                                            c.value, c.text),
                  c.gdbus);
    }
    // qdbus prints the bare word and gdbus a tuple, "(true,)". Anything else, an error message
    // included, is not true, so a failed call is not mistaken for Cancel.
    for (const char *yes : {"true", "true\n", "(true,)\n"}) {
        EXPECT_TRUE(zudiag_progress_dbus_says_true(yes)) << yes;
    }
    for (const char *no : {"", "false\n", "(false,)\n", "Error: no such service", "truex"}) {
        EXPECT_FALSE(zudiag_progress_dbus_says_true(no)) << no;
    }
}

TEST(ProgressCommands, TerminalLineIsRewrittenInPlaceAndNeverWraps) {
    // "\r" returns to the first column and "\033[K" erases the rest of the line, so a shorter text
    // leaves nothing of a longer one. The percentage is padded to three places, which makes the
    // part before the text always 7 characters: at 20 columns, 19 may be used and 12 remain for
    // the text.
    EXPECT_EQ(zudiag_progress_terminal_line(37, "Packing the report", 80),
              "\r\033[K[ 37%] Packing the report");
    EXPECT_EQ(zudiag_progress_terminal_line(100, "Finished", 80), "\r\033[K[100%] Finished");
    // A percentage above 100 is shown as 100, which also keeps the width of the prefix fixed.
    EXPECT_EQ(zudiag_progress_terminal_line(250, "", 80), "\r\033[K[100%] ");
    // 20 columns: 19 characters at most; "é" is one character of two bytes.
    EXPECT_EQ(zudiag_progress_terminal_line(5, "abcdefgh\xc3\xa9ijklmnop", 20),
              "\r\033[K[  5%] abcdefgh\xc3\xa9ijk");
    // 12 columns: 4 characters of text. A byte that begins no character shows
    // as a replacement character and takes a column; a sequence cut short
    // (the first two bytes of "€") takes one.
    EXPECT_EQ(zudiag_progress_terminal_line(5, "\x80\x80\x80\x80\x80\x80", 12),
              "\r\033[K[  5%] \x80\x80\x80\x80");
    // The cut sequence takes one column and "xyz" three, which uses up the 4, so the complete
    // character after them is dropped.
    EXPECT_EQ(zudiag_progress_terminal_line(5, "\xe2\x82xyz\xe2\x82\xac", 12),
              "\r\033[K[  5%] \xe2\x82xyz");
}

// Runs the desktop's progress display through the frame in a detached child
// (no terminal; standard error to errPath): the traceroute goes through 40
// addresses over runMs, asking for Cancel between them, then the display is
// finished. The child's status: 10 when cancelled, 20 when not, one more when
// a child of its own was left behind.
// Runs the progress for runMs, and beyond that (up to 15 s) until shown()
// says the window has shown what the test reads, so a slow machine cannot
// end the run before the window took its updates.
int run_progress(const std::string &errPath, int runMs,
                 const std::function<bool()> &shown = nullptr) {
    // shown is called in the child, so anything it stores stays there. It can learn about the
    // window only through files that the helpers write.
    return run_detached(
        [runMs, &shown] {
            zudiag_progress_start(zudiag_desktop_progress_renderer());
            int64_t start = zudiag_clock_ms();
            auto going = [&](int64_t elapsed) {
                // shown is not consulted before runMs has passed, and an empty one ends the run
                // right then. The limit of 15 s stays below the 20 s of run_detached, which leaves
                // time to finish the display properly.
                return elapsed < runMs || (shown && !shown() && elapsed < 15000);
            };
            for (int64_t elapsed = 0; going(elapsed) && !zudiag_progress_cancelled();
                 elapsed = zudiag_clock_ms() - start) {
                // Maps the elapsed time onto addresses that count from 1. With runMs 600, 0 ms
                // gives 1, 300 ms gives 21 and 599 ms gives 40. The call below passes one less,
                // the number of addresses already done.
                int address = (int)(elapsed * 40 / runMs) + 1;
                char text[64];
                snprintf(text, sizeof text, "Tracing the route to game server %d of 40", address);
                zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, (uint64_t)address - 1, 40, text);
                poll(nullptr, 0, 10);
            }
            // Read before the display is finished, so the answer describes the run and not the
            // closing of the window.
            int cancelled = zudiag_progress_cancelled();
            zudiag_progress_finish();
            // Checked only after zudiag_progress_finish, since the window's helper may rightly
            // still be running before it. A sum of 11 or 21 tells which outcome went along with a
            // leftover child.
            return (cancelled ? 10 : 20) + (no_child_left() ? 0 : 1);
        },
        errPath);
}

// The newlines are dropped, empty lines in between are kept, and a last line without a newline
// still counts. An empty text gives an empty list.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(DesktopHelpers, ProgressWindowReadsEveryUpdateOnItsInputAndClosesAtTheEnd) {
    stand_in("zenity", "/bin/cat > '" + dir + "/zenity.in'");
    std::string err = dir + "/err";
    EXPECT_EQ(run_progress(err, 600), 20);
    EXPECT_EQ(read_file(err), "");
    EXPECT_EQ(args_of("zenity"), (Args{"--progress", "--title=Quendal Games Diagnostics Tool",
                                       "--text=Preparing the report", "--percentage=0",
                                       "--auto-close", "--width=500"}));
    // Its input is our pipe; neither our standard output nor error reaches it.
    std::vector<std::string> std = lines_of(std_of("zenity"));
    // The variable named std does not get in the way of std::vector below, because a name in front
    // of "::" is looked up only among namespaces, types and templates. The size is asserted first
    // because the three elements are then read by index.
    ASSERT_EQ(std.size(), 3u);
    EXPECT_EQ(std[0].rfind("pipe:", 0), 0u);
    EXPECT_EQ(std[1], "/dev/null");
    EXPECT_EQ(std[2].rfind("pipe:", 0), 0u);

    std::vector<std::string> in = lines_of(read_file(dir + "/zenity.in"));
    // The smallest valid input is one update of two lines followed by the closing "100".
    ASSERT_GE(in.size(), 3u);
    // With 0 of 40 addresses done the traceroute phase already stands at 4 percent, so the first
    // number is not 0.
    EXPECT_EQ(in[0], "4");
    EXPECT_EQ(in[1], "# Tracing the route to game server 1 of 40");
    // Updates come in pairs, a number and then its label. The condition i + 1 < in.size() leaves
    // out a last line without a partner, which is the closing "100".
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        EXPECT_EQ(in[i + 1].rfind("# Tracing the route to game server ", 0), 0u) << in[i + 1];
    }
    EXPECT_EQ(in.back(), "100"); // the end of the run closes the window
}

TEST_F(DesktopHelpers, CancelInTheProgressWindowStopsTheRunAndLeavesNoChild) {
    // zenity ends with status 1 for Cancel, also when its window is closed.
    stand_in("zenity", "read line; exit 1");
    std::string err = dir + "/err";
    // The run could last 10 s, but Cancel should end it soon after the first update. A status of
    // exactly 10 also says that the helper was reaped, as 11 would mean a child was left.
    EXPECT_EQ(run_progress(err, 10000), 10);
    EXPECT_EQ(read_file(err), "");
}

TEST_F(DesktopHelpers, AProgressWindowThatDiesDoesNotStopTheRun) {
    // Ending by a signal, with 0 or with 3 are all different from the status 1 that means Cancel,
    // so the run goes on. Later updates meet a pipe without a reader, and an unhandled SIGPIPE
    // would show here as 141.
    for (const char *tail : {"read line; kill -9 $$", "read line; exit 0", "read line; exit 3"}) {
        stand_in("zenity", tail);
        std::string err = dir + "/err";
        EXPECT_EQ(run_progress(err, 500), 20) << tail;
        EXPECT_EQ(read_file(err), "");
    }
}

TEST_F(DesktopHelpers, AProgressWindowThatNeitherReadsNorEndsNeverHoldsTheRun) {
    stand_in("zenity", "exec /bin/sleep 60");
    std::string err = dir + "/err";
    int status = run_detached(
        [] {
            // Every update is due at once: far more than the pipe holds.
            static int64_t fakeNow = 0;
            // The second argument replaces the clock. Each reading is 1000 ms later than the one
            // before, so no update is held back for coming too soon. fakeNow is static, which lets
            // the lambda use it without a capture.
            zudiag_progress_start(zudiag_desktop_progress_renderer(),
                                  [] { return fakeNow += 1000; });
            // Each update is over 40 bytes long, so 20000 of them would come to more than 800 KB
            // against the 64 KiB of a default pipe. The loop never pauses, so a blocking write
            // would stop it here.
            for (int i = 0; i < 20000; i++) {
                char text[64];
                snprintf(text, sizeof text, "Tracing the route to game server %d of 20000", i);
                zudiag_progress(ZUDIAG_PROGRESS_TRACEROUTE, (uint64_t)i, 20000, text);
            }
            int cancelled = zudiag_progress_cancelled();
            zudiag_progress_finish(); // the window is stopped
            return (cancelled ? 10 : 20) + (no_child_left() ? 0 : 1);
        },
        err);
    // A blocked run would be killed after 20 s and give -1, a wrongly reported Cancel 10, and a
    // window left running 21.
    EXPECT_EQ(status, 20);
    EXPECT_EQ(read_file(err), "");
}

// kdialog stand-in printing its window's reference, and a D-Bus program that
// records each call as one line of arguments ending in "|", answering
// wasCancelled with the contents of dir/answer.
class ProgressOverDbus : public DesktopHelpers {
  protected:
    void kdialog_and(const std::string &tool, const std::string &answer) {
        stand_in("kdialog", "echo 'org.kde.kdialog-4242 /ProgressDialog'");
        // The calls are appended, because the usual .args record keeps only the last run. printf
        // repeats its format for each argument, and echo ends the line. The pattern is matched
        // against all arguments joined, so it finds wasCancelled in the qdbus and the gdbus form
        // alike.
        stand_in(tool, "printf '%s|' \"$@\" >> '" + dir + "/calls'; echo >> '" + dir +
                           "/calls'\ncase \"$*\" in *wasCancelled*) /bin/cat '" + dir +
                           "/answer';; esac");
        // The temporary stream is closed at the end of the statement, so the answer is on disk
        // before any run starts.
        std::ofstream(dir + "/answer") << answer << "\n";
    }
    // The calls come in the order they were recorded; the list is empty when none was made.
    std::vector<std::string> calls() {
        return lines_of(read_file(dir + "/calls"));
    }
};

TEST_F(ProgressOverDbus, ZenityThatCannotOpenTheDisplayGivesWayToKdialog) {
    const std::string head = "org.kde.kdialog-4242|/ProgressDialog|";
    const std::string gdbusHead =
        "call|--session|--dest|org.kde.kdialog-4242|--object-path|/ProgressDialog|--method|";
    const std::string iface = "org.kde.kdialog.ProgressDialog.";
    // first and close are compared as whole lines. label and value are only beginnings, since the
    // address and the percentage that follow depend on timing.
    struct Case {
        const char *tool;
        const char *no;
        std::string first, label, value, close;
    } cases[] = {
        {"qdbus", "false", head + iface + "showCancelButton|true|",
         head + iface + "setLabelText|Tracing the route to game server ",
         head + "org.freedesktop.DBus.Properties.Set|org.kde.kdialog.ProgressDialog|value|",
         head + iface + "close|"},
        {"gdbus", "(false,)", gdbusHead + iface + "showCancelButton|true|",
         gdbusHead + iface + "setLabelText|'Tracing the route to game server ",
         gdbusHead +
             "org.freedesktop.DBus.Properties.Set|'org.kde.kdialog.ProgressDialog'|'value'|<",
         gdbusHead + iface + "close|"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        for (const char *name : {"qdbus", "gdbus", "calls"}) {
            unlink((dir + "/" + name).c_str());
        }
        stand_in("zenity", "echo '(zenity:1): Gtk-WARNING **: Failed to open display' >&2; exit 1");
        kdialog_and(c.tool, c.no);
        std::vector<std::string> made;
        // Looks through made by reference, so it sees whatever calls() was last stored there.
        auto any = [&](const std::string &prefix) {
            for (const auto &line : made) {
                if (line.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::string err = dir + "/err";
        EXPECT_EQ(run_progress(err, 1500,
                               [&] {
                                   // This assignment happens in the forked child and changes only
                                   // the child's copy of made. That is why the list is read again
                                   // after the run.
                                   made = calls();
                                   return any(c.label) && any(c.value);
                               }),
                  20);
        EXPECT_EQ(read_file(err), "");
        EXPECT_EQ(args_of("kdialog"), (Args{"--title", "Quendal Games Diagnostics Tool",
                                            "--progressbar", "Preparing the report", "100"}));
        made = calls();
        // Show the Cancel button, set a label, set a value and close: a complete run makes at
        // least these four calls.
        ASSERT_GE(made.size(), 4u);
        EXPECT_EQ(made.front(), c.first);
        EXPECT_EQ(made.back(), c.close);
        EXPECT_TRUE(any(c.label));
        EXPECT_TRUE(any(c.value));
        // Cutting first at "showCancelButton" leaves the part that all calls on this interface
        // share. For qdbus the result is
        // "org.kde.kdialog-4242|/ProgressDialog|org.kde.kdialog.ProgressDialog.wasCancelled|".
        EXPECT_TRUE(any(c.first.substr(0, c.first.find("showCancelButton")) + "wasCancelled|"));
    }
}

TEST_F(ProgressOverDbus, CancelInKdialogsWindowStopsTheRunAndClosesIt) {
    kdialog_and("qdbus", "true");
    std::string err = dir + "/err";
    EXPECT_EQ(run_progress(err, 10000), 10);
    std::vector<std::string> made = calls();
    // back() on an empty vector is undefined, so the test has to stop here if no call was
    // recorded.
    ASSERT_FALSE(made.empty());
    // The window belongs to kdialog and does not go away with the run, so close has to be sent
    // after Cancel too, and as the last call.
    EXPECT_EQ(made.back(), "org.kde.kdialog-4242|/ProgressDialog|"
                           "org.kde.kdialog.ProgressDialog.close|");
}

TEST_F(ProgressOverDbus, AHungDbusCallNeverHoldsTheRun) {
    // Every call hangs: each is stopped after its bound, and the end of the
    // run (the close call among them) waits no longer than those bounds.
    stand_in("kdialog", "echo 'org.kde.kdialog-4242 /ProgressDialog'");
    stand_in("qdbus", "exec /bin/sleep 60");
    std::string err = dir + "/err";
    // A call that was stopped gives no answer, which must not count as Cancel. The status of 20
    // also shows that the stopped calls were reaped and that the child ended by itself within the
    // 20 s of run_detached.
    EXPECT_EQ(run_progress(err, 1500), 20);
    EXPECT_EQ(read_file(err), "");
}

TEST_F(ProgressOverDbus, KdialogWithoutQdbusOrGdbusShowsNoWindow) {
    stand_in("kdialog", "echo 'org.kde.kdialog-4242 /ProgressDialog'");
    std::string err = dir + "/err";
    EXPECT_EQ(run_progress(err, 300), 20);
    // kdialog is not even started, because without a D-Bus program its window could be neither
    // updated nor closed. The run itself goes on to its normal end.
    EXPECT_FALSE(exists(dir + "/kdialog.args"));
    EXPECT_EQ(read_file(err), "");
}

} // namespace
