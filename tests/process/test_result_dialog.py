"""The end of an uploaded report on a desktop: the identifier goes to the
clipboard, then the result dialog shows it. Stand-in dialog and clipboard
programs record what they were given; the local HTTPS services take the upload.
"""
import os
import re
import select
import subprocess
import tempfile
import unittest

import qdt
from qdt_desktop import (RESULT_NOT_SENT_TEXT, RESULT_NOT_SENT_TITLE, RESULT_SAVED_TEXT,
                         RESULT_SAVED_TITLE, RESULT_TEXT, RESULT_TITLE, desktop_env,
                         kill_group, make_stand_in_dirs, recorded_calls, write_stand_in)


class ResultDialogStandInTest(qdt.ServicesCase):
    root_prefix = "qdt-result-stand-in-"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)
        # Every helper the program may look for is a stand-in; zenity answers OK.
        self.bin, self.calls, self.home = make_stand_in_dirs(self.tmp)
        write_stand_in(self.bin, self.calls, "zenity", status=0)
        write_stand_in(self.bin, self.calls, "kdialog", status=0)
        self.services.configure({})
        self.services.clear_requests()

    def env(self):
        env = desktop_env(self.home, self.bin, ":97")
        env.update(self.services.client_env())
        return env

    def dialog_calls(self):
        """The recorded helper calls without the progress window's."""
        calls = recorded_calls(self.calls)
        return [c for c in calls if not {"--progress", "--progressbar"} & set(c["args"])]

    def run_report(self, args, status=0):
        # An empty state folder for each run: no report kept by another one goes too.
        state = tempfile.mkdtemp(prefix="state-", dir=self.tmp)
        result = qdt.run_program(args, env=dict(self.env(), XDG_STATE_HOME=state), timeout=180)
        self.assertEqual(result.returncode, status, result.stderr[-2000:])
        match = re.fullmatch(rb"([0-9a-f]{32})\n", result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        posts = [r for r in self.services.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        return match.group(1).decode()

    def test_clipboard_then_result_dialog_with_the_identifier(self):
        # Accepted, kept for the next run, or lost: each outcome has its own dialog.
        cases = [({}, 0, RESULT_TITLE, RESULT_TEXT),
                 ({"envelope": {"status": 503}}, 247, RESULT_SAVED_TITLE, RESULT_SAVED_TEXT),
                 ({"envelope": {"status": 413}}, 228, RESULT_NOT_SENT_TITLE,
                  RESULT_NOT_SENT_TEXT)]
        for config, status, title, text in cases:
            with self.subTest(title=title):
                for entry in os.listdir(self.calls):
                    os.unlink(os.path.join(self.calls, entry))
                self.services.configure(config)
                self.services.clear_requests()
                report_id = self.run_report([], status)
                # The progress window comes and goes between consent and result.
                self.assertEqual(recorded_calls(self.calls)[1]["args"][0], "--progress")
                calls = self.dialog_calls()
                self.assertEqual([c["name"] for c in calls], ["zenity", "xclip", "zenity"], calls)
                self.assertEqual(calls[0]["args"][0], "--question")
                self.assertEqual(calls[1]["args"], ["-selection", "clipboard"])
                self.assertEqual(calls[1]["input"], report_id.encode())
                self.assertEqual(calls[2]["args"], [
                    "--info", "--title=" + title, "--text=" + text % report_id,
                    "--width=600", "--ok-label=OK", "--no-markup"])
                self.assertLessEqual(len((text % report_id).encode()), 511)

    def test_clipboard_named_only_when_the_identifier_is_there(self):
        # No clipboard program takes the text: the dialog does not claim it did.
        for name in ("xclip", "xsel", "wl-copy"):
            write_stand_in(self.bin, self.calls, name, status=1)
        report_id = self.run_report([])
        calls = self.dialog_calls()
        self.assertEqual([c["name"] for c in calls], ["zenity", "xclip", "xsel", "zenity"], calls)
        self.assertEqual(calls[-1]["args"][2],
                         "--text=Your diagnostics report ID is %s. Give this ID to staff or "
                         "screenshot this message." % report_id)

    def test_identifier_reaches_the_pipe_while_the_dialog_is_open(self):
        # The result dialog stays open until the test lets it go (or 60 s pass).
        release = os.path.join(self.tmp, "release")
        write_stand_in(self.bin, self.calls, "zenity", status=0,
                       tail='case "$1" in --info) n=0; while [ ! -e %s ] && [ $n -lt 1200 ]; '
                            'do sleep 0.05; n=$((n+1)); done;; esac' % release)
        proc = subprocess.Popen([qdt.PROGRAM], env=dict(self.env(), XDG_STATE_HOME=self.tmp),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            ready, _, _ = select.select([proc.stdout], [], [], 30)
            line = proc.stdout.readline() if ready else b""
            still_running = proc.poll() is None
            open(release, "w").close()
            self.assertRegex(line, rb"^[0-9a-f]{32}\n$")
            self.assertTrue(still_running, "the line came only when the program ended")
            self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            open(release, "w").close()
            kill_group(proc)
            proc.stdout.close()
        calls = self.dialog_calls()
        self.assertEqual([c["name"] for c in calls], ["zenity", "xclip", "zenity"], calls)

    def test_silent_leaves_dialogs_and_clipboard_alone(self):
        self.run_report(["-silent"])
        self.assertEqual(recorded_calls(self.calls), [])


if __name__ == "__main__":
    unittest.main()
