// Latency under load, the pure parts: the document's request, the probed
// addresses, the stability rule, the grade and the figures (see load_test.h).
#include "network/load_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Bounds: the hops of a tracert.json list read, the bytes of a ping line read.
constexpr size_t kHopsMost = 256;
constexpr size_t kLineMost = 511;

// A null or non-object parent gives null, so lookups can be chained, as in member(member(a, "x"),
// "y"), without a check at each step. Names are matched with their case.
const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// The text returned belongs to the JSON tree: it must not be freed, and it is valid only while the
// tree lives.
const char *string_member(const cJSON *object, const char *name) {
    const cJSON *item = member(object, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// On failure *value keeps what the caller put there. Infinities and NaN are refused, which the
// sort by median in zudiag_load_pick_targets needs for a consistent order.
bool number_member(const cJSON *object, const char *name, double *value) {
    const cJSON *item = member(object, name);
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) {
        return false;
    }
    *value = item->valuedouble;
    return true;
}

// The family of a numeric address text (a zone after '%' aside), 0 when it is none.
int family_of(const char *ip) {
    char bare[ZUDIAG_TRACERT_IP_SIZE];
    // inet_pton takes no zone, so it is cut off first. The buffer has the size of an IPv6 address
    // and so holds either family.
    zudiag_tracert_address_without_zone(ip, bare, sizeof bare);
    unsigned char binary[sizeof(in6_addr)];
    if (inet_pton(AF_INET, bare, binary) == 1) {
        return AF_INET;
    }
    return inet_pton(AF_INET6, bare, binary) == 1 ? AF_INET6 : 0;
}

// Whether two address texts name one address, zones aside.
bool same_address(const char *a, const char *b) {
    char bare_a[ZUDIAG_TRACERT_IP_SIZE];
    char bare_b[ZUDIAG_TRACERT_IP_SIZE];
    zudiag_tracert_address_without_zone(a, bare_a, sizeof bare_a);
    zudiag_tracert_address_without_zone(b, bare_b, sizeof bare_b);
    return std::strcmp(bare_a, bare_b) == 0;
}

// Cuts a text that is too long, ends it with a null byte in either case, and turns a null text
// into an empty one.
void copy_text(char *out, size_t size, const char *text) {
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

// An IPv6 link-local address: without its zone (which tracert.json does not
// keep) it cannot be probed.
bool link_local(const char *ip) {
    char bare[ZUDIAG_TRACERT_IP_SIZE];
    zudiag_tracert_address_without_zone(ip, bare, sizeof bare);
    unsigned char binary[sizeof(in6_addr)];
    // The block is fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. So
    // febf:: matches (0xbf & 0xc0 is 0x80) and fec0:: does not. An IPv4 text fails inet_pton and
    // gives false.
    return inet_pton(AF_INET6, bare, binary) == 1 && binary[0] == 0xfe &&
           (binary[1] & 0xc0) == 0x80;
}

// The answering hop at hop limit 1 of an address record's list (not a
// link-local one), or null.
const char *first_hop_of(const cJSON *record) {
    const cJSON *traceroute = member(record, "traceroute");
    const cJSON *hop = nullptr;
    size_t seen = 0;
    // A missing list runs the loop zero times. A hop that does not fit is passed over rather than
    // ending the search, so a later entry with ttl 1 can still be taken.
    cJSON_ArrayForEach(hop, traceroute) {
        if (++seen > kHopsMost) {
            break;
        }
        double ttl = 0;
        const char *ip = string_member(hop, "ip");
        if (number_member(hop, "ttl", &ttl) && ttl == 1 && ip != nullptr && family_of(ip) != 0 &&
            !link_local(ip)) {
            return ip;
        }
    }
    return nullptr;
}

// A server address that could be probed. Both pointers borrow from the tracert tree, so a
// candidate must not outlive it; p50 is the median of the sampling window, by which the candidates
// are sorted.
struct candidate {
    const cJSON *record;
    const char *server;
    double p50;
};

// A null server is what marks the target as the first hop; its server text is then empty. The
// caller passes -1 as p50 where there is no window median.
void fill_target(zudiag_load_target *target, const char *ip, const char *server, double p50) {
    std::memset(target, 0, sizeof *target);
    copy_text(target->ip, sizeof target->ip, ip);
    copy_text(target->server, sizeof target->server, server);
    target->family = family_of(ip);
    target->first_hop = server == nullptr ? 1 : 0;
    target->window_p50_ms = p50;
}

// Whether target t counts for the figures: the servers with a baseline, or
// the first hop when no server has one.
bool counted(const zudiag_load_target *targets, int count, const double *baselines, int t) {
    // A negative baseline means the target has none, so there is nothing to compare its loaded
    // round trips with.
    if (baselines[t] < 0) {
        return false;
    }
    if (!targets[t].first_hop) {
        return true;
    }
    // The first hop steps back as soon as one server has a baseline. With baselines of 2 ms for
    // the hop and 20 ms for a server, the server alone counts; if the server has -1, the hop
    // counts in its place.
    for (int i = 0; i < count; ++i) {
        if (!targets[i].first_hop && baselines[i] >= 0) {
            return false;
        }
    }
    return true;
}

// The trimmed mean of target t's answers sent in [from_ns, to_ns), -1 without any.
double answers_between(const zudiag_load_echo *echoes, int count, int t, int64_t from_ns,
                       int64_t to_ns) {
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        const zudiag_load_echo &echo = echoes[i];
        // An answer belongs to the interval in which its probe was sent, not the one in which it
        // came back. The end is exclusive, so a probe sent exactly on a border falls into one
        // interval and not into two. Lost probes have a negative ms and are left out.
        if (echo.target == t && echo.ms >= 0 && echo.sent_ns >= from_ns && echo.sent_ns < to_ns) {
            values.push_back(echo.ms);
        }
    }
    if (values.empty()) {
        return -1;
    }
    return zudiag_load_trimmed_mean(values.data(), static_cast<int>(values.size()));
}

// Rounds for the JSON output: 12.34567 becomes 12.346.
double to_thousandth(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

// kGrades has one entry more than kGradeBelow: grade i goes with limit i, and the last one is for
// what is below no limit. The two arrays must be changed together.
constexpr const char *kGrades[] = {"A+", "A", "B", "C", "D", "F"};
constexpr double kGradeBelow[] = {5, 30, 60, 200, 400};
// Indexed by direction, 0 for download and 1 for upload, as in zudiag_load_figures::directions.
// The names are also the keys written to the "load" object.
constexpr const char *kDirectionNames[] = {"download", "upload"};

} // namespace

// Checks the form of the address without resolving or contacting anything: length, scheme,
// characters, then the host part.
bool zudiag_load_url_acceptable(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // The upper bound leaves room for the terminating null byte, so the copy into the plan's
    // buffer cannot cut an accepted address.
    if (url.size() <= scheme.size() || url.size() >= ZUDIAG_LOAD_URL_SIZE) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        const char c =
            url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != scheme[i]) {
            return false;
        }
    }
    // Printable ASCII only; a backslash reads as a slash to some programs.
    for (char c : url) {
        // Where char is signed, bytes from 0x80 on would be negative; the cast makes both
        // comparisons work on 0 to 255.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '\\') {
            return false;
        }
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A host, without a user name or password in the address.
    if (authority.empty() || authority.front() == ':' ||
        authority.find('@') != std::string_view::npos) {
        return false;
    }
    // An IPv6 host stands in brackets, because its colons would otherwise read as a port.
    // Something must stand between the brackets, and after them comes the end or a colon:
    // "[::1]:443" passes, while "[]" (close is 1) and "[::1]x" do not.
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        return close != std::string_view::npos && close > 1 &&
               (close + 1 == authority.size() || authority[close + 1] == ':');
    }
    return true;
}

