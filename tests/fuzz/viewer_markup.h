// The check that a page of the viewer holds no markup made from report data:
// every tag is one the page itself writes (numbers aside), every attribute
// value is one of its constants, elements nest and close as written, text
// holds no markup character, no entity
// but the five it writes and no raw control, bidirectional or invisible
// formatting character, and each mark holds only a mark's text. Shared by
// the fuzz harness (tests/fuzz/viewer_fuzz.cpp) and the page's unit tests.
#pragma once

#include "frame/utf8_text.h"
#include "viewer/view_text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Every tag the page writes, with each run of digits written as 0 and the
// style's hash as H.
constexpr std::string_view kViewerTags[] = {
    "<!DOCTYPE html>",
    "<html lang=\"en\">",
    "<head>",
    "</head>",
    "<body>",
    "</body>",
    "</html>",
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
    "'sha0-H'; base-uri 'none'; form-action 'none'\">",
    "<meta charset=\"utf-0\">",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=0\">",
    "<meta name=\"referrer\" content=\"no-referrer\">",
    "<title>",
    "</title>",
    "<style>",
    "</style>",
    "<header>",
    "</header>",
    "<main>",
    "</main>",
    "<h0>",
    "</h0>",
    "<section class=\"report\" id=\"report-0\">",
    "<section class=\"comparison\">",
    "</section>",
    "<div class=\"problems\">",
    "<div class=\"tamper\">",
    "<div class=\"host\">",
    "<div class=\"families\">",
    "<div class=\"family\">",
    "<div class=\"route\">",
    "</div>",
    "<p>",
    "<p class=\"note\">",
    "<p class=\"none\">",
    "<p class=\"ok\">",
    "<p class=\"bad\">",
    "<p class=\"verdict ok\">",
    "<p class=\"verdict bad\">",
    "<p class=\"verdict none\">",
    "<p class=\"verdict mid\">",
    "</p>",
    "<b>",
    "</b>",
    "<br>",
    "<ul>",
    "</ul>",
    "<li>",
    "<li class=\"bad\">",
    "</li>",
    "<span class=\"mono\">",
    "<span class=\"none\">",
    "<span class=\"note\">",
    "<span class=\"ok\">",
    "<span class=\"bad\">",
    "<span class=\"mid\">",
    "<span class=\"m\">",
    "<span class=\"error\" id=\"r0-l0-n0\">",
    "<span class=\"fatal\" id=\"r0-l0-n0\">",
    "</span>",
    "<i>",
    "</i>",
    "<table>",
    "<table class=\"facts\">",
    "<table class=\"hops\">",
    "<table class=\"manifest\">",
    "</table>",
    "<thead>",
    "</thead>",
    "<tbody>",
    "</tbody>",
    "<tr>",
    "<tr class=\"gap\">",
    "<tr class=\"stop\">",
    "</tr>",
    "<th>",
    "<th class=\"n\">",
    "<th class=\"mono\">",
    "</th>",
    "<td>",
    "<td class=\"n\">",
    "<td class=\"n bad\">",
    "<td class=\"n mid\">",
    "<td class=\"mono\">",
    "<td class=\"flag\">",
    "</td>",
    "<details>",
    "<details open>",
    "</details>",
    "<summary>",
    "<summary class=\"verdict ok\">",
    "<summary class=\"verdict bad\">",
    "<summary class=\"verdict none\">",
    "<summary class=\"verdict mid\">",
    "</summary>",
    "<pre class=\"ticket\">",
    "<pre class=\"log\">",
    "</pre>",
    "<a href=\"#report-0\">",
    "<a href=\"#r0-l0-n0\">",
    "</a>",
    "<svg class=\"bar\" width=\"0\" height=\"0\" viewBox=\"0 0 0 0\">",
    "<rect width=\"0\" height=\"0\">",
    "</rect>",
    "</svg>",
    // The destination's round trips (view_quality.cpp).
    "<svg class=\"series\" width=\"0\" height=\"0\" viewBox=\"0 0 0 0\">",
    "<rect x=\"0\" y=\"0\" width=\"0\" height=\"0\" fill=\"none\" stroke=\"#0\" "
    "stroke-width=\"0\">",
    "<rect x=\"0\" y=\"0\" width=\"0\" height=\"0\" fill=\"#c0\">",
    "<line x0=\"0\" y0=\"0\" x0=\"0\" y0=\"0\" stroke=\"#0e0e0\" stroke-width=\"0\">",
    "</line>",
    "<circle cx=\"0\" cy=\"0\" r=\"0\" fill=\"#0e0e0\">",
    // A second of delay spikes: its point and its mark under the chart.
    "<circle cx=\"0\" cy=\"0\" r=\"0\" fill=\"#e0\">",
    "<rect x=\"0\" y=\"0\" width=\"0\" height=\"0\" fill=\"#e0\">",
    "</circle>",
};

