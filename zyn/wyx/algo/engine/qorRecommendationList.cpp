// The algorithm object's list of recommendations: creating recommendations
// from move proposals, linking them by prerequisites, merging a consumer's
// repeated moves, bookmarks, packing host quarantine and maintenance
// proposals, and applying recommendations to the working hosts and VMs.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include "brakvel/exception.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

using Brakvel::Ref;

namespace {

// The source path that the NOT_REACHED stop names.
const char* const kRecListSource = "zyn/wyx/algo/qorRebalanceImpl";

// Callers take a true result as leave to static_cast the action, so a type added here must also be
// one that MigratedVmId and UpdateHostMoves can cast.
bool IsMigrationType(QorActionType type)
{
   return type == ZABRIX_ACTION || type == STORAGE_ZABRIX_ACTION;
}

// The VM a migration or storage migration moves.
QorId MigratedVmId(const QorActionBase& action)
{
   // The casts below are unchecked, so callers test the action type first. A power action passed
   // in here would be read as a migration.
   if (action._type == STORAGE_ZABRIX_ACTION) {
      return static_cast<const QorActionStorageZabrix&>(action)._realVmId;
   }
   return static_cast<const QorActionZabrix&>(action).GetVmId();
}

// The recommendation of one host-mode action for the host.
Ref<QorRecommendation> MakeHostModeRec(const QorDomainConfig& config, const QorOptions& options, QorId hostId,
                                       QorActionInfraUpdateHa::OperationType operation)
{
   typedef Kox::Cluster::HostInfraUpdateHaModeAction Mode;
   Ref<QorActionInfraUpdateHa> action =
      Brakvel::MakeRef<QorActionInfraUpdateHa>(hostId, operation, config._isInfraUpdateHaAuto);
   // Only entering maintenance carries options; the two quarantine operations leave here with just
   // the host, the operation and the automation flag.
   if (operation == Mode::enterMaintenance) {
      typedef Kox::Quab::Host::DecommissionMode DecommissionMode;
      DecommissionMode::ObjectAction mode = DecommissionMode::ensureObjectAccessibility;
      switch (options.GetEnumOption(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE)) {
      case QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::NO_ACTION:
         mode = DecommissionMode::noAction;
         break;
      case QOR_INFRA_UPDATE_HA_MAINTENANCE_MODE_QUAB_DECOMMISSION_MODE::EVACUATE_ALL_DATA:
         mode = DecommissionMode::evacuateAllData;
         break;
      // Any other option value keeps ensureObjectAccessibility, set above, so an unknown setting
      // ends neither in moving all data nor in doing nothing.
      default:
         break;
      }
      action->SetMaintenanceModeOptions(
         options.GetIntOption(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_TIMEOUT),
         options.GetBoolOption(QOR_OPT_INFRA_UPDATE_HA_MAINTENANCE_MODE_REREGISTER_POWERED_OFF_VMS), mode);
   }
   // Entering maintenance rates 5 and both quarantine operations rate 4. The reason splits
   // differently: only leaving quarantine gets hostExitDegradation, while entering quarantine and
   // entering maintenance share hostInDegradation.
   const int rating = operation == Mode::enterMaintenance ? 5 : 4;
   const QorReasonCode reason = operation == Mode::exitQuarantine ? hostExitDegradation : hostInDegradation;
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(rating, reason);
   rec->AddAction(action);
   return rec;
}

typedef std::set<Ref<QorRecommendation>, QorActionsLess> QorRecSet;

bool InSet(const QorRecSet& set, QorRecommendation* rec)
{
   // Compares pointers one by one, because the set is ordered by QorActionsLess and a lookup
   // through it would answer by that order instead of by identity. It also lets callers ask about
   // a raw dependent pointer.
   return std::any_of(set.begin(), set.end(),
                      [rec](const Ref<QorRecommendation>& entry) { return entry.GetPtr() == rec; });
}

// The recommendations of the list with the reason that migrate a VM off
// the host.
QorRecSet HostEvacuationRecs(const QorRecList& list, QorReasonCode reason, QorId hostId)
{
   QorRecSet found;
   for (const auto& rec : list) {
      if (rec->_reason == reason && rec->MatchId(QOR_ACTION_ZABRIX_SRC_ID, hostId)) {
         found.insert(rec);
      }
   }
   return found;
}

// Every action of `rec` waits for every action of `parent`.
void LinkActions(QorRecommendation& rec, const QorRecommendation& parent)
{
   // Links the full cross product: two actions against a parent with three give six links. An
   // action held by both recommendations is skipped, as it would otherwise wait for itself.
   for (const auto& action : rec._action) {
      for (const auto& prereq : parent._action) {
         if (action.GetPtr() != prereq.GetPtr()) {
            action->AddPrerequisite(prereq.GetPtr());
         }
      }
   }
}

} // namespace

// ------------------------------------------------------------- creation

void QorRebalanceAlgorithm::CreateZabrixActions(const QorResourceConsumerInfo* consumer, QorId dstId,
                                                QorActionList& actions) const
{
   // Appends to `actions`, so a caller can gather several groups into one list. VMs that are
   // powering on, already in a migration, frozen or already at the destination get no action. With
   // one VM on host A and one on host B and a destination of B, only the first is added, and the
   // list can stay empty.
   for (QorRebalVm* vm : consumer->GetVmSet()) {
      if (vm->IsPoweringOn() || vm->IsInZabrix() || vm->IsFrozen() || vm->GetSrcHostId() == dstId) {
         continue;
      }
      actions.push_back(Brakvel::MakeRef<QorActionZabrix>(vm->GetId(), vm->GetSrcHostId(), dstId,
                                                          vm->GetAutomationMode() == QOR_FULLY_AUTOMATIC));
   }
}

