// The engine's check of a what-if answer: the cluster rebuilt from the dump
// once more, the answer's changes made in it as a user makes them in the
// input files, the spare VMs of the default unreserved-capacity rule sized
// and added again as the engine does at every call, and the engine's own
// calls of a balancing pass run on it (the resource-settings call, then the
// one that places the spare VMs and balances). What comes out is what the
// engine gives: each VM's entitlements, the settings the engine repaired
// (pool reservations raised, reservations scaled or dropped, spare VMs
// removed) and the reservation faults of the VMs and the spare VMs.
//
// How to call it:
//
//    QorExamineCheck check(dumpFile, *config); // the dump the diagnosis read, rebuilt
//    std::vector<QorExamineChange> changes = {
//       {DIAG_INC_RESERVATION, QOR_RESOURCE_CPU, vmId, 6000},   // VM or pool
//       {DIAG_INC_LIMIT, QOR_RESOURCE_CPU, poolId, -1},          // no limit
//       {DIAG_INC_SIZE, QOR_RESOURCE_CPU, vmId, 8},              // vCPUs
//       {DIAG_INC_CLUSTER_CAPACITY, QOR_RESOURCE_CPU, hostId, 3500}, // MHz more
//    };
//    const int demand[QOR_RESOURCE_HOST_NUM] = {6000, 0};        // 0: as dumped
//    const QorExamineOutcome outcome = check.Run(changes, vmId, demand);
//    if (outcome.Clean() && outcome.Entitled(vmId, QOR_RESOURCE_CPU, true) >= 6000) { ... }
//
// Each Run rebuilds the cluster afresh, so runs are independent and the
// diagnosis's own cluster is never touched. Repairs and faults are those
// that the run has and the same calls on the unchanged cluster do not have:
// a setting the engine repairs at every call whatever the answer is not
// the answer's doing, nor a VM or spare VM that no host of the same faults
// could take before (the same reason, VM and host: its figures follow
// every reservation) (the unchanged cluster is checked once, at the first
// Run: its repairs and faults come before any VM's demand is set). The
// engine's log lines of the check are not written. A check is for one
// thread at a time: Run keeps the unchanged cluster's outcome, and the
// engine's calls use the process's loggers and registered service
// interface, which Run sets aside and restores.
#pragma once

#include "wyx/algo/qorAction.h"
#include "wyx/algo/base/qorTypes.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QorDomainConfig;

// One change of an answer, as the user makes it.
struct QorExamineChange {
   // DIAG_INC_LIMIT, DIAG_INC_SIZE, DIAG_INC_SHARES, DIAG_INC_RESERVATION or
   // DIAG_DEC_OTHERS_RESERVATION (a setting of a VM or pool), or
   // DIAG_INC_CLUSTER_CAPACITY (capacity).
   QorActionType type;
   QorResource rsc; // QOR_RESOURCE_CPU or QOR_RESOURCE_MEM
   // The VM or pool whose setting changes; for capacity the host that gets
   // it, or QOR_INVALID_ID for the diagnosed VM's host.
   QorId target;
   // The setting after the change: a size in vCPUs (CPU) or MB (memory), a
   // limit (-1 or 100000000 for none), shares, a reservation; for capacity
   // the MHz or MB added.
   int64_t value;
};

// What the engine gives with the changes made.
struct QorExamineOutcome {
   // The entitlements of one VM, per resource (CPU MHz, memory MB).
   struct Entitlements {
      int dynamicEnt[QOR_RESOURCE_HOST_NUM] = {0, 0};
      int staticEnt[QOR_RESOURCE_HOST_NUM] = {0, 0};
   };

