// Statistics of one VM or host: one sample series per statistic id, the
// queries the engine asks of them (recent minimum, maximum, average and
// deviation, stable durations, history values), and their dump records.
#pragma once

#include <cstdio>
#include <vector>

#include "brakvel/object.h"
#include "wyx/algo/qorSampleBuffer.h"
#include "wyx/algo/base/qorTypes.h"

// VM statistic ids: 0 to 10 are series, 11 to 22 single latest values.
enum QorStatName {
   QOR_VM_CPU_ACT_AVG_ONE_MIN = 0,
   QOR_VM_CPU_ACT_AVG_FIVE_MIN = 1,
   QOR_VM_CPU_PREDICTED = 2,
   QOR_VM_MEM_PREDICTED = 3,
   QOR_VM_MEM_ACTIVE = 4,
   QOR_VM_MEM_ACTIVE_WRITE = 5,
   QOR_VM_NET_TX_AVG = 6,
   QOR_VM_NET_RX_AVG = 7,
   QOR_VM_EXT_NET_TX_AVG = 8,
   QOR_VM_EXT_NET_RX_AVG = 9,
   QOR_VM_MEM_OVERHEAD_GROWTH_RATE = 10,
   QOR_VM_STAT_SAMPLE_COUNT = 11,
   QOR_VM_CPU_RUN_AVG_ONE_MIN = 12,
   QOR_VM_CPU_MAX_LIMITED_ONE_MIN = 13,
   QOR_VM_CPU_ACT_PEAK_FIVE_MIN = 14,
   QOR_VM_CPU_RUN_AVG_FIVE_MIN = 15,
   QOR_VM_CPU_MAX_LIMITED_FIVE_MIN = 16,
   QOR_VM_MEM_SHARED_ZERO = 17,
   QOR_VM_MEM_SHARED = 18,
   QOR_VM_MEM_GRANTED = 19,
   QOR_VM_MEM_OVERHEAD = 20,
   QOR_VM_MEM_BALLOON = 21,
   QOR_VM_MEM_SWAP_PLUS_ZIPPED = 22,
};

constexpr int QOR_VM_NUM_BUFFERED_STATS = 11;
constexpr int QOR_VM_NUM_NON_BUFFERED_STATS = 12;
constexpr int QOR_VM_NUM_STATS = 23;

// History kind of each VM statistic: how long a series it keeps.
namespace QorStatKind {
enum Kind { LATEST = 0, HIST_FIVE_MINS = 1, HIST_DEFAULT = 2, HIST_PWYX = 3, OPTVM_HIST = 4 };
} // namespace QorStatKind

// The history kind of every VM statistic id.
extern const QorStatKind::Kind qorVmStatTypes[QOR_VM_NUM_STATS];

enum QorHostStatName {
   QOR_HOST_CPU_RESV = 0,
   QOR_HOST_MEM_RESV = 1,
   QOR_HOST_SAMPLE_PERIOD_SEC = 2,
   QOR_HOST_NET_TX_AVG = 3,
   QOR_HOST_NET_RX_AVG = 4,
   QOR_HOST_PMEM_RESV = 5,
   QOR_NUM_HOST_STATS = 6,
};

enum StatObjType_t {
   STAT_OBJ_HOST = 0,
   STAT_OBJ_VM = 1,
};

// The series of one VM or host, indexed by statistic id.
class QorObjectStats : public Brakvel::ObjectImpl {
public:
   // `numSeries` float series with the object's time-out. For a VM the
   // predicted-demand series (ids 2, 3) hold 256 samples without
   // preallocation, kind LATEST 1, HIST_FIVE_MINS 5 and every other kind
   // maxHistSize samples; for a host every series holds 1 sample.
   QorObjectStats(QorId id, int numSeries, bool isVm, int timeoutSec, int maxHistSize);

   virtual StatObjType_t GetObjType() const = 0;

   // Fills the gap since the latest sample (not for ids 2 and 3, not on an
   // empty series), then adds the sample; with `fake` the sample's time
   // becomes the series' fake-sample time.
   void PushNewStat(int id, const QorStat& stat, bool fake);
   // Replaces the latest sample's value; with `fake` its time becomes the
   // fake-sample time. Nothing on an empty series.
   void UpdateLatestStat(int id, float value, bool fake);
   // The latest sample's value (0 for an empty series).
   virtual float GetLatestStat(int id) const;

