"""What the workflow's if: and needs: make of a failure, read as the forge decides them (the
rehearsal's reading, tests/ci/test_rehearsal.py): the release and Windows legs do not wait on
make check, a failed release leaves nothing to run after it, the tables are made whichever
Windows leg failed, and on a Windows leg the benchmark's driver and the upload of the reports run
after a FAIL of the conformance program."""

import unittest

from tests.ci.workflow import WORKFLOW, ci_script, steps_of

rehearsal = ci_script("rehearsal")


class WorkflowOutcomesTest(unittest.TestCase):
    def setUp(self):
        self.jobs = rehearsal.load_workflow(WORKFLOW.read_text())["jobs"]

    def job_results(self, failing):
        """Each job's result when the jobs in failing fail, in the workflow's order (the order of its needs)."""
        results = {}
        for name, job in self.jobs.items():
            if rehearsal.job_runs(job, {need: results[need] for need in rehearsal.needs_of(job)}):
                results[name] = "failure" if name in failing else "success"
            else:
                results[name] = "skipped"
        return results

    def test_jobs_after_a_failure(self):
        cases = [
            # the jobs that fail, the result of each job
            ((), dict(check="success", release="success", windows="success", benchmark="success")),
            (("check",), dict(check="failure", release="success", windows="success", benchmark="success")),
            (("release",), dict(check="success", release="failure", windows="skipped", benchmark="skipped")),
            (("windows",), dict(check="success", release="success", windows="failure", benchmark="success")),
        ]
        for failing, expected in cases:
            with self.subTest(failing=failing):
                self.assertEqual(self.job_results(failing), expected)

    def steps_run_after(self, job, failing_step):
        """The names of the steps that run after the step whose name starts with failing_step failed."""
        steps = steps_of(self.jobs[job])
        names = [rehearsal.step_name(step) for step in steps]
        failed_at = next(index for index, name in enumerate(names) if name.startswith(failing_step))
        return [name for name, step in zip(names[failed_at + 1:], steps[failed_at + 1:])
                if rehearsal.step_runs(step.get("if"), True)]

    def test_steps_after_a_failure(self):
        cases = [
            # the job, its step that fails, the steps that still run
            ("windows", "Trust the throwaway root", ["Benchmark driver", "actions/upload-artifact@v6.0.0"]),
            ("windows", "Conformance program", ["Benchmark driver", "actions/upload-artifact@v6.0.0"]),
            ("benchmark", ".ci/benchmark-tables", ["actions/upload-artifact@v6.0.0"]),
            ("release", ".ci/release-for-windows", []),
        ]
        for job, failing, running in cases:
            with self.subTest(job=job, failing=failing):
                self.assertEqual(self.steps_run_after(job, failing), running)


if __name__ == "__main__":
    unittest.main()
