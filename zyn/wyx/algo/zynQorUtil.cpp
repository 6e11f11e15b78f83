// Static helpers of the model (see zynQorUtil.h): ids and time, dump-line
// readers, the dump directory and its space limit, series summaries, ratios,
// the insufficient-resources fault and the resource-settings records.
#include "wyx/algo/zynQorUtil.h"

#include "wyx/algo/qorSpi.h"

#include "brakvel/baseLayer.h"
#include "brakvel/exception.h"
#include "brakvel/system.h"
#include "kox/faults.h"
#include "kox/referenceTypes.h"
#include "kox/resourceConfig.h"
#include "nurvo/moRef.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

// Longest token or line the dump readers take, characters.
constexpr size_t kMaxDumpText = 255;

// Shared by all threads and changed only through the atomic add in GetNewUniqueId.
std::atomic<QorId> nextUniqueId{0};

} // namespace

namespace {

// Writers put QOR_DUMP_EMPTY_STRING where a value is empty, since an empty token would vanish
// between white space. Only a value equal to the whole marker is cleared; one that merely contains
// it stays as read.
void TranslateEmpty(std::string& value)
{
   if (value == QOR_DUMP_EMPTY_STRING) {
      value.clear();
   }
}

} // namespace

// ------------------------------------------------------------------ ids, time

QorId ZynQorUtil::GetNewUniqueId()
{
   // fetch_add hands back the value before the addition, so no two calls share one short of
   // wrap-around. Relaxed order is enough because the counter publishes no other data; the ids say
   // nothing about the order of other memory writes.
   return nextUniqueId.fetch_add(1, std::memory_order_relaxed);
}

// The registered service interface's clock (a dump's time when it was rebuilt
// from a dump), else the platform's monotonic clock.
QorTime ZynQorUtil::GetCurrentTime()
{
   QorSpi* spi = QorGetDummySpiInstance();
   if (spi != nullptr) {
      return spi->GetCurrentTime();
   }
   return static_cast<QorTime>(Brakvel::System::GetMonotonicTime());
}

int64_t ZynQorUtil::FileChangeTime(const std::string& path)
{
   return File_GetModTime(path.c_str());
}

QorPercentile ZynQorUtil::ConvertIntToPercentile(int percentile)
{
   // The tests run upward, so each number takes the first bound it does not exceed: 51 gives
   // QOR_PERCENTILE_60, 80 gives QOR_PERCENTILE_80, 99 gives QOR_PERCENTILE_90, and 0 or a
   // negative number gives QOR_PERCENTILE_50.
   if (percentile <= 50) {
      return QOR_PERCENTILE_50;
   }
   if (percentile <= 60) {
      return QOR_PERCENTILE_60;
   }
   if (percentile <= 70) {
      return QOR_PERCENTILE_70;
   }
   if (percentile <= 80) {
      return QOR_PERCENTILE_80;
   }
   return QOR_PERCENTILE_90;
}

// --------------------------------------------------------- dump-line readers

bool ZynQorUtil::ReadStringFromFile(FILE* file, std::string& value)
{
   value.clear();
   int c;
   while ((c = getc(file)) != EOF && isspace(c)) {
   }
   if (c == EOF) {
      return false;
   }
   // At most 255 characters, as "%255s": a longer token is read by the next
   // reader.
   do {
      // The size is tested before the next getc, so at 255 characters nothing more is consumed and
      // c still holds the character just stored. That character is not white space, so the
      // push-back below is skipped and it is not read twice.
      value += static_cast<char>(c);
   } while (value.size() < kMaxDumpText && (c = getc(file)) != EOF && !isspace(c));
   if (c != EOF && isspace(c)) {
      ungetc(c, file);
   }
   // All white space that follows, line ends included.
   while ((c = getc(file)) != EOF && isspace(c)) {
   }
   if (c != EOF) {
      // This gives the next reader its first character. As line ends were skipped too, a
      // ReadLineFromFile that follows starts at the next text, even when that is on a later line.
      ungetc(c, file);
   }
   // The end of the file right after a token is still a success; only a call that finds no token
   // at all returns false.
   TranslateEmpty(value);
   return true;
}

