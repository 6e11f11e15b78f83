#!/usr/bin/env python3
"""Writes the references that are read off the code, so that they cannot drift:

- docs/options.md: the engine's options (name, default, range or values, one
  line of meaning), from the option tables of zyn/wyx/algo/qorOptions.cpp, the
  meaning being the comment above each row; the ids are checked against the
  enumerations of zyn/wyx/algo/qorOptions.h;
- the README's table of reason codes (between its "reason-codes" markers),
  from the reason texts of zyn/wyx/algo/qorFaults.cpp, the meaning being the
  comment beside each.

    scripts/reference-docs.py          write both
    scripts/reference-docs.py --check  write nothing; fail (status 1) when
                                       either differs from what it would write
"""
import difflib
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OPTIONS_CPP = ROOT / "zyn/wyx/algo/qorOptions.cpp"
OPTIONS_H = ROOT / "zyn/wyx/algo/qorOptions.h"
FAULTS_CPP = ROOT / "zyn/wyx/algo/qorFaults.cpp"
OPTIONS_MD = ROOT / "docs/options.md"
README = ROOT / "README.md"
BEGIN = "<!-- reason-codes: begin; written by scripts/reference-docs.py from zyn/wyx/algo/qorFaults.cpp -->"
END = "<!-- reason-codes: end -->"

LIMITS = {"INT32_MAX": 2147483647, "INT32_MIN": -2147483648}



def fail(message):
    raise SystemExit(f"reference-docs: {message}")


def block(text, opening, path):
    """The text from the line that starts with `opening` to the next "};"."""
    start = text.find(opening)
    if start < 0:
        fail(f"{path.relative_to(ROOT)}: no '{opening}'")
    end = text.find("\n};", start)
    return text[start:end]


def rows_with_comments(text, row_pattern, path):
    """(match, meaning) for each line matching row_pattern; the meaning is the
    comment lines right above it, joined."""
    rows = []
    comment = []
    for line in text.splitlines()[1:]:
        stripped = line.strip()
        if stripped.startswith("//"):
            comment.append(stripped[2:].strip())
            continue
        match = re.fullmatch(row_pattern, stripped)
        if match is None:
            fail(f"{path.relative_to(ROOT)}: cannot read the table line: {line}")
        meaning = " ".join(comment)
        if not meaning:
            fail(f"{path.relative_to(ROOT)}: no meaning (comment line) above {stripped}")
        rows.append((match, meaning))
        comment = []
    return rows


def enumerators(header, enum_name):
    """The enumerators of `enum enum_name` in value order, without the last (the count)."""
    text = block(header, f"enum {enum_name} {{", OPTIONS_H)
    pairs = re.findall(r"^\s*(\w+) = (\d+),", text, re.M)
    names = [name for name, value in pairs]
    for position, (name, value) in enumerate(pairs):
        if int(value) != position:
            fail(f"qorOptions.h: {name} = {value}, expected {position}")
    return names[:-1]


def number(text):
    text = text.strip()
    return LIMITS[text] if text in LIMITS else int(text)


def read_options():
    cpp = OPTIONS_CPP.read_text()
    header = OPTIONS_H.read_text()

    ints = []
    for match, meaning in rows_with_comments(
        block(cpp, "constexpr IntRow kIntRows[] = {", OPTIONS_CPP),
        r'\{"(\w+)", ([-\w]+), ([-\w]+), ([-\w]+)\}, // (\w+)',
        OPTIONS_CPP,
    ):
        key, default, low, high, enumerator = match.groups()
        ints.append((enumerator, key, number(default), number(low), number(high), meaning))

    bools = []
    for match, meaning in rows_with_comments(
        block(cpp, "constexpr BoolRow kBoolRows[] = {", OPTIONS_CPP),
        r'\{"(\w+)", (true|false)\}, // (\w+)',
        OPTIONS_CPP,
    ):
        key, default, enumerator = match.groups()
        bools.append((enumerator, key, default == "true", meaning))

    keys = rows_with_comments(
        block(cpp, "const std::array<const char*, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_keys = {", OPTIONS_CPP),
        r'"(\w+)",',
        OPTIONS_CPP,
    )
    lists = re.findall(r"^\s*(\w+_VALUES),$",
                       block(cpp, "const std::array<const char* const*, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_vals",
                             OPTIONS_CPP), re.M)
    defaults = re.findall(r"^\s*\w+::(\w+),$",
                          block(cpp, "const std::array<int, QOR_MAX_ENUM_OPT_ID> QorEnumOption::_defis",
                                OPTIONS_CPP), re.M)
    values = {}
    for name, body in re.findall(r"(\w+_VALUES)\s*\[[^\]]*\]\s*=\s*\{([^}]*)\}", cpp):
        values[name] = re.findall(r'"(\w+)"', body)
    enum_names = enumerators(header, "QorEnumOptionId")
    if not (len(keys) == len(lists) == len(defaults) == len(enum_names)):
        fail("qorOptions.cpp: the enumerated options' keys, value lists and defaults differ in number")
    enums = []
    for (match, meaning), values_name, default, enumerator in zip(keys, lists, defaults, enum_names):
        if values_name not in values:
            fail(f"qorOptions.cpp: no value list {values_name}")
        if default not in values[values_name]:
            fail(f"qorOptions.cpp: default {default} of {match.group(1)} is not one of its values")
        enums.append((enumerator, match.group(1), default, values[values_name], meaning))

    # The rows name their ids; they must stand in id order, one per id.
    for kind, rows, enum_name in (("integer", ints, "QorIntOptionId"), ("boolean", bools, "QorBoolOptionId")):
        expected = enumerators(header, enum_name)
        found = [row[0] for row in rows]
        if found != expected:
            fail(f"qorOptions.cpp: the {kind} rows do not follow {enum_name} of qorOptions.h")
    return ints, bools, enums


