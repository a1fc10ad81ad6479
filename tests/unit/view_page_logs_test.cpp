// The logs on the page: a line too long for its log's share is shown by its
// newest end, which begins at a character as the decoder tells them apart,
// and is the longest such end that fits the share and its HTML budget.
#include "viewer/view_page_logs.h"

#include "frame/utf8_text.h"
#include "viewer/view_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string repeated(const std::string &piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; i++) {
        text += piece;
    }
    return text;
}

std::string line_html(std::string_view bytes) {
    std::string html;
    zudiag_view_html_append(html, bytes, true);
    return html;
}

TEST(ViewPageLogs, ALineTooLongForItsShareShowsItsNewestEndFromACharacter) {
    const std::string lines[] = {
        repeated("a\xE2\x82\xAC\xF0\x9D\x84\x9E\xC3\xA9", 300),
        // Bytes that begin no character are each one of their own.
        repeated("\xF0\x9D\x84\x9E\x80\x80x", 300),
        repeated("\xE2\x82z\xFF", 300),
    };
    constexpr size_t kShare = 64; // bytes of the log shown; its HTML within four times that
    for (const std::string &line : lines) {
        zudiag_view_report r;
        zudiag_view_log log;
        log.member = "game_logs/Player.log";
        log.tail = line + "\n";
        log.size = log.tail.size();
        log.whole = true;
        r.logs.push_back(log);
        std::string out;
        std::vector<zudiag_view_flagged_lines> flagged;
        zudiag_view_render_logs(out, r, 1, kShare, &flagged);
        EXPECT_NE(out.find("The first line shown begins before what is shown."), std::string::npos);
        const size_t pre = out.find("<pre class=\"log\"><i>1 </i>");
        ASSERT_NE(pre, std::string::npos) << out;
        const size_t from = pre + std::string("<pre class=\"log\"><i>1 </i>").size();
        const std::string shown = out.substr(from, out.find("\n</pre>", from) - from);
        // The line's number, its end and the line end within the HTML budget.
        const size_t budget = kShare * ZUDIAG_VIEW_LOG_HTML_FACTOR;
        EXPECT_LE(9 + shown.size() + 1, budget);
        // The end of the line from a character on, within the newest kShare bytes of
        // the log, and the longest such end whose HTML fits.
        const size_t least = log.tail.size() - kShare;
        size_t start = line.size() + 1;
        for (size_t k = least; k <= line.size(); k++) {
            if (zudiag_utf8_cut(line, k) == k && line_html(line.substr(k)) == shown) {
                start = k;
                break;
            }
        }
        ASSERT_LE(start, line.size()) << "not an end of the line from a character: " << shown;
        for (size_t k = start; k-- > least;) {
            if (zudiag_utf8_cut(line, k) == k) {
                EXPECT_GT(9 + line_html(line.substr(k)).size() + 1, budget)
                    << "a longer end from the character at " << k << " fits as well";
                break;
            }
        }
    }
}

} // namespace
