// The algorithm object's list of recommendations, with an index of what the
// engine looks up in it for every candidate move: which recommendations
// migrate a VM off a host, power a host on or off, migrate a given VM, or
// carry a given id. Look-ups visit only the recommendations they can find
// and answer in list order, as a walk of the list would.
#pragma once

#include "wyx/algo/qorRecommendation.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A list of recommendations kept in step with its index. Elements are added
// and removed through this class; a recommendation of the list reports the
// edits of its actions (QorRecommendation::ActionsChanged). A list that
// holds one recommendation twice, or an action of a class the index does
// not know, is searched by walking it instead, until it is emptied.
class QorIndexedRecList {
public:
   typedef QorRecList::iterator iterator;
   typedef QorRecList::const_iterator const_iterator;
   typedef QorRecList::value_type value_type;
   typedef QorRecList::size_type size_type;

   QorIndexedRecList() = default;
   // The same recommendations (not copies), indexed anew.
   QorIndexedRecList(const QorIndexedRecList& other);
   QorIndexedRecList& operator=(const QorIndexedRecList& other);
   QorIndexedRecList& operator=(const QorRecList& recs);
   ~QorIndexedRecList();

   const QorRecList& List() const { return _list; }
   operator const QorRecList&() const { return _list; }

   iterator begin() { return _list.begin(); }
   iterator end() { return _list.end(); }
   const_iterator begin() const { return _list.begin(); }
   const_iterator end() const { return _list.end(); }
   size_type size() const { return _list.size(); }
   bool empty() const { return _list.empty(); }
   const value_type& front() const { return _list.front(); }
   const value_type& back() const { return _list.back(); }

   void push_back(const value_type& rec);
   iterator insert(const_iterator position, const value_type& rec);
   template <class Iter>
   void insert(const_iterator position, Iter first, Iter last)
   {
      for (; first != last; ++first) {
         insert(position, *first);
      }
   }
   iterator erase(const_iterator position);
   // Erases [first, last); an empty range turns `first` into an iterator.
   iterator erase(const_iterator first, const_iterator last);
   void pop_back() { erase(std::prev(_list.end())); }
   void clear();

   // ---------------------------------------------------------- look-ups

   // Adds to `parents`, in list order, every recommendation before `end`
   // with an action that migrates a VM off the host (MatchId
   // QOR_ACTION_ZABRIX_SRC_ID) or, with checkPower, powers it
   // (QOR_ACTION_POWER_HOST_ID).
   void FindHostParents(const_iterator end, QorId hostId, bool checkPower,
                        QorRecommendation::PrereqSet& parents) const;
   // Whether FindHostParents would add anything.
   bool HasHostParent(const_iterator end, QorId hostId, bool checkPower) const;
   // Appends, in list order, the position of every recommendation with an
   // action that migrates one of the VMs (MatchId QOR_ACTION_ZABRIX_VM_ID).
   void FindVmMoves(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const;
   // The first position holding this very recommendation, or end().
   iterator Find(const QorRecommendation* rec);
   // The first recommendation with that id, or end().
   const_iterator FindById(QorId id) const;

   // Files the recommendation again under what its actions now match.
   void Reindex(const QorRecommendation* rec);

private:
   // Where one recommendation stands and what it is filed under.
   struct Entry {
      const QorRecommendation* rec = nullptr;
      iterator position;
      uint64_t order = 0; // increases along the list
      QorId id = QOR_INVALID_ID;
      std::vector<QorId> srcHosts;
      std::vector<QorId> powerHosts;
      std::vector<QorId> vms;
   };
   typedef std::unordered_map<QorId, std::vector<Entry*>> Bucket; // lookup only, never walked

   // Gap between neighbours' order keys after an append or renumbering.
   static constexpr uint64_t kOrderGap = uint64_t(1) << 20;

   void Add(iterator position);
   void Remove(const QorRecommendation* rec);
   // What the recommendation's actions match, false for an action class
   // the index does not know.
   static bool Keys(const QorRecommendation& rec, Entry& entry);
   void File(Entry& entry);
   void Unfile(Entry& entry);
   uint64_t OrderAt(const_iterator position) const;
   void Renumber();
   // Stops indexing: the look-ups walk the list until it is emptied.
   void DropIndex();
   // The look-ups from the index and by a walk of the list (the long way,
   // which the checking build compares with the index for a sample of the
   // look-ups, QorCheckSample over the list's length).
   void HostParentsByIndex(const_iterator end, QorId hostId, bool checkPower,
                           QorRecommendation::PrereqSet& parents) const;
   void HostParentsByWalk(const_iterator end, QorId hostId, bool checkPower,
                          QorRecommendation::PrereqSet& parents) const;
   bool HasHostParentByWalk(const_iterator end, QorId hostId, bool checkPower) const;
   void VmMovesByIndex(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const;
   void VmMovesByWalk(const std::vector<QorId>& vmIds, std::vector<const_iterator>& found) const;
   bool CheckNow() const;
   std::string PlaceText(const_iterator position) const;
   static std::vector<QorId> IdsOf(QorRecommendation::PrereqSet::const_iterator first,
                                   QorRecommendation::PrereqSet::const_iterator last);
   // Appends the entries filed in the bucket under `id` whose order is below
   // `limit`.
   static void Collect(const Bucket& bucket, QorId id, uint64_t limit, std::vector<const Entry*>& out);
   // Whether the bucket files an entry under `id` whose order is below
   // `limit`.
   static bool AnyBelow(const Bucket& bucket, QorId id, uint64_t limit);

   QorRecList _list;
   bool _indexed = true;
   std::unordered_map<const QorRecommendation*, Entry> _entries; // lookup only, never walked
   Bucket _bySrcHost;
   Bucket _byPowerHost;
   Bucket _byVm;
   Bucket _byId;
};
