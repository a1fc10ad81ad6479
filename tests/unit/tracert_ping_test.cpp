// Ping-command traceroute driver: output reader, argument vectors, ping
// children with stand-in programs, and the collector's hop loop.
#include "network/tracert_ping.h"
#include "frame/output_log.h"
#include "support/env_guard.h"
#include "support/progress_cancel.h"
#include "zudiag_build_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Output reader ---------------------------------------------------------

struct ReaderCase {
    const char *name;
    const char *output;
    int exit_code;
    const char *address;
    // 0 means that the hop was filled in, 1 that ping rejected its arguments. Rows with 1 give a
    // null ip, because the loop below stops before it compares the fields of the hop.
    int rc;
    // "*" stands for a run whose output names no usable address and whose exit code is not 0. With
    // exit 0 and no address, the target itself is reported.
    const char *ip;
    // Whole milliseconds, rounded half up: 12.5 gives 13 and 12.4 gives 12. A time that is absent,
    // negative, infinite or beyond 32 bits gives 0, so 0 does not tell a fast answer from a
    // missing time.
    uint32_t millis;
    bool from_destination;
    // The default lets most rows leave the last value out; rows that expect an unreachable message
    // add true at the end.
    bool unreachable = false;
};

// The filler is longer than the 511 bytes the reader keeps of a line, so in kLongLine the word
// "from" begins past the cut and no address is found. These strings must stay above the table: it
// stores their c_str() pointers, and objects at namespace scope in one source file are initialized
// from top to bottom.
const std::string kLong(600, 'x');
const std::string kLongLine = kLong + " from 192.0.2.3\n";
// The cut falls inside the address: 497 filler bytes and the 6 of " from " make 503, so 8 more
// bytes fit into 511 and leave "192.0.2.". That is no valid address, so the expected hop is "*"
// and not a shortened neighbour of 192.0.2.33. A change to the filler length moves the cut and may
// leave a valid address.
const std::string kCutToken = std::string(497, 'y') + " from 192.0.2.33\n";

// Each row gives the output and exit code of one finished run and the hop it must turn into. The
// rows come in groups: the address rules, the time rules, the exit code, over-long lines, rejected
// arguments and unreachable messages. A new wording of ping belongs here first, because the
// collector tests below build on the same reader.
const ReaderCase kReaderCases[] = {
    {"time exceeded with exit 2", "92 bytes from 192.0.2.1: Time to live exceeded\n", 2,
     "198.51.100.7", 0, "192.0.2.1", 0, false},
    {"echo reply rounds half up", "64 bytes from 198.51.100.7: icmp_seq=0 ttl=57 time=12.5 ms\n", 0,
     "198.51.100.7", 0, "198.51.100.7", 13, true},
    {"echo reply rounds down", "64 bytes from 198.51.100.7: icmp_seq=0 ttl=57 time=12.4 ms\n", 0,
     "198.51.100.7", 0, "198.51.100.7", 12, true},
    {"IPv6 address followed by a comma",
     "16 bytes from 2001:db8::1, icmp_seq=0 hlim=57 time=0.9 ms\n", 0, "2001:db8::1", 0,
     "2001:db8::1", 1, true},
    {"zone suffix is cut", "64 bytes from fe80::1%en0: icmp_seq=1 time=1.0 ms\n", 1, "2001:db8::9",
     0, "fe80::1", 1, false},
    {"From at line start", "From 192.0.2.9 icmp_seq=1 Time to live exceeded\n", 1, "198.51.100.7",
     0, "192.0.2.9", 0, false},
    {"lower-case from at line start is not the From rule", "from 192.0.2.9 icmp_seq=1\n", 1,
     "198.51.100.7", 0, "*", 0, false},
    {"from needs a space before it", "reply-from 192.0.2.9\nreply from 192.0.2.8\n", 1,
     "198.51.100.7", 0, "192.0.2.8", 0, false},
    {"trailing punctuation in any mix", "From 192.0.2.5):;,; icmp_seq=1\n", 1, "198.51.100.7", 0,
     "192.0.2.5", 0, false},
    {"address before a parenthesis", "From 192.0.2.6(gw) icmp_seq=1\n", 1, "198.51.100.7", 0,
     "192.0.2.6", 0, false},
    {"only punctuation is no address", "From ),;: x\n", 1, "198.51.100.7", 0, "*", 0, false},
    {"text that looks like an address",
     "From 999.0.2.1 icmp_seq=1\nFrom 192.0.2.1x icmp_seq=1\nFrom 2001:db8:::1 x\n", 1,
     "198.51.100.7", 0, "*", 0, false},
    {"first usable line wins", "From junk\nFrom 192.0.2.1 a\n64 bytes from 192.0.2.2: time=1 ms\n",
     1, "198.51.100.7", 0, "192.0.2.1", 1, false},
    {"time< without time=", "Reply time<1ms\n", 1, "198.51.100.7", 0, "*", 1, false},
    {"unreadable time= hides time<", "time=abc time<1ms\n", 1, "198.51.100.7", 0, "*", 0, false},
    {"negative time", "From 192.0.2.1 time=-3 ms\n", 1, "198.51.100.7", 0, "192.0.2.1", 0, false},
    {"infinite time", "From 192.0.2.1 time=inf ms\n", 1, "198.51.100.7", 0, "192.0.2.1", 0, false},
    {"time beyond 32 bits", "From 192.0.2.1 time=1e300 ms\n", 1, "198.51.100.7", 0, "192.0.2.1", 0,
     false},
    {"exit 0 without an address", "PING 198.51.100.7\n", 0, "198.51.100.7", 0, "198.51.100.7", 0,
     true},
    {"no output, non-zero exit", "", 1, "198.51.100.7", 0, "*", 0, false},
    {"bytes from the target with exit 1 is reached",
     "64 bytes from 198.51.100.7: icmp_seq=1 time=2 ms\n", 1, "198.51.100.7", 0, "198.51.100.7", 2,
     true},
    {"unreachable from the target is not reached",
     "From 198.51.100.7 icmp_seq=1 Destination Port Unreachable\n", 1, "198.51.100.7", 0,
     "198.51.100.7", 0, false, true},
    {"line cut at 511 bytes hides its address", kLongLine.c_str(), 1, "198.51.100.7", 0, "*", 0,
     false},
    {"line cut at 511 bytes cuts the token", kCutToken.c_str(), 1, "198.51.100.7", 0, "*", 0,
     false},
    {"Usage:", "Usage: ping [-c count] host\n", 1, "198.51.100.7", 1, nullptr, 0, false},
    {"ILLEGAL OPTION with exit 0", "ping: ILLEGAL OPTION -- m\n64 bytes from 198.51.100.7:\n", 0,
     "198.51.100.7", 1, nullptr, 0, false},
    {"unknown option", "ping6: Unknown Option h\n", 2, "2001:db8::1", 1, nullptr, 0, false},
    {"bad option", "bad option -W\n", 2, "2001:db8::1", 1, nullptr, 0, false},

    // Output of iputils ping captured in the namespace test topology.
    {"iputils time exceeded",
     "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data.\n"
     "From 10.77.1.2 icmp_seq=1 Time to live exceeded\n\n"
     "--- 10.77.3.2 ping statistics ---\n"
     "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n\n",
     1, "10.77.3.2", 0, "10.77.1.2", 0, false},
    {"iputils IPv6 time exceeded",
     "PING fd00:77:3::2(fd00:77:3::2) 56 data bytes\n"
     "From fd00:77:1::2 icmp_seq=1 Time exceeded: Hop limit\n\n"
     "--- fd00:77:3::2 ping statistics ---\n"
     "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n\n",
     1, "fd00:77:3::2", 0, "fd00:77:1::2", 0, false},
    {"iputils echo reply",
     "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data.\n"
     "64 bytes from 10.77.3.2: icmp_seq=1 ttl=61 time=0.122 ms\n\n"
     "--- 10.77.3.2 ping statistics ---\n"
     "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
     "rtt min/avg/max/mdev = 0.122/0.122/0.122/0.000 ms\n",
     0, "10.77.3.2", 0, "10.77.3.2", 0, true},
    {"iputils IPv6 echo reply",
     "PING fd00:77:3::2(fd00:77:3::2) 56 data bytes\n"
     "64 bytes from fd00:77:3::2: icmp_seq=1 ttl=61 time=0.146 ms\n\n"
     "--- fd00:77:3::2 ping statistics ---\n"
     "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
     "rtt min/avg/max/mdev = 0.146/0.146/0.146/0.000 ms\n",
     0, "fd00:77:3::2", 0, "fd00:77:3::2", 0, true},
    {"iputils unreachable",
     "PING 10.99.0.1 (10.99.0.1) 56(84) bytes of data.\n"
     "From 10.77.0.2 icmp_seq=1 Destination Host Unreachable\n\n"
     "--- 10.99.0.1 ping statistics ---\n"
     "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n\n",
     1, "10.99.0.1", 0, "10.77.0.2", 0, false, true},
    {"iputils IPv6 unreachable",
     "PING fd99::1(fd99::1) 56 data bytes\n"
     "From fd00:77::2 icmp_seq=1 Destination unreachable: No route\n\n"
     "--- fd99::1 ping statistics ---\n"
     "1 packets transmitted, 0 received, +1 errors, 100% packet loss, time 0ms\n\n",
     1, "fd99::1", 0, "fd00:77::2", 0, false, true},
    {"iputils silent hop",
     "PING 10.77.3.2 (10.77.3.2) 56(84) bytes of data.\n\n"
     "--- 10.77.3.2 ping statistics ---\n"
     "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n\n",
     1, "10.77.3.2", 0, "*", 0, false},
    {"iputils rejected option", "ping: invalid option -- 'x'\n\nUsage\n  ping [options]\n", 2,
     "10.77.3.2", 1, nullptr, 0, false},

    // Unreachable messages: the line that names the answering node says so.
    {"iputils host unreachable", "From 10.77.1.2 icmp_seq=1 Destination Host Unreachable\n", 1,
     "10.77.3.2", 0, "10.77.1.2", 0, false, true},
    {"iputils administratively prohibited", "From 10.77.1.2 icmp_seq=1 Packet filtered\n", 1,
     "10.77.3.2", 0, "10.77.1.2", 0, false, true},
    {"iputils IPv6 address unreachable",
     "From fd00:77:1::2 icmp_seq=1 Destination unreachable: Address unreachable\n", 1,
     "fd00:77:3::2", 0, "fd00:77:1::2", 0, false, true},
    {"BSD ping host unreachable",
     "92 bytes from 10.77.1.2: Destination Host Unreachable\nVr HL TOS  Len   ID Flg  off TTL\n", 2,
     "10.77.3.2", 0, "10.77.1.2", 0, false, true},
    {"BSD ping prohibited by filter",
     "92 bytes from 10.77.1.2: Communication prohibited by filter\n", 2, "10.77.3.2", 0,
     "10.77.1.2", 0, false, true},
    {"the word on another line than the answer",
     "From 10.77.1.2 icmp_seq=1 Time to live exceeded\nnote: unreachable\n", 1, "10.77.3.2", 0,
     "10.77.1.2", 0, false, false},
    {"a local failure names no node", "ping: connect: Network is unreachable\n", 2, "10.77.3.2", 0,
     "*", 0, false, false},
};

