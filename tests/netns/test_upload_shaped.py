"""Uploads over a real slow link: the report's server sits behind a link shaped
to 32 kbit/s (tc htb on the client's side of a veth pair), so the kernel takes a
whole report into its queue at once while the server takes it at 4 KB/s.

The program runs in the client namespace of a namespace chain (client - r1 -
destination). The test build's server is "localhost:PORT", which libcurl always
resolves to loopback; in the client namespace, nftables sends loopback
connections to that port on to the destination, where the local HTTPS services
listen on the destination's own address.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import qdt
from https_services import HttpsServices
from netns_topology import entered_topology, in_namespace, skip_reason
from qdt_desktop import desktop_env, group_members, kill_group, make_stand_in_dirs, write_stand_in

RATE = "32kbit"  # 4 KB/s
BYTES_PER_SECOND = 4000


class ShapedUploadTest(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="qdt-upload-shaped-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.topo = entered_topology(self.addCleanup, routers=1)
        topo = self.topo
        port = int(qdt.TEST_PORT)
        # Loopback connections to the services' port go on to the destination.
        topo.sh(topo.client, "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet")
        proc = topo.run(topo.client, ["nft", "-f", "-"], stdin=None, input=(
            "table ip qdt_upload {\n"
            "  chain output {\n"
            "    type nat hook output priority -100; policy accept;\n"
            "    ip daddr 127.0.0.1 tcp dport %d dnat to %s\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority 100; policy accept;\n"
            "    ip daddr %s masquerade\n"
            "  }\n"
            "}\n" % (port, topo.destination_ipv4, topo.destination_ipv4)).encode())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # The client's uplink: 32 kbit/s.
        topo.sh(topo.client, "tc qdisc add dev right root handle 1: htb default 10\n"
                             "tc class add dev right parent 1: classid 1:10 htb rate %s ceil %s"
                             % (RATE, RATE))
        self.services = HttpsServices(port=port, directory=os.path.join(self.root, "services"),
                                      bind=topo.destination_ipv4)
        in_namespace(topo.destination, self.services.start)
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
        return [f for _, _, files in os.walk(self.state) for f in files]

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

    def test_cancel_during_the_upload_leaves_no_whole_body(self):
        # About 80 KB: the kernel would queue all of it at once, and the player
        # cancels 5 s after the body began to go out.
        home = self.make_home(100000)
        tmp = tempfile.mkdtemp(dir=self.root)
        bin_dir, calls, _ = make_stand_in_dirs(tmp)
        write_stand_in(bin_dir, calls, "zenity", tail=(
            'case "$1" in --progress)\n'
            '  while IFS= read -r line; do\n'
            '    case "$line" in "# Uploading the report ("*) sleep 5; exit 1;; esac\n'
            '  done;;\n'
            'esac'))
        env = desktop_env(home, bin_dir, ":97")
        env.update(self.services.client_env())
        env.update(XDG_STATE_HOME=self.state, NO_PROXY="*", no_proxy="*")
        status, out, err = self.run_in_client([], env, timeout=300)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, b"", "no ID: the report was not delivered")
        self.assertEqual(err, qdt.CANCELLED)
        self.assertEqual(self.kept(), [])
        # Long enough for the queue of a graceful close to have gone out.
        time.sleep(100000 * 0.8 / BYTES_PER_SECOND)
        posts = self.posts()
        self.assertEqual(len(posts), 1, posts)
        self.assertFalse(posts[0]["complete"], "the server never had the whole body")
        headers = {k.lower(): v for k, v in posts[0]["headers"]}
        self.assertLess(posts[0]["body_length"], int(headers["content-length"]))

    def test_answer_after_40_seconds_is_delivered(self):
        home = self.make_home(0)
        self.services.configure({"envelope": {"delay": 40}})
        status, out, err = self.run_in_client(["-silent"], self.env(home), timeout=400)
        self.assertEqual(status, 0, err)
        report_id = out.strip()
        self.assertEqual(err, qdt.sent_line(report_id))
        self.assertEqual(len(self.posts()), 1)
        self.assertEqual(self.kept(), [])


if __name__ == "__main__":
    unittest.main()
