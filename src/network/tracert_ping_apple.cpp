// Ping commands of macOS: "ping" takes the hop limit with "-m" and the reply
// wait in milliseconds with "-W"; "ping6" takes the hop limit with "-h" and
// has no wait option. A run's first echo request is icmp_seq=0.
#include "network/tracert_ping.h"

#include <crt_externs.h>
#include <sys/socket.h>

namespace {

const zudiag_tracert_ping_command kIpv4 = {"ping", nullptr, "-m", "-W", 1, 0};
const zudiag_tracert_ping_command kIpv6 = {"ping6", nullptr, "-h", nullptr, 0, 0};

} // namespace

const zudiag_tracert_ping_command *zudiag_tracert_ping_command_for(int family) {
    return family == AF_INET6 ? &kIpv6 : &kIpv4;
}

// The environment of a program on macOS is reached through _NSGetEnviron
// (environ is not there for libraries).
char *const *zudiag_tracert_platform_environment() {
    return *_NSGetEnviron();
}
