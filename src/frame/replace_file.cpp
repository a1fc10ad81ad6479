// Writing a whole file so that a failure never destroys what was there.
#include "frame/replace_file.h"

#include "frame/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// At most this much of the target's name goes into the temporary name, so
// that it stays within the file system's limit.
constexpr size_t kNameInTemporary = 100;

// A target that is no regular file: written where it stands, without
// waiting for a pipe's reader.
int write_in_place(const char *path, const void *data, size_t size) {
    zudiag_fd_guard fd(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.fd < 0) {
        return -1;
    }
    struct stat status;
    if (fstat(fd.fd, &status) != 0) {
        return -1;
    }
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        // It changed since it was looked at; nothing is written.
        errno = S_ISDIR(status.st_mode) ? EISDIR : EAGAIN;
        return -1;
    }
    int flags = fcntl(fd.fd, F_GETFL);
    if (flags < 0 || fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    if (!zudiag_write_all(fd.fd, data, size)) {
        return -1;
    }
    return close(fd.release());
}

// Creates a file named after pattern (its last six characters "XXXXXX"
// replaced) in folder, exclusively and not through a link, mode 0600; tries
// again while the name is taken. Returns its descriptor, or -1.
int create_unique(int folder, std::string *pattern) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long counter = 0;
    const size_t start = pattern->size() - 6;
    for (int tries = 0; tries < 100; tries++) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long value = ((unsigned long long)now.tv_nsec << 16) ^
                                   ((unsigned long long)getpid() << 40) ^
                                   (unsigned long long)now.tv_sec ^ (++counter * 7919);
        for (size_t i = 0; i < 6; i++) {
            (*pattern)[start + i] = kLetters[value % (sizeof kLetters - 1)];
            value /= sizeof kLetters - 1;
        }
        int fd = openat(folder, pattern->c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int zudiag_replace_file_at(int folder, const char *name, const void *data, size_t size,
                           const char *temporary) {
    if (name == nullptr || name[0] == '\0' || (data == nullptr && size != 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string made = temporary != nullptr
                           ? std::string(temporary)
                           : "." + std::string(name).substr(0, kNameInTemporary) + ".XXXXXX";
    int fd =
        temporary != nullptr
            ? openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
            : create_unique(folder, &made);
    if (fd < 0) {
        return -1;
    }
    bool written = zudiag_write_all(fd, data, size) && fsync(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (written && renameat(folder, made.c_str(), folder, name) != 0) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        unlinkat(folder, made.c_str(), 0);
        errno = saved_errno;
        return -1;
    }
    // The rename itself reaches the disk with the folder.
    if (folder == AT_FDCWD) {
        zudiag_fd_guard directory(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.fd >= 0) {
            fsync(directory.fd);
        }
    } else {
        fsync(folder);
    }
    return 0;
}

int zudiag_replace_file(const char *path, const void *data, size_t size) {
    if (path == nullptr || path[0] == '\0' || (data == nullptr && size != 0)) {
        errno = EINVAL;
        return -1;
    }
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        return write_in_place(path, data, size);
    }

    const std::string target = path;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) {
        errno = EISDIR;
        return -1;
    }
    // A folder that may be entered but not read still takes the file; it is
    // then not flushed.
    zudiag_fd_guard directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#if defined(O_PATH)
    if (directory.fd < 0 && errno == EACCES) {
        directory.fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
#endif
    if (directory.fd < 0) {
        return -1;
    }
    return zudiag_replace_file_at(directory.fd, name.c_str(), data, size);
}
