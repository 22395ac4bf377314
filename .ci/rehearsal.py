"""make rehearse: the workflow's jobs run here as the forge runs them, for the commit HEAD.

The Linux jobs run in a bare root of their container's system (debian:12 a bookworm, debian:13 a
trixie: mmdebstrap --variant=minbase, with the image's apt settings), a fresh copy for each job,
entered by .ci/rehearse-enter in a private mount and pid namespace; a job with a matrix over
system runs one leg a system, named as the forge names it, "check (debian:13)". The commit is
checked out at /__w/<name>/<name>, owned by uid 1001, as the forge's checkout leaves it; each run:
line is read from .github/workflows/windows.yml of that commit and run as root with the forge's
variables alone. After the release job a job of the rehearsal's own, "verify", checks the artifact
in a fresh root: make verify against its throwaway root, and tests/ci's checks of it. The windows
job's steps run under Wine on this machine, in a fresh prefix. Artifacts go between jobs through
build/rehearsal/artifacts/. The last line is "N passed, M failed" over the jobs; each job's log is
build/rehearsal/<job>.log, its name made a file name (check-debian-13.log).

  .ci/rehearsal.py [--tree GIT_WORK_TREE]   (the commit rehearsed is that tree's HEAD; make rehearse: this one)"""

import argparse
import collections
import fnmatch
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tools.wine_prefix import WINE_SLOTS, WinePrefix, wine_slot  # noqa: E402

OUTPUT = ROOT / "build" / "rehearsal"
CACHE = ROOT / "build" / "rehearsal-cache"
APT_ARCHIVES = CACHE / "apt-archives"
ENTER = ROOT / ".ci" / "rehearse-enter"
WORKFLOW = ".github/workflows/windows.yml"
REPOSITORY = "zorvane-launcher"
WORKSPACE = f"/__w/{REPOSITORY}/{REPOSITORY}"
RUNNER_UID = 1001
WINE_MATRIX_OS = "wine"

# The container images a Linux job may name, each rehearsed as a minbase root of its suite.
SUITES = {"debian:12": "bookworm", "debian:13": "trixie"}


def mmdebstrap_command(suite):
    return ["mmdebstrap", "--quiet", "--variant=minbase", suite]


def sources(suite):
    """The sources the suite's image lists (its mirrors)."""
    return [f"deb http://deb.debian.org/debian {suite} main",
            f"deb http://deb.debian.org/debian {suite}-updates main",
            f"deb http://deb.debian.org/debian-security {suite}-security main"]


# The debian:12 image's own apt and dpkg settings (/etc/apt/apt.conf.d/docker-*, policy-rc.d),
# written into every root.
IMAGE_FILES = {
    "etc/apt/apt.conf.d/docker-clean":
        'DPkg::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb'
        ' /var/cache/apt/*.bin || true"; };\n'
        'APT::Update::Post-Invoke { "rm -f /var/cache/apt/archives/*.deb /var/cache/apt/archives/partial/*.deb'
        ' /var/cache/apt/*.bin || true"; };\n'
        'Dir::Cache::pkgcache "";\nDir::Cache::srcpkgcache "";\n',
    "etc/apt/apt.conf.d/docker-gzip-indexes": 'Acquire::GzipIndexes "true";\n',
    "etc/apt/apt.conf.d/docker-no-languages": 'Acquire::Languages "none";\n',
    "etc/apt/apt.conf.d/docker-autoremove-suggests":
        'Apt::AutoRemove::SuggestsImportant "false";\n',
    "etc/dpkg/dpkg.cfg.d/docker-apt-speedup": "force-unsafe-io\n",
    "usr/sbin/policy-rc.d": "#!/bin/sh\nexit 101\n",
}
# The rehearsal's own: the downloads stay in the cache bound over /var/cache/apt/archives.
KEEP_DOWNLOADS = ("etc/apt/apt.conf.d/zz-rehearsal-keep-downloads",
                  "#clear DPkg::Post-Invoke;\n#clear APT::Update::Post-Invoke;\n")

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
HOST_AUTHORITIES = Path("/usr/local/share/ca-certificates")

