// The search for disk moves on the storage snapshot: overloaded datastores,
// the evaluation of one candidate move with its space, I/O and reservation
// filters, the I/O cost-benefit of a move, the conditions that end I/O
// balancing, the repair of space and reserved-IOPS threshold violations, the
// storage rule fixes and the evacuation of datastores.

#include "wyx/algo/engine/qorStorageSnapshot.h"

#include "wyx/algo/engine/qorStorageIOModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/base/qorLog.h"

#include "brakvel/log.h"
#include "brakvel/exception.h"
#include "kox/faults.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Slopes at or below this value count as not measured. ComputeMoveBenefit divides by the source
// slope, so it gives up on such a datastore instead of dividing by something near zero.
constexpr float kMinSlope = 0.0001f;
// Scales each percentile's term in both the benefit and the cost. ComputeCostBenefit subtracts one
// from the other, so the two sums must keep the same weight.
constexpr double kPercentileWeight = 0.2;
// Cost of one move per unit of slope and outstanding I/O.
constexpr double kMoveCostFactor = 20.0;

// Read plus measured write outstanding I/O of a datastore at a percentile.
double OioLoad(const QorRebalDatastore& ds, int i)
{
   // Without valid statistics the write part counts as zero and the load is the read sum alone.
   const double write = ds._dsStats.valid ? ds._dsStats.oioWrite[i] : 0.0;
   return ds._sumReadOio[i] + write;
}

} // namespace

// Sorts the most heavily used datastore first. The id breaks ties, which keeps the order strict
// and the same from run to run.
bool QorDatastoreResourceUtilLarger::operator()(const QorRebalDatastore* a, const QorRebalDatastore* b) const
{
   const float na = a->GetNormEntitled(_rsc, true, 0);
   const float nb = b->GetNormEntitled(_rsc, true, 0);
   if (na != nb) {
      return na > nb;
   }
   return a->GetId() < b->GetId();
}

// Orders disks by how little work a move should take, cheapest first. Activity outranks size: a
// large disk of an inactive VM comes before a small disk of an active one.
bool OverheadLower::operator()(const QorRebalDisk* a, const QorRebalDisk* b) const
{
   const bool activeA = a->IsVmActive();
   const bool activeB = b->IsVmActive();
   if (activeA != activeB) {
      return !activeA;
   }
   int64_t sizeA = a->GetConsumedResource(QOR_RESOURCE_DISKSPACE);
   int64_t sizeB = b->GetConsumedResource(QOR_RESOURCE_DISKSPACE);
   // Both disks are active here or neither is, so testing one is enough. Data written during the
   // copy counts as extra size: size 1000 with write rate 5 and migration time 100 counts as 1500
   // and sorts after a disk of 1200 without writes.
   if (activeA) {
      const QorPercentile p = QorStorageTunables::basePercentile;
      sizeA += QorStorageToInt(static_cast<double>(a->GetWriteKbps(p)) * a->_migrationTime);
      sizeB += QorStorageToInt(static_cast<double>(b->GetWriteKbps(p)) * b->_migrationTime);
   }
   if (sizeA != sizeB) {
      return sizeA < sizeB;
   }
   return a->GetId() < b->GetId();
}

// ----------------------------------------------------- overloaded datastores

