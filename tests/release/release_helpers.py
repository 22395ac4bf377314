"""What the release tests share: copies of the tree, runs of make and tools/release.py in a clean
environment, the files of a release folder, a throwaway certificate chain, a SoftHSM2 token holding
its key, Debian 12's own osslsigncode 2.5 beside the system's, a loopback RFC 3161 timestamp server
and a recording stand-in for osslsigncode."""

import atexit
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
from tests.harness import DEFAULT_VERSION, PYTHON, copy_tracked_files, last_summary, suite_environment
from tools.throwaway_chain import CertificateChain, openssl

OSSLSIGNCODE = "/usr/bin/osslsigncode"
RELEASE = "tools/release.py"
IMAGE = ROOT / "build" / "gcc" / "Zorvane Launcher.exe"
OUTPUT = ROOT / "build" / "release-tests"
EPOCH = 1767225600  # 2026-01-01 00:00:00 UTC: a fixed release time
VERSION = DEFAULT_VERSION
PACKAGE = f"Zorvane-Launcher-{VERSION}"
# What two trees sign alike: BUILDINFO names each tree's commit, and SHA256SUMS holds its hash.
SIGNED_FILES = ["Zorvane Launcher.exe", f"{PACKAGE}.sig", f"{PACKAGE}.zip"]
MAKE_FAILED = re.compile(r"^make(\[\d+\])?: \*\*\* \[[^]]*\] Error \d+$")
# What a developer's shell or make check may carry that would change a run.
DROPPED = ("SOURCE_DATE_EPOCH", "LAUNCHER_ATTACH_SIGNATURE", "MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES",
           "VERSION", "WERROR", "LAUNCHER", "EXPECTED_VERSION")


