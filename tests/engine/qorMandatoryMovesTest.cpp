// Mandatory moves: evacuation of hosts going into maintenance, VM-host rule
// fixes (hard, soft and quarantine rules), anti-affinity and joint affinity
// fixes, host admission fixes with their ratings, the VM-count limit fix,
// network reservation fixes, and the early end of a spare-VMs-only run; each
// checked by the recommendations (reason, rating, migrations) and faults it
// leaves.

#include "logCapture.h"
#include "mandatoryTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/ruxa/qorNetHost.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::FaultKey;
using QorTest::FaultKeys;
using QorTest::Hosts;
using QorTest::Mem;
using QorTest::Recs;
using QorTest::RecSummary;

typedef std::vector<RecSummary> RecList;
typedef std::vector<FaultKey> FaultList;

// Three empty hosts of 10000 MHz and 65536 MB under pool 10, for the
// cluster each case builds on them.
QorTest::ClusterBuilder ThreeSmallHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   return b;
}

// Three hosts of 20000 MHz and 65536 MB. Host 1 runs VMs 20 (the largest)
// and 21, host 2 runs VM 22, host 3 runs VM 23.
QorTest::ClusterBuilder ThreeHostBuilder()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 6000, 8192);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
   b.Vm(22, 10, 2, Cpu(), Mem()).Demand(22, 4000, 4096);
   b.Vm(23, 10, 3, Cpu(), Mem()).Demand(23, 1000, 1024);
   return b;
}

FaultKey Fault(QorReasonCode reason, QorId vm, QorId host, const std::string& type)
{
   return FaultKey(reason, vm, host, type);
}

// ------------------------------------------------------------- evacuation

TEST(MandatoryMovesTest, HostGoingDownIsEmptiedLargestVmFirst)
{
   struct Case {
      const char* name;
      ZynQorHostState state;
      QorReasonCode reason;
   };
   const Case cases[] = {
      {"maintenance", QOR_HOST_GOING_DOWN, hostMaint},
      {"standby", QOR_HOST_ENTER_STANDBY, enterStandby},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.cluster.Host(1)->SetHostState(c.state);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
      // The large VM goes to the emptier host 3, after which host 2 is the
      // emptier one for the small VM.
      EXPECT_EQ(Recs(*algo), (RecList{{c.reason, 5, {{20, 1, 3}}}, {c.reason, 5, {{21, 1, 2}}}}));
      EXPECT_TRUE(algo->_faults.IsEmpty());
      EXPECT_EQ(algo->_needMandatoryMoves, 0);
      EXPECT_TRUE(algo->FindResourceProvider(1)->_vms.empty());
   }
}

// Four like VMs on host 3 of three like hosts; host 3 goes down. Each VM
// goes where the most room stays, ties to the lower id. For the free ratio:
// hosts 1 and 2 start empty with relative capacity 1, a VM of entitlement e
// onto a host of capacity C already holding k of them scores
// 1 x (1 - (k + 1) e / C) - 0.5, so the host with fewer VMs wins and equal
// hosts go to host 1: 1, 2, 1, 2, as the standard deviation has it.
TEST(MandatoryMovesTest, EvacuationSpreadsTheVmsUnderEveryGoodnessMetric)
{
   for (const char* metric : {"STDEV", "JAIN", "FREE"}) {
      SCOPED_TRACE(metric);
      QorTest::ClusterBuilder b = ThreeSmallHosts();
      for (QorId vm = 20; vm <= 23; ++vm) {
         b.Vm(vm, 10, 3, Cpu(), Mem()).Demand(vm, 1000, 1024);
      }
      QorTest::MandatoryCluster m(b.Build());
      m.SetOption("GoodnessMetric", metric);
      m.cluster.Host(3)->SetHostState(QOR_HOST_GOING_DOWN);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
      EXPECT_EQ(Recs(*algo), (RecList{{hostMaint, 5, {{20, 3, 1}}},
                                      {hostMaint, 5, {{21, 3, 2}}},
                                      {hostMaint, 5, {{22, 3, 1}}},
                                      {hostMaint, 5, {{23, 3, 2}}}}));
      EXPECT_TRUE(algo->FindResourceProvider(3)->_vms.empty());
   }
}

TEST(MandatoryMovesTest, AgentVmsStayOnTheirHostDuringEvacuation)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
   m.cluster.Vm(20)->_isAgentVm = true;
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(QorTest::Summarize(*algo->_recList.front()).migrations.front().vm, 21u);
   EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), 1u);
}

TEST(MandatoryMovesTest, NoHostToReceiveVmsFaultsEveryEvacuatedVmAndMovesNothing)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
   m.cluster.Host(2)->SetHostState(QOR_HOST_GOING_DOWN);
   m.cluster.Host(3)->SetHostState(QOR_HOST_ENTER_STANDBY);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   // The faults tell; the evacuation itself reports no VM left behind.
   EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{
                                          Fault(hostMaint, 20, QOR_INVALID_ID, "NoActiveHostInCluster"),
                                          Fault(hostMaint, 21, QOR_INVALID_ID, "NoActiveHostInCluster"),
                                          Fault(hostMaint, 22, QOR_INVALID_ID, "NoActiveHostInCluster"),
                                          Fault(enterStandby, 23, QOR_INVALID_ID, "NoActiveHostInCluster"),
                                       }));
}

TEST(MandatoryMovesTest, EvacuationThatWouldBreakTheMinimumPoweredOnCapacityIsFaulted)
{
   struct Case {
      const char* name;
      bool strict;
      const char* fault;
   };
   const Case cases[] = {
      {"minimum capacity", false, "InsufficientStandbyCpuResource"},
      {"strict minimum capacity", true, "InsufficientFailoverResourcesFault"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
      // Hosts 2 and 3 give 40000 MHz; 50000 are wanted.
      m.module->SetMinPoweredOnCapacity(50000, 0, c.strict);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->_mayPowerOnHost = false;

      EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
      EXPECT_TRUE(algo->_recList.empty());
      EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{Fault(hostMaint, 20, QOR_INVALID_ID, c.fault),
                                                     Fault(hostMaint, 21, QOR_INVALID_ID, c.fault)}));
   }
}

