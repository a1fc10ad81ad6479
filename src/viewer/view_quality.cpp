// Path quality: reading and showing it (see view_quality.h).
#include "viewer/view_quality.h"

#include "network/tracert_quality.h"
#include "viewer/view_html.h"
#include "viewer/view_json.h"
#include "viewer/view_text.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

// The readers ask for one byte more than this cap, so a stored sentence of 1025 bytes tells that
// the report's own was longer than the 1024 to be shown.
constexpr size_t kTextShown = 1024; // bytes of the verdict's sentence
// Read with one byte to spare as well: a stored kind of 65 bytes is a cut one, and
// zudiag_view_given_verdict_text then shows the first 64 followed by "...".
constexpr size_t kKindShown = 64;   // bytes of a verdict kind the viewer does not know
// The largest count believed; a double still holds every whole number up to here exactly, so the
// test for a whole number in count_text is reliable.
constexpr double kCountMost = 1e9;

// The chart's drawing area in its own units (whole numbers only) and on the page.
constexpr int kChartWidth = 6000;
// The marks for spikes and unanswered probes start at this y and reach 60 units further down,
// which is why the viewBox is 60 units higher than this.
constexpr int kChartHeight = 1200;
constexpr int kChartShownWidth = 480;
constexpr int kChartShownHeight = 110;

