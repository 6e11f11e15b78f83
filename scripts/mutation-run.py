#!/usr/bin/env python3
"""Mutation run over the balancing engine's sources and headers.

Each mutant changes one comparison operator (< <= > >= == !=) or one numeric
constant in one source file or header, is rebuilt incrementally and faces
the test programs, and gets a verdict: killed, survived, not-reached,
no-compile or timeout. The verdicts go to a TSV file (build-mutants/
results.tsv: the mutant's name, verdict, killing test, seconds, and the line
and column it had); a run that is stopped resumes where it was, and a run
after the sources changed runs the mutants that have no verdict yet.

A mutant is named by what an edit elsewhere leaves alone: its file, the
function that holds it (its qualified name as the source writes it; for a
token outside any function, the declaration's: a member, a constant, an
enumerator; the second function of the same name is NAME#2), the place of
its token there (the n-th token of the same text in that function), the
original and the mutant. scripts/mutation-notes.tsv says, under that name,
why a survivor is equivalent; --check-notes (a test of the build) fails on a
note whose mutant does not exist.

A mutant faces only the test suites that execute its line. A coverage map
(build-mutants/coverage.json) says which: the engine is built once with
--coverage in a tree of its own (build-mutants/cov), and with it the objects
of the tests, the simulator and the tools (which compile the code of the
engine's headers into their own objects); every suite of every test program
runs there once in a process of its own (with the programs it starts), and
gcov gives the lines each executed. A test that does not execute the
changed line runs exactly as before, so it cannot kill the mutant. A mutant
on a line that has code but that no suite executes is recorded "not-reached"
without being built: a survivor, that a test must reach or a reason must
explain. A line without code of its own (a constant the compiler folds into
another line, a member's initial value) faces every suite. The map is made
again when any source or test has changed since it was made (a few minutes
on two cores).

A header's mutant rebuilds every object that includes the header (in the
engine and in the programs the chosen suites belong to): from half a minute
to several minutes, against a few seconds for a source's.

Usage:
  scripts/mutation-run.py [options] [FILE ...]
    FILE         sources (*.cpp) and headers (*.h) under zyn/wyx/algo/engine,
                 run in the order given (default: every source, the move
                 decision's first, then every header)
    --workers N  mutants built and tested at once (default 1); each worker
                 has a copy of the sources and a build tree of its own under
                 build-mutants/, so the work tree is never edited (a tree
                 costs a full build)
    --cpus LIST  the cores the run is pinned to (default 5,6,7); a worker's
                 test programs run one shard per core; the coverage map is
                 made on them too
    --results F  the TSV file (default build-mutants/results.tsv)
    --recheck V  run the mutants whose recorded verdict is V (or one of a
                 list, survived,not-reached) again, with the tests as they
                 are now, and record the new verdicts
    --full       every suite of every program faces every mutant (the
                 coverage map is neither made nor read)
    --list       print the mutants (place, function, occurrence, original,
                 mutant) and exit, without building anything
    --summary    print the verdicts recorded for the mutants as the sources
                 are now, by file, and the survivors with the reason
                 scripts/mutation-notes.tsv gives for each
    --check-notes  check that every row of scripts/mutation-notes.tsv names
                 a mutant of the sources as they are, and so does every
                 mutant a reason refers to ({Function 2 < <=}, by key, never
                 by line and column); exit 1 naming the rows that do not
    --only F:L:C run only the mutants at that place (several allowed)
    --function NAME  run only the mutants of that function, as --list
                 names it (several allowed); NAME without '#n' takes every
                 overload of the name

Skipped on purpose: comments, string and character literals, preprocessor
lines, the arguments of QOR_LOG (log text and its values), the arguments of
reserve() and std::array sizes and other template arguments, the sizes in
array declarations, static_assert, and the '<' and '>' of templates (only
operators with a space on each side are taken, as the sources write them).
"""

import argparse
import filecmp
import hashlib
import json
import multiprocessing
import multiprocessing.pool
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINE = "zyn/wyx/algo/engine"
WORK = os.path.join(ROOT, "build-mutants")

# The move decision's sources first; the rest in name order after them.
PRIORITY = ["qorLoadBalancing.cpp", "qorMoveEvaluation.cpp", "qorGoodness.cpp", "qorRebalanceGoodness.cpp",
            "qorMoveSearchMemo.cpp", "qorConsumer.cpp", "wyxConstraintsManager.cpp", "qorEntitlements.cpp",
            "qorMandatoryMoves.cpp", "qorPowerOff.cpp", "qorPowerOn.cpp"]

# The test programs in the order they are tried: the engine's component
# tests (one program), then the regression records, then the others that
# link the engine.
ENGINE_TESTS = "tests/engine/engine_tests"
REGRESSION = ["tests/regression/regression_dumpReplay", "tests/regression/regression_outputFingerprint"]

COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}

NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+\.\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+|\d+)"
                    r"([fFuUlL]*)(?![\w.])")
SKIP_CALLS = re.compile(r"\b(QOR_LOG|reserve|static_assert|alignas)\s*\($")
ARRAY_DECL = re.compile(r"^\s*(?:static\s+|const\s+|constexpr\s+)*[\w:]+(?:<[^;=]*>)?[\s*&]+\w+\s*\[")


