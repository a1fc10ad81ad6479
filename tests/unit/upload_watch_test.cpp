// Watching an upload: movement judged by what the server acknowledged, the
// answer's own bound, the progress shown, the player's Cancel, and the
// commit point: the body's last bytes go only once the server acknowledged
// the rest (on real TCP connections over loopback).
#include "frame/descriptors.h"
#include "frame/progress.h"
#include "frame/stop_signals.h"
#include "report/upload.h"
#include "report/upload_watch.h"
#include "support/progress_recorder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024;
constexpr int64_t kSecond = 1000;

// One look at the upload: time, connection, body size, bytes handed over,
// bytes not acknowledged (-1: cannot be told), and the verdict expected.
struct Look {
    int64_t ms;
    bool connected;
    uint64_t total;
    uint64_t handed;
    int64_t unacknowledged;
    zudiag_upload_stop expected;
};

constexpr zudiag_upload_stop GOING = ZUDIAG_UPLOAD_GOING;
constexpr zudiag_upload_stop STALLED = ZUDIAG_UPLOAD_STALLED;
constexpr zudiag_upload_stop LATE = ZUDIAG_UPLOAD_ANSWER_LATE;

// A link of rate bytes/s behind a kernel that took the whole body of total
// bytes at once: every second, one look.
std::vector<Look> slow_link(uint64_t total, uint64_t rate, int64_t seconds) {
    std::vector<Look> looks;
    for (int64_t s = 0; s <= seconds; s++) {
        uint64_t taken = std::min(total, rate * (uint64_t)s);
        looks.push_back({s * kSecond, true, total, total, (int64_t)(total - taken), GOING});
    }
    return looks;
}

} // namespace

TEST(UploadPace, MovementIsWhatTheServerTook) {
    struct Case {
        const char *what;
        std::vector<Look> looks;
        bool taken_whole;
    };
    std::vector<Case> cases;

    // Connecting takes as long as libcurl's connect time-out allows.
    cases.push_back({"not connected yet",
                     {{0, false, 0, 0, -1, GOING}, {120 * kSecond, false, 0, 0, -1, GOING}},
                     false});

    // 300 KB behind a 4 KB/s link: the kernel took it all at once, the server
    // takes it for 75 s; libcurl's own rule cut this at 30 s.
    {
        std::vector<Look> looks = slow_link(300 * KiB, 4 * KiB, 75);
        // Then the answer may take up to 60 s.
        looks.push_back({134 * kSecond, true, 300 * KiB, 300 * KiB, 0, GOING});
        looks.push_back({135 * kSecond, true, 300 * KiB, 300 * KiB, 0, LATE});
        cases.push_back({"slow but moving, then a late answer", looks, true});
    }

    // The server stops taking the body: cut 30 s after its last share.
    {
        std::vector<Look> looks = slow_link(300 * KiB, 4 * KiB, 10);
        uint64_t left = 300 * KiB - 40 * KiB;
        // The window restarted at 8 s (32 KiB taken); 30 s after that it ends.
        looks.push_back({37 * kSecond, true, 300 * KiB, 300 * KiB, (int64_t)left, GOING});
        looks.push_back({38 * kSecond, true, 300 * KiB, 300 * KiB, (int64_t)left, STALLED});
        cases.push_back({"server stopped taking it", looks, false});
    }

    // Just below and just above 1 KiB/s.
    {
        std::vector<Look> slow;
        std::vector<Look> fast;
        for (int64_t s = 0; s <= 30; s++) {
            slow.push_back(
                {s * kSecond, true, 1024 * KiB, (uint64_t)s * 900, 0, s == 30 ? STALLED : GOING});
            fast.push_back({s * kSecond, true, 1024 * KiB, (uint64_t)s * 1100, 0, GOING});
        }
        cases.push_back({"900 bytes/s", slow, false});
        cases.push_back({"1100 bytes/s", fast, false});
    }

    // Nothing to tell acknowledgements by: what was handed counts, and the
    // body is never known to be taken whole.
    cases.push_back({"unknown acknowledgements",
                     {{0, true, 100 * KiB, 0, -1, GOING},
                      {1 * kSecond, true, 100 * KiB, 100 * KiB, -1, GOING},
                      {60 * kSecond, true, 100 * KiB, 100 * KiB, -1, GOING},
                      {61 * kSecond, true, 100 * KiB, 100 * KiB, -1, LATE}},
                     false});

    // Headers and TLS overhead waiting in the queue: nothing of the body taken.
    cases.push_back({"more waiting than handed",
                     {{0, true, 100 * KiB, 500, 2000, GOING},
                      {29 * kSecond, true, 100 * KiB, 500, 2000, GOING},
                      {30 * kSecond, true, 100 * KiB, 500, 2000, STALLED}},
                     false});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zudiag_upload_pace pace{};
        for (const Look &look : c.looks) {
            EXPECT_EQ(zudiag_upload_pace_judge(&pace, 1000000 + look.ms, look.connected, look.total,
                                               look.handed, look.unacknowledged),
                      look.expected)
                << "at " << look.ms << " ms";
        }
        EXPECT_EQ(pace.takenWhole, c.taken_whole);
    }
}

