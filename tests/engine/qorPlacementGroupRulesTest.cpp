// Placement groups, the islands of a record-replay fault-tolerant pair: the
// pair is placed within the first island that takes it, a soft or
// quarantine-mode rule taken as hard is confined to the island with it, and
// the secondary stays on its own hosts.

#include "mandatoryTestSupport.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <typeinfo>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// Three hosts of 20000 MHz under a root pool that can hold the VMs'
// reservations; hosts 1 and 2 carry a little load, host 3 none. VMs 31
// (primary) and 32 (secondary) form a record-replay pair to be powered on,
// whose islands are hosts {1, 2} and {3}; a fourth host, idle and in no
// island, where asked.
struct IslandPair {
   explicit IslandPair(bool fourthHost = false) : p(Build(fourthHost))
   {
      for (const QorId id : {31, 32}) {
         QorVm& vm = p.PowerOn(id);
         vm._ftInfo = MakeRef<QorVmFtInfo>();
         vm._ftInfo->_isPrimary = id == 31;
         vm._ftInfo->_isRr = true;
      }
      p.cluster.Vm(31)->_ftInfo->_islands = {QorTest::Hosts({1, 2}), QorTest::Hosts({3})};
   }
   static QorTest::Cluster Build(bool fourthHost)
   {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      if (fourthHost) {
         b.Host(4, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 900, 8000);
      b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 900, 8000);
      for (const QorId id : {31, 32}) {
         b.Vm(id, 10, QOR_INVALID_ID, Cpu().Reserve(1000), Mem(), 2);
      }
      return b.Build();
   }
   // Places the pair (the call must succeed) and answers the hosts each VM
   // is placed on.
   struct Placed {
      std::vector<QorId> primary;
      std::vector<QorId> secondary;
   };
   Placed Map(QorFaults& faults)
   {
      QorInitPlaceGroupList list;
      list.push_back(MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(32)));
      QorRecList recs;
      EXPECT_EQ(p.module->MapVm(list, 0, recs, faults), QOR_OK);
      return {QorTest::PlacementHosts(recs, 31), QorTest::PlacementHosts(recs, 32)};
   }

   QorTest::PlacementCluster p;
};

QorId PairIslandOf(QorId host)
{
   return host == 3 ? 2 : 1;
}

// The islands are tried in order and the first where the pair fits takes
// both VMs: the loaded island {1, 2}, although host 3 is emptier.
TEST(PlacementGroupIslands, PairPlacedWithinTheFirstIslandThatTakesIt)
{
   IslandPair pair;
   QorFaults faults;
   const IslandPair::Placed placed = pair.Map(faults);
   ASSERT_EQ(placed.primary.size(), 1u);
   ASSERT_EQ(placed.secondary.size(), 1u);
   EXPECT_EQ(PairIslandOf(placed.primary.front()), 1u);
   EXPECT_EQ(PairIslandOf(placed.secondary.front()), 1u);
   EXPECT_EQ(faults.GetFaultsByReasonVm(powerOnVm, 32), nullptr);
}

// The pair is confined to an island after its VMs took a soft or
// quarantine-mode rule as hard (the first rule step of the placement): the
// rule's hosts are confined with them. The island {1, 2} takes the pair on
// the one host the rule leaves there, though host 3 is emptier.
TEST(PlacementGroupIslands, RuleTakenAsHardIsConfinedToTheIsland)
{
   struct Case {
      const char* name;
      bool fourthHost;
      void (*rule)(QorTest::PlacementCluster&);
      QorId host; // of both VMs
   };
   const Case cases[] = {
      // The primary may run on hosts 1 to 3 and prefers 2, 3 and 4: hosts
      // 2 and 3 among those it may run on.
      {"soft rule naming a host the primary may not run on", true,
       [](QorTest::PlacementCluster& p) {
          p.cluster.Vm(31)->_compatSet = QorTest::Hosts({1, 2, 3});
          p.cluster.Vm(31)->_preferredSet = QorTest::Hosts({2, 3, 4});
       },
       2},
      // Host 2 is quarantined: hosts 1 and 3 are healthy.
      {"quarantine-mode rule", false,
       [](QorTest::PlacementCluster& p) {
          p.cluster.config->_isInfraUpdateHaEnabled = true;
          p.cluster.config->_allQuarantinedExceptMaint = QorTest::Hosts({2});
       },
       1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      IslandPair pair(c.fourthHost);
      c.rule(pair.p);
      QorFaults faults;
      const IslandPair::Placed placed = pair.Map(faults);
      EXPECT_EQ(placed.primary, std::vector<QorId>{c.host});
      EXPECT_EQ(placed.secondary, std::vector<QorId>{c.host});
   }
}

// The secondary may run on fewer hosts than the primary: it is placed only
// on its own hosts, the pair taking the first island that has one of them
// (hosts 1 and 2 are in the first island, 3 in the second), or, when no
// island has one, only the primary is placed and the secondary is refused
// with the faults of an unplaced secondary.
TEST(PlacementGroupIslands, SecondaryPlacedOnlyOnItsOwnHosts)
{
   struct Case {
      const char* name;
      std::initializer_list<QorId> secondaryHosts;
      bool fourthHost;
      bool secondaryPlaced;
   };
   const Case cases[] = {
      {"its hosts in the second island only", {3}, false, true},
      {"its hosts in no island", {4}, true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      IslandPair pair(c.fourthHost);
      const QorHostSet own = QorTest::Hosts(c.secondaryHosts);
      pair.p.cluster.Vm(32)->SetAllCompatibilitySets(own);
      QorFaults faults;
      const IslandPair::Placed placed = pair.Map(faults);
      const std::vector<QorId>& primary = placed.primary;
      const std::vector<QorId>& secondary = placed.secondary;
      ASSERT_EQ(primary.size(), 1u);
      if (c.secondaryPlaced) {
         ASSERT_EQ(secondary.size(), 1u);
         EXPECT_TRUE(own.HasHostId(secondary.front())) << secondary.front();
         EXPECT_EQ(faults.GetFaultsByReasonVm(powerOnVm, 32), nullptr);
      } else {
         EXPECT_TRUE(secondary.empty());
         const QorFaultsByHost* refused = faults.GetFaultsByReasonVm(powerOnVm, 32);
         ASSERT_NE(refused, nullptr);
         // No compatible host, and each host of the island the primary is
         // not on is incompatible with it.
         std::set<QorId> expected = {QOR_INVALID_ID};
         for (const QorId host : {1, 2, 3}) {
            if (PairIslandOf(host) != PairIslandOf(primary.front())) {
               expected.insert(host);
            }
         }
         std::set<QorId> hosts;
         for (const auto& [host, fault] : *refused) {
            hosts.insert(host);
            const Kox::Fault::KoxFault& kind = *fault._fault;
            EXPECT_EQ(typeid(kind), host == QOR_INVALID_ID ? typeid(Kox::Fault::NoCompatibleHost)
                                                           : typeid(Kox::Fault::WyxZabrixIncompatibleFault))
               << host;
         }
         EXPECT_EQ(hosts, expected);
      }
   }
}

} // namespace
