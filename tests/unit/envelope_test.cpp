// Event label, envelope head lines and the line appender.
#include "evidence/system_probes.h"
#include "frame/output_log.h"
#include "frame/runtime_args.h"
#include "report/envelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The field is zeroed first and strncpy gets one byte less than its size, so the last byte stays
// zero and a longer value is cut but still terminated.
void set_field(char *field, size_t size, const std::string &value) {
    memset(field, 0, size);
    strncpy(field, value.c_str(), size - 1);
}

// The default options with the given user id and name.
zudiag_runtime_args reset_identity(const std::string &id, const std::string &name) {
    zudiag_runtime_args options;
    set_field(options.userId, sizeof options.userId, id);
    set_field(options.userName, sizeof options.userName, name);
    return options;
}

// A run's evidence with plainly made-up facts, and the report it is sent with.
zudiag_run_evidence sample_evidence() {
    zudiag_run_evidence evidence;
    evidence.publicIpv4 = "192.0.2.7";
    zudiag_system_facts &system = evidence.system;
    snprintf(system.architecture, sizeof system.architecture, "x86_64");
    system.memoryBytes = 17179869184ull;
    system.freeMemoryBytes = 123456789ull;
    system.usableMemoryBytes = 223456789ull;
    system.diskTotalBytes = 512110190592ull;
    system.diskFreeBytes = 0;
    system.processorCount = -1;
    snprintf(system.cpu, sizeof system.cpu, "Test CPU @ 3.00GHz");
    snprintf(system.os, sizeof system.os, "Linux 6.1");
    evidence.started = 1797445039; // 2026-12-16T18:17:19Z
    return evidence;
}

zudiag_envelope_report sample_report() {
    zudiag_envelope_report report{};
    report.reportId = "03020100074605040b0a09880f0e0d0c";
    report.label = "DiagReport Linux AMD64 anonymous box";
    report.userId = "p123";
    report.userName = "Ann \"the\" tester";
    report.archiveLength = 4242;
    return report;
}

// Splits at the newlines and drops them. After the last one, start stands just behind it, so it
// equals the size only if no text follows: "a\nb\n" ends with start at 4, while "a\nb" stops at 2
// and fails. Empty text passes with no lines.
std::vector<std::string> split_lines(const std::string &head) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = head.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(head.substr(start, nl - start));
    }
    EXPECT_EQ(start, head.size()) << "head must end with a newline";
    return lines;
}

// Follows the sibling links, so the names come out in the order of the JSON text, which a lookup
// by name would not show. A null object gives an empty list.
std::vector<std::string> member_names(const cJSON *object) {
    std::vector<std::string> names;
    for (const cJSON *m = object != nullptr ? object->child : nullptr; m != nullptr; m = m->next) {
        names.push_back(m->string);
    }
    return names;
}

class EventLabel : public testing::Test {};

} // namespace

TEST_F(EventLabel, FormsFollowTheUserName) {
    // The evidence's host name, which is its pseudonym by then.
    const std::string host = "host1";
    const std::string prefix =
        std::string("DiagReport ") + g_zudiagPlatformTarget + " " + g_zudiagPlatformArchitecture;
    struct Case {
        const char *id;
        const char *name;
        std::string label;
    } cases[] = {
        {"anonymous", "", prefix + " anonymous " + host},
        {"anonymous", "Ann", prefix + " Ann (anonymous) " + host},
        {"p123", "Ann", prefix + " Ann (p123) " + host},
        {"p123", "", prefix + " anonymous " + host},
        {"p123", "anonymous", prefix + " anonymous " + host},
        {"p123", "Anonymous", prefix + " Anonymous (p123) " + host},
        {"", "Ann", prefix + " Ann (anonymous) " + host},
    };
    for (const auto &c : cases) {
        const zudiag_runtime_args options = reset_identity(c.id, c.name);
        EXPECT_EQ(zudiag_get_event_label(options, host.c_str()), c.label) << c.id << "/" << c.name;
        // The label is the same however often it is asked for.
        EXPECT_EQ(zudiag_get_event_label(options, host.c_str()), c.label) << c.id << "/" << c.name;
    }
    // An empty id reads as the default in the event too.
    EXPECT_STREQ(zudiag_get_user_id(reset_identity("", "Ann")), "anonymous");
    // A user id alone leaves the anonymous label, but the name defaults to the id.
    EXPECT_STREQ(zudiag_get_username(reset_identity("p123", "")), "p123");
}

