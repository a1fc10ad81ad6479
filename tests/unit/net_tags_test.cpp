// The event's tags from tracert.json, with and without the verdict members.
#include "report/net_tags.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Tags = zudiag_net_tags;

// Today's layout: hops only, no verdicts.
constexpr char kHopsOnly[] = R"({"servers": {
  "game1.example": {
    "addresses": [{"ip": "203.0.113.10", "family": "ipv4"}, {"ip": "2001:db8::10", "family": "ipv6"}],
    "203.0.113.10": {"traceroute": [
      {"ttl": 1, "ip": "192.168.1.1", "roundtrip_millis": 2},
      {"ttl": 2, "ip": "*", "roundtrip_millis": 0},
      {"ttl": 3, "ip": "203.0.113.10", "roundtrip_millis": 31}]},
    "2001:db8::10": {"traceroute": []}},
  "game2.example": {
    "addresses": [{"ip": "198.51.100.7", "family": "ipv4"}],
    "198.51.100.7": {"traceroute": [
      {"ttl": 1, "ip": "192.168.1.1", "roundtrip_millis": 2},
      {"ttl": 2, "ip": "10.0.8.2", "roundtrip_millis": 9},
      {"ttl": 3, "ip": "*", "roundtrip_millis": 0},
      {"ttl": 4, "ip": "*", "roundtrip_millis": 0},
      {"ttl": 5, "ip": "*", "roundtrip_millis": 0},
      {"ttl": 6, "ip": "*", "roundtrip_millis": 0}]}},
  "cdn.example": {
    "addresses": [{"ip": "192.0.2.44", "family": "ipv4"}],
    "192.0.2.44": {"traceroute": [
      {"ttl": 1, "ip": "*", "roundtrip_millis": 0},
      {"ttl": 2, "ip": "10.0.9.1", "roundtrip_millis": 4}]}}}})";

// With the verdict, quality and per-hop members beside them.
constexpr char kWithVerdicts[] = R"({"servers": {
  "eu1.example": {
    "addresses": [{"ip": "203.0.113.10", "family": "ipv4"}],
    "list": "GameServers", "region": "eu-west", "provider": "ovh",
    "203.0.113.10": {
      "traceroute": [
        {"ttl": 1, "ip": "192.168.1.1", "roundtrip_millis": 2, "sent": 20, "received": 20},
        {"ttl": 2, "ip": "10.0.8.2", "roundtrip_millis": 9, "sent": 20, "received": 17},
        {"ttl": 3, "ip": "203.0.113.10", "roundtrip_millis": 31, "sent": 20, "received": 17}],
      "quality": {"sent": 40, "received": 35, "series_ms": [12.1, null]},
      "verdict": {"kind": "loss", "from_hop": 2, "loss_percent": 12.5, "loss_ci95": [5.1, 26.0],
                  "text": "Loss from hop 2."}}},
  "us1.example": {
    "addresses": [{"ip": "198.51.100.7", "family": "ipv4"}],
    "region": "us-east",
    "198.51.100.7": {
      "traceroute": [{"ttl": 1, "ip": "192.168.1.1", "roundtrip_millis": 2},
                     {"ttl": 2, "ip": "10.9.9.9", "roundtrip_millis": 5},
                     {"ttl": 3, "ip": "198.51.100.7", "roundtrip_millis": 60}],
      "verdict": {"kind": "loss", "from_hop": 2, "loss_percent": 3.0, "text": "Some loss."}}},
  "ok.example": {
    "addresses": [{"ip": "192.0.2.1", "family": "ipv4"}, {"ip": "192.0.2.2", "family": "ipv4"}],
    "192.0.2.1": {"traceroute": [{"ttl": 1, "ip": "192.0.2.1", "roundtrip_millis": 1}],
                  "verdict": {"kind": "ok", "text": "Fine."}},
    "192.0.2.2": {"traceroute": [],
                  "verdict": {"kind": "not_measured", "text": "Left out."}}}}})";

// Looks a tag up by its exact key and returns the first match's value. A missing tag comes back as
// the text "(absent)", so a test can expect its absence with the same EXPECT_EQ it uses for a
// value, and an empty value would still look different.
std::string tag(const Tags &tags, const std::string &key) {
    for (const auto &t : tags) {
        if (t.first == key) {
            return t.second;
        }
    }
    return "(absent)";
}

} // namespace

