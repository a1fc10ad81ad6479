"""Nothing that leaves the player's computer names them or carries their secrets.

Runs the program as a made-up player (root only): in mount and UTS namespaces
of its own, a temporary /etc/passwd gives the running user the entry of
"zquill" (Zoe Quill, home /home/zoe.quill), /home is a private tmpfs holding
that home with game and launcher logs like real ones, the computer is called
zoes-macbook, and HOME, HOSTNAME and COMPUTERNAME say the same. The uploaded
envelope (event, request headers, every member's name and gunzipped bytes),
the -output file and a report kept after a 503 hold none of the planted
values; the ordinary lines beside them stay byte for byte; each value has one
pseudonym in every member; the private map names them, mode 0600, and goes
nowhere.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import qdt
from report_checks import LOG_MEMBER, check_envelope, read_archive
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
HOME = "/home/zoe.quill"
PASSWD = "zquill:x:{uid}:{gid}:Zoe Quill,,,:/home/zoe.quill:/bin/bash\n"
GAME_LOG = "crash_2026-03-12_zoes-macbook.log"

# Run inside the namespaces: the player's user entry, their home on a private
# /home, the computer's name; then the program.
INNER = r"""
import os, socket, subprocess, sys
passwd, home, host = sys.argv[1:4]
for command in (["mount", "--bind", passwd, "/etc/passwd"],
                ["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/home"]):
    subprocess.run(command, check=True)
