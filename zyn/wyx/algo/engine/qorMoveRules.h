// The rules that decide a candidate move, each written once: the goodness
// rating, the star rating, the balancing VM limit's adjustment of the
// cost-benefit rating, the filters, and the choice of the best move (the
// network rule and the tie rule). Every way of rating a candidate (the
// full evaluation, the traced and the quiet ratings of known candidates,
// the bound of a row) decides through these.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

class QorRebalHost;

// The goodness rating of a move, -2 to 2, against the goodness threshold
// of rating 1 and the bound (the smaller of that threshold and the
// minimum goodness). A goodness that is not a number is never worth a move.
inline int QorRateGoodness(float goodness, float threshold, float bound)
{
   if (std::isnan(goodness)) {
      return -2;
   }
   if (goodness < -bound) {
      return -2;
   }
   if (goodness <= 0.0f) {
      return -1;
   }
   if (goodness <= bound) {
      return 0;
   }
   if (goodness <= threshold) {
      return 1;
   }
   return 2;
}

// The bound of the goodness ratings 0 and 1: the smaller of the goodness
// threshold of rating 1 and the minimum goodness.
inline float QorGoodnessBound(float threshold, float minGoodness)
{
   return std::min(threshold, minGoodness);
}

// The largest normalized entitlement of a move's source, before or after
// it, as the weights read it: at least 1 for sio.
inline float QorSourceMaxRatio(QorResource rsc, float before, float after)
{
   const float ratio = std::max(before, after);
   return rsc == QOR_RESOURCE_SIO && ratio < 1.0f ? 1.0f : ratio;
}

// The largest normalized entitlement of a move's destination, before or
// after it.
inline float QorDestMaxRatio(float before, float after)
{
   return std::max(before, after);
}

// The ratio by which a resource's weight of a move's goodness is chosen:
// the largest of the cluster's maximum ratio and the two hosts'.
inline float QorWeightRatio(float maxDcRatio, float dstRatio, float srcRatio)
{
   return std::max(maxDcRatio, std::max(dstRatio, srcRatio));
}

// The weight ratio of a move's change of one resource: the cluster's
// maximum ratio, the destination's ratio of the change (QorDestMaxRatio)
// and the source's, `srcRatio` (QorSourceMaxRatio of the change, which a
// search finds once per consumer). An affinity set's ratios are its own
// (ComputeCompoundRscGoodness) and go to QorWeightRatio as they are.
inline float QorChangeWeightRatio(float maxDcRatio, float srcRatio, float destBefore, float destAfter)
{
   return QorWeightRatio(maxDcRatio, QorDestMaxRatio(destBefore, destAfter), srcRatio);
}

// The star rating of a goodness: the first of ratings 0 to 3 whose goodness
// threshold it does not exceed, else 4.
inline int QorStarRating(float goodness, const float thresholds[4])
{
   for (int rating = 0; rating <= 3; ++rating) {
      if (goodness <= thresholds[rating]) {
         return rating;
      }
   }
   return 4;
}

// The resource a move's reason names: of the balanced resources (in the
// algorithm's order) the first whose weighted goodness is largest in size;
// CPU without any.
inline QorResource QorMainResource(const QorResource* rsc, int count, const float goodness[],
                                   const float weights[])
{
   QorResource main = count == 0 ? QOR_RESOURCE_CPU : rsc[0];
   float mainWeighted = 0.0f;
   for (int k = 0; k < count; ++k) {
      const float weighted = goodness[rsc[k]] * weights[rsc[k]];
      if (k == 0 || std::fabs(weighted) > std::fabs(mainWeighted)) {
         main = rsc[k];
         mainWeighted = weighted;
      }
   }
   return main;
}

// Whether the host has reached its balancing VM limit.
bool QorAtBalancingVmLimit(const QorRebalHost* host);

// A destination at its balancing VM limit rates an acceptable cost-benefit
// as -1.
inline int QorAdjustForVmLimit(bool dstAtLimit, int costBenefitRating)
{
   return dstAtLimit && costBenefitRating >= 0 ? -1 : costBenefitRating;
}

// The tie rule: a later candidate replaces the best only with a larger
// goodness; an equal one leaves the best as it is.
inline bool QorBeatsBest(float goodness, float bestGoodness)
{
   return goodness > bestGoodness;
}

