// Allocation settings (see qorAlloc.h): defaults, conversions to and from the
// management API, share arithmetic, changes applied on a host, equality, the
// text form and the dump records.
#include "wyx/algo/qorAlloc.h"

#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/zynQorUtil.h"

#include "brakvel/exception.h"

#include <algorithm>

namespace {

// Share scale used when a change is applied on a host: a pool's.
int32_t PoolShareScale(QorResource rsc)
{
   // Both sides of a change are scaled by the same factor, so level-based and custom counts can be
   // added. Any resource other than cpu takes the memory factor.
   return rsc == QOR_RESOURCE_CPU ? CPU_MAX_SCALING_FACTOR : MEM_MAX_SCALING_FACTOR;
}

Brakvel::Optional<int32_t> Narrow32(const Brakvel::Optional<int64_t>& value)
{
   // Unset must stay unset here, because a reservation, limit or overhead limit of 0 is a real
   // setting.
   if (!value.has_value()) {
      return std::nullopt;
   }
   // Saturation pins large values instead of wrapping them: 5000000000 becomes 2147483647. -1
   // passes through unchanged, so the unlimited marker can still be recognized after narrowing.
   return QorSaturate<int32_t>(*value);
}

Brakvel::Optional<int64_t> Widen64(const Brakvel::Optional<int32_t>& value)
{
   if (!value.has_value()) {
      return std::nullopt;
   }
   return static_cast<int64_t>(*value);
}

// An overhead limit for comparisons: unset and -1 both mean unlimited.
int32_t OverheadOrUnlimited(const Brakvel::Optional<int32_t>& value)
{
   // Load can leave a stored -1 in the overhead limit, while ConvertFromResourceAlloc turns it
   // into unset, so both forms have to compare as equal.
   if (!value.has_value() || *value == YENDL_UNLIMITED_MAX) {
      return QOR_UNLIMITED;
   }
   return *value;
}

const char* LevelText(Kox::SharesInfo::Level level)
{
   switch (level) {
   case Kox::SharesInfo::low:
      return "low";
   case Kox::SharesInfo::normal:
      return "normal";
   case Kox::SharesInfo::high:
      return "high";
   // The custom level has no name. The null result tells ToString to print the share count
   // instead.
   default:
      return nullptr;
   }
}

} // namespace

// ------------------------------------------------------ QorResourceAllocInfo

void QorResourceAllocInfo::ConvertFromResourceAlloc(const Kox::ResourceAllocationInfo& alloc)
{
   _reservation = Narrow32(alloc.reservation);
   _expandableReservation = alloc.expandableReservation;
   _limit = Narrow32(alloc.limit);
   _overheadLimit = Narrow32(alloc.overheadLimit);
   _shares = alloc.shares.shares;
   _sharesLevel = alloc.shares.level;
   // Must run after the limits are assigned, since it rewrites the stored values and not the
   // incoming ones.
   ConvertUnlimitedSettings();
}

void QorResourceAllocInfo::ConvertUnlimitedSettings()
{
   // Only the exact value -1 is cleared. A set limit of 100000000 stays set and is treated as
   // unlimited by the code that reads it.
   if (_limit.has_value() && *_limit == YENDL_UNLIMITED_MAX) {
      _limit.reset();
   }
   if (_overheadLimit.has_value() && *_overheadLimit == YENDL_UNLIMITED_MAX) {
      _overheadLimit.reset();
   }
}

void QorResourceAllocInfo::ConvertToResourceAlloc(Brakvel::Ref<Kox::ResourceAllocationInfo>& alloc) const
{
   // A fresh object replaces whatever the reference held, so an allocation the caller passed in
   // earlier is not modified.
   alloc = Brakvel::MakeRef<Kox::ResourceAllocationInfo>();
   alloc->reservation = Widen64(_reservation);
   alloc->expandableReservation = _expandableReservation;
   // An unset limit goes out as unset, not as -1. ZynQor_ConvertToZynResCfgSpec produces the -1
   // form.
   alloc->limit = Widen64(_limit);
   alloc->overheadLimit = Widen64(_overheadLimit);
   alloc->shares.shares = _shares;
   alloc->shares.level = _sharesLevel;
}

int32_t QorResourceAllocInfo::GetShares(QorResource rsc, int32_t scalingFactor) const
{
   // The custom count is absolute and is returned without scaling. This check also keeps the
   // custom level away from the multiplier functions, which panic on it.
   if (_sharesLevel == Kox::SharesInfo::custom) {
      return _shares;
   }
   int32_t multiplier = rsc == QOR_RESOURCE_CPU ? GetCpuShareLevelMultiplier(_sharesLevel)
                                                : GetMemShareLevelMultiplier(_sharesLevel);
   // The product is formed in 64 bits and then saturated, so a large scaling factor cannot
   // overflow the 32-bit result.
   return QorSaturate<int32_t>(static_cast<int64_t>(multiplier) * scalingFactor);
}

