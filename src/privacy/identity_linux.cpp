// Who the player is, on Linux: the user entry of the real user id through
// the name service, the environment and the kernel's host name.
#include "privacy/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr size_t kEntryBufferSize = 16384;
constexpr size_t kHostNameSize = 256;

// An unset variable and an empty one both give "", which is what the login's fallbacks test for.
std::string environment(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

zudiag_identity zudiag_identity_read() {
    zudiag_identity identity;
    // The strings that entry points to lie in this buffer, so it must live until they are copied
    // into identity.
    std::vector<char> buffer(kEntryBufferSize);
    struct passwd entry {};
    struct passwd *found = nullptr;
    // A result of 0 with found still null means that the user id has no entry; an entry too large
    // for the buffer gives an error. Either way the environment must supply the login.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        identity.login = found->pw_name != nullptr ? found->pw_name : "";
        identity.fullName = zudiag_identity_full_name(found->pw_gecos, found->pw_name);
        identity.entryHome = found->pw_dir != nullptr ? found->pw_dir : "";
    }
    if (identity.login.empty()) {
        identity.login = environment("USER");
    }
    if (identity.login.empty()) {
        identity.login = environment("LOGNAME");
    }
    identity.home = environment("HOME");
    char host[kHostNameSize] = {0};
    // One byte less than the array, so that a name cut short still ends in a zero.
    if (gethostname(host, sizeof host - 1) == 0) {
        identity.kernelHost = host;
    }
    identity.hostnameEnv = environment("HOSTNAME");
    identity.computernameEnv = environment("COMPUTERNAME");
    return identity;
}
