// The placement entry in its VM-list form: the recommendation lists it
// returns (single VM, several VMs packed, a VM placed by force after another
// VM moves, a standby host woken), its statuses and faults, the retry over
// rule steps, forked VMs placed beside their parents (and the choice among
// their runs), and the mapVm dump.
#include "dumpTestSupport.h"
#include "logCapture.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorInitialPlacement.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include "kox/faults.h"
#include "engineChecks.h"
#include "programRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Describe;
using QorTest::Mem;

QorTest::Cluster ThreeEntryHosts()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 300, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   return b.Build();
}

// Two hosts with 10000 MHz of reservation left each; VM 30 reserves 12000,
// VMs 31 and 32 2000 each; host 3 (in `withStandby`) is in standby.
QorTest::Cluster FullHosts(bool withStandby = false)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   if (withStandby) {
      b.Host(3, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(10000), Mem(), 8).Demand(20, 1000, 4000);
   b.Vm(21, 10, 2, Cpu().Reserve(4000), Mem(), 8).Demand(21, 1000, 4000);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 8).Demand(22, 1000, 4000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
   b.Vm(31, 10, QOR_INVALID_ID, Cpu().Reserve(2000), Mem(), 8);
   b.Vm(32, 10, QOR_INVALID_ID, Cpu().Reserve(2000), Mem(), 8);
   return b.Build();
}

TEST(PlacementEntriesTest, SingleVmGetsEveryHostBestFirst)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   p.PowerOn(30);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 0, recs, faults));
   EXPECT_EQ("1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]", Describe(recs));
   EXPECT_TRUE(faults.IsEmpty());
   // The model is left as it was.
   EXPECT_EQ(QOR_VM_POWERING_ON, p.cluster.Vm(30)->GetVmState());
}

// Several VMs: one recommendation with every placement, each VM seeing the
// ones placed before it.
TEST(PlacementEntriesTest, SeveralVmsArePackedIntoOneRecommendation)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   p.PowerOn(30);
   p.PowerOn(31);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30, 31}), 0, recs, faults));
   EXPECT_EQ("5 powerOnVm [place 30@3, place 31@2]", Describe(recs));
}

// Nothing to place takes the regular path, also when the configuration
// lists fork groups.
TEST(PlacementEntriesTest, EmptyVmListIsOk)
{
   for (const bool forkGroups : {false, true}) {
      QorTest::PlacementCluster p(ThreeEntryHosts());
      if (forkGroups) {
         p.cluster.config->_kasloChild2Parents["group"] = {p.cluster.Vm(20)};
      }
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(std::vector<QorVm*>(), 0, recs, faults)) << forkGroups;
      EXPECT_TRUE(recs.empty());
   }
}

// A fork VM whose group the configuration does not list has no parents: it
// is placed in the final run alone.
TEST(PlacementEntriesTest, ForkVmWithoutListedGroupIsPlacedAlone)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   p.PowerOn(30)._childForkGroupId = "missing";
   p.cluster.config->_kasloChild2Parents["other"] = {p.cluster.Vm(20)};
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 0, recs, faults));
   ASSERT_FALSE(recs.empty());
   EXPECT_EQ(3u, QorTest::PlacementHosts(recs, 30).front());
}

// A forked VM is placed beside its parents: first on the hosts of each
// parent's fork group in turn (those the fork VM may run on and no earlier
// run tried), with the parents before it placed together with it; then, when
// no such run placed it, in a final run over the hosts no parent run tried.
// The fixture: hosts 1, 2 and 3 of 20000 MHz; VM 20 on host 1 (3000 MHz
// active, `host1Reserved` reserved), VM 21 on host 2 (1000 MHz active), host
// 3 idle; the fork VM 30 reserves 12000 MHz, so it fits on host 1 only while
// host 1 has 12000 MHz unreserved. Parents 40, 41 (being powered on, no
// reservation) belong to the fork groups "pg40" and "pg41". A single
// placement lists every allowed host, least loaded first: 3, 2, 1. An
// overutilized cluster adds VMs 22, 23, 24 of 19500 MHz demand on hosts 3, 1
// and 2: 62500 MHz of demand on 60000 MHz, so that the rule steps of a
// regular placement drop soft rules.
struct ForkPlacementCase {
   const char* name;
   int host1Reserved;
   std::vector<QorId> forkCompat;
   std::vector<std::vector<QorId>> parentGroupHosts; // of parents 40, 41, ...
   std::vector<QorId> quarantined;
   QorStatus status;
   const char* expected;
   bool overutilized = false;
};

const ForkPlacementCase kForkPlacementCases[] = {
   // Parent 40's hosts {1, 2} take the VM: that run is kept, host 3 (parent
   // 41's) is never offered.
   {"first parent group", 0, {1, 2, 3}, {{1, 2}, {3}}, {}, QOR_OK,
    "1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]"},
   // Host 1 has 10000 MHz unreserved: the run on parent 40's hosts fails.
   // Parent 41's run places the VM with parent 40 on host 2 (the parent's
   // placement is dropped); host 3 stays out of that run.
   {"second parent group", 10000, {1, 2, 3}, {{1}, {2}}, {}, QOR_OK, "1 powerOnVm [place 30@2]"},
   // Parent 40's host 1 is not compatible: no run for it (host 1 would take
   // the VM); parent 41's run on host 2 places it with parent 40.
   {"incompatible parent hosts skipped", 0, {2, 3}, {{1}, {2}}, {}, QOR_OK, "1 powerOnVm [place 30@2]"},
   // Parent 40's run on host 1 fails; parent 41's group has only host 1,
   // already tried: no run. The final run places the VM with both parents
   // on the untried hosts 3 and 2.
   {"final run after failed parent runs", 10000, {1, 2, 3}, {{1}, {1}}, {}, QOR_OK,
    "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]"},
   // No parent host is compatible: only the final run, over hosts 2 and 3.
   {"no compatible parent host", 0, {2, 3}, {{1}, {1}}, {}, QOR_OK,
    "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]"},
   // The only compatible host is full: every run fails.
   {"nowhere to go", 10000, {1}, {{1}, {1}}, {}, QOR_FAILURE, ""},
   // Host 2 of parent 40's hosts {1, 2} is quarantined: the first run keeps
   // to the healthy host 1.
   {"quarantined parent host avoided", 0, {1, 2, 3}, {{1, 2}, {3}}, {2}, QOR_OK, "1 powerOnVm [place 30@1]"},
   // The healthy host 1 is full: the next run on the same hosts allows the
   // quarantined host 2, before parent 41's host 3 is tried.
   {"quarantined parent host when needed", 10000, {1, 2, 3}, {{1, 2}, {3}}, {2}, QOR_OK,
    "1 powerOnVm [place 30@2]"},
   // The same in an overutilized cluster: the fork steps keep the parent's
   // hosts as a hard rule (a regular step would drop them, and offer host 3
   // first).
   {"quarantined parent host when needed, cluster overutilized", 10000, {1, 2, 3}, {{1, 2}, {3}}, {2}, QOR_OK,
    "1 powerOnVm [place 30@2]", true},
};

QorHostSet ForkPlacementHostSet(const std::vector<QorId>& ids)
{
   QorHostSet set;
   for (const QorId id : ids) {
      set.AddHostId(id);
   }
   return set;
}

