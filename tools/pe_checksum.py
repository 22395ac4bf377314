"""Writes the PE checksum into an image in place (lld leaves it 0): the
16-bit folded sum of the file with the checksum field taken as zero, plus the
file's length, as the Windows loader and signing tools compute it."""

import struct
import sys


def pe_checksum(data):
    field = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64
    padded = bytes(data[:field]) + b"\0\0\0\0" + bytes(data[field + 4:])
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return field, ((total & 0xFFFF) + (total >> 16)) + len(data)


def main(path):
    with open(path, "r+b") as image:
        data = image.read()
        field, checksum = pe_checksum(data)
        image.seek(field)
        image.write(struct.pack("<I", checksum & 0xFFFFFFFF))


if __name__ == "__main__":
    main(sys.argv[1])
