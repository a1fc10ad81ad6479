"""Delay spikes over real Linux routers in network namespaces, both drivers.

client -- r1 -- ... -- r10 -- destination. Router 5's link toward router 6
carries 10 Mbit/s through an htb class with a bfifo queue of 500 kB; a UDP
sender in the client namespace sends 12 Mbit/s for 1.5 s every 5 s toward a
sink behind router 6 (router 6 drops it without an answer), so the queue
fills to about 300 ms and drains again: every path past router 5 sees delay
that comes and goes, without loss (the queue holds every burst; the test
checks that it dropped nothing). Four far servers sit on the destination
(11 hops), four near ones beside router 2 (3 hops), which never cross the
slow link. No router limits its answers.

Every far server's verdict must name delay spikes from hop 6, the slow
link's next hop (router 6 answers from behind the queue, router 5 from
before it); no near server may have any. The ping driver runs one child per
address and per router for the window, not one per probe (a stand-in on
PATH logs each start and runs the real ping).
"""
import os
import shutil
import stat
import tempfile
import unittest

from netns_topology import COLLECT, PING_GROUP_RANGES, entered_topology, run_collector, skip_reason

WINDOW_SECONDS = 10
SLOW_ROUTER = 5  # its link toward router 6 is the slow one
NEAR = ["10.81.0.%d" % k for k in range(1, 5)]
FAR = ["10.80.0.%d" % k for k in range(1, 5)]


class DelaySpikesInNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(COLLECT, os.X_OK):
            raise AssertionError("collector program not built: " + COLLECT)
        cls.topo = entered_topology(cls.addClassCleanup, routers=10)
        topo = cls.topo
        side = topo.add_side_destination(2, "10.81.0.0/24")
        topo.sh(side, "\n".join("ip addr add %s/32 dev lo" % a for a in NEAR))
        topo.sh(topo.destination, "\n".join("ip addr add %s/32 dev lo" % a for a in FAR))
        topo.shape_link(SLOW_ROUTER, 10000, 500000)
        topo.add_sink(SLOW_ROUTER + 1, "10.82.0.0/24")
        # The two kinds of server alternate, as in a player's table.
        cls.targets = [t for pair in zip(NEAR, FAR) for t in pair]

    def collect(self, driver, calls=None):
        """Runs the collector in the client namespace while the bursts go;
        returns its result. calls: a file where a stand-in ping on PATH logs
        the arguments of every ping it starts."""
        topo = self.topo
        topo.set_driver(topo.client, driver)
        burst = topo.start_burst_source(topo.client, "10.82.0.1", 12000000, 1.5, 5.0)
        self.addCleanup(burst.stop)
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ)
            if calls is not None:
                stand_in = os.path.join(tmp, "ping")
                with open(stand_in, "w") as f:
                    f.write("#!/bin/sh\necho \"$*\" >> '%s'\nexec %s \"$@\"\n"
                            % (calls, shutil.which("ping")))
                os.chmod(stand_in, stat.S_IRWXU)
                env["PATH"] = tmp + os.pathsep + env.get("PATH", "")
            report = run_collector(self, topo, self.targets, ["--window", str(WINDOW_SECONDS)],
                                   timeout=200, env=env)
        burst.stop()
        self.assertEqual(0, report["rc"], report["log"])
        return report["result"]

    def test_spikes_are_named_from_the_slow_links_next_hop_for_the_far_servers_only(self):
        for driver in PING_GROUP_RANGES:
            with self.subTest(driver=driver), tempfile.TemporaryDirectory() as tmp:
                calls = os.path.join(tmp, "calls")
                drops = self.topo.link_drops(SLOW_ROUTER)
                result = self.collect(driver, calls if driver == "ping" else None)
                # The queue held every burst: delay without loss.
                self.assertEqual(drops, self.topo.link_drops(SLOW_ROUTER))
                for target in FAR:
                    per_address = result["servers"][target][target]
                    verdict = per_address["verdict"]
                    self.assertEqual("spikes", verdict["kind"], (target, verdict))
                    self.assertEqual(SLOW_ROUTER + 1, verdict["from_hop"], (target, verdict))
                    self.assertEqual(0, verdict["loss_percent"], (target, verdict))
                    self.assertEqual(["spikes"], [p["kind"] for p in verdict["problems"]])
                    spikes = verdict["problems"][0]
                    self.assertEqual(SLOW_ROUTER + 1, spikes["from_hop"])
                    # About a third of the time up to about 300 ms.
                    self.assertGreater(spikes["p95_ms"], 150, spikes)
                    self.assertGreaterEqual(spikes["slow_probes"], 0.1 * spikes["probes"], spikes)
                    self.assertIn("from hop 6 (10.77.5.2) on", verdict["text"])
                    quality = per_address["quality"]
                    self.assertGreater(quality["p95_ms"], quality["p50_ms"] + 100, quality)
                for target in NEAR:
                    verdict = result["servers"][target][target]["verdict"]
                    self.assertEqual("ok", verdict["kind"], (target, verdict))
                    self.assertEqual([], verdict["problems"], target)
                if driver == "ping":
                    self.check_children(calls)

    def check_children(self, calls):
        """One ping child per address for its echo probes and one per router
        (a router's again when its pace changes), beside the lists' one per
        probe; no echo probe of the window in a child of its own."""
        with open(calls) as f:
            started = [line.split() for line in f]
        streams = [args for args in started if "-i" in args]
        echoes = [args for args in streams if args[-2] == "30"]
        self.assertEqual(sorted(self.targets), sorted(args[-1] for args in echoes))
        for args in echoes:
            self.assertEqual("50", args[args.index("-c") + 1], args)  # 5 a second
        routers = [args for args in streams if args[-2] != "30"]
        # Ten routers: each once, and once more at most when its pace changes.
        self.assertLessEqual(len(routers), 2 * 10, routers)
        single = [args for args in started if "-i" not in args]
        self.assertFalse([args for args in single if args[-2] == "30"])
        # The lists' children, a hop limit each (one child per echo probe
        # would add 50 an address).
        self.assertLess(len(started), 200, len(started))


if __name__ == "__main__":
    unittest.main()
