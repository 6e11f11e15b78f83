// The diagnosis program's records and search building blocks: the what-if
// actions' dump lines and printed texts, the settings helpers, the share
// combinations and the orders in which the searches walk configurations.

#include "clusterBuilder.h"
#include "dumpTestSupport.h"
#include "logCapture.h"

#include "wyx/algo/base/qorLog.h"
#include "wyx/algo/engine/qorProvider.h"
#include "wyx/algo/engine/qorRebalanceAlgorithm.h"
#include "wyx/algo/engine/qorRebalanceModule.h"
#include "wyx/algo/qorVm.h"
#include "wyx/algo/tools/qorExamineDiagnose.h"
#include "wyx/algo/tools/qorExamineRecords.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using QorTest::Cpu;
using QorTest::Mem;

// ------------------------------------------------------------ actions

TEST(QorExamineRecords, IncAllocDumpLineReadsBack)
{
   // The dump line writes enum values as plain numbers: DIAG_DEC_OTHERS_RESERVATION as 10 and
   // QOR_RESOURCE_MEM as 1. Renumbering either enum therefore changes the dump format and fails
   // this check.
   QorActionIncAlloc action(DIAG_DEC_OTHERS_RESERVATION, QOR_RESOURCE_MEM, 42, 1536);
   const std::string text = QorTest::WriteText([&](FILE* f) { action.Dump(f); });
   EXPECT_EQ(0u, text.find("QorActionIncAlloc\t10\t1\t42\t1536\tNULL_MOREF\n")) << text;

   // Built with a type, resource, target and delta that all differ from the dumped ones, so each
   // match below must come from Load and not from the constructor.
   QorActionIncAlloc back(DIAG_INC_LIMIT, QOR_RESOURCE_CPU, 0, 0);
   const std::string rest = QorTest::ReadText(text, [&](FILE* f) { back.Load(f); });
   EXPECT_EQ("", rest);
   EXPECT_EQ(DIAG_DEC_OTHERS_RESERVATION, back.GetType());
   EXPECT_EQ(QOR_RESOURCE_MEM, back._rsc);
   EXPECT_EQ(42u, back._targetId);
   EXPECT_EQ(1536, back._delta);
   EXPECT_FALSE(back.IsAuto());

   QorActionIncCpuCapacity cpu(2500, 4);
   const std::string cpuText = QorTest::WriteText([&](FILE* f) { cpu.Dump(f); });
   EXPECT_EQ(0u, cpuText.find("QorActionIncCpuCapacity\t2500\t4\n"));
   QorActionIncCpuCapacity cpuBack(0, 0);
   QorTest::ReadText(cpuText, [&](FILE* f) { cpuBack.Load(f); });
   EXPECT_EQ(2500, cpuBack._delta);
   EXPECT_EQ(4, cpuBack._numCpus);
   // The CPU capacity line carries just the delta and the number of CPUs. Its type is not in the
   // record, so it has to come from the class itself.
   EXPECT_EQ(DIAG_INC_CLUSTER_CAPACITY, cpuBack.GetType());
}

// A match needs both a fitting kind and an equal id. QOR_ACTION_ANY_ID and the IncAlloc kind
// compare the target, while the Alloc kind rejects this action even for the right id 7. A CPU
// capacity action has no target, so it matches nothing here, not even QOR_INVALID_ID under the
// any-kind.
TEST(QorExamineRecords, MatchIdByKind)
{
   QorActionIncAlloc action(DIAG_INC_SHARES, QOR_RESOURCE_CPU, 7, 10);
   EXPECT_TRUE(action.MatchId(QOR_ACTION_ANY_ID, 7));
   EXPECT_TRUE(action.MatchId(QOR_ACTION_INCALLOC_TARGET_ID, 7));
   EXPECT_FALSE(action.MatchId(QOR_ACTION_INCALLOC_TARGET_ID, 8));
   EXPECT_FALSE(action.MatchId(QOR_ACTION_ALLOC_TARGET_ID, 7));
   EXPECT_FALSE(QorActionIncCpuCapacity(1, 1).MatchId(QOR_ACTION_ANY_ID, QOR_INVALID_ID));
}

