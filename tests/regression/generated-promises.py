#!/usr/bin/env python3
"""Runs qorlab on generated clusters and checks what the README promises.

    tests/regression/generated-promises.py --qorlab PATH --qorrerun PATH
        --work DIR [--seeds N] [--first SEED] [--passes N] [--jobs N] [SEED...]

Each seed gets a folder from generate-cluster.py (every third seed a storage
cluster, run with -o), run with -n passes -r seed, every call dumped. On
each run it checks:

- placement-rules: every move and placement the engine proposes keeps the
  VM on its compatible hosts (its simvms.txt host set, or the set of the
  last hostsetChange of it), away from the VMs it is anti-affine to and with
  those it is affine to (where some host may run both), where each of them
  is after all the moves of the call;
- host-state: no move, placement or storage move onto a host or datastore
  that is going down, not connected, entering standby or in standby (a host
  in standby only with its power-on in the same call);
- host-reservations: after the moves of a call, the reservations of the VMs
  on each host it moves or places a VM onto (memory with the VM's reserved
  overhead) fit the host's capacity;
- datastore-room: a storage move's destination has room for the disk after
  the space the datastore uses and the disks moved onto it in the call;
- disk-rules: a storage move keeps the disk away from the disks it is
  anti-affine to and with those it is affine to;
- datastores: every datastore of simdatastores.txt is in every storage
  call, whatever its state, and every disk of the call is on one of them;
- host-back: a host in standby or not connected at the end of a pass is on
  at the end of a later pass only by an event of rules.txt that changed its
  state or the engine's power-on, in that pass;
- placements: every VM of a `place` pass is started, refused with a
  powerOnVm fault naming it, or dropped with a message; one told as
  waiting for a migration off its host is later started, refused or
  dropped (a wait is not an answer);
- host-figures: no host's figures go below zero at any second: the memory
  left after its VMs' reservations, the room a migration finds there, and
  its memory payload, idle and overhead figures;
- dropped-waits: no host move starts after a move it waited for (its
  recommendation waiting for the other's, as the call's dump links them)
  was dropped, unless a later call proposes it again;
- replay: qorrerun replays every dump with "pass";
- same-seed: a second run of the same folder and seed prints the same
  events, recommendations, moves and summary, and writes the same dumps;
- run: qorlab ends with status 0, or 255 for events told as refused in
  their pass because of the state the run reached (a VM powered on whose
  host runs nothing, a VM migrating), and tells nothing else.

Each failure is printed as "seed S: <check>: <what>"; the status is 1 when
any check failed.
"""
import argparse
import concurrent.futures
import filecmp
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "generate-cluster.py")

HOST_OK, HOST_GOING_DOWN, HOST_NOT_CONNECTED, HOST_ENTER_STANDBY, HOST_STANDBY, HOST_EXIT_STANDBY = 1, 2, 3, 4, 5, 6
VM_POWERED_ON, VM_HOT_MIGRATING, VM_POWERING_ON, VM_SPARE = 1, 4, 5, 6
INVALID_ID = 18446744073709551615
AUTO_DISABLED = 0
STATE_NAMES = {1: "ok", 2: "going down", 3: "not connected", 4: "entering standby", 5: "standby",
               6: "leaving standby"}


def ids(fields):
    """The ids of a list line: its count, then the ids."""
    return {int(f) for f in fields[1:] if f}


