// Process control for the local HTTPS services used by unit tests.
#include "support/https_services_fixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace {

// A file that is missing or cannot be opened gives an empty string, so callers cannot tell it from
// an empty file.
std::string qdt_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to timeout_ms for pid to exit; true when it was reaped.
bool qdt_reap_within(pid_t pid, int timeout_ms) {
    // Polls every 20 ms, the first time at once: a timeout of 10000 gives up to 501 checks.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is no such child left to wait
        // for, so it counts as reaped.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

// Moves this process into a new network namespace with loopback up and
// ping_group_range as it was outside. Returns 1 when it is there, 0 when no
// namespace can be made, and -1 (with *error) when one was made but could not
// be set up.
int qdt_enter_own_network(std::string *error) {
    // Read before unshare, because a new network namespace starts with its own default range and
    // the outer one can no longer be read from there.
    const std::string range = qdt_read_file("/proc/sys/net/ipv4/ping_group_range");
    if (unshare(CLONE_NEWNET) != 0) {
        return 0;
    }
    // The socket only serves as a handle for the ioctl. It has to be made after unshare, since a
    // socket belongs to the namespace it was created in.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        close(fd);
    }
    std::ofstream out("/proc/sys/net/ipv4/ping_group_range");
    out << range;
    // Closing flushes the buffered text, so a write the kernel refuses shows in the stream state
    // tested next.
    out.close();
    if (!up || !out) {
        *error = "could not set up loopback in the test's own network namespace";
        return -1;
    }
    return 1;
}

// Holds the port's lock file until the process ends (the descriptor stays open).
int qdt_hold_port_lock(int port, std::string *error) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                             "/qdt-test-port-" + std::to_string(port) + ".lock";
    // O_CLOEXEC keeps spawned services from inheriting the descriptor. The flock belongs to the
    // open file, so a child with a copy would keep the port locked after this process ended.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return 0;
    }
    // The first try does not block, so the message appears only when the port is really held; the
    // loop then waits without a time limit and resumes after signals.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "qdt_own_test_port: waiting for port %d, which another test holds\n",
                     port);
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                *error = "cannot lock " + path + ": " + std::strerror(errno);
                close(fd);
                return 0;
            }
        }
    }
    return port;
}

} // namespace

int qdt_own_test_port(std::string *error) {
    // The outcome is kept for the life of the process. Each failure fills why, so neither a
    // success nor a failure is tried a second time, and later calls return the same answer.
    static int owned = 0;
    static std::string why;
    if (owned == 0 && why.empty()) {
        const int port = std::atoi(ZUDIAG_TEST_PORT);
        const char *mode = std::getenv("QDT_OWN_NETWORK");
        const bool may_unshare = mode == nullptr || std::strcmp(mode, "off") != 0;
        // A result of -1 takes none of the branches below: the process has already left the
        // machine's network, so the lock file is no substitute, and why holds the reason. Only 0,
        // with the network unchanged, falls back to the lock.
        const int entered = port > 0 && may_unshare ? qdt_enter_own_network(&why) : 0;
        if (port <= 0) {
            why = "build settings do not point at loopback";
        } else if (entered > 0) {
            owned = port;
        } else if (entered == 0) {
            owned = qdt_hold_port_lock(port, &why);
        }
    }
    *error = why;
    return owned;
}

bool QdtHttpsServices::start_on_test_port(std::string *error) {
    const int port = qdt_own_test_port(error);
    return port > 0 && start(port, false, error);
}

bool QdtHttpsServices::start(int port, bool other_ca, std::string *error) {
    // Makes start usable on a running object: the earlier process and its directory go first,
    // since pid_ and dir_ can track only one.
    stop();
    char pattern[] = "/tmp/qdt-https-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *error = "mkdtemp failed";
        return false;
    }
    dir_ = pattern;
    std::string script = std::string(ZUDIAG_TEST_SOURCE_DIR) + "/tests/lib/https_services.py";
    std::vector<std::string> args = {
        ZUDIAG_TEST_PYTHON, script, "--port",   std::to_string(port),    "--dir", dir_,
        "--bind-wait",      "30",   "--parent", std::to_string(getpid())};
    if (other_ca) {
        args.push_back("--other-ca");
    }
    // These pointers lead into the strings of args, so args must not change or go away before
    // posix_spawn returns. The closing null pointer ends the list.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed spawn the content of pid_ is unspecified; resetting it keeps stop() from
        // signalling an unrelated process.
        pid_ = -1;
        *error = "posix_spawn failed";
        stop();
        return false;
    }

    std::string ready = dir_ + "/ready";
    // The ready file is the only sign of success. It is looked for every 50 ms, and the exit check
    // below ends the wait early when the script dies.
    for (int waited = 0; waited < 60000; waited += 50) {
        if (access(ready.c_str(), F_OK) == 0) {
            std::string text = qdt_read_file(ready);
            size_t at = text.find("\"port\":");
            // Skips the 7 characters of "port": and lets atoi pass over any blanks, so {"port":
            // 8443} gives 8443. A missing key or text that is no number gives 0 and is refused.
            port_ = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 7);
            if (port_ <= 0) {
                *error = "unreadable ready file: " + text;
                stop();
                return false;
            }
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has just reaped the child, so its pid may be reused; stop() must now only
            // remove the directory.
            pid_ = -1;
            *error = "https_services.py exited before it was ready";
            stop();
            return false;
        }
        usleep(50 * 1000);
    }
    *error = "https_services.py did not become ready within 60 s";
    stop();
    return false;
}

void QdtHttpsServices::stop() {
    // The process is ended before its directory is removed, so it cannot write there during the
    // removal. The members are reset as well, which makes a second call, such as the destructor's,
    // do nothing.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!qdt_reap_within(pid_, 10000)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        dir_.clear();
    }
    port_ = 0;
}

void QdtHttpsServices::configure(const std::string &json) const {
    std::string tmp = dir_ + "/config.json.tmp";
    {
        // The inner scope closes the file, and so flushes it, before the rename. Renaming within
        // one directory is atomic: a request being served sees the old or the new configuration,
        // not half of one.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << json;
    }
    std::rename(tmp.c_str(), (dir_ + "/config.json").c_str());
}

int QdtHttpsServices::request_count() const {
    int count = 0;
    std::error_code ignored;
    // Counts only .json files, so a .body beside a record adds nothing. With the error code
    // overload a missing directory is an empty range and gives 0.
    for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/requests", ignored)) {
        if (entry.path().extension() == ".json") {
            count++;
        }
    }
    return count;
}

std::string QdtHttpsServices::request_record(int i) const {
    char name[32];
    // The number is padded to six digits: request 7 is /requests/000007.json.
    snprintf(name, sizeof name, "/requests/%06d.json", i);
    return qdt_read_file(dir_ + name);
}

std::string QdtHttpsServices::request_body(int i) const {
    char name[32];
    snprintf(name, sizeof name, "/requests/%06d.body", i);
    return qdt_read_file(dir_ + name);
}

std::string QdtHttpsServices::connections() const {
    return qdt_read_file(dir_ + "/connections.log");
}
