// Consumers: the working VM (its set-up from the model VM and its
// statistics, its answers to the consumer interface, its copy), affinity
// groups and sets of groups, and the affinity tests that decide whether a
// consumer may go to a host.

#include "wyx/algo/engine/qorConsumer.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorStorageStats.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "featureStateSwitch/featureState.h"
#include "kox/faults.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

const std::string kNoName;
const std::set<QorId> kNoIds;
const QorHostSet kNoHosts;

// "{1, 2}": a host set in a shortcut check's message.
std::string HostSetText(const QorHostSet& hosts)
{
   std::string text = "{";
   for (const QorId id : hosts) {
      text += (text.size() > 1 ? ", " : "") + std::to_string(id);
   }
   return text + "}";
}

// A statistic as the int the working VM keeps (MHz, MB), saturated rather
// than wrapped for values a damaged record may hold.
int ToInt(double value)
{
   if (!(value > -2147483648.0)) {
      return value != value ? 0 : std::numeric_limits<int>::min();
   }
   if (value >= 2147483647.0) {
      return std::numeric_limits<int>::max();
   }
   return static_cast<int>(value);
}

int Clamp64(int64_t value)
{
   return QorSaturate<int>(value);
}

// The per-core MHz of the host the VM runs on or comes from; 0 when that
// host is not among the working hosts.
int CurrentHostMhz(const QorRebalVm& vm, const QorSnapshot& snapshot)
{
   const QorResourceProvider* provider = snapshot.FindResourceProvider(vm.GetHostId());
   if (provider == nullptr) {
      provider = snapshot.FindResourceProvider(vm.GetSrcHostId());
   }
   const QorRebalHost* host = provider != nullptr ? provider->AsRebalHost() : nullptr;
   return host != nullptr && host->_snapshotHost != nullptr ? host->_snapshotHost->_cpuMhz : 0;
}

const QorHost* ModelHostOf(const QorResourceProvider* provider)
{
   const QorRebalHost* host = provider != nullptr ? provider->AsRebalHost() : nullptr;
   return host != nullptr ? host->_snapshotHost : nullptr;
}

// The affinity test shared by VMs and groups: pinning, compatible hosts and
// the anti-affinity partners already on the provider.
// `compatible` tells whether the consumer's compatible-host set holds the
// provider.
bool AffinityPermitsHostImpl(const QorResourceConsumerInfo& consumer, const QorResourceProvider* provider,
                             bool compatible, const std::set<QorId>& incompatibleVms, bool pinned, SingleFault& fault)
{
   const QorId hostId = provider->GetId();
   if (pinned && hostId != consumer.GetSrcHostId()) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::WyxDisabledOnVm>());
      return false;
   }
   if (!compatible) {
      fault = SingleFault(Brakvel::MakeRef<Kox::Fault::WyxZabrixIncompatibleFault>());
      return false;
   }
   if (incompatibleVms.empty()) {
      return true;
   }
   const QorId found = provider->FindFirstConsumerInList(incompatibleVms);
   if (found == QOR_INVALID_ID) {
      return true;
   }
   QorId vmId = QOR_INVALID_ID;
   if (consumer.GetType() == QOR_CONSUMER_VM) {
      vmId = consumer.GetId();
   } else {
      for (const QorRebalVm* member : consumer.GetVmSet()) {
         if (member->GetIncompatibleVms().count(found) != 0) {
            vmId = member->GetId();
            break;
         }
      }
   }
   fault = SingleFault(Brakvel::MakeRef<Kox::Fault::RuleViolation>(),
                       Brakvel::MakeRef<RuleInfoArgument>(QOR_ANTI_AFFINITY, vmId, found));
   return false;
}

} // namespace

bool QorRebalVmIdLess::operator()(const QorRebalVm* a, const QorRebalVm* b) const
{
   return a->GetId() < b->GetId();
}

// ---------------------------------------------------------------- consumer

bool QorResourceConsumerInfo::AffinitySatisfied(QorId hostId, const QorRebalanceAlgorithm& algo) const
{
   for (const QorId affineId : GetAffineVms()) {
      const QorRebalVm* affine = algo.FindRebalVm(affineId);
      if (affine != nullptr && !affine->ToBePoweredOn() && affine->GetHostId() != hostId) {
         return false;
      }
   }
   return true;
}

Brakvel::Ref<QorAffinGroupInfo> QorResourceConsumerInfo::IsMerging(const QorRebalanceAlgorithm& algo,
                                                                   QorId dstHostId) const
{
   const QorRebalVm* first = FirstVm();
   if (first == nullptr || first->_affinGroupInfo.IsNull()) {
      return nullptr;
   }
   const QorAffinGroupInfo* own = first->_affinGroupInfo.GetPtr();
   for (const QorId partnerId : first->GetAffineVms()) {
      const QorRebalVm* partner = algo.FindRebalVm(partnerId);
      if (partner != nullptr && partner->GetHostId() == dstHostId && !partner->_affinGroupInfo.IsNull() &&
          partner->_affinGroupInfo.GetPtr() != own) {
         return partner->_affinGroupInfo;
      }
   }
   if (GetType() == QOR_CONSUMER_VM && own->GetSize() >= 2) {
      return Brakvel::MakeRef<QorAffinGroupInfo>();
   }
   return nullptr;
}

// ------------------------------------------------------------------- VM

QorRebalVm::QorRebalVm(const Brakvel::Ref<QorVm>& vm, int allowedOverheadGrowthMB)
   : QorNode(*vm), _snapshotVm(vm), _allowedOverheadGrowthMB(allowedOverheadGrowthMB),
     _proactiveWyxEnabled(FeatureState_IsOn(FeatureList.ProactiveWyx))
{
   _state = vm->GetVmState();
   _vmSet.insert(this);
   KeepCompatPreferredHosts();
}

