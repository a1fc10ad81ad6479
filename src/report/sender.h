// The report sender: packs the evidence, uploads it and turns the outcome
// into the process exit status.
#pragma once

#include "frame/runtime_args.h"
#include "report/run_evidence.h"

#include <cstddef>

// A report identifier is 32 hex digits; its text buffer is zero-filled.
constexpr size_t ZUDIAG_REPORT_ID_SIZE = 48;

// Where the sender draws the identifier's random bytes ("/dev/urandom").
extern const char *g_zudiagRandomSourcePath;

// Packs the run's evidence with its facts, writes the -output file, and unless
// -nosend uploads the report and hands the outcome to delivery. Returns 0 to
// 10 for its own steps (0 too when the player cancelled while it packed), or
// the result of zudiag_http_to_exit_code once the upload was attempted.
int zudiag_curl_sender(const zudiag_run_evidence &evidence, const zudiag_runtime_args &options);

// Exit status of a run whose -output file could not be written (EX_CANTCREAT)
// when the upload, if any, was accepted; a failed upload's status wins.
constexpr int ZUDIAG_EXIT_OUTPUT_FAILED = 73;

// Writes size bytes from data to the -output path of options with
// zudiag_replace_file: an
// earlier file there stays whole unless the new one is written whole. Returns
// 1 when no path was given, 0 when the file was written, -1 on failure (and
// when the path was refused as too long); a failure is said on standard error
// with its reason ("Could not write report to PATH: No space left on device").
int zudiag_write_report_to_output_path(const zudiag_runtime_args &options, const void *data,
                                       size_t size);

// Sets the version (4) and variant bits of the 16 random bytes in place.
void zudiag_report_id_set_version_bits(unsigned char bytes[16]);
// Formats the 16 bytes as four little-endian 32-bit words, eight lowercase
// hex digits each, into out (ZUDIAG_REPORT_ID_SIZE bytes, zero-filled).
void zudiag_report_id_format(const unsigned char bytes[16], char *out);
// Reads exactly 16 bytes from the random source. Returns 0, or -1 when it
// cannot be opened or delivers fewer bytes.
int zudiag_report_id_read_random(unsigned char bytes[16]);
