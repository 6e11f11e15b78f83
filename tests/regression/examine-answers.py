#!/usr/bin/env python3
"""Asks qorexamine about VMs of generated clusters, applies each answer to
the input files, runs the cluster again and checks the promise.

    tests/regression/examine-answers.py --qorlab PATH --qorexamine PATH
        --work DIR [--vms N] [--mode TIMES:OPTIONS]... SEED...

Each seed gets a folder from generate-cluster.py (3 passes), run with
qorlab -n 3 -r SEED. On the last pass's proposeResActions dump, qorexamine
is asked, for the first N VMs of its summary (2 by default), for twice the
VM's entitlement of CPU and of memory, dynamic and static with every change
allowed and with -d lh, and for four times it with -d s and with -d c (where
a size step may pass what a host holds, and capacity may have to raise the
MHz per CPU of the hosts the VM may run on, wherever the run again places
it); each --mode asks instead for TIMES the entitlement with OPTIONS. Each
change line of an answer is made in a copy of the folder as a user makes it:
a pool's setting when the question is asked, by a resPoolEdit event of
rules.txt at the dump's pass (the passes before run as in the folder); a
VM's setting in resources.txt and in the vmedit events before the dump
(a vmedit rebuilds all of a VM's settings); a size, which only simvms.txt
sets, from the start, the VM then starting on the host it ran on in the
dump; capacity in simhosts.txt, as MHz per CPU or memory. qorlab runs the
copy with the same passes and seed, and qorexamine is asked again, every
change forbidden, on the same pass's dump. The checks:

- applied: each change line names a VM, pool or host of the input files
  and changes its setting, and qorlab refuses nothing in the copy that it
  did not refuse in the folder (a record of resources.txt whose limit is
  below its reservation, for one);
- promise: what qorexamine then says the VM gets is what the answer promised
  ("is entitled to" or "reaches only"), or what was asked where that is
  less, less 1 % at most (the demand of the run again is measured anew, and
  a dynamic figure beyond what was asked follows it);
- alone: where the answer says "reaches only", no allowed change made alone
  gives the VM more (by 1 % and 1 MHz or MB) without a repair or refusal the
  folder's run did not have. The changes tried alone, each in a copy of its
  own: the VM's limit and that of each pool above it unlimited (limits
  allowed), the VM's shares and those of each pool above it at 1000000
  (shares allowed), its reservation at what was asked, or at its limit or
  size where that is less (reservations allowed), each sibling's reservation
  at 0 (others' reservations allowed), and half as much again of every
  host's MHz per CPU or memory (capacity allowed, and not with -f: the fair
  searches add no capacity). A change whose run has a VM on another host,
  or a VM more or less, in the dump than the folder's run (a VM's setting
  or capacity, made from the start, may run the cluster another way) is
  not compared: the figures would be those of two clusters.

A question about a VM that is not powered on in the dump (migrating, for
one), or whose VM is not in the copy's dump of that pass (the events of
rules.txt placed or removed it at another time), or a fair search refused
as too large for the pool tree, is told and not checked.
Each failure is printed as "seed S: <question>: <check>: <what>"; the status
is 1 when any check failed, or when no question could be checked.
"""
import argparse
import collections
import math
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "generate-cluster.py")
PASSES = 3
DUMP_PASS = PASSES - 1
DUMP = os.path.join("dumps", "cluster", "%010d-proposeResActions.dump" % (DUMP_PASS * 300000))
CHANGE = re.compile(r"\[Qor\] (Increase|Decrease) (?:(VM|pool|host) (\S+)|cluster) (cpu|mem) "
                    r"(size|limit|shares|reservation|capacity) by \S+[^,\n]*, from (\S+) to (\S+)$")
ANSWER = re.compile(r"\[Qor\] Answer: VM (\S+) (?:is entitled to|reaches only) (\d+) ")
REFUSED = re.compile(r"skipping|below its reservation")
# What the engine's calls repair or refuse: a setting it scales or drops, a
# pool it raises, a reservation a host cannot admit.
REPAIRED = re.compile(r"^(RepairRedGroup|CheckCapacity|ScaleChildrenReservations)|admission violated|QorFault")
LETTERS = "lshroct"


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)


