// Base library: string conversion, generators, path test and switches.

#include "featureStateSwitch/featureState.h"
#include "misc/random.h"
#include "misc/strutil.h"
#include "misc/util.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// One table row: `stored` is checked even when `ok` is false, because a failed conversion still
// writes its output.
struct StrToIntCase {
   const char* text;
   bool ok;
   int32_t stored;
};

TEST(StrUtilStrToInt, Cases)
{
   // Accepted values span INT32_MIN to 4294967295, with those above INT32_MAX wrapping: 4294967295
   // is stored as -1. Out-of-range input fails but leaves the low 32 bits, so 4294967296 gives 0.
   const StrToIntCase cases[] = {
      {"", false, 0},
      {"12x", false, 12},
      {"0x1F", true, 31},
      {"010", true, 8},
      {"4294967295", true, -1},
      {"2147483648", true, INT32_MIN},
      {"4294967296", false, 0},
      {"-2147483648", true, INT32_MIN},
      {"-2147483649", false, 0x7fffffff},
      {"  42", true, 42},
      {"+7", true, 7},
      {"-1", true, -1},
      {"abc", false, 0},
      {"99999999999999999999", false, -1},
   };
   for (const auto& c : cases) {
      // No row expects 12345, so an output left unwritten fails the comparison.
      int32_t out = 12345;
      EXPECT_EQ(StrUtil_StrToInt(&out, c.text), c.ok) << '"' << c.text << '"';
      EXPECT_EQ(out, c.stored) << '"' << c.text << '"';
   }
}

TEST(RandomSimple, KnownValues)
{
   // Seed 0 is a special case yielding 1, since plain multiplication would stay at 0. 2147483646
   // is -1 modulo 2147483647, hence 2147483647 - 16807 = 2147466840.
   const std::pair<int32_t, int32_t> cases[] = {
      {0, 1}, {1, 16807}, {2147483646, 2147466840}, {12345, 207482415},
   };
   for (auto [seed, expected] : cases) {
      EXPECT_EQ(Random_Simple(seed), expected) << seed;
   }
}

TEST(RandomSimple, MatchesModularDefinitionAndNeverZero)
{
   int32_t x = 42;
   for (int i = 0; i < 10000; ++i) {
      const int32_t next = Random_Simple(x);
      // The product can exceed 32 bits, so it is widened before the modulo.
      EXPECT_EQ(next, static_cast<int32_t>((static_cast<int64_t>(x) * 16807) % 2147483647));
      ASSERT_NE(next, 0);
      x = next;
   }
}

// Reference PCG32 step with an explicit increment.
uint32_t ReferencePcg(uint64_t& state, uint64_t inc)
{
   const uint64_t old = state;
   state = old * 6364136223846793005ULL + inc;
   const uint32_t xs = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
   const uint32_t rot = static_cast<uint32_t>(old >> 59);
   // Masking keeps the left shift at 0 when `rot` is 0; a shift by 32 would be undefined.
   return (xs >> rot) | (xs << ((-rot) & 31));
}

TEST(RandomFast, IsPcgStepWithAddressIncrement)
{
   uint64_t state = 0x853c49e6748fea9bULL;
   uint64_t ref = state;
   // The increment comes from the address of `state`, so `ref` must be stepped with this value,
   // not its own address.
   const uint64_t inc = reinterpret_cast<uintptr_t>(&state) | 1u;
   for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(Random_Fast(&state), ReferencePcg(ref, inc));
      ASSERT_EQ(state, ref);
   }
}

TEST(RandomFast, EqualStatesAtDifferentAddressesDiverge)
{
   // Adjacent elements lie 8 bytes apart, so equal states get different increments.
   uint64_t a[2] = {7, 7};
   Random_Fast(&a[0]);
   Random_Fast(&a[1]);
   EXPECT_NE(a[0], a[1]);
}

TEST(UtilIsAbsolutePath, Cases)
{
   EXPECT_FALSE(Util_IsAbsolutePath(nullptr));
   EXPECT_FALSE(Util_IsAbsolutePath(""));
   EXPECT_FALSE(Util_IsAbsolutePath("a/b"));
   EXPECT_TRUE(Util_IsAbsolutePath("/"));
   EXPECT_TRUE(Util_IsAbsolutePath("/tmp/csv"));
}

TEST(FeatureState, SwitchStates)
{
   // Initialization has to precede the queries; the expectations below pin the resulting switch
   // states.
   FeatureState_Init();
   EXPECT_TRUE(FeatureState_IsOn(FeatureList.NetworkAwareWyx));
   EXPECT_TRUE(FeatureState_IsOn(FeatureList.ProactiveWyx));
   EXPECT_FALSE(FeatureState_IsOn(FeatureList.PMem));
   EXPECT_TRUE(FeatureState_IsOn(FeatureList.FT_INTEROP_WYX));
   EXPECT_TRUE(FeatureState_IsOn(FeatureList.TRZ_VSWITCH_WYX));
   EXPECT_FALSE(FeatureState_IsOn(FeatureList.Kaslo));
}

} // namespace