TEST(QorExamineRecords, PrintNodeTexts)
{
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   // The capture has to exist before the first PrintNode call, since the checks below search what
   // it has collected.
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   QorActionIncAlloc(DIAG_INC_CLUSTER_CAPACITY, QOR_RESOURCE_MEM, QOR_INVALID_ID, 512)
      .PrintNode(cluster.config.GetPtr());
   QorActionIncAlloc(DIAG_INC_SIZE, QOR_RESOURCE_CPU, 20, 1).PrintNode(cluster.config.GetPtr());
   QorActionIncAlloc(DIAG_INC_LIMIT, QOR_RESOURCE_CPU, 11, 300).PrintNode(cluster.config.GetPtr());
   QorActionIncAlloc(DIAG_INC_SHARES, QOR_RESOURCE_MEM, 20, 5).PrintNode(cluster.config.GetPtr());
   QorActionIncCpuCapacity(900, 2).PrintNode(cluster.config.GetPtr());
   // The two spaces after "cluster" are expected: the VM and pool texts carry a name at that
   // place, and this action was built with QOR_INVALID_ID.
   EXPECT_TRUE(log.Contains("Increase memory capacity of cluster  by 512 MB"));
   // Size and shares have no unit, so the text ends in a blank after the number; capacity and
   // limit texts end in MB or MHz.
   EXPECT_TRUE(log.Contains("Increase CPU size of VM vm-20 by 1 "));
   EXPECT_TRUE(log.Contains("Increase CPU limit of RP pool-11 by 300 MHz"));
   EXPECT_TRUE(log.Contains("Increase memory shares of VM vm-20 by 5 "));
   EXPECT_TRUE(log.Contains("Increase CPU capacity of cluster by 900 MHz on 2 CPUs"));
}

TEST(QorExamineRecords, TypeArgumentPrintsOnDefaultLogger)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   // The argument prints the number of the type, 7 for DIAG_INC_SIZE, not its name.
   QorActionTypeArgument(DIAG_INC_SIZE).Print(ZYNLOG_LEVEL_ERROR);
   EXPECT_TRUE(log.Contains("QorActionTypeArgument: 7"));
}

TEST(QorExamineRecords, VmStateWords)
{
   // States 1 to 6 have words of their own. 7 and 0 probe both sides of that range and share the
   // word "invalid".
   const struct {
      int state;
      const char* word;
   } cases[] = {{1, "poweredOn"}, {2, "poweredOff"}, {3, "suspended"}, {4, "hotMigrating"},
                {5, "poweringOn"}, {6, "spare"},      {7, "invalid"},   {0, "invalid"}};
   for (const auto& c : cases) {
      EXPECT_STREQ(c.word, QorVmStateStr(c.state)) << c.state;
   }
}

TEST(QorExamineRecords, DiagnoseMsgPrefixesAndCutsLongLines)
{
   QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
   DiagnoseMsg(QorLevel::info, "value %d", 5);
   EXPECT_TRUE(log.Contains("[Qor] value 5"));
   const std::string longText(5000, 'x');
   // 5000 characters do not fit the message buffer. One failure message is logged, yet the text
   // itself must still come out with at least 4000 of its characters, so an overlong line is
   // shortened rather than dropped.
   DiagnoseMsg(QorLevel::info, "%s", longText.c_str());
   EXPECT_EQ(1u, log.Count("Failed to format message"));
   EXPECT_EQ(1u, log.Count(std::string(4000, 'x')));
}

// ------------------------------------------------------------ settings

