"""The workflow file: the schema check that make check runs, and that the workflow runs what this
tree holds: its Linux steps are the bootstrap line, make targets or checked-in scripts, its
Windows steps short command lines, and the conformance program runs as docs/conformance.md gives
it."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from tests.ci.workflow import (CONFORMANCE, ROOT, VALIDATOR, WORKFLOW, WORKFLOWS, is_windows_job, make_targets,
                               matches_form, readme_conformance_line, readme_form, steps_of, systems_of,
                               windows_arguments, workflow)

BOOTSTRAP = ROOT / ".ci" / "bootstrap-debian"
TRUST = ROOT / ".ci" / "trust-workspace"
RUNNERS = ["windows-2022", "windows-2025", "windows-11-arm"]
# The systems tools/host-system supports, as container images.
SYSTEMS = ["debian:12", "debian:13"]
# The first major of each action that runs on Node 24 (runs.using: node24), from its release notes.
NODE24_MAJORS = {"actions/checkout": 5, "actions/upload-artifact": 6, "actions/download-artifact": 7}
FULL_TAG = re.compile(r"^([\w.-]+/[\w.-]+)@v(\d+)\.\d+\.\d+$")
DEFAULT_TIMEOUT = 360  # minutes, the forge's


def validate(path):
    if not VALIDATOR.exists():
        raise AssertionError(f"{VALIDATOR} is missing: tools/install-action-validator installs it (make check does)")
    return subprocess.run([str(VALIDATOR), str(path)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=120, check=False)


def bootstrap_line():
    return [line for line in BOOTSTRAP.read_text().splitlines() if line and not line.startswith(("#", "set "))][-1]


class SchemaTest(unittest.TestCase):
    def test_every_workflow_file_is_valid(self):
        files = sorted(WORKFLOWS.glob("*.y*ml"))
        self.assertIn(WORKFLOW, files)
        for path in files:
            with self.subTest(workflow=path.name):
                result = validate(path)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_mistake_fails_the_check(self):
        text = WORKFLOW.read_text()
        mistakes = [
            # what is replaced, by what: an unknown key, a runner that is no label, a permission
            # that does not exist, a step with neither run nor uses
            ("    steps:\n", "    stepz:\n"),
            ("runs-on: ubuntu-latest", "runs-on: [1]"),
            ("contents: read", "contents: reed"),
            ("      - run: .ci/run\n", "      - name: nothing to run\n"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for old, new in mistakes:
                with self.subTest(mistake=new.strip()):
                    self.assertIn(old, text)
                    broken = Path(folder) / "broken.yml"
                    broken.write_text(text.replace(old, new, 1))
                    result = validate(broken)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn('"errors"', result.stderr)


class WorkflowTest(unittest.TestCase):
    def setUp(self):
        self.workflow = workflow()
        self.jobs = self.workflow["jobs"]

    def test_triggers_permissions_and_no_secrets(self):
        # A commit runs once: pushed to the default branch, or as a pull request's.
        self.assertEqual(self.workflow["on"], {"push": {"branches": ["main"]}, "pull_request": None,
                                               "workflow_dispatch": None})
        self.assertEqual(self.workflow["permissions"], {"contents": "read"})
        self.assertNotIn("secrets.", WORKFLOW.read_text())

    def test_the_jobs_and_their_order(self):
        self.assertEqual(sorted(self.jobs), ["benchmark", "check", "release", "windows"])
        self.assertEqual(self.jobs["windows"]["needs"], "release")
        self.assertEqual(self.jobs["benchmark"]["needs"], "windows")
        self.assertEqual(self.jobs["windows"]["strategy"]["matrix"]["os"], RUNNERS)

    def test_make_check_runs_on_each_supported_system_and_the_release_on_one(self):
        self.assertEqual(systems_of(self.jobs["check"]), SYSTEMS)
        # One system's failure leaves the other's make check to run to its end.
        self.assertIs(self.jobs["check"]["strategy"]["fail-fast"], False)
        for name in ("release", "benchmark"):
            with self.subTest(job=name):
                self.assertEqual(self.jobs[name]["container"], "debian:12")

    def uses_steps(self, action):
        return {name: [step for step in steps_of(job) if step.get("uses", "").startswith(action + "@")]
                for name, job in self.jobs.items()}

    def test_actions_run_on_node24_pinned_by_full_version_tag(self):
        uses = [step["uses"] for job in self.jobs.values() for step in steps_of(job) if "uses" in step]
        self.assertTrue(uses)
        for action in uses:
            with self.subTest(uses=action):
                pinned = FULL_TAG.match(action)
                self.assertIsNotNone(pinned, "not a full version tag")
                self.assertIn(pinned.group(1), NODE24_MAJORS)
                self.assertGreaterEqual(int(pinned.group(2)), NODE24_MAJORS[pinned.group(1)], "a Node 20 major")

    def test_every_job_has_a_timeout_below_the_default(self):
        for name, job in self.jobs.items():
            with self.subTest(job=name):
                self.assertIsInstance(job.get("timeout-minutes"), int)
                self.assertLess(job["timeout-minutes"], DEFAULT_TIMEOUT)

    def test_a_rerun_overwrites_its_uploads_and_reports_outlive_a_failed_step(self):
        for name, uploads in self.uses_steps("actions/upload-artifact").items():
            for upload in uploads:
                with self.subTest(job=name, upload=upload["with"]["name"]):
                    self.assertIs(upload["with"].get("overwrite"), True)
                    if name in ("windows", "benchmark"):
                        self.assertEqual(upload.get("if"), "${{ !cancelled() }}")
        self.assertEqual(self.jobs["benchmark"]["if"], "${{ !cancelled() && needs.windows.result != 'skipped' }}")

    def test_the_container_jobs_that_run_git_trust_the_checkout_next(self):
        for name in ("check", "release"):
            with self.subTest(job=name):
                steps = steps_of(self.jobs[name])
                checkout = steps.index(self.uses_steps("actions/checkout")[name][0])
                self.assertEqual(steps[checkout + 1].get("run"), ".ci/trust-workspace")

    def test_the_trust_step_trusts_the_workspace_alone(self):
        with tempfile.TemporaryDirectory() as folder:
            config = Path(folder) / "gitconfig"
            env = dict(os.environ, GIT_CONFIG_SYSTEM=str(config), GITHUB_WORKSPACE="/__w/zorvane/zorvane")
            subprocess.run([str(TRUST)], env=env, check=True, capture_output=True)
            trusted = subprocess.run(["git", "config", "--file", str(config), "--get-all", "safe.directory"],
                                     capture_output=True, text=True, check=True).stdout.splitlines()
            self.assertEqual(trusted, ["/__w/zorvane/zorvane"])
            env.pop("GITHUB_WORKSPACE")
            refused = subprocess.run([str(TRUST)], env=env, capture_output=True, text=True, check=False)
            self.assertEqual((refused.returncode, refused.stderr.count("\n")), (2, 1), refused.stderr)

    def test_linux_steps_are_the_bootstrap_make_targets_or_checked_in_scripts(self):
        targets = make_targets()
        for name, job in self.jobs.items():
            if is_windows_job(job):
                continue
            steps = steps_of(job)
            checkout = [index for index, step in enumerate(steps) if step.get("uses", "").startswith("actions/checkout@")]
            self.assertEqual(len(checkout), 1, name)
            for index, step in enumerate(steps):
                if "run" not in step:
                    continue
                with self.subTest(job=name, run=step["run"]):
                    command = step["run"].strip()
                    self.assertNotIn("\n", command, "one command a step")
                    if command == bootstrap_line():
                        self.assertLess(index, checkout[0], "the bootstrap comes before the checkout")
                        continue
                    self.assertGreater(index, checkout[0], "a script runs after the checkout")
                    words = command.split()
                    if words[0] == "make":
                        self.assertIn(words[1], targets)
                    else:
                        script = ROOT / words[0]
                        self.assertTrue(script.is_file(), f"{words[0]} is not in the tree")
                        self.assertTrue(script.stat().st_mode & 0o111, f"{words[0]} is not executable")
            self.assertEqual(steps[0].get("run", "").strip(), bootstrap_line(), f"{name} starts with the bootstrap")

    def test_what_the_scripts_name_exists(self):
        targets = make_targets()
        named = set()
        for job in self.jobs.values():
            for step in steps_of(job):
                word = step.get("run", "").split()[:1]
                if word and (ROOT / word[0]).is_file():
                    named.add(ROOT / word[0])
        named |= {path.with_name(path.name.replace("-", "_") + ".py") for path in named} & set((ROOT / ".ci").iterdir())
        self.assertTrue(named)
        for script in sorted(named):
            text = script.read_text()
            for target in re.findall(r'\bmake(?: --no-print-directory)? ([a-z][\w-]*)|\bmake\("([\w-]+)"', text):
                with self.subTest(script=script.name, target=target):
                    self.assertIn("".join(target), targets)
            for path in re.findall(r"(?<![\w/])((?:\.ci|tools|bench)/[\w.-]+)", text):
                with self.subTest(script=script.name, path=path):
                    self.assertTrue((ROOT / path).exists(), path)

    def test_windows_steps_are_short_command_lines_of_cmd(self):
        job = self.jobs["windows"]
        self.assertEqual(job["defaults"]["run"]["shell"], "cmd")
        runs = [step["run"] for step in steps_of(job) if "run" in step]
        self.assertTrue(runs)
        for run in runs:
            with self.subTest(run=run):
                self.assertLessEqual(len(run.strip().splitlines()), 2)

    def conformance_arguments(self):
        runs = [step["run"] for step in steps_of(self.jobs["windows"]) if CONFORMANCE in step.get("run", "")]
        self.assertEqual(len(runs), 1)
        return windows_arguments(runs[0].strip())

    def test_the_conformance_program_runs_as_the_readme_gives_it(self):
        program, form = readme_form(readme_conformance_line())
        self.assertEqual(program, CONFORMANCE)
        arguments = self.conformance_arguments()
        self.assertEqual(arguments[0].rsplit("\\", 1)[-1], program)
        given = matches_form(arguments[1:], form)
        self.assertIsNotNone(given, f"{arguments[1:]} do not follow the README's {form}")
        self.assertEqual(given, [name if option is None else option for option, name in form],
                         "the launcher, the signer and the report, each given")
        self.assertEqual(arguments[1], "C:\\zorvane-ci\\release\\Zorvane Launcher.exe")

    def test_the_readmes_ci_section_gives_the_windows_steps_command_lines(self):
        text = (ROOT / "docs" / "ci.md").read_text()
        section = text[:text.index("\n## ")]
        given = [line.strip() for line in section.splitlines()
                 if line.startswith("    ") and line.strip().startswith(("certutil ", '"C:\\', "start "))]
        self.assertEqual(given, [step["run"].strip() for step in steps_of(self.jobs["windows"]) if "run" in step])

    def test_the_readme_form_is_read_as_written(self):
        cases = [
            # README line, arguments, what they give (None: they do not follow it)
            ('"P.exe" [LAUNCHER] [--signer NAME] [--report FILE]', ["L", "--signer", "S", "--report", "R"],
             ["LAUNCHER", "--signer", "--report"]),
            ('"P.exe" [LAUNCHER] [--signer NAME] [--report FILE]', ["--report", "R"], ["--report"]),
            ('"P.exe" [LAUNCHER] [--signer NAME] [--report FILE]', ["L", "--report", "R", "--signer", "S"], None),
            ('"P.exe" [LAUNCHER] [--report report.txt]', ["L", "--signer", "S", "--report", "R"], None),
            ('"P.exe" [LAUNCHER] [--signer NAME] [--report FILE]', ["L", "--signer"], None),
            ('"P.exe" [LAUNCHER] [--signer NAME]', ["L", "M"], None),
        ]
        for line, arguments, expected in cases:
            with self.subTest(line=line, arguments=arguments):
                self.assertEqual(matches_form(arguments, readme_form(line)[1]), expected)

    def test_command_lines_split_as_a_program_sees_them(self):
        cases = [
            ('"C:\\a b\\P.exe" "C:\\c d\\L.exe" --signer "Name With Blanks" --report C:\\r.txt',
             ["C:\\a b\\P.exe", "C:\\c d\\L.exe", "--signer", "Name With Blanks", "--report", "C:\\r.txt"]),
            ('start "" /wait D.exe  I.txt', ["start", "", "/wait", "D.exe", "I.txt"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(windows_arguments(line), expected)

    def test_the_arm64_runner_is_left_out_of_private_repositories_alone(self):
        exclude = self.jobs["windows"]["strategy"]["matrix"]["exclude"]
        self.assertEqual(exclude, [{"os": "${{ github.event.repository.private && 'windows-11-arm' || 'none' }}"}])

    def test_results_go_from_the_windows_jobs_to_the_benchmark_job(self):
        uploads = [step["with"] for step in steps_of(self.jobs["windows"])
                   if step.get("uses", "").startswith("actions/upload-artifact@")]
        self.assertEqual(len(uploads), 1)
        self.assertEqual(uploads[0]["name"], "windows-results-${{ matrix.os }}")
        self.assertEqual(uploads[0]["path"].split(), ["C:\\zorvane-ci\\conformance-report.txt",
                                                      "C:\\zorvane-ci\\driver-results.txt"])
        downloads = [step["with"] for step in steps_of(self.jobs["benchmark"])
                     if step.get("uses", "").startswith("actions/download-artifact@")]
        self.assertEqual(downloads, [{"pattern": "windows-results-*", "path": "build/ci-results"}])
        self.assertIn(".ci/benchmark-tables build/ci-results build/ci-tables",
                      [step.get("run") for step in steps_of(self.jobs["benchmark"])])


if __name__ == "__main__":
    unittest.main()
