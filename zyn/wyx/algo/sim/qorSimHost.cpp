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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

const int64_t dsInt = 60000000;

namespace {
constexpr int kDivvyChunk = 5;          // MHz or MB handed out per step of the shares divvy
constexpr int kDefaultOverheadMB = 75;  // memory overhead without growth
constexpr int kMaxGrownOverheadMB = 150;
constexpr uint64_t kPredictedOverheadBytes = 78643200; // 75 MB

bool NetworkAware()
{
   return FeatureState_IsOn(FeatureList.NetworkAwareWyx);
}

bool IsRunningHostState(ZynQorHostState state)
{
   return state == QOR_HOST_OK || state == QOR_HOST_GOING_DOWN || state == QOR_HOST_ENTER_STANDBY;
}

QorVm* AsVm(QorNode* node)
{
   return (node != nullptr && node->IsVm()) ? static_cast<QorVm*>(node) : nullptr;
}
// The open name index (see QorSimNodeNames).
QorSimNodeNames* sActiveNames = nullptr;

} // namespace

QorSimNodeNames::QorSimNodeNames(QorZYNDummyImpl* server) : _server(server)
{
   if (sActiveNames == nullptr) {
      sActiveNames = this;
   }
}

QorSimNodeNames::~QorSimNodeNames()
{
   if (sActiveNames == this) {
      sActiveNames = nullptr;
   }
}

QorNode* QorSimNodeNames::Find(QorZYNDummyImpl* server, const std::string& name)
{
   if (sActiveNames == nullptr || sActiveNames->_server != server) {
      return server->GetNodeByName(name);
   }
   return sActiveNames->Lookup(name);
}

QorNode* QorSimNodeNames::Lookup(const std::string& name)
{
   if (!_built) {
      if (QorGroup* root = _server->GetRootGroup()) {
         Add(root);
      }
      _built = true;
   }
   const auto it = _nodes.find(std::string_view(name));
   return it != _nodes.end() ? it->second : nullptr;
}

