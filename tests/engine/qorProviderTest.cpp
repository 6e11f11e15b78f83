// Providers: a working host's sums as VMs come and go, its capacity test
// and faults, its rule checks, its set-up from statistics, and the working
// pool.

#include "engineTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// Two hosts; VMs 1 and 2 on host 1, VM 3 on host 2, with reservations.
QorTest::Cluster TwoProviderHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 10000, 32768);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(1, 10, 1, Cpu().Reserve(1000), Mem().Reserve(2048)).Demand(1, 1500, 1024);
   b.Vm(2, 10, 1, Cpu(), Mem()).Demand(2, 3000, 2048);
   b.Vm(3, 10, 2, Cpu().Reserve(500), Mem()).Demand(3, 800, 512);
   QorTest::Cluster cluster = b.Build();
   cluster.AllowEveryHost();
   return cluster;
}

// Every per-resource sum of a provider, for comparisons.
std::vector<int> Sums(const QorResourceProvider& p)
{
   std::vector<int> values;
   for (const int* field : {p._entitledSum, p._minLoad, p._maxLoad, p._minUsed, p._userSetMin, p._realMinUsed}) {
      values.insert(values.end(), field, field + QOR_RESOURCE_NUM);
   }
   return values;
}

class ProviderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      _e.MeasureAllHosts();
      _algo = _e.Algorithm();
   }

   QorRebalHost* Host(QorId id) const { return static_cast<QorRebalHost*>(_algo->FindResourceProvider(id)); }
   QorRebalVm* Vm(QorId id) const { return _algo->FindRebalVm(id); }

   QorTest::EngineCluster _e{TwoProviderHosts()};
   Brakvel::Ref<QorRebalanceAlgorithm> _algo;
};

TEST_F(ProviderTest, BuiltFromTheModelHost)
{
   const QorRebalHost* host = Host(2);
   EXPECT_EQ(host->GetId(), 2u);
   EXPECT_EQ(host->GetName(), "host-2");
   EXPECT_EQ(host->GetObjectType(), QOR_OBJECT_TYPE_HOST);
   EXPECT_EQ(host->_rscVec, (std::vector<QorResource>{QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}));
   EXPECT_EQ(host->_capacity[QOR_RESOURCE_CPU], 10000);
   EXPECT_EQ(host->_capacity[QOR_RESOURCE_MEM], 32768);
   EXPECT_EQ(host->_rawCap[QOR_RESOURCE_CPU], 10000);
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_MEM], 32768);
   EXPECT_EQ(host->ListVmIds(), (std::set<QorId>{3}));
   EXPECT_EQ(Host(1)->ListVmIds(), (std::set<QorId>{1, 2}));
   // Reservations are summed as the VMs are placed.
   EXPECT_EQ(Host(1)->_userSetMin[QOR_RESOURCE_CPU], 1000);
   EXPECT_EQ(Host(1)->_realMinUsed[QOR_RESOURCE_CPU], 1000);
   EXPECT_EQ(Host(2)->_userSetMin[QOR_RESOURCE_CPU], 500);
   EXPECT_EQ(host->GetPowerAutoLevel(), QOR_FULLY_AUTOMATIC);
}

TEST_F(ProviderTest, NormalizedEntitlement)
{
   QorRebalHost* host = Host(1);
   host->_entitledSum[QOR_RESOURCE_CPU] = 5000;
   host->_rawCap[QOR_RESOURCE_CPU] = 20000;
   host->_avgUserAvail[QOR_RESOURCE_CPU] = 10000;
   EXPECT_FLOAT_EQ(host->GetNormEntitled(QOR_RESOURCE_CPU, true, 0), 0.25f);
   EXPECT_FLOAT_EQ(host->GetNormEntitled(QOR_RESOURCE_CPU, false, 0), 0.5f);
   EXPECT_FLOAT_EQ(host->GetNormEntitled(QOR_RESOURCE_CPU, false, 1000), 0.6f);
   // Never negative, and 0 without capacity.
   EXPECT_FLOAT_EQ(host->GetNormEntitled(QOR_RESOURCE_CPU, false, -6000), 0.0f);
   host->_avgUserAvail[QOR_RESOURCE_CPU] = 0;
   EXPECT_FLOAT_EQ(host->GetNormEntitled(QOR_RESOURCE_CPU, false, 0), 0.0f);
}

