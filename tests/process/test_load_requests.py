"""Latency under load as the network-test document asks for it, on loopback:
a document without "LoadTest", or with an address that is not https://, moves
no load at all and tracert.json has no "load"; load addresses that answer 404
or stall give "load" an "error" and no grade, and the report still goes.
(The busy line itself is measured in tests/netns/test_load.py.)"""
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import qdt
from https_services import HttpsServices
from report_checks import check_envelope, read_archive

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")


class LoadRequestTest(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        self.home = tempfile.mkdtemp(prefix="qdt-load-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.services = HttpsServices(port=int(qdt.TEST_PORT)).start()
        self.addCleanup(self.services.stop)
        self.port = int(qdt.TEST_PORT)

    def document(self, load_test=None):
        doc = {"GameServers": [{"ip": "127.0.0.1"}, {"ip": "::1"}]}
        if load_test is not None:
            doc["LoadTest"] = load_test
        return doc

    def url(self, path):
        return "https://localhost:%d%s" % (self.port, path)

    def run_tool(self, document, args, **config):
        config["networktest"] = {"body": json.dumps(document)}
        self.services.configure(config)
        env = dict(self.services.client_env(), HOME=self.home)
        result = qdt.run_program(["-silent"] + args, env=env, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def load_requests(self):
        return [r for r in self.services.requests() if r["path"].startswith("/load/")]

    def test_without_load_test_nothing_is_loaded(self):
        cases = [
            ("no member", self.document()),
            ("not an object", self.document("https://localhost/load/download")),
            ("another scheme", self.document({"download": "http://localhost:%d/load/download"
                                              % self.port,
                                              "upload": self.url("/load/upload")})),
        ]
        for name, document in cases:
            with self.subTest(name):
                self.services.clear_requests()
                output = os.path.join(self.home, "report.tar.gz")
                self.run_tool(document, ["-nosend", "-output", output])
                with open(output, "rb") as f:
                    members = {m[0]: m[1] for m in read_archive(self, f.read())}
                tracert = json.loads(members["tracert.json"])
                log = members["QuendalDiagTool.log"].decode()
                self.assertIn("servers", tracert)
                self.assertNotIn("load", tracert)
                self.assertEqual([], self.load_requests())
                connections = [r for r in self.services.requests()
                               if r["path"] != "/NetworkTest.json" and r["path"] != "/"]
                self.assertEqual([], connections)
                if name == "another scheme":
                    self.assertIn("zudiag_load_test: nothing loaded: the download address is "
                                  "not an https:// address with a host\n", log)
                else:
                    self.assertNotIn("zudiag_load_test", log)

    def test_load_addresses_that_refuse_or_stall_give_an_error_and_the_report_goes(self):
        both = {"download": self.url("/load/download"), "upload": self.url("/load/upload")}
        cases = [
            ({"load_download": {"status": 404}, "load_upload": {"stall": 30}},
             "The download address answered with HTTP 404.", "The upload "),
            ({"load_download": {"stall": 30}, "load_upload": {"status": 404}},
             "Nothing arrived from the download address in 8 s.",
             "The upload address answered with HTTP 404."),
        ]
        for config, download_error, upload_error in cases:
            with self.subTest(config=config):
                self.services.clear_requests()
                result = self.run_tool(self.document(both), [], **config)
                match = ID_LINE.match(result.stdout)
                self.assertIsNotNone(match, result.stdout)
                self.assertEqual(qdt.sent_line(match.group(1)), result.stderr)
                posts = [r for r in self.services.requests()
                         if r["path"] == "/api/11/envelope/"]
                self.assertEqual(1, len(posts))
                event, archive = check_envelope(self, posts[0]["body"], match.group(1))
                self.assertNotIn("net.bufferbloat", event["tags"])
                members = {m[0]: m[1] for m in read_archive(self, archive)}
                load = json.loads(members["tracert.json"])["load"]
                self.assertNotIn("grade", load)
                self.assertNotIn("rpm", load)
                self.assertEqual(download_error, load["download"]["error"])
                self.assertTrue(load["upload"]["error"].startswith(upload_error), load)
                self.assertLessEqual(len(load["error"]), 600)
                self.assertIn(download_error, load["error"])
                # Both directions were tried (a stalled request is recorded
                # once the program let go of it).
                paths = set()
                for _ in range(50):
                    paths = {r["path"] for r in self.load_requests()}
                    if len(paths) == 2:
                        break
                    time.sleep(0.1)
                self.assertEqual({"/load/download", "/load/upload"}, paths)


if __name__ == "__main__":
    unittest.main()
