// Virtual machines: used minimums and overhead, overhead simulation on a
// destination, state and placement, migration estimates, the pool-tree
// check step, and the VM records (golden text, round trip, damaged input).

#include "wyx/algo/qorDatastore.h"
#include "wyx/algo/qorDomainStats.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/qorFaults.h"
#include "wyx/algo/qorGroup.h"
#include "wyx/algo/qorHost.h"
#include "wyx/algo/qorModule.h"
#include "wyx/ruxa/qorNetVm.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorStats.h"
#include "wyx/algo/qorVm.h"
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "moRefs.h"

#include "kox/faults.h"
#include "kox/referenceTypes.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using Brakvel::MakeRef;
using Brakvel::Ref;

using QorTest::HostRef;

namespace {

// The ref id, not the host name, is what overhead predictions are keyed by. MakeHost(10,
// "host-10") gets the name "host-host-10", yet a prediction stored under "host-10" applies to it.
Ref<QorHost> MakeHost(QorId id, const std::string& refId)
{
   return MakeRef<QorHost>(id, HostRef(refId), "host-" + refId);
}

// The VM has neither a managed object ref nor any allocation settings; a test fills in just the
// fields it depends on. The id goes into the name, so id 1 gives "vm1".
Ref<QorVm> MakeVm(QorId id, ZynQorVmState state)
{
   Ref<QorVm> vm = MakeRef<QorVm>(id, nullptr, "vm" + std::to_string(id), nullptr);
   vm->SetVmState(state);
   return vm;
}

} // namespace

// ------------------------------------------------------ reservations

TEST(QorVm, MemoryUsedMinimumCountsTheOverheadAppliedOnTheHost)
{
   // The used memory minimum is the reservation plus the reserved overhead, 1024 + 80 = 1104. A
   // limit applied on the host caps the overhead part, so 60 gives 1024 + 60 = 1084. Both
   // QOR_UNLIMITED and -1 count as no cap.
   struct Case {
      const char* what;
      Brakvel::Optional<int32_t> curOverheadLimit;
      Brakvel::Optional<int32_t> configuredOverheadLimit;
      int expected;
   } cases[] = {
      {"no overhead limit on the host", std::nullopt, std::nullopt, 1104},
      {"overhead limit 60 on the host", 60, std::nullopt, 1084},
      {"unlimited overhead limit on the host", QOR_UNLIMITED, std::nullopt, 1104},
      {"overhead limit -1 on the host", -1, std::nullopt, 1104},
      {"overhead limit only configured", std::nullopt, 60, 1104},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 1024;
      // The configured limit must have no effect: the last case sets 60 here and still expects
      // 1104. The cap is taken from _curAlloc, the values in force on the host.
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = c.configuredOverheadLimit;
      vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = c.curOverheadLimit;
      vm->_ovhdRsvdMB = 80;
      EXPECT_EQ(vm->GetUsedMinOn(QOR_RESOURCE_MEM), c.expected);
      // For a powered-on VM both calls agree. They part when the state makes the VM count nothing,
      // which GetUsedMin takes into account.
      EXPECT_EQ(vm->GetUsedMin(QOR_RESOURCE_MEM), c.expected);
   }
}

TEST(QorVm, UsedMinimumDependsOnStateAndAgentRole)
{
   // The agent role adds the powered-off and suspended states to those that count, because an
   // agent VM keeps its claim while inactive. It does not add the unknown state, where even an
   // agent VM counts 0.
   struct Case {
      ZynQorVmState state;
      bool agent;
      bool counts;
   } cases[] = {
      {QOR_VM_POWERED_ON, false, true},    {QOR_VM_HOT_MIGRATING, false, true},
      {QOR_VM_POWERING_ON, false, true},   {QOR_VM_SPARE, false, true},
      {QOR_VM_POWERED_OFF, false, false},  {QOR_VM_SUSPENDED, false, false},
      {QOR_VM_STATE_UNKNOWN, false, false}, {QOR_VM_POWERED_OFF, true, true},
      {QOR_VM_SUSPENDED, true, true},      {QOR_VM_STATE_UNKNOWN, true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "state " << c.state << " agent " << c.agent);
      Ref<QorVm> vm = MakeVm(1, c.state);
      vm->_isAgentVm = c.agent;
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 500;
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 256;
      vm->_ovhdRsvdMB = 44;
      EXPECT_EQ(vm->IsInactiveAgentVm(), c.agent && (c.state == QOR_VM_POWERED_OFF || c.state == QOR_VM_SUSPENDED));
      EXPECT_EQ(vm->GetUsedMin(QOR_RESOURCE_CPU), c.counts ? 500 : 0);
      // Memory includes the overhead, 256 + 44 = 300, while cpu is the bare reservation of 500.
      EXPECT_EQ(vm->GetUsedMin(QOR_RESOURCE_MEM), c.counts ? 300 : 0);
   }
   // An unset cpu reservation counts 0.
   Ref<QorVm> vm = MakeVm(2, QOR_VM_POWERED_ON);
   vm->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation.reset();
   EXPECT_EQ(vm->GetUsedMinOn(QOR_RESOURCE_CPU), 0);
   vm->_numVcpus = 4;
   vm->_memMB = 2048;
   // Shares are scaled by the size of the VM in the resource asked for: the number of virtual cpus
   // for cpu, the configured MB for memory.
   EXPECT_EQ(vm->GetShareScale(QOR_RESOURCE_CPU), 4);
   EXPECT_EQ(vm->GetShareScale(QOR_RESOURCE_MEM), 2048);
}

