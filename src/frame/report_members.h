// The names of a report archive's members, in the order the archive holds
// them: the archive writer (report/) writes them and the viewer (viewer/)
// looks for them, both from here.
#pragma once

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
