// The greedy, automatic and fair diagnoses on small built clusters: the
// changes they propose are checked by hand, and the exhaustive shares
// search against a brute-force reference that sets every share split
// itself and scores it.

#include "clusterBuilder.h"
#include "examineTestClusters.h"
#include "logCapture.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorExamineDiagnose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::Mem;

// A balancing module registered with the cluster's server, diagnosing
// dynamic entitlements.
struct Diagnosis {
   explicit Diagnosis(QorTest::Cluster built) : cluster(std::move(built))
   {
      cluster.MeasureAtFullCapacity();
      module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      cluster.spi->_qorModule = module;
      cluster.spi->_domainConfig = cluster.config;
      cluster.spi->_domainStats = cluster.stats;
      EXPECT_EQ(QOR_OK, module->GetOptions()->SetBoolOption("QorDiagnoseDynamicEntitlement", "1"));
   }
   ~Diagnosis() { cluster.spi->_qorModule = Brakvel::Ref<QorModule>(); }

   QorStatus Greedy(QorId vmId, int cpu, int mem, const QorDisallowedSet& disallowed = {})
   {
      int requested[QOR_RESOURCE_NUM] = {cpu, mem, 0, 0, 0};
      QorDiagnoseModule diagnose(*module);
      recs.clear();
      return diagnose.DiagnoseVm(cluster.config, cluster.stats, cluster.Vm(vmId).GetPtr(), requested, disallowed,
                                 recs, faults);
   }

   // The actions of the recommendations, in order.
   std::vector<Brakvel::Ref<QorActionBase>> Actions() const
   {
      std::vector<Brakvel::Ref<QorActionBase>> actions;
      for (const auto& rec : recs) {
         EXPECT_EQ(increaseAllocation, rec->_reason);
         EXPECT_EQ(1, rec->_rating);
         for (const auto& action : rec->_action) {
            actions.push_back(action);
         }
      }
      return actions;
   }

   QorTest::Cluster cluster;
   Brakvel::Ref<QorRebalanceModule> module;
   QorRecList recs;
   QorFaults faults;
};

// One host, a root pool and VMs under it: VM 20 (2 vCPUs) asks for little,
// VM 21 (4 vCPUs, CPU limit 3000) for a lot.
QorTest::Cluster OneHostCluster(uint32_t hostMhz)
{
   ClusterBuilder b;
   b.Host(1, hostMhz, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 2, 4096).Demand(20, 500, 1024);
   b.Vm(21, 10, 1, Cpu().Limit(3000), Mem(), 4, 4096).Demand(21, 2500, 1024);
   return b.Build();
}

TEST(QorExamineGreedy, SatisfiedVmGetsNoChange)
{
   Diagnosis d(OneHostCluster(16000));
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_OK, d.Greedy(20, 100, 0));
   EXPECT_TRUE(d.recs.empty());
   EXPECT_EQ(1u, log.Count("\tCpuSz\tCpuR\tCpuL"));
   EXPECT_EQ(1u, log.Count("\tMemSz\tMemR\tMemL"));
}

TEST(QorExamineGreedy, SizeAndLimitChanges)
{
   Diagnosis d(OneHostCluster(16000));
   // Two and a half vCPUs' worth for a 2-vCPU VM: one more vCPU.
   d.Greedy(20, 5000, 0);
   std::vector<Brakvel::Ref<QorActionBase>> actions = d.Actions();
   ASSERT_FALSE(actions.empty());
   const auto* size = dynamic_cast<const QorActionIncAlloc*>(actions.front().GetPtr());
   ASSERT_NE(nullptr, size);
   EXPECT_EQ(DIAG_INC_SIZE, size->GetType());
   EXPECT_EQ(1, size->_delta);
   EXPECT_EQ(20u, size->_targetId);

   // A limit of 3000 below a requirement of 4000: the limit goes up by 1000.
   d.Greedy(21, 4000, 0);
   actions = d.Actions();
   ASSERT_FALSE(actions.empty());
   const auto* limit = dynamic_cast<const QorActionIncAlloc*>(actions.front().GetPtr());
   ASSERT_NE(nullptr, limit);
   EXPECT_EQ(DIAG_INC_LIMIT, limit->GetType());
   EXPECT_EQ(1000, limit->_delta);
}

