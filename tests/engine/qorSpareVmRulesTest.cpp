// Spare VMs of the unreserved-capacity rules, the decisions behind where
// they go and when they are built again: the fallback host among hosts that
// are not up, the resource that spreads them over hosts of unequal size,
// and the cache that hands the same spare VMs out until a rule differs.

#include "logCapture.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

QorTest::Cluster SpareRulesCluster(uint32_t cpu1, uint32_t mem1, uint32_t cpu2, uint32_t mem2)
{
   QorTest::ClusterBuilder b;
   b.Host(1, cpu1, mem1).Host(2, cpu2, mem2);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1000);
   return b.Build();
}

QorHostsUCRuleArgs SpareRulesRule(const QorTest::Cluster& cluster, int cpuMhz, int memMB, int numVms, int vcpus = 1,
                                  bool separate = false)
{
   QorHostsUCRuleArgs rule;
   rule._hosts = cluster.config->_hostsWithStats;
   const int min[QOR_RESOURCE_NUM] = {cpuMhz, memMB, 0, 0, 0};
   rule._rule = QorUCRuleArgs(rule._hosts, nullptr, min, vcpus, numVms, separate);
   return rule;
}

std::vector<QorId> SpareRulesHosts(const std::list<Brakvel::Ref<QorVm>>& spares)
{
   std::vector<QorId> hosts;
   for (const auto& vm : spares) {
      hosts.push_back(vm->_runningOn);
   }
   return hosts;
}

// With no host of the rule up, every spare VM goes to one fallback host,
// picked in host order: a standby host under power automation replaces a
// host going down or entering standby, or a standby host when it is itself
// not manual; a host leaving standby replaces any; a host going down
// replaces one entering standby; any other host is taken only first.
TEST(SpareVmFallback, PreferenceAmongHostsThatAreNotUp)
{
   struct Case {
      ZynQorHostState state1;
      QorAutomationLevel level1;
      ZynQorHostState state2;
      QorAutomationLevel level2;
      QorId expected;
   };
   const QorAutomationLevel full = QOR_FULLY_AUTOMATIC;
   const Case cases[] = {
      {QOR_HOST_GOING_DOWN, full, QOR_HOST_STANDBY, full, 2},
      {QOR_HOST_ENTER_STANDBY, full, QOR_HOST_STANDBY, full, 2},
      {QOR_HOST_STANDBY, full, QOR_HOST_STANDBY, full, 2},
      {QOR_HOST_STANDBY, full, QOR_HOST_STANDBY, QOR_MANUAL, 1},
      {QOR_HOST_NOT_CONNECTED, full, QOR_HOST_STANDBY, full, 1},
      // Without power automation a standby host is no better than any other.
      {QOR_HOST_GOING_DOWN, full, QOR_HOST_STANDBY, QOR_DISABLED, 1},
      {QOR_HOST_STANDBY, full, QOR_HOST_EXIT_STANDBY, full, 2},
      {QOR_HOST_EXIT_STANDBY, full, QOR_HOST_STANDBY, full, 1},
      {QOR_HOST_ENTER_STANDBY, full, QOR_HOST_GOING_DOWN, full, 2},
      {QOR_HOST_STANDBY, full, QOR_HOST_GOING_DOWN, full, 1},
      {QOR_HOST_NOT_CONNECTED, full, QOR_HOST_GOING_DOWN, full, 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.state1) + "/" + std::to_string(c.level1) + " then " + std::to_string(c.state2) +
                   "/" + std::to_string(c.level2));
      QorTest::PlacementCluster p(SpareRulesCluster(20000, 10000, 20000, 10000));
      p.cluster.Host(1)->SetHostState(c.state1);
      p.cluster.Host(1)->_autoLevel = c.level1;
      p.cluster.Host(2)->SetHostState(c.state2);
      p.cluster.Host(2)->_autoLevel = c.level2;
      std::list<Brakvel::Ref<QorVm>> spares;
      p.module->GetSpareVms(p.cluster.config.GetPtr(), {SpareRulesRule(p.cluster, 0, 2000, 2)}, spares);
      EXPECT_EQ(SpareRulesHosts(spares), (std::vector<QorId>{c.expected, c.expected}));
   }
}

