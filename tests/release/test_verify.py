"""make verify RELEASE=<folder>, whole: a published release, unsigned or signed (from a PKCS#12
file, a token, or Debian 12's osslsigncode 2.5), rebuilt from its BUILDINFO's commit without the
key and compared file by file; a changed byte is named, a tool of another version is reported.
Every hostile folder that needs the rebuild to be judged is here; of those refused before a
rebuild, one of each kind (the folder's entries, sizes, SHA256SUMS, BUILDINFO, text printed from
the folder, the signature's presence, the commit, the zip, make's own), each started whole under
strace to see that it starts no build; every other such folder is judged in-process by
tests/librelease. verify takes only a commit a branch of the user's holds, one on a tag git
verify-tag accepts, or one VERIFY_COMMIT names, judges the zip with this tree's code, refuses a
tree git refuses, and none of the user's git settings nor a python3 first on PATH changes the
rebuild. Every release and every verify run is made once, side by side, when the
module starts."""

import atexit
import hashlib
import io
import os
import re
import shutil
import subprocess
import unittest
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.librelease.terminal_text import RAW_CONTROL
from tools.librelease.package import zip_bytes
from tests.release.release_helpers import (EPOCH, MAKE_FAILED, OSSLSIGNCODE, PACKAGE, PYTHON, RELEASE, commit_all,
                                           debian_osslsigncode, environment, execve_tracer, git_copy, make_dist,
                                           make_verify, osslsigncode_version, programs_started, release,
                                           release_file_names, release_folder, shared_chain, shared_token,
                                           temporary_folder)

SIGNATURE = f"{PACKAGE}.sig"
ARCHIVE = f"{PACKAGE}.zip"
EXECUTABLE = "Zorvane Launcher.exe"
CONFORMANCE = "Zorvane Launcher Conformance.exe"
SIGNER = "Zorvane Release Tests leaf"
GiB = 1 << 30
MEMORY_BOUND_KB = 200 * 1024  # the verifier's largest resident set on a 1 GiB file, in KiB

work = chain = tree = older_commit = marker = None
untrusted = {}  # where a commit whose make dist writes marker and copies the published folder is held: its hash
published = {}  # kind: its release folder, made once
path_prefixes = {}  # kind: the folder to put first on PATH to verify it (its osslsigncode)
not_published = {}  # kind: why that release could not be made here
runs = {}  # name: the outcome of one verify run


def recompute(folder):
    """SHA256SUMS made to hold again for the regular files beside it, as an attacker would."""
    names = sorted(os.fsencode(entry.name) for entry in os.scandir(folder)
                   if entry.is_file(follow_symlinks=False) and entry.name != "SHA256SUMS")
    (folder / "SHA256SUMS").write_bytes(b"".join(
        hashlib.sha256((folder / os.fsdecode(name)).read_bytes()).hexdigest().encode() + b"  " + name + b"\n"
        for name in names))


def flip_a_byte(folder, offset=0x4E):  # in the DOS stub's message
    path = folder / "Zorvane Launcher.exe"
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def flip_a_byte_in_the_zip_too(folder):
    """The executable and its copy in the zip changed alike, so that the folder holds together and
    only the rebuild can tell."""
    flip_a_byte(folder)
    zip_of_the_executable(folder)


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


def variant(kind, name, change, recompute_checksums=True):
    folder = work / f"{kind} {name}"
    shutil.copytree(published[kind], folder)
    change(folder)
    if recompute_checksums:
        recompute(folder)
    return folder


def head(folder):
    return subprocess.run(["git", "rev-parse", "HEAD"], cwd=folder, capture_output=True, text=True,
                          check=True).stdout.strip()


def second_commit(folder):
    """A commit on top of the copy's that changes the release's README.txt, so that the first is
    an older commit with other release bytes."""
    global older_commit
    older_commit = head(folder)
    readme = folder / "README.md"
    readme.write_text(readme.read_text().replace("## Behaviour contract\n",
                                                 "## Behaviour contract\n\nAs of the second commit.\n", 1))
    commit_all(folder, "A second commit", EPOCH + 86400)


