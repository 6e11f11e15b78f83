// Fuzz target: a sample series with its ring (RecentStatsCache::Load), and
// the queries and edits the engine runs on a series that was read.

#include "fuzzSupport.h"

#include "wyx/algo/qorSampleBuffer.h"
#include "wyx/algo/zynQorUtil.h"

#include <list>

namespace {

Brakvel::Ref<RecentStatsCache> ReadSeries(FILE* file)
{
   // The reader takes every member from the record; these are overwritten.
   const Brakvel::Ref<RecentStatsCache> series =
      Brakvel::MakeRef<RecentStatsCache>(1, 3600, QOR_STAT_TYPE_FLOAT, false);
   series->Load(file);
   return series;
}

} // namespace

void QorFuzzOneInput(FILE* file)
{
   const Brakvel::Ref<RecentStatsCache> series = ReadSeries(file);
   QorFuzz::CheckRoundTrip(
      "sample series", [&](FILE* out) { series->Dump(out); },
      [](FILE* in, FILE* out) { ReadSeries(in)->Dump(out); });

   DataSummary summary;
   series->GetSummaryMeasures(3600, true, summary);
   series->GetSummaryMeasures(600, false, summary);
   QorTime earliest = 0;
   QorTime latest = 0;
   std::list<QorTime> durations;
   series->GetStableDurations(QOR_STAT_SAMPLE_INTERVAL, 0.1, earliest, latest, durations);
   const CircularBuffer& vals = series->GetVals();
   vals.GetMaxInTimeRange(0, vals.GetLatestTimeStamp());
   series->Coalesce();
   series->Prune(series->GetVals().GetLatestTimeStamp(), false);
   series->Prune(series->GetVals().GetLatestTimeStamp(), true);
}
