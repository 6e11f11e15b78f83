// Move evaluation: the cost-benefit time model and its gains, the ratings,
// the order of candidate sets, and the filters that accept or refuse a move.

#include "engineTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/engine/qorConsumer.h"
#include "wyx/algo/engine/qorCostBenefitModel.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"
#include "wyx/algo/qorSpi.h"
#include "wyx/algo/qorVm.h"

#include <gtest/gtest.h>

#include <climits>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ------------------------------------------------------------- time model

struct ModelCase {
   const char* name;
   int64_t m, dt, s, t;
   QorCostBenefitGains gains;
   int64_t expected;
};

// Distinct gains, so every interval's weight shows in the result.
constexpr QorCostBenefitGains kGains{1000, 800, -300, -500, -2000, -3000};

TEST(QorCostBenefitValue, IntervalLayouts)
{
   const ModelCase cases[] = {
      // No migration time: stable part of T at G, the rest at Gw.
      {"unknown migration time", -1000, 0, 100000, 300000, kGains, (100000 * 1000 + 200000 * 800) / 300000},
      {"unknown migration time, stable beyond T", -1000, 0, 400000, 300000, kGains, 1000},
      // Horizon = migration time, migration outlasts the stable time.
      {"H=m, c>s", 600000, 10000, 100000, 300000, kGains,
       (100000LL * -300 + 490000LL * -500 + 10000LL * -3000) / 600000},
      // Horizon = migration time, down time starts within the stable time.
      {"H=m, c<=s", 600000, 50000, 580000, 300000, kGains,
       (550000LL * -300 + 30000LL * -2000 + 20000LL * -3000) / 600000},
      // Horizon = stable time.
      {"H=s", 20000, 5000, 400000, 300000, kGains, (15000LL * -300 + 5000LL * -2000 + 380000LL * 1000) / 400000},
      // Horizon = poll interval, migration outlasts the stable time (the
      // worked example: 20,000 at Mw and 280,000 at Gw).
      {"H=T, c>s", 20000, 0, 0, 300000, kGains, (20000LL * -500 + 280000LL * 800) / 300000},
      // Horizon = poll interval, stable beyond the migration.
      {"H=T, c<=s, stable after migration", 20000, 5000, 100000, 300000, kGains,
       (15000LL * -300 + 5000LL * -2000 + 80000LL * 1000 + 200000LL * 800) / 300000},
      // Horizon = poll interval, the down time outlasts the stable time.
      {"H=T, c<=s, down time past stable", 20000, 10000, 15000, 300000, kGains,
       (10000LL * -300 + 5000LL * -2000 + 5000LL * -3000 + 280000LL * 800) / 300000},
      // A migration time of 0 is a known one: c = 0 - 500 = -500 at M, the
      // down time within the stable time at D, then G and Gw.
      {"zero migration time with a down time", 0, 500, 100000, 300000, kGains,
       (-500LL * -300 + 500LL * -2000 + 100000LL * 1000 + 200000LL * 800) / 300000},
      // Stable time shorter than the migration: no part at G after it.
      {"H=T, stable ends before the migration", 20, 10, 15, 30, kGains, (10 * -300 + 5 * -2000 + 5 * -3000 + 10 * 800) / 30},
      // m = s = T: the migration-time layout comes first.
      {"tie m=s=T", 300000, 0, 300000, 300000, kGains, -300},
      // Truncation toward zero of a negative average.
      {"negative truncates toward zero", 3, 0, 0, 2, {0, 0, -1, -1, 0, 0}, -1},
      // Zero horizons: nothing to average over.
      {"zero poll interval, unknown migration", -1000, 0, 0, 0, kGains, 0},
      {"zero horizon", 0, 0, 0, 0, kGains, 0},
      // The shortest horizon is averaged over.
      {"one millisecond horizon", -1, 0, 0, 1, kGains, 800},
      // Products beyond 32 bits at an ordinary poll interval.
      {"ordinary interval, large gain", -1000, 0, 0, 300000, {0, 10000, 0, 0, 0, 0}, 10000},
      // Products beyond 64 bits: the longest poll interval a dump can hold
      // and the largest gain two hosts can give.
      {"longest interval, largest gain", -1000, 0, 1000000, 4294967295LL * 1000,
       {4294967294LL, 4294967294LL, 0, 0, 0, 0}, 4294967294LL},
      {"longest migration, largest loss", 4294967295LL * 1000, 0, 0, 300000,
       {0, 0, -4294967294LL, -4294967294LL, 0, 0}, -4294967294LL},
      // Each product fits in 64 bits but their sum does not (8e18 +
      // 9.18e18): the sum goes on in 128 bits from where it was.
      {"sum beyond 64 bits", -1000, 0, 2000000000000LL, 4294967295LL * 1000, {4000000, 4000000, 0, 0, 0, 0}, 4000000},
      // The first product fits, the second does not: the first is kept.
      // (1e6 x 1 + 4294966295000 x 4294967294) / 4294967295000.
      {"second product beyond 64 bits", -1000, 0, 1000000, 4294967295LL * 1000, {1, 4294967294LL, 0, 0, 0, 0},
       4294966294LL},
   };
   for (const ModelCase& c : cases) {
      EXPECT_EQ(QorCostBenefitValue(c.m, c.dt, c.s, c.t, c.gains), c.expected) << c.name;
   }
}

// ---------------------------------------------------------------- ratings

TEST(QorMoveRating, CostBenefitBounds)
{
   const struct {
      float value;
      int expected;
   } cases[] = {
      {0.0001f, 0}, {0.1f, 2},   {-0.1f, -2}, {-0.05f, -1}, {0.0f, 0},   {-0.0f, 0},
      {0.05f, 1},   {0.5f, 2},   {-1.0f, -2}, {0.00011f, 1},
      {std::numeric_limits<float>::quiet_NaN(), -2},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorRebalanceAlgorithm::RateMoveCostBenefit(c.value), c.expected) << c.value;
   }
}

// Rates kept from the figures kept in ends and fresh from the model, and
// expects the two cost-benefits equal to the bit; returns the kept one.
float ExpectKeptCostBenefitIsFresh(const QorRebalanceAlgorithm& algo, QorMoveProp& kept, QorMoveProp& fresh,
                                   const QorMoveEnds& ends, const std::string& what)
{
   const float keptValue = algo.ComputeCostBenefit(kept, ends);
   const float freshValue = algo.ComputeCostBenefit(fresh);
   EXPECT_EQ(std::memcmp(&keptValue, &freshValue, sizeof(float)), 0)
      << what << ": " << keptValue << " vs " << freshValue;
   return keptValue;
}

// ------------------------------------------------------------ the fixture

class MoveEvaluationTest : public ::testing::Test {
protected:
   MoveEvaluationTest() : _e(QorTest::MakeSmallCluster())
   {
      _e.cluster.AllowEveryHost();
      _e.MeasureAllHosts();
   }

   void SetOption(const char* key, const char* value)
   {
      ASSERT_EQ(_e.module->GetOptions()->SetOption(key, value), QOR_OK) << key;
   }

   Brakvel::Ref<QorRebalanceAlgorithm> Algo() const { return _e.Algorithm(); }

   static int Count(const QorRebalanceAlgorithm& algo, const std::string& key)
   {
      const auto found = algo._lbFaultsHistogram.find(key);
      return found == algo._lbFaultsHistogram.end() ? 0 : found->second._value.load();
   }

   // The CPU cost-benefit of moving `vm` to `dst` with the times given is
   // `expected`, from the model and from figures kept in the move's ends.
   static void ExpectCpuCostBenefitBothWays(QorRebalanceAlgorithm& algo, QorRebalVm* vm, QorResourceProvider* dst,
                                            int64_t migrationMs, int64_t downMs, float expected)
   {
      const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
      float ratio = 0.0f;
      EXPECT_FLOAT_EQ(algo.ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, migrationMs, downMs, ratio), expected)
         << "from the model";
      QorMoveEnds kept = algo.MoveEndsOf(vm, nullptr);
      kept.dstHost = dst->AsRebalHost();
      QorMoveProp filling(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
      algo.ComputeCostBenefit(filling, kept);
      ASSERT_TRUE(kept.consumer.costKnown);
      EXPECT_FLOAT_EQ(algo.ComputeRscCostBenefit(prop, kept, QOR_RESOURCE_CPU, migrationMs, downMs, ratio), expected)
         << "kept";
   }

   // VM 20 (host 1) affine to VM 21 (host 1) and to VM 23 (host 2).
   void AffineVm20With21And23()
   {
      for (QorId other : {21, 23}) {
         _e.cluster.Vm(20)->AddAffineVm(other);
         _e.cluster.Vm(other)->AddAffineVm(20);
      }
   }

   QorTest::EngineCluster _e;
};

// ---------------------------------------------------------- candidate order

TEST_F(MoveEvaluationTest, GoodnessOrderPutsNanLastAndStaysStrict)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(20);
   QorResourceProvider* h1 = algo->FindResourceProvider(1);
   QorResourceProvider* h2 = algo->FindResourceProvider(2);
   QorResourceProvider* h3 = algo->FindResourceProvider(3);
   ASSERT_TRUE(vm != nullptr && h1 != nullptr && h2 != nullptr && h3 != nullptr);
   const float nan = std::numeric_limits<float>::quiet_NaN();

   const std::vector<QorMoveProp> props = {
      QorMoveProp(vm, h1, QOR_REASON_INVALID, 0.2f, 1, 0.0f), QorMoveProp(vm, h2, QOR_REASON_INVALID, nan, 1, 0.0f),
      QorMoveProp(vm, h3, QOR_REASON_INVALID, 0.2f, 1, 0.0f), QorMoveProp(vm, h1, QOR_REASON_INVALID, nan, 1, 0.0f),
      QorMoveProp(vm, h2, QOR_REASON_INVALID, 0.5f, 1, 0.0f), QorMoveProp(vm, h3, QOR_REASON_INVALID, -1.0f, 1, 0.0f),
   };
   const GoodnessLargerThan less;
   // Strict weak ordering: irreflexive, asymmetric, transitive, and
   // incomparability transitive, over every triple.
   for (const QorMoveProp& a : props) {
      EXPECT_FALSE(less(a, a));
      for (const QorMoveProp& b : props) {
         EXPECT_FALSE(less(a, b) && less(b, a));
         for (const QorMoveProp& c : props) {
            if (less(a, b) && less(b, c)) {
               EXPECT_TRUE(less(a, c));
            }
            const bool abEq = !less(a, b) && !less(b, a);
            const bool bcEq = !less(b, c) && !less(c, b);
            if (abEq && bcEq) {
               EXPECT_TRUE(!less(a, c) && !less(c, a));
            }
         }
      }
   }

   QorMovePropSet set(props.begin(), props.end());
   std::vector<std::pair<float, QorId>> order;
   for (const QorMoveProp& p : set) {
      order.emplace_back(p._goodness, p._dest->GetId());
   }
   ASSERT_EQ(order.size(), 6u);
   EXPECT_EQ(order[0], std::make_pair(0.5f, QorId(2)));
   EXPECT_EQ(order[1], std::make_pair(0.2f, QorId(3))); // equal goodness: larger destination id first
   EXPECT_EQ(order[2], std::make_pair(0.2f, QorId(1)));
   EXPECT_EQ(order[3], std::make_pair(-1.0f, QorId(3)));
   EXPECT_TRUE(std::isnan(order[4].first));
   EXPECT_EQ(order[4].second, 2);
   EXPECT_TRUE(std::isnan(order[5].first));
   EXPECT_EQ(order[5].second, 1);
}

