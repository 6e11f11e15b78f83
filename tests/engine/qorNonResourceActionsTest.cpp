// The non-resource-actions entry: its dump and results, the migrations of an
// imbalanced cluster, the rule steps it tries (soft rules relaxed when they
// cannot be honoured), the CSV tables around the run, and a failed check.

#include "clusterBuilder.h"
#include "scenarioTestSupport.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorAction.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorRecommendation.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"
#include "engineChecks.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

using QorTest::ClusterBuilder;
using QorTest::Cpu;
using QorTest::Mem;
using QorTest::Move;
using QorTest::Moves;

// The imbalanced cluster with its hosts measured at their capacity.
QorTest::Cluster MakeMeasuredImbalancedCluster()
{
   QorTest::Cluster cluster = QorTest::MakeImbalancedCluster();
   cluster.MeasureAtFullCapacity();
   cluster.config->_zabrixRate = 3;
   return cluster;
}


class NonResActions : public ::testing::Test {
protected:
   NonResActions() : cluster(MakeMeasuredImbalancedCluster())
   {
      module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
      cluster.spi->_qorModule = module;
      dumpDir = tmp.Path() + "/cluster";
      fs::create_directory(dumpDir);
      module->GetOptions()->SetQorDumpDir(dumpDir);
      SetOption("DumpSpace", "0");
   }
   ~NonResActions() override { cluster.spi->_qorModule = Brakvel::Ref<QorModule>(); }

   void SetOption(const std::string& key, const std::string& value)
   {
      ASSERT_EQ(QOR_OK, module->GetOptions()->SetOption(key, value)) << key;
   }

   QorStatus Propose(QorRecList& recs, QorFaults& faults)
   {
      return module->ProposeNonResActions(false, cluster.config.GetPtr(), cluster.stats.GetPtr(), recs, faults);
   }

   std::vector<fs::path> Dumps() const
   {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(dumpDir)) {
         files.push_back(entry.path());
      }
      return files;
   }

   QorTest::TempDir tmp;
   std::string dumpDir;
   QorTest::Cluster cluster;
   Brakvel::Ref<QorRebalanceModule> module;
};

TEST_F(NonResActions, ImbalancedClusterGetsItsMigrations)
{
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   const std::vector<Move> expected = {
      {100, 1, 3, 4, fairnessCpuAvg}, {101, 1, 4, 4, fairnessCpuAvg}, {102, 1, 3, 4, fairnessCpuAvg},
      {103, 1, 4, 3, fairnessCpuAvg}, {104, 1, 2, 3, fairnessCpuAvg}, {105, 1, 3, 2, fairnessCpuAvg},
      {106, 1, 4, 1, fairnessCpuAvg},
   };
   EXPECT_EQ(expected, Moves(recs));
   EXPECT_TRUE(Dumps().empty()) << "DumpSpace 0 writes no dump";
}

TEST_F(NonResActions, SameAnswerForAnyNumberOfWorkItems)
{
   SetOption("WyxCalcPerThread", "1");
   std::vector<Move> first;
   for (const char* threads : {"1", "2", "8"}) {
      SetOption("MaxWyxCalcThreads", threads);
      QorRecList recs;
      QorFaults faults;
      ASSERT_EQ(QOR_OK, Propose(recs, faults));
      if (first.empty()) {
         first = Moves(recs);
         ASSERT_FALSE(first.empty());
      } else {
         EXPECT_EQ(first, Moves(recs)) << threads;
      }
   }
}

TEST_F(NonResActions, WritesItsDumpAndResults)
{
   SetOption("DumpSpace", "1");
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   ASSERT_FALSE(recs.empty());
   const std::vector<fs::path> files = Dumps();
   ASSERT_EQ(1u, files.size());
   EXPECT_NE(std::string::npos, files[0].filename().string().find("-proposeNonResActions.dump"));
   const std::string text = QorTest::ReadWholeFile(files[0].string());
   EXPECT_NE(std::string::npos, text.find("InputProposeActions\t0\n"));
   const size_t results = text.find("Results\t0\t");
   ASSERT_NE(std::string::npos, results);
   const std::string expected = tmp.Path() + "/expected";
   ASSERT_TRUE(QorResourceModule::DumpRecommendations(expected, QOR_OK, recs));
   EXPECT_EQ(QorTest::ReadWholeFile(expected), text.substr(results));
}

