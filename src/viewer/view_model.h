// What the viewer knows of one report once it has read it: plain records
// filled by the reader (view_reader.h) and shown by the page (view_page.h).
// Every text in them comes from the report as it stood, byte for byte, and is
// escaped only where it is shown.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Caps of what one report may hold; beyond them the reader stops or leaves
// out, and the page says what.
constexpr uint64_t ZUDIAG_VIEW_INPUT_MAX = 100ull * 1024 * 1024;     // compressed input
constexpr uint64_t ZUDIAG_VIEW_UNPACKED_MAX = 1024ull * 1024 * 1024; // all members unpacked
constexpr size_t ZUDIAG_VIEW_MEMBERS_MAX = 1000;                     // archive members
constexpr size_t ZUDIAG_VIEW_JSON_MAX = 1024 * 1024;   // each JSON member and envelope line
constexpr size_t ZUDIAG_VIEW_LOG_TAIL = 256 * 1024;    // newest bytes kept of each log
constexpr size_t ZUDIAG_VIEW_ROUTES_MAX = 256;         // addresses read from tracert.json
constexpr size_t ZUDIAG_VIEW_HOPS_MAX = 64;            // hops read per address
constexpr size_t ZUDIAG_VIEW_ENTRIES_MAX = 256;        // errors entries, other facts
constexpr size_t ZUDIAG_VIEW_SERIES_MAX = 600;         // round trips read per address
constexpr size_t ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX = 8; // problems read per verdict (2 written)
constexpr size_t ZUDIAG_VIEW_HOSTS_MAX = 256;          // target hosts read from tracert.json
constexpr size_t ZUDIAG_VIEW_UNRESOLVED_MAX = 256;     // names that did not resolve
constexpr size_t ZUDIAG_VIEW_LOGS_MAX = 10;            // game and launcher logs read
constexpr size_t ZUDIAG_VIEW_ITEMS_MAX = 64;           // envelope items read
constexpr size_t ZUDIAG_VIEW_PROBLEMS_MAX = 32;        // sentences of what could not be read
constexpr size_t ZUDIAG_VIEW_LOAD_PROBES_MAX = 16;     // addresses probed under load (4 written)
constexpr size_t ZUDIAG_VIEW_LOAD_TEXT_MAX = 1024;     // bytes of a sentence of the load member
// Bytes inflated from the gzip data in all: members skipped past the
// unpacked cap still pass through it.
constexpr uint64_t ZUDIAG_VIEW_STREAM_MAX = 2 * ZUDIAG_VIEW_UNPACKED_MAX;
// A round trip the page believes (a minute; the program waits far less).
constexpr double ZUDIAG_VIEW_MILLIS_MOST = 60000;
// A hop limit the page believes.
constexpr double ZUDIAG_VIEW_TTL_MOST = 255;

// Whether a number from a report is finite and from least to most.
inline bool zudiag_view_in_range(double value, double least, double most) {
    return std::isfinite(value) && value >= least && value <= most;
}
// A hop number the page believes (whole, 1 to ZUDIAG_VIEW_TTL_MOST), else NaN.
inline double zudiag_view_checked_hop(double value) {
    return zudiag_view_in_range(value, 1, ZUDIAG_VIEW_TTL_MOST) && value == std::floor(value)
               ? value
               : NAN;
}

// How a report reached the viewer.
enum zudiag_view_kind : int {
    ZUDIAG_VIEW_KIND_UNKNOWN = 0, // not a report (or nothing could be read)
    ZUDIAG_VIEW_KIND_ARCHIVE,     // a report archive (-output file, <ID>.tar.gz)
    ZUDIAG_VIEW_KIND_ENVELOPE,    // a kept or saved envelope: event and archive
};