// The network rule: whether the best so far stays against a new candidate
// (one allowed to its destination). A move that relieves a saturated host
// wins over one that does not unless its goodness rating is lower; one that
// does not relieve wins over one that does only with a higher rating; else
// the tie rule decides. Ratings are QorRateGoodness's with the threshold
// and bound given.
inline bool QorNetworkBestStays(float goodness, bool relieves, float bestGoodness, bool bestRelieves,
                                float threshold, float bound)
{
   if (relieves && !bestRelieves) {
      return QorRateGoodness(goodness, threshold, bound) < QorRateGoodness(bestGoodness, threshold, bound);
   }
   if (bestRelieves && !relieves) {
      return QorRateGoodness(bestGoodness, threshold, bound) >= QorRateGoodness(goodness, threshold, bound);
   }
   return !QorBeatsBest(goodness, bestGoodness);
}

// What an accepted candidate does to the best so far.
enum class QorBestChoice : uint8_t {
   REFUSED,    // network-aware: a VM that sends traffic to a saturated host
   NOT_BETTER, // the best stays, and the candidate counts for nothing
   BEST_STAYS, // network-aware: the best stays; the candidate is a valid move
   REPLACES,   // the candidate becomes the best
};

// Whether the choice makes the candidate a valid move of its two hosts.
inline bool QorChoiceIsValidMove(QorBestChoice choice)
{
   return choice == QorBestChoice::BEST_STAYS || choice == QorBestChoice::REPLACES;
}

// What an accepted candidate does to the best so far (none when
// `bestValid` is false). `sendsTraffic`, `dstSaturated`, `relieves` and
// `bestRelieves` matter only when network-aware; the threshold and bound
// are QorRateGoodness's.
inline QorBestChoice QorChooseBest(bool networkAware, bool bestValid, float goodness, float bestGoodness,
                                   bool sendsTraffic, bool dstSaturated, bool relieves, bool bestRelieves,
                                   float threshold, float bound)
{
   if (networkAware) {
      // A saturated destination takes no VM that sends traffic.
      if (sendsTraffic && dstSaturated) {
         return QorBestChoice::REFUSED;
      }
      if (bestValid && QorNetworkBestStays(goodness, relieves, bestGoodness, bestRelieves, threshold, bound)) {
         return QorBestChoice::BEST_STAYS;
      }
      return QorBestChoice::REPLACES;
   }
   return !bestValid || QorBeatsBest(goodness, bestGoodness) ? QorBestChoice::REPLACES : QorBestChoice::NOT_BETTER;
}

// The verdict of the ratings and filters on one candidate: whether it is
// accepted, and the filter (by cost-benefit rating + 2) that decided, or -1.
struct QorMoveVerdict {
   bool accepted = false;
   int filter = -1;
};

// The constants of the move decision for one search (or one evaluation
// outside it), read from the algorithm object and its options once.
struct QorMoveRules {
   // What the filters do with a cost-benefit rated -2, -1 and 0 (by rating
   // + 2) after a goodness too small to make up for it: whether the move is
   // accepted all the same, the flag it sets and the histogram key it
   // counts (none when null).
   struct Filter {
      bool accepts = false;
      std::atomic<bool>* flag = nullptr;
      const char* key = nullptr;
   };

   explicit QorMoveRules(const QorRebalanceAlgorithm& algo);

   // The filter of a cost-benefit rating, -2 to 0.
   static Filter FilterOf(const QorRebalanceAlgorithm& algo, int costBenefitRating);
   // Sets the filter's flag and counts its key: into `count` when given,
   // else into the algorithm's histogram. Answers whether the filter lets
   // the move through.
   static bool ApplyFilter(const Filter& filter, const QorRebalanceAlgorithm& algo, int* count);