void QorStorageIOSnapshot::GetOverloadedDatastores(std::vector<QorRebalDatastore*>& list, QorResource rsc)
{
   // The caller's list is replaced, while the _rscOverloaded flags are only raised here, not
   // lowered. EvaluateMoveProp later reads those flags to choose its filter.
   list.clear();
   const QorGoodnessMetric* ioMetric = _goodnessMetric[QOR_RESOURCE_SIO].GetPtr();
   // I/O overload is considered only when I/O balancing is enabled, a metric exists and the
   // imbalance has reached the threshold; an imbalance equal to the threshold counts.
   bool needIo = IsIoLoadBalancingEnabled() && ioMetric != nullptr &&
                 ioMetric->GetImbalance() >= QorStorageTunables::imbalanceThreshold;
   const int maxModifications = Options().GetIntOption(QOR_OPT_MAX_IO_MODIFICATIONS);
   if (needIo) {
      for (const auto& entry : _resourceProviders) {
         const QorRebalDatastore* ds = static_cast<const QorRebalDatastore*>(entry.second.GetPtr());
         // One datastore at the modification limit switches off I/O balancing for the whole
         // snapshot, not just for itself. The loop runs on so that each such datastore is logged.
         if (ds->_state == QOR_HOST_OK && ds->_numModifications >= maxModifications) {
            QOR_LOG(qorLogVar, QorLevel::verbose, "Skipping IO LB due to fudged data for Datastore %1 numModifications %2",
                    ds->GetName(), ds->_numModifications);
            needIo = false;
         }
      }
   }
   for (const auto& entry : _resourceProviders) {
      QorRebalDatastore* ds = static_cast<QorRebalDatastore*>(entry.second.GetPtr());
      if (ds->_state != QOR_HOST_OK) {
         continue;
      }
      const double latency = ds->GetLatTotal(QorStorageTunables::basePercentile, _useDeviceLevelDatastoreLatency);
      const int excessSpace = ds->SpaceUsedAboveThreshMB();
      const int excessReservation = ds->ReservedIOPSAboveCapacity();
      // Only the requested resource can put a datastore on the list. Excess must be strictly
      // positive, so a datastore exactly at its limit is not overloaded.
      if (excessSpace > 0 && rsc == QOR_RESOURCE_DISKSPACE) {
         list.push_back(ds);
         ds->_rscOverloaded[QOR_RESOURCE_DISKSPACE] = true;
         QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore %1 space overloaded; excessMB=%2, threshMB=%3", ds->GetName(),
                 excessSpace, ds->_snapshotDatastore->_freeSpaceThresholdMB);
      } else if (excessReservation > 0 && rsc == QOR_RESOURCE_RESERV_IOPS) {
         list.push_back(ds);
         ds->_rscOverloaded[QOR_RESOURCE_RESERV_IOPS] = true;
         QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore %1 IOPS reservation overloaded; excessReservedIOPS=%2",
                 ds->GetName(), excessReservation);
      } else if (rsc == QOR_RESOURCE_SIO && needIo &&
                 static_cast<float>(latency) >= static_cast<float>(QorStorageTunables::latencyThreshold)) {
         // A latency equal to the threshold already counts as overloaded. Both sides are narrowed
         // to float before they are compared.
         list.push_back(ds);
         ds->_rscOverloaded[QOR_RESOURCE_SIO] = true;
         QOR_LOG(qorLogVar, QorLevel::verbose, "Datastore %1 IO overloaded; latency=%2, thresh=%3", ds->GetName(),
                 QorStorageFormat("%.4g", latency), QorStorageTunables::latencyThreshold);
      }
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "GetOverloadedDatastores: Resource: %1 - %2 overloaded", QorStorageResourceName(rsc),
           list.size());
}

// ------------------------------------------------------- move evaluation

bool QorStorageIOSnapshot::IsMoveRiskyForSpaceGrowth(const QorMoveProp& prop) const
{
   // The answer leans to "risky": an invalid move, a destination that is not a datastore and one
   // without capacity all return true.
   if (!prop.IsValid()) {
      return true;
   }
   const QorRebalDatastore* dst = dynamic_cast<const QorRebalDatastore*>(prop._dest);
   const QorResourceProvider* src = FindResourceProvider(prop._target->GetHostId());
   if (dst == nullptr) {
      return true;
   }
   const int dstCap = dst->_capacity[QOR_RESOURCE_DISKSPACE];
   // A destination without space capacity can take nothing.
   if (dstCap <= 0) {
      return true;
   }
   // The share of the destination in use if the moved disks and everything already there reach
   // their maximum size. With capacity 1000, a maximum load of 700 and a target maximum of 200, e
   // is 0.9.
   const double e =
      (static_cast<double>(prop._target->GetMaxStat(QOR_RESOURCE_DISKSPACE)) + dst->_maxLoad[QOR_RESOURCE_DISKSPACE]) /
      dstCap;
   // Growth that still leaves the free space threshold untouched is acceptable at once. With
   // capacity 1000 and a threshold of 200 the limit is 0.8, so an e of 0.9 goes on to the
   // comparison with the source.
   if (e <= 1.0 - static_cast<double>(dst->_snapshotDatastore->_freeSpaceThresholdMB) / dstCap) {
      return false;
   }
   // A source that is missing or has no capacity gives h = 0, so a destination with an e of zero
   // or more is then judged risky.
   const int srcCap = src != nullptr ? src->_capacity[QOR_RESOURCE_DISKSPACE] : 0;
   const double h = srcCap > 0 ? static_cast<double>(src->_maxLoad[QOR_RESOURCE_DISKSPACE]) / srcCap : 0.0;
   if (e >= h) {
      return true;
   }
   // The destination may pass its limit only if the source would be fuller by at least the
   // threshold. With h 0.97 and e 0.9 the gap is 0.07: a threshold of 0.05 accepts the move, 0.1
   // calls it risky.
   return _spaceDiffThresh > h - e;
}

