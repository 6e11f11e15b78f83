// The constants of the move decision and the filters' effects.

#include "wyx/algo/engine/qorMoveRules.h"

#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorLog.h"

#include <algorithm>

// A null host is never at its limit. Reaching the limit already counts: with _maxVmsLBLimit at 10,
// a host with 10 VMs gives true and one with 9 gives false.
bool QorAtBalancingVmLimit(const QorRebalHost* host)
{
   return host != nullptr && host->_wyxConstraintsMgr._numVms >= host->_wyxConstraintsMgr._maxVmsLBLimit;
}

// Options and thresholds are read once here, so later changes to them don't reach these rules. The
// algorithm must outlive them, as they keep pointers into it.
QorMoveRules::QorMoveRules(const QorRebalanceAlgorithm& algorithm) : algo(&algorithm)
{
   for (int i = 0; i < 4; ++i) {
      starThresholds[i] = algorithm.GetGoodnessThreshold(i);
   }
   goodnessThreshold = starThresholds[1];
   goodnessBound = QorGoodnessBound(goodnessThreshold, algorithm._minGoodness);
   secondaryWeight = algorithm.SecondaryWeight();
   verbose = QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose);
   for (int r = 0; r < 3; ++r) {
      // Slot r serves cost-benefit rating r - 2: slot 0 is for -2, slot 2 for 0.
      filter[r] = FilterOf(algorithm, r - 2);
   }
   // Both flags are running results over rising goodness ratings: once one verdict at this c isn't
   // quiet, the entries for all higher g stay false. So quietUpTo[3][c + 2] covers the ratings -2
   // to 1.
   for (int c = -2; c <= 2; ++c) {
      bool quiet = true;
      bool plain = true;
      for (int g = -2; g <= 2; ++g) {
         const QorMoveVerdict verdict = Judge(g, c);
         quiet = quiet && RefusesQuietly(verdict);
         plain = plain && IsPlain(verdict);
         quietUpTo[g + 2][c + 2] = quiet;
         plainUpTo[g + 2][c + 2] = plain;
      }
   }
   for (int g = 0; g < 5; ++g) {
      // True when goodness ratings up to g - 2 are refused quietly whatever the cost-benefit
      // rating.
      refusesAllUpTo[g] = std::all_of(std::begin(quietUpTo[g]), std::end(quietUpTo[g]), [](bool q) { return q; });
   }
   // Refused outright: every goodness refused quietly, at the rating as it
   // is and as a destination at its VM limit adjusts it.
   for (int c = -2; c <= 2; ++c) {
      // Row 4 covers the whole goodness range. The adjusted rating is used as an index, so it must
      // stay within -2 to 2.
      refusesOutright[c + 2] = quietUpTo[4][c + 2] && quietUpTo[4][QorAdjustForVmLimit(true, c) + 2];
   }
}

QorMoveRules::Filter QorMoveRules::FilterOf(const QorRebalanceAlgorithm& algorithm, int costBenefitRating)
{
   const QorOptions& options = algorithm.Options();
   Filter result;
   if (costBenefitRating == 0) {
      // The goodness is positive but no larger than the minimum goodness.
      if (options.GetBoolOption(QOR_OPT_SEVERE_IMBALANCE_RELAX_MIN_GOODNESS)) {
         result.flag = &algorithm._MGfiltering;
         result.accepts = algorithm._minGoodness == 0.0f;
         result.key = result.accepts ? nullptr : "MinGoodnessFiltering";
      }
      return result;
   }
   const bool drop = options.GetBoolOption(QOR_OPT_SEVERE_IMBALANCE_DROP_COST_BENEFIT);
   const int relax = options.GetEnumOption(QOR_OPT_SEVERE_IMBALANCE_RELAX_COST_BENEFIT);
   bool relaxable = false;
   // Rating -1 is relaxed by either relax setting or by drop, -2 by drop alone; for others the
   // filter keeps its defaults.
   if (costBenefitRating == -1) {
      relaxable = relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB ||
                  relax == QOR_SEVERE_IMBALANCE_RELAX_COST_BENEFIT::RELAX_CB_DOWNTIME || drop;
   } else if (costBenefitRating == -2) {
      relaxable = drop;
   }
   if (relaxable) {
      result.flag = &algorithm._CBfiltering;
      result.accepts = algorithm._relaxCostBenefitFilter;
      // An accepting filter has no key, so ApplyFilter counts only refusals.
      result.key = result.accepts ? nullptr : "CostBenefitFiltering";
   }
   return result;
}

bool QorMoveRules::ApplyFilter(const Filter& applied, const QorRebalanceAlgorithm& algorithm, int* count)
{
   // Stored only when it changes: the search's threads read the object's
   // neighbouring members all the time.
   if (applied.flag != nullptr && !applied.flag->load(std::memory_order_relaxed)) {
      applied.flag->store(true);
   }
   if (applied.key != nullptr) {
      // A caller's counter replaces the histogram update, so such a caller has to account for
      // these refusals itself.
      if (count != nullptr) {
         ++*count;
      } else {
         algorithm.UpdateLBFaultsHistogram(applied.key);
      }
   }
   return applied.accepts;
}
