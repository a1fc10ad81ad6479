/*
 * Turns progress state into the exact bytes each display expects, and reads back what the kdialog
 * tools print; it starts no process itself. For zenity that is an argument vector and then lines
 * for its standard input. For kdialog, the printed window reference is checked and split into
 * service and path, which then go into every D-Bus call, worded for qdbus or gdbus. The terminal
 * line needs neither program. A null title or text counts as empty throughout.
 */
#include "desktop/progress_commands.h"

#include "desktop/dialog_commands.h"
#include "frame/utf8_text.h"

#include <cstdio>

namespace {

constexpr const char *kDialogInterface = "org.kde.kdialog.ProgressDialog";

std::string text_or_empty(const char *text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Compares ASCII ranges directly, so the locale cannot widen what passes as a name.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A GVariant string literal, so that gdbus takes the text as it is.
std::string gvariant_string(const std::string &text) {
    std::string quoted = "'";
    for (char c : text) {
        // Escapes the two characters that would end or alter the literal: it's becomes 'it\'s'.
        if (c == '\\' || c == '\'') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

} // namespace

std::vector<std::string> zudiag_progress_zenity_args(const char *title) {
    // The initial text is read as markup: a fixed one without markup characters.
    return {"zenity",
            "--progress",
            "--title=" + text_or_empty(title),
            "--text=Preparing the report",
            "--percentage=0",
            "--auto-close",
            "--width=500"};
}

std::string zudiag_progress_zenity_update(int percent, const char *text) {
    std::string update = std::to_string(percent) + "\n# ";
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; p++) {
        char c = *p;
        if (c == '\\') {
            update += "\\\\";
        } else {
            // A line break inside the text would end the "#" line early and leave the rest to be
            // read as a line of its own. For 37 and "a", line break, "b", the update is "37", then
            // "# a b".
            update += (c == '\n' || c == '\r') ? ' ' : c;
        }
    }
    return update + "\n";
}

std::vector<std::string> zudiag_progress_kdialog_args(const char *title, const char *text) {
    // The last argument is the number of steps; with 100 of them a percentage can be set as the
    // value unchanged.
    return {"kdialog",       "--title",           text_or_empty(title),
            "--progressbar", text_or_empty(text), "100"};
}

bool zudiag_progress_kdialog_reference(std::string_view printed, std::string *service,
                                       std::string *path) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t i = 0;
    // Each call moves i past one word, so the order of the calls decides which word is which. At
    // the end of the input it returns an empty view.
    auto word = [&]() {
        while (i < printed.size() && blank(printed[i])) {
            i++;
        }
        size_t start = i;
        while (i < printed.size() && !blank(printed[i])) {
            i++;
        }
        return printed.substr(start, i - start);
    };
    std::string_view name = word();
    std::string_view object = word();
    // The third call must find nothing, so the output has to be exactly two words; blanks around
    // them, such as the final line end, do no harm. Both outputs are written only after every
    // check has passed.
    if (!word().empty() || name.empty() || object.empty()) {
        return false;
    }
    // Both words later become arguments of a D-Bus tool. Requiring a letter here and "/" for the
    // path keeps a word beginning with "-" from being taken for an option.
    bool letterFirst = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
    if (!letterFirst || name.size() > 255) {
        return false;
    }
    for (char c : name) {
        if (!is_name_char(c) && c != '.' && c != '-') {
            return false;
        }
    }
    if (object[0] != '/' || object.size() > 255) {
        return false;
    }
    for (char c : object) {
        if (!is_name_char(c) && c != '/') {
            return false;
        }
    }
    *service = std::string(name);
    *path = std::string(object);
    return true;
}

std::vector<std::string> zudiag_progress_dbus_call(zudiag_progress_dbus_tool tool,
                                                   const std::string &service,
                                                   const std::string &path,
                                                   zudiag_progress_dbus_method method, int value,
                                                   const char *text) {
    const std::string iface = kDialogInterface;
    std::string member;
    std::vector<std::string> arguments;
    // value is read only for SET_VALUE and text only for SET_LABEL; the other methods ignore both.
    switch (method) {
    case zudiag_progress_dbus_method::SHOW_CANCEL:
        member = iface + ".showCancelButton";
        arguments = {"true"};
        break;
    case zudiag_progress_dbus_method::SET_VALUE:
        member = "org.freedesktop.DBus.Properties.Set";
        // The Set call takes an interface, a property name and a variant. gdbus parses its
        // arguments as GVariant text, so the strings are quoted and 37 becomes <37>, the angle
        // brackets making the variant; qdbus gets the bare words and 37.
        if (tool == zudiag_progress_dbus_tool::GDBUS) {
            arguments = {gvariant_string(iface), "'value'", "<" + std::to_string(value) + ">"};
        } else {
            arguments = {iface, "value", std::to_string(value)};
        }
        break;
    case zudiag_progress_dbus_method::SET_LABEL:
        member = iface + ".setLabelText";
        arguments = {tool == zudiag_progress_dbus_tool::GDBUS ? gvariant_string(text_or_empty(text))
                                                              : text_or_empty(text)};
        break;
    case zudiag_progress_dbus_method::WAS_CANCELLED:
        member = iface + ".wasCancelled";
        break;
    case zudiag_progress_dbus_method::CLOSE:
        member = iface + ".close";
        break;
    }
    std::vector<std::string> args;
    if (tool == zudiag_progress_dbus_tool::GDBUS) {
        args = {"gdbus",         "call", "--session", "--dest", service,
                "--object-path", path,   "--method",  member};
    } else {
        args = {"qdbus", service, path, member};
    }
    // Both tools take the method's arguments last, right after the member name.
    args.insert(args.end(), arguments.begin(), arguments.end());
    return args;
}

bool zudiag_progress_dbus_says_true(std::string_view answer) {
    answer = zudiag_dialog_trim(answer);
    // The match is exact after trimming, so an empty answer, "false" or an error message all count
    // as not true.
    return answer == "true" || answer == "(true,)";
}

std::string zudiag_progress_terminal_line(int percent, const char *text, int columns) {
    char prefix[16];
    // Clamping to 0 to 100 keeps the prefix at seven characters, as in "[  5%] " and "[100%] ", so
    // the text does not shift as the number grows.
    snprintf(prefix, sizeof prefix, "[%3d%%] ", percent < 0 ? 0 : percent > 100 ? 100 : percent);
    std::string line = prefix;
    // Characters, not bytes, fill the columns; a character is never cut, and
    // a byte that begins no character takes a column of its own.
    long room = (long)columns - 1 - (long)line.size();
    std::string_view rest = text != nullptr ? text : "";
    // With 80 columns, room starts at 80 - 1 - 7 = 72 characters. With 8 columns or fewer it
    // starts at 0 or below, and the prefix stands alone, uncut.
    while (!rest.empty() && room-- > 0) {
        uint32_t code_point = 0;
        size_t bad = 0;
        size_t length = zudiag_utf8_next(rest, &code_point, &bad);
        length = length != 0 ? length : bad;
        line.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    // The control sequence is put in front only now, because its bytes take no column and must not
    // count against room.
    return "\r\033[K" + line;
}
