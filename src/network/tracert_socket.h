// Socket traceroute driver: ICMP echo requests over ICMP datagram sockets,
// one socket per hop limit, up to eight in flight, results in the shared
// traceroute layout. Registered as the "tracert_proc" collector.
#pragma once

#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "network/tracert_targets.h"

constexpr int ZUDIAG_TRACERT_MAX_TTL = 30;                         // hop limits 1 to 30
constexpr int ZUDIAG_TRACERT_MAX_IN_FLIGHT = 8;                    // probes in flight at once
constexpr int64_t ZUDIAG_TRACERT_PROBE_TIMEOUT_NS = 1000000000LL;  // one probe: 1 s
constexpr int64_t ZUDIAG_TRACERT_ADDRESS_LIMIT_NS = 10000000000LL; // one address: 10 s
constexpr int ZUDIAG_TRACERT_WAIT_MS = 100;                        // longest single wait
constexpr size_t ZUDIAG_TRACERT_RECV_BUFFER_SIZE = 512;            // one datagram
constexpr size_t ZUDIAG_TRACERT_SENDER_ADDR_SIZE = 128;            // sender's address
constexpr int ZUDIAG_TRACERT_SILENT_HOPS_END = 4;                  // "*" run that may end a list
constexpr size_t ZUDIAG_TRACERT_ECHO_SIZE = 16;                    // echo request bytes

// One probe slot; slot k belongs to hop limit k + 1.
struct zudiag_tracert_probe {
    int32_t fd;                      // the probe's socket, -1 when none is open
    int32_t ttl;                     // hop limit 1 to 30
    int64_t sent_ns;                 // monotonic send time, -1 when not read
    uint8_t in_flight;               // sent, not yet answered or given up
    char ip[ZUDIAG_TRACERT_IP_SIZE]; // numeric address of the answering node, or "*"
    uint32_t roundtrip_millis;       // whole milliseconds, 0 when not answered
    uint8_t reached;                 // echo reply from the target address itself
    uint8_t unavailable;             // the system refused ICMP probing
};

// The collector. Returns 0, a step code 1 to 10, or the ping-command driver's
// result after a hand-over.
int32_t zudiag_collect_tracert_socketdriver(cJSON *object);

// Opens a non-blocking ICMP datagram socket of the family into probe->fd.
// Returns 0, or -1 with errno set.
int zudiag_tracert_socket_init_fd(int family, zudiag_tracert_probe *probe);

// Prepares the slot for hop limit ttl towards target and sends its echo
// request. Returns 0 when the slot is settled (sent, skipped, unavailable),
// -1 on a failure that ends the measurement.
int zudiag_tracert_submit_probe(const zudiag_tracert_target *target, int ttl,
                                zudiag_tracert_probe *probe);

// Measures one address and appends its hop objects to traceroute. Returns 0,
// -1 on a failure (the collector's code 10) or -2 when the system refused ICMP
// probing (code 9). Every probe socket is closed on return.
int zudiag_tracert_collect_for_address(const zudiag_tracert_target *target, cJSON *traceroute);

// ---- Pure pieces -----------------------------------------------------------

// RFC 1071 Internet checksum of a 16-byte packet.
uint16_t zudiag_tracert_checksum(const uint8_t *packet);

// Writes the 16-byte echo request for the family (AF_INET or AF_INET6).
void zudiag_tracert_build_echo_request(int family, uint16_t identifier, int ttl, uint8_t *packet);

constexpr int ZUDIAG_TRACERT_REPLY_UNREADABLE = -1; // ends the probe
constexpr int ZUDIAG_TRACERT_REPLY_IGNORED = 0;     // dropped; read the next datagram
constexpr int ZUDIAG_TRACERT_REPLY_ACCEPTED = 1;    // answers the probe

// Reads one received datagram of sender_family for the probe with hop limit
// expected_sequence. On acceptance *is_echo_reply tells an echo reply from an
// ICMP error. Reads nothing beyond length.
int zudiag_tracert_parse_reply(int sender_family, const uint8_t *datagram, size_t length,
                               int expected_sequence, int *is_echo_reply);

// Round trip in whole milliseconds, halves rounded up; 0 when received < sent.
uint32_t zudiag_tracert_roundtrip_millis(int64_t sent_ns, int64_t received_ns);

// End rule after the hop object for ttl (1-based) was appended, silent_run
// being the count of consecutive "*" hops so far. slots holds 30 slots.
bool zudiag_tracert_hop_list_ends(const zudiag_tracert_probe *slots, int ttl, int silent_run);

// How many hop objects the end rule lets stand for these 30 slots.
int zudiag_tracert_hop_list_length(const zudiag_tracert_probe *slots);

// ---- Platform layer (tracert_socket_linux.cpp / tracert_socket_apple.cpp) ----

// Extra set-up of a fresh probe socket. Returns 0, or -1 with errno set.
int zudiag_tracert_platform_prepare_socket(int fd, int family);

// poll() events that mean a probe socket has something to read.
short zudiag_tracert_platform_read_events();

// Receives the next datagram for the probe socket, as recvfrom() would.
// On Linux a queued ICMP error is taken first and handed back as the ICMP
// datagram it stands for; a queued error of another origin gives length 0.
ssize_t zudiag_tracert_platform_receive(int fd, uint8_t *buffer, size_t capacity,
                                        struct sockaddr *from, socklen_t *from_length);

#ifdef __linux__
// Builds the ICMP (family AF_INET) or ICMPv6 (AF_INET6) error datagram that a
// queued error stands for: type and code, a quoted IP header towards
// original_destination (may be null), then the request bytes the queue
// returned (at most 16). Fields the queue does not give stay zero. Returns its
// length, or 0 when it does not fit or the family is neither.
size_t zudiag_tracert_errqueue_datagram(int family, uint8_t type, uint8_t code,
                                        const struct sockaddr *original_destination,
                                        const uint8_t *request, size_t request_length, uint8_t *out,
                                        size_t capacity);
#endif
