"""The release: release/<version>/ holding Zorvane-Launcher-<version>.zip (the GNU image and
README.txt), the executable, its detached signature when signed, the conformance program,
BUILDINFO and SHA256SUMS. The logic is in tools/librelease/; this is its command line.

  release.py dist --packages "NAMES"
        what make dist runs, all of it: the checks below, the package installs, a build of its
        own from the gcc preset alone, signing and the release folder
  release.py verify --release FOLDER --packages "NAMES"
        what make verify runs: reads a published release folder, rebuilds the commit its BUILDINFO
        names from this repository in a repository of its own, attaches its signature and compares
        every file byte for byte, judged by this tree's code; needs no key. It runs that commit's
        own make dist as the user, so it takes only a commit a branch of the user's holds (one
        without an upstream, or tracking a branch of origin), one on a tag git verify-tag accepts,
        or the one VERIFY_COMMIT names, and says which before that commit's code runs. Its last line is "verified: ...", exit 0; "differs: ...", exit 1;
        or a refusal, exit 2
  release.py preflight
        the checks make dist makes before it builds anything (a release manager's dry run): the
        version, no uncommitted changes to tracked files, a release time to use, signing variables
        that fit together and files that can be read
  release.py package [--image FILE] [--output DIR] [--epoch SECONDS] [--expect-version VERSION]
        signs (or attaches a published signature to) an image built before, by default
        build/gcc/Zorvane Launcher.exe, and writes the release folder DIR (default
        release/<version>); --expect-version refuses an image of another version (empty: the
        VERSION file's)

Every refusal is one line on stderr. One release time serves the zip's entry times and the
signing time: --epoch, else SOURCE_DATE_EPOCH, else the date of the last commit, from 0 to the
last second of 2107. VERSION (from the environment: make passes its command line there) stamps
another version than the VERSION file's.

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
  LAUNCHER_ATTACH_THROUGH_TOKEN=1                 that signature was made by a key in a token:
                                                  BUILDINFO names libp11 as the signing run's did
The password (or PIN) is read as bytes and taken out of this process's environment at once, so no
child inherits it; it reaches osslsigncode only through a pipe on its standard input, never as an
argument, and is printed and written nowhere. The detached signature is DER PKCS#7, taken from the
signed image's certificate table; any osslsigncode version attaches it.
"""

import argparse
import dataclasses
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from librelease import dist, lifetime, verify  # noqa: E402
from librelease.package import EXECUTABLE  # noqa: E402
from librelease.quoting import quoted  # noqa: E402
from librelease.refusal import Refusal  # noqa: E402
from librelease.settings import check_signing, read_settings, take_password_out_of_the_environment  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_IMAGE = ROOT / "build" / "gcc" / EXECUTABLE
VERIFY_REFUSED = 2


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        raise Refusal(f"usage: {message} (see tools/release.py --help)")


def parser():
    parser = OneLineParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True, parser_class=OneLineParser)
    release = commands.add_parser("dist")
    release.add_argument("--packages", default="", help="the Debian packages the build needs")
    check = commands.add_parser("verify")
    check.add_argument("--release", required=True, help="the published release folder")
    check.add_argument("--packages", default="")
    commands.add_parser("preflight")
    build = commands.add_parser("package")
    build.add_argument("--image", type=Path, default=DEFAULT_IMAGE)
    build.add_argument("--output", type=Path, help="the release folder; default release/<version>")
    build.add_argument("--epoch")
    build.add_argument("--expect-version", help="the version the image must carry; empty for the VERSION file's")
    return parser


def joined_release_value(arguments):
    """`--release VALUE` as `--release=VALUE`, so that a folder named like an option ("-h") stays
    a folder name."""
    joined = list(arguments)
    if "--release" in joined[:-1]:
        index = joined.index("--release")
        joined[index:index + 2] = [f"--release={joined[index + 1]}"]
    return joined


def unexpected(error, password):
    """One line for an error nobody foresaw: its kind and place, and its words only when no
    password is held (they might quote it, in any spelling)."""
    frames = []
    trace = error.__traceback__
    while trace is not None:
        frames.append(f"{trace.tb_frame.f_code.co_name}:{trace.tb_lineno}")
        trace = trace.tb_next
    words = "" if password else f": {error!r}"
    place = frames[-1] if frames else "?"
    return f"release: unexpected {type(error).__name__} in {place}{words}"


def run_command(options, settings):
    if options.command == "dist":
        dist.dist(ROOT, settings, options.packages.split())
    elif options.command == "verify":
        return verify.verify(ROOT, options.release, options.packages.split(), settings.child_environment,
                             settings.verify_commit)
    elif options.command == "preflight":
        dist.preflight(ROOT, settings)
    else:
        check_signing(settings.signing)
        if options.epoch is not None:
            settings = dataclasses.replace(settings, source_date_epoch=options.epoch)
        epoch = dist.release_epoch(ROOT, settings)
        expected = None if options.expect_version is None else dist.checked_version(ROOT, options.expect_version)
        lifetime.refuse_links_out(ROOT, ("build",) if options.output else ("build", "release"))
        work = lifetime.own_folder(ROOT, "package")
        dist.package(ROOT, options.image, options.output, epoch, settings, work, expect_version=expected)
    return 0


def named_cause(error):
    """One line for an OSError: the path it concerns (from the tree's top when inside) and why."""
    cause = error.strerror or type(error).__name__
    if not isinstance(error.filename, (str, bytes, os.PathLike)):
        return f"release: {cause}"
    path = os.fsdecode(error.filename)
    inside = Path(os.path.abspath(path))
    if inside.is_relative_to(ROOT):
        path = str(inside.relative_to(ROOT))
    return f"release: {quoted(path)}: {cause}"


def main(arguments):
    password = take_password_out_of_the_environment()
    settings = read_settings(os.environ, password)
    command = arguments[0] if arguments else None
    refused = VERIFY_REFUSED if command == "verify" else 1
    try:
        with lifetime.run_lifetime(ROOT):
            return run_command(parser().parse_args(joined_release_value(arguments)), settings)
    except Refusal as refusal:
        print(f"release: {refusal}", file=sys.stderr)
        return refused
    except SystemExit:  # --help
        raise
    except lifetime.Interrupted as interrupted:
        print(f"release: interrupted by {interrupted.name}", file=sys.stderr)
        return 128 + interrupted.number
    except OSError as error:
        print(named_cause(error), file=sys.stderr)
        return refused
    except BaseException as error:  # noqa: B036  no traceback: it could show the password
        print(unexpected(error, password), file=sys.stderr)
        return refused


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
