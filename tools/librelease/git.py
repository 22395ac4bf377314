"""The tree's git facts: the commit, uncommitted changes, the commit date, whether the repository
holds a commit, and a temporary work tree at one."""

import contextlib
import shutil
import tempfile
from pathlib import Path

from .refusal import Refusal
from .run import run


def git(root, *arguments):
    """git's stdout as text, or None when git fails or is missing."""
    try:
        result = run(["git", "-C", root, *arguments], "git")
    except Refusal:
        return None
    return result.stdout.decode(errors="replace") if result.code == 0 else None


def in_work_tree(root):
    """True when root is the top of a git work tree (a copy inside another repository's folder
    is not)."""
    top = git(root, "rev-parse", "--show-toplevel")
    return top is not None and Path(top.strip()).resolve() == Path(root).resolve()


def current_commit(root):
    commit = git(root, "rev-parse", "HEAD") if in_work_tree(root) else None
    return commit.strip() if commit else "none (not a git work tree)"


def refuse_uncommitted_changes(root):
    if not in_work_tree(root):
        return  # nothing to compare with; such a tree needs SOURCE_DATE_EPOCH instead
    status = git(root, "status", "--porcelain", "--untracked-files=no")
    if status is None:
        raise Refusal("git status failed in this tree")
    changed = [line[3:] for line in status.splitlines() if line.strip()]
    if changed:
        more = f" and {len(changed) - 1} more" if len(changed) > 1 else ""
        raise Refusal(f"the working tree has uncommitted changes to tracked files ({changed[0]}{more}): "
                      "commit or stash them first, a release is built from a commit")


def commit_date(root):
    """The last commit's date in seconds, as git gives it (text), or None."""
    if not in_work_tree(root):
        return None
    date = git(root, "log", "-1", "--format=%ct")
    return date.strip() if date else None


def holds_commit(root, commit):
    """commit: 40 lowercase hex digits, checked before."""
    return git(root, "cat-file", "-e", f"{commit}^{{commit}}") is not None


@contextlib.contextmanager
def temporary_work_tree(root, commit, parent):
    """A detached work tree of root's repository at commit, in a new folder under parent; removed
    with its administrative files afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="verify-", dir=parent))
    tree = folder / "tree"
    try:
        result = run(["git", "-C", root, "worktree", "add", "--quiet", "--detach", tree, commit], "git worktree")
        if result.code != 0:
            raise Refusal(f"git cannot check out commit {commit} into a temporary work tree: "
                          f"{result.text.strip().splitlines()[-1] if result.text.strip() else 'no reason given'}")
        yield tree
    finally:
        run(["git", "-C", root, "worktree", "remove", "--force", tree], "git worktree")
        shutil.rmtree(folder, ignore_errors=True)
