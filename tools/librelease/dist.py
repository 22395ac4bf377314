"""make dist, and its parts for a release manager: the checks alone (preflight) and packaging an
image built before (package). Orchestration only."""

import re
import sys
from pathlib import Path

from . import buildinfo, git, lifetime
from .osslsigncode import Osslsigncode
from .package import EXECUTABLE, image_version, publish, release_files, remove_own_folder
from .quoting import escaped, quoted
from .refusal import Refusal
from .run import run
from .settings import check_signing

BUILD_TARGETS = ("launcher", "conformance")
# What CMake takes from the environment into a new build's flags or generator.
BUILD_ENVIRONMENT = ("CFLAGS", "CXXFLAGS", "LDFLAGS", "RCFLAGS", "CMAKE_GENERATOR", "CMAKE_GENERATOR_PLATFORM",
                     "CMAKE_GENERATOR_TOOLSET")


def checked_version(root, version):
    """VERSION, or the VERSION file's when empty, checked whole: one line, the rule, nothing else."""
    if version and not buildinfo.is_version(version):
        raise Refusal(f"VERSION must be {buildinfo.VERSION_RULE}, not {quoted(version)}")
    if version:
        return version
    text = (Path(root) / "VERSION").read_bytes().decode(errors="surrogateescape").removesuffix("\n")
    if not buildinfo.is_version(text):
        raise Refusal(f"the VERSION file must hold {buildinfo.VERSION_RULE} on one line, not {quoted(text)}")
    return text


def release_epoch(root, settings):
    """The release time: SOURCE_DATE_EPOCH, else the last commit's date; 0 to the last second of 2107."""
    value = settings.source_date_epoch
    if value is None:
        date = git.commit_date(root)
        if date is None:
            raise Refusal("this tree has no git history to date the release: set SOURCE_DATE_EPOCH "
                          "(seconds since 1970, e.g. the release commit's date)")
        epoch = buildinfo.epoch_value(date)
        if epoch is None:
            raise Refusal(f"the last commit's date {quoted(date)} is no release time: set SOURCE_DATE_EPOCH")
        return epoch
    if not re.fullmatch(r"[0-9]+", value, re.ASCII):
        raise Refusal(f"SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not {quoted(value)}")
    epoch = buildinfo.epoch_value(value)
    if epoch is None:
        raise Refusal(f"SOURCE_DATE_EPOCH must be from 0 to {buildinfo.LAST_EPOCH} (2107-12-31 23:59:59 UTC, the "
                      f"last time a zip entry can carry), without leading zeros, not {value}")
    return epoch


def preflight(root, settings):
    """The checks make dist makes before it builds anything; returns (version, epoch)."""
    version = checked_version(root, settings.version)
    # The Makefile's own check of VERSION, which make's other targets use: both must agree.
    checked = run([Path(root) / "tools" / "check-version", settings.version], "tools/check-version", cwd=root,
                  env=settings.child_environment)
    if checked.code != 0:
        raise Refusal(escaped(checked.text.strip()) or "tools/check-version refused the version")
    git.refuse_uncommitted_changes(root)
    epoch = release_epoch(root, settings)
    check_signing(settings.signing)
    lifetime.refuse_links_out(root, ("build", "release"))
    return version, epoch


def install_packages(root, names, environment):
    step([Path(root) / "tools" / "install-packages", *names], "installing the packages a release needs",
         root, environment, finish=True)


def step(command, what, root, environment, quiet=False, finish=False):
    """One step of the release (never with the password); a failure is a refusal naming it."""
    result = run(command, what, cwd=root, env=environment, capture=quiet, finish=finish)
    if result.code != 0:
        if quiet:
            sys.stderr.buffer.write(result.output)
        raise Refusal(f"{what} failed (exit {result.code})")


def build_image(root, version, environment):
    """A build folder of its own, configured from the gcc preset alone, new each time, so that no
    value set by hand in another build's cache or in the environment reaches a release."""
    folder = Path(root) / "build" / f"release-{version}"
    remove_own_folder(folder, root)
    env = {name: value for name, value in environment.items() if name not in BUILD_ENVIRONMENT}
    # The PE checksum step runs with this interpreter, the one BUILDINFO records, not a python3 found on PATH.
    step(["cmake", "--preset", "gcc", "-B", folder, f"-DLAUNCHER_VERSION={version}",
          f"-DPython3_EXECUTABLE={sys.executable}"], "configuring the release build", root, env, quiet=True)
    step(["cmake", "--build", folder, "--parallel", "--target", *BUILD_TARGETS], "the release build", root, env)
    return folder / EXECUTABLE


def package(root, image, output, epoch, settings, work, expect_version=None):
    """The release folder output (default release/<version>) of an image built before; work: this
    run's own folder."""
    signing = settings.signing
    version = image_version(image)
    if expect_version is not None and version != expect_version:
        raise Refusal(f"'{image}' carries version {version}, not {expect_version}: rebuild it")
    if not signing.mode:
        print("release: unsigned package (no key given: neither LAUNCHER_SIGN_PKCS12 nor LAUNCHER_SIGN_PKCS11_MODULE)")
    info = buildinfo.BuildInfo(git.current_commit(root), version, epoch, ())
    files = release_files(root, image, info, signing, Osslsigncode(settings.child_environment), work)
    output = Path(output) if output else Path(root) / "release" / version
    publish(output, files, work)
    kind = {"sign": "signed", "attach": "with the attached signature"}.get(signing.mode, "unsigned")
    print(f"release: {output} ({kind}): {', '.join(sorted(files))}")


def dist(root, settings, packages):
    lifetime.one_release_at_a_time(root)
    version, epoch = preflight(root, settings)
    work = lifetime.own_folder(root, "dist")  # a read-only build/ is named here, before anything runs
    install_packages(root, packages + settings.signing.packages(), settings.child_environment)
    image = build_image(root, version, settings.child_environment)
    package(root, image, None, epoch, settings, work, expect_version=version)
