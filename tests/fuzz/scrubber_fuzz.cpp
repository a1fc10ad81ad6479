// The scrubber on any text with a made-up player's values planted in it.
// Input: any bytes, read as lines; after each line of it comes one planted
// line (the login, the full name, a home path, the computer's name, an
// e-mail address, a token, a bearer header, a Wi-Fi name, a MAC address).
//
// Properties: no line is lost or joined (as many line ends come out as went
// in, and line i of the output is line i of the input scrubbed, since no
// value found spans a line end); each planted line comes out as its
// pseudonyms (the identity values exactly, the others by their kind); no
// planted value survives anywhere unless the input itself holds it; the
// same text scrubbed again with the pseudonyms it grew comes out the same
// (one pseudonym per value), and scrubbing is deterministic.
#include "fuzz_support.h"
#include "privacy/scrubber.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

zudiag_identity player() {
    zudiag_identity identity;
    identity.login = "zquill";
    identity.fullName = "Zoe Quill";
    identity.home = "/home/zoe.quill";
    identity.kernelHost = "zoes-macbook";
    identity.hostnameEnv = "zoes-macbook.local";
    identity.computernameEnv = "ZOE-PC";
    return identity;
}

// A planted line and what it must come out as: exactly, or beginning with
// prefix and then a pseudonym's number.
struct Plant {
    const char *line;
    const char *exact;
    const char *prefix;
};

const Plant kPlants[] = {
    {"zquill", "user1", nullptr},
    {"Zoe Quill", "name1", nullptr},
    {"Quill, Zoe", "name1", nullptr},
    {"/Users/zoe.quill/Library/Logs", "/Users/name1/Library/Logs", nullptr},
    {"C:\\Users\\Zoe Quill\\AppData", "C:\\Users\\name1\\AppData", nullptr},
    {"Host: ZOES-MACBOOK.local:5353", "Host: host1:5353", nullptr},
    {"zoe.quill@example.com", nullptr, "email"},
    {"token=3f9a1c7e5b2d4f60aa11", nullptr, "token=secret"},
    {"Authorization: Bearer eyJhbGciOi.fake", nullptr, "Authorization: Bearer secret"},
    {"Wi-Fi SSID \"QuillNet-5G\"", nullptr, "Wi-Fi SSID \"wifi"},
    {"ether a4:83:e7:12:34:56", nullptr, "ether a4:83:e7:mac"},
};
constexpr size_t kPlantCount = sizeof kPlants / sizeof kPlants[0];

// Folded to lower case, the values no output may hold.
const char *const kNeedles[] = {
    "zquill",       "zoe quill",    "quill, zoe",           "zoe.quill",
    "zoes-macbook", "@example.com", "3f9a1c7e5b2d4f60aa11", "eyjhbgcioi",
    "quillnet",     "e7:12:34:56"};

std::string folded(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool numbered_after(std::string_view line, std::string_view prefix) {
    if (line.substr(0, prefix.size()) != prefix || line.size() == prefix.size()) {
        return false;
    }
    std::string_view rest = line.substr(prefix.size());
    size_t digits = rest.find_first_not_of("0123456789");
    // The Wi-Fi name keeps its closing quote.
    return digits != 0 && (digits == std::string_view::npos || rest.substr(digits) == "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzBytes input(data, size);
    const std::vector<std::string_view> filler = lines_of(input.view());
    std::string text;
    for (size_t i = 0; i < filler.size(); i++) {
        text.append(filler[i]).append("\n").append(kPlants[i % kPlantCount].line).append("\n");
    }

    const zudiag_pseudonyms start = zudiag_pseudonyms_for(player());
    zudiag_pseudonyms grown = start;
    const std::string scrubbed = zudiag_scrub(text, &grown);

    const std::vector<std::string_view> in = lines_of(text);
    const std::vector<std::string_view> out = lines_of(scrubbed);
    FUZZ_CHECK(in.size() == out.size());
    for (size_t i = 0; i < filler.size(); i++) {
        const Plant &plant = kPlants[i % kPlantCount];
        const std::string_view line = out[2 * i + 1];
        FUZZ_CHECK(plant.exact != nullptr ? line == plant.exact
                                          : numbered_after(line, plant.prefix));
    }
    const std::string own = folded(input.view());
    const std::string seen = folded(scrubbed);
    for (const char *needle : kNeedles) {
        FUZZ_CHECK(own.find(needle) != std::string::npos || seen.find(needle) == std::string::npos);
    }

    zudiag_pseudonyms again = start;
    FUZZ_CHECK(zudiag_scrub(text, &again) == scrubbed);
    const size_t known = grown.entries.size();
    FUZZ_CHECK(zudiag_scrub(text, &grown) == scrubbed);
    FUZZ_CHECK(grown.entries.size() == known);
    return 0;
}
