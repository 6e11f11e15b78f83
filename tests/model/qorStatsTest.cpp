// Sample rings, series and per-object statistics: ring arithmetic, pruning,
// range maximum, gap filling, coalescing, the window queries, stable
// durations, and the dump records (golden text, round trips, damaged input).
#include "wyx/algo/qorSampleBuffer.h"
#include "wyx/algo/qorStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wyx/algo/base/qorException.h"
#include "brakvel/log.h"
#include "wyx/algo/base/qorLog.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "wyx/algo/zynQorUtil.h"

using Brakvel::MakeRef;
using Brakvel::Ref;

namespace {

constexpr QorTime kSec = 1000000;
constexpr QorTime kMin = 60 * kSec;

std::vector<QorTime> Times(const CircularBuffer& ring)
{
   std::vector<QorTime> out;
   for (unsigned i = 0; i < ring.GetCount(); ++i) {
      out.push_back(ring.GetNthFromEarliest(i)._timeStamp);
   }
   return out;
}

std::vector<float> RingValues(const CircularBuffer& ring)
{
   std::vector<float> out;
   for (unsigned i = 0; i < ring.GetCount(); ++i) {
      out.push_back(ring.GetNthFromEarliest(i)._val);
   }
   return out;
}

CircularBuffer Ring(unsigned capacity, const std::vector<std::pair<QorTime, float>>& samples, bool prealloc = true)
{
   CircularBuffer ring(QOR_STAT_TYPE_FLOAT, capacity, prealloc);
   for (const auto& s : samples) {
      ring.InsertStat(QorStat(s.first, s.second));
   }
   return ring;
}

// A VM's statistics with the system's usual shape: 11 series, a history of
// `hist` samples, a time-out of 3600 s.
Ref<QorVmStats> NewVm(QorId id = 7, int hist = 60)
{
   Ref<QorVmStats> vm = MakeRef<QorVmStats>(id, QOR_VM_NUM_BUFFERED_STATS, 3600, hist);
   vm->InitNonBufferedStats();
   return vm;
}

} // namespace

// ---------------------------------------------------------------------------
// CircularBuffer

TEST(QorCircularBuffer, FullRingDropsTheEarliest)
{
   CircularBuffer ring = Ring(5, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
   EXPECT_EQ(ring.GetCount(), 5u);
   EXPECT_TRUE(ring.IsFull());
   EXPECT_EQ(ring.GetNthFromEarliest(0)._timeStamp, 2u);
   EXPECT_EQ(ring.GetLatest()._timeStamp, 6u);
   EXPECT_EQ(ring.GetNthFromLatest(4)._timeStamp, 2u);
   EXPECT_EQ(Times(ring), (std::vector<QorTime>{2, 3, 4, 5, 6}));
}

TEST(QorCircularBuffer, DeletionsAcrossTheWrapKeepTheOrder)
{
   CircularBuffer ring = Ring(3, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}); // start is 1
   ring.DeleteEarliest();                                           // 3, 4
   ring.DeleteLatest();                                             // 3
   ring.InsertStat(QorStat(5, 5));
   ring.InsertStat(QorStat(6, 6));
   ring.InsertStat(QorStat(7, 7));
   EXPECT_EQ(Times(ring), (std::vector<QorTime>{5, 6, 7}));
   ring.UpdateLatestStatVal(QorStat(99, 70));
   EXPECT_EQ(ring.GetLatest()._timeStamp, 7u);
   EXPECT_EQ(ring.GetLatest()._val, 70);
   // Positions outside the held samples answer the default sample.
   EXPECT_EQ(ring.GetNthFromLatest(3)._timeStamp, QOR_TIME_INFINITE);
   EXPECT_EQ(ring.GetNthFromEarliest(3)._timeStamp, QOR_TIME_INFINITE);
   while (!ring.IsEmpty()) {
      ring.DeleteLatest();
   }
   EXPECT_EQ(ring.GetLatestTimeStamp(), QOR_TIME_INFINITE);
   ring.DeleteEarliest(); // nothing to delete
   EXPECT_EQ(ring.GetCount(), 0u);
}

// A ring without preallocation (the 256-sample predicted-demand series) gets
// its storage on the first insertion.
TEST(QorCircularBuffer, RingWithoutPreallocationTakesSamples)
{
   CircularBuffer ring(QOR_STAT_TYPE_FLOAT, 256, false);
   for (QorTime t = 1; t <= 300; ++t) {
      ring.InsertStat(QorStat(t, static_cast<float>(t)));
   }
   EXPECT_EQ(ring.GetCount(), 256u);
   EXPECT_EQ(ring.GetNthFromEarliest(0)._timeStamp, 45u);
   EXPECT_EQ(ring.GetLatest()._val, 300);
}

TEST(QorCircularBuffer, PruneDropsTimedOutSamples)
{
   const struct {
      QorTime now;
      bool pruneAll;
      std::vector<QorTime> left;
   } cases[] = {
      {250 * kSec, false, {180 * kSec}},               // 60 + 100 and 120 + 100 lie before 250
      {220 * kSec, false, {120 * kSec, 180 * kSec}},   // 120 + 100 == 220 is not before it
      {1000 * kSec, false, {180 * kSec}},              // the last sample stays
      {1000 * kSec, true, {}},
      {10 * kSec, true, {60 * kSec, 120 * kSec, 180 * kSec}},
   };
   for (const auto& c : cases) {
      CircularBuffer ring = Ring(4, {{60 * kSec, 1}, {120 * kSec, 2}, {180 * kSec, 3}});
      ring.PruneStats(c.now, 100 * kSec, c.pruneAll);
      EXPECT_EQ(Times(ring), c.left) << "now " << c.now << " pruneAll " << c.pruneAll;
   }
   // A time-out near the top of the range does not wrap into pruning.
   CircularBuffer ring = Ring(2, {{60 * kSec, 1}, {120 * kSec, 2}});
   ring.PruneStats(200 * kSec, QOR_TIME_INFINITE - 10, true);
   EXPECT_EQ(ring.GetCount(), 2u);
}

