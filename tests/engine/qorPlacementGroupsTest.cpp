// The placement entry in its placement-group form: dependency order, pool
// admission, groups placed all or none (with the algorithm object and the
// network resource vectors rolled back), cancellation of dependent groups,
// fault-tolerant pairs, the links between the VMs' placement actions, and
// the clean-up that gives the caller's groups and VMs back as they came.
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorPlacementGroup.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Brakvel::MakeRef;
using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Describe;
using QorTest::Mem;

// Three hosts of 20000 MHz / 65536 MB with little load; VMs 30 to 35 wait to
// be powered on (8 vCPUs, 4096 MB), VM 35 reserving more than a host has.
QorTest::Cluster Hosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 900, 8000);
   b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 600, 8000);
   for (QorId id = 30; id <= 34; ++id) {
      b.Vm(id, 10, QOR_INVALID_ID, Cpu().Reserve(1000), Mem(), 8);
   }
   b.Vm(35, 10, QOR_INVALID_ID, Cpu().Reserve(30000), Mem(), 16);
   return b.Build();
}

struct Groups {
   explicit Groups(QorTest::PlacementCluster& p) : p(p) {}

   // A group of the VMs (each now powering on), appended to the list.
   Ref<QorInitPlaceGroup> Add(const std::vector<QorId>& ids)
   {
      Ref<QorInitPlaceGroup> group = MakeRef<QorInitPlaceGroup>();
      for (const QorId id : ids) {
         p.PowerOn(id);
         group->AddVm(MakeRef<QorInitPlaceVm>(p.cluster.Vm(id)));
      }
      list.push_back(group);
      return group;
   }

   // A fault-tolerant pair (each VM now powering on): the primary and its
   // secondary, of record-replay logging or not.
   void FtPair(QorId primary, QorId secondary, bool recordReplay = false)
   {
      for (const QorId id : {primary, secondary}) {
         QorVm& vm = p.PowerOn(id);
         vm._ftInfo = MakeRef<QorVmFtInfo>();
         vm._ftInfo->_isPrimary = id == primary;
         vm._ftInfo->_isRr = recordReplay;
      }
   }

   QorStatus Map(int recParents = 0)
   {
      recs.clear();
      faults = QorFaults();
      return p.module->MapVm(list, recParents, recs, faults);
   }

   template <class Fault>
   bool Has(QorId vmId, QorId hostId = QOR_INVALID_ID) const
   {
      SingleFault fault;
      return faults.GetFaultByReasonVmHost(powerOnVm, vmId, hostId, fault) &&
             Brakvel::Narrow<Fault>(fault._fault) != nullptr;
   }

   QorTest::PlacementCluster& p;
   QorInitPlaceGroupList list;
   QorRecList recs;
   QorFaults faults;
};

TEST(PlacementGroupsTest, PrerequisitesLinkThePlacementActions)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   Ref<QorInitPlaceGroup> first = g.Add({30});
   Ref<QorInitPlaceGroup> second = g.Add({31, 32});
   ASSERT_TRUE(second->AddPrerequisite(first.GetPtr()));
   auto it = second->_vms.begin();
   QorInitPlaceVm* vm31 = it->GetPtr();
   QorInitPlaceVm* vm32 = (++it)->GetPtr();
   ASSERT_TRUE(vm32->AddPrerequisite(vm31));
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ("5 powerOnVm [place 30@3, place 31@2 <-0, place 32@1 <-0,1]", Describe(g.recs));
   EXPECT_TRUE(first->_vms.front()->_action);
   EXPECT_EQ(1u, vm32->_action->GetPrerequisites().count(vm31->_action));
}

