// The resource-actions entry of the rebalance module and what the resource
// module keeps between calls for it: the fairness caches filled from the
// entitlements, the cached allocation of a VM the allocation trees read, and
// the resource-setting recommendation built from the per-host allocation
// trees.

#include "wyx/algo/engine/qorRebalanceModule.h"

#include "common/zynMutex.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorDumpFiles.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorAlloc.h"
#include "wyx/algo/qorAllocTree.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <cstdint>

namespace {

// Arrays of size QOR_RESOURCE_HOST_NUM are indexed by these values, which is why loops over
// GetResources() skip anything at or above that bound.
const QorResource kHostRscs[QOR_RESOURCE_HOST_NUM] = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};

// Decides both which VMs SaveFairnessValues caches and whether a VM keeps its pool from counting
// as empty in GetMigGroupAlloc.
bool HoldsEntitlement(const QorVm& vm)
{
   const ZynQorVmState state = vm.GetVmState();
   return state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING || state == QOR_VM_POWERING_ON;
}

// A limit of 100000000 or more means none.
Brakvel::Optional<int32_t> LimitOrUnset(int limit)
{
   if (limit >= QOR_UNLIMITED) {
      return Brakvel::Optional<int32_t>();
   }
   return Brakvel::Optional<int32_t>(limit);
}

// The configuration of the server the module works for; null without one.
const QorDomainConfig* ConfigOf(const QorSpi* spi)
{
   return spi != nullptr ? spi->_domainConfig.GetPtr() : nullptr;
}

// Converting an out-of-range double to an integer is undefined in C++, so the ends are clamped
// first. Within range the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
int32_t TruncateToInt(double value)
{
   // The negated comparison also catches NaN, for which every ordered comparison is false. The
   // inner test then tells NaN, which becomes 0, from values that are too small.
   if (!(value > static_cast<double>(INT32_MIN))) {
      return value != value ? 0 : INT32_MIN;
   }
   if (value >= static_cast<double>(INT32_MAX)) {
      return INT32_MAX;
   }
   return static_cast<int32_t>(value);
}

} // namespace

QorStatus QorRebalanceModule::ProposeResActions(bool fixStats, QorDomainConfig* cfg, QorDomainStats* stats,
                                                std::list<Brakvel::Ref<QorRecommendation>>& recs, QorFaults& faults)
{
   QorEntryFrame frame(*this, PROPOSE_RES_ACTIONS, "ProposeResActions", cfg, stats);
   frame.DumpInputProposeActions(fixStats);

   // Cleared first, so that after a failed check ProposeDeltaAlloc refuses to work from old
   // values. SaveFairnessValues sets it again.
   _cacheValid = false;
   const QorStatus checkStatus = frame.CheckDomain(fixStats, faults, true, true);
   // The server's allocation tree and location tracker follow the checked
   // configuration whatever the check answered.
   if (GetSpi() != nullptr) {
      GetSpi()->RefreshAllocTree();
   }
   if (checkStatus != QOR_OK) {
      return frame.EndAfterFailedCheck(checkStatus);
   }

   Brakvel::Ref<QorRebalanceAlgorithm> algo = GetAlgorithm(cfg, stats, true, true);
   // Has to run before the proposal step: it clears and refills the host cache, whose scaled flags
   // ProposeResourceSettingActions then overwrites with those of the allocation trees.
   SaveFairnessValues(cfg, algo.GetPtr());

   Brakvel::Ref<QorRecommendation> rec;
   const QorStatus status = ProposeResourceSettingActions(cfg, rec);
   // A successful status does not imply a recommendation; rec stays null when there is nothing to
   // change.
   if (rec) {
      recs.push_back(rec);
      ApplyRscSettingActions(cfg, rec->_action);
   }
   // The caller's list is replaced by the algorithm object's faults. After a failed check this
   // line is not reached.
   faults = algo->_faults;

   frame.End(status, recs);
   SetClusterEntitlementStats(algo.GetPtr());
   return status;
}