TEST(NetTags, HopsOnlyDocumentGivesTheVerdictTheHopsShow) {
    Tags tags = zudiag_net_tags_of_text(kHopsOnly);
    EXPECT_EQ(tag(tags, "net.verdict"), "unreachable");
    // The fixture holds four addresses, but 2001:db8::10 has an empty hop list and does not raise
    // the total to four. Of the rest, one hop list ends at its own address.
    EXPECT_EQ(tag(tags, "net.reached"), "1/3");
    // Listed last, yet named: unreachable ranks before the silence of game2.example.
    EXPECT_EQ(tag(tags, "net.worst_server"), "cdn.example");
    // These servers have no region, and silent or unreachable hops alone yield no loss, so the
    // tags are missing rather than present with an empty value.
    EXPECT_EQ(tag(tags, "net.worst_region"), "(absent)");
    EXPECT_EQ(tag(tags, "net.loss_router"), "(absent)");
    EXPECT_EQ(tag(tags, "net.loss_server"), "(absent)");
    // Of the tags, the verdict alone enters the fingerprint. Server names and counts stay out, so
    // two reports with the same verdict and different servers get equal fingerprints.
    EXPECT_EQ(zudiag_net_fingerprint(tags),
              (std::vector<std::string>{"diagreport", "net.verdict:unreachable"}));
}

// Each row is the object stored under one address, with the kind and hop expected from it. A
// silent address counts from the hop after the last answer (an answer at ttl 1 and "*" at ttl 2
// give 2), while an unreachable one names the last router itself.
TEST(NetTags, AddressVerdictsFromHops) {
    struct Case {
        const char *per_address;
        const char *ip;
        zudiag_net_kind kind;
        // Stays 0 for ok and not_measured, which blame no hop; the last row expects 0 even though
        // its verdict member says 3.
        int from_hop;
    } cases[] = {
        {R"({"traceroute": []})", "192.0.2.1", zudiag_net_kind::not_measured, 0},
        {R"({})", "192.0.2.1", zudiag_net_kind::not_measured, 0},
        {R"({"traceroute": [{"ttl": 1, "ip": "192.0.2.1"}]})", "192.0.2.1", zudiag_net_kind::ok, 0},
        // An address with a zone is answered by its hop without one.
        {R"({"traceroute": [{"ttl": 1, "ip": "fe80::1"}]})", "fe80::1%eth0", zudiag_net_kind::ok,
         0},
        {R"({"traceroute": [{"ttl": 1, "ip": "10.0.0.1"}, {"ttl": 2, "ip": "*"}]})", "192.0.2.1",
         zudiag_net_kind::silent, 2},
        // Nothing answered: silent from the first hop.
        {R"({"traceroute": [{"ttl": 1, "ip": "*"}, {"ttl": 2, "ip": "*"}]})", "192.0.2.1",
         zudiag_net_kind::silent, 1},
        // A list that ends at a router: that router reported the server unreachable.
        {R"({"traceroute": [{"ttl": 1, "ip": "10.0.0.1"}, {"ttl": 2, "ip": "10.0.0.2"}]})",
         "192.0.2.1", zudiag_net_kind::unreachable, 2},
        // Unless the list ran to the last hop limit: the path is longer than it.
        {R"({"traceroute": [{"ttl": 29, "ip": "*"}, {"ttl": 30, "ip": "10.0.0.30"}]})", "192.0.2.1",
         zudiag_net_kind::silent, 30},
        // A verdict member wins over the hops; an unknown kind does not.
        {R"({"traceroute": [{"ttl": 1, "ip": "192.0.2.1"}],
             "verdict": {"kind": "silent", "from_hop": 7}})",
         "192.0.2.1", zudiag_net_kind::silent, 7},
        {R"({"traceroute": [{"ttl": 1, "ip": "192.0.2.1"}], "verdict": {"kind": "weird"}})",
         "192.0.2.1", zudiag_net_kind::ok, 0},
        {R"({"traceroute": [], "verdict": {"kind": "not_measured", "from_hop": 3}})", "192.0.2.1",
         zudiag_net_kind::not_measured, 0},
    };
    for (const Case &c : cases) {
        cJSON *item = cJSON_Parse(c.per_address);
        ASSERT_NE(item, nullptr) << c.per_address;
        // The address is passed beside the object because it is the key in the document, not a
        // member of the object. Comparing it with the hops' "ip" is what tells a reached server
        // from a list that ends at a router.
        zudiag_net_verdict v = zudiag_net_address_verdict(item, c.ip);
        EXPECT_EQ(v.kind, c.kind) << c.per_address;
        EXPECT_EQ(v.from_hop, c.from_hop) << c.per_address;
        // The parsed tree belongs to the test and is freed after the verdict has been compared.
        cJSON_Delete(item);
    }
}