TEST(QorCircularBuffer, MaxInTimeRangeIncludesTheClosingSample)
{
   const struct {
      QorTime start;
      QorTime end;
      QorTime expected; // QOR_TIME_INFINITE: none
   } cases[] = {
      {10, 25, 30},  // 10 and 20 in range, 30 closes it and is the largest
      {10, 20, 10},  // 20 closes the range; equal values keep the earlier
      {15, 25, 30},
      {0, 5, 10},    // the first candidate already lies at or after the end
      {25, 100, 30},
      {31, 100, QOR_TIME_INFINITE},
   };
   // Wrapped ring: the oldest samples were overwritten.
   CircularBuffer ring = Ring(3, {{1, 9}, {2, 9}, {10, 1}, {20, 1}, {30, 5}});
   for (const auto& c : cases) {
      const QorStat* found = ring.GetMaxInTimeRange(c.start, c.end);
      if (c.expected == QOR_TIME_INFINITE) {
         EXPECT_EQ(found, nullptr) << c.start << ".." << c.end;
      } else {
         ASSERT_NE(found, nullptr) << c.start << ".." << c.end;
         EXPECT_EQ(found->_timeStamp, c.expected) << c.start << ".." << c.end;
      }
   }
   EXPECT_EQ(CircularBuffer(QOR_STAT_TYPE_FLOAT, 3, false).GetMaxInTimeRange(0, 100), nullptr);
}

// ---------------------------------------------------------------------------
// RecentStatsCache

TEST(QorRecentStatsCache, AddNewStatAppendsReplacesOrIgnores)
{
   RecentStatsCache cache(5, 3600, QOR_STAT_TYPE_FLOAT, true);
   EXPECT_EQ(cache.AddNewStat(QorStat(2 * kMin, 1)), 1u);
   EXPECT_EQ(cache.AddNewStat(QorStat(3 * kMin, 2)), 2u);
   EXPECT_EQ(cache.AddNewStat(QorStat(3 * kMin, 5)), 2u); // same time: value replaced
   EXPECT_EQ(cache.AddNewStat(QorStat(1 * kMin, 9)), 2u); // older: ignored
   EXPECT_EQ(Times(cache.GetVals()), (std::vector<QorTime>{2 * kMin, 3 * kMin}));
   EXPECT_EQ(RingValues(cache.GetVals()), (std::vector<float>{1, 5}));
}

TEST(QorRecentStatsCache, GapsAreFilledWithTheLatestValue)
{
   Ref<QorVmStats> vm = NewVm();
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(1 * kMin, 2), false);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(4 * kMin, 7), false);
   const CircularBuffer& vals = vm->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->GetVals();
   EXPECT_EQ(Times(vals), (std::vector<QorTime>{1 * kMin, 2 * kMin, 3 * kMin, 4 * kMin}));
   EXPECT_EQ(RingValues(vals), (std::vector<float>{2, 2, 2, 7}));

   // A copy would fall on the new sample's own time: none is made for it.
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(5 * kMin, 8), false);
   EXPECT_EQ(vals.GetCount(), 5u);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(6 * kMin + 1, 9), false);
   EXPECT_EQ(Times(vals).back(), 6 * kMin + 1);
   EXPECT_EQ(Times(vals)[5], 6 * kMin);
   // A sample at the latest's time replaces its value, an older one is
   // ignored; neither fills anything.
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(6 * kMin + 1, 4), false);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(2 * kMin, 5), false);
   EXPECT_EQ(vals.GetCount(), 7u);
   EXPECT_EQ(RingValues(vals).back(), 4);

   // No fill after a sample at time 0, nor in the predicted-demand series.
   vm->PushNewStat(QOR_VM_MEM_ACTIVE, QorStat(0, 1), false);
   vm->PushNewStat(QOR_VM_MEM_ACTIVE, QorStat(5 * kMin, 3), false);
   EXPECT_EQ(vm->_statList[QOR_VM_MEM_ACTIVE]->GetCount(), 2u);
   vm->PushNewStat(QOR_VM_CPU_PREDICTED, QorStat(1 * kMin, 1), false);
   vm->PushNewStat(QOR_VM_CPU_PREDICTED, QorStat(9 * kMin, 3), false);
   EXPECT_EQ(vm->_statList[QOR_VM_CPU_PREDICTED]->GetCount(), 2u);
}

// A gap of a hundred billion minutes (a stale series, a bogus time stamp)
// fills the ring with the copies nearest the new sample, in bounded time. A
// fill minute by minute would take many minutes even at a nanosecond a
// minute; the bound only has to tell that apart, with room for a sanitizer
// build on a busy machine.
TEST(QorRecentStatsCache, LongGapFillIsBoundedAndGivesTheSameRing)
{
   Ref<QorVmStats> vm = NewVm();
   vm->PushNewStat(QOR_VM_NET_TX_AVG, QorStat(1 * kMin, 4), false); // a 5-sample series
   const QorTime far = 1 * kMin + 200000000000ULL * kMin;
   const auto begin = std::chrono::steady_clock::now();
   vm->PushNewStat(QOR_VM_NET_TX_AVG, QorStat(far, 6), false);
   EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
   const CircularBuffer& vals = vm->_statList[QOR_VM_NET_TX_AVG]->GetVals();
   EXPECT_EQ(Times(vals), (std::vector<QorTime>{far - 4 * kMin, far - 3 * kMin, far - 2 * kMin, far - kMin, far}));
   EXPECT_EQ(RingValues(vals), (std::vector<float>{4, 4, 4, 4, 6}));

   // A gap just wider than the ring gives the same ring as copying all of it.
   Ref<QorVmStats> small = NewVm();
   small->PushNewStat(QOR_VM_NET_RX_AVG, QorStat(1 * kMin, 4), false);
   small->PushNewStat(QOR_VM_NET_RX_AVG, QorStat(8 * kMin, 6), false);
   EXPECT_EQ(Times(small->_statList[QOR_VM_NET_RX_AVG]->GetVals()),
             (std::vector<QorTime>{4 * kMin, 5 * kMin, 6 * kMin, 7 * kMin, 8 * kMin}));
}

