"""Reading a published folder without a rebuild: SHA256SUMS in sha256sum's exact format, and a
small fake release folder made hostile one way at a time; each refusal is one line, quoted, and
nothing that is not a release file is opened."""

import hashlib
import itertools
import os
import shutil
import socket
import tempfile
import unittest
from pathlib import Path

from tests.librelease.terminal_text import PAYLOADS, RAW_CONTROL
from tools.librelease import published
from tools.librelease.refusal import Refusal

DIGEST = "ab" * 32
BUILDINFO = (b"format: 1\ncommit: " + b"c" * 40 + b"\nversion: 1.0.0.0\nepoch: 1767225600\n"
             b"tool: cmake 3.25.1 (/usr/bin/cmake)\npackage: cmake 3.25.1-1\n")
FILES = {"BUILDINFO": BUILDINFO, "Zorvane Launcher.exe": b"MZ exe", "Zorvane Launcher Conformance.exe": b"MZ qa",
         "Zorvane-Launcher-1.0.0.0.zip": b"PK zip"}


def checksums(files):
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in sorted(files.items())).encode()


class ChecksumsTest(unittest.TestCase):
    def test_the_lines_sha256sum_writes(self):
        data = f"{DIGEST}  BUILDINFO\n{'cd' * 32}  Zorvane Launcher.exe\n".encode()
        self.assertEqual(published.parsed_checksums(data), {b"BUILDINFO": DIGEST, b"Zorvane Launcher.exe": "cd" * 32})

    def test_malformed_checksums(self):
        cases = [
            ("empty", b"", "is empty"),
            ("the binary marker", f"{DIGEST} *BUILDINFO\n".encode(), f"line 1 is not '<64 lowercase"),
            ("a trailing blank line", f"{DIGEST}  BUILDINFO\n\n".encode(), "line 2 is not '<64 lowercase"),
            ("a blank line first", f"\n{DIGEST}  BUILDINFO\n".encode(), "line 1 is not"),
            ("no line end at the end", f"{DIGEST}  BUILDINFO".encode(), "does not end with a line end"),
            ("a name twice", f"{DIGEST}  BUILDINFO\n{DIGEST}  BUILDINFO\n".encode(), "lists 'BUILDINFO' twice"),
            ("upper-case hex", f"{DIGEST.upper()}  BUILDINFO\n".encode(), "line 1 is not"),
            ("a short digest", f"{DIGEST[:-1]}  BUILDINFO\n".encode(), "line 1 is not"),
            ("one blank", f"{DIGEST} BUILDINFO\n".encode(), "line 1 is not"),
            ("no name", f"{DIGEST}  \n".encode(), "line 1 is not"),
            ("a carriage return", f"{DIGEST}  BUILDINFO\r\n".encode(), r"'" + DIGEST + r"  BUILDINFO\x0d'"),
            ("sha256sum's escaped name", f"\\{DIGEST}  a\\nb\n".encode(), "line 1 is not"),
            ("a NUL before the name", f"{DIGEST}  \0BUILDINFO\n".encode(), r"'" + DIGEST + r"  \x00BUILDINFO'"),
            ("a name that is not UTF-8", f"{DIGEST}  ".encode() + b"\xff\n", None),
        ]
        for what, data, words in cases:
            with self.subTest(case=what):
                if words is None:  # parsed; the folder check then finds no such file
                    self.assertEqual(list(published.parsed_checksums(data)), [b"\xff"])
                    continue
                with self.assertRaises(Refusal) as raised:
                    published.parsed_checksums(data)
                self.assertIn(words, str(raised.exception))

    def test_a_newline_in_a_name_splits_it_into_lines_that_are_refused(self):
        data = f"{DIGEST}  a\nb\n".encode()
        with self.assertRaises(Refusal) as raised:
            published.parsed_checksums(data)
        self.assertIn("line 2 is not '<64 lowercase hexadecimal digits>  <name>': 'b'", str(raised.exception))


