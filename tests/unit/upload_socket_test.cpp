// The sockets of an upload, on real TCP connections over loopback: what the
// peer has not acknowledged, and a reset close that drops what is queued.
#include "frame/descriptors.h"
#include "transport/upload_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr int kSmallBuffer = 4096;

// A connected pair over loopback: the sender writes, the receiver reads only
// when told to. The receiver's buffer is small, so that what it does not read
// stays unacknowledged in the sender's queue.
struct Connection {
    zudiag_fd_guard sender;
    zudiag_fd_guard receiver;

    Connection() {
        zudiag_fd_guard listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = kSmallBuffer;
        setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener.fd, (struct sockaddr *)&address, sizeof address) != 0 ||
            listen(listener.fd, 1) != 0 ||
            getsockname(listener.fd, (struct sockaddr *)&address, &length) != 0) {
            return;
        }
        sender.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(sender.fd, (struct sockaddr *)&address, sizeof address) != 0) {
            return;
        }
        receiver.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        fcntl(sender.fd, F_SETFL, fcntl(sender.fd, F_GETFL) | O_NONBLOCK);
    }

    // Writes until the sender's queue takes no more; returns the bytes written.
    size_t fill() {
        std::vector<char> block(16384, 'x');
        size_t written = 0;
        for (;;) {
            ssize_t n = send(sender.fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            written += (size_t)n;
        }
        // Let loopback deliver what it can before anyone looks.
        usleep(100 * 1000);
        return written;
    }

    // Reads what arrives until the end or an error; *error gets the errno (0: end).
    size_t drain(int *error) {
        char buffer[16384];
        size_t got = 0;
        *error = 0;
        for (;;) {
            struct pollfd p = {receiver.fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                *error = ETIMEDOUT;
                return got;
            }
            ssize_t n = read(receiver.fd, buffer, sizeof buffer);
            if (n < 0) {
                *error = errno;
                return got;
            }
            if (n == 0) {
                return got;
            }
            got += (size_t)n;
        }
    }
};

uint64_t unacknowledged(int fd) {
    uint64_t bytes = 0;
    EXPECT_EQ(zudiag_socket_unacknowledged(fd, &bytes), 0);
    return bytes;
}

} // namespace

TEST(UploadSocket, CountsWhatThePeerHasNotTaken) {
    Connection c;
    ASSERT_GE(c.receiver.fd, 0);
    EXPECT_EQ(unacknowledged(c.sender.fd), 0u);
    size_t written = c.fill();
    // The receiver took what fits its small window; the rest waits with us.
    uint64_t waiting = unacknowledged(c.sender.fd);
    EXPECT_GT(waiting, 0u);
    EXPECT_LT(waiting, written);
    shutdown(c.sender.fd, SHUT_WR);
    int error = 0;
    EXPECT_EQ(c.drain(&error), written);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(unacknowledged(c.sender.fd), 0u) << "everything was taken";

    uint64_t bytes = 0;
    EXPECT_EQ(zudiag_socket_unacknowledged(-1, &bytes), -1);
}

TEST(UploadSocket, ResetCloseDropsWhatIsQueued) {
    // A normal close delivers everything queued; a reset close never does.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "normal");
        Connection c;
        ASSERT_GE(c.receiver.fd, 0);
        size_t written = c.fill();
        ASSERT_GT(unacknowledged(c.sender.fd), 0u);
        int fd = c.sender.release();
        EXPECT_EQ(reset ? zudiag_socket_close_reset(fd) : close(fd), 0);
        int error = 0;
        size_t got = c.drain(&error);
        if (reset) {
            EXPECT_LT(got, written);
            EXPECT_EQ(error, ECONNRESET);
        } else {
            EXPECT_EQ(got, written);
            EXPECT_EQ(error, 0);
        }
    }
}

TEST(UploadSocket, LimitsUnsentDataOnAnUploadSocket) {
    zudiag_fd_guard fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(zudiag_socket_limit_unsent(fd.fd), 0);
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(fd.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, &size), 0);
    EXPECT_EQ(value, ZUDIAG_UPLOAD_UNSENT_LOW_WATER);
}
