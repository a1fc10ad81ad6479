// Packs five 20 MiB log files into the 64 MiB report region and compares the
// time with `tar -czf` of the same files, in the same run.
//
//   archive_bench [rounds]     (default 3 rounds; the best time of each side counts)
#include "report/archive.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The five inputs come to 100 MiB while the region holds 64 MiB, so a run succeeds only if the
// writer compresses them to fit.
constexpr size_t BENCH_FILE_SIZE = 20u << 20;
constexpr int BENCH_FILE_COUNT = 5;
// Bytes left free at the front of the region. The same amount is taken off the capacity handed to
// the writer, so start plus capacity still ends at the region's last byte.
constexpr size_t BENCH_ROOM = 4096;
constexpr size_t BENCH_REGION = 64u << 20;

// Deterministic, log-like text: timestamps, levels, components, counters.
std::string make_log(size_t size, uint32_t seed) {
    static const char *const levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    static const char *const components[] = {"Renderer", "Network", "Audio",   "Patcher",
                                             "Input",    "World",   "Physics", "UI"};
    static const char *const messages[] = {
        "frame %u took %u.%u ms (gpu %u.%u ms)",
        "packet %u from 10.%u.%u.%u acknowledged after %u ms",
        "loaded asset textures/zone_%u/tile_%u.dds (%u KiB)",
        "player %u entered zone %u at (%u, %u)",
        "retrying request %u, attempt %u of 5",
        "voice channel %u: %u listeners, jitter %u ms",
    };
    // The three shifts below form a xorshift generator, which would stay at zero for good if it
    // ever held zero. Seeds 1 to 5, the ones used here, all give a nonzero start.
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::string text;
    // The loop stops at the first line that reaches size, and a line has at most 255 characters,
    // so the overshoot fits the reserve and the text never reallocates.
    text.reserve(size + 256);
    unsigned second = 0, milli = 0;
    char line[256], message[160];
    while (text.size() < size) {
        // Time moves on by 0 to 39 ms a line and carries into seconds: 990 + 25 gives 1015, which
        // becomes one more second and 15 ms.
        milli += next() % 40;
        second += milli / 1000;
        milli %= 1000;
        uint32_t m = next() % 6;
        // Six values go to every message although none of the formats uses more than five; printf
        // evaluates the surplus ones and ignores them.
        snprintf(message, sizeof message, messages[m], next() % 100000, next() % 100, next() % 10,
                 next() % 256, next() % 256, next() % 256);
        // The clock starts at 14:00:00 and the hour wraps at 24, so second 3661 prints as
        // 15:01:01.
        snprintf(line, sizeof line, "2024-03-05 %02u:%02u:%02u.%03u [%s] [%s] %s\n",
                 (14 + second / 3600) % 24, (second / 60) % 60, second % 60, milli,
                 levels[next() % 6], components[next() % 8], message);
        text += line;
    }
    // The cut may fall in the middle of the last line, so the final byte is overwritten to end the
    // text with a newline. This needs a size above zero.
    text.resize(size);
    text.back() = '\n';
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the inputs into dir, times both sides and prints the figures.
// Returns the exit status; dir is the caller's to remove.
int run_bench(const std::string &dir, int rounds) {
    // The files on disk for tar, and the same texts as the plan's log members.
    std::vector<std::string> texts;
    std::vector<std::string> names;
    for (int i = 0; i < BENCH_FILE_COUNT; i++) {
        std::string name = "game" + std::to_string(i) + ".log";
        std::string text = make_log(BENCH_FILE_SIZE, (uint32_t)i + 1);
        FILE *out = fopen((dir + "/" + name).c_str(), "wb");
        if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size()) {
            perror("write");
            return 1;
        }
        fclose(out);
        texts.push_back(text);
        names.push_back(name);
    }
    std::vector<std::string> member_names;
    for (const auto &name : names) {
        member_names.push_back("game_logs/" + name);
    }
    // Members hold raw pointers into member_names and texts. Both vectors must be complete before
    // this point and stay unchanged until the last round, since growing one could move its
    // strings.
    std::vector<zudiag_archive_member> members;
    for (size_t i = 0; i < names.size(); i++) {
        members.push_back(
            {member_names[i].c_str(), texts[i].data(), texts[i].size(), 1709647629, true, false});
    }

    // Allocated once and zero-filled here, so neither the allocation nor the first touch of its
    // pages falls into a timed section.
    std::vector<unsigned char> region(BENCH_REGION);
    // Far above any real round, so the first round replaces both values.
    double best_archive = 1e9, best_tar = 1e9;
    size_t archive_size = 0, tar_size = 0;
    const std::string tar_out = dir + "/out.tar.gz";
    for (int round = 0; round < rounds; round++) {
        auto start = std::chrono::steady_clock::now();
        zudiag_archive_written written;
        int packed =
            zudiag_archive_write_members(region.data() + BENCH_ROOM, BENCH_REGION - BENCH_ROOM,
                                         members.data(), members.size(), false, &written);
        double elapsed = seconds_since(start);
        if (packed != 0) {
            fprintf(stderr, "archive_bench: packing failed (%s)\n", written.reason);
            return 1;
        }
        const size_t used = written.length;
        // elapsed is reused for tar below, so the archive's time is kept for this round's line.
        const double archive_elapsed = elapsed;
        best_archive = elapsed < best_archive ? elapsed : best_archive;
        archive_size = used;

        // Changing into dir first lets tar store bare file names. Each round overwrites the same
        // output file.
        std::string command = "cd '" + dir + "' && tar -czf '" + tar_out + "'";
        for (const auto &name : names) {
            command += " '" + name + "'";
        }
        // This time includes starting the shell and tar as well as file access, whereas the
        // archive side gets its input from memory.
        start = std::chrono::steady_clock::now();
        int status = system(command.c_str());
        elapsed = seconds_since(start);
        // system() returns a wait status, not an exit code: tar ending with 2 is printed as 512.
        if (status != 0) {
            fprintf(stderr, "archive_bench: tar failed (%d)\n", status);
            return 1;
        }
        best_tar = elapsed < best_tar ? elapsed : best_tar;
        FILE *in = fopen(tar_out.c_str(), "rb");
        if (in != nullptr) {
            fseek(in, 0, SEEK_END);
            tar_size = (size_t)ftell(in);
            fclose(in);
        }
        printf("round %d: archive %.3f s, tar -czf %.3f s\n", round + 1, archive_elapsed, elapsed);
    }

    double input_mib = (double)(BENCH_FILE_SIZE * BENCH_FILE_COUNT) / (1 << 20);
    printf("input: %d files, %.0f MiB of log text\n", BENCH_FILE_COUNT, input_mib);
    printf("archive writer: %.3f s (%.1f MiB/s), %zu bytes\n", best_archive,
           input_mib / best_archive, archive_size);
    printf("tar -czf:       %.3f s (%.1f MiB/s), %zu bytes\n", best_tar, input_mib / best_tar,
           tar_size);
    printf("ratio archive/tar: %.2f (below 1 is faster than tar -czf)\n", best_archive / best_tar);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is not a number, so such an argument leads to one round, not to
    // the default three.
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1) {
        rounds = 1;
    }
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_pattern[] = "/tmp/qdt-archive-bench-XXXXXX";
    if (mkdtemp(dir_pattern) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_pattern;
    // The inputs take 100 MiB: they go whether the run succeeded or not.
    int status = run_bench(dir, rounds);
    // A failed removal is only reported; the exit status stays that of the benchmark.
    std::string cleanup = "rm -rf '" + dir + "'";
    if (system(cleanup.c_str()) != 0) {
        fprintf(stderr, "archive_bench: could not remove %s\n", dir.c_str());
    }
    return status;
}