Ref<QorActionBase> QorRebalanceAlgorithm::CreateHostPowerOnAction(QorId hostId)
{
   QorResourceProvider* host = FindResourceProvider(hostId);
   if (host == nullptr) {
      return Ref<QorActionBase>();
   }
   const QorAutomationLevel level = host->GetPowerAutoLevel();
   const bool isAuto = level == QOR_PARTIALLY_AUTOMATIC || level == QOR_FULLY_AUTOMATIC;
   // Creating the power-on also moves the host out of standby at once. A second proposal for the
   // same host therefore takes the branch below and gets a redundant action instead of a second
   // real power-on.
   if (host->_state == QOR_HOST_STANDBY) {
      Ref<QorActionBase> action = Brakvel::MakeRef<QorActionPower>(hostId, true, isAuto);
      ChangeHostState(host, QOR_HOST_EXIT_STANDBY);
      return action;
   }
   // The host is already being powered on by an earlier action. The redundant one is still
   // returned so that CreateRecommendation can make the migrations wait for it, while
   // ApplyRecommendation skips it.
   if (host->_state == QOR_HOST_EXIT_STANDBY) {
      Ref<QorActionBase> action = Brakvel::MakeRef<QorActionPower>(hostId, true, isAuto);
      action->SetState(QOR_ACTION_REDUNDANT);
      return action;
   }
   return Ref<QorActionBase>();
}

Ref<QorRecommendation> QorRebalanceAlgorithm::CreateRecommendation(const QorMoveProp& prop)
{
   if (!prop.IsValid()) {
      return Ref<QorRecommendation>();
   }
   const QorId hostId = prop._dest->GetId();
   QorActionList actions;
   // This call can change the host's state even if no migration follows. The power-on goes in
   // first, so it stands ahead of the migrations that will wait for it.
   Ref<QorActionBase> powerOn = CreateHostPowerOnAction(hostId);
   if (powerOn) {
      actions.push_back(powerOn);
   }
   // An affinity set is expanded into its groups, and all their migrations land in the same
   // recommendation.
   if (prop._target->GetType() == QOR_CONSUMER_AFFINSET) {
      const auto* set = dynamic_cast<const QorAffinSetInfo*>(prop._target);
      if (set != nullptr) {
         for (const auto& group : set->_agroups) {
            CreateZabrixActions(group.GetPtr(), hostId, actions);
         }
      }
   } else {
      CreateZabrixActions(prop._target, hostId, actions);
   }
   // Reached when no VM qualified and the host needed no power-on. Callers must expect the null
   // result. A power-on alone is enough to make a recommendation.
   if (actions.empty()) {
      return Ref<QorRecommendation>();
   }
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(prop._rating, prop._reason);
   for (const auto& action : actions) {
      rec->AddAction(action);
   }
   // A size above one means there is at least one migration besides the power-on. Each of them
   // waits for the power-on, which is itself skipped so that it does not wait for itself.
   if (powerOn && actions.size() > 1) {
      for (const auto& action : rec->_action) {
         if (action.GetPtr() != powerOn.GetPtr()) {
            action->AddPrerequisite(powerOn.GetPtr());
         }
      }
   }
   rec->_warning = prop._warning;
   return rec;
}

// ------------------------------------------------------------- insertion

void QorRebalanceAlgorithm::AddRecommendation(QorMoveProp& prop)
{
   AddRecommendation(prop, CreateRecommendation(prop));
}

void QorRebalanceAlgorithm::AddRecommendation(QorMoveProp& prop, const Ref<QorRecommendation>& rec)
{
   // `rec` may be null here, meaning that no VM needs an action. The move is still applied to the
   // working hosts below, so only an invalid proposal ends the call early.
   if (!prop.IsValid()) {
      return;
   }
   QorResourceConsumerInfo* consumer = prop._target;
   const QorId dstId = prop._dest->GetId();
   QorRecList::iterator pos = _recList.end();
   // A consumer that already migrates and is now sent to yet another host has its earlier moves
   // merged with this one. Otherwise the recommendation is appended and its migrations are
   // counted.
   if (consumer->IsMigrating() && consumer->GetHostId() != dstId) {
      pos = ReplaceRecommendations(prop, rec);
   } else if (rec) {
      _recList.push_back(rec);
      UpdateHostMoves(*rec, 1);
      pos = std::prev(_recList.end());
   }
   // Parents are searched only before `pos`, so the links added here point at earlier entries of
   // the list. This matters after a replacement, when `pos` may lie in the middle of the list.
   if (pos != _recList.end()) {
      QorRecommendation::PrereqSet parents;
      FindParentRecommendations(_recList, pos, **pos, parents);
      for (const auto& parent : parents) {
         (*pos)->AddPrerequisite(parent.GetPtr());
      }
   }
   // A consumer already counted on the destination needs no change to the working hosts, and
   // applying the move again would remove and re-add its VMs for nothing.
   if (dstId != consumer->GetHostId()) {
      // The VMs are marked migrating by the recommendation that now holds
      // their migrations: after an edit in place that is the edited one,
      // not `rec`.
      const QorRecommendation* holder = pos != _recList.end() ? pos->GetPtr() : rec.GetPtr();
      ApplyMoveRecommendation(consumer, prop._dest, holder);
   }
}

void QorRebalanceAlgorithm::UpdateHostMoves(const QorRecommendation& rec, int delta)
{
   // With delta 1, a migration from A to B adds one to A's _src, one to B's _dst and one to the
   // total; delta -1 takes the same amounts back. The actions must therefore be the same at both
   // calls. RemoveRecommendation does not touch these counts, so a caller that wants them lowered
   // does it first.
   for (const auto& action : rec._action) {
      if (!IsMigrationType(action->_type)) {
         continue;
      }
      const auto& migration = static_cast<const QorActionZabrix&>(*action);
      _hostMoves[migration.GetSrcId()]._src += delta;
      _hostMoves[migration.GetDstId()]._dst += delta;
      _hostMoves._totalMoves += delta;
   }
}

