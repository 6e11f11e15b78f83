// The ring of samples and the counted series around it: insertion, deletion,
// pruning, range maximum, gap filling and coalescing on the 60-second grid,
// summaries and stable durations, and their dump records.
#include "wyx/algo/qorSampleBuffer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "brakvel/log.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/zynQorUtil.h"

namespace {

// Times read from a dump (samples, fake-sample times, time-outs) are
// microseconds at or below QOR_STAT_MAX_TIME_STAMP: they are converted to
// signed and floating values.
constexpr QorDumpField StatTime(const char* name)
{
   return {name, 0, static_cast<long long>(QOR_STAT_MAX_TIME_STAMP)};
}

} // namespace

// ---------------------------------------------------------------------------
// CircularBuffer

CircularBuffer::CircularBuffer(QorStatType type, unsigned capacity, bool preallocate)
   : _statType(type), _capacity(capacity)
{
   if (preallocate) {
      _statsArray.resize(_capacity);
   }
}

void CircularBuffer::EnsureStorage()
{
   if (_statsArray.size() != _capacity) {
      _statsArray.resize(_capacity);
   }
}

void CircularBuffer::InsertStat(const QorStat& stat)
{
   if (_capacity == 0) {
      return;
   }
   EnsureStorage();
   _statsArray[Slot(_count)] = stat;
   if (_count == _capacity) {
      _start = (_start + 1) % _capacity;
   } else {
      ++_count;
   }
}

void CircularBuffer::DeleteLatest()
{
   if (_count == 0) {
      return;
   }
   _statsArray[Slot(_count - 1)]._timeStamp = QOR_TIME_INFINITE;
   --_count;
}

void CircularBuffer::DeleteEarliest()
{
   if (_count == 0) {
      return;
   }
   _statsArray[_start]._timeStamp = QOR_TIME_INFINITE;
   _start = (_start + 1) % _capacity;
   --_count;
}

void CircularBuffer::PruneStats(QorTime now, QorTime timeout, bool pruneAll)
{
   while (_count > (pruneAll ? 0u : 1u)) {
      const QorTime ts = _statsArray[_start]._timeStamp;
      // ts + timeout < now, without wrapping for time stamps near the top.
      if (ts < now && now - ts > timeout) {
         DeleteEarliest();
      } else {
         break;
      }
   }
}

const QorStat* CircularBuffer::GetMaxInTimeRange(QorTime start, QorTime end) const
{
   // Samples are in ascending time order: bisect for the earliest at or after start.
   unsigned lo = 0;
   unsigned hi = _count;
   while (lo < hi) {
      const unsigned mid = lo + (hi - lo) / 2;
      if (_statsArray[Slot(mid)]._timeStamp < start) {
         lo = mid + 1;
      } else {
         hi = mid;
      }
   }
   if (lo == _count) {
      return nullptr;
   }
   const QorStat* best = &_statsArray[Slot(lo)];
   if (best->_timeStamp >= end) {
      return best;
   }
   // The sample that closes the range takes part in the maximum too.
   for (unsigned i = lo + 1; i < _count; ++i) {
      const QorStat& stat = _statsArray[Slot(i)];
      if (stat._val > best->_val) {
         best = &stat;
      }
      if (stat._timeStamp >= end) {
         break;
      }
   }
   return best;
}

void CircularBuffer::Reset(unsigned capacity)
{
   _capacity = capacity;
   _start = 0;
   _count = 0;
   // No storage until samples come (EnsureStorage, Load): a reader must not
   // allocate what a record merely announces.
   std::vector<QorStat>().swap(_statsArray);
}

void CircularBuffer::Dump(FILE* file) const
{
   // The records as "QorStat\t%lu" and "\t<real>\n" (QorDumpWriteReal) or
   // "\n", laid out in a buffer without parsing a format per number (a dump
   // holds hundreds of thousands of them) and written a buffer at a time.
   constexpr size_t kRecordRoom = 8 + 20 + 1 + kQorDumpRealRoom + 1;
   char text[16384];
   char* out = text;
   const bool withValue = _statType == QOR_STAT_TYPE_FLOAT;
   for (unsigned i = 0; i < _count; ++i) {
      if (static_cast<size_t>(text + sizeof text - out) < kRecordRoom) {
         QorDumpWriteText(file, "QorStat", text, static_cast<size_t>(out - text));
         out = text;
      }
      const QorStat& stat = _statsArray[Slot(i)];
      std::memcpy(out, "QorStat\t", 8);
      out = std::to_chars(out + 8, out + 28, stat._timeStamp).ptr;
      if (withValue) {
         *out++ = '\t';
         out = QorDumpWriteReal(out, stat._val, true);
      }
      *out++ = '\n';
   }
   if (out != text) {
      QorDumpWriteText(file, "QorStat", text, static_cast<size_t>(out - text));
   }
}

