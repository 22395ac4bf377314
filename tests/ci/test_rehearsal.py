"""make rehearse's reading of the workflow: which jobs and steps run as the forge would decide,
that every condition, action, container and expression of the workflow is one it can rehearse,
the legs it runs and the root each runs in, what its own verify job runs, and its summary. The
jobs themselves run in make rehearse, not here."""

import contextlib
import io
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tests.ci.workflow import WORKFLOW, ci_script, is_windows_job, steps_of, systems_of

rehearsal = ci_script("rehearsal")


class WorkflowReadTest(unittest.TestCase):
    def setUp(self):
        self.jobs = rehearsal.load_workflow(WORKFLOW.read_text())["jobs"]

    def test_the_workflow_is_rehearsable(self):
        rehearsal.check_rehearsable(self.jobs)
        self.assertEqual([name for name, job in self.jobs.items() if rehearsal.is_windows(job)], ["windows"])

    def test_each_leg_its_name_and_the_root_it_runs_in(self):
        planned = rehearsal.check_rehearsable(self.jobs)
        self.assertEqual([(leg.name, rehearsal.file_name(leg.name), leg.image, leg.suite) for leg in planned], [
            ("check (debian:12)", "check-debian-12", "debian:12", "bookworm"),
            ("check (debian:13)", "check-debian-13", "debian:13", "trixie"),
            ("release", "release", "debian:12", "bookworm"),
            ("verify", "verify", "debian:12", "bookworm"),
            ("windows", "windows", None, None),
            ("benchmark", "benchmark", "debian:12", "bookworm"),
        ])
        # The CI tests' reading of the workflow (tests/ci/workflow.py) gives each job the same systems.
        for name, job in self.jobs.items():
            if not is_windows_job(job):
                with self.subTest(job=name):
                    self.assertEqual([leg.image for leg in planned if leg.workflow_name == name], systems_of(job))

    def test_each_leg_starts_after_the_legs_it_waits_for(self):
        planned = rehearsal.check_rehearsable(self.jobs)
        self.assertEqual({leg.name: rehearsal.waits_for(leg, planned) for leg in planned}, {
            # one make check at a time: two at once beside the release jobs overload this machine
            "check (debian:12)": [], "check (debian:13)": ["check (debian:12)"], "release": [], "verify": ["release"],
            # the windows job also waits for every check leg: beside make check Wine refuses creations
            "windows": ["check (debian:12)", "check (debian:13)", "release"],
            "benchmark": ["windows"],
        })

    def test_each_linux_leg_keeps_its_downloads_apart(self):
        planned = [leg for leg in rehearsal.check_rehearsable(self.jobs) if leg.suite]
        caches = [rehearsal.apt_cache(leg.suite, leg.name) for leg in planned]
        # two legs at once would meet on the lock of one cache
        self.assertEqual(len(set(caches)), len(caches), caches)
        # a job that moves to another system finds none of the other suite's packages
        self.assertNotEqual(rehearsal.apt_cache("bookworm", "release"), rehearsal.apt_cache("trixie", "release"))

    def test_what_it_cannot_rehearse_is_refused_in_one_line(self):
        cases = [
            # what is put in the check job
            {"if": "${{ github.event_name == 'push' }}"},
            {"steps": [{"uses": "actions/cache@v4"}]},
            {"steps": [{"uses": "actions/upload-artifact@v4", "with": {"name": "${{ github.sha }}"}}]},
            {"steps": [{"run": "true", "if": "${{ env.X }}"}]},
            {"steps": [{"run": "echo ${{ github.sha }}"}]},
            # a system it has no root for, in the matrix or named alone, or a container it cannot start
            {"strategy": {"fail-fast": False, "matrix": {"system": ["debian:12", "debian:14"]}}},
            {"strategy": {}, "container": "ubuntu:24.04"},
            {"strategy": {}, "container": {"image": "debian:12", "options": "--privileged"}},
            {"container": "${{ matrix.image }}"},
            {"strategy": {"matrix": {"system": ["debian:12"], "arch": ["amd64", "i386"]}}},
        ]
        for change in cases:
            with self.subTest(change=change):
                jobs = dict(self.jobs, check=dict(self.jobs["check"], **change))
                with self.assertRaises(rehearsal.Refused) as refused:
                    rehearsal.check_rehearsable(jobs)
                self.assertNotIn("\n", str(refused.exception))

    def test_a_refused_workflow_starts_nothing_and_leaves_the_last_logs(self):
        text = WORKFLOW.read_text().replace("system: [debian:12, debian:13]", "system: [debian:12, debian:14]")
        self.assertNotEqual(text, WORKFLOW.read_text())
        with tempfile.TemporaryDirectory() as folder:
            tree, output = Path(folder) / "tree", Path(folder) / "output"
            (tree / ".github" / "workflows").mkdir(parents=True)
            (tree / ".github" / "workflows" / "windows.yml").write_text(text)
            git = ["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@example.com"]
            for command in (["git", "init", "-q", str(tree)], git + ["add", "."], git + ["commit", "-q", "-m", "w"]):
                subprocess.run(command, check=True, capture_output=True)
            (output / "check.log").parent.mkdir()
            (output / "check.log").write_text("the last rehearsal\n")
            started = mock.Mock(side_effect=AssertionError("started"))
            with mock.patch.object(rehearsal, "OUTPUT", output), mock.patch.object(rehearsal, "base_root", started), \
                    mock.patch.object(rehearsal, "run_job", started), contextlib.redirect_stdout(io.StringIO()):
                with self.assertRaisesRegex(rehearsal.Refused, "cannot rehearse the container 'debian:14'"):
                    rehearsal.rehearse(tree)
            self.assertEqual((output / "check.log").read_text(), "the last rehearsal\n")

    def test_the_verify_job_runs_the_release_jobs_set_up_then_checks_the_artifact(self):
        release = steps_of(self.jobs["release"])
        steps = rehearsal.verify_steps(self.jobs["release"])
        making = [step.get("run", "") for step in release].index(".ci/release-for-windows build/ci-artifact")
        self.assertEqual(steps[:making], release[:making])
        self.assertEqual(steps[making]["with"], {"name": "release-for-windows", "path": rehearsal.ARTIFACT})
        self.assertEqual(steps[making + 1:], rehearsal.VERIFY_RUNS)
        self.assertTrue(any(step.get("uses", "").startswith("actions/checkout@") for step in steps[:making]))


