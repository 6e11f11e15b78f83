// The best-move search: the single best move of the cluster's consumers,
// searched over groups of VMs (in parallel when the candidate pairs are
// many) and merged in group order. One search object per group holds the
// pass's state (the rules, the hosts, how known candidates are rated) and
// offers each accepted candidate as the best under the choice rules.

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorLBFaultsBatch.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "common/zynWorkItems.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "brakvel/object.h"
#include "kox/faults.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

// Sets the host's flag of valid moves. Stored only when it changes: every
// thread of the search reads the host's other members all the time.
void MarkValidMoves(QorResourceProvider* provider)
{
   QorRebalHost* host = provider != nullptr ? provider->AsRebalHost() : nullptr;
   if (host != nullptr && !host->_hasValidMoves.load(std::memory_order_relaxed)) {
      host->_hasValidMoves.store(true);
   }
}

} // namespace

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

   // The groups' results in group order, each offered as the best under the
   // choice rules: on equal merit the lower group keeps its move, so the
   // answer is the one a single search would give.
   QorMoveProp merged;
   const QorMoveRules rules(*this);
   for (const QorMoveProp& prop : found) {
      if (_module->_isNwyxEnabled) {
         CheckForNetworkBestMove(merged, prop, rules);
      } else if (prop.IsValid() && rules.Choose(false, merged.IsValid(), prop._goodness, merged._goodness, false,
                                                false, false, false) == QorBestChoice::REPLACES) {
         merged = prop;
      }
   }
   best = merged;
}

namespace {

// A host of the pass as the search reads it. Nothing changes the hosts
// during the search: their loads are read once (the comparison is
// IsSrcMoreLoaded's), and so is what each is.
struct QorSearchHost {
   QorId id;
   QorResourceProvider* provider;
   const QorRebalHost* host; // the provider as a working host, or none
   float cpu;
   float mem;
   bool ok;        // in state ok: the goodness reads its entitlements
   bool atLimit;   // has reached its balancing VM limit
   bool saturated; // network-aware: its network is saturated
   float before[QOR_RESOURCE_NUM]; // normalized entitlement of each balanced resource
   // The same of the kept resources, in their order (known candidates).
   float keptBefore[QorCandidateMemo::kKeptResources];
};

// How a known candidate's goodness is found from what its cell keeps: per
// kept resource (in the algorithm's order) its metric, and the weights'
// constants. Only for the algorithm's own weights and no constraint
// penalty, where it is ComputeMoveGoodness's value to the bit: the
// deviation's halves and the weights are the same functions.
struct QorKeptGoodness {
   enum MetricKind : uint8_t { NO_METRIC, DEVIATION, OTHER_METRIC };
   int numRsc = 0;
   QorResource rsc[QorCandidateMemo::kKeptResources] = {};
   MetricKind kind[QorCandidateMemo::kKeptResources] = {};
   const QorGoodnessMetric* metric[QorCandidateMemo::kKeptResources] = {};
   const StandardDeviation* deviation[QorCandidateMemo::kKeptResources] = {};
   float maxDcRatio[QorCandidateMemo::kKeptResources] = {};
   float secondaryWeight = 0.0f;
   // The usual case: CPU and memory, in either order, both rated by the
   // standard deviation over at least one host; found without the
   // per-resource dispatch.
   bool pair = false;
   // Whether a bound of the goodness holds for the metrics and weights of
   // the pass, and the weights of each case WeightsFor can choose.
   bool boundable = false;
   float weightChoices[QorRebalanceAlgorithm::NUM_WEIGHTS_CASES][QOR_RESOURCE_NUM] = {};
};

// The consumer's side of its candidates in the pass.
struct QorKeptSource {
   QorId src = QOR_INVALID_ID; // as GetBeforeAfterEntitled gives it
   float srcBefore[QorCandidateMemo::kKeptResources] = {};
   float srcAfter[QorCandidateMemo::kKeptResources] = {};
   float srcRatio[QorCandidateMemo::kKeptResources] = {};
   // The deviation's sums with the source's change (its source half).
   float sum[QorCandidateMemo::kKeptResources] = {};
   float sqrsum[QorCandidateMemo::kKeptResources] = {};
};

// The weighted total of the kept resources' goodness.
inline float KeptTotal(const QorKeptGoodness& pass, const float goodness[], const float weights[])
{
   float total = 0.0f;
   for (int k = 0; k < pass.numRsc; ++k) {
      total += goodness[pass.rsc[k]] * weights[pass.rsc[k]];
   }
   return total;
}

// A known candidate's goodness: each kept resource's goodness and the
// weights (by resource) and the weighted total. kPair: the pass is of the
// usual case, so the dispatch is known.
template <bool kPair>
float KnownGoodness(const QorKeptGoodness& pass, const QorKeptSource& source, QorId dst, const float destBefore[],
                    const float destAfter[], float goodness[QOR_RESOURCE_NUM], float weights[QOR_RESOURCE_NUM])
{
   float ratios[QOR_RESOURCE_NUM] = {};
   const int numRsc = kPair ? 2 : pass.numRsc;
   for (int k = 0; k < numRsc; ++k) {
      const float before = destBefore[k];
      const float after = destAfter[k];
      float g = 0.0f;
      if (kPair || pass.kind[k] == QorKeptGoodness::DEVIATION) {
         const StandardDeviation& metric = *pass.deviation[k];
         if (kPair || metric._num >= 1) {
            float sum = source.sum[k];
            float sqrsum = source.sqrsum[k];
            StandardDeviation::AddDestinationChange(StandardDeviation::DestinationStep(before, after),
                                                    StandardDeviation::DestinationSquares(before, after), sum,
                                                    sqrsum);
            g = metric.GoodnessOfSums(sum, sqrsum);
         }
      } else if (pass.kind[k] == QorKeptGoodness::OTHER_METRIC) {
         EntitledChange change;
         change.srcBefore = source.srcBefore[k];
         change.srcAfter = source.srcAfter[k];
         change.destBefore = before;
         change.destAfter = after;
         change.src = source.src;
         change.dst = dst;
         g = pass.metric[k]->ComputeGoodness(change);
      }
      goodness[pass.rsc[k]] = g;
      ratios[pass.rsc[k]] = QorChangeWeightRatio(pass.maxDcRatio[k], source.srcRatio[k], before, after);
   }
   QorRebalanceAlgorithm::WeightsFor(ratios, pass.secondaryWeight, weights);
   return KeptTotal(pass, goodness, weights);
}

// The extremes over a row's known candidates (among `destinations`, each
// host's kept values in `keptBefore`): per kept resource the largest and the
// smallest step of the destination and the smallest change of the sum of
// squares. False without any such candidate. `check` adds up every figure,
// so it is not finite when one is not.
template <int kCount>
bool RowExtremes(const std::vector<uint32_t>& destinations, const std::vector<QorSearchHost>& hosts,
                 const QorCandidateMemo* row, float ddMax[], float ddMin[], float eMin[], float& check)
{
   bool any = false;
   for (const uint32_t i : destinations) {
      const QorSearchHost& dst = hosts[i];
      if (dst.host == nullptr || !row[i].kept) {
         continue;
      }
      for (int k = 0; k < kCount; ++k) {
         const float before = dst.keptBefore[k];
         const float after = row[i].destAfter[k];
         const float dd = StandardDeviation::DestinationStep(before, after);
         const float e = StandardDeviation::DestinationSquares(before, after);
         check += dd + e;
         ddMax[k] = std::max(ddMax[k], dd);
         ddMin[k] = std::min(ddMin[k], dd);
         eMin[k] = std::min(eMin[k], e);
      }
      any = true;
   }
   return any;
}

// One best-move search over a group of VMs: the pass's state, found once
// (the rules, the hosts, how known candidates are rated), the row of the
// consumer at hand, and the evaluation of its candidates.
class QorMoveSearch {
public:
   QorMoveSearch(const QorRebalanceAlgorithm& algo, QorMoveSearchMemo* memo, QorMoveProp& best);
   ~QorMoveSearch();
   QorMoveSearch(const QorMoveSearch&) = delete;
   QorMoveSearch& operator=(const QorMoveSearch&) = delete;

