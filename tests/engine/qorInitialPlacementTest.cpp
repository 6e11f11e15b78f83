// Initial placement on the algorithm object: which hosts a VM being powered
// on is offered, in which order and with which ratings; hint hosts,
// affinity, fault-tolerant spreading, standby hosts, forced placement that
// first moves another VM, and a placement action applied from a
// recommendation.
#include "logCapture.h"
#include "placementTestSupport.h"

#include "wyx/algo/engine/qorInitialPlacement.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"

#include "kox/faults.h"
#include "engineChecks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Describe;
using QorTest::Mem;

// Three hosts of 20000 MHz / 65536 MB; host 1 carries `load` MHz, host 2
// half of it, host 3 nothing; VM 30 (one vCPU, 1024 MB) waits to be powered
// on.
QorTest::Cluster ThreeLoadedHosts(int load)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, static_cast<float>(load), 8000);
   b.Vm(21, 10, 2, Cpu(), Mem()).Demand(21, static_cast<float>(load / 2), 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   return b.Build();
}

// ----------------------------------------------------------- the search

// The host a placement recommendation gives a VM: that of the first
// placement action whose target is the VM; none for another VM or without a
// recommendation.
TEST(InitialPlacementTest, HostIdFromInitPlacementRec)
{
   QorRecommendation rec(1, powerOnVm);
   rec.AddAction(Brakvel::MakeRef<QorActionPower>(3, true, true));
   rec.AddAction(Brakvel::MakeRef<QorActionInitPlace>(31, 2, QOR_INVALID_ID, QOR_INVALID_ID, true));
   rec.AddAction(Brakvel::MakeRef<QorActionInitPlace>(30, 1, QOR_INVALID_ID, QOR_INVALID_ID, true));
   rec.AddAction(Brakvel::MakeRef<QorActionInitPlace>(30, 3, QOR_INVALID_ID, QOR_INVALID_ID, true));
   EXPECT_EQ(1u, GetHostIdFromInitPlacementRec(&rec, 30));
   EXPECT_EQ(2u, GetHostIdFromInitPlacementRec(&rec, 31));
   EXPECT_EQ(QOR_INVALID_ID, GetHostIdFromInitPlacementRec(&rec, 32));
   EXPECT_EQ(QOR_INVALID_ID, GetHostIdFromInitPlacementRec(nullptr, 30));
}

struct HintCase {
   const char* name;
   int load;
   QorId hint;
   int migrationRate;
   QorId expectedHost;
   const char* expectedRecs;
};

class HintHostTest : public ::testing::TestWithParam<HintCase> {};

// A single VM is offered every usable host, best first; the caller's
// answer is the host of the first. A hint host within the goodness
// threshold of min(RelocateThresh, migration rate - 1) of the imbalance
// comes first, else it is slotted before the first candidate it is nearly as
// good as.
TEST_P(HintHostTest, OrderAndRatings)
{
   const HintCase& c = GetParam();
   QorTest::PlacementCluster p(ThreeLoadedHosts(c.load));
   p.PowerOn(30)._runningOn = c.hint;
   p.cluster.config->_zabrixRate = c.migrationRate;
   auto algo = p.Algorithm();
   QorFaults faults;
   EXPECT_EQ(c.expectedHost, algo->GetInitialPlacement(algo->FindRebalVm(30), c.hint, false, faults));
   EXPECT_EQ(c.expectedRecs, Describe(algo->_recList));
   EXPECT_TRUE(faults.IsEmpty());
   // Offering hosts does not place the VM.
   EXPECT_EQ(QOR_INVALID_ID, algo->FindRebalVm(30)->GetHostId());
}

