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
  LAUNCHER_SIGN_PKCS11_MODULE + LAUNCHER_SIGN_KEY + LAUNCHER_SIGN_CERTS + LAUNCHER_SIGN_PASSWORD
                                                  sign with a key in a PKCS#11 token: its module
                                                  (library), the key's pkcs11: URI, the signing
                                                  certificate and its chain (PEM), the PIN
  LAUNCHER_SIGN_URL                               the signature's "more information" URL (-i)
  LAUNCHER_SIGN_TIMESTAMP_URL                     an RFC 3161 server to timestamp the signature
  LAUNCHER_SIGN_CAFILE                            the certificates the signature (and timestamp) must
                                                  verify against; default the system's bundle
  LAUNCHER_ATTACH_SIGNATURE                       a published detached signature to attach instead
The password (or PIN) is read as bytes and taken out of this process's environment at once, so no
child inherits it; it reaches osslsigncode only through a pipe on its standard input, never as an
argument, and is printed and written nowhere. The detached signature is DER PKCS#7, taken from the
signed image's certificate table; any osslsigncode version attaches it.
"""

import argparse
import base64
import copy
import ctypes
import hashlib
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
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
BUILT_ALONGSIDE = ("Zorvane Launcher Conformance.exe",)
BUILD_TARGETS = ("launcher", "conformance")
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
    _password = os.environb.get(PASSWORD_VARIABLE) or None
    for name in SECRET_CARRIERS:
        os.environ.pop(name, None)


def signing_password():
    return _password


def setting(name):
    return os.environ.get(name) or None


def package_name(version):
    return f"Zorvane-Launcher-{version}"


def run_step(command, what, quiet=False, env=None):
    """Runs one step of the release (never with the password: see
    take_secrets_out_of_the_environment); a failure is a refusal naming the step."""
    try:
        result = subprocess.run([str(part) for part in command], cwd=ROOT, stdin=subprocess.DEVNULL,
                                capture_output=quiet, env=env, check=False)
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

KEY_IN_A_TOKEN = ("LAUNCHER_SIGN_PKCS11_MODULE", "LAUNCHER_SIGN_KEY", "LAUNCHER_SIGN_CERTS")
# RFC 7512 attributes that would put the PIN, or where to read it, on osslsigncode's command line.
PIN_ATTRIBUTES = ("pin-value", "pin-source")
PKCS11_ENGINE_PACKAGE = "libengine-pkcs11-openssl"  # libp11's engine, which osslsigncode finds by name


def uri_attribute_names(uri):
    """The attribute names of a pkcs11: URI, path (;) and query (&) alike, decoded and in lower case."""
    path, _, query = uri[len("pkcs11:"):].partition("?")
    pairs = [pair for pair in re.split(r"[;&]", path + "&" + query) if pair]
    return {urllib.parse.unquote(pair.partition("=")[0]).strip().lower() for pair in pairs}


class Signing:
    """Where the key is: a PKCS#12 file (LAUNCHER_SIGN_PKCS12) or a PKCS#11 token (module, key
    URI and certificates); LAUNCHER_SIGN_PASSWORD opens either. Or a published signature to attach."""

    def __init__(self):
        self.pkcs12 = setting("LAUNCHER_SIGN_PKCS12")
        self.module = setting("LAUNCHER_SIGN_PKCS11_MODULE")
        self.key = setting("LAUNCHER_SIGN_KEY")
        self.certs = setting("LAUNCHER_SIGN_CERTS")
        # Whether libp11's engine made the signature: a token signs here, or, for make verify, the
        # published release was signed through one and its signature is attached.
        self.through_token = bool(self.module)
        self.password = signing_password()
        self.url = setting("LAUNCHER_SIGN_URL")
        self.timestamp_url = setting("LAUNCHER_SIGN_TIMESTAMP_URL")
        self.cafile = setting("LAUNCHER_SIGN_CAFILE")
        self.attach = setting("LAUNCHER_ATTACH_SIGNATURE")
        self.password_given = self.password is not None
        self.check()

    @property
    def token_settings(self):
        return {name: value for name, value in zip(KEY_IN_A_TOKEN, (self.module, self.key, self.certs)) if value}

    @property
    def mode(self):
        if self.attach:
            return "attach"
        return "sign" if self.pkcs12 or self.token_settings else None

    def packages(self):
        """The Debian packages that signing or attaching needs."""
        if not self.mode:
            return []
        return ["osslsigncode"] + ([PKCS11_ENGINE_PACKAGE] if self.through_token else [])

    def check(self):
        token = self.token_settings
        if self.attach and (self.pkcs12 or token or self.password_given):
            raise Refusal("LAUNCHER_ATTACH_SIGNATURE attaches a published signature instead of signing: "
                          "give it without LAUNCHER_SIGN_PKCS12, LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, "
                          "LAUNCHER_SIGN_CERTS and LAUNCHER_SIGN_PASSWORD")
        if self.pkcs12 and token:
            raise Refusal(f"LAUNCHER_SIGN_PKCS12 and {', '.join(token)} are both given: sign with one key, "
                          "from a PKCS#12 file or from a PKCS#11 token")
        if token:
            missing = [name for name in KEY_IN_A_TOKEN if name not in token]
            if missing:
                raise Refusal(f"{' and '.join(missing)} not given: a key in a PKCS#11 token needs "
                              "LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, LAUNCHER_SIGN_CERTS and "
                              "LAUNCHER_SIGN_PASSWORD (its PIN)")
            if not self.password_given:
                raise Refusal("a key in a PKCS#11 token is given without LAUNCHER_SIGN_PASSWORD (its PIN)")
            self.check_key_uri()
        if self.pkcs12 and not self.password_given:
            raise Refusal("LAUNCHER_SIGN_PKCS12 is given without LAUNCHER_SIGN_PASSWORD: give both to sign, "
                          "or neither for an unsigned package")
        if self.password_given and not self.mode:
            raise Refusal("LAUNCHER_SIGN_PASSWORD is given without LAUNCHER_SIGN_PKCS12 or a PKCS#11 key "
                          "(LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, LAUNCHER_SIGN_CERTS): give a key "
                          "to sign, or no password for an unsigned package")
        for name, value in (("LAUNCHER_SIGN_URL", self.url), ("LAUNCHER_SIGN_TIMESTAMP_URL", self.timestamp_url)):
            if value and self.mode != "sign":
                raise Refusal(f"{name} is given but nothing is signed: it needs a key, LAUNCHER_SIGN_PKCS12 or "
                              "a PKCS#11 token, and LAUNCHER_SIGN_PASSWORD")
        if self.cafile and not self.mode:
            raise Refusal("LAUNCHER_SIGN_CAFILE is given but nothing is signed or attached")
        for name, path in (("LAUNCHER_SIGN_PKCS12", self.pkcs12), ("LAUNCHER_SIGN_PKCS11_MODULE", self.module),
                           ("LAUNCHER_SIGN_CERTS", self.certs), ("LAUNCHER_ATTACH_SIGNATURE", self.attach),
                           ("LAUNCHER_SIGN_CAFILE", self.cafile)):
            if path:
                try:
                    with open(path, "rb") as file:
                        start = file.read(1 << 16)
                except OSError as error:
                    raise Refusal(f"cannot read {name} '{path}': {error.strerror}") from None
                if name == "LAUNCHER_SIGN_CERTS" and b"-----BEGIN CERTIFICATE-----" not in start:
                    raise Refusal(f"LAUNCHER_SIGN_CERTS '{path}' holds no PEM certificate: give the signing "
                                  "certificate, then its chain, in PEM")

    def check_key_uri(self):
        # The value is never repeated: a URI with a PIN in it would show the PIN.
        if not self.key.lower().startswith("pkcs11:"):
            raise Refusal("LAUNCHER_SIGN_KEY is not a pkcs11: URI (RFC 7512) of the private key in the token, "
                          "e.g. 'pkcs11:token=NAME;object=LABEL;type=private'")
        carried = sorted(uri_attribute_names(self.key) & set(PIN_ATTRIBUTES))
        if carried:
            raise Refusal(f"LAUNCHER_SIGN_KEY carries {' and '.join(carried)}, which would put the PIN on "
                          "osslsigncode's command line: remove it, the PIN goes in LAUNCHER_SIGN_PASSWORD")

    def key_arguments(self):
        if self.pkcs12:
            return ["-pkcs12", self.pkcs12]
        # libp11's engine is found by its name; 2.5 cannot load it from a path (-pkcs11engine).
        return ["-pkcs11module", self.module, "-certs", self.certs, "-key", self.key]

    def key_description(self):
        return f"'{self.pkcs12}'" if self.pkcs12 else f"the key LAUNCHER_SIGN_KEY in the token of '{self.module}'"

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


def offline_verify_options():
    """What makes osslsigncode verify without fetching the certificates' CRLs. 2.9 fetches them
    unless told -ignore-crl (its -ignore-cdp then fails for lack of a CRL); 2.5 fetches none and
    knows neither option. Chosen by what this osslsigncode offers, not by its version number."""
    _, text = osslsigncode(["-h"])
    return ["-ignore-crl"] if "-ignore-crl" in text.split() else []


# OpenSSL's error lines: code:error:code:library:function:reason:file:line:data
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):[^:]*:\d+:(.*)$")


def last_words(text):
    """osslsigncode's last meaningful line, to name a failure in one line."""
    lines = [line.strip() for line in text.splitlines()
             if line.strip() and line.strip() not in ("Failed", "Succeeded", 'Engine "pkcs11" set.')]
    if not lines:
        return "no reason given"
    error = OPENSSL_ERROR.match(lines[-1])
    if error:
        return error.group(1) + (f": {error.group(2)}" if error.group(2) else "")
    return lines[-1]