QorRebalVm::QorRebalVm(const QorRebalVm& other)
   : Brakvel::Object(), QorResourceConsumerInfo(other), QorNode(other), _snapshotVm(other._snapshotVm),
     _affinGroupInfo(other._affinGroupInfo), _activeMhz(other._activeMhz), _peakActiveMhz(other._peakActiveMhz),
     _runMhz(other._runMhz), _maxLimitedMhz(other._maxLimitedMhz), _curMB(other._curMB), _activeMB(other._activeMB),
     _activeWriteMB(other._activeWriteMB), _nzActiveMB(other._nzActiveMB), _demandMB(other._demandMB),
     _sharedMB(other._sharedMB), _zeroSharedMB(other._zeroSharedMB), _balloonMB(other._balloonMB),
     _consumedOverheadMB(other._consumedOverheadMB), _allowedOverheadGrowthMB(other._allowedOverheadGrowthMB),
     _entitlements(other._entitlements), _migrationTime(other._migrationTime), _downTime(other._downTime),
     _updatedCompatHosts(other._updatedCompatHosts), _healthyHosts(other._healthyHosts),
     _ruleKeptHosts(other._ruleKeptHosts), _compatPreferredHosts(other._compatPreferredHosts),
     _preferredBeyondCompat(other._preferredBeyondCompat),
     _softRulesAsHard(other._softRulesAsHard), _quarantineRulesAsHard(other._quarantineRulesAsHard),
     _quarantineVio(other._quarantineVio), _netTxMbps(other._netTxMbps), _netRxMbps(other._netRxMbps),
     _netExtTxMbps(other._netExtTxMbps), _netExtRxMbps(other._netExtRxMbps), _predictedMemMB(other._predictedMemMB),
     _predictedCpuMhz(other._predictedCpuMhz), _qorSnapshot(other._qorSnapshot),
     _hasPredictedStats(other._hasPredictedStats), _proactiveWyxEnabled(other._proactiveWyxEnabled)
{
   std::copy(std::begin(other._histActiveMhz), std::end(other._histActiveMhz), std::begin(_histActiveMhz));
   std::copy(std::begin(other._histDemandMB), std::end(other._histDemandMB), std::begin(_histDemandMB));
   std::copy(std::begin(other._minDuration), std::end(other._minDuration), std::begin(_minDuration));
   // The copied set names the other VM; the copy is its own only member.
   RepopulateVmSet();
}

QorRebalVm::~QorRebalVm() = default;

QorId QorRebalVm::GetHostId() const
{
   if (IsMigrating() || IsPoweringOn()) {
      return _recommendedHost != QOR_INVALID_ID ? _recommendedHost : _snapshotVm->_destHostId;
   }
   return _snapshotVm->_runningOn;
}

bool QorRebalVm::ConsumerAutoMig() const
{
   return _snapshotVm->_automationLevel == QOR_FULLY_AUTOMATIC;
}

bool QorRebalVm::IsPinned() const
{
   return _snapshotVm->_automationLevel == QOR_DISABLED;
}

bool QorRebalVm::IsInZabrix() const
{
   return _state == QOR_VM_HOT_MIGRATING;
}

bool QorRebalVm::IsMigrating() const
{
   return _state == QOR_VM_HOT_MIGRATING || _migrating;
}

void QorRebalVm::SetMigrating(QorId hostId)
{
   _recommendedHost = hostId;
   _migrating = hostId != QOR_INVALID_ID;
}

QorId QorRebalVm::GetSrcHostId() const
{
   return _snapshotVm->_runningOn;
}

bool QorRebalVm::AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm&,
                                     SingleFault& fault) const
{
   return AffinityPermitsHost(provider, GetCompatibleHosts().HasHostId(provider->GetId()), fault);
}

bool QorRebalVm::AffinityPermitsHost(const QorResourceProvider* provider, bool compatible, SingleFault& fault) const
{
   return AffinityPermitsHostImpl(*this, provider, compatible, GetIncompatibleVms(), IsPinned(), fault);
}

bool QorRebalVm::AffinityPermitsHostHelper(const QorResourceProvider*, const QorRebalanceAlgorithm&,
                                           SingleFault&) const
{
   return true;
}

int QorRebalVm::GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const
{
   return GetNeededMin(rsc, ModelHostOf(provider));
}

int QorRebalVm::GetNeededMin(QorResource rsc, const QorHost* host) const
{
   if (rsc == QOR_RESOURCE_CPU) {
      return ToBePoweredOn() ? _qorAlloc._resAlloc[rsc].GetReservationOr0() : GetEntitledMin(rsc);
   }
   if (rsc != QOR_RESOURCE_MEM) {
      return GetEntitledMin(rsc);
   }
   return MemNeededOn(GetMemNeed(), host);
}

QorVmMemNeed QorRebalVm::GetMemNeed() const
{
   QorVmMemNeed need;
   need.guaranteed = GetEntitledMin(QOR_RESOURCE_MEM);
   need.maxMB = GetEntitledResource(QorEntitled::MEM_MAX);
   need.extraMB = static_cast<int64_t>(_allowedOverheadGrowthMB) +
                  _qorAlloc._resAlloc[QOR_RESOURCE_MEM].GetReservationOr0();
   // Without predictions every host's overhead is the reserved one.
   need.overheadUniform = _snapshotVm->_predictedOverheadMap.IsEmpty();
   need.overheadMB = _snapshotVm->_ovhdRsvdMB;
   if (_state == QOR_VM_POWERED_ON) {
      need.kind = QorVmMemNeed::OWN_HOST;
      need.ownHost = _snapshotVm->_runningOn;
   } else if (_state == QOR_VM_POWERING_ON) {
      need.ownHost = _snapshotVm->_destHostId;
      need.kind = need.ownHost == QOR_INVALID_ID ? QorVmMemNeed::NO_OWN_HOST : QorVmMemNeed::OWN_HOST;
   }
   return need;
}

int QorRebalVm::MemNeededOn(const QorVmMemNeed& need, const QorHost* host) const
{
   return MemNeededOn(need, host != nullptr ? host->GetId() : QOR_INVALID_ID, host);
}

int QorRebalVm::OverheadMBOn(const QorHost* host) const
{
   return _snapshotVm->GetOverheadMBOnHost(host);
}

