// Spare VMs of the unreserved-capacity rules: the default rule's size, how
// spare VMs spread over the rule's hosts, the module's cache, and the scope
// that adds them to the configuration and leaves no spare VM, action or
// fault of theirs behind.
#include "logCapture.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/engine/qorSpareVms.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorGroup.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// A 4-vCPU VM reserving 4000 MHz and 2048 MB, an 8-vCPU VM without
// reservation, on two hosts of 20000 MHz / 10000 MB.
QorTest::Cluster TwoSpareHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 10000).Host(2, 20000, 10000);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(20000), Mem().Reserve(8000));
   b.Vm(20, 10, 1, Cpu().Reserve(4000), Mem().Reserve(2048), 4).Demand(20, 1000, 1000);
   b.Vm(21, 10, 2, Cpu(), Mem(), 8).Demand(21, 1000, 1000);
   return b.Build();
}

std::vector<QorId> SpareHosts(const std::list<Brakvel::Ref<QorVm>>& spares)
{
   std::vector<QorId> hosts;
   for (const auto& vm : spares) {
      hosts.push_back(vm->_runningOn);
   }
   return hosts;
}

QorHostsUCRuleArgs MemRule(const QorTest::Cluster& cluster, int memMB, int numVms, bool separate = false)
{
   QorHostsUCRuleArgs rule;
   rule._hosts = cluster.config->_hostsWithStats;
   const int min[QOR_RESOURCE_NUM] = {0, memMB, 0, 0, 0};
   rule._rule = QorUCRuleArgs(rule._hosts, nullptr, min, 1, numVms, separate);
   return rule;
}

TEST(SpareVmsTest, DefaultRuleSizeAndCount)
{
   struct Case {
      const char* slots;
      size_t expected;
   };
   for (const Case& c : {Case{"0", 0}, Case{"1", 1}, Case{"2", 2}, Case{"3", 3}}) {
      QorTest::PlacementCluster p(TwoSpareHosts());
      p.SetOption("NumUnreservedSlots", c.slots);
      std::list<Brakvel::Ref<QorVm>> spares;
      p.module->AddDefaultUCRule(p.cluster.config.GetPtr(), spares);
      ASSERT_EQ(c.expected, spares.size()) << c.slots;
      for (const auto& vm : spares) {
         // 1000 MHz per vCPU of the 4-vCPU VM times the 8 vCPUs of the
         // largest VM.
         EXPECT_EQ(8000, vm->GetUsedMinOn(QOR_RESOURCE_CPU));
         EXPECT_EQ(8, vm->_numVcpus);
         EXPECT_EQ(QOR_VM_SPARE, vm->GetVmState());
         EXPECT_EQ("spare" + std::to_string(vm->GetId()), vm->GetName());
         EXPECT_EQ("vmspare-" + std::to_string(vm->GetId()), vm->_moRef->GetId());
         EXPECT_NE(0u, vm->GetId() & 0x80000000ULL);
      }
   }
}

// The default rule's spare VM takes the largest minimum of any VM, CPU per
// vCPU times the most vCPUs of any VM; with no reservation (or no VM) it
// reserves nothing, and with no VM of more than one vCPU it has one vCPU.
// A 2-vCPU VM reserving 3000 MHz gives 1500 per vCPU times 2.
TEST(SpareVmsTest, DefaultRuleOfSmallVms)
{
   struct Case {
      const char* name;
      int vcpus;       // of VM 20, which reserves `cpuReserved`; 0: no VM
      int cpuReserved;
      int expectedCpu; // the spare VM's CPU minimum, MHz
      int expectedVcpus;
   };
   const Case cases[] = {
      {"no VM", 0, 0, 0, 1},
      {"no reservation", 1, 0, 0, 1},
      {"one vCPU", 1, 3000, 3000, 1},
      {"two vCPUs", 2, 3000, 3000, 2},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 10000).Host(2, 20000, 10000);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(20000), Mem());
      if (c.vcpus > 0) {
         b.Vm(20, 10, 1, Cpu().Reserve(c.cpuReserved), Mem(), c.vcpus).Demand(20, 1000, 1000);
      }
      QorTest::PlacementCluster p(b.Build());
      p.SetOption("NumUnreservedSlots", "1");
      std::list<Brakvel::Ref<QorVm>> spares;
      p.module->AddDefaultUCRule(p.cluster.config.GetPtr(), spares);
      ASSERT_EQ(1u, spares.size()) << c.name;
      EXPECT_EQ(c.expectedCpu, spares.front()->GetUsedMinOn(QOR_RESOURCE_CPU)) << c.name;
      EXPECT_EQ(c.expectedVcpus, spares.front()->_numVcpus) << c.name;
      if (c.vcpus == 0) {
         EXPECT_EQ(0, spares.front()->_memMB);
      }
   }
}

