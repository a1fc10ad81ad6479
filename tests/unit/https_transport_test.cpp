// HTTPS transport: response accumulator, TLS settings, transfer runner and the
// public-address lookup, against the local HTTPS services on loopback.
#include "frame/output_log.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"
#include "support/https_services_suite.h"
#include "transport/https_transport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Copies by the reported length, not up to the first zero byte, so a stray zero inside the log
// would show up in a comparison. The log outlives a single call and keeps growing, so tests that
// compare its exact text need it emptied beforehand.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// Owns the accumulator's text and frees it when the test scope ends. The text must therefore come
// from the malloc family, whether a test preallocates it with calloc or the write callback grows
// it. Hand it on by pointer or reference: a copy would hold the same pointer and free it a second
// time.
struct Response {
    zudiag_response_buffer buffer{nullptr, 0};
    ~Response() {
        free(buffer.text);
    }
    // A buffer that never received a byte may still hold a null pointer, which reads as an empty
    // string here. Tests can then compare failed and empty answers without looking at the pointer
    // first.
    std::string text() const {
        return buffer.text ? std::string(buffer.text, buffer.length) : std::string();
    }
};

// libcurl also hands headers and payload to a debug callback; only its informational text is kept.
// The data carries no terminator, so it is appended by size. The user pointer must be the
// std::string set as CURLOPT_DEBUGDATA, and libcurl requires a return value of 0.
int collect_debug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type == CURLINFO_TEXT) {
        ((std::string *)user)->append(data, size);
    }
    return 0;
}

// One GET through the TLS defaults and the transfer runner; debug receives
// libcurl's informational text (which names the CA file and directory in use).
CURLcode fetch(const std::string &url, Response *response, std::string *debug = nullptr) {
    CURL *handle = curl_easy_init();
    if (handle == nullptr) {
        return CURLE_FAILED_INIT;
    }
    zudiag_curl_apply_tls_defaults(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, zudiag_write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response->buffer);
    // Bounds the whole transfer, so a server that stalls turns into a failed expectation after ten
    // seconds instead of a test run that hangs.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
    if (debug != nullptr) {
        // Without CURLOPT_VERBOSE libcurl does not call the debug function at all, so the three
        // options have to be set together.
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, collect_debug);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, debug);
    }
    CURLcode result = zudiag_curl_perform(handle);
    curl_easy_cleanup(handle);
    return result;
}

// Returns the rest of the line after the first occurrence of the label: with the label "CAfile: ",
// the line "CAfile: /tmp/ca.pem" gives "/tmp/ca.pem". If no newline follows, the count comes out
// larger than what is left and substr stops at the end of the text. "(absent)" keeps a missing
// label apart from an empty value.
std::string debug_value(const std::string &debug, const std::string &label) {
    size_t at = debug.find(label);
    if (at == std::string::npos) {
        return "(absent)";
    }
    at += label.size();
    return debug.substr(at, debug.find('\n', at) - at);
}

// ---------------------------------------------------------------------------
// Pure pieces
// ---------------------------------------------------------------------------

TEST(HttpsWriteCallback, JoinsChunksIntoOneTerminatedText) {
    // The buffer starts once as a null pointer and once as 256 zeroed bytes with length 0. Both
    // must end the same, so the callback has to append at the recorded length and cope with having
    // no block yet.
    for (bool preallocated : {false, true}) {
        Response response;
        if (preallocated) {
            response.buffer.text = (char *)calloc(256, 1);
        }
        char a[] = "12", b[] = "7.0.", c[] = "0.1";
        EXPECT_EQ(zudiag_write_callback(a, 1, 2, &response.buffer), 2u);
        EXPECT_EQ(zudiag_write_callback(b, 2, 2, &response.buffer), 4u);
        EXPECT_EQ(zudiag_write_callback(c, 3, 1, &response.buffer), 3u);
        // An empty chunk returns 0, which here equals the size offered and so is no error to
        // libcurl. The length of 9 checked below shows that it added nothing.
        EXPECT_EQ(zudiag_write_callback(c, 1, 0, &response.buffer), 0u);
        ASSERT_NE(response.buffer.text, nullptr);
        EXPECT_EQ(response.buffer.length, 9u);
        EXPECT_STREQ(response.buffer.text, "127.0.0.1");
    }
}

