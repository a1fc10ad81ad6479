// Finding a report by its ID on the error-reporting server, through its web
// API: list the event's attachments, download "<ID>.tar.gz" (following
// redirects to HTTPS only) and check it against the listing's size and SHA-1.
// The server and token come from the environment variables of the server's
// own command-line tool (SENTRY_URL, SENTRY_ORG, SENTRY_PROJECT,
// SENTRY_AUTH_TOKEN); the token is never an option and never printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct zudiag_view_lookup_settings {
    std::string url; // https://host[:port][/path], without a trailing slash
    std::string org;
    std::string project;
    std::string token;
};

// Checks the environment values (each may be null). Returns 0 and fills
// settings, or -1 with the sentence that says what is missing or unusable:
// a URL that is not https://, an organisation or project that is not a
// plain slug, a token with characters that cannot stand in a header.
int zudiag_view_lookup_settings_from(const char *url, const char *org, const char *project,
                                     const char *token, zudiag_view_lookup_settings *settings,
                                     std::string *why);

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

// Results of picking the attachment and of the whole lookup.
enum zudiag_view_fetch_result : int {
    ZUDIAG_VIEW_FETCHED = 0,
    ZUDIAG_VIEW_FETCH_SETTINGS,    // the environment does not name a usable server and token
    ZUDIAG_VIEW_FETCH_NOT_FOUND,   // no such event, or it has no "<ID>.tar.gz"
    ZUDIAG_VIEW_FETCH_REFUSED,     // 401 or 403: the token was refused
    ZUDIAG_VIEW_FETCH_UNREACHABLE, // no answer (name, connection, TLS, time-out)
    ZUDIAG_VIEW_FETCH_MISMATCH,    // the download's size or SHA-1 is not the listing's
    ZUDIAG_VIEW_FETCH_FAILED,      // any other answer, or one that cannot be read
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

// One GET of the web API with the token, no redirect followed, the answer's
// JSON into *body (at most ZUDIAG_VIEW_JSON_MAX bytes) and its "Link" header
// into *link (may be null). what names the request in the messages ("the
// events query"). Returns a zudiag_view_fetch_result with one line in *why,
// as the lookup says it (a 404 means the organization is unknown).
int zudiag_view_api_get(const zudiag_view_lookup_settings &settings, const std::string &url,
                        const char *what, std::string *body, std::string *link, std::string *why);
