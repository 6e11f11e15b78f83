// The snapshot: which working copies it builds, the placement of VMs on
// their hosts, lookups, star thresholds, and the divide of entitlements down
// the working pool tree.

#include "engineTestSupport.h"
#include "logCapture.h"
#include "smallStack.h"

#include "wyx/algo/engine/qorDivideMemo.h"
#include "wyx/algo/engine/qorSnapshot.h"
#include "wyx/algo/qorGroup.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

Brakvel::Ref<QorSnapshot> MakeSnapshot(const QorTest::EngineCluster& e)
{
   return Brakvel::Ref<QorSnapshot>(
      new QorSnapshot(e.module.GetPtr(), e.cluster.config.GetPtr(), e.cluster.stats.GetPtr()));
}

TEST(QorSnapshot, BuildsWorkingHostsVmsAndPools)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);

   EXPECT_EQ(snap->_resourceProviders.size(), 3u);
   // The powered-off VM 28 gets no working copy and is left out of its pool.
   std::vector<QorId> vmIds;
   for (const auto& entry : snap->_rebalVms) {
      vmIds.push_back(entry.first);
   }
   EXPECT_EQ(vmIds, (std::vector<QorId>{20, 21, 22, 23, 24, 25, 26, 27}));
   ASSERT_NE(snap->_rootGroup, nullptr);
   EXPECT_EQ(snap->_rootGroup->GetId(), 10u);
   EXPECT_EQ(snap->_rebalGroups.size(), 4u);
   std::vector<QorId> pool12;
   for (const auto& child : snap->_rebalGroups.at(12)->_rebalChildren) {
      pool12.push_back(child->GetId());
   }
   EXPECT_EQ(pool12, (std::vector<QorId>{24, 25}));
   // The root holds its two VMs and its two child pools, in id order.
   std::vector<QorId> root;
   for (const auto& child : snap->_rootGroup->_rebalChildren) {
      root.push_back(child->GetId());
   }
   EXPECT_EQ(root, (std::vector<QorId>{11, 12, 20, 21}));
   EXPECT_FLOAT_EQ(snap->_vmsPerHost, 8.0f / 3.0f);
   for (int r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      ASSERT_FALSE(snap->_goodnessMetric[r].IsNull());
      EXPECT_EQ(snap->_goodnessMetric[r]->GetGoodnessType(), 1); // the default, standard deviation
   }
   EXPECT_TRUE(snap->_goodnessMetric[QOR_RESOURCE_SIO].IsNull());
}

// One host and a chain of `depth` pools with default settings, the VM
// 100000 with demand at the bottom.
QorTest::Cluster MakePoolChain(int depth)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (int i = 1; i < depth; i++) {
      b.Pool(10 + i, 10 + i - 1, Cpu(), Mem());
   }
   b.Vm(100000, 10 + depth - 1, 1, Cpu().Reserve(500), Mem()).Demand(100000, 3000, 2048);
   return b.Build();
}

std::vector<int> EntitlementsOf(const QorRebalVm& vm)
{
   std::vector<int> values;
   for (int kind = 0; kind < QorEntitled::NUM_ENTITLED_RSC; ++kind) {
      values.push_back(vm._entitlements.GetEntitlement(static_cast<QorEntitled::RscType>(kind))._entitled);
   }
   return values;
}

// A working tree 2500 pools deep is built, aggregated, divided and destroyed
// on a 64 KB stack: the walks keep stacks of their own. Pools with default
// settings below the root pass down what they get, so the VM at the bottom
// gets what it gets under a chain of two.
TEST(QorSnapshot, DeepPoolChainIsWalkedWithoutRecursion)
{
   constexpr int kDepth = 2500;
   QorTest::EngineCluster deep(MakePoolChain(kDepth));
   QorTest::EngineCluster shallow(MakePoolChain(2));
   deep.MeasureAllHosts();
   shallow.MeasureAllHosts();
   size_t pools = 0;
   std::vector<int> deepEntitlements;
   QorTest::RunOnSmallStack(64 * 1024, [&] {
      Brakvel::Ref<QorRebalanceAlgorithm> algo = deep.Algorithm();
      pools = algo->_rebalGroups.size();
      deepEntitlements = EntitlementsOf(*algo->FindRebalVm(100000));
   });
   EXPECT_EQ(pools, static_cast<size_t>(kDepth));
   const std::vector<int> expected = EntitlementsOf(*shallow.Algorithm()->FindRebalVm(100000));
   EXPECT_EQ(deepEntitlements, expected);
   EXPECT_EQ(expected[QorEntitled::CPU_MIN], 500);
}

// The average VMs per host counts the running VMs (an agent VM that is off
// but still placed on its host among them) over the hosts that are not going
// down; with no such host it is 0.
TEST(QorSnapshot, VmsPerHostOverTheHostsThatStay)
{
   const struct {
      const char* name;
      ZynQorHostState hostState;
      bool vm21AgentOff;
      float expected;
   } cases[] = {
      {"one host, two VMs", QOR_HOST_OK, false, 2.0f},
      {"an agent VM off on its host counts", QOR_HOST_OK, true, 2.0f},
      {"the only host going down", QOR_HOST_GOING_DOWN, false, 0.0f},
   };
   for (const auto& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
      QorTest::EngineCluster e(b.Build());
      e.cluster.Host(1)->SetHostState(c.hostState);
      if (c.vm21AgentOff) {
         e.cluster.Vm(21)->_isAgentVm = true;
         e.cluster.Vm(21)->SetVmState(QOR_VM_POWERED_OFF);
         ASSERT_TRUE(e.cluster.Vm(21)->IsInactiveAgentVm());
      }
      EXPECT_FLOAT_EQ(MakeSnapshot(e)->_vmsPerHost, c.expected) << c.name;
   }
}

