// The scrubber's speed on log files, as one report scrubs them:
//   scrub_bench ROUNDS OUT_DIR FILE...
// Each round scrubs every file once on this one thread, with one set of
// pseudonyms for all of them, made for a made-up player (login zquill, Zoe
// Quill, home /home/zoe.quill, computer zoes-macbook); the best round
// counts. Prints the bytes, the time and the bytes per second, and writes
// the last round's output to OUT_DIR under the files' names, for
// bench/scrub_bench.sh to look into.
#include "privacy/scrubber.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROUNDS OUT_DIR FILE...\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const std::string out_dir = argv[2];
    std::vector<std::string> texts;
    size_t bytes = 0;
    for (int i = 3; i < argc; i++) {
        texts.push_back(read_file(argv[i]));
        bytes += texts.back().size();
    }
    zudiag_identity player;
    player.login = "zquill";
    player.fullName = "Zoe Quill";
    player.home = "/home/zoe.quill";
    player.kernelHost = "zoes-macbook";
    player.hostnameEnv = "zoes-macbook.local";

    double best = 0;
    std::vector<std::string> scrubbed(texts.size());
    size_t values = 0;
    for (int round = 0; round < rounds; round++) {
        zudiag_pseudonyms pseudonyms = zudiag_pseudonyms_for(player);
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < texts.size(); i++) {
            scrubbed[i] = zudiag_scrub(texts[i], &pseudonyms);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = round == 0 || seconds < best ? seconds : best;
        values = pseudonyms.entries.size() + zudiag_scrub_secret_count(pseudonyms);
    }
    for (size_t i = 0; i < texts.size(); i++) {
        std::ofstream(out_dir + "/" + base_name(argv[3 + i]), std::ios::binary) << scrubbed[i];
    }
    printf("%zu %.3f %.1f %zu\n", bytes, best, (double)bytes / best / 1e6, values);
    return 0;
}
