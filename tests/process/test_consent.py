"""Consent at program start: stand-in dialog programs, the terminal, headless runs."""
import os
import re
import shutil
import tempfile
import time
import unittest

from qdt import CONSENT_REFUSED
from qdt_desktop import (CONSENT_TEXT, CONSENT_TITLE, desktop_env, make_stand_in_dirs,
                         program_command, recorded_calls, run_in_session, run_on_terminal,
                         went_on_past_consent, write_stand_in)

CANNOT_OPEN = "echo '(zenity:1): Gtk-WARNING **: cannot open display: :97' >&2"
ZENITY_CONSENT_ARGS = [
    "--question", "--title=" + CONSENT_TITLE, "--text=" + CONSENT_TEXT, "--width=800",
    "--ok-label=OK", "--cancel-label=Cancel", "--no-markup",
]


class StandInCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qdt-consent-")
        self.output = os.path.join(self.tmp, "report.tar.gz")
        # Every helper the program may look for is a stand-in: no real dialog ever opens.
        self.bin, self.calls, self.home = make_stand_in_dirs(self.tmp)
        write_stand_in(self.bin, self.calls, "kdialog", status=1, tail=CANNOT_OPEN)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, display=":97"):
        return desktop_env(self.home, self.bin, display)

    def assert_refusal(self, status, out, err):
        """Status 0, nothing made, and one line that says so."""
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        self.assertEqual(err, CONSENT_REFUSED)
        self.assertFalse(os.path.exists(self.output))
        self.assertFalse(any(c["name"] in ("xclip", "xsel", "wl-copy")
                             for c in recorded_calls(self.calls)))


class ConsentDialogTest(StandInCase):
    def test_ok_goes_on_after_the_exact_consent_dialog(self):
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        status, out, err = run_in_session(["-nosend", "-verbose", "-output", self.output],
                                          self.env())
        self.assertTrue(went_on_past_consent(out, err, self.output), (status, out, err))
        calls = recorded_calls(self.calls)
        self.assertEqual(calls[0]["name"], "zenity")
        self.assertEqual(calls[0]["args"], ZENITY_CONSENT_ARGS)
        # Its standard streams are neither ours nor our caller's.
        self.assertEqual(calls[0]["std"][:2], ["/dev/null", "/dev/null"])
        self.assertTrue(calls[0]["std"][2].startswith("pipe:"))

    def test_any_answer_but_ok_ends_with_status_0_and_one_line(self):
        cases = {
            "cancel": dict(status=1),
            "cancel with chatter": dict(status=1, tail="echo LEAK; echo LEAK >&2"),
            "zenity killed, kdialog cancels": dict(status=0, tail="kill -9 $$"),
        }
        for label, zenity in cases.items():
            with self.subTest(label):
                for entry in os.listdir(self.calls):
                    os.unlink(os.path.join(self.calls, entry))
                write_stand_in(self.bin, self.calls, "zenity", **zenity)
                if label.endswith("kdialog cancels"):
                    write_stand_in(self.bin, self.calls, "kdialog", status=1)
                status, out, err = run_in_session(
                    ["-nosend", "-verbose", "-output", self.output], self.env(), timeout=30)
                self.assert_refusal(status, out, err)
                self.assertEqual(recorded_calls(self.calls)[0]["args"], ZENITY_CONSENT_ARGS)

    def test_kdialog_asks_when_zenity_cannot_open_the_display(self):
        write_stand_in(self.bin, self.calls, "zenity", status=1, tail=CANNOT_OPEN)
        write_stand_in(self.bin, self.calls, "kdialog", status=0)
        status, out, err = run_in_session(["-nosend", "-verbose", "-output", self.output],
                                          self.env())
        self.assertTrue(went_on_past_consent(out, err, self.output), (status, out, err))
        names = [c["name"] for c in recorded_calls(self.calls)]
        self.assertEqual(names[:2], ["zenity", "kdialog"])
        self.assertEqual(recorded_calls(self.calls)[1]["args"], [
            "--title", CONSENT_TITLE, "--yesno", CONSENT_TEXT, "--yes-label", "OK",
            "--no-label", "Cancel"])

    def test_a_helper_left_running_does_not_hold_our_output_open(self):
        # The stand-in leaves a sleeper behind that keeps its standard streams:
        # our caller must still see our output end when we exit.
        write_stand_in(self.bin, self.calls, "zenity", status=1,
                       tail="/bin/sleep 60 &")
        start = time.monotonic()
        status, out, err = run_in_session(["-output", self.output], self.env(), timeout=30)
        self.assertLess(time.monotonic() - start, 20)
        self.assert_refusal(status, out, err)

    def test_silent_starts_no_helper_at_all(self):
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        status, out, err = run_in_session(
            ["-silent", "-nosend", "-verbose", "-output", self.output], self.env())
        self.assertTrue(went_on_past_consent(out, err, self.output), (status, out, err))
        self.assertEqual(recorded_calls(self.calls), [])
        # The collectors run in their order; the empty home makes the game-log
        # collector fail, and the launcher-log collector still runs after it.
        # With -nosend the status is 0 whatever they reported.
        self.assertEqual(status, 0)
        lines = re.findall(r"^collector \((\w+)\): (start|stop, result=(-?\d+))",
                           out.decode("utf-8", "replace"), re.M)
        self.assertEqual([(name, event[:5]) for name, event, _ in lines],
                         [("tracert_proc", "start"), ("tracert_proc", "stop,"),
                          ("tarrowind_logs", "start"), ("tarrowind_logs", "stop,"),
                          ("launcher_logs", "start"), ("launcher_logs", "stop,")], lines)
        self.assertNotEqual(lines[3][2], "0", lines)

    def test_error_ends_before_any_dialog_wherever_it_stands(self):
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        for args in (["-error", "7", "-nosend"], ["-nosend", "-error", "7", "-verbose"],
                     ["-verbose", "-output", self.output, "-error", "7"]):
            with self.subTest(args=args):
                status, out, err = run_in_session(args, self.env(), timeout=30)
                self.assertEqual(status, 7)
                self.assertEqual(out, b"Exiting with error code: 7\n")
                self.assertEqual(recorded_calls(self.calls), [])
                self.assertFalse(os.path.exists(self.output))

    def test_no_display_and_no_terminal_says_why_and_refuses(self):
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        status, out, err = run_in_session(["-nosend", "-verbose", "-output", self.output],
                                          self.env(display=None), timeout=30)
        self.assertEqual(status, 0)
        self.assertEqual(out, b"")
        # What happened and what to do, in plain words, then the closing line.
        lines = err.split(b"\n")
        self.assertEqual(len(lines), 3, err)
        self.assertRegex(lines[0], rb"^No dialog could be shown to ask for your consent \(.*"
                                   rb"no terminal.*\)\. Run this tool in a desktop session or "
                                   rb"from a terminal to answer there\.$")
        self.assertEqual(lines[1] + b"\n", CONSENT_REFUSED)
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual(recorded_calls(self.calls), [])