// With the infrastructure-update option on, a VM's healthy hosts are its
// preferred hosts less the quarantined ones; a spare VM keeps all of its
// preferred hosts.
TEST(QorSnapshot, HealthyHostsLeaveOutQuarantinedHostsExceptForSpareVms)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   e.cluster.config->_isInfraUpdateHaEnabled = true;
   e.cluster.config->_allQuarantinedExceptMaint.AddHostId(2);
   // Hosts the VMs may run on and prefer: a preferred host must be one of
   // the compatible hosts.
   for (QorId id : {20, 21}) {
      for (QorId h : {1, 2, 3}) {
         e.cluster.Vm(id)->_compatSet.AddHostId(h);
         e.cluster.Vm(id)->_preferredSet.AddHostId(h);
      }
   }
   e.cluster.Vm(21)->SetVmState(QOR_VM_SPARE);
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   auto healthy = [&](QorId id) {
      const QorHostSet& hosts = snap->FindRebalVm(id)->_healthyHosts;
      return std::set<QorId>(hosts.begin(), hosts.end());
   };
   EXPECT_EQ(healthy(20), (std::set<QorId>{1, 3}));
   EXPECT_EQ(healthy(21), (std::set<QorId>{1, 2, 3}));
}

TEST(QorSnapshot, VmOnHostWithoutStatisticsIsNotPlaced)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   // Host 3 (VMs 25 and 27) has no statistics in this call.
   QorIdSet<QorHost>& withStats = e.cluster.config->_hostsWithStats;
   withStats.erase(e.cluster.Host(3));
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   ASSERT_EQ(snap->FindResourceProvider(3), nullptr);

   QorTest::LogCapture log;
   snap->PopulateRebalHosts();

   EXPECT_NE(snap->FindRebalVm(25), nullptr);
   EXPECT_EQ(log.Count("PopulateRebalHosts: VM vm-25 runs on host 3 without statistics; not placed"), 1u);
   EXPECT_EQ(log.Count("PopulateRebalHosts: VM vm-27 runs on host 3 without statistics; not placed"), 1u);
   EXPECT_EQ(snap->FindResourceProvider(1)->ListVmIds(), (std::set<QorId>{20, 21, 22, 26}));
   EXPECT_EQ(snap->FindResourceProvider(2)->ListVmIds(), (std::set<QorId>{23, 24}));
}

TEST(QorSnapshot, LookupsAndHostSets)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   e.cluster.Host(2)->SetHostState(QOR_HOST_STANDBY);
   e.cluster.Host(3)->SetHostState(QOR_HOST_GOING_DOWN);
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);

   EXPECT_EQ(snap->FindRebalVm(28), nullptr);
   EXPECT_EQ(snap->FindRebalVm(QOR_INVALID_ID), nullptr);
   EXPECT_EQ(snap->FindResourceProvider(99), nullptr);

   QorHostSet targets;
   snap->GetAllTargetHostIds(targets);
   EXPECT_EQ(std::set<QorId>(targets.begin(), targets.end()), (std::set<QorId>{1, 2}));
   QorHostSet goingDown;
   snap->GetAllHostIds(QOR_HOST_GOING_DOWN, goingDown);
   EXPECT_EQ(std::set<QorId>(goingDown.begin(), goingDown.end()), (std::set<QorId>{3}));
   QorHostSet all;
   snap->GetAllHostIds(QOR_NUM_VALID_HOST_STATES, all);
   EXPECT_EQ(std::set<QorId>(all.begin(), all.end()), (std::set<QorId>{1, 2, 3}));
   EXPECT_EQ(snap->GetRelevantCapacity(QOR_HOST_OK, QOR_RESOURCE_CPU), 20000);
   EXPECT_EQ(snap->GetRelevantCapacity(QOR_HOST_STANDBY, QOR_RESOURCE_MEM), 65536);
   // Only the hosts that are not going down count for the VMs per host.
   EXPECT_FLOAT_EQ(snap->_vmsPerHost, 4.0f);

   snap->_recList.push_back(Brakvel::MakeRef<QorRecommendation>(3, hostMaint));
   snap->_recList.push_back(Brakvel::MakeRef<QorRecommendation>(5, powerOnVm));
   snap->_recList.push_back(Brakvel::MakeRef<QorRecommendation>(4, hostMaint));
   EXPECT_EQ(snap->GetNumRecsWithReason(hostMaint), 2);
   EXPECT_EQ(snap->GetNumRecsWithReason(antiAffin), 0);
}

// Without a pool tree there is no root to ask: both the root's entitlement
// and its aggregate over the children are 0, with or without VMs.
TEST(QorSnapshot, ClusterWithoutPoolTreeHasNoRootEntitlement)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   QorTest::EngineCluster e(b.Build());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   ASSERT_EQ(snap->_rootGroup, nullptr);
   for (QorEntitled::RscType kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB}) {
      EXPECT_EQ(snap->GetRootEntitlement(kind), 0) << kind;
      EXPECT_EQ(snap->AggregateRootEntitlement(kind), 0) << kind;
   }
}

TEST(QorSnapshot, StarThresholdsAndRating)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   // A standard-deviation metric over two hosts keeps the raw thresholds.
   snap->_goodnessMetric[QOR_RESOURCE_CPU]->Init({0.2f, 0.6f});

   EXPECT_FLOAT_EQ(snap->GetRawThreshold(0), 0.05f);
   EXPECT_FLOAT_EQ(snap->GetRawThreshold(3), 0.3f);
   const struct {
      float goodness;
      int stars;
   } cases[] = {{-1.0f, 0}, {0.05f, 0}, {0.06f, 1}, {0.1f, 1}, {0.2f, 2}, {0.25f, 3}, {0.3f, 3}, {0.31f, 4}, {7.0f, 4}};
   for (const auto& c : cases) {
      EXPECT_EQ(snap->GetStarRating(c.goodness), c.stars) << c.goodness;
   }

   // Fifty hosts scale the thresholds by sqrt(2 / 32).
   snap->_goodnessMetric[QOR_RESOURCE_CPU]->Init(std::vector<float>(50, 0.5f));
   EXPECT_NEAR(snap->GetGoodnessThreshold(1), 0.025f, 1e-7);
}