class RootTest(unittest.TestCase):
    def test_each_image_is_its_suite_from_that_suites_sources(self):
        cases = [
            # image, suite, the sources it lists
            ("debian:12", "bookworm", ["deb http://deb.debian.org/debian bookworm main",
                                       "deb http://deb.debian.org/debian bookworm-updates main",
                                       "deb http://deb.debian.org/debian-security bookworm-security main"]),
            ("debian:13", "trixie", ["deb http://deb.debian.org/debian trixie main",
                                     "deb http://deb.debian.org/debian trixie-updates main",
                                     "deb http://deb.debian.org/debian-security trixie-security main"]),
        ]
        for image, suite, sources in cases:
            with self.subTest(image=image):
                self.assertEqual(rehearsal.suite_of(image), suite)
                self.assertEqual(rehearsal.mmdebstrap_command(suite),
                                 ["mmdebstrap", "--quiet", "--variant=minbase", suite])
                self.assertEqual(rehearsal.sources(suite), sources)
        for image in ("debian:11", "debian:latest", "debian", "bookworm"):
            with self.subTest(image=image), self.assertRaises(rehearsal.Refused):
                rehearsal.suite_of(image)

    def test_a_tarball_a_suite_made_again_when_its_inputs_change(self):
        made = []

        def mmdebstrap(command, log):
            made.append(command[3])
            Path(command[4]).write_text(f"{command[3]} root\n")
            return 0

        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(rehearsal, "ROOT", Path(folder)), \
                mock.patch.object(rehearsal, "CACHE", Path(folder) / "cache"), \
                mock.patch.object(rehearsal, "OUTPUT", Path(folder)), \
                mock.patch.object(rehearsal, "run", mmdebstrap), contextlib.redirect_stdout(io.StringIO()):
            with mock.patch.object(rehearsal, "mmdebstrap_version", lambda: "mmdebstrap 1.3.5"):
                bookworm, trixie = rehearsal.base_root("bookworm"), rehearsal.base_root("trixie")
                self.assertEqual([rehearsal.base_root("bookworm"), rehearsal.base_root("trixie")], [bookworm, trixie])
            self.assertEqual(made, ["bookworm", "trixie"])
            self.assertNotEqual(bookworm, trixie)
            self.assertEqual(trixie.read_text(), "trixie root\n")
            with mock.patch.object(rehearsal, "mmdebstrap_version", lambda: "mmdebstrap 1.5.7"):
                newer = rehearsal.base_root("trixie")
            self.assertEqual(made, ["bookworm", "trixie", "trixie"])
            self.assertEqual(sorted((Path(folder) / "cache").iterdir()), sorted([bookworm, newer]))