// A tag with its numbers and the style hash made uniform.
inline std::string viewer_tag_shape(std::string_view tag) {
    // The shape is used for comparison only: numbers lose their value and length, so nothing here
    // bounds them. For the chart, check_chart in viewer_fuzz.cpp does that, holding its whole
    // numbers to 6000.
    std::string shape;
    // The loop has no step of its own; each branch moves i on by at least one byte, which is what
    // ends it.
    for (size_t i = 0; i < tag.size();) {
        // This test must come before the digit test. Otherwise "sha256-" would turn into "sha0-"
        // and the letters of the hash would be copied, so the policy tag would differ with every
        // change of the style.
        if (tag.substr(i, 7) == "sha256-") {
            shape += "sha0-H";
            i += 7;
            // These are the characters of base64. The run ends at the quote that closes the hash,
            // which is copied like any other character.
            while (i < tag.size() && (std::isalnum((unsigned char)tag[i]) || tag[i] == '+' ||
                                      tag[i] == '/' || tag[i] == '=')) {
                i++;
            }
        } else if (std::isdigit((unsigned char)tag[i])) {
            // A whole run gives one 0, so id="r1-l20-n300" becomes id="r0-l0-n0". Signs and points
            // are copied as they are: width="1.5" becomes width="0.0", which no listed tag has.
            shape += '0';
            while (i < tag.size() && std::isdigit((unsigned char)tag[i])) {
                i++;
            }
        } else {
            shape += tag[i++];
        }
    }
    return shape;
}

// Whether text is what a mark holds: a control's name, "U+XXXX", "\xHH",
// each alone or with a count ("NUL × 12"), or "… N more bytes".
inline bool viewer_mark_text(std::string_view text) {
    constexpr std::string_view kTimes = " \xC3\x97 ";
    // The count is taken off first, so that the forms below see the bare text: "NUL × 12" leaves
    // "NUL". The search finds the first separator, so in "NUL × 1 × 2" the count is "1 × 2" and is
    // refused for its non-digits.
    if (size_t times = text.find(kTimes); times != std::string_view::npos) {
        std::string_view count = text.substr(times + kTimes.size());
        if (count.empty() || !std::all_of(count.begin(), count.end(),
                                          [](char c) { return std::isdigit((unsigned char)c); })) {
            return false;
        }
        text = text.substr(0, times);
    }
    constexpr std::string_view kNames[] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "TAB", "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",  "DEL"};
    if (std::find(std::begin(kNames), std::end(kNames), text) != std::end(kNames)) {
        return true;
    }
    // Only upper-case digits count. The test for empty is needed because all_of is true of an
    // empty range.
    auto hex = [](std::string_view digits) {
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit((unsigned char)c) || (c >= 'A' && c <= 'F');
        });
    };
    // A size of 6 to 8 means 4 to 6 hex digits after the prefix, as in "U+200B". The size is
    // tested before substr(2), which would throw on a text shorter than two bytes.
    if (text.substr(0, 2) == "U+" && text.size() >= 6 && text.size() <= 8 && hex(text.substr(2))) {
        return true;
    }
    if (text.substr(0, 2) == "\\x" && text.size() == 4 && hex(text.substr(2))) {
        return true;
    }
    constexpr std::string_view kMore = "\xE2\x80\xA6 ";
    constexpr std::string_view kBytes = " more bytes";
    // Strictly greater leaves room for at least one digit, keeps the two fixed parts from
    // overlapping and keeps the subtraction below from wrapping. In "… 5 more bytes" they take 4
    // and 11 bytes of 16, and the count is the one byte between.
    if (text.substr(0, kMore.size()) == kMore && text.size() > kMore.size() + kBytes.size() &&
        text.substr(text.size() - kBytes.size()) == kBytes) {
        std::string_view count =
            text.substr(kMore.size(), text.size() - kMore.size() - kBytes.size());
        return std::all_of(count.begin(), count.end(),
                           [](char c) { return std::isdigit((unsigned char)c); });
    }
    return false;
}