TEST(QorVm, PredictedOverheadIsRoundedUpToWholeMB)
{
   Ref<QorHost> host = MakeHost(10, "host-10");
   Ref<QorHost> other = MakeHost(11, "host-11");
   Ref<QorHost> noRef = MakeRef<QorHost>(12, nullptr, "bare");
   // One byte over a whole MB costs another MB: 1048576 gives 1 and 1048577 gives 2. A stored 0 is
   // a real prediction of 0 MB, but OMM_MAX_OVERHEAD_BYTES stands for no prediction and falls back
   // to the reserved 77.
   struct Case {
      uint64_t bytes;
      int mb;
   } cases[] = {
      {1, 1}, {1048576, 1}, {1048577, 2}, {0, 0}, {100 * 1048576ULL, 100}, {OMM_MAX_OVERHEAD_BYTES, 77},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.bytes);
      Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
      vm->_ovhdRsvdMB = 77;
      vm->_predictedOverheadMap.SetOverhead("host-10", c.bytes);
      EXPECT_EQ(vm->GetOverheadMBOnHost(host.GetPtr()), c.mb);
      // The extra is the reserved overhead less the predicted one, and it may be negative: with a
      // prediction of 100 MB it is 77 - 100 = -23.
      EXPECT_EQ(vm->GetExtraOverheadMB(host.GetPtr()), 77 - c.mb);
      // A host without a prediction gives the reserved overhead.
      EXPECT_EQ(vm->GetOverheadMBOnHost(other.GetPtr()), 77);
      // A host without a ref has no key to look up, so it is treated like a host that is missing
      // from the map.
      EXPECT_EQ(vm->GetOverheadMBOnHost(noRef.GetPtr()), 77);
      // Without a host there is nothing to compare with, so the extra is 0 and not the reserved
      // 77.
      EXPECT_EQ(vm->GetExtraOverheadMB(nullptr), 0);
   }
}

TEST(QorVm, OverheadMapSmallestValue)
{
   VmOverheadMap map;
   // An empty map answers the same value that marks a missing prediction, so a caller has to check
   // for it before using the result as a size.
   EXPECT_EQ(map.GetSmallestOverhead(), OMM_MAX_OVERHEAD_BYTES);
   map.SetOverhead("a", 500);
   map.SetOverhead("b", 300);
   // Setting a key again replaces its value instead of adding an entry. The size stays 2, and the
   // smallest value becomes the new 200, not the old 500 or the 300 of "b".
   map.SetOverhead("a", 200);
   EXPECT_EQ(map.Size(), 2u);
   EXPECT_EQ(map.GetSmallestOverhead(), 200u);
}

// Look-ups remember where a key was: maps holding the keys at other places,
// maps lacking a key, a key asked with one string object whose text changes
// between look-ups, and a map whose entries change in between all answer
// what a search of the map answers.
TEST(QorVm, OverheadMapLookUpsAcrossMaps)
{
   // The same keys get different values and places in the three maps, so an answer taken from the
   // wrong map or the wrong place shows up as a wrong number. For h3 the right answers are 103 in
   // all and shifted, and 203 in odd.
   VmOverheadMap all;
   VmOverheadMap odd;
   VmOverheadMap shifted;
   for (int i = 0; i < 10; i++) {
      all.SetOverhead("h" + std::to_string(i), 100 + i);
      if (i % 2 == 1) {
         odd.SetOverhead("h" + std::to_string(i), 200 + i);
      }
   }
   // The copy has to be independent: "a" is added to it alone, and the look-up of "a" in all
   // further down must still find nothing.
   shifted = all;
   shifted.SetOverhead("a", 1); // every key one place further

   std::string key;
   // The second round starts with whatever places the first one left remembered, ending with the
   // look-ups of "a", so a stale place is tried against each map again.
   for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 10; i++) {
         key = "h" + std::to_string(i); // the same string object, new text
         ASSERT_NE(all.FindOverhead(key), nullptr) << key;
         EXPECT_EQ(*all.FindOverhead(key), 100u + i) << key;
         const uint64_t* inOdd = odd.FindOverhead(key);
         if (i % 2 == 1) {
            ASSERT_NE(inOdd, nullptr) << key;
            EXPECT_EQ(*inOdd, 200u + i) << key;
         } else {
            EXPECT_EQ(inOdd, nullptr) << key;
         }
         ASSERT_NE(shifted.FindOverhead(key), nullptr) << key;
         EXPECT_EQ(*shifted.FindOverhead(key), 100u + i) << key;
         // Asked once more after odd and shifted have answered for the same key, since their
         // places for it differ from the one in this map.
         EXPECT_EQ(*all.FindOverhead(key), 100u + i) << key;
      }
      key = "a";
      EXPECT_EQ(all.FindOverhead(key), nullptr);
      ASSERT_NE(shifted.FindOverhead(key), nullptr);
      EXPECT_EQ(*shifted.FindOverhead(key), 1u);
   }

   const std::string h3 = "h3";
   ASSERT_NE(all.FindOverhead(h3), nullptr);
   // Emptying and refilling the map moves h3 from fourth to second place. The look-up must give
   // neither the old place nor the old value 103, but the new 8.
   all.Clear();
   EXPECT_EQ(all.FindOverhead(h3), nullptr);
   all.SetOverhead("h0", 7);
   all.SetOverhead("h3", 8);
   ASSERT_NE(all.FindOverhead(h3), nullptr);
   EXPECT_EQ(*all.FindOverhead(h3), 8u);
}

// The key texts live as long as maps hold them: maps made after every
// earlier map is gone (a dump read after another) read, find and compare
// their keys as the maps of one dump do, the thread's reading included.
TEST(QorVm, OverheadMapKeysLiveWithTheMaps)
{
   const std::string text = "QorVm::_predictedOverheadMap\t2\n100\thost-1\n200\thost-2\n";
   auto read = [&text]() {
      // fmemopen takes a pointer to writable memory, so the text is copied first. The copy is gone
      // when the lambda returns, which means that the returned map cannot lean on the buffer it
      // was read from.
      std::string copy = text;
      FILE* file = fmemopen(&copy[0], copy.size(), "r");
      VmOverheadMap map;
      map.Load(file);
      std::fclose(file);
      return map;
   };
   // From the second round on, the maps of the round before have been destroyed, so their keys
   // have to be taken up afresh. A single round would not reach that case.
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      const VmOverheadMap first = read();
      const VmOverheadMap second = read();
      VmOverheadMap set;
      // The entries go in the other way round than in the text, so the comparison below also shows
      // that equality does not depend on the order of insertion.
      set.SetOverhead("host-2", 200);
      set.SetOverhead("host-1", 100);
      EXPECT_TRUE(first == second);
      EXPECT_TRUE(first == set);
      const std::string key = "host-2";
      ASSERT_NE(first.FindOverhead(key), nullptr);
      EXPECT_EQ(*first.FindOverhead(key), 200u);
      ASSERT_NE(set.FindOverhead(key), nullptr);
      EXPECT_EQ(*set.FindOverhead(key), 200u);
      // Every map of the round goes here, and their keys with them.
   }
}

