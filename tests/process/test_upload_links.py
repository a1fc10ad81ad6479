"""Uploads as real links and readers make them: a body of several MiB (Expect:
100-continue), HTTP/2 negotiated by the server, a server that stops reading, a
certificate that is not trusted, and readers that close our output early.

Runs the loopback test build headless against the local HTTPS services; every
envelope is read with the Sentry SDK's reader and byte by byte.
"""
import json
import os
import re
import subprocess
import unittest

import qdt
from report_checks import check_archive, check_envelope, read_archive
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
        report_id, post = self.check_post(result)
        self.assertEqual(result.stderr, qdt.sent_line(report_id))
        self.assertGreater(len(post["body"]), 4 * 1024 * 1024)
        headers = {k.lower(): v for k, v in post["headers"]}
        self.assertEqual(headers.get("expect"), "100-continue")
        self.assertEqual(post["protocol"], "HTTP/1.1")

    def test_server_that_stops_reading(self):
        # The transfer ends once the server took less than 1 KiB/s for 30 s,
        # long before the overall limit; the report is kept whole.
        result = self.run_tool([], {"envelope": {"stall_after": 65536, "stall": 150}},
                                 timeout=110)
        self.assertEqual(result.returncode, 250, result.stderr)
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result.stdout)
        path, envelope = self.saved(match.group(1))
        self.assertEqual(result.stderr,
                         b"HTTP error: no response (code 0)\n" +
                         qdt.kept_line("the server took less than 1 KiB/s of it for 30 s", path,
                                       match.group(1)))
        _, archive = check_envelope(self, envelope, match.group(1))
        check_archive(self, archive, self.game_logs, self.launcher_logs)
        # What the server read is the start of exactly that envelope.
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["body"], envelope[:65536])


class TooLargeForTheServerTest(LinkCase):
    """A server with a size limit (the hosted service takes 20 MB, a Relay 100 MiB):
    413 is answered by the same report within half the size, twice at most."""
    large_log = LARGE_LOG

    def uploads(self):
        """(event id, body) of each envelope posted, in order."""
        return [(json.loads(p["body"].split(b"\n", 1)[0])["event_id"], p["body"])
                for p in self.posts()]

    def test_refused_as_too_large_then_delivered_smaller(self):
        result = self.run_tool(["-verbose"], {"envelope": {"max_body": 6 * 1024 * 1024}})
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        match = LAST_ID_LINE.search(result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        report_id = match.group(1).decode()
        uploads = self.uploads()
        self.assertEqual([u[0] for u in uploads], [report_id, report_id], "the same report")
        first, second = uploads[0][1], uploads[1][1]
        self.assertGreater(len(first), 6 * 1024 * 1024)
        self.assertLessEqual(len(second), len(first) // 2 + 4096)
        # Only the final outcome is told; nothing is kept.
        self.assertEqual(result.stderr, qdt.sent_line(report_id))
        self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP], "nothing kept")

        # A whole report: the newest part of the big log, the cut named in the
        # errors member and in the diagnostic log.
        _, archive = check_envelope(self, second, match.group(1))
        members = read_archive(self, archive)
        names = [m[0] for m in members]
        self.assertEqual(names[0], "tracert.json")
        self.assertEqual(names[-3:],
                         ["quendaldiagtool_errors.json", "system.json", "QuendalDiagTool.log"])
        player = dict((m[0], m[1]) for m in members).get("game_logs/Player.log", b"")
        whole = self.game_logs[0][1]
        self.assertTrue(whole.endswith(player))
        self.assertLess(len(player), len(whole))
        errors = json.loads(members[-3][1])
        cut = [e for e in errors if e.get("name") == "game_logs/Player.log"]
        self.assertEqual(cut, [{"name": "game_logs/Player.log",
                                "bytes_left_out": len(whole) - len(player),
                                "bytes_kept": len(player)}])
        log = members[-1][1].decode()
        self.assertIn("zudiag_curl_sender: HTTP 413 for a report of ", log)
        self.assertIn("game_logs/Player.log cut to its last %d bytes" % len(player), log)

    def test_always_too_large(self):
        # Three tries, each within half the one before, all refused: the 413
        # stands, said once, and nothing is kept (a retry cannot change it).
        result = self.run_tool([], {"envelope": {"max_body": 100000}})
        self.assertEqual(result.returncode, 228, result.stderr)
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result.stdout)
        report_id = match.group(1).decode()
        uploads = self.uploads()
        self.assertEqual([u[0] for u in uploads], [report_id] * 3)
        sizes = [len(u[1]) for u in uploads]
        self.assertLessEqual(sizes[1], sizes[0] // 2 + 4096)
        self.assertLessEqual(sizes[2], sizes[1] // 2 + 4096)
        self.assertEqual(result.stderr,
                         b"HTTP error: 413\n" +
                         qdt.refused_line("the server refused it as too large (HTTP 413)",
                                          report_id))
        self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP], "nothing kept")


class Http2Test(LinkCase):
    services_options = {"http2": True}
    large_log = LARGE_LOG

    def test_upload_over_http2(self):
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        report_id, post = self.check_post(result)
        self.assertEqual(result.stderr, qdt.sent_line(report_id))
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
        # In plain words for the player, with what to do; libcurl's words go
        # to the diagnostic log.
        self.assertEqual(result.stderr,
                         b"HTTP error: no response (code 0)\n" +
                         qdt.kept_line("the server's certificate could not be verified; check "
                                       "that the computer's date and time are right", path,
                                       match.group(1)))
        self.assertIn(b"zudiag_send_sentry_envelope: curl_easy_perform failed: %s, HTTP 0\n"
                      % reason, result.stdout)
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
