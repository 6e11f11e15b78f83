// Forced moves: the best host as things stand, making room on a host by
// moving what stands in the way (on a clone that is adopted only when it
// works), the recursion bound, frozen and pinned VMs, the second try that
// may wake a standby host, and the cost-benefit filter of moves rated below
// 5; each checked by the recommendations and faults it leaves.

#include "logCapture.h"
#include "mandatoryTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include "kox/faults.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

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

// Three hosts of 10000 MHz. VM 20 (reserving 6000 MHz) runs on host 1 but
// its hard rules allow host 2 only; host 2 is held by VM 22 (also 6000 MHz
// reserved), which may run anywhere. Host 3 holds VM 23 (reserving
// `host3Reservation`). Every VM has four vCPUs of 2000 MHz.
QorTest::MandatoryCluster RoomCluster(int host3Reservation = 1000)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(23, 10, 3, Cpu().Reserve(host3Reservation), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->_compatSet = Hosts({2});
   return m;
}

// Where every VM runs and what each host's reservations add up to.
std::map<QorId, QorId> Placement(const QorRebalanceAlgorithm& algo)
{
   std::map<QorId, QorId> out;
   for (const auto& entry : algo._rebalVms) {
      out[entry.first] = entry.second->GetHostId();
   }
   for (const auto& entry : algo._resourceProviders) {
      out[1000 + entry.first] = static_cast<QorId>(entry.second->_minUsed[QOR_RESOURCE_CPU]);
   }
   return out;
}

// ------------------------------------------------------------- making room

TEST(ForcedMovesTest, HostIsEmptiedOfWhatStandsInTheWayAndOneRecommendationCarriesBoth)
{
   QorTest::MandatoryCluster m = RoomCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->FixVmHostVios({}, Hosts({1, 2, 3}), 0));
   // VM 22 makes room. Host 1 still counts VM 20's reservation as real
   // until that migration is done, so VM 22 goes to host 3; VM 20's
   // migration waits for it.
   EXPECT_EQ(Recs(*algo), (RecList{{vmHostHardAffinity, 5, {{22, 2, 3}, {20, 1, 2}}}}));
   EXPECT_TRUE(algo->_faults.IsEmpty());
   const QorRecommendation& rec = *algo->_recList.front();
   ASSERT_EQ(rec._action.size(), 2u);
   const QorActionBase* first = rec._action.front().GetPtr();
   bool waits = false;
   for (const auto& prereq : rec._action.back()->GetPrerequisites()) {
      waits = waits || prereq.GetPtr() == first;
   }
   EXPECT_TRUE(waits);

   // The adopted state: both VMs placed, no VM left frozen, host 2 within
   // its capacity.
   EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), 2u);
   EXPECT_EQ(algo->FindRebalVm(22)->GetHostId(), 3u);
   EXPECT_FALSE(algo->FindRebalVm(20)->IsFrozen());
   EXPECT_FALSE(algo->FindRebalVm(22)->IsFrozen());
   EXPECT_FALSE(algo->FindResourceProvider(2)->AdmissionViolated());
   EXPECT_FALSE(algo->_freezeMinUpdates);
   EXPECT_FALSE(algo->_checkRealMin);
}

// Room is made through as many levels as MaxRecursionDepth allows. Four
// hosts of 10000 MHz and VMs reserving 6000 each: VM 20 (host 1) may run on
// host 2 only, VM 22 (host 2) on hosts 2 and 3, VM 23 (host 3) on hosts 3
// and 4; host 4 is empty. VM 20 onto host 2 needs VM 22 onto host 3 (one
// level below), which needs VM 23 onto host 4 (two levels below).
TEST(ForcedMovesTest, RoomIsMadeThroughAsManyLevelsAsTheDepthAllows)
{
   const struct {
      const char* depth;
      QorId expected;
      RecList recs;
   } cases[] = {
      {"1", QOR_INVALID_ID, {}},
      {"2", 2, {{vmHostHardAffinity, 5, {{23, 3, 4}, {22, 2, 3}, {20, 1, 2}}}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.depth);
      QorTest::ClusterBuilder b;
      b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536).Host(4, 10000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
      b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
      b.Vm(23, 10, 3, Cpu().Reserve(6000), Mem(), 4).Demand(23, 2000, 2048);
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Vm(20)->_compatSet = Hosts({2});
      m.cluster.Vm(22)->_compatSet = Hosts({2, 3});
      m.cluster.Vm(23)->_compatSet = Hosts({3, 4});
      m.SetOption("MaxRecursionDepth", c.depth);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

      EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), Hosts({1, 2, 3, 4}), 0),
                c.expected);
      EXPECT_EQ(Recs(*algo), c.recs);
   }
}

