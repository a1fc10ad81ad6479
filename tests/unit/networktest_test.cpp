// Network-test document: the walk, bad documents, the fetch against the local
// HTTPS services, and the compiled-in copy.
#include "network/networktest.h"

#include "frame/output_log.h"
#include "support/https_services_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the file in binary mode so that its bytes can be compared exactly with the compiled-in
// copy. A file that cannot be opened gives an empty string, not an error; callers notice it
// through a failed comparison or parse.
std::string read_source_file(const std::string &relative) {
    std::ifstream in(std::string(ZUDIAG_TEST_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the buffer by its reported length, so the result stays usable after a later
// zudiag_output_reset(). It holds everything logged since the last reset, which is why tests that
// compare the whole log reset it first.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// The document the walks below are handed.
zudiag_json_ptr g_document;

// Makes json (parsed with its length) the document that walk() walks; nullptr
// text leaves none.
void use_document(const char *json) {
    // reset() frees the document of the previous call, so a test can call this repeatedly.
    g_document.reset(json ? cJSON_ParseWithLength(json, strlen(json)) : nullptr);
    // A fatal assertion in a helper leaves only the helper: the calling test goes on, with
    // g_document empty.
    ASSERT_TRUE(json == nullptr || g_document != nullptr) << json;
}

// Passed through the walk as user_data. It keeps copies of the strings, so results can be compared
// after the document is gone.
struct Recorder {
    std::vector<std::string> targets;
    size_t stop_at = 0; // 1-based call that returns non-zero; 0: never
};

int record_target(const char *target, void *user_data) {
    auto *recorder = static_cast<Recorder *>(user_data);
    EXPECT_NE(target, nullptr);
    EXPECT_NE(target[0], '\0');
    recorder->targets.push_back(target);
    // The target is stored before the count is compared, so the one that stops the walk is
    // recorded too: stop_at 3 leaves three entries. The count is at least 1 here, so stop_at 0
    // matches no call.
    return recorder->targets.size() == recorder->stop_at ? 1 : 0;
}

struct WalkResult {
    int rc;
    std::vector<std::string> targets;
};

// Walks the given document with a fresh Recorder, so no targets carry over between walks. The
// fetch tests pass their own document here, while walk() passes g_document.
WalkResult walk_of(const cJSON *document, size_t stop_at = 0) {
    Recorder recorder;
    recorder.stop_at = stop_at;
    int rc = zudiag_networktest_json_for_each_tracert_target(document, record_target, &recorder);
    return {rc, recorder.targets};
}

WalkResult walk(size_t stop_at = 0) {
    return walk_of(g_document.get(), stop_at);
}

using Targets = std::vector<std::string>;

} // namespace

TEST(NetworkTestWalk, DocumentShapes) {
    struct Case {
        const char *name;
        const char *json;
        int rc;
        // What was handed out before the walk ended. With rc -1 this need not be empty, because
        // targets from earlier groups have already gone to the callback.
        Targets targets;
    } cases[] = {
        {"no members", "{}", 0, {}},
        {"any JSON value", "[{\"ip\":\"127.0.0.1\"}]", 0, {}},
        {"string document", "\"GameServers\"", 0, {}},
        {"null document", "null", 0, {}},
        {"number document", "42", 0, {}},
        {"fixed group order, document order inside a group, duplicates kept",
         R"({"WebDomains":[{"url":"w"}],"ContentDeliveryNetwork":[{"url":"c1"},{"url":"c2"}],
             "GameServers":[{"ip":"g1"},{"ip":"g1"},{"ip":"g2"}]})",
         0,
         {"g1", "g1", "g2", "c1", "c2", "w"}},
        {"object where an array belongs: nothing handed out",
         R"({"GameServers":{"ip":"g"},"ContentDeliveryNetwork":[{"url":"c"}]})",
         -1,
         {}},
        {"wrong type found only when the walk gets there",
         R"({"GameServers":[{"ip":"g"}],"ContentDeliveryNetwork":[{"url":"c"}],"WebDomains":"w"})",
         -1,
         {"g", "c"}},
        {"content-delivery group of the wrong type",
         R"({"GameServers":[{"ip":"g"}],"ContentDeliveryNetwork":7,"WebDomains":[{"url":"w"}]})",
         -1,
         {"g"}},
        {"null group is the wrong type", R"({"GameServers":null})", -1, {}},
        {"skipped elements",
         R"({"GameServers":[1,"127.0.0.1",null,true,[{"ip":"n"}],{},{"ip":5},{"ip":""},
             {"ip":null},{"ip":{"ip":"o"}},{"ip":["a"]},{"ip":false},{"url":"u"},{"ip":"g"}],
             "ContentDeliveryNetwork":[{"ip":"i"},{"url":""},{"url":"c"}],
             "WebDomains":[[],{"url":3},{"url":"w"}]})",
         0,
         {"g", "c", "w"}},
        {"names in other letter case",
         R"({"gameservers":[{"IP":"g"}],"CONTENTDELIVERYNETWORK":[{"Url":"c"}],
             "webDomains":[{"URL":"w"}]})",
         0,
         {"g", "c", "w"}},
        {"first matching member counts",
         R"({"GameServers":[{"ip":"a","IP":"b"},{"Ip":7,"ip":"c"}],
             "gameservers":[{"ip":"z"}],"ContentDeliveryNetwork":"x","contentdeliverynetwork":[]})",
         -1,
         {"a"}},
        {"targets are passed unchanged",
         R"({"ContentDeliveryNetwork":[{"url":"https://h.example:443/p?q"},{"url":" x "},
             {"url":"caf\u00e9"}]})",
         0,
         {"https://h.example:443/p?q", " x ", "caf\xc3\xa9"}},
    };
    for (const auto &c : cases) {
        use_document(c.json);
        WalkResult result = walk();
        EXPECT_EQ(result.rc, c.rc) << c.name;
        // In "first matching member counts", "ip":"a" comes before "IP":"b", so "a" is handed out.
        // The second element's first match is the number 7, so it is skipped and "c" is not tried.
        // The second "gameservers" is ignored, and "ContentDeliveryNetwork":"x" is found before
        // the empty array in other letter case, which ends the walk with -1.
        EXPECT_EQ(result.targets, c.targets) << c.name;
    }
}

