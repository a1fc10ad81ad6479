// System probes: the Linux parsers on canned file contents from several
// distributions, their readers, and the probes' fallbacks.
#include "evidence/system_probes.h"
#include "evidence/system_probes_linux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Debian 12 on x86-64.
constexpr const char *kMeminfoDebian = "MemTotal:       16318412 kB\n"
                                       "MemFree:         9123456 kB\n"
                                       "MemAvailable:   12345678 kB\n"
                                       "Buffers:          234567 kB\n"
                                       "Cached:          3456789 kB\n"
                                       "SwapCached:            0 kB\n"
                                       "Active:          4567890 kB\n"
                                       "Inactive:        1876543 kB\n"
                                       "Active(anon):    2345678 kB\n"
                                       "Inactive(anon):   123456 kB\n"
                                       "HugePages_Total:       0\n"
                                       "Hugepagesize:       2048 kB\n";
// Fedora 39 on aarch64 (no trailing newline).
constexpr const char *kMeminfoFedora = "MemTotal:        3884512 kB\n"
                                       "MemFree:          411036 kB\n"
                                       "MemAvailable:    2734120 kB\n"
                                       "Inactive(anon):    10240 kB\n"
                                       "Inactive:         991872 kB";

// A line counts only when the key stands whole before the colon and the value is digits, then kB,
// then the line's end. The result is in bytes: 16318412 kB must give 16318412 * 1024 =
// 16710053888. kMeminfoFedora lists Inactive(anon) before Inactive, so its Inactive row shows the
// longer key being passed over, and that a last line without a newline is still read.
TEST(SystemProbesLinuxTest, ParsesMeminfo) {
    struct Case {
        const char *text;
        const char *key;
        int result;
        uint64_t bytes;
    } cases[] = {
        {kMeminfoDebian, "MemTotal", 0, 16318412ull * 1024},
        {kMeminfoDebian, "MemFree", 0, 9123456ull * 1024},
        {kMeminfoDebian, "Inactive", 0, 1876543ull * 1024},
        {kMeminfoDebian, "SwapCached", 0, 0},
        {kMeminfoFedora, "Inactive", 0, 991872ull * 1024},
        {kMeminfoFedora, "MemTotal", 0, 3884512ull * 1024},
        {kMeminfoDebian, "Mem", -1, 0},             // a prefix of a key is not the key
        {kMeminfoDebian, "HugePages_Total", -1, 0}, // no unit
        {kMeminfoFedora, "Active", -1, 0},
        {"MemTotal: 12 MB\n", "MemTotal", -1, 0},
        {"MemTotal: kB\n", "MemTotal", -1, 0},
        {"MemTotal: -5 kB\n", "MemTotal", -1, 0},
        {"MemTotal: 12 kB extra\n", "MemTotal", -1, 0},
        {"MemTotal: 99999999999999999999 kB\n", "MemTotal", -1, 0},
        {"MemTotal: 18014398509481984 kB\n", "MemTotal", -1, 0}, // 2^54 kB overflows
        {"MemTotal: 18014398509481983 kB\n", "MemTotal", 0, 18014398509481983ull * 1024},
        {"MemTotal 12 kB\n", "MemTotal", -1, 0},
        {"", "MemTotal", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + c.text);
        // No row expects 7 bytes, so a 7 that survives a refused text shows that the parser left
        // its output alone.
        uint64_t bytes = 7;
        ASSERT_EQ(zudiag_linux_parse_meminfo(c.text, c.key, &bytes), c.result);
        EXPECT_EQ(bytes, c.result == 0 ? c.bytes : 7);
    }
}

// A text parser's case: the input, the buffer size it is given, and the text
// it writes (null: it fails and leaves the buffer untouched).
struct TextCase {
    const char *text;
    // At most 64, the length of the array in expect_text_parses: the parser is told this size, not
    // the array's, and could write past the end with a larger one.
    size_t size;
    const char *expected;
};

template <size_t N>
void expect_text_parses(int (*parse)(std::string_view, char *, size_t),
                        const TextCase (&cases)[N]) {
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[64];
        // The fill leaves no zero byte, so EXPECT_STREQ can match only when the parser wrote its
        // own terminator, and a first byte that is still '#' shows that a refused text wrote
        // nothing there.
        memset(buffer, '#', sizeof buffer);
        int result = parse(c.text, buffer, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(buffer[0], '#');
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(buffer, c.expected);
        }
    }
}

