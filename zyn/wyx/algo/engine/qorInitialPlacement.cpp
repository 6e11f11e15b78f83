// Initial placement on the algorithm object: the host choice for one
// consumer (a VM, or an affinity group that starts on one host) that is being
// powered on. Every allowed host is rated as the destination of a forced
// move; hosts where affine VMs run come first, a hint host wins when it is
// nearly as good as the best, the resource-vector picks narrow the choice
// under network-aware balancing, fault-tolerant VMs spread by FT logging
// bandwidth, and standby hosts are woken as a last resort. Every chosen host
// becomes a placement recommendation (reason powerOnVm).

#include "wyx/algo/engine/qorInitialPlacement.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include "featureStateSwitch/featureState.h"
#include "kox/faults.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

using Brakvel::Ref;

// ------------------------------------------------------------ shared helpers

QorId GetHostIdFromInitPlacementRec(const QorRecommendation* rec, QorId vmId)
{
   // A missing recommendation gives the same answer as one without a matching action, so callers
   // can pass the result of a failed search straight in.
   if (rec == nullptr) {
      return QOR_INVALID_ID;
   }
   for (const auto& action : rec->_action) {
      if (action->_type != INIT_PLACE_ACTION) {
         continue;
      }
      // The action's type tag and its class are tested separately: the cast gives null when the
      // object is not a QorActionInitPlace, and _targetId is read only after that test.
      const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
      if (place != nullptr && place->_targetId == vmId) {
         return place->_hostId;
      }
   }
   return QOR_INVALID_ID;
}

QorResourceConsumerInfo* ResolvePlacementConsumer(const QorRebalanceAlgorithm& algo, QorId id, ConsumerType type)
{
   QorRebalVm* vm = algo.FindRebalVm(id);
   if (vm == nullptr) {
      return nullptr;
   }
   // The id is looked up as a VM id even for a group consumer, so a group is reached through the
   // VM that carries the id. A VM that is in no group any more is returned itself, so the caller
   // can get a plain VM back for a group type.
   if (type == QOR_CONSUMER_AFFINGROUP && !vm->_affinGroupInfo.IsNull()) {
      return vm->_affinGroupInfo.GetPtr();
   }
   return vm;
}

bool PlacedByEarlierTry(const QorRebalVm& vm)
{
   return vm._recommendedHost != QOR_INVALID_ID;
}

QorStatus PlacementCallStatus(bool placedAny, bool failedAny)
{
   if (!failedAny) {
      return QOR_OK;
   }
   return placedAny ? QOR_SUCCESS_AT_LEAST_ONE : QOR_FAILURE;
}

namespace {

// The fault-tolerance record of the consumer's first model VM, null when it
// has none.
const QorVmFtInfo* FtInfoOf(const QorResourceConsumerInfo* consumer)
{
   const QorRebalVm* first = consumer->FirstVm();
   if (first == nullptr || first->_snapshotVm.IsNull()) {
      return nullptr;
   }
   return first->_snapshotVm->_ftInfo.GetPtr();
}

// A consumer without a fault-tolerance record counts as not record-replay, the same answer as for
// a record whose _isRr is false.
bool IsRecordReplay(const QorResourceConsumerInfo* consumer)
{
   const QorVmFtInfo* ft = FtInfoOf(consumer);
   return ft != nullptr && ft->_isRr;
}

// The host of the first placement action of the recommendation whose target
// is `id` (the consumer's id) or else belongs to the consumer.
QorId PlacedHostOf(const QorRecommendation* rec, const QorResourceConsumerInfo* consumer, QorId id)
{
   const QorId host = GetHostIdFromInitPlacementRec(rec, id);
   if (host != QOR_INVALID_ID || rec == nullptr) {
      return host;
   }
   // A group's placement actions name its member VMs, so when no action targets the id itself, the
   // first action whose target is a member decides. Membership is asked of the consumer as it is
   // now, after any placement that was applied.
   for (const auto& action : rec->_action) {
      const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
      if (place != nullptr && action->_type == INIT_PLACE_ACTION && consumer->ContainsVm(place->_targetId)) {
         return place->_hostId;
      }
   }
   return QOR_INVALID_ID;
}

QorId DestOf(const QorMoveProp& move)
{
   return move._dest != nullptr ? move._dest->GetId() : QOR_INVALID_ID;
}

Ref<Kox::Fault::KoxFault> AffinityFault()
{
   return Brakvel::MakeRef<Kox::Fault::RuleViolation>();
}

} // namespace