INSTANTIATE_TEST_SUITE_P(
   Cases, HintHostTest,
   ::testing::Values(
      HintCase{"NoHint", 600, QOR_INVALID_ID, 3, 3,
               "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]"},
      HintCase{"HintWithinThresholdFirst", 600, 1, 3, 1,
               "1 powerOnVm [place 30@1]; 1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]"},
      // Migration rate 0 leaves RelocateThresh (1) as it is.
      HintCase{"RateZeroKeepsTheThreshold", 600, 1, 0, 1,
               "1 powerOnVm [place 30@1]; 1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]"},
      // Migration rate 2 lowers RelocateThresh (1) to 1: the same threshold.
      HintCase{"RateTwoKeepsTheThreshold", 600, 1, 2, 1,
               "1 powerOnVm [place 30@1]; 1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]"},
      // Migration rate 1: the threshold of rating 0.
      HintCase{"RateOneHintBeforeNearCandidate", 600, 1, 1, 3,
               "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@1]; 1 powerOnVm [place 30@2]"},
      HintCase{"RateOneHintTooFarLast", 1000, 1, 1, 3,
               "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]"}),
   [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

// A candidate whose gap to the imbalance equals the threshold exactly still
// lets a nearly as good hint host go before it. Three hosts of 400000 MHz
// and 262144 MB; VMs 20 and 21, alike VM 30, are being powered on onto
// hosts 1 and 2, so that host 3 is the only one below the others. Placing
// VM 30 there makes every host alike: imbalance after 0, goodness equal to
// the imbalance, gap 0. MinImbalance 0 with migration rate 1 (relocation
// threshold min(1, 0) = 0) makes the threshold 0 as well. The hint host 1
// has a gap of about 0.0037, within MinGoodness (0.005) of the candidate's,
// so it goes before host 3; host 2 follows.
TEST(InitialPlacementTest, HintBeforeACandidateExactlyAtTheThreshold)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 400000, 262144).Host(2, 400000, 262144).Host(3, 400000, 262144);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (const QorId id : {20, 21, 30}) {
      b.Vm(id, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   }
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(20)._destHostId = 1;
   p.PowerOn(21)._destHostId = 2;
   p.PowerOn(30);
   p.cluster.config->_zabrixRate = 1;
   p.SetOption("MinImbalance", "0");
   auto algo = p.Algorithm();
   ASSERT_EQ(0.0f, algo->GetGoodnessThreshold(0));
   QorHostSet host3;
   host3.AddHostId(3);
   QorMoveProp move;
   QorFaults faults;
   algo->GetForcedVmMove(powerOnVm, algo->FindRebalVm(30), host3, move, faults);
   ASSERT_EQ(algo->GetOverallImbalance(), move._goodness);
   EXPECT_EQ(1u, algo->GetInitialPlacement(algo->FindRebalVm(30), 1, false, faults));
   EXPECT_EQ("2 powerOnVm [place 30@1]; 2 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]",
             Describe(algo->_recList));
}

// A hint host exactly at the threshold is not within it. VM 30's
// entitlement is taken away (a placement that changes nothing: goodness
// exactly 0) and the hosts are alike and empty (imbalance 0), so every
// host's gap is 0, as is the threshold (MinImbalance 0 with migration rate
// 1). The hint host 2 is then not put first but slotted in the walk, and
// with MinGoodness 0 not ahead of the equal host 3: 3, 2, 1 (within the
// threshold it would be 2, 3, 1).
TEST(InitialPlacementTest, HintExactlyAtTheThresholdIsSlottedInTheWalk)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30)._runningOn = 2;
   p.cluster.config->_zabrixRate = 1;
   p.SetOption("MinImbalance", "0");
   p.SetOption("MinGoodness", "0");
   auto algo = p.Algorithm();
   QorRebalVm* vm = algo->FindRebalVm(30);
   for (const auto kind : {QorEntitled::CPU_MHZ, QorEntitled::MEM_MB, QorEntitled::CPU_PREDICTED,
                           QorEntitled::MEM_PREDICTED}) {
      vm->_entitlements.GetEntitlement(kind)._entitled = 0;
   }
   ASSERT_EQ(0.0f, algo->GetOverallImbalance());
   ASSERT_EQ(0.0f, algo->GetGoodnessThreshold(0));
   QorHostSet host2;
   host2.AddHostId(2);
   QorMoveProp move;
   QorFaults faults;
   algo->GetForcedVmMove(powerOnVm, vm, host2, move, faults);
   ASSERT_EQ(0.0f, move._goodness);
   EXPECT_EQ(3u, algo->GetInitialPlacement(vm, 2, false, faults));
   EXPECT_EQ(std::vector<QorId>({3, 2, 1}), QorTest::PlacementHosts(algo->_recList, 30));
}

// A hint host goes before a candidate only when it is less than MinGoodness
// behind it. Hosts 2 and 3 are alike and empty, host 1 runs VM 20: placing
// VM 30 on host 2 or 3 is equally good, and of equal candidates the higher
// id comes first (3, 2, then 1). MinImbalance 0 with migration rate 1 makes
// the threshold 0, below the gap of hint host 2, so the hint is slotted in
// the walk: with MinGoodness 0 it is not ahead of host 3 (a gap difference
// of 0 is not below 0) and keeps its place; with MinGoodness 5 (0.005) it
// goes first.
TEST(InitialPlacementTest, HintAheadOfAnEqualCandidateOnlyWithinMinGoodness)
{
   struct Case {
      int minGoodness;
      std::vector<QorId> expected;
   };
   for (const Case& c : {Case{0, {3, 2, 1}}, Case{5, {2, 3, 1}}}) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 3000, 8000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(30)._runningOn = 2;
      p.cluster.config->_zabrixRate = 1;
      p.SetOption("MinImbalance", "0");
      p.SetOption("MinGoodness", std::to_string(c.minGoodness));
      auto algo = p.Algorithm();
      ASSERT_EQ(0.0f, algo->GetGoodnessThreshold(0));
      QorFaults faults;
      algo->GetInitialPlacement(algo->FindRebalVm(30), 2, false, faults);
      EXPECT_EQ(c.expected, QorTest::PlacementHosts(algo->_recList, 30)) << c.minGoodness;
   }
}