// Beyond depth 3 a make-room search makes at most one try per pair of a VM
// and a host, then goes on as a search of depth 3 would. Nine hosts
// of 10000 MHz. VM 20 (host 1, 6000 MHz reserved) may run on host 6 only,
// where VM 22 (6000) stands; VM 22 may run on hosts 2 to 7; VM 23 (host 7,
// 6000) on hosts 7 and 8; VM 24 (host 8, 6000) on hosts 8 and 9; host 9 is
// empty. Hosts 2 to 5 each hold three VMs of 3000 MHz that may run on those
// four hosts only: full, so room for VM 22 is never made there, yet every
// VM of them may be tried on every other of them at every level. Depth 3
// finds the chain 24 -> 9, 23 -> 8, 22 -> 7, 20 -> 6 after the four hosts
// failed shallowly (42 tries in all); at depth 5 those fail through levels
// that grow ninefold (2916 tries beyond depth 3 without a limit), until the
// 16 VMs x 9 hosts = 144 tries beyond depth 3 are made: the same answer, in
// the work of depth 3 and those tries.
TEST(ForcedMovesTest, DeepMakeRoomSearchIsBoundedAndKeepsTheDepthThreeAnswer)
{
   auto run = [](const char* depth, long& tries, long& deepTries) {
      QorTest::ClusterBuilder b;
      for (QorId h = 1; h <= 9; ++h) {
         b.Host(h, 10000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
      b.Vm(22, 10, 6, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
      b.Vm(23, 10, 7, Cpu().Reserve(6000), Mem(), 4).Demand(23, 2000, 2048);
      b.Vm(24, 10, 8, Cpu().Reserve(6000), Mem(), 4).Demand(24, 2000, 2048);
      for (QorId h = 2; h <= 5; ++h) {
         for (QorId i = 0; i < 3; ++i) {
            const QorId vm = 100 + 10 * h + i;
            b.Vm(vm, 10, h, Cpu().Reserve(3000), Mem(), 2).Demand(vm, 1000, 1024);
         }
      }
      QorTest::MandatoryCluster m(b.Build());
      m.cluster.Vm(20)->_compatSet = Hosts({6});
      m.cluster.Vm(22)->_compatSet = Hosts({2, 3, 4, 5, 6, 7});
      m.cluster.Vm(23)->_compatSet = Hosts({7, 8});
      m.cluster.Vm(24)->_compatSet = Hosts({8, 9});
      for (QorId h = 2; h <= 5; ++h) {
         for (QorId i = 0; i < 3; ++i) {
            m.cluster.Vm(100 + 10 * h + i)->_compatSet = Hosts({2, 3, 4, 5});
         }
      }
      m.SetOption("MaxRecursionDepth", depth);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      const QorId host =
         algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), Hosts({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0);
      EXPECT_EQ(algo->_makeRoomWork, nullptr);
      tries = algo->_makeRoomTries;
      deepTries = algo->_makeRoomDeepTries;
      return std::make_pair(host, Recs(*algo));
   };
   const RecList chain = {{vmHostHardAffinity, 5, {{24, 8, 9}, {23, 7, 8}, {22, 6, 7}, {20, 1, 6}}}};
   long tries3 = 0;
   long deep3 = 0;
   const auto depth3 = run("3", tries3, deep3);
   EXPECT_EQ(depth3.first, 6u);
   EXPECT_EQ(depth3.second, chain);
   EXPECT_EQ(deep3, 0);

   long tries5 = 0;
   long deep5 = 0;
   const auto depth5 = run("5", tries5, deep5);
   EXPECT_EQ(depth5, depth3);
   EXPECT_EQ(deep5, 16 * 9);
   EXPECT_LE(tries5, tries3 + deep5);
}

// A make-room search that failed is not made again from the same state:
// the steps that run again (the storage steps after dropping a soft
// constraint) find it in the memo. The cluster of the test above at depth 4,
// without the chain: VM 20 cannot be moved onto host 6. Asked again, the
// search is skipped and the answer and faults are the same; it is made
// again when a constraint that refused it is no longer in force, and once a
// move changed the cluster.
TEST(ForcedMovesTest, FailedMakeRoomSearchIsNotMadeAgainFromTheSameState)
{
   QorTest::ClusterBuilder b;
   for (QorId h = 1; h <= 6; ++h) {
      b.Host(h, 10000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
   b.Vm(22, 10, 6, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(30, 10, 3, Cpu().Reserve(1000), Mem(), 1).Demand(30, 500, 512);
   for (QorId h = 2; h <= 5; ++h) {
      for (QorId i = 0; i < 3; ++i) {
         const QorId vm = 100 + 10 * h + i;
         b.Vm(vm, 10, h, Cpu().Reserve(3000), Mem(), 2).Demand(vm, 1000, 1024);
      }
   }
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->_compatSet = Hosts({6});
   m.cluster.Vm(22)->_compatSet = Hosts({2, 3, 4, 5, 6});
   for (QorId h = 2; h <= 5; ++h) {
      for (QorId i = 0; i < 3; ++i) {
         m.cluster.Vm(100 + 10 * h + i)->_compatSet = Hosts({2, 3, 4, 5});
      }
   }
   m.SetOption("MaxRecursionDepth", "4");
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   const QorHostSet hosts = Hosts({1, 2, 3, 4, 5, 6});

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), hosts, 0), QOR_INVALID_ID);
   const long tries = algo->_makeRoomTries;
   const FaultList faults = FaultKeys(algo->_faults);
   EXPECT_GT(tries, 0);
   EXPECT_EQ(algo->_makeRoomSkipped, 0);

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), hosts, 0), QOR_INVALID_ID);
   EXPECT_EQ(algo->_makeRoomTries, tries);
   EXPECT_EQ(algo->_makeRoomSkipped, 1);
   EXPECT_EQ(FaultKeys(algo->_faults), faults);

   // Noted as refused by a soft constraint that is not in force (there are
   // none for hosts), the search is made again.
   ASSERT_EQ(algo->_makeRoomMemo->failed.size(), 1u);
   algo->_makeRoomMemo->failed.begin()->second = 1u << 5;
   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), hosts, 0), QOR_INVALID_ID);
   EXPECT_EQ(algo->_makeRoomTries, 2 * tries);
   EXPECT_EQ(algo->_makeRoomSkipped, 1);
   const long twice = algo->_makeRoomTries;

   // VM 30 moves from host 3 to host 1: the hosts of the search changed.
   QorMoveProp move(algo->FindRebalVm(30), algo->FindResourceProvider(1), vmHostHardAffinity, 0.0f, 5, 0.0f);
   algo->AddRecommendation(move);
   ASSERT_EQ(algo->FindRebalVm(30)->GetHostId(), 1u);
   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), hosts, 0), QOR_INVALID_ID);
   EXPECT_GT(algo->_makeRoomTries, twice);
   EXPECT_EQ(algo->_makeRoomSkipped, 1);
}