TEST_F(ProviderTest, CapacityFaultsStateAmountsAndUnits)
{
   QorRebalHost* host = Host(2);
   QorRebalVm* vm = Vm(2);
   // The VM needs its guaranteed minimum on a host other than its own.
   vm->_entitlements._memMin._entitled = 1000;
   vm->_entitlements._memMax._entitled = 1000;
   vm->_entitlements._cpuMin._entitled = 2000;

   host->_minUsed[QOR_RESOURCE_MEM] = 32768 - 999; // one MB short
   SingleFault mem;
   EXPECT_FALSE(host->HasCapacityFor(*vm, mem, false));
   ASSERT_NE(dynamic_cast<Kox::Fault::InsufficientHostMemoryCapacityFault*>(mem._fault.GetPtr()), nullptr);
   const ResourceFaultArgument* memArg = dynamic_cast<const ResourceFaultArgument*>(mem._arg.GetPtr());
   ASSERT_NE(memArg, nullptr);
   EXPECT_EQ(memArg->_available, 32768LL * 1048576);
   EXPECT_EQ(memArg->_required, 32769LL * 1048576);

   host->_minUsed[QOR_RESOURCE_MEM] = 32768 - 1000; // exactly enough
   host->_minUsed[QOR_RESOURCE_CPU] = 8500;
   SingleFault cpu;
   EXPECT_FALSE(host->HasCapacityFor(*vm, cpu, false));
   ASSERT_NE(dynamic_cast<Kox::Fault::InsufficientHostCpuCapacityFault*>(cpu._fault.GetPtr()), nullptr);
   const ResourceFaultArgument* cpuArg = dynamic_cast<const ResourceFaultArgument*>(cpu._arg.GetPtr());
   ASSERT_NE(cpuArg, nullptr);
   EXPECT_EQ(cpuArg->_available, 10000);
   EXPECT_EQ(cpuArg->_required, 10500);

   host->_minUsed[QOR_RESOURCE_CPU] = 8000;
   SingleFault ok;
   EXPECT_TRUE(host->HasCapacityFor(*vm, ok, false));
   EXPECT_TRUE(ok._fault.IsNull());

   // With the real minimums checked, the reservations of the non-spare VMs
   // already here count too.
   SingleFault real;
   Vm(1)->_entitlements._memMin._entitled = 0;
   host->_realMinUsed[QOR_RESOURCE_CPU] = 9500;
   EXPECT_FALSE(host->HasCapacityFor(*Vm(1), real, true));
   ASSERT_FALSE(real._fault.IsNull());
   const Kox::Fault::KoxFault& realFault = *real._fault;
   EXPECT_TRUE(typeid(realFault) == typeid(Kox::Fault::InsufficientResourcesFault));
   EXPECT_TRUE(real._arg.IsNull());
}

TEST_F(ProviderTest, StorageIoShortfallRefusesWithoutFault)
{
   QorRebalHost* host = Host(2);
   host->_rscVec.push_back(QOR_RESOURCE_SIO);
   host->_capacity[QOR_RESOURCE_SIO] = 10;
   host->_minUsed[QOR_RESOURCE_SIO] = 11;
   SingleFault fault;
   EXPECT_FALSE(host->HasCapacityFor(*Vm(3), fault, false));
   EXPECT_TRUE(fault._fault.IsNull());
   EXPECT_TRUE(fault._arg.IsNull());
}

