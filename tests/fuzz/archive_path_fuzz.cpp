// The archive's path rule, on member names that come from log file names and
// from the callers' own texts.
//
// Input: the path (the rule reads it up to its first zero byte).
#include "fuzz_support.h"
#include "report/archive.h"

#include <string>

namespace {

struct FreeDeleter {
    void operator()(char *text) const {
        free(text);
    }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

// What an accepted path must look like: not empty, no leading slash, no
// backslash, no empty component inside ("//") and no ".." component.
void check_safe(const char *path) {
    const std::string text(path);
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(text[0] != '/');
    FUZZ_CHECK(text.find('\\') == std::string::npos);
    FUZZ_CHECK(text.find("//") == std::string::npos);
    FUZZ_CHECK(text != ".." && text.rfind("../", 0) != 0);
    FUZZ_CHECK(text.find("/../") == std::string::npos);
    FUZZ_CHECK(text.size() < 3 || text.compare(text.size() - 3, 3, "/..") != 0);
}

// The rule written out plainly: slashes for backslashes, runs of slashes
// folded, one leading slash dropped; rejected when nothing is left or a
// component is "..".
bool plain_rule(const std::string &path, std::string *result) {
    std::string copy;
    for (char c : path) {
        c = c == '\\' ? '/' : c;
        if (c == '/' && !copy.empty() && copy.back() == '/') {
            continue;
        }
        copy += c;
    }
    if (!copy.empty() && copy[0] == '/') {
        copy.erase(0, 1);
    }
    if (copy.empty()) {
        return false;
    }
    size_t start = 0;
    while (true) {
        size_t end = copy.find('/', start);
        if (copy.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") ==
            0) {
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    *result = copy;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzText path(data, size);

    Owned normalized(zudiag_archive_normalize_path(path.get()));
    std::string expected;
    const bool accepted = plain_rule(path.get(), &expected);
    FUZZ_CHECK((normalized != nullptr) == accepted);
    if (!normalized) {
        return 0;
    }
    check_safe(normalized.get());
    FUZZ_CHECK(expected == normalized.get());

    // The rule is idempotent: an accepted path passes again unchanged.
    Owned again(zudiag_archive_normalize_path(normalized.get()));
    FUZZ_CHECK(again != nullptr && strcmp(again.get(), normalized.get()) == 0);

    // A log file name joined under its collector's directory never leaves it.
    const std::string joined = std::string("game_logs/") + path.get();
    Owned member(zudiag_archive_normalize_path(joined.c_str()));
    FUZZ_CHECK(member != nullptr);
    check_safe(member.get());
    FUZZ_CHECK(strncmp(member.get(), "game_logs/", 10) == 0);
    return 0;
}