// A VM in a root pool whose memory reservation leaves `available` MB.
struct OverheadFixture {
   // The pool may not expand its reservation, so `available` is all that can be claimed for
   // overhead. The VM has 80 MB reserved and 100 MB predicted on dst, so a plain move there needs
   // 20 MB more from the pool.
   explicit OverheadFixture(int available)
   {
      pool = MakeRef<QorGroup>(nullptr, "pool", 100);
      pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = available;
      pool->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._expandableReservation = false;
      vm = MakeVm(1, QOR_VM_POWERED_OFF); // uses nothing of the pool
      pool->AddChild(vm);
      vm->_ovhdRsvdMB = 80;
      vm->_predictedOverheadMap.SetOverhead("dst", 100 * 1048576ULL);
      dst = MakeHost(20, "dst");
   }
   Ref<QorGroup> pool;
   Ref<QorVm> vm;
   Ref<QorHost> dst;
};

TEST(QorVm, SimulateDstOverheadMB)
{
   // The target is the prediction plus extra, raised to the limit in force on the host. With limit
   // 150 and extra -60, 100 - 60 = 40 becomes 150. With limit 40 and extra -70, 100 - 70 = 30
   // becomes 40, which is below the reserved 80 and so needs no room in the pool. Without a real
   // limit, a negative extra is first raised to 0, which gives 100.
   struct Case {
      const char* what;
      int available;
      Brakvel::Optional<int32_t> curOverheadLimit;
      int extra;
      // Before storage migration the limit is the starting point and not just a floor: 150 + 10 =
      // 160, where the floor rule would give max(110, 150) = 150. Growth is then all or nothing.
      // With 10 MB available the call fails and leaves 80, while after storage migration it
      // settles for 80 + 10 = 90.
      bool beforeStorage;
      bool ok;
      int overhead;
   } cases[] = {
      {"prediction grows the reservation", 1000, std::nullopt, 0, false, true, 100},
      {"extra on top of the prediction", 1000, std::nullopt, 15, false, true, 115},
      {"negative extra raised to 0 without a limit", 1000, std::nullopt, -50, false, true, 100},
      {"growth cut to what the pool has", 10, std::nullopt, 0, false, true, 90},
      {"not enough before storage migration", 10, std::nullopt, 0, true, false, 80},
      {"nothing available", 0, std::nullopt, 0, false, false, 80},
      {"floor above the prediction", 1000, 150, 0, false, true, 150},
      {"floor taken as start before storage migration", 1000, 150, 10, true, true, 160},
      {"negative extra kept with a floor", 1000, 150, -60, false, true, 150},
      {"unlimited floor: negative extra raised", 1000, QOR_UNLIMITED, -60, false, true, 100},
      {"unlimited floor before storage: prediction", 1000, QOR_UNLIMITED, 0, true, true, 100},
      {"limit -1 counts as none", 1000, -1, -60, false, true, 100},
      {"shrinking needs no pool room", 0, 40, -70, false, true, 40},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      OverheadFixture f(c.available);
      f.vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = c.curOverheadLimit;
      // The call changes the VM when it succeeds, so the reserved overhead and the limit are
      // checked after it. A new fixture per case keeps one result from feeding the next.
      EXPECT_EQ(f.vm->SimulateDstOverheadMB(f.dst.GetPtr(), c.extra, c.beforeStorage), c.ok);
      EXPECT_EQ(f.vm->_ovhdRsvdMB, c.overhead);
      // Success clears the overhead limit applied on the host; failure
      // changes nothing.
      EXPECT_EQ(f.vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit,
                c.ok ? Brakvel::Optional<int32_t>() : c.curOverheadLimit);
      f.pool->RemoveChild(f.vm->GetId());
   }
}

TEST(QorVm, SimulateDstOverheadMBWithoutParentPoolAnswersFalse)
{
   Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_OFF);
   vm->_ovhdRsvdMB = 80;
   // A limit is set here because a successful simulation clears it. That it is still 60 afterwards
   // shows that the failed call stopped before changing anything.
   vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 60;
   Ref<QorHost> dst = MakeHost(20, "dst");
   EXPECT_FALSE(vm->SimulateDstOverheadMB(dst.GetPtr(), 10, false));
   EXPECT_EQ(vm->_ovhdRsvdMB, 80);
   EXPECT_EQ(vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit, Brakvel::Optional<int32_t>(60));
}

// ------------------------------------------------------ state and placement

TEST(QorVm, IsOnHostFollowsTheState)
{
   // The source is _runningOn and the destination is _destHostId. Only a hot migration counts on
   // both hosts, since it uses resources on each of them. A VM that is powering on is counted
   // where it is going, and a powered-on one where it runs.
   struct Case {
      ZynQorVmState state;
      bool onSource, onDestination;
   } cases[] = {
      {QOR_VM_HOT_MIGRATING, true, true}, {QOR_VM_POWERING_ON, false, true}, {QOR_VM_POWERED_ON, true, false},
      {QOR_VM_POWERED_OFF, false, false}, {QOR_VM_SUSPENDED, false, false}, {QOR_VM_SPARE, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.state);
      Ref<QorVm> vm = MakeVm(1, c.state);
      // Both ids are set for every state, so the state alone decides. A powered-on VM with a
      // destination still filled in is not on that destination.
      vm->_runningOn = 5;
      vm->_destHostId = 6;
      EXPECT_EQ(vm->IsOnHost(5), c.onSource);
      EXPECT_EQ(vm->IsOnHost(6), c.onDestination);
      EXPECT_FALSE(vm->IsOnHost(7));
   }
}

// No host had been chosen when the power-on was given up, so the fault is filed under the VM id
// and QOR_INVALID_ID. Whoever looks it up has to ask with that same host id.
TEST(QorVm, CancelPowerOnRecordsTheFaultWithoutHost)
{
   Ref<QorVm> vm = MakeVm(9, QOR_VM_POWERING_ON);
   QorFaults faults;
   Ref<Kox::Fault::KoxFault> fault = MakeRef<Kox::Fault::InsufficientResourcesFault>();
   vm->CancelPowerOn(fault, faults);
   EXPECT_EQ(vm->GetVmState(), QOR_VM_POWERED_OFF);
   SingleFault recorded;
   ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 9, QOR_INVALID_ID, recorded));
   EXPECT_EQ(recorded._fault, fault);
   EXPECT_TRUE(recorded._arg.IsNull());

   // The variant without a fault ends in the same powered-off state. It takes no fault collection,
   // so it suits callers that have nothing to report.
   Ref<QorVm> quiet = MakeVm(10, QOR_VM_POWERING_ON);
   quiet->CancelPowerOnNoFault();
   EXPECT_EQ(quiet->GetVmState(), QOR_VM_POWERED_OFF);
}

