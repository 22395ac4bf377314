"""The tree's git facts: the commit, uncommitted changes, the commit date, the refs that hold a
commit with what each is (a branch and its upstream, a tag and whether git verify-tag accepts
it), a file of a commit, and a fresh repository checked out at one. A tree without .git is no
repository; a tree with one that git refuses is refused, quoting git. Once git has accepted the
tree, every git this code starts, and the rebuild's, runs with none of the user's git settings:
no variable that points git elsewhere, no global or system configuration, no hook, filter driver,
fsmonitor or replacement object, and the line ends as committed; git verify-tag alone reads the
user's keyring and their gpg.format, gpg.program, gpg.ssh.allowedSignersFile and
gpg.minTrustLevel. The rebuild's tree is a repository of its own that borrows the objects, so
that none of the repository's own configuration, attributes, sparse patterns or hooks apply."""

import contextlib
import functools
import os
import shutil
from dataclasses import dataclass
from pathlib import Path

from . import lifetime
from .quoting import escaped, quoted, quoted_whole, shell_word
from .refusal import Refusal
from .run import run

# Settings that each replace one of the user's; the ownership check has passed before they apply.
FIXED_SETTINGS = (("core.hooksPath", "/dev/null"), ("core.autocrlf", "false"), ("core.eol", "lf"),
                  ("core.fsmonitor", "false"), ("core.attributesFile", "/dev/null"))
FILTER_COMMANDS = ("smudge", "clean", "process")
# The user's settings that git verify-tag reads, so that tags signed with SSH or X.509 keys verify too.
SIGNATURE_SETTINGS = ("gpg.format", "gpg.program", "gpg.ssh.allowedSignersFile", "gpg.minTrustLevel")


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


def configured(listed):
    """(key, value) of each setting git config -z --get-regexp listed; none when it failed (it
    exits 1 when nothing matches)."""
    entries = listed.stdout.decode(errors="surrogateescape").split("\0") if listed.code == 0 else []
    return [entry.partition("\n")[::2] for entry in entries if entry]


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
        self.user_environment = without_local_variables(environment)
        self.settings = list(FIXED_SETTINGS) + [("safe.directory", self.root)]
        self.isolation = {"GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1", "GIT_ATTR_NOSYSTEM": "1",
                          "GIT_NO_REPLACE_OBJECTS": "1", **configuration(self.settings)}
        self.environment = {**self.user_environment, **self.isolation}
        # A filter the repository's own configuration defines would run in git status: each is emptied.
        for name in self.filter_names():
            self.settings += [(f"filter.{name}.{command}", "") for command in FILTER_COMMANDS]
            self.settings.append((f"filter.{name}.required", "false"))
        self.isolation.update(configuration(self.settings))
        self.environment.update(self.isolation)

    def filter_names(self):
        listed = self.run("config", "--includes", "--name-only", "--get-regexp", r"^filter\.")
        keys = listed.stdout.decode(errors="surrogateescape").splitlines() if listed.code == 0 else []
        return sorted({key[len("filter."):].rpartition(".")[0] for key in keys if key.count(".") >= 2})

    def run(self, *arguments, settings=()):
        """git in the tree, isolated; settings: more of them, given as -c would."""
        environment = {**self.environment, **configuration(self.settings + list(settings))} if settings \
            else self.environment
        return run(["git", "--no-replace-objects", "-C", self.root, *arguments], "git", env=environment)

    @functools.cached_property
    def signature_settings(self):
        """The user's own SIGNATURE_SETTINGS that are set, as (key, value), read with their
        configuration (global, system and the repository's)."""
        listed = run(["git", "-C", self.root, "config", "-z", "--get-regexp", r"^gpg\."], "git",
                     env=self.user_environment)
        wanted = {key.lower(): key for key in SIGNATURE_SETTINGS}
        found = {}
        for key, value in configured(listed):
            if key.lower() in wanted:
                found[wanted[key.lower()]] = value  # the last one counts, as for git
        return tuple(found.items())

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
        return Path(self.root) / self.text("rev-parse", "--git-common-dir").removesuffix("\n")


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
                       f"{shell_word(str(Path(root).resolve()))}")
        raise Refusal(f"git refuses the repository of {quoted_whole(str(root))}: {reason(checked)}{way_out}")
    top = checked.stdout.decode(errors="surrogateescape").removesuffix("\n")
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


@dataclass(frozen=True)
class Ref:
    """A ref whose history holds a commit: its full name, the type of object it names, and for a
    branch its upstream (branch.<name>.remote and .merge, each empty when not set)."""
    name: str
    type: str
    remote: str = ""
    merge: str = ""