// Placing one of several VMs applies the choice, so that the next VM sees
// it.
TEST(InitialPlacementTest, MultiVmPlacementIsAppliedForTheNextVm)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 2000, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem()).Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem());
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   p.PowerOn(31);
   auto algo = p.Algorithm();
   QorFaults faults;
   EXPECT_EQ(2u, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, true, faults));
   EXPECT_EQ(2u, algo->FindRebalVm(30)->GetHostId());
   EXPECT_EQ(1u, algo->FindResourceProvider(2)->_vms.count(30));
   EXPECT_EQ(1u, algo->GetInitialPlacement(algo->FindRebalVm(31), QOR_INVALID_ID, true, faults));
   EXPECT_EQ("1 powerOnVm [place 30@2]; 1 powerOnVm [place 31@1]", Describe(algo->_recList));
}

// A placement applied for the next VM raises the cluster's highest load
// ratio to that of the chosen host. Host 2's capacity is set to what it will
// hold with VM 30: filled exactly, its ratio is 1.0, which is no
// overcommitment, so the goodness still weighs cpu and memory alike (above
// 1.0, cpu would carry the primary weight).
TEST(InitialPlacementTest, HostFilledExactlyToItsCapacityIsNotOvercommitted)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 2000, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem());
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   QorHostSet only2;
   only2.AddHostId(2);
   p.cluster.Vm(30)->SetAllCompatibilitySets(only2);
   auto algo = p.Algorithm();
   QorResourceProvider* host2 = algo->FindResourceProvider(2);
   const int full = host2->_entitledSum[QOR_RESOURCE_CPU] + algo->FindRebalVm(30)->GetEntitledResource(QOR_RESOURCE_CPU);
   ASSERT_GT(full, 0);
   host2->_rawCap[QOR_RESOURCE_CPU] = full;
   host2->_avgUserAvail[QOR_RESOURCE_CPU] = full;
   QorFaults faults;
   EXPECT_EQ(2u, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, true, faults));
   EXPECT_EQ(1.0f, algo->_maxDcRatio[QOR_RESOURCE_CPU]);
   float weights[QOR_RESOURCE_NUM];
   algo->GetWeights(algo->_maxDcRatio, weights);
   EXPECT_EQ(0.5f, weights[QOR_RESOURCE_CPU]);
   EXPECT_EQ(0.5f, weights[QOR_RESOURCE_MEM]);
}

TEST(InitialPlacementTest, AffineHostsComeFirstWithRatingFive)
{
   QorTest::PlacementCluster p(ThreeLoadedHosts(600));
   p.PowerOn(30).AddAffineVm(20);
   p.cluster.Vm(20)->AddAffineVm(30);
   auto algo = p.Algorithm();
   QorFaults faults;
   EXPECT_EQ(1u, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults));
   EXPECT_EQ("5 powerOnVm [place 30@1]; 1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]",
             Describe(algo->_recList));
}

// A group of two VMs being powered on (30 and 31, affine to each other and
// to VM 20 on host 1) placed as one of several: the placement on host 1 is
// applied at once and both VMs join VM 20's group there, which leaves the
// group searched for empty. The answer is the host of the placement of the
// group's first VM, 30.
TEST(InitialPlacementTest, GroupWhoseMembersJoinAnotherGroup)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024).Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   p.PowerOn(31);
   for (const QorId a : {20, 30, 31}) {
      for (const QorId c : {20, 30, 31}) {
         if (a != c) {
            p.cluster.Vm(a)->AddAffineVm(c);
         }
      }
   }
   auto algo = p.Algorithm();
   QorResourceConsumerInfo* group = algo->FindRebalVm(30)->_affinGroupInfo.GetPtr();
   ASSERT_NE(nullptr, group);
   ASSERT_EQ(2, group->GetSize());
   QorFaults faults;
   EXPECT_EQ(1u, algo->GetInitialPlacement(group, QOR_INVALID_ID, true, faults));
   EXPECT_EQ("5 powerOnVm [place 30@1, place 31@1]", Describe(algo->_recList));
   EXPECT_EQ(algo->FindRebalVm(20)->_affinGroupInfo, algo->FindRebalVm(30)->_affinGroupInfo);
   EXPECT_EQ(3, algo->FindRebalVm(20)->_affinGroupInfo->GetSize());
}

// Affine VMs run, but on no host the VM may use: with ForceAffinePoweron a
// rule violation and no placement; without it the other hosts.
TEST(InitialPlacementTest, AffineVmOnDisallowedHost)
{
   for (const bool force : {false, true}) {
      QorTest::PlacementCluster p(ThreeLoadedHosts(600));
      QorVm& vm = p.PowerOn(30);
      vm.AddAffineVm(20);
      vm._compatSet.RemoveHostId(1);
      p.cluster.Vm(20)->AddAffineVm(30);
      p.SetOption("ForceAffinePoweron", force ? "1" : "0");
      auto algo = p.Algorithm();
      QorFaults faults;
      const QorId host = algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults);
      // A placement found elsewhere leaves the faults as they were.
      EXPECT_EQ(force, HasFault<Kox::Fault::RuleViolation>(faults, 30, QOR_INVALID_ID)) << force;
      if (force) {
         EXPECT_EQ(QOR_INVALID_ID, host);
         EXPECT_TRUE(algo->_recList.empty());
      } else {
         EXPECT_EQ(3u, host);
         EXPECT_EQ("1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]", Describe(algo->_recList));
      }
   }
}

