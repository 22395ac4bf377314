"""verify's judgement before a rebuild, in-process on a small repository and a made-up release of
its commit: an honest folder gets as far as the rebuild, its choice printed first, while a
signature beside an unsigned executable, a signed executable without its signature and a zip with
a foreign entry are each refused before verify starts any program, and a commit that is no choice
of the user's before the rebuild starts."""

import contextlib
import hashlib
import io
import shutil
import tempfile
import unittest
from pathlib import Path

from tests.librelease.test_authenticode import DER, image, win_certificate
from tests.librelease.test_git import PLAIN, commit_on, new_repository, with_entry
from tools.librelease import verify
from tools.librelease.package import contract_text, zip_bytes
from tools.librelease.refusal import Refusal
from tools.librelease.run import Result

EPOCH = 1767225600
EXECUTABLE = "Zorvane Launcher.exe"
SIGNATURE = "Zorvane-Launcher-1.0.0.0.sig"
ZIP = "Zorvane-Launcher-1.0.0.0.zip"


class Started(Exception):
    """verify started the rebuild's make."""


def buildinfo(commit):
    return (f"format: 1\ncommit: {commit}\nversion: 1.0.0.0\nepoch: {EPOCH}\n"
            "tool: cmake 3.25.1 (/usr/bin/cmake)\npackage: cmake 3.25.1-1\n").encode()


class RefusedBeforeARebuildTest(unittest.TestCase):
    def setUp(self):
        self.parent = Path(tempfile.mkdtemp(prefix="zorvane verify "))
        self.addCleanup(shutil.rmtree, self.parent, True)
        self.root = self.parent / "tree"
        self.commit = new_repository(self.root)
        self.started = []
        original = verify.run
        verify.run = self.refuse_to_start
        self.addCleanup(setattr, verify, "run", original)

    def refuse_to_start(self, command, *arguments, **options):
        """The package install succeeds; the rebuild does not start."""
        self.started.append(command)
        if Path(command[0]).name == "install-packages":
            return Result(0, b"", b"")
        raise Started()

    def release(self, executable=b"MZ the launcher", commit=None, **more):
        """A release folder of the tree's commit (or commit), with more files (name: bytes or None
        to leave one out)."""
        files = {"BUILDINFO": buildinfo(commit or self.commit), EXECUTABLE: executable,
                 "Zorvane Launcher Conformance.exe": b"MZ the conformance program",
                 ZIP: zip_bytes(executable, contract_text(self.root), EPOCH)}
        files.update(more)
        folder = Path(tempfile.mkdtemp(dir=self.parent))
        for name, data in files.items():
            if data is not None:
                (folder / name).write_bytes(data)
        (folder / "SHA256SUMS").write_bytes("".join(
            f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in sorted(files.items())
            if data is not None).encode())
        return folder

    def verdict(self, folder):
        try:
            verify.verify(str(self.root), str(folder), [], PLAIN)
        except Refusal as refusal:
            return str(refusal)
        except Started:
            return "started"
        return "returned"

    def test_an_honest_folder_gets_as_far_as_the_rebuild_its_choice_printed_first(self):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            self.assertEqual(self.verdict(self.release()), "started")
        self.assertEqual([Path(command[0]).name for command in self.started], ["install-packages", "make"])
        self.assertEqual(printed.getvalue().splitlines()[0], f"release: commit {self.commit} is your choice: on "
                                                             "'refs/heads/main', a local branch without an upstream")

    def test_refused_before_any_program_starts(self):
        signed = image(win_certificate(DER))
        pull = commit_on(self.root, "refs/pull/1/head", "a pull request")
        honest_zip = zip_bytes(b"MZ the launcher", contract_text(self.root), EPOCH)
        cases = [
            ("a signature beside an unsigned executable", self.release(**{SIGNATURE: DER}),
             f"holds the signature '{SIGNATURE}', but its {EXECUTABLE} is unsigned: not a release"),
            ("a signed executable without its signature", self.release(executable=signed),
             f"{EXECUTABLE} in '{{}}' is signed, but the folder holds no detached signature for it: not a release"),
            ("a foreign entry in the zip", self.release(**{ZIP: with_entry(honest_zip, "Zorvane Launcher/setup.exe", b"MZ")}),
             "is not what this tree's code makes of the folder's Zorvane Launcher.exe"),
        ]
        for what, folder, words in cases:
            with self.subTest(case=what):
                self.assertIn(words.format(folder), self.verdict(folder))
        self.assertEqual(self.started, [])
        # The user's choice is decided once this tree's own packages are installed (gpg among them).
        self.assertIn(f"commit {pull} is held by no ref that counts as your choice ('refs/pull/1/head': neither a "
                      "local branch nor a tag)", self.verdict(self.release(commit=pull)))
        self.assertEqual([Path(command[0]).name for command in self.started], ["install-packages"])


if __name__ == "__main__":
    unittest.main()
