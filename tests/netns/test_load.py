"""Latency under load over a real busy line: a 3-router chain whose link 2 runs
at 20 Mbit/s each way (tc htb) with a bfifo queue, reno in every namespace
(load_link.py), the local HTTPS services in the destination namespace
serving the large object and the sink, and the program in the client
namespace with a network-test document that carries "LoadTest".

- A 1.5 MB queue (600 ms when full): grade D or F, each direction adding at
  least 300 ms, rates 15-21 Mbit/s, at most 64 MiB each way, the grade in
  the event's net.bufferbloat tag.
- A 30 kB queue (12 ms): grade A or A+, with both drivers' echo probes.
- Cancel while the line is loaded: the run ends at once as cancelled, and
  nothing loads the line afterwards.
"""
import json
import os
import shutil
import tempfile
import time
import unittest

import qdt
from load_link import LoadLink
from netns_topology import skip_reason
from qdt_desktop import desktop_env, group_members, kill_group, make_stand_in_dirs, write_stand_in
from report_checks import check_envelope

MIB = 1024 * 1024
RUN_SECONDS_MOST = 150  # a case's own cap; the bench prints the time a run takes


class LoadCase(unittest.TestCase):
    queue_bytes = 1500000

    def setUp(self):
        qdt.require_loopback_build(self)
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="qdt-load-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.link = LoadLink(self.addCleanup, int(qdt.TEST_PORT), self.root, self.queue_bytes)
        self.link.serve_document()

    def run_program(self, args, driver="socket"):
        self.link.topo.set_driver(self.link.topo.client, driver)
        status, out, err, _, tracert, log = self.link.run_program(
            qdt.PROGRAM, args, timeout=RUN_SECONDS_MOST)
        self.assertEqual(0, status, err)
        self.assertIsNotNone(tracert, log)
        self.assertIn("load", tracert, log)
        return out, tracert["load"], log

    def check_rates(self, load):
        for way in ("download", "upload"):
            figures = load[way]
            self.assertGreaterEqual(figures["mbit_s"], 15, (way, figures))
            self.assertLessEqual(figures["mbit_s"], 21, (way, figures))
            self.assertLessEqual(figures["bytes"], 64 * MIB, way)
            self.assertEqual(4, figures["connections"], way)
            self.assertLessEqual(figures["seconds"], 8.2, way)
        # What the sink read (it reads no more than it was sent).
        read = sum(r["load_bytes"] for r in self.link.load_requests() if r["method"] == "POST")
        self.assertLessEqual(read, 64 * MIB)

    def check_probes(self, load, driver):
        probes = load["probes"]
        servers = [p for p in probes if p["role"] == "server"]
        # The destination's two addresses, and the first router.
        self.assertEqual({self.link.topo.destination_ipv4, self.link.topo.destination_ipv6},
                         {p["ip"] for p in servers}, probes)
        first = [p for p in probes if p["role"] == "first_hop"]
        self.assertEqual(1, len(first), probes)
        self.assertIn(first[0]["ip"], (self.link.topo.hops_ipv4[0], self.link.topo.hops_ipv6[0]))
        for probe in probes:
            # 10 a second over the run's 2 s idle and its loaded seconds.
            self.assertGreaterEqual(probe["sent"], 10 * (2 + 3), (driver, probe))
            self.assertGreater(probe["received"], probe["sent"] / 2, (driver, probe))
            self.assertLess(probe["idle_ms"], 5, (driver, probe))
        # The first hop is before the busy link: its round trips stay short.
        self.assertLess(first[0]["download_ms"], 20, first)