bool ZynQorUtil::ReadLineFromFile(FILE* file, std::string& value)
{
   value.clear();
   // Room for 255 characters and the terminator. A line of exactly 255 characters leaves its line
   // feed unread, and the next call then returns an empty string and true.
   char buf[kMaxDumpText + 1];
   if (fgets(buf, sizeof buf, file) == nullptr) {
      return false;
   }
   size_t len = strlen(buf);
   if (len > 0 && buf[len - 1] == '\n') {
      len--;
      // The carriage return is looked at only once a line feed has been removed, so "ab\r\n" gives
      // "ab", while "ab\r" at the end of the file keeps its carriage return.
      if (len > 0 && buf[len - 1] == '\r') {
         len--;
      }
   }
   value.assign(buf, len);
   TranslateEmpty(value);
   return true;
}

bool ZynQorUtil::ReadMoRefFromFile(FILE* file, Brakvel::Ref<Nurvo::MoRef>& moRef, bool restOfLine)
{
   // Cleared first so that no earlier reference survives a failed read. Callers tell the end of
   // the file from a null reference by the return value, not by moRef.
   moRef = nullptr;
   std::string text;
   bool read = restOfLine ? ReadLineFromFile(file, text) : ReadStringFromFile(file, text);
   if (!read) {
      return false;
   }
   moRef = MoRefFromText(text);
   return true;
}

Brakvel::Ref<Nurvo::MoRef> ZynQorUtil::MoRefFromText(const std::string& text)
{
   size_t colon = text.find(':');
   if (colon == std::string::npos) {
      return nullptr;
   }
   std::string type = text.substr(0, colon);
   // The split is at the first colon, so an id may contain more of them: "HostSystem:a:b" has the
   // id "a:b".
   std::string id = text.substr(colon + 1);
   // The type is searched for the name rather than compared with it, so a prefix or suffix around
   // "VirtualMachine" is accepted. The order of these tests decides for a type that contains two
   // of the names.
   if (type.find("VirtualMachine") != std::string::npos) {
      return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), id);
   }
   if (type.find("HostSystem") != std::string::npos) {
      return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), id);
   }
   if (type.find("ResourcePool") != std::string::npos) {
      return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::ResourcePool>(), id);
   }
   if (type.find("Datastore") != std::string::npos) {
      return Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::Datastore>(), id);
   }
   return nullptr;
}

std::string ZynQorUtil::MoRefText(const Brakvel::Ref<Nurvo::MoRef>& moRef)
{
   return moRef ? moRef->ToString() : std::string(QOR_DUMP_NULL_MOREF);
}

// ------------------------------------------------------------ dump directory

void ZynQorUtil::CreateQorDumpDirectory(const std::string& path)
{
   Brakvel::Ref<Brakvel::System::File> dir = Brakvel::System::GetSystemFactory()->CreateFile(path);
   if (!dir->Exists()) {
      dir->CreateDirectory();
   }
}

