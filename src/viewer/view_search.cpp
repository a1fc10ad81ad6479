// Searching the error-reporting server for reports (see view_search.h).
#include "viewer/view_search.h"

#include "frame/json_ptr.h"
#include "viewer/view_reader.h"
#include "viewer/view_text.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace {

// Finds report IDs by paging through the server's events query, then fetches and reads those
// reports on several threads and hands each to a callback. zudiag_view_search_events repeats one
// round: build the URL, get a page, read its IDs, take the next cursor from the link header. The
// list it fills is the input of zudiag_view_search_fetch, whose workers share an atomic index, and
// a mutex for the counts and progress lines. IDs and cursors from the server must pass a check of
// their form before they are used, and its timestamps go through zudiag_view_terminal_text.
constexpr size_t kTimestampMost = 64;
constexpr size_t kCursorMost = 200;

bool cursor_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '_' || c == '-';
}

void skip_spaces(std::string_view text, size_t *at) {
    while (*at < text.size() && (text[*at] == ' ' || text[*at] == '\t')) {
        (*at)++;
    }
}

// One parameter value of a link: "quoted" (no escapes in the server's) or a token.
std::string_view param_value(std::string_view text, size_t *at) {
    if (*at < text.size() && text[*at] == '"') {
        size_t end = text.find('"', *at + 1);
        // An unclosed quote uses up the rest of the text, so the caller's loops end instead of
        // reading the remainder as further parameters.
        if (end == std::string_view::npos) {
            *at = text.size();
            return {};
        }
        std::string_view value = text.substr(*at + 1, end - *at - 1);
        *at = end + 1;
        return value;
    }
    // The separator itself is not consumed: the caller looks at it to tell another parameter (";")
    // from the end of this link.
    size_t end = text.find_first_of(";, \t", *at);
    end = end == std::string_view::npos ? text.size() : end;
    std::string_view value = text.substr(*at, end - *at);
    *at = end;
    return value;
}

void line(FILE *progress, const std::string &text) {
    if (progress != nullptr) {
        fprintf(progress, "QuendalDiagView: %s\n", text.c_str());
        // Flushed at once so that progress shows while the work runs, even when the stream is a
        // buffered pipe or file.
        fflush(progress);
    }
}

std::string plural(size_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

// Accepts one to four digits and a unit, with at least one digit other than zero: "14d" passes,
// while "d", "00h" and "12345s" do not.
bool zudiag_view_search_period_valid(std::string_view period) {
    if (period.size() < 2 || period.size() > 5 ||
        std::string_view("smhdw").find(period.back()) == std::string_view::npos) {
        return false;
    }
    std::string_view digits = period.substr(0, period.size() - 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           digits.find_first_not_of('0') != std::string_view::npos;
}

bool zudiag_view_search_most_from(std::string_view text, size_t *most) {
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // The checks above leave one to four digits, so the value is at most 9999 and std::stoul
    // cannot throw. On failure *most keeps its old value.
    size_t value = (size_t)std::stoul(std::string(text));
    if (value < 1 || value > ZUDIAG_VIEW_SEARCH_MOST) {
        return false;
    }
    *most = value;
    return true;
}

std::string zudiag_view_url_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (char c : text) {
        // Without the cast a byte above 127 could be negative where char is signed, and the shift
        // below would index outside kHex. Byte 0xE9 gives 14 and 9, hence "%E9".
        const unsigned char b = (unsigned char)c;
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[b >> 4];
            escaped += kHex[b & 15];
        }
    }
    return escaped;
}

std::string zudiag_view_events_url(const zudiag_view_lookup_settings &settings,
                                   std::string_view query, std::string_view period, size_t per_page,
                                   std::string_view cursor) {
    // The project filter and the caller's query are escaped as one value, so an "&" or "=" typed
    // in the query stays part of it and cannot start another parameter. Sorting by descending
    // timestamp makes a limited search keep the newest events.
    std::string url =
        settings.url + "/api/0/organizations/" + settings.org +
        "/events/?field=id&field=timestamp&query=" +
        zudiag_view_url_escape("project:" + settings.project + " " + std::string(query)) +
        "&statsPeriod=" + zudiag_view_url_escape(period) + "&per_page=" + std::to_string(per_page) +
        "&sort=-timestamp";
    if (!cursor.empty()) {
        url += "&cursor=" + zudiag_view_url_escape(cursor);
    }
    return url;
}