TEST(MandatoryMovesTest, PowerOnForTheMinimumCapacityTravelsWithTheEvacuations)
{
   // Strict: copies of the power-on, linked as prerequisites; else the
   // power-on itself. The evacuations of a host entering standby carry it as
   // those of a host going into maintenance do.
   struct Case {
      const char* name;
      ZynQorHostState state;
      QorReasonCode reason;
      bool strict;
   };
   const Case cases[] = {
      {"maintenance", QOR_HOST_GOING_DOWN, hostMaint, false},
      {"maintenance, strict", QOR_HOST_GOING_DOWN, hostMaint, true},
      {"standby", QOR_HOST_ENTER_STANDBY, enterStandby, false},
      {"standby, strict", QOR_HOST_ENTER_STANDBY, enterStandby, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool strict = c.strict;
      QorTest::ClusterBuilder b = ThreeHostBuilder();
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Host(1)->SetHostState(c.state);
      m.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      m.cluster.Vm(23)->_runningOn = 2;
      // Host 2 alone gives 20000 MHz; 30000 are wanted: host 3 must wake.
      m.module->SetMinPoweredOnCapacity(30000, 0, strict);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->_mayPowerOnHost = true;

      algo->GetMandatoryMoves(false, false, {});
      ASSERT_FALSE(algo->_recList.empty());
      size_t evacuations = 0;
      for (const auto& rec : algo->_recList) {
         // No recommendation is left holding only the power-on.
         ASSERT_EQ(rec->_reason, c.reason);
         ++evacuations;
         ASSERT_GE(rec->_action.size(), 2u);
         const QorActionBase* power = rec->_action.front().GetPtr();
         ASSERT_EQ(power->_type, POWER_ACTION_QOR);
         EXPECT_EQ(static_cast<const QorActionPower*>(power)->_hostId, 3u);
         const QorActionBase* migration = rec->_action.back().GetPtr();
         ASSERT_EQ(migration->_type, ZABRIX_ACTION);
         bool waits = false;
         for (const auto& prereq : migration->GetPrerequisites()) {
            waits = waits || prereq.GetPtr() == power;
         }
         EXPECT_EQ(waits, strict);
      }
      EXPECT_EQ(evacuations, 2u);
      EXPECT_TRUE(algo->FindResourceProvider(1)->_vms.empty());
   }
}

// Under a minimum powered-on capacity that only a standby host can restore,
// a host is woken for an evacuation only when a VM actually leaves. Four
// hosts of 10000 MHz: host 1 is going down with VM 20 (6000 MHz reserved),
// host 2 holds VM 22 (6000), host 3 VM 23 (1000), host 4 is in standby;
// 30000 MHz are wanted and hosts 2 and 3 give 20000.
TEST(MandatoryMovesTest, EvacuationWakesAHostForTheMinimumOnlyWhenAVmLeaves)
{
   struct Case {
      const char* name;
      QorHostSet vm20Hosts;
      RecList recs;
      bool powerOn; // the first recommendation starts with host 4's power-on
   };
   const Case cases[] = {
      // VM 20 may run on host 2 only: VM 22 makes room on host 3 (7000),
      // then VM 20 takes host 2; the one evacuation carries the power-on.
      {"one VM leaves", Hosts({1, 2}), {{hostMaint, 5, {{22, 2, 3}, {20, 1, 2}}}}, true},
      // VM 20 may run on host 1 only: nothing leaves, no host is woken.
      {"no VM leaves", Hosts({1}), {}, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536).Host(4, 10000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
      b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
      b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
      m.cluster.Host(4)->SetHostState(QOR_HOST_STANDBY);
      m.cluster.Vm(20)->_compatSet = c.vm20Hosts;
      m.module->SetMinPoweredOnCapacity(30000, 0, false);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->_mayPowerOnHost = true;

      algo->GetMandatoryMoves(false, false, {});
      EXPECT_EQ(Recs(*algo), c.recs);
      if (c.powerOn) {
         ASSERT_FALSE(algo->_recList.empty());
         const QorActionBase& first = *algo->_recList.front()->_action.front();
         ASSERT_EQ(first._type, POWER_ACTION_QOR);
         EXPECT_EQ(static_cast<const QorActionPower&>(first)._hostId, 4u);
      }
   }
}

TEST(MandatoryMovesTest, VmsOnHostsThatStayUpCountAsSettled)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
   m.cluster.Host(3)->SetHostState(QOR_HOST_EXIT_STANDBY);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorConsumersLarger vms{QorResourceConsumerInfoLarger(*algo)};
   for (const QorId id : {22, 23}) {
      vms.insert(Ref<QorResourceConsumerInfo>(algo->FindRebalVm(id)));
   }
   QorHostSet allowed;
   algo->GetAllTargetHostIds(allowed);
   algo->_needMandatoryMoves = 0;

   EXPECT_EQ(algo->GetHostGoingDownMoves(vms, hostMaint, allowed, 0), 2);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(algo->_needMandatoryMoves, 0);
}

TEST(MandatoryMovesTest, EvacuateHostMovesEveryVmAndRestoresTheRunFlags)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   algo->_mayPowerOnHost = true;
   algo->_unlimitedMoves = false;
   algo->ChangeHostState(1, QOR_HOST_ENTER_STANDBY);

   EXPECT_TRUE(algo->EvacuateHost(1, Hosts({2, 3})));
   EXPECT_TRUE(algo->FindResourceProvider(1)->_vms.empty());
   ASSERT_EQ(algo->_recList.size(), 2u);
   for (const auto& rec : algo->_recList) {
      EXPECT_EQ(rec->_reason, powerSaving);
      EXPECT_EQ(rec->_rating, 5);
   }
   EXPECT_TRUE(algo->_mayPowerOnHost);
   EXPECT_FALSE(algo->_unlimitedMoves);
}

// A VM that no allowed host takes fails the whole run, and a spare-VMs-only
// run ends there, before the later steps.
TEST(MandatoryMovesTest, EvacuationThatLeavesAVmBehindFailsTheRun)
{
   for (const bool sparesOnly : {false, true}) {
      SCOPED_TRACE(sparesOnly ? "spares only" : "full run");
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
      // VM 21 may run on host 1 only, which is leaving: it stays behind.
      m.cluster.Vm(21)->_compatSet = Hosts({1});
      // VM 22's rules send it from host 2 to host 3 (the VM-host rule step).
      m.cluster.Vm(22)->_compatSet = Hosts({3});
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_FALSE(algo->GetMandatoryMoves(sparesOnly, false, {}));
      EXPECT_EQ(algo->_needMandatoryMoves, 1);
      // VM 20 leaves host 1 for the emptier host 3 either way; only the
      // full run goes on to the rule step, which moves VM 22 to host 3.
      RecList expected{{hostMaint, 5, {{20, 1, 3}}}};
      if (!sparesOnly) {
         expected.push_back({vmHostHardAffinity, 5, {{22, 2, 3}}});
      }
      EXPECT_EQ(Recs(*algo), expected);
      EXPECT_EQ(algo->FindRebalVm(21)->GetHostId(), 1u);
   }
}

// Emptying a host for power saving makes room elsewhere when a VM fits
// nowhere as things stand: VM 20 (6000 MHz reserved) may run on hosts 1 and
// 2 only, and VM 22 (6000) fills host 2 (10000 MHz); VM 22 goes to host 3
// (1000 reserved there), then VM 20 to host 2.
TEST(MandatoryMovesTest, EvacuateHostMakesRoomForAVmThatFitsNowhereAsThingsStand)
{
   QorTest::ClusterBuilder b = ThreeSmallHosts();
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   algo->ChangeHostState(1, QOR_HOST_ENTER_STANDBY);

   EXPECT_TRUE(algo->EvacuateHost(1, Hosts({2, 3})));
   EXPECT_EQ(Recs(*algo), (RecList{{powerSaving, 5, {{22, 2, 3}, {20, 1, 2}}}}));
   EXPECT_TRUE(algo->FindResourceProvider(1)->_vms.empty());
}

// ------------------------------------------------------------- VM-host rules

struct RuleCase {
   const char* name;
   bool listed;        // in the soft- or quarantine-rule set
   bool quarantineVio; // the VM's quarantine flag
   QorReasonCode reason;
   int rating;
};

TEST(MandatoryMovesTest, VmOnHostItsRulesForbidMovesWithTheRuleReasonAndRating)
{
   const RuleCase cases[] = {
      {"hard rule", false, false, vmHostHardAffinity, 5},
      {"hard rule, quarantine flag ignored", false, true, vmHostHardAffinity, 5},
      {"soft rule", true, false, vmHostSoftAffinity, 4},
      {"quarantine rule", true, true, hostInDegradation, 4},
   };
   for (const RuleCase& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.SetOption("MinStarsForMandMoves", "1");
      // VM 21 may only run on host 3 by its rules; host 1 is fine otherwise.
      m.cluster.Vm(21)->_compatSet = Hosts({3});
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->FindRebalVm(21)->_quarantineVio = c.quarantineVio;
      std::set<QorId> listed;
      if (c.listed) {
         listed.insert(21);
      }
      EXPECT_TRUE(algo->FixVmHostVios(listed, Hosts({1, 2, 3}), 0));
      EXPECT_EQ(Recs(*algo), (RecList{{c.reason, c.rating, {{21, 1, 3}}}}));
      EXPECT_TRUE(algo->_faults.IsEmpty());
   }
}

struct RuleFaultCase {
   const char* name;
   bool listed;
   bool quarantineVio;
   QorReasonCode reason;
   const char* fault;
};

TEST(MandatoryMovesTest, VmWhoseRulesAllowNoReachableHostGetsTheRuleFault)
{
   const RuleFaultCase cases[] = {
      {"hard rule", false, false, vmHostHardAffinity, "NoCompatibleHardAffinityHost"},
      {"soft rule", true, false, vmHostSoftAffinity, "NoCompatibleSoftAffinityHost"},
      {"quarantine rule", true, true, hostInDegradation, "QuarantineModeFault"},
   };
   for (const RuleFaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.cluster.Vm(21)->_compatSet = Hosts({3});
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->FindRebalVm(21)->_quarantineVio = c.quarantineVio;
      std::set<QorId> listed;
      if (c.listed) {
         listed.insert(21);
      }
      // Host 3 may not receive VMs.
      EXPECT_FALSE(algo->FixVmHostVios(listed, Hosts({1, 2}), 0));
      EXPECT_TRUE(algo->_recList.empty());
      EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{Fault(c.reason, 21, 1, c.fault)}));
      if (c.reason == hostInDegradation) {
         SingleFault fault;
         ASSERT_TRUE(algo->_faults.GetFaultByReasonVmHost(hostInDegradation, 21, 1, fault));
         const auto& quarantine = static_cast<const Kox::Fault::QuarantineModeFault&>(*fault._fault);
         EXPECT_EQ(quarantine.faultType, Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST);
         EXPECT_EQ(quarantine.vmName, "vm-21");
      }
   }
}

