"""The launcher's command-line tail against an ordinary program's, under Wine.

For generated command lines, the tail the launcher forwards to the probe client must equal, code
unit for code unit, the lpCmdLine that the mingw-w64 C runtime (msvcrt) hands the wWinMain of the
reference program started with the same line. One driver runs both for every line inside one
prefix. TAIL_LINES sets the number of lines (a fixed random start makes them the same each time).
"""

import os
import random
import re
import unittest

from tests.wine.wine import (CLIENT_COMMAND, CREATIONS_RETRIED, WINDOWS_BUILD, Installation, code_units,
                             module_prefix, read_client_log, windows_path)

REFERENCE = WINDOWS_BUILD / "tests" / "wine" / "reference_tail.exe"
LINES = int(os.environ.get("TAIL_LINES", "100"))
LANES = 4

CLIENT_COMMAND_LINE_LIMIT = 32766
TAIL_LIMIT = CLIENT_COMMAND_LINE_LIMIT - len(CLIENT_COMMAND) - 1

CONTROLS = [chr(code) for code in range(0x01, 0x20)]
SURROGATE_PAIRS = ["\U0001F600", "\U00010348", "\U0010FFFD", "\U00020BB7"]
UNPAIRED = ["\ud800", "\udbff", "\udc00", "\udfff"]
OTHER = ["\u00a0", "\u3000", "\u00d1", "\u044f", "\u2028", "\ufeff", "\uffff", "\x7f"]
PLAIN = list("abcXYZ019-_./:%^&|<>=,;") + ["\\", "\\\\", "C:\\x\\"]


