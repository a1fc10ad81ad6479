"""SIGTERM, SIGHUP and SIGINT from a launcher end the run like Cancel: windows
closed, children stopped, nothing half-sent or kept, exit 128 + the signal.

Stand-in dialog programs (as in the consent and progress tests) and the local
HTTPS services, which read a large report slowly so that a signal can come
while it goes out.
"""
import os
import signal
import subprocess
import tempfile
import time
import unittest

import qdt
from qdt_desktop import (desktop_env, group_members, kill_group, make_stand_in_dirs,
                         recorded_calls, write_stand_in)

LARGE_LOG = 3 * 1024 * 1024  # text that barely compresses: an archive of about 2.3 MiB


class StopSignalTest(qdt.ServicesCase):
    root_prefix = "qdt-stop-signals-"
    # The server takes only what it reads.
    services_options = {"receive_buffer": 65536}

    @classmethod
    def set_up_root(cls):
        cls.home, _, _ = qdt.make_log_home(cls.root, LARGE_LOG)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.bin, self.calls, _ = make_stand_in_dirs(self.tmp)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        self.state = os.path.join(self.tmp, "state")
        self.services.configure({})
        self.services.clear_requests()

    def env(self, display=":97"):
        env = desktop_env(self.home, self.bin, display)
        env.update(self.services.client_env())
        env["XDG_STATE_HOME"] = self.state
        return env

    def start(self, args, display=":97"):
        return subprocess.Popen([qdt.PROGRAM] + args, env=self.env(display),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def wait_for(self, what, condition, seconds=60):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, "waited in vain for " + what)
            time.sleep(0.05)

    def stop_with(self, proc, signal_number):
        """Sends the signal to the program alone (as a launcher does); returns
        (status, out, err) once it ended, having checked that nothing of it is left."""
        try:
            proc.send_signal(signal_number)
            out, err = proc.communicate(timeout=30)
            # The signal went to the program only: whatever it started, it stopped.
            self.wait_for("its children to go", lambda: group_members(proc.pid) == [], 10)
        finally:
            kill_group(proc)
        return proc.returncode, out, err

    def kept_files(self):
        return [f for _, _, files in os.walk(self.state) for f in files]

    def test_sigterm_while_the_consent_dialog_is_open(self):
        write_stand_in(self.bin, self.calls, "zenity", tail="exec /bin/sleep 60")
        proc = self.start(["-output", self.output])
        self.wait_for("the consent dialog", lambda: recorded_calls(self.calls))
        status, out, err = self.stop_with(proc, signal.SIGTERM)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, qdt.stopped_line("SIGTERM", b"nothing was collected or sent"))
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual(self.services.requests(), [])

    def test_sighup_while_the_progress_window_shows_the_run(self):
        # OK to consent; the progress window reads its updates until it is closed.
        write_stand_in(self.bin, self.calls, "zenity",
                       tail='case "$1" in --progress) exec /bin/cat > /dev/null;; esac')
        # The list of game servers takes long to come.
        self.services.configure({"networktest": {"delay": 60, "status": 404}})
        proc = self.start(["-output", self.output])
        self.wait_for("the progress window",
                      lambda: [c for c in recorded_calls(self.calls)
                               if c["args"][:1] == ["--progress"]])
        status, out, err = self.stop_with(proc, signal.SIGHUP)
        self.assertEqual(status, 128 + signal.SIGHUP, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, qdt.stopped_line("SIGHUP"))
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual([r for r in self.services.requests() if r["method"] == "POST"], [])
        self.assertEqual(self.kept_files(), [])

    def test_sigint_while_the_report_goes_out(self):
        self.services.configure({"envelope": {"read_rate": 65536}})
        proc = self.start(["-silent"], display=None)
        self.wait_for("the upload", self.services.started_envelopes)
        time.sleep(2)
        status, out, err = self.stop_with(proc, signal.SIGINT)
        self.assertEqual(status, 128 + signal.SIGINT, err)
        # No ID: the report was not delivered, and it is not kept.
        self.assertEqual(out, b"")
        self.assertEqual(err, qdt.stopped_line("SIGINT"))
        self.assertEqual(self.kept_files(), [])
        # The server has part of it only: the connection was reset. (It still
        # reads what reached it before, at its pace.)
        def posts():
            return [r for r in self.services.requests() if r["method"] == "POST"]
        self.wait_for("the server to give up on the body", posts, 60)
        posts = posts()
        self.assertEqual(len(posts), 1)
        self.assertFalse(posts[0]["complete"])
        headers = {k.lower(): v for k, v in posts[0]["headers"]}
        self.assertLess(posts[0]["body_length"], int(headers["content-length"]))

    def test_sigterm_while_resend_sends_a_kept_report(self):
        # A run keeps its large report (the server is down for it)...
        self.services.configure({"envelope": {"status": 503}})
        result = qdt.run_program(["-silent"], env=self.env(None), timeout=180)
        self.assertEqual(result.returncode, 247, result.stderr)
        report_id = result.stdout.decode().strip()
        # ...and -resend is stopped while it goes out again: it stays kept.
        self.services.configure({"envelope": {"read_rate": 65536}})
        self.services.clear_requests()
        proc = self.start(["-silent", "-resend"], display=None)
        self.wait_for("the upload", self.services.started_envelopes)
        status, out, err = self.stop_with(proc, signal.SIGTERM)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertEqual(out, b"")
        self.assertEqual(err,
                         b"Kept report %s was not sent: the run was stopped; it stays kept for a "
                         b"later run.\n"
                         b"Stopped by SIGTERM: sent 0 of 1 kept reports; 1 stays kept for a "
                         b"later run.\n" % report_id.encode())
        self.assertIn(report_id + ".envelope", self.kept_files())


if __name__ == "__main__":
    unittest.main()
