// Small helpers for raw file descriptors, shared by every part that works with
// them directly (the unsent-report store, the desktop's helper programs).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Closes the descriptor it holds when it goes out of scope.
struct zudiag_fd_guard {
    int fd = -1;
    explicit zudiag_fd_guard(int f = -1) : fd(f) {}
    ~zudiag_fd_guard() {
        reset();
    }
    void reset() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    zudiag_fd_guard(const zudiag_fd_guard &) = delete;
    zudiag_fd_guard &operator=(const zudiag_fd_guard &) = delete;
};

// Writes all size bytes, going on after partial writes and interruptions.
// False on the first other failure (errno set).
inline bool zudiag_write_all(int fd, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size != 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return true;
}
