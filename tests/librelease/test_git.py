"""git and what verify reads with it, on small repositories made here:
- a tree without .git, one git refuses, and one it takes, its path taken whole;
- none of the user's git settings, nor the repository's own configuration, attributes, sparse
  patterns, filters or hooks, reaching the repository the rebuild checks out;
- which commits verify takes: a branch of the user's, a tag git verify-tag accepts with the user's
  keyring and signature settings, or VERIFY_COMMIT; any other refused naming each ref and why;
- the zip, byte for byte what this tree's code makes, or refused."""

import io
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import warnings
import zipfile
import zlib
from pathlib import Path

from tools.librelease import git, verify
from tools.librelease.buildinfo import BuildInfo
from tools.librelease.package import EXECUTABLE, contract_text, zip_bytes
from tools.librelease.published import Release
from tools.librelease.refusal import Refusal

README = "# Zorvane\n\n## Behaviour contract\n\nIt starts the client.\n\n## Building\n\nmake\n"
ZIP = "Zorvane-Launcher-1.0.0.0.zip"
FOREIGN_UID = 1001
PLAIN = {"PATH": os.environ["PATH"], "HOME": "/nonexistent", "GIT_CONFIG_NOSYSTEM": "1",
         "GIT_CONFIG_GLOBAL": "/dev/null"}


def git_in(folder, *arguments, env=PLAIN):
    return subprocess.run(["git", "-C", str(folder), *arguments], env={**env, "GIT_AUTHOR_DATE": "@1767225600 +0000",
                          "GIT_COMMITTER_DATE": "@1767225600 +0000"}, capture_output=True, text=True,
                          check=True).stdout.strip()


