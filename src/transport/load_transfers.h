// The transfers that load the line for the measurement of latency under
// load: several parallel HTTPS connections through libcurl's multi
// interface, each downloading a large object or uploading bytes that do not
// compress to a URL that drops them, with the TLS rules of every transfer.
// What they moved is counted as the receiving side sees it: body bytes
// received, or body bytes the server has acknowledged (what was handed to
// the connection less what its socket still holds unacknowledged).
//
// Every transfer speaks HTTP/1.1 on a connection of its own (separate TCP
// flows, as a player's downloads are), goes only to https:// addresses and
// follows a download's redirects only to https:// (at most 3); an upload
// follows none. A connection is reset when it is stopped, so that nothing it
// still holds goes on loading the line.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ZUDIAG_LOAD_TRANSFERS_MAX = 8; // connections at once, at most
constexpr size_t ZUDIAG_LOAD_TRANSFER_ERROR_SIZE = 256;

enum class zudiag_load_way : int { download = 0, upload = 1 };

struct zudiag_load_transfers;

// Starts `connections` transfers to url (at most ZUDIAG_LOAD_TRANSFERS_MAX)
// that together move at most `most` body bytes; a transfer that finishes is
// started again. Returns null when libcurl could not be set up (logged).
zudiag_load_transfers *zudiag_load_transfers_start(zudiag_load_way way, const char *url,
                                                   int connections, uint64_t most);

// Runs the transfers, waiting at most timeout_ms for one of them to be
// ready. Returns 0, or -1 when libcurl's wait failed.
int zudiag_load_transfers_pump(zudiag_load_transfers *transfers, int timeout_ms);

// Body bytes moved so far (never less than an earlier answer).
uint64_t zudiag_load_transfers_moved(zudiag_load_transfers *transfers);

// Whether the transfers stopped taking or giving bytes at `most`.
bool zudiag_load_transfers_capped(const zudiag_load_transfers *transfers);

// Why the transfers failed, one sentence naming the direction ("The
// download address answered with HTTP 404."); null while they did not.
const char *zudiag_load_transfers_error(const zudiag_load_transfers *transfers);

// The transfers that run at once.
int zudiag_load_transfers_connections(const zudiag_load_transfers *transfers);

// Stops every transfer (their connections reset) and frees everything. Safe
// with null.
void zudiag_load_transfers_stop(zudiag_load_transfers *transfers);