TEST(QorExamineGreedy, ForbiddenSizeStopsWithOneFault)
{
   Diagnosis d(OneHostCluster(16000));
   QorTest::LogCapture log;
   const QorDisallowedSet all = {DIAG_INC_LIMIT, DIAG_INC_SIZE, DIAG_INC_SHARES, DIAG_INC_RESERVATION,
                                 DIAG_DEC_OTHERS_RESERVATION, DIAG_INC_CLUSTER_CAPACITY};
   EXPECT_EQ(QOR_OK, d.Greedy(20, 9000, 0, all));
   EXPECT_TRUE(d.recs.empty());
   EXPECT_TRUE(log.Contains("[Qor] QorDiagnoseModule::DiagnoseVm: VM vm-20: unable to continue without increasing size"));
   const QorFaultsByHost* byHost = d.faults.GetFaultsByReasonVm(increaseAllocation, 20);
   ASSERT_NE(nullptr, byHost);
   EXPECT_EQ(1u, byHost->size());
   const auto* arg = dynamic_cast<const QorActionTypeArgument*>(byHost->begin()->second._arg.GetPtr());
   ASSERT_NE(nullptr, arg);
   EXPECT_EQ(DIAG_INC_SIZE, arg->_type);
}

TEST(QorExamineGreedy, OnlyCapacityHelpsAddsItOnce)
{
   // 8 vCPUs of 2000 MHz fit 9000 MHz, the host has 6000: after a pass
   // without any other change the cluster grows once.
   ClusterBuilder b;
   b.Host(1, 6000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 8, 4096).Demand(20, 1000, 1024);
   Diagnosis d(b.Build());
   d.Greedy(20, 9000, 0);
   int capacityActions = 0;
   int delta = 0;
   for (const auto& action : d.Actions()) {
      if (const auto* cap = dynamic_cast<const QorActionIncCpuCapacity*>(action.GetPtr())) {
         ++capacityActions;
         delta = cap->_delta;
         EXPECT_EQ(8, cap->_numCpus);
      }
   }
   EXPECT_EQ(1, capacityActions);
   // Alone on the host, the VM is entitled to all its 6000 MHz (its demand
   // is raised to the 9000 asked for, below its 8 x 2000 MHz): the cluster
   // grows by the 9000 - 6000 still missing.
   EXPECT_EQ(3000, delta);
}

TEST(QorExamineGreedy, PoweredOffVmIsRefused)
{
   ClusterBuilder b;
   b.Host(1, 16000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 500, 1024);
   b.Vm(21, 10, QOR_INVALID_ID, Cpu(), Mem());
   Diagnosis d(b.Build());
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_FAILURE_INVALID_STATE, d.Greedy(21, 1000, 0));
   EXPECT_TRUE(log.Contains(
      "[Qor] QorDiagnoseModule::DiagnoseVm: VM vm-21 is in poweredOff state, expecting poweredOn state"));
}

TEST(QorExamineAuto, PicksMostDistressedOrSaysNone)
{
   {
      Diagnosis d(OneHostCluster(16000));
      QorTest::LogCapture log;
      QorDiagnoseModule diagnose(*d.module);
      int vmId = -1;
      EXPECT_EQ(QOR_OK, diagnose.DiagnoseVmAuto(d.cluster.config, d.cluster.stats, {}, d.recs, d.faults, vmId));
      EXPECT_TRUE(log.Contains("[Qor] DiagnoseVmAuto: All VMs : entitled > demand"));
      EXPECT_EQ(-1, vmId);
   }
   {
      // VM 21 is capped at 1000 MHz while it demands 2500.
      ClusterBuilder b;
      b.Host(1, 16000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 500, 1024);
      b.Vm(21, 10, 1, Cpu().Limit(1000), Mem(), 4).Demand(21, 2500, 1024);
      Diagnosis d(b.Build());
      QorTest::LogCapture log;
      QorDiagnoseModule diagnose(*d.module);
      int vmId = -1;
      diagnose.DiagnoseVmAuto(d.cluster.config, d.cluster.stats, {}, d.recs, d.faults, vmId);
      EXPECT_EQ(21, vmId);
      EXPECT_EQ(1u, log.Count("DiagnoseVmAuto: Adjusting VM: vm-21 resource : cpu, current: 1000 target 2500"));
      EXPECT_FALSE(d.recs.empty());
   }
}

