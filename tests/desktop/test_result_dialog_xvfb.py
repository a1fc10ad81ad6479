"""After a finished upload: the real result dialog (zenity) and the real clipboard (xclip).

The program runs on a virtual X display against the local HTTPS services; the
consent and result dialogs are answered with xdotool.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

import qdt
from https_services import HttpsServices
from qdt_desktop import (RESULT_TEXT, RESULT_TITLE, Stream, VirtualDisplay,
                         XdotoolMixin, desktop_env, kill_group, wait_until,
                         without_session_services)

TOOLS = ("Xvfb", "zenity", "xdotool", "xclip")


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb, zenity, xdotool, xclip")
class ResultDialogTest(XdotoolMixin, unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        self.tmp = tempfile.mkdtemp(prefix="qdt-result-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        self.proc = None
        self.xvfb = None
        self.services = HttpsServices(port=int(qdt.TEST_PORT),
                                      directory=os.path.join(self.tmp, "services"))
        try:
            self.services.start()
            self.xvfb = VirtualDisplay(os.path.join(self.tmp, "xvfb.log"))
        except BaseException:
            self.tearDown()
            raise
        self.env = without_session_services(desktop_env(self.home, display=self.xvfb.display),
                                            self.tmp)
        self.env.update(self.services.client_env())

    def tearDown(self):
        try:
            if self.proc is not None:
                kill_group(self.proc)  # also ends the xclip that holds the selection
        finally:
            try:
                if self.xvfb is not None:
                    self.xvfb.stop()
            finally:
                self.services.stop()
                shutil.rmtree(self.tmp, ignore_errors=True)

    def test_identifier_in_dialog_clipboard_and_output(self):
        self.proc = subprocess.Popen(
            [qdt.PROGRAM, "-output", self.output], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
            start_new_session=True)
        out, err = Stream(self.proc.stdout), Stream(self.proc.stderr)

        consent = self.wait_for_consent(self.proc, out, err)
        self.press(consent, "Return")

        result = wait_until(lambda: self.proc.poll() is not None or self.find_window(RESULT_TITLE),
                            timeout=120, step=0.2)
        self.assertIsInstance(result, str, "the result dialog did not appear")
        # The clipboard is filled before the dialog is shown.
        clipboard = self.tool("xclip", "-selection", "clipboard", "-o").stdout
        self.assertRegex(clipboard, rb"^[0-9a-f]{32}$")
        report_id = clipboard.decode()
        shown = wait_until(lambda: any(RESULT_TEXT % report_id in a
                                       for a in self.window_command_line(result)), timeout=10)
        self.assertTrue(shown, self.window_command_line(result))

        self.press(result, "Return")
        self.assertEqual(self.proc.wait(timeout=30), 0)
        out.join()
        err.join()
        self.assertEqual(err.data, qdt.sent_line(clipboard))
        size = os.path.getsize(self.output)
        self.assertEqual(out.data, b"Report archive written to: %s (%d bytes)\n%s\n"
                         % (self.output.encode(), size, clipboard))
        self.assertIsNone(self.find_window(RESULT_TITLE))

        posts = [r for r in self.services.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        head = posts[0]["body"].split(b"\n", 1)[0]
        self.assertEqual(head, b'{"event_id":"%s"}' % clipboard)


if __name__ == "__main__":
    unittest.main()
