// Host power management, measures and power-off: the target range, the
// demand-to-capacity spread and its stars, score comparison, the capacity
// order of hosts, the choice of a host among equals (frozen by a golden
// sequence), the cost-benefit of keeping a host off, power recommendations
// and their packing, and whole power-off runs.

#include "logCapture.h"
#include "powerTestSupport.h"

#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "engineChecks.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Brakvel::Ref;
using QorTest::Cpu;
using QorTest::Mem;

// Three hosts of 20000 MHz and 65536 MB with one VM each (ids 21, 22, 23 on
// hosts 1, 2, 3).
QorTest::Cluster ThreeHostsOneVmEach(int vcpus = 2)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 1; id <= 3; ++id) {
      b.Vm(20 + id, 10, id, Cpu(), Mem(), vcpus, 8192).Demand(20 + id, 1000, 2048);
   }
   return b.Build();
}

const QorActionPower* PowerAction(const Ref<QorActionBase>& action)
{
   return action->_type == POWER_ACTION_QOR ? static_cast<const QorActionPower*>(action.GetPtr()) : nullptr;
}

// ---------------------------------------------------------------- measures

TEST(PowerMeasures, TargetRangeFromTheOptions)
{
   struct Case {
      const char* target;
      const char* tolerance;
      float t, low, high;
   };
   const Case cases[] = {
      {"63", "18", 0.63f, 0.45f, 0.81f},
      {"70", "10", 0.70f, 0.60f, 0.80f},
      {"40", "40", 0.40f, 0.0f, 0.80f},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      ASSERT_EQ(p.module->GetOptions()->SetOption("DemandCapacityRatioTarget", c.target), QOR_OK);
      ASSERT_EQ(p.module->GetOptions()->SetOption("DemandCapacityRatioToleranceHost", c.tolerance), QOR_OK);
      float t = 0, low = 0, high = 0;
      p.Algorithm()->GetHostRatioRange(t, low, high);
      EXPECT_FLOAT_EQ(t, c.t) << c.target;
      EXPECT_FLOAT_EQ(low, c.low) << c.target;
      EXPECT_FLOAT_EQ(high, c.high) << c.target;
   }
}

class UtilDistTest : public ::testing::Test {
protected:
   UtilDistTest() : p(ThreeHostsOneVmEach()), algo(p.Algorithm())
   {
      // Host 1 at cpu 0.9 and mem 0.5, host 2 at cpu 0.7 and mem 0.2, host 3
      // within 0.0001 of the target on both (0.63005, ignored).
      Set(1, 10000, 10000, 9000, 5000);
      Set(2, 10000, 10000, 7000, 2000);
      Set(3, 20000, 20000, 12601, 12601);
   }
   void Set(QorId host, int capCpu, int capMem, int cpu, int mem)
   {
      QorTest::SetHostCapacity(*algo, host, capCpu, capMem);
      QorTest::SetVmDemand(*algo, 20 + host, cpu, mem);
   }

   QorTest::PowerCluster p;
   Ref<QorRebalanceAlgorithm> algo;
};

TEST_F(UtilDistTest, ScoresPerSideAndKind)
{
   struct Case {
      const char* name;
      bool highSide;
      bool average;
      bool result;
      float cpu, mem;
   };
   const Case cases[] = {
      // cpu: sqrt((10000 * 0.27)^2 + (10000 * 0.07)^2); no host above on mem.
      {"high weighted", true, false, true, 2789.265f, 0.0f},
      // Only host 1 is beyond 0.81.
      {"high average", true, true, true, 0.27f, 0.0f},
      // mem: sqrt((10000 * 0.13)^2 + (10000 * 0.43)^2); only mem is beyond
      // 0.45, and the low side needs both resources.
      {"low weighted", false, false, false, 0.0f, 4492.215f},
      {"low average", false, true, false, 0.0f, 0.43f},
   };
   for (const Case& c : cases) {
      float score[QOR_RESOURCE_NUM] = {-1, -1, -1, -1, -1};
      EXPECT_EQ(algo->GetHostUtilDist(c.highSide, DEMAND_HISTORY_ON, score, c.average), c.result) << c.name;
      EXPECT_NEAR(score[QOR_RESOURCE_CPU], c.cpu, c.average ? 1e-5 : 0.5) << c.name;
      EXPECT_NEAR(score[QOR_RESOURCE_MEM], c.mem, c.average ? 1e-5 : 0.5) << c.name;
      EXPECT_EQ(score[QOR_RESOURCE_SIO], 0.0f) << c.name;
   }
}

TEST_F(UtilDistTest, HostsOutsideStateOkDoNotCount)
{
   algo->ChangeHostState(1, QOR_HOST_ENTER_STANDBY);
   float score[QOR_RESOURCE_NUM];
   EXPECT_FALSE(algo->GetHostUtilDist(true, DEMAND_HISTORY_ON, score, true));
   EXPECT_EQ(score[QOR_RESOURCE_CPU], 0.0f);
}

TEST_F(UtilDistTest, LowSideNeedsBothResourcesBeyondTheThreshold)
{
   Set(2, 10000, 10000, 2000, 2000);
   float score[QOR_RESOURCE_NUM];
   EXPECT_TRUE(algo->GetHostUtilDist(false, DEMAND_HISTORY_OFF, score, true));
   EXPECT_NEAR(score[QOR_RESOURCE_CPU], 0.43f, 1e-5);
   EXPECT_NEAR(score[QOR_RESOURCE_MEM], 0.43f, 1e-5);
}

TEST(PowerMeasures, HighThresholdIsStrict)
{
   struct Case {
      int capacity;
      int demand;
      bool beyond;
   };
   const Case cases[] = {
      {10000000, 8100001, true}, // 0.8100001
      {100000, 81000, false},    // exactly 0.81: on the high side, not beyond
      {10000, 9000, true},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId host = 1; host <= 3; ++host) {
         QorTest::SetVmDemand(*algo, 20 + host, 100, 100);
      }
      QorTest::SetHostCapacity(*algo, 1, c.capacity, 65536);
      QorTest::SetVmDemand(*algo, 21, c.demand, 100);
      float score[QOR_RESOURCE_NUM];
      EXPECT_EQ(algo->GetHostUtilDist(true, DEMAND_HISTORY_ON, score, true), c.beyond) << c.demand;
   }
}

TEST(PowerMeasures, PowerOffLowThresholdIsStrict)
{
   // Host 1 at the same use of cpu and memory, hosts 2 and 3 at the target
   // 0.63: the low side needs host 1 below 0.45 on both.
   struct Case {
      int capacity;
      int demand;
      bool beyond;
   };
   const Case cases[] = {
      {10000000, 4499999, true}, // 0.4499999
      {100000, 45000, false},    // exactly 0.45: on the low side, not beyond
      {10000, 2000, true},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId host = 2; host <= 3; ++host) {
         QorTest::SetHostCapacity(*algo, host, 100000, 100000);
         QorTest::SetVmDemand(*algo, 20 + host, 63000, 63000);
      }
      QorTest::SetHostCapacity(*algo, 1, c.capacity, c.capacity);
      QorTest::SetVmDemand(*algo, 21, c.demand, c.demand);
      float score[QOR_RESOURCE_NUM];
      EXPECT_EQ(algo->GetHostUtilDist(false, DEMAND_HISTORY_OFF, score, true), c.beyond) << c.demand;
   }
}

TEST(PowerMeasures, StarRatings)
{
   struct Case {
      bool powerOn;
      float util; // of every host, cpu and mem alike
      int stars;
   };
   // Power-off thresholds 0.1575, 0.315 and 0.4725 of the average distance
   // below the target; power-on 0.185 above it.
   const Case cases[] = {
      {false, 0.50f, 1}, {false, 0.40f, 2}, {false, 0.20f, 3}, {false, 0.10f, 4},
      // Either side of the two-star bound 2 * 0.1575 = 0.315: distances 0.31
      // and 0.32.
      {false, 0.32f, 2}, {false, 0.31f, 3},
      {true, 0.70f, 3},  {true, 0.812f, 3}, {true, 0.82f, 4},  {true, 0.90f, 4},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId host = 1; host <= 3; ++host) {
         QorTest::SetHostCapacity(*algo, host, 100000, 100000);
         const int demand = static_cast<int>(c.util * 100000.0f + 0.5f);
         QorTest::SetVmDemand(*algo, 20 + host, demand, demand);
      }
      std::fill(std::begin(algo->_maxDcRatio), std::end(algo->_maxDcRatio), 0.5f);
      EXPECT_EQ(algo->GetPowerStarRating(c.powerOn), c.stars) << c.powerOn << " " << c.util;
   }
}

TEST(PowerMeasures, PowerOffSideScoreOfDeviationsJustBeyondTheTolerance)
{
   // Host 1 (10000 MHz, 10000 MB) at cpu 0.629 and memory 0.628; host 2 at
   // the target 0.63 on cpu (10000 MHz) and 0.62985 on memory (100000 MB);
   // host 3 at the target on both. Below the target the weighted score of a
   // resource is the root of the sum of (capacity * deviation)^2 over the
   // hosts that deviate by more than 0.0001: cpu 10000 * 0.001 = 10, memory
   // sqrt((10000 * 0.002)^2 + (100000 * 0.00015)^2) = sqrt(400 + 225) = 25.
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   struct Host {
      int capCpu, capMem, cpu, mem;
   };
   const Host hosts[3] = {{10000, 10000, 6290, 6280}, {10000, 100000, 6300, 62985}, {10000, 10000, 6300, 6300}};
   for (QorId host = 1; host <= 3; ++host) {
      const Host& h = hosts[host - 1];
      QorTest::SetHostCapacity(*algo, host, h.capCpu, h.capMem);
      QorTest::SetVmDemand(*algo, 20 + host, h.cpu, h.mem);
   }
   float score[QOR_RESOURCE_NUM] = {-1, -1, -1, -1, -1};
   EXPECT_FALSE(algo->GetHostUtilDist(false, DEMAND_HISTORY_OFF, score, false));
   EXPECT_NEAR(score[QOR_RESOURCE_CPU], 10.0f, 0.005f);
   EXPECT_NEAR(score[QOR_RESOURCE_MEM], 25.0f, 0.01f);
}

TEST(PowerMeasures, PowerOffAndOnStarsAtTheirExactBounds)
{
   // Hosts 2 and 3 at the target 0.63 on both resources; host 1 (200000 MHz
   // and MB) as the case says, alone beyond the range. The rating reads a =
   // 0.5 * (cpu distance) + 0.5 * (memory distance), the distance of a
   // resource being that of host 1 when it is beyond. All these values are
   // exact in binary as the code computes them (0.315 is half of 0.63):
   // power-off bounds g = 0.25 * 0.63 = 0.1575, 2g and 3g; power-on bound
   // (1 - 0.63) * 0.5. A rating at its bound takes the lower stars.
   struct Case {
      const char* name;
      bool powerOn;
      int cpu, mem; // host 1's demand
      int stars;
   };
   const Case cases[] = {
      // cpu 0.315: distance 0.315, a = 0.1575 = g.
      {"power-off, a = g", false, 63000, 126000, 1},
      // cpu 0: distance 0.63, a = 0.315 = 2g.
      {"power-off, a = 2g", false, 0, 126000, 2},
      // cpu 0 and memory 0.315: a = 0.315 + 0.1575 = 3g.
      {"power-off, a = 3g", false, 0, 63000, 3},
      // cpu 1.0: distance 0.37, a = 0.185, the power-on bound.
      {"power-on, a at the bound", true, 200000, 126000, 3},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId host = 2; host <= 3; ++host) {
         QorTest::SetHostCapacity(*algo, host, 100000, 100000);
         QorTest::SetVmDemand(*algo, 20 + host, 63000, 63000);
      }
      QorTest::SetHostCapacity(*algo, 1, 200000, 200000);
      QorTest::SetVmDemand(*algo, 21, c.cpu, c.mem);
      std::fill(std::begin(algo->_maxDcRatio), std::end(algo->_maxDcRatio), 0.5f);
      EXPECT_EQ(algo->GetPowerStarRating(c.powerOn), c.stars) << c.name;
   }
}