void QorRebalanceModule::SaveFairnessValues(QorDomainConfig* cfg, QorRebalanceAlgorithm* algo)
{
   for (const QorResource rsc : GetResources()) {
      _clusterLoad[rsc] = algo->GetMeanNormEntitled(rsc);
      // -1 stands for a resource that has no goodness metric.
      _clusterImbalance[rsc] = algo->_goodnessMetric[rsc] ? algo->_goodnessMetric[rsc]->GetImbalance() : -1.0f;
   }

   _cachedHostFairness.clear();
   for (const auto& host : cfg->_hosts) {
      const auto* provider = dynamic_cast<const QorRebalHost*>(algo->FindResourceProvider(host->GetId()));
      if (provider == nullptr) {
         // A host the algorithm object does not work with (no statistics,
         // not balanced) gets no entry; its path allocations stay unscaled.
         QOR_LOG(qorLogVar, QorLevel::verbose, "SaveFairnessValues: no working host for %1, not cached",
                 host->GetName());
         continue;
      }
      QorHostFairness& entry = _cachedHostFairness[host->GetId()];
      for (const QorResource rsc : GetResources()) {
         if (rsc >= QOR_RESOURCE_HOST_NUM) {
            continue;
         }
         entry._normEntitled[rsc] = provider->GetNormEntitled(rsc, algo->_useRawCapacityLoadBal, 0);
         entry._scaled[rsc] = provider->_scaled[rsc];
      }
   }

   // A VM left out below has no entry, and GetCachedEntitlements then falls back to the VM's own
   // settings.
   _cachedVmFairness.clear();
   for (const auto& vm : cfg->_vms) {
      if (!HoldsEntitlement(*vm)) {
         continue;
      }
      const QorRebalVm* rebalVm = algo->FindRebalVm(vm->GetId());
      if (rebalVm == nullptr) {
         // Not balanced by this module: its own settings stay in force.
         continue;
      }
      QorVmFairness& entry = _cachedVmFairness[vm->GetId()];
      for (const QorResource rsc : kHostRscs) {
         float staticEnt = 0.0f;
         float dynamicEnt = 0.0f;
         float usage = 0.0f;
         algo->GetVmEntitlements(vm->GetId(), rsc, staticEnt, dynamicEnt, usage);
         entry._static[rsc] = TruncateToInt(staticEnt);
         entry._dynamic[rsc] = TruncateToInt(dynamicEnt);
         entry._usage[rsc] = TruncateToInt(usage);
      }
      // Reservation and limit are taken from the entitled minimum and maximum, not from the VM's
      // configured settings.
      for (const QorResource rsc : GetResources()) {
         if (rsc == QOR_RESOURCE_CPU) {
            entry._reservation[rsc] = rebalVm->GetEntitledResource(QorEntitled::CPU_MIN);
            entry._limit[rsc] = rebalVm->GetEntitledResource(QorEntitled::CPU_MAX);
         } else if (rsc == QOR_RESOURCE_MEM) {
            entry._reservation[rsc] = rebalVm->GetEntitledResource(QorEntitled::MEM_MIN);
            entry._limit[rsc] = rebalVm->GetEntitledResource(QorEntitled::MEM_MAX);
         }
      }
      // Keeps only the part of the minimum limit that lies above the VM's configured reservation:
      // 1200 with 1000 reserved leaves 200. An unset reservation counts as 0.
      entry._overheadLimit[QOR_RESOURCE_MEM] = rebalVm->GetEntitledResource(QorEntitled::MEM_MIN_LIMIT) -
                                               vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0();
      entry._overheadLimit[QOR_RESOURCE_CPU] = 0;
   }

   _currentImbalanceSD = algo->GetOverallImbalance();
   // Rate 5 has no target and is stored as -1. The other rates index the thresholds from zero, so
   // rate 3 asks for threshold 2.
   _targetImbalanceSD = cfg->_zabrixRate == 5 ? -1.0f : algo->GetGoodnessThreshold(cfg->_zabrixRate - 1);
   // Set only once the caches are filled, since ProposeDeltaAlloc relies on this flag before
   // reading them.
   _cacheValid = true;
   _vmMappingValid = true;
}

