// What the player's program tells the player: the "HTTP error:" lines, the
// plain words for a failed upload, the closing lines of each way a run ends,
// the lines for kept reports and the IDs on standard output. The records are
// made here as delivery and the sender return them; no dialog is shown
// (-silent).
#include "frame/progress.h"
#include "frame/runtime_args.h"
#include "programs/tool_telling.h"
#include "report/delivery.h"
#include "report/sender.h"
#include "report/upload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *const kId = "0123456789abcdef0123456789abcdef";

zudiag_runtime_args silent_options() {
    zudiag_runtime_args options;
    options.silent = 1;
    return options;
}

// Status 0 stands for no HTTP answer, with result saying why. All other fields stay zero, so a
// case sets the late or stopped marks on what it gets back.
zudiag_upload_outcome answered(long status, CURLcode result = CURLE_OK) {
    zudiag_upload_outcome upload{};
    upload.attempted = true;
    upload.status = status;
    upload.result = result;
    return upload;
}

// lateCancel is copied from the upload, so a case must set cancelledLate before calling this, or
// the two marks disagree. end and exit_status are taken as given: nothing here checks that they
// fit the upload.
zudiag_own_delivery own(zudiag_own_end end, zudiag_upload_outcome upload, int exit_status = 0) {
    zudiag_own_delivery own;
    own.end = end;
    own.upload = upload;
    own.lateCancel = upload.cancelledLate;
    own.exitStatus = exit_status;
    return own;
}

// Standard output and error while f runs.
template <typename F> std::pair<std::string, std::string> told(F f) {
    // Both captures must be ended before the next call, as gtest allows one capture of each stream
    // at a time. The pair's first is standard output and its second standard error, so the tests
    // below pick the stream with .first or .second.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
}

} // namespace

// An HTTP status's exit status (delivery's table) and the "HTTP error:" line
// the teller gives it.
std::pair<int, std::string> code_and_line(long status) {
    testing::internal::CaptureStderr();
    zudiag_tell_http_error(status);
    // Braces evaluate from left to right, so the code is worked out while standard error is still
    // captured; a line printed by zudiag_http_exit_code would show in the compared text as well.
    return {zudiag_http_exit_code(status), testing::internal::GetCapturedStderr()};
}

// The listed statuses take the exit statuses from 194 up, one each in ascending order: 404 is the
// 26th, so it gives 194 + 25 = 219. The 61 entries end with 511 at 254, and 255 is left for a
// status that is not in the table. A status added in the middle would shift all later codes, which
// the fixed numbers in cases would catch.
TEST(HttpExitCode, WholeTableAndEdges) {
    const long statuses[] = {100, 101, 102, 103, 201, 202, 203, 204, 205, 206, 207, 208, 226,
                             300, 301, 302, 303, 304, 305, 307, 308, 400, 401, 402, 403, 404,
                             405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
                             418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501,
                             502, 503, 504, 505, 506, 507, 508, 510, 511};
    int expected = 194;
    for (long status : statuses) {
        EXPECT_EQ(code_and_line(status),
                  std::make_pair(expected, "HTTP error: " + std::to_string(status) + "\n"))
            << status;
        expected++;
    }
    EXPECT_EQ(expected, 255);

    // 250 is given both for HTTP 506 and for no answer at all, so the exit status alone cannot
    // tell them apart; the printed line does. The rows with 255 are numbers in the gaps of the
    // table, past its end or negative, and their line still names the number.
    struct Case {
        long status;
        int code;
    } cases[] = {{100, 194}, {511, 254}, {404, 219}, {302, 209}, {429, 241}, {413, 228}, {500, 244},
                 {201, 198}, {226, 206}, {506, 250}, {509, 255}, {999, 255}, {-1, 255},  {199, 255},
                 {306, 255}, {419, 255}, {420, 255}, {427, 255}, {430, 255}, {600, 255}};
    for (const auto &c : cases) {
        EXPECT_EQ(code_and_line(c.status),
                  std::make_pair(c.code, "HTTP error: " + std::to_string(c.status) + "\n"))
            << c.status;
    }

    // 200 is the success: exit status 0 and no line.
    EXPECT_EQ(code_and_line(200), std::make_pair(0, std::string()));
    EXPECT_EQ(code_and_line(0),
              std::make_pair(250, std::string("HTTP error: no response (code 0)\n")));
}

