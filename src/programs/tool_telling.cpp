/*
 * Turns the outcome records of a finished or failed run into words: report IDs and the archive's
 * path go to standard output, the other lines go through zudiag_tell, zudiag_run_end or standard
 * error, and the last word may be a dialog. The functions only read those records and decide
 * nothing about a report. The stop signal is asked for anew wherever it matters, so the wording
 * follows its state at that moment. One function turns an upload's status and curl result into a
 * reason, which the closing lines and the kept-report lines put into their sentences. Paths that
 * end a run give one closing line and return early to keep it single.
 */
#include "programs/tool_telling.h"

#include "desktop/dialogs.h"
#include "frame/progress.h"
#include "frame/run_end.h"
#include "frame/stop_signals.h"
#include "report/kept_store.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Room for the dialog's text with its terminating null; snprintf cuts a longer text instead of
// writing past it.
constexpr size_t kResultMessageSize = 512;
// Bounds the reads of an ID, so that a character array holding exactly this many digits needs no
// terminating null.
constexpr int kIdDigits = 32;

// Why the store removed a report that was never delivered, for the player.
std::string removal_words(zudiag_kept_removal why, uint32_t attempts) {
    switch (why) {
    case ZUDIAG_KEPT_EXPIRED:
        // Whole days, rounded down: a limit of 604800 seconds would read as 7 days, one of 90000
        // as 1 day. Only this case uses the attempts.
        return "it was older than " + std::to_string(ZUDIAG_KEPT_MAX_AGE_SECONDS / 86400) +
               " days after " + std::to_string(attempts) + " attempts";
    // The shift by 20 divides by 1048576 and drops the rest, so a limit of 52428800 bytes would
    // read as 50 MiB.
    case ZUDIAG_KEPT_OVER_LIMIT:
        return "only the newest " + std::to_string(ZUDIAG_KEPT_MAX_REPORTS) + " kept reports (" +
               std::to_string(ZUDIAG_KEPT_MAX_BYTES >> 20) + " MiB at most) are kept";
    default:
        return "it could not be kept";
    }
}

// Shared by the kept-report events and the list of reports that made room for the run's own, so
// both name a removal in the same words.
void tell_removed(const std::string &id, zudiag_kept_removal why, uint32_t attempts) {
    zudiag_tell("Kept report %s was removed without being sent: %s.", id.c_str(),
                removal_words(why, attempts).c_str());
}

// What came after the commit point: "Cancel", or the stop signal's name.
const char *what_came() {
    // A stop signal wins over Cancel; 0 means that no signal came, which leaves Cancel as the
    // cause.
    int stop = zudiag_stop_signal();
    return stop != 0 ? zudiag_stop_signal_name(stop) : "Cancel";
}

// The closing line of a run whose upload was past its commit point when the
// player cancelled (or a stop signal came).
void tell_too_late(const char *report_id, const zudiag_own_delivery &own) {
    // The three texts differ in where the report ended up. Every end but the first two reaches the
    // last text, which says that the report is not kept, so callers must not pair a late cancel
    // with the kept end.
    if (own.end == zudiag_own_end::delivered) {
        zudiag_run_end("The report was already on its way when %s came, and it was sent. Its "
                       "ID is %s: give it to support staff.",
                       what_came(), report_id);
        return;
    }
    if (own.end == zudiag_own_end::taken_unanswered) {
        zudiag_run_end("The report was already on its way when %s came, and it reached the "
                       "server, which did not confirm it; it is not kept to be sent again. Its "
                       "ID is %s: give it to support staff.",
                       what_came(), report_id);
        return;
    }
    zudiag_run_end("The report was already on its way when %s came, but it could not be sent: "
                   "%s. It is not kept. Its ID is %s: tell support staff that it could not be "
                   "sent.",
                   what_came(), zudiag_upload_failure_words(own.upload).c_str(), report_id);
}