// Returns QOR_OK with a null rec both when there is no allocation tree and when no setting
// changes, so callers must test rec and not just the status.
QorStatus QorRebalanceModule::ProposeResourceSettingActions(QorDomainConfig* cfg,
                                                            Brakvel::Ref<QorRecommendation>& rec)
{
   rec = Brakvel::Ref<QorRecommendation>();
   QorSpi* spi = GetSpi();
   if (spi == nullptr || !spi->_allocTree || !spi->_allocTree->_rootRp) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "ProposeResourceSettingActions: no cluster allocation tree");
      return QOR_OK;
   }
   QorActionList actions;
   // The trees divide each pool's settings over the children that share in
   // it, which are the same for every host.
   const QorPoolShares shares(spi->_allocTree->_rootRp.GetPtr(), spi->_domainConfig.GetPtr());
   for (const auto& host : cfg->_hostsWithStats) {
      HostAllocTree tree(this, spi->_allocTree->_rootRp, host, shares);
      // The same list goes to each host's tree, so a single recommendation carries the changes of
      // the whole cluster.
      tree.GetAllAllocChanges(actions);
      // Indexing creates an entry for a host that SaveFairnessValues left out. GetGroupPathAllocs
      // later reads these flags to decide whether a pool's reservation is made expandable.
      QorHostFairness& entry = _cachedHostFairness[host->GetId()];
      for (const QorResource rsc : GetResources()) {
         if (rsc < QOR_RESOURCE_HOST_NUM) {
            entry._scaled[rsc] = tree.IsScaled(rsc);
         }
      }
   }
   if (actions.empty()) {
      return QOR_OK;
   }
   rec = Brakvel::MakeRef<QorRecommendation>(5, shareSetup);
   rec->TransferActions(actions);
   return QOR_OK;
}

// Works out what each pool's allocation on a host would be after the change and writes it to the
// log. Neither the configuration nor the pool is modified here.
void QorRebalanceModule::ApplyRscSettingActions(QorDomainConfig* cfg,
                                                const std::list<Brakvel::Ref<QorActionBase>>& actions) const
{
   for (const auto& base : actions) {
      const auto* action = dynamic_cast<const QorActionChangeResourceSettings*>(base.GetPtr());
      if (action == nullptr || !action->_resSettings) {
         continue;
      }
      if (!cfg->FindQorObjectWithId(action->_target)) {
         continue;
      }
      const QorAlloc change(*action->_resSettings, action->_empty, action->_parentId);
      // Only relative changes are combined with the current allocation; actions of other kinds are
      // passed over.
      if (action->_resSettingsType != QOR_RESOURCE_CHANGE_ADD &&
          action->_resSettingsType != QOR_RESOURCE_CHANGE_SUBTRACT) {
         continue;
      }
      const Brakvel::Ref<QorGroup> pool = cfg->FindGroupWithId(action->_target);
      if (!pool) {
         continue;
      }
      const Brakvel::Optional<QorAlloc> cur = pool->GetCurAllocOnHost(action->_host);
      QorAlloc result;
      // A pool with no allocation on that host yet starts from a default one.
      result.ApplyDelta(cur ? *cur : QorAlloc(), change, action->_resSettingsType == QOR_RESOURCE_CHANGE_ADD);
      QOR_LOG(qorLogVar, QorLevel::verbose, "Node Id %1 Alloc %2", action->_target, result.ToString());
   }
}

void QorRebalanceModule::SetClusterEntitlementStats(QorRebalanceAlgorithm* algo)
{
   _clusterUsageStats._stats[CPU_ENTITLEMENT] = algo->AggregateRootEntitlement(QorEntitled::CPU_MHZ);
   _clusterUsageStats._stats[MEM_ENTITLEMENT] = algo->AggregateRootEntitlement(QorEntitled::MEM_MB);
}

