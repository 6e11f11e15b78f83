// The module's entry for placing VMs that are being powered on, in its
// VM-list form: the dump, the retry over rule steps on fresh algorithm
// objects (the run that places the most VMs is kept), the power preparation
// that recParents allows, the placement of the VMs one consumer at a time
// (affinity groups first, largest first), and the placement of a forked VM
// together with its parents.

#include "wyx/algo/engine/qorDumpFiles.h"
#include "wyx/algo/engine/qorInitialPlacement.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

using Brakvel::Ref;

namespace {

// The number of VMs a run placed: a single packed recommendation counts its
// placements; several recommendations are the alternatives for one VM.
int NumVmsPlaced(const QorRecList& list)
{
   if (list.size() > 1) {
      return 1;
   }
   if (list.empty()) {
      return 0;
   }
   int count = 0;
   for (const auto& action : list.front()->_action) {
      if (action->_type == INIT_PLACE_ACTION) {
         ++count;
      }
   }
   return count;
}

} // namespace

// Checks that the first recommendation still contains the parent's power preparation. Each parent
// action needs an equal action there, or must be a migration whose VM was sent to another host
// meanwhile; such a migration is updated in the parent, so that later merges copy the current
// destination.
bool CheckUpdateParentRec(size_t numRecs, const Ref<QorRecommendation>& first, const Ref<QorRecommendation>& parent)
{
   if (!first || !parent || numRecs == 0) {
      return false;
   }
   // With several recommendations the first may be the parent object itself, and then there is
   // nothing to compare. With a single one the actions are still compared, so an empty action list
   // is refused.
   if (numRecs != 1 && first.GetPtr() == parent.GetPtr()) {
      return true;
   }
   if (first->_action.empty() || parent->_action.empty()) {
      return false;
   }
   for (const auto& parentAction : parent->_action) {
      bool found = false;
      for (const auto& action : first->_action) {
         if (*action == *parentAction) {
            found = true;
            break;
         }
      }
      if (found) {
         continue;
      }
      auto* migration = dynamic_cast<QorActionZabrix*>(parentAction.GetPtr());
      if (migration == nullptr || parentAction->_type != ZABRIX_ACTION) {
         return false;
      }
      const QorActionZabrix* match = nullptr;
      int matches = 0;
      for (const auto& action : first->_action) {
         const auto* other = dynamic_cast<const QorActionZabrix*>(action.GetPtr());
         if (other != nullptr && action->_type == ZABRIX_ACTION && other->GetVmId() == migration->GetVmId()) {
            match = other;
            ++matches;
         }
      }
      // Exactly one migration of the same VM must be found; with none or several the new
      // destination would be ambiguous.
      if (matches != 1) {
         return false;
      }
      // For example, the parent moves VM 7 to host 3 and the first recommendation moves it to host
      // 5: the parent's action now says host 5 too.
      migration->SetDstId(match->GetDstId());
   }
   return true;
}

// Takes the figure of the first placement action in the list. A list without one yields 0, which
// TakeAtOnce accepts.
float CheckMaxRscNormEntitled(const QorRecList& list)
{
   for (const auto& rec : list) {
      for (const auto& action : rec->_action) {
         const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
         if (place != nullptr && action->_type == INIT_PLACE_ACTION) {
            return place->_maxRscNormEntitled;
         }
      }
   }
   return 0.0f;
}

bool QorForkRunChoice::TakeAtOnce(const QorRecList& list, const QorFaults& faults)
{
   const float ratio = CheckMaxRscNormEntitled(list);
   // Ratios up to 0.5 end the search. Above that the lowest is remembered: after 0.8, 0.6 and 0.7
   // the saved run is the one with 0.6, and a tie keeps the earlier run. A run accepted here is
   // not saved, so the caller must use its own list.
   if (ratio <= 0.5f) {
      return true;
   }
   if (!_haveSaved || ratio < _savedRatio) {
      _haveSaved = true;
      _savedList = list;
      _savedFaults = faults;
      _savedRatio = ratio;
   }
   return false;
}

