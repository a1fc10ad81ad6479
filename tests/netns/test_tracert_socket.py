"""Socket traceroute driver over real Linux routers in network namespaces.

client -- r1 -- r2 -- r3 -- destination, both families. The collector runs in
the client namespace through tests/netns/tracert_collect, with a network-test
document that lists the destination's two addresses.
"""
import errno
import os
import re
import select
import socket
import struct
import threading
import unittest

from netns_topology import COLLECT, entered_topology, in_namespace, run_collector, skip_reason
STREAM_SEND = os.environ.get("QDT_TRACERT_STREAM_SEND", "")


def check_can_run():
    reason = skip_reason()
    if reason:
        raise unittest.SkipTest(reason)
    for program in (COLLECT, STREAM_SEND):
        if not os.access(program, os.X_OK):
            raise AssertionError("test program not built: " + program)


class DnsService:
    """A DNS service on 127.0.0.1:53 inside a namespace: answers A and AAAA
    queries for its names and counts every query by (name, type)."""

    TYPES = {1: "A", 28: "AAAA"}

    def __init__(self, names):
        self.names = names  # name: (IPv4 address, IPv6 address)
        self.queries = {}
        self._socket = None
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        """Call inside the namespace (in_namespace): the socket is bound there."""
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 53))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        if self._socket:
            self._socket.close()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._socket], [], [], 0.05)[0]:
                continue
            query, peer = self._socket.recvfrom(512)
            answer = self._answer(query)
            if answer:
                self._socket.sendto(answer, peer)

    def _answer(self, query):
        if len(query) < 12:
            return None
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode(errors="replace"))
            at += 1 + query[at]
        at += 1
        if at + 4 > len(query):
            return None
        qtype = struct.unpack("!H", query[at:at + 2])[0]
        question = query[12:at + 4]
        name = ".".join(labels).lower()
        kind = self.TYPES.get(qtype, str(qtype))
        self.queries[(name, kind)] = self.queries.get((name, kind), 0) + 1
        addresses = self.names.get(name)
        if addresses is None:
            return query[:2] + struct.pack("!HHHHH", 0x8183, 1, 0, 0, 0) + question
        rdata = (socket.inet_pton(socket.AF_INET, addresses[0]) if kind == "A" else
                 socket.inet_pton(socket.AF_INET6, addresses[1]) if kind == "AAAA" else None)
        if rdata is None:
            return query[:2] + struct.pack("!HHHHH", 0x8180, 1, 0, 0, 0) + question
        record = struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(rdata)) + rdata
        return query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1, 0, 0) + question + record


class CollectorInNamespace(unittest.TestCase):
    """Runs the collector in the client namespace of self.topo."""

    def add_destination_addresses(self, ipv4, ipv6):
        """More addresses on the destination's loopback, removed after the test."""
        topo = self.topo
        for address in ipv4:
            topo.sh(topo.destination, "ip addr add %s/32 dev lo" % address)
            self.addCleanup(topo.sh, topo.destination, "ip addr del %s/32 dev lo" % address)
        for address in ipv6:
            topo.sh(topo.destination, "ip -6 addr add %s/128 dev lo" % address)
            self.addCleanup(topo.sh, topo.destination, "ip -6 addr del %s/128 dev lo" % address)

    def collect(self, driver="socket", free_descriptors=None, timeout=120, report=False,
                targets=None):
        """Runs the collector in the client namespace with driver on the
        destination's two addresses (or on targets); returns (rc, result, log),
        or the whole report (with "seconds") when report is true."""
        self.topo.set_driver(self.topo.client, driver)
        if targets is None:
            targets = [self.topo.destination_ipv4, self.topo.destination_ipv6]
        options = [] if free_descriptors is None else ["--free-descriptors", str(free_descriptors)]
        data = run_collector(self, self.topo, targets, options, timeout=timeout)
        if report:
            return data
        return data["rc"], data["result"], data["log"]

    def hops(self, result, address):
        servers = result["servers"]
        return [(h["ttl"], h["ip"], h["roundtrip_millis"])
                for h in servers[address][address]["traceroute"]]

    def assert_path(self, result, address, expected_ips):
        hops = self.hops(result, address)
        self.assertEqual(list(range(1, len(expected_ips) + 1)), [h[0] for h in hops])
        self.assertEqual(expected_ips, [h[1] for h in hops])
        for _, ip, millis in hops:
            if ip == "*":
                self.assertEqual(0, millis)
            else:
                self.assertLess(millis, 1000)