// One hop object of a traceroute.
struct zudiag_view_hop {
    double ttl = 0;
    std::string ip;    // answering address, "*" when none answered
    double millis = 0; // round trip
    bool answered = false;
    // A number that is not one (a text, NaN), not whole or out of range is
    // shown as written, marked invalid: its value above is then NaN.
    bool ttl_valid = true;
    bool millis_valid = true;
    std::string ttl_text;
    std::string millis_text;
    // Its statistics, when the report has them (view_quality.h); NaN when absent.
    bool has_stats = false;
    double sent = NAN;
    double received = NAN;
    double best_ms = NAN;
    double avg_ms = NAN;
    double worst_ms = NAN;
    double stdev_ms = NAN;
    bool limits_answers = false; // the router limits its own answers: its loss is not the path's
};

// The destination's echo round trips over the measuring window.
struct zudiag_view_quality {
    bool present = false;
    double sent = NAN;
    double received = NAN;
    double best_ms = NAN;
    double p50_ms = NAN;
    double p95_ms = NAN;
    double worst_ms = NAN;
    double jitter_ms = NAN;
    std::vector<double> series_ms; // NaN: no answer to that probe
    size_t series_left_out = 0;    // beyond ZUDIAG_VIEW_SERIES_MAX
};

// One problem of the report's verdict: loss or delay spikes, where it starts
// and its figures, each NaN when absent or not a number.
struct zudiag_view_given_problem {
    std::string kind; // "loss", "spikes", or another text
    double from_hop = NAN;
    double loss_percent = NAN; // loss
    double ci_low = NAN;
    double ci_high = NAN;
    double p50_ms = NAN; // spikes: the destination's echo round trips
    double p95_ms = NAN;
    double worst_ms = NAN;
    double slow_probes = NAN; // replies more than 50 ms above the median
    double probes = NAN;      // replies
    std::string text;
};

// The report's own verdict on an address's path, when it gives one.
struct zudiag_view_given_verdict {
    bool present = false;
    // "ok", "loss", "spikes", "silent", "unreachable", "not_measured", or another text
    std::string kind;
    double from_hop = NAN;
    double loss_percent = NAN;
    double ci_low = NAN;
    double ci_high = NAN;
    std::string text;
    // Its "problems" list (a program before delay spikes wrote none):
    // objects only, at most ZUDIAG_VIEW_VERDICT_PROBLEMS_MAX.
    bool has_problems = false;
    std::vector<zudiag_view_given_problem> problems;
    size_t problems_left_out = 0;
};

// A number of the load member: its value when it is one the page believes,
// else NaN with the text as written (shown marked invalid).
struct zudiag_view_number {
    bool present = false;
    double value = NAN;
    std::string raw; // when present but not believed
};

// One direction of the measurement under load, when the report names it.
struct zudiag_view_load_direction {
    bool present = false;
    bool measured = false; // its figures below, else its error
    zudiag_view_number mbit_s;
    zudiag_view_number loaded_ms;
    zudiag_view_number added_ms;
    zudiag_view_number bytes;
    zudiag_view_number seconds;
    zudiag_view_number connections;
    std::string error;
};

// One address the echo probes went to during the measurement under load.
struct zudiag_view_load_probe {
    std::string ip;
    std::string role;       // as written: "first_hop", "server", or another text
    bool first_hop = false; // role "first_hop"
    std::string server;     // the document's name of a server
    zudiag_view_number idle_ms;
    zudiag_view_number download_ms;
    zudiag_view_number upload_ms;
    zudiag_view_number sent;
    zudiag_view_number received;
};

// tracert.json's "load": latency under load, when the network-test document
// asked for it.
struct zudiag_view_load {
    bool present = false;    // tracert.json has a "load" object
    std::string grade;       // "A+", "A", "B", "C", "D" or "F"; "" when it has none of them
    std::string grade_other; // a "grade" that is not one of the six, as written (cut)
    zudiag_view_number rpm;
    zudiag_view_number idle_ms;
    zudiag_view_load_direction download;
    zudiag_view_load_direction upload;
    std::string error;
    std::vector<zudiag_view_load_probe> probes;
    size_t probes_left_out = 0; // beyond ZUDIAG_VIEW_LOAD_PROBES_MAX
};

