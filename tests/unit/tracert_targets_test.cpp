// Traceroute target table and result layout. Name resolution beyond numeric
// addresses runs in a child process inside network and mount namespaces of
// its own, with a hosts file of the test's, so no query leaves the machine.
#include "network/tracert_targets.h"

#include "frame/output_log.h"
#include "network/networktest.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Keeps the storage and the list that points into it in one object. Because list holds the
// addresses of entries, count and unresolved of this very object, a copied Table would still add
// to the original's storage, so a Table has to be used where it was constructed.
struct Table {
    zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t count;
    zudiag_tracert_target_list list;
    zudiag_tracert_unresolved_list unresolved;
    Table() {
        memset(entries, 0, sizeof(entries));
        memset(&unresolved, 0, sizeof(unresolved));
        count = 0;
        // The 0 is the deadline: a Table starts with no time budget, and a test that wants one
        // sets list.deadline_ns afterwards.
        list = {entries, &count, 0, &unresolved};
    }
    // The "tracert_proc" text comes back as the prefix of log lines, which the time budget test
    // compares in full.
    int add(const char *target) {
        return zudiag_tracert_add_target("tracert_proc", target, &list);
    }
};

// Has the signature the document walk expects. The context is the address of a Table's list,
// handed on untouched. Its prefix differs from that of Table::add, so a log line shows which of
// the two routes led to it.
int add_target_callback(const char *target, void *context) {
    return zudiag_tracert_add_target("tracert_socketdriver_macos", target, context);
}

// An owned copy of one table row, so that whole tables can be compared as vectors and stay
// comparable after the table has changed.
struct Entry {
    std::string host, ip;
    int family;
    bool operator==(const Entry &o) const {
        return host == o.host && ip == o.ip && family == o.family;
    }
};

// GoogleTest finds this operator when a vector comparison fails and prints the rows as text
// instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Entry &e) {
    return out << "{" << e.host << ", " << e.ip << ", " << e.family << "}";
}

// Copies the first count rows in table order. Order is part of the comparison, so a test that
// expects the right rows in another order fails.
std::vector<Entry> entries_of(const Table &table) {
    std::vector<Entry> result;
    for (int32_t i = 0; i < table.count; ++i) {
        result.push_back({table.entries[i].host, table.entries[i].ip, table.entries[i].family});
    }
    return result;
}

// Builds the string from the reported length rather than from a terminator. Tests that compare the
// whole log call zudiag_output_reset() beforehand, so that earlier output does not end up in the
// comparison.
std::string log_text() {
    size_t length = 0;
    const char *text = zudiag_get_output_buffer(&length);
    return std::string(text, length);
}

// The network-test document the walks and descriptions below are handed.
zudiag_json_ptr g_document;

// Makes json that document.
void use_document(const std::string &json) {
    // Replaces the previous document, so a pointer taken from g_document before this call must not
    // be used after it.
    g_document.reset(cJSON_ParseWithLength(json.data(), json.size()));
    ASSERT_NE(g_document, nullptr) << json;
}

// The resolver's own answer for name, as the table should hold it.
std::vector<Entry> resolver_answer(const std::string &host, const char *name) {
    addrinfo hints;
    // Passing hints with zero flags leaves AI_ADDRCONFIG off, so both address families can be
    // answered even in a namespace that has no configured address.
    memset(&hints, 0, sizeof(hints));
    // Without a socket type getaddrinfo lists an address once per type; with it, localhost gives
    // two answers, the number the tests check for.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answers = nullptr;
    std::vector<Entry> result;
    if (getaddrinfo(name, nullptr, &hints, &answers) != 0) {
        return result;
    }
    for (addrinfo *ai = answers; ai; ai = ai->ai_next) {
        char ip[NI_MAXHOST];
        // NI_NUMERICHOST formats the address without a reverse lookup, giving the same short form
        // the table is expected to hold, such as ::1.
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST) ==
            0) {
            // The host text comes from the caller and not from the resolver, since the table keeps
            // the name as it was listed.
            result.push_back({host, ip, ai->ai_family});
        }
    }
    freeaddrinfo(answers);
    return result;
}