TEST(PowerMeasures, CompareHostScore)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   std::fill(std::begin(algo->_maxDcRatio), std::end(algo->_maxDcRatio), 0.5f);
   struct Case {
      bool highSide;
      float before[2];
      float after[2];
      int result;
   };
   const Case cases[] = {
      {false, {0.4f, 0.4f}, {0.3f, 0.4f}, 1},
      {false, {0.3f, 0.4f}, {0.4f, 0.4f}, -1},
      {true, {0.3f, 0.4f}, {0.4f, 0.3f}, 0},
      {true, {0.3f, 0.4f}, {0.30015f, 0.4f}, 0}, // 0.000075 weighted: within the tolerance
      {true, {0.3f, 0.4f}, {0.3004f, 0.4f}, -1},
      // 0.0002 * 0.5 is exactly the tolerance 0.0001 (as floats): still equal.
      {false, {0.0002f, 0.4f}, {0.0f, 0.4f}, 0},
   };
   for (const Case& c : cases) {
      const float before[QOR_RESOURCE_NUM] = {c.before[0], c.before[1], 0, 0, 0};
      const float after[QOR_RESOURCE_NUM] = {c.after[0], c.after[1], 0, 0, 0};
      EXPECT_EQ(algo->CompareHostScore(c.highSide, before, after), c.result)
         << c.before[0] << " " << c.after[0];
   }
   // Power-on weights follow the ratios: memory overcommitted carries 0.75.
   algo->_maxDcRatio[QOR_RESOURCE_MEM] = 1.2f;
   const float before[QOR_RESOURCE_NUM] = {0.5f, 0.5f, 0, 0, 0};
   const float after[QOR_RESOURCE_NUM] = {0.2f, 0.65f, 0, 0, 0};
   EXPECT_EQ(algo->CompareHostScore(true, before, after), -1); // 0.3 * 0.25 - 0.15 * 0.75
   EXPECT_EQ(algo->CompareHostScore(false, before, after), 1); // power-off weights 0.5 and 0.5
}

// ---------------------------------------------------------------- host order

TEST(PowerHostOrder, ResLessThan)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   auto* h1 = dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(1));
   auto* h2 = dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(2));
   ASSERT_NE(h1, nullptr);
   ASSERT_NE(h2, nullptr);
   struct Case {
      const char* name;
      int raw1[2];
      int raw2[2];
      QorAutomationLevel level1, level2;
      bool checkLevel, reverse;
      bool less;
   };
   const Case cases[] = {
      {"cpu smaller by 10%", {18000, 65536}, {20000, 65536}, QOR_FULLY_AUTOMATIC, QOR_FULLY_AUTOMATIC, true, false,
       true},
      {"cpu larger by 10%", {20000, 65536}, {18000, 65536}, QOR_FULLY_AUTOMATIC, QOR_FULLY_AUTOMATIC, true, false,
       false},
      {"cpu within 5%, mem decides", {19500, 30000}, {20000, 65536}, QOR_FULLY_AUTOMATIC, QOR_FULLY_AUTOMATIC, true,
       false, true},
      {"cpu within 5%, mem within 5%", {19500, 64000}, {20000, 65536}, QOR_FULLY_AUTOMATIC, QOR_FULLY_AUTOMATIC, true,
       false, false},
      {"larger cpu wins over smaller mem", {30000, 1000}, {20000, 65536}, QOR_FULLY_AUTOMATIC, QOR_FULLY_AUTOMATIC,
       true, false, false},
      {"manual host first when not reversed", {10000, 1000}, {20000, 65536}, QOR_MANUAL, QOR_FULLY_AUTOMATIC, true,
       false, false},
      {"manual host with reverse", {30000, 65536}, {20000, 65536}, QOR_MANUAL, QOR_FULLY_AUTOMATIC, true, true, true},
      {"automatic against manual", {30000, 65536}, {20000, 65536}, QOR_FULLY_AUTOMATIC, QOR_MANUAL, true, false,
       true},
      {"levels ignored without the check", {30000, 65536}, {20000, 65536}, QOR_MANUAL, QOR_FULLY_AUTOMATIC, false,
       true, false},
   };
   for (const Case& c : cases) {
      h1->_rawCap[0] = c.raw1[0];
      h1->_rawCap[1] = c.raw1[1];
      h2->_rawCap[0] = c.raw2[0];
      h2->_rawCap[1] = c.raw2[1];
      h1->_snapshotHost->_autoLevel = c.level1;
      h2->_snapshotHost->_autoLevel = c.level2;
      EXPECT_EQ(QorResLessThan(QOR_RESOURCE_CPU, c.checkLevel, c.reverse, 5)(h1, h2), c.less) << c.name;
   }
   const QorResLessThan less(QOR_RESOURCE_CPU, true, false, 5);
   EXPECT_TRUE(less(nullptr, h2));
   EXPECT_TRUE(less(h1, nullptr));
}

TEST(PowerHostOrder, PowerOffResLessThanAtItsBounds)
{
   // Raw cpu capacities against RawCapDiffPercent; memory equal (65536). A
   // host is smaller when it is smaller by at least the percentage of the
   // other's capacity.
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   auto* h1 = dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(1));
   auto* h2 = dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(2));
   ASSERT_NE(h1, nullptr);
   ASSERT_NE(h2, nullptr);
   struct Case {
      int raw1, raw2;
      int percent;
      bool less;
   };
   const Case cases[] = {
      {19000, 20000, 5, true},  // 1000 / 20000 = 0.05 = 5 * 0.01 exactly
      {18500, 20000, 5, true},  // 7.5%
      {19500, 20000, 5, false}, // 2.5%
      {20000, 20000, 0, false}, // equal is never smaller, even with 0%
      {0, 1, 5, true},          // 1 MHz against none: 100%
   };
   for (const Case& c : cases) {
      h1->_rawCap[QOR_RESOURCE_CPU] = c.raw1;
      h2->_rawCap[QOR_RESOURCE_CPU] = c.raw2;
      h1->_rawCap[QOR_RESOURCE_MEM] = 65536;
      h2->_rawCap[QOR_RESOURCE_MEM] = 65536;
      EXPECT_EQ(QorResLessThan(QOR_RESOURCE_CPU, false, false, c.percent)(h1, h2), c.less)
         << c.raw1 << " " << c.raw2 << " " << c.percent;
   }
}

class SelectHostTest : public ::testing::Test {
protected:
   // Five equal hosts, one VM of the same size on each.
   SelectHostTest()
   {
      QorTest::ClusterBuilder b;
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 1; id <= 5; ++id) {
         b.Host(id, 20000, 65536);
      }
      for (QorId id = 1; id <= 5; ++id) {
         b.Vm(20 + id, 10, id, Cpu(), Mem()).Demand(20 + id, 1000, 2048);
      }
      power = std::make_unique<QorTest::PowerCluster>(b.Build());
   }
   Ref<QorRebalanceAlgorithm> Algo(QorTime stamp)
   {
      power->cluster.spi->_dumpTimeStamp = stamp;
      Ref<QorRebalanceAlgorithm> algo = power->Algorithm();
      for (QorId id = 1; id <= 5; ++id) {
         algo->FindRebalVm(20 + id)->_curMB = 4096;
      }
      return algo;
   }

   std::unique_ptr<QorTest::PowerCluster> power;
   const std::vector<QorId> all = {1, 2, 3, 4, 5};
};

TEST_F(SelectHostTest, SmallerHostThenLowerEvacuationOverhead)
{
   Ref<QorRebalanceAlgorithm> algo = Algo(0);
   // Host 4 is 10% smaller: it goes first whatever the overheads.
   algo->FindResourceProvider(4)->_rawCap[QOR_RESOURCE_CPU] = 18000;
   algo->FindRebalVm(24)->_curMB = 60000;
   EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, all), 3u);
   // From position 4 on only host 5 is left.
   EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 4, all), 4u);
   // Within 5% the hosts are equal, and the smallest overhead wins.
   algo->FindResourceProvider(4)->_rawCap[QOR_RESOURCE_CPU] = 19500;
   algo->FindRebalVm(22)->_curMB = 1024;
   EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, all), 1u);
}

TEST_F(SelectHostTest, EqualHostsShuffledByTheDumpTimeStampGolden)
{
   // The pick among five equal hosts for a few time stamps: the same stamp
   // always picks the same host (a replay of a dump agrees with the run
   // that wrote it). Worked out apart from this code: the Mersenne Twister
   // mt19937 seeded with the stamp's low 32 bits, the shuffle's draws over
   // [0, i] for i = 1..4 by Boost's uniform integer method.
   struct Case {
      QorTime stamp;
      size_t pick;
   };
   const Case cases[] = {
      {0, 0}, {1, 1}, {2, 3}, {4, 4}, {5489, 2}, {1234567890123ULL, 2},
      // Only the low 32 bits seed the engine: the same as stamp 7.
      {0x100000007ULL, 2}, {7, 2},
   };
   for (const Case& c : cases) {
      Ref<QorRebalanceAlgorithm> algo = Algo(c.stamp);
      const size_t pick = algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, all);
      EXPECT_EQ(pick, c.pick) << c.stamp;
      EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, all), pick) << c.stamp;
   }
   // A module without its server seeds the engine with 0: the pick of stamp
   // 0, whatever the stamp was.
   Ref<QorRebalanceAlgorithm> algo = Algo(1);
   QorSpi* spi = power->module->GetSpi();
   power->module->SetSpi(nullptr);
   EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, all), 0u);
   power->module->SetSpi(spi);
}

TEST_F(SelectHostTest, HostsTiedWithALaterBestAreShuffledGolden)
{
   // The hosts tied with the best one are shuffled as in
   // EqualHostsShuffledByTheDumpTimeStampGolden, and only those: host 1
   // (position 0) is beaten by host 2, which hosts 3 to 5 tie. The draws
   // (worked out apart from this code) shuffle positions {1, 2, 3, 4} to
   // pick 2 for stamp 1 and 1 for stamp 4; the same draws over {2, 3, 4}
   // (host 2 left out) would pick 3 and 2, over {1, 1, 2, 3, 4} (host 2
   // twice) 1 and 4. Two equal hosts are shuffled too: over {0, 1} stamp 1
   // picks 1, stamp 0 picks 0.
   enum Setup { kHost1Larger, kHost1MoreOverhead, kTwoHosts };
   struct Case {
      const char* name;
      Setup setup;
      QorTime stamp;
      size_t pick;
   };
   const Case cases[] = {
      // Raw cpu 22000 against 20000: the others are 9% smaller.
      {"host 1 larger, stamp 1", kHost1Larger, 1, 2},
      {"host 1 larger, stamp 4", kHost1Larger, 4, 1},
      // Equal sizes; host 1's VM holds 8192 MB to evacuate, the others 4096.
      {"host 1 with more to evacuate, stamp 1", kHost1MoreOverhead, 1, 2},
      {"host 1 with more to evacuate, stamp 4", kHost1MoreOverhead, 4, 1},
      {"two equal hosts, stamp 1", kTwoHosts, 1, 1},
      {"two equal hosts, stamp 0", kTwoHosts, 0, 0},
   };
   for (const Case& c : cases) {
      Ref<QorRebalanceAlgorithm> algo = Algo(c.stamp);
      std::vector<QorId> candidates = all;
      if (c.setup == kHost1Larger) {
         algo->FindResourceProvider(1)->_rawCap[QOR_RESOURCE_CPU] = 22000;
      } else if (c.setup == kHost1MoreOverhead) {
         algo->FindRebalVm(21)->_curMB = 8192;
      } else {
         candidates = {1, 2};
      }
      EXPECT_EQ(algo->SelectHostPowerOff(QOR_RESOURCE_CPU, 0, candidates), c.pick) << c.name;
   }
}

