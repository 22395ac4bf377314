"""The unsigned release: a second build from a copy of the tree gives the same image and zip, the
version stamp reaches the image and the package name, the zip's layout and README.txt, the
checksums and BUILDINFO, the release folder put in place whole, which targets touch release/,
the release time, and make dist's refusals before anything is built."""

import codecs
import shutil
import subprocess
import time
import unittest
import zipfile
from concurrent.futures import ThreadPoolExecutor

from tests.release.release_helpers import (EPOCH, IMAGE, PACKAGE, PYTHON, ROOT, MakeDistRefusals, copy_tracked_files,
                                           environment, folder_contents, fresh_output, git_copy, image_tests,
                                           make_dist, release, release_file_names, release_folder, run, sha256,
                                           temporary_folder, zip_entries)

STAMPED_VERSION = "1.2.3.4"
STAMPED_BUILD = ROOT / "build" / f"gcc-{STAMPED_VERSION}"
ENTRIES = [("Zorvane Launcher/", 0o040755), ("Zorvane Launcher/README.txt", 0o100644),
           ("Zorvane Launcher/Zorvane Launcher.exe", 0o100755)]
COPY_ENVIRONMENT = dict(LC_ALL="C.UTF-8", TZ="Asia/Tokyo")

work = copy = copy_dist = main_package = None


def build_copy():
    """make dist in a copy of the tracked files at a path with a blank, under another umask,
    locale and time zone; without git there, so the release time comes from SOURCE_DATE_EPOCH."""
    tree = copy_tracked_files(work / "tree copy")
    result = make_dist(tree, f"SOURCE_DATE_EPOCH={EPOCH}", env=environment(**COPY_ENVIRONMENT), umask=0o077)
    return tree, result


def build_stamped_image():
    configure = run(["cmake", "--preset", "gcc", "-B", STAMPED_BUILD, f"-DLAUNCHER_VERSION={STAMPED_VERSION}"])
    if configure.code:
        return configure
    return run(["cmake", "--build", STAMPED_BUILD, "--target", "launcher", "conformance", "--parallel", "4"])


def setUpModule():
    global work, copy, copy_dist, main_package
    if not (ROOT / ".git").exists():
        raise unittest.SkipTest("not a git work tree: the copy is made of the tracked files")
    work = temporary_folder("zorvane release package")
    main_package = fresh_output("package")
    with ThreadPoolExecutor(3) as pool:
        copy_build = pool.submit(build_copy)
        stamped = pool.submit(build_stamped_image)
        main = pool.submit(release, main_package, TZ="UTC")
        copy, copy_dist = copy_build.result()
        if copy_dist.code:
            raise AssertionError(f"make dist in the copy failed: {copy_dist}")
        if stamped.result().code:
            raise AssertionError(f"the {STAMPED_VERSION} build failed: {stamped.result()}")
        if main.result().code:
            raise AssertionError(f"packaging the main tree's image failed: {main.result()}")


# README.md fixtures and the README.txt each gives: the contract section, heading included, to the
# next "## " heading or the end, blank lines at its end dropped, every line ended by CRLF, UTF-8.
README_CASES = [
    ("a section between others",
     "# Zorvane Launcher\n\nText before.\n\n## Behaviour contract\n\nOne client \u2014 only one.\n   \n"
     "### Messages\n\n    A message\twith a tab\n#### Deeper\n##Not a heading\n\n\n## Building\n\nText after.\n",
     b"## Behaviour contract\r\n\r\nOne client \xe2\x80\x94 only one.\r\n   \r\n### Messages\r\n\r\n"
     b"    A message\twith a tab\r\n#### Deeper\r\n##Not a heading\r\n"),
    ("the last section, CRLF in README.md",
     "# Title\r\n## Behaviour contract\r\nThe last words.\r\n\r\n  \r\n",
     b"## Behaviour contract\r\nThe last words.\r\n"),
]