TEST(NetworkTestWalk, CallbackStopsAtThirdTarget) {
    use_document(R"({"GameServers":[{"ip":"g1"},{"ip":"g2"}],
                     "ContentDeliveryNetwork":[{"url":"c1"},{"url":"c2"}],
                     "WebDomains":[{"url":"w"}]})");
    // The third target is the first one of the second group, so this also shows that the count
    // runs on across groups and that neither "c2" nor "w" follows the stop.
    WalkResult result = walk(3);
    // The callback returned 1, but the walk reports any stop as its own -1, the same value as for
    // a group of the wrong type.
    EXPECT_EQ(result.rc, -1);
    EXPECT_EQ(result.targets, (Targets{"g1", "g2", "c1"}));

    // The walk keeps nothing of its own: the next one starts at the beginning.
    result = walk(1);
    EXPECT_EQ(result.rc, -1);
    EXPECT_EQ(result.targets, (Targets{"g1"}));
}

TEST(NetworkTestWalk, NoCallbackOrNoDocument) {
    use_document("{\"GameServers\":[{\"ip\":\"g\"}]}");
    // The document holds a valid target, so the -1 comes from the missing callback and not from
    // the content.
    EXPECT_EQ(zudiag_networktest_json_for_each_tracert_target(g_document.get(), nullptr, nullptr),
              -1);

    // Neither the fetch nor the compiled-in copy was usable.
    use_document(nullptr);
    // Clears what earlier tests logged; the check at the end expects that a walk without a
    // document writes nothing.
    zudiag_output_reset();
    EXPECT_STREQ(zudiag_networktest_source(zudiag_networktest{}), "");
    WalkResult result = walk();
    EXPECT_EQ(result.rc, -1);
    EXPECT_TRUE(result.targets.empty());
    EXPECT_EQ(log_text(), "");
}

