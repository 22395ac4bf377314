"""Reading a published release folder, whose every byte may come from an attacker: only regular
files with the release's own names, each opened without following a link and read no further than
a release file of its kind can be; SHA256SUMS in sha256sum's exact format; every hash checked."""

import hashlib
import os
import re
import stat
from dataclasses import dataclass

from . import buildinfo
from .package import BUILDINFO, CHECKSUMS, package_name, release_names
from .quoting import quoted, quoted_whole
from .refusal import Refusal

KiB, MiB = 1 << 10, 1 << 20
# The most bytes a file of each kind can have: far above a real release's, far below harm.
SIZE_LIMITS = {BUILDINFO: 64 * KiB, CHECKSUMS: 4 * KiB, ".sig": 1 * MiB}
DEFAULT_SIZE_LIMIT = 16 * MiB
MOST_ENTRIES = 16  # a release holds 6 files; a folder with more is refused without listing them all
CHECKSUM_LINE = re.compile(rb"([0-9a-f]{64})  ([^\x00-\x1f\x7f]+)")
KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a named pipe"),
         (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


@dataclass(frozen=True)
class Release:
    folder: str  # absolute
    files: dict  # name: bytes
    info: buildinfo.BuildInfo

    @property
    def signature_name(self):
        name = package_name(self.info.version) + ".sig"
        return name if name in self.files else None


def size_limit(name):
    return SIZE_LIMITS.get(name) or SIZE_LIMITS.get(os.path.splitext(name)[1]) or DEFAULT_SIZE_LIMIT


def kind_of(mode):
    return next((words for test, words in KINDS if test(mode)), "not a regular file")


def entry_names(folder_fd, folder):
    """The names in the folder (bytes), at most MOST_ENTRIES of them."""
    names = []
    with os.scandir(folder_fd) as entries:  # an unreadable folder fails at open, in read_release
        for entry in entries:
            names.append(os.fsencode(entry.name))
            if len(names) > MOST_ENTRIES:
                raise Refusal(f"{quoted_whole(folder)} holds more than {MOST_ENTRIES} entries: not a release folder")
    return sorted(names)


def read_entry(folder_fd, name, folder):
    """The bytes of the regular file name, opened without following a link or waiting on a pipe,
    read no further than its kind's limit."""
    limit = size_limit(os.fsdecode(name))
    try:
        descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder_fd)
    except OSError as error:
        raise Refusal(f"cannot open {quoted(name)} in {quoted_whole(folder)}: {error.strerror}") from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise Refusal(f"{quoted(name)} in {quoted_whole(folder)} is {kind_of(status.st_mode)}, not a regular file")
        if status.st_size > limit:
            raise Refusal(f"{quoted(name)} in {quoted_whole(folder)} has {status.st_size} bytes, more than a release "
                          f"file of its kind can have ({limit})")
        chunks, left = [], limit + 1
        while left > 0:
            chunk = os.read(descriptor, min(left, MiB))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
    except OSError as error:
        raise Refusal(f"cannot read {quoted(name)} in {quoted_whole(folder)}: {error.strerror}") from None
    finally:
        os.close(descriptor)
    if len(data) > limit:
        raise Refusal(f"{quoted(name)} in {quoted_whole(folder)} grew past the {limit} bytes a release file of its "
                      "kind can have")
    return data


def parsed_checksums(data, where=CHECKSUMS):
    """{name: hex digest} of a SHA256SUMS file: lines of <64 lowercase hex digits><two blanks><name>,
    each ending in a line end, none blank, names once each and without control bytes (names as
    bytes)."""
    if not data:
        raise Refusal(f"{where} is empty")
    if not data.endswith(b"\n"):
        raise Refusal(f"{where} does not end with a line end")
    listed = {}
    for number, line in enumerate(data[:-1].split(b"\n"), 1):
        match = CHECKSUM_LINE.fullmatch(line)
        if not match:
            raise Refusal(f"{where} line {number} is not '<64 lowercase hexadecimal digits>  <name>': {quoted(line)}")
        digest, name = match.groups()
        if name in listed:
            raise Refusal(f"{where} lists {quoted(name)} twice")
        listed[name] = digest.decode()
    return listed


def read_release(folder):
    """The Release in folder (an absolute path), checked whole before anything is built."""
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise Refusal(f"{quoted_whole(folder)} is not a release folder: {error.strerror}") from None
    try:
        return read_release_at(folder_fd, folder)
    finally:
        os.close(folder_fd)


def read_release_at(folder_fd, folder):
    names = entry_names(folder_fd, folder)
    for required in (CHECKSUMS, BUILDINFO):
        if required.encode() not in names:
            raise Refusal(f"{quoted_whole(folder)} has no {required}: not a release folder")
    for name in names:
        try:
            mode = os.lstat(name, dir_fd=folder_fd).st_mode
        except OSError as error:
            raise Refusal(f"cannot look at {quoted(name)} in {quoted_whole(folder)}: {error.strerror}") from None
        if not stat.S_ISREG(mode):
            raise Refusal(f"{quoted(name)} in {quoted_whole(folder)} is {kind_of(mode)}: a release folder holds "
                          "regular files alone")
    # Each file is read once: what is parsed is what is hashed and compared.
    contents = {BUILDINFO.encode(): read_entry(folder_fd, BUILDINFO.encode(), folder)}
    info = buildinfo.parsed(contents[BUILDINFO.encode()], f"BUILDINFO in {quoted_whole(folder)}")
    expected = {name.encode() for name in release_names(info.version, signed=True)}
    for name in names:
        if name not in expected:
            raise Refusal(f"{quoted(name)} in {quoted_whole(folder)} is no file of release {info.version}")
    signature = (package_name(info.version) + ".sig").encode()
    for name in sorted(expected - {signature}):
        if name not in names:
            raise Refusal(f"{quoted_whole(folder)} has no {quoted(name)}")
    contents[CHECKSUMS.encode()] = read_entry(folder_fd, CHECKSUMS.encode(), folder)
    listed = parsed_checksums(contents[CHECKSUMS.encode()], f"{CHECKSUMS} in {quoted_whole(folder)}")
    held = [name for name in names if name != CHECKSUMS.encode()]
    for name in held:
        if name not in listed:
            raise Refusal(f"{CHECKSUMS} in {quoted_whole(folder)} does not list {quoted(name)}")
    for name in listed:
        if name not in held:
            raise Refusal(f"{CHECKSUMS} in {quoted_whole(folder)} lists {quoted(name)}, which the folder does not hold")
    for name in held:
        if name not in contents:
            contents[name] = read_entry(folder_fd, name, folder)
        if hashlib.sha256(contents[name]).hexdigest() != listed[name]:
            raise Refusal(f"{CHECKSUMS} does not hold in {quoted_whole(folder)}: {quoted(name)} has another SHA-256")
    return Release(folder, {name.decode(): data for name, data in contents.items()}, info)