QorStatus QorForkRunChoice::Finish(QorStatus status, QorRecList& list, QorFaults& faults) const
{
   // The saved run replaces the final one if that one failed or if its ratio is higher, so a saved
   // 0.6 beats a final 0.7. The status then becomes QOR_OK, since the saved list is a valid
   // placement.
   if (_haveSaved && (status != QOR_OK || _savedRatio < CheckMaxRscNormEntitled(list))) {
      list = _savedList;
      faults = _savedFaults;
      return QOR_OK;
   }
   return status;
}

namespace {

// Keeps, of the placement actions, only those of the VM (the parents of a
// forked VM were placed with it only to find its host).
void RemoveActionsForParent(const QorRecList& list, QorId vmId)
{
   for (const auto& rec : list) {
      // The actions are collected first and removed afterwards, because removing one while walking
      // the list would disturb the walk.
      std::vector<QorActionBase*> doomed;
      for (const auto& action : rec->_action) {
         if (action->_type == INIT_PLACE_ACTION && !action->MatchId(QOR_ACTION_INIT_TARGET_ID, vmId)) {
            doomed.push_back(action.GetPtr());
         }
      }
      for (QorActionBase* action : doomed) {
         rec->RemoveAction(action);
      }
   }
}

bool HasPowerOnFault(const QorFaults& faults, QorId vmId)
{
   return faults.GetFaultsByReasonVm(powerOnVm, vmId) != nullptr;
}

// Narrows without wrapping: 3000000000 becomes 2147483647 instead of a negative number.
int ClampInt(int64_t value)
{
   return static_cast<int>(std::max<int64_t>(std::numeric_limits<int>::min(),
                                             std::min<int64_t>(std::numeric_limits<int>::max(), value)));
}

} // namespace

// ------------------------------------------------------------ the entry

QorStatus QorRebalanceModule::MapVm(const std::vector<QorVm*>& vms, int recParents, QorRecList& hostRecommendations,
                                    QorFaults& faults)
{
   // A null entry names no VM: it is left out (also of the dump).
   std::vector<QorVm*> input;
   input.reserve(vms.size());
   for (QorVm* vm : vms) {
      if (vm != nullptr) {
         input.push_back(vm);
      } else {
         QOR_LOG(qorLogVar, QorLevel::warning, "MapVm: a null VM in the input is skipped");
      }
   }
   QorDomainConfig* cfg = GetDomainConfig();
   QorDomainStats* stats = GetDomainStats();
   QorEntryFrame frame(*this, MAP_VM, "MapVm", cfg, stats);
   frame.DumpInputMapVm(input, recParents);
   hostRecommendations.clear();
   const QorStatus status = DispatchMapVm(cfg, stats, input, recParents, hostRecommendations, faults);
   return frame.End(status, hostRecommendations);
}

template <class Input>
QorStatus QorRebalanceModule::DispatchMapVm(QorDomainConfig* cfg, QorDomainStats* stats, const Input& input,
                                            int recParents, QorRecList& hostRecommendations, QorFaults& faults)
{
   std::set<QorId> softRuleVms;
   WyxAlgoStepType step = kInit;
   // Starting below zero makes the first run count as an improvement even if it places nothing, so
   // the caller gets its faults and status.
   int best = -1;
   QorStatus status = QOR_OK;
   for (;;) {
      QorRecList list;
      QorFaults runFaults;
      const WyxAlgoStepType before = step;
      // The run advances step itself, and softRuleVms is carried from run to run; the loop only
      // watches whether step moved.
      const QorStatus r = MapVmImpl(cfg, stats, input, recParents, step, softRuleVms, list, runFaults);
      const int n = NumVmsPlaced(list);
      bool another = true;
      // A tie keeps the earlier run, so rules are given up only for more placed VMs: with 2, 3 and
      // 3 placed, the second run is returned.
      if (n > best) {
         hostRecommendations = list;
         faults = runFaults;
         status = r;
         // An improving run without faults ends the search, and so do the two states that weaker
         // rules cannot mend.
         another = runFaults.CountAllExcept(QOR_REASON_INVALID) > 0 && r != QOR_FAILURE_INVALID_STATE &&
                   r != QOR_EMPTY_DOMAIN;
      }
      // A run that could not advance the step (it stopped before the rules
      // were set) would repeat itself.
      if (step == kHardRule || !another || step == before ||
          (cfg != nullptr && !cfg->_kasloChild2Parents.empty())) {
         // A configuration with fork groups gets a single pass here, because MapVmImplForKaslo
         // goes through its own steps.
         break;
      }
      best = std::max(best, n);
   }
   return status;
}

