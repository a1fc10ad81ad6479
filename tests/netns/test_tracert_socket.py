"""Socket traceroute driver over real Linux routers in network namespaces.

client -- r1 -- r2 -- r3 -- destination, both families. The collector runs in
the client namespace through the unit-test program's namespace hook
(TracertSocketNamespaceRun.CollectFromEnvironment), with a network-test
document that lists the destination's two addresses.
"""
import json
import os
import tempfile
import unittest

from netns_topology import Topology, skip_reason

BUILD_DIR = os.environ.get("QDT_BUILD_DIR", "")
HOOK = os.path.join(BUILD_DIR, "tests", "tracert_socket_test")
OPEN_RANGE = "0 2147483647"
CLOSED_RANGE = "1 0"


class SocketTracerouteInNamespaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.access(HOOK, os.X_OK):
            raise AssertionError("unit-test program not built: " + HOOK)
        cls.topo = Topology(routers=3)
        cls.topo.__enter__()
        cls.addClassCleanup(cls.topo.__exit__, None, None, None)
        cls.temp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.temp.cleanup)

    def tearDown(self):
        self.topo.set_router_silent(2, silent=False)
        self.topo.set_destination_silent(silent=False)

    def set_ping_range(self, value):
        proc = self.topo.run(self.topo.client, [
            "/bin/sh", "-c", "echo '%s' > /proc/sys/net/ipv4/ping_group_range" % value])
        self.assertEqual(0, proc.returncode, proc.stderr)

    def collect(self, ping_range=OPEN_RANGE, free_descriptors=None, timeout=120, report=False):
        """Runs the collector in the client namespace; returns (rc, result, log),
        or the whole report (with "seconds") when report is true."""
        self.set_ping_range(ping_range)
        document = {"GameServers": [{"ip": self.topo.destination_ipv4},
                                    {"ip": self.topo.destination_ipv6}]}
        result_path = os.path.join(self.temp.name, "result.json")
        if os.path.exists(result_path):
            os.unlink(result_path)
        env = dict(os.environ)
        env["ZUDIAG_TRACERT_DOCUMENT"] = json.dumps(document)
        env["ZUDIAG_TRACERT_RESULT"] = result_path
        if free_descriptors is not None:
            env["ZUDIAG_TRACERT_FREE_DESCRIPTORS"] = str(free_descriptors)
        proc = self.topo.run(self.topo.client, [
            HOOK, "--gtest_filter=TracertSocketNamespaceRun.CollectFromEnvironment"],
            env=env, timeout=timeout)
        self.assertEqual(0, proc.returncode, proc.stdout.decode() + proc.stderr.decode())
        with open(result_path) as f:
            data = json.load(f)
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

    def test_silent_router_is_kept_as_a_star(self):
        self.topo.set_router_silent(2)
        data = self.collect(report=True)
        self.assertEqual(0, data["rc"], data["log"])
        for address, path in ((self.topo.destination_ipv4, self.topo.hops_ipv4),
                              (self.topo.destination_ipv6, self.topo.hops_ipv6)):
            self.assert_path(data["result"], address, [path[0], "*", path[2], path[3]])
        # The destination's answer ends the probing of each address at once:
        # the outstanding hop limit 2 is not waited for (1 s per address).
        self.assertLess(data["seconds"], 1.0)

    def test_refused_send_ends_the_collector_with_code_9(self):
        # The client's own firewall refuses outgoing IPv4 echo requests: the
        # send fails with EPERM.
        table = "qdt_refuse_%d" % os.getpid()
        rules = os.path.join(self.temp.name, "refuse.nft")
        with open(rules, "w") as f:
            f.write("table ip %s {\n  chain c {\n    type filter hook output priority 0; "
                    "policy accept;\n    icmp type echo-request drop\n  }\n}\n" % table)
        proc = self.topo.run(self.topo.client, ["nft", "-f", rules])
        self.assertEqual(0, proc.returncode, proc.stderr)
        self.addCleanup(self.topo.run, self.topo.client, ["nft", "delete", "table", "ip", table])
        rc, _result, log = self.collect()
        self.assertEqual(9, rc, log)
        destination = self.topo.destination_ipv4
        self.assertEqual(
            "tracert_socketdriver_macos: backend unavailable during submit for %s ttl=1\n"
            "tracert_socketdriver_macos: socket probing unavailable for %s\n"
            % (destination, destination), log)

    def test_silent_destination_ends_four_hops_after_the_last_answer(self):
        self.topo.set_destination_silent()
        rc, result, log = self.collect()
        self.assertEqual(0, rc, log)
        for address, path in ((self.topo.destination_ipv4, self.topo.hops_ipv4),
                              (self.topo.destination_ipv6, self.topo.hops_ipv6)):
            self.assert_path(result, address, path[:3] + ["*"] * 4)

    def test_descriptor_limit_logs_and_records_stars(self):
        # Three descriptors free: hop limits 1 to 3 get a socket, the rest of
        # the first burst meets the limit.
        rc, result, log = self.collect(free_descriptors=3)
        self.assertEqual(0, rc, log)
        expected_log = ""
        for _family in ("ipv4", "ipv6"):
            for ttl in range(4, 31):
                expected_log += ("tracert_socketdriver_macos: socket limit reached ttl=%d "
                                 "errno=24\n" % ttl)
        self.assertEqual(expected_log, log)
        for address, path in ((self.topo.destination_ipv4, self.topo.hops_ipv4),
                              (self.topo.destination_ipv6, self.topo.hops_ipv6)):
            self.assert_path(result, address, path[:3] + ["*"] * 4)

    def test_closed_ping_group_range_hands_over_to_the_ping_command(self):
        rc, result, log = self.collect(ping_range=CLOSED_RANGE)
        self.assertEqual(0, rc, log)
        self.assertTrue(log.startswith(
            "tracert_socketdriver_macos: socket initialization failed for family=2, "
            "falling back to ping driver\n"), log)
        self.assertNotIn("tracert_socketdriver_macos: socket limit", log)
        self.assert_path(result, self.topo.destination_ipv4, self.topo.hops_ipv4)
        self.assert_path(result, self.topo.destination_ipv6, self.topo.hops_ipv6)


if __name__ == "__main__":
    unittest.main()