// With ForceAffinePoweron a VM that has affine hosts is offered those only;
// one without affine VMs still gets every host.
TEST(InitialPlacementTest, ForceAffinePoweronOffersTheAffineHostsOnly)
{
   for (const bool affine : {false, true}) {
      QorTest::PlacementCluster p(ThreeLoadedHosts(600));
      QorVm& vm = p.PowerOn(30);
      if (affine) {
         vm.AddAffineVm(20);
         p.cluster.Vm(20)->AddAffineVm(30);
      }
      p.SetOption("ForceAffinePoweron", "1");
      auto algo = p.Algorithm();
      QorFaults faults;
      EXPECT_EQ(affine ? 1u : 3u, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults));
      EXPECT_EQ(affine ? "5 powerOnVm [place 30@1]"
                       : "1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]; 1 powerOnVm [place 30@1]",
                Describe(algo->_recList))
         << affine;
   }
}

// ForceAffinePoweron with affine VMs that give no host (VM 31 is being
// powered on as well) offers every host; with an affine host the VM does not fit on
// (host 1 has 5000 MHz, VM 30 reserves 8000) it places nothing and keeps
// the fault of that host.
TEST(InitialPlacementTest, ForceAffinePoweronWithoutAUsableAffineHost)
{
   for (const bool affineWithoutHost : {true, false}) {
      QorTest::ClusterBuilder b;
      b.Host(1, 5000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem()).Demand(20, 600, 8000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(8000), Mem(), 8);
      b.Vm(31, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(31);
      const QorId partner = affineWithoutHost ? 31 : 20;
      p.PowerOn(30).AddAffineVm(partner);
      p.cluster.Vm(partner)->AddAffineVm(30);
      p.SetOption("ForceAffinePoweron", "1");
      auto algo = p.Algorithm();
      QorFaults faults;
      const QorId host = algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults);
      if (affineWithoutHost) {
         EXPECT_EQ(3u, host);
         EXPECT_EQ("1 powerOnVm [place 30@3]; 1 powerOnVm [place 30@2]", Describe(algo->_recList));
      } else {
         EXPECT_EQ(QOR_INVALID_ID, host);
         EXPECT_TRUE(algo->_recList.empty());
         SingleFault fault;
         EXPECT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, 1, fault));
      }
   }
}

TEST(InitialPlacementTest, NoCompatibleHostIsAFault)
{
   QorTest::PlacementCluster p(ThreeLoadedHosts(600));
   p.PowerOn(30)._compatSet = QorHostSet();
   auto algo = p.Algorithm();
   QorFaults faults;
   EXPECT_EQ(QOR_INVALID_ID, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults));
   EXPECT_TRUE(algo->_recList.empty());
   EXPECT_NE(nullptr, faults.GetFaultsByReasonVm(powerOnVm, 30));
}

// A host every candidate fails on leaves the per-host faults; the
// recommendation list stays empty.
TEST(InitialPlacementTest, NoHostFitsLeavesPerHostFaults)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(30000), Mem());
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   auto algo = p.Algorithm();
   QorFaults faults;
   EXPECT_EQ(QOR_INVALID_ID, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, false, faults));
   EXPECT_TRUE(algo->_recList.empty());
   SingleFault fault;
   EXPECT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, 1, fault));
   EXPECT_TRUE(faults.GetFaultByReasonVmHost(powerOnVm, 30, 2, fault));
}

// ----------------------------------------------------------- fault tolerance