void ZynQorUtil::EnforceSpaceLimit(const std::string& dir, const std::string& pattern,
                                   int64_t limitBytes)
{
   // A limit of 0 or below (a negative DumpSpace) means dumps are kept.
   if (limitBytes <= 0) {
      return;
   }
   Brakvel::Ref<Brakvel::System::File> dirFile = Brakvel::System::GetSystemFactory()->CreateFile(dir);
   std::vector<Brakvel::Ref<Brakvel::System::File>> files = dirFile->ListFiles({pattern});

   // The raw file pointer does not own its object. The references in files keep the objects alive,
   // so that vector must stay in place until the deletions are done.
   struct Entry {
      int64_t mtime;
      std::string name;
      int64_t size;
      Brakvel::System::File* file;
   };
   std::vector<Entry> entries;
   entries.reserve(files.size());
   int64_t total = 0;
   for (const auto& file : files) {
      int64_t size = file->GetSize();
      total += size;
      // The time is left at 0 here and filled in only when the total is over the limit, so the
      // usual case returns without asking for modification times.
      entries.push_back({0, file->GetPath(), size, file.GetPtr()});
   }
   if (total <= limitBytes) {
      return;
   }
   for (Entry& entry : entries) {
      entry.mtime = entry.file->GetModificationTime().GetUtcTime();
   }
   // Oldest first; equal times by the dump's name: its zero-padded
   // millisecond stamp, then its sequence number at that stamp (none for the
   // first dump, "-2-", "-3-" ... before the call type for later ones), then
   // the whole name. That orders dumps written within one clock tick, so
   // the dump just written is never taken for an older one.
   const auto order = [](const Entry& e) {
      const size_t slash = e.name.rfind('/');
      // GetPath may carry directories, so the stamp is looked for after the last slash, or from
      // the start when there is none.
      const size_t base = slash == std::string::npos ? 0 : slash + 1;
      size_t end = base;
      while (end < e.name.size() && isdigit(static_cast<unsigned char>(e.name[end]))) {
         end++;
      }
      const std::string stamp = e.name.substr(base, end - base);
      // A name without a sequence number counts as 1, which puts the first dump of a stamp before
      // "-2-".
      unsigned long sequence = 1;
      if (end < e.name.size() && e.name[end] == '-') {
         size_t digits = end + 1;
         while (digits < e.name.size() && isdigit(static_cast<unsigned char>(e.name[digits]))) {
            digits++;
         }
         // The digits must be followed by another "-", and there may be at most 9 of them, which
         // keeps std::stoul within range. "0005-12-mapVm.dump" gives 12; "0005-mapVm.dump" has no
         // digits after the dash and stays at 1.
         if (digits > end + 1 && digits - end <= 10 && digits < e.name.size() && e.name[digits] == '-') {
            sequence = std::stoul(e.name.substr(end + 1, digits - end - 1));
         }
      }
      // Comparing the length before the text orders stamps by value when their widths differ:
      // "999" comes before "1000". The sequence is compared as a number, so 10 follows 2, which
      // plain text order would reverse.
      return std::make_tuple(e.mtime, stamp.size(), stamp, sequence, e.name);
   };
   std::sort(entries.begin(), entries.end(), [&order](const Entry& a, const Entry& b) { return order(a) < order(b); });
   // The newest file always stays.
   for (size_t i = 0; i + 1 < entries.size() && total > limitBytes; i++) {
      // With sizes 40, 50 and 30 from oldest to newest and a limit of 100, the total of 120 drops
      // to 80 after one deletion and the loop ends. If Delete throws, the files already deleted
      // stay deleted.
      entries[i].file->Delete();
      total -= entries[i].size;
   }
}

// ------------------------------------------------------------ ratios, faults

float ZynQorUtil::GetUtil(int64_t capacity, int64_t demand)
{
   if (capacity == 0) {
      // The large value stands in for a division by zero. No 32-bit demand over a capacity of 1 or
      // more gives a higher ratio, so a demanded resource without capacity is never outranked in
      // GetDemandCapacityRatio.
      return demand != 0 ? 2147483648.0f : 0.0f;
   }
   return static_cast<float>(demand) / static_cast<float>(capacity);
}

float ZynQorUtil::GetDemandCapacityRatio(const int64_t capacity[QOR_RESOURCE_NUM],
                                         const int32_t demand[QOR_RESOURCE_NUM], QorResource& rsc)
{
   // Starting below 0 lets a ratio of 0 win, so rsc is set even when nothing is demanded. Ratios
   // of 0.5, 0.75 and 0.75 return 0.75 with the second resource, because the comparison is strict.
   float best = -1.0f;
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_NUM; r++) {
      float util = GetUtil(capacity[r], demand[r]);
      if (util > best) {
         best = util;
         rsc = static_cast<QorResource>(r);
      }
   }
   return best;
}

float ZynQorUtil::GetDemandCapacityRatio(const int32_t capacity[QOR_RESOURCE_NUM],
                                         const int32_t demand[QOR_RESOURCE_NUM], QorResource& rsc)
{
   // The 64-bit overload needs an array of its own element type. The copy covers the same index
   // range that overload reads, so no uninitialized element is used.
   int64_t wide[QOR_RESOURCE_NUM];
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_NUM; r++) {
      wide[r] = capacity[r];
   }
   return GetDemandCapacityRatio(wide, demand, rsc);
}