// The closing line of a run whose own upload was attempted.
void tell_closing_line(const char *report_id, const zudiag_own_delivery &own) {
    // Tested before the switch, whose lines would not mention that the player tried to stop the
    // run. The return keeps the closing line single.
    if (own.lateCancel) {
        tell_too_late(report_id, own);
        return;
    }
    // Worked out for every end, though not every case prints it; for a delivered report the words
    // are simply unused.
    const std::string reason = zudiag_upload_failure_words(own.upload);
    // There is no default on purpose of coverage: an end added to the enum without a case here
    // would close the run with no line at all.
    switch (own.end) {
    case zudiag_own_end::delivered:
        zudiag_run_end("The report was sent. Its ID is %s: give it to support staff.", report_id);
        break;
    case zudiag_own_end::taken_unanswered:
        zudiag_run_end("The report reached the server, which did not confirm it; it is not kept "
                       "to be sent again. Its ID is %s: give it to support staff.",
                       report_id);
        break;
    case zudiag_own_end::kept:
        zudiag_run_end("The report could not be sent: %s. It is kept in %s and will be sent the "
                       "next time this tool runs. Its ID is %s.",
                       reason.c_str(), own.path, report_id);
        break;
    case zudiag_own_end::not_keepable:
        zudiag_run_end("The report could not be sent: %s. It could not be kept for a later "
                       "attempt in %s (%s). Run this tool again later. Its ID is %s.",
                       reason.c_str(), own.path, own.why, report_id);
        break;
    case zudiag_own_end::cancelled:
        // Leaves the choice between "Cancelled" and "Stopped by" to the shared function, as a stop
        // signal can lead to this end too.
        zudiag_tell_stopped("nothing was sent and nothing was kept");
        break;
    case zudiag_own_end::not_worth_keeping:
    case zudiag_own_end::given_up:
        zudiag_run_end("The report could not be sent: %s. It is not kept, as sending it again "
                       "would not help. Its ID is %s: tell support staff that it could not be "
                       "sent.",
                       reason.c_str(), report_id);
        break;
    }
}

// Copies the id to the clipboard and shows the dialog for the outcome; the
// text mentions the clipboard only when the id is there.
void show_result(const char *report_id, const zudiag_own_delivery &own) {
    // The title and format start as those of a delivered report, and the branches below replace
    // them for the other ends.
    const char *title = g_zudiagResultTitle;
    const char *format = g_zudiagResultFormat;
    const bool taken = own.end == zudiag_own_end::taken_unanswered;
    // This test must come before the plain one for taken, or a late cancel of an unconfirmed
    // report would get the text without the cancel. A late cancel whose upload failed does not
    // match here and ends in the not-sent branch.
    if (own.lateCancel && (taken || own.end == zudiag_own_end::delivered)) {
        format = g_zudiagResultCancelTooLateFormat;
    } else if (taken) {
        format = g_zudiagResultUnconfirmedFormat;
    } else if (own.end == zudiag_own_end::kept) {
        title = g_zudiagResultSavedTitle;
        format = g_zudiagResultSavedFormat;
    } else if (own.end != zudiag_own_end::delivered) {
        // Takes the ends that are left: not keepable, cancelled, not worth keeping and given up.
        title = g_zudiagResultNotSentTitle;
        format = g_zudiagResultNotSentFormat;
    }
    // The copy comes before the text is built, because its result decides whether the note about
    // the clipboard goes in.
    bool on_clipboard = zudiag_clipboard_copy(report_id);
    char message[kResultMessageSize];
    // Each format chosen above must take exactly two strings, the ID and then the note. The format
    // is a variable, so the compiler may not catch a mismatch. The note is an empty string, not
    // null, when the copy failed.
    snprintf(message, sizeof message, format, report_id,
             on_clipboard ? g_zudiagResultClipboardNote : "");
    zudiag_dialog_ok(title, message, ZUDIAG_RESULT_WIDTH);
}

// -resend: a delivered kept report's ID on standard output as it goes, and
// what Cancel (or an unanswered server) made of it.
void tell_resent(const zudiag_kept_event &event) {
    const char *id = event.id.c_str();
    // The bare ID goes first and is flushed, so that a program reading the pipe has it before the
    // next report is sent; a piped standard output would otherwise hold it back in its buffer.
    printf("%s\n", id);
    fflush(stdout);
    // A late cancel is always explained, even with status 200. Without one, status 200 needs no
    // more than the ID, and only an unconfirmed delivery gets a further line.
    if (event.upload.cancelledLate) {
        zudiag_tell("Kept report %s was already on its way when %s came, and %s; it is no "
                    "longer kept.",
                    id, what_came(),
                    event.upload.status == 200 ? "it was sent"
                                               : "it reached the server, which did not confirm it");
    } else if (event.upload.status != 200) {
        zudiag_tell("Kept report %s reached the server, which did not confirm it; "
                    "it is no longer kept.",
                    id);
    }
}

} // namespace

