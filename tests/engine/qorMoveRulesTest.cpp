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

// The bound of goodness ratings 0 and 1 is the smaller of the threshold of
// rating 1 and the minimum goodness.
TEST(MoveRules, GoodnessBoundIsTheSmallerOfThresholdAndMinimum)
{
   const struct {
      float threshold, minGoodness, expected;
   } cases[] = {
      {0.5f, 0.2f, 0.2f}, {0.2f, 0.5f, 0.2f}, {0.5f, 0.5f, 0.5f}, {0.5f, Above(0.5f), 0.5f}, {0.5f, 0.0f, 0.0f},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(QorGoodnessBound(c.threshold, c.minGoodness), c.expected) << c.threshold << " " << c.minGoodness;
   }
}

// The ratios the weights read: a source's is the larger of its ratio before
// and after the move, raised to 1 for sio (and only for sio); a
// destination's is the larger of its two; the weights' ratio is the largest
// of the cluster's and the two hosts'.
TEST(MoveRules, RatiosTheWeightsRead)
{
   const struct {
      const char* name;
      QorResource rsc;
      float before, after, expected;
   } sources[] = {
      {"sio below 1 is raised to 1", QOR_RESOURCE_SIO, 0.5f, 0.8f, 1.0f},
      {"sio just below 1", QOR_RESOURCE_SIO, Below(1.0f), 0.2f, 1.0f},
      {"sio at 1", QOR_RESOURCE_SIO, 0.3f, 1.0f, 1.0f},
      {"sio just above 1", QOR_RESOURCE_SIO, Above(1.0f), 0.2f, Above(1.0f)},
      {"sio between 1 and 2 stays", QOR_RESOURCE_SIO, 1.5f, 0.9f, 1.5f},
      {"sio 0", QOR_RESOURCE_SIO, 0.0f, 0.0f, 1.0f},
      {"memory below 1 stays", QOR_RESOURCE_MEM, 0.5f, 0.8f, 0.8f},
      {"CPU below 1 stays", QOR_RESOURCE_CPU, 0.2f, 0.1f, 0.2f},
   };
   for (const auto& c : sources) {
      EXPECT_EQ(QorSourceMaxRatio(c.rsc, c.before, c.after), c.expected) << c.name;
   }
   EXPECT_EQ(QorDestMaxRatio(0.5f, 0.8f), 0.8f);
   EXPECT_EQ(QorDestMaxRatio(0.8f, 0.5f), 0.8f);
   EXPECT_EQ(QorDestMaxRatio(0.2f, 0.1f), 0.2f); // no floor for a destination
   const struct {
      float cluster, dst, src, expected;
   } weights[] = {
      {1.2f, 0.5f, 0.7f, 1.2f}, {0.5f, 1.2f, 0.7f, 1.2f}, {0.5f, 0.7f, 1.2f, 1.2f}, {0.5f, 0.5f, 0.5f, 0.5f},
   };
   for (const auto& c : weights) {
      EXPECT_EQ(QorWeightRatio(c.cluster, c.dst, c.src), c.expected) << c.cluster << " " << c.dst << " " << c.src;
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

// The filters of cost-benefit ratings -2, -1 and 0 by the options of a
// severe imbalance: a relaxable filter sets its flag, and it accepts when
// the algorithm relaxes (cost-benefit) or the minimum goodness is 0 (min
// goodness); one that refuses counts its key. A filter that is not
// relaxable refuses without a trace.
TEST_F(MoveRulesOfAnAlgorithm, FiltersBySevereImbalanceOptions)
{
   enum Flag { NONE, MG, CB };
   struct Expected {
      bool accepts;
      Flag flag;
      const char* key;
   };
   const char* const cbKey = "CostBenefitFiltering";
   const char* const mgKey = "MinGoodnessFiltering";
   const struct {
      const char* name;
      const char* relaxMinGoodness;
      const char* drop;
      const char* relax;
      float minGoodness;
      bool relaxCostBenefit;
      Expected filter[3]; // cost-benefit -2, -1, 0
   } cases[] = {
      {"nothing relaxable", "0", "0", "DISABLE", 0.1f, true,
       {{false, NONE, nullptr}, {false, NONE, nullptr}, {false, NONE, nullptr}}},
      {"down time only relaxes no cost-benefit", "0", "0", "RELAX_DOWNTIME", 0.1f, true,
       {{false, NONE, nullptr}, {false, NONE, nullptr}, {false, NONE, nullptr}}},
      {"cost-benefit -1 relaxed", "0", "0", "RELAX_CB", 0.1f, true,
       {{false, NONE, nullptr}, {true, CB, nullptr}, {false, NONE, nullptr}}},
      {"cost-benefit -1 relaxable, not relaxed", "0", "0", "RELAX_CB_DOWNTIME", 0.1f, false,
       {{false, NONE, nullptr}, {false, CB, cbKey}, {false, NONE, nullptr}}},
      {"dropped cost-benefit relaxes -2 and -1", "0", "1", "DISABLE", 0.1f, true,
       {{true, CB, nullptr}, {true, CB, nullptr}, {false, NONE, nullptr}}},
      {"dropped cost-benefit, not relaxed", "0", "1", "RELAX_DOWNTIME", 0.1f, false,
       {{false, CB, cbKey}, {false, CB, cbKey}, {false, NONE, nullptr}}},
      {"min goodness relaxed to 0", "1", "0", "DISABLE", 0.0f, false,
       {{false, NONE, nullptr}, {false, NONE, nullptr}, {true, MG, nullptr}}},
      {"min goodness relaxable, not 0", "1", "0", "DISABLE", 0.1f, false,
       {{false, NONE, nullptr}, {false, NONE, nullptr}, {false, MG, mgKey}}},
   };
   QorOptions& options = *_e.module->GetOptions();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(options.SetOption("SevereImbalanceRelaxMinGoodness", c.relaxMinGoodness), QOR_OK);
      ASSERT_EQ(options.SetOption("SevereImbalanceDropCostBenefit", c.drop), QOR_OK);
      ASSERT_EQ(options.SetOption("SevereImbalanceRelaxCostBenefit", c.relax), QOR_OK);
      _algo->_minGoodness = c.minGoodness;
      _algo->_relaxCostBenefitFilter = c.relaxCostBenefit;
      const QorMoveRules rules(*_algo);
      for (int r = 0; r < 3; ++r) {
         const std::atomic<bool>* flags[] = {nullptr, &_algo->_MGfiltering, &_algo->_CBfiltering};
         EXPECT_EQ(rules.filter[r].accepts, c.filter[r].accepts) << "cost-benefit " << r - 2;
         EXPECT_EQ(rules.filter[r].flag, flags[c.filter[r].flag]) << "cost-benefit " << r - 2;
         EXPECT_STREQ(rules.filter[r].key, c.filter[r].key) << "cost-benefit " << r - 2;
      }
   }
}

// A cost-benefit rating is refused outright when no goodness rating, at the
// limit or not, gets a move of it accepted or leaves a filter's trace. With
// cost-benefit -2 a goodness rated 2 sums to 0 at best, left to the filter
// of -2: outright only while that filter is not relaxable. A goodness rated
// 2 gets -1 accepted (sum 1), 1 gets 0 accepted, 0 gets 1 and 2 accepted.
TEST_F(MoveRulesOfAnAlgorithm, CostBenefitRefusedOutright)
{
   const struct {
      const char* name;
      const char* drop;
      const char* relax;
      bool refuses[5]; // cost-benefit -2 to 2
   } cases[] = {
      {"-2 not relaxable", "0", "DISABLE", {true, false, false, false, false}},
      {"-2 relaxable", "1", "DISABLE", {false, false, false, false, false}},
      {"-1 relaxable", "0", "RELAX_CB", {true, false, false, false, false}},
   };
   QorOptions& options = *_e.module->GetOptions();
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(options.SetOption("SevereImbalanceDropCostBenefit", c.drop), QOR_OK);
      ASSERT_EQ(options.SetOption("SevereImbalanceRelaxCostBenefit", c.relax), QOR_OK);
      _algo->_relaxCostBenefitFilter = false;
      const QorMoveRules rules(*_algo);
      for (int cb = -2; cb <= 2; ++cb) {
         EXPECT_EQ(rules.RefusesOutright(cb), c.refuses[cb + 2]) << "cost-benefit " << cb;
      }
   }
}

