// Host power management, the measures both directions use and the power-off
// side: the demand-to-capacity spread of the powered-on hosts and its star
// rating, the choice of hosts to put into standby, each tried on a clone
// (evacuate, rebalance, compare, cost-benefit), the power recommendations
// and the packing of evacuation moves into the power-off recommendation.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using Brakvel::Ref;

namespace {

// Returns the snapshot host behind a provider, or null when the provider is null, is not a
// QorRebalHost or has no snapshot. Callers below rely on that null to skip providers that are not
// real hosts, so they need no separate type test.
const QorHost* ModelHost(const QorResourceProvider* provider)
{
   const auto* host = dynamic_cast<const QorRebalHost*>(provider);
   return host != nullptr ? host->_snapshotHost : nullptr;
}

// Maps memory, and anything else that is not cpu, to cpu. QorResLessThan uses it to pick the
// resource that settles a tie.
QorResource OtherHostResource(QorResource rsc)
{
   return rsc == QOR_RESOURCE_CPU ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
}

// a * b in 64 bits, saturated instead of overflowing.
int64_t SatMul(int64_t a, int64_t b)
{
   int64_t product = 0;
   if (__builtin_mul_overflow(a, b, &product)) {
      // An overflowing product is negative exactly when the factors' signs differ, so the signs
      // alone tell which end to clamp to.
      return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
   }
   return product;
}

int64_t SatAdd(int64_t a, int64_t b)
{
   int64_t sum = 0;
   if (__builtin_add_overflow(a, b, &sum)) {
      // A sum can overflow only when both operands have the same sign, so looking at b is enough
      // to choose the end.
      return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
   }
   return sum;
}

// A double truncated towards zero into 64 bits, saturated at the ends (NaN
// gives 0).
int64_t TruncTo64(double value)
{
   if (std::isnan(value)) {
      return 0;
   }
   // Converting a double outside the 64-bit range is undefined behaviour, so the cut is made at
   // 9.2e18, a little below 2^63 (about 9.223e18), before the cast is reached.
   if (value >= 9.2e18) {
      return std::numeric_limits<int64_t>::max();
   }
   if (value <= -9.2e18) {
      return std::numeric_limits<int64_t>::min();
   }
   return static_cast<int64_t>(value);
}

// The migration time of a VM for the cost model: a negative (unknown) time
// counts as the cluster's average.
double VmMigrationTime(const QorRebalVm& vm, float avgZabrixTime)
{
   const int time = vm.GetMigrationTime();
   return time < 0 ? static_cast<double>(avgZabrixTime) : static_cast<double>(time);
}

// The sum of the longer half of the times: sorted ascending, from index
// count / 2 to the end.
double LongerHalfSum(std::vector<double> times)
{
   std::sort(times.begin(), times.end());
   double sum = 0.0;
   for (size_t i = times.size() / 2; i < times.size(); ++i) {
      sum += times[i];
   }
   return sum;
}

// Active demand of a VM for the cost model: active MHz for cpu, demand MB
// for memory.
int ActiveDemand(const QorRebalVm& vm, QorResource rsc)
{
   if (rsc == QOR_RESOURCE_CPU) {
      return vm._activeMhz;
   }
   if (rsc == QOR_RESOURCE_MEM) {
      return vm._demandMB;
   }
   return 0;
}

} // namespace

// ------------------------------------------------------------ the measures

void QorRebalanceAlgorithm::GetHostRatioRange(float& target, float& low, float& high) const
{
   const QorOptions& options = Options();
   const int t = options.GetIntOption(QOR_OPT_UTIL_RATIO_TARGET);
   const int d = options.GetIntOption(QOR_OPT_UTIL_RATIO_TOLERANCE_HOST);
   target = static_cast<float>(t) / 100.0f;
   low = static_cast<float>(t - d) / 100.0f;
   high = static_cast<float>(t + d) / 100.0f;
}

