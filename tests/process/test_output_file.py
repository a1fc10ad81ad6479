"""-output on a disk that fills up: the earlier file there stays whole, no
temporary file is left, the reason is said, and the run ends with 73 unless
the upload's own status says more. Needs root for a small tmpfs of its own."""
import os
import subprocess
import unittest

from services_case import ServicesCase


class FullDiskTest(ServicesCase):
    root_prefix = "qdt-output-file-"
    large_log = 2 * 1024 * 1024  # about 1.5 MiB of archive: more than the disk holds

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.disk = os.path.join(cls.root, "disk")
        os.mkdir(cls.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755",
                                  "qdt-output-test", cls.disk],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        if mounted.returncode != 0:
            super().tearDownClass()
            raise unittest.SkipTest("cannot mount a tmpfs (needs root)")

    @classmethod
    def tearDownClass(cls):
        try:
            subprocess.run(["umount", cls.disk], timeout=30, check=True)
        finally:
            super().tearDownClass()

    def test_old_file_survives_a_full_disk(self):
        path = os.path.join(self.disk, "report.tar.gz")
        old = os.urandom(300 * 1024)
        line = b"Could not write report to %s: No space left on device\n" % path.encode()
        # (arguments, upload answer, exit status, posts)
        cases = [(["-nosend"], 200, 73, 0),
                 ([], 200, 73, 1),
                 # A failed upload says more than a missing local copy: its status wins.
                 ([], 429, 241, 1)]
        for args, answer, status, posts in cases:
            with self.subTest(args=args, answer=answer):
                with open(path, "wb") as f:
                    f.write(old)
                result = self.run_tool(args + ["-output", path],
                                       config={"envelope": {"status": answer}})
                with open(path, "rb") as f:
                    self.assertTrue(f.read() == old, "the earlier file changed")
                self.assertEqual(os.listdir(self.disk), ["report.tar.gz"])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr.split(b"\n")[0] + b"\n", line)
                self.assertEqual(len(self.posts()), posts)
                if posts:
                    self.assertRegex(result.stdout, rb"^[0-9a-f]{32}\n$")


if __name__ == "__main__":
    unittest.main()
