// Statistics of one VM or host: series sizes by statistic kind, pushing and
// updating samples, pruning and coalescing, the window queries of the engine
// and the dump records.
#include "wyx/algo/qorStats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "brakvel/log.h"
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/zynQorUtil.h"

// Keeps the sample series of a VM or host and turns them into the figures the engine asks for.
// Samples enter through PushNewStat and UpdateLatestStat and land in _statList; the window queries
// have a series summarise its newest seconds into a DataSummary and derive their result from that.
// A VM splits its ids between two stores: series in _statList, and single values in
// _NonBufferedStats from id 11 up. This table is indexed by statistic id, so its order must follow
// QorStatName. Dump and Load must agree field by field, base record first.
const QorStatKind::Kind qorVmStatTypes[QOR_VM_NUM_STATS] = {
   QorStatKind::HIST_DEFAULT,   // QOR_VM_CPU_ACT_AVG_ONE_MIN
   QorStatKind::HIST_DEFAULT,   // QOR_VM_CPU_ACT_AVG_FIVE_MIN
   QorStatKind::HIST_PWYX,      // QOR_VM_CPU_PREDICTED
   QorStatKind::HIST_PWYX,      // QOR_VM_MEM_PREDICTED
   QorStatKind::HIST_DEFAULT,   // QOR_VM_MEM_ACTIVE
   QorStatKind::HIST_DEFAULT,   // QOR_VM_MEM_ACTIVE_WRITE
   QorStatKind::HIST_FIVE_MINS, // QOR_VM_NET_TX_AVG
   QorStatKind::HIST_FIVE_MINS, // QOR_VM_NET_RX_AVG
   QorStatKind::HIST_FIVE_MINS, // QOR_VM_EXT_NET_TX_AVG
   QorStatKind::HIST_FIVE_MINS, // QOR_VM_EXT_NET_RX_AVG
   QorStatKind::OPTVM_HIST,     // QOR_VM_MEM_OVERHEAD_GROWTH_RATE
   QorStatKind::LATEST,         // QOR_VM_STAT_SAMPLE_COUNT
   QorStatKind::LATEST,         // QOR_VM_CPU_RUN_AVG_ONE_MIN
   QorStatKind::LATEST,         // QOR_VM_CPU_MAX_LIMITED_ONE_MIN
   QorStatKind::LATEST,         // QOR_VM_CPU_ACT_PEAK_FIVE_MIN
   QorStatKind::LATEST,         // QOR_VM_CPU_RUN_AVG_FIVE_MIN
   QorStatKind::LATEST,         // QOR_VM_CPU_MAX_LIMITED_FIVE_MIN
   QorStatKind::LATEST,         // QOR_VM_MEM_SHARED_ZERO
   QorStatKind::LATEST,         // QOR_VM_MEM_SHARED
   QorStatKind::LATEST,         // QOR_VM_MEM_GRANTED
   QorStatKind::LATEST,         // QOR_VM_MEM_OVERHEAD
   QorStatKind::LATEST,         // QOR_VM_MEM_BALLOON
   QorStatKind::LATEST,         // QOR_VM_MEM_SWAP_PLUS_ZIPPED
};

// ---------------------------------------------------------------------------
// QorObjectStats

QorObjectStats::QorObjectStats(QorId id, int numSeries, bool isVm, int timeoutSec, int maxHistSize)
   : _id(id), _size(numSeries), _timeoutSec(timeoutSec)
{
   // A negative count is raised to 0 first, because as a size_t it would become a huge
   // reservation; the loop below then adds nothing.
   _statList.reserve(static_cast<size_t>(std::max(numSeries, 0)));
   for (int i = 0; i < numSeries; ++i) {
      int size = 1;
      bool preallocate = true;
      if (isVm) {
         // Ids past the end of the table count as HIST_DEFAULT, so a VM may be built with more
         // series than there are table entries.
         const QorStatKind::Kind kind = i < QOR_VM_NUM_STATS ? qorVmStatTypes[i] : QorStatKind::HIST_DEFAULT;
         // Tested before the kind, since HIST_PWYX has no branch of its own and would otherwise
         // end up with maxHistSize samples.
         if (i == QOR_VM_CPU_PREDICTED || i == QOR_VM_MEM_PREDICTED) {
            size = NUMBER_OF_PROACTIVE_WYX_STAT_SAMPLES;
            preallocate = false;
         } else if (kind == QorStatKind::LATEST) {
            size = 1;
         } else if (kind == QorStatKind::HIST_FIVE_MINS) {
            size = 5;
         } else {
            // Reached by HIST_DEFAULT and OPTVM_HIST.
            size = maxHistSize;
         }
      }
      _statList.push_back(Brakvel::MakeRef<RecentStatsCache>(size, timeoutSec, QOR_STAT_TYPE_FLOAT, preallocate));
   }
}