TEST(QorExamineRecords, ExplicitLimitOfVmMemoryCountsOverhead)
{
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   QorVm& vm = *cluster.Vm(20);
   vm._curAlloc._resAlloc[QOR_RESOURCE_MEM]._overheadLimit = 180;
   const int overhead = vm.GetOverheadLimit();
   // With an overhead of 0 the sums below would hold even if the helpers ignored the overhead.
   ASSERT_GT(overhead, 0);
   // The overhead is added even to an unlimited limit, so the result lies above QOR_UNLIMITED.
   // Code comparing an explicit VM memory limit with QOR_UNLIMITED has to allow for that.
   EXPECT_EQ(QOR_UNLIMITED + overhead, GetExplicitLimit(vm, QOR_RESOURCE_MEM));
   // Setting is the inverse of getting: the overhead is taken off again, and the bare limit is
   // stored as an override in _qorAlloc. Passing a value from GetExplicitLimit back in thus leaves
   // the limit as it was.
   SetExplicitLimit(vm, QOR_RESOURCE_MEM, static_cast<int64_t>(QOR_UNLIMITED) + overhead);
   ASSERT_TRUE(vm._qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit.has_value());
   EXPECT_EQ(QOR_UNLIMITED, *vm._qorAlloc._resAlloc[QOR_RESOURCE_MEM]._limit);
   // CPU and pools carry no overhead.
   EXPECT_EQ(30000, GetExplicitLimit(*cluster.Pool(11), QOR_RESOURCE_CPU));
   // Reading back 1234 shows that the getter sees the value just set, and that neither direction
   // shifts a CPU limit.
   SetExplicitLimit(vm, QOR_RESOURCE_CPU, 1234);
   EXPECT_EQ(1234, GetExplicitLimit(vm, QOR_RESOURCE_CPU));
}

TEST(QorExamineRecords, SharesPercentFallsBackToEvenSplit)
{
   QorTest::Cluster cluster = QorTest::MakeSmallCluster();
   QorRebalanceModule module(cluster.spi.GetPtr());
   Brakvel::Ref<QorRebalanceAlgorithm> algo =
      module.GetAlgorithm(cluster.config.GetPtr(), cluster.stats.GetPtr(), true, false);
   QorRebalGroup* pool = FindRebalGroup(*algo, 11);
   ASSERT_NE(nullptr, pool);
   // The next line dereferences begin(), which is undefined for an empty container.
   ASSERT_FALSE(pool->_rebalChildren.empty());
   const QorNode& child = **pool->_rebalChildren.begin();
   ASSERT_GT(pool->_childrenSharesSum[0], 0);
   EXPECT_DOUBLE_EQ(static_cast<double>(GetNodeShares(child, QOR_RESOURCE_CPU)) / pool->_childrenSharesSum[0],
                    GetSharesPercent(*pool, child, QOR_RESOURCE_CPU));
   // A sum of 0 would make the share a division by zero. The helper then treats the children as
   // equal: with four of them, each would get 0.25.
   pool->_childrenSharesSum[0] = 0;
   EXPECT_DOUBLE_EQ(1.0 / static_cast<double>(pool->_rebalChildren.size()),
                    GetSharesPercent(*pool, child, QOR_RESOURCE_CPU));
   // An unknown id yields a null pointer, so callers must test the result before using it.
   EXPECT_EQ(nullptr, FindRebalGroup(*algo, 999));
}

// ------------------------------------------------------ combinations