// The template's body is in this source file, so each input type needs an explicit instantiation
// here or its callers elsewhere would not link.
template QorStatus QorRebalanceModule::DispatchMapVm<std::vector<QorVm*>>(QorDomainConfig*, QorDomainStats*,
                                                                          const std::vector<QorVm*>&, int,
                                                                          QorRecList&, QorFaults&);
template QorStatus QorRebalanceModule::DispatchMapVm<QorInitPlaceGroupList>(QorDomainConfig*, QorDomainStats*,
                                                                           const QorInitPlaceGroupList&, int,
                                                                           QorRecList&, QorFaults&);

QorStatus QorRebalanceModule::MapVmImpl(QorDomainConfig* cfg, QorDomainStats* stats, const std::vector<QorVm*>& vms,
                                        int recParents, WyxAlgoStepType& step, std::set<QorId>& softRuleVms,
                                        QorRecList& hostRecommendations, QorFaults& faults)
{
   // Nothing to place takes the regular path, whatever fork groups the
   // configuration lists.
   if (!vms.empty() && cfg != nullptr && !cfg->_kasloChild2Parents.empty()) {
      return MapVmImplForKaslo(cfg, stats, vms.front(), recParents, hostRecommendations, faults);
   }
   return MapVmImplForRegVm(cfg, stats, vms, recParents, step, softRuleVms, hostRecommendations, faults);
}

int QorRebalanceModule::LowerRecParents(int recParents) const
{
   // Levels above 1 involve host power actions, so without the power option 2 and 3 become 1; 0
   // and 1 pass unchanged.
   if (recParents > 1 && !GetOptions()->GetBoolOption(QOR_OPT_POWER)) {
      return 1;
   }
   return recParents;
}

bool QorRebalanceModule::PreparePlacementPower(QorRebalanceAlgorithm& algo, int recParents,
                                               const std::vector<QorVm*>* vms, const QorInitPlaceGroupList* groups,
                                               Ref<QorRecommendation>& parent, QorFaults& faults)
{
   auto addVmFailoverFaults = [&]() {
      if (vms != nullptr) {
         algo.AddVmInsufficientFailoverResourcesFault(powerOnVm, *vms);
      } else if (groups != nullptr) {
         algo.AddVmInsufficientFailoverResourcesFault(powerOnVm, *groups);
      }
   };
   if (recParents == 3) {
      // A failure here stops the placement only when the minimum capacity is required. Otherwise
      // its faults are kept and the VMs are placed on what is available.
      const bool ok = algo.PowerOnForSpareOrMin(_requireMinCapOnStrictHA, powerOnVm);
      if (!ok && _requireMinCapOnStrictHA) {
         addVmFailoverFaults();
         faults.Append(algo._faults);
         return false;
      }
      faults.Append(algo._faults);
      // Packing leaves the host power-ons at the front of the list, where the parent
      // recommendation is picked up. If no host had to be powered on, the list is empty and parent
      // stays null.
      algo.PackAllActions(5, powerOnVm);
      if (!algo._recList.empty()) {
         parent = algo._recList.front();
      }
      return true;
   }
   // Below level 3 no host is powered on for capacity. The shortfall is only reported, and it is
   // fatal only when the minimum capacity is required.
   if (!algo.CheckMinPoweredOnCapacity()) {
      if (_requireMinCapOnStrictHA) {
         algo.AddInsufficientFailoverResourcesFault(powerOnVm, QOR_INVALID_ID);
         addVmFailoverFaults();
         faults.Append(algo._faults);
         return false;
      }
      algo.AddMinPoweredOnCapFaults(powerOnVm);
      faults.Append(algo._faults);
   }
   return true;
}