// A memory limit above the size of the VM has no use, so a limit that is unset, unlimited or
// larger becomes the new size. A smaller one is a deliberate cap and stays: 1024 remains 1024 with
// a size of 2048.
TEST(QorVm, SetMemMBLowersTheMemoryLimitToTheSize)
{
   struct Case {
      Brakvel::Optional<int32_t> limit;
      Brakvel::Optional<int32_t> expected;
   } cases[] = {
      {std::nullopt, 2048}, {QOR_UNLIMITED, 2048}, {4096, 2048}, {2048, 2048}, {1024, 1024},
   };
   for (const Case& c : cases) {
      Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
      // The limit has to be in place before SetMemMB, because that call is what adjusts it.
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit = c.limit;
      vm->SetMemMB(2048);
      EXPECT_EQ(vm->_memMB, 2048);
      EXPECT_EQ(vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit, c.expected);
   }
}

// Ports are merged when both switch type and network name match, so four ports make three entries.
// The entry keeps the device name of its first port, which is why eth1 raises the count but leaves
// "eth0" in place. "prod" on the unknown switch type is an entry of its own.
TEST(QorVm, NetworkPortsCountPerTypeAndName)
{
   Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
   vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "prod", "eth0");
   vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "prod", "eth1");
   vm->AddNetworkPort(QOR_UNKNOWN_SWITCH, "prod", "eth2");
   vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "backup", "eth3");
   ASSERT_EQ(vm->_networks.size(), 3u);
   EXPECT_EQ(vm->_networks[0]._numPorts, 2);
   EXPECT_EQ(vm->_networks[0]._deviceName, "eth0");
   EXPECT_EQ(vm->_networks[1]._numPorts, 1);
   EXPECT_EQ(vm->_networks[2]._name, "backup");

   // A VM without a net VM reserves no bandwidth. With one, the reservations of its vnics are
   // added up: 100 + 250 = 350.
   EXPECT_EQ(vm->GetTotalNetReservationMbps(), 0);
   vm->_netVm = MakeRef<QorNetVm>("vm1:");
   vm->_netVm->AddVnic(1, 100, DVS, {}, "sw", "n");
   vm->_netVm->AddVnic(2, 250, DVS, {}, "sw", "n");
   EXPECT_EQ(vm->GetTotalNetReservationMbps(), 350);
}

TEST(QorVm, CompatibilitySetsAndDisks)
{
   Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
   QorHostSet hosts;
   hosts.AddHostId(3);
   hosts.AddHostId(1);
   // One call gives all three sets the same hosts. Code that wants them to differ has to change
   // the single sets after it.
   vm->SetAllCompatibilitySets(hosts);
   EXPECT_EQ(vm->_compatSet, hosts);
   EXPECT_EQ(vm->_compatSetNoHardRules, hosts);
   EXPECT_EQ(vm->_preferredSet, hosts);
   vm->AddAffineVm(7);
   vm->AddIncompatibleVm(8);
   EXPECT_EQ(vm->_affineVMs.count(7), 1u);
   EXPECT_EQ(vm->_incompatibleVMs.count(8), 1u);

   // Disk id 2000 is there twice on purpose. GetDisk answers the first match, and RemoveDisk takes
   // out just that one, so the ids 2001, 2000 and 2002 are left in their old order. An unknown id
   // changes nothing.
   for (int key : {2000, 2001, 2000, 2002}) {
      vm->_disks.push_back(MakeRef<QorDisk>(key, 1, QOR_INVALID_ID, 50, 1024));
   }
   EXPECT_EQ(vm->GetDisk(2000), vm->_disks[0]);
   EXPECT_TRUE(vm->GetDisk(3000).IsNull());
   vm->RemoveDisk(2000);
   ASSERT_EQ(vm->_disks.size(), 3u);
   EXPECT_EQ(vm->_disks[0]->_diskId, 2001);
   EXPECT_EQ(vm->_disks[1]->_diskId, 2000);
   EXPECT_EQ(vm->_disks[2]->_diskId, 2002);
   vm->RemoveDisk(3000);
   EXPECT_EQ(vm->_disks.size(), 3u);
}

TEST(QorVm, CheckAndFixFillsTheSanityContext)
{
   // One context is handed to each VM in turn and adds up their minimums, so the checks at the end
   // are on sums over the four VMs.
   QorSanityContext context;
   Ref<QorVm> on = MakeVm(1, QOR_VM_POWERED_ON);
   on->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 300;
   on->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._limit = 200; // FixMin lowers the reservation
   on->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 100;
   on->_ovhdRsvdMB = 20;
   Ref<QorVm> newVm = MakeVm(2, QOR_VM_POWERING_ON);
   newVm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 50;
   Ref<QorVm> placed = MakeVm(3, QOR_VM_POWERING_ON);
   // A destination makes the difference between the two powering-on VMs: this one is already
   // placed and stays out of newVms, while newVm has no host yet and is listed.
   placed->_destHostId = 4;
   Ref<QorVm> off = MakeVm(5, QOR_VM_POWERED_OFF);
   off->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 1000;
   // The braced list holds copies of the refs, but only until the loop ends. The count of 2
   // checked further down is therefore the ref in this test plus the one in the context.
   for (const Ref<QorVm>& vm : {on, newVm, placed, off}) {
      vm->CheckAndFix(context);
   }
   EXPECT_EQ(on->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation, Brakvel::Optional<int32_t>(200));
   EXPECT_EQ(context.usedMin[QOR_RESOURCE_CPU], 200);
   EXPECT_EQ(context.requiredMin[QOR_RESOURCE_CPU], 200);
   // The powered-on VM brings 100 + 20 for its overhead and the new one brings 50, which makes
   // 170. The placed VM reserves nothing, and the 1000 of the powered-off VM are not counted.
   EXPECT_EQ(context.usedMin[QOR_RESOURCE_MEM], 170);
   EXPECT_EQ(context.requiredMin[QOR_RESOURCE_MEM], 170);
   ASSERT_EQ(context.newVms.size(), 1u);
   EXPECT_EQ(context.newVms.front(), newVm);
   // The context holds a count of its own; the VM outlives it.
   EXPECT_EQ(newVm->GetRefCount(), 2);
   context.newVms.clear();
   EXPECT_EQ(newVm->GetRefCount(), 1);
}

