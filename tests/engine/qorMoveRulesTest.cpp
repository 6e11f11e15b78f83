// The rules of the move decision, each pinned at its boundaries: the value
// just below, at and just above each threshold. The expected values follow
// from what each rule is meant to decide (written beside the tables), not
// from the code.

#include "engineTestSupport.h"

#include "wyx/algo/engine/qorMoveRules.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float Below(float value)
{
   return std::nextafter(value, -kInf);
}

float Above(float value)
{
   return std::nextafter(value, kInf);
}

// Goodness rating with a threshold of rating 1 at 0.5: -2 below minus the
// bound, -1 from there up to 0 (0 included), 0 above 0 up to the bound,
// 1 above the bound up to the threshold, 2 above the threshold.
TEST(MoveRules, GoodnessRatingAtEachBoundary)
{
   const float nan = std::numeric_limits<float>::quiet_NaN();
   const struct {
      const char* name;
      float goodness;
      float bound;
      int expected;
   } cases[] = {
      {"not a number", nan, 0.2f, -2},
      {"below minus the bound", Below(-0.2f), 0.2f, -2},
      {"at minus the bound", -0.2f, 0.2f, -1},
      {"above minus the bound", Above(-0.2f), 0.2f, -1},
      {"just below 0", Below(0.0f), 0.2f, -1},
      {"0", 0.0f, 0.2f, -1},
      {"-0", -0.0f, 0.2f, -1},
      {"just above 0", Above(0.0f), 0.2f, 0},
      {"just below the bound", Below(0.2f), 0.2f, 0},
      {"at the bound", 0.2f, 0.2f, 0},
      {"just above the bound", Above(0.2f), 0.2f, 1},
      {"just below the threshold", Below(0.5f), 0.2f, 1},
      {"at the threshold", 0.5f, 0.2f, 1},
      {"just above the threshold", Above(0.5f), 0.2f, 2},
      {"minus infinity", -kInf, 0.2f, -2},
      {"infinity", kInf, 0.2f, 2},
      // The bound equal to the threshold (the minimum goodness at least
      // the threshold): rating 1 never happens, the bound's 0 reaches up to
      // the threshold and 2 starts right above it.
      {"bound = threshold, below minus it", Below(-0.5f), 0.5f, -2},
      {"bound = threshold, at minus it", -0.5f, 0.5f, -1},
      {"bound = threshold, just above 0", Above(0.0f), 0.5f, 0},
      {"bound = threshold, at it", 0.5f, 0.5f, 0},
      {"bound = threshold, just above it", Above(0.5f), 0.5f, 2},
      // A minimum goodness of 0: 0 is still -1 (not below minus 0), and any
      // positive goodness up to the threshold is 1.
      {"bound 0, at 0", 0.0f, 0.0f, -1},
      {"bound 0, just below 0", Below(0.0f), 0.0f, -2},
      {"bound 0, just above 0", Above(0.0f), 0.0f, 1},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorRateGoodness(c.goodness, 0.5f, c.bound), c.expected) << c.name;
   }
}

// Star rating with the thresholds of ratings 0 to 3 at 0, 0.25, 0.5 and
// 1: a goodness takes the first rating whose threshold it does not exceed,
// 4 above them all.
TEST(MoveRules, StarRatingAtEachThreshold)
{
   const float thresholds[4] = {0.0f, 0.25f, 0.5f, 1.0f};
   const struct {
      float goodness;
      int expected;
   } cases[] = {
      {-kInf, 0},         {Below(0.0f), 0}, {0.0f, 0},  {Above(0.0f), 1}, {Below(0.25f), 1},
      {0.25f, 1},         {Above(0.25f), 2}, {Below(0.5f), 2}, {0.5f, 2}, {Above(0.5f), 3},
      {Below(1.0f), 3},   {1.0f, 3},        {Above(1.0f), 4}, {kInf, 4},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorStarRating(c.goodness, thresholds), c.expected) << c.goodness;
   }
}