def new_repository(folder, files=None):
    """A repository at folder with one commit of files (name: text) on main; its commit."""
    folder.mkdir(parents=True)
    git_in(folder, "init", "-q", "-b", "main")
    for name, text in (files or {"README.md": README, "run.sh": "#!/bin/sh\necho run\n"}).items():
        (folder / name).write_text(text)
    git_in(folder, "add", "-A")
    git_in(folder, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first")
    return git_in(folder, "rev-parse", "HEAD")


def commit_on(folder, ref, text):
    """A commit on top of HEAD held by ref alone (no branch moves); its hash."""
    commit = git_in(folder, "-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", git_in(folder, "write-tree"),
                    "-p", "HEAD", "-m", text or "on no ref")
    if ref:  # "" for none
        git_in(folder, "update-ref", ref, commit)
    return commit


class GitTest(unittest.TestCase):
    def setUp(self):
        self.parent = Path(tempfile.mkdtemp(prefix="zorvane git "))
        self.addCleanup(shutil.rmtree, self.parent)

    def test_no_git_a_refused_git_and_a_git_work_tree_are_told_apart(self):
        plain = self.parent / "plain"
        plain.mkdir()
        self.assertIsNone(git.repository(plain, PLAIN))
        self.assertEqual(git.current_commit(plain), "none (not a git work tree)")
        broken = self.parent / "broken"
        broken.mkdir()
        (broken / ".git").write_text("gitdir: /nonexistent\n")
        foreign = self.parent / "foreign"
        commit = new_repository(foreign)
        subprocess.run(["chown", "-R", str(FOREIGN_UID), str(foreign)], check=True)
        cases = [
            (broken, "git refuses the repository of '{}': fatal: not a git repository: /nonexistent"),
            (foreign, "git refuses the repository of '{}': fatal: detected dubious ownership in repository at "
                      "\\'{}\\'; if you trust it, git config --global --add safe.directory '{}'"),
        ]
        for tree, words in cases:
            with self.subTest(tree=tree.name):
                for call in (lambda: git.repository(tree, PLAIN), lambda: git.current_commit(tree),
                             lambda: git.commit_date(tree), lambda: git.refuse_uncommitted_changes(tree)):
                    with self.assertRaises(Refusal) as raised:
                        call()
                    self.assertEqual(str(raised.exception), words.format(tree, tree, tree))
        # The user's own trust, in their global configuration, is honoured by the ownership check.
        home = self.parent / "home"
        home.mkdir()
        (home / ".gitconfig").write_text(f"[safe]\n\tdirectory = {foreign}\n")
        found = git.repository(foreign, dict(PLAIN, HOME=str(home), GIT_CONFIG_GLOBAL=str(home / ".gitconfig")))
        self.assertEqual(found.text("rev-parse", "HEAD").strip(), commit)

    def test_the_users_git_settings_reach_no_git_this_code_runs(self):
        # A tree whose path ends in a blank: git's answers are taken whole.
        tree = self.parent / "tree "
        commit = new_repository(tree, {"README.md": README, "run.sh": "#!/bin/sh\necho run\n",
                                       ".gitattributes": "*.sh filter=mark\n"})
        git_in(tree, "sparse-checkout", "set", "--no-cone", "/README.md")
        other = self.parent / "other"
        other_commit = new_repository(other, {"README.md": "other\n"})
        marker = self.parent / "marker"
        hooks = self.parent / "hooks"
        hooks.mkdir()
        (hooks / "post-checkout").write_text(f"#!/bin/sh\ntouch '{marker}-hook'\n")
        (hooks / "post-checkout").chmod(0o755)
        home = self.parent / "home"
        home.mkdir()
        (home / ".gitconfig").write_text(f"[core]\n\tautocrlf = true\n\thooksPath = {hooks}\n"
                                         f"[filter \"mark\"]\n\tsmudge = touch '{marker}-global'; cat\n")
        # The repository's own configuration: a filter driver of the user's, and a hook of its own;
        # its own attributes, sparse patterns, and a filter included for work trees alone.
        git_in(tree, "config", "core.autocrlf", "true")
        (self.parent / "attributes").write_text("* text eol=crlf\n")
        git_in(tree, "config", "core.attributesFile", str(self.parent / "attributes"))
        git_in(tree, "config", "filter.mark.smudge", f"touch '{marker}-local'; cat")
        git_in(tree, "config", "filter.mark.process", f"touch '{marker}-process'")
        (tree / ".git" / "info" / "attributes").write_text("* text eol=crlf\n")
        (self.parent / "for work trees").write_text(f"[filter \"mark\"]\n\tsmudge = touch '{marker}-included'; cat\n")
        git_in(tree, "config", "includeIf.gitdir:**/worktrees/**.path", str(self.parent / "for work trees"))
        shutil.copy(hooks / "post-checkout", tree / ".git" / "hooks" / "post-checkout")
        user = {"PATH": os.environ["PATH"], "HOME": str(home), "GIT_DIR": str(other / ".git"),
                "GIT_WORK_TREE": str(other), "GIT_CONFIG_PARAMETERS": "'core.autocrlf'='true'",
                "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "core.hooksPath", "GIT_CONFIG_VALUE_0": str(hooks)}
        found = git.repository(tree, user)
        self.assertEqual(found.root, str(tree))
        self.assertEqual(found.text("rev-parse", "HEAD").strip(), commit)
        self.assertNotEqual(commit, other_commit)
        (self.parent / "build").mkdir()
        release = Release("/downloads/r", {}, BuildInfo(commit, "1.0.0.0", 1767225600, ()))
        with git.fresh_tree(found, commit, self.parent / "build") as checked_out:
            self.assertEqual(sorted(path.name for path in checked_out.iterdir()),
                             [".git", ".gitattributes", "README.md", "run.sh"])
            self.assertEqual((checked_out / "run.sh").read_bytes(), b"#!/bin/sh\necho run\n")
            self.assertEqual((checked_out / "README.md").read_bytes(), README.encode())
            # The commit's own git calls, as the rebuild starts them, read none of the user's settings either.
            rebuild = verify.rebuild_environment(user, release, None, None, found.isolation)
            for arguments in (["checkout", "-q", "--detach"], ["status", "--porcelain"], ["rev-parse", "HEAD"]):
                ran = subprocess.run(["git", "-C", str(checked_out), *arguments], env=rebuild, capture_output=True,
                                     text=True, check=False)
                self.assertEqual((ran.returncode, ran.stdout), (0, commit + "\n" if arguments[0] == "rev-parse" else ""),
                                 ran)
        self.assertEqual(sorted(path.name for path in self.parent.glob("marker*")), [])
        self.assertEqual(os.listdir(self.parent / "build"), [])
        self.assertEqual(git_in(tree, "worktree", "list", "--porcelain").count("worktree "), 1, "a work tree registered")

    def test_a_failed_checkout_quotes_git(self):
        tree = self.parent / "tree"
        new_repository(tree)
        (self.parent / "build").mkdir()
        found = git.repository(tree, PLAIN)
        with self.assertRaises(Refusal) as raised:
            with git.fresh_tree(found, "f" * 40, self.parent / "build"):
                pass
        self.assertIn(f"git cannot check out commit {'f' * 40} for the rebuild: ", str(raised.exception))
        self.assertEqual(os.listdir(self.parent / "build"), [])


def new_key(folder, user_id):
    """A keyring at folder holding one new signing key for user_id; its fingerprint."""
    folder.mkdir(mode=0o700)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", user_id, "ed25519", "sign", "never"],
                   env={**PLAIN, "GNUPGHOME": str(folder)}, capture_output=True, check=True)
    listed = subprocess.run(["gpg", "--with-colons", "--list-keys"], env={**PLAIN, "GNUPGHOME": str(folder)},
                            capture_output=True, text=True, check=True).stdout
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


RELEASES = "Zorvane Releases <releases@zorvane.test>"


class ChosenCommitTest(unittest.TestCase):
    """Each commit is held by one ref alone, made as the user would meet it: a branch of their own,
    one made to look at a pull request, a tag fetched along with a fork's branch, a signed tag."""

    @classmethod
    def setUpClass(cls):
        cls.parent = Path(tempfile.mkdtemp(prefix="zorvane trust "))
        cls.tree = cls.parent / "tree"
        cls.on_main = new_repository(cls.tree)
        cls.fingerprint = new_key(cls.parent / "keyring", RELEASES)
        new_key(cls.parent / "stranger", "Someone Else <someone@fork.test>")
        refs = ("refs/heads/mine", "refs/heads/tracking-origin", "refs/heads/pr-2", "refs/heads/patch-7",
                "refs/heads/origin-pull", "refs/tags/light", "refs/pull/1/head", "refs/remotes/origin/topic", "")
        cls.commits = {ref: commit_on(cls.tree, ref, ref) for ref in refs}
        for branch, remote, merge in (("tracking-origin", "origin", "refs/heads/topic"), ("pr-2", "fork", "refs/heads/pr-2"),
                                      ("patch-7", "forge", "refs/pull/7/head"), ("origin-pull", "origin", "refs/pull/8/head")):
            git_in(cls.tree, "config", f"branch.{branch}.remote", remote)
            git_in(cls.tree, "config", f"branch.{branch}.merge", merge)
        ssh_key = cls.parent / "ssh key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "releases", "-f", str(ssh_key)],
                       capture_output=True, check=True)
        cls.signers = cls.parent / "allowed signers"
        cls.signers.write_text(f"releases@zorvane.test {(cls.parent / 'ssh key.pub').read_text()}")
        keyring, stranger = cls.parent / "keyring", cls.parent / "stranger"
        tags = {"unsigned": ([], ["-a"], keyring), "signed": ([], ["-s", "-u", RELEASES], keyring),
                "stranger": ([], ["-s", "-u", "someone@fork.test"], stranger),
                "ssh": (["-c", "gpg.format=ssh", "-c", f"user.signingKey={ssh_key}"], ["-s"], keyring)}
        for name, (settings, options, signer_keyring) in tags.items():
            cls.commits[f"refs/tags/{name}"] = commit = commit_on(cls.tree, "", name)
            subprocess.run(["git", "-C", str(cls.tree), *settings, "-c", "user.name=t", "-c",
                            "user.email=releases@zorvane.test", "tag", *options, "-m", name, name, commit],
                           env={**PLAIN, "GNUPGHOME": str(signer_keyring)}, capture_output=True, check=True)
        # The user's own settings, read for git verify-tag alone: their keyring and their SSH signers.
        home = cls.parent / "home"
        home.mkdir()
        (home / ".gitconfig").write_text(f"[gpg \"ssh\"]\n\tallowedSignersFile = {cls.signers}\n")
        cls.user = {**PLAIN, "HOME": str(home), "GIT_CONFIG_GLOBAL": str(home / ".gitconfig"),
                    "GNUPGHOME": str(cls.parent / "keyring")}
        cls.found = git.repository(cls.tree, cls.user)

    @classmethod
    def tearDownClass(cls):
        for keyring in ("keyring", "stranger"):  # the agents that gpg started for them
            subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**PLAIN, "GNUPGHOME": str(cls.parent / keyring)},
                           capture_output=True, check=False)
        shutil.rmtree(cls.parent)

    def test_a_branch_of_the_users_a_tag_git_verify_tag_accepts_or_verify_commit_chooses_it(self):
        keyring = f"the keyring in '{self.parent / 'keyring'}' and the allowed signers '{self.signers}'"
        settings = f"(your settings: gpg.ssh.allowedSignersFile='{self.signers}')"
        cases = [
            ("on a branch of the user's (and tags)", self.on_main, None,
             "on 'refs/heads/main', a local branch without an upstream"),
            ("on a branch without an upstream only", self.commits["refs/heads/mine"], None,
             "on 'refs/heads/mine', a local branch without an upstream"),
            ("on a branch tracking a branch of origin", self.commits["refs/heads/tracking-origin"], None,
             "on 'refs/heads/tracking-origin', a local branch tracking 'refs/heads/topic' of 'origin'"),
            ("on a tag signed by a key in the user's keyring", self.commits["refs/tags/signed"], None,
             f"on 'refs/tags/signed', a tag whose signature git verify-tag accepts: '{RELEASES}', key "
             f"'{self.fingerprint}', checked with {keyring} {settings}"),
            ("on a tag signed by an SSH key the user allows", self.commits["refs/tags/ssh"], None,
             "on 'refs/tags/ssh', a tag whose signature git verify-tag accepts: Good \"git\" signature for "
             "releases@zorvane.test with ED25519 key SHA256:"),
            ("on a pull-request ref, named", self.commits["refs/pull/1/head"], self.commits["refs/pull/1/head"],
             "named by VERIFY_COMMIT ('refs/pull/1/head' hold it)"),
            ("on no ref, named", self.commits[""], self.commits[""], "named by VERIFY_COMMIT (no ref holds it)"),
        ]
        for what, commit, named, words in cases:
            with self.subTest(case=what):
                self.assertIn(words, verify.chosen_commit(self.found, commit, named))

    def test_any_other_commit_is_refused_naming_each_ref_and_why(self):
        keyring = f"the keyring in '{self.parent / 'keyring'}' and the allowed signers '{self.signers}'"
        cases = [
            ("a branch made by checking out a fork's branch", "refs/heads/pr-2",
             "'refs/heads/pr-2': a local branch tracking 'refs/heads/pr-2' of 'fork', not a branch of 'origin'"),
            ("a branch fetched from a pull-request ref", "refs/heads/patch-7",
             "'refs/heads/patch-7': a local branch tracking 'refs/pull/7/head' of 'forge', not a branch of 'origin'"),
            ("a branch of origin tracking a pull-request ref", "refs/heads/origin-pull",
             "'refs/heads/origin-pull': a local branch tracking 'refs/pull/8/head' of 'origin', not a branch of "
             "'origin'"),
            ("a lightweight tag, as git fetch brings along", "refs/tags/light",
             "'refs/tags/light': a lightweight tag, which carries no signature"),
            ("an annotated tag without a signature", "refs/tags/unsigned", "'refs/tags/unsigned': a tag without a signature"),
            ("a tag signed by a key not in the user's keyring", "refs/tags/stranger",
             "'refs/tags/stranger': signed by key '"),
            ("a pull-request ref", "refs/pull/1/head", "'refs/pull/1/head': neither a local branch nor a tag"),
            ("a remote-tracking branch", "refs/remotes/origin/topic", "'refs/remotes/origin/topic': a remote-tracking branch"),
        ]
        for what, ref, words in cases:
            with self.subTest(case=what):
                commit = self.commits[ref]
                with self.assertRaises(Refusal) as raised:
                    verify.chosen_commit(self.found, commit, None)
                self.assertEqual(str(raised.exception),
                                 f"commit {commit} is held by no ref that counts as your choice ({words}"
                                 + str(raised.exception).partition(words)[2])
                self.assertTrue(str(raised.exception).endswith(
                    f"), and verify would run its own build scripts as you: read it, and if you would build it, name "
                    f"it with VERIFY_COMMIT={commit}"), raised.exception)
        with self.assertRaises(Refusal) as raised:
            verify.chosen_commit(self.found, self.commits["refs/tags/stranger"], None)
        self.assertIn(f", which is not in {keyring})", str(raised.exception))
        nowhere, pull = self.commits[""], self.commits["refs/pull/1/head"]
        cases = [
            ("on no ref", nowhere, None, f"commit {nowhere} is held by no ref, and verify would run"),
            ("another commit named", nowhere, pull, f"VERIFY_COMMIT is '{pull}', but BUILDINFO names commit {nowhere}"),
            ("a commit the repository lacks", "e" * 40, None,
             f"commit {'e' * 40}, which this repository does not hold: fetch the project's tags and branches from "
             "the project's own repository (git fetch --tags <its URL>), never a commit by its hash"),
        ]
        for what, commit, named, words in cases:
            with self.subTest(case=what):
                with self.assertRaises(Refusal) as raised:
                    verify.chosen_commit(self.found, commit, named)
                self.assertIn(words, str(raised.exception))