// ------------------------------------------------------------ the search

QorId QorRebalanceAlgorithm::GetInitialPlacement(QorResourceConsumerInfo* consumer, QorId hintHost, bool multiVms,
                                                 QorFaults& faults)
{
   if (consumer == nullptr) {
      return QOR_INVALID_ID;
   }
   const QorId id = consumer->GetId();
   // A copy of the consumer's set, because GetAffineInitialPlacement takes the hosts it has tried
   // out of it and the consumer's own set must stay whole.
   QorHostSet allowedHosts = consumer->GetCompatibleHosts();
   if (allowedHosts.IsEmpty()) {
      Ref<Kox::Fault::KoxFault> fault;
      // The first argument is true when no host is left even with the hard rules ignored, which
      // separates a consumer that fits nowhere from one that only the rules shut out.
      GenerateNoCompatibleHostFault(consumer->GetCompatibleHostsNoHardRules().IsEmpty(), consumer->GetName(), fault);
      faults.AddFault(powerOnVm, id, consumer->GetSrcHostId(), fault);
      return QOR_INVALID_ID;
   }
   Ref<Kox::Fault::KoxFault> limitFault;
   CheckClusterTotals();
   // The cluster-wide limits come before any host is rated: a consumer that breaks them fits on no
   // host, and limitFault is the one fault reported for it.
   if (!_wyxClusterData.CheckConstraints(*consumer, limitFault)) {
      faults.AddFault(powerOnVm, id, consumer->GetSrcHostId(), limitFault);
      return QOR_INVALID_ID;
   }

   // A placement for several VMs is applied at once, and a group whose
   // members all join another affinity group on the chosen host is then left
   // empty and released by them: it is held until the search is over, and
   // the answer is found by the id it had at the start.
   const Ref<QorResourceConsumerInfo> hold(consumer);
   // Faults gather in a copy that reaches the caller only on the failing returns below. When a
   // host is found, the refusals of the other hosts are dropped and the caller's faults stay as
   // they were.
   QorFaults copy = faults;
   // The list length before the search. Growth beyond n is the test for success, and entry n + 1
   // is the first recommendation made by this call; with 2 older entries that is the third.
   const size_t n = _recList.size();
   const int status = GetAffineInitialPlacement(consumer, allowedHosts, hintHost, multiVms, copy);
   const bool forceAffine = Options().GetBoolOption(QOR_OPT_FORCE_AFFINE_POWERON);
   const bool ftInterop = FeatureState_IsOn(FeatureList.FT_INTEROP_WYX);
   bool done = false;
   // With this option, status 1 (affine VMs run somewhere, but no such host can take the consumer)
   // ends the search. Status 0 without a new recommendation means that nothing pulls the consumer,
   // so the general search below still runs.
   if (forceAffine) {
      if (status == 1) {
         faults = copy;
         return QOR_INVALID_ID;
      }
      done = _recList.size() > n;
   }
   // For several VMs one recommendation is enough, so the general search runs only if the affine
   // one added none. For a single choice both run, and the remaining hosts are listed behind the
   // affine ones.
   if (!done && (!multiVms || _recList.size() == n)) {
      if (!allowedHosts.IsEmpty()) {
         bool m = multiVms;
         // A fault-tolerant consumer that is not record-replay gets its hosts listed instead of
         // having the first one applied, because FindInitialPlacementForSmpFt chooses from that
         // list and applies its choice itself.
         if (consumer->IsFtVm() && ftInterop && multiVms) {
            m = IsRecordReplay(consumer);
         }
         GetPoweronHosts(consumer, allowedHosts, hintHost, m, copy);
      }
      if (_recList.size() == n) {
         faults = copy;
         return QOR_INVALID_ID;
      }
   }

   // Only a fault-tolerant consumer that is not record-replay, with the interop switch on and no
   // host yet, goes on to the bandwidth choice. In the other cases the first new recommendation is
   // the answer.
   if (!consumer->IsFtVm() || !ftInterop || IsRecordReplay(consumer) || consumer->GetHostId() != QOR_INVALID_ID) {
      const QorRecList::iterator first = GetNthRecommendation(static_cast<int>(n) + 1);
      return first != _recList.end() ? PlacedHostOf(first->GetPtr(), consumer, id) : QOR_INVALID_ID;
   }
   return FindInitialPlacementForSmpFt(consumer, n);
}

