// Recommendations: record, copy, equality, the action graph and the
// recommendation graph, and the functions over lists of recommendations.

#include "wyx/algo/qorRecommendation.h"

#include "wyx/algo/qorIndexedRecList.h"

#include "wyx/algo/zynQorUtil.h"

#include <unordered_set>
#include <vector>

using Brakvel::Ref;

// Orders by id alone. A copy keeps its original's id, so a set with this ordering treats the two
// as the same element.
bool QorActionsLess::operator()(const QorRecommendation* a, const QorRecommendation* b) const
{
   return a->_id < b->_id;
}

// Draws no unique id. The id stays invalid until Load or a caller sets it.
QorRecommendation::QorRecommendation()
   : _rating(0),
     _reason(unspecifiedReason),
     _warning(QOR_WARNING_INVALID),
     _id(QOR_INVALID_ID),
     _state(QOR_ACTION_NEW),
     _timeout(QOR_TIME_INFINITE)
{
}

// Takes a fresh unique id, unlike the default and copy constructors.
QorRecommendation::QorRecommendation(int rating, QorReasonCode reason)
   : _rating(rating),
     _reason(reason),
     _warning(QOR_WARNING_INVALID),
     _id(ZynQorUtil::GetNewUniqueId()),
     _state(QOR_ACTION_NEW),
     _timeout(QOR_TIME_INFINITE)
{
}

// The copy keeps the id but not the links to other recommendations, nor the index lists that watch
// the original. The Object base is built anew instead of being copied.
QorRecommendation::QorRecommendation(const QorRecommendation& other)
   : Brakvel::Object(),
     GraphNode(other),
     _rating(other._rating),
     _reason(other._reason),
     _warning(other._warning),
     _id(other._id),
     _state(other._state),
     _timeout(other._timeout)
{
   // The actions are cloned as a graph rather than shared, so changing an action of the copy
   // leaves the original's action as it was.
   CloneGraph(other._action, _action);
}

QorRecommendation::~QorRecommendation()
{
   // A copy shares its original's id: only this very object is unlinked.
   GraphUnlinkFromPrerequisites(this, _prerequisite, &QorRecommendation::_dependency);
}

// Goes through the copy constructor, so the clone has the same id and starts without links to
// other recommendations.
Ref<QorRecommendation> CloneGraphNode(const QorRecommendation& rec)
{
   return Brakvel::MakeRef<QorRecommendation>(rec);
}

// ------------------------------------------------------------------ record

void QorRecommendation::Dump(FILE* file) const
{
   // The actions must have their positions before their records are written, because Load rebuilds
   // the links between them from positions.
   SetPosInList(_action);
   QorDumpWrite(file, "QorRecommendation\t%d\t%lu\t%d\t%d\t%d\t%zu\n", _rating, _id, static_cast<int>(_state),
                static_cast<int>(_reason), static_cast<int>(_warning), _action.size());
   for (const auto& action : _action) {
      // The type precedes the record because Load has to know which class to build before it can
      // read the rest.
      QorDumpWrite(file, "%d\t", static_cast<int>(action->_type));
      action->Dump(file);
   }
   GraphNode::Dump(file);
}

