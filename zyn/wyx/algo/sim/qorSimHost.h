// Simulated hosts: run their VMs, divide CPU and memory among them over the
// resource-pool tree (reservations first, then shares in small chunks),
// charge live migrations, count used and idle resources and power, and push
// the samples the engine reads into the cluster statistics.
#pragma once

#include "wyx/algo/base/qorShortcutCheck.h"
#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimVm.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class QorDomainStats;

// An index of the pool tree for the simulated hosts: nodes by name, and the
// pools in pre-order with their child pools and the place of every node
// among its parent's children. Without it, every lookup of a VM by name and
// every divvy walks the whole tree, and a refresh or a run of load changes
// does that for every VM of every host. While an index is open and the tree
// does not change, the first use builds it (one walk; in pre-order, the
// first node of a name wins, as in the walk) and the rest are answered from
// it. The caller opens an index only over work that adds, removes and moves
// no node. Indexes nest: an inner index for the same server uses the outer
// one. When an outermost index closes, what it built is kept; the next
// outermost index of the server takes it over, serial and all, while no tree
// has changed since it was built (QorGroup::TreeChangeCount), so that the
// refreshes between two changes of the tree build the index and the hosts'
// plans once. The server holds its open index and the kept one. The
// simulator runs on one thread.
class QorSimTreeIndex {
public:
   explicit QorSimTreeIndex(QorZYNDummyImpl* server);
   ~QorSimTreeIndex();
   QorSimTreeIndex(const QorSimTreeIndex&) = delete;
   QorSimTreeIndex& operator=(const QorSimTreeIndex&) = delete;

   // The node of the name, from the open index when there is one for the
   // server, else by a walk of the tree.
   static QorNode* Find(QorZYNDummyImpl* server, const std::string& name);
   // The open index of the server, or null.
   static QorSimTreeIndex* Open(QorZYNDummyImpl* server);

   // Where a node sits: the index of its parent in Pools() (-1 for the
   // root) and its place among the parent's children.
   struct NodeInfo {
      QorNode* node = nullptr;
      int parent = -1;
      int place = 0;
   };
   struct PoolInfo {
      QorGroup* pool = nullptr;
      // (place among the children, index in Pools()) of each child pool, in
      // child order.
      std::vector<std::pair<int, int>> childPools;
   };
   // The first node of the name in pre-order, or null.
   const NodeInfo* Lookup(const std::string& name);
   // Every pool of the tree in pre-order; the root first.
   const std::vector<PoolInfo>& Pools();
   // True when two nodes of the tree have the same name: a lookup by name
   // then stands for more than one node.
   bool HasRepeatedNames();
   // A number no other index of the run has: what was derived from this
   // index stays valid while it is open and has this number.
   uint64_t Serial() const { return _serial; }

private:
   void Build();
   void Add(QorNode* node, int parent, int place);

   QorZYNDummyImpl* _server;
   uint64_t _serial;
   bool _built = false;
   bool _repeatedNames = false;
   // The root walked and QorGroup::TreeChangeCount when it was built.
   QorGroup* _builtRoot = nullptr;
   uint64_t _builtAt = 0;
   // Keys view the nodes' own names, which stay put while the index is open.
   std::unordered_map<std::string_view, NodeInfo> _nodes;
   std::vector<PoolInfo> _pools;
   // The lookups by name that the checking build checks.
   QorCheckSample _findsChecked;
};

// What the last outermost index of a server built, kept by the server after
// the index closed.
struct QorSimKeptTreeIndex {
   QorGroup* root = nullptr;
   uint64_t builtAt = 0;
   uint64_t serial = 0;
   bool repeatedNames = false;
   std::unordered_map<std::string_view, QorSimTreeIndex::NodeInfo> nodes;
   std::vector<QorSimTreeIndex::PoolInfo> pools;
};

// The VMs on a simulated host by name. Every change counts, so that what is
// derived from them (the host's plan) knows when it must be derived again.
class QorSimHostVms {
public:
   typedef std::map<std::string, QorSimVm*> Map;
   typedef Map::const_iterator const_iterator;

   const_iterator begin() const { return _vms.begin(); }
   const_iterator end() const { return _vms.end(); }
   const_iterator find(const std::string& name) const { return _vms.find(name); }
   size_t count(const std::string& name) const { return _vms.count(name); }
   size_t size() const { return _vms.size(); }
   bool empty() const { return _vms.empty(); }
   // Enters the VM under the name, in place of any VM of that name.
   void Set(const std::string& name, QorSimVm* vm)
   {
      _vms[name] = vm;
      _changes++;
   }
   size_t erase(const std::string& name)
   {
      _changes++;
      return _vms.erase(name);
   }
   void clear()
   {
      _vms.clear();
      _changes++;
   }
   // The number of changes so far.
   uint64_t Changes() const { return _changes; }

private:
   Map _vms;
   uint64_t _changes = 0;
};

