"""The built executable's headers, sections and resources: link settings, manifest, version block
and icon group, for the image that LAUNCHER names, built by LAUNCHER_TOOLCHAIN, carrying
EXPECTED_VERSION."""

import os
import re
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pefile

from tools.size_goal import CODE_AND_DATA_LIMIT, code_and_data

LAUNCHER = Path(os.environ.get("LAUNCHER", "dist/Zorvane Launcher.exe")).resolve()
TOOLCHAIN = os.environ.get("LAUNCHER_TOOLCHAIN", "gcc")
BUILD = Path(os.environ.get("LAUNCHER_BUILD", "build/gcc")).resolve()
EXPECTED_VERSION = os.environ.get("EXPECTED_VERSION", "1.0.0.0")

# Each toolchain's linker lays the image out in its own sections: GNU ld keeps the import and
# unwind tables apart, lld merges them into .rdata. None of them has .reloc, .tls, .bss or .data.
SECTIONS = {
    "gcc": [".text", ".rdata", ".pdata", ".xdata", ".idata", ".rsrc"],
    "clang": [".text", ".rdata", ".pdata", ".rsrc"],
    "clang-cl": [".text", ".rdata", ".pdata", ".rsrc"],
}
COMPILER_IDENTS = re.compile(rb"GCC: \(|clang version|LLVM|GNU C|mingw|Microsoft \(R\)", re.IGNORECASE)
STATIC_CONSTRUCTORS = re.compile(r"^\.(ctors|dtors|init_array|fini_array)|^\.CRT\$X[CI]")
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5
IMAGE_DIRECTORY_ENTRY_DEBUG, IMAGE_DIRECTORY_ENTRY_TLS = 6, 9

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY_V1 = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = [
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
]
ICON_SIZES = [256, 128, 96, 64, 48, 32, 16]


