// Rule steps: which step comes next, which VMs soft and quarantine-mode rules
// concern, the rules turned into hard ones (with the faults of a migration
// rate that allows no corrections), and the steps of forked VMs.

#include "engineChecks.h"
#include "engineTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::EngineCluster;
using QorTest::Mem;

// Three hosts; VMs 100 (on host 1), 101 (on host 2) and 102 (on host 3),
// each compatible with and preferring every host.
class RuleSteps : public ::testing::Test {
protected:
   RuleSteps() : e(Build())
   {
      e.MeasureAllHosts();
      e.cluster.config->_zabrixRate = 3;
   }

   static QorTest::Cluster Build()
   {
      ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 100; id <= 102; ++id) {
         b.Vm(id, 10, 1 + (id - 100), Cpu(), Mem()).Demand(id, 1000.0f, 1024.0f);
      }
      QorTest::Cluster cluster = b.Build();
      for (const auto& vm : cluster.vms) {
         vm.second->SetAllCompatibilitySets(Hosts({1, 2, 3}));
      }
      return cluster;
   }

   // VM 100 (on host 1) prefers hosts 2 and 3 only.
   void PreferOthers() { e.cluster.Vm(100)->_preferredSet = Hosts({2, 3}); }

   EngineCluster e;
};

TEST_F(RuleSteps, NoSoftOrQuarantineRulesGoStraightToTheHardStep)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   std::set<QorId> soft;
   std::set<QorId> quarantine;
   EXPECT_TRUE(algo->HasOnlyHardRules(soft, quarantine));
   EXPECT_EQ(kHardRule, algo->FindNextStep(kInit, soft, quarantine));
   EXPECT_TRUE(soft.empty());
   EXPECT_TRUE(quarantine.empty());
}

TEST_F(RuleSteps, SoftRuleStepThenHardStep)
{
   PreferOthers();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   std::set<QorId> soft;
   std::set<QorId> quarantine;
   EXPECT_EQ(kSoftRule, algo->FindNextStep(kInit, soft, quarantine));
   EXPECT_EQ(std::set<QorId>{100}, soft);
   EXPECT_EQ(kHardRule, algo->FindNextStep(kSoftRule, soft, quarantine));
}

TEST_F(RuleSteps, OverutilizedClusterDropsSoftRulesUnlessTheOptionIsOff)
{
   PreferOthers();
   struct Case {
      bool drop;
      int demandOverCapacity; // cluster cpu demand minus cluster cpu capacity, MHz
      bool overutilized;
      WyxAlgoStepType next;
   };
   const Case cases[] = {
      {true, 1, true, kHardRule},
      {false, 1, true, kSoftRule},
      // Demand equal to capacity is a ratio of exactly 1: not overutilized,
      // so the soft rules keep their step.
      {true, 0, false, kSoftRule},
   };
   for (const Case& c : cases) {
      ASSERT_EQ(QOR_OK, e.module->GetOptions()->SetOption("DropSoftVmHostRulesOverutilized", c.drop ? "1" : "0"));
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      algo->_histDemandSr[QOR_RESOURCE_CPU] =
         static_cast<int>(algo->_totalCap[QOR_RESOURCE_CPU]) + c.demandOverCapacity;
      EXPECT_EQ(c.overutilized, algo->IsClusterOverutilized()) << c.demandOverCapacity;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      std::set<QorId> soft;
      std::set<QorId> quarantine;
      EXPECT_EQ(c.next, algo->FindNextStep(kInit, soft, quarantine)) << c.drop << ' ' << c.demandOverCapacity;
      // The sets are filled either way.
      EXPECT_EQ(std::set<QorId>{100}, soft);
      EXPECT_EQ(c.next == kHardRule ? 1u : 0u,
                log.Count("Dropping soft VM/host rules and quarantine mode rules because cluster is overutilized"));
   }
}

