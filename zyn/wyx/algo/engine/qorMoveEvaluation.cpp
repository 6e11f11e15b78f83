// Move evaluation: what one candidate move of a consumer to a destination
// host is worth. The goodness (how much the balance of the cluster
// improves), its star rating and reason, the cost-benefit (resources won
// over time net of the migration's cost, per unit of capacity), the ratings
// and the filters that decide whether a move is proposed; with the order of
// candidate sets.
//
// Everything here is const on the algorithm object except the two atomic
// filtering flags and the histogram: the parallel best-move search calls it
// from several threads at once.

#include "wyx/algo/engine/qorCostBenefitModel.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorMoveSearchMemo.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorShortcutCheck.h"

#include "brakvel/exception.h"
#include "kox/faults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

__extension__ typedef __int128 WideInt;

QorId DestId(const QorMoveProp& prop)
{
   return prop._dest != nullptr ? prop._dest->GetId() : QOR_INVALID_ID;
}

const QorRebalHost* AsHost(const QorResourceProvider* provider)
{
   return provider != nullptr ? provider->AsRebalHost() : nullptr;
}

// a / b in single precision, 0 for a zero divisor.
float Ratio(int64_t a, int64_t b)
{
   return b != 0 ? static_cast<float>(a) / static_cast<float>(b) : 0.0f;
}

int64_t Cap(const QorResourceProvider* provider, QorResource rsc)
{
   return provider != nullptr ? provider->_capacity[rsc] : 0;
}

// The entitlement of `rsc` that a move of the consumer takes away, and the
// share of it its source is relieved of.
void MovedShare(const QorResourceConsumerInfo* target, QorResource rsc, int64_t& moved, double& relieved)
{
   moved = target->GetEntitledResource(rsc);
   relieved = 1.0;
   if (rsc == QOR_RESOURCE_MEM && target->GetType() == QOR_CONSUMER_VM) {
      const QorRebalVm* vm = static_cast<const QorRebalVm*>(target);
      const int64_t cur = vm->GetCurrentMB();
      const int64_t zeroShared = vm->GetZeroSharedMB();
      if (cur > zeroShared) {
         // Pages shared with other VMs stay in use on the source.
         relieved = static_cast<double>(cur - vm->_sharedMB) / static_cast<double>(cur - zeroShared);
      }
   }
}

// The source's half of SteadyGainOf: its load within capacity after a
// move that takes away `moved`, of which it is relieved of `relieved`, and
// before.
void SourceSteadyTerms(int64_t moved, double relieved, int64_t load, int64_t cap, int64_t terms[2])
{
   const int64_t after = static_cast<int64_t>(static_cast<double>(load) - static_cast<double>(moved) * relieved);
   terms[0] = std::min(after, cap);
   terms[1] = std::min(load, cap);
}

// What the move gains in steady state at the given loads: the entitlement
// that fits in capacity, won at the destination and lost at the source.
int64_t SteadyGainOf(int64_t moved, double relieved, const QorResourceProvider* dst, const QorResourceProvider* src,
                     QorResource rsc, int64_t srcLoad, int64_t dstLoad, float* maxRatio)
{
   const int64_t cs = Cap(src, rsc);
   const int64_t cd = Cap(dst, rsc);
   const int64_t dstAfter = dstLoad + moved;
   int64_t srcTerms[2] = {};
   SourceSteadyTerms(moved, relieved, srcLoad, cs, srcTerms);
   if (maxRatio != nullptr) {
      *maxRatio = std::max(Ratio(dstAfter, cd), Ratio(srcLoad, cs));
   }
   return std::min(dstAfter, cd) - std::min(dstLoad, cd) + srcTerms[0] - srcTerms[1];
}

int64_t SteadyGain(const QorRebalanceAlgorithm&, const QorMoveProp& prop, const QorResourceProvider* src,
                   QorResource rsc, int64_t srcLoad, int64_t dstLoad, float* maxRatio)
{
   int64_t moved = 0;
   double relieved = 1.0;
   MovedShare(prop._target, rsc, moved, relieved);
   return SteadyGainOf(moved, relieved, prop._dest, src, rsc, srcLoad, dstLoad, maxRatio);
}

// One host's half of MigrationGain: the entitlement at `load` that the
// migration's cost squeezes out of the host's capacity.
int64_t MigrationTerm(int64_t load, int64_t cap, int64_t cost)
{
   return std::min(load, std::max<int64_t>(0, cap - cost)) - std::min(load, cap);
}

// The entitlement squeezed out on both hosts while the migration runs (0 or
// negative).
int64_t MigrationGain(const QorRebalanceAlgorithm& algo, const QorMoveProp& prop, const QorResourceProvider* src,
                      QorResource rsc, int64_t srcLoad, int64_t dstLoad)
{
   const int64_t cs = Cap(src, rsc);
   const int64_t cd = Cap(prop._dest, rsc);
   const int64_t srcCost = src != nullptr ? algo.EstimateMigCost(prop, rsc, src) : 0;
   const int64_t dstCost = algo.EstimateMigCost(prop, rsc, prop._dest);
   return MigrationTerm(srcLoad, cs, srcCost) + MigrationTerm(dstLoad, cd, dstCost);
}

// One resource's goodness of a move from its change, with the largest
// normalized entitlement of its source and of its destination.
float RscGoodnessOfChange(const Brakvel::Ref<QorGoodnessMetric>& metric, QorResource rsc, const EntitledChange& change,
                          float& srcMaxRatio, float& dstMaxRatio)
{
   srcMaxRatio = QorSourceMaxRatio(rsc, change.srcBefore, change.srcAfter);
   dstMaxRatio = QorDestMaxRatio(change.destBefore, change.destAfter);
   return metric.IsNull() ? 0.0f : metric->ComputeGoodness(change);
}

// The CPU a migration costs a host: 30% of one core.
int64_t CpuMigCost(const QorRebalHost* host)
{
   const int mhz = host != nullptr && host->_snapshotHost != nullptr ? host->_snapshotHost->_cpuMhz : 0;
   return static_cast<int64_t>(static_cast<double>(mhz) * 0.3);
}