class SubstitutionTest(unittest.TestCase):
    def test_a_legs_matrix_values_are_given_and_other_expressions_refused(self):
        cases = [
            # the value, the leg's matrix, what it gives (None: refused)
            ("${{ matrix.system }}", {"system": "debian:13"}, "debian:13"),
            ("windows-results-${{ matrix.os }}", {"os": "wine"}, "windows-results-wine"),
            ("echo ${{ matrix.system }}", {"system": "debian:12"}, "echo debian:12"),
            ("plain", {}, "plain"),
            ("${{ matrix.os }}", {"system": "debian:12"}, None),
            ("${{ matrix.system }}", {}, None),
            ("${{ matrix.system }} ${{ github.sha }}", {"system": "debian:12"}, None),
        ]
        for value, matrix, expected in cases:
            with self.subTest(value=value, matrix=matrix):
                if expected is None:
                    with self.assertRaises(rehearsal.Refused):
                        rehearsal.substitute(value, matrix)
                else:
                    self.assertEqual(rehearsal.substitute(value, matrix), expected)


class ConditionTest(unittest.TestCase):
    def test_steps(self):
        cases = [
            # if:, the job failed before the step, the step runs
            (None, False, True), (None, True, False),
            ("${{ !cancelled() }}", True, True), ("always()", True, True),
            ("${{ failure() }}", False, False), ("${{ failure() }}", True, True),
            ("${{ success() }}", True, False),
        ]
        for condition, failed, runs in cases:
            with self.subTest(condition=condition, failed=failed):
                self.assertEqual(rehearsal.step_runs(condition, failed), runs)

    def test_jobs(self):
        skipped_or_not = "${{ !cancelled() && needs.windows.result != 'skipped' }}"
        cases = [
            # the job, the results of the jobs it needs, it runs
            ({"needs": "release"}, {"release": "success"}, True),
            ({"needs": "release"}, {"release": "failure"}, False),
            ({"needs": ["a", "b"]}, {"a": "success", "b": "skipped"}, False),
            ({}, {}, True),
            ({"needs": "windows", "if": "${{ !cancelled() }}"}, {"windows": "skipped"}, True),
            ({"needs": "windows", "if": skipped_or_not}, {"windows": "skipped"}, False),
            ({"needs": "windows", "if": skipped_or_not}, {"windows": "failure"}, True),
            ({"needs": "windows", "if": "needs.windows.result == 'success'"}, {"windows": "failure"}, False),
        ]
        for job, results, runs in cases:
            with self.subTest(job=job, results=results):
                self.assertEqual(rehearsal.job_runs(job, results), runs)


    def test_a_job_of_legs_has_failed_when_one_leg_has(self):
        cases = [
            # the legs' outcomes, the job's result
            (["success", "success"], "success"),
            (["success", "failure"], "failure"),
            (["failure", "skipped"], "failure"),
            (["skipped", "skipped"], "skipped"),
            (["success"], "success"),
        ]
        for outcomes, result in cases:
            with self.subTest(outcomes=outcomes):
                self.assertEqual(rehearsal.job_result(outcomes), result)


class SummaryTest(unittest.TestCase):
    def test_one_line_a_job_then_the_count(self):
        lines = rehearsal.summary([("check", "failure", "3 (.ci/run)"), ("release", "success", None),
                                   ("windows", "skipped", None), ("benchmark", "failure", "2 (actions/checkout@v5)")])
        self.assertEqual(lines, ["check: FAILED at step 3 (.ci/run)", "release: passed",
                                 "windows: skipped (a job it needs did not pass)",
                                 "benchmark: FAILED at step 2 (actions/checkout@v5)", "1 passed, 2 failed"])


if __name__ == "__main__":
    unittest.main()