// Builds the allocation to use for a VM: cached reservation and limit, but shares from the VM's
// own settings. The host matters for the overhead limit; null means no particular destination.
// Without a cache entry the VM's settings are returned as they are, or adjusted if it is powering
// on and the caller asked for that.
void QorRebalanceModule::GetCachedEntitlements(QorVm* vm, QorHost* host, bool fixPoweringOnAlloc,
                                               QorAlloc& result) const
{
   const auto it = _cachedVmFairness.find(vm->GetId());
   if (it == _cachedVmFairness.end()) {
      result = vm->_qorAlloc;
      if (fixPoweringOnAlloc && vm->GetVmState() == QOR_VM_POWERING_ON) {
         FixAllocForPoweringOnVm(vm, host, result);
      }
      return;
   }
   const QorVmFairness& cached = it->second;
   result = vm->_qorAlloc;
   for (const QorResource rsc : kHostRscs) {
      QorResourceAllocInfo& info = result._resAlloc[rsc];
      // The share scale is applied here and the result stored as a custom number. GetMigGroupAlloc
      // therefore reads it back with a scale of 1; scaling again would count it twice.
      info._shares = vm->_qorAlloc.GetShares(rsc, vm->GetShareScale(rsc));
      info._sharesLevel = Kox::SharesInfo::custom;
   }
   for (const QorResource rsc : GetResources()) {
      if (rsc >= QOR_RESOURCE_HOST_NUM) {
         continue;
      }
      QorResourceAllocInfo& info = result._resAlloc[rsc];
      info._limit = LimitOrUnset(cached._limit[rsc]);
      info._reservation = cached._reservation[rsc];
   }

   QorResourceAllocInfo& mem = result._resAlloc[QOR_RESOURCE_MEM];
   // There are three cases. Without a host the cached overhead limit stands. With a host it is
   // lowered to what that destination calls for, if less. A VM powering on with a host keeps the
   // overhead limit copied from its own settings.
   if (host == nullptr) {
      mem._overheadLimit = cached._overheadLimit[QOR_RESOURCE_MEM];
   } else if (vm->GetVmState() != QOR_VM_POWERING_ON) {
      const QorSpi* spi = GetSpi();
      Brakvel::Ref<QorHost> current;
      if (spi != nullptr && spi->_domainConfig) {
         current = spi->_domainConfig->FindHostWithId(vm->_runningOn);
      }
      const int need = GetDstOverheadLimitEnt(*vm, current.GetPtr(), host, GetOverheadGrowthMB(-1.0));
      mem._overheadLimit = std::min(cached._overheadLimit[QOR_RESOURCE_MEM], need);
   }
}

// Stands in for cached entitlements when a VM is just starting. The memory reservation grows by
// the overhead on the host, and each limit becomes the smallest of what the VM can use, its
// parent's limit and its portion of that limit by shares, but not less than the reservation.
void QorRebalanceModule::FixAllocForPoweringOnVm(QorVm* vm, QorHost* host, QorAlloc& result) const
{
   result = vm->_qorAlloc;
   const int ovh = vm->GetOverheadMBOnHost(host);
   QorResourceAllocInfo& mem = result._resAlloc[QOR_RESOURCE_MEM];
   // With 100 MB of overhead and 1024 MB reserved this gives 1124. It must be set before the loop,
   // which uses it as the floor of the memory limit.
   mem._reservation = QorSaturate<int32_t>(static_cast<int64_t>(ovh) + vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0());

   const QorGroup* parent = vm->GetParent();
   const QorDomainConfig* config = ConfigOf(GetSpi());
   for (const QorResource rsc : kHostRscs) {
      int64_t parentLimit = QOR_UNLIMITED;
      bool adjust = false;
      int64_t sharesSum = 0;
      if (parent != nullptr) {
         parentLimit = parent->_qorAlloc._resAlloc[rsc].GetLimitOrUnlimited();
         adjust = parentLimit < QOR_UNLIMITED;
         for (const auto& child : parent->_children) {
            if (QorSharesInPool(*child, config)) {
               sharesSum += child->_qorAlloc.GetShares(rsc, child->GetShareScale(rsc));
            }
         }
      }
      const QorResourceAllocInfo& own = vm->_qorAlloc._resAlloc[rsc];
      int64_t vmLimit = 0;
      if (rsc == QOR_RESOURCE_CPU) {
         // Without a host the per-core speed is unknown: only the VM's own
         // limit applies.
         vmLimit = own.GetLimitOrUnlimited();
         if (host != nullptr) {
            // Four virtual CPUs on a 2500 MHz host cannot use more than 10000 MHz, however high
            // the VM's own limit is.
            vmLimit = std::min<int64_t>(vmLimit, static_cast<int64_t>(vm->_numVcpus) * host->_cpuMhz);
         }
      } else {
         // Overhead comes on top of the usable memory: 100 MB of overhead, 4096 MB configured and
         // a limit of 2048 give 2148.
         vmLimit = ovh + std::min<int64_t>(vm->_memMB, own.GetLimitOrUnlimited());
      }
      if (adjust && sharesSum > 0) {
         // With a parent limit of 6000 and 1000 of 3000 shares, the VM's portion is 2000. A zero
         // share sum is excluded by the condition above, which avoids the division.
         const double share = static_cast<double>(parentLimit) / static_cast<double>(sharesSum) *
                              static_cast<double>(vm->_qorAlloc.GetShares(rsc, vm->GetShareScale(rsc)));
         vmLimit = std::min<int64_t>(vmLimit, TruncateToInt(share));
      }
      QorResourceAllocInfo& info = result._resAlloc[rsc];
      // The reservation wins over the limits: with 2500 reserved and a parent limit of 2000 the
      // result is 2500, so the limit does not fall below the reservation.
      const int64_t limit = std::max<int64_t>(info.GetReservationOr0(), std::min(parentLimit, vmLimit));
      info._limit = QorSaturate<int32_t>(limit);
   }
}

