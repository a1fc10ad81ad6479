// Reading the containers of a report (see view_container.h). libarchive reads
// the archive from memory as a stream: each member's bytes pass once through
// its SHA-256 and, for the members the page shows, into a bounded buffer (JSON
// members whole up to their cap, logs only their newest part), so memory
// stays bounded whatever the archive claims.
#include "viewer/view_container.h"

#include "frame/report_members.h"
#include "frame/utf8_text.h"
#include "viewer/view_digest.h"
#include "viewer/view_json.h"
#include "viewer/view_logs.h"
#include "viewer/view_members.h"
#include "viewer/view_text.h"

#include <archive.h>
#include <archive_entry.h>
#include <cjson/cJSON.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kTracertMember = ZUDIAG_MEMBER_TRACERT;
constexpr std::string_view kErrorsMember = ZUDIAG_MEMBER_ERRORS;
constexpr std::string_view kSystemMember = ZUDIAG_MEMBER_SYSTEM;
constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kMembersCounted = 1000000; // members beyond the cap counted at most
constexpr size_t kItemTypesNamed = 3;       // types named of envelope items not shown

struct ArchiveDeleter {
    void operator()(struct archive *archive) const {
        archive_read_free(archive);
    }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// ---- reading the archive --------------------------------------------------------

// Where a member's bytes go besides its digest.
enum class Sink { None, Json, Log };

// What is odd about a member's name and type.
void flag_member(zudiag_view_member *m, bool duplicate) {
    std::string_view name = m->name;
    if (!zudiag_view_expected_member(name)) {
        m->flags.push_back("not a member the program writes");
    }
    if (duplicate) {
        m->flags.push_back("the same name as an earlier member (only the first is read)");
    }
    bool not_utf8 = false;
    bool marked = false;
    for (size_t at = 0; at < name.size();) {
        uint32_t cp = 0;
        size_t length = zudiag_utf8_next(name.substr(at), &cp);
        not_utf8 = not_utf8 || length == 0;
        marked = marked || (length != 0 && zudiag_view_is_marked(cp));
        at += length == 0 ? 1 : length;
    }
    if (name.empty()) {
        m->flags.push_back("no name");
    }
    if (not_utf8) {
        m->flags.push_back("bytes in the name that are not UTF-8");
    }
    if (marked) {
        m->flags.push_back("control or invisible formatting characters in the name");
    }
    if (name.find('\\') != std::string_view::npos) {
        m->flags.push_back("a backslash in the name");
    }
    if (!name.empty() && name[0] == '/') {
        m->flags.push_back("an absolute name");
    }
    if (zudiag_member_name_climbs(name)) {
        m->flags.push_back("a \"..\" part in the name");
    }
    switch (m->type) {
    case 'd':
        m->flags.push_back("a folder");
        break;
    case 'l':
        m->flags.push_back(zudiag_view_sentence_about("a symbolic link to ", m->link));
        break;
    case 'h':
        m->flags.push_back(zudiag_view_sentence_about("a hard link to ", m->link));
        break;
    case 'o':
        m->flags.push_back("a special file (device, pipe or socket)");
        break;
    default:
        break;
    }
    // Names that are not UTF-8 or hold controls can be a log file's own; the
    // rest the program never writes.
    m->odd = !zudiag_view_expected_member(name) || duplicate || m->type != 'f';
}

char entry_type(struct archive_entry *entry) {
    if (archive_entry_hardlink(entry) != nullptr) {
        return 'h';
    }
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
        return 'f';
    case AE_IFDIR:
        return 'd';
    case AE_IFLNK:
        return 'l';
    default:
        return 'o';
    }
}

std::string archive_error(struct archive *archive) {
    const char *text = archive_error_string(archive);
    return text != nullptr ? text : "no reason given";
}

// A JSON member as read; usable once it was read whole within its cap.
struct JsonMember {
    std::string text;
    bool usable = false;
};

struct ArchiveState {
    zudiag_view_report *report = nullptr;
    uint64_t unpacked = 0;
    bool over = false; // past ZUDIAG_VIEW_UNPACKED_MAX: only JSON members are read
    size_t logs = 0;   // game and launcher logs read
    std::set<std::string> names;
    JsonMember tracert, errors, system;
    bool stop = false;
    // One piece of member data at a time (not zeroed: libarchive fills it).
    std::unique_ptr<char[]> piece{new char[kReadPiece]};
};