// Without default slots the call touches neither the caller's list nor the
// cached spare VMs of the rules in use.
TEST(SpareVmsTest, NoDefaultSlotsLeaveTheCacheAlone)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   std::list<Brakvel::Ref<QorVm>> first;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 2)}, first);
   p.SetOption("NumUnreservedSlots", "0");
   std::list<Brakvel::Ref<QorVm>> none;
   p.module->AddDefaultUCRule(p.cluster.config.GetPtr(), none);
   EXPECT_TRUE(none.empty());
   std::list<Brakvel::Ref<QorVm>> again;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 2)}, again);
   EXPECT_EQ(first, again);
}

// Two equal hosts and a memory-bound rule of two 2000 MB spare VMs: one per
// host (each host's free fraction drops to 0.8 after its first).
TEST(SpareVmsTest, SpareVmsSpreadByFreeFraction)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   std::list<Brakvel::Ref<QorVm>> spares;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 2)}, spares);
   EXPECT_EQ((std::vector<QorId>{1, 2}), SpareHosts(spares));
   for (const auto& vm : spares) {
      EXPECT_EQ(2000, vm->_memMB);
      EXPECT_TRUE(vm->_incompatibleVMs.empty());
   }

   // Separate spare VMs may not meet.
   std::list<Brakvel::Ref<QorVm>> separate;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 3, true)}, separate);
   EXPECT_EQ((std::vector<QorId>{1, 2, 1}), SpareHosts(separate));
   for (const auto& vm : separate) {
      EXPECT_EQ(2u, vm->_incompatibleVMs.size());
      EXPECT_EQ(0u, vm->_incompatibleVMs.count(vm->GetId()));
   }
}

// Spare VMs of little or no size on hosts of unequal CPU capacity (10000 MB
// each), the rule bound by CPU. A spare VM counts as at least 1 MHz, and a
// host as at least 1 MHz of capacity:
// - spare VMs reserving nothing: host 1 (10000 MHz) 1.0 -> 0.9999, host 2
//   (20000 MHz) 1.0 -> 0.99995, host 2 again, the larger one;
// - spare VMs of 1 MHz on host 1 of 0 MHz and host 2 of 2 MHz: host 1 1.0
//   -> (1 - 1) / 1 = 0, host 2 1.0 -> 0.5 -> 0, then host 1, first of the
//   two at 0;
// - spare VMs of 1 MHz on hosts of 2^24 and 2^25 MHz, keys in single
//   precision: host 1 1.0 -> (2^24 - 1) / 2^24 = 1 - 2^-24; host 2 1.0 ->
//   (2^25 - 1) / 2^25, where 2^25 - 1 rounds to 2^25 (float steps are 2
//   there), so its key stays 1.0 and it takes every later spare VM. From 0.0
//   the keys would fall to -2^-24 and -2^-25 and meet again (1, 2, 2, 1);
//   from 2.0 neither would move (1, 2, 1, 2).
TEST(SpareVmsTest, SpareVmsOfLittleOrNoSize)
{
   struct Case {
      const char* name;
      uint32_t host1Mhz;
      uint32_t host2Mhz;
      int cpuMhz;
      int numVms;
      std::vector<QorId> hosts;
   };
   const Case cases[] = {
      {"nothing reserved", 10000, 20000, 0, 3, {1, 2, 2}},
      {"a host without capacity", 0, 2, 1, 4, {1, 2, 2, 1}},
      {"hosts too large to lose 1 MHz", 1u << 24, 1u << 25, 1, 4, {1, 2, 2, 2}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, c.host1Mhz, 10000).Host(2, c.host2Mhz, 10000);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      QorTest::PlacementCluster p(b.Build());
      QorHostsUCRuleArgs rule;
      rule._hosts = p.cluster.config->_hostsWithStats;
      const int min[QOR_RESOURCE_NUM] = {c.cpuMhz, 0, 0, 0, 0};
      rule._rule = QorUCRuleArgs(rule._hosts, nullptr, min, 1, c.numVms, false);
      std::list<Brakvel::Ref<QorVm>> spares;
      p.module->GetSpareVms(p.cluster.config.GetPtr(), {rule}, spares);
      EXPECT_EQ(c.hosts, SpareHosts(spares));
   }
}

// The same rule on the same hosts hands out the same spare VMs; a host that
// is no longer ok rebuilds them.
TEST(SpareVmsTest, CacheIsReusedUntilAHostChanges)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   std::list<Brakvel::Ref<QorVm>> first;
   std::list<Brakvel::Ref<QorVm>> second;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 2)}, first);
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 2000, 2)}, second);
   EXPECT_EQ(first, second);

   std::list<Brakvel::Ref<QorVm>> bigger;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 3000, 2)}, bigger);
   EXPECT_NE(first.front(), bigger.front());

   p.cluster.Host(2)->SetHostState(QOR_HOST_GOING_DOWN);
   std::list<Brakvel::Ref<QorVm>> rebuilt;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {MemRule(p.cluster, 3000, 2)}, rebuilt);
   EXPECT_NE(bigger.front(), rebuilt.front());
   EXPECT_EQ((std::vector<QorId>{1, 1}), SpareHosts(rebuilt));
}