void QorRecommendation::Load(FILE* file)
{
   // The fields are read into plain integers with a range for each enum, and are cast to the enum
   // types only once the whole line has been read.
   int rating = 0;
   QorId id = QOR_INVALID_ID;
   int state = 0;
   int reason = 0;
   int warning = 0;
   int count = 0;
   QorDumpReadFields(file,
                     {QorDumpSigned("QorRecommendation rating"), QorDumpAny("QorRecommendation id"),
                      {"QorRecommendation state", QOR_ACTION_NEW, QOR_ACTION_EXECUTED},
                      {"QorRecommendation reason", shareSetup, QOR_WARNING_INVALID},
                      {"QorRecommendation warning", shareSetup, QOR_WARNING_INVALID},
                      {"QorRecommendation action count", 0, static_cast<long long>(QOR_DUMP_MAX_COUNT)}},
                     "QorRecommendation\t%d\t%lu\t%d\t%d\t%d\t%d\n", &rating, &id, &state, &reason, &warning,
                     &count);
   _rating = rating;
   _id = id;
   _state = static_cast<QorActionState>(state);
   _reason = static_cast<QorReasonCode>(reason);
   _warning = static_cast<QorReasonCode>(warning);

   // Plain pointers in file order, parallel to the loaded part of `_action`, for LinkByPositions
   // below.
   std::vector<QorActionBase*> actions;
   for (int i = 0; i < count; i++) {
      int type = 0;
      QorDumpReadFields(file, {{"QorRecommendation action type", LOWEST_ACTION_UNUSED, HIGHEST_ACTION_UNUSED}},
                        "%d\t", &type);
      // A type can lie within the accepted range and still have no class behind it, hence the null
      // test.
      Ref<QorActionBase> action = CreateQorAction(type);
      if (!action) {
         throw QorException::AtFile(file, "QorRecommendation action type",
                                    "no action is built for type " + std::to_string(type));
      }
      action->Load(file);
      // The type is in the dump twice, before the record and inside it. A prefix of 3 with a
      // record of 5 would mean that the wrong class had been built, so loading stops.
      if (action->_type != type) {
         throw QorException::AtFile(file, "QorRecommendation action type",
                                    "action of type " + std::to_string(type) + " records type " +
                                       std::to_string(static_cast<int>(action->_type)));
      }
      _action.push_back(action);
      actions.push_back(action.GetPtr());
   }
   // Links wait until all the actions exist, since a position may refer to an action further down
   // the file.
   LinkByPositions(actions, file);
   GraphNode::Load(file);
}

// -------------------------------------------------------------- comparison

bool QorRecommendation::operator==(const QorRecommendation& other) const
{
   // Equal sizes are settled here, which lets the loop below test only `a` for the end. The
   // warning, the timeout and the links are not compared.
   if (_rating != other._rating || _reason != other._reason || _action.size() != other._action.size() ||
       _id != other._id || _state != other._state) {
      return false;
   }
   // Actions are compared pairwise in list order, so the same actions in another order make the
   // recommendations unequal.
   for (auto a = _action.begin(), b = other._action.begin(); a != _action.end(); ++a, ++b) {
      if (**a != **b) {
         return false;
      }
   }
   return true;
}

bool QorRecommendation::MatchId(QorActionIdType kind, QorId id) const
{
   for (const auto& action : _action) {
      if (action->MatchId(kind, id)) {
         return true;
      }
   }
   return false;
}

void QorRecommendation::ConvertIdsToMoRefs(QorDomainConfig* config)
{
   for (const auto& action : _action) {
      action->ConvertIdsToMoRefs(config);
   }
}

void QorRecommendation::SetAuto(bool isAuto)
{
   // The flag lives in the actions, so one added later keeps its own value.
   for (const auto& action : _action) {
      action->_isAuto = isAuto;
   }
}

// ----------------------------------------------------------------- actions

namespace {

// True when `action` migrates a VM off `host` or powers it.
bool FreesOrPowers(const QorActionBase& action, QorId host)
{
   return action.MatchId(QOR_ACTION_ZABRIX_SRC_ID, host) || action.MatchId(QOR_ACTION_POWER_HOST_ID, host);
}

} // namespace

QorActionList::iterator QorRecommendation::AddAction(const Ref<QorActionBase>& action)
{
   return InsertAction(_action.end(), action);
}

// Links follow from list order and hosts: an action that needs a host waits for the actions before
// it that free or power that host. The new action is checked in both directions, first as the one
// waiting, then as the one waited for.
QorActionList::iterator QorRecommendation::InsertAction(QorActionList::iterator position,
                                                        const Ref<QorActionBase>& action)
{
   auto inserted = _action.insert(position, action);
   // An invalid id means that the action needs no host. If the new action needs host 7 and an
   // earlier one powers on host 7, the new one gets it as a prerequisite.
   QorId host = action->GetPrerequisiteHostId();
   if (inserted != _action.begin() && host != QOR_INVALID_ID) {
      for (auto it = _action.begin(); it != inserted; ++it) {
         if (FreesOrPowers(**it, host)) {
            action->AddPrerequisite(it->GetPtr());
         }
      }
   }
   // The reverse case: actions already behind the new one may need a host that it frees or powers.
   for (auto it = std::next(inserted); it != _action.end(); ++it) {
      QorId behindHost = (*it)->GetPrerequisiteHostId();
      if (behindHost != QOR_INVALID_ID && FreesOrPowers(*action, behindHost)) {
         (*it)->AddPrerequisite(action.GetPtr());
      }
   }
   // Runs after the links are made, so the index lists see the action in its final state.
   ActionsChanged();
   return inserted;
}

