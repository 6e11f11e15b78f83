// Consumers: the working VM's answers and set-up, affinity groups and sets,
// and the affinity tests between a consumer and a host.

#include "engineChecks.h"
#include "engineTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorStorageStats.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// Three hosts and five powered-on VMs with demand: 1 and 2 on host 1, 3 on
// host 2, 4 and 5 on host 3, all under the root pool.
QorTest::Cluster FiveVms()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   const QorId hosts[] = {1, 1, 2, 3, 3};
   for (QorId id = 1; id <= 5; ++id) {
      b.Vm(id, 10, hosts[id - 1], Cpu(), Mem()).Demand(id, 1000.0f * id, 512.0f * id);
   }
   QorTest::Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   return cluster;
}

class ConsumerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _e.MeasureAllHosts();
      _algo = _e.Algorithm(false);
   }

   QorRebalVm* Vm(QorId id) const { return _algo->FindRebalVm(id); }
   QorResourceProvider* Host(QorId id) const { return _algo->FindResourceProvider(id); }
   QorVm& Model(QorId id) const { return *_e.cluster.Vm(id); }

   QorTest::EngineCluster _e{FiveVms()};
   Brakvel::Ref<QorRebalanceAlgorithm> _algo;
};

TEST_F(ConsumerTest, HostOfAVm)
{
   QorRebalVm* vm = Vm(1);
   EXPECT_EQ(vm->GetHostId(), 1u);
   EXPECT_EQ(vm->GetSrcHostId(), 1u);
   vm->SetMigrating(3);
   EXPECT_TRUE(vm->IsMigrating());
   EXPECT_EQ(vm->GetHostId(), 3u);
   EXPECT_EQ(vm->GetSrcHostId(), 1u);
   vm->SetMigrating(QOR_INVALID_ID);
   EXPECT_FALSE(vm->IsMigrating());
   EXPECT_EQ(vm->GetHostId(), 1u);

   // A powering-on VM: its recommended host, else its destination.
   QorRebalVm* on = Vm(2);
   on->_state = QOR_VM_POWERING_ON;
   Model(2)._runningOn = QOR_INVALID_ID;
   Model(2)._destHostId = 2;
   EXPECT_EQ(on->GetHostId(), 2u);
   EXPECT_FALSE(on->ToBePoweredOn());
   on->SetRecommendedHost(3);
   EXPECT_EQ(on->GetHostId(), 3u);
   EXPECT_FALSE(on->ToBePoweredOn());
   on->SetRecommendedHost(QOR_INVALID_ID);
   Model(2)._destHostId = QOR_INVALID_ID;
   EXPECT_EQ(on->GetHostId(), QOR_INVALID_ID);
   EXPECT_TRUE(on->ToBePoweredOn());
}

TEST_F(ConsumerTest, PinnedVmMayStayOnlyWhereItIs)
{
   Model(3)._automationLevel = QOR_DISABLED;
   QorRebalVm* vm = Vm(3);
   EXPECT_TRUE(vm->IsPinned());
   EXPECT_TRUE(vm->IsFrozen());
   EXPECT_FALSE(vm->ConsumerAutoMig());

   SingleFault fault;
   EXPECT_TRUE(vm->AffinityPermitsHost(Host(2), *_algo, fault));
   EXPECT_TRUE(fault._fault.IsNull());
   for (QorId other : {1, 3}) {
      SingleFault refused;
      EXPECT_FALSE(vm->AffinityPermitsHost(Host(other), *_algo, refused));
      ASSERT_FALSE(refused._fault.IsNull());
      EXPECT_NE(dynamic_cast<Kox::Fault::WyxDisabledOnVm*>(refused._fault.GetPtr()), nullptr);
   }
}

TEST_F(ConsumerTest, IncompatibleHostAndAntiAffinityRefuse)
{
   QorHostSet compatible;
   compatible.AddHostId(1);
   compatible.AddHostId(2);
   Model(3)._compatSet = compatible;
   SingleFault fault;
   EXPECT_FALSE(Vm(3)->AffinityPermitsHost(Host(3), *_algo, fault));
   EXPECT_NE(dynamic_cast<Kox::Fault::WyxZabrixIncompatibleFault*>(fault._fault.GetPtr()), nullptr);

   // VM 3 may not meet VM 2, which runs on host 1.
   Model(3).AddIncompatibleVm(2);
   SingleFault rule;
   EXPECT_FALSE(Vm(3)->AffinityPermitsHost(Host(1), *_algo, rule));
   ASSERT_NE(dynamic_cast<Kox::Fault::RuleViolation*>(rule._fault.GetPtr()), nullptr);
   const RuleInfoArgument* arg = dynamic_cast<const RuleInfoArgument*>(rule._arg.GetPtr());
   ASSERT_NE(arg, nullptr);
   EXPECT_EQ(arg->_ruleType, QOR_ANTI_AFFINITY);
   EXPECT_EQ(arg->_vmId, 3u);
   EXPECT_EQ(arg->_antiAffinVmId, 2u);
   SingleFault none;
   EXPECT_TRUE(Vm(3)->AffinityPermitsHost(Host(2), *_algo, none));
}

TEST_F(ConsumerTest, GroupNamesTheMemberThatBreaksTheRule)
{
   // Group {4, 5}: VM 5 may not meet VM 1.
   Model(5).AddIncompatibleVm(1);
   Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
   group->AddVm(Vm(5));
   group->AddVm(Vm(4));
   SingleFault fault;
   EXPECT_FALSE(group->AffinityPermitsHost(Host(1), *_algo, fault));
   const RuleInfoArgument* arg = dynamic_cast<const RuleInfoArgument*>(fault._arg.GetPtr());
   ASSERT_NE(arg, nullptr);
   EXPECT_EQ(arg->_vmId, 5u);
   EXPECT_EQ(arg->_antiAffinVmId, 1u);
}