TEST(SpareVmsTest, NoUsableOrFallbackHost)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   QorHostsUCRuleArgs rule = MemRule(p.cluster, 2000, 2);
   rule._hosts.clear();
   QorTest::LogCapture log;
   std::list<Brakvel::Ref<QorVm>> spares;
   p.module->GetSpareVms(p.cluster.config.GetPtr(), {rule}, spares);
   EXPECT_TRUE(spares.empty());
   EXPECT_TRUE(log.Contains("AddUnreservedCapacityRule failed, no compatible host"));

   // A host in standby is the fallback: every spare VM goes there.
   QorTest::PlacementCluster q(TwoSpareHosts());
   q.cluster.Host(1)->SetHostState(QOR_HOST_STANDBY);
   q.cluster.Host(2)->SetHostState(QOR_HOST_NOT_CONNECTED);
   std::list<Brakvel::Ref<QorVm>> fallback;
   q.module->GetSpareVms(q.cluster.config.GetPtr(), {MemRule(q.cluster, 2000, 2)}, fallback);
   EXPECT_EQ((std::vector<QorId>{1, 1}), SpareHosts(fallback));
}

// ----------------------------------------------------------- the scope

Brakvel::Ref<QorRecommendation> Rec(QorReasonCode reason, const std::vector<Brakvel::Ref<QorActionBase>>& actions)
{
   Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(3, reason);
   for (const auto& action : actions) {
      rec->AddAction(action);
   }
   return rec;
}

// A caller that asks for no minimum capacity (the simulator sets only the
// strict-HA switch) leaves the module the options' minimum, here 0 MHz and
// 0 MB, whatever an earlier call had set.
TEST(SpareVmsTest, ScopeWithoutAMinimumAsksForNone)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   ASSERT_EQ(p.module->GetOptions()->SetOption("MinPoweredOnCpuCapacity", "0"), QOR_OK);
   ASSERT_EQ(p.module->GetOptions()->SetOption("MinPoweredOnMemCapacity", "0"), QOR_OK);
   p.module->SetMinPoweredOnCapacity(500, 700, false);
   HaCapacity capacity;
   QorRecList recs;
   QorFaults faults;
   SpareVmManager scope(capacity, p.cluster.config.GetPtr(), p.module.GetPtr(), recs, faults);
   int minCap[2] = {-1, -1};
   p.module->GetMinPoweredOnCapacity(minCap);
   EXPECT_EQ(0, minCap[0]);
   EXPECT_EQ(0, minCap[1]);
}

