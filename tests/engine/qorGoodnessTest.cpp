// Goodness metrics: deviation and fairness of the hosts' normalized
// entitlements, the goodness of a move, threshold translation, updates,
// copies and the factory.

#include "wyx/algo/engine/qorGoodness.h"

#include "clusterBuilder.h"
#include "scenarioTestSupport.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorDomainConfig.h"
#include "wyx/algo/qorOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr float kTolerance = 1e-5f;
constexpr float kNoThreshold = 2147483648.0f;

// A move of a consumer from host `src` (-1: from no host) to host `dst`.
EntitledChange Move(QorId src, float srcBefore, float srcAfter, QorId dst, float destBefore, float destAfter)
{
   EntitledChange change;
   change.src = src;
   change.srcBefore = srcBefore;
   change.srcAfter = srcAfter;
   change.dst = dst;
   change.destBefore = destBefore;
   change.destAfter = destAfter;
   return change;
}

// The true fairness index (sum v)^2 / (n * sum v^2) of the values.
double TrueFairness(const std::vector<double>& values)
{
   double sum = 0.0;
   double sqrsum = 0.0;
   for (double v : values) {
      sum += v;
      sqrsum += v * v;
   }
   return sum * sum / (values.size() * sqrsum);
}

double TrueDeviation(const std::vector<double>& values)
{
   double sum = 0.0;
   double sqrsum = 0.0;
   for (double v : values) {
      sum += v;
      sqrsum += v * v;
   }
   const double mean = sum / values.size();
   return std::sqrt(std::max(0.0, sqrsum / values.size() - mean * mean));
}

// Over the hosts {0.2, 0.6}, the move that takes them to {0.3, 0.5}.
const EntitledChange kNarrowingMove = Move(2, 0.6f, 0.5f, 1, 0.2f, 0.3f);

TEST(StandardDeviationTest, DeviationMeanAndGoodnessOfTwoHosts)
{
   StandardDeviation sd;
   sd.Init({0.2f, 0.6f});
   EXPECT_EQ(sd._num, 2);
   EXPECT_NEAR(sd.GetMean(), 0.4f, kTolerance);
   EXPECT_NEAR(sd.GetImbalance(), 0.2f, kTolerance);
   EXPECT_NEAR(sd.ComputeGoodness(kNarrowingMove), 0.1f, kTolerance);
   // The reverse widens the spread: negative goodness.
   EXPECT_NEAR(sd.ComputeGoodness(Move(1, 0.2f, 0.1f, 2, 0.6f, 0.7f)), -0.1f, kTolerance);
   // A move that changes nothing is exactly neutral.
   EXPECT_EQ(sd.ComputeGoodness(Move(1, 0.2f, 0.2f, 2, 0.6f, 0.6f)), 0.0f);
   // Computing a goodness does not change the metric.
   EXPECT_NEAR(sd.GetImbalance(), 0.2f, kTolerance);
}

TEST(StandardDeviationTest, EqualValuesWhoseVarianceRoundsBelowZeroHaveNoDeviation)
{
   // In single precision the sum of squares of five 0.7 values falls just
   // short of the squared sum / 5.
   StandardDeviation sd;
   sd.Init({0.7f, 0.7f, 0.7f, 0.7f, 0.7f});
   EXPECT_EQ(sd.GetImbalance(), 0.0f);
   EXPECT_FALSE(std::isnan(sd.ComputeGoodness(Move(1, 0.7f, 0.7f, 2, 0.7f, 0.7f))));
}

TEST(JainsFairnessIndexTest, FairnessImbalanceAndGoodnessOfTwoHosts)
{
   JainsFairnessIndex jain;
   jain.Init({0.2f, 0.6f});
   EXPECT_TRUE(jain._isGoodnessValid);
   EXPECT_NEAR(jain._fairnessBefore, 0.8f, kTolerance);
   EXPECT_NEAR(jain.GetImbalance(), 0.2f, kTolerance);
   // {0.3, 0.5}: 0.64 / (2 * 0.34) = 0.941176; half the gain.
   EXPECT_NEAR(jain.ComputeGoodness(kNarrowingMove), (0.941176f - 0.8f) * 0.5f, kTolerance);
}