// Walks the links one by one, collecting rel, results and cursor in whatever order they come, and
// decides at the first link whose rel is "next". False means there is no further page to ask for,
// malformed text included, and *cursor is then left unchanged.
bool zudiag_view_next_cursor(std::string_view link, std::string *cursor) {
    // <url>; rel="previous"; results="false"; cursor="…", <url>; rel="next"; …
    size_t at = 0;
    while (at < link.size()) {
        size_t open = link.find('<', at);
        if (open == std::string_view::npos) {
            return false;
        }
        size_t close = link.find('>', open);
        if (close == std::string_view::npos) {
            return false;
        }
        at = close + 1;
        std::string_view rel;
        std::string_view results;
        std::string_view found;
        while (true) {
            skip_spaces(link, &at);
            // A comma or the end of the text closes this link's parameters.
            if (at >= link.size() || link[at] != ';') {
                break;
            }
            at++;
            skip_spaces(link, &at);
            size_t equals = link.find('=', at);
            if (equals == std::string_view::npos) {
                at = link.size();
                break;
            }
            std::string_view name = link.substr(at, equals - at);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
                name.remove_suffix(1);
            }
            at = equals + 1;
            skip_spaces(link, &at);
            std::string_view value = param_value(link, &at);
            if (name == "rel") {
                rel = value;
            } else if (name == "results") {
                results = value;
            } else if (name == "cursor") {
                found = value;
            }
        }
        if (rel == "next") {
            // The server can give a "next" link with a cursor even on the last page;
            // results="true" is what says that it holds something.
            if (results != "true" || found.empty() || found.size() > kCursorMost ||
                !std::all_of(found.begin(), found.end(), cursor_character)) {
                return false;
            }
            *cursor = std::string(found);
            return true;
        }
        // Quoted parameter values have been stepped over by now, so a comma inside one is not
        // taken for the start of the next link.
        at = link.find(',', at);
        if (at == std::string_view::npos) {
            return false;
        }
    }
    return false;
}

int zudiag_view_read_events(std::string_view body, std::vector<zudiag_view_found_event> *events,
                            size_t *skipped, std::string *why) {
    zudiag_json_ptr root(cJSON_ParseWithLength(body.data(), body.size()));
    // Unreadable JSON needs no test of its own: cJSON's lookup and type checks accept null, so it
    // ends in the same branch as a missing "data" array.
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsArray(data)) {
        *why = "the server's answer to the events query cannot be read";
        return -1;
    }
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, data) {
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(item, "id");
        const cJSON *timestamp = cJSON_GetObjectItemCaseSensitive(item, "timestamp");
        // An event without a usable ID is passed over and does not fail the page. The counter is
        // added to and never reset here, so the caller can total it over several pages.
        if (!cJSON_IsString(id) || !zudiag_view_is_report_id(id->valuestring)) {
            (*skipped)++;
            continue;
        }
        zudiag_view_found_event event;
        event.id = id->valuestring;
        // One spelling per ID lets the search recognise duplicates that differ only in letter
        // case; adding 32 turns "A" (65) into "a" (97).
        std::transform(event.id.begin(), event.id.end(), event.id.begin(),
                       [](unsigned char c) { return (char)(c >= 'A' && c <= 'F' ? c + 32 : c); });
        // A missing timestamp does not drop the event; the field just stays empty.
        if (cJSON_IsString(timestamp)) {
            event.timestamp = zudiag_view_terminal_text(timestamp->valuestring, kTimestampMost);
        }
        events->push_back(std::move(event));
    }
    return 0;
}

