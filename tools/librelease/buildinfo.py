"""BUILDINFO: what made the bytes of a release. Its format (version 1):

    format: 1
    commit: <40 lowercase hex digits>
    version: <A.B.C.D>
    epoch: <seconds since 1970>
    tool: <name> <version> (<path>)        for each tool whose version can change a byte,
    package: <the Debian package and its version, or none (why)>   right after its tool

The parser is strict: it reads files from anywhere and takes nothing it does not know."""

import os
import re
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

from .quoting import is_printable, quoted
from .refusal import Refusal
from .run import first_line, run

FORMAT = "1"
VERSION_NUMBER = r"(?:0|[1-9][0-9]{0,4})"
VERSION_RULE = "four numbers from 0 to 65535 separated by dots"
LAST_EPOCH = 4354819199  # 2107-12-31 23:59:59 UTC, the last time a zip entry can carry
TOOL_LINE = re.compile(r"([A-Za-z0-9+._-]+) (\S+) \((.+)\)")
COMMIT = re.compile(r"[0-9a-f]{40}")
FIELDS = ("commit", "version", "epoch")


def is_version(text):
    """The VERSION rule, on the whole value: four numbers from 0 to 65535, dots between, no sign,
    blank or leading zero."""
    return (re.fullmatch(rf"{VERSION_NUMBER}(?:\.{VERSION_NUMBER}){{3}}", text, re.ASCII) is not None
            and all(int(number) <= 65535 for number in text.split(".")))


def epoch_value(text):
    """The release time as a number when text is one from 0 to LAST_EPOCH, else None."""
    if re.fullmatch(r"0|[1-9][0-9]{0,9}", text, re.ASCII) is None:
        return None
    value = int(text)
    return value if value <= LAST_EPOCH else None


@dataclass(frozen=True)
class Tool:
    name: str
    version: str
    path: str
    package: str  # what follows "package: "


@dataclass(frozen=True)
class BuildInfo:
    commit: str
    version: str
    epoch: int
    tools: tuple

    def tool(self, name):
        return next((tool for tool in self.tools if tool.name == name), None)


def formatted(info):
    lines = [f"format: {FORMAT}", f"commit: {info.commit}", f"version: {info.version}", f"epoch: {info.epoch}"]
    for tool in info.tools:
        lines += [f"tool: {tool.name} {tool.version} ({tool.path})", f"package: {tool.package}"]
    return ("\n".join(lines) + "\n").encode()


def parsed(data, where="BUILDINFO"):
    """The BuildInfo of data (bytes); a one-line refusal, naming the line, for anything else."""
    if not data.endswith(b"\n"):
        raise Refusal(f"{where} is empty or does not end with a line end")
    lines = data[:-1].split(b"\n")
    texts = []
    for number, line in enumerate(lines, 1):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            raise Refusal(f"{where} line {number} is not UTF-8: {quoted(line)}") from None
        if not is_printable(text):
            raise Refusal(f"{where} line {number} holds a character printed escaped: {quoted(line)}")
        texts.append(text)
    if not texts[0].startswith("format: "):
        raise Refusal(f"{where} does not begin with 'format: {FORMAT}': {quoted(texts[0])}")
    if texts[0] != f"format: {FORMAT}":
        raise Refusal(f"{where} is format {quoted(texts[0][len('format: '):])}; this tree reads format {FORMAT}")
    fields, tools = {}, []
    number = 1
    while number < len(texts):
        line = texts[number]
        number += 1
        key, separator, value = line.partition(": ")
        if not separator:
            raise Refusal(f"{where} line {number} is not '<name>: <value>': {quoted(line)}")
        if key in FIELDS or key == "format":
            if key in fields or key == "format":
                raise Refusal(f"{where} line {number} gives '{key}:' a second time")
            fields[key] = value
        elif key == "tool":
            match = TOOL_LINE.fullmatch(value)
            if not match:
                raise Refusal(f"{where} line {number} is not 'tool: <name> <version> (<path>)': {quoted(line)}")
            if any(tool.name == match.group(1) for tool in tools):
                raise Refusal(f"{where} line {number} names the tool {quoted(match.group(1))} a second time")
            following = texts[number] if number < len(texts) else ""
            if not following.startswith("package: "):
                raise Refusal(f"{where} line {number}: the tool {quoted(match.group(1))} is not followed by "
                              "its 'package:' line")
            number += 1
            tools.append(Tool(*match.groups(), following[len("package: "):]))
        elif key == "package":
            raise Refusal(f"{where} line {number}: a 'package:' line that follows no 'tool:' line")
        else:
            raise Refusal(f"{where} line {number} is no line of format {FORMAT}: {quoted(line)}")
    for key in FIELDS:
        if key not in fields:
            raise Refusal(f"{where} has no '{key}:' line")
    if not COMMIT.fullmatch(fields["commit"]):
        raise Refusal(f"{where}'s commit is not 40 lowercase hexadecimal digits: {quoted(fields['commit'])}")
    if not is_version(fields["version"]):
        raise Refusal(f"{where}'s version is not {VERSION_RULE}: {quoted(fields['version'])}")
    epoch = epoch_value(fields["epoch"])
    if epoch is None:
        raise Refusal(f"{where}'s epoch is not a whole number of seconds from 0 to {LAST_EPOCH} "
                      f"(2107-12-31 23:59:59 UTC): {quoted(fields['epoch'])}")
    return BuildInfo(fields["commit"], fields["version"], epoch, tuple(tools))