class Generator:
    """Command lines and what they hold: each case is (line, set of kinds)."""

    def __init__(self, state):
        self.random = random.Random(state)

    def pick(self, *groups):
        return self.random.choice(self.random.choice(groups))

    def word(self, length, *groups):
        return "".join(self.pick(*groups) for _ in range(length))

    def program_name(self, kinds):
        """A program name, which may run into the tail when its quotes do not pair."""
        kind = self.random.choice(["quoted", "unquoted", "half-quoted", "empty"])
        kinds.add(kind + " name")
        body = self.word(self.random.randint(1, 12), PLAIN, OTHER, SURROGATE_PAIRS)
        blanks = self.word(self.random.randint(0, 4), PLAIN, [" ", "\t"], CONTROLS)
        if kind == "quoted":
            return f'"{body}{blanks}{body}"'
        if kind == "unquoted":
            return body
        if kind == "empty":
            return self.random.choice(["", '""'])
        return self.random.choice([
            f'{body}"{blanks}"{body}',    # quotes in the middle of the name
            f'"{body}{blanks}"{body}',    # a quoted start glued to more name
            f'{body}"{blanks}{body}',     # a quote that never closes
            f'"{body}',                   # the same at the start
            f'{body}"',
            f'"{body}""{blanks}"',
        ])

    def separator(self):
        kind = self.random.choice(["blanks", "blanks", "tabs", "controls", "none"])
        if kind == "none":
            return ""
        if kind == "controls":
            return self.word(self.random.randint(1, 4), [" ", "\t"], CONTROLS)
        return self.word(self.random.randint(1, 3), [" "] if kind == "blanks" else [" ", "\t"])

    def tail(self, budget):
        pieces, units = [], 0
        long_tail = self.random.random() < 0.05 and budget > 1000
        wanted = self.random.randint(1000, budget) if long_tail else self.random.randint(0, 60)
        while units < wanted:
            piece = self.tail_piece()
            if units + len(code_units(piece)) > budget:
                break
            pieces.append(piece)
            units += len(code_units(piece))
        return "".join(pieces)

    def tail_piece(self):
        choice = self.random.random()
        if choice < 0.25:
            return self.word(self.random.randint(1, 6), PLAIN)
        if choice < 0.40:
            return self.random.choice([" ", "\t", "  ", " \t "])
        if choice < 0.55:
            return self.random.choice(['"', '\\"', '""', '"a b"', 'x"y', '"z"w', '\\\\"'])
        if choice < 0.65:
            return self.random.choice(CONTROLS)
        if choice < 0.75:
            return self.random.choice(SURROGATE_PAIRS)
        if choice < 0.82:
            return self.random.choice(UNPAIRED)
        return self.random.choice(OTHER)

    def case(self):
        kinds = set()
        name = self.program_name(kinds)
        separator = self.separator()
        if not name and not separator:
            separator = " "  # else the tail's first word would be the name
        budget = min(TAIL_LIMIT, CLIENT_COMMAND_LINE_LIMIT - len(code_units(name + separator)))
        return name + separator + self.tail(budget), kinds

    def cases(self, count):
        # Lines whose every part is chosen, then the generated ones.
        fixed = [
            ("", {"empty line"}),
            ("L " + "a" * TAIL_LIMIT, {"unquoted name"}),
            ("L\t" + "\U0001F600" * (TAIL_LIMIT // 2), {"unquoted name"}),
            ("L " + "b" * (TAIL_LIMIT - 1) + "\ud83d", {"unquoted name"}),
            ('"' + "c" * (CLIENT_COMMAND_LINE_LIMIT - 1), {"half-quoted name"}),
            (" \x01\x1f\t" + "\ud800\udc00\udc00", {"empty name"}),
            ('""\x02' + "d", {"empty name"}),
        ]
        cases = fixed + [self.case() for _ in range(max(0, count - len(fixed)))]
        return [(line, kinds | kinds_of_characters(line)) for line, kinds in cases]


def kinds_of_characters(line):
    units = code_units(line)
    kinds = set()
    if any(0x01 <= unit < 0x20 and unit != 0x09 for unit in units):
        kinds.add("control characters")
    if any(0xD800 <= unit < 0xE000 for unit in units):
        kinds.add("surrogates")
    if len(units) >= 1000:
        kinds.add("long line")
    return kinds


# The program names whose end CommandLineToArgvW finds where the launcher does: a plain path, or
# one quoted whole, followed by the end or blanks and tabs only.
SAME_NAME_END = re.compile(r'\A(?:[^"\x00-\x20]+|"[^"]*")(?:\Z|[ \t]+(?=\Z|[^\x00-\x20]))')

prefix = None


def setUpModule():
    global prefix
    prefix = module_prefix(WINDOWS_BUILD)


class TailTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install = Installation(prefix, "C:\\Games\\Zorvane Tails")
        cls.cases = Generator(20261222).cases(LINES)
        cls.results, reruns = install.drive_tails([line for line, _ in cls.cases], REFERENCE, LANES)
        retries = sum(result["start_retries"] + result["reference_start_retries"] for result in cls.results)
        print(f"\n{len(cls.results)} lines compared; {CREATIONS_RETRIED}: {retries}; "
              f"launches run again after 1359: {reruns}")

    def runs_of(self, kind):
        selected = [(line, result) for (line, kinds), result in zip(self.cases, self.results) if kind in kinds]
        self.assertTrue(selected, f"no line with {kind}")
        return selected

    def test_every_line_ran_its_client_once(self):
        self.assertEqual(len(self.results), len(self.cases))
        for index, result in enumerate(self.results):
            with self.subTest(case=index):
                self.assertEqual((result["exit_code"], result["timed_out"], result["boxes"]), (0, 0, 0),
                                 result["boxes_seen"])
                self.assertEqual((result["reference_exit_code"], result["reference_timed_out"]), (0, 0))
                self.assertEqual(read_client_log(result["client_log"]), [result.get("client_line")])
                for refused in result["refused"]:
                    self.assertEqual(read_client_log(refused["client_log"]), [],
                                     "a launch Wine refused started a client")

    def test_reference_got_each_line_whole(self):
        for index, ((line, kinds), result) in enumerate(zip(self.cases, self.results)):
            if line:
                with self.subTest(case=index):
                    self.assertEqual(code_units(result["reference_command_line"]), code_units(line))

    def test_empty_line_becomes_the_quoted_application_name(self):
        # Wine gives a process started with an empty command line its quoted application name.
        (line, result), = self.runs_of("empty line")
        self.assertEqual(result["reference_command_line"], f'"{windows_path(REFERENCE)}"')
        self.assertEqual(result["reference_tail"], "")
        self.assertEqual(result["client_line"], CLIENT_COMMAND)

    def assertTailsMatch(self, kind):
        runs = self.runs_of(kind)
        for line, result in runs:
            with self.subTest(line=line[:200]):
                self.assertTrue("client_line" in result, "the client never ran")
                tail = result["reference_tail"]
                expected = f"{CLIENT_COMMAND} {tail}" if tail else CLIENT_COMMAND
                self.assertEqual(code_units(result["client_line"]), code_units(expected))
        print(f"{kind}: {len(runs)} lines")

    def test_quoted_names(self):
        self.assertTailsMatch("quoted name")

    def test_unquoted_names(self):
        self.assertTailsMatch("unquoted name")

    def test_half_quoted_names(self):
        self.assertTailsMatch("half-quoted name")

    def test_empty_names(self):
        self.assertTailsMatch("empty name")
        self.assertTailsMatch("empty line")

    def test_control_characters(self):
        self.assertTailsMatch("control characters")

    def test_surrogates(self):
        self.assertTailsMatch("surrogates")

    def test_long_lines(self):
        self.assertTailsMatch("long line")

    def test_arguments_after_the_program_name(self):
        """CommandLineToArgvW finds the same arguments in the client's line from its third on as
        in the launcher's from its second on, wherever both end the program name alike."""
        compared = 0
        for index, ((line, _), result) in enumerate(zip(self.cases, self.results)):
            if not line or not SAME_NAME_END.match(line):
                continue
            compared += 1
            with self.subTest(case=index, line=line[:200]):
                self.assertTrue("client_arguments" in result, "the client never ran")
                self.assertEqual(result["client_arguments"][:2], ["_retail_\\x86_64\\Zorvane.exe", "-launch"])
                self.assertEqual([code_units(a) for a in result["client_arguments"][2:]],
                                 [code_units(a) for a in result["launcher_arguments"][1:]])
        print(f"arguments compared for {compared} lines")
        self.assertGreater(compared, len(self.cases) // 5)


if __name__ == "__main__":
    unittest.main()
