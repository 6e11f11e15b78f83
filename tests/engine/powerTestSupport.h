// What the host power tests add to the shared cluster builder: a rebalance
// module (it holds the minimum powered-on capacity), hosts with raw and
// measured capacities that left standby long ago, every VM compatible with
// every host, setters of a working VM's demand and of a working host's
// capacity on a built algorithm object, and the power-on search run the way
// the balancing step runs it.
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

#include "wyx/algo/qorHostSet.h"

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

// The cluster's full demand-capacity status: the hosts' scores above and
// below their targets, and whether a power-on or a power-off is called for.
struct DemandStatus {
   float high[QOR_RESOURCE_NUM] = {};
   float low[QOR_RESOURCE_NUM] = {};
   bool on = false;
   bool off = false;
};

inline DemandStatus FullDemandStatus(const QorRebalanceAlgorithm& algo)
{
   DemandStatus status;
   algo.GetFullDemandCapacityStatus(status.high, status.low, status.on, status.off);
   return status;
}

// A power-on search: the status it started from (`off` as the search left
// it), whether it proposed anything, and the clone it ran on.
struct PowerOnSearch {
   DemandStatus status;
   bool proposed = false;
   Brakvel::Ref<QorRebalanceAlgorithm> power;
};

// The power-on search as the balancing step runs it: on a clone of `algo`,
// with `algo` itself as the reference, so the clone keeps only the power-on,
// not the trial's migrations.
inline PowerOnSearch SearchPowerOnOnClone(const Brakvel::Ref<QorRebalanceAlgorithm>& algo, const DemandStatus& status)
{
   PowerOnSearch search;
   search.status = status;
   search.power = algo->Clone();
   search.proposed = search.power->GetPowerOnProposals(search.status.high, search.status.low, QorHostSet(), false,
                                                       algo.GetPtr(), search.status.off);
   return search;
}

// The full demand-capacity status of `algo` and, where it calls for a
// power-on, the search on a clone; otherwise nothing is searched and `power`
// stays empty.
inline PowerOnSearch SearchPowerOn(const Brakvel::Ref<QorRebalanceAlgorithm>& algo)
{
   const DemandStatus status = FullDemandStatus(*algo);
   if (!status.on) {
      PowerOnSearch none;
      none.status = status;
      return none;
   }
   return SearchPowerOnOnClone(algo, status);
}

} // namespace QorTest