// Feeds each row to the reader and compares the hop field by field. SCOPED_TRACE puts the row's
// name into a failure message, since the line number would be the same for every row.
TEST(TracertPingReader, CasesTable) {
    for (const ReaderCase &c : kReaderCases) {
        SCOPED_TRACE(c.name);
        zudiag_tracert_hop_result hop;
        memset(&hop, 0x5a, sizeof hop); // stale values of an earlier hop
        // The fill leaves no zero byte in the text. Should the reader leave ip alone, this
        // terminator lets the string comparison below report a mismatch instead of running past
        // the array.
        hop.ip[sizeof hop.ip - 1] = '\0';
        int rc = zudiag_tracert_read_ping_output(c.output, c.exit_code, c.address, &hop);
        // A wrong return code ends the whole test here, as the fields of the hop can then not be
        // judged; the later rows are not run in that case.
        ASSERT_EQ(rc, c.rc);
        if (rc != 0) {
            continue;
        }
        EXPECT_STREQ(hop.ip, c.ip);
        EXPECT_EQ(hop.roundtrip_millis, c.millis);
        // The flag is an integer in the result structure, so it is turned into a bool before the
        // comparison: a nonzero value other than 1 would still count as true.
        EXPECT_EQ(hop.from_destination != 0, c.from_destination);
        EXPECT_EQ(hop.unreachable != 0, c.unreachable);
    }
}

// Microseconds keep what the rounding to milliseconds loses: 0.052 ms is 52 here. Because 0 is
// reserved for "no time", a measured 0.000 ms is raised to 1. "time<1ms" counts as its upper
// bound, 1000, and a value too large for the field gives 0.
TEST(TracertPingReader, MicrosecondsForTheFigures) {
    // The window's figures want more than whole milliseconds; 0 is "none".
    const struct {
        const char *output;
        uint32_t micros;
    } cases[] = {
        {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=0.052 ms\n", 52},
        {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=12.5 ms\n", 12500},
        {"64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=0.000 ms\n", 1},
        {"Reply time<1ms\n", 1000},
        {"From 10.0.0.1 icmp_seq=1 Time to live exceeded\n", 0},
        {"From 192.0.2.1 time=1e300 ms\n", 0},
    };
    for (const auto &c : cases) {
        zudiag_tracert_hop_result hop;
        memset(&hop, 0x5a, sizeof hop);
        // Exit code 0 and the target are the same for each row, even for the router's line,
        // because the time is read independently of who answered. The old contents of the hop are
        // filled with 0x5a, so an expected 0 shows that the reader wrote the field.
        ASSERT_EQ(0, zudiag_tracert_read_ping_output(c.output, 0, "192.0.2.1", &hop));
        EXPECT_EQ(c.micros, hop.roundtrip_micros) << c.output;
    }
}

// ---- Argument vectors ---------------------------------------------------------

std::vector<std::string> argv_of(const zudiag_tracert_ping_command &command, const char *address,
                                 int ttl) {
    // The longest vector of one probe is the Linux IPv6 one: ping, -6, -n, -c, 1, -W, 1, -t, the
    // hop limit and the address are 10 entries, and the closing null makes 11.
    const char *argv[12];
    // The builder gets these buffers for the number texts, and entries of argv may point into
    // them. The vector is therefore copied into strings before the function returns and the
    // buffers are gone.
    char ttl_text[16];
    char wait_text[16];
    int n = zudiag_tracert_ping_build_argv(&command, address, ttl, argv, ttl_text, wait_text);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(argv[i]);
    }
    // The returned count leaves out the closing null, which has to follow directly because the
    // exec functions find the end of the arguments by it. This helper is meant for commands that
    // the builder accepts; the refused ones are tested with direct calls.
    EXPECT_EQ(argv[n], nullptr);
    return out;
}

TEST(TracertPingArgv, LinuxAndMacosCommands) {
    using V = std::vector<std::string>;
    // The command for a family depends on the platform the test is built for, so the expected
    // vectors are chosen by the same condition. The shapes written out further down are checked on
    // both platforms.
    const zudiag_tracert_ping_command &ipv4 = *zudiag_tracert_ping_command_for(AF_INET);
    const zudiag_tracert_ping_command &ipv6 = *zudiag_tracert_ping_command_for(AF_INET6);
#ifdef __APPLE__
    EXPECT_EQ(argv_of(ipv4, "192.0.2.1", 7),
              (V{"ping", "-n", "-c", "1", "-W", "1000", "-m", "7", "192.0.2.1"}));
    EXPECT_EQ(argv_of(ipv6, "2001:db8::1", 30),
              (V{"ping6", "-n", "-c", "1", "-h", "30", "2001:db8::1"}));
#else
    EXPECT_EQ(argv_of(ipv4, "192.0.2.1", 7),
              (V{"ping", "-n", "-c", "1", "-W", "1", "-t", "7", "192.0.2.1"}));
    EXPECT_EQ(argv_of(ipv6, "2001:db8::1", 30),
              (V{"ping", "-6", "-n", "-c", "1", "-W", "1", "-t", "30", "2001:db8::1"}));
#endif
    // The macOS shapes: a wait in milliseconds, and no wait option at all.
    const zudiag_tracert_ping_command mac4 = {"ping", nullptr, "-m", "-W", 1, 0};
    // A null wait option removes the option and its value together, so "-h" follows directly on
    // the count. In the same way the null family option of both commands leaves no gap after the
    // program name.
    const zudiag_tracert_ping_command mac6 = {"ping6", nullptr, "-h", nullptr, 0, 0};
    EXPECT_EQ(argv_of(mac4, "198.51.100.7", 1),
              (V{"ping", "-n", "-c", "1", "-W", "1000", "-m", "1", "198.51.100.7"}));
    EXPECT_EQ(argv_of(mac6, "2001:db8::1", 12),
              (V{"ping6", "-n", "-c", "1", "-h", "12", "2001:db8::1"}));

    // Without a command, or with a command that has no program name, there is nothing to run, and
    // the builder answers -1 instead of an entry count.
    const char *argv[12];
    char a[16], b[16];
    EXPECT_EQ(zudiag_tracert_ping_build_argv(nullptr, "x", 1, argv, a, b), -1);
    const zudiag_tracert_ping_command none = {nullptr, nullptr, "-t", nullptr, 0, 0};
    EXPECT_EQ(zudiag_tracert_ping_build_argv(&none, "x", 1, argv, a, b), -1);
}

std::vector<std::string> stream_argv_of(const zudiag_tracert_ping_command &command,
                                        const char *address, int ttl, int count, int interval_ms) {
    // A stream needs more room than one probe: with the family option, count, interval, wait and
    // hop limit the Linux IPv6 vector has 12 entries, and 13 with the closing null. The four text
    // buffers hold the numbers until the copy below is made.
    const char *argv[16];
    char ttl_text[16], count_text[16], interval_text[16], wait_text[16];
    const int n =
        zudiag_tracert_ping_build_stream_argv(&command, address, ttl, count, interval_ms, argv,
                                              ttl_text, count_text, interval_text, wait_text);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.emplace_back(argv[i]);
    }
    EXPECT_EQ(argv[n < 0 ? 0 : n], nullptr);
    return out;
}

