"""The folders under src/ show the architecture: each room includes only the
rooms below it, the programs' entries sit above everything, and no two files
include each other."""
import os
import re
import unittest

import qdt

# Lowest first; ARCHITECTURE.md's table of rooms lists the same rooms top first.
ROOMS = ["frame", "privacy", "transport", "evidence", "network", "desktop", "report", "viewer",
         "programs"]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def module(path):
    """A source and its header are one module: "report/sender"."""
    return os.path.splitext(path)[0]


def project_includes():
    """{file relative to src/: [project files it includes]}"""
    src = os.path.join(qdt.SOURCE_DIR, "src")
    found = {}
    for room in os.listdir(src):
        for name in os.listdir(os.path.join(src, room)):
            relative = room + "/" + name
            with open(os.path.join(src, relative), encoding="utf-8") as source:
                included = INCLUDE.findall(source.read())
            found[relative] = [path for path in included
                               if os.path.exists(os.path.join(src, path))]
    return found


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


if __name__ == "__main__":
    unittest.main()
