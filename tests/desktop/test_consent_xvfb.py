"""The real consent dialog: zenity on a virtual X display, answered with xdotool."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from qdt_desktop import (CONSENT_TITLE, RESULT_TITLE, Stream, VirtualDisplay, desktop_env,
                         kill_group, program_command, recorded_calls, wait_until,
                         went_on_past_consent, write_stand_in)

TOOLS = ("Xvfb", "zenity", "xdotool")


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs Xvfb, zenity and xdotool")
class RealConsentDialogTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qdt-xvfb-")
        self.bin = os.path.join(self.tmp, "bin")
        self.calls = os.path.join(self.tmp, "calls")
        self.home = os.path.join(self.tmp, "home")
        for d in (self.bin, self.calls, self.home):
            os.mkdir(d)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        # The dialog is the real zenity; the clipboard programs are stand-ins so
        # that no selection server outlives the test.
        for name in ("xclip", "xsel", "wl-copy"):
            write_stand_in(self.bin, self.calls, name, read_input=True)
        self.xvfb = VirtualDisplay(os.path.join(self.tmp, "xvfb.log"))
        self.env = desktop_env(self.home, self.bin, self.xvfb.display)
        # No accessibility bus, no session bus: nothing may be started on the side.
        self.env["NO_AT_BRIDGE"] = "1"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmp, "no-bus")
        self.proc = None

    def tearDown(self):
        try:
            if self.proc is not None:
                kill_group(self.proc)
        finally:
            self.xvfb.stop()
            shutil.rmtree(self.tmp, ignore_errors=True)

    def tool(self, *args):
        return subprocess.run(list(args), env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=15)

    def find_window(self, title):
        result = self.tool("xdotool", "search", "--name", "^%s$" % title)
        ids = result.stdout.split()
        return ids[0].decode() if ids else None

    def press(self, window, key):
        self.tool("xdotool", "windowfocus", "--sync", window)
        self.tool("xdotool", "key", "--clearmodifiers", key)

    def start_program(self):
        self.proc = subprocess.Popen(
            program_command(["-nosend", "-verbose", "-output", self.output]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env, start_new_session=True)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)
        window = wait_until(lambda: self.find_window(CONSENT_TITLE), timeout=60, step=0.2)
        self.assertIsNotNone(window, "the consent dialog did not appear")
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

    def test_cancel_ends_with_status_0_and_nothing_else(self):
        self.press(self.start_program(), "Escape")
        self.assertEqual(self.proc.wait(timeout=30), 0)
        self.out.join()
        self.err.join()
        self.assertEqual(self.out.data, b"")
        self.assertEqual(self.err.data, b"")
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual(recorded_calls(self.calls), [])
        self.assertIsNone(self.find_window(CONSENT_TITLE))


if __name__ == "__main__":
    unittest.main()