void QorSimNodeNames::Add(QorNode* node)
{
   _nodes.emplace(node->GetName(), node);
   if (node->IsGroup()) {
      for (const Brakvel::Ref<QorNode>& child : static_cast<QorGroup*>(node)->_children) {
         Add(child.GetPtr());
      }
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

QorSimVm* QorSimHost::FindHostVm(const std::string& name) const
{
   auto it = _hostVms.find(name);
   return it == _hostVms.end() ? nullptr : it->second;
}

void QorSimHost::AddSimVm(QorSimVm* vm)
{
   _hostVms[vm->_name] = vm;
   vm->host = this;
   vm->_startTime = SimulatedSecond();
}

void QorSimHost::RemoveSimVm(QorSimVm* vm)
{
   if (_hostVms.erase(vm->_name) == 0) {
      QOR_LOG(qorLogVar, QorLevel::error, "vm %1 not found to erase on %2", vm->_name, _hostname);
   }
}

QorDirectHostVmSet QorSimHost::GetResidentVmData()
{
   QorDirectHostVmSet vms;
   if (_server == nullptr) {
      return vms;
   }
   const QorSimNodeNames names(_server);
   for (const auto& entry : _hostVms) {
      if (QorVm* vm = AsVm(QorSimNodeNames::Find(_server, entry.first))) {
         vms.insert(vm);
      }
   }
   return vms;
}

bool QorSimHost::HostReadyForMaintOrStandby(QorZYNDummyImpl* server)
{
   for (const auto& entry : _hostVms) {
      QorVm* vm = AsVm(QorSimNodeNames::Find(server, entry.first));
      if (vm == nullptr) {
         continue;
      }
      ZynQorVmState state = vm->GetVmState();
      if (state == QOR_VM_POWERED_ON || state == QOR_VM_POWERING_ON || state == QOR_VM_HOT_MIGRATING) {
         return false;
      }
   }
   return true;
}

void QorSimHost::UpdateHostData(QorZYNDummyImpl* server, QorTime now, bool resetAll)
{
   _server = server;
   const QorSimNodeNames names(server);
   switch (GetHostState()) {
   case QOR_HOST_ENTER_STANDBY:
      if (HostReadyForMaintOrStandby(server)) {
         _powerCost = static_cast<int64_t>(_shutDownTime) * _basePower;
         SetHostState(QOR_HOST_STANDBY);
      }
      break;
   case QOR_HOST_EXIT_STANDBY:
      _powerCost = static_cast<int64_t>(_bootTime) * _basePower;
      SetHostState(QOR_HOST_OK);
      break;
   case QOR_HOST_GOING_DOWN:
      if (HostReadyForMaintOrStandby(server)) {
         SetHostState(QOR_HOST_NOT_CONNECTED);
      }
      break;
   default:
      break;
   }

   int t = static_cast<int>(now / 1000000);
   int cur = static_cast<int>(server->GetCurrentTime() / 1000000);
   if (t == cur && !resetAll) {
      return; // the refresh that follows does the work
   }
   if (resetAll) {
      for (const auto& entry : _hostVms) {
         entry.second->ResetStats(_cpuMhz, t);
      }
   }
   int interval = ComputeHostVmLoads(t);
   if (interval == 0 && t == cur && cur > 0) {
      return;
   }
   if (!(cur - t > 60 || t == cur)) {
      return;
   }

   _vms.clear();
   // In 64 bits: the reservations of a host's VMs may add up past the int
   // range (an admission violation only warns); the check sees the sum
   // saturated.
   int64_t cpuTotal = 0;
   int64_t memTotal = 0;
   for (const auto& entry : _hostVms) {
      QorSimVm* vm = entry.second;
      UpdateVmData(server, vm, t);
      QorVm* qorVm = AsVm(QorSimNodeNames::Find(server, vm->_name));
      if (qorVm != nullptr && qorVm->GetVmState() != QOR_VM_HOT_MIGRATING) {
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
   CheckCapacity(QOR_RESOURCE_CPU, QorSaturate<int>(cpuTotal));
   CheckCapacity(QOR_RESOURCE_MEM, QorSaturate<int>(memTotal));
   SetupHostStats(server->_domainStats.GetPtr(), t);
}

int QorSimHost::ComputeHostVmLoads(int second)
{
   int interval = second - static_cast<int>(_lastUpdateTime);
   HostDivvy(second, interval);
   _lastUpdateTime = static_cast<QorTime>(second);
   return interval;
}

QorSimEntitled& QorSimHost::GroupEntry(QorId poolId)
{
   QorSimEntitled& entry = _groups[poolId];
   entry.grpId = poolId;
   return entry;
}

void QorSimHost::HostDivvy(int second, int interval)
{
   for (const auto& entry : _hostVms) {
      entry.second->_usedResource[QOR_RESOURCE_CPU] = 0;
      entry.second->_usedResource[QOR_RESOURCE_MEM] = 0;
   }
   if (second == 0 && interval == 0) {
      return; // nothing to divide before time starts
   }
   QorGroup* root = _server != nullptr ? _server->GetRootGroup() : nullptr;
   if (root == nullptr) {
      return;
   }
   GroupEntry(root->GetId());
   _divvyChildren.clear();
   _divvyVms.clear();
   for (const auto& entry : _hostVms) {
      _divvyVms.emplace(entry.first, entry.second);
   }
   InitGroup(root);
   _unusedMB = DivvyResource(QOR_RESOURCE_MEM, kDivvyChunk, interval, root);
   _idleMhz = DivvyResource(QOR_RESOURCE_CPU, kDivvyChunk, interval, root);

   for (const auto& entry : _hostVms) {
      QorVm* qorVm = AsVm(QorSimNodeNames::Find(_server, entry.first));
      if (qorVm != nullptr && qorVm->IsInactiveAgentVm()) {
         continue;
      }
      entry.second->UpdateMemGranted();
      entry.second->RecordCurUsage(second, interval);
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "allocated cpu time from host %1 to vms, %2 mhz left, %3 MB left, Interval %4",
           _hostname, _idleMhz, _unusedMB, interval);
   _idleMegaCycles += static_cast<int64_t>(interval) * _idleMhz;
   _idleMBSecs += static_cast<int64_t>(interval) * _unusedMB;
}

const QorSimHost::DivvyChildren& QorSimHost::ChildrenOf(QorGroup* pool) const
{
   return _divvyChildren.at(pool);
}

void QorSimHost::InitGroup(QorGroup* pool)
{
   QorSimEntitled& entry = GroupEntry(pool->GetId());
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

   DivvyChildren& children = _divvyChildren[pool];
   for (const Brakvel::Ref<QorNode>& childRef : pool->_children) {
      QorNode* child = childRef.GetPtr();
      if (child->IsGroup()) {
         QorGroup* childPool = static_cast<QorGroup*>(child);
         InitGroup(childPool);
         QorSimEntitled& childEntry = GroupEntry(child->GetId());
         children.entries.push_back(&childEntry);
         children.pools.push_back(childPool);
         auto alloc = _groupAllocs.find(child->GetId());
         childEntry._curAlloc = alloc != _groupAllocs.end() ? alloc->second : QorAlloc();
         for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
            const QorResourceAllocInfo& info = childEntry._curAlloc._resAlloc[r];
            int reservation = info.GetReservationOr0();
            childEntry._eMin[r] = info.IsExpandable() ? std::max(reservation, childEntry._eMin[r]) : reservation;
            int limit = info.GetLimitOrUnlimited();
            childEntry._max[r] = limit != QOR_UNLIMITED ? limit : -1;
         }
         GroupEntry(pool->GetId()).AddVm(childEntry);
         continue;
      }
      QorVm* qorVm = AsVm(child);
      if (qorVm == nullptr || qorVm->IsInactiveAgentVm()) {
         continue;
      }
      const auto found = _divvyVms.find(std::string_view(qorVm->GetName()));
      QorSimVm* vm = found != _divvyVms.end() ? found->second : nullptr;
      if (vm == nullptr) {
         continue;
      }
      children.entries.push_back(vm);
      const QorResourceAllocInfo& mem = vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM];
      int overheadLimit = mem._overheadLimit.has_value() ? *mem._overheadLimit : QOR_UNLIMITED;
      if (overheadLimit == -1) {
         overheadLimit = QOR_UNLIMITED;
      }
      int overhead = kDefaultOverheadMB;
      int growth = _server != nullptr ? _server->_overheadGrowth : 0;
      if (mem._overheadLimit.has_value() && overheadLimit != QOR_UNLIMITED && growth != 0) {
         int64_t grown = static_cast<int64_t>(SimulatedSecond() - vm->_ovdResetTime) * growth / 60 +
                         vm->_dynamicOverheadMB;
         overhead = static_cast<int>(std::min<int64_t>({grown, overheadLimit, kMaxGrownOverheadMB}));
      }
      vm->_dynamicOverheadMB = overhead;
      vm->UpdateResourceDemand();
      vm->UpdateActiveMpn();
      vm->_eMin[QOR_RESOURCE_MEM] = overhead + mem.GetReservationOr0();
      vm->_eMin[QOR_RESOURCE_CPU] = vm->_curAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0();
      for (int r = QOR_RESOURCE_CPU; r < QOR_RESOURCE_HOST_NUM; r++) {
         int limit = vm->_curAlloc._resAlloc[r].GetLimitOrUnlimited();
         vm->_max[r] = limit != QOR_UNLIMITED ? limit : -1;
      }
      GroupEntry(pool->GetId()).AddVm(*vm);
   }
}

int QorSimHost::DivvyResource(QorResource rsc, int chunk, int interval, QorGroup* root)
{
   QorSimEntitled& rootEntry = GroupEntry(root->GetId());
   rootEntry._usedResource[rsc] = static_cast<int>(_capacity._total[rsc]);
   int remain = GroupReservations(root, rsc);
   if (rsc == QOR_RESOURCE_CPU) {
      if (_numMigs > 0) {
         // A live migration takes 30% of one CPU on each of its hosts.
         int cost = static_cast<int>(_cpuMhz * 0.3) * _numMigs;
         _costMegaCycles += static_cast<int64_t>(cost) * interval;
         if (cost > remain) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "Not enough capacity for zabrix: host %1, required %2,available %3",
                    _hostname, cost, remain);
            _costMegaCycles -= static_cast<int64_t>(cost - remain) * interval;
            remain = 0;
         } else {
            remain -= cost;
         }
      }
   } else if (rsc == QOR_RESOURCE_MEM) {
      if (_zabrixOverheadMB > remain) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Not enough capacity for zabrix: host %1, required %2,available %3",
                 _hostname, _zabrixOverheadMB, remain);
         _costMBSecs += static_cast<int64_t>(remain) * interval;
         remain = 0;
      } else {
         _costMBSecs += static_cast<int64_t>(_zabrixOverheadMB) * interval;
         remain -= _zabrixOverheadMB;
      }
   }
   QorSimEntitled& root2 = GroupEntry(root->GetId());
   root2._usedResource[rsc] = remain;
   root2._divvyedReservation[rsc] = 0;
   return TopDownDivvyOrRepeat(root, rsc, chunk);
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