TEST(JainsFairnessIndexTest, AMoveThatChangesTheSumIsRatedWithTheTrueIndexAfterIt)
{
   // A VM placed from no host onto host 1 takes {0.2, 0.6} to {0.4, 0.6}:
   // the index after is 1.0 / (2 * 0.52), measured with the mean after the
   // move (0.5), not the mean before (0.4), which would give 0.941176.
   JainsFairnessIndex jain;
   jain.Init({0.2f, 0.6f});
   const EntitledChange placement = Move(QOR_INVALID_ID, 0.0f, 0.0f, 1, 0.2f, 0.4f);
   const double after = TrueFairness({0.4, 0.6});
   EXPECT_NEAR(after, 0.961538, 1e-6);
   EXPECT_NEAR(jain.ComputeGoodness(placement), (after - 0.8) * 0.5, kTolerance);

   jain.Update(placement);
   EXPECT_NEAR(jain._fairnessBefore, after, kTolerance);
   EXPECT_NEAR(jain.GetImbalance(), 1.0 - after, kTolerance);
}

TEST(JainsFairnessIndexTest, IndexBoundsAndZeroMean)
{
   JainsFairnessIndex jain;
   jain.Init({0.5f, 0.5f, 0.5f});
   EXPECT_NEAR(jain._fairnessBefore, 1.0f, kTolerance);
   jain.Init({0.9f, 0.0f, 0.0f});
   EXPECT_NEAR(jain._fairnessBefore, 1.0f / 3.0f, kTolerance);
   // Nothing entitled anywhere: the index of a zero mean is 0.
   jain.Init({0.0f, 0.0f});
   EXPECT_EQ(jain._fairnessBefore, 0.0f);
}

TEST(JainsFairnessIndexTest, InvalidGoodnessRatesEveryMoveZero)
{
   JainsFairnessIndex jain;
   jain.Init({0.2f, 0.6f});
   jain._isGoodnessValid = false;
   EXPECT_EQ(jain.ComputeGoodness(kNarrowingMove), 0.0f);
}

// After any sequence of applied moves, the metric equals one initialised
// from scratch over the values after those moves.
TEST(GoodnessUpdateTest, UpdatesAgreeWithAFreshInitOverTheNewValues)
{
   struct Step {
      QorId src;
      QorId dst;
      float amount;
   };
   const std::vector<Step> steps = {{0, 3, 0.15f}, {1, 2, 0.05f}, {QOR_INVALID_ID, 0, 0.2f}, {2, 1, 0.3f},
                                    {3, 0, 0.1f}};
   std::vector<float> values = {0.9f, 0.4f, 0.3f, 0.1f};
   StandardDeviation sd;
   JainsFairnessIndex jain;
   sd.Init(values);
   jain.Init(values);
   for (const Step& step : steps) {
      EntitledChange change;
      change.dst = step.dst;
      change.destBefore = values[step.dst];
      change.destAfter = values[step.dst] + step.amount;
      if (step.src != QOR_INVALID_ID) {
         change.src = step.src;
         change.srcBefore = values[step.src];
         change.srcAfter = values[step.src] - step.amount;
         values[step.src] = change.srcAfter;
      }
      values[step.dst] = change.destAfter;
      sd.Update(change);
      jain.Update(change);

      const std::vector<double> exact(values.begin(), values.end());
      EXPECT_NEAR(sd.GetImbalance(), TrueDeviation(exact), 1e-4);
      EXPECT_NEAR(jain._fairnessBefore, TrueFairness(exact), 1e-4);
      StandardDeviation fresh;
      fresh.Init(values);
      EXPECT_NEAR(sd._sumBefore, fresh._sumBefore, 1e-5);
      EXPECT_NEAR(sd._sqrsumBefore, fresh._sqrsumBefore, 1e-5);
   }
}

