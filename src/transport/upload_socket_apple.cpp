// What the peer has not acknowledged yet, on macOS: SO_NWRITE counts the bytes
// in the send buffer, sent and not acknowledged or not sent yet.
#include "transport/upload_socket.h"

#include <sys/socket.h>

int zudiag_socket_unacknowledged(int fd, uint64_t *bytes) {
    int queued = 0;
    socklen_t size = sizeof queued;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &size) != 0 || queued < 0) {
        return -1;
    }
    *bytes = (uint64_t)queued;
    return 0;
}
