// Percentile statistics of datastores, virtual disks and VMs: repairs of bad
// input, defaults, and their dump records.

#include "wyx/algo/qorStorageStats.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/base/qorDumpIO.h"

#include <algorithm>
#include <cinttypes>
#include <climits>

namespace {

// Holds percentile records of datastores, virtual disks and VMs, repairs implausible values in
// them, and writes and reads them as text. The sanity checks change a record in place and log each
// value they replace by a limit; Load does not run them, so that is up to the caller. Every record
// ends with the common line of DumpStorageStats, which LoadStorageStats reads last. StatsHistory
// keeps such records by day and leaves their text to each record's own Dump and Load. The labels
// and field order of each Dump and Load pair must change together.
std::string F2(double v)
{
   return Brakvel::PrintFormatter::ToString("%.2f", v);
}

} // namespace

// ---------------------------------------------------------------------------
// QorStorageStats

void QorStorageStats::DumpStorageStats(FILE* file) const
{
   QorDumpWrite(file, "valid:%d\tday:%d\tduration:%" PRId64 "\tstartTime:%" PRId64 "\tendTime:%" PRId64 "\n",
           valid, day, duration, startTimeStamp, endTimeStamp);
}

void QorStorageStats::LoadStorageStats(FILE* file)
{
   // Locals of type long match the %ld conversions below whatever type the 64-bit members have.
   // Where long is 64 bits wide they hold everything DumpStorageStats writes.
   long dur = 0, start = 0, end = 0;
   // A negative duration is rejected, while the time stamps may be any number.
   QorDumpReadFields(file,
                     {QorDumpAny("valid"), QorDumpSigned("day"), {"duration", 0, LLONG_MAX}, QorDumpAny("startTime"),
                      QorDumpAny("endTime")},
                     "valid:%d\tday:%d\tduration:%ld\tstartTime:%ld\tendTime:%ld\n", &valid, &day, &dur, &start,
                     &end);
   duration = dur;
   startTimeStamp = start;
   endTimeStamp = end;
}

// ---------------------------------------------------------------------------
// QorTulkStats

void QorTulkStats::SetDefaultTulkStats()
{
   // The write side gets a quarter of the read side in whole numbers. k = 5 gives oioRead 5,
   // oioWrite 1, wRead 620 and wWrite 155; for k below 4 oioWrite is 0 although wWrite is not. The
   // throughput figures, the space rate and the common fields are left alone.
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      const int k = p + 1;
      oioRead[p] = static_cast<float>(k);
      oioWrite[p] = static_cast<float>(k / 4);
      wRead[p] = 124 * k;
      wWrite[p] = (124 * k) / 4;
   }
}

// Adds the other record slot by slot into this one. Widening one operand to 64 bits makes the
// whole sum 64-bit, so 2000000000 + 500000000 does not overflow before QorSaturate brings it back
// to int.
void QorTulkStats::AddStats(const QorTulkStats& other)
{
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      oioRead[p] += other.oioRead[p];
      oioWrite[p] += other.oioWrite[p];
      // Each may be as large as an int holds: summed wide.
      wRead[p] = QorSaturate<int>(static_cast<int64_t>(wRead[p]) + other.wRead[p]);
      wWrite[p] = QorSaturate<int>(static_cast<int64_t>(wWrite[p]) + other.wWrite[p]);
      readKbps[p] = QorSaturate<int>(static_cast<int64_t>(readKbps[p]) + other.readKbps[p]);
      writeKbps[p] = QorSaturate<int>(static_cast<int64_t>(writeKbps[p]) + other.writeKbps[p]);
   }
   spaceCommittedAvgRate += other.spaceCommittedAvgRate;
   // The sum is only backed by the time both records cover, hence the shorter duration.
   duration = std::min(duration, other.duration);
   // The sum counts as valid whatever the two flags were before. The day and the time stamps stay
   // those of this record.
   valid = 1;
}