class Dump:
    """What one dump holds: hosts, VMs, datastores, disks, results."""

    def __init__(self, path):
        self.path = path
        self.hosts = {}
        self.vms = {}
        self.datastores = {}
        self.disks = {}
        self.recs = []
        pending = None
        in_results = False
        rec = None
        with open(path, errors="replace") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                head = fields[0]
                if in_results:
                    if head == "QorRecommendation":
                        rec = {"rating": int(fields[1]), "reason": int(fields[4]), "actions": [], "prereqs": set()}
                        self.recs.append(rec)
                    elif head == "GraphNode::_prereqPos" and rec is not None:
                        # The last one of a recommendation is its own: the
                        # positions of the recommendations it waits for.
                        rec["prereqs"] = ids([""] + fields[1:])
                    elif len(fields) > 4 and fields[1] == "QorActionZabrix" and rec is not None:
                        rec["actions"].append(("move", int(fields[2]), int(fields[3]), int(fields[4])))
                    elif head == "QorActionZabrix" and rec is not None:
                        rec["actions"].append(("smove", int(fields[1]), int(fields[2]), int(fields[3])))
                    elif len(fields) > 3 and fields[1] == "QorActionInitPlace" and rec is not None:
                        rec["actions"].append(("place", int(fields[2]), int(fields[3])))
                    elif len(fields) > 3 and fields[1] == "QorActionPower" and rec is not None:
                        rec["actions"].append(("power", int(fields[2]), int(fields[3])))
                    continue
                if head == "Results":
                    in_results = True
                elif head == "QorHost" and len(fields) > 12:
                    # The VMs' room: the raw capacity less what the
                    # hypervisor keeps (400 MHz, 200 MB).
                    pending = ("HostSystem:", {"state": int(fields[2]),
                                               "cap": (int(fields[10]) - 400, int(fields[11]) - 200)})
                elif head == "QorVm" and len(fields) > 8:
                    pending = ("VirtualMachine:", {
                        "auto": int(fields[1]), "dest": int(fields[2]), "on": int(fields[3]),
                        "state": int(fields[4]), "ovh": int(fields[8]), "compat": set(), "anti": set(),
                        "affine": set(), "res": None})
                elif head == "QorVm::_compatibleHosts" and pending and pending[0] == "VirtualMachine:":
                    pending[1]["compat"] = ids(fields[1:])
                elif head == "QorVm::_incompatibleVMs" and pending and pending[0] == "VirtualMachine:":
                    pending[1]["anti"] = ids(fields[1:])
                elif head == "QorVm::_affineVMs" and pending and pending[0] == "VirtualMachine:":
                    pending[1]["affine"] = ids(fields[1:])
                elif head == "ResourceAllocationInfo" and pending and pending[0] == "VirtualMachine:":
                    # The last pair of the record is the VM's own settings.
                    info = pending[1]
                    res = int(fields[2]) if fields[1] == "1" else 0
                    info["_alloc"] = (info.get("_alloc") or [])[-1:] + [res]
                elif head == "QorDatastore" and len(fields) > 5:
                    pending = ("Datastore:", {"used": int(fields[1]), "cap": int(fields[2]), "state": int(fields[5])})
                elif head == "QorDisk" and len(fields) > 17:
                    self.disks[int(fields[3])] = {
                        "vm": int(fields[2]), "ds": int(fields[4]), "dst": int(fields[5]),
                        "committed": int(fields[6]), "size": int(fields[8]), "name": fields[17],
                        "affine": set(), "anti": set()}
                    last_disk = int(fields[3])
                elif head == "QorDisk::_affineDisks":
                    self.disks[last_disk]["affine"] = ids(fields[1:])
                elif head == "QorDisk::_incompatibleDisks":
                    self.disks[last_disk]["anti"] = ids(fields[1:])
                elif head == "QorObject" and len(fields) > 3:
                    if pending and fields[2].startswith(pending[0]):
                        info = pending[1]
                        info["name"] = fields[3]
                        oid = int(fields[1])
                        if pending[0] == "HostSystem:":
                            self.hosts[oid] = info
                        elif pending[0] == "VirtualMachine:":
                            alloc = info.pop("_alloc", [0, 0])
                            info["res"] = (alloc[0], alloc[1]) if len(alloc) == 2 else (0, 0)
                            self.vms[oid] = info
                        else:
                            self.datastores[oid] = info
                        pending = None
        # Affine and anti-affine lists may name a disk by its key within the
        # VM; rules are checked on the ids that are disks of the dump.

    def name(self, oid):
        for table in (self.hosts, self.vms, self.datastores):
            if oid in table:
                return table[oid]["name"]
        return str(oid)


