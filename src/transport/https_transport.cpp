// HTTPS transport shared by every transfer (see https_transport.h).
#include "transport/https_transport.h"

#include "frame/output_log.h"
#include "frame/progress.h"
#include "zudiag_build_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// Runs HTTP GETs through libcurl with certificate verification on, keeps a bounded body and
// optionally one answer header, and builds the public IPv4 and IPv6 lookups on that same GET. A
// GET makes its own handle, applies the TLS settings and the caller's rules, runs the transfer,
// and gathers what the callbacks left into one answer. A lookup judges the body as a single
// numeric address and only then stores the bare text in the caller's accumulator. The callbacks
// write into records on the GET's stack, which must live until the transfer returns.
const char *const g_zudiagCaBundleCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
    "/usr/share/ssl/certs/ca-bundle.crt",
    "/usr/local/share/certs/ca-root-nss.crt",
};
// The header declares the array without a bound, so sizeof can count it only here, beside the
// definition; the eight paths above give 8.
const size_t g_zudiagCaBundleCandidateCount =
    sizeof g_zudiagCaBundleCandidates / sizeof g_zudiagCaBundleCandidates[0];
const char *const g_zudiagCaDirectoryDefault = "/etc/ssl/certs";

namespace {

constexpr long ZUDIAG_ECHO_TIMEOUT_SECONDS = 5;
// An echo answer is an address with some white space around it: anything
// longer is not one, and is not taken in whole.
constexpr size_t ZUDIAG_ECHO_ANSWER_MOST = 64 * 1024;

// Null and empty paths are refused first, so an unset or blank environment variable simply counts
// as unreadable. The check works for a directory as well as a file.
bool zudiag_is_readable(const char *path) {
    return path != nullptr && path[0] != '\0' && access(path, R_OK) == 0;
}

// Leaves the accumulator holding the empty text (or nothing, when it never had one).
void empty_answer(zudiag_response_buffer *answer) {
    // The heap block is kept for the next store to grow; a null text has no room for a terminator
    // and stays null.
    if (answer->text != nullptr) {
        answer->text[0] = '\0';
    }
    answer->length = 0;
}

// One echo lookup; a failure is logged with the family and leaves the
// accumulator empty, a success leaves the bare address in it.
bool fetch_one_address(const char *url, zudiag_response_buffer *answer, int family,
                       const char *family_name) {
    zudiag_https_get_rules rules;
    rules.total_seconds = ZUDIAG_ECHO_TIMEOUT_SECONDS;
    rules.most = ZUDIAG_ECHO_ANSWER_MOST;
    rules.stop_on_cancel = true;
    std::string body;
    const zudiag_https_answer got = zudiag_https_get(url, rules, &body);
    // The raw answer stays in the local string. Emptying the accumulator here means each failure
    // return below leaves it empty.
    empty_answer(answer);
    // Tested before the result code, because passing the cap also ends the transfer with an error
    // whose own words would hide the reason.
    if (got.over) {
        zudiag_output("zudiag_fetch_public_ips: %s lookup failed: the answer is not an %s "
                      "address (more than %zu bytes)\n",
                      family_name, family_name, ZUDIAG_ECHO_ANSWER_MOST);
        return false;
    }
    if (got.code != CURLE_OK) {
        zudiag_output("zudiag_fetch_public_ips: %s lookup failed: %s\n", family_name,
                      curl_easy_strerror(got.code));
        return false;
    }
    char address[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    int verdict = zudiag_public_address_from_answer(family, got.status, body.data(), body.size(),
                                                    address, sizeof address);
    if (verdict == -1) {
        zudiag_output("zudiag_fetch_public_ips: %s lookup failed: HTTP %ld\n", family_name,
                      got.status);
    } else if (verdict != 0) {
        zudiag_output("zudiag_fetch_public_ips: %s lookup failed: the answer is not an %s "
                      "address (%zu bytes)\n",
                      family_name, family_name, body.size());
    }
    if (verdict != 0) {
        return false;
    }
    const size_t length = strlen(address);
    // A judged address has at least one character, so a return of 0 can only mean that storing it
    // failed.
    if (zudiag_write_callback(address, 1, length, answer) != length) {
        empty_answer(answer);
        return false;
    }
    return true;
}

// Progress callback that stops the transfer once the player cancelled the run.
int abort_when_cancelled(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return zudiag_progress_cancelled();
}

// Unlike isspace, this does not depend on the locale and accepts negative char values, which
// server bytes may well give.
bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The body of a GET, refused past its cap.
struct BoundedBody {
    std::string *bytes;
    size_t most;
    bool over = false;
};

size_t take_bounded(char *data, size_t size, size_t count, void *user) {
    BoundedBody *body = static_cast<BoundedBody *>(user);
    const size_t added = size * count;
    // Only chunks that fit are appended, so the held size never passes the cap and the subtraction
    // cannot wrap. With a cap of 65536 and 60000 bytes held, 5536 more are taken, while a chunk of
    // 5537 is refused whole.
    if (added > body->most - body->bytes->size()) {
        body->over = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    body->bytes->append(data, added);
    return added;
}

// One answer header kept by name, the last answer's when a redirect brought several.
struct KeptHeader {
    std::string_view name;
    std::string *value;
};

size_t take_header(char *data, size_t size, size_t count, void *user) {
    KeptHeader *kept = static_cast<KeptHeader *>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    // libcurl passes status lines through this callback too. Clearing here keeps a redirect's
    // header from being reported as the final answer's.
    if (line.substr(0, 5) == "HTTP/") {
        kept->value->clear(); // a new answer
        return length;
    }
    // The size test comes first so that the index after the name exists. For "link", the colon
    // must stand at index 4: "Link: x" matches in either case, "Links: x" does not.
    if (line.size() <= kept->name.size() || line[kept->name.size()] != ':' ||
        strncasecmp(line.data(), kept->name.data(), kept->name.size()) != 0) {
        return length;
    }
    line.remove_prefix(kept->name.size() + 1);
    while (!line.empty() && is_white_space(line.front())) {
        line.remove_prefix(1);
    }
    // This also drops the CR LF that ends each header line. The view points into libcurl's buffer,
    // so the value is copied out before returning.
    while (!line.empty() && is_white_space(line.back())) {
        line.remove_suffix(1);
    }
    *kept->value = std::string(line.substr(0, ZUDIAG_HTTPS_HEADER_MOST));
    return length;
}

struct CurlDeleter {
    // unique_ptr calls this only for a non-null handle, so a failed curl_easy_init needs no
    // special case.
    void operator()(CURL *handle) const {
        curl_easy_cleanup(handle);
    }
};

} // namespace

zudiag_https_answer zudiag_https_get(const char *url, const zudiag_https_get_rules &rules,
                                     std::string *body) {
    zudiag_https_answer answer;
    body->clear();
    std::unique_ptr<CURL, CurlDeleter> owned(curl_easy_init());
    CURL *handle = owned.get();
    if (handle == nullptr) {
        answer.code = CURLE_FAILED_INIT;
        answer.error = curl_easy_strerror(answer.code);
        return answer;
    }
    char error[CURL_ERROR_SIZE] = {0};
    BoundedBody bounded{body, rules.most};
    KeptHeader kept{rules.keep_header != nullptr ? rules.keep_header : "", &answer.header};
    zudiag_curl_apply_tls_defaults(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url);
    // The first request may be plain HTTP, but a redirect must lead to HTTPS; other schemes, such
    // as file, fail the transfer.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, rules.follow ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, ZUDIAG_HTTPS_REDIRECTS_MOST);
    curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // libcurl reads 0 as no limit, which is why total_seconds has to be set by the caller.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, rules.total_seconds);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, rules.connect_seconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, rules.slow_bytes);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, rules.slow_seconds);
    // Refuses an answer whose announced length is past the cap before its body is read;
    // take_bounded handles a body that announces no length.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)rules.most);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, take_bounded);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bounded);
    if (rules.keep_header != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, take_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &kept);
    }
    if (rules.headers != nullptr) {
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, rules.headers);
    }
    if (rules.user_agent != nullptr) {
        curl_easy_setopt(handle, CURLOPT_USERAGENT, rules.user_agent);
    }
    if (rules.threaded) {
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }
    if (rules.stop_on_cancel) {
        zudiag_curl_stop_on_cancel(handle);
    }
    answer.code = zudiag_curl_perform(handle);
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status) != CURLE_OK) {
        answer.status = 0;
    }
    // Both ways of passing the cap meet here. CURLE_WRITE_ERROR alone is not taken as a sign of
    // it; the callback's flag is.
    answer.over = bounded.over || answer.code == CURLE_FILESIZE_EXCEEDED;
    // The text is copied into the answer because the buffer is local. When libcurl wrote no
    // detail, the generic words for the code stand in, also on success.
    answer.error = error[0] != '\0' ? error : curl_easy_strerror(answer.code);
    return answer;
}