// Returns 1 when at least one direction is asked for, 0 when none is, and -1 when an address is
// refused. The plan is zeroed first, so an empty address stands for a direction not asked for;
// reason gets a constant text on -1 and null otherwise.
int zudiag_load_plan_read(const cJSON *document, zudiag_load_plan *plan, const char **reason) {
    std::memset(plan, 0, sizeof *plan);
    const char *unused = nullptr;
    // Gives the code below a place to write the reason even when the caller wants none.
    const char **why = reason != nullptr ? reason : &unused;
    *why = nullptr;
    // cJSON_GetObjectItem ignores case, unlike the lookups through member: "loadtest" is found as
    // well.
    const cJSON *request =
        cJSON_IsObject(document) ? cJSON_GetObjectItem(document, "LoadTest") : nullptr;
    if (!cJSON_IsObject(request)) {
        return 0;
    }
    struct {
        const char *name;
        char *url;
    } directions[] = {{"download", plan->download}, {"upload", plan->upload}};
    for (const auto &direction : directions) {
        const cJSON *item = cJSON_GetObjectItem(request, direction.name);
        if (item == nullptr) {
            continue;
        }
        if (!cJSON_IsString(item) || item->valuestring == nullptr ||
            !zudiag_load_url_acceptable(item->valuestring)) {
            // One refused address voids the whole request: a download already accepted is wiped
            // again when the upload is refused, so no half plan is left behind.
            std::memset(plan, 0, sizeof *plan);
            *why = std::strcmp(direction.name, "download") == 0
                       ? "the download address is not an https:// address with a host"
                       : "the upload address is not an https:// address with a host";
            return -1;
        }
        // The size is passed by name because direction.url is a plain pointer here, and sizeof
        // would give the size of the pointer.
        copy_text(direction.url, ZUDIAG_LOAD_URL_SIZE, item->valuestring);
    }
    return plan->download[0] != '\0' || plan->upload[0] != '\0' ? 1 : 0;
}

