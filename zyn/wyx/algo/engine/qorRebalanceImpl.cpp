// The rebalance algorithm object: its construction over a configuration
// (cluster totals, working hosts and VMs set up, the run's constants),
// the entitlement set-up, the goodness and ratio bookkeeping, capacities,
// affinity groups, and the copy that clones and adoption by assignment use.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/exception.h"
#include "featureStateSwitch/featureState.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace {

// Taking the array by reference fixes its length in the type, so a plain pointer or an array of
// another size does not compile and std::end is always right.
void ZeroInts(int (&values)[QOR_RESOURCE_NUM])
{
   std::fill(std::begin(values), std::end(values), 0);
}

} // namespace

// ------------------------------------------------------------ construction

QorRebalanceAlgorithm::QorRebalanceAlgorithm()
   : QorSnapshot(), _avgZabrixTime(0.0f), _zabrixCpuCost(0), _numRealVms(0), _zabrixMemCost(0), _minGoodness(0.0f),
     _relaxCostBenefitFilter(false), _maxMovesPerHost(0), _handlingSevereImbalance(false), _mayPowerOnHost(false),
     _unlimitedMoves(false), _needMandatoryMoves(0), _skipPowerProposals(false), _freezeMinUpdates(false),
     _checkRealMin(false), _useRawCapacityLoadBal(false), _recursionEnabled(false), _clusterCpuMhz(0),
     _clusterMemMB(0), _clusterNetMbps(0), _checkPairwiseImbalance(false)
{
   // This constructor sets up no hosts or VMs and creates no histogram lock. Clone() uses it for
   // an empty object that operator= then fills from the source.
   ZeroInts(_activeCap);
   ZeroInts(_histDemandOn);
   ZeroInts(_histDemandSr);
   ZeroInts(_clusterWorstLoad);
   std::fill(std::begin(_clusterStableTime), std::end(_clusterStableTime), 0.0f);
}

