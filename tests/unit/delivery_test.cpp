// Delivery's decisions after an upload: what becomes of the run's own report,
// which kept reports are delivered, kept, removed or left, and the statuses
// that follow. The uploads of kept reports are a stand-in passed to delivery;
// the sender and a kept report cancelled on the wire go to the local HTTPS
// services. The state folder is always a temporary one (XDG_STATE_HOME).
#include "frame/descriptors.h"
#include "frame/output_log.h"
#include "frame/progress.h"
#include "frame/runtime_args.h"
#include "report/delivery.h"
#include "report/sender.h"
#include "report/kept_store.h"
#include "report/upload.h"
#include "support/env_guard.h"
#include "support/https_services_fixture.h"
#include "support/progress_recorder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kId = "0123456789abcdef0123456789abcdef";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string log_text() {
    size_t length = 0;
    return zudiag_get_output_buffer(&length);
}

std::string envelope_of(const std::string &id) {
    return "{\"event_id\":\"" + id + "\"}\nbody";
}

// How an upload ended, as the upload would say.
zudiag_upload_outcome answered(long status) {
    zudiag_upload_outcome upload{};
    upload.attempted = true;
    upload.status = status;
    upload.result = status != 0 ? CURLE_OK : CURLE_RECV_ERROR;
    return upload;
}
zudiag_upload_outcome taken_whole(zudiag_upload_outcome upload) {
    upload.takenWhole = true;
    return upload;
}
zudiag_upload_outcome cancelled(zudiag_upload_outcome upload) {
    upload.cancelled = true;
    upload.result = CURLE_ABORTED_BY_CALLBACK;
    return upload;
}
zudiag_upload_outcome cancelled_late(zudiag_upload_outcome upload) {
    upload.cancelledLate = true;
    return upload;
}

// The stand-in upload: answers each kept report as the test says (by the id
// its envelope names) and notes what it was given.
std::map<std::string, zudiag_upload_outcome> g_answers;
struct Given {
    std::string id;
    std::string label;
    std::string log_name;
};
std::vector<Given> g_given;

zudiag_upload_outcome stand_in_upload(const unsigned char *body, size_t size,
                                      const char *progress_text, const char *log_name) {
    const std::string text((const char *)body, size);
    const std::string id = text.substr(strlen("{\"event_id\":\""), 32);
    g_given.push_back({id, progress_text, log_name});
    auto found = g_answers.find(id);
    const zudiag_upload_outcome answer = found != g_answers.end() ? found->second : answered(200);
    if (answer.cancelledLate) {
        QdtProgressRecorder::cancelled = 1; // the player's Cancel, which the watch saw
    }
    return answer;
}

// Events as delivery hands them on.
struct Seen {
    zudiag_kept_event_kind kind;
    std::string id;
    bool operator==(const Seen &other) const {
        return kind == other.kind && id == other.id;
    }
};
std::ostream &operator<<(std::ostream &out, const Seen &seen) {
    return out << (int)seen.kind << " " << seen.id;
}
void note_event(const zudiag_kept_event &event, void *context) {
    ((std::vector<zudiag_kept_event> *)context)->push_back(event);
}
std::vector<Seen> seen_of(const std::vector<zudiag_kept_event> &events) {
    std::vector<Seen> seen;
    for (const zudiag_kept_event &event : events) {
        seen.push_back({event.kind, event.id});
    }
    return seen;
}

// A temporary state folder, the run's progress shown by a stand-in renderer;
// all restored afterwards.
class Delivery : public ::testing::Test {
  protected:
    std::string tmp;
    std::string state;
    std::string folder;
    EnvGuard *xdg = nullptr;
    EnvGuard no_proxy{"NO_PROXY", "*"};
    EnvGuard no_proxy_lower{"no_proxy", "*"};
    std::optional<QdtProgressRecorder> progress;

