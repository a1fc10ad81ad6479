// Reports made in memory for the viewer's tests: tar archives (gzip or
// plain) with any members, links and names, and envelopes around them.
#pragma once

#include "viewer/view_api.h"
#include "viewer/view_model.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct QdtTarMember {
    std::string name;
    std::string data;
    char type;        // f file, d folder, l symbolic link, h hard link
    std::string link; // link target
    int64_t mtime;

    QdtTarMember(std::string member_name, std::string member_data, char member_type = 'f',
                 std::string link_target = "", int64_t modified = 0)
        : name(std::move(member_name)), data(std::move(member_data)), type(member_type),
          link(std::move(link_target)), mtime(modified) {}
};

// The members as a tar archive (pax, names byte for byte), gzip-compressed
// unless plain.
std::string qdt_make_tar(const std::vector<QdtTarMember> &members, bool plain = false);

// data as one gzip member (no padding after it).
std::string qdt_gzip(const std::string &data);

// A gzip tar whose one member claims claimed bytes of zeros and holds them:
// about claimed / 1000 bytes compressed.
std::string qdt_make_zero_bomb(const std::string &name, uint64_t claimed);

// An envelope as the program sends it: header line, event item header,
// event line, attachment header with the archive's length, the archive.
std::string qdt_make_envelope(const std::string &report_id, const std::string &event_json,
                              const std::string &archive);

// A tracert.json "servers" object with one host and its addresses, each
// with the given hops ("*" for a silent one), round trips i + 1 ms.
struct QdtRoute {
    std::string ip;
    std::string family; // "ipv4" or "ipv6"
    std::vector<std::string> hops;
};
std::string qdt_make_tracert(const std::string &host, const std::vector<QdtRoute> &routes);

// The web API's settings of the viewer's tests: https://sentry.example.invalid
// (nothing is ever sent there), organization "quendal", project "diagtool".
zudiag_view_lookup_settings qdt_view_api_settings();

// A report ID for the viewer's tests.
constexpr char kQdtReportId[] = "0123456789abcdef0123456789abcdef";

// The members of a made-up run of the program, in the order it writes them:
// tracert.json, a game log, a launcher log, quendaldiagtool_errors.json,
// system.json (with_system), QuendalDiagTool.log.
std::vector<QdtTarMember> qdt_program_members(bool with_system);
// The data of one of those members.
std::string qdt_program_member(const std::string &name);

// The bytes read as a report labelled "test".
zudiag_view_report qdt_read_report(const std::string &bytes);

// Sentences one a line, for messages and searches.
std::string qdt_joined(const std::vector<std::string> &sentences);

// The part of page from the first from up to the next to (the rest when no to
// follows); "" and a failure when from is not there.
std::string qdt_between(const std::string &page, const std::string &from, const std::string &to);