namespace {

// Unlinks the recommendation from its dependents and prerequisites.
void UnlinkRecommendation(QorRecommendation& rec)
{
   // Both link sets are copied before the loops, since deleting a link may change the set being
   // walked.
   const QorRecommendation::DependentSet dependents = rec.GetDependents();
   for (QorRecommendation* dependent : dependents) {
      dependent->DeletePrerequisite(&rec);
   }
   const QorRecommendation::PrereqSet prereqs = rec.GetPrerequisites();
   for (const auto& prereq : prereqs) {
      rec.DeletePrerequisite(prereq.GetPtr());
   }
}

} // namespace

QorRecList::iterator QorRebalanceAlgorithm::RemoveRecommendation(QorRecList& list, QorRecList::iterator position)
{
   if (position == list.end()) {
      return position;
   }
   // The local reference keeps the recommendation alive while it is unlinked and its list entry
   // erased. The result is the position after it, which lets callers remove entries in a loop.
   Ref<QorRecommendation> rec = *position;
   UnlinkRecommendation(*rec);
   return list.erase(position);
}

QorRecList::iterator QorRebalanceAlgorithm::RemoveRecommendation(QorIndexedRecList& list,
                                                                 QorRecList::iterator position)
{
   if (position == list.end()) {
      return position;
   }
   Ref<QorRecommendation> rec = *position;
   UnlinkRecommendation(*rec);
   return list.erase(position);
}

QorRecList::iterator QorRebalanceAlgorithm::GetNthRecommendation(int n)
{
   // n counts from 1: 1 gives the first entry, while 0 and anything beyond the size give end().
   // Testing n < 1 first keeps a negative number from turning into a huge size_t in the second
   // test.
   if (n < 1 || static_cast<size_t>(n) > _recList.size()) {
      return _recList.end();
   }
   return std::next(_recList.begin(), n - 1);
}

// ------------------------------------------------------------- searching

void QorRebalanceAlgorithm::FindParentRecommendations(const QorRecList& list, QorRecList::const_iterator end,
                                                      QorId hostId, bool checkPower,
                                                      QorRecommendation::PrereqSet& parents) const
{
   // `end` itself is excluded. The extra test against list.end() stops the walk if `end` is never
   // met. Results are added to `parents`, so one set can collect the parents for several hosts.
   for (auto it = list.begin(); it != end && it != list.end(); ++it) {
      if ((*it)->MatchId(QOR_ACTION_ZABRIX_SRC_ID, hostId) ||
          (checkPower && (*it)->MatchId(QOR_ACTION_POWER_HOST_ID, hostId))) {
         parents.insert(*it);
      }
   }
}

void QorRebalanceAlgorithm::FindParentRecommendations(const QorIndexedRecList& list,
                                                      QorRecList::const_iterator end, QorId hostId,
                                                      bool checkPower, QorRecommendation::PrereqSet& parents) const
{
   list.FindHostParents(end, hostId, checkPower, parents);
}

namespace {

// The distinct prerequisite hosts of the recommendation's actions, in
// action order, each with whether its power-ons count: not for a migration
// that already waits for a power-on of that host.
std::vector<std::pair<QorId, bool>> PrerequisiteHosts(const QorRecommendation& rec)
{
   std::vector<std::pair<QorId, bool>> hosts;
   std::set<QorId> seen;
   for (const auto& action : rec._action) {
      // The first action that names a host decides its power flag, and later ones are ignored. If
      // two migrations need host 7 and the first already waits for a power-on of it, the result is
      // the single pair (7, false).
      const QorId hostId = action->GetPrerequisiteHostId();
      if (hostId == QOR_INVALID_ID || !seen.insert(hostId).second) {
         continue;
      }
      bool checkPower = true;
      if (IsMigrationType(action->_type)) {
         // The migration already waits for its own power-on of the host, so a power-on found in
         // another recommendation need not become a parent as well.
         for (const auto& prereq : action->GetPrerequisites()) {
            const auto* power = dynamic_cast<const QorActionPower*>(prereq.GetPtr());
            if (power != nullptr && power->_on && power->_hostId == hostId) {
               checkPower = false;
               break;
            }
         }
      }
      hosts.emplace_back(hostId, checkPower);
   }
   return hosts;
}

} // namespace

void QorRebalanceAlgorithm::FindParentRecommendations(const QorRecList& list, QorRecList::const_iterator end,
                                                      const QorRecommendation& rec,
                                                      QorRecommendation::PrereqSet& parents) const
{
   for (const auto& host : PrerequisiteHosts(rec)) {
      FindParentRecommendations(list, end, host.first, host.second, parents);
   }
}

void QorRebalanceAlgorithm::FindParentRecommendations(const QorIndexedRecList& list,
                                                      QorRecList::const_iterator end, const QorRecommendation& rec,
                                                      QorRecommendation::PrereqSet& parents) const
{
   for (const auto& host : PrerequisiteHosts(rec)) {
      list.FindHostParents(end, host.first, host.second, parents);
   }
}

namespace {

// FindRecommendations' answer from the recommendations found, in list
// order: whether they move more than the consumer (2), and whether the
// consumer has VMs they do not move (1).
int FoundStatus(const QorResourceConsumerInfo& consumer, const std::vector<QorRecList::const_iterator>& found)
{
   // Say the consumer holds VMs 1 and 2 and the found recommendations move VMs 1 and 3. VM 1 is
   // counted, VM 3 sets moreInOld, and one counted VM out of two sets moreInNew, which gives 1 + 2
   // = 3. A set is used so that a VM moved twice counts once.
   std::set<QorId> counted;
   bool moreInOld = false;
   for (const auto& it : found) {
      for (const auto& action : (*it)->_action) {
         if (IsMigrationType(action->_type) && consumer.ContainsVm(MigratedVmId(*action))) {
            counted.insert(MigratedVmId(*action));
         } else {
            // An action that is not a migration also lands here, so an entry that moves exactly
            // this consumer but includes a power-on gives 2 and not 0.
            moreInOld = true;
         }
      }
   }
   const bool moreInNew = counted.size() < consumer.GetVmSet().size();
   return (moreInNew ? 1 : 0) + (moreInOld ? 2 : 0);
}

} // namespace