// Measures how far hosts in state QOR_HOST_OK lie from the target on one side. With average false,
// the score is the root of the summed squares of capacity times distance: two hosts of capacity
// 1000 at distances 0.3 and 0.4 give sqrt(300² + 400²) = 500. With average true, it is the root
// mean square of the plain distances, about 0.35 for the same two hosts if both are outside the
// band.
bool QorRebalanceAlgorithm::GetHostUtilDistRange(float target, float low, float high, bool highSide,
                                                 DemandHistory history, float score[QOR_RESOURCE_NUM],
                                                 bool average) const
{
   std::fill(score, score + QOR_RESOURCE_NUM, 0.0f);
   double weightedSum[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   double sumOfSquares[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int beyond[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   bool onSide[QOR_RESOURCE_NUM] = {false, false, false, false, false};
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      const auto* host = dynamic_cast<const QorRebalHost*>(provider);
      if (host == nullptr || provider->_state != QOR_HOST_OK) {
         continue;
      }
      int demand[QOR_RESOURCE_NUM];
      host->GetHostDemand(history, demand);
      for (const QorResource r : _rscVec) {
         const float u = ZynQorUtil::GetUtil(provider->_capacity[r], demand[r]);
         const float d = u - target;
         // A host practically at the target belongs to neither side, which keeps float noise out
         // of both scores.
         if (std::fabs(d) <= 0.0001f) {
            continue;
         }
         if (highSide ? u <= target : u >= target) {
            continue;
         }
         onSide[r] = true;
         if (!average) {
            // The capacity-weighted sum takes in every host on the requested side, even one still
            // inside the tolerance band. The band matters only for the averaged score and for the
            // return value.
            const double weighted = static_cast<double>(provider->_capacity[r]) * d;
            weightedSum[r] += weighted * weighted;
         }
         if (highSide ? u > high : u < low) {
            sumOfSquares[r] += static_cast<double>(d) * d;
            ++beyond[r];
         }
      }
   }
   int different = 0;
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      if (beyond[r] > 0) {
         ++different;
      }
      if (average) {
         if (beyond[r] > 0) {
            score[r] = static_cast<float>(std::sqrt(sumOfSquares[r] / beyond[r]));
         }
      } else if (onSide[r]) {
         score[r] = static_cast<float>(std::sqrt(weightedSum[r]));
      }
   }
   // One overloaded resource is enough to answer yes on the high side, while the low side needs
   // two resources that each have a host below the band. Those need not be the same host: one may
   // be low on cpu and another on memory.
   return highSide ? different >= 1 : different == 2;
}

bool QorRebalanceAlgorithm::GetHostUtilDist(bool highSide, DemandHistory history, float score[QOR_RESOURCE_NUM],
                                            bool average) const
{
   float target = 0.0f;
   float low = 0.0f;
   float high = 0.0f;
   GetHostRatioRange(target, low, high);
   return GetHostUtilDistRange(target, low, high, highSide, history, score, average);
}

// The two sides read different demand histories: the high side, which argues for power-on, uses
// DEMAND_HISTORY_ON, and the low side, which argues for power-off, uses DEMAND_HISTORY_OFF. Both
// scores are capacity-weighted and comparable with CompareHostScore.
void QorRebalanceAlgorithm::GetFullDemandCapacityStatus(float highScore[QOR_RESOURCE_NUM],
                                                        float lowScore[QOR_RESOURCE_NUM], bool& considerPowerOn,
                                                        bool& considerPowerOff) const
{
   considerPowerOn = GetHostUtilDist(true, DEMAND_HISTORY_ON, highScore, false);
   considerPowerOff = GetHostUtilDist(false, DEMAND_HISTORY_OFF, lowScore, false);
}

void QorRebalanceAlgorithm::GetLoadBalDemandCapacityStatus(Ref<QorRebalanceAlgorithm>& clone,
                                                           QorHostSet& exitStandbyHosts, bool lbTruncated,
                                                           float highScore[QOR_RESOURCE_NUM],
                                                           float lowScore[QOR_RESOURCE_NUM], bool& considerPowerOn,
                                                           bool& considerPowerOff) const
{
   const QorOptions& options = Options();
   QorHostSet standbyHosts;
   QorStandbyHostList standbyList;
   // The order of the tests matters: GetJovStandbyHosts runs only when load balancing was
   // truncated, the skip option is set and this is not a QOR_OPT_JUX_JOV_CALL run. Just its return
   // value is used here; the two lists it fills are dropped.
   if (!lbTruncated || options.GetBoolOption(QOR_OPT_JUX_JOV_CALL) ||
       !options.GetBoolOption(QOR_OPT_SKIP_JOV_UPON_TRUNCATED_LB) || GetJovStandbyHosts(standbyHosts, standbyList)) {
      // Measure the cluster as it will be once the hosts leaving standby are
      // up and the load is balanced onto them.
      clone = Clone();
      clone->MapExitStandbyToOk(exitStandbyHosts);
      // A new placement is computed only when balancing was cut short or hosts were added.
      // Otherwise the clone is measured with the placement it was copied with.
      if (lbTruncated || !exitStandbyHosts.IsEmpty()) {
         clone->GetNewPlacement(false, true, false);
      }
      clone->GetFullDemandCapacityStatus(highScore, lowScore, considerPowerOn, considerPowerOff);
      return;
   }
   // On this path both flags are cleared, but the score arrays and the clone are left as the
   // caller passed them, so the caller must check the flags before using either.
   considerPowerOn = false;
   considerPowerOff = false;
   QOR_LOG(qorLogVar, QorLevel::info, "JOV is skipped since load balancing algorithm is truncated");
}

// Power-on weighs the resources by _maxDcRatio, while power-off passes zero ratios, so the
// weighting on the low side does not depend on the current demand-to-capacity ratios.
void QorRebalanceAlgorithm::GetPowerWeights(bool powerOn, float weights[QOR_RESOURCE_NUM]) const
{
   if (powerOn) {
      GetWeights(_maxDcRatio, weights);
      return;
   }
   const float zeros[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   GetWeights(zeros, weights);
}

// Returns 1 when the weighted spread shrank from before to after, -1 when it grew and 0 when the
// change is within 0.0001. With weights of 0.5 each, cpu going from 300 to 200 and memory from 100
// to 150 gives 50 - 25 = 25, hence 1: a gain on one resource can pay for a loss on the other.
int QorRebalanceAlgorithm::CompareHostScore(bool highSide, const float before[QOR_RESOURCE_NUM],
                                            const float after[QOR_RESOURCE_NUM]) const
{
   float weights[QOR_RESOURCE_NUM];
   GetPowerWeights(highSide, weights);
   const float x = (before[QOR_RESOURCE_CPU] - after[QOR_RESOURCE_CPU]) * weights[QOR_RESOURCE_CPU] +
                   (before[QOR_RESOURCE_MEM] - after[QOR_RESOURCE_MEM]) * weights[QOR_RESOURCE_MEM];
   if (std::fabs(x) <= 0.0001f) {
      return 0;
   }
   return x > 0.0f ? 1 : -1;
}

// Rates the averaged spread outside the tolerance band. The result of GetHostUtilDist is ignored
// because the scores are 0 when no host is beyond the band, which yields the lowest rating: 3 for
// power-on, 1 for power-off.
int QorRebalanceAlgorithm::GetPowerStarRating(bool powerOn) const
{
   float score[QOR_RESOURCE_NUM];
   GetHostUtilDist(powerOn, powerOn ? DEMAND_HISTORY_ON : DEMAND_HISTORY_OFF, score, true);
   float weights[QOR_RESOURCE_NUM];
   GetPowerWeights(powerOn, weights);
   const float a = score[QOR_RESOURCE_CPU] * weights[QOR_RESOURCE_CPU] +
                   score[QOR_RESOURCE_MEM] * weights[QOR_RESOURCE_MEM];
   float target = 0.0f;
   float low = 0.0f;
   float high = 0.0f;
   GetHostRatioRange(target, low, high);
   if (powerOn) {
      // A power-on never rates below 3. With a target of 0.6 the limit is 0.2, half the distance
      // from the target to full utilization; a larger spread gives 4.
      const float g = (1.0f - target) * 0.5f;
      return a <= g ? 3 : 4;
   }
   // The distance below the target is cut into quarters, because an idle host is exactly target
   // away from it. With a target of 0.6, a spread up to 0.15 gives 1 star, up to 0.30 gives 2, up
   // to 0.45 gives 3 and anything more gives 4.
   const float g = 0.25f * target;
   if (a <= g) {
      return 1;
   }
   if (a <= 2.0f * g) {
      return 2;
   }
   if (a <= 3.0f * g) {
      return 3;
   }
   return 4;
}

bool QorResLessThan::operator()(const QorRebalHost* h1, const QorRebalHost* h2) const
{
   if (h1 == nullptr || h2 == nullptr) {
      return true;
   }
   if (_checkAutoLevel) {
      const QorAutomationLevel l1 = h1->GetPowerAutoLevel();
      const QorAutomationLevel l2 = h2->GetPowerAutoLevel();
      // The automation level outranks capacity. With _reverse false, a manual host sorts behind a
      // host of another level; with _reverse true, it sorts ahead.
      if (l1 != l2) {
         return l1 == QOR_MANUAL ? _reverse : !_reverse;
      }
   }
   const double minDiff = _percent * 0.01;
   // True when a is smaller than b by at least the minimum difference.
   const auto smaller = [minDiff](double a, double b) { return a < b && b > 0.0 && (b - a) / b >= minDiff; };
   const double a = h1->_rawCap[_rsc];
   const double b = h2->_rawCap[_rsc];
   // Capacities closer than the percentage count as equal, and the other resource then decides. At
   // 10 percent, 80 is smaller than 100 (a difference of 0.2), but 95 is not (0.05). A zero b is
   // never treated as larger, which also avoids dividing by zero.
   if (smaller(a, b)) {
      return true;
   }
   if (smaller(b, a)) {
      return false;
   }
   const QorResource other = OtherHostResource(_rsc);
   return smaller(h1->_rawCap[other], h2->_rawCap[other]);
}

// ------------------------------------------------------------ power-off

bool QorRebalanceAlgorithm::GetPowerOffProposals(float highScore[QOR_RESOURCE_NUM], float lowScore[QOR_RESOURCE_NUM],
                                                 int minUptimeSecs)
{
   if (_config->_zabrixRate >= 5) {
      return false;
   }
   int stars = GetPowerStarRating(false);
   if (stars < _config->_hostPowerActionRate || !CheckMinPoweredOnCapacity()) {
      return false;
   }
   const QorOptions& options = Options();
   const bool juxJovCall = options.GetBoolOption(QOR_OPT_JUX_JOV_CALL);
   const bool powerPerformance = options.GetBoolOption(QOR_OPT_ENABLE_POWER_PERFORMANCE);

   // Candidates by id: a trial clone becomes the current algorithm after
   // each accepted power-off, so hosts are looked up in it again.
   std::vector<QorId> candidates;
   int64_t minBootTime = std::numeric_limits<int64_t>::max();
   int64_t minShutDownTime = std::numeric_limits<int64_t>::max();
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      const QorHost* modelHost = ModelHost(provider);
      // A failover host is a candidate only in a QOR_OPT_JUX_JOV_CALL run. A host filtered out
      // here also escapes the uptime test below, so a recent wake-up of such a host does not stop
      // the whole pass.
      if (modelHost == nullptr || provider->_state != QOR_HOST_OK || modelHost->_autoLevel == QOR_DISABLED ||
          (modelHost->_isFailoverHost && !juxJovCall)) {
         continue;
      }
      if (modelHost->_timeSinceLastExitStandby < minUptimeSecs) {
         // A host that left standby only recently is not put back yet, and
         // nothing else is either.
         return false;
      }
      candidates.push_back(entry.first);
      // The fastest boot and the fastest shutdown may come from different hosts, so their sum is
      // the shortest off-and-on cycle that could be hoped for, not the cycle of a particular host.
      minBootTime = std::min<int64_t>(minBootTime, modelHost->_bootTime);
      minShutDownTime = std::min<int64_t>(minShutDownTime, modelHost->_shutDownTime);
   }
   if (candidates.empty()) {
      return false;
   }

   if (powerPerformance) {
      // No host goes down while the worst-case demand needs every powered-on
      // host and would not stay stable long enough to bring one back.
      for (const QorResource r : _rscVec) {
         if (_clusterWorstLoad[r] >= GetRelevantCapacity(QOR_HOST_OK, r) &&
             _clusterStableTime[r] < static_cast<double>(minBootTime + minShutDownTime)) {
            return false;
         }
      }
   }

   QorHostSet senders;
   GetHostsCanSendWakePackets(senders);
   bool anyWoL = AnyWoLStandbyHosts();
   QorRebalanceAlgorithm* current = this;
   Ref<QorRebalanceAlgorithm> currentHold;
   float offHighScore[QOR_RESOURCE_NUM];
   // A third baseline is kept beside lowScore and highScore: the high side measured with the
   // power-off history. GetHostOffOk refuses a trial that makes it worse, so hosts must not become
   // overloaded by that history either.
   GetHostUtilDist(true, DEMAND_HISTORY_OFF, offHighScore, false);
   const QorRecList& pending = GetPendingRecs();
   bool proposed = false;

   for (size_t i = 0; i < candidates.size(); ++i) {
      // Hosts are compared by the resource with the smaller low-side score, the one with less
      // unused room, and cpu wins a tie. The scores change after each accepted power-off, so the
      // choice is made again in every round.
      const QorResource rsc =
         lowScore[QOR_RESOURCE_CPU] > lowScore[QOR_RESOURCE_MEM] ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
      const size_t chosen = current->SelectHostPowerOff(rsc, i, candidates);
      // Swapping the choice into position i works like a selection sort: candidates before i have
      // been tried, so each host is tried at most once even if it is rejected.
      std::swap(candidates[i], candidates[chosen]);
      const QorId hostId = candidates[i];
      const QorResourceProvider* provider = current->FindResourceProvider(hostId);
      const QorHost* modelHost = ModelHost(provider);
      if (modelHost == nullptr) {
         continue;
      }
      if (senders.HasHostId(hostId)) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 "GetPowerOffProposals: candidate host %1 cannot send wake-on-lan packets", provider->GetName());
      }
      // The last host able to send wake packets stays up if a sleeping host needs wake-on-lan, or
      // if this host itself would need it to come back. Without this rule nothing would be left to
      // wake them.
      if (senders.Size() == 1 && (anyWoL || !modelHost->_wakeableNotUsingWol)) {
         continue;
      }
      // Cheap refusals come before the costly clone: VMs may still be heading for the host, or the
      // capacity minimum or the reservations may not hold once it is in standby. The capacity
      // checks run on current, so they include the power-offs already accepted.
      if (PendingVmActionTowardHost(pending, hostId) ||
          !current->CheckMinPoweredOnCapacityHostState(hostId, QOR_HOST_STANDBY) ||
          !current->CheckRsvdPoweredOnCapacityHostState(hostId, QOR_HOST_STANDBY)) {
         continue;
      }
      bool lbNeeded = false;
      Ref<QorRebalanceAlgorithm> trial;
      // A rejected trial is simply dropped. Since all changes were made on the clone, current
      // stays valid for the next candidate.
      if (!current->TryHostOff(hostId, lbNeeded, trial)) {
         continue;
      }
      float trialLow[QOR_RESOURCE_NUM];
      float trialHigh[QOR_RESOURCE_NUM];
      float trialOffHigh[QOR_RESOURCE_NUM];
      bool trialOn = false;
      bool trialOff = false;
      if (!current->GetHostOffOk(hostId, lbNeeded, lowScore, highScore, offHighScore, trial, trialLow, trialHigh,
                                 trialOffHigh, trialOn, trialOff)) {
         continue;
      }
      // Here current is the cluster before the power-off and trial the one after evacuation and
      // balancing; the cost model needs both views.
      if (powerPerformance && !current->GetPowerOffCostBenefit(hostId, *trial)) {
         continue;
      }

      QOR_LOG(qorLogVar, QorLevel::verbose, "Power prop: stars %1, host-rec, powerOffHost %2", stars,
              provider->GetName());
      // The trial becomes the base for the next rounds, and currentHold keeps it alive. Assigning
      // it may free the previous clone, so provider, which came from that clone, must not be used
      // after this point.
      currentHold = trial;
      current = trial.GetPtr();
      current->AddPowerRec(hostId, false, stars);
      // The trial's scores become the new baselines, so the next host has to improve on the
      // cluster as it is after this power-off, not on the original one.
      std::copy(trialHigh, trialHigh + QOR_RESOURCE_NUM, highScore);
      std::copy(trialOffHigh, trialOffHigh + QOR_RESOURCE_NUM, offHighScore);
      std::copy(trialLow, trialLow + QOR_RESOURCE_NUM, lowScore);
      // The host can no longer send wake packets, and if it needs wake-on-lan itself, the
      // remaining senders now have a sleeper to serve. Both facts feed the last-sender test of
      // later rounds.
      senders.RemoveHostId(hostId);
      if (!modelHost->_wakeableNotUsingWol) {
         anyWoL = true;
      }
      proposed = true;
      stars = current->GetPowerStarRating(false);
      // The search ends early once the low side no longer calls for a power-off or the rating
      // drops below the configured threshold, even if candidates are left.
      if (!trialOff || stars < _config->_hostPowerActionRate) {
         break;
      }
   }
   // The accepted states, moves and recommendations live in the last clone and are copied back in
   // one go. If nothing was accepted, current still points to this object and nothing has changed.
   if (proposed) {
      *this = *current;
   }
   return proposed;
}