class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(str(LAUNCHER))
        cls.resources = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for entry in kind.directory.entries:
                for language in entry.directory.entries:
                    data = language.data.struct
                    cls.resources.setdefault(kind.id, {})[entry.id] = cls.pe.get_data(data.OffsetToData, data.Size)

    def test_headers(self):
        file_header, optional = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        self.assertEqual(file_header.Machine, 0x8664)
        self.assertEqual(optional.Magic, 0x20B)
        self.assertEqual(optional.Subsystem, 2, "Windows GUI: no console")
        versions = (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion,
                    optional.MajorSubsystemVersion, optional.MinorSubsystemVersion)
        self.assertEqual(versions, (6, 0, 6, 0))
        self.assertTrue(file_header.Characteristics & 0x0020, "large-address aware")
        self.assertFalse(file_header.Characteristics & 0x0001, "relocations stripped")
        for flag, name in [(0x0020, "high-entropy ASLR"), (0x0040, "dynamic base"), (0x0100, "NX"),
                           (0x8000, "terminal-server aware")]:
            self.assertTrue(optional.DllCharacteristics & flag, name)
        sizes = (optional.SizeOfStackReserve, optional.SizeOfStackCommit,
                 optional.SizeOfHeapReserve, optional.SizeOfHeapCommit)
        self.assertEqual(sizes, (0x100000, 0x1000, 0x100000, 0x1000))

    def test_code_and_data_fit_the_size_goal(self):
        self.assertLessEqual(code_and_data(LAUNCHER), CODE_AND_DATA_LIMIT)

    def test_sections_of_the_toolchain_and_nothing_else(self):
        names = [section.Name.rstrip(b"\0").decode() for section in self.pe.sections]
        self.assertEqual(names, SECTIONS[TOOLCHAIN])
        directories = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY
        for entry, name in [(IMAGE_DIRECTORY_ENTRY_BASERELOC, "relocations"), (IMAGE_DIRECTORY_ENTRY_DEBUG, "debug"),
                            (IMAGE_DIRECTORY_ENTRY_TLS, "TLS")]:
            self.assertEqual((directories[entry].VirtualAddress, directories[entry].Size), (0, 0), name)

    def test_no_compiler_identification_strings(self):
        data = LAUNCHER.read_bytes()
        for section in self.pe.sections:
            if section.Name.startswith(b".rsrc"):
                data = data.replace(section.get_data(), b"")
        self.assertIsNone(COMPILER_IDENTS.search(data))

    def test_reproducible_header_fields(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0, "no link timestamp")
        self.assertEqual(self.pe.OPTIONAL_HEADER.CheckSum, self.pe.generate_checksum())

    def test_objects_carry_no_static_constructors(self):
        # Nothing runs constructors in an image without a runtime; the stripped image cannot show
        # them, its objects can.
        objects = sorted(BUILD.glob("CMakeFiles/launcher.dir/**/*.obj")) + sorted(
            BUILD.glob("CMakeFiles/launcher_logic.dir/**/*.obj"))
        self.assertGreaterEqual(len(objects), 8, objects)
        for path in objects:
            headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(path)], capture_output=True,
                                     text=True, check=True).stdout
            for line in headers.splitlines():
                fields = line.split()
                if len(fields) >= 3 and fields[0].isdigit() and STATIC_CONSTRUCTORS.match(fields[1]):
                    self.assertEqual(int(fields[2], 16), 0, f"{path.name}: {fields[1]}")

    def test_resources_by_type_and_id(self):
        self.assertEqual(sorted(self.resources), [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST])
        self.assertEqual(list(self.resources[RT_MANIFEST]), [1])
        self.assertEqual(list(self.resources[RT_VERSION]), [1])
        self.assertEqual(list(self.resources[RT_GROUP_ICON]), [101])
        self.assertEqual(sorted(self.resources[RT_ICON]), list(range(1, 8)))

    def test_manifest(self):
        text = self.resources[RT_MANIFEST][1]
        self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="UTF-8"'))
        text.decode("utf-8")
        assembly = ElementTree.fromstring(text)
        self.assertEqual(assembly.tag, ASM_V1 + "assembly")
        self.assertEqual(assembly.attrib, {"manifestVersion": "1.0"})
        self.assertEqual([child.tag for child in assembly], [
            ASM_V1 + "assemblyIdentity", ASM_V3 + "trustInfo", COMPATIBILITY_V1 + "compatibility",
            ASM_V3 + "application"])
        identity, trust, compatibility, application = assembly

        self.assertEqual(identity.attrib, {"type": "win32", "name": "Application", "version": EXPECTED_VERSION})

        self.assertEqual(len(trust), 1)
        level = trust.find(f"{ASM_V3}security/{ASM_V3}requestedPrivileges/{ASM_V3}requestedExecutionLevel")
        self.assertIsNotNone(level)
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})

        self.assertEqual([child.tag for child in compatibility], [COMPATIBILITY_V1 + "application"])
        systems = list(compatibility[0])
        self.assertEqual([os.tag for os in systems], [COMPATIBILITY_V1 + "supportedOS"] * 5)
        self.assertEqual([os.attrib for os in systems], [{"Id": guid} for guid in SUPPORTED_OS])

        self.assertEqual([child.tag for child in application], [ASM_V3 + "windowsSettings"])
        settings = application[0]
        self.assertEqual([(child.tag, child.text) for child in settings], [
            (SETTINGS_2005 + "dpiAware", "true/pm"), (SETTINGS_2016 + "dpiAwareness", "PerMonitorV2")])

    def test_version_block(self):
        major, minor, patch, build = (int(number) for number in EXPECTED_VERSION.split("."))
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(
            (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS,
             fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype,
             fixed.FileDateMS, fixed.FileDateLS),
            (major << 16 | minor, patch << 16 | build, major << 16 | minor, patch << 16 | build,
             0x3F, 0, 0x40004, 1, 0, 0, 0))
        string_tables = [table for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo"
                         for table in info.StringTable]
        self.assertEqual([table.LangID for table in string_tables], [b"040004b0"])
        entries = list(string_tables[0].entries.items())
        self.assertEqual([key for key, _ in entries], [
            b"FileDescription", b"FileVersion", b"InternalName", b"LegalCopyright", b"OriginalFilename",
            b"ProductName", b"ProductVersion"])
        values = dict(entries)
        self.assertEqual(values[b"FileDescription"], b"Zorvane Launcher")
        self.assertEqual(values[b"FileVersion"], EXPECTED_VERSION.encode())
        self.assertEqual(values[b"InternalName"], b"Zorvane Launcher.exe")
        self.assertTrue(values[b"LegalCopyright"].startswith(b"Copyright"))
        self.assertEqual(values[b"OriginalFilename"], b"Zorvane Launcher.exe")
        self.assertEqual(values[b"ProductName"], b"Zorvane Launcher")
        self.assertEqual(values[b"ProductVersion"], EXPECTED_VERSION.encode())
        translations = [var.entry for info in self.pe.FileInfo[0] if info.Key == b"VarFileInfo"
                        for var in info.Var]
        self.assertEqual(translations, [{b"Translation": "0x0400 0x04b0"}])

    def test_icon_group(self):
        group = self.resources[RT_GROUP_ICON][101]
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        self.assertEqual(len(group), 6 + 14 * count)
        for index, size in enumerate(ICON_SIZES):
            with self.subTest(size=size):
                width, height, colours, _, planes, bits, length, icon_id = struct.unpack_from(
                    "<BBBBHHIH", group, 6 + 14 * index)
                self.assertEqual((width or 256, height or 256, colours, planes, bits, icon_id),
                                 (size, size, 0, 1, 32, index + 1))
                image = self.resources[RT_ICON][icon_id]
                self.assertEqual(length, len(image))
                if size == 256:
                    self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
                    chunk, png_width, png_height, depth, colour_type = struct.unpack_from(">4sIIBB", image, 12)
                    self.assertEqual((chunk, png_width, png_height, depth, colour_type), (b"IHDR", 256, 256, 8, 6))
                else:
                    header, bmp_width, bmp_height, bmp_planes, bmp_bits, compression = struct.unpack_from(
                        "<IiiHHI", image, 0)
                    self.assertEqual((header, bmp_width, bmp_height, bmp_planes, bmp_bits, compression),
                                     (40, size, 2 * size, 1, 32, 0))
                    alpha = image[40 + 3:40 + 4 * size * size:4]
                    self.assertEqual((min(alpha), max(alpha)), (0, 255), "a real alpha channel")


if __name__ == "__main__":
    unittest.main()