namespace {

class UploadWatch : public ::testing::Test {
  protected:
    QdtProgressRecorder progress;
    void TearDown() override {
        zudiag_stop_signal_reset();
    }
};

} // namespace

TEST_F(UploadWatch, ShowsTheBytesAndStopsOnCancel) {
    zudiag_upload_watch watch{};
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 400), 0);
    // Sizes not known yet: the step's own line, and the bar does not go back.
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 5, 5, -1, -1), 0);
    // A kept report shows its own line.
    watch.progressText = "Sending report 1 of 2 kept from earlier runs";
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 2048, 1024), 0);
    EXPECT_FALSE(watch.cancelled);
    QdtProgressRecorder::cancelled = 1;
    EXPECT_NE(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 1000), 0);
    EXPECT_TRUE(watch.cancelled);
    // 88 % for the steps before the upload, 40 % of its 12 for the bytes sent;
    // nothing is shown once the player cancelled.
    EXPECT_EQ(QdtProgressRecorder::shown,
              (std::vector<QdtProgressRecorder::Shown>{
                  {92, "Uploading the report (400 bytes of 1000 bytes)"},
                  {92, "Uploading the report"},
                  {94, "Sending report 1 of 2 kept from earlier runs (1.0 KB of 2.0 KB)"}}));
}

TEST_F(UploadWatch, StopSignalStopsItLikeCancel) {
    zudiag_upload_watch watch{};
    EXPECT_EQ(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 400), 0);
    zudiag_stop_signals_install();
    raise(SIGHUP);
    EXPECT_EQ(zudiag_stop_signal(), SIGHUP);
    EXPECT_NE(zudiag_upload_xferinfo(&watch, 0, 0, 1000, 500), 0);
    EXPECT_TRUE(watch.cancelled);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

TEST(UploadWatchOutcome, TakenWithoutAnswerOnlyWhenTheServerTookItAll) {
    struct Case {
        long status;
        bool taken_whole;
        bool expected;
    } cases[] = {{0, true, true}, {0, false, false}, {200, true, false}, {503, true, false}};
    for (const Case &c : cases) {
        zudiag_upload_watch watch{};
        watch.pace.takenWhole = c.taken_whole;
        zudiag_upload_watch_ended(&watch, c.status == 0 ? CURLE_RECV_ERROR : CURLE_OK, c.status);
        const zudiag_upload_outcome outcome = zudiag_upload_outcome_of(watch);
        EXPECT_TRUE(outcome.attempted);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(zudiag_upload_taken_unanswered(outcome), c.expected) << c.status;
        EXPECT_EQ(watch.sockets.answered, c.status != 0);
    }
    // A transfer that never ran was taken by no one.
    zudiag_upload_watch never{};
    never.pace.takenWhole = true;
    EXPECT_FALSE(zudiag_upload_taken_unanswered(zudiag_upload_outcome_of(never)));
}

namespace {

// A connection over loopback whose receiver reads only when told to: with its
// small buffer, what it does not read stays unacknowledged at the sender.
struct Loopback {
    zudiag_fd_guard sender;
    zudiag_fd_guard receiver;

    Loopback() {
        zudiag_fd_guard listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 4096;
        setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener.fd, (struct sockaddr *)&address, sizeof address) != 0 ||
            listen(listener.fd, 1) != 0 ||
            getsockname(listener.fd, (struct sockaddr *)&address, &length) != 0) {
            return;
        }
        sender.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Room for a whole test body, so that sending it never blocks.
        int large = 512 * 1024;
        setsockopt(sender.fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        if (connect(sender.fd, (struct sockaddr *)&address, sizeof address) != 0) {
            return;
        }
        receiver.fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Reads what arrived, waiting up to wait_ms for the first bytes.
    std::string take(int wait_ms) {
        std::string got;
        char buffer[16384];
        struct pollfd p = {receiver.fd, POLLIN, 0};
        while (poll(&p, 1, got.empty() ? wait_ms : 100) > 0) {
            ssize_t n = read(receiver.fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, (size_t)n);
        }
        return got;
    }
};

int64_t now_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// A watch that hands body over the connection's sender, as libcurl would.
struct BodyOverLoopback {
    Loopback link;
    std::string body;
    zudiag_upload_watch watch{};