void QorRebalVm::CheckUniformOverhead(const QorVmMemNeed& need, const QorHost* host) const
{
   if (need.overheadUniform) {
      QorCheckShortcut("overhead look-up: a VM without per-host overheads", need.overheadMB, OverheadMBOn(host));
   }
}

int QorRebalVm::GetEntitledMin(QorResource rsc) const
{
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return GetEntitledResource(QorEntitled::CPU_MIN);
   case QOR_RESOURCE_MEM:
      return GetEntitledResource(QorEntitled::MEM_MIN);
   default:
      return 0;
   }
}

bool QorRebalVm::IsPoweringOn() const
{
   return _state == QOR_VM_POWERING_ON;
}

int QorRebalVm::GetTotalNumVcpus() const
{
   return _snapshotVm->_numVcpus;
}

int QorRebalVm::GetTotalNumFtVms() const
{
   return _snapshotVm->_ftInfo.IsNull() ? 0 : 1;
}

bool QorRebalVm::IsAgentVm() const
{
   return _snapshotVm->_isAgentVm;
}

bool QorRebalVm::IsFtVm() const
{
   return !_snapshotVm->_ftInfo.IsNull();
}

int QorRebalVm::GetEntitledResource(QorEntitled::RscType kind) const
{
   return _entitlements.GetEntitlement(kind)._entitled;
}

int QorRebalVm::GetEntitledResource(QorResource rsc) const
{
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return GetEntitledResource(CanUsePredictions() ? QorEntitled::CPU_PREDICTED : QorEntitled::CPU_MHZ);
   case QOR_RESOURCE_MEM:
      return GetEntitledResource(CanUsePredictions() ? QorEntitled::MEM_PREDICTED : QorEntitled::MEM_MB);
   default:
      return 0;
   }
}

int QorRebalVm::GetConsumedResource(QorResource rsc) const
{
   if (rsc == QOR_RESOURCE_CPU) {
      return _runMhz;
   }
   return Clamp64(static_cast<int64_t>(_consumedOverheadMB) + _curMB);
}

int QorRebalVm::GetNvmMB() const
{
   return _snapshotVm->_nvmMB;
}

int QorRebalVm::GetNvmOverheadMB() const
{
   return _snapshotVm->_nvmOverheadMB;
}

bool QorRebalVm::IsFrozen() const
{
   return _frozen || IsPinned();
}

bool QorRebalVm::IsSpare() const
{
   return _state == QOR_VM_SPARE;
}

const QorHostSet& QorRebalVm::GetCompatibleHosts() const
{
   if (_softRulesAsHard) {
      return _updatedCompatHosts.IsEmpty() ? GetPreferredHosts() : _updatedCompatHosts;
   }
   if (_quarantineRulesAsHard) {
      return _healthyHosts;
   }
   return _snapshotVm->_compatSet;
}

const QorHostSet& QorRebalVm::GetCompatibleHostsNoHardRules() const
{
   return _snapshotVm->_compatSetNoHardRules;
}

const std::set<QorId>& QorRebalVm::GetAffineVms() const
{
   return _snapshotVm->_affineVMs;
}

bool QorRebalVm::ToBePoweredOn() const
{
   return _state == QOR_VM_POWERING_ON && _snapshotVm->_destHostId == QOR_INVALID_ID &&
          _recommendedHost == QOR_INVALID_ID;
}

Brakvel::Ref<QorRebalVm> QorRebalVm::Clone() const
{
   Brakvel::Ref<QorRebalVm> copy(new QorRebalVm(*this));
   copy->RepopulateVmSet();
   return copy;
}

QorId QorRebalVm::GetDstHostId() const
{
   return _snapshotVm->_destHostId;
}

void QorRebalVm::RepopulateVmSet()
{
   _vmSet.clear();
   _vmSet.insert(this);
}

const QorHostSet& QorRebalVm::GetPreferredHosts() const
{
   const QorHostSet& kept = _preferredBeyondCompat ? _compatPreferredHosts : _snapshotVm->_preferredSet;
   if constexpr (QOR_CHECKING_BUILD) {
      QorHostSet full;
      full.AddIntersection(_snapshotVm->_preferredSet, _snapshotVm->_compatSet);
      if (kept != full) {
         QorShortcutMismatch("preferred hosts among the compatible ones of VM " + std::to_string(GetId()),
                             HostSetText(kept), HostSetText(full));
      }
   }
   return kept;
}

void QorRebalVm::KeepCompatPreferredHosts()
{
   _compatPreferredHosts.Clear();
   _preferredBeyondCompat = !_snapshotVm->_compatSet.Includes(_snapshotVm->_preferredSet);
   if (_preferredBeyondCompat) {
      _compatPreferredHosts.AddIntersection(_snapshotVm->_preferredSet, _snapshotVm->_compatSet);
   }
}

QorAutomationLevel QorRebalVm::GetAutomationMode() const
{
   return _snapshotVm->_automationLevel;
}

int QorRebalVm::GetShareScale(QorResource rsc) const
{
   return _snapshotVm->GetShareScale(rsc);
}

const std::set<QorId>& QorRebalVm::GetIncompatibleVms() const
{
   return _snapshotVm->_incompatibleVMs;
}

int QorRebalVm::GetUsedMin(QorResource rsc) const
{
   return rsc < QOR_RESOURCE_HOST_NUM ? _snapshotVm->GetUsedMin(rsc) : 0;
}

bool QorRebalVm::IsVmActive() const
{
   return _state == QOR_VM_HOT_MIGRATING || _state == QOR_VM_POWERED_ON || _state == QOR_VM_SPARE;
}

bool QorRebalVm::CanUsePredictions() const
{
   return _proactiveWyxEnabled && _qorSnapshot != nullptr && _qorSnapshot->_isPredictedEntEnabled &&
          _hasPredictedStats;
}