    void SetUp() override {
        char pattern[] = "/tmp/qdt-delivery-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tmp = pattern;
        state = tmp + "/state";
        folder = state + "/QuendalDiagTool/unsent";
        xdg = new EnvGuard("XDG_STATE_HOME", state.c_str());
        progress.emplace();
        zudiag_output_reset();
        g_answers.clear();
        g_given.clear();
    }
    void TearDown() override {
        progress.reset(); // shows nothing and forgets the cancel
        delete xdg;
        std::string command = "rm -rf '" + tmp + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Keeps an envelope under the id's name, as a run that failed would, all
    // dated alike a minute ago (so that they go in the order of their names).
    void keep(const std::string &id, const std::string &envelope) {
        char path[ZUDIAG_KEPT_PATH_SIZE], why[256];
        std::vector<zudiag_kept_removed> removed;
        if (!exists(folder)) {
            ASSERT_EQ(zudiag_kept_add(id.c_str(), (const unsigned char *)envelope.data(),
                                      envelope.size(), path, sizeof path, why, sizeof why),
                      0)
                << why;
        } else {
            // Written beside the others without the store's limits.
            std::ofstream(folder + "/" + id + ".envelope", std::ios::binary) << envelope;
            ASSERT_EQ(chmod((folder + "/" + id + ".envelope").c_str(), 0600), 0);
        }
        const struct timespec times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/" + id + ".envelope").c_str(), times, 0), 0);
    }
    std::string kept_path(const std::string &id) const {
        return folder + "/" + id + ".envelope";
    }
    int attempts_of(const std::string &id) const {
        const std::string attempts = read_file(folder + "/" + id + ".attempts");
        return (int)std::count(attempts.begin(), attempts.end(), '\n');
    }
};

} // namespace

