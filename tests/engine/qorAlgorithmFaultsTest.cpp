// The faults the algorithm records: the choice of the management API's fault
// for a shortfall (minimum powered-on capacity, no compatible host, soft and
// quarantine rules, pinned VMs and their groups), the reason, VM and host it
// is filed under, the faults kept when a VM already has one, and the log
// line of a capacity fault's argument.

#include "engineTestSupport.h"
#include "logCapture.h"
#include "moduleTestSupport.h"

#include "wyx/algo/engine/qorFaultArgument.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorPlacementGroup.h"
#include "wyx/algo/qorVm.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// Host 1 (20000 MHz, 65536 MB) is up; hosts 2 and 3 of the same size are in
// standby, so the active capacity is host 1's alone. VMs 20, 21 and 22 run
// on host 1, VM 23 on host 3; every VM may run on every host.
QorTest::Cluster FaultCluster()
{
   // The standby states go onto the built cluster and not into the builder, and before a test
   // makes an algorithm object from it. VM 23 stays registered on host 3 although that host is in
   // standby; the rule tests use it as the VM whose host differs from the others'.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 1024);
   b.Vm(22, 10, 1, Cpu(), Mem()).Demand(22, 1000, 1024);
   b.Vm(23, 10, 3, Cpu(), Mem()).Demand(23, 1000, 1024);
   QorTest::Cluster cluster = b.Build();
   cluster.Host(2)->SetHostState(QOR_HOST_STANDBY);
   cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
   return cluster;
}

// Each test follows one order: change the cluster or the module, call Algorithm(), then change the
// algorithm object's own working state if needed, and run one fault method. The faults are then
// read back by key with FaultAt and counted with CountAll, so that an extra fault fails the test
// as well as a missing one.
class AlgorithmFaultsTest : public ::testing::Test {
protected:
   AlgorithmFaultsTest() : e(FaultCluster()), module(MakeRef<QorTest::TestRebalanceModule>(e.cluster.spi.GetPtr()))
   {
      // The standby hosts are measured too, so all three hosts have a reservation capacity equal
      // to their total, and only the host state sets them apart.
      e.MeasureAllHosts();
      for (const auto& vm : e.cluster.vms) {
         vm.second->_compatSet = HostSet({1, 2, 3});
      }
   }

   // Unlike the Algorithm() of EngineCluster, this one uses the fixture's TestRebalanceModule, on
   // which the tests set the minimum powered-on capacity. The raw pointers passed here belong to
   // objects the fixture holds, so they live as long as the test does.
   Ref<QorRebalanceAlgorithm> Algorithm() const
   {
      Ref<QorRebalanceAlgorithm> algo(new QorRebalanceAlgorithm(module.GetPtr(), e.cluster.config.GetPtr(),
                                                                e.cluster.stats.GetPtr()));
      algo->EntitlementSetup(false);
      return algo;
   }

   static QorHostSet HostSet(std::initializer_list<QorId> ids)
   {
      QorHostSet set;
      for (const QorId id : ids) {
         set.AddHostId(id);
      }
      return set;
   }

   // Must stay declared before `module`: members are initialized in declaration order, and the
   // module is built from e.cluster.spi.
   QorTest::EngineCluster e;
   Ref<QorTest::TestRebalanceModule> module;
};

// The fault recorded under the three keys, null when there is none.
const Kox::Fault::KoxFault* FaultAt(const QorFaults& faults, QorReasonCode reason, QorId vmId, QorId hostId,
                                    const FaultArgument** arg = nullptr)
{
   SingleFault fault;
   if (!faults.GetFaultByReasonVmHost(reason, vmId, hostId, fault)) {
      return nullptr;
   }
   // Written only when a fault was found; otherwise the caller's pointer keeps the value it had,
   // which is why callers start it at null.
   if (arg != nullptr) {
      *arg = fault._arg.GetPtr();
   }
   // The result does not own the fault. The local `fault` drops its reference on return, so the
   // pointer is good only while `faults` still holds the entry.
   return fault._fault.GetPtr();
}

// The dynamic type of a fault (kept out of the assertions, so that the
// operand of typeid is a plain reference).
const std::type_info& TypeOf(const Kox::Fault::KoxFault& fault)
{
   // The comparison is by exact type: an object of a class derived from the expected fault does
   // not match. That is what justifies the static_cast that follows many of these checks.
   return typeid(fault);
}