void QorObjectStats::PushNewStat(int id, const QorStat& stat, bool fake)
{
   RecentStatsCache& series = *_statList[static_cast<size_t>(id)];
   // The predicted-demand series are forecasts, not a sampled history: no gap fill.
   if (id != QOR_VM_CPU_PREDICTED && id != QOR_VM_MEM_PREDICTED) {
      series.AddNewStatFillingGap(stat);
   } else {
      series.AddNewStat(stat);
   }
   if (fake) {
      // Marked only once the sample is in the series, under the sample's own time stamp.
      series.SetFakeStatTime(stat._timeStamp);
   }
}

void QorObjectStats::UpdateLatestStat(int id, float value, bool fake)
{
   RecentStatsCache& series = *_statList[static_cast<size_t>(id)];
   // With no sample there is neither a value to replace nor a time stamp to mark as fake.
   if (series.GetCount() == 0) {
      return;
   }
   // The 0 is only a filler for the time. That is why the fake mark below takes its time from the
   // series and not from this temporary.
   series.GetVals().UpdateLatestStatVal(QorStat(0, value));
   if (fake) {
      series.SetFakeStatTime(series.GetVals().GetLatestTimeStamp());
   }
}

float QorObjectStats::GetLatestStat(int id) const
{
   return Series(id).GetVals().GetLatest()._val;
}

bool QorObjectStats::Prune(QorTime now, bool pruneAll)
{
   bool allEmpty = true;
   for (const auto& series : _statList) {
      // Pruning is a statement of its own, outside the && below, so a series that still holds
      // samples does not keep the later ones from being pruned. An object without series answers
      // true.
      series->Prune(now, pruneAll);
      allEmpty = allEmpty && series->GetCount() == 0;
   }
   return allEmpty;
}

void QorObjectStats::Coalesce()
{
   for (const auto& series : _statList) {
      series->Coalesce();
   }
}

double QorObjectStats::GetMinRecent(int id, int seconds) const
{
   DataSummary summary;
   Series(id).GetSummaryMeasures(seconds, false, summary);
   // An empty window has no minimum to report. The caller cannot tell this 0 from a real minimum
   // of 0, as no count is handed back here.
   return summary._num > 0 ? summary._min : 0.0;
}

double QorObjectStats::GetMaxRecent(int id, int seconds, bool omitFake, int& count) const
{
   DataSummary summary;
   Series(id).GetSummaryMeasures(seconds, omitFake, summary);
   count = summary._num;
   return summary._num > 0 ? summary._max : 0.0;
}

double QorObjectStats::GetAveStdRecent(int id, int seconds, double& stdDev, int& count) const
{
   DataSummary summary;
   Series(id).GetSummaryMeasures(seconds, true, summary);
   // Set before the early return, so the count is valid on both paths and lets callers tell an
   // average of 0 from an empty window.
   count = summary._num;
   if (summary._num <= 0) {
      stdDev = 0.0;
      return 0.0;
   }
   stdDev = std::sqrt(summary.GetVar());
   return summary._sum / summary._num;
}

double QorObjectStats::GetAverage(int id, int seconds) const
{
   double stdDev = 0.0;
   int count = 0;
   const double average = GetAveStdRecent(id, seconds, stdDev, count);
   // The fallback ignores the window: it may be older than `seconds`, or a fake sample that the
   // average left out.
   return count > 0 ? average : GetLatestStat(id);
}

double QorObjectStats::GetSumAvgStdRecent(int id, int seconds, double k, int& count) const
{
   // One pass gives the average, the deviation and the bounds, all without fake samples.
   DataSummary summary;
   Series(id).GetSummaryMeasures(seconds, true, summary);
   count = summary._num;
   if (summary._num <= 0) {
      return 0.0;
   }
   const double average = summary._sum / summary._num;
   if (k == 0.0) {
      return average;
   }
   // For samples 10, 20 and 30 the average is 20 and the deviation about 8.16. With k = 2 the sum
   // is about 36.3 and is capped to 30; with k = -2 it is about 3.7 and is raised to 10. The
   // result therefore stays within what was really observed.
   double v = average + k * std::sqrt(summary.GetVar());
   if (k > 0.0) {
      v = std::min(v, summary._max);
   } else {
      v = std::max(v, summary._min);
   }
   return v;
}