// Debian 12 on x86-64: the first of several processors counts.
constexpr const char *kCpuinfoIntel = "processor\t: 0\n"
                                      "vendor_id\t: GenuineIntel\n"
                                      "cpu family\t: 6\n"
                                      "model\t\t: 158\n"
                                      "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
                                      "stepping\t: 10\n"
                                      "\n"
                                      "processor\t: 1\n"
                                      "model name\t: Second CPU\n";
// Raspberry Pi OS on a 32-bit ARM board.
constexpr const char *kCpuinfoRaspbian = "processor\t: 0\n"
                                         "model name\t: ARMv7 Processor rev 4 (v7l)\n"
                                         "BogoMIPS\t: 38.40\n"
                                         "Hardware\t: BCM2835\n"
                                         "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";
// Fedora on aarch64: no model name at all.
constexpr const char *kCpuinfoAarch64 = "processor\t: 0\n"
                                        "BogoMIPS\t: 50.00\n"
                                        "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n"
                                        "CPU implementer\t: 0x41\n"
                                        "CPU architecture: 8\n";

// The model name is given whole or not at all: the Intel text has 39 characters, so a size of 40
// takes it and 39 fails. The first line whose key is exactly "model name" decides; when its value
// is blank the parser fails and does not go on to the later line. Blanks before the colon and
// round the value are dropped, and so is a carriage return, which leaves "y" in the seventh row.
TEST(SystemProbesLinuxTest, ParsesTheFirstCpuModelName) {
    const char *intel = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";
    const TextCase cases[] = {
        {kCpuinfoIntel, 64, intel},
        {kCpuinfoIntel, strlen(intel) + 1, intel},
        {kCpuinfoIntel, strlen(intel), nullptr}, // no room for the terminator
        {kCpuinfoRaspbian, 64, "ARMv7 Processor rev 4 (v7l)"},
        {kCpuinfoAarch64, 64, nullptr},
        {"model name\t:   \nmodel name\t: later\n", 64, nullptr},
        {"model names\t: x\nmodel name : y  \r\n", 64, "y"},
        {"model name\n", 64, nullptr},
        {"", 64, nullptr},
    };
    expect_text_parses(zudiag_linux_parse_cpuinfo_model, cases);
    char one[1];
    EXPECT_EQ(zudiag_linux_parse_cpuinfo_model(kCpuinfoIntel, one, 0), -1);
}

// The name is NAME, a space and VERSION_ID, in whatever order the lines come; PRETTY_NAME and
// VERSION are not used. Without NAME the word Linux stands in, but only beside a version:
// VERSION_ID=7 gives "Linux 7", while ID=debian alone fails. Unlike the processor's model, a long
// name is cut: with size 10, "Debian GNU/Linux 12" becomes the 9 characters "Debian GN" and a
// terminator.
TEST(SystemProbesLinuxTest, ParsesOsRelease) {
    const TextCase cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
         "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
         64, "Debian GNU/Linux 12"},
        {"NAME=\"Fedora Linux\"\nVERSION=\"39 (Workstation Edition)\"\nID=fedora\n"
         "VERSION_ID=39\nPLATFORM_ID=\"platform:f39\"\n",
         64, "Fedora Linux 39"},
        {"NAME=\"Alpine Linux\"\nID=alpine\nVERSION_ID=3.19.1\nPRETTY_NAME=\"Alpine Linux "
         "v3.19\"\n",
         64, "Alpine Linux 3.19.1"},
        {"PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\r\n", 64,
         "Ubuntu 22.04"},
        {"NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", 64,
         "Arch Linux"},
        {"NAME='Single Quoted'\nVERSION_ID='1.0'\n", 64, "Single Quoted 1.0"},
        {"ID=custom\nVERSION_ID=7\n", 64, "Linux 7"},
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", 10, "Debian GN"},
        {"NAME=\"\"\nVERSION_ID=\n", 64, nullptr},
        {"ID=debian\n# NAME=commented\n", 64, nullptr},
        {"", 64, nullptr},
    };
    expect_text_parses(zudiag_linux_parse_os_release, cases);
}