# What osslsigncode and libp11 say when a key in a token cannot be used, and what it means.
TOKEN_FAILURES = (
    ("PIN incorrect", "LAUNCHER_SIGN_PASSWORD is not the token's PIN (PIN incorrect); not tried again, "
                      "since a token locks after a few wrong PINs"),
    ("PIN locked", "the token's PIN is locked (too many wrong PINs): unlock it with its own tools"),
    ("Unable to load PKCS#11 module", "LAUNCHER_SIGN_PKCS11_MODULE '{module}' is not a PKCS#11 module that loads"),
    # osslsigncode 2.9 shows only the engine's line when the module does not load.
    ("ERR_ENG_error:invalid parameter", "LAUNCHER_SIGN_PKCS11_MODULE '{module}' is not a PKCS#11 module that loads"),
    ("ERR_ENG_error:invalid id", "LAUNCHER_SIGN_KEY is not a pkcs11: URI that libp11 reads"),
    ("object not found", "the token holds no private key at LAUNCHER_SIGN_KEY"),
    ("private key was not found", "the token holds no private key at LAUNCHER_SIGN_KEY"),
    ("key values mismatch", "the first certificate in LAUNCHER_SIGN_CERTS '{certs}' is not the token key's"),
)


def sign(signing, unsigned, signed, epoch):
    arguments = ["sign", *signing.key_arguments(), "-readpass", "/dev/stdin", "-h", "sha256", "-n", PRODUCT]
    if signing.url:
        arguments += ["-i", signing.url]
    arguments += ["-time", str(epoch)]
    if signing.timestamp_url:
        arguments += ["-ts", signing.timestamp_url]
    # Run once: a second try with a wrong PIN would count against the token's tries.
    code, text = osslsigncode(arguments + ["-in", str(unsigned), "-out", str(signed)], secret=signing.password)
    if code == 0 and signed.exists():
        return
    signed.unlink(missing_ok=True)
    if signing.pkcs12:
        if "Wrong password" in text or "mac verify failure" in text:
            raise Refusal(f"LAUNCHER_SIGN_PASSWORD does not open '{signing.pkcs12}' (wrong password)")
        if "PKCS#12" in text:
            raise Refusal(f"'{signing.pkcs12}' is not a PKCS#12 file that osslsigncode can read: {last_words(text)}")
    else:
        for words, reason in TOKEN_FAILURES:
            if words in text:
                raise Refusal(reason.format(module=signing.module, certs=signing.certs))
    if signing.timestamp_url and re.search(r"timestamp|Connecting|HTTP|curl", text, re.IGNORECASE):
        raise Refusal(f"no timestamp from {signing.timestamp_url}: {last_words(text)}")
    raise Refusal(f"osslsigncode could not sign with {signing.key_description()}: {last_words(text)}")