QorStatus QorRebalanceModule::MapVmImplForRegVm(QorDomainConfig* cfg, QorDomainStats* stats,
                                                const std::vector<QorVm*>& vms, int recParents, WyxAlgoStepType& step,
                                                std::set<QorId>& softRuleVms, QorRecList& hostRecommendations,
                                                QorFaults& faults)
{
   // Returning before the rules are set leaves step unchanged, which tells the caller's loop to
   // stop instead of repeating the failure.
   const QorStatus check = CheckDomain(cfg, stats, faults, true, true, true);
   if (check != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, MapVm not run");
      return check;
   }
   const QorFaults saved = faults;
   recParents = LowerRecParents(recParents);
   Ref<QorRebalanceAlgorithm> algo = GetAlgorithm(cfg, stats, true, false);
   algo->UpdateCurrentStepAndSetRules(step, softRuleVms);
   if (!cfg->_kasloChild2Parents.empty()) {
      algo->UpdateKasloStepAndSetRules(vms, step);
   }
   algo->MapEnterStandbyToStandby(nullptr);

   Ref<QorRecommendation> parent;
   if (!PreparePlacementPower(*algo, recParents, &vms, nullptr, parent, faults)) {
      return QOR_FAILURE;
   }
   const int prereqs = parent && parent->_reason == powerOnVm ? 1 : 0; // one host's power-on keeps its reason
   QorStatus status = MultipleInitialPlacement(algo.GetPtr(), vms, recParents, prereqs, true, faults);
   if (status == QOR_FAILURE_SHOULD_RETRY) {
      // Drops what the abandoned try reported, so that a VM placed by the retry does not keep a
      // fault from the group attempt. The algorithm object is the same one, so groups already
      // placed stay placed.
      faults = saved;
      status = MultipleInitialPlacement(algo.GetPtr(), vms, recParents, prereqs, false, faults);
   }
   if (status != QOR_OK && status != QOR_SUCCESS_AT_LEAST_ONE) {
      return status;
   }
   QorIndexedRecList& list = algo->_recList;
   if (parent) {
      if (list.empty() || !CheckUpdateParentRec(list.size(), list.front(), parent)) {
         QOR_LOG(qorLogVar, QorLevel::error, "CheckUpdateParentRec detectedbad state");
         return QOR_FAILURE_INVALID_STATE;
      }
      // The first entry is the parent and the others are alternatives. Each alternative receives
      // the parent's actions so that it can be applied on its own; the parent is then removed, or
      // it would count as one more alternative.
      if (list.size() > 1) {
         for (auto it = std::next(list.begin()); it != list.end(); ++it) {
            QorRecommendation& rec = **it;
            if (_requireMinCapOnStrictHA) {
               QorRebalanceAlgorithm::AddParentActionsForActionType(INIT_PLACE_ACTION, rec, *parent, true);
            } else {
               // The iterator is taken once, before any insertion. Inserting each clone ahead of
               // the same old first action keeps the parent's order: P1 and P2 before A give P1,
               // P2, A.
               const QorActionList::iterator front = rec._action.begin();
               for (const auto& action : parent->_action) {
                  // Cloned so that every alternative has its own action object and a change to one
                  // does not reach the others.
                  rec.InsertAction(front, action->Clone());
               }
            }
         }
         QorRebalanceAlgorithm::RemoveRecommendation(list, list.begin());
      } else if (_requireMinCapOnStrictHA) {
         QorRebalanceAlgorithm::AddParentActionsForActionType(INIT_PLACE_ACTION, *list.front(), *parent, false);
      }
   }
   hostRecommendations = list;
   return status;
}

