"""What the CI tests share: the workflow file read as data (with the systems a job runs in), the
conformance program's command line as docs/conformance.md gives it, the make targets of the
Makefile, a Windows command line split into its arguments and the scripts of .ci/ as modules."""

import re
import types
from importlib.machinery import SourceFileLoader
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parents[2]
WORKFLOWS = ROOT / ".github" / "workflows"
WORKFLOW = WORKFLOWS / "windows.yml"
VALIDATOR = ROOT / "build" / "action-validator" / "node_modules" / ".bin" / "action-validator"
QA_SECTION = "## Running it"
CONFORMANCE = "Zorvane Launcher Conformance.exe"


def workflow(path=WORKFLOW):
    document = yaml.safe_load(path.read_text())
    # YAML 1.1 reads the key "on" as true.
    if True in document:
        document["on"] = document.pop(True)
    return document


def windows_arguments(command_line):
    """A command line as a program sees its arguments, for the plain cases a workflow holds:
    blanks outside double quotes part them, the quotes go."""
    arguments, current, quoted, started = [], "", False, False
    for character in command_line:
        if character == '"':
            quoted, started = not quoted, True
        elif character in " \t" and not quoted:
            if started:
                arguments.append(current)
            current, started = "", False
        else:
            current, started = current + character, True
    if started:
        arguments.append(current)
    return arguments


def readme_conformance_line(readme=ROOT / "docs" / "conformance.md"):
    """The command line of the section of docs/conformance.md that runs the conformance program."""
    text = readme.read_text()
    section = text[text.index(QA_SECTION):]
    section = section[:section.find("\n## ", 1)]
    lines = [line.strip() for line in section.splitlines() if line.strip().startswith(f'"{CONFORMANCE}"')]
    if len(lines) != 1:
        raise AssertionError(f"{readme.name}'s {QA_SECTION!r} has {len(lines)} command lines of the conformance "
                             "program")
    return lines[0]


def readme_form(line):
    """The README's line as the program's name and its arguments in order, each (option, value
    name) from "[--option VALUE]", or (None, NAME) from "[NAME]"."""
    program = windows_arguments(line)[0]
    rest = line[len(f'"{program}"'):]
    items = re.findall(r"\[([^\]]*)\]", rest)
    if re.sub(r"\[[^\]]*\]", "", rest).strip():
        raise AssertionError(f"the README's line has words outside brackets: {line}")
    form = []
    for item in items:
        words = item.split()
        form.append((words[0], " ".join(words[1:])) if words[0].startswith("--") else (None, item))
    return program, form


def matches_form(arguments, form):
    """The README's items that arguments give, in the README's order; None when they do not
    follow it (an unknown option, an option out of order or without its value)."""
    given, position = [], 0
    for option, name in form:
        if position == len(arguments):
            break
        if option is None and not arguments[position].startswith("--"):
            given.append(name)
            position += 1
        elif option is not None and arguments[position] == option:
            if position + 1 == len(arguments):
                return None
            given.append(option)
            position += 2
    return given if position == len(arguments) else None


def make_targets(makefile=ROOT / "Makefile"):
    """Every target a rule of the Makefile names."""
    targets = set()
    for line in makefile.read_text().splitlines():
        rule = re.match(r"^([A-Za-z0-9_.%-][A-Za-z0-9_.% -]*):(?![=])", line)
        if rule:
            targets.update(rule.group(1).split())
    return targets - {".PHONY"}


def steps_of(job):
    return job.get("steps", [])


def systems_of(job):
    """The container images a Linux job runs in, one a leg: its matrix's systems when its container
    is the matrix's system, else its container."""
    if job.get("container") == "${{ matrix.system }}":
        return job["strategy"]["matrix"]["system"]
    return [job.get("container")]


def is_windows_job(job):
    return "windows" in str(job.get("runs-on", "")) or "matrix.os" in str(job.get("runs-on", ""))


def ci_script(name):
    """The module of the script .ci/<name>.py, loaded from its file: .ci/ is no package (its name
    starts with a dot)."""
    path = str(ROOT / ".ci" / f"{name}.py")
    module = types.ModuleType(name)
    module.__file__ = path
    SourceFileLoader(name, path).exec_module(module)
    return module