// The wait after the last request is longer than for a single probe, 3 s instead of 1, and is
// written as 3 or 3000 depending on the unit the command takes. The interval keeps three decimals,
// so 200 ms becomes "0.200" and 1100 ms "1.100". A count of 1 still carries the interval option.
TEST(TracertPingArgv, OneChildForAWholeStream) {
    // The hop limit and the address stay last, as for one probe; the
    // interval in seconds to the millisecond.
    using V = std::vector<std::string>;
    const zudiag_tracert_ping_command linux4 = {"ping", nullptr, "-t", "-W", 0, 1};
    const zudiag_tracert_ping_command linux6 = {"ping", "-6", "-t", "-W", 0, 1};
    const zudiag_tracert_ping_command mac4 = {"ping", nullptr, "-m", "-W", 1, 0};
    const zudiag_tracert_ping_command mac6 = {"ping6", nullptr, "-h", nullptr, 0, 0};
    EXPECT_EQ(stream_argv_of(linux4, "192.0.2.1", 30, 100, 200),
              (V{"ping", "-n", "-c", "100", "-i", "0.200", "-W", "3", "-t", "30", "192.0.2.1"}));
    EXPECT_EQ(
        stream_argv_of(linux6, "2001:db8::1", 7, 12, 1100),
        (V{"ping", "-6", "-n", "-c", "12", "-i", "1.100", "-W", "3", "-t", "7", "2001:db8::1"}));
    EXPECT_EQ(
        stream_argv_of(mac4, "198.51.100.7", 30, 100, 200),
        (V{"ping", "-n", "-c", "100", "-i", "0.200", "-W", "3000", "-m", "30", "198.51.100.7"}));
    EXPECT_EQ(stream_argv_of(mac6, "2001:db8::1", 5, 1, 200),
              (V{"ping6", "-n", "-c", "1", "-i", "0.200", "-h", "5", "2001:db8::1"}));
    const char *argv[16];
    char a[16], b[16], c[16], d[16];
    EXPECT_EQ(zudiag_tracert_ping_build_stream_argv(nullptr, "x", 1, 1, 200, argv, a, b, c, d), -1);
}

TEST(TracertPingArgv, OneChildForTheLoadProbes) {
    // Ten requests a second until it is stopped: no count, wait or hop limit.
    using V = std::vector<std::string>;
    const zudiag_tracert_ping_command linux6 = {"ping", "-6", "-t", "-W", 0, 1};
    const zudiag_tracert_ping_command mac6 = {"ping6", nullptr, "-h", nullptr, 0, 0};
    const auto load_argv_of = [](const zudiag_tracert_ping_command *command, const char *address) {
        // Exactly large enough: ping, -6, -n, -i, 0.1 and the address are 6 entries, and the
        // closing null is the seventh. An option added to the load probes needs a larger array
        // here and at the callers of the builder.
        const char *argv[7];
        const int n = zudiag_tracert_ping_build_load_argv(command, address, argv);
        V out;
        for (int i = 0; i < n; ++i) {
            out.emplace_back(argv[i]);
        }
        // The test for a negative count comes first, so the closing null is looked up only when a
        // vector was built. A refused command leaves the result empty, which is what the last two
        // expectations compare with.
        EXPECT_TRUE(n < 0 || argv[n] == nullptr);
        return out;
    };
    EXPECT_EQ(load_argv_of(&linux6, "2001:db8::1"),
              (V{"ping", "-6", "-n", "-i", "0.1", "2001:db8::1"}));
    EXPECT_EQ(load_argv_of(&mac6, "2001:db8::1"), (V{"ping6", "-n", "-i", "0.1", "2001:db8::1"}));
    const zudiag_tracert_ping_command none = {nullptr, nullptr, "-t", nullptr, 0, 0};
    EXPECT_EQ(load_argv_of(nullptr, "x"), V{});
    EXPECT_EQ(load_argv_of(&none, "x"), V{});
}

// ---- The lines of a long-running child ----------------------------------------------

