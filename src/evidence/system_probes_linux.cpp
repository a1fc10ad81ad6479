// Linux layer of the system probes: /proc/meminfo, /proc/cpuinfo and
// os-release, parsed from their text.
#include "evidence/system_probes_linux.h"

#include "evidence/file_helpers.h"
#include "evidence/system_probes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Answers the platform layer's queries by reading small text files whole and picking values out of
// their lines. A zudiag_sysprobe_* call chooses the path and keys, a reader loads the file through
// with_file_text, and a parser works on string views into that text. The parsers touch no files,
// so they can be run on any text. Failure travels back as -1 with the destination left unwritten.
const char *const g_zudiagSysprobeOsFallbackName = "Linux";

namespace {

constexpr const char *ZUDIAG_PROC_MEMINFO = "/proc/meminfo";
constexpr const char *ZUDIAG_PROC_CPUINFO = "/proc/cpuinfo";
constexpr const char *ZUDIAG_OS_RELEASE = "/etc/os-release";
constexpr const char *ZUDIAG_OS_RELEASE_VENDOR = "/usr/lib/os-release";

bool is_blank(char c) {
    // Counting the carriage return as blank lets lines ending in CR LF parse like plain ones.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Calls visit(line) for every line of text until it returns true.
template <typename Visit> bool for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Without a final newline end is npos, and substr then yields the whole remainder, so an
        // unterminated last line is still visited.
        std::string_view line = text.substr(0, end);
        if (visit(line)) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return false;
}

// Finds the first line made of key, separator and a value, and stores the
// value (the rest of the line, untrimmed).
bool find_key_line(std::string_view text, std::string_view key, char separator,
                   std::string_view *value) {
    return for_each_line(text, [&](std::string_view line) {
        // The size test comes first and keeps line[key.size()] in range. The separator must follow
        // the key directly: "Inactive" does not match "Inactive(anon): 8 kB", where '(' stands in
        // its place.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != separator) {
            return false;
        }
        *value = line.substr(key.size() + 1);
        return true;
    });
}

// Reads a whole file and hands its text to parse; -1 when it cannot be read.
template <typename Parse> int with_file_text(const char *path, Parse parse) {
    char *text = nullptr;
    size_t length = 0;
    if (zudiag_posix_read_entire_file(path, &text, &length) != 1) {
        return -1;
    }
    // The view borrows text, so parse must copy out what it keeps before the buffer is freed.
    int result = parse(std::string_view(text, length));
    free(text);
    return result;
}

// The value of the first "key=value" line, quotes and white space removed;
// empty when there is none.
std::string os_release_value(std::string_view text, std::string_view key) {
    std::string_view found;
    if (!find_key_line(text, key, '=', &found) || found.empty()) {
        return {};
    }
    std::string value(found);
    zudiag_posix_trim_string(value.data(), 1);
    // The trim shortens the characters in place but cannot change the string's own size. For "12"
    // in quotes, four characters become two, and the resize brings size() into line.
    value.resize(strlen(value.c_str()));
    // A value made of nothing but a quote trims to that quote.
    if (value.size() == 1 && (value[0] == '"' || value[0] == '\'')) {
        value.clear();
    }
    return value;
}

} // namespace

