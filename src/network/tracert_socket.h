// Socket traceroute driver: ICMP echo requests over ICMP datagram sockets,
// one socket per probe, several addresses at once under the shared schedule
// (tracert_schedule.h), results in the shared traceroute layout. Registered
// as the "tracert_proc" collector. Its log lines begin
// "tracert_socketdriver_macos:".
//
// tracert_socket.cpp: the collector and its probe operations for the shared
// loop (tracert_loop.h);
// tracert_socket_io.cpp: opening, sending and reading one probe socket;
// tracert_packet.cpp: the pure packet pieces below.
#pragma once

#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "network/tracert_schedule.h"
#include "network/tracert_targets.h"
#include "zudiag_build_config.h"

// The word the socket driver's diagnostic-log lines begin with. It names the
// macOS driver the first reports came from; docs/report-format.md names it
// and support staff search reports for it, so it stays on every platform. A
// macro, so that each line's format stays one literal the compiler checks.
#define ZUDIAG_TRACERT_SOCKET_LOG "tracert_socketdriver_macos"

constexpr int64_t ZUDIAG_TRACERT_PROBE_TIMEOUT_NS = 1000000000LL; // one probe: 1 s
constexpr size_t ZUDIAG_TRACERT_RECV_BUFFER_SIZE = 512;           // one datagram
constexpr size_t ZUDIAG_TRACERT_SENDER_ADDR_SIZE = 128;           // sender's address
constexpr size_t ZUDIAG_TRACERT_ECHO_SIZE = 16;                   // echo request bytes
constexpr int ZUDIAG_TRACERT_MAX_SOCKETS = 512; // probe sockets open at once, at most
constexpr int64_t ZUDIAG_TRACERT_STREAM_MIN_INTERVAL_NS = 10000000LL; // a stream's probes: 10 ms

// One probe socket.
struct zudiag_tracert_probe {
    int32_t fd = -1;           // -1 when none is open
    int32_t ttl = 0;           // hop limit 1 to 30
    int64_t sent_ns = -1;      // monotonic send time, -1 when not read
    int64_t sent_wall_ns = -1; // the same moment on the clock of the kernel's receive
                               // time stamps (CLOCK_REALTIME), -1 when not read
};

// What the collector is handed: the document whose targets it measures and
// the length of the sampling window after the lists.
struct zudiag_tracert_input {
    // The network-test document (zudiag_networktest_fetch), read while the
    // collector runs; null when none was usable.
    const cJSON *document = nullptr;
    // Seconds of the sampling window; 0: none.
    int window_seconds = ZUDIAG_QUALITY_WINDOW_SECONDS;
    // When the collector started (zudiag_clock_ns), the document's fetch
    // included: its time budget counts from there. -1: from the call.
    int64_t started_ns = -1;
};

// The collector. Returns 0, a step code 1 to 8 or 10, or the ping-command
// driver's result after a hand-over.
int32_t zudiag_collect_tracert_socketdriver(cJSON *object, const zudiag_tracert_input &input);

// Measures count addresses at once and appends each one's hop objects to its
// traceroutes[i] when it is finished; budget_deadline_ns (monotonic) ends
// every address. Returns 0, ZUDIAG_TRACERT_MEASURE_CANCELLED when the player
// cancelled (finished lists kept), or -1 on a failure of the collector's code
// 10 (logged; *failed: the entry it concerns). Every probe socket is closed
// on return.
constexpr int ZUDIAG_TRACERT_MEASURE_CANCELLED = 1;
int zudiag_tracert_socket_measure(const zudiag_tracert_target *targets, int count,
                                  cJSON *const *traceroutes, int64_t budget_deadline_ns,
                                  int *failed);

// ---- One probe socket (tracert_socket_io.cpp) --------------------------------

// Opens a non-blocking ICMP datagram socket of the family into probe->fd.
// Returns 0, or -1 with errno set.
int zudiag_tracert_socket_init_fd(int family, zudiag_tracert_probe *probe);

// Closes the probe's socket if one is open.
void zudiag_tracert_close_probe(zudiag_tracert_probe *probe);

// The socket address of the entry's ip, with its zone's scope id when it has
// one ("fe80::1%eth0"). Returns 0, or -1 when the text is no numeric address.
int zudiag_tracert_destination(const zudiag_tracert_target *target, sockaddr_storage *destination,
                               socklen_t *length);

constexpr int ZUDIAG_TRACERT_SUBMIT_SENT = 0;
constexpr int ZUDIAG_TRACERT_SUBMIT_TEMPORARY = 1; // a passing failure (no free descriptor, no
                                                   // memory, a full queue): tried again later
constexpr int ZUDIAG_TRACERT_SUBMIT_REFUSED = 2;   // the system refuses this address's probes
constexpr int ZUDIAG_TRACERT_SUBMIT_FAILED = -1;   // ends the collector (code 10)

// Opens the probe's socket, sets its hop limit and sends the echo request for
// ttl to destination. Logs what went wrong; a passing failure only while
// *told is 0, which it then sets (one line per address). On every outcome
// but SENT the probe has no socket.
int zudiag_tracert_submit_probe(const zudiag_tracert_target *target,
                                const sockaddr_storage *destination, socklen_t destination_length,
                                int ttl, zudiag_tracert_probe *probe, uint8_t *told);

