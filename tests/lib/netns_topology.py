"""A small routed network inside Linux network namespaces, for traceroute tests.

    from netns_topology import Topology, entered_topology, skip_reason

    reason = skip_reason()          # None when namespaces can be built here
    with Topology(routers=3) as topo:
        topo.run(topo.client, ["ping", "-n", "-c", "1", topo.destination_ipv4])
        topo.sh(topo.destination, "ip addr add 10.79.0.1/32 dev lo")
        topo.set_router_silent(2)        # router 2 sends no time-exceeded
        undo = topo.set_router_unreachable(2, ["10.79.3.1"])  # r2 rejects what goes there
        topo.set_destination_silent()    # destination ignores echo requests
        topo.set_router_loss(2, 15)      # r2 drops 15 % of what it forwards
        topo.set_router_rate_limit(3)    # r3 answers 1 ICMP error a second after 6
        topo.shape_link(5, 10000, 500000)  # r5 -> r6 at 10 Mbit/s, 500 kB of queue
        topo.add_sink(6, "10.82.0.0/24")   # r6 drops what goes there, silently
        burst = topo.start_burst_source(topo.client, "10.82.0.1", 12000000, 1.5, 5.0)
        burst.stop()                     # (also stopped when the topology goes)
        topo.link_local(topo.routers[0], "left")  # r1's fe80:: address on the client's link
        side = topo.add_side_destination(2, "10.81.0.0/24", "fd00:81::/64")
        topo.set_namespace_file(topo.client, "resolv.conf", "nameserver 127.0.0.1\n")
        send_loopback_port_to(topo.client, 47443, topo.destination_ipv4)  # localhost:47443 there

    # In a unittest case: built now, removed with the case's (or the class's) clean-ups.
    self.topo = entered_topology(self.addCleanup)

Shape: a chain of namespaces

    client -- r1 -- r2 -- ... -- rN -- destination

joined by veth pairs. Link k (k = 0 .. N) joins node k and node k + 1 of the
chain (node 0 is the client, node N + 1 the destination). On link k the left
node has 10.77.k.1/24 and fd00:77:k::1/64, the right node 10.77.k.2/24 and
fd00:77:k::2/64. These addresses exist only inside the namespaces, so nothing
sent to them can leave the machine. The client's default routes point at r1,
every router forwards both families (default route towards the destination,
routes for the client-side links back), and the destination's default routes
point at rN.

Seen from the client, hop j (1 .. N) is router j answering from its
client-side address 10.77.(j-1).2 / fd00:77:(j-1)::2, and hop N + 1 is the
destination at 10.77.N.2 / fd00:77:N::2; `hops_ipv4` / `hops_ipv6` list them in
hop order (destination last).

Settings made inside every namespace (never on the host): loopback up,
IPv6 duplicate address detection off (addresses are also added "nodad", so they
are usable at once), ICMP and ICMPv6 error rate limits off (repeated probes of
one router are always answered), forwarding on in the routers.

A side destination (`add_side_destination(j, ipv4_prefix, ipv6_prefix)`) is
one more namespace on a link of its own from router j, 10.78.j.2/24 and
fd00:78:j::2/64 (router j has .1 and ::1 there): it is j + 1 hops from the
client. Router j routes the given prefixes to it; addresses of those prefixes
put on its loopback are targets beside the chain, at a distance of their own.

`set_namespace_file(namespace, name, text)` writes /etc/netns/<namespace>/<name>,
which `ip netns exec` puts over /etc/<name> for the programs it starts there
(resolv.conf, hosts); the folder goes with the topology.

`send_loopback_port_to(namespace, port, address)` sends the TCP connections
that programs in namespace open to 127.0.0.1:port on to address:port (a
test build's "localhost:PORT" then reaches services in another namespace);
it works on any named namespace, also one that is not a topology's.

A slow link is made with `tc` in the router concerned (this kernel has no
netem): `shape_link(j, kbit, queue_bytes)` puts an htb class of that rate with
a bfifo queue of that many bytes on router j's link toward router j + 1
(with device="left", toward router j - 1), so
what comes faster than the rate waits in the queue (a full queue delays by
queue_bytes * 8 / rate) and what does not fit is dropped. Cross traffic comes
from `start_burst_source(namespace, target, bits_per_second, on_seconds,
period_seconds)`: a small Python sender in the namespace that sends UDP at
that rate for on_seconds at the start of every period, to a sink
(`add_sink(j, prefix)`: router j drops what goes to the prefix, without an
answer), for at most max_seconds; `stop()` ends and reaps it, and the
topology stops every source it started before its namespaces go.

Silence is made with nftables tables inside the namespace concerned:
`set_router_silent(j)` drops router j's outgoing ICMP/ICMPv6 time-exceeded
messages (it still forwards), `set_destination_silent()` drops echo requests
arriving at the destination (it never answers). Both take `silent=False` to
undo it.

Names are unique per process and topology ("qdtns-<pid>-<n>-c", "-r1", ...,
"-d"), so tests of several people can run at once. Every namespace created is
deleted when the `with` block ends, also on an exception, and SIGTERM, SIGHUP
and SIGINT received inside the block are turned into an exception
(`TopologyInterrupted`, a KeyboardInterrupt) so the clean-up still runs; an
atexit hook covers an interpreter exit that skipped the block's end. Processes
still running inside the namespaces (started by the test there) are killed
before the namespaces go. Namespaces of this naming scheme left by a process
that no longer exists (killed with SIGKILL, say) are removed when the next
topology is built, with their /etc/netns folders.

Needs root, `ip` (iproute2) and `nft` (nftables); `skip_reason()` says why a
topology cannot be built here, for a test to skip with that message.
"""
import atexit
import ctypes
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

