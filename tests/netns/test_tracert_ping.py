"""The ping-command traceroute driver on a real routed path, with iputils ping.

A client, three routers and a destination live in network namespaces built by
netns_topology; the driver's collector runs inside the client namespace
(tests/netns/tracert_collect --ping) against the destination's IPv4 and IPv6
addresses. Needs root; skipped with a message otherwise.
"""
import os
import shutil
import unittest

from netns_topology import COLLECT, entered_topology, run_collector, skip_reason


class PingDriverOnRealPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not shutil.which("ping"):
            raise unittest.SkipTest("iputils ping is not installed")
        if not os.access(COLLECT, os.X_OK):
            raise RuntimeError("collector program missing: " + COLLECT)
        cls.topo = entered_topology(cls.addClassCleanup)

    def collect(self, targets=None):
        """Runs the collector in the client namespace on the destination's two
        addresses (or on targets); returns its object."""
        topo = self.topo
        if targets is None:
            targets = [topo.destination_ipv4, topo.destination_ipv6]
        report = run_collector(self, topo, targets, ["--ping"])
        self.assertEqual(report["rc"], 0, report["log"])
        return report["result"]

    def hops(self, result, address, family):
        host = result["servers"][address]
        self.assertEqual(list(host)[0], "addresses")
        self.assertEqual(host["addresses"], [{"ip": address, "family": family}])
        traceroute = host[address]["traceroute"]
        self.assertEqual([hop["ttl"] for hop in traceroute],
                         list(range(1, len(traceroute) + 1)))
        for hop in traceroute:
            # The list's members, then the hop's figures (ping prints no
            # round trip for a router: its times are absent).
            self.assertEqual(list(hop)[:5], ["ttl", "ip", "roundtrip_millis", "sent", "received"])
            self.assertIn(list(hop)[5:], ([], ["best_ms", "avg_ms", "worst_ms", "stdev_ms"]))
            self.assertIsInstance(hop["roundtrip_millis"], int)
        return [hop["ip"] for hop in traceroute]

    def check_both(self, result, expected_ipv4, expected_ipv6):
        topo = self.topo
        self.assertEqual(self.hops(result, topo.destination_ipv4, "ipv4"), expected_ipv4)
        self.assertEqual(self.hops(result, topo.destination_ipv6, "ipv6"), expected_ipv6)

    def test_routers_then_destination(self):
        topo = self.topo
        self.check_both(self.collect(), topo.hops_ipv4, topo.hops_ipv6)

    def test_silent_router_leaves_a_star(self):
        topo = self.topo
        topo.set_router_silent(2)
        self.addCleanup(topo.set_router_silent, 2, False)
        v4 = list(topo.hops_ipv4)
        v6 = list(topo.hops_ipv6)
        v4[1] = v6[1] = "*"
        self.check_both(self.collect(), v4, v6)

    def test_destination_that_never_answers(self):
        topo = self.topo
        topo.set_destination_silent()
        self.addCleanup(topo.set_destination_silent, False)
        self.check_both(self.collect(), topo.hops_ipv4[:3] + ["*"] * 4,
                        topo.hops_ipv6[:3] + ["*"] * 4)

    def test_unreachable_message_ends_the_list(self):
        # Router 2 rejects what it would forward to some addresses (a
        # firewall's reject after its hop-limit check, or a prohibit route
        # before it): ping prints the message and the list ends there. (An
        # IPv4 unreachable route answers a prober 5 times at once, then once
        # a second, a kernel-wide setting a namespace cannot lift; ping
        # children start in no fixed order, so hop 2 could be the one left
        # out. The socket driver's test covers that route.)
        topo = self.topo
        self.addCleanup(topo.set_router_unreachable(2, ["10.79.3.1"], ["fd00:79:3::1"]))
        self.addCleanup(topo.set_router_unreachable(2, [], ["fd00:79:3::2"], how="route"))
        result = self.collect(["10.79.3.1", "fd00:79:3::1", "fd00:79:3::2"])
        r1, r2 = topo.hops_ipv4[:2]
        v6_r1, v6_r2 = topo.hops_ipv6[:2]
        self.assertEqual(self.hops(result, "10.79.3.1", "ipv4"), [r1, r2, r2])
        self.assertEqual(self.hops(result, "fd00:79:3::1", "ipv6"), [v6_r1, v6_r2, v6_r2])
        self.assertEqual(self.hops(result, "fd00:79:3::2", "ipv6"), [v6_r1, v6_r2])

    def test_zoned_link_local_target_is_measured(self):
        # Router 1's link-local address through the client's interface: ping
        # gets the zone, the list names the address without it.
        topo = self.topo
        link_local = topo.link_local(topo.routers[0], "left")
        target = link_local + "%right"
        result = self.collect([target, topo.destination_ipv4])
        self.assertEqual(list(result["servers"]), [target, topo.destination_ipv4])
        self.assertEqual(self.hops(result, target, "ipv6"), [link_local])
        self.assertEqual(self.hops(result, topo.destination_ipv4, "ipv4"), topo.hops_ipv4)


if __name__ == "__main__":
    unittest.main()