TEST_F(ConsumerTest, CompatibleHostsFollowTheRuleStrength)
{
   QorVm& model = Model(1);
   QorHostSet all;
   for (QorId h : {1, 2, 3}) {
      all.AddHostId(h);
   }
   model._compatSet = all;
   QorHostSet preferred;
   preferred.AddHostId(2);
   model._preferredSet = preferred;
   QorRebalVm* vm = Vm(1);
   EXPECT_EQ(std::set<QorId>(vm->GetCompatibleHosts().begin(), vm->GetCompatibleHosts().end()), (std::set<QorId>{1, 2, 3}));

   vm->_healthyHosts.AddHostId(3);
   vm->SetQuarantineRulesAsHard(QOR_INVALID_ID);
   EXPECT_EQ(std::set<QorId>(vm->GetCompatibleHosts().begin(), vm->GetCompatibleHosts().end()), (std::set<QorId>{3}));
   vm->SetQuarantineRulesAsHard(1);
   EXPECT_EQ(std::set<QorId>(vm->GetCompatibleHosts().begin(), vm->GetCompatibleHosts().end()), (std::set<QorId>{1, 3}));

   // Soft rules made hard win over quarantine rules; without an extra host
   // the preferred hosts are the compatible ones.
   vm->SetSoftRulesAsHard(QOR_INVALID_ID);
   EXPECT_EQ(std::set<QorId>(vm->GetCompatibleHosts().begin(), vm->GetCompatibleHosts().end()), (std::set<QorId>{2}));
   vm->SetSoftRulesAsHard(1);
   EXPECT_EQ(std::set<QorId>(vm->GetCompatibleHosts().begin(), vm->GetCompatibleHosts().end()), (std::set<QorId>{1, 2}));
   EXPECT_EQ(vm->GetCompatibleHostsNoHardRules(), model._compatSetNoHardRules);
}

// VM 1 (on host 1) may run on hosts 1 to 3 and prefers 2 and 3; its soft or
// quarantine-mode rule (host 1 quarantined) is taken as hard with host 1
// left allowed, as at a migration rate that allows no correction. Then the
// model's hosts change while the working VM works on them: the hosts the
// rule allows follow, keeping host 1 while the VM may still run there.
TEST_F(ConsumerTest, RuleHostsFollowTheModelsHosts)
{
   struct Case {
      const char* name;
      bool quarantine;
      QorHostSet compat, preferred; // the model's, changed
      QorHostSet allowed;           // GetCompatibleHosts afterwards
   };
   const Case cases[] = {
      {"soft rule", false, Hosts({1, 2}), Hosts({2, 3}), Hosts({1, 2})},
      {"soft rule, host 1 no longer compatible", false, Hosts({2, 3}), Hosts({2, 3}), Hosts({2, 3})},
      {"quarantine-mode rule", true, Hosts({1, 2}), Hosts({1, 2, 3}), Hosts({1, 2})},
      {"quarantine-mode rule, host 1 no longer compatible", true, Hosts({2, 3}), Hosts({2, 3}), Hosts({2, 3})},
   };
   QorDomainConfig& config = *_e.cluster.config;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      config._isInfraUpdateHaEnabled = c.quarantine;
      config._allQuarantinedExceptMaint = c.quarantine ? Hosts({1}) : QorHostSet();
      Model(1)._compatSet = Hosts({1, 2, 3});
      Model(1)._preferredSet = c.quarantine ? Hosts({1, 2, 3}) : Hosts({2, 3});
      _algo = _e.Algorithm(false);
      QorRebalVm* vm = Vm(1);
      if (c.quarantine) {
         vm->SetQuarantineRulesAsHard(1);
      } else {
         vm->SetSoftRulesAsHard(1);
      }
      Model(1)._compatSet = c.compat;
      Model(1)._preferredSet = c.preferred;
      vm->ModelHostsChanged(config);
      EXPECT_EQ(vm->GetCompatibleHosts(), c.allowed);
   }
}

TEST_F(ConsumerTest, HealthyHostsOfKasloSteps)
{
   QorHostSet hosts;
   hosts.AddHostId(1);
   hosts.AddHostId(2);
   QorHostSet quarantined;
   quarantined.AddHostId(2);
   QorRebalVm* vm = Vm(1);
   vm->SetRulesAsHardForKaslo(hosts, quarantined, true);
   EXPECT_TRUE(vm->_quarantineRulesAsHard);
   EXPECT_EQ(std::set<QorId>(vm->_healthyHosts.begin(), vm->_healthyHosts.end()), (std::set<QorId>{1}));
   vm->_state = QOR_VM_SPARE;
   vm->SetRulesAsHardForKaslo(hosts, quarantined, true);
   EXPECT_EQ(std::set<QorId>(vm->_healthyHosts.begin(), vm->_healthyHosts.end()), (std::set<QorId>{1, 2}));
   vm->SetRulesAsHardForKaslo(hosts, quarantined, false);
   EXPECT_TRUE(vm->_softRulesAsHard);
   EXPECT_EQ(std::set<QorId>(vm->_updatedCompatHosts.begin(), vm->_updatedCompatHosts.end()), (std::set<QorId>{1, 2}));

   Model(2)._preferredSet = hosts;
   EXPECT_FALSE(Vm(2)->HasQuarantinedPreferredHosts(false));
   EXPECT_TRUE(Vm(2)->HasQuarantinedPreferredHosts(true)); // no healthy hosts at all
}

TEST_F(ConsumerTest, NeededMemoryMinimumOnOwnAndOtherHosts)
{
   QorVm& model = Model(1);
   model._ovhdRsvdMB = 100;
   model._qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 1000;
   QorRebalVm* vm = Vm(1);
   vm->_qorAlloc = model._qorAlloc;
   vm->_allowedOverheadGrowthMB = 10;
   vm->_entitlements._memMin._entitled = 500;
   vm->_entitlements._memMax._entitled = 5000;
   const QorHost* own = _e.cluster.Host(1).GetPtr();
   const QorHost* other = _e.cluster.Host(2).GetPtr();

   // needed = overhead 100 + growth 10 + reservation 1000.
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, own), 500);
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, other), 1110);
   // The working hosts answer as their model hosts.
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, Host(1)), 500);
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, Host(2)), 1110);
   vm->_entitlements._memMax._entitled = 800;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, other), 800);
   vm->_entitlements._memMax._entitled = 300;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, other), 500); // never below the guarantee

   // Powering on without destination: min(guarantee, needed); any other
   // state: the guarantee.
   vm->_state = QOR_VM_POWERING_ON;
   model._destHostId = QOR_INVALID_ID;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, other), 500);
   vm->_state = QOR_VM_HOT_MIGRATING;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, other), 500);

   // CPU: the guarantee, or the reservation of a VM still to be powered on.
   vm->_entitlements._cpuMin._entitled = 700;
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 250;
   vm->_state = QOR_VM_POWERED_ON;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_CPU, other), 700);
   vm->_state = QOR_VM_POWERING_ON;
   EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_CPU, other), 250);
}

