"""What the Debian packages are made from agrees with the programs: the
changelog's version is the one the programs print, a configure run that is
given another one stops, and each manual page lists the options of its
program's --help (tests/package/test_packages.py builds and installs the
packages themselves)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import qdt


def source_text(*parts):
    with open(os.path.join(qdt.SOURCE_DIR, *parts), encoding="utf-8") as f:
        return f.read()


def changelog_version():
    """The version of debian/changelog's newest entry, without a Debian revision."""
    first = source_text("debian", "changelog").splitlines()[0]
    match = re.match(r"^quendal-diag \(([^)\s]+)\) ", first)
    if match is None:
        raise AssertionError("debian/changelog does not start with an entry: %r" % first)
    version = match.group(1)
    version = version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


def help_options(text):
    """[(option, value name or None)] of the option lines of a usage text,
    "  -output PATH   ..." and "  -h, --help   ..." alike."""
    options = []
    for line in text.splitlines():
        match = re.match(r"^  (-\S*(?: [A-Z][A-Z.]*)?(?:, -\S*(?: [A-Z][A-Z.]*)?)*)  +\S", line)
        if match is None:
            continue
        for item in match.group(1).split(", "):
            name, _, value = item.partition(" ")
            options.append((name, value or None))
    return options


def manual_options(roff):
    """[(option, value name or None)] of the .TP entries of the manual page's
    OPTIONS section (".B \\-silent", ".BI \\-output " PATH"",
    ".BR \\-h ", " \\-\\-help")."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", roff, re.S | re.M)
    if section is None:
        raise AssertionError("the manual page has no OPTIONS section")
    lines = section.group(1).splitlines()
    options = []
    for tag, line in zip(lines, lines[1:]):
        if tag != ".TP":
            continue
        words = line.split(None, 1)[1].replace('"', " ").replace(",", " ")
        words = words.replace("\\-", "-").split()
        for i, word in enumerate(words):
            if word.startswith("-"):
                value = words[i + 1] if i + 1 < len(words) and words[i + 1].isupper() else None
                options.append((word, value))
    return options


class PackageSourcesTest(unittest.TestCase):
    def setUp(self):
        if not qdt.PROGRAM or not qdt.VIEWER or not qdt.SOURCE_DIR:
            self.skipTest("QDT_PROGRAM, QDT_VIEWER and QDT_SOURCE_DIR are not set")

    def test_changelog_names_the_version_the_programs_print(self):
        version = changelog_version()
        for program, name in ((qdt.PROGRAM, "QuendalDiagTool"), (qdt.VIEWER, "QuendalDiagView")):
            with self.subTest(program=name):
                result = subprocess.run([program, "--version"], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), "%s %s\n" % (name, version))
                self.assertEqual(result.stderr, b"")

    def test_configure_stops_when_the_package_version_differs(self):
        cmake = shutil.which("cmake")
        if cmake is None:
            self.skipTest("cmake is not on the search path")
        build = tempfile.mkdtemp(prefix="qdt-package-version-")
        self.addCleanup(shutil.rmtree, build, ignore_errors=True)
        result = subprocess.run(
            [cmake, "-S", qdt.SOURCE_DIR, "-B", build, "-DZUDIAG_BUILD_TESTS=OFF",
             "-DZUDIAG_PACKAGE_VERSION=0.0.1"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        output = " ".join(result.stderr.decode("utf-8", "replace").split())
        self.assertNotEqual(result.returncode, 0, output)
        project = re.search(r"^project\(QuendalDiagTool VERSION (\S+)",
                            source_text("CMakeLists.txt"), re.M).group(1)
        self.assertIn("debian/changelog names version 0.0.1, but the project's version "
                      "(project() in CMakeLists.txt) is %s" % project, output)

    def test_manual_pages_list_the_options_of_help(self):
        for program, page in ((qdt.PROGRAM, "QuendalDiagTool.1.in"),
                              (qdt.VIEWER, "QuendalDiagView.1.in")):
            with self.subTest(page=page):
                result = subprocess.run([program, "--help"], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 0, result.stderr)
                from_help = help_options(result.stdout.decode())
                self.assertIn(("--version", None), from_help)
                self.assertEqual(sorted(manual_options(source_text("man", page))),
                                 sorted(from_help))

    def test_tool_manual_page_tells_of_ping_group_range_and_the_fallback(self):
        text = " ".join(source_text("man", "QuendalDiagTool.1.in").split())
        self.assertIn(".B net.ipv4.ping_group_range", text)
        self.assertIn("falls back to running the .BR ping (8) command", text)
        self.assertIn("needs no setuid bit and no capability", text)


if __name__ == "__main__":
    unittest.main()