def read_files(folder):
    """The VMs' host sets and the hostsetChange events, from the inputs."""
    sets = {}
    hosts = [line.split()[0] for line in open(os.path.join(folder, "hosts.txt")) if line.split()]
    sets["allHosts"] = set(hosts)
    changes = {}
    for line in open(os.path.join(folder, "rules.txt")):
        words = line.split()
        if len(words) == 3 and words[0] == "hostset":
            sets[words[1]] = set(words[2].split(","))
        elif len(words) == 4 and words[0] == "hostsetChange":
            changes.setdefault(words[1], []).append((int(words[2]), words[3]))
    vmset = {}
    for line in open(os.path.join(folder, "simvms.txt")):
        words = line.split()
        if len(words) >= 20 and not words[0].startswith("#"):
            vmset[words[0]] = words[19]
    return sets, vmset, changes


def compatible_hosts(vm, pass_num, sets, vmset, changes):
    name = vmset.get(vm)
    for when, setname in sorted(changes.get(vm, [])):
        if when <= pass_num:
            name = setname
    return sets.get(name, set())


def dump_pass(path):
    """The pass of a dump: passes 0 and 1 both run at time 0."""
    base = os.path.basename(path)
    ms = int(base.split("-")[0])
    return ms // 300000 + 1


def check_cluster_call(dump, pass_num, files, fail):
    sets, vmset, changes = files
    moves = []
    powered = set()
    for rec in dump.recs:
        for act in rec["actions"]:
            if act[0] == "move":
                moves.append((act[1], act[3], rec["reason"], "move"))
            elif act[0] == "place":
                moves.append((act[1], act[2], rec["reason"], "placement"))
            elif act[0] == "power" and act[1] == 1:
                powered.add(act[2])
    if not moves:
        return
    where = {}
    for vid, vm in dump.vms.items():
        if vm["state"] == VM_HOT_MIGRATING and vm["dest"] != INVALID_ID:
            where[vid] = vm["dest"]
        elif vm["state"] in (VM_POWERED_ON, VM_SPARE):
            where[vid] = vm["on"]
    for vid, dst, _, _ in moves:
        where[vid] = dst
    last = {vid: i for i, (vid, _, _, _) in enumerate(moves)}
    what = os.path.basename(dump.path)
    for i, (vid, dst, reason, kind) in enumerate(moves):
        vm = dump.vms.get(vid)
        if vm is None:
            continue
        name, host = vm["name"], dump.name(dst)
        tell = "%s: %s of %s onto %s (reason %d)" % (what, kind, name, host, reason)
        if name in vmset:
            allowed = compatible_hosts(name, pass_num, sets, vmset, changes)
            if host not in allowed:
                fail("placement-rules", "%s: %s is not one of its compatible hosts %s" % (
                    tell, host, ",".join(sorted(allowed))))
        # A VM moved twice in one call is judged by the VMs beside it at
        # its last destination.
        for other in sorted(vm["anti"]) if last[vid] == i else []:
            if where.get(other) == dst:
                fail("placement-rules", "%s: anti-affine %s is there too" % (tell, dump.name(other)))
        for other in sorted(vm["affine"]) if last[vid] == i else []:
            # Where no host may run both, the rule cannot be kept, and the
            # engine tells it as not kept instead.
            # A partner whose automation is disabled stays where it is.
            partner = dump.vms[other]["name"] if other in dump.vms else None
            if name in vmset and partner in vmset:
                partner_hosts = compatible_hosts(partner, pass_num, sets, vmset, changes)
                if dump.vms[other]["auto"] == AUTO_DISABLED and other in where:
                    partner_hosts = {dump.name(where[other])}
                if not compatible_hosts(name, pass_num, sets, vmset, changes) & partner_hosts:
                    continue
            if other in where and where[other] != dst:
                fail("placement-rules", "%s: affine %s is on %s" % (tell, dump.name(other), dump.name(where[other])))
        state = dump.hosts.get(dst, {}).get("state")
        if state not in (HOST_OK, HOST_EXIT_STANDBY) and not (state == HOST_STANDBY and dst in powered):
            fail("host-state", "%s: the host is %s" % (tell, STATE_NAMES.get(state, state)))
    for dst in sorted({m[1] for m in moves}):
        host = dump.hosts.get(dst)
        if host is None:
            continue
        cpu = sum(dump.vms[v]["res"][0] for v, h in where.items() if h == dst)
        mem = sum(dump.vms[v]["res"][1] + max(dump.vms[v]["ovh"], 0) for v, h in where.items() if h == dst)
        if cpu > host["cap"][0] or mem > host["cap"][1]:
            fail("host-reservations", "%s: after its moves the VMs on %s reserve %d MHz and %d MB of %d MHz and %d MB" % (
                what, host["name"], cpu, mem, host["cap"][0], host["cap"][1]))


