// The simulator's random source and distributions: exact streams for a seed,
// the shared spare deviate, the bounds, and the recorded series.
#include "simTestSupport.h"

#include "logCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using QorSimTest::ScratchDir;

// Takes n values through GetNextVal, so queued values are used up before new ones are drawn. New
// draws advance the random source that the distributions share, which is why tests comparing exact
// streams seed right before calling this.
std::vector<int> Draw(QorSimDist& dist, int n)
{
   std::vector<int> values;
   for (int i = 0; i < n; i++) {
      values.push_back(dist.GetNextVal());
   }
   return values;
}

TEST(SharedRNGTest, SeedsTakenModuloTheEngineModulusNeverZero)
{
   struct Case {
      int32_t seed;
      uint32_t state;
   };
   // The modulus is 2147483647. Seeds 0 and 2147483647 both leave 0, a state the multiplying
   // engine could never get out of, so 1 stands in. Negative seeds count as unsigned: -1 is
   // 4294967295, which leaves 1, and INT32_MIN is 2147483648, which also leaves 1.
   const Case cases[] = {{0, 1u}, {2147483647, 1u}, {-1, 1u}, {1, 1u}, {12345, 12345u}, {INT32_MIN, 1u}};
   for (const Case& c : cases) {
      EXPECT_EQ(SharedRNG::SeedState(c.seed), c.state) << c.seed;
   }
}

TEST(SharedRNGTest, FirstDrawOfSeedOneIsTheEnginesFirstStepNarrowed)
{
   QorSimSeedRandom(1);
   // State 1 steps to 48271. The quotient is worked out in double and narrowed to float last, as
   // dividing in float could round differently and break the exact comparison.
   EXPECT_EQ(QorSimRanf(), static_cast<float>((48271.0 - 1.0) / 2147483646.0));
}

TEST(QorSimDistTest, UniformStreamsAreExactForASeed)
{
   // Computed apart from this code from the engine's formula:
   // state = state * 48271 mod (2^31 - 1); u = (state - 1) / 2147483646.
   QorSimSeedRandom(12345);
   QorSimDistUniform small(2, 5);
   // The first state is 12345 * 48271 = 595905495, so u is about 0.2775. Four possible values give
   // 2 + floor(4 * 0.2775) = 3.
   EXPECT_EQ(Draw(small, 10), (std::vector<int>{3, 4, 4, 5, 3, 4, 3, 3, 4, 4}));

   QorSimSeedRandom(12345);
   QorSimDistUniform wide(0, 999);
   // Same seed, so the same u values on a wider span: 0.2775 * 1000 gives 277.
   EXPECT_EQ(Draw(wide, 6), (std::vector<int>{277, 725, 697, 941, 413, 720}));
}

TEST(QorSimDistTest, NormalStreamIsExactAndSharesItsSpareDeviate)
{
   QorSimSeedRandom(777);
   QorSimDistNormal one(1000, 300, 0, Brakvel::Optional<int>());
   // Deviates come in pairs, so the values at even positions here are the spares that the
   // alternating streams below hand to the other distribution.
   EXPECT_EQ(Draw(one, 8), (std::vector<int>{789, 1239, 749, 930, 823, 880, 693, 1289}));

   // Drawn alternately, the second stream takes the deviate the first left.
   QorSimSeedRandom(777);
   QorSimDistNormal a(1000, 300, 0, Brakvel::Optional<int>());
   QorSimDistNormal b(50, 10, 1, 60);
   std::vector<int> fromA;
   std::vector<int> fromB;
   for (int i = 0; i < 3; i++) {
      fromA.push_back(a.GetNextVal());
      fromB.push_back(b.GetNextVal());
   }
   EXPECT_EQ(fromA, (std::vector<int>{789, 749, 823}));
   // These are the spares behind 1239, 930 and 880 above, rescaled. 239 / 300 of a deviation times
   // 10 is about 7.97, cut to 7, giving 57; -70 / 300 gives about -2.3, cut toward zero to -2,
   // giving 48.
   EXPECT_EQ(fromB, (std::vector<int>{57, 48, 46}));
}