// Where the current member's bytes go besides its digest: into its JSON
// member's buffer, into a log's tail (a new log record of the report), or
// nowhere.
Sink choose_sink(ArchiveState *state, zudiag_view_member *m, bool duplicate, JsonMember **json,
                 std::unique_ptr<zudiag_view_log_tail> *tail) {
    zudiag_view_report *report = state->report;
    if (duplicate || m->type != 'f') {
        return Sink::None;
    }
    if (m->name == kTracertMember) {
        *json = &state->tracert;
    } else if (m->name == kErrorsMember) {
        *json = &state->errors;
    } else if (m->name == kSystemMember) {
        *json = &state->system;
    }
    if (*json != nullptr) {
        return Sink::Json;
    }
    const int group = zudiag_view_log_group_of(m->name);
    if (group < 0) {
        return Sink::None;
    }
    if (group != ZUDIAG_VIEW_LOG_DIAGNOSTIC && state->logs >= ZUDIAG_VIEW_LOGS_MAX) {
        report->logs_left_out++;
        return Sink::None;
    }
    state->logs += group != ZUDIAG_VIEW_LOG_DIAGNOSTIC ? 1 : 0;
    report->logs.emplace_back();
    zudiag_view_log &log = report->logs.back();
    log.member = m->name;
    log.group = group;
    log.mtime = m->mtime;
    tail->reset(new zudiag_view_log_tail());
    (*tail)->log = &log;
    return Sink::Log;
}

// Reads the data of the current member. Returns false when reading must stop.
bool read_member_data(struct archive *archive, ArchiveState *state, zudiag_view_member *m,
                      bool duplicate) {
    zudiag_view_report *report = state->report;
    JsonMember *json = nullptr;
    std::unique_ptr<zudiag_view_log_tail> tail;
    const Sink sink = choose_sink(state, m, duplicate, &json, &tail);
    zudiag_view_digest digest;
    char *piece = state->piece.get();
    bool json_too_large = false;
    // Past the cap on unpacked bytes only the JSON members are read (each
    // within its own cap); the rest is skipped, so that what follows a huge
    // member is still read.
    while (!state->over || sink == Sink::Json) {
        la_ssize_t got = archive_read_data(archive, piece, kReadPiece);
        if (got == 0) {
            m->whole = true;
            break;
        }
        if (got < 0) {
            zudiag_view_add_problem(
                report,
                zudiag_view_sentence_about("the member ", m->name, " is damaged: ") +
                    archive_error(archive),
                true, false);
            state->stop = true;
            break;
        }
        if (state->unpacked + (uint64_t)got > ZUDIAG_VIEW_UNPACKED_MAX && sink != Sink::Json) {
            zudiag_view_add_problem(
                report,
                zudiag_view_sentence_about(
                    "the archive unpacks to more than 1 GiB: reading stopped in ", m->name,
                    "; of the members after it only tracert.json, "
                    "quendaldiagtool_errors.json and system.json are read"),
                false, true);
            state->over = true;
            break;
        }
        state->unpacked += (uint64_t)got;
        m->size += (uint64_t)got;
        digest.add(piece, (size_t)got);
        if (sink == Sink::Json && !json_too_large) {
            if (json->text.size() + (size_t)got > ZUDIAG_VIEW_JSON_MAX) {
                json_too_large = true;
                json->text.clear();
            } else {
                json->text.append(piece, (size_t)got);
            }
        } else if (sink == Sink::Log) {
            tail->log->size = m->size;
            tail->add(piece, (size_t)got);
        }
    }
    if (m->whole) {
        m->sha256 = digest.hex();
    }
    if (tail != nullptr) {
        tail->log->size = m->size;
        tail->log->whole = m->whole;
        tail->finish();
        zudiag_view_count_flagged_lines(tail->log);
    }
    if (json_too_large) {
        zudiag_view_add_problem(report,
                                zudiag_view_sentence_about("", m->name, " is larger than ") +
                                    zudiag_view_size_text(ZUDIAG_VIEW_JSON_MAX) +
                                    ": it is not read",
                                false, true);
    } else if (sink == Sink::Json && !m->whole) {
        zudiag_view_add_problem(report,
                                zudiag_view_sentence_about("", m->name, " is cut: it is not read"),
                                false, true);
    } else if (sink == Sink::Json) {
        json->usable = true;
    }
    return !state->stop;
}