_PREFIX = "qdtns-"
_STALE = re.compile(r"^qdtns-(\d+)-\d+-")
_counter = [0]
_live = []  # topologies not yet cleaned up, for the atexit hook


_CLONE_NEWNET = 0x40000000


def in_namespace(namespace, action):
    """Calls action() with this thread in namespace's network namespace (so a
    process it starts lives there), and returns its result."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join("/var/run/netns", namespace), os.O_RDONLY)
        try:
            if libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + namespace)
        finally:
            os.close(target)
        try:
            return action()
        finally:
            if libc.setns(own, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)


def send_loopback_port_to(namespace, port, address):
    """In namespace, TCP connections to 127.0.0.1:port go to address:port
    instead: nftables rewrites their destination on the output hook and
    masquerades them on the way out, so that the answers come back to the
    program's socket; route_localnet lets those packets leave loopback."""
    _cmd(["ip", "netns", "exec", namespace, "/bin/sh", "-ec",
          "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet"])
    _cmd(["ip", "netns", "exec", namespace, "nft", "-f", "-"], input_text=(
        "table ip qdt_loopback_port {\n"
        "  chain output {\n"
        "    type nat hook output priority -100; policy accept;\n"
        "    ip daddr 127.0.0.1 tcp dport %d dnat to %s\n"
        "  }\n"
        "  chain postrouting {\n"
        "    type nat hook postrouting priority 100; policy accept;\n"
        "    ip daddr %s masquerade\n"
        "  }\n"
        "}\n" % (int(port), address, address)))


# The traceroute collector program (tests/netns/tracert_collect.cpp).
COLLECT = os.environ.get("QDT_TRACERT_COLLECT", "")

# The ping_group_range that makes a namespace's programs measure with ICMP
# sockets ("socket": every group may open them) or with the ping command
# ("ping": no group may).
PING_GROUP_RANGES = {"socket": "0 2147483647", "ping": "1 0"}


def run_collector(case, topo, targets, options=(), timeout=120, env=None):
    """Runs the collector in topo's client namespace with options, on a
    document whose game servers are targets; fails case unless the program
    ends with 0; returns its report ("rc", "result", "log", "seconds")."""
    document = {"GameServers": [{"ip": target} for target in targets]}
    with tempfile.TemporaryDirectory() as tmp:
        result_path = os.path.join(tmp, "result.json")
        proc = topo.run(topo.client, [COLLECT] + list(options) +
                        [json.dumps(document), result_path], timeout=timeout, env=env)
        case.assertEqual(0, proc.returncode, proc.stdout.decode(errors="replace") +
                         proc.stderr.decode(errors="replace"))
        with open(result_path, encoding="utf-8") as f:
            return json.load(f)


class TopologyInterrupted(KeyboardInterrupt):
    """A termination signal arrived while a topology existed."""


class TopologyError(RuntimeError):
    """A command that builds or changes the topology failed."""


