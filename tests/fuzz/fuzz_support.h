// Shared pieces of the fuzz harnesses: the property check and the exact-size
// copies of the input that let AddressSanitizer see a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

// A broken property is a finding: name it and stop, so that libFuzzer keeps
// the input as a reproducer.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);       \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Bytes on the heap in a block of exactly their size (no terminator).
struct FuzzBytes {
    std::unique_ptr<uint8_t[]> block;
    size_t size;

    FuzzBytes(const uint8_t *data, size_t length) : block(new uint8_t[length]), size(length) {
        if (length != 0) {
            memcpy(block.get(), data, length);
        }
    }
    uint8_t *data() const {
        return block.get();
    }
    const char *chars() const {
        return reinterpret_cast<const char *>(block.get());
    }
    std::string_view view() const {
        return std::string_view(chars(), size);
    }
};

// A text on the heap in a block of exactly its length plus the terminator,
// for the readers that take a zero-terminated text.
struct FuzzText {
    std::unique_ptr<char[]> block;
    size_t length;

    FuzzText(const void *data, size_t size) : block(new char[size + 1]), length(size) {
        if (size != 0) {
            memcpy(block.get(), data, size);
        }
        block[size] = '\0';
    }
    explicit FuzzText(std::string_view text) : FuzzText(text.data(), text.size()) {}
    char *get() const {
        return block.get();
    }
};

// True when a zero byte ends the text within size bytes.
inline bool fuzz_terminated_within(const char *text, size_t size) {
    return memchr(text, '\0', size) != nullptr;
}
