"""The one reader of the environment: the settings of a run as a frozen value. The password (any
bytes) is taken out of the process's environment at start, with every variable that may carry
it, so that no child inherits it."""

import os
import re
import urllib.parse
from dataclasses import dataclass, field, replace

from .refusal import Refusal

# Variables that may carry the password; no child process gets them.
SECRET_CARRIERS = ("LAUNCHER_SIGN_PASSWORD", "MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES")
PASSWORD_VARIABLE = b"LAUNCHER_SIGN_PASSWORD"
KEY_IN_A_TOKEN = ("LAUNCHER_SIGN_PKCS11_MODULE", "LAUNCHER_SIGN_KEY", "LAUNCHER_SIGN_CERTS")
# RFC 7512 attributes that would put the PIN, or where to read it, on osslsigncode's command line.
PIN_ATTRIBUTES = ("pin-value", "pin-source")
OSSLSIGNCODE_PACKAGE = "osslsigncode"
GPG_PACKAGE = "gpg"  # what git verify-tag runs for a tag signed with an OpenPGP key
PKCS11_ENGINE_PACKAGE = "libengine-pkcs11-openssl"  # libp11's engine, which osslsigncode finds by name


def take_password_out_of_the_environment():
    """The password as bytes (None when not given), removed from this process's environment with
    every variable that may carry it."""
    password = os.environb.get(PASSWORD_VARIABLE) or None
    for name in SECRET_CARRIERS:
        os.environ.pop(name, None)
    return password


@dataclass(frozen=True)
class Signing:
    """Where the key is: a PKCS#12 file or a PKCS#11 token (module, key URI and certificates);
    the password opens either. Or a published signature to attach."""
    pkcs12: str = None
    module: str = None
    key: str = None
    certs: str = None
    url: str = None
    timestamp_url: str = None
    cafile: str = None
    attach: str = None
    # Whether libp11's engine made the signature: a token signs here, or the signature attached
    # was made through one (LAUNCHER_ATTACH_THROUGH_TOKEN, which make verify sets).
    through_token: bool = False
    password: bytes = field(default=None, repr=False)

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
        return [OSSLSIGNCODE_PACKAGE] + ([PKCS11_ENGINE_PACKAGE] if self.through_token else [])

    def key_arguments(self):
        if self.pkcs12:
            return ["-pkcs12", self.pkcs12]
        # libp11's engine is found by its name; 2.5 cannot load it from a path (-pkcs11engine).
        return ["-pkcs11module", self.module, "-certs", self.certs, "-key", self.key]

    def key_description(self):
        return f"'{self.pkcs12}'" if self.pkcs12 else f"the key LAUNCHER_SIGN_KEY in the token of '{self.module}'"


@dataclass(frozen=True)
class Settings:
    version: str  # "" for the VERSION file's
    source_date_epoch: str  # None when not given
    signing: Signing
    verify_commit: str  # VERIFY_COMMIT: the commit make verify may rebuild though no local branch or tag holds it
    # What children get: this process's environment as it was read, without the secret carriers.
    child_environment: dict = field(repr=False)


def value(environ, name):
    return environ.get(name) or None


def read_settings(environ, password):
    """The settings from environ (os.environ once the password is out), and the password."""
    signing = Signing(pkcs12=value(environ, "LAUNCHER_SIGN_PKCS12"), module=value(environ, "LAUNCHER_SIGN_PKCS11_MODULE"),
                      key=value(environ, "LAUNCHER_SIGN_KEY"), certs=value(environ, "LAUNCHER_SIGN_CERTS"),
                      url=value(environ, "LAUNCHER_SIGN_URL"), timestamp_url=value(environ, "LAUNCHER_SIGN_TIMESTAMP_URL"),
                      cafile=value(environ, "LAUNCHER_SIGN_CAFILE"), attach=value(environ, "LAUNCHER_ATTACH_SIGNATURE"),
                      password=password)
    signing = replace(signing, through_token=bool(signing.module)
                      or (bool(signing.attach) and value(environ, "LAUNCHER_ATTACH_THROUGH_TOKEN") == "1"))
    child = {name: text for name, text in environ.items() if name not in SECRET_CARRIERS}
    return Settings(version=environ.get("VERSION", ""), source_date_epoch=value(environ, "SOURCE_DATE_EPOCH"),
                    signing=signing, verify_commit=value(environ, "VERIFY_COMMIT"), child_environment=child)


