// Sends three probes on one stream socket with hop limit 1 toward TARGET, for
// tests/netns/test_tracert_socket.py inside its client namespace:
//
//   tracert_stream_send TARGET
//
// Each router's time-exceeded answer is left unread (the socket's pending
// error) before the next send, which must go all the same; then every answer
// is read. Prints "sent N" and "answers N" lines; exit status 0 when the
// stream opened, 2 on bad usage, 1 otherwise.
#include "network/tracert_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tracert_stream_send TARGET\n");
        return 2;
    }
    zudiag_tracert_target target{};
    std::snprintf(target.ip, sizeof target.ip, "%s", argv[1]);
    std::snprintf(target.host, sizeof target.host, "%s", "stream target");
    target.family = std::strchr(target.ip, ':') != nullptr ? AF_INET6 : AF_INET;
    sockaddr_storage destination{};
    socklen_t length = 0;
    int fd = -1;
    if (zudiag_tracert_destination(&target, &destination, &length) != 0 ||
        zudiag_tracert_stream_open(&target, 1, &fd) != ZUDIAG_TRACERT_SUBMIT_SENT) {
        std::fprintf(stderr, "tracert_stream_send: no stream toward %s\n", target.ip);
        return 1;
    }
    int sent = 0;
    for (int sequence = 0; sequence < 3; ++sequence) {
        int64_t sent_ns = 0;
        sent += zudiag_tracert_stream_send(target.family, fd, &destination, length, sequence,
                                           &sent_ns) == ZUDIAG_TRACERT_SUBMIT_SENT;
        usleep(100000); // the answer comes and waits, unread
    }
    int answers = 0;
    zudiag_tracert_stream_reply reply;
    while (zudiag_tracert_stream_receive(&target, fd, &reply) == ZUDIAG_TRACERT_READ_ANSWERED) {
        answers += !reply.from_destination;
    }
    close(fd);
    std::printf("sent %d\nanswers %d\n", sent, answers);
    return 0;
}