TEST_F(NonResActions, FailedCheckAnswersItsStatusWithoutRecommendations)
{
   SetOption("DumpSpace", "1");
   cluster.config->_hostsWithStats.clear();
   QorTest::LogCapture log;
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_EMPTY_DOMAIN, Propose(recs, faults));
   EXPECT_TRUE(recs.empty());
   EXPECT_TRUE(log.Contains("CheckDomain failed, ProposeNonResActions not run"));
   const std::vector<fs::path> files = Dumps();
   ASSERT_EQ(1u, files.size());
   EXPECT_NE(std::string::npos, QorTest::ReadWholeFile(files[0].string()).find("Results\t7\t0\n"));
}

TEST_F(NonResActions, SoftRuleVmMovesToAPreferredHost)
{
   // VM 111 runs on host 2 and prefers host 4: the soft-rule step honours
   // the rule and wins.
   cluster.Vm(111)->_preferredSet = Hosts({4});
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   bool moved = false;
   for (const Move& m : Moves(recs)) {
      if (m.vm == 111) {
         EXPECT_EQ(4u, m.dst) << m;
         EXPECT_EQ(vmHostSoftAffinity, m.reason) << m;
         moved = true;
      } else {
         EXPECT_NE(2u, m.src) << "the soft rule's host gives nothing else " << m;
      }
   }
   EXPECT_TRUE(moved);
   EXPECT_EQ(nullptr, faults.GetFaultsByReasonVm(vmHostSoftAffinity, 111));
}

TEST_F(NonResActions, SoftRuleThatCannotBeCorrectedIsReported)
{
   // Rate 5: nothing moves; the violated soft rule is reported.
   cluster.config->_zabrixRate = 5;
   cluster.Vm(111)->_preferredSet = Hosts({4});
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   EXPECT_TRUE(Moves(recs).empty());
   SingleFault fault;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(vmHostSoftAffinity, 111, 2, fault));
   EXPECT_NE(nullptr, dynamic_cast<const Kox::Fault::SoftRuleVioCorrectionDisallowed*>(fault._fault.GetPtr()));
}

TEST_F(NonResActions, SoftRulesThatKeepAHostOverutilizedAreDropped)
{
   // Every VM on host 1 prefers host 1: honouring that leaves the host at
   // 125 % of its CPU, so the hard-rule step runs and wins.
   for (QorId id = 100; id <= 109; ++id) {
      cluster.Vm(id)->_preferredSet = Hosts({1});
   }
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   EXPECT_EQ(1u, log.Count("Dropping soft rules due to overutilization"));
   const std::vector<Move> moves = Moves(recs);
   ASSERT_FALSE(moves.empty());
   for (const Move& m : moves) {
      EXPECT_EQ(1u, m.src) << m;
      EXPECT_EQ(fairnessCpuAvg, m.reason) << m;
   }
}

TEST_F(NonResActions, QuarantinedHostIsEvacuatedAndAvoided)
{
   // Host 2 is in quarantine: its VMs leave it, and balancing sends nothing
   // there.
   cluster.config->_isInfraUpdateHaEnabled = true;
   cluster.config->_allQuarantinedExceptMaint = Hosts({2});
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   std::set<QorId> offHost2;
   for (const Move& m : Moves(recs)) {
      EXPECT_NE(2u, m.dst) << m;
      if (m.src == 2) {
         EXPECT_EQ(hostInDegradation, m.reason) << m;
         offHost2.insert(m.vm);
      }
   }
   EXPECT_EQ((std::set<QorId>{110, 111}), offHost2);
}

TEST_F(NonResActions, WritesCsvTablesBeforeAndAfter)
{
   const std::string csvDir = tmp.Path() + "/csv";
   fs::create_directory(csvDir);
   module->SetCsvDir(csvDir.c_str());
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   for (const char* name : {"PreWyxHostCfg.csv", "PreWyxVmCfg.csv", "PreWyxCfg.csv", "PostWyxHostCfg.csv",
                            "PostWyxVmCfg.csv", "PostWyxCfg.csv"}) {
      EXPECT_TRUE(fs::exists(csvDir + "/" + name)) << name;
   }
   // The VM table after the run places VM 100 on host 3.
   EXPECT_NE(std::string::npos, QorTest::ReadWholeFile(csvDir + "/PostWyxVmCfg.csv").find("vm-100,100,host-3,3,"));
   EXPECT_NE(std::string::npos, QorTest::ReadWholeFile(csvDir + "/PreWyxVmCfg.csv").find("vm-100,100,host-1,1,"));
}

