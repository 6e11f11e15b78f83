// Static helpers of the model: ids and time, the dump-line readers, the dump
// directory and its space limit, series summaries, demand-to-capacity ratios,
// the insufficient-resources fault and the records of the management API's
// resource settings. The record reader/writer itself is in qorDumpIO.h.
#pragma once

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace Nurvo {
class MoRef;
class MethodFault;
} // namespace Nurvo
namespace Kox {
class SharesInfo;
class ResourceAllocationInfo;
class ResourceConfigSpec;
} // namespace Kox

class ZynQorUtil {
public:
   // Microseconds per second and per millisecond; bytes per KB and MB.
   static constexpr QorTime SEC2QORTIME = 1000000;
   static constexpr QorTime MS2QORTIME = 1000;
   static constexpr uint64_t KB = 1024;
   static constexpr uint64_t MB = 1048576;

   // ------------------------------------------------------------ ids, time

   // Draws the next process-wide id: an atomic fetch-and-add on a counter
   // that starts at 0, so ids are unique across threads and the first is 0.
   static QorId GetNewUniqueId();

   // The algorithm's current time: the registered service interface's
   // GetCurrentTime when there is one (QorGetDummySpiInstance), else the
   // platform's monotonic clock, in microseconds.
   static QorTime GetCurrentTime();

   // The modification time of a file in whole seconds since the epoch, -1
   // when it cannot be read.
   static int64_t FileChangeTime(const std::string& path);

   // Percentile number to index: up to 50 -> 0, up to 60 -> 1, up to 70 ->
   // 2, up to 80 -> 3, above -> 4.
   static QorPercentile ConvertIntToPercentile(int percentile);

   // ------------------------------------------------------ dump-line readers

   // One token of at most 255 characters (leading white space skipped), then
   // all white space after it (tabs, blanks, line ends). "EMPTY_STRING" gives
   // "". At the end of the file: "" and false.
   static bool ReadStringFromFile(FILE* file, std::string& value);

   // The rest of the current line, at most 255 characters, without its line
   // end (a line feed, and a carriage return before it); a lone carriage
   // return stays. A longer line is cut: the rest, with its line end, stays in
   // the input. "EMPTY_STRING" gives "". At the end of the file: "" and
   // false.
   static bool ReadLineFromFile(FILE* file, std::string& value);

   // A managed-object reference as a token, or as the rest of the line when
   // restOfLine is true. "Type:id" with a type containing "VirtualMachine",
   // "HostSystem", "ResourcePool" or "Datastore" (tested in that order) gives
   // a reference of that type; anything else ("NULL_MOREF", no colon, another
   // type) gives null. False (and null) only at the end of the file.
   static bool ReadMoRefFromFile(FILE* file, Brakvel::Ref<Nurvo::MoRef>& moRef, bool restOfLine);

   // The reference a text names, by the rules of ReadMoRefFromFile.
   static Brakvel::Ref<Nurvo::MoRef> MoRefFromText(const std::string& text);

   // The text a record writes for a reference: "Type:id", or "NULL_MOREF".
   static std::string MoRefText(const Brakvel::Ref<Nurvo::MoRef>& moRef);

   // --------------------------------------------------------- dump directory

   // Creates the directory when the path does not exist.
   static void CreateQorDumpDirectory(const std::string& path);

   // Keeps the files of `dir` whose names match `pattern` within `limitBytes`:
   // when their sizes add up to more, deletes the oldest first, ordered by
   // (modification time, name), until the sum is within the limit; the newest
   // file is never deleted. A limit of 0 or below deletes nothing. Exceptions
   // of the platform's file objects pass to the caller.
   static void EnforceSpaceLimit(const std::string& dir, const std::string& pattern,
                                 int64_t limitBytes);

   // ------------------------------------------------------ ratios, faults

   // demand / capacity; for a capacity of 0, 2147483648.0 when demand is not
   // 0, else 0.
   static float GetUtil(int64_t capacity, int64_t demand);