class SocketTracerouteInNamespaces(CollectorInNamespace):
    @classmethod
    def setUpClass(cls):
        check_can_run()
        cls.topo = entered_topology(cls.addClassCleanup)

    def tearDown(self):
        self.topo.set_router_silent(2, silent=False)
        self.topo.set_destination_silent(silent=False)

    def test_every_hop_answers_and_the_destination_ends_the_list(self):
        rc, result, log = self.collect()
        self.assertEqual(0, rc, log)
        self.assertEqual("", log)
        topo = self.topo
        self.assertEqual([topo.destination_ipv4, topo.destination_ipv6],
                         list(result["servers"].keys()))
        self.assertEqual([{"ip": topo.destination_ipv4, "family": "ipv4"}],
                         result["servers"][topo.destination_ipv4]["addresses"])
        self.assertEqual([{"ip": topo.destination_ipv6, "family": "ipv6"}],
                         result["servers"][topo.destination_ipv6]["addresses"])
        self.assert_path(result, topo.destination_ipv4, topo.hops_ipv4)
        self.assert_path(result, topo.destination_ipv6, topo.hops_ipv6)

    def test_a_streams_send_goes_past_the_answer_it_has_not_read(self):
        # The sampling window's stream sockets send many probes; a router's
        # time-exceeded answer left unread is the socket's pending error,
        # which the next send would fail with: it must go all the same.
        topo = self.topo
        topo.set_driver(topo.client, "socket")
        for target in (topo.destination_ipv4, topo.destination_ipv6):
            proc = topo.run(topo.client, [STREAM_SEND, target], timeout=60)
            output = proc.stdout.decode()
            self.assertEqual(0, proc.returncode, output + proc.stderr.decode())
            self.assertIn("sent 3\nanswers 3\n", output, target)

    def test_silent_router_is_kept_as_a_star(self):
        self.topo.set_router_silent(2)
        data = self.collect(report=True)
        self.assertEqual(0, data["rc"], data["log"])
        for address, path in ((self.topo.destination_ipv4, self.topo.hops_ipv4),
                              (self.topo.destination_ipv6, self.topo.hops_ipv6)):
            self.assert_path(data["result"], address, [path[0], "*", path[2], path[3]])
        # The destination answered first; the probe of hop limit 2 still had
        # its whole second before the list was recorded.
        self.assertGreaterEqual(data["seconds"], 0.9)

    def test_refused_sends_record_their_address_and_the_others_go_on(self):
        # Sends that the client's own system refuses: a firewall rule in
        # OUTPUT (EPERM), "prohibit" routes (EACCES), "blackhole" routes
        # (EINVAL) and a link whose queue takes nothing (ENOBUFS). Each such
        # address gets its silent hops; nothing is lost.
        topo = self.topo
        refused_v4 = ["10.79.0.1", "10.79.0.2", "10.79.0.3", "10.79.0.4"]
        refused_v6 = ["fd00:79::2", "fd00:79::3"]
        self.add_destination_addresses(refused_v4, refused_v6)
        table = "qdt_refuse_%d" % os.getpid()
        topo.sh(topo.client, "nft -f - <<'EOF'\n"
                             "table ip %s {\n  chain c {\n    type filter hook output priority 0; "
                             "policy accept;\n    ip daddr 10.79.0.1 drop\n  }\n}\nEOF\n" % table)
        self.addCleanup(topo.sh, topo.client, "nft delete table ip %s" % table)
        routes = ["ip route add prohibit 10.79.0.2", "ip route add blackhole 10.79.0.3",
                  "ip -6 route add prohibit fd00:79::2", "ip -6 route add blackhole fd00:79::3"]
        for route in routes:
            topo.sh(topo.client, route)
            self.addCleanup(topo.sh, topo.client, route.replace(" add ", " del "))
        # A full queue: a veth end whose only queue holds no packet, with the
        # neighbour known so that the echo request itself meets the queue.
        topo.sh(topo.client, "ip link add qdtfull0 type veth peer name qdtfull1")
        self.addCleanup(topo.sh, topo.client, "ip link del qdtfull0")
        topo.sh(topo.client, "ip link set qdtfull0 up && ip link set qdtfull1 up && "
                             "tc qdisc add dev qdtfull0 root pfifo limit 0 && "
                             "ip route add 10.79.0.4/32 dev qdtfull0 && "
                             "ip neigh add 10.79.0.4 lladdr 02:00:00:00:00:01 dev qdtfull0 "
                             "nud permanent")

        targets = [refused_v4[0], topo.destination_ipv4, refused_v4[1], refused_v4[2],
                   refused_v6[0], topo.destination_ipv6, refused_v6[1], refused_v4[3]]
        rc, result, log = self.collect(targets=targets)
        self.assertEqual(0, rc, log)
        self.assertEqual(targets, list(result["servers"].keys()))
        self.assert_path(result, topo.destination_ipv4, topo.hops_ipv4)
        self.assert_path(result, topo.destination_ipv6, topo.hops_ipv6)
        for address in refused_v4 + refused_v6:
            self.assert_path(result, address, ["*"] * 4)
        expected = []
        for address in ("10.79.0.1", "10.79.0.2", "fd00:79::2"):
            expected += [
                "tracert_socketdriver_macos: backend unavailable during submit for %s ttl=1"
                % address,
                "tracert_socketdriver_macos: socket probing unavailable for %s" % address]
        for address in ("10.79.0.3", "fd00:79::3"):
            expected.append("tracert_socketdriver_macos: sendto failed for %s ttl=1 errno=22"
                            % address)
        expected.append("tracert_socketdriver_macos: sendto failed for 10.79.0.4 ttl=1 "
                        "errno=%d" % errno.ENOBUFS)
        self.assertEqual(sorted(expected), sorted(log.splitlines()))

    def test_full_queue_costs_each_probe_only(self):
        # The client's link to r1 is shaped with a small queue (tbf): the
        # first windows of ten addresses find it full and some sends fail
        # with ENOBUFS. Each is tried again a little later: every address is
        # measured to its destination, and the failure is logged once for it.
        topo = self.topo
        targets = ["10.79.2.%d" % k for k in range(1, 11)]
        self.add_destination_addresses(targets, [])
        topo.sh(topo.client, "tc qdisc add dev right root tbf rate 1mbit burst 1600 limit 400")
        self.addCleanup(topo.sh, topo.client, "tc qdisc del dev right root")
        rc, result, log = self.collect(targets=targets)
        self.assertEqual(0, rc, log)
        for address in targets:
            self.assert_path(result, address, topo.hops_ipv4[:3] + [address])
        lines = log.splitlines()
        self.assertTrue(lines, "the queue refused no send")
        refused = [re.fullmatch(r"tracert_socketdriver_macos: sendto failed for (\S+) ttl=\d+ "
                                r"errno=%d" % errno.ENOBUFS, line) for line in lines]
        self.assertTrue(all(refused), log)
        named = [m.group(1) for m in refused]
        self.assertEqual(len(named), len(set(named)), log)

    def test_unreachable_message_ends_the_list(self):
        # Router 2 answers what it would forward to some addresses with a
        # destination-unreachable message: a firewall's reject (after its
        # hop-limit check: a probe that expires there still gets time
        # exceeded) or an unreachable / prohibit route (before it). The list
        # ends at that message, as traceroute's !H / !X do. (An IPv4
        # unreachable route answers a prober 5 times at once, then once a
        # second: hop limits 2 to 6 go first and are answered.)
        topo = self.topo
        self.addCleanup(topo.set_router_unreachable(2, ["10.79.3.1"], ["fd00:79:3::1"]))
        self.addCleanup(topo.set_router_unreachable(2, ["10.79.3.2"], ["fd00:79:3::2"],
                                                    how="route"))
        rc, result, log = self.collect(
            targets=["10.79.3.1", "fd00:79:3::1", "10.79.3.2", "fd00:79:3::2"])
        self.assertEqual(0, rc, log)
        self.assertEqual("", log)
        r1, r2 = topo.hops_ipv4[0], topo.hops_ipv4[1]
        v6_r1, v6_r2 = topo.hops_ipv6[0], topo.hops_ipv6[1]
        self.assert_path(result, "10.79.3.1", [r1, r2, r2])
        self.assert_path(result, "fd00:79:3::1", [v6_r1, v6_r2, v6_r2])
        self.assert_path(result, "10.79.3.2", [r1, r2])
        self.assert_path(result, "fd00:79:3::2", [v6_r1, v6_r2])

    def test_hand_over_resolves_each_name_once(self):
        # ICMP sockets closed: the ping-command driver measures the targets
        # the socket driver resolved; the name is asked of the DNS once.
        topo = self.topo
        name = "game-server.qdt.invalid"
        dns = DnsService({name: (topo.destination_ipv4, topo.destination_ipv6)})
        in_namespace(topo.client, dns.start)
        self.addCleanup(dns.stop)
        self.addCleanup(os.remove, topo.set_namespace_file(topo.client, "resolv.conf",
                                                           "nameserver 127.0.0.1\n"))
        rc, result, log = self.collect(driver="ping", targets=[name])
        self.assertEqual(0, rc, log)
        self.assertEqual({(name, "A"): 1, (name, "AAAA"): 1}, dns.queries)
        host = result["servers"][name]
        self.assertEqual([{"ip": topo.destination_ipv4, "family": "ipv4"},
                          {"ip": topo.destination_ipv6, "family": "ipv6"}],
                         sorted(host["addresses"], key=lambda a: a["family"]))
        for address, path in ((topo.destination_ipv4, topo.hops_ipv4),
                              (topo.destination_ipv6, topo.hops_ipv6)):
            self.assertEqual(path, [h["ip"] for h in host[address]["traceroute"]])

    def test_zoned_link_local_target_is_measured(self):
        # Router 1's link-local address seen through the client's interface:
        # a target with a zone, one hop away.
        topo = self.topo
        link_local = topo.link_local(topo.routers[0], "left")
        target = link_local + "%right"
        rc, result, log = self.collect(targets=[target, topo.destination_ipv4])
        self.assertEqual(0, rc, log)
        self.assertEqual("", log)
        self.assertEqual([target, topo.destination_ipv4], list(result["servers"].keys()))
        self.assert_path(result, target, [link_local])
        self.assert_path(result, topo.destination_ipv4, topo.hops_ipv4)

    def test_silent_destination_ends_four_hops_after_the_last_answer(self):
        self.topo.set_destination_silent()
        rc, result, log = self.collect()
        self.assertEqual(0, rc, log)
        for address, path in ((self.topo.destination_ipv4, self.topo.hops_ipv4),
                              (self.topo.destination_ipv6, self.topo.hops_ipv6)):
            self.assert_path(result, address, path[:3] + ["*"] * 4)

    def test_tight_descriptor_limit_takes_fewer_probes_at_once(self):
        # Three descriptors free: the driver keeps its sockets below the
        # limit (one probe at a time) and still records every hop.
        rc, result, log = self.collect(free_descriptors=3)
        self.assertEqual(0, rc, log)
        self.assertEqual("", log)
        self.assert_path(result, self.topo.destination_ipv4, self.topo.hops_ipv4)
        self.assert_path(result, self.topo.destination_ipv6, self.topo.hops_ipv6)

    def test_closed_ping_group_range_hands_over_to_the_ping_command(self):
        rc, result, log = self.collect(driver="ping")
        self.assertEqual(0, rc, log)
        self.assertTrue(log.startswith(
            "tracert_socketdriver_macos: socket initialization failed for family=2, "
            "falling back to ping driver\n"), log)
        self.assertNotIn("tracert_socketdriver_macos: socket limit", log)
        self.assert_path(result, self.topo.destination_ipv4, self.topo.hops_ipv4)
        self.assert_path(result, self.topo.destination_ipv6, self.topo.hops_ipv6)


