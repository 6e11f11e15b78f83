#!/usr/bin/env python3
"""Asks qorexamine about VMs of generated clusters, applies each answer to
the input files, runs the cluster again and checks the promise.

    tests/regression/examine-answers.py --qorlab PATH --qorexamine PATH
        --work DIR [--vms N] [--mode TIMES:OPTIONS]... [--ask QUESTION]...
        [--jobs N] [--keep] CLUSTER...

A CLUSTER is a SEED, whose folder generate-cluster.py writes (3 passes),
or DIR:SEED, a folder of input files (copied); either runs with qorlab
-n 3 -r SEED. On the last pass's first proposeResActions dump, qorexamine
is asked, for the first N VMs of its summary (2 by default), for twice the
VM's entitlement of CPU and of memory, dynamic and static with every change
allowed and with -d lh, for four times it with -d s and with -d c (where
a size step may pass what a host holds, and capacity may have to raise the
MHz per CPU of the hosts the VM may run on, wherever the run again places
it), and for 0, dynamic and static; each --mode asks instead for TIMES the
entitlement with OPTIONS (TIMES 0: a target of 0). Each --ask is one
question more, "CLUSTER [last] OPTIONS" (-v, -c or -m and the rest as
qorexamine takes them), on the cluster's first proposeResActions dump of
that pass or, with "last", on the one with the highest number; a cluster
named only there is asked only its --ask questions. Each change line of an
answer is made in a copy of the folder as a user makes it: a setting of
a pool or VM when the question is asked, by a resPoolEdit or vmedit event
of rules.txt at pass 2, the pass before the dump's, whose events act
before every call of the dump's pass (those of the dump's own pass may act
after its first calls; the passes before run as in the folder); a size,
which only simvms.txt sets, from the start, the VM then starting on the
host it ran on in the dump; capacity in simhosts.txt, as MHz per CPU or
memory. qorlab runs the
copy with the same passes and seed, and qorexamine is asked again, every
change forbidden, on the same call's dump. The checks:

- applied: each change line names a VM, pool or host of the input files
  and changes its setting, and qorlab refuses nothing in the copy that it
  did not refuse in the folder (a record of resources.txt whose limit is
  below its reservation, for one);
- promise: what qorexamine then says the VM gets is what the answer promised
  ("is entitled to" or "reaches only"), or what was asked where that is
  less, less 1 % at most (the demand of the run again is measured anew, and
  a dynamic figure beyond what was asked follows it);
- pool: in no call of the dump's pass (pass 3) of the copy's run, after
  the last resPoolEdit event of the folder there, does a pool reserve less
  than its children do (qorlab's
  "CheckAndFix: group min exceeded" of a pool that does not draw on its
  parent), or limit less than they reserve ("children min exceeds max"),
  by more than in the same call of the folder's run, and the engine
  repairs no pool there (RepairRedGroup) that it does not repair in the
  folder's; a call whose dump holds other VMs than the folder's (a VM
  powered on in one run only) is not compared. The calls before the
  dump's pass are no answer's doing: a user who asks at the dump changes
  nothing before it, while the copy makes the changes a pass early and a
  size from the start (a VM that tries to power on in pass 2, and that
  the engine refuses in both runs, would meet pools the answer changed
  before it was given);
- unneeded: a raise of a pool that is not above the VM is needed: made
  without it, the other changes do not give the VM what was promised, or
  leave a pool shorter (as the pool check counts it) than with it;
- alone: where the answer says "reaches only", no allowed change made alone
  gives the VM more (by 1 % and 1 MHz or MB) without a repair or refusal the
  folder's run did not have. The changes tried alone, each in a copy of its
  own: the VM's limit and that of each pool above it unlimited (limits
  allowed), the VM's shares and those of each pool above it at 1000000
  (shares allowed), its reservation at what was asked, or at its limit or
  size where that is less (reservations allowed), each sibling's reservation
  at 0 (others' reservations allowed), and half as much again of every
  host's MHz per CPU or memory (capacity allowed, and not with -f: the fair
  searches add no capacity); for an answer its size or limit holds below,
  only CPU capacity, the one change that lifts what they let it use. A
  change whose run has a VM on another host, or a VM more or less, in the
  dump than the folder's run (capacity, made from the start, or a setting
  made a pass before the dump's, may run the cluster another way) is not
  compared: the figures would be those of two clusters;
- zero: a target of 0 is answered with the engine's figure: asked again
  for what the answer told, every change forbidden, the engine gives the
  VM that much (less 1 % and 1 MHz or MB at most), unless its size holds
  it below (its vCPUs on its host's cores give less than the engine counts
  at the cluster's fastest).

A question about a VM that is not powered on in the dump (migrating, for
one), or whose VM is not in the copy's dump of that pass (the events of
rules.txt placed or removed it at another time), or a fair search refused
as too large for the pool tree, is told and not checked.
Each failure is printed as "CLUSTER: <question>: <check>: <what>" (CLUSTER
"seed S", or the folder's name and its seed); the status is 1 when any
check failed, or when no question could be checked.

qorlab and qorexamine run once for each distinct input: a copy whose input
files are those of a run before (an answer without a change, the same
change tried alone for two questions) takes that run's output and dump,
and a question asked again of the same dump that answer. --jobs runs that
many questions side by side; the report keeps the order of the questions.
The copies are removed at the end unless --keep is given.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import math
import os
import re
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "generate-cluster.py")
PASSES = 3
# The dumps asked of are of the last pass, PASSES as rules.txt and qorlab's
# headers count passes (from 1; pass 0, the settings-only pass before them,
# runs no event), each 300 s after the one before. An answer's settings are
# made by events of the pass before (EDIT_PASS): the events of the dump's
# own pass may act after its first calls, those of the pass before act
# before every call of the dump's pass.
DUMP_PASS = PASSES
EDIT_PASS = DUMP_PASS - 1
DUMP_TIME = (DUMP_PASS - 1) * 300000
DUMP = os.path.join("dumps", "cluster", "%010d-proposeResActions.dump" % DUMP_TIME)
# The proposeResActions dumps of the dump's pass: the first has no number,
# the second -2, and so on.
PASS_DUMP = re.compile(r"^%010d-(?:(\d+)-)?proposeResActions\.dump$" % DUMP_TIME)
CHANGE = re.compile(r"\[Qor\] (Increase|Decrease) (?:(VM|pool|host) (\S+)|cluster) (cpu|mem) "
                    r"(size|limit|shares|reservation|capacity) by \S+[^,\n]*, from (\S+) to (\S+)$")
ANSWER = re.compile(r"\[Qor\] Answer: VM (\S+) (?:is entitled to|reaches only) (\d+) ")
REFUSED = re.compile(r"^.*(?:skipping|below its reservation).*$", re.M)
# What the engine's calls repair or refuse: a setting it scales or drops, a
# pool it raises, a reservation a host cannot admit.
REPAIRED = re.compile(r"^(?:(?:RepairRedGroup|CheckCapacity|ScaleChildrenReservations).*"
                      r"|.*(?:admission violated|QorFault).*)$", re.M)
# How qorlab tells a pool that holds less than its children reserve (one
# that does not draw on its parent), or limits less, and the pool it
# repairs; each call's lines follow the line of its dump, each pass's calls
# its header.
POOL_SHORT = re.compile(r"^CheckAndFix: group min exceeded, group (\S+) rsc (\w+), capacity (-?\d+) \(nonexp\), "
                        r"children using (-?\d+)$")
POOL_OVER = re.compile(r"^CheckAndFix: group children min exceeds max, group (\S+) rsc (\w+), max (-?\d+), "
                       r"using (-?\d+)$")
POOL_REPAIR = re.compile(r"^RepairRedGroup: (?:increase group (?:min|max), )?group ([^,\s]+), rsc (\w+)")
CALL = re.compile(r"^Qordump written: (\S+)$")
VM_OBJECT = re.compile(r"^QorObject\t(\d+)\tVirtualMachine:\S+\t(\S+)$", re.M)
PASS = re.compile(r"^\*+ pass (\d+) \(time")
# The lines of a run that pool_figures reads.
POOL_LINES = re.compile(r"^(?:\*+ pass |EVENT: resPoolEdit|Qordump written: |CheckAndFix: |RepairRedGroup: ).*$", re.M)
UNITS = {"cpu": "MHz", "mem": "MB"}
LETTERS = "lshroct"


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


def refusals(out):
    """The input records qorlab refuses; an event it cannot carry out where
    the run has taken the cluster (a VM whose host is down) is no refusal
    of the changes made."""
    return sorted(set(line for line in REFUSED.findall(out) if "EVENT:" not in line))


def summary(examine, dump):
    """(id, name, rsc) -> dynamic entitlement, and VM name -> the name of
    its host, from qorexamine's summary."""
    out = run([examine, dump], os.path.dirname(dump)).stdout
    text = open(dump).read()
    names = dict(re.findall(r"^QorObject\t(\d+)\tVirtualMachine:\S+\t(\S+)$", text, re.M))
    host_names = dict(re.findall(r"^QorObject\t(\d+)\tHostSystem:\S+\t(\S+)$", text, re.M))
    ents, hosts, rsc = {}, {}, None
    for line in out.splitlines():
        if "\tCpuSz" in line or "\tMemSz" in line:
            rsc = "cpu" if "\tCpuSz" in line else "mem"
            continue
        fields = line.replace("[Qor] ", "").split("\t")
        if rsc and len(fields) >= 12 and fields[-2].isdigit() and fields[-2] in names:
            ents[(int(fields[-2]), names[fields[-2]], rsc)] = int(fields[-4])
            if fields[-1] in host_names:
                hosts[names[fields[-2]]] = host_names[fields[-1]]
    return ents, hosts