int QorRebalVm::GetJovResourceDemand(DemandHistory history, QorResource rsc) const
{
   if (history < DEMAND_HISTORY_ON || history >= DEMAND_HISTORY_NUM) {
      return 0;
   }
   const bool predictions = CanUsePredictions();
   if (rsc == QOR_RESOURCE_CPU) {
      int demand = _histActiveMhz[history];
      if (predictions) {
         demand = std::max(demand, _predictedCpuMhz);
      }
      return std::min(demand, GetEntitledResource(QorEntitled::CPU_MAX));
   }
   if (rsc == QOR_RESOURCE_MEM) {
      int demand = Clamp64(static_cast<int64_t>(_histDemandMB[history]) + GetConsumedOverheadMB());
      if (predictions) {
         demand = std::max(demand, _predictedMemMB);
      }
      return std::min(demand, GetEntitledResource(QorEntitled::MEM_MAX));
   }
   return 0;
}

bool QorRebalVm::HasQuarantinedPreferredHosts(bool infraUpdateHaEnabled) const
{
   return infraUpdateHaEnabled && _healthyHosts.Size() < GetPreferredHosts().Size();
}

void QorRebalVm::SetHealthyHosts(const QorDomainConfig& config)
{
   _healthyHosts.Clear();
   if (!config._isInfraUpdateHaEnabled) {
      return;
   }
   if (_state == QOR_VM_SPARE) {
      _healthyHosts = GetPreferredHosts();
   } else {
      _healthyHosts.AddDifference(GetPreferredHosts(), config._allQuarantinedExceptMaint);
   }
}

void QorRebalVm::ModelHostsChanged(const QorDomainConfig& config)
{
   KeepCompatPreferredHosts();
   // The hosts a rule step let the VM stay on that it may still run on.
   QorHostSet stillKept;
   stillKept.AddIntersection(_ruleKeptHosts, _snapshotVm->_compatSet);
   if (!_updatedCompatHosts.IsEmpty()) {
      _updatedCompatHosts = GetPreferredHosts();
      for (const QorId id : stillKept) {
         _updatedCompatHosts.AddHostId(id);
      }
   }
   SetHealthyHosts(config);
   if (_quarantineRulesAsHard) {
      for (const QorId id : stillKept) {
         _healthyHosts.AddHostId(id);
      }
   }
}

void QorRebalVm::SetSoftRulesAsHard(QorId extraHost)
{
   _softRulesAsHard = true;
   if (extraHost != QOR_INVALID_ID) {
      _updatedCompatHosts = GetPreferredHosts();
      _updatedCompatHosts.AddHostId(extraHost);
      _ruleKeptHosts.AddHostId(extraHost);
   }
}

void QorRebalVm::SetQuarantineRulesAsHard(QorId extraHost)
{
   _quarantineRulesAsHard = true;
   if (extraHost != QOR_INVALID_ID) {
      _healthyHosts.AddHostId(extraHost);
      _ruleKeptHosts.AddHostId(extraHost);
   }
}

void QorRebalVm::SetRulesAsHardForKaslo(const QorHostSet& hosts, const QorHostSet& quarantinedHosts,
                                        bool quarantineStep)
{
   if (quarantineStep) {
      _quarantineRulesAsHard = true;
      if (IsSpare()) {
         _healthyHosts = hosts;
      } else {
         _healthyHosts = QorHostSet();
         _healthyHosts.AddDifference(hosts, quarantinedHosts);
      }
   } else {
      _softRulesAsHard = true;
      _updatedCompatHosts = hosts;
   }
}

void QorRebalVm::SwitchAffinGroup(const Brakvel::Ref<QorAffinGroupInfo>& group)
{
   // Hold the old group while it is edited: this VM may be its last holder.
   const Brakvel::Ref<QorAffinGroupInfo> old = _affinGroupInfo;
   if (!old.IsNull()) {
      old->RemoveVm(this, true);
   }
   if (!group.IsNull()) {
      group->AddVm(this);
   }
   _affinGroupInfo = group;
}

int QorRebalVm::ComputeDemandMB(int nzActiveMB, int totalMB, int idlePercent) const
{
   int64_t demand = static_cast<int64_t>(nzActiveMB) + _snapshotVm->_fyxSwappedOverhead;
   if (totalMB > nzActiveMB) {
      demand += static_cast<int64_t>(idlePercent / 100.0 * (static_cast<double>(totalMB) - nzActiveMB));
   }
   return Clamp64(demand);
}

