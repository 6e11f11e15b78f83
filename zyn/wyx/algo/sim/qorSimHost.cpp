// Simulated hosts: the divvy of CPU and memory over the pool tree, the
// migration charges, the usage counters and the statistics samples.
#include "wyx/algo/sim/qorSimHost.h"

#include "featureStateSwitch/featureState.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

const int64_t dsInt = 60000000;

namespace {
constexpr int kDivvyChunk = 5;          // MHz or MB handed out per step of the shares divvy
constexpr int kDefaultOverheadMB = 75;  // memory overhead without growth
constexpr uint64_t kPredictedOverheadBytes = 78643200; // 75 MB

bool NetworkAware()
{
   return FeatureState_IsOn(FeatureList.NetworkAwareWyx);
}

bool IsRunningHostState(ZynQorHostState state)
{
   return QorSimHost::IsOn(state);
}

// A node as the checking build names it: its name and where it lives, so
// that two nodes of one name differ.
std::string NodeText(const void* node, const std::string& name)
{
   if (node == nullptr) {
      return "none";
   }
   return name + "@" + std::to_string(reinterpret_cast<uintptr_t>(node));
}

std::string NodeText(const QorNode* node)
{
   return NodeText(node, node != nullptr ? node->GetName() : std::string());
}

// The serials of the last tree index made and of the last set of hosts
// whose overheads the hosts set: numbers no other index or set of the
// process has.
std::atomic<uint64_t> sLastIndexSerial{0};
std::atomic<uint64_t> sLastOverheadHostsSerial{0};

void RefreshOverheadHosts(QorZYNDummyImpl* server);

} // namespace

QorSimTreeIndex::QorSimTreeIndex(QorZYNDummyImpl* server) : _server(server), _serial(++sLastIndexSerial)
{
   if (server == nullptr || server->_openTreeIndex != nullptr) {
      return;
   }
   server->_openTreeIndex = this;
   // The tree is as the kept index saw it: nothing was added or removed
   // anywhere since, so the same nodes sit in the same places under the same
   // names.
   std::unique_ptr<QorSimKeptTreeIndex> kept = std::move(server->_keptTreeIndex);
   if (kept && kept->root == server->GetRootGroup() && kept->builtAt == QorGroup::TreeChangeCount()) {
      _serial = kept->serial;
      _built = true;
      _repeatedNames = kept->repeatedNames;
      _builtRoot = kept->root;
      _builtAt = kept->builtAt;
      _nodes = std::move(kept->nodes);
      _pools = std::move(kept->pools);
   }
}

QorSimTreeIndex::~QorSimTreeIndex()
{
   if (_server == nullptr || _server->_openTreeIndex != this) {
      return;
   }
   _server->_openTreeIndex = nullptr;
   if (_built && _builtAt == QorGroup::TreeChangeCount()) {
      auto kept = std::make_unique<QorSimKeptTreeIndex>();
      kept->root = _builtRoot;
      kept->builtAt = _builtAt;
      kept->serial = _serial;
      kept->repeatedNames = _repeatedNames;
      kept->nodes = std::move(_nodes);
      kept->pools = std::move(_pools);
      _server->_keptTreeIndex = std::move(kept);
   }
}

QorSimTreeIndex* QorSimTreeIndex::Open(QorZYNDummyImpl* server)
{
   return server != nullptr ? server->_openTreeIndex : nullptr;
}

QorNode* QorSimTreeIndex::Find(QorZYNDummyImpl* server, const std::string& name)
{
   QorSimTreeIndex* index = Open(server);
   if (index == nullptr) {
      return server->GetNodeByName(name);
   }
   const NodeInfo* info = index->Lookup(name);
   QorNode* node = info != nullptr ? info->node : nullptr;
   if constexpr (QOR_CHECKING_BUILD) {
      // The long way searches the whole tree: a sample of the lookups of a
      // large one.
      if (index->_findsChecked.Next(index->_nodes.size())) {
         QorCheckShortcut("pool-tree index: node of a name", NodeText(node),
                          NodeText(QorFindObjectDFS(server->GetRootGroup(), name)));
      }
   }
   return node;
}

const QorSimTreeIndex::NodeInfo* QorSimTreeIndex::Lookup(const std::string& name)
{
   Build();
   const auto it = _nodes.find(std::string_view(name));
   return it != _nodes.end() ? &it->second : nullptr;
}

const std::vector<QorSimTreeIndex::PoolInfo>& QorSimTreeIndex::Pools()
{
   Build();
   return _pools;
}

bool QorSimTreeIndex::HasRepeatedNames()
{
   Build();
   return _repeatedNames;
}

void QorSimTreeIndex::Build()
{
   if (_built) {
      return;
   }
   _built = true;
   _builtAt = QorGroup::TreeChangeCount();
   _builtRoot = _server->GetRootGroup();
   if (_builtRoot != nullptr) {
      Add(_builtRoot, -1, 0);
   }
}

void QorSimTreeIndex::Add(QorNode* node, int parent, int place)
{
   // Pre-order with a stack of the pools being walked and the place of the
   // next child in each, so that a deep tree takes no frame per pool.
   struct Frame {
      QorIdSet<QorNode>::const_iterator next;
      QorIdSet<QorNode>::const_iterator end;
      int self;
      int place;
   };
   std::vector<Frame> stack;
   for (;;) {
      if (!_nodes.emplace(node->GetName(), NodeInfo{node, parent, place}).second) {
         _repeatedNames = true;
      }
      if (node->IsGroup()) {
         const int self = static_cast<int>(_pools.size());
         _pools.push_back(PoolInfo{static_cast<QorGroup*>(node), {}});
         if (parent >= 0) {
            _pools[static_cast<size_t>(parent)].childPools.emplace_back(place, self);
         }
         const QorIdSet<QorNode>& children = static_cast<QorGroup*>(node)->_children;
         stack.push_back(Frame{children.begin(), children.end(), self, 0});
      }
      while (!stack.empty() && stack.back().next == stack.back().end) {
         stack.pop_back();
      }
      if (stack.empty()) {
         return;
      }
      Frame& frame = stack.back();
      node = frame.next->GetPtr();
      parent = frame.self;
      place = frame.place++;
      ++frame.next;
   }
}

QorSimHost::QorSimHost(const std::string& name, QorId id, int ozkVersion, int mhz, int numCpus, int memMB,
                       int basePower, int cpuPower, int bootTime, int shutDownTime)
   : QorDirectHost(name, id), _basePower(basePower), _cpuPower(cpuPower)
{
   _ozkVersion = ozkVersion;
   _cpuMhz = mhz;
   _numCpuCores = numCpus;
   _numCpuThreads = numCpus;
   _bootTime = bootTime;
   _shutDownTime = shutDownTime;
   _timeSinceLastExitStandby = 600;
   QOR_LOG(qorLogVar, QorLevel::verbose, "instantiated QorSimHost, mhz=%1, numcpu=%2, mem=%3", mhz, numCpus, memMB);
   // The hypervisor keeps 400 MHz and 200 MB for itself.
   _rawCap[QOR_RESOURCE_CPU] = numCpus * mhz + 400;
   _uncapRawCap[QOR_RESOURCE_CPU] = _rawCap[QOR_RESOURCE_CPU];
   _rawCap[QOR_RESOURCE_MEM] = memMB + 200;
   _uncapRawCap[QOR_RESOURCE_MEM] = _rawCap[QOR_RESOURCE_MEM];
   SetCapacity(numCpus * mhz, memMB);
   SetUncapCapacity(numCpus * mhz, memMB);
   QOR_LOG(qorLogVar, QorLevel::verbose, "instantiated QorSimHost, cappedCapacity=%1, cappedRawMhzCapacity=%2",
           _rawCap[QOR_RESOURCE_CPU], static_cast<int>(_capacity._total[QOR_RESOURCE_CPU]));
}

QorSimHost::~QorSimHost() = default;

int QorSimHost::SimulatedSecond() const
{
   return _server != nullptr ? _server->GetSimulatedTime() : 0;
}

void QorSimHost::SetHostState(ZynQorHostState state)
{
   ChargeBasePower(SimulatedSecond());
   const ZynQorHostState old = GetHostState();
   // Whichever way a host goes into standby it shuts down, and whichever
   // way it comes out it boots.
   if (state == QOR_HOST_STANDBY && IsRunningHostState(old)) {
      ChargeShutdown();
   } else if (state == QOR_HOST_OK && (old == QOR_HOST_STANDBY || old == QOR_HOST_EXIT_STANDBY)) {
      ChargeBoot();
   }
   QorDirectHost::SetHostState(state);
}

bool QorSimHost::IsOn(ZynQorHostState state)
{
   return state == QOR_HOST_OK || state == QOR_HOST_GOING_DOWN || state == QOR_HOST_ENTER_STANDBY;
}

void QorSimHost::ChargeBoot()
{
   _powerCost = QorSaturatingAdd(_powerCost, static_cast<int64_t>(_bootTime) * _basePower);
}

void QorSimHost::ChargeShutdown()
{
   _powerCost = QorSaturatingAdd(_powerCost, static_cast<int64_t>(_shutDownTime) * _basePower);
}

void QorSimHost::ChargeBasePower(int64_t second)
{
   if (second <= _energySince) {
      return;
   }
   // Seconds and watts are each within 31 bits: the product fits.
   if (IsRunningHostState(GetHostState())) {
      _baseEnergy = QorSaturatingAdd(_baseEnergy, (second - _energySince) * _basePower);
   }
   _energySince = second;
}

void QorSimHost::AddSimVm(QorSimVm* vm)
{
   _hostVms.Set(vm->_name, vm);
   vm->host = this;
   vm->_startTime = SimulatedSecond();
}

