// The start of the engine's scenario tests: a rebalance module over a built
// cluster whose hosts are measured at their full capacity and every VM
// compatible with every host (Cluster::MeasureAtFullCapacity), and algorithm
// objects over it.
#pragma once

#include "clusterBuilder.h"
#include "moduleTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace QorTest {

struct ScenarioCluster {
   explicit ScenarioCluster(Cluster built) : cluster(std::move(built))
   {
      module = Brakvel::MakeRef<TestRebalanceModule>(cluster.spi.GetPtr());
      cluster.MeasureAtFullCapacity();
   }

   // The host's measured reservation capacity (MHz, MB).
   void Measure(QorId hostId, float cpuMhz, float memMB) { cluster.Measure(hostId, cpuMhz, memMB); }

   void SetOption(const std::string& key, const std::string& value)
   {
      ASSERT_EQ(module->GetOptions()->SetOption(key, value), QOR_OK) << key;
   }

   // An algorithm object with entitlements over the cluster as it is now.
   Brakvel::Ref<QorRebalanceAlgorithm> Algorithm() const
   {
      Brakvel::Ref<QorRebalanceAlgorithm> algo(
         new QorRebalanceAlgorithm(module.GetPtr(), cluster.config.GetPtr(), cluster.stats.GetPtr()));
      algo->EntitlementSetup(false);
      return algo;
   }

   Cluster cluster;
   Brakvel::Ref<TestRebalanceModule> module;
};

// `hosts` hosts of 20000 MHz and 65536 MB; `vms` VMs (ids from 100) of
// 2500 MHz and 3000 MB demand in pool 10, all on host 1 but the last two,
// which run on host 2; every VM may run on (and prefers) every host.
inline Cluster MakeImbalancedCluster(int vms = 12, int hosts = 4)
{
   ClusterBuilder b;
   for (int h = 1; h <= hosts; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 0; i < vms; ++i) {
      const QorId id = 100 + i;
      b.Vm(id, 10, i >= vms - 2 ? 2 : 1, Cpu(), Mem(), 2, 4096).Demand(id, 2500.0f, 3000.0f);
   }
   Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   return cluster;
}

// One migration of a recommendation list, with its recommendation's rating
// and reason.
struct Move {
   QorId vm;
   QorId src;
   QorId dst;
   int rating;
   QorReasonCode reason;
   bool operator==(const Move& o) const
   {
      return std::tie(vm, src, dst, rating, reason) == std::tie(o.vm, o.src, o.dst, o.rating, o.reason);
   }
};

inline std::ostream& operator<<(std::ostream& os, const Move& m)
{
   return os << "{vm " << m.vm << " " << m.src << "->" << m.dst << " stars " << m.rating << " reason " << m.reason
             << "}";
}

// The migrations of the list, in order.
inline std::vector<Move> Moves(const QorRecList& recs)
{
   std::vector<Move> moves;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         if (action->_type == ZABRIX_ACTION) {
            const auto& zabrix = static_cast<const QorActionZabrix&>(*action);
            moves.push_back({zabrix.GetVmId(), zabrix.GetSrcId(), zabrix.GetDstId(), rec->_rating, rec->_reason});
         }
      }
   }
   return moves;
}

} // namespace QorTest