int QorRebalanceAlgorithm::FindRecommendations(const QorIndexedRecList& list, const QorMoveProp& prop,
                                               std::vector<QorRecList::const_iterator>& found) const
{
   const QorResourceConsumerInfo* consumer = prop._target;
   if (consumer == nullptr) {
      // Returns 0 and leaves `found` alone. Since 0 also stands for an exact match, callers look
      // at whether `found` is empty before they trust the status.
      return 0;
   }
   std::vector<QorId> vmIds;
   vmIds.reserve(consumer->GetVmSet().size());
   for (const QorRebalVm* vm : consumer->GetVmSet()) {
      vmIds.push_back(vm->GetId());
   }
   const size_t before = found.size();
   list.FindVmMoves(vmIds, found);
   // `found` may already hold entries from the caller. Only those added by this call are copied
   // out, so the older ones cannot influence the status.
   const std::vector<QorRecList::const_iterator> ours(found.begin() + static_cast<std::ptrdiff_t>(before), found.end());
   return FoundStatus(*consumer, ours);
}

int QorRebalanceAlgorithm::FindRecommendations(const QorRecList& list, const QorMoveProp& prop,
                                               std::vector<QorRecList::const_iterator>& found) const
{
   const QorResourceConsumerInfo* consumer = prop._target;
   if (consumer == nullptr) {
      return 0;
   }
   // Matches are gathered separately from `found` for the same reason as in the indexed overload:
   // the status must cover this consumer's entries alone.
   std::vector<QorRecList::const_iterator> ours;
   for (auto it = list.begin(); it != list.end(); ++it) {
      const QorRecommendation& rec = **it;
      const bool movesOurs = std::any_of(consumer->GetVmSet().begin(), consumer->GetVmSet().end(),
                                         [&rec](const QorRebalVm* vm) {
                                            return rec.MatchId(QOR_ACTION_ZABRIX_VM_ID, vm->GetId());
                                         });
      if (movesOurs) {
         ours.push_back(it);
      }
   }
   found.insert(found.end(), ours.begin(), ours.end());
   return FoundStatus(*consumer, ours);
}

// Whether the move would close a cycle: the consumer already has a migration
// in the list and the destination is the source (or powered host) of a
// recommendation that waits for that migration or comes after it. The
// consumer's own migrations are looked up first, as most consumers have
// none; the destination's parents, which can be many, are gathered only when
// the answer depends on more than whether there is one.
bool QorRebalanceAlgorithm::HasCyclicDependency(const QorMoveProp& prop) const
{
   if (!prop.IsValid() || !prop._target->IsMigrating()) {
      return false;
   }
   std::vector<QorRecList::const_iterator> found;
   const int status = FindRecommendations(_recList, prop, found);
   if (found.empty()) {
      return false;
   }
   // Status 2 with a single entry is left to the finer tests below, because ReplaceRecommendations
   // can edit that one entry in place and keep its other actions.
   if (status == 3 || (status == 2 && found.size() >= 2)) {
      // Cyclic whenever the destination has any parent at all.
      return _recList.HasHostParent(_recList.end(), prop._dest->GetId(), true);
   }
   QorRecommendation::PrereqSet parents;
   FindParentRecommendations(_recList, _recList.end(), prop._dest->GetId(), true, parents);
   if (parents.empty()) {
      return false;
   }
   // A parent that depends on one of the consumer's current migrations would wait for the entry
   // that, after the merge, has to wait for that parent.
   for (const auto& parent : parents) {
      for (const auto& it : found) {
         if (parent->DependsOn(**it)) {
            return true;
         }
      }
   }
   // ReplaceRecommendations puts the merged move where the first found entry stands, and
   // AddRecommendation looks for parents only before that place. With the found entry third and a
   // parent fifth, the move would need something that comes after it, so this counts as a cycle
   // too.
   for (auto it = std::next(found.front()); it != _recList.end(); ++it) {
      if (parents.count(*it) != 0) {
         return true;
      }
   }
   return false;
}

// ------------------------------------------------------------- replacing

