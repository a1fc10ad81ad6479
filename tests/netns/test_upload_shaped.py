"""Uploads over real slow links: the report's server sits behind a link shaped
to 32 kbit/s with tc htb, so the kernel takes a whole report into its queues at
once while the server takes it at 4 KB/s.

Two links, each with every test:

- a veth pair (1,500-byte packets): the program runs in the client namespace of
  a namespace chain (client - r1 - destination), shaped on the client's side.
  The test build's server is "localhost:PORT", which libcurl always resolves to
  loopback; in the client namespace, nftables sends loopback connections to
  that port on to the destination, where the local HTTPS services listen on the
  destination's own address.
- loopback inside a namespace (64 KiB segments), shaped for the server's port:
  htb's default queue of 1,000 packets holds far more than a whole report, so
  everything the kernel sent stays in flight below the socket, as in a modem
  with a deep buffer on a slow uplink.

Cancel during the upload must leave the server without a whole body however
much is in flight; a Cancel that comes once the body is whole at the server
ends with the ID.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import qdt
from https_services import HttpsServices
from netns_topology import entered_topology, in_namespace, send_loopback_port_to, skip_reason
from qdt_desktop import (desktop_env, group_members, kill_group, make_stand_in_dirs,
                         recorded_calls, write_stand_in)

RATE = "32kbit"  # 4 KB/s
BYTES_PER_SECOND = 4000
ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
CANCEL_TOO_LATE_DIALOG = ("Your diagnostics report was already on its way when you cancelled, "
                          "and it reached the server. Its ID is %s and has been set to your "
                          "clipboard. Give this ID to staff or screenshot this message.")


def too_late_unconfirmed_line(report_id):
    return (b"The report was already on its way when Cancel came, and it reached the server, "
            b"which did not confirm it; it is not kept to be sent again. Its ID is %s: give it "
            b"to support staff.\n" % report_id)


class ShapedLink:
    """Services behind a link that a subclass sets up (set_up_link), over
    HTTP/2 when http2 is set."""

    http2 = False

    def setUp(self):
        qdt.require_loopback_build(self)
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="qdt-upload-shaped-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.topo = entered_topology(self.addCleanup, routers=1)
        self.port = int(qdt.TEST_PORT)
        bind, server_namespace = self.set_up_link()
        self.services = HttpsServices(port=self.port, directory=os.path.join(self.root, "services"),
                                      bind=bind, http2=self.http2)
        in_namespace(server_namespace, self.services.start)
        self.addCleanup(self.services.stop)
        self.state = os.path.join(self.root, "state")

    def make_home(self, large_log):
        home_root = tempfile.mkdtemp(dir=self.root)
        home, _, _ = qdt.make_log_home(home_root, large_log)
        return home

    def env(self, home, extra=None):
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=self.state, NO_PROXY="*", no_proxy="*")
        env.update(self.services.client_env())
        env.update(extra or {})
        return env

    def desktop(self, home, zenity_progress):
        """An environment whose zenity stand-in answers the consent with OK and
        runs zenity_progress (shell, reading the progress lines) as the progress
        window; returns (env, calls directory)."""
        tmp = tempfile.mkdtemp(dir=self.root)
        bin_dir, calls, _ = make_stand_in_dirs(tmp)
        write_stand_in(bin_dir, calls, "zenity",
                       tail='case "$1" in --progress)\n%s;;\nesac' % zenity_progress)
        env = desktop_env(home, bin_dir, ":97")
        env.update(self.services.client_env())
        env.update(XDG_STATE_HOME=self.state, NO_PROXY="*", no_proxy="*")
        return env, calls

    def run_in_client(self, args, env, timeout):
        proc = subprocess.Popen(self.topo.exec_prefix(self.topo.client) + [qdt.PROGRAM] + args,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
            self.assertEqual(group_members(proc.pid), [])
        finally:
            kill_group(proc)
        return proc.returncode, out, err

    def posts(self):
        return [r for r in self.services.requests() if r["method"] == "POST"]

    def kept(self):
        # The state folder's files but the map of the last report's pseudonyms,
        # which every run that uploaded writes beside the kept reports.
        return [os.path.basename(f) for f in qdt.state_files(self.state)
                if f != qdt.PSEUDONYM_MAP]

    def check_protocol(self, post):
        self.assertEqual(post["protocol"], "h2" if self.http2 else "HTTP/1.1")


class PaceTests:
    """A slow link that still moves, and a slow answer."""

    def test_slow_but_moving_upload_is_delivered_once(self):
        # About 150 KB of report: some 40 s on this link, after the kernel took
        # all of it at once.
        home = self.make_home(200000)
        start = time.monotonic()
        status, out, err = self.run_in_client(["-silent"], self.env(home), timeout=400)
        elapsed = time.monotonic() - start
        self.assertEqual(status, 0, err)
        report_id = out.strip()
        self.assertRegex(report_id, rb"^[0-9a-f]{32}$")
        self.assertEqual(err, qdt.sent_line(report_id))
        posts = self.posts()
        self.assertEqual(len(posts), 1, "one upload at the server")
        self.assertTrue(posts[0]["complete"])
        self.assertGreater(len(posts[0]["body"]), 35 * BYTES_PER_SECOND,
                           "the upload outlasted 30 s at this rate")
        self.assertGreater(elapsed, 35)
        self.assertEqual(self.kept(), [])

    def test_answer_after_40_seconds_is_delivered(self):
        home = self.make_home(0)
        self.services.configure({"envelope": {"delay": 40}})
        status, out, err = self.run_in_client(["-silent"], self.env(home), timeout=400)
        self.assertEqual(status, 0, err)
        report_id = out.strip()
        self.assertEqual(err, qdt.sent_line(report_id))
        self.assertEqual(len(self.posts()), 1)
        self.assertEqual(self.kept(), [])


class CancelTests:
    """Cancel before and after the commit point."""

    # About 80 KB of report, some 20 s on this link.
    cancelled_log = 100000

    def test_cancel_during_the_upload_leaves_no_whole_body(self):
        # The kernel would put all of the report in flight at once, and the
        # player cancels 4 s after the body began to go.
        home = self.make_home(self.cancelled_log)
        env, _ = self.desktop(home, (
            '  while IFS= read -r line; do\n'
            '    case "$line" in "# Uploading the report ("*) sleep 4; exit 1;; esac\n'
            '  done'))
        status, out, err = self.run_in_client([], env, timeout=300)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"", "no ID: the report was not delivered")
        self.assertEqual(err, qdt.CANCELLED)
        self.assertEqual(self.kept(), [])
        # The server's record of the upload comes once its connection ended:
        # after all that was queued on the way reached it (the reset goes last).
        deadline = time.monotonic() + self.cancelled_log * 0.8 / BYTES_PER_SECOND + 60
        while not self.posts() and time.monotonic() < deadline:
            time.sleep(0.5)
        posts = self.posts()
        self.assertEqual(len(posts), 1, posts)
        self.check_protocol(posts[0])
        self.assertFalse(posts[0]["complete"], "the server never had the whole body")
        headers = {k.lower(): v for k, v in posts[0]["headers"]}
        self.assertLess(posts[0]["body_length"], int(headers["content-length"]))

    def test_cancel_once_the_body_is_whole_ends_with_the_id(self):
        # The server has the whole body and answers 20 s later; the player
        # cancels as soon as the body is whole at the server.
        home = self.make_home(20000)
        self.services.configure({"envelope": {"delay": 20}})
        requests = os.path.join(self.services.dir, "requests")
        env, calls = self.desktop(home, (
            '  until /bin/grep -qs \'"method": "POST"\' %s/*.json; do /bin/sleep 0.1; done\n'
            '  exit 1' % requests))
        start = time.monotonic()
        status, out, err = self.run_in_client([], env, timeout=300)
        self.assertLess(time.monotonic() - start, 60, "nobody waited for the late answer")
        self.assertEqual(status, 0, err)
        match = ID_LINE.match(out)
        self.assertIsNotNone(match, out)
        report_id = match.group(1)
        self.assertEqual(err, too_late_unconfirmed_line(report_id))
        self.assertEqual(self.kept(), [])
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        self.check_protocol(posts[0])
        self.assertTrue(posts[0]["complete"])
        # The result dialog shows the ID (no clipboard program here).
        texts = [c["args"] for c in recorded_calls(calls) if "--info" in c["args"]]
        self.assertEqual(len(texts), 1, texts)
        self.assertIn("--text=" + CANCEL_TOO_LATE_DIALOG % report_id.decode(), texts[0])


class KeptReportTests:
    """A kept report sent with -resend: the same commit point."""

    def plant(self, size):
        """A kept report of about size bytes that barely compress; returns its ID."""
        report_id = os.urandom(16).hex()
        folder = os.path.join(self.state, "QuendalDiagTool", "unsent")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        with open(os.path.join(folder, report_id + ".envelope"), "wb") as f:
            f.write(b'{"event_id":"%s"}\n' % report_id.encode() + os.urandom(size))
        os.chmod(os.path.join(folder, report_id + ".envelope"), 0o600)
        return report_id

    def test_cancel_while_a_kept_report_goes_keeps_it(self):
        report_id = self.plant(80000)
        env, _ = self.desktop(self.make_home(0), (
            '  while IFS= read -r line; do\n'
            '    case "$line" in "# Sending report 1 of 1 kept"*) sleep 4; exit 1;; esac\n'
            '  done'))
        status, out, err = self.run_in_client(["-resend"], env, timeout=300)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"Kept report %s was not sent: the run was stopped; it stays kept "
                              b"for a later run.\nCancelled: sent 0 of 1 kept reports; 1 stays "
                              b"kept for a later run.\n" % report_id.encode())
        self.assertEqual(self.kept(), [report_id + ".envelope"])
        deadline = time.monotonic() + 80000 / BYTES_PER_SECOND + 60
        while not self.posts() and time.monotonic() < deadline:
            time.sleep(0.5)
        posts = self.posts()
        self.assertEqual(len(posts), 1, posts)
        self.assertFalse(posts[0]["complete"], "the server never had the whole body")

    def test_cancel_once_a_kept_report_is_whole_delivers_it(self):
        report_id = self.plant(15000)
        self.services.configure({"envelope": {"delay": 20}})
        requests = os.path.join(self.services.dir, "requests")
        env, _ = self.desktop(self.make_home(0), (
            '  until /bin/grep -qs \'"method": "POST"\' %s/*.json; do /bin/sleep 0.1; done\n'
            '  exit 1' % requests))
        status, out, err = self.run_in_client(["-resend"], env, timeout=300)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, report_id.encode() + b"\n")
        self.assertEqual(err, b"Kept report %s was already on its way when Cancel came, and it "
                              b"reached the server, which did not confirm it; it is no longer "
                              b"kept.\nThe kept report was sent.\n" % report_id.encode())
        self.assertEqual(self.kept(), [])


class VethLink:
    def set_up_link(self):
        topo = self.topo
        # Loopback connections to the services' port go on to the destination.
        send_loopback_port_to(topo.client, self.port, topo.destination_ipv4)
        # The client's uplink: 32 kbit/s.
        topo.sh(topo.client, "tc qdisc add dev right root handle 1: htb default 10\n"
                             "tc class add dev right parent 1: classid 1:10 htb rate %s ceil %s"
                             % (RATE, RATE))
        return topo.destination_ipv4, topo.destination


class LoopbackLink:
    def set_up_link(self):
        topo = self.topo
        # What goes to the services' port: 32 kbit/s, in htb's default queue;
        # the rest (the server's answers and acknowledgements) goes unshaped.
        topo.sh(topo.client,
                "tc qdisc add dev lo root handle 1: htb default 20\n"
                "tc class add dev lo parent 1: classid 1:10 htb rate %s ceil %s\n"
                "tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport %d 0xffff "
                "flowid 1:10\n"
                "tc filter add dev lo parent 1: protocol ipv6 prio 2 u32 match ip6 dport %d "
                "0xffff flowid 1:10" % (RATE, RATE, self.port, self.port))
        return "127.0.0.1", topo.client


class VethUploadTest(VethLink, ShapedLink, CancelTests, PaceTests, unittest.TestCase):
    pass


class LoopbackUploadTest(LoopbackLink, ShapedLink, CancelTests, PaceTests, KeptReportTests,
                         unittest.TestCase):
    pass


class LoopbackHttp2UploadTest(LoopbackLink, ShapedLink, CancelTests, unittest.TestCase):
    """Cancel over HTTP/2: the DATA frame that ends the stream waits for the
    commit point."""

    http2 = True
    # About 40 KB: within the server's flow-control window (64 KiB), which
    # would otherwise keep the rest of the body back.
    cancelled_log = 50000


if __name__ == "__main__":
    unittest.main()