// Returns an empty string when cJSON cannot print. The text is released with free(), which matches
// cJSON's default allocator, so hooks that were installed must be reset before this is called.
std::string print(const cJSON *item) {
    char *text = cJSON_PrintUnformatted(item);
    std::string result = text ? text : "";
    free(text);
    return result;
}

// 45 characters longer than the 255 a table entry keeps of a host text, which makes the cut
// visible.
const std::string kLongName(300, 'a');

// Runs body in a child process inside new network and mount namespaces, where
// /etc/hosts is replaced by a file with these lines. The child's failures are
// printed by GoogleTest as usual and reported through its exit status.
void run_isolated(const std::string &hosts, const std::function<void()> &body) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qdt-h7-hosts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    bool written = write(fd, hosts.data(), hosts.size()) == (ssize_t)hosts.size();
    close(fd);
    if (!written) {
        unlink(path);
        FAIL() << "could not write the hosts file";
    }

    // Empties the stdio buffers before the fork. Text still pending would be copied into the child
    // and printed a second time by the child's own flush.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        unlink(path);
        FAIL() << "fork failed";
    }
    if (pid == 0) {
        // Changes the child's namespaces and leaves those of the test process alone. A new network
        // namespace has just a loopback interface that is down, so a DNS query has no way out.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            // 77 and 78 are kept apart from the 0 and 1 of a finished body, so the parent can tell
            // a missing privilege from a failed check. _exit skips the exit handlers and static
            // destructors inherited from the parent.
            _exit(77);
        }
        // The root must be made private first: where it is a shared mount, the bind over
        // /etc/hosts would otherwise spread to the parent's namespace and change the machine's own
        // file view. The bind disappears together with the child's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            _exit(78);
        }
        body();
        fflush(nullptr);
        // Failures recorded in the child stay in its copy of the memory, so the exit status has to
        // carry the result. A fatal assertion in body merely returns from body and is still
        // counted here.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    pid_t done = 0;
    // WNOHANG makes waitpid return 0 while the child runs. Polling every 10 ms up to 60000 gives
    // 6000 rounds, about 60 s, so a hanging lookup cannot block the test run.
    for (int waited = 0; waited < 60000 && done == 0; waited += 10) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            usleep(10 * 1000);
        }
    }
    if (done == 0) {
        // The second, blocking waitpid collects the killed child so that no zombie is left. Its
        // result is not stored in done, which stays 0 and makes the assertion below report the
        // time-out.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Comes before the assertions because a fatal one returns at once and would leave the
    // temporary file behind.
    unlink(path);
    ASSERT_NE(done, 0) << "the isolated child did not finish within 60 s";
    // The exit status has a meaning only for a child that exited by itself, so this check precedes
    // the uses of WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    // Has to be decided before the comparison with 0, or a machine without the needed privileges
    // would show a failure instead of a skipped test.
    if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78) {
        GTEST_SKIP() << "cannot create network and mount namespaces here (needs root)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures inside the isolated child, see above";
}

// Gives localhost one address of each family. The tests that cut an answer list or compare both
// families need exactly these two answers.
const char *const kHosts = "127.0.0.1 localhost\n"
                           "::1 localhost\n";

} // namespace