TEST_F(ProviderTest, KnownMinimumsFitOnlyWhereTheFullCheckPasses)
{
   // The shortcut answers true only where the full check with the same
   // known minimums passes, and false wherever a resource other than CPU
   // and memory is balanced (the full check reads the consumer for it).
   struct Case {
      const char* name;
      int neededMin[2]; // CPU, memory
      int minUsed[2];
      bool storageIo;
      bool fits;
   };
   // Host 2: 10000 MHz and 32768 MB.
   const Case cases[] = {
      {"both fit", {2000, 1000}, {8000, 31768}, false, true},
      {"CPU fits exactly, memory one MB short", {2000, 1001}, {8000, 31768}, false, false},
      {"CPU one MHz short", {2001, 1000}, {8000, 31768}, false, false},
      {"storage I/O balanced too", {2000, 1000}, {8000, 31768}, true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorRebalHost* host = Host(2);
      host->_rscVec = {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM};
      if (c.storageIo) {
         host->_rscVec.push_back(QOR_RESOURCE_SIO);
         host->_capacity[QOR_RESOURCE_SIO] = 10;
         host->_minUsed[QOR_RESOURCE_SIO] = 0;
      }
      host->_minUsed[QOR_RESOURCE_CPU] = c.minUsed[QOR_RESOURCE_CPU];
      host->_minUsed[QOR_RESOURCE_MEM] = c.minUsed[QOR_RESOURCE_MEM];
      EXPECT_EQ(host->KnownMinimumsFit(c.neededMin), c.fits);
      SingleFault fault;
      const bool full = host->HasResourceCapacityFor(*Vm(3), c.neededMin, fault, false);
      if (c.fits) {
         EXPECT_TRUE(full);
      }
      EXPECT_EQ(full, c.fits || c.storageIo);
   }
}

TEST_F(ProviderTest, RemoveThenAddRestoresEverySum)
{
   QorRebalHost* host = Host(1);
   QorRebalVm* vm = Vm(1);
   const std::vector<int> before = Sums(*host);
   const float stableCpu = host->_minStableDur[QOR_RESOURCE_CPU];

   host->RemoveResourceConsumer(vm, true);
   EXPECT_EQ(host->ListVmIds(), (std::set<QorId>{2}));
   EXPECT_NE(Sums(*host), before);
   host->AddResourceConsumer(vm, true, true);
   EXPECT_EQ(Sums(*host), before);
   EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], stableCpu);
   EXPECT_EQ(host->ListVmIds(), (std::set<QorId>{1, 2}));
}

TEST_F(ProviderTest, SumsStopAtZero)
{
   QorRebalHost* host = Host(2);
   host->_entitledSum[QOR_RESOURCE_CPU] = 10;
   host->_minLoad[QOR_RESOURCE_MEM] = 1;
   host->_userSetMin[QOR_RESOURCE_CPU] = 100;
   host->RemoveResourceConsumer(Vm(3), true);
   EXPECT_EQ(host->_entitledSum[QOR_RESOURCE_CPU], 0);
   EXPECT_EQ(host->_minLoad[QOR_RESOURCE_MEM], 0);
   EXPECT_EQ(host->_userSetMin[QOR_RESOURCE_CPU], 0);
   EXPECT_TRUE(host->ListVmIds().empty());
}

TEST_F(ProviderTest, StableDurationIsRecomputedWhenItsVmLeaves)
{
   QorRebalHost* host = Host(1);
   host->RemoveResourceConsumer(Vm(1), true);
   host->RemoveResourceConsumer(Vm(2), true);
   Vm(1)->_minDuration[QOR_RESOURCE_CPU] = 120.0f;
   Vm(2)->_minDuration[QOR_RESOURCE_CPU] = 600.0f;
   host->AddResourceConsumer(Vm(2), true, true);
   host->AddResourceConsumer(Vm(1), true, true);
   EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], 120.0f);
   host->RemoveResourceConsumer(Vm(1), true);
   EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], 600.0f);
   host->RemoveResourceConsumer(Vm(2), true);
   EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], -1.0f);

   // A VM without a stable period (0 s) sets the empty host's duration, and
   // the 600 s of a VM after it do not replace it: only a negative duration
   // (none) or a longer positive one gives way.
   Vm(1)->_minDuration[QOR_RESOURCE_CPU] = 0.0f;
   host->AddResourceConsumer(Vm(1), true, true);
   host->AddResourceConsumer(Vm(2), true, true);
   EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], 0.0f);
}

