// The rebalance algorithm's view of the goodness metrics: the cluster's
// imbalance (the weighted imbalances of the balanced resources), whether it
// calls for balancing at the configured migration rate, and the reason code
// of a balancing move by resource.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"

namespace {

// The highest star rating of an imbalance. A severe imbalance at that rating
// with a migration threshold of the same value is judged by the rating's
// goodness threshold, since no rating lies above it.
constexpr int QOR_MAX_IMBALANCE_STARS = 4;

} // namespace

float QorRebalanceAlgorithm::GetOverallImbalance() const
{
   float weights[QOR_RESOURCE_NUM] = {};
   GetWeights(_maxDcRatio, weights);
   float imbalance = 0.0f;
   for (QorResource rsc : _rscVec) {
      if (_goodnessMetric[rsc]) {
         imbalance += weights[rsc] * _goodnessMetric[rsc]->GetImbalance();
      }
   }
   return imbalance;
}

bool QorRebalanceAlgorithm::ClusterImbalanced(int& stars, int& threshold, bool severe) const
{
   stars = 5;
   threshold = _config->_zabrixRate;
   const float imbalance = GetOverallImbalance();
   stars = GetStarRating(imbalance);
   if (!severe) {
      return stars >= threshold;
   }
   if (stars == QOR_MAX_IMBALANCE_STARS && threshold == QOR_MAX_IMBALANCE_STARS) {
      return imbalance > GetGoodnessThreshold(QOR_MAX_IMBALANCE_STARS);
   }
   return stars > threshold;
}

QorReasonCode QorRebalanceAlgorithm::GetRebalanceReason(QorResource rsc)
{
   switch (rsc) {
   case QOR_RESOURCE_CPU:
      return fairnessCpuAvg;
   case QOR_RESOURCE_MEM:
      return fairnessMemAvg;
   case QOR_RESOURCE_SIO:
      return balanceDatastoreIOLoad;
   case QOR_RESOURCE_DISKSPACE:
      return balanceDatastoreSpaceUsage;
   case QOR_RESOURCE_RESERV_IOPS:
   default:
      return balanceDatastoreIOPSReservation;
   }
}