// Pins the two return values: -1 when there is no list, no entry array or no counter to work with,
// and 0 for a target that is merely not taken, so that one bad target does not end the walk over
// the others.
TEST(TracertTargets, MissingContextStopsTheWalkOthersDoNot) {
    zudiag_tracert_target entries[ZUDIAG_TRACERT_MAX_TARGETS];
    int32_t count = 0;
    zudiag_tracert_target_list no_entries = {nullptr, &count, 0, nullptr};
    zudiag_tracert_target_list no_count = {entries, nullptr, 0, nullptr};
    EXPECT_EQ(zudiag_tracert_add_target("tracert_proc", "127.0.0.1", nullptr), -1);
    EXPECT_EQ(zudiag_tracert_add_target("tracert_proc", "127.0.0.1", &no_entries), -1);
    EXPECT_EQ(zudiag_tracert_add_target("tracert_proc", "127.0.0.1", &no_count), -1);
    EXPECT_EQ(count, 0);

    Table table;
    EXPECT_EQ(table.add(nullptr), 0);
    EXPECT_EQ(table.count, 0);

    // A full table takes nothing more.
    table.count = ZUDIAG_TRACERT_MAX_TARGETS;
    EXPECT_EQ(table.add("127.0.0.1"), 0);
    EXPECT_EQ(table.count, ZUDIAG_TRACERT_MAX_TARGETS);
    // The rows were zeroed by the constructor and the count was raised by hand, so an empty host
    // text here shows that the refused target did not overwrite the first row.
    EXPECT_EQ(table.entries[0].host[0], '\0');
}

// The host keeps the text as listed while the ip takes the resolver's short form: 0:0:0:0:0:0:0:1
// stays the host, with ::1 as its address. An IPv4-mapped address remains AF_INET6.
TEST(TracertTargets, NumericTargets) {
    struct Case {
        const char *target;
        std::vector<Entry> entries;
    } cases[] = {
        {"127.0.0.1", {{"127.0.0.1", "127.0.0.1", AF_INET}}},
        {"127.1.2.3", {{"127.1.2.3", "127.1.2.3", AF_INET}}},
        {"::1", {{"::1", "::1", AF_INET6}}},
        {"0:0:0:0:0:0:0:1", {{"0:0:0:0:0:0:0:1", "::1", AF_INET6}}},
        {"::ffff:127.0.0.1", {{"::ffff:127.0.0.1", "::ffff:127.0.0.1", AF_INET6}}},
    };
    for (const auto &c : cases) {
        // A new table for each case, so a row from an earlier case cannot hide or add to the
        // result.
        Table table;
        zudiag_output_reset();
        EXPECT_EQ(table.add(c.target), 0);
        EXPECT_EQ(entries_of(table), c.entries) << c.target;
        EXPECT_EQ(log_text(), "");
    }
}

TEST(TracertTargets, RepeatedTargetsAndSharedAddresses) {
    // Walked with the driver's callback: a repeated target adds nothing, the
    // same address under another host text is a second entry.
    use_document(R"({"GameServers":[{"ip":"127.0.0.1"},{"ip":"::1"},{"ip":"127.0.0.1"}],
                     "ContentDeliveryNetwork":[{"url":"0:0::1"},{"url":"::1"}]})");
    Table table;
    EXPECT_EQ(zudiag_networktest_json_for_each_tracert_target(g_document.get(), add_target_callback,
                                                              &table.list),
              0);
    // Five listed targets give three rows: the third and fifth repeat an earlier host text, while
    // 0:0::1 and ::1 share an address but not a text.
    EXPECT_EQ(entries_of(table), (std::vector<Entry>{{"127.0.0.1", "127.0.0.1", AF_INET},
                                                     {"::1", "::1", AF_INET6},
                                                     {"0:0::1", "::1", AF_INET6}}));
}