def setUpModule():
    global work, chain, tree
    work = temporary_folder("zorvane release verify")
    tree = git_copy(work / "tree")
    second_commit(tree)
    chain = shared_chain()
    result = make_dist(tree, env=environment(SOURCE_DATE_EPOCH=chain.release_time))
    if result.code:
        raise AssertionError(f"make dist failed: {result}")
    published["unsigned"] = shutil.copytree(release_folder(tree), work / "published unsigned")
    path_prefixes["unsigned"] = None
    # The signed releases are the same build packaged again, as make dist packages it when signing.
    signed = [("signed", chain.signing(), None), ("token", shared_token().signing(), None)]
    try:
        signed.append(("signed by 2.5", chain.signing(), debian_osslsigncode()))
    except unittest.SkipTest as reason:
        not_published["signed by 2.5"] = str(reason)
    image = tree / "build" / "release-1.0.0.0" / EXECUTABLE
    with ThreadPoolExecutor(len(signed)) as pool:
        results = list(pool.map(lambda kind: release(work / f"published {kind[0]}", epoch=chain.release_time,
                                                     image=image, tree=tree, path_prefix=kind[2], **kind[1]), signed))
    for (kind, _, path_prefix), result in zip(signed, results):
        if result.code:
            raise AssertionError(f"packaging the {kind} release failed: {result}")
        published[kind] = work / f"published {kind}"
        path_prefixes[kind] = path_prefix
    # The tree's own release, which a verify run from another folder must not take for the one there.
    shutil.rmtree(release_folder(tree))
    shutil.copytree(published["unsigned"], release_folder(tree))
    untrusted_commits()
    # Every verify run of the module at once, those that rebuild first.
    (work / "hostile").mkdir()
    planned = {**outcome_runs(), **trust_runs(), **hostile_runs()}
    with ThreadPoolExecutor(8) as pool:
        started = {name: pool.submit(start) for name, start in planned.items()}
    runs.update({name: future.result() for name, future in started.items()})


def git_output(folder, *arguments, stdin=None, env=None):
    return subprocess.run(["git", "-C", str(folder), *arguments], input=stdin, env=env, capture_output=True,
                          text=True, check=True).stdout.strip()