TEST(ProviderStableDuration, VmsComingAndGoing)
{
   // VMs 1, 2 and 3 (CPU stable durations d1, d2, d3 in seconds) join the
   // emptied host 1 in this order, then VM 3 leaves. A joining VM's duration
   // replaces the host's when the host has none (negative) or when it is
   // above 0 and below the host's; 0 (no stable period) replaces only none.
   // VM 3 leaving with the host's duration makes the host take it again from
   // VMs 1 and 2, in id order, by the same rule from none.
   const struct {
      float d[3];
      float joined; // after VM 3 joined
      float left;   // after VM 3 left
   } cases[] = {
      // 600, then 0.5 (below 600, above 0), then 0.5 (not below 0.5): 0.5.
      // Again from VMs 1 and 2: 600, then 0.5.
      {{600.0f, 0.5f, 0.5f}, 0.5f, 0.5f},
      // 0.5, then 600 (not below 0.5), then 0.5: 0.5. Again: 0.5, then 600
      // (not below): 0.5.
      {{0.5f, 600.0f, 0.5f}, 0.5f, 0.5f},
      // 600, then 0 (not above 0), then 120 (below 600): 120. VM 3 had the
      // host's 120: again from 600, then 0 (not above 0): 600.
      {{600.0f, 0.0f, 120.0f}, 120.0f, 600.0f},
      // 0 (the host had none), then 600 (not below 0), then 0: 0. Again: 0,
      // then 600 (not below 0): 0.
      {{0.0f, 600.0f, 0.0f}, 0.0f, 0.0f},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.d[0] << " " << c.d[1] << " " << c.d[2]);
      QorTest::EngineCluster e(TwoProviderHosts());
      e.MeasureAllHosts();
      Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
      QorRebalHost* host = static_cast<QorRebalHost*>(algo->FindResourceProvider(1));
      const auto vm = [&algo](QorId id) { return algo->FindRebalVm(id); };
      host->RemoveResourceConsumer(vm(1), true);
      host->RemoveResourceConsumer(vm(2), true);
      algo->FindResourceProvider(2)->RemoveResourceConsumer(vm(3), true);
      ASSERT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], -1.0f);
      for (int i = 0; i < 3; ++i) {
         vm(i + 1)->_minDuration[QOR_RESOURCE_CPU] = c.d[i];
         host->AddResourceConsumer(vm(i + 1), true, true);
      }
      EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], c.joined);
      host->RemoveResourceConsumer(vm(3), true);
      EXPECT_FLOAT_EQ(host->_minStableDur[QOR_RESOURCE_CPU], c.left);
   }
}

TEST_F(ProviderTest, HostDemandCountsVmsThatRunOrAreAboutTo)
{
   // Host 1 holds VMs 1 and 2. VM 2's demand counts in the host's when it
   // runs, moves live, powers on or is a spare VM, not when it is off or
   // suspended. A host has no demand of the storage resources.
   QorRebalHost* host = Host(1);
   const int cpu1 = Vm(1)->GetJovResourceDemand(DEMAND_HISTORY_ON, QOR_RESOURCE_CPU);
   const int cpu2 = Vm(2)->GetJovResourceDemand(DEMAND_HISTORY_ON, QOR_RESOURCE_CPU);
   const int mem1 = Vm(1)->GetJovResourceDemand(DEMAND_HISTORY_ON, QOR_RESOURCE_MEM);
   const int mem2 = Vm(2)->GetJovResourceDemand(DEMAND_HISTORY_ON, QOR_RESOURCE_MEM);
   ASSERT_GT(cpu2, 0);
   ASSERT_GT(mem2, 0);
   const struct {
      ZynQorVmState state;
      bool counted;
   } cases[] = {
      {QOR_VM_POWERED_ON, true},  {QOR_VM_HOT_MIGRATING, true}, {QOR_VM_POWERING_ON, true},
      {QOR_VM_SPARE, true},       {QOR_VM_POWERED_OFF, false},  {QOR_VM_SUSPENDED, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.state);
      Vm(2)->_state = c.state;
      int demand[QOR_RESOURCE_NUM];
      host->GetHostDemand(DEMAND_HISTORY_ON, demand);
      EXPECT_EQ(demand[QOR_RESOURCE_CPU], cpu1 + (c.counted ? cpu2 : 0));
      EXPECT_EQ(demand[QOR_RESOURCE_MEM], mem1 + (c.counted ? mem2 : 0));
      for (const QorResource r : {QOR_RESOURCE_SIO, QOR_RESOURCE_RESERV_IOPS, QOR_RESOURCE_DISKSPACE}) {
         EXPECT_EQ(demand[r], 0) << r;
      }
   }
}

