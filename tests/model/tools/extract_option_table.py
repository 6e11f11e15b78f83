#!/usr/bin/env python3
"""Extracts the option table from a markdown document of the tuning options.

Usage: extract_option_table.py INPUT [OUTPUT]

Reads the three markdown tables of the tuning options (integer options with
default, minimum and maximum; boolean options with default; enumerated options
with their value lists and default) and writes one tab-separated line per
option, in table order:

    int   <id> <enumerator> <key> <default> <minimum> <maximum>
    bool  <id> <enumerator> <key> <0|1>
    enum  <id> <enumerator> <key> <default index> <value 0> <value 1> ...

Lines starting with '#' are comments. The output (standard output when no
OUTPUT is given) is the expected table that the options test compares the
code's table against, so it must be produced by this script, never by hand.
"""

import re
import sys

INT_HEADER = "| id | enumerator | key | default | minimum | maximum |"
BOOL_HEADER = "| id | enumerator | key | default |"
ENUM_HEADER = "| id | enumerator | key | values | default |"


def table_rows(lines, header):
    """The cell lists of the one table that starts with the given header row."""
    starts = [i for i, line in enumerate(lines) if line.strip() == header]
    if len(starts) != 1:
        sys.exit("expected exactly one table with header %r, found %d" % (header, len(starts)))
    rows = []
    i = starts[0] + 2  # skip the header and the |---| separator
    while i < len(lines) and lines[i].startswith("|"):
        cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
        rows.append(cells)
        i += 1
    return rows


def code_name(cell):
    m = re.fullmatch(r"`([^`]+)`", cell)
    if not m:
        sys.exit("expected a name in backticks, got %r" % cell)
    return m.group(1)


def leading_int(cell):
    # Defaults may carry a remark after the number, e.g. "3 (read by nothing; no effect)".
    m = re.match(r"-?\d+", cell)
    if not m:
        sys.exit("expected an integer, got %r" % cell)
    return int(m.group(0))


def leading_bool(cell):
    m = re.match(r"(true|false)\b", cell)
    if not m:
        sys.exit("expected true or false, got %r" % cell)
    return 1 if m.group(1) == "true" else 0


def check_ids(kind, rows):
    for pos, cells in enumerate(rows):
        if int(cells[0]) != pos:
            sys.exit("%s option at position %d has id %s" % (kind, pos, cells[0]))


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    with open(argv[1], encoding="utf-8") as f:
        lines = f.read().splitlines()

    out = ["# Option table: kind, id, enumerator, key, then the kind's columns (see the generator)."]

    rows = table_rows(lines, INT_HEADER)
    check_ids("int", rows)
    for cells in rows:
        out.append("\t".join(["int", cells[0], code_name(cells[1]), code_name(cells[2]),
                              str(leading_int(cells[3])), str(leading_int(cells[4])),
                              str(leading_int(cells[5]))]))

    rows = table_rows(lines, BOOL_HEADER)
    check_ids("bool", rows)
    for cells in rows:
        out.append("\t".join(["bool", cells[0], code_name(cells[1]), code_name(cells[2]),
                              str(leading_bool(cells[3]))]))

    rows = table_rows(lines, ENUM_HEADER)
    check_ids("enum", rows)
    for cells in rows:
        values = re.findall(r'"([^"]+)"\s+(\d+)', cells[3])
        if not values:
            sys.exit("no values in %r" % cells[3])
        for pos, (_, index) in enumerate(values):
            if int(index) != pos:
                sys.exit("value list %r out of order" % cells[3])
        names = [name for name, _ in values]
        default = cells[4].strip().strip('"')
        if default not in names:
            sys.exit("default %r not among %r" % (default, names))
        out.append("\t".join(["enum", cells[0], code_name(cells[1]), code_name(cells[2]),
                              str(names.index(default))] + names))

    text = "\n".join(out) + "\n"
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv)
