"""Where reading a published folder draws its lines: a folder of exactly the most entries is read
for its names, a file that grew after its size was taken is refused, and a detached signature
has a limit of its own, far below the zip's."""

import hashlib
import os
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tools.librelease import published
from tools.librelease.refusal import Refusal

SIGNATURE = "Zorvane-Launcher-1.0.0.0.sig"
FILES = {"BUILDINFO": b"format: 1\ncommit: " + b"c" * 40 + b"\nversion: 1.0.0.0\nepoch: 1767225600\n",
         "Zorvane Launcher.exe": b"MZ exe", "Zorvane Launcher Conformance.exe": b"MZ qa",
         "Zorvane-Launcher-1.0.0.0.zip": b"PK zip"}


class FolderBoundsTest(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="librelease bounds "))
        self.addCleanup(shutil.rmtree, self.folder, True)

    def write_release(self, files):
        """files written with a SHA256SUMS that lists them all; a value of type int is the size of
        a sparse file of zeros."""
        lines = []
        for name, data in sorted(files.items()):
            if isinstance(data, int):
                with open(self.folder / name, "wb") as file:
                    file.truncate(data)
                data = bytes(data)
            else:
                (self.folder / name).write_bytes(data)
            lines.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
        (self.folder / "SHA256SUMS").write_text("".join(lines))

    def refusal(self):
        with self.assertRaises(Refusal) as raised:
            published.read_release(str(self.folder))
        return str(raised.exception)

    def test_the_entry_count_at_its_limit(self):
        for entries, words in ((published.MOST_ENTRIES, "is no file of release 1.0.0.0"),
                               (published.MOST_ENTRIES + 1, f"holds more than {published.MOST_ENTRIES} entries")):
            with self.subTest(entries=entries):
                shutil.rmtree(self.folder)
                self.folder.mkdir()
                extra = entries - len(FILES) - 1  # SHA256SUMS counts
                self.write_release(dict(FILES, **{f"extra {number}": b"" for number in range(extra)}))
                self.assertEqual(len(os.listdir(self.folder)), entries)
                self.assertIn(words, self.refusal())

    def test_a_file_that_grew_after_its_size_was_taken(self):
        limit = published.size_limit("BUILDINFO")
        real_fstat = os.fstat

        def size_taken_at_the_limit(descriptor):
            values = list(real_fstat(descriptor))
            values[6] = min(values[6], limit)  # st_size
            return os.stat_result(values)

        for size, refused in ((limit, False), (limit + 1, True)):
            with self.subTest(size=size):
                (self.folder / "BUILDINFO").write_bytes(b"x" * size)
                descriptor = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY)
                self.addCleanup(os.close, descriptor)
                with mock.patch.object(published.os, "fstat", size_taken_at_the_limit):
                    if not refused:
                        self.assertEqual(len(published.read_entry(descriptor, b"BUILDINFO", str(self.folder))), size)
                        continue
                    with self.assertRaises(Refusal) as raised:
                        published.read_entry(descriptor, b"BUILDINFO", str(self.folder))
                self.assertIn(f"'BUILDINFO' in '{self.folder}' grew past the {limit} bytes", str(raised.exception))

    def test_a_signature_past_its_own_limit(self):
        limit = published.SIZE_LIMITS[".sig"]
        self.assertLess(limit, published.DEFAULT_SIZE_LIMIT)
        self.write_release(dict(FILES, **{SIGNATURE: limit + 1}))
        self.assertIn(f"'{SIGNATURE}' in '{self.folder}' has {limit + 1} bytes, more than a release file of its kind "
                      f"can have ({limit})", self.refusal())


if __name__ == "__main__":
    unittest.main()