// Picks from start onwards the host that QorResLessThan ranks first, then the one with the lowest
// evacuation overhead, then a seeded draw among those still equal. Hosts are looked up in this
// object, so overheads reflect the moves of earlier accepted trials.
size_t QorRebalanceAlgorithm::SelectHostPowerOff(QorResource rsc, size_t start,
                                                 const std::vector<QorId>& candidates) const
{
   if (start >= candidates.size()) {
      return start;
   }
   const QorResLessThan less(rsc, true, false, Options().GetIntOption(QOR_OPT_RAW_CAP_DIFF_PERCENT));
   const auto hostAt = [this, &candidates](size_t index) {
      return dynamic_cast<const QorRebalHost*>(FindResourceProvider(candidates[index]));
   };
   const auto overheadAt = [&hostAt](size_t index) {
      const QorRebalHost* host = hostAt(index);
      return host != nullptr ? host->GetEvacuateOverhead() : 0;
   };
   size_t best = start;
   std::vector<size_t> ties = {start};
   for (size_t j = start + 1; j < candidates.size(); ++j) {
      const QorRebalHost* host = hostAt(j);
      const QorRebalHost* bestHost = hostAt(best);
      if (less(host, bestHost)) {
         best = j;
         // A strictly better host throws away the ties collected so far, because they were equal
         // only to the previous best.
         ties.assign(1, j);
      } else if (!less(bestHost, host)) {
         const int overhead = overheadAt(j);
         const int bestOverhead = overheadAt(best);
         if (overhead < bestOverhead) {
            best = j;
            ties.assign(1, j);
         } else if (overhead == bestOverhead) {
            ties.push_back(j);
         }
      }
   }
   if (ties.size() < 2) {
      return best;
   }
   // Equal hosts are taken in an order drawn from the dump time stamp, so a
   // replay of the dump picks the same host: the standard random shuffle
   // with a uniform generator over [0, n).
   const QorSpi* spi = _module != nullptr ? _module->GetSpi() : nullptr;
   // Without a module or SPI the seed is 0, so the draw is repeatable there too.
   const uint32_t seed = static_cast<uint32_t>(spi != nullptr ? spi->_dumpTimeStamp : 0);
   boost::random::mt19937 engine(seed);
   for (size_t i = 1; i < ties.size(); ++i) {
      // Both ends of the range are included, so element i may stay where it is. The Boost
      // distribution should not be swapped for the std one: the standard leaves that algorithm to
      // each library, so the same seed could pick different hosts.
      boost::random::uniform_int_distribution<size_t> draw(0, i);
      const size_t j = draw(engine);
      if (i != j) {
         std::swap(ties[i], ties[j]);
      }
   }
   return ties.front();
}

