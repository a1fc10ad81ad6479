"""The run's progress as the player sees it: one line on a terminal, nothing
with -silent or on a pipe, and Cancel in the progress window (a stand-in
zenity that reads its input and answers Cancel at a chosen step).

The program runs against the local HTTPS services, which answer slowly where a
step must last long enough to be seen.
"""
import os
import re
import subprocess
import tempfile
import unittest

import qdt
from qdt_desktop import (desktop_env, group_members, kill_group, make_stand_in_dirs,
                         recorded_calls, run_on_terminal, write_stand_in)

CONSENT_ASKED = b"any other answer cancels: "
CLEAR = b"\r\x1b[K"
DRAWN = re.compile(rb"^\[([ \d]{3})%\] (.*)$", re.S)


class ProgressCase(qdt.ServicesCase):
    root_prefix = "qdt-progress-"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)
        self.bin, self.calls, self.home = make_stand_in_dirs(self.tmp)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        self.services.configure({})
        self.services.clear_requests()

    def env(self, display=None):
        env = desktop_env(self.home, self.bin, display)
        env.update(self.services.client_env())
        return env

    def uploads(self):
        return [r for r in self.services.requests() if r["method"] == "POST"]

    def lookups(self):
        return [r for r in self.services.requests() if r["method"] == "GET" and r["path"] == "/"]


class TerminalProgressTest(ProgressCase):
    def test_one_line_on_standard_error_rewritten_in_place(self):
        # The lookups answer late: the step is there to be drawn.
        self.services.configure({"echo": {"delay": 0.4}})
        status, out, err, tty = run_on_terminal(
            [qdt.PROGRAM, "-nosend", "-output", self.output], self.env(), b"OK\n",
            stderr_on_terminal=True, columns=40, timeout=120)
        self.assertEqual(status, 0, tty[-2000:])
        self.assertEqual(out, b"Report archive written to: %s (%d bytes)\n"
                         % (self.output.encode(), os.path.getsize(self.output)))
        # The run's closing line comes after the progress line ended.
        closing = qdt.nosend_written_line(self.output).replace(b"\n", b"\r\n")
        self.assertTrue(tty.endswith(closing), tty[-300:])
        progress = tty[:-len(closing)].split(CONSENT_ASKED + b"OK\r\n", 1)[1]
        # Every drawing goes back to the line's start and clears it; the line
        # ends once, at the end of the run.
        self.assertTrue(progress.startswith(CLEAR), progress)
        self.assertTrue(progress.endswith(CLEAR + b"[100%] Finished\r\n"), progress)
        drawings = [d for d in progress[:-2].split(CLEAR)[1:] if d]
        percents = []
        texts = []
        for drawing in drawings:
            match = DRAWN.match(drawing)
            self.assertIsNotNone(match, drawing)
            self.assertNotIn(b"\n", drawing)
            self.assertLessEqual(len(drawing.decode()), 39)  # never wraps 40 columns
            percents.append(int(match.group(1)))
            texts.append(match.group(2).decode())
        self.assertEqual(percents, sorted(percents))
        # The first step is drawn at once, a step that lasts is drawn, and the
        # line is cut to 39 columns: the percentage and 32 characters of text.
        self.assertEqual((percents[0], texts[0]), (0, "Fetching the list of game server"))
        self.assertIn("Looking up your public address", texts)
        self.assertEqual((percents[-1], texts[-1]), (100, "Finished"))

    def test_verbose_keeps_the_line_off_the_terminal_its_log_goes_to(self):
        # -verbose echoes the diagnostic log to standard output: on the
        # terminal that standard error shares, the line would cut into the
        # log and is not drawn; with the log going to a pipe it is.
        for stdout_on_terminal in (True, False):
            with self.subTest(stdout_on_terminal=stdout_on_terminal):
                status, out, err, tty = run_on_terminal(
                    [qdt.PROGRAM, "-nosend", "-verbose", "-output", self.output], self.env(),
                    b"OK\n", stderr_on_terminal=True, stdout_on_terminal=stdout_on_terminal,
                    timeout=120)
                self.assertEqual(status, 0, tty[-2000:])
                log = tty if stdout_on_terminal else out
                self.assertIn(b"collector (tracert_proc): start", log)
                self.assertEqual(CLEAR in tty, not stdout_on_terminal, tty[-2000:])

    def test_no_progress_with_silent_or_on_a_pipe(self):
        cases = {
            # -silent: the terminal shows nothing at all.
            "silent": dict(args=["-silent"], answer=None, stderr_on_terminal=True),
            # Standard error is a pipe: the terminal shows the consent question only.
            "pipe": dict(args=[], answer=b"OK\n", stderr_on_terminal=False),
        }
        for label, case in cases.items():
            with self.subTest(label):
                status, out, err, tty = run_on_terminal(
                    [qdt.PROGRAM, "-nosend"] + case["args"], self.env(), case["answer"],
                    stderr_on_terminal=case["stderr_on_terminal"], timeout=120)
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                # Only the closing line, wherever standard error leads.
                if case["stderr_on_terminal"]:
                    self.assertEqual(err, b"")
                    self.assertEqual(tty, qdt.NOSEND_DROPPED.replace(b"\n", b"\r\n"))
                else:
                    self.assertEqual(err, qdt.NOSEND_DROPPED)
                    self.assertTrue(tty.endswith(CONSENT_ASKED + b"OK\r\n"), tty[-300:])


class CancelTest(ProgressCase):
    """Cancel in the progress window ends the run like a refused consent."""

    def cancelling_zenity(self, at_text):
        # Answers the consent question with OK (its input is empty) and, as the
        # progress window, ends with 1 (Cancel) when the step's text comes.
        write_stand_in(self.bin, self.calls, "zenity", tail=(
            'while IFS= read -r line; do\n'
            '  case "$line" in "# %s"*) exit 1;; esac\n'
            'done') % at_text)

    def run_cancelled(self, services, at_text):
        self.cancelling_zenity(at_text)
        self.services.configure(services)
        proc = subprocess.Popen([qdt.PROGRAM, "-output", self.output], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(":97"), start_new_session=True)
        try:
            out, err = proc.communicate(timeout=120)
            # Nothing of the run is left: the program's process group is empty.
            self.assertEqual(group_members(proc.pid), [])
        finally:
            kill_group(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, b"")  # no report ID
        self.assertEqual(err, qdt.CANCELLED)
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual(self.uploads(), [])
        # No report kept for a later run either.
        state = self.env()["XDG_STATE_HOME"]
        self.assertEqual([f for _, _, files in os.walk(state) for f in files], [])
        calls = recorded_calls(self.calls)
        self.assertEqual([c["args"][0] for c in calls if c["name"] == "zenity"],
                         ["--question", "--progress"])

    def test_cancel_while_fetching_the_network_test_document(self):
        # The document answers late; Cancel stops the wait, and the run stops
        # before the sender looks anything up.
        self.run_cancelled({"networktest": {"delay": 30, "status": 404}},
                           "Fetching the list of game servers")
        self.assertEqual(self.lookups(), [])

    def test_cancel_while_looking_up_the_public_address(self):
        # The echo services answer late; Cancel stops the first lookup, the
        # second is not made, and the archive is neither written nor uploaded.
        self.run_cancelled({"echo": {"delay": 30}}, "Looking up your public address")
        self.assertEqual(len(self.lookups()), 1)


if __name__ == "__main__":
    unittest.main()
