"""osslsigncode: signing, attaching a published signature and verifying, each failure said in one
line. The password reaches it only on its standard input and is blanked in what it prints."""

import re
import shutil

from .authenticode import certificate_table_signature, pem, published_signature_der
from .refusal import Refusal
from .run import run
from .settings import SECRET_CARRIERS

TIMEOUT = 120  # seconds; a timestamp server may be slow, never this slow
# OpenSSL's error lines: code:error:code:library:function:reason:file:line:data
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):[^:]*:\d+:(.*)$")
NOT_REASONS = ("Failed", "Succeeded", 'Engine "pkcs11" set.')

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


class NotVerified(Refusal):
    """A signature that osslsigncode does not verify; reason says why in a few words."""

    def __init__(self, line, reason):
        super().__init__(line)
        self.reason = reason


def last_words(text):
    """osslsigncode's last meaningful line, to name a failure in one line."""
    lines = [line.strip() for line in text.splitlines() if line.strip() and line.strip() not in NOT_REASONS]
    if not lines:
        return "no reason given"
    error = OPENSSL_ERROR.match(lines[-1])
    if error:
        return error.group(1) + (f": {error.group(2)}" if error.group(2) else "")
    return lines[-1]


def signer_subject(verify_output):
    """The signing certificate's subject in what `osslsigncode verify` printed, or None."""
    lines = verify_output.splitlines()
    for index, line in enumerate(lines):
        if line.strip().startswith("Signer #0"):
            for following in lines[index + 1:index + 4]:
                if following.strip().startswith("Subject:"):
                    return following.strip()[len("Subject:"):].strip()
    return None