TEST(TracertPingLineReader, EveryKindOfLine) {
    // Unlike the reader of a finished run, this one judges a single line and has no exit code to
    // go by. A line that is no answer gives an empty ip, not "*". The sequence is -1 when the line
    // names none or one that cannot be right: 70000 does not fit the 16-bit sequence field of
    // ICMP. A duplicate is reported as a normal answer with its own time, 301 ms as 301000.
    const struct {
        const char *name;
        const char *line;
        int kind;
        int sequence;
        const char *ip;
        uint32_t micros;
        bool from_destination;
        bool unreachable;
    } cases[] = {
        {"echo reply", "64 bytes from 192.0.2.1: icmp_seq=7 ttl=61 time=0.112 ms",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 7, "192.0.2.1", 112, true, false},
        {"a late duplicate", "64 bytes from 192.0.2.1: icmp_seq=7 ttl=61 time=301 ms (DUP!)",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 7, "192.0.2.1", 301000, true, false},
        {"a router's time exceeded", "From 10.77.5.2 icmp_seq=3 Time to live exceeded",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 3, "10.77.5.2", 0, false, false},
        {"IPv6 hop limit", "From fd00:77:5::2 icmp_seq=12 Time exceeded: Hop limit",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 12, "fd00:77:5::2", 0, false, false},
        {"unreachable", "From 10.77.4.1 icmp_seq=2 Destination Host Unreachable",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 2, "10.77.4.1", 0, false, true},
        {"a reply from another address", "64 bytes from 192.0.2.9: icmp_seq=4 ttl=61 time=1.0 ms",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, 4, "192.0.2.9", 1000, false, false},
        {"BSD ping names no sequence for a router",
         "92 bytes from 10.77.5.2: Time to live exceeded", ZUDIAG_TRACERT_PING_LINE_ANSWER, -1,
         "10.77.5.2", 0, false, false},
        {"a sequence out of range", "From 10.77.5.2 icmp_seq=70000 Time to live exceeded",
         ZUDIAG_TRACERT_PING_LINE_ANSWER, -1, "10.77.5.2", 0, false, false},
        {"the header", "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.",
         ZUDIAG_TRACERT_PING_LINE_NONE, -1, "", 0, false, false},
        {"the summary", "100 packets transmitted, 98 received, 2% packet loss, time 19800ms",
         ZUDIAG_TRACERT_PING_LINE_NONE, -1, "", 0, false, false},
        {"ping's own error", "ping: sendmsg: Network is unreachable", ZUDIAG_TRACERT_PING_LINE_NONE,
         -1, "", 0, false, false},
        {"rejected arguments", "Usage: ping [-aAbBdDfhLnOqrRUvV] destination",
         ZUDIAG_TRACERT_PING_LINE_REJECTED, -1, "", 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zudiag_tracert_ping_line line;
        // The structure starts out with garbage so that the rows for the header, the summary and
        // ping's own error also prove something: the reader must set every compared field, even
        // when the line holds no answer.
        memset(&line, 0x5a, sizeof line);
        EXPECT_EQ(c.kind, zudiag_tracert_read_ping_line(c.line, "192.0.2.1", &line));
        EXPECT_EQ(c.kind, line.kind);
        EXPECT_EQ(c.sequence, line.sequence);
        EXPECT_STREQ(c.ip, line.ip);
        EXPECT_EQ(c.micros, line.roundtrip_micros);
        EXPECT_EQ(c.from_destination, line.from_destination != 0);
        EXPECT_EQ(c.unreachable, line.unreachable != 0);
    }
}

// ---- Stand-in programs on PATH --------------------------------------------------

int count_open_descriptors() {
    // Counts the entries of /proc/self/fd, one per open descriptor, without "." and "..". Where
    // that directory does not exist the result is -1 before and after a test, so the leak check
    // compares equal and has no effect.
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

// A private PATH directory holding stand-ins; checks after every test that no
// child is left (running or as a zombie) and no descriptor was leaked.
class TracertPingStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qdt-tracert-ping-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *path = getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", dir_.c_str(), 1);
        fds_before_ = count_open_descriptors();
    }

    // Runs the checks before it cleans up. The directory is walked depth first, so it is already
    // empty when its own turn comes and remove can delete it; links are removed themselves and not
    // followed.
    void TearDown() override {
        EXPECT_EQ(count_open_descriptors(), fds_before_) << "descriptor leaked";
        // Cleared so that the ECHILD checked below can only come from this waitpid call.
        errno = 0;
        // waitpid with WNOHANG tells the cases apart: 0 means that a child is still running, a
        // process id that a zombie was waiting, and -1 with ECHILD that there is no child at all.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
        EXPECT_EQ(errno, ECHILD);
        setenv("PATH", old_path_.c_str(), 1);
        // The directory and everything the stand-ins left in it.
        nftw(
            dir_.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            8, FTW_DEPTH | FTW_PHYS);
    }

    void write_program(const std::string &name, const std::string &body, mode_t mode = 0755) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(body.c_str(), f);
        fclose(f);
        // fopen keeps the mode of an existing file and applies the umask to a new one. The
        // explicit chmod makes the mode exact in both cases, for example when an executable ping
        // is replaced by one with 0644.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }

    std::string dir_;
    std::string old_path_;
    int fds_before_ = 0;
};

struct ChildRun {
    int start_error; // 0: started
    // Stays -1 when the child could not be started; a child ended by a signal gives 128 plus the
    // signal number.
    int exit_code;
    std::string output;
};

// Runs argv[0] as the driver does, pumping it until it is done (at most 5 s,
// then it is stopped).
ChildRun run_child(const char *const *argv) {
    // Does for one child what the collector does for several: start, pump until it is finished,
    // stop, then read the exit code. After a failed start it returns at once, as there is nothing
    // to pump or stop.
    zudiag_tracert_ping_child child;
    ChildRun run{zudiag_tracert_ping_child_start(&child, argv), -1, ""};
    if (run.start_error != 0) {
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (zudiag_tracert_ping_child_pump(&child) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        // Once the output has ended, the descriptor is replaced by -1. poll ignores a negative
        // descriptor and merely waits its 5 ms, whereas a pipe at its end would be reported ready
        // at once and the loop would spin until the child exits.
        pollfd watch = {child.ended ? -1 : child.read_fd, POLLIN, 0};
        poll(&watch, 1, 5);
    }
    // Called after a normal end as well as after the 5 s limit, so that both ways out lead to a
    // finished child before its exit code is read.
    zudiag_tracert_ping_child_stop(&child);
    run.exit_code = zudiag_tracert_ping_child_exit_code(&child);
    // The length comes from the child's own count, so this does not depend on a terminating zero
    // in the buffer.
    run.output.assign(child.output, child.held);
    return run;
}

// Returns run() called with the descriptor limit at the lowest free
// descriptor, so that no new one can be opened; the old limit is restored.
// A limit that cannot be lowered is a failure and returns -100.
template <typename Run> int without_free_descriptors(Run run) {
    struct rlimit old_limit;
    // dup returns the lowest free descriptor number, which is exactly the number wanted; the copy
    // is closed again at once. No other descriptor may be opened or closed between this and the
    // new limit, or the number would be out of date.
    int lowest_free = dup(0);
    if (lowest_free >= 0) {
        close(lowest_free);
    }
    if (lowest_free < 0 || getrlimit(RLIMIT_NOFILE, &old_limit) != 0) {
        ADD_FAILURE() << "could not read the descriptor limit";
        return -100;
    }
    // Starts from the old values so that the hard limit stays as it is. Lowering the hard limit
    // could not be undone without privileges, and the restore at the end would fail.
    struct rlimit tight = old_limit;
    // The limit is one above the highest number that may be handed out. If 0 to 4 are taken, the
    // lowest free one is 5, and a limit of 5 makes the next open fail with EMFILE. Descriptors
    // that are already open keep working.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        ADD_FAILURE() << "could not lower the descriptor limit";
        return -100;
    }
    int rc = run();
    setrlimit(RLIMIT_NOFILE, &old_limit);
    return rc;
}

TEST_F(TracertPingStandIn, ChildSetUp) {
    write_program("ping", "#!/bin/sh\n"
                          "echo \"args: $*\"\n"
                          "echo \"locale: $LC_ALL $LC_MESSAGES\"\n"
                          "echo \"stdin: $(/usr/bin/readlink /proc/$$/fd/0)\"\n"
                          "echo \"to stderr\" >&2\n"
                          "exit 3\n");
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    unsetenv("LC_MESSAGES");
    const char *argv[12];
    char ttl_text[16], wait_text[16];
    // The real command table is used, not a made-up command, so the test covers the path from the
    // address family to the running child.
    zudiag_tracert_ping_build_argv(zudiag_tracert_ping_command_for(AF_INET6), "2001:db8::1", 4,
                                   argv, ttl_text, wait_text);
    ChildRun run = run_child(argv);
    // The driver's own environment is untouched.
    EXPECT_STREQ(getenv("LC_ALL"), "de_DE.UTF-8");
    EXPECT_EQ(getenv("LC_MESSAGES"), nullptr);
    // Removed before the first ASSERT, which may leave the test early; the German locale would
    // otherwise stay set for the tests that follow.
    unsetenv("LC_ALL");
    ASSERT_EQ(run.start_error, 0);
    EXPECT_EQ(run.exit_code, 3);
    std::string args = "args:";
    // Starts at 1 because "$*" in the script does not include the program name. Building the
    // expected text from argv keeps it right for whichever command table the platform has.
    for (int i = 1; argv[i]; ++i) {
        args += std::string(" ") + argv[i];
    }
    EXPECT_EQ(run.output, args + "\nlocale: C C\nstdin: /dev/null\nto stderr\n");
}