// Asks for two things: the source is now fuller than the destination by more than
// _spaceDiffThresh, and later growth is not risky. A gap equal to the threshold fails. A missing
// source counts as empty.
bool QorStorageIOSnapshot::PassesSpaceFilter(const QorResourceProvider* src, const QorMoveProp& prop) const
{
   const float srcNorm = src != nullptr ? src->GetNormEntitled(QOR_RESOURCE_DISKSPACE, true, 0) : 0.0f;
   const float dstNorm = prop._dest->GetNormEntitled(QOR_RESOURCE_DISKSPACE, true, 0);
   return _spaceDiffThresh < srcNorm - dstNorm && !IsMoveRiskyForSpaceGrowth(prop);
}

// The move itself is ignored: the option gives one stable time, in seconds, for all moves.
float QorStorageIOSnapshot::EstimateStableTime(const QorMoveProp&) const
{
   return static_cast<float>(Options().GetIntOption(QOR_OPT_IO_STABLE_TIME_SECS));
}

// Estimates the latency saved by a move, weighted by the outstanding I/O that feels it. It returns
// -1 when the move cannot be judged, but a computed benefit can be negative too, so the sign alone
// does not tell the two apart.
float QorStorageIOSnapshot::ComputeMoveBenefit(const QorMoveProp& prop) const
{
   const QorRebalDatastore* src = FindDatastore(prop._target->GetHostId());
   const QorRebalDatastore* dst = dynamic_cast<const QorRebalDatastore*>(prop._dest);
   if (src == nullptr || dst == nullptr) {
      return -1.0f;
   }
   double io[NUM_PERCENTILES] = {};
   double moved[NUM_PERCENTILES] = {};
   for (const QorRebalVm* member : prop._target->GetVmSet()) {
      const QorRebalDisk* disk = dynamic_cast<const QorRebalDisk*>(member);
      if (disk == nullptr) {
         continue;
      }
      // A consumer may hold several disks, so their figures are summed per percentile: io is the
      // load used to share out latency, moved is the read plus write outstanding I/O used as
      // weight.
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         const QorPercentile p = static_cast<QorPercentile>(i);
         io[i] += disk->GetIOLoad(p);
         moved[i] += static_cast<double>(disk->GetOioRead(p)) + disk->GetOioWrite(p);
      }
   }
   const double srcSlope = src->_dsStats.slope;
   const double dstSlope = dst->_dsStats.slope;
   // Must come before the loop, which divides by srcSlope.
   if (static_cast<float>(dstSlope) <= kMinSlope || static_cast<float>(srcSlope) <= kMinSlope) {
      QOR_LOG(qorLogVar, QorLevel::verbose,
              "CostBenefit: TULK:%1 From Src:%2 to Dst:%3 Slopes of host not available SrcSlope %4 dstSlope %5",
              prop._target->GetName(), src->GetName(), dst->GetName(), srcSlope, dstSlope);
      return -1.0f;
   }
   const double defaultIntercept = QorStorageTunables::defaultStorageDeviceIntercept;
   double benefit = 0.0;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      const QorPercentile p = static_cast<QorPercentile>(i);
      const double srcLat = src->GetLatTotal(p, _useDeviceLevelDatastoreLatency);
      const double dstLat = dst->GetLatTotal(p, _useDeviceLevelDatastoreLatency);
      double srcDelta = 0.0;
      double dstDelta = 0.0;
      double dstAfter = dstLat;
      // With a source load below 1 there is nothing to share out: both deltas stay 0 and the
      // destination keeps its present latency. The test also guards the division below.
      if (src->_sumIOLoad[i] >= 1) {
         // The moved disks answer for their share of the latency above the intercept. With io 20
         // of a load of 100, latency 30 and intercept 5, the source gets faster by 0.2 * 25 = 5.
         // The intercept is capped at the default.
         srcDelta = io[i] / src->_sumIOLoad[i] * (srcLat - std::min(src->_dsStats.intercept, defaultIntercept));
         // Happens when the measured latency lies below the intercept. The delta is then set to
         // zero so that the move is not charged for slowing its source.
         if (srcDelta < 0.0) {
            QOR_LOG(qorLogVar, QorLevel::verbose,
                    "CostBenefit: TULK:%1 From Src:%2 to Dst:%3 Source Latency cannot be computed properly SrcLat %4 "
                    "srcLatDelta %5",
                    prop._target->GetName(), src->GetName(), dst->GetName(), srcLat, srcDelta);
            srcDelta = 0.0;
         }
         // A nearly idle destination has no useful latency of its own, so one is built from the
         // slopes. With srcDelta 5, slopes 0.5 and 0.25 and intercept 4, dstAfter is 5 / 0.5 *
         // 0.25 + 4 = 6.5. dstDelta stays 0.
         if (dst->_sumIOLoad[i] < 1) {
            dstAfter = srcDelta / srcSlope * dstSlope + std::min(dst->_dsStats.intercept, defaultIntercept);
         } else {
            // The source's relief is converted by the ratio of the slopes. With srcDelta 5 and
            // slopes 0.5 and 0.25 the destination gets slower by 2.5, so a latency of 10 becomes
            // 12.5.
            dstDelta = srcDelta * dstSlope / srcSlope;
            dstAfter = dstLat + dstDelta;
         }
      }
      const double gain = srcLat - dstAfter;
      // A negative gain is only logged. It still enters the term below, where relief for the I/O
      // left on the source can outweigh it.
      if (gain < 0.0) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 "CostBenefit: TULK:%1 From Src:%2 to Dst:%3 moved IO will experience more latency on destination "
                 "SrcLat %4 dstLat %5",
                 prop._target->GetName(), src->GetName(), dst->GetName(), srcLat, dstLat);
      }
      // Adds up the I/O that stays on the source, the I/O already on the destination and the moved
      // I/O. With loads 100 and 40, moved 20, srcDelta 5, dstDelta 2.5 and gain 17.5 this is 80 *
      // 5 - 40 * 2.5 + 20 * 17.5 = 650, weighted to 130.
      const double term = (OioLoad(*src, i) - moved[i]) * srcDelta - OioLoad(*dst, i) * dstDelta + moved[i] * gain;
      benefit += term * kPercentileWeight;
   }
   return static_cast<float>(benefit);
}

