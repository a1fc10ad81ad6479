/*
 * Creates a uniquely named folder on construction and deletes its whole tree on destruction,
 * reporting trouble at either end as a non-fatal GoogleTest failure.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

int remove_one(const char *path, const struct stat * /*st*/, int /*flag*/, struct FTW * /*ftw*/) {
    if (remove(path) != 0) {
        // A nonzero result stops the nftw walk and reaches the destructor's expectation.
        perror(path);
        return -1;
    }
    return 0;
}

} // namespace

TempDir::TempDir(const char *name) {
    std::string pattern = std::string("/tmp/qdt-") + name + "-XXXXXX";
    // mkdtemp fills in the X's in place, so path is taken from pattern afterwards.
    if (mkdtemp(&pattern[0]) != nullptr) {
        path = pattern;
    }
    EXPECT_FALSE(path.empty()) << "could not make " << pattern;
}

TempDir::~TempDir() {
    if (!path.empty()) {
        // FTW_DEPTH visits contents before their folder, which must be empty to be removed;
        // FTW_PHYS removes symbolic links without following them.
        EXPECT_EQ(nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS), 0)
            << "could not remove " << path;
    }
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            names.push_back(e->d_name);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}