size_t CountAll(const QorFaults& faults)
{
   // All the tests file their faults under real reasons, so leaving out the invalid one still
   // counts everything they record.
   return faults.CountAllExcept(QOR_REASON_INVALID);
}

// ------------------------------------------------ minimum powered-on capacity

struct MinCapCase {
   // One row: the minimum set on the module and the fault expected from it. When `fault` is false
   // the last three fields are not read.
   const char* name;
   int minCpu;
   int minMem;
   bool fault;
   bool cpu; // which fault, when there is one
   int64_t available;
   // The shortfall, not the whole minimum. With 20000 MHz active and a minimum of 21000,
   // `available` is 20000 and `requested` is 1000.
   int64_t requested;
};

// The resource reported is the one whose shortfall is the larger part of its own active capacity.
// For a minimum of 22000 MHz and 66536 MB, CPU lacks 2000 / 20000 = 0.1 and memory 1000 / 65536,
// about 0.015, so CPU is named. A minimum equal to the active capacity is met, and 1 more is
// already a fault.
TEST_F(AlgorithmFaultsTest, MinPoweredOnCapacityFaultNamesTheResourceShortestOfItsActiveCapacity)
{
   // Active capacity: host 1 alone, 20000 MHz and 65536 MB.
   const MinCapCase cases[] = {
      {"met", 20000, 65536, false, false, 0, 0},
      {"below active", 1000, 1000, false, false, 0, 0},
      {"cpu only", 21000, 0, true, true, 20000, 1000},
      {"mem only", 0, 70000, true, false, 65536, 4464},
      {"cpu short by 1 MHz", 20001, 0, true, true, 20000, 1},
      {"mem short by 1 MB", 0, 65537, true, false, 65536, 1},
      // 1000 / 20000 = 0.05 against 4096 / 65536 = 0.0625.
      {"mem the larger share", 21000, 69632, true, false, 65536, 4096},
      {"cpu the larger share", 22000, 66536, true, true, 20000, 2000},
      // 5000 / 20000 = 16384 / 65536: a tie goes to memory.
      {"tie", 25000, 81920, true, false, 65536, 16384},
   };
   for (const MinCapCase& c : cases) {
      SCOPED_TRACE(c.name);
      module->SetMinPoweredOnCapacity(c.minCpu, c.minMem, false);
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      // A new null reference for each row, so the null check below shows that a false return
      // leaves the fault unset and cannot pass or fail on a leftover from the row before.
      Ref<Kox::Fault::KoxFault> fault;
      ASSERT_EQ(algo->GenerateMinPoweredOnCapFault(fault), c.fault);
      if (!c.fault) {
         EXPECT_TRUE(fault.IsNull());
         continue;
      }
      ASSERT_FALSE(fault.IsNull());
      if (c.cpu) {
         // The type has to be settled before the cast below. ASSERT leaves the whole test
         // function, so after a mismatch the remaining rows do not run.
         ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyCpuResource));
         const auto& cpu = static_cast<const Kox::Fault::InsufficientStandbyCpuResource&>(*fault);
         EXPECT_EQ(cpu.available, c.available);
         EXPECT_EQ(cpu.requested, c.requested);
      } else {
         ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyMemoryResource));
         const auto& mem = static_cast<const Kox::Fault::InsufficientStandbyMemoryResource&>(*fault);
         EXPECT_EQ(mem.available, c.available);
         EXPECT_EQ(mem.requested, c.requested);
      }
   }
}