// At its balancing VM limit a destination turns every acceptable
// cost-benefit rating (0 and up) into -1; ratings already below 0 stay, and
// a destination below its limit changes nothing.
TEST(MoveRules, VmLimitAdjustsAcceptableCostBenefit)
{
   const struct {
      int rating;
      int atLimit;
      int notAtLimit;
   } cases[] = {
      {-2, -2, -2}, {-1, -1, -1}, {0, -1, 0}, {1, -1, 1}, {2, -1, 2},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorAdjustForVmLimit(true, c.rating), c.atLimit) << c.rating;
      EXPECT_EQ(QorAdjustForVmLimit(false, c.rating), c.notAtLimit) << c.rating;
   }
}

// The tie rule: only a strictly larger goodness replaces the best.
TEST(MoveRules, TieRuleNeedsStrictlyLargerGoodness)
{
   const struct {
      const char* name;
      float goodness;
      float best;
      bool beats;
   } cases[] = {
      {"equal", 0.3f, 0.3f, false},
      {"just above", Above(0.3f), 0.3f, true},
      {"just below", Below(0.3f), 0.3f, false},
      {"0 against -0", 0.0f, -0.0f, false},
      {"just above a negative best", Above(-1.0f), -1.0f, true},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorBeatsBest(c.goodness, c.best), c.beats) << c.name;
   }
}

// With threshold 0.5 and bound 0.2 the goodness ratings are: 0.1 -> 0,
// 0.3 and 0.4 -> 1, 0.6 -> 2.
TEST(MoveRules, NetworkRuleBetweenRelievingAndNotRelieving)
{
   const struct {
      const char* name;
      float goodness;
      bool relieves;
      float best;
      bool bestRelieves;
      bool stays;
   } cases[] = {
      // A relieving candidate against a best that does not relieve: it wins
      // unless its rating is lower.
      {"relieving, lower rating", 0.3f, true, 0.6f, false, true},
      {"relieving, same rating, lower goodness", 0.3f, true, 0.4f, false, false},
      {"relieving, higher rating", 0.6f, true, 0.3f, false, false},
      // A candidate that does not relieve against a relieving best: it wins
      // only with a higher rating.
      {"not relieving, higher rating", 0.6f, false, 0.3f, true, false},
      {"not relieving, same rating, higher goodness", 0.4f, false, 0.3f, true, true},
      {"not relieving, lower rating", 0.1f, false, 0.3f, true, true},
      // Both or neither relieve: the tie rule.
      {"both relieve, higher goodness", 0.4f, true, 0.3f, true, false},
      {"both relieve, equal goodness", 0.3f, true, 0.3f, true, true},
      {"neither relieves, just higher goodness", Above(0.3f), false, 0.3f, false, false},
      {"neither relieves, lower goodness", 0.1f, false, 0.6f, false, true},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorNetworkBestStays(c.goodness, c.relieves, c.best, c.bestRelieves, 0.5f, 0.2f), c.stays) << c.name;
   }
}

TEST(MoveRules, ChoiceOfTheBestInEveryBranch)
{
   using C = QorBestChoice;
   const struct {
      const char* name;
      bool networkAware;
      bool bestValid;
      float goodness;
      float best;
      bool sendsTraffic;
      bool dstSaturated;
      bool relieves;
      bool bestRelieves;
      C expected;
   } cases[] = {
      // Network-aware: traffic to a saturated host is refused, even as the
      // first candidate; either alone is not.
      {"traffic to a saturated host", true, false, 0.6f, 0.0f, true, true, false, false, C::REFUSED},
      {"traffic to a host not saturated", true, true, 0.6f, 0.3f, true, false, false, false, C::REPLACES},
      {"no traffic to a saturated host", true, true, 0.6f, 0.3f, false, true, false, false, C::REPLACES},
      {"network-aware, no best yet", true, false, 0.1f, 0.6f, false, false, false, false, C::REPLACES},
      {"network-aware, best stays", true, true, 0.3f, 0.3f, false, false, false, false, C::BEST_STAYS},
      {"network-aware, relieving candidate of lower rating", true, true, 0.4f, 0.6f, false, false, true, false,
       C::BEST_STAYS},
      {"network-aware, relieving candidate of equal rating", true, true, 0.3f, 0.4f, false, false, true, false,
       C::REPLACES},
      // Not network-aware: traffic and saturation do not matter.
      {"no best yet", false, false, -1.0f, 0.6f, true, true, false, false, C::REPLACES},
      {"larger goodness", false, true, Above(0.3f), 0.3f, true, true, false, false, C::REPLACES},
      {"equal goodness", false, true, 0.3f, 0.3f, false, false, false, false, C::NOT_BETTER},
      {"smaller goodness", false, true, Below(0.3f), 0.3f, false, false, true, false, C::NOT_BETTER},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorChooseBest(c.networkAware, c.bestValid, c.goodness, c.best, c.sendsTraffic, c.dstSaturated,
                              c.relieves, c.bestRelieves, 0.5f, 0.2f),
                c.expected)
         << c.name;
   }
   // Only a candidate that stays in the running is a valid move.
   EXPECT_FALSE(QorChoiceIsValidMove(C::REFUSED));
   EXPECT_FALSE(QorChoiceIsValidMove(C::NOT_BETTER));
   EXPECT_TRUE(QorChoiceIsValidMove(C::BEST_STAYS));
   EXPECT_TRUE(QorChoiceIsValidMove(C::REPLACES));
}

