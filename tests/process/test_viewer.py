"""QuendalDiagView on the command line: reports the program itself made (an
-output archive, an uploaded envelope, a kept envelope of the unsent folder)
on one page, and hostile, damaged or oversized ones within their caps, with
the documented exit statuses and one clean line on standard error per
report that was not read whole.

The program's reports come from the loopback test build against the local
HTTPS services; every file lives under a temporary root.
"""
import os
import re
import subprocess
import tempfile
import time
import unittest

import qdt
import viewer_fixtures
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
USAGE = b"usage: QuendalDiagView [-o PAGE.html] REPORT..."


def run_measured(args, timeout=120):
    """Runs the viewer and returns (status, stderr, its peak resident KiB)."""
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen([qdt.VIEWER] + args, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=err,
                                   start_new_session=True)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid == process.pid:
                break
            if time.monotonic() > deadline:
                process.kill()
                os.wait4(process.pid, 0)
                raise AssertionError("the viewer outlived %s s" % timeout)
            time.sleep(0.05)
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return process.returncode, err.read(), usage.ru_maxrss


class ViewerOfTheProgramsReportsTest(ServicesCase):
    root_prefix = "qdt-viewer-"

    @classmethod
    def set_up_root(cls):
        super().set_up_root()
        cls.out = os.path.join(cls.root, "out")
        os.makedirs(cls.out)

    def page(self, name):
        with open(os.path.join(self.out, name), encoding="utf-8") as f:
            return f.read()

    def test_archive_sent_envelope_and_kept_envelope_on_one_page(self):
        archive, sent, sent_id = self.program_reports(self.out)
        result = self.run_tool([], {"envelope": {"status": 503}})
        kept_id = ID_LINE.match(result.stdout).group(1).decode()
        kept = self.saved_path(kept_id)
        self.assertTrue(os.path.exists(kept))

        page_path = os.path.join(self.out, "page.html")
        view = qdt.run_viewer(["-o", page_path, archive, sent, kept])
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, b"")
        self.assertEqual(view.stdout, b"")
        page = self.page("page.html")
        self.assertIn("Comparison of 3 reports", page)
        for report_id in (sent_id, kept_id):
            self.assertIn(report_id, page)
        self.assertIn("an envelope (event and report archive)", page)
        self.assertIn("a report archive", page)
        self.assertRegex(page, r"\d+ of \d+ (servers|addresses) reached")
        self.assertIn("reached in 1 hop", page)
        self.assertIn("newer game log", page)
        self.assertIn("launcher started", page)
        self.assertIn("zudiag_fetch_public_ips(): stop", page)
        self.assertIn("game_logs/Player.log", page)
        self.assertIn("QuendalDiagTool.log", page)
        self.assertIn("127.0.0.1", page)  # the public IPv4 the echo service saw
        self.assertNotIn("Not everything could be read", page)

        # Without -o the same page goes to standard output.
        view = qdt.run_viewer([archive])
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertTrue(view.stdout.startswith(b"<!DOCTYPE html>\n"))
        self.assertIn(b"newer game log", view.stdout)


