// Cluster-wide limits: the totals of hosts and VMs, the vCPUs-per-core and
// memory-overcommitment checks with their faults, and what the algorithm
// object adds while it is built.

#include "wyx/algo/engine/wyxClusterData.h"

#include "clusterBuilder.h"
#include "logCapture.h"
#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorOptions.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

namespace {

// The rebalance module with the VMs' own settings as cached entitlements.
class ClusterDataModule : public QorRebalanceModule {
public:
   using QorRebalanceModule::QorRebalanceModule;
   void GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const override { result = vm->_qorAlloc; }
};

// A working VM with the vCPUs and configured memory; by default one being
// powered on, which the totals do not hold yet.
Brakvel::Ref<QorRebalVm> MakeConsumer(QorId id, int vcpus, int memMB, ZynQorVmState state = QOR_VM_POWERING_ON)
{
   Brakvel::Ref<QorVm> model = QorTest::MakeVm(id, "vm-" + std::to_string(id), nullptr, state, 0, 0, 1);
   model->_numVcpus = vcpus;
   model->_memMB = memMB;
   return Brakvel::MakeRef<QorRebalVm>(model, 0);
}

// Totals as the algorithm leaves them: 16 cores, 65536 MB, 14 vCPUs and
// 90000 MB of VM memory placed.
WyxClusterData MakeData(int vcpusPct, int memPct)
{
   QorOptions options;
   options._intOpts[QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT]._value = vcpusPct;
   options._intOpts[QOR_OPT_MAX_CLUSTER_MEM_OVERCOMMIT_PCT]._value = memPct;
   WyxClusterData data;
   data.InitConstraintThresholds(options);
   data._totalCores = 16;
   data._totalMemCapacity = 65536;
   data._totalVcpus = 14;
   data._totalVmMemMB = 90000;
   return data;
}

TEST(WyxClusterDataTest, NewDataHasNoTotalsAndNoLimits)
{
   WyxClusterData data;
   EXPECT_EQ(data._totalCores, 0);
   EXPECT_EQ(data._maxMhz, 0);
   EXPECT_EQ(data._totalCpuCapacity, 0);
   EXPECT_EQ(data._totalMemCapacity, 0);
   EXPECT_EQ(data._totalVcpus, 0);
   EXPECT_EQ(data._totalVmMemMB, 0);
   EXPECT_EQ(data._vcpusPerClusterPct, -1);
   EXPECT_EQ(data._memOvercommitPerClusterPct, -1);
   // The options' defaults are no limit either.
   data.InitConstraintThresholds(QorOptions());
   EXPECT_EQ(data._vcpusPerClusterPct, -1);
   EXPECT_EQ(data._memOvercommitPerClusterPct, -1);
}

TEST(WyxClusterDataTest, HostsAndVmsAddUp)
{
   WyxClusterData data;
   Brakvel::Ref<QorHost> small = QorTest::MakeHost(1, "host-1", 16000, 65536);
   Brakvel::Ref<QorHost> large = QorTest::MakeHost(2, "host-2", 48000, 131072);
   large->_cpuMhz = 3000;
   large->_numCpuCores = 16;
   data.AddHost(*small);
   data.AddHost(*large);
   EXPECT_EQ(data._totalCores, 24);
   EXPECT_EQ(data._maxMhz, 3000);
   EXPECT_EQ(data._totalCpuCapacity, 64000);
   EXPECT_EQ(data._totalMemCapacity, 196608);

   data.AddVm(*MakeConsumer(20, 4, 8192)->_snapshotVm);
   data.AddVm(*MakeConsumer(21, 2, 2048)->_snapshotVm);
   EXPECT_EQ(data._totalVcpus, 6);
   EXPECT_EQ(data._totalVmMemMB, 10240);

   // Totals beyond 2^31 MB (thousands of large VMs) do not wrap.
   Brakvel::Ref<QorRebalVm> huge = MakeConsumer(22, 128, 2000000000);
   data.AddVm(*huge->_snapshotVm);
   data.AddVm(*huge->_snapshotVm);
   EXPECT_EQ(data._totalVmMemMB, 4000010240LL);
}

TEST(WyxClusterDataTest, VcpusPerCluster)
{
   struct Case {
      int pct;
      int vcpus;
      bool passes;
      int limit; // of the fault
   };
   // 14 of 16 cores' worth of vCPUs are placed.
   const std::vector<Case> cases = {
      {-1, 64, true, 0},  {100, 2, true, 0},  {100, 3, false, 16}, {100, 4, false, 16},
      {150, 10, true, 0}, {150, 11, false, 24}, {0, 1, false, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE("pct " + std::to_string(c.pct) + ", vcpus " + std::to_string(c.vcpus));
      const WyxClusterData data = MakeData(c.pct, -1);
      Brakvel::Ref<Kox::Fault::KoxFault> fault;
      EXPECT_EQ(data.CheckMaxVcpusPerCluster(*MakeConsumer(30, c.vcpus, 1024), fault), c.passes);
      EXPECT_EQ(data.CheckConstraints(*MakeConsumer(30, c.vcpus, 1024), fault), c.passes);
      if (c.passes) {
         continue;
      }
      auto* exceeded = dynamic_cast<Kox::Fault::NumVirtualCpusExceedsLimit*>(fault.GetPtr());
      ASSERT_NE(exceeded, nullptr);
      EXPECT_EQ(exceeded->maxSupportedVcpus, c.limit);
   }
}

TEST(WyxClusterDataTest, ClusterMemoryOvercommit)
{
   // 50 % over 65536 MB allows 98304 MB of configured VM memory; 90000 MB
   // are placed.
   struct Case {
      int pct;
      int memMB;
      bool passes;
   };
   for (const Case& c : {Case{-1, 1000000, true}, Case{50, 8304, true}, Case{50, 8305, false},
                         Case{0, 1, false}, Case{100, 41072, true}, Case{100, 41073, false}}) {
      SCOPED_TRACE("pct " + std::to_string(c.pct) + ", MB " + std::to_string(c.memMB));
      const WyxClusterData data = MakeData(-1, c.pct);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Brakvel::Ref<Kox::Fault::KoxFault> fault;
      EXPECT_EQ(data.CheckClusterMemOvercommit(*MakeConsumer(30, 2, c.memMB), fault), c.passes);
      if (c.passes) {
         EXPECT_TRUE(fault.IsNull());
         EXPECT_EQ(log.Count("Check memory overcommit"), 0u);
         continue;
      }
      ASSERT_FALSE(fault.IsNull());
      const Kox::Fault::KoxFault& refused = *fault;
      EXPECT_EQ(typeid(refused), typeid(Kox::Fault::InsufficientResourcesFault));
      const int maxMem = c.pct == 50 ? 98304 : c.pct == 100 ? 131072 : 65536;
      EXPECT_EQ(log.At(Brakvel::Service::Logger::info),
                std::vector<std::string>{"Check memory overcommit 90000 " + std::to_string(c.memMB) + " " +
                                         std::to_string(maxMem)});
   }
}

TEST(WyxClusterDataTest, AnAffinityGroupCountsEveryMember)
{
   Brakvel::Ref<QorRebalVm> a = MakeConsumer(30, 2, 4000);
   Brakvel::Ref<QorRebalVm> b = MakeConsumer(31, 1, 4304);
   Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
   group->AddVm(a.GetPtr());
   group->AddVm(b.GetPtr());

   // 3 vCPUs: 17 of 16 cores' worth.
   Brakvel::Ref<Kox::Fault::KoxFault> fault;
   EXPECT_FALSE(MakeData(100, -1).CheckMaxVcpusPerCluster(*group, fault));
   EXPECT_TRUE(MakeData(107, -1).CheckMaxVcpusPerCluster(*group, fault));
   // 8304 MB: exactly what 50 % leaves.
   EXPECT_TRUE(MakeData(-1, 50).CheckClusterMemOvercommit(*group, fault));
   b->_snapshotVm->_memMB = 4305;
   EXPECT_FALSE(MakeData(-1, 50).CheckClusterMemOvercommit(*group, fault));
}

// A VM the totals hold already (running, migrating, a spare VM) adds
// nothing when it is forced onto another host: it passes both checks even
// where the cluster is beyond its limits (14 vCPUs of 0 allowed, 90000 MB
// of 65536). A group adds only its members that are not counted yet: a VM
// being powered on with a running one is refused for its own 4000 MB.
TEST(WyxClusterDataTest, AVmTheTotalsHoldAddsNothing)
{
   struct Case {
      const char* name;
      std::vector<ZynQorVmState> members; // 2 vCPUs and 4000 MB each
      bool passes;
      const char* memLog; // of the memory check at 0 %, "" for none
   };
   const Case cases[] = {
      {"running", {QOR_VM_POWERED_ON}, true, ""},
      {"migrating", {QOR_VM_HOT_MIGRATING}, true, ""},
      {"spare", {QOR_VM_SPARE}, true, ""},
      {"running, in a group", {QOR_VM_POWERED_ON, QOR_VM_POWERED_ON}, true, ""},
      {"powering on, in a group with a running VM", {QOR_VM_POWERED_ON, QOR_VM_POWERING_ON}, false,
       "Check memory overcommit 90000 4000 65536"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Brakvel::Ref<QorAffinGroupInfo> group = Brakvel::MakeRef<QorAffinGroupInfo>();
      std::vector<Brakvel::Ref<QorRebalVm>> vms;
      for (const ZynQorVmState state : c.members) {
         vms.push_back(MakeConsumer(30 + static_cast<QorId>(vms.size()), 2, 4000, state));
         group->AddVm(vms.back().GetPtr());
      }
      const QorResourceConsumerInfo& consumer =
         vms.size() == 1 ? static_cast<const QorResourceConsumerInfo&>(*vms.front()) : *group;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      Brakvel::Ref<Kox::Fault::KoxFault> fault;
      EXPECT_EQ(MakeData(0, -1).CheckMaxVcpusPerCluster(consumer, fault), c.passes);
      EXPECT_EQ(MakeData(-1, 0).CheckClusterMemOvercommit(consumer, fault), c.passes);
      EXPECT_EQ(MakeData(0, 0).CheckConstraints(consumer, fault), c.passes);
      EXPECT_EQ(log.At(Brakvel::Service::Logger::info),
                c.passes ? std::vector<std::string>{} : std::vector<std::string>{c.memLog});
      // Within generous limits every consumer passes.
      EXPECT_TRUE(MakeData(200, 100).CheckConstraints(consumer, fault));
   }
}

TEST(WyxClusterDataTest, TheVcpuRefusalComesFirst)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   const WyxClusterData data = MakeData(100, 50);
   Brakvel::Ref<Kox::Fault::KoxFault> fault;
   EXPECT_FALSE(data.CheckConstraints(*MakeConsumer(30, 4, 50000), fault));
   EXPECT_NE(dynamic_cast<Kox::Fault::NumVirtualCpusExceedsLimit*>(fault.GetPtr()), nullptr);
   EXPECT_EQ(log.Count("Check memory overcommit"), 0u);

   fault = nullptr;
   EXPECT_FALSE(data.CheckConstraints(*MakeConsumer(30, 2, 50000), fault));
   ASSERT_FALSE(fault.IsNull());
   const Kox::Fault::KoxFault& refused = *fault;
   EXPECT_EQ(typeid(refused), typeid(Kox::Fault::InsufficientResourcesFault));
}

// The totals checked the long way: the VMs active as the object was built
// and those placed since. A running VM (2 vCPUs, 1000 MB) and a spare (1,
// 500) count as built; VM 32 (4, 2000) is placed, VM 33 (8, 4000) waits to be
// powered on. A total that drifted from those VMs stops the program.
TEST(WyxClusterDataTest, TheTotalsAreCheckedTheLongWay)
{
   struct Case {
      const char* name;
      void (*change)(WyxClusterData& data, const QorRebalVm& waiting);
      const char* stop; // the message, nullptr when the totals agree
   };
   const Case cases[] = {
      {"as kept", [](WyxClusterData&, const QorRebalVm&) {}, nullptr},
      {"a placed VM added again", [](WyxClusterData& data, const QorRebalVm& waiting) { data.AddPlacedVms(waiting); },
       nullptr},
      {"a waiting VM added without being placed",
       [](WyxClusterData& data, const QorRebalVm& waiting) { data.AddVm(*waiting._snapshotVm); },
       "cluster totals: vCPUs: kept 15, long way 7"},
      {"memory only", [](WyxClusterData& data, const QorRebalVm&) { data._totalVmMemMB -= 1; },
       "cluster totals: configured memory MB: kept 3499, long way 3500"},
      {"a placed VM the object does not have",
       [](WyxClusterData& data, const QorRebalVm&) { data._placedVmIds.insert(99); },
       "cluster totals: a placed VM: kept 99, long way none of that id"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorSnapshot::RebalVmMap vms;
      for (const auto& vm : {MakeConsumer(30, 2, 1000, QOR_VM_POWERED_ON), MakeConsumer(31, 1, 500, QOR_VM_SPARE),
                             MakeConsumer(32, 4, 2000), MakeConsumer(33, 8, 4000)}) {
         vms[vm->GetId()] = vm;
      }
      WyxClusterData data;
      for (const auto& entry : vms) {
         if (WyxClusterData::CountsVm(*entry.second)) {
            data.AddVm(*entry.second->_snapshotVm);
         }
      }
      data.AddPlacedVms(*vms.at(32));
      c.change(data, *vms.at(c.stop == nullptr ? 32 : 33));
      if (c.stop == nullptr) {
         data.CheckTotals(vms, vms);
      } else {
         EXPECT_DEATH(data.CheckTotals(vms, vms), c.stop);
      }
   }
}

TEST(WyxClusterDataTest, TheAlgorithmCountsConnectedHostsAndActiveVms)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 16000, 65536).Host(2, 16000, 65536).Host(3, 16000, 65536);
   b.Pool(10, QOR_INVALID_ID, QorTest::Cpu(), QorTest::Mem());
   b.Vm(20, 10, 1, QorTest::Cpu(), QorTest::Mem(), 4, 8192).Demand(20, 1000, 2048);
   b.Vm(21, 10, 2, QorTest::Cpu(), QorTest::Mem(), 2, 4096).Demand(21, 1000, 2048);
   // Powered off, not an agent VM: not active.
   b.Vm(22, 10, QOR_INVALID_ID, QorTest::Cpu(), QorTest::Mem(), 8, 16384);
   QorTest::Cluster cluster = b.Build();
   cluster.Host(3)->SetHostState(QOR_HOST_NOT_CONNECTED);
   cluster.Host(2)->_cpuMhz = 2600;

   Brakvel::Ref<ClusterDataModule> module = Brakvel::MakeRef<ClusterDataModule>(cluster.spi.GetPtr());
   module->GetOptions()->_intOpts[QOR_OPT_MAX_VCPUS_PER_CLUSTER_PCT]._value = 200;
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      Brakvel::MakeRef<QorRebalanceAlgorithm>(module.GetPtr(), cluster.config.GetPtr(), cluster.stats.GetPtr());
   const WyxClusterData& data = algo->_wyxClusterData;
   EXPECT_EQ(data._totalCores, 16);
   EXPECT_EQ(data._maxMhz, 2600);
   EXPECT_EQ(data._totalCpuCapacity, 32000);
   EXPECT_EQ(data._totalMemCapacity, 131072);
   EXPECT_EQ(data._totalVcpus, 6);
   EXPECT_EQ(data._totalVmMemMB, 12288);
   EXPECT_EQ(data._vcpusPerClusterPct, 200);
   EXPECT_EQ(data._memOvercommitPerClusterPct, -1);
}

} // namespace