# The rehearsal's verify job, after the release job's checkout: the artifact's release folder
# against its throwaway root, then tests/ci's checks of that artifact (its driver run under Wine).
ARTIFACT = "build/ci-artifact"
VERIFY_RUNS = [
    {"name": "make verify of the artifact's release against its throwaway root",
     "run": f'LAUNCHER_SIGN_CAFILE="$GITHUB_WORKSPACE/{ARTIFACT}/throwaway-root.pem" '
            f'make verify RELEASE="$GITHUB_WORKSPACE/{ARTIFACT}/release"'},
    {"name": "tests/ci's checks of the artifact", "if": "${{ !cancelled() }}",
     "run": "tools/install-packages wine wine64 osslsigncode openssl python3-yaml && "
            f'ZORVANE_CI_ARTIFACT="$GITHUB_WORKSPACE/{ARTIFACT}" '
            "/usr/bin/python3 -m unittest -v tests.ci.test_release_for_windows"},
]


class Refused(Exception):
    """What the rehearsal cannot rehearse as the forge would: one line."""


# --- The workflow read as data -----------------------------------------------------------------

def load_workflow(text):
    document = yaml.safe_load(text)
    if True in document:  # YAML 1.1 reads the key "on" as true
        document["on"] = document.pop(True)
    return document


def expression(text):
    """The inside of "${{ ... }}", or the text itself (an if: may leave the braces out)."""
    found = re.fullmatch(r"\s*\$\{\{(.*)\}\}\s*", text)
    return (found.group(1) if found else text).strip()


def step_runs(condition, failed):
    """Whether a step with this if: runs, the job's steps before it having failed or not."""
    if condition is None:
        return not failed
    term = expression(str(condition))
    if term in ("!cancelled()", "always()"):
        return True
    if term == "success()":
        return not failed
    if term == "failure()":
        return failed
    raise Refused(f"cannot rehearse the step condition {condition!r}")


def needs_of(job):
    needs = job.get("needs", [])
    return [needs] if isinstance(needs, str) else needs


def job_runs(job, results):
    """Whether a job runs, given the results ("success", "failure", "skipped") of the jobs it needs."""
    condition = job.get("if")
    if condition is None:
        return all(results[name] == "success" for name in needs_of(job))
    for term in expression(str(condition)).split("&&"):
        term = term.strip()
        compared = re.fullmatch(r"needs\.([\w-]+)\.result\s*(==|!=)\s*'(\w+)'", term)
        if compared:
            name, operator, value = compared.groups()
            if (results[name] == value) != (operator == "=="):
                return False
        elif term not in ("!cancelled()", "always()"):
            raise Refused(f"cannot rehearse the job condition {condition!r}")
    return True


def substitute(value, matrix):
    """A value with each ${{ matrix.NAME }} of a leg's matrix given; any other expression is refused."""
    value = str(value)
    for key, given in matrix.items():
        value = value.replace("${{ matrix." + key + " }}", given)
    if "${{" in value:
        raise Refused(f"cannot rehearse the expression in {value!r}")
    return value


ACTIONS = ("actions/checkout", "actions/upload-artifact", "actions/download-artifact")


# One run of a workflow job: its name in the output and logs, the workflow job it is of, that job,
# the matrix values it is given, its container image and that image's suite (None for Wine's).
Leg = collections.namedtuple("Leg", "name workflow_name job matrix image suite")


def suite_of(image):
    if image not in SUITES:
        raise Refused(f"cannot rehearse the container {image!r}: only {' and '.join(SUITES)}")
    return SUITES[image]


def legs(name, job):
    """The legs the rehearsal runs of a job: the windows job's one, under Wine; one a system of a
    matrix over system, named as the forge names a matrix job's legs, "check (debian:12)"; else one."""
    if is_windows(job):
        return [Leg(name, name, job, {"os": WINE_MATRIX_OS}, None, None)]
    matrix = job.get("strategy", {}).get("matrix")
    if matrix is None:
        given = [(name, {})]
    elif list(matrix) == ["system"] and isinstance(matrix["system"], list):
        given = [(f"{name} ({system})", {"system": system}) for system in matrix["system"]]
    else:
        raise Refused(f"cannot rehearse the matrix {matrix!r} of the job {name}")
    if "container" not in job:
        raise Refused(f"cannot rehearse the job {name} outside a container")
    found = []
    for leg_name, values in given:
        image = substitute(job["container"], values)
        found.append(Leg(leg_name, name, job, values, image, suite_of(image)))
    return found


