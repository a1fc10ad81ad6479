"""The real consent dialog: zenity on a virtual X display, answered with xdotool."""
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from qdt_desktop import (CONSENT_TITLE, RESULT_TITLE, desktop_env, kill_group, program_command,
                         recorded_calls, wait_until, went_on_past_consent, write_stand_in)

TOOLS = ("Xvfb", "zenity", "xdotool")


class VirtualDisplay:
    """Xvfb on the first free display number, no TCP; stopped and reaped by stop()."""

    def __init__(self, log_path):
        read_end, write_end = os.pipe()
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
             "1280x1024x24"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            pass_fds=(write_end,), start_new_session=True)
        os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + 20
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.2)
                if ready:
                    chunk = os.read(read_end, 16)
                    if not chunk:
                        break
                    number += chunk
            if not number.strip().isdigit():
                raise RuntimeError("Xvfb did not report a display number")
            self.display = ":" + number.strip().decode()
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.log.close()


class Stream:
    """Collects what a child writes on one pipe, on a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self._pipe = pipe
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        for chunk in iter(lambda: self._pipe.read1(4096), b""):
            self.data += chunk

    def join(self):
        self._thread.join(timeout=10)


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
