"""Reports whose upload may still succeed are kept and sent later.

Runs the loopback test build headless against the local HTTPS services. Every
run gets the state folder the case gives it (XDG_STATE_HOME) under a temporary
root; nothing reaches the real home's.
"""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import qdt
from report_checks import check_envelope
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
DAY = 24 * 3600
TEMPORARY_FAILURE = 75


class KeptReportsCase(ServicesCase):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.state, "QuendalDiagTool", "unsent")

    # -- helpers ----------------------------------------------------------

    def saved(self):
        """{report id: envelope bytes} of the reports in the state folder."""
        if not os.path.isdir(self.folder):
            return {}
        result = {}
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            # A file far larger than a report (one the test planted) is named only.
            if name.endswith(".envelope") and os.lstat(path).st_size <= 64 * 1024 * 1024:
                with open(path, "rb") as f:
                    result[name[:-len(".envelope")]] = f.read()
            elif name.endswith(".envelope"):
                result[name[:-len(".envelope")]] = None
        return result

    def attempts(self, report_id):
        """The attempts recorded for a kept report."""
        try:
            with open(os.path.join(self.folder, report_id + ".attempts"), "rb") as f:
                return f.read().count(b"\n")
        except FileNotFoundError:
            return 0

    def save_failed_report(self, status=503):
        """One run whose upload is answered with status; returns (id, envelope sent)."""
        result = self.run_tool([], {"envelope": {"status": status}})
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result)
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        return match.group(1).decode(), posts[0]["body"]

    def template(self):
        """The envelope of a failed run, its file removed: (id, envelope)."""
        template_id, template = self.save_failed_report(503)
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        return template_id, template

    def plant(self, template_id, template, report_id, age_seconds, padding=b""):
        """Puts a kept report made from another one's envelope, with that age
        (negative: dated in the future) and no attempts yet."""
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        body = template.replace(template_id.encode(), report_id.encode()) + padding
        path = os.path.join(self.folder, report_id + ".envelope")
        with open(path, "wb") as f:
            f.write(body)
        when = time.time() - age_seconds
        os.utime(path, (when, when))
        return body

    @staticmethod
    def event_id(body):
        return body.split(b"\n", 1)[0][len(b'{"event_id":"'):-2].decode()

    def posted_ids(self):
        return [self.event_id(p["body"]) for p in self.posts()]


