// Providers and working pools: the per-resource sums a working host keeps
// as consumers come and go, its capacity test, its rule checks and its set-up
// from the host's statistics; the working pool's node part.

#include "wyx/algo/engine/qorProvider.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include "featureStateSwitch/featureState.h"
#include "kox/faults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kBytesPerMB = 1048576;

// a + b, saturated to int.
int AddInt(int a, int64_t b)
{
   // The addition is done in 64 bits before the result is cut to int, so 2147483647 plus 1 stays
   // at 2147483647 instead of wrapping. A negative b subtracts, and the result may then go below
   // 0.
   return QorSaturate<int>(static_cast<int64_t>(a) + b);
}

// a - b, stopping at 0: a sum of what consumers hold never goes negative.
int SubFromTotal(int total, int64_t amount)
{
   // Once the floor or the int limit has been hit, adding and subtracting the same amount no
   // longer cancel out: 5 minus 8 gives 0, and adding 8 back gives 8.
   const int64_t result = static_cast<int64_t>(total) - amount;
   return result < 0 ? 0 : QorSaturate<int>(result);
}

// Negative values must be raised to 0 before the conversion to unsigned; -5 gives 0, not a huge
// rate.
uint32_t ClampMbps(int64_t value)
{
   return QorSaturate<uint32_t>(std::max<int64_t>(0, value));
}

} // namespace

// ---------------------------------------------------------------- provider

QorResourceProvider::QorResourceProvider(const QorObject& modelObject) : QorObject(modelObject)
{
   Init();
}

QorResourceProvider::QorResourceProvider() : QorObject(QOR_INVALID_ID, nullptr, std::string())
{
   Init();
}

// The map is copied but its references still point to the same VM objects, so a copy shares its
// VMs with the source until RebuildConsumerMap points it at those of another snapshot. The arrays
// are copied one by one in the body: a new per-resource array needs a line here and one in Init.
QorResourceProvider::QorResourceProvider(const QorResourceProvider& other)
   : Brakvel::Object(), QorObject(other), _rscVec(other._rscVec), _vms(other._vms), _module(other._module),
     _qorSnapshot(other._qorSnapshot), _state(other._state)
{
   std::copy(std::begin(other._entitledSum), std::end(other._entitledSum), std::begin(_entitledSum));
   std::copy(std::begin(other._minLoad), std::end(other._minLoad), std::begin(_minLoad));
   std::copy(std::begin(other._maxLoad), std::end(other._maxLoad), std::begin(_maxLoad));
   std::copy(std::begin(other._capacity), std::end(other._capacity), std::begin(_capacity));
   std::copy(std::begin(other._minUsed), std::end(other._minUsed), std::begin(_minUsed));
   std::copy(std::begin(other._userSetMin), std::end(other._userSetMin), std::begin(_userSetMin));
   std::copy(std::begin(other._realMinUsed), std::end(other._realMinUsed), std::begin(_realMinUsed));
   std::copy(std::begin(other._avgUserAvail), std::end(other._avgUserAvail), std::begin(_avgUserAvail));
   std::copy(std::begin(other._rawCap), std::end(other._rawCap), std::begin(_rawCap));
   std::copy(std::begin(other._minLeaving), std::end(other._minLeaving), std::begin(_minLeaving));
}

QorResourceProvider::~QorResourceProvider() = default;

// Clears the whole range of resources, not just those in _rscVec, because GetHostCapacity hands
// out the full array and the entries a provider does not manage must read as 0.
void QorResourceProvider::Init()
{
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      _entitledSum[r] = 0;
      _minLoad[r] = 0;
      _maxLoad[r] = 0;
      _capacity[r] = 0;
      _minUsed[r] = 0;
      _userSetMin[r] = 0;
      _realMinUsed[r] = 0;
      _avgUserAvail[r] = 0;
      _rawCap[r] = 0;
      _minLeaving[r] = 0;
   }
   _state = QOR_HOST_OK;
}