// Plays a power-off through on a fresh clone, leaving this object untouched. On failure the clone
// is reset to null. On success lbNeeded tells whether VMs were moved, since an evacuation fills
// hosts without balancing them.
bool QorRebalanceAlgorithm::TryHostOff(QorId hostId, bool& lbNeeded, Ref<QorRebalanceAlgorithm>& clone) const
{
   lbNeeded = false;
   clone = Clone();
   // The state must change before the allowed hosts are gathered: the host is then no longer
   // QOR_HOST_OK and cannot be chosen as a target for its own VMs.
   clone->ChangeHostState(hostId, QOR_HOST_ENTER_STANDBY);
   const QorResourceProvider* host = clone->FindResourceProvider(hostId);
   if (host == nullptr) {
      clone = nullptr;
      return false;
   }
   if (host->_vms.empty()) {
      return true;
   }
   QorHostSet allowedHosts;
   clone->GetAllHostIds(QOR_HOST_OK, allowedHosts);
   if (!clone->EvacuateHost(hostId, allowedHosts)) {
      clone = nullptr;
      return false;
   }
   lbNeeded = true;
   return true;
}

bool QorRebalanceAlgorithm::GetHostOffUtil(QorId hostId, bool lbNeeded, Ref<QorRebalanceAlgorithm>& clone,
                                           float lowScore[QOR_RESOURCE_NUM], float highScore[QOR_RESOURCE_NUM],
                                           bool& considerPowerOn, bool& considerPowerOff) const
{
   // A caller that already ran TryHostOff passes its clone and lbNeeded, and the evacuation is not
   // repeated. Otherwise it is done here; lbNeeded is a by-value copy, so its update serves this
   // call alone.
   if (clone.IsNull() && !TryHostOff(hostId, lbNeeded, clone)) {
      return false;
   }
   if (lbNeeded) {
      clone->GetNewPlacement(false, true, false);
   }
   // Take care with the argument order: the measuring method takes the high score first, while
   // this method's own parameters have the low score first.
   clone->GetFullDemandCapacityStatus(highScore, lowScore, considerPowerOn, considerPowerOff);
   return true;
}

