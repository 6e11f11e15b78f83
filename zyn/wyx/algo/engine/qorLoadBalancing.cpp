// Load balancing: one run that turns the algorithm object into recommended
// live migrations. Pending recommendations are settled first, mandatory
// moves fix rule and host violations, then passes follow, each adding the
// single best move of the cluster until it is balanced, the move budget is
// used or no move is worth making. The best-move search runs in parallel
// over groups of VMs; when moves were held back by the filters while the
// cluster is severely imbalanced, a clone retries with relaxed filters.

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "common/zynWorkItems.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/object.h"
#include "kox/faults.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

const QorRecList& QorPendingRecs(const QorModule* module, const QorDomainConfig& config)
{
   const QorSpi* spi = module != nullptr ? module->GetSpi() : nullptr;
   if (spi != nullptr && !spi->_domainConfig.IsNull()) {
      return spi->_domainConfig->_pendingActions;
   }
   return config._pendingActions;
}

const QorRecList& QorRebalanceAlgorithm::GetPendingRecs() const
{
   return QorPendingRecs(_module, *_config);
}

namespace {

// Reasons of moves that must be made whatever the balance.
bool IsMandatoryReason(QorReasonCode reason)
{
   switch (reason) {
   case reservationCpu:
   case reservationMem:
   case hostMaint:
   case enterStandby:
   case antiAffin:
   case jointAffin:
   case powerOnVm:
   case vmHostHardAffinity:
   case vmHostSoftAffinity:
   case datastoreSpaceOutage:
   case virtualDiskJointAffin:
   case virtualDiskAntiAffin:
   case vmDiskAntiAffin:
   case networkBandwidthReservation:
   case hostInDegradation:
   case hostExitDegradation:
   case maxVmsConstraint:
   case ftConstraints:
      return true;
   default:
      return false;
   }
}

// Sets the host's flag of valid moves. Stored only when it changes: every
// thread of the search reads the host's other members all the time.
void MarkValidMoves(QorResourceProvider* provider)
{
   QorRebalHost* host = provider != nullptr ? provider->AsRebalHost() : nullptr;
   if (host != nullptr && !host->_hasValidMoves.load(std::memory_order_relaxed)) {
      host->_hasValidMoves.store(true);
   }
}

int MoveCountOf(const HostMovesMap& moves, QorId hostId)
{
   const auto found = moves.find(hostId);
   return found == moves.end() ? 0 : found->second._src + found->second._dst;
}

} // namespace

namespace {

class ReadLocked {
public:
   explicit ReadLocked(Brakvel::System::RWLock* lock) : _lock(lock)
   {
      if (_lock != nullptr) {
         _lock->ReadLock();
      }
   }
   ~ReadLocked()
   {
      if (_lock != nullptr) {
         _lock->ReadUnlock();
      }
   }
   ReadLocked(const ReadLocked&) = delete;
   ReadLocked& operator=(const ReadLocked&) = delete;

private:
   Brakvel::System::RWLock* _lock;
};

class WriteLocked {
public:
   explicit WriteLocked(Brakvel::System::RWLock* lock) : _lock(lock)
   {
      if (_lock != nullptr) {
         _lock->WriteLock();
      }
   }
   ~WriteLocked()
   {
      if (_lock != nullptr) {
         _lock->WriteUnlock();
      }
   }
   WriteLocked(const WriteLocked&) = delete;
   WriteLocked& operator=(const WriteLocked&) = delete;

private:
   Brakvel::System::RWLock* _lock;
};

// Adds `count` to the key's counter when the key exists; false otherwise.
bool AddToExistingKey(const QorRebalanceAlgorithm& algo, const std::string& key, int count)
{
   ReadLocked locked(algo._lbFaultsHistogramLock.GetPtr());
   const auto found = algo._lbFaultsHistogram.find(key);
   if (found == algo._lbFaultsHistogram.end()) {
      return false;
   }
   found->second._value.fetch_add(count);
   return true;
}

// While a thread searches for the best move, its counts are kept aside and
// added to the histogram when its part of the search ends: one locked update
// per key and work item instead of one per refused candidate, which the
// search's threads would otherwise contend for.
class QorLBFaultsBatch {
public:
   explicit QorLBFaultsBatch(const QorRebalanceAlgorithm& algo) : _algo(algo), _outer(_current)
   {
      _current = this;
   }
   ~QorLBFaultsBatch()
   {
      _current = _outer;
      for (const auto& entry : _named) {
         _counts[entry.first] += entry.second;
      }
      for (const auto& entry : _counts) {
         if (!AddToExistingKey(_algo, entry.first, entry.second)) {
            _algo.CreateLBFaultsHistogramKey(entry.first);
            AddToExistingKey(_algo, entry.first, entry.second);
         }
      }
   }
   QorLBFaultsBatch(const QorLBFaultsBatch&) = delete;
   QorLBFaultsBatch& operator=(const QorLBFaultsBatch&) = delete;

   // The batch of the calling thread for that algorithm object, if any.
   static QorLBFaultsBatch* For(const QorRebalanceAlgorithm& algo)
   {
      return _current != nullptr && &_current->_algo == &algo ? _current : nullptr;
   }
   void Add(const std::string& key) { ++_counts[key]; }
   // A key whose text lives as long as the program (a literal or a fault
   // type's name): counted by its address, so that a refused candidate
   // makes no string. A work item meets only a handful of keys.
   void Add(const char* key, int count = 1)
   {
      for (auto& entry : _named) {
         if (entry.first == key) {
            entry.second += count;
            return;
         }
      }
      _named.emplace_back(key, count);
   }

private:
   const QorRebalanceAlgorithm& _algo;
   QorLBFaultsBatch* const _outer;
   std::map<std::string, int> _counts;
   std::vector<std::pair<const char*, int>> _named;
   static thread_local QorLBFaultsBatch* _current;
};

thread_local QorLBFaultsBatch* QorLBFaultsBatch::_current = nullptr;

} // namespace

// ------------------------------------------------------------ one run

bool QorRebalanceAlgorithm::GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby)
{
   return GetNewPlacement(mayPowerOnHost, unlimitedMoves, mapEnterStandby, std::set<QorId>());
}

bool QorRebalanceAlgorithm::GetNewPlacement(bool mayPowerOnHost, bool unlimitedMoves, bool mapEnterStandby,
                                            const std::set<QorId>& ruleVioVms)
{
   const bool savedMayPowerOnHost = _mayPowerOnHost;
   const bool savedUnlimitedMoves = _unlimitedMoves;
   _mayPowerOnHost = mayPowerOnHost;
   _unlimitedMoves = unlimitedMoves;

   bool settledOnClone = false;
   bool bailOut = false;
   if (HasNonInitPlacePending()) {
      // The server's pending moves come first: a clone with every real VM
      // frozen tries to fix the rules around them.
      Brakvel::Ref<QorRebalanceAlgorithm> clone = Clone();
      clone->FreezeAllRealVms(true);
      if (clone->GetMandatoryMoves(true, mapEnterStandby, ruleVioVms)) {
         clone->FreezeAllRealVms(false);
         *this = *clone;
         settledOnClone = true;
      } else {
         clone = nullptr;
         ApplyPendingActions();
         bailOut = true;
      }
   }
   if (!settledOnClone) {
      GetMandatoryMoves(false, mapEnterStandby, ruleVioVms);
      if (bailOut && !Options().GetBoolOption(QOR_OPT_JUX_JOV_CALL)) {
         _skipPowerProposals = true;
         return false;
      }
   }

   bool budgetHit = PerformLoadBalancing();
   if (!budgetHit && !unlimitedMoves && (_MGfiltering.load() || _CBfiltering.load())) {
      HandleSevereImbalance(budgetHit);
   }

   int stars = 0;
   int threshold = 0;
   const bool imbalanced = ClusterImbalanced(stars, threshold, false);
   const bool severe = ClusterImbalanced(stars, threshold, true);
   const int logFaults = Options().GetIntOption(QOR_OPT_LOG_WYX_LB_FAULTS);
   if ((severe && logFaults >= 1) || (imbalanced && logFaults >= 2)) {
      LogLBFaultsHistogram();
   }
   if (imbalanced) {
      QOR_LOG(qorLogVar, QorLevel::warning, "[GetNewPlacement] At end, cluster is %1",
              severe ? "severely imbalanced" : "imbalanced");
   }

   _mayPowerOnHost = savedMayPowerOnHost;
   _unlimitedMoves = savedUnlimitedMoves;
   return budgetHit;
}

