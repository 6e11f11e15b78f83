// The divide's memory of its chunk loops: a module keeps the results of its
// longest recent loops, keyed by everything such a loop reads, so that a
// call that divides the very same amounts among the very same records (the
// next placement before the statistics change, a retry over rule steps)
// copies the entitlements out instead of serving them again chunk by chunk.
#pragma once

#include "wyx/algo/engine/qorEntitlements.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

class QorDivideMemo {
public:
   // At most this many results, and no more than this many words of keys
   // and results together: the oldest unused ones are forgotten first.
   static constexpr size_t kMaxEntries = 256;
   static constexpr size_t kMaxWords = size_t{4} << 20;

   // Whether a loop over these children is long enough to be remembered:
   // at least eight full chunks per child.
   static bool IsWorthRemembering(size_t children, int64_t remaining);

   // The key of the loop: the kind, the smallest chunk, the amount and,
   // per child in order, its maximum, entitlement and shares, and for a
   // taxed kind the bits of its active amount and idle cost.
   static std::vector<uint32_t> MakeKey(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind,
                                        int minChunk, int64_t remaining);

   // With a result for the key, sets the children's entitlements to it and
   // answers true.
   bool Recall(const std::vector<uint32_t>& key, const std::vector<QorEntitled*>& children);
   // Keeps the children's entitlements as the result for the key.
   void Remember(std::vector<uint32_t> key, const std::vector<QorEntitled*>& children);

   size_t Size() const;

private:
   struct Entry {
      std::vector<uint32_t> key;
      std::vector<int> entitled;
      uint64_t hash;
   };
   static uint64_t Hash(const std::vector<uint32_t>& key);
   void Forget(std::list<Entry>::iterator it);

   mutable std::mutex _lock;
   std::list<Entry> _entries; // the most recently used first
   std::unordered_map<uint64_t, std::list<Entry>::iterator> _byHash;
   size_t _words = 0;
};