TEST_F(MoveEvaluationTest, CopyDropsWarning)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorMoveProp prop(algo->FindRebalVm(20), algo->FindResourceProvider(2), QOR_REASON_INVALID, 0.5f, 3, 0.25f);
   prop._warning = QOR_REASON_INVALID;
   const QorMoveProp copy(prop);
   EXPECT_EQ(copy._warning, QOR_WARNING_INVALID);
   EXPECT_EQ(copy._goodness, 0.5f);
   EXPECT_EQ(copy._rating, 3);
   EXPECT_EQ(copy._costbenefit, 0.25f);
   EXPECT_TRUE(copy.IsValid());
   EXPECT_FALSE(QorMoveProp().IsValid());
}

// ---------------------------------------------------------------- goodness

TEST_F(MoveEvaluationTest, GoodnessFavoursRelievingTheLoadedHost)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   // Host 1 runs four VMs, host 3 two small ones.
   QorMoveProp relieve(algo->FindRebalVm(22), algo->FindResourceProvider(3), QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   QorMoveProp burden(algo->FindRebalVm(25), algo->FindResourceProvider(1), QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   const float good = algo->ComputeMoveGoodness(relieve);
   const float bad = algo->ComputeMoveGoodness(burden);
   EXPECT_GT(good, 0.0f);
   EXPECT_LT(bad, 0.0f);
   EXPECT_EQ(relieve._goodness, good);
   EXPECT_EQ(relieve._rating, algo->GetStarRating(good));
   EXPECT_NE(relieve._reason, QOR_REASON_INVALID);
   EXPECT_LT(algo->RateMoveGoodness(bad), 0);
   EXPECT_GE(algo->RateMoveGoodness(good), 0);
}

TEST_F(MoveEvaluationTest, BeforeAfterIgnoresHostsNotOk)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const EntitledChange change = algo->GetBeforeAfterEntitled(src, dst, vm, QOR_RESOURCE_CPU);
   EXPECT_EQ(change.src, 1);
   EXPECT_EQ(change.dst, 3);
   EXPECT_GT(change.srcBefore, change.srcAfter);
   EXPECT_LT(change.destBefore, change.destAfter);
   const EntitledChange same = algo->GetBeforeAfterEntitled(src, src, vm, QOR_RESOURCE_CPU);
   EXPECT_EQ(same.srcBefore, same.srcAfter);
   src->_state = QOR_HOST_GOING_DOWN;
   const EntitledChange down = algo->GetBeforeAfterEntitled(src, dst, vm, QOR_RESOURCE_CPU);
   EXPECT_EQ(down.src, QOR_INVALID_ID);
   EXPECT_EQ(down.srcBefore, 0.0f);
   EXPECT_EQ(down.srcAfter, 0.0f);
}

// An entitlement of INT_MIN (which no int negation holds) moved off its host:
// the source's load after the move counts it out in 64 bits, so the load
// rises by 2^31 MHz instead of the negation wrapping back to INT_MIN; the
// destination's load after it is 0, never below.
TEST_F(MoveEvaluationTest, BeforeAfterHoldsAnEntitlementOfIntMin)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   vm->_entitlements.GetEntitlement(QorEntitled::CPU_MHZ)._entitled = INT_MIN;
   vm->_entitlements.GetEntitlement(QorEntitled::CPU_PREDICTED)._entitled = INT_MIN;
   const EntitledChange change =
      algo->GetBeforeAfterEntitled(algo->FindResourceProvider(1), algo->FindResourceProvider(3), vm, QOR_RESOURCE_CPU);
   EXPECT_GT(change.srcAfter, change.srcBefore);
   EXPECT_GT(change.srcAfter, 1000.0f) << "2^31 MHz more on a host of a few thousand";
   EXPECT_EQ(change.destAfter, 0.0f);
}

TEST_F(MoveEvaluationTest, GoodnessRatingBands)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   const float t = algo->GetGoodnessThreshold(1);
   ASSERT_GT(t, 0.0f);
   algo->_minGoodness = t / 2;
   const float b = t / 2;
   EXPECT_EQ(algo->RateMoveGoodness(-b * 1.5f), -2);
   EXPECT_EQ(algo->RateMoveGoodness(-b * 0.5f), -1);
   EXPECT_EQ(algo->RateMoveGoodness(0.0f), -1);
   EXPECT_EQ(algo->RateMoveGoodness(b), 0);
   EXPECT_EQ(algo->RateMoveGoodness(t), 1);
   EXPECT_EQ(algo->RateMoveGoodness(t * 2), 2);
   EXPECT_EQ(algo->RateMoveGoodness(std::numeric_limits<float>::quiet_NaN()), -2);
}

// ------------------------------------------------------------ cost-benefit

TEST_F(MoveEvaluationTest, SteadyGainCountsOnlyWhatFitsInCapacity)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const int64_t moved = vm->GetEntitledResource(QOR_RESOURCE_CPU);
   ASSERT_GT(moved, 0);
   src->_capacity[QOR_RESOURCE_CPU] = 20000;
   dst->_capacity[QOR_RESOURCE_CPU] = 20000;
   const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);

   // An overloaded source keeps its capacity busy: the move wins the whole
   // entitlement at the destination and loses nothing at the source.
   float ratio = 0.0f;
   EXPECT_EQ(algo->EstimateRscGain(prop, QOR_RESOURCE_CPU, 20000 + moved + 5000, 5000, &ratio), moved);
   EXPECT_FLOAT_EQ(ratio, std::max((5000.0f + moved) / 20000.0f, (25000.0f + moved) / 20000.0f));
   // A source with room loses what it gives.
   EXPECT_EQ(algo->EstimateRscGain(prop, QOR_RESOURCE_CPU, 10000, 5000, nullptr), 0);
   // A full destination gains nothing.
   EXPECT_EQ(algo->EstimateRscGain(prop, QOR_RESOURCE_CPU, 10000, 20000, nullptr), -moved);

   // Memory: shared pages stay behind on the source.
   vm->_curMB = 4096;
   vm->_zeroSharedMB = 1024;
   vm->_sharedMB = 2048;
   const int64_t movedMB = vm->GetEntitledResource(QOR_RESOURCE_MEM);
   src->_capacity[QOR_RESOURCE_MEM] = 65536;
   dst->_capacity[QOR_RESOURCE_MEM] = 65536;
   const int64_t srcLoad = 30000;
   const int64_t relieved = srcLoad - static_cast<int64_t>(srcLoad - movedMB * (2048.0 / 3072.0));
   EXPECT_EQ(algo->EstimateRscGain(prop, QOR_RESOURCE_MEM, srcLoad, 1000, nullptr), movedMB - relieved);
   // No page beyond the zero pages: no share stays behind, the source is
   // relieved of all it gives, and both hosts have room: no gain.
   vm->_curMB = 1024;
   EXPECT_EQ(algo->EstimateRscGain(prop, QOR_RESOURCE_MEM, srcLoad, 1000, nullptr), 0);
}

TEST_F(MoveEvaluationTest, MigrationGainIsWhatTheCopysCostSqueezesOutOfCapacity)
{
   // A migration costs each host 30% of one core: trunc(2601 x 0.3) = 780
   // MHz. Per host, the entitlement above capacity less that cost is lost
   // while it runs: min(load, max(0, capacity - 780)) - min(load, capacity).
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   ASSERT_EQ(vm->GetHostId(), 1u);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   _e.cluster.Host(1)->_cpuMhz = 2601;
   _e.cluster.Host(3)->_cpuMhz = 2601;
   const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   struct Case {
      const char* name;
      int capacity; // of either host
      int64_t srcLoad, dstLoad;
      int64_t gain;
   };
   const Case cases[] = {
      // Both below 19,220 MHz: nothing lost.
      {"room for the copy", 20000, 10000, 19220, 0},
      // 19,800 - 19,220 and 19,900 - 19,220.
      {"both near full", 20000, 19800, 19900, -580 - 680},
      // A capacity below the cost leaves nothing: each loses its load.
      {"capacity below the cost", 500, 400, 100, -400 - 100},
   };
   for (const Case& c : cases) {
      src->_capacity[QOR_RESOURCE_CPU] = c.capacity;
      dst->_capacity[QOR_RESOURCE_CPU] = c.capacity;
      EXPECT_EQ(algo->EstimateMigRscGain(prop, QOR_RESOURCE_CPU, c.srcLoad, c.dstLoad), c.gain) << c.name;
      // Loads not given (-1) are the hosts' entitlement sums.
      src->_entitledSum[QOR_RESOURCE_CPU] = static_cast<int>(c.srcLoad);
      dst->_entitledSum[QOR_RESOURCE_CPU] = static_cast<int>(c.dstLoad);
      EXPECT_EQ(algo->EstimateMigRscGain(prop, QOR_RESOURCE_CPU, -1, -1), c.gain) << c.name << ", the hosts' loads";
      // The worst case takes the hosts' largest loads.
      src->_maxLoad[QOR_RESOURCE_CPU] = static_cast<int>(c.srcLoad);
      dst->_maxLoad[QOR_RESOURCE_CPU] = static_cast<int>(c.dstLoad);
      EXPECT_EQ(algo->EstimateWorstMigRscGain(prop, QOR_RESOURCE_CPU), c.gain) << c.name << ", the largest loads";
   }
}

TEST_F(MoveEvaluationTest, MigrationCostByResource)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   _e.cluster.Host(1)->_cpuMhz = 2601;
   EXPECT_EQ(algo->EstimateMigCost(prop, QOR_RESOURCE_CPU, src), 780); // trunc(2601 x 0.3)
   vm->_curMB = 4096;
   vm->_zeroSharedMB = 1000;
   vm->_consumedOverheadMB = 100;
   EXPECT_EQ(algo->EstimateMigCost(prop, QOR_RESOURCE_MEM, dst), 4096 + 100 - 1000);
   EXPECT_EQ(algo->EstimateMigCost(prop, QOR_RESOURCE_MEM, src), 0);
   EXPECT_DEATH(algo->EstimateMigCost(prop, QOR_RESOURCE_DISKSPACE, src), "NOT_IMPLEMENTED");
}