// An active capacity of 1 is a finite divisor like any other: the shares
// compared are needed / active, whichever resource has the one.
TEST_F(AlgorithmFaultsTest, MinPoweredOnCapacityFaultDividesByAnActiveCapacityOfOne)
{
   struct Case {
      const char* name;
      int activeCpu, activeMem, minCpu, minMem;
      bool cpu;
      int available, requested;
   } cases[] = {
      // CPU lacks 5 of 2 (2.5), memory 2 of 1 (2): CPU.
      {"memory of 1 MB", 2, 1, 7, 3, true, 2, 5},
      // CPU lacks 2 of 1 (2), memory 5 of 2 (2.5): memory.
      {"cpu of 1 MHz", 1, 2, 3, 7, false, 2, 5},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      module->SetMinPoweredOnCapacity(c.minCpu, c.minMem, false);
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      // These replace the 20000 MHz and 65536 MB that host 1 contributes, after the entitlement
      // setup has run inside Algorithm(). The minimum still comes from the module, so in the first
      // row CPU needs 7 - 2 = 5 more and memory 3 - 1 = 2 more.
      algo->_activeCap[QOR_RESOURCE_CPU] = c.activeCpu;
      algo->_activeCap[QOR_RESOURCE_MEM] = c.activeMem;
      Ref<Kox::Fault::KoxFault> fault;
      ASSERT_TRUE(algo->GenerateMinPoweredOnCapFault(fault));
      if (c.cpu) {
         ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyCpuResource));
         EXPECT_EQ(static_cast<const Kox::Fault::InsufficientStandbyCpuResource&>(*fault).available, c.available);
         EXPECT_EQ(static_cast<const Kox::Fault::InsufficientStandbyCpuResource&>(*fault).requested, c.requested);
      } else {
         ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyMemoryResource));
         EXPECT_EQ(static_cast<const Kox::Fault::InsufficientStandbyMemoryResource&>(*fault).available, c.available);
         EXPECT_EQ(static_cast<const Kox::Fault::InsufficientStandbyMemoryResource&>(*fault).requested, c.requested);
      }
   }
}

TEST_F(AlgorithmFaultsTest, MinPoweredOnCapacityFaultWithNoActiveHostIsNotADivisionByZero)
{
   // Host 1 was the only host up, so now both active capacities are 0 and neither can serve as a
   // divisor for the shares.
   e.cluster.Host(1)->SetHostState(QOR_HOST_STANDBY);
   module->SetMinPoweredOnCapacity(1000, 1000, false);
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   Ref<Kox::Fault::KoxFault> fault;
   ASSERT_TRUE(algo->GenerateMinPoweredOnCapFault(fault));
   // Both resources lack all of their need: equal shares, memory reported.
   ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyMemoryResource));
   // The fault carries the true active capacity of 0, whatever the method uses to compare the
   // shares.
   EXPECT_EQ(static_cast<const Kox::Fault::InsufficientStandbyMemoryResource&>(*fault).available, 0);
}

TEST_F(AlgorithmFaultsTest, MinPoweredOnCapacityFaultIsFiledForNoVmAndNoHostUnlessStandbyAlreadyExplainsIt)
{
   // The same minimum as the row in which memory has the larger share (0.0625 against 0.05), so
   // the fault filed is the memory one.
   module->SetMinPoweredOnCapacity(21000, 69632, false);
   {
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      algo->AddMinPoweredOnCapFaults(powerSaving);
      ASSERT_EQ(CountAll(algo->_faults), 1u);
      const Kox::Fault::KoxFault* fault = FaultAt(algo->_faults, powerSaving, QOR_INVALID_ID, QOR_INVALID_ID);
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientStandbyMemoryResource));
   }
   {
      // An enter-standby fault of one VM does not explain the cluster's
      // shortfall.
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      // The key names VM 20, so this entry concerns one VM. Only an enter-standby fault filed
      // without a VM, as in the loop below, keeps the capacity fault from being added.
      algo->_faults.AddFault(enterStandby, 20, 1, MakeRef<Kox::Fault::InvalidState>());
      algo->AddMinPoweredOnCapFaults(increaseCapacity);
      EXPECT_NE(FaultAt(algo->_faults, increaseCapacity, QOR_INVALID_ID, QOR_INVALID_ID), nullptr);
   }
   // The reason passed in makes no difference: once a host's enter-standby fault without a VM is
   // present, nothing is added under any of the three. Each pass builds its own algorithm object,
   // so its fault list starts with that single entry.
   for (const QorReasonCode reason : {powerSaving, enterStandby, increaseCapacity}) {
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      algo->_faults.AddFault(enterStandby, QOR_INVALID_ID, 2, MakeRef<Kox::Fault::InvalidState>());
      algo->AddMinPoweredOnCapFaults(reason);
      EXPECT_EQ(CountAll(algo->_faults), 1u) << ReasonCodeToIdentifier(reason);
      EXPECT_NE(FaultAt(algo->_faults, enterStandby, QOR_INVALID_ID, 2), nullptr);
   }
}

// ---------------------------------------------------------- simple builders