# What this machine's tools are: the probe that fills a new BUILDINFO.

def reported_version(line):
    """The first word of a tool's version line that starts with a digit: "GNU ld (GNU Binutils)
    2.40" gives 2.40, "osslsigncode 2.9, using:" gives 2.9."""
    word = next((word for word in line.split() if word[:1].isdigit()), None)
    return word.rstrip(",;:") if word else "unknown"


def dpkg_names(path):
    """The names dpkg may know path by: the link a package put there, then its target, each also
    without /usr (merged /usr: dpkg may know the file by /bin or /lib)."""
    candidates = [str(path), os.path.realpath(path)]
    for candidate in list(candidates):
        for prefix in ("/usr/bin/", "/usr/lib/"):
            if candidate.startswith(prefix):
                candidates.append(candidate[4:])
    return list(dict.fromkeys(candidates))


def owners_in(search_output):
    """{path: the first package named for it} from what `dpkg-query -S` prints on stdout; its
    diversion lines ("diversion by X from: /path") name no owner."""
    owners = {}
    for line in search_output.splitlines():
        names, separator, path = line.partition(": ")
        name = names.split(",")[0].strip()
        if separator and name and " " not in name:
            owners.setdefault(path, name)
    return owners


def dpkg_query(*arguments):
    """What dpkg-query prints on stdout; "" where there is none. A name it does not know makes it
    exit 1 after it has printed the others."""
    try:
        return run(["dpkg-query", *arguments], "probing the packages", timeout=60).stdout.decode(errors="replace")
    except Refusal:
        return ""


def owning_packages(paths):
    """{path: the Debian package that installed it and its version} for each of paths that dpkg
    knows, with one search and one query: each dpkg-query -S reads every package's file list."""
    names = {path: dpkg_names(path) for path in paths}
    owners = owners_in(dpkg_query("-S", *dict.fromkeys(name for each in names.values() for name in each)))
    found = {path: next((owners[name] for name in each if name in owners), None) for path, each in names.items()}
    packages = sorted({package for package in found.values() if package})
    versions = dict(line.split(" ", 1) for line in dpkg_query("-W", "-f=${binary:Package} ${Version}\n", *packages)
                    .splitlines() if " " in line) if packages else {}
    return {path: f"{package} {versions.get(package, 'unknown')}" for path, package in found.items() if package}


def mingw_headers():
    header = Path("/usr/x86_64-w64-mingw32/include/_mingw_mac.h")
    if not header.exists():
        return "unknown", header
    text = header.read_text(errors="replace")
    parts = [re.search(rf"#define __MINGW64_VERSION_{part} (\d+)", text) for part in ("MAJOR", "MINOR", "BUGFIX")]
    return ".".join(match.group(1) if match else "?" for match in parts), header


def osslsigncode_libraries(osslsigncode):
    """The OpenSSL osslsigncode runs with, as `osslsigncode -v` reports it, and where ldd finds it."""
    line = next((text for text in osslsigncode.version_output().splitlines() if "OpenSSL" in text), "")
    library = re.search(r"Library: OpenSSL (\S+)", line) or re.search(r"OpenSSL (\S+)", line)
    path = None
    try:
        linked = run(["ldd", osslsigncode.program], "ldd", timeout=60).stdout.decode(errors="replace")
        found = re.search(r"libcrypto\.so\S*\s+=>\s+(\S+)", linked)
        path = Path(found.group(1)) if found else None
    except Refusal:
        pass
    return (library.group(1) if library else "unknown"), path


def program(name):
    found = shutil.which(name)
    return Path(found) if found else None


def probed_tools(signing, osslsigncode):
    """(name, version as the tool reports it, path) of each tool that can change a byte."""
    found = []
    for name, command in (("g++", "x86_64-w64-mingw32-g++"), ("ld", "x86_64-w64-mingw32-ld"),
                          ("windres", "x86_64-w64-mingw32-windres"), ("cmake", "cmake")):
        path = program(command)
        version = reported_version(first_line([str(path), "--version"])) if path else "missing"
        found.append((name, version, path or command))
    found.append(("mingw-w64-headers", *mingw_headers()))
    found.append(("python", ".".join(map(str, sys.version_info[:3])), Path(sys.executable)))
    if signing.mode:
        path = Path(osslsigncode.program) if osslsigncode.program else None
        version_line = osslsigncode.version_output().splitlines()
        found.append(("osslsigncode", reported_version(version_line[0]) if path and version_line else "missing",
                      path or "osslsigncode"))
        if path:
            version, library = osslsigncode_libraries(osslsigncode)
            found.append(("openssl", version, library or "libcrypto"))
        if signing.through_token:
            engine = Path("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so")
            package = owning_packages([engine]).get(engine, "")
            found.append(("libp11", package.split(" ", 1)[1] if " " in package else "unknown", engine))
    return found


def probed(commit, version, epoch, signing, osslsigncode):
    """This machine's BuildInfo for a release of commit."""
    tools = []
    found = probed_tools(signing, osslsigncode)
    packages = owning_packages([path for _, _, path in found if isinstance(path, Path) and path.exists()])
    for name, tool_version, path in found:
        installed = isinstance(path, Path) and path.exists()
        package = packages.get(path)
        if not package:
            package = f"none ({path} is not from a Debian package)" if installed else "none (not found)"
        tools.append(Tool(name, tool_version, str(path), package))
    return BuildInfo(commit, version, epoch, tuple(tools))