QorRecList::iterator QorRebalanceAlgorithm::ReplaceRecommendations(const QorMoveProp& prop,
                                                                   const Ref<QorRecommendation>& rec)
{
   // Merges the new move into the consumer's earlier ones and returns the entry that now holds its
   // migrations, or end() if none does. AddRecommendation links and applies through that position,
   // so it must not assume that `rec` itself was inserted.
   std::vector<QorRecList::const_iterator> found;
   const int status = FindRecommendations(_recList, prop, found);
   if (found.empty()) {
      if (!rec) {
         return _recList.end();
      }
      UpdateHostMoves(*rec, 1);
      _recList.push_back(rec);
      return std::prev(_recList.end());
   }
   const QorId dstId = prop._dest->GetId();
   const QorResourceConsumerInfo* consumer = prop._target;

   // One or more entries move all of the consumer's VMs along with something else. The first is
   // edited in place, because removing it would also lose the actions that do not belong to this
   // consumer.
   if (status == 2) {
      // Erasing an empty range removes nothing; it is used to turn the const_iterator into an
      // iterator that can be changed through and returned.
      const QorRecList::iterator qPos = _recList.erase(found.front(), found.front());
      QorRecommendation& q = **qPos;
      // The consumer's migrations are collected before the edit, because the loop below inserts
      // into and removes from q's action list.
      std::vector<Ref<QorActionBase>> ours;
      for (const auto& action : q._action) {
         if (action->_type == ZABRIX_ACTION && consumer->ContainsVm(MigratedVmId(*action))) {
            ours.push_back(action);
         }
      }
      for (const auto& actionRef : ours) {
         auto& a = static_cast<QorActionZabrix&>(*actionRef);
         if (rec) {
            // Looks for the new recommendation's migration of the same VM. Its prerequisites that
            // live in `rec`, such as a power-on of the new destination, move to just before the
            // old migration in q. The new migration is then dropped, since the old one takes over
            // its destination.
            auto own = std::find_if(rec->_action.begin(), rec->_action.end(), [&a](const Ref<QorActionBase>& x) {
               return x->_type == ZABRIX_ACTION && static_cast<const QorActionZabrix&>(*x).GetVmId() == a.GetVmId();
            });
            if (own != rec->_action.end()) {
               Ref<QorActionBase> ownAction = *own;
               const QorActionBase::PrereqSet prereqs = ownAction->GetPrerequisites();
               for (const auto& prereq : prereqs) {
                  const bool inRec = std::any_of(rec->_action.begin(), rec->_action.end(),
                                                 [&prereq](const Ref<QorActionBase>& x) {
                                                    return x.GetPtr() == prereq.GetPtr();
                                                 });
                  if (!inRec) {
                     continue;
                  }
                  // Holds the action while it belongs to neither recommendation, between the
                  // removal from `rec` and the insertion into q.
                  Ref<QorActionBase> moved = prereq;
                  rec->RemoveAction(moved.GetPtr());
                  auto aPos = std::find_if(q._action.begin(), q._action.end(),
                                           [&a](const Ref<QorActionBase>& x) { return x.GetPtr() == &a; });
                  q.InsertAction(aPos, moved);
               }
               rec->RemoveAction(ownAction.GetPtr());
            }
         }
         // The new destination is where the VM started, so the two moves cancel out: A to B
         // followed by B to A leaves nothing to do.
         if (a.GetSrcId() == dstId) {
            q.RemoveAction(&a);
            continue;
         }
         // The old prerequisites were there for the old destination, so they are cleared once the
         // destination changes. The migration then waits for the actions before it in q that move
         // a VM off the new destination or change its power, including a power-on just moved in
         // above. Stopping at the migration itself keeps its links pointing backwards.
         a.SetDstId(dstId);
         const QorActionBase::PrereqSet old = a.GetPrerequisites();
         for (const auto& prereq : old) {
            a.DeletePrerequisite(prereq.GetPtr());
         }
         for (const auto& before : q._action) {
            if (before.GetPtr() == &a) {
               break;
            }
            if (before->MatchId(QOR_ACTION_ZABRIX_SRC_ID, dstId) || before->MatchId(QOR_ACTION_POWER_HOST_ID, dstId)) {
               a.AddPrerequisite(before.GetPtr());
            }
         }
      }
      // Links between whole recommendations are dropped too. AddRecommendation works them out
      // again from the edited actions, using the position returned here.
      const QorRecommendation::PrereqSet prereqs = q.GetPrerequisites();
      for (const auto& prereq : prereqs) {
         q.DeletePrerequisite(prereq.GetPtr());
      }
      // What the loop did not consume from `rec` still has to happen, so it is appended to q. From
      // here on q is the holder and `rec` is no longer needed.
      if (rec) {
         QorActionList remaining;
         rec->TransferActions(remaining);
         for (const auto& action : remaining) {
            q.AddAction(action);
         }
      }
      return qPos;
   }

   // For the other statuses the found entries are removed whole and `rec` takes the place of the
   // first. With the list X, F1, Y, F2 the result is X, rec, Y; without a `rec` it is X, Y and
   // end() is returned.
   QorRecList::iterator result = _recList.end();
   bool first = true;
   for (const auto& foundPos : found) {
      const QorRecList::iterator fPos = _recList.erase(foundPos, foundPos);
      Ref<QorRecommendation> f = *fPos;
      // The merged move keeps the rating and reason of the consumer's first recommendation, not
      // those of the new proposal.
      if (first && rec) {
         rec->_rating = f->_rating;
         rec->_reason = f->_reason;
      }
      // Subtracted while `f` still holds its actions and before the removal, which does not adjust
      // the counts.
      UpdateHostMoves(*f, -1);
      // Whatever waited for the old entry must now wait for its replacement. This has to come
      // before RemoveRecommendation, which cuts those links. Without a `rec` the dependents simply
      // lose the prerequisite.
      if (rec) {
         const QorRecommendation::DependentSet dependents = f->GetDependents();
         for (QorRecommendation* dependent : dependents) {
            dependent->AddPrerequisite(rec.GetPtr());
         }
      }
      const QorRecList::iterator next = RemoveRecommendation(_recList, fPos);
      if (first && rec) {
         result = _recList.insert(next, rec);
         UpdateHostMoves(*rec, 1);
      }
      first = false;
   }
   return result;
}

void QorRebalanceAlgorithm::AddParentActionsForActionType(QorActionType type, QorRecommendation& rec,
                                                          const QorRecommendation& parent, bool insertActions)
{
   if (insertActions) {
      // Each clone goes in before the same old front, so the parent's order is kept: parent P1, P2
      // and own action M give P1, P2, M. The parent keeps its own actions because clones are
      // inserted.
      const QorActionList::iterator front = rec._action.begin();
      for (const auto& action : parent._action) {
         rec.InsertAction(front, action->Clone());
      }
   }
   for (const auto& action : rec._action) {
      if (action->_type != type) {
         continue;
      }
      // Matches by value because the clones are different objects from the parent's actions. Only
      // the first equal action is linked, and never to itself. With insertActions false, links
      // appear only where the recommendation already holds an equal action.
      for (const auto& parentAction : parent._action) {
         for (const auto& candidate : rec._action) {
            if (*candidate == *parentAction) {
               if (candidate.GetPtr() != action.GetPtr()) {
                  action->AddPrerequisite(candidate.GetPtr());
               }
               break;
            }
         }
      }
   }
}

// ------------------------------------------------------------- bookmarks

