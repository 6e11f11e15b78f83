// The indexed list of recommendations: the index kept in step with the
// list's additions and removals and with its recommendations' action edits,
// and the look-ups that answer from it in list order.

#include "wyx/algo/qorIndexedRecList.h"

#include "wyx/algo/base/qorShortcutCheck.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <typeinfo>
#include <utility>

using Brakvel::Ref;

namespace {

// The linear search keeps each key list free of repeats, so File puts an entry into a bucket once
// per id and Unfile has one pointer to take out. Two actions moving VM 4 and VM 9 off host 3 give
// srcHosts {3} and vms {4, 9}.
void AddOnce(std::vector<QorId>& ids, QorId id)
{
   if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
   }
}

} // namespace

// Starts from the members' default state, an empty indexed list, and adds the other's elements one
// by one. The recommendations are shared, so each one that gets indexed here also records this
// list in its _indexedIn.
QorIndexedRecList::QorIndexedRecList(const QorIndexedRecList& other)
{
   *this = other._list;
}

QorIndexedRecList& QorIndexedRecList::operator=(const QorIndexedRecList& other)
{
   if (this != &other) {
      *this = other._list;
   }
   return *this;
}

// Rebuilds the index through push_back rather than copying it, because entries hold iterators and
// addresses that belong to one list object.
QorIndexedRecList& QorIndexedRecList::operator=(const QorRecList& recs)
{
   // List() and the conversion operator hand out _list itself, so an assignment of the list to
   // itself can arrive here. It changes nothing, and a dropped index stays dropped.
   if (&recs == &_list) {
      return *this;
   }
   QorRecList copy = recs; // `recs` may hold elements of this list
   // Besides emptying the list this switches indexing back on, so the new contents are indexed
   // even if the old ones had caused DropIndex.
   clear();
   for (const auto& rec : copy) {
      push_back(rec);
   }
   return *this;
}

// Recommendations can outlive the list, and clear takes this list out of their _indexedIn. Without
// that they would keep a pointer to a destroyed list.
QorIndexedRecList::~QorIndexedRecList()
{
   clear();
}

// ------------------------------------------------------------- changes

void QorIndexedRecList::push_back(const value_type& rec)
{
   // The element goes into the list before it is indexed, since Add stores its iterator and reads
   // its neighbours' order keys.
   _list.push_back(rec);
   Add(std::prev(_list.end()));
}

QorIndexedRecList::iterator QorIndexedRecList::insert(const_iterator position, const value_type& rec)
{
   const iterator inserted = _list.insert(position, rec);
   Add(inserted);
   return inserted;
}

QorIndexedRecList::iterator QorIndexedRecList::erase(const_iterator position)
{
   // Erasing the empty range at the end removes nothing and turns the const_iterator into the
   // iterator to return. The end has no element to hand to Remove.
   if (position == _list.end()) {
      return _list.erase(position, position);
   }
   // The index goes first: Remove works on the recommendation itself, and erasing the element may
   // release the last reference to it.
   Remove(position->GetPtr());
   return _list.erase(position);
}

// Erases one element at a time so that each leaves the index before it leaves the list.
QorIndexedRecList::iterator QorIndexedRecList::erase(const_iterator first, const_iterator last)
{
   while (first != last) {
      first = erase(first);
   }
   return _list.erase(last, last);
}

void QorIndexedRecList::clear()
{
   // When the index was dropped, DropIndex has already detached the recommendations from this
   // list, so there is nothing to remove.
   if (_indexed) {
      for (const auto& rec : _list) {
         Remove(rec.GetPtr());
      }
   }
   _list.clear();
   // An empty list has no duplicate and no unknown action, so indexing can start again. This is
   // the way back from DropIndex.
   _indexed = true;
   _entries.clear();
   _bySrcHost.clear();
   _byPowerHost.clear();
   _byVm.clear();
   _byId.clear();
}

