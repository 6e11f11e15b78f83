// Performance counters: accumulator maps and per-thread statistics builders.

#include "brakvel/perfCounter.h"

namespace Brakvel {
namespace PerfCounter {

// Adds up samples under text keys: a thread's builder puts its current scope path before the
// sample name and passes the result to one process-wide map. The map locks its mutex in each
// method, while the thread-local builder's path needs no lock. An EnterScope without its
// LeaveScope leaves later samples under the wrong key.
void AccumulatorMap::Add(const std::string& key, int64_t value)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // The first sample of a key creates its entry here, whereas Get leaves an unknown key out of
   // the map.
   Accumulator& acc = _accumulators[key];
   acc.sum += value;
   ++acc.count;
}

Accumulator AccumulatorMap::Get(const std::string& key) const
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _accumulators.find(key);
   return it != _accumulators.end() ? it->second : Accumulator();
}

std::map<std::string, Accumulator> AccumulatorMap::GetAll() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _accumulators;
}

void AccumulatorMap::Clear()
{
   std::lock_guard<std::mutex> lock(_mutex);
   _accumulators.clear();
}

AccumulatorMap* GetPublishedAccumulatorMap()
{
   // Never destroyed: pool threads may publish while the process ends.
   static AccumulatorMap* map = new AccumulatorMap();
   return map;
}

void LwStatsBuilder::EnterScope(const std::string& name)
{
   _scopeStarts.push_back(_path.size());
   _path += name;
   _path += '/';
}

void LwStatsBuilder::EnterScope(const std::string& name, const std::string& key, const std::string& value)
{
   _scopeStarts.push_back(_path.size());
   _path += name;
   _path += '[';
   _path += key;
   _path += '=';
   _path += value;
   _path += "]/";
}

void LwStatsBuilder::LeaveScope()
{
   if (!_scopeStarts.empty()) {
      // With the path at "a/", entering "b" with key "k" and value "v" records 2 and gives
      // "a/b[k=v]/"; cutting back to 2 restores "a/".
      _path.resize(_scopeStarts.back());
      _scopeStarts.pop_back();
   }
}

std::string LwStatsBuilder::GetKey(const std::string& name) const
{
   return _path + name;
}

void LwStatsBuilder::AddSample(const std::string& name, int64_t value)
{
   _map->Add(GetKey(name), value);
}

LwStatsBuilder* LwStatsBuilder::GetThreadBuilder()
{
   thread_local LwStatsBuilder builder(GetPublishedAccumulatorMap());
   return &builder;
}

} // namespace PerfCounter
} // namespace Brakvel