// Callers may pass a status without looking at it first: 200 matches neither test and prints
// nothing.
void zudiag_tell_http_error(long status) {
    if (status == 0) {
        fprintf(stderr, "HTTP error: no response (code 0)\n");
    } else if (status != 200) {
        fprintf(stderr, "HTTP error: %ld\n", status);
    }
}

void zudiag_tell_report_made(const zudiag_runtime_args &options, const zudiag_made_report &made) {
    const char *path = zudiag_get_output_path(options);
    if (made.unpacked) {
        // Two failures share the unpacked flag. An archive that never opened has a reason of its
        // own; one that opened was too small even in its last attempt, so its capacity is named.
        if (!made.packed.last.opened) {
            zudiag_tell("The report could not be started: %s.", made.packed.last.reason);
        } else {
            zudiag_tell("The report does not fit in its %zu bytes even without the log files.",
                        made.packed.capacity);
        }
        // Told in addition to the line above, as a player who asked for a file must learn that it
        // is missing too. The return then keeps made.output from being read.
        if (path != nullptr) {
            zudiag_tell("Could not write report to %s: the report does not fit in memory, even "
                        "without log files",
                        path);
        }
        return;
    }
    const zudiag_output_file &file = made.output;
    // A failure without an error number or a path prints nothing here. The number saved in the
    // record is used rather than errno, which later calls may have changed.
    if (file.written < 0 && file.error != 0 && path != nullptr) {
        zudiag_tell("Could not write report to %s: %s", path, strerror(file.error));
    } else if (file.written == 0 && path != nullptr && !zudiag_is_silent(options)) {
        // The progress line has to be cleared first, or this line could land on the same row of
        // the terminal.
        zudiag_progress_clear_line();
        printf("Report archive written to: %s (%zu bytes)\n", path, file.size);
        fflush(stdout);
    }
}

std::string zudiag_upload_failure_words(const zudiag_upload_outcome &upload) {
    const long status = upload.status;
    // The exact statuses come before the ranges below: 408, 413 and 429 all lie within 400 to 499
    // and would otherwise get the general refusal.
    if (status == 408) {
        return "the server timed out waiting for it (HTTP 408)";
    }
    if (status == 413) {
        return "the server refused it as too large (HTTP 413)";
    }
    if (status == 429) {
        return "the server is busy (HTTP 429)";
    }
    if (status >= 500 && status <= 599) {
        return "the server had a problem (HTTP " + std::to_string(status) + ")";
    }
    if (status >= 400 && status <= 499) {
        return "the server refused it (HTTP " + std::to_string(status) + ")";
    }
    // What is left here is below 400 or above 599, so a redirect reads "the server answered HTTP
    // 302".
    if (status != 0) {
        return "the server answered HTTP " + std::to_string(status);
    }
    // From here on the status is 0, so no HTTP answer explains the failure. Without an attempt
    // there is no transfer result to read either, and the curl code must not be consulted.
    if (!upload.attempted) {
        return "no answer from the server";
    }
    // The tool's own limits are looked at before the curl code, because they say exactly which
    // limit ended the transfer.
    if (upload.stopped == ZUDIAG_UPLOAD_STALLED) {
        return "the server took less than 1 KiB/s of it for 30 s";
    }
    if (upload.stopped == ZUDIAG_UPLOAD_ANSWER_LATE) {
        return "the server did not answer within 60 s";
    }
    switch (upload.result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "the server's name could not be looked up; check the internet connection";
    case CURLE_COULDNT_CONNECT:
        return "the server could not be reached; check the internet connection";
    case CURLE_OPERATION_TIMEDOUT:
        return "the connection to the server timed out";
    // The advice about the clock is there because a wrong date makes a valid certificate look
    // expired or not yet valid.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return "the server's certificate could not be verified; check that the computer's date "
               "and time are right";
    case CURLE_SSL_CONNECT_ERROR:
        return "a secure connection to the server could not be set up";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "the connection to the server broke off";
    default:
        // curl_easy_strerror has a text for every code, so a result without a case above still
        // gets a reason.
        return std::string("the upload failed: ") + curl_easy_strerror(upload.result);
    }
}