def blank_out(text):
    """The text with comments, literals and preprocessor lines replaced by
    spaces (newlines kept), so that offsets still match."""
    out = list(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n:
                if text[j] == "\n" and text[j - 1] != "\\":
                    break
                j += 1
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c not in " \t":
            line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            if c == '"' and i > 0 and text[i - 1] == "R":
                m = re.match(r'R"([^(]*)\(', text[i - 1:])
                end = text.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                end = j + 1
            for k in range(i, end):
                if out[k] != "\n":
                    out[k] = " "
            i = end
        else:
            i += 1
    return "".join(out)


def skipped_spans(code):
    """Offsets ranges whose constants and operators are not mutated."""
    spans = []
    # Calls whose arguments no answer observes: log text, capacity hints.
    for m in re.finditer(r"\b(QOR_LOG|reserve|static_assert|alignas)\s*\(", code):
        depth, j = 0, m.end() - 1
        while j < len(code):
            if code[j] == "(":
                depth += 1
            elif code[j] == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        spans.append((m.start(), j + 1))
    # Template arguments (std::array<float, 3>, static_cast<int>).
    for m in re.finditer(r"\w<[^<>;(){}]*(?:<[^<>;(){}]*>[^<>;(){}]*)*>", code):
        spans.append((m.start(), m.end()))
    # Sizes in array declarations: float ratio[2];
    offset = 0
    for line in code.split("\n"):
        if ARRAY_DECL.match(line) and not re.match(r"^\s*(return|case|else|delete)\b", line):
            for b in re.finditer(r"\[[^\]]*\]", line):
                if line[:b.start()].rstrip().endswith(("]",)) or re.search(r"\w\s*$", line[:b.start()]):
                    if "=" not in line[:b.start()]:
                        spans.append((offset + b.start(), offset + b.end()))
        offset += len(line) + 1
    return spans


def number_mutants(literal, suffix):
    """The replacements of one constant: 0 -> 1; c -> c+1 and 0 for integers;
    c -> 0 and c+1 (2c below 1) for floating ones."""
    is_float = ("." in literal or "e" in literal.lower()) and not literal.lower().startswith("0x")
    if is_float:
        value = float(literal)
        if value == 0.0:
            return ["1.0" + suffix]
        bumped = value + 1.0 if value >= 1.0 else value * 2.0
        return ["0.0" + suffix, repr(bumped) + suffix]
    value = int(literal, 0)
    if value == 0:
        return ["1" + suffix]
    if value == 1:
        return ["0" + suffix, "2" + suffix]
    return [str(value + 1) + suffix, "0" + suffix]


# --- where a mutant is: its function and its place in it

IDENT = r"(?:~?[A-Za-z_]\w*)"
OPERATOR = r"operator\s*(?:\(\)|\[\]|[^\s\w(]+)"
QUALIFIED = r"(?:%s\s*::\s*)*(?:%s|%s)" % (IDENT, OPERATOR, IDENT)
CALLED = re.compile(r"(%s)\s*\($" % QUALIFIED)
TEMPLATE_ARGS = re.compile(r"(?<=[\w>])\s*<[^<>;(){}]*(?:<[^<>;(){}]*>[^<>;(){}]*)*>")


def plain_head(head):
    """A declaration's text with its template arguments blanked and the
    template head dropped (lengths kept)."""
    head = re.sub(r"\btemplate\s*<[^;{}]*?>(?=\s*(?:class|struct|union|inline|static|constexpr|[\w:~]))",
                  lambda m: " " * len(m.group(0)), head)
    prev = None
    while prev != head:
        prev = head
        head = TEMPLATE_ARGS.sub(lambda m: " " * len(m.group(0)), head)
    return head


def top_level(head):
    """head with the text inside parentheses, brackets and braces blanked."""
    out, depth = [], 0
    for c in head:
        if c in "([{":
            out.append(c if depth == 0 else " ")
            depth += 1
        elif c in ")]}":
            depth -= 1
            out.append(c if depth == 0 else " ")
        else:
            out.append(c if depth == 0 else " ")
    return "".join(out)


def norm(name):
    return re.sub(r"\s+", "", name)


def function_name(head):
    """The name a function definition or declaration gives, or None when the
    head declares no function (a variable, its initializer)."""
    flat = top_level(plain_head(head))
    # An operator's name holds no parenthesis of the parameter list nor an
    # '=' of an initializer: 'operator()', 'operator=='.
    flat = re.sub(OPERATOR, lambda m: "operator" + "_" * (len(m.group(0)) - 8), flat)
    for m in re.finditer(r"\(", flat):
        before = flat[:m.start() + 1]
        named = CALLED.search(before)
        if not named:
            continue
        if re.search(r"(?<![=!<>])=(?!=)", flat[:named.start()]):
            return None
        start = named.start()
        return norm(plain_head(head)[start:m.start()])
    return None


def declared_name(head):
    """The name a declaration (of a variable, a member, an enumerator)
    declares."""
    flat = top_level(plain_head(head))
    cut = len(flat)
    for pattern in (r"(?<![=!<>])=(?!=)", r"\{", r"\[", r"(?<!:):(?!:)"):
        m = re.search(pattern, flat)
        if m:
            cut = min(cut, m.start())
    names = re.findall(r"(?:%s\s*::\s*)*%s" % (IDENT, IDENT), flat[:cut])
    return norm(names[-1]) if names else "(declaration)"


def matching(code, i):
    """The offset after the brace, parenthesis or bracket that closes the one at i."""
    depth = 0
    pairs = {"{": "}", "(": ")", "[": "]"}
    opener, closer = code[i], pairs[code[i]]
    j = i
    while j < len(code):
        if code[j] == opener:
            depth += 1
        elif code[j] == closer:
            depth -= 1
            if depth == 0:
                return j + 1
        j += 1
    return len(code)


def scopes_of(code):
    """[(start, end, qualified name)] of the function definitions and of the
    declarations outside functions, innermost last for nested ones."""
    scopes = []

    def past_block(close):
        # Where the next statement starts after a block that ends at
        # `close`: past a ';' that ends it ('struct {...} x;', '};').
        if re.match(r"\s*;", code[close:]):
            return code.index(";", close) + 1
        return close

    def level(i, end, prefix, in_enum=False):
        stmt = i
        while i < end:
            c = code[i]
            if c == "}":
                return i
            if c in ";," and in_enum or c == ";":
                if code[stmt:i].strip():
                    head = code[stmt:i]
                    scopes.append((stmt, i, prefix + ((not in_enum and function_name(head)) or declared_name(head))))
                stmt = i + 1
                i += 1
                continue
            if c == ":" and re.search(r"\b(public|private|protected)\s*$", code[stmt:i]):
                stmt = i + 1
                i += 1
                continue
            if c == "(":
                i = matching(code, i)
                continue
            if c == "{":
                head = code[stmt:i]
                plain = plain_head(head)
                kind = re.match(r"\s*(?:typedef\s+)?(class|struct|union|namespace|enum(?:\s+(?:class|struct))?|extern)\b"
                                r"\s*(?:\[\[[^\]]*\]\]\s*)?(\w*)", plain)
                close = matching(code, i)
                if kind and not function_name(head):
                    word, name = kind.group(1), kind.group(2)
                    if word == "namespace" or word == "extern":
                        inner = prefix + (name + "::" if name and word == "namespace" else "")
                        level(i + 1, close - 1, inner)
                    elif word.startswith("enum"):
                        level(i + 1, close - 1, prefix + (name + "::" if name else ""), in_enum=True)
                    else:
                        level(i + 1, close - 1, prefix + (name + "::" if name else ""))
                    # 'struct {...} x;' goes on to its ';'
                    i = stmt = past_block(close)
                    continue
                name = function_name(head)
                if name is not None:
                    # A member brace-initialised in a constructor's list:
                    # 'A::A() : _a{1}, _b(2) {'.
                    after = plain_head(head)
                    if re.search(r"\)[^()]*?(?<!:):(?!:)", top_level(after)) and re.search(r"[\w>]\s*$", head):
                        i = close
                        continue
                    scopes.append((stmt, close, prefix + name))
                    i = stmt = past_block(close)
                    continue
                # An initializer: part of the statement.
                i = close
                continue
            i += 1
        if in_enum and code[stmt:end].strip():
            scopes.append((stmt, end, prefix + declared_name(code[stmt:end])))
        return end

    level(0, len(code), "")
    return scopes


def mutants_of(path):
    text = open(path).read()
    code = blank_out(text)
    spans = sorted(skipped_spans(code))

    def skipped(pos):
        for a, b in spans:
            if a <= pos < b:
                return True
            if a > pos:
                break
        return False

    line_starts = [0]
    for i, c in enumerate(text):
        if c == "\n":
            line_starts.append(i + 1)

    def place(pos):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= pos:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1, pos - line_starts[lo] + 1

    found = []
    for m in re.finditer(r"(?<=\s)(<=|>=|==|!=|<|>)(?=\s)", code):
        if skipped(m.start()):
            continue
        op = m.group(1)
        found.append((m.start(), op, COMPARISONS[op]))
    for m in NUMBER.finditer(code):
        if skipped(m.start()):
            continue
        # Digits that are part of a name were excluded by the pattern; a
        # leading minus stays where it is.
        for replacement in number_mutants(m.group(1), m.group(2)):
            found.append((m.start(), m.group(0), replacement))
    found.sort()
    rel = os.path.relpath(path, ROOT)
    # Each mutant is named by the function (or declaration) that holds it
    # and by its token's place there: the n-th token of the same text. The
    # name survives edits elsewhere in the file; a line and column do not.
    scopes = scopes_of(code)
    names, seen = [], {}
    for start, end, name in scopes:
        seen[name] = seen.get(name, 0) + 1
        # Overloads: the second definition of a name is NAME#2, and so on.
        names.append(name if seen[name] == 1 else "%s#%d" % (name, seen[name]))
    result, counted, last = [], {}, {}
    for pos, original, mutant in found:
        line, col = place(pos)
        holder = "(file scope)"
        for (start, end, _), name in zip(scopes, names):
            # The innermost: nested scopes come after the one that holds them.
            if start <= pos < end:
                holder = name
        if last.get((holder, original)) != pos:
            counted[(holder, original)] = counted.get((holder, original), 0) + 1
            last[(holder, original)] = pos
        result.append({"file": rel, "pos": pos, "line": line, "col": col, "function": holder,
                       "nth": counted[(holder, original)], "original": original, "mutant": mutant})
    return result


def key_of(m):
    return (m["file"], m["function"], str(m["nth"]), m["original"], m["mutant"])


KEY_FIELDS = ["file", "function", "occurrence", "original", "mutant"]
RESULT_FIELDS = KEY_FIELDS + ["verdict", "killing test", "seconds", "line", "column"]
NOTES = os.path.join(ROOT, "scripts", "mutation-notes.tsv")


def read_results(path):
    """{key: fields} of a results file; a later row of a key replaces an
    earlier one."""
    done = {}
    if os.path.exists(path):
        with open(path) as f:
            header = f.readline().rstrip("\n").split("\t")
            if header != RESULT_FIELDS:
                raise SystemExit("%s holds results keyed otherwise (%s); move it aside" % (path, " ".join(header)))
            for row in f:
                fields = row.rstrip("\n").split("\t")
                if len(fields) >= 6:
                    done[tuple(fields[:5])] = fields
    return done


def result_row(m, verdict, killer, seconds):
    return "\t".join(list(key_of(m)) + [verdict, killer, "%.0f" % seconds, str(m["line"]), str(m["col"])]) + "\n"


def read_notes(path=NOTES):
    """[(line number, key, reason)] of the notes: why a survivor is
    equivalent."""
    rows = []
    if os.path.exists(path):
        for number, row in enumerate(open(path), 1):
            if row.startswith("#") or not row.strip():
                continue
            fields = row.rstrip("\n").split("\t")
            rows.append((number, tuple(fields[:5]), fields[5] if len(fields) > 5 else ""))
    return rows


# --- a worker: its own copy of the sources and its own build tree

# The configuration of the workers' trees and of the coverage tree. Each
# library compiles file by file, not as one unit: a mutant then recompiles
# its own source only (and the coverage counts belong to that source). The
# benchmarks are not needed; lld links the test programs several times
# faster than the default linker. Without precompiled headers every object
# comes from the compiler cache in a second tree (a precompiled header is
# built again in each tree, and the objects that use it are then new to the
# cache), so a worker tree costs a few minutes of one core, not a build.
CMAKE_OPTIONS = ["-DQOR_WERROR=ON", "-DQOR_LINE_TABLES_ONLY=ON", "-DQOR_UNITY_LIBRARIES=OFF", "-DQOR_BENCH=OFF",
                 "-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON",
                 "-DQOR_USE_LLD=" + ("ON" if shutil.which("ld.lld") else "OFF")]


def configure(src, build, extra, env):
    """Configures a tree (again, so that a tree made with other options
    takes these)."""
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" + shutil.which("g++")]
                   + CMAKE_OPTIONS + extra, check=True, stdout=subprocess.DEVNULL, env=env)