os.mkdir("/home/zoe.quill")
subprocess.run(["mount", "--bind", home, "/home/zoe.quill"], check=True)
socket.sethostname(host)
os.execv(sys.argv[4], sys.argv[4:])
"""

GAME_LINES = [
    b"[2026-03-12 10:11:12.345] Tarrowind 1.15.3 starting on zoes-macbook (Darwin 23.4.0)",
    b"[2026-03-12 10:11:12.350] Host: zoes-macbook.local",
    b"[2026-03-12 10:11:12.351] Data: /Users/zoe.quill/Library/Application Support/Tarrowind/pak",
    b"[2026-03-12 10:11:12.352] Steam library: /home/zoe.quill/.steam/steam/steamapps",
    b"[2026-03-12 10:11:12.353] Proton prefix: C:\\users\\zquill\\AppData\\Roaming\\Tarrowind",
    b"[2026-03-12 10:11:12.354] Config: ~zquill/.config/tarrowind/settings.ini",
    b"[2026-03-12 10:11:13.001] net: Wi-Fi SSID \"QuillNet-5G\", ether a4:83:e7:12:34:56",
    b"[2026-03-12 10:11:13.002] net: en0 192.168.1.23/24 gateway 192.168.1.1 ssid=QuillNet-5G",
    b"[2026-03-12 10:11:13.200] net: connected to eu-west-3.tarrowind.example (203.0.113.45:7777)"
    b" in 48 ms",
    b"[2026-03-12 10:11:14.002] auth: GET https://api.quendal.example/v2/me?user=ZoeTheBrave&"
    b"token=3f9a1c7e5b2d4f60aa11 200",
    b"[2026-03-12 10:11:14.010] auth: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtl"
    b"In0.ZmFrZS1zaWduYXR1cmU",
    b"[2026-03-12 10:11:15.500] ERROR render: shader cache miss for pak 17 (4096 bytes)",
    b"[2026-03-12 10:11:16.000] patch: chunk 12/40 retried after timeout (30000 ms)",
]
LAUNCHER_LINES = [
    b"2026-03-12T10:10:59.101Z info  Signing in as zoe.quill@example.com",
    b"2026-03-12T10:10:59.230Z info  {\"account\":{\"displayName\":\"Zoe Quill\",\"email\":"
    b"\"Zoe.Quill@Example.com\",\"login\":\"zquill\"},\"region\":\"eu-west\"}",
    b"2026-03-12T10:10:59.300Z debug refresh token=rt_9b8a7c6d5e4f3a2b1c0d stored",
    b"2026-03-12T10:10:59.310Z debug Set-Cookie: session=s3ss10nFAKE; Path=/; HttpOnly",
    b"2026-03-12T10:10:59.400Z info  machine ZOES-MACBOOK, user Quill, Zoe, home /Users/zoe.quill",
    b"2026-03-12T10:11:00.000Z info  download 12.4 MB/s from cdn-7.quendal.example (198.51.100.77)",
    b"2026-03-12T10:11:00.500Z warn  update check failed: HTTP 503 after 3 retries",
]
# The lines with nothing of the player's in them, as they must arrive.
ORDINARY = [GAME_LINES[8], GAME_LINES[11], GAME_LINES[12], LAUNCHER_LINES[5], LAUNCHER_LINES[6]]
# What must reach no byte that leaves the computer, whatever its letter case.
PLANTED = ["zquill", "zoe quill", "zoe.quill", "quill, zoe", "zoes-macbook", "quillnet",
           "a4:83:e7:12:34:56", "e7:12:34:56", "@example.com", "3f9a1c7e5b2d4f60aa11",
           "eyjhbgcioijiuzi1nij9", "rt_9b8a7c6d5e4f3a2b1c0d", "s3ss10nfake", "desktop/"]


def can_run_as_player():
    if os.geteuid() != 0:
        return "needs root (mount and UTS namespaces, a temporary /etc/passwd)"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare or mount is not available"
    probe = subprocess.run(["unshare", "--mount", "--uts", "--", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return None if probe.returncode == 0 else "cannot create mount and UTS namespaces"


class PrivacyTest(ServicesCase):
    root_prefix = "qdt-privacy-"

    @classmethod
    def setUpClass(cls):
        why = can_run_as_player()
        if why:
            raise unittest.SkipTest(why)
        super().setUpClass()

    @classmethod
    def set_up_root(cls):
        cls.home = HOME
        cls.passwd = os.path.join(cls.root, "passwd")
        with open(cls.passwd, "w") as f:
            f.write(PASSWD.format(uid=os.getuid(), gid=os.getgid()))

    def make_home(self, launcher_folder=True):
        """The player's home, as /home/zoe.quill will show it: returns its path here."""
        home = tempfile.mkdtemp(prefix="home-", dir=self.root)
        game = os.path.join(home, "Library", "Logs", "Tarrowind")
        launcher = os.path.join(home, "Library", "Logs", "quendal-games-launcher", "logs")
        os.makedirs(game)
        os.makedirs(os.path.join(home, "Desktop"))
        with open(os.path.join(game, GAME_LOG), "wb") as f:
            f.write(b"\n".join(GAME_LINES) + b"\n")
        if launcher_folder:
            os.makedirs(launcher)
            with open(os.path.join(launcher, "launcher.log"), "wb") as f:
                f.write(b"\r\n".join(LAUNCHER_LINES) + b"\r\n")
        else:
            # A link where the folder should be: the diagnostic log names the path.
            os.makedirs(os.path.dirname(launcher), exist_ok=True)
            os.symlink(game, launcher)
        return home

    def run_player(self, home, args, config=None, host="zoes-macbook"):
        self.services.configure(config or {})
        self.services.clear_requests()
        env = dict(self.env(), HOSTNAME="zoes-macbook.local",
                   COMPUTERNAME="ZOES-MACBOOK", USER="zquill")
        command = ["unshare", "--mount", "--uts", "--", sys.executable, "-c", INNER,
                   self.passwd, home, host, qdt.PROGRAM, "-silent", "-id", "70931442", "-user",
                   "ZoeTheBrave"] + args
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=180,
                              start_new_session=True)

    def assert_clean(self, data, where):
        folded = data.lower() if isinstance(data, bytes) else data.lower().encode()
        for value in PLANTED:
            self.assertNotIn(value.encode(), folded, "%s holds %r" % (where, value))

    def check_archive(self, archive, where):
        """Every member's name and bytes are clean; returns {name: bytes}."""
        members = {}
        for name, data, _ in read_archive(self, archive):
            self.assert_clean(name, "%s: the name %s" % (where, name))
            self.assert_clean(data, "%s: %s" % (where, name))
            members[name] = data
        self.assertNotIn("pseudonyms.json", " ".join(members))
        return members

    def read_map(self):
        path = os.path.join(self.state, qdt.PSEUDONYM_MAP)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            text = f.read()
        return json.loads(text), text

    def test_upload_and_output_file_name_no_one(self):
        home = self.make_home()
        output = HOME + "/Desktop/report.tar.gz"
        result = self.run_player(home, ["-output", output])
        self.assertEqual(result.returncode, 0, result.stderr)
        report_id = ID_LINE.match(result.stdout).group(1)
        posts = [r for r in self.services.requests() if r["method"] == "POST"]
        self.assertEqual(len(posts), 1)
        for name, value in posts[0]["headers"]:
            self.assert_clean("%s: %s" % (name, value), "the request's headers")
        self.assert_clean(posts[0]["body"][:posts[0]["body"].index(b"\x1f\x8b")], "the head")
        event, archive = check_envelope(self, posts[0]["body"], report_id)
        members = self.check_archive(archive, "the upload")
        with open(os.path.join(home, "Desktop", "report.tar.gz"), "rb") as f:
            self.assertEqual(f.read(), archive, "-output holds the uploaded archive")

        # The map names every value by its pseudonym, and only the values.
        pseudonyms, text = self.read_map()
        self.assertEqual(pseudonyms["report"], report_id.decode())
        self.assertEqual(pseudonyms["output_file"], "report.tar.gz")
        self.assertEqual(pseudonyms["user"], {"zquill": "user1"})
        self.assertEqual(pseudonyms["name"], {"Zoe Quill": "name1"})
        self.assertEqual(pseudonyms["host"], {"zoes-macbook": "host1"})
        self.assertEqual(pseudonyms["email"], {"zoe.quill@example.com": "email1"})
        self.assertEqual(pseudonyms["wifi"], {"QuillNet-5G": "wifi1"})
        self.assertEqual(pseudonyms["mac"], {"a4:83:e7:12:34:56": "a4:83:e7:mac1"})
        self.assertEqual(pseudonyms["secrets"], 4)
        for secret in (b"3f9a1c7e5b2d4f60aa11", b"rt_9b8a7c6d5e4f3a2b1c0d", b"s3ss10nFAKE"):
            self.assertNotIn(secret, text)

        # One pseudonym per value in every member and in the event; the
        # ordinary lines byte for byte; -id and -user where they were.
        self.assertEqual(event["message"], "DiagReport Linux %s ZoeTheBrave (70931442) host1"
                         % event["message"].split()[2])
        self.assertEqual((event["user"]["id"], event["user"]["username"]),
                         ("70931442", "ZoeTheBrave"))
        game = members["game_logs/crash_2026-03-12_host1.log"].split(b"\n")
        launcher = members["launcher_logs/launcher.log"].split(b"\r\n")
        self.assertEqual(len(game), len(GAME_LINES) + 1)
        self.assertEqual(len(launcher), len(LAUNCHER_LINES) + 1)
        for line in ORDINARY:
            self.assertIn(line, game + launcher)
        self.assertEqual(game[:8], [
            b"[2026-03-12 10:11:12.345] Tarrowind 1.15.3 starting on host1 (Darwin 23.4.0)",
            b"[2026-03-12 10:11:12.350] Host: host1",
            b"[2026-03-12 10:11:12.351] Data: /Users/name1/Library/Application Support/Tarrowind/pak",
            b"[2026-03-12 10:11:12.352] Steam library: /home/name1/.steam/steam/steamapps",
            b"[2026-03-12 10:11:12.353] Proton prefix: C:\\users\\user1\\AppData\\Roaming\\Tarrowind",
            b"[2026-03-12 10:11:12.354] Config: ~user1/.config/tarrowind/settings.ini",
            b"[2026-03-12 10:11:13.001] net: Wi-Fi SSID \"wifi1\", ether a4:83:e7:mac1",
            b"[2026-03-12 10:11:13.002] net: en0 192.168.1.23/24 gateway 192.168.1.1 ssid=wifi1"])
        self.assertEqual(game[9], b"[2026-03-12 10:11:14.002] auth: GET https://api.quendal.example"
                                  b"/v2/me?user=ZoeTheBrave&token=secret1 200")
        self.assertEqual(game[10], b"[2026-03-12 10:11:14.010] auth: Authorization: Bearer secret2")
        self.assertEqual([line[25:] for line in launcher[:5]], [
            b"info  Signing in as email1",
            b"info  {\"account\":{\"displayName\":\"name1\",\"email\":\"email1\",\"login\":\"user1\"},"
            b"\"region\":\"eu-west\"}",
            b"debug refresh token=secret3 stored",
            b"debug Set-Cookie: secret4",
            b"info  machine host1, user name1, home /Users/name1"])
        facts = json.loads(members["system.json"])
        self.assertEqual(facts["options"], ["-silent", "-id", "70931442", "-user", "ZoeTheBrave",
                                            "-output", "report.tar.gz"])
        self.assertIn(b"launcher_logs", members[LOG_MEMBER])

    def test_report_kept_after_a_503_names_no_one(self):
        # The kernel's name is empty: the event names HOSTNAME's computer, by
        # its pseudonym. The launcher folder is a link: the diagnostic log
        # names its path, by the home's pseudonym.
        home = self.make_home(launcher_folder=False)
        result = self.run_player(home, [], {"envelope": {"status": 503}}, host="")
        self.assertNotEqual(result.returncode, 0, result.stderr)
        report_id = ID_LINE.match(result.stdout).group(1)
        with open(self.saved_path(report_id), "rb") as f:
            body = f.read()
        self.assertEqual(body, self.posts()[0]["body"], "the kept report is what went")
        self.assert_clean(body[:body.index(b"\x1f\x8b")], "the kept report's head")
        event, archive = check_envelope(self, body, report_id)
        self.assertTrue(event["message"].endswith(" host1"), event["message"])
        members = self.check_archive(archive, "the kept report")
        self.assertIn(b"zudiag_collect_launcher_logs: /home/name1/Library/Logs/"
                      b"quendal-games-launcher/logs is not a folder", members[LOG_MEMBER])
        pseudonyms, _ = self.read_map()
        self.assertEqual(pseudonyms["report"], report_id.decode())
        self.assertEqual(pseudonyms["output_file"], "")

    def test_a_file_to_read_before_sending_has_its_map(self):
        home = self.make_home()
        result = self.run_player(home, ["-nosend", "-output", HOME + "/Desktop/zoes-macbook.tgz"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.posts(), [])
        with open(os.path.join(home, "Desktop", "zoes-macbook.tgz"), "rb") as f:
            members = self.check_archive(f.read(), "the -output file")
        self.assertIn("-output", json.loads(members["system.json"])["options"])
        self.assertEqual(json.loads(members["system.json"])["options"][-1], "host1.tgz")
        pseudonyms, _ = self.read_map()
        self.assertEqual((pseudonyms["report"], pseudonyms["output_file"]), ("", "host1.tgz"))
        self.assertEqual(qdt.state_files(self.state), [qdt.PSEUDONYM_MAP])


if __name__ == "__main__":
    unittest.main()