TEST_F(TracertPingStandIn, ChildStartsAndEnds) {
    // Killed by a signal: 128 + 9.
    write_program("ping", "#!/bin/sh\nkill -9 $$\n");
    const char *argv[] = {"ping", "192.0.2.5", nullptr};
    ChildRun killed = run_child(argv);
    ASSERT_EQ(killed.start_error, 0);
    EXPECT_EQ(killed.exit_code, 137);
    EXPECT_EQ(killed.output, "");

    // Present but not executable, or missing: it cannot be run here.
    write_program("ping", "#!/bin/sh\nexit 0\n", 0644);
    // A failed exec is reported by the start itself, with the errno of the exec, and not as an
    // exit code of a child. That lets the caller separate "ping cannot be run here" from "ping ran
    // and failed".
    ChildRun not_executable = run_child(argv);
    EXPECT_EQ(not_executable.start_error, EACCES);
    EXPECT_TRUE(zudiag_tracert_ping_cannot_run(not_executable.start_error));
    ASSERT_EQ(remove((dir_ + "/ping").c_str()), 0);
    ChildRun missing = run_child(argv);
    EXPECT_EQ(missing.start_error, ENOENT);
    EXPECT_TRUE(zudiag_tracert_ping_cannot_run(missing.start_error));

    // No descriptor for the pipe: a passing failure.
    write_program("ping", "#!/bin/sh\nexit 0\n");
    // EMFILE describes the state of this process and says nothing about ping, so
    // zudiag_tracert_ping_cannot_run must answer false. The collector relies on that difference
    // when it decides whether to give up on the command or just on the probe.
    EXPECT_EQ(without_free_descriptors([&] { return run_child(argv).start_error; }), EMFILE);
    EXPECT_FALSE(zudiag_tracert_ping_cannot_run(EMFILE));
}

// Each filler line is 50 bytes with its line end, so 2000 of them make 100,000. If the driver
// stopped reading once its buffer was full, the child would block in a write and never reach "exit
// 1"; the expected exit code proves that the rest is read and thrown away.
TEST_F(TracertPingStandIn, OutputBeyondTheCaptureIsDiscarded) {
    // About 100 KB, far more than a pipe holds, then a reply line that lies
    // beyond the captured 4095 bytes.
    write_program("ping", "#!/bin/sh\n"
                          "i=0\n"
                          "while [ $i -lt 2000 ]; do\n"
                          "  echo 'From 10.0.0.1: filler filler filler filler filler'\n"
                          "  i=$((i+1))\n"
                          "done\n"
                          "echo '64 bytes from 192.0.2.1: icmp_seq=1 time=1 ms'\n"
                          "exit 1\n");
    const char *argv[] = {"ping", "192.0.2.1", nullptr};
    ChildRun run = run_child(argv);
    ASSERT_EQ(run.start_error, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output.size(), ZUDIAG_TRACERT_PING_OUTPUT_MAX);
    zudiag_tracert_hop_result hop;
    ASSERT_EQ(zudiag_tracert_read_ping_output(run.output.c_str(), run.exit_code, "192.0.2.1", &hop),
              0);
    // The first filler line supplies the address, with its colon cut off. The reply of the target
    // came after the captured part, so the hop must not count as the destination.
    EXPECT_STREQ(hop.ip, "10.0.0.1");
    EXPECT_FALSE(hop.from_destination);
}

TEST_F(TracertPingStandIn, ALongRunningChildIsReadLineByLine) {
    // Lines come in pieces, slowly; one line is longer than the buffer (cut
    // there, the rest of it dropped); the last has no line end.
    write_program("longping", "#!/bin/sh\n"
                              "printf 'PING 192.0.2.1\\n64 bytes from 192.0.2.1: icmp_'\n"
                              "/bin/sleep 0.1\n"
                              "printf 'seq=1 ttl=64 time=0.5 ms\\n'\n"
                              "i=0; while [ $i -lt 5000 ]; do printf x; i=$((i+1)); done\n"
                              "printf '\\nFrom 10.0.0.1 icmp_seq=2 Time to live exceeded\\n'\n"
                              "printf 'tail without an end'\n");
    const char *argv[] = {"longping", nullptr};
    zudiag_tracert_ping_child child;
    ASSERT_EQ(0, zudiag_tracert_ping_child_start(&child, argv));
    std::vector<std::string> lines;
    // A lambda without captures can be passed as a plain function pointer, so the vector travels
    // through the context argument. The view does not own its text, so a string is made of it
    // before the call returns.
    const auto on_line = [](std::string_view line, void *context) {
        static_cast<std::vector<std::string> *>(context)->emplace_back(line);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int read = 0;
    // 0 means that the child is still at work, 1 that its output has been read and it has ended.
    // The clock bounds the loop if the child hangs, and the check after the loop then fails
    // because read is still 0.
    while ((read = zudiag_tracert_ping_child_read_lines(&child, on_line, &lines)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd watch = {child.ended ? -1 : child.read_fd, POLLIN, 0};
        poll(&watch, 1, 5);
    }
    EXPECT_EQ(1, read);
    zudiag_tracert_ping_child_stop(&child);
    EXPECT_EQ(0, zudiag_tracert_ping_child_exit_code(&child));
    // Five lines from uneven pieces: the reply split in the middle of "icmp_seq" is joined again,
    // the 5000 characters are one line cut to the buffer size, and the tail is delivered when the
    // output ends. The line after the long one must come out whole, which shows that the dropped
    // rest stops at its line end.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("PING 192.0.2.1", lines[0]);
    EXPECT_EQ("64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=0.5 ms", lines[1]);
    EXPECT_EQ(std::string(ZUDIAG_TRACERT_PING_OUTPUT_MAX, 'x'), lines[2]);
    EXPECT_EQ("From 10.0.0.1 icmp_seq=2 Time to live exceeded", lines[3]);
    EXPECT_EQ("tail without an end", lines[4]);
}

// ---- Collector: hop loop and candidate states ---------------------------------------

// Stand-in ping that plays several paths, chosen by the address (last
// argument) and the hop limit (the one before it); it logs its arguments.
const char kPathsProgram[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$QDT_TRACERT_PING_CALLS\"\n"
    "eval addr=\\${$#}\n"
    "eval ttl=\\${$(($# - 1))}\n"
    "case \"$addr\" in\n"
    "192.0.2.1)\n"
    "  if [ \"$ttl\" -lt 4 ]; then echo \"From 10.9.0.$ttl icmp_seq=1 Time to live exceeded\"; "
    "exit 1; fi\n"
    "  echo '64 bytes from 192.0.2.1: icmp_seq=1 ttl=61 time=2.5 ms'; exit 0;;\n"
    "192.0.2.2)\n"
    "  case \"$ttl\" in 1|5) echo \"From 10.9.1.$ttl icmp_seq=1 Time to live exceeded\";; "
    "esac\n"
    "  exit 1;;\n"
    "192.0.2.3) echo \"From 10.9.2.$ttl icmp_seq=1 Time to live exceeded\"; exit 1;;\n"
    "2001:db8::*) echo 'Usage: ping6 [-h hoplimit] host'; exit 64;;\n"
    "esac\n"
    "exit 2\n";

// The log lives in one buffer shared by the whole program, so its text covers what has been
// written since the last zudiag_output_reset. The expectations on whole log texts need that reset
// before each run.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// Counts matches that do not overlap, as the search goes on behind the last one. The needle must
// not be empty: the position would not advance and the loop would not end.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

std::string read_file(const std::string &path) {
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        fclose(f);
    }
    return text;
}

// Hop list of one address as "ttl ip ms" lines.
std::string hops_of(cJSON *object, const char *host, const char *ip) {
    // Returns "missing" when there is no traceroute array and an empty text when the array has no
    // hops. The tests need the difference: an address whose command cannot be used must still have
    // its list. The lookups can be chained without checks because cJSON returns null for an item
    // of null.
    cJSON *servers = cJSON_GetObjectItemCaseSensitive(object, "servers");
    cJSON *address =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(servers, host), ip);
    cJSON *traceroute = cJSON_GetObjectItemCaseSensitive(address, "traceroute");
    if (!cJSON_IsArray(traceroute)) {
        return "missing";
    }
    std::string text;
    int expected_ttl = 1;
    cJSON *hop;
    cJSON_ArrayForEach(hop, traceroute) {
        cJSON *ttl = cJSON_GetArrayItem(hop, 0);
        cJSON *hop_ip = cJSON_GetArrayItem(hop, 1);
        cJSON *ms = cJSON_GetArrayItem(hop, 2);
        // The three values are fetched by position, and their names are checked afterwards, so the
        // order of the keys in the printed report is part of what is tested.
        EXPECT_STREQ(ttl->string, "ttl");
        EXPECT_STREQ(hop_ip->string, "ip");
        EXPECT_STREQ(ms->string, "roundtrip_millis");
        // The hop limits must count 1, 2, 3 without a gap or repeat. Probes run side by side and
        // may finish in another order, but the list has to be in the order of the path.
        EXPECT_EQ(ttl->valueint, expected_ttl++);
        text += std::to_string(ttl->valueint) + " " + hop_ip->valuestring + " " +
                std::to_string(ms->valueint) + "\n";
    }
    return text;
}

class TracertPingCollector : public TracertPingStandIn {
  protected:
    void SetUp() override {
        TracertPingStandIn::SetUp();
        calls_ = dir_ + "/calls";
        setenv("QDT_TRACERT_PING_CALLS", calls_.c_str(), 1);
        zudiag_output_reset();
        object_ = cJSON_CreateObject();
    }

    // Mirrors the set-up in reverse. The base class comes last because it checks for leaks and
    // removes the directory.
    void TearDown() override {
        cJSON_Delete(object_);
        unsetenv("QDT_TRACERT_PING_CALLS");
        unlink(calls_.c_str());
        zudiag_output_reset();
        TracertPingStandIn::TearDown();
    }

    // The targets as the socket driver hands them over, resolved by the
    // same callback (numeric addresses only here).
    void use_targets(std::initializer_list<const char *> texts) {
        // Clears the array and fills it through the list, which writes into entries_ and counts in
        // count_. The final check makes sure that each text became one entry. The entries stay in
        // place afterwards, so a test can call collect several times for the same targets.
        std::memset(entries_, 0, sizeof entries_);
        count_ = 0;
        zudiag_tracert_target_list list{entries_, &count_, 0, nullptr};
        for (const char *text : texts) {
            ASSERT_EQ(zudiag_tracert_add_target("tracert_proc", text, &list), 0);
        }
        ASSERT_EQ(count_, static_cast<int32_t>(texts.size()));
    }

    // The time limit is passed as a point on the zudiag clock, not as a duration, so it is worked
    // out anew for each call; a value kept from an earlier run would have part of its budget used
    // up.
    int collect() {
        return zudiag_collect_tracert_pingdriver(object_, entries_, count_,
                                                 zudiag_clock_ns() + ZUDIAG_TRACERT_BUDGET_NS,
                                                 ZUDIAG_QUALITY_WINDOW_SECONDS);
    }

    // Empties the report, the log and the call log, but keeps the targets. Without it the counts
    // of a second run would include those of the first.
    void fresh_object() {
        cJSON_Delete(object_);
        object_ = cJSON_CreateObject();
        zudiag_output_reset();
        unlink(calls_.c_str());
    }

    cJSON *object_ = nullptr;
    zudiag_tracert_target entries_[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t count_ = 0;
    std::string calls_;
};

TEST_F(TracertPingCollector, HopLoopAndCommandStates) {
    write_program("ping", kPathsProgram);
    // The families are mixed on purpose: the rejected IPv6 command must not end the IPv4 traces,
    // and the second IPv6 entry is reached only after the first has shown that the command is
    // unusable.
    use_targets({"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2", "192.0.2.3"});
    ASSERT_EQ(collect(), 0);

    // Routers at 1 to 3, the destination last.
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"),
              "1 10.9.0.1 0\n2 10.9.0.2 0\n3 10.9.0.3 0\n4 192.0.2.1 3\n");
    // Three silent hops reset by an answer; four silent hops end the list.
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"),
              "1 10.9.1.1 0\n2 * 0\n3 * 0\n4 * 0\n5 10.9.1.5 0\n6 * 0\n7 * 0\n8 * 0\n9 * 0\n");
    // Routers that always answer, a destination that never does: 30 hops.
    std::string thirty;
    // Thirty is the highest hop limit the collector records. Since each hop answers, the rule of
    // four silent hops does not apply, and this limit alone ends the list.
    for (int ttl = 1; ttl <= 30; ++ttl) {
        thirty += std::to_string(ttl) + " 10.9.2." + std::to_string(ttl) + " 0\n";
    }
    EXPECT_EQ(hops_of(object_, "192.0.2.3", "192.0.2.3"), thirty);
    // The IPv6 command rejected its arguments: both IPv6 entries stay empty,
    // the second without running anything.
    EXPECT_EQ(hops_of(object_, "2001:db8::1", "2001:db8::1"), "");
    EXPECT_EQ(hops_of(object_, "2001:db8::2", "2001:db8::2"), "");
    EXPECT_EQ(log_text(), "tracert_proc: no usable ping command for IPv6\n"
                          "tracert_proc: no usable ping command for IPv6\n");

    // The entry of an address is still described in the report when no probe could be run for it;
    // here the family is looked up under the second IPv6 target.
    cJSON *address = cJSON_GetArrayItem(
        cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(object_, "servers"), "2001:db8::2"),
            "addresses"),
        0);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(address, "family")), "ipv6");

    // One IPv6 probe told that the command cannot be used; every recorded
    // IPv4 hop limit was probed (several at once, so a few beyond the end
    // of a list may have started too).
    std::string calls = read_file(calls_);
    EXPECT_EQ(count_of(calls, "2001:db8::"), 1u);