TEST(ForcedMovesTest, WithoutRecursionAVmThatFitsNowhereFailsWithThePerHostFaults)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.SetOption("MaxRecursionDepth", "0");
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), Hosts({1, 2, 3}), 0),
             QOR_INVALID_ID);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(FaultKeys(algo->_faults),
             (FaultList{FaultKey(vmHostHardAffinity, 20, 2, "InsufficientHostCpuCapacityFault"),
                        FaultKey(vmHostHardAffinity, 20, 3, "WyxZabrixIncompatibleFault")}));
}

TEST(ForcedMovesTest, FailedAttemptToMakeRoomLeavesTheAlgorithmUnchanged)
{
   // Host 3 is too full for VM 22, and host 1 keeps VM 20 while the room is
   // being made: VM 22 has nowhere to go.
   QorTest::MandatoryCluster m = RoomCluster(6000);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   const std::map<QorId, QorId> before = Placement(*algo);

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), Hosts({2, 3}), 0),
             QOR_INVALID_ID);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(Placement(*algo), before);
   EXPECT_FALSE(algo->FindRebalVm(20)->IsFrozen());
   // Only the faults of the search as things stand: those of VM 22's tries
   // went with the clone.
   EXPECT_EQ(FaultKeys(algo->_faults),
             (FaultList{FaultKey(vmHostHardAffinity, 20, 2, "InsufficientHostCpuCapacityFault"),
                        FaultKey(vmHostHardAffinity, 20, 3, "InsufficientHostCpuCapacityFault")}));
}