def environment(**settings):
    """The test process's environment without release settings or proxies, plus settings."""
    env = {name: value for name, value in os.environ.items()
           if name not in DROPPED and not name.startswith("LAUNCHER_SIGN_") and not name.lower().endswith("_proxy")}
    env.update(no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost", CMAKE_BUILD_PARALLEL_LEVEL="4")
    env.update({name: str(value) for name, value in settings.items()})
    return env


class Run:
    def __init__(self, result):
        self.code, self.stdout, self.stderr = result.returncode, result.stdout, result.stderr

    @property
    def error_lines(self):
        """stderr's lines but make's own closing "make: *** [Makefile:N: dist] Error 1", which
        follows every failed recipe."""
        return [line for line in self.stderr.splitlines() if not MAKE_FAILED.match(line)]

    def __str__(self):
        return f"exit {self.code}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


def run(command, cwd=ROOT, env=None, umask=None, timeout=300):
    command = [str(part) for part in command]
    if umask is not None:
        command = ["sh", "-c", f"umask {umask:03o} && exec \"$@\"", "sh", *command]
    result = subprocess.run(command, cwd=cwd, env=env if env is not None else environment(), capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=timeout, check=False)
    return Run(result)


def release(output, epoch=EPOCH, image=IMAGE, tree=ROOT, path_prefix=None, **settings):
    """tools/release.py package of tree, with the settings as environment variables."""
    env = environment(**settings)
    if path_prefix:
        env["PATH"] = f"{path_prefix}:{env['PATH']}"
    command = [PYTHON, RELEASE, "package", "--image", image, "--output", output]
    if epoch is not None:
        command += ["--epoch", epoch]
    return run(command, cwd=tree, env=env)


def make_dist(tree, *arguments, env=None, **options):
    return run(["make", "--no-print-directory", "dist", *arguments], cwd=tree, env=env, **options)


def make_verify(tree, folder, env=None):
    return run(["make", "--no-print-directory", "verify", f"RELEASE={folder}"], cwd=tree, env=env)


def release_folder(tree, version=VERSION):
    """Where make dist in tree puts the release of version."""
    return tree / "release" / version


def release_file_names(signed, package=PACKAGE):
    """The files a release folder holds, in C order."""
    names = ["BUILDINFO", "SHA256SUMS", "Zorvane Launcher Conformance.exe", "Zorvane Launcher.exe", f"{package}.zip"]
    return sorted(names + ([f"{package}.sig"] if signed else []))


def folder_contents(folder):
    """Every file under folder with its bytes and modification time, to see that nothing changed."""
    return {path.relative_to(folder): (path.read_bytes(), path.stat().st_mtime_ns)
            for path in sorted(Path(folder).rglob("*")) if path.is_file()}


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


# How a program start shows in the trace of execve_tracer.
EXECVE = re.compile(r'^\d+ +execve\("([^"]*)"')


def execve_tracer(trace):
    """The strace command line to put before a command, so that the file trace names each program
    the command and its children start (--seccomp-bpf: they stop at execve alone, not at every
    system call)."""
    return ["strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", str(trace)]


def programs_started(trace):
    """The names of the programs that the file trace of execve_tracer shows started."""
    return {os.path.basename(match.group(1)) for match in map(EXECVE.match, Path(trace).read_text().splitlines())
            if match}


def fresh_output(name):
    folder = OUTPUT / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.parent.mkdir(parents=True, exist_ok=True)
    return folder


def temporary_folder(prefix):
    """A new folder whose path has a blank, removed when the tests end."""
    folder = Path(tempfile.mkdtemp(prefix=prefix + " "))
    atexit.register(shutil.rmtree, folder, True)
    return folder


def git_copy(destination, commit_epoch=EPOCH):
    """A copy of the tracked files as a repository of its own with one commit made at commit_epoch."""
    copy_tracked_files(destination)
    subprocess.run(["git", "init", "-q"], cwd=destination, capture_output=True, check=True)
    return commit_all(destination, "Release test copy", commit_epoch)


def commit_all(tree, message, epoch):
    """Every change in the repository tree committed as one commit made at epoch."""
    date = f"@{epoch} +0000"
    env = dict(environment(), GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date, GIT_AUTHOR_NAME="Release Tests",
               GIT_AUTHOR_EMAIL="release-tests@localhost", GIT_COMMITTER_NAME="Release Tests",
               GIT_COMMITTER_EMAIL="release-tests@localhost")
    for command in (["add", "-A"], ["commit", "-q", "-m", message]):
        subprocess.run(["git", *command], cwd=tree, env=env, capture_output=True, check=True)
    return tree


def zip_entries(path):
    with zipfile.ZipFile(path) as archive:
        return [(info, archive.read(info)) for info in archive.infolist()]


def image_tests(image, build, version):
    """Runs tests/image on image; returns (passed, failed, output)."""
    env = environment(**suite_environment(ROOT, "gcc", build, launcher=image, expected_version=version),
                      PYTHONDONTWRITEBYTECODE="1")
    result = run([PYTHON, "-m", "tests.check", "--run-folder", ROOT / "tests" / "image",
                  "--name", "image tests"], env=env)
    summary = last_summary(result.stdout)
    if not summary:
        return 0, 1, str(result)
    return summary.passed, summary.failed, str(result)


def offline_verify_options(program=OSSLSIGNCODE):
    """The options that make this osslsigncode verify without fetching the certificates' CRLs:
    2.9 fetches them unless given -ignore-crl; 2.5 fetches none and has no such option."""
    return [] if osslsigncode_version(program) == "osslsigncode 2.5" else ["-ignore-crl"]


def osslsigncode_verify(path, cafile, program=OSSLSIGNCODE):
    """osslsigncode verify of a signed image against cafile, for its signature and its timestamp."""
    return subprocess.run([str(program), "verify", *offline_verify_options(program), "-CAfile", str(cafile),
                           "-TSA-CAfile", str(cafile), "-in", str(path)], capture_output=True, text=True,
                          timeout=60, check=False)


class MakeDistRefusals:
    """What a make dist refused before building shows: a failure, one line of its own on stderr,
    the words, no secret, and no build/, dist/ or release/."""

    def assertRefusedBeforeBuilding(self, tree, result, words, secret=None):
        self.assertNotEqual(result.code, 0, result)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn(words, result.stderr)
        if secret is not None:
            self.assertNotIn(secret, result.stdout + result.stderr, "the secret is shown")
        self.assertEqual([name for name in ("build", "dist", "release") if (tree / name).exists()], [],
                         "something was built")


@functools.lru_cache(maxsize=None)
def shared_chain():
    """One chain for the module and its token: its keys take the longest to make."""
    password = "Zorvane-release-" + os.urandom(12).hex()
    return CertificateChain(temporary_folder("zorvane release chain"), password)


class SoftHsmToken:
    """A SoftHSM2 token in a folder of its own (through SOFTHSM2_CONF), holding the chain's
    signing key, imported from its PKCS#12 file; the key leaves the folder only into the token."""

    MODULE = Path("/usr/lib/softhsm/libsofthsm2.so")
    LABEL = "Zorvane Release Tests"
    OBJECT = "signing key"

    def __init__(self, folder, chain, pin=None):
        self.chain = chain
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "tokens").mkdir()
        config = folder / "softhsm2.conf"
        config.write_text(f"directories.tokendir = {folder / 'tokens'}\nobjectstore.backend = file\n"
                          "log.level = ERROR\n")
        self.environment = {"SOFTHSM2_CONF": str(config)}
        self.pin = pin or "Zorvane-pin-" + os.urandom(8).hex()
        util = functools.partial(subprocess.run, env=dict(os.environ, **self.environment), capture_output=True,
                                 text=True, timeout=60, check=True)
        util(["softhsm2-util", "--init-token", "--free", "--label", self.LABEL, "--so-pin", os.urandom(8).hex(),
              "--pin", self.pin])
        key = folder / "key.pem"
        openssl("pkcs12", "-in", chain.pkcs12, "-nocerts", "-nodes", "-passin", "stdin", "-out", key, cwd=folder,
                secret=chain.password + "\n")
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", key, "-out", "key.p8", cwd=folder)
        util(["softhsm2-util", "--import", folder / "key.p8", "--token", self.LABEL, "--label", self.OBJECT,
              "--id", "01", "--pin", self.pin])
        key.unlink()
        (folder / "key.p8").unlink()
        quote = urllib.parse.quote
        self.key_uri = f"pkcs11:token={quote(self.LABEL)};object={quote(self.OBJECT)};type=private"

    def signing(self, **more):
        """The settings that sign with the token's key and verify against the chain's root."""
        settings = dict(LAUNCHER_SIGN_PKCS11_MODULE=self.MODULE, LAUNCHER_SIGN_KEY=self.key_uri,
                        LAUNCHER_SIGN_CERTS=self.chain.certificates, LAUNCHER_SIGN_PASSWORD=self.pin,
                        LAUNCHER_SIGN_CAFILE=self.chain.root, **self.environment)
        settings.update(more)
        return settings


