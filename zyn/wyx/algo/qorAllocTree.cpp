// The VM location tracker, the cluster allocation tree and the host
// allocation tree with its resource-settings actions.

#include "wyx/algo/qorAllocTree.h"

#include "common/zynMutex.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <cmath>

namespace {

// Divides the cluster-wide pool tree into the local tree of one host and derives the actions that
// bring that host in line. SyncFromDomainConfig records which VMs sit on which host, and
// QorPoolShares sums up the child shares of each pool. A HostAllocTree combines the two: Build
// walks the pools bottom-up into _localNodes, then ScaleMinIfNeeded cuts the pool reservations if
// the root's exceed the host's capacity. GetAllAllocChanges reads those nodes and emits only
// differences. The tracker has to be synced before a tree is built, or the host counts as holding
// no VM. Pools and VMs share _localNodes, so their ids must not collide.
constexpr QorResource kHostResources[] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
// A limit above this is no limit.
constexpr int64_t kLargestLimit = 99999999;

// The id-keyed hash maps of this file start small and grow at load 1.0.
template <class Map>
void InitHashMap(Map& map)
{
   map.max_load_factor(1.0f);
   // At least 10 buckets at load 1.0 take 10 ids before the first rehash.
   map.rehash(10);
}

// True for a VM that migrates within one host. Such a VM counts twice there: SyncFromDomainConfig
// adds its reservation to the same host map two times, and SetupChildVm gives it an extra
// allocation.
bool InSelfZabrix(const QorVm* vm)
{
   return vm->_vmState == QOR_VM_HOT_MIGRATING && vm->_destHostId == vm->_runningOn;
}

// The allocation the module holds for the VM, or the VM's own settings when
// there is no module.
void CachedEntitlements(QorResourceModule* module, QorVm* vm, QorHost* host, QorAlloc& alloc)
{
   if (module != nullptr) {
      module->GetCachedEntitlements(vm, host, false, alloc);
   } else {
      // Overwrites the whole of alloc; the host plays no part in this branch.
      alloc = vm->_qorAlloc;
   }
}

} // namespace

bool QorSharesInPool(const QorNode& child, const QorDomainConfig* config)
{
   if (config == nullptr || !child.IsVm()) {
      return true;
   }
   // The object found under the id must be this very one. Another object with an equal id does not
   // make the child share.
   return config->FindQorObjectWithId(child.GetId()).GetPtr() == &child;
}

// ---------------------------------------------------------------------------
// QorHostMap and the location tracker

QorHostMap::QorHostMap() : _vmStateLock(Brakvel::MakeRef<ZynMutex>("QorHostMap", -10))
{
   InitHashMap(_hostVmMap);
}

QorHostMap::~QorHostMap() = default;

void QorHostMap::SetVmHost(QorId vmId, State state)
{
   _hostVmMap[vmId] = state;
}

// On false, state is left unwritten, so the caller may read it only after a true result.
bool QorHostMap::IsVmOnHost(QorId vmId, State& state) const
{
   const auto it = _hostVmMap.find(vmId);
   if (it == _hostVmMap.end()) {
      return false;
   }
   state = it->second;
   return true;
}