TEST(ForcedMovesTest, AffineGroupsAreJoinedByMakingRoomWhenNoHostTakesThemAsTheyStand)
{
   // VMs 20 (host 1) and 23 (host 3) are affine and reserve 5000 MHz each;
   // every host of 10000 MHz already holds 9000 or 8000: no host takes the
   // other VM as things stand.
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(5000), Mem(), 4).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(4000), Mem(), 4).Demand(21, 1000, 1024);
   b.Vm(22, 10, 2, Cpu().Reserve(4000), Mem(), 4).Demand(22, 1000, 1024);
   b.Vm(23, 10, 3, Cpu().Reserve(5000), Mem(), 4).Demand(23, 1000, 1024);
   b.Vm(24, 10, 3, Cpu().Reserve(4000), Mem(), 4).Demand(24, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->AddAffineVm(23);
   m.cluster.Vm(23)->AddAffineVm(20);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_TRUE(algo->SatisfyAffinityRules(nullptr, Hosts({1, 2, 3}), 0));
   // Host 1 (the first allowed host) is emptied of VM 21, which fits on
   // host 2; VM 23 then joins VM 20. One recommendation, the room-making
   // migration first.
   EXPECT_EQ(Recs(*algo), (RecList{{jointAffin, 5, {{21, 1, 2}, {23, 3, 1}}}}));
   EXPECT_TRUE(algo->_faults.IsEmpty());
   EXPECT_EQ(algo->FindRebalVm(20)->_affinGroupInfo, algo->FindRebalVm(23)->_affinGroupInfo);
   for (const auto& entry : algo->_resourceProviders) {
      EXPECT_FALSE(entry.second->AdmissionViolated()) << "host " << entry.first;
   }
}

// ------------------------------------------------------------- the best host as things stand

TEST(ForcedMovesTest, BestHostIsChosenByGoodnessAndHostsThatRefuseAreFaultedOnlyWithoutAMove)
{
   QorTest::MandatoryCluster m = RoomCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(23);

   QorMoveProp move;
   QorFaults faults;
   algo->GetForcedVmMove(hostMaint, vm, Hosts({1, 2, 3}), move, faults);
   // Hosts 1 and 2 each hold 6000 MHz of reservations: host 1 is as good as
   // host 2, and the lower id wins the tie.
   ASSERT_TRUE(move.IsValid());
   EXPECT_EQ(move._dest->GetId(), 1u);
   EXPECT_TRUE(faults.IsEmpty());

   // Only host 2, which cannot take VM 20: the host's fault is handed back.
   algo->GetForcedVmMove(hostMaint, algo->FindRebalVm(20), Hosts({2}), move, faults);
   EXPECT_FALSE(move.IsValid());
   EXPECT_EQ(FaultKeys(faults), (FaultList{FaultKey(hostMaint, 20, 2, "InsufficientHostCpuCapacityFault")}));
}

TEST(ForcedMovesTest, ConsumerWithoutWorkloadTakesTheFirstHostThatPasses)
{
   QorTest::MandatoryCluster m = RoomCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(23);
   for (const QorEntitled::RscType kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_PREDICTED,
                                           QorEntitled::MEM_PREDICTED}) {
      vm->_entitlements.GetEntitlement(kind)._entitled = 0;
   }
   // Host 2 is refused (VM 23's rules), host 1 is the first that passes.
   m.cluster.Vm(23)->_compatSet = Hosts({1, 3});
   QorMoveProp move;
   QorFaults faults;
   algo->GetForcedVmMove(hostMaint, vm, Hosts({1, 2}), move, faults);
   ASSERT_TRUE(move.IsValid());
   EXPECT_EQ(move._dest->GetId(), 1u);
}