// The host and VM maps must already be filled when the body starts, since it only walks them.
// Hosts come before VMs because the VM set-up reads the largest MHz, total CPU capacity and core
// count gathered from the hosts. The minimum goodness and the move budget come after both, as they
// need the number of running VMs and the average migration time.
QorRebalanceAlgorithm::QorRebalanceAlgorithm(QorResourceModule* module, QorDomainConfig* config,
                                             QorDomainStats* stats)
   : QorSnapshot(module, config, stats), _avgZabrixTime(0.0f), _zabrixCpuCost(0), _numRealVms(0), _zabrixMemCost(0),
     _minGoodness(0.0f), _relaxCostBenefitFilter(false), _maxMovesPerHost(0), _handlingSevereImbalance(false),
     _mayPowerOnHost(false), _unlimitedMoves(false), _needMandatoryMoves(-1), _skipPowerProposals(false),
     _freezeMinUpdates(false), _checkRealMin(false), _useRawCapacityLoadBal(false), _recursionEnabled(true),
     _clusterCpuMhz(0), _clusterMemMB(0), _clusterNetMbps(0), _checkPairwiseImbalance(false)
{
   ZeroInts(_activeCap);
   ZeroInts(_histDemandOn);
   ZeroInts(_histDemandSr);
   ZeroInts(_clusterWorstLoad);
   std::fill(std::begin(_clusterStableTime), std::end(_clusterStableTime), 0.0f);
   // Only this constructor creates the lock. An object made by the default constructor gets it
   // from its source in operator=.
   _lbFaultsHistogramLock = Brakvel::System::GetSystemFactory()->CreateRWLock();
   const QorOptions& options = Options();
   _wyxClusterData.InitConstraintThresholds(options);

   // Hosts: cluster totals, measured capacities, constraint counters.
   int64_t zabrixCpuSum = 0;
   bool anyHostWithoutStats = false;
   for (const auto& entry : _resourceProviders) {
      QorRebalHost* host = static_cast<QorRebalHost*>(entry.second.GetPtr());
      const QorHost& modelHost = *host->_snapshotHost;
      const ZynQorHostState state = modelHost.GetHostState();
      // A host that is not connected adds nothing to the capacities, the constraint counters or
      // the statistics check, but it still gets a move counter and counts in the CPU cost average
      // below.
      if (state != QOR_HOST_NOT_CONNECTED) {
         _wyxClusterData.AddHost(modelHost);
         for (const QorResource r : _rscVec) {
            _totalCap[r] += modelHost._capacity._total[r];
            // The total capacity takes in every connected host, while the active capacity takes in
            // only those that are working or leaving standby. The sum is made in 64 bits so that
            // it saturates instead of wrapping.
            if (state == QOR_HOST_OK || state == QOR_HOST_EXIT_STANDBY) {
               _activeCap[r] = QorSaturate<int>(static_cast<int64_t>(_activeCap[r]) + modelHost._capacity._total[r]);
            }
         }
         // One connected host without usable statistics is enough to make
         // measured capacities incomparable: its measured capacity would be
         // 0 and it would look empty. Use raw capacities for every host then.
         if (!host->SetupRealHost(*this)) {
            anyHostWithoutStats = true;
         }
         host->_wyxConstraintsMgr.Init(&modelHost, options, _vmsPerHost);
      }
      _hostMoves[entry.first] = MoveCount();
      zabrixCpuSum += static_cast<int64_t>(modelHost._cpuMhz * 0.3);
   }
   // This has to be settled before any goodness metric or ratio is computed, since they all pass
   // the flag on when they read a host's normalized entitlement.
   _useRawCapacityLoadBal = anyHostWithoutStats;
   const int64_t numHosts = static_cast<int64_t>(_resourceProviders.size());
   // The cost is the mean over all hosts of 30% of their per-core MHz, plus 1 so that it is never
   // 0 for non-negative speeds. Hosts of 2000 and 3000 MHz give (600 + 900) / 2 + 1 = 751. With no
   // hosts it is 1.
   _zabrixCpuCost = QorSaturate<int>((numHosts > 0 ? zabrixCpuSum / numHosts : 0) + 1);

   // VMs: demand from statistics, or a fixed demand for VMs without them.
   std::vector<float> stableTimes[QOR_RESOURCE_NUM];
   double migrationTimeSum = 0.0;
   int migrationTimeCount = 0;
   int64_t memSum = 0;
   const int64_t fakeCpuPct = options.GetIntOption(QOR_OPT_FAKE_VM_ACTIVE_CPU_PCT);
   const int64_t fakeMemPct = options.GetIntOption(QOR_OPT_FAKE_VM_ACTIVE_MEM_PCT);
   for (const auto& entry : _rebalVms) {
      QorRebalVm* vm = entry.second.GetPtr();
      const QorVm& modelVm = *vm->_snapshotVm;
      const ZynQorVmState state = vm->_state;
      switch (state) {
      case QOR_VM_POWERED_ON:
      case QOR_VM_HOT_MIGRATING:
         vm->SetupRealVm(this, _wyxClusterData._maxMhz);
         break;
      // A VM that is powering on is given an assumed demand: a percentage of its configured size,
      // priced at the per-core MHz of its destination host. If that host is unset or not found,
      // the cluster's average MHz per core stands in, and with no cores at all the CPU demand is
      // 0.
      case QOR_VM_POWERING_ON: {
         int64_t mhz = 0;
         const QorId dest = modelVm._destHostId;
         const Brakvel::Ref<QorHost> destHost =
            dest != QOR_INVALID_ID ? _config->FindHostWithId(dest) : Brakvel::Ref<QorHost>();
         if (!destHost.IsNull()) {
            mhz = destHost->_cpuMhz;
         } else if (_wyxClusterData._totalCores > 0) {
            mhz = _wyxClusterData._totalCpuCapacity / _wyxClusterData._totalCores;
         }
         // With a CPU percentage of 25, a VM of 4 vCPUs on 2000 MHz cores gets 25 * 4 * 2000 / 100
         // = 2000 MHz. The percentages are 64-bit, so the products are formed in 64 bits before
         // they are saturated to int.
         vm->SetupFakedVm(*this, QorSaturate<int>(fakeCpuPct * modelVm._numVcpus * mhz / 100),
                          QorSaturate<int>(fakeMemPct * modelVm._memMB / 100));
         break;
      }
      case QOR_VM_SPARE:
         vm->SetupFakedVm(*this, 0, 0);
         break;
      default:
         // An agent VM that is off or suspended is still set up, with zero demand. Other VMs in
         // the remaining states get no demand set-up here.
         if (modelVm._isAgentVm && (state == QOR_VM_POWERED_OFF || state == QOR_VM_SUSPENDED)) {
            vm->SetupFakedVm(*this, 0, 0);
         }
         break;
      }
      if (WyxClusterData::CountsVm(*vm)) {
         _wyxClusterData.AddVm(modelVm);
      }
      // Only these three states count as real VMs. They feed the stable times, the average
      // migration time and the average memory cost, and their number later scales the minimum
      // goodness.
      if (state == QOR_VM_POWERED_ON || state == QOR_VM_HOT_MIGRATING || state == QOR_VM_POWERING_ON) {
         for (const QorResource r : _rscVec) {
            // A VM that is powering on enters with a stable time of 0, which pulls the cluster's
            // percentile down.
            stableTimes[r].push_back(state == QOR_VM_POWERING_ON ? 0.0f : vm->_minDuration[r]);
         }
         // VMs without a positive migration time are left out of both the sum and the count, so
         // they do not drag the average towards 0.
         if (vm->GetMigrationTime() > 0) {
            migrationTimeSum += vm->GetMigrationTime();
            ++migrationTimeCount;
         }
         ++_numRealVms;
         // Zero-shared pages are taken off the memory a move is charged for: 4096 MB current plus
         // 100 MB overhead less 196 MB zero-shared counts as 4000 MB.
         memSum += static_cast<int64_t>(vm->GetCurrentMB()) + vm->GetConsumedOverheadMB() - vm->GetZeroSharedMB();
      }
   }

   // The cluster's stable time: a percentile of the VMs' stable durations,
   // lower for a more aggressive migration rate. A rate outside 1 to 5 read
   // from a dump must not index outside the values.
   const int64_t rate = _config->_zabrixRate;
   // Rate 5 gives percentile 0, the shortest stable time. Rate 3 with a multiplier of 25 gives (5
   // - 3) * 25 = 50, the median.
   const int64_t percentile =
      std::clamp<int64_t>((5 - rate) * options.GetIntOption(QOR_OPT_POWER_PERFORMANCE_PERCENTILE_MULT), 0, 100);
   for (const QorResource r : _rscVec) {
      std::vector<float>& values = stableTimes[r];
      // A resource without samples keeps the 0 set above. The check also protects size() - 1
      // below, which would wrap around on an empty vector.
      if (values.empty()) {
         continue;
      }
      std::sort(values.begin(), values.end());
      // The position is cut down to a whole index: with 6 values and percentile 50 it is 5 * 50 /
      // 100 = 2.5, so the third smallest value is taken. The min guards against rounding past the
      // end.
      const float position = static_cast<float>(values.size() - 1) * static_cast<float>(percentile) / 100.0f;
      const size_t index = std::min(values.size() - 1, static_cast<size_t>(position));
      _clusterStableTime[r] = values[index];
   }

   if (migrationTimeCount > 0) {
      _avgZabrixTime = static_cast<float>(migrationTimeSum / migrationTimeCount);
   }
   if (_numRealVms > 0) {
      _zabrixMemCost = QorSaturate<int>(memSum / _numRealVms);
   }

   // This must follow the VM loop, because it divides by the number of real VMs counted there.
   InitMinGoodness();

   // Move budget per host: the option, or what the poll interval leaves
   // time for when migrations are slow.
   const int maxMoves = options.GetIntOption(QOR_OPT_MAX_MOVES_PER_HOST);
   // A zero or negative option is a fixed limit given by its absolute value, so -8 means 8 moves
   // whatever the poll interval. Only a positive option can be raised below.
   _maxMovesPerHost = maxMoves <= 0 ? QorSaturate<int>(-static_cast<int64_t>(maxMoves)) : maxMoves;
   if (maxMoves > 0 && _numRealVms > 0 && _avgZabrixTime > 0.0f) {
      // Half the average migration time is the divisor, so an average below 2 gives 0 and the
      // adjustment is skipped instead of dividing by zero.
      const int64_t halfTime = static_cast<int64_t>(_avgZabrixTime * 0.5);
      const QorSpi* spi = _module->GetSpi();
      if (halfTime > 0 && spi != nullptr) {
         const uint64_t budget = static_cast<uint64_t>(spi->_pollIntervalSec) / static_cast<uint64_t>(halfTime);
         // The budget can raise the limit but not lower it. With a poll interval of 300 and an
         // average time of 20, the budget is 300 / 10 = 30, which replaces an option of 8 but not
         // one of 40.
         if (budget > static_cast<uint64_t>(_maxMovesPerHost)) {
            _maxMovesPerHost = QorSaturate<int>(budget);
         }
      }
   }

   PopulateRebalHosts();
   SetupVmAffinGroups();
   _checkPairwiseImbalance = options.GetBoolOption(QOR_OPT_CHECK_PAIRWISE_IMBALANCE);
}