Ref<QorRecommendation> QorRebalanceAlgorithm::AddBookmark()
{
   // An empty recommendation that only marks a place in the list. What is added after it can later
   // be gathered by AddRecWithPrereq, so the caller keeps the reference until RemoveBookmark.
   Ref<QorRecommendation> bookmark = Brakvel::MakeRef<QorRecommendation>(0, bookmarkReason);
   _recList.push_back(bookmark);
   return bookmark;
}

void QorRebalanceAlgorithm::RemoveBookmark(const Ref<QorRecommendation>& bookmark)
{
   // If the bookmark is no longer in the list, the removal gets end() and does nothing.
   RemoveRecommendation(_recList, _recList.Find(bookmark.GetPtr()));
}

void QorRebalanceAlgorithm::AddRecWithPrereq(QorMoveProp& prop, const Ref<QorRecommendation>& bookmark)
{
   Ref<QorRecommendation> rec = CreateRecommendation(prop);
   // The proposal may need no action of its own, yet the entries after the bookmark still need a
   // recommendation to be packed into, so an empty one is made with the proposal's rating and
   // reason.
   if (!rec) {
      rec = Brakvel::MakeRef<QorRecommendation>(prop._rating, prop._reason);
   }
   QorRecList::iterator pos = _recList.Find(bookmark.GetPtr());
   if (pos != _recList.end()) {
      // The bookmark itself stays; everything after it is packed into `rec` and removed. The begin
      // and end of the action list are read again on each turn because packing changes the list.
      ++pos;
      while (pos != _recList.end()) {
         rec->PackActions(rec->_action.begin(), rec->_action.end(), **pos, true);
         pos = RemoveRecommendation(_recList, pos);
      }
   }
   // An empty recommendation must not enter the list. AddRecommendation accepts null and still
   // applies the move.
   if (rec->_action.empty()) {
      rec = Ref<QorRecommendation>();
   }
   AddRecommendation(prop, rec);
}

// ------------------------------------------------------------- host state

void QorRebalanceAlgorithm::ChangeHostState(QorResourceProvider* provider, ZynQorHostState state)
{
   if (provider == nullptr) {
      return;
   }
   const ZynQorHostState old = provider->_state;
   // Active capacity changes only when the host crosses between up and not up. A change between
   // two up states leaves _activeCap alone, so the capacity is never added or removed twice in a
   // row here.
   if (QorIsHostUp(old) && !QorIsHostUp(state)) {
      RemoveResourceProviderCapacity(provider, _activeCap);
   } else if (!QorIsHostUp(old) && QorIsHostUp(state)) {
      AddResourceProviderCapacity(provider, _activeCap);
   }
   provider->_state = state;
   // Goodness is rebuilt only when the host enters or leaves QOR_HOST_OK, and only after the new
   // state is stored, so the rebuild sees it.
   if (old != state && (old == QOR_HOST_OK || state == QOR_HOST_OK)) {
      ReinitGoodness();
   }
}

void QorRebalanceAlgorithm::ChangeHostState(QorId hostId, ZynQorHostState state)
{
   ChangeHostState(FindResourceProvider(hostId), state);
}

// ------------------------------------------------------------- host-mode packing

void QorRebalanceAlgorithm::AddExitQuarantineModeProposals(const QorHostSet& hosts)
{
   for (const QorId hostId : hosts) {
      _recList.push_back(MakeHostModeRec(*_config, Options(), hostId,
                                         Kox::Cluster::HostInfraUpdateHaModeAction::exitQuarantine));
   }
}

void QorRebalanceAlgorithm::PackEnterQuarantineModeProposals(const QorHostSet& hosts)
{
   // Finished recommendations are held back until all hosts are done. They carry hostInDegradation
   // themselves, so one already in the list could be collected again for a later host.
   std::vector<Ref<QorRecommendation>> setAside;
   for (const QorId hostId : hosts) {
      QorRecSet pending = HostEvacuationRecs(_recList, hostInDegradation, hostId);
      Ref<QorRecommendation> packed = MakeHostModeRec(*_config, Options(), hostId,
                                                      Kox::Cluster::HostInfraUpdateHaModeAction::enterQuarantine);
      while (!pending.empty()) {
         // Picks an entry that waits for no other pending one, so prerequisites are packed before
         // what waits for them: if R2 waits for R1, R1 goes first.
         auto next = std::find_if(pending.begin(), pending.end(), [&pending](const Ref<QorRecommendation>& r) {
            return std::none_of(r->GetPrerequisites().begin(), r->GetPrerequisites().end(),
                                [&pending](const Ref<QorRecommendation>& p) { return InSet(pending, p.GetPtr()); });
         });
         // Each turn removes one entry, so the loop ends unless the pending entries wait for each
         // other in a ring; then no candidate exists and it stops here.
         if (next == pending.end()) {
            Panic("NOT_REACHED %s:%d\n", kRecListSource, __LINE__);
         }
         Ref<QorRecommendation> r = *next;
         packed->PackActions(packed->_action.begin(), packed->_action.end(), *r, false);
         // Dependents are pointed at the packed recommendation. For one that is itself still
         // pending, that link vanishes when it is packed too, so the order is also recorded
         // between the single actions.
         const QorRecommendation::DependentSet dependents = r->GetDependents();
         for (QorRecommendation* dependent : dependents) {
            dependent->AddPrerequisite(packed.GetPtr());
            if (InSet(pending, dependent)) {
               LinkActions(*dependent, *r);
            }
         }
         // The packed recommendation inherits what `r` waited for. An earlier turn may have made
         // `r` wait for `packed`, and copying that link would make it wait for itself.
         const QorRecommendation::PrereqSet prereqs = r->GetPrerequisites();
         for (const auto& prereq : prereqs) {
            if (prereq.GetPtr() != packed.GetPtr()) {
               packed->AddPrerequisite(prereq.GetPtr());
            }
         }
         pending.erase(next);
         RemoveRecommendation(_recList, _recList.Find(r.GetPtr()));
      }
      setAside.push_back(packed);
   }
   _recList.insert(_recList.end(), setAside.begin(), setAside.end());
}