TEST_F(Delivery, OwnReportOutcomeByHowItsUploadEnded) {
    const std::string envelope = std::string("{\"event_id\":\"") + kId + "\"}\nbody\0tail";
    const std::string saved = kept_path(kId);
    using end = zudiag_own_end;
    struct Case {
        const char *what;
        zudiag_upload_outcome upload;
        end expected;
        int exit_status;
        bool final_answer; // the kept reports of earlier runs may follow
    } cases[] = {
        {"200", answered(200), end::delivered, 0, true},
        {"no answer", answered(0), end::kept, 250, false},
        {"not even set up", zudiag_upload_outcome{}, end::kept, 250, false},
        {"408", answered(408), end::kept, 223, false},
        {"429", answered(429), end::kept, 241, false},
        {"503", answered(503), end::kept, 247, false},
        {"511", answered(511), end::kept, 254, false},
        {"400", answered(400), end::not_worth_keeping, 215, true},
        {"413", answered(413), end::not_worth_keeping, 228, true},
        {"201", answered(201), end::not_worth_keeping, 198, true},
        {"taken whole, no answer", taken_whole(answered(0)), end::taken_unanswered, 0, false},
        // Cancel before the commit point: nothing kept, unless the server has it.
        {"cancelled on the way", cancelled(answered(0)), end::cancelled, 0, false},
        {"cancelled, 200 first", cancelled(answered(200)), end::delivered, 0, true},
        {"cancelled, taken whole", cancelled(taken_whole(answered(0))), end::taken_unanswered, 0,
         false},
        // Cancel past the commit point: never kept to go again.
        {"late, 200", cancelled_late(answered(200)), end::delivered, 0, true},
        {"late, taken whole", cancelled_late(taken_whole(answered(0))), end::taken_unanswered, 0,
         false},
        {"late, 503", cancelled_late(answered(503)), end::given_up, 247, false},
        {"late, broke off", cancelled_late(answered(0)), end::given_up, 250, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(saved.c_str());
        unlink((folder + "/" + kId + ".attempts").c_str());
        zudiag_output_reset();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const zudiag_own_delivery own = zudiag_delivery_settle_own(
            kId, (const unsigned char *)envelope.data(), envelope.size(), c.upload);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "delivery tells nothing";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "delivery tells nothing";
        EXPECT_EQ(own.end, c.expected);
        EXPECT_EQ(own.exitStatus, c.exit_status);
        EXPECT_EQ(own.finalAnswer, c.final_answer);
        EXPECT_EQ(own.lateCancel, c.upload.cancelledLate);
        EXPECT_EQ(own.upload.status, c.upload.status);
        EXPECT_TRUE(own.removed.empty());
        if (c.expected == end::kept) {
            EXPECT_STREQ(own.path, saved.c_str());
            EXPECT_EQ(read_file(saved), envelope);
            // The failed upload is the report's first attempt.
            EXPECT_EQ(attempts_of(kId), 1);
        } else {
            EXPECT_FALSE(exists(saved));
        }
        if (c.expected == end::not_worth_keeping) {
            EXPECT_NE(log_text().find("zudiag_delivery_conclude: HTTP " +
                                      std::to_string(c.upload.status) +
                                      " is an answer a retry cannot change; the report is not "
                                      "kept\n"),
                      std::string::npos)
                << log_text();
        }
    }
}

TEST_F(Delivery, OwnReportThatCannotBeKeptSaysWhereAndWhy) {
    const std::string envelope = envelope_of(kId);
    std::ofstream(tmp + "/file") << "";
    EnvGuard over("XDG_STATE_HOME", (tmp + "/file").c_str());
    const zudiag_own_delivery own = zudiag_delivery_settle_own(
        kId, (const unsigned char *)envelope.data(), envelope.size(), answered(503));
    EXPECT_EQ(own.end, zudiag_own_end::not_keepable);
    EXPECT_EQ(own.exitStatus, 247);
    EXPECT_EQ(std::string(own.path), tmp + "/file/QuendalDiagTool/unsent");
    EXPECT_STREQ(own.why, strerror(ENOTDIR));
}

TEST_F(Delivery, KeptReportsEachSettledByItsUpload) {
    // Six kept reports, oldest first by name: one over the store's limit of
    // five, then one for each way an upload can settle a report.
    const std::string over = "00000000000000000000000000000001";
    const std::string sent = "00000000000000000000000000000002";
    const std::string taken = "00000000000000000000000000000003";
    const std::string busy = "00000000000000000000000000000004";
    const std::string refused = "00000000000000000000000000000005";
    const std::string damaged = "00000000000000000000000000000006";
    for (const std::string &id : {over, sent, taken, busy, refused}) {
        keep(id, envelope_of(id));
    }
    keep(damaged, envelope_of(sent)); // not a report of its name
    g_answers[sent] = answered(200);
    g_answers[taken] = taken_whole(answered(0));
    g_answers[busy] = answered(503);
    g_answers[refused] = answered(400);

    std::vector<zudiag_kept_event> events;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const zudiag_delivery_tally tally =
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "delivery tells nothing";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "delivery tells nothing";

    using kind = zudiag_kept_event_kind;
    EXPECT_EQ(seen_of(events), (std::vector<Seen>{{kind::removed_by_limits, over},
                                                  {kind::delivered, sent},
                                                  {kind::delivered, taken},
                                                  {kind::kept, busy},
                                                  {kind::dropped, refused},
                                                  {kind::damaged, damaged}}));
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].removal, ZUDIAG_KEPT_OVER_LIMIT);
    EXPECT_EQ(events[3].upload.status, 503);
    EXPECT_EQ(tally.listed, 5);
    EXPECT_EQ(tally.removed, 1);
    EXPECT_EQ(tally.delivered, 2);
    EXPECT_EQ(tally.kept, 1);
    EXPECT_EQ(tally.dropped, 2);
    EXPECT_FALSE(tally.cancelled);
    // The last one not delivered was damaged: no HTTP status of its own.
    EXPECT_EQ(tally.exitStatus, ZUDIAG_EXIT_TEMPORARY_FAILURE);
    EXPECT_STREQ(tally.folder, folder.c_str());

    // Each went unchanged, under its own progress line, named in the log.
    ASSERT_EQ(g_given.size(), 4u);
    EXPECT_EQ(g_given[0].id, sent);
    EXPECT_EQ(g_given[0].label, "Sending report 1 of 5 kept from earlier runs");
    EXPECT_EQ(g_given[3].label, "Sending report 4 of 5 kept from earlier runs");
    EXPECT_EQ(g_given[3].log_name, "zudiag_delivery_send_kept");
    // Only the one a later attempt may change stays, with one attempt more.
    for (const std::string &id : {over, sent, taken, refused, damaged}) {
        EXPECT_FALSE(exists(kept_path(id))) << id;
    }
    EXPECT_EQ(read_file(kept_path(busy)), envelope_of(busy));
    EXPECT_EQ(attempts_of(busy), 1);

    // The one left: its answer is the status.
    g_answers[busy] = answered(429);
    events.clear();
    EXPECT_EQ(
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events)
            .exitStatus,
        241);
    EXPECT_EQ(attempts_of(busy), 2);
    g_answers[busy] = answered(200);
    const zudiag_delivery_tally done = zudiag_delivery_send_kept(zudiag_kept_run::after_own_upload,
                                                                 stand_in_upload, nullptr, nullptr);
    EXPECT_EQ(done.delivered, 1);
    EXPECT_EQ(done.exitStatus, 0);
    EXPECT_FALSE(exists(kept_path(busy)));
}