def edit_words(folder, name, change):
    """Rewrites each record of the folder's input file `name` for which
    change(words) changes its words in place and says so."""
    path = os.path.join(folder, name)
    with open(path) as f:
        rows = f.read().split("\n")
    for i, row in enumerate(rows):
        words = row.split()
        if words and not words[0].startswith("#") and change(words):
            rows[i] = " ".join(words)
    with open(path, "w") as f:
        f.write("\n".join(rows))


def set_setting(folder, kind, name, col, value):
    """A setting of a VM ("vm") or pool ("group"), col as in its record of
    resources.txt, changed as a user changes it when the question is asked:
    by an event of rules.txt at the pass before the dump's (EDIT_PASS),
    which acts before every call of the dump's pass. The earlier passes run
    as in the folder, so the cluster
    the answer was given on is the one the change is made to. A pool's by a
    resPoolEdit, which changes only what it sets; a VM's by a vmedit, which
    sets all six numbers from the defaults: the others are the VM's record
    as resources.txt and the vmedits before made it (a vmedit leaves its
    reservations expandable, which no engine call reads of a VM). Made from
    the start instead, a VM's setting would run the earlier passes another
    way: the memory overheads of the VMs, which grow with the time since
    their last change, would not be those the answer was given on (its
    host counting a VM's overhead as it was, a pool raised for the
    overhead the VM reserves is short of it)."""
    rows = [row.split() for row in open(os.path.join(folder, "resources.txt"))]
    record = next((w for w in rows if len(w) >= 10 and w[0] == kind and w[1] == name), None)
    events = [row.split() for row in open(os.path.join(folder, "rules.txt"))]
    if kind == "vm":
        numbers = list(record[3:9]) if record else ["-1"] * 6
        # The last vmedit of the VM up to the pass of the change, in the
        # order they act (a pass's in the order of their lines).
        for words in sorted((w for w in events if len(w) == 9 and w[0] == "vmedit" and w[1] == name and
                             w[2].isdigit() and int(w[2]) <= EDIT_PASS), key=lambda w: int(w[2])):
            numbers = list(words[3:9])
        numbers[col - 3] = value
        event = ["vmedit", name, str(EDIT_PASS)] + numbers

        def later(words):
            # A vmedit of the dump's pass would set it again.
            if (len(words) == 9 and words[0] == "vmedit" and words[1] == name and words[2].isdigit() and
                    EDIT_PASS < int(words[2]) <= DUMP_PASS):
                words[col] = value
                return True
            return False
        edit_words(folder, "rules.txt", later)
    else:
        parent = record[2] if record else next(
            (w[3] for w in events if len(w) == 10 and w[0] == "resPoolAdd" and w[1] == name), None)
        if parent is None:
            return
        numbers = ["-1"] * 6
        numbers[col - 3] = value
        event = ["resPoolEdit", name, str(EDIT_PASS), parent] + numbers
    with open(os.path.join(folder, "rules.txt"), "a") as f:
        f.write("\n" + " ".join(event) + "\n")


