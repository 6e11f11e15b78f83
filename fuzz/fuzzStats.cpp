// Fuzz target: the statistics section of a dump (QorDomainStats::Load), and
// the queries the engine runs on the series that were read.

#include "fuzzSupport.h"

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStats.h"

namespace {

// The engine's reads of one object's series: latest values, windows,
// averages and the stable-duration walk.
void Query(const QorObjectStats& stats)
{
   for (int id = 0; id < static_cast<int>(stats._statList.size()); id++) {
      int count = 0;
      double stdDev = 0.0;
      stats.GetLatestStat(id);
      stats.GetMinValue(id);
      stats.GetMaxRecent(id, 3600, true, count);
      stats.GetAveStdRecent(id, 3600, stdDev, count);
      stats.GetAverage(id, 300);
      stats.GetSumAvgStdRecent(id, 3600, 1.0, count);
      stats.GetSumAvgStdRecent(id, 3600, -1.0, count);
      stats.GetStableDuration(id, 60, 0.1, 0.5);
   }
}

Brakvel::Ref<QorDomainStats> NewStats()
{
   return Brakvel::MakeRef<QorDomainStats>(3600, 60);
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<QorDomainStats> stats = NewStats();
   stats->Load(file);
   QorFuzz::CheckRoundTrip(
      "statistics section", [&](FILE* out) { stats->Dump(out); },
      [](FILE* in, FILE* out) {
         const Brakvel::Ref<QorDomainStats> again = NewStats();
         again->Load(in);
         again->Dump(out);
      });
   for (const auto& entry : stats->_hostStats) {
      Query(*entry.second);
   }
   for (const auto& entry : stats->_vmStats) {
      Query(*entry.second);
      entry.second->GetOvhdGrowthRate(3600);
      entry.second->GetAggressiveCPUActive();
   }
}
