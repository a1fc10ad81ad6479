// Process control for the local HTTPS services used by unit tests.
#include "support/https_services_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace {

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string qdt_read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits up to timeout_ms for pid to exit; true when it was reaped.
bool qdt_reap_within(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is nothing left to wait for and
        // also ends the polling; an interrupted call is tried again after the pause.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

} // namespace

bool QdtHttpsServices::start(int port, bool other_ca, std::string *error) {
    // A second start first ends the earlier process and removes its folder, which would otherwise
    // be lost when pid_ and dir_ are overwritten.
    stop();
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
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
    // These pointers lead into the strings of args, so args must be complete here: a later
    // push_back could move the strings and leave the pointers dangling.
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
        // After a failed spawn the value of pid_ is not to be relied on; -1 keeps stop() from
        // signalling some other process while it removes the folder.
        pid_ = -1;
        *error = "posix_spawn failed";
        stop();
        return false;
    }

    std::string ready = dir_ + "/ready";
    for (int waited = 0; waited < 60000; waited += 50) {
        if (access(ready.c_str(), F_OK) == 0) {
            std::string text = qdt_read_file(ready);
            size_t at = text.find("\"port\":");
            // The search string is 7 characters long, so atoi starts right after the colon. A
            // missing key or text that is not a number gives 0, which is refused below.
            port_ = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 7);
            if (port_ <= 0) {
                *error = "unreadable ready file: " + text;
                stop();
                return false;
            }
            return true;
        }
        int status = 0;
        // Polled beside the ready file so that a script that fails early is reported at once, not
        // after the full 60 s. It is reaped by this call, so pid_ is cleared before stop() can
        // signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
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
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Ten seconds to end in an orderly way; after SIGKILL the blocking wait collects the
        // process so that no zombie stays.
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
        // The inner scope closes the stream, which flushes it, before the rename. The rename then
        // replaces config.json in one step, so a reader meets the old text or the new one, not
        // half of it.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << json;
    }
    std::rename(tmp.c_str(), (dir_ + "/config.json").c_str());
}

int QdtHttpsServices::request_count() const {
    int count = 0;
    std::error_code ignored;
    // A folder that cannot be opened gives an empty iteration through the error code, hence a
    // count of 0. Only .json files count, so a request's .body file does not count it twice.
    for (const auto &entry : std::filesystem::directory_iterator(dir_ + "/requests", ignored)) {
        if (entry.path().extension() == ".json") {
            count++;
        }
    }
    return count;
}

std::string QdtHttpsServices::request_record(int i) const {
    char name[32];
    // The number is padded to six digits: request 1 is /requests/000001.json. A request that is
    // not there gives an empty string.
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