TEST(NetTags, VerdictMembersGiveLossRouterAndServer) {
    Tags tags = zudiag_net_tags_of_text(kWithVerdicts);
    EXPECT_EQ(tag(tags, "net.verdict"), "loss");
    EXPECT_EQ(tag(tags, "net.reached"), "3/3");
    // The address with the most loss, not the first.
    EXPECT_EQ(tag(tags, "net.loss_router"), "10.0.8.2");
    EXPECT_EQ(tag(tags, "net.loss_server"), "eu1.example");
    EXPECT_EQ(tag(tags, "net.worst_server"), "eu1.example");
    // Taken from the "region" member of the server named as the worst, so the two tags belong
    // together.
    EXPECT_EQ(tag(tags, "net.worst_region"), "eu-west");
    EXPECT_EQ(zudiag_net_fingerprint(tags),
              (std::vector<std::string>{"diagreport", "net.verdict:loss"}));
}

TEST(NetTags, WorstKindOrderAndEmptyDocuments) {
    // unreachable < silent < loss < not_measured < ok
    const char *kinds[] = {"unreachable", "silent", "loss", "not_measured", "ok"};
    // Each pass puts the kinds from ok down to the expected worst into one server, a different
    // address for each. With worst = 2 the document holds ok, not_measured and loss, and loss must
    // win although it is written last. The hop lists are empty, so the verdict members alone
    // decide.
    for (int worst = 0; worst < 5; worst++) {
        std::string doc = R"({"servers": {"s": {)";
        for (int k = 4; k >= worst; k--) {
            doc += std::string(k == 4 ? "" : ",") + "\"192.0.2." + std::to_string(k) +
                   R"(": {"traceroute": [], "verdict": {"kind": ")" + kinds[k] + "\"}}";
        }
        // Closes the server, "servers" and the document; each address has already closed its
        // verdict and itself.
        doc += "}}}";
        EXPECT_EQ(tag(zudiag_net_tags_of_text(doc), "net.verdict"), kinds[worst]) << doc;
    }
    // Text that does not parse, a document that is not an object, and a missing or mistyped
    // "servers" end the same way: the single tag "none", with no net.reached.
    for (const char *doc : {"", "[]", "{}", R"({"servers": 3})"}) {
        Tags tags = zudiag_net_tags_of_text(doc);
        EXPECT_EQ(tags, (Tags{{"net.verdict", "none"}})) << doc;
    }
    // An empty "servers" object is a valid document, so the count appears as 0/0. The comparison
    // covers the whole list and therefore fixes the order of the tags too.
    EXPECT_EQ(zudiag_net_tags_of_text(R"({"servers": {}})"),
              (Tags{{"net.verdict", "none"}, {"net.reached", "0/0"}}));
    EXPECT_EQ(zudiag_net_tags_of(nullptr), (Tags{{"net.verdict", "none"}}));
}

// Delay spikes: a kind between loss and not_measured, and the router and
// server of the address whose spikes stand furthest above its median, also
// when its verdict is the worse kind loss.
constexpr char kWithSpikes[] = R"({"servers": {
  "far1.example": {
    "addresses": [{"ip": "10.80.0.1", "family": "ipv4"}],
    "10.80.0.1": {
      "traceroute": [{"ttl": 1, "ip": "10.77.0.2"}, {"ttl": 2, "ip": "10.77.1.2"},
                     {"ttl": 3, "ip": "10.80.0.1"}],
      "verdict": {"kind": "spikes", "from_hop": 2, "loss_percent": 0, "text": "Spikes.",
                  "problems": [{"kind": "spikes", "from_hop": 2, "p50_ms": 0.1, "p95_ms": 120,
                                "worst_ms": 130, "slow_probes": 30, "probes": 100,
                                "text": "Spikes."}]}}},
  "far2.example": {
    "addresses": [{"ip": "10.80.0.2", "family": "ipv4"}],
    "10.80.0.2": {
      "traceroute": [{"ttl": 1, "ip": "10.77.0.2"}, {"ttl": 2, "ip": "10.77.1.9"},
                     {"ttl": 3, "ip": "10.80.0.2"}],
      "verdict": {"kind": "spikes", "from_hop": 2, "loss_percent": 0, "text": "Spikes.",
                  "problems": [{"kind": "spikes", "from_hop": 2, "p50_ms": 0.1, "p95_ms": 300,
                                "worst_ms": 310, "slow_probes": 33, "probes": 100,
                                "text": "Spikes."}]}}},
  "near.example": {
    "addresses": [{"ip": "10.81.0.1", "family": "ipv4"}],
    "10.81.0.1": {"traceroute": [{"ttl": 1, "ip": "10.81.0.1"}],
                  "verdict": {"kind": "ok", "text": "Fine.", "problems": []}}}}})";