// Places the consumer on hosts where its affine VMs run. Returns 0 when no running affine VM has a
// host, 1 when such hosts exist but none is allowed, and otherwise the status of GetPoweronHosts
// over those hosts.
int QorRebalanceAlgorithm::GetAffineInitialPlacement(QorResourceConsumerInfo* consumer, QorHostSet& allowedHosts,
                                                     QorId hintHost, bool multiVms, QorFaults& faults)
{
   const std::set<QorId>& affineVms = consumer->GetAffineVms();
   if (affineVms.empty()) {
      return 0;
   }
   QorHostSet affineHosts;
   for (const QorId vmId : affineVms) {
      const QorRebalVm* vm = FindRebalVm(vmId);
      // Only VMs that are powered on or powering on pull the consumer; the host of a powered-off
      // affine VM does not count.
      if (vm == nullptr || (vm->_state != QOR_VM_POWERED_ON && vm->_state != QOR_VM_POWERING_ON)) {
         continue;
      }
      const QorId host = vm->GetHostId();
      if (host != QOR_INVALID_ID) {
         affineHosts.AddHostId(host);
      }
   }
   if (affineHosts.IsEmpty()) {
      return 0;
   }
   QorHostSet candidates;
   candidates.AddIntersection(allowedHosts, affineHosts);
   // allowedHosts is still untouched here, so a caller that does not insist on affinity can go on
   // to search all of it.
   if (candidates.IsEmpty()) {
      const QorId id = consumer->GetId();
      faults.AddFault(powerOnVm, id, QOR_INVALID_ID, AffinityFault(),
                      Brakvel::MakeRef<RuleInfoArgument>(QOR_AFFINITY, id, QOR_INVALID_ID));
      return 1;
   }
   // A later search covers only the other hosts.
   for (const QorId host : candidates) {
      allowedHosts.RemoveHostId(host);
   }
   const size_t n = _recList.size();
   const int status = GetPoweronHosts(consumer, candidates, hintHost, multiVms, faults);
   // Only the entries this search appended are raised to rating 5, whatever rating it gave them;
   // older ones keep theirs. The std::min keeps std::next from stepping beyond the end of the
   // list.
   for (auto it = std::next(_recList.begin(), static_cast<std::ptrdiff_t>(std::min(n, _recList.size())));
        it != _recList.end(); ++it) {
      (*it)->_rating = 5;
   }
   return status;
}

