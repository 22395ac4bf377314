"""The release: release/<version>/ holding Zorvane-Launcher-<version>.zip (the GNU image and
README.txt), the executable, its detached signature when signed, BUILDINFO and SHA256SUMS.

  release.py dist --packages "NAMES"
        what make dist runs, all of it: the version check, the checks below, the package
        installs, a build of its own from the gcc preset alone, signing and the release folder
  release.py verify --release FOLDER --packages "NAMES"
        what make verify runs: rebuilds a published release folder from its BUILDINFO, attaches
        its signature and compares every file byte for byte; needs no key
  release.py preflight
        the checks make dist makes before it builds anything: no uncommitted changes to tracked
        files, a release time to use, signing variables that fit together and files that can be read
  release.py package [--image FILE] [--output DIR] [--epoch SECONDS] [--require-clean]
                     [--expect-version VERSION]
        signs (or attaches a published signature to) an image built before, and writes the
        release folder DIR

Every refusal is one line on stderr. One release time serves the zip's entry times and the
signing time: --epoch, else SOURCE_DATE_EPOCH, else the date of the last commit. VERSION (from
the environment: make passes its command line there) stamps another version than the VERSION
file's.

Signing settings come from the environment; an empty variable counts as not given:
  LAUNCHER_SIGN_PKCS12 + LAUNCHER_SIGN_PASSWORD   sign with this PKCS#12 file and its password
  LAUNCHER_SIGN_URL                               the signature's "more information" URL (-i)
  LAUNCHER_SIGN_TIMESTAMP_URL                     an RFC 3161 server to timestamp the signature
  LAUNCHER_SIGN_CAFILE                            the certificates the signature (and timestamp) must
                                                  verify against; default the system's bundle
  LAUNCHER_ATTACH_SIGNATURE                       a published detached signature to attach instead
The password is read as bytes and taken out of this process's environment at once, so no child
inherits it; it reaches osslsigncode only through a pipe on its standard input, never as an
argument, and is printed and written nowhere.
"""

import argparse
import ctypes
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PRODUCT = "Zorvane Launcher"
EXECUTABLE = "Zorvane Launcher.exe"
FOLDER = PRODUCT + "/"
DEFAULT_IMAGE = ROOT / "build" / "gcc" / EXECUTABLE
RELEASES = ROOT / "release"
CONTRACT_HEADING = "## Behaviour contract"
CHECKSUMS = "SHA256SUMS"
BUILDINFO = "BUILDINFO"
# Files the release build makes that the release folder holds as built: unsigned, not in the zip.
BUILT_ALONGSIDE = ()
BUILD_TARGETS = ("launcher",)
ZIP_EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC, the first time a zip entry can carry
OSSLSIGNCODE_TIMEOUT = 120  # seconds; a timestamp server may be slow, never this slow
# Variables that may carry the password; no child process gets them.
SECRET_CARRIERS = ("LAUNCHER_SIGN_PASSWORD", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES")
PASSWORD_VARIABLE = b"LAUNCHER_SIGN_PASSWORD"

_password = None


class Refusal(Exception):
    """A reason not to go on, said in one line."""


def take_secrets_out_of_the_environment():
    """Keeps the password (any bytes) in this process only and removes every variable that may
    carry it, so that no child, whoever starts it, inherits it."""
    global _password
    _password = os.environb.get(PASSWORD_VARIABLE) or _password
    for name in SECRET_CARRIERS:
        os.environ.pop(name, None)


def signing_password():
    return _password


def setting(name):
    return os.environ.get(name) or None


def package_name(version):
    return f"Zorvane-Launcher-{version}"


def run_step(command, what, quiet=False):
    """Runs one step of the release (never with the password: see
    take_secrets_out_of_the_environment); a failure is a refusal naming the step."""
    try:
        result = subprocess.run([str(part) for part in command], cwd=ROOT, stdin=subprocess.DEVNULL,
                                capture_output=quiet, check=False)
    except OSError as error:
        raise Refusal(f"{what}: cannot start {command[0]}: {error.strerror}") from None
    if result.returncode != 0:
        if quiet:
            sys.stderr.buffer.write(result.stdout + result.stderr)
        raise Refusal(f"{what} failed (exit {result.returncode})")


# The tree and the release time.

def git(*arguments):
    try:
        result = subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, check=False)
    except FileNotFoundError:
        return None
    return result.stdout if result.returncode == 0 else None