QorRebalanceAlgorithm::~QorRebalanceAlgorithm() = default;

const QorOptions& QorRebalanceAlgorithm::Options() const
{
   // Both pointers are dereferenced unchecked, so the module must be set and must have its options
   // before anything that reads an option is called.
   return *_module->GetOptions();
}

// ------------------------------------------------------------ entitlements

void QorRebalanceAlgorithm::EntitlementSetup(bool)
{
   // The steps depend on each other: the entitlements of every kind are computed first, then
   // summed per host, and only then can the metrics and the largest ratios be read from the hosts.
   for (int kind = 0; kind < QorEntitled::NUM_ENTITLED_RSC; ++kind) {
      ComputeEntitlement(static_cast<QorEntitled::RscType>(kind));
   }
   for (const auto& entry : _resourceProviders) {
      QorRebalHost* host = dynamic_cast<QorRebalHost*>(entry.second.GetPtr());
      // Providers that are not hosts have no VM entitlements to sum here and are passed over.
      if (host != nullptr) {
         host->SumVmEntitlements();
      }
   }
   InitGoodnessMetrics();
   InitMaxDcRatio();
   CalculateClusterDemand();
}

void QorRebalanceAlgorithm::ComputeEntitlement(QorEntitled::RscType kind)
{
   // The predicted kinds are computed only while the proactive feature is on. Otherwise their
   // records are not even initialized here.
   if ((kind == QorEntitled::CPU_PREDICTED || kind == QorEntitled::MEM_PREDICTED) &&
       !FeatureState_IsOn(FeatureList.ProactiveWyx)) {
      return;
   }
   CreateEntitlement(kind);
   // Without a root pool there is nothing to divide, so the VM and pool records stay as
   // CreateEntitlement initialized them.
   if (_rootGroup == nullptr) {
      return;
   }
   // The order matters: demands are aggregated over the pool tree, then the root gets its
   // capacity, and last that capacity is divided among the pools and VMs.
   AggregateEntitlement(_rootGroup, kind);
   SetupRootCapacity(kind);
   DivvyEntitlement(_rootGroup, kind);
}