// The free-resource metric of storage balancing: each entry keeps its free
// ratio and gets its capacity over the largest capacity; when no entry has
// any capacity every share is 0 (never 0 / 0). A snapshot whose metric of
// the resource is of another kind leaves it alone.
TEST(QorSnapshot, FreeResourceSharesAreCapacitiesOverTheLargest)
{
   using Entries = std::map<QorId, std::pair<float, int64_t>>;
   const struct {
      const char* name;
      Entries entries;
      std::map<QorId, std::pair<float, float>> expected;
   } cases[] = {
      {"capacities 30000, 20000 and 0", {{1, {0.5f, 30000}}, {2, {0.2f, 20000}}, {3, {0.0f, 0}}},
       {{1, {0.5f, 1.0f}}, {2, {0.2f, 20000.0f / 30000.0f}}, {3, {0.0f, 0.0f}}}},
      // The largest capacity is 1: 1 / 1 and 0 / 1.
      {"largest capacity 1", {{1, {0.25f, 1}}, {2, {0.75f, 0}}}, {{1, {0.25f, 1.0f}}, {2, {0.75f, 0.0f}}}},
      {"no capacity anywhere", {{1, {0.0f, 0}}, {2, {0.0f, 0}}}, {{1, {0.0f, 0.0f}}, {2, {0.0f, 0.0f}}}},
      {"no entry", {}, {}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Brakvel::Ref<QorSnapshot> snap(new QorSnapshot());
      snap->_goodnessMetric[QOR_RESOURCE_CPU] = QorGetGoodnessMetric(QOR_GOODNESS_FREE);
      auto* free = static_cast<FreeResourceRatio*>(snap->_goodnessMetric[QOR_RESOURCE_CPU].GetPtr());
      free->_hostMap[99] = {0.9f, 0.9f}; // left from before: replaced
      snap->InitFreeResourceRatio(QOR_RESOURCE_CPU, c.entries);
      EXPECT_EQ(free->_num, static_cast<int>(c.entries.size()));
      EXPECT_TRUE(free->_isGoodnessValid);
      EXPECT_EQ(free->_hostMap, c.expected);
   }

   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   QorGoodnessMetric& other = *snap->_goodnessMetric[QOR_RESOURCE_CPU];
   ASSERT_NE(other.GetGoodnessType(), QOR_GOODNESS_FREE);
   const int num = other._num;
   snap->InitFreeResourceRatio(QOR_RESOURCE_CPU, {{1, {0.5f, 100}}, {2, {0.5f, 100}}, {3, {0.5f, 100}}});
   EXPECT_EQ(other._num, num);
}

TEST(QorSnapshot, VmEntitlementsForTheFairnessCache)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   QorRebalVm* vm = snap->FindRebalVm(20);
   vm->_entitlements._cpuBase._entitled = 100;
   vm->_entitlements._cpuMHz._entitled = 200;
   vm->_runMhz = 300;
   vm->_entitlements._memBase._entitled = 1000;
   vm->_entitlements._memMB._entitled = 2000;
   vm->_curMB = 4096;
   vm->_zeroSharedMB = 96;

   float s = 0;
   float d = 0;
   float u = 0;
   snap->GetVmEntitlements(20, QOR_RESOURCE_CPU, s, d, u);
   EXPECT_EQ(std::vector<float>({s, d, u}), std::vector<float>({100, 200, 300}));
   snap->GetVmEntitlements(20, QOR_RESOURCE_MEM, s, d, u);
   EXPECT_EQ(std::vector<float>({s, d, u}), std::vector<float>({1000, 2000, 4000}));
   // A VM outside the snapshot answers zeros.
   snap->GetVmEntitlements(28, QOR_RESOURCE_MEM, s, d, u);
   EXPECT_EQ(std::vector<float>({s, d, u}), std::vector<float>({0, 0, 0}));
}

TEST(QorSnapshot, PredictedEntitlementBelowDemandTurnsPredictionsOff)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   snap->_isPredictedEntEnabled = true;
   QorRebalVm* vm = snap->FindRebalVm(22);
   vm->_entitlements._cpuMHz._entitled = 1000;
   vm->_entitlements._cpuPredicted._entitled = 1500;
   vm->_entitlements._memMB._entitled = 800;
   vm->_entitlements._memPredicted._entitled = 700;

   // Only the predicted kinds are compared.
   snap->CheckPredictedEntitlement(*vm, QorEntitled::CPU_MHZ);
   snap->CheckPredictedEntitlement(*vm, QorEntitled::CPU_PREDICTED);
   EXPECT_TRUE(snap->_isPredictedEntEnabled);
   // A prediction equal to the entitlement is not below it.
   vm->_entitlements._memPredicted._entitled = 800;
   snap->CheckPredictedEntitlement(*vm, QorEntitled::MEM_PREDICTED);
   EXPECT_TRUE(snap->_isPredictedEntEnabled);
   vm->_entitlements._memPredicted._entitled = 700;
   snap->CheckPredictedEntitlement(*vm, QorEntitled::MEM_PREDICTED);
   EXPECT_FALSE(snap->_isPredictedEntEnabled);
}

// ------------------------------------------------------------------ divide

// A working pool with child pools whose records of one kind the test sets.
class DivideTest : public ::testing::Test {
protected:
   struct Child {
      int max;
      int entitled;
      int shares;
   };

   void Build(QorEntitled::RscType kind, int poolEntitled, const std::vector<Child>& children)
   {
      _kind = kind;
      _parent = MakeGroup(100);
      _parent->_entitlements.GetEntitlement(kind)._entitled = poolEntitled;
      _parent->_entitlements.GetEntitlement(kind)._max = QOR_UNLIMITED;
      QorId id = 101;
      for (const Child& c : children) {
         Brakvel::Ref<QorRebalGroup> child = MakeGroup(id++);
         QorEntitled& record = child->_entitlements.GetEntitlement(kind);
         record._max = c.max;
         record._entitled = c.entitled;
         record._shares = c.shares;
         _parent->AddChild(child);
         _children.push_back(child);
      }
   }