TEST(NetTags, DelaySpikesHaveTheirPlaceInTheOrderAndTags) {
    Tags tags = zudiag_net_tags_of_text(kWithSpikes);
    EXPECT_EQ(tag(tags, "net.verdict"), "spikes");
    EXPECT_EQ(tag(tags, "net.reached"), "3/3");
    // far1.example and far2.example share the kind, so the size of the spikes decides: both have a
    // median of 0.1 ms, but far2.example reaches a p95 of 300 ms against 120 ms.
    EXPECT_EQ(tag(tags, "net.worst_server"), "far2.example");
    EXPECT_EQ(tag(tags, "net.spike_router"), "10.77.1.9");
    EXPECT_EQ(tag(tags, "net.spike_server"), "far2.example");
    EXPECT_EQ(tag(tags, "net.loss_router"), "(absent)");
    EXPECT_EQ(zudiag_net_fingerprint(tags),
              (std::vector<std::string>{"diagreport", "net.verdict:spikes"}));

    // Loss is worse than spikes; the spikes a loss verdict names still count.
    std::string doc = kWithSpikes;
    // This must match the fixture's text exactly, or find() returns npos and replace() throws.
    // With "loss_percent" right after "from_hop" it fits the verdict itself and not the entry
    // under "problems", so that entry keeps its spikes.
    const std::string spikes_kind = R"("kind": "spikes", "from_hop": 2, "loss_percent": 0)";
    // The first match alone is replaced: far1.example turns to loss while far2.example keeps its
    // verdict of spikes.
    doc.replace(doc.find(spikes_kind), spikes_kind.size(),
                R"("kind": "loss", "from_hop": 3, "loss_percent": 12.5)");
    tags = zudiag_net_tags_of_text(doc);
    EXPECT_EQ(tag(tags, "net.verdict"), "loss");
    // from_hop is now 3, the last hop of far1.example, so the router tag can hold the server's own
    // address.
    EXPECT_EQ(tag(tags, "net.loss_router"), "10.80.0.1");
    EXPECT_EQ(tag(tags, "net.loss_server"), "far1.example");
    // The loss and spike tags are chosen independently and here name different servers:
    // far2.example still has the larger spikes.
    EXPECT_EQ(tag(tags, "net.spike_server"), "far2.example");

    // Spikes are worse than not_measured and ok.
    const char *kinds[] = {"loss", "spikes", "not_measured", "ok"};
    // Built like the documents of the order test above, with the worst kind written last. Together
    // the two tests give the order unreachable, silent, loss, spikes, not_measured, ok.
    for (int worst = 0; worst < 4; worst++) {
        std::string order = R"({"servers": {"s": {)";
        for (int k = 3; k >= worst; k--) {
            order += std::string(k == 3 ? "" : ",") + "\"192.0.2." + std::to_string(k) +
                     R"(": {"traceroute": [], "verdict": {"kind": ")" + kinds[k] + "\"}}";
        }
        order += "}}}";
        EXPECT_EQ(tag(zudiag_net_tags_of_text(order), "net.verdict"), kinds[worst]) << order;
    }
    zudiag_net_verdict verdict;
    EXPECT_STREQ("spikes", zudiag_net_kind_name(zudiag_net_kind::spikes));
    // A verdict declared without an initializer must already hold -1, which keeps "no spikes"
    // apart from a distance of 0 ms.
    EXPECT_EQ(-1, verdict.spike_ms);
}

TEST(NetTags, RulesOfTheServersIngestion) {
    EXPECT_TRUE(zudiag_net_tag_key_valid("net.loss_router"));
    // 32 characters is the longest key accepted; 33 is refused below.
    EXPECT_TRUE(zudiag_net_tag_key_valid(std::string(32, 'k')));
    // Besides the empty key, these are reserved words and keys with a space, a slash, a letter
    // outside ASCII or a trailing line feed.
    for (const char *bad :
         {"", "release", "dist", "user", "filename", "function", "a b", "a/b", "ä", "net\n"}) {
        EXPECT_FALSE(zudiag_net_tag_key_valid(bad)) << bad;
    }
    EXPECT_FALSE(zudiag_net_tag_key_valid(std::string(33, 'k')));

    EXPECT_TRUE(zudiag_net_tag_value_valid("x"));
    EXPECT_TRUE(zudiag_net_tag_value_valid(std::string(200, 'v')));
    // 200 characters of two bytes each.
    std::string wide;
    for (int i = 0; i < 200; i++) {
        wide += "\xC3\xA9";
    }
    // The limit counts characters, not bytes: these 400 bytes are 200 characters and pass, while
    // one more single-byte letter makes 201 and fails.
    EXPECT_TRUE(zudiag_net_tag_value_valid(wide));
    EXPECT_FALSE(zudiag_net_tag_value_valid(wide + "e"));
    EXPECT_FALSE(zudiag_net_tag_value_valid(std::string(201, 'v')));
    // After the empty value and the ASCII control characters come malformed UTF-8 sequences: a
    // byte that cannot occur, a cut sequence, an encoded surrogate and an overlong form. The last
    // one is well formed but encodes the control character U+0085.
    for (const char *bad :
         {"", "a\nb", "a\rb", "a\tb", "\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xC2\x85"}) {
        EXPECT_FALSE(zudiag_net_tag_value_valid(bad)) << bad;
    }
}

// A name that cannot be a tag value costs the report that one tag; the server's verdict still
// counts, and no other server is named in its place.
TEST(NetTags, ServerNamesThatBreakTheRulesAreLeftOutNotCut) {
    std::string long_name(201, 'n');
    // The raw strings leave \n as two characters for the JSON parser, which turns them into a real
    // line feed in the server's name and region.
    std::string doc = R"({"servers": {")" + long_name +
                      R"(": {"192.0.2.9": {"traceroute": [{"ttl": 1, "ip": "*"}]}},)"
                      R"("line\nbreak": {"region": "bad\nregion",)"
                      R"("192.0.2.8": {"traceroute": [{"ttl": 1, "ip": "10.0.0.1"}],)"
                      R"("verdict": {"kind": "loss", "from_hop": 1, "loss_percent": 50}}}}})";
    Tags tags = zudiag_net_tags_of_text(doc);
    // The server with the 201-character name is silent from its first hop, which outranks the 50
    // percent loss of the other.
    EXPECT_EQ(tag(tags, "net.verdict"), "silent");
    EXPECT_EQ(tag(tags, "net.worst_server"), "(absent)");
    // The router's address is a valid value, so it stays although the name of its server is
    // dropped.
    EXPECT_EQ(tag(tags, "net.loss_router"), "10.0.0.1");
    EXPECT_EQ(tag(tags, "net.loss_server"), "(absent)");
    for (const auto &t : tags) {
        EXPECT_TRUE(zudiag_net_tag_key_valid(t.first));
        EXPECT_TRUE(zudiag_net_tag_value_valid(t.second)) << t.first;
    }
}