void QorSimHost::CollectDivvyInputs(QorGroup* pool, QorResource rsc, std::vector<uint64_t>& key,
                                    std::vector<QorSimEntitled*>& entries)
{
   QorSimEntitled& entry = GroupEntry(pool->GetId());
   const DivvyChildren& children = ChildrenOf(pool);
   key.push_back(Bits(pool));
   key.push_back(Bits(&entry));
   key.push_back(children.entries.size());
   key.push_back(children.pools.size());
   key.push_back(Bits(int64_t(entry._usedResource[rsc])));
   key.push_back(Bits(int64_t(entry._divvyedReservation[rsc])));
   entries.push_back(&entry);
   for (QorSimEntitled* child : children.entries) {
      key.push_back(Bits(child));
      key.push_back(Bits(int64_t(child->_usedResource[rsc])));
      key.push_back(Bits(int64_t(child->_resourceDemand[rsc])));
      key.push_back(Bits(int64_t(child->_max[rsc])));
      key.push_back(Bits(int64_t(child->grpId)));
      // What GetShareRatio reads besides the held amount.
      if (rsc == QOR_RESOURCE_MEM) {
         key.push_back(Bits(static_cast<float>(child->_curAlloc.GetShares(QOR_RESOURCE_MEM, child->_memMB))));
         key.push_back(Bits(int64_t(child->_dynamicOverheadMB)));
         key.push_back(Bits(child->_activeMpn));
      } else {
         key.push_back(Bits(static_cast<float>(child->_curAlloc.GetShares(rsc, child->_numVcpus))));
      }
      entries.push_back(child);
   }
   for (QorGroup* childPool : children.pools) {
      CollectDivvyInputs(childPool, rsc, key, entries);
   }
}