def check_storage_call(dump, fail):
    moves = []
    for pos, rec in enumerate(dump.recs):
        for act in rec["actions"]:
            if act[0] == "smove":
                moves.append((act[1], act[2], act[3], rec["reason"], pos))
    if not moves:
        return
    where = {}
    for did, disk in dump.disks.items():
        where[did] = disk["dst"] if disk["dst"] != INVALID_ID else disk["ds"]
    for did, _, dst, _, _ in moves:
        where[did] = dst

    def waits_for(pos):
        """The recommendations a recommendation waits for, transitively."""
        seen = set()
        todo = [pos]
        while todo:
            for p in dump.recs[todo.pop()]["prereqs"]:
                if p not in seen and p < len(dump.recs):
                    seen.add(p)
                    todo.append(p)
        return seen

    what = os.path.basename(dump.path)
    arriving = {}
    for did, src, dst, reason, pos in moves:
        disk = dump.disks.get(did)
        name = disk["name"] if disk else str(did)
        ds = dump.datastores.get(dst)
        tell = "%s: storage move of %s onto %s (reason %d)" % (what, name, dump.name(dst), reason)
        if ds is None:
            continue
        if ds["state"] != HOST_OK:
            fail("host-state", "%s: the datastore is %s" % (tell, STATE_NAMES.get(ds["state"], ds["state"])))
        # The copies of the call onto the datastore count whole from their
        # start; the disks that the moves it waits for take off it are gone
        # when it starts.
        size = disk["committed"] if disk else 0
        arriving[dst] = arriving.get(dst, 0) + size
        before = waits_for(pos)
        leaving = sum(dump.disks[m[0]]["committed"] for m in moves
                      if m[4] in before and m[1] == dst and m[0] in dump.disks)
        if ds["used"] + arriving[dst] - leaving > ds["cap"]:
            fail("datastore-room", "%s: it uses %d of %d MB, %d MB arrive in this call up to this move, "
                 "%d MB leave before it" % (tell, ds["used"], ds["cap"], arriving[dst], leaving))
        if disk:
            for other in sorted(disk["anti"]):
                if other in where and where[other] == dst and other != did:
                    fail("disk-rules", "%s: anti-affine disk %s is there too" % (tell, dump.disks[other]["name"]))
            for other in sorted(disk["affine"]):
                if other in where and where[other] != dst and other != did:
                    fail("disk-rules", "%s: affine disk %s is on %s" % (
                        tell, dump.disks[other]["name"], dump.name(where[other])))


def input_datastores(folder):
    """The names of the datastores of simdatastores.txt (none without it)."""
    path = os.path.join(folder, "simdatastores.txt")
    if not os.path.exists(path):
        return set()
    names = set()
    for line in open(path):
        words = line.split()
        if len(words) >= 12 and not words[0].startswith("#"):
            names.add(words[0])
    return names


def check_storage_datastores(dump, names, fail):
    """Every datastore of the input in the call, and every disk on one of them."""
    what = os.path.basename(dump.path)
    held = {info["name"] for info in dump.datastores.values()}
    for name in sorted(names - held):
        fail("datastores", "%s: datastore %s of simdatastores.txt is not in the call" % (what, name))
    for did, disk in sorted(dump.disks.items()):
        for ds in (disk["ds"], disk["dst"]):
            if ds not in (INVALID_ID, -1) and ds not in dump.datastores:
                fail("datastores", "%s: disk %s is on datastore %d, which the call lacks" % (what, disk["name"], ds))