    explicit BodyOverLoopback(size_t size) : body(size, '\0') {
        for (size_t i = 0; i < size; i++) {
            body[i] = (char)('a' + i % 26);
        }
        watch.sockets.open[0] = link.sender.fd;
        watch.sockets.count = 1;
        watch.body = reinterpret_cast<const unsigned char *>(body.data());
        watch.bodySize = body.size();
    }

    // Calls the read callback until it stops handing bytes, sending what it
    // hands; returns its last result.
    size_t send_what_goes() {
        char buffer[65536];
        for (;;) {
            size_t n = zudiag_upload_read(buffer, 1, sizeof buffer, &watch);
            if (n == 0 || n == CURL_READFUNC_PAUSE || n == CURL_READFUNC_ABORT) {
                return n;
            }
            EXPECT_EQ(send(link.sender.fd, buffer, n, MSG_NOSIGNAL), (ssize_t)n);
        }
    }
};

} // namespace

TEST_F(UploadWatch, LastBytesWaitUntilTheRestIsAcknowledged) {
    BodyOverLoopback upload(60 * 1000);
    ASSERT_GE(upload.link.receiver.fd, 0);
    // Everything but the last bytes goes; the receiver does not read, so most
    // of it stays unacknowledged, and the last bytes wait, then the upload pauses.
    int64_t start = now_ms();
    EXPECT_EQ(upload.send_what_goes(), (size_t)CURL_READFUNC_PAUSE);
    EXPECT_GE(now_ms() - start, ZUDIAG_UPLOAD_COMMIT_WAIT_MS);
    EXPECT_EQ(upload.watch.bodyOffset, upload.body.size() - ZUDIAG_UPLOAD_HELD_BYTES);
    EXPECT_TRUE(upload.watch.waitingToCommit);
    EXPECT_FALSE(upload.watch.committed);

    // The progress callback does not resume it while bytes are unacknowledged...
    upload.watch.handle = curl_easy_init();
    ASSERT_NE(upload.watch.handle, nullptr);
    EXPECT_EQ(zudiag_upload_xferinfo(&upload.watch, 0, 0, (curl_off_t)upload.body.size(),
                                     (curl_off_t)upload.watch.bodyOffset),
              0);
    EXPECT_TRUE(upload.watch.waitingToCommit);
    // ...and does once the server took everything so far.
    std::string got = upload.link.take(2000);
    while (got.size() < upload.watch.bodyOffset) {
        std::string more = upload.link.take(2000);
        ASSERT_FALSE(more.empty());
        got += more;
    }
    EXPECT_EQ(zudiag_upload_xferinfo(&upload.watch, 0, 0, (curl_off_t)upload.body.size(),
                                     (curl_off_t)upload.watch.bodyOffset),
              0);
    EXPECT_FALSE(upload.watch.waitingToCommit);
    // Then the last bytes go: the commit point.
    EXPECT_EQ(upload.send_what_goes(), 0u);
    EXPECT_TRUE(upload.watch.committed);
    EXPECT_FALSE(upload.watch.commitUntold);
    got += upload.link.take(2000);
    EXPECT_EQ(got, upload.body);

    // Cancel after the commit point does not stop the upload; it ends once the
    // server acknowledged the whole body.
    QdtProgressRecorder::cancelled = 1;
    upload.watch.pace.connected = true;
    EXPECT_EQ(zudiag_upload_xferinfo(&upload.watch, 0, 0, (curl_off_t)upload.body.size(),
                                     (curl_off_t)upload.body.size()),
              1);
    EXPECT_TRUE(upload.watch.cancelledLate);
    EXPECT_FALSE(upload.watch.cancelled);
    EXPECT_TRUE(upload.watch.pace.takenWhole);
    curl_easy_cleanup(upload.watch.handle);
}