TEST_F(EventLabel, LongValuesAreCutToTheField) {
    zudiag_runtime_args options = reset_identity(std::string(127, 'i'), std::string(127, 'n'));
    std::string full = std::string("DiagReport ") + g_zudiagPlatformTarget + " " +
                       g_zudiagPlatformArchitecture + " " + std::string(127, 'n') + " (" +
                       std::string(127, 'i') + ") " + std::string(127, 'h');
    EXPECT_EQ(zudiag_get_event_label(options, std::string(127, 'h').c_str()), full.substr(0, 255));
    // Without a host name the label says so.
    const std::string anonymous = std::string("DiagReport ") + g_zudiagPlatformTarget + " " +
                                  g_zudiagPlatformArchitecture + " anonymous unknown-machine";
    EXPECT_EQ(zudiag_get_event_label(reset_identity("", ""), ""), anonymous);
}

TEST(EnvelopeHead, FourCompactLinesWithMembersInOrder) {
    const zudiag_run_evidence evidence = sample_evidence();
    char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
    size_t length = 0;
    ASSERT_EQ(zudiag_envelope_build_head(evidence, sample_report(), head, sizeof head, &length), 0);
    std::string text(head, length);
    EXPECT_EQ(head[length], '\0');
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "{\"event_id\":\"03020100074605040b0a09880f0e0d0c\"}");
    EXPECT_EQ(lines[1], "{\"type\":\"event\"}");
    EXPECT_EQ(lines[3], "{\"type\":\"attachment\",\"filename\":"
                        "\"03020100074605040b0a09880f0e0d0c.tar.gz\","
                        "\"content_type\":\"application/x-gzip\",\"length\":4242}");
    EXPECT_EQ(lines[2],
              "{\"level\":\"warning\",\"release\":\"diagtool@1.15.3.2\","
              "\"message\":\"DiagReport Linux AMD64 anonymous box\","
              "\"user\":{\"id\":\"p123\",\"username\":\"Ann \\\"the\\\" tester\","
              "\"ip_address\":\"{{auto}}\",\"IPv4\":\"192.0.2.7\",\"IPv6\":\"\"},"
              "\"contexts\":{\"device\":{\"arch\":\"x86_64\",\"memory_size\":17179869184,"
              "\"free_memory\":123456789,\"usable_memory\":223456789,"
              "\"storage_size\":512110190592,\"free_storage\":0,\"processor_count\":-1,"
              "\"cpu_description\":\"Test CPU @ 3.00GHz\"},\"os\":{\"name\":\"Linux 6.1\"}},"
              "\"timestamp\":\"2026-12-16T18:17:19Z\","
              "\"tags\":{\"net.verdict\":\"none\"},"
              "\"fingerprint\":[\"diagreport\",\"net.verdict:none\"]}");
    cJSON *event = cJSON_Parse(lines[2].c_str());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(member_names(event),
              (std::vector<std::string>{"level", "release", "message", "user", "contexts",
                                        "timestamp", "tags", "fingerprint"}));
    cJSON_Delete(event);
}

TEST(EnvelopeHead, ExactlyFullHeadIsAcceptedOneByteMoreGoesWithoutTags) {
    zudiag_run_evidence evidence = sample_evidence();
    const zudiag_envelope_report report = sample_report();
    char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
    size_t base = 0;
    ASSERT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &base), 0);

    // Grow the IPv4 answer until the head is 4095 bytes long.
    std::string &ipv4 = evidence.publicIpv4;
    ipv4 += std::string(4095 - base, 'a');
    size_t length = 0;
    ASSERT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &length), 0);
    EXPECT_EQ(length, 4095u);
    EXPECT_EQ(head[4094], '\n');
    EXPECT_EQ(head[4095], '\0');
    EXPECT_NE(std::string(head, length).find("\"fingerprint\""), std::string::npos);

    // One byte more: the same head without its tags and fingerprint.
    const std::string with_tags = ",\"tags\":{\"net.verdict\":\"none\"},"
                                  "\"fingerprint\":[\"diagreport\",\"net.verdict:none\"]";
    ipv4 += "a";
    ASSERT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &length), 0);
    EXPECT_EQ(length, 4096u - with_tags.size());
    EXPECT_EQ(std::string(head, length).find("\"tags\""), std::string::npos);

    // Without them it fits up to 4095 bytes too, and not one byte more.
    ipv4 += std::string(with_tags.size() - 1, 'a');
    ASSERT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &length), 0);
    EXPECT_EQ(length, 4095u);
    ipv4 += "a";
    length = 7;
    EXPECT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &length), -1);
    EXPECT_EQ(length, 7u);

    // An error page of some kilobytes never fits.
    ipv4 = std::string(5000, 'p');
    EXPECT_EQ(zudiag_envelope_build_head(evidence, report, head, sizeof head, &length), -1);
}