def in_git_work_tree():
    """True when this folder is the top of a git work tree (a copy inside another repository's
    folder is not)."""
    top = git("rev-parse", "--show-toplevel")
    return top is not None and Path(top.strip()).resolve() == ROOT


def current_commit():
    commit = git("rev-parse", "HEAD") if in_git_work_tree() else None
    return commit.strip() if commit else "none (not a git work tree)"


def uncommitted_changes():
    status = git("status", "--porcelain", "--untracked-files=no")
    if status is None:
        raise Refusal("git status failed in this tree")
    return [line[3:] for line in status.splitlines() if line.strip()]


def refuse_uncommitted_changes():
    if not in_git_work_tree():
        return  # nothing to compare with; such a tree needs SOURCE_DATE_EPOCH instead
    changed = uncommitted_changes()
    if changed:
        more = f" and {len(changed) - 1} more" if len(changed) > 1 else ""
        raise Refusal(f"the working tree has uncommitted changes to tracked files ({changed[0]}{more}): "
                      "commit or stash them first, a release is built from a commit")


def release_epoch(explicit=None):
    if explicit is not None:
        return explicit
    value = setting("SOURCE_DATE_EPOCH")
    if value is not None:
        if not re.fullmatch(r"[0-9]{1,12}", value):
            raise Refusal(f"SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not '{value}'")
        return int(value)
    if not in_git_work_tree():
        raise Refusal("this tree has no git history to date the release: set SOURCE_DATE_EPOCH "
                      "(seconds since 1970, e.g. the release commit's date)")
    date = git("log", "-1", "--format=%ct")
    if not date or not date.strip().isdigit():
        raise Refusal("git log gives no commit date here: set SOURCE_DATE_EPOCH")
    return int(date.strip())


def check_version(version):
    """tools/check-version's one line, as a refusal."""
    result = subprocess.run([str(ROOT / "tools" / "check-version"), version], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, check=False)
    if result.returncode != 0:
        raise Refusal(result.stderr.strip() or "tools/check-version refused the version")


def release_version(version):
    return version or (ROOT / "VERSION").read_text().strip()


# Signing settings.

class Signing:
    def __init__(self, password_given=False):
        self.pkcs12 = setting("LAUNCHER_SIGN_PKCS12")
        self.password = signing_password()
        self.url = setting("LAUNCHER_SIGN_URL")
        self.timestamp_url = setting("LAUNCHER_SIGN_TIMESTAMP_URL")
        self.cafile = setting("LAUNCHER_SIGN_CAFILE")
        self.attach = setting("LAUNCHER_ATTACH_SIGNATURE")
        self.password_given = password_given or self.password is not None
        self.check()

    def packages(self):
        """The Debian packages that signing or attaching needs."""
        return ["osslsigncode"] if self.mode else []

    @property
    def mode(self):
        if self.attach:
            return "attach"
        return "sign" if self.pkcs12 else None

    def check(self):
        if self.attach and (self.pkcs12 or self.password_given):
            raise Refusal("LAUNCHER_ATTACH_SIGNATURE attaches a published signature instead of signing: "
                          "give it without LAUNCHER_SIGN_PKCS12 and LAUNCHER_SIGN_PASSWORD")
        if self.pkcs12 and not self.password_given:
            raise Refusal("LAUNCHER_SIGN_PKCS12 is given without LAUNCHER_SIGN_PASSWORD: give both to sign, "
                          "or neither for an unsigned package")
        if self.password_given and not self.pkcs12:
            raise Refusal("LAUNCHER_SIGN_PASSWORD is given without LAUNCHER_SIGN_PKCS12: give both to sign, "
                          "or neither for an unsigned package")
        for name, value in (("LAUNCHER_SIGN_URL", self.url), ("LAUNCHER_SIGN_TIMESTAMP_URL", self.timestamp_url)):
            if value and not self.pkcs12:
                raise Refusal(f"{name} is given but nothing is signed: it needs LAUNCHER_SIGN_PKCS12 and "
                              "LAUNCHER_SIGN_PASSWORD")
        if self.cafile and not self.mode:
            raise Refusal("LAUNCHER_SIGN_CAFILE is given but nothing is signed or attached")
        for name, path in (("LAUNCHER_SIGN_PKCS12", self.pkcs12), ("LAUNCHER_ATTACH_SIGNATURE", self.attach),
                           ("LAUNCHER_SIGN_CAFILE", self.cafile)):
            if path:
                try:
                    with open(path, "rb") as file:
                        file.read(1)
                except OSError as error:
                    raise Refusal(f"cannot read {name} '{path}': {error.strerror}") from None

    def verify_options(self):
        """The certificates the signature and its timestamp must chain to; osslsigncode's default
        is the system's bundle for both."""
        return ["-CAfile", self.cafile, "-TSA-CAfile", self.cafile] if self.cafile else []

    def trust_description(self):
        return f"'{self.cafile}'" if self.cafile else "the system's certificate bundle"