// The larger added delay of the directions measured (what the grade is of);
// NaN when neither gives one the page believes.
inline double zudiag_view_load_added(const zudiag_view_load &load) {
    double added = NAN;
    for (const zudiag_view_load_direction *d : {&load.download, &load.upload}) {
        if (d->measured && std::isfinite(d->added_ms.value) && !(d->added_ms.value <= added)) {
            added = d->added_ms.value;
        }
    }
    return added;
}

// A report whose tracert.json has no load member: the network-test document
// did not ask for it (or the program came before it).
constexpr char ZUDIAG_VIEW_LOAD_NOT_ASKED[] = "not asked for";

// What a report says of latency under load, in a word: its grade; "not
// graded" (a direction was tried and failed); "not measured" (nothing was
// loaded); "" without a load member.
inline std::string zudiag_view_load_state(const zudiag_view_load &load) {
    if (!load.present) {
        return "";
    }
    if (!load.grade.empty()) {
        return load.grade;
    }
    return load.download.present || load.upload.present ? "not graded" : "not measured";
}

// One address of a target host and its traceroute.
struct zudiag_view_route {
    std::string ip;
    bool ipv6 = false;
    bool recorded = false; // a "traceroute" array was there
    std::vector<zudiag_view_hop> hops;
    size_t hops_left_out = 0;     // beyond ZUDIAG_VIEW_HOPS_MAX
    bool budget_left_out = false; // the run's time budget left it out (verdict, or no hops)
    bool numbering_bad = false;   // the hop numbers are not 1, 2, 3, ... in order
    zudiag_view_quality quality;
    zudiag_view_given_verdict given;
};

// Hop i's number: its ttl, or its place when the numbers are not 1, 2, 3, ...
// (numbers out of order count for nothing then).
inline double zudiag_view_hop_number(const zudiag_view_route &route, size_t i) {
    return route.numbering_bad ? (double)(i + 1) : route.hops[i].ttl;
}

struct zudiag_view_host {
    std::string name;
    std::vector<zudiag_view_route> routes;
    // Which list of the network-test document named it ("GameServers",
    // "ContentDeliveryNetwork"), and its region, provider and type there.
    std::string list;
    std::string region;
    std::string provider;
    std::string type;
};

// A target name that did not resolve, with the resolver's error and what
// the network-test document says of it (as of a host above).
struct zudiag_view_unresolved {
    std::string host;
    std::string error;
    std::string list;
    std::string region;
    std::string provider;
    std::string type;
};

// One member of the archive as listed and read.
struct zudiag_view_member {
    std::string name;
    char type = 'f';  // f file, d directory, l symbolic link, h hard link, o other
    std::string link; // link target
    int64_t declared_size = 0;
    uint64_t size = 0;  // bytes read
    bool whole = false; // read to its end
    std::string sha256; // hex, when read whole
    int64_t mtime = 0;
    std::vector<std::string> flags; // what is unexpected about it
    // The program never writes it so: a name it does not use, a second
    // member of one name, a link, a folder or a special file.
    bool odd = false;
};

// Which log a log member is.
enum zudiag_view_log_group : int {
    ZUDIAG_VIEW_LOG_GAME = 0,
    ZUDIAG_VIEW_LOG_LAUNCHER,
    ZUDIAG_VIEW_LOG_DIAGNOSTIC,
};

// A log member: its size and newest part.
struct zudiag_view_log {
    std::string member;
    int group = ZUDIAG_VIEW_LOG_GAME;
    uint64_t size = 0;          // bytes read
    bool whole = false;         // read to its end
    std::string tail;           // its last ZUDIAG_VIEW_LOG_TAIL bytes at most
    uint64_t first_line = 1;    // line number of the tail's first byte
    bool tail_mid_line = false; // the tail begins inside a line
    int64_t mtime = 0;
    size_t error_lines = 0; // lines of the tail with the word ERROR
    size_t fatal_lines = 0; // ... with the word FATAL
};

