"""The configure-time checks of the server hosts, the project key, the log folders, the
upload limit, the traceroute's sampling window and the scrubber benchmark's build without the
scrubber."""
import os
import shutil
import subprocess
import tempfile
import unittest

import qdt

# The value stands in a bracket argument: taken verbatim, quotes and all.
SCRIPT = """include("%s/cmake/BuildSettings.cmake")
set(%s [==[%s]==])
zudiag_check_%s(%s)
"""
VARIABLES = {"host": "ZUDIAG_SENTRY_HOST", "key": "ZUDIAG_SENTRY_KEY",
             "log_dir": "ZUDIAG_GAME_LOG_DIR", "upload_limit": "ZUDIAG_MAX_UPLOAD_BYTES",
             "quality_window": "ZUDIAG_QUALITY_WINDOW_SECONDS"}


class BuildSettingsTest(unittest.TestCase):
    def setUp(self):
        self.cmake = shutil.which("cmake")
        if self.cmake is None:
            self.skipTest("cmake is not on the search path")
        self.dir = tempfile.mkdtemp(prefix="qdt-build-settings-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def check(self, kind, values):
        """Runs the check on each value at once; returns [(accepted, output)]."""
        runs = []
        results = []
        try:
            for i, value in enumerate(values):
                path = os.path.join(self.dir, "%s%d.cmake" % (kind, i))
                with open(path, "w", encoding="utf-8") as f:
                    f.write(SCRIPT % (qdt.SOURCE_DIR, VARIABLES[kind], value, kind,
                                      VARIABLES[kind]))
                runs.append(subprocess.Popen([self.cmake, "-P", path], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
            for run in runs:
                output, _ = run.communicate(timeout=60)
                results.append((run.returncode == 0,
                                " ".join(output.decode("utf-8", "replace").split())))
        finally:
            for run in runs:
                if run.poll() is None:
                    run.kill()
                run.wait()
        return results

    def test_hosts(self):
        accepted = ["sentry.quendal-games.invalid", "localhost", "localhost:47443",
                    "127.0.0.1:47443", "[::1]:47443", "[::1]", "a-b.example:65535"]
        refused = ["", "https://sentry.example", "sentry.example/path", "host name",
                   '"localhost"', "'localhost'", "localhost:0", "localhost:65536",
                   "localhost:", ":443", "-host", "host.", "a..b", "[1.2.3.4]:80",
                   "[::1]:99999", "user@host", "host:80:81", "h\u00f6st"]
        values = accepted + refused
        for value, (ok, output) in zip(values, self.check("host", values)):
            with self.subTest(value=value):
                self.assertEqual(ok, value in accepted, output)
                if not ok:
                    self.assertIn("ZUDIAG_SENTRY_HOST", output)

    def test_key(self):
        cases = [("0123456789abcdef0123456789abcdef", True),
                 ("0123456789ABCDEF0123456789abcdef", False),
                 ("0123456789abcdef0123456789abcde", False),
                 ("0123456789abcdef0123456789abcdef0", False),
                 ("0123456789abcdef0123456789abcdeg", False),
                 ("", False)]
        results = self.check("key", [value for value, _ in cases])
        for (value, valid), (ok, output) in zip(cases, results):
            with self.subTest(value=value):
                self.assertEqual(ok, valid, output)
                if not ok:
                    self.assertIn("ZUDIAG_SENTRY_KEY", output)
                    self.assertIn("32 lowercase hexadecimal", output)

    def test_log_dirs(self):
        accepted = ["Library/Logs/Tarrowind", "Library/Logs/quendal-games-launcher/logs",
                    "Library/Application Support/Game (beta)/logs", ".game/logs", "a",
                    "x" * 200]
        refused = ["", "/Library/Logs/Tarrowind", "Library/Logs/", "Library//Logs", "..",
                   "Library/../.ssh", "./Library", "Library/.", 'Logs/"x"', "Logs\\x",
                   "Logs/$HOME", "Logs/%s", "Logs/\u00e9", "Logs/a\tb", "x" * 201]
        values = accepted + refused
        for value, (ok, output) in zip(values, self.check("log_dir", values)):
            with self.subTest(value=value):
                self.assertEqual(ok, value in accepted, output)
                if not ok:
                    self.assertIn("ZUDIAG_GAME_LOG_DIR", output)

    def test_upload_limit(self):
        # Whole bytes from 1 MiB to the 64 MiB report buffer; the hosted
        # service's 20 MB fits.
        accepted = ["1048576", "20000000", "67108864"]
        refused = ["", "0", "1048575", "67108865", "20MB", "20 000 000", "-1", "0x1000000",
                   "020000000", "99999999999999999999", "1e7"]
        values = accepted + refused
        for value, (ok, output) in zip(values, self.check("upload_limit", values)):
            with self.subTest(value=value):
                self.assertEqual(ok, value in accepted, output)
                if not ok:
                    self.assertIn("ZUDIAG_MAX_UPLOAD_BYTES", output)

    def test_quality_window(self):
        # Whole seconds from 0 (no window) to 60.
        accepted = ["0", "1", "2", "20", "60"]
        refused = ["", "61", "100", "-1", "020", "2.5", "20s", " 20", "1e1"]
        values = accepted + refused
        for value, (ok, output) in zip(values, self.check("quality_window", values)):
            with self.subTest(value=value):
                self.assertEqual(ok, value in accepted, output)
                if not ok:
                    self.assertIn("ZUDIAG_QUALITY_WINDOW_SECONDS", output)

    def test_a_build_without_the_scrubber_is_a_loopback_build_only(self):
        loopback = 'set(ZUDIAG_SENTRY_HOST "localhost:47443")\n' + "".join(
            'set(%s "127.0.0.1:47443")\n' % name
            for name in ("ZUDIAG_PATCH_HOST", "ZUDIAG_IPV4_ECHO_HOST", "ZUDIAG_IPV6_ECHO_HOST"))
        cases = [("OFF", "", "", True), ("ON", loopback, "", True),
                 ("ON", "", "", False), ("ON", loopback, "1.15.3.2", False),
                 ("ON", loopback.replace("127.0.0.1:47443", "echo.example:443", 1), "", False)]
        for unscrubbed, hosts, package, accepted in cases:
            with self.subTest(unscrubbed=unscrubbed, hosts=bool(hosts), package=package):
                path = os.path.join(self.dir, "bench.cmake")
                with open(path, "w", encoding="utf-8") as f:
                    f.write('include("%s/cmake/BuildSettings.cmake")\n%s'
                            'set(ZUDIAG_PACKAGE_VERSION "%s")\nset(ZUDIAG_BENCH_UNSCRUBBED %s)\n'
                            'zudiag_check_bench_unscrubbed(ZUDIAG_BENCH_UNSCRUBBED)\n'
                            % (qdt.SOURCE_DIR, hosts, package, unscrubbed))
                run = subprocess.run([self.cmake, "-P", path], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
                self.assertEqual(run.returncode == 0, accepted, run.stdout)
                if not accepted:
                    self.assertIn(b"ZUDIAG_BENCH_UNSCRUBBED", run.stdout)


if __name__ == "__main__":
    unittest.main()
