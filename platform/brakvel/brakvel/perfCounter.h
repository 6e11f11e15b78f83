// Performance counters: named 64-bit samples summed per key in an
// accumulator map. A statistics builder keeps a stack of named scopes and
// files each sample under "scope/.../name".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Brakvel {
namespace PerfCounter {

// The samples added under one key.
struct Accumulator {
   int64_t sum = 0;
   int64_t count = 0;
};

// Sums of samples by key; safe to use from many threads.
class AccumulatorMap {
public:
   void Add(const std::string& key, int64_t value);
   // The accumulator of the key (zero sum and count when it has none).
   Accumulator Get(const std::string& key) const;
   // Every key with its accumulator, ordered by key.
   std::map<std::string, Accumulator> GetAll() const;
   void Clear();

private:
   mutable std::mutex _mutex;
   std::map<std::string, Accumulator> _accumulators;
};

// The process-wide map that statistics are published to.
AccumulatorMap* GetPublishedAccumulatorMap();

// Builds sample keys from a stack of scopes. One builder belongs to one
// thread at a time.
class LwStatsBuilder {
public:
   explicit LwStatsBuilder(AccumulatorMap* map) : _map(map) {}
   LwStatsBuilder(const LwStatsBuilder&) = delete;
   LwStatsBuilder& operator=(const LwStatsBuilder&) = delete;

   void EnterScope(const std::string& name);
   // A scope with one attribute: its key segment is "name[key=value]".
   void EnterScope(const std::string& name, const std::string& key, const std::string& value);
   // Leaves the innermost scope (nothing when none is open).
   void LeaveScope();
   // Adds the value to the map under the current scope path and the name.
   void AddSample(const std::string& name, int64_t value);
   // The key a sample of that name gets in the current scope.
   std::string GetKey(const std::string& name) const;
   AccumulatorMap* GetMap() const { return _map; }

   // The calling thread's builder on the published map.
   static LwStatsBuilder* GetThreadBuilder();

private:
   AccumulatorMap* _map;
   std::string _path;                 // "a/b/" for scopes a and b; "" for none
   std::vector<size_t> _scopeStarts;  // where each open scope's segment begins in _path
};

// Enters a scope for the life of the object.
class StatsScope {
public:
   StatsScope(LwStatsBuilder* builder, const std::string& name) : _builder(builder)
   {
      _builder->EnterScope(name);
   }
   StatsScope(LwStatsBuilder* builder, const std::string& name, const std::string& key,
              const std::string& value)
      : _builder(builder)
   {
      _builder->EnterScope(name, key, value);
   }
   ~StatsScope() { _builder->LeaveScope(); }
   StatsScope(const StatsScope&) = delete;
   StatsScope& operator=(const StatsScope&) = delete;

private:
   LwStatsBuilder* _builder;
};

} // namespace PerfCounter
} // namespace Brakvel