#ifndef __APPLE__
    EXPECT_EQ(count_of(calls, "-6 -n -c 1 -W 1 -t 1 2001:db8::1\n"), 1u);
    for (const auto &[address, hops] : {std::pair<const char *, int>{"192.0.2.1", 4},
                                        std::pair<const char *, int>{"192.0.2.2", 9},
                                        std::pair<const char *, int>{"192.0.2.3", 30}}) {
        for (int ttl = 1; ttl <= hops; ++ttl) {
            EXPECT_GE(
                count_of(calls, "-n -c 1 -W 1 -t " + std::to_string(ttl) + " " + address + "\n"),
                1u)
                << address << " ttl " << ttl;
        }
    }
#endif

    // What a run found out about the commands is its own: the next run tries
    // IPv6 once more.
    fresh_object();
    ASSERT_EQ(collect(), 0);
    // The call log was removed by fresh_object, so this 1 belongs to the second run alone and does
    // not add up with the first.
    EXPECT_EQ(count_of(read_file(calls_), "2001:db8::"), 1u);
    EXPECT_EQ(count_of(log_text(), "no usable ping command for IPv6"), 2u);
}

TEST_F(TracertPingCollector, CommandsThatCannotRunAndProbesThatCannotStart) {
    use_targets({"192.0.2.1", "192.0.2.2"});

    // No program on PATH, one that is not executable, one that exits 127 as
    // a shell does when its command is missing: every entry of the family
    // ends without hops, and the message is there once per entry.
    for (const char *program : {"", "#!/bin/sh\nexit 0\n", "#!/bin/sh\nexit 127\n"}) {
        SCOPED_TRACE(program);
        if (program[0] != '\0') {
            write_program("ping", program,
                          strcmp(program, "#!/bin/sh\nexit 0\n") == 0 ? 0644 : 0755);
        }
        fresh_object();
        // An unusable command is no failure of the collector: it returns 0, and the reason is
        // found in the log and in the empty lists.
        ASSERT_EQ(collect(), 0);
        EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "");
        EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"), "");
        EXPECT_EQ(log_text(), "tracert_proc: no usable ping command for IPv4\n"
                              "tracert_proc: no usable ping command for IPv4\n");
    }

    // No descriptor for a child's pipe: each probe is tried again a little
    // later, then recorded as "*"; the command is not blamed.
    write_program("ping", "#!/bin/sh\nexit 0\n");
    fresh_object();
    // The limit covers the whole collection, so no probe gets its pipe. Four failed hops in a row
    // end each list, the same rule as for silent hops. The log has one message per address, for
    // its first hop, and not one for each of the four; 24 is EMFILE.
    ASSERT_EQ(without_free_descriptors([&] { return collect(); }), 0);
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "1 * 0\n2 * 0\n3 * 0\n4 * 0\n");
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"), "1 * 0\n2 * 0\n3 * 0\n4 * 0\n");
    EXPECT_EQ(log_text(), "tracert_proc: ping not started for 192.0.2.1 ttl=1 errno=24\n"
                          "tracert_proc: ping not started for 192.0.2.2 ttl=1 errno=24\n");
}