void QorRebalVm::SetupRealVm(QorSnapshot* snapshot, int maxMhz)
{
   if (snapshot == nullptr || snapshot->_dstats == nullptr) {
      return;
   }
   const QorOptions& options = *snapshot->_module->GetOptions();
   const QorSpi* spi = snapshot->_module->GetSpi();
   const int pollSec = spi != nullptr ? static_cast<int>(std::min<uint32_t>(spi->_pollIntervalSec, 2147483647u)) : 0;
   const int curMhz = CurrentHostMhz(*this, *snapshot);
   const int thresh = options.GetIntOption(QOR_OPT_CPU_ACTIVE_PCT_THRESH);
   const int idlePercent = options.GetIntOption(QOR_OPT_PERCENT_IDLE_MB_IN_MEM_DEMAND);
   const int vcpus = GetTotalNumVcpus();
   auto adjust = [&](double active) {
      return QorRebalanceAlgorithm::AdjustActiveMhz(ToInt(active), vcpus, curMhz, maxMhz, thresh);
   };
   const QorVm& vm = *_snapshotVm;

   // Storage balancing: the VM's CPU and memory percentiles only.
   if (snapshot->_rscVec.empty() || snapshot->_rscVec.front() != QOR_RESOURCE_CPU) {
      Brakvel::Ref<QorVmCpuMemStats> percentiles;
      snapshot->_dstats->GetVmCpuMemPercentiles(GetId(), percentiles);
      if (!percentiles.IsNull()) {
         const int cpuIdx = std::clamp(options.GetIntOption(QOR_OPT_CPU_DEMAND_PERCENTILE_IN_XWYX), 0,
                                       static_cast<int>(NUM_PERCENTILES) - 1);
         const int memIdx = std::clamp(options.GetIntOption(QOR_OPT_MEM_DEMAND_PERCENTILE_IN_XWYX), 0,
                                       static_cast<int>(NUM_PERCENTILES) - 1);
         _activeMhz = adjust(percentiles->cpuactive[cpuIdx]);
         _demandMB = ComputeDemandMB(ToInt(percentiles->memactive[memIdx]), vm._memMB, idlePercent);
      }
      return;
   }

   Brakvel::Ref<QorVmStats> stats;
   snapshot->_dstats->GetVmStatsObj(GetId(), stats);
   if (stats.IsNull()) {
      return;
   }

   // CPU.
   double cpuActive = stats->GetLatestStat(QOR_VM_CPU_ACT_AVG_FIVE_MIN);
   if (options.GetIntOption(QOR_OPT_AGGRESSIVE_CPU_ACTIVE) == 1) {
      cpuActive = std::max(cpuActive, static_cast<double>(stats->GetAggressiveCPUActive()));
   }
   _runMhz = ToInt(stats->GetLatestStat(QOR_VM_CPU_RUN_AVG_FIVE_MIN));
   _maxLimitedMhz = ToInt(stats->GetLatestStat(QOR_VM_CPU_MAX_LIMITED_FIVE_MIN));
   _activeMhz = adjust(cpuActive);
   _peakActiveMhz = adjust(stats->GetLatestStat(QOR_VM_CPU_ACT_PEAK_FIVE_MIN));

   // Memory.
   const int avgSecs = options.GetIntOption(QOR_OPT_AVG_STAT_PERIOD) * 60;
   _curMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_GRANTED));
   _activeMB = std::max(0, ToInt(stats->GetAverage(QOR_VM_MEM_ACTIVE, avgSecs)));
   _activeWriteMB = std::max(0, ToInt(stats->GetAverage(QOR_VM_MEM_ACTIVE_WRITE, avgSecs)));
   _sharedMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_SHARED));
   _zeroSharedMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_SHARED_ZERO));
   _balloonMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_BALLOON));
   _consumedOverheadMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_OVERHEAD));
   const int swapMB = ToInt(stats->GetLatestStat(QOR_VM_MEM_SWAP_PLUS_ZIPPED));

   const int maxMB = Clamp64(static_cast<int64_t>(vm._memMB) + vm.GetOverheadLimit());
   _nzActiveMB = QorRebalanceAlgorithm::GetNzActiveMB(_curMB, _zeroSharedMB, swapMB, _activeMB, maxMB);
   const int totalMB =
      Clamp64(static_cast<int64_t>(swapMB) + _balloonMB + _curMB - static_cast<int64_t>(_zeroSharedMB));
   _demandMB = ComputeDemandMB(_nzActiveMB, totalMB, idlePercent);

   // Predictions.
   if (_proactiveWyxEnabled) {
      _qorSnapshot = snapshot;
      if (snapshot->_isPredictedEntEnabled && spi != nullptr) {
         const QorTime now = const_cast<QorSpi*>(spi)->GetCurrentTime();
         const QorTime lookahead =
            static_cast<QorTime>(options.GetIntOption(QOR_OPT_PROACTIVE_WYX_LOOKAHEAD_INTERVAL_SECS)) * 1000000;
         const QorStat* mem = stats->_statList[QOR_VM_MEM_PREDICTED]->GetVals().GetMaxInTimeRange(now, now + lookahead);
         const QorStat* cpu = stats->_statList[QOR_VM_CPU_PREDICTED]->GetVals().GetMaxInTimeRange(now, now + lookahead);
         _predictedMemMB = mem != nullptr ? ToInt(mem->_val) : 0;
         _predictedCpuMhz = cpu != nullptr ? ToInt(static_cast<double>(cpu->_val) * curMhz / 100.0) : 0;
         if (_predictedMemMB > 0 && _predictedMemMB < totalMB) {
            _predictedMemMB = ComputeDemandMB(_predictedMemMB, totalMB, idlePercent);
         }
         _hasPredictedStats = _predictedMemMB > 0 || _predictedCpuMhz > 0;
      }
   }

   // Demand histories.
   const bool power = options.GetBoolOption(QOR_OPT_POWER);
   const int onSecs = power ? options.GetIntOption(QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_ON) : 0;
   const int secs[DEMAND_HISTORY_NUM] = {
      onSecs,
      power ? std::max(onSecs, options.GetIntOption(QOR_OPT_VM_DEMAND_HISTORY_SECS_HOST_OFF)) : 0,
      options.GetIntOption(QOR_OPT_POWER_PERFORMANCE_HISTORY_SECS),
      options.GetIntOption(QOR_OPT_VM_DEMAND_HISTORY_SECS_SOFT_RULES),
   };
   const int aboveAve = options.GetIntOption(QOR_OPT_VM_DEMAND_HISTORY_NUM_STDDEV);
   const double devs[DEMAND_HISTORY_NUM] = {
      static_cast<double>(aboveAve),
      static_cast<double>(aboveAve),
      static_cast<double>(options.GetIntOption(QOR_OPT_POWER_PERFORMANCE_VM_DEMAND_HISTORY_NUM_STDDEV)),
      0.0,
   };
   int cbNzActiveMB = 0;
   for (int h = DEMAND_HISTORY_ON; h < DEMAND_HISTORY_NUM; ++h) {
      _histActiveMhz[h] = adjust(stats->GetHistoryStatValue(secs[h], devs[h], cpuActive, QOR_VM_CPU_ACT_AVG_ONE_MIN));
      const int histActiveMB = ToInt(stats->GetHistoryStatValue(secs[h], devs[h], _activeMB, QOR_VM_MEM_ACTIVE));
      const int nz = QorRebalanceAlgorithm::GetNzActiveMB(_curMB, _zeroSharedMB, swapMB, histActiveMB, maxMB);
      _histDemandMB[h] = ComputeDemandMB(nz, totalMB, idlePercent);
      if (h == DEMAND_HISTORY_CB) {
         cbNzActiveMB = nz;
      }
   }

   // Bounds of the demand for cost-benefit.
   const double cbDevs = options.GetIntOption(QOR_OPT_COST_BENEFIT_VM_DEMAND_HISTORY_NUM_STDDEV);
   _maxStats[QOR_RESOURCE_CPU] =
      adjust(stats->GetHistoryStatValue(secs[DEMAND_HISTORY_CB], cbDevs, cpuActive, QOR_VM_CPU_ACT_AVG_FIVE_MIN));
   _minStats[QOR_RESOURCE_CPU] =
      adjust(stats->GetHistoryStatValue(secs[DEMAND_HISTORY_CB], -cbDevs, cpuActive, QOR_VM_CPU_ACT_AVG_FIVE_MIN));
   _maxStats[QOR_RESOURCE_MEM] = Clamp64(static_cast<int64_t>(cbNzActiveMB) + _consumedOverheadMB);
   _minStats[QOR_RESOURCE_MEM] =
      Clamp64(static_cast<int64_t>(ToInt(stats->GetMinValue(QOR_VM_MEM_ACTIVE))) + _consumedOverheadMB);

   // Stable durations.
   const double weight = options.GetIntOption(QOR_OPT_EWMA_WEIGHT) / 100.0;
   _minDuration[QOR_RESOURCE_CPU] =
      static_cast<float>(stats->GetStableDuration(QOR_VM_CPU_ACT_AVG_ONE_MIN, pollSec, 0.1, weight));
   _minDuration[QOR_RESOURCE_MEM] = static_cast<float>(stats->GetStableDuration(QOR_VM_MEM_ACTIVE, pollSec, 0.1, weight));

   PopulateZabrixTimes(options);
   _allowedOverheadGrowthMB = snapshot->_module->GetOverheadGrowthMB(stats->GetOvhdGrowthRate(pollSec));

   if (FeatureState_IsOn(FeatureList.NetworkAwareWyx)) {
      const bool allSampled = stats->_statList[QOR_VM_NET_TX_AVG]->GetCount() > 0 &&
                              stats->_statList[QOR_VM_NET_RX_AVG]->GetCount() > 0 &&
                              stats->_statList[QOR_VM_EXT_NET_TX_AVG]->GetCount() > 0 &&
                              stats->_statList[QOR_VM_EXT_NET_RX_AVG]->GetCount() > 0;
      if (allSampled) {
         auto mbps = [&](int id) {
            const double kbps = stats->GetLatestStat(id);
            return QorSaturateReal<uint32_t>(kbps / 1000.0);
         };
         _netTxMbps = mbps(QOR_VM_NET_TX_AVG);
         _netRxMbps = mbps(QOR_VM_NET_RX_AVG);
         _netExtTxMbps = mbps(QOR_VM_EXT_NET_TX_AVG);
         _netExtRxMbps = mbps(QOR_VM_EXT_NET_RX_AVG);
      }
   }
}