// Gathers the game server addresses that answered in the window, keeps those with the lowest
// medians, and adds the router at hop 1. The first hop, if there is one, comes first in targets,
// then the servers by rising median. Returns how many entries were filled, 0 when nothing fits.
int zudiag_load_pick_targets(const cJSON *tracert, zudiag_load_target *targets, int most) {
    if (most <= 0) {
        return 0;
    }
    std::vector<candidate> candidates;
    zudiag_tracert_for_each_record(
        tracert, [&candidates](const cJSON *server, const cJSON *record) {
            const char *list = string_member(server, "list");
            const cJSON *quality = member(record, "quality");
            double received = 0;
            double p50 = 0;
            // The key of a record is its address, so record->string must parse as one. A record
            // without a received answer or without a median cannot be ranked and is skipped.
            if (list == nullptr || std::strcmp(list, "GameServers") != 0 ||
                !number_member(quality, "received", &received) || received <= 0 ||
                !number_member(quality, "p50_ms", &p50) || family_of(record->string) == 0) {
                return;
            }
            // An address listed under several servers is probed once, under the name of the server
            // met first.
            for (const candidate &known : candidates) {
                if (std::strcmp(known.record->string, record->string) == 0) {
                    return;
                }
            }
            candidates.push_back({record, server->string, p50});
        });
    // The stable sort keeps the document's order among equal medians, so the same document gives
    // the same choice.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const candidate &a, const candidate &b) { return a.p50 < b.p50; });
    if (candidates.size() > static_cast<size_t>(ZUDIAG_LOAD_SERVERS)) {
        candidates.resize(ZUDIAG_LOAD_SERVERS);
    }

    const char *first_hop = nullptr;
    // Candidates are sorted by now, so the hop comes from the fastest server whose list shows one.
    for (const candidate &chosen : candidates) {
        if ((first_hop = first_hop_of(chosen.record)) != nullptr) {
            break;
        }
    }
    // With no server to probe, the first hop of any record will do, whatever list it is in; the
    // first one found stays.
    if (candidates.empty()) {
        zudiag_tracert_for_each_record(tracert, [&first_hop](const cJSON *, const cJSON *record) {
            if (first_hop == nullptr) {
                first_hop = first_hop_of(record);
            }
        });
    }
    for (const candidate &chosen : candidates) {
        if (first_hop != nullptr && same_address(first_hop, chosen.record->string)) {
            first_hop = nullptr; // a server one hop away: probed as a server
        }
    }

    int count = 0;
    // The hop is stored before the servers, so when most is short it is the slowest servers that
    // drop out: with most 2, a hop and three servers, the hop and the fastest server remain. Slot
    // 0 exists, since most is above 0 here.
    if (first_hop != nullptr) {
        fill_target(&targets[count++], first_hop, nullptr, -1);
    }
    for (const candidate &chosen : candidates) {
        if (count < most) {
            fill_target(&targets[count++], chosen.record->string, chosen.server, chosen.p50);
        }
    }
    return count;
}

// Sorts the caller's array in place, so pass a copy if its order matters. No values give 0, which
// looks like a real mean; answers_between checks for that case itself.
double zudiag_load_trimmed_mean(double *values, int count) {
    if (values == nullptr || count <= 0) {
        return 0;
    }
    std::sort(values, values + count);
    // Drops the largest twentieth, rounded down: nothing up to 19 values, 1 of 20, 2 of 45. At
    // least one value is kept, so the division below is never by zero.
    const int kept = count - count / 20;
    double sum = 0;
    for (int i = 0; i < kept; ++i) {
        sum += values[i];
    }
    return sum / kept;
}

