// Time-stamped samples: the fixed-capacity ring that holds them
// (CircularBuffer) and the counted series with a time-out that wraps it
// (RecentStatsCache), with their queries and dump records. Samples lie on a
// 60-second grid; time stamps are microseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "brakvel/object.h"
#include "wyx/algo/base/qorTypes.h"

class DataSummary;

// One sample. A default sample has time stamp -1 (all ones).
struct QorStat {
   QorStat() = default;
   QorStat(QorTime timeStamp, float val) : _timeStamp(timeStamp), _val(val) {}

   QorTime _timeStamp = QOR_TIME_INFINITE;
   float _val = 0.0f;
};

enum QorStatType {
   QOR_STAT_TYPE_TIMESTAMP = 0, // time stamps only
   QOR_STAT_TYPE_FLOAT = 1,
   QOR_STAT_TYPE_INVALID = 2,
};

// The sample interval of every series, in microseconds.
constexpr QorTime QOR_STAT_SAMPLE_INTERVAL = 60000000;

// Latest time a dump reader accepts for a sample, a fake-sample time or a
// time-out, microseconds (2^63 - 1): times are converted to signed and
// floating values.
constexpr QorTime QOR_STAT_MAX_TIME_STAMP = static_cast<QorTime>(INT64_MAX);

// Largest ring a dump reader accepts: the system's rings hold at most a few
// hundred samples, so anything far above is damage, not data.
constexpr int QOR_STAT_MAX_RING_CAPACITY = 65536;

// A ring of at most `capacity` samples, oldest first. Index arithmetic is
// modulo the capacity: the earliest sample is at _start, the latest at
// (_start + _count - 1). A ring built without preallocation, or reset, gets
// its storage (all `capacity` slots) on its first insertion; a ring read from
// a dump holds storage for the samples read until then.
class CircularBuffer {
public:
   CircularBuffer() = default;
   CircularBuffer(QorStatType type, unsigned capacity, bool preallocate);

   // Appends the sample; when the ring is full the earliest is overwritten.
   void InsertStat(const QorStat& stat);
   // Drop the latest / the earliest sample (its slot's time stamp becomes -1).
   void DeleteLatest();
   void DeleteEarliest();

   // The latest sample, and the n-th counted from the latest (0 = latest) or
   // from the earliest (0 = earliest). Outside the held samples (an empty ring,
   // n >= count) they answer a default sample.
   const QorStat& GetLatest() const { return _count == 0 ? kNoStat : _statsArray[Slot(_count - 1)]; }
   QorTime GetLatestTimeStamp() const { return GetLatest()._timeStamp; }
   const QorStat& GetNthFromLatest(unsigned n) const
   {
      return n >= _count ? kNoStat : _statsArray[Slot(_count - n - 1)];
   }
   const QorStat& GetNthFromEarliest(unsigned n) const { return n >= _count ? kNoStat : _statsArray[Slot(n)]; }
   // Copies only the value of `stat` into the latest sample; nothing on an
   // empty ring.
   void UpdateLatestStatVal(const QorStat& stat)
   {
      if (_count != 0) {
         _statsArray[Slot(_count - 1)]._val = stat._val;
      }
   }

   // Drops the earliest sample while its time stamp plus the time-out lies
   // before `now`; without pruneAll the last sample always stays.
   void PruneStats(QorTime now, QorTime timeout, bool pruneAll);

   // The sample of largest value among those from the earliest one at or
   // after `start` up to and including the first one at or after `end` (a
   // later sample wins only when strictly larger); null when no sample lies
   // at or after `start`.
   const QorStat* GetMaxInTimeRange(QorTime start, QorTime end) const;

   unsigned GetCount() const { return _count; }
   unsigned GetCapacity() const { return _capacity; }
   bool IsEmpty() const { return _count == 0; }
   bool IsFull() const { return _count == _capacity; }
   QorStatType GetStatType() const { return _statType; }
   void SetStatType(QorStatType type) { _statType = type; }

   // Drops every sample and its storage and gives the ring a new capacity (a
   // reader takes the capacity from its record).
   void Reset(unsigned capacity);
   // Slots that hold storage now (at most the capacity).
   size_t GetStorageSlots() const { return _statsArray.size(); }