def refusals(out):
    """The input records qorlab refuses; an event it cannot carry out where
    the run has taken the cluster (a VM whose host is down) is no refusal
    of the changes made."""
    return sorted(set(line for line in out.splitlines() if REFUSED.search(line) and "EVENT:" not in line))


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
    resources.txt, changed as a user changes it. A pool's by a resPoolEdit
    event of rules.txt at the dump's pass, which changes only what it sets
    and takes effect before that pass's proposal: the earlier passes run as
    in the folder, so the cluster the answer was given on is the one the
    change is made to. A vmedit, though, rebuilds a VM's settings from the
    defaults, its reservations expandable as no record of resources.txt
    makes them: a VM's setting is made in its record, from the start, and
    in each vmedit of it before the dump, which would otherwise set it
    again (a -1 there, its default)."""
    if kind == "vm":
        def change(words):
            if len(words) >= 10 and words[0] == "vm" and words[1] == name:
                words[col] = value
                return True
            return False
        edit_words(folder, "resources.txt", change)

        def event(words):
            if (len(words) == 9 and words[0] == "vmedit" and words[1] == name and words[2].isdigit() and
                    int(words[2]) <= DUMP_PASS):
                words[col] = value
                return True
            return False
        edit_words(folder, "rules.txt", event)
        return
    rows = [row.split() for row in open(os.path.join(folder, "resources.txt"))]
    record = next((w for w in rows if len(w) >= 10 and w[0] == kind and w[1] == name), None)
    events = [row.split() for row in open(os.path.join(folder, "rules.txt"))]
    parent = record[2] if record else next(
        (w[3] for w in events if len(w) == 10 and w[0] == "resPoolAdd" and w[1] == name), None)
    if parent is None:
        return
    numbers = ["-1"] * 6
    numbers[col - 3] = value
    with open(os.path.join(folder, "rules.txt"), "a") as f:
        f.write("\n" + " ".join(["resPoolEdit", name, str(DUMP_PASS), parent] + numbers) + "\n")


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
                    words[1] == name and words[2].isdigit() and int(words[2]) <= DUMP_PASS):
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
                               for line in out.splitlines() if REPAIRED.search(line))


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


def asked_again(args, copy, name, question, static):
    """What qorexamine says the VM gets in the copy's dump, every change
    forbidden; None when the VM is not there powered on."""
    ids = dict((n, i) for i, n in re.findall(r"^QorObject\t(\d+)\tVirtualMachine:\S+\t(\S+)$",
                                              open(os.path.join(copy, DUMP)).read(), re.M))
    if name not in ids:
        return None
    out = run([args.qorexamine, os.path.join(copy, DUMP), "-v", ids[name], question[2], question[3],
               "-d", LETTERS] + (["-s"] if static else []), copy).stdout
    if "expecting poweredOn state" in out:
        return None
    then = [m for m in (ANSWER.match(line) for line in out.splitlines()) if m]
    return (int(then[0].group(2)), then[0].string) if then else (-1, "")


def beaten_alone(args, folder, first, lab, name, rsc, asked, forbidden, mode, reached, reason, placed):
    """The changes tried alone that give the VM more than a "reaches only"
    answer, with no repair or refusal the folder's run did not have. An
    answer held by the VM's size or limit is beaten only by a change that
    raises what they let it use (CPU capacity, the MHz per CPU its vCPUs
    run at): a memory overhead, part of that, grows with the time since the
    VM's last settings change, which differs from run to run, more memory
    on the hosts too."""
    beaten = []
    args.alone += 1
    for label, edit in single_changes(folder, name, rsc, asked, forbidden):
        copy = folder + "-alone"
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(folder, copy, ignore=shutil.ignore_patterns("dumps", "qoroutput.txt"))
        edit(copy)
        again = run([args.qorlab] + lab, copy)
        if (set(refusals(again.stdout + again.stderr)) - set(refusals(first.stdout + first.stderr)) or
                repairs(again.stdout) - repairs(first.stdout)):
            continue
        if summary(args.qorexamine, os.path.join(copy, DUMP))[1] != placed:
            # Made from the start, the change ran the cluster another way:
            # its VMs stand elsewhere in the dump, and the figures compare
            # two clusters.
            args.elsewhere += 1
            continue
        got = asked_again(args, copy, name, ["-v", "", "-c" if rsc == "cpu" else "-m", str(asked)], "-s" in mode)
        if got is None:
            continue
        gets, line = got
        if "holds it below" in reason and (("holds it below" in line and "capacity" not in label) or
                                           ("capacity" in label and rsc == "mem")):
            continue
        if "-f" in mode and "capacity" in label:
            continue  # the fair searches add no capacity, as the README says
        if gets > reached * 1.01 + 1:
            beaten.append("%s gives %d" % (label, gets))
    return beaten


def run_seed(seed, args):
    failures, checked, skipped = [], 0, 0
    folder = os.path.join(args.work, "seed-%d" % seed)
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([sys.executable, GENERATOR, folder, str(seed), "--passes", str(PASSES)], check=True)
    lab = ["-D", "dumps", "-n", str(PASSES), "-r", str(seed)]
    first = run([args.qorlab] + lab, folder)
    dump = os.path.join(folder, DUMP)
    if not os.path.exists(dump):
        return ["seed %d: run: no dump %s" % (seed, DUMP)], 0, 0
    ents, dump_hosts = summary(args.qorexamine, dump)
    vms = sorted(set((vm, name) for vm, name, _ in ents))[:args.vms]
    for vm, name in vms:
        for rsc in ("cpu", "mem"):
            for times, mode in args.modes:
                asked = max(100, times * ents.get((vm, name, rsc), 0))
                question = ["-v", str(vm), "-c" if rsc == "cpu" else "-m", str(asked)] + mode
                told = "seed %d: %s" % (seed, " ".join(question))
                answer = run([args.qorexamine, dump] + question, folder)
                lines = answer.stdout.splitlines()
                if "expecting poweredOn state" in answer.stdout:
                    print("%s: not checked: %s is not powered on in the dump" % (told, name))
                    skipped += 1
                    continue
                promised = [ANSWER.match(line) for line in lines if ANSWER.match(line)]
                if answer.returncode == 255 and "search not run" in answer.stdout + answer.stderr and not promised:
                    # A fair search too large for the pool tree: refused,
                    # with what would run.
                    print("%s: not checked: the search is refused" % told)
                    skipped += 1
                    continue
                if answer.returncode != 0 or len(promised) != 1:
                    failures.append("%s: answer: status %d, %d answer lines" % (told, answer.returncode,
                                                                                 len(promised)))
                    continue
                wrong = unappliable(folder, lines)
                if wrong:
                    failures.append("%s: applied: no change a user makes: %s" % (told, wrong[0]))
                    continue
                copy = folder + "-applied"
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(folder, copy, ignore=shutil.ignore_patterns("dumps", "qoroutput.txt"))
                apply_changes(copy, name, lines, dump_hosts.get(name))
                again = run([args.qorlab] + lab, copy)
                extra = [line for line in refusals(again.stdout + again.stderr)
                         if line not in refusals(first.stdout + first.stderr)]
                if extra:
                    failures.append("%s: applied: %s" % (told, extra[0]))
                    continue
                got = asked_again(args, copy, name, question, "-s" in mode)
                if got is None:
                    print("%s: not checked: %s is not powered on in the dump of the run again" % (told, name))
                    skipped += 1
                    continue
                gets = got[0]
                want = int(promised[0].group(2))
                checked += 1
                if gets < min(want, asked) * 0.99:
                    failures.append("%s: promise: %d promised, %d after the changes" % (told, want, gets))
                if "reaches only" in promised[0].group(0):
                    forbidden = mode[mode.index("-d") + 1] if "-d" in mode else ""
                    for beaten in beaten_alone(args, folder, first, lab, name, rsc, asked, forbidden, mode,
                                               want, promised[0].string, dump_hosts):
                        failures.append("%s: alone: reaches only %d, while %s" % (told, want, beaten))
    return failures, checked, skipped


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qorlab", required=True)
    parser.add_argument("--qorexamine", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--vms", type=int, default=2)
    parser.add_argument("--mode", action="append", default=[],
                        help="TIMES:OPTIONS, a question for TIMES the entitlement with those options "
                             "(repeated; by default the questions above)")
    parser.add_argument("seeds", type=int, nargs="+")
    args = parser.parse_args()
    args.qorlab = os.path.abspath(args.qorlab)
    args.qorexamine = os.path.abspath(args.qorexamine)
    args.work = os.path.abspath(args.work)
    args.modes = [(int(m.split(":", 1)[0]), m.split(":", 1)[1].split()) for m in args.mode] or \
        [(2, []), (2, ["-s"]), (2, ["-d", "lh"]), (4, ["-d", "s"]), (4, ["-d", "c"])]
    os.makedirs(args.work, exist_ok=True)
    failures, checked, skipped = [], 0, 0
    args.alone = 0
    args.elsewhere = 0
    for seed in args.seeds:
        f, c, s = run_seed(seed, args)
        failures += f
        checked += c
        skipped += s
    for line in failures:
        print(line)
    print("%d questions checked (%d answers that reach only a part tried against each change alone, %d of "
          "those changes not compared: their runs placed the VMs otherwise), %d not checked, %d failed" %
          (checked, args.alone, args.elsewhere, skipped, len(failures)))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