// Makes an empty map for each host first, then places each VM by its power state. A VM with a 500
// MHz reservation migrating from host 1 to host 2 is recorded as migratingTo on 2 and runningOn on
// 1, and adds 500 to both sums. VMs in other states than the three below get no record.
void QorVmLocationTracker::SyncFromDomainConfig(QorDomainConfig* config, QorResourceModule* module)
{
   // New map objects replace the old ones, so the reservation sums start at zero again. A Ref
   // obtained earlier from GetHostMap still refers to the old object.
   _hostMap.clear();
   InitHashMap(_hostMap);
   for (const auto& host : config->_hosts) {
      _hostMap[host->GetId()] = Brakvel::MakeRef<QorHostMap>();
   }
   for (const auto& vm : config->_vms) {
      std::pair<QorId, QorHostMap::State> places[2];
      int count = 0;
      switch (vm->_vmState) {
      case QOR_VM_HOT_MIGRATING:
         // The destination goes first on purpose: when both ids name the same host, the second
         // write wins and the VM ends up as runningOn.
         places[count++] = {vm->_destHostId, QorHostMap::migratingTo};
         places[count++] = {vm->_runningOn, QorHostMap::runningOn};
         break;
      // A VM powering on is placed by its destination, yet recorded as already running there.
      case QOR_VM_POWERING_ON: places[count++] = {vm->_destHostId, QorHostMap::runningOn}; break;
      case QOR_VM_POWERED_ON: places[count++] = {vm->_runningOn, QorHostMap::runningOn}; break;
      default: break;
      }
      if (count == 0) {
         continue;
      }
      QorAlloc alloc;
      // Asked once and without a host, so both ends of a migration are charged the same
      // reservation.
      CachedEntitlements(module, vm.GetPtr(), nullptr, alloc);
      for (int i = 0; i < count; i++) {
         const auto it = _hostMap.find(places[i].first);
         // An id the configuration has no host for is passed over; the VM's other place is still
         // recorded.
         if (it == _hostMap.end()) {
            continue;
         }
         QorHostMap& map = *it->second;
         map.SetVmHost(vm->GetId(), places[i].second);
         for (const QorResource rsc : kHostResources) {
            // Added in 64 bits so that the int cannot wrap: 2147483000 + 1000 gives 2147484000,
            // which is past INT_MAX and has to be saturated.
            map._hostCurrentAllocation[rsc] = QorSaturate<int>(int64_t{map._hostCurrentAllocation[rsc]} +
                                                               alloc._resAlloc[rsc].GetReservationOr0());
         }
      }
   }
}

