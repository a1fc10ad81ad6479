// Reads a report from its bytes into the viewer's records: a report archive
// or an envelope, recognised by content (view_container), within the caps
// of view_model.h. Pure: bytes in, records out; nothing is written anywhere,
// nothing is extracted.
#pragma once

#include "viewer/view_container.h"
#include "viewer/view_model.h"

#include <string_view>

// Reads bytes (at most ZUDIAG_VIEW_INPUT_MAX of them are looked at) into
// report, whose label the caller has set. Whatever cannot be read is named
// in report->problems, with report->damaged or report->cut set.
void zudiag_view_read_report(std::string_view bytes, zudiag_view_report *report);
