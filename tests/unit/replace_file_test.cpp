// Writing a whole file so that a failure never destroys what was there.
#include "frame/replace_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(ReplaceFile, NewAndExistingFilesAreWrittenWhole) {
    TempDir dir("replace-file");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/report.tar.gz";
    ASSERT_EQ(zudiag_replace_file(path.c_str(), "first\0bytes", 11), 0);
    EXPECT_EQ(read_file(path), std::string("first\0bytes", 11));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // An existing file (of another mode) is replaced, not truncated in place.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ino_t old_inode = status.st_ino;
    ASSERT_EQ(zudiag_replace_file(path.c_str(), "", 0), 0);
    EXPECT_EQ(read_file(path), "");
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_NE(status.st_ino, old_inode);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // A symbolic link is replaced itself; the file it named stays as it was.
    const std::string linked = dir.path + "/linked";
    ASSERT_EQ(zudiag_replace_file(linked.c_str(), "linked file", 11), 0);
    const std::string link = dir.path + "/link.tar.gz";
    ASSERT_EQ(symlink(linked.c_str(), link.c_str()), 0);
    ASSERT_EQ(zudiag_replace_file(link.c_str(), "new", 3), 0);
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(read_file(linked), "linked file");

    // A name without a folder lands in the current one.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_EQ(zudiag_replace_file("here.tar.gz", "here", 4), 0);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(read_file(dir.path + "/here.tar.gz"), "here");
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"here.tar.gz", "link.tar.gz", "linked", "report.tar.gz"}));
}

TEST(ReplaceFile, FailuresLeaveEverythingAsItWas) {
    TempDir dir("replace-file");
    ASSERT_FALSE(dir.path.empty());
    const std::string old_file = dir.path + "/old.tar.gz";
    ASSERT_EQ(zudiag_replace_file(old_file.c_str(), "old", 3), 0);
    ASSERT_EQ(mkdir((dir.path + "/folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {dir.path + "/folder", EISDIR},
        {dir.path + "/folder/", EISDIR},
        {dir.path + "/missing/report.tar.gz", ENOENT},
        {"", EINVAL},
        // A name so long that no file system takes it, nor its temporary name.
        {dir.path + "/" + std::string(300, 'n'), ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(zudiag_replace_file(c.path.c_str(), "new", 3), -1);
        EXPECT_EQ(errno, c.error) << strerror(errno);
    }
    EXPECT_EQ(read_file(old_file), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "old.tar.gz"}));
}

TEST(ReplaceFile, DevicesAndPipesAreWrittenInPlace) {
    // /dev/null stays the device it is (root could otherwise replace it).
    struct stat before;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    EXPECT_EQ(zudiag_replace_file("/dev/null", "nothing", 7), 0);
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    if (access("/dev/full", W_OK) == 0) {
        errno = 0;
        EXPECT_EQ(zudiag_replace_file("/dev/full", "x", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
    }

    // A pipe gets the bytes; one without a reader is refused at once.
    TempDir dir("replace-file");
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(zudiag_replace_file(fifo.c_str(), "x", 1), -1);
    EXPECT_EQ(errno, ENXIO);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(zudiag_replace_file(fifo.c_str(), "piped", 5), 0);
    char got[8] = {0};
    EXPECT_EQ(read(reader, got, sizeof got), 5);
    EXPECT_STREQ(got, "piped");
    close(reader);
}

// Within an open folder, with a temporary name of the caller's (the kept
// reports' way) or one made up.
TEST(ReplaceFile, WithinAnOpenFolder) {
    TempDir dir("replace-file");
    ASSERT_FALSE(dir.path.empty());
    int folder = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(zudiag_replace_file_at(folder, "kept", "first", 5, ".kept.tmp"), 0);
    ASSERT_EQ(zudiag_replace_file_at(folder, "kept", "second", 6), 0);
    EXPECT_EQ(read_file(dir.path + "/kept"), "second");
    struct stat status;
    ASSERT_EQ(stat((dir.path + "/kept").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"kept"});

    // A temporary name that is taken, even by a link, is neither followed
    // nor removed; the file stays as it was.
    ASSERT_EQ(symlink("kept", (dir.path + "/.kept.tmp").c_str()), 0);
    errno = 0;
    EXPECT_EQ(zudiag_replace_file_at(folder, "kept", "third", 5, ".kept.tmp"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir.path + "/kept"), "second");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".kept.tmp", "kept"}));

    // A rename that fails removes what was written.
    ASSERT_EQ(mkdir((dir.path + "/full").c_str(), 0700), 0);
    ASSERT_EQ(close(open((dir.path + "/full/inside").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    errno = 0;
    EXPECT_EQ(zudiag_replace_file_at(folder, "full", "x", 1), -1);
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".kept.tmp", "full", "kept"}));
    close(folder);
}