def osslsigncode(arguments, secret=None):
    """Runs osslsigncode; secret (bytes) goes to its standard input. Returns (exit code, output
    with the secret taken out)."""
    program = shutil.which("osslsigncode")
    if not program:
        raise Refusal("osslsigncode is not installed (apt-get install osslsigncode)")
    environment = {name: value for name, value in os.environ.items() if name not in SECRET_CARRIERS}
    if isinstance(secret, str):
        secret = os.fsencode(secret)
    try:
        result = subprocess.run([program, *arguments], input=secret or b"", capture_output=True,
                                env=environment, timeout=OSSLSIGNCODE_TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        raise Refusal(f"osslsigncode {arguments[0]} did not finish in {OSSLSIGNCODE_TIMEOUT} s") from None
    output = result.stdout + result.stderr
    if secret:
        output = output.replace(secret, b"<password>")
    return result.returncode, output.decode(errors="replace")


# OpenSSL's error lines: code:error:code:library:function:reason:file:line:data
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):[^:]*:\d+:(.*)$")


def last_words(text):
    """osslsigncode's last meaningful line, to name a failure in one line."""
    lines = [line.strip() for line in text.splitlines()
             if line.strip() and line.strip() not in ("Failed", "Succeeded")]
    if not lines:
        return "no reason given"
    error = OPENSSL_ERROR.match(lines[-1])
    if error:
        return error.group(1) + (f": {error.group(2)}" if error.group(2) else "")
    return lines[-1]


def sign(signing, unsigned, signed, epoch):
    arguments = ["sign", "-pkcs12", signing.pkcs12, "-readpass", "/dev/stdin", "-h", "sha256", "-n", PRODUCT]
    if signing.url:
        arguments += ["-i", signing.url]
    arguments += ["-time", str(epoch)]
    if signing.timestamp_url:
        arguments += ["-ts", signing.timestamp_url]
    code, text = osslsigncode(arguments + ["-in", str(unsigned), "-out", str(signed)], secret=signing.password)
    if code == 0 and signed.exists():
        return
    if "Wrong password" in text or "mac verify failure" in text:
        raise Refusal(f"LAUNCHER_SIGN_PASSWORD does not open '{signing.pkcs12}' (wrong password)")
    if "PKCS#12" in text:
        raise Refusal(f"'{signing.pkcs12}' is not a PKCS#12 file that osslsigncode can read: {last_words(text)}")
    if signing.timestamp_url and re.search(r"timestamp|Connecting|HTTP|curl", text, re.IGNORECASE):
        raise Refusal(f"no timestamp from {signing.timestamp_url}: {last_words(text)}")
    raise Refusal(f"osslsigncode could not sign: {last_words(text)}")


def attach(signing, unsigned, signed):
    code, text = osslsigncode(["attach-signature", "-sigin", signing.attach, *signing.verify_options(),
                               "-in", str(unsigned), "-out", str(signed)])
    if code != 0 or not signed.exists():
        raise Refusal(f"the signature '{signing.attach}' does not attach to this build "
                      f"(another build or version?): {last_words(text)}")


def verify(signing, signed):
    code, text = osslsigncode(["verify", "-ignore-cdp", *signing.verify_options(), "-in", str(signed)])
    if code != 0 or "Signature verification: ok" not in text:
        raise Refusal(f"the signature does not verify against {signing.trust_description()}: {last_words(text)}")
    # osslsigncode reports success even when only the timestamp fails to verify.
    timestamped = "Timestamp is not available" not in text
    if signing.timestamp_url and not timestamped:
        raise Refusal(f"the signature carries no timestamp from {signing.timestamp_url}")
    if timestamped and "Timestamp Server Signature verification: ok" not in text:
        raise Refusal(f"the timestamp does not verify against {signing.trust_description()}")