TEST(PlacementEntriesTest, ForkVmIsPlacedBesideItsParents)
{
   for (const ForkPlacementCase& c : kForkPlacementCases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(c.host1Reserved), Mem(), 8).Demand(20, 3000, 4000);
      b.Vm(21, 10, 2, Cpu(), Mem(), 8).Demand(21, 1000, 4000);
      if (c.overutilized) {
         b.Vm(22, 10, 3, Cpu(), Mem(), 8).Demand(22, 19500, 4000);
         b.Vm(23, 10, 1, Cpu(), Mem(), 8).Demand(23, 19500, 4000);
         b.Vm(24, 10, 2, Cpu(), Mem(), 8).Demand(24, 19500, 4000);
      }
      b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
      QorTest::PlacementCluster p(b.Build());
      QorVm& fork = p.PowerOn(30);
      fork._childForkGroupId = "kids";
      fork.SetAllCompatibilitySets(ForkPlacementHostSet(c.forkCompat));
      QorDomainConfig& config = *p.cluster.config;
      std::vector<Brakvel::Ref<QorVm>> parents;
      QorId id = 40;
      for (const std::vector<QorId>& hosts : c.parentGroupHosts) {
         // A parent is not entered into the pool tree; it names its pool.
         Brakvel::Ref<QorVm> parent =
            QorTest::MakeVm(id, "vm-" + std::to_string(id), nullptr, QOR_VM_POWERING_ON, 0, 0);
         parent->_parentId = 10;
         parent->_parentForkGroupId = "pg" + std::to_string(id);
         config._kasloParent2HostIds[parent->_parentForkGroupId] = ForkPlacementHostSet(hosts);
         parents.push_back(parent);
         ++id;
      }
      config._kasloChild2Parents["kids"] = parents;
      config._allQuarantinedExceptMaint = ForkPlacementHostSet(c.quarantined);

      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(c.status, p.module->MapVm(p.Vms({30}), 0, recs, faults));
      EXPECT_EQ(c.expected, Describe(recs));
      EXPECT_EQ(c.status != QOR_OK, faults.GetFaultsByReasonVm(powerOnVm, 30) != nullptr);
   }
}

// A list of one recommendation placing VM 30 on the host, the placement
// carrying the normalized entitlement `ratio`.
QorRecList ForkRunList(QorId hostId, float ratio)
{
   Brakvel::Ref<QorRecommendation> rec = Brakvel::MakeRef<QorRecommendation>(1, powerOnVm);
   Brakvel::Ref<QorActionInitPlace> place =
      Brakvel::MakeRef<QorActionInitPlace>(30, hostId, QOR_INVALID_ID, QOR_INVALID_ID, true);
   place->_maxRscNormEntitled = ratio;
   rec->AddAction(place);
   return {rec};
}

// The figure is that of the first placement in list order.
TEST(PlacementEntriesTest, MaxRscNormEntitledOfTheFirstPlacement)
{
   EXPECT_EQ(0.0f, CheckMaxRscNormEntitled(QorRecList()));
   QorRecList list = ForkRunList(2, 0.7f);
   list.front()->InsertAction(list.front()->_action.begin(), Brakvel::MakeRef<QorActionPower>(2, true, true));
   list.splice(list.end(), ForkRunList(3, 0.2f));
   EXPECT_EQ(0.7f, CheckMaxRscNormEntitled(list));
   list.front()->_action.clear();
   EXPECT_EQ(0.2f, CheckMaxRscNormEntitled(list));
}

// The choice among the runs that place a forked VM, by the figure of each
// run. The parent groups' runs are offered in turn until one is taken at
// once; else the final run follows. Parent run i places VM 30 on host i + 1,
// the final run on host 9 (with a fault of its own; when it fails its list
// is empty).
struct ForkRunChoiceCase {
   const char* name;
   std::vector<float> parentRuns;
   QorStatus finalStatus;
   float finalRatio;
   QorId expectedHost; // of the list kept; -1 for an empty list
   QorStatus expectedStatus;
};

const ForkRunChoiceCase kForkRunChoiceCases[] = {
   // 0.25 <= 0.5: the first run is taken, no final run.
   {"below one half", {0.25f}, QOR_OK, 0.0f, 1, QOR_OK},
   // 0.5 (exact in float) is at most one half: taken at once.
   {"exactly one half", {0.5f}, QOR_OK, 0.0f, 1, QOR_OK},
   // 0.75 is kept; the second run's 0.5 is taken at once.
   {"one half after a higher run", {0.75f, 0.5f}, QOR_OK, 0.0f, 2, QOR_OK},
   // The next float above 0.5 is not taken; kept, it is below the final 0.6.
   {"just above one half", {0.50000006f}, QOR_OK, 0.6f, 1, QOR_OK},
   // 0.75 kept, then 0.6 is lower and replaces it; 0.6 < final 0.7.
   {"lowest run beats a higher final", {0.75f, 0.6f}, QOR_OK, 0.7f, 2, QOR_OK},
   // The second 0.7 is not below the first: the first stays kept.
   {"first of equal runs", {0.7f, 0.7f}, QOR_OK, 0.9f, 1, QOR_OK},
   // Kept 0.6 is not below the final 0.6: the final run stays.
   {"final run on a tie", {0.6f}, QOR_OK, 0.6f, 9, QOR_OK},
   // Kept 0.6 is above the final 0.55.
   {"lower final run", {0.8f, 0.6f}, QOR_OK, 0.55f, 9, QOR_OK},
   // A final run without a figure (0) stays.
   {"final run without a figure", {0.8f}, QOR_OK, 0.0f, 9, QOR_OK},
   // The final run failed: the kept run replaces it, with status OK.
   {"failed final run", {0.8f}, QOR_FAILURE, 0.0f, 1, QOR_OK},
   // Nothing kept: the failure stands.
   {"failed final run, nothing kept", {}, QOR_FAILURE, 0.0f, QOR_INVALID_ID, QOR_FAILURE},
   // The first run is kept whatever its figure (above the start value 1).
   {"first run above one", {1.5f}, QOR_OK, 2.0f, 1, QOR_OK},
};

TEST(PlacementEntriesTest, ForkRunChoice)
{
   for (const ForkRunChoiceCase& c : kForkRunChoiceCases) {
      SCOPED_TRACE(c.name);
      QorForkRunChoice choice;
      QorRecList result;
      QorFaults faults;
      QorStatus status = QOR_OK;
      bool taken = false;
      QorId host = 1;
      for (const float ratio : c.parentRuns) {
         const QorRecList run = ForkRunList(host++, ratio);
         if (choice.TakeAtOnce(run, QorFaults())) {
            result = run;
            taken = true;
            break;
         }
      }
      if (!taken) {
         if (c.finalStatus == QOR_OK) {
            result = ForkRunList(9, c.finalRatio);
         }
         faults.AddFault(powerOnVm, 30, 9, Brakvel::MakeRef<Kox::Fault::InvalidState>());
         status = choice.Finish(c.finalStatus, result, faults);
      }
      EXPECT_EQ(c.expectedStatus, status);
      const std::vector<QorId> hosts = QorTest::PlacementHosts(result, 30);
      EXPECT_EQ(c.expectedHost, hosts.empty() ? QOR_INVALID_ID : hosts.front());
      EXPECT_LE(hosts.size(), 1u);
      // The final run's faults go with its list.
      const bool finalKept = !taken && (c.expectedHost == 9 || c.expectedHost == QOR_INVALID_ID);
      EXPECT_EQ(finalKept, !faults.IsEmpty());
   }
}

// The retry over rule steps keeps the run that placed the most VMs, the
// earlier one on a tie. Host 1 has 1000 MHz of reservation left (VM 20
// reserves 19000); VM 32, which reserves 2000 MHz, prefers one host. The
// first run keeps that soft rule as a hard one; a run that leaves a fault
// is followed by the hard-rule run, which drops the preference:
// - VMs 30, 31 and 32, VM 32 preferring host 1: the first run packs 2
//   placements into one recommendation and leaves a fault for VM 32, the
//   second packs 3, which win: VM 32, the largest, goes first, to host 3
//   (nothing there), then VMs 30 and 31 (alike) each to the least loaded
//   host: host 2 (300 MHz of demand), then host 1 (1000 MHz, where host 2
//   now has 300 + 2000 and host 3 2000: a VM without history counts at its
//   full vCPU of 2000 MHz);
// - VM 32 alone, preferring host 1: the first run places nothing (no
//   recommendation), the second offers hosts 3 and 2, two recommendations
//   that count as the one VM they place, which win;
// - VM 32 alone, preferring host 3, below a minimum powered-on capacity no
//   host can give (a fault of every run): the first run's one placement
//   (a list of one, which keeps its rating) counts 1, as do the second run's
//   two alternatives; the first stays.
TEST(PlacementEntriesTest, RetryOverRuleStepsKeepsTheRunThatPlacesMost)
{
   struct Case {
      std::vector<QorId> ids;
      QorId preferred; // VM 32's one host
      bool unreachableMinimum;
      const char* expected;
   };
   const Case cases[] = {
      {{30, 31, 32}, 1, false, "5 powerOnVm [place 32@3, place 30@2, place 31@1]"},
      {{32}, 1, false, "1 powerOnVm [place 32@3]; 1 powerOnVm [place 32@2]"},
      {{32}, 3, true, "1 powerOnVm [place 32@3]"},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(19000), Mem(), 8).Demand(20, 1000, 4000);
      b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 300, 8000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      b.Vm(32, 10, QOR_INVALID_ID, Cpu().Reserve(2000), Mem(), 1, 1024);
      QorTest::PlacementCluster p(b.Build());
      for (const QorId id : c.ids) {
         p.PowerOn(id);
      }
      QorHostSet preferred;
      preferred.AddHostId(c.preferred);
      p.cluster.Vm(32)->_preferredSet = preferred;
      if (c.unreachableMinimum) {
         p.module->SetMinPoweredOnCapacity(90000, 0, false);
      }
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms(c.ids), 0, recs, faults)) << c.expected;
      EXPECT_EQ(c.expected, Describe(recs));
      EXPECT_EQ(c.unreachableMinimum, !faults.IsEmpty()) << c.expected;
   }
}