TEST(EnvelopeHead, TagsAndFingerprintFromTheTraceroute) {
    zudiag_run_evidence evidence = sample_evidence();
    // The driver as tracert.json names it.
    evidence.tracert.reset(cJSON_Parse(
        R"({"servers": {"eu1.example": {"region": "eu-west", "192.0.2.1": {"traceroute": [)"
        R"({"ttl": 1, "ip": "10.0.0.1", "roundtrip_millis": 1}, {"ttl": 2, "ip": "*"}]}}},)"
        R"( "driver": "ping"})"));
    ASSERT_NE(evidence.tracert, nullptr);
    char head[ZUDIAG_ENVELOPE_HEAD_ROOM];
    size_t length = 0;
    ASSERT_EQ(zudiag_envelope_build_head(evidence, sample_report(), head, sizeof head, &length), 0);
    auto lines = split_lines(std::string(head, length));
    ASSERT_EQ(lines.size(), 4u);
    const std::string tail = lines[2].substr(lines[2].find(",\"tags\""));
    EXPECT_EQ(tail, ",\"tags\":{\"net.verdict\":\"silent\",\"net.reached\":\"0/1\","
                    "\"net.worst_server\":\"eu1.example\",\"net.worst_region\":\"eu-west\","
                    "\"net.driver\":\"ping\"},"
                    "\"fingerprint\":[\"diagreport\",\"net.verdict:silent\"]}");

    // A driver it does not know, or none, gives no net.driver tag.
    for (const char *driver : {"\"pigeon\"", "7"}) {
        cJSON_ReplaceItemInObject(evidence.tracert.get(), "driver", cJSON_Parse(driver));
        ASSERT_EQ(zudiag_envelope_build_head(evidence, sample_report(), head, sizeof head, &length),
                  0);
        EXPECT_EQ(std::string(head, length).find("net.driver"), std::string::npos) << driver;
    }
}

TEST(EnvelopeHead, AppendLineAdvancesAndRefuses) {
    char buffer[32];
    char *cursor = buffer;
    size_t remaining = sizeof buffer;
    cJSON *item = cJSON_CreateObject();
    // Prints as {"a":"bc"}, 10 characters, so one appended line takes 11 with its newline.
    cJSON_AddStringToObject(item, "a", "bc");
    ASSERT_EQ(zudiag_cjson_append_line(&cursor, &remaining, item), 0);
    EXPECT_STREQ(buffer, "{\"a\":\"bc\"}\n");
    // The cursor rests on the terminator, not behind it, so that the next line overwrites it and
    // the text stays one string.
    EXPECT_EQ(cursor, buffer + 11);
    EXPECT_EQ(remaining, sizeof buffer - 11);
    ASSERT_EQ(zudiag_cjson_append_line(&cursor, &remaining, item), 0);
    EXPECT_STREQ(buffer, "{\"a\":\"bc\"}\n{\"a\":\"bc\"}\n");
    // 10 bytes left: the printed text fits but its newline and terminator do not.
    EXPECT_EQ(remaining, 10u);
    // The line would need 12 bytes: 10 of text, the newline and the terminator. A refusal moves
    // neither the cursor nor the count, so the caller can still tell where the last whole line
    // ended.
    EXPECT_EQ(zudiag_cjson_append_line(&cursor, &remaining, item), -1);
    EXPECT_EQ(remaining, 10u);
    EXPECT_EQ(cursor, buffer + 22);

    char *null_cursor = nullptr;
    // A cursor that points to null is refused like a missing cursor.
    EXPECT_EQ(zudiag_cjson_append_line(&null_cursor, &remaining, item), -1);
    EXPECT_EQ(zudiag_cjson_append_line(nullptr, &remaining, item), -1);
    EXPECT_EQ(zudiag_cjson_append_line(&cursor, nullptr, item), -1);
    EXPECT_EQ(zudiag_cjson_append_line(&cursor, &remaining, nullptr), -1);
    // Appending prints the item without taking it over, so it could be used repeatedly and is
    // freed once here.
    cJSON_Delete(item);
}

