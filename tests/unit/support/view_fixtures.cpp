// Reports made in memory for the viewer's tests (see view_fixtures.h).
#include "support/view_fixtures.h"

#include "viewer/view_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// The write callback of libarchive: user is the address of Writer::out. Returning the full length
// tells the library that nothing is left to write again.
la_ssize_t append_to_string(struct archive *, void *user, const void *buffer, size_t length) {
    static_cast<std::string *>(user)->append(static_cast<const char *>(buffer), length);
    return (la_ssize_t)length;
}

int open_ok(struct archive *, void *) {
    return ARCHIVE_OK;
}

// One gzip member holding data.
std::string gzip(const std::string &data) {
    z_stream stream{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own wrapper.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the largest size the result can have, so the single deflate call with
    // Z_FINISH can complete. The string is cut to the bytes really written afterwards.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = (Bytef *)data.data();
    stream.avail_in = (uInt)data.size();
    stream.next_out = (Bytef *)&out[0];
    stream.avail_out = (uInt)out.size();
    int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return out;
}

// Collects an archive in out. libarchive keeps the address of out from the constructor on, so a
// Writer must stay where it was made. Call header for each member, followed by its data if it has
// some, and finish once at the end.
struct Writer {
    struct archive *archive = archive_write_new();
    std::string out;

    explicit Writer(bool plain) {
        if (!plain) {
            archive_write_add_filter_gzip(archive);
        }
        // Restricted pax adds extended headers only where the plain ustar fields do not suffice.
        // The BINARY option stores names byte for byte, without a conversion that depends on the
        // locale.
        archive_write_set_format_pax_restricted(archive);
        archive_write_set_options(archive, "hdrcharset=BINARY");
        if (archive_write_open(archive, &out, open_ok, append_to_string, nullptr) != ARCHIVE_OK) {
            throw std::runtime_error("archive_write_open");
        }
    }
    ~Writer() {
        archive_write_free(archive);
    }
    void header(const std::string &name, char type, const std::string &link, int64_t size,
                int64_t mtime) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_copy_pathname(entry, name.c_str());
        // Only regular files carry data. A size on a directory or link would announce content that
        // qdt_make_tar does not write.
        archive_entry_set_size(entry, type == 'f' ? size : 0);
        // An mtime of 0 means that none is set, so a member cannot be given the epoch itself.
        if (mtime != 0) {
            archive_entry_set_mtime(entry, mtime, 0);
        }
        // A hard link ('h') gets the regular file type here; the link target set below is what
        // makes it a link.
        archive_entry_set_filetype(entry,
                                   type == 'd' ? AE_IFDIR : (type == 'l' ? AE_IFLNK : AE_IFREG));
        archive_entry_set_perm(entry, type == 'd' ? 0755 : 0644);
        if (type == 'l') {
            archive_entry_copy_symlink(entry, link.c_str());
        } else if (type == 'h') {
            archive_entry_copy_hardlink(entry, link.c_str());
        }
        // Error codes of libarchive are lower the graver they are, so a warning passes and only
        // worse results throw.
        if (archive_write_header(archive, entry) < ARCHIVE_WARN) {
            archive_entry_free(entry);
            throw std::runtime_error(archive_error_string(archive));
        }
        archive_entry_free(entry);
    }
    std::string finish() {
        // Closing writes the end of the archive and flushes the gzip filter into out; before it,
        // out is incomplete.
        archive_write_close(archive);
        return out;
    }
};

// A ustar header block for a regular file of size bytes (name at most 99 bytes).
std::string ustar_header(const std::string &name, uint64_t size) {
    std::string block(512, '\0');
    auto field = [&block](size_t at, size_t width, const std::string &text) {
        block.replace(at, std::min(text.size(), width), text.substr(0, width));
    };
    // Writes width - 1 zero-padded octal digits and leaves the block's zero byte as terminator: a
    // size of 512 in the 12 byte field becomes 00000001000. Its 11 digits hold sizes up to one
    // byte below 8 GiB.
    auto octal = [&field](size_t at, size_t width, uint64_t value) {
        char text[32];
        snprintf(text, sizeof text, "%0*llo", (int)width - 1, (unsigned long long)value);
        field(at, width - 1, text);
    };
    field(0, 99, name);
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    // The tar checksum is defined over the header with its own field filled with spaces, so they
    // go in before the sum and the digits after it.
    block.replace(148, 8, "        ");
    block[156] = '0';
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    unsigned sum = 0;
    for (unsigned char c : block) {
        sum += c;
    }
    char text[8];
    snprintf(text, sizeof text, "%06o", sum);
    // Six digits and a zero byte replace the first seven spaces; the eighth stays, as is usual for
    // this field.
    block.replace(148, 7, std::string(text, 6) + std::string(1, '\0'));
    return block;
}

} // namespace

