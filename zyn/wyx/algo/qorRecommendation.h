// Recommendations: what the engine hands back for the server to approve and
// run, an ordered list of actions with a star rating, a reason, a warning, a
// unique id and a state. Recommendations depend on one another, and so do
// the actions inside one; this file builds and edits both graphs, compares
// and searches lists of recommendations, and holds the recommendation record
// of the dumps.
#pragma once

#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGraphNode.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdio>
#include <list>
#include <set>
#include <vector>

class QorIndexedRecList;

typedef std::list<Brakvel::Ref<QorActionBase>> QorActionList;

// The order of recommendation sets: the smaller id first, so two
// recommendations with the same id count as one.
struct QorActionsLess {
   bool operator()(const QorRecommendation* a, const QorRecommendation* b) const;
   bool operator()(const Brakvel::Ref<QorRecommendation>& a, const Brakvel::Ref<QorRecommendation>& b) const
   {
      return (*this)(a.GetPtr(), b.GetPtr());
   }
};

class QorRecommendation : public GraphNode {
public:
   typedef std::set<Brakvel::Ref<QorRecommendation>, QorActionsLess> PrereqSet;
   typedef std::set<QorRecommendation*, QorActionsLess> DependentSet;

   // For the dump reader: rating 0, reason unspecifiedReason, no warning, id
   // -1, state new, no time-out.
   QorRecommendation();
   // A new recommendation with a new unique id, no warning, state new.
   QorRecommendation(int rating, QorReasonCode reason);
   // The same id, rating, reasons, state and time-out; copies of the actions
   // linked among themselves as the originals; no links to other
   // recommendations and a new position.
   QorRecommendation(const QorRecommendation& other);
   QorRecommendation& operator=(const QorRecommendation&) = delete;
   ~QorRecommendation() override;

   // "QorRecommendation\t%d\t%lu\t%d\t%d\t%d\t%zu\n" (rating, id, state,
   // reason, warning, number of actions); each action as "%d\t" with its type
   // and its records, after the actions are numbered; then the GraphNode
   // record, which the list's SetPosInList fills.
   void Dump(FILE* file) const override;
   // Reads the record, creating each action by its type and linking the
   // actions by their positions. An action type that no class is built for,
   // a state, reason or warning outside its range raise QorException.
   void Load(FILE* file) override;

   // Equal rating, reason, id and state and pairwise equal actions; the
   // warning and the time-out are not compared.
   virtual bool operator==(const QorRecommendation& other) const;
   virtual bool operator!=(const QorRecommendation& other) const { return !(*this == other); }
   // True when some action matches.
   virtual bool MatchId(QorActionIdType kind, QorId id) const;
   virtual void ConvertIdsToMoRefs(QorDomainConfig* config);
   // Sets the automatic flag of every action.
   virtual void SetAuto(bool isAuto);

   // ------------------------------------------------------------- actions

   // InsertAction at the end.
   QorActionList::iterator AddAction(const Brakvel::Ref<QorActionBase>& action);
   // Inserts the action before `position` and links it by host: the actions
   // ahead that migrate off or power its prerequisite host become its
   // prerequisites; the actions behind whose prerequisite host it migrates
   // off or powers get it as a prerequisite. Answers its position.
   QorActionList::iterator InsertAction(QorActionList::iterator position,
                                        const Brakvel::Ref<QorActionBase>& action);
   // Every action from `position` on with a prerequisite host that `parent`
   // migrates off or powers gets `parent` as a prerequisite.
   void AddPrerequisiteAction(QorActionList::iterator position, QorActionBase* parent);
   // Unlinks the action from its dependents and prerequisites and removes it
   // from the list.
   void RemoveAction(QorActionBase* action);
   // Swaps the action list with `actions`.
   void TransferActions(QorActionList& actions);
   // Merges the actions of `other` into this one (see the engine's packing
   // of recommendations): an equal action already present takes the place
   // of the merged one for its dependents; otherwise the action joins this
   // list after or before `begin`, by `addPrerequisite`.
   void PackActions(QorActionList::iterator begin, QorActionList::iterator end,
                    const QorRecommendation& other, bool addPrerequisite);
   // Appends the actions of that type, in order.
   void FindActions(QorActionType type, QorActionList& found) const;
   // Appends the actions ahead of `end` that match the id in that role.
   void FindActions(QorActionList::const_iterator end, QorActionIdType kind, QorId id,
                    QorActionList& found) const;

   // -------------------------------------------- recommendation graph

   // Holds `other` as a prerequisite and records this one among its
   // dependents (keyed by id); answers whether the link was made. Refused
   // (false): itself, a recommendation with an id already held, and one that
   // depends on this one (a cycle).
   bool AddPrerequisite(QorRecommendation* other);
   // Removes this one from other's dependents, then releases other.
   void DeletePrerequisite(QorRecommendation* other);
   // True when `other` is a direct or indirect prerequisite.
   bool DependsOn(const QorRecommendation& other) const;
   const PrereqSet& GetPrerequisites() const { return _prerequisite; }
   const DependentSet& GetDependents() const { return _dependency; }

   // Files the recommendation again in the indexed lists that hold it
   // (QorIndexedRecList): called after its actions change. The action
   // edits of this class call it themselves; code that edits `_action` or an
   // action's ids directly calls it after.
   void ActionsChanged() const;

   QorId GetId() const { return _id; }
   bool GetGraphId(QorId& id) const override
   {
      id = _id;
      return true;
   }

   QorActionList _action; // in execution order
   int _rating;           // stars
   QorReasonCode _reason;
   QorReasonCode _warning; // QOR_WARNING_INVALID for none
   QorId _id;
   QorActionState _state;
   QorTime _timeout; // -1 for none; not dumped

private:
   friend class QorIndexedRecList;

   PrereqSet _prerequisite;
   DependentSet _dependency;
   // The indexed lists holding this recommendation; not copied.
   mutable std::vector<QorIndexedRecList*> _indexedIn;
};

typedef std::list<Brakvel::Ref<QorRecommendation>> QorRecList;

// The copy that CloneGraph makes of a recommendation.
Brakvel::Ref<QorRecommendation> CloneGraphNode(const QorRecommendation& rec);

// True when some action of some recommendation is not executed, not in
// `ignoredState` and matches the id in that role.
bool MatchIdIgnore(const QorRecList& recs, QorActionIdType kind, QorId id, QorActionState ignoredState);
// The same for any id of `ids`, tried in ascending order.
bool MatchIdsIgnore(const QorRecList& recs, QorActionIdType kind, const std::set<QorId>& ids,
                    QorActionState ignoredState);
// The actions of that type of every recommendation, in list order.
void FindActions(const QorRecList& recs, QorActionType type, QorActionList& found);
// Recommendations of `oldReason` get `newReason`, and their actions of
// `oldType` get `newType`.
void MapRecommendations(const QorRecList& recs, QorReasonCode oldReason, QorReasonCode newReason,
                        QorActionType oldType, QorActionType newType);
