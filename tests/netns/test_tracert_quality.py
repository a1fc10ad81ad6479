"""Path quality over real Linux routers in network namespaces, both drivers.

client -- r1 -- ... -- r6 -- destination, eight addresses on the destination
(four of each family). Routers 1 and 2 keep Linux's ICMP error rate limit (a
burst of 6, then one error a second for this prober), so they leave answers
out; in the lossy case router 4 drops 25 % of what it forwards, both ways
(nftables numgen in its forward chain), so everything behind it loses about
44 % of its round trips. The collector runs in the client namespace through
tests/netns/tracert_collect (the ping driver when ICMP sockets are closed to
the group), with a sampling window of its own.

A verdict must name loss only from behind router 4, never a router that
limits its answers; with no loss every verdict is "ok". Every destination is
sampled over the whole window, and the routers that lose answers at random
keep the pace of those that lose none.
"""
import os
import unittest

from netns_topology import COLLECT, PING_GROUP_RANGES, entered_topology, run_collector, skip_reason
WINDOW_SECONDS = 10
LOSSY_ROUTER = 4
LOSS_PERCENT = 25
LIMITED_ROUTERS = (1, 2)


class PathQualityInNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(COLLECT, os.X_OK):
            raise AssertionError("collector program not built: " + COLLECT)
        cls.topo = entered_topology(cls.addClassCleanup, routers=6)
        topo = cls.topo
        cls.targets = [topo.destination_ipv4, topo.destination_ipv6]
        for k in range(3):
            ipv4, ipv6 = "10.79.0.%d" % (k + 1), "fd00:79::%d" % (k + 1)
            topo.sh(topo.destination, "ip addr add %s/32 dev lo\n"
                                      "ip -6 addr add %s/128 dev lo" % (ipv4, ipv6))
            cls.targets += [ipv4, ipv6]  # routed like the destination's own
        for j in LIMITED_ROUTERS:
            topo.set_router_rate_limit(j)

    def collect(self, driver):
        """Runs the collector in the client namespace; returns (result, seconds)."""
        topo = self.topo
        topo.set_driver(topo.client, driver)
        report = run_collector(self, topo, self.targets, ["--window", str(WINDOW_SECONDS)],
                               timeout=200)
        self.assertEqual(0, report["rc"], report["log"])
        return report["result"], report["seconds"]

    def addresses(self, result):
        for target in self.targets:
            yield target, result["servers"][target][target]

    def check_figures(self, address, per_address, driver, lossy=False):
        """The destination's echo figures (when it answered in the list) over
        the whole window, and every hop's."""
        answered = [hop for hop in per_address["traceroute"] if hop["ip"] == address]
        self.assertEqual(bool(answered), "quality" in per_address, address)
        for hop in per_address["traceroute"]:
            self.assertLessEqual(hop["received"], hop["sent"], (address, hop))
            if hop["ip"] == "*":
                self.assertEqual(0, hop["received"], (address, hop))
        if not answered:
            return
        quality = per_address["quality"]
        # 100 echo probes over the window; ping sends at most 5 a second.
        self.assertGreaterEqual(quality["sent"], 100 if driver == "socket" else 5 * WINDOW_SECONDS,
                                address)
        self.assertLessEqual(quality["received"], quality["sent"], address)
        # One value a second from the run's start over the whole window (or,
        # when probes went out late, to the second of the last one): a value
        # in at least 9 of 10 seconds (behind 44 % loss, 7 of 10: ping's 5
        # probes of a second are all lost 2 % of the time).
        series = quality["series_ms"]
        self.assertGreaterEqual(len(series), WINDOW_SECONDS, address)
        self.assertLessEqual(len(series), 2 * WINDOW_SECONDS, address)
        self.assertGreaterEqual(sum(v is not None for v in series[:WINDOW_SECONDS]),
                                (0.7 if lossy else 0.9) * WINDOW_SECONDS, (address, series))

    def test_real_loss_is_named_behind_the_lossy_router_only(self):
        undo = self.topo.set_router_loss(LOSSY_ROUTER, LOSS_PERCENT)
        self.addCleanup(undo)
        for driver in PING_GROUP_RANGES:
            with self.subTest(driver=driver):
                result, seconds = self.collect(driver)
                self.assertLess(seconds, 45)
                for address, per_address in self.addresses(result):
                    self.check_figures(address, per_address, driver, lossy=True)
                    verdict = per_address["verdict"]
                    if verdict["kind"] == "silent":
                        # The destination's answers were all lost while its
                        # list was made: it has no window; the silence starts
                        # behind the lossy router all the same.
                        self.assertGreater(verdict["from_hop"], LOSSY_ROUTER, (address, verdict))
                        continue
                    self.assertEqual("loss", verdict["kind"], (address, verdict))
                    # The loss starts behind the lossy router: never at a
                    # router that only limits its answers, nor before.
                    self.assertGreater(verdict["from_hop"], LOSSY_ROUTER, (address, verdict))
                    self.assertNotIn(verdict["from_hop"], LIMITED_ROUTERS, (address, verdict))
                    # 25 % each way: about 44 % of the round trips.
                    self.assertGreater(verdict["loss_percent"], 15, (address, verdict))
                    self.assertLess(verdict["loss_percent"], 75, (address, verdict))
                    low, high = verdict["loss_ci95"]
                    self.assertLessEqual(low, verdict["loss_percent"])
                    self.assertGreaterEqual(high, verdict["loss_percent"])
                    self.assertRegex(verdict["text"], r"from hop %d|after hop|do not tell"
                                     % verdict["from_hop"])
                    # A router before the loss that missed answers limits them.
                    traceroute = per_address["traceroute"]
                    for hop in traceroute[:LOSSY_ROUTER]:
                        if hop["ip"] != "*" and hop["received"] < hop["sent"]:
                            self.assertTrue(hop.get("limits_answers"), (address, hop))
                    # The routers behind the loss, which lose answers at
                    # random, got about as many probes as router 3, which
                    # loses none: their pace is not a limited router's (one
                    # slowed to a probe every 1.1 s gets a fifth). The ping
                    # driver's routers have only what its lists leave of the
                    # window, too little to compare.
                    clean = traceroute[2]["sent"]
                    for hop in traceroute[LOSSY_ROUTER:len(traceroute) - 1]:
                        if hop["ip"] != "*" and driver == "socket":
                            self.assertGreaterEqual(hop["sent"], 0.5 * clean, (address, traceroute))

    def test_routers_that_limit_their_answers_are_not_loss(self):
        for driver in PING_GROUP_RANGES:
            with self.subTest(driver=driver):
                result, seconds = self.collect(driver)
                self.assertLess(seconds, 45)
                for address, per_address in self.addresses(result):
                    self.check_figures(address, per_address, driver)
                    verdict = per_address["verdict"]
                    self.assertEqual("ok", verdict["kind"], (address, verdict))
                    self.assertEqual([], verdict["problems"], address)
                    self.assertNotIn("from_hop", verdict)
                    self.assertEqual(0, verdict["loss_percent"])
                    traceroute = per_address["traceroute"]
                    limiting = [hop["ttl"] for hop in traceroute if hop.get("limits_answers")]
                    self.assertLessEqual(set(limiting), set(LIMITED_ROUTERS), address)
                    # Every answering router is in the list.
                    self.assertEqual(len(traceroute), 7, address)
                    self.assertNotIn("*", [hop["ip"] for hop in traceroute], address)


if __name__ == "__main__":
    unittest.main()