// A fault-tolerant VM placed as one of several goes to the host with the
// most FT logging bandwidth per FT vCPU among hosts with at least 2000 Mbps;
// the other candidates' recommendations are dropped. A host's FT vCPUs are
// the VM's and those of the FT VMs it runs; a VM of no vCPUs counts as one.
// The per-host FT vCPU limit is lifted (MaxFtVcpusPerHost 0).
TEST(InitialPlacementTest, FaultTolerantVmSpreadsByLoggingBandwidth)
{
   struct Case {
      uint32_t mbps[3];
      QorId expected;
      QorId ftVm = QOR_INVALID_ID; // a running VM made fault-tolerant
      int ftVmVcpus = 2;           // its vCPUs
      int vcpus = 1;               // VM 30's
   };
   const Case cases[] = {
      // Host 3 is the first recommendation; only hosts with 2000 Mbps or
      // more count.
      {{9000, 4000, 1999}, 1},
      {{3000, 8000, 0}, 2},
      {{1000, 1999, 0}, 3},
      {{1000, 2000, 0}, 2},
      // VM 21 on host 2 is fault-tolerant: host 1 scores 2000 / 1 = 2000 per
      // vCPU, host 2 4500 / (1 + 2) = 1500.
      {{2000, 4500, 0}, 1, 21},
      // VM 30 without vCPUs: host 1 scores 2000 / max(0, 1) = 2000 and host
      // 2 4500 / (0 + 2) = 2250.
      {{2000, 4500, 0}, 2, 21, 2, 0},
      // VM 20 on host 1, fault-tolerant with 4000 vCPUs: host 1 scores
      // 3000 / 4001, below 1 but above nothing, and is the one host that
      // counts.
      {{3000, 1000, 0}, 1, 20, 4000},
   };
   for (const Case& c : cases) {
      QorTest::PlacementCluster p(ThreeLoadedHosts(600));
      QorVm& vm = p.PowerOn(30);
      vm._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
      vm._ftInfo->_isPrimary = true;
      vm._numVcpus = c.vcpus;
      if (c.ftVm != QOR_INVALID_ID) {
         QorVm& running = *p.cluster.Vm(c.ftVm);
         running._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
         running._ftInfo->_isPrimary = true;
         running._numVcpus = c.ftVmVcpus;
      }
      p.SetOption("MaxFtVcpusPerHost", "0");
      for (QorId h = 1; h <= 3; ++h) {
         p.cluster.Host(h)->_ftLoggingCapacityMbps = c.mbps[h - 1];
      }
      auto algo = p.Algorithm();
      QorFaults faults;
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      EXPECT_EQ(c.expected, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, true, faults));
      EXPECT_EQ("1 powerOnVm [place 30@" + std::to_string(c.expected) + "]", Describe(algo->_recList));
      EXPECT_EQ(c.expected, algo->FindRebalVm(30)->GetHostId());
      EXPECT_TRUE(log.Contains("VM vm-30: Returning host Id " + std::to_string(c.expected)));
   }
}

// A record-replay fault-tolerant VM is not spread by logging bandwidth: as
// one of several it takes the best host of the search at once (host 3, the
// least loaded), although host 1 has the most bandwidth. Without
// record-replay the spread picks host 1.
TEST(InitialPlacementTest, RecordReplayFaultTolerantVmTakesTheBestHost)
{
   for (const bool recordReplay : {true, false}) {
      QorTest::PlacementCluster p(ThreeLoadedHosts(600));
      QorVm& vm = p.PowerOn(30);
      vm._ftInfo = Brakvel::MakeRef<QorVmFtInfo>();
      vm._ftInfo->_isPrimary = true;
      vm._ftInfo->_isRr = recordReplay;
      p.cluster.Host(1)->_ftLoggingCapacityMbps = 9000;
      auto algo = p.Algorithm();
      QorFaults faults;
      const QorId expected = recordReplay ? 3 : 1;
      EXPECT_EQ(expected, algo->GetInitialPlacement(algo->FindRebalVm(30), QOR_INVALID_ID, true, faults));
      EXPECT_EQ("1 powerOnVm [place 30@" + std::to_string(expected) + "]", Describe(algo->_recList));
      EXPECT_EQ(expected, algo->FindRebalVm(30)->GetHostId());
   }
}

// The spread walks the new recommendations until their rating changes, but
// only once five hosts with enough bandwidth were seen. Hosts 1-5 are
// offered at rating 3, hosts 6 (9000 Mbps) and 7 at rating 2; VM 30 has one
// vCPU, so a host's score is its bandwidth.
TEST(InitialPlacementTest, FaultTolerantSpreadLooksAtFiveHostsAtLeast)
{
   struct Case {
      uint32_t host5Mbps;
      QorId expected;
   };
   const Case cases[] = {
      // Five hosts of 2000 Mbps at rating 3: the walk stops at host 6, and the
      // first of the equal scores, host 1, stays.
      {2000, 1},
      // Host 5 does not count (1999 Mbps): four seen, so the walk goes on
      // past the rating change to host 6.
      {1999, 6},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      for (QorId h = 1; h <= 7; ++h) {
         b.Host(h, 20000, 65536);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem(), 1, 1024);
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(30);
      for (QorId h = 1; h <= 4; ++h) {
         p.cluster.Host(h)->_ftLoggingCapacityMbps = 2000;
      }
      p.cluster.Host(5)->_ftLoggingCapacityMbps = c.host5Mbps;
      p.cluster.Host(6)->_ftLoggingCapacityMbps = 9000;
      auto algo = p.Algorithm();
      QorRebalVm* vm = algo->FindRebalVm(30);
      for (QorId h = 1; h <= 7; ++h) {
         algo->AddInitPlaceRec(vm, h, h <= 5 ? 3 : 2, false);
      }
      EXPECT_EQ(c.expected, algo->FindInitialPlacementForSmpFt(vm, 0)) << c.host5Mbps;
      EXPECT_EQ(c.expected, algo->FindRebalVm(30)->GetHostId()) << c.host5Mbps;
      EXPECT_EQ(1u, algo->_recList.size()) << c.host5Mbps;
   }
}

// ----------------------------------------------------------- standby hosts

