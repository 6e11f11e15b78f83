#!/usr/bin/env python3
"""Extracts the reason-code table from a markdown document of the reason codes.

Usage: extract_reason_codes.py INPUT [OUTPUT]

Reads the markdown table of reason codes (two code/identifier column pairs
per row) and writes one tab-separated line per code that has a text, in code
order:

    <code> <enumerator> <text>

A cell is either a quoted identifier ("shareSetup": the enumerator carries
the same name) or an enumerator in backticks followed by its text
(`QOR_REASON_INVALID`, text "INVALID"). A code whose cell says it has no text
is left out. Lines starting with '#' are comments. The output (standard
output when no OUTPUT is given) is the expected table that the reason-code
test compares the code's texts against, so it must be produced by this
script, never by hand.
"""

import re
import sys

HEADER = "| code | identifier | code | identifier |"

QUOTED = re.compile(r'^"([^"]+)"$')
NAMED_WITH_TEXT = re.compile(r'^`([^`]+)`, text "([^"]*)"$')
NAMED_WITHOUT_TEXT = re.compile(r'^`([^`]+)`, no text$')


def table_rows(lines):
    starts = [i for i, line in enumerate(lines) if line.strip() == HEADER]
    if len(starts) != 1:
        sys.exit("expected exactly one table with header %r, found %d" % (HEADER, len(starts)))
    rows = []
    i = starts[0] + 2  # the header and the |---| separator
    while i < len(lines) and lines[i].startswith("|"):
        rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
        i += 1
    return rows


def parse_cell(code, cell):
    """(enumerator, text) of one identifier cell, or None when it has no text."""
    m = QUOTED.match(cell)
    if m:
        return m.group(1), m.group(1)
    m = NAMED_WITH_TEXT.match(cell)
    if m:
        return m.group(1), m.group(2)
    if NAMED_WITHOUT_TEXT.match(cell):
        return None
    sys.exit("code %d: cannot read identifier cell %r" % (code, cell))


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()
    entries = {}
    for row in table_rows(lines):
        if len(row) != 4:
            sys.exit("expected four cells, got %r" % row)
        for code_cell, ident_cell in ((row[0], row[1]), (row[2], row[3])):
            if code_cell == "" and ident_cell == "":
                continue  # the empty half of the last row
            code = int(code_cell)
            if code in entries:
                sys.exit("code %d appears twice" % code)
            entries[code] = parse_cell(code, ident_cell)
    codes = sorted(entries)
    if codes != list(range(len(codes))):
        sys.exit("codes are not 0..n-1: %r" % codes)
    out = ["# code\tenumerator\ttext (extracted by tools/extract_reason_codes.py)"]
    for code in codes:
        if entries[code] is not None:
            enumerator, text = entries[code]
            out.append("%d\t%s\t%s" % (code, enumerator, text))
    text = "\n".join(out) + "\n"
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv)
