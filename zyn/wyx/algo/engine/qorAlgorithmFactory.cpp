// The rebalance module's factory of the algorithm object of one call. Kept
// apart from the module so that a program using the module without running
// the algorithm does not link the algorithm.

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"

Brakvel::Ref<QorRebalanceAlgorithm> QorRebalanceModule::GetAlgorithm(QorDomainConfig* cfg, QorDomainStats* stats,
                                                                      bool computeEnt, bool saveEnt)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Brakvel::MakeRef<QorRebalanceAlgorithm>(this, cfg, stats);
   algo->_divideMemo = _divideMemo.get();
   if (computeEnt) {
      algo->EntitlementSetup(saveEnt);
   }
   if (_isNwyxEnabled) {
      algo->InitHostResVectors();
   }
   return algo;
}
