"""The whole road of a report: archive, -output file, envelope upload, exit status.

Runs the loopback test build headless (-silent) against the local HTTPS services
and reads every uploaded envelope with the Sentry SDK and byte by byte.
"""
import os
import re
import shutil
import socket
import tempfile
import unittest

import qdt
from report_checks import (LAST_LOG_LINE, REPORT_ID, check_archive, check_envelope,
                           read_archive)

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
# With -verbose the identifier is the last line after the log's echo.
LAST_ID_LINE = re.compile(rb"(?:^|\n)([0-9a-f]{32})\n$")


def build_setting(name):
    path = os.path.join(qdt.BUILD_DIR, "generated", "zudiag_build_config.h")
    with open(path) as f:
        match = re.search(r'#define %s "([^"]*)"' % name, f.read())
    return match.group(1)


def make_home(root):
    """A home directory with two game logs and one launcher log.

    Returns (home, game_logs, launcher_logs), the lists newest first as
    (name, contents, mtime)."""
    home = os.path.join(root, "home")
    game_dir = os.path.join(home, "Library", "Logs", "Tarrowind")
    launcher_dir = os.path.join(home, "Library", "Logs", "quendal-games-launcher", "logs")
    os.makedirs(game_dir)
    os.makedirs(launcher_dir)
    game = [("Player.log", b"newer game log\nline two\n", 1700000300),
            ("Player-prev.log", b"older game log\n", 1700000100)]
    launcher = [("launcher.log", b"launcher started\n\xc3\xa9t\xc3\xa9\n", 1600000000)]
    for directory, files in ((game_dir, game), (launcher_dir, launcher)):
        for name, contents, mtime in files:
            path = os.path.join(directory, name)
            with open(path, "wb") as f:
                f.write(contents)
            os.utime(path, (mtime, mtime))
    return home, game, launcher