class ViewerCommandLineTest(unittest.TestCase):
    def setUp(self):
        if not qdt.VIEWER:
            self.skipTest("QDT_VIEWER is not set")
        self.dir = tempfile.mkdtemp(prefix="qdt-viewer-cli-")
        self.report = self.write("report.tar.gz", viewer_fixtures.make_archive([
            ("tracert.json", viewer_fixtures.tracert(
                {"game.example.invalid": [("192.0.2.1", "ipv4", ["10.0.0.1", "192.0.2.1"])]})),
            ("game_logs/Player.log", "hello\n")]))

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=False)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_bad_usage_is_status_64(self):
        for args in ([], ["-o"], ["-o", ""], ["-o", "a.html", "-o", "b.html", self.report],
                     ["-x", self.report], ["--verbose", self.report]):
            result = qdt.run_viewer(args, cwd=self.dir)
            self.assertEqual(result.returncode, 64, args)
            self.assertIn(USAGE, result.stderr, args)
            self.assertEqual(result.stdout, b"", args)
        self.assertEqual(os.listdir(self.dir), ["report.tar.gz"])
        # "--" ends the options: a report whose name begins with a hyphen.
        os.rename(self.report, os.path.join(self.dir, "-r.tar.gz"))
        result = qdt.run_viewer(["--", "-r.tar.gz"], cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_reports_not_read_whole_are_status_1_with_one_clean_line_each(self):
        with open(self.report, "rb") as f:
            whole = f.read()
        cut = self.write("cut\x1b[31m\u202e.tar.gz", whole[:len(whole) // 2])
        garbage = self.write("garbage.bin", b"PK\x03\x04 not a report")
        missing = os.path.join(self.dir, "missing.tar.gz")
        page = os.path.join(self.dir, "page.html")
        result = qdt.run_viewer(["-o", page, self.report, cut, garbage, missing])
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertTrue(lines[0].startswith("QuendalDiagView: " + self.dir + "/cut[31m.tar.gz: "),
                        lines[0])
        self.assertIn("garbage.bin: this is neither a report archive", lines[1])
        self.assertIn("missing.tar.gz: the report cannot be opened: No such file", lines[2])
        for byte in range(0x20):
            self.assertNotIn(bytes([byte]), result.stderr.replace(b"\n", b""))
        self.assertNotIn("\u202e".encode(), result.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Comparison of 4 reports", text)
        self.assertIn("Not everything could be read", text)
        self.assertIn("cut<span class=\"m\">ESC</span>[31m<span class=\"m\">U+202E</span>",
                      text)

    def test_floods_stay_within_the_budgets_and_say_what_was_left_out(self):
        archive = viewer_fixtures.make_archive([
            ("system.json", "{}"), ("game_logs/Player.log", "hello\n")])
        cases = [
            # name, report bytes, most page bytes, what the page says
            ("nul-logs", viewer_fixtures.flood_logs(),
             4 << 20, "holds 999 game and launcher logs: only the first 10 are read"),
            ("text-logs", viewer_fixtures.flood_logs(fill=b"<"),
             12 << 20, "989 more log members are in the report but not read"),
            ("items", viewer_fixtures.flood_items(archive),
             1 << 20, "the envelope has more than 64 items: the rest"),
            ("hosts", viewer_fixtures.flood_hosts(),
             1 << 20, "tracert.json has more than 256 target hosts: 84744 are not shown"),
        ]
        for name, data, most, says in cases:
            with self.subTest(name):
                report = self.write(name + ".report", data)
                page = os.path.join(self.dir, name + ".html")
                started = time.monotonic()
                status, err, peak_kib = run_measured(["-o", page, report], timeout=120)
                elapsed = time.monotonic() - started
                self.assertEqual(status, 1, err)
                self.assertLess(os.path.getsize(page), most)
                self.assertLess(peak_kib, (1024 if qdt.SANITIZED else 300) * 1024)
                self.assertLess(elapsed, 60)
                with open(page, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(says, text)

    def test_a_huge_sparse_member_does_not_hide_the_members_after_it(self):
        # GNU tar stores a sparse file of 20 GiB in a few hundred bytes; the
        # viewer reads 1 GiB of it, skips the rest and reads system.json.
        work = os.path.join(self.dir, "sparse")
        os.makedirs(os.path.join(work, "game_logs"))
        with open(os.path.join(work, "game_logs", "Player.log"), "wb") as f:
            f.seek(20 << 30)
            f.write(b"the last line\n")  # data after the hole: it reads as zeros
        with open(os.path.join(work, "system.json"), "w") as f:
            f.write('{"os": "Debian after the sparse member"}')
        report = os.path.join(self.dir, "sparse.tar.gz")
        subprocess.run(["tar", "--sparse", "--format=pax", "-czf", report, "-C", work,
                        "game_logs/Player.log", "system.json"], check=True)
        subprocess.run(["rm", "-rf", work], check=True)
        self.assertLess(os.path.getsize(report), 4096)
        page = os.path.join(self.dir, "sparse.html")
        status, err, _ = run_measured(["-o", page, report], timeout=120)
        self.assertEqual(status, 1, err)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("the archive unpacks to more than 1 GiB: reading stopped in "
                      "game_logs/Player.log", text)
        self.assertIn("Debian after the sparse member", text)

    def test_a_tampered_report_is_said_at_the_top(self):
        report = self.write("tampered.tar.gz", viewer_fixtures.tampered_archive())
        page = os.path.join(self.dir, "tampered.html")
        result = qdt.run_viewer(["-o", page, report])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        banner = text.find('<div class="tamper">')
        self.assertNotEqual(banner, -1)
        self.assertLess(banner, text.find("<h3>Summary</h3>"))
        end = text.find("</div>", banner)
        for said in ("6 members that the program never writes",
                     "../../etc/passwd</span>: not a member the program writes; a &quot;..&quot;",
                     "/etc/shadow</span>: not a member the program writes; an absolute name",
                     "a symbolic link to /home/support/.ssh/id_rsa",
                     "a hard link to system.json",
                     "dev</span>: not a member the program writes; a special file",
                     "pipe</span>: not a member the program writes; a special file"):
            self.assertIn(said, text[banner:end])

    def test_page_that_cannot_be_written_is_status_73(self):
        for target in (os.path.join(self.dir, "no", "such", "folder", "page.html"),
                       "/dev/full"):
            result = qdt.run_viewer(["-o", target, self.report])
            self.assertEqual(result.returncode, 73, target)
            self.assertIn(b"QuendalDiagView: cannot write the page to", result.stderr)
        self.assertTrue(os.path.exists("/dev/full"), "a device named by -o is left alone")
        # A reader of standard output that goes away: the same status, no crash.
        process = subprocess.Popen([qdt.VIEWER, self.report], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        process.stdout.close()
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 73, err)

    def test_bomb_and_oversized_input_end_bounded_and_say_what_was_cut(self):
        bomb = self.write("bomb.tar.gz", viewer_fixtures.make_bomb(4 << 30))
        self.assertLess(os.path.getsize(bomb), 8 << 20)
        page = os.path.join(self.dir, "bomb.html")
        status, err, peak_kib = run_measured(["-o", page, bomb], timeout=120)
        self.assertEqual(status, 1, err)
        self.assertIn(b"the archive unpacks to more than 1 GiB", err)
        # Memory stays far below what the bomb claims (sanitizers add their own).
        self.assertLess(peak_kib, (1024 if qdt.SANITIZED else 300) * 1024)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("the archive unpacks to more than 1 GiB: reading stopped in "
                      "game_logs/Player.log", text)
        self.assertIn("not read to its end", text)

        big = os.path.join(self.dir, "big.tar.gz")
        with open(big, "wb") as f:
            f.truncate(101 << 20)  # sparse: no disk taken
        result = qdt.run_viewer(["-o", page, big])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"the report is larger than 100.0 MiB: only its first 100.0 MiB are read",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
