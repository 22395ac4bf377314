"""A throwaway certificate chain made with openssl, for signing releases that nobody trusts: the
release tests sign with it, and the workflow's release job signs the release the Windows jobs
check with it."""

import os
import socket
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def openssl(*arguments, cwd, secret=None):
    result = subprocess.run(["openssl", *map(str, arguments)], cwd=cwd, input=os.fsencode(secret or ""),
                            capture_output=True, timeout=120, check=False)
    if result.returncode != 0:
        raise AssertionError(f"openssl {arguments[0]} failed: {result.stderr.decode(errors='replace')}")


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class CertificateChain:
    """A throwaway RSA-2048 root (3072 bits, as public code signing asks for, take four times as
    long to make and prove nothing more here), a code-signing leaf in a PKCS#12 file with a
    password (and in PEM with the root, for a key in a token), a timestamping certificate under
    the same root, and a second root with its own timestamping certificate that the first root
    does not know. The leaf names a CRL distribution point, as public code-signing certificates
    do, on a loopback port where nothing answers: verifying must not need it. Without
    crl_distribution_point the leaf names none (for Windows' own check, which would try to fetch
    it)."""

    LEAF_EXTENSIONS = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
    CRL_EXTENSION = "crlDistributionPoints=URI:{crl}\n"
    SERIALS = {"leaf": 2, "tsa": 3, "foreign-tsa": 4}
    TSA_EXTENSIONS = ("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=critical,timeStamping\n")

    def __init__(self, folder, password, crl_distribution_point=True):
        self.folder = folder
        self.password = password
        folder.mkdir(parents=True, exist_ok=True)
        names = ["root", "leaf", "tsa", "foreign-root", "foreign-tsa"]
        with ThreadPoolExecutor(len(names)) as pool:
            list(pool.map(lambda name: openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                               "-out", f"{name}.key", cwd=folder), names))
        for root in ("root", "foreign-root"):
            openssl("req", "-x509", "-new", "-key", f"{root}.key", "-out", f"{root}.pem", "-days", "3650",
                    "-subj", f"/CN=Zorvane Release Tests {root}", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        self.crl_url = f"http://127.0.0.1:{closed_port()}/zorvane-release-tests.crl"
        self.certify("leaf", "root",
                     self.LEAF_EXTENSIONS + (self.CRL_EXTENSION.format(crl=self.crl_url) if crl_distribution_point else ""))
        self.certify("tsa", "root", self.TSA_EXTENSIONS)
        self.certify("foreign-tsa", "foreign-root", self.TSA_EXTENSIONS)
        openssl("pkcs12", "-export", "-inkey", "leaf.key", "-in", "leaf.pem", "-certfile", "root.pem",
                "-name", "Zorvane Release Tests", "-out", "leaf.p12", "-passout", "stdin", cwd=folder,
                secret=password + "\n")
        (folder / "leaf.key").unlink()  # the PKCS#12 file is the key from here on
        # A release time once the certificates are valid, so that no osslsigncode version finds the
        # signing time before their notBefore; even, for the zip's two-second times.
        self.release_time = (int(time.time()) + 3) // 2 * 2
        self.root = folder / "root.pem"
        self.foreign_root = folder / "foreign-root.pem"
        self.pkcs12 = folder / "leaf.p12"
        self.certificates = folder / "leaf and root.pem"
        self.certificates.write_bytes((folder / "leaf.pem").read_bytes() + self.root.read_bytes())

    def certify(self, name, authority, extensions):
        (self.folder / f"{name}.ext").write_text(extensions)
        openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Zorvane Release Tests {name}", cwd=self.folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
                "-set_serial", str(self.SERIALS[name]), "-days", "3650", "-extfile", f"{name}.ext",
                "-out", f"{name}.pem", cwd=self.folder)

    def pkcs12_with_password(self, password, name):
        """The same key and chain in another PKCS#12 file, opened by password (bytes or str)."""
        with tempfile.TemporaryDirectory(prefix="zorvane-key-", dir="/dev/shm") as work:
            key = Path(work) / "leaf.pem"
            openssl("pkcs12", "-in", self.pkcs12, "-nodes", "-passin", "stdin", "-out", key, cwd=work,
                    secret=self.password + "\n")
            openssl("pkcs12", "-export", "-in", key, "-name", "Zorvane Release Tests", "-out", self.folder / name,
                    "-passout", "stdin", cwd=work, secret=os.fsencode(password) + b"\n")
        return self.folder / name

    def signing(self, **more):
        """The settings that sign with this chain and verify against its root."""
        settings = dict(LAUNCHER_SIGN_PKCS12=self.pkcs12, LAUNCHER_SIGN_PASSWORD=self.password,
                        LAUNCHER_SIGN_CAFILE=self.root)
        settings.update(more)
        return settings
