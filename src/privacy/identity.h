// Who the player is, as their computer names them: the values that the
// scrubber (privacy/scrubber.h) replaces with pseudonyms before anything
// leaves the computer.
#pragma once

#include <string>

struct zudiag_identity {
    std::string login;           // the user entry's name (else USER, else LOGNAME)
    std::string fullName;        // the user entry's full name (zudiag_identity_full_name)
    std::string home;            // HOME
    std::string entryHome;       // the user entry's home folder
    std::string kernelHost;      // the kernel's host name
    std::string hostnameEnv;     // HOSTNAME
    std::string computernameEnv; // COMPUTERNAME
};

// The full name in a user entry's GECOS field: its first field (the text
// before the first comma) without the spaces around it, "" when there is
// none. An "&" in it stands for the login with its first letter in capitals,
// as finger reads it.
std::string zudiag_identity_full_name(const char *gecos, const char *login);

// The running user's identity (platform layer, identity_linux.cpp): the user
// entry of the real user id, HOME, the kernel's host name, HOSTNAME and
// COMPUTERNAME. A value that cannot be had is "".
zudiag_identity zudiag_identity_read();