// The standby host to wake: never one entering standby, never one whose
// power automation is disabled.
TEST(InitialPlacementTest, StandbyHostToWake)
{
   QorTest::ClusterBuilder b;
   for (QorId h = 1; h <= 4; ++h) {
      b.Host(h, 20000, 65536);
   }
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem());
   QorTest::PlacementCluster p(b.Build());
   p.PowerOn(30);
   p.cluster.Host(2)->SetHostState(QOR_HOST_ENTER_STANDBY);
   p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
   p.cluster.Host(3)->_autoLevel = QOR_DISABLED;
   p.cluster.Host(4)->SetHostState(QOR_HOST_STANDBY);
   QorHostSet all;
   for (QorId h = 1; h <= 4; ++h) {
      all.AddHostId(h);
   }
   auto algo = p.Algorithm();
   EXPECT_EQ(4u, algo->FindStandbyHostForVm(powerOnVm, algo->FindRebalVm(30), all));
   // Hosts 3 and 4 alike: the same distance from the target, and the first
   // in id order stays the choice.
   p.cluster.Host(3)->_autoLevel = p.cluster.Host(4)->_autoLevel;
   auto tie = p.Algorithm();
   EXPECT_EQ(3u, tie->FindStandbyHostForVm(powerOnVm, tie->FindRebalVm(30), all));
   p.cluster.Host(3)->_autoLevel = QOR_DISABLED;
   p.cluster.Host(4)->_autoLevel = QOR_DISABLED;
   auto again = p.Algorithm();
   EXPECT_EQ(QOR_INVALID_ID, again->FindStandbyHostForVm(powerOnVm, again->FindRebalVm(30), all));
}

// With the minimum met, the standby host to wake is the one that brings the
// demand-to-capacity ratio closest to DemandCapacityRatioTarget (63%); a
// manually powered host only while no automatic one was found; a VM whose
// automation is disabled only its registered host. Hosts 1 and 2 (20000
// MHz) run VMs 20 and 21 with 15100 MHz of demand each; VM 30, without
// history, counts its two vCPUs at 2000 MHz: 34200 MHz in all, over 40000
// MHz up. Waking host 3 (20000 MHz) gives 34200 / 60000 = 0.57, 0.06 from
// the target; waking host 4 (10000 MHz) 34200 / 50000 = 0.684, 0.054 from
// it. (A target of 63/101 = 0.6238 would be nearer 0.57.) Memory, 12144 MB
// of 131072 up, is far below either.
TEST(InitialPlacementTest, StandbyHostNearestTheTargetRatio)
{
   struct Case {
      const char* name;
      QorAutomationLevel host4Power;
      QorId registeredOn; // with automation disabled
      QorId expected;
   };
   const Case cases[] = {
      {"Nearest", QOR_FULLY_AUTOMATIC, QOR_INVALID_ID, 4},
      // Host 3, automatic, is found first: the manual host 4 is passed over.
      {"ManualAfterAutomatic", QOR_MANUAL, QOR_INVALID_ID, 3},
      {"DisabledVmOnItsHost", QOR_FULLY_AUTOMATIC, 3, 3},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536).Host(4, 10000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(20, 10, 1, Cpu(), Mem(), 16).Demand(20, 15100, 4000);
      b.Vm(21, 10, 2, Cpu(), Mem(), 16).Demand(21, 15100, 4000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem());
      QorTest::PlacementCluster p(b.Build());
      QorVm& vm = p.PowerOn(30);
      if (c.registeredOn != QOR_INVALID_ID) {
         vm._automationLevel = QOR_DISABLED;
         vm._runningOn = c.registeredOn;
      }
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      p.cluster.Host(4)->SetHostState(QOR_HOST_STANDBY);
      p.cluster.Host(4)->_autoLevel = c.host4Power;
      QorHostSet all;
      for (QorId h = 1; h <= 4; ++h) {
         all.AddHostId(h);
      }
      auto algo = p.Algorithm();
      ASSERT_TRUE(algo->CheckMinPoweredOnCapacity());
      ASSERT_EQ(34200, algo->_histDemandOn[QOR_RESOURCE_CPU]) << c.name;
      EXPECT_EQ(c.expected, algo->FindStandbyHostForVm(powerOnVm, algo->FindRebalVm(30), all)) << c.name;
   }
}

// Below the minimum powered-on capacity the standby host to wake is one
// that alone covers what is missing; among several such, a host smaller in
// both CPU and memory capacity. Host 1 (20000 MHz) is up and the minimum is
// 25000 MHz: 5000 are missing, and hosts 3 (20000 MHz) and 4 (10000 MHz),
// both in standby, cover them (distance 0 each). Host 4 is taken only when
// it is smaller in both: its memory smaller too, and its CPU not equal.
TEST(InitialPlacementTest, StandbyHostBelowTheMinimumCapacity)
{
   struct Case {
      uint32_t host4Mhz;
      uint32_t host4Mem;
      QorId expected;
   };
   for (const Case& c : {Case{10000, 65536, 3}, Case{10000, 32768, 4}, Case{20000, 32768, 3}}) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(3, 20000, 65536).Host(4, c.host4Mhz, c.host4Mem);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(30, 10, QOR_INVALID_ID, Cpu(), Mem());
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(30);
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      p.cluster.Host(4)->SetHostState(QOR_HOST_STANDBY);
      p.module->SetMinPoweredOnCapacity(25000, 0, false);
      QorHostSet all;
      for (const QorId h : {1, 3, 4}) {
         all.AddHostId(h);
      }
      auto algo = p.Algorithm();
      ASSERT_FALSE(algo->CheckMinPoweredOnCapacity());
      EXPECT_EQ(c.expected, algo->FindStandbyHostForVm(powerOnVm, algo->FindRebalVm(30), all))
         << c.host4Mhz << " " << c.host4Mem;
   }
}