   std::vector<int> Entitled() const
   {
      std::vector<int> values;
      for (const auto& child : _children) {
         values.push_back(child->_entitlements.GetEntitlement(_kind)._entitled);
      }
      return values;
   }

   static Brakvel::Ref<QorRebalGroup> MakeGroup(QorId id)
   {
      return Brakvel::MakeRef<QorRebalGroup>(
         QorTest::MakePool(id, "pool-" + std::to_string(id), nullptr, 0, 0, false));
   }

   Brakvel::Ref<QorSnapshot> _snap{new QorSnapshot()};
   QorEntitled::RscType _kind = QorEntitled::CPU_MHZ;
   Brakvel::Ref<QorRebalGroup> _parent;
   std::vector<Brakvel::Ref<QorRebalGroup>> _children;
};

TEST_F(DivideTest, UnlimitedPoolGivesEveryChildItsMaximum)
{
   Build(QorEntitled::CPU_MAX, QOR_UNLIMITED, {{3000, 0, 1}, {70000, 500, 9999}});
   _snap->DivvyEntitlement(_parent.GetPtr(), QorEntitled::CPU_MAX);
   EXPECT_EQ(Entitled(), (std::vector<int>{3000, 70000}));
}

TEST_F(DivideTest, Shortcuts)
{
   const struct {
      const char* name;
      int poolEntitled;
      std::vector<Child> children;
      std::vector<int> expected;
   } cases[] = {
      // One child: min(its demand, the extra).
      {"single child, extra binds", 1500, {{4000, 1000, 1}}, {1500}},
      {"single child, demand binds", 9000, {{4000, 1000, 1}}, {4000}},
      // Enough for everyone: every child gets its full maximum at once.
      {"extra covers demand", 10000, {{3000, 0, 1}, {4000, 1000, 100}}, {3000, 4000}},
      // A pool that holds less than its children already have hands out
      // nothing and takes nothing away.
      {"single child, negative extra", 500, {{4000, 1000, 1}}, {1000}},
      {"two children, negative extra", 500, {{4000, 1000, 1}, {4000, 1000, 1}}, {1000, 1000}},
      // Children without a maximum: their demand counts as the unlimited
      // value, which an extra of that value covers, so both get their
      // maximum (the long way would split the extra by shares instead).
      {"demand at the unlimited value", QOR_UNLIMITED, {{QOR_UNLIMITED, 0, 1}, {QOR_UNLIMITED, 0, 1}},
       {QOR_UNLIMITED, QOR_UNLIMITED}},
   };
   for (const auto& c : cases) {
      _children.clear();
      Build(QorEntitled::CPU_MHZ, c.poolEntitled, c.children);
      _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::CPU_MHZ);
      EXPECT_EQ(Entitled(), c.expected) << c.name;
   }
}

TEST_F(DivideTest, SharesPassServesNonTaxedKinds)
{
   Build(QorEntitled::CPU_MHZ, 10000, {{100000, 0, 3000}, {100000, 0, 1000}});
   _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::CPU_MHZ);
   EXPECT_EQ(Entitled(), (std::vector<int>{7500, 2500}));
}

TEST_F(DivideTest, SharesPassAtItsBounds)
{
   const struct {
      const char* name;
      int poolEntitled;
      std::vector<Child> children;
      std::vector<int> expected;
   } cases[] = {
      // Shares 1 and 0 total 1: the shares decide, 1 x 1000 / 1 and 0; only
      // a total of 0 splits the extra evenly.
      {"one share in all", 1000, {{100000, 0, 1}, {100000, 0, 0}}, {1000, 0}},
      {"no shares at all", 1000, {{100000, 0, 0}, {100000, 0, 0}}, {500, 500}},
      // A share of 1 each (1 x 2 / 2) is a gain of 1 each, which the shares
      // pass hands out: nothing is left for the chunks, which would give
      // both 2 to one child.
      {"a gain of 1", 2, {{100000, 0, 1}, {100000, 0, 1}}, {1, 1}},
   };
   for (const auto& c : cases) {
      _children.clear();
      Build(QorEntitled::CPU_MHZ, c.poolEntitled, c.children);
      _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::CPU_MHZ);
      EXPECT_EQ(Entitled(), c.expected) << c.name;
   }
}

TEST_F(DivideTest, SharesPassRespectsMaximaAndChunksTheRest)
{
   // The first child's share (7500) is cut at its maximum 2000; the 5500
   // left go out in chunks to the second child.
   Build(QorEntitled::CPU_MHZ, 10000, {{2000, 0, 3000}, {100000, 0, 1000}});
   _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::CPU_MHZ);
   EXPECT_EQ(Entitled(), (std::vector<int>{2000, 8000}));
}

TEST_F(DivideTest, TaxedKindsGoOutInChunksOnly)
{
   // Idle cost 0: every record's ratio is its shares over its entitlement.
   Build(QorEntitled::MEM_MB, 3000, {{100000, 0, 100}, {100000, 0, 100}, {100000, 0, 100}});
   _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::MEM_MB);
   const std::vector<int> entitled = Entitled();
   EXPECT_EQ(std::accumulate(entitled.begin(), entitled.end(), 0), 3000);
   for (int value : entitled) {
      // Chunks are at most 30 here (3000 / 100): equal shares stay within
      // one chunk of each other.
      EXPECT_NEAR(value, 1000, 30);
   }
}

