#!/bin/sh
# Runs a test that may start the local HTTPS services on the build's port:
#   tests/lib/own_network.sh PORT COMMAND [ARGS...]
# A loopback build has its servers compiled in as localhost:PORT, so two such
# tests on one network stack would fight over PORT. Where network namespaces
# can be made (root), the command runs in one of its own, with loopback up
# (127.0.0.1 and ::1) and the machine's ping_group_range; the kernel removes
# it when its last process ends. PORT is then the test's own, and any number
# of such tests run at once. Elsewhere, or with QDT_OWN_NETWORK=off, the
# command runs on this machine's network holding an exclusive lock on
# ${TMPDIR:-/tmp}/qdt-test-port-PORT.lock for its whole life, so that the
# tests of every build on that port take turns.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 PORT COMMAND [ARGS...]" >&2
    exit 2
fi
port="$1"
shift
if [ "${QDT_OWN_NETWORK:-auto}" != off ] && unshare --net -- true 2>/dev/null; then
    range="$(cat /proc/sys/net/ipv4/ping_group_range)"
    # unshare and both shells exec: the test keeps the pid that CTest started.
    exec unshare --net -- /bin/sh -ec '
        ip link set lo up
        echo "$1" > /proc/sys/net/ipv4/ping_group_range
        shift
        exec "$@"' own_network.sh "$range" "$@"
fi
lock="${TMPDIR:-/tmp}/qdt-test-port-$port.lock"
(umask 0 && : >>"$lock") 2>/dev/null || true
# Descriptor 9 holds the lock through exec; Python does not pass it on to the
# processes that the test starts.
exec 9<"$lock"
if ! flock -n 9; then
    echo "own_network.sh: waiting for port $port, which another test holds" >&2
    flock 9
fi
exec "$@"
