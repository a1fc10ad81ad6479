"""The -error option ends the process during option parsing; an -output path
longer than its field is refused."""
import os
import shutil
import tempfile
import unittest

import qdt
from qdt import run_program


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
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr,
                         b"-output: path too long (%d bytes, at most 1023); "
                         b"no report file will be written\n" % len(path) + qdt.NOSEND_DROPPED)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(os.listdir(directory), [])


if __name__ == "__main__":
    unittest.main()