// Any entitlement at all makes the choice one by goodness. VM 22 runs on
// host 3, so host 2 is empty while host 1 holds VM 20's 6000 MHz. With 1 MHz
// entitled, VM 23 goes to host 2, whose goodness is the higher; with none,
// every host's goodness is 0 and host 1, the first that passes, is taken.
TEST(ForcedMovesTest, SmallestWorkloadIsPlacedByGoodness)
{
   const struct {
      int mhz;
      QorId expected;
   } cases[] = {{0, 1}, {1, 2}};
   for (const auto& c : cases) {
      QorTest::MandatoryCluster m = RoomCluster();
      m.cluster.Vm(22)->_runningOn = 3;
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(23);
      for (const QorEntitled::RscType kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_PREDICTED,
                                              QorEntitled::MEM_PREDICTED}) {
         vm->_entitlements.GetEntitlement(kind)._entitled = 0;
      }
      vm->_entitlements._cpuMHz._entitled = c.mhz;
      QorMoveProp move;
      QorFaults faults;
      algo->GetForcedVmMove(hostMaint, vm, Hosts({1, 2}), move, faults);
      ASSERT_TRUE(move.IsValid()) << c.mhz;
      EXPECT_EQ(move._dest->GetId(), c.expected) << c.mhz;
   }
}

// With ForceAffinePoweron a host as things stand is an answer only when the
// VM's affine partners run there too. VM 20 (host 1) is affine to VM 23 on
// host 3, which is full; host 2 has room. Without recursion nothing else is
// tried: the option turns the answer 2 into none.
TEST(ForcedMovesTest, HostAwayFromAffinePartnersIsNoAnswerWhenAffinityIsForced)
{
   const struct {
      const char* option;
      QorId expected;
   } cases[] = {{"0", 2}, {"1", QOR_INVALID_ID}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.option);
      QorTest::MandatoryCluster m = RoomCluster(9500);
      m.cluster.Vm(20)->_compatSet = Hosts({1, 2, 3});
      m.cluster.Vm(22)->_runningOn = 1;
      m.cluster.Vm(20)->AddAffineVm(23);
      m.SetOption("MaxRecursionDepth", "0");
      m.SetOption("ForceAffinePoweron", c.option);
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      EXPECT_EQ(algo->ForceVmOntoHost(hostMaint, algo->FindRebalVm(20), Hosts({2, 3}), false, false, 0), c.expected);
   }
}

// Below the last level of recursion no room is made, so a consumer with no
// host to make room on gets no fault for it there: only the hosts' own
// faults. VM 23's rules allow only host 3; hosts 1 and 2 are refused by the
// rules. Running on host 3, at level 0 (of MaxRecursionDepth 1) the missing
// host to make room on adds the consumer's fault, on the host it runs on;
// at level 1 it does not. Pinned and being powered on, registered on host
// 1, it may make room on host 1 only: the fault is on host 1, the host it
// is registered on, as it runs nowhere yet (host 2 is faulted for the VM's
// disabled automation).
TEST(ForcedMovesTest, ConsumerWithoutAHostToMakeRoomOnIsFaultedAboveTheLastLevel)
{
   const struct {
      const char* name;
      int level;
      bool pinnedPoweringOn;
      FaultList faults;
   } cases[] = {
      {"level 0",
       0,
       false,
       {FaultKey(hostMaint, 23, 1, "WyxZabrixIncompatibleFault"), FaultKey(hostMaint, 23, 2, "WyxZabrixIncompatibleFault"),
        FaultKey(hostMaint, 23, 3, "NoCompatibleHost")}},
      {"level 1",
       1,
       false,
       {FaultKey(hostMaint, 23, 1, "WyxZabrixIncompatibleFault"),
        FaultKey(hostMaint, 23, 2, "WyxZabrixIncompatibleFault")}},
      {"pinned, being powered on",
       0,
       true,
       {FaultKey(hostMaint, 23, 1, "NoCompatibleHost"), FaultKey(hostMaint, 23, 2, "WyxDisabledOnVm")}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = RoomCluster();
      QorVm& model = *m.cluster.Vm(23);
      model._compatSet = Hosts({3});
      if (c.pinnedPoweringOn) {
         model.SetVmState(QOR_VM_POWERING_ON);
         model._runningOn = 1;
         model._destHostId = QOR_INVALID_ID;
         model._automationLevel = QOR_DISABLED;
      }
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      EXPECT_EQ(algo->ForceVmOntoHost(hostMaint, algo->FindRebalVm(23), Hosts({1, 2}), false, false, c.level),
                QOR_INVALID_ID);
      EXPECT_EQ(FaultKeys(algo->_faults), c.faults);
   }
}

// A forced candidate that conflicts with a pending action is skipped, and
// traced as a conflict with the figures of a forced move (the lowest
// goodness, no cost-benefit, no rating yet): VM 23 has a migration pending,
// so each of hosts 1 and 2 is traced once and none is taken.
TEST(ForcedMovesTest, CandidateConflictingWithAPendingMigrationIsTracedAndSkipped)
{
   QorTest::MandatoryCluster m = RoomCluster();
   Ref<QorRecommendation> pending = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   pending->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 3, 2, true));
   m.cluster.config->_pendingActions.push_back(pending);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);

   QorMoveProp move;
   QorFaults faults;
   algo->GetForcedVmMove(hostMaint, algo->FindRebalVm(23), Hosts({1, 2}), move, faults);
   EXPECT_FALSE(move.IsValid());
   const std::string type = ReasonCodeToIdentifier(hostMaint);
   for (const char* host : {"host-1", "host-2"}) {
      EXPECT_TRUE(log.Contains(type + " move: conflict-norec, move vm-23 from host-3 to " + host)) << host;
   }
   EXPECT_EQ(log.Count("balanceImprove: -2147483648.0000, costBenefit: 0.0000,stars: -1, reason: " + type + " "), 2u);
}