void QorSimHost::RemoveSimVm(QorSimVm* vm)
{
   if (_hostVms.erase(vm->_name) == 0) {
      QOR_LOG(qorLogVar, QorLevel::error, "vm %1 not found to erase on %2", vm->_name, _hostname);
   }
   // Off this host's clock: until another host takes it, its load changes
   // divide no host.
   if (vm->host == this) {
      vm->host = nullptr;
   }
}

void QorSimHost::RemoveFromCluster(QorSimVm* vm, int second)
{
   ChargeUpTo(second);
   RemoveSimVm(vm);
   AdjustConsumedResources(vm);
   _removedVms[vm->_name] = vm;
}

QorDirectHostVmSet QorSimHost::GetResidentVmData()
{
   QorDirectHostVmSet vms;
   if (_server == nullptr) {
      return vms;
   }
   const QorSimTreeIndex index(_server);
   for (const HostVm& entry : Plan().vms) {
      if (entry.vm != nullptr) {
         vms.insert(entry.vm);
      }
   }
   return vms;
}

void QorSimHost::AppendResidentVms(std::vector<QorResidentVm>& out)
{
   if (_server == nullptr) {
      return;
   }
   const QorSimTreeIndex index(_server);
   const size_t first = out.size();
   for (const HostVm& entry : Plan().vms) {
      if (entry.vm != nullptr) {
         out.push_back(QorResidentVm{entry.vm, entry.simVm});
      }
   }
   // As GetResidentVmData's set: by id, the first met of an id kept.
   const auto byId = [](const QorResidentVm& a, const QorResidentVm& b) { return a.vm->GetId() < b.vm->GetId(); };
   std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), byId);
   const auto sameId = [](const QorResidentVm& a, const QorResidentVm& b) { return a.vm->GetId() == b.vm->GetId(); };
   out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), sameId), out.end());
}

bool QorSimHost::HostReadyForMaintOrStandby(QorZYNDummyImpl* server)
{
   if (server != _server) {
      _server = server;
   }
   const QorSimTreeIndex index(server);
   for (const HostVm& entry : Plan().vms) {
      QorVm* vm = entry.vm;
      if (vm == nullptr) {
         continue;
      }
      if (QorSimVmKeepsHostBusy(vm->GetVmState())) {
         return false;
      }
   }
   // A VM migrating onto the host counts as one of its VMs.
   return _numMigsIn <= 0;
}

bool QorSimHost::LeaveWhenReady(QorZYNDummyImpl* server)
{
   const ZynQorHostState state = GetHostState();
   if ((state != QOR_HOST_ENTER_STANDBY && state != QOR_HOST_GOING_DOWN) || !HostReadyForMaintOrStandby(server)) {
      return false;
   }
   SetHostState(state == QOR_HOST_ENTER_STANDBY ? QOR_HOST_STANDBY : QOR_HOST_NOT_CONNECTED);
   return true;
}

void QorSimHost::UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool resetAll)
{
   _server = server;
   const QorSimTreeIndex index(server);
   // A transition takes effect at the update's second: the host was in the
   // state it leaves until then.
   ChargeBasePower(static_cast<int64_t>(now / 1000000));
   if (GetHostState() == QOR_HOST_EXIT_STANDBY) {
      SetHostState(QOR_HOST_OK);
   } else {
      LeaveWhenReady(server);
   }

   int t = static_cast<int>(now / 1000000);
   int cur = static_cast<int>(server->GetCurrentTime() / 1000000);
   if (t == cur && !resetAll) {
      return; // the refresh that follows does the work
   }
   // The seconds up to t are charged at the loads that held during them,
   // before the changes due at t are drawn.
   ChargeUpTo(t);
   if (resetAll) {
      for (const HostVm& entry : Plan().vms) {
         entry.simVm->ResetStats(_cpuMhz, t);
      }
   }
   int interval = ComputeHostVmLoads(t);
   // Samples are pushed at the current second, and at an earlier one only
   // more than a minute before it; not twice for one second. The model VMs
   // take the simulated VMs as they are at every update all the same: the
   // configuration built at an event's second (a migration's end, its down
   // time) gives the engine the VMs' allocations as they hold then.
   const bool samples = !(interval == 0 && t == cur && cur > 0) && (cur - t > 60 || t == cur);

   // _vms becomes the model VMs of the host's VMs. It is emptied and filled
   // again only when they are not the ones it already holds (and nothing
   // else went in since): inserting one that is there changes nothing.
   const HostPlan& plan = Plan();
   bool same = _vmsHoldsOnlyThose;
   size_t n = 0;
   for (const HostVm& entry : plan.vms) {
      if (entry.vm == nullptr) {
         continue;
      }
      same = same && n < _vmsFilledWith.size() && _vmsFilledWith[n].first == entry.vm &&
             _vmsFilledWith[n].second == entry.vm->GetId();
      n++;
   }
   same = same && n == _vmsFilledWith.size();
   if constexpr (QOR_CHECKING_BUILD) {
      if (same) {
         // Kept: _vms as emptying and filling it with the plan's VMs leaves it.
         QorDirectHostVmSet filled;
         for (const HostVm& entry : plan.vms) {
            if (entry.vm != nullptr) {
               filled.insert(entry.vm);
            }
         }
         std::vector<QorId> kept;
         std::vector<QorId> full;
         for (const QorVm* vm : _vms) {
            kept.push_back(vm->GetId());
         }
         for (const QorVm* vm : filled) {
            full.push_back(vm->GetId());
         }
         QorCheckShortcutEach("kept model VMs of a simulated host", kept, full);
         QorCheckShortcut("kept model VMs of a simulated host: the same objects", true,
                          std::equal(_vms.begin(), _vms.end(), filled.begin(), filled.end()));
      }
   }
   if (!same) {
      _vms.clear();
      _vmsFilledWith.clear();
      for (const HostVm& entry : plan.vms) {
         if (entry.vm != nullptr) {
            _vmsFilledWith.emplace_back(entry.vm, entry.vm->GetId());
         }
      }
   }
   _vmsHoldsOnlyThose = true;

   RefreshOverheadHosts(server);
   // In 64 bits: the reservations of a host's VMs may add up past the int
   // range (an admission violation only warns); the check sees the sum
   // saturated.
   int64_t cpuTotal = 0;
   int64_t memTotal = 0;
   for (const HostVm& entry : plan.vms) {
      QorSimVm* vm = entry.simVm;
      UpdateVmData(server, vm, entry.vm, t, same, samples);
      if (entry.vm != nullptr && entry.vm->GetVmState() != QOR_VM_HOT_MIGRATING) {
         cpuTotal += vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0();
         memTotal += static_cast<int64_t>(vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0()) +
                     vm->_dynamicOverheadMB;
      }
   }
   if (server->_domainConfig) {
      for (const auto& entry : _groupAllocs) {
         Brakvel::Ref<QorGroup> pool = server->_domainConfig->FindGroupWithId(entry.first);
         if (pool) {
            pool->SetCurAllocOnHost(_id, entry.second);
         }
      }
   }
   if (!samples) {
      return;
   }
   CheckCapacity(QOR_RESOURCE_CPU, QorSaturate<int>(cpuTotal));
   CheckCapacity(QOR_RESOURCE_MEM, QorSaturate<int>(memTotal));
   SetupHostStats(server->_domainStats.GetPtr(), t);
}

int QorSimHost::ComputeHostVmLoads(int second)
{
   ChargeUpTo(second);
   int interval = second - static_cast<int>(_lastUpdateTime);
   HostDivvy(second, interval);
   _lastUpdateTime = static_cast<QorTime>(second);
   return interval;
}

int QorSimHost::ChargeUpTo(int second)
{
   const int seconds = second - static_cast<int>(_chargedUpTo);
   _chargedUpTo = static_cast<QorTime>(second);
   if (seconds != 0) {
      Divide(seconds);
   }
   return seconds;
}

QorSimEntitled& QorSimHost::GroupEntry(QorId poolId)
{
   QorSimEntitled& entry = _groups[poolId];
   entry.grpId = poolId;
   return entry;
}

bool QorSimHost::Divide(int chargeSeconds)
{
   QorGroup* root = _server != nullptr ? _server->GetRootGroup() : nullptr;
   if (root == nullptr) {
      for (const auto& entry : _hostVms) {
         entry.second->_usedResource[QOR_RESOURCE_CPU] = 0;
         entry.second->_usedResource[QOR_RESOURCE_MEM] = 0;
      }
      return false;
   }
   const QorSimTreeIndex index(_server);
   const HostPlan& plan = Plan();
   for (const HostVm& entry : plan.vms) {
      entry.simVm->_usedResource[QOR_RESOURCE_CPU] = 0;
      entry.simVm->_usedResource[QOR_RESOURCE_MEM] = 0;
   }
   GroupEntry(root->GetId());
   InitGroup(0);
   _unusedMB = DivvyResource(QOR_RESOURCE_MEM, kDivvyChunk, chargeSeconds);
   _idleMhz = DivvyResource(QOR_RESOURCE_CPU, kDivvyChunk, chargeSeconds);

   const int growth = _server != nullptr ? _server->_overheadGrowth : 0;
   // The seconds charged now began at the last charge: a VM that stopped or
   // started since did so then.
   const int since = static_cast<int>(_chargedUpTo) - chargeSeconds;
   for (const HostVm& entry : plan.vms) {
      QorSimVm* vm = entry.simVm;
      const bool draws = QorSimVmDraws(entry.vm);
      if (draws != vm->_drew) {
         vm->_drew = draws;
         vm->_drawChanges.emplace_back(since, draws);
      }
      if (!draws) {
         continue;
      }
      vm->UpdateMemGranted();
      vm->ChargeUsage(chargeSeconds, chargeSeconds == 0 ? 0
                                                        : vm->OverheadMBSecsTo(since + chargeSeconds, growth) -
                                                             vm->OverheadMBSecsTo(since, growth));
   }
   _idleMegaCycles += static_cast<int64_t>(chargeSeconds) * _idleMhz;
   _idleMBSecs += static_cast<int64_t>(chargeSeconds) * _unusedMB;
   return true;
}