// Cost per second of copying, driven by the load on both datastores. The size of the disks does
// not appear here; it counts through the migration time that ComputeCostBenefit multiplies in.
// Slopes 0.5 and 0.25 with loads 100 and 40 give (1000 + 200) * 0.2 = 240 for one percentile.
float QorStorageIOSnapshot::ComputeMoveCost(const QorMoveProp& prop) const
{
   const QorRebalDatastore* src = FindDatastore(prop._target->GetHostId());
   const QorRebalDatastore* dst = dynamic_cast<const QorRebalDatastore*>(prop._dest);
   if (src == nullptr || dst == nullptr) {
      return 0.0f;
   }
   double cost = 0.0;
   for (int i = 0; i < NUM_PERCENTILES; ++i) {
      cost += (src->_dsStats.slope * kMoveCostFactor * OioLoad(*src, i) +
               dst->_dsStats.slope * kMoveCostFactor * OioLoad(*dst, i)) *
              kPercentileWeight;
   }
   return static_cast<float>(cost);
}

float QorStorageIOSnapshot::ComputeCostBenefit(QorMoveProp& prop) const
{
   if (!prop.IsValid()) {
      return -1.0f;
   }
   // With the option off the result is 0, which passes the callers' test for "not negative", and
   // prop._costbenefit is left as it was.
   if (!Options().GetBoolOption(QOR_OPT_COST_BENEFIT)) {
      return 0.0f;
   }
   const double tm = EstimateMigrationTime(prop);
   const double ts = EstimateStableTime(prop);
   // A move that takes longer than the load is expected to stay stable is refused, since no time
   // would be left to profit from it.
   if (ts - tm < 0.0) {
      return -1.0f;
   }
   // The benefit counts for the time left after the copy, the cost for the copy itself. With
   // benefit 130, cost 240, ts 3600 and tm 600 the value is 130 * 3000 - 240 * 600 = 246000.
   const float value =
      static_cast<float>(ComputeMoveBenefit(prop) * (ts - tm) - ComputeMoveCost(prop) * tm);
   prop._costbenefit = value;
   return value;
}

