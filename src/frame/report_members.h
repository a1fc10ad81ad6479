// The names of a report archive's members, in the order the archive holds
// them: the archive writer (report/) writes them and the viewer (viewer/)
// looks for them, both from here.
#pragma once

#include <cstddef>
#include <string_view>

// The network test's result.
constexpr char ZUDIAG_MEMBER_TRACERT[] = "tracert.json";
// The game's log files, "game_logs/<file name>".
constexpr char ZUDIAG_MEMBER_GAME_LOGS[] = "game_logs";
// The launcher's log files, "launcher_logs/<file name>".
constexpr char ZUDIAG_MEMBER_LAUNCHER_LOGS[] = "launcher_logs";
// What failed while the report was made.
constexpr char ZUDIAG_MEMBER_ERRORS[] = "quendaldiagtool_errors.json";
// The run's facts.
constexpr char ZUDIAG_MEMBER_SYSTEM[] = "system.json";
// The diagnostic log of the run, the last member.
constexpr char ZUDIAG_MEMBER_LOG[] = "QuendalDiagTool.log";

// Whether name is a log file's member "<folder>/<file>": one level below the
// folder, the file's name neither "." nor "..".
inline bool zudiag_member_is_log_file(std::string_view name, std::string_view folder) {
    if (name.size() <= folder.size() + 1 || name.substr(0, folder.size()) != folder ||
        name[folder.size()] != '/') {
        return false;
    }
    const std::string_view file = name.substr(folder.size() + 1);
    return file.find('/') == std::string_view::npos && file != "." && file != "..";
}

// Whether a part of name between slashes is "..".
inline bool zudiag_member_name_climbs(std::string_view name) {
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        if (name.substr(start, slash - start) == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        start = slash + 1;
    }
}
