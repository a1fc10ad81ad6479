// Path quality: reading and showing it (see view_quality.h).
#include "viewer/view_quality.h"

#include "viewer/view_text.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr size_t kNameShown = 256;    // bytes of an address
constexpr size_t kTextShown = 1024;   // bytes of the verdict's sentence
constexpr size_t kKindShown = 64;     // bytes of a verdict kind the viewer does not know
constexpr double kMillisMost = 60000; // a round trip beyond a minute is not one
constexpr double kCountMost = 1e9;

// The chart's drawing area in its own units (whole numbers only) and on the page.
constexpr int kChartWidth = 6000;
constexpr int kChartHeight = 1200;
constexpr int kChartShownWidth = 480;
constexpr int kChartShownHeight = 110;

const cJSON *member(const cJSON *object, const char *name) {
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

double number_member(const cJSON *object, const char *name) {
    const cJSON *item = member(object, name);
    return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}

std::string string_member(const cJSON *object, const char *name, size_t most) {
    const cJSON *item = member(object, name);
    if (!cJSON_IsString(item) || item->valuestring == nullptr) {
        return "";
    }
    return std::string(item->valuestring, strnlen(item->valuestring, most));
}

bool in_range(double value, double least, double most) {
    return std::isfinite(value) && value >= least && value <= most;
}

// A count, a time or a percentage for a table cell; "" when it is not one.
std::string count_text(double value) {
    return in_range(value, 0, kCountMost) && value == std::floor(value)
               ? zudiag_view_number_text(value)
               : "";
}

std::string millis_text(double value) {
    if (!in_range(value, 0, kMillisMost)) {
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string percent_text(double value) {
    if (!in_range(value, 0, 100)) {
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%.1f", value);
    return text;
}

bool hop_number(double value) {
    return in_range(value, 1, 255) && value == std::floor(value);
}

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
        hop.limits_answers = cJSON_IsTrue(member(item, "limits_answers"));
        hop.has_stats = std::isfinite(hop.sent);
    }
}

void read_quality(const cJSON *quality, zudiag_view_quality *q) {
    if (!cJSON_IsObject(quality)) {
        return;
    }
    q->present = true;
    q->sent = number_member(quality, "sent");
    q->received = number_member(quality, "received");
    q->best_ms = number_member(quality, "best_ms");
    q->p50_ms = number_member(quality, "p50_ms");
    q->p95_ms = number_member(quality, "p95_ms");
    q->worst_ms = number_member(quality, "worst_ms");
    q->jitter_ms = number_member(quality, "jitter_ms");
    const cJSON *series = member(quality, "series_ms");
    for (const cJSON *item = cJSON_IsArray(series) ? series->child : nullptr; item != nullptr;
         item = item->next) {
        if (q->series_ms.size() >= ZUDIAG_VIEW_SERIES_MAX) {
            q->series_left_out++;
            continue;
        }
        q->series_ms.push_back(cJSON_IsNumber(item) ? item->valuedouble : NAN);
    }
}

void read_verdict(const cJSON *verdict, zudiag_view_given_verdict *given) {
    const cJSON *kind = member(verdict, "kind");
    if (!cJSON_IsString(kind)) {
        return;
    }
    given->present = true;
    given->kind = string_member(verdict, "kind", kKindShown + 1);
    given->from_hop = number_member(verdict, "from_hop");
    given->loss_percent = number_member(verdict, "loss_percent");
    const cJSON *ci = member(verdict, "loss_ci95");
    if (cJSON_IsArray(ci) && cJSON_GetArraySize(ci) == 2) {
        const cJSON *low = cJSON_GetArrayItem(ci, 0);
        const cJSON *high = cJSON_GetArrayItem(ci, 1);
        given->ci_low = cJSON_IsNumber(low) ? low->valuedouble : NAN;
        given->ci_high = cJSON_IsNumber(high) ? high->valuedouble : NAN;
    }
    given->text = string_member(verdict, "text", kTextShown + 1);
}

// The verdict names a hop from which the path loses packets.
bool loses_from_hop(const zudiag_view_given_verdict &given) {
    return given.present &&
           (given.kind == "loss" || given.kind == "silent" || given.kind == "unreachable") &&
           hop_number(given.from_hop);
}

void cell(std::string &out, const char *open, const std::string &value) {
    out += open;
    out += value;
    out += "</td>";
}

} // namespace

void zudiag_view_read_quality(const cJSON *per_address, zudiag_view_route *route) {
    read_hop_stats(member(per_address, "traceroute"), route);
    read_quality(member(per_address, "quality"), &route->quality);
    read_verdict(member(per_address, "verdict"), &route->given);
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
    const std::string from =
        hop_number(given.from_hop) ? zudiag_view_number_text(given.from_hop) : std::string("?");
    if (given.kind == "ok") {
        return "reached, no loss that carries on";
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
        // Delay that comes and goes; the report's sentence under it says how much.
        return "delay spikes from hop " + from;
    }
    if (given.kind == "loss") {
        std::string text = "loss from hop " + from;
        const std::string percent = percent_text(given.loss_percent);
        if (!percent.empty()) {
            text += ": " + percent + " % of probes lost";
            const std::string low = percent_text(given.ci_low);
            const std::string high = percent_text(given.ci_high);
            if (!low.empty() && !high.empty() && given.ci_low <= given.ci_high) {
                text += " (95 %: " + low + " to " + high + " %)";
            }
        }
        return text;
    }
    return "verdict " +
           (given.kind.size() > kKindShown ? given.kind.substr(0, kKindShown) + "..." : given.kind);
}

const char *zudiag_view_given_verdict_class(const zudiag_view_given_verdict &given) {
    if (given.kind == "ok") {
        return "ok";
    }
    if (given.kind == "loss" || given.kind == "spikes" || given.kind == "silent" ||
        given.kind == "unreachable") {
        return "bad";
    }
    return "none";
}

bool zudiag_view_has_hop_stats(const zudiag_view_route &route) {
    return std::any_of(route.hops.begin(), route.hops.end(),
                       [](const zudiag_view_hop &hop) { return hop.has_stats; });
}

double zudiag_view_hop_loss_percent(const zudiag_view_hop &hop) {
    if (!in_range(hop.sent, 1, kCountMost) || !in_range(hop.received, 0, hop.sent)) {
        return NAN;
    }
    return (hop.sent - hop.received) * 100.0 / hop.sent;
}

bool zudiag_view_hop_loss_carries_on(const zudiag_view_route &route, size_t i) {
    return i < route.hops.size() && loses_from_hop(route.given) &&
           std::isfinite(route.hops[i].ttl) && route.hops[i].ttl >= route.given.from_hop &&
           !route.hops[i].limits_answers;
}

void zudiag_view_render_hop_stats(std::string &out, const zudiag_view_route &route) {
    out += "<table class=\"hops\"><thead><tr><th class=\"n\">hop</th><th>address</th>"
           "<th class=\"n\">sent</th><th class=\"n\">loss %</th><th class=\"n\">best</th>"
           "<th class=\"n\">average</th><th class=\"n\">worst</th>"
           "<th class=\"n\">deviation</th></tr></thead><tbody>\n";
    for (size_t i = 0; i < route.hops.size(); i++) {
        const zudiag_view_hop &hop = route.hops[i];
        const bool carries_on = zudiag_view_hop_loss_carries_on(route, i);
        const double loss = zudiag_view_hop_loss_percent(hop);
        out += carries_on ? "<tr class=\"stop\">" : "<tr>";
        out += "<td class=\"n\">" + zudiag_view_number_text(hop.ttl) + "</td><td class=\"mono\">";
        if (hop.answered) {
            zudiag_view_html_append_cut(out, hop.ip, kNameShown);
        } else {
            out += "no answer";
        }
        if (hop.limits_answers) {
            out += " <span class=\"none\">(limits its own answers: its loss does not carry "
                   "on)</span>";
        }
        out += "</td>";
        cell(out, "<td class=\"n\">", count_text(hop.sent));
        // Loss is marked only where it carries on to the destination.
        cell(out, carries_on && loss > 0 ? "<td class=\"n bad\">" : "<td class=\"n\">",
             percent_text(loss));
        cell(out, "<td class=\"n\">", millis_text(hop.best_ms));
        cell(out, "<td class=\"n\">", millis_text(hop.avg_ms));
        cell(out, "<td class=\"n\">", millis_text(hop.worst_ms));
        cell(out, "<td class=\"n\">", millis_text(hop.stdev_ms));
        out += "</tr>\n";
    }
    out += "</tbody></table>\n";
}

void zudiag_view_render_series(std::string &out, const zudiag_view_quality &q) {
    if (!q.present || q.series_ms.empty()) {
        return;
    }
    const size_t n = q.series_ms.size();
    double top = 0;
    size_t answered = 0;
    for (double v : q.series_ms) {
        if (in_range(v, 0, kMillisMost)) {
            top = std::max(top, v);
            answered++;
        }
    }
    // The scale: the largest round trip, at least 1 ms.
    top = std::max(top, 1.0);
    auto x_of = [n](size_t i) {
        return n == 1 ? kChartWidth / 2
                      : (int)std::lround((double)i * kChartWidth / (double)(n - 1));
    };
    auto y_of = [top](double v) { return (int)std::lround(kChartHeight - v / top * kChartHeight); };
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
    // A line between answers next to each other; a lost probe is a red mark
    // under the line and breaks it.
    for (size_t i = 0; i < n; i++) {
        const double v = q.series_ms[i];
        if (!in_range(v, 0, kMillisMost)) {
            snprintf(tag, sizeof tag,
                     "<rect x=\"%d\" y=\"%d\" width=\"24\" height=\"60\" fill=\"#c62828\"></rect>",
                     std::max(x_of(i) - 12, 0), kChartHeight);
            out += tag;
            continue;
        }
        if (i + 1 < n && in_range(q.series_ms[i + 1], 0, kMillisMost)) {
            snprintf(tag, sizeof tag,
                     "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#1e88e5\" "
                     "stroke-width=\"16\"></line>",
                     x_of(i), y_of(v), x_of(i + 1), y_of(q.series_ms[i + 1]));
            out += tag;
        } else if (i == 0 || !in_range(q.series_ms[i - 1], 0, kMillisMost)) {
            // An answer alone between losses: a dot.
            snprintf(tag, sizeof tag,
                     "<circle cx=\"%d\" cy=\"%d\" r=\"20\" fill=\"#1e88e5\"></circle>", x_of(i),
                     y_of(v));
            out += tag;
        }
    }
    out += "</svg>\n<p class=\"note\">Round trips to the destination, " +
           zudiag_view_number_text((double)n) +
           " probes over the window: " + zudiag_view_number_text((double)answered) +
           " answered, top of the chart " + millis_text(top) + " ms";
    const std::string p50 = millis_text(q.p50_ms);
    const std::string p95 = millis_text(q.p95_ms);
    const std::string jitter = millis_text(q.jitter_ms);
    if (!p50.empty()) {
        out += ", median " + p50 + " ms";
    }
    if (!p95.empty()) {
        out += ", 95th percentile " + p95 + " ms";
    }
    if (!jitter.empty()) {
        out += ", jitter " + jitter + " ms";
    }
    if (answered != n) {
        out += "; red marks: probes without an answer (or with a round trip the viewer does "
               "not believe)";
    }
    if (q.series_left_out != 0) {
        out += "; " + zudiag_view_number_text((double)q.series_left_out) +
               " more round trips are in the report but not shown";
    }
    out += ".</p>\n";
}

void zudiag_view_render_loss_starts(std::string &out,
                                    const std::vector<zudiag_view_outline> &outlines) {
    std::vector<zudiag_view_loss_start> starts = zudiag_view_tally_loss_starts(outlines);
    out += "<h3>Where loss starts</h3>\n";
    if (starts.empty()) {
        out += "<p class=\"note\">No report says a path loses packets.</p>\n";
        return;
    }
    out += "<p class=\"note\">The router from which loss carries on to the destination, on "
           "each path the report finds losing packets.</p>\n<table><thead><tr><th>loss starts "
           "at</th><th class=\"n\">paths</th><th class=\"n\">reports</th></tr></thead>"
           "<tbody>\n";
    for (const zudiag_view_loss_start &start : starts) {
        out += "<tr><td class=\"mono\">";
        if (start.router.empty()) {
            out += "<span class=\"none\">a hop that did not answer</span>";
        } else {
            zudiag_view_html_append_cut(out, start.router, kNameShown);
        }
        out += "</td><td class=\"n\">" + zudiag_view_number_text((double)start.paths) +
               "</td><td class=\"n\">" + zudiag_view_number_text((double)start.reports) + " of " +
               zudiag_view_number_text((double)outlines.size()) + "</td></tr>\n";
    }
    out += "</tbody></table>\n";
}