// ---------------------------------------------------------------- cost-benefit

TEST(PowerCostBenefit, ResourceCostAgainstStableTime)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorTest::SetVmDemand(*algo, 23, 1000, 2048);
   QorRebalVm* vm = algo->FindRebalVm(23);
   vm->_migrationTime = 10;
   algo->_avgZabrixTime = 20.0f;
   algo->_zabrixCpuCost = 600;
   algo->_zabrixMemCost = 4096;
   const int activeCap[QOR_RESOURCE_NUM] = {60000, 196608, 0, 0, 0};
   const float high = 0.81f;
   struct Case {
      const char* name;
      QorResource rsc;
      float stableTime;
      int worstLoad;
      int64_t curDemand;
      int numStand;
      int64_t excess;
      int64_t dstCost;
      bool result;
   };
   // Host 3: 20000 MHz, one VM of 1000 MHz with a 10 s migration (e = 10).
   // remaining cpu = trunc(40000 * 0.81) = 32400.
   const Case cases[] = {
      {"no demand, no history", QOR_RESOURCE_CPU, 0.0f, 0, 0, 0, 0, 0, true},
      // Nothing to lose on such a resource, whatever the moves cost.
      {"no demand, no history, a destination cost", QOR_RESOURCE_CPU, 0.0f, 0, 0, 0, 0, 1000, true},
      // Half a second of stable time is history: the cost of 1000 is not
      // paid back (20000 * trunc(0.5 - 10) < 1000 * 40).
      {"no demand, half a second stable, a destination cost", QOR_RESOURCE_CPU, 0.5f, 0, 0, 0, 0, 1000, false},
      {"nothing to lose", QOR_RESOURCE_CPU, 100.0f, 3000, 3000, 0, 0, 0, true},
      // migLoss 1000; 20000 * trunc(100 - 10 - 0) = 1.8e6 > 1000 * 40.
      {"destination cost paid back", QOR_RESOURCE_CPU, 100.0f, 3000, 3000, 0, 0, 1000, true},
      // 20000 * 90 = 1.8e6 vs 50000 * 40 = 2e6.
      {"destination cost too high", QOR_RESOURCE_CPU, 100.0f, 3000, 3000, 0, 0, 50000, false},
      // One standby host to wake for 100 MHz: migLoss trunc(1200 * 1 * 20 * 1)
      // = 24000, bootLoss trunc(100 * (0 + 20)) = 2000; 20000 * trunc(50 - 10)
      // = 800000 < 26000 * 40.
      {"waking a host back", QOR_RESOURCE_CPU, 50.0f, 3000, 3000, 1, 100, 0, false},
      {"waking a host back, longer stable time", QOR_RESOURCE_CPU, 100.0f, 3000, 3000, 1, 100, 0, true},
      // A cpu migration costs twice the per-migration cost (1200): 20000 *
      // trunc(75 - 10) = 1.3e6 > 26000 * 40 = 1.04e6.
      {"waking a host back, stable time just long enough", QOR_RESOURCE_CPU, 75.0f, 3000, 3000, 1, 100, 0, true},
      // mem remaining trunc(131072 * 0.81) = 106168: a worst load beyond it
      // costs trunc(4096 * 20 * 1) = 81920; 65536 * 40 < 81920 * 40.
      {"worst load beyond the remaining", QOR_RESOURCE_MEM, 50.0f, 200000, 3000, 1, 0, 0, false},
      {"worst load within the remaining", QOR_RESOURCE_MEM, 50.0f, 100000, 3000, 1, 0, 0, true},
   };
   for (const Case& c : cases) {
      algo->_clusterStableTime[c.rsc] = c.stableTime;
      algo->_clusterWorstLoad[c.rsc] = c.worstLoad;
      EXPECT_EQ(algo->GetRscPowerOffCostBenefit(3, c.rsc, 0, c.numStand, 1, c.curDemand, activeCap, 0, c.excess,
                                                c.dstCost, high),
                c.result)
         << c.name;
   }
}

TEST(PowerCostBenefit, PowerOffSourceLossOfTheCandidate)
{
   // Host 3 (20000 MHz, cores of 2000 MHz) gives up VM 23 (a 10 s
   // migration, so e = 10). While it migrates the host carries its active
   // demand plus trunc(2000 * 0.3) = 600 for the migration; beyond the
   // host's capacity each MHz costs e. Nothing else is lost and there is no
   // stable time, so any loss decides against power-off.
   struct Case {
      int vmMhz;
      bool result;
   };
   const Case cases[] = {
      {19400, true},  // 19400 + 600 = 20000: not beyond
      {19401, false}, // 20001: trunc(1 * 10) = 10 to lose, 20000 * trunc(0 - 10) < 10 * 40
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach(16));
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 3, 20000, 65536);
      QorTest::SetVmDemand(*algo, 23, c.vmMhz, 2048);
      algo->FindRebalVm(23)->_migrationTime = 10;
      algo->_avgZabrixTime = 20.0f;
      algo->_clusterWorstLoad[QOR_RESOURCE_CPU] = 0;
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = 0.0f;
      const int activeCap[QOR_RESOURCE_NUM] = {60000, 196608, 0, 0, 0};
      EXPECT_EQ(algo->GetRscPowerOffCostBenefit(3, QOR_RESOURCE_CPU, 0, 0, 1, 3000, activeCap, 0, 0, 0, 0.81f),
                c.result)
         << c.vmMhz;
   }
}

TEST(PowerCostBenefit, MovesOntoADestinationCostAtMostTwoMigrations)
{
   // Host 2 holds three VMs with a 10 s migration each; the trial moved all
   // of them onto host 1 (20000 MHz, model cores of 2000 MHz). Each VM's
   // history demand is low so host 1 stays within the target range, and
   // with no stable time any loss outweighs the capacity saved.
   struct Case {
      int vmMhz;
      bool result;
   };
   const Case cases[] = {
      // Active 3 * 6200 = 18600 plus min(3, 2) * trunc(2000 * 0.3) = 1200
      // moving onto host 1: 19800 <= 20000, nothing to pay. The source's own
      // loss is the same 19800 <= 20000.
      {6200, true},
      // 19200 + 1200 = 20400 > 20000: trunc(400 * (10 + 10)) = 8000 to pay.
      {6400, false},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 21; id <= 23; ++id) {
         b.Vm(id, 10, 2, Cpu(), Mem(), 4, 8192).Demand(id, c.vmMhz, 2048);
      }
      QorTest::PowerCluster p(b.Build());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
      QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
      for (QorId id = 21; id <= 23; ++id) {
         QorTest::SetVmDemand(*algo, id, c.vmMhz, 2048);
      }
      for (QorId id = 21; id <= 23; ++id) {
         QorRebalVm* vm = algo->FindRebalVm(id);
         vm->_migrationTime = 10;
         vm->_histActiveMhz[DEMAND_HISTORY_CB] = 1000;
      }
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = 0.0f;
      algo->_clusterStableTime[QOR_RESOURCE_MEM] = 0.0f;
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      for (QorId id = 21; id <= 23; ++id) {
         clone->ApplyMoveVm(clone->FindRebalVm(id), clone->FindResourceProvider(2), clone->FindResourceProvider(1));
      }
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      ASSERT_GT(algo->_histDemandOn[QOR_RESOURCE_CPU], 0) << c.vmMhz;
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.vmMhz;
   }
}

TEST(PowerCostBenefit, HostsToWakeCostTheAverageVmsPerHost)
{
   // Hosts 1 and 2 (20000 MHz, 65536 MB) powered on; host 1 holds VMs 21-24
   // (3000 MHz each), host 2 holds VM 25 (3100 MHz, a 10 s migration). The
   // trial moved VM 25 onto host 1 and put host 2 into standby.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 21; id <= 25; ++id) {
      b.Vm(id, 10, id == 25 ? 2 : 1, Cpu(), Mem(), 2, 8192).Demand(id, 1000, 2048);
   }
   QorTest::PowerCluster p(b.Build());
   // Target range 25%-75%: high = 0.75, exact in binary.
   p.SetOption("DemandCapacityRatioTarget", "50");
   p.SetOption("DemandCapacityRatioToleranceHost", "25");
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
   QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
   for (QorId id = 21; id <= 25; ++id) {
      QorTest::SetVmDemand(*algo, id, id == 25 ? 3100 : 3000, 2048);
   }
   algo->FindRebalVm(25)->_migrationTime = 10;
   algo->_avgZabrixTime = 20.0f;
   algo->_zabrixCpuCost = 100;
   algo->_zabrixMemCost = 0;
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      algo->_clusterWorstLoad[r] = 0;
   }
   Ref<QorRebalanceAlgorithm> clone = algo->Clone();
   clone->ApplyMoveVm(clone->FindRebalVm(25), clone->FindResourceProvider(2), clone->FindResourceProvider(1));
   clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);

   // Average VMs per host A = 5 real VMs / 2 powered-on hosts + 1 = 3 (more
   // than the candidate's one VM). Host 1 then carries 4 * 3000 + 3100 =
   // 15100 MHz against 20000 * 0.75 = 15000: excess 100, so host 2 is the one
   // host to wake (numStand 1). Active demand stays within both hosts, so
   // there is no source or destination cost; memory costs nothing.
   // cpu: z = 2 * 100 = 200, migLoss = trunc(200 * (3 * 20) * 1) = 12000,
   // bootLoss = trunc(100 * (0 + 3 * 20)) = 6000, total 18000; it pays off
   // when 20000 * trunc(stable - 10) > 18000 * 40 = 720000, i.e. from a
   // stable time of 47 s. (With A = 2 the total would be 12000 and 46 s would
   // do.)
   struct Case {
      float stableTime;
      bool result;
   };
   const Case cases[] = {
      {46.0f, false}, // 20000 * 36 = 720000, not above
      {47.0f, true},  // 20000 * 37 = 740000
   };
   for (const Case& c : cases) {
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = c.stableTime;
      algo->_clusterStableTime[QOR_RESOURCE_MEM] = c.stableTime;
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.stableTime;
   }
}

