"""Reports whose upload may still succeed are kept and sent later.

Runs the loopback test build headless against the local HTTPS services. Every
run gets the state folder the case gives it (XDG_STATE_HOME) under a temporary
root; nothing reaches the real home's.
"""
import os
import re
import stat
import time
import unittest

from report_checks import check_envelope
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
DAY = 24 * 3600


class UnsentReportsTest(ServicesCase):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.state, "QuendalDiagTool", "unsent")

    # -- helpers ----------------------------------------------------------

    def saved(self):
        """{report id: envelope bytes} of the state folder."""
        if not os.path.isdir(self.folder):
            return {}
        result = {}
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                result[name[:-len(".envelope")] if name.endswith(".envelope") else name] = f.read()
        return result

    def save_failed_report(self, status=503):
        """One run whose upload is answered with status; returns (id, envelope sent)."""
        result = self.run_tool([], {"envelope": {"status": status}})
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result)
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        return match.group(1).decode(), posts[0]["body"]

    def plant(self, template_id, template, report_id, age_seconds):
        """Puts a saved report made from another one's envelope, with that age."""
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        body = template.replace(template_id.encode(), report_id.encode())
        path = os.path.join(self.folder, report_id + ".envelope")
        with open(path, "wb") as f:
            f.write(body)
        when = time.time() - age_seconds
        os.utime(path, (when, when))
        return body

    @staticmethod
    def event_id(body):
        return body.split(b"\n", 1)[0][len(b'{"event_id":"'):-2].decode()

    # -- saving and the next run -------------------------------------------

    def test_kept_report_goes_with_the_next_run_unchanged(self):
        report_id, sent = self.save_failed_report(503)
        self.assertEqual(self.saved(), {report_id: sent})
        path = os.path.join(self.folder, report_id + ".envelope")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        for level in (os.path.dirname(self.folder), self.folder):
            self.assertEqual(stat.S_IMODE(os.stat(level).st_mode), 0o700, level)
        check_envelope(self, sent, report_id.encode())

        # The next run uploads its own report first, then the kept one as it was.
        result = self.run_tool([])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        own = ID_LINE.match(result.stdout)
        self.assertIsNotNone(own, result.stdout)
        posts = self.posts()
        self.assertEqual([self.event_id(p["body"]) for p in posts],
                         [own.group(1).decode(), report_id])
        self.assertEqual(posts[1]["body"], sent)
        self.assertEqual(self.saved(), {})

    def test_next_run_settles_each_kept_report_by_its_answer(self):
        report_id, sent = self.save_failed_report(503)
        cases = [
            # Still failing in a way that may pass: kept.
            (503, True, "%s.envelope not delivered (HTTP 503), kept for a later run"),
            (0, True, "%s.envelope not delivered (HTTP 0), kept for a later run"),
            # A refusal no retry can change: removed.
            (400, False, "%s.envelope refused with HTTP 400, which a retry can never change: "
                         "removed"),
        ]
        for status, kept, line in cases:
            with self.subTest(status=status):
                behaviour = {"close": True} if status == 0 else {"status": status}
                result = self.run_tool(["-verbose"], {"envelope_ids": {report_id: behaviour}})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"", "the saved report's outcome is only logged")
                self.assertIn(("zudiag_delivery_send_saved: " + line % report_id).encode(),
                              result.stdout)
                self.assertEqual(len(self.posts()), 2)
                self.assertEqual(self.saved(), {report_id: sent} if kept else {})

    def test_failed_upload_or_nosend_sends_no_kept_report(self):
        report_id, sent = self.save_failed_report(503)
        # Its own upload got no final answer: the kept ones wait for a later run.
        second_id, second = self.save_failed_report(429)
        self.assertEqual(self.saved(), {report_id: sent, second_id: second})
        # -nosend neither sends nor saves anything.
        result = self.run_tool(["-nosend"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.posts(), [])
        self.assertEqual(self.saved(), {report_id: sent, second_id: second})

    def test_not_kept_when_a_retry_cannot_help(self):
        for status in (400, 401, 403, 413):
            with self.subTest(status=status):
                result = self.run_tool(["-verbose"], {"envelope": {"status": status}})
                self.assertEqual(result.stderr, b"HTTP error: %d\n" % status)
                self.assertIn(b"zudiag_delivery_conclude: HTTP %d is an answer a retry cannot "
                              b"change; the report is not kept\n" % status, result.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.state, "QuendalDiagTool")))

    def test_limits_when_saving_and_order_when_sending(self):
        template_id, template = self.save_failed_report(503)
        os.unlink(os.path.join(self.folder, template_id + ".envelope"))
        # Five kept reports, one to five hours old, and one of 31 days.
        planted = {}
        for hours in range(1, 6):
            report_id = "%032x" % (0xa0 + hours)
            planted[report_id] = self.plant(template_id, template, report_id, hours * 3600)
        expired = "%032x" % 0xee
        self.plant(template_id, template, expired, 31 * DAY)

        # Saving a sixth removes the expired one and the oldest of the five.
        new_id, new = self.save_failed_report(503)
        oldest = "%032x" % (0xa0 + 5)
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
        # A file where the state folder should be: one line, status unchanged.
        blocker = os.path.join(self.state, "file")
        with open(blocker, "w"):
            pass
        result = self.run_tool([], {"envelope": {"status": 503}}, state=blocker)
        self.assertEqual(result.returncode, 247)
        self.assertRegex(result.stdout, ID_LINE)
        self.assertEqual(result.stderr,
                         b"HTTP error: 503\nCould not save the report for a later attempt in "
                         b"%s/QuendalDiagTool/unsent: Not a directory\n" % blocker.encode())

        # Our folder replaced by a link: refused, nothing reaches the link's target.
        elsewhere = os.path.join(self.state, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.dirname(self.folder))
        os.symlink(elsewhere, self.folder)
        result = self.run_tool([], {"envelope": {"status": 503}})
        self.assertEqual(result.returncode, 247)
        self.assertEqual(result.stderr,
                         b"HTTP error: 503\nCould not save the report for a later attempt in "
                         b"%s: unsent is a symbolic link\n" % self.folder.encode())
        self.assertEqual(os.listdir(elsewhere), [])
        result = self.run_tool(["-resend"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"Could not read the saved reports in %s: unsent is a "
                                        b"symbolic link\n" % self.folder.encode())
        self.assertEqual(self.posts(), [])

    # -- -resend ----------------------------------------------------------

    def test_resend_none_one_and_several(self):
        template_id, template = self.save_failed_report(503)
        os.unlink(os.path.join(self.folder, template_id + ".envelope"))
        ids = ["%032x" % (0xb0 + i) for i in range(3)]
        for present in ([], ids[:1], ids):
            with self.subTest(saved=len(present)):
                bodies = {report_id: self.plant(template_id, template, report_id,
                                                (10 - n) * 60)
                          for n, report_id in enumerate(present)}
                # No consent is asked even without -silent, and no collector runs.
                result = self.run_tool(["-resend"], silent=False)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.stdout, b"".join(i.encode() + b"\n" for i in present))
                requests = self.services.requests()
                self.assertEqual([(r["method"], r["path"]) for r in requests],
                                 [("POST", "/api/11/envelope/")] * len(present))
                self.assertEqual([r["body"] for r in requests], [bodies[i] for i in present])
                self.assertEqual(self.saved(), {})

    def test_resend_exit_status_is_the_last_failure(self):
        template_id, template = self.save_failed_report(503)
        os.unlink(os.path.join(self.folder, template_id + ".envelope"))
        ids = ["%032x" % (0xc0 + i) for i in range(4)]
        bodies = {report_id: self.plant(template_id, template, report_id, (10 - n) * 60)
                  for n, report_id in enumerate(ids)}
        config = {"envelope_ids": {ids[1]: {"status": 503}, ids[2]: {"status": 400}}}

        # -resend -nosend sends and removes nothing; the list goes to the log.
        result = self.run_tool(["-resend", "-nosend", "-verbose"], config)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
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
        self.assertEqual(result.stderr, b"HTTP error: 503\nHTTP error: 400\n")
        self.assertEqual([self.event_id(p["body"]) for p in self.posts()], ids)
        # The 503 stays for a later run; the 400 can never pass and is gone.
        self.assertEqual(self.saved(), {ids[1]: bodies[ids[1]]})


if __name__ == "__main__":
    unittest.main()