bool QorRebalanceAlgorithm::GetHostOffOk(QorId hostId, bool lbNeeded, const float prevLow[QOR_RESOURCE_NUM],
                                         const float prevHigh[QOR_RESOURCE_NUM],
                                         const float prevOffHigh[QOR_RESOURCE_NUM], Ref<QorRebalanceAlgorithm>& clone,
                                         float lowScore[QOR_RESOURCE_NUM], float highScore[QOR_RESOURCE_NUM],
                                         float offHighScore[QOR_RESOURCE_NUM], bool& considerPowerOn,
                                         bool& considerPowerOff) const
{
   if (!GetHostOffUtil(hostId, lbNeeded, clone, lowScore, highScore, considerPowerOn, considerPowerOff)) {
      return false;
   }
   // The two sides are judged differently: the low-side spread must really shrink, while the
   // high-side spread merely must not grow. A power-off that leaves the low side unchanged within
   // the tolerance is therefore refused.
   if (CompareHostScore(false, prevLow, lowScore) != 1 || CompareHostScore(true, prevHigh, highScore) == -1) {
      return false;
   }
   // This score is filled only after the first two comparisons pass, so callers may read
   // offHighScore only when the method returns true.
   clone->GetHostUtilDist(true, DEMAND_HISTORY_OFF, offHighScore, false);
   return CompareHostScore(true, prevOffHigh, offHighScore) != -1;
}