// The down time's option values: the down time (ms) below which a move
// counts none, and whether a cost-benefit counts the down time at all: the
// option is on, and, while the filter is relaxed, the relaxation chosen
// does not drop the down time.
int64_t IgnoredDownMs(const QorOptions& options)
{
   return static_cast<int64_t>(options.GetIntOption(QOR_OPT_IGNORE_DOWN_TIME)) * 1000;
}

bool DownTimeCounted(const QorOptions& options, bool relaxFilter)
{
   const int relax = options.GetEnumOption(QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT);
   return options.GetBoolOption(QOR_OPT_DOWN_TIME) &&
          !(relaxFilter && (relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_DOWNTIME ||
                            relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB_DOWNTIME));
}

// The down time (ms) a cost-benefit counts: none when it is shorter than
// the ignored down time or when the down time is not counted.
int64_t CountedDownMs(int64_t downMs, int64_t ignoredDownMs, bool counted)
{
   return downMs < ignoredDownMs || !counted ? 0 : downMs;
}

// The poll interval in ms, 0 without a service interface.
int64_t PollMs(const QorSpi* spi)
{
   return spi != nullptr ? static_cast<int64_t>(spi->_pollIntervalSec) * 1000 : 0;
}

// The cost-benefit's terms of the consumer's source and of the options,
// from the consumer's figures (side.known): the values the full evaluation
// computes there, by the same operations.
void FillCostTerms(QorMoveEnds::ConsumerSide& side, const QorResourceConsumerInfo& consumer,
                   const QorResourceProvider* src, const QorOptions& options, const QorSpi* spi, bool relaxFilter)
{
   side.costBenefitOn = options.GetBoolOption(QOR_OPT_COST_BENEFIT);
   side.ignoredDownMs = IgnoredDownMs(options);
   side.downTimeCounted = DownTimeCounted(options, relaxFilter);
   side.pollMs = PollMs(spi);
   side.memMigCostMB = static_cast<int64_t>(consumer.GetCurrentMB()) + consumer.GetConsumedOverheadMB() -
                       consumer.GetZeroSharedMB();
   const QorRebalHost* srcHost = AsHost(src);
   for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      QorMoveEnds::ConsumerSide::SourceTerms& terms = side.source[r];
      const int64_t cs = Cap(src, r);
      const int64_t moved = side.entitled[r];
      const double relieved = side.relieved[r];
      const int64_t load = src != nullptr ? src->_entitledSum[r] : 0;
      const int64_t worstLoad = (src != nullptr ? static_cast<int64_t>(src->_minLoad[r]) : 0) + side.worstSrcExtra[r];
      const int64_t maxLoad = src != nullptr ? src->_maxLoad[r] : 0;
      terms.cap = cs;
      terms.ratio = Ratio(load, cs);
      terms.stableSec = srcHost != nullptr ? srcHost->_minStableDur[r] : 0.0f;
      SourceSteadyTerms(moved, relieved, load, cs, terms.steady);
      SourceSteadyTerms(moved, relieved, worstLoad, cs, terms.worstSteady);
      // The source is not the destination: it pays no memory for the copy.
      const int64_t cost = src != nullptr && r == QOR_RESOURCE_CPU ? CpuMigCost(srcHost) : 0;
      terms.mig = MigrationTerm(load, cs, cost);
      terms.worstMig = MigrationTerm(maxLoad, cs, cost);
      terms.loss = std::min<int64_t>(consumer.GetConsumedResource(r), moved);
      terms.worstLoss = std::min<int64_t>(consumer.GetMaxStat(r), cs);
      terms.down = MigrationTerm(r == QOR_RESOURCE_CPU ? load - terms.loss : load, cs, cost);
      terms.worstDown = MigrationTerm(r == QOR_RESOURCE_CPU ? maxLoad - terms.worstLoss : maxLoad, cs, cost);
   }
}

} // namespace

// ------------------------------------------------------------- time model

namespace {

// QorCostBenefitValue, inlined where the search computes it for every
// candidate.
[[gnu::always_inline]] inline int64_t CostBenefitValueOf(int64_t m, int64_t dt, int64_t s, int64_t t,
                                                          const QorCostBenefitGains& g)
{
   // The sum is kept in 64 bits while every product and partial sum fits,
   // which is what ordinary times and gains give; the first overflow moves
   // it to 128 bits. The same integers either way, so the same quotient,
   // without the cost of a 128-bit division where none is needed.
   WideInt wide = 0;
   int64_t narrow = 0;
   bool isWide = false;
   int64_t horizon = 0;
   auto add = [&](int64_t length, int64_t gain) {
      int64_t product = 0;
      int64_t next = 0;
      if (!isWide && !__builtin_mul_overflow(length, gain, &product) &&
          !__builtin_add_overflow(narrow, product, &next)) {
         narrow = next;
         return;
      }
      if (!isWide) {
         // `narrow` still holds the sum before this term.
         isWide = true;
         wide = narrow;
      }
      wide += static_cast<WideInt>(length) * gain;
   };

   if (m < 0) {
      // No migration time: the stable part of the poll interval at the
      // steady gain, the rest at the worst steady gain.
      horizon = t;
      const int64_t stable = std::min(s, t);
      add(stable, g.steady);
      add(t - stable, g.worstSteady);
   } else {
      horizon = std::max(m, std::max(t, s));
      const int64_t c = m - dt; // migration time before the down time
      if (horizon == m) {
         if (c > s) {
            add(s, g.mig);
            add(c - s, g.worstMig);
            add(dt, g.worstDown);
         } else {
            add(c, g.mig);
            add(s - c, g.down);
            add(dt - (s - c), g.worstDown);
         }
      } else if (horizon == s) {
         add(c, g.mig);
         add(dt, g.down);
         add(s - m, g.steady);
      } else if (c > s) {
         add(s, g.mig);
         add(c - s, g.worstMig);
         add(dt, g.worstDown);
         add(t - m, g.worstSteady);
      } else {
         const int64_t k = s > m ? s - m : 0;
         const int64_t downStable = std::min(dt, s - c);
         add(c, g.mig);
         add(downStable, g.down);
         add(dt - downStable, g.worstDown);
         add(k, g.steady);
         add(t - m - k, g.worstSteady);
      }
   }
   if (horizon <= 0) {
      return 0;
   }
   return isWide ? static_cast<int64_t>(wide / horizon) : narrow / horizon;
}

} // namespace