// A placement keeps VM 30 on the hosts it may run on (1 and 2), whatever its
// soft or quarantine-mode rule names: the hosts it is placed on, best first.
// A rule that leaves no host the VM may run on gives way to the next step.
TEST(PlacementEntriesTest, PlacementKeepsTheVmOnItsCompatibleHosts)
{
   struct Case {
      const char* name;
      QorHostSet preferred;
      QorHostSet quarantined; // none: infrastructure-update HA off
      std::vector<QorId> hosts;
   };
   const Case cases[] = {
      {"soft rule partly beyond the compatible hosts", QorTest::Hosts({2, 3}), {}, {2}},
      {"soft rule wholly beyond the compatible hosts", QorTest::Hosts({3}), {}, {2, 1}},
      // Host 1 quarantined: no healthy host VM 30 may run on and prefers;
      // the soft-rule step places it on host 1.
      {"quarantine-mode rule beyond the compatible hosts", QorTest::Hosts({1, 3}), QorTest::Hosts({1}), {1}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::PlacementCluster p(ThreeEntryHosts());
      p.PowerOn(30);
      p.cluster.Vm(30)->_compatSet = QorTest::Hosts({1, 2});
      p.cluster.Vm(30)->_preferredSet = c.preferred;
      p.cluster.config->_isInfraUpdateHaEnabled = !c.quarantined.IsEmpty();
      p.cluster.config->_allQuarantinedExceptMaint = c.quarantined;
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 0, recs, faults));
      EXPECT_EQ(QorTest::PlacementHosts(recs, 30), c.hosts);
   }
}

TEST(PlacementEntriesTest, VmNotPoweringOnIsInvalidState)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   QorRecList recs;
   QorFaults faults;
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_FAILURE, p.module->MapVm(p.Vms({20}), 0, recs, faults));
   EXPECT_TRUE(recs.empty());
   EXPECT_TRUE(HasFault<Kox::Fault::InvalidState>(faults, 20));
   EXPECT_TRUE(log.Contains("Failing VM power-on. 20 is in state poweringOn = false with hostId = 1"));
}

// recParents 1: VM 30 fits nowhere as things stand; VM 20 moves to make
// room, and the VMs after it see the room it took. recParents 2 without the
// option Power is taken as 1: the same.
TEST(PlacementEntriesTest, PlacementThatMovesAnotherVmFirst)
{
   QorTest::PlacementCluster p(FullHosts());
   p.PowerOn(30);
   QorRecList recs;
   QorFaults faults;
   for (const int recParents : {1, 2}) {
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), recParents, recs, faults)) << recParents;
      EXPECT_EQ("5 powerOnVm [move 20 1->2, place 30@1 <-0]", Describe(recs));
      EXPECT_TRUE(faults.IsEmpty()) << recParents;
   }

   QorRecList direct;
   EXPECT_EQ(QOR_FAILURE, p.module->MapVm(p.Vms({30}), 0, direct, faults));
   EXPECT_TRUE(direct.empty());
   EXPECT_NE(nullptr, faults.GetFaultsByReasonVm(powerOnVm, 30));
}

// Some VMs placed, some not: the status says so and the list holds the
// placements made. VM 31 (2000 MHz) fits; VM 30 does not:
// - reserving 12000 MHz, it fits no host without moving VM 20, which
//   recParents 0 does not allow;
// - reserving nothing, it has no compatible host; it is affine to VM 20,
//   which runs elsewhere, so its affinity group holds it alone and it is
//   placed as a VM: its failure, after VM 31 (the larger) was placed, is
//   not one of an affinity group's that calls for another try.
TEST(PlacementEntriesTest, SomeVmsPlaced)
{
   for (const bool affine : {false, true}) {
      QorTest::PlacementCluster p(FullHosts());
      QorVm& vm = p.PowerOn(30);
      if (affine) {
         vm._qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 0;
         vm.SetAllCompatibilitySets(QorHostSet());
         vm.AddAffineVm(20);
         p.cluster.Vm(20)->AddAffineVm(30);
      }
      p.PowerOn(31);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_SUCCESS_AT_LEAST_ONE, p.module->MapVm(p.Vms({30, 31}), 0, recs, faults)) << affine;
      EXPECT_EQ(1u, recs.size()) << affine;
      EXPECT_EQ(1u, QorTest::PlacementHosts(recs, 31).size()) << affine;
      EXPECT_TRUE(QorTest::PlacementHosts(recs, 30).empty()) << affine;
      EXPECT_NE(nullptr, faults.GetFaultsByReasonVm(powerOnVm, 30)) << affine;
   }
}

// Reservations that add up to exactly the powered-on capacity (ratio 1):
// host 1 is full (20000 of 20000 MHz), host 2 has 12000 MHz left and VM 30
// reserves those 12000. The regular search still runs first and places the
// VM on host 2 with no move; only a ratio above 1 goes straight to the
// forced placement.
TEST(PlacementEntriesTest, ReservationsExactlyAtCapacityTryTheRegularSearch)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(20000), Mem(), 8).Demand(20, 1000, 4000);
   b.Vm(21, 10, 2, Cpu().Reserve(8000), Mem(), 8).Demand(21, 1000, 4000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 1, recs, faults));
   EXPECT_EQ("1 powerOnVm [place 30@2]", Describe(recs));
   EXPECT_TRUE(faults.IsEmpty());
}

TEST(PlacementEntriesTest, VmsAfterAForcedPlacementSeeItsHost)
{
   QorTest::PlacementCluster p(FullHosts());
   p.PowerOn(30);
   p.PowerOn(31);
   p.PowerOn(32);
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({31, 30, 32}), 1, recs, faults));
   EXPECT_EQ("5 powerOnVm [move 20 1->2, place 30@1 <-0, place 31@1 <-0, place 32@1 <-0]", Describe(recs));
}

// recParents 2 wakes a standby host only while the option Power is on.
TEST(PlacementEntriesTest, WakingAStandbyHost)
{
   for (const bool power : {true, false}) {
      QorTest::PlacementCluster p(FullHosts(true));
      p.PowerOn(30);
      // Neither up host can take VM 30, even by moving others.
      p.cluster.Vm(20)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 12000;
      p.cluster.Vm(21)->_qorAlloc._resAlloc[QOR_RESOURCE_CPU]._reservation = 9000;
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      p.SetOption("Power", power ? "1" : "0");
      QorRecList recs;
      QorFaults faults;
      const QorStatus status = p.module->MapVm(p.Vms({30}), 2, recs, faults);
      if (power) {
         EXPECT_EQ(QOR_OK, status);
         EXPECT_EQ("5 powerOnVm [on 3, place 30@3 <-0]", Describe(recs));
      } else {
         EXPECT_EQ(QOR_FAILURE, status);
         EXPECT_TRUE(recs.empty());
      }
      EXPECT_EQ(QOR_HOST_STANDBY, p.cluster.Host(3)->GetHostState());
   }
}

