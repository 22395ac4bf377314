"""The conformance self-test's builders (tests/conformance/faulty_launchers.py): a tree that builds
several faulty launchers one after another gives each image its own fault alone, also after a
build that failed."""

import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tests.conformance import faulty_launchers

FAULTS = [("A", "source.txt", "a", "A"), ("B", "source.txt", "b", "B"), ("C", "source.txt", "c", "C")]


class BuildersTest(unittest.TestCase):
    def build(self, failing=()):
        """{fault: its image's text, or the error of its build}, all built in one tree, where a
        build's image is its source's text."""
        def copy_tree(tree):
            tree.mkdir(parents=True, exist_ok=True)
            (tree / "source.txt").write_text("a b c")

        def build_step(command, tree):
            text = (tree / "source.txt").read_text()
            if "--build" in command and any(new in text.split() for _, _, _, new in failing):
                raise RuntimeError(f"failed on {text}")
            (tree / "build" / "gcc").mkdir(parents=True, exist_ok=True)
            (tree / "build" / "gcc" / "Zorvane Launcher.exe").write_text(text)

        with tempfile.TemporaryDirectory() as work, \
                mock.patch.object(faulty_launchers, "copy_tracked_files", copy_tree), \
                mock.patch.object(faulty_launchers, "build_step", build_step), \
                mock.patch.object(os, "sched_getaffinity", return_value={0}):
            images, builders = faulty_launchers.build_faulty_images(FAULTS, Path(work))
            for builder in builders:
                builder.join()
            self.assertEqual(len(builders), 1)
            return {name: str(image.exception()) if image.exception() else image.result().read_text()
                    for name, image in images.items()}

    def test_each_image_carries_its_own_fault_alone(self):
        self.assertEqual(self.build(), {"A": "A b c", "B": "a B c", "C": "a b C"})

    def test_a_failed_build_leaves_the_next_one_its_fault_alone(self):
        self.assertEqual(self.build(failing=[FAULTS[1]]), {"A": "A b c", "B": "failed on a B c", "C": "a b C"})


if __name__ == "__main__":
    unittest.main()
