// Host power management, the rules of who may go to standby and when a
// standby host is woken: the power-off candidates (failover hosts, hosts
// that pending actions are heading for, executed pending actions), and the
// power-on search's star rating against the host power action rate, with
// the minimum powered-on capacity lifting it to 5 stars.

#include "powerTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorRecommendation.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// The hosts that the recommendations power off, and those they power on.
std::set<QorId> PowerRulesHosts(const QorRecList& recs, bool on)
{
   std::set<QorId> hosts;
   for (const auto& rec : recs) {
      for (const auto& action : rec->_action) {
         if (action->_type == POWER_ACTION_QOR) {
            const auto& power = static_cast<const QorActionPower&>(*action);
            if (power._on == on) {
               hosts.insert(power._hostId);
            }
         }
      }
   }
   return hosts;
}

// ---------------------------------------------------------------- power-off candidates

// Three hosts of 20000 MHz and 65536 MB, one lightly used VM on each (21,
// 22, 23 on hosts 1, 2, 3); VM 23 holds the least memory, so host 3 is the
// cheapest to evacuate and is chosen first; the minimum powered-on capacity
// (40000 MHz) lets exactly one host go.
QorTest::Cluster PowerRulesThreeHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 1; id <= 3; ++id) {
      b.Vm(20 + id, 10, id, Cpu(), Mem(), 2, 8192).Demand(20 + id, 1000, 2048);
   }
   return b.Build();
}

// The power-off search on the cluster as `change` leaves it: the hosts
// powered off.
std::set<QorId> PowerRulesPowerOff(void (*change)(QorTest::PowerCluster&))
{
   QorTest::PowerCluster p(PowerRulesThreeHosts());
   p.module->SetMinPoweredOnCapacity(40000, 100000, false);
   change(p);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   for (QorId id = 21; id <= 23; ++id) {
      QorTest::SetVmDemand(*algo, id, 1000, 2048);
      algo->FindRebalVm(id)->_curMB = id == 23 ? 1024 : 4096;
   }
   QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
   EXPECT_TRUE(status.off);
   if (!algo->GetPowerOffProposals(status.high, status.low, 600)) {
      return {};
   }
   return PowerRulesHosts(algo->_recList, false);
}

// A pending recommendation holding `action`.
void PowerRulesPending(QorTest::PowerCluster& p, const Ref<QorActionBase>& action)
{
   Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   rec->AddAction(action);
   p.cluster.config->_pendingActions.push_back(rec);
}

TEST(PowerOffCandidates, WhichHostMayGoToStandby)
{
   struct Case {
      const char* name;
      void (*change)(QorTest::PowerCluster&);
      bool host3; // host 3 is the one powered off
   };
   const Case cases[] = {
      {"every host a candidate", [](QorTest::PowerCluster&) {}, true},
      // A failover host stays up for the high-availability admission...
      {"host 3 a failover host", [](QorTest::PowerCluster& p) { p.cluster.Host(3)->_isFailoverHost = true; }, false},
      // ...unless the call comes from the high-availability side itself.
      {"host 3 a failover host, high-availability call",
       [](QorTest::PowerCluster& p) {
          p.cluster.Host(3)->_isFailoverHost = true;
          p.SetOption("JUXJOVCall", "1");
       },
       true},
      // A host that a pending migration or placement is heading for is
      // about to be used.
      {"pending migration onto host 3",
       [](QorTest::PowerCluster& p) { PowerRulesPending(p, Brakvel::MakeRef<QorActionZabrix>(21, 1, 3, true)); },
       false},
      {"pending placement onto host 3",
       [](QorTest::PowerCluster& p) {
          PowerRulesPending(p, Brakvel::MakeRef<QorActionInitPlace>(21, 3, 10, 3, true));
       },
       false},
      // One already executed is no longer pending.
      {"executed migration onto host 3",
       [](QorTest::PowerCluster& p) {
          Ref<QorActionZabrix> move = Brakvel::MakeRef<QorActionZabrix>(21, 1, 3, true);
          move->SetState(QOR_ACTION_EXECUTED);
          PowerRulesPending(p, move);
       },
       true},
      // A move heading for another host does not hold the candidate up.
      {"pending migration onto host 1",
       [](QorTest::PowerCluster& p) { PowerRulesPending(p, Brakvel::MakeRef<QorActionZabrix>(22, 2, 1, true)); },
       true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::set<QorId> off = PowerRulesPowerOff(c.change);
      // The minimum lets one host go; when host 3 may not, another does.
      ASSERT_EQ(off.size(), 1u);
      EXPECT_EQ(off.count(3) == 1, c.host3);
   }
}

// ---------------------------------------------------------------- power-on stars

// Hosts 1 and 2 at 0.9 of their cpu (two VMs of 9000 MHz each), host 3 in
// standby. Both up hosts are 0.27 above the cpu target 0.63 and below the
// memory target: the power-on rating averages 0.27 × 0.5 = 0.135 over the
// resources, within (1 − 0.63) × 0.5 = 0.185, so 3 stars.
QorTest::Cluster PowerRulesHot()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 21; id <= 24; ++id) {
      b.Vm(id, 10, id <= 22 ? 1 : 2, Cpu(), Mem(), 8, 8192).Demand(id, 9000, 8192);
   }
   QorTest::Cluster cluster = b.Build();
   cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
   return cluster;
}

TEST(PowerOnStars, PowerActionRateAndTheMinimumCapacity)
{
   struct Case {
      const char* name;
      int actionRate;
      int minimumCpu;
      int stars; // 0: nothing proposed
   };
   const Case cases[] = {
      {"3 stars, rate 3", 3, 0, 3},
      {"3 stars, rate 4", 4, 0, 0},
      // Below the minimum powered-on capacity (40000 MHz up) a power-on is
      // worth 5 stars whatever the spread.
      {"minimum unmet, rate 4", 4, 50000, 5},
      {"minimum unmet, rate 5", 5, 50000, 5},
      {"minimum met, rate 5", 5, 40000, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::PowerCluster p(PowerRulesHot());
      p.cluster.config->_hostPowerActionRate = c.actionRate;
      p.module->SetMinPoweredOnCapacity(c.minimumCpu, 0, false);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= 24; ++id) {
         QorTest::SetVmDemand(*algo, id, 9000, 8192);
      }
      const QorTest::PowerOnSearch search = QorTest::SearchPowerOn(algo);
      ASSERT_TRUE(search.status.on);
      const Ref<QorRebalanceAlgorithm>& power = search.power;
      EXPECT_EQ(search.proposed, c.stars != 0);
      if (c.stars == 0) {
         EXPECT_TRUE(power->_recList.empty());
         EXPECT_EQ(power->FindResourceProvider(3)->_state, QOR_HOST_STANDBY);
         continue;
      }
      ASSERT_EQ(power->_recList.size(), 1u);
      EXPECT_EQ(power->_recList.front()->_rating, c.stars);
      EXPECT_EQ(PowerRulesHosts(power->_recList, true), std::set<QorId>{3});
   }
}

} // namespace