// Rates the allowed hosts and turns the valid ones into recommendations in the order of the
// candidate set. With multiVms it stops at the first one, which is also applied to the model;
// without it each candidate is listed and nothing is applied. Returns 1 with the gathered faults
// when no host can take the consumer, else 0.
int QorRebalanceAlgorithm::GetPoweronHosts(QorResourceConsumerInfo* consumer, const QorHostSet& allowedHosts,
                                           QorId hintHost, bool multiVms, QorFaults& faults)
{
   QorFaults copy = faults;
   QorMovePropSet candidates;
   QorMoveProp hint;
   bool hasHint = false;
   for (const QorId hostId : allowedHosts) {
      // GetForcedVmMove gives back a single move for the host set it is handed. Asking with one
      // host at a time yields a rated move per host, which the ranking and the hint comparison
      // need.
      QorHostSet single;
      single.AddHostId(hostId);
      QorMoveProp move;
      GetForcedVmMove(powerOnVm, consumer, single, move, copy);
      if (!move.IsValid()) {
         continue;
      }
      candidates.insert(move);
      if (hostId == hintHost) {
         hint = move;
         hasHint = true;
      }
   }
   if (candidates.empty()) {
      faults = copy;
      return 1;
   }

   bool usedResVectors = false;
   // The resource vectors narrow the capacity candidates to at most two picks; fault-tolerant
   // consumers keep the full candidate set.
   if (_module != nullptr && _module->_isNwyxEnabled && !consumer->IsFtVm()) {
      QorMoveProp picks[2];
      GetDotVmPlacement(consumer, candidates, hintHost, picks);
      QorMovePropSet picked;
      for (const QorMoveProp& pick : picks) {
         if (pick.IsValid()) {
            picked.insert(pick);
         }
      }
      // Hosts without a resource vector give no picks: the candidates of
      // the capacity search stay then.
      if (!picked.empty()) {
         candidates.swap(picked);
         // The hint has to be found again among the picks. If the vectors dropped that host, it
         // loses its preference, because the move rated earlier is no longer a candidate.
         hasHint = false;
         for (const QorMoveProp& pick : candidates) {
            if (DestOf(pick) == hintHost && hintHost != QOR_INVALID_ID) {
               hint = pick;
               hasHint = true;
            }
         }
         usedResVectors = true;
      }
   }

   QorId placedHost = QOR_INVALID_ID;
   auto finish = [&]() {
      // The host's vector is charged only when vectors made the choice and the placement was
      // applied, so that the next VM placed by the same call sees the host as partly used. A mere
      // listing must not charge it.
      if (usedResVectors && multiVms && placedHost != QOR_INVALID_ID) {
         UpdateHostResVector(consumer, placedHost);
      }
      return 0;
   };

   float thr = 0.0f;
   float imb = 0.0f;
   float hintGap = 0.0f;
   // True means that no hint is waiting to be placed in the list; it turns false only when there
   // is a hint that did not win outright.
   bool hintDone = true;
   if (hasHint) {
      int relocate = Options().GetIntOption(QOR_OPT_RELOCATE_THRESH);
      const int rate = _config != nullptr ? _config->_zabrixRate : -1;
      // A rate of 1 or more caps the option at rate - 1: with the option at 3 and a rate of 3 the
      // threshold level is 2. A rate of 0 or less, including the -1 used without a config, leaves
      // the option as it is.
      if (rate - 1 >= 0) {
         relocate = std::min(relocate, rate - 1);
      }
      thr = GetGoodnessThreshold(relocate);
      imb = GetOverallImbalance();
      hintGap = imb - hint._goodness;
      // The gap is the cluster imbalance less the goodness of the move, so smaller is better. With
      // an imbalance of 0.30 and a hint goodness of 0.20 the gap is 0.10, and a threshold of 0.15
      // lets the hint win at once. It then takes the rating of the top candidate.
      if (thr > hintGap) {
         AddInitPlaceRec(consumer, hintHost, candidates.begin()->_rating + 1, multiVms);
         if (multiVms) {
            placedHost = hintHost;
            return finish();
         }
      } else {
         hintDone = false;
      }
   }

   for (const QorMoveProp& candidate : candidates) {
      const QorId dest = DestOf(candidate);
      // The hint has already been recorded ahead of its own rank, so a second recommendation for
      // the same host is left out.
      if (hintDone && dest == hintHost) {
         continue;
      }
      if (!hintDone && dest != hintHost) {
         const float gap = imb - candidate._goodness;
         // The hint goes ahead of a candidate that is itself not within the threshold and beats
         // the hint by less than _minGoodness. With a threshold of 0.15, a minimum of 0.05 and a
         // hint gap of 0.30, a candidate gap of 0.28 lets the hint in first (0.02 is below 0.05),
         // while a gap of 0.10 does not.
         if (gap >= thr && hintGap - gap < _minGoodness) {
            AddInitPlaceRec(consumer, hintHost, candidate._rating + 1, multiVms);
            if (multiVms) {
               placedHost = hintHost;
               return finish();
            }
            hintDone = true;
         }
      }
      // Without multiVms the candidate is still listed after a hint that was just put in front of
      // it.
      AddInitPlaceRec(consumer, dest, candidate._rating + 1, multiVms);
      if (multiVms) {
         placedHost = dest;
         return finish();
      }
      // The hint was reached at its own rank, so later candidates must not bring it in again.
      if (dest == hintHost) {
         hintDone = true;
      }
   }
   return finish();
}

// ------------------------------------------------------------ recommendations