TEST_F(DivideTest, SmallestChunkDependsOnTheResource)
{
   // 7 left for two equal children: CPU hands out 5 then 2, memory 2 at a
   // time (2, 2, 2, 1).
   const struct {
      QorEntitled::RscType kind;
      int poolEntitled;
      int childEntitled;
      std::vector<int> expected; // sorted
   } cases[] = {
      {QorEntitled::CPU_MAX, 7, 0, {2, 5}},
      {QorEntitled::MEM_MAX, 7, 0, {3, 4}},
      // The last CPU kind, not taxed: its shares pass offers each child
      // 10 x 7 / 20 = 3, below the 100 it holds, so the 7 go out in chunks.
      {QorEntitled::CPU_PREDICTED, 207, 100, {102, 105}},
   };
   for (const auto& c : cases) {
      _children.clear();
      Build(c.kind, c.poolEntitled, {{1000, c.childEntitled, 10}, {1000, c.childEntitled, 10}});
      _snap->DivvyFiniteResourceInt(_parent.GetPtr(), c.kind);
      std::vector<int> entitled = Entitled();
      std::sort(entitled.begin(), entitled.end());
      EXPECT_EQ(entitled, c.expected) << c.kind;
   }
}

TEST_F(DivideTest, ChildAtItsMaximumGetsNothingMore)
{
   Build(QorEntitled::MEM_MB, 1000, {{300, 300, 1000}, {100000, 0, 1}});
   _snap->DivvyFiniteResourceInt(_parent.GetPtr(), QorEntitled::MEM_MB);
   EXPECT_EQ(Entitled(), (std::vector<int>{300, 700}));
}

TEST_F(DivideTest, PredictedKindsAreSkippedWhilePredictionsAreOff)
{
   Build(QorEntitled::CPU_PREDICTED, QOR_UNLIMITED, {{3000, 0, 1}});
   _snap->_isPredictedEntEnabled = false;
   _snap->DivvyEntitlement(_parent.GetPtr(), QorEntitled::CPU_PREDICTED);
   EXPECT_EQ(Entitled(), (std::vector<int>{0}));
   _snap->_isPredictedEntEnabled = true;
   _snap->DivvyEntitlement(_parent.GetPtr(), QorEntitled::CPU_PREDICTED);
   EXPECT_EQ(Entitled(), (std::vector<int>{3000}));
}

TEST_F(DivideTest, DivideRecursesIntoChildPools)
{
   Build(QorEntitled::CPU_MHZ, QOR_UNLIMITED, {{6000, 0, 1}});
   Brakvel::Ref<QorRebalGroup> grandchild1 = MakeGroup(201);
   Brakvel::Ref<QorRebalGroup> grandchild2 = MakeGroup(202);
   for (const auto& g : {grandchild1, grandchild2}) {
      QorEntitled& record = g->_entitlements.GetEntitlement(QorEntitled::CPU_MHZ);
      record._max = 10000;
      record._shares = 1000;
      _children.front()->AddChild(g);
   }
   _snap->DivvyEntitlement(_parent.GetPtr(), QorEntitled::CPU_MHZ);
   EXPECT_EQ(grandchild1->_entitlements.GetEntitlement(QorEntitled::CPU_MHZ)._entitled, 3000);
   EXPECT_EQ(grandchild2->_entitlements.GetEntitlement(QorEntitled::CPU_MHZ)._entitled, 3000);
}

TEST_F(DivideTest, RootCapacityByKind)
{
   QorTest::EngineCluster e(QorTest::MakeSmallCluster());
   Brakvel::Ref<QorSnapshot> snap = MakeSnapshot(e);
   snap->_totalCap[QOR_RESOURCE_CPU] = 60000;
   snap->_totalCap[QOR_RESOURCE_MEM] = 196608;
   QorEntitlements& root = snap->_rootGroup->_entitlements;
   for (int kind = 0; kind < QorEntitled::NUM_ENTITLED_RSC; ++kind) {
      QorEntitled& record = root.GetEntitlement(static_cast<QorEntitled::RscType>(kind));
      record._max = 100000;
      record._entitled = 1234;
   }
   root._cpuMHz._max = 50000; // the root's own bound caps the capacity
   for (int kind = 0; kind < QorEntitled::NUM_ENTITLED_RSC; ++kind) {
      snap->SetupRootCapacity(static_cast<QorEntitled::RscType>(kind));
   }
   EXPECT_EQ(root._cpuMax._entitled, QOR_UNLIMITED);
   EXPECT_EQ(root._memMax._entitled, QOR_UNLIMITED);
   EXPECT_EQ(root._cpuBase._entitled, 60000);
   EXPECT_EQ(root._cpuMHz._entitled, 50000);
   EXPECT_EQ(root._cpuPredicted._entitled, 60000);
   EXPECT_EQ(root._memMinLimit._entitled, 100000);
   EXPECT_EQ(root._memBase._entitled, 100000);
   EXPECT_EQ(root._cpuMin._entitled, 1234);
   EXPECT_EQ(root._memMin._entitled, 1234);
}

// ------------------------------------------------------------ chunk loop

// The chunk loop served one chunk at a time, each ratio computed after its
// chunk: what ServeChunks must reproduce exactly, ties included.
void ServeChunksOneByOne(const std::vector<QorEntitled*>& children, QorEntitled::RscType kind, int minChunk,
                         int64_t remaining)
{
   struct Queued {
      float ratio;
      QorEntitled* record;
   };
   auto lessServed = [](const Queued& a, const Queued& b) { return a.ratio < b.ratio; };
   std::priority_queue<Queued, std::vector<Queued>, decltype(lessServed)> queue(lessServed);
   for (QorEntitled* child : children) {
      queue.push({child->Ratio(kind), child});
   }
   while (remaining > 0 && !queue.empty()) {
      const int64_t chunk = std::min<int64_t>(50, std::max<int64_t>(minChunk, remaining / 100));
      QorEntitled* record = queue.top().record;
      queue.pop();
      const int64_t give = std::min({static_cast<int64_t>(record->_max) - record->_entitled, remaining, chunk});
      if (give <= 0) {
         continue;
      }
      record->AddEntitlement(static_cast<int>(give));
      remaining = std::max<int64_t>(0, remaining - give);
      if (record->_entitled < record->_max) {
         queue.push({record->Ratio(kind), record});
      }
   }
}