int64_t QorCostBenefitValue(int64_t m, int64_t dt, int64_t s, int64_t t, const QorCostBenefitGains& g)
{
   return CostBenefitValueOf(m, dt, s, t, g);
}

// ---------------------------------------------------------- candidate order

bool GoodnessLargerThan::operator()(const QorMoveProp& a, const QorMoveProp& b) const
{
   // NaN sorts after every number and ties with NaN, so the order stays a
   // strict weak ordering whatever the set holds.
   const bool aNan = std::isnan(a._goodness);
   const bool bNan = std::isnan(b._goodness);
   if (aNan != bNan) {
      return bNan;
   }
   if (!aNan && a._goodness != b._goodness) {
      return a._goodness > b._goodness;
   }
   return DestId(a) > DestId(b);
}

// ---------------------------------------------------------------- goodness

EntitledChange QorRebalanceAlgorithm::GetBeforeAfterEntitled(const QorResourceProvider* src,
                                                             const QorResourceProvider* dst,
                                                             const QorResourceConsumerInfo* consumer,
                                                             QorResource rsc) const
{
   EntitledChange change;
   // Negated below in 64 bits: an entitlement of INT_MIN has no int negation.
   const int64_t moved = src == dst ? 0 : consumer->GetEntitledResource(rsc);
   if (src != nullptr && src->_state == QOR_HOST_OK) {
      change.srcBefore = src->GetNormEntitled(rsc, _useRawCapacityLoadBal, 0);
      change.srcAfter = src->GetNormEntitled(rsc, _useRawCapacityLoadBal, -moved);
      change.src = src->GetId();
   } else {
      change.src = QOR_INVALID_ID;
   }
   if (dst != nullptr && dst->_state == QOR_HOST_OK) {
      change.destBefore = dst->GetNormEntitled(rsc, _useRawCapacityLoadBal, 0);
      change.destAfter = dst->GetNormEntitled(rsc, _useRawCapacityLoadBal, moved);
      change.dst = dst->GetId();
   } else {
      change.dst = QOR_INVALID_ID;
   }
   return change;
}

float QorRebalanceAlgorithm::ComputeMoveRscGoodness(const QorMoveProp& prop, QorResource rsc, float& srcMaxRatio,
                                                    float& dstMaxRatio) const
{
   if (prop._target->GetType() == QOR_CONSUMER_AFFINSET) {
      return ComputeCompoundRscGoodness(prop, rsc, srcMaxRatio, dstMaxRatio);
   }
   return ComputeMoveRscGoodness(prop, FindResourceProvider(prop._target->GetHostId()), rsc, srcMaxRatio,
                                 dstMaxRatio);
}

float QorRebalanceAlgorithm::ComputeMoveRscGoodness(const QorMoveProp& prop, const QorResourceProvider* src,
                                                    QorResource rsc, float& srcMaxRatio, float& dstMaxRatio,
                                                    EntitledChange* changeOut) const
{
   if (prop._target->GetType() == QOR_CONSUMER_AFFINSET) {
      return ComputeCompoundRscGoodness(prop, rsc, srcMaxRatio, dstMaxRatio);
   }
   const EntitledChange change = GetBeforeAfterEntitled(src, prop._dest, prop._target, rsc);
   if (changeOut != nullptr) {
      *changeOut = change;
   }
   return RscGoodnessOfChange(_goodnessMetric[rsc], rsc, change, srcMaxRatio, dstMaxRatio);
}

float QorRebalanceAlgorithm::ComputeCompoundRscGoodness(const QorMoveProp& prop, QorResource rsc,
                                                        float& srcMaxRatio, float& dstMaxRatio) const
{
   const Brakvel::Ref<QorGoodnessMetric>& metric = _goodnessMetric[rsc];
   const QorAffinSetInfo* set = dynamic_cast<const QorAffinSetInfo*>(prop._target);
   // The set's source ratio differs on purpose from a single consumer's
   // (QorSourceMaxRatio): the set's groups sit on several hosts, and for
   // sio the set takes the neutral 1 whatever those hosts hold, so that a
   // set's sio weight never turns on which of its groups' hosts is the
   // most loaded; for other resources it is the largest of its groups'
   // ratios.
   srcMaxRatio = rsc == QOR_RESOURCE_SIO ? 1.0f : 0.0f;
   dstMaxRatio = 0.0f;
   if (metric.IsNull() || set == nullptr) {
      return 0.0f;
   }
   // A private metric, so concurrent evaluations never share state: every
   // group's source is relieved first, then the destination takes them all.
   Brakvel::Ref<QorGoodnessMetric> scratch = QorGetGoodnessMetric(metric->GetGoodnessType());
   scratch->Copy(*metric);
   float destIncrease = 0.0f;
   for (const auto& group : set->_agroups) {
      const QorResourceProvider* src = FindResourceProvider(group->GetHostId());
      EntitledChange change = GetBeforeAfterEntitled(src, prop._dest, group.GetPtr(), rsc);
      destIncrease += change.destAfter - change.destBefore;
      change.destBefore = 0.0f;
      change.destAfter = 0.0f;
      scratch->Update(change);
      if (rsc != QOR_RESOURCE_SIO) {
         srcMaxRatio = std::max(srcMaxRatio, QorSourceMaxRatio(rsc, change.srcBefore, change.srcAfter));
      }
   }
   EntitledChange last;
   last.src = 0;
   last.dst = 0;
   last.destBefore = prop._dest->GetNormEntitled(rsc, _useRawCapacityLoadBal, 0);
   last.destAfter = last.destBefore + destIncrease;
   scratch->Update(last);
   dstMaxRatio = std::max(last.destAfter, last.destBefore);
   return metric->AdjustGoodness(metric->GetImbalance() - scratch->GetImbalance());
}

float QorRebalanceAlgorithm::ComputeMoveGoodness(QorMoveProp& prop) const
{
   // An affinity set's goodness reads the hosts of its groups, not this one.
   const QorResourceProvider* src = prop._target->GetType() == QOR_CONSUMER_AFFINSET
                                        ? nullptr
                                        : FindResourceProvider(prop._target->GetHostId());
   return ComputeMoveGoodness(prop, src);
}

