// A temporary folder for one scope, removed with everything in it at the end,
// also when an assertion ends the test early.
#pragma once

#include <string>
#include <vector>

struct TempDir {
    std::string path; // empty when the folder could not be made
    // Makes /tmp/qdt-<name>-XXXXXX.
    explicit TempDir(const char *name);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // The names in the folder, "." and ".." aside, sorted.
    std::vector<std::string> entries() const;
};