// Indexes an element that is already in _list: it collects the keys, picks an order key between
// the neighbours', stores the entry, files it in the buckets and registers this list with the
// recommendation. The two early DropIndex exits come before anything is stored for the new
// element.
void QorIndexedRecList::Add(iterator position)
{
   if (!_indexed) {
      return;
   }
   QorRecommendation* rec = position->GetPtr();
   // Entries are keyed by the recommendation's address and have room for one position, so a second
   // occurrence can't be represented.
   if (_entries.count(rec) != 0) {
      DropIndex(); // the recommendation is in the list twice
      return;
   }
   Entry entry;
   entry.position = position;
   if (!Keys(*rec, entry)) {
      DropIndex();
      return;
   }
   // The order key lies between the neighbours'; without room between them
   // the list is numbered anew.
   const auto next = std::next(position);
   // Zero serves as the bound below the first element. Appending to an empty list gives 1048576,
   // the next append 2097152, and an insertion between them 1048576 + 524288 = 1572864.
   uint64_t before = position == _list.begin() ? 0 : OrderAt(std::prev(position));
   if (next == _list.end()) {
      entry.order = before + kOrderGap;
   } else {
      uint64_t after = OrderAt(next);
      // With a difference of 1 or less no whole number lies strictly between the neighbours.
      // Repeated insertion in front of the same element halves the gap, so a fresh gap of 2^20
      // lasts for 20 insertions.
      if (after - before < 2) {
         // The new element has no entry yet, so Renumber skips it and its neighbours end up
         // kOrderGap apart. Both bounds must be read again, as their old values no longer hold.
         Renumber(); // every element but this one
         before = position == _list.begin() ? 0 : OrderAt(std::prev(position));
         after = OrderAt(next);
      }
      entry.order = before + (after - before) / 2;
   }
   entry.id = rec->GetId();
   entry.rec = rec;
   // The buckets point to the entry, so it is filed from its place in the map and not from the
   // local variable. An unordered_map keeps its elements' addresses when it rehashes.
   Entry& filed = _entries.emplace(rec, std::move(entry)).first->second;
   File(filed);
   // The back pointer lets the recommendation find the lists to reindex when its actions change;
   // Remove takes it out again.
   rec->_indexedIn.push_back(this);
}

// Undoes Add but leaves _list alone. A recommendation without an entry is ignored, which DropIndex
// relies on when it meets the second occurrence of a duplicate or the element just inserted.
void QorIndexedRecList::Remove(const QorRecommendation* rec)
{
   if (!_indexed) {
      return;
   }
   const auto it = _entries.find(rec);
   if (it == _entries.end()) {
      return;
   }
   // The bucket pointers must go before the entry is destroyed.
   Unfile(it->second);
   _entries.erase(it);
   auto& lists = rec->_indexedIn;
   const auto self = std::find(lists.begin(), lists.end(), this);
   if (self != lists.end()) {
      lists.erase(self);
   }
}

// Replaces the keys but keeps position and order, since an action edit doesn't move the element.
// If the index is dropped here, this list is erased from rec->_indexedIn, so a caller looping over
// that vector must allow for it to shrink.
void QorIndexedRecList::Reindex(const QorRecommendation* rec)
{
   if (!_indexed) {
      return;
   }
   const auto it = _entries.find(rec);
   if (it == _entries.end()) {
      return;
   }
   Entry& entry = it->second;
   // Unfile finds the buckets through the old keys, so it has to run before they are cleared.
   // Otherwise the entry would stay filed under ids it no longer matches.
   Unfile(entry);
   entry.srcHosts.clear();
   entry.powerHosts.clear();
   entry.vms.clear();
   // Keys may have added some ids before it failed. DropIndex can still unfile the entry, because
   // ids without a matching bucket pointer are skipped.
   if (!Keys(*rec, entry)) {
      DropIndex();
      return;
   }
   File(entry);
}

bool QorIndexedRecList::Keys(const QorRecommendation& rec, Entry& entry)
{
   // Exactly the classes whose MatchId answers these roles: a migration (or
   // storage migration) by its VM and source, a power action of type
   // POWER_ACTION_QOR by its host; the other known classes answer neither.
   for (const auto& action : rec._action) {
      const QorActionBase& base = *action;
      // The exact dynamic type is compared, so a class derived from a known one counts as unknown:
      // its MatchId could answer differently. A new action class needs a branch here, or a list
      // holding it falls back to walking.
      const std::type_info& type = typeid(base);
      if (type == typeid(QorActionZabrix) || type == typeid(QorActionStorageZabrix)) {
         // One cast serves both classes, which requires the storage migration to derive from
         // QorActionZabrix.
         const auto& migration = static_cast<const QorActionZabrix&>(*action);
         AddOnce(entry.srcHosts, migration._srcId);
         AddOnce(entry.vms, migration._vmId);
      } else if (type == typeid(QorActionPower)) {
         const auto& power = static_cast<const QorActionPower&>(*action);
         // Power actions of another type are known but add no key, so they don't cost the list its
         // index.
         if (power._type == POWER_ACTION_QOR) {
            AddOnce(entry.powerHosts, power._hostId);
         }
      } else if (type != typeid(QorActionChangeResourceSettings) && type != typeid(QorActionInitPlace) &&
                 type != typeid(QorActionInfraUpdateHa)) {
         return false;
      }
   }
   return true;
}

