// The placement entry in its placement-group form. Each group holds VMs that
// are placed all together or not at all, with prerequisite links between
// VMs and between groups; a fault-tolerant pair is a group of its own kind.
// Before placing, the lists must be in dependency order and every VM must
// fit within the reservations its resource pool has left. The groups are
// then placed in up to three iterations (fault-tolerant pairs whole, then
// primaries and ordinary groups, then secondaries alone), all placements
// are packed into one recommendation, and each VM's placement action is
// linked to the actions of its prerequisites. A clean-up on every way out
// gives the caller's groups and VMs back as they came.

#include "wyx/algo/engine/qorDumpFiles.h"
#include "wyx/algo/engine/qorInitialPlacement.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/zynQorUtil.h"
#include "wyx/algo/base/qorLog.h"

#include "kox/faults.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

using Brakvel::Ref;

namespace {

typedef Ref<Kox::Fault::KoxFault> FaultRef;

// A recorded fault is taken as the more exact reason: callers test this first, so a VM that
// already has one under powerOnVm does not get a general fault on top.
bool HasGroupPowerOnFault(const QorFaults& faults, QorId vmId)
{
   return faults.GetFaultsByReasonVm(powerOnVm, vmId) != nullptr;
}

// Records the one fault under powerOnVm, host -1, for every VM of every
// group.
void ReportSameFaultForAllVms(const QorInitPlaceGroupList& groups, const FaultRef& fault, QorFaults& faults)
{
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         faults.AddFault(powerOnVm, entry->GetVmId(), QOR_INVALID_ID, fault);
      }
   }
}

// The offender is named in the log alone. All listed VMs get the fault, since with a broken order
// none of them is tried.
void ReportNotInTopologicalOrderFault(const QorInitPlaceGroupList& groups, QorFaults& faults)
{
   ReportSameFaultForAllVms(groups, Brakvel::MakeRef<Kox::Fault::WyxPlacementRequiresVmsInTopologicalOrder>(),
                            faults);
}

// Cancels the power-on of the entries' VMs: in the algorithm object (when
// given) and in the configuration, with the fault.
void CancelPowerOn(const QorInitPlaceVmList& entries, QorRebalanceAlgorithm* algo, const FaultRef& fault,
                   QorFaults& faults)
{
   // Chooses the wording of the log line and nothing else. The fault's type tells whether the VM
   // falls with its own group or with a prerequisite group.
   const bool atomic = Brakvel::Narrow<Kox::Fault::UnableToPlaceAtomicVmGroup>(fault) != nullptr;
   for (const auto& entry : entries) {
      QorVm* vm = entry->_vm.GetPtr();
      if (vm == nullptr) {
         continue;
      }
      // With an algorithm object the working state decides first: a VM already off there is passed
      // over whole, so it is not cancelled twice. PlaceOneGroup relies on this. It turns the
      // failing VM off before it calls, so that VM keeps its own faults and is not blamed on its
      // group.
      if (algo != nullptr) {
         QorRebalVm* working = algo->FindRebalVm(vm->GetId());
         if (working == nullptr || working->_state == QOR_VM_POWERED_OFF) {
            continue;
         }
         working->_state = QOR_VM_POWERED_OFF;
      }
      // The configuration's VM may have been refused earlier, for example in admission. It then
      // gets no second cancellation and no second fault.
      if (vm->GetVmState() == QOR_VM_POWERED_OFF) {
         continue;
      }
      vm->CancelPowerOn(fault, faults);
      QOR_LOG(qorLogVar, QorLevel::warning, "Power-on of %1 is cancelled in %2 because one of its %3 fails to power on",
              vm->GetName(), algo != nullptr ? "algorithm" : "domain config",
              atomic ? "atomic group members" : "prerequisites");
   }
}

// The group's VMs, then those of the groups that depend on it (one level).
void CancelAtomicDependentPowerOn(QorRebalanceAlgorithm* algo, const QorInitPlaceGroup& group, QorFaults& faults)
{
   // Longer chains are finished by the callers, which walk the groups in dependency order. If B
   // depends on A and C on B, a failure of A turns B off here; when the walk reaches B, it finds
   // B's VM off and calls again, which turns C off.
   CancelPowerOn(group.GetVms(), algo, Brakvel::MakeRef<Kox::Fault::UnableToPlaceAtomicVmGroup>(), faults);
   const QorInitPlaceGroup::DependentSet dependents = group.GetDependents();
   for (const QorInitPlaceGroup* dependent : dependents) {
      CancelPowerOn(dependent->GetVms(), algo, Brakvel::MakeRef<Kox::Fault::UnableToPlacePrerequisiteGroup>(),
                    faults);
   }
}

