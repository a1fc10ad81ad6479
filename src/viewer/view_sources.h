// Where a report named on the command line comes from: a file (an archive or
// an envelope, told apart by content), or, when no such file exists and the
// name is 32 hexadecimal digits, the error-reporting server, looked up by ID.
#pragma once

#include "viewer/view_model.h"

#include <cstdint>
#include <string>

// Reads at most most + 1 bytes of the file at path into *bytes (one byte
// more than the cap shows that the file is larger). Returns 0, or -1 with
// the reason in *why (it cannot be opened, is a folder, a read failed).
int zudiag_view_read_file(const char *path, uint64_t most, std::string *bytes, std::string *why);

// Fills report from the file or the server that name names; report->label
// becomes name. A report that cannot be had at all is marked not fetched,
// with the reason as its first problem.
void zudiag_view_load_report(const char *name, zudiag_view_report *report);