// The tar inside a gzip file, inflated for libarchive piece by piece: one
// gzip member or several in a row, each checked against its CRC-32 and
// length (libarchive's own gzip reader does not check them, so a report
// changed inside its compressed data would pass as whole).
struct GzipSource {
    std::string_view input;
    z_stream stream{};
    bool started = false;
    bool ended = false;
    size_t trailing = 0; // bytes after the last member, when not all zeros
    uint64_t inflated = 0;
    bool over = false; // more than ZUDIAG_VIEW_STREAM_MAX inflated: the rest is not read
    std::unique_ptr<unsigned char[]> out{new unsigned char[kReadPiece]};

    explicit GzipSource(std::string_view bytes) : input(bytes) {}
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;
    ~GzipSource() {
        if (started) {
            inflateEnd(&stream);
        }
    }
    bool start() {
        stream.next_in = (Bytef *)input.data();
        stream.avail_in = (uInt)input.size();
        started = inflateInit2(&stream, 15 + 16) == Z_OK;
        return started;
    }
};

la_ssize_t gzip_read(struct archive *archive, void *client, const void **buffer) {
    GzipSource *gzip = static_cast<GzipSource *>(client);
    *buffer = gzip->out.get();
    if (gzip->ended) {
        return 0;
    }
    z_stream &z = gzip->stream;
    if (gzip->inflated >= ZUDIAG_VIEW_STREAM_MAX) {
        gzip->over = true;
        archive_set_error(archive, EIO, "the gzip data unpacks to more than %s",
                          zudiag_view_size_text(ZUDIAG_VIEW_STREAM_MAX).c_str());
        return -1;
    }
    z.next_out = gzip->out.get();
    z.avail_out = (uInt)kReadPiece;
    while (z.avail_out == kReadPiece && !gzip->ended) {
        int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Another member may follow. Zeros after the data are the padding
            // of the writer's last block; anything else is left unread.
            if (z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
                inflateReset(&z);
                continue;
            }
            const Bytef *rest = z.next_in;
            gzip->trailing = std::all_of(rest, rest + z.avail_in, [](Bytef b) { return b == 0; })
                                 ? 0
                                 : z.avail_in;
            gzip->ended = true;
        } else if (result == Z_BUF_ERROR && z.avail_in == 0) {
            archive_set_error(archive, EIO, "the gzip data ends before its end");
            return -1;
        } else if (result != Z_OK) {
            archive_set_error(archive, EIO, "the gzip data is damaged (%s)",
                              z.msg != nullptr ? z.msg : "no reason given");
            return -1;
        }
    }
    gzip->inflated += kReadPiece - z.avail_out;
    return (la_ssize_t)(kReadPiece - z.avail_out);
}

void read_json_member(std::string_view name, const JsonMember &json, zudiag_view_report *report,
                      void (*reader)(const cJSON *, zudiag_view_report *)) {
    if (!json.usable) {
        return;
    }
    std::string why;
    zudiag_view_json_notes notes;
    zudiag_json_ptr root = zudiag_view_parse_json(json.text, &why, &notes);
    if (root == nullptr) {
        zudiag_view_add_problem(report, std::string(name) + " cannot be read: " + why, true, false);
        return;
    }
    zudiag_view_note_forgiven(report, name, notes);
    reader(root.get(), report);
}

// The archive reader over bytes: a gzip file inflated by gzip (which must
// outlive the reader), or a plain tar read from memory. Null, with the
// problem named, when it cannot be set up or opened.
ArchivePtr open_archive(std::string_view bytes, GzipSource *gzip, zudiag_view_report *report) {
    ArchivePtr archive(archive_read_new());
    // Only tar; gzip is inflated here (GzipSource), with its checks.
    if (archive == nullptr || archive_read_support_format_tar(archive.get()) != ARCHIVE_OK) {
        zudiag_view_add_problem(report, "the archive reader could not be set up", true, false);
        return nullptr;
    }
    const bool gzipped =
        bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b;
    int opened =
        gzipped
            ? (gzip->start() ? archive_read_open(archive.get(), gzip, nullptr, gzip_read, nullptr)
                             : ARCHIVE_FATAL)
            : archive_read_open_memory(archive.get(), bytes.data(), bytes.size());
    if (opened != ARCHIVE_OK) {
        zudiag_view_add_problem(
            report, "the archive cannot be opened: " + archive_error(archive.get()), true, false);
        return nullptr;
    }
    return archive;
}

