#!/usr/bin/env python3
"""Writes a random but valid qorlab input folder, the same for the same seed.

    tests/regression/generate-cluster.py DIR SEED [--storage] [--passes N]

Hosts of several sizes, a tree of pools, VMs with reservations, host sets,
VM-VM and VM-host rules, manual and partially automatic VMs, VMs powered on
in later passes, events of every kind (hosts going down, crashing, coming
back, entering and leaving standby, VMs powered off, on and suspended,
removed, edited, pools added and edited, host sets changed, options set),
spare VMs (NumUnreservedSlots), NIC reservations, a pool whose
reservations are not expandable and fall a little short of its VMs' with
one of its VMs powered off and started again in a later pass and, with
--storage, datastores, disks, datastore sets, disk rules, datastores
entering maintenance and disks placed later. Every call is dumped (DumpSpace -1,
QordumpResActions 1, QordumpMapVm 1).

Each choice comes from one random source seeded by SEED, in a fixed order,
so the folder depends on SEED, --storage and --passes only.
"""
import argparse
import os
import random

HOST_KINDS = [
    # MHz per CPU, memory MB, CPUs, base power, CPU power, boot, shutdown, NICs, Mbps
    (2000, 8192, 2, 80, 1, 60, 60, 1, 1000),
    (2000, 16384, 4, 100, 1, 60, 60, 2, 1000),
    (2400, 32768, 8, 150, 1, 90, 60, 2, 1000),
    (2600, 65536, 16, 200, 2, 120, 60, 4, 10000),
]