// A VM whose automation is disabled is placed only by force, on the host it
// is registered on; when that fails it gets the fault of that host.
TEST(PlacementEntriesTest, DisabledVmIsPlacedByForceOnly)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   QorVm& vm = p.PowerOn(30);
   vm._automationLevel = QOR_DISABLED;
   vm._runningOn = 2;
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), 0, recs, faults));
   EXPECT_EQ("5 powerOnVm [place 30@2]", Describe(recs));

   QorTest::PlacementCluster full(FullHosts());
   QorVm& big = full.PowerOn(30);
   big._automationLevel = QOR_DISABLED;
   big._runningOn = 2;
   full.SetOption("MaxRecursionDepth", "0");
   QorRecList none;
   EXPECT_EQ(QOR_FAILURE, full.module->MapVm(full.Vms({30}), 1, none, faults));
   EXPECT_TRUE(none.empty());
   // The fault found on the registered host explains it.
   SingleFault fault;
   EXPECT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, 2, fault));

   // Registered on standby host 3 (Power on): woken for it with recParents
   // 2, not with recParents 1.
   for (const int recParents : {2, 1}) {
      QorTest::PlacementCluster standby(FullHosts(true));
      QorVm& pinned = standby.PowerOn(31);
      pinned._automationLevel = QOR_DISABLED;
      pinned._runningOn = 3;
      standby.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      standby.SetOption("Power", "1");
      QorRecList woken;
      QorFaults refused;
      EXPECT_EQ(recParents == 2 ? QOR_OK : QOR_FAILURE,
                standby.module->MapVm(standby.Vms({31}), recParents, woken, refused));
      EXPECT_EQ(recParents == 2 ? "5 powerOnVm [on 3, place 31@3 <-0]" : "", Describe(woken));
   }
}

// A VM whose automation is disabled, registered on a host that takes no VMs,
// is refused with the fault of that host's state, on that host: also when
// the host is not connected (it crashed, or was never connected), where the
// search meets no working host to fault.
TEST(PlacementEntriesTest, DisabledVmOnAHostThatTakesNoVmsGetsItsStateFault)
{
   struct Case {
      ZynQorHostState state;
      bool inConfiguration; // a server leaves a host that is not connected out
   };
   const Case cases[] = {
      {QOR_HOST_NOT_CONNECTED, false},
      {QOR_HOST_NOT_CONNECTED, true},
      {QOR_HOST_GOING_DOWN, true},
      {QOR_HOST_STANDBY, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + (c.inConfiguration ? "" : ", left out"));
      QorTest::PlacementCluster p(ThreeEntryHosts());
      QorVm& vm = p.PowerOn(30);
      vm._automationLevel = QOR_DISABLED;
      vm._runningOn = 2;
      p.cluster.Host(2)->SetHostState(c.state);
      vm.SetAllCompatibilitySets(ForkPlacementHostSet({1, 2, 3}));
      if (!c.inConfiguration) {
         for (QorIdSet<QorHost>* hosts : {&p.cluster.config->_hosts, &p.cluster.config->_hostsWithStats}) {
            hosts->erase(p.cluster.Host(2));
         }
      }
      QorRecList recs;
      QorFaults faults;
      QorTest::LogCapture log;
      EXPECT_EQ(QOR_FAILURE, p.module->MapVm(p.Vms({30}), 1, recs, faults));
      EXPECT_TRUE(recs.empty());
      SingleFault fault;
      ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, 2, fault));
      ASSERT_FALSE(fault._fault.IsNull());
      EXPECT_EQ(std::string("InvalidHostState"), fault._fault->_GetType()->GetWsdlName());
      EXPECT_EQ(1u, faults.CountAllExcept(QOR_REASON_INVALID));
   }
}

// A configuration that fails the check: its status, no recommendations,
// and no endless retry.
TEST(PlacementEntriesTest, FailedCheckEndsTheCall)
{
   QorTest::PlacementCluster p(ThreeEntryHosts());
   p.PowerOn(30);
   p.cluster.spi->_domainStats = nullptr;
   QorRecList recs;
   QorFaults faults;
   QorTest::LogCapture log;
   EXPECT_EQ(QOR_FAILURE_INVALID_STATE, p.module->MapVm(p.Vms({30}), 0, recs, faults));
   EXPECT_TRUE(recs.empty());
   EXPECT_TRUE(log.Contains("CheckDomain failed, MapVm not run"));

   // A fork VM placed beside its parent: the run on the parent's host fails
   // the check too, and its status ends the call.
   QorTest::PlacementCluster fork(ThreeEntryHosts());
   fork.PowerOn(30)._childForkGroupId = "kids";
   Brakvel::Ref<QorVm> parent = QorTest::MakeVm(40, "vm-40", nullptr, QOR_VM_POWERING_ON, 0, 0);
   parent->_parentId = 10;
   parent->_parentForkGroupId = "pg40";
   QorHostSet host2;
   host2.AddHostId(2);
   fork.cluster.config->_kasloParent2HostIds["pg40"] = host2;
   fork.cluster.config->_kasloChild2Parents["kids"] = {parent};
   fork.cluster.spi->_domainStats = nullptr;
   EXPECT_EQ(QOR_FAILURE_INVALID_STATE, fork.module->MapVm(fork.Vms({30}), 0, recs, faults));
   EXPECT_TRUE(recs.empty());
}

// With QordumpMapVm the call leaves "<ms>-mapVm.dump" with the VM-list
// input record and the results.
TEST(PlacementEntriesTest, WritesTheMapVmDump)
{
   QorTest::TempDir dir;
   QorTest::PlacementCluster p(ThreeEntryHosts());
   p.PowerOn(30);
   p.PowerOn(31);
   p.module->GetOptions()->SetQorDumpDir(dir.Path());
   p.SetOption("QordumpMapVm", "1");
   QorRecList recs;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30, 31}), 1, recs, faults));
   const std::string text = QorTest::ReadWholeFile(dir.Path() + "/0000001000-mapVm.dump");
   EXPECT_EQ(0u, text.find("VERSION\t191\n"));
   const size_t input = text.find("InputMapVm\t0\t1\t2\n30\t31\t\n");
   ASSERT_NE(std::string::npos, input);
   const size_t results = text.find("Results\t0\t1\n", input);
   ASSERT_NE(std::string::npos, results);
   EXPECT_NE(std::string::npos, text.find("QorActionInitPlace\t30\t3\t", results));

   // An empty VM list: the count 0, a lone line end, the results. The
   // second call at the same time stamp has a name of its own.
   EXPECT_EQ(QOR_OK, p.module->MapVm(std::vector<QorVm*>(), 3, recs, faults));
   const std::string empty = QorTest::ReadWholeFile(dir.Path() + "/0000001000-2-mapVm.dump");
   EXPECT_NE(std::string::npos, empty.find("InputMapVm\t0\t3\t0\n\nResults\t0\t0\n"));

   // Without the option nothing is written.
   QorTest::TempDir quiet;
   p.module->GetOptions()->SetQorDumpDir(quiet.Path());
   p.SetOption("QordumpMapVm", "0");
   p.module->MapVm(p.Vms({30}), 0, recs, faults);
   EXPECT_FALSE(quiet.Exists("0000001000-mapVm.dump"));
}