void QorRebalanceAlgorithm::AddInitPlaceRec(QorResourceConsumerInfo* consumer, QorId hostId, int rating,
                                            bool updateAlg)
{
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(rating, powerOnVm);
   // The host's power-on, when one is created, goes in as the first action, ahead of the
   // placements that depend on the host being up.
   const Ref<QorActionBase> powerOn = CreateHostPowerOnAction(hostId);
   if (powerOn) {
      rec->AddAction(powerOn);
   }
   float maxNormEntitled = 0.0f;
   if (FeatureState_IsOn(FeatureList.Kaslo)) {
      const QorResourceProvider* dst = FindResourceProvider(hostId);
      if (dst != nullptr) {
         // The larger of the two loads is kept, so 0.6 for CPU and 0.4 for memory give 0.6. It is
         // read before ApplyInitPlace below changes the host, and it stays 0 while the switch is
         // off.
         maxNormEntitled = std::max(dst->GetNormEntitled(QOR_RESOURCE_CPU, true, 0),
                                    dst->GetNormEntitled(QOR_RESOURCE_MEM, true, 0));
      }
   }
   // The members in ascending id, so that the actions keep one order.
   const QorRebalVmSet vms = consumer->GetVmSet();
   for (const QorRebalVm* vm : vms) {
      // Members that are not powering on, or that already have a destination, get no action, so a
      // group can be recommended while part of it is already placed.
      if (!vm->IsPoweringOn() || vm->GetDstHostId() != QOR_INVALID_ID) {
         continue;
      }
      const QorAutomationLevel mode = vm->GetAutomationMode();
      // A VM still at QOR_AUTO_DEFAULT counts as not automatic, just like a manual one.
      const bool isAuto = mode != QOR_MANUAL && mode != QOR_AUTO_DEFAULT;
      Ref<QorActionInitPlace> place =
         Brakvel::MakeRef<QorActionInitPlace>(vm->GetId(), hostId, QOR_INVALID_ID, QOR_INVALID_ID, isAuto);
      place->_sInitplaceStats = GetMoveStats(consumer, hostId);
      place->_diskMoveOption = GetDiskMoveOption(consumer);
      place->_maxRscNormEntitled = maxNormEntitled;
      rec->AddAction(place);
   }
   QorRecommendation::PrereqSet parents;
   // The parents are looked for before the new recommendation joins the list, so it cannot become
   // its own prerequisite.
   FindParentRecommendations(_recList, _recList.end(), *rec, parents);
   for (const auto& parent : parents) {
      rec->AddPrerequisite(parent.GetPtr());
   }
   _recList.push_back(rec);
   if (updateAlg) {
      ApplyInitPlace(consumer, hostId);
   }
}

// Makes the model look as if the consumer ran on the destination: cluster totals, goodness
// metrics, host membership and peak loads. It does nothing when the consumer or the host is
// unknown. It must run once per placement, since each run adds the consumer to the totals again.
void QorRebalanceAlgorithm::ApplyInitPlace(QorResourceConsumerInfo* consumer, QorId dstId)
{
   QorResourceProvider* dst = FindResourceProvider(dstId);
   if (consumer == nullptr || dst == nullptr) {
      return;
   }
   // Every applied placement (direct, forced, inside a clone, or a pending
   // one) counts in the cluster-wide totals for what the call places next.
   _wyxClusterData.AddPlacedVms(*consumer);
   CheckClusterTotals();
   const QorResourceProvider* src = FindResourceProvider(consumer->GetHostId());
   // The metrics are updated before the VMs are added to the host, because the before and after
   // loads are worked out from the model as it stands; once the VMs are added, the load before
   // would already contain them.
   for (const QorResource r : _rscVec) {
      const EntitledChange change = GetBeforeAfterEntitled(src, dst, consumer, r);
      if (_goodnessMetric[r]) {
         _goodnessMetric[r]->Update(change);
      }
   }
   // A copy: switching groups changes the consumer's member set.
   const QorRebalVmSet vms = consumer->GetVmSet();
   for (QorRebalVm* vm : vms) {
      vm->SetRecommendedHost(dstId);
      dst->AddResourceConsumer(vm, true, !_freezeMinUpdates);
      const Ref<QorAffinGroupInfo> merging = vm->IsMerging(*this, dstId);
      if (merging) {
         vm->SwitchAffinGroup(merging);
      }
   }
   // The peak is only raised here, and only from the destination: a stored 0.8 becomes 0.9 when
   // this host reaches 0.9 and stays 0.8 when it reaches 0.7.
   for (const QorResource r : _rscVec) {
      _maxDcRatio[r] = std::max(_maxDcRatio[r], dst->GetNormEntitled(r, _useRawCapacityLoadBal, 0));
   }
}

