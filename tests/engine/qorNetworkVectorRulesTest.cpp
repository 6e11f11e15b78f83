// Network-aware balancing, the rules of the resource vectors: each host's
// free shares of the cluster totals (hosts that are not connected left out,
// the network total when no NIC capacity is known, shares never below 0),
// and the comparison of two placements by their dot products.

#include "engineTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorMoveProp.h"
#include "wyx/algo/qorHost.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// Hosts 1 and 2 of 20000 MHz and 65536 MB, host 3 (not connected) of 40000
// MHz; VMs 100 and 101 on host 1, 102 on host 2, each 2500 MHz and 3000 MB
// active of 4096 MB.
QorTest::Cluster NetVectorCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 40000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 100; id <= 102; ++id) {
      b.Vm(id, 10, id == 102 ? 2 : 1, Cpu(), Mem(), 2, 4096).Demand(id, 2500.0f, 3000.0f);
   }
   return b.Build();
}

// A VM's entitlements: cpu 2500 (its demand, below 2 x 2000); memory demand
// 3000 + 25 % of the idle 1096 = 3274, plus 20 MB of overhead growth = 3294.
TEST(NetVectors, FreeSharesOfTheConnectedHosts)
{
   struct Case {
      const char* name;
      uint32_t nic1, nic2;
      uint32_t tx1, rx1;
      long total;
      float netTx1, netRx1, netTx2, netRx2;
   };
   const Case cases[] = {
      // Network total 1000 + 3000; host 1 sends 400 and receives 1200 of
      // its 1000: 600 free to send, nothing (not less) to receive. Host 2
      // has no traffic figures: all of its 3000 is free both ways.
      {"NIC capacities known", 1000, 3000, 400, 1200, 4000, 600.0f / 4000, 0.0f, 3000.0f / 4000, 3000.0f / 4000},
      // Without any NIC capacity the total is taken as 10000 Mbps.
      {"no NIC capacity", 0, 0, 0, 0, 10000, 0.0f, 0.0f, 0.0f, 0.0f},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::EngineCluster e(NetVectorCluster());
      e.MeasureAllHosts();
      e.cluster.Host(3)->SetHostState(QOR_HOST_NOT_CONNECTED);
      e.cluster.Host(1)->_totalPnicCapacityMbps = c.nic1;
      e.cluster.Host(2)->_totalPnicCapacityMbps = c.nic2;
      e.cluster.Host(3)->_totalPnicCapacityMbps = 5000;
      Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      auto& host1 = dynamic_cast<QorRebalHost&>(*algo->FindResourceProvider(1));
      host1._netTxMbps = c.tx1;
      host1._netRxMbps = c.rx1;
      algo->InitHostResVectors();

      // Host 3 is left out of the totals and of the vectors.
      EXPECT_EQ(algo->_clusterCpuMhz, 40000);
      EXPECT_EQ(algo->_clusterMemMB, 131072);
      EXPECT_EQ(algo->_clusterNetMbps, c.total);
      ASSERT_EQ(algo->_hostAvailRes.size(), 2u);
      EXPECT_EQ(algo->FindHostAvailResVec(3), nullptr);
      const QorDotResVector* v1 = algo->FindHostAvailResVec(1);
      const QorDotResVector* v2 = algo->FindHostAvailResVec(2);
      ASSERT_NE(v1, nullptr);
      ASSERT_NE(v2, nullptr);
      // Measured 20000 MHz less 2 x 2500 entitled; 65536 MB less 2 x 3294.
      EXPECT_FLOAT_EQ(v1->cpu, 15000.0f / 40000);
      EXPECT_FLOAT_EQ(v1->mem, (65536.0f - 6588) / 131072);
      EXPECT_FLOAT_EQ(v2->cpu, 17500.0f / 40000);
      EXPECT_FLOAT_EQ(v2->mem, (65536.0f - 3294) / 131072);
      EXPECT_FLOAT_EQ(v1->netTx, c.netTx1);
      EXPECT_FLOAT_EQ(v1->netRx, c.netRx1);
      EXPECT_FLOAT_EQ(v2->netTx, c.netTx2);
      EXPECT_FLOAT_EQ(v2->netRx, c.netRx2);
      EXPECT_TRUE(v1->normalized);
   }
}