// Takes the moving averages of n values that end at each of the last n values, and calls the
// series stable when these averages spread little. They reach back over 2n - 1 values, hence the
// least count: if n were 4, seven values would give four averages.
bool zudiag_load_stable(const double *series, int count, double floor) {
    constexpr int n = ZUDIAG_LOAD_AVERAGED;
    if (series == nullptr || count < 2 * n - 1) {
        return false;
    }
    double averages[n];
    for (int k = 0; k < n; ++k) {
        const int last = count - n + k;
        double sum = 0;
        for (int j = last - n + 1; j <= last; ++j) {
            // NaN stands for an interval without a usable delay. One among the values averaged
            // makes the series not stable, while an older one no longer matters.
            if (std::isnan(series[j])) {
                return false;
            }
            sum += series[j];
        }
        averages[k] = sum / n;
    }
    double mean = 0;
    for (double a : averages) {
        mean += a / n;
    }
    double variance = 0;
    for (double a : averages) {
        variance += (a - mean) * (a - mean) / n;
    }
    // The standard deviation may be a share of the mean or the floor, whichever is larger. Near a
    // mean of zero, as with a line that adds hardly any delay, the share alone would ask for
    // almost no spread. The mean is taken without its sign because an added delay can be negative.
    return std::sqrt(variance) <= std::max(ZUDIAG_LOAD_STABLE_SPREAD * std::fabs(mean), floor);
}

// The limits are exclusive: 4.9 ms gives A+, 5 ms gives A, and 400 ms or more gives F.
const char *zudiag_load_grade(double added_ms) {
    for (size_t i = 0; i < sizeof kGradeBelow / sizeof kGradeBelow[0]; ++i) {
        if (added_ms < kGradeBelow[i]) {
            return kGrades[i];
        }
    }
    return kGrades[5];
}

// Round trips per minute, one after the other: 50 ms gives 1200. The lower bound of 0.001 ms
// prevents a division by zero and caps the result at 60,000,000.
int64_t zudiag_load_rpm(double ms) {
    return std::llround(60000.0 / std::max(ms, 0.001));
}

void zudiag_load_baselines(const zudiag_load_echo *echoes, int count, int targets,
                           const zudiag_load_phase *idle, double *baselines) {
    for (int t = 0; t < targets; ++t) {
        int answered = 0;
        for (int i = 0; i < count; ++i) {
            // Each comparison adds 0 or 1, so this counts the target's answers to probes sent
            // within the idle phase.
            answered += echoes[i].target == t && echoes[i].ms >= 0 &&
                        echoes[i].sent_ns >= idle->start_ns && echoes[i].sent_ns < idle->end_ns;
        }
        // Too few answers give -1, the mark by which counted leaves the target out.
        baselines[t] = answered >= ZUDIAG_LOAD_IDLE_ANSWERS_MIN
                           ? answers_between(echoes, count, t, idle->start_ns, idle->end_ns)
                           : -1;
    }
}

// Averages each target's own difference from its baseline: baselines of 20 and 40 ms with loaded
// means of 50 and 60 ms give (30 + 20) / 2 = 25 ms. A target without an answer in the interval is
// left out of the average. The result can be negative, so the lack of any answer is told by NaN
// and not by a number.
double zudiag_load_added_between(const zudiag_load_echo *echoes, int count,
                                 const zudiag_load_target *targets, int target_count,
                                 const double *baselines, int64_t from_ns, int64_t to_ns) {
    double sum = 0;
    int used = 0;
    for (int t = 0; t < target_count; ++t) {
        if (!counted(targets, target_count, baselines, t)) {
            continue;
        }
        const double loaded = answers_between(echoes, count, t, from_ns, to_ns);
        if (loaded >= 0) {
            sum += loaded - baselines[t];
            ++used;
        }
    }
    return used > 0 ? sum / used : std::numeric_limits<double>::quiet_NaN();
}

double zudiag_load_interval_rate(const zudiag_load_phase *phase, int n, int i) {
    // moved holds running totals, so an interval's bytes are the difference from the entry before.
    // The last interval reaches to the end of the phase and may be shorter or longer than the
    // others. As an example, 6,250,000 bytes in 0.5 s are 100 Mbit/s.
    const int64_t from = phase->start_ns + i * ZUDIAG_LOAD_INTERVAL_NS;
    const int64_t to = i + 1 < n ? from + ZUDIAG_LOAD_INTERVAL_NS : phase->end_ns;
    const uint64_t bytes = phase->moved[i] - (i > 0 ? phase->moved[i - 1] : 0);
    return to > from ? static_cast<double>(bytes) * 8 / ((to - from) / 1e9) / 1e6 : 0;
}