class TerminalConsentTest(StandInCase):
    """The consent question on a pseudo-terminal that is the program's controlling terminal."""

    PROMPT_END = b"any other answer cancels: "

    def run_on_terminal(self, answer, env):
        status, out, err, seen = run_on_terminal(
            program_command(["-nosend", "-verbose", "-output", self.output]), env, answer,
            prompt_end=self.PROMPT_END)
        return status, out, err, seen.replace(b"\r\n", b"\n")

    def test_only_ok_on_the_terminal_goes_on(self):
        # DISPLAY is set but no dialog program can open it: the terminal asks.
        write_stand_in(self.bin, self.calls, "zenity", status=1, tail=CANNOT_OPEN)
        cases = [
            (b"OK\n", True), (b"ok\n", True),
            (b"\n", False), (b"no\n", False), (b"OKAY\n", False), (b"Cancel\n", False),
            (b"\x04", False),  # end of input
        ]
        for answer, consents in cases:
            with self.subTest(answer=answer):
                if os.path.exists(self.output):
                    os.unlink(self.output)
                status, out, err, tty = self.run_on_terminal(answer, self.env())
                text = tty.decode()
                self.assertIn("\n" + CONSENT_TITLE + "\n\n" + CONSENT_TEXT + "\n\n", text)
                if consents:
                    self.assertTrue(went_on_past_consent(out, err, self.output),
                                    (status, out, err))
                else:
                    self.assert_refusal(status, out, err)

    def test_terminal_asks_without_a_graphical_session(self):
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        status, out, err, tty = self.run_on_terminal(b"Cancel\n", self.env(display=None))
        self.assertIn(CONSENT_TITLE.encode(), tty)
        self.assert_refusal(status, out, err)
        self.assertEqual(recorded_calls(self.calls), [])


if __name__ == "__main__":
    unittest.main()