TEST(NetworkTestWalk, LargeAndDeeplyNestedDocuments) {
    // Thousands of targets are all handed out, in order, without copying.
    std::string json = "{\"GameServers\":[";
    for (int i = 0; i < 20000; ++i) {
        // The comma goes before every element but the first: i = 0 gives {"ip":"t0","metadata":{}}
        // and i = 1 gives ,{"ip":"t1","metadata":{}}.
        json += (i ? ",{\"ip\":\"t" : "{\"ip\":\"t") + std::to_string(i) + "\",\"metadata\":{}}";
    }
    json += "]}";
    use_document(json.c_str());
    WalkResult result = walk();
    // Fatal, like the size check after it, because front() and back() must not be called on an
    // empty vector.
    ASSERT_EQ(result.rc, 0);
    ASSERT_EQ(result.targets.size(), 20000u);
    EXPECT_EQ(result.targets.front(), "t0");
    EXPECT_EQ(result.targets.back(), "t19999");

    // Deep nesting that still parses is carried along and never read.
    std::string deep = "{\"GameServers\":[{\"metadata\":" + std::string(900, '[') +
                       std::string(900, ']') + ",\"ip\":\"g\"}]}";
    // The 900 arrays sit inside an object, an array and an object, 903 levels in all, which stays
    // below cJSON's default nesting limit of 1000. "ip" comes after the nested member, so the
    // lookup has to step over it.
    use_document(deep.c_str());
    result = walk();
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.targets, (Targets{"g"}));
}

TEST(NetworkTestFallback, CompiledInCopyAndItsFailures) {
    // Parsed with its length: no terminator needed, trailing bytes beyond the
    // length are never read.
    const char text[] = "{\"GameServers\":[{\"ip\":\"127.0.0.1\"}]}GARBAGE";
    zudiag_output_reset();
    // The length ends at the closing brace, before GARBAGE. The caller owns the returned tree and
    // has to delete it.
    cJSON *document = zudiag_networktest_json_parse_fallback(
        reinterpret_cast<const unsigned char *>(text), strlen(text) - strlen("GARBAGE"));
    ASSERT_NE(document, nullptr);
    // The line about the failed remote fetch is written by the fallback parser itself, so it
    // appears here although no fetch was tried.
    EXPECT_EQ(log_text(), "networktest_json: remote fetch failed, using fallback\n");
    cJSON_Delete(document);

    struct Case {
        const char *name;
        const unsigned char *text;
        // The length decides, not the text: "length 0" passes a valid "{}" of which no byte
        // counts, and "cut short" passes 7 of 11 bytes, {"a":[1, so the array is never closed.
        uint64_t size;
    } failures[] = {
        {"no copy", nullptr, 0},
        {"length 0", reinterpret_cast<const unsigned char *>("{}"), 0},
        {"not JSON", reinterpret_cast<const unsigned char *>("<html>"), 6},
        {"cut short", reinterpret_cast<const unsigned char *>("{\"a\":[1,2]}"), 7},
    };
    for (const auto &c : failures) {
        // The log is cleared for each case, since the comparison below expects exactly one line.
        zudiag_output_reset();
        EXPECT_EQ(zudiag_networktest_json_parse_fallback(c.text, c.size), nullptr) << c.name;
        EXPECT_EQ(log_text(), "networktest_json: remote fetch failed, local parse failed\n")
            << c.name;
    }
}

// The compiled-in copy is the configured file byte for byte, without an added
// terminator; the two documents kept in the repository both have the shape
// that the operators' document has.
TEST(NetworkTestFallback, EmbeddedCopyMatchesTheConfiguredFile) {
    // Fatal because embedded.back() below needs at least one byte.
    ASSERT_GT(g_zudiag_networktest_json_size, 0u);
    std::string embedded(reinterpret_cast<const char *>(g_zudiag_networktest_json),
                         (size_t)g_zudiag_networktest_json_size);
    std::string sample = read_source_file("data/NetworkTest.json");
    std::string loopback = read_source_file("tests/data/NetworkTest.loopback.json");
    // Either kept file may have been configured for the build. A source file that could not be
    // read gives an empty string, which cannot equal the non-empty copy, so the test is then
    // skipped as well.
    if (embedded != sample && embedded != loopback) {
        GTEST_SKIP() << "built with a document of its own";
    }
    EXPECT_EQ(embedded.back(), '\n');
    cJSON *document = cJSON_ParseWithLength(embedded.data(), embedded.size());
    EXPECT_NE(document, nullptr);
    // cJSON_Delete() accepts null, so the check above need not be fatal.
    cJSON_Delete(document);
}