TEST_F(AlgorithmFaultsTest, NoCompatibleHostFaultNamesTheVmOnlyWhenHardRulesAreTheCause)
{
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   Ref<Kox::Fault::KoxFault> fault;
   algo->GenerateNoCompatibleHostFault(true, "vm-20", fault);
   ASSERT_FALSE(fault.IsNull());
   EXPECT_EQ(TypeOf(*fault), typeid(Kox::Fault::NoCompatibleHost));

   // The reference still holds the fault of the first call, so the type check below also shows
   // that the method replaces what it is handed.
   algo->GenerateNoCompatibleHostFault(false, "vm-20", fault);
   ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::NoCompatibleHardAffinityHost));
   EXPECT_EQ(static_cast<const Kox::Fault::NoCompatibleHardAffinityHost&>(*fault).vmName, "vm-20");
}

TEST_F(AlgorithmFaultsTest, ClusterAndVmFaultsAreFiledUnderTheirKeys)
{
   // The two methods differ in the key they use: the first files for the cluster, with neither VM
   // nor host, the second for the given VM with no host. Each takes the reason from its caller.
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   algo->AddIolbDisabledInternallyFault(iolbDisabledInternal);
   algo->AddInsufficientFailoverResourcesFault(unreservedCapacity, 21);

   const Kox::Fault::KoxFault* iolb = FaultAt(algo->_faults, iolbDisabledInternal, QOR_INVALID_ID, QOR_INVALID_ID);
   ASSERT_NE(iolb, nullptr);
   EXPECT_EQ(TypeOf(*iolb), typeid(Kox::Fault::StorageWyxIolbDisabledInternally));
   const Kox::Fault::KoxFault* failover = FaultAt(algo->_faults, unreservedCapacity, 21, QOR_INVALID_ID);
   ASSERT_NE(failover, nullptr);
   EXPECT_EQ(TypeOf(*failover), typeid(Kox::Fault::InsufficientFailoverResourcesFault));
   EXPECT_EQ(CountAll(algo->_faults), 2u);
}

TEST_F(AlgorithmFaultsTest, FaultForVmsRecordsTheOneFaultForEveryConsumer)
{
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   // The extra parentheses are needed. Without them the line would declare a function that takes a
   // parameter named `algo`, and the inserts below would not compile. The ordering object is built
   // from the algorithm, which therefore has to outlive the set.
   QorConsumersLarger consumers((QorResourceConsumerInfoLarger(*algo)));
   consumers.insert(Ref<QorResourceConsumerInfo>(algo->FindRebalVm(20)));
   consumers.insert(Ref<QorResourceConsumerInfo>(algo->FindRebalVm(23)));
   Ref<Kox::Fault::KoxFault> fault = MakeRef<Kox::Fault::InsufficientFailoverResourcesFault>();
   algo->AddFaultForVms(hostMaint, consumers, fault);

   EXPECT_EQ(CountAll(algo->_faults), 2u);
   // Comparing pointers shows that both entries refer to the one fault object passed in, not to
   // copies. VM 23 gets its entry although its host is in standby.
   EXPECT_EQ(FaultAt(algo->_faults, hostMaint, 20, QOR_INVALID_ID), fault.GetPtr());
   EXPECT_EQ(FaultAt(algo->_faults, hostMaint, 23, QOR_INVALID_ID), fault.GetPtr());
}

TEST_F(AlgorithmFaultsTest, FailoverFaultsSkipVmsThatAlreadyHaveAFaultUnderTheReason)
{
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   // VM 20 has a fault of its own under the reason (on some host); VM 21
   // only under another reason.
   Ref<Kox::Fault::KoxFault> own = MakeRef<Kox::Fault::InsufficientResourcesFault>();
   // Filed on host 1, while the failover fault would go under no host. The check for an existing
   // fault therefore has to go by reason and VM and disregard the host; a lookup of the exact key
   // would miss this entry and add a second fault.
   algo->_faults.AddFault(powerOnVm, 20, 1, own);
   algo->_faults.AddFault(antiAffin, 21, QOR_INVALID_ID, MakeRef<Kox::Fault::RuleViolation>());

   // The list may hold null entries, which are passed over. VM 21 must still get its fault,
   // because the one it has is under another reason.
   const std::vector<QorVm*> vms = {e.cluster.Vm(20).GetPtr(), e.cluster.Vm(21).GetPtr(), nullptr};
   algo->AddVmInsufficientFailoverResourcesFault(powerOnVm, vms);

   EXPECT_EQ(FaultAt(algo->_faults, powerOnVm, 20, 1), own.GetPtr());
   EXPECT_EQ(FaultAt(algo->_faults, powerOnVm, 20, QOR_INVALID_ID), nullptr);
   const Kox::Fault::KoxFault* added = FaultAt(algo->_faults, powerOnVm, 21, QOR_INVALID_ID);
   ASSERT_NE(added, nullptr);
   EXPECT_EQ(TypeOf(*added), typeid(Kox::Fault::InsufficientFailoverResourcesFault));
   // The two faults put in beforehand and the one added for VM 21.
   EXPECT_EQ(CountAll(algo->_faults), 3u);
}