TEST(GoodnessThresholdTest, TranslationByMetricAndHostCount)
{
   struct Case {
      const char* name;
      int type;
      std::vector<float> values;
      float raw;
      float translated;
   };
   const std::vector<Case> cases = {
      {"stdev, 50 hosts: capped at 32", QOR_GOODNESS_STDEV, std::vector<float>(50, 0.5f), 0.1f, 0.025f},
      {"stdev, 32 hosts", QOR_GOODNESS_STDEV, std::vector<float>(32, 0.5f), 0.1f, 0.025f},
      {"stdev, 8 hosts", QOR_GOODNESS_STDEV, std::vector<float>(8, 0.5f), 0.2f, 0.1f},
      {"stdev, 2 hosts", QOR_GOODNESS_STDEV, {0.1f, 0.2f}, 0.1f, 0.1f},
      // One host is a host: 0.1 x sqrt(2 / 1).
      {"stdev, 1 host", QOR_GOODNESS_STDEV, {0.5f}, 0.1f, 0.14142136f},
      {"stdev, no hosts", QOR_GOODNESS_STDEV, {}, 0.1f, kNoThreshold},
      {"jain, 4 hosts", QOR_GOODNESS_JAIN, {0.1f, 0.2f, 0.3f, 0.4f}, 0.1f, 0.005f},
      {"jain, 2 hosts", QOR_GOODNESS_JAIN, {0.1f, 0.2f}, 0.3f, 0.09f},
      // 2 x 0.1^2 / 1.
      {"jain, 1 host", QOR_GOODNESS_JAIN, {0.5f}, 0.1f, 0.02f},
      {"jain, no hosts", QOR_GOODNESS_JAIN, {}, 0.1f, kNoThreshold},
      {"free ratio: unchanged", QOR_GOODNESS_FREE, {0.1f, 0.2f}, 0.1f, 0.1f},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Brakvel::Ref<QorGoodnessMetric> metric = QorGetGoodnessMetric(c.type);
      metric->Init(c.values);
      EXPECT_NEAR(metric->TranslateThreshold(c.raw), c.translated, c.translated * 1e-5f);
   }
}

TEST(GoodnessThresholdTest, AMetricWithoutHostsIsNeutral)
{
   for (int type : {QOR_GOODNESS_JAIN, QOR_GOODNESS_STDEV}) {
      SCOPED_TRACE(type);
      Brakvel::Ref<QorGoodnessMetric> metric = QorGetGoodnessMetric(type);
      metric->Init({});
      EXPECT_EQ(metric->_num, 0);
      EXPECT_EQ(metric->ComputeGoodness(kNarrowingMove), 0.0f);
      EXPECT_EQ(metric->GetMean(), 0.0f);
      metric->Update(kNarrowingMove);
      EXPECT_EQ(metric->_num, 0);
      EXPECT_EQ(metric->ComputeGoodness(kNarrowingMove), 0.0f);
   }
   // Without hosts Jain's index keeps the fairness that means none, -2^31:
   // an imbalance of 1 - (-2^31), which single precision rounds to 2^31
   // (floats there are 256 apart), the threshold such a metric translates
   // any threshold to. The deviation's imbalance stays 0.
   JainsFairnessIndex jain;
   jain.Init({});
   EXPECT_EQ(jain.GetImbalance(), 2147483648.0f);
   EXPECT_EQ(jain.TranslateThreshold(0.5f), 2147483648.0f);
   // The deviation's figures after a change are all 0 without hosts.
   StandardDeviation sd;
   sd.Init({});
   float sum = 1.0f;
   float sqrsum = 1.0f;
   float deviation = 1.0f;
   sd.Recompute(kNarrowingMove, sum, sqrsum, deviation);
   EXPECT_EQ(sum, 0.0f);
   EXPECT_EQ(sqrsum, 0.0f);
   EXPECT_EQ(deviation, 0.0f);
}