// A group list whose second group is a prerequisite of the first is refused
// as a whole; so is an entry listed before its prerequisite entry.
TEST(PlacementGroupsTest, DependencyOrderIsChecked)
{
   for (const bool entries : {false, true}) {
      QorTest::PlacementCluster p(Hosts());
      Groups g(p);
      Ref<QorInitPlaceGroup> first = g.Add({30, 31});
      Ref<QorInitPlaceGroup> second = g.Add({32});
      if (entries) {
         first->_vms.front()->AddPrerequisite(first->_vms.back().GetPtr());
      } else {
         first->AddPrerequisite(second.GetPtr());
      }
      QorTest::LogCapture log;
      EXPECT_EQ(QOR_FAILURE, g.Map());
      EXPECT_TRUE(g.recs.empty());
      for (const QorId id : {30, 31, 32}) {
         EXPECT_TRUE(g.Has<Kox::Fault::WyxPlacementRequiresVmsInTopologicalOrder>(id)) << id;
      }
      EXPECT_TRUE(log.Contains(std::string("CheckTopologicalOrder on ") +
                               (entries ? "QorInitPlaceVm" : "QorInitPlaceGroup") + " failed"));
   }
}

// A prerequisite group that is not in the list keeps the position it was
// given when it last was: one never listed (position -1) comes before any
// group; one listed first in an earlier call (position 0) does not come
// before the first group of this list, which is refused.
TEST(PlacementGroupsTest, DependencyOrderOfAPrerequisiteOutsideTheList)
{
   for (const bool listedBefore : {false, true}) {
      QorTest::PlacementCluster p(Hosts());
      Groups earlier(p);
      Ref<QorInitPlaceGroup> outside = earlier.Add({30});
      if (listedBefore) {
         ASSERT_EQ(QOR_OK, earlier.Map());
      }
      Groups g(p);
      Ref<QorInitPlaceGroup> group = g.Add({31});
      ASSERT_TRUE(group->AddPrerequisite(outside.GetPtr()));
      EXPECT_EQ(listedBefore ? QOR_FAILURE : QOR_OK, g.Map()) << listedBefore;
      EXPECT_EQ(listedBefore, g.Has<Kox::Fault::WyxPlacementRequiresVmsInTopologicalOrder>(31)) << listedBefore;
      EXPECT_EQ(listedBefore ? 0u : 1u, QorTest::PlacementHosts(g.recs, 31).size()) << listedBefore;
   }
}

// Three VMs in a pool whose reservations together exceed what it has: the
// first in list order is refused until the rest fit.
TEST(PlacementGroupsTest, PoolAdmissionRefusesTheFirstVms)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(40000), Mem());
   b.Pool(11, 10, Cpu().Reserve(10000), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 900, 8000);
   for (QorId id = 30; id <= 32; ++id) {
      b.Vm(id, 11, QOR_INVALID_ID, Cpu().Reserve(4000), Mem(), 8);
   }
   QorTest::PlacementCluster p(b.Build());
   Groups g(p);
   g.Add({30});
   g.Add({31});
   g.Add({32});
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ((std::vector<QorId>{}), QorTest::PlacementHosts(g.recs, 30));
   EXPECT_EQ(1u, QorTest::PlacementHosts(g.recs, 31).size());
   EXPECT_EQ(1u, QorTest::PlacementHosts(g.recs, 32).size());
   EXPECT_TRUE(g.Has<Kox::Fault::InsufficientCpuResourcesFault>(30));
   EXPECT_TRUE(
      log.Contains("VM vm-30 failed admission check in sorting pass because its cpu min 4000 exceeds avail 2000"));
   // The refused VM is powering on again for the caller.
   EXPECT_EQ(QOR_VM_POWERING_ON, p.cluster.Vm(30)->GetVmState());
}