void QorSimHost::HostDivvy(int second, int interval)
{
   if (!Divide(0)) {
      return;
   }
   for (const HostVm& entry : Plan().vms) {
      if (!QorSimVmDraws(entry.vm)) {
         continue;
      }
      entry.simVm->RecordCurUsage(second);
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "allocated cpu time from host %1 to vms, %2 mhz left, %3 MB left, Interval %4",
           _hostname, _idleMhz, _unusedMB, interval);
}

const QorSimHost::HostPlan& QorSimHost::Plan()
{
   QorSimTreeIndex* index = QorSimTreeIndex::Open(_server);
   if (index == nullptr) {
      // No index open: one for this plan alone.
      QorSimTreeIndex own(_server);
      BuildPlan(own);
      if constexpr (QOR_CHECKING_BUILD) {
         CheckPlanByWalk();
      }
      return _plan;
   }
   const bool stale = _plan.indexSerial != index->Serial() || _plan.hostVmsChanges != _hostVms.Changes();
   if (stale) {
      BuildPlan(*index);
   }
   if constexpr (QOR_CHECKING_BUILD) {
      if (stale || _plansChecked.Next(_plan.pools.size())) {
         CheckPlanByWalk();
      }
   }
   return _plan;
}

void QorSimHost::CheckPlanByWalk() const
{
   // What a walk of the tree finds: the pools in pre-order, each with its
   // child pools and its VMs on this host in child order; the host's VMs in
   // name order with the first node of each name. The findings are kept as
   // the nodes themselves and compared with the plan's; the texts that name
   // them (NodeText: name and address) are made only when the two differ,
   // for the message. Making a text of every pool and VM at every check cost
   // more than the walk itself.
   struct Child {
      int pool; // the child pool's place in pools, or -1 for a VM
      const QorVm* vm;
      const QorSimVm* simVm;
   };
   const auto sameChild = [](const Child& a, const Child& b) {
      if ((a.pool >= 0) != (b.pool >= 0)) {
         return false;
      }
      return a.pool >= 0 ? a.pool == b.pool : a.vm == b.vm && a.simVm == b.simVm;
   };
   std::vector<const QorGroup*> pools;
   std::vector<std::vector<Child>> children;
   // A stack of (the pool's place in pools, next child, end) keeps a deep
   // tree off the call stack.
   struct Frame {
      size_t at;
      QorIdSet<QorNode>::const_iterator next;
      QorIdSet<QorNode>::const_iterator end;
   };
   std::vector<Frame> stack;
   const auto enter = [&](QorGroup* pool) {
      stack.push_back(Frame{pools.size(), pool->_children.begin(), pool->_children.end()});
      pools.push_back(pool);
      children.emplace_back();
   };
   QorGroup* root = _server != nullptr ? _server->GetRootGroup() : nullptr;
   if (root != nullptr) {
      enter(root);
   }
   while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.end) {
         stack.pop_back();
         continue;
      }
      const size_t at = frame.at;
      QorNode* child = (frame.next++)->GetPtr();
      if (child->IsGroup()) {
         children[at].push_back(Child{static_cast<int>(pools.size()), nullptr, nullptr});
         enter(static_cast<QorGroup*>(child));
      } else if (QorVm* vm = QorVm::FromNode(child)) {
         const auto found = _hostVms.find(vm->GetName());
         if (found != _hostVms.end()) {
            children[at].push_back(Child{-1, vm, found->second});
         }
      }
   }
   std::vector<std::pair<const QorSimVm*, const QorVm*>> vms;
   for (const auto& entry : _hostVms) {
      vms.emplace_back(entry.second, QorVm::FromNode(QorFindObjectDFS(root, entry.first)));
   }

   bool same = _plan.pools.size() == pools.size() && _plan.vms.size() == vms.size();
   for (size_t p = 0; same && p < pools.size(); ++p) {
      const std::vector<PlanChild>& planChildren = _plan.pools[p].children;
      same = _plan.pools[p].pool == pools[p] && planChildren.size() == children[p].size();
      for (size_t c = 0; same && c < planChildren.size(); ++c) {
         const PlanChild& child = planChildren[c];
         same = sameChild(Child{child.pool, child.vm, child.simVm}, children[p][c]);
      }
   }
   for (size_t v = 0; same && v < vms.size(); ++v) {
      same = _plan.vms[v].simVm == vms[v].first && _plan.vms[v].vm == vms[v].second;
   }
   if (same) {
      return;
   }

   // The texts of both, compared in the same order: the first difference
   // stops the program with its message.
   const auto childText = [](const Child& child) {
      return child.pool >= 0 ? "pool #" + std::to_string(child.pool)
                             : NodeText(child.vm) + " " + NodeText(child.simVm, child.simVm->_name);
   };
   std::vector<std::string> poolTexts;
   for (const QorGroup* pool : pools) {
      poolTexts.push_back(NodeText(pool));
   }
   std::vector<std::string> planPools;
   for (const PlanPool& pool : _plan.pools) {
      planPools.push_back(NodeText(pool.pool));
   }
   QorCheckShortcutEach("pool-tree index: pools of the host's plan", planPools, poolTexts);
   for (size_t p = 0; p < pools.size(); ++p) {
      std::vector<std::string> walkChildren;
      for (const Child& child : children[p]) {
         walkChildren.push_back(childText(child));
      }
      std::vector<std::string> planChildren;
      for (const PlanChild& child : _plan.pools[p].children) {
         planChildren.push_back(childText(Child{child.pool, child.vm, child.simVm}));
      }
      QorCheckShortcutEach(("pool-tree index: children in the host's plan of " + poolTexts[p]).c_str(), planChildren,
                           walkChildren);
   }
   std::vector<std::string> vmTexts;
   for (const auto& [simVm, vm] : vms) {
      vmTexts.push_back(NodeText(simVm, simVm->_name) + " " + NodeText(vm));
   }
   std::vector<std::string> planVms;
   for (const HostVm& entry : _plan.vms) {
      planVms.push_back(NodeText(entry.simVm, entry.simVm->_name) + " " + NodeText(entry.vm));
   }
   QorCheckShortcutEach("pool-tree index: VMs of the host's plan", planVms, vmTexts);
}

void QorSimHost::BuildPlan(QorSimTreeIndex& index)
{
   const std::vector<QorSimTreeIndex::PoolInfo>& pools = index.Pools();
   _plan.indexSerial = index.Serial();
   _plan.hostVmsChanges = _hostVms.Changes();
   _plan.repeatedNames = index.HasRepeatedNames();
   _plan.pools.resize(pools.size());
   for (size_t p = 0; p < pools.size(); ++p) {
      _plan.pools[p].pool = pools[p].pool;
      _plan.pools[p].children.clear();
   }
   _plan.vms.clear();
   _plan.vms.reserve(_hostVms.size());

   if (_plan.repeatedNames) {
      // A name may stand for more than one node: match every VM of the tree
      // with the host's VMs by name, as a walk of the tree does.
      for (const auto& entry : _hostVms) {
         const QorSimTreeIndex::NodeInfo* info = index.Lookup(entry.first);
         _plan.vms.push_back({entry.second, info != nullptr ? QorVm::FromNode(info->node) : nullptr});
      }
      for (size_t p = 0; p < pools.size(); ++p) {
         auto childPool = pools[p].childPools.begin();
         int place = 0;
         for (const Brakvel::Ref<QorNode>& childRef : pools[p].pool->_children) {
            QorNode* child = childRef.GetPtr();
            if (childPool != pools[p].childPools.end() && childPool->first == place) {
               _plan.pools[p].children.push_back({childPool->second, nullptr, nullptr});
               ++childPool;
            } else if (QorVm* vm = QorVm::FromNode(child)) {
               const auto found = _hostVms.find(vm->GetName());
               if (found != _hostVms.end()) {
                  _plan.pools[p].children.push_back({-1, vm, found->second});
               }
            }
            place++;
         }
      }
      return;
   }

   // Each host VM's place in the tree, in the tree's order; merged with the
   // child pools of each pool.
   struct Placed {
      int parent;
      int place;
      QorVm* vm;
      QorSimVm* simVm;
   };
   std::vector<Placed> placed;
   placed.reserve(_hostVms.size());
   for (const auto& entry : _hostVms) {
      const QorSimTreeIndex::NodeInfo* info = index.Lookup(entry.first);
      QorVm* vm = info != nullptr ? QorVm::FromNode(info->node) : nullptr;
      _plan.vms.push_back({entry.second, vm});
      if (vm != nullptr && info->parent >= 0) {
         placed.push_back({info->parent, info->place, vm, entry.second});
      }
   }
   std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      return a.parent != b.parent ? a.parent < b.parent : a.place < b.place;
   });
   auto next = placed.begin();
   for (size_t p = 0; p < pools.size(); ++p) {
      const int self = static_cast<int>(p);
      std::vector<PlanChild>& children = _plan.pools[p].children;
      auto childPool = pools[p].childPools.begin();
      const auto poolsEnd = pools[p].childPools.end();
      while (childPool != poolsEnd || (next != placed.end() && next->parent == self)) {
         const bool vmFirst = next != placed.end() && next->parent == self &&
                              (childPool == poolsEnd || next->place < childPool->first);
         if (vmFirst) {
            children.push_back({-1, next->vm, next->simVm});
            ++next;
         } else {
            children.push_back({childPool->second, nullptr, nullptr});
            ++childPool;
         }
      }
   }
}