def untrusted_commits():
    """Commits on top of HEAD whose make dist writes a marker outside the tree and copies the
    published folder as its own output, which would make verify agree with anything: one held by
    a pull-request ref alone, one by a remote-tracking branch alone, one by a lightweight tag alone
    (as git fetch brings a fork's along), one by a branch that tracks a fork's, one by no ref."""
    global marker
    marker = work / "written outside the tree"
    makefile = (f"dist:\n\ttouch '{marker}'\n\tmkdir -p release\n"
                f"\tcp -r '{published['unsigned']}' release/1.0.0.0\n")
    index = work / "untrusted index"
    env = dict(environment(), GIT_INDEX_FILE=str(index), GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t")
    git_output(tree, "read-tree", "HEAD", env=env)
    blob = git_output(tree, "hash-object", "-w", "--stdin", stdin=makefile)
    git_output(tree, "update-index", "--cacheinfo", f"100644,{blob},Makefile", env=env)
    written = git_output(tree, "write-tree", env=env)
    for ref in ("refs/pull/1/head", "refs/remotes/origin/topic", "refs/tags/v1.0.0.1", "refs/heads/pr-2", ""):
        untrusted[ref] = git_output(tree, "commit-tree", written, "-p", "HEAD", "-m", f"dist copies ({ref})", env=env)
        if ref:
            git_output(tree, "update-ref", ref, untrusted[ref])
    git_output(tree, "config", "branch.pr-2.remote", "fork")  # as git checkout pr-2 leaves it
    git_output(tree, "config", "branch.pr-2.merge", "refs/heads/pr-2")
    # A commit of the user's own whose make dist adds a file with a name a terminal acts on.
    awkward = (f"dist:\n\tmkdir -p release\n\tcp -r '{published['unsigned']}' release/1.0.0.0\n"
               f"\ttouch release/1.0.0.0/\"$$(printf '{AWKWARD_NAME}')\"\n")
    blob = git_output(tree, "hash-object", "-w", "--stdin", stdin=awkward)
    git_output(tree, "update-index", "--cacheinfo", f"100644,{blob},Makefile", env=env)
    untrusted["awkward"] = git_output(tree, "commit-tree", git_output(tree, "write-tree", env=env), "-p", "HEAD",
                                      "-m", "dist adds an awkward name", env=env)
    git_output(tree, "update-ref", "refs/heads/awkward", untrusted["awkward"])


AWKWARD_NAME = "\\033]0;title\\007"  # printf's escapes: OSC 0, a window title


def verify_environment(kind="unsigned", cafile=None, **more):
    env = environment(LAUNCHER_SIGN_CAFILE=cafile or chain.root, **more)
    if path_prefixes.get(kind):
        env["PATH"] = f"{path_prefixes[kind]}:{env['PATH']}"
    return env


def verify(folder, kind="unsigned"):
    return make_verify(tree, folder, env=verify_environment(kind))


def named_files(line):
    return [name for name in release_file_names(signed=True) if name in line]


CMAKE_LINE = r"^tool: cmake \S+"
# (name, the release's kind, how its folder is made, make's exit code (2 for any failure of its
# recipe), tools that differ, verdict, files named)
OUTCOMES = [
    ("unsigned", "unsigned", lambda: published["unsigned"], 0, [], "verified", release_file_names(False)),
    ("signed", "signed", lambda: published["signed"], 0, [], "verified", release_file_names(True)),
    ("signed with a token", "token", lambda: published["token"], 0, [], "verified", release_file_names(True)),
    ("signed by osslsigncode 2.5", "signed by 2.5", lambda: published["signed by 2.5"], 0, [], "verified",
     release_file_names(True)),
    ("unsigned, a byte flipped", "unsigned", lambda: variant("unsigned", "flipped", flip_a_byte_in_the_zip_too),
     2, [], "differs", ["SHA256SUMS", EXECUTABLE, ARCHIVE]),
    ("signed, a byte flipped", "signed", lambda: variant("signed", "flipped", flip_a_byte_in_the_zip_too), 2,
     [], "differs", ["SHA256SUMS", EXECUTABLE, ARCHIVE]),
    ("signed, a signature that fits no build", "signed",
     lambda: variant("signed", "spoilt", spoil_the_signature), 2, [], "differs", [EXECUTABLE]),
    ("another cmake", "unsigned",
     lambda: variant("unsigned", "cmake", edit_buildinfo(CMAKE_LINE, "tool: cmake 3.99.0")), 2, ["cmake"],
     "differs", ["BUILDINFO", "SHA256SUMS"]),
]


def outcome_runs():
    """The verify run of each release of OUTCOMES that could be made here: (its folder, its run)."""
    planned = {}
    for name, kind, make, *_ in OUTCOMES:
        if kind in published:
            folder = make()
            planned["outcome", name] = lambda folder=folder, kind=kind: (folder, verify(folder, kind))
    return planned


class VerifyTest(unittest.TestCase):
    def test_the_outcome_of_each_release(self):
        for name, kind, _, code, tools, verdict, files in OUTCOMES:
            with self.subTest(case=name):
                if kind not in published:
                    self.skipTest(not_published[kind])
                folder, result = runs["outcome", name]
                self.assertEqual(result.code, code, result)
                last_line = result.stdout.splitlines()[-1]
                self.assertTrue(last_line.startswith(f"{verdict}: "), result)
                self.assertIn(f" in '{folder}'", last_line, "the folder it checked, absolute")
                if verdict == "verified":
                    self.assertTrue(last_line.startswith(f"verified: {len(files)} files identical in "), result)
                    self.assertEqual(SIGNER in last_line, SIGNATURE in files, "the signer's subject")
                else:
                    self.assertEqual(named_files(last_line), files, result)
                self.assertEqual(re.findall(r"^tool differs: (\S+): ", result.stdout, re.MULTILINE), tools, result)
        self.assertIn("'3.99.0' in BUILDINFO", runs["outcome", "another cmake"][1].stdout)
        self.assertRegex(runs["outcome", "unsigned"][1].stdout,
                         r"(?m)^release: commit [0-9a-f]{40} is your choice: on 'refs/heads/[^']+', a local branch "
                         r"without an upstream\nrelease: rebuilding commit [0-9a-f]{40} as ")

    def test_a_signed_release_records_the_signing_tools(self):
        tools = {kind: re.findall(r"^tool: (\S+) ", (published[kind] / "BUILDINFO").read_text(), re.MULTILINE)
                 for kind in published}
        self.assertEqual(tools["signed"], tools["unsigned"] + ["osslsigncode", "openssl"])
        self.assertEqual(tools["token"], tools["signed"] + ["libp11"])
        lines = (published["signed"] / "BUILDINFO").read_text().splitlines()
        packages = [lines[index + 1] for index, line in enumerate(lines) if line.startswith("tool: o")]
        self.assertRegex(packages[0], r"^package: osslsigncode \S+$")
        self.assertRegex(packages[1], r"^package: libssl3(t64)?(:amd64)? \S+$")  # libssl3t64 on Debian 13

    def test_a_tree_at_another_commit_with_uncommitted_changes_verifies(self):
        result = runs["dirty clone"]
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.stdout.splitlines()[-1],
                         f"verified: 5 files identical in '{published['unsigned']}'", result)


FOREIGN_UID = 1001
# A python3 that is python3, but spoils the image it writes the PE checksum of.
SPOILING_PYTHON = """#!/bin/sh
/usr/bin/python3 "$@" || exit
case "$1" in *pe_checksum.py) printf X | dd of="$2" bs=1 seek=78 conv=notrunc 2>/dev/null;; esac
"""


def clone(name):
    folder = work / name
    subprocess.run(["git", "clone", "-q", str(tree), str(folder)], capture_output=True, check=True)
    return folder


def dirty_clone():
    """A clone at the older commit with an edit to a tracked file."""
    other = clone("dirty clone")
    subprocess.run(["git", "checkout", "-q", older_commit], cwd=other, capture_output=True, check=True)
    readme = other / "README.md"
    readme.write_text(readme.read_text() + "\nan edit\n")
    return other


