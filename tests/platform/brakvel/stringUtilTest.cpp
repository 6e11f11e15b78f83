// Text helpers: bounded formatting, strict integer parsing and splitting.

#include "brakvel/baseLayer.h"
#include "brakvel/exception.h"
#include "brakvel/stringUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Brakvel::StringUtil::ParseInt;
using Brakvel::StringUtil::Tokenize;

// The result is the text's length if it fits with its terminator, and -1 if it was cut. 22
// characters need 23 bytes: size 22 keeps 21 of them and answers -1, where snprintf would return
// 22.
TEST(StrSprintfTest, BoundedAndAlwaysTerminated)
{
   struct Case {
      size_t size;
      int result;
      const char* text;
   };
   // A dump file's name part, "/%010lu-%s.dump": 22 characters.
   const Case cases[] = {
      {64, 22, "/1600000000-mapVm.dump"},
      {23, 22, "/1600000000-mapVm.dump"},
      {22, -1, "/1600000000-mapVm.dum"},
      {8, -1, "/160000"},
      {1, -1, ""},
   };
   for (const Case& c : cases) {
      char buf[80];
      // The fill makes a stray write visible. The buffer is larger than the biggest size tried,
      // 64, so the byte just past each size can be read.
      std::memset(buf, '#', sizeof buf);
      EXPECT_EQ(Str_Sprintf(buf, c.size, "/%010lu-%s.dump", 1600000000ul, "mapVm"), c.result)
         << "size " << c.size;
      EXPECT_STREQ(buf, c.text) << "size " << c.size;
      // Nothing is written past the buffer's size.
      EXPECT_EQ(buf[c.size], '#') << "size " << c.size;
   }
   char untouched = '#';
   // With size 0 there is no room even for the terminator, so nothing may be written.
   EXPECT_EQ(Str_Sprintf(&untouched, 0, "%s", "x"), -1);
   EXPECT_EQ(untouched, '#');
}

TEST(ParseIntTest, WholeTextMustBeAn32BitInteger)
{
   // Leading zeros do not count towards the range. The lowest value is written as a subtraction
   // because 2147483648 does not fit an int.
   const std::pair<const char*, int> good[] = {
      {"0", 0},           {"12", 12},     {"-12", -12},       {"+7", 7},
      {"007", 7},         {"2147483647", 2147483647},         {"-2147483648", -2147483647 - 1},
      {"000000000000000000042", 42},
   };
   for (const auto& c : good) {
      EXPECT_EQ(ParseInt(c.first), c.second) << c.first;
   }
   // Unlike strtol, the parser accepts neither leading blanks nor trailing text. The last three
   // are one past each end of the range and one too long even for 64 bits.
   const char* bad[] = {
      "", "-", "+", "x", "12abc", "abc12", " 12", "12 ", "1 2", "1.5", "0x10", "--1", "+-1",
      "2147483648", "-2147483649", "99999999999999999999999",
   };
   for (const char* text : bad) {
      EXPECT_THROW(ParseInt(text), Brakvel::Exception) << "'" << text << "'";
   }
   try {
      ParseInt("12x");
      ADD_FAILURE();
   } catch (const Brakvel::Exception& e) {
      EXPECT_STREQ(e.what(), "Not an integer: '12x'");
   }
   try {
      // This is 2 to the power 32, which would become 0 if cut to 32 bits.
      ParseInt("4294967296");
      ADD_FAILURE();
   } catch (const Brakvel::Exception& e) {
      EXPECT_STREQ(e.what(), "Integer out of range: '4294967296'");
   }
}

TEST(TokenizeTest, SplitsWithoutEmptyParts)
{
   struct Case {
      const char* text;
      const char* delimiters;
      std::vector<std::string> parts;
   };
   // Each character of the delimiter text splits on its own, and runs of them count as one; with
   // no delimiters the text stays whole.
   const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {",,a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"one", ",", {"one"}},
      {"a b\tc;d", " \t;", {"a", "b", "c", "d"}},
      {"HostLock-12", "-", {"HostLock", "12"}},
      {"abc", "", {"abc"}},
   };
   for (const Case& c : cases) {
      // The old entry must vanish, even when there are no parts: the output is replaced, not
      // appended to.
      std::vector<std::string> parts = {"stale"};
      Tokenize(c.text, c.delimiters, parts);
      EXPECT_EQ(parts, c.parts) << "'" << c.text << "'";
   }
   std::vector<std::string> parts;
   Tokenize("  vm-1\thost-2 \r\n", parts);
   EXPECT_EQ(parts, (std::vector<std::string>{"vm-1", "host-2"}));
   EXPECT_TRUE(Brakvel::StringUtil::emptyString.empty());
}

} // namespace