void ZynQorUtil::GetInsufficientResourcesFault(QorResource rsc, int64_t unreserved, int64_t requested,
                                               Brakvel::Ref<Nurvo::MethodFault>& fault)
{
   // Only the cpu and memory faults carry the two amounts; the other cases drop them. Each case
   // replaces whatever fault held before.
   switch (rsc) {
   case QOR_RESOURCE_CPU: {
      auto cpuFault = Brakvel::MakeRef<Kox::Fault::InsufficientCpuResourcesFault>();
      cpuFault->unreserved = unreserved;
      cpuFault->requested = requested;
      fault = cpuFault;
      break;
   }
   case QOR_RESOURCE_MEM: {
      auto memFault = Brakvel::MakeRef<Kox::Fault::InsufficientMemoryResourcesFault>();
      memFault->unreserved = unreserved;
      memFault->requested = requested;
      fault = memFault;
      break;
   }
   case QOR_RESOURCE_DISKSPACE:
      fault = Brakvel::MakeRef<Kox::Fault::NoDiskSpace>();
      break;
   default:
      fault = Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>();
      break;
   }
}

// ------------------------------------------- management API resource settings

void ZynQorUtil::DumpResourceConfigSpec(const Kox::ResourceConfigSpec& spec, FILE* file)
{
   QorDumpWrite(file, "ResourceConfigSpec\n");
   // The two allocation records look alike and carry no cpu or memory label, so their order alone
   // tells them apart. LoadResourceConfigSpec must read them in this same order.
   DumpResourceAllocationInfo(spec.cpuAllocation, file);
   DumpResourceAllocationInfo(spec.memoryAllocation, file);
}

void ZynQorUtil::LoadResourceConfigSpec(Kox::ResourceConfigSpec& spec, FILE* file)
{
   QorDumpRead(file, "ResourceConfigSpec\n");
   // Both allocations are read into locals and assigned at the end, so an exception during reading
   // leaves spec as it was.
   Kox::ResourceAllocationInfo cpu;
   Kox::ResourceAllocationInfo mem;
   LoadResourceAllocationInfo(cpu, file);
   LoadResourceAllocationInfo(mem, file);
   spec.cpuAllocation = cpu;
   spec.memoryAllocation = mem;
}

void ZynQorUtil::DumpResourceAllocationInfo(const Kox::ResourceAllocationInfo& alloc, FILE* file)
{
   // Each optional is written as a flag and a value, because the value alone cannot show that it
   // is unset: an unset reservation is "0 0", a reservation of 0 is "1 0". The fields must keep
   // the order and number that LoadResourceAllocationInfo reads.
   QorDumpWrite(file, "ResourceAllocationInfo\t%u\t%ld\t%u\t%u\t%u\t%ld\t%u\t%ld\n",
                alloc.reservation.has_value() ? 1u : 0u, static_cast<long>(alloc.reservation.value_or(0)),
                alloc.expandableReservation.has_value() ? 1u : 0u,
                alloc.expandableReservation.value_or(false) ? 1u : 0u,
                alloc.limit.has_value() ? 1u : 0u, static_cast<long>(alloc.limit.value_or(0)),
                alloc.overheadLimit.has_value() ? 1u : 0u,
                static_cast<long>(alloc.overheadLimit.value_or(0)));
   DumpSharesInfo(alloc.shares, file);
}