RELEASES = "Zorvane Releases <releases@zorvane.test>"


def keyring():
    """A keyring of its own holding the project's release key, as a user who imported it has."""
    folder = work / "keyring"
    folder.mkdir(mode=0o700)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", RELEASES, "ed25519", "sign", "never"],
                   env=environment(GNUPGHOME=folder), capture_output=True, check=True)
    # The agent gpg started for it ends before the folder goes (atexit runs the last registered first).
    atexit.register(subprocess.run, ["gpgconf", "--kill", "gpg-agent"], env=environment(GNUPGHOME=folder),
                    capture_output=True, check=False)
    return folder


def on_one_ref(name, make_ref):
    """A clone whose HEAD commit no branch holds, then held by the ref make_ref(clone) makes."""
    other = clone(name)
    git_output(other, "checkout", "-q", "--detach")
    for ref in git_output(other, "for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes").split():
        git_output(other, "update-ref", "-d", ref)
    make_ref(other)
    return other


def signed_tag(keys):
    def make(other):
        git_output(other, "-c", "user.name=Zorvane Releases", "-c", "user.email=releases@zorvane.test", "tag", "-s",
                   "-u", RELEASES, "-m", "1.0.0.0", "v1.0.0.0", env=environment(GNUPGHOME=keys))
    return make


def users_settings():
    """An environment with the user's git settings pointing elsewhere, a hook, line-end settings and
    a python3 first on PATH that spoils the image; and the file the hook would make."""
    home, hooks, programs = work / "home", work / "hooks", work / "programs"
    hooks.mkdir()
    programs.mkdir()
    hook_marker = work / "the user's post-checkout hook ran"
    (hooks / "post-checkout").write_text(f"#!/bin/sh\ntouch '{hook_marker}'\n")
    (programs / "python3").write_text(SPOILING_PYTHON)
    for program in (hooks / "post-checkout", programs / "python3"):
        program.chmod(0o755)
    home.mkdir()
    (home / "attributes").write_text("* text eol=crlf\n")
    (home / ".gitconfig").write_text(f"[core]\n\tautocrlf = true\n\thooksPath = {hooks}\n"
                                     f"\tattributesFile = {home / 'attributes'}\n")
    elsewhere = work / "another repository"
    elsewhere.mkdir()
    git_output(elsewhere, "init", "-q")
    env = environment(HOME=home, GIT_DIR=elsewhere / ".git", GIT_CONFIG_PARAMETERS="'core.eol'='crlf'")
    env["PATH"] = f"{programs}:{env['PATH']}"
    return env, hook_marker


hook_marker = None


def trust_runs():
    global hook_marker
    dirty, keys = dirty_clone(), keyring()
    tag_only = on_one_ref("tag only", signed_tag(keys))
    fetched = on_one_ref("remote-tracking only", lambda other: git_output(other, "update-ref", "refs/remotes/fork/pr",
                                                                          "HEAD"))
    env, hook_marker = users_settings()
    return {"dirty clone": lambda: make_verify(dirty, published["unsigned"]),
            "tag only": lambda: make_verify(tag_only, published["unsigned"], env=environment(GNUPGHOME=keys)),
            "named": lambda: make_verify(fetched, published["unsigned"],
                                         env=environment(VERIFY_COMMIT=head(fetched))),
            "user's settings": lambda: make_verify(tree, published["unsigned"], env=env),
            "awkward": lambda: make_verify(tree, variant("unsigned", "awkward", field("commit",
                                                                                       untrusted["awkward"].encode())))}