void QorRebalanceAlgorithm::CreateEntitlement(QorEntitled::RscType kind)
{
   for (const auto& entry : _rebalVms) {
      QorRebalVm* vm = entry.second.GetPtr();
      vm->_entitlements.Init(*vm, *_module, kind, _wyxClusterData._maxMhz);
   }
   for (const auto& entry : _rebalGroups) {
      QorRebalGroup* pool = entry.second.GetPtr();
      pool->_entitlements.Init(*pool, *_module, kind);
   }
}

void QorRebalanceAlgorithm::ReinitGoodness()
{
   // Call this when host states or loads have changed. It refreshes the metrics and the threshold
   // but does not call InitMaxDcRatio.
   InitGoodnessMetrics();
   InitMinGoodness();
}

void QorRebalanceAlgorithm::InitGoodnessMetrics()
{
   // The first provider is dereferenced below to tell hosts from datastores, which needs at least
   // one entry.
   if (_resourceProviders.empty()) {
      return;
   }
   // The free-resource ratio reads each working host's normalized
   // entitlement with the capacity it is normalized by, where the other
   // metrics read the values alone. Filled here for hosts only: a storage
   // snapshot fills it from the hosts of each datastore itself.
   const bool hosts = _resourceProviders.begin()->second->AsRebalHost() != nullptr;
   for (const QorResource r : _rscVec) {
      if (_goodnessMetric[r].IsNull()) {
         continue;
      }
      const bool free = hosts && _goodnessMetric[r]->GetGoodnessType() == QOR_GOODNESS_FREE;
      std::vector<float> values;
      values.reserve(_resourceProviders.size());
      std::map<QorId, std::pair<float, int64_t>> freeHosts;
      for (const auto& entry : _resourceProviders) {
         // Only working providers enter the metrics, so a host in maintenance does not look like
         // an empty one and inflate the imbalance.
         if (entry.second->_state == QOR_HOST_OK) {
            values.push_back(entry.second->GetNormEntitled(r, _useRawCapacityLoadBal, 0));
            if (free) {
               freeHosts[entry.first] =
                  std::make_pair(values.back(), entry.second->GetNormCapacity(r, _useRawCapacityLoadBal));
            }
         }
      }
      _goodnessMetric[r]->Init(values);
      if (free) {
         InitFreeResourceRatio(r, freeHosts);
      }
   }
}

// A positive option is an upper limit in thousandths that shrinks as the cluster gets more VMs. A
// zero or negative one is taken by absolute value and used unscaled: -50 always gives 0.05.
void QorRebalanceAlgorithm::InitMinGoodness()
{
   _minGoodness = static_cast<float>(Options().GetIntOption(QOR_OPT_MIN_GOODNESS) / 1000.0);
   if (_minGoodness <= 0.0f) {
      _minGoodness = -_minGoodness;
      return;
   }
   int okHosts = 0;
   for (const auto& entry : _resourceProviders) {
      if (entry.second->_state == QOR_HOST_OK) {
         ++okHosts;
      }
   }
   // Without running VMs or working hosts the scaled value would divide by zero or come out as 0,
   // so the option's own value stands.
   if (_numRealVms <= 0 || okHosts <= 0) {
      return;
   }
   // For 8 working hosts and 100 VMs this is sqrt(4) / 400 = 0.005, which replaces an option value
   // of 0.05.
   float c = static_cast<float>(std::sqrt(okHosts * 0.5) / (4.0 * _numRealVms));
   // A tiny result is lifted to 0.0002 so that the threshold does not vanish in very large
   // clusters: 2 hosts and 10000 VMs would otherwise give 0.000025.
   if (c >= -0.0001f && c <= 0.0001f) {
      c = 0.0002f;
   }
   _minGoodness = std::min(_minGoodness, c);
}

