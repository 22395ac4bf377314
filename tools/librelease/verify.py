"""make verify: judges a published release folder with this tree's code. The folder is read and
checked whole first (published.py); then BUILDINFO's commit is rebuilt from the repository in a
temporary work tree by that commit's own make dist, and every file compared byte for byte; a
published signature is attached to the rebuild and verified by this tree's code. Orchestration only."""

import io
import os
import zipfile
from pathlib import Path

from . import buildinfo, git, lifetime
from .authenticode import certificate_table_signature, is_signed
from .osslsigncode import NotVerified, Osslsigncode, signer_subject
from .package import BUILDINFO, EXECUTABLE, FOLDER, contract_of, package_name
from .published import DEFAULT_SIZE_LIMIT, read_release
from .quoting import escaped, quoted, quoted_whole
from .refusal import Refusal
from .run import run
from .settings import OSSLSIGNCODE_PACKAGE, PKCS11_ENGINE_PACKAGE

# What the rebuild's make dist gets from this environment: where programs are, and nothing that
# steers a build or signs.
PASSED_ON = ("PATH", "HOME", "TMPDIR", "LANG", "LC_ALL", "CMAKE_BUILD_PARALLEL_LEVEL", "http_proxy", "https_proxy",
             "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")


COMMIT_SETTING = "VERIFY_COMMIT"
README_LIMIT = 1 << 20  # bytes of the commit's README.md read to judge the zip's README.txt
ZIP_ENTRIES = (FOLDER, FOLDER + "README.txt", FOLDER + EXECUTABLE)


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


def chosen_commit(found, commit, verify_commit):
    """How the user chose commit, for the rebuilding line: a local branch or tag holds it, or
    VERIFY_COMMIT names it. Any other commit is refused: its build scripts would run as the user."""
    if verify_commit is not None and verify_commit != commit:
        raise Refusal(f"{COMMIT_SETTING} is {quoted(verify_commit)}, but BUILDINFO names commit {commit}: "
                      f"give {COMMIT_SETTING} that commit, in 40 lowercase hexadecimal digits, once you have read it")
    if not git.holds_commit(found, commit):
        raise Refusal(f"the release was built from commit {commit}, which this repository does not hold: fetch the "
                      "project's tags and branches from the project's own repository (git fetch --tags <its URL>), "
                      "never a commit by its hash")
    refs = git.refs_containing(found, commit)
    own = ([ref for ref in refs if ref.startswith("refs/tags/")]
           + [ref for ref in refs if ref.startswith("refs/heads/")])
    if own:
        return f"on {listed(own, most=1)}"
    held = f"only {listed(refs)} hold it" if refs else "no ref holds it"
    if verify_commit == commit:
        return f"named by {COMMIT_SETTING}; {held}"
    raise Refusal(f"commit {commit} is on no local branch or tag of this repository ({held}), and verify would run "
                  f"its own build scripts as you: read it, and if you would build it, name it with "
                  f"{COMMIT_SETTING}={commit}")


def zip_entries(data):
    """{name: bytes} of a release zip, each entry read no further than a release file can be; a
    refusal for a zip that is not one or holds other entries than the release's."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = archive.namelist()
            foreign = sorted(set(names) - set(ZIP_ENTRIES))
            missing = [name for name in ZIP_ENTRIES if name not in names]
            if foreign or missing or len(names) != len(ZIP_ENTRIES):
                what = (f"holds {listed(foreign)}, no entry of a release" if foreign
                        else f"lacks {listed(missing)}" if missing else "holds an entry twice")
                raise Refusal(f"{what}: a release's zip holds exactly {listed(list(ZIP_ENTRIES))}")
            contents = {}
            for entry in archive.infolist():
                if entry.file_size > DEFAULT_SIZE_LIMIT:
                    raise Refusal(f"has an entry {quoted(entry.filename)} of {entry.file_size} bytes")
                with archive.open(entry) as opened:
                    contents[entry.filename] = opened.read(DEFAULT_SIZE_LIMIT + 1)
            return contents
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, ValueError, EOFError) as error:
        raise Refusal(f"cannot be read as a zip: {escaped(str(error))}") from None


def judge_zip(release, found):
    """Today's judgement of the folder's zip, whatever the commit's packaging did: exactly the
    release's entries and the folder's executable, or a refusal; then whether its README.txt is
    what this tree makes of the commit's README.md (None), or why this tree cannot tell (words
    for the verdict)."""
    name = package_name(release.info.version) + ".zip"
    try:
        contents = zip_entries(release.files[name])
    except Refusal as refusal:
        raise Refusal(f"the zip {quoted(name)} in {quoted_whole(release.folder)} {refusal}: not a release") from None
    if contents[FOLDER] or contents[FOLDER + EXECUTABLE] != release.files[EXECUTABLE]:
        raise Refusal(f"the zip {quoted(name)} in {quoted_whole(release.folder)} does not hold the folder's "
                      f"{EXECUTABLE}: not a release")
    markdown = git.file_of_commit(found, release.info.commit, "README.md", README_LIMIT)
    try:
        made = contract_of(markdown.decode("utf-8")) if markdown is not None else None
    except (Refusal, UnicodeDecodeError):
        made = None
    if made != contents[FOLDER + "README.txt"]:
        return (f"the zip is not counted: this tree's code makes another README.txt of commit "
                f"{release.info.commit}'s README.md, or none")
    return None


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
    chosen = chosen_commit(found, info.commit, verify_commit)
    zip_unjudged = judge_zip(release, found)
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
        with git.temporary_work_tree(found, info.commit, work) as tree:
            print(f"release: rebuilding commit {info.commit} ({chosen}) as {info.version} in a temporary work tree "
                  f"(its output in {log_name}): its own build scripts run as you", flush=True)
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
    print(f"differs: {', '.join(sorted(different))} in {quoted_whole(folder)}")
    return 1