TEST(MandatoryMovesTest, RuleFixesWithoutAllowedHostsAndOnOtherwiseIncompatibleHosts)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(21)->_compatSet = Hosts({3});
   // VM 23's host is incompatible for reasons other than rules: ignored.
   m.cluster.Vm(23)->_compatSet = Hosts({1});
   m.cluster.Vm(23)->_compatSetNoHardRules = Hosts({1, 2});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorTest::LogCapture log;

   EXPECT_FALSE(algo->FixVmHostVios({21}, QorHostSet(), 0));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(FaultKeys(algo->_faults),
             (FaultList{Fault(vmHostSoftAffinity, 21, QOR_INVALID_ID, "NoActiveHostInCluster")}));
   EXPECT_EQ(log.Count("Vm vm-23 on incompatible host; ignoring"), 1u);
}

// ------------------------------------------------------------- anti-affinity and affinity

TEST(MandatoryMovesTest, AntiAffineVmsOnOneHostAreSeparated)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(20)->AddIncompatibleVm(21);
   m.cluster.Vm(21)->AddIncompatibleVm(20);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
   // Both are automatic: the smaller id is tried first, and its move ends
   // the violation for both.
   EXPECT_EQ(Recs(*algo), (RecList{{antiAffin, 5, {{20, 1, 3}}}}));
   EXPECT_FALSE(algo->CheckVmForAntiAffinVio(algo->FindRebalVm(21), 1));
}

TEST(MandatoryMovesTest, AntiAffinityThatCannotBeFixedFailsWithTheMoveFaults)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(20)->AddIncompatibleVm(21);
   m.cluster.Vm(21)->AddIncompatibleVm(20);
   m.cluster.Vm(20)->_compatSet = Hosts({1});
   m.cluster.Vm(21)->_compatSet = Hosts({1});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_FALSE(algo->GetHostAffinViolMoves(algo->FindResourceProvider(1), Hosts({1, 2, 3}), 0));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_FALSE(algo->_faults.IsEmpty());
}

TEST(MandatoryMovesTest, AffineVmsOnDifferentHostsAreJoinedOnTheFirstGroupsHost)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(21)->AddAffineVm(23);
   m.cluster.Vm(23)->AddAffineVm(21);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
   // Groups of one VM each: the group of the smaller id comes first, and the
   // other group joins it.
   EXPECT_EQ(Recs(*algo), (RecList{{jointAffin, 5, {{23, 3, 1}}}}));
   EXPECT_EQ(algo->FindRebalVm(21)->_affinGroupInfo, algo->FindRebalVm(23)->_affinGroupInfo);
}

// Affine VMs on one host form one group: nothing to fix, and so no fault
// either when no host may receive VMs.
TEST(MandatoryMovesTest, AffineVmsAlreadyTogetherNeedNoMove)
{
   for (const QorHostSet& allowed : {Hosts({1, 2, 3}), QorHostSet()}) {
      SCOPED_TRACE(allowed.IsEmpty() ? "no allowed host" : "every host allowed");
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      m.cluster.Vm(20)->AddAffineVm(21);
      m.cluster.Vm(21)->AddAffineVm(20);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_TRUE(algo->SatisfyAffinityRules(nullptr, allowed, 0));
      EXPECT_TRUE(algo->_recList.empty());
      EXPECT_TRUE(algo->_faults.IsEmpty());
   }
}

// Three affinity rules: {20, 21, 22, 24}, {23, 24, 25} and {21, 25}. The
// VMs on one host form groups as they are met: VM 20 takes VM 24 (host 1),
// VM 21 takes VM 25 (host 2), VM 22 stays alone (host 3), and VM 23 then
// takes VM 24 from VM 20 (host 1). VM 20's set holds all four groups, VM
// 23's set (VMs 24 and 25 being its partners) the groups of 23 and 21 only.
// The larger set goes first, its groups largest first (21's before 23's by
// id): the others join host 2. After that VM 23's set is one group and
// needs no move of its own.
TEST(MandatoryMovesTest, AffinitySetJoinedByAnEarlierFixNeedsNoMove)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (const auto& vm : std::vector<std::pair<QorId, QorId>>{{20, 1}, {21, 2}, {22, 3}, {23, 1}, {24, 1}, {25, 2}}) {
      b.Vm(vm.first, 10, vm.second, Cpu(), Mem()).Demand(vm.first, 1000, 1024);
   }
   QorTest::MandatoryCluster m(b.Build());
   const auto rule = [&m](std::initializer_list<QorId> ids) {
      for (const QorId a : ids) {
         for (const QorId other : ids) {
            if (a != other) {
               m.cluster.Vm(a)->AddAffineVm(other);
            }
         }
      }
   };
   rule({20, 21, 22, 24});
   rule({23, 24, 25});
   rule({21, 25});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->SatisfyAffinityRules(nullptr, Hosts({1, 2, 3}), 0));
   EXPECT_EQ(Recs(*algo), (RecList{{jointAffin, 5, {{23, 1, 2}, {24, 1, 2}, {20, 1, 2}, {22, 3, 2}}}}));
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

TEST(MandatoryMovesTest, AffinityWithoutAnAllowedCompatibleHostFaultsUnderJointAffinity)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(21)->AddAffineVm(23);
   m.cluster.Vm(23)->AddAffineVm(21);
   m.cluster.Vm(21)->_compatSet = Hosts({1});
   m.cluster.Vm(23)->_compatSet = Hosts({3});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   // The set's compatible hosts are the members' common ones: none.
   EXPECT_FALSE(algo->SatisfyAffinityRules(nullptr, Hosts({1, 2, 3}), 0));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{Fault(jointAffin, 21, QOR_INVALID_ID, "NoCompatibleHardAffinityHost")}));
}