namespace {

// The interval of a phase's n from which the line was full: the first that
// moved at least 90 % of the median rate of the intervals after the first
// (which sets the connections up).
int full_from(const zudiag_load_phase *phase, int n) {
    std::vector<double> rates;
    // A single interval has none after it and is its own median.
    for (int i = n > 1 ? 1 : 0; i < n; ++i) {
        rates.push_back(zudiag_load_interval_rate(phase, n, i));
    }
    if (rates.empty()) {
        return 0;
    }
    std::sort(rates.begin(), rates.end());
    const size_t half = rates.size() / 2;
    const double median = rates.size() % 2 != 0 ? rates[half] : (rates[half - 1] + rates[half]) / 2;
    // The search starts at 0 although the first interval is not in the median, so a fast start
    // counts from the beginning. Rates of 20, 80, 100 and 104 have a median of 100 without the
    // first; at a share of 90 % the line is full from index 2.
    for (int i = 0; i < n; ++i) {
        if (zudiag_load_interval_rate(phase, n, i) >= ZUDIAG_LOAD_FULL_SHARE * median) {
            return i;
        }
    }
    return n - 1;
}

// Direction d's figures from its phase (see zudiag_load_evaluate).
void evaluate_direction(const zudiag_load_echo *echoes, int count,
                        const zudiag_load_target *targets, int target_count,
                        const double *baselines, const zudiag_load_phase *phase, int d,
                        zudiag_load_figures *figures) {
    zudiag_load_direction *direction = &figures->directions[d];
    direction->asked = phase->asked;
    if (!phase->asked) {
        return;
    }
    const char *name = kDirectionNames[d];
    const int n =
        phase->intervals < ZUDIAG_LOAD_MAX_INTERVALS ? phase->intervals : ZUDIAG_LOAD_MAX_INTERVALS;
    // These are set before the checks below, because add_direction writes the bytes of a direction
    // that ends in an error too.
    direction->bytes = n > 0 ? phase->moved[n - 1] : 0;
    direction->seconds = phase->ran ? (phase->end_ns - phase->start_ns) / 1e9 : 0;
    direction->connections = phase->connections;
    // The checks from here on go from the most basic cause to the finer ones, and the first that
    // applies gives the error. Each returns with measured still 0.
    if (!phase->ran) {
        std::snprintf(direction->error, sizeof direction->error,
                      "The %s was not measured: the run ended before it.", name);
        return;
    }
    if (phase->error[0] != '\0') {
        copy_text(direction->error, sizeof direction->error, phase->error);
        return;
    }
    if (direction->bytes == 0) {
        std::snprintf(direction->error, sizeof direction->error,
                      d == 0 ? "Nothing arrived from the download address in %.0f s."
                             : "The upload address took nothing in %.0f s.",
                      direction->seconds);
        return;
    }
    // A direction that moved nothing in its last intervals stalled.
    const int last = n > ZUDIAG_LOAD_AVERAGED ? n - ZUDIAG_LOAD_AVERAGED : 0;
    // moved[last - 1] is the total before the final intervals; if it equals the whole, they added
    // nothing. With last at 0 there is no such entry, and the phase is too short for this check.
    if (last > 0 && direction->bytes == phase->moved[last - 1]) {
        std::snprintf(direction->error, sizeof direction->error,
                      d == 0 ? "The download stopped: nothing arrived in its last %.1f s."
                             : "The upload stopped: the upload address took nothing in its last "
                               "%.1f s.",
                      (phase->end_ns - phase->start_ns - last * ZUDIAG_LOAD_INTERVAL_NS) / 1e9);
        return;
    }
    // The rate held and the delay it adds, from the moment the line was full.
    const int full = full_from(phase, n);
    const int64_t full_ns = phase->start_ns + full * ZUDIAG_LOAD_INTERVAL_NS;
    // What moved before the line was full is taken off, and the time starts at full_ns to match.
    // If 5 of 25 MB came before and the phase ended 1 s after full_ns, the rate is 20 MB in 1 s,
    // or 160 Mbit/s.
    const uint64_t before = full > 0 ? phase->moved[full - 1] : 0;
    const double seconds = (phase->end_ns - full_ns) / 1e9;
    direction->mbit_s =
        seconds > 0 ? static_cast<double>(direction->bytes - before) * 8 / seconds / 1e6 : 0;
    double loaded = 0;
    double added = 0;
    int used = 0;
    for (int t = 0; t < target_count; ++t) {
        const double ms = answers_between(echoes, count, t, full_ns, phase->end_ns);
        // Stored for each target, also for one that does not count, since the list of probes shows
        // it; the averages take the counted ones alone.
        figures->targets[t].loaded_ms[d] = ms;
        if (ms >= 0 && counted(targets, target_count, baselines, t)) {
            loaded += ms;
            added += ms - baselines[t];
            ++used;
        }
    }
    if (used == 0) {
        // No usable answer has two causes that need different messages: no probe went out in the
        // full stretch, or none came back. An echo's target is used as an index here, so it must
        // be below target_count.
        int sent = 0;
        for (int i = 0; i < count; ++i) {
            sent += echoes[i].sent_ns >= full_ns && echoes[i].sent_ns < phase->end_ns &&
                    counted(targets, target_count, baselines, echoes[i].target);
        }
        if (sent == 0) {
            std::snprintf(direction->error, sizeof direction->error,
                          "The %s ended before an echo probe went out (%.1f s), so the delay it "
                          "adds could not be measured.",
                          name, direction->seconds);
        } else {
            std::snprintf(direction->error, sizeof direction->error,
                          "Every echo probe was lost during the %s, so the delay it adds could "
                          "not be measured.",
                          name);
        }
        return;
    }
    direction->loaded_ms = loaded / used;
    // Under load the round trips can come out shorter than on the idle line; that is reported as
    // no added delay.
    direction->added_ms = std::max(0.0, added / used);
    // Set last, once every figure is in place: the grade and the JSON output rely on it to tell
    // figures from an error.
    direction->measured = 1;
}

} // namespace