float QorRebalanceAlgorithm::WeighMoveGoodness(const float goodness[QOR_RESOURCE_NUM],
                                               const float dstRatio[QOR_RESOURCE_NUM],
                                               const float ratios[QOR_RESOURCE_NUM], QorResource& main) const
{
   float weights[QOR_RESOURCE_NUM] = {};
   GetWeights(ratios, weights);
   float total = CheckConstraintViolations(dstRatio);
   for (const QorResource r : _rscVec) {
      total += goodness[r] * weights[r];
   }
   main = QorMainResource(_rscVec.data(), static_cast<int>(_rscVec.size()), goodness, weights);
   return total;
}

float QorRebalanceAlgorithm::ComputeMoveGoodness(QorMoveProp& prop, const QorResourceProvider* src,
                                                 QorMoveTrace* trace) const
{
   float goodness[QOR_RESOURCE_NUM] = {};
   float srcRatio[QOR_RESOURCE_NUM] = {};
   float dstRatio[QOR_RESOURCE_NUM] = {};
   float ratios[QOR_RESOURCE_NUM] = {};
   const bool isSet = prop._target->GetType() == QOR_CONSUMER_AFFINSET;
   for (const QorResource r : _rscVec) {
      EntitledChange change;
      goodness[r] = ComputeMoveRscGoodness(prop, src, r, srcRatio[r], dstRatio[r], &change);
      if (trace != nullptr) {
         trace->change[r] = change;
         trace->goodness[r] = goodness[r];
      }
      // An affinity set's ratios are not those of one change.
      ratios[r] = isSet ? QorWeightRatio(_maxDcRatio[r], dstRatio[r], srcRatio[r])
                        : QorChangeWeightRatio(_maxDcRatio[r], srcRatio[r], change.destBefore, change.destAfter);
   }
   QorResource main = QOR_RESOURCE_CPU;
   const float total = WeighMoveGoodness(goodness, dstRatio, ratios, main);
   prop._goodness = total;
   prop._rating = GetStarRating(total);
   if (prop._reason == QOR_REASON_INVALID) {
      prop._reason = GetRebalanceReason(main);
   }
   return total;
}

float QorRebalanceAlgorithm::ComputeMoveGoodness(QorMoveProp& prop, const QorMoveFigures& figures,
                                                 QorMoveTrace* trace) const
{
   // ComputeMoveGoodness with the entitlements before and after at hand:
   // the same steps on the same values.
   float goodness[QOR_RESOURCE_NUM] = {};
   float dstRatio[QOR_RESOURCE_NUM] = {};
   float ratios[QOR_RESOURCE_NUM] = {};
   for (const QorResource r : _rscVec) {
      const EntitledChange& change = figures.change[r];
      float srcRatio = 0.0f;
      goodness[r] = RscGoodnessOfChange(_goodnessMetric[r], r, change, srcRatio, dstRatio[r]);
      if (trace != nullptr) {
         trace->change[r] = change;
         trace->goodness[r] = goodness[r];
      }
      ratios[r] = QorChangeWeightRatio(_maxDcRatio[r], srcRatio, change.destBefore, change.destAfter);
   }
   QorResource main = QOR_RESOURCE_CPU;
   const float total = WeighMoveGoodness(goodness, dstRatio, ratios, main);
   prop._goodness = total;
   prop._rating = figures.rules->StarRating(total);
   if (prop._reason == QOR_REASON_INVALID) {
      prop._reason = GetRebalanceReason(main);
   }
   return total;
}

// ------------------------------------------------------------ cost-benefit

int64_t QorRebalanceAlgorithm::EstimateRscGain(const QorMoveProp& prop, QorResource rsc, int64_t srcLoad,
                                               int64_t dstLoad, float* maxRatio) const
{
   return RscGainFrom(prop, FindResourceProvider(prop._target->GetHostId()), rsc, srcLoad, dstLoad, maxRatio);
}

int64_t QorRebalanceAlgorithm::RscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src, QorResource rsc,
                                           int64_t srcLoad, int64_t dstLoad, float* maxRatio) const
{
   if (srcLoad == -1) {
      srcLoad = src != nullptr ? src->_entitledSum[rsc] : 0;
   }
   if (dstLoad == -1) {
      dstLoad = prop._dest->_entitledSum[rsc];
   }
   return SteadyGain(*this, prop, src, rsc, srcLoad, dstLoad, maxRatio);
}

int64_t QorRebalanceAlgorithm::EstimateWorstRscGain(const QorMoveProp& prop, QorResource rsc) const
{
   return WorstRscGainFrom(prop, FindResourceProvider(prop._target->GetHostId()), rsc);
}

int64_t QorRebalanceAlgorithm::WorstRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src,
                                                QorResource rsc) const
{
   const int64_t srcLoad = (src != nullptr ? static_cast<int64_t>(src->_minLoad[rsc]) : 0) +
                           prop._target->GetEntitledResource(rsc) - prop._target->GetMinStat(rsc);
   return SteadyGain(*this, prop, src, rsc, srcLoad, prop._dest->_maxLoad[rsc], nullptr);
}

int64_t QorRebalanceAlgorithm::EstimateMigCost(const QorMoveProp& prop, QorResource rsc,
                                               const QorResourceProvider* host) const
{
   switch (rsc) {
   case QOR_RESOURCE_CPU: {
      const QorRebalHost* rebalHost = AsHost(host);
      const int mhz =
         rebalHost != nullptr && rebalHost->_snapshotHost != nullptr ? rebalHost->_snapshotHost->_cpuMhz : 0;
      return static_cast<int64_t>(static_cast<double>(mhz) * 0.3);
   }
   case QOR_RESOURCE_MEM:
      if (host == nullptr || host != prop._dest) {
         return 0;
      }
      return static_cast<int64_t>(prop._target->GetCurrentMB()) + prop._target->GetConsumedOverheadMB() -
             prop._target->GetZeroSharedMB();
   case QOR_RESOURCE_SIO:
      return static_cast<int64_t>(static_cast<double>(prop._target->GetEntitledResource(QOR_RESOURCE_SIO)) * 0.5);
   default:
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   }
}

int64_t QorRebalanceAlgorithm::EstimateMigRscGain(const QorMoveProp& prop, QorResource rsc, int64_t srcLoad,
                                                  int64_t dstLoad) const
{
   return MigRscGainFrom(prop, FindResourceProvider(prop._target->GetHostId()), rsc, srcLoad, dstLoad);
}

