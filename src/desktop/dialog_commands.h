// Pure pieces of the desktop helpers: argument vectors of the dialog and
// clipboard programs, the terminal alert's wording and answer, and how a
// finished dialog program's status reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The two alert shapes: "OK" and "Cancel", or "OK" alone.
enum class zudiag_alert_kind { OK_CANCEL, OK };

// What a dialog program's end means.
enum class zudiag_dialog_outcome {
    ANSWERED_OK,    // the player chose "OK"
    ANSWERED_OTHER, // any other answer (Cancel, closed window)
    NOT_SHOWN,      // the program could not show its window
};

// True when a graphical session exists: WAYLAND_DISPLAY or DISPLAY is set and not empty.
bool zudiag_dialog_has_graphical_session(const char *waylandDisplay, const char *display);

// zenity --question/--info with title, text and width, the labels "OK" and "Cancel", no markup.
std::vector<std::string> zudiag_dialog_zenity_args(zudiag_alert_kind kind, const char *title,
                                                   const char *text, int width);
// kdialog --yesno/--msgbox with title and text, the labels "OK" and "Cancel".
std::vector<std::string> zudiag_dialog_kdialog_args(zudiag_alert_kind kind, const char *title,
                                                    const char *text);

// Reads a dialog program's wait status together with what it wrote on standard
// error: 0 is "OK"; 1 is any other answer unless it says anything about a
// display; other statuses and signals mean the program showed nothing.
zudiag_dialog_outcome zudiag_dialog_classify_exit(int waitStatus, std::string_view errorText);

// What the terminal alert writes: the title, the text and the question.
std::string zudiag_dialog_terminal_prompt(zudiag_alert_kind kind, const char *title,
                                          const char *text);
// The text without the blanks (spaces, tabs, line ends) around it.
std::string_view zudiag_dialog_trim(std::string_view text);
// True only for the answer "OK" (any letter case, surrounding blanks ignored).
bool zudiag_dialog_terminal_consents(std::string_view answer);

// The clipboard programs to try in order; the text goes to their standard input.
std::vector<std::vector<std::string>> zudiag_clipboard_commands(const char *waylandDisplay,
                                                                const char *display);
