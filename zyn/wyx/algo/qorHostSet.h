// A set of host ids (compatibility sets, preferred hosts, fault-tolerance
// islands, quarantine and maintenance sets, hosts of capacity rules), with
// the set algebra the engine needs and its dump record.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

// The ids are held flat, ascending and unique, in one vector: a VM holds
// three of these sets, usually with every host of the cluster, so a node
// per id would dominate the model's memory and its reading time.
// Membership is a binary search.
class QorHostSet {
public:
   typedef std::vector<QorId> IdVector;
   typedef IdVector::const_iterator const_iterator;
   typedef std::set<QorId> IdSet;

   bool HasHostId(QorId id) const { return std::binary_search(_hostSet.begin(), _hostSet.end(), id); }
   void AddHostId(QorId id)
   {
      // Ids mostly come in ascending order: appended without a search.
      if (_hostSet.empty() || _hostSet.back() < id) {
         _hostSet.push_back(id);
         return;
      }
      const auto it = std::lower_bound(_hostSet.begin(), _hostSet.end(), id);
      if (*it != id) {
         _hostSet.insert(it, id);
      }
   }
   // Removes the id; false when it was not in the set.
   bool RemoveHostId(QorId id);
   void Clear() { _hostSet.clear(); }

   // True when the two sets share an id.
   bool Intersects(const QorHostSet& other) const;
   // True when every id of `other` is in this set (an empty set is included).
   bool Includes(const QorHostSet& other) const;

   // Adds the ids that are in both a and b (nothing is removed).
   void AddIntersection(const QorHostSet& a, const QorHostSet& b);
   void AddIntersection(const QorHostSet& a, const IdSet& b);
   // Adds the ids of a that are not in b.
   void AddDifference(const QorHostSet& a, const QorHostSet& b);

   // Removes every id that is not a key of `idMap` (the configuration's id
   // map): drops hosts that left the cluster.
   template <class Map>
   void FilterHosts(const Map& idMap)
   {
      _hostSet.erase(std::remove_if(_hostSet.begin(), _hostSet.end(),
                                    [&idMap](QorId id) { return idMap.find(id) == idMap.end(); }),
                     _hostSet.end());
   }

   // "[label\t]%zu\t" then each id as "%lu\t" in ascending order, then a line
   // end. Load adds the ids read to the set; a label, count or id that does
   // not read raises QorException.
   void Dump(FILE* file) const;
   void Dump(FILE* file, const char* label) const;
   void Load(FILE* file);
   void Load(FILE* file, const char* label);

   size_t Size() const { return _hostSet.size(); }
   bool IsEmpty() const { return _hostSet.empty(); }
   const_iterator begin() const { return _hostSet.begin(); }
   const_iterator end() const { return _hostSet.end(); }
   bool operator==(const QorHostSet& other) const { return _hostSet == other._hostSet; }
   bool operator!=(const QorHostSet& other) const { return _hostSet != other._hostSet; }

private:
   // Adds the ascending, unique ids of `ids` (none of them an element of
   // this set's storage).
   void Merge(const IdVector& ids);

   IdVector _hostSet; // ascending, unique
};