double QorObjectStats::GetHistoryStatValue(int seconds, double k, double current, int id) const
{
   int count = 0;
   const double v = GetSumAvgStdRecent(id, seconds, k, count);
   // Decided by the count and not by the value, because 0 can be a genuine result.
   return count > 0 ? v : current;
}

// Starts from the open period or the first closed one, whichever is longer, then folds in the
// remaining closed periods. With weight 0.25 and closed periods of 200 s and 400 s, an open period
// of 100 s is replaced by 200, giving 200 * 0.75 + 400 * 0.25 = 250 s. An open period of 300 s is
// kept and gives 275, then 306.25 s.
double QorObjectStats::GetStableDuration(int id, int intervalSec, double threshold, double weight) const
{
   const RecentStatsCache& series = Series(id);
   if (series.GetCount() < 2) {
      return 0.0;
   }
   QorTime earliest = 0;
   QorTime latest = 0;
   std::list<QorTime> durations;
   // A negative interval counts as 0.
   const QorTime interval = static_cast<QorTime>(std::max(intervalSec, 0)) * ZynQorUtil::SEC2QORTIME;
   series.GetStableDurations(interval, threshold, earliest, latest, durations);

   // The open period (since the last cut), blended with the closed ones.
   double d = static_cast<double>(latest - earliest);
   auto it = durations.begin();
   // An open period no longer than the first closed one is dropped, so a period that has only just
   // begun does not pull the result down. The iterator moves on so that the closed one is not
   // blended a second time.
   if (it != durations.end() && d <= static_cast<double>(*it)) {
      d = static_cast<double>(*it);
      ++it;
   }
   for (; it != durations.end(); ++it) {
      // Each step scales down everything blended so far, so entries late in the list count most.
      // Weight 0 leaves the start value, weight 1 leaves the last entry.
      d = d * (1.0 - weight) + static_cast<double>(*it) * weight;
   }
   // Whole microseconds, truncated; a blend outside the int64 range (time
   // stamps far apart, a weight outside [0, 1]) is clamped to it, and one
   // that is not a number counts as 0.
   int64_t us = 0;
   // The literal rounds to 2^63 as a double, so >= catches the first value that int64_t cannot
   // hold; converting such a value would be undefined. NaN fails both comparisons and needs its
   // own test.
   if (d >= 9223372036854775807.0) {
      us = INT64_MAX;
   } else if (d <= -9223372036854775808.0) {
      us = INT64_MIN;
   } else if (!std::isnan(d)) {
      us = static_cast<int64_t>(d);
   }
   return static_cast<double>(us) / 1000000.0;
}

std::string QorObjectStats::ToString() const
{
   return "QorObjectStats(" + std::to_string(_id) + ")";
}

void QorObjectStats::Dump(FILE* file) const
{
   // Both the stored size and the real length of the list are written, and Load accepts the record
   // only if both equal GetRequiredSeries.
   QorDumpWrite(file, "QorObjectStats:\t%lu\t%d\t%u\t%zu\t%d\n", _id, _size, _statsAvailable ? 1u : 0u,
                _statList.size(), _timeoutSec);
   for (const auto& series : _statList) {
      series->Dump(file);
   }
}

void QorObjectStats::Load(FILE* file)
{
   QorId id = QOR_INVALID_ID;
   int size = 0;
   int available = 0;
   int count = 0;
   int timeoutSec = 0;
   // The engine indexes the series by statistic id: a record with another
   // number of series would be read past its end.
   const int required = GetRequiredSeries();
   // The required number comes from the derived class: 11 for a VM, 6 for a host. The fields go
   // into locals first, so a rejected header line leaves the object as it was.
   QorDumpReadFields(file,
                     {QorDumpAny("QorObjectStats id"), {"QorObjectStats size", required, required},
                      QorDumpAny("QorObjectStats available"), {"QorObjectStats series count", required, required},
                      QorDumpNonNegative("QorObjectStats time-out seconds")},
                     "QorObjectStats:\t%lu\t%d\t%d\t%d\t%d\n", &id, &size, &available, &count, &timeoutSec);

   _id = id;
   _size = size;
   // Any number is accepted here, and everything but 1 means not available.
   _statsAvailable = available == 1;
   _timeoutSec = timeoutSec;
   _statList.resize(static_cast<size_t>(count));
   // Each slot gets a new series object, so whoever still holds a reference to an old series does
   // not see it change.
   for (auto& series : _statList) {
      // Every member, the ring's capacity included, comes from the record.
      series = Brakvel::MakeRef<RecentStatsCache>(DEFAULT_MAX_NUMBER_OF_STAT_SAMPLES, DEFAULT_MAX_STAT_TIME_SEC,
                                                  QOR_STAT_TYPE_TIMESTAMP, false);
      series->Load(file);
   }
}