def signed_executable(signing, unsigned, staging, epoch):
    """Signs or attaches in staging; returns (signed executable, detached signature)."""
    signed = staging / "signed.exe"
    if signing.mode == "sign":
        sign(signing, unsigned, signed, epoch)
    else:
        attach(signing, unsigned, signed)
    verify(signing, signed)
    # Anyone can check the published pair: without its signature the executable is the build.
    removed = staging / "removed.exe"
    code, text = osslsigncode(["remove-signature", "-in", str(signed), "-out", str(removed)])
    if code != 0 or removed.read_bytes() != unsigned.read_bytes():
        raise Refusal(f"removing the signature does not give back the unsigned build: {last_words(text)}")
    signature = staging / "signature.der"
    code, text = osslsigncode(["extract-signature", "-in", str(signed), "-out", str(signature)])
    if code != 0:
        raise Refusal(f"osslsigncode could not extract the signature: {last_words(text)}")
    return signed, signature


# The package.

def image_version(image):
    import pefile  # python3-pefile, installed with every build

    try:
        pe = pefile.PE(str(image), fast_load=True)
    except FileNotFoundError:
        raise Refusal(f"no image at '{image}': build it first (make gcc)") from None
    except pefile.PEFormatError as error:
        raise Refusal(f"'{image}' is not a Windows image: {error}") from None
    pe.parse_data_directories([pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        raise Refusal(f"'{image}' carries no version block")
    fixed = pe.VS_FIXEDFILEINFO[0]
    return (f"{fixed.FileVersionMS >> 16}.{fixed.FileVersionMS & 0xFFFF}."
            f"{fixed.FileVersionLS >> 16}.{fixed.FileVersionLS & 0xFFFF}")


def contract_text():
    """The README's "Behaviour contract" section, heading included, with CRLF line ends."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    if CONTRACT_HEADING not in lines:
        raise Refusal(f"README.md has no '{CONTRACT_HEADING}' section")
    start = lines.index(CONTRACT_HEADING)
    end = next((index for index in range(start + 1, len(lines)) if lines[index].startswith("## ")), len(lines))
    section = lines[start:end]
    while section and not section[-1].strip():
        section.pop()
    return "".join(line + "\r\n" for line in section).encode("utf-8")


def zip_bytes(executable, readme, epoch):
    """Fixed entry times (UTC), modes and order, no extra fields, and stored entries (deflated
    bytes would depend on the zlib build): the same bytes wherever and whenever they are made."""
    date_time = time.gmtime(max(epoch, ZIP_EARLIEST))[:6]
    entries = [(FOLDER, None, 0o040755), (FOLDER + "README.txt", readme, 0o100644),
               (FOLDER + EXECUTABLE, executable, 0o100755)]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        for name, data, mode in sorted(entries):
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = mode << 16 | (0x10 if data is None else 0)
            archive.writestr(info, b"" if data is None else data)
    return buffer.getvalue()


def checksums(files):
    """sha256sum's own format, names in C order, so that `sha256sum -c SHA256SUMS` checks them."""
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in sorted(files)).encode()


# BUILDINFO: the tools whose versions can change a byte of the release.

def first_output_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60,
                                check=False)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    lines = (result.stdout + result.stderr).splitlines()
    return lines[0].strip() if lines else ""


def reported_version(line):
    """The first word of a tool's version line that starts with a digit: "GNU ld (GNU Binutils)
    2.40" gives 2.40, "osslsigncode 2.9, using:" gives 2.9."""
    word = next((word for word in line.split() if word[:1].isdigit()), None)
    return word.rstrip(",;:") if word else "unknown"


def owning_package(path):
    """The Debian package that installed path and its version, or None."""
    candidates = [str(path), os.path.realpath(path)]  # the link a package put there, else its target
    for candidate in list(candidates):
        for prefix in ("/usr/bin/", "/usr/lib/"):  # merged /usr: dpkg may know the file by /bin or /lib
            if candidate.startswith(prefix):
                candidates.append(candidate[4:])
    for candidate in dict.fromkeys(candidates):
        owner = first_output_line(["dpkg-query", "-S", candidate])
        if ": " in owner and not owner.startswith("dpkg-query:"):
            name = owner.split(": ", 1)[0].split(",")[0].strip()
            version = first_output_line(["dpkg-query", "-W", "-f=${Version}", name])
            return f"{name} {version}"
    return None


def program(name):
    found = shutil.which(name)
    return Path(found) if found else None