TEST_F(Delivery, CancelKeepsTheKeptReportsAndStartsNoOther) {
    const std::string first = "00000000000000000000000000000001";
    const std::string second = "00000000000000000000000000000002";
    keep(first, envelope_of(first));
    keep(second, envelope_of(second));
    g_answers[first] = cancelled(answered(0));
    std::vector<zudiag_kept_event> events;
    const zudiag_delivery_tally tally =
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events);
    using kind = zudiag_kept_event_kind;
    EXPECT_EQ(seen_of(events),
              (std::vector<Seen>{{kind::stopped, first}, {kind::stopped, second}}));
    EXPECT_EQ(g_given.size(), 1u);
    EXPECT_TRUE(tally.cancelled);
    EXPECT_EQ(tally.left, 2);
    EXPECT_EQ(tally.exitStatus, 0);
    EXPECT_EQ(read_file(kept_path(first)), envelope_of(first));
    EXPECT_EQ(attempts_of(first), 1)
        << "Cancel is no attempt (its run's own failed upload was one)";

    // Cancel past the commit point: delivered and removed, and no other starts.
    g_answers[first] = cancelled_late(answered(200));
    g_given.clear();
    events.clear();
    progress.reset();
    progress.emplace();
    const zudiag_delivery_tally late =
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events);
    EXPECT_EQ(seen_of(events),
              (std::vector<Seen>{{kind::delivered, first}, {kind::stopped, second}}));
    EXPECT_EQ(late.delivered, 1);
    EXPECT_FALSE(exists(kept_path(first)));
    EXPECT_TRUE(exists(kept_path(second)));
}