TEST_F(MoveEvaluationTest, CostBenefitIsZeroWithoutHorizonOrCapacity)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   float ratio = -1.0f;

   // No poll interval and no migration time: nothing to average over.
   _e.cluster.spi->_pollIntervalSec = 0;
   EXPECT_EQ(algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, -1000, -1, ratio), 0.0f);
   _e.cluster.spi->_pollIntervalSec = 300;

   // No capacity on either host: 0, and a ratio of 0, never NaN.
   src->_capacity[QOR_RESOURCE_CPU] = 0;
   dst->_capacity[QOR_RESOURCE_CPU] = 0;
   const float value = algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, 20000, 0, ratio);
   EXPECT_EQ(value, 0.0f);
   EXPECT_EQ(ratio, 0.0f);
}

TEST_F(MoveEvaluationTest, CostBenefitFollowsTheTimeModel)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorRebalHost* src = static_cast<QorRebalHost*>(algo->FindResourceProvider(1));
   QorRebalHost* dst = static_cast<QorRebalHost*>(algo->FindResourceProvider(3));
   const QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   src->_minStableDur[QOR_RESOURCE_CPU] = 0.0f;
   dst->_minStableDur[QOR_RESOURCE_CPU] = 0.0f;

   // The worked example: m = 20,000 ms, no down time, no stable time,
   // T = 300,000 ms gives (20,000 x Mw + 280,000 x Gw) / 300,000.
   float ratio = 0.0f;
   const int64_t g = algo->EstimateRscGain(prop, QOR_RESOURCE_CPU, -1, -1, nullptr);
   const int64_t gw = std::min(algo->EstimateWorstRscGain(prop, QOR_RESOURCE_CPU), g);
   const int64_t mg = algo->EstimateMigRscGain(prop, QOR_RESOURCE_CPU, -1, -1);
   const int64_t mw = std::min(algo->EstimateWorstMigRscGain(prop, QOR_RESOURCE_CPU), mg);
   const float cb = algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, 20000, 0, ratio);
   const int64_t capacity = static_cast<int64_t>(src->_capacity[QOR_RESOURCE_CPU]) + dst->_capacity[QOR_RESOURCE_CPU];
   ASSERT_GT(capacity, 0);
   EXPECT_FLOAT_EQ(cb, static_cast<float>((20000 * mw + 280000 * gw) / 300000) / static_cast<float>(capacity));

   // A down time under IgnoreDownTimeLessThan (1 s) changes nothing.
   EXPECT_EQ(algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, 20000, 999, ratio), cb);
   // The destination's stable time counts when shorter than the source's.
   src->_minStableDur[QOR_RESOURCE_CPU] = 100.0f;
   dst->_minStableDur[QOR_RESOURCE_CPU] = 50.0f;
   const float stable = algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, 20000, 0, ratio);
   QorCostBenefitGains gains;
   gains.steady = g;
   gains.worstSteady = gw;
   gains.mig = mg;
   gains.worstMig = mw;
   EXPECT_FLOAT_EQ(stable, static_cast<float>(QorCostBenefitValue(20000, 0, 50000, 300000, gains)) /
                              static_cast<float>(capacity));
   // A destination without a stable time (0) leaves the source's 100 s; one
   // of half a second, shorter, counts. The destination's largest load at
   // its capacity makes the worst migration gain differ from the migration
   // gain (the copy costs trunc(2601 x 0.3) = 780 MHz there), so that the
   // stable time shows.
   _e.cluster.Host(3)->_cpuMhz = 2601;
   dst->_maxLoad[QOR_RESOURCE_CPU] = dst->_capacity[QOR_RESOURCE_CPU];
   gains.worstSteady = std::min(algo->EstimateWorstRscGain(prop, QOR_RESOURCE_CPU), gains.steady);
   gains.mig = algo->EstimateMigRscGain(prop, QOR_RESOURCE_CPU, -1, -1);
   gains.worstMig = std::min(algo->EstimateWorstMigRscGain(prop, QOR_RESOURCE_CPU), gains.mig);
   ASSERT_LT(gains.worstMig, gains.mig);
   struct StableCase {
      float dstStable;
      int64_t s;
   };
   for (const StableCase c : {StableCase{0.0f, 100000}, StableCase{0.5f, 500}}) {
      dst->_minStableDur[QOR_RESOURCE_CPU] = c.dstStable;
      EXPECT_FLOAT_EQ(algo->ComputeRscCostBenefit(prop, QOR_RESOURCE_CPU, 20000, 0, ratio),
                      static_cast<float>(QorCostBenefitValue(20000, 0, c.s, 300000, gains)) /
                         static_cast<float>(capacity))
         << c.dstStable;
   }

   // With CostBenefit off the proposal keeps its value and 0 comes back.
   SetOption("CostBenefit", "0");
   QorMoveProp off(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.75f);
   EXPECT_EQ(algo->ComputeCostBenefit(off), 0.0f);
   EXPECT_EQ(off._costbenefit, 0.75f);
}

TEST_F(MoveEvaluationTest, CostBenefitOfHandSetHostsOnTheKeptAndTheFullPath)
{
   // The CPU cost-benefit of a move, with the figures of both ends set by
   // hand, from the figures kept in the ends and from the model. A copy
   // costs each host trunc(2601 x 0.3) = 780 MHz; the poll interval is
   // T = 300,000 ms; no down time but in 6. A host's migration term at load L and
   // capacity C is min(L, max(0, C - 780)) - min(L, C). M is the VM's CPU
   // entitlement; the source's worst load is its smallest load + M - the
   // VM's smallest CPU.
   //  1. Source 19,600 of 20,000 (largest 20,000), destination empty, 10 s
   //     stable at the source; m = 20 s. Steady gains 0 (+M at the
   //     destination, -M at the source, both ways); migration gain -380,
   //     worst -780. With s = 10 s < c = m: (10,000 x -380 + 10,000 x -780)
   //     / T = -38.67, truncated to -38, over 40,000 MHz.
   //  2. A destination of 500 MHz, below the copy's cost, at 400 (largest
   //     400); the source at half its 20,000. m = T: the horizon is the
   //     migration, whose gains are the destination's term, -400, both ways:
   //     -400 over 20,500 MHz.
   //  3. Capacities of 0 (source, at 10,000) and 1 (destination, empty), no
   //     migration time: the destination wins 1 MHz, the source with no
   //     capacity loses nothing, at any load: 1 over 1 MHz.
   //  4. As 3 without a service interface: no poll interval, so nothing to
   //     average over: 0.
   //  5. VM 25, on host 3 without statistics, so without a source: its
   //     capacity, loads and stable time count 0. To a destination empty now
   //     (+M) and full at its largest load (+0); the VM's smallest CPU is
   //     500. Steady: M - M = 0; worst: 0 + (M - 500 - M) - 0 = -500; s = 0
   //     s, no migration time: the worst gain over all of T, -500 over
   //     20,000 MHz.
   struct Ends {
      int cap, load, maxLoad, minLoad;
      float stableSec;
   };
   struct Case {
      const char* name;
      QorId vmId, dstId;
      Ends src, dst;
      int64_t migrationMs, downMs;
      bool serviceInterface;
      float costBenefit;
   };
   const Case cases[] = {
      {"source near its capacity", 22, 3, {20000, 19600, 20000, 0, 10.0f}, {20000, 0, 0, 0, 0.0f}, 20000, 0, true,
       -38.0f / 40000.0f},
      {"destination below the copy's cost", 22, 3, {20000, 10000, 10000, 0, 10.0f}, {500, 400, 400, 0, 0.0f}, 300000,
       0, true, -400.0f / 20500.0f},
      {"capacities of 1 MHz in all", 22, 3, {0, 10000, 10000, 10000, 10.0f}, {1, 0, 0, 0, 0.0f}, -1000, 0, true, 1.0f},
      {"no service interface", 22, 3, {0, 10000, 10000, 10000, 10.0f}, {1, 0, 0, 0, 0.0f}, -1000, 0, false, 0.0f},
      {"no source host", 25, 1, {}, {20000, 0, 20000, 0, 0.0f}, -1000, 0, true, -500.0f / 20000.0f},
      {"down time at a source near its capacity", 22, 3, {20000, 19600, 19600, 0, 19.0f}, {20000, 0, 0, 0, 0.0f},
       20000, 2000, true, -25.0f / 40000.0f},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool withoutSource = c.vmId == 25;
      if (withoutSource) {
         _e.cluster.config->_hostsWithStats.erase(_e.cluster.Host(3));
      }
      QorTest::LogCapture log; // the snapshot's errors about VMs without a source
      Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
      QorRebalVm* vm = algo->FindRebalVm(c.vmId);
      QorResourceProvider* src = algo->FindResourceProvider(vm->GetHostId());
      QorResourceProvider* dst = algo->FindResourceProvider(c.dstId);
      ASSERT_EQ(src == nullptr, withoutSource);
      for (const QorId id : {1, 3}) {
         _e.cluster.Host(id)->_cpuMhz = 2601;
      }
      const std::pair<QorResourceProvider*, const Ends*> ends[] = {{src, &c.src}, {dst, &c.dst}};
      for (const auto& end : ends) {
         if (end.first != nullptr) {
            end.first->_capacity[QOR_RESOURCE_CPU] = end.second->cap;
            end.first->_entitledSum[QOR_RESOURCE_CPU] = end.second->load;
            end.first->_maxLoad[QOR_RESOURCE_CPU] = end.second->maxLoad;
            end.first->_minLoad[QOR_RESOURCE_CPU] = end.second->minLoad;
            end.first->AsRebalHost()->_minStableDur[QOR_RESOURCE_CPU] = end.second->stableSec;
         }
      }
      vm->_minStats[QOR_RESOURCE_CPU] = 500;
      vm->_runMhz = 400;
      vm->_maxStats[QOR_RESOURCE_CPU] = 400;
      ASSERT_GE(vm->GetEntitledResource(QOR_RESOURCE_CPU), 500);
      ASSERT_LE(vm->GetEntitledResource(QOR_RESOURCE_CPU), 10000);
      QorSpi* spi = _e.module->GetSpi();
      if (!c.serviceInterface) {
         _e.module->SetSpi(nullptr);
      }
      ExpectCpuCostBenefitBothWays(*algo, vm, dst, c.migrationMs, c.downMs, c.costBenefit);
      _e.module->SetSpi(spi);
      if (withoutSource) {
         _e.cluster.config->_hostsWithStats.insert(_e.cluster.Host(3));
      }
   }
}