TEST(PowerCostBenefit, PowerOffRemainingCapacityOfTheHostsUpNow)
{
   // Host 1 (20001 MHz, 65537 MB) holds VMs 21-24, host 2 (20000 MHz, 65536
   // MB) VM 25 (a 10 s migration); both are powered on. The trial moved VM
   // 25 onto host 1 and put host 2 into standby. Target range 25%-75%: high
   // = 0.75. One resource has excess demand on host 1, so host 2 is the one
   // host to wake (numStand 1); A = 5 VMs / 2 hosts + 1 = 3, avgTime 3 * 20
   // = 60. The other resource then pays for waking host 2 when its worst
   // load and the wake's migrations exceed what the hosts powered on now
   // (hosts 1 and 2, not the standby host 3) offer without host 2:
   //   cpu: trunc((40001 - 20000) * 0.75) = trunc(15000.75) = 15000,
   //        needed 1 * 3 * (2 * 100) + worst load = 600 + worst load;
   //   mem: trunc((131073 - 65536) * 0.75) = trunc(49152.75) = 49152,
   //        needed 1 * 3 * 100 + worst load.
   // Paying, it loses trunc(z * 60 * 1) (12000 cpu, 6000 mem) with no stable
   // time to win it back (0 s: 0 - 10 < 0), so power-off does not pay off;
   // not paying, it loses nothing. The resource with the excess pays for
   // the wake and the boot, within its stable time of 1000 s:
   //   cpu excess: host 1 at 15100 MHz, trunc(15100 - 20001 * 0.75) = 99;
   //     12000 + 99 * 60 = 17940, 17940 * 40 < 20000 * (1000 - 10);
   //   mem excess: host 1 at 50000 MB, trunc(50000 - 65537 * 0.75) = 847;
   //     6000 + 847 * 60 = 56820, 56820 * 40 < 65536 * (1000 - 10).
   // Without excess there is no host to wake, and the worst load alone
   // counts: up to what remains it costs nothing.
   enum Excess { kCpuExcess, kMemExcess, kNoExcess };
   struct Case {
      const char* name;
      Excess excess;
      int worstLoad; // of the resource without excess (cpu when none has)
      bool result;
   };
   const Case cases[] = {
      {"cpu excess, memory needs exactly what remains", kCpuExcess, 48852, true},  // 300 + 48852 = 49152
      {"cpu excess, memory needs one MB more", kCpuExcess, 48853, false},          // 49153
      {"memory excess, cpu needs exactly what remains", kMemExcess, 14400, true},  // 600 + 14400 = 15000
      {"memory excess, cpu needs one MHz more", kMemExcess, 14401, false},         // 15001
      {"no excess, cpu needs exactly what remains", kNoExcess, 15000, true},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20001, 65537).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 21; id <= 25; ++id) {
         b.Vm(id, 10, id == 25 ? 2 : 1, Cpu(), Mem(), 2, 16384).Demand(id, 1000, 2048);
      }
      QorTest::Cluster cluster = b.Build();
      cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
      QorTest::PowerCluster p(std::move(cluster));
      p.SetOption("DemandCapacityRatioTarget", "50");
      p.SetOption("DemandCapacityRatioToleranceHost", "25");
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 1, 20001, 65537);
      QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
      QorTest::SetHostCapacity(*algo, 3, 20000, 65536);
      for (QorId id = 21; id <= 25; ++id) {
         if (c.excess == kCpuExcess) {
            QorTest::SetVmDemand(*algo, id, id == 25 ? 3100 : 3000, 2048);
         } else if (c.excess == kMemExcess) {
            QorTest::SetVmDemand(*algo, id, 1000, 10000);
         } else {
            QorTest::SetVmDemand(*algo, id, 1000, 2048);
         }
      }
      algo->FindRebalVm(25)->_migrationTime = 10;
      algo->_avgZabrixTime = 20.0f;
      algo->_zabrixCpuCost = 100;
      algo->_zabrixMemCost = 100;
      const QorResource excess = c.excess == kCpuExcess ? QOR_RESOURCE_CPU : QOR_RESOURCE_MEM;
      const QorResource other = c.excess == kCpuExcess ? QOR_RESOURCE_MEM : QOR_RESOURCE_CPU;
      algo->_clusterWorstLoad[excess] = 0;
      algo->_clusterStableTime[excess] = 1000.0f;
      algo->_clusterWorstLoad[other] = c.worstLoad;
      algo->_clusterStableTime[other] = 0.0f;
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      clone->ApplyMoveVm(clone->FindRebalVm(25), clone->FindResourceProvider(2), clone->FindResourceProvider(1));
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.name;
   }
}

TEST(PowerCostBenefit, PowerOffHostsToWakeForALoneVmTooLargeForItsHost)
{
   // Target range 25%-75% (high 0.75). VM 21 runs alone on host 1 (20000
   // MHz) at 16000 MHz, 0.8 of its cpu, and host 2, the candidate (20000
   // MHz, raw cpu 40000 against host 1's 20000), could hold it: all 16000
   // MHz are excess. z = 2 * 100; the trial moves nothing that costs (every
   // host stays below its capacity). The average VMs per host A (at least
   // the candidate's) sets avgTime = A * 20; with n hosts to wake and a boot
   // time b the cpu loss is trunc(200 * avgTime * n) + trunc(16000 * (b +
   // avgTime)), paid off when 20000 * trunc(stable - e) > loss * 40.
   //   one VM: hosts 1 and 2 only, host 2 empty: A = 1 / 2 + 1 = 1, e = 0;
   //     host 2 is the one host to wake; loss 4000 + 320000 = 324000,
   //     324000 * 40 = 20000 * 648.
   //   candidate above the average: host 2 also runs VMs 22 and 23 (100
   //     MHz, 10 s migrations), which the trial moved onto host 3: A = 3 /
   //     3 + 1 = 2, and host 2 holds 2, so A = 2; e = 10; loss 8000 +
   //     640000 = 648000, 648000 * 40 = 20000 * 1296.
   //   one VM and host 3 in standby (raw cpu 50000, 21334 MHz) that boots
   //     in 100 s: host 3 (the largest) is woken first for trunc(21334 *
   //     0.75) = trunc(16000.5) = 16000, and an excess of 16000 needs host 2
   //     too (16000 is not above what is woken, but not below it either): 2
   //     hosts to wake, the boot taking 100 s; loss trunc(200 * 20 * 2) +
   //     trunc(16000 * (100 + 20)) = 8000 + 1920000 = 1928000, 1928000 * 40
   //     = 20000 * 3856. Without power automation host 3 is no host to wake:
   //     as with one VM.
   //   cpu and memory tied: hosts of 20000 MB, VM 21 at 16000 MB too (raw
   //     memory: host 1 20000, host 2 40000), so memory has the same excess
   //     16000 against the same 40000 powered on; host 3 in standby (30000
   //     MHz and MB, raw cpu 50000, raw memory 10000). On the tie the hosts
   //     are ordered by cpu: host 3 is woken first, for 22500 of each, and
   //     host 2 is not needed (by memory host 2 would be first, for 15000,
   //     and host 3 needed too). One host to wake: cpu as with one VM;
   //     memory (z = 0) loses trunc(16000 * 20) = 320000, below 20000 * 648
   //     / 40 too.
   //   memory in place of cpu: VM 21 at 1000 MHz and 52000 MB, 0.79 of
   //     host 1's 65536 MB (raw 65536; host 2's 131072), and host 3 in
   //     standby with 69334 MB (raw 200000), booting in 100 s: host 3 is
   //     woken first for trunc(69334 * 0.75) = trunc(52000.5) = 52000, which
   //     is not enough (not above the excess 52000), so host 2 too. Memory
   //     (z = 100) loses trunc(100 * 20 * 2) + trunc(52000 * (100 + 20)) =
   //     4000 + 6240000 = 6244000, 6244000 * 40 = 249760000 against 65536 *
   //     3811 = 249757696 and 65536 * 3812 = 249823232; cpu, without excess,
   //     loses nothing.
   enum Layout { kOneVm, kCandidateVms, kSlowStandbyHost, kSlowStandbyHostDisabled, kTiedResources, kSlowMemory };
   struct Case {
      const char* name;
      Layout layout;
      float stableTime;
      bool result;
   };
   const Case cases[] = {
      {"one VM, at the bound", kOneVm, 648.0f, false},
      {"one VM, a second more", kOneVm, 649.0f, true},
      {"candidate above the average, at the bound", kCandidateVms, 1306.0f, false},
      {"candidate above the average, a second more", kCandidateVms, 1307.0f, true},
      {"slower host in standby, at the bound", kSlowStandbyHost, 3856.0f, false},
      {"slower host in standby, a second more", kSlowStandbyHost, 3857.0f, true},
      {"slower host in standby without power automation", kSlowStandbyHostDisabled, 649.0f, true},
      {"cpu and memory tied, at the bound", kTiedResources, 648.0f, false},
      {"cpu and memory tied, a second more", kTiedResources, 649.0f, true},
      {"memory, slower host in standby, at the bound", kSlowMemory, 3811.0f, false},
      {"memory, slower host in standby, a second more", kSlowMemory, 3812.0f, true},
   };
   struct HostSpec {
      int cpu, mem, rawCpu, rawMem;
   };
   for (const Case& c : cases) {
      const bool candidateVms = c.layout == kCandidateVms;
      const bool tied = c.layout == kTiedResources;
      const int mem = tied ? 20000 : 65536;
      std::vector<HostSpec> hosts = {{20000, mem, 20000, mem}, {20000, mem, 40000, tied ? 40000 : mem}};
      if (candidateVms) {
         hosts.push_back({20000, mem, 20000, mem});
      } else if (tied) {
         hosts.push_back({30000, 30000, 50000, 10000});
      } else if (c.layout == kSlowMemory) {
         hosts[1].rawMem = 131072;
         hosts.push_back({20000, 69334, 20000, 200000});
      } else if (c.layout != kOneVm) {
         hosts.push_back({21334, mem, 50000, mem});
      }
      QorTest::ClusterBuilder b;
      for (size_t i = 0; i < hosts.size(); ++i) {
         b.Host(static_cast<QorId>(i + 1), hosts[i].cpu, hosts[i].mem);
      }
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem(), 16, 16384).Demand(21, 16000, 2048);
      if (candidateVms) {
         b.Vm(22, 10, 2, Cpu(), Mem()).Demand(22, 100, 1024);
         b.Vm(23, 10, 2, Cpu(), Mem()).Demand(23, 100, 1024);
      }
      QorTest::Cluster cluster = b.Build();
      if (hosts.size() == 3 && !candidateVms) {
         cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
         if (!tied) {
            cluster.Host(3)->_bootTime = 100;
         }
         if (c.layout == kSlowStandbyHostDisabled) {
            cluster.Host(3)->_autoLevel = QOR_DISABLED;
         }
      }
      QorTest::PowerCluster p(std::move(cluster));
      p.SetOption("DemandCapacityRatioTarget", "50");
      p.SetOption("DemandCapacityRatioToleranceHost", "25");
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (size_t i = 0; i < hosts.size(); ++i) {
         const QorId id = static_cast<QorId>(i + 1);
         QorTest::SetHostCapacity(*algo, id, hosts[i].cpu, hosts[i].mem);
         algo->FindResourceProvider(id)->_rawCap[QOR_RESOURCE_CPU] = hosts[i].rawCpu;
         algo->FindResourceProvider(id)->_rawCap[QOR_RESOURCE_MEM] = hosts[i].rawMem;
      }
      const bool slowMemory = c.layout == kSlowMemory;
      QorTest::SetVmDemand(*algo, 21, slowMemory ? 1000 : 16000, tied ? 16000 : slowMemory ? 52000 : 2048);
      if (candidateVms) {
         for (QorId id = 22; id <= 23; ++id) {
            QorTest::SetVmDemand(*algo, id, 100, 1024);
            algo->FindRebalVm(id)->_migrationTime = 10;
         }
      }
      algo->_avgZabrixTime = 20.0f;
      algo->_zabrixCpuCost = 100;
      algo->_zabrixMemCost = slowMemory ? 100 : 0;
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         algo->_clusterWorstLoad[r] = 0;
         algo->_clusterStableTime[r] = c.stableTime;
      }
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      if (candidateVms) {
         for (QorId id = 22; id <= 23; ++id) {
            clone->ApplyMoveVm(clone->FindRebalVm(id), clone->FindResourceProvider(2), clone->FindResourceProvider(3));
         }
      }
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.name;
   }
}