void QorRebalanceAlgorithm::PackEnterMaintenanceModeProposals(const QorHostSet& hosts)
{
   std::vector<Ref<QorRecommendation>> setAside;
   for (const QorId hostId : hosts) {
      QorRecSet pending = HostEvacuationRecs(_recList, hostMaint, hostId);
      Ref<QorRecommendation> packed = MakeHostModeRec(*_config, Options(), hostId,
                                                      Kox::Cluster::HostInfraUpdateHaModeAction::enterMaintenance);
      while (!pending.empty()) {
         // Works in the opposite order to the quarantine packing: it picks an entry that no other
         // pending one waits for. If R2 waits for R1, R2 is packed first and R1 after it.
         auto next = std::find_if(pending.begin(), pending.end(), [&pending](const Ref<QorRecommendation>& r) {
            return std::none_of(r->GetDependents().begin(), r->GetDependents().end(),
                                [&pending](QorRecommendation* d) { return InSet(pending, d); });
         });
         if (next == pending.end()) {
            Panic("NOT_REACHED %s:%d\n", kRecListSource, __LINE__);
         }
         Ref<QorRecommendation> r = *next;
         packed->PackActions(packed->_action.begin(), packed->_action.end(), *r, true);
         // A prerequisite that is still pending will end up in the same recommendation, so its
         // order is kept by action links. The link from `packed` to it lasts only until its own
         // turn, when RemoveRecommendation cuts it.
         const QorRecommendation::PrereqSet prereqs = r->GetPrerequisites();
         for (const auto& prereq : prereqs) {
            if (prereq.GetPtr() == packed.GetPtr()) {
               continue;
            }
            packed->AddPrerequisite(prereq.GetPtr());
            if (InSet(pending, prereq.GetPtr())) {
               LinkActions(*r, *prereq);
            }
         }
         // `packed` can be among the dependents, because an earlier turn made it wait for this
         // entry. It is skipped so that it does not wait for itself.
         const QorRecommendation::DependentSet dependents = r->GetDependents();
         for (QorRecommendation* dependent : dependents) {
            if (dependent != packed.GetPtr()) {
               dependent->AddPrerequisite(packed.GetPtr());
            }
         }
         pending.erase(next);
         RemoveRecommendation(_recList, _recList.Find(r.GetPtr()));
      }
      setAside.push_back(packed);
   }
   _recList.insert(_recList.end(), setAside.begin(), setAside.end());
}

void QorRebalanceAlgorithm::PackAllActions(int rating, QorReasonCode reason)
{
   // A single recommendation keeps its own rating and reason; there is nothing to merge.
   if (_recList.size() <= 1) {
      return;
   }
   Ref<QorRecommendation> all = Brakvel::MakeRef<QorRecommendation>(rating, reason);
   for (const auto& rec : _recList) {
      const QorActionList actions = rec->_action;
      for (const auto& action : actions) {
         // All links of the action are cut in both directions, so the merged recommendation holds
         // its actions without any order among them. The link sets are copied because they change
         // during the loops.
         const QorActionBase::PrereqSet prereqs = action->GetPrerequisites();
         for (const auto& prereq : prereqs) {
            action->DeletePrerequisite(prereq.GetPtr());
         }
         const QorActionBase::DependentSet dependents = action->GetDependents();
         for (QorActionBase* dependent : dependents) {
            dependent->DeletePrerequisite(action.GetPtr());
         }
         auto present = std::find_if(all->_action.begin(), all->_action.end(),
                                     [&action](const Ref<QorActionBase>& x) { return *x == *action; });
         // Equal actions are kept once. If the first was redundant and a later one is new, such as
         // two power-ons of the same host, the kept one becomes new so that it is still carried
         // out.
         if (present != all->_action.end()) {
            if (action->_state == QOR_ACTION_NEW) {
               (*present)->_state = QOR_ACTION_NEW;
            }
            continue;
         }
         all->AddAction(action);
      }
   }
   while (!_recList.empty()) {
      RemoveRecommendation(_recList, _recList.begin());
   }
   _recList.push_back(all);
}

// ------------------------------------------------------------- applying

void QorRebalanceAlgorithm::ApplyMoveRecommendation(QorResourceConsumerInfo* consumer, QorResourceProvider* dst,
                                                    const QorRecommendation* rec)
{
   if (consumer == nullptr || dst == nullptr) {
      return;
   }
   if (consumer->GetType() == QOR_CONSUMER_AFFINSET) {
      auto* set = dynamic_cast<QorAffinSetInfo*>(consumer);
      if (set != nullptr) {
         // Each group is applied on its own. The loop runs over a copy, as applying a move can
         // change which group a VM belongs to.
         const QorAffinGroupSet groups = set->_agroups;
         for (const auto& group : groups) {
            ApplyMoveRecommendation(group.GetPtr(), dst, rec);
         }
      }
      return;
   }
   // The entitlement changes are measured before any VM moves, since the before side depends on
   // the current placement. Resources without a goodness metric are skipped, but their change is
   // still handed to UpdateMaxDcRatio.
   const QorResourceProvider* src = FindResourceProvider(consumer->GetHostId());
   EntitledChange changes[QOR_RESOURCE_NUM];
   for (const QorResource r : _rscVec) {
      changes[r] = GetBeforeAfterEntitled(src, dst, consumer, r);
      if (_goodnessMetric[r]) {
         _goodnessMetric[r]->Update(changes[r]);
      }
   }
   const Ref<QorAffinGroupInfo> merging = consumer->IsMerging(*this, dst->GetId());
   // A copy, because the loop can switch a VM to another affinity group while walking the
   // consumer's VMs.
   const QorRebalVmSet vms = consumer->GetVmSet();
   for (QorRebalVm* vm : vms) {
      QorResourceProvider* vmSrc = FindResourceProvider(vm->GetHostId());
      // Every VM is counted on the destination, but only those the recommendation migrates are
      // marked as migrating. VMs that CreateZabrixActions passed over, or all of them when `rec`
      // is null, have the mark cleared.
      const bool migrates = rec != nullptr && rec->MatchId(QOR_ACTION_ZABRIX_VM_ID, vm->GetId());
      vm->SetMigrating(migrates ? dst->GetId() : QOR_INVALID_ID);
      if (merging) {
         vm->SwitchAffinGroup(merging);
      }
      if (vmSrc != nullptr) {
         vmSrc->RemoveResourceConsumer(vm, !_freezeMinUpdates);
      }
      dst->AddResourceConsumer(vm, true, !_freezeMinUpdates);
   }
   UpdateMaxDcRatio(changes);
}

