// What the tests of the snapshot, consumers, providers and algorithm object
// add to the shared cluster builder: a resource module over a built
// cluster, hosts with raw capacities and measured reservation capacity, and
// an algorithm object over the cluster.
//
//    QorTest::EngineCluster e(QorTest::MakeSmallCluster());
//    e.MeasureAllHosts();
//    Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
#pragma once

#include "clusterBuilder.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorStats.h"

namespace QorTest {

struct EngineCluster {
   explicit EngineCluster(Cluster built) : cluster(std::move(built))
   {
      module = Brakvel::MakeRef<StubModule>(cluster.spi.GetPtr());
      // Every host reports its raw capacity; the builder leaves it 0.
      for (auto& entry : cluster.hosts) {
         QorHost& host = *entry.second;
         for (int r = 0; r < QOR_RESOURCE_HOST_NUM; ++r) {
            host._rawCap[r] = static_cast<int>(host._capacity._total[r]);
            host._uncapRawCap[r] = static_cast<int>(host._capacity._total[r]);
         }
      }
   }

   // The host's latest measured reservation capacity (MHz, MB).
   void Measure(QorId hostId, float cpuMhz, float memMB) { cluster.Measure(hostId, cpuMhz, memMB); }
   // Every host measured at its full capacity.
   void MeasureAllHosts()
   {
      for (const auto& entry : cluster.hosts) {
         Measure(entry.first, static_cast<float>(entry.second->_capacity._total[QOR_RESOURCE_CPU]),
                 static_cast<float>(entry.second->_capacity._total[QOR_RESOURCE_MEM]));
      }
   }

   Brakvel::Ref<QorRebalanceAlgorithm> Algorithm(bool entitle = true) const
   {
      Brakvel::Ref<QorRebalanceAlgorithm> algo(
         new QorRebalanceAlgorithm(module.GetPtr(), cluster.config.GetPtr(), cluster.stats.GetPtr()));
      if (entitle) {
         algo->EntitlementSetup(false);
      }
      return algo;
   }

   Cluster cluster;
   Brakvel::Ref<StubModule> module;
};

} // namespace QorTest
