// What every HTTPS transfer shares: the response accumulator and its write
// callback, the TLS settings, the transfer runner, the one GET that every
// download of both programs goes through, and the public-address lookup.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

// Response accumulator: heap text (null or zero-terminated) and its length
// without the terminator. The caller creates it empty and frees text afterwards;
// text moves as it grows, so read it from the record after the transfer.
struct zudiag_response_buffer {
    char *text;
    size_t length;
};

// The certificate bundle files tried, in order, when SSL_CERT_FILE names none.
extern const char *const g_zudiagCaBundleCandidates[];
extern const size_t g_zudiagCaBundleCandidateCount;
// The certificate directory tried when SSL_CERT_DIR names none.
extern const char *const g_zudiagCaDirectoryDefault;

// CURLOPT_WRITEFUNCTION with a zudiag_response_buffer as CURLOPT_WRITEDATA.
// Returns size * count, or 0 when the bytes could not be stored.
size_t zudiag_write_callback(char *data, size_t size, size_t count, void *accumulator);

// Returns env_value when it is non-empty and readable, otherwise the first
// readable candidate, otherwise null. Used for the bundle file and directory.
const char *zudiag_curl_pick_readable_path(const char *env_value, const char *const *candidates,
                                           size_t candidate_count);

// Verification on (peer and host name), native CA store, and CURLOPT_CAINFO /
// CURLOPT_CAPATH from SSL_CERT_FILE / SSL_CERT_DIR or the usual locations.
// Does nothing for a null handle.
void zudiag_curl_apply_tls_defaults(CURL *handle);

// Logs "<who>: certificate verification failed for <url> (<reason>)" when
// code is a failure to verify the peer's certificate (or to read the CA
// bundle); does nothing for any other code. A null url is logged as "?".
void zudiag_curl_tell_certificate_failure(const char *who, const char *url, CURLcode code);

// Runs the transfer once; a certificate failure is logged with the effective URL.
// Returns libcurl's result, CURLE_BAD_FUNCTION_ARGUMENT for a null handle.
CURLcode zudiag_curl_perform(CURL *handle);

// Makes the transfers on the handle stop (CURLE_ABORTED_BY_CALLBACK) once the
// player cancelled the run in the progress window.
void zudiag_curl_stop_on_cancel(CURL *handle);

// ---- The one HTTPS GET ------------------------------------------------------

// Redirects a GET follows at most, and the bytes kept of an answer header.
constexpr long ZUDIAG_HTTPS_REDIRECTS_MOST = 5;
constexpr size_t ZUDIAG_HTTPS_HEADER_MOST = 8192;

// How one GET may go: its time limits, how much of the answer it keeps,
// where it may lead. Every caller sets total_seconds and most.
struct zudiag_https_get_rules {
    long total_seconds = 0;      // the whole transfer, connecting included
    long connect_seconds = 0;    // connecting alone; 0: only the whole transfer's limit
    long slow_bytes = 0;         // fewer bytes a second than this ...
    long slow_seconds = 0;       // ... for this long ends the transfer; 0: never
    size_t most = 0;             // body bytes kept; an answer that goes on past them is over
    bool follow = false;         // follow redirects (to HTTPS only, ZUDIAG_HTTPS_REDIRECTS_MOST)
    bool stop_on_cancel = false; // the player's Cancel in the progress window stops it
    bool threaded = false;       // made from several threads: libcurl sets no signal handler
    const char *user_agent = nullptr; // null: no User-Agent header
    // Extra request headers, sent to the URL's host only, never to a host a
    // redirect leads to (the caller keeps the list until the GET returns).
    const struct curl_slist *headers = nullptr;
    const char *keep_header = nullptr; // the name of an answer header to keep ("link")
};

// What came back.
struct zudiag_https_answer {
    CURLcode code = CURLE_OK;
    long status = 0;    // the last answer's HTTP status; 0 when none came
    bool over = false;  // the body went on past most (or said it would): it was stopped there
    std::string error;  // libcurl's words for the result
    std::string header; // keep_header's value in the last answer, without the space around it
};

// One GET of url with the TLS settings above and the rules, through
// zudiag_curl_perform; the body goes to *body (emptied first, at most
// rules.most bytes). The URL is http:// or https:// (the system's own are
// all https://); a redirect leads to HTTPS only.
zudiag_https_answer zudiag_https_get(const char *url, const zudiag_https_get_rules &rules,
                                     std::string *body);

// ---- The public-address lookup ----------------------------------------------

// Room for a public address text: the longest IPv6 text form and its terminator.
constexpr size_t ZUDIAG_PUBLIC_ADDRESS_SIZE = 46;

// Judges one echo-service answer. family is AF_INET or AF_INET6, http_status
// the answer's HTTP status, answer and length its body (any bytes, not
// necessarily terminated; null with length 0 for none). The answer counts
// only when the status is a success (200 to 299) and the body, without the
// white space around it, is one numeric address of that family as
// inet_pton reads it (dotted quad for IPv4; no zone, no brackets, no port).
// Returns 0 and writes that address text, zero-terminated, to address
// (address_size must be at least ZUDIAG_PUBLIC_ADDRESS_SIZE); -1 when the
// status is not a success; -2 when the body is not such an address; -3 for
// an unknown family or a missing or too small address buffer. On every
// result but 0, address (when given) holds the empty text. Pure: reads only
// the length bytes of answer and writes only address, so any input is safe
// (the fuzz target feeds it echo answers on their way into the envelope head).
int zudiag_public_address_from_answer(int family, long http_status, const char *answer,
                                      size_t length, char *address, size_t address_size);

// Fills ipv4 and ipv6 with the public addresses that the two echo services of
// this build report (zudiag_public_address_from_answer). A lookup that fails,
// is not answered with a success status or answers anything but one address
// of its family is logged and leaves its accumulator empty.
// Returns 0 when both lookups succeeded, -1 otherwise.
int zudiag_fetch_public_ips(zudiag_response_buffer *ipv4, zudiag_response_buffer *ipv6);

// The same two lookups against the given URLs (each "https://host[:port]/").
int zudiag_fetch_public_ips_from(const char *ipv4_url, const char *ipv6_url,
                                 zudiag_response_buffer *ipv4, zudiag_response_buffer *ipv6);
