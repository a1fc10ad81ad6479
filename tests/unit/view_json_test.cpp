// A report's JSON read leniently: what JSON does not know read as written
// and marked, the last of repeated keys, numbers checked before they are
// believed, and JSON that cannot be read named while the rest is shown.
#include "viewer/view_json.h"
#include "viewer/view_reader.h"

#include "support/view_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// JSON that breaks off midway marks the report damaged, while JSON of the wrong shape is named
// with a different message. Both go into the problems, and the other members are still read.
TEST(ViewJson, JsonThatCannotBeReadIsNamedAndTheRestStillShown) {
    // The indices below depend on the order the fixture returns: 0 is tracert.json, 3 is
    // quendaldiagtool_errors.json and 4 is system.json, as the expected messages show. Reordering
    // the fixture would break other members than the ones named here.
    std::vector<QdtTarMember> members = qdt_program_members(true);
    members[0].data = "{\"servers\": {\"a\": ";
    members[3].data = "[1, 2";
    zudiag_view_report r = qdt_read_report(qdt_make_tar(members));
    EXPECT_TRUE(r.damaged);
    std::string problems = qdt_joined(r.problems);
    EXPECT_NE(problems.find("tracert.json cannot be read: it is not valid JSON"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("quendaldiagtool_errors.json cannot be read"), std::string::npos);
    EXPECT_FALSE(r.has_tracert);
    // The three logs and system.json are intact, so two unreadable members must not stop the
    // reading of the others.
    EXPECT_EQ(r.logs.size(), 3u);
    EXPECT_TRUE(r.has_system);

    members = qdt_program_members(true);
    // Both texts are valid JSON, so they pass the parser and fail only at the check of their
    // shape: a list has no "servers" member, and a bare string is no object.
    members[0].data = "[\"servers\"]";
    members[4].data = "\"just a text\"";
    r = qdt_read_report(qdt_make_tar(members));
    problems = qdt_joined(r.problems);
    EXPECT_NE(problems.find("tracert.json has no \"servers\" object"), std::string::npos);
    EXPECT_NE(problems.find("system.json is not a JSON object"), std::string::npos);
}
TEST(ViewJson, NumbersAreCheckedAndWhatJsonDoesNotKnowIsReadAsWritten) {
    // NaN is not JSON: the whole document used to be unreadable.
    const std::string tracert =
        R"({"servers":{"game.example.invalid":{"addresses":[{"ip":"192.0.2.7","family":"ipv4"}],)"
        R"("192.0.2.7":{"traceroute":[)"
        R"({"ttl":1,"ip":"10.0.0.1","roundtrip_millis":1e300},)"
        R"({"ttl":"?","ip":"10.0.0.2","roundtrip_millis":"<style>"},)"
        R"({"ttl":-3,"ip":"10.0.0.3","roundtrip_millis":NaN},)"
        R"({"ttl":4,"ip":"10.0.0.4","roundtrip_millis":-Infinity},)"
        R"({"ttl":5,"ip":"*","ip":"192.0.2.7","roundtrip_millis":20}]}},)"
        R"("other.example.invalid":{"addresses":[]}}})";
    zudiag_view_report r = qdt_read_report(qdt_make_tar({{"tracert.json", tracert}}));
    EXPECT_TRUE(r.has_tracert) << qdt_joined(r.problems);
    ASSERT_EQ(r.hosts.size(), 2u) << "the rest is read";
    const zudiag_view_route &route = r.hosts[0].routes.at(0);
    ASSERT_EQ(route.hops.size(), 5u);
    // A text is filled only when its number was refused; for a valid number it stays empty.
    struct Case {
        bool ttl_valid;
        std::string ttl_text;
        bool millis_valid;
        std::string millis_text;
    };
    // 1e300 is proper JSON but out of range, so it is refused and kept as 1e+300. Strings keep
    // their quotes in the text, which tells the string "?" from a bare word such as NaN.
    const Case cases[] = {{true, "", false, "1e+300"},
                          {false, "\"?\"", false, "\"<style>\""},
                          {false, "-3", false, "NaN"},
                          {true, "", false, "-Infinity"},
                          {true, "", true, ""}};
    for (size_t i = 0; i < 5; i++) {
        const zudiag_view_hop &hop = route.hops[i];
        EXPECT_EQ(hop.ttl_valid, cases[i].ttl_valid) << i;
        EXPECT_EQ(hop.ttl_text, cases[i].ttl_text) << i;
        EXPECT_EQ(hop.millis_valid, cases[i].millis_valid) << i;
        EXPECT_EQ(hop.millis_text, cases[i].millis_text) << i;
    }
    // Two of the five ttl values, "?" and -3, were refused, so the hops cannot be numbered
    // throughout.
    EXPECT_TRUE(route.numbering_bad);
    // Repeated keys: the last counts, as in Python and jq, and it is said.
    EXPECT_EQ(route.hops[4].ip, "192.0.2.7");
    EXPECT_EQ(route.hops[4].millis, 20);
    const std::string problems = qdt_joined(r.problems);
    // The count is 2 for NaN and -Infinity. The refused 1e300, -3 and quoted strings are legal
    // JSON and do not add to it.
    EXPECT_NE(problems.find("tracert.json holds 2 values that JSON does not know (the first: "
                            "NaN): each is shown as written, marked invalid"),
              std::string::npos)
        << problems;
    EXPECT_NE(problems.find("tracert.json repeats 1 key within one object (the first: \"ip\"): "
                            "the last of each is read"),
              std::string::npos)
        << problems;
    // Unknown words and repeated keys are noted as problems but do not make the report damaged,
    // unlike the broken JSON of the first test.
    EXPECT_FALSE(r.damaged);
}

} // namespace