TEST(QorRecentStatsCache, CoalesceMergesTheLatestMinute)
{
   const struct {
      std::vector<QorTime> times;
      std::vector<QorTime> left;
      std::vector<float> values;
   } cases[] = {
      {{0, 30 * kSec, 50 * kSec}, {0}, {3}},
      {{0, 60 * kSec, 90 * kSec}, {0, 60 * kSec}, {1, 3}},
      {{kMin, 2 * kMin - 1, 2 * kMin}, {kMin, 2 * kMin - 1}, {1, 3}}, // 59,999,999 us apart merge
      {{kMin, 2 * kMin}, {kMin, 2 * kMin}, {1, 2}},                   // a full minute does not
      {{kMin}, {kMin}, {1}},
   };
   for (const auto& c : cases) {
      RecentStatsCache cache(10, 3600, QOR_STAT_TYPE_FLOAT, true);
      for (size_t i = 0; i < c.times.size(); ++i) {
         cache.AddNewStat(QorStat(c.times[i], static_cast<float>(i + 1)));
      }
      cache.Coalesce();
      EXPECT_EQ(Times(cache.GetVals()), c.left);
      EXPECT_EQ(RingValues(cache.GetVals()), c.values);
   }
   RecentStatsCache single(3, 3600, QOR_STAT_TYPE_FLOAT, true);
   EXPECT_EQ(single.NeedCoalesce(), QOR_TIME_INFINITE);
}

// ---------------------------------------------------------------------------
// QorObjectStats: shapes and window queries

TEST(QorObjectStats, SeriesSizesFollowTheStatisticKinds)
{
   Ref<QorVmStats> vm = NewVm(1, 42);
   ASSERT_EQ(vm->_statList.size(), 11u);
   const int expected[] = {42, 42, 256, 256, 42, 42, 5, 5, 5, 5, 42};
   for (int id = 0; id < QOR_VM_NUM_BUFFERED_STATS; ++id) {
      EXPECT_EQ(vm->_statList[id]->GetMaxSize(), expected[id]) << id;
      EXPECT_EQ(vm->_statList[id]->GetVals().GetCapacity(), static_cast<unsigned>(expected[id])) << id;
      EXPECT_EQ(vm->_statList[id]->GetType(), QOR_STAT_TYPE_FLOAT);
      EXPECT_EQ(vm->_statList[id]->GetTimeout(), 3600 * kSec);
   }
   EXPECT_EQ(vm->GetObjType(), STAT_OBJ_VM);
   EXPECT_FALSE(vm->IsStatsAvailable());

   Ref<QorHostStats> host = MakeRef<QorHostStats>(2, QOR_NUM_HOST_STATS, 3600, 60);
   ASSERT_EQ(host->_statList.size(), 6u);
   for (const auto& series : host->_statList) {
      EXPECT_EQ(series->GetMaxSize(), 1);
   }
   EXPECT_EQ(host->GetObjType(), STAT_OBJ_HOST);
}

namespace {

// Id 0 holds, one minute apart, a fake sample of value 1 and then 2, 4, 6, 8.
Ref<QorVmStats> VmWithFakeFirst()
{
   Ref<QorVmStats> vm = NewVm();
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(1 * kMin, 1), true);
   const float values[] = {2, 4, 6, 8};
   for (int i = 0; i < 4; ++i) {
      vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat((2 + i) * kMin, values[i]), false);
   }
   return vm;
}

} // namespace

TEST(QorObjectStats, WindowQueriesAndFakeSamples)
{
   Ref<QorVmStats> vm = VmWithFakeFirst();
   const int id = QOR_VM_CPU_ACT_AVG_ONE_MIN;
   int count = 0;
   EXPECT_EQ(vm->GetMinRecent(id, 300), 1);   // fake samples count for the minimum
   EXPECT_EQ(vm->GetMinRecent(id, 120), 6);   // the newest two
   EXPECT_EQ(vm->GetMinRecent(id, 59), 0);    // an empty window
   EXPECT_EQ(vm->GetMinValue(id), 1);
   EXPECT_EQ(vm->GetMaxRecent(id, 3000, true, count), 8);
   EXPECT_EQ(count, 4);
   EXPECT_EQ(vm->GetMaxRecent(id, 3000, false, count), 8);
   EXPECT_EQ(count, 5);

   double stdDev = 0;
   EXPECT_DOUBLE_EQ(vm->GetAveStdRecent(id, 3000, stdDev, count), 5.0);
   EXPECT_DOUBLE_EQ(stdDev, std::sqrt(5.0));
   EXPECT_EQ(count, 4);
   EXPECT_DOUBLE_EQ(vm->GetAverage(id, 120), 7.0);
   EXPECT_DOUBLE_EQ(vm->GetAverage(id, 30), 8.0); // no value in the window: the latest

   const struct {
      double k;
      double expected;
   } cases[] = {
      {0, 5.0},
      {1, 5.0 + std::sqrt(5.0)},
      {2, 8.0},  // capped by the window's maximum
      {-1, 5.0 - std::sqrt(5.0)},
      {-2, 2.0}, // capped by the minimum without the fake sample
   };
   for (const auto& c : cases) {
      EXPECT_DOUBLE_EQ(vm->GetSumAvgStdRecent(id, 3000, c.k, count), c.expected) << c.k;
      EXPECT_DOUBLE_EQ(vm->GetHistoryStatValue(3000, c.k, 99.0, id), c.expected) << c.k;
   }
   EXPECT_EQ(vm->GetSumAvgStdRecent(QOR_VM_MEM_ACTIVE, 3000, 1, count), 0.0);
   EXPECT_EQ(count, 0);
   EXPECT_EQ(vm->GetHistoryStatValue(3000, 1, 99.0, QOR_VM_MEM_ACTIVE), 99.0);

   // Marking the latest sample fake hides everything from the window.
   vm->UpdateLatestStat(id, 10, true);
   EXPECT_EQ(vm->GetLatestStat(id), 10);
   EXPECT_EQ(vm->GetMaxRecent(id, 3000, true, count), 0);
   EXPECT_EQ(count, 0);
   EXPECT_EQ(vm->GetMaxRecent(id, 3000, false, count), 10);
}

