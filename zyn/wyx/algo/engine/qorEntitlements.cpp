// Entitlement records: the idle cost, the per-kind initialisation of a
// working VM's and a working pool's records, and the aggregation of a pool's
// record from its children. Intermediate sums are formed in 64 bits and
// brought back into the records' range, so that no setting near the
// unlimited value wraps.

#include "wyx/algo/engine/qorEntitlements.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <cstdint>

namespace {

// Callers add or multiply in 64 bits first and convert last; an int sum would already have wrapped
// before it got here.
int ToEntitledInt(int64_t value)
{
   return QorSaturate<int>(value);
}

// The closing step of most kinds: nothing entitled beyond the maximum.
void EntitleMinOfMaxAndMin(QorEntitled& rec)
{
   // Reads both bounds as they stand, so it must run again after a later step changes either. A
   // maximum of 500 with a floor of 800 entitles 500.
   rec._entitled = std::min(rec._max, rec._qorMin);
}

// What every VM kind of one resource reads of the VM and the module.
struct VmEntitlementInputs {
   // Binds references into the working VM's model and the module's options, so an instance is
   // meant to live no longer than the Init call that builds it. Both pointers are dereferenced
   // here and must not be null.
   VmEntitlementInputs(const QorRebalVm& vm, const QorResourceModule& module, QorResource rsc)
      : model(*vm._snapshotVm), options(*module.GetOptions())
   {
      const QorResourceAllocInfo& alloc = vm._qorAlloc._resAlloc[rsc];
      reservation = alloc.GetReservationOr0();
      limit = alloc.GetLimitOrUnlimited();
      shares = vm._qorAlloc.GetShares(rsc, vm.GetShareScale(rsc));
      idleCost = QorTaxedEntitlement::GetIdleCost(options.GetIntOption(QOR_OPT_IDLE_TAX));
      // For a CPU kind both overhead fields keep their 0.
      if (rsc == QOR_RESOURCE_MEM) {
         overhead = model.GetOverheadLimit();
         // With an overhead limit of 100, 80 reserved and 50 of allowed growth this gives max(100,
         // 130) = 130.
         overheadGrowth = ToEntitledInt(std::max<int64_t>(
            overhead, static_cast<int64_t>(vm._allowedOverheadGrowthMB) + model._ovhdRsvdMB));
      }
   }

