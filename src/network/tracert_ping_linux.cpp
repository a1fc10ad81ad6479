// Ping commands of Linux (iputils ping): one program for both families,
// "-6" selects IPv6, "-t" sets the hop limit and "-W" the reply wait in
// seconds ("-m" would set a packet mark there); a run's first echo request
// is icmp_seq=1.
#include "network/tracert_ping.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

const zudiag_tracert_ping_command kIpv4 = {"ping", nullptr, "-t", "-W", 0, 1};
const zudiag_tracert_ping_command kIpv6 = {"ping", "-6", "-t", "-W", 0, 1};

} // namespace

const zudiag_tracert_ping_command *zudiag_tracert_ping_command_for(int family) {
    return family == AF_INET6 ? &kIpv6 : &kIpv4;
}

char *const *zudiag_tracert_platform_environment() {
    return environ;
}