namespace {

bool is_loopback_ipv4(const char *text) {
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool ends_with(const std::string &text, const std::string &tail) {
    // The size is compared first because the unsigned subtraction would wrap around for a text
    // shorter than the tail.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Checks the shape and composition of a kept document; url_ok decides which
// content-delivery host names the file may use.
void check_document_shape(const std::string &file, bool (*url_ok)(const std::string &)) {
    // Adds the file name to failure messages, since the same checks run for both documents.
    SCOPED_TRACE(file);
    std::string text = read_source_file(file);
    cJSON *document = cJSON_ParseWithLength(text.data(), text.size());
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(document, "WebDomains"), nullptr);

    const cJSON *servers = cJSON_GetObjectItemCaseSensitive(document, "GameServers");
    ASSERT_TRUE(cJSON_IsArray(servers));
    std::string regions;
    int located = 0;
    const cJSON *item;
    cJSON_ArrayForEach(item, servers) {
        const cJSON *ip = cJSON_GetObjectItemCaseSensitive(item, "ip");
        const cJSON *region = cJSON_GetObjectItemCaseSensitive(item, "region");
        // Fatal because valuestring is used below, and it is a usable string only for string
        // items.
        ASSERT_TRUE(cJSON_IsString(ip) && cJSON_IsString(region));
        EXPECT_TRUE(is_loopback_ipv4(ip->valuestring)) << ip->valuestring;
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItemCaseSensitive(item, "provider")));
        const cJSON *metadata = cJSON_GetObjectItemCaseSensitive(item, "metadata");
        // metadata has to be present and empty: an object without members has a null child.
        EXPECT_TRUE(cJSON_IsObject(metadata) && metadata->child == nullptr);
        std::string code = region->valuestring;
        bool has_location = cJSON_GetObjectItemCaseSensitive(item, "location") != nullptr;
        // Checks both directions: na1 and na2 entries must have a location, and entries of other
        // regions must not.
        EXPECT_EQ(has_location, code == "na1" || code == "na2") << code;
        // The bool adds 0 or 1. The expected regions hold na1 twice and na2 twice, hence the 4
        // below.
        located += has_location;
        regions += code + " ";
    }
    EXPECT_EQ(cJSON_GetArraySize(servers), 12);
    EXPECT_EQ(located, 4);
    std::istringstream codes(regions);
    // Splits the collected codes at the spaces and sorts them, so the servers may stand in any
    // order in the file while duplicates still count.
    std::vector<std::string> sorted_regions{std::istream_iterator<std::string>(codes),
                                            std::istream_iterator<std::string>()};
    std::sort(sorted_regions.begin(), sorted_regions.end());
    EXPECT_EQ(sorted_regions, (std::vector<std::string>{"au", "br", "br", "de", "eu", "eu", "na1",
                                                        "na1", "na2", "na2", "sg", "uk"}));

    const cJSON *hosts = cJSON_GetObjectItemCaseSensitive(document, "ContentDeliveryNetwork");
    ASSERT_TRUE(cJSON_IsArray(hosts));
    EXPECT_EQ(cJSON_GetArraySize(hosts), 20);
    // Unlike the server regions, game_regions and other_types are compared unsorted, so the order
    // of the hosts in the file matters. Moving an entry there means changing the expected strings
    // below.
    std::string game_regions;
    int game = 0, game_with_provider = 0, game_bare = 0;
    std::string other_types;
    cJSON_ArrayForEach(item, hosts) {
        const cJSON *url = cJSON_GetObjectItemCaseSensitive(item, "url");
        const cJSON *type = cJSON_GetObjectItemCaseSensitive(item, "type");
        ASSERT_TRUE(cJSON_IsString(url) && cJSON_IsString(type));
        EXPECT_TRUE(url_ok(url->valuestring)) << url->valuestring;
        const cJSON *metadata = cJSON_GetObjectItemCaseSensitive(item, "metadata");
        EXPECT_TRUE(cJSON_IsObject(metadata) && metadata->child == nullptr);
        bool provider = cJSON_GetObjectItemCaseSensitive(item, "provider") != nullptr;
        const cJSON *region = cJSON_GetObjectItemCaseSensitive(item, "region");
        if (std::string(type->valuestring) == "game") {
            game++;
            // The game hosts fall into three kinds: those with a region, those with only a
            // provider, and those with neither. The expected numbers are 10 + 1 + 1 = 12.
            game_with_provider += provider && region == nullptr;
            game_bare += !provider && region == nullptr;
            if (region != nullptr) {
                game_regions += std::string(region->valuestring) + " ";
            }
        } else {
            // The sign tells whether the entry has a provider: a "ugc" host without one followed
            // by one with it gives "ugc- ugc+ ". The eight expected entries and the 12 game hosts
            // make up the 20 hosts.
            other_types += std::string(type->valuestring) + (provider ? "+ " : "- ");
        }
    }
    EXPECT_EQ(game, 12);
    EXPECT_EQ(game_with_provider, 1);
    EXPECT_EQ(game_bare, 1);
    EXPECT_EQ(game_regions, "us ru eu asia-oce me de sa mi la sg ");
    EXPECT_EQ(other_types, "ugc- ugc+ mobile- mobile+ content- content+ patch- patch+ ");