namespace {

TEST(ViewJson, WhatJsonDoesNotKnowIsMarkedAndRepeatedKeysLeaveTheLast) {
    struct Case {
        const char *text;
        const char *read; // printed back, marks as \ufdd0
        size_t literals;
        size_t duplicates;
        const char *first;
    };
    // The bytes EF B7 90 are U+FDD0 in UTF-8, put before each word JSON does not know. The
    // literals are split before 0x10 and 1e because a hex escape in C++ takes in the hex digits
    // that follow it, so \x90 joined to 0 would be another escape.
    const Case cases[] = {
        {R"({"a": 1.5e3, "b": [true, null, -0]})", R"({"a":1500,"b":[true,null,-0]})", 0, 0, ""},
        {"[NaN, -Infinity, 0x10, 1e]",
         "[\"\xEF\xB7\x90NaN\",\"\xEF\xB7\x90-Infinity\","
         "\"\xEF\xB7\x90"
         "0x10\",\"\xEF\xB7\x90"
         "1e\"]",
         4, 0, "NaN"},
        // Words inside strings stay as they are, escaped quotes included.
        {R"({"s": "NaN \" Infinity", "n": nan})",
         "{\"s\":\"NaN \\\" Infinity\",\"n\":\"\xEF\xB7\x90nan\"}", 1, 0, "nan"},
        {R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})", R"({"b":{"c":2},"a":3})", 0, 2, "a"},
    };
    for (const Case &c : cases) {
        std::string why;
        zudiag_view_json_notes notes;
        zudiag_json_ptr root = zudiag_view_parse_json(c.text, &why, &notes);
        ASSERT_NE(root, nullptr) << c.text << ": " << why;
        char *printed = cJSON_PrintUnformatted(root.get());
        EXPECT_EQ(std::string(printed), c.read) << c.text;
        // cJSON allocates the printed text, and the caller must release it with cJSON_free. The
        // comparison above works on a std::string copy.
        cJSON_free(printed);
        EXPECT_EQ(notes.literals, c.literals) << c.text;
        // Repeats are counted over nested objects too: in the last row "a" in the root and "c"
        // inside "b" make 2. The earlier "a" is dropped, so "b" is printed before the "a" that
        // remains.
        EXPECT_EQ(notes.duplicates, c.duplicates) << c.text;
        // No row has both kinds, so one column serves for both. With neither, first_duplicate must
        // be empty.
        EXPECT_EQ(notes.literals != 0 ? notes.first_literal : notes.first_duplicate, c.first);
    }
    std::string why;
    // The notes argument may be left out. Bytes count from 0: the brace that closes the object
    // while the list is still open is byte 11.
    EXPECT_EQ(zudiag_view_parse_json("{\"a\": [1, 2}", &why), nullptr);
    EXPECT_EQ(why, "it is not valid JSON (reading stopped at byte 11)");
    // One byte over the limit is enough. The reason given is the size and not invalid JSON,
    // although blanks alone would not parse either.
    EXPECT_EQ(zudiag_view_parse_json(std::string(ZUDIAG_VIEW_JSON_MAX + 1, ' '), &why), nullptr);
    EXPECT_EQ(why, "it is larger than 1.0 MiB");
}