// Picks, among the recommendations added after the first numOldRecs, the host with the most
// logging bandwidth per fault-tolerant vCPU, applies it and removes the other new ones. When no
// host qualifies, the first new recommendation is used.
QorId QorRebalanceAlgorithm::FindInitialPlacementForSmpFt(QorResourceConsumerInfo* consumer, size_t numOldRecs)
{
   QorRecList::iterator it = GetNthRecommendation(static_cast<int>(numOldRecs) + 1);
   if (it == _recList.end()) {
      return QOR_INVALID_ID;
   }
   const Ref<QorRecommendation> first = *it;
   const QorId firstHost = PlacedHostOf(first.GetPtr(), consumer, consumer->GetId());
   int level = first->_rating;
   int count = 0;
   float bestScore = 0.0f;
   Ref<QorRecommendation> chosenRec;
   QorId chosen = QOR_INVALID_ID;
   for (; it != _recList.end(); ++it) {
      const QorRecommendation* rec = it->GetPtr();
      // The scan stops only where the rating changes and more than four hosts have qualified. With
      // three qualifying hosts at one rating and three at the next, it covers both levels and
      // stops at the third, having counted six.
      if (rec->_rating != level && count > 4 && chosen != QOR_INVALID_ID) {
         break;
      }
      const QorId hostId = PlacedHostOf(rec, consumer, consumer->GetId());
      // Datastores of the storage balancing have no model host: they score
      // nothing.
      const auto* host = dynamic_cast<const QorRebalHost*>(FindResourceProvider(hostId));
      if (host != nullptr && host->_snapshotHost != nullptr && host->_snapshotHost->_ftLoggingCapacityMbps > 1999) {
         ++count;
         // The consumer's own vCPUs are added to those already on the host. With 10000 Mbps and 4
         // new vCPUs, a host that has 4 scores 1250 and an empty one 2500, so the empty one wins.
         // The floor of 1 keeps the division from having a zero divisor.
         const int vcpus = consumer->GetTotalNumVcpus() + host->_wyxConstraintsMgr._numFtVcpus;
         const float score = static_cast<float>(host->_snapshotHost->_ftLoggingCapacityMbps) /
                             static_cast<float>(std::max(vcpus, 1));
         // The strict comparison keeps the earlier recommendation when two hosts score the same.
         if (score > bestScore) {
            bestScore = score;
            chosenRec = *it;
            chosen = hostId;
         }
      }
      level = rec->_rating;
   }
   if (chosen == QOR_INVALID_ID) {
      chosen = firstHost;
      chosenRec = first;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "VM %1: Returning host Id %2", consumer->GetName(), chosen);
   // GetPoweronHosts applies nothing when it only lists hosts, so the chosen placement enters the
   // model here.
   ApplyInitPlace(consumer, chosen);

   QorRecList::iterator pos = GetNthRecommendation(static_cast<int>(numOldRecs) + 1);
   // Entries are compared by object and not by host, so exactly the chosen recommendation
   // survives. Going on from the position that RemoveRecommendation returns avoids using an
   // iterator to an erased entry.
   while (pos != _recList.end()) {
      if (pos->GetPtr() == chosenRec.GetPtr()) {
         ++pos;
      } else {
         pos = RemoveRecommendation(_recList, pos);
      }
   }
   return chosen;
}

// ------------------------------------------------------------ standby hosts

QorId QorRebalanceAlgorithm::FindExitStandbyHostForVm(QorReasonCode reason, QorResourceConsumerInfo* consumer,
                                                      const QorHostSet& allowedHosts)
{
   QorHostSet hosts;
   for (const QorId hostId : allowedHosts) {
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider != nullptr && provider->_state == QOR_HOST_EXIT_STANDBY) {
         // Hosts leaving standby are shown as running while the forced move is rated. The set
         // remembers which ones were changed, so that exactly those are put back afterwards.
         ChangeHostState(provider, QOR_HOST_OK);
         hosts.AddHostId(hostId);
      }
   }
   if (hosts.IsEmpty()) {
      return QOR_INVALID_ID;
   }
   QorMoveProp move;
   // The faults of this trial are dropped; the caller learns only that no such host was found.
   QorFaults scratch;
   GetForcedVmMove(reason, consumer, hosts, move, scratch);
   const QorId dest = DestOf(move);
   for (const QorId hostId : hosts) {
      ChangeHostState(hostId, QOR_HOST_EXIT_STANDBY);
   }
   return move.IsValid() ? dest : QOR_INVALID_ID;
}