void QorSimHost::InitGroup(int poolIndex)
{
   // Each pool is set up before its children and takes in a child pool's
   // entry once that child is done, as a walk by recursion would; a stack of
   // (pool, next child) keeps a deep tree off the call stack.
   std::vector<std::pair<int, size_t>> stack;
   BeginInitGroup(poolIndex);
   stack.emplace_back(poolIndex, 0);
   const int growth = _server != nullptr ? _server->_overheadGrowth : 0;
   while (!stack.empty()) {
      PlanPool& plan = _plan.pools[static_cast<size_t>(stack.back().first)];
      QorSimEntitled& entry = *plan.entry;
      size_t& next = stack.back().second;
      if (next > 0 && plan.children[next - 1].pool >= 0) {
         // The child pool just walked.
         const int childPool = plan.children[next - 1].pool;
         QorSimEntitled& childEntry = *_plan.pools[static_cast<size_t>(childPool)].entry;
         plan.entries.push_back(&childEntry);
         plan.pools.push_back(childPool);
         auto alloc = _groupAllocs.find(childEntry.grpId);
         childEntry._curAlloc = alloc != _groupAllocs.end() ? alloc->second : QorAlloc();
         for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
            const QorResourceAllocInfo& info = childEntry._curAlloc._resAlloc[r];
            int reservation = info.GetReservationOr0();
            childEntry._eMin[r] = info.IsExpandable() ? std::max(reservation, childEntry._eMin[r]) : reservation;
            int limit = info.GetLimitOrUnlimited();
            childEntry._max[r] = limit != QOR_UNLIMITED ? limit : -1;
         }
         entry.AddVm(childEntry);
      }
      bool descended = false;
      while (next < plan.children.size()) {
         const PlanChild& child = plan.children[next++];
         if (child.pool >= 0) {
            BeginInitGroup(child.pool);
            stack.emplace_back(child.pool, 0);
            descended = true;
            break;
         }
         if (!QorSimVmDraws(child.vm)) {
            continue;
         }
         QorSimVm* vm = child.simVm;
         plan.entries.push_back(vm);
         const QorResourceAllocInfo& mem = vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM];
         const int overhead = vm->OverheadMBAt(SimulatedSecond(), growth);
         vm->_dynamicOverheadMB = overhead;
         vm->UpdateResourceDemand();
         vm->UpdateActiveMpn();
         // A reservation may be up to the int range: with the overhead on top
         // it saturates.
         vm->_eMin[QOR_RESOURCE_MEM] = QorSaturate<int>(int64_t{overhead} + mem.GetReservationOr0());
         vm->_eMin[QOR_RESOURCE_CPU] = vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0();
         for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
            int limit = vm->_curAlloc._resAlloc[r].GetLimitOrUnlimited();
            vm->_max[r] = limit != QOR_UNLIMITED ? limit : -1;
         }
         entry.AddVm(*vm);
      }
      if (!descended) {
         stack.pop_back();
      }
   }
}

void QorSimHost::BeginInitGroup(int poolIndex)
{
   PlanPool& plan = _plan.pools[static_cast<size_t>(poolIndex)];
   QorSimEntitled& entry = GroupEntry(plan.pool->GetId());
   for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
      entry._usedResource[r] = 0;
      entry._resourceDemand[r] = 0;
      entry._divvyedReservation[r] = 0;
      entry._eMin[r] = 0;
      entry._max[r] = -1;
   }
   entry._memMB = 0;
   entry._activeMB = 0;
   entry._zeroSharedMB = 0;
   entry._activeMpn = 0.0f;
   entry._numVcpus = 0;
   entry._dynamicOverheadMB = 0;
   entry.isGroup = true;
   plan.entry = &entry;
   plan.entries.clear();
   plan.pools.clear();
}

int QorSimHost::DivvyResource(QorResource rsc, int chunk, int chargeSeconds)
{
   // The shortfall is told once, by the division that holds from now on,
   // not again by the one that charges the seconds before it.
   const bool tell = chargeSeconds == 0;
   QorSimEntitled& rootEntry = *_plan.pools[0].entry;
   rootEntry._usedResource[rsc] = static_cast<int>(_capacity._total[rsc]);
   int remain = GroupReservations(0, rsc);
   if (rsc == QOR_RESOURCE_CPU) {
      if (_numMigs > 0) {
         // A live migration takes 30% of one CPU on each of its hosts: in 64
         // bits, as MHz per CPU and the migrations are each up to an int. The
         // host is charged what it has, at most.
         const int64_t cost = int64_t{static_cast<int>(_cpuMhz * 0.3)} * _numMigs;
         if (cost > remain) {
            if (tell) {
               QOR_LOG(qorLogVar, QorLevel::verbose,
                       "Not enough capacity for zabrix: host %1, required %2,available %3", _hostname, cost, remain);
            }
            _costMegaCycles += static_cast<int64_t>(remain) * chargeSeconds;
            remain = 0;
         } else {
            _costMegaCycles += cost * chargeSeconds;
            remain -= static_cast<int>(cost);
         }
      }
   } else if (rsc == QOR_RESOURCE_MEM) {
      if (_zabrixOverheadMB > remain) {
         if (tell) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "Not enough capacity for zabrix: host %1, required %2,available %3",
                    _hostname, _zabrixOverheadMB, remain);
         }
         _costMBSecs += static_cast<int64_t>(remain) * chargeSeconds;
         remain = 0;
      } else {
         _costMBSecs += static_cast<int64_t>(_zabrixOverheadMB) * chargeSeconds;
         remain -= _zabrixOverheadMB;
      }
   }
   rootEntry._usedResource[rsc] = remain;
   rootEntry._divvyedReservation[rsc] = 0;
   return TopDownDivvyOrRepeat(rsc, chunk);
}