void zudiag_tell_stopped(const char *what_was_not_done) {
    int stop = zudiag_stop_signal();
    if (stop != 0) {
        zudiag_run_end("Stopped by %s: %s.", zudiag_stop_signal_name(stop), what_was_not_done);
    } else {
        zudiag_run_end("Cancelled: %s.", what_was_not_done);
    }
}

void zudiag_tell_not_sent(const zudiag_runtime_args &options, int written) {
    const char *path = zudiag_get_output_path(options);
    // written has three outcomes: 0 for a file written, negative for a failure, and positive when
    // no file was asked for. The first text prints the path without a check, so 0 must come only
    // with a path.
    if (written == 0) {
        zudiag_run_end("Not sent (-nosend): the report was written to %s.", path);
    } else if (written < 0 && path != nullptr) {
        zudiag_run_end("Not sent (-nosend), and the report could not be written to %s.", path);
    } else if (written < 0) {
        // The path was refused when the options were read.
        zudiag_run_end("Not sent (-nosend), and no report file was written.");
    } else {
        zudiag_run_end("Not sent (-nosend): the report was made and dropped; add -output FILE "
                       "to keep it in a file.");
    }
}

void zudiag_tell_not_made(int status) {
    zudiag_run_end("The report could not be made or sent (exit status %d): nothing was sent. Run "
                   "this tool again; if it keeps failing, tell support staff this number.",
                   status);
}

void zudiag_tell_file_refused(const char *path, const std::string &why) {
    std::string shown;
    // A null path is shown as an empty one, so the loop has nothing to copy.
    for (const char *c = path != nullptr ? path : ""; *c != '\0'; c++) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative, pass
        // the test for control characters and be escaped.
        const unsigned char byte = (unsigned char)*c;
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            // A newline becomes the four characters \x0a, which with the null need 5 of the 8
            // bytes. Bytes from 0x80 are copied as they are, so UTF-8 names stay readable.
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += *c;
        }
    }
    zudiag_run_end("QuendalDiagTool: cannot send %s: %s", shown.c_str(), why.c_str());
}

void zudiag_tell_report_id(const char *report_id) {
    zudiag_progress_clear_line();
    // The precision stops after 32 characters, so a full ID is never read past its last digit.
    printf("%.*s\n", kIdDigits, report_id);
    fflush(stdout);
}

void zudiag_tell_kept_event(const zudiag_kept_event &event, void *context) {
    // The context is read without a check, so it must point to a zudiag_kept_run that lives as
    // long as the events are delivered.
    const bool resend = *(const zudiag_kept_run *)context == zudiag_kept_run::resend;
    const char *id = event.id.c_str();
    // This first switch settles the kinds that are treated alike in every run; the others go on to
    // the second, which only -resend reaches.
    switch (event.kind) {
    case zudiag_kept_event_kind::removed_by_limits:
        tell_removed(event.id, event.removal, event.attempts);
        return;
    case zudiag_kept_event_kind::no_time:
        return;
    default:
        break;
    }
    if (!resend) {
        return;
    }
    switch (event.kind) {
    case zudiag_kept_event_kind::delivered:
        tell_resent(event);
        break;
    case zudiag_kept_event_kind::kept:
        zudiag_tell_http_error(event.upload.status);
        zudiag_tell("Kept report %s was not sent: %s. It stays kept for a later run.", id,
                    zudiag_upload_failure_words(event.upload).c_str());
        break;
    case zudiag_kept_event_kind::dropped:
        zudiag_tell_http_error(event.upload.status);
        zudiag_tell("Kept report %s was not sent: %s. It is removed, as sending it again would "
                    "not help.",
                    id, zudiag_upload_failure_words(event.upload).c_str());
        break;
    case zudiag_kept_event_kind::damaged:
        zudiag_tell("Kept report %s was damaged (not a report of that ID) and is removed.", id);
        break;
    case zudiag_kept_event_kind::unreadable:
        zudiag_tell("Kept report %s could not be read (%s); it stays where it is.", id,
                    strerror(event.error));
        break;
    case zudiag_kept_event_kind::stopped:
        zudiag_tell("Kept report %s was not sent: the run was stopped; it stays kept for a later "
                    "run.",
                    id);
        break;
    case zudiag_kept_event_kind::locked:
        zudiag_tell("Kept report %s was not sent: another run of this tool is sending the kept "
                    "reports.",
                    id);
        break;
    case zudiag_kept_event_kind::folder_unusable:
        zudiag_tell("Could not open the kept reports in %s: %s.", event.path.c_str(),
                    event.why.c_str());
        break;
    // The two kinds settled by the first switch have no case here, as they never get this far.
    default:
        break;
    }
}