TEST(HttpsWriteCallback, FailedGrowthKeepsWhatWasThere) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer aborts on an allocation this large";
#else
    Response response;
    char a[] = "kept";
    ASSERT_EQ(zudiag_write_callback(a, 1, 4, &response.buffer), 4u);
    char *before = response.buffer.text;
    testing::internal::CaptureStderr();
    // No allocator grants this much: the bytes are never read.
    EXPECT_EQ(zudiag_write_callback(a, 1, (size_t)1 << 62, &response.buffer), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Out of memory while receiving the server's answer.\n");
    // The old block must survive a failed growth: storing the null result of a failed reallocation
    // over the pointer would leak the four bytes and leave a length without text. The 0 returned
    // for a chunk that is not empty is what makes libcurl end the transfer with a write error.
    EXPECT_EQ(response.buffer.text, before);
    EXPECT_EQ(response.buffer.length, 4u);
    EXPECT_STREQ(response.buffer.text, "kept");
#endif
}

TEST(HttpsPublicAddressAnswer, OnlyOneAddressOfTheFamilyWithASuccessStatus) {
    // The results form a scale: 0 for an address, -1 for a status outside 200 to 299, -2 for a
    // body that is not one address of the family, and -3 for an unknown family or an unusable
    // output buffer. The status is judged before the body, so the 503 row with an HTML page gives
    // -1 and not -2.
    struct Case {
        int family;
        long status;
        std::string answer;
        int result;
        const char *address;
    } cases[] = {
        {AF_INET, 200, "203.0.113.9", 0, "203.0.113.9"},
        {AF_INET, 204, "203.0.113.9", 0, "203.0.113.9"},
        {AF_INET, 200, " \t203.0.113.9\r\n\v\f", 0, "203.0.113.9"},
        {AF_INET6, 200, "2001:db8::1\n", 0, "2001:db8::1"},
        {AF_INET6, 200, "::ffff:192.0.2.1", 0, "::ffff:192.0.2.1"},
        {AF_INET6, 200, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 0,
         "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"},
        // Not a success status, whatever the body.
        {AF_INET, 0, "203.0.113.9", -1, ""},
        {AF_INET, 199, "203.0.113.9", -1, ""},
        {AF_INET, 300, "203.0.113.9", -1, ""},
        {AF_INET, 503, "<html>Service Unavailable</html>", -1, ""},
        // Not one numeric address of the family.
        {AF_INET, 200, "", -2, ""},
        {AF_INET, 200, " \r\n", -2, ""},
        {AF_INET, 200, "::1", -2, ""},
        {AF_INET6, 200, "192.0.2.1", -2, ""},
        {AF_INET, 200, "203.0.113.9 198.51.100.1", -2, ""},
        {AF_INET, 200, "203.0.113.9\n198.51.100.1", -2, ""},
        {AF_INET, 200, "203.0.113", -2, ""},
        {AF_INET, 200, "203.0.113.256", -2, ""},
        {AF_INET, 200, "0x7f.0.0.1", -2, ""},
        {AF_INET, 200, "example.com", -2, ""},
        {AF_INET, 200, "\"203.0.113.9\"", -2, ""},
        {AF_INET, 200, std::string("203.0.113.9\0", 12), -2, ""},
        {AF_INET, 200,
         std::string("203.0.\0"
                     "113.9",
                     12),
         -2, ""},
        {AF_INET6, 200, "[2001:db8::1]", -2, ""},
        {AF_INET6, 200, "fe80::1%eth0", -2, ""},
        {AF_INET6, 200, "2001:db8::1:443", 0, "2001:db8::1:443"}, // a valid address after all
        {AF_INET6, 200, std::string(46, '1'), -2, ""},
        {AF_INET, 200, "<html><body>" + std::string(5000, 'x') + "</body></html>", -2, ""},
        // Unknown family.
        {AF_UNIX, 200, "203.0.113.9", -3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.family) + " " + std::to_string(c.status) + " [" + c.answer +
                     "]");
        char address[ZUDIAG_PUBLIC_ADDRESS_SIZE];
        // Filling the array with a visible letter proves that each call writes its output, the
        // failing ones included. They must leave an empty string, which an array that happened to
        // begin with zero would show even if nothing had been written.
        memset(address, 'z', sizeof address);
        EXPECT_EQ(zudiag_public_address_from_answer(c.family, c.status, c.answer.data(),
                                                    c.answer.size(), address, sizeof address),
                  c.result);
        EXPECT_STREQ(address, c.address);
    }

    // Only length bytes are read: the answer need not be terminated.
    const char unterminated[] = {'1', '0', '.', '0', '.', '0', '.', '1', '9'};
    char address[ZUDIAG_PUBLIC_ADDRESS_SIZE];
    EXPECT_EQ(
        zudiag_public_address_from_answer(AF_INET, 200, unterminated, 8, address, sizeof address),
        0);
    EXPECT_STREQ(address, "10.0.0.1");
    // No answer at all, or no room for the address.
    EXPECT_EQ(zudiag_public_address_from_answer(AF_INET, 200, nullptr, 0, address, sizeof address),
              -2);
    EXPECT_EQ(zudiag_public_address_from_answer(AF_INET, 200, "10.0.0.1", 8, nullptr, 0), -3);
    char small[ZUDIAG_PUBLIC_ADDRESS_SIZE - 1];
    EXPECT_EQ(zudiag_public_address_from_answer(AF_INET, 200, "10.0.0.1", 8, small, sizeof small),
              -3);
    EXPECT_STREQ(small, "");
}