// Only a verdict left to a filter that sets a flag or counts a key has
// effects; applying it sets the flag, counts the key (into the counts by
// filter when given, else into the histogram) and answers the filter's
// verdict. A verdict of no filter answers itself and touches nothing.
TEST_F(MoveRulesOfAnAlgorithm, EffectsOfAVerdict)
{
   QorMoveRules rules(*_algo);
   rules.filter[0] = {false, nullptr, "CostBenefitFiltering"}; // counts only
   rules.filter[1] = {true, &_algo->_CBfiltering, nullptr};    // flags only
   rules.filter[2] = {false, nullptr, nullptr};                // neither
   const struct {
      const char* name;
      QorMoveVerdict verdict;
      bool effects;
      bool accepted;
      int counts[3];
      bool flagged;
   } cases[] = {
      {"no filter, accepted", {true, -1}, false, true, {0, 0, 0}, false},
      {"no filter, refused", {false, -1}, false, false, {0, 0, 0}, false},
      {"filter of -2 counts", {false, 0}, true, false, {1, 0, 0}, false},
      {"filter of -1 flags", {false, 1}, true, true, {0, 0, 0}, true},
      {"filter of 0 does nothing", {false, 2}, false, false, {0, 0, 0}, false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      _algo->_CBfiltering = false;
      int counts[3] = {};
      EXPECT_EQ(rules.HasEffects(c.verdict), c.effects);
      EXPECT_EQ(rules.Apply(c.verdict, counts), c.accepted);
      for (int r = 0; r < 3; ++r) {
         EXPECT_EQ(counts[r], c.counts[r]) << r;
      }
      EXPECT_EQ(_algo->_CBfiltering.load(), c.flagged);
   }
   // Without counts the key goes to the histogram.
   _algo->_lbFaultsHistogram.clear();
   EXPECT_FALSE(rules.Apply({false, 0}, nullptr));
   EXPECT_EQ(_algo->_lbFaultsHistogram.at("CostBenefitFiltering")._value.load(), 1);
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