// A powering-on VM without a destination is put into newVms as a counted ref. A VM on the stack
// has no owner to share the count with, so a ref to it would dangle or free it wrongly; the code
// panics instead.
TEST(QorVmDeathTest, CheckAndFixOfAnUncountedPoweringOnVmPanics)
{
   // In this style the child process runs the test binary again from the start of this test
   // instead of going on from a plain fork, which matters when other threads are running.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         QorSanityContext context;
         QorVm onStack(2, nullptr, "vm2", nullptr);
         onStack.SetVmState(QOR_VM_POWERING_ON);
         onStack.CheckAndFix(context);
      },
      "RefToThis on a QorVm that no reference owns");
}

// ------------------------------------------------------ migration timing

TEST(QorVm, ZabrixTimesAverageTheSamples)
{
   ZabrixTimes t;
   // The first sample is taken as it is, although the averages of a new object start at -1 (see
   // the default record text). It has no MB figure, so the time per MB stays 0.
   t.AddOneZabrixTime(10, 900, 0, 0);
   EXPECT_DOUBLE_EQ(t._avgMigTime, 10);
   EXPECT_DOUBLE_EQ(t._avgDownTime, 900);
   EXPECT_DOUBLE_EQ(t._downTimePerMB, 0);
   t.AddOneZabrixTime(20, 500, 1100, 500);
   EXPECT_DOUBLE_EQ(t._avgMigTime, 15);
   EXPECT_DOUBLE_EQ(t._avgDownTime, 700);
   // 1100 / 500 = 2.2, not averaged with the 0 of the first sample, which had nothing to divide
   // by. The next sample has 200 / 100 = 2.0, and the mean of 2.2 and 2.0 is 2.1.
   EXPECT_DOUBLE_EQ(t._downTimePerMB, 2.2);
   t.AddOneZabrixTime(20, 500, 200, 100);
   EXPECT_DOUBLE_EQ(t._downTimePerMB, 2.1);
}

// Down time up to 900 ms is kept as such, and the rest is spread over the MB written, here 1000 *
// 50% = 500. An estimate of 65 s is 65000 ms, so 64100 ms remain; at 2 s it is 1100 ms. The time
// limit can only lower the migration time: 200 leaves 131 as it is.
TEST(QorVm, MigrationEstimateSplitsTheDownTimeAt900Ms)
{
   struct Case {
      const char* what;
      int timeLimit, writePercent;
      int migration, downTime;
      double downMs, stunMs, perMB;
   } cases[] = {
      // (4096 - 1024 + 1000 * (2 * w + 0.15)) / 32: 131.9 for w 0.5, 100.7 for w 0
      {"no limit", 0, 50, 131, 65, 900, 64100, 64100.0 / 500},
      {"limited to 4 s: 2 s down", 4, 50, 4, 2, 900, 1100, 1100.0 / 500},
      {"limit above the estimate", 200, 50, 131, 65, 900, 64100, 64100.0 / 500},
      {"no writes: no down time", 0, 0, 100, 0, 0, 0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
      // Starts at a value that no case expects, so an out argument the call failed to write would
      // show, even where the right answer is 0.
      int downTime = -1;
      EXPECT_EQ(vm->AddZabrixEstimate(4096, 1024, 1000, c.timeLimit, c.writePercent, downTime), c.migration);
      EXPECT_EQ(downTime, c.downTime);
      // The estimate is recorded as a sample as well. It is the first one of this VM, so the
      // averages equal the sample itself.
      EXPECT_DOUBLE_EQ(vm->_zabrixTm._avgMigTime, c.migration);
      EXPECT_DOUBLE_EQ(vm->_zabrixTm._avgDownTime, c.downMs);
      EXPECT_DOUBLE_EQ(vm->_zabrixTm._downTimePerMB, c.perMB);
   }
   // A VM without memory statistics counts zeros.
   Ref<QorVm> idle = MakeVm(2, QOR_VM_POWERED_ON);
   int downTime = -1;
   EXPECT_EQ(idle->AddZabrixEstimate(0, 0, 0, 0, 50, downTime), 0);
   EXPECT_EQ(downTime, 0);
   // An estimate of zero still counts as a sample: the average is 0 and no longer the -1 of a VM
   // without samples.
   EXPECT_DOUBLE_EQ(idle->_zabrixTm._avgMigTime, 0);
}

// The same numbers as the 4 s case of the estimate test, this time taken from the statistics. The
// divisor of exactly 500 depends on the truncation: 1000.7 MB active would otherwise give 500.35.
TEST(QorVm, AddZabrixTrackQorReadsTheLatestMemoryStatistics)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Ref<QorDomainStats> stats = MakeRef<QorDomainStats>(3600, 60);
   Ref<QorSpi> spi = MakeRef<QorSpi>(nullptr, nullptr, stats);
   Ref<QorVmStats> vmStats;
   stats->AddNewVm(1, vmStats);
   vmStats->_statsAvailable = true;
   // Truncated to whole MB: 4096, 1024 and 1000.
   stats->PushNewVmStat(1, QOR_VM_MEM_GRANTED, 60000000, 4096.9f);
   stats->PushNewVmStat(1, QOR_VM_MEM_SHARED_ZERO, 60000000, 1024.2f);
   stats->PushNewVmStat(1, QOR_VM_MEM_ACTIVE, 60000000, 1000.7f);

   Ref<QorVm> vm = MakeVm(1, QOR_VM_POWERED_ON);
   int downTime = -1;
   EXPECT_EQ(vm->AddZabrixTrackQor(spi.GetPtr(), nullptr, nullptr, 4, 50, downTime), 4);
   EXPECT_EQ(downTime, 2);
   EXPECT_DOUBLE_EQ(vm->_zabrixTm._avgDownTime, 900);
   EXPECT_DOUBLE_EQ(vm->_zabrixTm._downTimePerMB, 1100.0 / 500);
   // Checked before the second VM is asked, so the single warning counted at the end must come
   // from the VM without statistics.
   EXPECT_TRUE(log.Warnings().empty());

   // A VM without statistics estimates with zeros and says so once.
   Ref<QorVm> unknown = MakeVm(2, QOR_VM_POWERED_ON);
   EXPECT_EQ(unknown->AddZabrixTrackQor(spi.GetPtr(), nullptr, nullptr, 0, 50, downTime), 0);
   EXPECT_EQ(downTime, 0);
   EXPECT_EQ(log.Warnings().size(), 1u);
}