PASS_RE = re.compile(r"^\*+ pass (\d+) \(time")
STATE_RE = re.compile(r"^host (\S+)  state:(\S+)  vms:")
EVENT_UP_RE = re.compile(r"^EVENT: (?:StateChangeEvent: host (\S+), old state: \d+, new state: (\d+)|"
                         r"HostStateChange: (\S+) oldstate \d+, newstate (\d+))")
POWER_RE = re.compile(r"^power on host (?:already exiting standby )?(\S+) in pass")
DOWN_STATES = ("standby", "disconnected")
RUNTIME_REFUSAL_RE = re.compile(r"EVENT: (vmStateChange: vm \S+ (stays as it is: its host \S+ is .* and runs no vm|"
                                r"is migrating and keeps its state)|"
                                r"hostStateChange: host \S+ is \S+ \(state \d\) and cannot go to (exitStandby \(state 6\): "
                                r"only a host in standby \(state 5\) leaves it|enterStandby \(state 4\): only a host "
                                r"that is on \(ok, going down or entering standby\) enters it)), skipping$")
DECISION_RE = re.compile(r"^(\*+ pass|EVENT|Accepting recommendation|moving vm|launching vm|finished migrating|"
                         r"power (on|off) host|host \S+  state:|starting storage migration|storage migration|"
                         r"FAILED storage|Total|Resource |Sum|Datastore: |qorlab finished|vm \S+ +min:)")


def check_output(out, fail):
    """Hosts back from standby or not connected only by an event or a power-on."""
    last = {}
    brought = set()
    for line in out.splitlines():
        m = PASS_RE.match(line)
        if m:
            brought = set()
            continue
        m = EVENT_UP_RE.match(line)
        if m:
            brought.add(m.group(1) or m.group(3))
            continue
        m = POWER_RE.match(line)
        if m:
            brought.add(m.group(1))
            continue
        m = STATE_RE.match(line)
        if m:
            host, state = m.group(1), m.group(2)
            if last.get(host) in DOWN_STATES and state not in DOWN_STATES and host not in brought:
                fail("host-back", "host %s was %s and is %s, without an event or a power-on" % (
                    host, last[host], state))
            if state not in DOWN_STATES:
                brought.discard(host)
            last[host] = state


LOOKUP_RE = re.compile(r"^Looking up: (\S+) to place$")
PLACED_RE = re.compile(r"^launching vm (\S+) on host ")
FAULTED_RE = re.compile(r"^QorFault: reason powerOnVm, vm (\S+), ")
PLACE_TOLD_RE = re.compile(r"^(?:placement of vm (\S+) on host \S+, which waited for (?:a move|another), is dropped|"
                           r"vm (\S+) already powered on, cannot place)")
PLACE_WAITS_RE = re.compile(r"^placement of vm (\S+) on host \S+ waits for a migration off the host")
HOST_FIGURE_RES = (
    re.compile(r"^allocated cpu time from host (\S+) to vms, (-?\d+) mhz left, (-?\d+) MB left"),
    re.compile(r"^Not enough capacity for zabrix: host (\S+), required -?\d+,available (-?\d+)"),
    re.compile(r"^HostRscAlloc: host (\S+), pass \d+, .*payloadMem: (-?\d+), idleMem: (-?\d+), "
               r"overheadMem: (-?\d+)"),
)


def check_placements(out, fail):
    """Every VM of a place pass placed or told; no host figure below zero."""
    asked = []
    told = set()
    waiting = set()
    negative = set()
    for line in out.splitlines():
        m = LOOKUP_RE.match(line)
        if m:
            asked.append(m.group(1))
            continue
        m = PLACE_WAITS_RE.match(line)
        if m:
            waiting.add(m.group(1))
            continue
        for regex in (PLACED_RE, FAULTED_RE, PLACE_TOLD_RE):
            m = regex.match(line)
            if m:
                vm = next(g for g in m.groups() if g)
                told.add(vm)
                waiting.discard(vm)
        for regex in HOST_FIGURE_RES:
            m = regex.match(line)
            if m and any(int(v) < 0 for v in m.groups()[1:]) and m.group(1) not in negative:
                negative.add(m.group(1))
                fail("host-figures", "host %s: %s" % (m.group(1), line[:200]))
    for vm in sorted(set(asked) - told - waiting):
        fail("placements", "vm %s of a place pass was neither started nor told why" % vm)
    for vm in sorted(waiting):
        fail("placements", "vm %s was told as waiting for a migration off its host, and never started, refused "
             "or dropped" % vm)