// ------------------------------------------------------------- frozen and pinned

TEST(ForcedMovesTest, FrozenVmIsNotMovedAndOnlyAPinnedOneLeavesFaults)
{
   struct Case {
      const char* name;
      bool pinned;
      FaultList faults;
   };
   const Case cases[] = {
      {"frozen", false, {}},
      {"pinned", true, {FaultKey(hostMaint, 23, QOR_INVALID_ID, "WyxDisabledOnVm")}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      QorTest::MandatoryCluster m = RoomCluster();
      if (c.pinned) {
         m.cluster.Vm(23)->_automationLevel = QOR_DISABLED;
      }
      Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
      algo->Freeze(algo->FindRebalVm(23), true);

      EXPECT_EQ(algo->ForceVmOntoHost(hostMaint, algo->FindRebalVm(23), Hosts({1, 2, 3}), false, false, 0),
                QOR_INVALID_ID);
      EXPECT_TRUE(algo->_recList.empty());
      EXPECT_EQ(FaultKeys(algo->_faults), c.faults);
   }
}

TEST(ForcedMovesTest, NoAllowedHostOrNoCompatibleHostIsAFaultOfTheConsumer)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.cluster.Vm(22)->_compatSet = QorHostSet();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();

   EXPECT_EQ(algo->ForceVmOntoHost(antiAffin, algo->FindRebalVm(23), QorHostSet(), false, false, 0),
             QOR_INVALID_ID);
   EXPECT_EQ(algo->ForceVmOntoHost(antiAffin, algo->FindRebalVm(22), Hosts({1, 3}), false, false, 0),
             QOR_INVALID_ID);
   EXPECT_EQ(FaultKeys(algo->_faults), (FaultList{FaultKey(antiAffin, 22, 2, "NoCompatibleHardAffinityHost"),
                                                  FaultKey(antiAffin, 23, QOR_INVALID_ID, "NoActiveHostInCluster")}));
}

// ------------------------------------------------------------- power and cost-benefit

TEST(ForcedMovesTest, SecondTryThatWakesAStandbyHostDropsTheFaultsOfBothTries)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
   m.cluster.Vm(23)->_runningOn = 1;
   m.cluster.Vm(20)->_compatSet = Hosts({3});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorHostSet allowed;
   algo->GetAllTargetHostIds(allowed);

   algo->_mayPowerOnHost = false;
   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), allowed, 0), QOR_INVALID_ID);
   const FaultList before = FaultKeys(algo->_faults);
   EXPECT_FALSE(before.empty());

   // The faults recorded before the call stay; only the two tries' own go
   // (the list as it was at the call, not an empty one).
   algo->_mayPowerOnHost = true;
   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), allowed, 0), 3u);
   EXPECT_EQ(FaultKeys(algo->_faults), before);
   ASSERT_EQ(algo->_recList.size(), 1u);
   const QorRecommendation& rec = *algo->_recList.front();
   ASSERT_EQ(rec._action.size(), 2u);
   EXPECT_EQ(rec._action.front()->_type, POWER_ACTION_QOR);
   EXPECT_EQ(QorTest::Summarize(rec), (RecSummary{vmHostHardAffinity, 5, {{20, 1, 3}}}));
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);
}

