/*
 * Turns an alert or a clipboard request into plain data and turns the reply back into a decision,
 * without starting a program or touching the terminal. A caller runs an argument vector built here
 * and passes the wait status and error text to the classifier, where NOT_SHOWN tells it to try
 * another way. On a terminal, the prompt and the consent check form the matching pair. Nothing is
 * kept between calls, and the display variables arrive as parameters.
 */
#include "desktop/dialog_commands.h"

#include <algorithm>
#include <cctype>
#include <sys/wait.h>

namespace {

// A variable that is exported but empty counts the same as one that is not set.
bool is_set(const char *value) {
    return value != nullptr && value[0] != '\0';
}

std::string text_or_empty(const char *text) {
    return text != nullptr ? std::string(text) : std::string();
}

// True when the text mentions a display, in any letter case.
bool mentions_display(std::string_view text) {
    static constexpr std::string_view kWord = "display";
    // Only the text's character is lowered, because kWord is already lower case. The cast matters:
    // tolower is undefined for negative char values, which bytes above 127 can be.
    auto same = [](char a, char b) { return std::tolower((unsigned char)a) == b; };
    return std::search(text.begin(), text.end(), kWord.begin(), kWord.end(), same) != text.end();
}

} // namespace

bool zudiag_dialog_has_graphical_session(const char *waylandDisplay, const char *display) {
    return is_set(waylandDisplay) || is_set(display);
}

std::vector<std::string> zudiag_dialog_zenity_args(zudiag_alert_kind kind, const char *title,
                                                   const char *text, int width) {
    // "--name=value" keeps a value that begins with a dash from reading as an option.
    std::vector<std::string> args = {"zenity"};
    args.push_back(kind == zudiag_alert_kind::OK_CANCEL ? "--question" : "--info");
    args.push_back("--title=" + text_or_empty(title));
    args.push_back("--text=" + text_or_empty(text));
    args.push_back("--width=" + std::to_string(width));
    args.push_back("--ok-label=OK");
    if (kind == zudiag_alert_kind::OK_CANCEL) {
        args.push_back("--cancel-label=Cancel");
    }
    // Without this zenity reads the text as Pango markup, and a "<" or "&" in it could break the
    // message.
    args.push_back("--no-markup");
    return args;
}

std::vector<std::string> zudiag_dialog_kdialog_args(zudiag_alert_kind kind, const char *title,
                                                    const char *text) {
    // The title is an element of its own, so its spaces need no quoting as long as the vector is
    // executed without a shell.
    std::vector<std::string> args = {"kdialog", "--title", text_or_empty(title)};
    if (kind == zudiag_alert_kind::OK_CANCEL) {
        // "Yes" is relabelled "OK" and ends with status 0, "No" with 1, which lets one classifier
        // serve both dialog programs.
        args.insert(args.end(),
                    {"--yesno", text_or_empty(text), "--yes-label", "OK", "--no-label", "Cancel"});
    } else {
        args.insert(args.end(), {"--msgbox", text_or_empty(text)});
    }
    return args;
}

zudiag_dialog_outcome zudiag_dialog_classify_exit(int waitStatus, std::string_view errorText) {
    // WEXITSTATUS has a meaning only after a normal exit, so a death by signal must leave before
    // it is read.
    if (!WIFEXITED(waitStatus)) {
        return zudiag_dialog_outcome::NOT_SHOWN; // killed before it could be answered
    }
    int code = WEXITSTATUS(waitStatus);
    if (code == 0) {
        return zudiag_dialog_outcome::ANSWERED_OK;
    }
    // GTK 3 ("cannot open display"), GTK 4 ("Failed to open display") and Qt
    // ("could not connect to display") end with status 1 when the display
    // cannot be reached, the same status as "Cancel"; only what they say
    // about the display tells the two apart.
    if (code == 1 && !mentions_display(errorText)) {
        return zudiag_dialog_outcome::ANSWERED_OTHER;
    }
    // Status 127 ends here, and so does status 1 with "Failed to open display"; status 1 with no
    // error text was already taken as an answer above.
    return zudiag_dialog_outcome::NOT_SHOWN;
}

std::string zudiag_dialog_terminal_prompt(zudiag_alert_kind kind, const char *title,
                                          const char *text) {
    std::string prompt = "\n" + text_or_empty(title) + "\n\n" + text_or_empty(text) + "\n\n";
    if (kind == zudiag_alert_kind::OK_CANCEL) {
        prompt += "Type OK and press Enter to continue; any other answer cancels: ";
    } else {
        prompt += "Press Enter for OK: ";
    }
    return prompt;
}

// Only narrows the view and copies nothing, so the result is valid no longer than the caller's
// characters. Text made up of blanks alone comes back empty.
std::string_view zudiag_dialog_trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// " Ok\r" consents, while "okay", "yes" and an empty line do not, so pressing Enter alone never
// gives consent.
bool zudiag_dialog_terminal_consents(std::string_view answer) {
    answer = zudiag_dialog_trim(answer);
    return answer.size() == 2 && (answer[0] == 'O' || answer[0] == 'o') &&
           (answer[1] == 'K' || answer[1] == 'k');
}

std::vector<std::vector<std::string>> zudiag_clipboard_commands(const char *waylandDisplay,
                                                                const char *display) {
    // With both displays set the order is wl-copy, xclip, xsel. With neither the list is empty,
    // and a caller looping over it runs nothing.
    std::vector<std::vector<std::string>> commands;
    if (is_set(waylandDisplay)) {
        commands.push_back({"wl-copy"});
    }
    if (is_set(display)) {
        commands.push_back({"xclip", "-selection", "clipboard"});
        commands.push_back({"xsel", "--clipboard", "--input"});
    }
    return commands;
}
