// The structures that divide the cluster-wide pool settings per host: the VM
// location tracker (which VMs run on or migrate to each host, and what they
// reserve there), the cluster allocation tree (id-indexed view of the
// configuration), and the host allocation tree that computes one host's
// local pool tree and the resource-settings actions that bring the host in
// line with it.
#pragma once

#include "brakvel/object.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include <list>
#include <map>
#include <unordered_map>
#include <vector>

class ZynMutex;

// Whether a child of a pool takes part when the pool's settings are divided
// by its children's shares: a pool always, a VM when the configuration holds
// it. A server may keep VMs in its pools that it leaves out of the
// configuration (the simulator keeps its powered-off VMs there); they are no
// part of the engine's input, and a dump of the configuration cannot carry
// them. Without a configuration every child takes part.
bool QorSharesInPool(const QorNode& child, const QorDomainConfig* config);

// The VMs recorded on one host and the reservations they hold there.
class QorHostMap : public Brakvel::ObjectImpl {
public:
   enum State { runningOn = 0, migratingTo = 1, poweredOff = 2 };

   QorHostMap();
   ~QorHostMap() override;
   QorHostMap(const QorHostMap&) = delete;
   QorHostMap& operator=(const QorHostMap&) = delete;

   // Records or replaces the VM's state. The caller holds _vmStateLock.
   void SetVmHost(QorId vmId, State state);
   // True, with the state, when the VM is recorded.
   bool IsVmOnHost(QorId vmId, State& state) const;

   Brakvel::Ref<ZynMutex> _vmStateLock; // "QorHostMap", lock level -10
   std::unordered_map<QorId, State> _hostVmMap;
   // Sum of the reservations of the VMs recorded on the host (MHz, MB).
   int _hostCurrentAllocation[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
};

// Which VMs each host of the configuration holds.
class QorVmLocationTracker : public Brakvel::ObjectImpl {
public:
   // Rebuilds every host map from the configuration; reservations come from
   // the module's cached entitlements (the VM's own settings without one).
   void SyncFromDomainConfig(QorDomainConfig* config, QorResourceModule* module);
   // The host's map, null for a host the tracker does not hold.
   Brakvel::Ref<QorHostMap> GetHostMap(QorId hostId) const;

   std::unordered_map<QorId, Brakvel::Ref<QorHostMap>> _hostMap;
};

// The configuration's pools, VMs and hosts by id.
class QorClusterAllocTree : public Brakvel::ObjectImpl {
public:
   explicit QorClusterAllocTree(QorDomainConfig* config);

   Brakvel::Ref<QorGroup> _rootRp;
   std::unordered_map<QorId, Brakvel::Ref<QorVm>> _vms;
   std::unordered_map<QorId, Brakvel::Ref<QorHost>> _hosts;
   std::unordered_map<QorId, Brakvel::Ref<QorGroup>> _rps;
};

// What dividing each pool's settings over its children needs that is the
// same on every host: the children that share in the pool (QorSharesInPool)
// in child order, and the sums of their CPU and memory shares. Computed once
// for a tree and a configuration and handed to every host's tree.
class QorPoolShares {
public:
   struct Pool {
      std::vector<QorNode*> sharing;                        // in child order
      int64_t allShares[QOR_RESOURCE_HOST_NUM] = {0, 0}; // summed over `sharing`
   };

   // Every pool of the tree under root; `config` as QorSharesInPool takes it.
   QorPoolShares(QorGroup* root, const QorDomainConfig* config);
   QorPoolShares(const QorPoolShares&) = delete;
   QorPoolShares& operator=(const QorPoolShares&) = delete;

   // The pool's entry; the pool must lie in the tree.
   const Pool& Of(const QorGroup* pool) const { return _pools.at(pool); }

private:
   void AddPool(QorGroup* pool, const QorDomainConfig* config);

   std::unordered_map<const QorGroup*, Pool> _pools;
};

// One host's copy of the pool tree, holding the VMs that run there, with the
// allocation of every pool and VM on that host.
class HostAllocTree {
public:
   struct HostAllocTreeNodeInfo {
      Brakvel::Ref<QorNode> node;
      QorAlloc alloc;                                // computed for this host
      unsigned vmMin[QOR_RESOURCE_HOST_NUM] = {0, 0}; // VM: used minimum; pool: its local children's sum
   };

   // Builds the local tree of the host under root (holding the host map's
   // lock for reading) and scales the reservations to the host's capacity.
   HostAllocTree(QorResourceModule* module, const Brakvel::Ref<QorGroup>& root, const Brakvel::Ref<QorHost>& host);
   // The same with the pools' shares computed once for every host: `shares`
   // must be of root's tree and of the configuration of the module's service
   // interface, and outlive the constructor.
   HostAllocTree(QorResourceModule* module, const Brakvel::Ref<QorGroup>& root, const Brakvel::Ref<QorHost>& host,
                 const QorPoolShares& shares);
   HostAllocTree(const HostAllocTree&) = delete;
   HostAllocTree& operator=(const HostAllocTree&) = delete;

   // Appends a resource-settings action for every pool and VM (except the
   // root) whose computed allocation differs from the one set on the host.
   void GetAllAllocChanges(std::list<Brakvel::Ref<QorActionBase>>& actions) const;

   // The computed node information, null for a node outside the local tree.
   const HostAllocTreeNodeInfo* GetNodeInfo(QorId id) const;
   bool IsGroupEmpty(QorId poolId) const;
   // Whether the host's reservations of CPU or memory were scaled down to its
   // capacity; never for the other resources.
   bool IsScaled(QorResource rsc) const { return rsc < QOR_RESOURCE_HOST_NUM && _scaled[rsc]; }

private:
   // An extra allocation of a VM migrating to the host it runs on.
   struct ExtraAlloc {
      QorAlloc alloc;
      unsigned vmMin[QOR_RESOURCE_HOST_NUM];
   };

   void Build(const QorPoolShares& shares);
   bool SetupChildren(QorGroup* root, const QorHostMap& hostMap, const QorPoolShares& poolShares);
   // The setting up of one pool once its children are: `localChildren` are
   // those on this host, `extras` the second allocations of VMs migrating
   // within it, `empty` whether none holds a VM here.
   bool SetupPool(QorGroup* pool, const QorPoolShares::Pool& sums, const std::vector<QorNode*>& localChildren,
                  const std::vector<ExtraAlloc>& extras, bool empty);
   void SetupChildVm(QorVm* vm, std::vector<QorNode*>& localChildren, std::vector<ExtraAlloc>& extras);
   void ScaleMinIfNeeded();

   QorResourceModule* _module;
   // The configuration whose VMs share in the pools (that of the module's
   // service interface); null when there is none.
   const QorDomainConfig* _config = nullptr;
   Brakvel::Ref<QorHost> _myHost;
   Brakvel::Ref<QorGroup> _rootGroup;
   std::map<QorId, HostAllocTreeNodeInfo> _localNodes;
   std::map<QorId, bool> _isGroupEmpty;
   bool _scaled[QOR_RESOURCE_HOST_NUM] = {false, false};
};