void zudiag_curl_stop_on_cancel(CURL *handle) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abort_when_cancelled);
    // libcurl leaves the progress callback uncalled unless NOPROGRESS is turned off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

size_t zudiag_write_callback(char *data, size_t size, size_t count, void *accumulator) {
    zudiag_response_buffer *response = (zudiag_response_buffer *)accumulator;
    size_t added = size * count;
    // The result goes to its own variable because a failed realloc leaves the old block valid and
    // still owned by the record. With 10 bytes held and 5 added, 16 are requested: the new bytes
    // go to 10 to 14, the terminator to 15. A null text works as a first allocation.
    char *grown = (char *)realloc(response->text, response->length + added + 1);
    if (grown == nullptr) {
        fputs("Out of memory while receiving the server's answer.\n", stderr);
        // For a chunk that is not empty, 0 differs from the size offered, so libcurl ends the
        // transfer; the text and length received before stay intact.
        return 0;
    }
    response->text = grown;
    if (added != 0) {
        memcpy(grown + response->length, data, added);
    }
    response->length += added;
    grown[response->length] = '\0';
    return added;
}

const char *zudiag_curl_pick_readable_path(const char *env_value, const char *const *candidates,
                                           size_t candidate_count) {
    // The returned pointer is one of the arguments, not a copy, so the caller must not free it.
    if (zudiag_is_readable(env_value)) {
        return env_value;
    }
    for (size_t i = 0; i < candidate_count; i++) {
        if (zudiag_is_readable(candidates[i])) {
            return candidates[i];
        }
    }
    return nullptr;
}