// Why the secondary of a pair will not be placed: for each host of the
// primary's other islands, or (without an island) its prerequisite group.
void PopulateFaultsForSecondary(const QorInitPlaceFtGroup& group, const QorHostSet* island, QorFaults& faults)
{
   if (group._secondaryQorVm == nullptr || group._primaryQorVm == nullptr) {
      return;
   }
   const QorId secondary = group._secondaryQorVm->GetId();
   // The secondary may have been refused on its own account, for example in admission. That reason
   // stays and nothing is added.
   if (HasGroupPowerOnFault(faults, secondary)) {
      return;
   }
   if (island == nullptr) {
      faults.AddFault(powerOnVm, secondary, QOR_INVALID_ID,
                      Brakvel::MakeRef<Kox::Fault::UnableToPlacePrerequisiteGroup>());
      return;
   }
   const QorVmFtInfo* ft = group._primaryQorVm->_ftInfo.GetPtr();
   if (ft == nullptr) {
      return;
   }
   // Islands are compared by content. With islands {1,2} and {3,4} and the primary on host 2, the
   // secondary gets one fault for host 3 and one for host 4.
   for (const QorHostSet& other : ft->_islands) {
      if (other == *island) {
         continue;
      }
      for (const QorId host : other) {
         faults.AddFault(powerOnVm, secondary, host, Brakvel::MakeRef<Kox::Fault::WyxZabrixIncompatibleFault>());
      }
   }
}

const char* StatusText(QorRebalanceModule::GroupPlacementStatus status)
{
   switch (status) {
   case QorRebalanceModule::PLACED: return "PLACED";
   case QorRebalanceModule::SHOULD_PLACE: return "SHOULD_PLACE";
   case QorRebalanceModule::CANNOT_PLACE: return "CANNOT_PLACE";
   case QorRebalanceModule::SKIP: return "SKIP";
   }
   return "SKIP";
}

// A group without an entry in the map reads as SKIP, so the iterations leave it alone.
QorRebalanceModule::GroupPlacementStatus StatusOf(const QorRebalanceModule::GroupStatusMap& status,
                                                  const QorInitPlaceGroup* group)
{
   const auto it = status.find(group);
   return it != status.end() ? it->second : QorRebalanceModule::SKIP;
}

// Whether every group comes after its prerequisite groups and every entry
// after its prerequisite entries; on failure `offender` names the class.
// Entries are numbered within their group: a prerequisite entry of another
// group must belong to an earlier group.
bool InTopologicalOrder(const QorInitPlaceGroupList& groups, const char*& offender)
{
   std::map<const QorInitPlaceVm*, int> groupOfEntry; // looked up, never walked
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         groupOfEntry[entry.GetPtr()] = group->_pos;
      }
   }
   for (const auto& group : groups) {
      for (const auto& prereq : group->GetPrerequisites()) {
         // Equal positions fail too, which catches a group listed as its own prerequisite. The
         // test reads the _pos values set in MapVm, so the lists must be numbered before it runs.
         if (prereq->_pos >= group->_pos) {
            offender = "QorInitPlaceGroup";
            return false;
         }
      }
   }
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         for (const auto& prereq : entry->GetPrerequisites()) {
            const auto it = groupOfEntry.find(prereq.GetPtr());
            // A prerequisite that is not among the listed groups has no position to compare with
            // and does not break the order.
            if (it == groupOfEntry.end()) {
               continue;
            }
            // Entry positions count only inside one group. In the same group, entry 0 may be a
            // prerequisite of entry 2 but not the reverse. Across groups the group position alone
            // decides: entry 5 of group 0 may come before entry 0 of group 1.
            const bool ordered = it->second == group->_pos ? prereq->_pos < entry->_pos : it->second < group->_pos;
            if (!ordered) {
               offender = "QorInitPlaceVm";
               return false;
            }
         }
      }
   }
   return true;
}

} // namespace

// ------------------------------------------------------------ the entry

QorStatus QorRebalanceModule::MapVm(const QorInitPlaceGroupList& groups, int recParents,
                                    QorRecList& hostRecommendations, QorFaults& faults)
{
   // A null group holds nothing to place: it is left out (also of the dump).
   QorInitPlaceGroupList input;
   for (const auto& group : groups) {
      if (group) {
         input.push_back(group);
      } else {
         QOR_LOG(qorLogVar, QorLevel::warning, "MapVm: a null placement group in the input is skipped");
      }
   }
   // Numbered after the null groups are dropped, so that the positions match the list which the
   // order check in MapVmImpl walks.
   SetPosInList(input);
   for (const auto& group : input) {
      SetPosInList(group->GetVms());
   }
   QorDomainConfig* cfg = GetDomainConfig();
   QorDomainStats* stats = GetDomainStats();
   QorEntryFrame frame(*this, MAP_VM, "MapVm", cfg, stats);
   frame.DumpInputMapVm(input, recParents);
   // Emptied before the run, so that recommendations left in the caller's list cannot be mistaken
   // for results when the entries are linked again below.
   hostRecommendations.clear();
   const QorStatus status = DispatchMapVm(cfg, stats, input, recParents, hostRecommendations, faults);
   // A later rule step may have linked the entries to placements of a run
   // that was not kept: they point at the returned ones.
   for (const auto& group : input) {
      for (const auto& entry : group->GetVms()) {
         if (!entry->_action) {
            continue;
         }
         // Cleared before the search, so an entry whose VM has no placement in the returned
         // recommendation ends with null instead of an action from a dropped run. Searching the
         // front recommendation is enough because MapVmImpl packs the placements into one.
         entry->_action = nullptr;
         if (hostRecommendations.empty()) {
            continue;
         }
         for (const auto& action : hostRecommendations.front()->_action) {
            if (action->_type == INIT_PLACE_ACTION && action->MatchId(QOR_ACTION_INIT_TARGET_ID, entry->GetVmId())) {
               entry->_action = action;
               break;
            }
         }
      }
   }
   return frame.End(status, hostRecommendations);
}