// The summary of a window is the one DataSummary::AddData gives over the
// same samples, newest first, bit for bit: windows shorter and longer than a
// wrapped ring, with and without the fake-sample stop.
TEST(QorRecentStatsCache, SummaryMatchesAddingTheSamplesNewestFirst)
{
   RecentStatsCache series(60, 3600, QOR_STAT_TYPE_FLOAT, true);
   for (int minute = 1; minute <= 97; ++minute) {
      series.AddNewStat(QorStat(static_cast<QorTime>(minute) * kMin,
                                static_cast<float>((minute * 7919) % 1013) / 7.0f - 40.0f));
   }
   series.SetFakeStatTime(50 * kMin);
   for (const int seconds : {59, 60, 600, 1799, 3600, 7200}) {
      for (const bool omitFake : {false, true}) {
         DataSummary expected;
         const unsigned wanted = std::min<unsigned>(static_cast<unsigned>(seconds / 60), series.GetCount());
         for (unsigned n = 0; n < wanted; ++n) {
            const QorStat& stat = series.GetVals().GetNthFromLatest(n);
            if (omitFake && stat._timeStamp <= series.GetFakeStatTime()) {
               break;
            }
            expected.AddData(stat._val);
         }
         DataSummary summary;
         summary.AddData(1e9); // replaced, not added to
         series.GetSummaryMeasures(seconds, omitFake, summary);
         EXPECT_EQ(summary._num, expected._num) << seconds << " " << omitFake;
         EXPECT_EQ(summary._sum, expected._sum) << seconds << " " << omitFake;
         EXPECT_EQ(summary._sqrsum, expected._sqrsum) << seconds << " " << omitFake;
         EXPECT_EQ(summary._min, expected._min) << seconds << " " << omitFake;
         EXPECT_EQ(summary._max, expected._max) << seconds << " " << omitFake;
      }
   }
}

TEST(QorObjectStats, StableDurationBlendsThePeriods)
{
   const struct {
      std::vector<std::pair<QorTime, float>> samples;
      int intervalSec;
      double threshold;
      double weight;
      double expected;
   } cases[] = {
      {{{1 * kMin, 5}}, 60, 0.1, 0.5, 0.0},                                  // fewer than 2 samples
      {{{1 * kMin, 5}, {2 * kMin, 5}, {9 * kMin, 5}}, 240, 0.1, 0.5, 480.0}, // stable throughout
      // One cut at 3 min: the open period of 2 min blends with the closed 1 min.
      {{{1 * kMin, 10}, {2 * kMin, 10}, {3 * kMin, 10}, {4 * kMin, 30}}, 60, 0.1, 0.5, 90.0},
      // The newest value stands for each minute of the 4-minute gap before it.
      {{{1 * kMin, 100}, {2 * kMin, 100}, {6 * kMin, 300}}, 180, 0.1, 0.5, 240.0},
      {{{1 * kMin, 100}, {2 * kMin, 100}, {6 * kMin, 300}}, 180, 0.4, 0.5, 300.0},
   };
   for (const auto& c : cases) {
      Ref<QorVmStats> vm = NewVm();
      for (const auto& s : c.samples) {
         vm->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->AddNewStat(QorStat(s.first, s.second));
      }
      EXPECT_DOUBLE_EQ(vm->GetStableDuration(QOR_VM_CPU_ACT_AVG_ONE_MIN, c.intervalSec, c.threshold, c.weight),
                       c.expected);
   }
}

// Samples out of time order can only come from a damaged dump: the walk ends
// there, so the period never starts after it ends (an unsigned wrap would
// give an enormous stable duration).
TEST(QorObjectStats, StableDurationsStopAtSamplesOutOfOrder)
{
   RecentStatsCache cache(5, 3600, QOR_STAT_TYPE_FLOAT, true);
   QorTest::ReadText("RecentStatsCache\t5\t3600\t3600000000\t18446744073709551615\t3\t1\n"
                     "QorStat\t180000000\t1.000000\n"
                     "QorStat\t60000000\t1.000000\n"
                     "QorStat\t120000000\t1.000000\n",
                     [&](FILE* f) { cache.Load(f); });
   QorTime earliest = 0;
   QorTime latest = 0;
   std::list<QorTime> durations;
   cache.GetStableDurations(kMin, 0.1, earliest, latest, durations);
   EXPECT_EQ(earliest, 1 * kMin);
   EXPECT_EQ(latest, 2 * kMin);
   EXPECT_TRUE(durations.empty());
}

// Samples as far apart as time stamps allow: the blended duration exceeds
// the int64 range as a double and is clamped to it.
TEST(QorObjectStats, StableDurationOfTheWidestSpanIsClamped)
{
   Ref<QorVmStats> vm = NewVm();
   const QorTime last = QOR_STAT_MAX_TIME_STAMP;
   vm->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->AddNewStat(QorStat(1, 5));
   vm->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->AddNewStat(QorStat(last, 5));
   EXPECT_DOUBLE_EQ(vm->GetStableDuration(QOR_VM_CPU_ACT_AVG_ONE_MIN, 60, 0.1, 0.5),
                    static_cast<double>(INT64_MAX) / 1000000.0);
}

