"""How text that came from outside (a downloaded folder, a tool's output about it) is printed:
nothing in it can move the cursor, recolour, reorder or end the line it is printed on."""

# Bidirectional embeddings, overrides and isolates: they reorder what follows them on screen.
BIDI_CONTROLS = set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def escaped(text):
    """text (str or bytes) with every byte below 0x20, 0x7F and every byte that is not UTF-8 as
    \\xNN, and C1 controls and bidirectional controls as \\u{XXXX}."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="surrogateescape")
    out = []
    for character in text:
        code = ord(character)
        if code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, kept by surrogateescape
            out.append(f"\\x{code - 0xDC00:02x}")
        elif 0x80 <= code <= 0x9F or code in BIDI_CONTROLS or 0xD800 <= code <= 0xDFFF:
            out.append(f"\\u{{{code:04X}}}")
        else:
            out.append(character)
    return "".join(out)


def quoted(text):
    return f"'{escaped(text)}'"


def is_printable(text):
    """True when escaped() would leave text (a str) as it is."""
    return escaped(text) == text