// The ratio is usage over the dynamic amount, 100 / 400 = 0.25. A new object answers 0 instead of
// dividing by nothing.
TEST(QorVmFairness, DynamicUtilRatio)
{
   QorVmFairness fairness;
   EXPECT_EQ(fairness.GetDynamicUtilRatio(QOR_RESOURCE_CPU), 0.0f);
   fairness._dynamic[QOR_RESOURCE_MEM] = 400;
   fairness._usage[QOR_RESOURCE_MEM] = 100;
   EXPECT_FLOAT_EQ(fairness.GetDynamicUtilRatio(QOR_RESOURCE_MEM), 0.25f);
}

// ------------------------------------------------------------------ records

namespace {

// Unset ids are written as 18446744073709551615, the largest unsigned 64-bit value, and empty
// strings as EMPTY_STRING so that no field is blank. The allocation block comes twice, once among
// the VM's own records and once after the QorNode line. Several tests below damage or edit this
// text, so a change of format has to be made here first.
std::string DefaultVmText()
{
   return std::string("QorVm\t3\t18446744073709551615\t18446744073709551615\t8\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
                      "QorVm::_compatibleHosts\t0\t\n"
                      "QorVm::_compatibleHostsNoHardRules\t0\t\n"
                      "QorVm::_preferredHosts\t0\t\n"
                      "QorVm::_incompatibleVMs\t0\t\n"
                      "QorVm::_affineVMs\t0\t\n") +
          QorTest::kDefaultAllocText +
          "QorVm::zabrixTimes\t-1.000000\t0.000000\t-1.000000\n"
          "QorVm::_predictedOverheadMap\t0\n"
          "QorVm::_networks\t0\n"
          "QorVm::_ftInfo\t0\n"
          "QorVm::_disks\t0\n"
          "QorVm::_isPylCollection\t0\n"
          "QorVm::_collectionId\tEMPTY_STRING\n"
          "QorVm::_childForkGroupId\tEMPTY_STRING\n"
          "QorVm::_parentForkGroupId\tEMPTY_STRING\n"
          "QorNode\t18446744073709551615\n" +
          QorTest::kDefaultAllocText + "QorObject\t18446744073709551615\tNULL_MOREF\tEMPTY_STRING\n";
}

// A VM with every section filled: fault tolerance with islands and a set to
// use, networks, a 65-entry overhead map, two disks whose 3-deep chains
// share their two older files, and a net VM.
struct RichVm {
   RichVm()
   {
      // Ids from 0x80000000 up do not fit a signed 32-bit number. In the dump this one must appear
      // as 2147483649, not as a negative value.
      pool = MakeRef<QorGroup>(nullptr, "pool", 0x80000001);
      vm = MakeRef<QorVm>(0x80000005, Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), "vm-42"), "web 01",
                          nullptr);
      pool->AddChild(vm);
      vm->_automationLevel = QOR_PARTIALLY_AUTOMATIC;
      vm->_destHostId = 12;
      vm->_runningOn = 11;
      vm->SetVmState(QOR_VM_HOT_MIGRATING);
      vm->_numVcpus = 4;
      vm->_memMB = 8192;
      vm->_nvmMB = 16;
      vm->_ovhdRsvdMB = 90;
      vm->_fyxSwappedOverhead = 7;
      vm->_grumetReservation = 64;
      vm->_isAgentVm = true;
      vm->_disksAffined = true;
      vm->_compatSet.AddHostId(11);
      vm->_compatSet.AddHostId(12);
      vm->_compatSetNoHardRules.AddHostId(11);
      vm->_preferredSet.AddHostId(12);
      vm->AddIncompatibleVm(0x80000009);
      // Added as 3 and then 2, but written as 2 and 3: the order in the dump does not follow the
      // order of the calls.
      vm->AddAffineVm(3);
      vm->AddAffineVm(2);
      vm->_curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 120;
      vm->_qorAlloc._resAlloc[QOR_RESOURCE_MEM]._reservation = 2048;
      vm->_zabrixTm.AddOneZabrixTime(12, 800, 300, 150);
      for (int i = 0; i < 65; i++) {
         // The 17 bytes keep the values off whole MB, so rounding anywhere on the way to the file
         // and back would show. The first entry is 90 * 1048576 + 17 = 94371857.
         vm->_predictedOverheadMap.SetOverhead("host-" + std::to_string(100 + i), (90ULL + i) * 1048576 + 17);
      }
      vm->_predictedOverheadMap.SetOverhead("host-200", OMM_MAX_OVERHEAD_BYTES);
      vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "prod net", "Network adapter 1");
      vm->AddNetworkPort(QOR_DISTRIBUTED_SWITCH, "prod net", "Network adapter 2");
      vm->AddNetworkPort(QOR_UNKNOWN_SWITCH, "backup", "");

      Ref<QorVmFtInfo> ft = MakeRef<QorVmFtInfo>();
      ft->_isPrimary = true;
      ft->_isRr = true;
      ft->_enabledVmsInGroup = {0x80000005, 0x80000006};
      ft->_islands.emplace_back();
      ft->_islands.back().AddHostId(11);
      ft->_islands.back().AddHostId(13);
      // The second island stays empty on purpose. It is written as a line with count 0 and has to
      // come back as an island, not vanish.
      ft->_islands.emplace_back();
      // Takes the compatible hosts as they are now, so this has to come after 11 and 12 were added
      // above.
      ft->_setToUse = vm->_compatSet;
      vm->_ftInfo = ft;

      // Each file names its parent when it is made, so the chain is built from the oldest file up.
      // Both top files hang on the same mid object, which is the sharing the round trip has to
      // restore.
      Ref<QorDiskBacking> root = MakeRef<QorDiskBacking>("1000", "[ds1] base/base.vmdk", 4000);
      Ref<QorDiskBacking> mid = MakeRef<QorDiskBacking>("1001", "[ds1] base/delta-1.vmdk", 500, root);
      Ref<QorDiskBacking> topA = MakeRef<QorDiskBacking>("1002", "[ds1] web/disk-a.vmdk", 300, mid);
      Ref<QorDiskBacking> topB = MakeRef<QorDiskBacking>("1003", "[ds1] web/disk-b.vmdk", 200, mid);
      for (const Ref<QorDiskBacking>& b : {root, mid, topA, topB}) {
         datastore->AddDiskBacking(b);
      }
      Ref<QorDisk> a = MakeRef<QorDisk>(2000, vm->GetId(), 0x80000010, 50, 10240);
      a->_name = "Hard disk 1";
      // The sizes of the three files in this chain: 4000 + 500 + 300.
      a->_committedMB = 4800;
      a->SetDiskBacking(topA);
      a->_affineDisks = {0x80000011};
      a->_requiredFeatures = {ThinProvisioned, SparseDisk};
      a->_moveOption = MoveAllDiskBackingsAllowSharing;
      a->_diskState = QOR_VM_HOT_MIGRATING;
      a->_dstDatastoreId = 51;
      a->_profileId = "gold";
      Ref<QorDisk> b = MakeRef<QorDisk>(2001, vm->GetId(), 0x80000011, 50, 8192);
      b->SetDiskBacking(topB);
      b->_incompatibleDisks = {0x80000012, 0x80000013};
      b->_isGuxDisk = true;
      b->_guxDiskId = "gux-7";
      b->_noProfileChange = true;
      b->_isQorEnabled = false;
      vm->_disks = {a, b};

      vm->_isPylCollection = true;
      vm->_collectionId = "coll-1";
      // Holds a space, as do the VM, network and disk names, so a reader that split fields at
      // blanks instead of tabs would fail. _childForkGroupId is left empty for the other case.
      vm->_parentForkGroupId = "fork parent";

      vm->_netVm = MakeRef<QorNetVm>("vm-42:");
      vm->_netVm->AddVnic(4000, 100, DVS, {"uplink1"}, "sw-1", "pg-1");
      vm->_netVm->AddVnic(4001, 300, TRZ, {}, "sw-2", "overlay");
   }
   // Made by its initializer because the constructor body already adds the disk files to it.
   Ref<QorDatastore> datastore = MakeRef<QorDatastore>(50, nullptr, "ds1");
   Ref<QorGroup> pool;
   Ref<QorVm> vm;
};