TEST(PowerCostBenefit, PowerOffWithoutPoweredOnVmsAveragesNoVms)
{
   // Hosts 1 and 2 (20000 MHz, 65536 MB), target range 25%-75% (high 0.75).
   // Host 1 holds two powered-off agent VMs whose swapped overhead (30000 MB
   // each) is all their memory demand: 60000 MB, an excess of trunc(60000 -
   // 65536 * 0.75) = 10848, so host 2, the candidate (empty), is the host
   // to wake. No VM is powered on, so the average VMs per host is 0 (none
   // on the candidate either) and so is avgTime: waking costs no migration
   // (trunc(100 * 0 * 1)) and the boot no time (10848 * (0 + 0)), nothing
   // to pay even without a stable time. (One VM per host would cost 20 s
   // each.) A worst load of 1 MB, far within what remains, keeps memory from
   // counting as a resource without history.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem(), 2, 32768);
   b.Vm(22, 10, 1, Cpu(), Mem(), 2, 32768);
   QorTest::Cluster cluster = b.Build();
   for (QorId id = 21; id <= 22; ++id) {
      cluster.Vm(id)->SetVmState(QOR_VM_POWERED_OFF);
      cluster.Vm(id)->_isAgentVm = true;
      cluster.Vm(id)->_fyxSwappedOverhead = 30000;
   }
   QorTest::PowerCluster p(std::move(cluster));
   p.SetOption("DemandCapacityRatioTarget", "50");
   p.SetOption("DemandCapacityRatioToleranceHost", "25");
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   ASSERT_EQ(algo->_numRealVms, 0);
   QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
   QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
   for (QorId id = 21; id <= 22; ++id) {
      QorRebalVm* vm = algo->FindRebalVm(id);
      vm->_consumedOverheadMB = 0;
      vm->_entitlements.GetEntitlement(QorEntitled::MEM_MAX)._entitled = 65536;
      ASSERT_EQ(vm->GetJovResourceDemand(DEMAND_HISTORY_CB, QOR_RESOURCE_MEM), 30000);
   }
   algo->_avgZabrixTime = 20.0f;
   algo->_zabrixCpuCost = 100;
   algo->_zabrixMemCost = 100;
   for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
      algo->_clusterWorstLoad[r] = 1;
      algo->_clusterStableTime[r] = 0.0f;
   }
   Ref<QorRebalanceAlgorithm> clone = algo->Clone();
   clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
   EXPECT_TRUE(algo->GetPowerOffCostBenefit(2, *clone));
}

TEST(PowerCostBenefit, PowerOffDemandExactlyAtTheBoundsCostsNothing)
{
   // Hosts 1 and 2 (20000 MHz, 65536 MB), target range 25%-75% (high 0.75).
   // The trial moved VM 22 (1000 MHz, 1000 MB, a 10 s migration) from host
   // 2 onto host 1, beside VMs 21 and 23 (VM 23 at 1000 MHz and 1000 MB),
   // and put host 2 into standby. No resource
   // has a stable time, so any loss at all outweighs the capacity saved
   // (trunc(0 - 10) < 0); without a loss power-off pays off.
   //   history demand at high: none of it is excess; one more MHz or MB is
   //     excess 1, host 2 must wake, and the boot alone costs 1 * 40 (A = 3
   //     / 2 + 1 = 2 VMs per host, avgTime 2 * 20);
   //   active demand at host 1's capacity (cpu counts trunc(2000 * 0.3) =
   //     600 for the one VM moved onto it, not for the two that were there):
   //     nothing to pay; one more is 1 over, times the evacuation time 10.
   struct Case {
      const char* name;
      int cpu21, mem21; // VM 21's demand, active and history
      int cbCpu21, cbMem21; // its history demand when lower
      bool result;
      float stableTime = 0.0f;
   };
   const Case cases[] = {
      {"cpu history at high", 13000, 1000, 13000, 1000, true},        // 13000 + 2 * 1000 = 20000 * 0.75
      {"cpu history above high", 13001, 1000, 13001, 1000, false},    // 15001
      // An excess of 1 still wakes host 2: trunc(200 * 40 * 1) + 1 * 40 =
      // 8040, and 8040 * 40 is above 20000 * trunc(11 - 10) (the boot alone,
      // 40 * 40, would not be).
      {"cpu history above high, 11 s stable", 13001, 1000, 13001, 1000, false, 11.0f},
      {"memory history at high", 1000, 47152, 1000, 47152, true},     // 47152 + 2 * 1000 = 65536 * 0.75
      {"memory history above high", 1000, 47153, 1000, 47153, false}, // 49153
      {"active cpu at capacity", 17400, 1000, 1000, 1000, true},      // 17400 + 2 * 1000 + 600 = 20000
      {"active cpu above capacity", 17401, 1000, 1000, 1000, false},  // 20001
      {"active memory at capacity", 1000, 63536, 1000, 1000, true},   // 63536 + 2 * 1000 = 65536
      {"active memory above capacity", 1000, 63537, 1000, 1000, false},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem(), 16, 65536).Demand(21, 1000, 1000);
      b.Vm(22, 10, 2, Cpu(), Mem(), 16, 65536).Demand(22, 1000, 1000);
      b.Vm(23, 10, 1, Cpu(), Mem(), 16, 65536).Demand(23, 1000, 1000);
      QorTest::PowerCluster p(b.Build());
      p.SetOption("DemandCapacityRatioTarget", "50");
      p.SetOption("DemandCapacityRatioToleranceHost", "25");
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
      QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
      QorTest::SetVmDemand(*algo, 21, c.cpu21, c.mem21);
      QorTest::SetVmDemand(*algo, 22, 1000, 1000);
      QorTest::SetVmDemand(*algo, 23, 1000, 1000);
      QorRebalVm* vm21 = algo->FindRebalVm(21);
      vm21->_histActiveMhz[DEMAND_HISTORY_CB] = c.cbCpu21;
      vm21->_histDemandMB[DEMAND_HISTORY_CB] = c.cbMem21;
      algo->FindRebalVm(22)->_migrationTime = 10;
      algo->_avgZabrixTime = 20.0f;
      algo->_zabrixCpuCost = 100;
      algo->_zabrixMemCost = 0;
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         algo->_clusterWorstLoad[r] = 0;
         algo->_clusterStableTime[r] = c.stableTime;
      }
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      clone->ApplyMoveVm(clone->FindRebalVm(22), clone->FindResourceProvider(2), clone->FindResourceProvider(1));
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      ASSERT_GT(algo->_histDemandOn[QOR_RESOURCE_CPU], 0);
      ASSERT_GT(algo->_histDemandOn[QOR_RESOURCE_MEM], 0);
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.name;
   }
}

TEST(PowerCostBenefit, PowerOffPaysForMemoryMovedOntoAFullHost)
{
   // Hosts 1 and 2 (20000 MHz, 65536 MB); VM 21 on host 1 and VM 22 on host
   // 2 (a 10 s migration) are active on 40000 and 30000 MB, with a low
   // history (2000 MB together, no excess). The trial moved VM 22 onto host
   // 1: 70000 MB active on 65536 costs (70000 - 65536) * 10 = 44640. Memory
   // pays off when 65536 * trunc(stable - 10) > 44640 * 40 = 1785600, i.e.
   // from a stable time of 38 s (65536 * 28 = 1835008; 27 gives 1769472).
   // Cpu (1000 MHz each) costs nothing.
   struct Case {
      float stableTime;
      bool result;
   };
   const Case cases[] = {{37.0f, false}, {38.0f, true}};
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem(), 2, 65536).Demand(21, 1000, 40000);
      b.Vm(22, 10, 2, Cpu(), Mem(), 2, 65536).Demand(22, 1000, 30000);
      QorTest::PowerCluster p(b.Build());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
      QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
      QorTest::SetVmDemand(*algo, 21, 1000, 40000);
      QorTest::SetVmDemand(*algo, 22, 1000, 30000);
      algo->FindRebalVm(21)->_histDemandMB[DEMAND_HISTORY_CB] = 1000;
      algo->FindRebalVm(22)->_histDemandMB[DEMAND_HISTORY_CB] = 1000;
      algo->FindRebalVm(22)->_migrationTime = 10;
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         algo->_clusterWorstLoad[r] = 0;
         algo->_clusterStableTime[r] = c.stableTime;
      }
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      clone->ApplyMoveVm(clone->FindRebalVm(22), clone->FindResourceProvider(2), clone->FindResourceProvider(1));
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      ASSERT_GT(algo->_histDemandOn[QOR_RESOURCE_MEM], 0);
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.stableTime;
   }
}

TEST(PowerCostBenefit, PowerOffWithProductsBeyondThe64BitRange)
{
   // As in ResourceCostAgainstStableTime: host 3 (20000 MHz) gives up one VM
   // of 1000 MHz with a 10 s migration (e = 10), cpu only; a destination cost
   // of 1000, one VM per host (avgTime 1 * 20 s) and no host to wake unless
   // the case says so. Values from 9.2e18 on (and to -9.2e18) saturate.
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorTest::SetVmDemand(*algo, 23, 1000, 2048);
   algo->FindRebalVm(23)->_migrationTime = 10;
   algo->_avgZabrixTime = 20.0f;
   algo->_zabrixCpuCost = 600;
   algo->_clusterWorstLoad[QOR_RESOURCE_CPU] = 3000;
   QorHost* host3 = dynamic_cast<QorRebalHost*>(algo->FindResourceProvider(3))->_snapshotHost;
   const int activeCap[QOR_RESOURCE_NUM] = {60000, 196608, 0, 0, 0};
   struct Case {
      const char* name;
      float stableTime;
      const char* ratio;
      int bootTime; // of host 3, and the longest of the hosts to wake
      int numStand;
      int64_t excess;
      bool result;
   };
   const Case cases[] = {
      // Stable time 1e19 s: trunc(1e19 - 10) saturates at 2^63 - 1, and so
      // does 20000 times it (both factors positive): above the loss 1000 *
      // 40. A saturation that took the wrong sign would give -2^63.
      {"stable time beyond the 64-bit range", 1e19f, "40", 0, 0, 0, true},
      // -1e19 s saturates at -2^63, and 20000 times it stays there: below
      // 40000.
      {"stable time below the 64-bit range", -1e19f, "40", 0, 0, 0, false},
      // Waking one host for 2e9 MHz that boots in 2e9 s: bootLoss
      // trunc(2e9 * (2e9 + 1 * 20)) = 4.00000004e18, total about 4e18, and 40
      // times that saturates at 2^63 - 1, above 20000 * trunc(100 - 10) =
      // 1.8e6.
      {"loss beyond the 64-bit range", 100.0f, "40", 2000000000, 1, 2000000000, false},
      // bootLoss 4.6e17 * (0 + 20) = 9.2e18 exactly saturates at 2^63 - 1, and
      // so does the total with the destination's 1000: with a ratio of 1 the
      // saturated saving 20000 * (2^63 - 1) is not above it. (Unsaturated, 9.2e18
      // + 1000 would be below it.)
      {"loss of exactly 9.2e18", 1e19f, "1", 0, 0, 460000000000000000, false},
      // A boot time of -30 s: bootLoss 9.2e17 * (-30 + 20) = -9.2e18 exactly
      // saturates at -2^63, total -2^63 + 1000. The stable time -460499984580608
      // s (the float nearest -4.605e14) saves 20000 * trunc(-460499984580608 -
      // 10) = -9.20999969161236e18, above that total. (Unsaturated, the
      // total -9.2e18 + 1000 would be above the saving.)
      {"loss of exactly -9.2e18", -4.605e14f, "1", -30, 0, 920000000000000000, true},
   };
   for (const Case& c : cases) {
      p.SetOption("PowerPerformanceRatio", c.ratio);
      host3->_bootTime = c.bootTime;
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = c.stableTime;
      EXPECT_EQ(algo->GetRscPowerOffCostBenefit(3, QOR_RESOURCE_CPU, 0, c.numStand, 1, 3000, activeCap, c.bootTime,
                                                c.excess, 1000, 0.81f),
                c.result)
         << c.name;
   }
}