void zudiag_curl_apply_tls_defaults(CURL *handle) {
    if (handle == nullptr) {
        return;
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // This option is a whole bit mask: setting it again on the same handle replaces the native
    // store flag unless the new value includes it.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NATIVE_CA);

    const char *cert_file_env = getenv("SSL_CERT_FILE");
    const char *cert_dir_env = getenv("SSL_CERT_DIR");

    const char *bundle = zudiag_curl_pick_readable_path(cert_file_env, g_zudiagCaBundleCandidates,
                                                        g_zudiagCaBundleCandidateCount);
    // With no readable bundle the option is left alone, and libcurl keeps its own default.
    if (bundle != nullptr) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    }
    // The single default is passed by its address as a list of one.
    const char *directory =
        zudiag_curl_pick_readable_path(cert_dir_env, &g_zudiagCaDirectoryDefault, 1);
    if (directory != nullptr) {
        curl_easy_setopt(handle, CURLOPT_CAPATH, directory);
    }
}

void zudiag_curl_tell_certificate_failure(const char *who, const char *url, CURLcode code) {
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE) {
        zudiag_output("%s: certificate verification failed for %s (%s)\n", who,
                      url != nullptr ? url : "?", curl_easy_strerror(code));
    }
}

CURLcode zudiag_curl_perform(CURL *handle) {
    if (handle == nullptr) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    CURLcode result = curl_easy_perform(handle);
    char *url = nullptr;
    // The URL string belongs to the handle, so it is used before the handle can be cleaned up.
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK) {
        url = nullptr;
    }
    zudiag_curl_tell_certificate_failure("zudiag_curl_perform", url, result);
    return result;
}

int zudiag_public_address_from_answer(int family, long http_status, const char *answer,
                                      size_t length, char *address, size_t address_size) {
    if (address == nullptr || address_size < ZUDIAG_PUBLIC_ADDRESS_SIZE ||
        (family != AF_INET && family != AF_INET6)) {
        // Even a buffer too small for an address gets the empty text, provided it has room for one
        // byte.
        if (address != nullptr && address_size != 0) {
            address[0] = '\0';
        }
        return -3;
    }
    // Emptied before the answer is looked at, so the failure returns below need not do it; only
    // success writes an address.
    address[0] = '\0';
    if (http_status < 200 || http_status > 299) {
        return -1;
    }
    if (answer == nullptr) {
        return -2;
    }
    std::string_view text(answer, length);
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    // inet_pton reads a terminated text: one with a zero byte inside, or
    // longer than any address, is not one.
    if (text.empty() || text.size() >= ZUDIAG_PUBLIC_ADDRESS_SIZE ||
        text.find('\0') != std::string_view::npos) {
        return -2;
    }
    // The length test above leaves at most 45 characters, so the terminator fits in the 46th
    // place.
    char candidate[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    memcpy(candidate, text.data(), text.size());
    candidate[text.size()] = '\0';
    // Sized for IPv6; an IPv4 address fills the first 4 of its 16 bytes. The binary form only
    // proves the text valid and is then dropped: the caller gets the text as the server spelled
    // it.
    unsigned char binary[sizeof(struct in6_addr)];
    if (inet_pton(family, candidate, binary) != 1) {
        return -2;
    }
    memcpy(address, candidate, text.size() + 1);
    return 0;
}

int zudiag_fetch_public_ips_from(const char *ipv4_url, const char *ipv6_url,
                                 zudiag_response_buffer *ipv4, zudiag_response_buffer *ipv6) {
    // Both lookups run, whatever the first one gives, unless the run was cancelled.
    zudiag_progress(ZUDIAG_PROGRESS_PUBLIC_ADDRESS, 0, 2, nullptr);
    bool ipv4_found = fetch_one_address(ipv4_url, ipv4, AF_INET, "IPv4");
    zudiag_progress(ZUDIAG_PROGRESS_PUBLIC_ADDRESS, 1, 2, nullptr);
    // Cancel is looked at again between the lookups. A skipped second lookup counts as not found,
    // so the result is -1.
    bool ipv6_found =
        !zudiag_progress_cancelled() && fetch_one_address(ipv6_url, ipv6, AF_INET6, "IPv6");
    zudiag_progress(ZUDIAG_PROGRESS_PUBLIC_ADDRESS, 2, 2, nullptr);
    // With -1 one of the accumulators may still hold a good address, so look at each length to
    // tell which lookup succeeded.
    return ipv4_found && ipv6_found ? 0 : -1;
}

int zudiag_fetch_public_ips(zudiag_response_buffer *ipv4, zudiag_response_buffer *ipv6) {
    return zudiag_fetch_public_ips_from("https://" ZUDIAG_IPV4_ECHO_HOST "/",
                                        "https://" ZUDIAG_IPV6_ECHO_HOST "/", ipv4, ipv6);
}