int64_t QorRebalanceAlgorithm::MigRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src,
                                              QorResource rsc, int64_t srcLoad, int64_t dstLoad) const
{
   if (srcLoad == -1) {
      srcLoad = src != nullptr ? src->_entitledSum[rsc] : 0;
   }
   if (dstLoad == -1) {
      dstLoad = prop._dest->_entitledSum[rsc];
   }
   return MigrationGain(*this, prop, src, rsc, srcLoad, dstLoad);
}

int64_t QorRebalanceAlgorithm::EstimateWorstMigRscGain(const QorMoveProp& prop, QorResource rsc) const
{
   const QorResourceProvider* src = FindResourceProvider(prop._target->GetHostId());
   return MigrationGain(*this, prop, src, rsc, src != nullptr ? src->_maxLoad[rsc] : 0, prop._dest->_maxLoad[rsc]);
}

int64_t QorRebalanceAlgorithm::EstimateDownTimeRscGain(const QorMoveProp& prop, QorResource rsc, bool worst) const
{
   return DownTimeRscGainFrom(prop, FindResourceProvider(prop._target->GetHostId()), rsc, worst);
}

int64_t QorRebalanceAlgorithm::DownTimeRscGainFrom(const QorMoveProp& prop, const QorResourceProvider* src,
                                                   QorResource rsc, bool worst) const
{
   const QorResourceProvider* dst = prop._dest;
   const int64_t cs = Cap(src, rsc);
   const int64_t cd = Cap(dst, rsc);
   int64_t loss = 0;
   int64_t srcLoad = 0;
   int64_t dstLoad = 0;
   if (worst) {
      loss = std::min<int64_t>(prop._target->GetMaxStat(rsc), cs);
      srcLoad = src != nullptr ? src->_maxLoad[rsc] : 0;
      dstLoad = dst->_maxLoad[rsc];
   } else {
      loss = std::min(prop._target->GetConsumedResource(rsc), prop._target->GetEntitledResource(rsc));
      srcLoad = src != nullptr ? src->_entitledSum[rsc] : 0;
      dstLoad = dst->_entitledSum[rsc];
   }
   if (rsc == QOR_RESOURCE_CPU) {
      srcLoad -= loss;
   }
   const int64_t gain = MigrationGain(*this, prop, src, rsc, srcLoad, dstLoad);
   return std::max(gain - loss, -(cs + cd));
}

QorMoveEnds QorRebalanceAlgorithm::MoveEndsOf(const QorResourceConsumerInfo* consumer,
                                              const QorResourceProvider* dst) const
{
   QorMoveEnds ends;
   ends.src = FindResourceProvider(consumer->GetHostId());
   ends.srcHost = AsHost(ends.src);
   ends.dstHost = AsHost(dst);
   return ends;
}

float QorRebalanceAlgorithm::ComputeRscCostBenefit(const QorMoveProp& prop, QorResource rsc,
                                                   int64_t migrationTimeMs, int64_t downTimeMs,
                                                   float& maxRatio) const
{
   return ComputeRscCostBenefit(prop, MoveEndsOf(prop._target, prop._dest), rsc, migrationTimeMs, downTimeMs,
                                maxRatio);
}

namespace {

// Stable time in milliseconds: the shorter positive stable duration of the
// two hosts, preferring the destination's only when it is shorter.
inline int64_t StableTimeMs(float srcStable, float dstStable)
{
   float stableSec = dstStable > 0.0f && dstStable < srcStable ? dstStable : srcStable;
   if (!(stableSec > 0.0f)) {
      stableSec = 0.0f;
   }
   return static_cast<int64_t>(std::min(static_cast<double>(stableSec) * 1000.0, 9.0e15));
}

// ComputeRscCostBenefit of a consumer whose source terms are known
// (side.costKnown) to a destination that is not its source: the full
// evaluation's values, with the source's terms at hand. Each gain is the
// source's term plus the destination's, added in the order the full
// evaluation adds them.
[[gnu::always_inline]] inline float KnownSourceRscCostBenefit(const QorMoveEnds::ConsumerSide& side,
                                                              const QorResourceProvider* dst,
                                                              const QorRebalHost* dstHost, QorResource rsc,
                                                              int64_t migrationTimeMs, int64_t downTimeMs,
                                                              float& maxRatio)
{
   const QorMoveEnds::ConsumerSide::SourceTerms& terms = side.source[rsc];
   const int64_t cd = Cap(dst, rsc);
   const int64_t moved = side.entitled[rsc];
   QorCostBenefitGains gains;
   const int64_t dstLoad = dst->_entitledSum[rsc];
   const int64_t dstAfter = dstLoad + moved;
   maxRatio = std::max(Ratio(dstAfter, cd), terms.ratio);
   gains.steady = std::min(dstAfter, cd) - std::min(dstLoad, cd) + terms.steady[0] - terms.steady[1];
   const int64_t dstMax = dst->_maxLoad[rsc];
   const int64_t dstMaxAfter = dstMax + moved;
   gains.worstSteady = std::min(
      std::min(dstMaxAfter, cd) - std::min(dstMax, cd) + terms.worstSteady[0] - terms.worstSteady[1], gains.steady);

   const int64_t s = StableTimeMs(terms.stableSec, dstHost != nullptr ? dstHost->_minStableDur[rsc] : 0.0f);

   int64_t dt = downTimeMs;
   if (migrationTimeMs >= 0) {
      dt = CountedDownMs(dt, side.ignoredDownMs, side.downTimeCounted);
      const int64_t dstCost = rsc == QOR_RESOURCE_CPU ? CpuMigCost(dstHost) : side.memMigCostMB;
      const int64_t dstRoom = std::max<int64_t>(0, cd - dstCost);
      const int64_t dstNow = std::min(dstLoad, dstRoom);
      const int64_t dstNowFull = std::min(dstLoad, cd);
      const int64_t dstWorst = std::min(dstMax, dstRoom);
      const int64_t dstWorstFull = std::min(dstMax, cd);
      gains.mig = terms.mig + dstNow - dstNowFull;
      gains.worstMig = std::min(terms.worstMig + dstWorst - dstWorstFull, gains.mig);
      if (dt > 0) {
         gains.down = std::max(terms.down + dstNow - dstNowFull - terms.loss, -(terms.cap + cd));
         gains.worstDown = std::max(terms.worstDown + dstWorst - dstWorstFull - terms.worstLoss, -(terms.cap + cd));
      }
   }
   const int64_t value = CostBenefitValueOf(migrationTimeMs, dt, s, side.pollMs, gains);
   const int64_t capacity = terms.cap + cd;
   if (capacity <= 0) {
      return 0.0f;
   }
   return static_cast<float>(value) / static_cast<float>(capacity);
}

} // namespace