def packaged_readme(name, readme):
    """README.txt in the zip that release.py package makes in a copy of the tree holding readme."""
    tree = copy_tracked_files(work / f"readme {name}")
    (tree / "README.md").write_bytes(readme.encode("utf-8"))
    output = fresh_output(f"readme {name}")
    result = release(output, tree=tree)
    if result.code:
        return result
    return dict((info.filename, data) for info, data in zip_entries(output / f"{PACKAGE}.zip"))[
        "Zorvane Launcher/README.txt"]


def checksum_lines(folder):
    return {line[66:]: line for line in (folder / "SHA256SUMS").read_text().splitlines()}


class ReproducibilityTest(unittest.TestCase):
    def test_copy_builds_the_same_image_and_package(self):
        self.assertEqual(sha256(copy / "build" / "release-1.0.0.0" / "Zorvane Launcher.exe"), sha256(IMAGE))
        published = release_folder(copy)
        self.assertEqual(sorted(path.name for path in published.iterdir()), release_file_names(signed=False))
        for name in (f"{PACKAGE}.zip", "Zorvane Launcher.exe"):
            with self.subTest(name=name):
                self.assertEqual(sha256(published / name), sha256(main_package / name))
                self.assertEqual(checksum_lines(published)[name], checksum_lines(main_package)[name])
        self.assertEqual(sorted(path.name for path in (copy / "release").iterdir()), ["1.0.0.0"],
                         "a folder made beside the release is left behind")

    def test_make_dist_says_unsigned_in_one_line(self):
        lines = [line for line in copy_dist.stdout.splitlines() if "unsigned" in line]
        self.assertEqual(len(lines), 2, copy_dist.stdout)  # the notice and the closing line
        self.assertIn("no key given: neither LAUNCHER_SIGN_PKCS12 nor LAUNCHER_SIGN_PKCS11_MODULE", lines[0])
        self.assertEqual(copy_dist.stderr, "")


class VersionStampTest(unittest.TestCase):
    def test_image_tests_pass_on_the_stamped_image(self):
        passed, failed, output = image_tests(STAMPED_BUILD / "Zorvane Launcher.exe", STAMPED_BUILD, STAMPED_VERSION)
        self.assertEqual(failed, 0, output)
        self.assertGreaterEqual(passed, 10, output)

    def test_the_package_is_named_after_the_version_in_the_image(self):
        output = fresh_output("stamped")
        result = release(output, image=STAMPED_BUILD / "Zorvane Launcher.exe")
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(path.name for path in output.iterdir()),
                         release_file_names(signed=False, package=f"Zorvane-Launcher-{STAMPED_VERSION}"))

    def test_an_image_of_another_version_than_asked_for_is_refused(self):
        output = fresh_output("stale")
        result = run([PYTHON, "tools/release.py", "package", "--image",
                      STAMPED_BUILD / "Zorvane Launcher.exe", "--output", output, "--epoch", EPOCH,
                      "--expect-version", ""])
        self.assertEqual(result.code, 1)
        self.assertEqual(len(result.error_lines), 1, result)
        self.assertIn(f"carries version {STAMPED_VERSION}, not 1.0.0.0", result.stderr)
        self.assertFalse(output.exists())

    def test_bad_versions_are_refused_in_one_line_before_anything_is_built(self):
        tree = copy_tracked_files(work / "version refusals")
        cases = ["1.2.3", "65536.0.0.0", "1.2.3.4.5", "a.b.c.d", "01.2.3.4", "1..3.4", ".2.3.4", "1.2.3.",
                 "1.2.3.-4", "1.2.3.4 ", "1.2.3.4'; touch injected; '"]
        for version in cases:
            with self.subTest(version=version):
                result = make_dist(tree, f"VERSION={version}")
                self.assertNotEqual(result.code, 0)
                self.assertEqual(len(result.error_lines), 1, result)
                self.assertIn("VERSION must be four numbers from 0 to 65535", result.stderr)
                self.assertEqual(result.stdout, "")
        made = [path.name for path in (tree / "build", tree / "dist", tree / "release", tree / "injected")
                if path.exists()]
        self.assertEqual(made, [])


class UnsignedPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.entries = zip_entries(main_package / f"{PACKAGE}.zip")

    def test_one_folder_with_the_image_and_readme_in_fixed_order_times_and_modes(self):
        self.assertEqual([(info.filename, info.external_attr >> 16) for info, _ in self.entries], ENTRIES)
        for info, _ in self.entries:
            with self.subTest(name=info.filename):
                self.assertEqual(info.date_time, time.gmtime(EPOCH)[:6])
                self.assertEqual((info.create_system, info.extra, info.comment), (3, b"", b""))
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED, "deflated bytes depend on the zlib build")
        self.assertEqual(self.entries[0][0].external_attr & 0x10, 0x10, "the folder is marked as a folder")
        self.assertEqual(self.entries[2][1], IMAGE.read_bytes())
        self.assertEqual(sha256(main_package / "Zorvane Launcher.exe"), sha256(IMAGE))

    def test_readme_is_the_contract_section_with_crlf(self):
        readme = self.entries[1][1]
        self.assertNotRegex(readme, rb"(?<!\r)\n", "a line ends without CR")
        self.assertTrue(readme.startswith(b"## Behaviour contract\r\n"), readme[:80])
        with ThreadPoolExecutor(len(README_CASES)) as pool:
            made = list(pool.map(lambda case: packaged_readme(case[0], case[1]), README_CASES))
        for (name, _, expected), readme in zip(README_CASES, made):
            with self.subTest(case=name):
                self.assertEqual(readme, expected)

    def test_the_contract_messages_are_the_images_own(self):
        text = self.entries[1][1].decode("utf-8").replace("\r\n", "\n")
        block = text.split("### Messages\n", 1)[1].split("\n###", 1)[0]
        messages = [line[4:] for line in block.splitlines() if line.startswith("    ")]
        self.assertEqual(len(messages), 4, block)
        image = IMAGE.read_bytes()
        for message in messages:
            with self.subTest(message=message):
                self.assertIn(codecs.escape_decode(message.encode())[0] + b"\0", image)

    def test_checksums_verify_with_sha256sum(self):
        text = (main_package / "SHA256SUMS").read_text()
        names = ["BUILDINFO", "Zorvane Launcher Conformance.exe", "Zorvane Launcher.exe", f"{PACKAGE}.zip"]
        self.assertRegex(text, r"\A([0-9a-f]{64}  [^\n]+\n){4}\Z")
        self.assertEqual([line[66:] for line in text.splitlines()], names)
        check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=main_package, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, "".join(f"{name}: OK\n" for name in names))


class BuildInfoTest(unittest.TestCase):
    TOOLS = ["g++", "ld", "windres", "cmake", "mingw-w64-headers", "python"]

    def test_format_commit_version_epoch_then_each_tool_with_its_package(self):
        lines = (main_package / "BUILDINFO").read_text().splitlines()
        commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True).stdout.strip()
        self.assertEqual(lines[:4], ["format: 1", f"commit: {commit}", "version: 1.0.0.0", f"epoch: {EPOCH}"])
        tools = lines[4::2]
        self.assertEqual([line.split(" ")[1] for line in tools], self.TOOLS)
        for tool, package in zip(tools, lines[5::2]):
            with self.subTest(tool=tool):
                self.assertRegex(tool, r"^tool: \S+ [0-9][^ ]* \(/[^)]+\)$")
                self.assertRegex(package, r"^package: [a-z0-9.+-]+ [0-9][^ ]*$")
        packages = {line.split(" ")[1] for line in lines[5::2]}
        self.assertLessEqual({"g++-mingw-w64-x86-64-win32", "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev",
                              "cmake"}, packages)

    def test_two_trees_on_one_machine_record_the_same_tools(self):
        ours, theirs = ((folder / "BUILDINFO").read_text().splitlines() for folder in (main_package, release_folder(copy)))
        self.assertEqual(theirs[1], "commit: none (not a git work tree)")
        self.assertEqual(ours[:1] + ours[2:], theirs[:1] + theirs[2:])