// Load as a share of capacity. With 3000 entitled, a bonus of -500 and a capacity of 10000 the
// result is 0.25. A zero capacity gives 0 rather than a division by zero, so such a provider ranks
// as unloaded.
float QorResourceProvider::GetNormEntitled(QorResource rsc, bool useRawCap, int64_t entBonus) const
{
   const int capacity = GetNormCapacity(rsc, useRawCap);
   if (capacity == 0) {
      return 0.0f;
   }
   // entBonus is a VM's entitlement moved in or out (negated): in 64 bits, so
   // that neither the negation nor the sum can overflow.
   const int64_t entitled = std::max<int64_t>(0, static_cast<int64_t>(_entitledSum[rsc]) + entBonus);
   return static_cast<float>(entitled) / static_cast<float>(capacity);
}

// Rebuilds _realMinUsed from the consumer map instead of adjusting it. Spare VMs are left out, as
// they are when AddResourceConsumer and RemoveResourceConsumer keep the same sum step by step.
void QorResourceProvider::UpdateRealMins()
{
   for (const QorResource r : _rscVec) {
      int64_t sum = 0;
      for (const auto& entry : _vms) {
         if (!entry.second->IsSpare()) {
            sum += entry.second->GetUsedMin(r);
         }
      }
      // Cutting to int once, after the 64-bit sum is complete, keeps the result independent of the
      // order of the VMs.
      _realMinUsed[r] = QorSaturate<int>(sum);
   }
}

// Compares what must stay, the used minimum less the part that is leaving, with the capacity. With
// 1200 used, 300 leaving and a capacity of 1000, 900 stays: no violation, ratio 0.9. Without a
// ratios array the first violation ends the search; with one, the loop goes on so that each
// managed resource gets its ratio.
bool QorResourceProvider::AdmissionViolated(float* ratios) const
{
   // Entries for resources outside _rscVec are not written by the loop below, so they get their 0
   // here.
   if (ratios != nullptr) {
      std::fill(ratios, ratios + QOR_RESOURCE_NUM, 0.0f);
   }
   bool violated = false;
   for (const QorResource r : _rscVec) {
      const int staying = _minUsed[r] - _minLeaving[r];
      if (ratios != nullptr) {
         // A host without capacity that must hold something is as full as
         // the utilization of a zero capacity says.
         ratios[r] = _capacity[r] > 0 ? static_cast<float>(staying) / static_cast<float>(_capacity[r])
                                      : (staying > 0 ? 2147483648.0f : 0.0f);
      }
      if (_capacity[r] < staying) {
         violated = true;
         if (ratios == nullptr) {
            return true;
         }
      }
   }
   return violated;
}

// The basic check runs first and a refusal there skips the resource sums, so the fault comes from
// the first check that fails.
bool QorResourceProvider::HasCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault,
                                         bool checkRealMin) const
{
   return HasBasicCapacityFor(consumer, fault) && HasResourceCapacityFor(consumer, fault, checkRealMin);
}

bool QorResourceProvider::HasResourceCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault,
                                                 bool checkRealMin) const
{
   return HasResourceCapacityFor(consumer, nullptr, fault, checkRealMin);
}