TEST_F(ConsumerTest, NeededMemoryMinimumWithOverheadPredictionsAndKeptFigures)
{
   // The overhead on a host is its prediction where there is one (rounded
   // up to MB), the reserved overhead elsewhere; the figures kept of the VM
   // give on every host what the VM itself gives, with or without
   // predictions and in every state.
   constexpr uint64_t kMB = 1024 * 1024;
   struct Case {
      const char* name;
      bool predictions;
      ZynQorVmState state;
      QorId dest;
      int expected[3]; // on hosts 1 (its own), 2 and 3
   };
   // needed = overhead + growth 10 + reservation 1000, at most the maximum
   // 5000 and at least the guarantee 500.
   const Case cases[] = {
      {"reserved overhead everywhere", false, QOR_VM_POWERED_ON, QOR_INVALID_ID, {500, 1110, 1110}},
      {"predicted on host 2 only", true, QOR_VM_POWERED_ON, QOR_INVALID_ID, {500, 1311, 1110}},
      {"powering on to host 2", true, QOR_VM_POWERING_ON, 2, {1110, 500, 1110}},
      {"powering on to no host", true, QOR_VM_POWERING_ON, QOR_INVALID_ID, {500, 500, 500}},
      {"powered off", true, QOR_VM_POWERED_OFF, QOR_INVALID_ID, {500, 500, 500}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorVm& model = Model(1);
      model._ovhdRsvdMB = 100;
      model._qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 1000;
      model._predictedOverheadMap.Clear();
      if (c.predictions) {
         // 301 MB once rounded up; host 3's entry predicts nothing.
         model._predictedOverheadMap.SetOverhead(_e.cluster.Host(2)->_moRef->GetId(), 300 * kMB + 1);
         model._predictedOverheadMap.SetOverhead(_e.cluster.Host(3)->_moRef->GetId(), OMM_MAX_OVERHEAD_BYTES);
      }
      model._destHostId = c.dest;
      QorRebalVm* vm = Vm(1);
      vm->_state = c.state;
      vm->_qorAlloc = model._qorAlloc;
      vm->_allowedOverheadGrowthMB = 10;
      vm->_entitlements._memMin._entitled = 500;
      vm->_entitlements._memMax._entitled = 5000;
      const QorVmMemNeed kept = vm->GetMemNeed();
      for (QorId id = 1; id <= 3; ++id) {
         const QorHost* host = _e.cluster.Host(id).GetPtr();
         EXPECT_EQ(vm->GetNeededMin(QOR_RESOURCE_MEM, host), c.expected[id - 1]) << "host " << id;
         EXPECT_EQ(vm->MemNeededOn(kept, host), c.expected[id - 1]) << "host " << id;
      }
   }
}

TEST_F(ConsumerTest, SetupFromStatistics)
{
   // VM 2: 2000 MHz and 1024 MB active on a 4096 MB VM with no overhead
   // records: non-zero active 1024, total 4096, demand 1024 + 25 % of 3072.
   const QorRebalVm* vm = Vm(2);
   EXPECT_EQ(vm->_activeMhz, 2000);
   EXPECT_EQ(vm->_peakActiveMhz, 0);
   EXPECT_EQ(vm->_runMhz, 2000);
   EXPECT_EQ(vm->_curMB, 4096);
   EXPECT_EQ(vm->_activeMB, 1024);
   EXPECT_EQ(vm->_nzActiveMB, 1024);
   EXPECT_EQ(vm->_demandMB, 1024 + 768);
   for (int h = 0; h < DEMAND_HISTORY_NUM; ++h) {
      EXPECT_EQ(vm->_histActiveMhz[h], 2000) << h;
      EXPECT_EQ(vm->_histDemandMB[h], 1024 + 768) << h;
   }
   EXPECT_EQ(vm->_maxStats[QOR_RESOURCE_CPU], 2000);
   EXPECT_EQ(vm->_minStats[QOR_RESOURCE_CPU], 2000);
   EXPECT_EQ(vm->_maxStats[QOR_RESOURCE_MEM], 1024);
   EXPECT_EQ(vm->_minStats[QOR_RESOURCE_MEM], 1024);
   // No migration record: the option defaults (-1).
   EXPECT_EQ(vm->_migrationTime, -1);
   EXPECT_EQ(vm->_downTime, -1);
   EXPECT_EQ(vm->_qorSnapshot, _algo.GetPtr());
}

TEST_F(ConsumerTest, ActiveCpuNearItsHostsCoresCountsAsTheLargest)
{
   // With CpuActivePctThresh at 80, a VM whose active CPU (VM 2: 2000 MHz)
   // is at least 80 % of its vCPUs at its host's per-core MHz counts as
   // active at its vCPUs x the largest per-core MHz (3000 here); below that
   // share it keeps its own figure.
   QorRebalVm* vm = Vm(2);
   const int vcpus = vm->GetTotalNumVcpus();
   ASSERT_GT(vcpus, 0);
   ASSERT_EQ(_e.module->GetOptions()->SetOption("CpuActivePctThresh", "80"), QOR_OK);
   struct Case {
      int coreMhz; // of host 1, where VM 2 runs
      int active;
   };
   // 2000 of 2000 (100 %), and of 4000 (50 %).
   for (const Case c : {Case{2000 / vcpus, 3000 * vcpus}, Case{4000 / vcpus, 2000}}) {
      SCOPED_TRACE(c.coreMhz);
      _e.cluster.Host(1)->_cpuMhz = c.coreMhz;
      vm->SetupRealVm(_algo.GetPtr(), 3000);
      EXPECT_EQ(vm->_activeMhz, c.active);
   }
   // Host 1 without statistics is none of the working hosts: no per-core
   // MHz is known there, no share to compare, and the VM keeps its own.
   _e.cluster.config->_hostsWithStats.erase(_e.cluster.Host(1));
   QorTest::LogCapture log; // the snapshot's errors about the VMs on host 1
   Brakvel::Ref<QorRebalanceAlgorithm> algo = _e.Algorithm(false);
   ASSERT_EQ(algo->FindResourceProvider(1), nullptr);
   QorRebalVm* lone = algo->FindRebalVm(2);
   ASSERT_NE(lone, nullptr);
   lone->SetupRealVm(algo.GetPtr(), 3000);
   EXPECT_EQ(lone->_activeMhz, 2000);
}

TEST_F(ConsumerTest, AMovingVmComparesWithItsDestinationsCores)
{
   // VM 2 (2000 MHz active) moves from host 1, where 2000 MHz is 100 % of
   // its vCPUs' cores, towards host 2, where it is 50 %. Its host is the
   // destination, so with CpuActivePctThresh at 80 it keeps its 2000 MHz; a
   // destination that is none of the working hosts leaves the source's
   // cores to compare with, and at 100 % it counts at vCPUs x 3000.
   QorRebalVm* vm = Vm(2);
   const int vcpus = vm->GetTotalNumVcpus();
   ASSERT_GT(vcpus, 0);
   ASSERT_EQ(_e.module->GetOptions()->SetOption("CpuActivePctThresh", "80"), QOR_OK);
   _e.cluster.Host(1)->_cpuMhz = 2000 / vcpus;
   _e.cluster.Host(2)->_cpuMhz = 4000 / vcpus;
   vm->_state = QOR_VM_HOT_MIGRATING;
   struct Case {
      QorId dest;
      int active;
   };
   for (const Case c : {Case{2, 2000}, Case{9, 3000 * vcpus}}) {
      SCOPED_TRACE(c.dest);
      Model(2)._destHostId = c.dest;
      vm->SetupRealVm(_algo.GetPtr(), 3000);
      EXPECT_EQ(vm->_activeMhz, c.active);
   }
}

TEST_F(ConsumerTest, AggressiveCpuActiveRaisesTheActiveCpu)
{
   // Two newer one-minute samples (5000, 6000) over VM 2's 2000 MHz: the
   // newest five are 6000, 5000, 2000, 2000, 2000, and the second largest,
   // 5000, is above the five-minute average, so AggressiveCPUActive 1 takes
   // it; at 0 the five-minute average (2000) stays.
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   _e.cluster.stats->PushNewVmStat(2, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 60000000, 5000.0f);
   _e.cluster.stats->PushNewVmStat(2, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 120000000, 6000.0f);
   QorRebalVm* vm = Vm(2);
   for (const auto& c : {std::make_pair("0", 2000), std::make_pair("1", 5000)}) {
      SCOPED_TRACE(c.first);
      ASSERT_EQ(_e.module->GetOptions()->SetOption("AggressiveCPUActive", c.first), QOR_OK);
      vm->SetupRealVm(_algo.GetPtr(), 100000);
      EXPECT_EQ(vm->_activeMhz, c.second);
   }
}

TEST_F(ConsumerTest, StorageBalancingTakesTheChosenPercentiles)
{
   // A snapshot whose first resource is not CPU reads the VM's percentile
   // record: the CPU percentile the option picks (index 0 to 4) as active
   // MHz, and the memory one as non-zero active memory of a 4096 MB VM:
   // demand = mem + trunc(25 % x (4096 - mem)).
   Brakvel::Ref<QorVmCpuMemStats> record = _e.cluster.stats->GetVmCpuMemStats(2);
   for (int i = 0; i < static_cast<int>(NUM_PERCENTILES); ++i) {
      record->cpuactive[i] = 1100.0f + 100.0f * i;
      record->memactive[i] = 100.0f + 100.0f * i;
   }
   _algo->_rscVec = {QOR_RESOURCE_SIO};
   struct Case {
      const char* index;
      int activeMhz;
      int demandMB;
   };
   const Case cases[] = {
      {"0", 1100, 100 + 999},  // 0.25 x 3996 = 999
      {"2", 1300, 300 + 949},  // 0.25 x 3796 = 949
      {"4", 1500, 500 + 899},  // 0.25 x 3596 = 899
   };
   QorRebalVm* vm = Vm(2);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.index);
      ASSERT_EQ(_e.module->GetOptions()->SetOption("CpuDemandPercentileInXwyx", c.index), QOR_OK);
      ASSERT_EQ(_e.module->GetOptions()->SetOption("MemDemandPercentileInXwyx", c.index), QOR_OK);
      vm->SetupRealVm(_algo.GetPtr(), 100000);
      EXPECT_EQ(vm->_activeMhz, c.activeMhz);
      EXPECT_EQ(vm->_demandMB, c.demandMB);
   }
}