TEST(QorExamineGreedy, OthersReservationsShrinkInProportion)
{
   ClusterBuilder b;
   b.Host(1, 16000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 500, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(1000), Mem()).Demand(21, 500, 1024);
   b.Vm(22, 10, 1, Cpu().Reserve(3000), Mem()).Demand(22, 500, 1024);
   Diagnosis d(b.Build());
   QorDiagnoseModule diagnose(*d.module);
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      d.module->GetAlgorithm(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), true, false);
   QorRebalVm& vm = *algo->FindRebalVm(20);
   // Asking for all the siblings hold, or more, changes nothing.
   EXPECT_EQ(0, diagnose.DecreaseOthersReservation(*algo, vm, QOR_RESOURCE_CPU, 4000));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(2000, diagnose.DecreaseOthersReservation(*algo, vm, QOR_RESOURCE_CPU, 2000));
   EXPECT_EQ(500, d.cluster.Vm(21)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0());
   EXPECT_EQ(1500, d.cluster.Vm(22)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU].GetReservationOr0());
   ASSERT_EQ(2u, algo->_recList.size());
   const auto* first = dynamic_cast<const QorActionIncAlloc*>(algo->_recList.front()->_action.front().GetPtr());
   ASSERT_NE(nullptr, first);
   EXPECT_EQ(DIAG_DEC_OTHERS_RESERVATION, first->GetType());
   EXPECT_EQ(21u, first->_targetId);
   EXPECT_EQ(500, first->_delta);
}

// A pool that draws nothing from its parent, with a dumped limit of -1 (the
// dump reader's lowest), holding a VM that reserves the whole int range: the
// pool has min(0, -1) - 2147483647 = INT_MIN available, and the raise it
// needs saturates at 2147483647 instead of negating INT_MIN. The cluster
// cannot hold that: the capacity it lacks comes last.
TEST(QorExamineGreedy, ParentRaiseFromTheMostNegativeAvailable)
{
   ClusterBuilder b;
   b.Host(1, 16000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem());
   b.Vm(20, 11, 1, Cpu().Reserve(INT_MAX), Mem()).Demand(20, 500, 1024);
   Diagnosis d(b.Build());
   d.cluster.Pool(11)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = -1;
   QorDiagnoseModule diagnose(*d.module);
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      d.module->GetAlgorithm(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), true, false);
   QorRebalVm& vm = *algo->FindRebalVm(20);
   ASSERT_EQ(INT_MIN, d.cluster.Pool(11)->GetAvailableMin(QOR_RESOURCE_CPU, false));
   // One more MHz than the VM holds: its reservation stays saturated.
   diagnose.IncreaseReservation(*algo, vm, QOR_RESOURCE_CPU, INT_MAX, 1);
   ASSERT_EQ(3u, algo->_recList.size());
   EXPECT_NE(nullptr, dynamic_cast<const QorActionIncCpuCapacity*>(algo->_recList.back()->_action.front().GetPtr()));
   const auto* raise =
      dynamic_cast<const QorActionIncAlloc*>((*std::next(algo->_recList.begin()))->_action.front().GetPtr());
   ASSERT_NE(nullptr, raise);
   EXPECT_EQ(DIAG_INC_RESERVATION, raise->GetType());
   EXPECT_EQ(11u, raise->_targetId);
   EXPECT_EQ(INT_MAX, raise->_delta);
}