TEST(PowerCostBenefit, PowerOffEvacuationTakesTheLongerHalfOfTheMigrationTimes)
{
   // Host 3 (20000 MHz) gives up VMs of 100 MHz each with the migration
   // times of the case (-1: unknown, the cluster's average of 20 s). Its
   // evacuation time e is the sum of the longer half of the times (sorted,
   // from index count / 2 on). With a destination cost of 50000 and nothing
   // else to lose, power-off pays off when 20000 * trunc(stable - e) >
   // 50000 * 40, i.e. stable - e > 100.
   struct Case {
      std::vector<int> times;
      float stableTime;
      bool result;
   };
   const Case cases[] = {
      {{30, 10}, 131.0f, true},          // e = 30 (not 40): 101
      {{30, 10}, 130.0f, false},         // 100
      {{20, 30, 10}, 151.0f, true},      // e = 20 + 30 = 50
      {{5, 30, 10, 20}, 151.0f, true},   // e = 20 + 30 = 50 (not 60)
      {{0}, 101.0f, true},               // a known 0 s is 0, not the average
      {{-1}, 121.0f, true},              // e = 20, the average
      {{-1}, 120.0f, false},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
      for (size_t i = 0; i < c.times.size(); ++i) {
         b.Vm(30 + i, 10, 3, Cpu(), Mem()).Demand(30 + i, 100, 1024);
      }
      QorTest::PowerCluster p(b.Build());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (size_t i = 0; i < c.times.size(); ++i) {
         algo->FindRebalVm(30 + i)->_migrationTime = c.times[i];
      }
      algo->_avgZabrixTime = 20.0f;
      algo->_clusterWorstLoad[QOR_RESOURCE_CPU] = 0;
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = c.stableTime;
      const int activeCap[QOR_RESOURCE_NUM] = {60000, 196608, 0, 0, 0};
      EXPECT_EQ(algo->GetRscPowerOffCostBenefit(3, QOR_RESOURCE_CPU, 0, 0, 1, 3000, activeCap, 0, 0, 50000, 0.81f),
                c.result)
         << c.times.size() << " " << c.stableTime;
   }
}

TEST(PowerCostBenefit, PowerOffExcessOfALoneVmTooLargeForItsHost)
{
   // Hosts 1, 2 and 3 (20000 MHz, 65536 MB), target range 25%-75%: host 1
   // runs VM 21 alone at 16000 MHz, 0.8 of its cpu, above 0.75. The trial
   // moved VM 22 (1000 MHz, a 10 s migration) from host 2 onto host 3 and
   // put host 2 into standby, so host 2's raw capacity is the largest that
   // could come back. A lone VM is all excess (16000) when that raw cpu is
   // larger than host 1's by at least RawCapDiffPercent; else it is no
   // excess at all (a host with several VMs would count 16000 - 15000).
   // With excess host 2 is the one host to wake: A = 3 VMs / 3 hosts + 1 =
   // 2, avgTime 2 * 20 = 40, z = 2 * 100; migLoss trunc(200 * 40 * 1) =
   // 8000, bootLoss trunc(16000 * (0 + 40)) = 640000, and 20000 * trunc(100
   // - 10) = 1.8e6 is not above 648000 * 40: false. Without excess nothing
   // is lost: true.
   struct Case {
      const char* name;
      int raw1;
      int raw2;
      int raw3; // host 3 stays up with VMs: it could not come back
      const char* percent;
      bool result;
      int vmMhz = 16000;        // VM 21's
      float stableTime = 100.0f;
      int vmMB = 2048;          // VM 21's
      bool rawMemZero = false;  // raw memory 0 on every host
   };
   const Case cases[] = {
      {"host 2 twice as large", 20000, 40000, 20000, "5", false},
      // 1000 / 21000 = 4.8% < 5%.
      {"host 2 larger by less than the percentage", 20000, 21000, 20000, "5", true},
      // No excess at all: nothing is lost even without a stable time.
      {"host 2 larger by less than the percentage, no stable time", 20000, 21000, 20000, "5", true, 16000, 0.0f},
      // 1500 / 21500 = 7.0%: at least 5% (not 10%).
      {"host 2 larger by 7%", 20000, 21500, 20000, "5", false},
      // 10000 / 20000 = 0.5 = 50 * 0.01 exactly: at least the percentage.
      {"larger by exactly the percentage", 10000, 20000, 20000, "50", false},
      // Raw capacities equal: not larger, even with a percentage of 0.
      {"equal raw capacities", 20000, 20000, 20000, "0", true},
      {"host 1 larger", 21000, 20000, 20000, "0", true},
      // A raw capacity of 1 MHz is larger than one of 0, by 100%.
      {"raw capacity 1 against 0", 0, 1, 20000, "5", false},
      // No host that could come back has any raw capacity: no larger one,
      // even for a host of raw capacity 0.
      {"raw capacities 0", 0, 0, 20000, "5", true},
      // The same for memory: VM 21 at 50000 MB, above 65536 * 0.75 = 49152.
      {"raw capacities 0, memory too", 0, 0, 20000, "5", true, 16000, 100.0f, 50000, true},
      // Only host 3 is larger, and it runs VMs: it is no host to wake.
      {"a larger host that stays up", 20000, 20000, 40000, "5", true},
      // 15000 MHz is 0.75 exactly, not above: no excess (else 15000 of it).
      {"VM at high", 20000, 40000, 20000, "5", true, 15000},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      p.SetOption("DemandCapacityRatioTarget", "50");
      p.SetOption("DemandCapacityRatioToleranceHost", "25");
      p.SetOption("RawCapDiffPercent", c.percent);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetVmDemand(*algo, 21, c.vmMhz, c.vmMB);
      QorTest::SetVmDemand(*algo, 22, 1000, 2048);
      QorTest::SetVmDemand(*algo, 23, 1000, 2048);
      algo->FindRebalVm(22)->_migrationTime = 10;
      algo->_avgZabrixTime = 20.0f;
      algo->_zabrixCpuCost = 100;
      algo->_zabrixMemCost = 0;
      for (int r = 0; r < QOR_RESOURCE_NUM; ++r) {
         algo->_clusterWorstLoad[r] = 0;
         algo->_clusterStableTime[r] = c.stableTime;
      }
      algo->FindResourceProvider(1)->_rawCap[QOR_RESOURCE_CPU] = c.raw1;
      algo->FindResourceProvider(2)->_rawCap[QOR_RESOURCE_CPU] = c.raw2;
      algo->FindResourceProvider(3)->_rawCap[QOR_RESOURCE_CPU] = c.raw3;
      if (c.rawMemZero) {
         for (QorId id = 1; id <= 3; ++id) {
            algo->FindResourceProvider(id)->_rawCap[QOR_RESOURCE_MEM] = 0;
         }
      }
      Ref<QorRebalanceAlgorithm> clone = algo->Clone();
      clone->ApplyMoveVm(clone->FindRebalVm(22), clone->FindResourceProvider(2), clone->FindResourceProvider(3));
      clone->ChangeHostState(2, QOR_HOST_ENTER_STANDBY);
      EXPECT_EQ(algo->GetPowerOffCostBenefit(2, *clone), c.result) << c.name;
   }
}

// ---------------------------------------------------------------- recommendations

TEST(PowerRecs, AutomaticByPowerAutomationLevel)
{
   struct Case {
      QorAutomationLevel level;
      bool on;
      bool isAuto;
      QorReasonCode reason;
   };
   const Case cases[] = {
      {QOR_FULLY_AUTOMATIC, false, true, powerSaving},
      {QOR_PARTIALLY_AUTOMATIC, false, false, powerSaving},
      {QOR_PARTIALLY_AUTOMATIC, true, true, increaseCapacity},
      {QOR_MANUAL, true, false, increaseCapacity},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster p(ThreeHostsOneVmEach());
      p.cluster.Host(2)->_autoLevel = c.level;
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      Ref<QorRecommendation> rec = algo->AddPowerRec(2, c.on, 3);
      ASSERT_EQ(algo->_recList.size(), 1u);
      EXPECT_EQ(algo->_recList.back(), rec);
      EXPECT_EQ(rec->_rating, 3);
      EXPECT_EQ(rec->_reason, c.reason);
      ASSERT_EQ(rec->_action.size(), 1u);
      const QorActionPower* power = PowerAction(rec->_action.front());
      ASSERT_NE(power, nullptr);
      EXPECT_EQ(power->_hostId, 2u);
      EXPECT_EQ(power->_on, c.on);
      EXPECT_EQ(power->_isAuto, c.isAuto) << c.level << " " << c.on;
   }
}

TEST(PowerRecs, PowerOffWaitsForMovesOffTheHostAndPackingCarriesThem)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   // Two evacuation moves off host 3 and an unrelated move that waits for
   // the first one.
   Ref<QorRecommendation> a = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
   a->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 3, 1, true));
   Ref<QorRecommendation> b = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
   b->AddAction(Brakvel::MakeRef<QorActionZabrix>(24, 3, 2, true));
   Ref<QorRecommendation> other = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   other->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 2, true));
   other->AddPrerequisite(a.GetPtr());
   algo->_recList = {a, b, other};

   Ref<QorRecommendation> off = algo->ChangeHostStatePowerRec(3, QOR_HOST_ENTER_STANDBY, false, 4);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_ENTER_STANDBY);
   EXPECT_EQ(off->GetPrerequisites().size(), 2u);

   algo->PackPowerOffProposals();
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(algo->_recList.front(), other);
   EXPECT_EQ(algo->_recList.back(), off);
   EXPECT_TRUE(other->GetPrerequisites().count(off) == 1u);
   EXPECT_EQ(off->_rating, 4);
   EXPECT_EQ(off->_reason, powerSaving);
   ASSERT_EQ(off->_action.size(), 3u);
   auto it = off->_action.begin();
   const QorActionZabrix* first = Migration(*it++);
   const QorActionZabrix* second = Migration(*it++);
   const QorActionPower* power = PowerAction(*it);
   ASSERT_NE(first, nullptr);
   ASSERT_NE(second, nullptr);
   ASSERT_NE(power, nullptr);
   // Each packed recommendation goes ahead of the ones packed before it.
   EXPECT_EQ(first->GetVmId(), 24u);
   EXPECT_EQ(second->GetVmId(), 23u);
   EXPECT_FALSE(power->_on);
   // The power-off waits for both moves.
   EXPECT_EQ(power->GetPrerequisites().size(), 2u);
}

TEST(PowerRecs, PowerOffTakesOverThePrerequisitesOfAPackedMove)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   // VM 21 leaves host 1 first (a balancing move); the evacuation of VM 23
   // onto host 1 waits for it, and the power-off of host 3 for the
   // evacuation.
   Ref<QorRecommendation> first = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   first->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 2, true));
   Ref<QorRecommendation> evacuation = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
   evacuation->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 3, 1, true));
   evacuation->AddPrerequisite(first.GetPtr());
   algo->_recList = {first, evacuation};
   Ref<QorRecommendation> off = algo->AddPowerRec(3, false, 4);
   ASSERT_EQ(off->GetPrerequisites().size(), 1u);

   // Packed into the power-off, the evacuation hands its own wait on to it:
   // the power-off now waits for the balancing move, and for nothing else
   // (not for itself).
   algo->PackPowerOffProposals();
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(algo->_recList.front(), first);
   EXPECT_EQ(algo->_recList.back(), off);
   EXPECT_EQ(off->GetPrerequisites().size(), 1u);
   EXPECT_EQ(off->GetPrerequisites().count(first), 1u);
   EXPECT_EQ(off->_action.size(), 2u);
}