TEST(GoodnessThresholdTest, AMetricOfOneHostCountsIt)
{
   // One host at 0.5; a VM from no host adds 0.25 to it (binary fractions,
   // so the single-precision sums are exact). A single value has no spread
   // (deviation 0, fairness 1, so imbalance 0 for both types) and its own
   // mean, before the move (0.5) and after it (0.75). The move changes no
   // spread: goodness 0.
   const EntitledChange arrival = Move(QOR_INVALID_ID, 0.0f, 0.0f, 1, 0.5f, 0.75f);
   for (int type : {QOR_GOODNESS_JAIN, QOR_GOODNESS_STDEV}) {
      SCOPED_TRACE(type);
      Brakvel::Ref<QorGoodnessMetric> metric = QorGetGoodnessMetric(type);
      metric->Init({0.5f});
      EXPECT_EQ(metric->_num, 1);
      EXPECT_EQ(metric->GetMean(), 0.5f);
      EXPECT_EQ(metric->GetImbalance(), 0.0f);
      EXPECT_EQ(metric->ComputeGoodness(arrival), 0.0f);
      metric->Update(arrival);
      EXPECT_EQ(metric->GetMean(), 0.75f);
      EXPECT_EQ(metric->GetImbalance(), 0.0f);
   }
   // One host is still a metric that computes its goodness from its sums,
   // rounding included. With the host at 0.5 and d = 1 + 3 * 2^-13, a VM
   // from no host takes it to 1.5 + 3 * 2^-13 (exact): the step is d, and
   // the change of squares (2 + 3 * 2^-13) * d = 2 + 9 * 2^-13 + 9 * 2^-26
   // rounds, in single precision (unit 2^-22 = 16 * 2^-26 there), up to
   // 2 + 9 * 2^-13 + 16 * 2^-26. The sum of squares is then 7 * 2^-26 above
   // the square of the sum, a deviation of sqrt(7) * 2^-13 from none:
   // goodness -sqrt(7) / 8192. Jain's index: r^2 = 7 * 2^-26 / 2.25 (about
   // 4.6e-8) gives a fairness of 1 - 4.6e-8, which single precision rounds
   // to 1 - 2^-24 (the nearest float below 1): goodness -2^-24 * 0.5.
   const float d = 1.0f + 3.0f / 8192.0f;
   const EntitledChange rounded = Move(QOR_INVALID_ID, 0.0f, 0.0f, 1, 0.5f, 0.5f + d);
   StandardDeviation sd;
   sd.Init({0.5f});
   EXPECT_FLOAT_EQ(sd.ComputeGoodness(rounded), -std::sqrt(7.0f) / 8192.0f);
   JainsFairnessIndex jain;
   jain.Init({0.5f});
   EXPECT_EQ(jain.ComputeGoodness(rounded), -std::ldexp(1.0f, -25));
}

TEST(GoodnessThresholdTest, InitWithoutHostsKeepsTheFiguresBefore)
{
   // Hosts at 0.25 and 0.75: mean 0.5, deviation 0.25. An Init without
   // hosts sets only the count to 0: the deviation keeps its imbalance,
   // Jain's index takes the fairness of no hosts (-2^31, an imbalance of
   // 2^31); moves then rate 0, and an Update without hosts changes nothing.
   struct Case {
      int type;
      float imbalance; // after the Init without hosts
   };
   for (const Case& c : {Case{QOR_GOODNESS_STDEV, 0.25f}, Case{QOR_GOODNESS_JAIN, kNoThreshold}}) {
      SCOPED_TRACE(c.type);
      Brakvel::Ref<QorGoodnessMetric> metric = QorGetGoodnessMetric(c.type);
      metric->Init({0.25f, 0.75f});
      metric->Init({});
      EXPECT_EQ(metric->_num, 0);
      EXPECT_EQ(metric->GetImbalance(), c.imbalance);
      EXPECT_EQ(metric->ComputeGoodness(kNarrowingMove), 0.0f);
      metric->Update(kNarrowingMove);
      EXPECT_EQ(metric->GetImbalance(), c.imbalance);
      EXPECT_EQ(metric->ComputeGoodness(kNarrowingMove), 0.0f);
   }
}

TEST(FreeResourceRatioTest, GoodnessIsTheDestinationsWeightedFreeShare)
{
   FreeResourceRatio free;
   free._num = 2;
   free._hostMap[1] = {0.5f, 1.0f};
   free._hostMap[2] = {0.2f, 0.5f};
   // 0.5 * (1 - 0.4) - 0.5
   EXPECT_NEAR(free.ComputeGoodness(Move(1, 0.5f, 0.6f, 2, 0.2f, 0.4f)), -0.2f, kTolerance);
   EXPECT_NEAR(free.ComputeGoodness(Move(2, 0.2f, 0.4f, 1, 0.5f, 0.0f)), 0.5f, kTolerance);
   // A destination without an entry is a host out of service (the entries
   // are the hosts in service): it weighs 0, so it scores -0.5, below any
   // host in service with room left.
   EXPECT_NEAR(free.ComputeGoodness(Move(1, 0.5f, 0.6f, 9, 0.2f, 0.4f)), -0.5f, kTolerance);
   EXPECT_EQ(free.GetMean(), 0.0f);
   EXPECT_EQ(free.GetImbalance(), -1.0f);

   free.Update(Move(1, 0.5f, 0.6f, 2, 0.2f, 0.4f));
   EXPECT_FLOAT_EQ(free._hostMap[1].first, 0.6f);
   EXPECT_FLOAT_EQ(free._hostMap[2].first, 0.4f);
   EXPECT_FLOAT_EQ(free._hostMap[2].second, 0.5f);
   // From no host: only the destination changes.
   free.Update(Move(QOR_INVALID_ID, 0.0f, 0.0f, 3, 0.0f, 0.3f));
   EXPECT_EQ(free._hostMap.count(QOR_INVALID_ID), 0u);
   EXPECT_FLOAT_EQ(free._hostMap[3].first, 0.3f);

   free._num = 0;
   EXPECT_EQ(free.ComputeGoodness(Move(1, 0.5f, 0.6f, 2, 0.2f, 0.4f)), 0.0f);
   free.Update(Move(1, 0.6f, 0.9f, 2, 0.4f, 0.1f));
   EXPECT_FLOAT_EQ(free._hostMap[1].first, 0.6f);
}