// VMs 30 and 31 are being powered on, affine to each other and to VM 20 on
// host 1, so they form one group; VM 32 is placed with them. The group goes
// to host 1 (its affine host, rating 5) and its members join VM 20's group
// there, which leaves their own group empty; VM 32 then takes host 3, the
// emptiest. Only the three VMs placed count into the cluster's totals (one
// vCPU each): VM 20, in the group looked up after the placement, was counted
// already.
TEST(PlacementEntriesTest, GroupThatJoinsARunningPartnersGroup)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem(), 4).Demand(20, 600, 8000);
   for (const QorId id : {30, 31, 32}) {
      b.Vm(id, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   }
   QorTest::PlacementCluster p(b.Build());
   for (const QorId id : {30, 31, 32}) {
      p.PowerOn(id);
   }
   for (const QorId a : {20, 30, 31}) {
      for (const QorId c : {20, 30, 31}) {
         if (a != c) {
            p.cluster.Vm(a)->AddAffineVm(c);
         }
      }
   }
   auto algo = p.Algorithm();
   const int64_t vcpusBefore = algo->_wyxClusterData._totalVcpus;
   QorFaults faults;
   EXPECT_EQ(QOR_OK, p.module->MultipleInitialPlacement(algo.GetPtr(), p.Vms({30, 31, 32}), 0, 0, true, faults));
   EXPECT_EQ("5 powerOnVm [place 30@1, place 31@1, place 32@3]", Describe(algo->_recList));
   EXPECT_TRUE(faults.IsEmpty());
   EXPECT_EQ(3, algo->_wyxClusterData._totalVcpus - vcpusBefore);
   EXPECT_EQ(algo->FindRebalVm(20)->_affinGroupInfo, algo->FindRebalVm(31)->_affinGroupInfo);

   // The same through the entry.
   QorRecList recs;
   EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30, 31, 32}), 0, recs, faults));
   EXPECT_EQ("5 powerOnVm [place 30@1, place 31@1, place 32@3]", Describe(recs));
}

// Whether the first recommendation of a placement still holds every action
// of the recommendation that powers hosts on for it (the parent): an action
// equal to one of the first's is found; a migration of a VM that the first
// migrates exactly once takes the first's destination; anything else fails.
// The parent itself as first passes when the list holds more than one
// recommendation, and otherwise only when its actions are found, which
// needs at least one.
TEST(PlacementEntriesTest, CheckUpdateParentRecCases)
{
   using Actions = std::vector<Brakvel::Ref<QorActionBase>>;
   const auto on = [](QorId host) -> Brakvel::Ref<QorActionBase> {
      return Brakvel::MakeRef<QorActionPower>(host, true, true);
   };
   const auto move = [](QorId vm, QorId src, QorId dst) -> Brakvel::Ref<QorActionBase> {
      return Brakvel::MakeRef<QorActionZabrix>(vm, src, dst, true);
   };
   struct Case {
      const char* name;
      size_t numRecs;
      bool parentIsFirst;
      Actions first;
      Actions parent;
      bool expected;
      // The destination of the parent's first action afterwards, when a
      // migration.
      QorId parentDst;
   };
   const Case cases[] = {
      {"NoRecommendations", 0, false, {on(3)}, {on(3)}, false, QOR_INVALID_ID},
      {"EqualActionFound", 1, false, {on(3), move(21, 1, 2)}, {on(3)}, true, QOR_INVALID_ID},
      {"ActionMissing", 2, false, {on(3)}, {on(4)}, false, QOR_INVALID_ID},
      {"ParentIsFirstOfSeveral", 2, true, {}, {}, true, QOR_INVALID_ID},
      {"ParentIsTheOnlyOneWithoutActions", 1, true, {}, {}, false, QOR_INVALID_ID},
      // 20 goes 1->3 in the first: the parent's 1->2 is taken over as 1->3.
      {"MigrationTakenOver", 1, false, {on(4), move(20, 1, 3)}, {move(20, 1, 2)}, true, 3},
      {"MigrationTwice", 1, false, {move(20, 1, 3), move(20, 3, 4)}, {move(20, 1, 2)}, false, 2},
      {"MigrationOfAnotherVm", 1, false, {move(21, 1, 3)}, {move(20, 1, 2)}, false, 2},
      {"OtherActionOfTheParentMissing", 1, false, {move(20, 1, 3)}, {on(3)}, false, QOR_INVALID_ID},
   };
   for (const Case& c : cases) {
      Brakvel::Ref<QorRecommendation> first = Brakvel::MakeRef<QorRecommendation>(5, powerOnVm);
      for (const auto& action : c.first) {
         first->AddAction(action);
      }
      Brakvel::Ref<QorRecommendation> parent = first;
      if (!c.parentIsFirst) {
         parent = Brakvel::MakeRef<QorRecommendation>(5, powerOnVm);
         for (const auto& action : c.parent) {
            parent->AddAction(action);
         }
      }
      EXPECT_EQ(c.expected, CheckUpdateParentRec(c.numRecs, first, parent)) << c.name;
      if (c.parentDst != QOR_INVALID_ID) {
         const auto* migration = dynamic_cast<const QorActionZabrix*>(parent->_action.front().GetPtr());
         ASSERT_NE(nullptr, migration) << c.name;
         EXPECT_EQ(c.parentDst, migration->GetDstId()) << c.name;
      }
   }
}

// Four hosts of 20000 MHz (host 4 to be put in standby); VMs 30 and 31 (one vCPU,
// 1024 MB) wait to be powered on.
QorTest::Cluster FourHostsOneInStandby()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536).Host(4, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 300, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   return b.Build();
}

// recParents 3 first powers on what the minimum powered-on capacity needs:
// hosts 1 to 3 give 60000 of the 70000 MHz asked, so standby host 4. The
// alternatives for a single VM each get the power-on in front of their
// placement, and the power-on's own recommendation goes; placements packed
// into one recommendation have it there already. With the strict minimum
// the placements also wait for it. A single VM with one host to go to (VM
// 30 compatible with host 3 only) has one placement besides the power-on,
// which does not count as an alternative: the two are packed. With two
// hosts to go to, the two alternatives stay apart, each with the power-on
// (a power-on of one host keeps its own reason, and only a power-on
// recommendation packed under the placement reason is left out of the
// count). With hosts 3 and 4 in standby and a minimum of 80000 MHz both are
// woken, and their power-ons are packed under the placement reason: that
// recommendation is not an alternative either, so one placement is packed
// with it (rating 5; counting it would leave the placement apart, rating
// 1), and two placements stay two alternatives (counting it twice would
// pack both placements of VM 30 into one recommendation).
TEST(PlacementEntriesTest, PowerOnForTheMinimumCapacityComesFirst)
{
   struct Case {
      bool strict;
      std::vector<QorId> ids;
      const char* expected;
      std::vector<QorId> compatible = {}; // VM 30's hosts, when given
      std::vector<QorId> standby = {4};
      int minMhz = 70000;
   };
   const Case cases[] = {
      {false, {30}, "5 powerOnVm [on 4, place 30@3]", {3}},
      {false, {30}, "5 powerOnVm [on 4, on 3, place 30@2]", {2}, {3, 4}, 80000},
      {false, {30}, "1 powerOnVm [on 4, on 3, place 30@2]; 1 powerOnVm [on 4, on 3, place 30@1]", {1, 2}, {3, 4},
       80000},
      {false, {30}, "1 powerOnVm [on 4, place 30@3]; 1 powerOnVm [on 4, place 30@2]", {2, 3}},
      {false, {30}, "1 powerOnVm [on 4, place 30@3]; 1 powerOnVm [on 4, place 30@2]; 1 powerOnVm [on 4, place 30@1]"},
      {false, {30, 31}, "5 powerOnVm [on 4, place 30@3, place 31@2]"},
      {true, {30},
       "1 powerOnVm [on 4, place 30@3 <-0]; 1 powerOnVm [on 4, place 30@2 <-0]; 1 powerOnVm [on 4, place 30@1 <-0]"},
      {true, {30, 31}, "5 powerOnVm [on 4, place 30@3 <-0, place 31@2 <-0]"},
   };
   for (const Case& c : cases) {
      QorTest::PlacementCluster p(FourHostsOneInStandby());
      for (const QorId id : c.ids) {
         p.PowerOn(id);
      }
      if (!c.compatible.empty()) {
         QorHostSet compatible;
         for (const QorId h : c.compatible) {
            compatible.AddHostId(h);
         }
         p.cluster.Vm(30)->SetAllCompatibilitySets(compatible);
      }
      for (const QorId h : c.standby) {
         p.cluster.Host(h)->SetHostState(QOR_HOST_STANDBY);
      }
      p.SetOption("Power", "1");
      p.module->SetMinPoweredOnCapacity(c.minMhz, 0, c.strict);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms(c.ids), 3, recs, faults)) << c.expected;
      EXPECT_EQ(c.expected, Describe(recs));
      EXPECT_TRUE(faults.IsEmpty()) << c.expected;
   }
}