def check_rehearsable(jobs):
    """The legs to run, in the order they are started (the verify job after the release job's);
    refuses, before any job runs, a condition, action, container or expression the rehearsal
    cannot take."""
    order = [name for name in jobs if name in ("check", "release")]
    order += ["verify"] + [name for name in jobs if name not in ("check", "release")]
    verify = {"needs": "release", "container": jobs["release"].get("container"),
              "steps": verify_steps(jobs["release"]), "timeout-minutes": 60}
    planned = [leg for name in order for leg in legs(name, verify if name == "verify" else jobs[name])]
    for leg in planned:
        job_runs(leg.job, {name: "success" for name in needs_of(leg.job)})
        for step in steps_of(leg.job):
            step_runs(step.get("if"), False)
            if "uses" in step and step["uses"].split("@")[0] not in ACTIONS:
                raise Refused(f"cannot rehearse the action {step['uses']!r}")
            for value in [step.get("run", "")] + list(step.get("with", {}).values()):
                substitute(value, leg.matrix)
    return planned


def waits_for(leg, planned):
    """The legs a leg starts after: those of the jobs it needs; for the windows job every check
    leg too; for a check leg the check legs before it. The forge runs each on a machine of its
    own; here they would share the cores, and under two make check at once beside the release
    jobs, Wine tests have missed a client's record in their 10 s and a killed run's leftovers."""
    after = set(needs_of(leg.job)) | ({"check"} if is_windows(leg.job) else set())
    earlier = planned[:planned.index(leg)] if leg.workflow_name == "check" else []
    return [other.name for other in planned
            if other.workflow_name in after or (other in earlier and other.workflow_name == "check")]


def job_result(outcomes):
    """A job's result from its legs' outcomes, as the jobs that need it see it."""
    if "failure" in outcomes:
        return "failure"
    return "success" if all(outcome == "success" for outcome in outcomes) else "skipped"


def file_name(leg_name):
    """A leg's name as its log's and folders' name: "check (debian:12)" gives check-debian-12."""
    return re.sub(r"[^\w.-]+", "-", leg_name).strip("-")


def apt_cache(suite, leg_name):
    """Where a leg's downloads are kept: a folder a suite, as the suites' packages differ, and in
    it one a leg, as apt-get of two legs at once would meet on the archives' lock."""
    return APT_ARCHIVES / suite / file_name(leg_name)


def verify_steps(release):
    """The verify job: the release job's steps before the line that makes the artifact (the
    bootstrap, the checkout, its set-up), then the artifact downloaded and checked."""
    steps = steps_of(release)
    making = next(index for index, step in enumerate(steps) if "release-for-windows" in step.get("run", ""))
    download = {"uses": "actions/download-artifact@rehearsal",
                "with": {"name": "release-for-windows", "path": ARTIFACT}}
    return steps[:making] + [download] + VERIFY_RUNS


def is_windows(job):
    return "windows" in str(job.get("runs-on", "")) + str(job.get("strategy", {}).get("matrix", {}).get("os", ""))


def steps_of(job):
    return job.get("steps", [])


def step_name(step):
    return step.get("name") or step.get("uses") or step.get("run", "").strip().splitlines()[0]


def summary(results):
    """One line a job, then "N passed, M failed" over the jobs that ran: results is a list of
    (job, outcome, first failing step or None) with outcome "success", "failure" or "skipped"."""
    lines = []
    for job, outcome, failing in results:
        if outcome == "success":
            lines.append(f"{job}: passed")
        elif outcome == "skipped":
            lines.append(f"{job}: skipped (a job it needs did not pass)")
        else:
            lines.append(f"{job}: FAILED at step {failing}")
    passed = sum(outcome == "success" for _, outcome, _ in results)
    failed = sum(outcome == "failure" for _, outcome, _ in results)
    return lines + [f"{passed} passed, {failed} failed"]


# --- The machine's side ------------------------------------------------------------------------

def run(command, log, **options):
    log.flush()
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=False,
                          **options).returncode


def mmdebstrap_version():
    return subprocess.run(["mmdebstrap", "--version"], capture_output=True, text=True, check=True).stdout.strip()


