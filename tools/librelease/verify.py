"""make verify: judges a published release folder with this tree's code. The folder is read and
checked whole first (published.py), its zip too; then, once the commit is found to be the user's
choice (a branch of theirs, a tag whose signature git verify-tag accepts, or VERIFY_COMMIT) and
that is printed, BUILDINFO's commit is rebuilt in a repository of its own by that commit's own
make dist, and every file compared byte for byte; a published signature is attached to the
rebuild and verified by this tree's code. Orchestration only."""

import os
import struct
from pathlib import Path

from . import buildinfo, git, lifetime
from .authenticode import certificate_table_signature, is_signed
from .osslsigncode import NotVerified, Osslsigncode, signer_subject
from .package import BUILDINFO, EXECUTABLE, contract_of, package_name, zip_bytes
from .published import read_release
from .quoting import escaped, quoted, quoted_whole
from .refusal import Refusal
from .run import run
from .settings import GPG_PACKAGE, OSSLSIGNCODE_PACKAGE, PKCS11_ENGINE_PACKAGE

# What the rebuild's make dist gets from this environment: where programs are, and nothing that
# steers a build or signs.
PASSED_ON = ("PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "CMAKE_BUILD_PARALLEL_LEVEL", "http_proxy", "https_proxy",
             "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


COMMIT_SETTING = "VERIFY_COMMIT"
README_LIMIT = 1 << 20  # bytes of the commit's README.md read to judge the zip's README.txt
TAGS_CHECKED = 20  # annotated tags holding the commit whose signatures are checked, at most


def rebuild_environment(environment, release, signature_copy, cafile, git_isolation):
    env = {name: environment[name] for name in PASSED_ON if name in environment}
    env.update(git_isolation)  # the commit's own git calls read none of the user's git settings either
    env.update(VERSION=release.info.version, SOURCE_DATE_EPOCH=str(release.info.epoch))
    if signature_copy:
        env["LAUNCHER_ATTACH_SIGNATURE"] = str(signature_copy)
        if cafile:
            env["LAUNCHER_SIGN_CAFILE"] = cafile
        if release.info.tool("libp11"):
            env["LAUNCHER_ATTACH_THROUGH_TOKEN"] = "1"
    return env


def tool_differences(published, rebuilt):
    """A line for each tool whose version or package is not the published BUILDINFO's."""
    lines = []
    names = sorted({tool.name for tool in published.tools} | {tool.name for tool in rebuilt.tools})
    for name in names:
        here, there = rebuilt.tool(name), published.tool(name)
        if (here and (here.version, here.package)) != (there and (there.version, there.package)):
            here_words = f"{here.version} here (package {here.package})" if here else "not used here"
            there_words = (f"{quoted(there.version)} in BUILDINFO (package {quoted(there.package)})" if there
                           else "not in BUILDINFO")
            lines.append(f"tool differs: {name}: {here_words}, {there_words}")
    return lines


def judge_signature(release, unsigned, osslsigncode, cafile, work):
    """This tree's judgement of the published signature: it attaches to the rebuilt unsigned
    executable, gives exactly the published executable and is the signature of it, and verifies
    against cafile or the system's bundle. Returns (the signer's subject, the names that differ)."""
    name = release.signature_name
    signed = work / "attached.exe"
    try:
        osslsigncode.attach_published(release.files[name], unsigned, signed)
    except Refusal as refusal:
        print(f"release: the signature {quoted(name)} {escaped(str(refusal))}")
        return None, [name]
    attached = signed.read_bytes()
    if attached != release.files[EXECUTABLE]:
        return None, [EXECUTABLE]
    if certificate_table_signature(attached) != release.files[name]:
        return None, [name]
    try:
        text = osslsigncode.verify(signed, cafile)
    except NotVerified as refusal:
        raise Refusal(f"signature does not verify: {escaped(refusal.reason)}") from None
    return signer_subject(text), []


def listed(refs, most=3):
    shown = ", ".join(quoted(ref) for ref in refs[:most])
    return shown + (f" and {len(refs) - most} more" if len(refs) > most else "")


def with_reasons(reasons, most=3):
    """(ref name, why) pairs as one clause; past most, their count."""
    shown = "; ".join(f"{quoted(name)}: {why}" for name, why in reasons[:most])
    return shown + (f"; and {len(reasons) - most} more" if len(reasons) > most else "")


def branch_counts(ref):
    """Why a local branch is the user's own choice, or None: it has no upstream (the user made it),
    or its upstream is a branch of origin. A branch that tracks another remote, or a ref outside
    refs/heads/ (a pull request's), was made to look at someone else's work."""
    if not ref.remote and not ref.merge:
        return "a local branch without an upstream"
    if ref.remote == "origin" and ref.merge.startswith("refs/heads/"):
        return f"a local branch tracking {quoted(ref.merge)} of 'origin'"
    return None


def why_not(ref):
    if ref.name.startswith("refs/heads/"):
        return f"a local branch tracking {quoted(ref.merge)} of {quoted(ref.remote)}, not a branch of 'origin'"
    if ref.name.startswith("refs/remotes/"):
        return "a remote-tracking branch"
    return "neither a local branch nor a tag"


def refuse_unheld(found, commit, verify_commit):
    """Refuses a VERIFY_COMMIT that is not BUILDINFO's commit, and a commit this repository lacks."""
    if verify_commit is not None and verify_commit != commit:
        raise Refusal(f"{COMMIT_SETTING} is {quoted(verify_commit)}, but BUILDINFO names commit {commit}: "
                      f"give {COMMIT_SETTING} that commit, in 40 lowercase hexadecimal digits, once you have read it")
    if not git.holds_commit(found, commit):
        raise Refusal(f"the release was built from commit {commit}, which this repository does not hold: fetch the "
                      "project's tags and branches from the project's own repository (git fetch --tags <its URL>), "
                      "never a commit by its hash")


def chosen_commit(found, commit, verify_commit):
    """Why commit is the user's choice, in words for the line printed before any of its code runs:
    VERIFY_COMMIT names it, a local branch of the user's holds it (branch_counts), or a tag that
    git verify-tag accepts. Any other commit is refused, naming each ref that holds it and why it
    does not count: its build scripts would run as the user."""
    refuse_unheld(found, commit, verify_commit)
    refs = git.refs_containing(found, commit)
    if verify_commit == commit:
        held = f"{listed([ref.name for ref in refs])} hold it" if refs else "no ref holds it"
        return f"named by {COMMIT_SETTING} ({held})"
    branches = [ref for ref in refs if ref.name.startswith("refs/heads/")]
    tags = [ref for ref in refs if ref.name.startswith("refs/tags/")]
    for ref in branches:
        if branch_counts(ref):
            return f"on {quoted(ref.name)}, {branch_counts(ref)}"
    reasons = [(ref.name, why_not(ref)) for ref in branches]
    # Annotated tags first: a lightweight one is refused without starting gpg.
    for ref in sorted(tags, key=lambda ref: ref.type != "tag")[:TAGS_CHECKED]:
        accepted, words = git.verify_tag(found, ref)
        if accepted:
            return f"on {quoted(ref.name)}, a tag {words}"
        reasons.append((ref.name, words))
    if len(tags) > TAGS_CHECKED:
        reasons.append(("refs/tags/", f"{len(tags) - TAGS_CHECKED} more tags not checked"))
    reasons += [(ref.name, why_not(ref)) for ref in refs if ref not in branches and ref not in tags]
    held = f"held by no ref that counts as your choice ({with_reasons(reasons)})" if refs else "held by no ref"
    raise Refusal(f"commit {commit} is {held}, and verify would run its own build scripts as you: read it, and if "
                  f"you would build it, name it with {COMMIT_SETTING}={commit}")


def stored_readme(data):
    """What the zip's second local entry stores, read by the local headers' own lengths and within
    data; b"" where they do not fit. Only a candidate: the whole zip is compared after."""
    offset, content = 0, b""
    for _ in range(2):
        if data[offset:offset + 4] != b"PK\x03\x04" or len(data) < offset + 30:
            return b""
        size, = struct.unpack_from("<I", data, offset + 18)
        name_length, extra_length = struct.unpack_from("<HH", data, offset + 26)
        start = offset + 30 + name_length + extra_length
        if start + size > len(data):
            return b""
        content, offset = data[start:start + size], start + size
    return content


def first_difference(one, other):
    return next((index for index, (a, b) in enumerate(zip(one, other)) if a != b), min(len(one), len(other)))


def judge_zip(release, found):
    """The folder's zip judged by this tree's code, before anything runs: byte for byte what this
    code makes of the folder's executable, the README.txt it makes of the commit's README.md and the
    release time (None: counted). Where it makes none or another, the zip must still be what it
    makes with the zip's own README.txt, and the words for the verdict say that file is not
    counted. Anything else (another entry, an extra field, a local name that is not the central
    one, bytes before the first entry or after the last) is refused."""
    name = package_name(release.info.version) + ".zip"
    data, executable, epoch = release.files[name], release.files[EXECUTABLE], release.info.epoch
    markdown = git.file_of_commit(found, release.info.commit, "README.md", README_LIMIT)
    try:
        readme = contract_of(markdown.decode("utf-8")) if markdown is not None else None
    except (Refusal, UnicodeDecodeError):
        readme = None
    made = zip_bytes(executable, readme, epoch) if readme is not None else None
    if data == made:
        return None
    own = zip_bytes(executable, stored_readme(data), epoch)
    if data == own:
        return (f"the zip is not counted: this tree's code makes another README.txt of commit "
                f"{release.info.commit}'s README.md, or none")
    raise Refusal(f"the zip {quoted(name)} in {quoted_whole(release.folder)} is not what this tree's code makes of "
                  f"the folder's {EXECUTABLE}, a README.txt and the release time (from byte "
                  f"{first_difference(data, made or own)} of {len(data)} on): not a release")


def verify(root, folder, packages, environment, verify_commit=None):
    """Judges folder; returns the exit status: 0 verified, 1 differs (a refusal, 2, is raised).
    verify_commit: the commit the user named in VERIFY_COMMIT, or None."""
    folder = os.path.abspath(folder)
    release = read_release(folder)
    info = release.info
    signature = release.signature_name
    if is_signed(release.files[EXECUTABLE]) and not signature:
        raise Refusal(f"{EXECUTABLE} in {quoted_whole(folder)} is signed, but the folder holds no detached signature "
                      "for it: not a release")
    if signature and not is_signed(release.files[EXECUTABLE]):
        raise Refusal(f"{quoted_whole(folder)} holds the signature {quoted(signature)}, but its {EXECUTABLE} is "
                      "unsigned: not a release")
    found = git.repository(root, environment)
    if found is None:
        raise Refusal("make verify rebuilds from this tree's git repository, and this tree has no .git")
    refuse_unheld(found, info.commit, verify_commit)
    zip_unjudged = judge_zip(release, found)
    cafile = environment.get("LAUNCHER_SIGN_CAFILE") or None
    lifetime.refuse_links_out(root, ("build",))
    work = lifetime.own_folder(root, "verify")  # a read-only build/ is named here, before anything runs
    # The project's own package names, never a name read from the folder; gpg checks a tag's signature.
    signing_packages = [OSSLSIGNCODE_PACKAGE] + ([PKCS11_ENGINE_PACKAGE] if info.tool("libp11") else [])
    installed = run([Path(root) / "tools" / "install-packages", *packages, GPG_PACKAGE,
                     *(signing_packages if signature else [])],
                    "installing the packages verify needs", cwd=root, env=environment, capture=False, finish=True)
    if installed.code != 0:
        raise Refusal(f"installing the packages verify needs failed (exit {installed.code})")
    chosen = chosen_commit(found, info.commit, verify_commit)
    print(f"release: commit {info.commit} is your choice: {chosen}", flush=True)
    # One log per run, beside its folder, so that runs side by side in one tree keep theirs; kept
    # when a refusal names it (a killed run's goes with its folder).
    log = work.with_suffix(".log")
    lifetime.claim(work, log)
    log_name = f"build/{log.name}"
    keep_log = False
    try:
        signature_copy = None
        if signature:
            signature_copy = work / "published.sig"
            signature_copy.write_bytes(release.files[signature])
        with git.fresh_tree(found, info.commit, work) as tree:
            print(f"release: rebuilding commit {info.commit} as {info.version} in a repository of its own (its output "
                  f"in {log_name}): its own build scripts run as you", flush=True)
            rebuilt = run(["make", "-C", tree, "--no-print-directory", "dist"], "the rebuild", cwd=tree,
                          env=rebuild_environment(environment, release, signature_copy, cafile, found.isolation),
                          output_file=log)
            unsigned = tree / "build" / f"release-{info.version}" / EXECUTABLE
            made = tree / "release" / info.version
            subject, different = None, set()
            if signature and not unsigned.is_file():
                keep_log = True
                raise Refusal(f"the rebuild of commit {info.commit} left no unsigned build to attach the signature "
                              f"to (exit {rebuilt.code}): see {log_name}")
            if signature:
                subject, judged = judge_signature(release, unsigned, Osslsigncode(environment), cafile, work)
                different.update(judged)
            if rebuilt.code != 0 and not different:
                keep_log = True
                raise Refusal(f"the rebuild of commit {info.commit} failed (exit {rebuilt.code}): see {log_name}")
            files = {path.name: path.read_bytes() for path in made.iterdir() if path.is_file()} if made.is_dir() else {}
    finally:
        if not keep_log:
            log.unlink(missing_ok=True)
    if rebuilt.code == 0:
        different.update(name for name in set(release.files) | set(files) if release.files.get(name) != files.get(name))
    if not different:
        signer = f", signed by {quoted(subject or 'a signer osslsigncode does not name')}" if signature else ""
        counted = len(release.files) - (1 if zip_unjudged else 0)
        unjudged = f"; {zip_unjudged}" if zip_unjudged else ""
        print(f"verified: {counted} files identical in {quoted_whole(folder)}{signer}{unjudged}")
        return 0
    try:
        rebuilt_info = buildinfo.parsed(files[BUILDINFO]) if rebuilt.code == 0 and BUILDINFO in files else None
    except Refusal:
        rebuilt_info = None
    if rebuilt_info:
        for line in tool_differences(info, rebuilt_info):
            print(line)
    print(f"differs: {', '.join(quoted(name) for name in sorted(different))} in {quoted_whole(folder)}")
    return 1