// Each step may make room on a host by moving what stands in the way
// (up to the default recursion depth of one level). Three hosts of 10000 MHz;
// every VM has four vCPUs of 2000 MHz.
TEST(MandatoryMovesTest, StepsMakeRoomOnTheHostTheyNeed)
{
   struct Case {
      const char* name;
      QorTest::MandatoryCluster (*make)();
      RecList recs;
   };
   const Case cases[] = {
      // Host 1 is going down; VM 20 (6000 MHz reserved) may run on hosts 1
      // and 2 only, and VM 22 (6000) fills host 2: VM 22 goes to host 3
      // (1000 reserved there), then VM 20 to host 2.
      {"evacuation",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
          b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
          b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
          m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
          return m;
       },
       {{hostMaint, 5, {{22, 2, 3}, {20, 1, 2}}}}},
      // Hosts 1 and 2 have one 100 Mbps pNIC; VMs 20 and 21 on host 1
      // reserve 80 Mbps each on it, so VM 21 (booked second, 5000 MHz
      // reserved) must leave. Host 3 has no network record; host 2 is
      // filled by VM 22 (6000 MHz), which makes room on host 3 (1000 + 6000).
      {"network reservation",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 1, Cpu().Reserve(1000), Mem(), 4).Demand(20, 1000, 1024);
          b.Vm(21, 10, 1, Cpu().Reserve(5000), Mem(), 4).Demand(21, 1000, 1024);
          b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 1000, 1024);
          b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          for (const QorId hostId : {1, 2}) {
             m.cluster.Host(hostId)->_netHost =
                MakeRef<QorNetHost>("host-" + std::to_string(hostId), QorNetHost::PnicCapacityMap{{"nic0", 100}},
                                    QorNetHost::VnicToPnicMap{});
          }
          for (const QorId vmId : {20, 21}) {
             Ref<QorNetVm> netVm = MakeRef<QorNetVm>("vm-" + std::to_string(vmId));
             netVm->AddVnic(0, 80, DVS, {"nic0"}, "dvs-1", "net-a");
             m.cluster.Vm(vmId)->_netVm = netVm;
          }
          return m;
       },
       {{networkBandwidthReservation, 5, {{22, 2, 3}, {21, 1, 2}}}}},
      // VM 20 (6000 MHz reserved, host 1) may run on host 2 only, which VM
      // 22 (6000) fills: VM 22 goes to host 3 (1000 reserved there; host 1
      // still counts VM 20), then VM 20 to host 2, in one recommendation.
      {"VM-host rule",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
          b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
          b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          m.cluster.Vm(20)->_compatSet = Hosts({2});
          return m;
       },
       {{vmHostHardAffinity, 5, {{22, 2, 3}, {20, 1, 2}}}}},
      // VMs 20 and 21 (5000 MHz each) share host 1 against their
      // anti-affinity and may run on hosts 1 and 2 only; host 2 holds VM 22
      // (6000): 5000 more would be 11000. VM 20 (the smaller id) goes first:
      // VM 22 makes room on host 3 (1000 + 6000), then VM 20 takes host 2.
      {"anti-affinity",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 1, Cpu().Reserve(5000), Mem(), 4).Demand(20, 1000, 1024);
          b.Vm(21, 10, 1, Cpu().Reserve(5000), Mem(), 4).Demand(21, 1000, 1024);
          b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 1000, 1024);
          b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          m.cluster.Vm(20)->AddIncompatibleVm(21);
          m.cluster.Vm(21)->AddIncompatibleVm(20);
          m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
          m.cluster.Vm(21)->_compatSet = Hosts({1, 2});
          return m;
       },
       {{antiAffin, 5, {{22, 2, 3}, {20, 1, 2}}}}},
      // VMs 20 (host 1) and 23 (host 3) are affine and reserve 5000 MHz
      // each; every host already holds 9000 or 8000. Host 1 (the first
      // allowed) is emptied of VM 21 (4000), which fits on host 2 (4000 +
      // 4000); VM 23 then joins VM 20.
      {"affinity",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 1, Cpu().Reserve(5000), Mem(), 4).Demand(20, 1000, 1024);
          b.Vm(21, 10, 1, Cpu().Reserve(4000), Mem(), 4).Demand(21, 1000, 1024);
          b.Vm(22, 10, 2, Cpu().Reserve(4000), Mem(), 4).Demand(22, 1000, 1024);
          b.Vm(23, 10, 3, Cpu().Reserve(5000), Mem(), 4).Demand(23, 1000, 1024);
          b.Vm(24, 10, 3, Cpu().Reserve(4000), Mem(), 4).Demand(24, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          m.cluster.Vm(20)->AddAffineVm(23);
          m.cluster.Vm(23)->AddAffineVm(20);
          return m;
       },
       {{jointAffin, 5, {{21, 1, 2}, {23, 3, 1}}}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = c.make();
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_TRUE(algo->GetMandatoryMoves(false, false, {}));
      EXPECT_EQ(Recs(*algo), c.recs);
      EXPECT_TRUE(algo->_faults.IsEmpty());
   }
}

// ------------------------------------------------------------- compatible hosts