TEST_F(UploadWatch, LastBytesGoOnceAQueueThatKeepsDrainingIsAcknowledged) {
    // A slow link with a deep queue: the server takes 4 KiB every 100 ms, so
    // the rest is acknowledged bit by bit over more than a second. The read
    // callback waits as long as acknowledgements come, and the last bytes go
    // as soon as the last one came (a paused upload would resume only at
    // libcurl's next progress call, up to a second later).
    BodyOverLoopback upload(60 * 1000);
    ASSERT_GE(upload.link.receiver.fd, 0);
    std::string got;
    std::thread server([&] {
        char buffer[4096];
        int64_t deadline = now_ms() + 10 * kSecond;
        while (got.size() < upload.body.size() && now_ms() < deadline) {
            struct pollfd p = {upload.link.receiver.fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                ssize_t n = read(upload.link.receiver.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, (size_t)n);
            }
            struct timespec pause {
                0, 100 * 1000 * 1000
            };
            nanosleep(&pause, nullptr);
        }
    });
    int64_t start = now_ms();
    EXPECT_EQ(upload.send_what_goes(), 0u);
    int64_t waited = now_ms() - start;
    server.join();
    EXPECT_TRUE(upload.watch.committed);
    EXPECT_FALSE(upload.watch.waitingToCommit);
    EXPECT_EQ(got, upload.body);
    // The queue did take longer to drain than the wait without acknowledgement.
    EXPECT_GT(waited, ZUDIAG_UPLOAD_COMMIT_WAIT_MS);
}

TEST_F(UploadWatch, CancelBeforeTheCommitPointKeepsTheLastBytes) {
    // Cancel while the last bytes wait, at the look just before they would go
    // (a stop signal is read the same way), and in the progress callback.
    for (bool in_progress_callback : {false, true}) {
        SCOPED_TRACE(in_progress_callback ? "progress callback" : "read callback");
        QdtProgressRecorder::cancelled = 0;
        zudiag_progress_start(&QdtProgressRecorder::renderer,
                              QdtProgressRecorder::clock); // clears the last case's cancel
        BodyOverLoopback upload(60 * 1000);
        ASSERT_GE(upload.link.receiver.fd, 0);
        EXPECT_EQ(upload.send_what_goes(), (size_t)CURL_READFUNC_PAUSE);
        QdtProgressRecorder::cancelled = 1;
        if (in_progress_callback) {
            EXPECT_EQ(zudiag_upload_xferinfo(&upload.watch, 0, 0, (curl_off_t)upload.body.size(),
                                             (curl_off_t)upload.watch.bodyOffset),
                      1);
        } else {
            // Even with everything acknowledged.
            std::string got;
            while (got.size() < upload.watch.bodyOffset) {
                std::string more = upload.link.take(2000);
                ASSERT_FALSE(more.empty());
                got += more;
            }
            EXPECT_EQ(upload.send_what_goes(), (size_t)CURL_READFUNC_ABORT);
        }
        EXPECT_TRUE(upload.watch.cancelled);
        EXPECT_FALSE(upload.watch.committed);
        EXPECT_EQ(upload.watch.bodyOffset, upload.body.size() - ZUDIAG_UPLOAD_HELD_BYTES);
        EXPECT_TRUE(zudiag_upload_outcome_of(upload.watch).cancelled);
    }
}

TEST_F(UploadWatch, LastBytesGoAtOnceWhenNothingIsUnacknowledged) {
    // A link that acknowledges at once (the receiver reads), and one whose
    // queue cannot be told (no socket): neither waits.
    for (bool socket_known : {true, false}) {
        SCOPED_TRACE(socket_known ? "acknowledged" : "cannot be told");
        BodyOverLoopback upload(1000);
        ASSERT_GE(upload.link.receiver.fd, 0);
        if (!socket_known) {
            upload.watch.sockets.count = 0;
        }
        char buffer[65536];
        size_t first = zudiag_upload_read(buffer, 1, sizeof buffer, &upload.watch);
        ASSERT_EQ(first, 1000 - ZUDIAG_UPLOAD_HELD_BYTES);
        ASSERT_EQ(send(upload.link.sender.fd, buffer, first, MSG_NOSIGNAL), (ssize_t)first);
        EXPECT_EQ(upload.link.take(2000).size(), first);
        EXPECT_EQ(zudiag_upload_read(buffer, 1, sizeof buffer, &upload.watch),
                  ZUDIAG_UPLOAD_HELD_BYTES);
        EXPECT_EQ(std::string(buffer, ZUDIAG_UPLOAD_HELD_BYTES),
                  upload.body.substr(1000 - ZUDIAG_UPLOAD_HELD_BYTES));
        EXPECT_EQ(zudiag_upload_read(buffer, 1, sizeof buffer, &upload.watch), 0u);
        EXPECT_TRUE(upload.watch.committed);
        EXPECT_EQ(upload.watch.commitUntold, !socket_known);
    }
    // A body no longer than what is held back waits whole.
    BodyOverLoopback tiny(5);
    char buffer[64];
    EXPECT_EQ(zudiag_upload_read(buffer, 1, sizeof buffer, &tiny.watch), 5u);
    EXPECT_TRUE(tiny.watch.committed);
}