// 60 s: the spacing of statistics samples, in microseconds.
extern const int64_t dsInt;

// Whether a VM in `state` keeps its host busy (powered on, powering on or
// migrating): such a host neither enters maintenance nor goes to standby.
inline bool QorSimVmKeepsHostBusy(ZynQorVmState state)
{
   return state == QOR_VM_POWERED_ON || state == QOR_VM_POWERING_ON || state == QOR_VM_HOT_MIGRATING;
}

// Whether a VM in `state` is stopped (powered off or suspended): it holds
// none of its host's CPU or memory, which its host divides among the others.
inline bool QorSimVmStopped(ZynQorVmState state)
{
   return state == QOR_VM_POWERED_OFF || state == QOR_VM_SUSPENDED;
}

// Whether a disk of the VM waits for space: the storage simulation
// suspended the VM when a write of that disk found its datastore full, and
// the VM stays suspended until none of its disks waits any more (a VM with
// disks on several datastores waits while one of them is full). The disks
// on `besides` and the disk `leaving` are not asked: whether the VM waits
// once they no longer do.
bool QorSimVmWaitsForSpace(const QorVm& vm, const QorSimDataStore* besides = nullptr,
                           const QorSimVmDisk* leaving = nullptr);

// Whether the VM draws on what it runs on: its host's CPU, memory and
// network, its disks' writes and I/O. A stopped VM (powered off or
// suspended, by a rule, with its crashed host, or for lack of disk space)
// draws none of them from the second it stops until it runs again; every
// resource asks this. A simulated VM without a model VM in the cluster is
// taken as it runs.
inline bool QorSimVmDraws(const QorVm* vm)
{
   return vm == nullptr || (!QorSimVmStopped(vm->GetVmState()) && !QorSimVmWaitsForSpace(*vm));
}

class QorSimHost : public QorDirectHost {
public:
   QorSimHost(const std::string& name, QorId id, int ozkVersion, int mhz, int numCpus, int memMB, int basePower,
              int cpuPower, int bootTime, int shutDownTime);
   ~QorSimHost() override;

   // The server whose pool tree, configuration and settings the host uses.
   void SetServer(QorZYNDummyImpl* server) { _server = server; }

