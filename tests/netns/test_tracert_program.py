"""The whole program in the client namespace of a routed namespace chain.

The local HTTPS services run inside the client namespace (on its loopback) and
serve a network-test document that lists the destination's two addresses;
`-silent -nosend -output` writes the archive, whose "tracert.json" must hold
the traceroute result layout with the routers and the destination. Uploaded
to the services' envelope endpoint, the event's tags say what the routers
did, read independently (report_checks) under the server's tag rules.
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
from report_checks import check_envelope


class ProgramTracerouteInNamespaces(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="qdt-tracert-program-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.topo = entered_topology(self.addCleanup)
        self.topo.set_driver(self.topo.client, "socket")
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

        # {"servers": {host: {"addresses": [...], ip: {"traceroute": [...]},
        #                     "list": ..., and the document's texts of the host}},
        #  "unresolved": [], "driver": "socket"}
        self.assertEqual(["servers", "unresolved", "driver"], [k for k, _ in tracert])
        self.assertEqual([], tracert[1][1])
        self.assertEqual("socket", tracert[2][1])
        servers = tracert[0][1]
        self.assertEqual([topo.destination_ipv4, topo.destination_ipv6],
                         [k for k, _ in servers])
        described = ([("list", "GameServers"), ("region", "eu")],
                     [("list", "ContentDeliveryNetwork"), ("type", "game")])
        for (host, member), family, path, facts in zip(servers, ("ipv4", "ipv6"),
                                                       (topo.hops_ipv4, topo.hops_ipv6),
                                                       described):
            self.assertEqual(["addresses", host] + [k for k, _ in facts], [k for k, _ in member])
            self.assertEqual(facts, member[2:])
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

    def test_uploaded_event_tags_say_where_the_paths_stop(self):
        topo = self.topo
        topo.set_destination_silent()
        document = {"GameServers": [{"ip": topo.destination_ipv4, "region": "eu"}],
                    "ContentDeliveryNetwork": [{"url": topo.destination_ipv6, "type": "game"}]}
        self.services.configure({"networktest": {"body": json.dumps(document)}})
        self.services.clear_requests()
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, SSL_CERT_FILE=self.services.ca_file)
        result = topo.run(topo.client, [qdt.PROGRAM, "-silent"], env=env, timeout=180)
        match = re.search(rb"([0-9a-f]{32})\s*$", result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:] + result.stderr[-500:])
        posts = [r for r in self.services.requests()
                 if r["method"] == "POST" and r["path"] == "/api/11/envelope/"]
        self.assertEqual(len(posts), 1)
        event, _ = check_envelope(self, posts[0]["body"], match.group(1))
        tags = event["tags"]
        # Routers answer, the destination never does: silent on both paths.
        self.assertEqual(tags["net.verdict"], "silent")
        self.assertEqual(tags["net.reached"], "0/2")
        self.assertEqual(tags["net.worst_server"], topo.destination_ipv4)
        self.assertEqual(tags["net.driver"], "socket")
        self.assertNotIn("net.loss_router", tags)
        self.assertEqual(event["fingerprint"], ["diagreport", "net.verdict:silent"])


if __name__ == "__main__":
    unittest.main()