class ReportUploadTest(qdt.ServicesCase):
    root_prefix = "qdt-upload-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.home, cls.game_logs, cls.launcher_logs = make_home(cls.root)
            cls.key = build_setting("ZUDIAG_SENTRY_KEY")
        except Exception:
            cls.tearDownClass()
            raise

    def run_report(self, args, config=None, timeout=180, home=None):
        self.services.configure(config or {})
        self.services.clear_requests()
        env = dict(self.services.client_env(), HOME=home or self.home)
        return qdt.run_program(["-silent"] + args, env=env, timeout=timeout)

    def envelope_posts(self):
        return [r for r in self.services.requests()
                if r["method"] == "POST" and r["path"] == "/api/11/envelope/"]

    def output_path(self, name):
        return os.path.join(self.root, name)

    def check_upload(self, result, output=None, verbose=False):
        """Checks the one envelope posted in the last run; returns (id, event, archive)."""
        match = (LAST_ID_LINE if verbose else ID_LINE).search(result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        report_id = match.group(1)
        self.assertRegex(report_id, REPORT_ID)
        self.assertEqual(report_id[10:11], b"4")
        self.assertIn(report_id[22:23], b"89ab")
        posts = self.envelope_posts()
        self.assertEqual(len(posts), 1)
        post = posts[0]
        headers = {k.lower(): v for k, v in post["headers"]}
        self.assertEqual(headers["content-type"], "application/x-sentry-envelope")
        self.assertEqual(headers["x-sentry-auth"],
                         "Sentry sentry_key=%s,sentry_version=7,"
                         "sentry_client=sentry.native/0.8.3" % self.key)
        self.assertEqual(int(headers["content-length"]), len(post["body"]))
        event, archive = check_envelope(self, post["body"], report_id)
        check_archive(self, archive, self.game_logs, self.launcher_logs)
        if output is not None:
            with open(output, "rb") as f:
                self.assertEqual(f.read(), archive, "-output holds exactly the archive")
        return report_id, event, archive

    def test_accepted_upload(self):
        output = self.output_path("accepted.tar.gz")
        result = self.run_report(["-id", "p123", "-user", "Ann", "-output", output])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        _, event, _ = self.check_upload(result, output)

        self.assertEqual(event["level"], "warning")
        self.assertEqual(event["release"], "diagtool@1.15.3.2")
        self.assertRegex(event["message"],
                         r"^DiagReport \S+ \S+ Ann \(p123\) " + re.escape(socket.gethostname())
                         + "$")
        self.assertEqual(event["user"], {"id": "p123", "username": "Ann",
                                         "ip_address": "{{auto}}", "IPv4": "127.0.0.1",
                                         "IPv6": "::1"})
        device = event["contexts"]["device"]
        self.assertEqual(device["arch"], os.uname().machine)
        self.assertGreater(device["memory_size"], 0)
        self.assertGreater(device["storage_size"], 0)
        self.assertGreaterEqual(device["memory_size"], device["usable_memory"])
        self.assertGreaterEqual(device["usable_memory"], device["free_memory"])
        self.assertGreaterEqual(device["processor_count"], 1)
        self.assertTrue(device["cpu_description"])
        self.assertTrue(event["contexts"]["os"]["name"])

    def test_answered_statuses_and_missing_output_directory(self):
        # Every answered upload prints the identifier; only 200 counts as success.
        missing = self.output_path("no-such-dir/report.tar.gz")
        body = "{\"detail\":\"x\"}"
        cases = [(201, 198, [], body), (404, 219, [], body), (413, 228, [], body),
                 (429, 241, ["-verbose", "-output", missing], body), (500, 244, ["-verbose"], ""),
                 (509, 255, [], body), (999, 255, [], body)]
        for status, code, extra, answer in cases:
            with self.subTest(status=status):
                result = self.run_report(extra, {"envelope": {"status": status, "body": answer}})
                expected = b"HTTP error: %d\n" % status
                if missing in extra:
                    expected = b"Could not write report to %s\n" % missing.encode() + expected
                self.assertEqual(result.stderr, expected)
                self.assertEqual(result.returncode, code)
                self.check_upload(result, verbose=bool(extra))
                if not answer:
                    # An answer without a body logs an empty response text.
                    self.assertIn(b"\nzudiag_send_sentry_envelope: HTTP 500, response: \n",
                                  result.stdout)
                if missing in extra:
                    # The answer's header lines and body reach the log's echo.
                    self.assertIn(b"HEADER HTTP/1.1 429 Too Many Requests\r\n", result.stdout)
                    self.assertIn(b"HEADER Content-Length: 14\r\nHEADER \r\n", result.stdout)
                    self.assertIn(b"zudiag_send_sentry_envelope: HTTP 429, response: "
                                  b"{\"detail\":\"x\"}\n", result.stdout)
                    self.assertIn(b"zudiag_write_report_to_output_path: cannot open '%s' for "
                                  b"writing\n" % missing.encode(), result.stdout)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_echo_service_stalling_past_its_time_out(self):
        # The IPv4 lookup gives up after 5 seconds; the report still goes out.
        result = self.run_report([], {"echo_ipv4": {"delay": 8}})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        _, event, archive = self.check_upload(result)
        self.assertEqual(event["user"]["IPv4"], "")
        self.assertEqual(event["user"]["IPv6"], "::1")
        log = read_archive(self, archive)[-1][1].decode()
        self.assertIn("zudiag_fetch_public_ips: IPv4 lookup failed: ", log)
        self.assertNotIn("IPv6 lookup failed", log)

    def test_large_echo_answer_abandons_the_upload(self):
        # An error page from an echo service no longer fits the envelope head.
        output = self.output_path("error-page.tar.gz")
        result = self.run_report(["-output", output],
                                 {"echo_ipv6": {"status": 503, "error_page": 6000}})
        self.assertEqual(result.returncode, 9, result.stderr)
        self.assertEqual(result.stdout, b"", "no identifier is printed")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.envelope_posts(), [])
        with open(output, "rb") as f:
            check_archive(self, f.read(), self.game_logs, self.launcher_logs)

    def test_nosend(self):
        output = self.output_path("nosend.tar.gz")
        for args in (["-nosend", "-output", output], ["-nosend"]):
            with self.subTest(args=args):
                result = self.run_report(args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(self.envelope_posts(), [])
                # The address lookups still ran.
                lookups = [r for r in self.services.requests()
                           if r["method"] == "GET" and r["path"] == "/"]
                self.assertEqual(sorted(r["family"] for r in lookups), ["ipv4", "ipv6"])
        with open(output, "rb") as f:
            log = check_archive(self, f.read(), self.game_logs, self.launcher_logs)
        self.assertNotIn("-nosend given", log)

        # Without log folders both log collectors fail: their failure entries
        # go to "quendaldiagtool_errors.json" and no log member is added.
        empty_home = os.path.join(self.root, "empty-home")
        os.makedirs(empty_home, exist_ok=True)
        result = self.run_report(["-nosend", "-output", output], home=empty_home)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(output, "rb") as f:
            data = f.read()
        check_archive(self, data)
        names = [m[0] for m in read_archive(self, data)]
        self.assertIn("quendaldiagtool_errors.json", names)
        self.assertFalse([n for n in names if n.startswith(("game_logs/", "launcher_logs/"))])

    def test_upload_without_an_answer(self):
        # The server closes the connection without a status line.
        result = self.run_report([], {"envelope": {"close": True}})
        self.assertEqual(result.returncode, 250)
        self.assertRegex(result.stderr,
                         rb"^curl_easy_perform failed: [^\n]+, 0\n"
                         rb"HTTP error: no response \(code 0\)\n$")
        self.check_upload(result)


class UnreachableServerTest(unittest.TestCase):
    """Nothing listens on the port: both lookups and the upload fail at once."""

    def test_unreachable(self):
        qdt.require_loopback_build(self)
        root = tempfile.mkdtemp(prefix="qdt-unreachable-")
        try:
            home, _, _ = make_home(root)
            output = os.path.join(root, "report.tar.gz")
            result = qdt.run_program(["-silent", "-verbose", "-output", output],
                                     env={"HOME": home, "NO_PROXY": "*", "no_proxy": "*"},
                                     timeout=180)
            self.assertEqual(result.returncode, 250, result.stderr)
            self.assertRegex(result.stdout, LAST_ID_LINE)
            self.assertRegex(result.stdout, rb"\nzudiag_send_sentry_envelope: curl_easy_perform "
                                            rb"failed: [^\n]+, HTTP 0\n")
            self.assertRegex(result.stderr,
                             rb"^curl_easy_perform failed: [^\n]+, 0\n"
                             rb"HTTP error: no response \(code 0\)\n$")
            with open(output, "rb") as f:
                log = read_archive(self, f.read())[-1][1].decode()
            self.assertIn("zudiag_fetch_public_ips: IPv4 lookup failed: ", log)
            self.assertIn("zudiag_fetch_public_ips: IPv6 lookup failed: ", log)
            self.assertTrue(log.endswith(LAST_LOG_LINE + "\n"))
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