// Works from its arguments alone: it takes the baselines again from the echoes, counts the probes
// per phase, evaluates both directions and then grades. echoes must hold the probes of all phases,
// and phases must have ZUDIAG_LOAD_PHASES entries.
void zudiag_load_evaluate(const zudiag_load_echo *echoes, int count,
                          const zudiag_load_target *targets, int target_count,
                          const zudiag_load_phase *phases, zudiag_load_figures *figures) {
    // The error text must start empty, since the messages of the directions are appended to it
    // below.
    std::memset(figures, 0, sizeof *figures);
    // Keeps the indexes within baselines, which has room for ZUDIAG_LOAD_MAX_TARGETS.
    target_count = std::min(std::max(target_count, 0), ZUDIAG_LOAD_MAX_TARGETS);
    figures->target_count = target_count;
    double baselines[ZUDIAG_LOAD_MAX_TARGETS];
    zudiag_load_baselines(echoes, count, target_count, &phases[ZUDIAG_LOAD_IDLE], baselines);
    int used = 0;
    for (int t = 0; t < target_count; ++t) {
        zudiag_load_target_figures *target = &figures->targets[t];
        target->idle_ms = baselines[t];
        // -1 means no figure and makes add_probe leave the key out; a direction that returns early
        // never replaces it.
        target->loaded_ms[0] = target->loaded_ms[1] = -1;
        for (int i = 0; i < count; ++i) {
            for (int p = 0; p < ZUDIAG_LOAD_PHASES; ++p) {
                // A probe sent between two phases, as a ping child can do during a drain, belongs
                // to no phase and is not counted.
                if (echoes[i].target == t && phases[p].ran &&
                    echoes[i].sent_ns >= phases[p].start_ns &&
                    echoes[i].sent_ns < phases[p].end_ns) {
                    target->sent[p]++;
                    target->received[p] += echoes[i].ms >= 0;
                }
            }
        }
        if (counted(targets, target_count, baselines, t)) {
            figures->idle_ms += baselines[t];
            ++used;
        }
    }
    // Returns before the directions are looked at, so they stay marked as not asked, and the
    // output has just this error and the probes.
    if (used == 0) {
        copy_text(figures->error, sizeof figures->error,
                  "No game server and no router answered the echo probes before the load, so "
                  "nothing was loaded.");
        return;
    }
    figures->idle_ms /= used;

    bool all = true;
    bool any = false;
    double added = 0;
    double loaded = 0;
    for (int d = 0; d < 2; ++d) {
        // Direction d is found by its distance from ZUDIAG_LOAD_DOWNLOAD, so the upload phase must
        // directly follow the download phase in the numbering.
        const zudiag_load_phase *phase = &phases[ZUDIAG_LOAD_DOWNLOAD + d];
        evaluate_direction(echoes, count, targets, target_count, baselines, phase, d, figures);
        const zudiag_load_direction &direction = figures->directions[d];
        if (!direction.asked) {
            continue;
        }
        any = true;
        if (!direction.measured) {
            all = false;
            // The messages of both directions can end up in one text, parted by a space; snprintf
            // cuts what does not fit.
            const size_t at = std::strlen(figures->error);
            std::snprintf(figures->error + at, sizeof figures->error - at, "%s%s",
                          at > 0 ? " " : "", direction.error);
            continue;
        }
        // The worse direction decides: 12 ms added by the download and 45 ms by the upload give 45
        // ms, grade B. The two maxima are kept apart and may come from different directions.
        added = std::max(added, direction.added_ms);
        loaded = std::max(loaded, direction.loaded_ms);
    }
    // One direction asked for but not measured withholds the grade, even if the other went well.
    if (any && all) {
        figures->graded = 1;
        copy_text(figures->grade, sizeof figures->grade, zudiag_load_grade(added));
        figures->rpm = zudiag_load_rpm(loaded);
    }
}