TEST_F(MoveEvaluationTest, DownTimeCountsFromTheIgnoredLengthUnlessOffOrRelaxedAway)
{
   // VM 22 from host 1 to host 3, each of 20,000 MHz, empty at every load
   // and without a stable time, and no service interface (no poll
   // interval): the horizon is the migration time m. The copy's cost
   // squeezes nothing out of an empty host, so both migration gains are 0;
   // down, the source loses at worst the VM's largest CPU, 400 MHz, so the
   // worst down gain is min(0, 0) - 400 = -400. A down time dt that counts
   // gives ((m - dt) x 0 + dt x -400) / m, truncated, over 40,000 MHz; one
   // that does not gives 0.
   //  - m = 2 s, dt = 1 s, exactly the ignored length (1 s): counted,
   //    -400,000 / 2,000 = -200.
   //  - m = 400 ms, dt = 300 ms, under it: none at all (a down time of even
   //    1 ms would give -400 / 400 = -1).
   //  - A relaxed filter drops the down time only when its relaxation says
   //    so; the relaxation alone, without the filter relaxed, drops nothing.
   struct Case {
      const char* name;
      const char* useDownTime;
      const char* relax;
      bool relaxFilter;
      int64_t migrationMs, downMs;
      float costBenefit;
   };
   const float counted = -200.0f / 40000.0f;
   const Case cases[] = {
      {"exactly the ignored length", "1", "DISABLE", false, 2000, 1000, counted},
      {"under the ignored length", "1", "DISABLE", false, 400, 300, 0.0f},
      {"down time off", "0", "DISABLE", false, 2000, 1000, 0.0f},
      {"relaxed without the down time", "1", "RELAX_DOWNTIME", true, 2000, 1000, 0.0f},
      {"relaxed without the cost-benefit and the down time", "1", "RELAX_CB_DOWNTIME", true, 2000, 1000, 0.0f},
      {"relaxed without the cost-benefit only", "1", "RELAX_CB", true, 2000, 1000, counted},
      {"the down time's relaxation set, the filter not relaxed", "1", "RELAX_DOWNTIME", false, 2000, 1000, counted},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetOption("UseDownTime", c.useDownTime);
      SetOption("IgnoreDownTimeLessThan", "1");
      SetOption("SevereImbalanceRelaxCostBenefit", c.relax);
      Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
      algo->_relaxCostBenefitFilter = c.relaxFilter;
      QorRebalVm* vm = algo->FindRebalVm(22);
      QorResourceProvider* src = algo->FindResourceProvider(vm->GetHostId());
      QorResourceProvider* dst = algo->FindResourceProvider(3);
      ASSERT_EQ(src->GetId(), 1);
      for (QorResourceProvider* host : {src, dst}) {
         host->_capacity[QOR_RESOURCE_CPU] = 20000;
         host->_entitledSum[QOR_RESOURCE_CPU] = 0;
         host->_maxLoad[QOR_RESOURCE_CPU] = 0;
         host->_minLoad[QOR_RESOURCE_CPU] = 0;
         host->AsRebalHost()->_minStableDur[QOR_RESOURCE_CPU] = 0.0f;
      }
      vm->_maxStats[QOR_RESOURCE_CPU] = 400;
      QorSpi* spi = _e.module->GetSpi();
      _e.module->SetSpi(nullptr);
      ExpectCpuCostBenefitBothWays(*algo, vm, dst, c.migrationMs, c.downMs, c.costBenefit);
      _e.module->SetSpi(spi);
   }
}