TEST_F(AlgorithmFaultsTest, FailoverFaultsOfPlacementGroupsCoverEveryEntryOnce)
{
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   Ref<Kox::Fault::KoxFault> own = MakeRef<Kox::Fault::NoCompatibleHost>();
   // VM 22 sits in the first group next to VM 20, so this checks that a member with a fault is
   // skipped while the rest of its group is still handled.
   algo->_faults.AddFault(powerOnVm, 22, QOR_INVALID_ID, own);

   Ref<QorInitPlaceGroup> first = MakeRef<QorInitPlaceGroup>();
   first->AddVm(MakeRef<QorInitPlaceVm>(e.cluster.Vm(20)));
   first->AddVm(MakeRef<QorInitPlaceVm>(e.cluster.Vm(22)));
   Ref<QorInitPlaceGroup> second = MakeRef<QorInitPlaceGroup>();
   second->AddVm(MakeRef<QorInitPlaceVm>(e.cluster.Vm(21)));
   // The same VM again in a later group gets no second fault.
   second->AddVm(MakeRef<QorInitPlaceVm>(e.cluster.Vm(20)));
   const QorInitPlaceGroupList groups = {first, second};

   algo->AddVmInsufficientFailoverResourcesFault(powerOnVm, groups);

   EXPECT_EQ(FaultAt(algo->_faults, powerOnVm, 22, QOR_INVALID_ID), own.GetPtr());
   for (const QorId vmId : {20, 21}) {
      const Kox::Fault::KoxFault* fault = FaultAt(algo->_faults, powerOnVm, vmId, QOR_INVALID_ID);
      ASSERT_NE(fault, nullptr) << vmId;
      EXPECT_EQ(TypeOf(*fault), typeid(Kox::Fault::InsufficientFailoverResourcesFault));
   }
   // The fault VM 22 already had, plus one each for VMs 20 and 21, though VM 20 appears in both
   // groups.
   EXPECT_EQ(CountAll(algo->_faults), 3u);
}

// ------------------------------------------------------------------- rules

TEST_F(AlgorithmFaultsTest, SoftRuleFaultsForVmsOffTheirPreferredHosts)
{
   // VM 20: preferred hosts elsewhere. VM 21: no preferred host at all.
   // VM 22: on a preferred host. VM 23: its host is not even compatible.
   e.cluster.Vm(20)->_preferredSet = HostSet({2});
   e.cluster.Vm(22)->_preferredSet = HostSet({1, 2});
   // VM 23 runs on host 3, which this set leaves out. The VM is then off its compatible hosts
   // altogether, and no soft-rule fault is recorded for it.
   e.cluster.Vm(23)->_compatSet = HostSet({1, 2});
   Ref<QorRebalanceAlgorithm> algo = Algorithm();

   // No VM has the id 99; an unknown id must be skipped without stopping the work on the others.
   algo->AddSoftRuleVioFaults({20, 21, 22, 23, 99});

   EXPECT_EQ(CountAll(algo->_faults), 2u);
   // The fault is filed under the host the VM runs on now, host 1, not under the preferred host 2.
   // Because a preferred host does exist, the fault is about the impact of the correction; VM 21,
   // with an empty preferred set, gets the fault for having no such host.
   const Kox::Fault::KoxFault* impact = FaultAt(algo->_faults, vmHostSoftAffinity, 20, 1);
   ASSERT_NE(impact, nullptr);
   ASSERT_EQ(TypeOf(*impact), typeid(Kox::Fault::SoftRuleVioCorrectionImpact));
   EXPECT_EQ(static_cast<const Kox::Fault::SoftRuleVioCorrectionImpact&>(*impact).vmName, "vm-20");
   const Kox::Fault::KoxFault* none = FaultAt(algo->_faults, vmHostSoftAffinity, 21, 1);
   ASSERT_NE(none, nullptr);
   ASSERT_EQ(TypeOf(*none), typeid(Kox::Fault::NoCompatibleSoftAffinityHost));
   EXPECT_EQ(static_cast<const Kox::Fault::NoCompatibleSoftAffinityHost&>(*none).vmName, "vm-21");
}

