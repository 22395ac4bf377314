"""How text that came from outside (a downloaded folder, a tool's output about it) is printed:
nothing in it can move the cursor, recolour, reorder, hide, pass for other text or end the line it
is printed on, and no more than LIMIT characters of it are printed."""

import unicodedata

# Categories a terminal acts on, hides, shows as something else or cannot show: controls,
# format characters (bidirectional controls, marks, zero-width ones, U+FEFF), line and paragraph
# separators, private use, surrogates, and what this Python's Unicode database has not assigned.
UNSHOWN_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Co", "Cs", "Cn"}
LIMIT = 200  # characters of escaped text printed of one value; the rest is counted, not shown


def escaped_character(character):
    code = ord(character)
    if character in "\\'":
        return "\\" + character
    if code < 0x20 or code == 0x7F:
        return f"\\x{code:02x}"
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, kept by surrogateescape
        return f"\\x{code - 0xDC00:02x}"
    category = unicodedata.category(character)
    if category in UNSHOWN_CATEGORIES or (category == "Zs" and character != " "):
        return f"\\u{{{code:04X}}}"
    return character


def cut(text, limit):
    """(text escaped, at most limit characters of it without splitting an escape; True when cut).
    text: str or bytes (bytes that are not UTF-8 as \\xNN)."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="surrogateescape")
    out, length = [], 0
    for character in text:
        piece = escaped_character(character)
        if limit is not None and length + len(piece) > limit:
            return "".join(out), True
        out.append(piece)
        length += len(piece)
    return "".join(out), False


def length_note(text):
    unit = "bytes" if isinstance(text, bytes) else "characters"
    return f"… ({len(text)} {unit})"


def escaped(text, limit=LIMIT):
    """text (str or bytes) with every byte below 0x20, 0x7F and every byte that is not UTF-8 as
    \\xNN, every character of the categories above and every space but U+0020 as \\u{XXXX}, and the
    backslash and the single quote as \\\\ and \\' so that no name can pass for another's escaped
    form or end its quotes; past limit characters, `…` and the length of the whole."""
    shown, was_cut = cut(text, limit)
    return shown + length_note(text) if was_cut else shown


def quoted(text, limit=LIMIT):
    """escaped text in single quotes; the note of a cut stands outside them, where no text can put it."""
    shown, was_cut = cut(text, limit)
    return f"'{shown}'" + (length_note(text) if was_cut else "")


def quoted_whole(text):
    """quoted, never cut: for what the user gave (the folder's path)."""
    return quoted(text, limit=None)


def is_printable(text):
    """True when escaped() would leave text (a str) as it is."""
    return escaped(text, limit=None) == text


def shell_word(text):
    """text as one word for a POSIX shell to paste: in single quotes when every character shows
    (each single quote as '\\''), else in bash's $'...' with the escapes of escaped() in the forms
    it reads ($'\\u{XXXX}' is no escape there: \\UXXXXXXXX is)."""
    if all(character in "\\'" or escaped_character(character) == character for character in text):
        return "'" + text.replace("'", "'\\''") + "'"
    pieces = []
    for character in text:
        piece = escaped_character(character)
        if piece.startswith("\\u{"):
            piece = f"\\U{ord(character):08X}"
        pieces.append(piece)
    return "$'" + "".join(pieces) + "'"