CALL_RE = re.compile(r"^Zabrix actions recommended in pass (\d+)$")
MAPVM_RE = re.compile(r"^MapVm took ")
MOVE_DROPPED_RE = re.compile(r"^move of vm (\S+) from host (\S+) to (\S+), which (?:waited for another|was "
                             r"stopped short of its end), is dropped in pass")
MOVING_RE = re.compile(r"^moving vm (\S+) from host (\S+) to (\S+) in pass (\d+)$")


def check_dropped_waits(out, calls, fail):
    """No host move starts after a move it waited for was dropped.

    calls: the dump of each cluster call by its kind ("propose" or
    "mapVm") and pass. The move a dropped line names is the one of the
    latest call before it that proposed it; what waits for its
    recommendation there, transitively, must not start unless a later call
    proposes it again (the engine deciding afresh).
    """
    seen = []  # the dumps of the calls so far, in order
    forbidden = {}  # (vm, src, dst) -> the dropped move it waited for
    pass_num = 0

    def moves_of(dump, rec):
        return [(dump.name(a[1]), dump.name(a[2]), dump.name(a[3])) for a in rec["actions"] if a[0] == "move"]

    def waiting_on(dump, pos):
        later = set()
        grew = True
        while grew:
            grew = False
            for q, rec in enumerate(dump.recs):
                if q not in later and (pos in rec["prereqs"] or rec["prereqs"] & later):
                    later.add(q)
                    grew = True
        return later

    for line in out.splitlines():
        m = PASS_RE.match(line)
        if m:
            pass_num = int(m.group(1))
            continue
        m = CALL_RE.match(line)
        if m or MAPVM_RE.match(line):
            dump = calls.get(("propose", int(m.group(1))) if m else ("mapVm", pass_num))
            if dump is not None:
                seen.append(dump)
                for rec in dump.recs:
                    for move in moves_of(dump, rec):
                        forbidden.pop(move, None)
            continue
        m = MOVE_DROPPED_RE.match(line)
        if m:
            dropped = m.groups()
            for dump in reversed(seen):
                pos = next((p for p, rec in enumerate(dump.recs) if dropped in moves_of(dump, rec)), None)
                if pos is None:
                    continue
                for q in waiting_on(dump, pos):
                    for move in moves_of(dump, dump.recs[q]):
                        forbidden[move] = dropped
                break
            continue
        m = MOVING_RE.match(line)
        if m and m.groups()[:3] in forbidden:
            vm, src, dst = forbidden[m.groups()[:3]]
            fail("dropped-waits", "%s: it waited for the move of vm %s from host %s to %s, which was dropped" % (
                line, vm, src, dst))


def decisions(out):
    return [line for line in out.splitlines() if DECISION_RE.match(line)]