void QorRebalanceAlgorithm::InitMaxDcRatio()
{
   // Unlike the goodness metrics, the maximum is taken over all providers whatever their state,
   // and it is not below 0.
   for (const QorResource r : _rscVec) {
      float largest = 0.0f;
      for (const auto& entry : _resourceProviders) {
         largest = std::max(largest, entry.second->GetNormEntitled(r, _useRawCapacityLoadBal, 0));
      }
      _maxDcRatio[r] = largest;
   }
}

// This keeps the largest ratios current after a move without rescanning the hosts each time. The
// hosts must already carry the move, because the rescan reads their present entitlements.
void QorRebalanceAlgorithm::UpdateMaxDcRatio(const EntitledChange changes[QOR_RESOURCE_NUM])
{
   for (const QorResource r : _rscVec) {
      const EntitledChange& change = changes[r];
      // With a maximum of 0.9, a source going from 0.9 to 0.7 and a destination rising to 0.6,
      // another host at 0.8 may now lead, so only a rescan finds the maximum. If the source was
      // below the maximum, comparing with the destination is enough.
      if (_maxDcRatio[r] <= change.srcBefore && _maxDcRatio[r] > change.srcAfter) {
         // The most loaded host was the source and got lighter: the new
         // maximum may be anywhere.
         InitMaxDcRatio();
      } else {
         _maxDcRatio[r] = std::max(_maxDcRatio[r], change.destAfter);
      }
   }
}

void QorRebalanceAlgorithm::CalculateClusterDemand()
{
   // The demands are added to what the totals already hold. The constructors set them to 0, and
   // this method does not, so a second run on the same object adds every VM again.
   for (const auto& entry : _rebalVms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      for (const QorResource r : _rscVec) {
         _histDemandOn[r] = QorSaturate<int>(static_cast<int64_t>(_histDemandOn[r]) +
                                             vm->GetJovResourceDemand(DEMAND_HISTORY_ON, r));
         _histDemandSr[r] = QorSaturate<int>(static_cast<int64_t>(_histDemandSr[r]) +
                                             vm->GetJovResourceDemand(DEMAND_HISTORY_SR, r));
         _clusterWorstLoad[r] = QorSaturate<int>(static_cast<int64_t>(_clusterWorstLoad[r]) +
                                                 vm->GetJovResourceDemand(DEMAND_HISTORY_CB, r));
      }
   }
}

void QorRebalanceAlgorithm::GetWeights(const float ratios[QOR_RESOURCE_NUM], float weights[QOR_RESOURCE_NUM]) const
{
   WeightsFor(ratios, SecondaryWeight(), weights);
}

float QorRebalanceAlgorithm::SecondaryWeight() const
{
   // The option is a percentage: 50 becomes a weight of 0.5.
   return static_cast<float>(Options().GetIntOption(QOR_OPT_SECONDARY_METRIC_WEIGHT)) / 100.0f;
}

int QorRebalanceAlgorithm::EstimateMigrationTime(const QorMoveProp& prop) const
{
   // A move without a target VM has no estimate, which callers see as -1.
   return prop._target != nullptr ? prop._target->GetMigrationTime() : -1;
}

float QorRebalanceAlgorithm::CheckConstraintViolations(const float[QOR_RESOURCE_NUM]) const
{
   return 0.0f;
}

// ------------------------------------------------------------- capacities

void QorRebalanceAlgorithm::GetActiveCapacity(int capacity[QOR_RESOURCE_NUM]) const
{
   std::copy(std::begin(_activeCap), std::end(_activeCap), capacity);
}

void QorRebalanceAlgorithm::AddResourceProviderCapacity(const QorResourceProvider* provider,
                                                        int capacity[QOR_RESOURCE_NUM]) const
{
   // The capacity is added to the caller's array, which must therefore be filled beforehand.
   // Resources outside the balanced ones are left untouched.
   for (const QorResource r : _rscVec) {
      capacity[r] = QorSaturate<int>(static_cast<int64_t>(capacity[r]) + provider->_capacity[r]);
   }
}