TEST_F(Delivery, KeptReportsLeftToAnotherRunOrInAFolderThatCannotBeOpened) {
    using kind = zudiag_kept_event_kind;
    // Nothing kept: nothing to do.
    std::vector<zudiag_kept_event> events;
    zudiag_delivery_tally tally =
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(tally.listed, 0);
    EXPECT_EQ(tally.exitStatus, 0);
    EXPECT_EQ(zudiag_delivery_list_kept(), -1);

    // Another run holds the folder's lock: -resend names each report, a run
    // after its own upload just leaves them; none is sent.
    keep(kId, envelope_of(kId));
    EXPECT_EQ(zudiag_delivery_list_kept(), 1);
    {
        char why[256];
        zudiag_fd_guard other(zudiag_kept_open_folder(false, why, sizeof why));
        ASSERT_EQ(zudiag_kept_lock(other.fd), 0);
        tally = zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event,
                                          &events);
        EXPECT_EQ(seen_of(events), (std::vector<Seen>{{kind::locked, kId}}));
        EXPECT_TRUE(tally.locked);
        EXPECT_EQ(tally.left, 1);
        EXPECT_EQ(tally.exitStatus, ZUDIAG_EXIT_TEMPORARY_FAILURE);
        events.clear();
        tally = zudiag_delivery_send_kept(zudiag_kept_run::after_own_upload, stand_in_upload,
                                          note_event, &events);
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(tally.locked);
        EXPECT_TRUE(g_given.empty());
        EXPECT_EQ(read_file(kept_path(kId)), envelope_of(kId));
    }

    // Its folder cannot be opened (a link in its place).
    std::string moved = tmp + "/moved";
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
    events.clear();
    tally =
        zudiag_delivery_send_kept(zudiag_kept_run::resend, stand_in_upload, note_event, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, kind::folder_unusable);
    EXPECT_EQ(events[0].path, folder);
    EXPECT_EQ(events[0].why, "unsent is a symbolic link");
    EXPECT_TRUE(tally.unusable);
    EXPECT_EQ(tally.exitStatus, ZUDIAG_EXIT_TEMPORARY_FAILURE);
    EXPECT_EQ(zudiag_delivery_list_kept(), -1);
}

// The whole sender against the local services of a loopback build: the
// player cancels while the report is going out.
TEST_F(Delivery, SenderCancelledDuringTheUpload) {
    if (std::string(ZUDIAG_TEST_PORT).empty()) {
        GTEST_SKIP() << "build settings do not point at loopback";
    }
    QdtHttpsServices services;
    std::string error;
    ASSERT_TRUE(services.start_on_test_port(&error)) << error;
    EnvGuard cert("SSL_CERT_FILE", services.ca_file().c_str());
    QdtProgressRecorder::cancelAt = "Uploading the report";
    const zudiag_run_evidence evidence;
    zudiag_runtime_args options;
    options.silent = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    zudiag_made_report made;
    zudiag_sender_outcome sent;
    EXPECT_EQ(zudiag_sender_make(evidence, options, ZUDIAG_REPORT_ID_RANDOM_SOURCE, &made), 0);
    EXPECT_EQ(zudiag_sender_send(&made, evidence, options, zudiag_upload_envelope, &sent), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sent.end, zudiag_sender_end::uploaded);
    EXPECT_EQ(sent.delivery.end, zudiag_own_end::cancelled);
    EXPECT_TRUE(sent.delivery.upload.cancelled);
    EXPECT_EQ(sent.exitStatus, 0);
    EXPECT_FALSE(exists(state)) << "nothing is saved";
    EXPECT_NE(log_text().find("zudiag_send_sentry_envelope: upload cancelled\n"), std::string::npos)
        << log_text();
    const auto &shown = QdtProgressRecorder::shown;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().text.rfind("Uploading the report", 0), 0u) << shown.back().text;
    for (int i = 1; i <= services.request_count(); i++) {
        EXPECT_EQ(services.request_record(i).find("\"POST\""), std::string::npos)
            << "no envelope arrived";
    }

    // A kept report stays kept when the player cancels its upload.
    keep(kId, envelope_of(kId));
    std::vector<zudiag_kept_event> events;
    const zudiag_delivery_tally tally = zudiag_delivery_send_kept(
        zudiag_kept_run::resend, zudiag_upload_envelope, note_event, &events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, zudiag_kept_event_kind::stopped);
    EXPECT_TRUE(tally.cancelled);
    EXPECT_EQ(tally.exitStatus, 0);
    EXPECT_EQ(read_file(kept_path(kId)), envelope_of(kId));
}