TEST_F(NonResActions, PendingRecommendationBlocksPowerOffOnly)
{
   // Power management on: a pending recommendation of the server keeps the
   // run from proposing power-off, the migrations still come.
   SetOption("Power", "1");
   Brakvel::Ref<QorRecommendation> pending = Brakvel::MakeRef<QorRecommendation>();
   pending->_reason = powerOnVm;
   cluster.config->_pendingActions.push_back(pending);
   QorRecList recs;
   QorFaults faults;
   ASSERT_EQ(QOR_OK, Propose(recs, faults));
   EXPECT_FALSE(Moves(recs).empty());
   for (const auto& rec : recs) {
      EXPECT_NE(powerSaving, rec->_reason);
   }
}

TEST(NonResourceActionsPower, PendingPowerOnHoldsBackPowerOnsForTheMinimum)
{
   // Host 4 (empty) is in standby and the minimum powered-on capacity of
   // 70000 MHz needs it: 3 * 20000 are up. Only a pending recommendation
   // that powers a host on keeps the run from waking host 4 itself; it is
   // within reach, so that is no fault either.
   struct Case {
      const char* name;
      Brakvel::Ref<QorActionBase> pendingAction;
      bool wakesHost4;
   };
   const Case cases[] = {
      {"nothing pending", nullptr, true},
      {"a pending migration", Brakvel::MakeRef<QorActionZabrix>(100, 1, 3, true), true},
      {"a pending power-off", Brakvel::MakeRef<QorActionPower>(3, false, true), true},
      {"a pending power-on", Brakvel::MakeRef<QorActionPower>(4, true, true), false},
   };
   for (const Case& c : cases) {
      QorTest::Cluster fresh = MakeMeasuredImbalancedCluster();
      fresh.Host(4)->_hostState = QOR_HOST_STANDBY;
      Brakvel::Ref<QorRebalanceModule> powerModule = Brakvel::MakeRef<QorRebalanceModule>(fresh.spi.GetPtr());
      fresh.spi->_qorModule = powerModule;
      ASSERT_EQ(QOR_OK, powerModule->GetOptions()->SetOption("DumpSpace", "0"));
      ASSERT_EQ(QOR_OK, powerModule->GetOptions()->SetOption("Power", "1"));
      powerModule->SetMinPoweredOnCapacity(70000, 1000, false);
      if (c.pendingAction) {
         Brakvel::Ref<QorRecommendation> pending = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
         pending->AddAction(c.pendingAction);
         fresh.config->_pendingActions.push_back(pending);
      }
      QorRecList recs;
      QorFaults faults;
      ASSERT_EQ(QOR_OK, powerModule->ProposeNonResActions(false, fresh.config.GetPtr(), fresh.stats.GetPtr(), recs,
                                                          faults))
         << c.name;
      fresh.spi->_qorModule = Brakvel::Ref<QorModule>();
      bool woken = false;
      for (const auto& rec : recs) {
         for (const auto& action : rec->_action) {
            const auto* power = dynamic_cast<const QorActionPower*>(action.GetPtr());
            if (power != nullptr && power->_on && power->_hostId == 4) {
               woken = true;
               EXPECT_EQ(increaseCapacity, rec->_reason) << c.name;
               EXPECT_EQ(5, rec->_rating) << c.name;
            }
         }
      }
      EXPECT_EQ(c.wakesHost4, woken) << c.name;
      EXPECT_EQ(nullptr, faults.GetFaultsByReasonVm(increaseCapacity, QOR_INVALID_ID)) << c.name;
   }
}

// The rule steps' choice on a cluster of its own: a rebalance module of its
// own, no dumps; the log of the whole run is captured.
struct RuleStepRun {
   QorRecList recs;
   QorFaults faults;
   size_t droppedForOverutilization = 0;
   // The lines telling which rules were dropped, without their line ends.
   std::multiset<std::string> dropped;
};