// Random children of one kind: maxima from tight to unlimited, equal
// shares and copies of earlier children (ties the queue's order decides),
// idle and active amounts for the taxed kinds.
std::vector<QorEntitlements> RandomChunkChildren(std::mt19937& random, QorEntitled::RscType kind, int count)
{
   std::vector<QorEntitlements> sets(static_cast<size_t>(count));
   auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
   for (int i = 0; i < count; ++i) {
      QorEntitled& record = sets[static_cast<size_t>(i)].GetEntitlement(kind);
      if (i > 0 && pick(0, 3) == 0) {
         sets[static_cast<size_t>(i)] = sets[static_cast<size_t>(pick(0, i - 1))];
         continue;
      }
      record._entitled = pick(0, 2) == 0 ? 0 : pick(1, 300000);
      const int room[] = {pick(0, 120), pick(0, 5000), pick(0, 2000000), QOR_UNLIMITED - record._entitled};
      record._max = record._entitled + room[pick(0, 3)];
      const int shares[] = {1000, 2000, pick(1, 100000), 0};
      record._shares = shares[pick(0, 3)];
      if (QorEntitled::IsTaxed(kind)) {
         auto& taxed = static_cast<QorTaxedEntitlement&>(record);
         taxed._active = pick(0, 1) == 0 ? 0.0f : static_cast<float>(pick(0, 400000));
         taxed._idleCost = QorTaxedEntitlement::GetIdleCost(pick(0, 1) == 0 ? 0 : 75);
      }
   }
   return sets;
}

TEST(QorSnapshotChunks, ServeChunksEqualsServingOneChunkAtATime)
{
   const struct {
      QorEntitled::RscType kind;
      int children;
      int64_t remaining;
   } shapes[] = {
      {QorEntitled::MEM_MIN_LIMIT, 4, 3000000},  // taxed, memory: a few pools share a lot
      {QorEntitled::MEM_MB, 104, 1000000},       // taxed, many children at their maxima early
      {QorEntitled::CPU_MAX, 5, 200000},         // taxed, CPU chunks
      {QorEntitled::CPU_MHZ, 17, 400000},        // not taxed
      {QorEntitled::MEM_BASE, 2, 7},             // smallest chunks only
      {QorEntitled::CPU_BASE, 33, 5049},         // around the first chunk below 50
   };
   for (const auto& shape : shapes) {
      for (uint32_t seed = 1; seed <= 12; ++seed) {
         std::mt19937 random(seed * 7919u + static_cast<uint32_t>(shape.kind));
         std::vector<QorEntitlements> expected = RandomChunkChildren(random, shape.kind, shape.children);
         std::vector<QorEntitlements> actual = expected;
         std::vector<QorEntitled*> expectedRecords;
         std::vector<QorEntitled*> actualRecords;
         for (size_t i = 0; i < expected.size(); ++i) {
            expectedRecords.push_back(&expected[i].GetEntitlement(shape.kind));
            actualRecords.push_back(&actual[i].GetEntitlement(shape.kind));
         }
         const int minChunk = shape.kind <= QorEntitled::CPU_LAST ? 5 : 2;
         ServeChunksOneByOne(expectedRecords, shape.kind, minChunk, shape.remaining);
         QorSnapshot::ServeChunks(actualRecords, shape.kind, minChunk, shape.remaining);
         for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(actualRecords[i]->_entitled, expectedRecords[i]->_entitled)
               << "kind " << shape.kind << ", seed " << seed << ", child " << i;
         }
      }
   }
}

// Records that start below 0 (a damaged reservation) are served as one
// chunk at a time serves them too: a full chunk from -50 brings a record to
// 0, whose ratio is the one of nothing entitled, and the loop must compute
// it rather than take a value it never computed.
TEST(QorSnapshotChunks, RecordsStartingBelowZeroAreServedAsOneChunkAtATime)
{
   const struct {
      const char* name;
      std::vector<std::pair<int, int>> records; // entitled, max (shares 1000 each)
      int64_t remaining;
   } cases[] = {
      // 20000 to hand out: full chunks of 50. A record below 0 has a
      // negative ratio and is served once the others are full.
      {"one record from -50", {{-50, 100000}}, 20000},
      {"from -50 and -100 beside one at 0", {{-50, 100000}, {-100, 100000}, {0, 400}}, 20000},
      {"from -50 beside one that has much", {{-50, 100000}, {5000, 9000}}, 20000},
      {"smallest chunks only", {{-50, 400}, {0, 400}}, 300},
   };
   for (const QorEntitled::RscType kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB}) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(kind));
         std::vector<QorEntitlements> expected(c.records.size());
         for (size_t i = 0; i < c.records.size(); ++i) {
            QorEntitled& record = expected[i].GetEntitlement(kind);
            record._entitled = c.records[i].first;
            record._max = c.records[i].second;
            record._shares = 1000;
         }
         std::vector<QorEntitlements> actual = expected;
         std::vector<QorEntitled*> expectedRecords;
         std::vector<QorEntitled*> actualRecords;
         for (size_t i = 0; i < expected.size(); ++i) {
            expectedRecords.push_back(&expected[i].GetEntitlement(kind));
            actualRecords.push_back(&actual[i].GetEntitlement(kind));
         }
         ServeChunksOneByOne(expectedRecords, kind, 5, c.remaining);
         QorSnapshot::ServeChunks(actualRecords, kind, 5, c.remaining);
         for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actualRecords[i]->_entitled, expectedRecords[i]->_entitled) << "record " << i;
         }
      }
   }
}