TEST_F(TracertPingCollector, SeveralChildrenAtOnce) {
    // The probe of hop limit 1 answers only once the probe of hop limit 2 has
    // started (within 2 s): one child after the other would record "*". The
    // first address tells that the command works.
    const std::string marks = dir_ + "/marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    EnvGuard marks_variable("QDT_MARKS", marks.c_str());
    write_program("ping", "#!/bin/sh\n"
                          "eval addr=\\${$#}\n"
                          "eval ttl=\\${$(($# - 1))}\n"
                          ": > \"$QDT_MARKS/$addr-$ttl\"\n"
                          "if [ \"$ttl\" = 1 ] && [ \"$addr\" != 192.0.2.9 ]; then\n"
                          "  i=0\n"
                          "  while [ ! -e \"$QDT_MARKS/$addr-2\" ] && [ $i -lt 40 ]; do\n"
                          "    /bin/sleep 0.05; i=$((i+1))\n"
                          "  done\n"
                          "  [ -e \"$QDT_MARKS/$addr-2\" ] && echo \"From 10.9.0.1 icmp_seq=1 "
                          "Time to live exceeded\"\n"
                          "  exit 1\n"
                          "fi\n"
                          "echo \"64 bytes from $addr: icmp_seq=1 time=1 ms\"\n"
                          "exit 0\n");
    use_targets({"192.0.2.9", "192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(collect(), 0);
    EXPECT_EQ(hops_of(object_, "192.0.2.9", "192.0.2.9"), "1 192.0.2.9 1\n");
    // Hop 1 is the proof. Its child waits up to 40 times 0.05 s for the mark of hop 2 and prints
    // nothing if the mark does not appear, so a collector that ran one child after the other would
    // get "1 * 0".
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "1 10.9.0.1 0\n2 192.0.2.1 1\n");
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"), "1 10.9.0.1 0\n2 192.0.2.2 1\n");
    EXPECT_EQ(log_text(), "");
}

TEST_F(TracertPingCollector, ChildrenAreReapedWhenSigchldIsIgnored) {
    // A launcher may start the program with SIGCHLD ignored; the children
    // must still be waited for, and the disposition is left as it came. The
    // destination is known only by the exit status 0 of its run, which is
    // lost when the kernel reaps the child by itself.
    write_program("ping", "#!/bin/sh\n"
                          "eval ttl=\\${$(($# - 1))}\n"
                          "[ \"$ttl\" = 1 ] || exit 0\n"
                          "echo 'From 10.9.0.1 icmp_seq=1 Time to live exceeded'\n"
                          "exit 1\n");
    use_targets({"192.0.2.1"});
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    // The code is kept and checked only after the old disposition is back. An ASSERT at this point
    // could leave SIGCHLD ignored for the tests that follow.
    const int rc = collect();
    struct sigaction after {};
    // One call does both: it puts the old disposition back and stores the one it found in "after",
    // which shows whether the collector left the setting as it came.
    sigaction(SIGCHLD, &old, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ASSERT_EQ(rc, 0);
    // The child of hop 2 prints nothing, so its address can come from nowhere but the exit status
    // 0, which the reader takes as the target having answered. With that status lost, the hop
    // would be "*".
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "1 10.9.0.1 0\n2 192.0.2.1 0\n");
    EXPECT_EQ(log_text(), "");
}

TEST_F(TracertPingCollector, ACommandFoundUnusableStaysUnusable) {
    // Once 192.0.2.9 has shown that the command works, the command rejects
    // its arguments for 192.0.2.1 while the probes of 192.0.2.2 are running;
    // those answer only after a rejected run has been reaped. Their answers
    // are kept, but the family's command stays unusable: no later hop limit
    // is run.
    const std::string marks = dir_ + "/marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    EnvGuard marks_variable("QDT_MARKS", marks.c_str());
    // The rejected child writes its process id to a file of its own and then renames it, so the
    // waiting probes cannot see a half-written mark. "kill -0" still succeeds for a zombie, so it
    // fails only after the collector has reaped that child. Both loops share the counter i, which
    // limits the sleeps to 100 times 0.02 s, about 2 s, less than the 2.5 s a child is given.
    write_program("ping", "#!/bin/sh\n"
                          "echo \"$*\" >> \"$QDT_TRACERT_PING_CALLS\"\n"
                          "eval addr=\\${$#}\n"
                          "eval ttl=\\${$(($# - 1))}\n"
                          "if [ \"$addr\" = 192.0.2.9 ]; then\n"
                          "  echo '64 bytes from 192.0.2.9: icmp_seq=1 time=1 ms'; exit 0\n"
                          "fi\n"
                          "if [ \"$addr\" = 192.0.2.1 ]; then\n"
                          "  echo $$ > \"$QDT_MARKS/pid.$$\"\n"
                          "  /bin/mv \"$QDT_MARKS/pid.$$\" \"$QDT_MARKS/rejected\"\n"
                          "  echo 'Usage: ping host'; exit 64\n"
                          "fi\n"
                          "i=0\n"
                          "while [ ! -e \"$QDT_MARKS/rejected\" ] && [ $i -lt 100 ]; do\n"
                          "  /bin/sleep 0.02; i=$((i+1))\n"
                          "done\n"
                          "pid=$(/bin/cat \"$QDT_MARKS/rejected\")\n"
                          "while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do\n"
                          "  /bin/sleep 0.02; i=$((i+1))\n"
                          "done\n"
                          "echo \"From 10.9.1.$ttl icmp_seq=1 Time to live exceeded\"\n"
                          "exit 1\n");
    use_targets({"192.0.2.9", "192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(collect(), 0);
    EXPECT_EQ(hops_of(object_, "192.0.2.9", "192.0.2.9"), "1 192.0.2.9 1\n");
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "");
    std::string first_window;
    // Eight is the number of probes an address has under way at once. They were started before the
    // rejection was known, so their answers fill hops 1 to 8; the ninth would have been started
    // after it and must not appear.
    for (int ttl = 1; ttl <= 8; ++ttl) {
        first_window += std::to_string(ttl) + " 10.9.1." + std::to_string(ttl) + " 0\n";
    }
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"), first_window);
    // The list ending at 8 could also come from a dropped answer, so the call log is checked too:
    // no child for hop limit 9 was started for this address.
    EXPECT_EQ(count_of(read_file(calls_), " -t 9 192.0.2.2\n"), 0u);
    EXPECT_EQ(log_text(), "tracert_proc: no usable ping command for IPv4\n"
                          "tracert_proc: no usable ping command for IPv4\n");
}

TEST_F(TracertPingCollector, ChildThatOutlivesItsTimeIsStopped) {
    // Hop limit 1 answers (the command works); every later run outlives its
    // 2.5 s: it is killed then, and its hop is "*".
    const struct {
        const char *name;
        const char *hang;
    } cases[] = {
        {"never exits", "echo 'From 10.0.0.2 icmp_seq=1 Time to live exceeded'\n"
                        "exec /bin/sleep 30\n"},
        {"closes its output and lives on", "echo '64 bytes from 192.0.2.1: time=1 ms'\n"
                                           "exec /bin/sleep 30 >&- 2>&-\n"},
    };
    use_targets({"192.0.2.1"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The hanging scripts replace their shell with sleep through exec. The process that gets
        // killed is then the sleep itself, and no grandchild is left behind that holds the pipe
        // open.
        write_program("ping", std::string("#!/bin/sh\n"
                                          "eval ttl=\\${$(($# - 1))}\n"
                                          "if [ \"$ttl\" = 1 ]; then\n"
                                          "  echo 'From 10.0.0.1 icmp_seq=1 Time to live "
                                          "exceeded'; exit 1\n"
                                          "fi\n") +
                                  c.hang);
        fresh_object();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(collect(), 0);
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        // In both cases the child printed a complete answer before it hung, in the second even one
        // from the target. The output of a run that had to be killed does not count, so hops 2 to
        // 5 are silent and the fourth ends the list.
        EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"),
                  "1 10.0.0.1 0\n2 * 0\n3 * 0\n4 * 0\n5 * 0\n");
        // At least one full deadline must pass, and less than 2 s more. The four silent hops wait
        // side by side; one after the other they would take about 10 s.
        EXPECT_GE(millis, ZUDIAG_TRACERT_PING_DEADLINE_MS);
        EXPECT_LT(millis, ZUDIAG_TRACERT_PING_DEADLINE_MS + 2000);
    }
}

TEST_F(TracertPingCollector, AnUnreachableMessageEndsTheList) {
    // Router 10.9.0.2 rejects what it would forward; the list ends with it,
    // as traceroute's !H does. One from the target itself does not.
    write_program("ping", "#!/bin/sh\n"
                          "eval addr=\\${$#}\n"
                          "eval ttl=\\${$(($# - 1))}\n"
                          "if [ \"$ttl\" = 1 ]; then\n"
                          "  echo 'From 10.9.0.1 icmp_seq=1 Time to live exceeded'; exit 1\n"
                          "fi\n"
                          "if [ \"$addr\" = 192.0.2.1 ]; then\n"
                          "  echo 'From 10.9.0.2 icmp_seq=1 Destination Host Unreachable'\n"
                          "else\n"
                          "  [ \"$ttl\" = 2 ] && echo \"From $addr icmp_seq=1 Destination Host "
                          "Prohibited\"\n"
                          "fi\n"
                          "exit 1\n");
    use_targets({"192.0.2.1", "192.0.2.2"});
    ASSERT_EQ(collect(), 0);
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "1 10.9.0.1 0\n2 10.9.0.2 0\n");
    // At hop 2 the target answers with a prohibition and exit code 1. The hop shows its address,
    // but this is neither an echo reply nor a router's refusal, so the list goes on and closes
    // after the four silent hops 3 to 6.
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"),
              "1 10.9.0.1 0\n2 192.0.2.2 0\n3 * 0\n4 * 0\n5 * 0\n6 * 0\n");
}

