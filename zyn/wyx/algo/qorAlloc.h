// Allocation settings of a VM or resource pool: reservation, limit, overhead
// limit, expandable reservation and shares, for one resource
// (QorResourceAllocInfo) and for cpu and memory together (QorAlloc), with the
// conversions to and from the management API, the arithmetic of a change
// applied on a host, equality, the text form and the dump records.
//
// Unset values count differently depending on the field: a reservation as 0,
// a limit and an overhead limit as QOR_UNLIMITED (100000000), an expandable
// flag as false. -1 from the management API makes a limit unset.
#pragma once

#include "wyx/algo/base/qorTypes.h"

#include "brakvel/object.h"
#include "kox/resourceConfig.h"

#include <cstdint>
#include <cstdio>
#include <string>

class QorResourceAllocInfo {
public:
   Brakvel::Optional<int32_t> _reservation;           // MHz or MB
   Brakvel::Optional<bool> _expandableReservation;
   Brakvel::Optional<int32_t> _limit;                 // unset: unlimited
   Brakvel::Optional<int32_t> _overheadLimit;         // MB; unset: unlimited
   int32_t _shares = 0;                               // the count when the level is custom
   Kox::SharesInfo::Level _sharesLevel = Kox::SharesInfo::normal;

   // The reservation with unset as 0, the limit with unset as QOR_UNLIMITED,
   // the expandable flag with unset as false.
   int32_t GetReservationOr0() const { return _reservation.value_or(0); }
   int32_t GetLimitOrUnlimited() const { return _limit.value_or(QOR_UNLIMITED); }
   bool IsExpandable() const { return _expandableReservation.value_or(false); }

   // Takes the four optionals (64-bit values saturated to 32 bits), the share
   // count and the level from the management API's allocation, then
   // ConvertUnlimitedSettings.
   void ConvertFromResourceAlloc(const Kox::ResourceAllocationInfo& alloc);
   // A limit or overhead limit of -1 becomes unset.
   void ConvertUnlimitedSettings();
   // A new management API allocation with the same optionals, count and level.
   void ConvertToResourceAlloc(Brakvel::Ref<Kox::ResourceAllocationInfo>& alloc) const;

   // The share count when the level is custom, else the level's multiplier
   // (cpu or memory by `rsc`) times `scalingFactor`.
   int32_t GetShares(QorResource rsc, int32_t scalingFactor) const;

   // "ResourceAllocationInfo\t%u\t%d\t%u\t%u\t%u\t%d\t%u\t%d\n" (32-bit
   // values, unlike the management API's record of the same label) then the
   // shares record of ZynQorUtil::DumpSharesInfo. The level read must be 0 to
   // 3.
   void Dump(FILE* file) const;
   void Load(FILE* file);
};

// Share multipliers of the levels low, normal and high; the custom level has
// none and panics.
int32_t GetCpuShareLevelMultiplier(Kox::SharesInfo::Level level);
int32_t GetMemShareLevelMultiplier(Kox::SharesInfo::Level level);

class QorAlloc {
public:
   // The default allocation: not empty, no parent; for cpu and memory a
   // reservation of 0 (set), expandable, no limits, level normal with 4000
   // (cpu) and 163840 (memory) shares.
   QorAlloc();
   // From the management API's configuration: each resource starts with
   // nothing set and takes the spec's allocation (ConvertFromResourceAlloc).
   QorAlloc(const Kox::ResourceConfigSpec& spec, bool empty, QorId curParentId);

   int32_t GetShares(QorResource rsc, int32_t scalingFactor) const
   {
      return _resAlloc[rsc].GetShares(rsc, scalingFactor);
   }

   // Sets the limit to the value; unset when the value is unset or -1
   // (values saturated to 32 bits).
   void SetLimit(QorResource rsc, Brakvel::Optional<int64_t> limit);

   // Sets both reservations (set), both limits (SetLimit) and both share
   // counts with the level custom. Expandable flags, overhead limits,
   // _empty and _curParentId stay.
   void InitAlloc(int32_t cpuReservation, Brakvel::Optional<int64_t> cpuLimit, int32_t cpuShares,
                  int32_t memReservation, Brakvel::Optional<int64_t> memLimit, int32_t memShares);

   // For cpu and memory, reservation (unset 0) <= limit (unset 100000000).
   bool LimitsValid() const;

   // This allocation becomes the host's current allocation `cur` with
   // `change` added (add) or subtracted: limits clamped to [0, 100000000],
   // reservations and shares at least 0, levels custom; _empty and
   // _curParentId from the change.
   void ApplyDelta(const QorAlloc& cur, const QorAlloc& change, bool add);

   // A new management API configuration: cpuAllocation and memoryAllocation
   // from the two records (ConvertToResourceAlloc).
   void GetResourceSettings(Brakvel::Ref<Kox::ResourceConfigSpec>& spec) const;

   // Equal when _empty and _curParentId are, and per resource the expandable
   // flags (unset false), reservations (unset 0), limits (unset 100000000),
   // GetShares at factor 1 and overhead limits (unset or -1 as 100000000).
   bool operator==(const QorAlloc& other) const;
   bool operator!=(const QorAlloc& other) const { return !(*this == other); }

   // "rsc:cpu -- min:0, max:100000000, shares:normal, rsc:mem -- ..." .
   std::string ToString() const;

   // "QorAlloc\n", "ResourceConfigSpec\n", the cpu and memory records, then
   // "empty\t%d\t%lu\n".
   void Dump(FILE* file) const;
   void Load(FILE* file);

   bool _empty;
   QorId _curParentId;
   QorResourceAllocInfo _resAlloc[QOR_RESOURCE_HOST_NUM]; // cpu, memory
};

// Brings a configuration into the management server's form for unlimited
// values, in place: in both allocations an unset limit or one above 99999999
// becomes -1; then a memory overhead limit above 99999999 becomes -1.
void ZynQor_ConvertToZynResCfgSpec(Kox::ResourceConfigSpec& spec);