TEST_F(ProviderTest, NetworkLoadOfALeavingVmNeverWraps)
{
   QorRebalHost* host = Host(2);
   QorRebalVm* vm = Vm(3);
   ASSERT_TRUE(_e.module->_isNwyxEnabled);
   host->_netTxMbps = 100;
   host->_netRxMbps = 100;
   vm->_netTxMbps = 30;
   vm->_netRxMbps = 20;
   vm->_netExtTxMbps = 5;
   vm->_netExtRxMbps = 10;
   // tx += 20 - 10 - 5, rx += 30 - 10 - 5: the VM's traffic with its
   // neighbours now crosses the wire.
   host->RemoveResourceConsumer(vm, true);
   EXPECT_EQ(host->_netTxMbps, 105u);
   EXPECT_EQ(host->_netRxMbps, 115u);
   host->AddResourceConsumer(vm, true, true);
   EXPECT_EQ(host->_netTxMbps, 135u);
   EXPECT_EQ(host->_netRxMbps, 135u);

   // A measured load below the VM's external traffic stays at 0.
   host->_netTxMbps = 3;
   host->_netRxMbps = 0;
   vm->_netTxMbps = 0;
   vm->_netRxMbps = 0;
   vm->_netExtTxMbps = 50;
   host->RemoveResourceConsumer(vm, true);
   EXPECT_EQ(host->_netTxMbps, 0u);
   EXPECT_EQ(host->_netRxMbps, 0u);
}

TEST_F(ProviderTest, RuleChecks)
{
   QorRebalHost* host = Host(1);
   EXPECT_TRUE(host->AffinityRulesSatisfied());
   EXPECT_TRUE(host->AllRulesSatisfied(true));

   // VM 1 must run with VM 3, which is on host 2.
   _e.cluster.Vm(1)->AddAffineVm(3);
   EXPECT_FALSE(host->AffinityRulesSatisfied());
   EXPECT_FALSE(host->AllRulesSatisfied(true));
   EXPECT_TRUE(host->AllRulesSatisfied(false));
   _e.cluster.Vm(1)->AddAffineVm(2);
   _e.cluster.Vm(1)->_affineVMs.erase(3);
   EXPECT_TRUE(host->AffinityRulesSatisfied());

   _e.cluster.Vm(2)->AddIncompatibleVm(1);
   EXPECT_FALSE(host->AntiAffinityRulesSatisfied());
   EXPECT_FALSE(host->AllRulesSatisfied(false));
   _e.cluster.Vm(2)->_incompatibleVMs.clear();

   // A host going into maintenance may not hold VMs; one entering standby
   // may.
   host->_state = QOR_HOST_GOING_DOWN;
   EXPECT_FALSE(host->AllRulesSatisfied(false));
   host->_state = QOR_HOST_ENTER_STANDBY;
   EXPECT_TRUE(host->AllRulesSatisfied(false));
   host->_state = QOR_HOST_OK;

   // Admission: the needed minimums exceed the capacity.
   float ratios[QOR_RESOURCE_NUM] = {9, 9, 9, 9, 9};
   host->_minUsed[QOR_RESOURCE_CPU] = 10000;
   host->_minUsed[QOR_RESOURCE_MEM] = 70000;
   EXPECT_TRUE(host->AdmissionViolated(ratios));
   EXPECT_FLOAT_EQ(ratios[QOR_RESOURCE_CPU], 0.5f);
   EXPECT_FLOAT_EQ(ratios[QOR_RESOURCE_MEM], 70000.0f / 65536.0f);
   EXPECT_FLOAT_EQ(ratios[QOR_RESOURCE_SIO], 0.0f);
   EXPECT_TRUE(host->AdmissionViolated());
   EXPECT_FALSE(host->AllRulesSatisfied(false));
   host->_minUsed[QOR_RESOURCE_MEM] = 0;
   EXPECT_FALSE(host->AdmissionViolated());

   // No CPU capacity at all: a minimum of 1 MHz does not fit (0 < 1) and
   // makes the host as full as 2^31 times over; a minimum of 0 fits and
   // leaves it empty (ratio 0, not the 0 / 0 of a division). The ratios of
   // the resources after the one that does not fit are filled all the same.
   host->_capacity[QOR_RESOURCE_CPU] = 0;
   host->_minUsed[QOR_RESOURCE_CPU] = 1;
   host->_minUsed[QOR_RESOURCE_MEM] = 32768;
   EXPECT_TRUE(host->AdmissionViolated(ratios));
   EXPECT_EQ(ratios[QOR_RESOURCE_CPU], 2147483648.0f);
   EXPECT_EQ(ratios[QOR_RESOURCE_MEM], 0.5f);
   host->_minUsed[QOR_RESOURCE_MEM] = 0;
   host->_minUsed[QOR_RESOURCE_CPU] = 0;
   EXPECT_FALSE(host->AdmissionViolated(ratios));
   EXPECT_EQ(ratios[QOR_RESOURCE_CPU], 0.0f);
   // A capacity of 1 MHz divides like any other: 1 of 1 fits and is full.
   host->_capacity[QOR_RESOURCE_CPU] = 1;
   host->_minUsed[QOR_RESOURCE_CPU] = 1;
   EXPECT_FALSE(host->AdmissionViolated(ratios));
   EXPECT_EQ(ratios[QOR_RESOURCE_CPU], 1.0f);
}