// Overwrites the percentiles, the space rate, the valid flag, the day and the duration. The start
// and end time stamps are not taken over.
void QorTulkStats::InitFrom(const QorTulkStats& other)
{
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      oioRead[p] = other.oioRead[p];
      oioWrite[p] = other.oioWrite[p];
      wRead[p] = other.wRead[p];
      wWrite[p] = other.wWrite[p];
      readKbps[p] = other.readKbps[p];
      writeKbps[p] = other.writeKbps[p];
   }
   spaceCommittedAvgRate = other.spaceCommittedAvgRate;
   valid = other.valid;
   day = other.day;
   duration = other.duration;
}

namespace {

// The repairs of bad percentile input. Each one is logged at error level
// under the name of the check, with every value printed as "%.2f".
template <class... Args>
void LogRepair(const char* check, const std::string& text, const Args&... values)
{
   // The placeholders %1, %2 and so on in the text are filled in the order of the values, so
   // callers must pass them in that order. Whole numbers are printed with decimals too, 300 as
   // "300.00".
   QOR_LOG(qorLogVar, QorLevel::error, (std::string(check) + ": bad input - " + text).c_str(), F2(values)...);
}

// A negative value becomes 0.
template <class T>
void RaiseToZero(const char* check, const char* name, T& value)
{
   if (value < 0) {
      LogRepair(check, std::string(name) + " %1 setting it to zero", value);
      value = 0;
   }
}

// A value above max becomes max.
template <class T>
void CapAt(const char* check, const char* name, T& value, T max)
{
   if (value > max) {
      LogRepair(check, std::string(name) + " %1 setting it to %2", value, max);
      value = max;
   }
}

// The check's name goes into each log line, as both checks share the same repair helpers.
const char* const kTulkCheck = "CheckTulkstatsSanity";
const char* const kDatastoreCheck = "CheckDatastoreStatsSanity";

// The largest queue weight that a number of outstanding I/Os supports.
int MaxWeightFor(float oio)
{
   // The result is truncated: 4 outstanding I/Os give 6 * 36 * 1.4 = 302.4, so 302. The caller has
   // already limited the number to 0 to 128, which keeps the product far inside the int range.
   return static_cast<int>((static_cast<double>(oio) + 2.0) * 36 * 1.4);
}

// Without outstanding I/Os there is no queue weight; a weight above twice
// what the outstanding I/Os support, or negative, is replaced by the
// supported weight.
void FixTulkWeight(float oio, int& w, const char* oioName, const char* wName)
{
   // This case is not logged, and it also spares an idle slot the bound below, which is 100 even
   // for 0 outstanding I/Os.
   if (oio < 0.1f) {
      w = 0;
      return;
   }
   const int m = MaxWeightFor(oio);
   // With 4 outstanding I/Os m is 302: a weight of 604 is kept, while 605 or -1 becomes 302. The
   // factor of two leaves room for ordinary deviation.
   if (w > 2 * m || w < 0) {
      LogRepair(kTulkCheck, std::string(wName) + " %1 " + oioName + " = %2 setting it to %3", w, oio, m);
      w = m;
   }
}

} // namespace

void QorTulkStats::CheckTulkstatsSanity()
{
   // The outstanding I/Os are repaired before the weights, because the weight limit is computed
   // from them. An oioRead of -3 with a wRead of 50 first becomes 0, and then the weight becomes 0
   // as well.
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      RaiseToZero(kTulkCheck, "oioRead", oioRead[p]);
      RaiseToZero(kTulkCheck, "oioWrite", oioWrite[p]);
      CapAt(kTulkCheck, "oioRead", oioRead[p], 128.0f);
      CapAt(kTulkCheck, "oioWrite", oioWrite[p], 128.0f);
      FixTulkWeight(oioRead[p], wRead[p], "oioRead", "wRead");
      FixTulkWeight(oioWrite[p], wWrite[p], "oioWrite", "wWrite");
   }
}