TEST(QorExamineSearch, ShareCombinationsInListingOrder)
{
   // The later children take whole steps and the first child takes the rest, which must be at
   // least one step. With step 300 and two children that gives 700/300 and 400/600; 100/900 is out
   // because 100 is below 300. Three children at step 100 give 9 x 8 / 2 = 36 ways. No children
   // give one empty combination, and eleven at step 100 would need 1100 of the 1000.
   const struct {
      int children;
      int granularity;
      size_t count;
      std::vector<int> first;
      std::vector<int> last;
   } cases[] = {
      {3, 100, 36, {800, 100, 100}, {100, 100, 800}},
      {1, 100, 1, {1000}, {1000}},
      {2, 300, 2, {700, 300}, {400, 600}},
      {0, 100, 1, {}, {}},
      {11, 100, 0, {}, {}},
   };
   for (const auto& c : cases) {
      std::vector<std::vector<int>> list;
      std::vector<int> partial;
      ConstructSharesCombinations(partial, c.granularity, 1000, c.children, list);
      ASSERT_EQ(c.count, list.size()) << c.children;
      QorSharesCombinations combos(c.granularity, 1000);
      EXPECT_EQ(c.count, combos.Count(c.children));
      // front() and back() are undefined on an empty list. The case of no children passes on,
      // since its list holds one empty combination.
      if (c.count == 0) {
         continue;
      }
      EXPECT_EQ(c.first, list.front());
      EXPECT_EQ(c.last, list.back());
      // Unranking gives every listed combination by its number.
      std::vector<int> out;
      for (size_t k = 0; k < list.size(); ++k) {
         // Combination numbers start at 1, hence k + 1 for list index k. Unrank must follow the
         // listing order exactly, because a configuration stores these numbers and not the shares.
         combos.Unrank(k + 1, c.children, out);
         EXPECT_EQ(list[k], out) << "combination " << k + 1;
      }
   }
}

TEST(QorExamineSearch, PermutationsInOdometerOrderAndLazyWalkAgrees)
{
   // 2 x 3 x 2 options make 12 configurations. Numbers start at 1 and the last position turns
   // fastest: 1,1,1, then 1,1,2, then a carry to 1,2,1, up to 2,3,2.
   const std::vector<uint64_t> options = {2, 3, 2};
   QorSharesConfig start(3, 1);
   std::vector<QorSharesConfig> list;
   GeneratePermutations(start, 0, 3, options, list);
   ASSERT_EQ(12u, list.size());
   EXPECT_EQ((QorSharesConfig{1, 1, 1}), list[0]);
   EXPECT_EQ((QorSharesConfig{1, 1, 2}), list[1]);
   EXPECT_EQ((QorSharesConfig{1, 2, 1}), list[2]);
   EXPECT_EQ((QorSharesConfig{2, 3, 2}), list[11]);
   std::vector<QorSharesConfig> walked;
   ForEachPermutation(options, [&](const QorSharesConfig& c) {
      walked.push_back(c);
      return true;
   });
   // Comparing the whole lists checks the order as well as the content, so the lazy walk can stand
   // in for the stored list.
   EXPECT_EQ(list, walked);
   EXPECT_EQ(12u, CountPermutations(options));
   // A position without options means no configuration at all.
   walked.clear();
   ForEachPermutation({3, 0, 2}, [&](const QorSharesConfig& c) {
      walked.push_back(c);
      return true;
   });
   EXPECT_TRUE(walked.empty());
   // 5^40 is about 9 x 10^27, far above the 64-bit range of about 1.8 x 10^19. The count saturates
   // at UINT64_MAX instead of wrapping to a small number.
   EXPECT_EQ(UINT64_MAX, CountPermutations(std::vector<uint64_t>(40, 5)));
}

TEST(QorExamineSearch, SensitivityLearningUsesFirstDifference)
{
   QorMeritTable merits;
   merits[{1, 2}] = 40;
   merits[{1, 1}] = 20;
   // The configurations below first differ at position 1, so position 0 keeps its 0. The merits 40
   // and 20 differ by 20, which over the argument 10 gives 2; averaged with the old value 4,
   // position 1 becomes 3.
   std::vector<float> sensitivities = {0.0f, 4.0f};
   LearnSharesSensitivity({1, 2}, {1, 1}, sensitivities, 10, merits);
   EXPECT_FLOAT_EQ(0.0f, sensitivities[0]);
   EXPECT_FLOAT_EQ(0.5f * 2.0f + 0.5f * 4.0f, sensitivities[1]);
   // Equal configurations teach nothing.
   LearnSharesSensitivity({1, 2}, {1, 2}, sensitivities, 10, merits);
   EXPECT_FLOAT_EQ(3.0f, sensitivities[1]);
   // No difference is reported as -1, which must be checked before it is used as an index into the
   // sensitivities.
   EXPECT_EQ(-1, FindSharesDiffPosition({1, 2}, {1, 2}));
}