// Pool admission at its edges, each VM in a group of its own, in pool 11
// (with VM 20 running on host 1 in it):
// - a VM that reserves exactly what the pool has left fits;
// - a VM that reserves nothing is never refused, even where the pool has
//   less than nothing left (VM 20 holds 6000 of its 4000 MHz);
// - a VM whose minimum exceeds what the pool has is refused for the first
//   such resource, CPU before memory, however small its CPU minimum (VM 20
//   holds more than the pool has of both);
// - the second check refuses VMs in list order while the pool is short,
//   passing over those that reserve nothing: VMs 30 (1 MHz) and 31 (4000
//   MHz) pass the first check (each alone fits the 4000 MHz), together they
//   are 1 MHz short, and refusing VM 30 is enough.
TEST(PlacementGroupsTest, PoolAdmissionAtTheEdges)
{
   struct Vm {
      QorId id;
      int cpu; // MHz reserved
      int mem; // MB reserved
   };
   struct Case {
      const char* name;
      int poolCpu;
      int poolMem;
      int runningCpu; // VM 20's reservations
      int runningMem;
      std::vector<Vm> vms;
      std::vector<QorId> refused; // each with a CPU fault
   };
   const Case cases[] = {
      {"exactly what is left", 8000, 0, 0, 0, {{30, 8000, 0}}, {}},
      {"nothing reserved in a pool short of it", 4000, 0, 6000, 0, {{30, 0, 0}}, {}},
      {"short of both resources", 4000, 8000, 6000, 9000, {{30, 1, 100}}, {30}},
      {"the first VM is refused however small", 4000, 0, 0, 0, {{32, 0, 0}, {30, 1, 0}, {31, 4000, 0}}, {30}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(40000), Mem());
      b.Pool(11, 10, Cpu().Reserve(c.poolCpu), c.poolMem > 0 ? Mem().Reserve(c.poolMem) : Mem());
      b.Vm(20, 11, 1, Cpu().Reserve(c.runningCpu), Mem().Reserve(c.runningMem)).Demand(20, 900, 8000);
      for (const Vm& vm : c.vms) {
         b.Vm(vm.id, 11, QOR_INVALID_ID, Cpu().Reserve(vm.cpu), Mem().Reserve(vm.mem), 8);
      }
      QorTest::PlacementCluster p(b.Build());
      Groups g(p);
      for (const Vm& vm : c.vms) {
         g.Add({vm.id});
      }
      // Every VM refused: the call fails.
      EXPECT_EQ(c.refused.size() == c.vms.size() ? QOR_FAILURE : QOR_OK, g.Map());
      for (const Vm& vm : c.vms) {
         const bool refused = std::find(c.refused.begin(), c.refused.end(), vm.id) != c.refused.end();
         EXPECT_EQ(refused ? 0u : 1u, QorTest::PlacementHosts(g.recs, vm.id).size()) << vm.id;
         EXPECT_EQ(refused, g.Has<Kox::Fault::InsufficientCpuResourcesFault>(vm.id)) << vm.id;
      }
   }
}

// A group of three whose third VM fits nowhere leaves no placement of the
// first two and cancels the power-on of the group and of its dependent
// group; an independent group is still placed.
TEST(PlacementGroupsTest, AtomicGroupRollsBack)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   Ref<QorInitPlaceGroup> atomic = g.Add({30, 31, 35});
   Ref<QorInitPlaceGroup> dependent = g.Add({32});
   dependent->AddPrerequisite(atomic.GetPtr());
   g.Add({33});
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_OK, g.Map());
   // One placement is not packed: it keeps its rating.
   EXPECT_EQ("1 powerOnVm [place 33@3]", Describe(g.recs));
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlaceAtomicVmGroup>(30));
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlaceAtomicVmGroup>(31));
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlacePrerequisiteGroup>(32));
   EXPECT_NE(nullptr, g.faults.GetFaultsByReasonVm(powerOnVm, 35));
   // VM 35 keeps the fault of its own refusal: the group's cancellation
   // passes over the member that failed.
   EXPECT_FALSE(g.Has<Kox::Fault::UnableToPlaceAtomicVmGroup>(35));
   EXPECT_TRUE(log.Contains(
      "Power-on of vm-30 is cancelled in algorithm because one of its atomic group members fails to power on"));
   for (const QorId id : {30, 31, 32, 35}) {
      EXPECT_EQ(QOR_VM_POWERING_ON, p.cluster.Vm(id)->GetVmState()) << id;
   }
}

