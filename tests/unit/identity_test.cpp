// Who the player is: the full name in a GECOS field, and the identity read
// from this computer's user entry, environment and kernel.
#include "privacy/identity.h"
#include "support/env_guard.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

TEST(Identity, FullNameIsTheFirstGecosField) {
    struct Case {
        const char *gecos;
        const char *login;
        const char *name;
    } cases[] = {
        {"Zoe Quill,,,", "zquill", "Zoe Quill"},
        {"  Zoe Quill  ,Room 1,555-0100", "zquill", "Zoe Quill"},
        {"Zoe Quill", "zquill", "Zoe Quill"},
        {",,,", "zquill", ""},
        {"", "zquill", ""},
        {nullptr, "zquill", ""},
        // As finger reads it, & is the login with a capital.
        {"& Quill,,,", "zoe", "Zoe Quill"},
        {"&", nullptr, "&"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zudiag_identity_full_name(c.gecos, c.login), c.name)
            << (c.gecos != nullptr ? c.gecos : "(null)");
    }
}

TEST(Identity, ReadFromTheUserEntryTheEnvironmentAndTheKernel) {
    EnvGuard home("HOME", "/home/zoe.quill");
    EnvGuard hostname("HOSTNAME", "zoes-macbook.local");
    EnvGuard computername("COMPUTERNAME", nullptr);
    const zudiag_identity identity = zudiag_identity_read();
    const struct passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(identity.login, entry->pw_name);
    EXPECT_EQ(identity.fullName, zudiag_identity_full_name(entry->pw_gecos, entry->pw_name));
    EXPECT_EQ(identity.entryHome, entry->pw_dir);
    EXPECT_EQ(identity.home, "/home/zoe.quill");
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(identity.kernelHost, names.nodename);
    EXPECT_EQ(identity.hostnameEnv, "zoes-macbook.local");
    EXPECT_EQ(identity.computernameEnv, "");
}