// Every move, whatever its reason, keeps each VM it moves on the hosts the
// VM may run on (its model's compatible hosts); a soft VM/host rule only
// prefers among them, even when its set names other hosts. Three hosts of
// 10000 MHz. Each case sets a cluster up, runs one path that proposes moves,
// and tells where VM 20 ends and which reason's fault tells a rule not
// kept (none when the rule is kept).
TEST(MandatoryMovesTest, EveryMoveKeepsTheVmOnItsCompatibleHosts)
{
   // VM 20 (1000 MHz reserved) runs on host 1 and may run on hosts 1 and 2;
   // VM 21 (3000) runs on host 3 and may run anywhere; VMs 30 (host 1) and
   // 31 (host 2) reserve 8000 each and may not leave their hosts.
   const auto affinityCluster = []() {
      QorTest::ClusterBuilder b = ThreeSmallHosts();
      b.Vm(20, 10, 1, Cpu().Reserve(1000), Mem(), 4).Demand(20, 1000, 1024);
      b.Vm(21, 10, 3, Cpu().Reserve(3000), Mem(), 4).Demand(21, 1000, 1024);
      b.Vm(30, 10, 1, Cpu().Reserve(8000), Mem(), 4).Demand(30, 1000, 1024);
      b.Vm(31, 10, 2, Cpu().Reserve(8000), Mem(), 4).Demand(31, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
      m.cluster.Vm(30)->_compatSet = Hosts({1});
      m.cluster.Vm(31)->_compatSet = Hosts({2});
      m.cluster.Vm(20)->AddAffineVm(21);
      m.cluster.Vm(21)->AddAffineVm(20);
      return m;
   };
   // VM 20 (1000 MHz reserved, host `on`) may run on hosts 1 and 2, and its
   // soft rule prefers `preferred`; VM 22 (4000) runs on host 2 and VM 23
   // (1000) on host 3, both free to move; `more` adds VMs.
   const auto softRuleCluster = [](QorId on, const QorHostSet& preferred,
                                   const std::function<void(QorTest::ClusterBuilder&)>& more = nullptr) {
      QorTest::ClusterBuilder b = ThreeSmallHosts();
      b.Vm(20, 10, on, Cpu().Reserve(1000), Mem(), 4).Demand(20, 1000, 1024);
      b.Vm(22, 10, 2, Cpu().Reserve(4000), Mem(), 4).Demand(22, 4000, 4096);
      b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
      if (more) {
         more(b);
      }
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
      m.cluster.Vm(20)->_preferredSet = preferred;
      return m;
   };
   // The soft rule of VM 20 taken as hard, as the first rule step does:
   // the VMs found breaking it.
   const auto softAsHard = [](QorRebalanceAlgorithm& algo) {
      std::set<QorId> vio;
      algo.SetSoftVmHostRulesAsHard(false, {20}, vio);
      return vio;
   };
   // softRuleCluster with host 1 quarantined (infrastructure-update high
   // availability on): VM 20's healthy hosts are those it prefers and may
   // run on but host 1.
   const auto quarantineCluster = [&](const QorHostSet& preferred) {
      QorTest::MandatoryCluster m = softRuleCluster(1, preferred);
      m.cluster.config->_isInfraUpdateHaEnabled = true;
      m.cluster.config->_allQuarantinedExceptMaint = Hosts({1});
      return m;
   };
   // VM 20's quarantine-mode rule taken as hard, then its breach fixed.
   const auto fixQuarantine = [](QorRebalanceAlgorithm& algo) {
      std::set<QorId> vio;
      algo.SetQuarantineModeRulesAsHard({20}, vio);
      return algo.FixVmHostVios(vio, Hosts({1, 2, 3}), 0);
   };
   struct Case {
      const char* name;
      std::function<QorTest::MandatoryCluster()> make;
      std::function<bool(QorRebalanceAlgorithm&)> run;
      bool result;
      QorId host;            // of VM 20 afterwards
      QorReasonCode faulted; // QOR_REASON_INVALID: no fault
      int rate = 1;          // migration rate
   };
   const Case cases[] = {
      // No host takes both VMs as things stand (host 1 and 2 are full, VM
      // 20 may not run on host 3); making room on host 3 for VM 20 alone
      // would break its host rule. The affinity rule is told as not kept.
      {"affinity: no host takes the whole group", affinityCluster,
       [](QorRebalanceAlgorithm& algo) { return algo.SatisfyAffinityRules(nullptr, Hosts({1, 2, 3}), 0); }, false, 1,
       jointAffin},
      // The soft rule prefers only host 3, where VM 20 may not run: it
      // prefers no host VM 20 may run on, and is told as not kept.
      {"soft rule beyond the compatible hosts",
       [&]() { return softRuleCluster(1, Hosts({3})); },
       [&](QorRebalanceAlgorithm& algo) { return algo.FixVmHostVios(softAsHard(algo), Hosts({1, 2, 3}), 0); },
       false, 1, vmHostSoftAffinity},
      // Preferred hosts 2 and 3: host 2 only, though host 3 is emptier.
      {"soft rule partly beyond the compatible hosts",
       [&]() { return softRuleCluster(1, Hosts({2, 3})); },
       [&](QorRebalanceAlgorithm& algo) { return algo.FixVmHostVios(softAsHard(algo), Hosts({1, 2, 3}), 0); },
       true, 2, QOR_REASON_INVALID},
      {"power saving under a soft rule",
       [&]() { return softRuleCluster(1, Hosts({1, 2, 3})); },
       [&](QorRebalanceAlgorithm& algo) {
          softAsHard(algo);
          algo.ChangeHostState(1, QOR_HOST_ENTER_STANDBY);
          return algo.EvacuateHost(1, Hosts({2, 3}));
       },
       true, 2, QOR_REASON_INVALID},
      {"host maintenance under a soft rule",
       [&]() {
          QorTest::MandatoryCluster m = softRuleCluster(1, Hosts({1, 2, 3}));
          m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
          return m;
       },
       [&](QorRebalanceAlgorithm& algo) { return algo.GetMandatoryMoves(false, false, softAsHard(algo)); }, true,
       2, QOR_REASON_INVALID},
      // At migration rate 5 the soft rule (hosts 2 and 3) is not corrected:
      // VM 20 may stay on host 1, and is told; evacuated, it goes to host 2,
      // not to host 3, though host 3 is emptier.
      {"host maintenance under a soft rule left uncorrected",
       [&]() {
          QorTest::MandatoryCluster m = softRuleCluster(1, Hosts({2, 3}));
          m.cluster.Host(1)->SetHostState(QOR_HOST_GOING_DOWN);
          return m;
       },
       [&](QorRebalanceAlgorithm& algo) { return algo.GetMandatoryMoves(false, false, softAsHard(algo)); }, true,
       2, vmHostSoftAffinity, 5},
      // Preferred hosts 1 to 3: VM 20 leaves the quarantined host 1 for host
      // 2, not host 3, though host 3 is emptier.
      {"quarantine-mode rule beyond the compatible hosts", [&]() { return quarantineCluster(Hosts({1, 2, 3})); },
       fixQuarantine, true, 2, QOR_REASON_INVALID},
      // Preferred hosts 1 and 3: no healthy host VM 20 may run on; it stays,
      // and the rule is told as not kept.
      {"quarantine-mode rule with no healthy host the VM may run on",
       [&]() { return quarantineCluster(Hosts({1, 3})); }, fixQuarantine, false, 1, hostInDegradation},
      // VM 24 (host 1, 1000 MHz reserved) may not share a host with VM 20,
      // and may not leave host 1: VM 20 leaves.
      {"anti-affinity under a soft rule",
       [&]() {
          QorTest::MandatoryCluster m = softRuleCluster(1, Hosts({1, 2, 3}), [](QorTest::ClusterBuilder& b) {
             b.Vm(24, 10, 1, Cpu().Reserve(1000), Mem(), 4).Demand(24, 1000, 1024);
          });
          m.cluster.Vm(20)->AddIncompatibleVm(24);
          m.cluster.Vm(24)->AddIncompatibleVm(20);
          m.cluster.Vm(24)->_compatSet = Hosts({1});
          return m;
       },
       [&](QorRebalanceAlgorithm& algo) {
          softAsHard(algo);
          return algo.GetHostAffinViolMoves(algo.FindResourceProvider(1), Hosts({1, 2, 3}), 0);
       },
       true, 2, QOR_REASON_INVALID},
      // VM 25 (host 1, 9500 MHz reserved, not free to leave) and VM 20 reserve
      // more than host 1 has: VM 20 leaves.
      {"host admission under a soft rule",
       [&]() {
          QorTest::MandatoryCluster m = softRuleCluster(1, Hosts({1, 2, 3}), [](QorTest::ClusterBuilder& b) {
             b.Vm(25, 10, 1, Cpu().Reserve(9500), Mem(), 4).Demand(25, 1000, 1024);
          });
          m.cluster.Vm(25)->_compatSet = Hosts({1});
          return m;
       },
       [&](QorRebalanceAlgorithm& algo) {
          softAsHard(algo);
          return algo.GetHostAdmissionMoves(algo.FindResourceProvider(1), Hosts({1, 2, 3}), true, 0);
       },
       true, 2, QOR_REASON_INVALID},
      // VM 20 (3000 MHz of demand) and VM 22 (6000) on host 2, which VM 22
      // may not leave; host 1 is idle, host 3 holds VM 23 (1000), which may
      // not leave either. Balancing may not move VM 20 to host 3 (not one
      // of its hosts), nor to host 1 (not preferred): it stays.
      {"balancing under a soft rule",
       []() {
          QorTest::ClusterBuilder b = ThreeSmallHosts();
          b.Vm(20, 10, 2, Cpu(), Mem(), 4).Demand(20, 3000, 1024);
          b.Vm(22, 10, 2, Cpu(), Mem(), 4).Demand(22, 6000, 4096);
          b.Vm(23, 10, 3, Cpu(), Mem(), 4).Demand(23, 1000, 1024);
          QorTest::MandatoryCluster m(b.Build());
          m.cluster.Vm(20)->_compatSet = Hosts({1, 2});
          m.cluster.Vm(20)->_preferredSet = Hosts({2, 3});
          m.cluster.Vm(22)->_compatSet = Hosts({2});
          m.cluster.Vm(23)->_compatSet = Hosts({3});
          return m;
       },
       [&](QorRebalanceAlgorithm& algo) {
          const std::set<QorId> vio = softAsHard(algo);
          algo.GetNewPlacement(false, false, false, vio);
          return true;
       },
       true, 2, QOR_REASON_INVALID},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = c.make();
      m.cluster.config->_zabrixRate = c.rate;
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      EXPECT_EQ(c.run(*algo), c.result);
      for (const auto& rec : algo->_recList) {
         for (const QorTest::MigrationSummary& move : QorTest::Summarize(*rec).migrations) {
            EXPECT_TRUE(m.cluster.Vm(move.vm)->_compatSet.HasHostId(move.dst))
               << ReasonCodeToIdentifier(rec->_reason) << " moves vm " << move.vm << " to host " << move.dst;
         }
      }
      EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), c.host);
      std::set<QorReasonCode> reasons;
      for (const FaultKey& key : FaultKeys(algo->_faults)) {
         reasons.insert(std::get<0>(key));
      }
      EXPECT_EQ(reasons.count(c.faulted), c.faulted == QOR_REASON_INVALID ? 0u : 1u);
   }
}

// ------------------------------------------------------------- host admission

struct AdmissionCase {
   const char* name;
   int reservation; // MHz of each of VMs 20 and 21 on host 1
   bool mandatory;
   bool fixed;
   int rating; // of the move, when there is one
};

TEST(MandatoryMovesTest, HostAdmissionMoveIsRatedByHowFarReservationsOverflow)
{
   // Host 1 has 10000 MHz.
   const AdmissionCase cases[] = {
      {"within capacity", 5000, false, true, -1},
      {"reservations over capacity", 6000, false, true, 5},
      {"mandatory", 6000, true, true, 5},
   };
   for (const AdmissionCase& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      // Four vCPUs of 2000 MHz hold the reservation.
      b.Vm(20, 10, 1, Cpu().Reserve(c.reservation), Mem(), 4).Demand(20, 1000, 1024);
      b.Vm(21, 10, 1, Cpu().Reserve(c.reservation), Mem(), 4).Demand(21, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);

      EXPECT_EQ(algo->GetHostAdmissionMoves(algo->FindResourceProvider(1), Hosts({1, 2, 3}), c.mandatory, 0),
                c.fixed);
      EXPECT_TRUE(algo->_faults.IsEmpty());
      if (c.rating < 0) {
         EXPECT_TRUE(algo->_recList.empty());
         continue;
      }
      EXPECT_EQ(Recs(*algo), (RecList{{reservationCpu, c.rating, {{20, 1, 2}}}}));
      EXPECT_FALSE(algo->FindResourceProvider(1)->AdmissionViolated());
      EXPECT_EQ(log.Count("Host reservation violated"), c.mandatory ? 0u : 1u);
   }
}

