// The VM operations that reach into the engine's services: the migration
// estimate from the statistics container, and the fault list of a
// cancelled power-on. Kept apart from the rest of the VM so that the model
// objects do not pull the statistics and fault code into every program.

#include "wyx/algo/qorVm.h"

#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"


int QorVm::AddZabrixTrackQor(QorSpi* spi, const QorHost* /*srcHost*/, const QorHost* /*dstHost*/, int timeLimitSec,
                             int writePercentage, int& downTime)
{
   int granted = 0;
   int sharedZero = 0;
   int active = 0;
   Brakvel::Ref<QorVmStats> stats;
   if (spi != nullptr && spi->_domainStats) {
      spi->_domainStats->GetVmStatsObj(GetId(), stats);
   }
   if (stats) {
      granted = QorSaturateReal<int>(stats->GetLatestStat(QOR_VM_MEM_GRANTED));
      sharedZero = QorSaturateReal<int>(stats->GetLatestStat(QOR_VM_MEM_SHARED_ZERO));
      active = QorSaturateReal<int>(stats->GetLatestStat(QOR_VM_MEM_ACTIVE));
   } else {
      // A VM without statistics migrates as if it had no memory to copy.
      QOR_LOG(qorLogVar, QorLevel::warning, "AddZabrixTrackQor: no statistics for VM %1, estimating with zero memory",
              GetName());
   }
   return AddZabrixEstimate(granted, sharedZero, active, timeLimitSec, writePercentage, downTime);
}

void QorVm::CancelPowerOn(const Brakvel::Ref<Kox::Fault::KoxFault>& fault, QorFaults& faults)
{
   _vmState = QOR_VM_POWERED_OFF;
   faults.AddFault(powerOnVm, GetId(), QOR_INVALID_ID, fault);
}