void QorRebalVm::SetupFakedVm(const QorRebalanceAlgorithm&, int activeMhz, int activeMB)
{
   _activeMhz = activeMhz;
   _peakActiveMhz = activeMhz;
   std::fill(std::begin(_histActiveMhz), std::end(_histActiveMhz), activeMhz);
   _maxStats[QOR_RESOURCE_CPU] = activeMhz;
   _minStats[QOR_RESOURCE_CPU] = activeMhz;
   _curMB = _snapshotVm->_memMB;
   _activeMB = activeMB;
   _activeWriteMB = activeMB;
   _nzActiveMB = activeMB;
   _maxStats[QOR_RESOURCE_MEM] = activeMB;
   _minStats[QOR_RESOURCE_MEM] = activeMB;
   _demandMB = Clamp64(static_cast<int64_t>(activeMB) + _snapshotVm->_fyxSwappedOverhead);
   std::fill(std::begin(_histDemandMB), std::end(_histDemandMB), _demandMB);
   _minDuration[QOR_RESOURCE_CPU] = 0.0f;
   _minDuration[QOR_RESOURCE_MEM] = 0.0f;
}

void QorRebalVm::PopulateZabrixTimes(const QorOptions& options)
{
   const ZabrixTimes& times = _snapshotVm->_zabrixTm;
   if (times._avgMigTime >= 0.0) {
      _migrationTime = ToInt(times._avgMigTime);
      const int64_t fromMigration = static_cast<int64_t>(_migrationTime) * 1000;
      const int64_t fromWrites = ToInt(_activeWriteMB * times._downTimePerMB + times._avgDownTime);
      _downTime = Clamp64(std::min(fromMigration, fromWrites));
   } else {
      _migrationTime = options.GetIntOption(QOR_OPT_DEFAULT_MIGRATION_TIME);
      _downTime = options.GetIntOption(QOR_OPT_DEFAULT_DOWN_TIME);
   }
}

// ---------------------------------------------------------------- group

QorAffinGroupInfo::QorAffinGroupInfo() : QorObject(QOR_INVALID_ID, nullptr, std::string()) {}

QorAffinGroupInfo::QorAffinGroupInfo(const QorAffinGroupInfo& other)
   : Brakvel::Object(), QorResourceConsumerInfo(other), QorObject(other), _otherAffineVms(other._otherAffineVms),
     _incompatVMUnion(other._incompatVMUnion), _compatHostIntersect(other._compatHostIntersect),
     _compatHostIntersectNoHardRules(other._compatHostIntersectNoHardRules), _vmIdSet(other._vmIdSet)
{
}

QorAffinGroupInfo::~QorAffinGroupInfo() = default;

QorId QorAffinGroupInfo::GetHostId() const
{
   if (_vmSet.empty()) {
      return QOR_INVALID_ID;
   }
   if (!IsMigrating()) {
      return FirstVm()->GetHostId();
   }
   for (const QorRebalVm* vm : _vmSet) {
      const QorId host = vm->GetHostId();
      if (host != QOR_INVALID_ID) {
         return host;
      }
   }
   return QOR_INVALID_ID;
}

bool QorAffinGroupInfo::ConsumerAutoMig() const
{
   return std::all_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->ConsumerAutoMig(); });
}

bool QorAffinGroupInfo::IsPinned() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsPinned(); });
}

bool QorAffinGroupInfo::IsInZabrix() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsInZabrix(); });
}

bool QorAffinGroupInfo::IsMigrating() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsMigrating(); });
}

void QorAffinGroupInfo::SetMigrating(QorId hostId)
{
   for (QorRebalVm* vm : _vmSet) {
      vm->SetMigrating(hostId);
   }
}