   void UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool resetAll) override;
   void VerifyGroupAllocations() override;
   using QorDirectHost::VerifyGroupAllocations;
   QorDirectHostVmSet GetResidentVmData() override;
   void AppendResidentVms(std::vector<QorResidentVm>& out) override;
   bool DoAllocChange(QorGroup* pool, const QorAlloc& alloc, QorChangeResType type) override;
   size_t GetNumResidentVms() const override { return _hostVms.size(); }
   void GetResourceUsage(QorTime now, int64_t& payload, int64_t& overhead, int64_t& idle, int64_t& payloadMem,
                         int64_t& overheadMem, int64_t& idleMem, int64_t& powerCost) override;
   void PrintTotalVmResourceUsage() override;
   void ShowGroupAllocs() const override;
   virtual void UnfreezeVms() {}
   virtual void AddSimVm(QorSimVm* vm);
   // Takes effect at the server's simulated second: base power is counted
   // up to then at the state the host leaves. Entering standby from a
   // state the host is on in charges its shutdown energy (shutdown time ×
   // base power), going to ok from standby or leaving it its boot energy.
   void SetHostState(ZynQorHostState state) override;
   // Counts base power from _energySince up to `second` while the host is
   // on (ok, going down or entering standby); an earlier second counts
   // nothing.
   void ChargeBasePower(int64_t second);
   // Adds to the power cost the energy of one boot (boot time x base
   // power), or of one shutdown (shutdown time x base power).
   void ChargeBoot();
   void ChargeShutdown();
   // Whether a host in `state` is on (ok, going down or entering standby):
   // it draws base power, and it may enter standby. A host in standby,
   // leaving it (until it is ok) or not connected is off.
   static bool IsOn(ZynQorHostState state);

   // Takes the VM off the host; the VM is then on no host until another
   // takes it.
   void RemoveSimVm(QorSimVm* vm);
   // Takes the VM off the host as it leaves the cluster at `second`: the
   // host is first charged up to then with the VM on it; what the VM used until now is
   // read off with the host's figures of this pass, and its run's totals
   // are still told with the host's VMs at the end.
   void RemoveFromCluster(QorSimVm* vm, int second);
   // Charges the seconds up to `second` (ChargeUpTo), then divides at
   // `second`; answers the seconds since the previous divvy.
   int ComputeHostVmLoads(int second);
   // Charges the VMs and the host for the seconds since they were last
   // charged, up to `second`, at what held during them: the division of the
   // VMs' loads before any change due at `second` is drawn. Whatever changes
   // a VM's load, state or place on the host calls it first. Answers the
   // seconds charged.
   virtual int ChargeUpTo(int second);
   // The division that holds from `second` on; it records each VM's CPU
   // division (its history) and charges nothing. `interval` is only told.
   void HostDivvy(int second, int interval);
   // The most steps one divvy of this host's CPU and memory can take (each
   // at most the chunks a pool divides one at a time): the cost, beside
   // the number of pools, of each load change.
   int64_t MostDivvySteps() const;
   void CheckCapacity(QorResource rsc, int reserved);
   // No VM keeps the host busy: none of its VMs, and none migrating onto it.
   bool HostReadyForMaintOrStandby(QorZYNDummyImpl* server);
   // A host going down or entering standby leaves its running state as soon
   // as no VM keeps it busy (HostReadyForMaintOrStandby): not connected or in
   // standby, at the server's simulated second, with its shutdown charged
   // once for standby (SetHostState). Every way a host is told to go and
   // every way it is emptied asks this. Answers whether it left.
   bool LeaveWhenReady(QorZYNDummyImpl* server);
   // Reads off what the VM used since the last reading (QorSimVm::GetPayload)
   // into the host's figures of this pass: a VM that leaves the host, by a
   // migration or a removal, is counted where it ran.
   void AdjustConsumedResources(QorSimVm* vm);
   void CalculateEMin(QorGroup* pool, std::map<QorId, int>& memMap, std::map<QorId, int>& cpuMap);
   // Copies the simulated VM into its model VM (the VM of its name in the
   // pool tree) and pushes its samples.
   void UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, int second);

   int _idleMhz = 0;
   int _unusedMB = 0;
   int _basePower;
   int _cpuPower;
   QorSimHostVms _hostVms; // the server owns the VMs
   // VMs removed from the cluster while on this host, by name.
   std::map<std::string, const QorSimVm*> _removedVms;
   std::map<QorId, QorAlloc> _groupAllocs;    // pool id -> its allocation on this host
   std::map<QorId, QorSimEntitled> _groups;   // pool id -> its divvy entry on this host
   QorTime _lastUpdateTime = 0;               // whole seconds: the last HostDivvy
   QorTime _chargedUpTo = 0;                  // whole seconds: the last ChargeUpTo
   int _numMigs = 0;
   int _numMigsIn = 0; // of those, the migrations onto the host
   int _zabrixOverheadMB = 0;
   int64_t _costMBSecs = 0;
   int64_t _idleMegaCycles = 0;
   int64_t _costMegaCycles = 0;
   int64_t _idleMBSecs = 0;
   int64_t _powerCost = 0;
   int64_t _costZabrixCycles = 0;
   int64_t _costZabrixMBSecs = 0;
   int64_t _costZabrixidleMBSecs = 0;
   int64_t _baseEnergy = 0;  // base power (J) drawn since the last reading
   int64_t _energySince = 0; // the second up to which _baseEnergy is counted

protected:
   // The server's simulated time (whole seconds); 0 without a server.
   int SimulatedSecond() const;
   // Only the parts a simulated datastore uses: name, id and VM map; no
   // capacity, power or divvy.
   QorSimHost(const std::string& name, QorId id) : QorDirectHost(name, id), _basePower(0), _cpuPower(0) {}