TEST_F(ProviderTest, ConsumersAndCopies)
{
   QorRebalHost* host = Host(1);
   EXPECT_EQ(host->FindFirstConsumerInList({3, 2, 1}), 1u);
   EXPECT_EQ(host->FindFirstConsumerInList({3, 7}), QOR_INVALID_ID);
   EXPECT_EQ(host->FindFirstConsumerInList({}), QOR_INVALID_ID);

   Vm(1)->_curMB = 4000;
   Vm(1)->_consumedOverheadMB = 100;
   Vm(1)->_zeroSharedMB = 50;
   Vm(2)->_curMB = 2000;
   Vm(2)->_consumedOverheadMB = 0;
   Vm(2)->_zeroSharedMB = 0;
   EXPECT_EQ(host->GetEvacuateOverhead(), 6050);
   Vm(2)->_state = QOR_VM_SPARE;
   EXPECT_EQ(host->GetEvacuateOverhead(), 4050);

   host->_hasValidMoves = true;
   Brakvel::Ref<QorResourceProvider> copy = host->Clone();
   QorRebalHost* hostCopy = static_cast<QorRebalHost*>(copy.GetPtr());
   EXPECT_TRUE(hostCopy->_hasValidMoves.load());
   EXPECT_EQ(Sums(*hostCopy), Sums(*host));
   EXPECT_EQ(hostCopy->_vms.at(1).GetPtr(), Vm(1)); // shares the VMs
   hostCopy->_entitledSum[QOR_RESOURCE_CPU] += 1;
   EXPECT_NE(Sums(*hostCopy), Sums(*host));
}

TEST_F(ProviderTest, RealMinimumsCountNonSpareVmsOnly)
{
   QorRebalHost* host = Host(1);
   host->_realMinUsed[QOR_RESOURCE_CPU] = 0;
   host->UpdateRealMins();
   EXPECT_EQ(host->_realMinUsed[QOR_RESOURCE_CPU], 1000);
   Vm(1)->_state = QOR_VM_SPARE;
   host->UpdateRealMins();
   EXPECT_EQ(host->_realMinUsed[QOR_RESOURCE_CPU], 0);
}

TEST_F(ProviderTest, HostsOrderedByLoad)
{
   Host(1)->_entitledSum[QOR_RESOURCE_CPU] = 10000; // 0.5
   Host(1)->_entitledSum[QOR_RESOURCE_MEM] = 0;
   Host(2)->_entitledSum[QOR_RESOURCE_CPU] = 2000; // 0.2
   Host(2)->_entitledSum[QOR_RESOURCE_MEM] = 0;
   QorRebalHostSmaller smaller(*_algo);
   EXPECT_TRUE(smaller(Host(2), Host(1)));
   EXPECT_FALSE(smaller(Host(1), Host(2)));
   // Equally loaded hosts stay apart, in id order.
   Host(2)->_entitledSum[QOR_RESOURCE_CPU] = 5000;
   QorHostsByLoad hosts{QorRebalHostSmaller(*_algo)};
   hosts.insert(Host(2));
   hosts.insert(Host(1));
   ASSERT_EQ(hosts.size(), 2u);
   EXPECT_EQ((*hosts.begin())->GetId(), 1u);
   // No host comes before itself, so the set finds each host, holds it once
   // and takes it out by itself (the VM-count fix takes hosts out and back
   // in as their loads change).
   EXPECT_FALSE(smaller(Host(1), Host(1)));
   hosts.insert(Host(1));
   EXPECT_EQ(hosts.size(), 2u);
   EXPECT_NE(hosts.find(Host(2)), hosts.end());
   hosts.erase(Host(1));
   ASSERT_EQ(hosts.size(), 1u);
   EXPECT_EQ((*hosts.begin())->GetId(), 2u);
}

