"""The unsigned release: a second build from a copy of the tree gives the same image and zip, the
version stamp reaches the image and the package name, the zip's layout and README.txt, the
checksums and BUILDINFO, the release folder put in place whole, which targets touch release/,
the release time, and make dist's refusals before anything is built (one of each kind: the
values themselves are judged in-process by tests/librelease). Every build is made once, side by
side, when the module starts."""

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
from tools.librelease.package import contract_text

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


def targets_in_a_copy():
    """make dist in a copy, then make gcc, clang and clean there, then distclean: (make dist's run,
    the release it made, {target: its run and release/ after it}, whether build/ was left after
    clean, distclean's run, whether release/ was left after it)."""
    tree = git_copy(work / "targets")
    dist = make_dist(tree)
    before = folder_contents(tree / "release") if dist.code == 0 else None
    after = {target: (run(["make", "--no-print-directory", target], cwd=tree), folder_contents(tree / "release"))
             for target in ("gcc", "clang", "clean")}
    built_left = (tree / "build").exists()
    distclean = run(["make", "--no-print-directory", "distclean"], cwd=tree)
    return dist, before, after, built_left, distclean, (tree / "release").exists()


def hand_set_cache():
    """A build configured by hand with another optimisation, then make dist in the same tree:
    (the hand-made build's image, each run)."""
    tree = git_copy(work / "hand-set cache")
    configure = run(["cmake", "--preset", "gcc", "-DCMAKE_CXX_FLAGS_MINSIZEREL=-O2"], cwd=tree)
    build = run(["cmake", "--build", "--preset", "gcc"], cwd=tree)
    return tree / "build" / "gcc" / "Zorvane Launcher.exe", configure, build, make_dist(tree), tree


def flags_in_the_environment():
    """A build with compiler flags in the environment, then make dist with them there."""
    tree = git_copy(work / "flags in the environment")
    flags = environment(CXXFLAGS="-fno-inline", LDFLAGS="-Wl,--major-image-version,7")
    configure = run(["cmake", "--preset", "gcc", "-B", tree / "build" / "flags"], cwd=tree, env=flags)
    build = run(["cmake", "--build", tree / "build" / "flags", "--target", "launcher"], cwd=tree, env=flags)
    return tree / "build" / "flags" / "Zorvane Launcher.exe", configure, build, make_dist(tree, env=flags), tree


builds = {}  # name: what each of the functions above returned


def setUpModule():
    global work, copy, copy_dist, main_package
    if not (ROOT / ".git").exists():
        raise unittest.SkipTest("not a git work tree: the copy is made of the tracked files")
    work = temporary_folder("zorvane release package")
    main_package = fresh_output("package")
    with ThreadPoolExecutor(6) as pool:
        later = {name: pool.submit(made) for name, made in (
            ("targets", targets_in_a_copy), ("hand-set cache", hand_set_cache),
            ("flags", flags_in_the_environment))}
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
        builds.update({name: future.result() for name, future in later.items()})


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
        self.assertEqual(readme, contract_text(ROOT))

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
        dist, published, after, build_left, distclean, release_left = builds["targets"]
        self.assertEqual(dist.code, 0, dist)
        for target, (result, contents) in after.items():
            with self.subTest(target=target):
                self.assertEqual(result.code, 0, result)
                self.assertEqual(contents, published)
        self.assertFalse(build_left)
        self.assertEqual(distclean.code, 0, distclean)
        self.assertFalse(release_left)

    def test_make_dist_builds_from_the_preset_alone(self):
        self.assertReleasedTheImageAlone(*builds["hand-set cache"], "the hand-set value changes no byte")

    def test_make_dist_takes_no_compiler_flags_from_the_environment(self):
        self.assertReleasedTheImageAlone(*builds["flags"], "the flags change no byte")

    def assertReleasedTheImageAlone(self, image, configure, build, dist, tree, proves_nothing):
        self.assertEqual(configure.code, 0, configure)
        self.assertEqual(build.code, 0, build)
        self.assertNotEqual(sha256(image), sha256(IMAGE), f"{proves_nothing}: this proves nothing")
        self.assertEqual(dist.code, 0, dist)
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


if __name__ == "__main__":
    unittest.main()