// Host 1: 30000 MHz and 10000 MB; host 2: 10000 MHz and 30000 MB; three
// spare VMs. The resource with the larger share of the summed capacity
// (cpu on a tie) spreads them: each spare VM goes to the host with the
// largest free fraction of it (the first host on a tie), which then drops
// by the spare VM's size over the host's capacity.
TEST(SpareVmSpread, ByTheResourceTheRuleNeedsMost)
{
   struct Case {
      const char* name;
      int cpuMhz;
      int memMB;
      std::vector<QorId> hosts;
   };
   const Case cases[] = {
      // 15000 / 40000 of both: cpu. Host 1 1.0 -> 0.833, host 2 1.0 ->
      // 0.5, host 1 0.833 -> 0.667.
      {"a tie goes to cpu", 5000, 5000, {1, 2, 1}},
      // Memory 18000 / 40000 above cpu's 0.375: host 1 1.0 -> 0.4, host 2
      // 1.0 -> 0.8, host 2 0.8 -> 0.6.
      {"memory bound", 5000, 6000, {1, 2, 2}},
      // cpu 18000 / 40000: host 1 1.0 -> 0.8, host 2 1.0 -> 0.4, host 1
      // 0.8 -> 0.6.
      {"cpu bound", 6000, 5000, {1, 2, 1}},
      // Memory 120003 / 40000 (3.000075) just above cpu's 120000 / 40000:
      // host 1 1.0 -> (10000 - 40001) / 10000 = -3.0001, host 2 1.0 ->
      // -0.3334, host 2 again. One MB more of capacity would make it cpu
      // bound and the spread 1, 2, 1.
      {"memory ahead by a hair", 40000, 40001, {1, 2, 2}},
      // Nothing reserved: every host keeps its fraction (the spare VM
      // counts as 1 MHz against 30000 or 10000), host 1 stays ahead.
      {"no reservation", 0, 0, {1, 2, 1}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::PlacementCluster p(SpareRulesCluster(30000, 10000, 10000, 30000));
      std::list<Brakvel::Ref<QorVm>> spares;
      p.module->GetSpareVms(p.cluster.config.GetPtr(), {SpareRulesRule(p.cluster, c.cpuMhz, c.memMB, 3)}, spares);
      EXPECT_EQ(SpareRulesHosts(spares), c.hosts);
      for (const auto& vm : spares) {
         EXPECT_EQ(vm->GetUsedMinOn(QOR_RESOURCE_CPU), c.cpuMhz);
         EXPECT_EQ(vm->_memMB, c.memMB);
      }
   }
}

// A host of the rule that is not up adds nothing to the capacity: host 3
// (100000 MHz, 10000 MB) in maintenance would make the "a tie goes to cpu"
// rule memory bound (15000 / 50000 against 15000 / 140000) if it counted.
TEST(SpareVmSpread, OnlyHostsThatAreUpCount)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 30000, 10000).Host(2, 10000, 30000).Host(3, 100000, 10000);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1000);
   QorTest::PlacementCluster p(b.Build());
   p.cluster.Host(3)->SetHostState(QOR_HOST_GOING_DOWN);
   std::list<Brakvel::Ref<QorVm>> spares;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {SpareRulesRule(p.cluster, 5000, 5000, 3)}, spares);
   EXPECT_EQ(SpareRulesHosts(spares), (std::vector<QorId>{1, 2, 1}));
}

// The cache is built again when the rules differ in any part, and the
// first difference is logged; equal rules in another order are the same.
TEST(SpareVmCache, RebuiltWhenARuleDiffers)
{
   struct Case {
      const char* name;
      std::vector<QorHostsUCRuleArgs> (*rules)(const QorTest::Cluster&);
      const char* log; // nullptr: the cache is reused
   };
   const Case cases[] = {
      {"the same rules in another order",
       [](const QorTest::Cluster& c) {
          return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 0, 3000, 1), SpareRulesRule(c, 0, 2000, 2)};
       },
       nullptr},
      {"one rule fewer",
       [](const QorTest::Cluster& c) { return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 0, 2000, 2)}; },
       "SPARE VM Cache: #rules difference"},
      {"other hosts",
       [](const QorTest::Cluster& c) {
          QorHostsUCRuleArgs narrow = SpareRulesRule(c, 0, 2000, 2);
          narrow._rule._hostIds = QorHostSet();
          narrow._rule._hostIds.AddHostId(1);
          return std::vector<QorHostsUCRuleArgs>{narrow, SpareRulesRule(c, 0, 3000, 1)};
       },
       "SPARE VM Cache: compatible hosts difference"},
      {"more vCPUs",
       [](const QorTest::Cluster& c) {
          return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 0, 2000, 2, 2), SpareRulesRule(c, 0, 3000, 1)};
       },
       "SPARE VM Cache: number of Vcpus difference"},
      {"more VMs",
       [](const QorTest::Cluster& c) {
          return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 0, 2000, 3), SpareRulesRule(c, 0, 3000, 1)};
       },
       "SPARE VM Cache: number of VMs difference"},
      {"separate",
       [](const QorTest::Cluster& c) {
          return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 0, 2000, 2, 1, true),
                                                 SpareRulesRule(c, 0, 3000, 1)};
       },
       "SPARE VM Cache: anti-affinity difference"},
      {"a larger reservation",
       [](const QorTest::Cluster& c) {
          return std::vector<QorHostsUCRuleArgs>{SpareRulesRule(c, 100, 2000, 2), SpareRulesRule(c, 0, 3000, 1)};
       },
       "SPARE VM Cache: resource reservation difference"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::PlacementCluster p(SpareRulesCluster(20000, 10000, 20000, 10000));
      std::list<Brakvel::Ref<QorVm>> first;
      p.module->GetSpareVms(p.cluster.config.GetPtr(),
                            {SpareRulesRule(p.cluster, 0, 2000, 2), SpareRulesRule(p.cluster, 0, 3000, 1)}, first);
      ASSERT_EQ(first.size(), 3u);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      std::list<Brakvel::Ref<QorVm>> second;
      p.module->GetSpareVms(p.cluster.config.GetPtr(), c.rules(p.cluster), second);
      if (c.log == nullptr) {
         // The cache's own order: the first rule's spare VMs first.
         EXPECT_EQ(second, first);
         EXPECT_FALSE(log.Contains("SPARE VM Cache"));
      } else {
         EXPECT_NE(second.front(), first.front());
         EXPECT_TRUE(log.Contains(c.log));
      }
   }
}

} // namespace