// Goes through the listed parents. The hosts recorded for a parent are tried first; without an
// accepted result that parent joins the VMs to place, so that later tries find a host for it
// together with the fork VM. The last run allows the untried hosts under hard rules only.
QorStatus QorRebalanceModule::MapVmImplForKaslo(QorDomainConfig* cfg, QorDomainStats* stats, QorVm* forkVm,
                                                int recParents, QorRecList& hostRecommendations, QorFaults& faults)
{
   std::vector<QorVm*> vms{forkVm};
   std::set<QorId> softRuleVms;
   QorHostSet triedHosts;
   QorForkRunChoice choice;

   // A fork VM whose group the configuration does not list has no parents.
   std::vector<Ref<QorVm>> parents;
   const auto group = cfg->_kasloChild2Parents.find(forkVm->_childForkGroupId);
   if (group != cfg->_kasloChild2Parents.end()) {
      parents = group->second;
   }
   for (const Ref<QorVm>& parentVm : parents) {
      if (!parentVm) {
         continue;
      }
      const auto hosts = cfg->_kasloParent2HostIds.find(parentVm->_parentForkGroupId);
      if (hosts != cfg->_kasloParent2HostIds.end()) {
         QorHostSet compatHosts;
         compatHosts.AddIntersection(hosts->second, forkVm->_compatSet);
         QorHostSet newHosts;
         // Hosts offered in an earlier round are not offered again. With parent hosts 1, 2, 3,
         // compatible hosts 2, 3, 4 and host 2 already tried, only host 3 is left.
         newHosts.AddDifference(compatHosts, triedHosts);
         if (!newHosts.IsEmpty()) {
            for (const QorId host : newHosts) {
               triedHosts.AddHostId(host);
            }
            // The parents added in earlier rounds are steered to the same hosts as the fork VM,
            // since they must end up together.
            for (QorVm* vm : vms) {
               vm->_preferredSet = newHosts;
            }
            WyxAlgoStepType step = kKasloInit;
            do {
               const WyxAlgoStepType before = step;
               QorRecList list;
               QorFaults runFaults;
               const QorStatus r = MapVmImplForRegVm(cfg, stats, vms, recParents, step, softRuleVms, list, runFaults);
               // Runs with faults are passed over and the next rule step is tried, except for the
               // two states that no other step would change.
               if (runFaults.CountAllExcept(QOR_REASON_INVALID) == 0 || r == QOR_FAILURE_INVALID_STATE ||
                   r == QOR_EMPTY_DOMAIN) {
                  if (vms.size() > 1) {
                     RemoveActionsForParent(list, forkVm->GetId());
                  }
                  if (r != QOR_OK) {
                     hostRecommendations = list;
                     faults = runFaults;
                     return r;
                  }
                  // A loaded host is only remembered, and the search goes on for one with a lower
                  // ratio.
                  if (choice.TakeAtOnce(list, runFaults)) {
                     hostRecommendations = list;
                     faults = runFaults;
                     return QOR_OK;
                  }
               }
               if (step == before) {
                  break;
               }
            } while (step != kKasloSoftRule);
         }
      }
      // Affinity is set in both directions between the new parent and every VM gathered so far.
      // The parent joins vms only afterwards, so it is never made affine to itself.
      for (QorVm* vm : vms) {
         parentVm->AddAffineVm(vm->GetId());
         vm->AddAffineVm(parentVm->GetId());
      }
      QorHostSet parentHosts;
      // Hosts already tried are left out for the parent, and through the affinity for the whole
      // set.
      parentHosts.AddDifference(forkVm->_compatSet, triedHosts);
      parentVm->SetAllCompatibilitySets(parentHosts);
      // The parent must be in the configuration before the next run builds its algorithm object,
      // because MultipleInitialPlacement skips a VM it cannot find there.
      cfg->AddNewVm(parentVm);
      vms.push_back(parentVm.GetPtr());
   }

   WyxAlgoStepType step = kHardRule;
   QorStatus status = MapVmImplForRegVm(cfg, stats, vms, recParents, step, softRuleVms, hostRecommendations, faults);
   RemoveActionsForParent(hostRecommendations, forkVm->GetId());
   return choice.Finish(status, hostRecommendations, faults);
}