// ---------------------------------------------------------------------------
// Admission and the settings that go with a live migration

namespace {

// The host's map in the server's location tracker; null without one.
Brakvel::Ref<QorHostMap> HostMapOf(const QorSpi* spi, const QorHost* host)
{
   if (spi == nullptr || !spi->_vmTracker || host == nullptr) {
      return Brakvel::Ref<QorHostMap>();
   }
   return spi->_vmTracker->GetHostMap(host->GetId());
}

} // namespace

// Adds up reservations afresh from the configuration and the cache, and changes nothing.
// CanHostAdmitVmReserve instead uses the running sum in the host's map and books the VM there.
bool QorRebalanceModule::CanHostAdmitVm(QorHost* host, QorVm* vm) const
{
   if (!host->HasCapacityForVmReserve(*vm)) {
      return false;
   }
   int64_t sum[QOR_RESOURCE_HOST_NUM] = {0, 0};
   const QorSpi* spi = GetSpi();
   if (spi != nullptr && spi->_domainConfig) {
      for (const auto& other : spi->_domainConfig->_vms) {
         // The VM's own reservation is added below, once.
         if (other.GetPtr() == vm || !other->IsOnHost(host->GetId())) {
            continue;
         }
         const bool arriving = other->GetVmState() == QOR_VM_HOT_MIGRATING && other->_destHostId == host->GetId();
         QorAlloc alloc;
         GetCachedEntitlements(other.GetPtr(), arriving ? host : nullptr, false, alloc);
         for (const QorResource rsc : kHostRscs) {
            sum[rsc] += alloc._resAlloc[rsc].GetReservationOr0();
         }
      }
   }
   QorAlloc own;
   GetCachedEntitlements(vm, host, false, own);
   for (const QorResource rsc : GetResources()) {
      if (rsc >= QOR_RESOURCE_HOST_NUM) {
         continue;
      }
      // An exact fit is admitted: 7000 in use plus 3000 wanted passes on a capacity of 10000. The
      // sum is kept in 64 bits so that many reservations cannot overflow it.
      if (static_cast<int64_t>(host->_capacity._total[rsc]) < sum[rsc] + own._resAlloc[rsc].GetReservationOr0()) {
         return false;
      }
   }
   return true;
}

// This is more than a question: on success it adds the VM's reservation to the host's running sum
// and records the VM in the map. ProposeDeltaAlloc takes the reservation off the source host again
// when it is called for the other side of the move.
bool QorRebalanceModule::CanHostAdmitVmReserve(QorHost* host, QorVm* vm) const
{
   if (!host->HasCapacityForVmReserve(*vm)) {
      return false;
   }
   const bool poweringOn = vm->GetVmState() == QOR_VM_POWERING_ON;
   QorAlloc alloc;
   // The host is passed only for a VM powering on, whose adjusted reservation includes the
   // overhead on that host.
   GetCachedEntitlements(vm, poweringOn ? host : nullptr, true, alloc);
   const Brakvel::Ref<QorHostMap> map = HostMapOf(GetSpi(), host);
   if (!map) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "CanHostAdmitVmReserve: no VM location map for host %1",
              host->GetName());
      return false;
   }
   // Held across both the check and the booking; otherwise two admissions could each pass on the
   // same free capacity.
   ZynMutexLocker lock(map->_vmStateLock);
   QorHostMap::State state;
   if (map->IsVmOnHost(vm->GetId(), state) && state != QorHostMap::poweredOff) {
      // Admitted before (a retried admission): its reservation is counted.
      return true;
   }
   for (const QorResource rsc : GetResources()) {
      if (rsc >= QOR_RESOURCE_HOST_NUM) {
         continue;
      }
      if (static_cast<int64_t>(host->_capacity._total[rsc]) <
          static_cast<int64_t>(map->_hostCurrentAllocation[rsc]) + alloc._resAlloc[rsc].GetReservationOr0()) {
         return false;
      }
   }
   // Booked in a second loop, after each resource has passed, so a refusal for memory does not
   // leave CPU already charged.
   for (const QorResource rsc : GetResources()) {
      if (rsc < QOR_RESOURCE_HOST_NUM) {
         map->_hostCurrentAllocation[rsc] = QorSaturate<int32_t>(
            static_cast<int64_t>(map->_hostCurrentAllocation[rsc]) + alloc._resAlloc[rsc].GetReservationOr0());
      }
   }
   map->SetVmHost(vm->GetId(), poweringOn ? QorHostMap::runningOn : QorHostMap::migratingTo);
   return true;
}

