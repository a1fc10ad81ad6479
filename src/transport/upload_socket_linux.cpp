// What the peer has not acknowledged yet, on Linux: SIOCOUTQ counts the bytes
// of the send queue not acknowledged (sent or not).
#include "transport/upload_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

int zudiag_socket_unacknowledged(int fd, uint64_t *bytes) {
    int queued = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return -1;
    }
    *bytes = (uint64_t)queued;
    return 0;
}