TEST_F(MoveEvaluationTest, ConsumerFiguresKeptInTheEndsMatchAFreshEvaluation)
{
   // One ends object per consumer, reused across its destinations as the
   // search does, gives bit for bit what the evaluation that reads every
   // figure from the model gives; with shared memory pages, down and
   // migration times, stable durations on the hosts, each option that
   // decides whether the down time counts, and hosts so near their capacity
   // that the copy squeezes them (a VM's own host pays for its memory too).
   struct Case {
      const char* name;
      const char* useDownTime;
      const char* ignoreDownTimeLessThan;
      const char* relax;
      bool relaxFilter;
      bool migrationKnown;
      bool stableHosts;
      bool nearCapacity = false;
   };
   const Case cases[] = {
      {"defaults", "1", "1", "DISABLE", false, true, false},
      {"stable durations on the hosts", "1", "1", "DISABLE", false, true, true},
      {"down time off", "0", "1", "DISABLE", false, true, true},
      {"down times ignored below 2 s", "1", "2", "DISABLE", false, true, false},
      {"every down time counted", "1", "0", "DISABLE", false, true, true},
      {"down time relaxed", "1", "1", "RELAX_DOWNTIME", true, true, false},
      {"down time and cost-benefit relaxed", "1", "1", "RELAX_CB_DOWNTIME", true, true, false},
      {"cost-benefit relaxed only", "1", "1", "RELAX_CB", true, true, false},
      {"relax set but the filter not relaxed", "1", "1", "RELAX_CB_DOWNTIME", false, true, false},
      {"unknown migration time", "1", "1", "DISABLE", false, false, true},
      {"hosts near their capacity", "1", "1", "DISABLE", false, true, true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SetOption("UseDownTime", c.useDownTime);
      SetOption("IgnoreDownTimeLessThan", c.ignoreDownTimeLessThan);
      SetOption("SevereImbalanceRelaxCostBenefit", c.relax);
      Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
      algo->_relaxCostBenefitFilter = c.relaxFilter;
      for (const auto& hostEntry : algo->_resourceProviders) {
         QorRebalHost* host = hostEntry.second->AsRebalHost();
         ASSERT_NE(host, nullptr);
         host->_minStableDur[QOR_RESOURCE_CPU] = c.stableHosts ? 40.0f + 70.0f * (hostEntry.first % 4) : -1.0f;
         host->_minStableDur[QOR_RESOURCE_MEM] = c.stableHosts ? 700.0f - 90.0f * (hostEntry.first % 3) : -1.0f;
         if (c.nearCapacity) {
            host->_capacity[QOR_RESOURCE_CPU] = host->_entitledSum[QOR_RESOURCE_CPU] + 500;
            host->_capacity[QOR_RESOURCE_MEM] = host->_entitledSum[QOR_RESOURCE_MEM] + 1000;
            _e.cluster.Host(hostEntry.first)->_cpuMhz = 2601;
         }
      }
      int compared = 0;
      for (const auto& vmEntry : algo->_rebalVms) {
         QorRebalVm* vm = vmEntry.second.GetPtr();
         vm->_curMB = 4096 + static_cast<int>(vmEntry.first);
         vm->_zeroSharedMB = 512;
         vm->_sharedMB = 1024 + 64 * static_cast<int>(vmEntry.first % 7);
         // 1 ms (counted only when no down time is ignored), under 1 s,
         // exactly 1 s (the first down time counted at the default), and
         // over 2 s.
         const int downTimes[] = {1, 900, 1000, 2100};
         vm->_downTime = downTimes[vmEntry.first % 4];
         // 0 s is a known migration time.
         vm->_migrationTime = c.migrationKnown ? 300 * static_cast<int>(vmEntry.first % 5) : -1;
         QorMoveEnds ends = algo->MoveEndsOf(vm, nullptr);
         // Its own host too, where the source pays for the copy as well.
         for (const auto& hostEntry : algo->_resourceProviders) {
            QorResourceProvider* dst = hostEntry.second.GetPtr();
            ends.dstHost = dst->AsRebalHost();
            QorMoveProp kept(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
            QorMoveProp fresh(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
            ExpectKeptCostBenefitIsFresh(*algo, kept, fresh, ends,
                                         "vm " + std::to_string(vmEntry.first) + " to " +
                                            std::to_string(hostEntry.first));
            // Each resource's own value, unweighted, at given times.
            const QorMoveEnds freshEnds = algo->MoveEndsOf(vm, dst);
            for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
               for (const int64_t m : {int64_t{-1000}, int64_t{20000}, int64_t{900000}}) {
                  for (const int64_t dt : {int64_t{1}, int64_t{1500}}) {
                     float keptRatio = 0.0f;
                     float freshRatio = 0.0f;
                     const float keptRsc = algo->ComputeRscCostBenefit(kept, ends, r, m, dt, keptRatio);
                     const float freshRsc = algo->FullRscCostBenefit(fresh, freshEnds, r, m, dt, freshRatio);
                     EXPECT_EQ(std::memcmp(&keptRsc, &freshRsc, sizeof(float)), 0)
                        << "vm " << vmEntry.first << " to " << hostEntry.first << " rsc " << r << " m " << m
                        << " dt " << dt << ": " << keptRsc << " vs " << freshRsc;
                     EXPECT_EQ(keptRatio, freshRatio);
                  }
               }
            }
            EXPECT_EQ(algo->DownTimeVerdict(*vm, ends), algo->DownTimeTooLong(*vm)) << vmEntry.first;
            ++compared;
         }
         EXPECT_TRUE(ends.consumer.known);
         EXPECT_TRUE(ends.consumer.costKnown);
      }
      EXPECT_GT(compared, 0);
   }
}

TEST_F(MoveEvaluationTest, KeptFiguresOfAConsumerWithoutASourceHostMatchAFreshEvaluation)
{
   // Host 3 has no statistics, so VMs 25 and 27 on it have no working
   // source: their kept figures take the source's loads, capacity and
   // stable time as 0, as the evaluation from the model does, to the bit.
   _e.cluster.config->_hostsWithStats.erase(_e.cluster.Host(3));
   QorTest::LogCapture log; // the snapshot's errors about VMs 25 and 27
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   ASSERT_EQ(algo->FindResourceProvider(3), nullptr);
   for (const QorId hostId : {1, 2}) {
      QorRebalHost* host = algo->FindResourceProvider(hostId)->AsRebalHost();
      host->_minStableDur[QOR_RESOURCE_CPU] = 40.0f * static_cast<float>(hostId);
      host->_minStableDur[QOR_RESOURCE_MEM] = 600.0f;
      // Nearly full, so that the copy's cost squeezes out entitlement.
      host->_capacity[QOR_RESOURCE_CPU] = host->_entitledSum[QOR_RESOURCE_CPU] + 500;
      host->_capacity[QOR_RESOURCE_MEM] = host->_entitledSum[QOR_RESOURCE_MEM] + 1000;
      _e.cluster.Host(hostId)->_cpuMhz = 2601;
   }
   int nonZero = 0;
   for (const QorId vmId : {25, 27}) {
      QorRebalVm* vm = algo->FindRebalVm(vmId);
      vm->_migrationTime = 20;
      vm->_downTime = 2000;
      vm->_curMB = 4096;
      vm->_zeroSharedMB = 512;
      QorMoveEnds ends = algo->MoveEndsOf(vm, nullptr);
      ASSERT_EQ(ends.src, nullptr);
      for (const QorId hostId : {1, 2}) {
         QorResourceProvider* dst = algo->FindResourceProvider(hostId);
         ends.dstHost = dst->AsRebalHost();
         QorMoveProp kept(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
         QorMoveProp fresh(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
         const float keptValue = ExpectKeptCostBenefitIsFresh(
            *algo, kept, fresh, ends, "vm " + std::to_string(vmId) + " to " + std::to_string(hostId));
         nonZero += keptValue != 0.0f ? 1 : 0;
      }
   }
   EXPECT_GT(nonZero, 0);
}

// -------------------------------------------------------------- decisions

TEST_F(MoveEvaluationTest, MaxVmsLimitTurnsRatingNegative)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalHost* dst = static_cast<QorRebalHost*>(algo->FindResourceProvider(3));
   const QorMoveProp prop(algo->FindRebalVm(22), dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   dst->_wyxConstraintsMgr._maxVmsLBLimit = dst->_wyxConstraintsMgr._numVms;
   int rating = 2;
   algo->AdjustCostBenefitRatingForMaxVmsLimit(prop, rating);
   EXPECT_EQ(rating, -1);
   rating = -2;
   algo->AdjustCostBenefitRatingForMaxVmsLimit(prop, rating);
   EXPECT_EQ(rating, -2);
   dst->_wyxConstraintsMgr._maxVmsLBLimit = dst->_wyxConstraintsMgr._numVms + 1;
   rating = 1;
   algo->AdjustCostBenefitRatingForMaxVmsLimit(prop, rating);
   EXPECT_EQ(rating, 1);
}

TEST_F(MoveEvaluationTest, FilteredMovesAndTheirRelaxation)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   // Goodness within the minimum goodness: filtered until the minimum is
   // dropped to 0.
   algo->_minGoodness = 0.5f;
   EXPECT_FALSE(algo->MarkMoveFiltered(0, 0));
   EXPECT_TRUE(algo->_MGfiltering.load());
   EXPECT_EQ(Count(*algo, "MinGoodnessFiltering"), 1);
   algo->_minGoodness = 0.0f;
   EXPECT_TRUE(algo->MarkMoveFiltered(0, 0));

   // A slightly negative cost-benefit is relaxable by default, a clearly
   // negative one only when cost-benefit is dropped.
   EXPECT_FALSE(algo->MarkMoveFiltered(1, -2));
   EXPECT_FALSE(algo->_CBfiltering.load());
   EXPECT_FALSE(algo->MarkMoveFiltered(1, -1));
   EXPECT_TRUE(algo->_CBfiltering.load());
   EXPECT_EQ(Count(*algo, "CostBenefitFiltering"), 1);
   algo->_relaxCostBenefitFilter = true;
   EXPECT_TRUE(algo->MarkMoveFiltered(1, -1));
   EXPECT_FALSE(algo->MarkMoveFiltered(1, -2));
   SetOption("SevereImbalanceDropCostBenefit", "1");
   EXPECT_TRUE(algo->MarkMoveFiltered(1, -2));
   SetOption("SevereImbalanceDropCostBenefit", "0");
   SetOption("SevereImbalanceRelaxCostBenefit", "DISABLE");
   EXPECT_FALSE(algo->MarkMoveFiltered(1, -1));
   SetOption("SevereImbalanceRelaxMinGoodness", "0");
   EXPECT_FALSE(algo->MarkMoveFiltered(0, 0));
}

TEST_F(MoveEvaluationTest, DownTimeLimitRefusesMove)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   // 2,500 ms of down time counts as 0.9 s for a VM that is not
   // fault-tolerant: under the default limit, over a limit of 0 s.
   vm->_downTime = 2500;
   algo->ComputeMove(vm, dst);
   EXPECT_EQ(Count(*algo, "DownTimeThresholdExceeded"), 0);
   SetOption("VmMaxDownTime", "0");
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   const QorMoveProp refused = algo->ComputeMove(vm, dst);
   EXPECT_FALSE(refused.IsValid());
   EXPECT_EQ(Count(*algo, "DownTimeThresholdExceeded"), 1);
   // The refused move is traced without being rated: the lowest goodness
   // (-2^31, "%.4f" of it), no cost-benefit and no stars (-1).
   std::vector<std::string> summaries;
   for (const QorTest::LogLine& line : log.Lines()) {
      if (line.Bare().rfind("balanceImprove: ", 0) == 0) {
         summaries.push_back(line.Bare());
      }
   }
   ASSERT_EQ(summaries.size(), 1u);
   EXPECT_EQ(summaries[0].rfind("balanceImprove: -2147483648.0000, costBenefit: 0.0000,stars: -1, reason: ", 0), 0u)
      << summaries[0];
   // No down time at all is not over a limit of 0 s.
   vm->_downTime = 0;
   EXPECT_FALSE(algo->DownTimeTooLong(*vm));
   algo->ComputeMove(vm, dst);
   EXPECT_EQ(Count(*algo, "DownTimeThresholdExceeded"), 1);
}

TEST_F(MoveEvaluationTest, AffinitySetGoodnessMovesAllItsGroups)
{
   // An affinity set of two groups, VMs 20 and 21 on host 1 and VM 23 on
   // host 2, moved to host 3. Each resource's goodness is the drop of the
   // deviation of the hosts' loads when both groups leave their hosts and
   // host 3 takes them all: loads (entitled / capacity) before
   // {E1/C1, E2/C2, E3/C3}, after {(E1-g20)/C1, (E2-g23)/C2,
   // (E3+g20+g23)/C3}. The source ratio is the larger source load before
   // the move, the destination ratio host 3's load after it. SIO has no
   // metric here: no goodness, a source ratio of 1 and a destination ratio
   // of 0.
   AffineVm20With21And23();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   const Brakvel::Ref<QorAffinGroupInfo> g20 = algo->FindRebalVm(20)->_affinGroupInfo;
   const Brakvel::Ref<QorAffinGroupInfo> g23 = algo->FindRebalVm(23)->_affinGroupInfo;
   ASSERT_FALSE(g20.IsNull() || g23.IsNull());
   ASSERT_EQ(g20->GetHostId(), 1);
   ASSERT_EQ(g23->GetHostId(), 2);
   const Brakvel::Ref<QorAffinSetInfo> set = Brakvel::MakeRef<QorAffinSetInfo>(QorAffinGroupSet{g20, g23});
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const QorMoveProp prop(set.GetPtr(), dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   const bool raw = algo->_useRawCapacityLoadBal;
   for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      SCOPED_TRACE(r);
      double entitled[4] = {};
      double capacity[4] = {};
      for (const QorId id : {1, 2, 3}) {
         const QorResourceProvider* host = algo->FindResourceProvider(id);
         ASSERT_EQ(host->_state, QOR_HOST_OK);
         entitled[id] = host->_entitledSum[r];
         capacity[id] = raw ? host->_rawCap[r] : host->_avgUserAvail[r];
      }
      const double m20 = g20->GetEntitledResource(r);
      const double m23 = g23->GetEntitledResource(r);
      ASSERT_GT(m20, 0.0);
      ASSERT_GT(m23, 0.0);
      const std::vector<double> before = {entitled[1] / capacity[1], entitled[2] / capacity[2],
                                          entitled[3] / capacity[3]};
      const std::vector<double> after = {(entitled[1] - m20) / capacity[1], (entitled[2] - m23) / capacity[2],
                                         (entitled[3] + m20 + m23) / capacity[3]};
      const auto deviation = [](const std::vector<double>& v) {
         const double mean = (v[0] + v[1] + v[2]) / 3.0;
         return std::sqrt(((v[0] - mean) * (v[0] - mean) + (v[1] - mean) * (v[1] - mean) +
                           (v[2] - mean) * (v[2] - mean)) / 3.0);
      };
      float srcRatio = -1.0f;
      float dstRatio = -1.0f;
      const float goodness = algo->ComputeMoveRscGoodness(prop, r, srcRatio, dstRatio);
      EXPECT_NEAR(goodness, deviation(before) - deviation(after), 1e-6);
      EXPECT_NEAR(srcRatio, std::max(before[0], before[1]), 1e-6);
      EXPECT_NEAR(dstRatio, after[2], 1e-6);
   }
   float srcRatio = -1.0f;
   float dstRatio = -1.0f;
   EXPECT_EQ(algo->ComputeMoveRscGoodness(prop, QOR_RESOURCE_SIO, srcRatio, dstRatio), 0.0f);
   EXPECT_EQ(srcRatio, 1.0f);
   EXPECT_EQ(dstRatio, 0.0f);

   // A single VM's move (VM 22 of host 1) through the same entry: its own
   // goodness from its host, as the entry that is given the source finds.
   QorRebalVm* vm = algo->FindRebalVm(22);
   ASSERT_TRUE(vm->_affinGroupInfo.IsNull());
   const QorMoveProp single(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   float fromSource[2] = {};
   const float withSource = algo->ComputeMoveRscGoodness(single, algo->FindResourceProvider(vm->GetHostId()),
                                                         QOR_RESOURCE_CPU, fromSource[0], fromSource[1]);
   EXPECT_NE(withSource, 0.0f);
   EXPECT_EQ(algo->ComputeMoveRscGoodness(single, QOR_RESOURCE_CPU, srcRatio, dstRatio), withSource);
   EXPECT_EQ(srcRatio, fromSource[0]);
   EXPECT_EQ(dstRatio, fromSource[1]);
}

TEST_F(MoveEvaluationTest, AffinitySetMoveIsWeighedByItsDestinationsLoadAfterIt)
{
   // The set of the test above (VMs 20 and 21 of host 1, VM 23 of host 2)
   // to host 3, whose CPU capacity is cut so that the set takes it to 5/4
   // of its capacity while every load the snapshot saw stays at most 1:
   // only the set's destination ratio, host 3's load after the move, is
   // over 1. The weights are then those of an overcommitted CPU, 1 - s =
   // 0.75 for CPU and s = 0.25 (SecondaryMetricWeight 25 %) for memory,
   // not the even 0.5 and 0.5 of loads all within capacity.
   AffineVm20With21And23();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   const Brakvel::Ref<QorAffinGroupInfo> g20 = algo->FindRebalVm(20)->_affinGroupInfo;
   const Brakvel::Ref<QorAffinGroupInfo> g23 = algo->FindRebalVm(23)->_affinGroupInfo;
   ASSERT_FALSE(g20.IsNull() || g23.IsNull());
   const Brakvel::Ref<QorAffinSetInfo> set = Brakvel::MakeRef<QorAffinSetInfo>(QorAffinGroupSet{g20, g23});
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   const int cut = static_cast<int>(
      (dst->_entitledSum[QOR_RESOURCE_CPU] + g20->GetEntitledResource(QOR_RESOURCE_CPU) +
       g23->GetEntitledResource(QOR_RESOURCE_CPU)) * 4 / 5);
   dst->_rawCap[QOR_RESOURCE_CPU] = cut;
   dst->_avgUserAvail[QOR_RESOURCE_CPU] = cut;
   QorMoveProp prop(set.GetPtr(), dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   float goodness[QOR_RESOURCE_NUM] = {};
   for (const QorResource r : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      SCOPED_TRACE(r);
      ASSERT_LE(algo->_maxDcRatio[r], 1.0f);
      float srcRatio = 0.0f;
      float dstRatio = 0.0f;
      goodness[r] = algo->ComputeMoveRscGoodness(prop, r, srcRatio, dstRatio);
      ASSERT_LE(srcRatio, 1.0f);
      if (r == QOR_RESOURCE_CPU) {
         ASSERT_NEAR(dstRatio, 1.25f, 1e-3f);
      } else {
         ASSERT_LE(dstRatio, 1.0f);
      }
   }
   ASSERT_NE(goodness[QOR_RESOURCE_CPU], goodness[QOR_RESOURCE_MEM]);
   EXPECT_FLOAT_EQ(algo->ComputeMoveGoodness(prop),
                   0.75f * goodness[QOR_RESOURCE_CPU] + 0.25f * goodness[QOR_RESOURCE_MEM]);
}

TEST_F(MoveEvaluationTest, DownTimeLimitOfFaultTolerantVms)
{
   // A fault-tolerant VM's down time counts whole, in seconds, against
   // VmMaxDownTimeFT (5 s by default); another VM's counts as at most 0.9 s
   // against VmMaxDownTime (50 s by default). Too long only above the limit.
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   struct Case {
      bool ft;
      int downMs;
      bool tooLong;
   };
   const Case cases[] = {
      {true, 5000, false}, // 5 s, at the limit
      {true, 5004, true},  // 5.004 s
      {true, 900, false},  //
      {false, 5004, false}, // 0.9 s
   };
   for (const Case& c : cases) {
      vm->_snapshotVm->_ftInfo = c.ft ? Brakvel::MakeRef<QorVmFtInfo>() : Brakvel::Ref<QorVmFtInfo>();
      vm->_downTime = c.downMs;
      EXPECT_EQ(c.tooLong, algo->DownTimeTooLong(*vm)) << c.ft << " " << c.downMs;
   }
   vm->_snapshotVm->_ftInfo = Brakvel::Ref<QorVmFtInfo>();
}

TEST_F(MoveEvaluationTest, CostBenefitOfAResourceWithoutCapacityIsZero)
{
   // Without CPU capacity on either host the gains have nothing to be
   // weighed against: the CPU cost-benefit is 0, on the path that knows the
   // source's terms as on the full one, whatever the migration time.
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(vm->GetHostId());
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   ASSERT_NE(src, dst);
   src->_capacity[QOR_RESOURCE_CPU] = 0;
   dst->_capacity[QOR_RESOURCE_CPU] = 0;
   QorMoveEnds ends = algo->MoveEndsOf(vm, nullptr);
   ends.dstHost = dst->AsRebalHost();
   QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   algo->ComputeCostBenefit(prop, ends);
   ASSERT_TRUE(ends.consumer.costKnown);
   for (const int64_t m : {int64_t{-1000}, int64_t{20000}, int64_t{900000}}) {
      float ratio = 0.0f;
      EXPECT_EQ(0.0f, algo->ComputeRscCostBenefit(prop, ends, QOR_RESOURCE_CPU, m, 1500, ratio)) << m;
      EXPECT_EQ(0.0f, algo->FullRscCostBenefit(prop, algo->MoveEndsOf(vm, dst), QOR_RESOURCE_CPU, m, 1500, ratio))
         << m;
   }
}

TEST_F(MoveEvaluationTest, ComputeMoveAcceptsOnlyGoodMoves)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   SetOption("CostBenefit", "0");
   algo->_minGoodness = 0.0f;
   // Without cost-benefit a move passes on its goodness alone.
   QorMoveProp bad = algo->ComputeMove(algo->FindRebalVm(25), algo->FindResourceProvider(1));
   EXPECT_FALSE(bad.IsValid());
   QorMoveProp probe(algo->FindRebalVm(22), algo->FindResourceProvider(3), QOR_REASON_INVALID, 0.0f, -1, 0.0f);
   const int rating = algo->RateMoveGoodness(algo->ComputeMoveGoodness(probe));
   const QorMoveProp good = algo->ComputeMove(algo->FindRebalVm(22), algo->FindResourceProvider(3));
   EXPECT_EQ(good.IsValid(), rating >= 0);
   if (good.IsValid()) {
      EXPECT_EQ(good._goodness, probe._goodness);
      EXPECT_EQ(good._costbenefit, 0.0f);
   }
}

TEST_F(MoveEvaluationTest, MandatoryMoveFilter)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   SetOption("CostBenefit", "0");
   QorMoveProp prop(algo->FindRebalVm(22), algo->FindResourceProvider(3), QOR_REASON_INVALID, 0.1f, 1, 0.0f);
   EXPECT_TRUE(algo->FilterWithCostBenefit(prop));
   EXPECT_EQ(prop._rating, 4); // min(4, 1 + MinStarsForMandMoves)
   prop._rating = 0;
   SetOption("MinStarsForMandMoves", "2");
   EXPECT_TRUE(algo->FilterWithCostBenefit(prop));
   EXPECT_EQ(prop._rating, 2);
   prop._rating = -1;
   EXPECT_FALSE(algo->FilterWithCostBenefit(prop));
   EXPECT_EQ(prop._rating, -1);
}

TEST_F(MoveEvaluationTest, MandatoryMoveFilterAddsTheCostBenefitsTenths)
{
   // The admission check adds the cost-benefit's tenths, truncated and
   // floored at -4, to the move's stars, and refuses it below 0 stars.
   // Without a migration time and with stable times longer than the poll
   // interval, a resource's cost-benefit is its steady gain over the two
   // capacities; with a secondary weight of 0 and only the CPU above its
   // capacity, the move's is the CPU's. M is the VM's CPU entitlement, the
   // source holds it and has `srcCap`, the destination `dstCap`.
   //  - a full destination and a source with room: the gain is -M;
   //  - an overloaded source (2M on M) and a destination with room: +M.
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   SetOption("SecondaryMetricWeight", "0");
   QorRebalVm* vm = algo->FindRebalVm(22);
   QorResourceProvider* src = algo->FindResourceProvider(vm->GetHostId());
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   ASSERT_NE(src, dst);
   vm->_migrationTime = -1;
   for (QorResourceProvider* host : {src, dst}) {
      host->AsRebalHost()->_minStableDur[QOR_RESOURCE_CPU] = 1000.0f;
      host->AsRebalHost()->_minStableDur[QOR_RESOURCE_MEM] = 1000.0f;
   }
   const int m = vm->GetEntitledResource(QOR_RESOURCE_CPU);
   ASSERT_GT(m, 0);
   struct Case {
      const char* name;
      int srcLoad, srcCap, dstLoad, dstCap;
      float costBenefit;
      int rating;
      bool admitted;
   };
   const Case cases[] = {
      // -M / 2M = -0.5: -5 tenths, floored at -4.
      {"-0.5 floored at -4 tenths", m, m, m, m, -0.5f, 4, true},
      {"-0.5 against 3 stars", m, m, m, m, -0.5f, 3, false},
      // -M / (16M / 3) = -0.1875: -1.875 tenths, truncated to -1.
      {"-0.1875 takes one star", m, m, 13 * m / 3, 13 * m / 3, -static_cast<float>(m) / (m + 13 * m / 3), 1, true},
      {"-0.1875 against 0 stars", m, m, 13 * m / 3, 13 * m / 3, -static_cast<float>(m) / (m + 13 * m / 3), 0, false},
      // M / 10.5M: 0.952 tenths, truncated to 0.
      {"0.095 adds nothing", 2 * m, m, 0, 19 * m / 2, static_cast<float>(m) / (m + 19 * m / 2), -1, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      src->_entitledSum[QOR_RESOURCE_CPU] = c.srcLoad;
      src->_capacity[QOR_RESOURCE_CPU] = c.srcCap;
      dst->_entitledSum[QOR_RESOURCE_CPU] = c.dstLoad;
      dst->_capacity[QOR_RESOURCE_CPU] = c.dstCap;
      QorMoveProp prop(vm, dst, QOR_REASON_INVALID, 0.1f, c.rating, 0.0f);
      EXPECT_EQ(algo->FilterWithCostBenefit(prop), c.admitted);
      EXPECT_FLOAT_EQ(prop._costbenefit, c.costBenefit);
   }
}

TEST_F(MoveEvaluationTest, HistogramCountsEveryConcurrentRefusal)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   const std::vector<std::string> keys = {"a", "b", "c"};
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&algo, &keys] {
         for (int n = 0; n < 500; ++n) {
            algo->UpdateLBFaultsHistogram(keys[n % keys.size()]);
         }
      });
   }
   for (std::thread& t : threads) {
      t.join();
   }
   EXPECT_EQ(Count(*algo, "a") + Count(*algo, "b") + Count(*algo, "c"), 2000);
   EXPECT_EQ(algo->_lbFaultsHistogram.size(), 3u);
}