// Host balancing fills the free ratio with every host in service: its
// normalized entitlement and its capacity over the largest host's. Host 1
// holds VM 20's 2000 MHz of its 10000 (0.2) and has half the capacity of
// host 2, which is empty; host 3 is going down and has no entry.
TEST(FreeResourceRatioTest, HostBalancingFillsEveryHostInService)
{
   QorTest::ClusterBuilder b;
   b.Host(1, 10000, 32768).Host(2, 20000, 65536).Host(3, 20000, 65536);
   b.Pool(10, QOR_INVALID_ID, QorTest::Cpu(), QorTest::Mem());
   b.Vm(20, 10, 1, QorTest::Cpu(), QorTest::Mem()).Demand(20, 2000, 1024);
   QorTest::ScenarioCluster scenario(b.Build());
   scenario.SetOption("GoodnessMetric", "FREE");
   scenario.cluster.Host(3)->SetHostState(QOR_HOST_GOING_DOWN);
   const Brakvel::Ref<QorRebalanceAlgorithm> algo = scenario.Algorithm();
   for (const QorResource rsc : {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}) {
      SCOPED_TRACE(rsc);
      const auto* free = dynamic_cast<const FreeResourceRatio*>(algo->_goodnessMetric[rsc].GetPtr());
      ASSERT_NE(free, nullptr);
      EXPECT_EQ(free->_num, 2);
      EXPECT_TRUE(free->_isGoodnessValid);
      ASSERT_EQ(free->_hostMap.size(), 2u);
      EXPECT_FLOAT_EQ(free->_hostMap.at(1).second, 0.5f);
      EXPECT_GT(free->_hostMap.at(1).first, 0.0f);
      EXPECT_EQ(free->_hostMap.at(2), std::make_pair(0.0f, 1.0f));
   }
   EXPECT_FLOAT_EQ(algo->_goodnessMetric[QOR_RESOURCE_CPU]->ComputeGoodness(Move(1, 0.2f, 0.0f, 2, 0.0f, 0.1f)),
                   1.0f * (1.0f - 0.1f) - 0.5f);
   EXPECT_FLOAT_EQ(static_cast<const FreeResourceRatio&>(*algo->_goodnessMetric[QOR_RESOURCE_CPU])._hostMap.at(1).first,
                   0.2f);
}

TEST(GoodnessMetricTest, AdjustGoodnessByType)
{
   EXPECT_FLOAT_EQ(QorGetGoodnessMetric(QOR_GOODNESS_STDEV)->AdjustGoodness(0.3f), 0.3f);
   EXPECT_FLOAT_EQ(QorGetGoodnessMetric(QOR_GOODNESS_JAIN)->AdjustGoodness(0.3f), 0.15f);
   EXPECT_FLOAT_EQ(QorGetGoodnessMetric(QOR_GOODNESS_FREE)->AdjustGoodness(0.3f), -0.2f);
}