void CircularBuffer::Load(FILE* file, unsigned count)
{
   if (count > _capacity) {
      throw QorException::AtFile(file, "QorStat",
                                 "sample count " + std::to_string(count) + " exceeds the ring's " +
                                    std::to_string(_capacity) + " slots");
   }
   // The storage grows with the samples actually read (slots 0 .. count - 1,
   // _start 0); the first insertion afterwards gives the ring its full
   // capacity (EnsureStorage).
   _start = 0;
   _count = 0;
   std::vector<QorStat>().swap(_statsArray);
   _statsArray.reserve(count);
   for (unsigned i = 0; i < count; ++i) {
      QorStat stat;
      QorDumpReadFields(file, {StatTime("QorStat time stamp")}, "QorStat\t%lu", &stat._timeStamp);
      if (_statType == QOR_STAT_TYPE_FLOAT) {
         QorDumpReadFields(file, {QorDumpFinite("QorStat value")}, "\t%f\n", &stat._val);
      } else {
         QorDumpRead(file, "\n");
      }
      _statsArray.push_back(stat);
      ++_count;
   }
}

// ---------------------------------------------------------------------------
// RecentStatsCache

RecentStatsCache::RecentStatsCache(int size, int timeoutSec, QorStatType type, bool preallocate)
   : _maxSize(size),
     _vals(type, static_cast<unsigned>(std::max(size, 0)), preallocate),
     _timeoutSec(timeoutSec),
     _timeout(static_cast<QorTime>(static_cast<int64_t>(timeoutSec) * 1000000)),
     _type(type)
{
}

unsigned RecentStatsCache::AddNewStat(const QorStat& stat)
{
   if (_vals.IsEmpty() || stat._timeStamp > _vals.GetLatestTimeStamp()) {
      _vals.InsertStat(stat);
   } else if (stat._timeStamp == _vals.GetLatestTimeStamp()) {
      _vals.UpdateLatestStatVal(stat);
   }
   return _vals.GetCount();
}

void RecentStatsCache::FillGapInStatSeriesIfNeeded(const QorStat& newStat)
{
   if (_vals.IsEmpty()) {
      return;
   }
   const QorStat latest = _vals.GetLatest();
   if (latest._timeStamp == 0 || newStat._timeStamp <= latest._timeStamp) {
      return;
   }
   // Copies go at latest + k * 60 s for k = 1..n, all before the new sample.
   const QorTime n = (newStat._timeStamp - latest._timeStamp - 1) / QOR_STAT_SAMPLE_INTERVAL;
   const QorTime kept = std::min<QorTime>(n, _vals.GetCapacity());
   for (QorTime k = n - kept + 1; k <= n; ++k) {
      _vals.InsertStat(QorStat(latest._timeStamp + k * QOR_STAT_SAMPLE_INTERVAL, latest._val));
   }
}

QorTime RecentStatsCache::NeedCoalesce() const
{
   const unsigned count = _vals.GetCount();
   if (count <= 1) {
      return QOR_TIME_INFINITE;
   }
   const QorTime latest = _vals.GetLatestTimeStamp();
   QorTime oldest = QOR_TIME_INFINITE;
   for (unsigned n = 1; n < count; ++n) {
      const QorTime ts = _vals.GetNthFromLatest(n)._timeStamp;
      if (ts > latest || latest - ts > QOR_STAT_SAMPLE_INTERVAL - 1) {
         break;
      }
      oldest = ts;
   }
   return oldest;
}

void RecentStatsCache::Coalesce()
{
   const QorTime t = NeedCoalesce();
   if (t == QOR_TIME_INFINITE) {
      return;
   }
   const QorStat latest = _vals.GetLatest();
   while (!_vals.IsEmpty() && _vals.GetLatestTimeStamp() > t) {
      _vals.DeleteLatest();
   }
   _vals.UpdateLatestStatVal(latest);
}

void RecentStatsCache::GetSummaryMeasures(int seconds, bool omitFake, DataSummary& summary) const
{
   summary = DataSummary();
   if (seconds < 60) {
      return;
   }
   const unsigned wanted = std::min<unsigned>(static_cast<unsigned>(seconds / 60), _vals.GetCount());
   const bool skipFake = omitFake && _fakeStatTime != QOR_TIME_INFINITE;
   // DataSummary::AddData's arithmetic, in the same order, on locals: the
   // engine asks for these summaries many times per VM and call.
   int num = 0;
   double sum = 0.0;
   double sqrsum = 0.0;
   double min = 0.0;
   double max = 0.0;
   for (unsigned n = 0; n < wanted; ++n) {
      const QorStat& stat = _vals.GetNthFromLatest(n);
      if (skipFake && stat._timeStamp <= _fakeStatTime) {
         break;
      }
      const double x = stat._val;
      if (num == 0) {
         min = x;
         max = x;
      } else {
         min = std::min(min, x);
         max = std::max(max, x);
      }
      ++num;
      sum += x;
      sqrsum += x * x;
   }
   summary._num = num;
   summary._sum = sum;
   summary._sqrsum = sqrsum;
   summary._min = min;
   summary._max = max;
}