// What answered one probe.
struct zudiag_tracert_answer {
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE]; // numeric address of the answering node
    uint32_t roundtrip_millis;
    uint32_t roundtrip_us;    // the same in microseconds
    uint8_t from_destination; // an echo reply from the target address itself
    uint8_t unreachable;      // a destination-unreachable message
};

constexpr int ZUDIAG_TRACERT_READ_NOTHING = 0;  // nothing (more) to read; still in flight
constexpr int ZUDIAG_TRACERT_READ_ANSWERED = 1; // *answer filled; the socket is closed
constexpr int ZUDIAG_TRACERT_READ_ENDED = 2;    // a receive error or unreadable datagram;
                                                // the socket is closed, no answer

// Reads datagrams from the probe's socket until one answers the probe, the
// socket has nothing more, or the probe ends in an error (logged).
int zudiag_tracert_read_answer(const zudiag_tracert_target *target, zudiag_tracert_probe *probe,
                               zudiag_tracert_answer *answer);

// ---- A stream's socket (tracert_socket_io.cpp) ---------------------------------
// One socket carries a whole stream of the sampling window: its echo
// requests are numbered (the sequence is the probe's number), its answers
// name the probe they answer. Nothing is logged: the lists tell what fails.

// Opens a stream's socket for the target's family with hop limit ttl into
// *fd. Returns SUBMIT_SENT (open), SUBMIT_TEMPORARY or SUBMIT_REFUSED.
int zudiag_tracert_stream_open(const zudiag_tracert_target *target, int ttl, int *fd);

// Sends the echo request numbered `sequence`: SUBMIT_SENT (*sent_ns: the
// monotonic time right before it left), SUBMIT_TEMPORARY (tried again later)
// or SUBMIT_REFUSED.
int zudiag_tracert_stream_send(int family, int fd, const sockaddr_storage *destination,
                               socklen_t destination_length, int sequence, int64_t *sent_ns);

struct zudiag_tracert_stream_reply {
    int32_t sequence;                    // the probe it answers
    char ip[ZUDIAG_TRACERT_HOP_IP_SIZE]; // the answering node
    uint8_t from_destination;            // an echo reply from the target address itself
    int64_t received_ns;                 // its arrival (monotonic)
};

// Reads the next answer of the stream's socket: READ_ANSWERED (*reply
// filled), READ_NOTHING, or READ_ENDED on a receive error (the socket is the
// caller's to close).
int zudiag_tracert_stream_receive(const zudiag_tracert_target *target, int fd,
                                  zudiag_tracert_stream_reply *reply);

// ---- Pure pieces -----------------------------------------------------------

// RFC 1071 Internet checksum of a 16-byte packet.
uint16_t zudiag_tracert_checksum(const uint8_t *packet);

// Writes the 16-byte echo request for the family (AF_INET or AF_INET6).
void zudiag_tracert_build_echo_request(int family, uint16_t identifier, int ttl, uint8_t *packet);

constexpr int ZUDIAG_TRACERT_REPLY_UNREADABLE = -1; // ends the probe
constexpr int ZUDIAG_TRACERT_REPLY_IGNORED = 0;     // dropped; read the next datagram
constexpr int ZUDIAG_TRACERT_REPLY_ACCEPTED = 1;    // answers the probe

// Kinds of answer.
constexpr int ZUDIAG_TRACERT_MESSAGE_NONE = 0;
constexpr int ZUDIAG_TRACERT_MESSAGE_ECHO_REPLY = 1;
constexpr int ZUDIAG_TRACERT_MESSAGE_TIME_EXCEEDED = 2;
constexpr int ZUDIAG_TRACERT_MESSAGE_UNREACHABLE = 3;

// Reads one received datagram of sender_family for a stream's socket, whose
// probes each carry their own sequence: on acceptance *sequence is the one
// the answer quotes and *kind what kind of answer it is
// (ZUDIAG_TRACERT_MESSAGE_*), else -1 and NONE. Reads nothing beyond length.
int zudiag_tracert_parse_reply_sequence(int sender_family, const uint8_t *datagram, size_t length,
                                        int *sequence, int *kind);

// Round trip in whole milliseconds, halves rounded up; 0 when received < sent.
uint32_t zudiag_tracert_roundtrip_millis(int64_t sent_ns, int64_t received_ns);

// One recvmsg into buffer, the sender's address into name (name_length in and
// out) and the control data into control (its length in message once read).
// Returns recvmsg's result.
ssize_t zudiag_tracert_receive_message(int fd, int flags, uint8_t *buffer, size_t capacity,
                                       void *name, socklen_t *name_length, uint8_t *control,
                                       size_t control_size, msghdr *message);

// ---- Platform layer (tracert_socket_linux.cpp / tracert_socket_apple.cpp) ----

// Extra set-up of a fresh probe socket. Returns 0, or -1 with errno set.
int zudiag_tracert_platform_prepare_socket(int fd, int family);

// poll() events that mean a probe socket has something to read.
short zudiag_tracert_platform_read_events();

// Receives the next datagram for the probe socket, as recvfrom() would, and
// the kernel's time stamp of its arrival (CLOCK_REALTIME nanoseconds; -1
// when there is none). On Linux a queued ICMP error is taken first and handed
// back as the ICMP datagram it stands for; a queued error of another origin
// gives length 0.
ssize_t zudiag_tracert_platform_receive(int fd, uint8_t *buffer, size_t capacity,
                                        struct sockaddr *from, socklen_t *from_length,
                                        int64_t *arrived_wall_ns);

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