TEST(GoodnessMetricTest, FactoryMakesEachTypeUninitialised)
{
   struct Case {
      int option;
      int type;
      bool valid;
   };
   for (const Case& c : {Case{0, QOR_GOODNESS_JAIN, true}, Case{1, QOR_GOODNESS_STDEV, true},
                         Case{2, QOR_GOODNESS_FREE, false}, Case{7, QOR_GOODNESS_FREE, false}}) {
      SCOPED_TRACE(c.option);
      Brakvel::Ref<QorGoodnessMetric> metric = QorGetGoodnessMetric(c.option);
      EXPECT_EQ(metric->GetGoodnessType(), c.type);
      EXPECT_EQ(metric->_num, -1);
      EXPECT_EQ(metric->_isGoodnessValid, c.valid);
   }
   // The free ratio's Init leaves it as it was.
   Brakvel::Ref<QorGoodnessMetric> free = QorGetGoodnessMetric(QOR_GOODNESS_FREE);
   free->Init({0.1f, 0.2f});
   EXPECT_EQ(free->_num, -1);
}

TEST(GoodnessMetricTest, CopyTakesOverTheState)
{
   JainsFairnessIndex jain;
   jain.Init({0.2f, 0.6f, 0.3f});
   JainsFairnessIndex jainCopy;
   jainCopy.Copy(jain);
   EXPECT_EQ(jainCopy._num, 3);
   EXPECT_EQ(jainCopy._sumBefore, jain._sumBefore);
   EXPECT_EQ(jainCopy._sqrsumBefore, jain._sqrsumBefore);
   EXPECT_EQ(jainCopy._badnessBefore, jain._badnessBefore);
   EXPECT_EQ(jainCopy._fairnessBefore, jain._fairnessBefore);
   EXPECT_EQ(jainCopy.ComputeGoodness(kNarrowingMove), jain.ComputeGoodness(kNarrowingMove));

   // A copy is independent of its source.
   jainCopy.Update(kNarrowingMove);
   EXPECT_NE(jainCopy._fairnessBefore, jain._fairnessBefore);

   StandardDeviation sd;
   sd.Init({0.2f, 0.6f});
   StandardDeviation sdCopy;
   sdCopy.Copy(sd);
   EXPECT_EQ(sdCopy._num, 2);
   EXPECT_EQ(sdCopy.GetImbalance(), sd.GetImbalance());

   FreeResourceRatio free;
   free._num = 2;
   free._isGoodnessValid = true;
   free._hostMap[4] = {0.25f, 1.0f};
   FreeResourceRatio freeCopy;
   freeCopy.Copy(free);
   EXPECT_EQ(freeCopy._num, 2);
   EXPECT_TRUE(freeCopy._isGoodnessValid);
   EXPECT_EQ(freeCopy._hostMap, free._hostMap);
   freeCopy.Copy(freeCopy);
   EXPECT_EQ(freeCopy._hostMap, free._hostMap);

   // Across types only the common part comes over.
   StandardDeviation fromFree;
   fromFree.Init({0.1f, 0.3f});
   fromFree.Copy(free);
   EXPECT_EQ(fromFree._num, 2);
   EXPECT_NEAR(fromFree.GetImbalance(), 0.1f, kTolerance);
}

// ---------------------------------------------------------------------------
// The algorithm's view: star thresholds, the cluster's imbalance and the
// reasons of balancing moves

// The rebalance module with the VMs' own settings as cached entitlements.
class GoodnessModule : public QorRebalanceModule {
public:
   using QorRebalanceModule::QorRebalanceModule;
   void GetCachedEntitlements(QorVm* vm, QorHost*, bool, QorAlloc& result) const override { result = vm->_qorAlloc; }
};

// An algorithm object over two hosts whose metrics the test sets.
class ClusterGoodnessTest : public ::testing::Test {
protected:
   ClusterGoodnessTest()
   {
      QorTest::ClusterBuilder b;
      b.Host(1, 16000, 65536).Host(2, 16000, 65536);
      b.Pool(10, QOR_INVALID_ID, QorTest::Cpu(), QorTest::Mem());
      b.Vm(20, 10, 1, QorTest::Cpu(), QorTest::Mem()).Demand(20, 1000, 1024);
      cluster = b.Build();
      module = Brakvel::MakeRef<GoodnessModule>(cluster.spi.GetPtr());
   }

   void Build(int metricType)
   {
      module->GetOptions()->_enumOpts[QOR_OPT_GOODNESS_METRIC]._value = metricType;
      algo = Brakvel::MakeRef<QorRebalanceAlgorithm>(module.GetPtr(), cluster.config.GetPtr(), cluster.stats.GetPtr());
   }

