// Optional values: the std::optional interface the model uses, the stored
// value that survives an unset, and the one-byte optional bool.

#include "brakvel/optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Brakvel::Optional;

// The set flag and the stored value are separate: after 42 is assigned and reset, the flag reads
// false while GetValue still returns 42. Code that reads GetValue must therefore not take a value
// there as proof that one is set.
TEST(OptionalTest, UnsetKeepsTheValueForTheObjectModel)
{
   Optional<int32_t> limit;
   EXPECT_FALSE(limit.has_value());
   EXPECT_EQ(limit.GetValue(), 0) << "a new optional number holds 0";
   limit = 42;
   ASSERT_TRUE(limit.has_value());
   EXPECT_EQ(*limit, 42);
   limit.reset();
   EXPECT_FALSE(limit.IsSet());
   EXPECT_EQ(limit.GetValue(), 42) << "unset clears the flag only";
   // value_or goes by the flag, so it passes over the stored 42 and returns the fallback; value()
   // throws for the same reason.
   EXPECT_EQ(limit.value_or(-1), -1);
   EXPECT_THROW(limit.value(), std::bad_optional_access);

   Optional<std::string> note = std::string("kept");
   note.Unset();
   EXPECT_EQ(note.GetValue(), "kept");
   EXPECT_EQ(note, std::nullopt);
}

TEST(OptionalTest, SwapExchangesValueAndFlag)
{
   Optional<int64_t> a = int64_t{7};
   Optional<int64_t> b;
   // GetValue gives a writable reference, and writing through it leaves the flag unset.
   b.GetValue() = 9; // a stale value behind an unset flag
   a.Swap(b);
   // Both halves cross over. A swap that moved only set values would lose the 9.
   EXPECT_FALSE(a.IsSet());
   EXPECT_EQ(a.GetValue(), 9);
   ASSERT_TRUE(b.IsSet());
   EXPECT_EQ(*b, 7);
}

TEST(OptionalTest, ComparesLikeStdOptional)
{
   struct Case {
      const char* what;
      Optional<int32_t> a;
      Optional<int32_t> b;
      bool equal;
      bool less;
   };
   // Holds 5 behind a cleared flag, so an equality that looked at stored values would tell it
   // apart from a fresh unset one, which holds 0.
   Optional<int32_t> staleUnset = 5;
   staleUnset.reset();
   // Two unset values are equal and neither is less; an unset one sorts below a set one, even
   // below -100.
   const std::vector<Case> cases = {
      {"both unset", std::nullopt, std::nullopt, true, false},
      {"unset values never compare", staleUnset, std::nullopt, true, false},
      {"unset before any value", std::nullopt, -100, false, true},
      {"a value after unset", 3, std::nullopt, false, false},
      {"equal values", 3, 3, true, false},
      {"smaller value", 2, 3, false, true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.a == c.b, c.equal) << c.what;
      EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
      EXPECT_EQ(c.a < c.b, c.less) << c.what;
   }
   EXPECT_TRUE(Optional<int32_t>(4) == 4);
   // The unset number stores 0, yet it does not equal a plain 0, because the flag is tested first.
   EXPECT_FALSE(Optional<int32_t>() == 0);
   EXPECT_TRUE(Optional<std::string>("x") != std::string("y"));
}

TEST(OptionalTest, ConvertsAndEmplacesAsTheModelWritesIt)
{
   bool set = false;
   Optional<int32_t> fromConditional = set ? Optional<int32_t>(1) : std::nullopt;
   EXPECT_FALSE(fromConditional.has_value());
   Optional<std::string> host;
   host = "host1";
   EXPECT_EQ(*host, "host1");
   EXPECT_EQ(host->size(), 5u);
   Optional<std::vector<int>> list;
   // The arguments go to the vector's constructor in parentheses, giving three elements of 1;
   // brace initialization would give the two elements 3 and 1.
   list.emplace(3, 1);
   ASSERT_TRUE(list.has_value());
   EXPECT_EQ(list->size(), 3u);
}

TEST(OptionalBoolTest, IsOneByteWithTheSignAsTheSetFlag)
{
   static_assert(sizeof(Optional<bool>) == 1, "one byte");
   Optional<bool> flag;
   EXPECT_EQ(flag.GetByte(), 255);
   EXPECT_FALSE(flag.has_value());

   struct Case {
      uint8_t byte;
      bool set;
      bool value;
   };
   // Set while the byte is below 128, whatever else it holds.
   const std::vector<Case> cases = {
      {0, true, false}, {1, true, true}, {127, true, true}, {128, false, false}, {200, false, false},
      {255, false, false},
   };
   // One object is reused for all rows, so SetByte must replace the whole state. Byte 127 has the
   // sign bit clear and is not zero, so it reads as a set true; 128 has the sign bit on and reads
   // as unset.
   for (const Case& c : cases) {
      flag.SetByte(c.byte);
      EXPECT_EQ(flag.has_value(), c.set) << int(c.byte);
      if (c.set) {
         EXPECT_EQ(*flag, c.value) << int(c.byte);
      }
      // For byte 0 the answer must be false: a set false may not fall through to the fallback.
      EXPECT_EQ(flag.value_or(true), c.set ? c.value : true) << int(c.byte);
   }
}

TEST(OptionalBoolTest, FalseIsSetAndDiffersFromUnset)
{
   Optional<bool> unset;
   Optional<bool> no = false;
   Optional<bool> yes = true;
   EXPECT_EQ(no.GetByte(), 0);
   EXPECT_EQ(yes.GetByte(), 1);
   EXPECT_NE(no, unset);
   EXPECT_NE(no, yes);
   EXPECT_EQ(no, Optional<bool>(false));
   EXPECT_TRUE(no == false);

   no.Swap(unset);
   EXPECT_EQ(no.GetByte(), 255) << "the raw byte moves, 255 included";
   EXPECT_EQ(unset.GetByte(), 0);
   yes.reset();
   // The whole byte becomes 255. Turning on only the sign bit would give 129, so unlike the
   // general template the old value is not kept.
   EXPECT_EQ(yes.GetByte(), 255);
   EXPECT_EQ(yes, std::nullopt);
}

} // namespace