TEST(ViewJson, ValuesAreShownAsWrittenAndNumbersCheckedBeforeTheyAreBelieved) {
    std::string why;
    zudiag_json_ptr root(zudiag_view_parse_json(
        R"({"whole": 17179869184, "half": 0.5, "big": 1e300, "text": "<b>", "word": NaN,
            "list": [1, "x"], "no": false})",
        &why));
    ASSERT_NE(root, nullptr) << why;
    auto text = [&root](const char *name) {
        return zudiag_view_json_text(zudiag_view_json_member(root.get(), name), 8);
    };
    // A whole number beyond 32 bits is written with all its digits and no exponent.
    EXPECT_EQ(text("whole"), "17179869184");
    EXPECT_EQ(text("half"), "0.5");
    // This text has 17 significant digits, while the raw text of the checked number below gives
    // the same member as 1e+300.
    EXPECT_EQ(text("big"), "1.0000000000000001e+300");
    EXPECT_EQ(text("text"), "<b>");
    // The mark put before the word in the parsed tree is taken off again for showing.
    EXPECT_EQ(text("word"), "NaN");
    EXPECT_EQ(text("list"), "[1,\"x\"]");
    EXPECT_EQ(text("no"), "false");
    EXPECT_EQ(text("absent"), "");
    // cJSON_GetObjectItem ignores letter case, so a lookup built on it would find "whole" here.
    EXPECT_EQ(zudiag_view_json_member(root.get(), "WHOLE"), nullptr) << "letter case counts";

    struct Case {
        const char *name;
        bool whole;
        bool valid;
        double value;
        const char *raw;
    };
    // The range passed below is 0 to 1e6. So 0.5 is accepted until a whole number is asked for,
    // and 1e300 fails on range alone.
    const Case cases[] = {
        {"half", false, true, 0.5, ""},       {"half", true, false, NAN, "0.5"},
        {"big", false, false, NAN, "1e+300"}, {"text", false, false, NAN, "\"<b>\""},
        {"word", false, false, NAN, "NaN"},   {"list", false, false, NAN, "[1,\"x\"]"},
    };
    for (const Case &c : cases) {
        // Starting from 0 shows that a refused number really sets the value to NaN and does not
        // just leave it alone.
        double value = 0;
        std::string raw;
        EXPECT_EQ(zudiag_view_checked_number(zudiag_view_json_member(root.get(), c.name), 0, 1e6,
                                             c.whole, &value, &raw),
                  c.valid)
            << c.name;
        EXPECT_EQ(raw, c.raw) << c.name;
        if (c.valid) {
            EXPECT_EQ(value, c.value);
        } else {
            // NaN equals nothing, itself included, so the value column cannot be compared for
            // refused rows.
            EXPECT_TRUE(std::isnan(value)) << c.name;
        }
    }
}

} // namespace
