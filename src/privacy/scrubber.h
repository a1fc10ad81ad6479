// The scrubber: replaces what names the player, their computer and their
// home network, and what carries their secrets, with pseudonyms, one per
// distinct value for a whole report and the same in every text of it. Pure:
// bytes in, bytes out; the pseudonyms are a plain value that the caller
// holds and that grows as values are met. What it replaces and what it keeps
// is told for players and support in docs/privacy.md.
#pragma once

#include "privacy/identity.h"
#include "privacy/scrub_kind.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Identity values shorter than this are replaced only where they stand as a
// whole (a home folder's name after /home/, the computer's name itself), not
// as words in text, where a name of two letters would hit ordinary words.
constexpr size_t ZUDIAG_SCRUB_MIN_WORD = 3;

// One value met and its pseudonym. Secrets are not listed: their values are
// kept nowhere.
struct zudiag_pseudonym {
    zudiag_scrub_kind kind;
    std::string value;     // the value as first met
    std::string pseudonym; // what stands in its place ("user1", "a4:83:e7:mac1")
};

// One spelling of an identity value that text is searched for (folded to
// lower case).
struct zudiag_scrub_word {
    enum form : uint8_t { plain, host, full_name } shape;
    std::string text;               // plain and host: the value; full_name: unused
    std::vector<std::string> parts; // full_name: its parts, in order
    uint32_t entry;                 // its pseudonym in entries
};

// The pseudonyms of one report, as a value: the player's identity values
// with theirs from the start, and every value met since, numbered per kind
// in the order they were met. Copying it copies them all.
struct zudiag_pseudonyms {
    std::vector<zudiag_pseudonym> entries;
    uint32_t counts[ZUDIAG_SCRUB_KINDS] = {};
    // The kind's letter and the folded value -> its entry.
    std::unordered_map<std::string, uint32_t> index;
    // A secret's hash -> its number: the value itself is not kept.
    std::unordered_map<uint64_t, uint32_t> secrets;
    // What the scanner looks for: the identity spellings, the domains a host
    // name may carry, and the bytes a word-start rule may begin with.
    std::vector<zudiag_scrub_word> words;
    std::vector<std::string> domains;
    uint8_t starts[256] = {};
};

// The pseudonyms of a report made for this identity, before any text is
// scrubbed: the login "user1", a home folder's name of its own "user2", the
// full name "name1" (a home folder spelt like it shares that), the computer's
// names "host1" onwards (the kernel's, HOSTNAME's, COMPUTERNAME's, one per
// distinct name without its domain). A value that is empty, holds control
// characters, is longer than 128 bytes or names no one ("root", "localhost",
// ...) gets none.
zudiag_pseudonyms zudiag_pseudonyms_for(const zudiag_identity &identity);

// Scrubs text in one pass: every value it finds is replaced by its pseudonym,
// which pseudonyms gives or, for a value met the first time, adds. Every
// other byte stays as it is; a line is never lost, split or joined (no
// pseudonym holds a line end, and no value found spans one).
std::string zudiag_scrub(std::string_view text, zudiag_pseudonyms *pseudonyms);

// The computer's name as a whole (the event's word for it): its pseudonym
// when its name without the domain is one of the player's host names,
// whatever its length; otherwise the name scrubbed as text.
std::string zudiag_scrub_host_name(std::string_view name, zudiag_pseudonyms *pseudonyms);

// The number of secrets pseudonyms holds.
size_t zudiag_scrub_secret_count(const zudiag_pseudonyms &pseudonyms);