void QorRebalanceAlgorithm::ApplyMoveVm(QorRebalVm* vm, QorResourceProvider* src, QorResourceProvider* dst)
{
   if (vm == nullptr || dst == nullptr) {
      return;
   }
   // Unlike ApplyMoveRecommendation, the metrics change only when both hosts are in QOR_HOST_OK.
   // The VM itself is moved in either case.
   if (src != nullptr && src->_state == QOR_HOST_OK && dst->_state == QOR_HOST_OK) {
      EntitledChange changes[QOR_RESOURCE_NUM];
      for (const QorResource r : _rscVec) {
         changes[r] = GetBeforeAfterEntitled(src, dst, vm, r);
         if (_goodnessMetric[r]) {
            _goodnessMetric[r]->Update(changes[r]);
         }
      }
      UpdateMaxDcRatio(changes);
   }
   const Ref<QorAffinGroupInfo> merging = vm->IsMerging(*this, dst->GetId());
   vm->SetMigrating(dst->GetId());
   if (merging) {
      vm->SwitchAffinGroup(merging);
   }
   if (src != nullptr) {
      src->RemoveResourceConsumer(vm, !_freezeMinUpdates);
   }
   dst->AddResourceConsumer(vm, true, !_freezeMinUpdates);
}

bool QorRebalanceAlgorithm::ApplyRecommendation(const QorRecommendation& rec)
{
   // A failing action does not stop the rest and nothing is rolled back, so false means that at
   // least one action was not applied, not that none was.
   bool allAppliedOk = true;
   for (const auto& action : rec._action) {
      if (action->_state == QOR_ACTION_REDUNDANT || action->_state == QOR_ACTION_EXECUTED) {
         continue;
      }
      switch (action->_type) {
      case ZABRIX_ACTION: {
         const auto& migration = static_cast<const QorActionZabrix&>(*action);
         QorRebalVm* vm = FindRebalVm(migration.GetVmId());
         QorResourceProvider* src = FindResourceProvider(migration.GetSrcId());
         QorResourceProvider* dst = FindResourceProvider(migration.GetDstId());
         // The VM must be powered on. Since a successful pass leaves it in QOR_VM_HOT_MIGRATING, a
         // second migration of the same VM fails here and turns the result false. The break leaves
         // only the switch, and the loop goes on.
         if (vm == nullptr || src == nullptr || dst == nullptr || vm->_state != QOR_VM_POWERED_ON) {
            allAppliedOk = false;
            break;
         }
         if (src != dst) {
            ApplyMoveVm(vm, src, dst);
         }
         // Clears the mark that ApplyMoveVm has just set; from here on the VM's state and
         // recommended host describe the migration. With equal source and destination no move is
         // applied, but the state still changes.
         vm->SetMigrating(QOR_INVALID_ID);
         vm->_state = QOR_VM_HOT_MIGRATING;
         vm->SetRecommendedHost(migration.GetDstId());
         break;
      }
      case POWER_ACTION_QOR: {
         const auto& power = static_cast<const QorActionPower&>(*action);
         QorResourceProvider* host = FindResourceProvider(power._hostId);
         if (host == nullptr) {
            allAppliedOk = false;
            break;
         }
         if (power._on) {
            // A host that is already up is left alone, so a repeated power-on cannot push it back
            // to an earlier state. Powering off below likewise skips a host in standby or on its
            // way there.
            if (!QorIsHostUp(host->_state)) {
               ChangeHostState(host, QOR_HOST_EXIT_STANDBY);
            }
         } else if (host->_state != QOR_HOST_ENTER_STANDBY && host->_state != QOR_HOST_STANDBY) {
            ChangeHostState(host, QOR_HOST_ENTER_STANDBY);
         }
         break;
      }
      case INIT_PLACE_ACTION: {
         const auto* place = dynamic_cast<const QorActionInitPlace*>(action.GetPtr());
         // A failed cast leaves `vm` null as well, so the test below stops at its first half and
         // never reads through a null `place`.
         QorRebalVm* vm = place != nullptr ? FindRebalVm(place->_targetId) : nullptr;
         if (vm == nullptr || FindResourceProvider(place->_hostId) == nullptr) {
            allAppliedOk = false;
            break;
         }
         ApplyInitPlace(vm, place->_hostId);
         break;
      }
      default:
         // Storage migrations are applied by the storage step, which this
         // object does not run.
         break;
      }
   }
   return allAppliedOk;
}

bool QorRebalanceAlgorithm::ApplyPendingActions()
{
   QorRecList pending;
   // Swapping empties the configuration's list first, so entries put back below are not visited
   // again. Starting from a powerOnVm entry, a move and a storagePlacement entry, the list ends
   // with the first and last in their old order. The move is dropped even if applying it fails;
   // only the result tells.
   pending.swap(_config->_pendingActions);
   bool allAppliedOk = true;
   for (const auto& rec : pending) {
      if (rec->_reason == powerOnVm || rec->_reason == storagePlacement) {
         _config->_pendingActions.push_back(rec);
         continue;
      }
      if (!ApplyRecommendation(*rec)) {
         allAppliedOk = false;
      }
   }
   return allAppliedOk;
}