TEST_F(ConsumerTest, StableDurationsWalkBackWithinTwiceThePollInterval)
{
   // VM 2 has five steady samples a minute apart. The walk back from the
   // newest goes on while a gap is at most twice the poll interval: with
   // 300 s (and with the largest interval a record can hold) it reaches the
   // oldest, 240 s back; with 0 the first 60 s gap ends it after 60 s.
   struct Case {
      uint32_t pollSec;
      float seconds;
   };
   const Case cases[] = {{300, 240.0f}, {0, 60.0f}, {4294967295u, 240.0f}};
   QorRebalVm* vm = Vm(2);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.pollSec);
      _e.cluster.spi->_pollIntervalSec = c.pollSec;
      vm->SetupRealVm(_algo.GetPtr(), 3000);
      EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_CPU], c.seconds);
      EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_MEM], c.seconds);
   }
   // Without a server there is no poll interval: it counts as 0. Two more
   // one-minute CPU samples 1 s apart: the first gap (1 s) is more than
   // twice 0 and ends the walk after 1 s (with 1 s it would go on to 62 s).
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   _e.cluster.stats->PushNewVmStat(2, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 1000000, 2000.0f);
   _e.cluster.stats->PushNewVmStat(2, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 2000000, 2000.0f);
   _e.cluster.spi->_pollIntervalSec = 300;
   _e.module->SetSpi(nullptr);
   vm->SetupRealVm(_algo.GetPtr(), 3000);
   _e.module->SetSpi(_e.cluster.spi.GetPtr());
   EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_CPU], 1.0f);
}

TEST_F(ConsumerTest, AChangeOfMoreThanATenthCutsTheStablePeriod)
{
   // VM 2's active memory: 1024 MB x 5 a minute apart, then 1300. Walking
   // back, 1300 and 1024 have a mean of 1162 and a deviation of
   // sqrt((1300^2 + 1024^2) / 2 - 1162^2) = 138: a variation of 0.119,
   // above 0.1, so a period of 60 s closes there; the open one runs from
   // then back to the oldest sample, 240 s. Blended with EwmaWeight 50:
   // 240 x 0.5 + 60 x 0.5 = 150 s. The CPU samples stay steady: 240 s.
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   _e.cluster.stats->PushNewVmStat(2, QOR_VM_MEM_ACTIVE, last + 60000000, 1300.0f);
   ASSERT_EQ(_e.module->GetOptions()->SetOption("EwmaWeight", "50"), QOR_OK);
   QorRebalVm* vm = Vm(2);
   vm->SetupRealVm(_algo.GetPtr(), 3000);
   EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_MEM], 150.0f);
   EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_CPU], 240.0f);
}