TEST(QorExamineSearch, SensitivityWalkStaysInRangeWithoutLearning)
{
   std::vector<QorSharesConfig> list;
   QorSharesConfig start(3, 1);
   GenerateSensBasedSharePermutations(start, 3, {2, 3, 1}, {0.0f, 0.0f, 0.0f}, 50, list);
   // There are just 2 x 3 x 1 = 6 different configurations, so a list of 50 has to contain
   // repeats. The walk fills the requested number and does not remove duplicates.
   ASSERT_EQ(50u, list.size());
   for (const QorSharesConfig& c : list) {
      EXPECT_GE(c[0], 1);
      EXPECT_LE(c[0], 2);
      EXPECT_LE(c[1], 3);
      EXPECT_EQ(1, c[2]);
   }
}

// A pool without any combination (count 0) leaves no configuration at all:
// neither walk produces one, whatever the other pools offer.
TEST(QorExamineSearch, NoConfigurationWhenAPoolHasNoCombination)
{
   std::vector<QorSharesConfig> list;
   QorSharesConfig start(3, 1);
   GenerateSensBasedSharePermutations(start, 3, {2, 0, 3}, {1.0f, 1.0f, 1.0f}, 50, list);
   EXPECT_TRUE(list.empty());
   // The start configuration is resized to match the two pools of the next call.
   start.assign(2, 1);
   GenerateAdaptiveSharePermutations(start, 2, {19, 0}, 100, 100, 50, 1000, {2, 2}, {{2, 1}}, list);
   EXPECT_TRUE(list.empty());
   // A fine granularity of 0 (half of 1) has no combination either.
   GenerateAdaptiveSharePermutations(start, 1, {1}, 100, 1, 0, 1000, {1}, {{1}}, list);
   EXPECT_TRUE(list.empty());
}

TEST(QorExamineSearch, AdaptiveFineNumbersAndNeighbours)
{
   // Two pools of two children each: coarse 800/200 is number 2 at 100
   // (900/100 is 1); at 50 the fine number is 1000/50 - 800/50 = 4.
   const std::vector<uint64_t> fine = {QorSharesCombinations(50, 1000).Count(2),
                                       QorSharesCombinations(50, 1000).Count(2)};
   // Step 50 cuts 1000 into 20 parts; two children with at least one part each can share them in
   // 19 ways.
   ASSERT_EQ(19u, fine[0]);
   std::vector<QorSharesConfig> list;
   QorSharesConfig start(2, 1);
   // Coarse {2, 2} translates to fine {4, 4}. Each neighbour moves one pool by one fine number, up
   // before down, first pool first: 5 is 750/250 and 3 is 850/150. The centre itself is not
   // listed, nor is a move of both pools at once.
   GenerateAdaptiveSharePermutations(start, 2, fine, 100, 100, 50, 1000, {2, 2}, {{2, 2}}, list);
   const std::vector<QorSharesConfig> expected = {{5, 4}, {3, 4}, {4, 5}, {4, 3}};
   EXPECT_EQ(expected, list);
   // A pool of one child has one fine combination: no neighbour.
   list.clear();
   GenerateAdaptiveSharePermutations(start, 1, {1}, 100, 100, 50, 1000, {1}, {{1}}, list);
   EXPECT_TRUE(list.empty());
}

