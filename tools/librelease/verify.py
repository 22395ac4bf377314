"""make verify: judges a published release folder with this tree's code. The folder is read and
checked whole first (published.py); then BUILDINFO's commit is rebuilt from the repository in a
temporary work tree by that commit's own make dist, and every file compared byte for byte; a
published signature is attached to the rebuild and verified by this tree's code. Orchestration only."""

import os
from pathlib import Path

from . import buildinfo, git, lifetime
from .authenticode import certificate_table_signature, is_signed
from .osslsigncode import NotVerified, Osslsigncode, signer_subject
from .package import BUILDINFO, EXECUTABLE
from .published import read_release
from .quoting import escaped, quoted
from .refusal import Refusal
from .run import run
from .settings import OSSLSIGNCODE_PACKAGE, PKCS11_ENGINE_PACKAGE

# What the rebuild's make dist gets from this environment: where programs are, and nothing that
# steers a build or signs.
PASSED_ON = ("PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "CMAKE_BUILD_PARALLEL_LEVEL", "http_proxy", "https_proxy",
             "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


def rebuild_environment(environment, release, signature_copy, cafile):
    env = {name: environment[name] for name in PASSED_ON if name in environment}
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


def verify(root, folder, packages, environment):
    """Judges folder; returns the exit status: 0 verified, 1 differs (a refusal, 2, is raised)."""
    folder = os.path.abspath(folder)
    release = read_release(folder)
    info = release.info
    signature = release.signature_name
    if is_signed(release.files[EXECUTABLE]) and not signature:
        raise Refusal(f"{EXECUTABLE} in {quoted(folder)} is signed, but the folder holds no detached signature "
                      "for it: not a release")
    if signature and not is_signed(release.files[EXECUTABLE]):
        raise Refusal(f"{quoted(folder)} holds the signature {quoted(signature)}, but its {EXECUTABLE} is unsigned: "
                      "not a release")
    if not git.in_work_tree(root):
        raise Refusal("make verify rebuilds from this tree's git repository, and this tree is not a git work tree")
    if not git.holds_commit(root, info.commit):
        raise Refusal(f"the release was built from commit {info.commit}, which this repository does not hold: "
                      "fetch it first")
    cafile = environment.get("LAUNCHER_SIGN_CAFILE") or None
    lifetime.refuse_links_out(root, ("build",))
    work = lifetime.own_folder(root, "verify")  # a read-only build/ is named here, before anything runs
    # The project's own package names, never a name read from the folder.
    signing_packages = [OSSLSIGNCODE_PACKAGE] + ([PKCS11_ENGINE_PACKAGE] if info.tool("libp11") else [])
    installed = run([Path(root) / "tools" / "install-packages", *packages, *(signing_packages if signature else [])],
                    "installing the packages verify needs", cwd=root, env=environment, capture=False, finish=True)
    if installed.code != 0:
        raise Refusal(f"installing the packages verify needs failed (exit {installed.code})")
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
        with git.temporary_work_tree(root, info.commit, work) as tree:
            print(f"release: rebuilding commit {info.commit} as {info.version} in a temporary work tree "
                  f"(its output in {log_name})", flush=True)
            rebuilt = run(["make", "-C", tree, "--no-print-directory", "dist"], "the rebuild", cwd=tree,
                          env=rebuild_environment(environment, release, signature_copy, cafile), output_file=log)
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
        print(f"verified: {len(release.files)} files identical in {quoted(folder)}{signer}")
        return 0
    try:
        rebuilt_info = buildinfo.parsed(files[BUILDINFO]) if rebuilt.code == 0 and BUILDINFO in files else None
    except Refusal:
        rebuilt_info = None
    if rebuilt_info:
        for line in tool_differences(info, rebuilt_info):
            print(line)
    print(f"differs: {', '.join(sorted(different))} in {quoted(folder)}")
    return 1