   const QorVm& model;
   const QorOptions& options;
   int reservation = 0;  // R: unset counts 0
   int limit = 0;        // L: unset counts 100000000
   int shares = 0;
   float idleCost = 0.0f;
   int overhead = 0;       // ovh: the model's memory overhead limit
   int overheadGrowth = 0; // ovhGrow: ovh, or the reserved overhead plus the allowed growth when larger
};

// QorCpuBaseEntitled::InitCpuEntitled: the reservation, bounded by the
// limit and by every vCPU running at the fastest core of the cluster.
void InitCpuEntitled(QorEntitled& rec, const VmEntitlementInputs& in, int maxMhz)
{
   // Widened before the multiplication, so that a large VM on fast cores cannot wrap the product.
   const int64_t vcpuBound = static_cast<int64_t>(maxMhz) * in.model._numVcpus;
   rec._qorMin = in.reservation;
   // The reservation wins over both bounds. With 4 vCPUs at 3000 MHz and no limit the maximum is
   // 12000; with a limit of 2000 and a reservation of 3000 it is 3000, so the entitlement set
   // below never exceeds it.
   rec._max = std::max(ToEntitledInt(std::min<int64_t>(in.limit, vcpuBound)), in.reservation);
   rec._shares = in.shares;
   rec._entitled = in.reservation;
}

// QorMemBaseEntitled::InitMemEntitled: reservation and limit, both with the
// overhead limit on top.
void InitMemEntitled(QorEntitled& rec, const VmEntitlementInputs& in)
{
   const int reservedMB = ToEntitledInt(static_cast<int64_t>(in.reservation) + in.overhead);
   const int limitMB = ToEntitledInt(static_cast<int64_t>(in.limit) + in.overhead);
   rec._qorMin = reservedMB;
   rec._max = limitMB;
   rec._shares = in.shares;
   // Unlike the CPU base, the maximum is not raised to the reservation, so the smaller one counts:
   // reservation 4096, limit 2048 and overhead 100 give a floor of 4196 but an entitlement of
   // 2148.
   rec._entitled = std::min(reservedMB, limitMB);
}

// The taxed memory kinds: the memory base, the maximum widened by the
// swapped overhead and the overhead the VM may grow into.
void InitTaxedMemEntitled(QorMemTaxedEntitlement& rec, const VmEntitlementInputs& in, int64_t active)
{
   rec._active = static_cast<float>(active);
   rec._idleCost = in.idleCost;
   InitMemEntitled(rec, in);
   const int64_t max =
      static_cast<int64_t>(in.limit) + in.model._fyxSwappedOverhead + static_cast<int64_t>(in.overheadGrowth);
   // Replaces the maximum InitMemEntitled has just set. An unset limit already counts 100000000,
   // so the overheads added to it are cut off again and the record still reads as unlimited.
   rec._max = ToEntitledInt(std::min<int64_t>(max, QOR_UNLIMITED));
   // The entitlement from InitMemEntitled was held to the narrower maximum and has to be formed
   // anew.
   EntitleMinOfMaxAndMin(rec);
}

// MEM_MB and MEM_PREDICTED: what the demand asks for, at least what must
// stay reserved, at most the maximum.
void InitMemMbEntitled(QorMemMbEntitled& rec, const QorRebalVm& vm, const QorEntitlements& ents,
                       const VmEntitlementInputs& in, int active, int demand)
{
   InitTaxedMemEntitled(rec, in, active);
   if (vm._state == QOR_VM_SPARE) {
      // A zero maximum carries through the two minimums below, so a spare VM is entitled to no
      // memory of this kind, whatever its floor.
      rec._max = 0;
   } else {
      // A demand of 1000 with an overhead growth of 130 asks for 1130, unless the maximum is
      // already lower.
      rec._max = ToEntitledInt(std::min<int64_t>(rec._max, static_cast<int64_t>(demand) + in.overheadGrowth));
   }
   // The floor is what MEM_MIN_LIMIT entitles, not reservation plus overhead; that record and
   // MEM_MAX must hold their values for this VM by now.
   rec._qorMin = ents._memMinLimit._entitled;
   rec._max = std::min(rec._max, ents._memMax._entitled);
   EntitleMinOfMaxAndMin(rec);
}

// A hot-migrating VM (other than one migrating onto its own host) whose
// source and destination the configuration holds: the overhead limit it
// needs on the destination.
bool GetMigrationOverheadNeed(const QorRebalVm& vm, const QorResourceModule& module, int& need)
{
   const QorVm& model = *vm._snapshotVm;
   // On each path that answers false, need is left untouched, so the caller must not use it then.
   if (vm._state != QOR_VM_HOT_MIGRATING || model._destHostId == model._runningOn) {
      return false;
   }
   const QorDomainConfig* config = module.GetDomainConfig();
   if (config == nullptr) {
      return false;
   }
   const Brakvel::Ref<QorHost> src = config->FindHostWithId(model._runningOn);
   const Brakvel::Ref<QorHost> dst = config->FindHostWithId(model._destHostId);
   if (!src || !dst) {
      return false;
   }
   need = module.GetDstOverheadLimitEnt(model, src.GetPtr(), dst.GetPtr(), vm._allowedOverheadGrowthMB);
   return true;
}

} // namespace

float QorTaxedEntitlement::GetIdleCost(int idleTax)
{
   // Also keeps the divisor below at 1 or more. A tax of 75 gives 100 / 25 = 4, a tax of 50 gives
   // 2.
   if (idleTax <= 0 || idleTax >= 100) {
      return 0.0f;
   }
   return 100.0f / static_cast<float>(100 - idleTax);
}