class RateLimitedRouters(CollectorInNamespace):
    """Linux's default ICMP rate limit on routers (a burst of 6, then one error
    per second for this client), set before anything probes them: no router's
    answer is lost."""

    def setUp(self):
        check_can_run()
        self.topo = entered_topology(self.addCleanup)

    def test_destinations_beside_a_rate_limited_router(self):
        # Twelve servers 3 hops away (r1, r2, then the server, beside the
        # chain) and twelve behind r1 to r3, where only r3 keeps the limit:
        # the near servers' echo replies at hop limit 3 say nothing about r3.
        topo = self.topo
        topo.sh(topo.routers[2], "echo 1000 > /proc/sys/net/ipv4/icmp_ratelimit")
        near = ["10.81.0.%d" % k for k in range(1, 13)]
        far = ["10.79.4.%d" % k for k in range(1, 13)]
        side = topo.add_side_destination(2, "10.81.0.0/24")
        topo.sh(side, "\n".join("ip addr add %s/32 dev lo" % a for a in near))
        self.add_destination_addresses(far, [])
        targets = [t for pair in zip(near, far) for t in pair]
        rc, result, log = self.collect(targets=targets, timeout=180)
        self.assertEqual(0, rc, log)
        for address in near:
            self.assert_path(result, address, topo.hops_ipv4[:2] + [address])
        for address in far:
            self.assert_path(result, address, topo.hops_ipv4[:3] + [address])

    def test_every_router_answer_is_recorded(self):
        topo = self.topo
        for router in topo.routers:
            topo.sh(router, "echo 1000 > /proc/sys/net/ipv4/icmp_ratelimit\n"
                            "echo 1000 > /proc/sys/net/ipv6/icmp/ratelimit")
        ipv4 = ["10.79.1.%d" % k for k in range(1, 11)]
        ipv6 = ["fd00:79:1::%d" % k for k in range(1, 11)]
        self.add_destination_addresses(ipv4, ipv6)
        rc, result, log = self.collect(targets=ipv4 + ipv6, timeout=180)
        self.assertEqual(0, rc, log)
        for address in ipv4:
            self.assert_path(result, address, topo.hops_ipv4[:3] + [address])
        for address in ipv6:
            self.assert_path(result, address, topo.hops_ipv6[:3] + [address])


if __name__ == "__main__":
    unittest.main()