// Returns null when the limit worked out for the destination is below the VM's present one, such
// as 150 against 200. ProposeDeltaAlloc treats null as failure.
Brakvel::Ref<QorActionBase> QorRebalanceModule::GetDstOverheadLimitAction(QorVm* vm, QorHost* host) const
{
   QorAlloc cached;
   GetCachedEntitlements(vm, host, false, cached);
   const Brakvel::Optional<int32_t>& limit = cached._resAlloc[QOR_RESOURCE_MEM]._overheadLimit;
   // Unset and -1 both mean no limit; mapping them to QOR_UNLIMITED lets the comparison below work
   // on plain numbers.
   const int a = (!limit.has_value() || *limit == -1) ? QOR_UNLIMITED : *limit;
   if (a < vm->GetOverheadLimit()) {
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "GetDstOverheadLimitAction failed for VM %1; previously generated overheadLimit %2 is insufficient",
              vm->GetName(), a);
      return Brakvel::Ref<QorActionBase>();
   }
   // The change is absolute, so it starts from the VM's current allocation and replaces the
   // overhead limit alone.
   QorAlloc alloc = vm->_curAlloc;
   alloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = a;
   return Brakvel::MakeRef<QorActionChangeResourceSettings>(vm->GetId(), vm->GetName(), vm->GetParentId(),
                                                            host->GetId(), QOR_RESOURCE_CHANGE_ABSOLUTE, alloc, true,
                                                            false);
}

// Produces one action per pool between the VM and the root. The walk has to go upwards, because
// child is passed along and its shares at one level are the input for the next. With topDown set
// the finished list is reversed, so the outermost pool comes first.
void QorRebalanceModule::GetGroupPathAllocs(QorVm* vm, QorHost* host, bool topDown,
                                            std::list<Brakvel::Ref<QorActionBase>>& actions) const
{
   QorAlloc child;
   GetCachedEntitlements(vm, topDown ? host : nullptr, true, child);
   for (const QorResource rsc : kHostRscs) {
      Brakvel::Optional<int32_t>& limit = child._resAlloc[rsc]._limit;
      if (limit.has_value() && *limit > QOR_UNLIMITED) {
         limit = QOR_UNLIMITED;
      }
   }
   bool scaled[QOR_RESOURCE_HOST_NUM] = {false, false};
   const auto entry = _cachedHostFairness.find(host->GetId());
   if (entry == _cachedHostFairness.end()) {
      // A host the last call did not cache: its reservations were not scaled.
      QOR_LOG(qorLogVar, QorLevel::verbose, "GetGroupPathAllocs: no cached fairness for host %1, taken as unscaled",
              host->GetName());
   } else {
      std::copy(entry->second._scaled, entry->second._scaled + QOR_RESOURCE_HOST_NUM, scaled);
   }
   const QorSpi* spi = GetSpi();
   const QorGroup* root = spi != nullptr && spi->_allocTree ? spi->_allocTree->_rootRp.GetPtr() : nullptr;
   std::list<Brakvel::Ref<QorActionBase>> path;
   // Stops before the allocation tree's root, and also before a pool without a parent, so no
   // action is made for the root even when there is no tree to name it. A VM directly below the
   // root yields an empty path.
   for (QorGroup* pool = vm->GetParent(); pool != nullptr && pool != root && pool->GetParent() != nullptr;
        pool = pool->GetParent()) {
      GetMigGroupAlloc(host, scaled, pool, topDown, child, path);
   }
   if (topDown) {
      path.reverse();
   }
   // Appended behind what the caller already collected, such as the overhead action.
   actions.splice(actions.end(), path);
}