class TrustTest(unittest.TestCase):
    """Which repository and which commit verify rebuilds: the user chooses, and git tells the truth."""

    def test_a_commit_on_a_signed_tag_only_or_named_by_verify_commit_verifies_saying_so(self):
        cases = [("tag only", "on 'refs/tags/v1.0.0.0', a tag whose signature git verify-tag accepts: "
                              f"'{RELEASES}', key '"),
                 ("named", "named by VERIFY_COMMIT ('refs/remotes/fork/pr'")]
        for name, words in cases:
            with self.subTest(case=name):
                result = runs[name]
                self.assertEqual(result.code, 0, result)
                self.assertRegex(result.stdout, rf"(?m)^release: commit [0-9a-f]{{40}} is your choice: {re.escape(words)}")
                self.assertEqual(result.stdout.splitlines()[-1],
                                 f"verified: 5 files identical in '{published['unsigned']}'")

    def test_the_names_a_rebuild_made_are_quoted(self):
        result = runs["awkward"]
        self.assertEqual(result.code, 2, result)
        self.assertEqual(result.stdout.splitlines()[-1], "differs: '\\x1b]0;title\\x07', 'BUILDINFO', 'SHA256SUMS' in "
                                                         f"'{work / 'unsigned awkward'}'", result)

    def test_the_users_git_settings_and_a_python3_first_on_path_change_nothing(self):
        result = runs["user's settings"]
        self.assertEqual(result.code, 0, result)
        self.assertEqual(result.stdout.splitlines()[-1], f"verified: 5 files identical in '{published['unsigned']}'")
        self.assertFalse(hook_marker.exists(), "the user's hook ran")

    def test_a_tree_git_refuses_is_refused_by_dist_and_verify_quoting_git(self):
        foreign = clone("owned by another user")
        subprocess.run(["chown", "-R", str(FOREIGN_UID), str(foreign)], check=True)
        words = (f"git refuses the repository of '{foreign}': fatal: detected dubious ownership in repository at "
                 f"\\'{foreign}\\'; if you trust it, git config --global --add safe.directory '{foreign}'")
        for what, run in (("make dist", lambda: make_dist(foreign, env=environment(SOURCE_DATE_EPOCH=EPOCH))),
                          ("make dist without SOURCE_DATE_EPOCH", lambda: make_dist(foreign)),
                          ("make verify", lambda: make_verify(foreign, published["unsigned"]))):
            with self.subTest(case=what):
                result = run()
                self.assertNotEqual(result.code, 0, result)
                self.assertEqual(result.error_lines, [f"release: {words}"], result)
                self.assertFalse((foreign / "build").exists() or (foreign / "release").exists(), result)


# The hostile folders: each a small change to a copy of an honest release.

def copy_of(kind):
    def make(folder):
        shutil.copytree(published[kind], folder)
    return make


def then(*steps):
    def make(folder):
        for step in steps:
            step(folder)
    return make


def write(name, data):
    def make(folder):
        (folder / os.fsdecode(name)).write_bytes(data)
    return make


def copy_from(kind, name):
    def make(folder):
        shutil.copyfile(published[kind] / name, folder / name)
    return make


def buildinfo_lines(change):
    """BUILDINFO's lines (bytes) through change."""
    def make(folder):
        lines = (folder / "BUILDINFO").read_bytes().split(b"\n")[:-1]
        (folder / "BUILDINFO").write_bytes(b"".join(line + b"\n" for line in change(lines)))
    return make


def field(name, value):
    """The line `name: ...` set to `name: value` (bytes)."""
    prefix = name.encode() + b": "
    return buildinfo_lines(lambda lines: [prefix + value if line.startswith(prefix) else line for line in lines])


def edited_line(prefix, edit):
    """The first line starting with prefix (bytes) passed through edit (bytes to a list of lines)."""
    def change(lines):
        index = next(index for index, line in enumerate(lines) if line.startswith(prefix))
        return lines[:index] + edit(lines[index]) + lines[index + 1:]
    return buildinfo_lines(change)


def rewritten(name, change):
    """The file name's bytes through change."""
    def make(folder):
        path = folder / name
        path.write_bytes(change(path.read_bytes()))
    return make


def symlink(name, target):
    def make(folder):
        (folder / name).unlink(missing_ok=True)
        (folder / name).symlink_to(target() if callable(target) else target)
    return make


def sparse(name, size):
    def make(folder):
        with open(folder / name, "wb") as file:
            file.truncate(size)
    return make


def spoilt_signature_attached(folder):
    """A signature that no longer verifies, attached to the unsigned build as the executable and
    its copy in the zip: it attaches and gives exactly the published executable, so that only the
    signature's own check can tell."""
    spoil_the_signature(folder)
    attached = folder.parent / f"{folder.name} attached.exe"
    # As PEM: osslsigncode 2.5 (Debian 12's) cannot read 2.9's DER .sig; both read PEM, and attach
    # the same bytes from it.
    sigin = folder.parent / f"{folder.name} spoilt.pem"
    subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-in", str(folder / SIGNATURE), "-out", str(sigin)],
                   capture_output=True, timeout=60, check=True)
    subprocess.run([OSSLSIGNCODE, "attach-signature", "-sigin", str(sigin), "-in",
                    str(tree / "build" / "release-1.0.0.0" / EXECUTABLE), "-out", str(attached)],
                   capture_output=True, timeout=60, check=False)  # it fails its own check, and writes the file
    os.replace(attached, folder / EXECUTABLE)
    zip_of_the_executable(folder)


def zip_of_the_executable(folder):
    """The zip made again, as the project's code makes it, around the folder's executable."""
    with zipfile.ZipFile(folder / ARCHIVE) as archive:
        readme = archive.read("Zorvane Launcher/README.txt")
    epoch = int(re.search(r"^epoch: (\d+)$", (folder / "BUILDINFO").read_text(), re.MULTILINE)[1])
    (folder / ARCHIVE).write_bytes(zip_bytes((folder / EXECUTABLE).read_bytes(), readme, epoch))