TEST_F(MoveEvaluationTest, RefusedDestinationCountsItsFault)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorResourceProvider* dst = algo->FindResourceProvider(3);
   // VM 21 reserves 1,000 MHz; a destination without CPU capacity refuses it.
   dst->_capacity[QOR_RESOURCE_CPU] = 0;
   dst->_rawCap[QOR_RESOURCE_CPU] = 0;
   const QorMoveProp refused = algo->ComputeMove(algo->FindRebalVm(21), dst);
   EXPECT_FALSE(refused.IsValid());
   ASSERT_EQ(algo->_lbFaultsHistogram.size(), 1u);
   EXPECT_FALSE(algo->_lbFaultsHistogram.begin()->first.empty());
   EXPECT_EQ(algo->_lbFaultsHistogram.begin()->second._value.load(), 1);
}

} // namespace

// ------------------------------------------- the search's own evaluation path

// Every candidate of the small cluster, in the search's order: VM (or its
// group) by VM id, destinations by id other than its host.
template <class Visit>
void ForEachSearchCandidate(QorRebalanceAlgorithm& algo, Visit visit)
{
   for (const auto& vmEntry : algo._rebalVms) {
      QorRebalVm* vm = vmEntry.second.GetPtr();
      if (vm->_state == QOR_VM_SPARE) {
         continue;
      }
      QorResourceConsumerInfo* consumer = vm;
      if (!vm->_affinGroupInfo.IsNull()) {
         consumer = vm->_affinGroupInfo.GetPtr();
      }
      const QorId srcId = consumer->GetHostId();
      QorResourceProvider* src = algo.FindResourceProvider(srcId);
      if (src == nullptr || !consumer->ConsumerAutoMig()) {
         continue;
      }
      for (const auto& hostEntry : algo._resourceProviders) {
         QorResourceProvider* dst = hostEntry.second.GetPtr();
         if (hostEntry.first != srcId && algo.IsSrcMoreLoaded(src, dst)) {
            visit(consumer, dst);
         }
      }
   }
}