int zudiag_linux_parse_meminfo(std::string_view text, std::string_view key, uint64_t *bytes) {
    if (bytes == nullptr || key.empty()) {
        return -1;
    }
    std::string_view field;
    if (!find_key_line(text, key, ':', &field)) {
        return -1;
    }
    field = trim_blanks(field);
    uint64_t kib = 0;
    size_t digits = 0;
    while (digits < field.size() && field[digits] >= '0' && field[digits] <= '9') {
        uint64_t digit = (uint64_t)(field[digits] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With a
        // maximum of 255, 25 followed by 5 passes (250 / 10 = 25), while 25 followed by 6 is
        // refused (249 / 10 = 24).
        if (kib > (UINT64_MAX - digit) / 10) {
            return -1;
        }
        kib = kib * 10 + digit;
        digits++;
    }
    // At least one digit and exactly the unit kB are required, so a bare count is refused rather
    // than scaled. For "16384 kB" the loop stops after five digits and " kB" trims to the unit,
    // giving 16777216 bytes.
    if (digits == 0 || trim_blanks(field.substr(digits)) != "kB") {
        return -1;
    }
    if (kib > UINT64_MAX / 1024) {
        return -1;
    }
    *bytes = kib * 1024;
    return 0;
}

int zudiag_linux_parse_cpuinfo_model(std::string_view text, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    static constexpr std::string_view key = "model name";
    std::string_view value;
    // find_key_line does not serve here, since blanks may stand between the key and its colon.
    // "model name\t: Foo" leaves ": Foo" after the first trim and "Foo" after the second. A line
    // shorter than the key is harmless: substr clamps and the comparison fails.
    bool found = for_each_line(text, [&](std::string_view line) {
        if (line.substr(0, key.size()) != key) {
            return false;
        }
        std::string_view rest = trim_blanks(line.substr(key.size()));
        if (rest.empty() || rest.front() != ':') {
            return false;
        }
        value = trim_blanks(rest.substr(1));
        return true;
    });
    // A description that is too long fails instead of being cut; a size of 64 takes at most 63
    // characters. The first match ends the search even when its value is empty.
    if (!found || value.empty() || value.size() + 1 > size) {
        return -1;
    }
    // The view has no terminator of its own, so the bytes are copied by length and the zero is
    // added after them.
    memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
    return 0;
}

int zudiag_linux_parse_os_release(std::string_view text, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    std::string name = os_release_value(text, "NAME");
    std::string version = os_release_value(text, "VERSION_ID");
    // A value of two quotes with nothing between them counts as absent as well, because
    // os_release_value returns it empty.
    if (name.empty() && version.empty()) {
        return -1;
    }
    if (name.empty()) {
        // os-release's documented default name.
        name = "Linux";
    }
    if (version.empty()) {
        snprintf(buffer, size, "%s", name.c_str());
    } else {
        snprintf(buffer, size, "%s %s", name.c_str(), version.c_str());
    }
    return 0;
}

int zudiag_linux_read_meminfo(const char *path, const std::string_view *keys, size_t count,
                              uint64_t *bytes) {
    if (path == nullptr || keys == nullptr || count == 0 || bytes == nullptr) {
        return -1;
    }
    return with_file_text(path, [&](std::string_view text) {
        uint64_t sum = 0;
        for (size_t i = 0; i < count; i++) {
            uint64_t value = 0;
            // One missing or malformed key fails the whole sum, so a partial total is never
            // reported. The second test keeps the addition from wrapping, and *bytes is written
            // only after the last key.
            if (zudiag_linux_parse_meminfo(text, keys[i], &value) != 0 ||
                value > UINT64_MAX - sum) {
                return -1;
            }
            sum += value;
        }
        *bytes = sum;
        return 0;
    });
}

int zudiag_linux_read_cpuinfo_model(const char *path, char *buffer, size_t size) {
    return with_file_text(path, [&](std::string_view text) {
        return zudiag_linux_parse_cpuinfo_model(text, buffer, size);
    });
}

int zudiag_linux_read_os_release(const char *path, char *buffer, size_t size) {
    return with_file_text(path, [&](std::string_view text) {
        return zudiag_linux_parse_os_release(text, buffer, size);
    });
}

int zudiag_sysprobe_physical_memory(uint64_t *bytes) {
    static constexpr std::string_view keys[] = {"MemTotal"};
    return zudiag_linux_read_meminfo(ZUDIAG_PROC_MEMINFO, keys, 1, bytes);
}

int zudiag_sysprobe_free_memory(uint64_t *bytes) {
    static constexpr std::string_view keys[] = {"MemFree"};
    return zudiag_linux_read_meminfo(ZUDIAG_PROC_MEMINFO, keys, 1, bytes);
}

int zudiag_sysprobe_usable_memory(uint64_t *bytes) {
    // MemFree of 1000 kB and Inactive of 3000 kB give 4,096,000 bytes.
    static constexpr std::string_view keys[] = {"MemFree", "Inactive"};
    return zudiag_linux_read_meminfo(ZUDIAG_PROC_MEMINFO, keys, 2, bytes);
}

int zudiag_sysprobe_cpu_description(char *buffer, size_t size) {
    return zudiag_linux_read_cpuinfo_model(ZUDIAG_PROC_CPUINFO, buffer, size);
}

// Existence alone decides the path: once the file in /etc is present, its result stands, and a
// failure to read or parse it does not lead on to the vendor copy. access follows symbolic links,
// so a dangling link in /etc counts as absent.
int zudiag_sysprobe_os_name(char *buffer, size_t size) {
    // The vendor copy stands in when /etc carries none.
    const char *path =
        access(ZUDIAG_OS_RELEASE, F_OK) == 0 ? ZUDIAG_OS_RELEASE : ZUDIAG_OS_RELEASE_VENDOR;
    return zudiag_linux_read_os_release(path, buffer, size);
}
