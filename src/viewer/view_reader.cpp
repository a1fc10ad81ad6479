// Reading a report (see view_reader.h).
#include "viewer/view_reader.h"

#include "viewer/view_text.h"

// Cuts oversized input to the cap, lets zudiag_view_detect_kind choose between the archive and
// envelope readers, and leaves it to the chosen one to fill the report. Input of neither kind,
// empty input included, ends as a problem entry.
void zudiag_view_read_report(std::string_view bytes, zudiag_view_report *report) {
    if (bytes.size() > ZUDIAG_VIEW_INPUT_MAX) {
        zudiag_view_add_problem(
            report,
            "the report is larger than " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) +
                ": only its first " + zudiag_view_size_text(ZUDIAG_VIEW_INPUT_MAX) + " are read",
            false, true);
        // The cut comes before detection, so the kind, input_size and both readers work on the
        // same shortened view.
        bytes = bytes.substr(0, ZUDIAG_VIEW_INPUT_MAX);
    }
    report->input_size = bytes.size();
    report->kind = zudiag_view_detect_kind(bytes);
    switch (report->kind) {
    case ZUDIAG_VIEW_KIND_ARCHIVE:
        zudiag_view_read_archive(bytes, report);
        break;
    case ZUDIAG_VIEW_KIND_ENVELOPE:
        zudiag_view_read_envelope(bytes, report);
        break;
    default:
        zudiag_view_add_problem(report,
                                bytes.empty()
                                    ? "the report is empty"
                                    : "this is neither a report archive (a gzip-compressed "
                                      "tar) nor an envelope",
                                true, false);
        break;
    }
}