// The trace the evaluation writes from the values it computed is the
// proposal's own trace, which computes them again.
TEST_F(MoveEvaluationTest, EvaluationTraceIsTheProposalsTrace)
{
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   int compared = 0;
   for (const auto& vmEntry : algo->_rebalVms) {
      QorRebalVm* vm = vmEntry.second.GetPtr();
      for (const auto& hostEntry : algo->_resourceProviders) {
         QorResourceProvider* dst = hostEntry.second.GetPtr();
         if (vm->GetHostId() == QOR_INVALID_ID || hostEntry.first == vm->GetHostId()) {
            continue;
         }
         const size_t before = log.Lines().size();
         const QorMoveProp result = algo->ComputeMove(vm, dst);
         std::vector<std::string> traced;
         const std::vector<QorTest::LogLine> lines = log.Lines();
         for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].Bare().rfind("Balance move: ", 0) == 0 || !traced.empty()) {
               traced.push_back(lines[i].Bare());
            }
         }
         if (traced.empty()) {
            continue; // refused before the trace
         }
         QorMoveProp probe(vm, dst, QOR_REASON_INVALID, -2147483648.0f, -1, 0.0f);
         algo->ComputeMoveGoodness(probe);
         algo->ComputeCostBenefit(probe);
         const size_t mid = log.Lines().size();
         probe.Print(*algo, "Balance", "move", result.IsValid());
         std::vector<std::string> expected;
         const std::vector<QorTest::LogLine> after = log.Lines();
         for (size_t i = mid; i < after.size(); ++i) {
            expected.push_back(after[i].Bare());
         }
         EXPECT_EQ(traced, expected) << vm->GetName() << " to " << dst->GetName();
         ++compared;
      }
   }
   EXPECT_GT(compared, 3);
}

// The trace written from the evaluation's values shows every real as the
// logger formats it, whether this thread formatted the same value before,
// formatted others in its place meanwhile (thousands of values share a
// place among the ones the thread keeps), or never met it: reals of every
// kind, each traced twice among many others, the source's pair repeated over several moves as a
// consumer's destinations repeat it.
void ExpectTraceShowsRealsAsTheLoggerFormatsThem(const Brakvel::Ref<QorRebalanceAlgorithm>& algo)
{
   QorRebalVm* vm = algo->FindRebalVm(20);
   ASSERT_TRUE(vm != nullptr);
   QorResourceProvider* src = algo->FindResourceProvider(vm->GetHostId());
   QorResourceProvider* dst = nullptr;
   for (const auto& host : algo->_resourceProviders) {
      if (host.first != vm->GetHostId()) {
         dst = host.second.GetPtr();
      }
   }
   ASSERT_TRUE(src != nullptr && dst != nullptr);
   const float inf = std::numeric_limits<float>::infinity();
   std::vector<float> reals = {0.0f, -0.0f, 1.0f, 0.5f, 1e-5f, -1.6450881958007812e-05f, 0.36822509765625f,
                               1.2879687547683716f, 9.5367431640625e-05f, 123456.78f, 16777216.0f, 1e30f,
                               -2147483648.0f, std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::quiet_NaN(), inf, -inf};
   uint32_t state = 0x2545F491u;
   const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
   };
   while (reals.size() < 30000) {
      // Entitlement ratios, goodnesses near 0, and any bits at all.
      reals.push_back(static_cast<float>(next() % 4000000) / 1048576.0f);
      reals.push_back(static_cast<float>(static_cast<int32_t>(next() % 200001) - 100000) * 1.3e-9f);
      const uint32_t bits = next();
      float any = 0.0f;
      std::memcpy(&any, &bits, sizeof any);
      reals.push_back(any);
   }
   const auto text = [](float value) { return Brakvel::PrintFormatter(value).ToString(); };
   const auto fixed = [](float value) { return Brakvel::PrintFormatter::ToString("%.4f", value); };
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   std::vector<std::string> expected;
   // Per move: per resource its destination's before and after and its
   // goodness, then the move's goodness and cost-benefit.
   const size_t perMove = 3 * algo->_rscVec.size() + 2;
   // Moves whose reals are all one value not met before: a text formatted
   // anew is shown right wherever it recurs within the move.
   reals.resize(reals.size() - reals.size() % perMove);
   for (const float same : {7.25e-3f, 3.1415927f, -6.5e-5f}) {
      reals.insert(reals.end(), perMove, same);
   }
   // Cost-benefits close together, two thousand texts of four decimals
   // whose values share their leading bits by the dozen.
   for (int i = 0; i < 2048; ++i) {
      reals.insert(reals.end(), perMove - 1, 0.5f);
      reals.push_back(0.25f + static_cast<float>(i) * 1.0e-4f);
   }
   for (int round = 0; round < 2; ++round) {
      for (size_t first = 0; first + perMove <= reals.size(); first += perMove) {
         // The source's pair changes every fourth move only.
         const size_t source = first - first % (4 * perMove);
         QorMoveTrace trace;
         for (size_t k = 0; k < algo->_rscVec.size(); ++k) {
            const QorResource r = algo->_rscVec[k];
            EntitledChange& change = trace.change[r];
            change.srcBefore = reals[source + 2 * k];
            change.srcAfter = reals[source + 2 * k + 1];
            change.destBefore = reals[first + 3 * k];
            change.destAfter = reals[first + 3 * k + 1];
            trace.goodness[r] = reals[first + 3 * k + 2];
         }
         const QorMoveProp prop(vm, dst, static_cast<QorReasonCode>(first % (QOR_REASON_INVALID + 1)),
                                reals[first + perMove - 2], static_cast<int>(first % 7) - 1,
                                reals[first + perMove - 1]);
         const bool taken = first % 3 == 0;
         prop.Print(*algo, "Balance", "move", taken, src, trace);
         expected.push_back(std::string("Balance move: move-") + (taken ? "rec" : "norec") + ", move " +
                            vm->GetName() + " from " + src->GetName() + " to " + dst->GetName());
         for (const QorResource r : algo->_rscVec) {
            const EntitledChange& change = trace.change[r];
            expected.push_back(std::string(QorResourceStr(r)) + ": " + text(change.srcBefore) + " " +
                               text(change.srcAfter) + " " + text(change.destBefore) + " " +
                               text(change.destAfter) + " " + text(trace.goodness[r]));
         }
         expected.push_back("balanceImprove: " + fixed(prop._goodness) + ", costBenefit: " +
                            fixed(prop._costbenefit) + ",stars: " + std::to_string(prop._rating) +
                            ", reason: " + ReasonCodeToIdentifier(prop._reason) + " ");
      }
   }
   const std::vector<QorTest::LogLine> lines = log.Lines();
   ASSERT_EQ(lines.size(), expected.size());
   for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].Bare(), expected[i]) << "line " << i;
   }
}

TEST_F(MoveEvaluationTest, TraceFromComputedValuesShowsRealsAsTheLoggerFormatsThem)
{
   ExpectTraceShowsRealsAsTheLoggerFormatsThem(Algo());
}

// The same with the texts a rebalance module keeps for its traces: every
// real found in a slot of the thread's table, or written anew where another
// value holds the slot.
TEST_F(MoveEvaluationTest, MovePropTraceWithKeptTextsShowsRealsAsTheLoggerFormatsThem)
{
   _e.module->_moveTraceTexts = std::make_shared<QorMoveTraceTexts>();
   ExpectTraceShowsRealsAsTheLoggerFormatsThem(Algo());
}

// The source's pair of reals is kept as one text while the next move has
// the same pair (the same bits of both): a pair of two zeros first, pairs
// that share all their bits but in the other order, or differ in a sign
// only, are each written anew.
TEST_F(MoveEvaluationTest, MovePropTraceWritesEachNewSourcePairAnew)
{
   _e.module->_moveTraceTexts = std::make_shared<QorMoveTraceTexts>();
   Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
   QorRebalVm* vm = algo->FindRebalVm(20);
   QorResourceProvider* src = algo->FindResourceProvider(1);
   QorResourceProvider* dst = algo->FindResourceProvider(2);
   const std::pair<float, float> pairs[] = {{0.0f, 0.0f},  {0.5f, 0.25f}, {0.25f, 0.5f}, {0.5f, -0.25f},
                                            {0.5f, 0.25f}, {0.5f, 0.25f}, {0.0f, 0.0f}};
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   std::vector<std::string> expected;
   const QorMoveProp prop(vm, dst, hostMaint, 1.0f, 3, 2.0f);
   for (const auto& pair : pairs) {
      QorMoveTrace trace;
      for (const QorResource r : algo->_rscVec) {
         trace.change[r] = EntitledChange();
         trace.change[r].srcBefore = pair.first;
         trace.change[r].srcAfter = pair.second;
         trace.change[r].destBefore = 0.125f;
         trace.change[r].destAfter = 0.375f;
         trace.goodness[r] = 0.0f;
      }
      prop.Print(*algo, "Balance", "move", true, src, trace);
      expected.push_back("Balance move: move-rec, move vm-20 from host-1 to host-2");
      for (const QorResource r : algo->_rscVec) {
         expected.push_back(std::string(QorResourceStr(r)) + ": " + Brakvel::PrintFormatter(pair.first).ToString() +
                            " " + Brakvel::PrintFormatter(pair.second).ToString() + " 0.125 0.375 0");
      }
      expected.push_back(std::string("balanceImprove: 1.0000, costBenefit: 2.0000,stars: 3, reason: ") +
                         ReasonCodeToIdentifier(hostMaint) + " ");
   }
   std::vector<std::string> lines;
   for (const QorTest::LogLine& line : log.Lines()) {
      lines.push_back(line.Bare());
   }
   EXPECT_EQ(lines, expected);
}