    // Two-space indentation throughout.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t indent = line.find_first_not_of(' ');
        // For an empty or blank line indent is npos, the largest size_t and an odd number, so such
        // a line fails this check too.
        EXPECT_EQ(indent % 2, 0u) << line;
        EXPECT_EQ(line.find('\t'), std::string::npos) << line;
    }
    cJSON_Delete(document);
}

} // namespace

TEST(NetworkTestFallback, KeptDocumentsHaveTheOperatorsShape) {
    // The .invalid domain is reserved and does not resolve, so the content-delivery names in this
    // sample cannot lead to a real host. The lambdas capture nothing, which lets them convert to
    // the plain function pointer that the helper takes.
    check_document_shape("data/NetworkTest.json",
                         [](const std::string &url) { return ends_with(url, ".invalid"); });
    // The test builds' copy names nothing that needs a name server.
    check_document_shape("tests/data/NetworkTest.loopback.json", [](const std::string &url) {
        return url == "localhost" || url == "::1" || is_loopback_ipv4(url.c_str());
    });
}

// ---------------------------------------------------------------------------
// The fetch, against the local HTTPS services on a free loopback port.
// ---------------------------------------------------------------------------

namespace {

const char *const kRemoteDocument =
    R"({"GameServers":[{"ip":"127.0.0.9"}],"ContentDeliveryNetwork":[{"url":"localhost"}]})";

// Starts a service of its own for each test. A test sets the reply with answer() or configure(),
// then fetches, then looks at the document, the log and the number of requests.
class NetworkTestFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(services_.start(0, false, &error)) << error;
        // Built after start(), because the port is not known before the service runs.
        url_ = "https://localhost:" + std::to_string(services_.port()) + "/NetworkTest.json";
        // The fetch verifies the server's certificate, so the test CA has to be in place before
        // the first fetch.
        setenv("SSL_CERT_FILE", services_.ca_file().c_str(), 1);
        zudiag_output_reset();
    }
    // Runs even after a fatal failure in SetUp(). The variable belongs to the whole process and
    // would otherwise still be set in later tests.
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        services_.stop();
    }

    // The run's fetch from the local services.
    zudiag_networktest fetch() const {
        return zudiag_networktest_fetch(url_.c_str());
    }

    // Answers GET /NetworkTest.json with status and body.
    void answer(int status, const std::string &body) {
        // The configuration is built with cJSON so that the body, often JSON itself, is escaped
        // properly as a string member. The settings hold for following requests until the service
        // is configured again.
        cJSON *config = cJSON_CreateObject();
        cJSON *networktest = cJSON_AddObjectToObject(config, "networktest");
        cJSON_AddNumberToObject(networktest, "status", status);
        cJSON_AddStringToObject(networktest, "body", body.c_str());
        char *text = cJSON_PrintUnformatted(config);
        services_.configure(text);
        // The printed text is a separate allocation and is freed apart from the tree. networktest
        // belongs to config and goes with it.
        free(text);
        cJSON_Delete(config);
    }

    // The compiled-in copy printed, to compare with what a fallback kept.
    static std::string compiled_in_copy() {
        // Parsed and printed again instead of compared as bytes, because the file is indented and
        // printed() gives the compact form. Both sides then differ only if their content differs.
        cJSON *copy =
            cJSON_ParseWithLength(reinterpret_cast<const char *>(g_zudiag_networktest_json),
                                  (size_t)g_zudiag_networktest_json_size);
        char *text = cJSON_PrintUnformatted(copy);
        std::string result = text ? text : "";
        free(text);
        cJSON_Delete(copy);
        return result;
    }

    static std::string printed(const zudiag_networktest &networktest) {
        // Only borrows the document; networktest keeps ownership, while the printed text has to be
        // freed here.
        char *text = cJSON_PrintUnformatted(networktest.document.get());
        std::string result = text ? text : "";
        free(text);
        return result;
    }

    QdtHttpsServices services_;
    std::string url_;
};