TEST_F(ConsumerTest, NetworkRatesNeedASampleOfEachSeries)
{
   // The latest transmit, receive, external transmit and external receive
   // rates in Mbps (kbps / 1000, truncated), once every series has a
   // sample; one series without any leaves all four at 0.
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   const int series[] = {QOR_VM_NET_TX_AVG, QOR_VM_NET_RX_AVG, QOR_VM_EXT_NET_TX_AVG, QOR_VM_EXT_NET_RX_AVG};
   const float kbps[] = {5000.0f, 7000.0f, 2000.0f, 3999.0f};
   for (int i = 0; i < 4; ++i) {
      _e.cluster.stats->PushNewVmStat(2, series[i], last, kbps[i]);
      if (i < 3) {
         _e.cluster.stats->PushNewVmStat(3, series[i], last, kbps[i]);
      }
   }
   QorRebalVm* all = Vm(2);
   all->SetupRealVm(_algo.GetPtr(), 3000);
   EXPECT_EQ(all->_netTxMbps, 5u);
   EXPECT_EQ(all->_netRxMbps, 7u);
   EXPECT_EQ(all->_netExtTxMbps, 2u);
   EXPECT_EQ(all->_netExtRxMbps, 3u);
   QorRebalVm* three = Vm(3);
   three->SetupRealVm(_algo.GetPtr(), 3000);
   EXPECT_EQ(three->_netTxMbps, 0u);
   EXPECT_EQ(three->_netRxMbps, 0u);
   EXPECT_EQ(three->_netExtTxMbps, 0u);
   EXPECT_EQ(three->_netExtRxMbps, 0u);
}

TEST(ConsumerStatistics, DamagedFiguresSaturateAndNotANumberCountsNothing)
{
   // A statistic that is not a number gives 0 MHz; one beyond what an int
   // holds, the nearest int.
   struct Case {
      float mhz;
      int runMhz;
   };
   const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-1.0e12f, std::numeric_limits<int>::min()},
      {1.0e12f, std::numeric_limits<int>::max()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.mhz);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(1, 10, 1, Cpu(), Mem()).Demand(1, c.mhz, 512.0f);
      QorTest::EngineCluster e(b.Build());
      e.MeasureAllHosts();
      QorTest::LogCapture log;
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
      ASSERT_NE(algo->FindRebalVm(1), nullptr);
      EXPECT_EQ(algo->FindRebalVm(1)->_runMhz, c.runMhz);
   }
}

TEST(ConsumerStatistics, ActiveMemoryIsNeverBelowZero)
{
   // Active memory of 0 or (in a damaged record) below it counts as 0, and
   // so does active-write memory without samples.
   for (const float activeMB : {0.0f, -100.0f}) {
      SCOPED_TRACE(activeMB);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(1, 10, 1, Cpu(), Mem()).Demand(1, 1000.0f, activeMB);
      QorTest::EngineCluster e(b.Build());
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
      ASSERT_NE(algo->FindRebalVm(1), nullptr);
      EXPECT_EQ(algo->FindRebalVm(1)->_activeMB, 0);
      EXPECT_EQ(algo->FindRebalVm(1)->_activeWriteMB, 0);
   }
}

TEST(ConsumerStatistics, TheSoftRulesHistoryIsTheAverageOfItsWindow)
{
   // One-minute active CPU 2000 x 5, then 1000 and 3000 a minute apart:
   // the soft-rules history (300 s: the newest five, 3000, 1000, 2000, 2000,
   // 2000) is their average, 2000, with no deviation added (one deviation,
   // sqrt(2000000 / 5) = 632.5, would give 2632).
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(1, 10, 1, Cpu(), Mem()).Demand(1, 2000.0f, 1024.0f);
   QorTest::EngineCluster e(b.Build());
   e.MeasureAllHosts();
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   e.cluster.stats->PushNewVmStat(1, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 60000000, 1000.0f);
   e.cluster.stats->PushNewVmStat(1, QOR_VM_CPU_ACT_AVG_ONE_MIN, last + 120000000, 3000.0f);
   ASSERT_EQ(e.module->GetOptions()->SetOption("VmDemandHistorySecsSoftRules", "300"), QOR_OK);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
   ASSERT_NE(algo->FindRebalVm(1), nullptr);
   EXPECT_EQ(algo->FindRebalVm(1)->_histActiveMhz[DEMAND_HISTORY_SR], 2000);
}

TEST(ConsumerPredictions, TheLargestPredictionUpToTheLookaheadAsDemand)
{
   // VM 2 of FiveVms (4096 MB granted, no swap, balloon or shared memory:
   // total 4096) on host 1 at 2000 MHz per core. Predictions count over
   // [now, now + 3600 s] (the default lookahead) and the first sample at or
   // after its end; the memory one between 0 and the total (exclusive)
   // becomes demand(p, 4096) = p + swapped overhead + trunc(idle% x (4096 -
   // p)); the CPU one is a percent of the per-core MHz.
   constexpr QorTime kNow = QorTest::ClusterBuilder::kLastSampleTime;
   constexpr QorTime kEnd = kNow + 3600ull * 1000000;
   struct Sample {
      QorTime time;
      float value;
   };
   struct Case {
      const char* name;
      std::vector<Sample> mem;
      std::vector<Sample> cpu;
      const char* idlePercent;
      int swappedMB;
      int memMB;
      int cpuMhz;
      bool has;
   };
   const Case cases[] = {
      // 2000 + trunc(0.25 x 2096); 50 % of 2000. The samples 1 ms after the
      // end are beyond the one that closes the range.
      {"window", {{kNow, 1000}, {kEnd, 2000}, {kEnd + 1000, 4000}}, {{kNow, 20}, {kEnd, 50}, {kEnd + 1000, 90}},
       "25", 0, 2000 + 524, 1000, true},
      // 1 + trunc(0.25 x 4095) = 1 + 1023.
      {"one MB", {{kNow, 1}}, {}, "25", 0, 1024, 0, true},
      // Without an idle share 1 MB stays 1 MB, a prediction still.
      {"one MB, no idle share", {{kNow, 1}}, {}, "0", 0, 1, 0, true},
      // 0.05 % of 2000 MHz: 1.0000000149 MHz (0.05 in single precision).
      {"one MHz", {}, {{kNow, 0.05f}}, "25", 0, 0, 1, true},
      {"zero", {{kNow, 0}}, {{kNow, 0}}, "25", 0, 0, 0, false},
      // The whole total is not below it: kept as it is, without the 16 MB
      // of swapped overhead that demand() would add.
      {"the total", {{kNow, 4096}}, {}, "25", 16, 4096, 0, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::EngineCluster e{FiveVms()};
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
      QorRebalVm* vm = algo->FindRebalVm(2);
      ASSERT_NE(vm, nullptr);
      ASSERT_EQ(e.module->GetOptions()->SetOption("PercentIdleMBInMemDemand", c.idlePercent), QOR_OK);
      e.cluster.Host(1)->_cpuMhz = 2000;
      e.cluster.Vm(2)->_fyxSwappedOverhead = c.swappedMB;
      e.cluster.spi->_dumpTimeStamp = kNow;
      for (const Sample& s : c.mem) {
         e.cluster.stats->PushNewVmStat(2, QOR_VM_MEM_PREDICTED, s.time, s.value);
      }
      for (const Sample& s : c.cpu) {
         e.cluster.stats->PushNewVmStat(2, QOR_VM_CPU_PREDICTED, s.time, s.value);
      }
      vm->_proactiveWyxEnabled = true;
      algo->_isPredictedEntEnabled = true;
      vm->SetupRealVm(algo.GetPtr(), 100000);
      EXPECT_EQ(vm->_predictedMemMB, c.memMB);
      EXPECT_EQ(vm->_predictedCpuMhz, c.cpuMhz);
      EXPECT_EQ(vm->_hasPredictedStats, c.has);
   }
}

TEST_F(ConsumerTest, FakedSetup)
{
   QorRebalVm* vm = Vm(1);
   Model(1)._fyxSwappedOverhead = 16;
   vm->SetupFakedVm(*_algo, 1500, 800);
   EXPECT_EQ(vm->_activeMhz, 1500);
   EXPECT_EQ(vm->_peakActiveMhz, 1500);
   EXPECT_EQ(vm->_maxStats[QOR_RESOURCE_CPU], 1500);
   EXPECT_EQ(vm->_minStats[QOR_RESOURCE_CPU], 1500);
   EXPECT_EQ(vm->_curMB, 4096);
   EXPECT_EQ(vm->_activeMB, 800);
   EXPECT_EQ(vm->_activeWriteMB, 800);
   EXPECT_EQ(vm->_nzActiveMB, 800);
   EXPECT_EQ(vm->_demandMB, 816);
   for (int h = 0; h < DEMAND_HISTORY_NUM; ++h) {
      EXPECT_EQ(vm->_histActiveMhz[h], 1500);
      EXPECT_EQ(vm->_histDemandMB[h], 816);
   }
   EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_CPU], 0.0f);
   EXPECT_EQ(vm->_minDuration[QOR_RESOURCE_MEM], 0.0f);
}