int zudiag_view_search_events(const zudiag_view_lookup_settings &settings, std::string_view query,
                              std::string_view period, size_t most,
                              std::vector<zudiag_view_found_event> *events, std::string *why,
                              FILE *progress) {
    events->clear();
    // Kept across pages, because events arriving during the search can shift the list and bring an
    // ID back on a later page.
    std::set<std::string> seen;
    std::string cursor;
    size_t skipped = 0;
    const size_t per_page = std::min(most, ZUDIAG_VIEW_SEARCH_PAGE_MOST);
    // A server that keeps saying there is more without giving any stops here.
    for (size_t pages = 0; pages < most + 2 && events->size() < most; pages++) {
        std::string body;
        std::string link;
        int result = zudiag_view_api_get(
            settings, zudiag_view_events_url(settings, query, period, per_page, cursor),
            "the events query", &body, &link, why);
        if (result != ZUDIAG_VIEW_FETCHED) {
            // Events from earlier pages stay in the list on failure, so the result code has to be
            // looked at, not just whether the list is empty.
            return result;
        }
        std::vector<zudiag_view_found_event> page;
        if (zudiag_view_read_events(body, &page, &skipped, why) != 0) {
            return ZUDIAG_VIEW_FETCH_FAILED;
        }
        for (zudiag_view_found_event &event : page) {
            // The size is tested first, so a page longer than needed stops adding at most. The set
            // copies the ID before the move below empties the event.
            if (events->size() < most && seen.insert(event.id).second) {
                events->push_back(std::move(event));
            }
        }
        line(progress, "searching: " + plural(events->size(), "report", "reports") + " found");
        if (!zudiag_view_next_cursor(link, &cursor)) {
            break;
        }
    }
    if (skipped != 0) {
        line(progress, plural(skipped, "event", "events") + " without a report ID left out");
    }
    return ZUDIAG_VIEW_FETCHED;
}

size_t zudiag_view_search_fetch(const zudiag_view_lookup_settings &settings,
                                const std::vector<zudiag_view_found_event> &events,
                                zudiag_view_take_report_fn take, void *context, FILE *progress) {
    const size_t count = events.size();
    std::atomic<size_t> next{0};
    std::mutex lock;
    size_t done = 0;
    size_t not_whole = 0;
    // Each worker fetches and reads one report at a time and hands it on;
    // nothing of it stays once take is done with it.
    auto work = [&]() {
        // The atomic increment gives each index to exactly one worker, and a worker ends when the
        // number it draws is past the list.
        for (size_t i = next++; i < count; i = next++) {
            zudiag_view_report report;
            report.label = events[i].id;
            report.id = events[i].id;
            std::string bytes;
            std::string why;
            if (zudiag_view_fetch_report(settings, events[i].id, &bytes, &why) !=
                ZUDIAG_VIEW_FETCHED) {
                zudiag_view_add_problem(&report, "the report could not be fetched: " + why, false,
                                        false, true);
            } else {
                zudiag_view_read_report(bytes, &report);
                // Set again because the reader has had the whole record in hand: the ID stays the
                // one the search found.
                report.id = events[i].id;
            }
            // Swapping with an empty string releases the memory, which clear() need not do, so the
            // raw bytes are gone before take runs.
            std::string().swap(bytes);
            // Called outside the lock, possibly from several threads at once and not in list
            // order. The callback has to guard its own shared state and use i to put results in
            // order.
            take(i, report, context);
            const bool whole = !(report.damaged || report.cut || report.not_fetched);
            // Counting and printing under one lock keeps the "[done/count]" lines whole and their
            // numbers rising.
            std::lock_guard<std::mutex> guard(lock);
            done++;
            not_whole += whole ? 0 : 1;
            line(progress, "[" + std::to_string(done) + "/" + std::to_string(count) + "] " +
                               events[i].id +
                               (whole ? "" : ": " + zudiag_view_terminal_text(report.fault, 600)));
        }
    };
    // Done before the workers start, since libcurl's global set-up is not thread-safe in every
    // build and should not first happen inside them.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::thread> workers;
    const size_t started = std::min(count, ZUDIAG_VIEW_SEARCH_FETCHING);
    // Starts at 1 because the calling thread is a worker too: for 3 events, given a limit of at
    // least 3, two threads are added. With no events none is started and work() returns at once.
    for (size_t w = 1; w < started; w++) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer at a time
        }
    }
    // Since the caller works through the same index, every report is handled even when no thread
    // could be started.
    work();
    for (std::thread &worker : workers) {
        // The workers use this function's locals by reference, so all must have ended before it
        // returns; not_whole can then be read without the lock.
        worker.join();
    }
    return not_whole;
}