// ---------------------------------------------------------------------------
// QorVmStats

float QorVmStats::GetLatestStat(int id) const
{
   if (id >= QOR_VM_NUM_BUFFERED_STATS) {
      if (id >= QOR_VM_NUM_STATS) {
         return 0.0f;
      }
      // Id 11 is slot 0 and id 22 is slot 11. Smaller ids go to the series lookup, which expects
      // an id within _statList.
      return _NonBufferedStats[id - QOR_VM_NUM_BUFFERED_STATS];
   }
   return QorObjectStats::GetLatestStat(id);
}

void QorVmStats::UpdateNonBufferedStat(int id, float value)
{
   // Both bounds matter, since the id minus 11 indexes a fixed array of 12.
   if (id < QOR_VM_NUM_BUFFERED_STATS || id >= QOR_VM_NUM_STATS) {
      QOR_LOG(qorLogVar, QorLevel::error, "UpdateNonBufferedStat: VM %1 has no single-value statistic %2", _id, id);
      return;
   }
   _NonBufferedStats[id - QOR_VM_NUM_BUFFERED_STATS] = value;
}

void QorVmStats::InitNonBufferedStats()
{
   std::fill(std::begin(_NonBufferedStats), std::end(_NonBufferedStats), 0.0f);
}

void QorVmStats::Coalesce()
{
   for (size_t id = 0; id < _statList.size(); ++id) {
      // With the usual 11 series this coalesces ids 0 to 9 and leaves id 10, the only OPTVM_HIST
      // series, as sampled.
      const QorStatKind::Kind kind =
         id < static_cast<size_t>(QOR_VM_NUM_STATS) ? qorVmStatTypes[id] : QorStatKind::HIST_DEFAULT;
      if (kind != QorStatKind::LATEST && kind != QorStatKind::OPTVM_HIST) {
         _statList[id]->Coalesce();
      }
   }
}

double QorVmStats::GetOvhdGrowthRate(int intervalSec) const
{
   const RecentStatsCache& series = Series(QOR_VM_MEM_OVERHEAD_GROWTH_RATE);
   // -1.0 stands for no data, apart from 0.0 for no growth. A single sample at time 0 counts as no
   // data.
   if (series.GetCount() == 0 || (series.GetCount() == 1 && series.GetVals().GetLatestTimeStamp() == 0)) {
      return -1.0;
   }
   double stdDev = 0.0;
   int count = 0;
   // A series whose samples all lie outside the interval averages to 0, so the answer is then 0.0
   // and not -1.0.
   const double average = GetAveStdRecent(QOR_VM_MEM_OVERHEAD_GROWTH_RATE, intervalSec, stdDev, count);
   return std::max(average, 0.0);
}

float QorVmStats::GetAggressiveCPUActive() const
{
   const CircularBuffer& vals = Series(QOR_VM_CPU_ACT_AVG_ONE_MIN).GetVals();
   const unsigned n = std::min(vals.GetCount(), 5u);
   if (n == 0) {
      return 0.0f;
   }
   float newest[5];
   for (unsigned i = 0; i < n; ++i) {
      newest[i] = vals.GetNthFromLatest(i)._val;
   }
   std::sort(newest, newest + n);
   // Taking the second largest ignores a single spike: 10, 80, 30, 20, 50 gives 50. With two
   // samples it is the smaller one.
   return n == 1 ? newest[0] : newest[n - 2];
}

void QorVmStats::Dump(FILE* file) const
{
   QorObjectStats::Dump(file);
   // One "\t<real>\n" line per value, laid out without printf.
   char text[QOR_VM_NUM_NON_BUFFERED_STATS * (kQorDumpRealRoom + 2)];
   char* out = text;
   for (float value : _NonBufferedStats) {
      *out++ = '\t';
      out = QorDumpWriteReal(out, value, true);
      *out++ = '\n';
   }
   QorDumpWriteText(file, "QorVmStats", text, static_cast<size_t>(out - text));
}

void QorVmStats::Load(FILE* file)
{
   // Must come first, as Dump writes the object record ahead of the single values.
   QorObjectStats::Load(file);
   for (float& value : _NonBufferedStats) {
      QorDumpReadFields(file, {QorDumpFinite("QorVmStats value")}, "\t%f\n", &value);
   }
}