# The certificate table of a signed image: WIN_CERTIFICATE entries, each a header (length
# including the header, revision, type) and its bytes, padded to 8 bytes.
WIN_CERTIFICATE_HEADER = struct.Struct("<IHH")
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
SECURITY_DIRECTORY = 4


def der_length(data):
    """The length of the DER value at the start of data, header included; None if it is not one."""
    if len(data) < 2 or data[0] != 0x30:
        return None
    if data[1] < 0x80:
        length = 2 + data[1]
    else:
        size = data[1] & 0x7F
        if not 1 <= size <= 4 or len(data) < 2 + size:
            return None
        length = 2 + size + int.from_bytes(data[2:2 + size], "big")
    return length if length <= len(data) else None


def certificate_table_signature(image):
    """The PKCS#7 DER of a signed image's first certificate table entry (padding dropped)."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    magic = struct.unpack_from("<H", image, header + 24)[0]
    directories = header + 24 + (112 if magic == 0x20B else 96)
    offset, size = struct.unpack_from("<II", image, directories + 8 * SECURITY_DIRECTORY)
    if not size or offset + size > len(image):
        raise Refusal("the signed executable has no certificate table")
    return win_certificate_signature(image[offset:offset + size])


def win_certificate_signature(entry):
    length, revision, kind = WIN_CERTIFICATE_HEADER.unpack_from(entry)
    if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) or length > len(entry):
        raise Refusal(f"the certificate table holds no Authenticode signature (revision {revision:#x}, type {kind:#x})")
    content = entry[WIN_CERTIFICATE_HEADER.size:length]
    der = der_length(content)
    if der is None:
        raise Refusal("the certificate table's signature is not DER")
    return content[:der]


def published_signature_der(data):
    """A published signature as DER PKCS#7, from DER (what release.py writes), PEM (extract-signature
    -pem) or a raw certificate table entry (what osslsigncode 2.5's extract-signature writes)."""
    text = data.lstrip()
    if text.startswith(b"-----BEGIN"):
        body = re.search(rb"-----BEGIN [A-Z0-9 ]+-----(.*?)-----END", text, re.DOTALL)
        try:
            data = base64.b64decode(body.group(1), validate=False) if body else b""
        except ValueError:
            data = b""
    if len(data) > WIN_CERTIFICATE_HEADER.size:
        length, revision, kind = WIN_CERTIFICATE_HEADER.unpack_from(data)
        if (revision, kind) == (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA) and length <= len(data):
            return win_certificate_signature(data)
    length = der_length(data)
    if length is None:
        raise Refusal("it is not a signature (DER or PEM PKCS#7)")
    return data[:length]


def pem(der):
    body = base64.b64encode(der).decode()
    lines = [body[index:index + 64] for index in range(0, len(body), 64)]
    return ("-----BEGIN PKCS7-----\n" + "\n".join(lines) + "\n-----END PKCS7-----\n").encode()


def attach(signing, unsigned, signed):
    try:
        der = published_signature_der(Path(signing.attach).read_bytes())
    except Refusal as refusal:
        raise Refusal(f"the signature '{signing.attach}' does not attach: {refusal}") from None
    # Each osslsigncode version refuses the other's DER file; both take PEM.
    sigin = signed.with_name("published.pem")
    sigin.write_bytes(pem(der))
    # attach-signature writes the file and then verifies it, fetching CRLs on 2.9 without a way to
    # say otherwise: its exit code is that verification's, so verify() below is the judge.
    _, text = osslsigncode(["attach-signature", "-sigin", str(sigin), "-in", str(unsigned), "-out", str(signed)])
    if not signed.exists() or re.search(r"Calculated message digest.*MISMATCH", text):
        signed.unlink(missing_ok=True)
        raise Refusal(f"the signature '{signing.attach}' does not attach to this build "
                      f"(another build or version?): {last_words(text)}")


def verify(signing, signed):
    code, text = osslsigncode(["verify", *offline_verify_options(), *signing.verify_options(), "-in", str(signed)])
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
    # Written here rather than by extract-signature, whose output differs between versions.
    signature = staging / "signature.der"
    signature.write_bytes(certificate_table_signature(signed.read_bytes()))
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
        if signing.through_token:
            engine = Path("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so")
            package = owning_package(engine) or ""
            found.append(("libp11", package.split(" ", 1)[1] if " " in package else "unknown", engine))
    return found


def buildinfo(commit, version, epoch, signing):
    lines = [f"commit: {commit}", f"version: {version}", f"epoch: {epoch}"]
    for name, tool_version, path in tools(signing):
        lines.append(f"tool: {name} {tool_version} ({path})")
        installed = isinstance(path, Path) and path.exists()
        package = owning_package(path) if installed else None
        if package:
            lines.append(f"package: {package}")
        else:
            lines.append(f"package: none ({path} is not from a Debian package)" if installed else
                         "package: none (not found)")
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
    for stale in output.parent.glob(f".{output.name}.*"):  # left by a run that was killed
        shutil.rmtree(stale, ignore_errors=True)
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
        print("release: unsigned package (no key given: neither LAUNCHER_SIGN_PKCS12 nor LAUNCHER_SIGN_PKCS11_MODULE)")
    files = release_files(image, version, epoch, signing, current_commit())
    output = output or RELEASES / version
    publish(output, files)
    kind = {"sign": "signed", "attach": "with the attached signature"}.get(signing.mode, "unsigned")
    print(f"release: {output} ({kind}): {', '.join(sorted(files))}")


# make dist and make verify.

def install_packages(names):
    run_step([ROOT / "tools" / "install-packages", *names], "installing the packages a release needs")


# What CMake takes from the environment into a new build's flags or generator.
BUILD_ENVIRONMENT = ("CFLAGS", "CXXFLAGS", "LDFLAGS", "RCFLAGS", "CMAKE_GENERATOR", "CMAKE_GENERATOR_PLATFORM",
                     "CMAKE_GENERATOR_TOOLSET")


def build_image(version, folder, quiet=False):
    """A build folder of its own, configured from the gcc preset alone, new each time, so that no
    value set by hand in another build's cache or in the environment reaches a release."""
    shutil.rmtree(folder, ignore_errors=True)
    env = {name: value for name, value in os.environ.items() if name not in BUILD_ENVIRONMENT}
    run_step(["cmake", "--preset", "gcc", "-B", folder, f"-DLAUNCHER_VERSION={version}"],
             "configuring the release build", quiet=True, env=env)
    run_step(["cmake", "--build", folder, "--parallel", "--target", *BUILD_TARGETS], "the release build",
             quiet=quiet, env=env)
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


def unsigned(signing):
    """The same settings with nothing to sign or attach."""
    settings = copy.copy(signing)
    settings.attach = settings.pkcs12 = settings.module = settings.key = settings.certs = None
    return settings


def verify_release(folder, packages):
    """Rebuilds the release of folder and compares it; returns the exit status."""
    published = published_files(folder)
    fields, published_tools = parse_buildinfo(published[BUILDINFO].decode(errors="replace"))
    for field in ("commit", "version", "epoch"):
        if field not in fields:
            raise Refusal(f"BUILDINFO in '{folder}' has no '{field}:' line")
    refuse_another_commit(fields["commit"])
    if not re.fullmatch(r"[0-9]{1,12}", fields["epoch"]):
        raise Refusal(f"BUILDINFO in '{folder}' has no release time in seconds: 'epoch: {fields['epoch']}'")
    version, epoch = fields["version"], int(fields["epoch"])
    check_version(version)
    signatures = [name for name in published if name.endswith(".sig")]
    global _password
    _password = None  # a rebuild only ever attaches the published signature
    for name in ("LAUNCHER_SIGN_PKCS12", *KEY_IN_A_TOKEN, "LAUNCHER_SIGN_URL", "LAUNCHER_SIGN_TIMESTAMP_URL",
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
        signing.through_token = "libp11" in published_tools
        install_packages(packages + signing.packages())
        image = build_image(version, work / "build", quiet=True)
        try:
            rebuilt = release_files(image, image_version(image), epoch, signing, fields["commit"])
        except Refusal as refusal:
            if not signatures:
                raise
            # The signature fits another build than this one: what differs is the build, so
            # compare it unsigned, with the signing tools in its BUILDINFO as the release has them.
            print(f"release: {refusal}")
            rebuilt = release_files(image, image_version(image), epoch, unsigned(signing), fields["commit"])
            rebuilt[BUILDINFO] = buildinfo(fields["commit"], version, epoch, signing)
            rebuilt[signatures[0]] = published[signatures[0]]
            del rebuilt[CHECKSUMS]
            rebuilt[CHECKSUMS] = checksums(rebuilt)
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