TEST_F(AlgorithmFaultsTest, QuarantineFaultsForVmsOnQuarantinedPreferredHosts)
{
   // VM 23 is given this set as well and then narrowed to host 2 just below, which puts its
   // current host 3 outside its preferred hosts.
   for (const QorId vmId : {20, 21, 22, 23}) {
      e.cluster.Vm(vmId)->_preferredSet = HostSet({1, 2});
   }
   e.cluster.Vm(23)->_preferredSet = HostSet({2});
   Ref<QorRebalanceAlgorithm> algo = Algorithm();
   // VM 20 has a healthy host elsewhere, VM 21 none, VM 22 runs on a healthy
   // host, VM 23's host (3) is not preferred.
   algo->FindRebalVm(20)->_healthyHosts = HostSet({2});
   // The healthy sets belong to the algorithm's working VMs, so they can be set only once the
   // algorithm object exists. An empty set here means that VM 21 has nowhere healthy to go, which
   // selects the other fault type from VM 20's.
   algo->FindRebalVm(21)->_healthyHosts = QorHostSet();
   algo->FindRebalVm(22)->_healthyHosts = HostSet({1});
   // Empty like VM 21's set, so the only thing that keeps VM 23 from getting a fault is that its
   // host is not a preferred one.
   algo->FindRebalVm(23)->_healthyHosts = QorHostSet();

   algo->AddQuarantineRuleVioFaults({20, 21, 22, 23});

   EXPECT_EQ(CountAll(algo->_faults), 2u);
   const struct {
      QorId vmId;
      const char* faultType;
   } expected[] = {
      {20, Kox::Fault::QuarantineModeFault::FAULTTYPE_CORRECTIONIMPACT},
      {21, Kox::Fault::QuarantineModeFault::FAULTTYPE_NOCOMPATIBLENONQUARANTINEDHOST},
   };
   for (const auto& x : expected) {
      const Kox::Fault::KoxFault* fault = FaultAt(algo->_faults, hostInDegradation, x.vmId, 1);
      ASSERT_NE(fault, nullptr) << x.vmId;
      ASSERT_EQ(TypeOf(*fault), typeid(Kox::Fault::QuarantineModeFault));
      const auto& quarantine = static_cast<const Kox::Fault::QuarantineModeFault&>(*fault);
      EXPECT_EQ(quarantine.vmName, "vm-" + std::to_string(x.vmId));
      EXPECT_EQ(quarantine.faultType, x.faultType);
   }
}

