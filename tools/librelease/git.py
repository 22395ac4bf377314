"""The tree's git facts: the commit, uncommitted changes, the commit date, the refs that hold a
commit, a file of a commit, and a temporary work tree at one. A tree without .git is no
repository; a tree with one that git refuses is refused, quoting git. Once git has accepted the
tree, every git this code starts, and the rebuild's, runs with none of the user's git settings:
no variable that points git elsewhere, no global or system configuration, no hook, filter driver,
fsmonitor or replacement object, and the line ends as committed."""

import contextlib
import functools
import os
import shutil
import tempfile
from pathlib import Path

from . import lifetime
from .quoting import escaped, quoted_whole
from .refusal import Refusal
from .run import run

# Settings that each replace one of the user's; the ownership check has passed before they apply.
FIXED_SETTINGS = (("core.hooksPath", "/dev/null"), ("core.autocrlf", "false"), ("core.eol", "lf"),
                  ("core.fsmonitor", "false"), ("core.attributesFile", "/dev/null"))
FILTER_COMMANDS = ("smudge", "clean", "process")


@functools.cache
def local_variables():
    """The variables that point git at another repository or change how it reads one, as this git
    lists them."""
    result = run(["git", "rev-parse", "--local-env-vars"], "git", env={"PATH": os.environ.get("PATH", "")})
    return tuple(result.stdout.decode(errors="replace").split()) if result.code == 0 else ()


def without_local_variables(environment):
    dropped = set(local_variables())
    return {name: value for name, value in environment.items()
            if name not in dropped and not name.startswith(("GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"))}


def reason(result):
    """git's own words, quoted for printing: its fatal line (hints follow it), else its last."""
    lines = [line.strip() for line in result.stderr.decode(errors="replace").splitlines() if line.strip()]
    fatal = [line for line in lines if line.startswith("fatal: ")]
    return escaped((fatal or lines)[0 if fatal else -1]) if lines else f"no reason given (exit {result.code})"


def configuration(settings):
    """GIT_CONFIG_COUNT's variables for settings, as -c would give them."""
    variables = {"GIT_CONFIG_COUNT": str(len(settings))}
    for number, (key, value) in enumerate(settings):
        variables[f"GIT_CONFIG_KEY_{number}"], variables[f"GIT_CONFIG_VALUE_{number}"] = key, value
    return variables


class Repository:
    """A tree git has accepted as the top of its work tree."""

    def __init__(self, root, environment):
        self.root = str(root)
        settings = list(FIXED_SETTINGS) + [("safe.directory", self.root)]
        self.isolation = {"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_ATTR_NOSYSTEM": "1",
                          "GIT_NO_REPLACE_OBJECTS": "1", **configuration(settings)}
        self.environment = {**without_local_variables(environment), **self.isolation}
        # A filter the repository's own configuration defines would run on checkout: each is emptied.
        for name in self.filter_names():
            settings += [(f"filter.{name}.{command}", "") for command in FILTER_COMMANDS]
            settings.append((f"filter.{name}.required", "false"))
        self.isolation.update(configuration(settings))
        self.environment.update(self.isolation)

    def filter_names(self):
        listed = self.run("config", "--includes", "--name-only", "--get-regexp", r"^filter\.")
        keys = listed.stdout.decode(errors="surrogateescape").splitlines() if listed.code == 0 else []
        return sorted({key[len("filter."):].rpartition(".")[0] for key in keys if key.count(".") >= 2})

    def run(self, *arguments):
        return run(["git", "--no-replace-objects", "-C", self.root, *arguments], "git", env=self.environment)

    def text(self, *arguments):
        """git's stdout as text; a refusal quoting git when it fails."""
        result = self.run(*arguments)
        if result.code != 0:
            raise Refusal(f"git {arguments[0]} failed in {quoted_whole(self.root)}: {reason(result)}")
        return result.stdout.decode(errors="replace")

    @contextlib.contextmanager
    def work_trees_held(self):
        """The repository's work trees to this process alone: git reads every work tree's files
        as it adds, lists or removes one, and dies on one that another process is making or
        removing (two make verify at once in one repository)."""
        with lifetime.locked(self.common_folder, blocking=True):
            yield

    @functools.cached_property
    def common_folder(self):
        """The folder that holds the repository's objects and the records of its work trees."""
        return Path(self.root) / self.text("rev-parse", "--git-common-dir").strip()