TEST(QorRebalHostSetup, MeasuredCapacityFromStatistics)
{
   QorTest::EngineCluster e(TwoProviderHosts());
   e.Measure(1, 25000.0f, 70000.0f); // above both raw capacities
   e.Measure(2, 8000.0f, 30000.0f);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
   QorRebalHost* host = static_cast<QorRebalHost*>(algo->FindResourceProvider(1));

   QorTest::LogCapture log;
   EXPECT_TRUE(host->SetupRealHost(*algo));
   EXPECT_TRUE(log.Contains("Capacity Error for CPU: _avgUserAvail 25000, UncapRawCapacity 20000"));
   EXPECT_TRUE(log.Contains("Capacity Error for MEM: _avgUserAvail 70000, RawCapacity 65536"));
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_CPU], 20000);
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_MEM], 65536);
   // Measures beyond the int range (3e9 MHz, 5e9 MB) are held at the largest
   // int, 2147483647, and then at the raw capacities as above.
   e.Measure(1, 3.0e9f, 5.0e9f);
   QorTest::LogCapture huge;
   EXPECT_TRUE(host->SetupRealHost(*algo));
   EXPECT_TRUE(huge.Contains("Capacity Error for CPU: _avgUserAvail 2147483647, UncapRawCapacity 20000"));
   EXPECT_TRUE(huge.Contains("Capacity Error for MEM: _avgUserAvail 2147483647, RawCapacity 65536"));
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_CPU], 20000);
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_MEM], 65536);
   // Measures equal to the raw capacities are no error.
   e.Measure(1, 20000.0f, 65536.0f);
   QorTest::LogCapture exact;
   EXPECT_TRUE(host->SetupRealHost(*algo));
   EXPECT_TRUE(exact.At(Brakvel::Service::Logger::error).empty());
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_CPU], 20000);
   EXPECT_EQ(host->_avgUserAvail[QOR_RESOURCE_MEM], 65536);

   QorRebalHost* other = static_cast<QorRebalHost*>(algo->FindResourceProvider(2));
   EXPECT_TRUE(other->SetupRealHost(*algo));
   EXPECT_EQ(other->_avgUserAvail[QOR_RESOURCE_CPU], 8000);
   // The least measures there are, 1 MHz and 1 MB, are usable.
   e.Measure(2, 1.0f, 1.0f);
   EXPECT_TRUE(other->SetupRealHost(*algo));
   EXPECT_EQ(other->_avgUserAvail[QOR_RESOURCE_CPU], 1);
   EXPECT_EQ(other->_avgUserAvail[QOR_RESOURCE_MEM], 1);
   // No usable statistics: a zero CPU or memory measure, or none at all.
   e.Measure(2, 0.0f, 30000.0f);
   EXPECT_FALSE(other->SetupRealHost(*algo));
   e.Measure(2, 8000.0f, -5.0f);
   EXPECT_FALSE(other->SetupRealHost(*algo));
   EXPECT_EQ(other->_avgUserAvail[QOR_RESOURCE_MEM], 0);
   e.cluster.stats->_hostStats.erase(2);
   EXPECT_FALSE(other->SetupRealHost(*algo));
}