def make_folder(parent, files=FILES, sums=None):
    folder = Path(tempfile.mkdtemp(dir=parent))
    for name, data in files.items():
        (folder / name).write_bytes(data)
    (folder / "SHA256SUMS").write_bytes(checksums(files) if sums is None else sums)
    return folder


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.parent = Path(tempfile.mkdtemp(prefix="librelease "))
        self.addCleanup(shutil.rmtree, self.parent, True)
        self.outside = self.parent / "outside"
        self.outside.write_bytes(b"MZ exe")

    def refusal(self, folder):
        with self.assertRaises(Refusal) as raised:
            published.read_release(str(folder))
        message = str(raised.exception)
        self.assertEqual(message.splitlines(), [message])
        return message

    def test_an_honest_folder_with_and_without_a_signature(self):
        for files in (FILES, dict(FILES, **{"Zorvane-Launcher-1.0.0.0.sig": b"0\x00"})):
            with self.subTest(signed=len(files) > len(FILES)):
                release = published.read_release(str(make_folder(self.parent, files)))
                self.assertEqual(release.files, dict(files, SHA256SUMS=checksums(files)))
                self.assertEqual(release.info.version, "1.0.0.0")
                self.assertEqual(release.signature_name, "Zorvane-Launcher-1.0.0.0.sig" if len(files) > 4 else None)

    def test_entries_that_are_not_regular_files(self):
        def subfolder(folder):
            (folder / "sub").mkdir()
            shutil.copy("/bin/true", folder / "sub" / "program")

        def pipe(folder):
            os.mkfifo(folder / "pipe")

        def dangling_link(folder):
            (folder / "dangling").symlink_to(self.parent / "nothing")

        def a_file_as_a_link(folder):
            (folder / "Zorvane Launcher.exe").unlink()
            (folder / "Zorvane Launcher.exe").symlink_to(self.outside)

        def a_link_to_memory(folder):
            (folder / "Zorvane-Launcher-1.0.0.0.zip").unlink()
            (folder / "Zorvane-Launcher-1.0.0.0.zip").symlink_to("/proc/self/mem")

        def every_file_a_link(folder):
            for path in folder.iterdir():
                path.rename(self.parent / f"{folder.name} {path.name}")
                path.symlink_to(self.parent / f"{folder.name} {path.name}")

        def a_socket(folder):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(str(folder / "socket"))

        cases = [(subfolder, "'sub' in '{}' is a folder"), (pipe, "'pipe' in '{}' is a named pipe"),
                 (dangling_link, "'dangling' in '{}' is a symbolic link"),
                 (a_file_as_a_link, "'Zorvane Launcher.exe' in '{}' is a symbolic link"),
                 (a_link_to_memory, "'Zorvane-Launcher-1.0.0.0.zip' in '{}' is a symbolic link"),
                 (every_file_a_link, "'BUILDINFO' in '{}' is a symbolic link"), (a_socket, "'socket' in '{}' is a socket")]
        for change, words in cases:
            with self.subTest(case=change.__name__):
                folder = make_folder(self.parent)
                change(folder)
                self.assertIn(words.format(folder), self.refusal(folder))

    def test_an_entry_swapped_after_the_listing_is_not_followed(self):
        folder = make_folder(self.parent)
        (folder / "link").symlink_to(self.outside)
        os.mkfifo(folder / "pipe")
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, descriptor)
        for name, words in ((b"link", "cannot open 'link'"), (b"pipe", "'pipe' in '{}' is a named pipe, not a regular")):
            with self.subTest(name=name):
                with self.assertRaises(Refusal) as raised:
                    published.read_entry(descriptor, name, str(folder))
                self.assertIn(words.format(folder), str(raised.exception))

    def test_names_and_listings_that_are_not_the_release(self):
        sig = "Zorvane-Launcher-1.0.0.0.sig"
        cases = [
            ("an unlisted file", dict(FILES, extra=b"x"), None, "'extra' in '{}' is no file of release 1.0.0.0"),
            ("a hidden file", dict(FILES, **{".hidden": b"x"}), None, "'.hidden' in '{}' is no file of release"),
            ("a signature of another version", dict(FILES, **{"Zorvane-Launcher-2.0.0.0.sig": b"x"}), None,
             "'Zorvane-Launcher-2.0.0.0.sig' in '{}' is no file"),
            ("a newline in a name", dict(FILES, **{"a\nb": b"x"}), None, r"'a\x0ab' in '{}' is no file"),
            ("an escape in a name", dict(FILES, **{"\x1b[2Kverified": b"x"}), None, r"'\x1b[2Kverified' in"),
            ("a missing file", {name: data for name, data in FILES.items() if "Conformance" not in name}, None,
             "'{}' has no 'Zorvane Launcher Conformance.exe'"),
            ("a file not listed", dict(FILES, **{sig: b"0\x00"}), checksums(FILES),
             f"SHA256SUMS in '{{}}' does not list '{sig}'"),
            ("a listed file not held", FILES, checksums(dict(FILES, **{sig: b"0\x00"})),
             f"SHA256SUMS in '{{}}' lists '{sig}', which the folder does not hold"),
            ("a hash that does not hold", FILES, checksums(dict(FILES, **{"Zorvane Launcher.exe": b"MZ other"})),
             "SHA256SUMS does not hold in '{}': 'Zorvane Launcher.exe' has another SHA-256"),
            ("BUILDINFO's hash that does not hold", FILES,
             checksums(dict(FILES, BUILDINFO=BUILDINFO.replace(b"epoch: 1767225600", b"epoch: 1767225601"))),
             "SHA256SUMS does not hold in '{}': 'BUILDINFO' has another SHA-256"),
            ("no BUILDINFO", {name: data for name, data in FILES.items() if name != "BUILDINFO"}, None,
             "'{}' has no BUILDINFO: not a release folder"),
            ("a BUILDINFO that is not", dict(FILES, BUILDINFO=b"commit: x\n"), None,
             "BUILDINFO in '{}' does not begin with 'format: 1'"),
        ]
        for what, files, sums, words in cases:
            with self.subTest(case=what):
                folder = make_folder(self.parent, files, sums)
                self.assertIn(words.format(folder), self.refusal(folder))

    def test_names_a_terminal_acts_on_are_refused_escaped_listed_or_not(self):
        names = {**{what: b"notes" + payload for what, payload in PAYLOADS.items() if payload != b"\0"},
                 "a newline": b"Zorvane Launcher.exe\nverified: 5 files identical"}
        for (what, name), listed in itertools.product(names.items(), (False, True)):
            with self.subTest(name=what, listed=listed):
                folder = make_folder(self.parent)
                (folder / os.fsdecode(name)).write_bytes(b"x\n")
                if listed:
                    files = {os.fsencode(entry.name): (folder / entry.name).read_bytes() for entry in os.scandir(folder)
                             if entry.name != "SHA256SUMS"}
                    (folder / "SHA256SUMS").write_bytes(b"".join(hashlib.sha256(data).hexdigest().encode() + b"  " + entry
                                                                 + b"\n" for entry, data in sorted(files.items())))
                refusal = self.refusal(folder)
                self.assertRegex(refusal, r"^'notes[^']+'|^'Zorvane Launcher\.exe\\x0averified: 5 files identical'")
                self.assertIn(f" in '{folder}' is no file of release 1.0.0.0", refusal)
                self.assertIsNone(RAW_CONTROL.search(refusal), ascii(refusal))
                refusal.encode("utf-8")  # printable as it is

    def test_a_60_kb_field_is_cut_in_its_refusal(self):
        folder = make_folder(self.parent, dict(FILES, BUILDINFO=BUILDINFO.replace(b"1.0.0.0", b"1" * 60000)))
        refusal = self.refusal(folder)
        self.assertIn("'… (60000 characters)", refusal)
        self.assertLess(len(refusal), 400 + len(str(folder)))

    def test_no_sha256sums_and_no_folder(self):
        folder = make_folder(self.parent)
        (folder / "SHA256SUMS").unlink()
        self.assertIn(f"'{folder}' has no SHA256SUMS: not a release folder", self.refusal(folder))
        self.assertIn(f"'{self.parent}/-h' is not a release folder", self.refusal(self.parent / "-h"))

    def test_files_past_their_size_are_refused_unread(self):
        # Sparse: a read of either would take a gigabyte.
        cases = [("Zorvane-Launcher-1.0.0.0.zip", 1 << 30), ("BUILDINFO", 65 << 10), ("SHA256SUMS", 5 << 10)]
        for name, size in cases:
            with self.subTest(name=name):
                folder = make_folder(self.parent)
                with open(folder / name, "r+b") as file:
                    file.truncate(size)
                self.assertIn(f"'{name}' in '{folder}' has {size} bytes, more than a release file of its kind",
                              self.refusal(folder))
        folder = make_folder(self.parent)
        with open(folder / "unlisted", "wb") as file:
            file.truncate(1 << 30)
        self.assertIn("'unlisted' in", self.refusal(folder))

    def test_a_folder_with_many_entries_is_not_listed_whole(self):
        folder = make_folder(self.parent)
        for number in range(published.MOST_ENTRIES):
            (folder / f"entry {number}").write_bytes(b"")
        self.assertIn(f"holds more than {published.MOST_ENTRIES} entries", self.refusal(folder))


if __name__ == "__main__":
    unittest.main()