float QorRebalanceAlgorithm::ComputeRscCostBenefit(const QorMoveProp& prop, const QorMoveEnds& ends, QorResource rsc,
                                                   int64_t migrationTimeMs, int64_t downTimeMs,
                                                   float& maxRatio) const
{
   const QorMoveEnds::ConsumerSide& side = ends.consumer;
   if (!side.costKnown || side.costSrc != ends.src || prop._dest == ends.src ||
       !(rsc == QOR_RESOURCE_CPU || rsc == QOR_RESOURCE_MEM)) {
      return FullRscCostBenefit(prop, ends, rsc, migrationTimeMs, downTimeMs, maxRatio);
   }
   return KnownSourceRscCostBenefit(side, prop._dest, ends.dstHost, rsc, migrationTimeMs, downTimeMs, maxRatio);
}

float QorRebalanceAlgorithm::FullRscCostBenefit(const QorMoveProp& prop, const QorMoveEnds& ends, QorResource rsc,
                                                int64_t migrationTimeMs, int64_t downTimeMs, float& maxRatio) const
{
   const QorOptions& options = Options();
   const int64_t t = PollMs(_module->GetSpi());
   const QorResourceProvider* src = ends.src;

   QorCostBenefitGains gains;
   gains.steady = RscGainFrom(prop, src, rsc, -1, -1, &maxRatio);
   gains.worstSteady = std::min(WorstRscGainFrom(prop, src, rsc), gains.steady);

   const QorRebalHost* srcHost = ends.srcHost;
   const QorRebalHost* dstHost = ends.dstHost;
   const int64_t s = StableTimeMs(srcHost != nullptr ? srcHost->_minStableDur[rsc] : 0.0f,
                                  dstHost != nullptr ? dstHost->_minStableDur[rsc] : 0.0f);

   int64_t dt = downTimeMs;
   if (migrationTimeMs >= 0) {
      dt = CountedDownMs(dt, IgnoredDownMs(options), DownTimeCounted(options, _relaxCostBenefitFilter));
      gains.mig = MigRscGainFrom(prop, src, rsc, -1, -1);
      gains.worstMig = std::min(
         MigrationGain(*this, prop, src, rsc, src != nullptr ? src->_maxLoad[rsc] : 0, prop._dest->_maxLoad[rsc]),
         gains.mig);
      if (dt > 0) {
         gains.down = DownTimeRscGainFrom(prop, src, rsc, false);
         gains.worstDown = DownTimeRscGainFrom(prop, src, rsc, true);
      }
   }
   const int64_t value = QorCostBenefitValue(migrationTimeMs, dt, s, t, gains);
   const int64_t capacity = Cap(src, rsc) + Cap(prop._dest, rsc);
   if (capacity <= 0) {
      return 0.0f;
   }
   return static_cast<float>(value) / static_cast<float>(capacity);
}

float QorRebalanceAlgorithm::ComputeCostBenefit(QorMoveProp& prop) const
{
   // Every value read from the model, nothing kept.
   if (!Options().GetBoolOption(QOR_OPT_COST_BENEFIT)) {
      return 0.0f;
   }
   const QorMoveEnds ends = MoveEndsOf(prop._target, prop._dest);
   const int64_t m = static_cast<int64_t>(prop._target->GetMigrationTime()) * 1000;
   const int64_t dt = prop._target->GetDownTime();
   float values[QOR_RESOURCE_NUM] = {};
   float ratios[QOR_RESOURCE_NUM] = {};
   values[QOR_RESOURCE_CPU] = FullRscCostBenefit(prop, ends, QOR_RESOURCE_CPU, m, dt, ratios[QOR_RESOURCE_CPU]);
   values[QOR_RESOURCE_MEM] = FullRscCostBenefit(prop, ends, QOR_RESOURCE_MEM, m, dt, ratios[QOR_RESOURCE_MEM]);
   float weights[QOR_RESOURCE_NUM] = {};
   GetWeights(ratios, weights);
   prop._costbenefit = values[QOR_RESOURCE_CPU] * weights[QOR_RESOURCE_CPU] +
                       values[QOR_RESOURCE_MEM] * weights[QOR_RESOURCE_MEM];
   return prop._costbenefit;
}

float QorRebalanceAlgorithm::ComputeCostBenefit(QorMoveProp& prop, const QorMoveEnds& ends) const
{
   QorMoveEnds::ConsumerSide& side = ends.consumer;
   const QorResourceConsumerInfo* target = prop._target;
   if (!side.known) {
      side.migrationMs = static_cast<int64_t>(target->GetMigrationTime()) * 1000;
      side.downMs = target->GetDownTime();
      for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
         MovedShare(target, r, side.entitled[r], side.relieved[r]);
         side.worstSrcExtra[r] = side.entitled[r] - target->GetMinStat(r);
      }
      side.known = true;
   }
   if (!side.costKnown || side.costSrc != ends.src) {
      FillCostTerms(side, *target, ends.src, Options(), _module->GetSpi(), _relaxCostBenefitFilter);
      side.costSrc = ends.src;
      side.costKnown = true;
   }
   if (!side.costBenefitOn) {
      if constexpr (QOR_CHECKING_BUILD) {
         QorMoveProp full = prop;
         QorCheckShortcutReal("kept cost-benefit option: cost-benefit", 0.0f, ComputeCostBenefit(full));
      }
      return 0.0f;
   }
   const int64_t m = side.migrationMs;
   const int64_t dt = side.downMs;
   float values[QOR_RESOURCE_NUM] = {};
   float ratios[QOR_RESOURCE_NUM] = {};
   if (prop._dest == ends.src) {
      values[QOR_RESOURCE_CPU] = FullRscCostBenefit(prop, ends, QOR_RESOURCE_CPU, m, dt, ratios[QOR_RESOURCE_CPU]);
      values[QOR_RESOURCE_MEM] = FullRscCostBenefit(prop, ends, QOR_RESOURCE_MEM, m, dt, ratios[QOR_RESOURCE_MEM]);
   } else {
      values[QOR_RESOURCE_CPU] = KnownSourceRscCostBenefit(side, prop._dest, ends.dstHost, QOR_RESOURCE_CPU, m, dt,
                                                           ratios[QOR_RESOURCE_CPU]);
      values[QOR_RESOURCE_MEM] = KnownSourceRscCostBenefit(side, prop._dest, ends.dstHost, QOR_RESOURCE_MEM, m, dt,
                                                           ratios[QOR_RESOURCE_MEM]);
   }
   float weights[QOR_RESOURCE_NUM] = {};
   GetWeights(ratios, weights);
   prop._costbenefit = values[QOR_RESOURCE_CPU] * weights[QOR_RESOURCE_CPU] +
                       values[QOR_RESOURCE_MEM] * weights[QOR_RESOURCE_MEM];
   if constexpr (QOR_CHECKING_BUILD) {
      // The consumer's figures and its source's terms read again from the
      // model.
      QorMoveProp full = prop;
      QorCheckShortcutReal("kept consumer and source terms: cost-benefit", prop._costbenefit,
                           ComputeCostBenefit(full));
   }
   return prop._costbenefit;
}