TEST(QorSimDistTest, NormalBoundsMaxThenMinThenNotNegative)
{
   QorSimSeedRandom(3);
   // The minimum of 20 lies above the maximum of 10. Capping at 10 first and then raising to 20
   // always ends at 20; the opposite order would give 10.
   QorSimDistNormal inverted(15, 5, 20, 10);
   for (int v : Draw(inverted, 20)) {
      EXPECT_EQ(v, 20);
   }
   // With no bounds set, the floor of 0 still applies to a mean far below it.
   QorSimDistNormal negative(-1000, 1, Brakvel::Optional<int>(), Brakvel::Optional<int>());
   for (int v : Draw(negative, 20)) {
      EXPECT_EQ(v, 0);
   }
}

// Parameters at the int bounds draw within the int range and the bounds,
// without overflowing the mean plus the deviate or the uniform span.
TEST(QorSimDistTest, ParametersAtTheIntBoundsDrawSoundly)
{
   QorSimSeedRandom(5);
   QorSimDistNormal lowest(INT_MIN, 1000, Brakvel::Optional<int>(), Brakvel::Optional<int>());
   for (int v : Draw(lowest, 50)) {
      EXPECT_EQ(v, 0);
   }
   QorSimDistNormal highest(INT_MAX, INT_MAX, Brakvel::Optional<int>(), Brakvel::Optional<int>());
   bool sawMax = false;
   for (int v : Draw(highest, 50)) {
      EXPECT_GE(v, 0);
      // With a mean of INT_MAX, a deviate of one or more above it must stop at INT_MAX instead of
      // wrapping negative.
      sawMax = sawMax || v == INT_MAX;
   }
   EXPECT_TRUE(sawMax) << "deviates above the mean saturate";
   // This span holds 2^32 values, a count that becomes 0 in 32 bits.
   QorSimDistUniform whole(INT_MIN, INT_MAX);
   bool sawNegative = false;
   bool sawPositive = false;
   for (int v : Draw(whole, 200)) {
      sawNegative = sawNegative || v < 0;
      sawPositive = sawPositive || v > 0;
   }
   EXPECT_TRUE(sawNegative && sawPositive) << "the whole range is drawn from, not a wrapped span";
}

TEST(QorSimDistTest, ConstantsQueueNothingAndDrawNothing)
{
   struct Case {
      const char* type;
      int first;
      int second;
      int value;
   };
   const Case cases[] = {{"constant", 7, 99, 7}, {"uniform", 3, 3, 3}, {"normal", 42, 0, 42}};
   for (const Case& c : cases) {
      // Seeded anew for each case, because the QorSimRanf check below uses up a draw.
      QorSimSeedRandom(1);
      QorSimDistPtr dist = QorSimDistCreate(c.type, c.first, c.second, 0, Brakvel::Optional<int>(), "unused");
      ASSERT_TRUE(dist) << c.type;
      ASSERT_TRUE(dist->IsConstant()) << c.type;
      dist->InitVals(1000);
      EXPECT_EQ(dist->NumQueued(), 0u) << c.type;
      // The random source is untouched by the queueing.
      EXPECT_EQ(QorSimRanf(), static_cast<float>((48271.0 - 1.0) / 2147483646.0)) << c.type;
      if (std::string(c.type) != "normal") {
         EXPECT_EQ(Draw(*dist, 3), (std::vector<int>{c.value, c.value, c.value})) << c.type;
      }
   }
}

TEST(QorSimDistTest, QueuedValuesComeFirstAndInDrawOrder)
{
   QorSimSeedRandom(12345);
   QorSimDistUniform ahead(2, 5);
   ahead.InitVals(4);
   EXPECT_EQ(ahead.NumQueued(), 4u);
   // The first four values were drawn by InitVals and the last two are fresh, yet the stream
   // equals the unqueued one for this seed.
   EXPECT_EQ(Draw(ahead, 6), (std::vector<int>{3, 4, 4, 5, 3, 4}));
   EXPECT_EQ(ahead.NumQueued(), 0u);
}