private:
   // The divvy entry of the pool, created on demand: every pool divides on
   // every host, whether or not a resource-settings action has set its
   // allocation there.
   QorSimEntitled& GroupEntry(QorId poolId);

   // The host as the divvy and the samples see it: every pool of the tree in
   // pre-order with its child pools and its VMs on this host in the tree's
   // child order, and the host's VMs in name order with their model VMs.
   // Built from the open tree index, from each host VM's place in the tree
   // rather than by a walk of every VM of the tree, and kept while that index
   // is open and the host's VMs stay the same: a refresh builds it once per
   // host, a run of load changes once per host it touches.
   struct PlanChild {
      int pool;      // index in the plan's pools, or -1 for a VM
      QorVm* vm;     // the VM's model VM (for a VM)
      QorSimVm* simVm;
   };
   struct PlanPool {
      QorGroup* pool = nullptr;
      std::vector<PlanChild> children;
      // What the divvy of one update sees (InitGroup fills it): the divvy
      // entries of the pool, of its child pools and of its VMs that are not
      // stopped, and its child pools.
      QorSimEntitled* entry = nullptr;
      std::vector<QorSimEntitled*> entries;
      std::vector<int> pools;
   };
   struct HostVm {
      QorSimVm* simVm;
      QorVm* vm; // the model VM of the name, or null
   };
   struct HostPlan {
      uint64_t indexSerial = 0; // 0: none yet
      uint64_t hostVmsChanges = 0;
      std::vector<PlanPool> pools;
      std::vector<HostVm> vms;
      // Two nodes of the tree have the same name: the share divvy is then
      // repeated only for the very same demands (see TopDownDivvyOrRepeat).
      bool repeatedNames = false;
   };
   // The plan, built afresh when the open index or the host's VMs changed.
   const HostPlan& Plan();
   void BuildPlan(QorSimTreeIndex& index);
   // The checking build's long way for the plan: a walk of the tree, after
   // each build and for the plans answered unchanged (a sample of those of
   // a large tree: the walk costs the whole tree, and a host's plan is
   // asked for at each of its divisions).
   void CheckPlanByWalk() const;

   // Divides the host's capacity among its VMs as they are now and, for
   // chargeSeconds other than 0, charges the VMs and the host that many
   // seconds of it. Answers false when nothing was divided (no pool tree).
   // The VMs hold their division from time 0 on: a migration started in
   // the first pass reserves what its VM holds.
   bool Divide(int chargeSeconds);
   void InitGroup(int pool);
   // Resets the pool's divvy entry and lists before InitGroup walks its
   // children.
   void BeginInitGroup(int pool);
   int DivvyResource(QorResource rsc, int chunk, int chargeSeconds);
   int GroupReservations(int pool, QorResource rsc);
   int TopDownDivvy(int pool, QorResource rsc, int chunk);
   // Divides what the pool holds among its own entries (VMs and child
   // pools) by shares; returns what is left.
   int DivvyPool(int pool, QorResource rsc, int chunk);
   // TopDownDivvy of the whole tree, answered from the previous divvy of
   // the resource when it is bound to come out the same.
   int TopDownDivvyOrRepeat(QorResource rsc, int chunk);
   // Appends to _divvyKey everything TopDownDivvy of the pool reads but the
   // demands (the tree's shape below it and, per entry, the held amount,
   // limit, id and what its share ratio is made of), to _divvyEntries the
   // entries it may change, and to _divvyDemands the demand of each child
   // entry, in a fixed order.
   void CollectDivvyInputs(int pool, QorResource rsc);
   // CollectDivvyInputs of the pool alone, without its child pools.
   void CollectPoolDivvyInputs(int pool, QorResource rsc);
   // inVms: _vms holds the model VM already; samples: its samples are
   // pushed too.
   void UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, QorVm* qorVm, int second, bool inVms, bool samples);
   // The model VM's predicted overhead on every host of the configuration
   // with statistics.
   void SetPredictedOverheads(QorZYNDummyImpl* server, QorSimVm* vm, QorVm* qorVm);
   void SetupVmStats(QorDomainStats* stats, QorSimVm* vm, QorVm* qorVm, int second);
   void SetupHostStats(QorDomainStats* stats, int second);

   QorZYNDummyImpl* _server = nullptr;
   HostPlan _plan;
   // The plans answered unchanged that the checking build checks (over the
   // plan's pools).
   QorCheckSample _plansChecked;
   // The model VMs (and their ids) that _vms was last filled with, while
   // nothing else went in since (see UpdateHostData).
   std::vector<std::pair<QorVm*, QorId>> _vmsFilledWith;
   bool _vmsHoldsOnlyThose = false;
   // The last share divvy of each resource: what it read and what it left.
   // A host is divided again after every load change and at every refresh,
   // often with nothing changed since the last time but some demands.
   // TopDownDivvy reads nothing but the key's values and the demands, and
   // each demand only through comparisons that come out the same for every
   // demand within its bounds (see TopDownDivvyOrRepeat), so the same key
   // with demands within their bounds gives the same result.
   struct DivvyMemo {
      std::vector<uint64_t> key; // empty before the first divvy; a key never is
      std::vector<int> used; // _usedResource of the entries, in key order
      std::vector<int> demandLow; // bounds of the child entries' demands
      std::vector<int> demandHigh;
      int remain = 0;
   };
   DivvyMemo _divvyMemo[QOR_RESOURCE_HOST_NUM];
   std::vector<uint64_t> _divvyKey;
   std::vector<QorSimEntitled*> _divvyEntries;
   std::vector<QorSimEntitled*> _divvyDemandEntries;
   std::vector<int> _divvyDemands;
};