// The cluster-wide vCPU limit holds over the groups of one call: each VM
// placed counts for the groups after it, a group rolled back takes its VMs
// out again. The hosts have 8 cores each: 24 vCPUs allowed; VMs 20 and 21
// run (4 vCPUs), VMs 30 to 33 have 8 each, so two of them fit.
TEST(PlacementGroupsTest, ClusterVcpuLimitCountsTheGroupsPlacedBefore)
{
   struct Case {
      const char* name;
      std::vector<std::vector<QorId>> groups; // in list order
      bool ftPairFirst;                       // VMs 30 and 31 a fault-tolerant pair before them
      std::vector<QorId> placed;
      QorId refused; // refused for the limit
   };
   const Case cases[] = {
      {"one VM a group", {{30}, {31}, {32}}, false, {30, 31}, 32},
      // VM 32 is refused and the group rolled back: VM 33 fits.
      {"a group rolled back", {{30, 31, 32}, {33}}, false, {33}, 32},
      // The pair is placed whole, in the first iteration.
      {"a fault-tolerant pair", {{32}}, true, {30, 31}, 32},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::PlacementCluster p(Hosts());
      for (const QorId host : {1, 2, 3}) {
         p.cluster.Host(host)->_numCpuCores = 8;
      }
      p.SetOption("MaxVcpusPerClusterPct", "100");
      Groups g(p);
      if (c.ftPairFirst) {
         g.FtPair(30, 31);
         g.list.push_back(MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(30), p.cluster.Vm(31)));
      }
      for (const std::vector<QorId>& group : c.groups) {
         g.Add(group);
      }
      g.Map();
      std::vector<QorId> placed;
      for (const QorId id : {30, 31, 32, 33}) {
         if (!QorTest::PlacementHosts(g.recs, id).empty()) {
            placed.push_back(id);
         }
      }
      EXPECT_EQ(c.placed, placed);
      EXPECT_TRUE(g.Has<Kox::Fault::NumVirtualCpusExceedsLimit>(c.refused));
   }
}

// The roll-back also gives back the network resource vectors the first
// placements took.
TEST(PlacementGroupsTest, RollBackRestoresResourceVectors)
{
   QorTest::PlacementCluster p(Hosts());
   p.module->_isNwyxEnabled = true;
   Groups g(p);
   Ref<QorInitPlaceGroup> atomic = g.Add({30, 31, 35});
   Ref<QorRebalanceAlgorithm> algo = p.module->GetAlgorithm(p.cluster.config.GetPtr(), p.cluster.stats.GetPtr(),
                                                            true, false);
   ASSERT_FALSE(algo->_hostAvailRes.empty());
   const std::vector<QorDotResVector> before = algo->_hostAvailRes;
   const size_t recsBefore = algo->_recList.size();
   QorFaults faults;
   EXPECT_FALSE(p.module->PlaceOneGroup(atomic, *algo, 0, true, faults));
   ASSERT_EQ(before.size(), algo->_hostAvailRes.size());
   for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(before[i].id, algo->_hostAvailRes[i].id);
      EXPECT_FLOAT_EQ(before[i].cpu, algo->_hostAvailRes[i].cpu);
      EXPECT_FLOAT_EQ(before[i].mem, algo->_hostAvailRes[i].mem);
   }
   EXPECT_EQ(recsBefore, algo->_recList.size());
   EXPECT_EQ(QOR_INVALID_ID, algo->FindRebalVm(30)->GetHostId());
}

TEST(PlacementGroupsTest, FaultTolerantGroupWithPrerequisiteIsInvalid)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   Ref<QorInitPlaceGroup> plain = g.Add({30});
   g.FtPair(31, 32);
   Ref<QorInitPlaceFtGroup> pair = MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(32));
   pair->QorInitPlaceGroup::AddPrerequisite(plain.GetPtr());
   g.list.push_back(pair);
   EXPECT_EQ(QOR_FAILURE, g.Map());
   for (const QorId id : {30, 31, 32}) {
      EXPECT_TRUE(g.Has<Kox::Fault::InvalidState>(id)) << id;
   }
}