void QorTulkStats::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorTulkStoreStats\t%d\n", NUM_PERCENTILES);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      // The strings made by QorDumpReal are temporaries that live until this call ends, so their
      // c_str() pointers must not be kept beyond it.
      QorDumpWrite(file, "TULK\tPercentile:%d\toioR:%s\toioW:%s\twR:%d\twW:%d\trKbps:%d\twKbps:%d\n", p,
              QorDumpReal(oioRead[p]).c_str(), QorDumpReal(oioWrite[p]).c_str(), wRead[p], wWrite[p],
              readKbps[p], writeKbps[p]);
   }
   QorDumpWrite(file, "SpaceCommittedAverageRate:%s\n", QorDumpReal(spaceCommittedAvgRate).c_str());
   DumpStorageStats(file);
}

void QorTulkStats::Load(FILE* file)
{
   int count = 0;
   // The arrays have a fixed size, so a record with any other number of percentiles is refused.
   QorDumpReadFields(file, {{"QorTulkStoreStats count", NUM_PERCENTILES, NUM_PERCENTILES}},
                     "QorTulkStoreStats\t%d\n", &count);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      int pct = 0;
      // The range p to p forces the rows to come in order and without gaps, so pct needs no
      // further use. Values go straight into the arrays: when a later row fails, the earlier ones
      // have already been replaced.
      QorDumpReadFields(file,
                        {{"TULK Percentile", p, p}, QorDumpFinite("TULK oioR"), QorDumpFinite("TULK oioW"),
                         QorDumpNonNegative("TULK wR"), QorDumpNonNegative("TULK wW"),
                         QorDumpNonNegative("TULK rKbps"), QorDumpNonNegative("TULK wKbps")},
                        "TULK\tPercentile:%d\toioR:%f\toioW:%f\twR:%d\twW:%d\trKbps:%d\twKbps:%d\n", &pct,
                        &oioRead[p], &oioWrite[p], &wRead[p], &wWrite[p], &readKbps[p], &writeKbps[p]);
   }
   // Read with %lf as this member is a double, unlike the float percentiles above.
   QorDumpReadFields(file, {QorDumpFinite("SpaceCommittedAverageRate")}, "SpaceCommittedAverageRate:%lf\n",
                     &spaceCommittedAvgRate);
   LoadStorageStats(file);
}

// ---------------------------------------------------------------------------
// QorDataStoreStats

namespace {

// Reports neighbours that fall by more than 0.0001; it changes nothing. For 5, 3, 4 only the pair
// 5 and 3 is logged. Converting to double first lets one template serve int and double arrays and
// keeps an int difference from overflowing.
template <class T>
void LogOutOfOrder(const T* values, const char* name)
{
   for (int p = 0; p + 1 < NUM_PERCENTILES; p++) {
      if (static_cast<double>(values[p]) - static_cast<double>(values[p + 1]) > static_cast<double>(0.0001f)) {
         QOR_LOG(qorLogVar, QorLevel::verbose,
                 (std::string("SortPercentiles: ") + name + " percentiles out of order %1 %2 ").c_str(),
                 values[p], values[p + 1]);
      }
   }
}

} // namespace

void QorDataStoreStats::CheckDatastoreStatsSanity()
{
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      RaiseToZero(kDatastoreCheck, "oioRead", oioRead[p]);
      RaiseToZero(kDatastoreCheck, "oioWrite", oioWrite[p]);
      // The limit has to be a double literal, because CapAt deduces one type from both the value
      // and the limit, and these arrays are doubles.
      CapAt(kDatastoreCheck, "oioRead", oioRead[p], 1024.0);
      CapAt(kDatastoreCheck, "oioWrite", oioWrite[p], 1024.0);
      // Latencies have a lower limit only.
      RaiseToZero(kDatastoreCheck, "latRead", latRead[p]);
      RaiseToZero(kDatastoreCheck, "latWrite", latWrite[p]);
   }
}