   // The hosts' normalized entitlements of one resource.
   void SetValues(QorResource rsc, const std::vector<float>& values) { algo->_goodnessMetric[rsc]->Init(values); }

   QorTest::Cluster cluster;
   Brakvel::Ref<GoodnessModule> module;
   Brakvel::Ref<QorRebalanceAlgorithm> algo;
};

TEST_F(ClusterGoodnessTest, StarThresholdsAndRatings)
{
   // With the defaults (MinImbalance 50, GoodnessPerStar 100) and a
   // standard deviation over 2 hosts the thresholds are the raw ones.
   Build(QOR_GOODNESS_STDEV);
   SetValues(QOR_RESOURCE_CPU, {0.2f, 0.6f});
   const float thresholds[] = {0.05f, 0.1f, 0.2f, 0.3f, 0.4f};
   for (int rating = 0; rating <= 4; rating++) {
      EXPECT_FLOAT_EQ(algo->GetGoodnessThreshold(rating), thresholds[rating]) << "rating " << rating;
   }
   struct Case {
      float imbalance;
      int stars;
   };
   for (const Case& c : {Case{0.0f, 0}, Case{0.05f, 0}, Case{0.06f, 1}, Case{0.1f, 1}, Case{0.2f, 2},
                         Case{0.25f, 3}, Case{0.3f, 3}, Case{0.31f, 4}, Case{5.0f, 4}}) {
      EXPECT_EQ(algo->GetStarRating(c.imbalance), c.stars) << "imbalance " << c.imbalance;
   }

   // Over 8 hosts the thresholds shrink by sqrt(2 / 8); Jain's index over 4
   // hosts squares them.
   SetValues(QOR_RESOURCE_CPU, std::vector<float>(8, 0.5f));
   EXPECT_FLOAT_EQ(algo->GetGoodnessThreshold(2), 0.1f);
   Build(QOR_GOODNESS_JAIN);
   SetValues(QOR_RESOURCE_CPU, {0.1f, 0.2f, 0.3f, 0.4f});
   EXPECT_FLOAT_EQ(algo->GetGoodnessThreshold(1), 0.005f);

   // A metric of no hosts: no threshold can be met, every goodness rates 0.
   SetValues(QOR_RESOURCE_CPU, {});
   EXPECT_EQ(algo->GetGoodnessThreshold(3), 2147483648.0f);
   EXPECT_EQ(algo->GetStarRating(1000.0f), 0);
}

TEST_F(ClusterGoodnessTest, OverallImbalanceWeighsTheResources)
{
   Build(QOR_GOODNESS_STDEV);
   SetValues(QOR_RESOURCE_CPU, {0.2f, 0.6f}); // 0.2
   SetValues(QOR_RESOURCE_MEM, {0.3f, 0.5f}); // 0.1
   struct Case {
      float cpuRatio;
      float memRatio;
      float imbalance;
   };
   // Neither overcommitted: half each; the overcommitted resource weighs
   // 1 - SecondaryMetricWeight (25 %); memory when both are.
   for (const Case& c : {Case{0.9f, 1.0f, 0.15f}, Case{1.2f, 0.8f, 0.175f}, Case{0.8f, 1.2f, 0.125f},
                         Case{1.5f, 1.5f, 0.125f}}) {
      algo->_maxDcRatio[QOR_RESOURCE_CPU] = c.cpuRatio;
      algo->_maxDcRatio[QOR_RESOURCE_MEM] = c.memRatio;
      EXPECT_NEAR(algo->GetOverallImbalance(), c.imbalance, 1e-6f) << c.cpuRatio << " " << c.memRatio;
   }

   // Jain's index: the imbalance is 1 - fairness (0.2 and 1 - 0.64 / 0.68).
   Build(QOR_GOODNESS_JAIN);
   SetValues(QOR_RESOURCE_CPU, {0.2f, 0.6f});
   SetValues(QOR_RESOURCE_MEM, {0.3f, 0.5f});
   algo->_maxDcRatio[QOR_RESOURCE_CPU] = 0.5f;
   algo->_maxDcRatio[QOR_RESOURCE_MEM] = 0.5f;
   EXPECT_NEAR(algo->GetOverallImbalance(), 0.5f * 0.2f + 0.5f * (1.0f - 0.64f / 0.68f), 1e-6f);
}

