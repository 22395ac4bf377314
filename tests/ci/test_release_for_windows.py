"""The workflow's release job, run here: .ci/release-for-windows in a copy of the tree, and what
it leaves for the Windows jobs: a signed release that make verify accepts against the throwaway
root, the root, and the benchmark's programs laid out as the Windows job's command lines expect
them, which the driver runs (under Wine here) into a results file that run_bench.py makes its
tables from."""

import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from bench.benchlib import programs as bench_programs
from tests.ci.workflow import CONFORMANCE, ROOT, steps_of, windows_arguments, workflow
from tests.harness import PYTHON
from tests.release.release_helpers import environment, git_copy, make_verify, release_file_names, run, temporary_folder
from tests.wine.wine import WinePrefix
from tools.wine_prefix import wine_slot

sys.dont_write_bytecode = True

ROOT_CERTIFICATE = "throwaway-root.pem"
# The artifact of another job (make rehearse's release job) to check in place of one made here.
GIVEN_ARTIFACT = "ZORVANE_CI_ARTIFACT"


def setUpModule():
    global tree, artifact, verified
    given = os.environ.get(GIVEN_ARTIFACT)
    if given:
        tree, artifact = None, Path(given)
    else:
        folder = temporary_folder("zorvane ci release")
        tree = git_copy(folder / "tree")
        artifact = folder / "artifact"
        made = run([tree / ".ci" / "release-for-windows", artifact], cwd=tree, timeout=900)
        if made.code != 0:
            raise AssertionError(f".ci/release-for-windows failed: {made}")
    verified = make_verify(tree or ROOT, artifact / "release",
                           env=environment(LAUNCHER_SIGN_CAFILE=artifact / ROOT_CERTIFICATE))


def windows_runs():
    return [step["run"].strip() for step in steps_of(workflow()["jobs"]["windows"]) if "run" in step]


def artifact_path(windows_path):
    """Where a path under the Windows job's folder is in the artifact."""
    prefix = bench_programs.WINDOWS_ROOT + "\\"
    if not windows_path.startswith(prefix):
        raise AssertionError(f"{windows_path} is not under {prefix}")
    return artifact.joinpath(*windows_path[len(prefix):].split("\\"))


def instructions():
    """The driver's instruction file: its notes (lines without "=") and its settings."""
    lines = (artifact / "bench" / "instructions.txt").read_bytes().decode("utf-8").split("\r\n")
    notes = [line for line in lines if line and "=" not in line]
    settings = [line.partition("=")[::2] for line in lines if "=" in line]
    return notes, settings


def certificates(signature):
    """The subjects and the text of the certificates a detached signature carries."""
    text = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-in", str(signature), "-print_certs", "-text",
                           "-noout"], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*Subject: CN ?= ?(.+)$", text, re.MULTILINE), text


