"""The end of an uploaded report on a desktop: the identifier goes to the
clipboard, then the result dialog shows it. Stand-in dialog and clipboard
programs record what they were given; the local HTTPS services take the upload.
"""
import os
import re
import tempfile
import unittest

import qdt
from qdt_desktop import (RESULT_TEXT, RESULT_TITLE, desktop_env, make_stand_in_dirs,
                         recorded_calls, write_stand_in)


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

    def run_report(self, args):
        env = desktop_env(self.home, self.bin, ":97")
        env.update(self.services.client_env())
        result = qdt.run_program(args, env=env, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        match = re.fullmatch(rb"([0-9a-f]{32})\n", result.stdout)
        self.assertIsNotNone(match, result.stdout[-500:])
        posts = [r for r in self.services.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        return match.group(1).decode()

    def test_clipboard_then_result_dialog_with_the_identifier(self):
        report_id = self.run_report([])
        # The progress window (this zenity ends at once) comes and goes between them.
        calls = recorded_calls(self.calls)
        self.assertEqual(calls[1]["args"][0], "--progress")
        calls = [c for c in calls if not {"--progress", "--progressbar"} & set(c["args"])]
        self.assertEqual([c["name"] for c in calls], ["zenity", "xclip", "zenity"], calls)
        self.assertEqual(calls[0]["args"][0], "--question")
        self.assertEqual(calls[1]["args"], ["-selection", "clipboard"])
        self.assertEqual(calls[1]["input"], report_id.encode())
        self.assertEqual(calls[2]["args"], [
            "--info", "--title=" + RESULT_TITLE, "--text=" + RESULT_TEXT % report_id,
            "--width=600", "--ok-label=OK", "--no-markup"])

    def test_silent_leaves_dialogs_and_clipboard_alone(self):
        self.run_report(["-silent"])
        self.assertEqual(recorded_calls(self.calls), [])


if __name__ == "__main__":
    unittest.main()