// Stores the entry's address under each of its keys. An entry without hosts or VMs is still filed
// under its id.
void QorIndexedRecList::File(Entry& entry)
{
   for (const QorId id : entry.srcHosts) {
      _bySrcHost[id].push_back(&entry);
   }
   for (const QorId id : entry.powerHosts) {
      _byPowerHost[id].push_back(&entry);
   }
   for (const QorId id : entry.vms) {
      _byVm[id].push_back(&entry);
   }
   _byId[entry.id].push_back(&entry);
}

void QorIndexedRecList::Unfile(Entry& entry)
{
   const auto drop = [&entry](Bucket& bucket, QorId id) {
      const auto it = bucket.find(id);
      if (it == bucket.end()) {
         return;
      }
      std::vector<Entry*>& entries = it->second;
      const auto at = std::find(entries.begin(), entries.end(), &entry);
      // The last pointer fills the hole, which avoids shifting but leaves the bucket in no
      // particular order. That is why look-ups sort their matches or search for the smallest order
      // key.
      if (at != entries.end()) {
         *at = entries.back();
         entries.pop_back();
      }
      // Ids with no entries left are dropped from the map. This must come last, since it destroys
      // the vector that entries refers to.
      if (entries.empty()) {
         bucket.erase(it);
      }
   };
   for (const QorId id : entry.srcHosts) {
      drop(_bySrcHost, id);
   }
   for (const QorId id : entry.powerHosts) {
      drop(_byPowerHost, id);
   }
   for (const QorId id : entry.vms) {
      drop(_byVm, id);
   }
   drop(_byId, entry.id);
}

// The position must hold an indexed element. The end must be handled by the caller, and an element
// without an entry makes at() throw.
uint64_t QorIndexedRecList::OrderAt(const_iterator position) const
{
   return _entries.at(position->GetPtr()).order;
}

// Spaces the keys evenly again in one pass over the list. The buckets stay valid because they are
// not arranged by order.
void QorIndexedRecList::Renumber()
{
   uint64_t order = 0;
   for (const auto& rec : _list) {
      const auto it = _entries.find(rec.GetPtr());
      if (it != _entries.end()) {
         order += kOrderGap;
         it->second.order = order;
      }
   }
}

void QorIndexedRecList::DropIndex()
{
   // This loop must run while _indexed is still true, because Remove returns at once otherwise and
   // the recommendations would keep pointing to this list.
   for (const auto& rec : _list) {
      Remove(rec.GetPtr());
   }
   _indexed = false;
   _entries.clear();
   _bySrcHost.clear();
   _byPowerHost.clear();
   _byVm.clear();
   _byId.clear();
}

// ------------------------------------------------------------- look-ups

void QorIndexedRecList::Collect(const Bucket& bucket, QorId id, uint64_t limit, std::vector<const Entry*>& out)
{
   const auto it = bucket.find(id);
   if (it == bucket.end()) {
      return;
   }
   for (const Entry* entry : it->second) {
      // The limit is exclusive: an element whose own key is the limit is left out, like the end of
      // a range. Matches are appended in bucket order, and calls for several ids can append one
      // entry twice.
      if (entry->order < limit) {
         out.push_back(entry);
      }
   }
}

void QorIndexedRecList::HostParentsByWalk(const_iterator end, QorId hostId, bool checkPower,
                                          QorRecommendation::PrereqSet& parents) const
{
   // Also stops at the list's real end, so the walk stays within the list.
   for (auto it = _list.begin(); it != end && it != _list.end(); ++it) {
      if ((*it)->MatchId(QOR_ACTION_ZABRIX_SRC_ID, hostId) ||
          (checkPower && (*it)->MatchId(QOR_ACTION_POWER_HOST_ID, hostId))) {
         parents.insert(*it);
      }
   }
}