// The main resource: the largest weighted goodness in size, the first of
// equal ones in the algorithm's order, CPU when no resource is balanced.
TEST(MoveRules, MainResourceOfAMove)
{
   const struct {
      const char* name;
      QorResource rsc[2];
      int count;
      float cpu, mem;         // goodness
      float cpuWeight, memWeight;
      QorResource expected;
   } cases[] = {
      {"no resource", {QOR_RESOURCE_MEM, QOR_RESOURCE_CPU}, 0, 0.3f, 0.9f, 1.0f, 1.0f, QOR_RESOURCE_CPU},
      {"tie, CPU first", {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}, 2, 0.3f, 0.3f, 1.0f, 1.0f, QOR_RESOURCE_CPU},
      {"tie, memory first", {QOR_RESOURCE_MEM, QOR_RESOURCE_CPU}, 2, 0.3f, 0.3f, 1.0f, 1.0f, QOR_RESOURCE_MEM},
      {"nothing to gain, first", {QOR_RESOURCE_MEM, QOR_RESOURCE_CPU}, 2, 0.0f, 0.0f, 1.0f, 1.0f,
       QOR_RESOURCE_MEM},
      {"just larger second", {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}, 2, 0.3f, Above(0.3f), 1.0f, 1.0f,
       QOR_RESOURCE_MEM},
      {"larger loss counts by size", {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}, 2, 0.3f, -0.5f, 1.0f, 1.0f,
       QOR_RESOURCE_MEM},
      {"smaller loss does not", {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}, 2, -0.3f, 0.2f, 1.0f, 1.0f, QOR_RESOURCE_CPU},
      // 0.5 x 0.5 = 0.25 weighs less than 0.3 x 1.
      {"by weighted goodness", {QOR_RESOURCE_CPU, QOR_RESOURCE_MEM}, 2, 0.3f, 0.5f, 1.0f, 0.5f, QOR_RESOURCE_CPU},
      {"one resource", {QOR_RESOURCE_MEM, QOR_RESOURCE_CPU}, 1, 0.9f, 0.1f, 1.0f, 1.0f, QOR_RESOURCE_MEM},
   };
   for (const auto& c : cases) {
      float goodness[QOR_RESOURCE_NUM] = {};
      float weights[QOR_RESOURCE_NUM] = {};
      goodness[QOR_RESOURCE_CPU] = c.cpu;
      goodness[QOR_RESOURCE_MEM] = c.mem;
      weights[QOR_RESOURCE_CPU] = c.cpuWeight;
      weights[QOR_RESOURCE_MEM] = c.memWeight;
      EXPECT_EQ(QorMainResource(c.rsc, c.count, goodness, weights), c.expected) << c.name;
   }
}

