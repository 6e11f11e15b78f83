// What the host power tests add to the shared cluster builder: a rebalance
// module (it holds the minimum powered-on capacity), hosts with raw and
// measured capacities that left standby long ago, every VM compatible with
// every host, and setters of a working VM's demand and of a working host's
// capacity on a built algorithm object.
//
//    QorTest::PowerCluster p(builder.Build());
//    p.cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
//    Brakvel::Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
//    QorTest::SetVmDemand(*algo, 20, 9000, 8192);
#pragma once

#include "clusterBuilder.h"
#include "moduleTestSupport.h"
#include "scenarioTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"

#include <algorithm>
#include <utility>

namespace QorTest {

struct PowerCluster : ScenarioCluster {
   using ScenarioCluster::ScenarioCluster;
};

// The working VM's demand under every history and its active demand: cpu
// MHz and memory MB without overhead (its maximum entitlements raised to
// hold them), and the cluster demand recomputed.
inline void SetVmDemand(QorRebalanceAlgorithm& algo, QorId vmId, int cpuMhz, int memMB)
{
   QorRebalVm* vm = algo.FindRebalVm(vmId);
   if (vm == nullptr) {
      return;
   }
   for (int h = 0; h < DEMAND_HISTORY_NUM; ++h) {
      vm->_histActiveMhz[h] = cpuMhz;
      vm->_histDemandMB[h] = memMB;
   }
   vm->_activeMhz = cpuMhz;
   vm->_demandMB = memMB;
   vm->_consumedOverheadMB = 0;
   QorEntitled& cpuMax = vm->_entitlements.GetEntitlement(QorEntitled::CPU_MAX);
   QorEntitled& memMax = vm->_entitlements.GetEntitlement(QorEntitled::MEM_MAX);
   cpuMax._entitled = std::max(cpuMax._entitled, cpuMhz);
   memMax._entitled = std::max(memMax._entitled, memMB);
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      algo._histDemandOn[r] = 0;
      algo._histDemandSr[r] = 0;
      algo._clusterWorstLoad[r] = 0;
   }
   algo.CalculateClusterDemand();
}

// The working host's capacity (MHz, MB).
inline void SetHostCapacity(QorRebalanceAlgorithm& algo, QorId hostId, int cpuMhz, int memMB)
{
   QorResourceProvider* host = algo.FindResourceProvider(hostId);
   if (host != nullptr) {
      host->_capacity[QOR_RESOURCE_CPU] = cpuMhz;
      host->_capacity[QOR_RESOURCE_MEM] = memMB;
   }
}

} // namespace QorTest