def _cmd(args, input_text=None, timeout=30, check=True):
    proc = subprocess.run(
        args,
        input=input_text,
        stdin=None if input_text is not None else subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise TopologyError("%s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                    proc.stderr.strip()))
    return proc


_reason_cache = []


def skip_reason():
    """Returns None when topologies can be built here, else the reason why not."""
    if _reason_cache:
        return _reason_cache[0]
    reason = None
    if os.geteuid() != 0:
        reason = "network namespace tests need root"
    elif not shutil.which("ip"):
        reason = "network namespace tests need iproute2 (ip)"
    elif not shutil.which("nft"):
        reason = "network namespace tests need nftables (nft)"
    else:
        name = "%s%d-probe" % (_PREFIX, os.getpid())
        try:
            proc = _cmd(["ip", "netns", "add", name], check=False)
            if proc.returncode != 0:
                reason = "cannot create a network namespace: " + proc.stderr.strip()
        finally:
            _cmd(["ip", "netns", "del", name], check=False)
    _reason_cache.append(reason)
    return reason


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _list_namespaces():
    proc = _cmd(["ip", "netns", "list"], check=False)
    names = []
    for line in proc.stdout.splitlines():
        fields = line.split()
        if fields:
            names.append(fields[0])
    return names


_NETNS_ETC = "/etc/netns"


def _remove_namespace(name):
    pids = _cmd(["ip", "netns", "pids", name], check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ValueError, ProcessLookupError):
            pass
    _cmd(["ip", "netns", "del", name], check=False)
    shutil.rmtree(os.path.join(_NETNS_ETC, name), ignore_errors=True)


def remove_stale_namespaces():
    """Deletes namespaces of this naming scheme whose creating process is gone."""
    names = set(_list_namespaces())
    if os.path.isdir(_NETNS_ETC):
        names.update(os.listdir(_NETNS_ETC))
    for name in names:
        match = _STALE.match(name)
        if match and not _pid_alive(int(match.group(1))):
            _remove_namespace(name)


class Topology:
    """Client, `routers` routers and a destination in a chain of namespaces.

    Attributes after entering: `client`, `routers` (list of names, router j is
    routers[j - 1]), `destination`, `namespaces` (all, in chain order),
    `destination_ipv4`, `destination_ipv6`, `hops_ipv4`, `hops_ipv6`.
    """

    def __init__(self, routers=3):
        if routers < 1:
            raise ValueError("at least one router")
        _counter[0] += 1
        base = "%s%d-%d-" % (_PREFIX, os.getpid(), _counter[0])
        self.client = base + "c"
        self.routers = [base + "r%d" % (j + 1) for j in range(routers)]
        self.destination = base + "d"
        self.namespaces = [self.client] + self.routers + [self.destination]
        n = routers
        self.destination_ipv4 = "10.77.%d.2" % n
        # Address texts in the canonical form that ping and getnameinfo print.
        self.destination_ipv6 = str(ipaddress.IPv6Address("fd00:77:%d::2" % n))
        self.hops_ipv4 = ["10.77.%d.2" % k for k in range(n + 1)]
        self.hops_ipv6 = [str(ipaddress.IPv6Address("fd00:77:%d::2" % k)) for k in range(n + 1)]
        self._created = []
        self._old_handlers = {}
        self._silent = set()
        self._sources = []  # burst sources still running

    # ---- running things ----------------------------------------------------

    @staticmethod
    def exec_prefix(namespace):
        """Argument prefix that runs a command inside namespace."""
        return ["ip", "netns", "exec", namespace]

    def run(self, namespace, args, timeout=60, **kwargs):
        """subprocess.run of args inside namespace (bytes output captured)."""
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run(self.exec_prefix(namespace) + list(args), timeout=timeout,
                              **kwargs)

    def sh(self, namespace, script):
        """Runs a shell script (sh -e) inside namespace; TopologyError when it fails."""
        _cmd(self.exec_prefix(namespace) + ["/bin/sh", "-ec", script])

    def set_driver(self, namespace, driver):
        """Programs in namespace measure with ICMP sockets ("socket") or with
        the ping command ("ping")."""
        self.sh(namespace, "echo '%s' > /proc/sys/net/ipv4/ping_group_range"
                % PING_GROUP_RANGES[driver])

    def link_local(self, namespace, device):
        """The IPv6 link-local address (without prefix length) of device in namespace."""
        proc = _cmd(self.exec_prefix(namespace) + ["ip", "-6", "-o", "addr", "show", "dev", device,
                                                   "scope", "link"])
        return proc.stdout.split()[3].split("/")[0]

    def set_namespace_file(self, namespace, name, text):
        """Writes /etc/netns/<namespace>/<name>: what programs started in
        namespace by `ip netns exec` see as /etc/<name>. Returns its path."""
        folder = os.path.join(_NETNS_ETC, namespace)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def add_side_destination(self, j, ipv4_prefix, ipv6_prefix=None):
        """A destination namespace on a link of its own from router j (1-based),
        j + 1 hops from the client; router j routes the prefixes to it. Returns
        its name; it goes with the topology."""
        router = self.routers[j - 1]
        side = self.routers[0][:-2] + "s%d" % j
        _cmd(["ip", "netns", "add", side])
        self._created.append(side)
        self.sh(side, "\n".join([
            "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad",
            "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad",
            "echo 0 > /proc/sys/net/ipv4/icmp_ratelimit",
            "echo 0 > /proc/sys/net/ipv6/icmp/ratelimit",
            "ip link set lo up"]))
        _cmd(["ip", "-n", router, "link", "add", "side", "type", "veth", "peer", "name", "left",
              "netns", side])
        self.sh(router, "\n".join(
            ["ip addr add 10.78.%d.1/24 dev side" % j,
             "ip -6 addr add fd00:78:%d::1/64 dev side nodad" % j,
             "ip link set side up",
             "ip route add %s via 10.78.%d.2" % (ipv4_prefix, j)] +
            (["ip -6 route add %s via fd00:78:%d::2" % (ipv6_prefix, j)] if ipv6_prefix else [])))
        self.sh(side, "\n".join([
            "ip addr add 10.78.%d.2/24 dev left" % j,
            "ip -6 addr add fd00:78:%d::2/64 dev left nodad" % j,
            "ip link set left up",
            "ip route add default via 10.78.%d.1" % j,
            "ip -6 route add default via fd00:78:%d::1" % j]))
        self._wait_links(side, ["left"])
        return side

    # ---- silence -----------------------------------------------------------

    def _set_table(self, namespace, key, chain, silent):
        if silent and key not in self._silent:
            _cmd(self.exec_prefix(namespace) + ["nft", "-f", "-"], input_text=(
                "table inet qdt_silent {\n"
                "  chain c {\n"
                "    %s\n"
                "  }\n"
                "}\n" % chain))
            self._silent.add(key)
        elif not silent and key in self._silent:
            _cmd(self.exec_prefix(namespace) + ["nft", "delete", "table", "inet", "qdt_silent"])
            self._silent.discard(key)

    def set_router_silent(self, j, silent=True):
        """Router j (1-based) stops (or resumes) sending time-exceeded messages."""
        self._set_table(self.routers[j - 1], ("router", j),
                        "type filter hook output priority 0; policy accept;\n"
                        "    icmp type time-exceeded drop\n"
                        "    icmpv6 type time-exceeded drop", silent)

    def set_router_unreachable(self, j, ipv4=(), ipv6=(), how="reject"):
        """Router j (1-based) answers the probes it would forward to these
        addresses with a destination-unreachable message: how="reject" by an
        nftables rule on its forward path (host unreachable; ICMPv6
        administratively prohibited), which comes after its hop-limit check,
        so a probe that expires there still gets time exceeded; how="route"
        by "unreachable" (IPv4) and "prohibit" (IPv6) routes, which come
        before it. Returns the function that undoes it."""
        router = self.routers[j - 1]
        if how == "reject":
            table = "qdt_reject_%d" % j
            rules = (["ip daddr %s reject with icmp type host-unreachable" % a for a in ipv4] +
                     ["ip6 daddr %s reject with icmpv6 type admin-prohibited" % a
                      for a in ipv6])
            _cmd(self.exec_prefix(router) + ["nft", "-f", "-"], input_text=(
                "table inet %s {\n  chain c {\n"
                "    type filter hook forward priority 0; policy accept;\n"
                "    %s\n  }\n}\n" % (table, "\n    ".join(rules))))
            return lambda: _cmd(self.exec_prefix(router) + ["nft", "delete", "table", "inet",
                                                            table])
        routes = (["ip route add unreachable %s/32" % a for a in ipv4] +
                  ["ip -6 route add prohibit %s/128" % a for a in ipv6])
        self.sh(router, "\n".join(routes))
        return lambda: self.sh(router, "\n".join(r.replace(" add ", " del ") for r in routes))

    def set_router_loss(self, j, percent, toward=None):
        """Router j (1-based) drops about percent % of what it forwards, both
        ways and both families (nftables numgen in its forward chain): real
        loss for everything behind it, while its own answers are not lost.
        toward (IPv4 prefixes): only what it forwards to those. Returns the
        function that undoes it."""
        router = self.routers[j - 1]
        table = "qdt_loss_%d" % j
        match = "ip daddr { %s } " % ", ".join(toward) if toward else ""
        _cmd(self.exec_prefix(router) + ["nft", "-f", "-"], input_text=(
            "table inet %s {\n  chain c {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    %snumgen random mod 100 < %d drop\n  }\n}\n" % (table, match, int(percent))))
        return lambda: _cmd(self.exec_prefix(router) + ["nft", "delete", "table", "inet", table])

    def set_router_rate_limit(self, j, millis=1000):
        """Router j (1-based) keeps Linux's ICMP error rate limit (a burst of 6,
        then one error per millis ms for each prober), both families."""
        self.sh(self.routers[j - 1], "echo %d > /proc/sys/net/ipv4/icmp_ratelimit\n"
                                     "echo %d > /proc/sys/net/ipv6/icmp/ratelimit"
                % (millis, millis))

    def set_destination_silent(self, silent=True):
        """The destination stops (or resumes) answering echo requests."""
        self._set_table(self.destination, ("destination",),
                        "type filter hook input priority 0; policy accept;\n"
                        "    icmp type echo-request drop\n"
                        "    icmpv6 type echo-request drop", silent)

    # ---- slow links and cross traffic -------------------------------------

    def shape_link(self, j, kbit, queue_bytes, device="right"):
        """Router j's (1-based) link toward router j + 1 (device "left": toward
        router j - 1) carries at most kbit kbit/s out of router j; what comes
        faster waits in a bfifo queue of queue_bytes and beyond it is dropped.
        Returns the function that undoes it."""
        router = self.routers[j - 1]
        self.sh(router, "\n".join([
            "tc qdisc add dev %s root handle 1: htb default 10" % device,
            "tc class add dev %s parent 1: classid 1:10 htb rate %dkbit ceil %dkbit"
            % (device, kbit, kbit),
            "tc qdisc add dev %s parent 1:10 handle 10: bfifo limit %d" % (device, queue_bytes)]))
        return lambda: self.sh(router, "tc qdisc del dev %s root" % device)

    def link_drops(self, j):
        """Packets the queue of router j's shaped link has dropped so far."""
        proc = _cmd(self.exec_prefix(self.routers[j - 1]) +
                    ["tc", "-s", "qdisc", "show", "dev", "right"])
        found = re.findall(r"dropped (\d+)", proc.stdout)
        return sum(int(n) for n in found)

    def add_sink(self, j, prefix):
        """Router j (1-based) drops what it would forward to prefix, without
        an answer (a blackhole route)."""
        self.sh(self.routers[j - 1], "ip route add blackhole %s" % prefix)

    def start_burst_source(self, namespace, target, bits_per_second, on_seconds, period_seconds,
                           max_seconds=120, port=9, payload=1200):
        """Starts a UDP sender in namespace: bits_per_second (counting each
        datagram's IP and UDP headers) to target:port for on_seconds at the
        start of every period_seconds, for at most max_seconds. Returns it;
        its stop() ends and reaps it."""
        source = _BurstSource(self, namespace, [target, str(port), str(bits_per_second),
                                                str(on_seconds), str(period_seconds),
                                                str(max_seconds), str(payload)])
        self._sources.append(source)
        return source

    # ---- building and removing --------------------------------------------

    def _build(self):
        remove_stale_namespaces()
        for name in self.namespaces:
            _cmd(["ip", "netns", "add", name])
            self._created.append(name)
        last = len(self.namespaces) - 1
        for index, name in enumerate(self.namespaces):
            lines = [
                "echo 0 > /proc/sys/net/ipv6/conf/all/accept_dad",
                "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad",
                "echo 0 > /proc/sys/net/ipv4/icmp_ratelimit",
                "echo 0 > /proc/sys/net/ipv6/icmp/ratelimit",
                "ip link set lo up",
            ]
            if 0 < index < last:
                lines += [
                    "echo 1 > /proc/sys/net/ipv4/ip_forward",
                    "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding",
                ]
            self.sh(name, "\n".join(lines))
        for k in range(last):
            _cmd(["ip", "-n", self.namespaces[k], "link", "add", "right", "type", "veth", "peer",
                  "name", "left", "netns", self.namespaces[k + 1]])
        for index, name in enumerate(self.namespaces):
            lines = []
            if index > 0:  # link index - 1, this node on its right end
                k = index - 1
                lines += [
                    "ip addr add 10.77.%d.2/24 dev left" % k,
                    "ip -6 addr add fd00:77:%d::2/64 dev left nodad" % k,
                    "ip link set left up",
                ]
            if index < last:  # link index, this node on its left end
                k = index
                lines += [
                    "ip addr add 10.77.%d.1/24 dev right" % k,
                    "ip -6 addr add fd00:77:%d::1/64 dev right nodad" % k,
                    "ip link set right up",
                ]
            if index < last:
                lines += [
                    "ip route add default via 10.77.%d.2" % index,
                    "ip -6 route add default via fd00:77:%d::2" % index,
                ]
            else:
                lines += [
                    "ip route add default via 10.77.%d.1" % (index - 1),
                    "ip -6 route add default via fd00:77:%d::1" % (index - 1),
                ]
            for k in range(0, index - 1):  # links behind the client-side neighbour
                lines += [
                    "ip route add 10.77.%d.0/24 via 10.77.%d.1" % (k, index - 1),
                    "ip -6 route add fd00:77:%d::/64 via fd00:77:%d::1" % (k, index - 1),
                ]
            self.sh(name, "\n".join(lines))
        self._wait_ready()

    def _wait_ready(self):
        # A veth end reports its carrier a moment after both ends are up, and
        # IPv6 gives it a link-local address only then; wait for that, so the
        # first probe of a test is not lost.
        for index, name in enumerate(self.namespaces):
            devices = ([] if index == 0 else ["left"]) + \
                      ([] if index == len(self.namespaces) - 1 else ["right"])
            self._wait_links(name, devices)

    def _wait_links(self, name, devices):
        checks = " && ".join(
            "ip -o link show dev %s | grep -q 'state UP'"
            " && ip -6 -o addr show dev %s scope link | grep -q fe80" % (d, d)
            for d in devices)
        script = ("i=0\n"
                  "while ! { %s && [ -z \"$(ip -6 addr show tentative)\" ]; }; do\n"
                  "  i=$((i+1)); [ $i -lt 200 ] || exit 1; sleep 0.05\n"
                  "done\n" % checks)
        try:
            self.sh(name, script)
        except TopologyError:
            raise TopologyError("links of %s did not come up" % name)

    def cleanup(self):
        """Deletes every namespace this topology created (idempotent)."""
        while self._sources:
            self._sources.pop().stop()
        while self._created:
            _remove_namespace(self._created.pop())
        if self in _live:
            _live.remove(self)

    def _on_signal(self, signum, frame):
        raise TopologyInterrupted("signal %d while a network topology existed" % signum)

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        _live.append(self)
        try:
            self._build()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.cleanup()
        finally:
            for sig, handler in self._old_handlers.items():
                signal.signal(sig, handler)
            self._old_handlers = {}
        return False


# The burst sender: sends on its own clock, a few datagrams at a time, so that
# the rate holds over each burst without a busy loop.
_BURST_SENDER = r'''
import socket, sys, time
target, port, rate, on, period, limit, size = sys.argv[1:8]
port, rate, on, period, limit, size = (int(port), float(rate), float(on), float(period),
                                       float(limit), int(size))
spacing = (size + 28) * 8 / rate
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = bytes(size)
start = time.monotonic()
while time.monotonic() - start < limit:
    burst = start + period * int((time.monotonic() - start) / period)
    sent = 0
    while time.monotonic() < burst + on:
        due = int((time.monotonic() - burst) / spacing) + 1
        while sent < due:
            try:
                sender.sendto(data, (target, port))
            except OSError:
                pass
            sent += 1
        time.sleep(0.002)
    time.sleep(max(0.0, burst + period - time.monotonic()))
'''


class _BurstSource:
    """A running burst sender (see Topology.start_burst_source)."""

    def __init__(self, topo, namespace, args):
        self._proc = subprocess.Popen(
            topo.exec_prefix(namespace) + ["python3", "-c", _BURST_SENDER] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._topo = topo

    def stop(self):
        """Ends the sender and waits for it (idempotent)."""
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        if self in self._topo._sources:
            self._topo._sources.remove(self)


def entered_topology(add_cleanup, routers=3):
    """A built Topology whose removal is registered with add_cleanup: a test
    case's addCleanup, or addClassCleanup for one topology per test class."""
    topo = Topology(routers=routers)
    topo.__enter__()
    add_cleanup(topo.__exit__, None, None, None)
    return topo


@atexit.register
def _cleanup_at_exit():
    for topo in list(_live):
        topo.cleanup()