// The hint host of an affinity group is the host most of its members are
// registered on; on a tie, that of the first member in id order. With
// RelocateThresh 5 the hint is within the goodness threshold and goes
// before the best host (3, the idle one), the others following from the
// least loaded (host 2, VM 21's 300 MHz, before host 1, VM 20's 600):
// - members on hosts 1 and 2, a tie: hint 1, the order 1, 3, 2 (taking the
//   last member's host would give 2, 3, 1);
// - one member on host 1, two on host 2: hint 2, the order 2, 3, 1.
TEST(PlacementEntriesTest, AffinityGroupHintIsTheHostMostMembersAreRegisteredOn)
{
   struct Case {
      std::vector<std::pair<QorId, QorId>> members; // VM, registered host
      const char* expected;
   };
   const Case cases[] = {
      {{{30, 1}, {31, 2}},
       "1 powerOnVm [place 30@1, place 31@1]; 1 powerOnVm [place 30@3, place 31@3]; "
       "1 powerOnVm [place 30@2, place 31@2]"},
      {{{30, 1}, {31, 2}, {32, 2}},
       "1 powerOnVm [place 30@2, place 31@2, place 32@2]; 1 powerOnVm [place 30@3, place 31@3, place 32@3]; "
       "1 powerOnVm [place 30@1, place 31@1, place 32@1]"},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
      b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, 300, 8000);
      std::vector<QorId> ids;
      for (const auto& member : c.members) {
         b.Vm(member.first, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
         ids.push_back(member.first);
      }
      QorTest::PlacementCluster p(b.Build());
      p.SetOption("RelocateThresh", "5");
      for (const auto& member : c.members) {
         p.PowerOn(member.first)._runningOn = member.second;
         for (const QorId other : ids) {
            if (other != member.first) {
               p.cluster.Vm(member.first)->AddAffineVm(other);
            }
         }
      }
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms(ids), 0, recs, faults)) << c.expected;
      EXPECT_EQ(c.expected, Describe(recs));
   }
}

// The powered-on hosts' reservations, with every VM's minimum counted
// (also those of VMs being powered on that this call does not place), decide
// whether a single VM is searched for first: hosts 1 and 2 of 20000 MHz
// (host 3, in standby, counts for the pools only, which so admit VM 31),
// VM 20 on host 1 reserving 10000, VM 31 being powered on reserving 30000,
// and VM 30 reserving 2000 make 42000 of 40000 MHz, a ratio of 1.05.
// - recParents 0 allows no forced placement: the search alone, which offers
//   VM 30 both hosts, the emptier host 2 first;
// - recParents 1 above a ratio of 1: the forced placement alone, which gives
//   one recommendation.
TEST(PlacementEntriesTest, OverReservedHostsGoStraightToTheForcedPlacement)
{
   struct Case {
      int recParents;
      const char* expected;
   };
   const Case cases[] = {
      {0, "1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]"},
      {1, "5 powerOnVm [place 30@2]"},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(10000), Mem(), 8).Demand(20, 1000, 4000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(2000), Mem(), 8);
      b.Vm(31, 10, QOR_INVALID_ID, Cpu().Reserve(30000), Mem(), 8);
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(30);
      p.PowerOn(31);
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_OK, p.module->MapVm(p.Vms({30}), c.recParents, recs, faults)) << c.recParents;
      EXPECT_EQ(c.expected, Describe(recs)) << c.recParents;
   }
}

// A minimum powered-on capacity no host can give (90000 MHz of 80000): the
// placement goes on with a fault for the cluster, unless the minimum is
// strict, which refuses the VMs with a failover fault each.
TEST(PlacementEntriesTest, UnreachableMinimumCapacity)
{
   for (const bool strict : {false, true}) {
      QorTest::PlacementCluster p(FourHostsOneInStandby());
      p.PowerOn(30);
      p.PowerOn(31);
      p.module->SetMinPoweredOnCapacity(90000, 0, strict);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(strict ? QOR_FAILURE : QOR_OK, p.module->MapVm(p.Vms({30, 31}), 1, recs, faults)) << strict;
      EXPECT_EQ(strict ? "" : "5 powerOnVm [place 30@4, place 31@3]", Describe(recs));
      for (const QorId id : {30, 31}) {
         EXPECT_EQ(strict, HasFault<Kox::Fault::InsufficientFailoverResourcesFault>(faults, id, QOR_INVALID_ID))
            << id;
      }
      EXPECT_EQ(strict, HasFault<Kox::Fault::InsufficientFailoverResourcesFault>(faults, QOR_INVALID_ID,
                                                                                 QOR_INVALID_ID));
      EXPECT_EQ(!strict,
                HasFault<Kox::Fault::InsufficientStandbyCpuResource>(faults, QOR_INVALID_ID, QOR_INVALID_ID));
   }
}

// An agent VM that is powered off in the algorithm object is refused with an
// InsufficientResourcesFault, unless a power-on fault of it is recorded
// already; the others are placed.
TEST(PlacementEntriesTest, PoweredOffAgentVmIsRefused)
{
   for (const bool faultBefore : {false, true}) {
      QorTest::PlacementCluster p(ThreeEntryHosts());
      p.PowerOn(30)._isAgentVm = true;
      p.PowerOn(31);
      auto algo = p.Algorithm();
      // Its working VM is powered off (a cancelled power-on).
      algo->FindRebalVm(30)->_state = QOR_VM_POWERED_OFF;
      QorFaults faults;
      if (faultBefore) {
         faults.AddFault(powerOnVm, 30, QOR_INVALID_ID, Brakvel::MakeRef<Kox::Fault::RuleViolation>());
      }
      EXPECT_EQ(QOR_SUCCESS_AT_LEAST_ONE,
                p.module->MultipleInitialPlacement(algo.GetPtr(), p.Vms({30, 31}), 0, 0, true, faults));
      EXPECT_EQ(!faultBefore, HasFault<Kox::Fault::InsufficientResourcesFault>(faults, 30)) << faultBefore;
      EXPECT_EQ(faultBefore, HasFault<Kox::Fault::RuleViolation>(faults, 30)) << faultBefore;
      // VM 31, the only consumer left, is offered every host.
      EXPECT_EQ("1 powerOnVm [place 31@3]; 1 powerOnVm [place 31@2]; 1 powerOnVm [place 31@1]",
                Describe(algo->_recList));
   }
}