// Answers one plain-HTTP request on a free loopback port with a redirect to
// location, from a thread of its own; gives up after 10 s without a client.
class OneShotRedirect {
  public:
    OneShotRedirect() = default;
    // Not copyable: the object owns a descriptor and a thread, and the thread uses the object
    // through this.
    OneShotRedirect(const OneShotRedirect &) = delete;
    OneShotRedirect &operator=(const OneShotRedirect &) = delete;
    ~OneShotRedirect() {
        // The join comes before the close because serve() still uses the listener. Destroying a
        // thread that is still joinable would end the process. If no client connects, this waits
        // until the poll in serve() gives up.
        if (thread_.joinable()) {
            thread_.join();
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }

    // Returns false if a socket call fails; the destructor then closes whatever was opened. On
    // success the socket is already listening, so a client may connect before the thread reaches
    // accept4().
    bool start(const std::string &location) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port was left at 0, so bind() picks a free one, and getsockname() writes it back
        // into address for the URL below.
        if (listener_ < 0 || bind(listener_, (sockaddr *)&address, sizeof(address)) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, (sockaddr *)&address, &length)) {
            return false;
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/NetworkTest.json";
        // location is captured by value because the thread outlives this call.
        thread_ = std::thread([this, location] { serve(location); });
        return true;
    }
    const std::string &url() const {
        return url_;
    }

  private:
    void serve(const std::string &location) {
        pollfd listening = {listener_, POLLIN, 0};
        // poll() returns 0 on a timeout and -1 on an error; in both cases the thread ends without
        // an answer.
        if (poll(&listening, 1, 10000) != 1) {
            return;
        }
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string request;
        char buffer[1024];
        // The request may arrive in pieces, so the blank line that ends the headers is searched
        // for in everything read so far; it can be split between two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable = {client, POLLIN, 0};
            // Five seconds of silence count as a failed read. Like a closed connection, that ends
            // the loop, and the redirect is sent anyway.
            ssize_t n = poll(&readable, 1, 5000) == 1 ? read(client, buffer, sizeof(buffer)) : -1;
            if (n <= 0) {
                break;
            }
            request.append(buffer, (size_t)n);
        }
        // The zero length and "Connection: close" tell the client that nothing more follows here,
        // so it opens a new connection to location.
        std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE and by default
        // end the whole test process.
        send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        close(client);
    }

    int listener_ = -1;
    std::string url_;
    std::thread thread_;
};

} // namespace

TEST_F(NetworkTestFetch, RemoteDocumentIsKeptAfterOneGet) {
    answer(200, kRemoteDocument);
    const zudiag_networktest networktest = fetch();
    WalkResult result = walk_of(networktest.document.get());
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.targets, (Targets{"127.0.0.9", "localhost"}));
    EXPECT_EQ(log_text(), "networktest_json: successfully fetched remote\n");
    EXPECT_STREQ(zudiag_networktest_source(networktest), "fetched");

    // Fatal because the record of request 1 is read next.
    ASSERT_EQ(services_.request_count(), 1);
    std::string record = services_.request_record(1);
    EXPECT_NE(record.find("\"method\": \"GET\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"path\": \"/NetworkTest.json\""), std::string::npos) << record;
}