RuleStepRun ProposeWithRuleSteps(QorTest::Cluster& cluster)
{
   Brakvel::Ref<QorRebalanceModule> module = Brakvel::MakeRef<QorRebalanceModule>(cluster.spi.GetPtr());
   cluster.spi->_qorModule = module;
   EXPECT_EQ(QOR_OK, module->GetOptions()->SetOption("DumpSpace", "0"));
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   RuleStepRun run;
   EXPECT_EQ(QOR_OK, module->ProposeNonResActions(false, cluster.config.GetPtr(), cluster.stats.GetPtr(), run.recs,
                                                  run.faults));
   cluster.spi->_qorModule = Brakvel::Ref<QorModule>();
   run.droppedForOverutilization = log.Count("Dropping soft rules due to overutilization");
   for (std::string text : log.Texts()) {
      if (text.rfind("Dropping ", 0) == 0) {
         while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
         }
         run.dropped.insert(text);
      }
   }
   return run;
}

TEST(NonResourceActionsRuleSteps, SoftRuleOnlyTheQuarantineStepCannotHonourWins)
{
   // Host 4 is in quarantine and VM 111 (host 2) prefers it. With
   // quarantine-mode rules as hard the soft rule cannot be honoured, that
   // step's one fault; the soft-rule step honours it without a fault and
   // wins: VM 111 goes to host 4, and the quarantine rules the answer
   // breaks are reported for it.
   QorTest::Cluster cluster = MakeMeasuredImbalancedCluster();
   cluster.config->_isInfraUpdateHaEnabled = true;
   cluster.config->_allQuarantinedExceptMaint = Hosts({4});
   cluster.Vm(111)->_preferredSet = Hosts({4});
   const RuleStepRun run = ProposeWithRuleSteps(cluster);
   const std::vector<Move> moves = Moves(run.recs);
   ASSERT_FALSE(moves.empty());
   EXPECT_EQ((Move{111, 2, 4, 4, vmHostSoftAffinity}), moves.front());
   EXPECT_EQ(nullptr, run.faults.GetFaultsByReasonVm(vmHostSoftAffinity, 111));
   EXPECT_NE(nullptr, run.faults.GetFaultsByReasonVm(hostInDegradation, 111));
}

TEST(NonResourceActionsRuleSteps, SoftRulesDroppedWhenTheHardStepIsLessOverutilized)
{
   // Every VM on host 1 prefers host 1, which honoured leaves it at 125 % of
   // its CPU; VMs 110 and 111 may run on host 2 only, which has 4000 MHz for
   // their 5000: over in every step. The hard-rule step is still
   // overutilized, but less (host 2 only), so the soft rules are dropped:
   // host 1's VMs are balanced off it and their rules reported.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 4000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 100; id <= 111; ++id) {
      b.Vm(id, 10, id >= 110 ? 2 : 1, Cpu(), Mem(), 2, 4096).Demand(id, 2500.0f, 3000.0f);
   }
   QorTest::Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   cluster.MeasureAtFullCapacity();
   cluster.config->_zabrixRate = 3;
   for (QorId id = 100; id <= 109; ++id) {
      cluster.Vm(id)->_preferredSet = Hosts({1});
   }
   for (const QorId id : {110, 111}) {
      cluster.Vm(id)->SetAllCompatibilitySets(Hosts({2}));
   }
   const RuleStepRun run = ProposeWithRuleSteps(cluster);
   EXPECT_EQ(1u, run.droppedForOverutilization);
   const std::vector<Move> moves = Moves(run.recs);
   ASSERT_FALSE(moves.empty());
   for (const Move& m : moves) {
      EXPECT_EQ(1u, m.src) << m;
      EXPECT_EQ(fairnessCpuAvg, m.reason) << m;
      EXPECT_NE(nullptr, run.faults.GetFaultsByReasonVm(vmHostSoftAffinity, m.vm)) << m;
   }
}

