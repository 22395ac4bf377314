"""README.md and docs/: every link and every docs/ path they, the Makefile and the workflow name is
a file of the tree, and README.md's map of docs/ names each of its pages once."""

import re
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
MAP_HEADING = "## Documentation"
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")  # [text](target) and [text](target#anchor)
DOCS_PATH = re.compile(r"\bdocs/[\w-]+(?:\.[\w-]+)*")  # docs/NAME written out, in a link or not


def markdown_files():
    return [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]


def broken_references(path, text):
    """The links of text (relative to path's folder) and the docs/ paths it names (relative to the
    top folder) that name no file of the tree."""
    broken = [target for target in LINK.findall(text)
              if "://" not in target and not (path.parent / target).exists()]
    return broken + [name for name in DOCS_PATH.findall(text) if not (ROOT / name).exists()]


def documentation_map(readme):
    """The docs/ files README.md's map names, one for each of its items, in order."""
    section = readme[readme.index(f"\n{MAP_HEADING}\n"):]
    section = section[:section.find("\n## ", 1)] if "\n## " in section[1:] else section
    return [re.match(r"- \[(docs/[^\]]+)\]", item).group(1) for item in section.splitlines()
            if item.startswith("- ")]


class DocumentationTest(unittest.TestCase):
    def test_every_reference_names_a_file_of_the_tree(self):
        sources = markdown_files() + [ROOT / "Makefile", ROOT / ".github" / "workflows" / "windows.yml"]
        for path in sources:
            with self.subTest(path=path.relative_to(ROOT)):
                self.assertEqual(broken_references(path, path.read_text()), [])

    def test_the_readmes_map_names_each_docs_page_once(self):
        listed = documentation_map((ROOT / "README.md").read_text())
        on_disk = sorted(f"docs/{path.name}" for path in DOCS.glob("*.md"))
        self.assertEqual(sorted(listed), on_disk)

    def test_a_reference_to_a_missing_file_is_found(self):
        cases = [
            # text, what is broken
            ("see [ci.md](ci.md) and [the top](#top)", []),
            ("see [gone.md](gone.md#part)", ["gone.md"]),
            ("as docs/testing.md says, not docs/gone.md.", ["docs/gone.md"]),
            ("[a site](https://example.invalid/x.md)", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(broken_references(DOCS / "testing.md", text), expected)


if __name__ == "__main__":
    unittest.main()
