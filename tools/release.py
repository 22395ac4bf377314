"""The release package: dist/Zorvane-Launcher-<version>.zip with the GNU image and README.txt, the
executable, its detached signature when signed, and dist/SHA256SUMS.

  release.py preflight [--password-given]
        what make dist checks before it builds anything: no uncommitted changes to tracked files,
        a release time to use, signing variables that fit together and files that can be read
  release.py package [--image FILE] [--output DIR] [--epoch SECONDS] [--require-clean]
                     [--expect-version VERSION]
        signs (or attaches a published signature to) an image built before, and packages it

Every refusal is one line on stderr. One release time serves the zip's entry times and the
signing time: --epoch, else SOURCE_DATE_EPOCH, else the date of the last commit.

Signing settings come from the environment; an empty variable counts as not given:
  LAUNCHER_SIGN_PKCS12 + LAUNCHER_SIGN_PASSWORD   sign with this PKCS#12 file and its password
  LAUNCHER_SIGN_URL                               the signature's "more information" URL (-i)
  LAUNCHER_SIGN_TIMESTAMP_URL                     an RFC 3161 server to timestamp the signature
  LAUNCHER_SIGN_CAFILE                            the certificates the signature (and timestamp) must
                                                  verify against; default the system's bundle
  LAUNCHER_ATTACH_SIGNATURE                       a published detached signature to attach instead
The password reaches osslsigncode through a pipe on its standard input, never as an argument, and
is written nowhere.
"""

import argparse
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
DEFAULT_OUTPUT = ROOT / "dist"
CONTRACT_HEADING = "## Behaviour contract"
CHECKSUMS = "SHA256SUMS"
ZIP_EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC, the first time a zip entry can carry
OSSLSIGNCODE_TIMEOUT = 120  # seconds; a timestamp server may be slow, never this slow
# Variables that may carry the password; no child process gets them.
SECRET_CARRIERS = ("LAUNCHER_SIGN_PASSWORD", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES")


class Refusal(Exception):
    """A reason not to go on, said in one line."""


def setting(name):
    return os.environ.get(name) or None


def package_name(version):
    return f"Zorvane-Launcher-{version}"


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


def refuse_uncommitted_changes():
    if not in_git_work_tree():
        return  # nothing to compare with; such a tree needs SOURCE_DATE_EPOCH instead
    status = git("status", "--porcelain", "--untracked-files=no")
    if status is None:
        raise Refusal("git status failed in this tree")
    changed = [line[3:] for line in status.splitlines() if line.strip()]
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


# Signing settings.

class Signing:
    def __init__(self, password_given=False):
        self.pkcs12 = setting("LAUNCHER_SIGN_PKCS12")
        self.password = setting("LAUNCHER_SIGN_PASSWORD")
        self.url = setting("LAUNCHER_SIGN_URL")
        self.timestamp_url = setting("LAUNCHER_SIGN_TIMESTAMP_URL")
        self.cafile = setting("LAUNCHER_SIGN_CAFILE")
        self.attach = setting("LAUNCHER_ATTACH_SIGNATURE")
        self.password_given = password_given or self.password is not None
        self.check()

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
    program = shutil.which("osslsigncode")
    if not program:
        raise Refusal("osslsigncode is not installed (apt-get install osslsigncode)")
    environment = {name: value for name, value in os.environ.items() if name not in SECRET_CARRIERS}
    try:
        result = subprocess.run([program, *arguments], input=(secret or "").encode(), capture_output=True,
                                env=environment, timeout=OSSLSIGNCODE_TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        raise Refusal(f"osslsigncode {arguments[0]} did not finish in {OSSLSIGNCODE_TIMEOUT} s") from None
    text = (result.stdout + result.stderr).decode(errors="replace")
    if secret:
        text = text.replace(secret, "<password>")
    return result.returncode, text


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
    """Fixed entry times (UTC), modes and order, and no extra fields: the same bytes wherever
    and whenever they are made, with the same zlib."""
    date_time = time.gmtime(max(epoch, ZIP_EARLIEST))[:6]
    entries = [(FOLDER, None, 0o040755), (FOLDER + "README.txt", readme, 0o100644),
               (FOLDER + EXECUTABLE, executable, 0o100755)]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, mode in sorted(entries):
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = 3
            info.external_attr = mode << 16 | (0x10 if data is None else 0)
            if data is None:
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data, compresslevel=9)
    return buffer.getvalue()


def checksums(files):
    """sha256sum's own format, names in C order, so that `sha256sum -c SHA256SUMS` checks them."""
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\n" for name in sorted(files)).encode()


def publish(output, files, stale):
    """Moves the finished files into output, the checksums last; each appears whole or not at all."""
    output.mkdir(parents=True, exist_ok=True)
    for name in sorted(files, key=lambda name: name == CHECKSUMS):
        partial = output / f".{name}.partial"
        partial.write_bytes(files[name])
        partial.chmod(0o755 if name == EXECUTABLE else 0o644)
        os.replace(partial, output / name)
    for name in stale:
        (output / name).unlink(missing_ok=True)


def package(image, output, epoch=None, require_clean=False, expect_version=None):
    if require_clean:
        refuse_uncommitted_changes()
    signing = Signing()
    epoch = release_epoch(epoch)
    version = image_version(image)
    if expect_version is not None:
        expected = expect_version or (ROOT / "VERSION").read_text().strip()
        if version != expected:
            raise Refusal(f"'{image}' carries version {version}, not {expected}: rebuild it")
    readme = contract_text()
    name = package_name(version)

    with tempfile.TemporaryDirectory(prefix="zorvane-release-") as staging:
        staging = Path(staging)
        unsigned = staging / EXECUTABLE
        shutil.copyfile(image, unsigned)
        files = {}
        if signing.mode:
            signed, signature = signed_executable(signing, unsigned, staging, epoch)
            files[EXECUTABLE] = signed.read_bytes()
            files[name + ".sig"] = signature.read_bytes()
        else:
            print("release: unsigned package (no LAUNCHER_SIGN_PKCS12 and LAUNCHER_SIGN_PASSWORD given)")
            files[EXECUTABLE] = unsigned.read_bytes()
        files[name + ".zip"] = zip_bytes(files[EXECUTABLE], readme, epoch)
        files[CHECKSUMS] = checksums(files)
        publish(output, files, stale=[] if signing.mode else [name + ".sig"])
    kind = {"sign": "signed", "attach": "with the attached signature"}.get(signing.mode, "unsigned")
    print(f"release: {output / (name + '.zip')} ({kind}) and {output / CHECKSUMS}")


def preflight(password_given):
    refuse_uncommitted_changes()
    release_epoch()
    Signing(password_given=password_given)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser("preflight")
    check.add_argument("--password-given", action="store_true",
                       help="LAUNCHER_SIGN_PASSWORD is given where this process cannot see it (make's command line)")
    build = commands.add_parser("package")
    build.add_argument("--image", type=Path, default=DEFAULT_IMAGE)
    build.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    build.add_argument("--epoch", type=int)
    build.add_argument("--require-clean", action="store_true")
    build.add_argument("--expect-version", help="the version the image must carry; empty for the VERSION file's")
    options = parser.parse_args()
    try:
        if options.command == "preflight":
            preflight(options.password_given)
        else:
            if options.epoch is not None and options.epoch < 0:
                raise Refusal("--epoch must not be negative")
            package(options.image, options.output, options.epoch, options.require_clean, options.expect_version)
    except Refusal as refusal:
        print(f"release: {refusal}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