TEST(NonResourceActionsRuleSteps, OverutilizedStepsAreComparedByHowFarTheyAreOver)
{
   // Hosts 1, 3 and 4 have 20000 MHz, host 2 4000 MHz; VMs 110 and 111
   // (2500 MHz) may run on host 2 only, which every step leaves 1000 MHz
   // over. Host 1 runs VMs 100 to 109, host 4 is in quarantine, and VM 101
   // prefers hosts 1 to 3 (a soft rule).
   // - At 2500 MHz each the quarantine step balances them over hosts 1 and
   //   3: host 2 alone is over, by the same 1000 MHz as in the soft-rule and
   //   the hard-rule steps, so neither is better and the quarantine step's
   //   answer stays: host 4 gets nothing.
   // - At 4500 MHz each hosts 1 and 3 cannot hold them: the quarantine step
   //   is further over than the soft-rule step, which uses host 4 as well
   //   and leaves host 2 alone over; the hard-rule step is not better than
   //   that, so the soft-rule step's answer stays: VM 101 keeps off host 4,
   //   which takes VMs 102, 103 and 105, and the quarantine rules they break
   //   are reported.
   struct Case {
      float demandMhz;
      std::set<QorId> toHost4;
   };
   const Case cases[] = {
      {2500.0f, {}},
      {4500.0f, {102, 103, 105}},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 4000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 100; id <= 111; ++id) {
         b.Vm(id, 10, id >= 110 ? 2 : 1, Cpu(), Mem(), 4, 4096).Demand(id, id >= 110 ? 2500.0f : c.demandMhz, 3000.0f);
      }
      QorTest::Cluster cluster = b.Build();
      cluster.AllowEveryHost();
      cluster.MeasureAtFullCapacity();
      cluster.config->_zabrixRate = 3;
      for (const QorId id : {110, 111}) {
         cluster.Vm(id)->SetAllCompatibilitySets(Hosts({2}));
      }
      cluster.config->_isInfraUpdateHaEnabled = true;
      cluster.config->_allQuarantinedExceptMaint = Hosts({4});
      cluster.Vm(101)->_preferredSet = Hosts({1, 2, 3});
      const RuleStepRun run = ProposeWithRuleSteps(cluster);
      std::set<QorId> toHost4;
      for (const Move& m : Moves(run.recs)) {
         EXPECT_EQ(1u, m.src) << m;
         if (m.dst == 4) {
            toHost4.insert(m.vm);
            EXPECT_NE(nullptr, run.faults.GetFaultsByReasonVm(hostInDegradation, m.vm)) << m;
         }
      }
      EXPECT_EQ(c.toHost4, toHost4) << c.demandMhz;
      EXPECT_EQ(nullptr, run.faults.GetFaultsByReasonVm(vmHostSoftAffinity, 101)) << c.demandMhz;
   }
}

TEST(NonResourceActionsRuleSteps, RelaxedStepWithOneFaultMoreGivesWayToTheHardStep)
{
   // VM 110 (host 2) may run on host 4 only. A rule step that keeps it off
   // host 4 cannot fix that: one fault, which the hard-rule step, moving it
   // there, does not have, so the rules of that step are dropped and
   // reported for the VM.
   // - Quarantine: host 4 is in quarantine, and VM 110 prefers it.
   // - Soft rule: VM 110 prefers no host it may run on.
   struct Case {
      const char* name;
      bool quarantine;
      QorReasonCode reported;
      const char* log;
   };
   const Case cases[] = {
      {"quarantine", true, hostInDegradation, "Dropping quarantine rules because faults 0 vs 1"},
      {"soft rule", false, vmHostSoftAffinity, "Dropping soft rules because faults 0 vs 1"},
   };
   for (const Case& c : cases) {
      QorTest::Cluster cluster = MakeMeasuredImbalancedCluster();
      cluster.Vm(110)->_compatSet = Hosts({4});
      if (c.quarantine) {
         cluster.config->_isInfraUpdateHaEnabled = true;
         cluster.config->_allQuarantinedExceptMaint = Hosts({4});
         cluster.Vm(110)->_preferredSet = Hosts({4});
      } else {
         cluster.Vm(110)->_preferredSet = QorHostSet();
      }
      const RuleStepRun run = ProposeWithRuleSteps(cluster);
      const std::vector<Move> moves = Moves(run.recs);
      ASSERT_FALSE(moves.empty()) << c.name;
      EXPECT_EQ((Move{110, 2, 4, 5, vmHostHardAffinity}), moves.front()) << c.name;
      EXPECT_NE(nullptr, run.faults.GetFaultsByReasonVm(c.reported, 110)) << c.name;
      EXPECT_EQ(1u, run.dropped.count(c.log)) << c.name;
   }
}

} // namespace