TEST(TracertTargets, TableFillsAtSixtyFourAndStopsResolving) {
    run_isolated(kHosts, [] {
        std::string json = "{\"GameServers\":[";
        for (int i = 0; i < 300; ++i) {
            json += (i ? "," : "") + std::string("{\"ip\":\"127.0.") + std::to_string(i / 200) +
                    "." + std::to_string(i % 200 + 1) + "\"}";
        }
        // Would log a resolver failure if it were still looked up.
        json += "],\"WebDomains\":[{\"url\":\"late.invalid\"}]}";
        use_document(json);
        Table table;
        zudiag_output_reset();
        // Still 0 with a full table: running out of rows is not an error of the walk.
        EXPECT_EQ(zudiag_networktest_json_for_each_tracert_target(g_document.get(),
                                                                  add_target_callback, &table.list),
                  0);
        EXPECT_EQ(table.count, ZUDIAG_TRACERT_MAX_TARGETS);
        EXPECT_STREQ(table.entries[0].ip, "127.0.0.1");
        // Row 63 is the last one and holds i = 63, so the kept targets are the first 64 in
        // document order.
        EXPECT_STREQ(table.entries[63].ip, "127.0.0.64");
        EXPECT_EQ(log_text(), "");

        // An answer list that would overflow the table is cut at 64.
        Table almost;
        // Fills 63 rows and leaves one free for a name that has two addresses.
        for (int i = 1; i <= 63; ++i) {
            almost.add(("127.0.9." + std::to_string(i)).c_str());
        }
        std::vector<Entry> expected = resolver_answer("localhost", "localhost");
        // With a single answer nothing would be cut and the check below would prove nothing.
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(almost.add("localhost"), 0);
        ASSERT_EQ(almost.count, ZUDIAG_TRACERT_MAX_TARGETS);
        // The last free row takes the resolver's first address and the second is dropped.
        EXPECT_EQ(entries_of(almost).back(), expected.front());
    });
}

TEST(TracertTargets, HostNamesAndUnresolvableNames) {
    std::string hosts = std::string(kHosts) + "127.0.0.7 " + kLongName + "\n";
    run_isolated(hosts, [] {
        // localhost gives both families here, in the resolver's order.
        std::vector<Entry> both = resolver_answer("localhost", "localhost");
        ASSERT_EQ(both.size(), 2u);
        EXPECT_NE(both[0].family, both[1].family);

        // The invalid top-level domain is reserved and is not expected to resolve anywhere.
        std::string unresolvable = "nowhere.invalid";
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *answers = nullptr;
        // Asks the resolver directly for its error code. Which code a failed lookup gives depends
        // on the system, so the expected log line and error text are built from rc instead of
        // being written out.
        int rc = getaddrinfo(unresolvable.c_str(), nullptr, &hints, &answers);
        ASSERT_NE(rc, 0);

        use_document("{\"GameServers\":[{\"ip\":\"localhost\"}],"
                     "\"ContentDeliveryNetwork\":[{\"url\":\"LOCALHOST\"},{\"url\":\"localhost\"},"
                     "{\"url\":\"" +
                     unresolvable + "\"},{\"url\":\"127.0.0.7\"}],\"WebDomains\":[{\"url\":\"" +
                     kLongName + "\"},{\"url\":\"" + kLongName + "\"}]}");
        Table table;
        zudiag_output_reset();
        EXPECT_EQ(zudiag_networktest_json_for_each_tracert_target(g_document.get(),
                                                                  add_target_callback, &table.list),
                  0);
        // The comparison covers the whole log, so it also shows that the names that did resolve
        // logged nothing.
        EXPECT_EQ(log_text(), "tracert_socketdriver_macos: getaddrinfo(" + unresolvable +
                                  ") failed: " + gai_strerror(rc) + "\n");
        // The name that did not resolve is listed for the result, once.
        EXPECT_EQ(table.add("NOWHERE.invalid"), 0);
        // The second attempt differs from the first in letter case alone, and a failed name is
        // matched without regard to case.
        ASSERT_EQ(table.unresolved.count, 1);
        EXPECT_STREQ(table.unresolved.entries[0].host, unresolvable.c_str());
        EXPECT_STREQ(table.unresolved.entries[0].error, gai_strerror(rc));

        // "LOCALHOST" is the same host as "localhost": no entries of its own.
        std::vector<Entry> expected = both;
        expected.push_back({"127.0.0.7", "127.0.0.7", AF_INET});
        // A host text longer than the field is cut to 255 characters, and
        // listed twice it still gives one entry.
        expected.push_back({kLongName.substr(0, 255), "127.0.0.7", AF_INET});
        // Five rows are expected: two for localhost, one for the numeric target and one for the
        // long name make four, and the comparison fails if LOCALHOST or the repeated long name
        // adds another.
        EXPECT_EQ(entries_of(table), expected);

        // One host member, without repeated member names.
        cJSON *object = cJSON_CreateObject();
        cJSON *servers = zudiag_tracert_layout_add_servers(object);
        ASSERT_NE(servers, nullptr);
        for (int32_t i = 0; i < table.count; ++i) {
            cJSON *hops = nullptr;
            ASSERT_EQ(zudiag_tracert_layout_add_entry(servers, &table.entries[i], &hops), 0);
        }
        // The four rows collapse into three members, because both localhost rows go under the same
        // host.
        EXPECT_EQ(cJSON_GetArraySize(servers), 3);
        cJSON *host = servers->child;
        EXPECT_STREQ(host->string, "localhost");
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(host, "addresses")), 2);
        EXPECT_EQ(cJSON_GetArraySize(host), 3); // "addresses" and two per-address members
        // The servers object and the hops arrays hang below object, so this one call releases the
        // whole tree.
        cJSON_Delete(object);

        // The spelling seen first is the host's name.
        Table first_upper;
        EXPECT_EQ(first_upper.add("LOCALHOST"), 0);
        EXPECT_EQ(first_upper.add("localhost"), 0);
        EXPECT_EQ(first_upper.add("LocalHost"), 0);
        std::vector<Entry> upper;
        for (const Entry &e : both) {
            upper.push_back({"LOCALHOST", e.ip, e.family});
        }
        // Three spellings leave the two rows of the first one, still in the resolver's order.
        EXPECT_EQ(entries_of(first_upper), upper);
    });
}