void QorResourceAllocInfo::Dump(FILE* file) const
{
   // Each optional takes two columns, a set flag and a value, with 0 written as the value when
   // unset. This keeps the column count fixed and lets Load tell unset from a set 0: "0 0" against
   // "1 0".
   QorDumpWrite(file, "ResourceAllocationInfo\t%u\t%d\t%u\t%u\t%u\t%d\t%u\t%d\n",
                _reservation.has_value() ? 1u : 0u, _reservation.value_or(0),
                _expandableReservation.has_value() ? 1u : 0u,
                _expandableReservation.value_or(false) ? 1u : 0u, _limit.has_value() ? 1u : 0u,
                _limit.value_or(0), _overheadLimit.has_value() ? 1u : 0u, _overheadLimit.value_or(0));
   Kox::SharesInfo shares;
   shares.shares = _shares;
   shares.level = _sharesLevel;
   ZynQorUtil::DumpSharesInfo(shares, file);
}

void QorResourceAllocInfo::Load(FILE* file)
{
   // The fields are read into locals first because an optional cannot be a scan target. The 0 and
   // 1 flags written with %u read back the same with %d.
   int resSet = 0, res = 0, expSet = 0, expValue = 0, limitSet = 0, limit = 0, ovhdSet = 0, ovhd = 0;
   // A limit or overhead limit of -1 is "unset" to the management API.
   QorDumpReadFields(file,
                     {QorDumpAny("reservation set"), QorDumpNonNegative("reservation"),
                      QorDumpAny("expandable set"), QorDumpAny("expandable"), QorDumpAny("limit set"),
                      {"limit", -1, QOR_DUMP_INT_MAX}, QorDumpAny("overhead limit set"),
                      {"overhead limit", -1, QOR_DUMP_INT_MAX}},
                     "ResourceAllocationInfo\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &resSet, &res, &expSet,
                     &expValue, &limitSet, &limit, &ovhdSet, &ovhd);
   Kox::SharesInfo shares;
   ZynQorUtil::LoadSharesInfo(shares, file);

   // The set flag decides, and the value column is ignored when the flag is 0. A limit of -1 with
   // its flag set is stored as a set -1, since ConvertUnlimitedSettings is not called here.
   _reservation = resSet != 0 ? Brakvel::Optional<int32_t>(res) : std::nullopt;
   _expandableReservation = expSet != 0 ? Brakvel::Optional<bool>(expValue != 0) : std::nullopt;
   _limit = limitSet != 0 ? Brakvel::Optional<int32_t>(limit) : std::nullopt;
   _overheadLimit = ovhdSet != 0 ? Brakvel::Optional<int32_t>(ovhd) : std::nullopt;
   _shares = shares.shares;
   _sharesLevel = shares.level;
}

int32_t GetCpuShareLevelMultiplier(Kox::SharesInfo::Level level)
{
   switch (level) {
   case Kox::SharesInfo::low:
      return CPU_SHARE_LEVEL_LOW;
   case Kox::SharesInfo::normal:
      return CPU_SHARE_LEVEL_NORMAL;
   case Kox::SharesInfo::high:
      return CPU_SHARE_LEVEL_HIGH;
   default:
      // Reached by the custom level, so a caller must handle that level first, as GetShares does.
      NOT_REACHED();
   }
}

int32_t GetMemShareLevelMultiplier(Kox::SharesInfo::Level level)
{
   switch (level) {
   case Kox::SharesInfo::low:
      return MEM_SHARE_LEVEL_LOW;
   case Kox::SharesInfo::normal:
      return MEM_SHARE_LEVEL_NORMAL;
   case Kox::SharesInfo::high:
      return MEM_SHARE_LEVEL_HIGH;
   default:
      NOT_REACHED();
   }
}

// ------------------------------------------------------------------ QorAlloc

QorAlloc::QorAlloc()
   : _empty(false),
     _curParentId(QOR_INVALID_ID)
{
   // Limits and overhead limits are left out of the loop and so stay unset, which means unlimited.
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      QorResourceAllocInfo& info = _resAlloc[r];
      info._reservation = 0;
      info._expandableReservation = true;
      info._sharesLevel = Kox::SharesInfo::normal;
   }
   // The normal multiplier times a pool's share scale.
   _resAlloc[QOR_RESOURCE_CPU]._shares = CPU_SHARE_LEVEL_NORMAL * CPU_MAX_SCALING_FACTOR;
   // GetShares ignores these counts while the level is normal, but ConvertToResourceAlloc and Dump
   // pass them on, so they must agree with the level.
   _resAlloc[QOR_RESOURCE_MEM]._shares = MEM_SHARE_LEVEL_NORMAL * MEM_MAX_SCALING_FACTOR;
}