// Runs the placement once. The checks that need no algorithm object come first, and what they
// refuse is passed on to dependent groups. Then the algorithm object is made, DoPlaceGroups fills
// it, and its actions are packed and linked. A bad order, an empty input and a list with nothing
// admitted are settled before placement, and these set step to kHardRule.
QorStatus QorRebalanceModule::MapVmImpl(QorDomainConfig* cfg, QorDomainStats* stats,
                                        const QorInitPlaceGroupList& groups, int recParents, WyxAlgoStepType& step,
                                        std::set<QorId>& softRuleVms, QorRecList& hostRecommendations,
                                        QorFaults& faults)
{
   // Every way out gives the groups their pair mode back and the VMs this
   // run refused their powering-on state, so that the next rule step starts
   // from the caller's state.
   struct CleanUp {
      const QorInitPlaceGroupList& groups;
      ~CleanUp()
      {
         // The pair mode must come back before the VM states. GetVms follows the mode, so a group
         // still in a one-VM mode would hide the other VM from the second loop and leave it
         // powered off.
         for (const auto& group : groups) {
            Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
            if (ft) {
               ft->_mode = QorInitPlaceFtGroup::PAIR;
            }
         }
         for (const auto& group : groups) {
            for (const auto& entry : group->GetVms()) {
               // Relies on the listed VMs having entered as powering on: one found powered off
               // here is taken to have been refused during this run.
               if (entry->_vm && entry->_vm->GetVmState() == QOR_VM_POWERED_OFF) {
                  entry->_vm->SetVmState(QOR_VM_POWERING_ON);
               }
            }
         }
      }
   } cleanUp{groups};

   const char* offender = "";
   if (!InTopologicalOrder(groups, offender)) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckTopologicalOrder on %1 failed", offender);
      ReportNotInTopologicalOrderFault(groups, faults);
      step = kHardRule;
      return QOR_FAILURE;
   }

   // An entry that names no VM (read from a dump without its VM) is refused.
   bool anyEntry = false;
   // The fault is recorded but the run goes on, so other groups can still be placed; PlaceOneGroup
   // later turns down the group that holds such an entry. These entries also count for anyEntry,
   // so a list made up of them alone ends as a failed admission and not as an empty success.
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         anyEntry = true;
         if (!entry->_vm) {
            faults.AddFault(powerOnVm, entry->GetVmId(), QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::InvalidState>());
         }
      }
   }
   if (!anyEntry) {
      // Nothing to place.
      step = kHardRule;
      return QOR_OK;
   }

   if (cfg != nullptr) {
      cfg->FixVmOverhead();
   }
   bool atLeastOne = false;
   CheckVmRpAdmission(groups, faults, atLeastOne);
   if (!atLeastOne) {
      QOR_LOG(qorLogVar, QorLevel::error, "MapVm: All VMs failed admission control");
      step = kHardRule;
      return QOR_FAILURE;
   }
   const QorStatus check = CheckDomain(cfg, stats, faults, true, false, true);
   if (check != QOR_OK) {
      QOR_LOG(qorLogVar, QorLevel::error, "CheckDomain failed, MapVm not run");
      return check;
   }

   // Carries the admission refusals to the rest of the group and to its dependents. No algorithm
   // object exists yet, hence the null, and the configuration must hold the final power states
   // before one is made from it. Going in list order lets a refusal run down a chain of groups.
   for (const auto& group : groups) {
      const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
      for (const auto& entry : group->GetVms()) {
         QorVm* vm = entry->_vm.GetPtr();
         if (vm == nullptr || vm->GetVmState() == QOR_VM_POWERING_ON) {
            continue;
         }
         // Covers a VM that is not powering on though no earlier check gave a reason, so that it
         // does not drop out without a fault.
         if (!HasGroupPowerOnFault(faults, vm->GetId())) {
            faults.AddFault(powerOnVm, vm->GetId(), QOR_INVALID_ID,
                            Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
         }
         // A refused secondary does not bring its group down, since the primary can run alone. A
         // refused primary, or a refused VM of an ordinary group, cancels the whole group and its
         // dependents.
         const bool secondary = ft && vm->_ftInfo && !vm->_ftInfo->_isPrimary;
         if (!secondary) {
            CancelAtomicDependentPowerOn(nullptr, *group, faults);
         }
      }
   }

   recParents = LowerRecParents(recParents);
   Ref<QorRebalanceAlgorithm> algo = GetAlgorithm(cfg, stats, true, false);
   algo->UpdateCurrentStepAndSetRules(step, softRuleVms);
   algo->MapEnterStandbyToStandby(nullptr);
   Ref<QorRecommendation> parent;
   if (!PreparePlacementPower(*algo, recParents, nullptr, &groups, parent, faults)) {
      return QOR_FAILURE;
   }

   if (!DoPlaceGroups(groups, *algo, recParents, faults)) {
      return QOR_FAILURE;
   }
   // DoPlaceGroups returns true even when no group found a host. Whether anything was placed is
   // therefore read from the placement actions in the algorithm object.
   QorActionList placements;
   FindActions(algo->_recList, INIT_PLACE_ACTION, placements);
   if (placements.empty()) {
      return QOR_FAILURE;
   }
   // From here on the front of the list is taken as the one recommendation that holds the
   // placements. Both the linking below and the search in MapVm look there and nowhere else.
   algo->PackAllActions(5, powerOnVm);
   QorIndexedRecList& list = algo->_recList;
   if (_requireMinCapOnStrictHA && parent) {
      const Ref<QorRecommendation> first = list.front();
      const bool good = CheckUpdateParentRec(1, first, parent);
      if (!good) {
         QOR_LOG(qorLogVar, QorLevel::error, "CheckUpdateParentRec detectedbad state");
         return QOR_FAILURE_INVALID_STATE;
      }
      QorRebalanceAlgorithm::AddParentActionsForActionType(INIT_PLACE_ACTION, *first, *parent, false);
   }
   hostRecommendations = list;

   // Each VM's placement action waits for those of its prerequisites.
   const Ref<QorRecommendation> packed = list.front();
   for (const auto& group : groups) {
      const QorInitPlaceVmList& entries = group->GetVms();
      if (entries.empty() || !entries.front()->_vm) {
         continue;
      }
      // Groups are placed whole or not at all, so the first entry speaks for the rest. For a pair,
      // GetVms follows the mode the iterations left behind: both VMs in PAIR, the primary alone in
      // PRIMARY_ONLY.
      const QorRebalVm* first = algo->FindRebalVm(entries.front()->_vm->GetId());
      if (first == nullptr || !first->IsPoweringOn()) {
         continue;
      }
      if (first->GetHostId() == QOR_INVALID_ID) {
         QOR_LOG(qorLogVar, QorLevel::error, "Group %1 first VM %2 could not be placed", group->Dump(), first->GetId());
         continue;
      }
      for (const auto& entry : entries) {
         entry->_action = nullptr;
         for (const auto& action : packed->_action) {
            if (action->_type == INIT_PLACE_ACTION && action->MatchId(QOR_ACTION_INIT_TARGET_ID, entry->GetVmId())) {
               entry->_action = action;
               break;
            }
         }
      }
   }
   // A second pass, after the actions have been looked up, so that a prerequisite's action is
   // there to link to. If group {a, b} is a prerequisite of group {c}, the action of c waits for
   // those of a and b, besides the entries c names itself. A prerequisite without an action adds
   // no link.
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         if (!entry->_action) {
            continue;
         }
         for (const auto& prereqGroup : group->GetPrerequisites()) {
            for (const auto& prereqEntry : prereqGroup->GetVms()) {
               if (prereqEntry->_action) {
                  entry->_action->AddPrerequisite(prereqEntry->_action.GetPtr());
               }
            }
         }
         for (const auto& prereqEntry : entry->GetPrerequisites()) {
            if (prereqEntry->_action) {
               entry->_action->AddPrerequisite(prereqEntry->_action.GetPtr());
            }
         }
      }
   }
   return QOR_OK;
}