TEST_F(NetworkTestFetch, HttpErrorUsesCompiledInCopy) {
    answer(404, kRemoteDocument); // a body with an error status is not used
    const zudiag_networktest networktest = fetch();
    WalkResult result = walk_of(networktest.document.get());
    // The first line comes from the fetch and carries the status, the second from the fallback
    // parser.
    EXPECT_EQ(log_text(), "zudiag_networktest_json_fetch_remote: failed. HTTP=404\n"
                          "networktest_json: remote fetch failed, using fallback\n");
    EXPECT_EQ(printed(networktest), compiled_in_copy());
    EXPECT_FALSE(networktest.fetched);
    EXPECT_STREQ(zudiag_networktest_source(networktest), "built in");
    EXPECT_EQ(result.rc, 0);
    EXPECT_FALSE(result.targets.empty());
    EXPECT_EQ(services_.request_count(), 1);
}

TEST_F(NetworkTestFetch, EmptyAnswerUsesCompiledInCopyWithOnlyTheFallbackLine) {
    answer(200, "");
    // An empty body with status 200 is a completed transfer, so there is no CURLcode or HTTP line;
    // only the parse has nothing to work with.
    const zudiag_networktest networktest = fetch();
    ASSERT_NE(networktest.document, nullptr);
    EXPECT_EQ(log_text(), "networktest_json: remote fetch failed, using fallback\n");
    EXPECT_EQ(printed(networktest), compiled_in_copy());
}

TEST_F(NetworkTestFetch, JsonArrayIsKeptAndYieldsNoTargets) {
    answer(200, "[{\"GameServers\":[{\"ip\":\"127.0.0.1\"}]}]");
    const zudiag_networktest networktest = fetch();
    WalkResult result = walk_of(networktest.document.get());
    // A document without the group members is not an error: the walk returns 0. Being valid JSON,
    // the array is also not replaced by the compiled-in copy.
    EXPECT_EQ(result.rc, 0);
    EXPECT_TRUE(result.targets.empty());
    EXPECT_TRUE(cJSON_IsArray(networktest.document.get()));
    EXPECT_EQ(log_text(), "networktest_json: successfully fetched remote\n");
}

TEST_F(NetworkTestFetch, BadRemoteAnswers) {
    // 50000 elements make a body of nearly 800 KB, far more than libcurl hands over in one write
    // callback, so the fetch has to join many pieces.
    std::string huge = "{\"GameServers\":[";
    for (int i = 0; i < 50000; ++i) {
        huge += (i ? ",{\"ip\":\"h" : "{\"ip\":\"h") + std::to_string(i) + "\"}";
    }
    huge += "]}";
    struct Case {
        const char *name;
        std::string body;
        bool kept;      // the answer becomes the document
        size_t targets; // targets its walk hands out
        // Result of the walk. It is compared, like targets, only for kept answers; rows with kept
        // false just hold zeros.
        int rc;
    } cases[] = {
        {"HTML page", "<html><body>Service Unavailable</body></html>", false, 0, 0},
        // cJSON reads the leading number and ignores what follows it
        {"plain text", "127.0.0.1\n", true, 0, 0},
        {"cut short", "{\"GameServers\":[{\"ip\":\"127.0.0.1\"}", false, 0, 0},
        {"too deeply nested", std::string(200000, '['), false, 0, 0},
        {"string", "\"GameServers\"", true, 0, 0},
        {"wrong member types", R"({"GameServers":"127.0.0.1"})", true, 0, -1},
        {"non-string and empty targets", R"({"GameServers":[{"ip":1},{"ip":""},{"ip":"a"}]})", true,
         1, 0},
        {"other letter case", R"({"GAMESERVERS":[{"Ip":"a"}]})", true, 1, 0},
        {"huge", huge, true, 50000, 0},
    };
    for (const auto &c : cases) {
        zudiag_output_reset();
        answer(200, c.body);
        const zudiag_networktest networktest = fetch();
        WalkResult result = walk_of(networktest.document.get());
        if (c.kept) {
            EXPECT_EQ(log_text(), "networktest_json: successfully fetched remote\n") << c.name;
            EXPECT_EQ(result.rc, c.rc) << c.name;
            EXPECT_EQ(result.targets.size(), c.targets) << c.name;
        } else {
            EXPECT_EQ(log_text(), "networktest_json: remote fetch failed, using fallback\n")
                << c.name;
            EXPECT_EQ(printed(networktest), compiled_in_copy()) << c.name;
        }
    }
}