namespace {
uint64_t Bits(float value)
{
   uint32_t bits = 0;
   std::memcpy(&bits, &value, sizeof bits);
   return bits;
}

uint64_t Bits(const void* pointer)
{
   return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint64_t Bits(int64_t value)
{
   return static_cast<uint64_t>(value);
}
} // namespace

void QorSimHost::CollectDivvyInputs(int poolIndex, QorResource rsc)
{
   // Pre-order: the pools still to visit, the next on top.
   std::vector<int> pending{poolIndex};
   while (!pending.empty()) {
      const int pool = pending.back();
      pending.pop_back();
      CollectPoolDivvyInputs(pool, rsc);
      const std::vector<int>& childPools = _plan.pools[static_cast<size_t>(pool)].pools;
      pending.insert(pending.end(), childPools.rbegin(), childPools.rend());
   }
}

void QorSimHost::CollectPoolDivvyInputs(int poolIndex, QorResource rsc)
{
   const PlanPool& plan = _plan.pools[static_cast<size_t>(poolIndex)];
   QorSimEntitled& entry = *plan.entry;
   _divvyKey.push_back(Bits(plan.pool));
   _divvyKey.push_back(Bits(&entry));
   _divvyKey.push_back(plan.entries.size());
   _divvyKey.push_back(plan.pools.size());
   _divvyKey.push_back(Bits(int64_t(entry._usedResource[rsc])));
   _divvyKey.push_back(Bits(int64_t(entry._divvyedReservation[rsc])));
   _divvyEntries.push_back(&entry);
   for (QorSimEntitled* child : plan.entries) {
      _divvyKey.push_back(Bits(child));
      _divvyKey.push_back(Bits(int64_t(child->_usedResource[rsc])));
      _divvyKey.push_back(Bits(int64_t(child->_max[rsc])));
      _divvyKey.push_back(Bits(int64_t(child->grpId)));
      // What GetShareRatio reads besides the held amount.
      if (rsc == QOR_RESOURCE_MEM) {
         _divvyKey.push_back(Bits(static_cast<float>(child->_curAlloc.GetShares(QOR_RESOURCE_MEM, child->_memMB))));
         _divvyKey.push_back(Bits(int64_t(child->_dynamicOverheadMB)));
         _divvyKey.push_back(Bits(child->_activeMpn));
      } else {
         _divvyKey.push_back(Bits(static_cast<float>(child->_curAlloc.GetShares(rsc, child->_numVcpus))));
      }
      _divvyEntries.push_back(child);
      _divvyDemandEntries.push_back(child);
      _divvyDemands.push_back(child->_resourceDemand[rsc]);
   }
}

int QorSimHost::TopDownDivvyOrRepeat(QorResource rsc, int chunk)
{
   _divvyKey.clear();
   _divvyEntries.clear();
   _divvyDemandEntries.clear();
   _divvyDemands.clear();
   _divvyKey.push_back(Bits(int64_t(chunk)));
   CollectDivvyInputs(0, rsc);
   DivvyMemo& memo = _divvyMemo[rsc];
   bool repeat = memo.key == _divvyKey;
   for (size_t i = 0; repeat && i < _divvyDemands.size(); ++i) {
      repeat = memo.demandLow[i] <= _divvyDemands[i] && _divvyDemands[i] <= memo.demandHigh[i];
   }
   if (repeat) {
      if constexpr (QOR_CHECKING_BUILD) {
         // The long way from the same start; its amounts are then replaced
         // by the remembered ones, which must be the same.
         const int served = TopDownDivvy(0, rsc, chunk);
         std::vector<int> held;
         for (const QorSimEntitled* entry : _divvyEntries) {
            held.push_back(entry->_usedResource[rsc]);
         }
         QorCheckShortcutEach("host divvy memo: amounts held", memo.used, held);
         QorCheckShortcut("host divvy memo: amount left", memo.remain, served);
      }
      for (size_t i = 0; i < _divvyEntries.size(); ++i) {
         _divvyEntries[i]->_usedResource[rsc] = memo.used[i];
      }
      return memo.remain;
   }
   const int remain = TopDownDivvy(0, rsc, chunk);
   memo.key.swap(_divvyKey);
   memo.used.resize(_divvyEntries.size());
   for (size_t i = 0; i < _divvyEntries.size(); ++i) {
      memo.used[i] = _divvyEntries[i]->_usedResource[rsc];
   }
   // TopDownDivvy reads a child entry's demand D only in its parent's loop,
   // and only through these tests, with u the held amount before the step
   // and g what the step gives: admitted when D - u >= 1 (and below its
   // limit); given g = min(D - u, chunk, what is left, room) with room the
   // limit - u, or D - u without a limit (the chunk is larger in a pool
   // that holds very much, set by what the pool holds); queued again when
   // D - u - g >= 1 (and room is left). When D >= U + 1, U being what the
   // entry holds at the end, every u + g <= U, so D - u > g at every step:
   // g is never D - u, every test above passes, and any other demand
   // D' >= U + 1 passes them all the same: the divvy comes out the same.
   // Otherwise the divvy is repeated only for the very same demand. When a
   // name stands for more than one node an entry may sit in two places of
   // the tree; the demands must then be the very same.
   memo.demandLow.resize(_divvyDemands.size());
   memo.demandHigh.resize(_divvyDemands.size());
   for (size_t i = 0; i < _divvyDemands.size(); ++i) {
      const int demand = _divvyDemands[i];
      const int held = _divvyDemandEntries[i]->_usedResource[rsc];
      if (!_plan.repeatedNames && static_cast<int64_t>(demand) >= static_cast<int64_t>(held) + 1) {
         memo.demandLow[i] = held + 1;
         memo.demandHigh[i] = std::numeric_limits<int>::max();
      } else {
         memo.demandLow[i] = demand;
         memo.demandHigh[i] = demand;
      }
   }
   memo.remain = remain;
   return remain;
}

int QorSimHost::GroupReservations(int poolIndex, QorResource rsc)
{
   // Pre-order: a pool gives its children their reservations before a child
   // pool passes on what it got. Only the first pool's remainder is asked for.
   std::vector<int> pending{poolIndex};
   int first = 0;
   bool isFirst = true;
   while (!pending.empty()) {
      const PlanPool& plan = _plan.pools[static_cast<size_t>(pending.back())];
      pending.pop_back();
      QorSimEntitled& entry = *plan.entry;
      int remain = entry._usedResource[rsc];
      for (QorSimEntitled* child : plan.entries) {
         int give =
            std::max(0, std::min(child->_resourceDemand[rsc] - child->_usedResource[rsc], child->_eMin[rsc]));
         child->_usedResource[rsc] += give;
         entry._divvyedReservation[rsc] += give;
         remain -= give;
      }
      if (isFirst) {
         first = remain;
         isFirst = false;
      }
      pending.insert(pending.end(), plan.pools.rbegin(), plan.pools.rend());
   }
   return first;
}

int QorSimHost::TopDownDivvy(int poolIndex, QorResource rsc, int chunk)
{
   // A pool divides what it holds among its entries, then each child pool in
   // turn divides what it received; what a child pool cannot place is added
   // to its parent's remainder once the child and all below it are done. A
   // stack of (pool, remainder so far, next child pool) keeps a deep tree
   // off the call stack.
   struct Frame {
      int pool;
      int remain;
      size_t next;
   };
   std::vector<Frame> stack;
   stack.push_back(Frame{poolIndex, DivvyPool(poolIndex, rsc, chunk), 0});
   for (;;) {
      Frame& frame = stack.back();
      const std::vector<int>& childPools = _plan.pools[static_cast<size_t>(frame.pool)].pools;
      if (frame.next < childPools.size()) {
         const int childPool = childPools[frame.next++];
         stack.push_back(Frame{childPool, DivvyPool(childPool, rsc, chunk), 0});
         continue;
      }
      const int remain = frame.remain;
      stack.pop_back();
      if (stack.empty()) {
         return remain;
      }
      stack.back().remain += remain;
   }
}

namespace {
// What an entry may still take: its demand not yet held, within its limit.
int TakeableOf(const QorSimEntitled& entry, QorResource rsc)
{
   const int want = entry._resourceDemand[rsc] - entry._usedResource[rsc];
   const int room = entry._max[rsc] == -1 ? want : entry._max[rsc] - entry._usedResource[rsc];
   return std::min(want, room);
}

// Whether two entries, the only ones waiting, can take their chunks in
// turn by halving (TakeInTurn): of different ids, with share ratios that
// only fall as they hold more.
bool InTurnWalkable(const QorSimEntitled& a, const QorSimEntitled& b, QorResource rsc)
{
   return a.grpId != b.grpId && a.ShareRatioFallsAsHeld(rsc) && b.ShareRatioFallsAsHeld(rsc);
}

// The most chunks a pool divides one at a time: 2^17, 655,360 MHz or MB in
// chunks of 5, more than a pool of any host in use holds. Which entry a
// queue of three or more serves can depend on the arrangement of its heap:
// when share ratios within the margin of each other go by id, a may rank
// above b, b above c and c above a, and only each push and pop tells which
// the queue serves. A pool that holds more divides in larger chunks
// (CoarseChunk), by the same queue, so that a divvy's time does not grow
// with the host's size; two entries left alone take their chunks in turn,
// in chunks of the ordinary size, by halving (TakeInTurn).
constexpr int64_t kExactSteps = int64_t{1} << 17;
// The steps such a pool's divvy takes at most with more than two waiting.
constexpr int64_t kCoarseSteps = int64_t{1} << 12;

// The steps the checking build walks the long way beside the walk in turn:
// a host divides at every load change, and in the sanitizer tree each step
// costs about a microsecond, so more would make the walk cost what it saves.
constexpr int kCheckSteps = 2000;

// The chunk of a divvy of more than kExactSteps chunks: the chunk doubled
// as often as it takes to hand out the amount in kCoarseSteps steps.
int CoarseChunk(int chunk, int remain)
{
   int64_t size = chunk;
   while (remain > size * kCoarseSteps) {
      size *= 2;
   }
   return static_cast<int>(size);
}

// The whole chunks two entries take in turn when they are the only ones
// waiting, the first (the one just taken from the queue) served first.
// After serving one the queue holds it again beside the other, and it is
// served again exactly when the other ranks below it. Between two entries
// of different ids the order is total (a ratio difference beyond the
// margin decides, else the id), so which one a step serves depends only on
// what the two hold: the first is served at (i, j), i and j chunks taken,
// when the second at j ranks below the first at i. As their share ratios
// only fall with what they hold (ShareRatioFallsAsHeld), that holds for i
// up to a point p(j), which does not fall as j grows from 1: the first
// takes chunks up to p(j) at each j, and where the walk is after n steps is
// found by halving instead of one queue step per chunk. A second that holds
// nothing has the ratio of 100000 whatever its shares, so p(0) may exceed
// p(1): the first then holds p(0) until p(j) passes it. The walk stops
// before any step that would not give a whole chunk (the first or the
// second at its last whole chunk, or less than a chunk left), which the
// ordinary loop then takes.
struct QorTwoInTurn {
   int first = 0;
   int second = 0;
};

template <typename Queued, typename RanksBelow>
QorTwoInTurn TakeInTurn(QorSimEntitled& a, QorSimEntitled& b, QorResource rsc, int chunk, int remain,
                        const RanksBelow& ranksBelow)
{
   QorTwoInTurn turns;
   turns.first = 1;
   const int wholeA = std::max(0, TakeableOf(a, rsc)) / chunk;
   const int wholeB = std::max(0, TakeableOf(b, rsc)) / chunk;
   const int wholeRemain = remain / chunk;
   if (wholeA < 1 || wholeRemain < 2 || !InTurnWalkable(a, b, rsc)) {
      return turns;
   }
   const int heldA = a._usedResource[rsc];
   const int heldB = b._usedResource[rsc];
   // Whether, when the two have taken i and j chunks, the first ranks
   // below the second (`firstBelow`) or the second below the first.
   const auto ranksAt = [&](int i, int j, bool firstBelow) {
      a._usedResource[rsc] = heldA + i * chunk;
      b._usedResource[rsc] = heldB + j * chunk;
      const Queued first{a.GetShareRatio(rsc), &a};
      const Queued second{b.GetShareRatio(rsc), &b};
      const bool below = firstBelow ? ranksBelow(first, second) : ranksBelow(second, first);
      a._usedResource[rsc] = heldA;
      b._usedResource[rsc] = heldB;
      return below;
   };
   // p(j) as above: the first i at which the second at j no longer ranks
   // below the first; more than wholeA when the first would go on past its
   // whole chunks.
   const auto pointOf = [&](int j) {
      int low = 1;
      int high = wholeA + 1;
      while (low < high) {
         const int middle = low + (high - low) / 2;
         if (ranksAt(middle, j, false)) {
            low = middle + 1;
         } else {
            high = middle;
         }
      }
      return low;
   };
   // The chunks the first holds when the second is served at j.
   const int atStart = pointOf(0);
   const auto stopOf = [&](int j) { return j == 0 ? atStart : std::max(atStart, pointOf(j)); };
   // The first j up to `most` for which `reached(j)` holds (it holds from
   // some j on), or most + 1.
   const auto firstReached = [](int most, const auto& reached) {
      int low = 0;
      int high = most + 1;
      while (low < high) {
         const int middle = low + (high - low) / 2;
         if (reached(middle)) {
            high = middle;
         } else {
            low = middle + 1;
         }
      }
      return low;
   };
   // Where the walk ends on its own: the first j at which the first would
   // go past its whole chunks, or the second's last whole chunk.
   const int outOfChunks = firstReached(wholeB, [&](int j) { return stopOf(j) > wholeA; });
   QorTwoInTurn end;
   if (outOfChunks <= wholeB) {
      end = {wholeA, outOfChunks};
   } else {
      end = {stopOf(wholeB), wholeB};
   }
   // Where the walk is after n steps, n up to the end's: the first j at
   // which p(j) + j reaches n, the first holding the rest.
   const auto walkAt = [&](int n) {
      const int j = firstReached(end.second, [&](int k) { return std::min(stopOf(k), wholeA) + k >= n; });
      return QorTwoInTurn{n - j, j};
   };
   turns = end.first + end.second > wholeRemain ? walkAt(wholeRemain) : end;
   if constexpr (QOR_CHECKING_BUILD) {
      // The long way, one step at a time as the queue serves them (the one
      // served last is served again when the other ranks below it), for up
      // to kCheckSteps steps.
      const int steps = std::min(turns.first + turns.second, kCheckSteps);
      QorTwoInTurn walked{1, 0};
      bool lastFirst = true;
      for (int step = 1; step < steps; ++step) {
         const bool first = lastFirst ? ranksAt(walked.first, walked.second, false)
                                      : !ranksAt(walked.first, walked.second, true);
         ++(first ? walked.first : walked.second);
         lastFirst = first;
      }
      const QorTwoInTurn found = steps == turns.first + turns.second ? turns : walkAt(steps);
      QorCheckShortcut("host divvy: chunks of the first of two in turn", found.first, walked.first);
      QorCheckShortcut("host divvy: chunks of the second of two in turn", found.second, walked.second);
   }
   return turns;
}
} // namespace

int64_t QorSimHost::MostDivvySteps() const
{
   int64_t steps = 0;
   for (QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      steps += std::min(kExactSteps, static_cast<int64_t>(_capacity._total[rsc]) / kDivvyChunk);
   }
   return steps;
}

int QorSimHost::DivvyPool(int poolIndex, QorResource rsc, int chunk)
{
   const PlanPool& plan = _plan.pools[static_cast<size_t>(poolIndex)];
   QorSimEntitled& entry = *plan.entry;
   int remain = entry._usedResource[rsc] - entry._divvyedReservation[rsc];
   // The queue orders as QorSimVmComparator does, with each entry's share
   // ratio computed once per push instead of at every comparison: only the
   // entry being served changes while the queue is in use.
   struct Queued {
      float ratio;
      QorSimEntitled* entry;
   };
   const auto ranksBelow = [](const Queued& a, const Queued& b) {
      if (std::fabs(a.ratio - b.ratio) > EPSILON) {
         return a.ratio < b.ratio;
      }
      return a.entry->grpId < b.entry->grpId;
   };
   // Whether an entry waits in the queue: it may still take at least 1.
   const auto waits = [rsc](const QorSimEntitled* entry) { return TakeableOf(*entry, rsc) >= 1; };
   std::vector<Queued> storage;
   storage.reserve(plan.entries.size());
   std::priority_queue<Queued, std::vector<Queued>, decltype(ranksBelow)> queue{ranksBelow, std::move(storage)};
   for (QorSimEntitled* child : plan.entries) {
      if (waits(child)) {
         queue.push({child->GetShareRatio(rsc), child});
      }
   }
   // The chunk of a step with more than two waiting, or two that cannot be
   // taken in turn: larger when the pool holds more than kExactSteps chunks.
   const int size = remain / chunk > kExactSteps ? CoarseChunk(chunk, remain) : chunk;
   while (remain > 0 && !queue.empty()) {
      QorSimEntitled* top = queue.top().entry;
      queue.pop();
      const int takeable = TakeableOf(*top, rsc);
      if (queue.empty()) {
         // The last one waiting is served chunk after chunk until it wants
         // no more, reaches its limit or nothing is left: all at once.
         int give = std::min(takeable, remain);
         top->_usedResource[rsc] += give;
         remain -= give;
         break;
      }
      const bool inTurn = queue.size() == 1 && InTurnWalkable(*top, *queue.top().entry, rsc);
      int give = std::min({takeable, inTurn ? chunk : size, remain});
      if (give == chunk && inTurn) {
         QorSimEntitled* other = queue.top().entry;
         const QorTwoInTurn turns = TakeInTurn<Queued>(*top, *other, rsc, chunk, remain, ranksBelow);
         if (turns.first + turns.second > 1) {
            // The two again as the queue holds them after the last step:
            // those that still wait, the first queued first (the second is
            // then on top exactly when the first ranks below it).
            queue.pop();
            top->_usedResource[rsc] += turns.first * chunk;
            other->_usedResource[rsc] += turns.second * chunk;
            remain -= (turns.first + turns.second) * chunk;
            for (QorSimEntitled* entry : {top, other}) {
               if (waits(entry)) {
                  queue.push({entry->GetShareRatio(rsc), entry});
               }
            }
            continue;
         }
      }
      top->_usedResource[rsc] += give;
      remain -= give;
      if (waits(top)) {
         queue.push({top->GetShareRatio(rsc), top});
      }
   }
   return remain;
}

void QorSimHost::CheckCapacity(QorResource rsc, int reserved)
{
   int capacity = static_cast<int>(_capacity._total[rsc]);
   if (reserved > capacity) {
      QOR_LOG(qorLogVar, QorLevel::error, "host %1 exceeded resource capacity for %2", _hostname,
              rsc == QOR_RESOURCE_CPU ? "cpu" : "mem");
      QOR_LOG(qorLogVar, QorLevel::error, "total used: %1, total capacity: %2, cluster avail: %3", reserved, capacity,
              capacity);
   }
}

namespace {
// Brings the server's overhead hosts up to its configuration.
void RefreshOverheadHosts(QorZYNDummyImpl* server)
{
   if (!server->_domainConfig) {
      return;
   }
   const QorIdSet<QorHost>& hosts = server->_domainConfig->_hostsWithStats;
   std::vector<std::string>& keys = server->_overheadHostKeys;
   size_t n = 0;
   bool same = true;
   for (const Brakvel::Ref<QorHost>& host : hosts) {
      if (!host->_moRef) {
         continue;
      }
      same = same && n < keys.size() && keys[n] == host->_moRef->GetId();
      n++;
   }
   if (same && n == keys.size() && server->_overheadHostsSerial != 0) {
      return;
   }
   keys.clear();
   for (const Brakvel::Ref<QorHost>& host : hosts) {
      if (host->_moRef) {
         keys.push_back(host->_moRef->GetId());
      }
   }
   server->_overheadHostsSerial = ++sLastOverheadHostsSerial;
}
} // namespace

void QorSimHost::UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, int second)
{
   QorVm* qorVm = QorVm::FromNode(QorSimTreeIndex::Find(server, vm->_name));
   RefreshOverheadHosts(server);
   UpdateVmData(server, vm, qorVm, second, false, true);
   // _vms may now hold a VM that the host's own refill did not put there.
   _vmsHoldsOnlyThose = false;
}