// VM 20 reserves 1000 and is raised to 8000 (asked for 8000 while entitled
// to 1000); VM 21 beside it reserves 2000. The pools between them and the
// root (which reserves the whole host) make room for the VM's 7000 more,
// each non-expandable pool by what it then lacks, so that the engine,
// given the answer, finds every pool holding its children's reservations.
// The same numbers serve CPU (MHz) and memory (MB).
TEST(QorExamineGreedy, ReservationRaiseMakesRoomUpThePools)
{
   struct Pool {
      QorId id;
      QorId parent;
      int reservation;
      bool expandable;
   };
   struct Raise {
      QorId target;
      int delta;
   };
   const struct {
      const char* what;
      std::vector<Pool> pools; // below the root 10; the VMs go into the last
      std::vector<Raise> raises;
   } cases[] = {
      // 8000 - (1000 + 2000) = 5000 free, 7000 needed: the pool lacks 2000.
      {"one pool", {{11, 10, 8000, false}}, {{20, 7000}, {11, 2000}}},
      // 10000 - 3000 = 7000 free: exactly enough, nothing above changes.
      {"a pool with room", {{11, 10, 10000, false}}, {{20, 7000}}},
      // Pool 12 lacks 2000 as above and reserves 10000; pool 11, holding
      // only pool 12, then lacks 10000 - 9000 = 1000.
      {"two levels", {{11, 10, 9000, false}, {12, 11, 8000, false}}, {{20, 7000}, {12, 2000}, {11, 1000}}},
      // Expandable pool 12 uses max(5000, 3000) = 5000 of pool 11's 9000;
      // with the raise it uses max(5000, 10000) = 10000, 5000 more than
      // pool 11's 4000 free: pool 11 lacks 1000, pool 12 is left as it is.
      {"an expandable pool between", {{11, 10, 9000, false}, {12, 11, 5000, true}}, {{20, 7000}, {11, 1000}}},
      // Expandable pool 12's own 12000 already covers the 10000 its
      // children then reserve: pool 11 (12000, none free) is not raised.
      {"an expandable pool that covers the raise", {{11, 10, 12000, false}, {12, 11, 12000, true}}, {{20, 7000}}},
   };
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      for (const auto& c : cases) {
         SCOPED_TRACE(std::string(c.what) + ", " + QorResourceStr(rsc));
         // The settings of the resource under test; the other one is left unset.
         auto only = [rsc](QorResource which, const QorTest::ResourceSettings& s) {
            return which == rsc ? s : QorTest::ResourceSettings();
         };
         auto both = [&](const QorTest::ResourceSettings& s) {
            return std::make_pair(only(QOR_RESOURCE_CPU, s), only(QOR_RESOURCE_MEM, s));
         };
         ClusterBuilder b;
         b.Host(1, 20000, 65536);
         b.Pool(10, QOR_INVALID_ID, only(QOR_RESOURCE_CPU, Cpu().Reserve(20000)),
                only(QOR_RESOURCE_MEM, Mem().Reserve(65536)));
         for (const Pool& pool : c.pools) {
            const auto s = both(QorTest::ResourceSettings().Reserve(pool.reservation).Expandable(pool.expandable));
            b.Pool(pool.id, pool.parent, s.first, s.second);
         }
         const QorId home = c.pools.back().id;
         const auto vm20 = both(QorTest::ResourceSettings().Reserve(1000));
         const auto vm21 = both(QorTest::ResourceSettings().Reserve(2000));
         b.Vm(20, home, 1, vm20.first, vm20.second, 4, 16384).Demand(20, 500, 1024);
         b.Vm(21, home, 1, vm21.first, vm21.second, 4, 16384).Demand(21, 500, 1024);
         Diagnosis d(b.Build());
         ASSERT_EQ(0, d.cluster.Vm(20)->GetOverheadLimit()) << "the sums above leave out the overhead";
         QorDiagnoseModule diagnose(*d.module);
         Brakvel::Ref<QorRebalanceAlgorithm> algo =
            d.module->GetAlgorithm(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), true, false);
         EXPECT_EQ(7000, diagnose.IncreaseReservation(*algo, *algo->FindRebalVm(20), rsc, 1000, 7000));

         std::vector<std::pair<QorId, int>> raised;
         for (const auto& rec : algo->_recList) {
            const auto* action = dynamic_cast<const QorActionIncAlloc*>(rec->_action.front().GetPtr());
            ASSERT_NE(nullptr, action);
            EXPECT_EQ(DIAG_INC_RESERVATION, action->GetType());
            EXPECT_EQ(rsc, action->_rsc);
            raised.emplace_back(action->_targetId, action->_delta);
         }
         std::vector<std::pair<QorId, int>> expected;
         for (const Raise& r : c.raises) {
            expected.emplace_back(r.target, r.delta);
         }
         EXPECT_EQ(expected, raised);

         // The answer applied: the pools hold their raises already, the VM
         // gets its new reservation. The engine's check before each call
         // then finds nothing to repair.
         d.cluster.Vm(20)->_qorAlloc._resAlloc[rsc]._reservation = 8000;
         QorTest::LogCapture log;
         QorFaults faults;
         EXPECT_EQ(QOR_OK, d.module->CheckDomain(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), faults, true,
                                                 true, true));
         EXPECT_EQ(0u, log.Count("group min exceeded"));
         EXPECT_EQ(0u, log.Count("dropping all reservations"));
         EXPECT_EQ(8000, d.cluster.Vm(20)->_qorAlloc._resAlloc[rsc].GetReservationOr0());
      }
   }
}