TEST(PowerRecs, PackingLeavesPowerOnsAndOtherReasonsAlone)
{
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRecommendation> move = Brakvel::MakeRef<QorRecommendation>(3, fairnessCpuAvg);
   move->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 3, 1, true));
   // A power-on that waits for an evacuation keeps it apart: only
   // power-offs take their evacuations in.
   Ref<QorRecommendation> evacuation = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
   evacuation->AddAction(Brakvel::MakeRef<QorActionZabrix>(21, 1, 2, true));
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   algo->_recList = {evacuation, move};
   algo->AddPowerRec(3, false, 3);
   Ref<QorRecommendation> on = algo->AddPowerRec(2, true, 5);
   on->AddPrerequisite(evacuation.GetPtr());
   algo->PackPowerOffProposals();
   ASSERT_EQ(algo->_recList.size(), 4u);
   for (const auto& rec : algo->_recList) {
      EXPECT_EQ(rec->_action.size(), 1u);
   }
   EXPECT_EQ(on->GetPrerequisites().count(evacuation), 1u);
}

TEST(PowerRecs, PackingSkipsAPowerOffAlreadyPackedIntoAnother)
{
   // The power-off of host 2 waits for that of host 3 (a power-saving
   // recommendation too), which waits for the evacuation of VM 23. Host 2's
   // power-off comes first: it takes host 3's in, with its wait for the
   // evacuation. Host 3's power-off is then gone from the list and packs
   // nothing itself: the evacuation stays a recommendation of its own.
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   Ref<QorRecommendation> evacuation = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
   evacuation->AddAction(Brakvel::MakeRef<QorActionZabrix>(23, 3, 1, true));
   Ref<QorRecommendation> off3 = Brakvel::MakeRef<QorRecommendation>(4, powerSaving);
   off3->AddAction(Brakvel::MakeRef<QorActionPower>(3, false, true));
   off3->AddPrerequisite(evacuation.GetPtr());
   Ref<QorRecommendation> off2 = Brakvel::MakeRef<QorRecommendation>(4, powerSaving);
   off2->AddAction(Brakvel::MakeRef<QorActionPower>(2, false, true));
   off2->AddPrerequisite(off3.GetPtr());
   algo->_recList = {evacuation, off2, off3};
   algo->PackPowerOffProposals();
   ASSERT_EQ(algo->_recList.size(), 2u);
   EXPECT_EQ(algo->_recList.front(), evacuation);
   EXPECT_EQ(algo->_recList.back(), off2);
   EXPECT_EQ(evacuation->_action.size(), 1u);
   ASSERT_EQ(off2->_action.size(), 2u);
   const QorActionPower* first = PowerAction(off2->_action.front());
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->_hostId, 3u);
   EXPECT_EQ(off2->GetPrerequisites().count(evacuation), 1u);
}

TEST(PowerRecs, PackingKeepsTheOrderOfAChainOfEvacuations)
{
   // Three evacuations off host 3, each waiting for the one before (VM 23,
   // then 24, then 25), all prerequisites of the power-off. Packing takes
   // first the one no other waits for and puts each ahead of those taken
   // before, so the moves keep the order of the chain whatever the order
   // the prerequisites are held in.
   QorTest::PowerCluster p(ThreeHostsOneVmEach());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   std::vector<Ref<QorRecommendation>> chain;
   for (QorId vm = 23; vm <= 25; ++vm) {
      Ref<QorRecommendation> move = Brakvel::MakeRef<QorRecommendation>(5, powerSaving);
      move->AddAction(Brakvel::MakeRef<QorActionZabrix>(vm, 3, 1, true));
      if (!chain.empty()) {
         move->AddPrerequisite(chain.back().GetPtr());
      }
      chain.push_back(move);
   }
   algo->_recList = {chain[0], chain[1], chain[2]};
   Ref<QorRecommendation> off = algo->AddPowerRec(3, false, 4);
   ASSERT_EQ(off->GetPrerequisites().size(), 3u);
   algo->PackPowerOffProposals();
   ASSERT_EQ(algo->_recList.size(), 1u);
   ASSERT_EQ(off->_action.size(), 4u);
   std::vector<QorId> order;
   for (const auto& action : off->_action) {
      if (const QorActionZabrix* move = Migration(action)) {
         order.push_back(move->GetVmId());
      }
   }
   EXPECT_EQ(order, (std::vector<QorId>{23, 24, 25}));
}

// ---------------------------------------------------------------- trials

TEST(PowerOffTrial, HostWithoutVmsNeedsNoEvacuation)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   b.Vm(21, 10, 1, Cpu(), Mem()).Demand(21, 1000, 2048);
   QorTest::PowerCluster p(b.Build());
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   bool lbNeeded = true;
   Ref<QorRebalanceAlgorithm> clone;
   ASSERT_TRUE(algo->TryHostOff(2, lbNeeded, clone));
   EXPECT_FALSE(lbNeeded);
   ASSERT_TRUE(clone);
   EXPECT_EQ(clone->FindResourceProvider(2)->_state, QOR_HOST_ENTER_STANDBY);
   EXPECT_TRUE(clone->_recList.empty());
   // The trial leaves its maker as it was.
   EXPECT_EQ(algo->FindResourceProvider(2)->_state, QOR_HOST_OK);
   EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 40000);
   EXPECT_EQ(clone->_activeCap[QOR_RESOURCE_CPU], 20000);
}

TEST(PowerOffTrial, PowerOffTrialMustNotWorsenEitherHighSide)
{
   // Hosts 1 and 2 (20000 MHz, 65536 MB) run VMs 21 (8000 MHz) and 22 (6000
   // MHz), 2048 MB each. The trial puts host 2 into standby and VM 22 onto
   // host 1: 14000 MHz, 0.7 of its cpu, above the target 0.63, so the
   // trial's weighted high-side cpu score is 20000 * 0.07 = 1400 on the
   // power-on and the power-off history alike; its memory (4096 MB, 0.0625)
   // is on the low side. Against the scores before, the trial is kept only
   // when its low side is better (lower) and neither high side is worse
   // (higher).
   const float big = 1.0e9f;
   struct Case {
      const char* name;
      float prevLow, prevHigh, prevOffHigh;
      bool ok;
   };
   const Case cases[] = {
      {"every side better", big, big, big, true},
      {"low side not better", 0.0f, big, big, false},
      {"high side worse", big, 0.0f, big, false},
      {"high side of the power-off history worse", big, big, 0.0f, false},
   };
   for (const Case& c : cases) {
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      b.Vm(21, 10, 1, Cpu(), Mem(), 8, 8192).Demand(21, 8000, 2048);
      b.Vm(22, 10, 2, Cpu(), Mem(), 8, 8192).Demand(22, 6000, 2048);
      QorTest::PowerCluster p(b.Build());
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      QorTest::SetHostCapacity(*algo, 1, 20000, 65536);
      QorTest::SetHostCapacity(*algo, 2, 20000, 65536);
      QorTest::SetVmDemand(*algo, 21, 8000, 2048);
      QorTest::SetVmDemand(*algo, 22, 6000, 2048);
      const float prevLow[QOR_RESOURCE_NUM] = {c.prevLow, c.prevLow, 0, 0, 0};
      const float prevHigh[QOR_RESOURCE_NUM] = {c.prevHigh, c.prevHigh, 0, 0, 0};
      const float prevOffHigh[QOR_RESOURCE_NUM] = {c.prevOffHigh, c.prevOffHigh, 0, 0, 0};
      Ref<QorRebalanceAlgorithm> clone;
      float low[QOR_RESOURCE_NUM];
      float high[QOR_RESOURCE_NUM];
      float offHigh[QOR_RESOURCE_NUM];
      bool on = false;
      bool off = false;
      EXPECT_EQ(algo->GetHostOffOk(2, false, prevLow, prevHigh, prevOffHigh, clone, low, high, offHigh, on, off), c.ok)
         << c.name;
      ASSERT_TRUE(clone) << c.name;
      EXPECT_EQ(clone->FindRebalVm(22)->GetHostId(), 1u) << c.name;
      EXPECT_NEAR(high[QOR_RESOURCE_CPU], 1400.0f, 0.5f) << c.name;
   }
}

// ---------------------------------------------------------------- whole runs

class PowerOffRunTest : public ::testing::Test {
protected:
   // Three lightly used hosts; VM 23 on host 3 is the smallest to evacuate
   // and may only go to host 2; a minimum powered-on capacity that lets one
   // host go.
   PowerOffRunTest() : p(ThreeHostsOneVmEach())
   {
      p.cluster.Vm(23)->_compatSet = QorHostSet();
      p.cluster.Vm(23)->_compatSet.AddHostId(2);
      p.cluster.Vm(23)->_compatSet.AddHostId(3);
      p.module->SetMinPoweredOnCapacity(40000, 100000, false);
   }
   Ref<QorRebalanceAlgorithm> Algo()
   {
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= 23; ++id) {
         QorTest::SetVmDemand(*algo, id, 1000, 2048);
         algo->FindRebalVm(id)->_curMB = id == 23 ? 1024 : 4096;
      }
      return algo;
   }
   bool Run(QorRebalanceAlgorithm& algo)
   {
      QorTest::DemandStatus status = QorTest::FullDemandStatus(algo);
      EXPECT_FALSE(status.on);
      EXPECT_TRUE(status.off);
      const bool proposed = algo.GetPowerOffProposals(status.high, status.low, 600);
      if (proposed) {
         algo.PackPowerOffProposals();
      }
      return proposed;
   }

   QorTest::PowerCluster p;
};

TEST_F(PowerOffRunTest, LightlyUsedHostIsEvacuatedAndPoweredOff)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   Ref<QorRebalanceAlgorithm> algo = Algo();
   ASSERT_TRUE(Run(*algo));
   ASSERT_EQ(algo->_recList.size(), 1u);
   const Ref<QorRecommendation>& rec = algo->_recList.front();
   EXPECT_EQ(rec->_reason, powerSaving);
   EXPECT_EQ(rec->_rating, 4);
   ASSERT_EQ(rec->_action.size(), 2u);
   const QorActionZabrix* move = Migration(rec->_action.front());
   ASSERT_NE(move, nullptr);
   EXPECT_EQ(move->GetVmId(), 23u);
   EXPECT_EQ(move->GetSrcId(), 3u);
   EXPECT_EQ(move->GetDstId(), 2u);
   const QorActionPower* power = PowerAction(rec->_action.back());
   ASSERT_NE(power, nullptr);
   EXPECT_EQ(power->_hostId, 3u);
   EXPECT_FALSE(power->_on);
   EXPECT_TRUE(power->_isAuto);
   EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_ENTER_STANDBY);
   EXPECT_EQ(algo->FindRebalVm(23)->GetHostId(), 2u);
   EXPECT_TRUE(log.Contains("Power prop: stars 4, host-rec, powerOffHost host-3"));
   EXPECT_TRUE(algo->_faults.IsEmpty());
}