// A spent budget is checked even for a numeric target. The target is logged and listed as
// unresolved with an error text of its own, and the call still returns 0 so that the walk can list
// the remaining targets too.
TEST(TracertTargets, TargetsAfterTheBudgetAreNotResolved) {
    Table table;
    table.list.deadline_ns = 1; // long past
    zudiag_output_reset();
    EXPECT_EQ(table.add("127.0.0.1"), 0);
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(log_text(), "tracert_proc: time budget spent, 127.0.0.1 not resolved\n");
    ASSERT_EQ(table.unresolved.count, 1);
    EXPECT_STREQ(table.unresolved.entries[0].host, "127.0.0.1");
    EXPECT_STREQ(table.unresolved.entries[0].error, "not looked up: the time budget was spent");
    table.list.deadline_ns = 0; // none
    EXPECT_EQ(table.add("127.0.0.1"), 0);
    // The target is accepted now although it is still in the unresolved list from the attempt
    // above.
    EXPECT_EQ(table.count, 1);
}

TEST(TracertLayout, UnresolvedNamesAndWhatTheDocumentSaysOfEachServer) {
    zudiag_tracert_unresolved_list unresolved;
    memset(&unresolved, 0, sizeof(unresolved));
    cJSON *object = cJSON_CreateObject();
    // Called while the list is empty: the result must carry an empty array rather than lack the
    // member.
    ASSERT_EQ(zudiag_tracert_layout_add_unresolved(object, &unresolved), 0);
    unresolved.count = 2;
    strcpy(unresolved.entries[0].host, "cdn.example.invalid");
    strcpy(unresolved.entries[0].error, "Name or service not known");
    strcpy(unresolved.entries[1].host, "game2.example.invalid");
    strcpy(unresolved.entries[1].error, "Temporary failure in name resolution");
    cJSON *other = cJSON_CreateObject();
    ASSERT_EQ(zudiag_tracert_layout_add_unresolved(other, &unresolved), 0);
    char *printed = cJSON_PrintUnformatted(object);
    EXPECT_STREQ(printed, "{\"unresolved\":[]}");
    cJSON_free(printed);
    printed = cJSON_PrintUnformatted(other);
    EXPECT_STREQ(printed, "{\"unresolved\":[{\"host\":\"cdn.example.invalid\",\"error\":\"Name or "
                          "service not known\"},{\"host\":\"game2.example.invalid\",\"error\":"
                          "\"Temporary failure in name resolution\"}]}");
    cJSON_free(printed);
    cJSON_Delete(object);
    cJSON_Delete(other);

    // Covers the selection rules: a host listed three times, a host in other letter case, a region
    // that is a number and a metadata object.
    use_document("{\"GameServers\":[{\"ip\":\"127.0.10.1\",\"region\":\"eu\",\"provider\":"
                 "\"ExampleHost EU\",\"metadata\":{}},{\"ip\":\"127.0.10.1\",\"region\":\"uk\"}],"
                 "\"ContentDeliveryNetwork\":[{\"url\":\"CDN.example.invalid\",\"type\":\"akamai\","
                 "\"region\":7},{\"url\":\"127.0.10.1\",\"type\":\"x\"}],"
                 "\"WebDomains\":[{\"url\":\"web.example.invalid\"}]}");
    cJSON *servers = cJSON_CreateObject();
    for (const char *host : {"127.0.10.1", "cdn.example.invalid", "web.example.invalid"}) {
        ASSERT_NE(zudiag_tracert_get_or_add_server_entry(servers, host), nullptr);
    }
    zudiag_networktest_describe_servers(g_document.get(), servers);
    printed = cJSON_PrintUnformatted(servers);
    EXPECT_STREQ(
        printed,
        "{\"127.0.10.1\":{\"addresses\":[],\"list\":\"GameServers\",\"region\":\"eu\","
        "\"provider\":\"ExampleHost EU\"},\"cdn.example.invalid\":{\"addresses\":[],\"list\":"
        "\"ContentDeliveryNetwork\",\"type\":\"akamai\"},\"web.example.invalid\":{"
        "\"addresses\":[]}}");
    cJSON_free(printed);
    cJSON_Delete(servers);

    // A name that did not resolve keeps what the document says of it, matched
    // alike (letter case ignored, the first element that names it).
    object = cJSON_CreateObject();
    ASSERT_EQ(zudiag_tracert_layout_add_unresolved(object, &unresolved), 0);
    // Borrowed from object and released with it, so it is not deleted separately.
    cJSON *list = cJSON_GetObjectItemCaseSensitive(object, "unresolved");
    zudiag_networktest_describe_unresolved(g_document.get(), list);
    zudiag_networktest_describe_unresolved(g_document.get(), list); // once described, left alone
    zudiag_networktest_describe_unresolved(nullptr, list);
    servers = cJSON_CreateObject();
    ASSERT_NE(zudiag_tracert_get_or_add_server_entry(servers, "cdn.example.invalid"), nullptr);
    zudiag_networktest_describe_unresolved(g_document.get(), servers);
    printed = cJSON_PrintUnformatted(object);
    // The second name does not occur in the document and keeps just its host and error. Describing
    // twice must not append the same members again.
    EXPECT_STREQ(printed, "{\"unresolved\":[{\"host\":\"cdn.example.invalid\",\"error\":\"Name or "
                          "service not known\",\"list\":\"ContentDeliveryNetwork\",\"type\":"
                          "\"akamai\"},{\"host\":\"game2.example.invalid\",\"error\":"
                          "\"Temporary failure in name resolution\"}]}");
    cJSON_free(printed);
    printed = cJSON_PrintUnformatted(servers);
    EXPECT_STREQ(printed, "{\"cdn.example.invalid\":{\"addresses\":[]}}")
        << "the servers object is no unresolved list";
    cJSON_free(printed);
    cJSON_Delete(servers);
    cJSON_Delete(object);
}