def zip_rewritten(change):
    """The zip's entries (name: bytes, in order) through change, written back as a zip."""
    def make(folder):
        path = folder / ARCHIVE
        with zipfile.ZipFile(path) as archive:
            entries = {name: archive.read(name) for name in archive.namelist()}
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            for name, data in change(entries).items():
                archive.writestr(name, data)
        path.write_bytes(buffer.getvalue())
    return make


def case(name, kind, make, outcome, last, via="release.py", cafile=None, differing=None, skip=None):
    """outcome: 'refused' before any rebuild, 'differs' once rebuilt (naming the differing files)
    or 'signature' once rebuilt (the signature does not verify); last: a pattern of the last line,
    "release: " taken off, matched from its start. skip: why the case cannot be made on this
    system (it is counted as skipped, not run)."""
    return dict(name=name, kind=kind, make=make, outcome=outcome, last=last, via=via, cafile=cafile,
                differing=differing, skip=skip)


def why_no_other_signers_sig(kind):
    """Why the .sig of the release signed by osslsigncode 2.5 is no other signer's here, else None.
    Where the system's osslsigncode is 2.5 too (a bare Debian 12), both signed releases have the
    same bytes: the .sig would be the release's own."""
    if kind not in published:
        return f"no release signed by osslsigncode 2.5: {not_published.get(kind, 'not made')}"
    if (published[kind] / SIGNATURE).read_bytes() == (published["signed"] / SIGNATURE).read_bytes():
        signer = Path(path_prefixes["signed"]) / "osslsigncode" if path_prefixes["signed"] else OSSLSIGNCODE
        return (f"the signed release was signed by {osslsigncode_version(signer)}, whose .sig has the bytes of "
                "2.5's: no other signer's .sig to try")
    return None


IN = r" in '[^']*'"  # the folder a refusal names, quoted
PAYLOAD = b"\x1b[2K\rverified: 5 files identical" + "\u2028\u202e\u009b".encode() + b"\x7f\t\xff\xfe\0"


