"""Uploads as real links and readers make them: a body of several MiB (Expect:
100-continue), HTTP/2 negotiated by the server, a server that stops reading, a
certificate that is not trusted, and readers that close our output early.

Runs the loopback test build headless against the local HTTPS services; every
envelope is read with the Sentry SDK's reader and byte by byte.
"""
import os
import re
import subprocess
import unittest

import qdt
from report_checks import check_archive, check_envelope
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
LAST_ID_LINE = re.compile(rb"(?:^|\n)([0-9a-f]{32})\n$")
LARGE_LOG = 12 * 1024 * 1024  # text that barely compresses: an archive of about 9 MiB


class LinkCase(ServicesCase):
    def saved(self, report_id):
        path = self.saved_path(report_id)
        with open(path, "rb") as f:
            return path, f.read()

    def check_post(self, result):
        """The one envelope of the last run, checked; returns (id, post record)."""
        match = LAST_ID_LINE.search(result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        headers = {k.lower(): v for k, v in posts[0]["headers"]}
        self.assertEqual(int(headers["content-length"]), len(posts[0]["body"]))
        _, archive = check_envelope(self, posts[0]["body"], match.group(1))
        check_archive(self, archive, self.game_logs, self.launcher_logs)
        return match.group(1), posts[0]


class LargeReportTest(LinkCase):
    # A small receive buffer, so that a server that stops reading stalls the
    # sender after a few hundred KiB instead of tens of MiB.
    services_options = {"receive_buffer": 65536}
    large_log = LARGE_LOG

    def test_upload_larger_than_one_mebibyte(self):
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        _, post = self.check_post(result)
        self.assertGreater(len(post["body"]), 4 * 1024 * 1024)
        headers = {k.lower(): v for k, v in post["headers"]}
        self.assertEqual(headers.get("expect"), "100-continue")
        self.assertEqual(post["protocol"], "HTTP/1.1")

    def test_server_that_stops_reading(self):
        # The transfer ends once it has moved less than 1 KiB/s for 30 s, long
        # before the overall limit; the report is kept whole.
        result = self.run_tool([], {"envelope": {"stall_after": 65536, "stall": 150}},
                                 timeout=110)
        self.assertEqual(result.returncode, 250, result.stderr)
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result.stdout)
        path, envelope = self.saved(match.group(1))
        self.assertEqual(result.stderr,
                         b"curl_easy_perform failed: Timeout was reached, 0\n"
                         b"HTTP error: no response (code 0)\n"
                         b"Report saved to %s; it will be sent on the next run\n" % path.encode())
        _, archive = check_envelope(self, envelope, match.group(1))
        check_archive(self, archive, self.game_logs, self.launcher_logs)
        # What the server read is the start of exactly that envelope.
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["body"], envelope[:65536])


class Http2Test(LinkCase):
    services_options = {"http2": True}
    large_log = LARGE_LOG

    def test_upload_over_http2(self):
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        _, post = self.check_post(result)
        # Every transfer chose HTTP/2, the address lookups included.
        requests = self.services.requests()
        self.assertEqual({r["protocol"] for r in requests}, {"h2"})
        lookups = sorted((r["family"], r["path"]) for r in requests if r["method"] == "GET")
        self.assertIn(("ipv4", "/"), lookups)
        self.assertIn(("ipv6", "/"), lookups)
        event = check_envelope(self, post["body"], LAST_ID_LINE.search(result.stdout).group(1))[0]
        self.assertEqual((event["user"]["IPv4"], event["user"]["IPv6"]), ("127.0.0.1", "::1"))


class UntrustedCertificateTest(LinkCase):
    services_options = {"other_ca": True}

    def test_upload_to_an_untrusted_server(self):
        result = self.run_tool(["-verbose"])
        self.assertEqual(result.returncode, 250, result.stderr)
        match = LAST_ID_LINE.search(result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        path, envelope = self.saved(match.group(1))
        reason = b"SSL peer certificate or SSH remote key was not OK"
        self.assertEqual(result.stderr,
                         b"curl_easy_perform failed: %s, 0\n"
                         b"HTTP error: no response (code 0)\n"
                         b"Report saved to %s; it will be sent on the next run\n"
                         % (reason, path.encode()))
        url = "https://localhost:%s/api/11/envelope/" % qdt.TEST_PORT
        self.assertIn(b"zudiag_curl_perform: certificate verification failed for %s (%s)\n"
                      % (url.encode(), reason), result.stdout)
        # Nothing was relaxed: no request ever reached the server.
        self.assertEqual(self.services.requests(), [])
        with open(os.path.join(self.services.dir, "connections.log")) as f:
            connections = f.read().splitlines()
        self.assertTrue(connections)
        self.assertEqual([c for c in connections if not c.startswith("fail ")], [])
        event, archive = check_envelope(self, envelope, match.group(1))
        check_archive(self, archive, self.game_logs, self.launcher_logs)
        self.assertEqual((event["user"]["IPv4"], event["user"]["IPv6"]), ("", ""))


class EarlyClosedReaderTest(LinkCase):
    def start(self, args):
        return subprocess.Popen([qdt.PROGRAM, "-silent"] + args, env=dict(os.environ,
                                                                         **self.env()),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def finish(self, proc):
        try:
            return proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if not stream.closed:
                    stream.close()

    def test_reader_closes_standard_output(self):
        # Like "QuendalDiagTool -verbose | head -1": the run goes on to the upload.
        proc = self.start(["-verbose"])
        first = proc.stdout.readline()
        proc.stdout.close()
        status = self.finish(proc)
        self.assertTrue(first)
        self.assertEqual(status, 0)
        self.assertEqual(len(self.posts()), 1)

    def test_reader_closes_standard_error(self):
        self.services.configure({"envelope": {"status": 503}})
        proc = self.start([])
        proc.stderr.close()
        out = proc.stdout.read()
        status = self.finish(proc)
        self.assertEqual(status, 247)
        match = ID_LINE.match(out)
        self.assertIsNotNone(match, out)
        _, envelope = self.saved(match.group(1))
        self.assertEqual(envelope, self.posts()[0]["body"])


if __name__ == "__main__":
    unittest.main()
