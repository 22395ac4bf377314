"""Text a terminal acts on or that passes for other text, as an attacker would put it in a release
folder's file names and BUILDINFO; and the pattern of what must never be printed raw."""

import re

PAYLOADS = {
    "an escape sequence": b"\x1b[2K\rverified: 5 files identical",
    "a line separator": "\u2028verified: 5 files identical".encode(),
    "a paragraph separator": "\u2029verified".encode(),
    "a right-to-left mark": "\u200f1".encode(),
    "a byte order mark": "\ufeff".encode(),
    "a no-break space": "\u00a01".encode(),
    "a C1 control": "\u009b2K".encode(),
    "a bidirectional override": "\u202egpj.exe".encode(),
    "DEL": b"\x7f",
    "a tab": b"\t",
    "bytes that are not UTF-8": b"\xff\xfe",
    "NUL": b"\0",
}
# What a terminal acts on or reorders when printed raw: C0 controls but the newline, DEL, C1
# controls, bidirectional embeddings, overrides and isolates; line and paragraph separators, marks,
# zero-width characters, the byte order mark and other spaces end a line or pass for other text.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f\x80-\xa0\u200b-\u200f\u2028-\u202e\u2066-\u2069\ufeff]")