   // Samples from the earliest to the latest: "QorStat\t%lu" and then
   // "\t%f\n" for a float ring or "\n" for a time-stamp ring.
   void Dump(FILE* file) const;
   // Replaces the samples by `count` samples read into consecutive slots
   // from the first. QorException when count exceeds the capacity, a sample
   // does not read or its time stamp exceeds QOR_STAT_MAX_TIME_STAMP.
   void Load(FILE* file, unsigned count);

private:
   // Answered for positions outside the held samples.
   static constexpr QorStat kNoStat{};

   // The slot of the sample fromStart after the earliest; fromStart is at
   // most the capacity and _start below it, so one subtraction wraps it.
   unsigned Slot(unsigned fromStart) const
   {
      const unsigned slot = _start + fromStart;
      return slot >= _capacity ? slot - _capacity : slot;
   }
   void EnsureStorage();

   QorStatType _statType = QOR_STAT_TYPE_INVALID;
   unsigned _capacity = 0;
   unsigned _start = 0;
   unsigned _count = 0;
   std::vector<QorStat> _statsArray;
};

// A counted series of at most `size` samples with a time-out.
class RecentStatsCache : public Brakvel::ObjectImpl {
public:
   RecentStatsCache(int size, int timeoutSec, QorStatType type, bool preallocate);

   // Appends a sample newer than the latest (or the first one); a sample with
   // the latest's time stamp replaces its value; an older one is ignored.
   // Answers the count.
   unsigned AddNewStat(const QorStat& stat);
   // FillGapInStatSeriesIfNeeded and then AddNewStat, as a sampled series
   // takes each sample. A sample at the latest's time (the simulator's
   // refreshes within a minute) only replaces its value.
   void AddNewStatFillingGap(const QorStat& stat)
   {
      if (!_vals.IsEmpty()) {
         const QorTime latest = _vals.GetLatestTimeStamp();
         if (stat._timeStamp == latest) {
            _vals.UpdateLatestStatVal(stat);
            return;
         }
         if (stat._timeStamp < latest) {
            return;
         }
         FillGapInStatSeriesIfNeeded(stat);
      }
      _vals.InsertStat(stat);
   }
   // When the latest time stamp is not 0: copies of the latest value at the
   // latest time + 60 s, + 120 s, ... while before the new sample's time. Only
   // the copies that the ring can hold are inserted (the earlier ones would be
   // overwritten anyway), so a long gap costs no more than one ring.
   void FillGapInStatSeriesIfNeeded(const QorStat& newStat);

   // The time stamp of the oldest sample within 59,999,999 us of the latest
   // when there is one besides the latest, else QOR_TIME_INFINITE (-1).
   QorTime NeedCoalesce() const;
   // Merges the samples of the latest minute into the oldest of them, which
   // takes the latest value and keeps its time stamp.
   void Coalesce();

   // Prunes the ring with this series' time-out.
   void Prune(QorTime now, bool pruneAll) { _vals.PruneStats(now, _timeout, pruneAll); }

   // Clears the summary and adds the values of the newest
   // min(seconds / 60, count) samples, newest first; with omitFake it stops at
   // the first sample at or before the fake-sample time (when one is set).
   void GetSummaryMeasures(int seconds, bool omitFake, DataSummary& summary) const;

   // Splits the recent history into periods of stable value (see the .cpp);
   // times in microseconds, durations oldest period first.
   void GetStableDurations(QorTime interval, double threshold, QorTime& earliest, QorTime& latest,
                           std::list<QorTime>& durations) const;

   unsigned GetCount() const { return _vals.GetCount(); }
   const CircularBuffer& GetVals() const { return _vals; }
   CircularBuffer& GetVals() { return _vals; }
   int GetMaxSize() const { return _maxSize; }
   int GetTimeoutSec() const { return _timeoutSec; }
   QorTime GetTimeout() const { return _timeout; }
   QorTime GetFakeStatTime() const { return _fakeStatTime; }
   void SetFakeStatTime(QorTime time) { _fakeStatTime = time; }
   QorStatType GetType() const { return _type; }

   // "RecentStatsCache\t%d\t%d\t%lu\t%lu\t%d\t%d\n" (size, time-out in seconds
   // and in microseconds, fake-sample time, sample count, type), then the
   // samples. The reader takes every member from the record, the ring's
   // capacity included, and raises QorException on a malformed record.
   void Dump(FILE* file) const;
   void Load(FILE* file);

   std::string ToString() const override { return "RecentStatsCache"; }

private:
   int _maxSize;
   CircularBuffer _vals;
   int _timeoutSec;
   QorTime _timeout;
   QorTime _fakeStatTime = QOR_TIME_INFINITE;
   QorStatType _type;
};
