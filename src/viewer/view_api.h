// The error-reporting server's web API as the viewer calls it: the server
// and the token from the environment variables of the server's own
// command-line tool (SENTRY_URL, SENTRY_ORG, SENTRY_PROJECT,
// SENTRY_AUTH_TOKEN; the token is never an option and never printed), one
// GET with the token through transport's HTTPS GET, and what its answer
// means, as one line. The lookup by ID (view_lookup) and the search
// (view_search) make their requests through it.
#pragma once

#include "transport/https_transport.h"

#include <string>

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

// Results of a request, of picking the attachment and of the whole lookup.
enum zudiag_view_fetch_result : int {
    ZUDIAG_VIEW_FETCHED = 0,
    ZUDIAG_VIEW_FETCH_SETTINGS,    // the environment does not name a usable server and token
    ZUDIAG_VIEW_FETCH_NOT_FOUND,   // no such event, or it has no "<ID>.tar.gz"
    ZUDIAG_VIEW_FETCH_REFUSED,     // 401 or 403: the token was refused
    ZUDIAG_VIEW_FETCH_UNREACHABLE, // no answer (name, connection, TLS, time-out)
    ZUDIAG_VIEW_FETCH_MISMATCH,    // the download's size or SHA-1 is not the listing's
    ZUDIAG_VIEW_FETCH_FAILED,      // any other answer, or one that cannot be read
};

// One GET of url with the token: at most most bytes of the body into *body,
// redirects followed (HTTPS only) when follow is set; the token goes to the
// server's host only, never to a host a redirect leads to. link (may be
// null) gets the answer's "Link" header. Connecting may take 30 s, the whole
// transfer 10 minutes, and less than 1 KiB/s for 30 s ends it.
zudiag_https_answer zudiag_view_api_request(const zudiag_view_lookup_settings &settings,
                                            const std::string &url, bool follow, size_t most,
                                            std::string *body, std::string *link = nullptr);

// What an answer means: ZUDIAG_VIEW_FETCHED for a 200 that arrived whole,
// otherwise a zudiag_view_fetch_result with one line in *why naming the
// request as what says it ("the download").
int zudiag_view_api_judge(const zudiag_https_answer &answer, const char *what, std::string *why);

// One GET of the web API for JSON: no redirect followed, the answer into
// *body (at most ZUDIAG_VIEW_JSON_MAX bytes; emptied unless fetched) and its
// "Link" header into *link (may be null). what names the request in the
// messages ("the events query"). Returns a zudiag_view_fetch_result with
// one line in *why, as the lookup says it (a 404 means the organization is
// unknown; a refusal adds the server's "detail").
int zudiag_view_api_get(const zudiag_view_lookup_settings &settings, const std::string &url,
                        const char *what, std::string *body, std::string *link, std::string *why);