TEST_F(RuleSteps, SoftRuleAsHardMovesTheVmOrReportsWhenRateForbids)
{
   PreferOthers();
   // Rates 3 and 4 (4 is the highest rate that still corrects): the VM must
   // move; only its preferred hosts remain.
   for (const int rate : {3, 4}) {
      e.cluster.config->_zabrixRate = rate;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      std::set<QorId> vio;
      algo->SetSoftVmHostRulesAsHard(false, {100}, vio);
      EXPECT_EQ(std::set<QorId>{100}, vio) << rate;
      EXPECT_EQ(Hosts({2, 3}), algo->FindRebalVm(100)->GetCompatibleHosts()) << rate;
      EXPECT_EQ(0u, algo->_faults.CountAllExcept(QOR_REASON_INVALID)) << rate;
   }
   // Rate 5: no correction; the fault is recorded and host 1 stays allowed.
   {
      e.cluster.config->_zabrixRate = 5;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      std::set<QorId> vio;
      algo->SetSoftVmHostRulesAsHard(false, {100}, vio);
      EXPECT_TRUE(vio.empty());
      EXPECT_EQ(Hosts({1, 2, 3}), algo->FindRebalVm(100)->GetCompatibleHosts());
      SingleFault fault;
      ASSERT_TRUE(algo->_faults.GetFaultByReasonVmHost(vmHostSoftAffinity, 100, 1, fault));
      const auto* disallowed = dynamic_cast<const Kox::Fault::SoftRuleVioCorrectionDisallowed*>(fault._fault.GetPtr());
      ASSERT_NE(nullptr, disallowed);
      EXPECT_EQ("vm-100", disallowed->vmName);
   }
   // Rate 5 and no preferred host at all.
   {
      e.cluster.Vm(100)->_preferredSet = QorHostSet();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      std::set<QorId> vio;
      algo->SetSoftVmHostRulesAsHard(false, {100}, vio);
      SingleFault fault;
      ASSERT_TRUE(algo->_faults.GetFaultByReasonVmHost(vmHostSoftAffinity, 100, 1, fault));
      EXPECT_NE(nullptr, dynamic_cast<const Kox::Fault::NoCompatibleSoftAffinityHost*>(fault._fault.GetPtr()));
   }
}

TEST_F(RuleSteps, VmOnAPreferredHostIsNotAViolation)
{
   e.cluster.Vm(101)->_preferredSet = Hosts({2});
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   std::set<QorId> vio;
   algo->SetSoftVmHostRulesAsHard(false, {101}, vio);
   EXPECT_TRUE(vio.empty());
   EXPECT_EQ(Hosts({2}), algo->FindRebalVm(101)->GetCompatibleHosts());
}

TEST_F(RuleSteps, QuarantineModeRules)
{
   e.cluster.config->_isInfraUpdateHaEnabled = true;
   struct Case {
      int rate;
      QorHostSet healthy;
      bool violation;
      const char* faultType; // null: no fault
   };
   const Case cases[] = {
      {3, Hosts({2, 3}), true, nullptr},
      // Rate 4 still corrects: only rate 5 forbids the move.
      {4, Hosts({2, 3}), true, nullptr},
      {5, Hosts({2, 3}), false, Kox::Fault::QuarantineModeFault::FAULTTYPE_CORRECTIONDISALLOWED},
      {5, QorHostSet(), false, Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST},
   };
   for (const Case& c : cases) {
      e.cluster.config->_zabrixRate = c.rate;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(100);
      vm->_healthyHosts = c.healthy;
      std::set<QorId> soft;
      std::set<QorId> quarantine;
      EXPECT_EQ(kQuarantineRule, algo->FindNextStep(kInit, soft, quarantine));
      EXPECT_EQ(std::set<QorId>{100}, quarantine);
      std::set<QorId> vio;
      algo->SetQuarantineModeRulesAsHard(quarantine, vio);
      EXPECT_EQ(c.violation, vio.count(100) == 1) << c.rate;
      EXPECT_EQ(c.violation, vm->_quarantineVio);
      EXPECT_TRUE(vm->_quarantineRulesAsHard);
      SingleFault fault;
      const bool recorded = algo->_faults.GetFaultByReasonVmHost(hostInDegradation, 100, 1, fault);
      ASSERT_EQ(c.faultType != nullptr, recorded);
      if (recorded) {
         const auto* q = dynamic_cast<const Kox::Fault::QuarantineModeFault*>(fault._fault.GetPtr());
         ASSERT_NE(nullptr, q);
         EXPECT_EQ(c.faultType, q->faultType);
         // The current host stays allowed.
         EXPECT_TRUE(vm->GetCompatibleHosts().HasHostId(1));
      }
      // Without preferring a quarantined host the next step moves on.
      std::set<QorId> none;
      EXPECT_EQ(kHardRule, algo->FindNextStep(kQuarantineRule, none, none));
   }
}

TEST_F(RuleSteps, InitialPlacementStepsOnFromEachStep)
{
   PreferOthers();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   std::set<QorId> soft;
   WyxAlgoStepType step = kInit;
   algo->UpdateCurrentStepAndSetRules(step, soft);
   EXPECT_EQ(kSoftRule, step);
   EXPECT_TRUE(algo->FindRebalVm(100)->_softRulesAsHard);
   algo->UpdateCurrentStepAndSetRules(step, soft);
   EXPECT_EQ(kHardRule, step);
   algo->UpdateCurrentStepAndSetRules(step, soft);
   EXPECT_EQ(kHardRule, step);
}