// A reader takes storage for the samples it reads, not for the ring the
// record announces (65536 slots of nothing took 1 MB a series); the ring
// gets its full capacity when it next takes a sample.
TEST(QorRecentStatsCache, ReaderTakesStorageOnlyForTheSamplesRead)
{
   RecentStatsCache empty(5, 3600, QOR_STAT_TYPE_FLOAT, true);
   QorTest::ReadText("RecentStatsCache\t65536\t3600\t3600000000\t18446744073709551615\t0\t1\n",
                     [&](FILE* f) { empty.Load(f); });
   EXPECT_EQ(empty.GetVals().GetCapacity(), 65536u);
   EXPECT_EQ(empty.GetVals().GetStorageSlots(), 0u);

   RecentStatsCache cache(5, 3600, QOR_STAT_TYPE_FLOAT, true);
   QorTest::ReadText("RecentStatsCache\t65536\t3600\t3600000000\t18446744073709551615\t2\t1\n"
                     "QorStat\t60000000\t1.000000\n"
                     "QorStat\t120000000\t2.000000\n",
                     [&](FILE* f) { cache.Load(f); });
   EXPECT_EQ(cache.GetVals().GetStorageSlots(), 2u);
   EXPECT_EQ(cache.GetVals().GetMaxInTimeRange(0, 2 * kMin)->_val, 2.0f);

   EXPECT_EQ(cache.AddNewStat(QorStat(3 * kMin, 3.0f)), 3u);
   EXPECT_EQ(cache.GetVals().GetStorageSlots(), 65536u);
   EXPECT_EQ(cache.GetVals().GetNthFromEarliest(0)._timeStamp, 1 * kMin);
   EXPECT_EQ(cache.GetVals().GetNthFromEarliest(1)._val, 2.0f);
   EXPECT_EQ(cache.GetVals().GetLatest()._val, 3.0f);
}

TEST(QorVmStats, SingleValuesGrowthRateAndAggressiveCpu)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Ref<QorVmStats> vm = NewVm();
   vm->UpdateNonBufferedStat(QOR_VM_STAT_SAMPLE_COUNT, 12);
   vm->UpdateNonBufferedStat(QOR_VM_MEM_SWAP_PLUS_ZIPPED, 3);
   vm->UpdateNonBufferedStat(QOR_VM_NUM_STATS, 1);       // no such statistic: logged
   vm->UpdateNonBufferedStat(QOR_VM_MEM_OVERHEAD_GROWTH_RATE, 1); // a series, not a single value
   EXPECT_EQ(vm->GetLatestStat(QOR_VM_STAT_SAMPLE_COUNT), 12);
   EXPECT_EQ(vm->GetLatestStat(QOR_VM_MEM_SWAP_PLUS_ZIPPED), 3);
   EXPECT_EQ(vm->_NonBufferedStats[0], 12);
   EXPECT_EQ(log.At(Brakvel::Service::Logger::error).size(), 2u);
   vm->InitNonBufferedStats();
   EXPECT_EQ(vm->GetLatestStat(QOR_VM_STAT_SAMPLE_COUNT), 0);

   EXPECT_EQ(vm->GetOvhdGrowthRate(3600), -1.0);
   vm->PushNewStat(QOR_VM_MEM_OVERHEAD_GROWTH_RATE, QorStat(0, 5), false);
   EXPECT_EQ(vm->GetOvhdGrowthRate(3600), -1.0);
   Ref<QorVmStats> growing = NewVm();
   growing->PushNewStat(QOR_VM_MEM_OVERHEAD_GROWTH_RATE, QorStat(kMin, -3), false);
   EXPECT_EQ(growing->GetOvhdGrowthRate(3600), 0.0);
   growing->PushNewStat(QOR_VM_MEM_OVERHEAD_GROWTH_RATE, QorStat(2 * kMin, 9), false);
   EXPECT_EQ(growing->GetOvhdGrowthRate(3600), 3.0);
   EXPECT_EQ(growing->GetOvhdGrowthRate(60), 9.0);

   const struct {
      std::vector<float> values;
      float expected;
   } cases[] = {
      {{}, 0},
      {{7}, 7},
      {{1, 9}, 1},
      {{5, 1, 9, 3, 7, 2}, 7}, // the newest five: 1 9 3 7 2
   };
   for (const auto& c : cases) {
      Ref<QorVmStats> v = NewVm();
      for (size_t i = 0; i < c.values.size(); ++i) {
         v->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat((i + 1) * kMin, c.values[i]), false);
      }
      EXPECT_EQ(v->GetAggressiveCPUActive(), c.expected);
   }
}

TEST(QorObjectStats, PruneAndCoalesceOverAllSeries)
{
   Ref<QorVmStats> vm = NewVm();
   for (int id : {QOR_VM_CPU_ACT_AVG_ONE_MIN, QOR_VM_MEM_OVERHEAD_GROWTH_RATE}) {
      vm->PushNewStat(id, QorStat(kMin, 1), false);
      vm->PushNewStat(id, QorStat(kMin + 30 * kSec, 2), false);
   }
   vm->Coalesce();
   EXPECT_EQ(vm->_statList[QOR_VM_CPU_ACT_AVG_ONE_MIN]->GetCount(), 1u);
   EXPECT_EQ(vm->GetLatestStat(QOR_VM_CPU_ACT_AVG_ONE_MIN), 2);
   EXPECT_EQ(vm->_statList[QOR_VM_MEM_OVERHEAD_GROWTH_RATE]->GetCount(), 2u); // OPTVM_HIST: left alone

   const QorTime late = kMin + 7200 * kSec;
   EXPECT_FALSE(vm->Prune(late, false));
   EXPECT_EQ(vm->_statList[QOR_VM_MEM_OVERHEAD_GROWTH_RATE]->GetCount(), 1u);
   EXPECT_TRUE(vm->Prune(late, true));

   Ref<QorHostStats> host = MakeRef<QorHostStats>(2, QOR_NUM_HOST_STATS, 3600, 60);
   EXPECT_TRUE(host->Prune(late, false)); // empty series
   host->PushNewStat(QOR_HOST_CPU_RESV, QorStat(kMin, 100), false);
   host->PushNewStat(QOR_HOST_CPU_RESV, QorStat(5 * kMin, 200), false); // a one-sample ring
   EXPECT_EQ(host->GetLatestStat(QOR_HOST_CPU_RESV), 200);
   EXPECT_FALSE(host->Prune(late, false));
   EXPECT_TRUE(host->Prune(late, true));
}