TEST(TracertLayout, PrintsInItsMemberOrder) {
    // The fourth row differs from the first in letter case and follows another host, so it tests
    // that rows are grouped by host and not by their neighbours.
    zudiag_tracert_target entries[] = {
        {"localhost", "127.0.0.1", AF_INET},
        {"localhost", "::1", AF_INET6},
        {"127.0.0.2", "127.0.0.2", AF_INET},
        {"LocalHost", "127.0.0.3", AF_INET},
    };
    cJSON *object = cJSON_CreateObject();
    cJSON *servers = zudiag_tracert_layout_add_servers(object);
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(print(object), "{\"servers\":{}}");

    cJSON *hops[4] = {};
    for (int i = 0; i < 4; ++i) {
        // All rows are added before the first hop, so the hops pointers must remain usable while
        // the tree keeps growing. hops[1] gets no hop and shows the empty traceroute array.
        ASSERT_EQ(zudiag_tracert_layout_add_entry(servers, &entries[i], &hops[i]), 0);
        ASSERT_NE(hops[i], nullptr);
    }
    EXPECT_EQ(zudiag_tracert_layout_add_hop(hops[0], 1, "*", 0), 0);
    EXPECT_EQ(zudiag_tracert_layout_add_hop(hops[0], 2, "127.0.0.1", 13), 0);
    // The largest 32-bit unsigned value must be printed in full, neither negative nor in exponent
    // form.
    EXPECT_EQ(zudiag_tracert_layout_add_hop(hops[2], 1, "127.0.0.2", 4294967295u), 0);
    EXPECT_EQ(zudiag_tracert_layout_add_hop(hops[3], 1, "*", 0), 0);

    // Compared as text because member order matters here: addresses first, then one member per
    // address in the order added.
    EXPECT_EQ(print(object),
              "{\"servers\":{"
              "\"localhost\":{"
              "\"addresses\":[{\"ip\":\"127.0.0.1\",\"family\":\"ipv4\"},"
              "{\"ip\":\"::1\",\"family\":\"ipv6\"},{\"ip\":\"127.0.0.3\",\"family\":\"ipv4\"}],"
              "\"127.0.0.1\":{\"traceroute\":[{\"ttl\":1,\"ip\":\"*\",\"roundtrip_millis\":0},"
              "{\"ttl\":2,\"ip\":\"127.0.0.1\",\"roundtrip_millis\":13}]},"
              "\"::1\":{\"traceroute\":[]},"
              "\"127.0.0.3\":{\"traceroute\":[{\"ttl\":1,\"ip\":\"*\",\"roundtrip_millis\":0}]}},"
              "\"127.0.0.2\":{"
              "\"addresses\":[{\"ip\":\"127.0.0.2\",\"family\":\"ipv4\"}],"
              "\"127.0.0.2\":{\"traceroute\":[{\"ttl\":1,\"ip\":\"127.0.0.2\","
              "\"roundtrip_millis\":4294967295}]}}}}");
    cJSON_Delete(object);
}

