// The game and launcher log collectors on fixture directories under a
// temporary HOME.
#include "evidence/log_collectors.h"

#include "evidence/file_helpers.h"
#include "frame/output_log.h"

#include "zudiag_build_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kGameDir = "/" ZUDIAG_GAME_LOG_DIR;
constexpr const char *kLauncherDir = "/" ZUDIAG_LAUNCHER_LOG_DIR;
constexpr time_t kBase = 1700000000; // 2023-11-14T22:13:20Z

// A time as the report writes it.
std::string stamp(int64_t seconds) {
    char text[32];
    zudiag_posix_format_iso8601_utc(seconds, text, sizeof text);
    return text;
}

struct CollectorCase {
    const char *label;
    int32_t (*collect)(std::vector<zudiag_log_file> *);
    const char *dir;
};

// Names the case in test names instead of its raw bytes.
void PrintTo(const CollectorCase &c, std::ostream *os) {
    *os << c.label;
}

class LogCollectorsTest : public ::testing::TestWithParam<CollectorCase> {
  protected:
    void SetUp() override {
        const char *home = getenv("HOME");
        hadHome_ = home != nullptr;
        savedHome_ = hadHome_ ? home : "";
        char pattern[] = "/tmp/qdt-log-collectors-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
        logs_ = home_ + GetParam().dir;
    }
    void TearDown() override {
        if (hadHome_) {
            setenv("HOME", savedHome_.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
        std::string command = "rm -rf '" + home_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void make_logs() {
        std::string command = "mkdir -p '" + logs_ + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void set_mtime(const std::string &path, time_t when) {
        struct timespec times[2] = {{when, 0}, {when, 500000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    // Writes a log file (in the log directory unless the name is a path).
    std::string add(const std::string &name, const std::string &data, time_t when) {
        std::string path = name[0] == '/' ? name : logs_ + "/" + name;
        FILE *file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            fwrite(data.data(), 1, data.size(), file);
            fclose(file);
        }
        set_mtime(path, when);
        return path;
    }
    void add_sparse(const std::string &name, off_t size, time_t when) {
        std::string path = logs_ + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
        set_mtime(path, when);
    }
    int32_t collect() {
        files_.clear();
        return GetParam().collect(&files_);
    }
    // The files' names in order.
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (const zudiag_log_file &file : files_) {
            names.push_back(file.name);
        }
        return names;
    }
    const zudiag_log_file *find(const char *name) const {
        for (const zudiag_log_file &file : files_) {
            if (file.name == name) {
                return &file;
            }
        }
        return nullptr;
    }
    // The file's bytes, by their size.
    std::string contents(const char *name) const {
        const zudiag_log_file *file = find(name);
        return file != nullptr && file->bytes != nullptr
                   ? std::string(file->bytes.get(), (size_t)file->size)
                   : "<missing>";
    }
    std::string modified(const char *name) const {
        const zudiag_log_file *file = find(name);
        return file != nullptr ? stamp(file->modified) : "<missing>";
    }

    bool hadHome_ = false;
    std::string savedHome_;
    std::string home_;
    std::string logs_;
    std::vector<zudiag_log_file> files_;
};

using Names = std::vector<std::string>;

TEST_P(LogCollectorsTest, TakesTheFiveNewestOfSeven) {
    make_logs();
    for (int i = 0; i < 7; i++) {
        std::string name = "log" + std::to_string(i) + (i % 2 ? ".txt" : "");
        add(name, "text of " + name + "\n", kBase + i * 60);
    }
    ASSERT_EQ(collect(), 0);
    EXPECT_EQ(keys(), (Names{"log6", "log5.txt", "log4", "log3.txt", "log2"}));
    EXPECT_EQ(contents("log5.txt"), "text of log5.txt\n");
    EXPECT_EQ(modified("log6"), "2023-11-14T22:19:20Z"); // the sub-second part is dropped
    // The bytes are followed by a terminator.
    const zudiag_log_file *file = find("log2");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->leftOut);
    EXPECT_EQ(file->bytes.get()[file->size], '\0');
}

TEST_P(LogCollectorsTest, OnlyRegularFilesCountAndLinksAreNotFollowed) {
    make_logs();
    add("old.log", "old", kBase);
    add("empty.log", "", kBase + 10);
    add(".hidden.log", "hidden", kBase + 100);
    ASSERT_EQ(mkdir((logs_ + "/newer-dir").c_str(), 0700), 0);
    set_mtime(logs_ + "/newer-dir", kBase + 100);
    // A link to a file the player can read, newer than every log: left out.
    std::string outside = add(home_ + "/secret", "secret text", kBase + 50);
    ASSERT_EQ(symlink(outside.c_str(), (logs_ + "/link.log").c_str()), 0);
    set_mtime(logs_ + "/link.log", kBase + 200);
    ASSERT_EQ(symlink((home_ + "/gone").c_str(), (logs_ + "/dangling.log").c_str()), 0);
    ASSERT_EQ(symlink(home_.c_str(), (logs_ + "/dir-link").c_str()), 0);
    ASSERT_EQ(mkfifo((logs_ + "/pipe").c_str(), 0600), 0);

    ASSERT_EQ(collect(), 0);
    EXPECT_EQ(keys(), (Names{"empty.log", "old.log"}));
    EXPECT_EQ(contents("empty.log"), "");
}

TEST_P(LogCollectorsTest, ALogFolderThatIsASymbolicLinkIsNotRead) {
    // The log folder's name links to another folder the player can read: not
    // one of its files goes into the report.
    make_logs();
    ASSERT_EQ(rmdir(logs_.c_str()), 0);
    std::string keys_folder = home_ + "/.ssh";
    ASSERT_EQ(mkdir(keys_folder.c_str(), 0700), 0);
    add(keys_folder + "/id_ed25519", "private key", kBase);
    ASSERT_EQ(symlink(keys_folder.c_str(), logs_.c_str()), 0);
    zudiag_output_reset();
    EXPECT_EQ(collect(), 2);
    EXPECT_TRUE(keys().empty());
    EXPECT_NE(std::string(zudiag_get_output_buffer(nullptr))
                  .find(logs_ + " is not a folder (a symbolic link is not followed)"),
              std::string::npos);
}

// Both collectors share their code; the costly size limits run for one.
class LogCollectorsSizeTest : public LogCollectorsTest {};

TEST_P(LogCollectorsSizeTest, FilesLeftOutForTheirSizeAreNamedNotReplaced) {
    make_logs();
    add("a.log", "a", kBase + 6);
    add_sparse("over-100MiB.log", (off_t)ZUDIAG_LOG_MAX_FILE_SIZE + 1, kBase + 5);
    add("b.log", "b", kBase + 4);
    add_sparse("over-reader-limit.log", (off_t)1 << 30, kBase + 3);
    add_sparse("exactly-100MiB.log", (off_t)ZUDIAG_LOG_MAX_FILE_SIZE, kBase + 2);
    add("sixth.log", "6", kBase + 1);
    add("seventh.log", "7", kBase);
    zudiag_output_reset();
    ASSERT_EQ(collect(), 0);
    // The files left out keep their place among the five newest, as left-out
    // entries with their size and time; no older file takes it.
    EXPECT_EQ(keys(), (Names{"a.log", "over-100MiB.log", "b.log", "over-reader-limit.log",
                             "exactly-100MiB.log"}));
    struct {
        const char *name;
        uint64_t size;
        const char *modified;
    } left_out[] = {{"over-100MiB.log", ZUDIAG_LOG_MAX_FILE_SIZE + 1, "2023-11-14T22:13:25Z"},
                    {"over-reader-limit.log", (uint64_t)1 << 30, "2023-11-14T22:13:23Z"}};
    std::string expected_log;
    for (const auto &file : left_out) {
        SCOPED_TRACE(file.name);
        const zudiag_log_file *entry = find(file.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->leftOut);
        EXPECT_EQ(entry->size, file.size);
        EXPECT_EQ(modified(file.name), file.modified);
        EXPECT_EQ(entry->bytes, nullptr);
        expected_log += std::string(GetParam().label == std::string("game")
                                        ? "zudiag_collect_tarrowind_logs: "
                                        : "zudiag_collect_launcher_logs: ") +
                        file.name + " left out: " + std::to_string(file.size) +
                        " bytes, over the limit of 104857600\n";
    }
    size_t log_length = 0;
    EXPECT_EQ(std::string(zudiag_get_output_buffer(&log_length)), expected_log);
    ASSERT_NE(find("a.log"), nullptr);
    EXPECT_FALSE(find("a.log")->leftOut);
    // Zero bytes are contents like any other.
    EXPECT_EQ(contents("exactly-100MiB.log"), std::string(ZUDIAG_LOG_MAX_FILE_SIZE, '\0'));
}

TEST_P(LogCollectorsTest, UnreadableFilesAreLeftOut) {
    make_logs();
    add("readable.log", "r", kBase);
    add("unreadable.log", "u", kBase + 1);
    // Opening fails just as for a file that vanished after listing. Root may
    // read anything, so the collector runs in a child without that right.
    std::string command = "chmod -R a+rX '" + home_ + "' && chmod 0 '" + logs_ + "/unreadable.log'";
    ASSERT_EQ(system(command.c_str()), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(20);
        }
        std::vector<zudiag_log_file> files;
        int32_t code = GetParam().collect(&files);
        int status = code != 0                         ? 11
                     : files.size() != 1               ? 12
                     : files[0].name != "readable.log" ? 13
                                                       : 0;
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 20) {
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(LogCollectorsTest, OnlyTheFirst192ListedFilesAreCandidates) {
    make_logs();
    const int total = ZUDIAG_LOG_MAX_CANDIDATES + 8;
    for (int i = 0; i < total; i++) {
        add("f" + std::to_string(i) + ".log", std::to_string(i), kBase);
    }
    // Listing order is the file system's; give the files after the first 192
    // listed the newest times, so taking them would show.
    std::vector<std::string> listed;
    DIR *dir = opendir(logs_.c_str());
    ASSERT_NE(dir, nullptr);
    for (struct dirent *entry; (entry = readdir(dir)) != nullptr;) {
        if (entry->d_name[0] != '.') {
            listed.push_back(entry->d_name);
        }
    }
    closedir(dir);
    ASSERT_EQ((int)listed.size(), total);
    for (int i = 0; i < total; i++) {
        time_t when = kBase + (i < ZUDIAG_LOG_MAX_CANDIDATES ? i : 1000 + i);
        set_mtime(logs_ + "/" + listed[i], when);
    }
    ASSERT_EQ(collect(), 0);
    Names expected(listed.rend() - ZUDIAG_LOG_MAX_CANDIDATES,
                   listed.rend() - ZUDIAG_LOG_MAX_CANDIDATES + 5);
    EXPECT_EQ(keys(), expected);
}

TEST_P(LogCollectorsTest, MissingHomeOrDirectory) {
    // An empty directory: success, nothing collected.
    make_logs();
    EXPECT_EQ(collect(), 0);
    EXPECT_TRUE(files_.empty());

    // The other collector's directory is not this one's.
    std::string command = "rm -rf '" + logs_ + "' && mkdir -p '" + home_ +
                          (GetParam().dir == kGameDir ? kLauncherDir : kGameDir) + "'";
    ASSERT_EQ(system(command.c_str()), 0);
    add(home_ + (GetParam().dir == kGameDir ? kLauncherDir : kGameDir) + "/x.log", "x", kBase);
    EXPECT_EQ(collect(), 2);

    // A directory path that does not fit its buffer is not cut short.
    std::string longHome = home_ + "/" + std::string(200, 'h');
    for (int i = 0; i < 5; i++) {
        longHome += "/" + std::string(200, 'h');
    }
    setenv("HOME", longHome.c_str(), 1);
    EXPECT_EQ(collect(), 2);

    unsetenv("HOME");
    EXPECT_EQ(collect(), 1);
    EXPECT_TRUE(files_.empty());
}

// What the path names when a listed file is read may no longer be what was
// listed: whatever it is, the run goes on, and the entry describes the file
// that was actually read.
TEST(LogFileRead, TakesThePathAsItIsWhenRead) {
    char pattern[] = "/tmp/qdt-log-read-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    struct RemoveOnExit {
        std::string dir;
        ~RemoveOnExit() {
            std::string command = "rm -rf '" + dir + "'";
            if (system(command.c_str()) != 0) {
                fprintf(stderr, "could not remove %s\n", dir.c_str());
            }
        }
    } remove_dir{dir};
    auto write_file = [](const std::string &path, const std::string &data, time_t when) {
        FILE *file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        fwrite(data.data(), 1, data.size(), file);
        fclose(file);
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };

    // Listed as a regular file, a FIFO with no writer by the time it is read:
    // left out at once. The child's alarm bounds the test should it block.
    const std::string fifo = dir + "/game.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);
        std::vector<zudiag_log_file> files;
        int added = zudiag_log_add_file(&files, AT_FDCWD, fifo.c_str(), "game.log");
        _exit(added == 0 && files.empty() ? 0 : 10);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the read of a FIFO blocked";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Replaced by another file: its bytes go out with its own time, not the
    // listed one's.
    const std::string other = dir + "/other.log";
    ASSERT_NO_FATAL_FAILURE(write_file(other, std::string("new\0bytes", 9), kBase + 77));
    const std::string swapped = dir + "/swapped.log";
    ASSERT_NO_FATAL_FAILURE(write_file(swapped, "listed bytes", kBase));
    ASSERT_EQ(rename(other.c_str(), swapped.c_str()), 0);
    // Listed as a regular file, replaced by a symbolic link by the time it
    // is read: not followed, whatever it names. A vanished path and a
    // directory are left out too.
    ASSERT_EQ(symlink(swapped.c_str(), (dir + "/link.log").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir + "/fifo-link.log").c_str()), 0);

    std::vector<zudiag_log_file> files;
    std::vector<zudiag_log_file> *result = &files;
    EXPECT_EQ(zudiag_log_add_file(result, AT_FDCWD, swapped.c_str(), "swapped.log"), 1);
    EXPECT_EQ(zudiag_log_add_file(result, AT_FDCWD, (dir + "/link.log").c_str(), "link.log"), 0);
    EXPECT_EQ(
        zudiag_log_add_file(result, AT_FDCWD, (dir + "/fifo-link.log").c_str(), "fifo-link.log"),
        0);
    EXPECT_EQ(zudiag_log_add_file(result, AT_FDCWD, (dir + "/gone.log").c_str(), "gone.log"), 0);
    EXPECT_EQ(zudiag_log_add_file(result, AT_FDCWD, dir.c_str(), "dir"), 0);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "swapped.log");
    ASSERT_NE(files[0].bytes, nullptr);
    EXPECT_EQ(std::string(files[0].bytes.get(), (size_t)files[0].size),
              std::string("new\0bytes", 9));
    EXPECT_EQ(stamp(files[0].modified), "2023-11-14T22:14:37Z");
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, LogCollectorsTest,
    ::testing::Values(CollectorCase{"game", zudiag_collect_tarrowind_logs, kGameDir},
                      CollectorCase{"launcher", zudiag_collect_launcher_logs, kLauncherDir}),
    [](const ::testing::TestParamInfo<CollectorCase> &info) {
        return std::string(info.param.label);
    });
INSTANTIATE_TEST_SUITE_P(Collectors, LogCollectorsSizeTest,
                         ::testing::Values(CollectorCase{"game", zudiag_collect_tarrowind_logs,
                                                         kGameDir}),
                         [](const ::testing::TestParamInfo<CollectorCase> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
