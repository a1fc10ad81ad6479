"""The documents hold together: every relative link in README.md,
ARCHITECTURE.md, CONTRIBUTING.md and docs/*.md reaches an existing file (and
heading, when it names one), the README stays a door of at most 250 lines, and
ARCHITECTURE.md lists the rooms of src/ in the order the layout test enforces."""
import glob
import os
import re
import unittest

import qdt
from test_layout import ROOMS

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)


def documents():
    root = qdt.SOURCE_DIR
    names = ["README.md", "ARCHITECTURE.md", "CONTRIBUTING.md"]
    names += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return [os.path.join(root, name) for name in names]


def prose(path):
    """The text outside code blocks (fenced, or indented by four spaces)."""
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    return "\n".join(line for line in text.split("\n") if not line.startswith("    "))


def anchors(path):
    """The anchors of a file's headings, as the repository's web view makes them."""
    seen = {}
    found = set()
    for line in prose(path).split("\n"):
        match = re.match(r"#+\s+(.*)", line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


class DocsTest(unittest.TestCase):
    def test_relative_links_reach_files_and_headings(self):
        checked = 0
        for doc in documents():
            self.assertTrue(os.path.isfile(doc), doc)
            for target in LINK.findall(prose(doc)):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, anchor = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path \
                    else doc
                with self.subTest(document=os.path.relpath(doc, qdt.SOURCE_DIR), link=target):
                    self.assertTrue(os.path.exists(resolved), resolved)
                    if anchor and resolved.endswith(".md"):
                        self.assertIn(anchor, anchors(resolved))
                checked += 1
        self.assertGreater(checked, 10)

    def test_readme_is_a_door(self):
        with open(os.path.join(qdt.SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            self.assertLessEqual(len(f.read().splitlines()), 250)

    def test_architecture_lists_the_rooms_top_first(self):
        text = prose(os.path.join(qdt.SOURCE_DIR, "ARCHITECTURE.md"))
        listed = re.findall(r"^\| `src/([a-z]+)/` \|", text, re.MULTILINE)
        self.assertEqual(listed, list(reversed(ROOMS)))


if __name__ == "__main__":
    unittest.main()