// A divide over the records and amount of an earlier one answers from the
// memory; any input that differs (here an active amount or the amount to
// hand out) is served afresh and gives what serving it gives.
TEST(QorSnapshotChunks, MemoryAnswersOnlyTheSameLoop)
{
   QorDivideMemo memo;
   Brakvel::Ref<QorSnapshot> snap(new QorSnapshot());
   snap->_divideMemo = &memo;
   const QorEntitled::RscType kind = QorEntitled::MEM_MIN_LIMIT;
   std::mt19937 random(4242);
   const std::vector<QorEntitlements> start = RandomChunkChildren(random, kind, 6);

   // One working pool over six child pools holding the records.
   auto divide = [&](const std::vector<QorEntitlements>& sets, int poolEntitled) {
      Brakvel::Ref<QorRebalGroup> parent = Brakvel::MakeRef<QorRebalGroup>(
         QorTest::MakePool(900, "pool-900", nullptr, 0, 0, false));
      parent->_entitlements.GetEntitlement(kind)._entitled = poolEntitled;
      std::vector<Brakvel::Ref<QorRebalGroup>> children;
      for (size_t i = 0; i < sets.size(); ++i) {
         const QorId id = 901 + static_cast<QorId>(i);
         children.push_back(
            Brakvel::MakeRef<QorRebalGroup>(QorTest::MakePool(id, "pool-" + std::to_string(id), nullptr, 0, 0, false)));
         children.back()->_entitlements = sets[i];
         parent->AddChild(children.back());
      }
      snap->DivvyFiniteResourceInt(parent.GetPtr(), kind);
      std::vector<int> entitled;
      for (const auto& child : children) {
         entitled.push_back(child->_entitlements.GetEntitlement(kind)._entitled);
      }
      return entitled;
   };
   // What serving the records gives, without the memory.
   auto served = [&](std::vector<QorEntitlements> sets, int poolEntitled) {
      std::vector<QorEntitled*> records;
      int64_t childEntitled = 0;
      for (auto& set : sets) {
         records.push_back(&set.GetEntitlement(kind));
         childEntitled += records.back()->_entitled;
      }
      QorSnapshot::ServeChunks(records, kind, 2, poolEntitled - childEntitled);
      std::vector<int> entitled;
      for (const QorEntitled* record : records) {
         entitled.push_back(record->_entitled);
      }
      return entitled;
   };
   int64_t startEntitled = 0;
   for (const auto& set : start) {
      startEntitled += set.GetEntitlement(kind)._entitled;
   }
   const int pool = static_cast<int>(startEntitled) + 400000;

   const std::vector<int> first = divide(start, pool);
   EXPECT_EQ(first, served(start, pool));
   EXPECT_EQ(memo.Size(), 1u);
   EXPECT_EQ(divide(start, pool), first);
   EXPECT_EQ(memo.Size(), 1u);

   std::vector<QorEntitlements> busier = start;
   static_cast<QorTaxedEntitlement&>(busier[2].GetEntitlement(kind))._active += 1.0f;
   EXPECT_EQ(divide(busier, pool), served(busier, pool));
   EXPECT_EQ(divide(start, pool - 1), served(start, pool - 1));
   EXPECT_EQ(memo.Size(), 3u);
}

// The memory's own rules, on bare keys: a key is answered only by its own
// result, even when another key shares its slot, and the memory holds at
// most kMaxEntries results and kMaxWords words of keys and results.
TEST(QorDivideMemo, AnswersOnlyItsOwnKeyAndStaysWithinItsBounds)
{
   std::vector<QorEntitled> records(1);
   const std::vector<QorEntitled*> one = {&records[0]};
   auto remember = [&](QorDivideMemo& memo, std::vector<uint32_t> key, int entitled) {
      records[0]._entitled = entitled;
      memo.Remember(std::move(key), one);
   };
   auto recalled = [&](QorDivideMemo& memo, const std::vector<uint32_t>& key) {
      records[0]._entitled = -1;
      return memo.Recall(key, one) ? records[0]._entitled : -1;
   };

   // Two keys of one slot: [a, 0] and [a', b'] where the slot hash after
   // the first word agrees in its high half for a and a', and b' makes up
   // the low half (64-bit FNV-1a over the words: h = (h ^ word) * prime).
   // With the prime 2^40 + 435, the high half after one word is, up to a
   // constant, 256 * word + floor(435 * word / 2^32) mod 2^32: for the word
   // 0 and the word m * 2^24 - 1 the first term falls by 256 and the second
   // rises by floor(1.699 * m), which is 256 for m = 151.
   {
      const uint64_t basis = 14695981039346656037ULL;
      const uint64_t prime = 1099511628211ULL;
      const uint32_t low = static_cast<uint32_t>(basis);
      const uint64_t zero = (basis ^ low) * prime; // the word that clears the low half
      std::vector<uint32_t> first;
      std::vector<uint32_t> second;
      for (uint32_t m = 1; m < 256 && first.empty(); ++m) {
         const uint32_t word = (m << 24) - 1;
         const uint64_t h = (basis ^ (low ^ word)) * prime;
         if ((h >> 32) == (zero >> 32)) {
            first = {low, 0};
            second = {low ^ word, static_cast<uint32_t>(h ^ zero)};
         }
      }
      ASSERT_FALSE(first.empty());
      QorDivideMemo memo;
      remember(memo, first, 700);
      EXPECT_EQ(recalled(memo, first), 700);
      // The other key of the slot is not the remembered one: no answer.
      EXPECT_EQ(recalled(memo, second), -1);
      // Remembered, it takes the slot (one result per slot), which shows
      // that the two keys do share it.
      remember(memo, second, 900);
      EXPECT_EQ(memo.Size(), 1u);
      EXPECT_EQ(recalled(memo, second), 900);
      EXPECT_EQ(recalled(memo, first), -1);
   }

   // kMaxEntries results: one more forgets the least recently used.
   {
      QorDivideMemo memo;
      for (uint32_t i = 0; i <= QorDivideMemo::kMaxEntries; ++i) {
         remember(memo, {i}, static_cast<int>(i));
      }
      EXPECT_EQ(memo.Size(), QorDivideMemo::kMaxEntries);
      EXPECT_EQ(recalled(memo, {0}), -1);
      EXPECT_EQ(recalled(memo, {1}), 1);
      EXPECT_EQ(recalled(memo, {static_cast<uint32_t>(QorDivideMemo::kMaxEntries)}),
                static_cast<int>(QorDivideMemo::kMaxEntries));
   }

   // kMaxWords words: a key of one word with its result (2 words) and a key
   // of kMaxWords - 3 words with its result fill the memory exactly and are
   // both kept; one word more forgets the older.
   {
      QorDivideMemo memo;
      remember(memo, {7}, 70);
      std::vector<uint32_t> large(QorDivideMemo::kMaxWords - 3, 1);
      remember(memo, large, 80);
      EXPECT_EQ(memo.Size(), 2u);
      EXPECT_EQ(recalled(memo, {7}), 70);
      large.push_back(2);
      remember(memo, large, 90);
      EXPECT_EQ(recalled(memo, {7}), -1);
      EXPECT_EQ(recalled(memo, large), 90);
      // A result of kMaxWords words is kept, alone; one of more is not, and
      // leaves the memory as it was.
      large.push_back(3);
      remember(memo, large, 100);
      EXPECT_EQ(memo.Size(), 1u);
      EXPECT_EQ(recalled(memo, large), 100);
      std::vector<uint32_t> tooLarge = large;
      tooLarge.push_back(4);
      remember(memo, tooLarge, 110);
      EXPECT_EQ(recalled(memo, tooLarge), -1);
      EXPECT_EQ(recalled(memo, large), 100);
   }
}