// ------------------------------------------------------------ admission

void QorRebalanceModule::CheckVmRpAdmission(const QorInitPlaceGroupList& groups, QorFaults& faults,
                                            bool& atLeastOneAdmitted)
{
   // Works in two passes. The first refuses a VM that would not fit its parent pool even if it
   // were the only listed one; the second refuses VMs in list order for as long as their pool
   // stays overdrawn. The faults are written after both passes. Stays false when no VM passes the
   // second.
   atLeastOneAdmitted = false;
   std::vector<QorVm*> vms;
   for (const auto& group : groups) {
      for (const auto& entry : group->GetVms()) {
         if (entry->_vm) {
            vms.push_back(entry->_vm.GetPtr());
         }
      }
   }

   // What each parent pool has available for the listed VMs: its available
   // reservation plus what the listed VMs already hold of it.
   std::map<std::pair<QorId, int>, int64_t> avail;
   for (QorVm* vm : vms) {
      const QorGroup* pool = vm->GetParent();
      if (pool == nullptr) {
         continue;
      }
      for (const QorResource r : GetResources()) {
         const std::pair<QorId, int> key(pool->GetId(), r);
         auto it = avail.find(key);
         if (it == avail.end()) {
            it = avail.emplace(key, pool->GetAvailableMin(r, false)).first;
         }
         // The listed VMs' reservations are already taken off the pool's figure, so they are added
         // back. With -200 available and listed VMs holding 300 and 500, the sum is -200 + 300 +
         // 500 = 600.
         it->second += vm->GetUsedMin(r);
      }
   }

   std::map<int, std::vector<QorVm*>> refused; // by resource index
   for (QorVm* vm : vms) {
      const QorGroup* pool = vm->GetParent();
      if (pool == nullptr) {
         continue;
      }
      for (const QorResource r : GetResources()) {
         const int64_t used = vm->GetUsedMin(r);
         const int64_t available = avail[std::pair<QorId, int>(pool->GetId(), r)];
         // Each VM is held against the full sum and nothing is deducted for the others: with 600,
         // both 300 and 500 pass here, while 700 would be refused. A VM without a reservation
         // passes even when the sum is negative.
         if (used > 0 && used > available) {
            QOR_LOG(qorLogVar, QorLevel::warning, "VM %1 failed admission because its %2 min %3 exceeds avail %4 of its parent",
                    vm->GetName(), QorResourceStr(r), used, available);
            refused[r].push_back(vm);
            vm->CancelPowerOnNoFault();
            // One short resource is enough. Stopping here keeps the VM from being listed, and
            // given a fault, a second time for another resource.
            break;
         }
      }
   }

   // The pool's reservation as it is now: earlier VMs in the list are
   // refused first, and each refusal gives its reservation back.
   for (QorVm* vm : vms) {
      // Leaves out the VMs refused in the first pass. A VM that already has a destination host is
      // neither tested here nor counted as admitted.
      if (vm->GetVmState() != QOR_VM_POWERING_ON || vm->_destHostId != QOR_INVALID_ID) {
         continue;
      }
      const QorGroup* pool = vm->GetParent();
      if (pool != nullptr) {
         for (const QorResource r : GetResources()) {
            // Read afresh for each VM, because a refusal changes it. With -200 available and VMs
            // of 300 and then 500, the first is refused, which brings the pool to 100, and the
            // second is admitted.
            const int64_t poolAvail = pool->GetAvailableMin(r, false);
            const int64_t used = vm->GetUsedMin(r);
            if (poolAvail < 0 && used > 0) {
               // The logged figure adds the VM's own share back to show what was left for it: -200
               // + 300 = 100, against the 300 it needs.
               QOR_LOG(qorLogVar, QorLevel::warning,
                       "VM %1 failed admission check in sorting pass because its %2 min %3 exceeds avail %4",
                       vm->GetName(), QorResourceStr(r), used, poolAvail + used);
               refused[r].push_back(vm);
               vm->CancelPowerOnNoFault();
               break;
            }
         }
      }
      // A VM without a parent pool has no reservation to exceed and counts as admitted.
      if (vm->GetVmState() == QOR_VM_POWERING_ON) {
         atLeastOneAdmitted = true;
      }
   }

   // Written once the refusals are complete, so the available amount put in a fault is the pool's
   // figure after the refused reservations were given back, not the figure that led to the
   // refusal.
   for (const auto& entry : refused) {
      const QorResource r = static_cast<QorResource>(entry.first);
      for (QorVm* vm : entry.second) {
         const QorGroup* pool = vm->GetParent();
         Ref<Nurvo::MethodFault> fault;
         ZynQorUtil::GetInsufficientResourcesFault(r, pool != nullptr ? pool->GetAvailableMin(r, false) : 0,
                                                   vm->GetUsedMinOn(r), fault);
         // Narrow gives null when the fault is of another type. The general fault then takes its
         // place, so a refused VM still gets one.
         FaultRef koxFault = Brakvel::Narrow<Kox::Fault::KoxFault>(fault);
         if (!koxFault) {
            koxFault = Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>();
         }
         faults.AddFault(powerOnVm, vm->GetId(), QOR_INVALID_ID, koxFault);
      }
   }
}

