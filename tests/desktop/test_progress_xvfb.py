"""The real progress window: zenity on a virtual X display, its text and bar
read through the accessibility tree, Cancel pressed with xdotool.

The program runs against the local HTTPS services, whose echo services answer
too late, so that the public-address lookup lasts long enough to be seen. The
clipboard programs are stand-ins; the dialogs are the real zenity.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import qdt
from https_services import HttpsServices
from qdt_desktop import (CONSENT_TITLE, RESULT_TITLE, SessionBus, Stream, VirtualDisplay,
                         XdotoolMixin, become_subreaper, desktop_env, group_members, kill_group,
                         kill_pids, live_children, make_stand_in_dirs, read_progress_window,
                         wait_until)

TOOLS = ("Xvfb", "zenity", "xdotool", "dbus-daemon")
LOOKING_UP = "Looking up your public address"


def has_accessibility_reader():
    result = subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Atspi', "
                             "'2.0'); from gi.repository import Atspi"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=60)
    return result.returncode == 0


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS) and has_accessibility_reader(),
                     "needs Xvfb, zenity, xdotool, dbus-daemon and the Atspi bindings")
class ProgressWindowTest(XdotoolMixin, unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        # What the session bus starts on demand outlives it as our children
        # (never as unreaped orphans); the last cleanup ends and reaps them.
        become_subreaper()
        before = live_children()
        self.addCleanup(lambda: kill_pids(live_children() - before))
        self.proc = None
        self.tmp = tempfile.mkdtemp(prefix="qdt-progress-xvfb-")
        # Cleanups run after tearDown, and also when setUp fails half-way.
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin, self.calls, self.home = make_stand_in_dirs(self.tmp)
        self.output = os.path.join(self.tmp, "report.tar.gz")
        self.services = HttpsServices(port=int(qdt.TEST_PORT),
                                      directory=os.path.join(self.tmp, "services"))
        self.services.start()
        self.addCleanup(self.services.stop)
        self.xvfb = VirtualDisplay(os.path.join(self.tmp, "xvfb.log"))
        self.addCleanup(self.xvfb.stop)
        self.bus = SessionBus(os.path.join(self.tmp, "runtime"))
        self.addCleanup(self.bus.stop)
        self.env = desktop_env(self.home, self.bin, self.xvfb.display)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env.update(self.services.client_env())

    def tearDown(self):
        if self.proc is not None:
            kill_group(self.proc)

    def start_run(self):
        """Starts the program, answers the consent dialog with OK and returns
        the progress window once it shows the public-address lookup."""
        # The echo services answer after the program gave up on each of them
        # (5 seconds): the lookup lasts as long as it can, so that the window
        # is read and clicked in while it is there, also on a busy machine.
        self.services.configure({"echo": {"delay": 30}})
        self.proc = subprocess.Popen(
            [qdt.PROGRAM, "-output", self.output], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
            start_new_session=True)
        self.out, self.err = Stream(self.proc.stdout), Stream(self.proc.stderr)
        consent = self.wait_for_consent(self.proc, self.out, self.err)
        self.press(consent, "Return")
        window = wait_until(lambda: self.find_progress_window(CONSENT_TITLE), timeout=30,
                            step=0.1)
        self.assertIsNotNone(window, "the progress window did not appear")
        shown = wait_until(lambda: (lambda s: LOOKING_UP in s.get("labels", []) and s)(
            read_progress_window(self.env)), timeout=30, step=0.2)
        self.assertTrue(shown, read_progress_window(self.env))
        # The lookup comes after the traceroute and the logs: the bar shows it.
        self.assertGreaterEqual(shown["percent"], 74, shown)
        self.assertLess(shown["percent"], 100, shown)
        return window, shown

    def finish_run(self):
        status = self.proc.wait(timeout=60)
        # Every child of the run is gone: its process group is empty.
        self.assertEqual(group_members(self.proc.pid), [])
        self.out.join()
        self.err.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def test_cancel_ends_the_run_with_nothing_sent_or_saved(self):
        window, shown = self.start_run()
        self.assertIsNotNone(shown["cancel"], shown)
        self.click(*shown["cancel"])
        self.assertEqual(self.finish_run(), 0)
        self.assertEqual(self.out.data, b"")  # no report ID
        self.assertEqual(self.err.data, qdt.CANCELLED)
        self.assertFalse(os.path.exists(self.output))
        self.assertEqual([r for r in self.services.requests() if r["method"] == "POST"], [])
        # No report kept for a later run either.
        self.assertEqual([f for _, _, files in os.walk(self.env["XDG_STATE_HOME"]) for f in files],
                         [])

    def test_window_closes_itself_before_the_result_dialog(self):
        self.start_run()
        result = wait_until(lambda: self.proc.poll() is not None or self.find_window(RESULT_TITLE),
                            timeout=120, step=0.2)
        self.assertIsInstance(result, str, "the result dialog did not appear")
        # The progress window went away at the end of the run, before the result came.
        self.assertIsNone(self.find_window(CONSENT_TITLE))
        self.press(result, "Return")
        self.assertEqual(self.finish_run(), 0)
        report_id = re.search(rb"\n([0-9a-f]{32})\n$", self.out.data)
        self.assertIsNotNone(report_id, self.out.data[-300:])
        self.assertEqual(self.err.data, qdt.sent_line(report_id.group(1)))
        self.assertEqual(len([r for r in self.services.requests() if r["method"] == "POST"]), 1)


if __name__ == "__main__":
    unittest.main()