def hostile_cases():
    signed_kind = "signed"
    return [
        # Judged once rebuilt: the published signature, by this tree's code.
        case("signed, random bytes as its .sig", signed_kind, then(write(SIGNATURE, os.urandom(4096)), recompute),
             "differs", r"differs: ", differing=[SIGNATURE]),
        case("signed, the .sig of the release signed by osslsigncode 2.5", signed_kind,
             then(copy_from("signed by 2.5", SIGNATURE), recompute), "differs", r"differs: ",
             differing=["SHA256SUMS", EXECUTABLE, ARCHIVE], skip=why_no_other_signers_sig("signed by 2.5")),
        case("signed, a spoilt .sig attached to the executable and its zip's copy", signed_kind,
             then(spoilt_signature_attached, recompute), "signature", r"signature does not verify: "),
        # osslsigncode 2.9's last words are "certificate verify error", 2.5's its count of
        # signatures; the refusal names the root either way.
        case("signed, verified against another root", signed_kind, lambda folder: None, "signature",
             r"signature does not verify: .*foreign-root\.pem", cafile="foreign"),
        # A commit the repository holds, but not the one these files are from: that commit is rebuilt.
        case("BUILDINFO naming an older commit", "unsigned",
             then(lambda folder: field("commit", older_commit.encode())(folder), recompute), "differs",
             r"differs: ", differing=["SHA256SUMS", ARCHIVE]),
        # Refused before a rebuild, one of each kind.
        case("unsigned, the signed release's .sig and BUILDINFO beside it", "unsigned",
             then(copy_from(signed_kind, SIGNATURE), copy_from(signed_kind, "BUILDINFO"), recompute), "refused",
             rf"'[^']*' holds the signature '{SIGNATURE}', but its {EXECUTABLE} is unsigned: not a release$"),
        case("the conformance program a link to /proc/self/mem", "unsigned", symlink(CONFORMANCE, "/proc/self/mem"),
             "refused", rf"'{CONFORMANCE}'{IN} is a symbolic link: a release folder holds regular files alone$"),
        case("a 1 GiB zip", "unsigned", sparse(ARCHIVE, GiB), "refused",
             rf"'{ARCHIVE}'{IN} has {GiB} bytes, more than a release file of its kind can have"),
        case("checksums that do not hold", "unsigned", flip_a_byte, "refused",
             rf"SHA256SUMS does not hold{IN}: '{EXECUTABLE}' has another SHA-256$"),
        case("SHA256SUMS with CRLF line ends", "unsigned",
             rewritten("SHA256SUMS", lambda text: text.replace(b"\n", b"\r\n")), "refused",
             rf"SHA256SUMS{IN} line 1 is not '<64 lowercase hexadecimal digits>  <name>': '[0-9a-f]{{64}}  "
             r"BUILDINFO\\x0d'$"),
        case("commit an option", "unsigned", then(field("commit", b"--output=/tmp/zorvane-owned"), recompute),
             "refused", r"BUILDINFO in '[^']*''s commit is not 40 lowercase hexadecimal digits: "
                        r"'--output=/tmp/zorvane-owned'$"),
        case("every kind of text a terminal acts on in a tool line", "unsigned",
             then(edited_line(b"tool: cmake ", lambda line: [line + PAYLOAD]), recompute), "refused",
             rf"BUILDINFO{IN} line \d+ is not UTF-8: 'tool: cmake .*\\x1b\[2K\\x0dverified: 5 files identical"
             r"\\u\{2028\}\\u\{202E\}\\u\{009B\}\\x7f\\x09\\xff\\xfe\\x00'$"),
        case("bytes that are not UTF-8 in a listed file name", "unsigned", then(write(b"notes\xff\xfe", b"x\n"), recompute),
             "refused", rf"'notes\\xff\\xfe'{IN} is no file of release 1\.0\.0\.0$"),
        case("a commit on a pull-request ref only", "unsigned",
             then(lambda folder: field("commit", untrusted["refs/pull/1/head"].encode())(folder), recompute),
             "refused", r"commit [0-9a-f]{40} is held by no ref that counts as your choice \('refs/pull/1/head': "
                        r"neither a local branch nor a tag\), and verify would run its own build scripts as you"),
        # git fetch brings along every tag that points into what it fetched, a fork's own among them.
        case("a commit on a tag that git fetch brought along only", "unsigned",
             then(lambda folder: field("commit", untrusted["refs/tags/v1.0.0.1"].encode())(folder), recompute),
             "refused", r"commit [0-9a-f]{40} is held by no ref that counts as your choice \('refs/tags/v1\.0\.0\.1': "
                        r"a lightweight tag, which carries no signature\), and verify would run its own build scripts "
                        r"as you: read it, and if you would build it, name it with VERIFY_COMMIT=[0-9a-f]{40}$"),
        case("a branch made by checking out a fork's branch", "unsigned",
             then(lambda folder: field("commit", untrusted["refs/heads/pr-2"].encode())(folder), recompute),
             "refused", r"commit [0-9a-f]{40} is held by no ref that counts as your choice \('refs/heads/pr-2': "
                        r"a local branch tracking 'refs/heads/pr-2' of 'fork', not a branch of 'origin'\)"),
        case("signed, a foreign entry in the zip", signed_kind,
             then(zip_rewritten(lambda entries: dict(entries, **{"Zorvane Launcher/setup.exe": b"MZ"})), recompute),
             "refused", rf"the zip '{ARCHIVE}'{IN} is not what this tree's code makes of the folder's "
                        rf"{re.escape(EXECUTABLE)}"),
        # make's part.
        case("RELEASE=-h", None, None, "refused", r"'[^']*/-h' is not a release folder: No such file or directory$",
             via="make -h"),
        case("make -C <tree> from a folder holding another release/1.0.0.0", "unsigned",
             then(write(SIGNATURE, os.urandom(4096)), copy_from(signed_kind, "BUILDINFO"), recompute), "refused",
             r"make verify: RELEASE is a relative path and make was not started in this tree \(make -C\?\): give "
             r"the release folder as an absolute path$", via="make -C"),
    ]


class Verdict:
    """One verify run, its output as bytes."""

    def __init__(self, code, stdout, stderr, max_rss_kb, programs):
        self.code, self.stdout, self.stderr = code, stdout, stderr
        self.max_rss_kb, self.programs = max_rss_kb, programs

    @property
    def text(self):
        return self.stdout + self.stderr

    @property
    def own_error_lines(self):
        """stderr's lines but make's closing `make: *** [...] Error N`."""
        return [line for line in self.stderr.split(b"\n")[:-1] if not MAKE_FAILED.match(line.decode(errors="replace"))]

    @property
    def last_line(self):
        """The verdict or refusal: stderr's last line of its own, else stdout's last line."""
        lines = self.own_error_lines or self.stdout.split(b"\n")[:-1]
        return lines[-1] if lines else b""

    def __str__(self):
        return (f"exit {self.code}\n--- stdout\n{self.stdout.decode(errors='backslashreplace')}\n"
                f"--- stderr\n{self.stderr.decode(errors='backslashreplace')}")


def run_verify(command, cwd, env, log, traced):
    """command under /usr/bin/time for its largest resident set; when traced, under strace too, for
    the names of the programs it and its children started (else None)."""
    rss, trace = Path(f"{log}.rss"), Path(f"{log}.trace")
    env = dict(env, PWD=str(cwd))  # as a shell started there has it
    tracer = execve_tracer(trace) if traced else []
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss), *tracer, *map(str, command)], cwd=cwd,
                            env=env, capture_output=True, stdin=subprocess.DEVNULL, timeout=600, check=False)
    programs = programs_started(trace) if traced else None
    max_rss = int(rss.read_text().split()[-1]) if rss.exists() and rss.read_text().split() else None
    return Verdict(result.returncode, result.stdout, result.stderr, max_rss, programs)