TEST(TracertLayout, FailurePoints) {
    zudiag_tracert_target entry = {"h", "127.0.0.1", AF_INET};
    cJSON *hops = nullptr;
    EXPECT_EQ(zudiag_tracert_layout_add_entry(nullptr, &entry, &hops),
              ZUDIAG_TRACERT_LAYOUT_HOST_FAILED);
    EXPECT_EQ(zudiag_tracert_layout_add_servers(nullptr), nullptr);
    EXPECT_EQ(zudiag_tracert_layout_add_hop(nullptr, 1, "*", 0), -1);

    // A host member without its "addresses" array cannot take an entry.
    for (const char *bad : {"{\"H\":{}}", "{\"h\":{\"addresses\":{}}}"}) {
        cJSON *servers = cJSON_Parse(bad);
        EXPECT_EQ(zudiag_tracert_layout_add_entry(servers, &entry, &hops),
                  ZUDIAG_TRACERT_LAYOUT_HOST_FAILED)
            << bad;
        // A refused entry must leave the tree exactly as it was parsed.
        EXPECT_EQ(print(servers), bad);
        cJSON_Delete(servers);
    }
}

namespace {

// cJSON allocations fail from the n-th one on (counted from 0).
int g_h7AllocationsLeft = -1;
// A negative counter means no limit. A positive one counts down per successful call, and once it
// reaches 0 it stays there: with 2, two calls succeed and the later ones fail.
void *h7_failing_malloc(size_t size) {
    if (g_h7AllocationsLeft == 0) {
        return nullptr;
    }
    if (g_h7AllocationsLeft > 0) {
        g_h7AllocationsLeft--;
    }
    return malloc(size);
}

} // namespace