TEST(MandatoryMovesTest, HostAdmissionRatingFromTheNeededMinimumsAgainstTheMigrationRate)
{
   struct Case {
      const char* name;
      int minUsed; // MHz needed on host 1 (capacity 10000)
      int zabrixRate;
      int rating;   // of the admission move, -1 for none
      int recorded; // the rating the cost-benefit filter leaves (+1)
      bool fixed;   // moving VM 20 (1000 MHz) ends the violation
   };
   const Case cases[] = {
      // (ratio - 1) / 0.1, truncated, between 1 and 4.
      {"ratio 1.3 rates 2, below rate 3", 13000, 3, -1, -1, false},
      {"ratio 1.3 rates 2, rate 2", 13000, 2, 2, 3, false},
      {"ratio 1.05 rates at least 1", 10500, 1, 1, 2, true},
      // (1.5 - 1) / 0.1 is 5 steps: from 5 steps on the rating stays 4.
      {"ratio 1.5 rates 4", 15000, 3, 4, 4, false},
      {"ratio 2 rates at most 4", 20000, 3, 4, 4, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(1000), Mem()).Demand(20, 1000, 1024);
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      m.SetOption("MinStarsForMandMoves", "1");
      m.cluster.config->_zabrixRate = c.zabrixRate;
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      // The needed minimums (overheads included) overflow while the
      // reservations the users set fit.
      QorResourceProvider* host = algo->FindResourceProvider(1);
      host->_minUsed[QOR_RESOURCE_CPU] = c.minUsed;

      const bool fixed = algo->GetHostAdmissionMoves(host, Hosts({1, 2, 3}), false, 0);
      EXPECT_EQ(fixed, c.fixed);
      if (c.rating < 0) {
         EXPECT_TRUE(algo->_recList.empty());
         continue;
      }
      // VM 20 (the one that reserves) is tried first; what follows depends on
      // the ratio left behind.
      ASSERT_FALSE(algo->_recList.empty());
      EXPECT_EQ(QorTest::Summarize(*algo->_recList.front()), (RecSummary{reservationCpu, c.recorded, {{20, 1, 2}}}));
   }
}

// Only VMs that need some minimum on the host are moved to relieve its
// admission: VM 20 needs no CPU and the memory minimum each case gives it;
// VM 21 reserves 1000 MHz. Host 1 (10000 MHz) needs 10500 MHz: ratio 1.05,
// rated 1 (recorded 2 by the cost-benefit filter).
TEST(MandatoryMovesTest, HostAdmissionMovesOnlyVmsThatNeedAMinimum)
{
   struct Case {
      const char* name;
      int memMinMB; // VM 20's memory minimum (it reserves no CPU)
      RecList recs;
   };
   const Case cases[] = {
      // VM 20 needs nothing and stays; VM 21 leaves: 9500 MHz fit.
      {"no minimum", 0, {{reservationCpu, 2, {{21, 1, 2}}}}},
      // 1 MB is a minimum: VM 20 (the smaller id) goes first, to host 2,
      // which leaves 10500 MHz; then VM 21, to the emptier host 3.
      {"a minimum of 1 MB", 1, {{reservationCpu, 2, {{20, 1, 2}}}, {reservationCpu, 2, {{21, 1, 3}}}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
      b.Vm(21, 10, 1, Cpu().Reserve(1000), Mem()).Demand(21, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      m.SetOption("MinStarsForMandMoves", "1");
      m.cluster.config->_zabrixRate = 1;
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->FindRebalVm(20)->_entitlements._memMin._entitled = c.memMinMB;
      ASSERT_EQ(algo->FindRebalVm(20)->GetEntitledMin(QOR_RESOURCE_CPU), 0);
      QorResourceProvider* host = algo->FindResourceProvider(1);
      host->_minUsed[QOR_RESOURCE_CPU] = 10500;

      EXPECT_TRUE(algo->GetHostAdmissionMoves(host, Hosts({1, 2, 3}), false, 0));
      EXPECT_EQ(Recs(*algo), c.recs);
   }
}

// The reason of an admission move is the resource whose needed minimums
// overflow most (CPU on a tie, the first resource weighed); its rating comes
// from that ratio unless the reservations users set exceed the capacity.
// Host 1 has 10000 MHz; VM 20 reserves 1000 MHz and goes first, to host 2.
TEST(MandatoryMovesTest, HostAdmissionReasonAndRatingFollowTheFullestResource)
{
   struct Case {
      const char* name;
      int cpuMinUsed;    // MHz needed on host 1
      int memTimes;      // memory needed, in host 1's memory capacities
      int userSetCpuMin; // CPU reservations set by users, -1 for as built
      RecSummary first;  // the first recommendation
   };
   const Case cases[] = {
      // Ratio 2 rates 4 (the cost-benefit filter leaves 4).
      {"CPU fuller", 20000, 1, -1, {reservationCpu, 4, {{20, 1, 2}}}},
      {"memory fuller", 10000, 2, -1, {reservationMem, 4, {{20, 1, 2}}}},
      {"equally full", 20000, 2, -1, {reservationCpu, 4, {{20, 1, 2}}}},
      // Reservations of exactly the capacity do not exceed it: ratio 1.05
      // rates 1 (recorded 2), not 5.
      {"reservations at capacity", 10500, 1, 10000, {reservationCpu, 2, {{20, 1, 2}}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(1000), Mem()).Demand(20, 1000, 1024);
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
      QorTest::MandatoryCluster m(b.Build());
      m.SetOption("MinStarsForMandMoves", "1");
      m.cluster.config->_zabrixRate = 1;
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      QorResourceProvider* host = algo->FindResourceProvider(1);
      host->_minUsed[QOR_RESOURCE_CPU] = c.cpuMinUsed;
      host->_minUsed[QOR_RESOURCE_MEM] = c.memTimes * host->_capacity[QOR_RESOURCE_MEM];
      if (c.userSetCpuMin >= 0) {
         ASSERT_EQ(host->_capacity[QOR_RESOURCE_CPU], c.userSetCpuMin);
         host->_userSetMin[QOR_RESOURCE_CPU] = c.userSetCpuMin;
      }

      algo->GetHostAdmissionMoves(host, Hosts({1, 2, 3}), false, 0);
      ASSERT_FALSE(algo->_recList.empty());
      EXPECT_EQ(QorTest::Summarize(*algo->_recList.front()), c.first);
   }
}

TEST(MandatoryMovesTest, AdmissionFailureIsLoggedAndTheRunFails)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(21, 1000, 1024);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorTest::LogCapture log;

   EXPECT_FALSE(algo->GetMandatoryMoves(false, false, {}));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(log.Count("GetMandatoryMoves: host admission violated: host-1"), 1u);
   EXPECT_TRUE(algo->_recursionEnabled);
}

TEST(MandatoryMovesTest, AdmissionBrokenBySpareVmsIsFixedByMovingTheSpareFirst)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(21, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(21)->_vmState = QOR_VM_SPARE;
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_TRUE(algo->FindRebalVm(21)->IsSpare());
   algo->_mayPowerOnHost = false;

   EXPECT_TRUE(algo->FixHostAdmissionViosSpares());
   EXPECT_FALSE(algo->_mayPowerOnHost);
   EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), 1u);
   EXPECT_NE(algo->FindRebalVm(21)->GetHostId(), 1u);
   EXPECT_FALSE(algo->FindResourceProvider(1)->AdmissionViolated());
}

// A spare may have to make room first. Hosts of 10000 MHz; host 1 holds VM
// 20 (6000 MHz reserved, which may run there only) and the spare VM 21
// (6000), which may run on hosts 1 and 2 only; VM 22 (6000) fills host 2,
// and host 3 holds VM 23 (1000). VM 22 goes to host 3 first, then the spare
// to host 2, in one recommendation (the default recursion depth of one
// level allows the first move).
TEST(MandatoryMovesTest, SpareThatNeedsRoomMovesAnotherVmFirst)
{
   QorTest::ClusterBuilder b = ThreeSmallHosts();
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(21, 1000, 1024);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 1000, 1024);
   b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(21)->_vmState = QOR_VM_SPARE;
   m.cluster.Vm(20)->_compatSet = Hosts({1});
   m.cluster.Vm(21)->_compatSet = Hosts({1, 2});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_TRUE(algo->FindRebalVm(21)->IsSpare());

   EXPECT_TRUE(algo->FixHostAdmissionViosSpares());
   EXPECT_EQ(Recs(*algo), (RecList{{reservationCpu, 5, {{22, 2, 3}, {21, 1, 2}}}}));
   EXPECT_TRUE(algo->_faults.IsEmpty());
   EXPECT_FALSE(algo->FindResourceProvider(1)->AdmissionViolated());
}