def mingw_headers():
    header = Path("/usr/x86_64-w64-mingw32/include/_mingw_mac.h")
    if not header.exists():
        return "unknown", header
    text = header.read_text(errors="replace")
    parts = [re.search(rf"#define __MINGW64_VERSION_{part} (\d+)", text) for part in ("MAJOR", "MINOR", "BUGFIX")]
    return ".".join(match.group(1) if match else "?" for match in parts), header


def osslsigncode_libraries(osslsigncode_path):
    """The OpenSSL library osslsigncode runs with, as it reports it, and where ldd finds it."""
    line = ""
    try:
        result = subprocess.run([str(osslsigncode_path), "-v"], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=60, check=False)
        line = next((text for text in result.stdout.splitlines() if "OpenSSL" in text), "")
    except (OSError, subprocess.TimeoutExpired):
        pass
    library = re.search(r"Library: OpenSSL (\S+)", line) or re.search(r"OpenSSL (\S+)", line)
    path = None
    try:
        linked = subprocess.run(["ldd", str(osslsigncode_path)], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=60, check=False).stdout
        found = re.search(r"libcrypto\.so\S*\s+=>\s+(\S+)", linked)
        path = Path(found.group(1)) if found else None
    except OSError:
        pass
    return (library.group(1) if library else "unknown"), path


def tools(signing):
    """(name, version as the tool reports it, path) of each tool that can change a byte."""
    found = []
    for name, command in (("g++", "x86_64-w64-mingw32-g++"), ("ld", "x86_64-w64-mingw32-ld"),
                          ("windres", "x86_64-w64-mingw32-windres"), ("cmake", "cmake")):
        path = program(command)
        version = reported_version(first_output_line([str(path), "--version"])) if path else "missing"
        found.append((name, version, path or command))
    found.append(("mingw-w64-headers", *mingw_headers()))
    found.append(("python", ".".join(map(str, sys.version_info[:3])), Path(sys.executable)))
    if signing.mode:
        path = program("osslsigncode")
        line = first_output_line([str(path), "-v"]) if path else ""
        found.append(("osslsigncode", reported_version(line) if path else "missing", path or "osslsigncode"))
        if path:
            version, library = osslsigncode_libraries(path)
            found.append(("openssl", version, library or "libcrypto"))
        if "libengine-pkcs11-openssl" in signing.packages():
            engine = Path("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so")
            package = owning_package(engine) or ""
            found.append(("libp11", package.split(" ", 1)[1] if " " in package else "unknown", engine))
    return found


def buildinfo(commit, version, epoch, signing):
    lines = [f"commit: {commit}", f"version: {version}", f"epoch: {epoch}"]
    for name, tool_version, path in tools(signing):
        lines.append(f"tool: {name} {tool_version} ({path})")
        package = owning_package(path) if isinstance(path, Path) and path.exists() else None
        lines.append(f"package: {package}" if package else f"package: none ({path} is not from a Debian package)")
    return ("\n".join(lines) + "\n").encode()


def parse_buildinfo(text):
    """BUILDINFO's fields, and for each tool by name its version and its package line."""
    fields, found, last_tool = {}, {}, None
    for line in text.splitlines():
        key, _, value = line.partition(": ")
        if key == "tool":
            last_tool, _, rest = value.partition(" ")
            found[last_tool] = [rest.split(" (", 1)[0], ""]
        elif key == "package" and last_tool:
            found[last_tool][1] = value
        elif key:
            fields[key] = value
    return fields, {name: tuple(entry) for name, entry in found.items()}


# The release folder.

RENAME_NOREPLACE, RENAME_EXCHANGE = 1, 2
AT_FDCWD = -100


def rename_folder(source, target, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target), flags) != 0:
        error = ctypes.get_errno()
        raise Refusal(f"cannot put '{target}' in place: {os.strerror(error)}")