// A VM whose only compatible host is not in the cluster: no host is ever
// tried, so neither the search (recParents 0) nor the forced placement
// (recParents 1) leaves a fault, and the refusal names the resource the
// minimums load most on the powered-on hosts (hosts 1 and 2: 40000 MHz and
// 131072 MB), with the VM's minimum of it as the amount requested.
// - VM 20 reserves 30000 MHz: CPU at (30000 + 2000) / 40000 = 0.8 leads
//   memory (some 100 MB of minimums); unreserved = 40000 - 32000 + 2000 =
//   10000 MHz, requested VM 30's 2000.
// - VM 20 reserves 100000 MB: memory at about 102000 / 131072 = 0.78 leads
//   CPU (2000 / 40000); requested = VM 30's 2048 MB and the 20 MB of
//   overhead its minimum carries; unreserved = 131072 - 100010 (VM 20's
//   minimum, overhead included) = 31062 MB.
TEST(PlacementEntriesTest, RefusalWithoutAHostFaultNamesTheMostReservedResource)
{
   struct Case {
      int cpuReserved; // VM 20's, MHz
      int memReserved; // VM 20's, MB
      bool cpu;        // the fault's kind
      int64_t unreserved;
      int64_t requested;
   };
   const Case cases[] = {
      {30000, 0, true, 10000, 2000},
      {0, 100000, false, 31062, 2068},
   };
   for (const Case& c : cases) {
      for (const int recParents : {0, 1}) {
         QorTest::ClusterBuilder b;
         b.Host(1, 20000, 65536).Host(2, 20000, 65536);
         b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem().Reserve(200000));
         b.Vm(20, 10, 1, Cpu().Reserve(c.cpuReserved), Mem().Reserve(c.memReserved), 8);
         b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(2000), Mem().Reserve(2048), 8);
         QorTest::PlacementCluster p(b.Build());
         QorHostSet elsewhere;
         elsewhere.AddHostId(9);
         p.PowerOn(30).SetAllCompatibilitySets(elsewhere);
         QorRecList recs;
         QorFaults faults;
         EXPECT_EQ(QOR_FAILURE, p.module->MapVm(p.Vms({30}), recParents, recs, faults)) << c.cpu << recParents;
         EXPECT_TRUE(recs.empty());
         SingleFault fault;
         ASSERT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, QOR_INVALID_ID, fault)) << c.cpu << recParents;
         int64_t unreserved = -1;
         int64_t requested = -1;
         if (const auto cpu = Brakvel::Narrow<Kox::Fault::InsufficientCpuResourcesFault>(fault._fault)) {
            EXPECT_TRUE(c.cpu);
            unreserved = cpu->unreserved;
            requested = cpu->requested;
         } else if (const auto mem = Brakvel::Narrow<Kox::Fault::InsufficientMemoryResourcesFault>(fault._fault)) {
            EXPECT_FALSE(c.cpu);
            unreserved = mem->unreserved;
            requested = mem->requested;
         } else {
            ADD_FAILURE() << "another fault kind";
         }
         EXPECT_EQ(c.unreserved, unreserved) << c.cpu << recParents;
         EXPECT_EQ(c.requested, requested) << c.cpu << recParents;
      }
   }
}

// The cluster-wide limits hold over every VM one call places, whatever path
// places it: a VM placed by force (its automation disabled) counts for the
// VMs placed after it as a VM placed by the regular search does. Two hosts
// of 4 cores and 16384 MB; VM 20 runs (2 vCPUs, 4096 MB) and two spare VMs
// (2 vCPUs, 2143 MB each) stand: 6 vCPUs and 8382 MB. VMs 30 to 33 (2 vCPUs,
// 8192 MB each) are powered on in one call. Fault-tolerant VMs (without
// record-replay) are offered every host and then spread by logging
// bandwidth, which applies the placement of the host picked. VMs 31 and 32
// made affine are tried as one group first; when the group is refused, the
// call tries again VM by VM, and what the first try placed stands.
TEST(PlacementEntriesTest, ClusterWideLimitsCountEveryVmTheCallPlaces)
{
   struct Case {
      const char* name;
      const char* option;
      const char* value;
      std::vector<QorId> disabled; // the others are automatic
      size_t placed;
      const char* refusal; // the fault kind of every VM left off
      bool faultTolerant = false;
      bool affine31And32 = false;
   };
   const Case cases[] = {
      // 8 vCPUs allowed: one VM more, as when all four are automatic.
      {"vCPU limit, automation disabled", "MaxVcpusPerClusterPct", "100", {30, 31, 32, 33}, 1,
       "NumVirtualCpusExceedsLimit"},
      // The forced placements come first and count for the regular ones.
      {"vCPU limit, two disabled then two automatic", "MaxVcpusPerClusterPct", "100", {30, 31}, 1,
       "NumVirtualCpusExceedsLimit"},
      // 32768 MB allowed: two VMs more, as when all four are automatic.
      {"memory limit, automation disabled", "MaxClusterMemOvercommitPct", "0", {30, 31, 32, 33}, 2,
       "InsufficientResourcesFault"},
      {"memory limit, one disabled then three automatic", "MaxClusterMemOvercommitPct", "0", {30}, 2,
       "InsufficientResourcesFault"},
      {"vCPU limit, fault-tolerant", "MaxVcpusPerClusterPct", "100", {}, 1, "NumVirtualCpusExceedsLimit", true},
      {"memory limit, fault-tolerant", "MaxClusterMemOvercommitPct", "0", {}, 2, "InsufficientResourcesFault", true},
      {"vCPU limit, one disabled, then an affine pair", "MaxVcpusPerClusterPct", "100", {30}, 1,
       "NumVirtualCpusExceedsLimit", false, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 8000, 16384).Host(2, 8000, 16384);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem(), 2, 4096).Demand(20, 500, 1024);
      b.Vm(21, 10, 1, Cpu(), Mem(), 2, 2143);
      b.Vm(22, 10, 2, Cpu(), Mem(), 2, 2143);
      for (QorId id = 30; id <= 33; ++id) {
         b.Vm(id, 10, QOR_INVALID_ID, Cpu(), Mem(), 2, 8192);
      }
      QorTest::Cluster cluster = b.Build();
      for (const QorId host : {1, 2}) {
         cluster.Host(host)->_numCpuCores = 4;
      }
      QorTest::PlacementCluster p(std::move(cluster));
      p.cluster.Vm(21)->_vmState = QOR_VM_SPARE;
      p.cluster.Vm(22)->_vmState = QOR_VM_SPARE;
      for (QorId id = 30; id <= 33; ++id) {
         QorVm& vm = p.PowerOn(id);
         if (c.faultTolerant) {
            vm._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
            vm._ftInfo->_isPrimary = true;
         }
      }
      if (c.faultTolerant) {
         p.cluster.Host(2)->_ftLoggingCapacityMbps = 9000;
      }
      if (c.affine31And32) {
         p.cluster.Vm(31)->AddAffineVm(32);
         p.cluster.Vm(32)->AddAffineVm(31);
      }
      for (const QorId id : c.disabled) {
         QorVm& vm = *p.cluster.Vm(id);
         vm._automationLevel = QOR_DISABLED;
         vm._runningOn = id % 2 == 0 ? 1 : 2;
      }
      p.SetOption(c.option, c.value);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_SUCCESS_AT_LEAST_ONE, p.module->MapVm(p.Vms({30, 31, 32, 33}), 1, recs, faults));
      std::vector<QorId> placed;
      for (QorId id = 30; id <= 33; ++id) {
         const std::vector<QorId> hosts = QorTest::PlacementHosts(recs, id);
         if (!hosts.empty()) {
            placed.push_back(id);
            // The spread picks the one host with logging bandwidth.
            if (c.faultTolerant) {
               EXPECT_EQ(hosts, std::vector<QorId>{2}) << "vm " << id;
            }
            continue;
         }
         // Every VM left off is told why, with the limit's fault.
         std::set<std::string> kinds;
         const auto byReason = faults._faults.find(powerOnVm);
         if (byReason != faults._faults.end()) {
            const auto byVm = byReason->second.find(id);
            if (byVm != byReason->second.end()) {
               for (const auto& byHost : byVm->second) {
                  if (!byHost.second._fault.IsNull()) {
                     kinds.insert(byHost.second._fault->_GetType()->GetWsdlName());
                  }
               }
            }
         }
         EXPECT_EQ(kinds.count(c.refusal), 1u) << "vm " << id;
      }
      EXPECT_EQ(placed.size(), c.placed);
      // The forced placements come first: the first disabled VM always
      // finds room.
      if (!c.disabled.empty() && !placed.empty()) {
         EXPECT_EQ(placed.front(), c.disabled.front());
      }
   }
}