// ------------------------------------------------------------- spare-VMs-only runs

TEST(MandatoryMovesTest, SparesOnlyRunEndsAtTheFirstFailingStep)
{
   for (const bool sparesOnly : {false, true}) {
      SCOPED_TRACE(sparesOnly ? "spares only" : "full run");
      QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
      // The VM-host rule step fails (no allowed host for VM 22) ...
      m.cluster.Vm(22)->_compatSet = Hosts({4});
      m.cluster.Vm(22)->_compatSetNoHardRules = Hosts({1, 2, 3, 4});
      // ... before the anti-affinity step would separate VMs 20 and 21.
      m.cluster.Vm(20)->AddIncompatibleVm(21);
      m.cluster.Vm(21)->AddIncompatibleVm(20);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_FALSE(algo->GetMandatoryMoves(sparesOnly, false, {}));
      EXPECT_EQ(algo->_recList.size(), sparesOnly ? 0u : 1u);
      EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{Fault(vmHostHardAffinity, 22, 2, "NoCompatibleHardAffinityHost")}));
      EXPECT_TRUE(algo->_recursionEnabled);
   }
}

// ------------------------------------------------------------- host limits

TEST(MandatoryMovesTest, VmCountFixMovesTheSmallestVmsToLessLoadedHosts)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 6000, 8192);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 3000, 4096);
   b.Vm(22, 10, 1, Cpu(), Mem()).Demand(22, 1000, 1024);
   b.Vm(23, 10, 1, Cpu(), Mem()).Demand(23, 500, 512);
   b.Vm(24, 10, 2, Cpu(), Mem()).Demand(24, 500, 512);
   b.Vm(25, 10, 3, Cpu(), Mem()).Demand(25, 500, 512);
   QorTest::MandatoryCluster m(b.Build());
   // Two VMs per host on average: host 1 may hold two.
   m.SetOption("TryBalanceVmsPerHost", "1");
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_EQ(static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->_wyxConstraintsMgr._maxVmsLBLimit, 2);

   EXPECT_TRUE(algo->FixConstraintVios(Hosts({1, 2, 3}), maxVmsConstraint));
   // The two smallest leave, each for the least loaded host of the moment.
   EXPECT_EQ(Recs(*algo), (RecList{{maxVmsConstraint, 5, {{23, 1, 2}}}, {maxVmsConstraint, 5, {{22, 1, 3}}}}));
   EXPECT_FALSE(static_cast<QorRebalHost*>(algo->FindResourceProvider(1))
                   ->_wyxConstraintsMgr.ConstraintViolated(maxVmsConstraint));
}

// The VM-count fix tries the less loaded hosts in turn: a host the VM may
// not run on sends it to the next one. Host 1 holds VMs 20 to 23 (limit 2),
// hosts 2 and 3 one VM each (500 MHz), host 2 being the less loaded by id.
TEST(MandatoryMovesTest, VmCountFixTriesTheNextHostAndFailsWhenNoneTakesAVm)
{
   struct Case {
      const char* name;
      QorHostSet vm23Hosts;
      bool allStay; // every VM of host 1 may run there only
      bool fixed;
      RecList recs;
   };
   const Case cases[] = {
      // VM 23 may not run on host 2: it goes to host 3, and VM 22 to host 2.
      {"next host", Hosts({1, 3}), false, true,
       {{maxVmsConstraint, 5, {{23, 1, 3}}}, {maxVmsConstraint, 5, {{22, 1, 2}}}}},
      // No VM can leave: host 1 stays over its limit.
      {"no host", Hosts({1}), true, false, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 6000, 8192);
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 3000, 4096);
      b.Vm(22, 10, 1, Cpu(), Mem()).Demand(22, 1000, 1024);
      b.Vm(23, 10, 1, Cpu(), Mem()).Demand(23, 500, 512);
      b.Vm(24, 10, 2, Cpu(), Mem()).Demand(24, 500, 512);
      b.Vm(25, 10, 3, Cpu(), Mem()).Demand(25, 500, 512);
      QorTest::MandatoryCluster m(b.Build());
      m.SetOption("TryBalanceVmsPerHost", "1");
      m.cluster.Vm(23)->_compatSet = c.vm23Hosts;
      if (c.allStay) {
         for (const QorId id : {20, 21, 22, 23}) {
            m.cluster.Vm(id)->_compatSet = Hosts({1});
         }
      }
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_EQ(algo->FixConstraintVios(Hosts({1, 2, 3}), maxVmsConstraint), c.fixed);
      EXPECT_EQ(Recs(*algo), c.recs);
   }
}

// The VM-count fix sends VMs only to hosts less loaded than the violating
// one, ties going by id. Every VM here is entitled to nothing, so every
// host is as loaded as every other and each move leaves both hosts as they
// were: the order is 1, 2, 3. Host 2 holds VMs 20 to 24 (limit 2), host 3
// VM 25. Two VMs go to host 1, which is then at the limit; host 3, after
// host 2 in the order, is no destination, and host 2 stays over its limit
// (sending the next VM to host 3 would fix it).
TEST(MandatoryMovesTest, VmCountFixSkipsHostsOrderedAfterTheViolatingOne)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 20; id <= 24; ++id) {
      b.Vm(id, 10, 2, Cpu(), Mem()).Demand(id, 500, 512);
   }
   b.Vm(25, 10, 3, Cpu(), Mem()).Demand(25, 500, 512);
   QorTest::MandatoryCluster m(b.Build());
   m.SetOption("TryBalanceVmsPerHost", "1");
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   for (QorId id = 20; id <= 25; ++id) {
      for (const auto kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_PREDICTED,
                              QorEntitled::MEM_PREDICTED}) {
         algo->FindRebalVm(id)->_entitlements.GetEntitlement(kind)._entitled = 0;
      }
   }
   for (const QorId id : {1, 2, 3}) {
      QorResourceProvider* host = algo->FindResourceProvider(id);
      host->_entitledSum[QOR_RESOURCE_CPU] = 0;
      host->_entitledSum[QOR_RESOURCE_MEM] = 0;
   }
   ASSERT_EQ(static_cast<QorRebalHost*>(algo->FindResourceProvider(2))->_wyxConstraintsMgr._maxVmsLBLimit, 2);

   EXPECT_FALSE(algo->FixConstraintVios(Hosts({1, 2, 3}), maxVmsConstraint));
   const RecList recs = Recs(*algo);
   ASSERT_EQ(recs.size(), 2u);
   for (const RecSummary& rec : recs) {
      ASSERT_EQ(rec.migrations.size(), 1u);
      EXPECT_EQ(rec.migrations.front().src, 2u);
      EXPECT_EQ(rec.migrations.front().dst, 1u);
   }
   EXPECT_EQ(static_cast<QorRebalHost*>(algo->FindResourceProvider(2))->_wyxConstraintsMgr._numVms, 3);
}

// A host already at the VM-count limit takes no VM, however lightly loaded:
// six VMs on three hosts allow two per host. Host 1 holds VMs 20, 21 and 22
// (9500 MHz), host 2 VMs 23 and 24 (200 MHz, at the limit), host 3 VM 25
// (4000 MHz). The smallest VM of host 1 (22) goes to host 3.
TEST(MandatoryMovesTest, VmCountFixPassesOverAHostAtTheLimit)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 6000, 6144);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 3000, 3072);
   b.Vm(22, 10, 1, Cpu(), Mem()).Demand(22, 500, 512);
   b.Vm(23, 10, 2, Cpu(), Mem()).Demand(23, 100, 128);
   b.Vm(24, 10, 2, Cpu(), Mem()).Demand(24, 100, 128);
   b.Vm(25, 10, 3, Cpu(), Mem()).Demand(25, 4000, 4096);
   QorTest::MandatoryCluster m(b.Build());
   m.SetOption("TryBalanceVmsPerHost", "1");
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_EQ(static_cast<QorRebalHost*>(algo->FindResourceProvider(2))->_wyxConstraintsMgr._maxVmsLBLimit, 2);

   EXPECT_TRUE(algo->FixConstraintVios(Hosts({1, 2, 3}), maxVmsConstraint));
   EXPECT_EQ(Recs(*algo), (RecList{{maxVmsConstraint, 5, {{22, 1, 3}}}}));
}