def base_root(suite):
    """The suite's mmdebstrap tarball, made once for each set of its inputs and reused after."""
    command, listed = mmdebstrap_command(suite), sources(suite)
    inputs = "\n".join(command + listed + [mmdebstrap_version()])
    tarball = CACHE / f"{suite}-minbase-{hashlib.sha256(inputs.encode()).hexdigest()[:16]}.tar"
    if tarball.exists():
        return tarball
    CACHE.mkdir(parents=True, exist_ok=True)
    for old in CACHE.glob(f"{suite}-minbase-*.tar"):
        old.unlink()
    print(f"making the bare {suite} root: {tarball.relative_to(ROOT)}", flush=True)
    started = time.monotonic()
    partial = tarball.with_suffix(".partial.tar")
    with open(OUTPUT / f"base-{suite}.log", "w") as log:
        if run(command + [str(partial)] + listed, log) != 0:
            raise Refused(f"mmdebstrap failed: see build/rehearsal/base-{suite}.log")
    partial.rename(tarball)
    print(f"made the bare {suite} root in {time.monotonic() - started:.0f} s", flush=True)
    return tarball


def fresh_root(tarball, folder, log):
    if folder.exists():
        remove_tree(folder)
    folder.mkdir(parents=True)
    if run(["tar", "-xf", str(tarball), "-C", str(folder), "--numeric-owner"], log) != 0:
        raise Refused(f"could not unpack {tarball}")
    for relative, text in list(IMAGE_FILES.items()) + [KEEP_DOWNLOADS]:
        path = folder / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755 if relative.startswith("usr/sbin/") else 0o644)
    # The host's items, deviations from the forge: the name server, and the authorities of the
    # proxy these machines reach the registries through, in place before ca-certificates is set up.
    shutil.copyfile("/etc/resolv.conf", folder / "etc" / "resolv.conf")
    authorities = folder / HOST_AUTHORITIES.relative_to("/")
    authorities.mkdir(parents=True, exist_ok=True)
    for certificate in HOST_AUTHORITIES.glob("*.crt"):
        shutil.copyfile(certificate, authorities / certificate.name)
    for relative in ("github/home", "__w/_temp", WORKSPACE.lstrip("/")):
        (folder / relative).mkdir(parents=True, exist_ok=True)
    os.chown(folder / WORKSPACE.lstrip("/"), RUNNER_UID, RUNNER_UID)
    return folder


def remove_tree(folder):
    # The mounts were in the step's own namespace; --one-file-system all the same.
    subprocess.run(["rm", "-rf", "--one-file-system", str(folder)], check=False)


