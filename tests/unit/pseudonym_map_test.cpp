// The private map of the last report's pseudonyms: what it says, when a run
// writes it, and how (mode 0600 in the kept reports' folder, whole, in place
// of the last one). The state folder is a temporary one (XDG_STATE_HOME).
#include "frame/output_log.h"
#include "report/pseudonym_map.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kStarted = 1797445039; // 2026-12-16T18:17:19Z
// Thirty-two characters that outcome() puts into each outcome it makes. The saved map shows them
// as "report" only after an upload; for a report that was not sent, the tests expect an empty ID.
const char *const kId = "0123456789abcdef0123456789abcdef";

// The values known before any text is read. Login, full name and host become user1, name1 and
// host1 in the map, so changing them here changes the keys and the log count expected below.
zudiag_identity player() {
    zudiag_identity identity;
    identity.login = "zquill";
    identity.fullName = "Zoe Quill";
    identity.home = "/home/zoe.quill";
    identity.kernelHost = "zoes-macbook";
    return identity;
}

// The player's pseudonyms after some text met an e-mail address, a network,
// a MAC address, two secrets and a folder name that is not UTF-8.
zudiag_pseudonyms met() {
    // The order decides the numbers: the player's own values enter first, so zquill is user1 and
    // the folder name met later is the second user.
    zudiag_pseudonyms map = zudiag_pseudonyms_for(player());
    // Only what the call adds to map matters here; the scrubbed text is dropped. The \xff escape
    // ends at the slash, which is no hex digit, so the folder name is exactly two bytes.
    zudiag_scrub("zoe.quill@example.com ssid=QuillNet ether a4:83:e7:12:34:56 token=fake-1 "
                 "password=fake-2 /home/k\xff/x",
                 &map);
    return map;
}

// Binary mode keeps each byte as stored. A file that cannot be opened reads as an empty string, so
// a missing map fails the comparison with the expected text.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A temporary state folder (XDG_STATE_HOME) for one scope.
struct TempState {
    // dir must stay declared before xdg: the guard's initializer reads dir.path, and destruction
    // in reverse order ends the guard before the folder object.
    TempDir dir{"map"};
    EnvGuard xdg{"XDG_STATE_HOME", dir.path.c_str()};
    // Only builds the path. The folder is left for the code under test to make, which lets a test
    // check that it was not made.
    std::string folder() const {
        return dir.path + "/QuendalDiagTool";
    }
    // Lists hidden names too, so a temporary file left behind would show up. A missing folder
    // gives an empty list. The order is readdir's, so sort before comparing more than one name.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR *dir = opendir(folder().c_str())) {
            while (struct dirent *d = readdir(dir)) {
                if (d->d_name[0] != '.' ||
                    (std::string(d->d_name) != "." && std::string(d->d_name) != "..")) {
                    found.emplace_back(d->d_name);
                }
            }
            closedir(dir);
        }
        return found;
    }
};

// The ID is filled in for every end, even not_sent, so that a test can show the map leaving it out
// by itself.
zudiag_sender_outcome outcome(zudiag_sender_end end, zudiag_own_end own) {
    zudiag_sender_outcome sent;
    sent.end = end;
    sent.delivery.end = own;
    snprintf(sent.reportId, sizeof sent.reportId, "%s", kId);
    return sent;
}

} // namespace

TEST(PseudonymMap, ValuesByKindWithoutSecrets) {
    const std::string text = zudiag_pseudonym_map_text(met(), kStarted, kId, "report.tar.gz");
    cJSON *map = cJSON_Parse(text.c_str());
    ASSERT_TRUE(cJSON_IsObject(map)) << text;
    std::vector<std::string> members;
    // cJSON keeps members in document order, so the comparison below fixes their order as well as
    // their names, and an extra member would fail it.
    for (cJSON *m = map->child; m != nullptr; m = m->next) {
        members.push_back(m->string);
    }
    EXPECT_EQ(members,
              (std::vector<std::string>{"about", "report", "made", "output_file", "user", "name",
                                        "host", "email", "wifi", "mac", "secrets"}));
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(map, "report")), kId);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(map, "made")), "2026-12-16T18:17:19Z");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(map, "output_file")), "report.tar.gz");
    // In each kind the real value is the key and the pseudonym the value: "zquill" maps to
    // "user1". cJSON_GetArrayItem also reaches object members by position.
    cJSON *users = cJSON_GetObjectItem(map, "user");
    ASSERT_EQ(cJSON_GetArraySize(users), 2);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(users, 0)), "user1");
    EXPECT_STREQ(cJSON_GetArrayItem(users, 0)->string, "zquill");
    // A name that is not UTF-8 is repaired for JSON.
    EXPECT_STREQ(cJSON_GetArrayItem(users, 1)->string, "k\xef\xbf\xbd");
    EXPECT_STREQ(
        cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(map, "name"), "Zoe Quill")),
        "name1");
    EXPECT_STREQ(
        cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(map, "host"), "zoes-macbook")),
        "host1");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(map, "email"),
                                                          "zoe.quill@example.com")),
                 "email1");
    EXPECT_STREQ(
        cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(map, "wifi"), "QuillNet")),
        "wifi1");
    // The first three bytes of the address stay readable; only the last three are replaced by
    // mac1.
    EXPECT_STREQ(cJSON_GetStringValue(
                     cJSON_GetObjectItem(cJSON_GetObjectItem(map, "mac"), "a4:83:e7:12:34:56")),
                 "a4:83:e7:mac1");
    // A plain number, not an object: one for the token and one for the password.
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(map, "secrets")), 2);
    // The secrets' values are written nowhere.
    EXPECT_EQ(text.find("fake-1"), std::string::npos);
    EXPECT_EQ(text.find("fake-2"), std::string::npos);
    cJSON_Delete(map);
}