   // The highest GetUtil over the QOR_RESOURCE_NUM resources, starting from
   // -1.0; `rsc` gets the resource of the first highest (ties keep the
   // lower resource). `rsc` is unchanged when no ratio exceeds -1.0.
   static float GetDemandCapacityRatio(const int64_t capacity[QOR_RESOURCE_NUM],
                                       const int32_t demand[QOR_RESOURCE_NUM], QorResource& rsc);
   static float GetDemandCapacityRatio(const int32_t capacity[QOR_RESOURCE_NUM],
                                       const int32_t demand[QOR_RESOURCE_NUM], QorResource& rsc);

   // total - amount, but not below 0 (the clamped subtraction of the storage
   // entities).
   template <class T>
   static T SubFromTotal(T total, T amount)
   {
      return amount >= total ? T(0) : T(total - amount);
   }

   // Walks two ascending ranges together and answers the first element of
   // the first range that also occurs in the second, or last1.
   template <class It1, class It2>
   static It1 FindAnyInSortedRange(It1 first1, It1 last1, It2 first2, It2 last2)
   {
      while (first1 != last1 && first2 != last2) {
         if (*first1 < *first2) {
            ++first1;
         } else if (*first2 < *first1) {
            ++first2;
         } else {
            return first1;
         }
      }
      return last1;
   }

   // The management API's fault for a shortfall of one resource: cpu and
   // memory the insufficient cpu / memory resources faults with unreserved
   // and requested amounts, disk space NoDiskSpace, anything else a plain
   // InsufficientResourcesFault.
   static void GetInsufficientResourcesFault(QorResource rsc, int64_t unreserved,
                                             int64_t requested,
                                             Brakvel::Ref<Nurvo::MethodFault>& fault);

   // ------------------------------------------- management API resource settings

   // "ResourceConfigSpec\n", then the cpu and the memory allocation.
   static void DumpResourceConfigSpec(const Kox::ResourceConfigSpec& spec, FILE* file);
   static void LoadResourceConfigSpec(Kox::ResourceConfigSpec& spec, FILE* file);
   // "ResourceAllocationInfo\t%u\t%ld\t%u\t%u\t%u\t%ld\t%u\t%ld\n" (set flag and
   // value of reservation, expandable flag, limit and overhead limit; 0 when
   // unset), then the shares.
   static void DumpResourceAllocationInfo(const Kox::ResourceAllocationInfo& alloc, FILE* file);
   static void LoadResourceAllocationInfo(Kox::ResourceAllocationInfo& alloc, FILE* file);
   // "SharesInfo\t%d\t%d\n": share count and level (low 0 .. custom 3).
   static void DumpSharesInfo(const Kox::SharesInfo& shares, FILE* file);
   static void LoadSharesInfo(Kox::SharesInfo& shares, FILE* file);

   // Equality of the management API's resource settings: shares by count and
   // level; allocations by the four optionals (both unset or both set to the
   // same value) and the shares; specs by both allocations.
   static bool IsEqual(const Kox::SharesInfo& a, const Kox::SharesInfo& b);
   static bool IsEqual(const Kox::ResourceAllocationInfo& a, const Kox::ResourceAllocationInfo& b);
   static bool IsEqual(const Kox::ResourceConfigSpec& a, const Kox::ResourceConfigSpec& b);
};

// A running summary of a series of doubles.
class DataSummary {
public:
   // The first value sets min and max; every value counts and adds to the
   // sum and the sum of squares.
   void AddData(double x);
   // sqrsum/num - (sum/num)^2, never negative; 0 without values.
   double GetVar() const;
   // sqrt(variance) / mean; 0 without values or with mean 0.
   double GetCov() const;

   int _num = 0;
   double _sum = 0.0;
   double _sqrsum = 0.0;
   double _min = 0.0;
   double _max = 0.0;
};