void QorSimHost::UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, QorVm* qorVm, int second, bool inVms,
                              bool samples)
{
   if (qorVm == nullptr) {
      QOR_LOG(qorLogVar, QorLevel::error, "simulated vm %1 on host %2 has no vm in the cluster", vm->_name, _hostname);
      return;
   }
   ZynQorVmState state = qorVm->GetVmState();
   if (state != QOR_VM_HOT_MIGRATING && state != QOR_VM_POWERED_OFF && IsRunningHostState(GetHostState())) {
      qorVm->SetVmState(QOR_VM_POWERED_ON);
      qorVm->_destHostId = QOR_INVALID_ID;
   }
   qorVm->SetMemMB(vm->_memMB);
   qorVm->_curAlloc = vm->_curAlloc;
   qorVm->_fyxSwappedOverhead = 0;
   qorVm->_ovhdRsvdMB = vm->_dynamicOverheadMB;
   if (server->_domainConfig) {
      SetPredictedOverheads(server, vm, qorVm);
   }
   qorVm->_runningOn = _id;
   if (!inVms) {
      _vms.insert(qorVm);
   }
   if (QorDomainConfig* config = server->_domainConfig.GetPtr()) {
      // Once in the configuration's VMs with statistics, the VM stays there
      // until one is taken out: putting it in again changes nothing.
      if (vm->_withStatsVm != qorVm || vm->_withStatsVmId != qorVm->GetId() ||
          vm->_withStatsConfig != config->_serial || vm->_withStatsRemovals != config->_vmsWithStatsRemovals) {
         config->AddObjectWithStats(Brakvel::Ref<QorObject>(qorVm));
         vm->NoteWithStats(qorVm, *config);
      } else if constexpr (QOR_CHECKING_BUILD) {
         QorCheckShortcut("kept membership: the VM among the configuration's VMs with statistics", true,
                          config->_vmsWithStats.find(Brakvel::RefToThis(qorVm)) != config->_vmsWithStats.end());
      }
   }
   if (samples) {
      SetupVmStats(server->_domainStats.GetPtr(), vm, qorVm, second);
   }
}

void QorSimHost::SetPredictedOverheads(QorZYNDummyImpl* server, QorSimVm* vm, QorVm* qorVm)
{
   // Every host's predicted overhead is the same 75 MB, and the simulator is
   // the only writer of the predicted overheads of the pool tree's VMs (the
   // engine only reads them), always with that value: once they are set for
   // this model VM and these hosts, setting them again changes nothing.
   if (vm->_overheadVm == qorVm && vm->_overheadVmId == qorVm->GetId() &&
       vm->_overheadHostsSerial == server->_overheadHostsSerial) {
      if constexpr (QOR_CHECKING_BUILD) {
         for (const std::string& key : server->_overheadHostKeys) {
            const uint64_t* bytes = qorVm->_predictedOverheadMap.FindOverhead(key);
            QorCheckShortcut(("kept predicted overheads: overhead for host " + key).c_str(), kPredictedOverheadBytes,
                             bytes != nullptr ? *bytes : uint64_t(0));
         }
      }
      return;
   }
   for (const std::string& key : server->_overheadHostKeys) {
      qorVm->_predictedOverheadMap.SetOverhead(key, kPredictedOverheadBytes);
   }
   vm->_overheadVm = qorVm;
   vm->_overheadVmId = qorVm->GetId();
   vm->_overheadHostsSerial = server->_overheadHostsSerial;
}

