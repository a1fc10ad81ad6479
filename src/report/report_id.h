// The report ID: 32 lowercase hexadecimal digits made of 16 random bytes with
// the version and variant bits of a random UUID. It names one report: its
// event, its attachment and, when it is kept, its file.
#pragma once

#include <cstddef>

// A report ID's text: the 32 digits, then zero bytes.
constexpr size_t ZUDIAG_REPORT_ID_SIZE = 48;

// Where the program draws an ID's random bytes.
constexpr char ZUDIAG_REPORT_ID_RANDOM_SOURCE[] = "/dev/urandom";

// Sets the version (4) and variant bits of the 16 random bytes in place.
void zudiag_report_id_set_version_bits(unsigned char bytes[16]);

// Formats the 16 bytes as four little-endian 32-bit words, eight lowercase
// hex digits each, into out (ZUDIAG_REPORT_ID_SIZE bytes, zero-filled).
void zudiag_report_id_format(const unsigned char bytes[16], char *out);

// Reads exactly 16 bytes from the file at source (normally
// ZUDIAG_REPORT_ID_RANDOM_SOURCE). Returns 0, or -1 when it cannot be opened
// or delivers fewer bytes.
int zudiag_report_id_read_random(const char *source, unsigned char bytes[16]);

// Draws a new ID from source into out (ZUDIAG_REPORT_ID_SIZE bytes): 16 bytes
// read, their version bits set, formatted. Returns 0, or -1 with out empty
// when the source gives fewer than 16 bytes: an ID is never made of less.
int zudiag_report_id_draw(const char *source, char *out);