// A VM placed by force where room is made first (another VM moved on a copy
// of the cluster that is then taken over) counts for the VMs placed after it
// as well. The hosts of FullHosts with 16 cores each; VMs 20 to 22 run (24
// vCPUs, 12288 MB). VM 30 (automation disabled, 8 vCPUs) fits no host until
// VM 20 leaves host 1 (it is registered there, and a VM of automation
// disabled goes to its registered host only); VM 31 (8 vCPUs) would fit host
// 1 beside it. VMs 30 and 31 have 60000 MB each.
TEST(PlacementEntriesTest, ClusterWideLimitsCountAVmPlacedAfterRoomIsMade)
{
   struct Case {
      const char* option;
      const char* value;
      const char* refusal;
   };
   const Case cases[] = {
      // 32 vCPUs allowed: VM 30 reaches them.
      {"MaxVcpusPerClusterPct", "100", "NumVirtualCpusExceedsLimit"},
      // 131072 MB allowed: 72288 with VM 30, 132288 with VM 31 as well.
      {"MaxClusterMemOvercommitPct", "0", "InsufficientResourcesFault"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.option);
      QorTest::PlacementCluster p(FullHosts());
      for (const QorId host : {1, 2}) {
         p.cluster.Host(host)->_numCpuCores = 16;
      }
      for (const QorId id : {30, 31}) {
         p.PowerOn(id)._memMB = 60000;
      }
      p.cluster.Vm(30)->_automationLevel = QOR_DISABLED;
      p.cluster.Vm(30)->_runningOn = 1;
      p.SetOption(c.option, c.value);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_SUCCESS_AT_LEAST_ONE, p.module->MapVm(p.Vms({30, 31}), 1, recs, faults));
      EXPECT_EQ("5 powerOnVm [move 20 1->2, place 30@1 <-0]", Describe(recs));
      SingleFault fault;
      const bool refused = faults.GetFaultByReasonVmHost(powerOnVm, 31, QOR_INVALID_ID, fault);
      EXPECT_TRUE(refused);
      if (refused) {
         EXPECT_EQ(std::string(c.refusal), fault._fault->_GetType()->GetWsdlName());
      }
   }
}

// The kinds of the faults recorded for the VM's power-on.
std::set<std::string> PowerOnFaultKinds(const QorFaults& faults, QorId vmId)
{
   std::set<std::string> kinds;
   if (const QorFaultsByHost* byHost = faults.GetFaultsByReasonVm(powerOnVm, vmId)) {
      for (const auto& entry : *byHost) {
         if (!entry.second._fault.IsNull()) {
            kinds.insert(entry.second._fault->_GetType()->GetWsdlName());
         }
      }
   }
   return kinds;
}

// Two affine VMs placed in one call that cannot share a host: the try with
// the affinity group fails as a whole, and the retry without it places each
// VM that fits (affinity does not hold a power-on back unless
// ForceAffinePoweron is set) and gives each VM it still refuses a fault of
// its own. Hosts 1 and 2 have 16384 MB and 4 cores; VM 20 runs on host 1
// with 4 vCPUs.
TEST(PlacementEntriesTest, AffinePairThatSharesNoHostIsPlacedVmByVm)
{
   struct Case {
      const char* name;
      int vcpus30, vcpus31;
      int reserve; // MB, each of the two
      const char* option;
      const char* value;
      QorStatus status;
      size_t placed;
      const char* refusal; // the fault kind of the VM left off
   };
   const Case cases[] = {
      // 9000 + 9000 MB fit no host together, each fits one alone.
      {"memory", 1, 1, 9000, "ForceAffinePoweron", "0", QOR_OK, 2, ""},
      // 8 vCPUs allowed: the larger VM first (4 + 3 = 7), then 4 + 3 + 2 = 9
      // refuse the other.
      {"vCPU limit", 2, 3, 0, "MaxVcpusPerClusterPct", "100", QOR_SUCCESS_AT_LEAST_ONE, 1,
       "NumVirtualCpusExceedsLimit"},
      // With the option the second VM goes only beside the first, where it
      // does not fit: it is told so.
      {"memory, affinity forced", 1, 1, 9000, "ForceAffinePoweron", "1", QOR_SUCCESS_AT_LEAST_ONE, 1,
       "InsufficientHostMemoryCapacityFault"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 8000, 16384).Host(2, 8000, 16384);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem(), 4, 2048).Demand(20, 500, 1024);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem().Reserve(c.reserve), c.vcpus30, 10000);
      b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem().Reserve(c.reserve), c.vcpus31, 10000);
      QorTest::Cluster cluster = b.Build();
      for (const QorId host : {1, 2}) {
         cluster.Host(host)->_numCpuCores = 4;
      }
      QorTest::PlacementCluster p(std::move(cluster));
      p.PowerOn(30).AddAffineVm(31);
      p.PowerOn(31).AddAffineVm(30);
      p.SetOption(c.option, c.value);
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(c.status, p.module->MapVm(p.Vms({30, 31}), 1, recs, faults));
      std::set<QorId> hosts;
      for (const QorId id : {30, 31}) {
         const std::vector<QorId> placed = QorTest::PlacementHosts(recs, id);
         const std::set<std::string> kinds = PowerOnFaultKinds(faults, id);
         if (!placed.empty()) {
            EXPECT_EQ(1u, placed.size()) << "vm " << id;
            EXPECT_TRUE(kinds.empty()) << "vm " << id;
            hosts.insert(placed.front());
         } else {
            EXPECT_EQ(1u, kinds.count(c.refusal)) << "vm " << id << ": " << ::testing::PrintToString(kinds);
         }
      }
      // Those placed are placed apart.
      EXPECT_EQ(c.placed, hosts.size());
   }
}

// A VM refused beside an affinity group does not take the group down with
// it, and a group refused beside a VM placed before it leaves that VM
// placed: each VM of the call is placed where it fits or told why. Hosts 1
// and 2 have 4 cores; VM 20 runs on host 1 with 2 vCPUs and
// MaxVcpusPerClusterPct 100 allows 8. VMs 30 and 31 are affine; VM 32 is
// placed beside them. The memory reservations order the consumers: the
// larger goes first.
TEST(PlacementEntriesTest, AffinityGroupBesideAVmTheLimitRefuses)
{
   struct Case {
      const char* name;
      int vcpus30, vcpus31, vcpus32;
      int reserve3x, reserve32; // MB: of VMs 30 and 31 each, of VM 32
      std::set<QorId> placed;   // the others are refused by the limit
   };
   const Case cases[] = {
      // The pair first (2 + 1 + 2 = 5), then VM 32 (5 + 4 = 9) is refused.
      {"group placed, then a VM refused", 1, 2, 4, 500, 0, {30, 31}},
      // VM 32 first (2 + 4 = 6), then the pair (6 + 3 + 3 = 12) is refused
      // as a whole and VM by VM (6 + 3 = 9).
      {"VM placed, then a group refused", 3, 3, 4, 500, 2000, {32}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::ClusterBuilder b;
      b.Host(1, 8000, 16384).Host(2, 8000, 16384);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem(), 2, 2048).Demand(20, 500, 1024);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem().Reserve(c.reserve3x), c.vcpus30, 2048);
      b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem().Reserve(c.reserve3x), c.vcpus31, 2048);
      b.Vm(32, 10, QOR_INVALID_ID, Cpu(), Mem().Reserve(c.reserve32), c.vcpus32, 2048);
      QorTest::Cluster cluster = b.Build();
      for (const QorId host : {1, 2}) {
         cluster.Host(host)->_numCpuCores = 4;
      }
      QorTest::PlacementCluster p(std::move(cluster));
      p.PowerOn(30).AddAffineVm(31);
      p.PowerOn(31).AddAffineVm(30);
      p.PowerOn(32);
      p.SetOption("MaxVcpusPerClusterPct", "100");
      QorRecList recs;
      QorFaults faults;
      EXPECT_EQ(QOR_SUCCESS_AT_LEAST_ONE, p.module->MapVm(p.Vms({30, 31, 32}), 1, recs, faults));
      std::set<QorId> hosts;
      for (const QorId id : {30, 31, 32}) {
         const std::vector<QorId> placed = QorTest::PlacementHosts(recs, id);
         const std::set<std::string> kinds = PowerOnFaultKinds(faults, id);
         if (c.placed.count(id) != 0) {
            EXPECT_EQ(1u, placed.size()) << "vm " << id;
            EXPECT_TRUE(kinds.empty()) << "vm " << id << ": " << ::testing::PrintToString(kinds);
            if (!placed.empty() && id != 32) {
               hosts.insert(placed.front());
            }
         } else {
            EXPECT_TRUE(placed.empty()) << "vm " << id;
            EXPECT_EQ(1u, kinds.count("NumVirtualCpusExceedsLimit"))
               << "vm " << id << ": " << ::testing::PrintToString(kinds);
         }
      }
      // An affine pair placed is placed together.
      EXPECT_LE(hosts.size(), 1u);
   }
}

} // namespace