   // Takes the VM's consumer as the row's; false when it is not searched.
   bool BeginRow(QorRebalVm* vm, size_t index, bool automatic);
   // The source's side of every candidate of the row.
   void FindSource();
   // The bound of the goodness of the row's known candidates.
   void BoundRow();
   // Evaluates the candidate to the destination and offers it as the best.
   void Candidate(uint32_t i);
   const std::vector<uint32_t>& Destinations() { return DestinationsOf(static_cast<size_t>(_srcIndex)); }

private:
   const std::vector<uint32_t>& DestinationsOf(size_t srcIndex);
   // Whether the consumer's compatible hosts hold the host.
   bool IsCompatible(size_t i);
   bool CompatibleMark(size_t i);
   // The consumer's affinity test of the destination, kept in the cell.
   void ResolvePermission(uint32_t i, QorCandidateMemo& cell);
   // A candidate rated from what its cell keeps, without the trace.
   void QuietCandidate(uint32_t i, QorCandidateMemo& cell, bool fresh);
   // The same with the trace: its verdict, traced.
   QorMoveProp TracedCandidate(uint32_t i, QorCandidateMemo& cell);
   // A candidate evaluated in full (its cell, when given, filled in).
   QorMoveProp FullCandidate(uint32_t i, QorCandidateMemo* cell);
   // The known goodness of the candidate, per resource, weights and total.
   float KnownTotal(const QorSearchHost& dst, const QorCandidateMemo& cell, float goodness[],
                    float weights[]) const;
   // The proposal of a candidate rated from its cell.
   QorMoveProp KnownProposal(const QorSearchHost& dst, float total, float costBenefit, const float goodness[],
                             const float weights[]) const;
   // Offers an accepted candidate (a valid proposal, or one made by
   // `propose` when it becomes the best) as the best.
   template <typename Propose>
   void Offer(const QorSearchHost& dst, float goodness, Propose propose);
   bool BestRelieves();
   // Whether no known candidate of the row can become the best whatever
   // its goodness below the bound (asked again only when the best changed).
   bool BeyondReach();
   // The checking build: what the long way finds of a known candidate.
   struct LongWay {
      QorMoveProp prop;
      int goodnessRating = -2;
      int costBenefitRating = -2;
      bool accepted = false;
      QorMoveVerdict verdict;
      QorBestChoice choice = QorBestChoice::NOT_BETTER;
   };
   LongWay LongWayOf(const QorSearchHost& dst);
   // That a candidate skipped (`what`) leaves what the long way finds: not
   // accepted as the best, no filter's flag or count, and no valid-move
   // mark that its hosts do not have already.
   void CheckSkipped(const char* what, const QorSearchHost& dst, const LongWay& way);
   void CheckKeptCell(uint32_t i, const QorCandidateMemo& cell);

   const QorRebalanceAlgorithm& _algo;
   QorMoveSearchMemo* const _memo;
   QorMoveProp& _best;
   const QorMoveRules _rules;
   const bool _networkAware;
   std::vector<QorSearchHost> _hosts;
   QorLBFaultsBatch _faultsBatch;
   QorMoveFigures _figures;
   int _moved[QOR_RESOURCE_NUM] = {};
   bool _useMemo = false;
   bool _keptRatings = false; // known candidates rated from their cells
   bool _quiet = false;       // ... without the trace
   bool _traced = false;      // ... with it
   QorKeptGoodness _kept;
   int _filterCounts[3] = {}; // the quiet ratings' filter counts, added to the batch once
   // Per source host, the destinations of its consumers, in host order
   // (IsSrcMoreLoaded), found when a consumer on it is first met.
   std::vector<std::vector<uint32_t>> _destinationLists;
   std::vector<char> _destinationsFound;
   std::vector<char> _compatMarks; // per host: in the consumer's compatible hosts
   // Network-aware: whether the best move so far relieves a saturated
   // host, for the consumer it was found for.
   const QorResourceConsumerInfo* _relievingFound = nullptr;
   bool _bestRelieves = false;