   // Prunes every series with its own time-out; true when all are empty.
   virtual bool Prune(QorTime now, bool pruneAll);
   // Coalesces every series.
   virtual void Coalesce();

   // Minimum over the newest `seconds` (fake samples included), 0 for none.
   double GetMinRecent(int id, int seconds) const;
   double GetMinValue(int id) const { return GetMinRecent(id, 2147483647); }
   // Maximum over the window and the number of values (0 and 0 for none).
   double GetMaxRecent(int id, int seconds, bool omitFake, int& count) const;
   // Average (0 for none) and population standard deviation, fake samples
   // omitted.
   double GetAveStdRecent(int id, int seconds, double& stdDev, int& count) const;
   // That average, or the latest value when the window holds none.
   double GetAverage(int id, int seconds) const;
   // average + k * deviation, capped by the window's maximum (k > 0) or
   // minimum (k < 0), fake samples omitted; the average for k == 0; 0 when
   // the window holds no value.
   double GetSumAvgStdRecent(int id, int seconds, double k, int& count) const;
   // GetSumAvgStdRecent, or `current` when the window holds no value.
   double GetHistoryStatValue(int seconds, double k, double current, int id) const;
   // The blended length of the stable periods of the series, in seconds; 0
   // with fewer than 2 samples.
   double GetStableDuration(int id, int intervalSec, double threshold, double weight) const;

   QorId GetId() const { return _id; }
   int GetSize() const { return _size; }
   bool IsStatsAvailable() const { return _statsAvailable; }
   int GetTimeoutSec() const { return _timeoutSec; }

   // "QorObjectStats:\t%lu\t%d\t%u\t%zu\t%d\n" (id, number of series,
   // available, number of series, time-out), then each series in id order.
   // The reader raises QorException on a malformed record, and when the
   // series count is not the one this kind of object needs.
   virtual void Dump(FILE* file) const;
   virtual void Load(FILE* file);

   std::string ToString() const override;

   std::vector<Brakvel::Ref<RecentStatsCache>> _statList;
   QorId _id;
   int _size;
   bool _statsAvailable = false;
   int _timeoutSec;

protected:
   // The number of series a loaded record must hold.
   virtual int GetRequiredSeries() const = 0;
   const RecentStatsCache& Series(int id) const { return *_statList[static_cast<size_t>(id)]; }
};

class QorVmStats : public QorObjectStats {
public:
   QorVmStats(QorId id, int numSeries, int timeoutSec, int maxHistSize)
      : QorObjectStats(id, numSeries, true, timeoutSec, maxHistSize)
   {
   }

   StatObjType_t GetObjType() const override { return STAT_OBJ_VM; }
   // Ids above 10 read the single values.
   float GetLatestStat(int id) const override;
   // Sets the single value of a statistic id from 11 to 22; other ids are
   // logged and ignored.
   void UpdateNonBufferedStat(int id, float value);
   void InitNonBufferedStats();

   // Every series except those of kinds LATEST and OPTVM_HIST.
   void Coalesce() override;

   // -1.0 when the growth-rate series is empty or holds one sample at time
   // 0; else its average over the interval (seconds), not below 0.
   double GetOvhdGrowthRate(int intervalSec) const;
   // The second largest of the newest (at most five) samples of id 0, the
   // only one when there is one, 0 for an empty series.
   float GetAggressiveCPUActive() const;

   // The object record, then the 12 single values, one "\t%f\n" each.
   void Dump(FILE* file) const override;
   void Load(FILE* file) override;

   float _NonBufferedStats[QOR_VM_NUM_NON_BUFFERED_STATS] = {};

protected:
   int GetRequiredSeries() const override { return QOR_VM_NUM_BUFFERED_STATS; }
};

class QorHostStats : public QorObjectStats {
public:
   QorHostStats(QorId id, int numSeries, int timeoutSec, int maxHistSize)
      : QorObjectStats(id, numSeries, false, timeoutSec, maxHistSize)
   {
   }

   StatObjType_t GetObjType() const override { return STAT_OBJ_HOST; }

protected:
   int GetRequiredSeries() const override { return QOR_NUM_HOST_STATS; }
};