class ReleaseFolderTest(unittest.TestCase):
    """The folder of a version is replaced whole, or left as it was."""

    def test_a_new_release_replaces_the_whole_folder(self):
        output = fresh_output("replaced")
        output.mkdir()
        (output / f"{PACKAGE}.sig").write_bytes(b"from an earlier signed package")
        (output / "notes.txt").write_text("not part of a release\n")
        result = release(output)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sorted(path.name for path in output.iterdir()), release_file_names(signed=False))
        self.assertEqual(sorted(path.name for path in output.parent.iterdir() if path.name.startswith(".")), [])

    def test_a_failed_run_leaves_the_previous_folder_as_it_was(self):
        output = fresh_output("kept")
        self.assertEqual(release(output).code, 0)
        before = folder_contents(output)
        junk = work / "junk.p12"
        junk.write_bytes(b"not a PKCS#12 file\n")
        cases = [("refused signing", dict(LAUNCHER_SIGN_PKCS12=junk, LAUNCHER_SIGN_PASSWORD="x"), "not a PKCS#12 file"),
                 ("bad release time", dict(epoch=None, SOURCE_DATE_EPOCH="oops"), "SOURCE_DATE_EPOCH must be")]
        for name, settings, words in cases:
            with self.subTest(case=name):
                result = release(output, **settings)
                self.assertEqual(result.code, 1, result)
                self.assertIn(words, result.stderr)
                self.assertEqual(folder_contents(output), before)
                self.assertEqual([path.name for path in output.parent.iterdir() if path.name.startswith(".")], [])

    def test_only_make_dist_writes_release(self):
        tree = git_copy(work / "targets")
        self.assertEqual(make_dist(tree).code, 0)
        published = folder_contents(tree / "release")
        for target in ("gcc", "clang", "clean"):
            with self.subTest(target=target):
                result = run(["make", "--no-print-directory", target], cwd=tree)
                self.assertEqual(result.code, 0, result)
                self.assertEqual(folder_contents(tree / "release"), published)
        self.assertFalse((tree / "build").exists())
        self.assertEqual(run(["make", "--no-print-directory", "distclean"], cwd=tree).code, 0)
        self.assertFalse((tree / "release").exists())

    def test_make_dist_builds_from_the_preset_alone(self):
        tree = git_copy(work / "hand-set cache")
        configure = run(["cmake", "--preset", "gcc", "-DCMAKE_CXX_FLAGS_MINSIZEREL=-O2"], cwd=tree)
        self.assertEqual(configure.code, 0, configure)
        build = run(["cmake", "--build", "--preset", "gcc"], cwd=tree)
        self.assertEqual(build.code, 0, build)
        self.assertNotEqual(sha256(tree / "build" / "gcc" / "Zorvane Launcher.exe"), sha256(IMAGE),
                            "the hand-set value changes no byte: this proves nothing")
        result = make_dist(tree)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sha256(release_folder(tree) / "Zorvane Launcher.exe"), sha256(IMAGE))

    def test_make_dist_takes_no_compiler_flags_from_the_environment(self):
        tree = git_copy(work / "flags in the environment")
        flags = environment(CXXFLAGS="-fno-inline", LDFLAGS="-Wl,--major-image-version,7")
        configure = run(["cmake", "--preset", "gcc", "-B", tree / "build" / "flags"], cwd=tree, env=flags)
        self.assertEqual(configure.code, 0, configure)
        build = run(["cmake", "--build", tree / "build" / "flags", "--target", "launcher"], cwd=tree, env=flags)
        self.assertEqual(build.code, 0, build)
        self.assertNotEqual(sha256(tree / "build" / "flags" / "Zorvane Launcher.exe"), sha256(IMAGE),
                            "the flags change no byte: this proves nothing")
        result = make_dist(tree, env=flags)
        self.assertEqual(result.code, 0, result)
        self.assertEqual(sha256(release_folder(tree) / "Zorvane Launcher.exe"), sha256(IMAGE))