class DeepQueue(LoadCase):
    queue_bytes = 1500000

    def test_a_deep_queue_grades_d_or_f_and_tags_the_event(self):
        out, load, log = self.run_program(["-silent"])
        self.assertIn(load.get("grade"), ("D", "F"), log)
        self.assertNotIn("error", load)
        self.assertLess(load["idle_ms"], 5)
        for way in ("download", "upload"):
            figures = load[way]
            # The queue when full adds 600 ms; reno keeps it at least half full.
            self.assertGreaterEqual(figures["added_ms"], 300, (way, figures, log))
            self.assertLess(figures["added_ms"], self.link.queue_ms() + 100, (way, figures))
            self.assertAlmostEqual(figures["loaded_ms"] - load["idle_ms"], figures["added_ms"],
                                   delta=5)
        worst = max(load["download"]["loaded_ms"], load["upload"]["loaded_ms"])
        self.assertEqual(round(60000 / worst), load["rpm"])
        self.check_rates(load)
        self.check_probes(load, "socket")
        # The report went, its event tagged with the grade.
        report_id = out.strip()
        posts = [r for r in self.link.services.requests() if r["path"] == "/api/11/envelope/"]
        self.assertEqual(1, len(posts))
        event, _ = check_envelope(self, posts[0]["body"], report_id)
        self.assertEqual(load["grade"], event["tags"]["net.bufferbloat"])


class ShortQueue(LoadCase):
    queue_bytes = 30000

    def test_a_short_queue_grades_a_with_either_driver(self):
        for driver in ("socket", "ping"):
            with self.subTest(driver=driver):
                self.link.services.clear_requests()
                _, load, log = self.run_program(["-silent", "-nosend"], driver)
                self.assertIn(load.get("grade"), ("A", "A+"), log)
                self.assertIn("with %s" % ("ICMP sockets" if driver == "socket"
                                           else "the ping command"), log)
                for way in ("download", "upload"):
                    # The queue adds at most 12 ms.
                    self.assertLess(load[way]["added_ms"], 30, (way, load[way]))
                self.check_rates(load)
                self.check_probes(load, driver)


class CancelUnderLoad(LoadCase):
    queue_bytes = 1500000

    def shaped_bytes(self):
        """Bytes the busy link's two queues have sent so far."""
        total = 0
        for j, device in self.link.shaped:
            stats = self.link.topo.run(self.link.topo.routers[j - 1],
                                       ["tc", "-s", "-j", "qdisc", "show", "dev", device]).stdout
            total += next(q["bytes"] for q in json.loads(stats) if q["kind"] == "htb")
        return total

    def test_cancel_while_the_line_is_loaded_ends_at_once(self):
        # The player cancels 3 s into the download.
        tmp = tempfile.mkdtemp(dir=self.root)
        bin_dir, _, home = make_stand_in_dirs(tmp)
        marks = os.path.join(tmp, "cancelled-at")
        write_stand_in(bin_dir, os.path.join(tmp, "calls"), "zenity", tail=(
            'case "$1" in --progress)\n'
            '  while IFS= read -r line; do\n'
            '    case "$line" in "# Measuring the connection under load, 1"[0-5]" s left")\n'
            '      sleep 3; date +%%s.%%N > %s; exit 1;; esac\n'
            '  done;;\nesac' % marks))
        env = desktop_env(home, bin_dir, ":97")
        env.update(self.link.services.client_env())
        proc = self.link.start_program(qdt.PROGRAM, [], env)
        try:
            out, err = proc.communicate(timeout=RUN_SECONDS_MOST)
            ended = time.time()
            self.assertEqual(group_members(proc.pid), [])
        finally:
            kill_group(proc)
        self.assertEqual(0, proc.returncode, err)
        self.assertEqual(b"", out)
        self.assertEqual(qdt.CANCELLED, err)
        with open(marks) as f:
            cancelled = float(f.read())
        self.assertLess(ended - cancelled, 2.0, "the run ended at once")
        # Nothing loads the line any more: its queues drain and stay quiet.
        time.sleep(1.5)
        before = self.shaped_bytes()
        time.sleep(2)
        self.assertLess(self.shaped_bytes() - before, 20000)
        requests = self.link.load_requests()
        self.assertTrue(requests)
        self.assertTrue(all(r["path"] == "/load/download" for r in requests), requests)
        self.assertFalse(any(r["complete"] for r in requests))
        self.assertFalse([r for r in self.link.services.requests()
                          if r["path"] == "/api/11/envelope/"])


if __name__ == "__main__":
    unittest.main()