// The grade is read independently of the servers, which are empty in each row. A load member that
// holds an error has no grade and gives no tag, and a grade with a line feed in it is not passed
// on.
TEST(NetTags, BufferbloatIsTheGradeOfTheLoadMember) {
    struct Case {
        const char *json;
        const char *grade; // "(absent)": no tag
    } cases[] = {
        {R"({"servers": {}, "load": {"grade": "D", "rpm": 150}})", "D"},
        {R"({"servers": {}, "load": {"grade": "A+"}})", "A+"},
        {R"({"servers": {}, "load": {"error": "The download address answered with HTTP 404."}})",
         "(absent)"},
        {R"({"servers": {}, "load": {"grade": "Z\n"}})", "(absent)"},
        {R"({"servers": {}})", "(absent)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tag(zudiag_net_tags_of_text(c.json), "net.bufferbloat"), c.grade) << c.json;
    }
}

// The name must be exactly "ping" or "socket": a capital letter, trailing text or a number gives
// null, as does a missing member.
TEST(NetTags, DriverAsTracertJsonNamesIt) {
    struct Case {
        const char *json;
        const char *driver; // null: no tag
    } cases[] = {
        {R"({"driver":"ping","servers":{}})", "ping"},
        {R"({"driver":"socket","servers":{}})", "socket"},
        {R"({"servers":{}})", nullptr},
        {R"({"driver":"Ping"})", nullptr},
        {R"({"driver":"socket; rm"})", nullptr},
        {R"({"driver":7})", nullptr},
    };
    for (const Case &c : cases) {
        // The rows that expect null need to be valid JSON: a failed parse would hand over a null
        // document, which gives null as well and would hide a wrongly accepted name.
        cJSON *tracert = cJSON_Parse(c.json);
        const char *driver = zudiag_net_driver_of(tracert);
        if (c.driver == nullptr) {
            EXPECT_EQ(driver, nullptr) << c.json;
        } else {
            EXPECT_STREQ(driver, c.driver) << c.json;
        }
        // Freed last, so the returned name is compared while the document it was read from still
        // exists.
        cJSON_Delete(tracert);
    }
    EXPECT_EQ(zudiag_net_driver_of(nullptr), nullptr);
}
