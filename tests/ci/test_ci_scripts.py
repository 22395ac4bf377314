"""The scripts of .ci/ in the parts a slip would go unseen until the forge: which command .ci/run
starts and from where, that .ci/trust-workspace adds to what the system trusts, that the release
job's make dist gets the throwaway chain and none of the caller's signing or version settings,
and how the rehearsal runs a job's steps (the first failing step named, the steps after it run
only when their condition says so, a leg's matrix values given to its run: lines) and downloads a
pattern that matches nothing."""

import io
import os
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tests.ci.workflow import ROOT, ci_script

rehearsal = ci_script("rehearsal")
release_for_windows = ci_script("release_for_windows")

FAKE_MAKE = """#!/bin/sh
echo "make $* in $(pwd); DISPLAY=${DISPLAY:-} WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}"
"""


class RunTest(unittest.TestCase):
    def test_the_forge_runs_make_check_and_elsewhere_the_rehearsal(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "make").write_text(FAKE_MAKE)
            (Path(folder) / "make").chmod(0o755)
            base = {"PATH": f"{folder}:{os.environ['PATH']}", "DISPLAY": ":0", "WAYLAND_DISPLAY": "wayland-0"}
            for forge, target in ((True, "check"), (False, "rehearse")):
                with self.subTest(forge=forge):
                    env = dict(base, GITHUB_ACTIONS="true") if forge else base
                    ran = subprocess.run([str(ROOT / ".ci" / "run")], cwd=folder, env=env, capture_output=True,
                                         text=True, check=True, timeout=60)
                    self.assertEqual(ran.stdout, f"make {target} in {ROOT}; DISPLAY= WAYLAND_DISPLAY=\n")


class TrustWorkspaceTest(unittest.TestCase):
    def test_the_workspace_is_added_beside_what_the_system_trusts(self):
        with tempfile.TemporaryDirectory() as folder:
            config = Path(folder) / "gitconfig"
            config.write_text("[safe]\n\tdirectory = /srv/trusted-before\n")
            env = dict(os.environ, GIT_CONFIG_SYSTEM=str(config), GITHUB_WORKSPACE="/__w/zorvane/zorvane")
            subprocess.run([str(ROOT / ".ci" / "trust-workspace")], env=env, check=True, capture_output=True)
            trusted = subprocess.run(["git", "config", "--file", str(config), "--get-all", "safe.directory"],
                                     capture_output=True, text=True, check=True).stdout.splitlines()
            self.assertEqual(trusted, ["/srv/trusted-before", "/__w/zorvane/zorvane"])


class ReleaseJobTest(unittest.TestCase):
    def test_the_signed_release_gets_the_chain_alone(self):
        class Chain:
            release_time = 1767225600

            def signing(self):
                return {"LAUNCHER_SIGN_PKCS12": Path("/chain/leaf.p12"), "LAUNCHER_SIGN_PASSWORD": "throwaway"}

        caller = {"LAUNCHER_SIGN_PKCS12": "/home/u/real.p12", "LAUNCHER_SIGN_URL": "https://example.com",
                  "LAUNCHER_ATTACH_SIGNATURE": "/home/u/x.sig", "VERSION": "9.9.9.9", "SOURCE_DATE_EPOCH": "1"}
        made = []
        with mock.patch.dict(os.environ, caller), \
                mock.patch.object(release_for_windows, "make", lambda *arguments, env: made.append((arguments, env))):
            folder = release_for_windows.signed_release(Chain())
        (arguments, env), = made
        self.assertEqual(arguments, ("dist",))
        self.assertEqual({name: value for name, value in env.items() if name.startswith("LAUNCHER_")},
                         {"LAUNCHER_SIGN_PKCS12": "/chain/leaf.p12", "LAUNCHER_SIGN_PASSWORD": "throwaway"})
        self.assertNotIn("VERSION", env)
        self.assertEqual(env["SOURCE_DATE_EPOCH"], "1767225600")
        self.assertEqual(folder, ROOT / "release" / (ROOT / "VERSION").read_text().strip())

    def test_an_option_or_no_folder_gets_the_usage_and_starts_nothing(self):
        for arguments in ([], ["--help"], ["-h"], ["a", "b"]):
            with self.subTest(arguments=arguments), \
                    mock.patch.object(release_for_windows.sys, "argv", ["release-for-windows", *arguments]), \
                    mock.patch.object(release_for_windows, "make", side_effect=AssertionError("make started")), \
                    mock.patch.object(release_for_windows, "CertificateChain",
                                      side_effect=AssertionError("a chain made")):
                with self.assertRaises(SystemExit) as ended:
                    release_for_windows.main()
                self.assertEqual(str(ended.exception), "usage: .ci/release-for-windows ARTIFACT_FOLDER")


class ScriptedJob(rehearsal.Job):
    """A job whose steps pass or fail as their names say, in a folder of its own."""

    def __init__(self, job, folder, matrix=None):
        super().__init__("scripted", job, None, None, io.StringIO(), matrix)
        self.folder, self.ran = folder, []

    def path(self, relative):
        return self.folder / relative

    def run_line(self, index, line):
        self.ran.append(line)
        return 1 if line.startswith("fail") else 0


class RehearsedStepsTest(unittest.TestCase):
    def test_the_first_failing_step_is_named_and_later_steps_run_by_their_condition(self):
        steps = [{"run": "pass 1"}, {"run": "fail 2"}, {"run": "skipped 3"},
                 {"run": "fail 4", "if": "${{ !cancelled() }}"}, {"run": "after a failure 5", "if": "${{ failure() }}"},
                 {"run": "skipped 6", "if": "success()"}]
        job = ScriptedJob({"steps": steps}, None)
        self.assertEqual(job.run_steps(steps), "2 (fail 2)")
        self.assertEqual(job.ran, ["pass 1", "fail 2", "fail 4", "after a failure 5"])
        passing = ScriptedJob({}, None)
        self.assertIsNone(passing.run_steps([{"run": "pass"}, {"run": "failure only", "if": "failure()"}]))
        self.assertEqual(passing.ran, ["pass"])

    def test_a_run_line_is_given_its_legs_matrix_values(self):
        job = ScriptedJob({}, None, {"system": "debian:13"})
        self.assertIsNone(job.run_steps([{"run": "pass on ${{ matrix.system }}"}]))
        self.assertEqual(job.ran, ["pass on debian:13"])

    def test_a_download_whose_pattern_matches_nothing_fails(self):
        with tempfile.TemporaryDirectory() as folder:
            output = Path(folder) / "output"
            (output / "artifacts" / "windows-results-wine").mkdir(parents=True)
            (output / "artifacts" / "windows-results-wine" / "report.txt").write_text("ok\n")
            job = ScriptedJob({}, Path(folder) / "job")
            with mock.patch.object(rehearsal, "OUTPUT", output):
                self.assertFalse(job.download({"pattern": "benchmark-*", "path": "results"}))
                self.assertTrue(job.download({"pattern": "windows-results-*", "path": "results"}))
            downloaded = Path(folder) / "job" / "results" / "windows-results-wine" / "report.txt"
            self.assertEqual(downloaded.read_text(), "ok\n")


if __name__ == "__main__":
    unittest.main()