// Sorts seven arrays in ascending order, each on its own, so the values in one slot may come from
// different slots afterwards. wRead and wWrite keep their order.
void QorDataStoreStats::SortPercentiles()
{
   // Logged before sorting, since the sort removes the evidence.
   LogOutOfOrder(oioRead, "oioRead");
   LogOutOfOrder(oioWrite, "oioWrite");
   LogOutOfOrder(latRead, "latRead");
   LogOutOfOrder(latWrite, "latWrite");
   LogOutOfOrder(iopsRead, "iopsRead");
   LogOutOfOrder(iopsWrite, "iopsWrite");
   LogOutOfOrder(vmObservedLatency, "vmObservedLatency");
   std::sort(oioRead, oioRead + NUM_PERCENTILES);
   std::sort(oioWrite, oioWrite + NUM_PERCENTILES);
   std::sort(latRead, latRead + NUM_PERCENTILES);
   std::sort(latWrite, latWrite + NUM_PERCENTILES);
   std::sort(vmObservedLatency, vmObservedLatency + NUM_PERCENTILES);
   std::sort(iopsRead, iopsRead + NUM_PERCENTILES);
   std::sort(iopsWrite, iopsWrite + NUM_PERCENTILES);
}

void QorDataStoreStats::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorDataStoreStats\t%d\n", NUM_PERCENTILES);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      // The labels, "iosW" included, are matched literally by Load, so a new spelling here needs
      // the same change there.
      QorDumpWrite(file,
              "DS\tPercentile:%d\toioR:%s\toioW:%s\tlatR:%s\tlatW:%s\tiopR:%d\tiosW:%d\twR:%d\twW:%d\tvmLat:%s\n", p,
              QorDumpReal(oioRead[p]).c_str(), QorDumpReal(oioWrite[p]).c_str(), QorDumpReal(latRead[p]).c_str(),
              QorDumpReal(latWrite[p]).c_str(), iopsRead[p], iopsWrite[p], wRead[p], wWrite[p],
              QorDumpReal(vmObservedLatency[p]).c_str());
   }
   QorDumpWrite(file, "slope:%s\tintercept:%s\n", QorDumpReal(slope).c_str(), QorDumpReal(intercept).c_str());
   DumpStorageStats(file);
}

void QorDataStoreStats::Load(FILE* file)
{
   int count = 0;
   QorDumpReadFields(file, {{"QorDataStoreStats count", NUM_PERCENTILES, NUM_PERCENTILES}},
                     "QorDataStoreStats\t%d\n", &count);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      int pct = 0;
      // Reals only have to be finite and may be negative; whole numbers must not be negative.
      QorDumpReadFields(
         file,
         {{"DS Percentile", p, p}, QorDumpFinite("DS oioR"), QorDumpFinite("DS oioW"), QorDumpFinite("DS latR"),
          QorDumpFinite("DS latW"), QorDumpNonNegative("DS iopR"), QorDumpNonNegative("DS iosW"),
          QorDumpNonNegative("DS wR"), QorDumpNonNegative("DS wW"), QorDumpFinite("DS vmLat")},
         "DS\tPercentile:%d\toioR:%lf\toioW:%lf\tlatR:%lf\tlatW:%lf\tiopR:%d\tiosW:%d\twR:%d\twW:%d\tvmLat:%lf\n",
         &pct, &oioRead[p], &oioWrite[p], &latRead[p], &latWrite[p], &iopsRead[p], &iopsWrite[p], &wRead[p], &wWrite[p],
         &vmObservedLatency[p]);
   }
   // This line stands between the percentile rows and the common line, as Dump writes it.
   QorDumpReadFields(file, {QorDumpFinite("slope"), QorDumpFinite("intercept")}, "slope:%lf\tintercept:%lf\n",
                     &slope, &intercept);
   LoadStorageStats(file);
}

// ---------------------------------------------------------------------------
// QorVmCpuMemStats