// NaN stands for a figure the report does not give, which keeps it apart from a measured 0. The
// type test also covers an absent member, since cJSON's type tests answer false for a null item.
double number_member(const cJSON *object, const char *name) {
    const cJSON *item = zudiag_view_json_member(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}

// Copies at most this many bytes; a caller that must notice a cut asks for one more than it will
// show. Absent and wrongly typed members both come back as "".
std::string string_member(const cJSON *object, const char *name, size_t most) {
    const cJSON *item = zudiag_view_json_member(object, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        return "";
    }
    // strnlen stops at the limit or at the terminator, whichever comes first, so an overlong
    // string in the report costs neither a full scan nor a full copy.
    return std::string(item->valuestring, strnlen(item->valuestring, most));
}

// A count, a time or a percentage for a table cell; "" when it is not one.
std::string count_text(double value) {
    // A fraction is no count: 88 gives "88", while 12.5 gives "" and so an empty cell.
    return zudiag_view_in_range(value, 0, kCountMost) && value == std::floor(value)
               ? zudiag_view_number_text(value)
               : "";
}

std::string millis_text(double value) {
    if (!zudiag_view_in_range(value, 0, ZUDIAG_VIEW_MILLIS_MOST)) {
        return "";
    }
    // One decimal at all times, so 31 reads "31.0" and columns of times line up.
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string percent_text(double value) {
    if (!zudiag_view_in_range(value, 0, 100)) {
        return "";
    }
    char text[32];
    // Whole percentages lose their decimal: 20 reads "20" and 12.5 reads "12.5".
    snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.1f", value);
    return text;
}

// Pairs the array with the hops purely by position, so route->hops must already be filled from
// this same array, one hop for each item and in its order. Items beyond the last hop are ignored,
// as happens when the hops were capped.
void read_hop_stats(const cJSON *traceroute, zudiag_view_route *route) {
    size_t i = 0;
    for (const cJSON *item = cJSON_IsArray(traceroute) ? traceroute->child : nullptr;
         item != nullptr && i < route->hops.size(); item = item->next, i++) {
        zudiag_view_hop &hop = route->hops[i];
        hop.sent = number_member(item, "sent");
        hop.received = number_member(item, "received");
        hop.best_ms = number_member(item, "best_ms");
        hop.avg_ms = number_member(item, "avg_ms");
        hop.worst_ms = number_member(item, "worst_ms");
        hop.stdev_ms = number_member(item, "stdev_ms");
        hop.limits_answers = cJSON_IsTrue(zudiag_view_json_member(item, "limits_answers"));
        // The sent count alone decides: a hop with "sent" but no "received" still has statistics,
        // and its loss simply stays blank.
        hop.has_stats = std::isfinite(hop.sent);
    }
}

void read_quality(const cJSON *quality, zudiag_view_quality *q) {
    if (!cJSON_IsObject(quality)) {
        return;
    }
    // An object is enough, even an empty one; each figure it lacks is NaN and is left out where it
    // would be shown.
    q->present = true;
    q->sent = number_member(quality, "sent");
    q->received = number_member(quality, "received");
    q->best_ms = number_member(quality, "best_ms");
    q->p50_ms = number_member(quality, "p50_ms");
    q->p95_ms = number_member(quality, "p95_ms");
    q->worst_ms = number_member(quality, "worst_ms");
    q->jitter_ms = number_member(quality, "jitter_ms");
    const cJSON *series = zudiag_view_json_member(quality, "series_ms");
    for (const cJSON *item = cJSON_IsArray(series) ? series->child : nullptr; item != nullptr;
         item = item->next) {
        // Items past the cap are only counted, so that the note under the chart can say how many
        // are not drawn.
        if (q->series_ms.size() >= ZUDIAG_VIEW_SERIES_MAX) {
            q->series_left_out++;
            continue;
        }
        // An item that is no number keeps its place as NaN instead of being dropped: [30, null,
        // 32] stays three probes, and the chart draws the middle one as unanswered at its own
        // position.
        q->series_ms.push_back(cJSON_IsNumber(item) ? item->valuedouble : NAN);
    }
}

// "loss_ci95": [low, high], each NaN when it is not a number.
void read_interval(const cJSON *object, double *low, double *high) {
    const cJSON *ci = zudiag_view_json_member(object, "loss_ci95");
    // Anything but exactly two items leaves both outputs as the caller had them.
    if (cJSON_IsArray(ci) && cJSON_GetArraySize(ci) == 2) {
        const cJSON *first = cJSON_GetArrayItem(ci, 0);
        const cJSON *second = cJSON_GetArrayItem(ci, 1);
        *low = cJSON_IsNumber(first) ? first->valuedouble : NAN;
        *high = cJSON_IsNumber(second) ? second->valuedouble : NAN;
    }
}

// The verdict's "problems": its objects, up to the cap (the rest counted).
void read_problems(const cJSON *problems, zudiag_view_given_verdict *given) {
    if (!cJSON_IsArray(problems)) {
        return;
    }
    // Set for an empty list too, which sets a verdict that lists no problems apart from one that
    // has no list.
    given->has_problems = true;
    for (const cJSON *item = problems->child; item != nullptr; item = item->next) {
        // Items that are not objects are passed over before the cap is looked at, so they count
        // neither as kept nor as left out.
        if (!cJSON_IsObject(item)) {
            continue;
        }
        if (given->problems.size() >= ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX) {
            given->problems_left_out++;
            continue;
        }
        zudiag_view_given_problem p;
        p.kind = string_member(item, "kind", kKindShown + 1);
        p.from_hop = number_member(item, "from_hop");
        p.loss_percent = number_member(item, "loss_percent");
        read_interval(item, &p.ci_low, &p.ci_high);
        p.p50_ms = number_member(item, "p50_ms");
        p.p95_ms = number_member(item, "p95_ms");
        p.worst_ms = number_member(item, "worst_ms");
        p.slow_probes = number_member(item, "slow_probes");
        p.probes = number_member(item, "probes");
        p.text = string_member(item, "text", kTextShown + 1);
        given->problems.push_back(std::move(p));
    }
}

void read_verdict(const cJSON *verdict, zudiag_view_given_verdict *given) {
    const cJSON *kind = zudiag_view_json_member(verdict, "kind");
    // The kind is what makes a verdict: without a string there, nothing else is read and the
    // verdict counts as absent.
    if (!cJSON_IsString(kind)) {
        return;
    }
    given->present = true;
    given->kind = string_member(verdict, "kind", kKindShown + 1);
    given->from_hop = number_member(verdict, "from_hop");
    given->loss_percent = number_member(verdict, "loss_percent");
    read_interval(verdict, &given->ci_low, &given->ci_high);
    given->text = string_member(verdict, "text", kTextShown + 1);
    read_problems(zudiag_view_json_member(verdict, "problems"), given);
}

// The verdict names a hop from which the path loses packets.
bool loses_from_hop(const zudiag_view_given_verdict &given) {
    // Silent and unreachable stand beside loss because nothing gets through from their hop on.
    // Only the verdict's own kind and hop are looked at, not its list of problems. Callers may
    // compare with given.from_hop directly once this holds, since the hop has been checked here.
    return given.present &&
           (given.kind == "loss" || given.kind == "silent" || given.kind == "unreachable") &&
           std::isfinite(zudiag_view_checked_hop(given.from_hop));
}

// The verdict's first problem of a kind ("loss", "spikes"), when its list names one.
const zudiag_view_given_problem *listed(const zudiag_view_given_verdict &given, const char *kind) {
    // The first match wins, so a second problem of the same kind is not put into words. The
    // pointer leads into given.problems and lasts only as long as that vector is left unchanged.
    for (const zudiag_view_given_problem &p : given.problems) {
        if (p.kind == kind) {
            return &p;
        }
    }
    return nullptr;
}

// "loss from hop 8: 12.5 % of probes lost (95 %: 5.1 to 26 %)", each figure
// only when it is one.
std::string loss_words(double from_hop, double percent, double low, double high) {
    std::string text =
        "loss from hop " + zudiag_view_number_text(zudiag_view_checked_hop(from_hop));
    const std::string shown = percent_text(percent);
    if (!shown.empty()) {
        text += ": " + shown + " % of probes lost";
        const std::string low_shown = percent_text(low);
        const std::string high_shown = percent_text(high);
        // The interval needs both ends, in order: 5.1 and 26 are shown, 26 and 5.1 are not, and
        // the sentence then stops after "% of probes lost". It is also dropped with the percentage
        // it belongs to.
        if (!low_shown.empty() && !high_shown.empty() && low <= high) {
            text += " (95 %: " + low_shown + " to " + high_shown + " %)";
        }
    }
    return text;
}

// "delay spikes from hop 6: 9 of 88 replies more than 50 ms above the median
// of 31.1 ms (95th percentile 112.4 ms)", each figure only when it is one.
std::string spikes_words(const zudiag_view_given_problem &p) {
    std::string text =
        "delay spikes from hop " + zudiag_view_number_text(zudiag_view_checked_hop(p.from_hop));
    const std::string slow = count_text(p.slow_probes);
    const std::string probes = count_text(p.probes);
    const std::string p50 = millis_text(p.p50_ms);
    const std::string p95 = millis_text(p.p95_ms);
    // The figures make one sentence, so they stand or fall together: 9 of 88 with a median passes,
    // while 90 of 88, or no median, leaves just the hop. Only the 95th percentile may be missing
    // by itself.
    if (!slow.empty() && !probes.empty() && p.slow_probes <= p.probes && !p50.empty()) {
        // The 50 is written out here and in the note of zudiag_view_render_series, whereas
        // draw_series takes its limit from ZUDIAG_QUALITY_SPIKE_SLOW_MS; a change to that constant
        // must be carried into both texts.
        text += ": " + slow + " of " + probes + " replies more than 50 ms above the median of " +
                p50 + " ms";
        if (!p95.empty()) {
            text += " (95th percentile " + p95 + " ms)";
        }
    }
    return text;
}

// The caller passes the whole opening tag and so picks the class. The value goes out unescaped:
// give it only text made from numbers, and send names from the report through
// zudiag_view_html_name.
void cell(std::string &out, const char *open, const std::string &value) {
    out += open;
    out += value;
    out += "</td>";
}

} // namespace

void zudiag_view_read_quality(const cJSON *per_address, zudiag_view_route *route) {
    // The route's hops must have been read before this call: the statistics are laid onto them,
    // and budget_left_out below depends on whether there are any.
    read_hop_stats(zudiag_view_json_member(per_address, "traceroute"), route);
    read_quality(zudiag_view_json_member(per_address, "quality"), &route->quality);
    // Has to come before budget_left_out, which reads the verdict's kind. An address counts as
    // left out when the verdict says "not_measured" and it has no hops, or when it was recorded
    // with no hops and none were dropped; "not_measured" with hops does not count.
    read_verdict(zudiag_view_json_member(per_address, "verdict"), &route->given);
    // "not_measured" also names a path measured with too few probes to tell
    // its loss: only one without hops was left out by the time budget.
    route->budget_left_out =
        (route->given.present && route->given.kind == "not_measured" && route->hops.empty()) ||
        (route->recorded && route->hops.empty() && route->hops_left_out == 0);
}

bool zudiag_view_is_server_fact(const cJSON *item) {
    // Any value that is not an address's object: a fact of the wrong type is
    // still no address.
    if (cJSON_IsObject(item) || item->string == nullptr) {
        return false;
    }
    // A member that is not an object and bears any other name is not taken as a fact, so a new
    // server fact in the report needs its name added here.
    for (const char *fact : {"list", "region", "provider", "type"}) {
        if (strcmp(item->string, fact) == 0) {
            return true;
        }
    }
    return false;
}

std::string zudiag_view_given_verdict_text(const zudiag_view_given_verdict &given) {
    if (!given.present) {
        return "";
    }
    // Used by the kinds that name only a hop; loss_words and spikes_words format theirs
    // themselves.
    const std::string from = zudiag_view_number_text(zudiag_view_checked_hop(given.from_hop));
    // "ok" speaks of loss only, so problems the list names are still added, as in "reached, no
    // loss that carries on; delay spikes from hop 6".
    if (given.kind == "ok") {
        return "reached, no loss that carries on" + zudiag_view_listed_problems_text(given);
    }
    if (given.kind == "not_measured") {
        return "not measured: the run's time budget left it out";
    }
    if (given.kind == "silent") {
        return "silent from hop " + from;
    }
    if (given.kind == "unreachable") {
        return "unreachable from hop " + from;
    }
    if (given.kind == "spikes") {
        // Delay that comes and goes; the report's sentence under it says more.
        const zudiag_view_given_problem *spikes = listed(given, "spikes");
        // Prefers the listed problem, which carries the figures; a verdict without one still gives
        // its own hop.
        return (spikes != nullptr ? spikes_words(*spikes) : "delay spikes from hop " + from) +
               zudiag_view_listed_problems_text(given);
    }
    if (given.kind == "loss") {
        return loss_words(given.from_hop, given.loss_percent, given.ci_low, given.ci_high) +
               zudiag_view_listed_problems_text(given);
    }
    // An unknown kind is repeated in the report's own words, so the result has to be escaped
    // before it goes into a page.
    return "verdict " +
           (given.kind.size() > kKindShown ? given.kind.substr(0, kKindShown) + "..." : given.kind);
}

std::string zudiag_view_listed_problems_text(const zudiag_view_given_verdict &given) {
    std::string text;
    const zudiag_view_given_problem *loss = listed(given, "loss");
    // Each part starts with "; " to be hung onto a sentence that has already told the verdict's
    // own kind; that kind is skipped here, or it would be said twice. With nothing to add the
    // result is "".
    if (loss != nullptr && given.kind != "loss") {
        text += "; " + loss_words(loss->from_hop, loss->loss_percent, loss->ci_low, loss->ci_high);
    }
    const zudiag_view_given_problem *spikes = listed(given, "spikes");
    if (spikes != nullptr && given.kind != "spikes") {
        text += "; " + spikes_words(*spikes);
    }
    return text;
}

const char *zudiag_view_given_verdict_class(const zudiag_view_given_verdict &given) {
    // A problem the verdict lists counts, whatever its kind says.
    if (given.kind == "loss" || given.kind == "silent" || given.kind == "unreachable" ||
        (given.kind == "ok" && listed(given, "loss") != nullptr)) {
        return "bad";
    }
    // Reached only when the test for loss has failed, so an "ok" that lists both loss and spikes
    // is "bad", not "mid".
    if (given.kind == "spikes" || (given.kind == "ok" && listed(given, "spikes") != nullptr)) {
        return "mid";
    }
    // Unknown kinds, "not_measured" and an absent verdict end up as "none", so a kind the viewer
    // does not know is never coloured as good.
    return given.kind == "ok" ? "ok" : "none";
}

double zudiag_view_spikes_from_hop(const zudiag_view_given_verdict &given) {
    // The list comes first because spikes can be a second problem beside loss, where the verdict's
    // own hop is the one of the loss.
    const zudiag_view_given_problem *spikes = listed(given, "spikes");
    const double from = spikes != nullptr                         ? spikes->from_hop
                        : given.present && given.kind == "spikes" ? given.from_hop
                                                                  : NAN;
    return zudiag_view_checked_hop(from);
}

bool zudiag_view_has_hop_stats(const zudiag_view_route &route) {
    // One hop with statistics is enough; a route without hops has none.
    return std::any_of(route.hops.begin(), route.hops.end(),
                       [](const zudiag_view_hop &hop) { return hop.has_stats; });
}

double zudiag_view_hop_loss_percent(const zudiag_view_hop &hop) {
    // At least one probe sent keeps the division away from zero, and received within sent keeps
    // the result between 0 and 100: 40 sent and 35 received give 12.5, while 41 received of 40
    // gives NaN.
    if (!zudiag_view_in_range(hop.sent, 1, kCountMost) ||
        !zudiag_view_in_range(hop.received, 0, hop.sent)) {
        return NAN;
    }
    return (hop.sent - hop.received) * 100.0 / hop.sent;
}

bool zudiag_view_hop_loss_carries_on(const zudiag_view_route &route, size_t i) {
    // With loss from hop 8, hops 8, 9 and 10 qualify and hop 7 does not, however much it lost
    // itself. A router that limits its own answers is excepted even behind hop 8, since its figure
    // says nothing about traffic passing through. An index past the end gives false.
    return i < route.hops.size() && loses_from_hop(route.given) &&
           std::isfinite(route.hops[i].ttl) && route.hops[i].ttl >= route.given.from_hop &&
           !route.hops[i].limits_answers;
}

void zudiag_view_render_hop_stats(std::string &out, const zudiag_view_route &route) {
    out += "<table class=\"hops\"><thead><tr><th class=\"n\">hop</th><th>address</th>"
           "<th class=\"n\">sent</th><th class=\"n\">loss %</th><th class=\"n\">best</th>"
           "<th class=\"n\">average</th><th class=\"n\">worst</th>"
           "<th class=\"n\">deviation</th></tr></thead><tbody>\n";
    // Delay spikes, like loss, are marked from the hop where they carry on.
    const double spikes_from = zudiag_view_spikes_from_hop(route.given);
    for (size_t i = 0; i < route.hops.size(); i++) {
        const zudiag_view_hop &hop = route.hops[i];
        const bool carries_on = zudiag_view_hop_loss_carries_on(route, i);
        // Without known spikes spikes_from is NaN, and a comparison with NaN is false, so no row
        // is marked.
        const bool spikes = std::isfinite(hop.ttl) && hop.ttl >= spikes_from;
        const double loss = zudiag_view_hop_loss_percent(hop);
        // The row is marked by its position on the path alone; the loss cell further down also
        // needs a loss above 0, so a hop behind the start that lost nothing keeps a plain cell.
        out += carries_on ? "<tr class=\"stop\">" : "<tr>";
        out += "<td class=\"n\">" + zudiag_view_number_text(hop.ttl) + "</td><td class=\"mono\">";
        if (hop.answered) {
            // The address is text from the report and goes through the HTML writer, unlike the
            // cells below, which hold formatted numbers.
            zudiag_view_html_name(out, hop.ip);
        } else {
            out += "no answer";
        }
        if (hop.limits_answers) {
            out += " <span class=\"none\">(limits its own answers: its loss does not carry "
                   "on)</span>";
        }
        out += "</td>";
        // A hop without statistics still gets all its cells, left empty, so the columns stay
        // aligned.
        cell(out, "<td class=\"n\">", count_text(hop.sent));
        // Loss is marked only where it carries on to the destination.
        cell(out, carries_on && loss > 0 ? "<td class=\"n bad\">" : "<td class=\"n\">",
             percent_text(loss));
        cell(out, "<td class=\"n\">", millis_text(hop.best_ms));
        cell(out, "<td class=\"n\">", millis_text(hop.avg_ms));
        cell(out, spikes ? "<td class=\"n mid\">" : "<td class=\"n\">", millis_text(hop.worst_ms));
        cell(out, "<td class=\"n\">", millis_text(hop.stdev_ms));
        out += "</tr>\n";
    }
    out += "</tbody></table>\n";
}

namespace {

// The median the chart marks spikes against: the report's, or the series' own.
double chart_median(const zudiag_view_quality &q) {
    // The report's median is preferred because the series may have been cut at the cap and would
    // then give a different one.
    if (zudiag_view_in_range(q.p50_ms, 0, ZUDIAG_VIEW_MILLIS_MOST)) {
        return q.p50_ms;
    }
    std::vector<double> values;
    for (double v : q.series_ms) {
        if (zudiag_view_in_range(v, 0, ZUDIAG_VIEW_MILLIS_MOST)) {
            values.push_back(v);
        }
    }
    if (values.empty()) {
        return NAN;
    }
    // Puts just the middle element in its place, which is cheaper than a full sort. For an even
    // count it is the upper of the two middle values: 10, 20, 30, 40 give 30.
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct ChartCounts {
    size_t answered = 0;
    size_t spikes = 0;
    // Starting at 1 keeps the division by top in y_of valid even when no probe was answered or
    // every round trip is 0.
    double top = 1; // the largest round trip, at least 1 ms
};

// The drawing: a line between answers next to each other, a dot for an answer
// alone; under the chart a red mark for a probe without an answer, and an
// orange one (with the point orange) for a spike.
ChartCounts draw_series(std::string &out, const zudiag_view_quality &q) {
    ChartCounts counts;
    const size_t n = q.series_ms.size();
    // The single test for what counts as an answer: it decides on scale, lines, dots and the
    // answered count alike, so a NaN or absurd value cannot stretch the chart.
    auto believed = [&q](size_t i) {
        return zudiag_view_in_range(q.series_ms[i], 0, ZUDIAG_VIEW_MILLIS_MOST);
    };
    // A pass of its own, because the scale must be final before the first point is placed.
    for (size_t i = 0; i < n; i++) {
        counts.top = believed(i) ? std::max(counts.top, q.series_ms[i]) : counts.top;
    }
    // A round trip more than this above the median is a spike, as the verdict counts it.
    const double threshold = chart_median(q) + ZUDIAG_QUALITY_SPIKE_SLOW_MS;
    // A single probe sits in the middle, as n - 1 would be zero. Five probes land at 0, 1500,
    // 3000, 4500 and 6000.
    auto x_of = [n](size_t i) {
        return n == 1 ? kChartWidth / 2
                      : (int)std::lround((double)i * kChartWidth / (double)(n - 1));
    };
    const double top = counts.top;
    // SVG counts y downwards, so the value is taken from the height: with a top of 40 ms, 40 lands
    // at 0, 10 at 900 and 0 at 1200.
    auto y_of = [top](double v) { return (int)std::lround(kChartHeight - v / top * kChartHeight); };
    // The longest text, the orange circle with its mark, takes about 130 characters with
    // four-digit coordinates. snprintf would cut a longer one and leave a broken tag, so check
    // this size when adding attributes.
    char tag[200];
    for (size_t i = 0; i < n; i++) {
        const double v = q.series_ms[i];
        if (!believed(i)) {
            // The mark is 24 units wide and centred on the probe; the one at x = 0 is held at the
            // left edge instead of starting at -12.
            snprintf(tag, sizeof tag,
                     "<rect x=\"%d\" y=\"%d\" width=\"24\" height=\"60\" fill=\"#c62828\"></rect>",
                     std::max(x_of(i) - 12, 0), kChartHeight);
            out += tag;
            continue;
        }
        counts.answered++;
        // Each answer draws the line to its right neighbour, and the last of a run draws nothing,
        // as the line before already ends there. For 30, 31, NaN, 29 that gives a line from the
        // first to the second, a red mark and a lone dot.
        if (i + 1 < n && believed(i + 1)) {
            snprintf(tag, sizeof tag,
                     "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#1e88e5\" "
                     "stroke-width=\"16\"></line>",
                     x_of(i), y_of(v), x_of(i + 1), y_of(q.series_ms[i + 1]));
            out += tag;
        } else if (i == 0 || !believed(i - 1)) {
            snprintf(tag, sizeof tag,
                     "<circle cx=\"%d\" cy=\"%d\" r=\"20\" fill=\"#1e88e5\"></circle>", x_of(i),
                     y_of(v));
            out += tag;
        }
        // Drawn after the point's own line or dot so that the orange lies on top. A round trip
        // exactly at the threshold is no spike.
        if (v > threshold) {
            counts.spikes++;
            snprintf(tag, sizeof tag,
                     "<circle cx=\"%d\" cy=\"%d\" r=\"28\" fill=\"#e65100\"></circle>"
                     "<rect x=\"%d\" y=\"%d\" width=\"24\" height=\"60\" fill=\"#e65100\"></rect>",
                     x_of(i), y_of(v), std::max(x_of(i) - 12, 0), kChartHeight);
            out += tag;
        }
    }
    return counts;
}

} // namespace

void zudiag_view_render_series(std::string &out, const zudiag_view_quality &q) {
    // Past this there is at least one probe, which the positions in draw_series rely on.
    if (!q.present || q.series_ms.empty()) {
        return;
    }
    const size_t n = q.series_ms.size();
    char tag[200];
    snprintf(tag, sizeof tag,
             "<svg class=\"series\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">",
             kChartShownWidth, kChartShownHeight, kChartWidth, kChartHeight + 60);
    out += tag;
    out += "<title>round trips to the destination</title>";
    snprintf(tag, sizeof tag,
             "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"none\" "
             "stroke=\"#8888\" stroke-width=\"8\"></rect>",
             kChartWidth, kChartHeight);
    out += tag;
    // Drawing also does the counting, so the note below can only be written afterwards.
    const ChartCounts counts = draw_series(out, q);
    out += "</svg>\n<p class=\"note\">Round trips to the destination, " +
           zudiag_view_number_text((double)n) +
           " probes over the window: " + zudiag_view_number_text((double)counts.answered) +
           " answered, top of the chart " + millis_text(counts.top) + " ms";
    for (auto [label, value] :
         {std::make_pair(", median ", q.p50_ms), std::make_pair(", 95th percentile ", q.p95_ms),
          std::make_pair(", worst ", q.worst_ms), std::make_pair(", jitter ", q.jitter_ms)}) {
        // A figure the report lacks takes its label with it, so the sentence has no gaps.
        const std::string shown = millis_text(value);
        out += shown.empty() ? "" : label + shown + " ms";
    }
    // Answered counts believed round trips only, so the note's words cover both absent and
    // disbelieved values, just as the red marks do.
    if (counts.answered != n) {
        out += "; red marks: probes without an answer (or with a round trip the viewer does "
               "not believe)";
    }
    if (counts.spikes != 0) {
        out += "; orange: " + zudiag_view_number_text((double)counts.spikes) +
               (counts.spikes == 1 ? " second" : " seconds") +
               " more than 50 ms above the median (delay spikes)";
    }
    if (q.series_left_out != 0) {
        out += "; " + zudiag_view_number_text((double)q.series_left_out) +
               " more round trips are in the report but not shown";
    }
    out += ".</p>\n";
}

void zudiag_view_render_loss_starts(std::string &out,
                                    const std::vector<zudiag_view_outline> &outlines, bool spikes) {
    // The same flag picks the tally and all the wording, so the two tables cannot mix loss with
    // spikes.
    std::vector<zudiag_view_loss_start> starts = zudiag_view_tally_loss_starts(outlines, spikes);
    out += spikes ? "<h3>Where delay spikes start</h3>\n" : "<h3>Where loss starts</h3>\n";
    // No rows means a sentence in place of the table, returned before any table tag is opened.
    if (starts.empty()) {
        out += spikes ? "<p class=\"note\">No report says a path shows delay spikes.</p>\n"
                      : "<p class=\"note\">No report says a path loses packets.</p>\n";
        return;
    }
    out += spikes ? "<p class=\"note\">The router from which delay spikes carry on to the "
                    "destination, on each path the report finds lagging.</p>\n<table><thead><tr>"
                    "<th>delay spikes start at</th>"
                  : "<p class=\"note\">The router from which loss carries on to the destination, "
                    "on each path the report finds losing packets.</p>\n<table><thead><tr>"
                    "<th>loss starts at</th>";
    // Both wordings above leave the table, its head and the row open after the first heading; this
    // line adds the shared columns and closes them.
    out += "<th class=\"n\">paths</th><th class=\"n\">reports</th></tr></thead><tbody>\n";
    for (const zudiag_view_loss_start &start : starts) {
        out += "<tr><td class=\"mono\">";
        // An empty router means the start is known only as a silent hop, so it gets words instead
        // of a blank cell.
        if (start.router.empty()) {
            out += "<span class=\"none\">a hop that did not answer</span>";
        } else {
            zudiag_view_html_name(out, start.router);
        }
        // The second figure is out of all outlines passed in, including those without a problem: a
        // router found in 3 of 5 reports reads "3 of 5".
        out += "</td><td class=\"n\">" + zudiag_view_number_text((double)start.paths) +
               "</td><td class=\"n\">" + zudiag_view_number_text((double)start.reports) + " of " +
               zudiag_view_number_text((double)outlines.size()) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}