bool QorRebalanceAlgorithm::PerformLoadBalancing()
{
   if (GotEnoughMoves()) {
      return true;
   }
   bool budgetHit = false;
   const bool stopped = ComputeGoodMoves(true, budgetHit);
   if (stopped || GotEnoughMoves()) {
      return budgetHit || GotEnoughMoves();
   }
   ComputeGoodMoves(false, budgetHit);
   return budgetHit;
}

bool QorRebalanceAlgorithm::ComputeGoodMoves(bool automatic, bool& budgetHit)
{
   const bool fixSevereOnly =
      _handlingSevereImbalance && Options().GetBoolOption(QOR_OPT_FIX_SEVERE_IMBALANCE_ONLY);
   SetMovesAvailableOnAllHosts();
   const int maxPasses = Options().GetIntOption(QOR_OPT_MAX_LB_PASSES);
   int passCount = 0;
   // What one pass finds about candidates that the next move leaves alone
   // serves the next pass.
   QorMoveSearchMemo memo;
   QorMoveSearchMemo* const reuse = _incrementalMoveSearch ? &memo : nullptr;
   for (;;) {
      if (passCount >= maxPasses) {
         QOR_LOG(qorLogVar, QorLevel::info, "[QorRebalanceAlgorithm::ComputeGoodMoves] passCount = maxPasses = %1",
                 passCount);
         return false;
      }
      int stars = 0;
      int threshold = 0;
      bool imbalanced = false;
      if (!ShouldPerformLoadBalancing(fixSevereOnly, stars, threshold, imbalanced)) {
         return false;
      }
      ClearMovesAvailableHosts();
      QorMoveProp best;
      GetBestMove(automatic, best, reuse);
      if (!best.IsValid()) {
         return false;
      }
      QorResourceConsumerInfo* consumer = best._target;
      if (consumer->IsInZabrix() || consumer->IsPoweringOn() || consumer->IsFrozen()) {
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (GotEnoughMoves(best)) {
         budgetHit = true;
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (HasCyclicDependency(best)) {
         UpdateLBFaultsHistogram(std::string("HasCyclicDependency"));
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (ConflictsWithPendingActions(best)) {
         UpdateLBFaultsHistogram(std::string("ConflictsWithPendingActions"));
         best.Print(*this, "Balance", "algo", false);
         return true;
      }
      if (!imbalanced) {
         // Balancing for an over-utilized host only: the move must not
         // overcommit its destination.
         const QorResourceProvider* src = FindResourceProvider(consumer->GetHostId());
         for (const QorResource r : _rscVec) {
            if (GetBeforeAfterEntitled(src, best._dest, consumer, r).destAfter > 1.0f) {
               return false;
            }
         }
      }
      best._rating = stars;
      best.Print(*this, "Balance", "algo", true);
      if (reuse != nullptr) {
         reuse->NoteMove(best);
      }
      AddRecommendation(best);
      ++passCount;
   }
}

bool QorRebalanceAlgorithm::ShouldPerformLoadBalancing(bool fixSevereImbalanceOnly, int& stars, int& threshold,
                                                       bool& imbalanced) const
{
   imbalanced = ClusterImbalanced(stars, threshold, fixSevereImbalanceOnly);
   if (stars == 0 || threshold == 5) {
      return false;
   }
   return imbalanced || IsAnyHostOverutilized(threshold, fixSevereImbalanceOnly);
}

bool QorRebalanceAlgorithm::IsAnyHostOverutilized(int threshold, bool fixSevereImbalanceOnly) const
{
   const float raw = GetRawThreshold(fixSevereImbalanceOnly ? threshold : threshold - 1);
   for (const QorResource r : _rscVec) {
      if (_maxDcRatio[r] > 1.0f) {
         return true;
      }
      if (!_checkPairwiseImbalance) {
         continue;
      }
      float smallest = 1.0f;
      float largest = 0.0f;
      for (const auto& entry : _resourceProviders) {
         const QorRebalHost* host = entry.second->AsRebalHost();
         if (host == nullptr || !host->_hasValidMoves.load()) {
            continue;
         }
         const float load = host->GetNormEntitled(r, _useRawCapacityLoadBal, 0);
         smallest = std::min(smallest, load);
         largest = std::max(largest, load);
      }
      if (largest - smallest >= raw) {
         return true;
      }
   }
   return false;
}

bool QorRebalanceAlgorithm::IsSrcMoreLoaded(const QorResourceProvider* src, const QorResourceProvider* dst) const
{
   if (src->GetNormEntitled(QOR_RESOURCE_CPU, _useRawCapacityLoadBal, 0) >
       dst->GetNormEntitled(QOR_RESOURCE_CPU, _useRawCapacityLoadBal, 0)) {
      return true;
   }
   return src->GetNormEntitled(QOR_RESOURCE_MEM, _useRawCapacityLoadBal, 0) >
          dst->GetNormEntitled(QOR_RESOURCE_MEM, _useRawCapacityLoadBal, 0);
}

// ------------------------------------------------------------ move budget

bool QorRebalanceAlgorithm::GotEnoughMoves() const
{
   if (_unlimitedMoves || _maxMovesPerHost == 0) {
      return false;
   }
   // Half the per-host budget over all hosts, in 64 bits so that a large
   // per-host budget cannot wrap.
   const uint64_t perHost = static_cast<uint32_t>(_maxMovesPerHost);
   const uint64_t budget = perHost * static_cast<uint64_t>(_resourceProviders.size()) / 2;
   return _hostMoves._totalMoves >= 0 && static_cast<uint64_t>(_hostMoves._totalMoves) >= budget;
}

bool QorRebalanceAlgorithm::GotEnoughMoves(const QorMoveProp& prop) const
{
   if (GotEnoughMoves()) {
      return true;
   }
   if (_unlimitedMoves || _maxMovesPerHost == 0 || !prop.IsValid()) {
      return false;
   }
   return MoveCountOf(_hostMoves, prop._target->GetHostId()) >= _maxMovesPerHost ||
          MoveCountOf(_hostMoves, prop._dest->GetId()) >= _maxMovesPerHost;
}

// ------------------------------------------------------ best-move search

void QorRebalanceAlgorithm::GetBestMove(bool automatic, QorMoveProp& best)
{
   GetBestMove(automatic, best, nullptr);
}

void QorRebalanceAlgorithm::GetBestMove(bool automatic, QorMoveProp& best, QorMoveSearchMemo* memo)
{
   // The VM list walked once: the memo compares it with the last pass's,
   // and the groups are cut from it.
   std::vector<std::pair<QorId, QorRebalVm*>> vmList;
   vmList.reserve(_rebalVms.size());
   for (const auto& entry : _rebalVms) {
      vmList.emplace_back(entry.first, entry.second.GetPtr());
   }
   if (memo != nullptr) {
      memo->BeginPass(*this, vmList);
   }
   const QorOptions& options = Options();
   const uint64_t numVms = _rebalVms.size();
   const uint64_t numHosts = _resourceProviders.size();
   const uint64_t pairs = numVms * (numHosts > 0 ? numHosts - 1 : 0);
   const uint64_t perItem = static_cast<uint64_t>(std::max(1, options.GetIntOption(QOR_OPT_CALC_PER_THREAD)));
   const uint64_t maxItems = static_cast<uint64_t>(std::max(1, options.GetIntOption(QOR_OPT_MAX_WYX_ALGO_THREADS)));
   const uint64_t items = std::min(std::min((pairs + perItem - 1) / perItem, maxItems), numVms);
   const size_t numGroups = static_cast<size_t>(std::max<uint64_t>(1, items));

   // Consecutive groups in ascending VM id: the first numVms mod numGroups
   // groups take one VM more.
   std::vector<std::vector<QorRebalVm*>> groups(numGroups);
   {
      const size_t base = static_cast<size_t>(numVms / numGroups);
      const size_t larger = static_cast<size_t>(numVms % numGroups);
      auto vm = vmList.begin();
      for (size_t g = 0; g < numGroups; ++g) {
         const size_t size = base + (g < larger ? 1 : 0);
         groups[g].reserve(size);
         for (size_t i = 0; i < size; ++i, ++vm) {
            groups[g].push_back(vm->second);
         }
      }
   }

   if (items <= 1) {
      // The search's trace lines are held and written in pieces, as a work
      // item's are, instead of taking the output lock line by line.
      const Brakvel::Service::LogBlockScope logBlock;
      GetBestMoveForVms(automatic, best, groups[0], memo, 0);
      return;
   }

   // One work item per group; each writes only its own proposal and reads
   // the algorithm object, which nothing changes until all have returned.
   std::vector<QorMoveProp> found(numGroups);
   std::vector<Brakvel::Functor<>> work;
   work.reserve(numGroups);
   const QorRebalanceAlgorithm* self = this;
   size_t firstIndex = 0;
   for (size_t g = 0; g < numGroups; ++g) {
      QorMoveProp* result = &found[g];
      const std::vector<QorRebalVm*>* vms = &groups[g];
      work.emplace_back([self, automatic, result, vms, memo, firstIndex] {
         self->GetBestMoveForVms(automatic, *result, *vms, memo, firstIndex);
      });
      firstIndex += groups[g].size();
   }
   ZynUtil_SchedWorkItemsAndWait(work);

   // The groups' results in group order: on equal merit the lower group
   // keeps its move, so the answer is the one a single search would give.
   QorMoveProp merged;
   if (_module->_isNwyxEnabled) {
      for (const QorMoveProp& prop : found) {
         CheckForNetworkBestMove(merged, prop);
      }
   } else {
      merged = found[0];
      for (size_t g = 1; g < numGroups; ++g) {
         const QorMoveProp& prop = found[g];
         if (prop.IsValid() && (!merged.IsValid() || prop._goodness > merged._goodness)) {
            merged = prop;
         }
      }
   }
   best = merged;
}

namespace {

// What the quiet evaluation of a known candidate reads of the pass, found
// once per work item: per balanced resource (in the algorithm's order) its
// metric's sums, and the constants of the weights and ratings. The
// arithmetic below is that of ComputeMoveGoodness, WeighMoveGoodness,
// GetWeights and the standard deviation's ComputeGoodness, step for step in
// the same precision and order, so the values are the same to the bit.
struct QorQuietPass {
   enum MetricKind : uint8_t { NO_METRIC, DEVIATION, OTHER_METRIC };
   int numRsc = 0;
   QorResource rsc[QorCandidateMemo::kKeptResources] = {};
   MetricKind kind[QorCandidateMemo::kKeptResources] = {};
   const QorGoodnessMetric* metric[QorCandidateMemo::kKeptResources] = {};
   const StandardDeviation* deviation[QorCandidateMemo::kKeptResources] = {};
   float maxDcRatio[QorCandidateMemo::kKeptResources] = {};
   bool isSio[QorCandidateMemo::kKeptResources] = {};
   // The usual case: CPU and memory, in either order, both rated by the
   // standard deviation over at least one host. QuietPairTotal rates it.
   bool pair = false;
   int cpuSlot = 0; // which of the two is CPU
   float secondaryWeight = 0.0f;
   float goodnessThreshold = 0.0f; // of rating 1
   float goodnessBound = 0.0f;     // the smaller of it and the minimum goodness
   bool dropCostBenefit = false;
   // Whether a bound of the goodness holds for the metrics and weights of
   // the pass, and the pairs of CPU and memory weights GetWeights can give.
   bool boundable = false;
   float weightChoices[3][2] = {};
   // What MarkMoveFiltered does with a cost-benefit rated -2, -1 and 0 (by
   // rating + 2): whether it lets the move compete, the flag it sets and
   // the histogram key it counts (none when null).
   struct Filter {
      bool accepts = false;
      std::atomic<bool>* flag = nullptr;
      const char* key = nullptr;
   };
   Filter filter[3];
};

// The consumer's side of its candidates in the pass, per balanced resource.
struct QorQuietSource {
   QorId src = QOR_INVALID_ID; // as GetBeforeAfterEntitled gives it
   bool sendsTraffic = false;  // network-aware: the consumer sends traffic
   bool relieves = false;      // network-aware: its move relieves a saturated host
   float srcBefore[QorCandidateMemo::kKeptResources] = {};
   float srcAfter[QorCandidateMemo::kKeptResources] = {};
   float srcRatio[QorCandidateMemo::kKeptResources] = {};
   float sumWithSrc[QorCandidateMemo::kKeptResources] = {};    // the metric's sum with the source's change
   float sqrsumWithSrc[QorCandidateMemo::kKeptResources] = {}; // the same for the sum of squares
};

// The goodness of each resource and the weighted total of one candidate.
struct QorQuietGoodness {
   float goodness[QorCandidateMemo::kKeptResources] = {};
   float weights[QOR_RESOURCE_NUM] = {};
   float total = 0.0f;
};

// The goodness of kept resource k under the standard deviation: the
// deviation before the move less the deviation with the source's change
// and the destination's, from `before` to `after`.
inline float DeviationGoodness(const StandardDeviation& metric, const QorQuietSource& source, int k, float before,
                               float after)
{
   const float dd = after - before;
   const float newSum = source.sumWithSrc[k] + dd;
   const float newSqrsum = source.sqrsumWithSrc[k] + (before + after) * dd;
   return metric._badnessBefore - metric.Deviation(newSum, newSqrsum);
}

void QuietGoodness(const QorQuietPass& pass, const QorQuietSource& source, QorId dst, const float destBefore[],
                   const QorCandidateMemo& cell, QorQuietGoodness& out)
{
   float ratios[QOR_RESOURCE_NUM] = {};
   for (int k = 0; k < pass.numRsc; ++k) {
      const float before = destBefore[k];
      const float after = cell.destAfter[k];
      float g = 0.0f;
      if (pass.kind[k] == QorQuietPass::DEVIATION) {
         const StandardDeviation& metric = *pass.deviation[k];
         if (metric._num >= 1) {
            g = DeviationGoodness(metric, source, k, before, after);
         }
      } else if (pass.kind[k] == QorQuietPass::OTHER_METRIC) {
         EntitledChange change;
         change.srcBefore = source.srcBefore[k];
         change.srcAfter = source.srcAfter[k];
         change.destBefore = before;
         change.destAfter = after;
         change.src = source.src;
         change.dst = dst;
         g = pass.metric[k]->ComputeGoodness(change);
      }
      out.goodness[k] = g;
      const float dstRatio = std::max(before, after);
      ratios[pass.rsc[k]] = std::max(pass.maxDcRatio[k], std::max(dstRatio, source.srcRatio[k]));
   }
   float* weights = out.weights;
   QorRebalanceAlgorithm::WeightsFor(ratios, pass.secondaryWeight, weights);
   // No constraint penalty here.
   float total = 0.0f;
   for (int k = 0; k < pass.numRsc; ++k) {
      total += out.goodness[k] * weights[pass.rsc[k]];
   }
   out.total = total;
}

// QuietGoodness's total for a pass of the usual case, in the same steps and
// precision (so the same value to the bit), without the per-resource
// dispatch.
inline float QuietPairTotal(const QorQuietPass& pass, const QorQuietSource& source, const float destBefore[],
                            const float destAfter[])
{
   float goodness[2];
   float ratio[2];
   for (int k = 0; k < 2; ++k) {
      const float before = destBefore[k];
      const float after = destAfter[k];
      goodness[k] = DeviationGoodness(*pass.deviation[k], source, k, before, after);
      const float dstRatio = std::max(before, after);
      ratio[k] = std::max(pass.maxDcRatio[k], std::max(dstRatio, source.srcRatio[k]));
   }
   float ratios[QOR_RESOURCE_NUM] = {};
   ratios[QOR_RESOURCE_CPU] = ratio[pass.cpuSlot];
   ratios[QOR_RESOURCE_MEM] = ratio[1 - pass.cpuSlot];
   float weights[QOR_RESOURCE_NUM];
   QorRebalanceAlgorithm::WeightsFor(ratios, pass.secondaryWeight, weights);
   float total = 0.0f;
   total += goodness[0] * weights[pass.rsc[0]];
   total += goodness[1] * weights[pass.rsc[1]];
   return total;
}

// The extremes over a row's known candidates (among `destinations`, each
// host's kept values in `keptBefore`): per kept resource the largest and the
// smallest increase of the destination and the smallest increase of the
// sum of squares. False without any such candidate. `check` adds up every
// figure, so it is not finite when one is not.
template <int kCount, typename HostLoadT>
bool RowExtremes(const std::vector<uint32_t>& destinations, const std::vector<HostLoadT>& hosts,
                 const QorCandidateMemo* row, float ddMax[], float ddMin[], float eMin[], float& check)
{
   bool any = false;
   for (const uint32_t i : destinations) {
      const HostLoadT& dst = hosts[i];
      if (dst.host == nullptr || !row[i].kept) {
         continue;
      }
      for (int k = 0; k < kCount; ++k) {
         const float before = dst.keptBefore[k];
         const float after = row[i].destAfter[k];
         const float dd = after - before;
         const float e = (before + after) * dd;
         check += dd + e;
         ddMax[k] = std::max(ddMax[k], dd);
         ddMin[k] = std::min(ddMin[k], dd);
         eMin[k] = std::min(eMin[k], e);
      }
      any = true;
   }
   return any;
}

// RateMoveGoodness with the pass's threshold and bound.
inline int QuietGoodnessRating(const QorQuietPass& pass, float goodness)
{
   if (std::isnan(goodness)) {
      return -2;
   }
   if (goodness < -pass.goodnessBound) {
      return -2;
   }
   if (goodness <= 0.0f) {
      return -1;
   }
   if (goodness <= pass.goodnessBound) {
      return 0;
   }
   if (goodness <= pass.goodnessThreshold) {
      return 1;
   }
   return 2;
}

} // namespace

void QorRebalanceAlgorithm::GetBestMoveForVms(bool automatic, QorMoveProp& best,
                                              const std::vector<QorRebalVm*>& vms, QorMoveSearchMemo* memo,
                                              size_t firstIndex) const
{
   const bool networkAware = _module->_isNwyxEnabled;
   // Nothing changes the hosts during the search: their loads are read once
   // (the comparison is IsSrcMoreLoaded's), and so is what each is.
   struct HostLoad {
      QorId id;
      QorResourceProvider* provider;
      const QorRebalHost* host; // the provider as a working host, or none
      float cpu;
      float mem;
      bool ok;                           // in state ok: the goodness reads its entitlements
      bool full;                         // has reached its balancing VM limit
      bool saturated;                    // network-aware: its network is saturated
      float before[QOR_RESOURCE_NUM];    // normalized entitlement of each balanced resource
      // The same of the kept resources, in their order (quiet search).
      float keptBefore[QorCandidateMemo::kKeptResources];
   };
   std::vector<HostLoad> hosts;
   hosts.reserve(_resourceProviders.size());
   QorLBFaultsBatch faultsBatch(*this);
   for (const auto& entry : _resourceProviders) {
      QorResourceProvider* provider = entry.second.GetPtr();
      const QorRebalHost* host = provider->AsRebalHost();
      hosts.push_back({entry.first, provider, host,
                       provider->GetNormEntitled(QOR_RESOURCE_CPU, _useRawCapacityLoadBal, 0),
                       provider->GetNormEntitled(QOR_RESOURCE_MEM, _useRawCapacityLoadBal, 0),
                       provider->_state == QOR_HOST_OK,
                       host != nullptr &&
                          host->_wyxConstraintsMgr._numVms >= host->_wyxConstraintsMgr._maxVmsLBLimit,
                       networkAware && IsHostNetSaturated(entry.first), {}, {}});
      HostLoad& added = hosts.back();
      for (const QorResource r : _rscVec) {
         added.before[r] = added.ok ? provider->GetNormEntitled(r, _useRawCapacityLoadBal, 0) : 0.0f;
      }
   }
   // The goodness thresholds of the star ratings, the same for every
   // candidate of the pass.
   float starThresholds[4];
   for (int i = 0; i < 4; ++i) {
      starThresholds[i] = GetGoodnessThreshold(i);
   }
   QorMoveFigures figures;
   figures.starThresholds = starThresholds;
   figures.verbose = QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose);
   int moved[QOR_RESOURCE_NUM] = {};
   // The memo's hosts are the pass's hosts, in the same order.
   const bool useMemo = memo != nullptr && memo->NumHosts() == hosts.size();

   // A candidate that an earlier pass evaluated is rated from what its cell
   // keeps and the pass's sums. Without the trace, a proposal is made only
   // for one that becomes the best; with it, every such candidate is traced
   // from those values. Only for this class's own weights and no
   // constraint penalty.
   QorQuietPass quiet;
   const bool keptRatings = useMemo && _rscVec.size() <= static_cast<size_t>(QorCandidateMemo::kKeptResources) &&
                            typeid(*this) == typeid(QorRebalanceAlgorithm);
   const bool quietSearch = keptRatings && !figures.verbose;
   const bool tracedSearch = keptRatings && figures.verbose;
   if (keptRatings) {
      const QorOptions& options = Options();
      quiet.numRsc = static_cast<int>(_rscVec.size());
      for (int k = 0; k < quiet.numRsc; ++k) {
         const QorResource r = _rscVec[static_cast<size_t>(k)];
         const QorGoodnessMetric* metric = _goodnessMetric[r].GetPtr();
         quiet.rsc[k] = r;
         quiet.metric[k] = metric;
         quiet.isSio[k] = r == QOR_RESOURCE_SIO;
         quiet.maxDcRatio[k] = _maxDcRatio[r];
         if (metric == nullptr) {
            quiet.kind[k] = QorQuietPass::NO_METRIC;
         } else if (typeid(*metric) == typeid(StandardDeviation)) {
            quiet.kind[k] = QorQuietPass::DEVIATION;
            quiet.deviation[k] = static_cast<const StandardDeviation*>(metric);
         } else {
            quiet.kind[k] = QorQuietPass::OTHER_METRIC;
         }
      }
      quiet.secondaryWeight =
         static_cast<float>(options.GetIntOption(QOR_OPT_SECONDARY_METRIC_WEIGHT)) / 100.0f;
      quiet.goodnessThreshold = starThresholds[1];
      quiet.goodnessBound = std::min(quiet.goodnessThreshold, _minGoodness);
      quiet.dropCostBenefit = options.GetBoolOption(QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT);
      const float secondary = quiet.secondaryWeight;
      const float choices[3][2] = {{0.5f, 0.5f}, {secondary, 1.0f - secondary}, {1.0f - secondary, secondary}};
      quiet.boundable = secondary >= 0.0f && secondary <= 1.0f;
      for (int c = 0; c < 3; ++c) {
         quiet.weightChoices[c][0] = choices[c][0];
         quiet.weightChoices[c][1] = choices[c][1];
      }
      for (int k = 0; k < quiet.numRsc; ++k) {
         quiet.boundable = quiet.boundable && quiet.kind[k] != QorQuietPass::OTHER_METRIC;
      }
      quiet.pair = quiet.numRsc == 2;
      for (int k = 0; k < quiet.numRsc && quiet.pair; ++k) {
         quiet.pair = quiet.kind[k] == QorQuietPass::DEVIATION && quiet.deviation[k]->_num >= 1 &&
                      (quiet.rsc[k] == QOR_RESOURCE_CPU || quiet.rsc[k] == QOR_RESOURCE_MEM);
      }
      quiet.pair = quiet.pair && quiet.rsc[0] != quiet.rsc[1];
      quiet.cpuSlot = quiet.rsc[0] == QOR_RESOURCE_CPU ? 0 : 1;
      for (HostLoad& host : hosts) {
         for (int k = 0; k < quiet.numRsc; ++k) {
            host.keptBefore[k] = host.before[quiet.rsc[k]];
         }
      }
      // MarkMoveFiltered's answers, which read only the options and the
      // run's constants.
      if (options.GetBoolOption(QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS)) {
         QorQuietPass::Filter& zero = quiet.filter[2];
         zero.flag = &_MGfiltering;
         zero.accepts = _minGoodness == 0.0f;
         zero.key = zero.accepts ? nullptr : "MinGoodnessFiltering";
      }
      const int relax = options.GetEnumOption(QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT);
      const bool relaxable[2] = {quiet.dropCostBenefit,
                                 relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB ||
                                    relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB_DOWNTIME ||
                                    quiet.dropCostBenefit};
      for (int r = 0; r < 2; ++r) {
         if (relaxable[r]) {
            QorQuietPass::Filter& below = quiet.filter[r];
            below.flag = &_CBfiltering;
            below.accepts = _relaxCostBenefitFilter;
            below.key = below.accepts ? nullptr : "CostBenefitFiltering";
         }
      }
   }
   // The filter counts of the quiet search, added to the batch once.
   struct QuietFilterCounts {
      QorLBFaultsBatch& batch;
      const QorQuietPass& pass;
      int counts[3] = {};
      ~QuietFilterCounts()
      {
         for (int r = 0; r < 3; ++r) {
            if (counts[r] != 0) {
               batch.Add(pass.filter[r].key, counts[r]);
            }
         }
      }
   } quietFilterCounts{faultsBatch, quiet};
   // Per source host, the destinations of its consumers, in host order
   // (IsSrcMoreLoaded), found when a consumer on it is first met.
   std::vector<std::vector<uint32_t>> destinationLists(hosts.size());
   std::vector<char> destinationsFound(hosts.size(), 0);
   const auto destinationsOf = [&](size_t srcIndex) -> const std::vector<uint32_t>& {
      std::vector<uint32_t>& list = destinationLists[srcIndex];
      if (destinationsFound[srcIndex] == 0) {
         destinationsFound[srcIndex] = 1;
         const HostLoad& from = hosts[srcIndex];
         for (size_t i = 0; i < hosts.size(); ++i) {
            const HostLoad& dst = hosts[i];
            if (i != srcIndex && (from.cpu > dst.cpu || from.mem > dst.mem)) {
               list.push_back(static_cast<uint32_t>(i));
            }
         }
      }
      return list;
   };
   QorQuietSource source;
   QorQuietGoodness rated;
   std::vector<char> compatMarks(hosts.size(), 0); // per host: in the consumer's compatible hosts
   // Network-aware: whether the best move so far relieves a saturated
   // host, for the consumer it was found for.
   const QorResourceConsumerInfo* relievingFound = nullptr;
   bool bestRelieves = false;
   static_assert(QorCandidateMemo::kKeptResources == 2, "a destination's kept values are copied in two slots");
   float destBefore[QorCandidateMemo::kKeptResources] = {};

   // The trace of a row's known candidates: the source's side is the row's,
   // the destination's is set per candidate.
   QorMoveTrace rowTrace;
   // The proposal ComputeMoveGoodness fills for a candidate rated from its
   // cell (`rated`): its star rating and the reason of its main resource.
   const auto ratedMove = [&](QorResourceConsumerInfo* consumer, QorResourceProvider* dest, float total,
                              float costBenefit) {
      QorResource main = _rscVec.empty() ? QOR_RESOURCE_CPU : _rscVec.front();
      float mainWeighted = 0.0f;
      for (int k = 0; k < quiet.numRsc; ++k) {
         const float weighted = rated.goodness[k] * rated.weights[quiet.rsc[k]];
         if (k == 0 || std::fabs(weighted) > std::fabs(mainWeighted)) {
            main = quiet.rsc[k];
            mainWeighted = weighted;
         }
      }
      int rating = 4;
      for (int t = 0; t <= 3; ++t) {
         if (total <= starThresholds[t]) {
            rating = t;
            break;
         }
      }
      return QorMoveProp(consumer, dest, GetRebalanceReason(main), total, rating, costBenefit);
   };

   size_t vmIndex = firstIndex;
   for (QorRebalVm* vm : vms) {
      const size_t index = vmIndex++;
      if (vm->_state == QOR_VM_SPARE) {
         continue;
      }
      QorResourceConsumerInfo* consumer = vm;
      if (!vm->_affinGroupInfo.IsNull()) {
         consumer = vm->_affinGroupInfo.GetPtr();
      }
      if (consumer->ConsumerAutoMig() != automatic) {
         continue;
      }
      const QorId srcId = consumer->GetHostId();
      if (srcId == QOR_INVALID_ID) {
         continue;
      }
      // The affinity test of plain VMs and groups is answered here from the
      // compatible hosts found once; other kinds of consumer answer it
      // themselves.
      const QorRebalVm* asVm = typeid(*consumer) == typeid(QorRebalVm) ? static_cast<const QorRebalVm*>(consumer)
                                                                       : nullptr;
      const QorAffinGroupInfo* asGroup = typeid(*consumer) == typeid(QorAffinGroupInfo)
                                            ? static_cast<const QorAffinGroupInfo*>(consumer)
                                            : nullptr;
      // The consumer's host among the hosts (the memo's are the same, in
      // the same order).
      QorCandidateMemo* row = nullptr;
      int srcIndex = -1;
      const bool withRow = useMemo && (asVm != nullptr || asGroup != nullptr);
      if (withRow) {
         row = memo->Row(index, vm, consumer, srcIndex);
      } else {
         const auto found = std::lower_bound(hosts.begin(), hosts.end(), srcId,
                                             [](const HostLoad& h, QorId id) { return h.id < id; });
         if (found != hosts.end() && found->id == srcId) {
            srcIndex = static_cast<int>(found - hosts.begin());
         }
      }
      if (srcIndex < 0) {
         continue;
      }
      const auto src = hosts.begin() + srcIndex;
      if (withRow) {
         // The source's side of every candidate's change: what
         // GetBeforeAfterEntitled finds.
         for (const QorResource r : _rscVec) {
            EntitledChange& change = figures.change[r];
            moved[r] = consumer->GetEntitledResource(r);
            if (src->ok) {
               change.srcBefore = src->before[r];
               change.srcAfter = src->provider->GetNormEntitled(r, _useRawCapacityLoadBal,
                                                                  QorSaturate<int>(-static_cast<int64_t>(moved[r])));
               change.src = srcId;
            } else {
               change.srcBefore = 0.0f;
               change.srcAfter = 0.0f;
               change.src = QOR_INVALID_ID;
            }
         }
         if (keptRatings) {
            source.src = src->ok ? srcId : QOR_INVALID_ID;
            if (networkAware) {
               source.sendsTraffic = consumer->GetNetTxMbps() != 0;
               source.relieves = consumer->GetNetExtTxMbps() != 0 && src->saturated;
            }
            // The source's terms of the metric's Recompute, in its order.
            for (int k = 0; k < quiet.numRsc; ++k) {
               const EntitledChange& change = figures.change[quiet.rsc[k]];
               source.srcBefore[k] = change.srcBefore;
               source.srcAfter[k] = change.srcAfter;
               float srcRatio = std::max(change.srcBefore, change.srcAfter);
               if (quiet.isSio[k] && srcRatio < 1.0f) {
                  srcRatio = 1.0f;
               }
               source.srcRatio[k] = srcRatio;
               if (quiet.kind[k] == QorQuietPass::DEVIATION) {
                  const StandardDeviation& metric = *quiet.deviation[k];
                  const float ds = change.srcAfter - change.srcBefore;
                  source.sumWithSrc[k] = metric._sumBefore + ds;
                  source.sqrsumWithSrc[k] = (change.srcBefore + change.srcAfter) * ds + metric._sqrsumBefore;
               }
            }
         }
      }
      // The consumer's compatible hosts, asked for when first needed: by a
      // search of the set for the first few hosts, then marked for every
      // host in one walk of both ascending lists.
      const QorHostSet* compatHosts = nullptr;
      int compatSearches = 0;
      bool compatMarked = false;
      const auto isCompatible = [&](size_t i) {
         if (compatHosts == nullptr) {
            compatHosts = &consumer->GetCompatibleHosts();
         }
         if (!compatMarked) {
            constexpr int kSearches = 4;
            if (++compatSearches <= kSearches) {
               return compatHosts->HasHostId(hosts[i].id);
            }
            auto id = compatHosts->begin();
            for (size_t h = 0; h < hosts.size(); ++h) {
               while (id != compatHosts->end() && *id < hosts[h].id) {
                  ++id;
               }
               compatMarks[h] = id != compatHosts->end() && *id == hosts[h].id ? 1 : 0;
            }
            compatMarked = true;
         }
         return compatMarks[i] != 0;
      };
      // The destinations: the hosts other than the source that it is more
      // loaded than in CPU, else in memory.
      const std::vector<uint32_t>& destinations = destinationsOf(static_cast<size_t>(srcIndex));
      // A bound of the total goodness of the row's known candidates. Every
      // step of the goodness is monotone (IEEE rounding is), so the largest
      // destination increase and the smallest increase of the sum of
      // squares over the candidates give a deviation no candidate's is
      // below, and so a goodness none is above, for any of the weights.
      bool rowBounded = false;
      float rowBound = 0.0f;
      if (quietSearch && quiet.boundable) {
         static_assert(QorCandidateMemo::kKeptResources == 2, "one starting value per kept resource");
         constexpr float kHuge = std::numeric_limits<float>::infinity();
         float ddMax[QorCandidateMemo::kKeptResources] = {-kHuge, -kHuge};
         float ddMin[QorCandidateMemo::kKeptResources] = {kHuge, kHuge};
         float eMin[QorCandidateMemo::kKeptResources] = {kHuge, kHuge};
         // Not finite when a figure is not (or when finite ones overflow,
         // which only leaves the row without a bound).
         float check = 0.0f;
         bool any = false;
         if (quiet.numRsc == 2) {
            any = RowExtremes<2>(destinations, hosts, row, ddMax, ddMin, eMin, check);
         } else if (quiet.numRsc == 1) {
            any = RowExtremes<1>(destinations, hosts, row, ddMax, ddMin, eMin, check);
         } else {
            any = RowExtremes<0>(destinations, hosts, row, ddMax, ddMin, eMin, check);
         }
         rowBounded = any && std::isfinite(check);
         float goodnessBound[QorCandidateMemo::kKeptResources] = {};
         for (int k = 0; k < quiet.numRsc && rowBounded; ++k) {
            if (quiet.kind[k] != QorQuietPass::DEVIATION || quiet.deviation[k]->_num < 1) {
               continue; // a goodness of 0
            }
            const StandardDeviation& metric = *quiet.deviation[k];
            // The deviation falls as the sum grows only while it is not
            // negative.
            if (!(source.sumWithSrc[k] + ddMin[k] >= 0.0f)) {
               rowBounded = false;
               break;
            }
            const float newSum = source.sumWithSrc[k] + ddMax[k];
            const float newSqrsum = source.sqrsumWithSrc[k] + eMin[k];
            goodnessBound[k] = metric._badnessBefore - metric.Deviation(newSum, newSqrsum);
            rowBounded = std::isfinite(goodnessBound[k]);
         }
         for (int c = 0; c < 3 && rowBounded; ++c) {
            float weights[QOR_RESOURCE_NUM] = {};
            weights[QOR_RESOURCE_CPU] = quiet.weightChoices[c][0];
            weights[QOR_RESOURCE_MEM] = quiet.weightChoices[c][1];
            float total = 0.0f;
            for (int k = 0; k < quiet.numRsc; ++k) {
               total += goodnessBound[k] * weights[quiet.rsc[k]];
            }
            rowBound = c == 0 ? total : std::max(rowBound, total);
            rowBounded = std::isfinite(total);
         }
      }
      // Whether no known candidate of the row can become the best whatever
      // its goodness below the bound (the best so far may change during the
      // row).
      const auto beyondReachNow = [&]() {
         if (!best.IsValid()) {
            return false;
         }
         if (networkAware) {
            if (relievingFound != best._target) {
               relievingFound = best._target;
               bestRelieves = best._target->GetNetExtTxMbps() != 0 && IsHostNetSaturated(best._target->GetHostId());
            }
            if (source.relieves && !bestRelieves) {
               return RateMoveGoodness(rowBound, quiet.goodnessThreshold) <
                      RateMoveGoodness(best._goodness, quiet.goodnessThreshold);
            }
            if (bestRelieves && !source.relieves) {
               return RateMoveGoodness(best._goodness, quiet.goodnessThreshold) >=
                      RateMoveGoodness(rowBound, quiet.goodnessThreshold);
            }
         }
         return rowBound <= best._goodness;
      };
      // Asked again only when the best changed.
      bool beyondKnown = false;
      bool beyond = false;
      const auto beyondReach = [&]() {
         if (!beyondKnown) {
            beyond = beyondReachNow();
            beyondKnown = true;
         }
         return beyond;
      };
      const bool srcMarked = src->host != nullptr && src->host->_hasValidMoves.load(std::memory_order_relaxed);
      QorMoveEnds ends;
      ends.src = src->provider;
      ends.srcHost = src->host;
      // The proposal of a candidate evaluated in full: set afresh on every
      // path that reaches the choice at the end of the loop (the known
      // candidates' path never does).
      QorMoveProp prop;
      if (tracedSearch && withRow) {
         for (const QorResource r : _rscVec) {
            rowTrace.change[r] = figures.change[r];
         }
      }
      // ComputeAffineMove's verdict and trace of a known possible move,
      // from the values the cell keeps: the same goodness to the bit
      // (QuietGoodness), ratings, filters and trace text.
      const auto traceKnownMove = [&](const HostLoad& dst, QorCandidateMemo& cell) {
         if (cell.costBenefitRating == QorCandidateMemo::kRatingUnknown) {
            ends.dstHost = dst.host;
            ResolveCandidate(consumer, dst.provider, ends, cell, true);
         }
         destBefore[0] = dst.keptBefore[0];
         destBefore[1] = dst.keptBefore[1];
         QuietGoodness(quiet, source, dst.ok ? dst.id : QOR_INVALID_ID, destBefore, cell, rated);
         const float total = rated.total;
         QorMoveTrace& trace = rowTrace;
         for (int k = 0; k < quiet.numRsc; ++k) {
            const QorResource r = quiet.rsc[k];
            EntitledChange& change = trace.change[r];
            change.destBefore = destBefore[k];
            change.destAfter = cell.destAfter[k];
            change.dst = dst.ok ? dst.id : QOR_INVALID_ID;
            trace.goodness[r] = rated.goodness[k];
         }
         QorMoveProp move = ratedMove(consumer, dst.provider, total, cell.costBenefit);
         const int goodnessRating = QuietGoodnessRating(quiet, total);
         bool accepted = false;
         if (goodnessRating >= 0) {
            // AdjustCostBenefitRatingForMaxVmsLimit, with the destination at hand.
            const int costBenefitRating =
               dst.full && cell.costBenefitRating >= 0 ? -1 : static_cast<int>(cell.costBenefitRating);
            accepted = goodnessRating + costBenefitRating >= 1 || MarkMoveFiltered(goodnessRating, costBenefitRating);
         }
         move.Print(*this, "Balance", "move", accepted, ends.src, trace);
         return accepted ? move : QorMoveProp();
      };
      for (const uint32_t i : destinations) {
         const HostLoad& dst = hosts[i];
         if (row != nullptr && dst.host != nullptr) {
            // What an earlier pass found about this candidate, where the
            // moves since left it alone.
            QorCandidateMemo& cell = row[i];
            // Without the trace a possible move found now is rated as a
            // known one is (and not settled by the row's bound, which it is
            // not under).
            bool fresh = false;
            if (quietSearch && !cell.kept) {
               if (cell.kind == QorCandidateMemo::UNKNOWN) {
                  if (cell.compatible < 0) {
                     cell.compatible = isCompatible(i) ? 1 : 0;
                  }
                  SingleFault fault;
                  const bool permitted =
                     asVm != nullptr ? asVm->AffinityPermitsHost(dst.provider, cell.compatible != 0, fault)
                                     : asGroup->AffinityPermitsHost(dst.provider, cell.compatible != 0, fault);
                  if (!permitted) {
                     cell.kind = QorCandidateMemo::NOT_PERMITTED;
                     cell.faultKey = fault._fault.IsNull() ? nullptr : fault._fault->_GetType()->GetName();
                  } else {
                     // The cost-benefit is found when the goodness asks for it.
                     ends.dstHost = dst.host;
                     ResolveCandidate(consumer, dst.provider, ends, cell, false);
                  }
               }
               if (cell.kind == QorCandidateMemo::EVALUATED) {
                  for (int k = 0; k < quiet.numRsc; ++k) {
                     const QorResource r = quiet.rsc[k];
                     cell.destAfter[k] =
                        dst.ok ? dst.provider->GetNormEntitled(r, _useRawCapacityLoadBal, moved[r]) : 0.0f;
                  }
                  cell.kept = true;
                  fresh = true;
               }
            }
            if (cell.kept && quietSearch) {
               // What ComputeAffineMove decides of a known possible move
               // without the trace, and the choice of the best below.
               bool costBenefitKnown = cell.costBenefitRating != QorCandidateMemo::kRatingUnknown;
               int costBenefitRating = cell.costBenefitRating;
               if (costBenefitKnown && costBenefitRating == -2 && !quiet.dropCostBenefit) {
                  continue;
               }
               int adjusted = dst.full && costBenefitRating >= 0 ? -1 : costBenefitRating;
               if (rowBounded && !fresh) {
                  // No goodness above 0: none is accepted, nothing is counted
                  // or flagged.
                  if (!(rowBound > 0.0f)) {
                     continue;
                  }
                  // Accepted without the filters, it only competes for the
                  // best (and marks hosts that are marked already).
                  if (costBenefitKnown && adjusted >= 1 && beyondReach() &&
                      !(networkAware && _checkPairwiseImbalance &&
                        !(srcMarked && dst.host->_hasValidMoves.load(std::memory_order_relaxed)))) {
                     continue;
                  }
               }
               // Both slots (one not in use is 0): a copy of fixed size.
               destBefore[0] = dst.keptBefore[0];
               destBefore[1] = dst.keptBefore[1];
               // The goodness of each resource and the weights matter only
               // to a candidate that becomes the best (below).
               float total = 0.0f;
               if (quiet.pair) {
                  total = QuietPairTotal(quiet, source, destBefore, cell.destAfter);
               } else {
                  QuietGoodness(quiet, source, dst.ok ? dst.id : QOR_INVALID_ID, destBefore, cell, rated);
                  total = rated.total;
               }
               const int goodnessRating = QuietGoodnessRating(quiet, total);
               if (goodnessRating < 0) {
                  continue;
               }
               if (!costBenefitKnown) {
                  // Rated at last: what ComputeAffineMove would have refused
                  // first it refuses now.
                  ends.dstHost = dst.host;
                  ResolveCandidate(consumer, dst.provider, ends, cell, true);
                  costBenefitKnown = true;
                  costBenefitRating = cell.costBenefitRating;
                  if (costBenefitRating == -2 && !quiet.dropCostBenefit) {
                     continue;
                  }
                  adjusted = dst.full && costBenefitRating >= 0 ? -1 : costBenefitRating;
               }
               if (goodnessRating + adjusted < 1) {
                  // MarkMoveFiltered (adjusted is -2 to 0 here).
                  const QorQuietPass::Filter& filter = quiet.filter[adjusted + 2];
                  if (filter.flag != nullptr && !filter.flag->load(std::memory_order_relaxed)) {
                     filter.flag->store(true);
                  }
                  if (filter.key != nullptr) {
                     ++quietFilterCounts.counts[adjusted + 2];
                  }
                  if (!filter.accepts) {
                     continue;
                  }
               }
               if (networkAware) {
                  // CheckForNetworkBestMove.
                  if (source.sendsTraffic && dst.saturated) {
                     continue;
                  }
                  if (best.IsValid()) {
                     if (relievingFound != best._target) {
                        relievingFound = best._target;
                        bestRelieves = best._target->GetNetExtTxMbps() != 0 &&
                                       IsHostNetSaturated(best._target->GetHostId());
                     }
                     bool bestStays = false;
                     if (source.relieves && !bestRelieves) {
                        bestStays = goodnessRating < RateMoveGoodness(best._goodness, quiet.goodnessThreshold);
                     } else if (bestRelieves && !source.relieves) {
                        bestStays = RateMoveGoodness(best._goodness, quiet.goodnessThreshold) >= goodnessRating;
                     } else {
                        bestStays = !(total > best._goodness);
                     }
                     if (bestStays) {
                        if (_checkPairwiseImbalance) {
                           MarkValidMoves(src->provider);
                           MarkValidMoves(dst.provider);
                        }
                        continue;
                     }
                  }
               } else if (best.IsValid() && !(total > best._goodness)) {
                  continue;
               }
               // The proposal ComputeMoveGoodness would have filled: its
               // star rating and the reason of its main resource.
               if (quiet.pair) {
                  QuietGoodness(quiet, source, dst.ok ? dst.id : QOR_INVALID_ID, destBefore, cell, rated);
               }
               best = ratedMove(consumer, dst.provider, total, cell.costBenefit);
               beyondKnown = false;
               if (_checkPairwiseImbalance) {
                  MarkValidMoves(src->provider);
                  MarkValidMoves(dst.provider);
               }
               continue;
            }
            if (cell.kept) {
               // With the trace: what ComputeAffineMove decides of a known
               // possible move and traces, from the kept values.
               prop = traceKnownMove(dst, cell);
            } else {
               prop = QorMoveProp();
               if (cell.kind == QorCandidateMemo::UNKNOWN) {
                  if (cell.compatible < 0) {
                     cell.compatible = isCompatible(i) ? 1 : 0;
                  }
                  SingleFault fault;
                  const bool permitted = asVm != nullptr
                                            ? asVm->AffinityPermitsHost(dst.provider, cell.compatible != 0, fault)
                                            : asGroup->AffinityPermitsHost(dst.provider, cell.compatible != 0, fault);
                  if (!permitted) {
                     cell.kind = QorCandidateMemo::NOT_PERMITTED;
                     cell.faultKey = fault._fault.IsNull() ? nullptr : fault._fault->_GetType()->GetName();
                  }
               }
               if (cell.kind == QorCandidateMemo::NOT_PERMITTED) {
                  if (cell.faultKey != nullptr) {
                     UpdateLBFaultsHistogram(cell.faultKey);
                  }
               } else {
                  for (const QorResource r : _rscVec) {
                     EntitledChange& change = figures.change[r];
                     if (dst.ok) {
                        change.destBefore = dst.before[r];
                        change.destAfter = dst.provider->GetNormEntitled(r, _useRawCapacityLoadBal, moved[r]);
                        change.dst = dst.id;
                     } else {
                        change.destBefore = 0.0f;
                        change.destAfter = 0.0f;
                        change.dst = QOR_INVALID_ID;
                     }
                  }
                  ends.dstHost = dst.host;
                  prop = ComputeAffineMove(consumer, dst.provider, ends, cell, &figures);
                  if (tracedSearch && cell.kind == QorCandidateMemo::EVALUATED) {
                     // Its cost-benefit is found: later passes trace it from
                     // what the cell keeps.
                     for (int k = 0; k < quiet.numRsc; ++k) {
                        cell.destAfter[k] = figures.change[quiet.rsc[k]].destAfter;
                     }
                     cell.kept = true;
                  }
               }
            }
         } else if (asVm != nullptr || asGroup != nullptr) {
            prop = QorMoveProp();
            SingleFault fault;
            const bool permitted = asVm != nullptr ? asVm->AffinityPermitsHost(dst.provider, isCompatible(i), fault)
                                                   : asGroup->AffinityPermitsHost(dst.provider, isCompatible(i), fault);
            if (permitted) {
               ends.dstHost = dst.host;
               prop = ComputeAffineMove(consumer, dst.provider, ends);
            } else if (!fault._fault.IsNull()) {
               UpdateLBFaultsHistogram(fault._fault.GetPtr());
            }
         } else {
            prop = ComputeMove(consumer, dst.provider);
         }
         bool ok = false;
         if (networkAware) {
            ok = CheckForNetworkBestMove(best, prop);
            beyondKnown = false;
         } else if (prop.IsValid() && (!best.IsValid() || prop._goodness > best._goodness)) {
            best = prop;
            beyondKnown = false;
            ok = true;
         }
         if (prop.IsValid() && ok && _checkPairwiseImbalance) {
            MarkValidMoves(src->provider);
            MarkValidMoves(dst.provider);
         }
      }
   }
}

// ------------------------------------------------------ pending actions

bool QorRebalanceAlgorithm::HasNonInitPlacePending() const
{
   for (const auto& rec : GetPendingRecs()) {
      if (rec->_reason != powerOnVm) {
         return true;
      }
   }
   return false;
}

bool QorRebalanceAlgorithm::ConflictsWithPendingActions(const QorMoveProp& prop) const
{
   const QorRecList& pending = GetPendingRecs();
   if (pending.empty() || !prop.IsValid()) {
      return false;
   }
   std::set<QorId> vmIds;
   std::set<QorId> srcIds;
   for (const QorRebalVm* vm : prop._target->GetVmSet()) {
      vmIds.insert(vm->GetId());
      srcIds.insert(vm->GetSrcHostId());
   }
   const QorId dstId = prop._dest->GetId();
   bool conflict = MatchIdsIgnore(pending, QOR_ACTION_ZABRIX_VM_ID, vmIds, QOR_ACTION_EXECUTED) ||
                   PendingHostPowerOffNoOnRec(pending, dstId);
   if (!conflict && !IsMandatoryReason(prop._reason)) {
      conflict = MatchIdsIgnore(pending, QOR_ACTION_ZABRIX_SRC_ID, srcIds, QOR_ACTION_EXECUTING) ||
                 PendingVmActionTowardHost(pending, dstId);
   }
   if (conflict) {
      prop.Print(*this, ReasonCodeToIdentifier(prop._reason), "conflict", false);
   }
   return conflict;
}

bool QorRebalanceAlgorithm::PendingVmActionTowardHost(const QorRecList& pending, QorId hostId) const
{
   return MatchIdIgnore(pending, QOR_ACTION_ZABRIX_DST_ID, hostId, QOR_ACTION_EXECUTED) ||
          MatchIdIgnore(pending, QOR_ACTION_INIT_HOST_ID, hostId, QOR_ACTION_EXECUTED);
}

bool QorRebalanceAlgorithm::PendingHostPowerOffNoOnRec(const QorRecList& pending, QorId hostId) const
{
   if (!MatchIdIgnore(pending, QOR_ACTION_POWEROFF_HOST_ID, hostId, QOR_ACTION_EXECUTED)) {
      return false;
   }
   const QorResourceProvider* host = FindResourceProvider(hostId);
   if (host == nullptr || host->GetPowerAutoLevel() == 0) {
      return true;
   }
   return host->_state == QOR_HOST_ENTER_STANDBY || host->_state == QOR_HOST_OK;
}

// ------------------------------------------------------ severe imbalance

void QorRebalanceAlgorithm::HandleSevereImbalance(bool& budgetHit)
{
   bool relaxCostBenefit = !_MGfiltering.load();
   SetMovesAvailableOnAllHosts();
   int stars = 0;
   int threshold = 0;
   bool severe = false;
   bool need = ShouldPerformLoadBalancing(true, stars, threshold, severe);
   int cloneStars = stars;
   Brakvel::Ref<QorRebalanceAlgorithm> clone;
   bool cloneHit = false;
   while (need && severe) {
      clone = Clone();
      clone->_handlingSevereImbalance = true;
      clone->_minGoodness = 0.0f;
      clone->_relaxCostBenefitFilter = relaxCostBenefit;
      cloneHit = clone->PerformLoadBalancing();
      clone->SetMovesAvailableOnAllHosts();
      const bool cloneNeed = clone->ShouldPerformLoadBalancing(true, cloneStars, threshold, severe);
      if (cloneNeed && !relaxCostBenefit && _CBfiltering.load() && cloneStars == stars) {
         // Relaxing the minimum goodness did not help: retry once with the
         // cost-benefit filter relaxed too.
         relaxCostBenefit = true;
         need = !cloneHit;
         continue;
      }
      break;
   }
   if (!severe || cloneStars < stars) {
      if (!clone.IsNull()) {
         budgetHit = cloneHit;
         clone->_minGoodness = _minGoodness;
         clone->_relaxCostBenefitFilter = _relaxCostBenefitFilter;
         clone->_MGfiltering.store(false);
         clone->_CBfiltering.store(false);
         clone->_handlingSevereImbalance = false;
         *this = *clone;
      }
   } else {
      QOR_LOG(qorLogVar, QorLevel::warning,
              "Could not make progress towards correcting severe load imbalance; cluster remains severely "
              "imbalanced; stars: %1, threshold: %2",
              cloneStars, threshold);
   }
}

// ------------------------------------------------------------ spare VMs

bool QorRebalanceAlgorithm::HostContainsSpareVms(const QorResourceProvider* host) const
{
   if (host == nullptr) {
      return false;
   }
   for (const auto& entry : host->_vms) {
      if (entry.second->_state == QOR_VM_SPARE) {
         return true;
      }
   }
   return false;
}

// ------------------------------------------------ load-balancing histogram
//
// Why candidate moves were refused, counted by the concurrent best-move
// search: the key set changes only under the write lock, the counters are
// incremented atomically under the read lock; during the best-move search
// each thread's counts are added when its part of the search ends.

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const std::string& key) const
{
   if (QorLBFaultsBatch* batch = QorLBFaultsBatch::For(*this)) {
      batch->Add(key);
      return;
   }
   if (!UpdateLBFaultsHistogramExisting(key)) {
      CreateLBFaultsHistogramKey(key);
      UpdateLBFaultsHistogramExisting(key);
   }
}

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const char* key) const
{
   if (QorLBFaultsBatch* batch = QorLBFaultsBatch::For(*this)) {
      batch->Add(key);
      return;
   }
   UpdateLBFaultsHistogram(std::string(key));
}