// Every allocation that can fail while building one entry and one hop gives
// the failure point of its step, leaves no partial record behind and leaks
// nothing (checked by the sanitizer build).
TEST(TracertLayout, AllocationFailuresGiveTheirStep) {
    zudiag_tracert_target entry = {"localhost", "::1", AF_INET6};
    std::vector<int> seen;
    // Raises the number of successful allocations by one per round until entry and hop are both
    // complete, so each allocation on the way gets its turn to be the first to fail. 100 is a
    // bound against an endless loop.
    for (int n = 0; n < 100; ++n) {
        // Created before the hooks are installed, so its own allocation is not counted.
        cJSON *servers = cJSON_CreateObject();
        cJSON_Hooks hooks = {h7_failing_malloc, free};
        cJSON_InitHooks(&hooks);
        g_h7AllocationsLeft = n;
        cJSON *hops = nullptr;
        int rc = zudiag_tracert_layout_add_entry(servers, &entry, &hops);
        int hop_rc = rc == 0 ? zudiag_tracert_layout_add_hop(hops, 1, "::1", 2) : -1;
        // Both the counter and the hooks are reset before print(), which allocates through cJSON
        // and releases with free().
        g_h7AllocationsLeft = -1;
        cJSON_InitHooks(nullptr);

        // Records a code when it changes. Several allocations within one step give the same code
        // and collapse into one element, leaving the order of the steps.
        if (seen.empty() || seen.back() != rc) {
            seen.push_back(rc);
        }
        std::string printed = print(servers);
        if (rc == 0 && hop_rc == 0) {
            EXPECT_EQ(printed, "{\"localhost\":{\"addresses\":[{\"ip\":\"::1\",\"family\":"
                               "\"ipv6\"}],\"::1\":{\"traceroute\":[{\"ttl\":1,\"ip\":\"::1\","
                               "\"roundtrip_millis\":2}]}}}");
            cJSON_Delete(servers);
            break;
        }
        if (rc == 0) {
            // The entry succeeded and the hop did not, so the traceroute array must still be
            // empty.
            EXPECT_NE(printed.find("\"traceroute\":[]"), std::string::npos) << printed;
        }
        // A record is either complete or absent.
        EXPECT_EQ(printed.find("{\"ip\":\"::1\"}"), std::string::npos) << printed;
        // An empty object in an array would be a record that was attached before it was filled.
        EXPECT_EQ(printed.find("{}]"), std::string::npos) << printed;
        cJSON_Delete(servers);
    }
    // Requires each step's failure code to appear once and in the order the steps run, ending in
    // success.
    EXPECT_EQ(seen, (std::vector<int>{ZUDIAG_TRACERT_LAYOUT_HOST_FAILED,
                                      ZUDIAG_TRACERT_LAYOUT_ADDRESS_ALLOC_FAILED,
                                      ZUDIAG_TRACERT_LAYOUT_ADDRESS_FILL_FAILED,
                                      ZUDIAG_TRACERT_LAYOUT_IP_OBJECT_FAILED,
                                      ZUDIAG_TRACERT_LAYOUT_TRACEROUTE_FAILED, 0}));
}