def publish(output, files):
    """Makes the release folder whole beside its place (same file system), then puts it there in
    one step. rename(2) cannot replace a non-empty folder, and removing the old one first would
    leave a moment with none; renameat2's RENAME_EXCHANGE swaps the two names at once, so that
    output is the old folder or the new one, never a part. (A symlink switched by rename would do
    the same, but leaves a link where tools that copy or upload a release expect a folder.)"""
    output.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{output.name}.", dir=output.parent))
    try:
        for name, data in files.items():
            (staging / name).write_bytes(data)
            (staging / name).chmod(0o755 if name.endswith(".exe") else 0o644)
        staging.chmod(0o755)
        if output.is_dir() and not output.is_symlink():
            rename_folder(staging, output, RENAME_EXCHANGE)  # staging now holds the old folder
        else:
            rename_folder(staging, output, RENAME_NOREPLACE)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def release_files(image, version, epoch, signing, commit):
    """Every file of the release folder, by name, made in a temporary folder."""
    readme = contract_text()
    name = package_name(version)
    files = {}
    with tempfile.TemporaryDirectory(prefix="zorvane-release-") as staging:
        staging = Path(staging)
        unsigned = staging / EXECUTABLE
        shutil.copyfile(image, unsigned)
        if signing.mode:
            signed, signature = signed_executable(signing, unsigned, staging, epoch)
            files[EXECUTABLE] = signed.read_bytes()
            files[name + ".sig"] = signature.read_bytes()
        else:
            files[EXECUTABLE] = unsigned.read_bytes()
    for extra in BUILT_ALONGSIDE:
        files[extra] = (image.parent / extra).read_bytes()
    files[name + ".zip"] = zip_bytes(files[EXECUTABLE], readme, epoch)
    files[BUILDINFO] = buildinfo(commit, version, epoch, signing)
    files[CHECKSUMS] = checksums(files)
    return files


def package(image, output, epoch=None, require_clean=False, expect_version=None):
    if require_clean:
        refuse_uncommitted_changes()
    signing = Signing()
    epoch = release_epoch(epoch)
    version = image_version(image)
    if expect_version is not None:
        expected = release_version(expect_version)
        if version != expected:
            raise Refusal(f"'{image}' carries version {version}, not {expected}: rebuild it")
    if not signing.mode:
        print("release: unsigned package (no LAUNCHER_SIGN_PKCS12 and LAUNCHER_SIGN_PASSWORD given)")
    files = release_files(image, version, epoch, signing, current_commit())
    output = output or RELEASES / version
    publish(output, files)
    kind = {"sign": "signed", "attach": "with the attached signature"}.get(signing.mode, "unsigned")
    print(f"release: {output} ({kind}): {', '.join(sorted(files))}")


# make dist and make verify.

def install_packages(names):
    run_step([ROOT / "tools" / "install-packages", *names], "installing the packages a release needs")


def build_image(version, folder, quiet=False):
    """A build folder of its own, configured from the gcc preset alone, new each time, so that no
    value set by hand in another build's cache reaches a release."""
    shutil.rmtree(folder, ignore_errors=True)
    run_step(["cmake", "--preset", "gcc", "-B", folder, f"-DLAUNCHER_VERSION={version}"],
             "configuring the release build", quiet=True)
    run_step(["cmake", "--build", folder, "--parallel", "--target", *BUILD_TARGETS], "the release build",
             quiet=quiet)
    return folder / EXECUTABLE


def dist(packages):
    version = setting("VERSION") or ""
    check_version(version)
    preflight()
    install_packages(packages + Signing().packages())
    image = build_image(version, ROOT / "build" / f"release-{release_version(version)}")
    package(image, RELEASES / release_version(version), require_clean=True, expect_version=version)


def refuse_another_commit(commit):
    here = current_commit()
    if here != commit:
        raise Refusal(f"the working tree is at {here}, the release was built from {commit}: "
                      f"git checkout {commit} first")
    changed = uncommitted_changes()
    if changed:
        raise Refusal(f"the working tree is at {here} with uncommitted changes to tracked files "
                      f"({changed[0]}), the release was built from {commit}: commit or stash them first")


def published_files(folder):
    if not folder.is_dir():
        raise Refusal(f"'{folder}' is not a release folder")
    files = {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.is_file()}
    for name in (CHECKSUMS, BUILDINFO):
        if name not in files:
            raise Refusal(f"'{folder}' has no {name}: not a release folder")
    listed = {}
    for line in files[CHECKSUMS].decode(errors="replace").splitlines():
        digest, _, name = line.partition("  ")
        listed[name] = digest
    others = sorted(set(files) - {CHECKSUMS})
    if sorted(listed) != others:
        raise Refusal(f"{CHECKSUMS} in '{folder}' lists {', '.join(sorted(listed))}, the folder holds {', '.join(others)}")
    for name in others:
        if hashlib.sha256(files[name]).hexdigest() != listed[name]:
            raise Refusal(f"{CHECKSUMS} does not hold in '{folder}': {name} has another SHA-256")
    return files


