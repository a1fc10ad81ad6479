"""The folders under src/ show the architecture: each room includes only the
rooms below it, the programs' entries sit above everything, and no two files
include each other. ARCHITECTURE.md's table names the same rooms, no source
file outgrows what a reader can hold, and the test seams that were mutable
globals stay gone."""
import os
import re
import unittest

import qdt

# Lowest first; ARCHITECTURE.md's table of rooms lists the same rooms top first.
ROOMS = ["frame", "privacy", "transport", "evidence", "network", "desktop", "report", "viewer",
         "programs"]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)
# The table of rooms in ARCHITECTURE.md: "| `src/report/` | ... |", top first.
TABLE_ROOM = re.compile(r"^\| `src/([a-z]+)/` \|", re.MULTILINE)
# The longest source file; a longer one is split by job.
MOST_LINES = 900
# Globals that once carried the run's state or a test's seam between rooms:
# the options, the report document, the network-test document, the sampling
# window, the progress clock, the random source, the -verbose echo and the
# diagnostic log's buffer. Each is a parameter or a module's own now; none may
# come back under its old name.
RETIRED_GLOBALS = ["g_runtimeArgs", "g_payload", "g_zudiag_networktest_root",
                   "g_zudiag_networktest_parse_attempted", "g_zudiag_networktest_fetched",
                   "g_zudiag_networktest_url", "g_zudiag_tracert_window_seconds",
                   "g_zudiagProgressClock", "g_zudiagRandomSourcePath", "g_outputEcho",
                   "g_logOnStandardOutput", "g_outputBuffer", "g_outputBufferSize",
                   "g_outputBufferLock"]


def module(path):
    """A source and its header are one module: "report/sender"."""
    return os.path.splitext(path)[0]


def sources():
    """{file relative to src/: its text}"""
    src = os.path.join(qdt.SOURCE_DIR, "src")
    found = {}
    for room in sorted(os.listdir(src)):
        for name in sorted(os.listdir(os.path.join(src, room))):
            with open(os.path.join(src, room, name), encoding="utf-8") as source:
                found[room + "/" + name] = source.read()
    return found


def project_includes():
    """{file relative to src/: [project files it includes]}"""
    files = sources()
    return {path: [included for included in INCLUDE.findall(text) if included in files]
            for path, text in files.items()}


class LayoutTest(unittest.TestCase):
    def test_rooms_include_only_rooms_below_them(self):
        includes = project_includes()
        self.assertTrue(includes)
        for path, included in includes.items():
            room = path.split("/")[0]
            self.assertIn(room, ROOMS, path)
            for target in included:
                with self.subTest(file=path, includes=target):
                    self.assertLessEqual(ROOMS.index(target.split("/")[0]),
                                         ROOMS.index(room))

    def test_no_two_modules_include_each_other(self):
        # Modules, not files: sender.cpp including delivery.h while
        # delivery.cpp includes sender.h is a circle, though no header is.
        includes = {}
        for path, included in project_includes().items():
            uses = includes.setdefault(module(path), set())
            uses.update(module(target) for target in included if module(target) != module(path))
        # Depth-first search; a file met again on the current path closes a cycle.
        state = {}

        def visit(path, trail):
            state[path] = "open"
            for target in includes.get(path, []):
                if state.get(target) == "open":
                    self.fail("include cycle: " + " -> ".join(trail + [path, target]))
                if target not in state:
                    visit(target, trail + [path])
            state[path] = "done"

        for path in includes:
            if path not in state:
                visit(path, [])

    def test_the_architecture_page_names_the_rooms_there_are(self):
        with open(os.path.join(qdt.SOURCE_DIR, "ARCHITECTURE.md"), encoding="utf-8") as page:
            table = TABLE_ROOM.findall(page.read())
        self.assertEqual(table, list(reversed(ROOMS)))
        self.assertEqual(sorted(os.listdir(os.path.join(qdt.SOURCE_DIR, "src"))), sorted(ROOMS))

    def test_no_source_file_is_longer_than_a_reader_holds(self):
        for path, text in sources().items():
            with self.subTest(file=path):
                self.assertLessEqual(text.count("\n"), MOST_LINES)

    def test_retired_globals_stay_gone(self):
        tree = dict(("src/" + path, text) for path, text in sources().items())
        for folder in ("tests/unit", "tests/netns", "tests/fuzz", "bench"):
            root = os.path.join(qdt.SOURCE_DIR, folder)
            for base, _, names in os.walk(root):
                for name in names:
                    if name.endswith((".cpp", ".h")):
                        path = os.path.join(base, name)
                        with open(path, encoding="utf-8", errors="replace") as source:
                            tree[os.path.relpath(path, qdt.SOURCE_DIR)] = source.read()
        for name in RETIRED_GLOBALS:
            word = re.compile(r"\b%s\b" % re.escape(name))
            for path, text in tree.items():
                with self.subTest(name=name, file=path):
                    self.assertIsNone(word.search(text))


if __name__ == "__main__":
    unittest.main()