TEST_F(NetworkTestFetch, TransferFailuresUseCompiledInCopy) {
    services_.configure(R"({"networktest": {"close": true}})");
    // The result is dropped at the end of this statement. The service closes the connection
    // without replying, yet a document must still come back.
    ASSERT_NE(fetch().document, nullptr);
    // Taking the text from curl_easy_strerror() keeps the test independent of libcurl's wording.
    EXPECT_EQ(log_text(), std::string("zudiag_networktest_json_fetch_remote: failed. CURLcode=") +
                              curl_easy_strerror(CURLE_GOT_NOTHING) +
                              "\nnetworktest_json: remote fetch failed, using fallback\n");

    // A server whose certificate does not verify is never trusted.
    std::string error;
    services_.stop();
    ASSERT_TRUE(services_.start(0, true, &error)) << error;
    setenv("SSL_CERT_FILE", (services_.dir() + "/ca.pem").c_str(), 1);
    // The restarted service may listen on another port, so url_ no longer applies.
    std::string other =
        "https://localhost:" + std::to_string(services_.port()) + "/NetworkTest.json";
    // The body is a valid document, so a null result cannot come from parsing.
    services_.configure(std::string("{\"networktest\":{\"status\":200,\"body\":") + "\"{}\"}}");
    zudiag_output_reset();
    // Calls the remote step directly, without the fallback, so a failure shows as null.
    EXPECT_EQ(zudiag_networktest_json_fetch_remote(other.c_str()), nullptr);
    EXPECT_NE(log_text().find("zudiag_networktest_json_fetch_remote: failed. CURLcode="),
              std::string::npos)
        << log_text();
    // The client gives up during the TLS handshake, before any request is sent.
    EXPECT_EQ(services_.request_count(), 0);
}

// Redirects are followed, and the status of the last answer is the one examined.
TEST_F(NetworkTestFetch, RedirectIsFollowedToTheLastAnswer) {
    struct Case {
        int status;
        const char *log;
        bool document;
    } cases[] = {
        {200, "", true},
        {404, "zudiag_networktest_json_fetch_remote: failed. HTTP=404\n", false},
    };
    for (const auto &c : cases) {
        answer(c.status, kRemoteDocument);
        // Serves one request, so every case needs a new one. Its destructor joins the thread at
        // the end of the pass.
        OneShotRedirect redirect;
        ASSERT_TRUE(redirect.start(url_));
        zudiag_output_reset();
        cJSON *document = zudiag_networktest_json_fetch_remote(redirect.url().c_str());
        EXPECT_EQ(document != nullptr, c.document) << c.status;
        // The success line is not written by this function, so a good answer leaves the log empty.
        EXPECT_EQ(log_text(), c.log) << c.status;
        cJSON_Delete(document);
    }
    // One request per case. The redirects themselves were answered by OneShotRedirect and are not
    // counted here.
    EXPECT_EQ(services_.request_count(), 2);
}

TEST_F(NetworkTestFetch, RedirectToPlainHttpIsRefused) {
    // Nothing listens there: following the redirect would end in a refused connection.
    services_.configure(R"({"networktest": {"status": 302, "body": "", )"
                        R"("location": "http://127.0.0.1:9/NetworkTest.json"}})");
    zudiag_output_reset();
    EXPECT_EQ(zudiag_networktest_json_fetch_remote(url_.c_str()), nullptr);
    // This code shows that libcurl refused the scheme before connecting; a followed redirect would
    // have ended in a connection error instead.
    EXPECT_EQ(log_text(), std::string("zudiag_networktest_json_fetch_remote: failed. CURLcode=") +
                              curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL) + "\n");
    EXPECT_EQ(services_.request_count(), 1);
}

TEST_F(NetworkTestFetch, WholeTransferIsLimitedToTenSeconds) {
    services_.configure(R"({"networktest": {"delay": 30, "status": 200, "body": "{}"}})");
    // The steady clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zudiag_networktest_json_fetch_remote(url_.c_str()), nullptr);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_EQ(log_text(), std::string("zudiag_networktest_json_fetch_remote: failed. CURLcode=") +
                              curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n");
    // The lower bound leaves room for a timer that fires slightly early, the upper one for a slow
    // machine, while staying well below the 30 s delay.
    EXPECT_GE(waited, 9500);
    EXPECT_LT(waited, 14000);
}