TEST_F(ConsumerTest, AVmWithoutStatisticsHasRunNothing)
{
   // A VM powering on when the algorithm is made has no statistics: it is
   // set up with the fake activity, and has run no CPU, been held back by
   // no limit (the what-if diagnosis prints both figures), has no shared,
   // zero or ballooned memory (its memory sums and its taxed memory
   // entitlement read those) and no network traffic (its placement vector
   // reads that), and its migration and down times are unknown (-1).
   Model(2).SetVmState(QOR_VM_POWERING_ON);
   Model(2)._runningOn = QOR_INVALID_ID;
   Model(2)._destHostId = 2;
   const Brakvel::Ref<QorRebalanceAlgorithm> algo = _e.Algorithm(false);
   const QorRebalVm* vm = algo->FindRebalVm(2);
   ASSERT_NE(vm, nullptr);
   EXPECT_EQ(vm->GetConsumedResource(QOR_RESOURCE_CPU), 0);
   EXPECT_EQ(vm->_maxLimitedMhz, 0);
   EXPECT_EQ(vm->_sharedMB, 0);
   EXPECT_EQ(vm->GetZeroSharedMB(), 0);
   EXPECT_EQ(vm->_balloonMB, 0);
   EXPECT_EQ(vm->GetNetTxMbps(), 0u);
   EXPECT_EQ(vm->GetNetRxMbps(), 0u);
   EXPECT_EQ(vm->GetNetExtTxMbps(), 0u);
   EXPECT_EQ(vm->GetNetExtRxMbps(), 0u);
   EXPECT_EQ(vm->GetMigrationTime(), -1);
   EXPECT_EQ(vm->GetDownTime(), -1);
}

TEST_F(ConsumerTest, MigrationTimesFromTheModelRecord)
{
   QorRebalVm* vm = Vm(1);
   ZabrixTimes& times = Model(1)._zabrixTm;
   times._avgMigTime = 20.7;
   times._avgDownTime = 300.0;
   times._downTimePerMB = 0.5;
   vm->_activeWriteMB = 1000;
   vm->PopulateZabrixTimes(*_e.module->GetOptions());
   EXPECT_EQ(vm->_migrationTime, 20);
   EXPECT_EQ(vm->_downTime, 800); // min(20 * 1000, 1000 * 0.5 + 300)
   times._downTimePerMB = 100.0;
   vm->PopulateZabrixTimes(*_e.module->GetOptions());
   EXPECT_EQ(vm->_downTime, 20000);

   ASSERT_EQ(_e.module->GetOptions()->SetOption("DefaultMigrationTime", "45"), QOR_OK);
   ASSERT_EQ(_e.module->GetOptions()->SetOption("DefaultDownTime", "900"), QOR_OK);
   // A record of 0 s or more is the VM's own: 0 and 0.5 s give 0 s, and a
   // down time of min(0 x 1000, ...) = 0; below 0 the defaults count.
   for (const double seconds : {0.0, 0.5}) {
      SCOPED_TRACE(seconds);
      times._avgMigTime = seconds;
      vm->PopulateZabrixTimes(*_e.module->GetOptions());
      EXPECT_EQ(vm->_migrationTime, 0);
      EXPECT_EQ(vm->_downTime, 0);
   }
   times._avgMigTime = -1.0;
   vm->PopulateZabrixTimes(*_e.module->GetOptions());
   EXPECT_EQ(vm->_migrationTime, 45);
   EXPECT_EQ(vm->_downTime, 900);
}

TEST_F(ConsumerTest, DemandUnderAHistoryIsCappedAtTheMaximum)
{
   QorRebalVm* vm = Vm(1);
   vm->_histActiveMhz[DEMAND_HISTORY_CB] = 3000;
   vm->_histDemandMB[DEMAND_HISTORY_CB] = 2000;
   vm->_consumedOverheadMB = 50;
   vm->_entitlements._cpuMax._entitled = 2500;
   vm->_entitlements._memMax._entitled = 10000;
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_CPU), 2500);
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_MEM), 2050);
   // Predictions raise the demand only while the algorithm allows them.
   vm->_predictedMemMB = 6000;
   vm->_hasPredictedStats = true;
   _algo->_isPredictedEntEnabled = false;
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_MEM), 2050);
   _algo->_isPredictedEntEnabled = true;
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_MEM), 6000);
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_SIO), 0);
   // No history beyond the last: no demand.
   EXPECT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_NUM, QOR_RESOURCE_CPU), 0);
}