def uri_attribute_names(uri):
    """The attribute names of a pkcs11: URI, path (;) and query (&) alike, decoded and in lower case."""
    path, _, query = uri[len("pkcs11:"):].partition("?")
    pairs = [pair for pair in re.split(r"[;&]", path + "&" + query) if pair]
    return {urllib.parse.unquote(pair.partition("=")[0]).strip().lower() for pair in pairs}


def check_key_uri(key):
    # The value is never repeated: a URI with a PIN in it would show the PIN.
    if not key.lower().startswith("pkcs11:"):
        raise Refusal("LAUNCHER_SIGN_KEY is not a pkcs11: URI (RFC 7512) of the private key in the token, "
                      "e.g. 'pkcs11:token=NAME;object=LABEL;type=private'")
    carried = sorted(uri_attribute_names(key) & set(PIN_ATTRIBUTES))
    if carried:
        raise Refusal(f"LAUNCHER_SIGN_KEY carries {' and '.join(carried)}, which would put the PIN on "
                      "osslsigncode's command line: remove it, the PIN goes in LAUNCHER_SIGN_PASSWORD")


def check_signing(signing):
    """Refuses signing settings that do not fit together or files that cannot be read."""
    token = signing.token_settings
    password_given = signing.password is not None
    if signing.attach and (signing.pkcs12 or token or password_given):
        raise Refusal("LAUNCHER_ATTACH_SIGNATURE attaches a published signature instead of signing: "
                      "give it without LAUNCHER_SIGN_PKCS12, LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, "
                      "LAUNCHER_SIGN_CERTS and LAUNCHER_SIGN_PASSWORD")
    if signing.pkcs12 and token:
        raise Refusal(f"LAUNCHER_SIGN_PKCS12 and {', '.join(token)} are both given: sign with one key, "
                      "from a PKCS#12 file or from a PKCS#11 token")
    if token:
        missing = [name for name in KEY_IN_A_TOKEN if name not in token]
        if missing:
            raise Refusal(f"{' and '.join(missing)} not given: a key in a PKCS#11 token needs "
                          "LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, LAUNCHER_SIGN_CERTS and "
                          "LAUNCHER_SIGN_PASSWORD (its PIN)")
        if not password_given:
            raise Refusal("a key in a PKCS#11 token is given without LAUNCHER_SIGN_PASSWORD (its PIN)")
        check_key_uri(signing.key)
    if signing.pkcs12 and not password_given:
        raise Refusal("LAUNCHER_SIGN_PKCS12 is given without LAUNCHER_SIGN_PASSWORD: give both to sign, "
                      "or neither for an unsigned package")
    if password_given and not signing.mode:
        raise Refusal("LAUNCHER_SIGN_PASSWORD is given without LAUNCHER_SIGN_PKCS12 or a PKCS#11 key "
                      "(LAUNCHER_SIGN_PKCS11_MODULE, LAUNCHER_SIGN_KEY, LAUNCHER_SIGN_CERTS): give a key "
                      "to sign, or no password for an unsigned package")
    for name, given in (("LAUNCHER_SIGN_URL", signing.url), ("LAUNCHER_SIGN_TIMESTAMP_URL", signing.timestamp_url)):
        if given and signing.mode != "sign":
            raise Refusal(f"{name} is given but nothing is signed: it needs a key, LAUNCHER_SIGN_PKCS12 or "
                          "a PKCS#11 token, and LAUNCHER_SIGN_PASSWORD")
    if signing.cafile and not signing.mode:
        raise Refusal("LAUNCHER_SIGN_CAFILE is given but nothing is signed or attached")
    for name, path in (("LAUNCHER_SIGN_PKCS12", signing.pkcs12), ("LAUNCHER_SIGN_PKCS11_MODULE", signing.module),
                       ("LAUNCHER_SIGN_CERTS", signing.certs), ("LAUNCHER_ATTACH_SIGNATURE", signing.attach),
                       ("LAUNCHER_SIGN_CAFILE", signing.cafile)):
        if path:
            try:
                with open(path, "rb") as file:
                    start = file.read(1 << 16)
            except OSError as error:
                raise Refusal(f"cannot read {name} '{path}': {error.strerror}") from None
            if name == "LAUNCHER_SIGN_CERTS" and b"-----BEGIN CERTIFICATE-----" not in start:
                raise Refusal(f"LAUNCHER_SIGN_CERTS '{path}' holds no PEM certificate: give the signing "
                              "certificate, then its chain, in PEM")