// A caller that already has the needed CPU and memory minimums can pass them in knownNeededMin to
// avoid computing them again. That array has two entries indexed by resource, so it must not be
// read for other resources; those are still asked of the consumer.
bool QorResourceProvider::HasResourceCapacityFor(const QorResourceConsumerInfo& consumer, const int knownNeededMin[2],
                                                 SingleFault& fault, bool checkRealMin) const
{
   for (const QorResource r : _rscVec) {
      // This stricter test counts the plain used minimums of the non-spare VMs on both sides, the
      // newcomers and those already here. It relies on _realMinUsed being current, through
      // UpdateRealMins or the updateRealMin flags.
      if (checkRealMin) {
         int64_t need = 0;
         for (const QorRebalVm* vm : consumer.GetVmSet()) {
            if (!vm->IsSpare()) {
               need += vm->GetUsedMin(r);
            }
         }
         if (_capacity[r] < need + _realMinUsed[r]) {
            fault = SingleFault(Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
            return false;
         }
      }
      const int neededMin = knownNeededMin != nullptr && (r == QOR_RESOURCE_CPU || r == QOR_RESOURCE_MEM)
                               ? knownNeededMin[r]
                               : consumer.GetNeededMin(r, this);
      // An exact fit is accepted: with a capacity of 8000 and 6000 used, a need of 2000 passes and
      // one of 2500 gives 8500 and is refused.
      const int64_t total = static_cast<int64_t>(neededMin) + _minUsed[r];
      if (_capacity[r] >= total) {
         continue;
      }
      // The loop stops at the first resource that falls short, so the order of _rscVec decides
      // which fault is reported when several do.
      switch (r) {
      case QOR_RESOURCE_CPU:
         fault = SingleFault(Brakvel::MakeRef<Kox::Fault::InsufficientHostCpuCapacityFault>(),
                             Brakvel::MakeRef<ResourceFaultArgument>(_capacity[r], total));
         break;
      case QOR_RESOURCE_MEM:
         // Bytes, formed in 64 bits: a host of more than 2 GB overflows 32.
         fault = SingleFault(
            Brakvel::MakeRef<Kox::Fault::InsufficientHostMemoryCapacityFault>(),
            Brakvel::MakeRef<ResourceFaultArgument>(static_cast<int64_t>(_capacity[r]) * kBytesPerMB,
                                                    total * kBytesPerMB));
         break;
      case QOR_RESOURCE_DISKSPACE:
         fault = SingleFault(Brakvel::MakeRef<Kox::Fault::NoDiskSpace>());
         break;
      case QOR_RESOURCE_RESERV_IOPS:
         fault = SingleFault(Brakvel::MakeRef<Kox::Fault::InsufficientStorageIops>(),
                             Brakvel::MakeRef<ResourceFaultArgument>(_capacity[r], total));
         break;
      default:
         // A storage I/O shortfall refuses without a fault.
         break;
      }
      return false;
   }
   return true;
}

std::set<QorId> QorResourceProvider::ListVmIds() const
{
   std::set<QorId> ids;
   for (const auto& entry : _vms) {
      ids.insert(entry.first);
   }
   return ids;
}

// A VM's affine set is satisfied when each id in it is also in this provider's map. VMs without
// affine partners pose no condition.
bool QorResourceProvider::AffinityRulesSatisfied() const
{
   std::set<QorId> checkedClusters;
   for (const auto& entry : _vms) {
      const std::set<QorId>& affine = entry.second->GetAffineVms();
      if (affine.empty()) {
         continue;
      }
      // The set is ordered, so its first element is its lowest id, and the key is the lowest id of
      // the cluster. For a cluster of 3, 5 and 9, VM 5 sees 3 and 9 and VM 3 sees 5 and 9; both
      // get key 3, and the cluster is checked once.
      const QorId key = std::min(entry.first, *affine.begin());
      if (!checkedClusters.insert(key).second) {
         continue;
      }
      for (const QorId id : affine) {
         if (_vms.count(id) == 0) {
            return false;
         }
      }
   }
   return true;
}

// One listed id found in the map is enough to fail, so a VM must not appear in its own list of
// incompatible VMs.
bool QorResourceProvider::AntiAffinityRulesSatisfied() const
{
   for (const auto& entry : _vms) {
      for (const QorId id : entry.second->GetIncompatibleVms()) {
         if (_vms.count(id) != 0) {
            return false;
         }
      }
   }
   return true;
}

bool QorResourceProvider::AllRulesSatisfied(bool affinity) const
{
   // A host that holds VMs must be in the OK state or on its way into or out of standby. An empty
   // host passes this test in whatever state it is.
   if (!_vms.empty() && _state != QOR_HOST_OK && _state != QOR_HOST_ENTER_STANDBY &&
       _state != QOR_HOST_EXIT_STANDBY) {
      return false;
   }
   if (AdmissionViolated()) {
      return false;
   }
   // Anti-affinity is always required at this point; affinity counts only if the caller asks for
   // it.
   return AntiAffinityRulesSatisfied() && (!affinity || AffinityRulesSatisfied());
}

// Replaces each VM reference by the given snapshot's VM of the same id, which a copied provider
// needs to stop sharing VMs with its source. Ids the snapshot does not know are dropped. Only the
// map changes; the per-resource sums stay as they were.
void QorResourceProvider::RebuildConsumerMap(const QorSnapshot& snapshot)
{
   VmMap rebuilt;
   for (const auto& entry : _vms) {
      QorRebalVm* vm = snapshot.FindRebalVm(entry.first);
      if (vm != nullptr) {
         rebuilt.emplace(entry.first, Brakvel::Ref<QorRebalVm>(vm));
      }
   }
   _vms.swap(rebuilt);
}

void QorResourceProvider::GetHostCapacity(int capacity[QOR_RESOURCE_NUM]) const
{
   std::copy(std::begin(_capacity), std::end(_capacity), capacity);
}

// -------------------------------------------------------------------- host

QorRebalHost::QorRebalHost(QorHost* host, QorResourceModule* module, QorSnapshot* snapshot)
   : QorResourceProvider(*host), _snapshotHost(host)
{
   std::fill(std::begin(_minStableDur), std::end(_minStableDur), 0.0f);
   std::fill(std::begin(_scaled), std::end(_scaled), false);
   _module = module;
   _qorSnapshot = snapshot;
   _state = host->GetHostState();
   // The resource list must be set before the loop below. The host's sums are kept only for the
   // resources in it, so the others stay at the zeros from Init.
   _rscVec = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
   for (const QorResource r : _rscVec) {
      _rawCap[r] = host->_rawCap[r];
      _capacity[r] = QorSaturate<int>(host->_capacity._total[r]);
      // A negative value marks that no VM has supplied a duration yet, which lets the first
      // non-spare VM set it.
      _minStableDur[r] = -1.0f;
   }
}

// Used by Clone. The copy shares the snapshot host and the VM objects with its source but has its
// own sums and constraints manager, so consumers can be added to or removed from one without
// changing the totals of the other.
QorRebalHost::QorRebalHost(const QorRebalHost& other)
   : Brakvel::Object(), QorResourceProvider(other), _snapshotHost(other._snapshotHost),
     _wyxConstraintsMgr(other._wyxConstraintsMgr), _availPMemCapacityMB(other._availPMemCapacityMB),
     _netTxMbps(other._netTxMbps), _netRxMbps(other._netRxMbps), _hasValidMoves(other._hasValidMoves.load())
{
   std::copy(std::begin(other._minStableDur), std::end(other._minStableDur), std::begin(_minStableDur));
   std::copy(std::begin(other._scaled), std::end(other._scaled), std::begin(_scaled));
}

QorRebalHost::~QorRebalHost() = default;

Brakvel::Ref<QorResourceProvider> QorRebalHost::Clone() const
{
   return Brakvel::Ref<QorResourceProvider>(new QorRebalHost(*this));
}

// The ids are walked in set order, so the lowest listed id present on this host is returned, or
// QOR_INVALID_ID if there is none.
QorId QorRebalHost::FindFirstConsumerInList(const std::set<QorId>& vmIds) const
{
   for (const QorId id : vmIds) {
      if (_vms.count(id) != 0) {
         return id;
      }
   }
   return QOR_INVALID_ID;
}

// Adds the VM's figures to the running sums and then records it in the map. With updateEnt false
// the needed minimum, entitlement, network and PMem figures are left alone; SumVmEntitlements can
// fill in the first two later. Spare VMs count towards minimums and entitlements but not towards
// real minimums, loads or stable durations. The VM must not be on the host yet: the map would keep
// one entry while the sums counted it twice.
void QorRebalHost::AddResourceConsumer(QorRebalVm* vm, bool updateEnt, bool updateRealMin)
{
   const bool spare = vm->IsSpare();
   for (const QorResource r : _rscVec) {
      _userSetMin[r] = AddInt(_userSetMin[r], vm->GetUsedMin(r));
      if (updateEnt) {
         _minUsed[r] = AddInt(_minUsed[r], vm->GetNeededMin(r, this));
         _entitledSum[r] = AddInt(_entitledSum[r], vm->GetEntitledResource(r));
      }
      if (spare) {
         continue;
      }
      if (updateRealMin) {
         _realMinUsed[r] = AddInt(_realMinUsed[r], vm->GetUsedMin(r));
      }
      const float duration = vm->_minDuration[r];
      // Keeps the shortest duration seen. Once one is set, a VM with a duration of 0 cannot lower
      // it: 120, then 0, then 60 gives 120, 120, 60.
      if (_minStableDur[r] < 0.0f || (duration > 0.0f && duration < _minStableDur[r])) {
         _minStableDur[r] = duration;
      }
      _minLoad[r] = AddInt(_minLoad[r], vm->GetMinStat(r));
      _maxLoad[r] = AddInt(_maxLoad[r], vm->GetMaxStat(r));
   }
   _vms[vm->GetId()] = Brakvel::Ref<QorRebalVm>(vm);
   _wyxConstraintsMgr.AddOneVm(*vm->_snapshotVm, updateEnt, spare, vm->IsVmActive());
   if (updateEnt && _module != nullptr && _module->_isNwyxEnabled) {
      _netTxMbps = ClampMbps(static_cast<int64_t>(_netTxMbps) + vm->GetNetTxMbps());
      _netRxMbps = ClampMbps(static_cast<int64_t>(_netRxMbps) + vm->GetNetRxMbps());
   }
   if (updateEnt && FeatureState_IsOn(FeatureList.PMem)) {
      // Widening before the negation keeps it from overflowing. AddInt has no floor at 0, so the
      // available amount goes negative if VMs hold more than there is.
      _availPMemCapacityMB = AddInt(_availPMemCapacityMB, -static_cast<int64_t>(vm->GetNvmMB()));
   }
}

// A minimum cannot be corrected by subtraction when its holder leaves, so the remaining non-spare
// VMs are scanned by the same rule AddResourceConsumer uses. With none left the value stays at -1,
// meaning unset.
void QorRebalHost::RecomputeMinStableDur(QorResource rsc)
{
   _minStableDur[rsc] = -1.0f;
   for (const auto& entry : _vms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      if (vm->IsSpare()) {
         continue;
      }
      const float duration = vm->_minDuration[rsc];
      if (_minStableDur[rsc] < 0.0f || (duration > 0.0f && duration < _minStableDur[rsc])) {
         _minStableDur[rsc] = duration;
      }
   }
}

// The counterpart of AddResourceConsumer, but without an updateEnt flag: needed minimum and
// entitlement are always taken off. Those sums must therefore already include the VM, either
// because it was added with updateEnt or through SumVmEntitlements.
void QorRebalHost::RemoveResourceConsumer(QorRebalVm* vm, bool updateRealMin)
{
   // Hold the VM: the map may hold its last count.
   const Brakvel::Ref<QorRebalVm> held(vm);
   const bool spare = vm->IsSpare();
   std::vector<QorResource> recompute;
   for (const QorResource r : _rscVec) {
      _entitledSum[r] = SubFromTotal(_entitledSum[r], vm->GetEntitledResource(r));
      _minUsed[r] = SubFromTotal(_minUsed[r], vm->GetNeededMin(r, this));
      _userSetMin[r] = SubFromTotal(_userSetMin[r], vm->GetUsedMin(r));
      if (spare) {
         continue;
      }
      if (updateRealMin) {
         _realMinUsed[r] = SubFromTotal(_realMinUsed[r], vm->GetUsedMin(r));
      }
      _minLoad[r] = SubFromTotal(_minLoad[r], vm->GetMinStat(r));
      _maxLoad[r] = SubFromTotal(_maxLoad[r], vm->GetMaxStat(r));
      // Only a VM whose duration matches the current minimum can have set it, so other removals
      // avoid the rescan. The comparison allows for float rounding.
      if (std::fabs(vm->_minDuration[r] - _minStableDur[r]) <= EPSILON) {
         recompute.push_back(r);
      }
   }
   // The VM must leave the map before the rescans below, or its own duration would be picked up
   // again.
   _vms.erase(vm->GetId());
   for (const QorResource r : recompute) {
      RecomputeMinStableDur(r);
   }
   _wyxConstraintsMgr.RemoveOneVm(*vm->_snapshotVm, spare, vm->IsVmActive());
   if (_module != nullptr && _module->_isNwyxEnabled) {
      // The departing VM's traffic with its neighbours now crosses the wire:
      // its internal transmit shows as received here and vice versa. Formed
      // in 64 bits and clamped at 0, so a measured load below the VM's
      // external traffic cannot wrap to a saturated NIC.
      const int64_t internalFactor =
         -static_cast<int64_t>(vm->GetNetExtRxMbps()) - static_cast<int64_t>(vm->GetNetExtTxMbps());
      // With a transmit load of 500 and a VM that receives 100 in all, 30 of it external, and
      // sends 20 externally, the result is 500 + 100 - 50 = 550: the 70 it received from
      // neighbours now leaves the host, and its own 20 are gone.
      _netTxMbps = ClampMbps(static_cast<int64_t>(_netTxMbps) + vm->GetNetRxMbps() + internalFactor);
      _netRxMbps = ClampMbps(static_cast<int64_t>(_netRxMbps) + vm->GetNetTxMbps() + internalFactor);
   }
   if (FeatureState_IsOn(FeatureList.PMem)) {
      _availPMemCapacityMB = AddInt(_availPMemCapacityMB, vm->GetNvmMB());
   }
}

// Asks the constraints manager, which fills in the fault on refusal. The module supplies the
// options, so _module must be set before a host is asked for capacity.
bool QorRebalHost::HasBasicCapacityFor(const QorResourceConsumerInfo& consumer, SingleFault& fault) const
{
   if (_wyxConstraintsMgr.CheckAllConstraints(*this, consumer, *_module->GetOptions(), fault)) {
      return true;
   }
   LogNoCapacity();
   return false;
}

void QorRebalHost::LogNoCapacity() const
{
   // Logged for every refused candidate of the best-move search: the line is
   // built in a buffer the thread reuses.
   const Brakvel::Service::Logger* logger = QorLogDetail::Get(qorLogVar);
   // The level is tested first so that no text is put together when verbose logging is off.
   if (logger->IsEnabled(QorLevel::verbose)) {
      thread_local std::string line;
      line = GetName();
      line += " doesn't have enough capacity";
      logger->Write(QorLevel::verbose, line);
   }
}

QorAutomationLevel QorRebalHost::GetPowerAutoLevel() const
{
   return _snapshotHost->_autoLevel;
}

// Takes the host's available CPU and memory from its latest statistics. It returns false if there
// are no statistics or either figure comes to 0; PMem and network figures are then not set, though
// _avgUserAvail may already have been overwritten.
bool QorRebalHost::SetupRealHost(const QorSnapshot& snapshot)
{
   if (snapshot._dstats == nullptr) {
      return false;
   }
   Brakvel::Ref<QorHostStats> stats;
   snapshot._dstats->GetHostStatsObj(GetId(), stats);
   if (stats.IsNull()) {
      return false;
   }
   // Negative readings become 0, and so does a NaN, because std::max returns its first argument
   // when the comparison is false.
   const double cpu = std::max(0.0, static_cast<double>(stats->GetLatestStat(QOR_HOST_CPU_RESV)));
   const double mem = std::max(0.0, static_cast<double>(stats->GetLatestStat(QOR_HOST_MEM_RESV)));
   // The limit is applied before the cast, since converting a double outside the int range is
   // undefined behaviour. The cast drops fractions, so a reading of 0.7 becomes 0 and fails the
   // test below.
   _avgUserAvail[QOR_RESOURCE_CPU] = cpu >= 2147483647.0 ? 2147483647 : static_cast<int>(cpu);
   _avgUserAvail[QOR_RESOURCE_MEM] = mem >= 2147483647.0 ? 2147483647 : static_cast<int>(mem);
   if (_avgUserAvail[QOR_RESOURCE_CPU] == 0 || _avgUserAvail[QOR_RESOURCE_MEM] <= 0) {
      return false;
   }
   // CPU is bounded by the uncapped raw capacity, memory further down by _rawCap. The message is
   // written before the value is cut, so it shows the reading that was too large.
   if (_avgUserAvail[QOR_RESOURCE_CPU] > _snapshotHost->_uncapRawCap[QOR_RESOURCE_CPU]) {
      QOR_LOG(qorLogVar, QorLevel::error, "Capacity Error for CPU: _avgUserAvail %1, UncapRawCapacity %2",
              _avgUserAvail[QOR_RESOURCE_CPU], _snapshotHost->_uncapRawCap[QOR_RESOURCE_CPU]);
      _avgUserAvail[QOR_RESOURCE_CPU] = _snapshotHost->_uncapRawCap[QOR_RESOURCE_CPU];
   }
   if (_avgUserAvail[QOR_RESOURCE_MEM] > _snapshotHost->_rawCap[QOR_RESOURCE_MEM]) {
      QOR_LOG(qorLogVar, QorLevel::error, "Capacity Error for MEM: _avgUserAvail %1, RawCapacity %2",
              _avgUserAvail[QOR_RESOURCE_MEM], _snapshotHost->_rawCap[QOR_RESOURCE_MEM]);
      _avgUserAvail[QOR_RESOURCE_MEM] = _snapshotHost->_rawCap[QOR_RESOURCE_MEM];
   }
   if (FeatureState_IsOn(FeatureList.PMem)) {
      const double bytes = std::max(0.0, static_cast<double>(stats->GetLatestStat(QOR_HOST_PMEM_RESV)));
      // A partly used megabyte is rounded up: 1048577 bytes count as 2 MB.
      _availPMemCapacityMB = QorSaturate<int>(static_cast<int64_t>(std::ceil(bytes / kBytesPerMB)));
   }
   // Both averages need at least one sample; otherwise neither is taken and the previous network
   // loads stay.
   if (FeatureState_IsOn(FeatureList.NetworkAwareWyx) && stats->_statList[QOR_HOST_NET_TX_AVG]->GetCount() > 0 &&
       stats->_statList[QOR_HOST_NET_RX_AVG]->GetCount() > 0) {
      const double tx = stats->GetLatestStat(QOR_HOST_NET_TX_AVG) / 1000.0;
      const double rx = stats->GetLatestStat(QOR_HOST_NET_RX_AVG) / 1000.0;
      _netTxMbps = QorSaturateReal<uint32_t>(tx);
      _netRxMbps = QorSaturateReal<uint32_t>(rx);
   }
   return true;
}

// Adds up current memory plus consumed overhead less zero-shared memory for the non-spare VMs. A
// VM with 4096 current, 100 overhead and 512 zero-shared adds 3684.
int QorRebalHost::GetEvacuateOverhead() const
{
   int64_t sum = 0;
   for (const auto& entry : _vms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      if (!vm->IsSpare()) {
         sum += static_cast<int64_t>(vm->GetCurrentMB()) + vm->GetConsumedOverheadMB() - vm->GetZeroSharedMB();
      }
   }
   return QorSaturate<int>(sum);
}

void QorRebalHost::GetHostDemand(DemandHistory history, int demand[QOR_RESOURCE_NUM]) const
{
   int64_t sums[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   for (const auto& entry : _vms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      const ZynQorVmState state = vm->_state;
      // VMs in other states add no demand. Spare VMs do count here, unlike in GetEvacuateOverhead.
      if (state != QOR_VM_POWERED_ON && state != QOR_VM_HOT_MIGRATING && state != QOR_VM_POWERING_ON &&
          state != QOR_VM_SPARE) {
         continue;
      }
      for (const QorResource r : _rscVec) {
         sums[r] += vm->GetJovResourceDemand(history, r);
      }
   }
   // The whole output array is written, so resources outside _rscVec come back as 0 and the caller
   // need not clear it.
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      demand[r] = QorSaturate<int>(sums[r]);
   }
}

// Recomputes the two sums from the map and overwrites the old values, which also clears any error
// left by saturation or by the floor at 0. Spare VMs are included, as in AddResourceConsumer. It
// must run after the consumers were added, and it leaves network and PMem figures untouched.
void QorRebalHost::SumVmEntitlements()
{
   for (const QorResource r : _rscVec) {
      int64_t minUsed = 0;
      int64_t entitled = 0;
      for (const auto& entry : _vms) {
         minUsed += entry.second->GetNeededMin(r, this);
         entitled += entry.second->GetEntitledResource(r);
      }
      _minUsed[r] = QorSaturate<int>(minUsed);
      _entitledSum[r] = QorSaturate<int>(entitled);
   }
}

QorRebalHostSmaller::QorRebalHostSmaller(const QorRebalanceAlgorithm& algo)
   : _rscVec(algo._rscVec), _useRawCap(algo._useRawCapacityLoadBal)
{
   // The weights are worked out once per comparer, so the comparisons made through it all rank
   // hosts by the same measure.
   algo.GetWeights(algo._maxDcRatio, _weights);
}

// Orders hosts by the weighted sum of their normalized entitlements, lowest first. With weights of
// 0.5 each, loads of 0.8 and 0.2 give 0.5, which comes before 0.6 and 0.6 at 0.6. Entitlements
// must not change while a host sits in a container ordered by this, or its position would no
// longer match its load.
bool QorRebalHostSmaller::operator()(const QorRebalHost* a, const QorRebalHost* b) const
{
   float loadA = 0.0f;
   float loadB = 0.0f;
   for (const QorResource r : _rscVec) {
      loadA += _weights[r] * a->GetNormEntitled(r, _useRawCap, 0);
      loadB += _weights[r] * b->GetNormEntitled(r, _useRawCap, 0);
   }
   if (loadA != loadB) {
      return loadB > loadA;
   }
   // Equally loaded hosts keep id order, so that a set of hosts ordered by
   // load holds every host.
   return a->GetId() < b->GetId();
}

// -------------------------------------------------------------------- pool

QorRebalGroup::QorRebalGroup(const Brakvel::Ref<QorGroup>& pool) : QorNode(*pool), _snapshotRP(pool) {}

// The working tree may be thousands of pools deep: a pool that held the last
// reference to a child pool would otherwise destroy the subtree by
// recursion. The pools whose last reference is in hand give up their
// children to a stack of our own first, so each is destroyed childless.
QorRebalGroup::~QorRebalGroup()
{
   std::vector<Brakvel::Ref<QorNode>> pending(_rebalChildren.begin(), _rebalChildren.end());
   // Our own references must go as well: with one here and one on the stack, a child's count would
   // be at least 2 and the test below would never take it apart.
   _rebalChildren.clear();
   while (!pending.empty()) {
      const Brakvel::Ref<QorNode> node = std::move(pending.back());
      pending.pop_back();
      // A count of 1 means that node is the last holder and the pool dies at the end of this pass.
      // A pool held elsewhere lives on and must keep its children; only our reference to it is
      // dropped.
      if (node->GetObjectType() == QOR_OBJECT_TYPE_GROUP && node->GetRefCount() == 1) {
         QorRebalGroup* pool = static_cast<QorRebalGroup*>(node.GetPtr());
         pending.insert(pending.end(), pool->_rebalChildren.begin(), pool->_rebalChildren.end());
         // The children are already on the stack, so clearing leaves them one reference fewer, and
         // they can pass the count test in turn. The pool's own destructor then finds nothing to
         // walk.
         pool->_rebalChildren.clear();
      }
   }
}

int QorRebalGroup::GetShareScale(QorResource rsc) const
{
   return _snapshotRP->GetShareScale(rsc);
}

int QorRebalGroup::GetUsedMin(QorResource rsc) const
{
   // Only host resources are looked up in the snapshot's pool; for the others a pool reports a
   // minimum of 0.
   return rsc < QOR_RESOURCE_HOST_NUM ? _snapshotRP->GetUsedMin(rsc) : 0;
}