// ----------------------------------------------------------------- ratings

int QorRebalanceAlgorithm::RateMoveGoodness(float goodness) const
{
   return QorMoveRules(*this).RateGoodness(goodness);
}

int QorRebalanceAlgorithm::RateMoveCostBenefit(float costBenefit)
{
   if (std::isnan(costBenefit)) {
      return -2;
   }
   // The outer bounds are compared in double precision, the inner ones in
   // single precision.
   const double wide = costBenefit;
   if (wide < -0.1) {
      return -2;
   }
   if (costBenefit < 0.0f) {
      return -1;
   }
   if (costBenefit <= 0.0001f) {
      return 0;
   }
   if (wide < 0.1) {
      return 1;
   }
   return 2;
}

void QorRebalanceAlgorithm::AdjustCostBenefitRatingForMaxVmsLimit(const QorMoveProp& prop, int& rating) const
{
   rating = QorAdjustForVmLimit(QorAtBalancingVmLimit(AsHost(prop._dest)), rating);
}

// ------------------------------------------------------------- the decision

QorMoveProp QorRebalanceAlgorithm::ComputeMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst) const
{
   return ComputeMove(consumer, dst, QorMoveRules(*this));
}

QorMoveProp QorRebalanceAlgorithm::ComputeMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                               const QorMoveRules& rules) const
{
   SingleFault fault;
   if (!consumer->AffinityPermitsHost(dst, *this, fault)) {
      if (!fault._fault.IsNull()) {
         UpdateLBFaultsHistogram(fault._fault.GetPtr());
      }
      return QorMoveProp();
   }
   QorCandidateMemo memo;
   return ComputeAffineMove(consumer, dst, MoveEndsOf(consumer, dst), memo, nullptr, rules);
}

QorMoveProp QorRebalanceAlgorithm::ComputeAffineMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                                     const QorMoveEnds& ends) const
{
   QorCandidateMemo memo;
   return ComputeAffineMove(consumer, dst, ends, memo, nullptr, QorMoveRules(*this));
}

QorMoveProp QorRebalanceAlgorithm::ComputeAffineMove(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                                     const QorMoveEnds& ends, QorCandidateMemo& memo,
                                                     const QorMoveFigures* figures, const QorMoveRules& rules) const
{
   if (memo.kind == QorCandidateMemo::NO_BASIC_CAPACITY && ends.dstHost != nullptr && rules.verbose) {
      // The refusal found in an earlier pass: the hard constraints' check
      // is made again for what it writes to the trace.
      SingleFault fault;
      ends.dstHost->HasBasicCapacityFor(*consumer, fault);
   }
   ResolveCandidate(consumer, dst, ends, memo, true);
   switch (memo.kind) {
   case QorCandidateMemo::NO_BASIC_CAPACITY:
   case QorCandidateMemo::NO_CAPACITY:
   case QorCandidateMemo::NOT_PERMITTED:
      if (memo.faultKey != nullptr) {
         UpdateLBFaultsHistogram(memo.faultKey);
      }
      return QorMoveProp();
   case QorCandidateMemo::DOWN_TIME: {
      const QorMoveProp prop = QorMoveProp::Unrated(consumer, dst);
      prop.Print(*this, "Balance", "move", false);
      UpdateLBFaultsHistogram("DownTimeThresholdExceeded");
      return QorMoveProp();
   }
   default:
      break;
   }

   QorMoveProp prop = QorMoveProp::Unrated(consumer, dst);
   const float costBenefit = memo.costBenefit;
   prop._costbenefit = costBenefit;
   const bool verbose = rules.verbose;
   int costBenefitRating = memo.costBenefitRating;
   if (!verbose && rules.RefusesOutright(costBenefitRating)) {
      if constexpr (QOR_CHECKING_BUILD) {
         // The goodness not found: found, the rules refuse the move all the
         // same and leave no flag or count.
         QorMoveProp full = QorMoveProp::Unrated(consumer, dst);
         const float goodness = ComputeMoveGoodness(full);
         int adjusted = costBenefitRating;
         AdjustCostBenefitRatingForMaxVmsLimit(full, adjusted);
         const QorMoveVerdict verdict = rules.Judge(rules.RateGoodness(goodness), adjusted);
         QorCheckShortcut("outright refusal: accepted", false, verdict.accepted);
         QorCheckShortcut("outright refusal: a filter's flag or count", false, rules.HasEffects(verdict));
      }
      return QorMoveProp();
   }
   // An affinity set's goodness reads the hosts of its groups. For other
   // consumers the trace shows what the goodness computed, so it is kept
   // when the trace is on.
   const bool isSet = consumer->GetType() == QOR_CONSUMER_AFFINSET;
   const bool traced = !isSet && verbose;
   std::optional<QorMoveTrace> trace;
   if (traced) {
      trace.emplace();
   }
   QorMoveTrace* const traceOut = traced ? &*trace : nullptr;
   const float goodness = figures != nullptr ? ComputeMoveGoodness(prop, *figures, traceOut)
                                             : ComputeMoveGoodness(prop, isSet ? nullptr : ends.src, traceOut);
   // The destination host is at hand: the adjustment's two rules are
   // asked directly instead of finding the host again per candidate.
   costBenefitRating = QorAdjustForVmLimit(QorAtBalancingVmLimit(ends.dstHost), costBenefitRating);
   const bool accepted = rules.Accepts(rules.RateGoodness(goodness), costBenefitRating, nullptr);
   if (traced) {
      prop.Print(*this, "Balance", "move", accepted, ends.src, *trace);
   } else if (verbose) {
      prop.Print(*this, "Balance", "move", accepted);
   }
   return accepted ? prop : QorMoveProp();
}

