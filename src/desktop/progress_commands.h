// Pure pieces of the progress display: the progress programs' argument
// vectors and input, the kdialog D-Bus calls and the terminal line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// zenity --progress that closes itself at 100 % or at the end of its input.
std::vector<std::string> zudiag_progress_zenity_args(const char *title);
// One update on zenity's standard input: the percentage line and the "#" text
// line. zenity reads backslash escapes in the text, so backslashes are doubled.
std::string zudiag_progress_zenity_update(int percent, const char *text);

// kdialog --progressbar; it prints the D-Bus reference of its window.
std::vector<std::string> zudiag_progress_kdialog_args(const char *title, const char *text);
// Reads kdialog's "service /path" reference; false unless both parts are
// plain D-Bus names (a service beginning with a letter, a path beginning with "/").
bool zudiag_progress_kdialog_reference(std::string_view printed, std::string *service,
                                       std::string *path);

// The programs that can talk to kdialog's window over D-Bus.
enum class zudiag_progress_dbus_tool { QDBUS, GDBUS };
// The calls the progress window takes.
enum class zudiag_progress_dbus_method {
    SHOW_CANCEL, // show the Cancel button
    SET_VALUE,   // the percentage
    SET_LABEL,   // the text line
    WAS_CANCELLED,
    CLOSE,
};
// The argument vector of one call (value for SET_VALUE, text for SET_LABEL).
std::vector<std::string> zudiag_progress_dbus_call(zudiag_progress_dbus_tool tool,
                                                   const std::string &service,
                                                   const std::string &path,
                                                   zudiag_progress_dbus_method method, int value,
                                                   const char *text);
// True when a call's answer is the boolean true ("true" from qdbus, "(true,)" from gdbus).
bool zudiag_progress_dbus_says_true(std::string_view answer);

// The terminal line: back to the line's start, cleared, then "[ 37%] text" cut
// to fit columns - 1 characters so that it never wraps.
std::string zudiag_progress_terminal_line(int percent, const char *text, int columns);
