// The members the program writes into a report, read into the viewer's
// records: tracert.json (hosts, addresses and their hops, the names that did
// not resolve, the driver, latency under load), quendaldiagtool_errors.json,
// system.json and the envelope's event, which fills the summary before
// system.json does. Each
// reader takes the parsed JSON (view_json) and names what it cannot use in
// the report's problems. Pure: cJSON in, records out.
#pragma once

#include "viewer/view_model.h"

#include <cjson/cJSON.h>

#include <string_view>

// The envelope's event: time, message, release, the user and the device.
void zudiag_view_read_event(const cJSON *event, zudiag_view_report *report);

// system.json: every member as a fact, the known ones into the summary where
// the event left them empty, and the user from the options (-id, -user)
// when nothing else names it.
void zudiag_view_read_system(const cJSON *root, zudiag_view_report *report);

// quendaldiagtool_errors.json: failed collectors, cut logs, other entries.
void zudiag_view_read_errors(const cJSON *root, zudiag_view_report *report);

// tracert.json, within the caps of view_model.h on hosts, addresses, hops
// and unresolved names, with its "load" member (latency under load): its
// grade only when it is one of the six, every number checked in range, its
// sentences and probed addresses capped.
void zudiag_view_read_tracert(const cJSON *root, zudiag_view_report *report);

// Whether name is a member that the program writes: "tracert.json",
// "quendaldiagtool_errors.json", "system.json", "QuendalDiagTool.log", or a
// log file "game_logs/<name>" or "launcher_logs/<name>".
bool zudiag_view_expected_member(std::string_view name);

// Which log a member is (a zudiag_view_log_group), -1 when it is none.
int zudiag_view_log_group_of(std::string_view name);
