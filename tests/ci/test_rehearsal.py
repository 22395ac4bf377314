"""make rehearse's reading of the workflow: which jobs and steps run as the forge would decide,
that every condition, action and expression of the workflow is one it can rehearse, what its own
verify job runs, and its summary. The jobs themselves run in make rehearse, not here."""

import unittest

from tests.ci.workflow import WORKFLOW, ci_script, steps_of

rehearsal = ci_script("rehearsal")


class WorkflowReadTest(unittest.TestCase):
    def setUp(self):
        self.jobs = rehearsal.load_workflow(WORKFLOW.read_text())["jobs"]

    def test_the_workflow_is_rehearsable(self):
        rehearsal.check_rehearsable(self.jobs)
        self.assertEqual([name for name, job in self.jobs.items() if rehearsal.is_windows(job)], ["windows"])

    def test_what_it_cannot_rehearse_is_refused_before_any_job_runs(self):
        cases = [
            # what is put in the check job
            {"if": "${{ github.event_name == 'push' }}"},
            {"steps": [{"uses": "actions/cache@v4"}]},
            {"steps": [{"uses": "actions/upload-artifact@v4", "with": {"name": "${{ github.sha }}"}}]},
            {"steps": [{"run": "true", "if": "${{ env.X }}"}]},
        ]
        for change in cases:
            with self.subTest(change=change):
                jobs = dict(self.jobs, check=dict(self.jobs["check"], **change))
                with self.assertRaises(rehearsal.Refused):
                    rehearsal.check_rehearsable(jobs)

    def test_the_verify_job_runs_the_release_jobs_set_up_then_checks_the_artifact(self):
        release = steps_of(self.jobs["release"])
        steps = rehearsal.verify_steps(self.jobs["release"])
        making = [step.get("run", "") for step in release].index(".ci/release-for-windows build/ci-artifact")
        self.assertEqual(steps[:making], release[:making])
        self.assertEqual(steps[making]["with"], {"name": "release-for-windows", "path": rehearsal.ARTIFACT})
        self.assertEqual(steps[making + 1:], rehearsal.VERIFY_RUNS)
        self.assertTrue(any(step.get("uses", "").startswith("actions/checkout@") for step in steps[:making]))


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


class SummaryTest(unittest.TestCase):
    def test_one_line_a_job_then_the_count(self):
        lines = rehearsal.summary([("check", "failure", "3 (.ci/run)"), ("release", "success", None),
                                   ("windows", "skipped", None), ("benchmark", "failure", "2 (actions/checkout@v5)")])
        self.assertEqual(lines, ["check: FAILED at step 3 (.ci/run)", "release: passed",
                                 "windows: skipped (a job it needs did not pass)",
                                 "benchmark: FAILED at step 2 (actions/checkout@v5)", "1 passed, 2 failed"])


if __name__ == "__main__":
    unittest.main()