QorId QorAffinGroupInfo::GetSrcHostId() const
{
   QorId host = QOR_INVALID_ID;
   bool first = true;
   for (const QorRebalVm* vm : _vmSet) {
      const QorId src = vm->GetSrcHostId();
      if (first) {
         host = src;
         first = false;
      } else if (src != host) {
         return QOR_INVALID_ID;
      }
   }
   return host;
}

bool QorAffinGroupInfo::AffinityPermitsHost(const QorResourceProvider* provider, const QorRebalanceAlgorithm& algo,
                                            SingleFault& fault) const
{
   return AffinityPermitsHostHelper(provider, algo, fault) &&
          AffinityPermitsHost(provider, _compatHostIntersect.HasHostId(provider->GetId()), fault);
}

bool QorAffinGroupInfo::AffinityPermitsHost(const QorResourceProvider* provider, bool compatible,
                                            SingleFault& fault) const
{
   return AffinityPermitsHostImpl(*this, provider, compatible, _incompatVMUnion, IsPinned(), fault);
}

bool QorAffinGroupInfo::AffinityPermitsHostHelper(const QorResourceProvider* provider,
                                                  const QorRebalanceAlgorithm& algo, SingleFault& fault) const
{
   for (const QorRebalVm* vm : _vmSet) {
      if (!vm->AffinityPermitsHostHelper(provider, algo, fault)) {
         return false;
      }
   }
   return true;
}

namespace {

// Sum of a member answer, saturated to int.
template <class F>
int SumOver(const QorRebalVmSet& vms, F answer)
{
   int64_t sum = 0;
   for (const QorRebalVm* vm : vms) {
      sum += answer(vm);
   }
   return QorSaturate<int>(sum);
}

template <class F>
uint32_t SumOverU32(const QorRebalVmSet& vms, F answer)
{
   uint64_t sum = 0;
   for (const QorRebalVm* vm : vms) {
      sum += answer(vm);
   }
   return QorSaturate<uint32_t>(sum);
}

// Sum of times, -1 when a member's is negative.
template <class F>
int SumTimes(const QorRebalVmSet& vms, F answer)
{
   int64_t sum = 0;
   for (const QorRebalVm* vm : vms) {
      const int t = answer(vm);
      if (t < 0) {
         return -1;
      }
      sum += t;
   }
   return QorSaturate<int>(sum);
}

} // namespace

int QorAffinGroupInfo::GetNeededMin(QorResource rsc, const QorResourceProvider* provider) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetNeededMin(rsc, provider); });
}

int QorAffinGroupInfo::GetNeededMin(QorResource rsc, const QorHost* host) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetNeededMin(rsc, host); });
}

int QorAffinGroupInfo::GetEntitledMin(QorResource rsc) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetEntitledMin(rsc); });
}

bool QorAffinGroupInfo::IsPoweringOn() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsPoweringOn(); });
}

int QorAffinGroupInfo::GetZeroSharedMB() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetZeroSharedMB(); });
}

int QorAffinGroupInfo::GetCurrentMB() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetCurrentMB(); });
}

int QorAffinGroupInfo::GetTotalNumVcpus() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetTotalNumVcpus(); });
}

int QorAffinGroupInfo::GetTotalNumFtVms() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetTotalNumFtVms(); });
}

bool QorAffinGroupInfo::IsAgentVm() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsAgentVm(); });
}

bool QorAffinGroupInfo::IsFtVm() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsFtVm(); });
}

int QorAffinGroupInfo::GetConsumedOverheadMB() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetConsumedOverheadMB(); });
}

int QorAffinGroupInfo::GetEntitledResource(QorEntitled::RscType kind) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetEntitledResource(kind); });
}

int QorAffinGroupInfo::GetEntitledResource(QorResource rsc) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetEntitledResource(rsc); });
}

int QorAffinGroupInfo::GetMaxStat(QorResource rsc) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetMaxStat(rsc); });
}

int QorAffinGroupInfo::GetMinStat(QorResource rsc) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetMinStat(rsc); });
}

int QorAffinGroupInfo::GetMigrationTime() const
{
   return SumTimes(_vmSet, [](const QorRebalVm* vm) { return vm->GetMigrationTime(); });
}

int QorAffinGroupInfo::GetDownTime() const
{
   return SumTimes(_vmSet, [](const QorRebalVm* vm) { return vm->GetDownTime(); });
}

bool QorAffinGroupInfo::ContainsVm(QorId vmId) const
{
   return _vmIdSet.count(vmId) != 0 ||
          std::any_of(_vmSet.begin(), _vmSet.end(), [vmId](const QorRebalVm* vm) { return vm->ContainsVm(vmId); });
}

int QorAffinGroupInfo::GetConsumedResource(QorResource rsc) const
{
   return SumOver(_vmSet, [&](const QorRebalVm* vm) { return vm->GetConsumedResource(rsc); });
}

int QorAffinGroupInfo::GetNvmMB() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetNvmMB(); });
}

int QorAffinGroupInfo::GetNvmOverheadMB() const
{
   return SumOver(_vmSet, [](const QorRebalVm* vm) { return vm->GetNvmOverheadMB(); });
}

void QorAffinGroupInfo::Freeze(bool frozen)
{
   for (QorRebalVm* vm : _vmSet) {
      vm->Freeze(frozen);
   }
}

bool QorAffinGroupInfo::IsFrozen() const
{
   return std::any_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsFrozen(); });
}

QorId QorAffinGroupInfo::GetId() const
{
   return _vmSet.empty() ? QOR_INVALID_ID : FirstVm()->GetId();
}

bool QorAffinGroupInfo::IsSpare() const
{
   return std::all_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->IsSpare(); });
}

const std::string& QorAffinGroupInfo::GetName() const
{
   return _vmSet.empty() ? kNoName : FirstVm()->GetName();
}

uint32_t QorAffinGroupInfo::GetNetTxMbps() const
{
   return SumOverU32(_vmSet, [](const QorRebalVm* vm) { return vm->GetNetTxMbps(); });
}