// The second try may wake a host for what stands in the way: VM 20's rules
// allow host 2 only, held by VM 22, and the only host with room for VM 22
// is host 3, in standby. The first try cannot wake it; the second makes
// room on host 2 by waking host 3 for VM 22, one level below the call.
TEST(ForcedMovesTest, SecondTryMayWakeAHostForWhatStandsInTheWay)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
   m.cluster.Vm(23)->_runningOn = 1; // host 1 keeps 7000 MHz reserved
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorHostSet allowed;
   algo->GetAllTargetHostIds(allowed);
   algo->_mayPowerOnHost = true;

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), allowed, 0), 2u);
   EXPECT_EQ(Recs(*algo), (RecList{{vmHostHardAffinity, 5, {{22, 2, 3}, {20, 1, 2}}}}));
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_EXIT_STANDBY);
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

// Waking a host is the last resort: with power-on allowed, a host that can be
// emptied of what stands in the way is taken first.
TEST(ForcedMovesTest, MakingRoomComesBeforeWakingAStandbyHost)
{
   // RoomCluster with a fourth host in standby that VM 20's rules allow too:
   // host 2 takes VM 20 once VM 22 moved to host 3; host 4 would take it
   // at once if it were woken. The first try, without power, makes the room
   // (host 2); only its failure would lead to waking host 4.
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536).Host(4, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(6000), Mem(), 4).Demand(20, 2000, 2048);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->_compatSet = Hosts({2, 4});
   m.cluster.Host(4)->SetHostState(QOR_HOST_STANDBY);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorHostSet allowed;
   algo->GetAllTargetHostIds(allowed);
   algo->_mayPowerOnHost = true;

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), allowed, 0), 2u);
   EXPECT_EQ(Recs(*algo), (RecList{{vmHostHardAffinity, 5, {{22, 2, 3}, {20, 1, 2}}}}));
   EXPECT_EQ(algo->FindResourceProvider(4)->_state, QOR_HOST_STANDBY);
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

// An affinity group makes room on a host as one consumer: both of its VMs
// move there, after what stood in the way.
TEST(ForcedMovesTest, AffinityGroupMakesRoomAndMovesWhole)
{
   // VMs 20 and 21 (3000 MHz reserved each) are affine on host 1 and their
   // rules allow host 2 only, which VM 22 (6000 MHz) holds; host 3 has room
   // for VM 22. The copy that makes the room moves the group (6000 MHz), so
   // host 2 ends with 6000 MHz reserved and both rules met.
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(3000), Mem(), 4).Demand(20, 1000, 1024);
   b.Vm(21, 10, 1, Cpu().Reserve(3000), Mem(), 4).Demand(21, 1000, 1024);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 4).Demand(22, 2000, 2048);
   b.Vm(23, 10, 3, Cpu().Reserve(1000), Mem(), 4).Demand(23, 1000, 1024);
   QorTest::MandatoryCluster m(b.Build());
   m.cluster.Vm(20)->AddAffineVm(21);
   m.cluster.Vm(21)->AddAffineVm(20);
   m.cluster.Vm(20)->_compatSet = Hosts({2});
   m.cluster.Vm(21)->_compatSet = Hosts({2});
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_EQ(algo->FindRebalVm(20)->_affinGroupInfo, algo->FindRebalVm(21)->_affinGroupInfo);

   EXPECT_EQ(algo->GetMandatoryMove(vmHostHardAffinity, 5, algo->FindRebalVm(20), Hosts({1, 2, 3}), 0), 2u);
   EXPECT_EQ(Recs(*algo), (RecList{{vmHostHardAffinity, 5, {{22, 2, 3}, {20, 1, 2}, {21, 1, 2}}}}));
   EXPECT_EQ(algo->FindRebalVm(20)->GetHostId(), 2u);
   EXPECT_EQ(algo->FindRebalVm(21)->GetHostId(), 2u);
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

