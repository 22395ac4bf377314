"""The signing password through a whole make dist, traced: every program started, with its
arguments and environment (strace), for each way to sign, the other settings on make's command
line or in its environment; only make, the one recipe shell and tools/release.py hold the
password, in their environment alone, osslsigncode gets it on its standard input, and no file of
the tree or the release holds it. A password with a byte that is not UTF-8, given on make's
command line, or met by an error nobody foresaw, is never printed."""

import os
import re
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.release.release_helpers import (SoftHsmToken, environment, files_containing, git_copy, release,
                                           release_file_names, release_folder, run, shared_chain, temporary_folder)

PASSWORD = b"trace-\xff\xfe-" + os.urandom(8).hex().encode()
# strace -xx writes every byte of every string as \xNN.
EXECVE = re.compile(r'^execve\("([^"]*)", \[(.*?)\], \[(.*)\]\) = ')
STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


def pkcs12_key(chain):
    return chain.signing(LAUNCHER_SIGN_PKCS12=chain.pkcs12_with_password(PASSWORD, "trace.p12"),
                         LAUNCHER_SIGN_PASSWORD=os.fsdecode(PASSWORD))


def token_key(chain):
    return SoftHsmToken(work / "token", chain, pin=os.fsdecode(PASSWORD)).signing()


# Each way to give make dist a key: its settings, the password with them.
KEY_SOURCES = {"PKCS#12": pkcs12_key, "PKCS#11 token": token_key}

work = chain = None
traces = {}  # key source: (make dist's run, its tree, the programs it started)


def decoded(text):
    return bytes.fromhex(text.replace("\\x", ""))


class Start:
    """One execve: the program, its arguments and its environment, as bytes."""

    def __init__(self, line):
        match = EXECVE.match(line)
        self.program = decoded(match.group(1))
        self.arguments = [decoded(text) for text in STRING.findall(match.group(2))]
        self.environment = [decoded(text) for text in STRING.findall(match.group(3))]

    def carries(self, secret):
        return [where for where, strings in (("arguments", self.arguments), ("environment", self.environment))
                if any(secret in string for string in strings)]

    def __repr__(self):
        return repr(b" ".join(self.arguments)[:200])


def traced(tree, log_folder, *arguments, env, goal="dist"):
    """make GOAL under strace; returns the run and every execve of every process."""
    log_folder.mkdir()
    result = run(["strace", "-f", "-ff", "--seccomp-bpf", "-v", "-xx", "-s", "65536", "-e", "trace=execve",
                  "-o", log_folder / "trace",
                  "make", "--no-print-directory", goal, *arguments], cwd=tree, env=env)
    starts = []
    for log in sorted(log_folder.iterdir()):
        starts += [Start(line) for line in log.read_text().splitlines() if EXECVE.match(line)]
    return result, starts


def holds_the_password_by_design(start):
    """make itself, the shell of dist's one recipe line and tools/release.py."""
    arguments = start.arguments
    if arguments[:3] == [b"make", b"--no-print-directory", b"dist"]:
        return True
    if arguments[:2] == [b"/bin/sh", b"-c"] and b"tools/release.py dist" in arguments[2]:
        return True
    return arguments[1:3] == [b"tools/release.py", b"dist"]


def trace_key_source(name):
    """make dist signed from the key source, traced: from the PKCS#12 file with every setting but the
    password on make's command line, from the token with all of them in make's environment."""
    tree = git_copy(work / f"tree {name}")
    settings = dict(KEY_SOURCES[name](chain), SOURCE_DATE_EPOCH=chain.release_time)
    arguments = []
    if name == "PKCS#12":
        arguments = [f"{setting}={value}" for setting, value in settings.items() if setting != "LAUNCHER_SIGN_PASSWORD"]
        settings = dict(LAUNCHER_SIGN_PASSWORD=settings["LAUNCHER_SIGN_PASSWORD"])
    return traced(tree, work / f"trace {name}", *arguments, env=environment(**settings)) + (tree,)