def commit_of(tree):
    return subprocess.run(["git", "-C", str(tree), "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()


def branch_of(tree):
    found = subprocess.run(["git", "-C", str(tree), "symbolic-ref", "-q", "--short", "HEAD"], capture_output=True,
                           text=True, check=False).stdout.strip()
    return found or "rehearsal"


def checkout(tree, commit, workspace, log):
    """The commit alone (depth 1) on a local branch, owned by the runner's uid, as the forge's
    checkout leaves a push."""
    url = f"file://{Path(tree).resolve()}"
    # The runner's checkout is its own user's; here root's git writes into uid 1001's folder.
    git = ["git", "-c", f"safe.directory={workspace}", "-C", str(workspace)]
    for command in (["git", "init", "-q", str(workspace)],
                    git + ["remote", "add", "origin", url],
                    git + ["fetch", "-q", "--depth", "1", "origin", commit],
                    git + ["checkout", "-q", "-b", branch_of(tree), commit]):
        if run(command, log) != 0:
            return 1
    return run(["chown", "-R", f"{RUNNER_UID}:{RUNNER_UID}", str(workspace)], log)


def copy_artifact(paths, destination, log):
    """upload-artifact: the files or folder given, relative to their closest common folder."""
    found = [path for path in paths if path.exists()]
    if not found:
        return False
    base = found[0] if len(found) == 1 and found[0].is_dir() else Path(os.path.commonpath([p.parent for p in found]))
    destination.mkdir(parents=True)
    for path in found:
        target = destination / path.relative_to(base) if path != base else destination
        if path.is_dir():
            shutil.copytree(path, target, dirs_exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    log.write(f"artifact {destination.name}: {', '.join(str(p.relative_to(base)) for p in found) or '.'}\n")
    return True


class Job:
    """One job's steps, the machine-specific parts left to a subclass: where a path is, how a run:
    line runs."""

    def __init__(self, name, job, tree, commit, log, matrix=None):
        self.name, self.job, self.tree, self.commit, self.log = name, job, tree, commit, log
        self.matrix = matrix or {}
        self.deadline = time.monotonic() + 60 * int(job.get("timeout-minutes", 360))

    def run_steps(self, steps):
        """The first failing step's name, or None."""
        failing = None
        for index, step in enumerate(steps, 1):
            name = step_name(step)
            if not step_runs(step.get("if"), failing is not None):
                self.log.write(f"\n=== step {index} skipped: {name}\n")
                continue
            self.log.write(f"\n=== step {index}: {name}\n")
            started = time.monotonic()
            ok = self.step(index, step)
            self.log.write(f"=== step {index} {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.0f} s\n")
            if not ok and failing is None:
                failing = f"{index} ({name})"
        return failing

    def step(self, index, step):
        if "run" in step:
            return self.run_line(index, substitute(step["run"], self.matrix)) == 0
        action = step.get("uses", "").split("@")[0]
        given = {key: substitute(value, self.matrix) for key, value in step.get("with", {}).items()}
        if action == "actions/checkout":
            return self.checkout() == 0
        if action == "actions/upload-artifact":
            paths = [self.path(line.strip()) for line in given["path"].splitlines() if line.strip()]
            if copy_artifact(paths, OUTPUT / "artifacts" / given["name"], self.log):
                return True
            self.log.write(f"no files found for the artifact {given['name']}\n")
            return given.get("if-no-files-found", "warn") != "error"
        return self.download(given)

    def download(self, given):
        path = self.path(given.get("path", "."))
        if "name" in given:
            chosen = [(OUTPUT / "artifacts" / given["name"], path)]
        else:
            chosen = [(artifact, path / artifact.name) for artifact in sorted((OUTPUT / "artifacts").iterdir())
                      if fnmatch.fnmatchcase(artifact.name, given["pattern"])]
        for artifact, target in chosen:
            if not artifact.is_dir():
                self.log.write(f"no artifact {artifact.name}\n")
                return False
            shutil.copytree(artifact, target, dirs_exist_ok=True)
        return bool(chosen)

    def remaining(self):
        return max(1, self.deadline - time.monotonic())


class LinuxJob(Job):
    def __init__(self, leg, tree, commit, log, root):
        super().__init__(leg.name, leg.job, tree, commit, log, leg.matrix)
        self.root = root
        self.apt_archives = apt_cache(leg.suite, leg.name)
        (self.apt_archives / "partial").mkdir(parents=True, exist_ok=True)

    def path(self, relative):
        return self.root / WORKSPACE.lstrip("/") / relative

    def checkout(self):
        return checkout(self.tree, self.commit, self.path("."), self.log)

    def run_line(self, index, line):
        script = self.root / "__w" / "_temp" / f"step-{index}.sh"
        script.write_text(line if line.endswith("\n") else line + "\n")
        environment = self.root / "__w" / "_temp" / f"step-{index}.environment"
        environment.write_text("\n".join([f"PATH={PATH}", "HOME=/github/home", "CI=true", "GITHUB_ACTIONS=true",
                                          f"GITHUB_WORKSPACE={WORKSPACE}",
                                          # a deviation: npm trusts the proxy's authority through the system bundle
                                          f"NODE_EXTRA_CA_CERTS={SYSTEM_BUNDLE}"]) + "\n")
        command = ["unshare", "--mount", "--pid", "--fork", f"--mount-proc={self.root}/proc", str(ENTER),
                   str(self.root), str(self.apt_archives), str(environment), WORKSPACE, f"/__w/_temp/{script.name}",
                   str(WINE_SLOTS)]
        try:
            return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                  timeout=self.remaining(), check=False).returncode
        except subprocess.TimeoutExpired:
            self.log.write(f"the job's timeout-minutes ({self.job.get('timeout-minutes', 360)}) ran out\n")
            return 1


class WineJob(Job):
    """The windows job under Wine: a fresh prefix, each run: line in a .cmd file run by cmd."""

    def __init__(self, name, job, tree, commit, log, prefix):
        super().__init__(name, job, tree, commit, log, {"os": WINE_MATRIX_OS})
        self.prefix = prefix

    def path(self, windows_path):
        if not re.match(r"[A-Za-z]:\\", windows_path):
            raise Refused(f"cannot rehearse the Windows path {windows_path!r}")
        return self.prefix.prefix / f"drive_{windows_path[0].lower()}" / Path(*windows_path[3:].split("\\"))

    def run_line(self, index, line):
        if line.strip().lower().startswith("certutil "):
            self.log.write("note: certutil is a stub under Wine: the root is not really trusted here\n")
            print(f"{self.name}: note: certutil is a stub under Wine; the trust step proves nothing here", flush=True)
        folder = self.prefix.drive_c / "rehearsal"
        folder.mkdir(exist_ok=True)
        (folder / f"step-{index}.cmd").write_bytes(line.strip().replace("\n", "\r\n").encode() + b"\r\n")
        self.log.flush()
        try:
            return subprocess.run(["wine", "cmd", "/d", "/c", f"C:\\rehearsal\\step-{index}.cmd"], env=self.prefix.env,
                                  cwd=self.prefix.drive_c, stdin=subprocess.DEVNULL, stdout=self.log,
                                  stderr=subprocess.STDOUT, timeout=self.remaining(), check=False).returncode
        except subprocess.TimeoutExpired:
            self.log.write(f"the job's timeout-minutes ({self.job.get('timeout-minutes', 360)}) ran out\n")
            return 1


def linux_job(leg, tree, commit, tarball, log):
    root = fresh_root(tarball, OUTPUT / "roots" / file_name(leg.name), log)
    try:
        return LinuxJob(leg, tree, commit, log, root).run_steps(steps_of(leg.job))
    finally:
        remove_tree(root)


def wine_job(leg, tree, commit, log):
    with wine_slot():
        prefix = WinePrefix()
        try:
            return WineJob(leg.name, leg.job, tree, commit, log, prefix).run_steps(steps_of(leg.job))
        finally:
            prefix.close()


def run_job(leg, planned, tree, commit, tarballs, futures):
    """(name, outcome, first failing step) once the legs it waits for have ended."""
    ended = {name: futures[name].result() for name in waits_for(leg, planned)}
    outcomes = {need: job_result([ended[other.name][1] for other in planned if other.workflow_name == need])
                for need in needs_of(leg.job)}
    if not job_runs(leg.job, outcomes):
        print(summary([(leg.name, "skipped", None)])[0], flush=True)
        return leg.name, "skipped", None
    started = time.monotonic()
    log_name = f"{file_name(leg.name)}.log"
    with open(OUTPUT / log_name, "w", buffering=1) as log:
        if leg.suite is None:
            failing = wine_job(leg, tree, commit, log)
        else:
            failing = linux_job(leg, tree, commit, tarballs[leg.suite], log)
    result = (leg.name, "failure" if failing else "success", failing)
    print(f"{summary([result])[0]} ({time.monotonic() - started:.0f} s; log build/rehearsal/{log_name})", flush=True)
    return result


def rehearse(tree):
    started = time.monotonic()
    commit = commit_of(tree)
    text = subprocess.run(["git", "-C", str(tree), "show", f"{commit}:{WORKFLOW}"], capture_output=True, text=True,
                          check=True).stdout
    planned = check_rehearsable(load_workflow(text)["jobs"])
    if OUTPUT.exists():
        remove_tree(OUTPUT)
    (OUTPUT / "artifacts").mkdir(parents=True)
    print(f"rehearsing {commit[:12]} ({branch_of(tree)}) of {tree}", flush=True)
    suites = sorted({leg.suite for leg in planned if leg.suite})
    with ThreadPoolExecutor(max_workers=len(suites)) as pool:
        tarballs = dict(zip(suites, pool.map(base_root, suites)))
    # As on the forge, a job starts once the jobs it needs are done.
    futures = {}
    with ThreadPoolExecutor(max_workers=len(planned)) as pool:
        for leg in planned:
            futures[leg.name] = pool.submit(run_job, leg, planned, tree, commit, tarballs, futures)
        results = [future.result() for future in futures.values()]
    print(f"rehearsal took {(time.monotonic() - started) / 60:.1f} min")
    print("\n".join(summary(results)))
    return 1 if any(outcome == "failure" for _, outcome, _ in results) else 0


def main():
    parser = argparse.ArgumentParser(description="the workflow's jobs rehearsed here, for HEAD")
    parser.add_argument("--tree", default=str(ROOT), help="the git work tree whose HEAD is rehearsed")
    options = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("make rehearse needs root (unshare, chroot, mounts)")
    # The jobs get the signals as a runner gives them: started in the background (nohup, &), this
    # process would pass on SIGHUP, SIGINT and SIGQUIT ignored to every program of every job.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return rehearse(Path(options.tree))
    except Refused as refusal:
        raise SystemExit(f"make rehearse: {refusal}")


if __name__ == "__main__":
    sys.exit(main())