TEST(QorExamineSearch, ReservationIndexesAreFractionsOfTheLimit)
{
   const int limit = 1001;
   // Index v of 5 stands for (v - 1) / 4 of the limit, rounded up: a quarter of 1001 is 250.25 and
   // gives 251. Index 1 is no reservation and index 5 the whole limit.
   const std::vector<int> expected = {0, 251, 501, 751, 1001};
   for (int v = 1; v <= 5; ++v) {
      EXPECT_EQ(expected[v - 1], QorDiagnoseModule::ReservationOfIndex(limit, v, 5)) << v;
   }
   // QOR_UNLIMITED is treated like an ordinary number here, so index 2 of 5 is a quarter of it.
   EXPECT_EQ(25000000, QorDiagnoseModule::ReservationOfIndex(QOR_UNLIMITED, 2, 5));
   // With a granularity of 1 the divisor, granularity minus 1, would be 0; the result is defined
   // as 0.
   EXPECT_EQ(0, QorDiagnoseModule::ReservationOfIndex(limit, 1, 1));
}

// The searches' arithmetic at the top of the argument ranges and of the
// model's int fields. A limit of 2^31 - 1 is 2^31 in single precision, so
// its whole-limit value saturates to 2^31 - 1 (a plain conversion gives
// -2^31); 2^31 - 128 is the largest float below 2^31 and stays exact. A
// shares step of 2^30 for four children takes the others' steps,
// 3 x 2^30, past the int range (wrapped, they gave a first share of
// 1000 + 2^30); no step above the total of 1000 has a
// combination for two children or more.
TEST(QorExamineSearch, ComputationsAtTheTopOfTheRanges)
{
   // Index 2 of 2 and index 1000000 of 1000000 both mean the fraction 1, the whole limit, while
   // index 1 means 0 however large the limit is.
   const struct {
      int limit;
      int index;
      int granularity;
      int reservation;
   } reservations[] = {
      {INT_MAX, 2, 2, INT_MAX},
      {INT_MAX, 1, 2, 0},
      {INT_MAX, 1000000, 1000000, INT_MAX},
      {INT_MAX - 127, 2, 2, INT_MAX - 127},
   };
   for (const auto& c : reservations) {
      EXPECT_EQ(c.reservation, QorDiagnoseModule::ReservationOfIndex(c.limit, c.index, c.granularity))
         << c.limit << " " << c.index << "/" << c.granularity;
   }

   const struct {
      int granularity;
      int children;
      uint64_t count;
   } shares[] = {
      {1000, 1, 1},        // the one child takes the whole total
      {1000, 2, 0},        // 1000 + 1000 > 1000
      {500, 2, 1},         // 500 + 500
      {1, 2, 999},         // 999 + 1 down to 1 + 999
      {1 << 30, 4, 0},
      {INT_MAX, 3, 0},
      {INT_MAX, 1000000, 0},
   };
   for (const auto& c : shares) {
      QorSharesCombinations combinations(c.granularity, kQorSharesTotal);
      EXPECT_EQ(c.count, combinations.Count(c.children)) << c.granularity << " " << c.children;
      // The case of a million children checks Count alone, without building a list. Its other
      // children's steps come to about 2.1 x 10^15, beyond int but well within 64 bits.
      if (c.children <= 4) {
         std::vector<std::vector<int>> list;
         std::vector<int> partial;
         ConstructSharesCombinations(partial, c.granularity, kQorSharesTotal, c.children, list);
         EXPECT_EQ(c.count, list.size()) << c.granularity << " " << c.children;
      }
   }
   // The last of 999 combinations of step 1: 1 and 999.
   std::vector<int> out;
   // For two children at step 1, number k gives the second child k and the first 1000 - k, so 999
   // is the highest valid number.
   QorSharesCombinations(1, kQorSharesTotal).Unrank(999, 2, out);
   EXPECT_EQ((std::vector<int>{1, 999}), out);
}

} // namespace