class ZipTest(unittest.TestCase):
    """The folder's zip is judged by this tree's code alone, byte for byte, before anything runs."""

    @classmethod
    def setUpClass(cls):
        cls.parent = Path(tempfile.mkdtemp(prefix="zorvane zip "))
        cls.tree = cls.parent / "tree"
        cls.commit = new_repository(cls.tree)
        cls.found = git.repository(cls.tree, PLAIN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.parent)

    def test_the_zip_is_what_this_trees_code_makes_or_refused(self):
        executable = b"MZ the launcher"
        readme = contract_text(self.tree)
        honest = zip_bytes(executable, readme, EPOCH)
        launcher = f"Zorvane Launcher/{EXECUTABLE}"
        refused = "is not what this tree's code makes of the folder's Zorvane Launcher.exe, a README.txt and the " \
                  "release time (from byte "
        cases = [
            ("honest", honest, None),
            ("another README.txt, as an older commit's code made it", zip_bytes(executable, b"other\r\n", EPOCH),
             f"the zip is not counted: this tree's code makes another README.txt of commit {self.commit}'s README.md"),
            ("another executable inside", zip_bytes(b"MZ /bin/true", readme, EPOCH), refused),
            ("a foreign entry", with_entry(honest, "Zorvane Launcher/run.bat", b"x"), refused),
            ("an entry twice", with_entry(honest, "Zorvane Launcher/README.txt", b"x"), refused),
            ("an entry missing", zip_of({"Zorvane Launcher/": b"", launcher: executable}), refused),
            ("bytes hidden in the folder entry", zip_of({"Zorvane Launcher/": b"hidden", "Zorvane Launcher/README.txt":
                                                        readme, launcher: executable}), refused),
            ("a program as README.txt that names itself the launcher (a Unicode Path extra field)",
             unicode_path_zip(executable, launcher), refused),
            ("a local name that is not the central one",
             honest.replace(b"Zorvane Launcher/README.txt", b"Zorvane Launcher/README.exe", 1), refused),
            ("bytes before the first entry", b"MZ" * 64 + honest, refused),
            ("bytes after the end", honest + b"\0", refused),
            ("the same entries deflated", zip_of({"Zorvane Launcher/": b"", "Zorvane Launcher/README.txt": readme,
                                                  launcher: executable}, zipfile.ZIP_DEFLATED), refused),
            ("an entry marked encrypted", honest.replace(b"PK\x03\x04\x14\x00\x00", b"PK\x03\x04\x14\x00\x01"), refused),
            ("no zip", b"PK not a zip", refused),
            ("a local header whose size runs past the end", honest[:60] + b"\xff\xff\xff\x7f" + honest[64:], refused),
        ]
        for what, data, words in cases:
            with self.subTest(case=what):
                release = Release("/downloads/r", {EXECUTABLE: executable, ZIP: data},
                                  BuildInfo(self.commit, "1.0.0.0", EPOCH, ()))
                try:
                    outcome = verify.judge_zip(release, self.found)
                except Refusal as refusal:
                    outcome = str(refusal)
                if words is None:
                    self.assertIsNone(outcome)
                else:
                    self.assertIn(words, outcome)
                    self.assertNotIn("\n", outcome)


EPOCH = 1767225600


def unicode_path_zip(executable, launcher):
    """The release's entries, with README.txt holding another program and an Info-ZIP Unicode Path
    extra field that names it the launcher: unzip extracts it as the launcher."""
    readme = "Zorvane Launcher/README.txt"
    extra = struct.pack("<BI", 1, zlib.crc32(readme.encode())) + launcher.encode()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("Zorvane Launcher/", b"")
        info = zipfile.ZipInfo(readme)
        info.extra = struct.pack("<HH", 0x7075, len(extra)) + extra
        archive.writestr(info, b"MZ another program")
        archive.writestr(launcher, executable)
    return buffer.getvalue()


def zip_of(entries, compression=zipfile.ZIP_STORED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, content in entries.items():
            archive.writestr(name, content)
    return buffer.getvalue()


def with_entry(data, name, content):
    """The zip data with one more entry (a name twice, when asked)."""
    buffer = io.BytesIO(data)
    with warnings.catch_warnings(), zipfile.ZipFile(buffer, "a") as archive:
        warnings.simplefilter("ignore")
        archive.writestr(name, content)
    return buffer.getvalue()


if __name__ == "__main__":
    unittest.main()