int QorSimHost::TopDownDivvyOrRepeat(QorGroup* root, QorResource rsc, int chunk)
{
   _divvyKey.clear();
   _divvyEntries.clear();
   _divvyKey.push_back(Bits(int64_t(chunk)));
   CollectDivvyInputs(root, rsc, _divvyKey, _divvyEntries);
   DivvyMemo& memo = _divvyMemo[rsc];
   if (memo.key == _divvyKey) {
      for (size_t i = 0; i < _divvyEntries.size(); ++i) {
         _divvyEntries[i]->_usedResource[rsc] = memo.used[i];
      }
      return memo.remain;
   }
   const int remain = TopDownDivvy(root, rsc, chunk);
   memo.key.swap(_divvyKey);
   memo.used.resize(_divvyEntries.size());
   for (size_t i = 0; i < _divvyEntries.size(); ++i) {
      memo.used[i] = _divvyEntries[i]->_usedResource[rsc];
   }
   memo.remain = remain;
   return remain;
}

int QorSimHost::GroupReservations(QorGroup* pool, QorResource rsc)
{
   QorSimEntitled& entry = GroupEntry(pool->GetId());
   int remain = entry._usedResource[rsc];
   const DivvyChildren& children = ChildrenOf(pool);
   for (QorSimEntitled* child : children.entries) {
      int give = std::max(0, std::min(child->_resourceDemand[rsc] - child->_usedResource[rsc], child->_eMin[rsc]));
      child->_usedResource[rsc] += give;
      entry._divvyedReservation[rsc] += give;
      remain -= give;
   }
   for (QorGroup* childPool : children.pools) {
      GroupReservations(childPool, rsc);
   }
   return remain;
}

