"""The network-test document as the whole program uses it: one fetch from the
patch host of the build settings, the compiled-in copy when that fails, and the
targets that end up in "tracert.json" of the -output archive."""
import ipaddress
import json
import os
import re
import shutil
import tarfile
import tempfile
import unittest

import qdt
from https_services import HttpsServices

REMOTE = {"GameServers": [{"ip": "127.0.0.1", "region": "eu"}],
          "ContentDeliveryNetwork": [{"url": "localhost"}, {"url": "LOCALHOST"},
                                     {"url": "127.0.0.1"}],
          "WebDomains": [{"url": "127.0.0.2"}]}


def unique_members(pairs):
    """A JSON object whose member names are all different (JSON readers keep
    only one of two members with the same name)."""
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise ValueError("repeated member names: %s" % names)
    return dict(pairs)


def configured_document():
    """The file compiled into the program under test, from the build's cache."""
    with open(os.path.join(qdt.BUILD_DIR, "CMakeCache.txt")) as cache:
        for line in cache:
            match = re.match(r"ZUDIAG_NETWORKTEST_JSON:[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                with open(match.group(1)) as document:
                    return json.load(document)
    return None


def targets_of(document):
    result = [e.get("ip") for e in document.get("GameServers", [])]
    for group in ("ContentDeliveryNetwork", "WebDomains"):
        result += [e.get("url") for e in document.get(group, [])]
    return [t for t in result if isinstance(t, str) and t]


def is_local(target):
    if target == "localhost":
        return True
    try:
        return ipaddress.ip_address(target).is_loopback
    except ValueError:
        return False


class NetworkTestDocumentTest(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        compiled_in = configured_document()
        # A fetch that fails falls back to the compiled-in copy; only a copy
        # that names nothing beyond this machine may be traced here.
        if compiled_in is None or not all(is_local(t) for t in targets_of(compiled_in)):
            self.skipTest("the compiled-in network-test document names non-local hosts")
        self.compiled_in = compiled_in
        self.home = tempfile.mkdtemp(prefix="qdt-networktest-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.services = HttpsServices(port=int(qdt.TEST_PORT)).start()
        self.addCleanup(self.services.stop)

    def run_tool(self, networktest):
        self.services.configure({"networktest": networktest})
        output = os.path.join(self.home, "report.tar.gz")
        env = dict(self.services.client_env(), HOME=self.home)
        result = qdt.run_program(["-silent", "-nosend", "-output", output], env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        with tarfile.open(output, "r:gz") as archive:
            tracert = json.loads(archive.extractfile("tracert.json").read(),
                                 object_pairs_hook=unique_members)
            log = archive.extractfile("QuendalDiagTool.log").read().decode("utf-8", "replace")
        fetches = [r for r in self.services.requests() if r["path"] == "/NetworkTest.json"]
        return tracert, log, fetches

    def test_remote_document_is_fetched_once(self):
        tracert, log, fetches = self.run_tool({"status": 200, "body": json.dumps(REMOTE)})
        self.assertEqual(len(fetches), 1)
        self.assertEqual(fetches[0]["method"], "GET")
        self.assertIn("networktest_json: successfully fetched remote\n", log)
        self.assertNotIn("fallback", log)
        # Host names in other letter case are the first one's host.
        self.assertEqual(list(tracert["servers"]), ["127.0.0.1", "localhost", "127.0.0.2"])
        localhost = tracert["servers"]["localhost"]
        self.assertEqual(list(localhost)[0], "addresses")
        # "LOCALHOST" is the same host as "localhost": its addresses once,
        # and every member name once (run_tool refuses repeated names).
        ips = [a["ip"] for a in localhost["addresses"]]
        self.assertTrue(ips)
        self.assertEqual(len(ips), len(set(ips)))
        self.assertEqual(list(localhost), ["addresses"] + ips + ["list"])
        # What the document says of each server, and no name that did not resolve.
        self.assertEqual(localhost["list"], "ContentDeliveryNetwork")
        self.assertEqual({k: v for k, v in tracert["servers"]["127.0.0.1"].items()
                          if not isinstance(v, (dict, list))},
                         {"list": "GameServers", "region": "eu"})
        self.assertEqual(tracert["unresolved"], [])

    def test_http_failure_uses_the_compiled_in_copy(self):
        tracert, log, fetches = self.run_tool({"status": 404, "body": json.dumps(REMOTE)})
        self.assertEqual(len(fetches), 1)
        self.assertIn("zudiag_networktest_json_fetch_remote: failed. HTTP=404\n"
                      "networktest_json: remote fetch failed, using fallback\n", log)
        expected = []
        for target in targets_of(self.compiled_in):
            if target.lower() not in [e.lower() for e in expected]:
                expected.append(target)
        self.assertEqual(list(tracert["servers"]), expected)


if __name__ == "__main__":
    unittest.main()
