"""The whole road of a report: archive, -output file, envelope upload, exit status.

Runs the loopback test build headless (-silent) against the local HTTPS services
and reads every uploaded envelope with the Sentry SDK and byte by byte.
"""
import calendar
import os
import re
import shutil
import socket
import tempfile
import time
import unittest

import qdt
from report_checks import (LAST_LOG_LINE, REPORT_ID, check_archive, check_envelope,
                           read_archive, read_facts)
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
# With -verbose the identifier is the last line after the log's echo.
LAST_ID_LINE = re.compile(rb"(?:^|\n)([0-9a-f]{32})\n$")


def build_setting(name):
    path = os.path.join(qdt.BUILD_DIR, "generated", "zudiag_build_config.h")
    with open(path) as f:
        match = re.search(r'#define %s "([^"]*)"' % name, f.read())
    return match.group(1)


class ReportUploadTest(ServicesCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = build_setting("ZUDIAG_SENTRY_KEY")

    def run_report(self, args, config=None, timeout=180, home=None):
        """Runs one headless report with an empty state folder of its own (self.state)."""
        self.services.configure(config or {})
        self.services.clear_requests()
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.root)
        env = dict(self.env(), HOME=home or self.home)
        return qdt.run_program(["-silent"] + args, env=env, timeout=timeout)

    def kept_line(self, reason, report_id):
        return qdt.kept_line(reason, self.saved_path(report_id), report_id)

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
        report_id, event, _ = self.check_upload(result, output)
        self.assertEqual(result.stderr, qdt.sent_line(report_id))

        self.assertEqual(event["level"], "warning")
        self.assertEqual(event["release"], "diagtool@1.15.3.2")
        # The computer goes by its pseudonym (its name is the first of the
        # player's host names), unless its name names no one.
        host = socket.gethostname()
        expected_host = host if host.split(".")[0].lower() == "localhost" else "host1"
        self.assertRegex(event["message"],
                         r"^DiagReport \S+ \S+ Ann \(p123\) " + re.escape(expected_host) + "$")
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

    def test_facts_and_time_of_the_run(self):
        # "system.json" holds the run's facts, its time is the run's start,
        # and the event carries the same start as its timestamp.
        document = open(os.path.join(qdt.SOURCE_DIR, "tests", "data",
                                     "NetworkTest.loopback.json")).read()
        for config, network_test in (({}, "built in"),
                                     ({"networktest": {"status": 200, "body": document}},
                                      "fetched")):
            with self.subTest(network_test=network_test):
                output = self.output_path("facts.tar.gz")
                args = ["-output", output, "-id", "p123", "-user", "Ann"]
                before = int(time.time())
                result = self.run_report(args, config)
                after = int(time.time())
                self.assertEqual(result.returncode, 0, result.stderr)
                _, event, archive = self.check_upload(result, output)
                facts = read_facts(self, archive)
                started = calendar.timegm(time.strptime(facts["started"], "%Y-%m-%dT%H:%M:%SZ"))
                self.assertTrue(before <= started <= after, facts["started"])
                self.assertEqual(event["timestamp"], facts["started"])
                self.assertEqual(facts["version"], "1.15.3.2")
                # The -output path by its file name alone: its folders are the player's.
                self.assertEqual(facts["options"],
                                 ["-silent", "-output", "facts.tar.gz", "-id", "p123", "-user",
                                  "Ann"])
                device = event["contexts"]["device"]
                self.assertEqual(facts["os"], event["contexts"]["os"]["name"])
                self.assertEqual(facts["cpu"], device["cpu_description"])
                self.assertEqual(facts["architecture"], os.uname().machine)
                self.assertEqual(facts["memory_bytes"], device["memory_size"])
                self.assertEqual(facts["disk_total_bytes"], device["storage_size"])
                self.assertGreater(facts["disk_free_bytes"], 0)
                self.assertEqual(facts["public_ipv4"], "127.0.0.1")
                self.assertEqual(facts["public_ipv6"], "::1")
                self.assertEqual(facts["network_test"], network_test)

    def test_user_that_is_not_utf8(self):
        # Bytes that are not UTF-8 reach the event as U+FFFD: the envelope is
        # JSON that the Sentry SDK's reader takes.
        result = self.run_report(["-id", b"p\xe9", "-user", b"\xff\xfeAnn \xc3\xa9"])
        self.assertEqual(result.returncode, 0, result.stderr)
        _, event, _ = self.check_upload(result)
        self.assertEqual(event["user"]["id"], "p\ufffd")
        self.assertEqual(event["user"]["username"], "\ufffd\ufffdAnn \u00e9")
        self.assertIn(" \ufffd\ufffdAnn \u00e9 (p\ufffd) ", event["message"])

    def test_answered_statuses_and_missing_output_directory(self):
        # Every answered upload prints the identifier; only 200 counts as success.
        # An answer that a later attempt may change keeps the report.
        missing = self.output_path("no-such-dir/report.tar.gz")
        body = "{\"detail\":\"x\"}"
        # The closing line says what happened in plain words.
        cases = [(201, 198, [], body, False, "the server answered HTTP 201"),
                 (404, 219, [], body, False, "the server refused it (HTTP 404)"),
                 (413, 228, [], body, False, "the server refused it as too large (HTTP 413)"),
                 (429, 241, ["-verbose", "-output", missing], body, True,
                  "the server is busy (HTTP 429)"),
                 (500, 244, ["-verbose"], "", True, "the server had a problem (HTTP 500)"),
                 (509, 255, [], body, True, "the server had a problem (HTTP 509)"),
                 (999, 255, [], body, False, "the server answered HTTP 999")]
        for status, code, extra, answer, kept, reason in cases:
            with self.subTest(status=status):
                result = self.run_report(extra, {"envelope": {"status": status, "body": answer}})
                report_id, _, _ = self.check_upload(result, verbose=bool(extra))
                expected = b"HTTP error: %d\n" % status
                if missing in extra:
                    expected = (b"Could not write report to %s: No such file or directory\n"
                                % missing.encode()) + expected
                if kept:
                    expected += self.kept_line(reason, report_id)
                    with open(self.saved_path(report_id), "rb") as f:
                        self.assertEqual(f.read(), self.envelope_posts()[0]["body"])
                else:
                    expected += qdt.refused_line(reason, report_id)
                    self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP], "nothing kept")
                self.assertEqual(result.stderr, expected)
                self.assertEqual(result.returncode, code)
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
                    # The diagnostic log names the file alone, not the player's folders.
                    self.assertIn(b"zudiag_write_report_to_output_path: cannot write "
                                  b"'report.tar.gz': No such file or directory\n", result.stdout)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_echo_service_stalling_past_its_time_out(self):
        # The IPv4 lookup gives up after 5 seconds; the report still goes out.
        result = self.run_report([], {"echo_ipv4": {"delay": 8}})
        self.assertEqual(result.returncode, 0, result.stderr)
        report_id, event, archive = self.check_upload(result)
        self.assertEqual(result.stderr, qdt.sent_line(report_id))
        self.assertEqual(event["user"]["IPv4"], "")
        self.assertEqual(event["user"]["IPv6"], "::1")
        log = read_archive(self, archive)[-1][1].decode()
        self.assertIn("zudiag_fetch_public_ips: IPv4 lookup failed: ", log)
        self.assertNotIn("IPv6 lookup failed", log)

    def test_echo_answer_that_is_not_an_address(self):
        # A proxy's error page or a captive portal's page is a failed lookup:
        # the address stays empty and the report goes out.
        cases = [({"echo_ipv6": {"status": 503, "error_page": 6000}}, "127.0.0.1", "",
                  "zudiag_fetch_public_ips: IPv6 lookup failed: HTTP 503\n"),
                 ({"echo_ipv4": {"error_page": 6000}}, "", "::1",
                  "zudiag_fetch_public_ips: IPv4 lookup failed: the answer is not an IPv4 "
                  "address (6000 bytes)\n"),
                 ({"echo_ipv4": {"body": "192.0.2.44\r\n"}}, "192.0.2.44", "::1", None)]
        for config, ipv4, ipv6, line in cases:
            with self.subTest(config=config):
                output = self.output_path("error-page.tar.gz")
                result = self.run_report(["-output", output], config)
                self.assertEqual(result.returncode, 0, result.stderr)
                report_id, event, archive = self.check_upload(result, output)
                self.assertEqual(result.stderr, qdt.sent_line(report_id))
                self.assertEqual(event["user"]["IPv4"], ipv4)
                self.assertEqual(event["user"]["IPv6"], ipv6)
                log = read_archive(self, archive)[-1][1].decode()
                if line:
                    self.assertIn(line, log)
                else:
                    self.assertNotIn("lookup failed", log)

    def test_nosend(self):
        output = self.output_path("nosend.tar.gz")
        for args, closing in ((["-nosend", "-output", output], qdt.nosend_written_line(output)),
                              (["-nosend"], qdt.NOSEND_DROPPED)):
            with self.subTest(args=args):
                result = self.run_report(args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, closing)
                self.assertEqual(self.envelope_posts(), [])
                # -nosend keeps no report; the map of the pseudonyms of the one
                # written to a file is there for the player reading it.
                self.assertEqual(qdt.state_files(self.state),
                                 [qdt.PSEUDONYM_MAP] if "-output" in args else [],
                                 "-nosend keeps no report")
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

    def test_body_taken_whole_without_an_answer(self):
        # The server read the whole body, then closed the connection without a
        # status line: the report reached it, so it is neither reported as not
        # delivered nor kept to go out a second time.
        result = self.run_report(["-verbose"], {"envelope": {"close": True}})
        self.assertEqual(result.returncode, 0, result.stderr)
        report_id, _, _ = self.check_upload(result, verbose=True)
        self.assertEqual(result.stderr, qdt.unconfirmed_line(report_id))
        self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP], "nothing kept")
        self.assertIn(b"zudiag_send_sentry_envelope: curl_easy_perform failed: ", result.stdout)