def apply_changes(folder, vm, lines, dump_host=None):
    """Makes each change line in the folder's input files. A size can only
    be set from the start of the run: the VM then starts on dump_host, the
    host it ran on in the dump, whose cores the answer counted its vCPUs at
    (a user grows a VM where it runs), where that host runs VMs from the
    start."""
    def host_of(name):
        # The first of the VM's words that names a host: a record may end
        # with the distributions of a second phase after its host set.
        hosts = set(row.split()[0] for row in open(os.path.join(folder, "simhosts.txt"))
                    if row.split() and not row.startswith("#"))
        for row in open(os.path.join(folder, "simvms.txt")):
            words = row.split()
            if words and words[0] == name:
                return next((w for w in words[1:] if w in hosts), None)
        return None

    def steady(name):
        """Whether a host runs VMs from the start of the run to the dump: on
        in simhosts.txt (state 1, or none given) and left alone by the
        events before the dump."""
        for row in open(os.path.join(folder, "simhosts.txt")):
            words = row.split()
            if words and words[0] == name and len(words) > 10 and words[10] != "1":
                return False
        for row in open(os.path.join(folder, "rules.txt")):
            words = row.split()
            if (len(words) >= 3 and words[0] in ("hostdie", "hostcrash", "hostStateChange") and
                    words[1] == name and words[2].isdigit() and int(words[2]) <= EDIT_PASS):
                return False
        return True

    host = host_of(vm)
    if dump_host and not steady(dump_host):
        dump_host = None
    for line in lines:
        m = CHANGE.match(line)
        if not m:
            continue
        _, kind, name, rsc, setting, before, after = m.groups()
        if setting == "size":
            col = 1 if rsc == "cpu" else 2

            def size(words, name=name, col=col, after=after):
                if words[0] != name:
                    return False
                words[col] = after
                if dump_host and name == vm and host in words:
                    words[words.index(host)] = dump_host
                return True
            edit_words(folder, "simvms.txt", size)
        elif setting == "capacity":
            # A host's CPU capacity is its MHz per CPU times its CPUs; for
            # the cluster, any host may take it: the VM's.
            target = name if kind == "host" else host
            added = int(after) - int(before)

            def capacity(words, target=target, added=added, rsc=rsc, after=after, kind=kind):
                if words[0] != target:
                    return False
                total = (int(words[1]) * int(words[3]) if rsc == "cpu" else int(words[2]))
                new = int(after) if kind == "host" else total + added
                if rsc == "cpu":
                    words[1] = str(max(int(words[1]), math.ceil(new / int(words[3]))))
                else:
                    words[2] = str(new)
                return True
            edit_words(folder, "simhosts.txt", capacity)
        else:
            col = {"shares": 3, "reservation": 4, "limit": 5}[setting] + (0 if rsc == "cpu" else 3)
            set_setting(folder, "vm" if kind == "VM" else "group", name, col, after)