std::string qdt_gzip(const std::string &data) {
    return gzip(data);
}

std::string qdt_make_tar(const std::vector<QdtTarMember> &members, bool plain) {
    Writer writer(plain);
    for (const QdtTarMember &m : members) {
        int64_t size = (int64_t)m.data.size();
        writer.header(m.name, m.type, m.link, size, m.mtime);
        // Data given for a directory or link is ignored, in line with the size of 0 in its header.
        if (m.type == 'f' && size > 0) {
            archive_write_data(writer.archive, m.data.data(), m.data.size());
        }
    }
    return writer.finish();
}

std::string qdt_make_zero_bomb(const std::string &name, uint64_t claimed) {
    // The tar header alone, then gzip members of zeros one after another (a
    // gzip file may hold several): cheap to make, however much it claims.
    std::string bomb = gzip(ustar_header(name, claimed));
    constexpr uint64_t kPiece = 64ull << 20;
    // One piece of 64 MiB is compressed once and its result appended repeatedly. The count rounds
    // up: a claim of 100 MiB gets two pieces, 128 MiB of zeros, and a claim of 0 gets the header
    // alone.
    const std::string zeros = gzip(std::string(kPiece, '\0'));
    for (uint64_t made = 0; made < claimed; made += kPiece) {
        bomb += zeros;
    }
    return bomb;
}

std::string qdt_make_envelope(const std::string &report_id, const std::string &event_json,
                              const std::string &archive) {
    // The parts are joined without escaping, so report_id must need none in JSON. The event item
    // has no length, which makes a newline its end: event_json has to be a single line. The
    // archive may hold any bytes, because its length is stated.
    return "{\"event_id\":\"" + report_id + "\"}\n{\"type\":\"event\"}\n" + event_json +
           "\n{\"type\":\"attachment\",\"filename\":\"" + report_id +
           ".tar.gz\",\"content_type\":\"application/x-gzip\",\"length\":" +
           std::to_string(archive.size()) + "}\n" + archive;
}

// Writes the routes in two passes: first the list of addresses, then one object per address, keyed
// by its ip beside that list. An address without hops still gets an empty traceroute array.
std::string qdt_make_tracert(const std::string &host, const std::vector<QdtRoute> &routes) {
    cJSON *root = cJSON_CreateObject();
    cJSON *servers = cJSON_AddObjectToObject(root, "servers");
    cJSON *member = cJSON_AddObjectToObject(servers, host.c_str());
    cJSON *addresses = cJSON_AddArrayToObject(member, "addresses");
    for (const QdtRoute &route : routes) {
        cJSON *record = cJSON_CreateObject();
        cJSON_AddStringToObject(record, "ip", route.ip.c_str());
        cJSON_AddStringToObject(record, "family", route.family.c_str());
        cJSON_AddItemToArray(addresses, record);
    }
    for (const QdtRoute &route : routes) {
        cJSON *per_address = cJSON_AddObjectToObject(member, route.ip.c_str());
        cJSON *hops = cJSON_AddArrayToObject(per_address, "traceroute");
        for (size_t i = 0; i < route.hops.size(); i++) {
            cJSON *hop = cJSON_CreateObject();
            cJSON_AddNumberToObject(hop, "ttl", (double)(i + 1));
            cJSON_AddStringToObject(hop, "ip", route.hops[i].c_str());
            cJSON_AddNumberToObject(hop, "roundtrip_millis",
                                    route.hops[i] == "*" ? 0 : (double)(i + 1));
            cJSON_AddItemToArray(hops, hop);
        }
    }
    char *printed = cJSON_Print(root);
    std::string text = printed;
    free(printed);
    cJSON_Delete(root);
    return text;
}

