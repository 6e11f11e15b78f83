// The load-balancing histogram's counts of one thread's part of the
// best-move search, kept aside and added to the histogram when that part
// ends.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// While a thread searches for the best move, its counts are kept aside and
// added to the histogram when its part of the search ends: one locked update
// per key and work item instead of one per refused candidate, which the
// search's threads would otherwise contend for.
class QorLBFaultsBatch {
public:
   explicit QorLBFaultsBatch(const QorRebalanceAlgorithm& algo) : _algo(algo), _outer(_current)
   {
      _current = this;
   }
   // Adds the counts kept to the histogram.
   ~QorLBFaultsBatch();
   QorLBFaultsBatch(const QorLBFaultsBatch&) = delete;
   QorLBFaultsBatch& operator=(const QorLBFaultsBatch&) = delete;

   // The batch of the calling thread for that algorithm object, if any.
   static QorLBFaultsBatch* For(const QorRebalanceAlgorithm& algo)
   {
      return _current != nullptr && &_current->_algo == &algo ? _current : nullptr;
   }
   void Add(const std::string& key) { ++_counts[key]; }
   // A key whose text lives as long as the program (a literal or a fault
   // type's name): counted by its address, so that a refused candidate
   // makes no string. A work item meets only a handful of keys.
   void Add(const char* key, int count = 1)
   {
      for (auto& entry : _named) {
         if (entry.first == key) {
            entry.second += count;
            return;
         }
      }
      _named.emplace_back(key, count);
   }

private:
   const QorRebalanceAlgorithm& _algo;
   QorLBFaultsBatch* const _outer;
   std::map<std::string, int> _counts;
   std::vector<std::pair<const char*, int>> _named;
   static thread_local QorLBFaultsBatch* _current;
};