// The kept texts are written while they are read, so each thread must have
// tables of its own in each holder, and find the same ones on every call
// (else nothing is kept from one move to the next). A thread that switches
// holders comes back to the tables it had; two threads, or two holders,
// never share tables.
TEST(MovePropTraceTexts, EachThreadKeepsTablesOfItsOwnInEachHolder)
{
   QorMoveTraceTexts first;
   QorMoveTraceTexts second;
   const void* const mine = &first.ForThisThread();
   EXPECT_EQ(&first.ForThisThread(), mine);
   const void* const mineInSecond = &second.ForThisThread();
   EXPECT_NE(mineInSecond, mine);
   // Back to the first holder after the second, and again to the second.
   EXPECT_EQ(&first.ForThisThread(), mine);
   EXPECT_EQ(&second.ForThisThread(), mineInSecond);

   const void* theirs = nullptr;
   const void* theirsAgain = nullptr;
   std::thread other([&] {
      theirs = &first.ForThisThread();
      theirsAgain = &first.ForThisThread();
   });
   other.join();
   EXPECT_NE(theirs, mine);
   EXPECT_NE(theirs, mineInSecond);
   EXPECT_EQ(theirsAgain, theirs);
   // The other thread's tables stay with the holder after it ends; this
   // thread's are still its own.
   EXPECT_EQ(&first.ForThisThread(), mine);
}

// The same for the first holder a process makes, the one a rebalance module
// of a simulation or a dump replay gets, on a thread's very first call: in
// a process of its own (the style "threadsafe" starts the test program
// anew), where no holder was made before. Exit status 0 when the thread
// finds the same tables after using a second holder, 1 when not.
TEST(MovePropTraceTexts, FirstHolderOfAProcessKeepsItsTablesFromTheFirstCall)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         QorMoveTraceTexts first;
         const void* const mine = &first.ForThisThread();
         QorMoveTraceTexts second;
         const void* const mineInSecond = &second.ForThisThread();
         std::exit(mine != mineInSecond && &first.ForThisThread() == mine ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The search answers its candidates from the compatible hosts it looked up
// once per consumer and the ends it found once: the same best move and the
// same refusal counts as ComputeMove asked candidate by candidate.
TEST_F(MoveEvaluationTest, SearchMatchesComputeMoveCandidateByCandidate)
{
   // Restricted compatible hosts, so that the search refuses candidates on
   // affinity as well as on capacity.
   QorHostSet onlyFirst;
   onlyFirst.AddHostId(1);
   _e.cluster.Vm(22)->_compatSet = onlyFirst;
   QorHostSet notSecond;
   notSecond.AddHostId(1);
   notSecond.AddHostId(3);
   _e.cluster.Vm(24)->_compatSet = notSecond;
   for (const char* items : {"1", "4"}) {
      SetOption("MaxWyxCalcThreads", items);
      SetOption("WyxCalcPerThread", "1");
      Brakvel::Ref<QorRebalanceAlgorithm> algo = Algo();
      algo->_minGoodness = 0.0f;
      QorMoveProp expected;
      ForEachSearchCandidate(*algo, [&](QorResourceConsumerInfo* consumer, QorResourceProvider* dst) {
         const QorMoveProp prop = algo->ComputeMove(consumer, dst);
         if (algo->_module->_isNwyxEnabled) {
            algo->CheckForNetworkBestMove(expected, prop);
         } else if (prop.IsValid() && (!expected.IsValid() || prop._goodness > expected._goodness)) {
            expected = prop;
         }
      });
      std::map<std::string, int> expectedCounts;
      for (const auto& entry : algo->_lbFaultsHistogram) {
         expectedCounts[entry.first] = entry.second._value.load();
      }
      algo->_lbFaultsHistogram.clear();

      QorMoveProp best;
      algo->GetBestMove(true, best);
      std::map<std::string, int> counts;
      for (const auto& entry : algo->_lbFaultsHistogram) {
         counts[entry.first] = entry.second._value.load();
      }
      EXPECT_EQ(counts, expectedCounts) << items;
      EXPECT_NE(counts.count("kox.fault.WyxZabrixIncompatibleFault"), 0u) << items;
      ASSERT_EQ(best.IsValid(), expected.IsValid()) << items;
      if (best.IsValid()) {
         EXPECT_EQ(best._target, expected._target) << items;
         EXPECT_EQ(best._dest, expected._dest) << items;
         EXPECT_EQ(best._goodness, expected._goodness) << items;
         EXPECT_EQ(best._costbenefit, expected._costbenefit) << items;
         EXPECT_EQ(best._rating, expected._rating) << items;
      }
   }
}

// ------------------------------------------ groups near a destination's limits

namespace {

// Hosts 1 to 3 of 20000 MHz and 65536 MB under a root pool 10. Host 1 runs
// the pair 101 and 102 (affine: they move together; 2 vCPUs, 8192 MB,
// 4000 MHz and 2048 MB reserved each, 6000 MHz of demand) and VM 103; host 2
// runs VM 201 (2 vCPUs, `residentMB`); host 3 runs VM 301.
QorTest::Cluster MakePairCluster(int residentMB)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 20000, 65536).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, QorTest::Cpu(), QorTest::Mem());
   for (const QorId id : {QorId{101}, QorId{102}}) {
      b.Vm(id, 10, 1, QorTest::Cpu().Reserve(4000), QorTest::Mem().Reserve(2048), 2, 8192).Demand(id, 6000, 4096);
   }
   b.Vm(103, 10, 1, QorTest::Cpu(), QorTest::Mem(), 2, 4096).Demand(103, 6000, 2048);
   b.Vm(201, 10, 2, QorTest::Cpu(), QorTest::Mem(), 2, residentMB).Demand(201, 500, 1024);
   b.Vm(301, 10, 3, QorTest::Cpu(), QorTest::Mem(), 2, 4096).Demand(301, 500, 1024);
   QorTest::Cluster cluster = b.Build();
   cluster.Vm(101)->AddAffineVm(102);
   cluster.Vm(102)->AddAffineVm(101);
   cluster.AllowEveryHost();
   return cluster;
}

} // namespace

TEST(MoveEvaluationGroups, AGroupNearEachLimitOfItsDestinationIsCheckedAsTheFullCheckDoes)
{
   // The pair's destination, host 2, is set so that exactly the pair fits,
   // or one unit less; each VM of the pair fits alone either way. The
   // search's checks of the candidate, from the figures it kept of the pair
   // at an earlier destination (host 3), refuse the pair exactly where the
   // full checks do, with the same fault; and no best move takes the pair
   // over the limit.
   struct Case {
      const char* name;
      const char* overcommitPct; // MaxHostMemOvercommitPct
      // Sets host 2's model before the algorithm is made (the pair needs 2
      // VMs, 4 vCPUs and 16384 MB of configured memory).
      std::function<void(QorTest::Cluster&, bool over)> model;
      // Sets host 2's working copy after.
      std::function<void(QorRebalHost&, const QorResourceConsumerInfo& pair, bool over)> working;
      const char* fault;
   };
   const auto noModel = [](QorTest::Cluster&, bool) {};
   const auto noWorking = [](QorRebalHost&, const QorResourceConsumerInfo&, bool) {};
   const auto reserved = [](QorResource r) {
      return [r](QorRebalHost& host, const QorResourceConsumerInfo& pair, bool over) {
         // What the host's other VMs need leaves room for exactly the
         // pair's minimum on it, or one less.
         host._minUsed[r] = host._capacity[r] - pair.GetNeededMin(r, &host) + (over ? 1 : 0);
      };
   };
   const Case cases[] = {
      {"memory overcommit", "0",
       [](QorTest::Cluster& cl, bool over) { cl.Vm(201)->_memMB = 65536 - 16384 + (over ? 1 : 0); }, noWorking,
       "kox.fault.InsufficientResourcesFault"},
      {"VM count", "-1", [](QorTest::Cluster& cl, bool over) { cl.Host(2)->_maxVms = over ? 2 : 3; }, noWorking,
       "kox.fault.InsufficientResourcesFault"},
      {"vCPUs", "-1", [](QorTest::Cluster& cl, bool over) { cl.Host(2)->_maxVcpus = over ? 5 : 6; }, noWorking,
       "kox.fault.NumVirtualCpusExceedsLimit"},
      {"CPU reservations", "-1", noModel, reserved(QOR_RESOURCE_CPU), "kox.fault.InsufficientHostCpuCapacityFault"},
      {"memory reservations", "-1", noModel, reserved(QOR_RESOURCE_MEM),
       "kox.fault.InsufficientHostMemoryCapacityFault"},
   };
   for (const Case& c : cases) {
      for (const bool over : {false, true}) {
         SCOPED_TRACE(std::string(c.name) + (over ? ", one over" : ", at the limit"));
         QorTest::EngineCluster e(MakePairCluster(4096));
         e.MeasureAllHosts();
         ASSERT_EQ(e.module->GetOptions()->SetOption("MaxHostMemOvercommitPct", c.overcommitPct), QOR_OK);
         c.model(e.cluster, over);
         Brakvel::Ref<QorRebalanceAlgorithm> algo = e.Algorithm();
         QorRebalVm* first = algo->FindRebalVm(101);
         ASSERT_FALSE(first->_affinGroupInfo.IsNull());
         QorResourceConsumerInfo* pair = first->_affinGroupInfo.GetPtr();
         ASSERT_EQ(pair->GetSize(), 2);
         QorRebalHost* dst = algo->FindResourceProvider(2)->AsRebalHost();
         QorResourceProvider* roomy = algo->FindResourceProvider(3);
         c.working(*dst, *pair, over);

         // The full checks.
         SingleFault full;
         EXPECT_EQ(dst->HasCapacityFor(*pair, full, algo->_checkRealMin), !over);
         EXPECT_EQ(full._fault.IsNull() ? std::string("none") : full._fault->_GetType()->GetName(),
                   over ? c.fault : "none");
         for (const QorId id : {QorId{101}, QorId{102}}) {
            SingleFault alone;
            EXPECT_TRUE(dst->HasCapacityFor(*algo->FindRebalVm(id), alone, algo->_checkRealMin)) << id;
         }

         // The search's checks, with the pair's figures kept from host 3.
         QorMoveEnds ends = algo->MoveEndsOf(pair, roomy);
         algo->ComputeAffineMove(pair, roomy, ends);
         ASSERT_TRUE(ends.consumer.constraintsKnown);
         algo->_lbFaultsHistogram.clear();
         ends.dstHost = dst;
         algo->ComputeAffineMove(pair, dst, ends);
         std::map<std::string, int> counts;
         for (const auto& entry : algo->_lbFaultsHistogram) {
            counts[entry.first] = entry.second._value.load();
         }
         std::map<std::string, int> expectedCounts;
         if (over) {
            expectedCounts[c.fault] = 1;
         }
         EXPECT_EQ(counts, expectedCounts);

         QorMoveProp best;
         algo->GetBestMove(true, best);
         if (over) {
            EXPECT_FALSE(best.IsValid() && best._dest == dst && best._target->ContainsVm(101));
         }
      }
   }
}