@functools.lru_cache(maxsize=None)
def shared_token():
    return SoftHsmToken(temporary_folder("zorvane release token"), shared_chain())


DEBIAN_OSSLSIGNCODE = "2.5-4"  # Debian 12's own, whose signatures differ from 2.9's
DEBIAN_OSSLSIGNCODE_FOLDER = ROOT / "build" / "osslsigncode-2.5"


def apt_get_download(package, folder):
    """apt-get download, after apt-get update when the package lists do not know it yet (a new
    machine) and this process may update them."""
    command = ["apt-get", "download", package]
    download = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=120, check=False)
    if download.returncode and os.geteuid() == 0:
        subprocess.run(["apt-get", "update", "-q"], capture_output=True, timeout=300, check=False)
        download = subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=120, check=False)
    return download


@functools.lru_cache(maxsize=None)
def debian_osslsigncode():
    """The folder holding Debian 12's osslsigncode 2.5, unpacked from its package (not installed)
    into build/ once per tree, from apt's cache when it is there; to put first on PATH. Skips
    the caller when the package cannot be had."""
    program = DEBIAN_OSSLSIGNCODE_FOLDER / "usr" / "bin" / "osslsigncode"
    if not program.exists():
        with tempfile.TemporaryDirectory(prefix="osslsigncode-2.5-", dir=ROOT / "build") as work:
            work = Path(work)
            cached = sorted(Path("/var/cache/apt/archives").glob(f"osslsigncode_{DEBIAN_OSSLSIGNCODE}_*.deb"))
            if cached:
                package = cached[0]
            else:
                download = apt_get_download(f"osslsigncode={DEBIAN_OSSLSIGNCODE}", work)
                packages = sorted(work.glob("osslsigncode_*.deb"))
                if download.returncode or not packages:
                    raise unittest.SkipTest(f"Debian's osslsigncode {DEBIAN_OSSLSIGNCODE} cannot be had from the "
                                            f"archive: {(download.stderr.strip().splitlines() or ['no package'])[-1]}")
                package = packages[0]
            subprocess.run(["dpkg-deb", "-x", str(package), str(work / "unpacked")], capture_output=True, check=True)
            try:
                os.replace(work / "unpacked", DEBIAN_OSSLSIGNCODE_FOLDER)
            except OSError:  # another release suite, running beside this one, unpacked it first
                if not program.exists():
                    raise
    version = subprocess.run([str(program), "-v"], capture_output=True, text=True, check=False)
    if not version.stdout.startswith("osslsigncode 2.5"):
        libraries = subprocess.run(["ldd", str(program)], capture_output=True, text=True, check=False)
        raise AssertionError(f"{program} does not run: {version.stdout}{version.stderr}{libraries.stdout}")
    return program.parent