// ------------------------------------------------------------ the iterations

bool QorRebalanceModule::DoPlaceGroups(const QorInitPlaceGroupList& groups, QorRebalanceAlgorithm& algo,
                                       int recParents, QorFaults& faults)
{
   // Fault-tolerant groups must not have prerequisites. A single such group refuses the whole list
   // before anything is placed, and this is the one case that returns false.
   for (const auto& group : groups) {
      if (QorInitPlaceFtGroup::CastToFtGroup(group) && !group->GetPrerequisites().empty()) {
         ReportSameFaultForAllVms(groups, Brakvel::MakeRef<Kox::Fault::InvalidState>(), faults);
         return false;
      }
   }
   // Carries the outcome from one iteration to the next: each preparation step reads what the last
   // iteration made of a group and marks the groups the next one should try.
   GroupStatusMap status;
   if (PrepareGroupsForPairOnlyIteration(groups, status) > 0) {
      // The faults of the whole-pair attempts are dropped.
      PlaceGroupsOneIteration(groups, algo, recParents, true, status, faults);
   }
   // Zero means that no pair failed as a whole and that there is no ordinary group with VMs, so
   // the work is done.
   if (PrepareGroupsForPrimaryAndNonFtIteration(groups, status) == 0) {
      return true;
   }
   PlaceGroupsOneIteration(groups, algo, recParents, false, status, faults);
   if (PrepareGroupsForSecondaryOnlyIteration(groups, algo, status, faults) > 0) {
      PlaceGroupsOneIteration(groups, algo, recParents, false, status, faults);
      PrepareGroupsAfterLastIteration(groups, status);
   }
   return true;
}