def run_seed(seed, args):
    failures = []

    def fail(check, what):
        failures.append("seed %d: %s: %s" % (seed, check, what))

    storage = seed % 3 == 0
    folder = os.path.join(args.work, "seed%d" % seed)
    shutil.rmtree(folder, ignore_errors=True)
    gen = [sys.executable, GENERATOR, folder, str(seed), "--passes", str(args.passes)]
    if storage:
        gen.append("--storage")
    subprocess.run(gen, check=True)
    again = folder + "-again"
    shutil.rmtree(again, ignore_errors=True)
    shutil.copytree(folder, again)
    cmd = [args.qorlab, "-D", "dumps", "-n", str(args.passes), "-r", str(seed)] + (["-o"] if storage else [])
    first = subprocess.run(cmd, cwd=folder, capture_output=True, text=True, errors="replace")
    second = subprocess.run(cmd, cwd=again, capture_output=True, text=True, errors="replace")
    # An event that finds the run in a state where it cannot act is told and
    # left out when its pass comes (a VM powered on whose host runs nothing, a
    # VM migrating, a host asked to leave standby that the engine could not
    # empty into it, or to enter standby that the engine's power management
    # put there already): the generator cannot foresee those, and the run ends
    # with 255 for them alone. Anything else told is a fault.
    told = [line for line in first.stderr.splitlines()
            if not RUNTIME_REFUSAL_RE.search(line) and "were left out (see above)" not in line]
    if first.returncode not in (0, 255) or told or (first.returncode != 0 and not first.stderr.strip()):
        fail("run", "qorlab ended with status %d: %s" % (first.returncode, "; ".join(told)[-400:]))
    if decisions(first.stdout) != decisions(second.stdout):
        a, b = decisions(first.stdout), decisions(second.stdout)
        at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        fail("same-seed", "the two runs differ from line %d: %r / %r" % (
            at, a[at] if at < len(a) else None, b[at] if at < len(b) else None))
    dumpdir = os.path.join(folder, "dumps", "cluster")
    names = sorted(os.listdir(dumpdir)) if os.path.isdir(dumpdir) else []
    again_names = sorted(os.listdir(os.path.join(again, "dumps", "cluster"))) if os.path.isdir(
        os.path.join(again, "dumps", "cluster")) else []
    if names != again_names:
        fail("same-seed", "the two runs wrote different dumps")
    else:
        for name in names:
            if not filecmp.cmp(os.path.join(dumpdir, name), os.path.join(again, "dumps", "cluster", name),
                               shallow=False):
                fail("same-seed", "dump %s differs between the two runs" % name)
    check_output(first.stdout, fail)
    check_placements(first.stdout, fail)
    check_dropped_waits(first.stdout, {
        ("propose" if n.endswith("-proposeNonResActions.dump") else "mapVm", dump_pass(os.path.join(dumpdir, n))):
        Dump(os.path.join(dumpdir, n))
        for n in names if n.endswith("-proposeNonResActions.dump") or n.endswith("-mapVm.dump")}, fail)
    files = read_files(folder)
    datastore_names = input_datastores(folder)
    for name in names:
        path = os.path.join(dumpdir, name)
        if "-sio" in name:
            check_storage_datastores(Dump(path), datastore_names, fail)
        if name.endswith("-proposeNonResActions.dump") or name.endswith("-mapVm.dump"):
            check_cluster_call(Dump(path), dump_pass(path), files, fail)
        elif name.endswith("-sioProposeActions.dump") or name.endswith("-sioProposeEvacuations.dump"):
            check_storage_call(Dump(path), fail)
        replay = subprocess.run([args.qorrerun, path], capture_output=True, text=True, errors="replace")
        if replay.returncode != 0 or "\tpass" not in replay.stdout:
            why = [l for l in replay.stdout.splitlines() if "xception" in l or "error" in l.lower()][:1]
            fail("replay", "%s does not replay%s" % (name, (": " + why[0][:300]) if why else ""))
    if not args.keep and not failures:
        shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(again, ignore_errors=True)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qorlab", required=True)
    parser.add_argument("--qorrerun", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seeds", type=int, default=60, help="how many seeds, from --first on")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--passes", type=int, default=6)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--keep", action="store_true", help="keep the folders of the seeds that pass too")
    parser.add_argument("seed", type=int, nargs="*", help="these seeds instead")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    seeds = args.seed or list(range(args.first, args.first + args.seeds))
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for result in pool.map(lambda s: run_seed(s, args), seeds):
            failures += result
    for line in failures:
        print(line)
    failed = sorted({int(line.split(":")[0].split()[1]) for line in failures})
    print("%d seeds run, %d with failures%s" % (len(seeds), len(failed),
                                               (": " + " ".join(map(str, failed))) if failed else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