// ---------------------------------------------------------------------------
// Records

namespace {

std::string StatsText(const QorObjectStats& stats)
{
   return QorTest::WriteText([&](FILE* f) { stats.Dump(f); });
}

} // namespace

TEST(QorStatsRecord, VmGoldenText)
{
   Ref<QorVmStats> vm = NewVm(7, 3);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(kMin, 1.5f), true);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(2 * kMin, 2.25f), false);
   vm->PushNewStat(QOR_VM_NET_TX_AVG, QorStat(3 * kMin, -4), false);
   vm->UpdateNonBufferedStat(QOR_VM_STAT_SAMPLE_COUNT, 4);
   vm->UpdateNonBufferedStat(QOR_VM_MEM_SWAP_PLUS_ZIPPED, 0.125f);
   vm->_statsAvailable = true;

   const std::string none = "\t18446744073709551615\t0\t1\n";
   std::string expected = "QorObjectStats:\t7\t11\t1\t11\t3600\n"
                          "RecentStatsCache\t3\t3600\t3600000000\t60000000\t2\t1\n"
                          "QorStat\t60000000\t1.500000\n"
                          "QorStat\t120000000\t2.250000\n";
   expected += "RecentStatsCache\t3\t3600\t3600000000" + none;
   expected += "RecentStatsCache\t256\t3600\t3600000000" + none;
   expected += "RecentStatsCache\t256\t3600\t3600000000" + none;
   expected += "RecentStatsCache\t3\t3600\t3600000000" + none;
   expected += "RecentStatsCache\t3\t3600\t3600000000" + none;
   expected += "RecentStatsCache\t5\t3600\t3600000000\t18446744073709551615\t1\t1\n"
               "QorStat\t180000000\t-4.000000\n";
   for (int i = 0; i < 3; ++i) {
      expected += "RecentStatsCache\t5\t3600\t3600000000" + none;
   }
   expected += "RecentStatsCache\t3\t3600\t3600000000" + none;
   expected += "\t4.000000\n";
   for (int i = 0; i < 10; ++i) {
      expected += "\t0.000000\n";
   }
   expected += "\t0.125000\n";
   EXPECT_EQ(StatsText(*vm), expected);
}

TEST(QorStatsRecord, HostAndTimeStampGoldenText)
{
   Ref<QorHostStats> host = MakeRef<QorHostStats>(3, QOR_NUM_HOST_STATS, 1800, 60);
   host->PushNewStat(QOR_HOST_MEM_RESV, QorStat(kMin, 512), false);
   std::string expected = "QorObjectStats:\t3\t6\t0\t6\t1800\n"
                          "RecentStatsCache\t1\t1800\t1800000000\t18446744073709551615\t0\t1\n"
                          "RecentStatsCache\t1\t1800\t1800000000\t18446744073709551615\t1\t1\n"
                          "QorStat\t60000000\t512.000000\n";
   for (int i = 0; i < 4; ++i) {
      expected += "RecentStatsCache\t1\t1800\t1800000000\t18446744073709551615\t0\t1\n";
   }
   EXPECT_EQ(StatsText(*host), expected);

   RecentStatsCache grid(60, 3600, QOR_STAT_TYPE_TIMESTAMP, true);
   grid.AddNewStat(QorStat(kMin, 0));
   grid.AddNewStat(QorStat(2 * kMin, 0));
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { grid.Dump(f); }),
             "RecentStatsCache\t60\t3600\t3600000000\t18446744073709551615\t2\t0\n"
             "QorStat\t60000000\n"
             "QorStat\t120000000\n");
}