class UnsentReportsTest(KeptReportsCase):
    # -- saving and the next run -------------------------------------------

    def test_kept_report_goes_with_the_next_run_unchanged(self):
        report_id, sent = self.save_failed_report(503)
        self.assertEqual(self.saved(), {report_id: sent})
        self.assertEqual(self.attempts(report_id), 1, "its own upload was its first attempt")
        path = os.path.join(self.folder, report_id + ".envelope")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        for level in (os.path.dirname(self.folder), self.folder):
            self.assertEqual(stat.S_IMODE(os.stat(level).st_mode), 0o700, level)
        check_envelope(self, sent, report_id.encode())

        # The next run uploads its own report first, then the kept one as it was.
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        own = ID_LINE.match(result.stdout)
        self.assertIsNotNone(own, result.stdout)
        self.assertEqual(result.stderr, qdt.sent_line(own.group(1)))
        posts = self.posts()
        self.assertEqual([self.event_id(p["body"]) for p in posts],
                         [own.group(1).decode(), report_id])
        self.assertEqual(posts[1]["body"], sent)
        self.assertEqual(self.saved(), {})
        self.assertEqual(os.listdir(self.folder), [], "its attempts went with it")

    def test_next_run_settles_each_kept_report_by_its_answer(self):
        cases = [
            # Still failing in a way that may pass: kept, one attempt more.
            (503, True, "%s.envelope not delivered (HTTP 503), kept for a later run"),
            # The server took the whole body and gave no answer: it has it.
            (None, False, "%s.envelope taken whole by the server without an answer: removed"),
            # A refusal no retry can change: removed.
            (400, False, "%s.envelope refused with HTTP 400, which a retry can never change: "
                         "removed"),
        ]
        for status, kept, line in cases:
            with self.subTest(status=status):
                report_id, sent = self.save_failed_report(503)
                behaviour = {"close": True} if status is None else {"status": status}
                result = self.run_tool(["-verbose"], {"envelope_ids": {report_id: behaviour}})
                self.assertEqual(result.returncode, 0, result.stderr)
                own = re.search(rb"\n([0-9a-f]{32})\n", result.stdout).group(1)
                self.assertEqual(result.stderr, qdt.sent_line(own),
                                 "the kept report's outcome is only logged")
                self.assertIn(("zudiag_delivery_send_kept: " + line % report_id).encode(),
                              result.stdout)
                self.assertEqual(len(self.posts()), 2)
                self.assertEqual(self.saved(), {report_id: sent} if kept else {})
                self.assertEqual(self.attempts(report_id), 2 if kept else 0)
                if kept:
                    for suffix in (".envelope", ".attempts"):
                        os.unlink(os.path.join(self.folder, report_id + suffix))
        self.assertEqual(os.listdir(self.folder), [])

    def test_failed_upload_or_nosend_sends_no_kept_report(self):
        report_id, sent = self.save_failed_report(503)
        # Its own upload got no final answer: the kept ones wait for a later run.
        second_id, second = self.save_failed_report(429)
        self.assertEqual(self.saved(), {report_id: sent, second_id: second})
        # -nosend neither sends nor saves anything.
        result = self.run_tool(["-nosend"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, qdt.NOSEND_DROPPED)
        self.assertEqual(self.posts(), [])
        self.assertEqual(self.saved(), {report_id: sent, second_id: second})
        self.assertEqual((self.attempts(report_id), self.attempts(second_id)), (1, 1))

    def test_not_kept_when_a_retry_cannot_help(self):
        cases = [(400, "the server refused it (HTTP 400)"),
                 (401, "the server refused it (HTTP 401)"),
                 (403, "the server refused it (HTTP 403)")]
        for status, reason in cases:
            with self.subTest(status=status):
                result = self.run_tool(["-verbose"], {"envelope": {"status": status}})
                report_id = re.search(rb"\n([0-9a-f]{32})\n$", result.stdout).group(1)
                self.assertEqual(result.stderr, b"HTTP error: %d\n" % status +
                                 qdt.refused_line(reason, report_id))
                self.assertIn(b"zudiag_delivery_conclude: HTTP %d is an answer a retry cannot "
                              b"change; the report is not kept\n" % status, result.stdout)
                self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP], "nothing kept")

    def test_limits_when_saving_and_order_when_sending(self):
        template_id, template = self.template()
        # Five kept reports, one to five hours old, and one of 31 days that had
        # its three attempts.
        planted = {}
        for hours in range(1, 6):
            report_id = "%032x" % (0xa0 + hours)
            planted[report_id] = self.plant(template_id, template, report_id, hours * 3600)
        expired = "%032x" % 0xee
        self.plant(template_id, template, expired, 31 * DAY)
        with open(os.path.join(self.folder, expired + ".attempts"), "w") as f:
            f.write("1 one\n2 two\n3 three\n")

        # Saving a sixth removes the expired one and the oldest of the five,
        # each named on standard error before the closing line.
        result = self.run_tool([], {"envelope": {"status": 503}})
        new_id = ID_LINE.match(result.stdout).group(1).decode()
        new = self.posts()[0]["body"]
        oldest = "%032x" % (0xa0 + 5)
        self.assertEqual(result.stderr,
                         b"HTTP error: 503\n"
                         b"Kept report %s was removed without being sent: it was older than 30 "
                         b"days after 3 attempts.\n"
                         b"Kept report %s was removed without being sent: only the newest 5 kept "
                         b"reports (200 MiB at most) are kept.\n" % (expired.encode(),
                                                                      oldest.encode()) +
                         qdt.kept_line("the server had a problem (HTTP 503)",
                                       self.saved_path(new_id), new_id))
        del planted[oldest]
        planted[new_id] = new
        self.assertEqual(self.saved(), planted)

        # The next run sends them oldest first, each unchanged.
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        posts = self.posts()
        order = ["%032x" % (0xa0 + hours) for hours in (4, 3, 2, 1)] + [new_id]
        self.assertEqual([self.event_id(p["body"]) for p in posts[1:]], order)
        for post in posts[1:]:
            self.assertEqual(post["body"], planted[self.event_id(post["body"])])
        self.assertEqual(self.saved(), {})

    def test_unusable_state_folder(self):
        # A file where the state folder should be: the status stays the upload's.
        blocker = os.path.join(self.state, "file")
        with open(blocker, "w"):
            pass
        result = self.run_tool([], {"envelope": {"status": 503}}, state=blocker)
        self.assertEqual(result.returncode, 247)
        report_id = ID_LINE.match(result.stdout).group(1)
        self.assertEqual(result.stderr,
                         b"HTTP error: 503\nThe report could not be sent: the server had a "
                         b"problem (HTTP 503). It could not be kept for a later attempt in "
                         b"%s/QuendalDiagTool/unsent (Not a directory). Run this tool again "
                         b"later. Its ID is %s.\n" % (blocker.encode(), report_id))

        # Our folder replaced by a link: refused, nothing reaches the link's target.
        elsewhere = os.path.join(self.state, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.dirname(self.folder))
        os.symlink(elsewhere, self.folder)
        result = self.run_tool([], {"envelope": {"status": 503}})
        self.assertEqual(result.returncode, 247)
        self.assertIn(b"could not be kept for a later attempt in %s (unsent is a symbolic "
                      b"link)" % self.folder.encode(), result.stderr)
        self.assertEqual(os.listdir(elsewhere), [])
        # -resend cannot open it: a temporary failure, said in two lines.
        result = self.run_tool(["-resend"])
        self.assertEqual(result.returncode, TEMPORARY_FAILURE)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr,
                         b"Could not open the kept reports in %s: unsent is a symbolic link.\n"
                         b"No kept report was sent: their folder %s cannot be opened.\n"
                         % (self.folder.encode(), self.folder.encode()))
        self.assertEqual(self.posts(), [])

    # -- files the store did not write, and wrong clocks -------------------

    def test_files_of_others_never_count_and_never_go(self):
        # Two real kept reports, and files under report names that the store
        # did not write: a sparse terabyte dated a year ahead, a second link
        # to a file elsewhere, and (as root) a report of another user.
        first, _ = self.save_failed_report(503)
        second, _ = self.save_failed_report(503)
        template = self.saved()[first]
        odd = {}
        huge = "%032x" % 0xd1
        odd[huge] = os.path.join(self.folder, huge + ".envelope")
        with open(odd[huge], "wb") as f:
            f.truncate(1 << 40)
        later = time.time() + 365 * DAY
        os.utime(odd[huge], (later, later))
        linked = "%032x" % 0xd2
        secret = os.path.join(self.state, "secret")
        with open(secret, "wb") as f:
            f.write(template.replace(first.encode(), linked.encode()))
        odd[linked] = os.path.join(self.folder, linked + ".envelope")
        os.link(secret, odd[linked])
        if os.geteuid() == 0:
            foreign = "%032x" % 0xd3
            odd[foreign] = os.path.join(self.folder, foreign + ".envelope")
            with open(odd[foreign], "wb") as f:
                f.write(template.replace(first.encode(), foreign.encode()))
            os.chown(odd[foreign], 65534, 65534)

        # A third failed run: the odd files push no real report out.
        third, _ = self.save_failed_report(503)
        self.assertEqual(set(self.saved()) - set(odd), {first, second, third})

        # -resend sends the three real ones and nothing else; the odd files stay.
        result = self.run_tool(["-resend", "-verbose"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"All 3 kept reports were sent.\n")
        self.assertEqual(sorted(self.posted_ids()), sorted([first, second, third]))
        self.assertEqual(sorted(re.findall(rb"(?m)^([0-9a-f]{32})$", result.stdout)),
                         sorted(i.encode() for i in (first, second, third)))
        for report_id, path in odd.items():
            self.assertTrue(os.path.exists(path), path)
        self.assertIn(b"ignoring %s.envelope: larger than a report can be" % huge.encode(),
                      result.stdout)
        self.assertIn(b"ignoring %s.envelope: has more than one link" % linked.encode(),
                      result.stdout)
        if os.geteuid() == 0:
            self.assertIn(b"ignoring %s.envelope: belongs to another user" % foreign.encode(),
                          result.stdout)

    def test_wrong_clocks_cost_no_report_its_attempts(self):
        template_id, template = self.template()
        # Saved by a clock 400 days behind, and by one a year ahead.
        behind = "%032x" % 0xc1
        ahead = "%032x" % 0xc2
        self.plant(template_id, template, behind, 400 * DAY)
        self.plant(template_id, template, ahead, -365 * DAY)
        # Three -resend runs that fail: each is an attempt, none removes it.
        for attempt in (1, 2, 3):
            result = self.run_tool(["-resend"], {"envelope": {"status": 503}})
            self.assertEqual(result.returncode, 247, result.stderr)
            self.assertEqual(self.attempts(behind), attempt)
            self.assertEqual(set(self.saved()), {behind, ahead})
        # The one from the future is dated now: it ages from here on.
        self.assertLess(os.stat(os.path.join(self.folder, ahead + ".envelope")).st_mtime,
                        time.time() + 5)
        # Old and tried three times: now it goes, and the player is told.
        result = self.run_tool(["-resend"], {"envelope": {"status": 503}})
        self.assertEqual(result.returncode, 247, result.stderr)
        self.assertEqual(result.stderr.split(b"\n")[0],
                         b"Kept report %s was removed without being sent: it was older than 30 "
                         b"days after 3 attempts." % behind.encode())
        self.assertEqual(set(self.saved()), {ahead})
        self.assertEqual(self.attempts(ahead), 4)

    # -- -resend ----------------------------------------------------------

    def test_resend_none_one_and_several(self):
        template_id, template = self.template()
        ids = ["%032x" % (0xb0 + i) for i in range(3)]
        closing = {0: b"No kept reports to send.\n", 1: b"The kept report was sent.\n",
                   3: b"All 3 kept reports were sent.\n"}
        for present in ([], ids[:1], ids):
            with self.subTest(saved=len(present)):
                bodies = {report_id: self.plant(template_id, template, report_id,
                                                (10 - n) * 60)
                          for n, report_id in enumerate(present)}
                # No consent is asked even without -silent, and no collector runs.
                result = self.run_tool(["-resend"], silent=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, closing[len(present)])
                self.assertEqual(result.stdout, b"".join(i.encode() + b"\n" for i in present))
                requests = self.services.requests()
                self.assertEqual([(r["method"], r["path"]) for r in requests],
                                 [("POST", "/api/11/envelope/")] * len(present))
                self.assertEqual([r["body"] for r in requests], [bodies[i] for i in present])
                self.assertEqual(self.saved(), {})

    def test_resend_exit_status_is_the_last_failure(self):
        template_id, template = self.template()
        ids = ["%032x" % (0xc0 + i) for i in range(4)]
        bodies = {report_id: self.plant(template_id, template, report_id, (10 - n) * 60)
                  for n, report_id in enumerate(ids)}
        config = {"envelope_ids": {ids[1]: {"status": 503}, ids[2]: {"status": 400}}}

        # -resend -nosend sends and removes nothing; the list goes to the log.
        result = self.run_tool(["-resend", "-nosend", "-verbose"], config)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"Not sent (-nosend): 4 kept reports stay kept.\n")
        for report_id in ids:
            self.assertIn(b"-nosend given, not sending %s.envelope" % report_id.encode(),
                          result.stdout)
        self.assertNotRegex(result.stdout, rb"(^|\n)[0-9a-f]{32}\n")
        self.assertEqual(self.posts(), [])
        self.assertEqual(self.saved(), bodies)

        result = self.run_tool(["-resend"], config)
        # 400 is the last failure: 194 + its place in the status table.
        self.assertEqual(result.returncode, 215)
        self.assertEqual(result.stdout, ("%s\n%s\n" % (ids[0], ids[3])).encode())
        # Each report not delivered has its HTTP error line and is named once,
        # with what became of it.
        self.assertEqual(result.stderr,
                         b"HTTP error: 503\n"
                         b"Kept report %s was not sent: the server had a problem (HTTP 503). It "
                         b"stays kept for a later run.\n"
                         b"HTTP error: 400\n"
                         b"Kept report %s was not sent: the server refused it (HTTP 400). It is "
                         b"removed, as sending it again would not help.\n"
                         b"Sent 2 of 4 kept reports; 1 stays kept for a later run; 1 removed "
                         b"unsent.\n" % (ids[1].encode(), ids[2].encode()))
        self.assertEqual([self.event_id(p["body"]) for p in self.posts()], ids)
        # The 503 stays for a later run; the 400 can never pass and is gone.
        self.assertEqual(self.saved(), {ids[1]: bodies[ids[1]]})

    def test_resend_without_an_answer_of_its_own(self):
        # Kept reports that -resend leaves unsent without an HTTP status of
        # their own: one it cannot read (run as an ordinary user), one whose
        # server cannot be verified (no answer: the HTTP table's 250).
        template_id, template = self.template()
        unreadable = "%032x" % 0xe1
        unverified = "%032x" % 0xe2
        self.plant(template_id, template, unreadable, 120)
        self.plant(template_id, template, unverified, 60)

        # No answer at all: kept, with the table's status for it.
        result = qdt.run_program(["-silent", "-resend"],
                                 env=dict(self.env(), SSL_CERT_FILE="/dev/null"), timeout=120)
        self.assertEqual(result.returncode, 250, result.stderr)
        self.assertEqual(set(self.saved()), {unreadable, unverified})

        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("reading as another user needs root and setpriv")
        # The same folder, owned by nobody, with one report that nobody may read.
        home = tempfile.mkdtemp(dir=self.root)
        os.chmod(self.root, 0o755)
        for path in [home] + [os.path.join(d, n) for d, ds, fs in os.walk(self.state)
                              for n in ds + fs] + [self.state]:
            os.chown(path, 65534, 65534)
        os.chmod(os.path.join(self.folder, unreadable + ".envelope"), 0)
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=self.state,
                   SSL_CERT_FILE="/dev/null", NO_PROXY="*", no_proxy="*")
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 qdt.PROGRAM, "-silent", "-resend"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120, start_new_session=True)
        # The last one left unsent had no answer (250); the unreadable one is named.
        self.assertEqual(result.returncode, 250, result.stderr)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[0], "Kept report %s could not be read (Permission denied); it "
                                   "stays where it is." % unreadable)
        self.assertEqual(lines[1], "HTTP error: no response (code 0)")
        self.assertRegex(lines[2], "^Kept report %s was not sent: the server's certificate "
                                   "could not be verified" % unverified)
        self.assertEqual(lines[3], "Sent 0 of 2 kept reports; 2 stay kept for a later run.")
        # With only the unreadable one left, nothing had an answer of its own: 75.
        os.unlink(os.path.join(self.folder, unverified + ".envelope"))
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 qdt.PROGRAM, "-silent", "-resend"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120, start_new_session=True)
        self.assertEqual(result.returncode, TEMPORARY_FAILURE, result.stderr)
        self.assertEqual(result.stdout, b"")