TEST(ForcedMovesTest, MoveRatedBelowFiveThatCostBenefitRejectsIsDroppedWithItsTrace)
{
   // Host 2 is saturated by VM 30; VM 31 runs alone on host 3.
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 10000, 65536).Host(3, 10000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(30, 10, 2, Cpu(), Mem(), 8).Demand(30, 12000, 8192);
   b.Vm(31, 10, 3, Cpu(), Mem(), 4).Demand(31, 3000, 2048);
   QorTest::MandatoryCluster m(b.Build());
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);

   // Onto the saturated host the move loses more than it gains.
   EXPECT_EQ(algo->GetMandatoryMove(vmHostSoftAffinity, 0, algo->FindRebalVm(31), Hosts({2}), 0), QOR_INVALID_ID);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_EQ(algo->FindRebalVm(31)->GetHostId(), 3u);
   EXPECT_EQ(log.Count("Cost-benefit rejects non-mandatory move"), 1u);

   // Rated 5 the same move is made whatever its cost-benefit.
   EXPECT_EQ(algo->GetMandatoryMove(vmHostSoftAffinity, 5, algo->FindRebalVm(31), Hosts({2}), 0), 2u);
   EXPECT_EQ(Recs(*algo), (RecList{{vmHostSoftAffinity, 5, {{31, 3, 2}}}}));
}

TEST(ForcedMovesTest, PoweringOnVmGetsNoMandatoryMove)
{
   QorTest::MandatoryCluster m = RoomCluster();
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   algo->FindRebalVm(23)->_state = QOR_VM_POWERING_ON;
   EXPECT_EQ(algo->GetMandatoryMove(hostMaint, 5, algo->FindRebalVm(23), Hosts({1, 2}), 0), QOR_INVALID_ID);
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

TEST(ForcedMovesTest, RemoveViolationsFromHostFixesAntiAffinityAndAdmission)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.cluster.Vm(22)->AddIncompatibleVm(23);
   m.cluster.Vm(23)->AddIncompatibleVm(22);
   m.cluster.Vm(23)->_runningOn = 2;
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_TRUE(algo->FindResourceProvider(2)->AdmissionViolated() ||
               algo->CheckVmForAntiAffinVio(algo->FindRebalVm(22), 2));

   EXPECT_TRUE(algo->RemoveViolationsFromHost(algo->FindResourceProvider(2), Hosts({1, 2, 3}), 0));
   EXPECT_FALSE(algo->CheckVmForAntiAffinVio(algo->FindRebalVm(22), 2));
   EXPECT_FALSE(algo->CheckVmForAntiAffinVio(algo->FindRebalVm(23), 2));
   EXPECT_FALSE(algo->FindResourceProvider(2)->AdmissionViolated());
   ASSERT_FALSE(algo->_recList.empty());
   EXPECT_EQ(algo->_recList.front()->_reason, antiAffin);
}

// Emptying a host of its violations also joins affine VMs split between it
// and another host: VM 22 (host 2) and VM 23 (host 3) are affine, and host
// 2 has room for VM 23's 1000 MHz next to VM 22's 6000.
TEST(ForcedMovesTest, RemoveViolationsFromHostJoinsSplitAffineVms)
{
   QorTest::MandatoryCluster m = RoomCluster();
   m.cluster.Vm(22)->AddAffineVm(23);
   m.cluster.Vm(23)->AddAffineVm(22);
   Ref<QorRebalanceAlgorithm> algo = m.Algorithm();
   ASSERT_NE(algo->FindRebalVm(22)->_affinGroupInfo, algo->FindRebalVm(23)->_affinGroupInfo);

   algo->RemoveViolationsFromHost(algo->FindResourceProvider(2), Hosts({1, 2, 3}), 0);
   EXPECT_EQ(Recs(*algo), (RecList{{jointAffin, 5, {{23, 3, 2}}}}));
   EXPECT_EQ(algo->FindRebalVm(22)->_affinGroupInfo, algo->FindRebalVm(23)->_affinGroupInfo);
}

} // namespace