   // Whether the cluster was rebuilt and the calls made; false when the dump
   // did not read again or a change names nothing of it (`problem` says).
   bool checked = false;
   std::string problem;
   // Every VM's entitlements but the spare VMs' (whose ids are new at each
   // rebuild), by id, with the diagnosed VM demanding what was asked.
   std::map<QorId, Entitlements> entitled;
   // The settings the engine changed, one line each ("pool web mem
   // reservation 0 -> 2273", "spare VMs removed 2 -> 0").
   std::vector<std::string> repairs;
   // The reservation faults of the VMs and the spare VMs ("reservationCpu
   // vm-20 host h1: needs 13500 of 9752").
   std::vector<std::string> faults;
   // What each fault of `faults` lacks, in its order: the fault without its
   // figures ("reservationCpu vm-20 host h1"), which the unchanged cluster's
   // faults are matched by, and the host and resource short with the
   // amount (0 where the fault gives no figure).
   struct FaultLack {
      std::string key;
      QorId host = QOR_INVALID_ID;
      QorResource rsc = QOR_RESOURCE_CPU;
      int64_t lacks = 0;
   };
   std::vector<FaultLack> faultLacks;
   // The reservations the engine raised of pools that do not draw on their
   // parent and hold less than their children reserve (a change to the
   // raised value, DIAG_INC_RESERVATION), and the limits it raised of pools
   // whose children reserve more (DIAG_INC_LIMIT): made by the user, they
   // leave the engine nothing to repair there.
   std::vector<QorExamineChange> raisedByEngine;
   // The pools below the root that hold less than their children reserve,
   // as the changes leave them (before the engine's calls; a VM whose
   // memory reservation they change with the overhead limit it had, which
   // its host goes on counting), by (pool id, resource): what their children reserve, and how far short of it the
   // reservation of a pool that does not draw on its parent and the limit
   // of any pool are (0 where they hold it). A pool shorter than in the
   // unchanged cluster is a fault of the changes, with its reservation (or
   // limit) at what the children reserve among `raisedByEngine`.
   struct PoolShort {
      int64_t children = 0;
      int64_t reservation = 0;
      int64_t limit = 0;
   };
   std::map<std::pair<QorId, int>, PoolShort> poolShort;
   // What the cluster lacks for the reservations, per resource: their sum
   // over the capacity of the hosts, 0 when they fit.
   int64_t clusterLacks[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // What each host lacks for a VM or spare VM the engine could not place
   // there, per resource (the least of its faults), by host id: of the
   // faults the unchanged cluster does not have. A fault names the
   // resource that is short by its kind, whatever reservation it is filed
   // under: a VM placed for its CPU reservation may find a host without
   // the memory it needs.
   std::map<QorId, std::array<int64_t, QOR_RESOURCE_HOST_NUM>> hostLacks;

   // Checked, with no repair and no fault.
   bool Clean() const { return checked && repairs.empty() && faults.empty(); }
   // The VM's entitlement of the resource (dynamic or static); -1 when the
   // VM is not among the entitled.
   int Entitled(QorId vm, QorResource rsc, bool dynamic) const;
   // The repairs and faults in one line, "; " between them.
   std::string Summary() const;
};

class QorExamineCheck {
public:
   // The dump the diagnosis read, and the cluster it rebuilt from it before
   // any change: the hosts' capacities and names are taken from it.
   QorExamineCheck(std::string dumpFile, const QorDomainConfig& config);
   ~QorExamineCheck();
   QorExamineCheck(const QorExamineCheck&) = delete;
   QorExamineCheck& operator=(const QorExamineCheck&) = delete;

   // The engine's outcome with the changes made in order (a later change
   // of the same setting wins), the VM `vm` demanding at least `demand`
   // (CPU MHz, memory MB; 0 keeps the dumped demand). The outcome of the
   // same changes, VM and demand is kept and given again; the checking
   // build runs it anew and stops where the two differ.
   QorExamineOutcome Run(const std::vector<QorExamineChange>& changes, QorId vm,
                         const int demand[QOR_RESOURCE_HOST_NUM]) const;

   // The unchanged cluster's outcome (the VM demanding `demand`), as Run
   // compares with it: its repairs, faults and raises.
   const QorExamineOutcome& Unchanged(QorId vm, const int demand[QOR_RESOURCE_HOST_NUM]) const
   {
      return Baseline(vm, demand);
   }

   // A host's capacity of the resource and its name, as the dump has them;
   // the cluster's (the hosts with statistics) for QOR_INVALID_ID. -1 and ""
   // for a host the dump does not hold.
   int64_t Capacity(QorId host, QorResource rsc) const;
   std::string HostName(QorId host) const;
   // The hosts with statistics, in id order.
   std::vector<QorId> Hosts() const;

private:
   QorExamineOutcome RunOnce(const std::vector<QorExamineChange>& changes, QorId vm,
                             const int demand[QOR_RESOURCE_HOST_NUM]) const;
   // The outcome of Run, computed.
   QorExamineOutcome RunChecked(const std::vector<QorExamineChange>& changes, QorId vm,
                                const int demand[QOR_RESOURCE_HOST_NUM]) const;
   // The unchanged cluster's repairs, faults and raises, kept after the
   // first run; the checking build runs it again at every call and stops
   // when the two differ.
   const QorExamineOutcome& Baseline(QorId vm, const int demand[QOR_RESOURCE_HOST_NUM]) const;

   std::string _dumpFile;
   mutable std::optional<QorExamineOutcome> _baseline;
   // The outcomes of Run, by its changes (type, resource, target, value),
   // VM and demand (CPU, memory).
   using RunKey = std::tuple<std::vector<std::tuple<int, int, QorId, int64_t>>, QorId, int, int>;
   mutable std::map<RunKey, QorExamineOutcome> _runs;
   std::map<QorId, std::array<int64_t, QOR_RESOURCE_HOST_NUM>> _capacity;
   std::map<QorId, std::string> _hostNames;
   std::map<QorId, std::string> _poolNames;
};