TEST(HttpsTlsDefaults, PicksEnvironmentPathThenFirstReadableCandidate) {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // holds the real directory name afterwards.
    char dir_pattern[] = "/tmp/qdt-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    std::string dir = dir_pattern;
    std::string present1 = dir + "/one.pem", present2 = dir + "/two.pem";
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the picker looks for it. The same holds for the next file, which exists but stays empty.
    std::ofstream(present1) << "x";
    std::ofstream(present2) << "";
    std::string missing = dir + "/missing.pem";
    // These arrays only borrow the text of the strings above, which must stay alive and unchanged
    // until the last case has run.
    const char *candidates[] = {missing.c_str(), present1.c_str(), present2.c_str()};
    const char *none[] = {missing.c_str(), "/nonexistent/qdt/bundle.crt"};

    struct Case {
        const char *env;
        const char *const *list;
        size_t count;
        const char *expected;
    } cases[] = {
        {present2.c_str(), candidates, 3, present2.c_str()}, // readable, even if empty
        {nullptr, candidates, 3, present1.c_str()},          // unset: first readable
        {"", candidates, 3, present1.c_str()},               // empty counts as unset
        {missing.c_str(), candidates, 3, present1.c_str()},  // unreadable: passed over
        {missing.c_str(), none, 2, nullptr},                 // nothing readable
        {dir.c_str(), none, 2, dir.c_str()},                 // a directory is readable too
    };
    for (const Case &c : cases) {
        const char *got = zudiag_curl_pick_readable_path(c.env, c.list, c.count);
        EXPECT_STREQ(got, c.expected) << "env=" << (c.env ? c.env : "(unset)");
        // This compares pointers on purpose, not text. It holds for the two rows that name the
        // same string as environment value and as expected result, the readable file and the
        // directory; there the picker must hand back the very pointer it was given.
        if (c.expected == c.env) {
            EXPECT_EQ(got, c.env); // the environment's own text is used, not a copy
        }
    }
    // The files go first because rmdir removes only an empty directory.
    std::remove(present1.c_str());
    std::remove(present2.c_str());
    rmdir(dir.c_str());
}