TEST_F(AlgorithmFaultsTest, WyxDisabledFaultCopiesTheRegisteredHostsFaultOrExplainsTheIncompatibility)
{
   // VM 21 is registered on host 1 but may run only on hosts 2 and 3, while VM 22 may run nowhere.
   // These are the two ways in which the registered host can be ruled out.
   e.cluster.Vm(21)->_compatSet = HostSet({2, 3});
   e.cluster.Vm(22)->_compatSet = QorHostSet();
   Ref<QorRebalanceAlgorithm> algo = Algorithm();

   QorFaults source;
   Ref<Kox::Fault::KoxFault> onHost = MakeRef<Kox::Fault::InsufficientResourcesFault>();
   const Ref<FaultArgument> arg = MakeRef<ResourceFaultArgument>(10, 20);
   source.AddFault(powerOnVm, 20, 1, onHost, arg);
   // A fault that must not be copied. Host 1 is not compatible with VM 21, so the target gets the
   // automation-disabled fault in place of this one.
   source.AddFault(powerOnVm, 21, 1, MakeRef<Kox::Fault::InvalidState>());

   QorFaults target;
   algo->AddWyxDisabledFault(algo->FindRebalVm(20), source, target);
   algo->AddWyxDisabledFault(algo->FindRebalVm(21), source, target);
   algo->AddWyxDisabledFault(algo->FindRebalVm(22), source, target);

   EXPECT_EQ(CountAll(target), 3u);
   const FaultArgument* copiedArg = nullptr;
   EXPECT_EQ(FaultAt(target, powerOnVm, 20, 1, &copiedArg), onHost.GetPtr());
   // The argument is carried over together with the fault, and as the same object.
   EXPECT_EQ(copiedArg, arg.GetPtr());
   const Kox::Fault::KoxFault* disabled = FaultAt(target, powerOnVm, 21, 1);
   ASSERT_NE(disabled, nullptr);
   EXPECT_EQ(TypeOf(*disabled), typeid(Kox::Fault::WyxDisabledOnVm));
   // Even with no compatible host, the fault is filed under host 1, where the VM is registered.
   const Kox::Fault::KoxFault* noHost = FaultAt(target, powerOnVm, 22, 1);
   ASSERT_NE(noHost, nullptr);
   EXPECT_EQ(TypeOf(*noHost), typeid(Kox::Fault::NoCompatibleHost));
}

// The registered host is allowed but the search left no fault there (it met
// no working host to fault): the fault is that of the host's state,
// InvalidHostState for a host that takes no VMs (one the server left out of
// the configuration counts as not connected), the automation-disabled fault
// for one that is up. Nothing is alerted.
TEST_F(AlgorithmFaultsTest, WyxDisabledFaultWithoutASourceFaultIsThatOfTheHostsState)
{
   struct Case {
      const char* name;
      ZynQorHostState state;
      bool leftOut;
      // A reference is enough, since the object that typeid yields lives until the program ends.
      const std::type_info& fault;
   };
   const Case cases[] = {
      {"host up", QOR_HOST_OK, false, typeid(Kox::Fault::WyxDisabledOnVm)},
      {"host not connected", QOR_HOST_NOT_CONNECTED, false, typeid(Kox::Fault::InvalidHostState)},
      {"host going down", QOR_HOST_GOING_DOWN, false, typeid(Kox::Fault::InvalidHostState)},
      {"host left out of the configuration", QOR_HOST_NOT_CONNECTED, true, typeid(Kox::Fault::InvalidHostState)},
   };
   // VM 20 is registered on host 1; the rows change host 1 in turn (the one
   // that leaves it out of the configuration last).
   const QorId hostId = 1;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      e.cluster.Host(hostId)->SetHostState(c.state);
      if (c.leftOut) {
         // The host leaves both sets of the configuration before the algorithm is built from it,
         // so VM 20 names a registered host that the configuration no longer lists.
         for (QorIdSet<QorHost>* hosts : {&e.cluster.config->_hosts, &e.cluster.config->_hostsWithStats}) {
            hosts->erase(e.cluster.Host(hostId));
         }
      }
      Ref<QorRebalanceAlgorithm> algo = Algorithm();
      // Started after the algorithm is built, so what its setup logs cannot affect the count at
      // the end of the row.
      QorTest::LogCapture log;
      QorFaults source;
      QorFaults target;
      algo->AddWyxDisabledFault(algo->FindRebalVm(20), source, target);
      EXPECT_EQ(CountAll(target), 1u);
      const Kox::Fault::KoxFault* fault = FaultAt(target, powerOnVm, 20, hostId);
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(TypeOf(*fault), c.fault);
      EXPECT_EQ(log.Count("getFault"), 0u);
   }
}

