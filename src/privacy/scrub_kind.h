// What a scrubber's pseudonym stands for, and the kind's word: apart from
// scrubber.h so that the helpers its scan shares with the making of the
// pseudonyms (scrubber_text.h) can name the kinds too.
#pragma once

#include <cstddef>
#include <cstdint>

// What a pseudonym stands for; its word ("user1", "host1", ...).
enum class zudiag_scrub_kind : uint8_t {
    user,   // a login or a home folder's name: "user1"
    name,   // the full name of the user entry: "name1"
    host,   // the computer's name: "host1"
    secret, // a token, password, cookie or other secret: "secret1"
    email,  // an e-mail address: "email1"
    wifi,   // a Wi-Fi network's name: "wifi1"
    mac,    // a MAC address's own half: "a4:83:e7:mac1"
};
constexpr size_t ZUDIAG_SCRUB_KINDS = 7;

// The word of a kind ("user", "name", "host", "secret", "email", "wifi", "mac").
inline const char *zudiag_scrub_kind_word(zudiag_scrub_kind kind) {
    static const char *const kWords[ZUDIAG_SCRUB_KINDS] = {"user",  "name", "host", "secret",
                                                           "email", "wifi", "mac"};
    return kWords[(size_t)kind];
}