QorAlloc::QorAlloc(const Kox::ResourceConfigSpec& spec, bool empty, QorId curParentId)
   : _empty(empty),
     _curParentId(curParentId)
{
   _resAlloc[QOR_RESOURCE_CPU].ConvertFromResourceAlloc(spec.cpuAllocation);
   _resAlloc[QOR_RESOURCE_MEM].ConvertFromResourceAlloc(spec.memoryAllocation);
}

void QorAlloc::SetLimit(QorResource rsc, Brakvel::Optional<int64_t> limit)
{
   // -1 is tested on the 64-bit value before narrowing. A value such as 100000000 is stored as a
   // set limit, so a set limit can also mean unlimited.
   if (limit.has_value() && *limit != YENDL_UNLIMITED_MAX) {
      _resAlloc[rsc]._limit = QorSaturate<int32_t>(*limit);
   } else {
      _resAlloc[rsc]._limit.reset();
   }
}

void QorAlloc::InitAlloc(int32_t cpuReservation, Brakvel::Optional<int64_t> cpuLimit, int32_t cpuShares,
                         int32_t memReservation, Brakvel::Optional<int64_t> memLimit, int32_t memShares)
{
   _resAlloc[QOR_RESOURCE_CPU]._reservation = cpuReservation;
   SetLimit(QOR_RESOURCE_CPU, cpuLimit);
   _resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
   _resAlloc[QOR_RESOURCE_CPU]._shares = cpuShares;
   _resAlloc[QOR_RESOURCE_MEM]._reservation = memReservation;
   SetLimit(QOR_RESOURCE_MEM, memLimit);
   _resAlloc[QOR_RESOURCE_MEM]._sharesLevel = Kox::SharesInfo::custom;
   _resAlloc[QOR_RESOURCE_MEM]._shares = memShares;
}

bool QorAlloc::LimitsValid() const
{
   // Equality is allowed. A reservation of 500 with a limit of 400 fails, and so does a
   // reservation above 100000000 with no limit.
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      if (_resAlloc[r].GetReservationOr0() > _resAlloc[r].GetLimitOrUnlimited()) {
         return false;
      }
   }
   return true;
}

void QorAlloc::ApplyDelta(const QorAlloc& cur, const QorAlloc& change, bool add)
{
   // The 64-bit sign widens each product below, so sums of two 32-bit settings cannot overflow
   // before they are clamped.
   const int64_t sign = add ? 1 : -1;
   bool expandable[QOR_RESOURCE_HOST_NUM];
   int32_t limit[QOR_RESOURCE_HOST_NUM];
   int32_t reservation[QOR_RESOURCE_HOST_NUM];
   int32_t shares[QOR_RESOURCE_HOST_NUM];
   // Everything is computed before anything is stored: `cur` or `change`
   // may be this allocation.
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      QorResource rsc = static_cast<QorResource>(r);
      const QorResourceAllocInfo& c = cur._resAlloc[r];
      const QorResourceAllocInfo& d = change._resAlloc[r];
      expandable[r] = d.IsExpandable();
      // An unlimited current limit stays unlimited whatever the change holds. The comparison is
      // needed besides the unset test because an earlier ApplyDelta stores unlimited as a set
      // 100000000.
      if (c._limit.has_value() && *c._limit < QOR_UNLIMITED) {
         int64_t value = *c._limit + sign * d.GetLimitOrUnlimited();
         // With a current limit of 2000, adding 500 gives 2500. Adding a change without a limit
         // gives 100002000, which is clamped to 100000000. The clamp also makes the narrowing cast
         // lossless.
         limit[r] = static_cast<int32_t>(std::clamp<int64_t>(value, 0, QOR_UNLIMITED));
      } else {
         limit[r] = QOR_UNLIMITED;
      }
      int64_t res = static_cast<int64_t>(c.GetReservationOr0()) + sign * d.GetReservationOr0();
      // Subtracting more than is there stops at 0: 300 less 500 gives 0, not -200.
      reservation[r] = QorSaturate<int32_t>(std::max<int64_t>(res, 0));
      int32_t scale = PoolShareScale(rsc);
      // Levels are resolved to counts here, because a sum of two levels has no level of its own. A
      // current cpu level of normal (4000) plus a custom 1000 gives 5000, stored as custom.
      int64_t sh = sign * d.GetShares(rsc, scale) + c.GetShares(rsc, scale);
      shares[r] = QorSaturate<int32_t>(std::max<int64_t>(sh, 0));
   }
   bool empty = change._empty;
   QorId parentId = change._curParentId;

   InitAlloc(reservation[QOR_RESOURCE_CPU], limit[QOR_RESOURCE_CPU], shares[QOR_RESOURCE_CPU],
             reservation[QOR_RESOURCE_MEM], limit[QOR_RESOURCE_MEM], shares[QOR_RESOURCE_MEM]);
   // InitAlloc leaves the expandable flags alone, so they are set separately. Overhead limits are
   // not touched at all and keep this allocation's own values.
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      _resAlloc[r]._expandableReservation = expandable[r];
   }
   _empty = empty;
   _curParentId = parentId;
}