class TwoRunsAtOnceTest(KeptReportsCase):
    def test_second_run_leaves_the_kept_reports_to_the_first(self):
        template_id, template = self.template()
        kept = ["%032x" % 0xf1, "%032x" % 0xf2]
        for n, report_id in enumerate(kept):
            self.plant(template_id, template, report_id, 60 - n)
        # The server answers each kept report only after a while.
        self.services.configure({"envelope_ids": {i: {"delay": 4} for i in kept}})
        self.services.clear_requests()
        first = subprocess.Popen([qdt.PROGRAM, "-silent", "-resend"], env=self.env(),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            while not self.posts() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(self.posts(), "the first run started sending")
            # A second -resend (a double-click) leaves them to the first...
            second = qdt.run_program(["-silent", "-resend"], env=self.env(), timeout=60)
            self.assertEqual(second.returncode, TEMPORARY_FAILURE, second.stderr)
            self.assertEqual(second.stdout, b"")
            self.assertEqual(second.stderr,
                             b"".join(b"Kept report %s was not sent: another run of this tool "
                                      b"is sending the kept reports.\n" % i.encode()
                                      for i in kept) +
                             b"No kept report was sent: another run of this tool is sending "
                             b"them (2 left to it).\n")
            # ...and so does a whole run, after its own report.
            own = qdt.run_program(["-silent"], env=self.env(), timeout=120)
            self.assertEqual(own.returncode, 0, own.stderr)
            out, err = first.communicate(timeout=60)
        finally:
            if first.poll() is None:
                first.kill()
            first.communicate()
        self.assertEqual(first.returncode, 0, err)
        self.assertEqual(out, ("%s\n%s\n" % tuple(kept)).encode())
        # Each kept report went out once.
        ids = self.posted_ids()
        self.assertEqual(sorted(i for i in ids if i in kept), kept)
        self.assertEqual(len(ids), 3)
        self.assertEqual(self.saved(), {})


class KeptReportWhileItMovesTest(KeptReportsCase):
    # A small receive buffer: the server takes only what it reads.
    services_options = {"receive_buffer": 65536}

    def test_started_kept_report_finishes_while_it_moves(self):
        template_id, template = self.template()
        # A large kept report that the server reads at 16 KiB/s (about 40 s,
        # longer than the 30 s a run gives kept reports), and a small one after it.
        large = "%032x" % 0x51
        small = "%032x" % 0x52
        body = self.plant(template_id, template, large, 120, padding=os.urandom(700 * 1024))
        self.plant(template_id, template, small, 60)
        result = self.run_tool([], {"envelope_ids": {large: {"read_rate": 16384}}},
                               timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        own = ID_LINE.match(result.stdout).group(1).decode()
        self.assertEqual(result.stderr, qdt.sent_line(own))
        # The large one went out whole, once; the small one was not started.
        posts = self.posts()
        self.assertEqual([self.event_id(p["body"]) for p in posts], [own, large])
        self.assertTrue(posts[1]["complete"])
        self.assertEqual(posts[1]["body"], body)
        self.assertEqual(set(self.saved()), {small})
        self.assertEqual(self.attempts(small), 0, "not started: no attempt")


if __name__ == "__main__":
    unittest.main()