// ------------------------------------------------------------ placing VMs

QorStatus QorRebalanceModule::MultipleInitialPlacement(QorRebalanceAlgorithm* algo, const std::vector<QorVm*>& vms,
                                                       int recParents, int numPowerOnVmPrereqs,
                                                       bool tryWithAffinitySets, QorFaults& faults)
{
   bool placedAny = false;
   bool failedAny = false;
   // The consumers by id and kind: a forced placement may adopt a clone,
   // after which every working VM and group is a new object.
   std::vector<std::pair<QorId, ConsumerType>> pending;
   for (QorVm* model : vms) {
      const QorId id = model->GetId();
      QorRebalVm* vm = algo->FindRebalVm(id);
      if (vm == nullptr) {
         continue;
      }
      // A powered-off agent VM is refused without a placement attempt. The fault is added only if
      // the VM has none yet for power-on.
      if (vm->IsAgentVm() && vm->_state == QOR_VM_POWERED_OFF) {
         if (!HasPowerOnFault(faults, id)) {
            faults.AddFault(powerOnVm, id, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
         }
         failedAny = true;
         continue;
      }
      // Placed by the try before this one (which gave up on an affinity
      // group): the placement stands, and counts as one of this call.
      if (PlacedByEarlierTry(*vm)) {
         placedAny = true;
         continue;
      }
      if (vm->GetAutomationMode() == QOR_DISABLED) {
         // Cleared so that the faults handed on below describe this VM's attempt alone.
         algo->_faults = QorFaults();
         if (algo->ForceVmPowerOn(vm, recParents > 1) != QOR_INVALID_ID) {
            placedAny = true;
         } else {
            const QorFaults source = algo->_faults;
            // The VM is looked up again because the forced placement may have replaced the working
            // objects, leaving the old pointer stale.
            algo->AddWyxDisabledFault(algo->FindRebalVm(id), source, faults);
            algo->_faults = QorFaults();
            failedAny = true;
         }
         continue;
      }
      // A group of one is handled as a plain VM. The members of a larger group each add the same
      // group entry, and the ordered set below reduces these to one.
      if (tryWithAffinitySets && !vm->_affinGroupInfo.IsNull() && vm->_affinGroupInfo->GetSize() > 1) {
         pending.emplace_back(id, QOR_CONSUMER_AFFINGROUP);
      } else {
         pending.emplace_back(id, QOR_CONSUMER_VM);
      }
   }

   // Largest first, each consumer once.
   QorConsumersLarger consumers{QorResourceConsumerInfoLarger(*algo)};
   for (const auto& entry : pending) {
      QorResourceConsumerInfo* consumer = ResolvePlacementConsumer(*algo, entry.first, entry.second);
      if (consumer != nullptr) {
         consumers.insert(Ref<QorResourceConsumerInfo>(consumer));
      }
   }
   // The set holds references to working objects that a placement may replace, so the order is
   // kept as ids and kinds and the set is emptied before the first placement.
   std::vector<std::pair<QorId, ConsumerType>> order;
   for (const auto& consumer : consumers) {
      order.emplace_back(consumer->GetId(), consumer->GetType());
   }
   consumers.clear();

   // A lone consumer is mapped with multiVms false, which lets several hosts be offered as
   // alternatives. Once another VM was placed by this call, the general loop is used instead.
   if (!placedAny && order.size() == 1) {
      QorFaults local;
      QorResourceConsumerInfo* consumer = ResolvePlacementConsumer(*algo, order[0].first, order[0].second);
      const bool group = consumer != nullptr && consumer->GetVmSet().size() > 1;
      int s = MapVmSingle(consumer, recParents, false, algo, local);
      if (s != 0 && group && tryWithAffinitySets) {
         // An affinity group that fits on no host as a whole is placed VM by
         // VM in the retry, as when it is one of several consumers: its
         // members are told one by one, and those that fit are placed.
         return QOR_FAILURE_SHOULD_RETRY;
      }
      // The host power-on that preceded the placement is subtracted first. With 2 recommendations
      // and 1 prerequisite a single placement is left and all is packed together; with 4 and 1,
      // three alternatives stay separate.
      if (s == 0 && algo->GetNumRecsWithReason(powerOnVm) - numPowerOnVmPrereqs <= 1) {
         algo->PackAllActions(5, powerOnVm);
      }
      faults.Append(local);
      return PlacementCallStatus(s == 0, s != 0 || failedAny);
   }

   for (const auto& entry : order) {
      QorResourceConsumerInfo* consumer = ResolvePlacementConsumer(*algo, entry.first, entry.second);
      // A consumer can already have a host here because an earlier placement in this loop took it
      // along, so it is not placed twice.
      if (consumer == nullptr || consumer->GetHostId() != QOR_INVALID_ID) {
         continue;
      }
      QorFaults local;
      // Whether the consumer is an affinity group of several VMs: read
      // before the call, which may adopt a clone.
      const bool group = consumer->GetVmSet().size() > 1;
      if (MapVmSingle(consumer, recParents, true, algo, local) != 0) {
         faults.Append(local);
         // Only an affinity group that found no host is given up, to be
         // placed VM by VM in the retry. A VM refused on its own is told
         // and the others go on: the groups placed before it stand.
         if (group && tryWithAffinitySets) {
            return QOR_FAILURE_SHOULD_RETRY;
         }
         failedAny = true;
      } else {
         placedAny = true;
      }
   }
   if (placedAny) {
      algo->PackAllActions(5, powerOnVm);
   }
   return PlacementCallStatus(placedAny, failedAny);
}

int QorRebalanceModule::MapVmSingle(QorResourceConsumerInfo* consumer, int recParents, bool multiVms,
                                    QorRebalanceAlgorithm* algo, QorFaults& faults)
{
   algo->_faults = QorFaults();
   if (consumer == nullptr) {
      return 1;
   }
   // Identity and members are copied before any placement, as consumer may point to a replaced
   // object afterwards.
   const QorId id = consumer->GetId();
   const ConsumerType type = consumer->GetType();
   const QorRebalVmSet members = consumer->GetVmSet();

   QorId hint = QOR_INVALID_ID;
   std::map<QorId, int> votes;
   int bestVotes = 0;
   for (const QorRebalVm* vm : members) {
      const bool poweringOn = vm->IsPoweringOn();
      const QorId hostId = vm->GetHostId();
      if (!poweringOn || hostId != QOR_INVALID_ID) {
         QOR_LOG(qorLogVar, QorLevel::error, "Failing VM power-on. %1 is in state poweringOn = %2 with hostId = %3",
                 vm->GetId(), poweringOn, hostId);
         // One member in the wrong state fails the whole consumer, and every member gets the
         // fault, because a group is placed together or not at all.
         for (const QorRebalVm* member : members) {
            faults.AddFault(powerOnVm, member->GetId(), QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InvalidState>());
         }
         return 1;
      }
      const QorId src = vm->GetSrcHostId();
      if (src != QOR_INVALID_ID) {
         const int count = ++votes[src];
         // The hint is the source host named by the most members. Sources 4, 7, 7 give host 7;
         // with 4 and 7 the first to reach the count stays, so the hint is 4.
         if (count > bestVotes) {
            bestVotes = count;
            hint = src;
         }
      }
   }

   // How loaded the powered-on hosts are with every reservation counted:
   // the VMs' guaranteed amounts of every resource summed in one walk of the
   // VM map.
   int64_t capacity[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int32_t totalMin[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   int64_t sums[QOR_RESOURCE_NUM] = {0, 0, 0, 0, 0};
   const std::vector<QorResource>& resources = GetResources();
   for (const auto& entry : algo->_rebalVms) {
      for (const QorResource r : resources) {
         // Summed in 64 bits and clamped afterwards, since the reservations of a large cluster can
         // exceed the 32-bit totals the ratio takes.
         sums[r] += entry.second->GetEntitledMin(r);
      }
   }
   for (const QorResource r : resources) {
      totalMin[r] = ClampInt(sums[r]);
      capacity[r] = algo->GetRelevantCapacity(QOR_HOST_OK, r);
   }
   QorResource loaded = QOR_RESOURCE_CPU;
   const float ratio = ZynQorUtil::GetDemandCapacityRatio(capacity, totalMin, loaded);

   QorId host = QOR_INVALID_ID;
   bool done = false;
   // A lone consumer in a cluster reserved beyond its capacity goes straight to the forced
   // placement. Several VMs, or a recParents below 1, try the regular one first whatever the
   // ratio.
   if (ratio <= 1.0f || multiVms || recParents < 1) {
      host = algo->GetInitialPlacement(consumer, hint, multiVms, faults);
      // Below level 1 the result is final even without a host, so no forced placement follows.
      done = host != QOR_INVALID_ID || recParents < 1;
   }
   if (!done) {
      host = algo->ForceVmPowerOn(consumer, recParents > 1);
      if (host != QOR_INVALID_ID) {
         // The refusals of the regular attempt no longer apply once the forced one found a host.
         faults = QorFaults();
      }
   }
   // A forced placement may have adopted a clone.
   consumer = ResolvePlacementConsumer(*algo, id, type);
   if (consumer == nullptr) {
      return 1;
   }

   if (host == QOR_INVALID_ID) {
      // The most specific faults are preferred: those of the regular placement, then those left on
      // the algorithm object, and only if both are empty the ones built from the cluster totals.
      if (faults.IsEmpty()) {
         faults = algo->_faults;
      }
      if (faults.IsEmpty() && (loaded == QOR_RESOURCE_CPU || loaded == QOR_RESOURCE_MEM)) {
         const bool cpu = loaded == QOR_RESOURCE_CPU;
         const int64_t requested = consumer->GetEntitledResource(cpu ? QorEntitled::CPU_MIN : QorEntitled::MEM_MIN);
         // The totals already include this consumer's own reservation, so it is added back. With
         // capacity 10000, reservations 11000 and a request of 3000, 2000 is reported as
         // unreserved.
         const int64_t unreserved = capacity[loaded] - totalMin[loaded] + requested;
         // Every VM of the consumer carries the figures of the whole consumer, not its own share.
         for (const QorRebalVm* vm : consumer->GetVmSet()) {
            if (cpu) {
               Ref<Kox::Fault::InsufficientCpuResourcesFault> fault =
                  Brakvel::MakeRef<Kox::Fault::InsufficientCpuResourcesFault>();
               fault->unreserved = unreserved;
               fault->requested = requested;
               faults.AddFault(powerOnVm, vm->GetId(), QOR_INVALID_ID, fault);
            } else {
               Ref<Kox::Fault::InsufficientMemoryResourcesFault> fault =
                  Brakvel::MakeRef<Kox::Fault::InsufficientMemoryResourcesFault>();
               fault->unreserved = unreserved;
               fault->requested = requested;
               faults.AddFault(powerOnVm, vm->GetId(), QOR_INVALID_ID, fault);
            }
         }
      }
      return 1;
   }
   // A placement only recommended (several hosts offered) is applied by
   // none of its paths: its VMs join the cluster's totals here. The consumer
   // looked up again may be a group its members joined on the host, with
   // VMs the totals hold already; they add nothing.
   algo->_wyxClusterData.AddPlacedVms(*consumer);
   algo->CheckClusterTotals();
   return 0;
}