// Picks the pairs whose primary has not been refused. A pair marked SKIP here stays out of the
// later iterations as well, since those take up pairs that were tried. Clearing _setToUse drops a
// host set left from an earlier run, which would keep PlaceOneFtGroup from going through the
// islands.
int QorRebalanceModule::PrepareGroupsForPairOnlyIteration(const QorInitPlaceGroupList& groups, GroupStatusMap& status)
{
   int count = 0;
   for (const auto& group : groups) {
      const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
      if (ft && ft->_primaryQorVm != nullptr && ft->_primaryQorVm->GetVmState() != QOR_VM_POWERED_OFF) {
         status[group.GetPtr()] = SHOULD_PLACE;
         ft->_mode = QorInitPlaceFtGroup::PAIR;
         if (ft->_primaryQorVm->_ftInfo) {
            ft->_primaryQorVm->_ftInfo->_setToUse.reset();
         }
         ++count;
      } else {
         status[group.GetPtr()] = SKIP;
      }
   }
   return count;
}

// Ordinary groups first become eligible here, so whole pairs choose their hosts before them. Of
// the pairs, those that failed as a whole come back with the primary alone; a pair already placed
// or skipped is left as it is.
int QorRebalanceModule::PrepareGroupsForPrimaryAndNonFtIteration(const QorInitPlaceGroupList& groups,
                                                                 GroupStatusMap& status)
{
   int count = 0;
   for (const auto& group : groups) {
      const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
      if (!ft) {
         // Empty groups have nothing to place.
         if (!group->GetVms().empty()) {
            status[group.GetPtr()] = SHOULD_PLACE;
            ++count;
         }
         continue;
      }
      if (StatusOf(status, group.GetPtr()) != CANNOT_PLACE) {
         continue;
      }
      status[group.GetPtr()] = SHOULD_PLACE;
      ft->_mode = QorInitPlaceFtGroup::PRIMARY_ONLY;
      QorVm* primary = ft->_primaryQorVm;
      if (primary != nullptr && primary->_ftInfo) {
         // A filled _setToUse makes PlaceOneFtGroup try once on that set, instead of once per
         // island. The primary alone does not need an island that suits both VMs.
         if (primary->IsRrFtVm()) {
            primary->_ftInfo->_setToUse = primary->_compatSet;
         } else {
            primary->_ftInfo->_setToUse.reset();
         }
      }
      ++count;
   }
   return count;
}

int QorRebalanceModule::PrepareGroupsForSecondaryOnlyIteration(const QorInitPlaceGroupList& groups,
                                                               QorRebalanceAlgorithm& algo, GroupStatusMap& status,
                                                               QorFaults& faults)
{
   int count = 0;
   for (const auto& group : groups) {
      const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
      if (!ft) {
         continue;
      }
      const GroupPlacementStatus current = StatusOf(status, group.GetPtr());
      // The mode tells the two kinds of placed pair apart. One placed whole is still in PAIR and
      // is finished; one in PRIMARY_ONLY still needs its secondary.
      if (current == PLACED && ft->_mode == QorInitPlaceFtGroup::PRIMARY_ONLY) {
         status[group.GetPtr()] = SHOULD_PLACE;
         ft->_mode = QorInitPlaceFtGroup::SECONDARY_ONLY;
         QorVm* primary = ft->_primaryQorVm;
         if (primary != nullptr && primary->IsRrFtVm()) {
            const QorRebalVm* working = algo.FindRebalVm(primary->GetId());
            const QorId host = working != nullptr ? working->GetHostId() : QOR_INVALID_ID;
            const QorHostSet* island = nullptr;
            // The secondary must share an island with the host the primary was given. With islands
            // {1,2} and {3,4} and the primary on host 3, the secondary is limited to {3,4}.
            for (const QorHostSet& candidate : primary->_ftInfo->_islands) {
               if (candidate.HasHostId(host)) {
                  island = &candidate;
                  break;
               }
            }
            if (island != nullptr) {
               primary->_ftInfo->_setToUse = *island;
            } else {
               primary->_ftInfo->_setToUse.reset();
            }
            PopulateFaultsForSecondary(*ft, island, faults);
         }
         // Here even the primary alone found no host, so the secondary is not tried and gets the
         // missing primary as its reason.
         ++count;
      } else if (current == CANNOT_PLACE) {
         PopulateFaultsForSecondary(*ft, nullptr, faults);
      }
   }
   return count;
}