def dist(rng, lo, hi):
    """A workload distribution of values between lo and hi."""
    kind = rng.choice(["constant", "uniform", "normal"])
    if kind == "constant":
        return "constant %d 0" % rng.randint(lo, hi)
    if kind == "uniform":
        a = rng.randint(lo, hi)
        return "uniform %d %d" % (a, rng.randint(a, hi))
    return "normal %d %d" % (rng.randint(lo, hi), max(1, (hi - lo) // 8))


def period(rng):
    return rng.choice(["constant 300 0", "uniform 60 600", "constant 600 0", "normal 300 60"])


# The host events that start a chain: the event, the one that may bring the
# host back in a later pass, and how likely that is.
HOST_CHAINS = {
    "hostdie": ("hostdie %s %d", "hostStateChange %s %d 1", 0.6),
    "hostcrash": ("hostcrash %s %d", "hostStateChange %s %d 1", 0.5),
    "standby": ("hostStateChange %s %d 4", "hostStateChange %s %d 6", 0.5),
}


def generate(dirname, seed, storage, passes):
    rng = random.Random(seed)
    os.makedirs(dirname, exist_ok=True)
    files = {name: [] for name in ("hosts.txt", "simhosts.txt", "resources.txt", "simvms.txt", "rules.txt",
                                   "simnets.txt", "qoroptions.txt")}
    if storage:
        files["simdatastores.txt"] = []
        files["simdisks.txt"] = []
    rules = files["rules.txt"]

    # Hosts: three to ten, of several sizes.
    nhosts = rng.randint(3, 10)
    hosts = ["h%d" % (i + 1) for i in range(nhosts)]
    kinds = {}
    for h in hosts:
        kinds[h] = rng.choice(HOST_KINDS)
    power = rng.random() < 0.3
    # A host may start in standby (it runs no VM then); with host power
    # management on, the engine may bring it back.
    standby = set()
    if nhosts > 3 and rng.random() < 0.3:
        standby.add(hosts[-1])

    # Datastores and their sets.
    datastores = []
    if storage:
        nds = rng.randint(3, 6)
        datastores = ["ds%d" % (i + 1) for i in range(nds)]
        for ds in datastores:
            files["simdatastores.txt"].append("%s %d %.1f %.1f 1.0 30 0 2048 constant 0 0 %d" % (
                ds, rng.choice([40000, 60000, 80000, 100000]), rng.choice([0.4, 0.8, 1.5, 2.5]),
                rng.choice([1.5, 2.0, 4.0]), rng.choice([30, 60, 100])))
        shared = sorted(rng.sample(datastores, rng.randint(2, nds)), key=datastores.index)
        rules.append("datastoreSet sharedDS %s" % ",".join(shared))
    for h in hosts:
        k = kinds[h]
        line = "%s %d %d %d %d %d %d %d %d %d" % ((h,) + k)
        if storage:
            line += " %d %s" % (5 if h in standby else 1, rng.choice(["allDS", "allDS", "sharedDS"]))
        elif h in standby:
            line += " 5"
        files["hosts.txt"].append(h)
        files["simhosts.txt"].append(line)
    running = [h for h in hosts if h not in standby]

    # Host sets: one or two, each of at least two running hosts.
    hostsets = ["allHosts"]
    for i in range(rng.randint(1, 2)):
        members = sorted(rng.sample(hosts, rng.randint(2, nhosts)), key=hosts.index)
        if not any(m in running for m in members):
            members.append(running[0])
        name = "set%d" % (i + 1)
        rules.append("hostset %s %s" % (name, ",".join(members)))
        hostsets.append((name, members))

    # Pools: a tree of two to six under the root.
    pools = ["user"]
    parents = {}
    for i in range(rng.randint(2, 6)):
        name = "pool%d" % (i + 1)
        parent = rng.choice(pools)
        flag = rng.choice(["allExp", "allExp", "cpuExp", "memExp", "-"])
        cpu_res = rng.choice([0, 0, 1000, 2000]) if flag in ("allExp", "cpuExp") else 0
        mem_res = rng.choice([0, 0, 2048, 4096]) if flag in ("allExp", "memExp") else 0
        cpu_lim = rng.choice(["unlimited", "unlimited", str(cpu_res + rng.randint(8, 40) * 1000)])
        files["resources.txt"].append("group %s %s %d %d %s %d %d unlimited [ %s ]" % (
            name, parent, rng.choice([1000, 2000, 4000, 8000]), cpu_res, cpu_lim,
            rng.choice([20480, 40960, 163840]), mem_res, flag))
        pools.append(name)
        parents[name] = parent
    # VMs go only into pools whose reservations, and those of every pool
    # above them, may draw on their parents (up to the root), so that the
    # pools' reservations hold what their VMs do.
    expandable = {p.split()[1] for p in files["resources.txt"] if p.endswith("[ allExp ]")}
    vm_pools = ["user"]
    for pool in pools[1:]:
        chain = pool
        while chain != "user" and chain in expandable:
            chain = parents[chain]
        if chain == "user":
            vm_pools.append(pool)

    # VMs: ten to sixty, a few of them powered on later by a place rule.
    nvms = rng.randint(10, 60)
    vms = ["vm%d" % (i + 1) for i in range(nvms)]
    vmhost = {}
    vmset = {}
    delayed = []
    for i, vm in enumerate(vms):
        vcpus = rng.choice([1, 1, 2, 2, 4])
        mem = rng.choice([1024, 2048, 4096, 8192])
        cpu_res = rng.choice([0, 0, 0, 250, 500])
        mem_res = rng.choice([0, 0, 0, 256, 512, 1024])
        files["resources.txt"].append("vm %s %s %d %d unlimited %d %d unlimited [ - ]" % (
            vm, rng.choice(vm_pools), rng.choice([1000, 2000, 4000]), cpu_res,
            rng.choice([10240, 20480, 40960]), mem_res))
        choice = rng.choice(hostsets[:])
        if choice == "allHosts":
            name, members = "allHosts", hosts
        else:
            name, members = choice
        vmset[vm] = name
        candidates = [h for h in members if h in running]
        if not storage and i > 0 and rng.random() < 0.12:
            host = "delayplace"
            delayed.append(vm)
        else:
            host = rng.choice(candidates)
        vmhost[vm] = host
        phases = [rng.randint(0, 1) * rng.choice([600, 1200])]
        line = "%s %d %d %s %s %d %d %s %s %d %s %s" % (
            vm, vcpus, mem, dist(rng, 100, 1500), period(rng), rng.randint(0, 30), rng.randint(0, 30),
            dist(rng, mem // 8, mem // 2), period(rng), phases[0], host, name)
        if rng.random() < 0.3:
            line += " %s %s" % (dist(rng, 10, 400), period(rng))
        files["simvms.txt"].append(line)
        if phases[0] > 0:
            # A second workload phase.
            files["simvms.txt"].append("%s %d %d %s %s 10 10 %s %s 0 %s %s" % (
                vm, vcpus, mem, dist(rng, 100, 2000), period(rng), dist(rng, mem // 4, mem // 2), period(rng),
                host, name))

    # NIC reservations of a few VMs.
    for vm in rng.sample(vms, rng.randint(0, min(5, nvms))):
        nics = min(kinds[h][7] for h in hosts)
        uplinks = "all" if rng.random() < 0.5 else ",".join(
            "uplink%d" % u for u in sorted(rng.sample(range(nics), rng.randint(1, nics))))
        files["simnets.txt"].append("%s %d %d %s" % (vm, rng.choice([10, 50, 100, 200]), 4000 + rng.randint(0, 3),
                                                       uplinks))

    # Rules that hold from the start.
    placed = [vm for vm in vms if vm not in delayed]
    # Each VM is in one VM-VM rule at most: an affinity beside an
    # anti-affinity through a third VM is refused.
    paired = rng.sample(placed, 2 * rng.randint(0, min(4, len(placed) // 2)))
    for a, b in zip(paired[0::2], paired[1::2]):
        rules.append("%s %s %s" % (rng.choice(["affin", "antiaffin"]), a, b))
    for vm in rng.sample(placed, rng.randint(0, 2)):
        rules.append("hostaffin %s %s" % (vm, vmhost[vm]))
    # A VM powered on later with its automation disabled goes through the
    # forced power-on.
    for vm in rng.sample(delayed, min(len(delayed), rng.randint(0, 2))):
        rules.append("hostaffin %s %s" % (vm, rng.choice(running)))
    for vm in rng.sample(placed, rng.randint(0, 2)):
        rules.append("automation %s x" % vm)

    # Events, in passes 1 to passes (place from pass 2: pass 1 places nothing
    # the pass 0 settings did not see).
    def when():
        return rng.randint(1, passes)

    place_pass = {}
    for vm in delayed:
        place_pass[vm] = rng.randint(2, passes)
        rules.append("place %s %d %s" % (vm, place_pass[vm], rng.choice(running)))
    # The VMs removed take part in no other event, the pools edited are
    # those of resources.txt.
    initial_pools = pools[1:]
    removed = set(rng.sample(placed, rng.randint(0, 2)))
    kept = [vm for vm in placed if vm not in removed]
    # Each host takes part in one chain of state events at most, and the VMs
    # whose state changes start on hosts that never crash.
    free_hosts = list(running)
    rng.shuffle(free_hosts)
    crashed = set()
    events = rng.randint(2, 8)
    for _ in range(events):
        kind = rng.choice(["hostdie", "hostcrash", "hostback", "standby", "vmState", "autoLevel", "remVm", "vmedit",
                           "poolAdd", "poolEdit", "hostsetChange", "hostsetChangeSoft", "setadvoption"])
        if kind in HOST_CHAINS:
            # A host leaves its state in a pass, and may be brought back by
            # a later event of the chain.
            if len(free_hosts) < 2:
                continue
            event, back, chance = HOST_CHAINS[kind]
            h = free_hosts.pop()
            if kind == "hostcrash":
                crashed.add(h)
            p = when()
            rules.append(event % (h, p))
            if p < passes and rng.random() < chance:
                rules.append(back % (h, rng.randint(p + 1, passes)))
        elif kind == "hostback":
            if standby:
                rules.append("hostStateChange %s %d 1" % (sorted(standby)[0], when()))
        elif kind == "vmState":
            safe = [vm for vm in kept if vmhost[vm] not in crashed]
            if safe:
                rules.append("vmStateChange %s %d %d" % (rng.choice(safe), when(), rng.choice([1, 2, 2, 3])))
        elif kind == "autoLevel":
            rules.append("hostAutoLevelChange %s %d %d" % (rng.choice(hosts), when(), rng.randint(0, 3)))
        elif kind == "remVm":
            if removed:
                rules.append("remVm %s %d" % (sorted(removed)[0], when()))
                removed.discard(sorted(removed)[0])
        elif kind == "vmedit":
            rules.append("vmedit %s %d %d %d unlimited %d %d unlimited" % (
                rng.choice(kept), when(), rng.choice([-1, 2000]), rng.choice([-1, 0, 500]), rng.choice([-1, 20480]),
                rng.choice([-1, 0, 512])))
        elif kind == "poolAdd":
            name = "pool%d" % (len(pools) + 1)
            parents[name] = rng.choice(["user"] + initial_pools)
            pools.append(name)
            rules.append("resPoolAdd %s %d %s 2000 0 unlimited 20480 0 unlimited" % (name, when(), parents[name]))
        elif kind == "poolEdit":
            if initial_pools:
                pool = rng.choice(initial_pools)
                rules.append("resPoolEdit %s %d %s %d -1 -1 %d -1 -1" % (pool, when(), parents[pool], rng.choice([1000, 4000]),
                                                                         rng.choice([10240, 81920])))
        elif kind in ("hostsetChange", "hostsetChangeSoft"):
            if len(hostsets) > 1:
                rules.append("%s %s %d %s" % (kind, rng.choice(kept), when(), rng.choice(hostsets[1:])[0]))
        elif kind == "setadvoption":
            rules.append("setadvoption %s %d %d" % (rng.choice(["MinGoodness", "NumUnreservedSlots"]), when(),
                                                    rng.randint(0, 3)))

    # Storage: disks on the datastores, disk rules, a datastore entering
    # maintenance, a disk placed later.
    if storage:
        disks = []
        for vm in vms:
            for d in range(rng.choice([1, 1, 2])):
                name = "%s-d%d" % (vm, d)
                size = rng.choice([4000, 8000, 12000, 20000])
                where = rng.choice(datastores[: max(1, len(datastores) // 2 + 1)])
                if vm in delayed:
                    where = rng.choice(datastores)
                files["simdisks.txt"].append(
                    "%s %s %d %d %s %s %s %s 1.2 1.4 1.6 2.0 %d %d flat 0 0 0 0 %s -" % (
                        vm, name, size, size * rng.randint(2, 7) // 10, dist(rng, 10, 200), period(rng),
                        dist(rng, 1, 30), period(rng), rng.choice([1000, 2000]), rng.choice([0, 0, 50]), where))
                disks.append((vm, name))
        late = rng.choice(vms)
        files["simdisks.txt"].append(
            "%s %s-late 8000 1000 constant 100 0 constant 300 0 constant 6 0 constant 300 0 1.2 1.4 1.6 2.0 1000 0 "
            "flat 0 0 0 0 delayplace -" % (late, late))
        rules.append("place %s-late %d" % (late, rng.randint(2, passes)))
        # Disk rules pair disks of two VMs: the VMs keep their own disks
        # together, so a rule between two disks of one VM cannot be kept.
        for _ in range(rng.randint(0, 2)):
            (vm_a, name_a), (vm_b, name_b) = rng.sample(disks, 2)
            if vm_a != vm_b:
                rules.append("%s %s %d %s" % (rng.choice(["affineDisk", "antiAffineDisk"]), name_a,
                                              rng.randint(1, passes), name_b))
        if rng.random() < 0.7:
            rules.append("hostdie %s %d" % (rng.choice(datastores), when()))

    options = files["qoroptions.txt"]
    options += ["DumpSpace = -1", "QordumpResActions = 1", "QordumpMapVm = 1"]
    options.append("NumUnreservedSlots = %d" % rng.randint(0, 3))
    if power:
        options.append("Power = 1")
    if rng.random() < 0.4:
        options.append("OverheadGrowth = %d" % rng.choice([1, 5, 20]))
    if rng.random() < 0.3:
        options.append("CapZabrixTimeInPasses = %d" % rng.randint(1, 2))
    # Cluster-wide limits on vCPUs and memory overcommitment.
    if rng.random() < 0.2:
        options.append("MaxVcpusPerClusterPct = %d" % rng.choice([50, 100, 200]))
    if rng.random() < 0.2:
        options.append("MaxClusterMemOvercommitPct = %d" % rng.choice([0, 20, 50]))

    # Drawn last, so that the draws above stay as they were: a pool whose
    # reservations are not expandable, holding a few running VMs (and maybe
    # one placed later), its memory reservation a little short of what they
    # reserve when all run (each call's check then raises it for that call),
    # and one of its VMs powered off or suspended in a pass and powered on
    # again in a later one, after that pass's refresh (in the pass of the
    # pool's placement when it has one): every call from then on counts that
    # VM in the pool, so its dump must hold it.
    if not storage and passes > 1:
        safe = [vm for vm in kept if vmhost[vm] not in crashed]
        if len(safe) >= 2:
            members = rng.sample(safe, rng.randint(2, min(3, len(safe))))
            late = [vm for vm in delayed if place_pass[vm] > 1]
            if late and rng.random() < 0.5:
                members.append(rng.choice(late))
            vm_lines = {line.split()[1]: i for i, line in enumerate(files["resources.txt"]) if line.startswith("vm ")}
            cpu_sum = mem_sum = 0
            for vm in members:
                fields = files["resources.txt"][vm_lines[vm]].split()
                fields[2] = "fixed"
                files["resources.txt"][vm_lines[vm]] = " ".join(fields)
                if vm not in delayed:
                    cpu_sum += int(fields[4])
                    mem_sum += int(fields[7]) + 75
            first_vm = min(vm_lines.values())
            files["resources.txt"].insert(first_vm, "group fixed user %d %d unlimited %d %d unlimited [ %s ]" % (
                rng.choice([1000, 2000, 4000]), cpu_sum, rng.choice([10240, 40960]),
                mem_sum - rng.randint(1, 74), rng.choice(["-", "cpuExp"])))
            restarted = rng.choice([vm for vm in members if vm not in delayed])
            placed_late = [vm for vm in members if vm in delayed]
            on = place_pass[placed_late[0]] if placed_late else rng.randint(2, passes)
            rules.append("vmStateChange %s %d %d" % (restarted, rng.randint(1, on - 1), rng.choice([2, 2, 3])))
            rules.append("vmStateChange %s %d 1" % (restarted, on))

    for name, lines in files.items():
        with open(os.path.join(dirname, name), "w") as out:
            out.write("".join(line + "\n" for line in lines))


def main():
    parser = argparse.ArgumentParser(description="Writes a random valid qorlab input folder.")
    parser.add_argument("dir")
    parser.add_argument("seed", type=int)
    parser.add_argument("--storage", action="store_true", help="datastores and disks, for qorlab -o")
    parser.add_argument("--passes", type=int, default=6, help="the passes the events are spread over")
    args = parser.parse_args()
    generate(args.dir, args.seed, args.storage, args.passes)


if __name__ == "__main__":
    main()
