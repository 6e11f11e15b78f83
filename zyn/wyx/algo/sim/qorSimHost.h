// Simulated hosts: run their VMs, divide CPU and memory among them over the
// resource-pool tree (reservations first, then shares in small chunks),
// charge live migrations, count used and idle resources and power, and push
// the samples the engine reads into the cluster statistics.
#pragma once

#include "wyx/algo/sim/dummyZynd.h"
#include "wyx/algo/sim/qorSimVm.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QorDomainStats;

// Lookups of pool-tree nodes by name for the simulated hosts. A lookup walks
// the whole tree, and each host update looks up each of the host's VMs
// several times. While a scope is open and the tree does not change, the
// first lookup indexes the tree (in pre-order, the first node of a name
// wins, as in the walk) and the rest are answered from the index. The caller
// opens a scope only over work that adds or removes no node. Scopes nest: an
// inner scope for the same server uses the outer one's index. The simulator
// runs on one thread.
class QorSimNodeNames {
public:
   explicit QorSimNodeNames(QorZYNDummyImpl* server);
   ~QorSimNodeNames();
   QorSimNodeNames(const QorSimNodeNames&) = delete;
   QorSimNodeNames& operator=(const QorSimNodeNames&) = delete;

   // The node of the name, from the open scope's index when there is one
   // for the server, else by a walk of the tree.
   static QorNode* Find(QorZYNDummyImpl* server, const std::string& name);

private:
   QorNode* Lookup(const std::string& name);
   void Add(QorNode* node);

   QorZYNDummyImpl* _server;
   bool _built = false;
   // Keys view the nodes' own names, which stay put while the scope is open.
   std::unordered_map<std::string_view, QorNode*> _nodes;
};

// 60 s: the spacing of statistics samples, in microseconds.
extern const int64_t dsInt;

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
   bool DoAllocChange(QorGroup* pool, const QorAlloc& alloc, QorChangeResType type) override;
   size_t GetNumResidentVms() const override { return _hostVms.size(); }
   void GetResourceUsage(QorTime now, int64_t& payload, int64_t& overhead, int64_t& idle, int64_t& payloadMem,
                         int64_t& overheadMem, int64_t& idleMem, int64_t& powerCost) override;
   void PrintTotalVmResourceUsage() override;
   void ShowGroupAllocs() const override;
   virtual void UnfreezeVms() {}
   virtual void AddSimVm(QorSimVm* vm);

   void RemoveSimVm(QorSimVm* vm);
   // Divides at `second` and answers the seconds since the previous divvy.
   int ComputeHostVmLoads(int second);
   void HostDivvy(int second, int interval);
   void CheckCapacity(QorResource rsc, int reserved);
   bool HostReadyForMaintOrStandby(QorZYNDummyImpl* server);
   void AdjustConsumedResources(int64_t cpuPayload, int64_t memPayload, int64_t idleMem);
   void CalculateEMin(QorGroup* pool, std::map<QorId, int>& memMap, std::map<QorId, int>& cpuMap);
   // Copies the simulated VM into its model VM and pushes its samples.
   void UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, int second);

   int _idleMhz = 0;
   int _unusedMB = 0;
   int _basePower;
   int _cpuPower;
   std::map<std::string, QorSimVm*> _hostVms; // by name; the server owns the VMs
   std::map<QorId, QorAlloc> _groupAllocs;    // pool id -> its allocation on this host
   std::map<QorId, QorSimEntitled> _groups;   // pool id -> its divvy entry on this host
   QorTime _lastUpdateTime = 0;               // whole seconds
   int _numMigs = 0;
   int _zabrixOverheadMB = 0;
   int64_t _costMBSecs = 0;
   int64_t _idleMegaCycles = 0;
   int64_t _costMegaCycles = 0;
   int64_t _idleMBSecs = 0;
   int64_t _powerCost = 0;
   int64_t _costZabrixCycles = 0;
   int64_t _costZabrixMBSecs = 0;
   int64_t _costZabrixidleMBSecs = 0;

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
   void InitGroup(QorGroup* pool);
   int DivvyResource(QorResource rsc, int chunk, int interval, QorGroup* root);
   int GroupReservations(QorGroup* pool, QorResource rsc);
   int TopDownDivvy(QorGroup* pool, QorResource rsc, int chunk);
   // TopDownDivvy of the whole tree, answered from the previous divvy of
   // the resource when everything it reads is as it was then.
   int TopDownDivvyOrRepeat(QorGroup* root, QorResource rsc, int chunk);
   // Appends to key everything TopDownDivvy of the pool reads (the tree's
   // shape below it and, per entry, the held amount, demand, limit, id and
   // what its share ratio is made of), and to entries the entries it may
   // change, in a fixed order.
   void CollectDivvyInputs(QorGroup* pool, QorResource rsc, std::vector<uint64_t>& key,
                           std::vector<QorSimEntitled*>& entries);
   // A pool's children as the divvy of one update sees them, in the tree's
   // order: the divvy entries of its child pools and of its VMs on this host
   // (not of an inactive agent VM), and its child pools. InitGroup fills them
   // for every pool of the tree once per divvy, so that the later steps need
   // not walk every VM of the tree and look it up by name again.
   struct DivvyChildren {
      std::vector<QorSimEntitled*> entries;
      std::vector<QorGroup*> pools;
   };
   const DivvyChildren& ChildrenOf(QorGroup* pool) const;
   QorSimVm* FindHostVm(const std::string& name) const;
   void SetupVmStats(QorDomainStats* stats, QorSimVm* vm, QorVm* qorVm, int second);
   void SetupHostStats(QorDomainStats* stats, int second);

   QorZYNDummyImpl* _server = nullptr;
   std::unordered_map<const QorGroup*, DivvyChildren> _divvyChildren;
   // The host's VMs by name while a divvy runs.
   std::unordered_map<std::string_view, QorSimVm*> _divvyVms;
   // The last share divvy of each resource: what it read and what it left.
   // A host is divided again after every load change and at every refresh,
   // often with nothing changed since the last time; TopDownDivvy reads
   // nothing but the key's values, so the same key gives the same result.
   struct DivvyMemo {
      std::vector<uint64_t> key; // empty before the first divvy; a key never is
      std::vector<int> used; // _usedResource of the entries, in key order
      int remain = 0;
   };
   DivvyMemo _divvyMemo[QOR_RESOURCE_HOST_NUM];
   std::vector<uint64_t> _divvyKey;
   std::vector<QorSimEntitled*> _divvyEntries;
};