TEST_F(ConsumerTest, AVmCountsForCpuAndMemoryOnly)
{
   // Entitled to CPU and memory only, with minimums (entitled and used) of
   // those only; without fault-tolerance information no fault-tolerant VM.
   const QorRebalVm* vm = Vm(1);
   for (const QorResource r : {QOR_RESOURCE_SIO, QOR_RESOURCE_DISKSPACE}) {
      EXPECT_EQ(vm->GetEntitledResource(r), 0) << r;
      EXPECT_EQ(vm->GetEntitledMin(r), 0) << r;
      EXPECT_EQ(vm->GetUsedMin(r), 0) << r;
   }
   EXPECT_EQ(vm->GetTotalNumFtVms(), 0);
}

TEST_F(ConsumerTest, ActiveVmsAreThoseRunningMovingOrSpare)
{
   // What a host's constraints count as an active VM: powered on,
   // migrating hot or spare; not one powering on, off or suspended.
   QorRebalVm* vm = Vm(1);
   const std::pair<ZynQorVmState, bool> cases[] = {
      {QOR_VM_POWERED_ON, true},   {QOR_VM_HOT_MIGRATING, true}, {QOR_VM_SPARE, true},
      {QOR_VM_POWERING_ON, false}, {QOR_VM_POWERED_OFF, false},  {QOR_VM_SUSPENDED, false},
   };
   for (const auto& c : cases) {
      vm->_state = c.first;
      EXPECT_EQ(vm->IsVmActive(), c.second) << c.first;
   }
   vm->_state = QOR_VM_POWERED_ON;
}

// ----------------------------------------------------------------- groups

TEST_F(ConsumerTest, GroupAnswersByItsMembers)
{
   Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
   // Members are ordered by id, whatever the order they were added in.
   group->AddVm(Vm(3));
   group->AddVm(Vm(1));
   EXPECT_EQ(group->GetId(), 1u);
   EXPECT_EQ(group->GetName(), "vm-1");
   EXPECT_EQ(group->GetSize(), 2);
   EXPECT_EQ(group->GetType(), QOR_CONSUMER_AFFINGROUP);
   EXPECT_EQ(group->GetObjectType(), QOR_OBJECT_TYPE_AFFINGROUP);
   EXPECT_EQ(group->GetHostId(), 1u);
   // Members on two hosts have no common source.
   EXPECT_EQ(group->GetSrcHostId(), QOR_INVALID_ID);
   EXPECT_EQ(group->GetCurrentMB(), 8192);
   EXPECT_EQ(group->GetTotalNumVcpus(), 4);
   EXPECT_TRUE(group->ContainsVm(3));
   EXPECT_FALSE(group->ContainsVm(2));

   Vm(1)->_migrationTime = 10;
   Vm(3)->_migrationTime = 15;
   EXPECT_EQ(group->GetMigrationTime(), 25);
   // 0 s is a time like any other; only a negative one makes the sum -1.
   Vm(3)->_migrationTime = 0;
   EXPECT_EQ(group->GetMigrationTime(), 10);
   Vm(3)->_migrationTime = -1;
   EXPECT_EQ(group->GetMigrationTime(), -1);
   // Network rates add up.
   Vm(1)->_netTxMbps = 5;
   Vm(3)->_netTxMbps = 7;
   Vm(1)->_netExtRxMbps = 2;
   EXPECT_EQ(group->GetNetTxMbps(), 12u);
   EXPECT_EQ(group->GetNetRxMbps(), 0u);
   EXPECT_EQ(group->GetNetExtRxMbps(), 2u);

   group->Freeze(true);
   EXPECT_TRUE(Vm(1)->_frozen);
   EXPECT_TRUE(Vm(3)->_frozen);
   EXPECT_TRUE(group->IsFrozen());

   // A migrating member makes the group answer the first member host set.
   Vm(1)->SetMigrating(2);
   EXPECT_EQ(group->GetHostId(), 2u);

   Brakvel::Ref<QorAffinGroupInfo> empty = Brakvel::MakeRef<QorAffinGroupInfo>();
   EXPECT_EQ(empty->GetId(), QOR_INVALID_ID);
   EXPECT_EQ(empty->GetHostId(), QOR_INVALID_ID);
   EXPECT_EQ(empty->GetName(), "");
}

TEST_F(ConsumerTest, GroupUpkeepRecomputesItsSets)
{
   QorHostSet a;
   a.AddHostId(1);
   a.AddHostId(2);
   QorHostSet b;
   b.AddHostId(2);
   b.AddHostId(3);
   Model(1)._compatSet = a;
   Model(2)._compatSet = b;
   Model(1).AddIncompatibleVm(4);
   Model(2).AddIncompatibleVm(5);
   Model(1).AddAffineVm(2);
   Model(1).AddAffineVm(3);
   Model(2).AddAffineVm(1);
   Model(2).AddAffineVm(3);

   Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
   group->AddVm(Vm(1));
   EXPECT_EQ(std::set<QorId>(group->GetCompatibleHosts().begin(), group->GetCompatibleHosts().end()), (std::set<QorId>{1, 2}));
   group->AddVm(Vm(2));
   EXPECT_EQ(std::set<QorId>(group->GetCompatibleHosts().begin(), group->GetCompatibleHosts().end()), (std::set<QorId>{2}));
   EXPECT_EQ(group->_incompatVMUnion, (std::set<QorId>{4, 5}));
   EXPECT_EQ(group->GetAffineVms(), (std::set<QorId>{3}));
   EXPECT_EQ(group->GetIdSet(), (std::set<QorId>{1, 2}));

   group->RemoveVm(Vm(2), true);
   EXPECT_EQ(std::set<QorId>(group->GetCompatibleHosts().begin(), group->GetCompatibleHosts().end()), (std::set<QorId>{1, 2}));
   EXPECT_EQ(group->_incompatVMUnion, (std::set<QorId>{4}));
   EXPECT_EQ(group->GetAffineVms(), (std::set<QorId>{2, 3}));
   EXPECT_EQ(group->GetIdSet(), (std::set<QorId>{1}));
}