void ZynQorUtil::LoadResourceAllocationInfo(Kox::ResourceAllocationInfo& alloc, FILE* file)
{
   // The flags accept any integer, and nonzero means set. An unset value is written as 0, which
   // lies inside the ranges given below, so such a record passes them.
   int resSet = 0, expSet = 0, expValue = 0, limitSet = 0, ovhdSet = 0;
   long res = 0, limit = 0, ovhd = 0;
   // The management API's 64-bit values, saturated to the model's 32 bits
   // where they are taken over; -1 is an unset limit.
   QorDumpReadFields(file,
                     {QorDumpAny("reservation set"), {"reservation", 0, LLONG_MAX}, QorDumpAny("expandable set"),
                      QorDumpAny("expandable"), QorDumpAny("limit set"), {"limit", -1, LLONG_MAX},
                      QorDumpAny("overhead limit set"), {"overhead limit", -1, LLONG_MAX}},
                     "ResourceAllocationInfo\t%d\t%ld\t%d\t%d\t%d\t%ld\t%d\t%ld\n", &resSet, &res, &expSet,
                     &expValue, &limitSet, &limit, &ovhdSet, &ovhd);
   Kox::SharesInfo shares;
   LoadSharesInfo(shares, file);
   // The flag decides, not the value: "0 0" comes back as unset and "1 0" as a real 0. Nothing in
   // alloc changes before both records have been read.
   alloc.reservation = resSet != 0 ? Brakvel::Optional<int64_t>(res) : std::nullopt;
   alloc.expandableReservation = expSet != 0 ? Brakvel::Optional<bool>(expValue != 0) : std::nullopt;
   alloc.limit = limitSet != 0 ? Brakvel::Optional<int64_t>(limit) : std::nullopt;
   alloc.overheadLimit = ovhdSet != 0 ? Brakvel::Optional<int64_t>(ovhd) : std::nullopt;
   alloc.shares = shares;
}

void ZynQorUtil::DumpSharesInfo(const Kox::SharesInfo& shares, FILE* file)
{
   QorDumpWrite(file, "SharesInfo\t%d\t%d\n", shares.shares, static_cast<int>(shares.level));
}

void ZynQorUtil::LoadSharesInfo(Kox::SharesInfo& shares, FILE* file)
{
   int count = 0;
   int level = 0;
   // The level is limited to low through custom so that the cast below can only produce a value of
   // the enumeration.
   QorDumpReadFields(file,
                     {QorDumpNonNegative("SharesInfo shares"),
                      {"SharesInfo level", Kox::SharesInfo::low, Kox::SharesInfo::custom}},
                     "SharesInfo\t%d\t%d\n", &count, &level);
   shares.shares = count;
   shares.level = static_cast<Kox::SharesInfo::Level>(level);
}

bool ZynQorUtil::IsEqual(const Kox::SharesInfo& a, const Kox::SharesInfo& b)
{
   return a.shares == b.shares && a.level == b.level;
}

bool ZynQorUtil::IsEqual(const Kox::ResourceAllocationInfo& a, const Kox::ResourceAllocationInfo& b)
{
   // Comparing optionals keeps unset apart from a set default: an unset reservation differs from a
   // reservation of 0, and an unset expandable flag from false.
   return a.reservation == b.reservation && a.expandableReservation == b.expandableReservation &&
          a.limit == b.limit && a.overheadLimit == b.overheadLimit && IsEqual(a.shares, b.shares);
}

bool ZynQorUtil::IsEqual(const Kox::ResourceConfigSpec& a, const Kox::ResourceConfigSpec& b)
{
   return IsEqual(a.cpuAllocation, b.cpuAllocation) && IsEqual(a.memoryAllocation, b.memoryAllocation);
}

// ------------------------------------------------------------------ summaries

void DataSummary::AddData(double x)
{
   // The count, not the initial 0.0, marks an empty series. Otherwise a series of only positive
   // values would report a minimum of 0.
   if (_num == 0) {
      _min = x;
      _max = x;
   } else {
      _min = std::min(_min, x);
      _max = std::max(_max, x);
   }
   _num++;
   _sum += x;
   _sqrsum += x * x;
}

double DataSummary::GetVar() const
{
   if (_num <= 0) {
      return 0.0;
   }
   double mean = _sum / _num;
   // For the values 2 and 4 the sum is 6 and the sum of squares 20, so the mean is 3 and the
   // variance 20/2 - 9 = 1. This is the variance over all values, divided by the count and not by
   // the count less one.
   double var = _sqrsum / _num - mean * mean;
   // With nearly equal values, rounding can leave the difference slightly below 0, and the square
   // root in GetCov would then give NaN.
   return var < 0.0 ? 0.0 : var;
}

double DataSummary::GetCov() const
{
   if (_num <= 0) {
      return 0.0;
   }
   double mean = _sum / _num;
   if (mean == 0.0) {
      return 0.0;
   }
   // The sign follows the mean: 2 and 4 give 1/3, while -2 and -4 give -1/3.
   return std::sqrt(GetVar()) / mean;
}
