"""The launcher's size goal, read by the image tests (which hold every build to it) and by the
benchmark (which reports it): its code and data fit in 6 KiB. Code and data are the image file
without its resource sections' raw bytes and without a signature's certificate table, which is
appended to the file and is neither."""

import struct
from pathlib import Path

CODE_AND_DATA_LIMIT = 6 * 1024  # bytes

SECURITY_DIRECTORY = 4
SECTION_HEADER_SIZE = 40


def code_and_data(path):
    """The bytes of the PE32+ image at path that are code and data."""
    data = Path(path).read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    optional = header + 24
    certificates = struct.unpack_from("<4xI", data, optional + 112 + 8 * SECURITY_DIRECTORY)[0]
    resources = 0
    for at in range(optional + optional_size, optional + optional_size + sections * SECTION_HEADER_SIZE,
                    SECTION_HEADER_SIZE):
        name, raw_size = struct.unpack_from("<8s8xI", data, at)
        if name.startswith(b".rsrc"):
            resources += raw_size
    return len(data) - resources - certificates