void QorIndexedRecList::FindHostParents(const_iterator end, QorId hostId, bool checkPower,
                                        QorRecommendation::PrereqSet& parents) const
{
   if (!_indexed) {
      HostParentsByWalk(end, hostId, checkPower, parents);
      return;
   }
   if constexpr (QOR_CHECKING_BUILD) {
      if (CheckNow()) {
         // The walk starts from a copy taken before the index adds anything, so both results grow
         // from the same set. The caller receives the one from the index.
         QorRecommendation::PrereqSet walked = parents;
         HostParentsByWalk(end, hostId, checkPower, walked);
         HostParentsByIndex(end, hostId, checkPower, parents);
         QorCheckShortcutEach("recommendation index: parents of a host", IdsOf(parents.begin(), parents.end()),
                              IdsOf(walked.begin(), walked.end()));
         return;
      }
   }
   HostParentsByIndex(end, hostId, checkPower, parents);
}

void QorIndexedRecList::HostParentsByIndex(const_iterator end, QorId hostId, bool checkPower,
                                           QorRecommendation::PrereqSet& parents) const
{
   // The end has no entry and so no order key; the largest value then lets every filed entry
   // through.
   const uint64_t limit = end == _list.end() ? std::numeric_limits<uint64_t>::max() : OrderAt(end);
   std::vector<const Entry*> found;
   Collect(_bySrcHost, hostId, limit, found);
   if (checkPower) {
      Collect(_byPowerHost, hostId, limit, found);
   }
   // The set keeps the first of two recommendations with one id, as a walk
   // of the list would: by id, and among equal ids in list order, so that
   // each goes in at the set's end.
   std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
      return a->rec->_id != b->rec->_id ? a->rec->_id < b->rec->_id : a->order < b->order;
   });
   // A recommendation that both migrates a VM off the host and powers it is collected from two
   // buckets. Sorting puts the two equal pointers side by side, and the second is skipped.
   const Entry* previous = nullptr;
   for (const Entry* entry : found) {
      if (entry != previous) {
         parents.insert(parents.end(), *entry->position);
         previous = entry;
      }
   }
}

// Stops at the first match and needs no sorting, which makes the yes-or-no question cheaper than
// collecting the parents.
bool QorIndexedRecList::AnyBelow(const Bucket& bucket, QorId id, uint64_t limit)
{
   const auto it = bucket.find(id);
   return it != bucket.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [limit](const Entry* entry) { return entry->order < limit; });
}

bool QorIndexedRecList::HasHostParent(const_iterator end, QorId hostId, bool checkPower) const
{
   if (!_indexed) {
      return HasHostParentByWalk(end, hostId, checkPower);
   }
   const uint64_t limit = end == _list.end() ? std::numeric_limits<uint64_t>::max() : OrderAt(end);
   const bool found = AnyBelow(_bySrcHost, hostId, limit) || (checkPower && AnyBelow(_byPowerHost, hostId, limit));
   if constexpr (QOR_CHECKING_BUILD) {
      if (CheckNow()) {
         QorCheckShortcut("recommendation index: whether a host has a parent", found,
                          HasHostParentByWalk(end, hostId, checkPower));
      }
   }
   return found;
}

bool QorIndexedRecList::HasHostParentByWalk(const_iterator end, QorId hostId, bool checkPower) const
{
   for (auto it = _list.begin(); it != end && it != _list.end(); ++it) {
      if ((*it)->MatchId(QOR_ACTION_ZABRIX_SRC_ID, hostId) ||
          (checkPower && (*it)->MatchId(QOR_ACTION_POWER_HOST_ID, hostId))) {
         return true;
      }
   }
   return false;
}

