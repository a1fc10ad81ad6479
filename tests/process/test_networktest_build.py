"""The build steps behind ZUDIAG_NETWORKTEST_JSON: the document check that
configuring runs, and the generated source that embeds the file's bytes."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import qdt

CMAKE_DIR = os.path.join(qdt.SOURCE_DIR, "cmake")


def cmake_script(test, text, defines=()):
    """Runs a CMake script; returns (exit status, output with white space runs joined)."""
    cmake = shutil.which("cmake")
    if cmake is None:
        test.skipTest("cmake is not on the search path")
    path = os.path.join(test.dir, "script.cmake")
    with open(path, "w") as script:
        script.write(text)
    result = subprocess.run([cmake] + ["-D%s=%s" % d for d in defines] + ["-P", path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    return result.returncode, " ".join(result.stdout.decode("utf-8", "replace").split())


class NetworkTestBuildTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qdt-networktest-build-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_document_check(self):
        cases = [
            ("missing", None, "file not found"),
            ("empty", b"", "the file is empty"),
            ("not JSON", b"GameServers: []", "is not valid JSON"),
            ("cut short", b'{"GameServers": [', "is not valid JSON"),
            ("object", b'{"GameServers": []}\n', None),
            ("array", b"[]", "not an object"),  # accepted with a warning
        ]
        for name, data, message in cases:
            with self.subTest(name):
                path = os.path.join(self.dir, "absent.json") if data is None else \
                    self.write("doc.json", data)
                status, output = cmake_script(
                    self, 'include("%s/NetworkTestCheck.cmake")\n'
                          'zudiag_check_networktest_json("%s")\n' % (CMAKE_DIR, path))
                fatal = message is not None and name != "array"
                self.assertEqual(status != 0, fatal, output)
                if message:
                    self.assertIn(message, output)
                    self.assertIn("ZUDIAG_NETWORKTEST_JSON", output)

    def test_embedded_bytes_are_the_file_without_terminator(self):
        data = '{\n  "ContentDeliveryNetwork": [{"url": "caf\u00e9.invalid"}]\n}'.encode()
        source = os.path.join(self.dir, "networktest_json.cpp")
        status, output = cmake_script(
            self, 'include("%s/EmbedNetworkTest.cmake")\n' % CMAKE_DIR,
            [("INPUT", self.write("doc.json", data)), ("OUTPUT", source)])
        self.assertEqual(status, 0, output)
        with open(source) as f:
            text = f.read()
        body = re.search(r"g_zudiag_networktest_json\[\] = \{(.*?)\};", text, re.S)
        self.assertIsNotNone(body, text)
        embedded = bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", body.group(1)))
        self.assertEqual(embedded, data)
        self.assertIn("g_zudiag_networktest_json_size = sizeof(g_zudiag_networktest_json)", text)

        # A file that turns bad after configuring fails the build step too.
        status, output = cmake_script(
            self, 'include("%s/EmbedNetworkTest.cmake")\n' % CMAKE_DIR,
            [("INPUT", self.write("bad.json", b"{")), ("OUTPUT", source)])
        self.assertNotEqual(status, 0)
        self.assertIn("is not valid JSON", output)


if __name__ == "__main__":
    unittest.main()