QorId QorRebalanceAlgorithm::FindStandbyHostForVm(QorReasonCode reason, const QorResourceConsumerInfo* consumer,
                                                  const QorHostSet& allowedHosts)
{
   const QorHostSet& compat = consumer->GetCompatibleHosts();
   if (compat.IsEmpty()) {
      return QOR_INVALID_ID;
   }
   int active[QOR_RESOURCE_NUM];
   GetActiveCapacity(active);
   // Two measures follow from this. With the minimum capacity met, the best host brings the demand
   // ratio closest to the target (an option of 45 means 0.45). Otherwise the target is 0 and the
   // best host leaves the least of the minimum still missing.
   const bool minMet = CheckMinPoweredOnCapacity();
   float target = 0.0f;
   int neededBefore[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   if (minMet) {
      target = static_cast<float>(Options().GetIntOption(QOR_OPT_UTIL_RATIO_TARGET)) / 100.0f;
   } else {
      GetNeededPoweredOnCapacityForMin(neededBefore);
   }
   // VmMoveToHostOk takes a mutable consumer; it only reads it.
   auto* target_consumer = const_cast<QorResourceConsumerInfo*>(consumer);

   QorResourceProvider* best = nullptr;
   float bestD = 0.0f;
   for (const QorId hostId : compat) {
      // A pinned consumer can only start on the host it is already registered to.
      if (consumer->IsPinned() && hostId != consumer->GetSrcHostId()) {
         continue;
      }
      if (!allowedHosts.HasHostId(hostId)) {
         continue;
      }
      QorResourceProvider* provider = FindResourceProvider(hostId);
      if (provider == nullptr || provider->GetPowerAutoLevel() == QOR_DISABLED ||
          !VmMoveToHostOk(target_consumer, reason, provider)) {
         continue;
      }
      const ZynQorHostState state = provider->_state;
      if (state != QOR_HOST_ENTER_STANDBY && state != QOR_HOST_STANDBY) {
         continue;
      }
      // The capacity check is asked as if the host were running; the real state goes back at once,
      // before any other host or total is looked at.
      provider->_state = QOR_HOST_OK;
      SingleFault fault;
      const bool fits = provider->HasCapacityFor(*consumer, fault, _checkRealMin);
      provider->_state = state;
      if (!fits || state == QOR_HOST_ENTER_STANDBY) {
         continue;
      }
      // Once a host that is not on manual power management is the best, a manual one cannot
      // replace it, however well its ratio fits.
      if (best != nullptr && best->GetPowerAutoLevel() != QOR_MANUAL && provider->GetPowerAutoLevel() == QOR_MANUAL) {
         continue;
      }

      float ratio = 0.0f;
      QorResource rsc = QOR_RESOURCE_CPU;
      if (minMet) {
         int64_t capacity[QOR_RESOURCE_NUM];
         for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
            // Widened before the addition, so that the sum of two large int capacities cannot
            // overflow.
            capacity[r] = static_cast<int64_t>(active[r]) + provider->_capacity[r];
         }
         ratio = ZynQorUtil::GetDemandCapacityRatio(capacity, _histDemandOn, rsc);
      } else {
         int neededWith[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
         ChangeHostState(provider, QOR_HOST_OK);
         GetNeededPoweredOnCapacityForMin(neededWith);
         // Only hosts in QOR_HOST_STANDBY get this far, so the constant restores the true state.
         ChangeHostState(provider, QOR_HOST_STANDBY);
         // What was missing before takes the place of the capacity and what is still missing with
         // this host that of the demand, so a host that covers the whole shortfall comes out at
         // the target of 0.
         ratio = ZynQorUtil::GetDemandCapacityRatio(neededBefore, neededWith, rsc);
      }
      const float d = std::fabs(ratio - target);
      if (best == nullptr || d < bestD) {
         best = provider;
         bestD = d;
      } else if (!minMet && d == bestD && d == 0.0f && provider->_rawCap[QOR_RESOURCE_CPU] < best->_rawCap[QOR_RESOURCE_CPU] &&
                 provider->_rawCap[QOR_RESOURCE_MEM] < best->_rawCap[QOR_RESOURCE_MEM]) {
         best = provider;
      }
   }
   return best != nullptr ? best->GetId() : QOR_INVALID_ID;
}

// ------------------------------------------------------------ forced placement

QorId QorRebalanceAlgorithm::ForceVmPowerOn(QorResourceConsumerInfo* consumer, bool mayPowerOnHost, bool)
{
   if (consumer == nullptr) {
      return QOR_INVALID_ID;
   }
   const bool savedUnlimited = _unlimitedMoves;
   // The moves that clear room for the consumer are not to be stopped by the move budget; the
   // saved setting returns at the end.
   _unlimitedMoves = true;
   const QorId id = consumer->GetId();
   const ConsumerType type = consumer->GetType();

   // A copy and not a reference, because the set is used for all the tries and the consumer it
   // came from may be replaced by the first of them.
   const QorHostSet compat = consumer->GetCompatibleHosts();
   QorHostSet affineHosts;
   for (const QorId vmId : consumer->GetAffineVms()) {
      const QorRebalVm* vm = FindRebalVm(vmId);
      if (vm == nullptr) {
         continue;
      }
      const QorId host = vm->GetHostId();
      if (host != QOR_INVALID_ID && compat.HasHostId(host)) {
         affineHosts.AddHostId(host);
      }
   }
   QorHostSet others;
   others.AddDifference(compat, affineHosts);

   // Every try may adopt a clone: the consumer is looked up again before
   // each use.
   QorId host = QOR_INVALID_ID;
   // The tries go from the hosts of affine VMs to the other compatible hosts and last to all of
   // them with host power-on allowed, so a host is woken only when no running one could be made to
   // fit.
   if (!affineHosts.IsEmpty()) {
      host = ForceVmOntoHost(powerOnVm, consumer, affineHosts, true, false, 0);
   }
   if (host == QOR_INVALID_ID) {
      consumer = ResolvePlacementConsumer(*this, id, type);
      if (consumer != nullptr) {
         host = ForceVmOntoHost(powerOnVm, consumer, others, true, false, 0);
      }
   }
   if (host == QOR_INVALID_ID && mayPowerOnHost) {
      consumer = ResolvePlacementConsumer(*this, id, type);
      if (consumer != nullptr) {
         host = ForceVmOntoHost(powerOnVm, consumer, compat, true, true, 0);
      }
   }

   if (host != QOR_INVALID_ID) {
      consumer = ResolvePlacementConsumer(*this, id, type);
      if (consumer == nullptr) {
         host = QOR_INVALID_ID;
      } else {
         if (!consumer->AffinitySatisfied(host, *this)) {
            QorHostSet targets;
            GetAllTargetHostIds(targets);
            SatisfyAffinityRules(FindResourceProvider(host), targets, 0);
            // The affinity moves can replace the working VMs as well, so the consumer is looked up
            // once more before its rules are checked.
            consumer = ResolvePlacementConsumer(*this, id, type);
         }
         if (consumer == nullptr) {
            host = QOR_INVALID_ID;
         } else if (!Options().GetBoolOption(QOR_OPT_FORCE_AFFINE_POWERON) || consumer->AffinitySatisfied(host, *this)) {
            // When the try has already put the consumer on the host, the last argument is false.
            // Applying the placement again would count the consumer twice in the cluster totals.
            AddInitPlaceRec(consumer, host, 5, host != consumer->GetHostId());
         } else {
            _faults.AddFault(powerOnVm, id, host, AffinityFault(),
                             Brakvel::MakeRef<RuleInfoArgument>(QOR_AFFINITY, id, QOR_INVALID_ID));
            host = QOR_INVALID_ID;
         }
      }
   }
   // An adopted clone brought its own flag along.
   _unlimitedMoves = savedUnlimited;
   return host;
}
