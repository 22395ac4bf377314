"""tools/wine_prefix.py's copies of a booted prefix: a copy's links into the template's home point
into its own home, its other links stay as they are; it shares only Wine's libraries and programs
with the template, every file Wine may write is its own; a template is booted once for each Wine
build and Windows version, and a boot that was cut short is begun again."""

import os
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from tools import wine_prefix


class CopyTest(unittest.TestCase):
    def test_the_user_folders_of_a_copy_are_its_own(self):
        with tempfile.TemporaryDirectory() as folder:
            template, copy = Path(folder) / "template", Path(folder) / "copy"
            users = template / "prefix" / "drive_c" / "users" / "root"
            users.mkdir(parents=True)
            (template / "home" / "Music").mkdir(parents=True)
            (copy / "home").mkdir(parents=True)
            links = {"Desktop": template / "home", "Music": template / "home" / "Music", "Elsewhere": "/",
                     "Next to the home": f"{template / 'home'}-other"}
            for name, target in links.items():
                (users / name).symlink_to(target)
            (template / "prefix" / "dosdevices").mkdir()
            (template / "prefix" / "dosdevices" / "c:").symlink_to("../drive_c")

            wine_prefix.copy_prefix(template, copy)

            copied = copy / "prefix" / "drive_c" / "users" / "root"
            self.assertEqual({name: os.readlink(copied / name) for name in links},
                             {"Desktop": str(copy / "home"), "Music": str(copy / "home" / "Music"), "Elsewhere": "/",
                              "Next to the home": f"{template / 'home'}-other"})
            self.assertEqual(os.readlink(copy / "prefix" / "dosdevices" / "c:"), "../drive_c")
            self.assertEqual(os.readlink(users / "Desktop"), str(template / "home"), "the template was changed")

    def test_only_wines_libraries_and_programs_are_shared_with_the_template(self):
        with tempfile.TemporaryDirectory() as folder:
            template, copy = Path(folder) / "template", Path(folder) / "copy"
            files = {"drive_c/windows/system32/kernel32.dll": True, "drive_c/windows/system32/CMD.EXE": True,
                     "drive_c/windows/winsxs/manifests/x.dll": True,
                     "drive_c/windows/system32/drivers/etc/hosts": False, "drive_c/windows/system32/x.ini": False,
                     "drive_c/windows/win.ini": False, "drive_c/windows/notepad.exe": False,
                     "drive_c/windows/system32.dll": False, "system.reg": False, ".update-timestamp": False}
            for name in files:
                (template / "prefix" / name).parent.mkdir(parents=True, exist_ok=True)
                (template / "prefix" / name).write_text(name)
            (copy / "home").mkdir(parents=True)

            wine_prefix.copy_prefix(template, copy)

            shared = {name: os.path.samefile(template / "prefix" / name, copy / "prefix" / name) for name in files}
            self.assertEqual(shared, files)
            self.assertEqual({name: (copy / "prefix" / name).read_text() for name in files},
                             {name: name for name in files})


class TemplateTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.templates = Path(folder.name)
        self.boots = []

        def boot(template, windows_version):
            self.boots.append((template.name.split("-")[0], windows_version))
            (template / "prefix").mkdir(parents=True, exist_ok=True)
            (template / "booted").touch()

        for patch in (mock.patch.object(wine_prefix, "TEMPLATES", self.templates),
                      mock.patch.object(wine_prefix, "boot_template", boot)):
            patch.start()
            self.addCleanup(patch.stop)

    def test_one_boot_for_each_windows_version(self):
        folders = [wine_prefix.template(version) for version in (None, "win10", None, "win10", "vista")]
        self.assertEqual(self.boots, [("default", None), ("win10", "win10"), ("vista", "vista")])
        self.assertEqual(folders[0], folders[2])
        self.assertEqual(folders[1], folders[3])
        self.assertEqual(len(set(folders)), 3)

    def test_a_boot_cut_short_is_begun_again(self):
        folder = wine_prefix.template(None)
        (folder / "booted").unlink()
        self.assertEqual(wine_prefix.template(None), folder)
        self.assertEqual(self.boots, [("default", None), ("default", None)])

    def test_another_wine_build_has_a_template_of_its_own(self):
        first = wine_prefix.template(None)
        version = mock.Mock(stdout="wine-8.0.1 (Debian 8.0.1~repack-1)\n")
        with mock.patch.object(wine_prefix.subprocess, "run", return_value=version):
            second = wine_prefix.template(None)
        self.assertNotEqual(first, second)
        self.assertEqual(len(self.boots), 2)


if __name__ == "__main__":
    unittest.main()