def unappliable(folder, lines):
    """The change lines of an answer that no user can make: a setting of a
    VM or pool that no input file names (a spare VM the engine adds, for
    one), or a change that ends where it starts."""
    names = set()
    for name in ("resources.txt", "simvms.txt", "rules.txt", "simhosts.txt"):
        for row in open(os.path.join(folder, name)):
            names.update(row.split()[:2])
    wrong = []
    for line in lines:
        m = CHANGE.match(line)
        if m and ((m.group(3) is not None and m.group(3) not in names) or m.group(6) == m.group(7)):
            wrong.append(line)
    return wrong


def repairs(out):
    """The repair and fault lines of a run, each with how often the run
    logs it (a pass that repairs what another repairs too is a repair
    more), their figures left out but the share of its children's
    reservations a pool keeps when the engine scales them down: a
    reservation raised where the cluster lacks room for it is scaled
    away, and only that figure tells."""
    return collections.Counter(line if line.startswith("ScaleChildrenReservations") else re.sub(r"-?\d+", "N", line)
                               for line in REPAIRED.findall(out))


def single_changes(folder, name, rsc, asked, forbidden):
    """(label, function editing a folder) for each change tried alone."""
    rows = [line.split() for line in open(os.path.join(folder, "resources.txt"))]
    nodes = dict(((w[0], w[1]), w) for w in rows if len(w) >= 10 and w[0] in ("vm", "group"))
    base = 0 if rsc == "cpu" else 3
    chain, node = [], nodes.get(("vm", name))
    while node is not None:
        chain.append(node)
        node = nodes.get(("group", node[2]))
    if not chain:
        return []
    vm = chain[0]
    changes = []

    def setting(kind, node_name, col, value):
        return lambda copy: set_setting(copy, kind, node_name, col, value)

    for node in chain:
        label = "%s %s %s" % ("VM" if node[0] == "vm" else "pool", node[1], rsc)
        if "l" not in forbidden and node[5 + base] != "unlimited":
            changes.append((label + " limit unlimited", setting(node[0], node[1], 5 + base, "unlimited")))
        if "h" not in forbidden:
            changes.append((label + " shares 1000000", setting(node[0], node[1], 3 + base, "1000000")))
    if "r" not in forbidden:
        size = [w for w in (line.split() for line in open(os.path.join(folder, "simvms.txt")))
                if w and w[0] == name]
        most = asked
        if vm[5 + base] != "unlimited":
            most = min(most, int(vm[5 + base]))
        if rsc == "mem" and size:
            most = min(most, int(size[0][2]))
        if most > int(vm[4 + base]):
            changes.append(("VM %s %s reservation %d" % (name, rsc, most), setting("vm", name, 4 + base, str(most))))
    if "o" not in forbidden:
        for sibling in rows:
            if (len(sibling) >= 10 and sibling[0] in ("vm", "group") and sibling[2] == vm[2] and
                    sibling[1] != name and sibling[4 + base] != "0"):
                changes.append(("%s %s %s reservation 0" % (sibling[0], sibling[1], rsc),
                                setting(sibling[0], sibling[1], 4 + base, "0")))
    if "c" not in forbidden:
        def capacity(copy):
            col = 1 if rsc == "cpu" else 2

            def more(words):
                words[col] = str(int(words[col]) * 3 // 2)
                return True
            edit_words(copy, "simhosts.txt", more)
        changes.append(("every host's %s capacity half as much again" % rsc, capacity))
    return changes


def input_key(folder, seed):
    """What a qorlab run of the folder depends on: its input files and the
    seed."""
    digest = hashlib.sha256(str(seed).encode())
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name != "qoroutput.txt" and os.path.isfile(path):
            digest.update(name.encode() + b"\0")
            with open(path, "rb") as f:
                digest.update(f.read() + b"\0")
    return digest.hexdigest()


def copy_inputs(folder, copy):
    """A fresh copy of the folder's input files, writable whatever the
    source's modes."""
    shutil.rmtree(copy, ignore_errors=True)
    os.makedirs(copy)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name != "qoroutput.txt" and os.path.isfile(path):
            shutil.copyfile(path, os.path.join(copy, name))


class Run:
    """A qorlab run: its output and the folder that holds its dumps."""

    def __init__(self, key, folder, done):
        self.key = key
        self.folder = folder
        self.out = done.stdout
        self.err = done.stderr
        self._refused = self._repaired = self._pools = None
        cluster = os.path.join(folder, "dumps", "cluster")
        numbered = []
        for name in os.listdir(cluster) if os.path.isdir(cluster) else []:
            m = PASS_DUMP.match(name)
            if m:
                numbered.append((int(m.group(1) or 1), name))
        self.dumps = [name for _, name in sorted(numbered)]
        # The VMs each call's dump holds, for the calls whose pools are
        # compared: where the run again holds others, it ran the cluster
        # another way, and that call's pools are not compared.
        self.vms = {}
        for name in self.pools()[2]:
            if os.path.isfile(os.path.join(cluster, name)):
                with open(os.path.join(cluster, name)) as f:
                    self.vms[name] = frozenset(n for _, n in VM_OBJECT.findall(f.read()))

    def refused(self):
        """The input records the run refuses (refusals), read once."""
        if self._refused is None:
            self._refused = refusals(self.out + self.err)
        return self._refused

    def repaired(self):
        """The run's repair and fault lines (repairs), read once."""
        if self._repaired is None:
            self._repaired = repairs(self.out)
        return self._repaired

    def pools(self):
        """The run's pool figures (pool_figures), read once."""
        if self._pools is None:
            self._pools = pool_figures(self.out)
        return self._pools

    def dump(self, call):
        """The first proposeResActions dump of the dump's pass, or with
        "last" the one with the highest number; None when there is none."""
        if not self.dumps:
            return None
        return os.path.join(self.folder, "dumps", "cluster", self.dumps[-1 if call == "last" else 0])


class Runner:
    """Runs qorlab and qorexamine, each once for each distinct input, from
    any number of threads."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.runs = {}
        self.answers = {}
        self.summaries = {}
        self.ids = {}

    def once(self, table, key, make):
        with self.lock:
            future = table.get(key)
            mine = future is None
            if mine:
                future = table[key] = concurrent.futures.Future()
        if mine:
            try:
                future.set_result(make())
            except BaseException as e:
                future.set_exception(e)
                raise
        return future.result()

    def lab(self, folder, seed, prune=True):
        """qorlab on the folder, or the run before of the same input files,
        the folder then removed. A copy keeps only the dumps asked of."""
        key = input_key(folder, seed)

        def make():
            done = Run(key, folder, run([self.args.qorlab, "-D", "dumps", "-n", str(PASSES), "-r", str(seed)],
                                        folder))
            cluster = os.path.join(folder, "dumps", "cluster")
            if prune and os.path.isdir(cluster):
                for name in os.listdir(cluster):
                    if not PASS_DUMP.match(name):
                        os.remove(os.path.join(cluster, name))
            return done
        done = self.once(self.runs, key, make)
        if done.folder != folder:
            shutil.rmtree(folder, ignore_errors=True)
        return done

    def ask(self, dump, options):
        """qorexamine's output on the dump with those options."""
        return self.once(self.answers, (dump, tuple(options)),
                         lambda: run([self.args.qorexamine, dump] + options, os.path.dirname(dump)))

    def summary(self, dump):
        return self.once(self.summaries, dump, lambda: summary(self.args.qorexamine, dump))

    def vm_ids(self, dump):
        """VM name -> its id in the dump."""
        def make():
            with open(dump) as f:
                return dict((n, i) for i, n in VM_OBJECT.findall(f.read()))
        return self.once(self.ids, dump, make)


def pool_figures(out):
    """How far short each pool is of what its children reserve, as qorlab
    tells it in each call of the dump's pass (after its last resPoolEdit
    event, if it has one; the calls before are none of the answer's doing,
    see the pool check):
    {(call, pool, rsc, setting): short}, with setting "reservation" or
    "limit"; the (call, pool, rsc) the engine repairs; and the calls, in
    the run's order. A pass's events come in its own time, between its
    calls."""
    short, repaired, calls = {}, set(), []
    call, counting = None, False
    for line in POOL_LINES.findall(out):
        m = PASS.match(line)
        if m:
            counting = int(m.group(1)) >= DUMP_PASS
            call = "pass %s" % m.group(1)
            continue
        if not counting:
            continue
        if line.startswith("EVENT: resPoolEdit"):
            short, repaired, calls = {}, set(), []
            continue
        m = CALL.match(line)
        if m:
            call = os.path.basename(m.group(1))
            calls.append(call)
            continue
        for pattern, setting in ((POOL_SHORT, "reservation"), (POOL_OVER, "limit")):
            m = pattern.match(line)
            if m:
                key = (call, m.group(1), m.group(2), setting)
                short[key] = max(short.get(key, 0), int(m.group(4)) - int(m.group(3)))
        m = POOL_REPAIR.match(line)
        if m:
            repaired.add((call, m.group(1), m.group(2)))
    return short, repaired, calls


def shorter_pools(first, again):
    """Where the run again leaves a pool shorter than the folder's run, in
    the calls whose dumps hold the same VMs in both (a VM powered on in one
    run only reserves in its pool there): one line for each pool, resource
    and setting, with the call where it falls furthest behind."""
    short0, repaired0, _ = first.pools()
    short1, repaired1, calls1 = again.pools()
    same = [call for call in calls1 if call in first.vms and first.vms[call] == again.vms.get(call)]
    shorter, repairs = collections.OrderedDict(), collections.OrderedDict()
    for call in same:
        for key in sorted(k for k in short1 if k[0] == call):
            more = short1[key] - short0.get(key, 0)
            if more > 0:
                worst = shorter.setdefault(key[1:], [0, 0, None])
                worst[0] += 1
                if more > worst[1]:
                    worst[1:] = [more, key]
        for key in sorted(k for k in repaired1 - repaired0 if k[0] == call):
            repairs.setdefault(key[1:], []).append(call)
    found = []
    for (pool, rsc, setting), (calls, _, key) in shorter.items():
        found.append("pool %s's %s %s is %d %s below what its children reserve at %s, %d in the unchanged run "
                     "(shorter in %d of the %d calls compared)" %
                     (pool, rsc, setting, short1[key], UNITS.get(rsc, ""), key[0], short0.get(key, 0), calls,
                      len(same)))
    for (pool, rsc), calls in repairs.items():
        found.append("the engine repairs pool %s's %s at %s, which the unchanged run does not (in %d of the %d calls "
                     "compared)" % (pool, rsc, calls[0], len(calls), len(same)))
    return found


def pools_above(folder, name):
    """The pools above a VM, from resources.txt and the pools rules.txt
    adds."""
    parents = {}
    for row in open(os.path.join(folder, "resources.txt")):
        w = row.split()
        if len(w) >= 10 and w[0] in ("vm", "group"):
            parents[(w[0], w[1])] = w[2]
    for row in open(os.path.join(folder, "rules.txt")):
        w = row.split()
        if len(w) == 10 and w[0] == "resPoolAdd":
            parents.setdefault(("group", w[1]), w[3])
    above, node = [], parents.get(("vm", name))
    while node is not None and node not in above:
        above.append(node)
        node = parents.get(("group", node))
    return above


def answer_of(done):
    """(figure, line) of qorexamine's answer line; (-1, "") when none."""
    then = [m for m in (ANSWER.match(line) for line in done.stdout.splitlines()) if m]
    return (int(then[0].group(2)), then[0].string) if then else (-1, "")


def asked_again(runner, again, call, name, question, static):
    """What qorexamine says the VM gets in the run's dump, every change
    forbidden; None when the VM is not there powered on."""
    dump = again.dump(call)
    if dump is None:
        return None
    ids = runner.vm_ids(dump)
    if name not in ids:
        return None
    done = runner.ask(dump, ["-v", ids[name], question[2], question[3], "-d", LETTERS] + (["-s"] if static else []))
    if "expecting poweredOn state" in done.stdout:
        return None
    return answer_of(done)


class Question:
    """One question on a cluster and what its checks found."""

    def __init__(self, cluster, options, call):
        self.cluster = cluster
        self.options = options
        self.call = call
        self.vm = options[options.index("-v") + 1]
        self.rsc = "cpu" if "-c" in options else "mem"
        at = options.index("-c" if self.rsc == "cpu" else "-m")
        self.asked = int(options[at + 1])
        self.mode = [o for i, o in enumerate(options) if i not in (at, at + 1) and
                     i not in (options.index("-v"), options.index("-v") + 1)]
        self.told = "%s: %s" % (cluster.label, " ".join(options + (["(last dump)"] if call == "last" else [])))
        self.notes, self.failures = [], []
        self.checked = self.skipped = self.alone = self.elsewhere = 0

    def fail(self, check, what):
        self.failures.append("%s: %s: %s" % (self.told, check, what))

    def skip(self, why):
        self.notes.append("%s: not checked: %s" % (self.told, why))
        self.skipped += 1


def beaten_alone(runner, q, name, forbidden, reached, reason, placed):
    """The changes tried alone that give the VM more than a "reaches only"
    answer, with no repair or refusal the folder's run did not have. An
    answer held by the VM's size or limit is beaten only by a change that
    raises what they let it use (CPU capacity, the MHz per CPU its vCPUs
    run at): a memory overhead, part of that, grows with the time since the
    VM's last settings change, which differs from run to run, more memory
    on the hosts too. The other changes are not run for such an answer:
    its size and limit stay what they are, and hold it as they did."""
    cluster = q.cluster
    beaten = []
    q.alone += 1
    for number, (label, edit) in enumerate(single_changes(cluster.folder, name, q.rsc, q.asked, forbidden)):
        if "capacity" in label and "-f" in q.mode:
            continue  # the fair searches add no capacity, as the README says
        if "holds it below" in reason and ("capacity" not in label or q.rsc == "mem"):
            continue
        copy = os.path.join(cluster.runs, "q%d-alone-%d" % (q.number, number))
        copy_inputs(cluster.folder, copy)
        edit(copy)
        again = runner.lab(copy, cluster.seed)
        if set(again.refused()) - set(cluster.first.refused()) or again.repaired() - cluster.first.repaired():
            continue
        dump = again.dump(q.call)
        if dump is None or runner.summary(dump)[1] != placed:
            # Made before the dump's pass, the change ran the cluster another way:
            # its VMs stand elsewhere in the dump, and the figures compare
            # two clusters.
            q.elsewhere += 1
            continue
        got = asked_again(runner, again, q.call, name, ["-v", "", "-c" if q.rsc == "cpu" else "-m", str(q.asked)],
                          "-s" in q.mode)
        if got is None:
            continue
        gets = got[0]
        if gets > reached * 1.01 + 1:
            beaten.append("%s gives %d" % (label, gets))
    return beaten


def unneeded_raises(runner, q, name, lines, dump_host, want, applied_short):
    """The raises of a pool not above the VM without which the other
    changes still give the VM what was promised, and leave no pool shorter
    than they do with it."""
    cluster = q.cluster
    above = pools_above(cluster.folder, name)
    found = []
    for number, line in enumerate(lines):
        m = CHANGE.match(line)
        if not m or m.group(1) != "Increase" or m.group(2) != "pool" or m.group(3) in above:
            continue
        copy = os.path.join(cluster.runs, "q%d-without-%d" % (q.number, number))
        copy_inputs(cluster.folder, copy)
        apply_changes(copy, name, [other for other in lines if other is not line], dump_host)
        again = runner.lab(copy, cluster.seed)
        if set(again.refused()) - set(cluster.first.refused()):
            continue
        if set(shorter_pools(cluster.first, again)) - set(applied_short):
            continue
        got = asked_again(runner, again, q.call, name, q.options, "-s" in q.mode)
        if got is not None and got[0] >= min(want, q.asked) * 0.99:
            found.append("%s (without it the VM gets %d)" % (line.replace("[Qor] ", ""), got[0]))
    return found


def check_question(runner, q):
    cluster = q.cluster
    folder = cluster.folder
    dump = cluster.first.dump(q.call)
    ids = runner.vm_ids(dump)
    name = next((n for n, i in ids.items() if i == q.vm), None)
    answer = runner.ask(dump, q.options)
    lines = answer.stdout.splitlines()
    if "expecting poweredOn state" in answer.stdout:
        q.skip("%s is not powered on in the dump" % name)
        return
    promised = [ANSWER.match(line) for line in lines if ANSWER.match(line)]
    if answer.returncode == 255 and "search not run" in answer.stdout + answer.stderr and not promised:
        # A fair search too large for the pool tree: refused, with what
        # would run.
        q.skip("the search is refused")
        return
    if answer.returncode != 0 or len(promised) != 1 or name is None:
        q.fail("answer", "status %d, %d answer lines" % (answer.returncode, len(promised)))
        return
    want = int(promised[0].group(2))
    static = "-s" in q.mode
    if q.asked == 0:
        # Asked again for what it told, every change forbidden: a figure
        # above the engine's is then told as what the VM reaches.
        q.checked += 1
        gets, line = answer_of(runner.ask(dump, ["-v", q.vm, "-c" if q.rsc == "cpu" else "-m", str(max(want, 1)),
                                                 "-d", LETTERS] + (["-s"] if static else [])))
        # Where its size holds it below, the figure asked again is what its
        # vCPUs use on its host's cores, not the entitlement the engine
        # counts at the cluster's fastest.
        if want > gets * 1.01 + 1 and "its size holds it below" not in line:
            q.fail("zero", "told %d %s without a change, the engine gives %d (%s)" %
                   (want, UNITS[q.rsc], gets, line.replace("[Qor] ", "")))
        return
    wrong = unappliable(folder, lines)
    if wrong:
        q.fail("applied", "no change a user makes: %s" % wrong[0])
        return
    dump_hosts = runner.summary(dump)[1]
    copy = os.path.join(cluster.runs, "q%d-applied" % q.number)
    copy_inputs(folder, copy)
    apply_changes(copy, name, lines, dump_hosts.get(name))
    again = runner.lab(copy, cluster.seed)
    extra = [line for line in again.refused() if line not in set(cluster.first.refused())]
    if extra:
        q.fail("applied", extra[0])
        return
    short = shorter_pools(cluster.first, again)
    for what in short:
        q.fail("pool", what)
    got = asked_again(runner, again, q.call, name, q.options, static)
    if got is None:
        q.skip("%s is not powered on in the dump of the run again" % name)
        return
    gets = got[0]
    q.checked += 1
    if gets < min(want, q.asked) * 0.99:
        q.fail("promise", "%d promised, %d after the changes" % (want, gets))
    for what in unneeded_raises(runner, q, name, lines, dump_hosts.get(name), want, short):
        q.fail("unneeded", what)
    if "reaches only" in promised[0].group(0):
        forbidden = q.mode[q.mode.index("-d") + 1] if "-d" in q.mode else ""
        for beaten in beaten_alone(runner, q, name, forbidden, want, promised[0].string, dump_hosts):
            q.fail("alone", "reaches only %d, while %s" % (want, beaten))


class Cluster:
    """A folder of input files, the seed it runs with and its first run."""

    def __init__(self, spec, work):
        path, _, seed = spec.rpartition(":")
        self.spec = spec
        self.seed = int(seed)
        if path:
            self.source = os.path.abspath(path)
            base = os.path.basename(self.source.rstrip("/"))
            self.label = "%s (seed %d)" % (base, self.seed)
        else:
            self.source = None
            base = "seed-%d" % self.seed
            self.label = "seed %d" % self.seed
        self.folder = os.path.join(work, base)
        self.runs = self.folder + "-runs"
        self.first = None

    def prepare(self, runner):
        shutil.rmtree(self.runs, ignore_errors=True)
        os.makedirs(self.runs)
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.source:
            copy_inputs(self.source, self.folder)
        else:
            subprocess.run([sys.executable, GENERATOR, self.folder, str(self.seed), "--passes", str(PASSES)],
                           check=True)
        self.first = runner.lab(self.folder, self.seed, prune=False)


def default_questions(runner, cluster, args):
    dump = cluster.first.dump("first")
    ents = runner.summary(dump)[0]
    vms = sorted(set((vm, name) for vm, name, _ in ents))[:args.vms]
    questions = []
    for vm, name in vms:
        for rsc in ("cpu", "mem"):
            for times, mode in args.modes:
                asked = max(100, times * ents.get((vm, name, rsc), 0)) if times else 0
                questions.append(Question(cluster, ["-v", str(vm), "-c" if rsc == "cpu" else "-m", str(asked)] + mode,
                                          "first"))
    return questions


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qorlab", required=True)
    parser.add_argument("--qorexamine", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--vms", type=int, default=2)
    parser.add_argument("--mode", action="append", default=[],
                        help="TIMES:OPTIONS, a question for TIMES the entitlement with those options "
                             "(repeated; by default the questions above)")
    parser.add_argument("--ask", action="append", default=[],
                        help="CLUSTER [last] OPTIONS, one question more (repeated)")
    parser.add_argument("--jobs", type=int, default=1, help="questions asked side by side (default 1)")
    parser.add_argument("--keep", action="store_true", help="keep the copies the answers were made in")
    parser.add_argument("clusters", nargs="*", help="SEED or DIR:SEED")
    args = parser.parse_args()
    if not args.clusters and not args.ask:
        parser.error("no cluster and no question")
    args.qorlab = os.path.abspath(args.qorlab)
    args.qorexamine = os.path.abspath(args.qorexamine)
    args.work = os.path.abspath(args.work)
    args.modes = [(int(m.split(":", 1)[0]), m.split(":", 1)[1].split()) for m in args.mode] or \
        [(2, []), (2, ["-s"]), (2, ["-d", "lh"]), (4, ["-d", "s"]), (4, ["-d", "c"]), (0, []), (0, ["-s"])]
    os.makedirs(args.work, exist_ok=True)
    runner = Runner(args)
    clusters = collections.OrderedDict()
    rows = []
    for row in args.ask:
        words = row.split()
        call = "last" if len(words) > 1 and words[1] == "last" else "first"
        rows.append((words[0], call, words[2 if call == "last" else 1:]))
    for spec in list(args.clusters) + [spec for spec, _, _ in rows]:
        if spec not in clusters:
            clusters[spec] = Cluster(spec, args.work)
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        list(pool.map(lambda c: c.prepare(runner), clusters.values()))
        questions, failures = [], []
        for cluster in clusters.values():
            if cluster.first.dump("first") is None:
                failures.append("%s: run: no dump %s" % (cluster.label, DUMP))
        for spec in args.clusters:
            if clusters[spec].first.dump("first") is not None:
                questions += default_questions(runner, clusters[spec], args)
        for spec, call, options in rows:
            if clusters[spec].first.dump(call) is not None:
                questions.append(Question(clusters[spec], options, call))
        for number, q in enumerate(questions):
            q.number = number
        list(pool.map(lambda q: check_question(runner, q), questions))
    for q in questions:
        for line in q.notes:
            print(line)
    for q in questions:
        failures += q.failures
    for line in failures:
        print(line)
    checked = sum(q.checked for q in questions)
    print("%d questions checked (%d answers that reach only a part tried against each change alone, %d of "
          "those changes not compared: their runs placed the VMs otherwise), %d not checked, %d failed" %
          (checked, sum(q.alone for q in questions), sum(q.elsewhere for q in questions),
           sum(q.skipped for q in questions), len(failures)))
    if not args.keep:
        for cluster in clusters.values():
            shutil.rmtree(cluster.runs, ignore_errors=True)
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
