// Finding a report by its ID on the error-reporting server, through its web
// API (view_api): list the event's attachments, download "<ID>.tar.gz"
// (following redirects to HTTPS only) and check it against the listing's
// size and SHA-1; and the link to the event's page.
#pragma once

#include "viewer/view_api.h"

#include <cstdint>
#include <string>
#include <string_view>

// Whether text is a report ID: 32 hexadecimal digits (either case).
bool zudiag_view_is_report_id(std::string_view text);

// GET {url}/api/0/projects/{org}/{project}/events/{id}/attachments/ and the
// download of one attachment (…/attachments/{attachment id}/?download=1).
std::string zudiag_view_attachments_url(const zudiag_view_lookup_settings &settings,
                                        std::string_view report_id);
std::string zudiag_view_download_url(const zudiag_view_lookup_settings &settings,
                                     std::string_view report_id, std::string_view attachment_id);

// The report's archive in a listing of attachments.
struct zudiag_view_attachment {
    std::string id; // digits only
    uint64_t size = 0;
    std::string sha1; // 40 lowercase hex digits
};

// Picks the attachment named "<report_id>.tar.gz" from the listing's JSON
// (an array of objects with "id", "name", "size", "sha1", ...).
// Returns ZUDIAG_VIEW_FETCHED, ZUDIAG_VIEW_FETCH_NOT_FOUND or
// ZUDIAG_VIEW_FETCH_FAILED (a listing that cannot be read), with the
// sentence in *why.
int zudiag_view_pick_attachment(std::string_view listing, std::string_view report_id,
                                zudiag_view_attachment *attachment, std::string *why);

// Looks the report up and downloads it into *bytes: at most the size the
// listing gives, which must be within the input cap of view_model.h (a
// download that goes on past it is stopped there, a mismatch). Returns a zudiag_view_fetch_result;
// *why holds one line for every result but ZUDIAG_VIEW_FETCHED.
int zudiag_view_fetch_report(const zudiag_view_lookup_settings &settings,
                             std::string_view report_id, std::string *bytes, std::string *why);

// The event's page on the server, for a link: {url}/organizations/{org}/
// projects/{project}/events/{id}/, made of the settings and the ID only ("" for
// an ID that is not one).
std::string zudiag_view_event_url(const zudiag_view_lookup_settings &settings,
                                  std::string_view report_id);