   // The row: the consumer and its candidates.
   QorResourceConsumerInfo* _consumer = nullptr;
   const QorRebalVm* _asVm = nullptr;
   const QorAffinGroupInfo* _asGroup = nullptr;
   QorCandidateMemo* _row = nullptr;
   bool _withRow = false;
   int _srcIndex = -1;
   const QorSearchHost* _src = nullptr;
   bool _sendsTraffic = false; // network-aware: the consumer sends traffic
   bool _relieves = false;     // network-aware: its move relieves a saturated host
   QorKeptSource _source;
   const QorHostSet* _compatHosts = nullptr;
   int _compatSearches = 0;
   bool _compatMarked = false;
   bool _rowBounded = false;
   float _rowBound = 0.0f;
   // Of the row's bound: whether the rules refuse every candidate without a
   // flag or a count whatever its cost-benefit, and per adjusted
   // cost-benefit rating + 2, whether they refuse so or accept without a
   // filter each (the rules' RefusesAllUpTo and PlainUpTo).
   bool _rowRefusesAll = false;
   const bool* _rowPlain = nullptr;
   bool _beyondKnown = false;
   bool _beyond = false;
   bool _beyondIsValidMove = false; // the choice of a candidate beyond reach makes a valid move
   bool _srcMarked = false;
   QorMoveEnds _ends;
   // The trace of a row's known candidates: the source's side is the row's,
   // the destination's is set per candidate.
   QorMoveTrace _rowTrace;
};

QorMoveSearch::QorMoveSearch(const QorRebalanceAlgorithm& algo, QorMoveSearchMemo* memo, QorMoveProp& best)
   : _algo(algo), _memo(memo), _best(best), _rules(algo), _networkAware(algo._module->_isNwyxEnabled),
     _faultsBatch(algo)
{
   _hosts.reserve(algo._resourceProviders.size());
   for (const auto& entry : algo._resourceProviders) {
      QorResourceProvider* provider = entry.second.GetPtr();
      const QorRebalHost* host = provider->AsRebalHost();
      _hosts.push_back({entry.first, provider, host,
                        provider->GetNormEntitled(QOR_RESOURCE_CPU, algo._useRawCapacityLoadBal, 0),
                        provider->GetNormEntitled(QOR_RESOURCE_MEM, algo._useRawCapacityLoadBal, 0),
                        provider->_state == QOR_HOST_OK, QorAtBalancingVmLimit(host),
                        _networkAware && algo.IsHostNetSaturated(entry.first), {}, {}});
      QorSearchHost& added = _hosts.back();
      for (const QorResource r : algo._rscVec) {
         added.before[r] = added.ok ? provider->GetNormEntitled(r, algo._useRawCapacityLoadBal, 0) : 0.0f;
      }
   }
   _figures.rules = &_rules;
   // The memo's hosts are the pass's hosts, in the same order.
   _useMemo = memo != nullptr && memo->NumHosts() == _hosts.size();
   _keptRatings = _useMemo && algo._rscVec.size() <= static_cast<size_t>(QorCandidateMemo::kKeptResources) &&
                  typeid(algo) == typeid(QorRebalanceAlgorithm);
   _quiet = _keptRatings && !_rules.verbose;
   _traced = _keptRatings && _rules.verbose;
   if (_keptRatings) {
      QorKeptGoodness& kept = _kept;
      kept.numRsc = static_cast<int>(algo._rscVec.size());
      for (int k = 0; k < kept.numRsc; ++k) {
         const QorResource r = algo._rscVec[static_cast<size_t>(k)];
         const QorGoodnessMetric* metric = algo._goodnessMetric[r].GetPtr();
         kept.rsc[k] = r;
         kept.metric[k] = metric;
         kept.maxDcRatio[k] = algo._maxDcRatio[r];
         if (metric == nullptr) {
            kept.kind[k] = QorKeptGoodness::NO_METRIC;
         } else if (typeid(*metric) == typeid(StandardDeviation)) {
            kept.kind[k] = QorKeptGoodness::DEVIATION;
            kept.deviation[k] = static_cast<const StandardDeviation*>(metric);
         } else {
            kept.kind[k] = QorKeptGoodness::OTHER_METRIC;
         }
      }
      kept.secondaryWeight = _rules.secondaryWeight;
      for (int c = 0; c < QorRebalanceAlgorithm::NUM_WEIGHTS_CASES; ++c) {
         QorRebalanceAlgorithm::WeightsOfCase(static_cast<QorRebalanceAlgorithm::WeightsCase>(c),
                                              kept.secondaryWeight, kept.weightChoices[c]);
      }
      kept.boundable = kept.secondaryWeight >= 0.0f && kept.secondaryWeight <= 1.0f;
      for (int k = 0; k < kept.numRsc; ++k) {
         kept.boundable = kept.boundable && kept.kind[k] != QorKeptGoodness::OTHER_METRIC;
      }
      kept.pair = kept.numRsc == 2;
      for (int k = 0; k < kept.numRsc && kept.pair; ++k) {
         kept.pair = kept.kind[k] == QorKeptGoodness::DEVIATION && kept.deviation[k]->_num >= 1 &&
                     (kept.rsc[k] == QOR_RESOURCE_CPU || kept.rsc[k] == QOR_RESOURCE_MEM);
      }
      kept.pair = kept.pair && kept.rsc[0] != kept.rsc[1];
      for (QorSearchHost& host : _hosts) {
         for (int k = 0; k < kept.numRsc; ++k) {
            host.keptBefore[k] = host.before[kept.rsc[k]];
         }
      }
   }
   _destinationLists.resize(_hosts.size());
   _destinationsFound.assign(_hosts.size(), 0);
   _compatMarks.assign(_hosts.size(), 0);
}

QorMoveSearch::~QorMoveSearch()
{
   for (int r = 0; r < 3; ++r) {
      if (_filterCounts[r] != 0) {
         _faultsBatch.Add(_rules.filter[r].key, _filterCounts[r]);
      }
   }
}

const std::vector<uint32_t>& QorMoveSearch::DestinationsOf(size_t srcIndex)
{
   std::vector<uint32_t>& list = _destinationLists[srcIndex];
   if (_destinationsFound[srcIndex] == 0) {
      _destinationsFound[srcIndex] = 1;
      const QorSearchHost& from = _hosts[srcIndex];
      for (size_t i = 0; i < _hosts.size(); ++i) {
         const QorSearchHost& dst = _hosts[i];
         if (i != srcIndex && (from.cpu > dst.cpu || from.mem > dst.mem)) {
            list.push_back(static_cast<uint32_t>(i));
         }
      }
      if constexpr (QOR_CHECKING_BUILD) {
         // The hosts' loads read once: the destinations as IsSrcMoreLoaded
         // finds them from the model.
         std::vector<uint32_t> full;
         for (size_t i = 0; i < _hosts.size(); ++i) {
            if (i != srcIndex && _algo.IsSrcMoreLoaded(from.provider, _hosts[i].provider)) {
               full.push_back(static_cast<uint32_t>(i));
            }
         }
         QorCheckShortcutEach("destinations of a source host", list, full);
      }
   }
   return list;
}

bool QorMoveSearch::BeginRow(QorRebalVm* vm, size_t index, bool automatic)
{
   if (vm->_state == QOR_VM_SPARE) {
      return false;
   }
   QorResourceConsumerInfo* consumer = vm;
   if (!vm->_affinGroupInfo.IsNull()) {
      consumer = vm->_affinGroupInfo.GetPtr();
   }
   if (consumer->ConsumerAutoMig() != automatic) {
      return false;
   }
   const QorId srcId = consumer->GetHostId();
   if (srcId == QOR_INVALID_ID) {
      return false;
   }
   _consumer = consumer;
   // The affinity test of plain VMs and groups is answered here from the
   // compatible hosts found once; other kinds of consumer answer it
   // themselves.
   _asVm = typeid(*consumer) == typeid(QorRebalVm) ? static_cast<const QorRebalVm*>(consumer) : nullptr;
   _asGroup = typeid(*consumer) == typeid(QorAffinGroupInfo) ? static_cast<const QorAffinGroupInfo*>(consumer)
                                                             : nullptr;
   // The consumer's host among the hosts (the memo's are the same, in the
   // same order).
   _row = nullptr;
   _srcIndex = -1;
   _withRow = _useMemo && (_asVm != nullptr || _asGroup != nullptr);
   if (_withRow) {
      _row = _memo->Row(index, vm, consumer, _srcIndex);
   } else {
      const auto found = std::lower_bound(_hosts.begin(), _hosts.end(), srcId,
                                          [](const QorSearchHost& h, QorId id) { return h.id < id; });
      if (found != _hosts.end() && found->id == srcId) {
         _srcIndex = static_cast<int>(found - _hosts.begin());
      }
   }
   if (_srcIndex < 0) {
      return false;
   }
   _src = &_hosts[static_cast<size_t>(_srcIndex)];
   _sendsTraffic = _networkAware && QorRebalanceAlgorithm::SendsTraffic(*consumer);
   _relieves = _networkAware && QorRebalanceAlgorithm::RelievesSaturatedHost(*consumer, _src->saturated);
   _compatHosts = nullptr;
   _compatSearches = 0;
   _compatMarked = false;
   _rowBounded = false;
   _rowBound = 0.0f;
   _beyondKnown = false;
   _beyond = false;
   _srcMarked = _src->host != nullptr && _src->host->_hasValidMoves.load(std::memory_order_relaxed);
   _ends = QorMoveEnds();
   _ends.src = _src->provider;
   _ends.srcHost = _src->host;
   return true;
}

void QorMoveSearch::FindSource()
{
   if (!_withRow) {
      return;
   }
   const QorRebalanceAlgorithm& algo = _algo;
   const auto src = _src;
   const QorResourceConsumerInfo* consumer = _consumer;
   const QorId srcId = src->id;
   QorMoveFigures& figures = _figures;
   int* const moved = _moved;
   const bool _useRawCapacityLoadBal = algo._useRawCapacityLoadBal;
   // The source's side of every candidate's change: what
   // GetBeforeAfterEntitled finds.
   for (const QorResource r : algo._rscVec) {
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
   if (!_keptRatings) {
      return;
   }
   _source.src = src->ok ? srcId : QOR_INVALID_ID;
   // The source's half of each kept resource's goodness.
   for (int k = 0; k < _kept.numRsc; ++k) {
      const EntitledChange& change = figures.change[_kept.rsc[k]];
      _source.srcBefore[k] = change.srcBefore;
      _source.srcAfter[k] = change.srcAfter;
      _source.srcRatio[k] = QorSourceMaxRatio(_kept.rsc[k], change.srcBefore, change.srcAfter);
      if (_kept.kind[k] == QorKeptGoodness::DEVIATION) {
         _kept.deviation[k]->WithSourceChange(change.srcBefore, change.srcAfter, _source.sum[k], _source.sqrsum[k]);
      }
   }
   if (_traced) {
      for (const QorResource r : algo._rscVec) {
         _rowTrace.change[r] = figures.change[r];
      }
   }
}

bool QorMoveSearch::IsCompatible(size_t i)
{
   const bool compatible = CompatibleMark(i);
   if constexpr (QOR_CHECKING_BUILD) {
      QorCheckShortcut("compatible hosts: mark of a destination", compatible,
                       _consumer->GetCompatibleHosts().HasHostId(_hosts[i].id));
   }
   return compatible;
}

bool QorMoveSearch::CompatibleMark(size_t i)
{
   // The consumer's compatible hosts, asked for when first needed: by a
   // search of the set for the first few hosts, then marked for every host
   // in one walk of both ascending lists.
   if (_compatHosts == nullptr) {
      _compatHosts = &_consumer->GetCompatibleHosts();
   }
   if (!_compatMarked) {
      constexpr int kSearches = 4;
      if (++_compatSearches <= kSearches) {
         return _compatHosts->HasHostId(_hosts[i].id);
      }
      auto id = _compatHosts->begin();
      for (size_t h = 0; h < _hosts.size(); ++h) {
         while (id != _compatHosts->end() && *id < _hosts[h].id) {
            ++id;
         }
         _compatMarks[h] = id != _compatHosts->end() && *id == _hosts[h].id ? 1 : 0;
      }
      _compatMarked = true;
   }
   return _compatMarks[i] != 0;
}

void QorMoveSearch::BoundRow()
{
   // A bound of the total goodness of the row's known candidates. Every
   // step of the goodness is monotone (IEEE rounding is), so the largest
   // destination step and the smallest change of the sum of squares over
   // the candidates give a deviation no candidate's is below, and so a
   // goodness none is above, for any of the weights.
   _rowBounded = false;
   if (!_quiet || !_kept.boundable) {
      return;
   }
   const std::vector<uint32_t>& destinations = Destinations();
   static_assert(QorCandidateMemo::kKeptResources == 2, "one starting value per kept resource");
   constexpr float kHuge = std::numeric_limits<float>::infinity();
   float ddMax[QorCandidateMemo::kKeptResources] = {-kHuge, -kHuge};
   float ddMin[QorCandidateMemo::kKeptResources] = {kHuge, kHuge};
   float eMin[QorCandidateMemo::kKeptResources] = {kHuge, kHuge};
   // Not finite when a figure is not (or when finite ones overflow, which
   // only leaves the row without a bound).
   float check = 0.0f;
   bool any = false;
   if (_kept.numRsc == 2) {
      any = RowExtremes<2>(destinations, _hosts, _row, ddMax, ddMin, eMin, check);
   } else if (_kept.numRsc == 1) {
      any = RowExtremes<1>(destinations, _hosts, _row, ddMax, ddMin, eMin, check);
   } else {
      any = RowExtremes<0>(destinations, _hosts, _row, ddMax, ddMin, eMin, check);
   }
   bool bounded = any && std::isfinite(check);
   float goodness[QOR_RESOURCE_NUM] = {};
   for (int k = 0; k < _kept.numRsc && bounded; ++k) {
      if (_kept.kind[k] != QorKeptGoodness::DEVIATION || _kept.deviation[k]->_num < 1) {
         continue; // a goodness of 0
      }
      const StandardDeviation& metric = *_kept.deviation[k];
      // The deviation falls as the sum grows only while it is not negative.
      if (!(_source.sum[k] + ddMin[k] >= 0.0f)) {
         bounded = false;
         break;
      }
      float sum = _source.sum[k];
      float sqrsum = _source.sqrsum[k];
      StandardDeviation::AddDestinationChange(ddMax[k], eMin[k], sum, sqrsum);
      goodness[_kept.rsc[k]] = metric.GoodnessOfSums(sum, sqrsum);
      bounded = std::isfinite(goodness[_kept.rsc[k]]);
   }
   float bound = 0.0f;
   for (int c = 0; c < QorRebalanceAlgorithm::NUM_WEIGHTS_CASES && bounded; ++c) {
      const float total = KeptTotal(_kept, goodness, _kept.weightChoices[c]);
      bound = c == 0 ? total : std::max(bound, total);
      bounded = std::isfinite(total);
   }
   _rowBounded = bounded;
   _rowBound = bound;
   if (!bounded) {
      return;
   }
   // What the rules do with the row's candidates: their goodness ratings
   // are at most the bound's (the rating only grows with the goodness).
   const int boundRating = _rules.RateGoodness(bound);
   _rowRefusesAll = _rules.RefusesAllUpTo(boundRating);
   _rowPlain = _rules.PlainUpTo(boundRating);
}

bool QorMoveSearch::BestRelieves()
{
   if (_relievingFound != _best._target) {
      _relievingFound = _best._target;
      _bestRelieves = _algo.RelievesSaturatedHost(*_best._target);
   }
   return _bestRelieves;
}

bool QorMoveSearch::BeyondReach()
{
   if (!_beyondKnown) {
      // The rules of the choice, asked of the bound: a candidate that
      // sends no traffic is never refused, and no goodness below the bound
      // wins where the bound does not.
      const QorBestChoice choice =
         _best.IsValid() ? _rules.Choose(_networkAware, true, _rowBound, _best._goodness, false, false, _relieves,
                                         _networkAware && BestRelieves())
                         : QorBestChoice::REPLACES;
      _beyond = choice != QorBestChoice::REPLACES;
      _beyondIsValidMove = QorChoiceIsValidMove(choice);
      _beyondKnown = true;
   }
   return _beyond;
}

template <typename Propose>
void QorMoveSearch::Offer(const QorSearchHost& dst, float goodness, Propose propose)
{
   const bool bestValid = _best.IsValid();
   const QorBestChoice choice =
      _rules.Choose(_networkAware, bestValid, goodness, _best._goodness, _sendsTraffic, dst.saturated, _relieves,
                    _networkAware && bestValid && BestRelieves());
   if constexpr (QOR_CHECKING_BUILD) {
      if (_networkAware) {
         // The hosts' saturation and the consumers' traffic read once: the
         // choice from the model's.
         const QorBestChoice full = _rules.Choose(
            true, bestValid, goodness, _best._goodness, QorRebalanceAlgorithm::SendsTraffic(*_consumer),
            _algo.IsHostNetSaturated(dst.id), _algo.RelievesSaturatedHost(*_consumer),
            bestValid && _algo.RelievesSaturatedHost(*_best._target));
         QorCheckShortcut("network choice of a candidate", static_cast<int>(choice), static_cast<int>(full));
      }
   }
   if (choice == QorBestChoice::REPLACES) {
      _best = propose();
      _beyondKnown = false;
   }
   if (QorChoiceIsValidMove(choice) && _algo._checkPairwiseImbalance) {
      MarkValidMoves(_src->provider);
      MarkValidMoves(dst.provider);
   }
}

void QorMoveSearch::ResolvePermission(uint32_t i, QorCandidateMemo& cell)
{
   if (cell.kind != QorCandidateMemo::UNKNOWN) {
      return;
   }
   if (cell.compatible < 0) {
      cell.compatible = IsCompatible(i) ? 1 : 0;
   }
   SingleFault fault;
   const QorResourceProvider* dst = _hosts[i].provider;
   const bool permitted = _asVm != nullptr ? _asVm->AffinityPermitsHost(dst, cell.compatible != 0, fault)
                                           : _asGroup->AffinityPermitsHost(dst, cell.compatible != 0, fault);
   if (!permitted) {
      cell.kind = QorCandidateMemo::NOT_PERMITTED;
      cell.faultKey = fault._fault.IsNull() ? nullptr : fault._fault->_GetType()->GetName();
   }
}

float QorMoveSearch::KnownTotal(const QorSearchHost& dst, const QorCandidateMemo& cell, float goodness[],
                                float weights[]) const
{
   const QorId dstId = dst.ok ? dst.id : QOR_INVALID_ID;
   const float total =
      _kept.pair ? KnownGoodness<true>(_kept, _source, dstId, dst.keptBefore, cell.destAfter, goodness, weights)
                 : KnownGoodness<false>(_kept, _source, dstId, dst.keptBefore, cell.destAfter, goodness, weights);
   if constexpr (QOR_CHECKING_BUILD) {
      // Each resource's goodness and weight as the full evaluation finds
      // them from the model.
      QorMoveTrace full;
      QorMoveProp prop = QorMoveProp::Unrated(_consumer, dst.provider);
      QorCheckShortcutReal("kept goodness: total", total, _algo.ComputeMoveGoodness(prop, _src->provider, &full));
      float ratios[QOR_RESOURCE_NUM] = {};
      for (const QorResource r : _algo._rscVec) {
         const EntitledChange& change = full.change[r];
         ratios[r] = QorChangeWeightRatio(_algo._maxDcRatio[r], QorSourceMaxRatio(r, change.srcBefore, change.srcAfter),
                                          change.destBefore, change.destAfter);
      }
      float fullWeights[QOR_RESOURCE_NUM] = {};
      _algo.GetWeights(ratios, fullWeights);
      for (const QorResource r : _algo._rscVec) {
         QorCheckShortcutReal("kept goodness: a resource's goodness", goodness[r], full.goodness[r]);
         QorCheckShortcutReal("kept goodness: a resource's weight", weights[r], fullWeights[r]);
      }
   }
   return total;
}

QorMoveProp QorMoveSearch::KnownProposal(const QorSearchHost& dst, float total, float costBenefit,
                                         const float goodness[], const float weights[]) const
{
   // What ComputeMoveGoodness fills: the star rating and the reason of the
   // main resource.
   const QorResource main = QorMainResource(_kept.rsc, _kept.numRsc, goodness, weights);
   return QorMoveProp(_consumer, dst.provider, QorRebalanceAlgorithm::GetRebalanceReason(main), total,
                      _rules.StarRating(total), costBenefit);
}

QorMoveSearch::LongWay QorMoveSearch::LongWayOf(const QorSearchHost& dst)
{
   // Every figure read from the model, nothing kept.
   LongWay way;
   way.prop = QorMoveProp::Unrated(_consumer, dst.provider);
   const float goodness = _algo.ComputeMoveGoodness(way.prop, _src->provider);
   way.prop._costbenefit = _algo.ComputeCostBenefit(way.prop);
   way.goodnessRating = _rules.RateGoodness(goodness);
   way.costBenefitRating = QorRebalanceAlgorithm::RateMoveCostBenefit(way.prop._costbenefit);
   int adjusted = way.costBenefitRating;
   _algo.AdjustCostBenefitRatingForMaxVmsLimit(way.prop, adjusted);
   way.verdict = _rules.Judge(way.goodnessRating, adjusted);
   way.accepted = way.verdict.accepted;
   const bool bestValid = _best.IsValid();
   way.choice = _rules.Choose(_networkAware, bestValid, goodness, _best._goodness, _sendsTraffic, dst.saturated,
                              _relieves, _networkAware && bestValid && BestRelieves());
   return way;
}

void QorMoveSearch::CheckSkipped(const char* what, const QorSearchHost& dst, const LongWay& way)
{
   const std::string name(what);
   QorCheckShortcut((name + ": a skipped candidate becomes the best").c_str(), false,
                    way.accepted && way.choice == QorBestChoice::REPLACES);
   const QorMoveRules::Filter* filter = way.verdict.filter >= 0 ? &_rules.filter[way.verdict.filter] : nullptr;
   QorCheckShortcut((name + ": a skipped candidate's filter flag").c_str(), false,
                    filter != nullptr && filter->flag != nullptr);
   QorCheckShortcut((name + ": a skipped candidate's filter count").c_str(), std::string(),
                    std::string(filter != nullptr && filter->key != nullptr ? filter->key : ""));
   if (way.accepted && QorChoiceIsValidMove(way.choice) && _algo._checkPairwiseImbalance) {
      const auto marked = [](const QorRebalHost* host) {
         return host == nullptr || host->_hasValidMoves.load(std::memory_order_relaxed);
      };
      QorCheckShortcut((name + ": a skipped candidate's valid-move marks").c_str(), true,
                       marked(_src->host) && marked(dst.host));
   }
}

void QorMoveSearch::CheckKeptCell(uint32_t i, const QorCandidateMemo& cell)
{
   // What an earlier pass found, found again.
   if (cell.compatible >= 0) {
      QorCheckShortcut("memo: kept compatibility of a destination", cell.compatible != 0,
                       _consumer->GetCompatibleHosts().HasHostId(_hosts[i].id));
   }
   QorCandidateMemo again;
   ResolvePermission(i, again);
   const bool withCostBenefit = cell.kind == QorCandidateMemo::EVALUATED &&
                                cell.costBenefitRating != QorCandidateMemo::kRatingUnknown;
   _ends.dstHost = _hosts[i].host;
   _algo.ResolveCandidate(_consumer, _hosts[i].provider, _ends, again, withCostBenefit);
   QorCheckShortcut("memo: kept verdict of a candidate", static_cast<int>(cell.kind), static_cast<int>(again.kind));
   if (cell.kind != QorCandidateMemo::EVALUATED) {
      QorCheckShortcut("memo: kept fault of a candidate", std::string(cell.faultKey != nullptr ? cell.faultKey : ""),
                       std::string(again.faultKey != nullptr ? again.faultKey : ""));
   } else if (withCostBenefit) {
      QorCheckShortcutReal("memo: kept cost-benefit of a candidate", cell.costBenefit, again.costBenefit);
      QorCheckShortcut("memo: kept cost-benefit rating of a candidate", static_cast<int>(cell.costBenefitRating),
                       static_cast<int>(again.costBenefitRating));
   }
}

void QorMoveSearch::Candidate(uint32_t i)
{
   const QorSearchHost& dst = _hosts[i];
   if (_row == nullptr || dst.host == nullptr) {
      const QorMoveProp prop = FullCandidate(i, nullptr);
      if (prop.IsValid()) {
         Offer(dst, prop._goodness, [&prop] { return prop; });
      }
      return;
   }
   // What an earlier pass found about this candidate, where the moves since
   // left it alone.
   QorCandidateMemo& cell = _row[i];
   if constexpr (QOR_CHECKING_BUILD) {
      // With the trace on, the check of the hard constraints would write
      // its lines twice.
      if (cell.kind != QorCandidateMemo::UNKNOWN && !_rules.verbose) {
         CheckKeptCell(i, cell);
      }
   }
   // Without the trace a possible move found now is rated as a known one
   // is (and not settled by the row's bound, which it is not under).
   bool fresh = false;
   if (_quiet && !cell.kept) {
      ResolvePermission(i, cell);
      if (cell.kind == QorCandidateMemo::UNKNOWN) {
         // The cost-benefit is found when the goodness asks for it.
         _ends.dstHost = dst.host;
         _algo.ResolveCandidate(_consumer, dst.provider, _ends, cell, false);
      }
      if (cell.kind == QorCandidateMemo::EVALUATED) {
         for (int k = 0; k < _kept.numRsc; ++k) {
            const QorResource r = _kept.rsc[k];
            cell.destAfter[k] =
               dst.ok ? dst.provider->GetNormEntitled(r, _algo._useRawCapacityLoadBal, _moved[r]) : 0.0f;
         }
         cell.kept = true;
         fresh = true;
      }
   }
   if (cell.kept && _quiet) {
      QuietCandidate(i, cell, fresh);
      return;
   }
   const QorMoveProp prop = cell.kept ? TracedCandidate(i, cell) : FullCandidate(i, &cell);
   if (prop.IsValid()) {
      Offer(dst, prop._goodness, [&prop] { return prop; });
   }
}

void QorMoveSearch::QuietCandidate(uint32_t i, QorCandidateMemo& cell, bool fresh)
{
   const QorSearchHost& dst = _hosts[i];
   bool costBenefitKnown = cell.costBenefitRating != QorCandidateMemo::kRatingUnknown;
   int costBenefitRating = cell.costBenefitRating;
   if (costBenefitKnown && _rules.RefusesOutright(costBenefitRating)) {
      if constexpr (QOR_CHECKING_BUILD) {
         const LongWay way = LongWayOf(dst);
         QorCheckShortcut("quiet rating: refused by its kept cost-benefit", false, way.accepted);
         CheckSkipped("quiet rating: refused by its kept cost-benefit", dst, way);
      }
      return;
   }
   if (_rowBounded && !fresh) {
      // Refused without a flag or a count whatever the cost-benefit; or,
      // with the cost-benefit known, accepted without a filter (or refused
      // so) where it cannot become the best and its hosts are marked
      // already when its choice would mark them.
      const bool skipped =
         _rowRefusesAll ||
         (costBenefitKnown && _rowPlain[QorAdjustForVmLimit(dst.atLimit, costBenefitRating) + 2] && BeyondReach() &&
          !(_beyondIsValidMove && _algo._checkPairwiseImbalance &&
            !(_srcMarked && dst.host->_hasValidMoves.load(std::memory_order_relaxed))));
      if (skipped) {
         if constexpr (QOR_CHECKING_BUILD) {
            const LongWay way = LongWayOf(dst);
            if (way.prop._goodness > _rowBound) {
               QorShortcutMismatchOf("row bound of the goodness", _rowBound, way.prop._goodness);
            }
            CheckSkipped("row bound", dst, way);
         }
         return;
      }
   }
   float goodness[QOR_RESOURCE_NUM] = {};
   float weights[QOR_RESOURCE_NUM] = {};
   const float total = KnownTotal(dst, cell, goodness, weights);
   const int goodnessRating = _rules.RateGoodness(total);
   bool accepted = false;
   if (!QorMoveRules::RefusesGoodness(goodnessRating)) {
      if (!costBenefitKnown) {
         // Rated at last: what the full evaluation would have refused first
         // it refuses now.
         _ends.dstHost = dst.host;
         _algo.ResolveCandidate(_consumer, dst.provider, _ends, cell, true);
         costBenefitKnown = true;
         costBenefitRating = cell.costBenefitRating;
      }
      accepted = _rules.Accepts(goodnessRating, QorAdjustForVmLimit(dst.atLimit, costBenefitRating), _filterCounts);
   }
   if constexpr (QOR_CHECKING_BUILD) {
      const LongWay way = LongWayOf(dst);
      QorCheckShortcutReal("quiet rating: goodness", total, way.prop._goodness);
      QorCheckShortcut("quiet rating: verdict", accepted, way.accepted);
      if (costBenefitKnown) {
         QorCheckShortcutReal("lazy cost-benefit", cell.costBenefit, way.prop._costbenefit);
      }
      if (accepted) {
         const QorMoveProp known = KnownProposal(dst, total, cell.costBenefit, goodness, weights);
         QorCheckShortcut("quiet rating: stars", known._rating, way.prop._rating);
         QorCheckShortcut("quiet rating: reason", static_cast<int>(known._reason), static_cast<int>(way.prop._reason));
      }
   }
   if (!accepted) {
      return;
   }
   Offer(dst, total, [&] { return KnownProposal(dst, total, cell.costBenefit, goodness, weights); });
}

QorMoveProp QorMoveSearch::TracedCandidate(uint32_t i, QorCandidateMemo& cell)
{
   // The full evaluation's verdict and trace of a known possible move, from
   // the values the cell keeps.
   const QorSearchHost& dst = _hosts[i];
   if (cell.costBenefitRating == QorCandidateMemo::kRatingUnknown) {
      _ends.dstHost = dst.host;
      _algo.ResolveCandidate(_consumer, dst.provider, _ends, cell, true);
   }
   float goodness[QOR_RESOURCE_NUM] = {};
   float weights[QOR_RESOURCE_NUM] = {};
   const float total = KnownTotal(dst, cell, goodness, weights);
   QorMoveTrace& trace = _rowTrace;
   for (int k = 0; k < _kept.numRsc; ++k) {
      const QorResource r = _kept.rsc[k];
      EntitledChange& change = trace.change[r];
      change.destBefore = dst.keptBefore[k];
      change.destAfter = cell.destAfter[k];
      change.dst = dst.ok ? dst.id : QOR_INVALID_ID;
      trace.goodness[r] = goodness[r];
   }
   const QorMoveProp move = KnownProposal(dst, total, cell.costBenefit, goodness, weights);
   const bool accepted =
      _rules.Accepts(_rules.RateGoodness(total), QorAdjustForVmLimit(dst.atLimit, cell.costBenefitRating), nullptr);
   if constexpr (QOR_CHECKING_BUILD) {
      // The proposal and the trace's figures as the full evaluation finds
      // them.
      QorMoveTrace full;
      QorMoveProp prop = QorMoveProp::Unrated(_consumer, dst.provider);
      QorCheckShortcutReal("traced rating: goodness", move._goodness, _algo.ComputeMoveGoodness(prop, _src->provider, &full));
      QorCheckShortcut("traced rating: stars", move._rating, prop._rating);
      QorCheckShortcut("traced rating: reason", static_cast<int>(move._reason), static_cast<int>(prop._reason));
      QorCheckShortcutReal("traced rating: cost-benefit", move._costbenefit, _algo.ComputeCostBenefit(prop));
      for (const QorResource r : _algo._rscVec) {
         QorCheckShortcutReal("traced rating: a resource's goodness", trace.goodness[r], full.goodness[r]);
         QorCheckShortcutReal("traced rating: source before", trace.change[r].srcBefore, full.change[r].srcBefore);
         QorCheckShortcutReal("traced rating: source after", trace.change[r].srcAfter, full.change[r].srcAfter);
         QorCheckShortcutReal("traced rating: destination before", trace.change[r].destBefore, full.change[r].destBefore);
         QorCheckShortcutReal("traced rating: destination after", trace.change[r].destAfter, full.change[r].destAfter);
         QorCheckShortcut("traced rating: source", trace.change[r].src, full.change[r].src);
         QorCheckShortcut("traced rating: destination", trace.change[r].dst, full.change[r].dst);
      }
      int adjusted = QorRebalanceAlgorithm::RateMoveCostBenefit(prop._costbenefit);
      _algo.AdjustCostBenefitRatingForMaxVmsLimit(prop, adjusted);
      QorCheckShortcut("traced rating: verdict", accepted,
                       _rules.Judge(_rules.RateGoodness(prop._goodness), adjusted).accepted);
   }
   move.Print(_algo, "Balance", "move", accepted, _ends.src, trace);
   return accepted ? move : QorMoveProp();
}

QorMoveProp QorMoveSearch::FullCandidate(uint32_t i, QorCandidateMemo* cell)
{
   const QorSearchHost& dst = _hosts[i];
   if (cell == nullptr) {
      if (_asVm == nullptr && _asGroup == nullptr) {
         return _algo.ComputeMove(_consumer, dst.provider, _rules);
      }
      QorCandidateMemo unkept;
      ResolvePermission(i, unkept);
      if (unkept.kind == QorCandidateMemo::NOT_PERMITTED) {
         if (unkept.faultKey != nullptr) {
            _algo.UpdateLBFaultsHistogram(unkept.faultKey);
         }
         return QorMoveProp();
      }
      _ends.dstHost = dst.host;
      return _algo.ComputeAffineMove(_consumer, dst.provider, _ends, unkept, nullptr, _rules);
   }
   ResolvePermission(i, *cell);
   if (cell->kind == QorCandidateMemo::NOT_PERMITTED) {
      if (cell->faultKey != nullptr) {
         _algo.UpdateLBFaultsHistogram(cell->faultKey);
      }
      return QorMoveProp();
   }
   for (const QorResource r : _algo._rscVec) {
      EntitledChange& change = _figures.change[r];
      if (dst.ok) {
         change.destBefore = dst.before[r];
         change.destAfter = dst.provider->GetNormEntitled(r, _algo._useRawCapacityLoadBal, _moved[r]);
         change.dst = dst.id;
      } else {
         change.destBefore = 0.0f;
         change.destAfter = 0.0f;
         change.dst = QOR_INVALID_ID;
      }
   }
   _ends.dstHost = dst.host;
   if constexpr (QOR_CHECKING_BUILD) {
      // The source's side found once per row and the destination's loads
      // read once per pass: the change as GetBeforeAfterEntitled finds it.
      for (const QorResource r : _algo._rscVec) {
         const EntitledChange full = _algo.GetBeforeAfterEntitled(_src->provider, dst.provider, _consumer, r);
         const EntitledChange& kept = _figures.change[r];
         QorCheckShortcutReal("move figures: source before", kept.srcBefore, full.srcBefore);
         QorCheckShortcutReal("move figures: source after", kept.srcAfter, full.srcAfter);
         QorCheckShortcutReal("move figures: destination before", kept.destBefore, full.destBefore);
         QorCheckShortcutReal("move figures: destination after", kept.destAfter, full.destAfter);
         QorCheckShortcut("move figures: source", kept.src, full.src);
         QorCheckShortcut("move figures: destination", kept.dst, full.dst);
      }
   }
   const QorMoveProp prop = _algo.ComputeAffineMove(_consumer, dst.provider, _ends, *cell, &_figures, _rules);
   if (_traced && cell->kind == QorCandidateMemo::EVALUATED) {
      // Its cost-benefit is found: later passes trace it from what the
      // cell keeps.
      for (int k = 0; k < _kept.numRsc; ++k) {
         cell->destAfter[k] = _figures.change[_kept.rsc[k]].destAfter;
      }
      cell->kept = true;
   }
   return prop;
}

} // namespace

void QorRebalanceAlgorithm::GetBestMoveForVms(bool automatic, QorMoveProp& best,
                                              const std::vector<QorRebalVm*>& vms, QorMoveSearchMemo* memo,
                                              size_t firstIndex) const
{
   QorMoveSearch search(*this, memo, best);
   size_t index = firstIndex;
   for (QorRebalVm* vm : vms) {
      if (!search.BeginRow(vm, index++, automatic)) {
         continue;
      }
      search.FindSource();
      search.BoundRow();
      for (const uint32_t i : search.Destinations()) {
         search.Candidate(i);
      }
   }
}
