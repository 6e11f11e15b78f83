#!/usr/bin/env python3
"""Mutation run over the balancing engine's sources.

Each mutant changes one comparison operator (< <= > >= == !=) or one numeric
constant in one source file, is rebuilt incrementally and faces the test
programs, and gets a verdict: killed, survived, no-compile or timeout. The
verdicts go to a TSV file (file, line, column, original, mutant, verdict,
killing test, seconds); a run that is stopped resumes where it was.

Usage:
  scripts/mutation-run.py [options] [FILE.cpp ...]
    FILE         sources under zyn/wyx/algo/engine (default: every *.cpp, the
                 move decision's files first)
    --workers N  mutants built and tested at once (default 1); each worker
                 has a copy of the sources and a build tree of its own under
                 build-mutants/, so the work tree is never edited (a tree
                 costs a full build)
    --cpus LIST  the cores the run is pinned to (default 5,6,7); a worker's
                 test programs run one shard per core
    --results F  the TSV file (default build-mutants/results.tsv; the
                 verdicts of the last run are kept in scripts/mutation-results.tsv)
    --recheck V  run the mutants whose recorded verdict is V again (with the
                 tests as they are now) and record the new verdicts
    --list       print the mutants and exit, without building anything
    --summary    print the verdicts recorded, by file, and the survivors with
                 the reason scripts/mutation-notes.tsv gives for each (file,
                 line, column, original, mutant, reason: why no input can
                 tell the mutant from the original)
    --only F:L:C run only the mutants at that place (several allowed)

Skipped on purpose: comments, string and character literals, preprocessor
lines, the arguments of QOR_LOG (log text and its values), the arguments of
reserve() and std::array sizes and other template arguments, the sizes in
array declarations, static_assert, and the '<' and '>' of templates (only
operators with a space on each side are taken, as the sources write them).
"""

import argparse
import filecmp
import multiprocessing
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
    result = []
    for pos, original, mutant in found:
        line, col = place(pos)
        result.append({"file": rel, "pos": pos, "line": line, "col": col, "original": original, "mutant": mutant})
    return result


def key_of(m):
    return (m["file"], str(m["line"]), str(m["col"]), m["original"], m["mutant"])


def read_results(path):
    done = {}
    if os.path.exists(path):
        for row in open(path):
            fields = row.rstrip("\n").split("\t")
            if len(fields) >= 6 and fields[0] != "file":
                done[tuple(fields[:5])] = fields
    return done


# --- a worker: its own copy of the sources and its own build tree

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

    def ninja(self, targets, jobs=None):
        jobs = jobs or len(self.cpus.split(","))
        return subprocess.run(["taskset", "-c", self.cpus, "ninja", "-C", self.build, "-j%d" % jobs] + targets,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env).returncode == 0

    def prepare(self, other_tests, jobs=None):
        sync_sources(self.src)
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            subprocess.run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                            "-DCMAKE_CXX_COMPILER=" + shutil.which("g++"), "-DQOR_WERROR=ON",
                            "-DQOR_LINE_TABLES_ONLY=ON"], check=True, stdout=subprocess.DEVNULL, env=self.env)
        if not self.ninja(self.targets(other_tests), jobs):
            raise RuntimeError("the unmutated tree of %s does not build" % self.src)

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

    def test(self, mutant, other_tests, timeout):
        """(verdict, killing test) of the mutant as it is built now."""
        if not self.ninja(["engine_tests"]):
            return "no-compile", ""
        # The tests that killed the most mutants of this worker first, then
        # the component's own suites, then the whole program.
        suite = os.path.basename(mutant["file"]).replace(".cpp", "")
        likely = sorted(self.killers, key=lambda t: -self.killers[t])[:40]
        filters = [":".join(likely)] if likely else []
        filters.append(suite + "*:*" + suite[3:] + "*")
        filters.append("*")
        for f in filters:
            status, out = self.program(ENGINE_TESTS, ["--gtest_fail_fast", "--gtest_brief=1", "--gtest_filter=" + f],
                                       timeout)
            if status is None:
                return "timeout", failed_test(out)
            if status != 0:
                return "killed", failed_test(out)
        if not self.ninja(self.targets(other_tests)):
            return "no-compile", ""
        for rel in REGRESSION + other_tests:
            status, out = self.program(rel, ["--gtest_fail_fast", "--gtest_brief=1"], timeout * 5)
            if status is None:
                return "timeout", os.path.basename(rel) + ":" + failed_test(out)
            if status != 0:
                return "killed", os.path.basename(rel) + ":" + failed_test(out)
        return "survived", ""

    def evaluate(self, mutant, other_tests, timeout):
        path = os.path.join(self.src, mutant["file"])
        original = open(path).read()
        pos, old, new = mutant["pos"], mutant["original"], mutant["mutant"]
        assert original[pos:pos + len(old)] == old, (mutant, original[pos:pos + len(old)])
        start = time.time()
        try:
            with open(path, "w") as f:
                f.write(original[:pos] + new + original[pos + len(old):])
            verdict, killer = self.test(mutant, other_tests, timeout)
        finally:
            with open(path, "w") as f:
                f.write(original)
        if verdict == "killed" and ":" not in killer:
            name = killer.replace(" (crash)", "")
            self.killers[name] = self.killers.get(name, 0) + 1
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
            verdict, killer, seconds = worker.evaluate(mutant, other_tests, timeout)
            results.put((mutant, verdict, killer, seconds))
    finally:
        # Back to the unmutated build.
        worker.ninja(["engine_tests"])
        results.put(None)