// A VM that prefers a quarantined host makes the first step the quarantine
// step: its quarantine-mode rules become hard then, and the soft-rule step
// that follows leaves them as they are.
TEST_F(RuleSteps, InitialPlacementStartsWithTheQuarantineStep)
{
   e.cluster.config->_isInfraUpdateHaEnabled = true;
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(100);
   vm->_healthyHosts = Hosts({2, 3});
   std::set<QorId> soft;
   WyxAlgoStepType step = kInit;
   algo->UpdateCurrentStepAndSetRules(step, soft);
   EXPECT_EQ(kQuarantineRule, step);
   EXPECT_TRUE(vm->_quarantineRulesAsHard);
   EXPECT_TRUE(vm->_quarantineVio);
}

TEST_F(RuleSteps, ForkedVmSteps)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorVm* child = e.cluster.Vm(102).GetPtr();
   child->_childForkGroupId = "fork-1";
   child->_preferredSet = Hosts({1, 2});
   const std::vector<QorVm*> vms = {child};
   // No quarantined host: soft step.
   EXPECT_EQ(kKasloSoftRule, algo->FindNextKasloStep(vms, kKasloInit));
   e.cluster.config->_allQuarantinedExceptMaint = Hosts({2});
   EXPECT_EQ(kKasloQuarantineRule, algo->FindNextKasloStep(vms, kKasloInit));
   EXPECT_EQ(kKasloSoftRule, algo->FindNextKasloStep(vms, kKasloQuarantineRule));

   WyxAlgoStepType step = kKasloInit;
   algo->UpdateKasloStepAndSetRules(vms, step);
   EXPECT_EQ(kKasloQuarantineRule, step);
   QorRebalVm* working = algo->FindRebalVm(102);
   EXPECT_TRUE(working->_quarantineRulesAsHard);
   EXPECT_EQ(Hosts({1}), working->_healthyHosts);
   algo->UpdateKasloStepAndSetRules(vms, step);
   EXPECT_EQ(kKasloSoftRule, step);
   EXPECT_TRUE(working->_softRulesAsHard);
   EXPECT_EQ(Hosts({1, 2}), working->_updatedCompatHosts);
}

// A forked VM placed with its parents is one affinity group with them: the
// hosts the fork steps allow narrow the group too, else the group could go
// where the VM may not.
TEST_F(RuleSteps, ForkedVmStepsNarrowItsAffinityGroup)
{
   for (const bool quarantine : {false, true}) {
      SCOPED_TRACE(quarantine);
      // VMs 101 and 102 affine and together on host 3: one group.
      e.cluster.Vm(101)->_runningOn = 3;
      e.cluster.Vm(101)->AddAffineVm(102);
      e.cluster.Vm(102)->AddAffineVm(101);
      QorVm* child = e.cluster.Vm(102).GetPtr();
      child->_childForkGroupId = "fork-1";
      child->_preferredSet = Hosts({1, 2});
      e.cluster.config->_allQuarantinedExceptMaint = quarantine ? Hosts({2}) : QorHostSet();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(102);
      ASSERT_FALSE(vm->_affinGroupInfo.IsNull());
      ASSERT_EQ(Hosts({1, 2, 3}), vm->_affinGroupInfo->GetCompatibleHosts());
      WyxAlgoStepType step = kKasloInit;
      algo->UpdateKasloStepAndSetRules({child}, step);
      // The quarantine step keeps to the healthy host 1.
      EXPECT_EQ(quarantine ? Hosts({1}) : Hosts({1, 2}), vm->_affinGroupInfo->GetCompatibleHosts());
   }
}

TEST_F(RuleSteps, AffinityGroupTakesTheNarrowerCompatibility)
{
   // VMs 100 and 101 affine and together on host 1: one group.
   e.cluster.Vm(101)->_runningOn = 1;
   e.cluster.Vm(100)->AddAffineVm(101);
   e.cluster.Vm(101)->AddAffineVm(100);
   PreferOthers();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(100);
   ASSERT_FALSE(vm->_affinGroupInfo.IsNull());
   vm->_affinGroupInfo->SetCompatibleHosts(Hosts({1, 3}));
   std::set<QorId> vio;
   algo->SetSoftVmHostRulesAsHard(false, {100}, vio);
   EXPECT_EQ(Hosts({3}), vm->_affinGroupInfo->GetCompatibleHosts());
}

} // namespace