// The map is wanted when the report went beyond the run: written to the
// -output file, or uploaded unless Cancel came before the commit point.
TEST(PseudonymMap, WantedWhenTheReportWentBeyondTheRun) {
    struct Case {
        zudiag_sender_end end;
        // Only 0 counts as a written -output file; 1 and -1 both leave the decision to the upload.
        int written;
        // Matters only for uploaded rows: cancelled with written 1 gives false, yet with written 0
        // the file alone makes the map wanted.
        zudiag_own_end own;
        bool wanted;
    } cases[] = {
        {zudiag_sender_end::not_made, 1, zudiag_own_end::delivered, false},
        {zudiag_sender_end::not_made, 0, zudiag_own_end::delivered, true},
        {zudiag_sender_end::not_sent, 1, zudiag_own_end::delivered, false},
        {zudiag_sender_end::not_sent, 0, zudiag_own_end::delivered, true},
        {zudiag_sender_end::not_sent, -1, zudiag_own_end::delivered, false},
        {zudiag_sender_end::uploaded, 1, zudiag_own_end::delivered, true},
        {zudiag_sender_end::uploaded, 1, zudiag_own_end::kept, true},
        {zudiag_sender_end::uploaded, 1, zudiag_own_end::not_keepable, true},
        {zudiag_sender_end::uploaded, 1, zudiag_own_end::cancelled, false},
        {zudiag_sender_end::uploaded, 0, zudiag_own_end::cancelled, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_pseudonym_map_wanted(outcome(c.end, c.own), c.written), c.wanted)
            << (int)c.end << " " << c.written << " " << (int)c.own;
    }
}

TEST(PseudonymMap, SavedPrivatelyInPlaceOfTheLastOne) {
    TempState state;
    zudiag_run_evidence evidence;
    evidence.started = kStarted;
    evidence.pseudonyms = met();
    zudiag_runtime_args options;
    // Only the last part of this path should reach the map, with the host name in it replaced:
    // zoes-macbook.tar.gz becomes host1.tar.gz.
    snprintf(options.outputPath, sizeof options.outputPath, "%s",
             "/home/zoe.quill/Desktop/zoes-macbook.tar.gz");

    // Not wanted: nothing is written, not even the folder.
    EXPECT_EQ(
        zudiag_pseudonym_map_save(
            evidence, options, outcome(zudiag_sender_end::not_sent, zudiag_own_end::delivered), 1),
        0);
    struct stat st {};
    EXPECT_NE(stat(state.folder().c_str(), &st), 0);

    // Empties the log so that the exact comparison below sees this save's line alone.
    zudiag_output_reset();
    ASSERT_EQ(
        zudiag_pseudonym_map_save(
            evidence, options, outcome(zudiag_sender_end::not_sent, zudiag_own_end::delivered), 0),
        0);
    const std::string path = state.folder() + "/" + ZUDIAG_PSEUDONYM_MAP_NAME;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Not uploaded: no ID; the -output file by its name, with its pseudonyms.
    EXPECT_EQ(read_file(path),
              zudiag_pseudonym_map_text(evidence.pseudonyms, kStarted, "", "host1.tar.gz"));
    // The seven values are two users and one each of name, host, email, wifi and mac; the two
    // secrets are not counted.
    size_t length = 0;
    EXPECT_STREQ(zudiag_get_output_buffer(&length),
                 "zudiag_pseudonym_map_save: wrote pseudonyms.json (7 values)\n");

    // The next report's map replaces it whole; nothing else is left beside it.
    zudiag_run_evidence next;
    next.started = kStarted + 60;
    // Nothing is scrubbed this time, so this map has fewer values than the first, and any remains
    // of the longer text would show.
    next.pseudonyms = zudiag_pseudonyms_for(player());
    ASSERT_EQ(zudiag_pseudonym_map_save(next, zudiag_runtime_args{},
                                        outcome(zudiag_sender_end::uploaded, zudiag_own_end::kept),
                                        1),
              0);
    EXPECT_EQ(read_file(path), zudiag_pseudonym_map_text(next.pseudonyms, kStarted + 60, kId, ""));
    EXPECT_EQ(state.names(), std::vector<std::string>{ZUDIAG_PSEUDONYM_MAP_NAME});
    ASSERT_EQ(stat(state.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PseudonymMap, AFolderThatCannotBeMadeIsLogged) {
    TempState state;
    // A regular file stands where the state folder should be, so making a folder below it fails
    // with ENOTDIR.
    const std::string file = state.dir.path + "/file";
    std::ofstream(file) << "x";
    // Declared after state, so it overrides that guard's value and is destroyed before it.
    EnvGuard over("XDG_STATE_HOME", file.c_str());
    zudiag_run_evidence evidence;
    zudiag_output_reset();
    // The outcome must be one that wants a map: an unwanted one returns 0 without trying the
    // folder.
    EXPECT_EQ(zudiag_pseudonym_map_save(
                  evidence, zudiag_runtime_args{},
                  outcome(zudiag_sender_end::uploaded, zudiag_own_end::delivered), 1),
              -1);
    size_t length = 0;
    EXPECT_STREQ(zudiag_get_output_buffer(&length),
                 "zudiag_pseudonym_map_save: pseudonyms.json not written: Not a directory\n");
}