// The sample records are laid out without printf: a value whose "%f" reads
// back as the same float is written as "QorStat\t%lu\t%f\n" prints it; every
// other one (1/3, a tiny value) in digits that read back to it, so that the
// ring read back holds the values written, bit for bit. For values that
// round at the sixth decimal, tiny, huge, negative and negative-zero values
// and time stamps up to the largest, in a ring long enough to be written in
// several pieces.
TEST(QorStatsRecord, SampleRecordsReadAsPrintfWritesThem)
{
   const std::vector<float> values = {0.0f,       -0.0f,       0.5f,        1.0f / 3.0f, 2.0f / 3.0f,
                                      0.0000005f, 0.0000015f,  -0.0000004f, 1e-7f,       -1e-30f,
                                      1e-45f,     123456.789f, 4095.9999f,  -2.5e9f,     3.4028235e38f,
                                      1.7e13f,    -9.1e17f,    16777217.0f, 0.1f,        -1234.5677f};
   const unsigned count = 2000;
   CircularBuffer ring(QOR_STAT_TYPE_FLOAT, count, true);
   CircularBuffer times(QOR_STAT_TYPE_TIMESTAMP, count, true);
   std::string expected;
   std::string expectedTimes;
   char line[512];
   for (unsigned i = 0; i < count; ++i) {
      const QorTime time = i + 1 == count ? QOR_STAT_MAX_TIME_STAMP : static_cast<QorTime>(i) * 999999937;
      const float value = values[i % values.size()] * (i < values.size() ? 1.0f : 1.0f + static_cast<float>(i) / 7.0f);
      ring.InsertStat(QorStat(time, value));
      times.InsertStat(QorStat(time, value));
      char fixed[400];
      std::snprintf(fixed, sizeof fixed, "%f", value);
      if (static_cast<float>(std::strtod(fixed, nullptr)) == value) {
         std::snprintf(line, sizeof line, "QorStat\t%lu\t%s\n", time, fixed);
         expected += line;
      } else {
         std::snprintf(line, sizeof line, "QorStat\t%lu\t", time);
         expected += line;
         expected += '*';
      }
      std::snprintf(line, sizeof line, "QorStat\t%lu\n", time);
      expectedTimes += line;
   }
   // The lines of values "%f" loses are compared up to their value ('*').
   const std::string text = QorTest::WriteText([&](FILE* f) { ring.Dump(f); });
   std::string masked;
   for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string record = text.substr(at, end - at);
      const size_t tab = record.rfind('\t');
      const std::string head = record.substr(0, tab + 1);
      const std::string value = record.substr(tab + 1);
      const size_t here = masked.size();
      masked += record + "\n";
      if (expected.compare(here, head.size() + 1, head + "*") == 0) {
         masked.replace(here, record.size() + 1, head + "*");
      }
      at = end + 1;
   }
   EXPECT_EQ(masked, expected);
   EXPECT_EQ(QorTest::WriteText([&](FILE* f) { times.Dump(f); }), expectedTimes);
   // Read back: the finite values (the reader refuses the others).
   CircularBuffer finite(QOR_STAT_TYPE_FLOAT, count, true);
   for (unsigned i = 0; i < ring.GetCount(); ++i) {
      if (std::isfinite(ring.GetNthFromEarliest(i)._val)) {
         finite.InsertStat(ring.GetNthFromEarliest(i));
      }
   }
   CircularBuffer loaded(QOR_STAT_TYPE_FLOAT, count, true);
   const std::string finiteText = QorTest::WriteText([&](FILE* f) { finite.Dump(f); });
   EXPECT_EQ(QorTest::ReadText(finiteText, [&](FILE* f) { loaded.Load(f, finite.GetCount()); }), "");
   const std::vector<float> written = RingValues(finite);
   const std::vector<float> read = RingValues(loaded);
   ASSERT_EQ(read.size(), written.size());
   for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(std::memcmp(&read[i], &written[i], sizeof(float)), 0) << i << ": " << written[i];
   }
}

namespace {

// Wrapped rings in every series, a full 256-sample predicted series (more
// than the 60 slots a reader used to make), fake times and single values.
Ref<QorVmStats> RichVmStats()
{
   Ref<QorVmStats> vm = NewVm(18446744073709551615ULL, 60);
   for (int id = 0; id < QOR_VM_NUM_BUFFERED_STATS; ++id) {
      const int n = id == QOR_VM_CPU_PREDICTED ? 300 : 70 + id;
      for (int i = 0; i < n; ++i) {
         vm->PushNewStat(id, QorStat((i + 1) * kMin, static_cast<float>(id * 1000 + i) / 8.0f), i == 3);
      }
   }
   for (int id = QOR_VM_NUM_BUFFERED_STATS; id < QOR_VM_NUM_STATS; ++id) {
      vm->UpdateNonBufferedStat(id, static_cast<float>(id) * 1.5f);
   }
   vm->_statsAvailable = true;
   return vm;
}

} // namespace

TEST(QorStatsRecord, WriteReadWriteIsIdentical)
{
   Ref<QorVmStats> vm = RichVmStats();
   const std::string text = StatsText(*vm);
   ASSERT_EQ(vm->_statList[QOR_VM_CPU_PREDICTED]->GetCount(), 256u);

   Ref<QorVmStats> loaded = MakeRef<QorVmStats>(0, 0, 3600, 60);
   std::string rest;
   EXPECT_EQ(QorTest::ReadWrite(text, [&](FILE* f) { loaded->Load(f); }, [&](FILE* f) { loaded->Dump(f); }, &rest),
             text);
   EXPECT_EQ(rest, "");
   EXPECT_EQ(loaded->GetId(), QOR_INVALID_ID);
   EXPECT_TRUE(loaded->IsStatsAvailable());
   // The loaded rings keep their capacities and go on taking samples.
   const RecentStatsCache& predicted = *loaded->_statList[QOR_VM_CPU_PREDICTED];
   EXPECT_EQ(predicted.GetVals().GetCapacity(), 256u);
   EXPECT_EQ(predicted.GetFakeStatTime(), 4 * kMin);
   loaded->PushNewStat(QOR_VM_CPU_PREDICTED, QorStat(400 * kMin, 1), false);
   EXPECT_EQ(predicted.GetCount(), 256u);
   EXPECT_EQ(predicted.GetVals().GetNthFromEarliest(0)._timeStamp, 46 * kMin);

   Ref<QorHostStats> host = MakeRef<QorHostStats>(9, QOR_NUM_HOST_STATS, 3600, 60);
   for (int id = 0; id < QOR_NUM_HOST_STATS; ++id) {
      host->PushNewStat(id, QorStat(kMin * (id + 1), 0.5f * id), id == 2);
   }
   const std::string hostText = StatsText(*host);
   Ref<QorHostStats> hostLoaded = MakeRef<QorHostStats>(0, 0, 3600, 60);
   EXPECT_EQ(QorTest::ReadWrite(hostText, [&](FILE* f) { hostLoaded->Load(f); },
                                [&](FILE* f) { hostLoaded->Dump(f); }),
             hostText);

   RecentStatsCache grid(60, 1200, QOR_STAT_TYPE_TIMESTAMP, true);
   for (int i = 0; i < 75; ++i) {
      grid.AddNewStat(QorStat((i + 1) * kMin, 0));
   }
   const std::string gridText = QorTest::WriteText([&](FILE* f) { grid.Dump(f); });
   RecentStatsCache gridLoaded(5, 3600, QOR_STAT_TYPE_FLOAT, false);
   EXPECT_EQ(QorTest::ReadWrite(gridText, [&](FILE* f) { gridLoaded.Load(f); },
                                [&](FILE* f) { gridLoaded.Dump(f); }),
             gridText);
   EXPECT_EQ(gridLoaded.GetType(), QOR_STAT_TYPE_TIMESTAMP);
   EXPECT_EQ(gridLoaded.GetTimeoutSec(), 1200);
}

