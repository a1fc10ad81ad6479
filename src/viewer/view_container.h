// The containers a report comes in, read into the viewer's records: the
// report archive (a gzip-compressed tar, or a plain one), its gzip data
// checked member by member, every tar member listed with what is odd about
// it and the ones the program writes read (view_members, view_logs), and the
// envelope around an archive (head line, event, the archive as an
// attachment). Pure: bytes in, records out; nothing is written anywhere,
// nothing is extracted, every cap of view_model.h holds.
#pragma once

#include "viewer/view_model.h"

#include <string_view>

// What the bytes look like: ZUDIAG_VIEW_KIND_ARCHIVE (gzip, or a plain tar),
// ZUDIAG_VIEW_KIND_ENVELOPE (a JSON object on the first line), or
// ZUDIAG_VIEW_KIND_UNKNOWN.
int zudiag_view_detect_kind(std::string_view bytes);

// An archive alone (-output file, <ID>.tar.gz), and an envelope with the
// archive inside it.
void zudiag_view_read_archive(std::string_view bytes, zudiag_view_report *report);
void zudiag_view_read_envelope(std::string_view bytes, zudiag_view_report *report);