void zudiag_tell_own_delivery(const zudiag_runtime_args &options, const char *report_id,
                              const zudiag_own_delivery &own) {
    // Both of these ends mean that the server has the report, so an unconfirmed one prints no
    // error line even though its status may not be 200.
    if (own.end != zudiag_own_end::delivered && own.end != zudiag_own_end::taken_unanswered) {
        zudiag_tell_http_error(own.upload.status);
    }
    for (const zudiag_kept_removed &report : own.removed) {
        // Only the first 32 characters of the file name are the ID, so an ending after them is
        // dropped. strnlen also stops at an earlier null, which keeps a shorter name from being
        // read too far.
        tell_removed(std::string(report.name, strnlen(report.name, kIdDigits)), report.why,
                     report.attempts);
    }
    tell_closing_line(report_id, own);
    // The signal is asked for after the closing line, so one that came while the lines were
    // printed still prevents the dialog. A silent run gets the closing line all the same.
    if (!zudiag_is_silent(options) && zudiag_stop_signal() == 0) {
        show_result(report_id, own);
    }
}

void zudiag_tell_resend(const zudiag_delivery_tally &tally) {
    // Kept after a failed upload, unreadable, or never reached: all three are still in the store
    // for a later run.
    int staying = tally.kept + tally.unreadable + tally.left;
    if (tally.unusable) {
        zudiag_run_end("No kept report was sent: their folder %s cannot be opened.", tally.folder);
        return;
    }
    if (tally.locked) {
        zudiag_run_end("No kept report was sent: another run of this tool is sending them (%d "
                       "left to it).",
                       tally.left);
        return;
    }
    std::string summary;
    // Must come before the comparison below, where 0 delivered of 0 listed would read as all 0
    // reports sent. Each summary starts with a lowercase letter, because a prefix may go before
    // it.
    if (tally.listed == 0) {
        summary = "no kept reports to send";
    } else if (tally.delivered == tally.listed) {
        summary = tally.listed == 1
                      ? "the kept report was sent"
                      : "all " + std::to_string(tally.listed) + " kept reports were sent";
    } else {
        // With 5 listed, 2 delivered, 1 kept, 1 left and 1 dropped, the line reads "Sent 2 of 5
        // kept reports; 2 stay kept for a later run; 1 removed unsent."
        summary = "sent " + std::to_string(tally.delivered) + " of " +
                  std::to_string(tally.listed) + " kept reports";
        if (staying > 0) {
            summary += "; " + std::to_string(staying) + (staying == 1 ? " stays" : " stay") +
                       " kept for a later run";
        }
        if (tally.dropped > 0) {
            summary += "; " + std::to_string(tally.dropped) + " removed unsent";
        }
    }
    std::string prefix;
    int stop = zudiag_stop_signal();
    if (stop != 0) {
        prefix = std::string("Stopped by ") + zudiag_stop_signal_name(stop) + ": ";
    } else if (tally.cancelled) {
        prefix = "Cancelled: ";
    } else {
        // Without a prefix the summary opens the sentence, so its first letter is raised: 's' is
        // 115, less 97 plus 65 gives 83, 'S'. This works only while every summary starts with a
        // letter from a to z.
        summary[0] = (char)(summary[0] - 'a' + 'A');
    }
    zudiag_run_end("%s%s.", prefix.c_str(), summary.c_str());
}

void zudiag_tell_resend_listed(int count) {
    // Only a negative count means that none were found; 0 would go on to the line below.
    if (count < 0) {
        zudiag_run_end("Not sent (-nosend): no kept reports were found.");
        return;
    }
    // The noun and the verb change together: "1 kept report stays kept", "3 kept reports stay
    // kept".
    zudiag_run_end("Not sent (-nosend): %d kept %s stay%s kept.", count,
                   count == 1 ? "report" : "reports", count == 1 ? "s" : "");
}
