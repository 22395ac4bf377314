"""git, on small repositories made here: a tree without .git, one git refuses, and one it takes;
none of the user's git settings reaching what this code checks out; which commits verify takes
(a local branch or tag, or VERIFY_COMMIT); the zip judged by this tree's code."""

import io
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import warnings
import zipfile
from pathlib import Path

from tools.librelease import git, lifetime, verify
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
        tree = self.parent / "tree"
        commit = new_repository(tree, {"README.md": README, "run.sh": "#!/bin/sh\necho run\n",
                                       ".gitattributes": "*.sh filter=mark\n"})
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
        # The repository's own configuration: a filter driver of the user's, and a hook of its own.
        git_in(tree, "config", "core.autocrlf", "true")
        (self.parent / "attributes").write_text("* text eol=crlf\n")
        git_in(tree, "config", "core.attributesFile", str(self.parent / "attributes"))
        git_in(tree, "config", "filter.mark.smudge", f"touch '{marker}-local'; cat")
        git_in(tree, "config", "filter.mark.process", f"touch '{marker}-process'")
        shutil.copy(hooks / "post-checkout", tree / ".git" / "hooks" / "post-checkout")
        user = {"PATH": os.environ["PATH"], "HOME": str(home), "GIT_DIR": str(other / ".git"),
                "GIT_WORK_TREE": str(other), "GIT_CONFIG_PARAMETERS": "'core.autocrlf'='true'",
                "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "core.hooksPath", "GIT_CONFIG_VALUE_0": str(hooks)}
        found = git.repository(tree, user)
        self.assertEqual(found.text("rev-parse", "HEAD").strip(), commit)
        self.assertNotEqual(commit, other_commit)
        (self.parent / "build").mkdir()
        release = Release("/downloads/r", {}, BuildInfo(commit, "1.0.0.0", 1767225600, ()))
        with git.temporary_work_tree(found, commit, self.parent / "build") as checked_out:
            self.assertEqual((checked_out / "run.sh").read_bytes(), b"#!/bin/sh\necho run\n")
            # The commit's own git calls, as the rebuild starts them, read none of the user's settings either.
            rebuild = verify.rebuild_environment(user, release, None, None, found.isolation)
            for arguments in (["checkout", "-q", "--detach"], ["status", "--porcelain"]):
                ran = subprocess.run(["git", "-C", str(checked_out), *arguments], env=rebuild, capture_output=True,
                                     text=True, check=False)
                self.assertEqual((ran.returncode, ran.stdout), (0, ""), ran)
        self.assertEqual(sorted(path.name for path in self.parent.glob("marker*")), [])
        self.assertEqual(os.listdir(self.parent / "build"), [])
        self.assertNotIn(str(self.parent / "build"), git_in(tree, "worktree", "list"))

    def test_work_trees_are_added_and_removed_by_one_process_at_a_time(self):
        # git dies reading a work tree that another process is making or removing ("failed to
        # read .git/worktrees/tree1/commondir"): two verify runs at once take turns.
        tree = self.parent / "tree"
        commit = new_repository(tree)
        (self.parent / "build").mkdir()
        found = git.repository(tree, PLAIN)
        steps = []

        def rebuild():
            with git.temporary_work_tree(found, commit, self.parent / "build"):
                steps.append("added")
            steps.append("removed")

        with lifetime.locked(tree / ".git"):  # as another run holds it while it adds one
            other = threading.Thread(target=rebuild)
            other.start()
            other.join(0.5)
            self.assertEqual(steps, [])
        other.join(30)
        self.assertEqual(steps, ["added", "removed"])

    def test_a_failed_checkout_quotes_git(self):
        tree = self.parent / "tree"
        commit = new_repository(tree)
        (self.parent / "build").mkdir()
        found = git.repository(tree, PLAIN)
        with self.assertRaises(Refusal) as raised:
            with git.temporary_work_tree(found, "f" * 40, self.parent / "build"):
                pass
        self.assertIn(f"git cannot check out commit {'f' * 40} into a temporary work tree: fatal: invalid reference",
                      str(raised.exception))
        del commit


class ChosenCommitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.parent = Path(tempfile.mkdtemp(prefix="zorvane trust "))
        cls.tree = cls.parent / "tree"
        cls.on_main = new_repository(cls.tree)
        cls.commits = {ref: commit_on(cls.tree, ref, ref) for ref in
                       ("refs/tags/v9", "refs/heads/topic", "refs/pull/1/head", "refs/remotes/origin/topic", "")}
        cls.found = git.repository(cls.tree, PLAIN)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.parent)

    def test_a_local_branch_or_tag_or_verify_commit_chooses_it(self):
        nowhere = self.commits[""]
        pull = self.commits["refs/pull/1/head"]
        cases = [
            ("on a branch and a tag (the tag named)", self.on_main, None, "on 'refs/tags/v9' and 2 more"),
            ("on a branch only", self.commits["refs/heads/topic"], None, "on 'refs/heads/topic'"),
            ("on a tag only", self.commits["refs/tags/v9"], None, "on 'refs/tags/v9'"),
            ("on a pull-request ref, named", pull, pull,
             "named by VERIFY_COMMIT; only 'refs/pull/1/head' hold it"),
            ("on no ref, named", nowhere, nowhere, "named by VERIFY_COMMIT; no ref holds it"),
        ]
        for what, commit, named, words in cases:
            with self.subTest(case=what):
                self.assertEqual(verify.chosen_commit(self.found, commit, named), words)

    def test_any_other_commit_is_refused_saying_how_to_go_on(self):
        pull, remote, nowhere = (self.commits[ref] for ref in ("refs/pull/1/head", "refs/remotes/origin/topic", ""))
        cases = [
            ("on a pull-request ref only", pull, None,
             f"commit {pull} is on no local branch or tag of this repository (only 'refs/pull/1/head' hold it), "
             f"and verify would run its own build scripts as you: read it, and if you would build it, name it "
             f"with VERIFY_COMMIT={pull}"),
            ("on a remote-tracking branch only", remote, None, "(only 'refs/remotes/origin/topic' hold it)"),
            ("on no ref", nowhere, None, "(no ref holds it)"),
            ("another commit named", nowhere, pull,
             f"VERIFY_COMMIT is '{pull}', but BUILDINFO names commit {nowhere}"),
            ("a commit the repository lacks", "e" * 40, None,
             f"commit {'e' * 40}, which this repository does not hold: fetch the project's tags and branches from "
             "the project's own repository (git fetch --tags <its URL>), never a commit by its hash"),
        ]
        for what, commit, named, words in cases:
            with self.subTest(case=what):
                with self.assertRaises(Refusal) as raised:
                    verify.chosen_commit(self.found, commit, named)
                self.assertIn(words, str(raised.exception))

    def test_the_zip_is_judged_by_this_trees_code(self):
        executable = b"MZ the launcher"
        readme = contract_text(self.tree)
        honest = zip_bytes(executable, readme, 1767225600)
        cases = [
            ("honest", honest, None),
            ("another executable inside", zip_bytes(b"MZ /bin/true", readme, 1767225600),
             f"does not hold the folder's {EXECUTABLE}: not a release"),
            ("a foreign entry", with_entry(honest, "Zorvane Launcher/run.bat", b"x"),
             "holds 'Zorvane Launcher/run.bat', no entry of a release: a release's zip holds exactly "
             "'Zorvane Launcher/', 'Zorvane Launcher/README.txt', 'Zorvane Launcher/Zorvane Launcher.exe': "
             "not a release"),
            ("an entry twice", with_entry(honest, "Zorvane Launcher/README.txt", b"x"), "holds an entry twice"),
            ("an entry missing", zip_of({"Zorvane Launcher/": b"", f"Zorvane Launcher/{EXECUTABLE}": executable}),
             "lacks 'Zorvane Launcher/README.txt'"),
            ("no zip", b"PK not a zip", "cannot be read as a zip"),
            ("another README.txt", zip_bytes(executable, b"## Behaviour contract\r\nother\r\n", 1767225600),
             "the zip is not counted: this tree's code makes another README.txt"),
        ]
        for what, data, words in cases:
            with self.subTest(case=what):
                release = Release("/downloads/r", {EXECUTABLE: executable, ZIP: data},
                                  BuildInfo(self.on_main, "1.0.0.0", 1767225600, ()))
                try:
                    outcome = verify.judge_zip(release, self.found)
                except Refusal as refusal:
                    outcome = str(refusal)
                if words is None:
                    self.assertIsNone(outcome)
                else:
                    self.assertIn(words, outcome)


def zip_of(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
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