// Past the cap on members: the rest is counted (its data skipped), not read.
void count_the_rest(struct archive *archive, zudiag_view_report *report) {
    struct archive_entry *entry = nullptr;
    size_t more = 1;
    while (more < kMembersCounted) {
        int next = archive_read_next_header(archive, &entry);
        if (next == ARCHIVE_EOF) {
            break;
        }
        if (next < ARCHIVE_WARN) {
            report->members_uncounted = true;
            break;
        }
        more++;
    }
    report->members_uncounted = report->members_uncounted || more == kMembersCounted;
    report->members_left_out = more;
    zudiag_view_add_problem(report,
                            "the archive has more than " + std::to_string(ZUDIAG_VIEW_MEMBERS_MAX) +
                                " members: " + (report->members_uncounted ? "at least " : "") +
                                std::to_string(more) + " more are not read",
                            false, true);
}

// The member an entry lists, with what is odd about it.
zudiag_view_member member_of(struct archive_entry *entry, ArchiveState *state, bool *duplicate) {
    zudiag_view_member m;
    // The name as stored, byte for byte (the C locale converts nothing).
    const char *name = archive_entry_pathname(entry);
    if (name == nullptr) {
        name = archive_entry_pathname_utf8(entry);
    }
    m.name = name != nullptr ? name : "";
    m.type = entry_type(entry);
    const char *link = m.type == 'h' ? archive_entry_hardlink(entry)
                                     : (m.type == 'l' ? archive_entry_symlink(entry) : nullptr);
    m.link = link != nullptr ? link : "";
    m.declared_size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    m.mtime = archive_entry_mtime_is_set(entry) ? (int64_t)archive_entry_mtime(entry) : 0;
    *duplicate = !state->names.insert(m.name).second;
    flag_member(&m, *duplicate);
    return m;
}

// Reads the members one after another until the end, damage or a cap.
void read_members(struct archive *archive, const GzipSource &gzip, ArchiveState *state) {
    zudiag_view_report *report = state->report;
    while (!state->stop) {
        struct archive_entry *entry = nullptr;
        int result = archive_read_next_header(archive, &entry);
        if (result == ARCHIVE_EOF) {
            break;
        }
        if (result < ARCHIVE_WARN && gzip.over) {
            zudiag_view_add_problem(report,
                                    "the archive unpacks to more than " +
                                        zudiag_view_size_text(ZUDIAG_VIEW_STREAM_MAX) +
                                        " in all: reading stopped after " +
                                        std::to_string(report->members.size()) + " members",
                                    false, true);
            break;
        }
        if (result < ARCHIVE_WARN) {
            zudiag_view_add_problem(report,
                                    "the archive is damaged after " +
                                        std::to_string(report->members.size()) +
                                        " members: " + archive_error(archive),
                                    true, false);
            break;
        }
        if (report->members.size() >= ZUDIAG_VIEW_MEMBERS_MAX) {
            count_the_rest(archive, report);
            break;
        }
        bool duplicate = false;
        report->members.push_back(member_of(entry, state, &duplicate));
        zudiag_view_member *current = &report->members.back();
        if (current->type == 'f') {
            read_member_data(archive, state, current, duplicate);
        }
    }
}

// ---- reading the envelope -------------------------------------------------------