void QorVmCpuMemStats::Dump(FILE* file) const
{
   // The count is written so that Load can refuse a record made with another number of
   // percentiles.
   QorDumpWrite(file, "QorVmCpuMemStats\t%d\n", NUM_PERCENTILES);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      QorDumpWrite(file, "VM\tPercentile:%d\tmemactive:%s\tcpuactive:%s\n", p, QorDumpReal(memactive[p]).c_str(),
              QorDumpReal(cpuactive[p]).c_str());
   }
   DumpStorageStats(file);
}

void QorVmCpuMemStats::Load(FILE* file)
{
   int count = 0;
   QorDumpReadFields(file, {{"QorVmCpuMemStats count", NUM_PERCENTILES, NUM_PERCENTILES}},
                     "QorVmCpuMemStats\t%d\n", &count);
   for (int p = 0; p < NUM_PERCENTILES; p++) {
      int pct = 0;
      // %f fits the float arrays here; the datastore record needs %lf for its doubles.
      QorDumpReadFields(file,
                        {{"VM Percentile", p, p}, QorDumpFinite("VM memactive"), QorDumpFinite("VM cpuactive")},
                        "VM\tPercentile:%d\tmemactive:%f\tcpuactive:%f\n", &pct, &memactive[p], &cpuactive[p]);
   }
   LoadStorageStats(file);
}

// ---------------------------------------------------------------------------
// StatsHistory

template <class T>
void StatsHistory<T>::Push(const Brakvel::Ref<T>& record)
{
   // Every day moves one back; the record of day 6 drops out.
   for (int d = HIST_MAX_DAYS - 1; d > 0; d--) {
      // Runs from the oldest day down, so each record is moved before its slot is overwritten.
      // Going upwards would copy the newest record into every slot.
      _history[d] = _history[d - 1];
   }
   // The history shares the record with the caller through the reference.
   _history[HIST_CURRENT_STATS] = record;
}

template <class T>
Brakvel::Ref<T> StatsHistory<T>::Get(int day) const
{
   if (day < 0 || day >= HIST_MAX_DAYS) {
      // A day out of range and a day without a record both give null, so callers have to test the
      // result.
      return nullptr;
   }
   return _history[day];
}

template <class T>
void StatsHistory<T>::Dump(FILE* file) const
{
   QorDumpWrite(file, "StatsHistory:\t%zu\n", _history.size());
   for (size_t i = 0; i < _history.size(); i++) {
      // Empty days get a line too, with the flag 1 and no record after it, so the reader knows
      // whether a record follows.
      QorDumpWrite(file, "ID:\t%d\t empty:%d\n", static_cast<int>(i), _history[i].IsNull() ? 1 : 0);
      if (!_history[i].IsNull()) {
         _history[i]->Dump(file);
      }
   }
}

template <class T>
void StatsHistory<T>::Load(FILE* file)
{
   const size_t count = QorDumpReadCount(file, "StatsHistory:\t%d\n", HIST_MAX_DAYS);
   for (size_t i = 0; i < count; i++) {
      int id = -1;
      int empty = 0;
      // The id picks the slot below, not the loop counter, hence the check against the bounds of
      // the array.
      QorDumpReadFields(file, {{"StatsHistory ID", 0, HIST_MAX_DAYS - 1}, QorDumpAny("StatsHistory empty")},
                        "ID:\t%d\t empty:%d\n", &id, &empty);
      // A day marked empty has no record to read, and its slot keeps what it held.
      if (empty == 0) {
         Brakvel::Ref<T> record = Brakvel::MakeRef<T>();
         record->Load(file);
         // Stored only after the whole record has been read, so a failed read leaves this slot
         // unchanged.
         _history[id] = record;
      }
   }
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here. A further record type needs its own line, as well as a default constructor,
// Dump and Load.
template class StatsHistory<QorDataStoreStats>;
template class StatsHistory<QorTulkStats>;