// A fault-tolerant pair whose secondary has no host left is placed as
// primary only; the pair's mode is back to PAIR afterwards.
TEST(PlacementGroupsTest, FaultTolerantPairFallsBackToPrimaryOnly)
{
   for (const bool secondaryFits : {true, false}) {
      QorTest::PlacementCluster p(Hosts());
      Groups g(p);
      g.FtPair(31, 32);
      if (!secondaryFits) {
         p.cluster.Vm(32)->_compatSet = QorHostSet();
      }
      Ref<QorInitPlaceFtGroup> pair = MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(32));
      g.list.push_back(pair);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      EXPECT_EQ(QOR_OK, g.Map());
      EXPECT_EQ(1u, QorTest::PlacementHosts(g.recs, 31).size());
      EXPECT_EQ(secondaryFits ? 1u : 0u, QorTest::PlacementHosts(g.recs, 32).size());
      EXPECT_EQ(secondaryFits, g.faults.GetFaultsByReasonVm(powerOnVm, 32) == nullptr);
      EXPECT_EQ(QorInitPlaceFtGroup::PAIR, pair->_mode);
      // The entry of the list that placed the primary is linked to its
      // placement: that of the pair, or of the primary alone.
      EXPECT_EQ(secondaryFits, pair->_vms.front()->_action != nullptr);
      EXPECT_EQ(!secondaryFits, pair->_vmsPrimaryOnly.front()->_action != nullptr);
      EXPECT_TRUE(log.Contains("[PlaceGroupsOneIteration] Start a new iteration "));
      EXPECT_TRUE(log.Contains("------- Dump All Groups ------"));
      EXPECT_TRUE(log.Contains(secondaryFits ? "Group = [ P-31,S-32 ], State = PLACED"
                                             : "Group = [ P-ONLY-31,S-32 ], State = PLACED"));
   }
}

// A pair whose primary has no host at all: neither the pair nor the
// primary alone is placed, and the secondary is refused because its
// prerequisite, the primary, is.
TEST(PlacementGroupsTest, FaultTolerantPairWithoutAHostForThePrimary)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   g.FtPair(31, 32);
   p.cluster.Vm(31)->_compatSet = QorHostSet();
   g.list.push_back(MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(32)));
   EXPECT_EQ(QOR_FAILURE, g.Map());
   EXPECT_TRUE(g.recs.empty());
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlacePrerequisiteGroup>(32));
   EXPECT_NE(nullptr, g.faults.GetFaultsByReasonVm(powerOnVm, 31));
}

// A strict minimum powered-on capacity: with recParents 3 the packed
// placements wait for the power-on of standby host 3 that the minimum
// (50000 MHz of hosts 1 and 2's 40000) needs; a minimum no host can give
// (90000 MHz) refuses every VM with a failover fault.
TEST(PlacementGroupsTest, StrictMinimumCapacity)
{
   for (const int minCpu : {50000, 90000}) {
      QorTest::PlacementCluster p(Hosts());
      Groups g(p);
      g.Add({30, 31});
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      p.SetOption("Power", "1");
      p.module->SetMinPoweredOnCapacity(minCpu, 0, true);
      if (minCpu == 50000) {
         EXPECT_EQ(QOR_OK, g.Map(3));
         EXPECT_EQ("5 powerOnVm [on 3, place 30@2 <-0, place 31@1 <-0]", Describe(g.recs));
      } else {
         EXPECT_EQ(QOR_FAILURE, g.Map(1));
         EXPECT_TRUE(g.recs.empty());
         for (const QorId id : {30, 31}) {
            EXPECT_TRUE(g.Has<Kox::Fault::InsufficientFailoverResourcesFault>(id)) << id;
         }
      }
   }
}