// The words are chosen from three fields. With an HTTP status the status decides: 408, 413 and 429
// have their own text, 400 and 511 show the general ones for a refusal and for server trouble, and
// 302 is only named. Without a status curl's result decides, and CURLE_ABORTED_BY_CALLBACK needs
// stopped to tell a slow upload from a late answer. A result without words of its own, such as
// CURLE_OUT_OF_MEMORY, gets curl's description.
TEST(ToolTelling, FailuresInPlainWords) {
    struct Case {
        long status;
        CURLcode result;
        zudiag_upload_stop stopped;
        const char *text;
    } cases[] = {
        {0, CURLE_COULDNT_RESOLVE_HOST, ZUDIAG_UPLOAD_GOING,
         "the server's name could not be looked up; check the internet connection"},
        {0, CURLE_COULDNT_CONNECT, ZUDIAG_UPLOAD_GOING,
         "the server could not be reached; check the internet connection"},
        {0, CURLE_OPERATION_TIMEDOUT, ZUDIAG_UPLOAD_GOING,
         "the connection to the server timed out"},
        {0, CURLE_PEER_FAILED_VERIFICATION, ZUDIAG_UPLOAD_GOING,
         "the server's certificate could not be verified; check that the computer's date and "
         "time are right"},
        {0, CURLE_SSL_CONNECT_ERROR, ZUDIAG_UPLOAD_GOING,
         "a secure connection to the server could not be set up"},
        {0, CURLE_RECV_ERROR, ZUDIAG_UPLOAD_GOING, "the connection to the server broke off"},
        {0, CURLE_ABORTED_BY_CALLBACK, ZUDIAG_UPLOAD_STALLED,
         "the server took less than 1 KiB/s of it for 30 s"},
        {0, CURLE_ABORTED_BY_CALLBACK, ZUDIAG_UPLOAD_ANSWER_LATE,
         "the server did not answer within 60 s"},
        {0, CURLE_OUT_OF_MEMORY, ZUDIAG_UPLOAD_GOING, "the upload failed: Out of memory"},
        {408, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server timed out waiting for it (HTTP 408)"},
        {413, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server refused it as too large (HTTP 413)"},
        {429, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server is busy (HTTP 429)"},
        {511, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server had a problem (HTTP 511)"},
        {400, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server refused it (HTTP 400)"},
        {302, CURLE_OK, ZUDIAG_UPLOAD_GOING, "the server answered HTTP 302"},
    };
    for (const Case &c : cases) {
        zudiag_upload_outcome upload = answered(c.status, c.result);
        upload.stopped = c.stopped;
        // The words have no capital and no full stop, as the closing lines set them inside a
        // sentence.
        EXPECT_EQ(zudiag_upload_failure_words(upload), c.text);
    }
    // An upload that could not even be set up.
    EXPECT_EQ(zudiag_upload_failure_words(zudiag_upload_outcome{}), "no answer from the server");
}

TEST(ToolTelling, ClosingLineOfTheRunsOwnUpload) {
    const std::string id(kId);
    const std::string path = "/state/QuendalDiagTool/unsent/" + id + ".envelope";
    const std::string sent =
        "The report was sent. Its ID is " + id + ": give it to support staff.\n";
    // kept is the text for failures worth another attempt, here 408, 429, 503 and no answer, and
    // must name the file. refused is for 400, 413 and 201, where no file is kept, so it sends the
    // player to support staff instead.
    auto kept = [&](const std::string &reason) {
        return "The report could not be sent: " + reason + ". It is kept in " + path +
               " and will be sent the next time this tool runs. Its ID is " + id + ".\n";
    };
    auto refused = [&](const std::string &reason) {
        return "The report could not be sent: " + reason +
               ". It is not kept, as sending it again would not help. Its ID is " + id +
               ": tell support staff that it could not be sent.\n";
    };
    const std::string on_its_way = "The report was already on its way when Cancel came, ";
    // A late Cancel changes what a failure leads to: a 503 is kept for the next run in an ordinary
    // case, but given up in the late one, so that closing line promises no later attempt.
    zudiag_upload_outcome late_200 = answered(200);
    late_200.cancelledLate = true;
    zudiag_upload_outcome late_taken = answered(0, CURLE_ABORTED_BY_CALLBACK);
    late_taken.cancelledLate = true;
    // takenWhole marks a report that went out completely without an answer. Its status is 0, as
    // for a lost connection, yet the taken_unanswered rows expect no HTTP error line, since the
    // report did reach the server.
    late_taken.takenWhole = true;
    zudiag_upload_outcome late_503 = answered(503);
    late_503.cancelledLate = true;
    zudiag_upload_outcome late_broken = answered(0, CURLE_RECV_ERROR);
    late_broken.cancelledLate = true;
    using end = zudiag_own_end;
    struct Case {
        zudiag_own_delivery own;
        std::string stderr_text;
    } cases[] = {
        {own(end::delivered, answered(200)), sent},
        {own(end::kept, zudiag_upload_outcome{}, 250),
         "HTTP error: no response (code 0)\n" + kept("no answer from the server")},
        {own(end::kept, answered(408), 223),
         "HTTP error: 408\n" + kept("the server timed out waiting for it (HTTP 408)")},
        {own(end::kept, answered(429), 241),
         "HTTP error: 429\n" + kept("the server is busy (HTTP 429)")},
        {own(end::kept, answered(503), 247),
         "HTTP error: 503\n" + kept("the server had a problem (HTTP 503)")},
        {own(end::not_worth_keeping, answered(400), 215),
         "HTTP error: 400\n" + refused("the server refused it (HTTP 400)")},
        {own(end::not_worth_keeping, answered(413), 228),
         "HTTP error: 413\n" + refused("the server refused it as too large (HTTP 413)")},
        {own(end::not_worth_keeping, answered(201), 198),
         "HTTP error: 201\n" + refused("the server answered HTTP 201")},
        {own(end::taken_unanswered, answered(0, CURLE_ABORTED_BY_CALLBACK)),
         "The report reached the server, which did not confirm it; it is not kept to be sent "
         "again. Its ID is " +
             id + ": give it to support staff.\n"},
        {own(end::delivered, late_200),
         on_its_way + "and it was sent. Its ID is " + id + ": give it to support staff.\n"},
        {own(end::taken_unanswered, late_taken),
         on_its_way +
             "and it reached the server, which did not confirm it; it is not kept to be sent "
             "again. Its ID is " +
             id + ": give it to support staff.\n"},
        {own(end::given_up, late_503, 247),
         "HTTP error: 503\n" + on_its_way +
             "but it could not be sent: the server had a problem (HTTP 503). It is not kept. Its "
             "ID is " +
             id + ": tell support staff that it could not be sent.\n"},
        {own(end::given_up, late_broken, 250),
         "HTTP error: no response (code 0)\n" + on_its_way +
             "but it could not be sent: the connection to the server broke off. It is not kept. "
             "Its ID is " +
             id + ": tell support staff that it could not be sent.\n"},
    };
    // Not const, as the path is filled in here: of the ends in this table only kept names a file,
    // and own() does not set one.
    for (Case &c : cases) {
        SCOPED_TRACE(c.stderr_text);
        if (c.own.end == end::kept) {
            snprintf(c.own.path, sizeof c.own.path, "%s", path.c_str());
        }
        // Standard output must stay empty, also for a sent report: the closing line goes to
        // standard error, and -silent does not hold it back.
        auto [out, err] = told([&] { zudiag_tell_own_delivery(silent_options(), kId, c.own); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, c.stderr_text);
    }

    // Not kept where it should have been, and the kept reports the store
    // removed to make room for one: named before the closing line.
    zudiag_own_delivery unkept = own(end::not_keepable, answered(503), 247);
    // For not_keepable the path is the folder that could not be used, not an envelope's file, and
    // why is the reason printed in brackets after it.
    snprintf(unkept.path, sizeof unkept.path, "%s", "/tmp/file/QuendalDiagTool/unsent");
    snprintf(unkept.why, sizeof unkept.why, "%s", strerror(ENOTDIR));
    EXPECT_EQ(told([&] { zudiag_tell_own_delivery(silent_options(), kId, unkept); }).second,
              "HTTP error: 503\nThe report could not be sent: the server had a problem (HTTP "
              "503). It could not be kept for a later attempt in /tmp/file/QuendalDiagTool/unsent "
              "(" +
                  std::string(strerror(ENOTDIR)) + "). Run this tool again later. Its ID is " + id +
                  ".\n");
    zudiag_own_delivery with_removed = own(end::kept, answered(0, CURLE_COULDNT_CONNECT), 250);
    snprintf(with_removed.path, sizeof with_removed.path, "%s", path.c_str());
    zudiag_kept_removed oldest{};
    snprintf(oldest.name, sizeof oldest.name, "%s", "00000000000000000000000000000001.envelope");
    oldest.why = ZUDIAG_KEPT_OVER_LIMIT;
    with_removed.removed.push_back(oldest);
    // Index 31 is the last of the ID's 32 digits, right before .envelope, so the name now ends in
    // 2. push_back stored a copy, so the first record keeps its 1 and its over-limit reason.
    oldest.name[31] = '2';
    oldest.why = ZUDIAG_KEPT_EXPIRED;
    oldest.attempts = 4;
    with_removed.removed.push_back(oldest);
    // The order is part of the check: the HTTP error line, the removed reports in the order of the
    // list, then the closing line. The IDs are printed without .envelope, and the attempts are
    // told only for the expired report.
    EXPECT_EQ(told([&] { zudiag_tell_own_delivery(silent_options(), kId, with_removed); }).second,
              "HTTP error: no response (code 0)\n"
              "Kept report 00000000000000000000000000000001 was removed without being sent: only "
              "the newest 5 kept reports (200 MiB at most) are kept.\n"
              "Kept report 00000000000000000000000000000002 was removed without being sent: it "
              "was older than 30 days after 4 attempts.\n" +
                  kept("the server could not be reached; check the internet connection"));
}

TEST(ToolTelling, LinesOfTheReportAsItWasMade) {
    const std::string path = "/tmp/player-report.tar.gz";
    zudiag_runtime_args options;
    strncpy(options.outputPath, path.c_str(), sizeof options.outputPath - 1);
    zudiag_runtime_args silent = options;
    silent.silent = 1;
    zudiag_runtime_args refused;
    refused.outputRefused = 1;
    const std::string unfit = "Could not write report to " + path +
                              ": the report does not fit in memory, even without log files\n";
    // written is 0 for a file written, -1 for a failed one and 1 when no file was asked for; error
    // is the errno behind a failure.
    auto made = [](int written, size_t size, int error) {
        zudiag_made_report report;
        report.output.written = written;
        report.output.size = size;
        report.output.error = error;
        return report;
    };
    // Makes the record of a report that could not be packed. opened picks the line: true means
    // that the archive was started but the contents did not fit, and the capacity is printed;
    // false means that it could not be started, and reason is printed.
    auto unpacked = [](bool opened, const char *reason) {
        zudiag_made_report report;
        report.unpacked = true;
        report.packed.capacity = 67104768;
        report.packed.last.opened = opened;
        snprintf(report.packed.last.reason, sizeof report.packed.last.reason, "%s", reason);
        return report;
    };
    // -silent holds back only the line about the written archive; failures are told with it too.
    // When a file was asked for, a report that could not be packed gets two lines, the cause and
    // then the text in unfit; without a file only the cause is told.
    struct Case {
        const char *what;
        zudiag_runtime_args options;
        zudiag_made_report made;
        std::string out;
        std::string err;
    } cases[] = {
        {"written", options, made(0, 4242, 0),
         "Report archive written to: " + path + " (4242 bytes)\n", ""},
        {"written, -silent", silent, made(0, 4242, 0), "", ""},
        {"not written", silent, made(-1, 0, ENOSPC), "",
         "Could not write report to " + path + ": No space left on device\n"},
        {"no file asked for", zudiag_runtime_args{}, made(1, 0, 0), "", ""},
        {"path refused when read", refused, made(-1, 0, 0), "", ""},
        {"does not fit, with a file", silent, unpacked(true, "Buffer exhausted"), "",
         "The report does not fit in its 67104768 bytes even without the log files.\n" + unfit},
        {"does not fit", zudiag_runtime_args{}, unpacked(true, "Buffer exhausted"), "",
         "The report does not fit in its 67104768 bytes even without the log files.\n"},
        {"writer did not open", options, unpacked(false, "gzip compression is not available"), "",
         "The report could not be started: gzip compression is not available.\n" + unfit},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(told([&] { zudiag_tell_report_made(c.options, c.made); }),
                  std::make_pair(c.out, c.err))
            << c.what;
    }
}

TEST(ToolTelling, ReportIdAndTheRunsThatSentNothing) {
    // The ID stands alone on its line on standard output (first); the messages after it are read
    // from standard error (second).
    EXPECT_EQ(told([] { zudiag_tell_report_id(kId); }).first, std::string(kId) + "\n");
    EXPECT_EQ(told([] { zudiag_tell_stopped("nothing was sent and nothing was kept"); }).second,
              "Cancelled: nothing was sent and nothing was kept.\n");
    EXPECT_EQ(told([] { zudiag_tell_not_made(4); }).second,
              "The report could not be made or sent (exit status 4): nothing was sent. Run this "
              "tool again; if it keeps failing, tell support staff this number.\n");

    zudiag_runtime_args options;
    // The number has the same meaning as written in a made report: 1 no file asked for, 0 written,
    // -1 failed. For -1 the path decides between two texts, so the empty outputPath here and the
    // filled one further down each have their own expected line.
    EXPECT_EQ(told([&] { zudiag_tell_not_sent(options, 1); }).second,
              "Not sent (-nosend): the report was made and dropped; add -output FILE to keep it "
              "in a file.\n");
    EXPECT_EQ(told([&] { zudiag_tell_not_sent(options, -1); }).second,
              "Not sent (-nosend), and no report file was written.\n");
    snprintf(options.outputPath, sizeof options.outputPath, "%s", "/tmp/report.tar.gz");
    EXPECT_EQ(told([&] { zudiag_tell_not_sent(options, 0); }).second,
              "Not sent (-nosend): the report was written to /tmp/report.tar.gz.\n");
    EXPECT_EQ(told([&] { zudiag_tell_not_sent(options, -1); }).second,
              "Not sent (-nosend), and the report could not be written to /tmp/report.tar.gz.\n");
}

TEST(ToolTelling, KeptReportLinesOfResendAndAfterTheRunsOwnUpload) {
    const std::string id(kId);
    using kind = zudiag_kept_event_kind;
    // Zeroed first, so a kind without an upload carries an empty outcome. Fields that only some
    // kinds need, such as removal, error, path and why, are set by hand below.
    auto event = [&](kind k, zudiag_upload_outcome upload = zudiag_upload_outcome{}) {
        zudiag_kept_event e{};
        e.kind = k;
        e.id = id;
        e.upload = upload;
        return e;
    };
    // The whole report went out but no answer came. For a kept report this counts as delivered, so
    // its ID is printed and a line says that it was not confirmed, without an HTTP error line.
    zudiag_upload_outcome taken = answered(0, CURLE_ABORTED_BY_CALLBACK);
    taken.takenWhole = true;
    zudiag_upload_outcome late = answered(200);
    late.cancelledLate = true;
    zudiag_kept_event removed = event(kind::removed_by_limits);
    removed.removal = ZUDIAG_KEPT_OVER_LIMIT;
    zudiag_kept_event unreadable = event(kind::unreadable);
    unreadable.error = EACCES;
    zudiag_kept_event unusable{};
    unusable.kind = kind::folder_unusable;
    unusable.path = "/state/QuendalDiagTool/unsent";
    unusable.why = "unsent is a symbolic link";
    struct Case {
        zudiag_kept_event event;
        std::string out; // -resend
        std::string err; // -resend
        // True for the removed report only: after the run's own upload the teller says nothing of
        // the other kinds.
        bool after_own;  // said after the run's own upload too
    } cases[] = {
        {removed, "",
         "Kept report " + id +
             " was removed without being sent: only the newest 5 kept reports (200 MiB at most) "
             "are kept.\n",
         true},
        {event(kind::delivered, answered(200)), id + "\n", "", false},
        {event(kind::delivered, taken), id + "\n",
         "Kept report " + id +
             " reached the server, which did not confirm it; it is no longer kept.\n",
         false},
        {event(kind::delivered, late), id + "\n",
         "Kept report " + id +
             " was already on its way when Cancel came, and it was sent; it is no longer kept.\n",
         false},
        {event(kind::kept, answered(503)), "",
         "HTTP error: 503\nKept report " + id +
             " was not sent: the server had a problem (HTTP 503). It stays kept for a later "
             "run.\n",
         false},
        {event(kind::dropped, answered(400)), "",
         "HTTP error: 400\nKept report " + id +
             " was not sent: the server refused it (HTTP 400). It is removed, as sending it "
             "again would not help.\n",
         false},
        {event(kind::damaged), "",
         "Kept report " + id + " was damaged (not a report of that ID) and is removed.\n", false},
        {unreadable, "",
         "Kept report " + id + " could not be read (" + strerror(EACCES) +
             "); it stays where it is.\n",
         false},
        {event(kind::stopped), "",
         "Kept report " + id +
             " was not sent: the run was stopped; it stays kept for a later run.\n",
         false},
        {event(kind::locked), "",
         "Kept report " + id +
             " was not sent: another run of this tool is sending the kept reports.\n",
         false},
        {unusable, "",
         "Could not open the kept reports in /state/QuendalDiagTool/unsent: unsent is a "
         "symbolic link.\n",
         false},
        {event(kind::no_time), "", "", false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.err);
        // The teller gets the kind of run by address, so the same variable is changed below and
        // the same event told a second time.
        zudiag_kept_run run = zudiag_kept_run::resend;
        auto [out, err] = told([&] { zudiag_tell_kept_event(c.event, &run); });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        run = zudiag_kept_run::after_own_upload;
        auto [out_after, err_after] = told([&] { zudiag_tell_kept_event(c.event, &run); });
        // Even a delivered kept report prints no ID here, so it cannot be mixed up with the ID of
        // the run's own report.
        EXPECT_EQ(out_after, "");
        EXPECT_EQ(err_after, c.after_own ? c.err : "");
    }
}

TEST(ToolTelling, ClosingLineOfResend) {
    // In each row the last four counts share out the listed reports: 4 listed are 1 delivered, 1
    // kept, 1 dropped and 1 left. The closing line adds kept and left, so that row says that 1 + 1
    // = 2 stay kept. A new row should keep the sum, or its sentence contradicts itself.
    auto tally = [](int listed, int delivered, int kept, int dropped, int left) {
        zudiag_delivery_tally t;
        t.listed = listed;
        t.delivered = delivered;
        t.kept = kept;
        t.dropped = dropped;
        t.left = left;
        return t;
    };
    zudiag_delivery_tally locked = tally(1, 0, 0, 0, 1);
    locked.locked = true;
    // The marks go before the counts: this tally holds only zeros, which without unusable would
    // read as no kept reports to send.
    zudiag_delivery_tally unusable = tally(0, 0, 0, 0, 0);
    unusable.unusable = true;
    snprintf(unusable.folder, sizeof unusable.folder, "%s", "/state/QuendalDiagTool/unsent");
    zudiag_delivery_tally cancelled = tally(1, 0, 0, 0, 1);
    cancelled.cancelled = true;
    struct Case {
        zudiag_delivery_tally tally;
        const char *line;
    } cases[] = {
        {tally(0, 0, 0, 0, 0), "No kept reports to send.\n"},
        {tally(1, 1, 0, 0, 0), "The kept report was sent.\n"},
        {tally(3, 3, 0, 0, 0), "All 3 kept reports were sent.\n"},
        {tally(4, 1, 1, 1, 1),
         "Sent 1 of 4 kept reports; 2 stay kept for a later run; 1 removed unsent.\n"},
        {tally(2, 1, 1, 0, 0), "Sent 1 of 2 kept reports; 1 stays kept for a later run.\n"},
        {locked, "No kept report was sent: another run of this tool is sending them (1 left to "
                 "it).\n"},
        {unusable, "No kept report was sent: their folder /state/QuendalDiagTool/unsent cannot "
                   "be opened.\n"},
        {cancelled, "Cancelled: sent 0 of 1 kept reports; 1 stays kept for a later run.\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(told([&] { zudiag_tell_resend(c.tally); }).second, c.line);
    }
    // -1 reads as none found; 1 and 2 check the singular and the plural wording.
    EXPECT_EQ(told([] { zudiag_tell_resend_listed(-1); }).second,
              "Not sent (-nosend): no kept reports were found.\n");
    EXPECT_EQ(told([] { zudiag_tell_resend_listed(1); }).second,
              "Not sent (-nosend): 1 kept report stays kept.\n");
    EXPECT_EQ(told([] { zudiag_tell_resend_listed(2); }).second,
              "Not sent (-nosend): 2 kept reports stay kept.\n");
}