uint32_t QorAffinGroupInfo::GetNetRxMbps() const
{
   return SumOverU32(_vmSet, [](const QorRebalVm* vm) { return vm->GetNetRxMbps(); });
}

uint32_t QorAffinGroupInfo::GetNetExtTxMbps() const
{
   return SumOverU32(_vmSet, [](const QorRebalVm* vm) { return vm->GetNetExtTxMbps(); });
}

uint32_t QorAffinGroupInfo::GetNetExtRxMbps() const
{
   return SumOverU32(_vmSet, [](const QorRebalVm* vm) { return vm->GetNetExtRxMbps(); });
}

bool QorAffinGroupInfo::ToBePoweredOn() const
{
   return std::all_of(_vmSet.begin(), _vmSet.end(), [](const QorRebalVm* vm) { return vm->ToBePoweredOn(); });
}

void QorAffinGroupInfo::AddVm(QorRebalVm* vm)
{
   _vmSet.insert(vm);
   _vmIdSet.insert(vm->GetId());
   AddVmHelper(vm);
}

void QorAffinGroupInfo::AddVmHelper(const QorRebalVm* vm)
{
   if (_vmIdSet.size() <= 1) {
      _compatHostIntersect = vm->GetCompatibleHosts();
      _compatHostIntersectNoHardRules = vm->GetCompatibleHostsNoHardRules();
   } else {
      QorHostSet compat;
      compat.AddIntersection(_compatHostIntersect, vm->GetCompatibleHosts());
      _compatHostIntersect = compat;
      QorHostSet compatNoHard;
      compatNoHard.AddIntersection(_compatHostIntersectNoHardRules, vm->GetCompatibleHostsNoHardRules());
      _compatHostIntersectNoHardRules = compatNoHard;
   }
   const std::set<QorId>& incompatible = vm->GetIncompatibleVms();
   _incompatVMUnion.insert(incompatible.begin(), incompatible.end());
   const std::set<QorId>& affine = vm->GetAffineVms();
   if (!affine.empty()) {
      _otherAffineVms.clear();
      for (const QorId id : affine) {
         if (_vmIdSet.count(id) == 0) {
            _otherAffineVms.insert(id);
         }
      }
   }
}

void QorAffinGroupInfo::RemoveVm(QorRebalVm* vm, bool recompute)
{
   _vmSet.erase(vm);
   _vmIdSet.erase(vm->GetId());
   if (!recompute) {
      return;
   }
   _otherAffineVms.clear();
   _incompatVMUnion.clear();
   _compatHostIntersect = QorHostSet();
   _compatHostIntersectNoHardRules = QorHostSet();
   _vmIdSet.clear();
   for (const QorRebalVm* member : _vmSet) {
      _vmIdSet.insert(member->GetId());
      AddVmHelper(member);
   }
}

void QorAffinGroupInfo::RedirectPointers(const QorRebalanceAlgorithm& algo)
{
   QorRebalVmSet redirected;
   for (const QorRebalVm* member : _vmSet) {
      QorRebalVm* own = algo.FindRebalVm(member->GetId());
      if (own != nullptr) {
         redirected.insert(own);
      }
   }
   _vmSet.swap(redirected);
}

bool QorAffinGroupInfoLarger::operator()(const Brakvel::Ref<QorAffinGroupInfo>& a,
                                         const Brakvel::Ref<QorAffinGroupInfo>& b) const
{
   const int sizeA = a->GetSize();
   const int sizeB = b->GetSize();
   if (sizeA != sizeB) {
      return sizeA > sizeB;
   }
   return a->GetId() < b->GetId();
}

// ------------------------------------------------------------------ set

QorAffinSetInfo::QorAffinSetInfo(const QorAffinGroupSet& groups) : _agroups(groups)
{
   for (const Brakvel::Ref<QorAffinGroupInfo>& group : _agroups) {
      for (QorRebalVm* vm : group->_vmSet) {
         AddVm(vm);
      }
   }
}

QorAffinSetInfo::QorAffinSetInfo(const QorAffinSetInfo& other)
   : Brakvel::Object(), QorAffinGroupInfo(other), _agroups(other._agroups)
{
}

QorAffinSetInfo::~QorAffinSetInfo() = default;

QorId QorAffinSetInfo::GetHostId() const
{
   QorId host = QOR_INVALID_ID;
   bool first = true;
   for (const Brakvel::Ref<QorAffinGroupInfo>& group : _agroups) {
      const QorId groupHost = group->GetHostId();
      if (first) {
         host = groupHost;
         first = false;
      } else if (groupHost != host) {
         return QOR_INVALID_ID;
      }
   }
   return host;
}

void QorAffinSetInfo::RemoveAffinGroup(const Brakvel::Ref<QorAffinGroupInfo>& group)
{
   // Keep the group alive while its members leave.
   const Brakvel::Ref<QorAffinGroupInfo> held = group;
   std::vector<QorRebalVm*> members(held->_vmSet.begin(), held->_vmSet.end());
   for (size_t i = 0; i < members.size(); ++i) {
      RemoveVm(members[i], i + 1 == members.size());
   }
   for (auto it = _agroups.begin(); it != _agroups.end(); ++it) {
      if (it->GetPtr() == held.GetPtr()) {
         _agroups.erase(it);
         break;
      }
   }
}

bool QorAffinSetInfo::FilterAffinGroups(QorId hostId)
{
   bool removedFrozenNonSpare = false;
   std::vector<Brakvel::Ref<QorAffinGroupInfo>> toRemove;
   for (const Brakvel::Ref<QorAffinGroupInfo>& group : _agroups) {
      if (group->IsPoweringOn() || group->IsInZabrix() || group->IsFrozen() || group->GetHostId() == hostId) {
         toRemove.push_back(group);
      }
   }
   for (const Brakvel::Ref<QorAffinGroupInfo>& group : toRemove) {
      if (group->IsFrozen() && !group->IsSpare()) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "Filtered a non-spare AffinityGroup %1 from hostId %2",
                 group->GetName(), hostId);
         removedFrozenNonSpare = true;
      }
      RemoveAffinGroup(group);
   }
   return removedFrozenNonSpare;
}