def sync_sources(dest):
    """Copies the work tree's sources (not its build trees nor .git) to
    dest, the files whose content differs, with the time of the copy (so
    that the build sees them as new)."""
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        if rel == ".":
            dirs[:] = [d for d in dirs if not d.startswith("build") and d != ".git"]
        os.makedirs(os.path.join(dest, rel), exist_ok=True)
        for name in files:
            if rel == "." and name == ".git":
                # A linked work tree's pointer to its repository.
                continue
            a, b = os.path.join(top, name), os.path.join(dest, rel, name)
            if os.path.exists(b) and filecmp.cmp(a, b, shallow=False):
                continue
            shutil.copyfile(a, b)
            shutil.copymode(a, b)


def run_limited(cmd, cwd, timeout):
    """(exit status or None on timeout, output) of a command in a process
    group of its own, killed whole on timeout."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return None, out.decode(errors="replace")


def failed_test(output):
    failed = re.findall(r"^\[  FAILED  \] (\S+?)(?:,| \(|$)", output, re.M)
    if failed:
        return failed[0]
    running = re.findall(r"^\[ RUN      \] (\S+)", output, re.M)
    # Brief output names no test that is running when the program dies.
    return (running[-1] + " (crash)") if running else "(a crash)"


class Worker:
    def __init__(self, index, cpus, env):
        self.src = os.path.join(WORK, "w%d" % index, "src")
        self.build = os.path.join(self.src, "build")
        self.cpus = cpus
        self.env = env
        self.killers = {}
        self.killer_suites = {}

    def ninja(self, targets, jobs=None):
        jobs = jobs or len(self.cpus.split(","))
        return subprocess.run(["taskset", "-c", self.cpus, "ninja", "-C", self.build, "-j%d" % jobs] + targets,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env).returncode == 0

    def prepare(self, other_tests, jobs=None):
        sync_sources(self.src)
        configure(self.src, self.build, [], self.env)
        if not self.ninja(self.targets(other_tests), jobs):
            raise RuntimeError("the unmutated tree of %s does not build" % self.src)
        first = sorted(f for f in os.listdir(os.path.join(self.src, ENGINE)) if f.endswith(".cpp"))[0]
        if not os.path.exists(os.path.join(self.build, ENGINE, "CMakeFiles", "qorengine.dir", first + ".o")):
            raise RuntimeError("%s compiles the engine as one unit: a mutant cannot be rebuilt alone" % self.build)

    def targets(self, other_tests):
        return ["engine_tests", "qorrerun", "qorlab"] + [os.path.basename(p) for p in REGRESSION + other_tests]

    def program(self, rel, args, timeout):
        """(exit status or None on timeout, output) of a test program run as
        one shard per core, all at once; the first shard that fails stops
        the others."""
        cpus = self.cpus.split(",")
        procs = []
        for index, cpu in enumerate(cpus):
            env = dict(os.environ, GTEST_TOTAL_SHARDS=str(len(cpus)), GTEST_SHARD_INDEX=str(index))
            procs.append(subprocess.Popen(["taskset", "-c", cpu, os.path.join(self.build, rel)] + args,
                                          cwd=os.path.join(self.build, os.path.dirname(rel)), env=env,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True))
        outputs = [b""] * len(procs)
        deadline = time.time() + timeout
        status = 0
        try:
            pending = list(range(len(procs)))
            while pending:
                if time.time() > deadline:
                    status = None
                    break
                for i in list(pending):
                    try:
                        outputs[i] = procs[i].communicate(timeout=0.05)[0]
                    except subprocess.TimeoutExpired:
                        continue
                    pending.remove(i)
                    if procs[i].returncode != 0:
                        status = procs[i].returncode
                        return status, outputs[i].decode(errors="replace")
            return status, b"".join(outputs).decode(errors="replace")
        finally:
            for proc in procs:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.communicate()

    def test(self, mutant, other_tests, timeout, chosen):
        """(verdict, killing test) of the mutant as it is built now, against
        the suites the coverage map chose (chosen: {program: [suites]}, or
        None for all of them)."""
        if mutant["file"].endswith(".cpp"):
            obj = os.path.join(ENGINE, "CMakeFiles", "qorengine.dir", os.path.basename(mutant["file"]) + ".o")
            if not self.ninja([obj]):
                return "no-compile", ""
        # A header's mutant is compiled into every object that includes the
        # header, as each program is built below (the engine and the
        # programs' own objects: tests, simulator, tools).
        programs = [ENGINE_TESTS] + REGRESSION + other_tests
        for rel in programs:
            if chosen is not None and rel not in chosen:
                continue
            if not self.ninja([os.path.basename(rel)]):
                return "no-compile", ""
            if chosen is None:
                filters = ["*"]
                if rel == ENGINE_TESTS:
                    # The tests that killed the most mutants of this worker
                    # first, then the component's own suites, then the rest.
                    suite = os.path.splitext(os.path.basename(mutant["file"]))[0]
                    likely = sorted(self.killers, key=lambda t: -self.killers[t])[:40]
                    first = ([":".join(likely)] if likely else []) + [suite + "*:*" + suite[3:] + "*"]
                    filters = first + ["*-" + ":".join(first)]
            else:
                suites = chosen[rel]
                # The suites that killed the most mutants of this worker
                # first, when the choice is large.
                likely = sorted((s for s in suites if self.killer_suites.get(s)),
                                key=lambda t: -self.killer_suites[t])[:5]
                rest = [s for s in suites if s not in likely]
                filters = [":".join(x + ".*" for x in group) for group in (likely, rest) if group]
            for f in filters:
                status, out = self.program(rel, ["--gtest_fail_fast", "--gtest_brief=1", "--gtest_filter=" + f],
                                           timeout * (1 if rel == ENGINE_TESTS else 5))
                name = "" if rel == ENGINE_TESTS else os.path.basename(rel) + ":"
                if status is None:
                    return "timeout", name + failed_test(out)
                if status != 0:
                    return "killed", name + failed_test(out)
        return "survived", ""

    def evaluate(self, mutant, other_tests, timeout, chosen):
        path = os.path.join(self.src, mutant["file"])
        original = open(path).read()
        pos, old, new = mutant["pos"], mutant["original"], mutant["mutant"]
        assert original[pos:pos + len(old)] == old, (mutant, original[pos:pos + len(old)])
        start = time.time()
        try:
            with open(path, "w") as f:
                f.write(original[:pos] + new + original[pos + len(old):])
            verdict, killer = self.test(mutant, other_tests, timeout, chosen)
        finally:
            with open(path, "w") as f:
                f.write(original)
        if verdict == "killed":
            name = killer.split(":")[-1].replace(" (crash)", "")
            self.killers[name] = self.killers.get(name, 0) + 1
            # and its suite, for the choices of the coverage map
            suite = name.split(".", 1)[0]
            self.killer_suites[suite] = self.killer_suites.get(suite, 0) + 1
        return verdict, killer, time.time() - start


def worker_main(index, cpus, env, other_tests, timeout, jobs, results):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    worker = Worker(index, cpus, env)
    try:
        worker.prepare(other_tests)
        while True:
            mutant = jobs.get()
            if mutant is None:
                break
            verdict, killer, seconds = worker.evaluate(mutant, other_tests, timeout, mutant.get("chosen"))
            results.put((mutant, verdict, killer, seconds))
    finally:
        # Back to the unmutated build.
        worker.ninja(["engine_tests"])
        results.put(None)


# The other test programs that link the engine, run last.
OTHER_TESTS = ["tests/sim/sim_tests", "tests/tools/tools_qorReplay", "tests/tools/tools_qorlabReplay"]


# --- the coverage map: which test suites of which program execute each line

COVERAGE_DIR = os.path.join(WORK, "cov")
COVERAGE_MAP = os.path.join(WORK, "coverage.json")
# Maps of an earlier version (the sources' lines only, no header's) are made again.
COVERAGE_VERSION = 2
# The engine is compiled for coverage in a tree of its own (the rest of that
# tree as the workers' trees, so it comes from the compiler cache): without
# optimisation, so that the counts belong to the lines that hold the code;
# counted atomically, as the tests start threads. The engine's headers also
# hold code that the tests, the simulator and the tools compile into their
# own objects (inline functions, templates): those targets count too, at
# their own optimisation, so that a header's line is executed by the suites
# that run it from any of them.
COVERAGE_DIRS = [ENGINE, "zyn/wyx/algo/sim", "zyn/wyx/algo/tools", "tests"]
COVERAGE_CMAKE = """cmake_language(DEFER CALL target_compile_options qorengine PRIVATE -O0)
function(qor_count_lines dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE --coverage -fprofile-update=atomic)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    qor_count_lines(${sub})
  endforeach()