TEST_F(ConsumerTest, SwitchingGroupsAndMerging)
{
   Model(1).AddAffineVm(3);
   Model(3).AddAffineVm(1);
   Brakvel::Ref<QorAffinGroupInfo> g1 = Brakvel::MakeRef<QorAffinGroupInfo>();
   g1->AddVm(Vm(1));
   Vm(1)->SetAffinGroupInfo(g1);
   Brakvel::Ref<QorAffinGroupInfo> g3 = Brakvel::MakeRef<QorAffinGroupInfo>();
   g3->AddVm(Vm(3));
   Vm(3)->SetAffinGroupInfo(g3);

   // VM 1 moving to host 2 joins VM 3's group there; to host 3 it joins
   // nothing (its own group has only itself).
   EXPECT_EQ(Vm(1)->IsMerging(*_algo, 2).GetPtr(), g3.GetPtr());
   EXPECT_TRUE(Vm(1)->IsMerging(*_algo, 3).IsNull());
   EXPECT_TRUE(Vm(2)->IsMerging(*_algo, 2).IsNull()); // no group at all

   Vm(1)->SwitchAffinGroup(g3);
   EXPECT_EQ(Vm(1)->_affinGroupInfo.GetPtr(), g3.GetPtr());
   EXPECT_EQ(g3->GetIdSet(), (std::set<QorId>{1, 3}));
   EXPECT_EQ(g1->GetSize(), 0);
   // Leaving a group of two splits off into a new, empty group.
   Brakvel::Ref<QorAffinGroupInfo> split = Vm(1)->IsMerging(*_algo, 3);
   ASSERT_FALSE(split.IsNull());
   EXPECT_NE(split.GetPtr(), g3.GetPtr());
   EXPECT_EQ(split->GetSize(), 0);

   EXPECT_TRUE(Vm(1)->AffinitySatisfied(2, *_algo));
   EXPECT_FALSE(Vm(1)->AffinitySatisfied(1, *_algo));
}

TEST_F(ConsumerTest, SetOfGroupsFiltersFrozenAndPlacedGroups)
{
   Brakvel::Ref<QorAffinGroupInfo> g12 = Brakvel::MakeRef<QorAffinGroupInfo>();
   g12->AddVm(Vm(1));
   g12->AddVm(Vm(2));
   Brakvel::Ref<QorAffinGroupInfo> g3 = Brakvel::MakeRef<QorAffinGroupInfo>();
   g3->AddVm(Vm(3));
   Brakvel::Ref<QorAffinGroupInfo> g45 = Brakvel::MakeRef<QorAffinGroupInfo>();
   g45->AddVm(Vm(4));
   g45->AddVm(Vm(5));
   QorAffinGroupSet groups{g3, g45, g12};
   // Larger groups first; equal sizes by the smaller group id.
   std::vector<QorId> order;
   for (const auto& g : groups) {
      order.push_back(g->GetId());
   }
   EXPECT_EQ(order, (std::vector<QorId>{1, 4, 3}));

   // VM 5 may run on host 3 only: that is all the set's members have in
   // common until its group leaves.
   QorHostSet only3;
   only3.AddHostId(3);
   Model(5)._compatSet = only3;
   auto compatible = [](const QorResourceConsumerInfo& c) {
      return std::set<QorId>(c.GetCompatibleHosts().begin(), c.GetCompatibleHosts().end());
   };
   Brakvel::Ref<QorAffinSetInfo> set = Brakvel::MakeRef<QorAffinSetInfo>(groups);
   EXPECT_EQ(compatible(*set), (std::set<QorId>{3}));
   EXPECT_EQ(set->GetType(), QOR_CONSUMER_AFFINSET);
   EXPECT_EQ(set->GetSize(), 5);
   EXPECT_EQ(set->GetIdSet(), (std::set<QorId>{1, 2, 3, 4, 5}));
   EXPECT_EQ(set->GetHostId(), QOR_INVALID_ID); // groups on different hosts

   Vm(3)->Freeze(true);
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // Host 3: g45 is already there, g3 is frozen.
   EXPECT_TRUE(set->FilterAffinGroups(3));
   EXPECT_EQ(log.Count("Filtered a non-spare AffinityGroup vm-3 from hostId 3"), 1u);
   EXPECT_EQ(log.Count("Filtered a non-spare AffinityGroup vm-4"), 0u);
   ASSERT_EQ(set->_agroups.size(), 1u);
   EXPECT_EQ(set->GetIdSet(), (std::set<QorId>{1, 2}));
   EXPECT_EQ(compatible(*set), (std::set<QorId>{1, 2, 3}));
   EXPECT_EQ(set->GetHostId(), 1u);
   EXPECT_FALSE(set->FilterAffinGroups(2));
}

// ---------------------------------------------------------- demand helpers

TEST(QorRebalanceAlgorithmStatic, NonZeroActiveMemory)
{
   const struct {
      int cur, zero, swap, active, maxPossible, expected;
   } cases[] = {
      {4096, 0, 0, 2048, 8192, 2048},
      {4096, 1024, 0, 2048, 8192, 2048}, // non-zero 3072 >= active - zero 1024: min(active, 3072)
      {1000, 900, 0, 2048, 8192, 1148},  // non-zero 100 < 1148: active minus zero pages
      {4096, 0, 512, 4500, 8192, 4500},  // swapped memory counts as touched
      {4096, 0, 512, 8000, 8192, 8000},  // active above the touched memory stays
      {4096, 0, 0, 2048, 1000, 1000},    // never above the possible maximum
      {4096, 5000, 0, 2048, 8192, 0},    // never below 0
      // Zero pages of -100 (a damaged record): active - zero = 2148 equals
      // the non-zero 2048 + 100, so min(active, non-zero) = 2048 is taken.
      {2048, -100, 0, 2048, 8192, 2048},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorRebalanceAlgorithm::GetNzActiveMB(c.cur, c.zero, c.swap, c.active, c.maxPossible), c.expected)
         << c.cur << " " << c.zero << " " << c.swap << " " << c.active;
   }
}

TEST(QorRebalanceAlgorithmStatic, AdjustActiveMhz)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // threshold 125 is off: only the cap at vCPUs x the largest MHz.
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(3000, 2, 2000, 2500, 125), 3000);
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(6000, 2, 2000, 2500, 125), 5000);
   // 5000 of 4000 is 125 % of the current host, but 125 is off: 5000 is
   // below the cap 2 x 3000 and stays.
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(5000, 2, 2000, 3000, 125), 5000);
   EXPECT_TRUE(log.Contains("AdjustActiveMhz: got active (6000) > max (5000); adjusting"));
   // threshold 80: 3200 of 4000 is 80 % of the current host: the maximum.
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(3200, 2, 2000, 2500, 80), 5000);
   EXPECT_TRUE(log.Contains(
      "AdjustActiveMhz: got active (3200) at high percent of current host, adjusting to max (5000)"));
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(3199, 2, 2000, 2500, 80), 3199);
   // One vCPU on a host of 1 MHz per core: 1 MHz is 100 %, the maximum.
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(1, 1, 1, 2500, 80), 2500);
   // Without a known current MHz there is no percentage to compare.
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(3200, 2, 0, 2500, 80), 3200);
   EXPECT_EQ(QorRebalanceAlgorithm::AdjustActiveMhz(3200, 0, 2000, 2500, 80), 0);
}

} // namespace