// The list is the outer loop, so results come in list order and a recommendation moving several of
// the VMs appears once.
void QorIndexedRecList::VmMovesByWalk(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const
{
   for (auto it = _list.begin(); it != _list.end(); ++it) {
      const QorRecommendation& rec = **it;
      if (std::any_of(vmIds.begin(), vmIds.end(),
                      [&rec](QorId id) { return rec.MatchId(QOR_ACTION_ZABRIX_VM_ID, id); })) {
         found.push_back(it);
      }
   }
}

void QorIndexedRecList::FindVmMoves(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const
{
   if (!_indexed) {
      VmMovesByWalk(vmIds, found);
      return;
   }
   // The caller's vector may already hold positions; the check below compares just those this call
   // appended.
   const size_t before = found.size();
   VmMovesByIndex(vmIds, found);
   if constexpr (QOR_CHECKING_BUILD) {
      if (CheckNow()) {
         std::vector<const_iterator> walked;
         VmMovesByWalk(vmIds, walked);
         std::vector<QorId> indexed;
         for (size_t i = before; i < found.size(); ++i) {
            indexed.push_back((*found[i])->GetId());
         }
         std::vector<QorId> walkedIds;
         for (const const_iterator& it : walked) {
            walkedIds.push_back((*it)->GetId());
         }
         QorCheckShortcutEach("recommendation index: moves of the VMs", indexed, walkedIds);
      }
   }
}

void QorIndexedRecList::VmMovesByIndex(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const
{
   std::vector<const Entry*> matches;
   for (const QorId id : vmIds) {
      Collect(_byVm, id, std::numeric_limits<uint64_t>::max(), matches);
   }
   // Order keys are unique within the list, so sorting gives list order and brings repeats
   // together for unique. A recommendation moving VMs 4 and 9 is collected twice when both are
   // asked for, and reported once.
   std::sort(matches.begin(), matches.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
   matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
   for (const Entry* entry : matches) {
      found.push_back(entry->position);
   }
}

QorIndexedRecList::iterator QorIndexedRecList::Find(const QorRecommendation* rec)
{
   if (!_indexed) {
      return std::find_if(_list.begin(), _list.end(),
                          [rec](const Ref<QorRecommendation>& entry) { return entry.GetPtr() == rec; });
   }
   const auto it = _entries.find(rec);
   const iterator position = it == _entries.end() ? _list.end() : it->second.position;
   if constexpr (QOR_CHECKING_BUILD) {
      if (CheckNow()) {
         const iterator walked = std::find_if(
            _list.begin(), _list.end(), [rec](const Ref<QorRecommendation>& entry) { return entry.GetPtr() == rec; });
         QorCheckShortcut("recommendation index: place of a recommendation", PlaceText(position), PlaceText(walked));
      }
   }
   return position;
}

QorIndexedRecList::const_iterator QorIndexedRecList::FindById(QorId id) const
{
   if (!_indexed) {
      return std::find_if(_list.begin(), _list.end(),
                          [id](const Ref<QorRecommendation>& rec) { return rec->GetId() == id; });
   }
   std::vector<const Entry*> matches;
   Collect(_byId, id, std::numeric_limits<uint64_t>::max(), matches);
   const_iterator position = _list.end();
   if (!matches.empty()) {
      // Several recommendations may share an id, and the bucket is unordered, so the smallest
      // order key picks the one a walk would meet first.
      position = (*std::min_element(matches.begin(), matches.end(),
                                    [](const Entry* a, const Entry* b) { return a->order < b->order; }))
                    ->position;
   }
   if constexpr (QOR_CHECKING_BUILD) {
      if (CheckNow()) {
         const const_iterator walked = std::find_if(
            _list.begin(), _list.end(), [id](const Ref<QorRecommendation>& rec) { return rec->GetId() == id; });
         QorCheckShortcut("recommendation index: recommendation of an id", PlaceText(position), PlaceText(walked));
      }
   }
   return position;
}

// ------------------------------------------------------ the checking build

namespace {

// Which look-ups of this thread the checking build checks (a walk costs the
// whole list): threads of the best-move search look up at once.
thread_local QorCheckSample tRecListLookupsChecked;

} // namespace

// Each call advances the sample, which belongs to the thread and is shared by the lists it
// searches, so a look-up should ask once.
bool QorIndexedRecList::CheckNow() const
{
   return tRecListLookupsChecked.Next(_list.size());
}

// The place is given along with the id so that two recommendations with one id still compare as
// different. The third element with id 12 reads "recommendation 12 at 2".
std::string QorIndexedRecList::PlaceText(const_iterator position) const
{
   if (position == _list.end()) {
      return "none";
   }
   return "recommendation " + std::to_string((*position)->GetId()) + " at " +
          std::to_string(std::distance(_list.begin(), position));
}

std::vector<QorId> QorIndexedRecList::IdsOf(QorRecommendation::PrereqSet::const_iterator first,
                                            QorRecommendation::PrereqSet::const_iterator last)
{
   std::vector<QorId> ids;
   for (; first != last; ++first) {
      ids.push_back((*first)->GetId());
   }
   return ids;
}