TEST(SpareVmsTest, ScopeLeavesNoSpareVmActionOrFault)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   QorDomainConfig& cfg = *p.cluster.config;
   HaCapacity capacity;
   p.module->AddDefaultUCRule(&cfg, capacity._spareVms);
   capacity._minPowerCap._cpu = 30000;
   capacity._minPowerCap._memory = 15000;
   ASSERT_EQ(2u, capacity._spareVms.size());
   const QorId spare = capacity._spareVms.front()->GetId();
   const QorId other = capacity._spareVms.back()->GetId();

   QorRecList recs;
   QorFaults faults;
   {
      SpareVmManager scope(capacity, &cfg, p.module.GetPtr(), recs, faults);
      EXPECT_TRUE(cfg.FindVmWithId(spare));
      EXPECT_EQ(2u, cfg._spareVms.size());
      EXPECT_EQ(cfg._resourceRoot.GetPtr(), cfg.FindVmWithId(spare)->GetParent());
      int minCap[2];
      p.module->GetMinPoweredOnCapacity(minCap);
      EXPECT_EQ(30000, minCap[0]);
      EXPECT_EQ(15000, minCap[1]);

      // What the engine left: a migration of a spare VM alone; a power-on
      // with a spare's migration (for more capacity, and for a placement);
      // a real migration with a spare's.
      recs.push_back(Rec(reservationCpu, {Brakvel::MakeRef<QorActionZabrix>(spare, 1, 2, true)}));
      recs.push_back(Rec(reservationMem, {Brakvel::MakeRef<QorActionPower>(2, true, true),
                                          Brakvel::MakeRef<QorActionZabrix>(spare, 1, 2, true),
                                          Brakvel::MakeRef<QorActionZabrix>(other, 1, 2, true)}));
      recs.push_back(Rec(powerOnVm, {Brakvel::MakeRef<QorActionPower>(2, true, true),
                                     Brakvel::MakeRef<QorActionZabrix>(spare, 1, 2, true)}));
      recs.push_back(Rec(fairnessCpuAvg, {Brakvel::MakeRef<QorActionZabrix>(20, 1, 2, true),
                                         Brakvel::MakeRef<QorActionZabrix>(other, 2, 1, true)}));
      // A placement's power-on left alone (of host 1, to tell it from the
      // one that stays) goes as above; of the actions marked redundant and
      // without dependents only the power-on goes.
      recs.push_back(Rec(powerOnVm, {Brakvel::MakeRef<QorActionPower>(1, true, true),
                                     Brakvel::MakeRef<QorActionZabrix>(spare, 2, 1, true)}));
      Brakvel::Ref<QorActionBase> redundantMove = Brakvel::MakeRef<QorActionZabrix>(21, 2, 1, true);
      Brakvel::Ref<QorActionBase> redundantOn = Brakvel::MakeRef<QorActionPower>(1, true, true);
      redundantMove->SetState(QOR_ACTION_REDUNDANT);
      redundantOn->SetState(QOR_ACTION_REDUNDANT);
      recs.push_back(Rec(fairnessMemAvg, {redundantMove, redundantOn}));
      faults.AddFault(reservationCpu, spare, 1, Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
      faults.AddFault(fairnessCpuAvg, 20, 2, Brakvel::MakeRef<Kox::Fault::InsufficientResourcesFault>());
   }
   EXPECT_EQ("3 increaseCapacity [on 2]; 3 fairnessCpuAvg [move 20 1->2]; 3 fairnessMemAvg [move 21 2->1]",
             QorTest::Describe(recs));
   EXPECT_TRUE(cfg._spareVms.empty());
   EXPECT_FALSE(cfg.FindVmWithId(spare));
   std::set<QorId> spareIds;
   cfg.GetVmIds(QOR_VM_SPARE, spareIds);
   EXPECT_TRUE(spareIds.empty());
   SingleFault fault;
   EXPECT_TRUE(faults.GetFaultByReasonVmHost(unreservedCapacity, QOR_INVALID_ID, QOR_INVALID_ID, fault));
   EXPECT_TRUE(Brakvel::Narrow<Kox::Fault::InsufficientFailoverResourcesFault>(fault._fault));
   EXPECT_EQ(nullptr, faults.GetFaultsByReasonVm(reservationCpu, spare));
   EXPECT_TRUE(faults.GetFaultByReasonVmHost(fairnessCpuAvg, 20, 2, fault));
   int minCap[2];
   p.module->GetMinPoweredOnCapacity(minCap);
   EXPECT_EQ(p.module->GetOptions()->GetIntOption(QOR_OPT_MIN_POWERED_ON_CPU_CAPACITY), minCap[0]);
}

// A spare VM whose id the configuration already holds is not added, and the
// object holding that id stays when the scope closes.
TEST(SpareVmsTest, SpareWithTakenIdIsNotTracked)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   QorDomainConfig& cfg = *p.cluster.config;
   HaCapacity capacity;
   Brakvel::Ref<QorVm> clash = Brakvel::MakeRef<QorVm>(*p.cluster.Vm(21));
   clash->SetVmState(QOR_VM_SPARE);
   capacity._spareVms.push_back(clash);
   QorRecList recs;
   QorFaults faults;
   QorTest::LogCapture log;
   {
      SpareVmManager scope(capacity, &cfg, p.module.GetPtr(), recs, faults);
      EXPECT_TRUE(cfg._spareVms.empty());
   }
   EXPECT_EQ(p.cluster.Vm(21), cfg.FindVmWithId(21));
   EXPECT_EQ(1u, log.Count("SpareVmManager: id 21 of spare VM vm-21 is taken, not added"));
}

// Without a module the scope still takes its spare VMs out of the
// configuration when it closes.
TEST(SpareVmsTest, ScopeWithoutModuleTakesTheSpareVmsOut)
{
   QorTest::PlacementCluster p(TwoSpareHosts());
   QorDomainConfig& cfg = *p.cluster.config;
   HaCapacity capacity;
   p.module->AddDefaultUCRule(&cfg, capacity._spareVms);
   ASSERT_EQ(2u, capacity._spareVms.size());
   const QorId spare = capacity._spareVms.front()->GetId();
   QorRecList recs;
   QorFaults faults;
   {
      SpareVmManager scope(capacity, &cfg, nullptr, recs, faults);
      EXPECT_TRUE(cfg.FindVmWithId(spare));
      EXPECT_EQ(2u, cfg._spareVms.size());
   }
   EXPECT_TRUE(cfg._spareVms.empty());
   EXPECT_FALSE(cfg.FindVmWithId(spare));
}

} // namespace