   int RateGoodness(float goodness) const { return QorRateGoodness(goodness, goodnessThreshold, goodnessBound); }
   int StarRating(float goodness) const { return QorStarRating(goodness, starThresholds); }
   // A goodness rating that refuses a move whatever its cost-benefit,
   // before the filters.
   static bool RefusesGoodness(int goodnessRating) { return goodnessRating < 0; }
   // Whether Judge refuses every move of that cost-benefit rating (before
   // the balancing VM limit's adjustment), whatever its goodness and its
   // destination, and the filter that decides sets no flag and counts
   // nothing: such a move needs no goodness (and, with the trace off,
   // leaves no trace). Found from Judge and the filters when the rules are
   // made.
   bool RefusesOutright(int costBenefitRating) const
   {
      return costBenefitRating >= -2 && costBenefitRating <= 2 && refusesOutright[costBenefitRating + 2];
   }
   // The verdict on a candidate of the two ratings, without the filters'
   // flags and counts. The cost-benefit rating is the one adjusted for the
   // destination's balancing VM limit (QorAdjustForVmLimit).
   QorMoveVerdict Judge(int goodnessRating, int costBenefitRating) const
   {
      QorMoveVerdict verdict;
      if (RefusesGoodness(goodnessRating)) {
         return verdict;
      }
      if (goodnessRating + costBenefitRating >= 1) {
         verdict.accepted = true;
         return verdict;
      }
      verdict.filter = costBenefitRating + 2;
      verdict.accepted = filter[verdict.filter].accepts;
      return verdict;
   }
   // Whether the verdict sets a flag or counts a key.
   bool HasEffects(const QorMoveVerdict& verdict) const
   {
      return verdict.filter >= 0 && (filter[verdict.filter].flag != nullptr || filter[verdict.filter].key != nullptr);
   }
   // Whether the verdict refuses the candidate without a flag or a count:
   // a candidate so refused may be skipped unrated.
   bool RefusesQuietly(const QorMoveVerdict& verdict) const { return !verdict.accepted && !HasEffects(verdict); }
   // Whether the verdict refuses the candidate quietly or accepts it
   // without a filter.
   bool IsPlain(const QorMoveVerdict& verdict) const
   {
      return RefusesQuietly(verdict) || (verdict.accepted && verdict.filter < 0);
   }
   // Of the candidates whose goodness rating is at most
   // `maxGoodnessRating` (a bound's): whether Judge refuses every one
   // quietly whatever its cost-benefit rating; and, by cost-benefit rating
   // (adjusted for the destination's VM limit) + 2, whether it refuses
   // each quietly or accepts it without a filter.
   bool RefusesAllUpTo(int maxGoodnessRating) const { return refusesAllUpTo[maxGoodnessRating + 2]; }
   const bool* PlainUpTo(int maxGoodnessRating) const { return plainUpTo[maxGoodnessRating + 2]; }
   // Sets the flag of the verdict's filter and counts its key: into
   // `counts` (by filter) when given, else into the algorithm's histogram.
   // Answers whether the candidate is accepted. Inline: every rated
   // candidate of the search comes here, most with no filter to apply.
   bool Apply(const QorMoveVerdict& verdict, int* counts) const
   {
      if (verdict.filter < 0) {
         return verdict.accepted;
      }
      return ApplyFilter(filter[verdict.filter], *algo, counts != nullptr ? &counts[verdict.filter] : nullptr);
   }
   // Judge and Apply; the cost-benefit rating adjusted as Judge's.
   bool Accepts(int goodnessRating, int costBenefitRating, int* counts) const
   {
      return Apply(Judge(goodnessRating, costBenefitRating), counts);
   }
   QorBestChoice Choose(bool networkAware, bool bestValid, float goodness, float bestGoodness, bool sendsTraffic,
                        bool dstSaturated, bool relieves, bool bestRelieves) const;

   const QorRebalanceAlgorithm* algo = nullptr;
   float starThresholds[4] = {}; // the goodness thresholds of star ratings 0 to 3
   float goodnessThreshold = 0.0f; // of goodness rating 1
   float goodnessBound = 0.0f;     // the smaller of it and the minimum goodness
   float secondaryWeight = 0.0f; // of the weights (WeightsFor), a fraction
   bool verbose = false; // whether the move trace is written
   Filter filter[3];     // by cost-benefit rating + 2
   // What Judge does with the goodness ratings up to one (by that rating +
   // 2) and a cost-benefit rating (+ 2), found from Judge when the rules
   // are made: whether it refuses each quietly (RefusesQuietly), and
   // whether each is plain (IsPlain). RefusesOutright, RefusesAllUpTo and
   // PlainUpTo read them.
   bool quietUpTo[5][5] = {};
   bool plainUpTo[5][5] = {};
   bool refusesAllUpTo[5] = {};  // RefusesAllUpTo, by goodness rating + 2
   bool refusesOutright[5] = {}; // RefusesOutright, by cost-benefit rating + 2
};

inline QorBestChoice QorMoveRules::Choose(bool networkAware, bool bestValid, float goodness, float bestGoodness,
                                          bool sendsTraffic, bool dstSaturated, bool relieves,
                                          bool bestRelieves) const
{
   return QorChooseBest(networkAware, bestValid, goodness, bestGoodness, sendsTraffic, dstSaturated, relieves,
                        bestRelieves, goodnessThreshold, goodnessBound);
}