// Every field the chunk loop reads keys the memory: a divide that differs
// from a remembered one in that field alone is served afresh, and gives what
// a divide without the memory gives, not the remembered entitlements.
TEST(QorSnapshotChunks, EachFieldOfTheLoopKeysTheMemory)
{
   // Three child pools of one pool; the records of one kind, the amount the
   // pool holds above what they hold, and their order.
   struct Record {
      int max;
      int entitled; // what the child holds before the loop: its reservation and shares pass
      int shares;
      float active;
      float idleCost;
   };
   struct Divide {
      QorEntitled::RscType kind;
      std::vector<Record> records;
      int extra;
   };
   const Divide start = {QorEntitled::MEM_MB,
                         {{400000, 1000, 1000, 2000.0f, 4.0f},
                          {400000, 3000, 2000, 500.0f, 4.0f},
                          {9000, 500, 500, 3000.0f, 4.0f}},
                         30000};
   struct Case {
      const char* field;
      void (*change)(Divide&);
   };
   const Case cases[] = {
      {"a child's shares", [](Divide& d) { d.records[1].shares = 4000; }},
      {"a child's idle cost (the idle tax)", [](Divide& d) { d.records[0].idleCost = 0.0f; }},
      {"a child's active amount", [](Divide& d) { d.records[0].active = 20000.0f; }},
      {"a child's entitlement before the loop (its reservation)", [](Divide& d) { d.records[2].entitled = 2500; }},
      {"a child's maximum (its limit)", [](Divide& d) { d.records[2].max = 1200; }},
      {"the amount to hand out", [](Divide& d) { d.extra = 29000; }},
      {"the kind: CPU, whose smallest chunk is larger", [](Divide& d) { d.kind = QorEntitled::CPU_MAX; }},
      {"the kind: not taxed", [](Divide& d) { d.kind = QorEntitled::MEM_PREDICTED; }},
      {"the number of children", [](Divide& d) { d.records.push_back({400000, 700, 1500, 100.0f, 4.0f}); }},
      {"the order of the children", [](Divide& d) { std::swap(d.records[0], d.records[1]); }},
   };
   // The children's entitlements after the divide, with the memory given
   // (or none).
   auto divide = [](const Divide& d, QorDivideMemo* memo) {
      Brakvel::Ref<QorSnapshot> snap(new QorSnapshot());
      snap->_divideMemo = memo;
      Brakvel::Ref<QorRebalGroup> parent =
         Brakvel::MakeRef<QorRebalGroup>(QorTest::MakePool(900, "pool-900", nullptr, 0, 0, false));
      std::vector<Brakvel::Ref<QorRebalGroup>> children;
      int held = 0;
      for (size_t i = 0; i < d.records.size(); ++i) {
         const QorId id = 901 + static_cast<QorId>(i);
         children.push_back(
            Brakvel::MakeRef<QorRebalGroup>(QorTest::MakePool(id, "pool-" + std::to_string(id), nullptr, 0, 0, false)));
         auto& record = static_cast<QorTaxedEntitlement&>(children.back()->_entitlements.GetEntitlement(d.kind));
         record._max = d.records[i].max;
         record._entitled = d.records[i].entitled;
         record._shares = d.records[i].shares;
         record._active = d.records[i].active;
         record._idleCost = d.records[i].idleCost;
         held += d.records[i].entitled;
         parent->AddChild(children.back());
      }
      parent->_entitlements.GetEntitlement(d.kind)._entitled = held + d.extra;
      snap->DivvyFiniteResourceInt(parent.GetPtr(), d.kind);
      std::vector<int> entitled;
      for (const auto& child : children) {
         entitled.push_back(child->_entitlements.GetEntitlement(d.kind)._entitled);
      }
      return entitled;
   };
   const std::vector<int> unchanged = divide(start, nullptr);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.field);
      Divide changed = start;
      c.change(changed);
      const std::vector<int> fresh = divide(changed, nullptr);
      // The change matters: a memory that answered with the remembered
      // entitlements would be wrong.
      ASSERT_NE(fresh, unchanged);
      QorDivideMemo memo;
      EXPECT_EQ(divide(start, &memo), unchanged);
      EXPECT_EQ(divide(changed, &memo), fresh);
      // And the remembered divide is still answered rightly.
      EXPECT_EQ(divide(start, &memo), unchanged);
   }
}

} // namespace
