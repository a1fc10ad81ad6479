"""-send FILE: a report file that a -nosend -output run wrote goes as it is,
byte for byte, with an event from its own system.json and tracert.json and a
new report ID; a file that is not such a report is refused with status 65
before anything is sent.

Runs the loopback test build against the local HTTPS services; envelopes are
read with the Sentry SDK's reader and byte by byte (report_checks).
"""
import gzip
import io
import json
import os
import re
import tarfile
import tempfile
import unittest

import qdt
from qdt_desktop import desktop_env, make_stand_in_dirs, recorded_calls, write_stand_in
from report_checks import check_envelope, read_archive, read_facts
from services_case import ServicesCase

ID_LINE = re.compile(rb"^([0-9a-f]{32})\n$")
NOT_A_REPORT = 65
# Made-up player of the run that wrote the file.
RECORDED_ID = "p-test-0001"
RECORDED_NAME = "Test Player"


def build_setting(name):
    path = os.path.join(qdt.BUILD_DIR, "generated", "zudiag_build_config.h")
    with open(path) as f:
        return int(re.search(r"#define %s (\d+)u" % name, f.read()).group(1))


SYMBOLIC_LINK = object()


def tar_gz(members):
    """A gzip tar of (name, bytes or SYMBOLIC_LINK) members, in that order."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            if content is SYMBOLIC_LINK:
                info.type = tarfile.SYMTYPE
                info.linkname = "/etc/passwd"
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


class SendFileTest(ServicesCase):
    root_prefix = "qdt-send-file-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            # The file a player reviewed: written by a -nosend -output run.
            cls.report = os.path.join(cls.root, "report.tar.gz")
            state = tempfile.mkdtemp(prefix="state-", dir=cls.root)
            result = qdt.run_program(
                ["-silent", "-nosend", "-output", cls.report, "-id", RECORDED_ID, "-user",
                 RECORDED_NAME],
                env=dict(cls.services.client_env(), HOME=cls.home, XDG_STATE_HOME=state),
                timeout=180)
            if result.returncode != 0:
                raise AssertionError(result.stderr)
            with open(cls.report, "rb") as f:
                cls.report_bytes = f.read()
        except BaseException:
            super().tearDownClass()
            raise

    def send(self, args, config=None, silent=True):
        """Runs -send with args; returns (result, the one envelope posted, its ID)."""
        result = self.run_tool(args, config, silent=silent)
        match = ID_LINE.match(result.stdout)
        self.assertIsNotNone(match, result)
        posts = self.posts()
        self.assertEqual(len(posts), 1)
        # Nothing was gathered: no network-test document, no address lookups.
        self.assertEqual(len(self.services.requests()), 1, self.services.requests())
        return result, posts[0]["body"], match.group(1)

    def test_sent_byte_for_byte_with_the_files_own_facts(self):
        facts = read_facts(self, self.report_bytes)
        ids = set()
        # The identity: this command line's -id or -user, else the recorded one.
        # The label names the user name as given, with the id.
        cases = [([], RECORDED_ID, RECORDED_NAME, "Test Player (p-test-0001)"),
                 (["-id", "p-test-0002"], "p-test-0002", "p-test-0002", "anonymous"),
                 (["-USER", "Other Tester"], "anonymous", "Other Tester",
                  "Other Tester (anonymous)")]
        for args, user_id, user_name, label in cases:
            with self.subTest(args=args):
                result, body, report_id = self.send(["-send", self.report] + args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, qdt.sent_line(report_id))
                event, archive = check_envelope(self, body, report_id)
                self.assertEqual(archive, self.report_bytes, "the file's bytes, as they are")
                ids.add(report_id)

                self.assertEqual(event["timestamp"], facts["started"])
                self.assertEqual(event["user"], {"id": user_id, "username": user_name,
                                                 "ip_address": "{{auto}}",
                                                 "IPv4": facts["public_ipv4"],
                                                 "IPv6": facts["public_ipv6"]})
                self.assertRegex(event["message"],
                                 r"^DiagReport \S+ \S+ " + re.escape(label) + " unknown-machine$")
                self.assertEqual(event["contexts"]["os"], {"name": facts["os"]})
                self.assertEqual(event["contexts"]["device"], {
                    "arch": facts["architecture"], "memory_size": facts["memory_bytes"],
                    "free_memory": 0, "usable_memory": 0,
                    "storage_size": facts["disk_total_bytes"],
                    "free_storage": facts["disk_free_bytes"], "processor_count": -1,
                    "cpu_description": facts["cpu"]})
                # check_envelope compared the tags with the file's tracert.json.
                self.assertIn("net.driver", event["tags"])
        self.assertEqual(len(ids), len(cases), "a new ID for every run")

    def test_a_failed_upload_keeps_the_file_as_it_is_and_413_stands(self):
        result, body, report_id = self.send(["-send", self.report],
                                            {"envelope": {"status": 503}})
        self.assertEqual(result.returncode, 247)
        self.assertEqual(result.stderr, b"HTTP error: 503\n" + qdt.kept_line(
            "the server had a problem (HTTP 503)", self.saved_path(report_id), report_id))
        with open(self.saved_path(report_id), "rb") as f:
            kept = f.read()
        self.assertEqual(kept, body)
        _, archive = check_envelope(self, kept, report_id)
        self.assertEqual(archive, self.report_bytes)

        # A file cannot be packed smaller: one try, and the 413 stands.
        self.state = tempfile.mkdtemp(prefix="state-", dir=self.root)
        result, body, report_id = self.send(["-send", self.report],
                                            {"envelope": {"status": 413}})
        self.assertEqual(result.returncode, 228)
        self.assertEqual(check_envelope(self, body, report_id)[1], self.report_bytes)
        self.assertEqual(os.listdir(self.state), [], "nothing is kept")

    def test_without_silent_no_consent_then_clipboard_and_result_dialog(self):
        tmp = tempfile.mkdtemp(dir=self.root)
        bin_dir, calls, home = make_stand_in_dirs(tmp)
        write_stand_in(bin_dir, calls, "zenity", status=0)
        env = dict(desktop_env(home, bin_dir, ":97"), **self.services.client_env())
        self.services.clear_requests()
        result = qdt.run_program(["-send", self.report], env=env, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr)
        report_id = ID_LINE.match(result.stdout).group(1)
        names = [(c["name"], c["args"][0]) for c in recorded_calls(calls)]
        self.assertEqual(names, [("zenity", "--progress"), ("xclip", "-selection"),
                                 ("zenity", "--info")])
        self.assertEqual(recorded_calls(calls)[1]["input"], report_id)

    def test_files_that_are_not_reports_are_refused_and_nothing_is_sent(self):
        folder = tempfile.mkdtemp(prefix="files-", dir=self.root)
        facts = [("system.json", b"{}")]
        cap = build_setting("ZUDIAG_MAX_UPLOAD_BYTES") - 4096
        members = read_archive(self, self.report_bytes)
        damaged = bytearray(self.report_bytes)
        damaged[-8] ^= 0xFF  # the gzip trailer's CRC-32
        cases = [
            ("notes.txt", b"plain text\n", "it is not a gzip-compressed tar archive"),
            ("text.gz", gzip.compress(b"plain text\n" * 100),
             "it is gzip-compressed but not a tar archive"),
            ("unknown.tar.gz", tar_gz(facts + [("notes.txt", b"x")]),
             "it holds 'notes.txt', which is not a member of a report"),
            ("climbs.tar.gz", tar_gz(facts + [("game_logs/../../x", b"x")]),
             "it holds 'game_logs/../../x', a name with a \"..\" part"),
            ("absolute.tar.gz", tar_gz(facts + [("/etc/cron.d/x", b"x")]),
             "it holds '/etc/cron.d/x', an absolute name"),
            ("link.tar.gz", tar_gz(facts + [("game_logs/Player.log", SYMBOLIC_LINK)]),
             "it holds 'game_logs/Player.log', a symbolic link"),
            ("deeper.tar.gz", tar_gz(facts + [("launcher_logs/a/b.log", b"x")]),
             "it holds 'launcher_logs/a/b.log', which is not a member of a report"),
            ("twice.tar.gz", tar_gz([(m[0], m[1]) for m in members] + facts),
             "it holds two members named 'system.json'"),
            ("no-facts.tar.gz", tar_gz([("tracert.json", b"{}")]),
             "it has no system.json, which every report has"),
            ("damaged.tar.gz", bytes(damaged), "its gzip data is damaged (incorrect data check)"),
            ("cut.tar.gz", self.report_bytes[:len(self.report_bytes) // 2],
             "it is cut short: its gzip data ends too soon"),
            ("large.tar.gz", cap + 1,
             "it is larger than %d bytes, the most a report can be" % cap),
            ("empty.tar.gz", b"", "it is empty"),
            ("missing.tar.gz", None, "it cannot be read (No such file or directory)"),
            ("a-folder", "folder", "it is a folder, not a report file"),
        ]
        for name, content, why in cases:
            with self.subTest(name=name):
                path = os.path.join(folder, name)
                if isinstance(content, bytes):
                    with open(path, "wb") as f:
                        f.write(content)
                elif isinstance(content, int):
                    with open(path, "wb") as f:
                        f.truncate(content)  # sparse: nothing to read but its size
                elif content == "folder":
                    os.mkdir(path)
                result = self.run_tool(["-send", path])
                self.assertEqual(result.returncode, NOT_A_REPORT, result.stderr)
                self.assertEqual(result.stderr,
                                 b"QuendalDiagTool: cannot send %s: %s\n" % (path.encode(),
                                                                             why.encode()))
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.services.requests(), [], "nothing was sent or looked up")
                self.assertEqual(os.listdir(self.state), [], "nothing was kept")

    def test_refused_line_shows_a_path_with_control_characters_on_one_line(self):
        path = os.path.join(self.root, "two\nlines\x1b.tar.gz")
        result = self.run_tool(["-send", path])
        self.assertEqual(result.returncode, NOT_A_REPORT)
        self.assertEqual(result.stderr, b"QuendalDiagTool: cannot send %s: it cannot be read (No "
                         b"such file or directory)\n" %
                         os.path.join(self.root, "two\\x0alines\\x1b.tar.gz").encode())


if __name__ == "__main__":
    unittest.main()