TEST_F(TracertPingCollector, ZonedAddressIsMeasured) {
    // A link-local target with its zone: ping gets the zone, the answer
    // names the address without it and ends the list.
    write_program("ping", "#!/bin/sh\n"
                          "echo \"$*\" >> \"$QDT_TRACERT_PING_CALLS\"\n"
                          "eval addr=\\${$#}\n"
                          "echo \"64 bytes from $addr: icmp_seq=1 ttl=64 time=0.8 ms\"\n"
                          "exit 0\n");
    use_targets({"fe80::1%lo", "192.0.2.9"});
    ASSERT_EQ(collect(), 0);
    // The report files the target under the text with the zone, while the hop holds the bare
    // address. The reader must ignore the zone when it compares the two, or the list would not end
    // at hop 1. 0.8 ms is rounded to 1.
    EXPECT_EQ(hops_of(object_, "fe80::1%lo", "fe80::1%lo"), "1 fe80::1 1\n");
    EXPECT_EQ(hops_of(object_, "192.0.2.9", "192.0.2.9"), "1 192.0.2.9 1\n");
    EXPECT_GE(count_of(read_file(calls_), " -t 1 fe80::1%lo\n"), 1u);
}

TEST_F(TracertPingCollector, CancelStopsEveryChild) {
    write_program("ping", "#!/bin/sh\nexec /bin/sleep 30\n");
    use_targets({"192.0.2.1", "192.0.2.2"});
    int rc;
    {
        // The player cancels at the frame's fourth look, with a child running.
        QdtCancelAfterLooks cancel(3);
        // The inner scope ends the cancelling helper before the checks. The children sleep for 30
        // s, so a collector that did not stop them would be held up until their own time limit.
        rc = collect();
    }
    // A cancelled run is not an error: the code is 0, as after a complete one, and the addresses
    // are still present in the report.
    EXPECT_EQ(rc, 0);
    // Nothing finished: the lists stay empty; TearDown finds no child left.
    EXPECT_EQ(hops_of(object_, "192.0.2.1", "192.0.2.1"), "");
    EXPECT_EQ(hops_of(object_, "192.0.2.2", "192.0.2.2"), "");
}

// The player cancels once the children of the window of both addresses have
// started (each leaves a mark).
struct CancelOnceStarted {
    // The callbacks are plain functions without a context argument, so the state they share has to
    // be static. The test sets the directory before it creates the object, because the first look
    // may come at once.
    static inline std::string g_marks;
    // A made-up clock: each reading is one poll interval later than the one before, so the looks
    // do not depend on the speed of the machine.
    static inline int64_t g_now = 0;
    static bool started() {
        return access((g_marks + "/stream-192.0.2.1").c_str(), F_OK) == 0 &&
               access((g_marks + "/stream-192.0.2.2").c_str(), F_OK) == 0;
    }
    static inline const zudiag_progress_renderer g_renderer = {
        [] { return true; },
        [](int, const char *) { return true; },
        [] { return started() ? 1 : 0; },
        nullptr,
        [](bool) {},
    };
    CancelOnceStarted() {
        zudiag_progress_start(&g_renderer,
                              [] { return g_now += ZUDIAG_PROGRESS_POLL_INTERVAL_MS; });
    }
    // Ends the progress first and then registers no renderer, so the next test does not meet
    // callbacks that look for the marks of this one.
    ~CancelOnceStarted() {
        zudiag_progress_finish();
        zudiag_progress_start(nullptr);
    }
    // A copy would run the destructor a second time and end a progress display that is not its
    // own.
    CancelOnceStarted(const CancelOnceStarted &) = delete;
    CancelOnceStarted &operator=(const CancelOnceStarted &) = delete;
};

TEST_F(TracertPingCollector, CancelEndsTheWindowsChildrenAtOnce) {
    // The destinations answer at hop 1; each address's child of the window
    // answers its first probes and then lives on. The player cancels while
    // they run: the collector returns at once, every child killed and
    // reaped (TearDown finds none left).
    const std::string marks = dir_ + "/marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    EnvGuard marks_variable("QDT_MARKS", marks.c_str());
    // The script tells the two kinds of child apart by the interval option: the vector of a single
    // probe has no "-i", that of a whole stream has one. The spaces around it keep the pattern
    // from matching inside another argument. The mark is written before the first answer, so the
    // cancel can follow as soon as both streams are running.
    write_program("ping", "#!/bin/sh\n"
                          "eval addr=\\${$#}\n"
                          "case \"$*\" in *' -i '*)\n"
                          "  : > \"$QDT_MARKS/stream-$addr\"\n"
                          "  echo \"64 bytes from $addr: icmp_seq=1 ttl=64 time=0.1 ms\"\n"
                          "  exec /bin/sleep 30;;\n"
                          "esac\n"
                          "echo \"64 bytes from $addr: icmp_seq=1 ttl=64 time=0.1 ms\"\n"
                          "exit 0\n");
    use_targets({"192.0.2.1", "192.0.2.2"});
    CancelOnceStarted::g_marks = marks;
    const auto start = std::chrono::steady_clock::now();
    int rc;
    {
        CancelOnceStarted cancel;
        rc = collect();
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_EQ(rc, 0);
    // Makes sure that the right moment was tested: the mark exists only if the trace was finished
    // and the child of the window had started. Without it a run that ended too early would also
    // pass the time check below.
    EXPECT_EQ(0, access((marks + "/stream-192.0.2.1").c_str(), F_OK));
    EXPECT_LT(millis, 1500); // the window (2 s in a test build) is not waited for
}

TEST_F(TracertPingCollector, ResultCodesWithoutProbing) {
    // Without an object to write to, the collector returns 1. The collect() that follows runs with
    // count_ still 0, because this test sets no targets, and that is a success.
    EXPECT_EQ(zudiag_collect_tracert_pingdriver(nullptr, entries_, 0, 0, 0), 1);

    // No targets: an empty "servers" object.
    ASSERT_EQ(collect(), 0);
    // cJSON allocates the printed text, and the caller has to release it. The comparison is an
    // EXPECT so that the release is reached after a mismatch too.
    char *printed = cJSON_PrintUnformatted(object_);
    EXPECT_STREQ(printed, R"({"servers":{}})");
    cJSON_free(printed);
}

} // namespace
