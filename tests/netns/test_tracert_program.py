"""The whole program in the client namespace of a routed namespace chain.

The local HTTPS services run inside the client namespace (on its loopback) and
serve a network-test document that lists the destination's two addresses;
`-silent -nosend -output` writes the archive, whose "tracert.json" must hold
the traceroute result layout with the routers and the destination.
"""
import json
import os
import re
import shutil
import tarfile
import tempfile
import unittest

import qdt
from https_services import HttpsServices
from netns_topology import entered_topology, in_namespace, skip_reason


class ProgramTracerouteInNamespaces(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="qdt-tracert-program-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.topo = entered_topology(self.addCleanup)
        self.topo.sh(self.topo.client, "echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
        self.services = HttpsServices(port=int(qdt.TEST_PORT),
                                      directory=os.path.join(self.root, "services"))
        in_namespace(self.topo.client, self.services.start)
        self.addCleanup(self.services.stop)

    def test_archive_holds_the_traceroute_layout(self):
        topo = self.topo
        document = {"GameServers": [{"ip": topo.destination_ipv4, "region": "eu"}],
                    "ContentDeliveryNetwork": [{"url": topo.destination_ipv6, "type": "game"}]}
        self.services.configure({"networktest": {"body": json.dumps(document)}})
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        output = os.path.join(self.root, "report.tar.gz")
        env = dict(os.environ, HOME=home, SSL_CERT_FILE=self.services.ca_file)
        result = topo.run(topo.client,
                          [qdt.PROGRAM, "-silent", "-nosend", "-output", output],
                          env=env, timeout=180)
        self.assertTrue(os.path.exists(output), result.stderr.decode(errors="replace"))
        with tarfile.open(output, mode="r:gz") as tar:
            names = tar.getnames()
            self.assertIn("tracert.json", names)
            raw = tar.extractfile("tracert.json").read()
            log = tar.extractfile("QuendalDiagTool.log").read().decode(errors="replace")
        tracert = json.loads(raw, object_pairs_hook=list)
        self.assertIn("collector (tracert_proc): stop, result=0,", log)

        # {"servers": {host: {"addresses": [...], ip: {"traceroute": [...]}}}}
        self.assertEqual(["servers"], [k for k, _ in tracert])
        servers = tracert[0][1]
        self.assertEqual([topo.destination_ipv4, topo.destination_ipv6],
                         [k for k, _ in servers])
        for (host, member), family, path in zip(servers, ("ipv4", "ipv6"),
                                                (topo.hops_ipv4, topo.hops_ipv6)):
            self.assertEqual(["addresses", host], [k for k, _ in member])
            self.assertEqual([[("ip", host), ("family", family)]], member[0][1])
            per_address = member[1][1]
            # The list, then the destination's echo figures of the window and
            # the verdict.
            self.assertEqual(["traceroute", "quality", "verdict"], [k for k, _ in per_address])
            hops = per_address[0][1]
            self.assertEqual(len(path), len(hops))
            for ttl, (hop, ip) in enumerate(zip(hops, path), start=1):
                self.assertEqual(["ttl", "ip", "roundtrip_millis", "sent", "received", "best_ms",
                                  "avg_ms", "worst_ms", "stdev_ms"], [k for k, _ in hop])
                values = dict(hop)
                self.assertEqual(ttl, values["ttl"])
                self.assertEqual(ip, values["ip"])
                self.assertIsInstance(values["roundtrip_millis"], int)
                self.assertEqual(values["sent"], values["received"])
                self.assertLessEqual(values["best_ms"], values["avg_ms"])
                self.assertLessEqual(values["avg_ms"], values["worst_ms"])
            quality = dict(per_address[1][1])
            self.assertGreaterEqual(quality["sent"], 40)
            self.assertEqual(quality["sent"], quality["received"])
            self.assertIn(len(quality["series_ms"]), (1, 2))  # the test build's 2 s window
            verdict = dict(per_address[2][1])
            self.assertEqual("ok", verdict["kind"])
            self.assertEqual(0, verdict["loss_percent"])
            self.assertTrue(verdict["text"].startswith("No loss"))
        # Whole numbers print without a fraction.
        numbers = re.findall(rb'"(?:ttl|roundtrip_millis)":\s*([^,}\s]+)', raw)
        self.assertTrue(numbers)
        for number in numbers:
            self.assertRegex(number, rb"^[0-9]+$")


if __name__ == "__main__":
    unittest.main()
