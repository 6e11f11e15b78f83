// A set of host ids (compatibility sets, preferred hosts, fault-tolerance
// islands, quarantine and maintenance sets, hosts of capacity rules), with
// the set algebra the engine needs and its dump record.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include <cstdio>
#include <set>

class QorHostSet {
public:
   typedef std::set<QorId> IdSet;
   typedef IdSet::const_iterator const_iterator;

   bool HasHostId(QorId id) const { return _hostSet.count(id) != 0; }
   void AddHostId(QorId id) { _hostSet.insert(id); }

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
      for (auto it = _hostSet.begin(); it != _hostSet.end();) {
         if (idMap.find(*it) == idMap.end()) {
            it = _hostSet.erase(it);
         } else {
            ++it;
         }
      }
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

   IdSet _hostSet; // ascending
};