// Walks back from the latest sample. Each sample's value stands for the
// minutes from its own time down to the older sample's; whenever the
// coefficient of variation of the values gathered since the last cut exceeds
// the threshold, the period from the last cut down to that minute is
// recorded (in front: the list runs oldest first) and a new period starts.
// A sample at time 0 or a gap of more than twice the interval ends the walk.
void RecentStatsCache::GetStableDurations(QorTime interval, double threshold, QorTime& earliest,
                                          QorTime& latest, std::list<QorTime>& durations) const
{
   durations.clear();
   earliest = latest = _vals.GetLatestTimeStamp();
   DataSummary summary;
   const unsigned count = _vals.GetCount();
   for (unsigned n = 1; n < count; ++n) {
      const QorStat& newer = _vals.GetNthFromLatest(n - 1);
      const QorStat& older = _vals.GetNthFromLatest(n);
      // Out of order only in a damaged dump: the walk ends before the older
      // time could put `earliest` after `latest`.
      if (older._timeStamp >= newer._timeStamp) {
         break;
      }
      earliest = older._timeStamp;
      const QorTime gap = newer._timeStamp - older._timeStamp;
      if (older._timeStamp == 0 || (gap > interval && gap - interval > interval)) {
         break;
      }
      for (QorTime step = newer._timeStamp;;) {
         summary.AddData(newer._val);
         if (summary.GetCov() > threshold) {
            durations.push_front(latest - step);
            summary = DataSummary();
            latest = step;
         }
         if (step - older._timeStamp <= QOR_STAT_SAMPLE_INTERVAL) {
            break;
         }
         step -= QOR_STAT_SAMPLE_INTERVAL;
      }
   }
}

void RecentStatsCache::Dump(FILE* file) const
{
   // "RecentStatsCache\t%d\t%d\t%lu\t%lu\t%d\t%d\n" without parsing the
   // format: a dump holds one such line per series of every VM.
   // The label, then six fields of a tab and at most 20 digits each.
   char text[16 + 6 * 21 + 1];
   char* out = text;
   std::memcpy(out, "RecentStatsCache", 16);
   out += 16;
   const auto field = [&out](auto value) {
      *out++ = '\t';
      out = std::to_chars(out, out + 20, value).ptr;
   };
   field(_maxSize);
   field(_timeoutSec);
   field(_timeout);
   field(_fakeStatTime);
   field(static_cast<int>(_vals.GetCount()));
   field(static_cast<int>(_type));
   *out++ = '\n';
   QorDumpWriteText(file, "RecentStatsCache", text, static_cast<size_t>(out - text));
   _vals.Dump(file);
}

void RecentStatsCache::Load(FILE* file)
{
   int maxSize = 0;
   int timeoutSec = 0;
   QorTime timeout = 0;
   QorTime fakeStatTime = 0;
   unsigned count = 0;
   int type = 0;
   // The sample count is checked against the size once both are read. A
   // fake-sample time is a time or QOR_TIME_INFINITE (none).
   QorDumpReadFields(file,
                     {{"RecentStatsCache size", 1, QOR_STAT_MAX_RING_CAPACITY},
                      QorDumpNonNegative("RecentStatsCache time-out seconds"), StatTime("RecentStatsCache time-out"),
                      QorDumpAny("RecentStatsCache fake-sample time"),
                      {"RecentStatsCache sample count", 0, QOR_STAT_MAX_RING_CAPACITY},
                      {"RecentStatsCache type", QOR_STAT_TYPE_TIMESTAMP, QOR_STAT_TYPE_FLOAT}},
                     "RecentStatsCache\t%d\t%d\t%lu\t%lu\t%u\t%d\n", &maxSize, &timeoutSec, &timeout, &fakeStatTime,
                     &count, &type);
   QorDumpCheckRange(file, "RecentStatsCache sample count", count, 0, maxSize);
   if (fakeStatTime != QOR_TIME_INFINITE && fakeStatTime > QOR_STAT_MAX_TIME_STAMP) {
      throw QorException::AtFile(file, "RecentStatsCache",
                                 "field RecentStatsCache fake-sample time: value " + std::to_string(fakeStatTime) +
                                    " outside 0.." + std::to_string(QOR_STAT_MAX_TIME_STAMP) + " and is not " +
                                    std::to_string(QOR_TIME_INFINITE));
   }
   _maxSize = maxSize;
   _timeoutSec = timeoutSec;
   _timeout = timeout;
   _fakeStatTime = fakeStatTime;
   _type = static_cast<QorStatType>(type);
   // The ring holds as many slots as the record's series did, so that a
   // predicted-demand series of 256 samples reads back whole; storage is
   // taken only for the samples read.
   _vals.Reset(static_cast<unsigned>(maxSize));
   _vals.SetStatType(_type);
   _vals.Load(file, count);
}
