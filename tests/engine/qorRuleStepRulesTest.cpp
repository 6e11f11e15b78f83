// Rule steps, the cases that are no violation: where a VM runs decides
// whether its soft or quarantine rule asks for a move, and which flag the
// step sets on it.

#include "engineTestSupport.h"
#include "mandatoryTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using QorTest::Cpu;
using QorTest::Hosts;
using QorTest::Mem;

// VM 100 on host 1 of three hosts; migration rate 3 (corrections allowed).
QorTest::Cluster RuleStepRulesCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(100, 10, 1, Cpu(), Mem()).Demand(100, 1000.0f, 1024.0f);
   return b.Build();
}

// A soft rule asks for a move only when the VM runs on a compatible host
// that it does not prefer; the quarantine-rule step narrows by the healthy
// hosts instead of the preferred ones.
TEST(RuleStepSoftRules, ViolationOnlyOnACompatibleHostNotPreferred)
{
   struct Case {
      const char* name;
      QorHostSet compatible;
      QorHostSet preferred;
      bool quarantineStep;
      bool violation;
   };
   const Case cases[] = {
      {"preferred host", Hosts({1, 2, 3}), Hosts({1, 2}), false, false},
      {"host not preferred", Hosts({1, 2, 3}), Hosts({2, 3}), false, true},
      // A host that the hard rules already forbid is for them to fix.
      {"host not compatible", Hosts({2, 3}), Hosts({2}), false, false},
      {"host not preferred, quarantine step", Hosts({1, 2, 3}), Hosts({2, 3}), true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::EngineCluster e(RuleStepRulesCluster());
      e.MeasureAllHosts();
      e.cluster.config->_zabrixRate = 3;
      QorVm& model = *e.cluster.Vm(100);
      model.SetAllCompatibilitySets(c.compatible);
      model._preferredSet = c.preferred;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      std::set<QorId> vio;
      algo->SetSoftVmHostRulesAsHard(c.quarantineStep, {100}, vio);
      EXPECT_EQ(vio.count(100) == 1, c.violation);
      const QorRebalVm* vm = algo->FindRebalVm(100);
      EXPECT_EQ(vm->_quarantineRulesAsHard, c.quarantineStep);
      EXPECT_EQ(vm->_softRulesAsHard, !c.quarantineStep);
      EXPECT_EQ(algo->_faults.CountAllExcept(QOR_REASON_INVALID), 0u);
   }
}

// A quarantine rule asks for a move only when the VM runs on a preferred
// host that is not healthy; a VM whose quarantine rules are already hard
// keeps its healthy hosts.
TEST(RuleStepQuarantineRules, ViolationOnlyOnAPreferredHostThatIsNotHealthy)
{
   struct Case {
      const char* name;
      QorHostSet preferred;
      QorHostSet healthy;
      bool violation;
   };
   const Case cases[] = {
      {"healthy host", Hosts({1, 2, 3}), Hosts({1, 2}), false},
      {"quarantined preferred host", Hosts({1, 2, 3}), Hosts({2, 3}), true},
      {"host not preferred", Hosts({2, 3}), Hosts({2}), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::EngineCluster e(RuleStepRulesCluster());
      e.MeasureAllHosts();
      e.cluster.config->_zabrixRate = 3;
      e.cluster.Vm(100)->SetAllCompatibilitySets(Hosts({1, 2, 3}));
      e.cluster.Vm(100)->_preferredSet = c.preferred;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(100);
      vm->_healthyHosts = c.healthy;
      std::set<QorId> vio;
      algo->SetQuarantineModeRulesAsHard({100}, vio);
      EXPECT_EQ(vio.count(100) == 1, c.violation);
      EXPECT_EQ(vm->_quarantineVio, c.violation);
      EXPECT_TRUE(vm->_quarantineRulesAsHard);
      EXPECT_EQ(vm->GetCompatibleHosts(), c.healthy);
   }
}

} // namespace