TEST_F(AlgorithmFaultsTest, PinnedMoveFaultsForAVmAndForEachMemberOfAGroup)
{
   e.cluster.Vm(21)->_automationLevel = QOR_DISABLED;
   Ref<QorRebalanceAlgorithm> algo = Algorithm();

   QorFaults single;
   // VM 20's automation level was not set to disabled, yet it gets the fault: for a single VM the
   // method relies on the caller having found it pinned. For a group, below, it looks at each
   // member.
   algo->AddPinnedMoveFaults(hostMaint, algo->FindRebalVm(20), single);
   EXPECT_EQ(CountAll(single), 1u);
   const Kox::Fault::KoxFault* vmFault = FaultAt(single, hostMaint, 20, QOR_INVALID_ID);
   ASSERT_NE(vmFault, nullptr);
   EXPECT_EQ(TypeOf(*vmFault), typeid(Kox::Fault::WyxDisabledOnVm));

   // One pinned and one movable member.
   Ref<QorAffinGroupInfo> group = MakeRef<QorAffinGroupInfo>();
   group->AddVm(algo->FindRebalVm(21));
   group->AddVm(algo->FindRebalVm(22));
   QorFaults faults;
   // Each member gets a fault that fits its own case: VM 21 because its automation is disabled, VM
   // 22 because the rule ties it to a member that cannot move.
   algo->AddPinnedMoveFaults(jointAffin, group.GetPtr(), faults);

   EXPECT_EQ(CountAll(faults), 2u);
   const Kox::Fault::KoxFault* pinned = FaultAt(faults, jointAffin, 21, QOR_INVALID_ID);
   ASSERT_NE(pinned, nullptr);
   EXPECT_EQ(TypeOf(*pinned), typeid(Kox::Fault::WyxDisabledOnVm));
   const FaultArgument* arg = nullptr;
   const Kox::Fault::KoxFault* rule = FaultAt(faults, jointAffin, 22, QOR_INVALID_ID, &arg);
   ASSERT_NE(rule, nullptr);
   EXPECT_EQ(TypeOf(*rule), typeid(Kox::Fault::RuleViolation));
   // The argument comes back as its base type; the cast gives null if some other kind was stored,
   // and the next check stops the test before it is used.
   const RuleInfoArgument* info = dynamic_cast<const RuleInfoArgument*>(arg);
   ASSERT_NE(info, nullptr);
   EXPECT_EQ(info->_ruleType, QOR_AFFINITY);
   EXPECT_EQ(info->_vmId, 22u);
   // An affinity rule has no opposing VM, so this field holds the invalid id.
   EXPECT_EQ(info->_antiAffinVmId, QOR_INVALID_ID);
}

// --------------------------------------------------------- fault arguments

TEST(ResourceFaultArgumentTest, PrintLogsBothAmountsAtTheConvertedLevel)
{
   const struct {
      int component;
      int platform;
   } levels[] = {
      {ZYNLOG_LEVEL_INFO, Brakvel::Service::Logger::info},
      {ZYNLOG_LEVEL_WARNING, Brakvel::Service::Logger::warning},
      {ZYNLOG_LEVEL_ERROR, Brakvel::Service::Logger::error},
      {ZYNLOG_LEVEL_DEBUG, Brakvel::Service::Logger::verbose},
      {ZYNLOG_LEVEL_TRIVIA, Brakvel::Service::Logger::trivia},
   };
   // The first amount is negative and the second is 2 to the power of 33, beyond 32 bits, so a
   // formatter that dropped the sign or cut the value to 32 bits would print a different line.
   const ResourceFaultArgument arg(-5, 8589934592LL);
   for (const auto& level : levels) {
      // A new capture for each row that takes in all levels: the verbose and trivia lines are seen
      // too, and the expected vector of exactly one line is not upset by earlier rows.
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      arg.Print(level.component);
      EXPECT_EQ(log.At(level.platform), std::vector<std::string>{"ResourceFaultArgument: -5 8589934592"})
         << level.component;
   }
}

TEST(ResourceFaultArgumentTest, PrintBelowTheDefaultLoggersLevelWritesNothing)
{
   QorTest::LogCapture log;
   Brakvel::Service::GetDefaultLogger()->SetLevel(Brakvel::Service::Logger::info);
   ResourceFaultArgument(1, 2).Print(ZYNLOG_LEVEL_DEBUG);
   // The default logger is shared by the whole test program, so the level is cleared before the
   // check and does not carry over into later tests.
   Brakvel::Service::GetDefaultLogger()->ClearLevel();
   EXPECT_TRUE(log.Lines().empty());
}

TEST(ResourceFaultArgumentDeathTest, PrintAtAnImpossibleLevelStops)
{
   // The statement runs in a child process, so the stop does not end the test program; the text is
   // matched against what the child writes to its error output. The suite name ends in DeathTest
   // so that googletest runs it ahead of the other suites.
   EXPECT_DEATH(ResourceFaultArgument(1, 2).Print(7), "NOT_REACHED");
}

} // namespace
