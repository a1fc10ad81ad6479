// The Linux system-probe parsers: /proc/meminfo, /proc/cpuinfo and
// os-release text. Each input is handed to all three.
#include "evidence/system_probes_linux.h"
#include "fuzz_support.h"

#include <string>

namespace {

constexpr std::string_view kMeminfoKeys[] = {"MemTotal", "MemFree", "Inactive"};
// The event's 64-byte buffers, and small ones that cut every value.
constexpr size_t kBufferSizes[] = {64, 1, 2, 17};
constexpr unsigned char kUntouched = 0xA5;

bool untouched(const char *buffer, size_t size) {
    for (size_t i = 0; i < size; i++) {
        if (static_cast<unsigned char>(buffer[i]) != kUntouched) {
            return false;
        }
    }
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

void check_meminfo(std::string_view text) {
    for (std::string_view key : kMeminfoKeys) {
        uint64_t bytes = 0x5A5A5A5A5A5A5A5AULL;
        const int rc = zudiag_linux_parse_meminfo(text, key, &bytes);
        FUZZ_CHECK(rc == 0 || rc == -1);
        if (rc == 0) {
            FUZZ_CHECK(bytes % 1024 == 0);
            // The key stands at the start of the text or of a line.
            const std::string needle = std::string(key) + ":";
            FUZZ_CHECK(text.substr(0, needle.size()) == needle ||
                       text.find("\n" + needle) != std::string_view::npos);
        } else {
            FUZZ_CHECK(bytes == 0x5A5A5A5A5A5A5A5AULL);
        }
    }
}

// Runs a text parser into each buffer size. A failure leaves the buffer
// untouched; a success leaves a terminated text without a line break, which
// check(text, length, size) then examines.
template <typename Parse, typename Check> void for_each_buffer(Parse parse, Check check) {
    for (size_t size : kBufferSizes) {
        std::unique_ptr<char[]> buffer(new char[size]);
        memset(buffer.get(), kUntouched, size);
        const int rc = parse(buffer.get(), size);
        FUZZ_CHECK(rc == 0 || rc == -1);
        if (rc != 0) {
            FUZZ_CHECK(untouched(buffer.get(), size));
            continue;
        }
        FUZZ_CHECK(fuzz_terminated_within(buffer.get(), size));
        const size_t length = strlen(buffer.get());
        FUZZ_CHECK(memchr(buffer.get(), '\n', length) == nullptr);
        check(buffer.get(), length, size);
    }
}

void check_cpuinfo(std::string_view text) {
    for_each_buffer(
        [&](char *buffer, size_t size) {
            return zudiag_linux_parse_cpuinfo_model(text, buffer, size);
        },
        [&](const char *model, size_t length, size_t) {
            FUZZ_CHECK(text.find(std::string_view(model, length)) != std::string_view::npos);
            if (text.find('\0') == std::string_view::npos) {
                // The kernel's text has no zero bytes: the value is whole and trimmed.
                FUZZ_CHECK(length > 0 && !blank(model[0]) && !blank(model[length - 1]));
            }
        });
}

void check_os_release(std::string_view text) {
    for_each_buffer([&](char *buffer,
                        size_t size) { return zudiag_linux_parse_os_release(text, buffer, size); },
                    [&](const char *name, size_t, size_t size) {
                        if (size > 1) {
                            FUZZ_CHECK(name[0] != '\0');
                        }
                    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const FuzzBytes file(data, size);
    check_meminfo(file.view());
    check_cpuinfo(file.view());
    check_os_release(file.view());
    return 0;
}