class ReleaseTimeTest(unittest.TestCase):
    COMMIT_EPOCH = 1700000000

    @classmethod
    def setUpClass(cls):
        cls.tree = git_copy(work / "release time", commit_epoch=cls.COMMIT_EPOCH)

    def package_time(self, **settings):
        output = fresh_output("release time")
        result = release(output, epoch=None, tree=self.tree, **settings)
        self.assertEqual(result.code, 0, result)
        return {info.date_time for info, _ in zip_entries(output / f"{PACKAGE}.zip")}

    def test_the_commit_date_without_source_date_epoch(self):
        self.assertEqual(self.package_time(), {time.gmtime(self.COMMIT_EPOCH)[:6]})

    def test_source_date_epoch_wins_over_the_commit_date(self):
        self.assertEqual(self.package_time(SOURCE_DATE_EPOCH=EPOCH + 86400 + 2), {time.gmtime(EPOCH + 86400 + 2)[:6]})

    def test_a_time_before_1980_is_dated_1980(self):
        self.assertEqual(self.package_time(SOURCE_DATE_EPOCH=0), {(1980, 1, 1, 0, 0, 0)})

    def test_the_last_second_a_zip_can_carry(self):
        # 2107-12-31 23:59:59 UTC; a zip entry's time has two-second steps.
        self.assertEqual(self.package_time(SOURCE_DATE_EPOCH=4354819199), {(2107, 12, 31, 23, 59, 58)})


class RefusalTest(MakeDistRefusals, unittest.TestCase):
    """make dist refuses in one line on stderr and builds nothing."""

    def assertRefused(self, tree, *arguments, words, env=None):
        self.assertRefusedBeforeBuilding(tree, make_dist(tree, *arguments, env=env), words)

    def test_a_tree_without_git_needs_source_date_epoch(self):
        tree = copy_tracked_files(work / "no git")
        self.assertRefused(tree, words="no git history to date the release: set SOURCE_DATE_EPOCH")
        for value in ("yesterday", "-5", "1.5"):
            with self.subTest(value=value):
                self.assertRefused(tree, f"SOURCE_DATE_EPOCH={value}", words=(
                    f"SOURCE_DATE_EPOCH must be a whole number of seconds since 1970, not '{value}'"))

    def test_a_release_time_a_zip_cannot_carry(self):
        tree = git_copy(work / "release time out of range")
        for value in ("4354819200", "999999999999"):
            with self.subTest(value=value):
                self.assertRefused(tree, f"SOURCE_DATE_EPOCH={value}", words="SOURCE_DATE_EPOCH must be")

    def test_uncommitted_changes_to_tracked_files(self):
        tree = git_copy(work / "dirty")
        preflight = [PYTHON, "tools/release.py", "preflight"]
        (tree / "notes.txt").write_text("an untracked file does not count\n")
        self.assertEqual(run(preflight, cwd=tree).code, 0)
        readme = tree / "README.md"
        readme.write_text(readme.read_text() + "\nan edit\n")
        self.assertRefused(tree, words="uncommitted changes to tracked files (README.md)")
        shutil.copyfile(tree / "VERSION", tree / "res" / "version.cmake")
        self.assertRefused(tree, words="(README.md and 1 more)")
        subprocess.run(["git", "checkout", "--", "."], cwd=tree, check=True)
        self.assertEqual(run(preflight, cwd=tree).code, 0)

    def test_the_settings_reach_the_checks_from_the_command_line_and_the_environment(self):
        tree = copy_tracked_files(work / "settings")
        self.assertRefused(tree, "SOURCE_DATE_EPOCH=later", words="not 'later'")
        self.assertRefused(tree, env=environment(SOURCE_DATE_EPOCH="sooner"), words="not 'sooner'")
        self.assertRefused(tree, "SOURCE_DATE_EPOCH=it's", words=r"not 'it\'s'")


if __name__ == "__main__":
    unittest.main()