// Each case first replaces its record with a new one, so nothing of an earlier initialisation
// survives, then narrows the bounds and forms the entitlement last. Records of other kinds are
// read as they stand at the call, including what has been added to their entitlement since their
// own Init.
void QorEntitlements::Init(const QorRebalVm& vm, const QorResourceModule& module, QorEntitled::RscType kind,
                           int maxMhz)
{
   const bool spare = vm._state == QOR_VM_SPARE;
   const QorResource rsc = QorEntitled::GetResource(kind);
   const VmEntitlementInputs in(vm, module, rsc);

   switch (kind) {
   case QorEntitled::CPU_BASE:
      _cpuBase = QorCpuBaseEntitled();
      InitCpuEntitled(_cpuBase, in, maxMhz);
      break;

   case QorEntitled::CPU_MAX: {
      QorCpuMaxEntitled& rec = _cpuMax = QorCpuMaxEntitled();
      InitCpuEntitled(rec, in, maxMhz);
      // Drops the vCPU bound: without a limit the maximum becomes 100000000 instead of, say,
      // 12000. This maximum can lie below the reservation, hence the new minimum for the
      // entitlement.
      if (in.options.GetBoolOption(QOR_OPT_ALLOW_UNLIMITED_CPUMAX)) {
         rec._max = in.limit;
         rec._entitled = std::min(in.limit, rec._qorMin);
      }
      const int64_t active = static_cast<int64_t>(vm._peakActiveMhz) + vm._maxLimitedMhz;
      // Active never exceeds the maximum: a peak of 5000 plus 2000 against a maximum of 6000
      // counts 6000.
      rec._active = static_cast<float>(std::min<int64_t>(rec._max, active));
      rec._idleCost = in.idleCost;
      break;
   }

   case QorEntitled::CPU_MHZ: {
      QorCpuMhzEntitled& rec = _cpuMHz = QorCpuMhzEntitled();
      InitCpuEntitled(rec, in, maxMhz);
      // With CPU_MAX entitling 4000, 2500 active and an own maximum of 12000 the maximum is 2500;
      // a reservation of 3000 is then entitled only 2500.
      rec._max = std::min(_cpuMax._entitled, std::min(vm._activeMhz, rec._max));
      EntitleMinOfMaxAndMin(rec);
      break;
   }

   case QorEntitled::CPU_MIN: {
      QorCpuMinEntitled& rec = _cpuMin = QorCpuMinEntitled();
      InitCpuEntitled(rec, in, maxMhz);
      rec._max = std::min(rec._max, _cpuMax._entitled);
      if (spare) {
         const int value = std::min(rec._max, rec._qorMin);
         // Floor, maximum and entitlement become one value, which leaves a spare VM no range
         // between its bounds.
         rec._max = rec._qorMin = rec._entitled = value;
      } else {
         if (in.options.GetBoolOption(QOR_OPT_CAP_RP_RESERVATION)) {
            // The cap follows the activity but does not cut into the reservation: 800 active with
            // 1000 reserved and a maximum of 4000 gives 1000.
            rec._max = std::min(rec._max, std::max(vm._activeMhz, rec._qorMin));
         }
         rec._entitled = std::min(rec._max, rec._entitled);
      }
      break;
   }

   case QorEntitled::CPU_PREDICTED: {
      QorCpuMhzPredicted& rec = _cpuPredicted = QorCpuMhzPredicted();
      InitCpuEntitled(rec, in, maxMhz);
      // A prediction can raise the demand above the current activity but not lower it: 1500 active
      // and 2200 predicted count 2200, which CPU_MAX may cut on the next line.
      const int predicted = std::min(std::max(vm._activeMhz, vm._predictedCpuMhz), rec._max);
      rec._max = std::min(_cpuMax._entitled, predicted);
      EntitleMinOfMaxAndMin(rec);
      break;
   }

   case QorEntitled::MEM_BASE:
      _memBase = QorMemBaseEntitled();
      InitMemEntitled(_memBase, in);
      break;

   case QorEntitled::MEM_MAX: {
      QorMemMaxEntitled& rec = _memMax = QorMemMaxEntitled();
      InitTaxedMemEntitled(rec, in, static_cast<int64_t>(vm._balloonMB) + vm._nzActiveMB);
      // The floor may rise to the MEM_MIN_LIMIT entitlement, so the entitlement is formed a second
      // time.
      rec._qorMin = std::max(rec._qorMin, _memMinLimit._entitled);
      EntitleMinOfMaxAndMin(rec);
      break;
   }

   case QorEntitled::MEM_MB:
      _memMB = QorMemMbEntitled();
      InitMemMbEntitled(_memMB, vm, *this, in, vm._nzActiveMB, vm._demandMB);
      break;

   case QorEntitled::MEM_MIN: {
      QorMemMinEntitled& rec = _memMin = QorMemMinEntitled();
      InitTaxedMemEntitled(rec, in, vm._nzActiveMB);
      rec._demand = vm._demandMB;
      if (spare) {
         // Leaves before the demand is adjusted: a spare VM keeps its plain demand in the record.
         rec._qorMin = rec._max = rec._entitled = _memMinLimit._entitled;
         break;
      }
      rec._qorMin = _memMinLimit._entitled;
      rec._max = std::min(rec._max, _memMax._entitled);
      // Raised to the floor first, so that the cap by demand below cannot push the maximum under
      // it: demand 300 with a floor of 600 caps at 600.
      rec._demand = std::max(rec._demand, rec._qorMin);
      if (in.options.GetBoolOption(QOR_OPT_CAP_RP_RESERVATION)) {
         rec._max = std::min(rec._demand, rec._max);
      }
      EntitleMinOfMaxAndMin(rec);
      break;
   }

   case QorEntitled::MEM_PREDICTED: {
      const int demand = std::max(vm._predictedMemMB, vm._demandMB);
      _memPredicted = QorMemMbPredicted();
      InitMemMbEntitled(_memPredicted, vm, *this, in, demand, demand);
      break;
   }

   // Shares its case with unknown kinds, as GetEntitlement does, so both fall on the same record.
   case QorEntitled::MEM_MIN_LIMIT:
   default: {
      QorMemMinLimitEntitled& rec = _memMinLimit = QorMemMinLimitEntitled();
      InitTaxedMemEntitled(rec, in, vm._consumedOverheadMB);
      if (spare) {
         rec._max = std::min(rec._max, vm.GetUsedMin(QOR_RESOURCE_MEM));
         // Makes the floor equal to the maximum, so the spare VM is entitled to exactly that
         // amount.
         rec._qorMin = rec._max;
         EntitleMinOfMaxAndMin(rec);
         break;
      }
      const int64_t reservation = in.reservation;
      // The reservation plus the larger of the overhead limit and the reserved overhead: 1000 with
      // 100 and 120 gives 1120.
      rec._qorMin = ToEntitledInt(std::max(reservation + in.overhead, reservation + in.model._ovhdRsvdMB));
      // Continuing with a growth of 50, the cap is 1000 + 120 + 50 = 1170. A migration needing 200
      // on its destination lifts it to 1200.
      int64_t cap = reservation + in.model._ovhdRsvdMB + vm._allowedOverheadGrowthMB;
      int need = 0;
      if (GetMigrationOverheadNeed(vm, module, need)) {
         cap = std::max(cap, static_cast<int64_t>(need) + reservation);
      }
      // The cap is first raised to the floor, then held to the maximum from the limit. In the
      // example the maximum is 1200 and the entitlement 1120, if the limit leaves room.
      rec._max = std::min(ToEntitledInt(std::max<int64_t>(cap, rec._qorMin)), rec._max);
      EntitleMinOfMaxAndMin(rec);
      break;
   }
   }
}