TEST(QorRebalHostSetup, ProviderNetworkLoadFromStatistics)
{
   // The latest transmit and receive rates of a host in Mbps (kbps / 1000,
   // truncated), once each series has a sample: host 1 sends 2500000 kbps
   // (2500 Mbps) and receives 1200500 kbps (1200.5, so 1200 Mbps). Host 2
   // has a transmit sample only: its loads stay as they were.
   QorTest::EngineCluster e(TwoProviderHosts());
   e.MeasureAllHosts();
   const QorTime last = QorTest::ClusterBuilder::kLastSampleTime;
   ASSERT_TRUE(e.cluster.stats->PushNewHostStat(1, QOR_HOST_NET_TX_AVG, last, 2500000.0f));
   ASSERT_TRUE(e.cluster.stats->PushNewHostStat(1, QOR_HOST_NET_RX_AVG, last, 1200500.0f));
   ASSERT_TRUE(e.cluster.stats->PushNewHostStat(2, QOR_HOST_NET_TX_AVG, last, 900000.0f));
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm(false);
   QorRebalHost* host = static_cast<QorRebalHost*>(algo->FindResourceProvider(1));
   host->_netTxMbps = 7;
   host->_netRxMbps = 7;
   EXPECT_TRUE(host->SetupRealHost(*algo));
   EXPECT_EQ(host->_netTxMbps, 2500u);
   EXPECT_EQ(host->_netRxMbps, 1200u);
   QorRebalHost* other = static_cast<QorRebalHost*>(algo->FindResourceProvider(2));
   other->_netTxMbps = 7;
   other->_netRxMbps = 7;
   EXPECT_TRUE(other->SetupRealHost(*algo));
   EXPECT_EQ(other->_netTxMbps, 7u);
   EXPECT_EQ(other->_netRxMbps, 7u);
}

TEST(QorRebalHostSetup, ProviderOfADisconnectedHostHasNoMeasuredCapacity)
{
   // Host 2 (with VM 3) is not connected: the snapshot does not set it up
   // from its statistics, so it has no measured capacity. Host 1 is connected
   // and measured, so the loads are taken against measured capacities, and
   // host 2's load reads 0 whatever its VM is entitled to (a load against no
   // capacity is 0): it neither looks loaded nor raises the largest load,
   // which stays host 1's.
   QorTest::EngineCluster e(TwoProviderHosts());
   e.MeasureAllHosts();
   e.cluster.Host(2)->SetHostState(QOR_HOST_NOT_CONNECTED);
   Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
   ASSERT_FALSE(algo->_useRawCapacityLoadBal);
   const QorResourceProvider* disconnected = algo->FindResourceProvider(2);
   ASSERT_NE(disconnected, nullptr);
   for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      SCOPED_TRACE(r);
      // VM 3 is entitled to something of both (it demands 800 MHz, 512 MB).
      ASSERT_GT(disconnected->_entitledSum[r], 0);
      EXPECT_FLOAT_EQ(algo->GetHostNormEntitled(2, r), 0.0f);
      EXPECT_GT(algo->GetHostNormEntitled(1, r), 0.0f);
      EXPECT_FLOAT_EQ(algo->_maxDcRatio[r], algo->GetHostNormEntitled(1, r));
   }
}

TEST(QorRebalGroup, NodePartOfThePool)
{
   Brakvel::Ref<QorGroup> pool = QorTest::MakePool(7, "pool-7", nullptr, 3000, 1024, false, 9000);
   Brakvel::Ref<QorRebalGroup> group = Brakvel::MakeRef<QorRebalGroup>(pool);
   EXPECT_EQ(group->GetId(), 7u);
   EXPECT_EQ(group->GetName(), "pool-7");
   EXPECT_EQ(group->GetObjectType(), QOR_OBJECT_TYPE_GROUP);
   EXPECT_EQ(group->GetHostId(), QOR_INVALID_ID);
   EXPECT_EQ(group->GetUsedMin(QOR_RESOURCE_CPU), 3000);
   // The storage resources are no part of a pool's reservations (the model
   // pool holds allocations of CPU and memory only).
   EXPECT_EQ(group->GetUsedMin(QOR_RESOURCE_SIO), 0);
   EXPECT_EQ(group->GetUsedMin(QOR_RESOURCE_DISKSPACE), 0);
   EXPECT_EQ(group->GetShareScale(QOR_RESOURCE_MEM), MEM_MAX_SCALING_FACTOR);
   EXPECT_EQ(group->_entitlements._cpuMHz._entitled, 0);
   EXPECT_TRUE(group->_rebalChildren.empty());
   // A child that is already there changes nothing.
   Brakvel::Ref<QorRebalGroup> child = Brakvel::MakeRef<QorRebalGroup>(QorTest::MakePool(8, "p8", nullptr, 0, 0, false));
   group->AddChild(child);
   group->AddChild(child);
   EXPECT_EQ(group->_rebalChildren.size(), 1u);
}

} // namespace