// Two placements compared: while both hosts have free cpu and memory and
// some network product is not 0, a lower star rating never wins and an
// equal or larger product sum does; otherwise the larger goodness wins.
TEST(NetVectors, WhichPlacementIsBetter)
{
   struct Case {
      const char* name;
      float oldCpu, newCpu;            // the hosts' free cpu shares
      float oldMem, newMem;            // the hosts' free memory shares
      float oldNet, newNet;            // each product's netTx and netRx
      float oldSum, newSum;            // each product's cpu (memory 0)
      int oldRating, newRating;
      float oldGoodness, newGoodness;
      bool better;
   };
   const Case cases[] = {
      {"larger product sum", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.2f, 3, 3, 0.2f, 0.1f, true},
      {"equal product sum", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f, 3, 3, 0.2f, 0.1f, true},
      {"smaller product sum", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.2f, 0.1f, 3, 3, 0.1f, 0.2f, false},
      {"larger sum but rated lower", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.5f, 3, 2, 0.1f, 0.2f, false},
      {"rated higher", 0.5f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.1f, 2, 3, 0.2f, 0.1f, true},
      // A host without free cpu: goodness alone.
      {"no free cpu, larger goodness", 0.0f, 0.5f, 0.5f, 0.5f, 0.1f, 0.1f, 0.5f, 0.1f, 3, 2, 0.1f, 0.2f, true},
      {"no free cpu, equal goodness", 0.5f, 0.0f, 0.5f, 0.5f, 0.1f, 0.1f, 0.1f, 0.5f, 3, 3, 0.2f, 0.2f, false},
      // A host without free memory: goodness alone, against the product
      // sums (0.7 and 0.3, then 0.3 and 0.7).
      {"no free memory, larger goodness", 0.5f, 0.5f, 0.0f, 0.5f, 0.1f, 0.1f, 0.5f, 0.1f, 3, 3, 0.1f, 0.2f, true},
      {"no free memory, equal goodness", 0.5f, 0.5f, 0.5f, 0.0f, 0.1f, 0.1f, 0.1f, 0.5f, 3, 3, 0.2f, 0.2f, false},
      // No network product at all: goodness alone.
      {"no network data, smaller goodness", 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.1f, 0.5f, 3, 3, 0.2f, 0.1f, false},
      {"network on one side only", 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.1f, 0.1f, 0.1f, 3, 3, 0.2f, 0.1f, true},
   };
   QorTest::EngineCluster e(NetVectorCluster());
   e.MeasureAllHosts();
   Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(100);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const QorMoveProp oldProp(vm, algo->FindResourceProvider(2), powerOnVm, c.oldGoodness, c.oldRating, 0.0f);
      const QorMoveProp newProp(vm, algo->FindResourceProvider(3), powerOnVm, c.newGoodness, c.newRating, 0.0f);
      DotProduct oldProduct;
      oldProduct.cpu = c.oldSum;
      oldProduct.netTx = oldProduct.netRx = c.oldNet;
      DotProduct newProduct;
      newProduct.cpu = c.newSum;
      newProduct.netTx = newProduct.netRx = c.newNet;
      QorDotResVector oldHost;
      oldHost.cpu = c.oldCpu;
      oldHost.mem = c.oldMem;
      QorDotResVector newHost;
      newHost.cpu = c.newCpu;
      newHost.mem = c.newMem;
      EXPECT_EQ(algo->IsBetterProp(oldProp, newProp, oldProduct, newProduct, oldHost, newHost), c.better);
   }
}

} // namespace