void QorAlloc::GetResourceSettings(Brakvel::Ref<Kox::ResourceConfigSpec>& spec) const
{
   spec = Brakvel::MakeRef<Kox::ResourceConfigSpec>();
   Brakvel::Ref<Kox::ResourceAllocationInfo> cpu;
   Brakvel::Ref<Kox::ResourceAllocationInfo> mem;
   _resAlloc[QOR_RESOURCE_CPU].ConvertToResourceAlloc(cpu);
   _resAlloc[QOR_RESOURCE_MEM].ConvertToResourceAlloc(mem);
   spec->cpuAllocation = *cpu;
   spec->memoryAllocation = *mem;
}

bool QorAlloc::operator==(const QorAlloc& other) const
{
   if (_empty != other._empty || _curParentId != other._curParentId) {
      return false;
   }
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      QorResource rsc = static_cast<QorResource>(r);
      const QorResourceAllocInfo& a = _resAlloc[r];
      const QorResourceAllocInfo& b = other._resAlloc[r];
      // At factor 1 a named level compares by its bare multiplier, so the count stored beside it
      // is ignored. Custom counts compare directly. An unset limit equals a set 100000000.
      if (a.IsExpandable() != b.IsExpandable() || a.GetReservationOr0() != b.GetReservationOr0() ||
          a.GetLimitOrUnlimited() != b.GetLimitOrUnlimited() ||
          a.GetShares(rsc, 1) != b.GetShares(rsc, 1) ||
          OverheadOrUnlimited(a._overheadLimit) != OverheadOrUnlimited(b._overheadLimit)) {
         return false;
      }
   }
   return true;
}

std::string QorAlloc::ToString() const
{
   std::string text;
   for (int r = QOR_RESOURCE_FIRST; r < QOR_RESOURCE_HOST_NUM; r++) {
      const QorResourceAllocInfo& info = _resAlloc[r];
      const char* level = LevelText(info._sharesLevel);
      text += "rsc:";
      text += QorResourceStr(r);
      text += " -- min:" + std::to_string(info.GetReservationOr0());
      text += ", max:" + std::to_string(info.GetLimitOrUnlimited());
      text += ", shares:";
      // A custom level with 1500 shares prints "shares:1500", while a named level prints its name
      // and hides the stored count.
      text += level != nullptr ? std::string(level) : std::to_string(info._shares);
      text += ", ";
   }
   return text;
}

void QorAlloc::Dump(FILE* file) const
{
   QorDumpWrite(file, "QorAlloc\n");
   QorDumpWrite(file, "ResourceConfigSpec\n");
   _resAlloc[QOR_RESOURCE_CPU].Dump(file);
   _resAlloc[QOR_RESOURCE_MEM].Dump(file);
   QorDumpWrite(file, "empty\t%d\t%lu\n", _empty ? 1 : 0, _curParentId);
}

// Reads the records in exactly the order Dump writes them. Both resource records are replaced in
// full, and so is the parent id.
void QorAlloc::Load(FILE* file)
{
   QorDumpRead(file, "QorAlloc\n");
   QorDumpRead(file, "ResourceConfigSpec\n");
   _resAlloc[QOR_RESOURCE_CPU].Load(file);
   _resAlloc[QOR_RESOURCE_MEM].Load(file);
   int empty = 0;
   QorDumpReadFields(file, {{"QorAlloc empty", 0, 1}, QorDumpAny("QorAlloc::_curParentId")}, "empty\t%d\t%lu\n",
                     &empty, &_curParentId);
   // A 0 keeps the flag the allocation had (a fresh allocation's false).
   if (empty != 0) {
      _empty = true;
   }
}

void ZynQor_ConvertToZynResCfgSpec(Kox::ResourceConfigSpec& spec)
{
   for (Kox::ResourceAllocationInfo* alloc : {&spec.cpuAllocation, &spec.memoryAllocation}) {
      // Catches unset limits as well as the set 100000000 that ApplyDelta leaves behind. 99999999
      // is the largest limit that stays as it is.
      if (!alloc->limit.has_value() || *alloc->limit > 99999999) {
         alloc->limit = YENDL_UNLIMITED_MAX;
      }
   }
   // Unlike the limits above, an unset overhead limit stays unset, and the cpu overhead limit is
   // not changed.
   if (spec.memoryAllocation.overheadLimit.has_value() &&
       *spec.memoryAllocation.overheadLimit > 99999999) {
      spec.memoryAllocation.overheadLimit = YENDL_UNLIMITED_MAX;
   }
}