bool QorStorageIOSnapshot::IoFilters(const QorRebalDatastore* src, const QorRebalDatastore* dst, QorMoveProp& prop)
{
   // Cleared on entry and set to 1 on each path that returns false, so it reflects the latest call
   // only.
   _ioFiltersFailed = 0;
   if (QorGoodnessMetric* metric = _goodnessMetric[QOR_RESOURCE_SIO].GetPtr()) {
      metric->_isGoodnessValid = true;
   }
   if (!IsIoLoadBalancingEnabled()) {
      _ioFiltersFailed = 1;
      return false;
   }
   if (!Options().GetBoolOption(QOR_OPT_DISABLE_IO_FILTERS)) {
      for (int i = 0; i < NUM_PERCENTILES; ++i) {
         const QorPercentile p = static_cast<QorPercentile>(i);
         const double srcLat = src != nullptr ? src->GetLatTotal(p, _useDeviceLevelDatastoreLatency) : 0.0;
         const double dstLat = dst->GetLatTotal(p, _useDeviceLevelDatastoreLatency);
         const double srcNorm = src != nullptr ? src->GetNormIOLoad(p, 0.0) : 0.0;
         const double dstNorm = dst->GetNormIOLoad(p, 0.0);
         // The destination must be no worse than the source in latency and in normalized load at
         // each percentile; equal values pass. A missing source counts as 0, so a destination with
         // some latency or load then fails.
         if (dstLat > srcLat || dstNorm > srcNorm) {
            _ioFiltersFailed = 1;
            QOR_LOG(qorLogVar, QorLevel::verbose, "IoFilters: failed, srcLat %1 dstLat %2 srcNormLoad %3 dstNormLoad %4",
                    QorStorageFormat("%.2g", srcLat), QorStorageFormat("%.2g", dstLat), QorStorageFormat("%.2g", srcNorm), QorStorageFormat("%.2g", dstNorm));
            return false;
         }
      }
      if (ComputeCostBenefit(prop) < 0.0f) {
         _ioFiltersFailed = 1;
         return false;
      }
      return true;
   }
   // The option removes only the latency and load comparison; the cost-benefit test still has to
   // pass.
   if (ComputeCostBenefit(prop) >= 0.0f) {
      return true;
   }
   _ioFiltersFailed = 1;
   return false;
}

// Runs one candidate through capacity, rules, a filter for the overloaded resource, goodness and
// star rating, and logs the first reason for refusal. Callers pass the same best for one candidate
// after another, and it ends up holding the winner.
void QorStorageIOSnapshot::EvaluateMoveProp(QorRebalDatastore* src, QorRebalDatastore* dst,
                                            QorResourceConsumerInfo* consumer, QorReasonCode reason, QorMoveProp& best)
{
   QorMoveProp prop = QorMoveProp::Unrated(consumer, dst, reason);
   SingleFault fault;
   if (!dst->HasCapacityFor(*consumer, fault, true)) {
      prop.Print(*this, ReasonCodeToIdentifier(reason), "move", false, "Insufficient capacity at destination");
      return;
   }
   if (!consumer->AffinityPermitsHost(dst, *this, fault)) {
      prop.Print(*this, ReasonCodeToIdentifier(reason), "move", false, "Rule violation");
      return;
   }
   // The source's flags choose the filter. Space comes first, so a source overloaded in both space
   // and I/O is judged by the space filter alone.
   if (src != nullptr && src->_rscOverloaded[QOR_RESOURCE_DISKSPACE]) {
      if (!PassesSpaceFilter(src, prop)) {
         prop.Print(*this, "Balance", "move", false, "Failed space filters");
         return;
      }
   } else if (src != nullptr && src->_rscOverloaded[QOR_RESOURCE_SIO]) {
      if (!IoFilters(src, dst, prop)) {
         prop.Print(*this, "Balance", "move", false, "Failed I/O filters");
         return;
      }
   } else {
      // Reached when the source is missing or is flagged for neither space nor I/O, which includes
      // a source flagged for reserved IOPS only. The sums are 64-bit so that adding reservations
      // does not overflow.
      const int64_t reserved = static_cast<int64_t>(dst->_reservedIopsTotal);
      int64_t consumerReserved = 0;
      for (const QorRebalVm* member : consumer->GetVmSet()) {
         if (const QorRebalDisk* disk = dynamic_cast<const QorRebalDisk*>(member)) {
            consumerReserved += disk->_reservedIops;
         }
      }
      // Filling the cap exactly is allowed: with a cap of 1000 and 800 reserved, a consumer of 200
      // passes and one of 201 fails.
      if (dst->GetUserReservationCap() < consumerReserved + reserved) {
         prop.Print(*this, "Balance", "move", false, "Failed reservation filters");
         return;
      }
   }
   const float goodness = ComputeMoveGoodness(prop);
   prop._rating = QorStoragePropStarRating(*this, prop);
   // Only a negative goodness means more imbalance. A goodness of zero goes on to the star rating.
   if (goodness < 0.0f) {
      prop.Print(*this, "Balance", "move", false, "Will increase load imbalance");
      return;
   }
   if (prop._rating > 0) {
      prop.Print(*this, "Balance", "move", true);
      // An empty best takes the first move that gets this far. After that only a strictly better
      // goodness replaces it, so on a tie the earlier candidate stays.
      if (best._target == nullptr || best._dest == nullptr || prop._goodness > best._goodness) {
         best = prop;
      }
      return;
   }
   prop.Print(*this, "Balance", "move", false, "star rating is zero for the move");
}