// A collector that failed, or a log file the program cut for the archive.
struct zudiag_view_error_entry {
    std::string name;
    std::string result; // collector code (failures)
    bool cut = false;   // a cut log: the two counts below
    double bytes_left_out = 0;
    double bytes_kept = 0;
    std::string more; // its other members, "name: value, ..."
};

// One fact shown as a name and a text (the members of the facts member, each
// as it stands).
struct zudiag_view_fact {
    std::string name;
    std::string value;
};

// The summary's facts, each from the envelope's event when it has it, else
// from the archive's facts member "system.json"; "" when neither has it.
struct zudiag_view_summary {
    std::string time;
    std::string user_id;
    std::string user_name;
    std::string release;
    std::string os;
    std::string cpu;
    std::string architecture;
    std::string memory_bytes;
    std::string disk_total_bytes;
    std::string disk_free_bytes;
    std::string public_ipv4;
    std::string public_ipv6;
    std::string network_test;
    std::string options;
    std::string message;
    bool user_id_from_options = false;   // taken from the options (-id)
    bool user_name_from_options = false; // taken from the options (-user)
};

struct zudiag_view_report {
    std::string label; // the report as named on the command line
    int kind = ZUDIAG_VIEW_KIND_UNKNOWN;
    std::string id; // from the envelope or the lookup
    uint64_t input_size = 0;

    bool has_event = false;
    bool has_system = false;
    zudiag_view_summary summary;
    std::vector<zudiag_view_fact> system_facts; // every member of system.json

    bool has_errors = false;
    std::vector<zudiag_view_error_entry> errors;
    std::vector<std::string> other_errors; // entries of another shape, as JSON

    bool has_tracert = false;
    std::vector<zudiag_view_host> hosts;
    size_t routes_left_out = 0;
    size_t hosts_left_out = 0;
    bool has_unresolved = false; // tracert.json has its "unresolved" list
    std::vector<zudiag_view_unresolved> unresolved;
    bool unresolved_from_log = false; // taken from the diagnostic log's getaddrinfo lines
    bool ping_driver = false;         // the ping command measured the paths
    bool driver_named = false; // tracert.json names its driver (else the diagnostic log says)
    size_t unresolved_left_out = 0;
    zudiag_view_load load; // latency under load

    std::vector<zudiag_view_log> logs;
    size_t logs_left_out = 0; // log members beyond ZUDIAG_VIEW_LOGS_MAX, not read
    std::vector<zudiag_view_member> members;
    size_t members_left_out = 0;
    bool members_uncounted = false; // more members than could be counted

    // The event's page on the error-reporting server, for a report looked
    // up by its ID: made from the lookup's settings and the ID only.
    std::string event_url;

    // What could not be read, one sentence each; damaged: some bytes of the
    // report are unusable; cut: the report holds more than the caps let the
    // viewer read, or less than it says.
    std::vector<std::string> problems;
    bool damaged = false;
    bool cut = false;
    bool not_fetched = false;
    std::string fault;            // the first problem that made it damaged, cut or not fetched
    size_t problems_left_out = 0; // sentences beyond ZUDIAG_VIEW_PROBLEMS_MAX
};

// Whether a collector's failure is the usual case rather than a fault: no
// launcher log folder (most players have no launcher).
inline bool zudiag_view_error_usual(const zudiag_view_error_entry &entry) {
    return !entry.cut && entry.name == "launcher_logs" && entry.result == "00000002";
}

// Names a problem of the report; damaged, cut and not_fetched say what it
// makes of the report (a note sets none of them).
inline void zudiag_view_add_problem(zudiag_view_report *report, std::string sentence, bool damaged,
                                    bool cut, bool not_fetched = false) {
    if ((damaged || cut || not_fetched) && report->fault.empty()) {
        report->fault = sentence;
    }
    report->damaged = report->damaged || damaged;
    report->cut = report->cut || cut;
    report->not_fetched = report->not_fetched || not_fetched;
    if (report->problems.size() >= ZUDIAG_VIEW_PROBLEMS_MAX) {
        report->problems_left_out++;
        return;
    }
    report->problems.push_back(std::move(sentence));
}