// The record-replay pair of primary 31 and secondary 35, the primary's
// islands {1, 2} and {3}.
Ref<QorInitPlaceFtGroup> PairWithTwoIslands(QorTest::PlacementCluster& p, Groups& g)
{
   g.FtPair(31, 35, true);
   QorHostSet low;
   low.AddHostId(1);
   low.AddHostId(2);
   QorHostSet high;
   high.AddHostId(3);
   p.cluster.Vm(31)->_ftInfo->_islands = {low, high};
   return MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(35));
}

// A record-replay pair whose secondary (VM 35, 30000 MHz reserved) fits no
// host: the pair is not placed in either island of the primary ({1, 2} and
// {3}), the primary alone goes to host 3, the least loaded, and the
// secondary is then tried in the primary's island only: on the hosts of the
// other island it is refused as incompatible for fault-tolerant logging,
// and on host 3 by the fault of its placement there.
TEST(PlacementGroupsTest, RecordReplayPairSecondaryStaysInThePrimarysIsland)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   g.list.push_back(PairWithTwoIslands(p, g));
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ("1 powerOnVm [place 31@3]", Describe(g.recs));
   EXPECT_TRUE(g.Has<Kox::Fault::WyxZabrixIncompatibleFault>(35, 1));
   EXPECT_TRUE(g.Has<Kox::Fault::WyxZabrixIncompatibleFault>(35, 2));
   EXPECT_TRUE(g.Has<Kox::Fault::VmFaultToleranceTooManyFtVcpusOnHost>(35, 3));
}

// The same pair with group {30} depending on it. The second iteration
// places the primary alone on host 3 as above, then VM 30 on host 2, the
// less loaded of the others (600 MHz against host 1's 900). The secondary,
// confined to the primary's island {3}, fails there, and a confined attempt
// is the last: it cancels the power-on of the groups that depend on the
// pair (VM 30's placement, made before, stays in the list).
TEST(PlacementGroupsTest, ConfinedSecondaryThatFailsCancelsTheDependentGroups)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   Ref<QorInitPlaceFtGroup> pair = PairWithTwoIslands(p, g);
   g.list.push_back(pair);
   Ref<QorInitPlaceGroup> dependent = g.Add({30});
   ASSERT_TRUE(dependent->AddPrerequisite(pair.GetPtr()));
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ("5 powerOnVm [place 31@3, place 30@2]", Describe(g.recs));
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlacePrerequisiteGroup>(30));
   EXPECT_TRUE(log.Contains(
      "Power-on of vm-30 is cancelled in algorithm because one of its prerequisites fails to power on"));
   EXPECT_EQ(QOR_VM_POWERING_ON, p.cluster.Vm(30)->GetVmState());
}

// The same pair whose primary has no compatible host: placed alone, it is
// confined to its compatible hosts, and that failure is the last try, which
// cancels the power-on of the group that depends on the pair.
TEST(PlacementGroupsTest, RecordReplayPrimaryWithoutAHostCancelsTheDependentGroups)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   Ref<QorInitPlaceFtGroup> pair = PairWithTwoIslands(p, g);
   p.cluster.Vm(31)->_compatSet = QorHostSet();
   g.list.push_back(pair);
   Ref<QorInitPlaceGroup> dependent = g.Add({30});
   ASSERT_TRUE(dependent->AddPrerequisite(pair.GetPtr()));
   EXPECT_EQ(QOR_FAILURE, g.Map());
   EXPECT_TRUE(g.recs.empty());
   EXPECT_TRUE(g.Has<Kox::Fault::UnableToPlacePrerequisiteGroup>(30));
}