void QorRebalanceAlgorithm::RemoveResourceProviderCapacity(const QorResourceProvider* provider,
                                                           int capacity[QOR_RESOURCE_NUM]) const
{
   // The result is not held at 0: taking away more than the array contains leaves a negative
   // capacity.
   for (const QorResource r : _rscVec) {
      capacity[r] = QorSaturate<int>(static_cast<int64_t>(capacity[r]) - provider->_capacity[r]);
   }
}

// Each resource's maximum is found separately, so the result may match no single host: hosts with
// 10000 MHz and 64000 MB, and 20000 MHz and 32000 MB, give 20000 MHz and 64000 MB. Unknown ids are
// skipped, and an empty set gives zeros.
void QorRebalanceAlgorithm::GetMaxRawCapacity(const QorHostSet& hosts, int capacity[QOR_RESOURCE_NUM]) const
{
   std::fill(capacity, capacity + QOR_RESOURCE_NUM, 0);
   for (const QorId id : hosts) {
      const QorResourceProvider* provider = FindResourceProvider(id);
      if (provider == nullptr) {
         continue;
      }
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         capacity[r] = std::max(capacity[r], provider->_rawCap[r]);
      }
   }
}

float QorRebalanceAlgorithm::GetMeanNormEntitled(QorResource rsc) const
{
   return _goodnessMetric[rsc].IsNull() ? 0.0f : _goodnessMetric[rsc]->GetMean();
}

float QorRebalanceAlgorithm::GetHostNormEntitled(QorId hostId, QorResource rsc) const
{
   const QorResourceProvider* provider = FindResourceProvider(hostId);
   // An unknown host gives 0, the same as a host without load, so callers that must tell them
   // apart have to look the host up themselves.
   return provider == nullptr ? 0.0f : provider->GetNormEntitled(rsc, _useRawCapacityLoadBal, 0);
}

void QorRebalanceAlgorithm::UpdateRealMins()
{
   for (const auto& entry : _resourceProviders) {
      entry.second->UpdateRealMins();
   }
}

void QorRebalanceAlgorithm::ClearMovesAvailableHosts()
{
   // The per-host flags matter only to the pairwise check, so without it both this method and
   // SetMovesAvailableOnAllHosts leave them alone.
   if (!_checkPairwiseImbalance) {
      return;
   }
   for (const auto& entry : _resourceProviders) {
      QorRebalHost* host = dynamic_cast<QorRebalHost*>(entry.second.GetPtr());
      if (host != nullptr) {
         host->_hasValidMoves.store(false);
      }
   }
}

void QorRebalanceAlgorithm::SetMovesAvailableOnAllHosts()
{
   if (!_checkPairwiseImbalance) {
      return;
   }
   for (const auto& entry : _resourceProviders) {
      QorRebalHost* host = dynamic_cast<QorRebalHost*>(entry.second.GetPtr());
      if (host != nullptr) {
         host->_hasValidMoves.store(true);
      }
   }
}

// ---------------------------------------------------------- affinity groups

void QorRebalanceAlgorithm::SetupVmAffinGroups()
{
   // Groups are built per host. If VM 1 names VM 2 and both are on the same host, they share one
   // group, and the loop then skips VM 2 because it has one already. A VM that neither names
   // others nor is named by one on its host keeps a null group, which readers must allow for.
   for (const auto& entry : _rebalVms) {
      QorRebalVm* vm = entry.second.GetPtr();
      if (!vm->_affinGroupInfo.IsNull() || vm->GetAffineVms().empty()) {
         continue;
      }
      Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
      vm->SetAffinGroupInfo(group);
      group->AddVm(vm);
      const QorId hostId = vm->GetHostId();
      for (const QorId affineId : vm->GetAffineVms()) {
         QorRebalVm* affine = FindRebalVm(affineId);
         // Affine VMs on other hosts stay out of the group, as do ids with no working VM and a VM
         // that names itself.
         if (affine != nullptr && affine != vm && affine->GetHostId() == hostId) {
            // A VM already in another group moves to this one: every VM
            // belongs to exactly one group.
            if (!affine->_affinGroupInfo.IsNull() && affine->_affinGroupInfo != group) {
               affine->_affinGroupInfo->RemoveVm(affine, true);
            }
            affine->SetAffinGroupInfo(group);
            group->AddVm(affine);
         }
      }
   }
}