void QorRebalanceAlgorithm::UpdateLBFaultsHistogram(const Kox::Fault::KoxFault* fault) const
{
   if (fault != nullptr) {
      UpdateLBFaultsHistogram(fault->_GetType()->GetName());
   }
}

bool QorRebalanceAlgorithm::UpdateLBFaultsHistogramExisting(const std::string& key) const
{
   ReadLocked locked(_lbFaultsHistogramLock.GetPtr());
   const auto found = _lbFaultsHistogram.find(key);
   if (found == _lbFaultsHistogram.end()) {
      return false;
   }
   found->second._value.fetch_add(1);
   return true;
}

void QorRebalanceAlgorithm::CreateLBFaultsHistogramKey(const std::string& key) const
{
   WriteLocked locked(_lbFaultsHistogramLock.GetPtr());
   _lbFaultsHistogram.emplace(key, QorAtomicCounter());
}

void QorRebalanceAlgorithm::LogLBFaultsHistogram() const
{
   ReadLocked locked(_lbFaultsHistogramLock.GetPtr());
   if (_lbFaultsHistogram.empty()) {
      return;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "Faults encountered during load-balancing");
   QOR_LOG(qorLogVar, QorLevel::verbose, "%1%2", "Type", "Count");
   for (const auto& entry : _lbFaultsHistogram) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "%1%2", entry.first, entry.second._value.load());
   }
}