TEST(MandatoryMovesTest, FaultToleranceFixMovesFtVmsOffAHostOverItsLimit)
{
   QorTest::ClusterBuilder b = ThreeHostBuilder();
   // VM 24 on host 1 is the smallest and not fault-tolerant.
   b.Vm(24, 10, 1, Cpu(), Mem()).Demand(24, 500, 512);
   QorTest::MandatoryCluster m(b.Build());
   // One fault-tolerant VM per host: host 1 holds two (20 and 21), host 2
   // one (22), host 3 none.
   m.SetOption("MaxFtVmsPerHost", "1");
   for (const QorId id : {20, 21, 22}) {
      m.cluster.Vm(id)->_ftInfo = MakeRef<QorVmFtInfo>();
   }
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->FixConstraintVios(Hosts({1, 2, 3}), ftConstraints));
   // Smallest first: VM 24 is passed over, VM 21 leaves, as a mandatory
   // move, for host 3, the only host with room for another fault-tolerant
   // VM; host 1 is then within its limit and VM 20 stays.
   EXPECT_EQ(Recs(*algo), (RecList{{ftConstraints, 5, {{21, 1, 3}}}}));
   EXPECT_TRUE(algo->_faults.IsEmpty());
   EXPECT_FALSE(static_cast<QorRebalHost*>(algo->FindResourceProvider(1))
                   ->_wyxConstraintsMgr.ConstraintViolated(ftConstraints));
}

TEST(MandatoryMovesTest, MoveIsAlwaysGoodOnlyWhenTheDestinationStaysBelowTheSource)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   // Host 1 carries VMs 20 and 21 (7000 MHz), host 2 VM 22 (4000), host 3
   // VM 23 (1000): host 3 ends no busier than host 1 was, but host 2
   // would start out above what host 1 keeps.
   EXPECT_TRUE(algo->IsMoveAlwaysGood(algo->FindResourceProvider(1), algo->FindResourceProvider(3),
                                      algo->FindRebalVm(21)));
   EXPECT_TRUE(algo->IsMoveAlwaysGood(algo->FindResourceProvider(1), algo->FindResourceProvider(3),
                                      algo->FindRebalVm(20)));
   EXPECT_FALSE(algo->IsMoveAlwaysGood(algo->FindResourceProvider(1), algo->FindResourceProvider(2),
                                       algo->FindRebalVm(20)));
   EXPECT_FALSE(algo->IsMoveAlwaysGood(algo->FindResourceProvider(3), algo->FindResourceProvider(1),
                                       algo->FindRebalVm(23)));
}

// ------------------------------------------------------------- network reservations

// Hosts 1 and 2 each have one 100 Mbps pNIC; VMs 20 and 21 on host 1 each
// reserve 80 Mbps on it, so the second booked breaks its reservation. Host 3
// has no network record and takes no reserving VM.
QorTest::MandatoryCluster NetworkCluster()
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   for (const QorId hostId : {1, 2}) {
      m.cluster.Host(hostId)->_netHost =
         MakeRef<QorNetHost>("host-" + std::to_string(hostId), QorNetHost::PnicCapacityMap{{"nic0", 100}},
                             QorNetHost::VnicToPnicMap{});
   }
   for (const QorId vmId : {20, 21}) {
      Ref<QorNetVm> netVm = MakeRef<QorNetVm>("vm-" + std::to_string(vmId));
      netVm->AddVnic(0, 80, DVS, {"nic0"}, "dvs-1", "net-a");
      m.cluster.Vm(vmId)->_netVm = netVm;
   }
   return m;
}

TEST(MandatoryMovesTest, VmBreakingItsNetworkReservationIsMovedAndTheModelIsNotWritten)
{
   QorTest::MandatoryCluster m = NetworkCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   const auto& limits = static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->_wyxConstraintsMgr;
   ASSERT_TRUE(limits._netHost->_reservationViolated);
   EXPECT_FALSE(limits.VmNetReservationViolated(20));
   EXPECT_TRUE(limits.VmNetReservationViolated(21));

   EXPECT_TRUE(algo->FixNetworkReservationVios(Hosts({1, 2, 3})));
   EXPECT_EQ(Recs(*algo), (RecList{{networkBandwidthReservation, 5, {{21, 1, 2}}}}));
   const auto& after = static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->_wyxConstraintsMgr;
   EXPECT_FALSE(after._netHost->_reservationViolated);
   // The engine books copies: the VMs' own records keep what they held.
   EXPECT_FALSE(m.cluster.Vm(20)->_netVm->_reservationViolated);
   EXPECT_FALSE(m.cluster.Vm(21)->_netVm->_reservationViolated);
}

TEST(MandatoryMovesTest, NetworkBookingsInADroppedCloneLeaveTheMakerUnchanged)
{
   QorTest::MandatoryCluster m = NetworkCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   {
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      clone->ApplyMoveVm(clone->FindRebalVm(21), clone->FindResourceProvider(1), clone->FindResourceProvider(2));
      const auto& cloneLimits = static_cast<QorRebalHost*>(clone->FindResourceProvider(1))->_wyxConstraintsMgr;
      EXPECT_FALSE(cloneLimits._netHost->_reservationViolated);
      EXPECT_FALSE(cloneLimits.VmNetReservationViolated(21));
   }
   const auto& limits = static_cast<QorRebalHost*>(algo->FindResourceProvider(1))->_wyxConstraintsMgr;
   EXPECT_TRUE(limits._netHost->_reservationViolated);
   EXPECT_TRUE(limits.VmNetReservationViolated(21));
   EXPECT_EQ(limits._netHost->_pnicUsedCapacityMap.at("nic0"), 160);
   EXPECT_FALSE(m.cluster.Vm(21)->_netVm->_reservationViolated);
}

TEST(MandatoryMovesTest, NetworkFixThatFindsNoHostIsLoggedAndFails)
{
   QorTest::MandatoryCluster m = NetworkCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorTest::LogCapture log;

   // Host 3 has no network record: it cannot take a reserving VM.
   EXPECT_FALSE(algo->FixNetworkReservationVios(Hosts({1, 3})));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(log.Count("Could not find valid move to fixup network reservation for vm-21"), 1u);
}

// ------------------------------------------------------------- orderings and freezing

TEST(MandatoryMovesTest, ConsumerOrderingsPutSparesAutomaticAndLargestFirst)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   m.cluster.Vm(20)->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   algo->FindRebalVm(23)->_state = QOR_VM_SPARE;

   QorConsumersByStateAuto byState;
   QorConsumersLarger bySize{QorResourceConsumerInfoLarger(*algo)};
   for (const QorId id : {20, 21, 22, 23}) {
      byState.insert(Ref<QorResourceConsumerInfo>(algo->FindRebalVm(id)));
      bySize.insert(Ref<QorResourceConsumerInfo>(algo->FindRebalVm(id)));
   }
   std::vector<QorId> stateOrder;
   for (const auto& c : byState) {
      stateOrder.push_back(c->GetId());
   }
   std::vector<QorId> sizeOrder;
   for (const auto& c : bySize) {
      sizeOrder.push_back(c->GetId());
   }
   EXPECT_EQ(stateOrder, (std::vector<QorId>{23, 21, 22, 20}));
   EXPECT_EQ(sizeOrder, (std::vector<QorId>{20, 22, 21, 23}));
}

TEST(MandatoryMovesTest, FreezeAllRealVmsLeavesSpareVmsFree)
{
   QorTest::MandatoryCluster m(ThreeHostBuilder().Build());
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   algo->FindRebalVm(23)->_state = QOR_VM_SPARE;

   algo->FreezeAllRealVms(true);
   EXPECT_TRUE(algo->FindRebalVm(20)->IsFrozen());
   EXPECT_TRUE(algo->FindRebalVm(22)->IsFrozen());
   EXPECT_FALSE(algo->FindRebalVm(23)->IsFrozen());
   algo->FreezeAllRealVms(false);
   EXPECT_FALSE(algo->FindRebalVm(20)->IsFrozen());
}

} // namespace