std::string VmText(const QorVm& vm)
{
   return QorTest::WriteText([&](FILE* f) { vm.Dump(f); });
}

} // namespace

TEST(QorVmRecords, DefaultVmGoldenText)
{
   QorVm vm;
   EXPECT_EQ(VmText(vm), DefaultVmText());
   QorVm loaded;
   // ReadText gives back what Load left unread. An empty answer means that the record was consumed
   // to its last byte.
   EXPECT_EQ(QorTest::ReadText(DefaultVmText(), [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(VmText(loaded), DefaultVmText());
   EXPECT_TRUE(loaded._ftInfo.IsNull());
   EXPECT_TRUE(loaded._netVm.IsNull());
   EXPECT_EQ(loaded.GetParent(), nullptr);
}

TEST(QorVmRecords, SectionsGoldenText)
{
   RichVm rich;
   const std::string text = VmText(*rich.vm);
   // Looks for parts instead of comparing the whole text, which keeps the long overhead map out of
   // the test. The part itself is the failure message.
   auto expectContains = [&](const std::string& part) {
      EXPECT_NE(text.find(part), std::string::npos) << part;
   };
   expectContains("QorVm\t2\t12\t11\t4\t4\t8192\t16\t90\t7\t64\t1\t0\t1\t1\n"
                  "QorVm::_compatibleHosts\t2\t11\t12\t\n"
                  "QorVm::_compatibleHostsNoHardRules\t1\t11\t\n"
                  "QorVm::_preferredHosts\t1\t12\t\n"
                  "QorVm::_incompatibleVMs\t1\t2147483657\t\n"
                  "QorVm::_affineVMs\t2\t2\t3\t\n"
                  "QorAlloc\n");
   expectContains("ResourceAllocationInfo\t1\t0\t1\t1\t0\t0\t1\t120\n");
   // The order in the file is down time, down time per MB, migration time. The one sample gives
   // 800, 300 / 150 = 2 and 12.
   expectContains("QorVm::zabrixTimes\t800.000000\t2.000000\t12.000000\n"
                  "QorVm::_predictedOverheadMap\t66\n"
                  "94371857\thost-100\n");
   // The marker for no prediction is stored as a plain number like any other entry, so it survives
   // a round trip.
   expectContains("1125899906318336\thost-200\n"
                  "QorVm::_networks\t2\n"
                  "QorVmNetwork\t0\t2\tprod net\tNetwork adapter 1\n"
                  "QorVmNetwork\t1\t1\tbackup\tEMPTY_STRING\n"
                  "QorVm::_ftInfo\t1\n"
                  "QorVmFtInfo::_isPrimary\t1\t\n"
                  "QorVmFtInfo::_isRr\t1\t\n"
                  "QorVmFtInfo::_forceDisabled\t0\t\n"
                  "QorVmFtInfo::_islands\t2\t\n"
                  "2\t11\t13\t\n"
                  "0\t\n"
                  "QorVmFtInfo::_enabledVmsInGroup\t2\t\n"
                  "2147483653\t2147483654\t\n"
                  "QorVmFtInfo::_hasSetToUse\t1\t\n"
                  "QorVmFtInfo::_setToUse\t2\t11\t12\t\n"
                  "QorVm::_disks\t2\n"
                  "QorDisk\t2000\t2147483653\t2147483664\t50\t51\t4800\t9940\t10240\t4\t18446744073709551615\t1\t1\t"
                  "0\t0\t0\t0\tHard disk 1\n");
   expectContains("QorVm::_isPylCollection\t1\n"
                  "QorVm::_collectionId\tcoll-1\n"
                  "QorVm::_childForkGroupId\tEMPTY_STRING\n"
                  "QorVm::_parentForkGroupId\tfork parent\n"
                  "QorNode\t2147483649\n");
   // The last field of the first QorVm line is 1 here and 0 for the default VM, whose text ends
   // without a QorNetVm record. Vnic 4001 is written ahead of 4000, although it was added later.
   expectContains("QorObject\t2147483653\tVirtualMachine:vm-42\tweb 01\n"
                  "QorNetVm:0\t0\tvm-42:\n"
                  "_vnics\t2\n"
                  "QorVnic:vm-42:4001\tTRZ\tsw-2\n");
}

TEST(QorVmRecords, RichVmRoundTripIsByteIdentical)
{
   RichVm rich;
   const std::string text = VmText(*rich.vm);

   // Owned by a ref, unlike the stack VM of the default test, because AddChild below takes one.
   Ref<QorVm> vm = MakeRef<QorVm>();
   QorVm& loaded = *vm;
   EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { loaded.Load(f); }), "");
   EXPECT_EQ(loaded._predictedOverheadMap.Size(), 66u);
   ASSERT_TRUE(loaded._ftInfo);
   EXPECT_EQ(loaded._ftInfo->_islands.size(), 2u);
   ASSERT_TRUE(loaded._ftInfo->_setToUse.has_value());
   EXPECT_EQ(*loaded._ftInfo->_setToUse, rich.vm->_compatSet);
   EXPECT_EQ(loaded._ftInfo->_currentHost, QOR_INVALID_ID);
   EXPECT_EQ(loaded._networks[1]._deviceName, "");
   // The parent pool is found again by id, as the configuration does.
   EXPECT_EQ(loaded.GetParentId(), 0x80000001u);
   // Load restores the id of the parent but not the link. The pointer stays null until the VM is
   // added to a pool again.
   EXPECT_EQ(loaded.GetParent(), nullptr);
   Ref<QorGroup> pool = MakeRef<QorGroup>(nullptr, "pool", loaded.GetParentId());
   pool->AddChild(vm);
   EXPECT_EQ(loaded.GetName(), "web 01");
   ASSERT_TRUE(loaded._netVm);
   EXPECT_EQ(loaded._netVm->_vnics.size(), 2u);

   // Read back, each chain runs root first; attaching the disks to one
   // datastore turns them back and shares the files they have in common.
   ASSERT_EQ(loaded._disks.size(), 2u);
   EXPECT_EQ(loaded._disks[0]->_backing->_contentId, "1000");
   QorDatastore datastore;
   for (const Ref<QorDisk>& disk : loaded._disks) {
      datastore.AttachDiskBackings(disk.GetPtr());
   }
   const Ref<QorDiskBacking>& topA = loaded._disks[0]->_backing;
   const Ref<QorDiskBacking>& topB = loaded._disks[1]->_backing;
   EXPECT_EQ(topA->_contentId, "1002");
   EXPECT_EQ(topB->_contentId, "1003");
   // Both parents must be one object, not two equal copies, hence the child count of 2. Depth
   // counts from the root: 0 for the root, 1 for the shared file and 2 for the tops. The two
   // chains of three files make four entries in the datastore.
   EXPECT_EQ(topA->_parent, topB->_parent);
   EXPECT_EQ(topA->_parent->_children, 2);
   EXPECT_EQ(topA->_depth, 2);
   EXPECT_EQ(topA->_parent->_parent->_depth, 0);
   EXPECT_EQ(datastore._contentIdMap.size(), 4u);

   // Dumped only now, when the chains run from the top file again as they did in the first VM.
   // Before the disks were attached they started at the root.
   EXPECT_EQ(VmText(loaded), text);
}

TEST(QorVmRecords, OverheadMapReadsEveryAnnouncedEntry)
{
   VmOverheadMap map;
   for (int i = 0; i < 65; i++) {
      map.SetOverhead("k" + std::to_string(i), i);
   }
   // The line after the map shows that Load stops right behind the last announced entry. Reading
   // one entry too few or too many would change what is left over.
   const std::string text = QorTest::WriteText([&](FILE* f) { map.Dump(f); }) + "next record\n";
   VmOverheadMap loaded;
   EXPECT_EQ(QorTest::ReadText(text, [&](FILE* f) { loaded.Load(f); }), "next record\n");
   EXPECT_EQ(loaded, map);

   // Keys are kept as written.
   VmOverheadMap raw;
   // The key comes last on the line, so it may hold spaces. EMPTY_STRING is not turned into an
   // empty key here, unlike the device name of a network, which is read back as "".
   QorTest::ReadText("QorVm::_predictedOverheadMap\t2\n5\tEMPTY_STRING\n6\thost 7\n", [&](FILE* f) { raw.Load(f); });
   ASSERT_NE(raw.FindOverhead("EMPTY_STRING"), nullptr);
   EXPECT_EQ(*raw.FindOverhead("EMPTY_STRING"), 5u);
   ASSERT_NE(raw.FindOverhead("host 7"), nullptr);
   EXPECT_EQ(*raw.FindOverhead("host 7"), 6u);
}

TEST(QorVmRecords, FlagsReadTrueOnlyWhenOne)
{
   std::string text = DefaultVmText();
   // The pattern ends in a newline, so it hits the last four fields of the first line and not an
   // earlier run of zeros. The 2 lands on the agent flag, which reads as false without raising;
   // the last field stays 0.
   text.replace(text.find("\t0\t0\t0\t0\n"), 9, "\t2\t1\t1\t0\n");
   QorVm vm;
   QorTest::ReadText(text, [&](FILE* f) { vm.Load(f); });
   EXPECT_FALSE(vm._isAgentVm);
   EXPECT_TRUE(vm._isTemplateVm);
   EXPECT_TRUE(vm._disksAffined);
}

TEST(QorVmRecords, EveryTruncationRaises)
{
   RichVm rich;
   // The rich VM is used so that cuts fall into each kind of section. The returned count has to be
   // above 150, so the test cannot pass on a handful of cuts. Each read gets a new VM, so nothing
   // is carried over from the one before.
   EXPECT_GT(QorTest::ExpectEveryCutRaises(VmText(*rich.vm), [](FILE* f) { QorVm().Load(f); }), 150u);
}

TEST(QorVmRecords, DamagedFieldsRaise)
{
   // Each entry gives a name, the text to replace and its replacement. State 8 is valid, being the
   // default, and 9 is the first value refused. With 65 overhead entries announced and none there,
   // the reader runs into the records that follow and has to raise instead of taking them for
   // entries.
   const QorTest::Damage damages[] = {
      {"state out of range", "\t8\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n", "\t9\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"},
      {"automation level out of range", "QorVm\t3\t", "QorVm\t7\t"},
      {"label changed", "QorVm::_affineVMs", "QorVm::_affinVMs"},
      {"absurd disk count", "QorVm::_disks\t0\n", "QorVm::_disks\t2000000000\n"},
      {"negative network count", "QorVm::_networks\t0\n", "QorVm::_networks\t-3\n"},
      {"overhead entries missing", "QorVm::_predictedOverheadMap\t0\n", "QorVm::_predictedOverheadMap\t65\n"},
      {"switch kind out of range", "QorVm::_networks\t0\n", "QorVm::_networks\t1\nQorVmNetwork\t4\t1\ta\tb\n"},
      {"not a number", "zabrixTimes\t-1.000000", "zabrixTimes\tabc"},
   };
   QorTest::ExpectDamagesRaise(DefaultVmText(), damages, [](FILE* f) { QorVm().Load(f); });
}
