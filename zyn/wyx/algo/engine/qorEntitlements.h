// The entitlement records of a working VM or pool: per kind a bound pair, the
// entitlement and the shares that weigh it against its siblings; the taxed
// kinds also carry the active amount and the idle cost. Eleven kinds, CPU in
// MHz and memory in MB; 100000000 means unlimited and also caps every sum of
// maxima.
#pragma once

#include "wyx/algo/engine/qorEngineFwd.h"
#include "wyx/algo/qorModelFwd.h"
#include "wyx/algo/base/qorTypes.h"

class QorResourceModule;

class QorEntitled {
public:
   // The entitlement kinds; kinds up to CPU_LAST are CPU kinds.
   enum RscType {
      CPU_MAX = 0,
      CPU_BASE = 1,
      CPU_MHZ = 2,
      CPU_MIN = 3,
      CPU_PREDICTED = 4,
      CPU_LAST = 4,
      MEM_MIN_LIMIT = 5,
      MEM_MAX = 6,
      MEM_BASE = 7,
      MEM_MB = 8,
      MEM_MIN = 9,
      MEM_PREDICTED = 10,
      NUM_ENTITLED_RSC = 11,
   };

   // True for CPU_MAX, MEM_MIN_LIMIT, MEM_MAX, MEM_MB and MEM_MIN: the kinds
   // whose share ratio charges idle memory or CPU. MEM_PREDICTED is not,
   // although its record has the taxed fields.
   static bool IsTaxed(RscType kind)
   {
      return kind == CPU_MAX || kind == MEM_MIN_LIMIT || kind == MEM_MAX || kind == MEM_MB || kind == MEM_MIN;
   }
   // The host resource the kind divides.
   static QorResource GetResource(RscType kind) { return kind <= CPU_LAST ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM; }

   // Shares per unit of charged entitlement: the divide serves the record
   // with the highest ratio first. 100000000 while nothing is entitled. A
   // taxed kind charges the idle part (entitled above active) quadratically
   // at the idle cost. `kind` must be the kind of this record (the record
   // of a taxed kind is a QorTaxedEntitlement).
   inline float Ratio(RscType kind) const;
   // The ratio the record would have with `entitled` in place of its own
   // entitlement: the divide computes a record's ratios after its next
   // chunks ahead of time, and they must equal what Ratio gives then.
   inline float RatioAt(RscType kind, int entitled) const;
   void AddEntitlement(int more) { _entitled += more; }

   // The pool's record of the kind aggregated from its working children
   // (pools give their pool record, VMs their VM record of the same kind):
   // the maximum no more than the capped sum of the children's maxima
   // (except MEM_MIN_LIMIT), the entitlement the children's sum held between
   // the reservation and the maximum, and for a taxed kind the summed active
   // amount. `this` is the pool's record of the kind.
   void AggregateChildren(const QorRebalGroup& pool, RscType kind);
   // The group base of a pool for CPU or memory: its limit (100000000 when
   // it has none, or for the root when the kind allows no root limit), its
   // reservation, nothing entitled, its shares.
   void InitGroupEntitled(const QorRebalGroup& pool, QorResource rsc, bool allowRootLimit);

   int _max = 0;
   int _qorMin = 0;
   int _entitled = 0;
   int _shares = 0;
};

class QorTaxedEntitlement : public QorEntitled {
public:
   // 0 when idleTax is 0, else 100 / (100 - idleTax). A tax outside 0 to 99
   // (only a damaged option table holds one) charges nothing either.
   static float GetIdleCost(int idleTax);

   float _active = 0.0f;
   float _idleCost = 0.0f;
};

class QorCpuBaseEntitled : public QorEntitled {};
class QorCpuMinEntitled : public QorCpuBaseEntitled {};
class QorCpuMhzEntitled : public QorCpuBaseEntitled {};
class QorCpuMhzPredicted : public QorCpuBaseEntitled {};
class QorCpuMaxEntitled : public QorTaxedEntitlement {};
class QorMemBaseEntitled : public QorEntitled {};
class QorMemTaxedEntitlement : public QorTaxedEntitlement {};
class QorMemMaxEntitled : public QorMemTaxedEntitlement {};
class QorMemMinLimitEntitled : public QorMemTaxedEntitlement {};
class QorMemMbEntitled : public QorMemTaxedEntitlement {};
class QorMemMbPredicted : public QorMemMbEntitled {};
class QorMemMinEntitled : public QorMemTaxedEntitlement {
public:
   int _demand = 0;
};