void QorSimHost::SetupVmStats(QorDomainStats* stats, QorSimVm* vm, QorVm* qorVm, int second)
{
   if (stats == nullptr) {
      return;
   }
   // A stopped VM (powered off or suspended, by a rule, with its crashed
   // host, or for lack of disk space) draws nothing: every sample of its
   // CPU, memory and network says so, from the second it stopped.
   const bool draws = QorSimVmDraws(qorVm);
   int run = 0;
   int ready = 0;
   bool haveLoad = vm->GetCurCpuLoad(_cpuMhz, run, ready);
   if (!draws) {
      run = 0;
      ready = 0;
   }
   int active = run + ready;
   QorTime ts = static_cast<QorTime>(second) * 1000000;
   QorId id = qorVm->GetId();
   const int memWritePct = _server != nullptr ? _server->_memWritePct : 25;
   const int growth = _server != nullptr ? _server->_overheadGrowth : 0;
   const int activeMB = draws ? vm->_activeMB : 0;
   // In 64 bits: the percent times a large active memory must not wrap.
   const float activeWrite = static_cast<float>(int64_t{memWritePct} * activeMB);
   // MB per minute as KB per second.
   const float growthRate = draws ? static_cast<float>(growth * 17.0666667) : 0.0f;
   // A stopped VM sends and receives nothing; its load returns with it.
   const double tx = draws ? vm->_netTxMbps * 1000.0 : 0.0;
   const double rx = draws ? vm->_netRxMbps * 1000.0 : 0.0;

   if (vm->_statsOwner.GetPtr() != stats || vm->_statsVmId != id) {
      vm->_statsOwner = Brakvel::RefToThis(stats);
      vm->_statsVmId = id;
      vm->_statsRecord = nullptr;
      vm->_percentiles = nullptr;
   }
   // The VM's statistics: the ones found last time while none was taken out
   // of the statistics or replaced since (only AddNewVm puts statistics
   // there, and only where there are none), else looked up.
   QorVmStats* vmStats = nullptr;
   if (vm->_statsRecord && vm->_statsRecordRemovals == stats->_vmStatsRemovals) {
      vmStats = vm->_statsRecord.GetPtr();
   } else {
      auto existing = stats->_vmStats.find(id);
      vmStats = existing != stats->_vmStats.end() ? existing->second.GetPtr() : nullptr;
   }
   if (vmStats != nullptr) {
      // Repeat the latest value on the sample grid over the gap, so the
      // series have no holes longer than one sample; from the second the VM
      // stopped, nothing, and from the second it started again, what it
      // draws now. The other sampled series fill their own gaps with their
      // latest value: while the VM stopped or started in the gap, they are
      // filled here too, or they would repeat what it drew before.
      const bool changed = !vm->_drawChanges.empty();
      const bool net = NetworkAware() && changed;
      const struct {
         int id;
         float now;
         bool filled;
      } gapStats[] = {{QOR_VM_CPU_ACT_AVG_ONE_MIN, static_cast<float>(active), true},
                      {QOR_VM_CPU_ACT_AVG_FIVE_MIN, static_cast<float>(active), changed},
                      {QOR_VM_MEM_ACTIVE, static_cast<float>(activeMB), true},
                      {QOR_VM_MEM_ACTIVE_WRITE, activeWrite, true},
                      {QOR_VM_MEM_OVERHEAD_GROWTH_RATE, growthRate, true},
                      {QOR_VM_EXT_NET_TX_AVG, static_cast<float>(tx), net},
                      {QOR_VM_EXT_NET_RX_AVG, static_cast<float>(rx), net},
                      {QOR_VM_NET_TX_AVG, static_cast<float>(tx), net},
                      {QOR_VM_NET_RX_AVG, static_cast<float>(rx), net}};
      const bool drewBefore = vm->_drawChanges.empty() ? draws : !vm->_drawChanges.front().second;
      if (ts > vm->_prevStatTime) {
         uint64_t n = (ts - vm->_prevStatTime) / static_cast<uint64_t>(dsInt);
         for (const auto& stat : gapStats) {
            if (n == 0 || !stat.filled || vmStats->_statList[static_cast<size_t>(stat.id)]->GetCount() == 0) {
               continue;
            }
            float latest = vmStats->GetLatestStat(stat.id);
            // Only the copies the series can hold: the earlier ones would be
            // pushed out of it by the later.
            const uint64_t holds = vmStats->_statList[static_cast<size_t>(stat.id)]->GetVals().GetCapacity();
            for (uint64_t k = n > holds ? n - holds + 1 : 1; k <= n; k++) {
               const QorTime at = vm->_prevStatTime + k * static_cast<uint64_t>(dsInt);
               bool drawsThen = drewBefore;
               bool changedThen = false;
               for (const auto& [changeSecond, drawsFrom] : vm->_drawChanges) {
                  if (static_cast<QorTime>(changeSecond) * 1000000 <= at) {
                     drawsThen = drawsFrom;
                     changedThen = true;
                  }
               }
               const float value = !drawsThen ? 0.0f : (changedThen && draws ? stat.now : latest);
               QorDomainStats::PushVmStat(*vmStats, stat.id, at, value);
            }
         }
      }
      vm->_prevStatTime = ts;
   } else {
      Brakvel::Ref<QorVmStats> made;
      stats->AddNewVm(id, made);
      vmStats = made.GetPtr();
   }
   vm->_drawChanges.clear();
   if (vm->_statsRecord.GetPtr() != vmStats) {
      vm->_statsRecord = Brakvel::RefToThis(vmStats);
   }
   vm->_statsRecordRemovals = stats->_vmStatsRemovals;
   QorVmStats& out = *vmStats;

   QorDomainStats::PushVmStat(out, QOR_VM_CPU_ACT_AVG_ONE_MIN, ts, static_cast<float>(active));
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_ACT_AVG_FIVE_MIN, ts, static_cast<float>(active));
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_ACT_PEAK_FIVE_MIN, ts,
                              draws ? static_cast<float>(int64_t{static_cast<int>(_cpuMhz * 0.05)} + active) : 0.0f);
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_RUN_AVG_ONE_MIN, ts, static_cast<float>(run));
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_RUN_AVG_FIVE_MIN, ts, static_cast<float>(run));
   const float maxLimited = draws ? static_cast<float>(vm->_maxLimitedPct) : 0.0f;
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_MAX_LIMITED_ONE_MIN, ts, maxLimited);
   QorDomainStats::PushVmStat(out, QOR_VM_CPU_MAX_LIMITED_FIVE_MIN, ts, maxLimited);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_GRANTED, ts, draws ? static_cast<float>(vm->_grantedMB) : 0.0f);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_ACTIVE, ts, static_cast<float>(activeMB));
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_ACTIVE_WRITE, ts, activeWrite);
   const float zeroShared = draws ? static_cast<float>(vm->_zeroSharedMB) : 0.0f;
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_SHARED, ts, zeroShared);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_SHARED_ZERO, ts, zeroShared);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_OVERHEAD, ts, draws ? static_cast<float>(kDefaultOverheadMB) : 0.0f);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_SWAP_PLUS_ZIPPED, ts, draws ? static_cast<float>(vm->_swappedMB) : 0.0f);
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_BALLOON, ts, 0.0f);
   QorDomainStats::PushVmStat(out, QOR_VM_STAT_SAMPLE_COUNT, ts,
                              static_cast<float>(std::max(haveLoad ? 60 : 0, second - vm->_startTime)));
   QorDomainStats::PushVmStat(out, QOR_VM_MEM_OVERHEAD_GROWTH_RATE, ts, growthRate);

   // The VM's percentile record, changed where the statistics keep it. Only
   // the simulator stores records there, each the one it got from there
   // for the same VM, and none is ever taken out: the record found once
   // stays the one kept, and storing it back changes nothing.
   if (!vm->_percentiles) {
      vm->_percentiles = stats->GetVmCpuMemStats(id);
   }
   vm->_percentiles->cpuactive[QOR_PERCENTILE_90] = static_cast<float>(active);
   vm->_percentiles->memactive[QOR_PERCENTILE_90] = static_cast<float>(activeMB);

   if (NetworkAware()) {
      QorDomainStats::PushVmStat(out, QOR_VM_EXT_NET_TX_AVG, ts, static_cast<float>(tx));
      QorDomainStats::PushVmStat(out, QOR_VM_EXT_NET_RX_AVG, ts, static_cast<float>(rx));
      QorDomainStats::PushVmStat(out, QOR_VM_NET_TX_AVG, ts, static_cast<float>(tx));
      QorDomainStats::PushVmStat(out, QOR_VM_NET_RX_AVG, ts, static_cast<float>(rx));
   }
   out._statsAvailable = true;
}

void QorSimHost::SetupHostStats(QorDomainStats* stats, int second)
{
   if (stats == nullptr) {
      return;
   }
   QorTime ts = static_cast<QorTime>(second) * 1000000;
   int cpuCap = static_cast<int>(_capacity._total[QOR_RESOURCE_CPU]);
   stats->PushNewHostStat(_id, QOR_HOST_CPU_RESV, ts, static_cast<float>(cpuCap));
   stats->PushNewHostStat(_id, QOR_HOST_MEM_RESV, ts, static_cast<float>(_capacity._total[QOR_RESOURCE_MEM]));
   stats->PushNewHostStat(_id, QOR_HOST_SAMPLE_PERIOD_SEC, ts, 1.0f);
   if (NetworkAware()) {
      double tx = 0.0;
      double rx = 0.0;
      for (const HostVm& entry : Plan().vms) {
         const QorSimVm* vm = entry.simVm;
         if (!QorSimVmDraws(entry.vm)) {
            continue;
         }
         QOR_LOG(qorLogVar, QorLevel::verbose, "[NWDRS] pushing simVm stat for host tx: %1, rx: %2", vm->_netTxMbps,
                 vm->_netRxMbps);
         tx += vm->_netTxMbps;
         rx += vm->_netRxMbps;
      }
      stats->PushNewHostStat(_id, QOR_HOST_NET_TX_AVG, ts, static_cast<float>(tx * 1000.0));
      stats->PushNewHostStat(_id, QOR_HOST_NET_RX_AVG, ts, static_cast<float>(rx * 1000.0));
   }
   auto hostStats = stats->_hostStats.find(_id);
   if (hostStats != stats->_hostStats.end()) {
      hostStats->second->_statsAvailable = true;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "host %1 usedmhz: %2, runavg: %3, capacity: %4, idle: %5 time %6 secs %7 availCapacity %8", _hostname,
           cpuCap - _idleMhz, cpuCap - _idleMhz, cpuCap, _idleMhz, ts, second, cpuCap);
}