Brakvel::Ref<QorHostMap> QorVmLocationTracker::GetHostMap(QorId hostId) const
{
   const auto it = _hostMap.find(hostId);
   return it == _hostMap.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Cluster allocation tree

QorClusterAllocTree::QorClusterAllocTree(QorDomainConfig* config) : _rootRp(config->_resourceRoot)
{
   InitHashMap(_vms);
   InitHashMap(_hosts);
   InitHashMap(_rps);
   for (const auto& pool : config->_groups) {
      // If an id is repeated, the later object replaces the earlier one; the same goes for the two
      // maps below.
      _rps[pool->GetId()] = pool;
   }
   for (const auto& vm : config->_vms) {
      _vms[vm->GetId()] = vm;
   }
   for (const auto& host : config->_hosts) {
      _hosts[host->GetId()] = host;
   }
}

// ---------------------------------------------------------------------------
// Pool shares

QorPoolShares::QorPoolShares(QorGroup* root, const QorDomainConfig* config)
{
   // A null root leaves _pools empty, and Of then throws for whatever pool it is asked about.
   if (root != nullptr) {
      AddPool(root, config);
   }
}

void QorPoolShares::AddPool(QorGroup* root, const QorDomainConfig* config)
{
   // Every pool of the tree, with a stack of its own rather than recursion
   // (trees may be thousands of levels deep); the order of the pools does
   // not matter.
   std::vector<QorGroup*> pending{root};
   while (!pending.empty()) {
      QorGroup* pool = pending.back();
      pending.pop_back();
      const auto inserted = _pools.emplace(pool, Pool());
      if (!inserted.second) {
         continue; // a pool reached twice has the same children both times
      }
      Pool& entry = inserted.first->second;
      for (const auto& child : pool->_children) {
         if (!QorSharesInPool(*child, config)) {
            continue;
         }
         entry.sharing.push_back(child.GetPtr());
         for (const QorResource rsc : kHostResources) {
            // These sums are the denominators in SetupPool. Children with 4000, 2000 and 2000
            // shares give 8000, wherever their VMs run.
            entry.allShares[rsc] += child->_qorAlloc.GetShares(rsc, child->GetShareScale(rsc));
         }
      }
      // QorSharesInPool accepts every pool, so no subtree is dropped here and SetupChildren finds
      // an entry for each pool it descends into.
      for (QorNode* child : entry.sharing) {
         if (child->IsGroup()) {
            pending.push_back(static_cast<QorGroup*>(child));
         }
      }
   }
}

// ---------------------------------------------------------------------------
// Host allocation tree

HostAllocTree::HostAllocTree(QorResourceModule* module, const Brakvel::Ref<QorGroup>& root,
                             const Brakvel::Ref<QorHost>& host)
   : _module(module), _myHost(host), _rootGroup(root)
{
   QorSpi* spi = module != nullptr ? module->GetSpi() : nullptr;
   if (spi != nullptr) {
      _config = spi->_domainConfig.GetPtr();
   }
   // Needed only while Build runs; the walk keeps pointers into it on its own stack and nothing in
   // the tree retains them.
   const QorPoolShares shares(root.GetPtr(), _config);
   Build(shares);
}

HostAllocTree::HostAllocTree(QorResourceModule* module, const Brakvel::Ref<QorGroup>& root,
                             const Brakvel::Ref<QorHost>& host, const QorPoolShares& shares)
   : _module(module), _myHost(host), _rootGroup(root)
{
   QorSpi* spi = module != nullptr ? module->GetSpi() : nullptr;
   if (spi != nullptr) {
      _config = spi->_domainConfig.GetPtr();
   }
   Build(shares);
}

void HostAllocTree::Build(const QorPoolShares& shares)
{
   Brakvel::Ref<QorHostMap> hostMap;
   QorSpi* spi = _module != nullptr ? _module->GetSpi() : nullptr;
   if (spi != nullptr && spi->_vmTracker) {
      hostMap = spi->_vmTracker->GetHostMap(_myHost->GetId());
   }
   if (!hostMap) {
      // A host the tracker does not know holds no VM.
      QOR_LOG(qorLogVar, QorLevel::error, "HostAllocTree: no VM location map for host %1", _myHost->GetName());
      // With an empty map the walk still gives each pool a node and marks it empty, so the later
      // calls work as usual.
      hostMap = Brakvel::MakeRef<QorHostMap>();
   }
   // Held to the end of Build, which covers each IsVmOnHost lookup of the walk. hostMap is
   // declared earlier, so the reader is released before the map can go away.
   ZynMutexReader reader(hostMap->_vmStateLock);
   SetupChildren(_rootGroup.GetPtr(), *hostMap, shares);
   // Must follow the walk: it compares the root's finished reservation and vmMin sums with the
   // capacity.
   ScaleMinIfNeeded();
}

const HostAllocTree::HostAllocTreeNodeInfo* HostAllocTree::GetNodeInfo(QorId id) const
{
   const auto it = _localNodes.find(id);
   return it == _localNodes.end() ? nullptr : &it->second;
}

bool HostAllocTree::IsGroupEmpty(QorId poolId) const
{
   const auto it = _isGroupEmpty.find(poolId);
   // An id that was never set up as a pool counts as empty.
   return it == _isGroupEmpty.end() || it->second;
}

// The tree is walked with a stack of its own rather than by recursion (trees
// may be thousands of levels deep): the children of a pool in order, each
// child pool's subtree before the next child, and a pool is set up
// (SetupPool) once all its children are.
bool HostAllocTree::SetupChildren(QorGroup* root, const QorHostMap& hostMap, const QorPoolShares& poolShares)
{
   // A pool partway through its children. `next` tells where to resume after a child pool's
   // subtree, and the last three members gather what SetupPool needs.
   struct Frame {
      QorGroup* pool;
      const QorPoolShares::Pool* sums;
      size_t next; // the next child of sums->sharing
      std::vector<QorNode*> localChildren;
      std::vector<ExtraAlloc> extras;
      bool empty;
   };
   std::vector<Frame> stack;
   stack.push_back({root, &poolShares.Of(root), 0, {}, {}, true});
   while (true) {
      // Refers into the vector, so it dangles after a push_back or pop_back. That is why the push
      // below is followed at once by continue, and why `next` is advanced before it.
      Frame& top = stack.back();
      if (top.next < top.sums->sharing.size()) {
         QorNode* child = top.sums->sharing[top.next++];
         if (child->IsGroup()) {
            QorGroup* pool = static_cast<QorGroup*>(child);
            stack.push_back({pool, &poolShares.Of(pool), 0, {}, {}, true});
            continue;
         }
         QorVm* vm = static_cast<QorVm*>(child);
         const ZynQorVmState state = vm->_vmState;
         QorHostMap::State where;
         // The state comes from the VM and the place from the tracker, so a VM powered off since
         // the last sync is left out although its record remains. Either end of a migration counts
         // as being here.
         if ((state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING || state == QOR_VM_POWERING_ON) &&
             hostMap.IsVmOnHost(vm->GetId(), where)) {
            SetupChildVm(vm, top.localChildren, top.extras);
            top.empty = false;
         }
         continue;
      }
      const bool empty = SetupPool(top.pool, *top.sums, top.localChildren, top.extras, top.empty);
      if (stack.size() == 1) {
         return empty;
      }
      // Copied out first, since pop_back destroys the frame that `top` refers to.
      QorGroup* pool = top.pool;
      stack.pop_back();
      Frame& parent = stack.back();
      if (!empty) {
         parent.empty = false;
      }
      // Empty pools are added too. They count as local children in the head-count ratio of
      // SetupPool.
      parent.localChildren.push_back(pool);
   }
}

// Reservations, limits and vmMin are summed over the local children and extras, while the shares
// are the pool's own, scaled to the local part. The nodes of localChildren must already be filled
// in, which the bottom-up walk ensures.
bool HostAllocTree::SetupPool(QorGroup* pool, const QorPoolShares::Pool& sums,
                              const std::vector<QorNode*>& localChildren, const std::vector<ExtraAlloc>& extras,
                              bool empty)
{
   const int64_t* allShares = sums.allShares;
   const size_t sharingChildren = sums.sharing.size();
   // std::map keeps references valid across insertions, so info survives the child lookups below.
   HostAllocTreeNodeInfo& info = _localNodes[pool->GetId()];
   info.node = Brakvel::Ref<QorNode>(pool);
   // Cleared because a pool reached twice is set up twice on the same node, and its minima would
   // otherwise add up.
   info.vmMin[QOR_RESOURCE_CPU] = 0;
   info.vmMin[QOR_RESOURCE_MEM] = 0;

   int64_t localShares[QOR_RESOURCE_HOST_NUM] = {0, 0};
   int64_t reservation[QOR_RESOURCE_HOST_NUM] = {0, 0};
   // A pool with no local children keeps a limit of 0 here; GetAllAllocChanges may still replace
   // it.
   int64_t limit[QOR_RESOURCE_HOST_NUM] = {0, 0};
   auto addAlloc = [&](const QorAlloc& alloc, const unsigned vmMin[], const QorNode* node) {
      for (const QorResource rsc : kHostResources) {
         const QorResourceAllocInfo& r = alloc._resAlloc[rsc];
         localShares[rsc] += alloc.GetShares(rsc, node->GetShareScale(rsc));
         reservation[rsc] += r.GetReservationOr0();
         info.vmMin[rsc] += vmMin[rsc];
         // A single child without a limit makes the whole sum unlimited.
         if (!r._limit.has_value() || *r._limit > kLargestLimit) {
            limit[rsc] = QOR_UNLIMITED;
         } else if (limit[rsc] <= kLargestLimit) {
            // Adding stops once the sum passes kLargestLimit: 60000000 twice gives 120000000, and
            // a third limit is no longer added.
            limit[rsc] += *r._limit;
         }
      }
   };
   for (const QorNode* child : localChildren) {
      const HostAllocTreeNodeInfo& childInfo = _localNodes[child->GetId()];
      addAlloc(childInfo.alloc, childInfo.vmMin, child);
   }
   for (const ExtraAlloc& extra : extras) {
      // Extras raise the reservation, limit and vmMin sums, but not the number of local children.
      // SetupChildVm has set their shares to 0.
      addAlloc(extra.alloc, extra.vmMin, pool);
   }

   int32_t shares[QOR_RESOURCE_HOST_NUM] = {0, 0};
   for (const QorResource rsc : kHostResources) {
      info.alloc._resAlloc[rsc]._expandableReservation = pool->_qorAlloc._resAlloc[rsc].IsExpandable();
      const float own = static_cast<float>(pool->_qorAlloc.GetShares(rsc, pool->GetShareScale(rsc)));
      // The pool keeps the part of its own shares that its local children hold among all sharing
      // children. With 4000 own shares, 2000 local and 8000 in all, it gets 4000 * (2000 / 8000) =
      // 1000.
      if (allShares[rsc] != 0) {
         // Shares near INT32_MAX round up to 2^31 as floats: saturate.
         shares[rsc] = QorSaturateReal<int32_t>(own * (static_cast<float>(localShares[rsc]) /
                                                        static_cast<float>(allShares[rsc])));
      } else if (sharingChildren != 0) {
         // With all child shares at zero the children are counted instead: one local child of four
         // leaves 1000 of 4000 own shares.
         shares[rsc] = QorSaturateReal<int32_t>(
            (static_cast<float>(localChildren.size()) / static_cast<float>(sharingChildren)) * own);
      } else {
         // No child shares in the pool, so none was local and this sum is still 0.
         shares[rsc] = QorSaturate<int32_t>(localShares[rsc]);
      }
   }
   info.alloc.InitAlloc(QorSaturate<int32_t>(reservation[QOR_RESOURCE_CPU]), limit[QOR_RESOURCE_CPU],
                        shares[QOR_RESOURCE_CPU], QorSaturate<int32_t>(reservation[QOR_RESOURCE_MEM]),
                        limit[QOR_RESOURCE_MEM], shares[QOR_RESOURCE_MEM]);
   _isGroupEmpty[pool->GetId()] = empty;
   return empty;
}

void HostAllocTree::SetupChildVm(QorVm* vm, std::vector<QorNode*>& localChildren, std::vector<ExtraAlloc>& extras)
{
   const QorId hostId = _myHost->GetId();
   // True only in the tree of the source host. For a move from host 1 to host 2, host 1's tree
   // passes its host to CachedEntitlements, while host 2's passes null.
   const bool leavingThisHost =
      vm->_vmState == QOR_VM_HOT_MIGRATING && vm->_runningOn == hostId && vm->_destHostId != hostId;
   HostAllocTreeNodeInfo& info = _localNodes[vm->GetId()];
   info.node = Brakvel::Ref<QorNode>(vm);
   CachedEntitlements(_module, vm, leavingThisHost ? _myHost.GetPtr() : nullptr, info.alloc);
   for (const QorResource rsc : kHostResources) {
      // A negative minimum becomes 0; cast to unsigned, -1 would turn into 4294967295.
      info.vmMin[rsc] = static_cast<unsigned>(std::max(vm->GetUsedMin(rsc), 0));
   }
   localChildren.push_back(vm);

   if (InSelfZabrix(vm)) {
      ExtraAlloc extra;
      CachedEntitlements(_module, vm, nullptr, extra.alloc);
      for (const QorResource rsc : kHostResources) {
         // allShares counts each child once. Repeating the VM's shares here could lift the local
         // ratio in SetupPool above 1.
         extra.alloc._resAlloc[rsc]._shares = 0;
         extra.alloc._resAlloc[rsc]._sharesLevel = Kox::SharesInfo::custom;
         extra.vmMin[rsc] = info.vmMin[rsc];
      }
      // On such a host the second allocation reserves no CPU and just the memory overhead limit. A
      // VM reserving 4096 MB with a limit of 100 adds 4196 to its pool rather than 8192.
      if (_myHost->_supportsHyf) {
         extra.alloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 0;
         extra.alloc._resAlloc[QOR_RESOURCE_MEM]._reservation =
            _module != nullptr ? _module->GetCachedMemOverheadLimit(vm) : vm->GetOverheadLimit();
      }
      extras.push_back(extra);
   }
}

// Keeps each pool's used minimum and shrinks what lies above it by one common factor. With R =
// 1000, H = 700 and V = 400 the factor is 300 / 600 = 0.5, so a pool reserving 600 with a vmMin of
// 300 gets 300 + 0.5 * 300 = 450, and the root gets exactly 700.
void HostAllocTree::ScaleMinIfNeeded()
{
   const HostAllocTreeNodeInfo& root = _localNodes[_rootGroup->GetId()];
   for (const QorResource rsc : kHostResources) {
      // R, and V below, are copied before the loop, because the root is itself one of the pools
      // rescaled there.
      const int64_t R = root.alloc._resAlloc[rsc].GetReservationOr0();
      const int64_t H = _myHost->_capacity._total[rsc];
      if (R <= H) {
         continue;
      }
      _scaled[rsc] = true;
      const int64_t V = root.vmMin[rsc];
      for (auto& entry : _localNodes) {
         HostAllocTreeNodeInfo& info = entry.second;
         // VMs keep their full reservations; only pools are cut.
         if (!info.node->IsGroup()) {
            continue;
         }
         QorResourceAllocInfo& r = info.alloc._resAlloc[rsc];
         int64_t scaled = 0;
         // Here R > H >= V, so the divisor R - V is above zero. If even the minima exceed the
         // capacity, each pool's reservation drops to 0.
         if (H >= V) {
            const int64_t v = info.vmMin[rsc];
            const double share = static_cast<double>(H - V) / static_cast<double>(R - V);
            scaled = static_cast<int64_t>(std::trunc(v + share * static_cast<double>(r.GetReservationOr0() - v)));
         }
         r._reservation = QorSaturate<int32_t>(scaled);
         // A cut pool may hold less than its VMs reserve, so it has to be able to draw on its
         // parent.
         r._expandableReservation = true;
      }
   }
}

// Pools and VMs are judged differently: a pool's computed local allocation is compared with the
// one set on this host, a VM's cluster settings with its current ones. Actions are appended in id
// order, and what the list already holds stays.
void HostAllocTree::GetAllAllocChanges(std::list<Brakvel::Ref<QorActionBase>>& actions) const
{
   const QorId hostId = _myHost->GetId();
   for (const auto& entry : _localNodes) {
      const HostAllocTreeNodeInfo& info = entry.second;
      QorNode* node = info.node.GetPtr();
      if (node == _rootGroup.GetPtr()) {
         continue;
      }
      QorAlloc alloc;
      Brakvel::Optional<QorAlloc> current;
      QorVm* vm = nullptr;
      if (node->IsGroup()) {
         const QorGroup* pool = static_cast<const QorGroup*>(node);
         alloc = info.alloc;
         for (const QorResource rsc : _module != nullptr ? _module->GetResources() : std::vector<QorResource>()) {
            if (rsc >= QOR_RESOURCE_HOST_NUM) {
               continue;
            }
            const Brakvel::Optional<int32_t>& ownLimit = pool->_qorAlloc._resAlloc[rsc]._limit;
            if (!ownLimit.has_value() || *ownLimit > kLargestLimit) {
               // The summed limit applies only to a pool with a limit of its own. If two VMs
               // limited to 1000 each sit in an unlimited pool, their 2000 is discarded here.
               alloc._resAlloc[rsc]._limit = QOR_UNLIMITED;
            }
         }
         alloc._empty = IsGroupEmpty(pool->GetId());
         current = pool->GetCurAllocOnHost(hostId);
      } else {
         vm = static_cast<QorVm*>(node);
         // A migrating VM gets no action, unless it moves within this host, has a positive
         // _hyfOverhead and the host has _supportsHyf set.
         if (vm->_vmState == QOR_VM_HOT_MIGRATING &&
             !(InSelfZabrix(vm) && vm->_hyfOverhead > 0 && _myHost->_supportsHyf)) {
            continue;
         }
         alloc = vm->_qorAlloc;
         for (const QorResource rsc : kHostResources) {
            alloc._resAlloc[rsc]._expandableReservation.reset();
         }
         alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit =
            _module != nullptr ? _module->GetCachedMemOverheadLimit(vm) : vm->GetOverheadLimit();
         alloc._empty = false;
         current = vm->_curAlloc;
      }
      // Set before the comparison, so that both it and the action work with the parent the node
      // has now.
      alloc._curParentId = node->_parentId;
      // A node with no current allocation on record gets an action in any case.
      if (current.has_value() && alloc == *current) {
         continue;
      }
      if (vm != nullptr && vm->_vmState == QOR_VM_POWERING_ON) {
         // Cleared only after the comparison, which still uses the limit; the action for a VM
         // powering on goes out without one.
         alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.reset();
      }
      actions.push_back(Brakvel::MakeRef<QorActionChangeResourceSettings>(
         node->GetId(), node->GetName(), node->_parentId, hostId, QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, vm != nullptr,
         alloc._empty));
   }
}