TEST(PowerOffRun, SeveralHostsEachWithItsOwnEvacuation)
{
   // Four lightly used hosts; the minimum lets two of them go. The second
   // choice is made on the clone adopted after the first.
   // After the first power-off the three hosts left are at cpu 0.10, 0.05,
   // 0.05 and memory 0.0625, 0.03125, 0.03125, all below the low bound 0.45:
   // average distances sqrt((0.53^2 + 2 * 0.58^2) / 3) = 0.5638 (cpu) and
   // sqrt((0.5675^2 + 2 * 0.59875^2) / 3) = 0.5885 (memory), a = 0.576 above
   // 3 * 0.1575, 4 stars again. A power action rate of 4 is then still met
   // and the second host goes as with the default rate 3.
   for (const int rate : {3, 4}) {
      SCOPED_TRACE(rate);
      QorTest::ClusterBuilder b;
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      for (QorId id = 1; id <= 4; ++id) {
         b.Host(id, 20000, 65536);
      }
      for (QorId id = 1; id <= 4; ++id) {
         b.Vm(20 + id, 10, id, Cpu(), Mem(), 2, 8192).Demand(20 + id, 1000, 2048);
      }
      QorTest::PowerCluster p(b.Build());
      p.cluster.config->_hostPowerActionRate = rate;
      p.module->SetMinPoweredOnCapacity(40000, 100000, false);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      for (QorId id = 21; id <= 24; ++id) {
         QorTest::SetVmDemand(*algo, id, 1000, 2048);
         algo->FindRebalVm(id)->_curMB = 1000 * static_cast<int>(id - 20);
      }
      QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
      ASSERT_TRUE(algo->GetPowerOffProposals(status.high, status.low, 600));
      algo->PackPowerOffProposals();

      std::set<QorId> poweredOff;
      for (const auto& rec : algo->_recList) {
         EXPECT_EQ(rec->_reason, powerSaving);
         EXPECT_EQ(rec->_rating, 4);
         ASSERT_FALSE(rec->_action.empty());
         const QorActionPower* power = PowerAction(rec->_action.back());
         ASSERT_NE(power, nullptr);
         EXPECT_FALSE(power->_on);
         poweredOff.insert(power->_hostId);
         for (const auto& action : rec->_action) {
            if (const QorActionZabrix* move = Migration(action)) {
               EXPECT_EQ(move->GetSrcId(), power->_hostId);
            }
         }
      }
      // Host 1 has the smallest evacuation overhead and goes first; its VM
      // makes its destination the larger one for the second choice.
      EXPECT_EQ(algo->_recList.size(), 2u);
      EXPECT_EQ(poweredOff.size(), 2u);
      EXPECT_EQ(poweredOff.count(1), 1u);
      for (const QorId hostId : poweredOff) {
         EXPECT_EQ(algo->FindResourceProvider(hostId)->_state, QOR_HOST_ENTER_STANDBY);
         EXPECT_TRUE(algo->FindResourceProvider(hostId)->_vms.empty());
      }
      EXPECT_EQ(algo->_activeCap[QOR_RESOURCE_CPU], 40000);
   }
}

TEST(PowerOffRun, PowerOffOfOneOfTwoEmptyHosts)
{
   // Two empty hosts of 20000 MHz and 65536 MB up, a third in standby (woken
   // by wake-on-LAN), no minimum: 4 stars to power off. One of the two goes;
   // the other is still up to send the wake-on-LAN packets.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   QorTest::Cluster cluster = b.Build();
   cluster.Host(3)->_hostState = QOR_HOST_STANDBY;
   QorTest::PowerCluster p(std::move(cluster));
   p.module->SetMinPoweredOnCapacity(0, 0, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
   ASSERT_EQ(algo->GetPowerStarRating(false), 4);
   EXPECT_TRUE(algo->GetPowerOffProposals(status.high, status.low, 600));
   ASSERT_EQ(algo->_recList.size(), 1u);
   EXPECT_EQ(algo->_recList.front()->_rating, 4);
}

TEST(PowerOffRun, PowerOffKeepsTheLastHostThatSendsWakeOnLan)
{
   // One empty host up, one in standby that wake-on-LAN wakes, and no
   // minimum powered-on capacity at all (both options 0): 4 stars to power
   // off, but the host up is the only one that can send the packets; even
   // when it would itself wake without them, the host in standby (or
   // entering it) needs them.
   struct Case {
      ZynQorHostState otherState;
      bool upHostWakesWithoutWol;
   };
   const Case cases[] = {
      {QOR_HOST_STANDBY, false},
      {QOR_HOST_STANDBY, true},
      {QOR_HOST_ENTER_STANDBY, true},
   };
   for (const Case& c : cases) {
      const bool upHostWakesWithoutWol = c.upHostWakesWithoutWol;
      QorTest::ClusterBuilder b;
      b.Host(1, 20000, 65536).Host(2, 20000, 65536);
      b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
      QorTest::Cluster cluster = b.Build();
      cluster.Host(2)->_hostState = c.otherState;
      cluster.Host(1)->_wakeableNotUsingWol = upHostWakesWithoutWol;
      QorTest::PowerCluster p(std::move(cluster));
      p.SetOption("MinPoweredOnCpuCapacity", "0");
      p.SetOption("MinPoweredOnMemCapacity", "0");
      p.module->SetMinPoweredOnCapacity(0, 0, false);
      Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
      ASSERT_TRUE(algo->CheckMinPoweredOnCapacityHostState(1, QOR_HOST_STANDBY));
      QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
      ASSERT_EQ(algo->GetPowerStarRating(false), 4);
      EXPECT_FALSE(algo->GetPowerOffProposals(status.high, status.low, 600))
         << c.otherState << " " << upHostWakesWithoutWol;
      EXPECT_TRUE(algo->_recList.empty()) << c.otherState << " " << upHostWakesWithoutWol;
   }
}

TEST(PowerOffRun, PowerOffOrdersByTheResourceWithTheLowerScoreCpuOnATie)
{
   // Three hosts of 20000 MHz and 20000 MB with one VM of 1000 MHz and 1000
   // MB each: cpu and memory have the same low score, and the hosts are
   // then ordered by raw cpu. Host 1's raw cpu is 10% below the others'
   // (18000), its raw memory 25% above (25000): by cpu it goes first (by
   // memory hosts 2 and 3 would). The minimum lets one host go.
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 20000).Host(2, 20000, 20000).Host(3, 20000, 20000);
   b.Pool(10, QOR_INVALID_ID, Cpu(), Mem());
   for (QorId id = 1; id <= 3; ++id) {
      b.Vm(20 + id, 10, id, Cpu(), Mem(), 2, 2048).Demand(20 + id, 1000, 1000);
   }
   QorTest::PowerCluster p(b.Build());
   p.module->SetMinPoweredOnCapacity(40000, 40000, false);
   Ref<QorRebalanceAlgorithm> algo = p.Algorithm();
   for (QorId id = 1; id <= 3; ++id) {
      QorTest::SetHostCapacity(*algo, id, 20000, 20000);
      QorTest::SetVmDemand(*algo, 20 + id, 1000, 1000);
      QorResourceProvider* host = algo->FindResourceProvider(id);
      host->_rawCap[QOR_RESOURCE_CPU] = id == 1 ? 18000 : 20000;
      host->_rawCap[QOR_RESOURCE_MEM] = id == 1 ? 25000 : 20000;
   }
   QorTest::DemandStatus status = QorTest::FullDemandStatus(*algo);
   ASSERT_EQ(status.low[QOR_RESOURCE_CPU], status.low[QOR_RESOURCE_MEM]);
   ASSERT_TRUE(algo->GetPowerOffProposals(status.high, status.low, 600));
   std::vector<QorId> poweredOff;
   for (const auto& rec : algo->_recList) {
      for (const auto& action : rec->_action) {
         if (const QorActionPower* power = PowerAction(action)) {
            poweredOff.push_back(power->_hostId);
         }
      }
   }
   EXPECT_EQ(poweredOff, std::vector<QorId>{1});
}

TEST_F(PowerOffRunTest, ConditionsThatStopAPowerOff)
{
   struct Case {
      const char* name;
      void (*change)(QorTest::PowerCluster&);
   };
   const Case cases[] = {
      {"migration rate 5", [](QorTest::PowerCluster& c) { c.cluster.config->_zabrixRate = 5; }},
      {"power action rate above the stars",
       [](QorTest::PowerCluster& c) { c.cluster.config->_hostPowerActionRate = 5; }},
      {"a candidate left standby recently",
       [](QorTest::PowerCluster& c) { c.cluster.Host(1)->_timeSinceLastExitStandby = 599; }},
      {"minimum powered-on capacity needs every host",
       [](QorTest::PowerCluster& c) { c.module->SetMinPoweredOnCapacity(50000, 100000, false); }},
      {"power automation disabled on every host",
       [](QorTest::PowerCluster& c) {
          for (auto& host : c.cluster.hosts) {
             host.second->_autoLevel = QOR_DISABLED;
          }
       }},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster fresh(ThreeHostsOneVmEach());
      p = fresh;
      p.cluster.Vm(23)->_compatSet = QorHostSet();
      p.cluster.Vm(23)->_compatSet.AddHostId(2);
      p.cluster.Vm(23)->_compatSet.AddHostId(3);
      p.module->SetMinPoweredOnCapacity(40000, 100000, false);
      c.change(p);
      Ref<QorRebalanceAlgorithm> algo = Algo();
      EXPECT_FALSE(Run(*algo)) << c.name;
      EXPECT_TRUE(algo->_recList.empty()) << c.name;
      EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_OK) << c.name;
   }
}

TEST_F(PowerOffRunTest, PowerOffConditionsAtTheirBoundsLetItGo)
{
   // Each stop of ConditionsThatStopAPowerOff just short of stopping: host
   // 3 still goes (4 stars).
   struct Case {
      const char* name;
      void (*change)(QorTest::PowerCluster&);
      float stableTime; // with power performance, else 0
   };
   const Case cases[] = {
      {"power action rate equal to the stars",
       [](QorTest::PowerCluster& c) { c.cluster.config->_hostPowerActionRate = 4; }, 0.0f},
      {"a candidate left standby exactly the minimum uptime ago",
       [](QorTest::PowerCluster& c) { c.cluster.Host(1)->_timeSinceLastExitStandby = 600; }, 0.0f},
      // The worst-case demand needs every powered-on host (60000 MHz), and
      // the demand stays stable exactly as long as a host takes to shut
      // down and boot again (0 + 300 s).
      {"stable time equal to the shut-down and boot times",
       [](QorTest::PowerCluster& c) {
          ASSERT_EQ(c.module->GetOptions()->SetOption("EnablePowerPerformance", "1"), QOR_OK);
          for (auto& host : c.cluster.hosts) {
             host.second->_bootTime = 300;
          }
       },
       300.0f},
   };
   for (const Case& c : cases) {
      QorTest::PowerCluster fresh(ThreeHostsOneVmEach());
      p = fresh;
      p.cluster.Vm(23)->_compatSet = QorHostSet();
      p.cluster.Vm(23)->_compatSet.AddHostId(2);
      p.cluster.Vm(23)->_compatSet.AddHostId(3);
      p.module->SetMinPoweredOnCapacity(40000, 100000, false);
      c.change(p);
      Ref<QorRebalanceAlgorithm> algo = Algo();
      if (c.stableTime > 0.0f) {
         algo->_clusterWorstLoad[QOR_RESOURCE_CPU] = 60000;
         algo->_clusterStableTime[QOR_RESOURCE_CPU] = c.stableTime;
      }
      ASSERT_TRUE(Run(*algo)) << c.name;
      ASSERT_EQ(algo->_recList.size(), 1u) << c.name;
      EXPECT_EQ(algo->_recList.front()->_rating, 4) << c.name;
      EXPECT_EQ(algo->FindResourceProvider(3)->_state, QOR_HOST_ENTER_STANDBY) << c.name;
   }
}

TEST_F(PowerOffRunTest, PowerPerformanceGuardsTheWorstCaseDemand)
{
   // The worst-case demand needs every powered-on host, and hosts take
   // longer to come back than the demand stays stable.
   for (auto& host : p.cluster.hosts) {
      host.second->_bootTime = 300;
   }
   for (const bool enabled : {true, false}) {
      ASSERT_EQ(p.module->GetOptions()->SetOption("EnablePowerPerformance", enabled ? "1" : "0"), QOR_OK);
      Ref<QorRebalanceAlgorithm> algo = Algo();
      algo->_clusterWorstLoad[QOR_RESOURCE_CPU] = 60000;
      algo->_clusterStableTime[QOR_RESOURCE_CPU] = 100.0f;
      EXPECT_EQ(Run(*algo), !enabled) << enabled;
   }
}

} // namespace