// Rewrites child from a share of this pool into a share of the pool's parent, then records it as
// an addition on the destination or a subtraction on the source. Reservation and limit pass
// through as they came; shares and expandability are set anew for each pool.
void QorRebalanceModule::GetMigGroupAlloc(QorHost* host, const bool scaled[], QorGroup* pool, bool isDst,
                                          QorAlloc& child, std::list<Brakvel::Ref<QorActionBase>>& actions) const
{
   const QorDomainConfig* config = ConfigOf(GetSpi());
   int64_t kidsShares[QOR_RESOURCE_HOST_NUM] = {0, 0};
   size_t sharingKids = 0;
   bool empty = true;
   for (const auto& kid : pool->_children) {
      if (!QorSharesInPool(*kid, config)) {
         continue;
      }
      ++sharingKids;
      for (const QorResource rsc : kHostRscs) {
         kidsShares[rsc] += kid->_qorAlloc.GetShares(rsc, kid->GetShareScale(rsc));
      }
      // The pool counts as empty unless a sharing child is a non-empty group or a VM holding an
      // entitlement. On the destination it is not empty, since the VM is arriving.
      if (kid->IsGroup()) {
         if (!kid->_qorAlloc._empty) {
            empty = false;
         }
      } else if (HoldsEntitlement(static_cast<const QorVm&>(*kid))) {
         empty = false;
      }
   }
   if (isDst) {
      empty = false;
   }
   // Stored on the pool itself because the walk moves up next: the parent's pass reads this flag
   // when it looks at its child groups.
   if (empty && !pool->_qorAlloc._empty) {
      pool->_qorAlloc._empty = true;
   }

   for (const QorResource rsc : kHostRscs) {
      const int32_t poolShares = pool->_qorAlloc.GetShares(rsc, pool->GetShareScale(rsc));
      QorResourceAllocInfo& info = child._resAlloc[rsc];
      int32_t shares = poolShares;
      if (kidsShares[rsc] != 0) {
         // A pool with 4000 shares whose children hold 2000 in total turns a child's 1000 into
         // 2000.
         shares = TruncateToInt(static_cast<double>(poolShares) * static_cast<double>(child.GetShares(rsc, 1)) /
                                static_cast<double>(kidsShares[rsc]));
      } else if (sharingKids != 0) {
         // When the children's shares add up to 0 the pool is split evenly: 4000 over four
         // children gives 1000 each. Without sharing children the pool's full shares are used.
         shares = static_cast<int32_t>(static_cast<float>(poolShares) / static_cast<float>(sharingKids));
      }
      info._shares = shares;
      info._sharesLevel = Kox::SharesInfo::custom;
      // A scaled reservation is made expandable whatever the pool's own setting says.
      info._expandableReservation = scaled[rsc] ? true : pool->_qorAlloc._resAlloc[rsc].IsExpandable();
   }
   actions.push_back(Brakvel::MakeRef<QorActionChangeResourceSettings>(
      pool->GetId(), pool->GetName(), pool->GetParentId(), host->GetId(),
      isDst ? QOR_RESOURCE_CHANGE_ADD : QOR_RESOURCE_CHANGE_SUBTRACT, child, false, empty));
}