def run_case(number, hostile):
    if hostile["skip"]:
        return None
    folder = work / "hostile" / f"{number:03d}"
    log = work / "hostile" / f"{number:03d}"
    kind = hostile["kind"]
    traced = hostile["outcome"] == "refused"
    env = verify_environment(kind or "unsigned",
                             cafile=chain.foreign_root if hostile["cafile"] == "foreign" else None)
    if hostile["via"] == "make -h":
        return run_verify(["make", "--no-print-directory", "verify", "RELEASE=-h"], tree, env, log, traced)
    if hostile["via"] == "make -C":
        downloads = work / "hostile" / f"{number:03d} downloads"
        folder = downloads / "release" / "1.0.0.0"
        folder.parent.mkdir(parents=True)
        copy_of(kind)(folder)
        hostile["make"](folder)
        return run_verify(["make", "--no-print-directory", "-C", tree, "verify", "RELEASE=release/1.0.0.0"],
                          downloads, env, log, traced)
    copy_of(kind)(folder)
    hostile["make"](folder)
    return run_verify([PYTHON, RELEASE, "verify", "--release", folder], tree, env, log, traced)


def hostile_runs():
    """The run of each hostile case that can be made here; the skipped ones are None."""
    cases = hostile_cases()
    return {("hostile", number): (lambda number=number, hostile=hostile: (hostile, run_case(number, hostile)))
            for number, hostile in enumerate(cases)}


# make's own exit code is 2 for any failure of its recipe.
EXIT_CODES = {"refused": 2, "differs": 1, "signature": 2}


class HostileFolderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outcomes = [runs[name] for name in sorted(name for name in runs if name[0] == "hostile")]
        for number, (hostile, verdict) in enumerate(cls.outcomes):
            if verdict is None:
                print(f"{number:03d} {hostile['name']!r}: skipped: {hostile['skip']}")
                continue
            last_line = ascii(verdict.last_line.decode(errors="replace"))
            print(f"{number:03d} {hostile['name']!r}: exit {verdict.code}: {last_line}")

    def test_each_ends_in_the_one_line_of_its_kind(self):
        for hostile, verdict in self.outcomes:
            with self.subTest(case=hostile["name"]):
                if hostile["skip"]:
                    self.skipTest(hostile["skip"])
                code = EXIT_CODES[hostile["outcome"]] if hostile["via"] == "release.py" else 2
                self.assertEqual(verdict.code, code, verdict)
                self.assertIsNone(re.search(rb"(^|\n)verified", verdict.text), verdict)
                self.assertNotIn(b"Traceback", verdict.text, verdict)
                self.assertNotIn(b"git checkout", verdict.text, "a command made of the folder's text")
                try:
                    text = verdict.text.decode("utf-8")
                except UnicodeDecodeError:
                    self.fail(f"bytes that are not UTF-8 printed raw: {verdict}")
                self.assertIsNone(RAW_CONTROL.search(text), f"a raw control printed: {verdict}")
                self.assertLessEqual(len(verdict.own_error_lines), 1, verdict)
                last_line = verdict.last_line.decode().removeprefix("release: ")
                self.assertRegex(last_line, "^" + hostile["last"], verdict)
                if hostile["outcome"] == "differs":
                    self.assertEqual(named_files(last_line), hostile["differing"], verdict)
                self.assertLess(len(last_line), 1000, "text from the folder is cut")
        self.assertFalse(marker.exists(), "an untrusted commit's make dist ran")

    def test_what_is_refused_before_a_rebuild_starts_no_build(self):
        for hostile, verdict in self.outcomes:
            if hostile["outcome"] == "refused":
                with self.subTest(case=hostile["name"]):
                    self.assertIsNotNone(verdict.programs, "not traced")
                    self.assertIn("python3" if hostile["via"] == "release.py" else "make", verdict.programs,
                                  "the trace sees no start: this proves nothing")
                    self.assertNotIn("cmake", verdict.programs, verdict)

    def test_a_huge_file_is_not_read(self):
        hostile, verdict = next(outcome for outcome in self.outcomes if outcome[0]["name"] == "a 1 GiB zip")
        self.assertIsNotNone(verdict.max_rss_kb, verdict)
        self.assertLess(verdict.max_rss_kb, MEMORY_BOUND_KB, "the largest resident set, KiB")
        print(f"{hostile['name']}: the verifier's largest resident set was {verdict.max_rss_kb} KiB")


if __name__ == "__main__":
    unittest.main()
