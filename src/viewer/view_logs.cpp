// Scanning the logs of a report (see view_logs.h).
#include "viewer/view_logs.h"

#include <algorithm>

namespace {

// The names that the diagnostic log says did not resolve (a report of a
// program that did not list them in tracert.json yet):
// "...: getaddrinfo(<name>) failed: <error>" and
// "...: time budget spent, <name> not resolved".
void unresolved_from_log(std::string_view text, zudiag_view_report *report) {
    constexpr std::string_view kLookup = "getaddrinfo(";
    constexpr std::string_view kFailed = ") failed: ";
    constexpr std::string_view kBudget = "time budget spent, ";
    constexpr std::string_view kNotResolved = " not resolved";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // A last line without a newline ends at the text's end; at then lands one past it and the
        // loop stops.
        end = end == std::string_view::npos ? text.size() : end;
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t lookup = line.find(kLookup);
        size_t failed = line.rfind(kFailed);
        zudiag_view_unresolved name;
        // The closing part must start at or after the end of the opening one, or the unsigned
        // length below would wrap. From "getaddrinfo(a.example) failed: timeout" the host is
        // a.example and the error is timeout.
        if (lookup != std::string_view::npos && failed != std::string_view::npos &&
            failed >= lookup + kLookup.size()) {
            name.host =
                std::string(line.substr(lookup + kLookup.size(), failed - lookup - kLookup.size()));
            name.error = std::string(line.substr(failed + kFailed.size()));
        } else if (size_t budget = line.find(kBudget);
                   budget != std::string_view::npos && line.size() > kNotResolved.size() &&
                   line.substr(line.size() - kNotResolved.size()) == kNotResolved) {
            size_t from = budget + kBudget.size();
            name.host = std::string(line.substr(from, line.size() - kNotResolved.size() - from));
            name.error = "not looked up: the traceroute's time budget was spent";
        } else {
            continue;
        }
        // Past the cap the scan goes on, so that the names left out are still counted.
        if (report->unresolved.size() >= ZUDIAG_VIEW_UNRESOLVED_MAX) {
            report->unresolved_left_out++;
            continue;
        }
        name.host.resize(std::min<size_t>(name.host.size(), 256));
        name.error.resize(std::min<size_t>(name.error.size(), 256));
        report->unresolved.push_back(std::move(name));
        report->unresolved_from_log = true;
    }
}

} // namespace

void zudiag_view_log_tail::add(const char *data, size_t size) {
    // Counted before any trimming, because finish() needs the total to work out how many lines
    // were dropped.
    newlines += (uint64_t)std::count(data, data + size, '\n');
    log->tail.append(data, size);
    // Waiting for twice the size keeps the erase rare: each trim from here drops at least
    // ZUDIAG_VIEW_LOG_TAIL bytes, instead of shifting the tail for every small piece.
    if (log->tail.size() >= 2 * ZUDIAG_VIEW_LOG_TAIL) {
        trim();
    }
}

void zudiag_view_log_tail::trim() {
    if (log->tail.size() > ZUDIAG_VIEW_LOG_TAIL) {
        size_t drop = log->tail.size() - ZUDIAG_VIEW_LOG_TAIL;
        // Saved before the erase, since finish() uses it to tell whether the tail starts at the
        // beginning of a line.
        last_dropped = log->tail[drop - 1];
        log->tail.erase(0, drop);
    }
}

void zudiag_view_log_tail::finish() {
    trim();
    const std::string &tail = log->tail;
    uint64_t in_tail = (uint64_t)std::count(tail.begin(), tail.end(), '\n');
    log->first_line = newlines - in_tail + 1;
    log->tail_mid_line = tail.size() < log->size && last_dropped != '\n';
}

int zudiag_view_log_line_level(std::string_view line) {
    auto has_word = [line](std::string_view word) {
        // Looks at each occurrence in turn, since the first may sit inside a longer word while a
        // later one stands alone.
        for (size_t at = line.find(word); at != std::string_view::npos;
             at = line.find(word, at + 1)) {
            auto letter = [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            };
            size_t end = at + word.size();
            // Digits and punctuation end a word, letters and underscores do not: "ERROR:" and
            // "ERROR5" match, "ERRORS" and "MY_ERROR" do not.
            if ((at == 0 || !letter(line[at - 1])) && (end == line.size() || !letter(line[end]))) {
                return true;
            }
        }
        return false;
    };
    // FATAL is tried first, so a line with both words counts once, as fatal.
    if (has_word("FATAL")) {
        return ZUDIAG_VIEW_LINE_FATAL;
    }
    return has_word("ERROR") ? ZUDIAG_VIEW_LINE_ERROR : ZUDIAG_VIEW_LINE_PLAIN;
}

// Adds to the counters without resetting them, so a second call on the same log would count its
// lines twice. It belongs after finish(), when the tail has its final size.
void zudiag_view_count_flagged_lines(zudiag_view_log *log) {
    std::string_view text = log->tail;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end;
        int level = zudiag_view_log_line_level(text.substr(at, end - at));
        log->error_lines += level == ZUDIAG_VIEW_LINE_ERROR ? 1 : 0;
        log->fatal_lines += level == ZUDIAG_VIEW_LINE_FATAL ? 1 : 0;
        at = end + 1;
    }
}

void zudiag_view_read_diagnostic_log_facts(zudiag_view_report *report) {
    const zudiag_view_log *log = nullptr;
    // There is no break, so with several diagnostic logs the last one is read.
    for (const zudiag_view_log &candidate : report->logs) {
        if (candidate.group == ZUDIAG_VIEW_LOG_DIAGNOSTIC) {
            log = &candidate;
        }
    }
    if (log == nullptr) {
        return;
    }
    // Only the kept tail is searched; a name whose line was trimmed away is not found.
    std::string_view text = log->tail;
    if (!report->has_unresolved) {
        unresolved_from_log(text, report);
    }
    // Reports before tracert.json named its driver say it only in the log.
    if (!report->driver_named) {
        report->ping_driver = text.find("falling back to ping driver") != std::string_view::npos;
    }
}