// Sets the mode to what was really placed, because MapVmImpl links the entries GetVms returns.
// Left in SECONDARY_ONLY, a pair whose secondary failed would show that VM as its first entry, and
// the action of the placed primary would not be linked.
void QorRebalanceModule::PrepareGroupsAfterLastIteration(const QorInitPlaceGroupList& groups, GroupStatusMap& status)
{
   for (const auto& group : groups) {
      const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
      if (!ft || ft->_mode != QorInitPlaceFtGroup::SECONDARY_ONLY) {
         continue;
      }
      const GroupPlacementStatus current = StatusOf(status, group.GetPtr());
      if (current == PLACED) {
         ft->_mode = QorInitPlaceFtGroup::PAIR;
      } else if (current == CANNOT_PLACE) {
         ft->_mode = QorInitPlaceFtGroup::PRIMARY_ONLY;
      }
   }
}

// Tries the groups marked SHOULD_PLACE in list order and notes each result. They share one
// algorithm object, so a later group is placed on top of what earlier ones took, and a group whose
// prerequisite failed finds its VMs already turned off.
void QorRebalanceModule::PlaceGroupsOneIteration(const QorInitPlaceGroupList& groups, QorRebalanceAlgorithm& algo,
                                                 int recParents, bool revertFaults, GroupStatusMap& status,
                                                 QorFaults& faults)
{
   QorFaults saved;
   if (revertFaults) {
      // The copy holds the faults from before the iteration, such as those of admission; putting
      // it back removes only what this iteration added.
      saved = faults;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "[PlaceGroupsOneIteration] Start a new iteration ");
   DumpAllGroups(groups, status);
   for (const auto& group : groups) {
      if (StatusOf(status, group.GetPtr()) != SHOULD_PLACE) {
         continue;
      }
      const bool placed = QorInitPlaceFtGroup::CastToFtGroup(group) ? PlaceOneFtGroup(group, algo, recParents, faults)
                                                                    : PlaceOneGroup(group, algo, recParents, true, faults);
      status[group.GetPtr()] = placed ? PLACED : CANNOT_PLACE;
   }
   if (revertFaults) {
      faults = saved;
   }
   DumpAllGroups(groups, status);
}

// Places the entries in order and stops at the first that fails. The last argument but one tells
// whether a failure is final: if so, the VM, its group and the dependents are turned off; if not,
// they stay powering on for another attempt.
bool QorRebalanceModule::PlaceOneGroup(const Ref<QorInitPlaceGroup>& group, QorRebalanceAlgorithm& algo,
                                       int recParents, bool shouldCancelIfCannotPlace, QorFaults& faults)
{
   const QorFaults saved = faults;
   // A copy: the fault-tolerant mode selects the list.
   const QorInitPlaceVmList entries = group->GetVms();
   // Several VMs are placed all or none: a clone of the algorithm object,
   // with the network resource vectors it does not copy, to roll back to.
   Ref<QorRebalanceAlgorithm> clone;
   std::vector<QorDotResVector> savedVectors;
   // A single VM has no earlier placement to undo, so the cost of the clone is spared and rollBack
   // does nothing.
   if (entries.size() > 1) {
      clone = algo.Clone();
      savedVectors = algo._hostAvailRes;
   }
   auto rollBack = [&]() {
      if (clone) {
         // Assigns over the caller's object instead of replacing it, so the reference stays good.
         // Pointers to working VMs taken before this must be looked up again.
         algo = *clone;
         algo._hostAvailRes = savedVectors;
      }
   };

   bool placedSome = false;
   for (const auto& entry : entries) {
      const QorId vmId = entry->GetVmId();
      QorRebalVm* vm = entry->_vm ? algo.FindRebalVm(entry->_vm->GetId()) : nullptr;
      if (vm == nullptr) {
         if (placedSome) {
            rollBack();
         }
         return false;
      }
      // The VM was refused in admission or fell with a prerequisite group. The group cannot be
      // complete any more, so the others in it are cancelled, and the failure moves one level
      // further to its dependents.
      if (vm->_state == QOR_VM_POWERED_OFF) {
         CancelAtomicDependentPowerOn(&algo, *group, faults);
         return false;
      }
      // Kept apart until the outcome is known: faults gathered while a host was being found for a
      // VM that is then placed are dropped.
      QorFaults local;
      if (MapVmSingle(vm, recParents, true, &algo, local) == 0) {
         QOR_LOG(qorLogVar, QorLevel::verbose, "[PlaceGroupsOneIteration] Group %1, VM %2 is placed", group->Dump(),
                 vmId);
         placedSome = true;
         continue;
      }
      if (placedSome) {
         faults = saved;
      }
      // A forced placement may have adopted a clone.
      vm = algo.FindRebalVm(vmId);
      if (vm != nullptr && vm->GetAutomationMode() == QOR_DISABLED) {
         algo.AddWyxDisabledFault(vm, local, faults);
      } else {
         faults.Append(local);
      }
      // The roll-back must come before the VMs are turned off, since it restores the old power
      // states as well. If the third of three VMs fails, the placements of the first two are
      // undone first, and then the group is marked off.
      if (placedSome) {
         rollBack();
         vm = algo.FindRebalVm(vmId);
      }
      if (shouldCancelIfCannotPlace) {
         if (vm != nullptr) {
            vm->_state = QOR_VM_POWERED_OFF;
         }
         CancelAtomicDependentPowerOn(&algo, *group, faults);
      }
      QOR_LOG(qorLogVar, QorLevel::verbose, "[PlaceGroupsOneIteration] Group %1, VM %2 cannot be placed",
              group->Dump(), vmId);
      return false;
   }
   return true;
}