void QorRebalanceAlgorithm::ResolveCandidate(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                             const QorMoveEnds& ends, QorCandidateMemo& memo,
                                             bool costBenefitNow) const
{
   if (memo.kind == QorCandidateMemo::UNKNOWN) {
      SingleFault fault;
      QorMoveEnds::ConsumerSide& side = ends.consumer;
      if (ends.dstHost != nullptr && !side.constraintsKnown) {
         side.constraints.Fill(*consumer);
         side.constraintsKnown = true;
      }
      // A plain VM's CPU minimum is the same on every host, and the
      // memory check of the hard constraints finds its memory minimum on
      // the host: the reservations check reads both from there.
      int neededMin[2] = {};
      bool neededKnown = false;
      bool basic = false;
      if (ends.dstHost != nullptr) {
         neededMin[QOR_RESOURCE_CPU] = static_cast<int>(side.constraints.cpuNeededMhz);
         basic = ends.dstHost->HasBasicCapacityFor(*consumer, side.constraints, fault, &neededMin[QOR_RESOURCE_MEM]);
         neededKnown = side.constraints.plainVm && ends.dstHost->_wyxConstraintsMgr._host == ends.dstHost->_snapshotHost;
      } else {
         basic = dst->HasBasicCapacityFor(*consumer, fault);
      }
      if (!basic) {
         memo.kind = QorCandidateMemo::NO_BASIC_CAPACITY;
      } else if (!(neededKnown && !_checkRealMin && dst->KnownMinimumsFit(neededMin)) &&
                 !dst->HasResourceCapacityFor(*consumer, neededKnown ? neededMin : nullptr, fault, _checkRealMin)) {
         memo.kind = QorCandidateMemo::NO_CAPACITY;
      } else if (DownTimeVerdict(*consumer, ends)) {
         memo.kind = QorCandidateMemo::DOWN_TIME;
      }
      if constexpr (QOR_CHECKING_BUILD) {
         // The full checks log their refusals at the trace's level: with
         // the trace on they would write those lines twice.
         if (ends.dstHost != nullptr && !QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose)) {
            WyxCheckCandidateHostChecks(*ends.dstHost, *consumer, _checkRealMin, basic,
                                        memo.kind != QorCandidateMemo::NO_CAPACITY, neededKnown ? neededMin : nullptr,
                                        fault);
         }
      }
      memo.faultKey = fault._fault.IsNull() ? nullptr : fault._fault->_GetType()->GetName();
      if (memo.kind != QorCandidateMemo::UNKNOWN) {
         return;
      }
      memo.kind = QorCandidateMemo::EVALUATED;
      memo.costBenefitRating = QorCandidateMemo::kRatingUnknown;
   }
   if (memo.kind != QorCandidateMemo::EVALUATED || memo.costBenefitRating != QorCandidateMemo::kRatingUnknown ||
       !costBenefitNow) {
      return;
   }
   // The cost-benefit reads only the consumer and the two hosts (not the
   // goodness): later passes reuse it while the cell holds. Without the
   // option it is 0, as a proposal's is.
   QorMoveProp prop = QorMoveProp::Unrated(consumer, dst);
   memo.costBenefit = ComputeCostBenefit(prop, ends);
   memo.costBenefitRating = static_cast<int8_t>(RateMoveCostBenefit(memo.costBenefit));
}

bool QorRebalanceAlgorithm::DownTimeTooLong(const QorResourceConsumerInfo& consumer) const
{
   const QorOptions& options = Options();
   const int downMs = consumer.GetDownTime();
   if (consumer.IsFtVm()) {
      return downMs / 1000.0 > options.GetIntOption(QOR_OPT_VM_MAX_DOWNTIME_FT);
   }
   return std::min(downMs, 900) / 1000.0 > options.GetIntOption(QOR_OPT_VM_MAX_DOWNTIME);
}

bool QorRebalanceAlgorithm::DownTimeVerdict(const QorResourceConsumerInfo& consumer, const QorMoveEnds& ends) const
{
   QorMoveEnds::ConsumerSide& side = ends.consumer;
   if (!side.downTimeKnown) {
      side.downTimeTooLong = DownTimeTooLong(consumer);
      side.downTimeKnown = true;
   }
   if constexpr (QOR_CHECKING_BUILD) {
      QorCheckShortcut("kept down-time verdict of the consumer", side.downTimeTooLong, DownTimeTooLong(consumer));
   }
   return side.downTimeTooLong;
}

bool QorRebalanceAlgorithm::MarkMoveFiltered(int goodnessRating, int costBenefitRating) const
{
   // A goodness rating too small for the cost-benefit's leaves the
   // verdict to the filter of the cost-benefit rating.
   return QorMoveRules(*this).Accepts(goodnessRating, costBenefitRating, nullptr);
}

bool QorRebalanceAlgorithm::FilterWithCostBenefit(QorMoveProp& prop) const
{
   const float costBenefit = ComputeCostBenefit(prop);
   // Tenths of the cost-benefit, truncated and floored at -4; a value that
   // is not a number counts as the floor.
   const double tenths = std::trunc(static_cast<double>(costBenefit * 10.0f));
   const int adjustment = std::isnan(tenths) ? -4 : static_cast<int>(std::max(-4.0, std::min(tenths, 1.0e6)));
   if (prop._rating + adjustment < 0) {
      prop.Print(*this, ReasonCodeToIdentifier(prop._reason), "admission", false, "rejected by cost benefit");
      return false;
   }
   prop._rating = std::min(4, prop._rating + Options().GetIntOption(QOR_OPT_MIN_STARS_FOR_MAND_MOVES));
   return true;
}