void QorSimHost::AdjustConsumedResources(QorSimVm* vm)
{
   int64_t cpu = 0;
   int64_t mem = 0;
   int64_t idle = 0;
   vm->GetPayload(cpu, mem, idle);
   _costZabrixCycles += cpu;
   _costZabrixMBSecs += mem;
   _costZabrixidleMBSecs += idle;
}

void QorSimHost::GetResourceUsage(QorTime now, int64_t& payload, int64_t& overhead, int64_t& idle,
                                  int64_t& payloadMem, int64_t& overheadMem, int64_t& idleMem, int64_t& powerCost)
{
   idle = _idleMegaCycles;
   overhead = _costMegaCycles;
   overheadMem = _costMBSecs;
   payload = _costZabrixCycles;
   payloadMem = _costZabrixMBSecs;
   idleMem = _costZabrixidleMBSecs + _idleMBSecs;
   for (const auto& entry : _hostVms) {
      int64_t cpu = 0;
      int64_t mem = 0;
      int64_t idleVm = 0;
      entry.second->GetPayload(cpu, mem, idleVm);
      payload += cpu;
      payloadMem += mem;
      idleMem += idleVm;
   }
   // Energy in J: base power for the seconds the host was on since the last
   // reading, each part of the interval at the state it was in (passes that
   // take no time draw none), the boot and shutdown energy of its standby
   // transitions, and CPU power × the CPU seconds used on it (MHz seconds
   // over MHz per CPU). Power in W and a day of MHz seconds are each within
   // range, their product need not be: computed exactly where it fits in 64
   // bits, else saturated.
   ChargeBasePower(static_cast<int64_t>(now / 1000000));
   int64_t mhz = _cpuMhz > 0 ? _cpuMhz : 1;
   powerCost = QorSaturatingAdd(QorSaturatingAdd(_powerCost, _baseEnergy),
                                QorSaturatingMulDiv(_cpuPower, overhead + payload, mhz));
   _baseEnergy = 0;
   _idleMegaCycles = 0;
   _costMegaCycles = 0;
   _costMBSecs = 0;
   _idleMBSecs = 0;
   _powerCost = 0;
   _costZabrixCycles = 0;
   _costZabrixMBSecs = 0;
   _costZabrixidleMBSecs = 0;
   QOR_LOG(qorLogVar, QorLevel::verbose,
           "HostRscAlloc: host %1, pass %2, payload: %3, overhead: %4, idle: %5 payloadMem: %6, idleMem: %7, "
           "overheadMem: %8 powerCost: %9",
           _hostname, _server != nullptr ? _server->_passNum : 0, payload, overhead, idle, payloadMem, idleMem,
           overheadMem, powerCost);
}

void QorSimHost::PrintTotalVmResourceUsage()
{
   // The host's VMs and those removed from the cluster on it, by name.
   std::map<std::string, const QorSimVm*> vms(_removedVms.begin(), _removedVms.end());
   for (const auto& entry : _hostVms) {
      vms[entry.first] = entry.second;
   }
   for (const auto& entry : vms) {
      QOR_LOG(qorLogVar, QorLevel::info, "Total VmRscAlloc: VM %1, cpuPayload %2, memPayload %3", entry.first,
              entry.second->_totalCpuPayload, entry.second->_totalMemPayload);
   }
}

void QorSimHost::ShowGroupAllocs() const
{
   QOR_LOG(qorLogVar, QorLevel::verbose, "Group allocs on host %1", _hostname);
   for (const auto& entry : _groupAllocs) {
      std::string name = (_server != nullptr && _server->_domainConfig)
                            ? _server->_domainConfig->GetObjectNameWithId(entry.first)
                            : NOT_FOUND_OBJECT;
      QOR_LOG(qorLogVar, QorLevel::verbose, "Group %1, alloc %2", name, entry.second.ToString());
   }
}

void QorSimHost::VerifyGroupAllocations()
{
   if (_groupAllocs.empty() || _server == nullptr || _server->_passNum <= 1) {
      return;
   }
   int cpu = static_cast<int>(_capacity._total[QOR_RESOURCE_CPU]);
   int mem = static_cast<int>(_capacity._total[QOR_RESOURCE_MEM]);
   QorAlloc alloc;
   alloc.InitAlloc(cpu, cpu, 1000, mem, mem, 1000);
   alloc._resAlloc[QOR_RESOURCE_CPU]._expandableReservation = false;
   alloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = false;
   _server->GetRootGroup()->SetCurAllocOnHost(_id, alloc);
}

void QorSimHost::CalculateEMin(QorGroup* pool, std::map<QorId, int>& memMap, std::map<QorId, int>& cpuMap)
{
   // Children before their pool, with a stack of our own: a pool tree may be
   // thousands of pools deep.
   struct Frame {
      QorGroup* pool;
      QorIdSet<QorNode>::const_iterator next;
      int memSum;
      int cpuSum;
   };
   std::vector<Frame> stack{{pool, pool->_children.begin(), 0, 0}};
   while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.pool->_children.end()) {
         QorGroup* done = frame.pool;
         Brakvel::Optional<QorAlloc> onHost = done->GetCurAllocOnHost(_id);
         int memOwn = onHost.has_value() ? onHost->_resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() : 0;
         int cpuOwn = onHost.has_value() ? onHost->_resAlloc[QOR_RESOURCE_CPU].GetReservationOr0() : 0;
         memMap[done->GetId()] = std::max(memOwn, frame.memSum);
         cpuMap[done->GetId()] = std::max(cpuOwn, frame.cpuSum);
         stack.pop_back();
         if (!stack.empty()) {
            stack.back().memSum += memMap[done->GetId()];
            stack.back().cpuSum += cpuMap[done->GetId()];
         }
         continue;
      }
      QorNode* child = (frame.next++)->GetPtr();
      if (child->IsGroup()) {
         QorGroup* childPool = static_cast<QorGroup*>(child);
         stack.push_back({childPool, childPool->_children.begin(), 0, 0});
         continue;
      }
      if (QorVm* vm = QorVm::FromNode(child)) {
         ZynQorVmState state = vm->GetVmState();
         bool here = vm->_runningOn == _id ||
                     ((state == QOR_VM_POWERING_ON || state == QOR_VM_HOT_MIGRATING) && vm->_destHostId == _id);
         memMap[vm->GetId()] =
            here ? vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() + vm->_ovhdRsvdMB : 0;
         cpuMap[vm->GetId()] = here ? vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0() : 0;
      }
      frame.memSum += memMap[child->GetId()];
      frame.cpuSum += cpuMap[child->GetId()];
   }
}

bool QorSimHost::DoAllocChange(QorGroup* pool, const QorAlloc& change, QorChangeResType type)
{
   QorAlloc result;
   if (type == QOR_RESOURCE_CHANGE_ABSOLUTE) {
      result = change;
   } else {
      Brakvel::Optional<QorAlloc> onHost = pool->GetCurAllocOnHost(_id);
      QorAlloc cur = onHost.has_value() ? *onHost : QorAlloc();
      bool add = type == QOR_RESOURCE_CHANGE_ADD;
      int s = add ? 1 : -1;
      result = cur;
      for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
         QorResource rsc = static_cast<QorResource>(r);
         const QorResourceAllocInfo& c = cur._resAlloc[r];
         const QorResourceAllocInfo& d = change._resAlloc[r];
         QorResourceAllocInfo& out = result._resAlloc[r];
         out._expandableReservation = d._expandableReservation;

         int64_t curLimit = c.GetLimitOrUnlimited();
         int64_t chgLimit = d.GetLimitOrUnlimited();
         int64_t limit;
         if (curLimit >= QOR_UNLIMITED) {
            limit = QOR_UNLIMITED;
         } else if (add) {
            limit = chgLimit >= QOR_UNLIMITED ? QOR_UNLIMITED : curLimit + chgLimit;
         } else {
            limit = chgLimit > curLimit ? 0 : curLimit - chgLimit;
         }
         out._limit = QorSaturate<int32_t>(limit);

         int64_t curRes = c.GetReservationOr0();
         int64_t chgRes = d.GetReservationOr0();
         if (!add && chgRes > curRes) {
            out._reservation = 0;
            out._expandableReservation = true;
         } else {
            out._reservation = QorSaturate<int32_t>(curRes + s * chgRes);
         }

         int scale = pool->GetShareScale(rsc);
         int64_t shares = static_cast<int64_t>(c.GetShares(rsc, scale)) + s * static_cast<int64_t>(d.GetShares(rsc, scale));
         out._shares = shares > 0 ? QorSaturate<int32_t>(shares) : 0;
         out._sharesLevel = Kox::SharesInfo::custom;
      }
      result._curParentId = pool->GetParentId();
   }
   pool->SetCurAllocOnHost(_id, result);
   if (_server != nullptr && _server->_domainConfig) {
      Brakvel::Ref<QorGroup> configPool = _server->_domainConfig->FindGroupWithId(pool->GetId());
      if (configPool && configPool.GetPtr() != pool) {
         configPool->SetCurAllocOnHost(_id, result);
      }
   }
   _groupAllocs[pool->GetId()] = result;
   GroupEntry(pool->GetId());
   QOR_LOG(qorLogVar, QorLevel::info, "setting alloc of group %1 to %2 on host %3", pool->GetName(), result.ToString(),
           _hostname);
   return true;
}