// One line of bytes from at: up to its newline (not included); *next is the
// position after it.
std::string_view line_at(std::string_view bytes, size_t at, size_t *next) {
    size_t end = bytes.find('\n', at);
    *next = end == std::string_view::npos ? bytes.size() : end + 1;
    return bytes.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// What an envelope holds, as its items are read.
struct EnvelopeItems {
    int count = 0;
    std::string_view archive;
    std::string attachment_name;
    bool have_archive = false;
    bool have_event = false;
    // Items not shown: one sentence for them all.
    size_t others = 0;
    uint64_t other_bytes = 0;
    std::vector<std::string> other_types;
};

// The payload of the item whose header is item, from payload_at on: as many
// bytes as its "length" says (or up to its newline without one); *at moves
// past it. False, with the problem named, when its length is unusable: then
// nothing after it can be read.
bool item_payload(std::string_view bytes, const cJSON *item, int number, size_t payload_at,
                  size_t *at, std::string_view *payload, zudiag_view_report *report) {
    const cJSON *length = zudiag_view_json_member(item, "length");
    if (length == nullptr) {
        *payload = line_at(bytes, payload_at, at);
        return true;
    }
    double declared = cJSON_IsNumber(length) ? length->valuedouble : -1;
    if (!(declared >= 0) || declared != std::floor(declared)) {
        zudiag_view_add_problem(report,
                                "item " + std::to_string(number) +
                                    " of the envelope has no usable length: the rest is not read",
                                true, false);
        return false;
    }
    size_t available = bytes.size() - payload_at;
    if (declared > (double)available) {
        zudiag_view_add_problem(report,
                                "the envelope is cut: item " + std::to_string(number) + " says " +
                                    std::to_string((unsigned long long)declared) + " bytes, " +
                                    std::to_string(available) + " are there",
                                false, true);
    }
    size_t take = declared > (double)available ? available : (size_t)declared;
    *payload = bytes.substr(payload_at, take);
    *at = payload_at + take;
    if (*at < bytes.size() && bytes[*at] == '\n') {
        (*at)++;
    }
    return true;
}

// Takes one item: the first event, the first attachment that is an archive,
// or one that is not shown.
void take_item(const cJSON *item, std::string_view payload, EnvelopeItems *items,
               zudiag_view_report *report) {
    std::string type = zudiag_view_json_text(zudiag_view_json_member(item, "type"), 64);
    if (type == "event" && !items->have_event) {
        items->have_event = true;
        std::string why;
        zudiag_view_json_notes notes;
        zudiag_json_ptr event = zudiag_view_parse_json(payload, &why, &notes);
        if (cJSON_IsObject(event.get())) {
            zudiag_view_note_forgiven(report, "the envelope's event", notes);
            zudiag_view_read_event(event.get(), report);
        } else {
            zudiag_view_add_problem(
                report,
                "the envelope's event cannot be read: " +
                    (why.empty() ? std::string("it is not a JSON object") : why),
                true, false);
        }
    } else if (type == "attachment" && !items->have_archive &&
               zudiag_view_detect_kind(payload) == ZUDIAG_VIEW_KIND_ARCHIVE) {
        items->have_archive = true;
        items->archive = payload;
        items->attachment_name =
            zudiag_view_json_text(zudiag_view_json_member(item, "filename"), 256);
    } else {
        items->others++;
        items->other_bytes += payload.size();
        if (items->other_types.size() < kItemTypesNamed &&
            std::find(items->other_types.begin(), items->other_types.end(), type) ==
                items->other_types.end()) {
            items->other_types.push_back(type.substr(0, 64));
        }
    }
}

// Reads the items from at on, each a header line and its payload, up to the
// cap on items or an item that cannot be read.
void read_items(std::string_view bytes, size_t at, EnvelopeItems *items,
                zudiag_view_report *report) {
    while (at < bytes.size()) {
        if (bytes[at] == '\n') {
            at++;
            continue;
        }
        if ((size_t)items->count >= ZUDIAG_VIEW_ITEMS_MAX) {
            zudiag_view_add_problem(report,
                                    "the envelope has more than " +
                                        std::to_string(ZUDIAG_VIEW_ITEMS_MAX) +
                                        " items: the rest (" +
                                        zudiag_view_size_text(bytes.size() - at) + ") is not read",
                                    false, true);
            return;
        }
        const int number = ++items->count;
        size_t payload_at = 0;
        std::string why;
        zudiag_json_ptr item = zudiag_view_parse_json(line_at(bytes, at, &payload_at), &why);
        if (!cJSON_IsObject(item.get())) {
            zudiag_view_add_problem(
                report,
                "item " + std::to_string(number) +
                    " of the envelope cannot be read, nor anything after it: " +
                    (why.empty() ? std::string("its header is not a JSON object") : why),
                true, false);
            return;
        }
        std::string_view payload;
        if (!item_payload(bytes, item.get(), number, payload_at, &at, &payload, report)) {
            return;
        }
        take_item(item.get(), payload, items, report);
    }
}

// One note for the items that are not shown.
void note_other_items(const EnvelopeItems &items, zudiag_view_report *report) {
    if (items.others == 1) {
        zudiag_view_add_problem(
            report,
            zudiag_view_sentence_about("the envelope also holds an item of type \"",
                                       items.other_types[0], "\", which is not shown (") +
                zudiag_view_size_text(items.other_bytes) + ")",
            false, false);
    } else if (items.others > 1) {
        std::string types;
        for (const std::string &type : items.other_types) {
            types += (types.empty() ? "\"" : ", \"") + type + "\"";
        }
        zudiag_view_add_problem(
            report,
            "the envelope also holds " + std::to_string(items.others) +
                " items that are not shown (" + zudiag_view_size_text(items.other_bytes) +
                "; of the types " + types +
                (items.other_types.size() == kItemTypesNamed ? ", ..." : "") + ")",
            false, false);
    }
}

} // namespace