// True means the best move cannot be acted on now. An invalid best gives true without a log line,
// because there is no move to print.
bool QorStorageIOSnapshot::CheckTransientConditions(const QorMoveProp& best) const
{
   if (!best.IsValid()) {
      return true;
   }
   if (best._target->IsMigrating() || best._target->IsPoweringOn() || best._target->IsFrozen()) {
      best.Print(*this, "Balance", "algo", false, "VM is moving, powering on or frozen");
      return true;
   }
   if (HasCyclicDependency(best)) {
      best.Print(*this, "Balance", "algo", false, "Move has cyclic dependency");
      return true;
   }
   if (ConflictsWithPendingActions(best)) {
      best.Print(*this, "Balance", "algo", false, "Move conflicts with pending actions");
      return true;
   }
   return false;
}

// ------------------------------------------------------- threshold repair

bool QorStorageIOSnapshot::FixThresholdViolations(QorResource rsc)
{
   // I/O load has no threshold repair; only these two resources have an excess that can be
   // measured again after each move.
   if (rsc != QOR_RESOURCE_DISKSPACE && rsc != QOR_RESOURCE_RESERV_IOPS) {
      NOT_REACHED();
   }
   QorHostSet targets;
   GetAllTargetHostIds(targets);
   std::vector<QorRebalDatastore*> list;
   GetOverloadedDatastores(list, rsc);
   // The fullest datastores are treated first, while the targets still have the most room.
   std::sort(list.begin(), list.end(), QorDatastoreResourceUtilLarger(rsc));
   std::vector<QorId> ids;
   ids.reserve(list.size());
   for (const QorRebalDatastore* ds : list) {
      ids.push_back(ds->GetId());
   }
   const QorReasonCode reason = GetRebalanceReason(rsc);
   bool result = true;
   for (const QorId dsId : ids) {
      // Looked up by id: an adopted clone replaces the working objects.
      QorRebalDatastore* ds = FindDatastore(dsId);
      if (ds == nullptr) {
         continue;
      }
      std::vector<QorRebalDisk*> disks;
      disks.reserve(ds->_vms.size());
      for (const auto& entry : ds->_vms) {
         if (QorRebalDisk* disk = dynamic_cast<QorRebalDisk*>(entry.second.GetPtr())) {
            disks.push_back(disk);
         }
      }
      // The cheapest disks are tried first. As with the datastores, ids are kept instead of
      // pointers, because a successful move may replace the objects.
      std::sort(disks.begin(), disks.end(), OverheadLower());
      std::vector<QorId> diskIds;
      diskIds.reserve(disks.size());
      for (const QorRebalDisk* disk : disks) {
         diskIds.push_back(disk->GetId());
      }
      // Failed attempts may add faults. This copy lets a later successful move drop those left by
      // the disks tried before it.
      const QorFaults saved = _faults;
      bool repaired = false;
      for (const QorId diskId : diskIds) {
         QorRebalDisk* disk = FindDisk(diskId);
         // An earlier move may already have taken this disk along, in which case moving it again
         // would not relieve this datastore.
         if (disk == nullptr || disk->GetHostId() != dsId) {
            continue;
         }
         const QorId moved = GetMandatoryMove(reason, 4, disk, targets, 0);
         if (moved == QOR_INVALID_ID) {
            continue;
         }
         _faults = saved;
         ds = FindDatastore(dsId);
         if (ds == nullptr) {
            break;
         }
         // Measured anew after each move, so no more disks leave than needed. With an excess of
         // 30, moving 20 leaves 10 and the loop goes on; a further 15 ends it.
         const int excess = rsc == QOR_RESOURCE_DISKSPACE ? ds->SpaceUsedAboveThreshMB() : ds->ReservedIOPSAboveCapacity();
         if (excess <= 0) {
            // The datastore is within its limit now, so faults recorded for it under this reason
            // no longer hold.
            _faults.RemoveFaults(reason, std::nullopt, dsId);
            repaired = true;
            break;
         }
      }
      // Running out of disks marks the whole call as failed, but the moves already made stay and
      // the remaining datastores are still tried.
      if (!repaired) {
         result = false;
      }
   }
   return result;
}