@functools.lru_cache(maxsize=None)
def osslsigncode_version(program):
    """'osslsigncode 2.9' from its first line, 'osslsigncode 2.9, using:'."""
    output = subprocess.run([str(program), "-v"], capture_output=True, text=True, check=False).stdout
    return output.split(",", 1)[0].strip() or Path(program).name


@functools.lru_cache(maxsize=None)
def osslsigncode_programs():
    """Each osslsigncode there is, by version: the system's, and Debian 12's own 2.5 unless it
    cannot be had (then said once)."""
    candidates = [Path(OSSLSIGNCODE)]
    try:
        candidates.append(debian_osslsigncode() / "osslsigncode")
    except unittest.SkipTest as reason:
        print(f"only the system's osslsigncode: {reason}")
    return {osslsigncode_version(program): program for program in candidates}


TIMESTAMP_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class LoopbackTimestampServer:
    """An RFC 3161 responder on 127.0.0.1: `openssl ts -reply` behind a small HTTP server. It
    answers at most MAX_REQUESTS queries and stops by itself after LIFETIME seconds."""

    MAX_REQUESTS = 16
    LIFETIME = 600

    def __init__(self, folder, tsa_name, chain_pem):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "serial").write_text("01\n")
        (folder / "tsa.cnf").write_text(TIMESTAMP_CONFIG.format(serial=folder / "serial"))
        key, certificate = chain_pem.parent / f"{tsa_name}.key", chain_pem.parent / f"{tsa_name}.pem"
        self.requests = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                owner.requests += 1
                if owner.requests > owner.MAX_REQUESTS:
                    self.send_error(503)
                    return
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = owner.reply(query, key, certificate, chain_pem)
                if reply is None:
                    self.send_error(500)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.server.timeout = 10
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.stopper = threading.Timer(self.LIFETIME, self.stop)
        self.stopper.daemon = True
        self.stopper.start()

    def reply(self, query, key, certificate, chain_pem):
        with tempfile.TemporaryDirectory(dir=self.folder) as work:
            query_path, reply_path = Path(work) / "query.tsq", Path(work) / "reply.tsr"
            query_path.write_bytes(query)
            result = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.folder / "tsa.cnf"),
                                     "-queryfile", str(query_path), "-inkey", str(key), "-signer", str(certificate),
                                     "-chain", str(chain_pem), "-out", str(reply_path)],
                                    capture_output=True, timeout=30, check=False)
            return reply_path.read_bytes() if result.returncode == 0 else None

    def stop(self):
        self.stopper.cancel()
        self.server.shutdown()
        self.server.server_close()


RECORDER = """\
#!{python}
# Records how osslsigncode is started: its arguments, its environment and the command lines of
# every process above it; then runs the real one.
import json, os, sys
def ancestors():
    lines, pid = [], os.getppid()
    while pid > 1:
        try:
            lines.append(open(f"/proc/{{pid}}/cmdline", "rb").read().replace(b"\\0", b" ").decode(errors="replace"))
            pid = int(open(f"/proc/{{pid}}/stat").read().rsplit(")", 1)[1].split()[1])
        except OSError:
            break
    return lines
with open(os.environ.get("ZORVANE_OSSLSIGNCODE_LOG", {log!r}), "a") as log:
    log.write(json.dumps({{"argv": sys.argv[1:], "environ": dict(os.environ), "ancestors": ancestors()}}) + "\\n")
os.execv({real!r}, ["osslsigncode", *sys.argv[1:]])
"""


class OsslsigncodeRecorder:
    """A folder to put first on PATH, whose osslsigncode records each start and runs the real one."""

    def __init__(self, folder, real=OSSLSIGNCODE):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.log = folder / "starts.jsonl"
        program = folder / "osslsigncode"
        program.write_text(RECORDER.format(python=PYTHON, log=str(self.log), real=str(real)))
        program.chmod(0o755)

    def starts(self, log=None):
        path = Path(log or self.log)
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]


def files_containing(folders, needle):
    """Every file under folders whose bytes contain needle (str or bytes)."""
    needle = os.fsencode(needle)
    found = []
    for folder in folders:
        for directory, _, names in os.walk(folder):
            for name in names:
                path = Path(directory) / name
                try:
                    if path.is_file() and not path.is_symlink() and needle in path.read_bytes():
                        found.append(path)
                except OSError:
                    continue
    return found