def refs_containing(found, commit):
    """The Refs whose history holds commit, a branch's upstream as its configuration sets it
    (whether or not that remote exists). git allows no control character in a ref's name."""
    listed = found.text("for-each-ref", "--contains", commit, "--format=%(refname)%00%(objecttype)")
    upstreams = {}
    for key, value in configured(found.run("config", "-z", "--get-regexp", r"^branch\..*\.(remote|merge)$")):
        branch, _, setting = key[len("branch."):].rpartition(".")
        upstreams.setdefault(f"refs/heads/{branch}", {})[setting] = value
    refs = []
    for line in listed.splitlines():
        name, kind = line.split("\0")
        upstream = upstreams.get(name, {})
        refs.append(Ref(name, kind, upstream.get("remote", ""), upstream.get("merge", "")))
    return refs


def keyring(found, settings):
    """Where git verify-tag looks for the signers' keys, in words."""
    home = found.user_environment.get("GNUPGHOME") or os.path.join(found.user_environment.get("HOME", "~"), ".gnupg")
    signers = dict(settings).get("gpg.ssh.allowedSignersFile")
    return f"the keyring in {quoted_whole(home)}" + (f" and the allowed signers {quoted_whole(signers)}"
                                                      if signers else "")


def verify_tag(found, ref):
    """(True, whose signature, in words) when git verify-tag accepts ref (a Ref of a tag), with the
    user's keyring and signature settings; else (False, why not)."""
    if ref.type != "tag":
        return False, "a lightweight tag, which carries no signature"
    settings = found.signature_settings
    checked = found.run("verify-tag", "--raw", ref.name, settings=settings)
    lines = checked.stderr.decode(errors="replace").splitlines()
    status = dict(line.split(" ", 2)[1:] for line in lines if line.startswith("[GNUPG:] ") and line.count(" ") >= 2)
    where = keyring(found, settings)
    if checked.code != 0:
        if "NO_PUBKEY" in status:
            return False, f"signed by key {quoted(status['NO_PUBKEY'])}, which is not in {where}"
        if any("no signature found" in line for line in lines):
            return False, "a tag without a signature"
        return False, f"a tag whose signature git verify-tag refuses with {where}: {reason(checked)}"
    signer = quoted(status["GOODSIG"].partition(" ")[2]) if "GOODSIG" in status else None
    if signer and "VALIDSIG" in status:
        signer += f", key {quoted(status['VALIDSIG'].split(' ')[0])}"
    good = [line for line in lines if line.startswith('Good "git" signature')]
    signer = signer or (escaped(good[0]) if good else "a signer git does not name")
    given = ", ".join(f"{key}={quoted(value)}" for key, value in settings) or "none"
    return True, f"whose signature git verify-tag accepts: {signer}, checked with {where} (your settings: {given})"


def file_of_commit(found, commit, path, limit):
    """The bytes of path in commit, or None when the commit has none or it is larger than limit."""
    size = found.run("cat-file", "-s", f"{commit}:{path}")
    if size.code != 0 or not size.stdout.strip().isdigit() or int(size.stdout) > limit:
        return None
    shown = found.run("cat-file", "blob", f"{commit}:{path}")
    return shown.stdout if shown.code == 0 else None


def alternates_line(folder):
    """folder as a line of objects/info/alternates, C-quoted as git reads a quoted line."""
    escapes = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r"}
    return '"' + "".join(escapes.get(character, character) for character in folder) + '"\n'


@contextlib.contextmanager
def fresh_tree(found, commit, parent):
    """A repository of its own at commit, in parent/tree, that borrows found's objects: no
    configuration, attributes, sparse patterns, hooks or work trees of found's apply to it, and
    found registers nothing. Removed afterwards. In a shallow clone the commit's history is cut
    where found's is; in a partial clone a file found lacks is refused, quoting git."""
    tree = Path(parent) / "tree"
    objects = found.common_folder / "objects"
    formats = found.text("rev-parse", "--show-object-format").removesuffix("\n")
    try:
        made = run(["git", "init", "--quiet", "--template=", f"--object-format={formats}", str(tree)], "git",
                   env=found.environment)
        if made.code != 0:
            raise Refusal(f"git cannot make a repository for the rebuild: {reason(made)}")
        (tree / ".git" / "objects" / "info").mkdir(parents=True, exist_ok=True)
        (tree / ".git" / "objects" / "info" / "alternates").write_text(
            alternates_line(os.fsdecode(os.path.abspath(objects))), encoding="utf-8", errors="surrogateescape")
        if (found.common_folder / "shallow").is_file():
            shutil.copyfile(found.common_folder / "shallow", tree / ".git" / "shallow")
        checked_out = run(["git", "-C", str(tree), "checkout", "--quiet", "--detach", commit], "git",
                          env=found.environment)
        if checked_out.code != 0:
            partial = found.run("config", "--get", "extensions.partialClone").code == 0
            hint = (f"; this is a partial clone: fetch the commit's files first (git -C {shell_word(found.root)} "
                    f"archive {commit} >/dev/null)" if partial else "")
            raise Refusal(f"git cannot check out commit {commit} for the rebuild: {reason(checked_out)}{hint}")
        yield tree
    finally:
        shutil.rmtree(tree, ignore_errors=True)