// "" when the page holds only its own markup, otherwise what is wrong.
inline std::string viewer_markup_problem(std::string_view page, std::string_view style) {
    constexpr std::string_view kStart = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
                                        "<meta http-equiv=\"Content-Security-Policy\"";
    // A policy in a meta element governs only what follows it, so it has to be the first thing in
    // the head. A page shorter than this opening fails here too.
    if (page.substr(0, kStart.size()) != kStart) {
        return "the page does not open with its policy";
    }
    constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
    std::vector<std::string> open; // element names, outermost first
    size_t at = 0;
    while (at < page.size()) {
        char c = page[at];
        if (c == '<') {
            size_t end = page.find('>', at);
            if (end == std::string_view::npos) {
                return "a tag without its end";
            }
            std::string_view tag = page.substr(at, end + 1 - at);
            // Built on the first call and kept. The views in it point into kViewerTags, which
            // lives as long as the program.
            static const std::unordered_set<std::string_view> kKnown(std::begin(kViewerTags),
                                                                     std::end(kViewerTags));
            if (kKnown.count(viewer_tag_shape(tag)) == 0) {
                return "markup the page does not write: " + std::string(tag.substr(0, 200));
            }
            at = end + 1;
            // The name comes from the tag as written, not from its shape, so an h2 closed by
            // "</h3>" is still caught although both have the shape of h0. For "<td class="n">" the
            // space is at 3 and the name is the two bytes "td"; a closing tag keeps its slash.
            std::string element(tag.substr(1, tag.find_first_of(" >") - 1));
            if (element[0] == '/') {
                if (open.empty() || open.back() != element.substr(1)) {
                    return "an element closed that is not open: " + std::string(tag);
                }
                // These three have no closing tag. The drawing elements, such as rect and circle,
                // are written with one and are therefore tracked.
                open.pop_back();
            } else if (element != "!DOCTYPE" && element != "meta" && element != "br") {
                open.push_back(element);
            }
            if (tag == "<style>") {
                // CSS may hold characters that the text rules below refuse, so it is compared as a
                // whole and skipped. The second substr runs only after the first has matched,
                // which keeps its start within the page.
                if (page.substr(at, style.size()) != style ||
                    page.substr(at + style.size(), 8) != "</style>") {
                    return "the style is not the page's own";
                }
                at += style.size();
            } else if (tag == "<span class=\"m\">") {
                // An empty mark fails too, since viewer_mark_text accepts no empty text. The
                // position then moves to the closing tag, which the next round takes off the
                // stack.
                size_t close = page.find("</span>", at);
                if (close == std::string_view::npos ||
                    !viewer_mark_text(page.substr(at, close - at))) {
                    return "a mark that holds more than a mark: " +
                           std::string(page.substr(at, 100));
                }
                at = close;
            }
            continue;
        }
        // Line breaks may stand between the doctype and the html element and after its end.
        if (open.empty() && c != '\n') {
            return "text outside the page's elements";
        }
        // HTML allows quotes in text, but this page writes them as entities, so a raw one means
        // that some text was not escaped.
        if (c == '>' || c == '"' || c == '\'') {
            return "a markup character in text: " + std::string(page.substr(at, 60));
        }
        if (c == '&') {
            bool known = false;
            for (std::string_view entity : kEntities) {
                known = known || page.substr(at, entity.size()) == entity;
            }
            if (!known) {
                return "an entity the page does not write: " + std::string(page.substr(at, 12));
            }
            // Only the ampersand is stepped over; the rest of the entity, such as "amp;", passes
            // as plain text in the next rounds.
            at++;
            continue;
        }
        uint32_t cp = 0;
        size_t length = zudiag_utf8_next(page.substr(at), &cp);
        if (length == 0) {
            return "a byte that is not UTF-8 in text";
        }
        // Line breaks and tabs may stand raw in text, whatever zudiag_view_is_marked says of them.
        if (zudiag_view_is_marked(cp) && cp != '\n' && cp != '\t') {
            return "a raw control or formatting character in text";
        }
        at += length;
    }
    // The name given is that of the innermost element still open.
    return open.empty() ? "" : "an element left open: " + open.back();
}
