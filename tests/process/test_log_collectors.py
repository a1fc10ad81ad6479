"""The game and launcher logs of a temporary HOME end up in the -output archive."""
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from qdt import PROGRAM

GAME_DIR = "Library/Logs/Tarrowind"
LAUNCHER_DIR = "Library/Logs/quendal-games-launcher/logs"
BASE = 1700000000


def write_log(path, data, mtime):
    with open(path, "wb") as handle:
        handle.write(data)
    os.utime(path, (mtime, mtime))


class LogArchiveTest(unittest.TestCase):
    def setUp(self):
        # The run happens in a network namespace of its own with no usable
        # interface, so no collector or lookup can reach beyond this machine.
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not available")
        probe = subprocess.run(["unshare", "--net", "--", "true"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot create a network namespace (needs root)")
        self.home = tempfile.mkdtemp(prefix="qdt-log-archive-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.output = os.path.join(self.home, "report.tar.gz")

    def run_tool(self):
        env = dict(os.environ, HOME=self.home)
        result = subprocess.run(
            ["unshare", "--net", "--", PROGRAM, "-silent", "-nosend", "-output", self.output],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.output), result.stderr)
        members = {}
        with tarfile.open(self.output, "r:gz") as archive:
            for member in archive.getmembers():
                data = archive.extractfile(member).read() if member.isfile() else None
                members[member.name] = (member, data)
        return members

    def test_newest_logs_of_both_directories_are_archived(self):
        game = os.path.join(self.home, GAME_DIR)
        launcher = os.path.join(self.home, LAUNCHER_DIR)
        os.makedirs(game)
        os.makedirs(launcher)
        for i in range(7):
            write_log(os.path.join(game, "game%d.log" % i), b"game line %d\n" % i, BASE + i)
        write_log(os.path.join(game, ".hidden.log"), b"hidden", BASE + 100)
        os.mkdir(os.path.join(game, "newer-dir"))
        write_log(os.path.join(launcher, "launcher.log"), b"launcher\n", BASE + 7)
        write_log(os.path.join(launcher, "empty.log"), b"", BASE + 8)

        members = self.run_tool()
        game_members = sorted(n for n in members if n.startswith("game_logs/"))
        self.assertEqual(game_members, ["game_logs/game%d.log" % i for i in range(2, 7)])
        for i in range(2, 7):
            member, data = members["game_logs/game%d.log" % i]
            self.assertEqual(data, b"game line %d\n" % i)
            self.assertEqual(member.mtime, BASE + i)
        launcher_members = sorted(n for n in members if n.startswith("launcher_logs/"))
        self.assertEqual(launcher_members, ["launcher_logs/empty.log", "launcher_logs/launcher.log"])
        self.assertEqual(members["launcher_logs/launcher.log"][1], b"launcher\n")
        self.assertEqual(members["launcher_logs/empty.log"][1], b"")
        log = members["QuendalDiagTool.log"][1].decode("utf-8", "replace")
        self.assertIn("collector (tarrowind_logs): stop, result=0", log)
        self.assertIn("collector (launcher_logs): stop, result=0", log)

    def test_names_beyond_ascii_zero_bytes_and_a_fifo(self):
        game = os.path.join(self.home, GAME_DIR)
        launcher = os.path.join(self.home, LAUNCHER_DIR)
        os.makedirs(game)
        os.makedirs(launcher)
        crashed = b"before the crash\n" + b"\0" * 8192 + b"after the restart\n"
        files = {
            ("game_logs", "journal \u00e9 \u2713.log".encode()): crashed,
            ("game_logs", b"raw\xff\xfe.log"): b"name is not UTF-8\n",
            ("launcher_logs", b"launcher.log"): b"\0\0\0launcher\n",
        }
        for age, ((prefix, name), data) in enumerate(files.items()):
            directory = game if prefix == "game_logs" else launcher
            write_log(os.path.join(os.fsencode(directory), name), data, BASE - age)
        # The newest entry is a FIFO nobody writes to: it is no log file, and
        # the run does not wait for it.
        os.mkfifo(os.path.join(game, "newest.fifo"))
        os.utime(os.path.join(game, "newest.fifo"), (BASE + 100, BASE + 100))

        members = self.run_tool()
        archived = {os.fsencode(name): data for name, (_, data) in members.items()}
        for (prefix, name), data in files.items():
            self.assertEqual(archived.get(prefix.encode() + b"/" + name), data, name)
        self.assertNotIn(b"game_logs/newest.fifo", archived)

        # GNU tar extracts the same bytes under the same names.
        extracted = os.path.join(self.home, "extracted")
        os.mkdir(extracted)
        tar = subprocess.run(["tar", "-xzf", self.output, "-C", extracted],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(tar.returncode, 0, tar.stderr)
        for (prefix, name), data in files.items():
            with open(os.path.join(os.fsencode(extracted), prefix.encode(), name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_links_are_not_followed_and_big_files_are_named(self):
        # A symbolic link in a log folder would carry any file the player can
        # read into the report; a runaway log is left out, but named.
        game = os.path.join(self.home, GAME_DIR)
        os.makedirs(os.path.join(self.home, LAUNCHER_DIR))
        os.makedirs(game)
        secret = os.path.join(self.home, "secret.txt")
        write_log(secret, b"the player's secret\n", BASE)
        os.symlink(secret, os.path.join(game, "passwd.log"))
        os.utime(os.path.join(game, "passwd.log"), (BASE + 9, BASE + 9), follow_symlinks=False)
        write_log(os.path.join(game, "game.log"), b"game\n", BASE + 1)
        big = os.path.join(game, "runaway.log")
        with open(big, "wb") as f:
            f.truncate(115343360)  # 110 MiB, sparse
        os.utime(big, (BASE + 5, BASE + 5))

        members = self.run_tool()
        self.assertEqual(sorted(n for n in members if n.startswith("game_logs/")),
                         ["game_logs/game.log"])
        for name, (_, data) in members.items():
            self.assertNotIn(b"the player's secret", data, name)
        errors = json.loads(members["quendaldiagtool_errors.json"][1])
        self.assertEqual(errors, [{"name": "game_logs/runaway.log", "bytes_left_out": 115343360,
                                   "bytes_kept": 0}])
        log = members["QuendalDiagTool.log"][1].decode("utf-8", "replace")
        self.assertIn("zudiag_collect_tarrowind_logs: runaway.log left out: 115343360 bytes, "
                      "over the limit of 104857600\n", log)

    def test_missing_launcher_directory_is_an_error_entry(self):
        game = os.path.join(self.home, GAME_DIR)
        os.makedirs(game)
        write_log(os.path.join(game, "only.log"), b"only\n", BASE)

        members = self.run_tool()
        self.assertIn("game_logs/only.log", members)
        self.assertFalse([n for n in members if n.startswith("launcher_logs")])
        errors = json.loads(members["quendaldiagtool_errors.json"][1])
        self.assertIn({"name": "launcher_logs", "result": "00000002"}, errors)


if __name__ == "__main__":
    unittest.main()