Brakvel::Ref<QorAffinSetInfo> QorRebalanceAlgorithm::CloneAffinSetInfo(const QorAffinSetInfo& set) const
{
   QorAffinGroupSet groups;
   // The set is rebuilt from VM ids looked up in this object, so the result refers to this
   // object's groups even when the given set came from another copy. Ids without a VM or a group
   // are dropped.
   for (const QorId id : set.GetIdSet()) {
      const QorRebalVm* vm = FindRebalVm(id);
      if (vm != nullptr && !vm->_affinGroupInfo.IsNull()) {
         groups.insert(vm->_affinGroupInfo);
      }
   }
   return Brakvel::MakeRef<QorAffinSetInfo>(groups);
}

// ------------------------------------------------------- demand arithmetic

int QorRebalanceAlgorithm::GetNzActiveMB(int curMB, int zeroSharedMB, int swapPlusZippedMB, int activeMB,
                                         int maxMBPossible)
{
   // In effect the non-zero memory is held between activeMB - zeroSharedMB (at least 0) and
   // activeMB. With 500 active and 200 zero-shared, non-zero memory of 800 gives 500, 400 gives
   // 400 and 100 gives 300. The possible maximum then caps the result.
   const int64_t nonZero = static_cast<int64_t>(curMB) + swapPlusZippedMB - zeroSharedMB;
   int64_t active = std::max<int64_t>(0, static_cast<int64_t>(activeMB) - zeroSharedMB);
   if (nonZero >= active) {
      active = std::min<int64_t>(activeMB, nonZero);
   }
   return QorSaturate<int>(std::min<int64_t>(maxMBPossible, active));
}

int QorRebalanceAlgorithm::AdjustActiveMhz(int active, int numVcpus, int curMhz, int maxMhz, int threshold)
{
   // The product is made in 64 bits, since MHz times vCPUs could overflow an int.
   const int64_t max64 = static_cast<int64_t>(maxMhz) * numVcpus;
   const int max = QorSaturate<int>(max64);
   // A VM whose host has no known per-core MHz (or that has no vCPUs) has no
   // percentage to compare.
   const int64_t denominator = static_cast<int64_t>(numVcpus) * curMhz;
   // A VM using nearly all its current host offers may want more, so it is rated at the maximum.
   // With 2 vCPUs at 1000 MHz, 1900 active is 95%; at a threshold of 90 and a maximum of 3000 MHz
   // it counts as 6000. The division drops fractions, so 89.9% does not reach 90. A threshold of
   // 125 switches this test off.
   if (threshold != 125 && denominator > 0 && 100 * static_cast<int64_t>(active) / denominator >= threshold) {
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "AdjustActiveMhz: got active (%1) at high percent of current host, adjusting to max (%2)", active, max);
      return max;
   }
   if (active <= max) {
      return active;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "AdjustActiveMhz: got active (%1) > max (%2); adjusting", active, max);
   return max;
}

// ----------------------------------------------------------------- copying

Brakvel::Ref<QorRebalanceAlgorithm> QorRebalanceAlgorithm::Clone() const
{
   // The new object is held by a reference before the assignment, so it is released if copying
   // throws.
   Brakvel::Ref<QorRebalanceAlgorithm> copy(new QorRebalanceAlgorithm());
   *copy = *this;
   return copy;
}