// A temporary file holding text, removed when the holder goes out of scope
// (also when an assertion ends the test early).
class TempTextFile {
  public:
    explicit TempTextFile(const char *text) {
        // mkstemp writes the file's real name over the X's in path_, so path_ has to be a writable
        // array. If it fails, the path is made empty to tell the destructor that there is nothing
        // to remove, and written_ stays false.
        int fd = mkstemp(path_);
        if (fd < 0) {
            path_[0] = '\0';
            return;
        }
        size_t length = strlen(text);
        written_ = write(fd, text, length) == (ssize_t)length;
        close(fd);
    }
    ~TempTextFile() {
        if (path_[0] != '\0') {
            unlink(path_);
        }
    }
    bool written() const {
        return written_;
    }
    const char *path() const {
        return path_;
    }

  private:
    char path_[32] = "/tmp/qdt-system-probes-XXXXXX";
    bool written_ = false;
};

// The reader adds up the named keys and fails as a whole when one is missing. MemFree and Inactive
// give 411036 + 991872 = 1402908 kB, or 1436577792 bytes. Active is not in the Fedora text, so the
// second call fails and must not leave MemFree's part in bytes.
TEST(SystemProbesLinuxTest, ReadersParseFilesAndFailOnMissingOnes) {
    TempTextFile file(kMeminfoFedora);
    ASSERT_TRUE(file.written());
    const char *path = file.path();
    const std::string_view usable[] = {"MemFree", "Inactive"};
    const std::string_view broken[] = {"MemFree", "Active"};
    uint64_t bytes = 7;
    EXPECT_EQ(zudiag_linux_read_meminfo(path, usable, 2, &bytes), 0);
    EXPECT_EQ(bytes, (411036ull + 991872ull) * 1024);
    bytes = 7;
    EXPECT_EQ(zudiag_linux_read_meminfo(path, broken, 2, &bytes), -1);
    EXPECT_EQ(bytes, 7u);
    EXPECT_EQ(zudiag_linux_read_meminfo("/nonexistent/meminfo", usable, 2, &bytes), -1);
    char buffer[64] = "";
    // This file opens but has no model name line, so the failure has to come from the parser.
    EXPECT_EQ(zudiag_linux_read_cpuinfo_model(path, buffer, sizeof buffer), -1);
    EXPECT_EQ(zudiag_linux_read_cpuinfo_model("/nonexistent/cpuinfo", buffer, 64), -1);
    EXPECT_EQ(zudiag_linux_read_os_release("/nonexistent/os-release", buffer, 64), -1);
}

// Real values differ from machine to machine, so the test compares with uname where it can and
// otherwise checks bounds: free at most total, at least one processor, texts not empty.
TEST(SystemProbesTest, ProbesDescribeThisComputer) {
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_STREQ(zudiag_probe_architecture(), names.machine);

    uint64_t total = zudiag_probe_total_memory();
    EXPECT_GT(total, 0u);
    EXPECT_LE(zudiag_probe_free_memory(), total);
    EXPECT_GT(zudiag_probe_usable_memory(), 0u);
    EXPECT_GT(zudiag_probe_total_storage(), 0u);
    EXPECT_LE(zudiag_probe_free_storage(), zudiag_probe_total_storage());
    EXPECT_GE(zudiag_probe_processor_count(), 1);

    char buffer[64];
    zudiag_probe_cpu_description(buffer, sizeof buffer);
    EXPECT_GT(strlen(buffer), 0u);
    EXPECT_EQ(zudiag_probe_os_name(buffer, sizeof buffer), 0);
    EXPECT_GT(strlen(buffer), 0u);

    char host[ZUDIAG_PROBE_HOST_NAME_SIZE];
    zudiag_probe_host_name(host, sizeof host);
    EXPECT_STREQ(host, names.nodename);
    zudiag_system_facts facts;
    zudiag_probe_system(&facts);
    EXPECT_STREQ(facts.hostName, names.nodename);
}