TEST(EnvelopeUpload, HeadEndsWhereTheArchiveBegins) {
    // The head goes right in front of the archive, so that the two are one
    // body; a head larger than the room (or a missing input) is refused and
    // nothing is written.
    static unsigned char region[ZUDIAG_ENVELOPE_HEAD_ROOM + 4];
    memset(region, 'x', sizeof region);
    // Four bytes stand in for the start of the archive, directly behind the room kept for the
    // head.
    memcpy(region + ZUDIAG_ENVELOPE_HEAD_ROOM, "ARCH", 4);
    const std::string head = "{}\n{}\n{}\n";
    unsigned char *body =
        zudiag_envelope_place_head(region, ZUDIAG_ENVELOPE_HEAD_ROOM, head.data(), head.size());
    // The head is aligned to the end of the room, not its start: its 9 bytes end where the archive
    // begins, and the returned pointer is where the upload body starts.
    ASSERT_EQ(body, region + ZUDIAG_ENVELOPE_HEAD_ROOM - head.size());
    EXPECT_EQ(std::string((const char *)body, head.size() + 4), head + "ARCH");
    EXPECT_EQ(region[0], 'x');

    const std::string room(ZUDIAG_ENVELOPE_HEAD_ROOM, 'h');
    // A head as long as the room is still accepted. It starts at the region's first byte, so no
    // space is kept for a terminator.
    EXPECT_EQ(
        zudiag_envelope_place_head(region, ZUDIAG_ENVELOPE_HEAD_ROOM, room.data(), room.size()),
        region);
    // The accepted head filled the room with h's. Setting it back to x's lets the last check see
    // any byte written by the refused calls.
    memset(region, 'x', ZUDIAG_ENVELOPE_HEAD_ROOM);
    const std::string too_long(ZUDIAG_ENVELOPE_HEAD_ROOM + 1, 'h');
    EXPECT_EQ(zudiag_envelope_place_head(region, ZUDIAG_ENVELOPE_HEAD_ROOM, too_long.data(),
                                         too_long.size()),
              nullptr);
    EXPECT_EQ(
        zudiag_envelope_place_head(nullptr, ZUDIAG_ENVELOPE_HEAD_ROOM, head.data(), head.size()),
        nullptr);
    EXPECT_EQ(zudiag_envelope_place_head(region, ZUDIAG_ENVELOPE_HEAD_ROOM, nullptr, 3), nullptr);
    EXPECT_EQ(std::string((const char *)region, ZUDIAG_ENVELOPE_HEAD_ROOM),
              std::string(ZUDIAG_ENVELOPE_HEAD_ROOM, 'x'));
}

TEST(EnvelopeUpload, PreparedHeadersAndHeaderLines) {
    CURL *handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    zudiag_response_buffer response{nullptr, 0};
    struct curl_slist *list = zudiag_prepare_sentry_envelope_request(
        handle, "0123456789abcdef0123456789abcdef", &response, nullptr, nullptr);
    // Both entries are checked before they are read, since a null one would crash the test program
    // instead of failing this test.
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->data, "Content-Type: application/x-sentry-envelope");
    std::string auth = list->next->data;
    EXPECT_EQ(auth, "X-Sentry-Auth: Sentry sentry_key=0123456789abcdef0123456789abcdef,"
                    "sentry_version=7,sentry_client=sentry.native/0.8.3");
    // 84 fixed characters and the 32 of the key.
    EXPECT_EQ(auth.size(), 116u);
    EXPECT_EQ(list->next->next, nullptr);
    // The caller owns the list. libcurl does not copy a header list, so it may go only when no
    // transfer will use it any more; none is run here.
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);

    zudiag_output_reset();
    // libcurl hands header lines over by length and without a terminator. The text behind the
    // first 17 bytes must therefore not reach the log.
    char line[] = "HTTP/1.1 200 OK\r\nnot part of the line";
    // Returning the full byte count tells libcurl to go on; any other number would abort the
    // transfer.
    EXPECT_EQ(zudiag_envelope_log_header(line, 1, 17, nullptr), 17u);
    // The blank line that ends the headers is logged as well, with nothing between the prefix and
    // the line end.
    char empty[] = "\r\n";
    EXPECT_EQ(zudiag_envelope_log_header(empty, 1, 2, nullptr), 2u);
    size_t length = 0;
    EXPECT_EQ(std::string(zudiag_get_output_buffer(&length)),
              "HEADER HTTP/1.1 200 OK\r\nHEADER \r\n");
}