// The eleven records of one working VM or pool; a new set is all zero.
class QorEntitlements {
public:
   // The record of the kind; a value outside 0 to 10 gives _memMinLimit.
   QorEntitled& GetEntitlement(QorEntitled::RscType kind)
   {
      return const_cast<QorEntitled&>(static_cast<const QorEntitlements*>(this)->GetEntitlement(kind));
   }
   inline const QorEntitled& GetEntitlement(QorEntitled::RscType kind) const;

   // Initialises the kind's record of a working VM from its settings,
   // demand and statistics (maxMhz: the highest per-core MHz of the
   // cluster's hosts). The kinds that bound themselves by other kinds
   // (CPU_MHZ, CPU_MIN and CPU_PREDICTED by CPU_MAX; MEM_MAX, MEM_MB,
   // MEM_MIN and MEM_PREDICTED by MEM_MIN_LIMIT and MEM_MAX) read those
   // records of this set, so the kinds are initialised in increasing order.
   void Init(const QorRebalVm& vm, const QorResourceModule& module, QorEntitled::RscType kind, int maxMhz);
   // Initialises the kind's record of a working pool from its settings.
   void Init(const QorRebalGroup& pool, const QorResourceModule& module, QorEntitled::RscType kind);

   QorMemMinLimitEntitled _memMinLimit;
   QorCpuMaxEntitled _cpuMax;
   QorMemMaxEntitled _memMax;
   QorCpuBaseEntitled _cpuBase;
   QorCpuMhzEntitled _cpuMHz;
   QorMemBaseEntitled _memBase;
   QorMemMbEntitled _memMB;
   QorCpuMinEntitled _cpuMin;
   QorMemMinEntitled _memMin;
   QorCpuMhzPredicted _cpuPredicted;
   QorMemMbPredicted _memPredicted;
};

// --- inline definitions: both are called from the divide's inner loops.

inline float QorEntitled::Ratio(RscType kind) const
{
   return RatioAt(kind, _entitled);
}

inline float QorEntitled::RatioAt(RscType kind, int entitled) const
{
   if (entitled == 0) {
      return static_cast<float>(QOR_UNLIMITED);
   }
   float charge = static_cast<float>(entitled);
   if (IsTaxed(kind)) {
      const QorTaxedEntitlement& taxed = static_cast<const QorTaxedEntitlement&>(*this);
      // Nothing is less active than idle: a negative sample read from a
      // dump must not turn the charge's denominator to zero.
      const float active = taxed._active > 0.0f ? taxed._active : 0.0f;
      const float idle = static_cast<float>(entitled) - active;
      if (idle > 0.0f) {
         charge += taxed._idleCost * idle * idle / (active + 1.0f);
      }
   }
   return static_cast<float>(_shares) / charge;
}

inline const QorEntitled& QorEntitlements::GetEntitlement(QorEntitled::RscType kind) const
{
   switch (kind) {
   case QorEntitled::CPU_MAX:
      return _cpuMax;
   case QorEntitled::CPU_BASE:
      return _cpuBase;
   case QorEntitled::CPU_MHZ:
      return _cpuMHz;
   case QorEntitled::CPU_MIN:
      return _cpuMin;
   case QorEntitled::CPU_PREDICTED:
      return _cpuPredicted;
   case QorEntitled::MEM_MAX:
      return _memMax;
   case QorEntitled::MEM_BASE:
      return _memBase;
   case QorEntitled::MEM_MB:
      return _memMB;
   case QorEntitled::MEM_MIN:
      return _memMin;
   case QorEntitled::MEM_PREDICTED:
      return _memPredicted;
   case QorEntitled::MEM_MIN_LIMIT:
   default:
      return _memMinLimit;
   }
}