def repository(root, environment=None):
    """The Repository of root; None when root holds no .git. A tree with .git that git refuses, or
    whose work tree git takes to be elsewhere, is refused in one line quoting git."""
    if not os.path.lexists(Path(root) / ".git"):
        return None
    environment = without_local_variables(os.environ if environment is None else environment)
    # With the user's own global and system configuration: safe.directory is read there alone.
    checked = run(["git", "-C", root, "rev-parse", "--show-toplevel"], "git", env=environment)
    if checked.code != 0:
        way_out = ""
        if b"dubious ownership" in checked.stderr:
            way_out = (f"; if you trust it, git config --global --add safe.directory "
                       f"{quoted_whole(str(Path(root).resolve()))}")
        raise Refusal(f"git refuses the repository of {quoted_whole(str(root))}: {reason(checked)}{way_out}")
    top = checked.stdout.decode(errors="surrogateescape").strip()
    if Path(top).resolve() != Path(root).resolve():
        raise Refusal(f"{quoted_whole(str(root))} holds .git, but git takes {quoted_whole(top)} for the top of "
                      "its work tree")
    return Repository(Path(root).resolve(), environment)


def current_commit(root):
    found = repository(root)
    return found.text("rev-parse", "HEAD").strip() if found else "none (not a git work tree)"


def refuse_uncommitted_changes(root):
    found = repository(root)
    if not found:
        return  # nothing to compare with; such a tree needs SOURCE_DATE_EPOCH instead
    status = found.text("status", "--porcelain", "--untracked-files=no")
    changed = [line[3:] for line in status.splitlines() if line.strip()]
    if changed:
        more = f" and {len(changed) - 1} more" if len(changed) > 1 else ""
        raise Refusal(f"the working tree has uncommitted changes to tracked files ({escaped(changed[0])}{more}): "
                      "commit or stash them first, a release is built from a commit")


def commit_date(root):
    """The last commit's date in seconds, as git gives it (text), or None for a tree without .git."""
    found = repository(root)
    return found.text("log", "-1", "--format=%ct").strip() if found else None


def holds_commit(found, commit):
    """commit: 40 lowercase hex digits, checked before."""
    return found.run("cat-file", "-e", f"{commit}^{{commit}}").code == 0


def refs_containing(found, commit):
    """The full names of the refs whose history holds commit."""
    return found.text("for-each-ref", "--contains", commit, "--format=%(refname)").splitlines()


def file_of_commit(found, commit, path, limit):
    """The bytes of path in commit, or None when the commit has none or it is larger than limit."""
    size = found.run("cat-file", "-s", f"{commit}:{path}")
    if size.code != 0 or not size.stdout.strip().isdigit() or int(size.stdout) > limit:
        return None
    shown = found.run("cat-file", "blob", f"{commit}:{path}")
    return shown.stdout if shown.code == 0 else None


@contextlib.contextmanager
def temporary_work_tree(found, commit, parent):
    """A detached work tree of found's repository at commit, in a new folder under parent; removed
    with its administrative files afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="verify-", dir=parent))
    tree = folder / "tree"
    try:
        with found.work_trees_held():
            result = found.run("worktree", "add", "--quiet", "--detach", str(tree), commit)
        if result.code != 0:
            raise Refusal(f"git cannot check out commit {commit} into a temporary work tree: {reason(result)}")
        yield tree
    finally:
        with found.work_trees_held():
            found.run("worktree", "remove", "--force", str(tree))
        shutil.rmtree(folder, ignore_errors=True)