// Links `parent` only to actions from `position` to the end. Those before `position` are not
// touched, and `parent` itself is skipped if it lies in that stretch.
void QorRecommendation::AddPrerequisiteAction(QorActionList::iterator position, QorActionBase* parent)
{
   for (auto it = position; it != _action.end(); ++it) {
      QorId host = (*it)->GetPrerequisiteHostId();
      if (it->GetPtr() != parent && host != QOR_INVALID_ID && FreesOrPowers(*parent, host)) {
         (*it)->AddPrerequisite(parent);
      }
   }
}

void QorRecommendation::RemoveAction(QorActionBase* action)
{
   Ref<QorActionBase> keep(action); // the list may hold the last count
   // A copy, because DeletePrerequisite changes the dependents of `action` while the loop runs.
   const QorActionBase::DependentSet dependents = action->GetDependents();
   for (QorActionBase* dependent : dependents) {
      dependent->DeletePrerequisite(action);
   }
   // Collected first for the same reason: the deletions below change the set being read here.
   // Dependents do not inherit these prerequisites, so if C waits for B and B waits for A,
   // removing B leaves C free of A.
   std::vector<QorActionBase*> prereqs;
   for (const auto& prereq : action->GetPrerequisites()) {
      prereqs.push_back(prereq.GetPtr());
   }
   for (QorActionBase* prereq : prereqs) {
      action->DeletePrerequisite(prereq);
   }
   _action.remove(keep);
   ActionsChanged();
}

void QorRecommendation::TransferActions(QorActionList& actions)
{
   // An exchange rather than a copy: the caller's list receives the former actions. Links between
   // actions are not changed.
   _action.swap(actions);
   ActionsChanged();
}

void QorRecommendation::ActionsChanged() const
{
   // A list that stops indexing leaves _indexedIn while this walks it.
   for (size_t i = 0; i < _indexedIn.size();) {
      QorIndexedRecList* list = _indexedIn[i];
      list->Reindex(this);
      // Advance only if the list is still in its slot. If B leaves [A, B, C] during its Reindex,
      // slot 1 then holds C, and stepping on would miss it.
      if (i < _indexedIn.size() && _indexedIn[i] == list) {
         ++i;
      }
   }
}

// Merges the actions of `other` into this recommendation without cloning them, so both then hold
// the same action objects. An action equal to one already here is not added again. Otherwise
// `addPrerequisite` decides whether it goes to the back and waits for `begin`, or is placed so
// that actions from `begin` on can wait for it.
void QorRecommendation::PackActions(QorActionList::iterator begin, QorActionList::iterator end,
                                    const QorRecommendation& other, bool addPrerequisite)
{
   if (&other == this) {
      return; // every action is already present
   }
   for (const auto& packed : other._action) {
      QorActionBase* p = packed.GetPtr();
      QorActionBase* present = nullptr;
      for (const auto& action : _action) {
         if (*action == *p) {
            present = action.GetPtr();
            break;
         }
      }
      if (present != nullptr) {
         // If either of the two equal actions is still new, the one that stays counts as new.
         if (p->_state == QOR_ACTION_NEW) {
            present->_state = QOR_ACTION_NEW;
         }
         // Whatever waited for the duplicate now waits for the action kept here. If M waits for a
         // power-on P2 that equals P in this list, M ends up waiting for P. The set is copied
         // because the loop changes it.
         const QorActionBase::DependentSet dependents = p->GetDependents();
         for (QorActionBase* dependent : dependents) {
            dependent->AddPrerequisite(present);
            dependent->DeletePrerequisite(p);
         }
      } else if (!addPrerequisite) {
         // An empty list has no action at `begin` to wait for.
         if (begin != _action.end()) {
            // The packed action joins the end of the list and runs after the one at `begin`.
            p->AddPrerequisite(begin->GetPtr());
         }
         _action.push_back(packed);
      } else if (begin != end && begin != _action.end() &&
                 (*begin)->_type == INFRA_UPDATE_HA_MODE_ACTION) {
         (*begin)->AddPrerequisite(p);
         _action.push_back(packed);
      } else {
         // Inserting before `begin` leaves that iterator valid and keeps the order of `other`: x
         // and y packed before B give x, y, B. Only then are the actions from `begin` on linked,
         // where they need a host that `p` frees or powers.
         _action.insert(begin, packed);
         AddPrerequisiteAction(begin, p);
      }
   }
   // One notification after the loop covers all the packed actions.
   ActionsChanged();
}