class UnreachableServerTest(unittest.TestCase):
    """Nothing listens on the port: both lookups and the upload fail at once."""

    def test_unreachable(self):
        qdt.require_loopback_build(self)
        root = tempfile.mkdtemp(prefix="qdt-unreachable-")
        try:
            home, _, _ = qdt.make_log_home(root)
            output = os.path.join(root, "report.tar.gz")
            result = qdt.run_program(["-silent", "-verbose", "-output", output],
                                     env={"HOME": home, "NO_PROXY": "*", "no_proxy": "*"},
                                     timeout=180)
            self.assertEqual(result.returncode, 250, result.stderr)
            self.assertRegex(result.stdout, LAST_ID_LINE)
            self.assertRegex(result.stdout, rb"\nzudiag_send_sentry_envelope: curl_easy_perform "
                                            rb"failed: [^\n]+, HTTP 0\n")
            # What happened and what to do, in plain words: no function names.
            self.assertRegex(result.stderr,
                             rb"^HTTP error: no response \(code 0\)\n"
                             rb"The report could not be sent: the server could not be reached; "
                             rb"check the internet connection\. It is kept in /[^\n]+/"
                             rb"QuendalDiagTool/unsent/([0-9a-f]{32})\.envelope and will be sent "
                             rb"the next time this tool runs\. Its ID is \1\.\n$")
            with open(output, "rb") as f:
                log = read_archive(self, f.read())[-1][1].decode()
            self.assertIn("zudiag_fetch_public_ips: IPv4 lookup failed: ", log)
            self.assertIn("zudiag_fetch_public_ips: IPv6 lookup failed: ", log)
            self.assertTrue(log.endswith(LAST_LOG_LINE + "\n"))
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