void QorEntitled::InitGroupEntitled(const QorRebalGroup& pool, QorResource rsc, bool allowRootLimit)
{
   const QorResourceAllocInfo& alloc = pool._qorAlloc._resAlloc[rsc];
   const bool isRoot = pool.GetParentId() == QOR_INVALID_ID;
   _max = (!allowRootLimit && isRoot) ? QOR_UNLIMITED : alloc.GetLimitOrUnlimited();
   _qorMin = alloc.GetReservationOr0();
   // A pool has no entitlement of its own at this point; AggregateChildren forms it from the
   // children.
   _entitled = 0;
   _shares = pool._qorAlloc.GetShares(rsc, pool.GetShareScale(rsc));
}

// No case reads a record of another kind, so for pools the order of the kinds does not matter,
// unlike for VMs.
void QorEntitlements::Init(const QorRebalGroup& pool, const QorResourceModule& module, QorEntitled::RscType kind)
{
   const bool isRoot = pool.GetParentId() == QOR_INVALID_ID;
   const float idleCost = QorTaxedEntitlement::GetIdleCost(module.GetOptions()->GetIntOption(QOR_OPT_IDLE_TAX));
   // A taxed memory record of a pool starts with nothing active.
   auto initTaxedMem = [&pool, idleCost](QorMemTaxedEntitlement& rec) {
      rec._active = 0.0f;
      rec._idleCost = idleCost;
      rec.InitGroupEntitled(pool, QOR_RESOURCE_MEM, true);
   };

   switch (kind) {
   case QorEntitled::CPU_MAX:
      _cpuMax = QorCpuMaxEntitled();
      _cpuMax.InitGroupEntitled(pool, QOR_RESOURCE_CPU, true);
      _cpuMax._active = 0.0f;
      _cpuMax._idleCost = idleCost;
      break;
   case QorEntitled::CPU_BASE:
      _cpuBase = QorCpuBaseEntitled();
      _cpuBase.InitGroupEntitled(pool, QOR_RESOURCE_CPU, false);
      break;
   case QorEntitled::CPU_MHZ:
      _cpuMHz = QorCpuMhzEntitled();
      _cpuMHz.InitGroupEntitled(pool, QOR_RESOURCE_CPU, true);
      break;
   case QorEntitled::CPU_PREDICTED:
      _cpuPredicted = QorCpuMhzPredicted();
      _cpuPredicted.InitGroupEntitled(pool, QOR_RESOURCE_CPU, true);
      break;
   case QorEntitled::CPU_MIN:
      _cpuMin = QorCpuMinEntitled();
      _cpuMin.InitGroupEntitled(pool, QOR_RESOURCE_CPU, true);
      if (isRoot) {
         // With a floor of 0, aggregation gives the root its children's sum, capped by the
         // maximum, rather than its own reservation.
         _cpuMin._qorMin = 0;
      }
      break;
   case QorEntitled::MEM_BASE:
      _memBase = QorMemBaseEntitled();
      _memBase.InitGroupEntitled(pool, QOR_RESOURCE_MEM, false);
      break;
   case QorEntitled::MEM_MAX:
      _memMax = QorMemMaxEntitled();
      initTaxedMem(_memMax);
      break;
   case QorEntitled::MEM_MB:
      _memMB = QorMemMbEntitled();
      initTaxedMem(_memMB);
      break;
   case QorEntitled::MEM_PREDICTED:
      _memPredicted = QorMemMbPredicted();
      initTaxedMem(_memPredicted);
      break;
   case QorEntitled::MEM_MIN:
      _memMin = QorMemMinEntitled();
      initTaxedMem(_memMin);
      _memMin._demand = 0;
      if (isRoot) {
         _memMin._entitled = 0;
         _memMin._qorMin = 0;
      }
      break;
   case QorEntitled::MEM_MIN_LIMIT:
   default:
      _memMinLimit = QorMemMinLimitEntitled();
      initTaxedMem(_memMinLimit);
      if (isRoot) {
         _memMinLimit._entitled = 0;
         _memMinLimit._qorMin = 0;
      } else if (!pool._qorAlloc._resAlloc[QOR_RESOURCE_MEM].IsExpandable()) {
         // A pool that cannot expand stays within its reservation: with 8192 reserved and children
         // entitled to 9000 it gets 8192. The cap lasts because AggregateChildren leaves this
         // kind's maximum alone.
         _memMinLimit._max = std::min(_memMinLimit._max, _memMinLimit._qorMin);
      }
      break;
   }
}