// Chooses the hosts a pair may use and leaves the placing to PlaceOneGroup. A set fixed by a
// preparation step gives one final attempt; otherwise a primary with islands is tried island by
// island, and other pairs get one attempt on the hosts they have.
bool QorRebalanceModule::PlaceOneFtGroup(const Ref<QorInitPlaceGroup>& group, QorRebalanceAlgorithm& algo,
                                         int recParents, QorFaults& faults)
{
   const Ref<QorInitPlaceFtGroup> ft = QorInitPlaceFtGroup::CastToFtGroup(group);
   QorVm* primary = ft ? ft->_primaryQorVm : nullptr;
   const QorRebalVm* working = primary != nullptr ? algo.FindRebalVm(primary->GetId()) : nullptr;
   if (working == nullptr) {
      return PlaceOneGroup(group, algo, recParents, false, faults);
   }
   // A copy from before any narrowing, because confine overwrites the VMs' host sets. With hosts
   // {1,2,3} and islands {1,2} and {3,4}, the attempts use {1,2} and then {3}; cutting down the
   // already narrowed set would leave nothing for the second.
   const QorHostSet compat = working->GetCompatibleHosts();
   // Both VMs' host sets become `hosts` (the secondary's only among its own
   // hosts); their working VMs' sets kept from them follow, or a rule step
   // taken as hard would still offer the hosts of before.
   const auto confine = [&](const QorHostSet& hosts) {
      ft->SetCompatHostSets(hosts);
      for (const QorVm* vm : {ft->_primaryQorVm, ft->_secondaryQorVm}) {
         QorRebalVm* member = vm != nullptr ? algo.FindRebalVm(vm->GetId()) : nullptr;
         if (member != nullptr) {
            member->ModelHostsChanged(*algo._config);
         }
      }
   };
   const QorVmFtInfo* ftInfo = primary->_ftInfo.GetPtr();
   if (ftInfo != nullptr && ftInfo->_setToUse) {
      QorHostSet hosts;
      hosts.AddIntersection(compat, *ftInfo->_setToUse);
      confine(hosts);
      return PlaceOneGroup(group, algo, recParents, true, faults);
   }
   if (primary->IsRrFtVm() && !ftInfo->_forceDisabled) {
      const std::list<QorHostSet> islands = ftInfo->_islands;
      for (const QorHostSet& island : islands) {
         QorHostSet hosts;
         hosts.AddIntersection(compat, island);
         confine(hosts);
         // The first island that takes the group wins. A failed attempt cancels nothing, so the
         // VMs are still powering on for the next island and, after the last one, for the
         // iteration that tries the primary alone.
         if (PlaceOneGroup(group, algo, recParents, false, faults)) {
            return true;
         }
      }
      return false;
   }
   return PlaceOneGroup(group, algo, recParents, false, faults);
}

void QorRebalanceModule::DumpAllGroups(const QorInitPlaceGroupList& groups, const GroupStatusMap& status) const
{
   // Returns before the loop, so the text of each group is not built when it would not be logged.
   if (!QorLogDetail::Get(qorLogVar)->IsEnabled(QorLevel::verbose)) {
      return;
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "------- Dump All Groups ------");
   for (const auto& group : groups) {
      QOR_LOG(qorLogVar, QorLevel::verbose, "Group = %1, State = %2", group->Dump(),
              StatusText(StatusOf(status, group.GetPtr())));
   }
   QOR_LOG(qorLogVar, QorLevel::verbose, "------------------------------");
}