def setUpModule():
    global work, chain
    work = temporary_folder("zorvane release trace")
    chain = shared_chain()
    with ThreadPoolExecutor(len(KEY_SOURCES)) as pool:
        for name, (result, starts, tree) in zip(KEY_SOURCES, pool.map(trace_key_source, KEY_SOURCES)):
            if result.code:
                raise AssertionError(f"make dist signed from {name} failed: {result}")
            traces[name] = (result, tree, starts)


class SecretTraceTest(unittest.TestCase):
    def test_only_make_the_recipe_shell_and_release_py_hold_the_password(self):
        for name, (_, _, starts) in traces.items():
            with self.subTest(key_source=name):
                # Those that hold it by design hold it in their environment, never in their arguments.
                offenders = sorted({(os.path.basename(start.program).decode(), *start.carries(PASSWORD))
                                    for start in starts if start.carries(PASSWORD)
                                    and (not holds_the_password_by_design(start)
                                         or "arguments" in start.carries(PASSWORD))})
                self.assertEqual(offenders, [])
                holders = [start for start in starts if holds_the_password_by_design(start)]
                # The trace sees the password where it is: else the check above proves nothing.
                self.assertTrue(any(start.arguments[1:2] == [b"tools/release.py"] and start.carries(PASSWORD)
                                    for start in holders), holders)
                programs = {os.path.basename(start.program) for start in starts}
                self.assertLessEqual({b"cmake", b"git", b"install-packages", b"check-version"}, programs)

    def test_osslsigncode_signed_with_it(self):
        for name, (_, tree, starts) in traces.items():
            with self.subTest(key_source=name):
                signs = [start for start in starts if os.path.basename(start.program) == b"osslsigncode"
                         and start.arguments[1:2] == [b"sign"]]
                self.assertEqual(len(signs), 1, starts)
                self.assertIn(b"-readpass", signs[0].arguments)
                self.assertEqual(sorted(path.name for path in release_folder(tree).iterdir()),
                                 release_file_names(signed=True))

    def test_never_printed_and_never_written(self):
        for name, (result, tree, _) in traces.items():
            with self.subTest(key_source=name):
                self.assertNotIn(os.fsdecode(PASSWORD), result.stdout + result.stderr)
                self.assertEqual(files_containing([tree], PASSWORD), [])


class PasswordRefusalTest(unittest.TestCase):
    def test_on_make_s_command_line_refused_before_anything_starts(self):
        tree = git_copy(work / "command line")
        result, starts = traced(tree, work / "trace command line", "LAUNCHER_SIGN_PASSWORD=on-the-command-line",
                                env=environment())
        self.assertNotEqual(result.code, 0)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn("LAUNCHER_SIGN_PASSWORD on make's command line", result.stderr)
        self.assertEqual({os.path.basename(start.program) for start in starts}, {b"make"})
        self.assertFalse(any((tree / name).exists() for name in ("build", "dist", "release")))

    def test_other_targets_run_without_it(self):
        tree = git_copy(work / "other target")
        result, starts = traced(tree, work / "trace other target", goal="version-check",
                                env=environment(LAUNCHER_SIGN_PASSWORD=os.fsdecode(PASSWORD)))
        self.assertEqual(result.code, 0, result)
        programs = {os.path.basename(start.program) for start in starts}
        self.assertIn(b"check-version", programs)
        self.assertEqual([start for start in starts if start.carries(PASSWORD) and start.arguments[:1] != [b"make"]], [])

    def test_an_unforeseen_error_does_not_print_it(self):
        output = work / "unforeseen"
        result = release(output, image=work, **pkcs12_key(chain))  # an image that is a folder
        self.assertEqual(result.code, 1, result)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertRegex(result.stderr, r"^release: unexpected \w+ in \w+:\d+\n$")
        self.assertFalse(Path(output).exists())


if __name__ == "__main__":
    unittest.main()