// Handles one side of a move per call. With preZabrix the VM is admitted to dst and the pool path
// there grows; without it the path on src shrinks, the model VM is switched to its destination and
// the host maps follow. It needs the caches of an earlier SaveFairnessValues, and a QOR_OK result
// can come with a null rec.
QorStatus QorRebalanceModule::ProposeDeltaAlloc(QorVm* vm, QorHost* dst, QorHost* src, bool preZabrix,
                                                Brakvel::Ref<QorRecommendation>& rec)
{
   rec = Brakvel::Ref<QorRecommendation>();
   const std::string dstName = dst != nullptr ? dst->GetName() : std::string();
   if (!_cacheValid) {
      QOR_LOG(qorLogVar, QorLevel::error, "ProposeDeltaAlloc failed with invalid cache: vm %1, host %2",
              vm->GetName(), dstName);
      return QOR_FAILURE;
   }
   QorHost* pathHost = preZabrix ? dst : src;
   if (pathHost == nullptr || (preZabrix && dst == nullptr)) {
      QOR_LOG(qorLogVar, QorLevel::error, "ProposeDeltaAlloc failed without a host: vm %1, host %2", vm->GetName(),
              dstName);
      return QOR_FAILURE;
   }
   // Admission already books the reservation on dst. No later step on this path returns a failure,
   // so an error does not leave a booking behind.
   if (preZabrix && !CanHostAdmitVmReserve(dst, vm)) {
      QOR_LOG(qorLogVar, QorLevel::error, "ProposeDeltaAlloc failed in host admission control: vm %1, host %2",
              vm->GetName(), dstName);
      return QOR_FAILURE;
   }

   QorActionList actions;
   if (!preZabrix && dst != nullptr) {
      // Checked before the VM's placement and the host maps are updated, so a refusal here returns
      // with those untouched.
      Brakvel::Ref<QorActionBase> overhead = GetDstOverheadLimitAction(vm, dst);
      if (!overhead) {
         return QOR_FAILURE;
      }
      actions.push_back(overhead);
      vm->SimulateDstOverheadMB(dst, vm->GetExtraOverheadMB(src), false);
   }
   if (!preZabrix && vm->_destHostId != QOR_INVALID_ID) {
      // The model VM follows the migration to its destination; one without
      // a destination keeps the host it has.
      vm->_runningOn = vm->_destHostId;
      vm->SetVmState(QOR_VM_POWERED_ON);
      vm->_destHostId = QOR_INVALID_ID;
   }

   GetGroupPathAllocs(vm, pathHost, preZabrix, actions);

   if (!preZabrix) {
      QorAlloc cached;
      GetCachedEntitlements(vm, nullptr, false, cached);
      if (const Brakvel::Ref<QorHostMap> srcMap = HostMapOf(GetSpi(), src)) {
         ZynMutexLocker lock(srcMap->_vmStateLock);
         for (const QorResource rsc : GetResources()) {
            if (rsc >= QOR_RESOURCE_HOST_NUM) {
               continue;
            }
            const int vmValue = cached._resAlloc[rsc].GetReservationOr0();
            int& value = srcMap->_hostCurrentAllocation[rsc];
            // Reverses the booking made at admission. If the running sum was lower than the VM's
            // reservation, say 500 against 800, the -300 is logged as a warning and the sum reset
            // to 0.
            value -= vmValue;
            if (value < 0) {
               QOR_LOG(qorLogVar, QorLevel::warning,
                       "ProposeDeltaAlloc Admission control: vm %1, host %2, value = %3, vmValue = %4.",
                       vm->GetName(), src->GetName(), value, vmValue);
               value = 0;
            }
         }
         srcMap->_hostVmMap.erase(vm->GetId());
      }
      // The source map's lock is released at the end of its block, so the two locks are held one
      // after the other and not nested.
      if (const Brakvel::Ref<QorHostMap> dstMap = HostMapOf(GetSpi(), dst)) {
         ZynMutexLocker lock(dstMap->_vmStateLock);
         dstMap->SetVmHost(vm->GetId(), QorHostMap::runningOn);
      }
   } else {
      const bool poweringOn = vm->GetVmState() == QOR_VM_POWERING_ON;
      if (const Brakvel::Ref<QorHostMap> dstMap = HostMapOf(GetSpi(), dst)) {
         ZynMutexLocker lock(dstMap->_vmStateLock);
         dstMap->SetVmHost(vm->GetId(), poweringOn ? QorHostMap::runningOn : QorHostMap::migratingTo);
      }
      // A VM powering on also gets its own settings as an absolute change, with expandability and
      // overhead limit left unset. It goes to the front, so it precedes the changes to the pools.
      if (poweringOn) {
         QorAlloc own = vm->_qorAlloc;
         for (const QorResource rsc : kHostRscs) {
            own._resAlloc[rsc]._expandableReservation.reset();
         }
         own._resAlloc[QOR_RESOURCE_MEM]._overheadLimit.reset();
         actions.push_front(Brakvel::MakeRef<QorActionChangeResourceSettings>(
            vm->GetId(), vm->GetName(), vm->GetParentId(), dst->GetId(), QOR_RESOURCE_CHANGE_ABSOLUTE, own, true,
            false));
      }
   }

   // With no actions rec stays null, for example when a migrating VM sits directly below the root
   // and only the destination side is prepared.
   if (!actions.empty()) {
      rec = Brakvel::MakeRef<QorRecommendation>(5, shareSetup);
      rec->TransferActions(actions);
   }
   return QOR_OK;
}