zudiag_view_lookup_settings qdt_view_api_settings() {
    zudiag_view_lookup_settings settings;
    std::string why;
    if (zudiag_view_lookup_settings_from("https://sentry.example.invalid/", "quendal", "diagtool",
                                         "sntrys_FAKE-test-token", &settings, &why) != 0) {
        // Refused settings end the whole test program, so no test goes on with settings that were
        // not filled in.
        fprintf(stderr, "the test settings are refused: %s\n", why.c_str());
        abort();
    }
    return settings;
}

namespace {

// Covers a route that reaches its address, one without hops and one that falls silent. It is built
// during static initialization, so the functions below must not be called from static initializers
// of other source files.
const std::string kTracert =
    qdt_make_tracert("game.example.invalid", {{"192.0.2.7", "ipv4", {"10.0.0.1", "*", "192.0.2.7"}},
                                              {"2001:db8::7", "ipv6", {}},
                                              {"198.51.100.9", "ipv4", {"10.0.0.1", "*", "*"}}});
// Each entry has a different shape: a result code, a file kept in part, a file with a reason and
// no bytes kept, and an object without a name.
const std::string kErrors = R"([{"name": "launcher_logs", "result": "00000002"},
    {"name": "game_logs/Player.log", "bytes_left_out": 9906053, "bytes_kept": 21551227},
    {"name": "game_logs/Huge.log", "bytes_left_out": 200000000, "reason": "over 100 MiB"},
    {"odd": true}])";
const std::string kSystem = R"({"started": "2024-03-05T14:07:09Z", "version": "1.16.0",
    "options": ["-silent", "-output", "r.tar.gz"], "os": "Debian 12", "cpu": "Test CPU",
    "architecture": "x86_64", "memory_bytes": 17179869184, "disk_total_bytes": 1000,
    "disk_free_bytes": 10, "public_ipv4": "203.0.113.5", "public_ipv6": "",
    "network_test": "built in", "locale": "de_DE", "extra": {"a": [1, 2]}})";
// The address named here is the one without hops in kTracert; change both together.
const std::string kDiagnosticLog = "collector (tracert_proc): start\n"
                                   "tracert_proc: time budget spent, 2001:db8::7 not measured\n";

} // namespace

std::vector<QdtTarMember> qdt_program_members(bool with_system) {
    std::vector<QdtTarMember> members = {
        {"tracert.json", kTracert},
        {"game_logs/Player.log", "first\nsecond\n", 'f', "", 1700000300},
        {"launcher_logs/launcher.log", "launcher\n", 'f', "", 1600000000},
        {"quendaldiagtool_errors.json", kErrors},
    };
    if (with_system) {
        // Added before the diagnostic log, which stays last with or without system.json.
        members.push_back({"system.json", kSystem});
    }
    members.push_back({"QuendalDiagTool.log", kDiagnosticLog});
    return members;
}

std::string qdt_program_member(const std::string &name) {
    // Searches the full list, system.json included. An unknown name aborts, so a misspelt one
    // cannot pass as an empty member.
    for (const QdtTarMember &member : qdt_program_members(true)) {
        if (member.name == name) {
            return member.data;
        }
    }
    fprintf(stderr, "the program writes no member %s\n", name.c_str());
    abort();
}

zudiag_view_report qdt_read_report(const std::string &bytes) {
    zudiag_view_report report;
    report.label = "test";
    zudiag_view_read_report(bytes, &report);
    return report;
}

std::string qdt_joined(const std::vector<std::string> &sentences) {
    std::string all;
    for (const std::string &s : sentences) {
        // The last sentence gets a newline too, and an empty list gives an empty string.
        all += s + "\n";
    }
    return all;
}

std::string qdt_between(const std::string &page, const std::string &from, const std::string &to) {
    const size_t start = page.find(from);
    EXPECT_NE(start, std::string::npos) << from;
    // The result includes from and stops before to: in "a[b]c", from "[" to "]" gives "[b". If to
    // does not follow, the count becomes so large that substr runs to the end of the page. A
    // missing from fails the test without ending it and gives an empty string.
    return start == std::string::npos ? "" : page.substr(start, page.find(to, start) - start);
}