// The rules read from an algorithm of the small cluster, and the
// destination whose balancing VM limit the cases set.
class MoveRulesOfAnAlgorithm : public ::testing::Test {
protected:
   MoveRulesOfAnAlgorithm() : _e(QorTest::MakeSmallCluster())
   {
      _e.cluster.AllowEveryHost();
      _e.MeasureAllHosts();
      _algo = _e.Algorithm();
   }

   QorRebalHost& Host() const { return *static_cast<QorRebalHost*>(_algo->FindResourceProvider(3)); }

   QorTest::EngineCluster _e;
   Brakvel::Ref<QorRebalanceAlgorithm> _algo;
};

// Judge, given the cost-benefit rating after the VM-limit adjustment as
// every caller gives it: a goodness rating below 0 is refused outright; a
// sum of the goodness rating and the adjusted cost-benefit rating of 1 or
// more is accepted without a filter; a smaller sum is left to the filter of
// the adjusted cost-benefit rating (index rating + 2).
TEST_F(MoveRulesOfAnAlgorithm, JudgeOfTwoRatings)
{
   QorMoveRules rules(*_algo);
   // The filters of cost-benefit -2 and 0 refuse, that of -1 accepts: the
   // verdict then tells which filter decided.
   rules.filter[0].accepts = false;
   rules.filter[1].accepts = true;
   rules.filter[2].accepts = false;
   const struct {
      const char* name;
      int goodnessRating;
      int costBenefitRating;
      bool atLimit;
      bool accepted;
      int filter;
   } cases[] = {
      {"goodness -1, best cost-benefit", -1, 2, false, false, -1},
      {"goodness -2", -2, 2, false, false, -1},
      {"goodness 0, sum exactly 1", 0, 1, false, true, -1},
      {"goodness 0, sum 0", 0, 0, false, false, 2},
      {"goodness 1, sum exactly 1", 1, 0, false, true, -1},
      {"goodness 2, sum exactly 1", 2, -1, false, true, -1},
      {"goodness 1, sum 0 with cost-benefit -1", 1, -1, false, true, 1},
      {"goodness 2, sum 0 with cost-benefit -2", 2, -2, false, false, 0},
      {"goodness 0, sum -2", 0, -2, false, false, 0},
      // At the limit an acceptable cost-benefit counts as -1: rating 0
      // there no longer lets a goodness rated 1 through unfiltered.
      {"at the limit, goodness 1, cost-benefit 0", 1, 0, true, true, 1},
      {"at the limit, goodness 0, cost-benefit 2", 0, 2, true, true, 1},
      {"at the limit, goodness 2, cost-benefit 0", 2, 0, true, true, -1},
      {"at the limit, cost-benefit -2 stays", 2, -2, true, false, 0},
   };
   for (const auto& c : cases) {
      const QorMoveVerdict verdict = rules.Judge(c.goodnessRating, QorAdjustForVmLimit(c.atLimit, c.costBenefitRating));
      EXPECT_EQ(verdict.accepted, c.accepted) << c.name;
      EXPECT_EQ(verdict.filter, c.filter) << c.name;
   }
   // With every filter refusing, the limit decides a goodness rated 1 with
   // a cost-benefit rated 0.
   rules.filter[1].accepts = false;
   EXPECT_TRUE(rules.Judge(1, QorAdjustForVmLimit(false, 0)).accepted);
   EXPECT_FALSE(rules.Judge(1, QorAdjustForVmLimit(true, 0)).accepted);
}

// A host has reached its balancing VM limit once it holds as many VMs as
// the limit allows.
TEST_F(MoveRulesOfAnAlgorithm, BalancingVmLimitReached)
{
   const struct {
      int numVms;
      bool atLimit;
   } cases[] = {{3, false}, {4, true}, {5, true}, {0, false}};
   for (const auto& c : cases) {
      Host()._wyxConstraintsMgr._numVms = c.numVms;
      Host()._wyxConstraintsMgr._maxVmsLBLimit = 4;
      EXPECT_EQ(QorAtBalancingVmLimit(&Host()), c.atLimit) << c.numVms;
   }
   // No working host (not a host): no limit.
   EXPECT_FALSE(QorAtBalancingVmLimit(nullptr));
}

} // namespace