TEST(HttpsTlsDefaults, KnownCandidateLists) {
    // The count is asserted, not just expected, because a shorter list would make index 7 below
    // read past its end. The first readable candidate wins, so the order matters as much as the
    // content, and a changed list has to be matched here.
    ASSERT_EQ(g_zudiagCaBundleCandidateCount, 8u);
    EXPECT_STREQ(g_zudiagCaBundleCandidates[0], "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_STREQ(g_zudiagCaBundleCandidates[7], "/usr/local/share/certs/ca-root-nss.crt");
    EXPECT_STREQ(g_zudiagCaDirectoryDefault, "/etc/ssl/certs");
}

TEST(HttpsCurlPerform, NullHandleIsRefusedWithoutSideEffects) {
    zudiag_output_reset();
    zudiag_curl_apply_tls_defaults(nullptr);
    EXPECT_EQ(zudiag_curl_perform(nullptr), CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(log_text(), "");
}

// ---------------------------------------------------------------------------
// Against the local services
// ---------------------------------------------------------------------------

class HttpsLocalServices : public QdtHttpsServicesSuite {
  protected:
    // Numeric hosts fix the address family and need no name lookup. The server is a parameter so
    // that the same helpers serve both the trusted and the untrusted one. The final slash counts:
    // expected log lines are built from this exact text.
    static std::string v4(const QdtHttpsServices *s) {
        return "https://127.0.0.1:" + std::to_string(s->port()) + "/";
    }
    // An IPv6 address in a URL needs brackets, otherwise its colons could not be told from the one
    // before the port.
    static std::string v6(const QdtHttpsServices *s) {
        return "https://[::1]:" + std::to_string(s->port()) + "/";
    }
};

TEST_F(HttpsLocalServices, EachLookupUsesItsOwnFamily) {
    Response ipv4, ipv6;
    EXPECT_EQ(zudiag_fetch_public_ips_from(v4(services).c_str(), v6(services).c_str(), &ipv4.buffer,
                                           &ipv6.buffer),
              0);
    // The service answers with the address the client came from, so these two texts show which
    // family each connection really used. The connection list below confirms it from the server's
    // side.
    EXPECT_EQ(ipv4.text(), "127.0.0.1");
    EXPECT_EQ(ipv6.text(), "::1");
    EXPECT_EQ(log_text(), "");
    std::string connections = services->connections();
    EXPECT_NE(connections.find("ok ipv4"), std::string::npos) << connections;
    EXPECT_NE(connections.find("ok ipv6"), std::string::npos) << connections;
}

TEST_F(HttpsLocalServices, BodyInManySmallChunksBecomesOneText) {
    // The 400 lines come to 11490 bytes, which takes 1642 chunks of at most 7 bytes. That forces
    // the accumulator to grow far beyond a single small answer.
    std::string body;
    for (int i = 0; i < 400; i++) {
        body += "line " + std::to_string(i) + " of a chunked answer\n";
    }
    // JSON-escape the newlines that the body carries.
    std::string escaped;
    for (char c : body) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    services->configure("{\"echo\": {\"chunk_size\": 7, \"body\": \"" + escaped + "\"}}");
    Response response;
    ASSERT_EQ(fetch(v4(services), &response), CURLE_OK);
    EXPECT_EQ(response.buffer.length, body.size());
    // Equal values mean that the terminator sits directly behind the last byte and that no zero
    // byte slipped in where two chunks meet.
    EXPECT_EQ(strlen(response.buffer.text), body.size());
    EXPECT_EQ(response.text(), body);

    services->configure("{\"echo\": {\"body\": \"\"}}");
    Response empty;
    ASSERT_EQ(fetch(v6(services), &empty), CURLE_OK);
    // Only the length is checked, since an answer without a body may never reach the write
    // callback and the text may still be null.
    EXPECT_EQ(empty.buffer.length, 0u);
}

TEST_F(HttpsLocalServices, AnswerThatIsNotAnAddressIsAFailedLookup) {
    struct Case {
        const char *config;
        const char *ipv4;
        const char *ipv6;
        std::string log;
    } cases[] = {
        // A proxy's error page: the status alone fails both lookups.
        {"{\"echo\": {\"status\": 503, \"error_page\": 6000}}", "", "",
         "zudiag_fetch_public_ips: IPv4 lookup failed: HTTP 503\n"
         "zudiag_fetch_public_ips: IPv6 lookup failed: HTTP 503\n"},
        // A captive portal's page with status 200.
        {"{\"echo_ipv4\": {\"error_page\": 6000}}", "", "::1",
         "zudiag_fetch_public_ips: IPv4 lookup failed: the answer is not an IPv4 address "
         "(6000 bytes)\n"},
        // White space around the address is not part of it.
        {"{\"echo_ipv4\": {\"body\": \" 192.0.2.1\\r\\n\"}, \"echo_ipv6\": {\"body\": "
         "\"\\t2001:db8::5\\n\"}}",
         "192.0.2.1", "2001:db8::5", ""},
        // An answer longer than any address with white space around it is not
        // taken in whole, whether its length is known or not.
        {"{\"echo_ipv4\": {\"error_page\": 70000}, \"echo_ipv6\": {\"error_page\": 70000, "
         "\"chunk_size\": 4096}}",
         "", "",
         "zudiag_fetch_public_ips: IPv4 lookup failed: the answer is not an IPv4 address (more "
         "than 65536 bytes)\n"
         "zudiag_fetch_public_ips: IPv6 lookup failed: the answer is not an IPv6 address (more "
         "than 65536 bytes)\n"},
        // An address of the other family, or an empty answer.
        {"{\"echo_ipv4\": {\"body\": \"::1\"}, \"echo_ipv6\": {\"body\": \"\"}}", "", "",
         "zudiag_fetch_public_ips: IPv4 lookup failed: the answer is not an IPv4 address "
         "(3 bytes)\n"
         "zudiag_fetch_public_ips: IPv6 lookup failed: the answer is not an IPv6 address "
         "(0 bytes)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        services->configure(c.config);
        zudiag_output_reset();
        // Allocated like the sender's accumulators.
        Response ipv4, ipv6;
        ipv4.buffer.text = (char *)calloc(1, 256);
        ipv6.buffer.text = (char *)calloc(1, 256);
        // A row that expects log lines expects -1 as well: one failed family fails the whole call,
        // even when the other one delivered its address, as in the captive portal row.
        int expected = c.log.empty() ? 0 : -1;
        EXPECT_EQ(zudiag_fetch_public_ips_from(v4(services).c_str(), v6(services).c_str(),
                                               &ipv4.buffer, &ipv6.buffer),
                  expected);
        EXPECT_EQ(ipv4.text(), c.ipv4);
        EXPECT_EQ(ipv6.text(), c.ipv6);
        // The text is checked by length above and by terminator here. After a failed lookup both
        // must say empty, so a rejected page may not linger in the buffer behind a length of zero.
        // The preallocation guarantees that there is a pointer to compare.
        EXPECT_STREQ(ipv4.buffer.text, c.ipv4);
        EXPECT_STREQ(ipv6.buffer.text, c.ipv6);
        EXPECT_EQ(log_text(), c.log);
    }
}

TEST_F(HttpsLocalServices, FailedIpv4LookupDoesNotStopTheIpv6Lookup) {
    services->configure("{\"echo_ipv4\": {\"close\": true}}");
    Response ipv4, ipv6;
    EXPECT_EQ(zudiag_fetch_public_ips_from(v4(services).c_str(), v6(services).c_str(), &ipv4.buffer,
                                           &ipv6.buffer),
              -1);
    EXPECT_EQ(ipv4.buffer.length, 0u);
    EXPECT_EQ(ipv6.text(), "::1");
    // The reason is taken from libcurl at run time, so the expectation does not depend on how the
    // linked library words it.
    EXPECT_EQ(log_text(), std::string("zudiag_fetch_public_ips: IPv4 lookup failed: ") +
                              curl_easy_strerror(CURLE_GOT_NOTHING) + "\n");

    // The service is given an error status and told to close the connection as well. The close
    // wins: the log names the empty reply and not HTTP 500, because no status line arrived.
    services->configure("{\"echo_ipv6\": {\"status\": 500, \"close\": true}}");
    zudiag_output_reset();
    // Fresh buffers, because the first pair still holds the address from the earlier call.
    Response ipv4b, ipv6b;
    EXPECT_EQ(zudiag_fetch_public_ips_from(v4(services).c_str(), v6(services).c_str(),
                                           &ipv4b.buffer, &ipv6b.buffer),
              -1);
    EXPECT_EQ(ipv4b.text(), "127.0.0.1");
    EXPECT_EQ(log_text(), std::string("zudiag_fetch_public_ips: IPv6 lookup failed: ") +
                              curl_easy_strerror(CURLE_GOT_NOTHING) + "\n");
}

TEST_F(HttpsLocalServices, SlowEchoIsCutOffAfterFiveSeconds) {
    services->configure("{\"echo_ipv4\": {\"delay\": 8}}");
    Response ipv4, ipv6;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zudiag_fetch_public_ips_from(v4(services).c_str(), v6(services).c_str(), &ipv4.buffer,
                                           &ipv6.buffer),
              -1);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the lookup really waited for its limit, the upper one that it
    // gave up before the service would have answered at 8 seconds. The measured time also contains
    // the quick IPv6 lookup, which must still run after the timeout.
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 7.5);
    EXPECT_EQ(ipv6.text(), "::1");
    EXPECT_EQ(log_text(), std::string("zudiag_fetch_public_ips: IPv4 lookup failed: ") +
                              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n");
}

TEST_F(HttpsLocalServices, CertificateFromAnotherCaFailsOnceWithTheEffectiveAddress) {
    Response ipv4, ipv6;
    EXPECT_EQ(zudiag_fetch_public_ips_from(v4(untrusted).c_str(), v6(untrusted).c_str(),
                                           &ipv4.buffer, &ipv6.buffer),
              -1);
    std::string reason = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
    // The order is part of the check: for each family the transfer runner first names the address
    // it could not verify, then the lookup reports its own failure, with IPv4 complete before IPv6
    // begins.
    EXPECT_EQ(log_text(), "zudiag_curl_perform: certificate verification failed for " +
                              v4(untrusted) + " (" + reason + ")\n" +
                              "zudiag_fetch_public_ips: IPv4 lookup failed: " + reason + "\n" +
                              "zudiag_curl_perform: certificate verification failed for " +
                              v6(untrusted) + " (" + reason + ")\n" +
                              "zudiag_fetch_public_ips: IPv6 lookup failed: " + reason + "\n");
    EXPECT_EQ(ipv4.buffer.length, 0u);
    EXPECT_EQ(ipv6.buffer.length, 0u);
    // One refused handshake per lookup, and no request ever reached the server:
    // nothing was retried without verification.
    // The server logs each handshake in its own thread: give it a moment.
    auto lines = [] {
        // The server pointer is a static member of the suite, so the lambda can use it without
        // capturing anything. Each call fetches the list afresh, and one line stands for one
        // handshake.
        std::string text = untrusted->connections();
        return std::count(text.begin(), text.end(), '\n');
    };
    // Waits at most 100 times 20 ms, about two seconds, and stops as soon as both handshakes are
    // logged.
    for (int i = 0; i < 100 && lines() < 2; i++) {
        usleep(20 * 1000);
    }
    // The loop ends at two lines, so it could not notice a third one. This extra pause gives an
    // unwanted retry or a late request time to appear before the exact counts are checked.
    usleep(200 * 1000);
    EXPECT_EQ(untrusted->request_count(), 0);
    std::string connections = untrusted->connections();
    EXPECT_EQ(connections.find("ok "), std::string::npos) << connections;
    EXPECT_EQ(lines(), 2) << connections;
}

// The one GET keeps no more of an answer than its cap, with the length
// announced or not, and says that the answer went on.
TEST_F(HttpsLocalServices, GetKeepsNoMoreThanItsCap) {
    // The rows sit on both sides of the limit: 100 bytes with a cap of 100 are complete, 101 are
    // over. An empty body with a cap of 1 must not count as over either.
    struct Case {
        int body;
        int chunk_size;
        size_t most;
        bool over;
    } cases[] = {
        {100, 0, 100, false}, {100, 7, 100, false}, {101, 0, 100, true},
        {101, 7, 100, true},  {5000, 7, 1, true},   {0, 0, 1, false},
    };
    for (const Case &c : cases) {
        const std::string config = "{\"echo\": {\"error_page\": " + std::to_string(c.body) +
                                   ", \"chunk_size\": " + std::to_string(c.chunk_size) + "}}";
        SCOPED_TRACE(config + " most " + std::to_string(c.most));
        services->configure(config);
        zudiag_https_get_rules rules;
        rules.total_seconds = 10;
        rules.most = c.most;
        // The string starts with 16 bytes of old text. The sizes below fit only if the call
        // discards them, most plainly in the row with an empty body, where the result must be 0.
        std::string body = "left from before";
        const zudiag_https_answer answer = zudiag_https_get(v4(services).c_str(), rules, &body);
        EXPECT_EQ(answer.over, c.over);
        EXPECT_EQ(answer.status, 200);
        if (c.over) {
            // Going over the cap ends the transfer with an error code, while the status stays 200
            // because the header had already arrived. Callers therefore have to look at the over
            // flag to tell this from a broken connection.
            EXPECT_NE(answer.code, CURLE_OK);
            EXPECT_LE(body.size(), c.most);
        } else {
            EXPECT_EQ(answer.code, CURLE_OK) << answer.error;
            EXPECT_EQ(body.size(), (size_t)c.body);
        }
    }
}

// Redirects only when asked, to HTTPS only and at most five times; the kept
// header is the last answer's.
TEST_F(HttpsLocalServices, GetFollowsRedirectsToHttpsOnlyAndKeepsTheLastAnswersHeader) {
    // The redirect starts from a path with its own configuration, while the root address still
    // echoes the client. Following it to the IPv6 root thus ends in "::1", and pointing it back at
    // itself makes an endless loop that only the limit stops.
    const std::string self = v4(services) + "NetworkTest.json";
    // The header is empty where the redirect was followed to its end, since the final 200 answer
    // has no location. When a hop is refused, status and header stay those of the last 302. The
    // plain HTTP target is turned down after one request, and the loop makes the first request
    // plus the permitted redirects.
    struct Case {
        std::string location;
        bool follow;
        CURLcode code;
        long status;
        const char *body;
        std::string header;
        int requests;
    } cases[] = {
        {v6(services), false, CURLE_OK, 302, "", v6(services), 1},
        {v6(services), true, CURLE_OK, 200, "::1", "", 2},
        {"http://127.0.0.1:9/", true, CURLE_UNSUPPORTED_PROTOCOL, 302, "", "http://127.0.0.1:9/",
         1},
        {self, true, CURLE_TOO_MANY_REDIRECTS, 302, "", self, 1 + ZUDIAG_HTTPS_REDIRECTS_MOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location + (c.follow ? " followed" : " not followed"));
        services->configure("{\"networktest\": {\"status\": 302, \"body\": \"\", \"location\": \"" +
                            c.location + "\"}}");
        // The server's counter runs on from case to case, so only the difference belongs to this
        // one.
        const int before = services->request_count();
        zudiag_https_get_rules rules;
        rules.total_seconds = 10;
        rules.most = 1024;
        rules.follow = c.follow;
        // Written in capitals because HTTP header names have no case and the match must not depend
        // on it.
        rules.keep_header = "LOCATION";
        std::string body;
        const zudiag_https_answer answer = zudiag_https_get(self.c_str(), rules, &body);
        EXPECT_EQ(answer.code, c.code) << answer.error;
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(answer.header, c.header);
        EXPECT_EQ(services->request_count() - before, c.requests);
    }
}

TEST_F(HttpsLocalServices, CertificateLocationsFromTheEnvironment) {
    // Asks the picker itself, without an environment value, which system bundle this machine has.
    // The expected path then follows the machine instead of being fixed to one distribution.
    const char *found = zudiag_curl_pick_readable_path(nullptr, g_zudiagCaBundleCandidates,
                                                       g_zudiagCaBundleCandidateCount);
    // Has to stop the test here, because building a string from a null pointer on the next line
    // would be undefined.
    ASSERT_NE(found, nullptr) << "this machine has no system bundle";
    const std::string first_bundle = found;
    const std::string missing = "/nonexistent/qdt/missing.pem";
    const std::string ca_file = services->ca_file(), ca_dir = services->ca_dir();
    // Readable but holding no certificate: chosen all the same, and libcurl refuses it.
    const std::string no_certs = services->dir() + "/no-certs.pem";
    std::ofstream(no_certs) << "not a certificate\n";
    struct Case {
        const char *file_env;
        const char *dir_env;
        CURLcode result;
        std::string cafile;
        std::string capath;
    } cases[] = {
        // Our CA as the bundle file; the default directory is still set.
        {ca_file.c_str(), nullptr, CURLE_OK, ca_file, "/etc/ssl/certs"},
        // Unusable file: the list is searched; our CA only in the directory,
        // which is set as well, so the transfer verifies.
        {missing.c_str(), ca_dir.c_str(), CURLE_OK, first_bundle, ca_dir},
        {"", ca_dir.c_str(), CURLE_OK, first_bundle, ca_dir},
        // Neither names our CA: verification fails and is reported.
        {"", missing.c_str(), CURLE_PEER_FAILED_VERIFICATION, first_bundle, "/etc/ssl/certs"},
        {nullptr, "", CURLE_PEER_FAILED_VERIFICATION, first_bundle, "/etc/ssl/certs"},
        {no_certs.c_str(), ca_dir.c_str(), CURLE_SSL_CACERT_BADFILE, "(absent)", "(absent)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("SSL_CERT_FILE=") + (c.file_env ? c.file_env : "(unset)") +
                     " SSL_CERT_DIR=" + (c.dir_env ? c.dir_env : "(unset)"));
        // Both guards must stand before the transfer is set up and live until the end of this
        // pass, so that the choice of certificates and the transfer see the same environment.
        EnvGuard file("SSL_CERT_FILE", c.file_env);
        EnvGuard dir("SSL_CERT_DIR", c.dir_env);
        zudiag_output_reset();
        Response response;
        std::string debug;
        EXPECT_EQ(fetch(v4(services), &response, &debug), c.result);
        // The chosen paths are read from libcurl's own text, so this checks what reached the
        // handle and not just what the picker returned. With the file that holds no certificate
        // the transfer ends before either location is named, hence "(absent)" twice.
        EXPECT_EQ(debug_value(debug, "CAfile: "), c.cafile);
        EXPECT_EQ(debug_value(debug, "CApath: "), c.capath);
        if (c.result == CURLE_OK) {
            EXPECT_EQ(response.text(), "127.0.0.1");
            EXPECT_EQ(log_text(), "");
        } else {
            // An unusable bundle file is reported with the same line as a certificate that does
            // not verify; only libcurl's reason at the end differs.
            EXPECT_EQ(log_text(), "zudiag_curl_perform: certificate verification failed for " +
                                      v4(services) + " (" + curl_easy_strerror(c.result) + ")\n");
        }
    }
}

// The lookup against the echo hosts of this build, when they are the local services.
TEST(HttpsPublicAddressLookup, BuildEchoHostsOnLoopback) {
    if (std::string(ZUDIAG_TEST_PORT).empty()) {
        GTEST_SKIP() << "build settings do not point at loopback";
    }
    // The echo hosts are fixed when the program is built, so this server has to listen on the
    // configured test port. That is why the test starts its own instead of using the suite's.
    QdtHttpsServices services;
    std::string error;
    ASSERT_TRUE(services.start_on_test_port(&error)) << error;
    EnvGuard file("SSL_CERT_FILE", services.ca_file().c_str());
    // An asterisk turns proxies off for every host. Both spellings are set because libcurl reads
    // either one, and a proxy in between would change the client address that the service echoes.
    EnvGuard no_proxy("NO_PROXY", "*");
    EnvGuard no_proxy_lower("no_proxy", "*");
    zudiag_output_reset();
    Response ipv4, ipv6;
    EXPECT_EQ(zudiag_fetch_public_ips(&ipv4.buffer, &ipv6.buffer), 0) << log_text();
    EXPECT_EQ(ipv4.text(), "127.0.0.1");
    EXPECT_EQ(ipv6.text(), "::1");
}

} // namespace
