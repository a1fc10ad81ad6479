// Writing a whole file so that a failure never destroys what was there.
#include "frame/replace_file.h"

#include "frame/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

} // namespace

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
    std::string temporary = (slash == std::string::npos ? "" : folder) + "." +
                            name.substr(0, kNameInTemporary) + ".XXXXXX";
    // mkostemp creates the file exclusively (O_EXCL) with mode 0600.
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    bool written = zudiag_write_all(fd, data, size) && fsync(fd) == 0;
    int saved_errno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        saved_errno = errno;
    }
    if (written && rename(temporary.c_str(), path) != 0) {
        written = false;
        saved_errno = errno;
    }
    if (!written) {
        unlink(temporary.c_str());
        errno = saved_errno;
        return -1;
    }
    // The rename itself reaches the disk with the folder.
    zudiag_fd_guard directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd >= 0) {
        fsync(directory.fd);
    }
    return 0;
}