// A host leaving standby is tried as if it were up, and stays leaving
// standby.
TEST(InitialPlacementTest, ExitStandbyHost)
{
   QorTest::PlacementCluster p(ThreeLoadedHosts(600));
   p.PowerOn(30);
   p.cluster.Host(3)->SetHostState(QOR_HOST_EXIT_STANDBY);
   auto algo = p.Algorithm();
   QorHostSet all;
   for (QorId h = 1; h <= 3; ++h) {
      all.AddHostId(h);
   }
   EXPECT_EQ(3u, algo->FindExitStandbyHostForVm(powerOnVm, algo->FindRebalVm(30), all));
   EXPECT_EQ(QOR_HOST_EXIT_STANDBY, algo->FindResourceProvider(3)->_state);
   QorHostSet upOnly;
   upOnly.AddHostId(1);
   EXPECT_EQ(QOR_INVALID_ID, algo->FindExitStandbyHostForVm(powerOnVm, algo->FindRebalVm(30), upOnly));
}

// ----------------------------------------------------------- forced placement

// Two hosts with 10000 MHz of reservation left each; VM 30 reserves 12000.
QorTest::Cluster FullCluster()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(40000), Mem());
   b.Vm(20, 10, 1, Cpu().Reserve(10000), Mem(), 8).Demand(20, 1000, 4000);
   b.Vm(21, 10, 2, Cpu().Reserve(4000), Mem(), 8).Demand(21, 1000, 4000);
   b.Vm(22, 10, 2, Cpu().Reserve(6000), Mem(), 8).Demand(22, 1000, 4000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
   return b.Build();
}

TEST(InitialPlacementTest, ForcedPlacementMovesAnotherVmFirst)
{
   QorTest::PlacementCluster p(FullCluster());
   p.PowerOn(30);
   auto algo = p.Algorithm();
   EXPECT_EQ(1u, algo->ForceVmPowerOn(algo->FindRebalVm(30), false));
   // VM 20 makes room on host 1; the placement waits for its migration.
   EXPECT_EQ("5 reservationCpu [move 20 1->2]; 5 powerOnVm [place 30@1] after 0", Describe(algo->_recList));
   EXPECT_EQ(1u, algo->FindRebalVm(30)->GetHostId());
   EXPECT_EQ(1u, algo->FindResourceProvider(2)->_vms.count(20));
   EXPECT_FALSE(algo->_unlimitedMoves);
}

// A forced placement tries the hosts of affine VMs first, with the full
// recursion depth: VM 30 is affine to VM 22 on host 2, so VM 21 (4000 MHz)
// makes room there by moving to host 1, rather than VM 20 leaving host 1.
TEST(InitialPlacementTest, ForcedPlacementOnTheAffineHostFirst)
{
   QorTest::PlacementCluster p(FullCluster());
   p.PowerOn(30).AddAffineVm(22);
   p.cluster.Vm(22)->AddAffineVm(30);
   auto algo = p.Algorithm();
   EXPECT_EQ(2u, algo->ForceVmPowerOn(algo->FindRebalVm(30), false));
   EXPECT_EQ("5 reservationCpu [move 21 2->1]; 5 powerOnVm [place 30@2] after 0", Describe(algo->_recList));
}

// A forced placement that may power on a host makes room with the full
// recursion depth too: VM 30 (12000 MHz) fits neither up host (9000 left
// each) nor standby host 3 (11000 MHz in all). Moving VM 20 (11000) off
// host 1 would make room, but only host 3 can take it, once woken; so the
// placement on host 1 waits for VM 20's move to host 3, which waits for
// host 3's power-on. Without leave to power on a host there is none.
TEST(InitialPlacementTest, ForcedPlacementMakesRoomOnAHostToWake)
{
   for (const bool mayPowerOnHost : {true, false}) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 11000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
      b.Vm(20, 10, 1, Cpu().Reserve(11000), Mem(), 8).Demand(20, 1000, 4000);
      b.Vm(21, 10, 2, Cpu().Reserve(11000), Mem(), 8).Demand(21, 1000, 4000);
      b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
      QorTest::PlacementCluster p(b.Build());
      p.PowerOn(30);
      p.cluster.Host(3)->SetHostState(QOR_HOST_STANDBY);
      auto algo = p.Algorithm();
      if (mayPowerOnHost) {
         EXPECT_EQ(1u, algo->ForceVmPowerOn(algo->FindRebalVm(30), true));
         EXPECT_EQ("5 reservationCpu [on 3, move 20 1->3 <-0]; 5 powerOnVm [place 30@1] after 0",
                   Describe(algo->_recList));
      } else {
         EXPECT_EQ(QOR_INVALID_ID, algo->ForceVmPowerOn(algo->FindRebalVm(30), false));
         EXPECT_TRUE(algo->_recList.empty());
      }
   }
}

