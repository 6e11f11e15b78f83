// Forced moves, the rules of making room on one host: when an attempt is
// not even made (host not allowed, recursion off or exhausted, a host that
// is not up), and the consumers that the search for a destination leaves
// alone (a VM in a live migration, a VM being powered on beyond the
// cluster-wide vCPU limit).

#include "mandatoryTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Hosts;
using QorTest::Mem;

// Three hosts of 10000 MHz. VM 20 (reserving 6000 MHz) runs on host 1 but
// its hard rules allow host 2 only; host 2 is held by VM 22 (also 6000 MHz
// reserved), which may run anywhere; host 3 holds VM 23 (1000 MHz). VM 22
// must leave host 2 (for host 3) before VM 20 fits there.
QorTest::MandatoryCluster ForcedRulesCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->_compatSet = Hosts({2});
   return m;
}

TEST(ForcedMoveRoom, WhenRoomIsMadeOnAHost)
{
   struct Case {
      const char* name;
      QorHostSet allowed;
      int numRecur;
      bool recursion;
      ZynQorHostState host2;
      bool made;
   };
   const Case cases[] = {
      {"host allowed, first level", Hosts({1, 2, 3}), 0, true, QOR_HOST_OK, true},
      {"host not allowed", Hosts({1, 3}), 0, true, QOR_HOST_OK, false},
      {"recursion switched off", Hosts({1, 2, 3}), 0, false, QOR_HOST_OK, false},
      // The default depth is 1: level 1 may not go deeper.
      {"recursion depth reached", Hosts({1, 2, 3}), 1, true, QOR_HOST_OK, false},
      {"host going down", Hosts({1, 2, 3}), 0, true, QOR_HOST_GOING_DOWN, false},
      {"host in standby", Hosts({1, 2, 3}), 0, true, QOR_HOST_STANDBY, false},
      // A host leaving standby counts as up.
      {"host leaving standby", Hosts({1, 2, 3}), 0, true, QOR_HOST_EXIT_STANDBY, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = ForcedRulesCluster();
      m.cluster.Host(2)->SetHostState(c.host2);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->_recursionEnabled = c.recursion;
      QorRebalVm* vm = algo->FindRebalVm(20);
      EXPECT_EQ(algo->ForceVmOntoHostVio(2, vmHostHardAffinity, vm, c.allowed, false, false, c.numRecur), c.made);
      // Room made: the clone that moved VM 22 to host 3 (a recommendation
      // of its own) and put VM 20 on host 2 is adopted; no attempt: nothing
      // changed.
      EXPECT_EQ(algo->FindRebalVm(22)->GetHostId(), c.made ? 3u : 2u);
      EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), c.made ? 2u : 1u);
      EXPECT_EQ(algo->_recList.size(), c.made ? 1u : 0u);
      EXPECT_FALSE(algo->FindRebalVm(20)->IsFrozen());
   }
}

// The destination search leaves alone a VM in a live migration (without a
// fault) and a VM that the cluster-wide vCPU limit refuses (with that fault,
// for the VM and the host it leaves). Cores: 3 hosts of 8; active vCPUs: 3
// VMs of 4 = 12. A running VM is among them and adds nothing as it moves;
// a VM being powered on is not, and adds its 4.
TEST(ForcedMoveTarget, ConsumersTheSearchLeavesAlone)
{
   struct Case {
      const char* name;
      const char* vcpusPct;
      ZynQorVmState state; // of VM 20
      QorId host;
      std::vector<QorTest::FaultKey> faults;
   };
   const Case cases[] = {
      // Limit 24 * 100% = 24: VM 22 leaves host 2 for host 3, VM 20 follows.
      {"within the vCPU limit", "100", QOR_VM_POWERED_ON, 2, {}},
      // Limit 24 * 40% = 9 < 12, but the move adds nothing to the 12.
      {"a running VM in a cluster beyond the vCPU limit", "40", QOR_VM_POWERED_ON, 2, {}},
      // 8 active vCPUs and VM 20's 4: 12 > 24 * 49% = 11.
      {"a VM being powered on beyond the vCPU limit", "49", QOR_VM_POWERING_ON, QOR_INVALID_ID,
       {QorTest::FaultKey(powerOnVm, 20, 1, "NumVirtualCpusExceedsLimit")}},
      {"in a live migration", "-1", QOR_VM_HOT_MIGRATING, QOR_INVALID_ID, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = ForcedRulesCluster();
      m.SetOption("MaxVcpusPerClusterPct", c.vcpusPct);
      const bool poweringOn = c.state == QOR_VM_POWERING_ON;
      if (poweringOn) {
         m.cluster.Vm(20)->SetVmState(QOR_VM_POWERING_ON);
      }
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(20);
      if (c.state == QOR_VM_HOT_MIGRATING) {
         vm->_state = QOR_VM_HOT_MIGRATING;
      }
      EXPECT_EQ(algo->ForceVmOntoHost(poweringOn ? powerOnVm : vmHostHardAffinity, vm, Hosts({1, 2, 3}), poweringOn,
                                      false, 0),
                c.host);
      EXPECT_EQ(QorTest::FaultKeys(algo->_faults), c.faults);
      if (c.host == QOR_INVALID_ID) {
         EXPECT_TRUE(algo->_recList.empty());
         EXPECT_EQ(algo->FindRebalVm(22)->GetHostId(), 2u);
      }
   }
}

} // namespace
