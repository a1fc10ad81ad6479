// Sets or unsets an environment variable for one scope and restores it after.
#pragma once

#include <cstdlib>
#include <string>

struct EnvGuard {
    std::string name;
    // Tells a variable that was set but empty from one that was not set: old is empty in both
    // cases.
    bool had = false;
    std::string old;
    EnvGuard(const char *n, const char *value) : name(n) {
        const char *current = getenv(n);
        had = current != nullptr;
        if (had) {
            // Copied at once, since the setenv or unsetenv below may invalidate the pointer from
            // getenv.
            old = current;
        }
        if (value != nullptr) {
            setenv(n, value, 1);
        } else {
            unsetenv(n);
        }
    }
    ~EnvGuard() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
};