TEST(QorExamineGreedy, DistressFiguresIgnoreTheTarget)
{
   Diagnosis d(OneHostCluster(16000));
   QorDiagnoseModule diagnose(*d.module);
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      d.module->GetAlgorithm(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), true, false);
   QorRebalVm& capped = *algo->FindRebalVm(21);
   // VM 21 demands 2500 and is capped at 3000: no distress; with two VMs
   // the variance is 0 and the maximum looks only at the other one.
   EXPECT_FLOAT_EQ(0.0f, diagnose.GetTargetVmDistress(*algo, capped, QOR_RESOURCE_CPU));
   EXPECT_FLOAT_EQ(0.0f, diagnose.GetVarOfDistress(*algo, capped, QOR_RESOURCE_CPU));
   capped._activeMhz = 6000;
   algo->EntitlementSetup(false);
   EXPECT_FLOAT_EQ(50.0f, diagnose.GetTargetVmDistress(*algo, capped, QOR_RESOURCE_CPU));
   EXPECT_FLOAT_EQ(0.0f, diagnose.GetMaxVmDistress(*algo, capped, QOR_RESOURCE_CPU));
   EXPECT_FLOAT_EQ(50.0f, diagnose.GetMaxVmDistress(*algo, *algo->FindRebalVm(20), QOR_RESOURCE_CPU));
   // Idle VMs are not distressed (no division by zero).
   capped._activeMhz = 0;
   EXPECT_FLOAT_EQ(0.0f, diagnose.GetTargetVmDistress(*algo, capped, QOR_RESOURCE_CPU));
}

// ------------------------------------------------------------ fair search