// Weighs the capacity saved against the cost of evacuating now and waking hosts later. This object
// supplies the cluster before the power-off, with the candidate still holding its VMs; the clone
// supplies the resulting placement. The totals gathered here go to GetRscPowerOffCostBenefit,
// which decides per resource.
bool QorRebalanceAlgorithm::GetPowerOffCostBenefit(QorId hostId, const QorRebalanceAlgorithm& clone) const
{
   const QorResourceProvider* candidate = FindResourceProvider(hostId);
   const QorHost* candidateModel = ModelHost(candidate);
   if (candidateModel == nullptr) {
      return false;
   }
   float target = 0.0f;
   float low = 0.0f;
   float high = 0.0f;
   GetHostRatioRange(target, low, high);
   const int rawCapDiffPercent = Options().GetIntOption(QOR_OPT_RAW_CAP_DIFF_PERCENT);

   // 1. Capacity of the powered-on hosts of this object, and the VMs a host
   // holds on average (at least those of the candidate).
   int activeCap[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int upHosts = 0;
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      if (provider->_state == QOR_HOST_OK) {
         AddResourceProviderCapacity(provider, activeCap);
      }
      if (QorIsHostUp(provider->_state)) {
         ++upHosts;
      }
   }
   int avgVms = 0;
   if (_numRealVms > 0) {
      // The average is rounded up generously: 25 real VMs on 4 hosts that are up give 6 + 1 = 7.
      // If the candidate holds 9, then 9 is used, so its own load is not underestimated.
      avgVms = _numRealVms / std::max(1, upHosts) + 1;
   }
   int candidateVms = 0;
   for (const auto& entry : candidate->_vms) {
      if (!entry.second->IsSpare()) {
         ++candidateVms;
      }
   }
   avgVms = std::max(avgVms, candidateVms);

   // 2. Room left on powered-on hosts that the trial emptied, and the largest
   // raw capacity of the hosts that could come back.
   int64_t spare[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int maxRaw[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   for (const auto& entry : clone._resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      const bool emptyUp = QorIsHostUp(provider->_state) && provider->_vms.empty();
      if (emptyUp) {
         for (const QorResource r : _rscVec) {
            // Room is counted only up to the high end of the range, since filling an empty host
            // beyond that would itself create excess demand.
            spare[r] += TruncTo64(provider->_capacity[r] * static_cast<double>(high));
         }
      }
      if (emptyUp || provider->_state == QOR_HOST_STANDBY || provider->_state == QOR_HOST_ENTER_STANDBY) {
         for (const QorResource r : _rscVec) {
            maxRaw[r] = std::max(maxRaw[r], provider->_rawCap[r]);
         }
      }
   }

   // 3. Demand the powered-on hosts cannot take within the target range,
   // and the cost of evacuating onto hosts that run out of room.
   int64_t excessDemand[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int64_t dstEvacuationCost[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   for (const auto& entry : clone._resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      if (provider->_state != QOR_HOST_OK) {
         continue;
      }
      const QorHost* modelHost = ModelHost(provider);
      int64_t cbDemand[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
      int64_t activeDemand[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
      std::vector<double> evacuatedTimes;
      int numVms = 0;
      int movedOnto = 0;
      for (const auto& vmEntry : provider->_vms) {
         const QorRebalVm* vm = vmEntry.second.GetPtr();
         if (vm->IsSpare()) {
            continue;
         }
         ++numVms;
         for (const QorResource r : _rscVec) {
            cbDemand[r] += vm->GetJovResourceDemand(DEMAND_HISTORY_CB, r);
            activeDemand[r] += ActiveDemand(*vm, r);
         }
         if (vm->GetSrcHostId() != provider->GetId()) {
            ++movedOnto;
         }
         // Two groups of arrivals are tracked: movedOnto counts VMs from any other host, while
         // these times belong to VMs from the candidate alone. A host that took none of the
         // candidate's VMs ends with e = 0 and adds no evacuation cost.
         if (vm->GetSrcHostId() == hostId) {
            evacuatedTimes.push_back(VmMigrationTime(*vm, _avgZabrixTime));
         }
      }
      const double e = LongerHalfSum(evacuatedTimes);
      for (const QorResource r : _rscVec) {
         const int capacity = provider->_capacity[r];
         if (ZynQorUtil::GetUtil(capacity, cbDemand[r]) > high) {
            int64_t excess = 0;
            if (numVms == 1) {
               // One VM too big for the host: all of it is excess, unless a
               // larger host could hold it.
               const double raw = provider->_rawCap[r];
               // With a raw capacity of 800 against a largest one of 1000, the gap is 0.2, which
               // meets a 10 percent setting, so the whole demand counts. If no noticeably larger
               // host exists, waking one would not help and the excess stays 0.
               if (maxRaw[r] > 0 && raw < maxRaw[r] && (maxRaw[r] - raw) / maxRaw[r] >= rawCapDiffPercent * 0.01) {
                  excess = cbDemand[r];
               }
            } else {
               excess = TruncTo64(static_cast<double>(cbDemand[r]) - capacity * static_cast<double>(high));
            }
            if (excess > 0) {
               // Spare room is a shared pool that shrinks as hosts draw on it, so it is never
               // counted twice. With capacity 1000, high 0.8 and demand 900 the excess is 100; if
               // 60 is spare, 40 remains and the pool is empty.
               const int64_t covered = std::min(excess, spare[r]);
               spare[r] -= covered;
               excessDemand[r] += excess - covered;
            }
         }
         int64_t cost = activeDemand[r];
         if (r == QOR_RESOURCE_CPU && modelHost != nullptr) {
            // Arriving VMs also load the cpu, counted for at most two of them. With _cpuMhz at
            // 2000 and three arrivals this adds 2 * 600 = 1200.
            cost += static_cast<int64_t>(std::min(movedOnto, 2)) * static_cast<int64_t>(modelHost->_cpuMhz * 0.3);
         }
         if (cost > capacity) {
            // The shortfall is multiplied by the time it lasts: a cost of 1200 on a capacity of
            // 1000 with e = 5 adds 1000. The sum saturates, so a huge value cannot wrap round and
            // look like a gain.
            dstEvacuationCost[r] = SatAdd(dstEvacuationCost[r], TruncTo64((cost - capacity) * e));
         }
      }
   }

   // 4. Standby hosts that would have to come back for the excess demand.
   QorStandbyHostList standby;
   for (const auto& entry : _resourceProviders) {
      QorResourceProvider* provider = entry.second.GetPtr();
      auto* host = dynamic_cast<QorRebalHost*>(provider);
      if (host == nullptr) {
         continue;
      }
      const bool asleep = (provider->_state == QOR_HOST_STANDBY || provider->_state == QOR_HOST_ENTER_STANDBY) &&
                          host->GetPowerAutoLevel() != QOR_DISABLED;
      // The candidate is added by id because it is still powered on in this object, yet after the
      // power-off it is one of the hosts that could be brought back.
      if (asleep || entry.first == hostId) {
         standby.push_back(Ref<QorRebalHost>(host));
      }
   }
   // The list is sorted for the resource whose excess is larger in relation to the active
   // capacity; cpu is used when they are equal.
   const QorResource sortRsc = ZynQorUtil::GetUtil(activeCap[QOR_RESOURCE_MEM], excessDemand[QOR_RESOURCE_MEM]) >
                                     ZynQorUtil::GetUtil(activeCap[QOR_RESOURCE_CPU], excessDemand[QOR_RESOURCE_CPU])
                                  ? QOR_RESOURCE_MEM
                                  : QOR_RESOURCE_CPU;
   SortHostsPowerOn(sortRsc, standby);
   int64_t wakeCap[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int numStand = 0;
   int maxBootTime = 0;
   // The list is walked from the back, so the host SortHostsPowerOn puts last is woken first. An
   // excess of 1500 with hosts offering 800 each takes two: the woken capacity goes 0, 800, 1600,
   // and then no further host is needed.
   for (auto it = standby.rbegin(); it != standby.rend(); ++it) {
      const QorRebalHost* host = it->GetPtr();
      if (host == nullptr) {
         continue;
      }
      bool needed = false;
      for (const QorResource r : _rscVec) {
         if (excessDemand[r] > 0 && excessDemand[r] >= wakeCap[r]) {
            needed = true;
         }
      }
      if (needed) {
         for (const QorResource r : _rscVec) {
            wakeCap[r] += TruncTo64(host->_capacity[r] * static_cast<double>(high));
         }
         ++numStand;
      }
      // The boot time is the longest among all listed hosts, including those not needed for the
      // excess, which makes the estimate cautious.
      if (host->_snapshotHost != nullptr) {
         maxBootTime = std::max(maxBootTime, host->_snapshotHost->_bootTime);
      }
   }

   // 5. Every resource must pay off.
   for (const QorResource r : _rscVec) {
      if (!GetRscPowerOffCostBenefit(hostId, r, QorSaturate<int>(wakeCap[r]), numStand, avgVms, _histDemandOn[r],
                                     activeCap, maxBootTime, excessDemand[r], dstEvacuationCost[r], high)) {
         return false;
      }
   }
   return true;
}

bool QorRebalanceAlgorithm::GetRscPowerOffCostBenefit(QorId hostId, QorResource rsc, int, int numStand, int avgVms,
                                                      int64_t curDemand, const int activeCapacity[QOR_RESOURCE_NUM],
                                                      int maxBootTime, int64_t excessDemand,
                                                      int64_t dstEvacuationCost, float high) const
{
   const QorResourceProvider* host = FindResourceProvider(hostId);
   const QorHost* modelHost = ModelHost(host);
   if (modelHost == nullptr) {
      return false;
   }
   const int64_t hostCap = host->_capacity[rsc];
   // 1. What the other powered-on hosts offer within the target range, and
   // what evacuating the host's VMs takes.
   const int64_t remaining = TruncTo64((static_cast<double>(activeCapacity[rsc]) - hostCap) * high);
   std::vector<double> times;
   int64_t vmDemand = 0;
   int vmCount = 0;
   for (const auto& entry : host->_vms) {
      const QorRebalVm* vm = entry.second.GetPtr();
      if (vm->IsSpare()) {
         continue;
      }
      ++vmCount;
      times.push_back(VmMigrationTime(*vm, _avgZabrixTime));
      vmDemand += ActiveDemand(*vm, rsc);
   }
   const double e = LongerHalfSum(times);

   // 2. The source's own loss while its VMs migrate off (cpu only).
   int64_t srcLoss = 0;
   if (rsc == QOR_RESOURCE_CPU) {
      const int64_t d =
         static_cast<int64_t>(std::min(vmCount, 2)) * static_cast<int64_t>(modelHost->_cpuMhz * 0.3) + vmDemand;
      // A loss arises only while the VMs' active demand plus the migration overhead exceeds what
      // the host has; below that the evacuation costs the source nothing.
      if (d > hostCap) {
         srcLoss = TruncTo64((d - hostCap) * e);
      }
   }

   // 3. Nothing to lose on a resource without demand or stable history.
   if (_clusterStableTime[rsc] <= 0.0f && curDemand == 0 && _clusterWorstLoad[rsc] == 0) {
      return true;
   }

   // 4. Migration and boot losses of bringing hosts back.
   const double z = rsc == QOR_RESOURCE_CPU ? _zabrixCpuCost * 2.0 : static_cast<double>(_zabrixMemCost);
   const double avgTime = static_cast<double>(avgVms) * _avgZabrixTime;
   int64_t migLoss = SatAdd(dstEvacuationCost, srcLoss);
   const double neededWake = static_cast<double>(numStand) * avgVms * z + _clusterWorstLoad[rsc];
   // Migrations back are charged if hosts would have to be woken, either because excess demand is
   // already there or because the worst load no longer fits. With 2 hosts to wake, 7 VMs each, z =
   // 50 and a worst load of 2000, the need is 700 + 2000 = 2700; against a remaining 2400 the loss
   // is charged.
   if (neededWake > static_cast<double>(remaining) || excessDemand > 0) {
      migLoss = SatAdd(migLoss, TruncTo64(z * avgTime * numStand));
   }
   int64_t bootLoss = 0;
   if (excessDemand > 0) {
      const double bootTime = std::max(maxBootTime, modelHost->_bootTime);
      // Excess demand goes unserved until a host has booted and VMs have moved to it: an excess of
      // 40, a boot time of 300 and an avgTime of 70 cost 40 * 370 = 14800.
      bootLoss = TruncTo64(static_cast<double>(excessDemand) * (bootTime + avgTime));
   }

   // 5. The host's capacity saved over the stable time must outweigh them.
   const int64_t total = SatAdd(migLoss, bootLoss);
   if (total == 0) {
      return true;
   }
   // Only the time the host is really off counts as saving, so evacuation and shutdown are taken
   // off the stable time. A stable time of 3600 less 100 and 60 leaves 3440; at capacity 1000 that
   // saves 3440000. A total loss of 21800 at a ratio of 40 comes to 872000, so the power-off pays.
   // An equal result is refused.
   const int64_t stable = TruncTo64(static_cast<double>(_clusterStableTime[rsc]) - e - modelHost->_shutDownTime);
   return SatMul(hostCap, stable) >
          SatMul(total, static_cast<int64_t>(Options().GetIntOption(QOR_OPT_POWER_PERFORMANCE_RATIO)));
}

// ------------------------------------------------------------ recommendations

Ref<QorRecommendation> QorRebalanceAlgorithm::AddPowerRec(QorId hostId, bool powerOn, int stars)
{
   const QorResourceProvider* host = FindResourceProvider(hostId);
   const QorAutomationLevel level = host != nullptr ? host->GetPowerAutoLevel() : QOR_MANUAL;
   const bool isAuto = level == QOR_FULLY_AUTOMATIC || (powerOn && level == QOR_PARTIALLY_AUTOMATIC);
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(stars, powerOn ? increaseCapacity : powerSaving);
   rec->AddAction(Brakvel::MakeRef<QorActionPower>(hostId, powerOn, isAuto));
   if (!powerOn) {
      // The host goes down only after every VM moved off it.
      QorRecommendation::PrereqSet parents;
      // The parents are searched before the new recommendation joins the list, so it cannot become
      // its own prerequisite. The evacuation moves must already be in the list, which is why the
      // power-off is added to the trial after TryHostOff.
      FindParentRecommendations(_recList, _recList.end(), hostId, true, parents);
      for (const auto& parent : parents) {
         rec->AddPrerequisite(parent.GetPtr());
      }
   }
   _recList.push_back(rec);
   return rec;
}

// Unlike the trial path, this changes the host's state directly in this object before the
// recommendation is added.
Ref<QorRecommendation> QorRebalanceAlgorithm::ChangeHostStatePowerRec(QorId hostId, ZynQorHostState state,
                                                                     bool powerOn, int stars)
{
   ChangeHostState(hostId, state);
   return AddPowerRec(hostId, powerOn, stars);
}

// Merges the powerSaving prerequisites of each power-off into the power-off itself, so that
// evacuation and shutdown become one recommendation. Links to and from a merged recommendation are
// moved to the power-off before it is removed from the list.
void QorRebalanceAlgorithm::PackPowerOffProposals()
{
   // The power-offs are gathered first because packing removes entries from _recList. The
   // references held here also keep a removed power-off valid until its turn comes and the list
   // check skips it.
   std::vector<Ref<QorRecommendation>> powerOffs;
   for (const auto& rec : _recList) {
      const bool holdsPower = std::any_of(rec->_action.begin(), rec->_action.end(),
                                          [](const Ref<QorActionBase>& a) { return a->_type == POWER_ACTION_QOR; });
      if (!holdsPower || rec->_action.empty()) {
         continue;
      }
      const QorActionBase& first = *rec->_action.front();
      if (first._type == POWER_ACTION_QOR && static_cast<const QorActionPower&>(first)._on) {
         continue;
      }
      powerOffs.push_back(rec);
   }
   const auto inList = [this](const QorRecommendation* rec) {
      return std::any_of(_recList.begin(), _recList.end(),
                         [rec](const Ref<QorRecommendation>& entry) { return entry.GetPtr() == rec; });
   };
   for (const auto& rec : powerOffs) {
      if (!inList(rec.GetPtr())) {
         continue; // already packed into another power-off
      }
      std::vector<Ref<QorRecommendation>> pendingPack;
      for (const auto& prereq : rec->GetPrerequisites()) {
         if (prereq->_reason == powerSaving) {
            pendingPack.push_back(prereq);
         }
      }
      const auto inPending = [&pendingPack](const QorRecommendation* r) {
         return std::any_of(pendingPack.begin(), pendingPack.end(),
                            [r](const Ref<QorRecommendation>& entry) { return entry.GetPtr() == r; });
      };
      // Reverse topological order: each recommendation packed ahead of the
      // ones packed before it, so the evacuation moves keep their order.
      while (!pendingPack.empty()) {
         auto next =
            std::find_if(pendingPack.begin(), pendingPack.end(), [&inPending](const Ref<QorRecommendation>& r) {
               // A recommendation is ready when none of its dependents is still waiting to be
               // packed. If B depends on A, B is packed first and A then goes ahead of it, giving
               // A, B, power-off.
               return std::none_of(r->GetDependents().begin(), r->GetDependents().end(), inPending);
            });
         if (next == pendingPack.end()) {
            next = pendingPack.begin(); // a cycle cannot be linked; take the list order
         }
         // The reference is copied before the erase, which invalidates the iterator and would
         // otherwise leave nothing to pack from.
         const Ref<QorRecommendation> packed = *next;
         pendingPack.erase(next);
         rec->PackActions(rec->_action.begin(), rec->_action.end(), *packed, true);
         const QorRecommendation::PrereqSet prereqs = packed->GetPrerequisites();
         for (const auto& prereq : prereqs) {
            // The power-off inherits what the packed moves had to wait for. It is left out itself,
            // as it must not become its own prerequisite; the same test guards the dependents
            // below.
            if (prereq.GetPtr() != rec.GetPtr()) {
               rec->AddPrerequisite(prereq.GetPtr());
            }
         }
         const QorRecommendation::DependentSet dependents = packed->GetDependents();
         for (QorRecommendation* dependent : dependents) {
            if (dependent != rec.GetPtr()) {
               // Whatever waited for the packed recommendation must now wait for the power-off
               // that contains its actions, or the order would be lost when the packed one is
               // removed.
               dependent->AddPrerequisite(rec.GetPtr());
            }
         }
         auto pos = std::find_if(_recList.begin(), _recList.end(),
                                 [&packed](const Ref<QorRecommendation>& entry) { return entry == packed; });
         RemoveRecommendation(_recList, pos);
      }
   }
}

// Every host in state QOR_HOST_OK counts as able to send wake packets, so the last-sender rule in
// GetPowerOffProposals protects the last powered-on host.
void QorRebalanceAlgorithm::GetHostsCanSendWakePackets(QorHostSet& hosts) const
{
   GetAllHostIds(QOR_HOST_OK, hosts);
}

// Hosts still entering standby count as well, because they will need a sender as soon as they
// sleep. A host that can be woken by other means does not.
bool QorRebalanceAlgorithm::AnyWoLStandbyHosts() const
{
   for (const auto& entry : _resourceProviders) {
      const QorResourceProvider* provider = entry.second.GetPtr();
      const QorHost* modelHost = ModelHost(provider);
      if (modelHost != nullptr &&
          (provider->_state == QOR_HOST_STANDBY || provider->_state == QOR_HOST_ENTER_STANDBY) &&
          !modelHost->_wakeableNotUsingWol) {
         return true;
      }
   }
   return false;
}