bool QorStorageIOSnapshot::GetStorageMandatoryMoves()
{
   QorHostSet allowed;
   GetAllHostIds(QOR_HOST_OK, allowed);
   // Rules are satisfied across all datastores first, then violations are handled one datastore at
   // a time. A failure is remembered without stopping the later steps.
   bool ok = SatisfyAffinityRules(nullptr, allowed, 0);
   std::vector<QorId> ids;
   ids.reserve(_resourceProviders.size());
   for (const auto& entry : _resourceProviders) {
      // Ids are collected up front because the moves made in the next loop may replace the
      // provider objects.
      ids.push_back(entry.first);
   }
   for (const QorId id : ids) {
      QorResourceProvider* ds = FindResourceProvider(id);
      if (ds != nullptr && !GetHostAffinViolMoves(ds, allowed, 0)) {
         ok = false;
      }
   }
   return ok;
}

bool QorStorageIOSnapshot::GetEvacuationMoves()
{
   QorHostSet goingDown;
   GetAllHostIds(QOR_HOST_GOING_DOWN, goingDown);
   // Having nothing to evacuate is a success, both here and when the datastores going down hold no
   // disks.
   if (goingDown.IsEmpty()) {
      return true;
   }
   QorConsumersLarger consumers{QorResourceConsumerInfoLarger(*this)};
   GetVmsOnHosts(goingDown, QOR_HOST_GOING_DOWN, consumers);
   if (consumers.empty()) {
      return true;
   }
   QorHostSet targets;
   GetAllHostIds(QOR_HOST_OK, targets);
   // With no datastore left to receive disks, each waiting disk gets a fault that names the cause,
   // and no move is tried.
   if (targets.IsEmpty()) {
      AddFaultForVms(datastoreMaint, consumers, Brakvel::MakeRef<Kox::Fault::NoConnectedDatastore>());
      return false;
   }
   const int total = static_cast<int>(consumers.size());
   const int moved = GetHostGoingDownMoves(consumers, datastoreMaint, targets, 0);
   // Success means that all consumers moved. After a partial result the moves that were found are
   // kept.
   if (moved < total) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Not all disks are evacuated, %1 of %2 are successful", moved, total);
      return false;
   }
   return true;
}

// ---------------------------------------------------------- pending moves

void QorStorageIOSnapshot::ApplyMoveTulk(QorId diskId, QorId srcId, QorId dstId)
{
   QorRebalDisk* disk = FindDisk(diskId);
   QorRebalDatastore* src = FindDatastore(srcId);
   QorRebalDatastore* dst = FindDatastore(dstId);
   if (disk == nullptr) {
      return;
   }
   if (src != nullptr) {
      src->RemoveTulk(*disk, false, _useDeviceLevelDatastoreLatency);
      // GetOverloadedDatastores compares this count with its limit, so the decrement here and on
      // the destination bears directly on whether I/O balancing may run.
      --src->_numModifications;
   }
   if (dst != nullptr) {
      dst->AddTulk(*disk, false, _useDeviceLevelDatastoreLatency);
      --dst->_numModifications;
   }
}