QorRebalanceAlgorithm& QorRebalanceAlgorithm::operator=(const QorRebalanceAlgorithm& other)
{
   // Self-assignment has to stop here: the VM and host maps are cleared below before they are
   // refilled from the source, so an object assigned to itself would lose both.
   if (this == &other) {
      return *this;
   }
   _module = other._module;
   _config = other._config;
   _dstats = other._dstats;
   _rscVec = other._rscVec;
   _wyxClusterData = other._wyxClusterData;
   // The pools are shared: their records were divided before any copy and
   // do not change afterwards.
   _rebalGroups = other._rebalGroups;
   // The root pointer can be taken over as it is because the pools it points into are shared, not
   // cloned.
   _rootGroup = other._rootGroup;
   _hostMoves = other._hostMoves;
   _avgZabrixTime = other._avgZabrixTime;
   _zabrixCpuCost = other._zabrixCpuCost;
   _zabrixMemCost = other._zabrixMemCost;
   _numRealVms = other._numRealVms;
   _minGoodness = other._minGoodness;
   _relaxCostBenefitFilter = other._relaxCostBenefitFilter;
   // Atomic flags cannot be assigned from one another, so each value is loaded and stored.
   _MGfiltering.store(other._MGfiltering.load());
   _CBfiltering.store(other._CBfiltering.load());
   _handlingSevereImbalance = other._handlingSevereImbalance;
   _maxMovesPerHost = other._maxMovesPerHost;
   _faults = other._faults;
   _lbFaultsHistogram = other._lbFaultsHistogram;
   _lbFaultsHistogramLock = other._lbFaultsHistogramLock;
   std::copy(std::begin(other._maxDcRatio), std::end(other._maxDcRatio), std::begin(_maxDcRatio));
   std::copy(std::begin(other._totalCap), std::end(other._totalCap), std::begin(_totalCap));
   std::copy(std::begin(other._activeCap), std::end(other._activeCap), std::begin(_activeCap));
   std::copy(std::begin(other._histDemandOn), std::end(other._histDemandOn), std::begin(_histDemandOn));
   std::copy(std::begin(other._histDemandSr), std::end(other._histDemandSr), std::begin(_histDemandSr));
   std::copy(std::begin(other._clusterWorstLoad), std::end(other._clusterWorstLoad), std::begin(_clusterWorstLoad));
   std::copy(std::begin(other._clusterStableTime), std::end(other._clusterStableTime),
             std::begin(_clusterStableTime));

   // All metrics are dropped first, so that a resource the source does not balance keeps no metric
   // from this object's earlier state.
   for (Brakvel::Ref<QorGoodnessMetric>& metric : _goodnessMetric) {
      metric = nullptr;
   }
   for (const QorResource r : _rscVec) {
      const Brakvel::Ref<QorGoodnessMetric>& source = other._goodnessMetric[r];
      if (!source.IsNull()) {
         // A new metric of the same type receives the values, so later updates on the copy do not
         // reach the source's metric.
         _goodnessMetric[r] = QorGetGoodnessMetric(source->GetGoodnessType());
         _goodnessMetric[r]->Copy(*source);
      }
   }

   // Working VMs: copies that belong to this object, each affinity group
   // copied once and its members pointed at the copies.
   _rebalVms.clear();
   std::map<const QorAffinGroupInfo*, Brakvel::Ref<QorAffinGroupInfo>> groupCopies;
   for (const auto& entry : other._rebalVms) {
      Brakvel::Ref<QorRebalVm> copy = entry.second->Clone();
      // Only a VM that was attached to an algorithm object is attached to this one. A null link
      // stays null.
      if (copy->_qorSnapshot != nullptr) {
         copy->_qorSnapshot = this;
      }
      const QorAffinGroupInfo* group = entry.second->_affinGroupInfo.GetPtr();
      if (group != nullptr) {
         // The map is keyed by the source's group. The first member met creates the copy and later
         // members find it, so VMs that shared a group still share one.
         Brakvel::Ref<QorAffinGroupInfo>& groupCopy = groupCopies[group];
         if (groupCopy.IsNull()) {
            groupCopy = Brakvel::MakeRef<QorAffinGroupInfo>(*group);
         }
         copy->SetAffinGroupInfo(groupCopy);
      }
      _rebalVms[entry.first] = copy;
   }
   // This waits until all VMs are copied, because a group's members are looked up in this object
   // and some may come late in the map.
   for (auto& entry : groupCopies) {
      entry.second->RedirectPointers(*this);
   }

   // Working hosts: copies holding this object's VMs.
   _resourceProviders.clear();
   // The hosts come after the VMs because RebuildConsumerMap is handed this object to find the
   // copied VMs in.
   for (const auto& entry : other._resourceProviders) {
      Brakvel::Ref<QorResourceProvider> copy = entry.second->Clone();
      copy->_qorSnapshot = this;
      copy->RebuildConsumerMap(*this);
      _resourceProviders[entry.first] = copy;
   }

   QorRecList copies;
   CloneGraph(other._recList.List(), copies);
   _recList = copies;

   _needMandatoryMoves = other._needMandatoryMoves;
   _skipPowerProposals = other._skipPowerProposals;
   _unlimitedMoves = other._unlimitedMoves;
   _mayPowerOnHost = other._mayPowerOnHost;
   _checkRealMin = other._checkRealMin;
   _freezeMinUpdates = other._freezeMinUpdates;
   _useRawCapacityLoadBal = other._useRawCapacityLoadBal;
   _recursionEnabled = other._recursionEnabled;
   // A clone made within a make-room search counts its tries in the same
   // search.
   _makeRoomWork = other._makeRoomWork;
   _makeRoomTries = other._makeRoomTries;
   _makeRoomDeepTries = other._makeRoomDeepTries;
   _makeRoomMemo = other._makeRoomMemo;
   _makeRoomSkipped = other._makeRoomSkipped;
   _checkPairwiseImbalance = other._checkPairwiseImbalance;
   _incrementalMoveSearch = other._incrementalMoveSearch;
   // The VMs' predictions read this flag through their own algorithm
   // object, so it travels with them.
   _isPredictedEntEnabled = other._isPredictedEntEnabled;
   return *this;
}