void QorRecommendation::FindActions(QorActionType type, QorActionList& found) const
{
   // Matches are appended, and what `found` already holds stays.
   for (const auto& action : _action) {
      if (action->_type == type) {
         found.push_back(action);
      }
   }
}

void QorRecommendation::FindActions(QorActionList::const_iterator end, QorActionIdType kind, QorId id,
                                    QorActionList& found) const
{
   // Searches only the actions before `end`, which must be an iterator into this recommendation's
   // own list.
   for (auto it = _action.begin(); it != end; ++it) {
      if ((*it)->MatchId(kind, id)) {
         found.push_back(*it);
      }
   }
}

// ---------------------------------------------------- recommendation graph

bool QorRecommendation::AddPrerequisite(QorRecommendation* other)
{
   return GraphAddPrerequisite(this, _prerequisite, &QorRecommendation::_dependency, other);
}

void QorRecommendation::DeletePrerequisite(QorRecommendation* other)
{
   GraphDeletePrerequisite(this, _prerequisite, &QorRecommendation::_dependency, other);
}

// Follows prerequisites of any depth with an explicit stack. The comparison is by id, so a copy of
// `other` gives the same answer as `other` itself.
bool QorRecommendation::DependsOn(const QorRecommendation& other) const
{
   std::vector<const QorRecommendation*> stack{this};
   std::unordered_set<const QorRecommendation*> visited{this}; // membership only
   while (!stack.empty()) {
      const QorRecommendation* rec = stack.back();
      stack.pop_back();
      for (const auto& prereq : rec->_prerequisite) {
         if (prereq->_id == other._id) {
            return true;
         }
         // A prerequisite reached by two paths is expanded once. If A waits for B and C, and both
         // wait for D, D goes on the stack a single time.
         if (visited.insert(prereq.GetPtr()).second) {
            stack.push_back(prereq.GetPtr());
         }
      }
   }
   return false;
}

// ---------------------------------------------------- lists of recommendations

namespace {

// The shared search of MatchIdIgnore and MatchIdsIgnore: the ids in the
// given order, the recommendations in list order.
template <class IdIter>
bool MatchIdsInList(const QorRecList& recs, QorActionIdType kind, IdIter firstId, IdIter endId,
                    QorActionState ignoredState)
{
   for (IdIter id = firstId; id != endId; ++id) {
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            // Executed actions are passed over whatever `ignoredState` is, so giving
            // QOR_ACTION_EXECUTED there excludes nothing further.
            if (action->_state != QOR_ACTION_EXECUTED && action->_state != ignoredState &&
                action->MatchId(kind, *id)) {
               return true;
            }
         }
      }
   }
   return false;
}

} // namespace

bool MatchIdIgnore(const QorRecList& recs, QorActionIdType kind, QorId id, QorActionState ignoredState)
{
   // The address of a single object and the one after it form a valid range of one element, which
   // lets one id use the shared search.
   return MatchIdsInList(recs, kind, &id, &id + 1, ignoredState);
}

bool MatchIdsIgnore(const QorRecList& recs, QorActionIdType kind, const std::set<QorId>& ids,
                    QorActionState ignoredState)
{
   return MatchIdsInList(recs, kind, ids.begin(), ids.end(), ignoredState); // ascending
}

void FindActions(const QorRecList& recs, QorActionType type, QorActionList& found)
{
   // Results come in recommendation order, then in action order, appended to `found`.
   for (const auto& rec : recs) {
      rec->FindActions(type, found);
   }
}

void MapRecommendations(const QorRecList& recs, QorReasonCode oldReason, QorReasonCode newReason,
                        QorActionType oldType, QorActionType newType)
{
   for (const auto& rec : recs) {
      // The old reason is the gate for both changes: actions of the old type under another reason
      // keep their type.
      if (rec->_reason != oldReason) {
         continue;
      }
      // The reason changes even when no action has the old type.
      rec->_reason = newReason;
      for (const auto& action : rec->_action) {
         if (action->_type == oldType) {
            action->_type = newType;
         }
      }
   }
}