bool QorStorageIOSnapshot::ApplyPendingActions()
{
   QorRecList pending;
   // The swap empties the configuration's list. Only the power-on and placement recommendations
   // are put back, so the others are not applied again by a later call.
   pending.swap(_config->_pendingActions);
   bool allAppliedOk = true;
   for (const auto& rec : pending) {
      if (rec->_reason == powerOnVm || rec->_reason == storagePlacement) {
         _config->_pendingActions.push_back(rec);
         continue;
      }
      // What no longer applies to the cluster as it is now (a VM removed,
      // a host gone, since the recommendation was made) is dropped and
      // told; the rest applies, and the call goes on with it.
      if (!ApplyRecommendation(*rec)) {
         // A failure here does not skip the recommendation: its storage actions are still tried
         // one by one below.
         allAppliedOk = false;
         QOR_LOG(qorLogVar, QorLevel::warning,
                 "Pending recommendation %1 (%2) does not apply fully to the cluster as it is now; what does not "
                 "apply is dropped",
                 rec->_id, ReasonCodeToIdentifier(rec->_reason));
      }
      // Only storage moves still to be done matter here. Redundant or executed ones are passed
      // over without counting as failures.
      for (const auto& action : rec->_action) {
         if (action->_type != STORAGE_ZABRIX_ACTION || action->_state == QOR_ACTION_REDUNDANT ||
             action->_state == QOR_ACTION_EXECUTED) {
            continue;
         }
         const auto* move = dynamic_cast<const QorActionStorageZabrix*>(action.GetPtr());
         if (move == nullptr) {
            continue;
         }
         // The move names its first disk; the disk may be held by the
         // consumer of all its VM's disks now.
         QorRebalDisk* disk = FindDisk(move->GetVmId());
         // Runs only when the direct lookup found nothing, and ends once a holder is found. If no
         // holder has the disk, the pointer stays null and the move is dropped below.
         for (auto it = _rebalVms.begin(); disk == nullptr && it != _rebalVms.end(); ++it) {
            QorRebalDisk* holder = dynamic_cast<QorRebalDisk*>(it->second.GetPtr());
            for (const auto& d : holder != nullptr ? holder->_disks : std::vector<Brakvel::Ref<QorDisk>>{}) {
               if (d->_id == move->GetVmId()) {
                  disk = holder;
               }
            }
         }
         QorRebalDatastore* src = FindDatastore(move->GetSrcId());
         QorRebalDatastore* dst = FindDatastore(move->GetDstId());
         if (disk == nullptr || src == nullptr || dst == nullptr) {
            allAppliedOk = false;
            QOR_LOG(qorLogVar, QorLevel::warning,
                    "Pending move of disk %1 from datastore %2 to %3 no longer applies: its %4 is not in the "
                    "cluster; dropped",
                    move->GetVmId(), move->GetSrcId(), move->GetDstId(),
                    disk == nullptr ? "disk" : (src == nullptr ? "source" : "destination"));
            continue;
         }
         // The holder must be powered on and hold exactly the disks the action names. A holder
         // already marked as migrating by an earlier action is skipped too, so it is not moved
         // twice. Neither case counts as a failure.
         if (disk->_state != QOR_VM_POWERED_ON || !TulksMatch(disk->GetId(), *move)) {
            continue;
         }
         if (src != dst) {
            // The copy has not begun: the source keeps the disk's space
            // until it ends, so its room does not grow in this call.
            src->TakeOutLeavingDisk([&]() { ApplyMoveVm(disk, src, dst); });
            // Done outside the callback above: the I/O figures follow the disk to the destination
            // at once, although its space stays counted at the source.
            ApplyMoveTulk(disk->GetId(), src->GetId(), dst->GetId());
         }
         // Also done when source and destination are the same. The mark lets
         // CheckTransientConditions turn down further moves of this disk.
         disk->SetMigrating(QOR_INVALID_ID);
         disk->_state = QOR_VM_HOT_MIGRATING;
         disk->SetRecommendedHost(dst->GetId());
      }
   }
   return allAppliedOk;
}

// True when both sides name the same disk ids, whatever their order. It stops a pending move from
// being applied to a holder whose set of disks differs.
bool QorStorageIOSnapshot::TulksMatch(QorId diskId, const QorActionStorageZabrix& action) const
{
   const QorRebalDisk* disk = FindDisk(diskId);
   if (disk == nullptr || disk->_disks.size() != action._diskIds.size()) {
      return false;
   }
   std::vector<int> mine;
   mine.reserve(disk->_disks.size());
   for (const auto& d : disk->_disks) {
      mine.push_back(d->_diskId);
   }
   // Sorted as a copy because the action must stay unchanged. Repeated ids count: 3, 1, 2 matches
   // 1, 2, 3, but 1, 1, 2 does not match 1, 2, 2.
   std::vector<int> theirs = action._diskIds;
   std::sort(mine.begin(), mine.end());
   std::sort(theirs.begin(), theirs.end());
   return mine == theirs;
}
