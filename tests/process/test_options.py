"""The command line: -error ends the process during option parsing, --help,
-h and --version print and exit, anything not understood (or -send beside an
option it excludes) is refused before anything runs, and an -output path
longer than its field is refused."""
import os
import shutil
import tempfile
import unittest

import qdt
from qdt import run_program
from services_case import ServicesCase

HINT = b"Run 'QuendalDiagTool --help' to see the options.\n"


class CommandLineTest(ServicesCase):
    root_prefix = "qdt-options-"

    def test_lines_accepted_refused_and_usage(self):
        # (arguments, exit status, standard output, standard error); None: not checked.
        refused = [
            (["-silent", "--nosend"], b"unknown option '--nosend' (did you mean -nosend?)"),
            (["-silent", "-nosend", "-frobnicate"], b"unknown option '-frobnicate'"),
            (["-silent", "-nosend", "report.tar.gz"],
             b"unexpected argument 'report.tar.gz' (options begin with -)"),
            (["-silent", "-nosend", "-output"], b"option '-output' needs a value after it"),
            (["-silent", "-error", "abc"], b"-error takes a whole number from 0 to 255, not 'abc'"),
            (["-silent", "-error", "256"], b"-error takes a whole number from 0 to 255, not '256'"),
            (["-silent", "-error", "0x10"],
             b"-error takes a whole number from 0 to 255, not '0x10'"),
            (["-silent", "--help=x"], b"unknown option '--help=x' (did you mean --help?)"),
            (["-silent", "-send"], b"option '-send' needs a value after it"),
            (["-silent", "-send", "report.tar.gz", "-nosend"],
             b"option '-nosend' cannot be used with -send"),
            (["-resend", "-send", "report.tar.gz"], b"option '-resend' cannot be used with -send"),
            (["-send", "report.tar.gz", "-output", "copy.tar.gz"],
             b"option '-output' cannot be used with -send"),
        ]
        cases = [(args, 64, b"", b"QuendalDiagTool: " + line + b"\n" + HINT)
                 for args, line in refused]
        cases += [
            (["--help"], 0, None, b""),
            (["-h", "--frobnicate"], 0, None, b""),
            (["--version"], 0, b"QuendalDiagTool 1.15.3.2\n", b""),
            (["--error", "7", "-error", "2"], 2, b"Exiting with error code: 2\n", b""),
            (["-error", "abc", "-error", "3"], 3, b"Exiting with error code: 3\n", b""),
            (["-output", "--help", "-error", "4"], 4, b"Exiting with error code: 4\n", b""),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = self.run_tool(args, silent=False, timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                if stdout is not None:
                    self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, stderr)
                # Nothing ran: no fetch, no lookup, no upload.
                self.assertEqual(self.services.requests(), [])
                self.assertEqual(os.listdir(self.state), [])

    def test_usage_text(self):
        result = self.run_tool(["-H"], silent=False, timeout=30)
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        self.assertTrue(text.startswith("Usage: QuendalDiagTool [options]\n"), text)
        for option in ("-silent", "-verbose", "-nosend", "-output PATH", "-resend", "-send FILE",
                       "-id ID", "-user NAME", "-error N", "-h, --help", "--version"):
            self.assertRegex(text, r"\n  %s +\S" % option)
        self.assertIn("README.md", text)


class ErrorOptionTest(unittest.TestCase):
    def test_error_exits_with_its_code_wherever_it_stands(self):
        cases = [
            (["-error", "7"], 7),
            (["-silent", "-nosend", "-error", "7"], 7),
            (["-id", "p1", "-ERROR", "7", "-silent"], 7),
            (["-error", ""], 0),
            (["-error", " 12"], 12),
            (["-error", "255"], 255),
            (["-error", "0"], 0),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = run_program(args, timeout=30)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout,
                                 b"Exiting with error code: %d\n" % status)

    def test_out_of_range_or_malformed_values_are_skipped(self):
        # "-error" then a bad value is skipped; a later valid one still counts.
        for value in ["256", "-1", "12x", "0x10", "12 "]:
            with self.subTest(value=value):
                result = run_program(["-error", value, "-error", "3"], timeout=30)
                self.assertEqual(result.returncode, 3)
                self.assertEqual(result.stdout, b"Exiting with error code: 3\n")

    def test_error_value_is_never_taken_as_an_option(self):
        result = run_program(["-output", "-error", "-error", "5"], timeout=30)
        self.assertEqual(result.returncode, 5)


class OutputPathTest(unittest.TestCase):
    def test_path_longer_than_its_field_writes_nothing(self):
        # Cut to 1023 bytes the path would name a file in an existing
        # directory: nothing may be written there, nor anywhere else.
        qdt.require_loopback_build(self)
        root = tempfile.mkdtemp(prefix="qdt-long-output-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        directory = root
        while len(directory) < 1023 - 300:
            directory = os.path.join(directory, "d" * 200)
        os.makedirs(directory)
        path = os.path.join(directory, "r" * 250)
        self.assertGreater(len(path), 1023)
        self.assertLess(len(directory), 1023)
        home = os.path.join(root, "home")
        os.mkdir(home)

        result = run_program(["-silent", "-nosend", "-output", path],
                             env={"HOME": home, "NO_PROXY": "*", "no_proxy": "*"}, timeout=180)
        # No file: the run ends with the status of an -output that failed.
        self.assertEqual(result.returncode, 73, result.stderr)
        self.assertEqual(result.stderr,
                         b"-output: path too long (%d bytes, at most 1023); "
                         b"no report file will be written\n" % len(path) +
                         b"Not sent (-nosend), and no report file was written.\n")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(os.listdir(directory), [])


if __name__ == "__main__":
    unittest.main()