# The other test programs that link the engine, run last.
OTHER_TESTS = ["tests/sim/sim_tests", "tests/tools/tools_qorReplay", "tests/tools/tools_qorlabReplay"]


def summary(done):
    verdicts = ["killed", "survived", "no-compile", "timeout"]
    table, seconds = {}, {}
    for fields in done.values():
        counts = table.setdefault(fields[0], dict.fromkeys(verdicts, 0))
        counts[fields[5]] = counts.get(fields[5], 0) + 1
        if len(fields) > 7 and fields[7]:
            seconds.setdefault(fields[0], []).append(float(fields[7]))
    print("file\tmutants\t" + "\t".join(verdicts) + "\tmean s")
    for f, counts in table.items():
        times = seconds.get(f, [0.0])
        print("%s\t%d\t%s\t%.0f" % (os.path.basename(f), sum(counts.values()),
                                     "\t".join(str(counts[v]) for v in verdicts), sum(times) / len(times)))
    notes = {}
    notes_path = os.path.join(ROOT, "scripts", "mutation-notes.tsv")
    if os.path.exists(notes_path):
        for row in open(notes_path):
            fields = row.rstrip("\n").split("\t")
            if len(fields) >= 6 and not row.startswith("#"):
                notes[tuple(fields[:5])] = fields[5]
    for fields in done.values():
        if fields[5] == "survived":
            print("survived\t" + "\t".join(fields[:5]) + "\t" + notes.get(tuple(fields[:5]), "(no reason noted)"))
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
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds for one run of engine_tests")
    args = parser.parse_args()

    files = args.files or sorted(os.listdir(os.path.join(ROOT, ENGINE)))
    files = [os.path.basename(f) for f in files if f.endswith(".cpp")]
    files.sort(key=lambda f: (PRIORITY.index(f) if f in PRIORITY else len(PRIORITY), f))
    mutants = []
    for f in files:
        mutants += mutants_of(os.path.join(ROOT, ENGINE, f))
    if args.only:
        wanted = set(tuple(o.split(":")) for o in args.only)
        mutants = [m for m in mutants if (os.path.basename(m["file"]), str(m["line"]), str(m["col"])) in wanted]
    if args.list:
        for m in mutants:
            print("%s:%d:%d\t%s\t%s" % (m["file"], m["line"], m["col"], m["original"], m["mutant"]))
        print("%d mutants" % len(mutants), file=sys.stderr)
        return 0

    done = read_results(args.results)
    if args.summary:
        return summary(done)
    if args.recheck:
        todo = [m for m in mutants if key_of(m) in done and done[key_of(m)][5] == args.recheck]
    else:
        todo = [m for m in mutants if key_of(m) not in done]
    print("%d mutants, %d to run" % (len(mutants), len(todo)), flush=True)
    if not todo:
        return 0

    env = dict(os.environ, CCACHE_BASEDIR="/work", CCACHE_NOHASHDIR="1", CMAKE_CXX_COMPILER_LAUNCHER="ccache")
    cpus = args.cpus.split(",")
    base = os.path.join(WORK, "w0", "src", "build")
    os.makedirs(WORK, exist_ok=True)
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
            if not os.path.exists(os.path.join(w.build, "build.ninja")):
                subprocess.run(["cmake", "-S", w.src, "-B", w.build, "-G", "Ninja",
                                "-DCMAKE_CXX_COMPILER=" + shutil.which("g++"), "-DQOR_WERROR=ON",
                                "-DQOR_LINE_TABLES_ONLY=ON"], check=True, stdout=subprocess.DEVNULL, env=env)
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
    write_header = not os.path.exists(args.results)
    running = len(workers)
    with open(args.results, "a") as out:
        if write_header:
            out.write("file\tline\tcolumn\toriginal\tmutant\tverdict\tkilling test\tseconds\n")
        try:
            while running:
                item = results.get()
                if item is None:
                    running -= 1
                    continue
                m, verdict, killer, seconds = item
                out.write("\t".join(list(key_of(m)) + [verdict, killer, "%.0f" % seconds]) + "\n")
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