// A forced placement that cannot reach the affine VM's host brings the
// pair together afterwards, with the full recursion depth (1) again:
// VM 30 (12000 MHz) is affine to VM 22 on host 1, which has 10000 MHz in
// all, so host 1 is out even emptied. Host 2 (VMs 21 with 8000 and 23 with
// 4000: 8000 left) and host 3 (VM 24 with 10000: 10000 left) cannot take it
// as they are; host 2 takes it once VM 21, the lowest id there, goes to
// host 3 (10000 left >= 8000). Host 2 then has 20000 - 4000 - 12000 = 4000
// left, short of VM 22's 6000, and host 3 only 2000: VM 22 joins VM 30 on
// host 2 only when VM 23 (4000) makes room there by going to host 1, which
// VM 22 has left (10000 free). A search that started a level deeper could
// move no further VM, and VM 22 would stay apart.
QorTest::Cluster AffinePartnerOnASmallHost()
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu().Reserve(60000), Mem());
   b.Vm(21, 10, 2, Cpu().Reserve(8000), Mem(), 8).Demand(21, 1000, 4000);
   b.Vm(22, 10, 1, Cpu().Reserve(6000), Mem(), 8).Demand(22, 1000, 4000);
   b.Vm(23, 10, 2, Cpu().Reserve(4000), Mem(), 8).Demand(23, 1000, 4000);
   b.Vm(24, 10, 3, Cpu().Reserve(10000), Mem(), 8).Demand(24, 1000, 4000);
   b.Vm(30, 10, QOR_INVALID_ID, Cpu().Reserve(12000), Mem(), 8);
   return b.Build();
}

TEST(InitialPlacementTest, ForcedPlacementAwayFromTheAffineHostBringsThePairTogether)
{
   QorTest::PlacementCluster p(AffinePartnerOnASmallHost());
   p.PowerOn(30).AddAffineVm(22);
   p.cluster.Vm(22)->AddAffineVm(30);
   auto algo = p.Algorithm();
   EXPECT_EQ(2u, algo->ForceVmPowerOn(algo->FindRebalVm(30), false));
   EXPECT_EQ("5 reservationCpu [move 21 2->3]; 5 jointAffin [move 23 2->1, move 22 1->2 <-0] after 0; "
             "5 powerOnVm [place 30@2] after 0 after 1",
             Describe(algo->_recList));
   EXPECT_EQ(2u, algo->FindRebalVm(22)->GetHostId());
   EXPECT_EQ(1u, algo->FindRebalVm(23)->GetHostId());
   EXPECT_EQ(3u, algo->FindRebalVm(21)->GetHostId());
}

// A VM with automation disabled may be powered on only on the host it is
// registered on: room is made there (host 2: VM 21's 4000 MHz go to host 1,
// which has 10000 left, and host 2 then has the 14000 VM 30's 12000 need)
// rather than on host 1, the first host an unpinned VM makes room on (see
// above).
TEST(InitialPlacementTest, PinnedVmForcedMovesMakeRoomOnlyOnItsRegisteredHost)
{
   QorTest::PlacementCluster p(FullCluster());
   QorVm& model = p.PowerOn(30);
   model._runningOn = 2;
   model._automationLevel = QOR_DISABLED;
   auto algo = p.Algorithm();
   EXPECT_EQ(2u, algo->ForceVmPowerOn(algo->FindRebalVm(30), false));
   EXPECT_EQ("5 reservationCpu [move 21 2->1]; 5 powerOnVm [place 30@2] after 0", Describe(algo->_recList));
   EXPECT_EQ(2u, algo->FindRebalVm(30)->GetHostId());
}

// A placement action of a recommendation is applied to the algorithm
// object like a placement made here.
TEST(InitialPlacementTest, ApplyRecommendationPlacesTheVm)
{
   QorTest::PlacementCluster p(ThreeLoadedHosts(600));
   p.PowerOn(30);
   auto algo = p.Algorithm();
   QorRecommendation rec(0, powerOnVm);
   rec.AddAction(Brakvel::MakeRef<QorActionInitPlace>(30, 2, QOR_INVALID_ID, QOR_INVALID_ID, true));
   EXPECT_TRUE(algo->ApplyRecommendation(rec));
   EXPECT_EQ(2u, algo->FindRebalVm(30)->GetHostId());
   EXPECT_EQ(1u, algo->FindResourceProvider(2)->_vms.count(30));
   QorRecommendation unknown(0, powerOnVm);
   unknown.AddAction(Brakvel::MakeRef<QorActionInitPlace>(99, 2, QOR_INVALID_ID, QOR_INVALID_ID, true));
   EXPECT_FALSE(algo->ApplyRecommendation(unknown));
}

} // namespace