class ReleaseForWindowsTest(unittest.TestCase):
    def test_the_artifact_holds_the_release_the_root_and_the_benchmark(self):
        self.assertEqual(sorted(path.name for path in artifact.iterdir()), ["bench", "release", ROOT_CERTIFICATE])
        self.assertEqual(sorted(path.name for path in (artifact / "release").iterdir()), release_file_names(True))
        if tree is None:
            return
        version = (tree / "VERSION").read_text().strip()
        for path in (artifact / "release").iterdir():
            with self.subTest(file=path.name):
                self.assertEqual(path.read_bytes(), (tree / "release" / version / path.name).read_bytes())

    def test_make_verify_accepts_the_release_against_the_throwaway_root(self):
        self.assertEqual(verified.code, 0, verified)
        self.assertTrue(any(line.startswith("verified: ") for line in verified.stdout.splitlines()), verified)

    def test_the_signer_is_the_workflows_and_names_no_crl_distribution_point(self):
        subjects, text = certificates(artifact / "release" / "Zorvane-Launcher-1.0.0.0.sig")
        root_subject = subprocess.run(["openssl", "x509", "-in", str(artifact / ROOT_CERTIFICATE), "-noout",
                                       "-subject", "-nameopt", "multiline"], capture_output=True, text=True,
                                      check=True).stdout.split("commonName", 1)[1].split("=", 1)[1].strip()
        leaves = [subject for subject in subjects if subject != root_subject]
        self.assertEqual(len(leaves), 1, subjects)
        conformance = windows_arguments(next(line for line in windows_runs() if CONFORMANCE in line))
        self.assertEqual(conformance[conformance.index("--signer") + 1], leaves[0])
        self.assertFalse("CRL Distribution Points" in text, "the leaf names a CRL distribution point")

    def test_the_windows_steps_find_what_they_name_in_the_artifact(self):
        download = [step["with"] for step in steps_of(workflow()["jobs"]["windows"])
                    if step.get("uses", "").startswith("actions/download-artifact@")]
        self.assertEqual(download, [{"name": "release-for-windows", "path": bench_programs.WINDOWS_ROOT}])
        written = {"conformance-report.txt", "driver-results.txt"}
        for line in windows_runs():
            for argument in windows_arguments(line):
                if argument.startswith(bench_programs.WINDOWS_ROOT + "\\") and argument.rsplit("\\", 1)[-1] not in written:
                    with self.subTest(argument=argument):
                        self.assertTrue(artifact_path(argument).is_file())
        self.assertIn(f"certutil -addstore -f Root {bench_programs.WINDOWS_ROOT}\\{ROOT_CERTIFICATE}", windows_runs())

    def test_the_instruction_file_lays_out_every_program(self):
        notes, settings = instructions()
        driver_runs = [line for line in windows_runs() if "driver.exe" in line]
        self.assertEqual(len(driver_runs), 1)
        self.assertIn("    " + driver_runs[0], notes, "the file says how the Windows job runs it")
        values = dict(settings)
        self.assertEqual(values["result"], f"{bench_programs.WINDOWS_ROOT}\\driver-results.txt")
        programs = [value.split("\t") for key, value in settings if key == "program"]
        self.assertEqual([program[0] for program in programs], list(bench_programs.PROGRAM_NAMES))
        release_launcher = (artifact / "release" / "Zorvane Launcher.exe").read_bytes()
        for name, application, command_line, folder in programs:
            with self.subTest(program=name):
                self.assertTrue((artifact_path(folder) / "_retail_" / "x86_64" / "Zorvane.exe").is_file())
                if name == bench_programs.BATCH:
                    self.assertEqual(command_line, f'cmd.exe /c "{folder}\\{bench_programs.BATCH_NAME}"')
                    self.assertTrue(artifact_path(f"{folder}\\{bench_programs.BATCH_NAME}").is_file())
                    continue
                self.assertEqual(application, f"{folder}\\{bench_programs.EXE_NAME}")
                self.assertEqual(command_line, f'"{application}"')
                image = artifact_path(application).read_bytes()
                self.assertEqual(image == release_launcher, name == bench_programs.LAUNCHER, "the release's signed launcher")

    def test_the_driver_runs_the_layout_and_its_results_make_the_tables(self):
        with wine_slot():
            prefix = WinePrefix(artifact)
            try:
                bench = prefix.drive_c / "zorvane-ci" / "bench"
                shutil.copytree(artifact / "bench", bench)
                text = (bench / "instructions.txt").read_text(encoding="utf-8")
                text = re.sub("rounds=300", "rounds=3", re.sub("warmup=5", "warmup=0", text))
                (bench / "instructions.txt").write_text(text, encoding="utf-8")
                # Output to a file, not a pipe: Wine's own processes would hold a pipe open after the driver.
                with open(prefix.root / "driver.log", "wb") as log:
                    driver = subprocess.run(["wine", f"{bench_programs.WINDOWS_ROOT}\\bench\\driver.exe",
                                             f"{bench_programs.WINDOWS_ROOT}\\bench\\instructions.txt"], env=prefix.env,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=300,
                                            check=False)
                results = prefix.drive_c / "zorvane-ci" / "driver-results.txt"
                self.assertEqual(driver.returncode, 0, results.read_text() if results.exists() else "no results")
                tables = prefix.root / "tables.md"
                made_tables = subprocess.run([PYTHON, ROOT / "bench" / "run_bench.py", "--results", results,
                                              "--label", "wine", "--output", tables], capture_output=True, text=True,
                                             timeout=120, check=False)
                self.assertEqual(made_tables.returncode, 0, made_tables.stdout + made_tables.stderr)
                table = tables.read_text()
            finally:
                prefix.close()
        self.assertIn("3 recorded rounds over the 5 programs", table)
        for name in bench_programs.PROGRAM_NAMES:
            self.assertRegex(table, rf"\n\| {re.escape(name)} \| [0-9.]+ \| [0-9.]+ \|")
        for verdict in ("A/A control", "launcher over floor", "launcher over batch file"):
            self.assertIn(f"- {verdict}", table)



# Loads a script without running it and prints the modules it brought in from tests/.
IMPORTS_OF = """import runpy, sys
runpy.run_path(sys.argv[1], run_name="loaded")
print("\\n".join(sorted(name for name, module in sys.modules.items()
                         if (getattr(module, "__file__", None) or "").startswith(sys.argv[2]))))
"""


class ProductionImportsTest(unittest.TestCase):
    def test_the_ci_scripts_and_the_benchmark_import_nothing_from_tests(self):
        for script in sorted((ROOT / ".ci").glob("*.py")) + [ROOT / "bench" / "run_bench.py"]:
            with self.subTest(script=script.name):
                loaded = subprocess.run([PYTHON, "-c", IMPORTS_OF, str(script), str(ROOT / "tests") + os.sep],
                                        cwd=ROOT, capture_output=True, text=True, timeout=60, check=False)
                self.assertEqual(loaded.returncode, 0, loaded.stderr)
                self.assertEqual(loaded.stdout.split(), [], f"{script.name} imports from tests/")


if __name__ == "__main__":
    unittest.main()