endfunction()
""" + "".join("cmake_language(DEFER CALL qor_count_lines ${CMAKE_SOURCE_DIR}/%s)\n" % d for d in COVERAGE_DIRS)
# The programs end through _exit (Brakvel::QuickExit), which writes no
# counts: in the coverage tree each executable defines an _exit of its own
# (it takes the place of the C library's, also for the shared libraries'
# calls) that writes them first.
COVERAGE_EXIT = """#include <sys/syscall.h>
#include <unistd.h>
void __gcov_dump(void);
void _exit(int status)
{
   __gcov_dump();
   for (;;) {
      syscall(SYS_exit_group, status);
   }
}
"""


def source_fingerprint():
    """A hash of the sources a worker copies but scripts/: the map is
    remade when any of them changes (a new test can reach more lines)."""
    h = hashlib.sha1()
    for top, dirs, files in os.walk(ROOT):
        rel = os.path.relpath(top, ROOT)
        if rel == ".":
            dirs[:] = [d for d in dirs if not d.startswith("build") and d not in (".git", "scripts")]
        dirs.sort()
        for name in sorted(files):
            if rel == "." and name == ".git":
                # A linked work tree's pointer to its repository: the same
                # sources give the same map in every work tree.
                continue
            path = os.path.join(top, name)
            h.update(os.path.relpath(path, ROOT).encode() + b"\0")
            with open(path, "rb") as f:
                h.update(hashlib.sha1(f.read()).digest())
    return h.hexdigest()


def list_suites(program, cwd):
    out = subprocess.run([program, "--gtest_list_tests"], cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=True).stdout.decode()
    return [line.split()[0].rstrip(".") for line in out.splitlines() if line and not line[0].isspace()]


def gcov_lines(bucket, build, sources, cpus):
    """{source name: {line: count}} of one bucket of counts (the .gcda files
    of every counted object, under the build tree's layout), for the lines
    with code of the engine's sources and headers (lines without code are
    absent)."""
    groups = {}
    for top, _, files in os.walk(bucket):
        for name in files:
            if name.endswith(".gcda"):
                rel = os.path.relpath(top, bucket)
                link = os.path.join(top, name[:-5] + ".gcno")
                if not os.path.exists(link):
                    os.symlink(os.path.join(build, rel, name[:-5] + ".gcno"), link)
                groups.setdefault(top, []).append(name)
    result = {}
    for top, names in sorted(groups.items()):
        out = subprocess.run(["taskset", "-c", cpus, "gcov", "--json-format", "--stdout", "-o", top] + names,
                             cwd=top, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
        for doc in out.splitlines():
            doc = doc.strip()
            if not doc.startswith("{"):
                continue
            for f in json.loads(doc)["files"]:
                name = os.path.basename(f["file"])
                if name not in sources or not f["file"].endswith(ENGINE + "/" + name):
                    continue
                lines = result.setdefault(name, {})
                for entry in f["lines"]:
                    lines[entry["line_number"]] = lines.get(entry["line_number"], 0) + entry["count"]
    return result


def make_coverage_map(programs, cpus, env):
    """Builds the coverage tree, runs every suite of every test program once
    in a process of its own with its counts written apart (a program that
    the test starts writes its counts there too, as it inherits
    GCOV_PREFIX), and writes the map: for each engine source, the lines
    with code and, for each line executed, the (program, suite) pairs that
    executed it."""
    started = time.time()
    src = os.path.join(COVERAGE_DIR, "src")
    build = os.path.join(src, "build")
    # The fingerprint of the sources as they are copied: a test changed
    # while the map is being made makes the next run make it again.
    fingerprint = source_fingerprint()
    sync_sources(src)
    include = os.path.join(COVERAGE_DIR, "coverage.cmake")
    with open(include, "w") as f:
        f.write(COVERAGE_CMAKE)
    exit_c = os.path.join(COVERAGE_DIR, "gcovExit.c")
    with open(exit_c, "w") as f:
        f.write(COVERAGE_EXIT)
    subprocess.run(["gcc", "-O2", "-c", exit_c, "-o", exit_c[:-2] + ".o"], check=True)
    configure(src, build, ["-DCMAKE_PROJECT_INCLUDE=" + include,
                           "-DCMAKE_EXE_LINKER_FLAGS=--coverage " + exit_c[:-2] + ".o"], env)
    subprocess.run(["taskset", "-c", ",".join(cpus), "ninja", "-C", build, "-j%d" % len(cpus)]
                   + [os.path.basename(p) for p in programs], check=True, stdout=subprocess.DEVNULL, env=env)
    # The counts of each object go to the bucket under the object's path
    # in the build tree.
    strip = len([c for c in build.split("/") if c])
    data = os.path.join(COVERAGE_DIR, "data")
    shutil.rmtree(data, ignore_errors=True)
    runs = []
    for rel in programs:
        program = os.path.join(build, rel)
        for suite in list_suites(program, os.path.dirname(program)):
            runs.append((rel, suite, os.path.join(data, str(len(runs)))))
    print("coverage: %d suites in %d programs" % (len(runs), len(programs)), flush=True)
    failed = []
    pending = list(runs)
    active = {}
    free = list(cpus)
    while pending or active:
        while pending and free:
            rel, suite, bucket = pending.pop(0)
            cpu = free.pop(0)
            os.makedirs(bucket)
            penv = dict(os.environ, GCOV_PREFIX=bucket, GCOV_PREFIX_STRIP=str(strip))
            program = os.path.join(build, rel)
            proc = subprocess.Popen(["taskset", "-c", cpu, program, "--gtest_brief=1", "--gtest_filter=" + suite + ".*"],
                                    cwd=os.path.dirname(program), env=penv, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            active[proc] = (rel, suite, cpu)
        for proc in list(active):
            if proc.poll() is not None:
                rel, suite, cpu = active.pop(proc)
                free.append(cpu)
                if proc.returncode != 0:
                    failed.append("%s:%s" % (os.path.basename(rel), suite))
        time.sleep(0.02)
    if failed:
        raise RuntimeError("the unmutated tests fail: " + " ".join(failed))
    sources = sorted(f for f in os.listdir(os.path.join(ROOT, ENGINE)) if f.endswith((".cpp", ".h")))
    code_lines = {}
    reached = {}
    with multiprocessing.pool.ThreadPool(len(cpus)) as pool:
        counted = pool.map(lambda run: gcov_lines(run[2], build, sources, ",".join(cpus)), runs)
    for (rel, suite, bucket), counts in zip(runs, counted):
        for name, lines in counts.items():
            code_lines.setdefault(name, set()).update(lines)
            for line, count in lines.items():
                if count > 0:
                    reached.setdefault(name, {}).setdefault(str(line), []).append([rel, suite])
    result = {"fingerprint": fingerprint, "version": COVERAGE_VERSION,
              "code": {name: sorted(lines) for name, lines in code_lines.items()},
              "reached": reached}
    with open(COVERAGE_MAP + ".new", "w") as f:
        json.dump(result, f)
    os.replace(COVERAGE_MAP + ".new", COVERAGE_MAP)
    print("coverage: map written in %.0f s" % (time.time() - started), flush=True)
    return result


def load_coverage_map(programs, cpus, env):
    if os.path.exists(COVERAGE_MAP):
        with open(COVERAGE_MAP) as f:
            result = json.load(f)
        if result.get("fingerprint") == source_fingerprint() and result.get("version") == COVERAGE_VERSION:
            return result
        print("coverage: the sources changed since the map was made; making it again", flush=True)
    return make_coverage_map(programs, cpus, env)


def selection(cover, mutant):
    """What runs against the mutant: None for every suite of every program
    (no line data: a line without code of its own, such as a constant that
    the compiler folds into another line's code), {} when no suite executes
    the line, else {program: [suites]}."""
    if cover is None:
        return None
    name = os.path.basename(mutant["file"])
    if mutant["line"] not in set(cover["code"].get(name, [])):
        return None
    chosen = {}
    for rel, suite in cover["reached"].get(name, {}).get(str(mutant["line"]), []):
        chosen.setdefault(rel, []).append(suite)
    return chosen


def current_mutants(files=None):
    """The mutants of the engine's sources and headers as they are now."""
    found = []
    for f in files or sorted(os.listdir(os.path.join(ROOT, ENGINE))):
        if f.endswith((".cpp", ".h")):
            found += mutants_of(os.path.join(ROOT, ENGINE, f))
    return found


# A note's reason names another mutant by its key, in braces: the function,
# the occurrence, the original and the mutant, with the file's name first
# when it is not the note's own ({QorFoo::Bar 2 < <=}, {qorBaz.cpp Baz 1 0 1}).
# A line and column are no name: they go stale with every edit above them.
REFERENCE = re.compile(r"\{(?:(?P<file>[A-Za-z0-9_]+\.(?:cpp|h)) )?(?P<function>[^{}]+?) (?P<nth>\d+) "
                       r"(?P<original>\S+) (?P<mutant>[^\s{}]+)\}")
PLACE = re.compile(r"(?<![\w.:])\d+:\d+(?![\w:])")


def references(note_file, reason):
    """The keys of the mutants a note's reason names, and the places it
    names by line and column."""
    keys = []
    for m in REFERENCE.finditer(reason):
        path = os.path.join(os.path.dirname(note_file), m.group("file")) if m.group("file") else note_file
        keys.append((path, m.group("function"), m.group("nth"), m.group("original"), m.group("mutant")))
    return keys, PLACE.findall(REFERENCE.sub("", reason))


def check_notes(mutants):
    """Every note names a mutant that exists, and so does every mutant its
    reason refers to: fails naming the rows that name none (their
    function, token or count changed: the note must be moved to the
    mutant's new name, or dropped when the mutant is gone), and the rows
    that point at a mutant by line and column instead of by its key."""
    keys = set(key_of(m) for m in mutants)
    stale, seen, twice, dangling = [], set(), [], []
    for number, key, reason in read_notes():
        if key not in keys:
            stale.append((number, key))
        if key in seen:
            twice.append((number, key))
        seen.add(key)
        if not reason.strip():
            stale.append((number, key + ("(no reason)",)))
        named, places = references(key[0], reason)
        for other in named:
            if other not in keys:
                dangling.append((number, "refers to no mutant: " + "\t".join(other)))
        for place in places:
            dangling.append((number, "refers to a mutant by its place %s: name it by its key" % place))
    elsewhere = {}
    for m in mutants:
        elsewhere.setdefault(key_of(m)[1:], []).append(m["file"])
    for number, key in stale:
        # A function moved to another file keeps its name there.
        moved = elsewhere.get(key[1:5], [])
        hint = " (the same mutant is in %s now)" % " ".join(moved) if moved else ""
        print("%s:%d: no such mutant: %s%s" % (os.path.relpath(NOTES, ROOT), number, "\t".join(key), hint))
    for number, key in twice:
        print("%s:%d: noted twice: %s" % (os.path.relpath(NOTES, ROOT), number, "\t".join(key)))
    for number, what in dangling:
        print("%s:%d: %s" % (os.path.relpath(NOTES, ROOT), number, what))
    if stale or twice or dangling:
        return 1
    print("%d notes, each on a mutant of the sources as they are" % len(seen))
    return 0


def summary(done, mutants):
    """The verdicts of the mutants as the sources are now (rows of mutants
    that no longer exist are left out), by file, and each survivor with the
    reason the notes give."""
    verdicts = ["killed", "survived", "not-reached", "no-compile", "timeout"]
    table, seconds = {}, {}
    rows = []
    for m in mutants:
        fields = done.get(key_of(m))
        counts = table.setdefault(m["file"], dict.fromkeys(verdicts + ["not run"], 0))
        if fields is None:
            counts["not run"] += 1
            continue
        rows.append((m, fields))
        counts[fields[5]] = counts.get(fields[5], 0) + 1
        if len(fields) > 7 and fields[7]:
            seconds.setdefault(m["file"], []).append(float(fields[7]))
    print("file\tmutants\t" + "\t".join(verdicts) + "\tnot run\tmean s")
    for f, counts in table.items():
        times = seconds.get(f, [0.0])
        print("%s\t%d\t%s\t%d\t%.0f" % (os.path.basename(f), sum(counts.values()),
                                         "\t".join(str(counts[v]) for v in verdicts), counts["not run"],
                                         sum(times) / len(times)))
    notes = dict((key, reason) for _, key, reason in read_notes())
    for m, fields in rows:
        if fields[5] in ("survived", "not-reached"):
            print("%s\t%s\t%s:%d\t%s" % (fields[5], "\t".join(key_of(m)), os.path.basename(m["file"]), m["line"],
                                          notes.get(key_of(m), "(no reason noted)")))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--cpus", default="5,6,7")
    parser.add_argument("--results", default=os.path.join(WORK, "results.tsv"))
    parser.add_argument("--recheck")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--summary", action="store_true")
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--function", action="append", default=[])
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds for one run of engine_tests")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--check-notes", action="store_true")
    args = parser.parse_args()

    if args.check_notes:
        return check_notes(current_mutants())
    if args.files:
        # In the order given: the cheapest first, when a run has little time.
        files = [os.path.basename(f) for f in args.files]
        for f in files:
            if not f.endswith((".cpp", ".h")) or not os.path.exists(os.path.join(ROOT, ENGINE, f)):
                parser.error("%s is no source or header of %s" % (f, ENGINE))
    else:
        files = sorted(f for f in os.listdir(os.path.join(ROOT, ENGINE)) if f.endswith((".cpp", ".h")))
        files.sort(key=lambda f: (f.endswith(".h"), PRIORITY.index(f) if f in PRIORITY else len(PRIORITY), f))
    mutants = current_mutants(files)
    if args.only:
        wanted = set(tuple(o.split(":")) for o in args.only)
        mutants = [m for m in mutants if (os.path.basename(m["file"]), str(m["line"]), str(m["col"])) in wanted]
    if args.function:
        wanted = set(args.function)
        mutants = [m for m in mutants if m["function"] in wanted or m["function"].split("#")[0] in wanted]
    if args.list:
        for m in mutants:
            print("%s:%d:%d\t%s\t%d\t%s\t%s" % (m["file"], m["line"], m["col"], m["function"], m["nth"],
                                                m["original"], m["mutant"]))
        print("%d mutants" % len(mutants), file=sys.stderr)
        return 0

    done = read_results(args.results)
    if args.summary:
        return summary(done, mutants)
    if args.recheck:
        todo = [m for m in mutants if key_of(m) in done and done[key_of(m)][5] in args.recheck.split(",")]
    else:
        todo = [m for m in mutants if key_of(m) not in done]
    print("%d mutants, %d to run" % (len(mutants), len(todo)), flush=True)
    if not todo:
        return 0

    env = dict(os.environ, CCACHE_BASEDIR="/work", CCACHE_NOHASHDIR="1")
    if shutil.which("ccache"):
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = "ccache"
    cpus = args.cpus.split(",")
    os.makedirs(WORK, exist_ok=True)
    cover = None if args.full else load_coverage_map([ENGINE_TESTS] + REGRESSION + OTHER_TESTS, cpus, env)
    write_header = not os.path.exists(args.results)
    with open(args.results, "a") as out:
        if write_header:
            out.write("\t".join(RESULT_FIELDS) + "\n")
        rest = []
        for m in todo:
            m["chosen"] = selection(cover, m)
            if m["chosen"] == {}:
                out.write(result_row(m, "not-reached", "", 0))
            else:
                rest.append(m)
    print("%d on lines that no test executes; %d to build" % (len(todo) - len(rest), len(rest)), flush=True)
    todo = rest
    if not todo:
        return 0
    jobs, results = multiprocessing.Queue(), multiprocessing.Queue()
    for m in todo:
        jobs.put(m)
    workers = []
    other = None
    for i in range(args.workers):
        if other is None:
            # The first worker's tree is configured first, to list the tests.
            w = Worker(0, args.cpus, env)
            sync_sources(w.src)
            configure(w.src, w.build, [], env)
            other = OTHER_TESTS
            # Built once with all the cores: the other workers' builds then
            # find their objects in the compiler cache.
            w.prepare(other, len(cpus))
        jobs.put(None)
        share = ",".join(cpus[i::args.workers]) or cpus[i % len(cpus)]
        p = multiprocessing.Process(target=worker_main, args=(i, share, env, other, args.timeout, jobs, results))
        p.start()
        workers.append(p)

    # Stopped by a signal: the workers restore their files and stop.
    def interrupt(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)
    running = len(workers)
    with open(args.results, "a") as out:
        try:
            while running:
                item = results.get()
                if item is None:
                    running -= 1
                    continue
                m, verdict, killer, seconds = item
                out.write(result_row(m, verdict, killer, seconds))
                out.flush()
                print("%s:%d:%d %s -> %s: %s %s (%.0fs)" % (m["file"], m["line"], m["col"], m["original"],
                                                           m["mutant"], verdict, killer, seconds), flush=True)
        except KeyboardInterrupt:
            pass
        finally:
            for p in workers:
                if p.is_alive():
                    p.terminate()
            for p in workers:
                p.join()
            jobs.cancel_join_thread()
    return 0


if __name__ == "__main__":
    sys.exit(main())