int zudiag_view_detect_kind(std::string_view bytes) {
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b) {
        return ZUDIAG_VIEW_KIND_ARCHIVE;
    }
    if (bytes.size() >= 262 && bytes.substr(257, 5) == "ustar") {
        return ZUDIAG_VIEW_KIND_ARCHIVE;
    }
    size_t first = bytes.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && bytes[first] == '{') {
        return ZUDIAG_VIEW_KIND_ENVELOPE;
    }
    return ZUDIAG_VIEW_KIND_UNKNOWN;
}

void zudiag_view_read_archive(std::string_view bytes, zudiag_view_report *report) {
    GzipSource gzip(bytes);
    ArchivePtr archive = open_archive(bytes, &gzip, report);
    if (archive == nullptr) {
        return;
    }
    ArchiveState state;
    state.report = report;
    read_members(archive.get(), gzip, &state);
    if (gzip.trailing != 0) {
        zudiag_view_add_problem(report,
                                std::to_string(gzip.trailing) +
                                    " bytes after the end of the gzip data are not read",
                                false, false);
    }
    if (report->logs_left_out != 0) {
        zudiag_view_add_problem(
            report,
            "the archive holds " + std::to_string(state.logs + report->logs_left_out) +
                " game and launcher logs: only the first " + std::to_string(ZUDIAG_VIEW_LOGS_MAX) +
                " are read (the program writes ten)",
            false, true);
    }
    read_json_member(kTracertMember, state.tracert, report, zudiag_view_read_tracert);
    read_json_member(kErrorsMember, state.errors, report, zudiag_view_read_errors);
    read_json_member(kSystemMember, state.system, report, zudiag_view_read_system);
    zudiag_view_read_diagnostic_log_facts(report);
}

void zudiag_view_read_envelope(std::string_view bytes, zudiag_view_report *report) {
    size_t at = 0;
    std::string why;
    zudiag_json_ptr header = zudiag_view_parse_json(line_at(bytes, 0, &at), &why);
    if (!cJSON_IsObject(header.get())) {
        zudiag_view_add_problem(report,
                                "the envelope's first line cannot be read: " +
                                    (why.empty() ? std::string("it is not a JSON object") : why),
                                true, false);
        return;
    }
    const cJSON *event_id = zudiag_view_json_member(header.get(), "event_id");
    if (event_id != nullptr) {
        report->id = zudiag_view_json_text(event_id, 64);
    }
    EnvelopeItems items;
    read_items(bytes, at, &items, report);
    note_other_items(items, report);
    if (!items.have_event) {
        zudiag_view_add_problem(report, "the envelope has no event", true, false);
    }
    if (!items.have_archive) {
        zudiag_view_add_problem(report, "the envelope holds no report archive", true, false);
        return;
    }
    if (!report->id.empty() && items.attachment_name != report->id + ".tar.gz") {
        zudiag_view_add_problem(
            report,
            zudiag_view_sentence_about("the archive's name \"", items.attachment_name,
                                       "\" is not the report ID followed by \".tar.gz\""),
            false, false);
    }
    zudiag_view_read_archive(items.archive, report);
}