int QorSimHost::TopDownDivvy(QorGroup* pool, QorResource rsc, int chunk)
{
   QorSimEntitled& entry = GroupEntry(pool->GetId());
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
   const DivvyChildren& children = ChildrenOf(pool);
   std::vector<Queued> storage;
   storage.reserve(children.entries.size());
   std::priority_queue<Queued, std::vector<Queued>, decltype(ranksBelow)> queue{ranksBelow, std::move(storage)};
   for (QorSimEntitled* child : children.entries) {
      if (child->_resourceDemand[rsc] - child->_usedResource[rsc] >= 1 &&
          (child->_max[rsc] == -1 || child->_max[rsc] > child->_usedResource[rsc])) {
         queue.push({child->GetShareRatio(rsc), child});
      }
   }
   while (remain > 0 && !queue.empty()) {
      QorSimEntitled* top = queue.top().entry;
      queue.pop();
      int want = top->_resourceDemand[rsc] - top->_usedResource[rsc];
      int room = top->_max[rsc] == -1 ? want : top->_max[rsc] - top->_usedResource[rsc];
      int give = std::min({want, chunk, remain, room});
      top->_usedResource[rsc] += give;
      remain -= give;
      if (want - give >= 1 && room - give > 0) {
         queue.push({top->GetShareRatio(rsc), top});
      }
   }
   // A child pool divides what it received; what it cannot place goes back
   // up, not to its siblings.
   for (QorGroup* childPool : children.pools) {
      remain += TopDownDivvy(childPool, rsc, chunk);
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

void QorSimHost::UpdateVmData(QorZYNDummyImpl* server, QorSimVm* vm, int second)
{
   QorVm* qorVm = AsVm(QorSimNodeNames::Find(server, vm->_name));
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
      for (const Brakvel::Ref<QorHost>& host : server->_domainConfig->_hostsWithStats) {
         if (host->_moRef) {
            qorVm->_predictedOverheadMap.SetOverhead(host->_moRef->GetId(), kPredictedOverheadBytes);
         }
      }
   }
   qorVm->_runningOn = _id;
   _vms.insert(qorVm);
   if (server->_domainConfig) {
      server->_domainConfig->AddObjectWithStats(Brakvel::Ref<QorObject>(qorVm));
   }
   SetupVmStats(server->_domainStats.GetPtr(), vm, qorVm, second);
}

void QorSimHost::SetupVmStats(QorDomainStats* stats, QorSimVm* vm, QorVm* qorVm, int second)
{
   if (stats == nullptr) {
      return;
   }
   int run = 0;
   int ready = 0;
   bool haveLoad = vm->GetCurCpuLoad(_cpuMhz, run, ready);
   int active = run + ready;
   QorTime ts = static_cast<QorTime>(second) * 1000000;
   QorId id = qorVm->GetId();

   auto existing = stats->_vmStats.find(id);
   if (existing != stats->_vmStats.end()) {
      // Repeat the latest value on the sample grid over the gap, so the
      // series have no holes longer than one sample.
      QorVmStats* vmStats = existing->second.GetPtr();
      const int gapStats[] = {QOR_VM_CPU_ACT_AVG_ONE_MIN, QOR_VM_MEM_ACTIVE, QOR_VM_MEM_ACTIVE_WRITE,
                              QOR_VM_MEM_OVERHEAD_GROWTH_RATE};
      if (ts > vm->_prevStatTime) {
         uint64_t n = (ts - vm->_prevStatTime) / static_cast<uint64_t>(dsInt);
         for (int statId : gapStats) {
            if (n == 0 || vmStats->_statList[static_cast<size_t>(statId)]->GetCount() == 0) {
               continue;
            }
            float latest = vmStats->GetLatestStat(statId);
            for (uint64_t k = 1; k <= n; k++) {
               stats->PushNewVmStat(id, statId, vm->_prevStatTime + k * static_cast<uint64_t>(dsInt), latest);
            }
         }
      }
      vm->_prevStatTime = ts;
   }

   int memWritePct = _server != nullptr ? _server->_memWritePct : 25;
   int growth = _server != nullptr ? _server->_overheadGrowth : 0;
   stats->PushNewVmStat(id, QOR_VM_CPU_ACT_AVG_ONE_MIN, ts, static_cast<float>(active));
   stats->PushNewVmStat(id, QOR_VM_CPU_ACT_AVG_FIVE_MIN, ts, static_cast<float>(active));
   stats->PushNewVmStat(id, QOR_VM_CPU_ACT_PEAK_FIVE_MIN, ts,
                        static_cast<float>(static_cast<int>(_cpuMhz * 0.05) + active));
   stats->PushNewVmStat(id, QOR_VM_CPU_RUN_AVG_ONE_MIN, ts, static_cast<float>(run));
   stats->PushNewVmStat(id, QOR_VM_CPU_RUN_AVG_FIVE_MIN, ts, static_cast<float>(run));
   stats->PushNewVmStat(id, QOR_VM_CPU_MAX_LIMITED_ONE_MIN, ts, static_cast<float>(vm->_maxLimitedPct));
   stats->PushNewVmStat(id, QOR_VM_CPU_MAX_LIMITED_FIVE_MIN, ts, static_cast<float>(vm->_maxLimitedPct));
   stats->PushNewVmStat(id, QOR_VM_MEM_GRANTED, ts, static_cast<float>(vm->_grantedMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_ACTIVE, ts, static_cast<float>(vm->_activeMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_ACTIVE_WRITE, ts, static_cast<float>(memWritePct * vm->_activeMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_SHARED, ts, static_cast<float>(vm->_zeroSharedMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_SHARED_ZERO, ts, static_cast<float>(vm->_zeroSharedMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_OVERHEAD, ts, static_cast<float>(kDefaultOverheadMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_SWAP_PLUS_ZIPPED, ts, static_cast<float>(vm->_swappedMB));
   stats->PushNewVmStat(id, QOR_VM_MEM_BALLOON, ts, 0.0f);
   stats->PushNewVmStat(id, QOR_VM_STAT_SAMPLE_COUNT, ts,
                        static_cast<float>(std::max(haveLoad ? 60 : 0, second - vm->_startTime)));
   // MB per minute as KB per second.
   stats->PushNewVmStat(id, QOR_VM_MEM_OVERHEAD_GROWTH_RATE, ts, static_cast<float>(growth * 17.0666667));

   Brakvel::Ref<QorVmCpuMemStats> percentiles = stats->GetVmCpuMemStats(id);
   percentiles->cpuactive[QOR_PERCENTILE_90] = static_cast<float>(active);
   percentiles->memactive[QOR_PERCENTILE_90] = static_cast<float>(vm->_activeMB);
   stats->AddVmCpuMemPercentiles(id, percentiles);

   if (NetworkAware()) {
      stats->PushNewVmStat(id, QOR_VM_EXT_NET_TX_AVG, ts, static_cast<float>(vm->_netTxMbps * 1000.0));
      stats->PushNewVmStat(id, QOR_VM_EXT_NET_RX_AVG, ts, static_cast<float>(vm->_netRxMbps * 1000.0));
      stats->PushNewVmStat(id, QOR_VM_NET_TX_AVG, ts, static_cast<float>(vm->_netTxMbps * 1000.0));
      stats->PushNewVmStat(id, QOR_VM_NET_RX_AVG, ts, static_cast<float>(vm->_netRxMbps * 1000.0));
   }
   auto now = stats->_vmStats.find(id);
   if (now != stats->_vmStats.end()) {
      now->second->_statsAvailable = true;
   }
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
      for (const auto& entry : _hostVms) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "[NWDRS] pushing simVm stat for host tx: %1, rx: %2",
                 entry.second->_netTxMbps, entry.second->_netRxMbps);
         tx += entry.second->_netTxMbps;
         rx += entry.second->_netRxMbps;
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

void QorSimHost::AdjustConsumedResources(int64_t cpuPayload, int64_t memPayload, int64_t idleMem)
{
   _costZabrixCycles += cpuPayload;
   _costZabrixMBSecs += memPayload;
   _costZabrixidleMBSecs += idleMem;
}

void QorSimHost::GetResourceUsage(QorTime /*now*/, int64_t& payload, int64_t& overhead, int64_t& idle,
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
   int64_t poll = _server != nullptr ? static_cast<int64_t>(_server->_pollIntervalSec) : 0;
   int64_t mhz = _cpuMhz > 0 ? _cpuMhz : 1;
   ZynQorHostState state = GetHostState();
   if (IsRunningHostState(state)) {
      powerCost = _powerCost + poll * _basePower + _cpuPower * (overhead + payload) / mhz;
   } else if (state == QOR_HOST_STANDBY) {
      powerCost = static_cast<int64_t>(static_cast<float>(_powerCost + _cpuPower * _costMegaCycles / mhz));
   } else {
      powerCost = 0;
   }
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
   for (const auto& entry : _hostVms) {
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
   int memSum = 0;
   int cpuSum = 0;
   for (const Brakvel::Ref<QorNode>& childRef : pool->_children) {
      QorNode* child = childRef.GetPtr();
      if (child->IsGroup()) {
         CalculateEMin(static_cast<QorGroup*>(child), memMap, cpuMap);
      } else if (QorVm* vm = AsVm(child)) {
         ZynQorVmState state = vm->GetVmState();
         bool here = vm->_runningOn == _id ||
                     ((state == QOR_VM_POWERING_ON || state == QOR_VM_HOT_MIGRATING) && vm->_destHostId == _id);
         memMap[vm->GetId()] =
            here ? vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() + vm->_ovhdRsvdMB : 0;
         cpuMap[vm->GetId()] = here ? vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0() : 0;
      }
      memSum += memMap[child->GetId()];
      cpuSum += cpuMap[child->GetId()];
   }
   Brakvel::Optional<QorAlloc> onHost = pool->GetCurAllocOnHost(_id);
   int memOwn = onHost.has_value() ? onHost->_resAlloc[QOR_RESOURCE_MEM].GetReservationOr0() : 0;
   int cpuOwn = onHost.has_value() ? onHost->_resAlloc[QOR_RESOURCE_CPU].GetReservationOr0() : 0;
   memMap[pool->GetId()] = std::max(memOwn, memSum);
   cpuMap[pool->GetId()] = std::max(cpuOwn, cpuSum);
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