class Osslsigncode:
    """The osslsigncode on PATH, asked for its version and its options once each."""

    def __init__(self, environment):
        self.environment = {name: value for name, value in environment.items() if name not in SECRET_CARRIERS}
        found = shutil.which("osslsigncode", path=self.environment.get("PATH"))
        self.program = found
        self._version_line = self._help = None

    def __call__(self, arguments, secret=None):
        """(exit code, output as text with the secret blanked)."""
        if not self.program:
            raise Refusal("osslsigncode is not installed (apt-get install osslsigncode)")
        result = run([self.program, *arguments], f"osslsigncode {arguments[0]}", stdin=secret or b"",
                     env=self.environment, timeout=TIMEOUT)
        output = result.output
        if secret:
            output = output.replace(secret, b"<password>")
        return result.code, output.decode(errors="replace")

    def version_output(self):
        """What `osslsigncode -v` prints (its version, then the OpenSSL it runs with); "" when missing."""
        if self._version_line is None:
            self._version_line = self(["-v"])[1] if self.program else ""
        return self._version_line

    def offline_verify_options(self):
        """What makes osslsigncode verify without fetching the certificates' CRLs. 2.9 fetches them
        unless told -ignore-crl (its -ignore-cdp then fails for lack of a CRL); 2.5 fetches none and
        knows neither option. Chosen by what this osslsigncode offers, not by its version number."""
        if self._help is None:
            self._help = self(["-h"])[1]
        return ["-ignore-crl"] if "-ignore-crl" in self._help.split() else []

    def sign(self, signing, unsigned, signed, epoch):
        arguments = ["sign", *signing.key_arguments(), "-readpass", "/dev/stdin", "-h", "sha256", "-n",
                     "Zorvane Launcher"]
        if signing.url:
            arguments += ["-i", signing.url]
        arguments += ["-time", str(epoch)]
        if signing.timestamp_url:
            arguments += ["-ts", signing.timestamp_url]
        # Run once: a second try with a wrong PIN would count against the token's tries.
        code, text = self(arguments + ["-in", str(unsigned), "-out", str(signed)], secret=signing.password)
        if code == 0 and signed.exists():
            return
        signed.unlink(missing_ok=True)
        if signing.pkcs12:
            if "Wrong password" in text or "mac verify failure" in text:
                raise Refusal(f"LAUNCHER_SIGN_PASSWORD does not open '{signing.pkcs12}' (wrong password)")
            if "PKCS#12" in text:
                raise Refusal(f"'{signing.pkcs12}' is not a PKCS#12 file that osslsigncode can read: "
                              f"{last_words(text)}")
        else:
            for words, reason in TOKEN_FAILURES:
                if words in text:
                    raise Refusal(reason.format(module=signing.module, certs=signing.certs))
        if signing.timestamp_url and re.search(r"timestamp|Connecting|HTTP|curl", text, re.IGNORECASE):
            raise Refusal(f"no timestamp from {signing.timestamp_url}: {last_words(text)}")
        raise Refusal(f"osslsigncode could not sign with {signing.key_description()}: {last_words(text)}")

    def attach(self, der, unsigned, signed):
        """Attaches the signature der to unsigned as signed, without judging it; a refusal that
        starts "does not attach" when it does not."""
        # Each osslsigncode version refuses the other's DER file; both take PEM.
        sigin = signed.with_name("published.pem")
        sigin.write_bytes(pem(der))
        # attach-signature writes the file and then verifies it, fetching CRLs on 2.9 without a way to
        # say otherwise: its exit code is that verification's, so verify() is the judge.
        _, text = self(["attach-signature", "-sigin", str(sigin), "-in", str(unsigned), "-out", str(signed)])
        if not signed.exists() or re.search(r"Calculated message digest.*MISMATCH", text):
            signed.unlink(missing_ok=True)
            raise Refusal(f"does not attach to this build (another build or version?): {last_words(text)}")

    def attach_published(self, data, unsigned, signed):
        """Attaches a published signature (DER, PEM or a certificate table's entry) to unsigned as
        signed, without judging it; a refusal that starts "does not attach" when it does not."""
        try:
            der = published_signature_der(data)
        except Refusal as refusal:
            raise Refusal(f"does not attach: {refusal}") from None
        self.attach(der, unsigned, signed)

    def verify(self, signed, cafile, timestamp_url=None):
        """Refuses a signature (and timestamp) that does not verify against cafile, or the system's
        bundle; returns what osslsigncode printed."""
        trust = f"'{cafile}'" if cafile else "the system's certificate bundle"
        options = ["-CAfile", cafile, "-TSA-CAfile", cafile] if cafile else []
        code, text = self(["verify", *self.offline_verify_options(), *options, "-in", str(signed)])
        if code != 0 or "Signature verification: ok" not in text:
            raise NotVerified(f"the signature does not verify against {trust}: {last_words(text)}",
                              f"{last_words(text)} (against {trust})")
        # osslsigncode reports success even when only the timestamp fails to verify.
        timestamped = "Timestamp is not available" not in text
        if timestamp_url and not timestamped:
            raise NotVerified(f"the signature carries no timestamp from {timestamp_url}", "no timestamp")
        if timestamped and "Timestamp Server Signature verification: ok" not in text:
            raise NotVerified(f"the timestamp does not verify against {trust}",
                              f"its timestamp does not verify against {trust}")
        return text

    def removes_to(self, signed, unsigned, staging):
        """Refuses unless removing the signature of signed gives back unsigned's bytes: anyone can
        then check the published pair."""
        removed = staging / "removed.exe"
        code, text = self(["remove-signature", "-in", str(signed), "-out", str(removed)])
        if code != 0 or not removed.exists() or removed.read_bytes() != unsigned.read_bytes():
            raise Refusal(f"removing the signature does not give back the unsigned build: {last_words(text)}")

    def signed_executable(self, signing, unsigned, staging, epoch):
        """Signs or attaches in staging; returns (signed executable bytes, detached signature bytes)."""
        signed = staging / "signed.exe"
        if signing.mode == "sign":
            self.sign(signing, unsigned, signed, epoch)
        else:
            with open(signing.attach, "rb") as file:
                data = file.read()
            try:
                self.attach_published(data, unsigned, signed)
            except Refusal as refusal:
                raise Refusal(f"the signature '{signing.attach}' {refusal}") from None
        self.verify(signed, signing.cafile, signing.timestamp_url)
        self.removes_to(signed, unsigned, staging)
        image = signed.read_bytes()
        # Written here rather than by extract-signature, whose output differs between versions.
        return image, certificate_table_signature(image)