TEST_F(ClusterGoodnessTest, ClusterImbalancedAtEachMigrationRate)
{
   Build(QOR_GOODNESS_STDEV);
   algo->_maxDcRatio[QOR_RESOURCE_CPU] = 0.5f;
   algo->_maxDcRatio[QOR_RESOURCE_MEM] = 0.5f;
   struct Case {
      float cpuSpread; // the CPU deviation; memory is even, so the imbalance is half of it
      int rate;
      bool severe;
      bool imbalanced;
      int stars;
   };
   const std::vector<Case> cases = {
      {0.16f, 1, false, true, 1},  // 0.08: one star, rate 1
      {0.16f, 2, false, false, 1}, // below rate 2
      {0.16f, 1, true, false, 1},  // severe needs more stars than the rate
      {0.5f, 3, false, true, 3},  // 0.25: three stars
      {0.5f, 3, true, false, 3},
      {0.5f, 2, true, true, 3},
      {0.7f, 4, false, true, 4},  // 0.35: four stars
      {0.7f, 4, true, false, 4},  // at 4 and 4, beyond the rating-4 threshold 0.4 only
      {0.9f, 4, true, true, 4},   // 0.45
      {0.9f, 5, false, false, 4}, // rate 5 never balances
      {0.9f, 5, true, false, 4},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE("spread " + std::to_string(c.cpuSpread) + ", rate " + std::to_string(c.rate) +
                   (c.severe ? ", severe" : ""));
      SetValues(QOR_RESOURCE_CPU, {0.5f - c.cpuSpread, 0.5f + c.cpuSpread});
      SetValues(QOR_RESOURCE_MEM, {0.5f, 0.5f});
      cluster.config->_zabrixRate = c.rate;
      int stars = -1;
      int threshold = -1;
      EXPECT_EQ(algo->ClusterImbalanced(stars, threshold, c.severe), c.imbalanced);
      EXPECT_EQ(stars, c.stars);
      EXPECT_EQ(threshold, c.rate);
   }
}

TEST_F(ClusterGoodnessTest, SevereAtTheTopRatingNeedsAnImbalanceAboveItsThreshold)
{
   // GoodnessPerStar 125 makes the thresholds binary fractions: 0.05, 0.125,
   // 0.25, 0.375 and 0.5 for rating 4 (two hosts translate them by
   // sqrt(2 / 2) = 1). Both resources over {0, 1} deviate by exactly 0.5
   // and weigh half each: the imbalance is 0.5, four stars. At migration
   // rate 4 that is imbalanced; severely only above 0.5, so not at 0.5.
   module->GetOptions()->_intOpts[QOR_OPT_GOODNESS_PER_STAR]._value = 125;
   Build(QOR_GOODNESS_STDEV);
   algo->_maxDcRatio[QOR_RESOURCE_CPU] = 0.5f;
   algo->_maxDcRatio[QOR_RESOURCE_MEM] = 0.5f;
   cluster.config->_zabrixRate = 4;
   struct Case {
      float high; // the busier host of both resources; the other is at 0
      bool severe;
   };
   // {0, 1}: 0.5, at the threshold; {0, 1.0625}: 0.53125, above it.
   for (const Case& c : {Case{1.0f, false}, Case{1.0625f, true}}) {
      SCOPED_TRACE(c.high);
      SetValues(QOR_RESOURCE_CPU, {0.0f, c.high});
      SetValues(QOR_RESOURCE_MEM, {0.0f, c.high});
      EXPECT_FLOAT_EQ(algo->GetGoodnessThreshold(4), 0.5f);
      int stars = -1;
      int threshold = -1;
      EXPECT_TRUE(algo->ClusterImbalanced(stars, threshold, false));
      EXPECT_EQ(stars, 4);
      EXPECT_EQ(algo->ClusterImbalanced(stars, threshold, true), c.severe);
   }
}

TEST(RebalanceReasonTest, ByResource)
{
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_CPU), fairnessCpuAvg);
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_MEM), fairnessMemAvg);
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_SIO), balanceDatastoreIOLoad);
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_RESERV_IOPS), balanceDatastoreIOPSReservation);
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_DISKSPACE), balanceDatastoreSpaceUsage);
   EXPECT_EQ(QorRebalanceAlgorithm::GetRebalanceReason(QOR_RESOURCE_NUM), balanceDatastoreIOPSReservation);
}

} // namespace