def cell(text):
    return text.replace("|", "\\|")


def options_markdown():
    ints, bools, enums = read_options()
    total = len(ints) + len(bools) + len(enums)
    out = [
        "# Engine options",
        "",
        "<!-- Written by scripts/reference-docs.py from zyn/wyx/algo/qorOptions.cpp; edit the comments of the",
        "     option tables there and run the script: a test fails when this file differs from the code. -->",
        "",
        f"The engine's {total} tuning options: {len(ints)} integer, {len(bools)} boolean and {len(enums)} "
        "enumerated. `qorlab` sets them",
        "from `qoroptions.txt` (`Name = value`, one a line) and from `setadvoption` lines of `rules.txt`; a dump",
        "records all of them. A name that is no option, or a value outside the range or the list, stops `qorlab`;",
        "a name written twice in `qoroptions.txt` is told with its line, the later value holds, and the run ends",
        "with status 255 (as for input the other files leave out).",
        "Integer and boolean values are whole numbers (decimal, `0x` hexadecimal or `0` octal); a boolean is on",
        "when its value is not 0. \"Storage\" options act on the storage balancing of `qorlab -o`. The",
        "simulator's own keys of `qoroptions.txt` (`CapZabrixTimeInPasses`, `MigrationThreshold`, ...) are listed",
        "in the README, under `qoroptions.txt`.",
        "",
        "## Integer options",
        "",
        "| option | default | range | meaning |",
        "|---|---|---|---|",
    ]
    for enumerator, key, default, low, high, meaning in ints:
        out.append(f"| `{key}` | {default} | {low} to {high} | {cell(meaning)} |")
    out += [
        "",
        "## Boolean options",
        "",
        "| option | default | meaning |",
        "|---|---|---|",
    ]
    for enumerator, key, default, meaning in bools:
        out.append(f"| `{key}` | {'1 (on)' if default else '0 (off)'} | {cell(meaning)} |")
    out += [
        "",
        "## Enumerated options",
        "",
        "The value is one of the names, written as listed (upper case).",
        "",
        "| option | default | values | meaning |",
        "|---|---|---|---|",
    ]
    for enumerator, key, default, names, meaning in enums:
        listed = ", ".join(f"`{name}`" for name in names)
        out.append(f"| `{key}` | `{default}` | {listed} | {cell(meaning)} |")
    return "\n".join(out) + "\n"


def reason_rows():
    text = block(FAULTS_CPP.read_text(), "const char* const kReasonIdentifiers[] = {", FAULTS_CPP)
    rows = []
    for line in text.splitlines()[1:]:
        stripped = line.strip()
        if stripped.startswith("//") or not stripped:
            continue
        match = re.fullmatch(r'"(\w+)", // (.+)', stripped)
        if match is None:
            fail(f"qorFaults.cpp: no meaning beside the reason text: {stripped}")
        rows.append(match.groups())
    return rows


def reason_table():
    out = [
        BEGIN,
        "",
        "| code | reason | what it means |",
        "|---|---|---|",
    ]
    for code, (name, meaning) in enumerate(reason_rows()):
        out.append(f"| {code} | `{name}` | {cell(meaning)} |")
    out += ["", END]
    return "\n".join(out)


def readme_text():
    text = README.read_text()
    start = text.find(BEGIN)
    end = text.find(END)
    if start < 0 or end < start:
        fail("README.md: the reason-codes markers are missing")
    return text[:start] + reason_table() + text[end + len(END):]


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    wanted = {OPTIONS_MD: options_markdown(), README: readme_text()}
    stale = []
    for path, text in wanted.items():
        current = path.read_text() if path.exists() else ""
        if current == text:
            continue
        if check:
            stale.append(path)
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(), str(path.relative_to(ROOT)),
                                        "from the code", lineterm="", n=1)
            print("\n".join(list(diff)[:40]), file=sys.stderr)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            print(f"wrote {path.relative_to(ROOT)}")
    if stale:
        names = ", ".join(str(path.relative_to(ROOT)) for path in stale)
        print(f"reference-docs: {names}: not what the code gives; "
              "run scripts/reference-docs.py and commit the result", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