// Needs this record initialised and the children's records of the kind complete, so child pools
// are aggregated before their parent.
void QorEntitled::AggregateChildren(const QorRebalGroup& pool, RscType kind)
{
   const bool taxed = IsTaxed(kind);
   int64_t entSum = 0;
   int64_t maxSum = 0;
   double activeSum = 0.0;
   for (const Brakvel::Ref<QorNode>& child : pool._rebalChildren) {
      // The working tree holds only working pools and working VMs.
      const QorEntitlements& ents = child->GetObjectType() == QOR_OBJECT_TYPE_GROUP
                                       ? static_cast<const QorRebalGroup&>(*child)._entitlements
                                       : static_cast<const QorRebalVm&>(*child)._entitlements;
      const QorEntitled& rec = ents.GetEntitlement(kind);
      entSum += rec._entitled;
      // Capped at each step, so several unlimited children still add up to 100000000.
      maxSum = std::min<int64_t>(maxSum + rec._max, QOR_UNLIMITED);
      if (taxed) {
         activeSum += static_cast<const QorTaxedEntitlement&>(rec)._active;
      }
   }
   if (kind != MEM_MIN_LIMIT) {
      // This can only lower the maximum, so a pool whose children's maxima have grown needs a
      // fresh Init first. A pool without children drops to 0, and its entitlement with it, even if
      // it has a reservation.
      _max = ToEntitledInt(std::min<int64_t>(_max, maxSum));
   }
   // The maximum wins over the reservation: children entitled to 300, a reservation of 500 and a
   // maximum of 400 give 400.
   _entitled = ToEntitledInt(std::min<int64_t>(_max, std::max<int64_t>(_qorMin, entSum)));
   if (taxed) {
      static_cast<QorTaxedEntitlement&>(*this)._active = static_cast<float>(activeSum);
   }
}
