"""The real consent dialog: zenity on a virtual X display, answered with xdotool."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from qdt import CONSENT_REFUSED
from qdt_desktop import (CONSENT_TITLE, RESULT_TITLE, Stream, VirtualDisplay, XdotoolMixin,
                         desktop_env, kill_group, make_stand_in_dirs, program_command,
                         recorded_calls, wait_until, went_on_past_consent,
                         without_session_services)

TOOLS = ("Xvfb", "zenity", "xdotool")


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb, zenity and xdotool")
class RealConsentDialogTest(XdotoolMixin, unittest.TestCase):
    def setUp(self):
        self.proc = None
        self.tmp = tempfile.mkdtemp(prefix="qdt-xvfb-")
        # Cleanups run after tearDown, and also when setUp fails half-way.
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # The dialog is the real zenity; the clipboard programs are stand-ins.
        self.bin, self.calls, self.home = make_stand_in_dirs(self.tmp)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        self.xvfb = VirtualDisplay(os.path.join(self.tmp, "xvfb.log"))
        self.addCleanup(self.xvfb.stop)
        self.env = without_session_services(
            desktop_env(self.home, self.bin, self.xvfb.display), self.tmp)

    def tearDown(self):
        if self.proc is not None:
            kill_group(self.proc)

    def start_program(self):
        self.proc = subprocess.Popen(
            program_command(["-nosend", "-verbose", "-output", self.output]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env, start_new_session=True)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        window = self.wait_for_consent(self.proc, self.out, self.err)
        geometry = self.tool("xdotool", "getwindowgeometry", window).stdout.decode()
        width = int(geometry.split("Geometry:")[1].split("x")[0])
        self.assertGreaterEqual(width, 800, geometry)
        return window

    def test_ok_goes_on_past_the_dialog(self):
        self.press(self.start_program(), "Return")
        deadline = time.monotonic() + 90
        while self.proc.poll() is None and time.monotonic() < deadline:
            result_window = self.find_window(RESULT_TITLE)
            if result_window:
                self.press(result_window, "Return")
            time.sleep(0.2)
        if self.proc.poll() is not None:
            self.out.join()
            self.err.join()
        self.assertTrue(
            wait_until(lambda: went_on_past_consent(self.out.data, self.err.data, self.output),
                       timeout=5),
            (self.out.data, self.err.data))

    def test_cancel_ends_with_status_0_and_one_line(self):
        self.press(self.start_program(), "Escape")
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.out.join()
        self.err.join()
        self.assertEqual(self.out.data, b"")
        self.assertEqual(self.err.data, CONSENT_REFUSED)
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual(recorded_calls(self.calls), [])
        self.assertIsNone(self.find_window(CONSENT_TITLE))


if __name__ == "__main__":
    unittest.main()