// Root 10 with VM 20 and pool 11; pool 11 with VMs 21 and 22; one host too
// small for all three demands.
QorTest::Cluster ContendedCluster()
{
   ClusterBuilder b;
   b.Host(1, 6000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Pool(11, 10, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 4).Demand(20, 3000, 1024);
   b.Vm(21, 11, 1, Cpu(), Mem(), 4).Demand(21, 2500, 1024);
   b.Vm(22, 11, 1, Cpu(), Mem(), 4).Demand(22, 2000, 1024);
   return b.Build();
}

float Distress(const QorRebalVm& vm)
{
   return vm._activeMhz <= 0 ? 0.0f
                             : static_cast<float>(vm._activeMhz - vm.GetEntitledResource(QorEntitled::CPU_MHZ)) /
                                  static_cast<float>(vm._activeMhz) * 100.0f;
}

TEST(QorExamineFair, ExhaustiveSharesMatchesBruteForce)
{
   // More than VM 20 has, so that the search runs.
   const int required = 5000;
   const float tolerated = 20.0f;
   Diagnosis d(ContendedCluster());

   // The reference: every split of the root's and the pool's 1000 shares
   // in steps of 100, scored directly.
   float minTarget = 1000.0f;
   float minMax = 1000.0f;
   float minVariance = 10000.0f;
   std::string bestText;
   int bestRoot = 0;
   for (int rootFirst = 900, rootId = 1; rootFirst >= 100; rootFirst -= 100, ++rootId) {
      for (int poolFirst = 900, poolId = 1; poolFirst >= 100; poolFirst -= 100, ++poolId) {
         Brakvel::Ref<QorRebalanceAlgorithm> algo =
            d.module->GetAlgorithm(d.cluster.config.GetPtr(), d.cluster.stats.GetPtr(), false, false);
         QorRebalVm* target = algo->FindRebalVm(20);
         target->_activeMhz = std::max(target->_activeMhz, required);
         auto set = [](QorNode& node, int shares) {
            node._qorAlloc._resAlloc[QOR_RESOURCE_CPU]._sharesLevel = Kox::SharesInfo::custom;
            node._qorAlloc._resAlloc[QOR_RESOURCE_CPU]._shares = shares;
         };
         // The root's children by id: VM 20... and pool 11 come in id order.
         QorRebalGroup* root = algo->_rootGroup;
         std::vector<QorNode*> rootChildren;
         for (const auto& c : root->_rebalChildren) {
            rootChildren.push_back(c.GetPtr());
         }
         ASSERT_EQ(2u, rootChildren.size());
         set(*rootChildren[0], rootFirst);
         set(*rootChildren[1], 1000 - rootFirst);
         QorRebalGroup* pool = FindRebalGroup(*algo, 11);
         std::vector<QorNode*> poolChildren;
         for (const auto& c : pool->_rebalChildren) {
            poolChildren.push_back(c.GetPtr());
         }
         set(*poolChildren[0], poolFirst);
         set(*poolChildren[1], 1000 - poolFirst);
         algo->EntitlementSetup(false);
         const float t = Distress(*target);
         const float a = Distress(*algo->FindRebalVm(21));
         const float b = Distress(*algo->FindRebalVm(22));
         const float max = std::max({0.0f, a, b});
         const float mean = (std::max(a, 0.0f) + std::max(b, 0.0f)) / 2.0f;
         const float variance = ((a - mean) * (a - mean) + (b - mean) * (b - mean)) / 1.0f;
         // The best so far: the least largest distress of the others,
         // then the least variance; its three figures are kept together.
         if (tolerated > t && (minMax > max || (max == minMax && minVariance > variance))) {
            minTarget = t;
            minMax = max;
            minVariance = variance;
            bestRoot = rootFirst;
            bestText = std::to_string(rootFirst) + " " + std::to_string(1000 - rootFirst) + " " +
                       std::to_string(poolFirst) + " " + std::to_string(1000 - poolFirst) + " ] (share IDs = [" +
                       std::to_string(rootId) + " " + std::to_string(poolId) + " ])";
         }
      }
   }
   ASSERT_FALSE(bestText.empty()) << "the fixture must let the target reach the tolerance";
   ASSERT_GT(bestRoot, 0);

   QorTest::LogCapture log;
   QorDiagnoseModule diagnose(*d.module);
   int requested[QOR_RESOURCE_NUM] = {required, 0, 0, 0, 0};
   EXPECT_EQ(QOR_OK, diagnose.DiagnoseVmFairly(d.cluster.config, d.cluster.stats, d.cluster.Vm(20).GetPtr(),
                                               requested, true, tolerated, false, false, false, 100, 5, 100, {},
                                               d.recs, d.faults, QOR_RESOURCE_CPU));
   EXPECT_TRUE(log.Contains("[Qor] Best shares configuration is: [" + bestText)) << bestText;
   char merits[160];
   snprintf(merits, sizeof(merits), "Target distress:%0.2f, Max distress:%0.2f, Variance of distress:%0.2f",
            static_cast<double>(minTarget), static_cast<double>(minMax), static_cast<double>(minVariance));
   EXPECT_EQ(1u, log.Count(merits)) << merits;
   // The figures printed with the best configuration are those of the
   // table printed with it.
   snprintf(merits, sizeof(merits), "CPU: Target VM distress: %0.2f, Max distress: %0.2f, Variance of distress: %0.2f",
            static_cast<double>(minTarget), static_cast<double>(minMax), static_cast<double>(minVariance));
   const std::vector<QorTest::LogLine> lines = log.Lines();
   auto line = std::find_if(lines.begin(), lines.end(), [](const QorTest::LogLine& l) {
      return l.text.find("Best shares configuration's merit-metrics") != std::string::npos;
   });
   line = std::find_if(line, lines.end(), [](const QorTest::LogLine& l) {
      return l.text.find("CPU: Target VM distress: ") != std::string::npos;
   });
   ASSERT_TRUE(line != lines.end());
   EXPECT_NE(std::string::npos, line->text.find(merits)) << line->text;
}

TEST(QorExamineFair, ReservationSearchWalksEveryConfiguration)
{
   Diagnosis d(ContendedCluster());
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorDiagnoseModule diagnose(*d.module);
   // Half of the host (the even split) is not enough.
   int requested[QOR_RESOURCE_NUM] = {3500, 0, 0, 0, 0};
   // Four nodes below the root, two values each: 16 configurations.
   diagnose.DiagnoseVmFairly(d.cluster.config, d.cluster.stats, d.cluster.Vm(20).GetPtr(), requested, false, 20.0f,
                             true, false, false, 100, 2, 100, {}, d.recs, d.faults, QOR_RESOURCE_CPU);
   EXPECT_TRUE(log.Contains("[Qor] Number of nodes in the RP tree: 4"));
   // Every configuration is judged, valid or invalid.
   EXPECT_EQ(16u, log.Count("VALID reservation. Reservation Configuration Counter"));
   // All-zero reservations are valid under any parent.
   EXPECT_TRUE(log.Contains("[Qor] -VALID reservation. Reservation Configuration Counter: 0. Reservation values [0 0 "
                            "0 0 ]"));
}

// Each node's reservation values run from the least it must reserve to the
// most it can hold, and hold its setting as the user made it: pool 11,
// not expandable, reserves nothing while its VMs' memory overheads need
// 240 MB (VM 21 reserves 1000 MB besides), so neither 0 nor all the
// cluster gives a valid configuration; 240 does, and at -r 3 VM 21 keeps
// its 1000 MB under the pool's middle value.
TEST(QorExamineFair, ReservationValuesHoldTheLeastAndTheUserSetting)
{
   Diagnosis d(QorTest::OverheadPoolCluster());
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorDiagnoseModule diagnose(*d.module);
   int requested[QOR_RESOURCE_NUM] = {0, 9000, 0, 0, 0};
   diagnose.DiagnoseVmFairly(d.cluster.config, d.cluster.stats, d.cluster.Vm(20).GetPtr(), requested, false, 20.0f,
                             true, false, false, 100, 3, 100, {}, d.recs, d.faults, QOR_RESOURCE_MEM);
   // Pool 11, VM 22, VM 20, VM 21: 3 x 3 x 3 x 4 values.
   EXPECT_EQ(108u, log.Count("VALID reservation. Reservation Configuration Counter"));
   EXPECT_TRUE(log.Contains("[Qor] -VALID reservation. Reservation Configuration Counter: 0. Reservation values [240 "
                            "0 0 0 ]"));
   const std::regex kept(R"(-VALID reservation\. Reservation Configuration Counter: \d+\. Reservation values \[\d+ 0 0 1000 \])");
   size_t keptLines = 0;
   for (const QorTest::LogLine& line : log.Lines()) {
      keptLines += std::regex_search(line.text, kept) ? 1 : 0;
   }
   EXPECT_GE(keptLines, 1u);
}

// At a shares granularity of 2000 neither the root nor pool 11 (two
// children each) has a share combination out of 1000: no shares
// configuration exists, so none is tried, none is the best, no pool is
// printed as if it had the whole 1000 to itself, and the search is
// refused with why and a step that gives every pool a split.
// A tolerance of 100 would take any configuration tried.
TEST(QorExamineFair, PoolsWithoutAShareCombinationAreNotSearched)
{
   const struct {
      const char* what;
      bool ses, res, sens, adapt;
   } cases[] = {{"sens", false, false, true, false},
                {"adapt", false, false, false, true},
                {"ses", true, false, false, false},
                {"ses with res", true, true, false, false}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Diagnosis d(ContendedCluster());
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorDiagnoseModule diagnose(*d.module);
      int requested[QOR_RESOURCE_NUM] = {3500, 0, 0, 0, 0};
      EXPECT_EQ(QOR_FAILURE, diagnose.DiagnoseVmFairly(d.cluster.config, d.cluster.stats, d.cluster.Vm(20).GetPtr(),
                                                       requested, c.ses, 100.0f, c.res, c.sens, c.adapt, 2000, 2, 20,
                                                       {}, d.recs, d.faults, QOR_RESOURCE_CPU));
      EXPECT_NE(std::string::npos,
                diagnose.SearchRefusal().find("no shares configuration to try: at a shares granularity of 2000 a "
                                              "pool's 1000 shares go to 0 children at most, and pool pool-10 has 2; "
                                              "search not run (use -g 500)"))
         << diagnose.SearchRefusal();
      EXPECT_EQ(0u, log.Count("Generated Configuration is"));
      EXPECT_EQ(0u, log.Count("Best shares configuration"));
   }
}

TEST(QorExamineFair, SearchesRunAndStayWithinBounds)
{
   const struct {
      bool ses, res, sens, adapt;
   } cases[] = {{false, false, true, false}, {false, false, false, true}, {true, true, false, false}};
   for (const auto& c : cases) {
      Diagnosis d(ContendedCluster());
      QorTest::LogCapture log;
      QorDiagnoseModule diagnose(*d.module);
      int requested[QOR_RESOURCE_NUM] = {2800, 0, 0, 0, 0};
      EXPECT_EQ(QOR_OK, diagnose.DiagnoseVmFairly(d.cluster.config, d.cluster.stats, d.cluster.Vm(20).GetPtr(),
                                                  requested, c.ses, 20.0f, c.res, c.sens, c.adapt, 100, 2, 30, {},
                                                  d.recs, d.faults, QOR_RESOURCE_CPU));
      EXPECT_EQ("", diagnose.SearchRefusal());
   }
}

} // namespace
