"""Log files that do not fit the 64 MiB report region: the -output archive is
still whole, every member is there, the log files are cut to their newest part
and the archive says what was cut. Read with GNU tar and with Python's tarfile."""
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import qdt
from report_checks import LOG_MEMBER, collector_results

GAME_DIR = os.path.join("Library", "Logs", "Tarrowind")
LAUNCHER_DIR = os.path.join("Library", "Logs", "quendal-games-launcher", "logs")
MIB = 1024 * 1024
BASE = 1700000000
SCRUBBER_QUIET = bytes.maketrans(b"@=:/", b"\xc0\xbd\xba\xaf")
CUT_LINE = re.compile(r"^zudiag_report_archive_finish: (\S+) cut to its last (\d+) bytes "
                      r"\((\d+) bytes left out\)$", re.M)


class ReportOverflowTest(unittest.TestCase):
    def setUp(self):
        qdt.require_loopback_build(self)
        self.root = tempfile.mkdtemp(prefix="qdt-overflow-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")

    def write_logs(self, directory, files):
        """files: [(name, size)] newest first; returns {name: bytes}."""
        path = os.path.join(self.home, directory)
        os.makedirs(path)
        written = {}
        for age, (name, size) in enumerate(files):
            # Random bytes do not compress (and hold zero bytes). Without '@',
            # '=', ':' and '/' nothing in them looks like a value the scrubber
            # replaces (docs/privacy.md), so each file goes in byte for byte.
            data = os.urandom(size).translate(SCRUBBER_QUIET)
            file_path = os.path.join(path, name)
            with open(file_path, "wb") as f:
                f.write(data)
            os.utime(file_path, (BASE - age, BASE - age))
            written[name] = data
        return written

    def test_logs_beyond_the_region_are_cut_to_their_newest_part(self):
        game = self.write_logs(GAME_DIR, [("Player.log", 30 * MIB), ("Player-prev.log", 30 * MIB),
                                          ("crash.log", 64 * 1024)])
        launcher = self.write_logs(LAUNCHER_DIR, [("launcher.log", 12 * MIB)])
        output = os.path.join(self.root, "report.tar.gz")
        result = qdt.run_program(["-silent", "-nosend", "-output", output],
                                 env={"HOME": self.home, "NO_PROXY": "*", "no_proxy": "*"},
                                 timeout=400)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, qdt.nosend_written_line(output))
        self.assertEqual(result.stdout, b"")
        self.assertLessEqual(os.path.getsize(output), 64 * MIB - 4096)

        # GNU tar reads the whole archive without complaint and extracts it.
        extracted = os.path.join(self.root, "extracted")
        os.mkdir(extracted)
        tar = subprocess.run(["tar", "-xzf", output, "-C", extracted], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(tar.returncode, 0, tar.stderr)
        self.assertEqual(tar.stderr, b"")

        with tarfile.open(output, "r:gz") as archive:
            members = [(m.name, archive.extractfile(m).read(), m.mtime) for m in archive]
        names = [m[0] for m in members]
        by_name = {m[0]: m for m in members}
        log = members[-1][1].decode("utf-8", "replace")
        results = collector_results(log)
        self.assertEqual(results.get("tarrowind_logs"), 0, log[-2000:])
        self.assertEqual(results.get("launcher_logs"), 0, log[-2000:])

        expected = ["tracert.json"] if results.get("tracert_proc") == 0 else []
        expected += ["game_logs/" + name for name in game]
        expected += ["launcher_logs/" + name for name in launcher]
        expected += ["quendaldiagtool_errors.json", "system.json", LOG_MEMBER]
        self.assertEqual(names, expected)

        # Each log is the end of its file; what tarfile read, GNU tar wrote out.
        cuts = {}
        for prefix, files in (("game_logs/", game), ("launcher_logs/", launcher)):
            for name, data in files.items():
                member = by_name[prefix + name]
                self.assertTrue(member[1], prefix + name)
                self.assertTrue(data.endswith(member[1]), prefix + name + " is not the file's end")
                self.assertEqual(member[2], BASE - list(files).index(name))
                with open(os.path.join(extracted, prefix + name), "rb") as f:
                    self.assertEqual(f.read(), member[1])
                if len(member[1]) < len(data):
                    cuts[prefix + name] = (len(member[1]), len(data) - len(member[1]))
        self.assertIn("game_logs/Player.log", cuts)
        self.assertNotIn("game_logs/crash.log", cuts, "a small log stays whole")

        # The diagnostic log (last) and the errors member say what was cut.
        self.assertIn("zudiag_report_archive_finish: the report does not fit its 67104768 bytes "
                      "(Buffer exhausted); packing it again", log)
        logged = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in CUT_LINE.finditer(log)}
        self.assertEqual(logged, cuts)
        errors = json.loads(by_name["quendaldiagtool_errors.json"][1])
        self.assertEqual([e for e in errors if "result" not in e],
                         [{"name": name, "bytes_left_out": left_out, "bytes_kept": kept}
                          for name, (kept, left_out) in cuts.items()])
        self.assertTrue(log.endswith("left out)\n"), log[-300:])
        self.assertNotIn("still does not fit", log)


if __name__ == "__main__":
    unittest.main()