def verify_release(folder, packages):
    """Rebuilds the release of folder and compares it; returns the exit status."""
    published = published_files(folder)
    fields, published_tools = parse_buildinfo(published[BUILDINFO].decode(errors="replace"))
    for field in ("commit", "version", "epoch"):
        if field not in fields:
            raise Refusal(f"BUILDINFO in '{folder}' has no '{field}:' line")
    refuse_another_commit(fields["commit"])
    version, epoch = fields["version"], int(fields["epoch"])
    check_version(version)
    signatures = [name for name in published if name.endswith(".sig")]
    global _password
    _password = None  # a rebuild only ever attaches the published signature
    for name in ("LAUNCHER_SIGN_PKCS12", "LAUNCHER_SIGN_URL", "LAUNCHER_SIGN_TIMESTAMP_URL",
                 "LAUNCHER_ATTACH_SIGNATURE") + (() if signatures else ("LAUNCHER_SIGN_CAFILE",)):
        os.environ.pop(name, None)
    with tempfile.TemporaryDirectory(prefix="verify-", dir=ROOT / "build" if (ROOT / "build").is_dir() else None) \
            as work:
        work = Path(work)
        if signatures:
            signature = work / signatures[0]
            signature.write_bytes(published[signatures[0]])
            os.environ["LAUNCHER_ATTACH_SIGNATURE"] = str(signature)
        signing = Signing()
        install_packages(packages + signing.packages())
        image = build_image(version, work / "build", quiet=True)
        rebuilt = release_files(image, image_version(image), epoch, signing, fields["commit"])
    differing = sorted(name for name in set(published) | set(rebuilt) if published.get(name) != rebuilt.get(name))
    if not differing:
        print(f"verified: {len(published)} files identical")
        return 0
    _, rebuilt_tools = parse_buildinfo(rebuilt[BUILDINFO].decode())
    for name in sorted(set(published_tools) | set(rebuilt_tools)):
        if published_tools.get(name) != rebuilt_tools.get(name):
            here, there = (tools.get(name, ("none", "not used")) for tools in (rebuilt_tools, published_tools))
            print(f"tool differs: {name}: {here[0]} here (package {here[1]}), {there[0]} in BUILDINFO "
                  f"(package {there[1]})")
    print(f"differs: {', '.join(differing)}")
    return 1


def preflight():
    refuse_uncommitted_changes()
    release_epoch()
    Signing()


def unexpected(error):
    """One line for an error nobody foresaw: its kind and place, and its words only when no
    password is held (they might quote it, in any spelling)."""
    frames = []
    trace = error.__traceback__
    while trace is not None:
        frames.append(f"{trace.tb_frame.f_code.co_name}:{trace.tb_lineno}")
        trace = trace.tb_next
    words = "" if signing_password() else f": {error}"
    place = frames[-1] if frames else "?"
    return f"release: unexpected {type(error).__name__} in {place}{words}"


def main():
    take_secrets_out_of_the_environment()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    release = commands.add_parser("dist")
    release.add_argument("--packages", default="", help="the Debian packages the build needs")
    check = commands.add_parser("verify")
    check.add_argument("--release", required=True, type=Path, help="the published release folder")
    check.add_argument("--packages", default="")
    commands.add_parser("preflight")
    build = commands.add_parser("package")
    build.add_argument("--image", type=Path, default=DEFAULT_IMAGE)
    build.add_argument("--output", type=Path, help="the release folder; default release/<version>")
    build.add_argument("--epoch", type=int)
    build.add_argument("--require-clean", action="store_true")
    build.add_argument("--expect-version", help="the version the image must carry; empty for the VERSION file's")
    options = parser.parse_args()
    try:
        if options.command == "dist":
            dist(options.packages.split())
        elif options.command == "verify":
            return verify_release(options.release.resolve(), options.packages.split())
        elif options.command == "preflight":
            preflight()
        else:
            if options.epoch is not None and options.epoch < 0:
                raise Refusal("--epoch must not be negative")
            package(options.image, options.output, options.epoch, options.require_clean, options.expect_version)
    except Refusal as refusal:
        print(f"release: {refusal}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("release: interrupted", file=sys.stderr)
        return 130
    except BaseException as error:  # noqa: B036  no traceback: it could show the password
        print(unexpected(error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
