"""On Apple, configuring stops with the platform layers (src/**/*_linux.c, .cpp)
that have no *_apple or *_macos sibling beside them, instead of the link
failing later; the list is read from the files."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import qdt

MODULE = os.path.join(qdt.SOURCE_DIR, "cmake", "AppleSiblings.cmake")
STOPPED = "does not build on Apple yet"
LISTED = re.compile(r"^\s+(src/\S+)$", re.MULTILINE)


def layers_without_sibling(root):
    """The same rule, read from the tree here: {"src/...": ...}."""
    missing = set()
    for folder, _, names in os.walk(os.path.join(root, "src")):
        for name in names:
            stem = re.sub(r"_linux\.(c|cpp)$", "", name)
            if stem == name:
                continue
            siblings = [stem + platform + ext for platform in ("_apple", "_macos")
                        for ext in (".c", ".cpp", ".mm")]
            if not any(os.path.exists(os.path.join(folder, s)) for s in siblings):
                missing.add(os.path.relpath(os.path.join(folder, name), root))
    return missing


def run(args, timeout=120):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace")


class AppleSiblingsTest(unittest.TestCase):
    def setUp(self):
        self.cmake = shutil.which("cmake")
        if self.cmake is None:
            self.skipTest("cmake is not on the search path")
        self.dir = tempfile.mkdtemp(prefix="qdt-apple-siblings-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_configure_for_apple_stops_with_the_layers_of_this_tree(self):
        # CMAKE_SYSTEM_NAME=Darwin makes CMake's APPLE true with the host's
        # compilers: the project's own configure runs as it would on a Mac.
        expected = layers_without_sibling(qdt.SOURCE_DIR)
        status, output = run([self.cmake, "-S", qdt.SOURCE_DIR, "-B",
                              os.path.join(self.dir, "build"), "-DCMAKE_SYSTEM_NAME=Darwin"])
        if not expected:
            self.assertNotIn(STOPPED, output)
            return
        self.assertNotEqual(status, 0, output)
        self.assertIn(STOPPED, output)
        self.assertIn("CMakeLists.txt", output)
        self.assertEqual(set(LISTED.findall(output)), expected, output)
        # Stopped before the dependencies were even looked for.
        self.assertNotIn("pkg-config", output.lower())

    def test_the_rule_on_a_small_tree(self):
        root = os.path.join(self.dir, "tree")
        files = ["src/a/one_linux.cpp", "src/a/one_apple.cpp",
                 "src/a/two_linux.cpp", "src/a/two_macos.mm",
                 "src/a/eight_linux.c", "src/a/eight_macos.c",
                 "src/b/three_linux.c",
                 "src/b/deep/four_linux.cpp",
                 # A sibling in another folder is not beside the layer.
                 "src/b/five_linux.cpp", "src/c/five_apple.cpp",
                 # Headers and portable code are no layers.
                 "src/b/six_linux.h", "src/b/seven.cpp"]
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            open(os.path.join(root, name), "w").close()
        missing = {"src/b/three_linux.c", "src/b/deep/four_linux.cpp", "src/b/five_linux.cpp"}
        self.assertEqual(layers_without_sibling(root), missing)

        command = [self.cmake, "-DZUDIAG_SOURCE_DIR=" + root, "-P", MODULE]
        status, output = run(command)
        self.assertNotEqual(status, 0, output)
        self.assertIn("3 platform layers", output)
        self.assertEqual(LISTED.findall(output), sorted(missing), output)

        for name in ("src/b/three_apple.mm", "src/b/deep/four_macos.cpp", "src/b/five_apple.c"):
            open(os.path.join(root, name), "w").close()
        status, output = run(command)
        self.assertEqual(status, 0, output)
        self.assertNotIn(STOPPED, output)
        self.assertIn("has an Apple sibling", output)


if __name__ == "__main__":
    unittest.main()