namespace {

// cJSON returns null when it cannot allocate the item; as a bool this can be chained with &&,
// which stops at the first failure.
bool add_number(cJSON *object, const char *name, double value) {
    return cJSON_AddNumberToObject(object, name, value) != nullptr;
}

// On failure the half-filled object stays attached to load, and zudiag_load_add_member frees it
// with load.
bool add_direction(cJSON *load, const char *name, const zudiag_load_direction *direction) {
    cJSON *object = cJSON_AddObjectToObject(load, name);
    if (object == nullptr) {
        return false;
    }
    if (!direction->measured) {
        return add_number(object, "bytes", static_cast<double>(direction->bytes)) &&
               cJSON_AddStringToObject(object, "error", direction->error) != nullptr;
    }
    return add_number(object, "mbit_s", to_thousandth(direction->mbit_s)) &&
           add_number(object, "loaded_ms", to_thousandth(direction->loaded_ms)) &&
           add_number(object, "added_ms", to_thousandth(direction->added_ms)) &&
           add_number(object, "bytes", static_cast<double>(direction->bytes)) &&
           add_number(object, "seconds", to_thousandth(direction->seconds)) &&
           add_number(object, "connections", direction->connections);
}

bool add_probe(cJSON *probes, const zudiag_load_target *target,
               const zudiag_load_target_figures *figures) {
    cJSON *object = cJSON_CreateObject();
    if (object == nullptr || !cJSON_AddItemToArray(probes, object)) {
        // The object is not owned by the array yet, so it is freed here; cJSON_Delete accepts
        // null. Once it is attached, later failures just return and leave the freeing to the owner
        // of the tree.
        cJSON_Delete(object);
        return false;
    }
    if (cJSON_AddStringToObject(object, "ip", target->ip) == nullptr ||
        cJSON_AddStringToObject(object, "role", target->first_hop ? "first_hop" : "server") ==
            nullptr ||
        (!target->first_hop &&
         cJSON_AddStringToObject(object, "server", target->server) == nullptr)) {
        return false;
    }
    const double known[] = {figures->idle_ms, figures->loaded_ms[0], figures->loaded_ms[1]};
    const char *names[] = {"idle_ms", "download_ms", "upload_ms"};
    for (int i = 0; i < 3; ++i) {
        // A negative figure is unknown, and its key is left out instead of being written as a
        // number.
        if (known[i] >= 0 && !add_number(object, names[i], to_thousandth(known[i]))) {
            return false;
        }
    }
    int sent = 0;
    int received = 0;
    for (int p = 0; p < ZUDIAG_LOAD_PHASES; ++p) {
        sent += figures->sent[p];
        received += figures->received[p];
    }
    return add_number(object, "sent", sent) && add_number(object, "received", received);
}

// Writes either the grade with its figures or an error, never both. The probes are listed in each
// case, with targets[t] and figures->targets[t] describing the same address.
bool fill_member(cJSON *load, const zudiag_load_target *targets,
                 const zudiag_load_figures *figures) {
    if (figures->graded && (cJSON_AddStringToObject(load, "grade", figures->grade) == nullptr ||
                            !add_number(load, "rpm", static_cast<double>(figures->rpm)) ||
                            !add_number(load, "idle_ms", to_thousandth(figures->idle_ms)))) {
        return false;
    }
    for (int d = 0; d < 2; ++d) {
        if (figures->directions[d].asked &&
            !add_direction(load, kDirectionNames[d], &figures->directions[d])) {
            return false;
        }
    }
    if (!figures->graded && cJSON_AddStringToObject(load, "error", figures->error) == nullptr) {
        return false;
    }
    cJSON *probes = cJSON_AddArrayToObject(load, "probes");
    if (probes == nullptr) {
        return false;
    }
    for (int t = 0; t < figures->target_count; ++t) {
        if (!add_probe(probes, &targets[t], &figures->targets[t])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Without targets or figures the member holds nothing but the error text. Returns 0 when "load"
// was added and -1 when not.
int zudiag_load_add_member(cJSON *tracert, const zudiag_load_target *targets,
                           const zudiag_load_figures *figures, const char *error) {
    if (!cJSON_IsObject(tracert)) {
        return -1;
    }
    cJSON *load = cJSON_CreateObject();
    const bool filled =
        load != nullptr &&
        (targets == nullptr || figures == nullptr
             ? cJSON_AddStringToObject(load, "error", error != nullptr ? error : "") != nullptr
             : fill_member(load, targets, figures));
    // The member is attached once it is complete, so a failure leaves tracert as it was. Until
    // then load belongs to this function and is deleted here.
    if (!filled || !cJSON_AddItemToObject(tracert, "load", load)) {
        cJSON_Delete(load);
        return -1;
    }
    return 0;
}

// Returns the entry of kGrades and not the text in the tree, so the result stays valid after
// tracert is deleted. A missing or unknown grade gives null.
const char *zudiag_load_grade_of(const cJSON *tracert) {
    const char *grade = string_member(member(tracert, "load"), "grade");
    for (const char *known : kGrades) {
        if (grade != nullptr && std::strcmp(grade, known) == 0) {
            return known;
        }
    }
    return nullptr;
}

namespace {

// Reads a whole number of at most digits_most digits at text's start.
bool read_whole(std::string_view *text, int digits_most, int64_t *value) {
    int digits = 0;
    *value = 0;
    while (!text->empty() && text->front() >= '0' && text->front() <= '9') {
        // Leading zeros count as digits too. The limit keeps the value far inside int64_t with the
        // 5 and 9 digits asked for here. The digits read are removed from text, so the caller goes
        // on right behind them.
        if (++digits > digits_most) {
            return false;
        }
        *value = *value * 10 + (text->front() - '0');
        text->remove_prefix(1);
    }
    return digits > 0;
}

} // namespace

// Reads the sequence number and round trip from a line of ping output: "icmp_seq=7 ttl=57
// time=12.3 ms" after " bytes from " gives 7 and 12.3. The outputs are written at the very end, so
// a refused line leaves them unchanged.
bool zudiag_load_ping_reply(std::string_view line, int32_t *sequence, double *ms) {
    line = line.substr(0, kLineMost);
    const size_t from = line.find(" bytes from ");
    const size_t seq_at = line.find("icmp_seq=");
    const size_t time_at = line.find("time=");
    // The three marks must come in this order. An error line such as "Destination Host
    // Unreachable" lacks " bytes from " and is no reply; a line marked DUP! repeats an answer and
    // would count the probe twice.
    if (from == std::string_view::npos || seq_at == std::string_view::npos ||
        time_at == std::string_view::npos || seq_at < from || time_at < seq_at ||
        line.find("DUP!") != std::string_view::npos) {
        return false;
    }
    std::string_view seq_text = line.substr(seq_at + 9);
    int64_t seq = 0;
    // The ICMP sequence field has 16 bits, so a larger number cannot be genuine.
    if (!read_whole(&seq_text, 5, &seq) || seq > 65535) {
        return false;
    }
    std::string_view time_text = line.substr(time_at + 5);
    int64_t whole = 0;
    if (!read_whole(&time_text, 9, &whole)) {
        return false;
    }
    double value = static_cast<double>(whole);
    if (!time_text.empty() && time_text.front() == '.') {
        time_text.remove_prefix(1);
        int64_t fraction = 0;
        // The digits consumed give the scale, which keeps leading zeros right: ".045" reads as 45
        // with three digits, so 45 / 1000 adds 0.045.
        const size_t before = time_text.size();
        if (!read_whole(&time_text, 9, &fraction)) {
            return false;
        }
        value += static_cast<double>(fraction) /
                 std::pow(10.0, static_cast<double>(before - time_text.size()));
    }
    // The unit must follow the number directly; this also refuses a line that was cut off within
    // the time.
    if (time_text.substr(0, 3) != " ms") {
        return false;
    }
    *sequence = static_cast<int32_t>(seq);
    *ms = value;
    return true;
}