// A pair whose secondary finds a host only in the last iteration: host 2
// holds VM 20's 15000 MHz, so the secondary (VM 32, 10000 MHz, hosts 1 and
// 2 only) cannot go there. As a pair, the primary (VM 31) takes host 1, the
// idle one, and leaves the secondary no host. Then group {30}, listed
// first, takes host 1, the primary alone host 2 (VM 20's 300 MHz of demand
// against VM 21's 600 on host 3), and the secondary alone host 1. The pair
// is whole again: the secondary's placement waits for the primary's.
TEST(PlacementGroupsTest, SecondaryPlacedAfterThePrimaryWaitsForIt)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(20, 10, 2, Cpu().Reserve(15000), Mem()).Demand(20, 300, 8000);
   b.Vm(21, 10, 3, Cpu(), Mem()).Demand(21, 600, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(1000), Mem(), 8);
   b.Vm(31, 10, QOR_INVALID_ID, Cpu().Reserve(1000), Mem(), 8);
   b.Vm(32, 10, QOR_INVALID_ID, Cpu().Reserve(10000), Mem(), 8);
   QorTest::PlacementCluster p(b.Build());
   Groups g(p);
   g.Add({30});
   g.FtPair(31, 32);
   QorHostSet hosts;
   hosts.AddHostId(1);
   hosts.AddHostId(2);
   p.cluster.Vm(32)->_compatSet = hosts;
   Ref<QorInitPlaceFtGroup> pair = MakeRef<QorInitPlaceFtGroup>(p.cluster.Vm(31), p.cluster.Vm(32));
   g.list.push_back(pair);
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ("5 powerOnVm [place 30@1, place 31@2, place 32@1 <-1]", Describe(g.recs));
   EXPECT_EQ(QorInitPlaceFtGroup::PAIR, pair->_mode);
}

// Entries without their VM (read from a dump) are refused; empty groups are
// skipped.
TEST(PlacementGroupsTest, EntriesWithoutVmAndEmptyGroups)
{
   QorTest::PlacementCluster p(Hosts());
   Groups g(p);
   g.Add({30});
   Ref<QorInitPlaceGroup> empty = MakeRef<QorInitPlaceGroup>();
   g.list.push_back(empty);
   Ref<QorInitPlaceGroup> loaded = MakeRef<QorInitPlaceGroup>();
   Ref<QorInitPlaceVm> noVm = MakeRef<QorInitPlaceVm>(p.cluster.Vm(31));
   noVm->SetVm(nullptr);
   loaded->AddVm(noVm);
   g.list.push_back(loaded);
   EXPECT_EQ(QOR_OK, g.Map());
   EXPECT_EQ("1 powerOnVm [place 30@3]", Describe(g.recs));
   EXPECT_TRUE(g.Has<Kox::Fault::InvalidState>(31));

   Groups none(p);
   none.list.push_back(MakeRef<QorInitPlaceGroup>());
   EXPECT_EQ(QOR_OK, none.Map());
   EXPECT_TRUE(none.recs.empty());
}

// With QordumpMapVm the group form leaves "<ms>-mapVm.dump" with input form
// 1: the groups numbered with their prerequisites' positions, then the
// results.
TEST(PlacementGroupsTest, WritesTheMapVmDump)
{
   QorTest::TempDir dir;
   QorTest::PlacementCluster p(Hosts());
   p.module->GetOptions()->SetQorDumpDir(dir.Path());
   p.SetOption("QordumpMapVm", "1");
   Groups g(p);
   Ref<QorInitPlaceGroup> first = g.Add({30});
   Ref<QorInitPlaceGroup> second = g.Add({31});
   second->AddPrerequisite(first.GetPtr());
   EXPECT_EQ(QOR_OK, g.Map(3));
   std::ifstream in(dir.Path() + "/0000001000-mapVm.dump");
   std::ostringstream text;
   text << in.rdbuf();
   const std::string dump = text.str();
   const size_t input = dump.find("InputMapVm\t1\t3\t2\nQorInitPlaceGroup\t");
   ASSERT_NE(std::string::npos, input) << dump;
   // The second group's own record names the first group as prerequisite.
   EXPECT_NE(std::string::npos, dump.find("GraphNode\t1\t1\nGraphNode::_prereqPos\t0\t\n", input));
   const size_t results = dump.find("Results\t0\t1\n", input);
   ASSERT_NE(std::string::npos, results);
   EXPECT_NE(std::string::npos, dump.find("QorActionInitPlace\t31\t", results));
}

} // namespace