TEST(QorSimDistTest, CreateRefusesUnknownTypeWords)
{
   EXPECT_FALSE(QorSimDistCreate("gaussian", 1, 2, 0, Brakvel::Optional<int>(), "x"));
   EXPECT_FALSE(QorSimDistCreate("", 1, 2, 0, Brakvel::Optional<int>(), "x"));
   QorSimDistPtr uniform = QorSimDistCreate("uniform", 1, 2, 0, Brakvel::Optional<int>(), "x");
   ASSERT_TRUE(uniform);
   EXPECT_EQ(uniform->GetDistType(), QorSimDist::DIST_UNIFORM);
}

TEST(QorSimDistPrecomputedTest, SeriesRepeatsFromItsStartAndLogsEachWrap)
{
   // The series are opened by bare relative names, so this object has to outlive every
   // distribution that reads them.
   ScratchDir dir;
   struct Case {
      const char* text;
   };
   // With and without white space after the last value.
   const Case cases[] = {{"5 7 9"}, {"5 7 9\n"}, {"  5\n7\t9  \n\n"}};
   for (const Case& c : cases) {
      dir.Write("series.txt", c.text);
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorSimDistPrecomputed series("series.txt");
      EXPECT_EQ(Draw(series, 7), (std::vector<int>{5, 7, 9, 5, 7, 9, 5})) << c.text;
      // Seven draws from three values wrap before the fourth and the seventh, hence two messages.
      EXPECT_EQ(log.Count("underflow() in stats file: series.txt"), 2u) << c.text;
   }
}

TEST(QorSimDistPrecomputedTest, MissingEmptyOrMalformedSeriesYieldZero)
{
   ScratchDir dir;
   {
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorSimDistPrecomputed missing("stats.d/none_cpuload.txt");
      EXPECT_EQ(Draw(missing, 4), (std::vector<int>{0, 0, 0, 0}));
      EXPECT_EQ(log.Count("failed to open() file: stats.d/none_cpuload.txt"), 1u);
   }
   {
      dir.Write("empty.txt", "");
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorSimDistPrecomputed empty("empty.txt");
      EXPECT_EQ(Draw(empty, 3), (std::vector<int>{0, 0, 0}));
      // Mapping a file of length zero fails, so an empty series is reported differently from a
      // missing one.
      EXPECT_EQ(log.Count("failed to mmap() file: empty.txt"), 1u);
   }
   {
      dir.Write("word.txt", "4 x 6 8");
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorSimDistPrecomputed word("word.txt");
      // Five draws show that the series neither skips the bad word to reach 6 nor wraps back to 4.
      EXPECT_EQ(Draw(word, 5), (std::vector<int>{4, 0, 0, 0, 0}));
      // The value that ends the series is reported once, with its line.
      EXPECT_EQ(log.Count("word.txt line 1: a value is not an integer, the series yields 0 from here on"), 1u);
   }
   {
      // 2147483648 is one more than INT_MAX, so it is refused like a word, and the 8 after it is
      // never reached.
      dir.Write("big.txt", "4\n6\n2147483648\n8\n");
      QorTest::LogCapture log(QorTest::LogCapture::kAllLevels);
      QorSimDistPrecomputed big("big.txt");
      EXPECT_EQ(Draw(big, 4), (std::vector<int>{4, 6, 0, 0}));
      EXPECT_EQ(log.Count("big.txt line 3: a value is not an integer"), 1u);
   }
}

TEST(QorSimDistPrecomputedTest, CreateReadsTheGivenSeriesPath)
{
   ScratchDir dir;
   dir.Write("vmA_memperiod.txt", "30 60");
   QorSimDistPtr dist = QorSimDistCreate("precomputed", 1, 2, 1, Brakvel::Optional<int>(), "vmA_memperiod.txt");
   ASSERT_TRUE(dist);
   EXPECT_EQ(dist->GetDistType(), QorSimDist::DIST_PRECOMPUTED);
   dist->InitVals(3);
   // Whatever InitVals read ahead must come out first, without loss or repetition, so the fourth
   // draw continues at 60.
   EXPECT_EQ(Draw(*dist, 4), (std::vector<int>{30, 60, 30, 60}));
}

} // namespace
