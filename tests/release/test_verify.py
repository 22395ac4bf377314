"""make verify RELEASE=<folder>: a published release, unsigned or signed (from a PKCS#12 file or a
token), rebuilt from its BUILDINFO without the key and compared file by file; a changed byte is
named, a tool of another version is reported, and a folder whose checksums do not hold or a tree
at another commit is refused in one line."""

import hashlib
import re
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

from release_helpers import (environment, git_copy, make_dist, make_verify, release_folder, shared_chain, shared_token,
                             temporary_folder)

work = chain = tree = None
published = {}  # kind: a copy of make dist's release folder


def rewrite_checksums(folder):
    names = sorted(path.name for path in folder.iterdir() if path.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_text("".join(
        f"{hashlib.sha256((folder / name).read_bytes()).hexdigest()}  {name}\n" for name in names))


def flip_a_byte(folder, offset=0x4E):  # in the DOS stub's message
    path = folder / "Zorvane Launcher.exe"
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def spoil_the_signature(folder):
    """Another signature value: it still attaches, but verifies for no build."""
    path = next(folder.glob("*.sig"))
    data = bytearray(path.read_bytes())
    data[-1] ^= 0x01
    path.write_bytes(bytes(data))


def edit_buildinfo(pattern, replacement):
    def edit(folder):
        path = folder / "BUILDINFO"
        path.write_text(re.sub(pattern, replacement, path.read_text(), count=1, flags=re.MULTILINE))
    return edit


def variant(kind, name, change, recompute=True):
    folder = work / f"{kind} {name}"
    shutil.copytree(published[kind], folder)
    change(folder)
    if recompute:
        rewrite_checksums(folder)
    return folder


def setUpModule():
    global work, chain, tree
    work = temporary_folder("zorvane release verify")
    tree = git_copy(work / "tree")
    chain = shared_chain()
    for kind, settings in (("unsigned", {}), ("signed", chain.signing()), ("token", shared_token().signing())):
        result = make_dist(tree, env=environment(SOURCE_DATE_EPOCH=chain.release_time, **settings))
        if result.code:
            raise AssertionError(f"make dist ({kind}) failed: {result}")
        published[kind] = shutil.copytree(release_folder(tree), work / f"published {kind}")


def verify(folder):
    return make_verify(tree, folder, env=environment(LAUNCHER_SIGN_CAFILE=chain.root))


class VerifyTest(unittest.TestCase):
    def test_the_outcome_of_each_release(self):
        cmake_line = r"^tool: cmake \S+"
        cases = [
            ("unsigned", lambda: published["unsigned"], 0, [], "verified: 5 files identical"),
            ("signed", lambda: published["signed"], 0, [], "verified: 6 files identical"),
            ("signed with a token", lambda: published["token"], 0, [], "verified: 6 files identical"),
            ("unsigned, a byte flipped", lambda: variant("unsigned", "flipped", flip_a_byte), 2, [],
             "differs: SHA256SUMS, Zorvane Launcher.exe"),
            ("signed, a byte flipped", lambda: variant("signed", "flipped", flip_a_byte), 2, [],
             "differs: SHA256SUMS, Zorvane Launcher.exe"),
            ("signed, a signature that fits no build", lambda: variant("signed", "spoilt", spoil_the_signature), 2, [],
             "differs: SHA256SUMS, Zorvane Launcher.exe, Zorvane-Launcher-1.0.0.0.zip"),
            ("another cmake", lambda: variant("unsigned", "cmake", edit_buildinfo(cmake_line, "tool: cmake 3.99.0")), 2,
             ["cmake"], "differs: BUILDINFO, SHA256SUMS"),
        ]
        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda case: verify(case[1]()), cases))
        for (name, _, code, tools, last_line), result in zip(cases, results):
            with self.subTest(case=name):
                self.assertEqual(result.code, code, result)
                lines = result.stdout.splitlines()
                self.assertEqual(lines[-1], last_line, result)
                self.assertEqual(re.findall(r"^tool differs: (\S+): ", result.stdout, re.MULTILINE), tools, result)
        self.assertIn("3.99.0 in BUILDINFO", results[-1].stdout)

    def test_a_signed_release_records_the_signing_tools(self):
        tools = {kind: re.findall(r"^tool: (\S+) ", (published[kind] / "BUILDINFO").read_text(), re.MULTILINE)
                 for kind in published}
        self.assertEqual(tools["signed"], tools["unsigned"] + ["osslsigncode", "openssl"])
        self.assertEqual(tools["token"], tools["signed"] + ["libp11"])
        lines = (published["signed"] / "BUILDINFO").read_text().splitlines()
        packages = [lines[index + 1] for index, line in enumerate(lines) if line.startswith("tool: o")]
        self.assertRegex(packages[0], r"^package: osslsigncode \S+$")
        self.assertRegex(packages[1], r"^package: libssl3(:amd64)? \S+$")

    def test_refusals_in_one_line_before_building(self):
        cases = [
            ("checksums that do not hold", variant("unsigned", "unsummed", flip_a_byte, recompute=False),
             "SHA256SUMS does not hold"),
            ("another commit", variant("unsigned", "commit", edit_buildinfo(r"^commit: .*$", "commit: " + "0" * 40)),
             "the release was built from 0000000000000000000000000000000000000000"),
            ("not a release", work, "has no SHA256SUMS"),
        ]
        for name, folder, words in cases:
            with self.subTest(case=name):
                result = verify(folder)
                self.assertNotEqual(result.code, 0, result)
                self.assertEqual(len(result.error_lines), 1, result)
                self.assertIn(words, result.stderr)

    def test_uncommitted_changes_are_refused(self):
        other = git_copy(work / "dirty tree")
        readme = other / "README.md"
        readme.write_text(readme.read_text() + "\nan edit\n")
        result = make_verify(other, published["unsigned"])
        self.assertNotEqual(result.code, 0, result)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn("with uncommitted changes to tracked files (README.md), the release was built from",
                      result.stderr)


if __name__ == "__main__":
    unittest.main()