// Damaged records raise the model's exception: never a crash, a huge
// allocation or a loop over a count the file cannot hold.
TEST(QorStatsRecord, DamagedRecordsRaiseQorException)
{
   Ref<QorVmStats> vm = NewVm(7, 3);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(kMin, 1.5f), false);
   vm->PushNewStat(QOR_VM_CPU_ACT_AVG_ONE_MIN, QorStat(2 * kMin, 2.5f), false);
   const std::string good = StatsText(*vm);
   const std::string firstCache = "RecentStatsCache\t3\t3600\t3600000000\t18446744073709551615\t2\t1\n";
   ASSERT_EQ(good.find(firstCache), good.find("RecentStatsCache"));
   auto replaced = [&](const std::string& from, const std::string& to) {
      std::string text = good;
      const size_t pos = text.find(from);
      EXPECT_NE(pos, std::string::npos) << from;
      return text.replace(pos, from.size(), to);
   };
   auto cache = [&](const std::string& fields) { return replaced(firstCache, "RecentStatsCache\t" + fields + "\n"); };
   const struct {
      const char* what;
      std::string text;
   } cases[] = {
      {"object label", replaced("QorObjectStats:", "QorObjectStats")},
      {"cache label", replaced("RecentStatsCache", "RecentStatsCachx")},
      {"sample label", replaced("QorStat\t", "QorStar\t")},
      {"sample value", replaced("\t1.500000", "\tabc")},
      {"single value", replaced("\t0.000000\n", "\tx\n")},
      {"series count too large", replaced("\t11\t0\t11\t", "\t12\t0\t12\t")},
      {"series count huge", replaced("\t11\t0\t11\t", "\t2000000000\t0\t2000000000\t")},
      {"series count negative", replaced("\t11\t0\t11\t", "\t-1\t0\t-1\t")},
      {"size differs from the count", replaced("\t11\t0\t11\t", "\t10\t0\t11\t")},
      {"sample count huge", cache("3\t3600\t3600000000\t18446744073709551615\t2000000000\t1")},
      {"sample count above the ring", cache("3\t3600\t3600000000\t18446744073709551615\t4\t1")},
      {"ring of no slots", cache("0\t3600\t3600000000\t18446744073709551615\t0\t1")},
      {"ring of negative size", cache("-5\t3600\t3600000000\t18446744073709551615\t0\t1")},
      {"ring far too large", cache("2000000000\t3600\t3600000000\t18446744073709551615\t2\t1")},
      {"invalid type", cache("3\t3600\t3600000000\t18446744073709551615\t2\t2")},
      // Times of 2^63 microseconds and more.
      {"sample time 2^63", replaced("QorStat\t60000000", "QorStat\t9223372036854775808")},
      {"sample time near the top", replaced("QorStat\t60000000", "QorStat\t18446744073709551614")},
      {"time-out 2^63", cache("3\t3600\t9223372036854775808\t18446744073709551615\t2\t1")},
      {"fake-sample time 2^63", cache("3\t3600\t3600000000\t9223372036854775808\t2\t1")},
      {"negative type", cache("3\t3600\t3600000000\t18446744073709551615\t2\t-1")},
      {"empty file", ""},
      // Values no conversion or comparison of the engine handles.
      {"sample value NaN", replaced("\t1.500000", "\tnan")},
      {"sample value -NaN", replaced("\t1.500000", "\t-nan")},
      {"sample value infinite", replaced("\t1.500000", "\tinf")},
      {"sample value beyond float", replaced("\t1.500000", "\t1e39")},
      {"single value NaN", replaced("\t0.000000\n", "\tnan\n")},
      {"single value infinite", replaced("\t0.000000\n", "\t-inf\n")},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<QorVmStats> loaded = MakeRef<QorVmStats>(0, 0, 3600, 60);
      QorTest::TextInput in(c.text);
      EXPECT_THROW(loaded->Load(in.File()), QorException);
   }
   {
      // The refusal names the line and the value.
      Ref<QorVmStats> loaded = MakeRef<QorVmStats>(0, 0, 3600, 60);
      QorTest::TextInput in(replaced("\t1.500000", "\tnan"));
      try {
         loaded->Load(in.File());
         ADD_FAILURE() << "NaN accepted";
      } catch (const QorException& e) {
         const std::string message = e.what();
         EXPECT_NE(message.find("line "), std::string::npos) << message;
         EXPECT_NE(message.find("field QorStat value: value nan outside the finite floats"), std::string::npos)
            << message;
      }
   }

   // A host record needs the host's six series, a VM record the VM's eleven.
   Ref<QorHostStats> host = MakeRef<QorHostStats>(0, 0, 3600, 60);
   QorTest::TextInput asHost(good);
   EXPECT_THROW(host->Load(asHost.File()), QorException);

   size_t cuts = 0;
   for (size_t pos = good.find('\n'); pos + 1 < good.size(); pos = good.find('\n', pos + 1)) {
      Ref<QorVmStats> loaded = MakeRef<QorVmStats>(0, 0, 3600, 60);
      QorTest::TextInput in(good.substr(0, pos + 1));
      EXPECT_THROW(loaded->Load(in.File()), QorException) << "cut after offset " << pos;
      ++cuts;
   }
   EXPECT_EQ(cuts, 1u + 11 + 2 + 12 - 1);
}