// The computer's name for the event: the system's, else HOSTNAME's, else
// COMPUTERNAME's, cut to its field.
TEST(SystemProbesTest, HostNameFallbacks) {
    // 200 characters outgrow the 128-byte buffer below, so the two long rows expect 127 of them
    // and the terminator. An empty name counts like a null one: each passes the choice on to the
    // next source, and unknown-machine stands when none is left.
    std::string long_name(200, 'h');
    struct Case {
        const char *system;
        const char *hostname;
        const char *computername;
        std::string expected;
    } cases[] = {
        {"box", "env", "pc", "box"},
        {"", "env", "pc", "env"},
        {nullptr, "env", "pc", "env"},
        {nullptr, "", "pc", "pc"},
        {nullptr, nullptr, "pc", "pc"},
        {"", "", "", "unknown-machine"},
        {nullptr, nullptr, nullptr, "unknown-machine"},
        {long_name.c_str(), nullptr, nullptr, std::string(127, 'h')},
        {nullptr, long_name.c_str(), nullptr, std::string(127, 'h')},
    };
    for (const auto &c : cases) {
        char out[128];
        memset(out, 'x', sizeof out);
        zudiag_probe_pick_host_name(c.system, c.hostname, c.computername, out, sizeof out);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST(SystemProbesTest, TextProbesCutToTheirBuffer) {
    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    zudiag_probe_cpu_description(buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '#');
    // Too small for any processor text with its terminator: the fallback, cut.
    zudiag_probe_cpu_description(buffer, 5);
    EXPECT_STREQ(buffer, "Unkn");

    memset(buffer, '#', sizeof buffer);
    // A null buffer or a size of 0 is refused with nothing written, while size 4 gets the name cut
    // to three characters.
    EXPECT_EQ(zudiag_probe_os_name(nullptr, 64), -1);
    EXPECT_EQ(zudiag_probe_os_name(buffer, 0), -1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(zudiag_probe_os_name(buffer, 4), 0);
    EXPECT_EQ(strlen(buffer), 3u);
}

// Runs the probes in a child whose private mount namespace lays one file of
// garbage over every system file they read; 0 when all gave their failure
// values, 20 when the namespace cannot be had here.
int probes_on_malformed_files(const char *garbage) {
    // The namespace comes first, then the root and all mounts under it are made private, and only
    // then is anything laid over: otherwise the bind mounts below could spread outside this
    // process. Both calls need privileges; 20 is a number that no probe check uses.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        return 20;
    }
    for (const char *target :
         {"/proc/meminfo", "/proc/cpuinfo", "/etc/os-release", "/usr/lib/os-release"}) {
        // A file that does not exist here cannot be mounted over and is skipped; the probes must
        // then reach the same failure values because it is missing.
        if (access(target, F_OK) == 0 && mount(garbage, target, nullptr, MS_BIND, nullptr) != 0) {
            return 20;
        }
    }
    char cpu[64];
    char os[64];
    zudiag_probe_cpu_description(cpu, sizeof cpu);
    int osResult = zudiag_probe_os_name(os, sizeof os);
    // The first probe with a wrong value picks the number, which becomes the child's exit status.
    // Unreadable system files are no error for the system's name: it gives 0 and the plain
    // "Linux".
    return zudiag_probe_total_memory() != 0            ? 1
           : zudiag_probe_free_memory() != 0           ? 2
           : zudiag_probe_usable_memory() != 0         ? 3
           : strcmp(cpu, "Unknown CPU") != 0           ? 4
           : osResult != 0 || strcmp(os, "Linux") != 0 ? 5
                                                       : 0;
}

// The lines break the format in different ways: no digits, no value, a wrong unit, a key without
// its separator. The files can be opened, so the failure values have to come from refused
// contents.
TEST(SystemProbesTest, MalformedSystemFilesGiveTheFailureValues) {
    TempTextFile garbage("MemTotal: lots\nMemFree:\nInactive: 12 MB\nmodel name\nNAME\n");
    ASSERT_TRUE(garbage.written());
    // The mounts are changed in a child process, so this process and the tests after it keep
    // seeing the real system files.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit leaves without running the destructor of garbage, so the child does not remove the
        // parent's file, and without flushing the output buffers it inherited.
        _exit(probes_on_malformed_files(garbage.path()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only when the child ended by itself; a probe that crashed on
    // the garbage fails the test here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 20) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1-3 memory, 4 processor, 5 system name";
}

} // namespace
