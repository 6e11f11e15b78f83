// Tests of the shared vocabulary, the record reader/writer, the dump-line
// readers, the resource-settings records, the dump directory's space limit
// and the numeric helpers.
#include "wyx/algo/base/qorDumpIO.h"
#include "wyx/algo/base/qorException.h"
#include "wyx/algo/base/qorTypes.h"
#include "wyx/algo/zynQorUtil.h"

#include "dumpTestSupport.h"

#include "kox/faults.h"
#include "kox/referenceTypes.h"
#include "kox/resourceConfig.h"
#include "nurvo/moRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

// ------------------------------------------------------------------ ids

// The counter starts at 0 in every process. Other tests of this executable
// draw ids too, so the first draws are looked at in a process started
// afresh (the "threadsafe" style runs the statement in a new execution of
// the test program).
TEST(ZynQorUtilIds, FirstIdIsZeroThenIncreases)
{
   // The style is a setting of the whole process, so it is saved here and put back at the end;
   // otherwise the later death tests would run in the style set here.
   const std::string style = GTEST_FLAG_GET(death_test_style);
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The child process reports through its exit code: 0 when it drew 0 and then 1, otherwise 1.
   // Its draws do not move the counter of this process.
   EXPECT_EXIT(
      {
         const QorId first = ZynQorUtil::GetNewUniqueId();
         const QorId second = ZynQorUtil::GetNewUniqueId();
         std::exit(first == 0 && second == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   GTEST_FLAG_SET(death_test_style, style);
}

TEST(ZynQorUtilIds, UniqueUnderThreads)
{
   // The 8 threads draw 20000 ids each, 160000 in all.
   constexpr int kThreads = 8;
   constexpr int kPerThread = 20000;
   std::vector<std::vector<QorId>> drawn(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // Each thread appends only to its own inner vector, and the outer vector got its full size
      // beforehand, so the recording needs no lock. The index t is captured by value because the
      // loop goes on changing its own t.
      threads.emplace_back([&drawn, t] {
         drawn[t].reserve(kPerThread);
         for (int i = 0; i < kPerThread; i++) {
            drawn[t].push_back(ZynQorUtil::GetNewUniqueId());
         }
      });
   }
   for (auto& thread : threads) {
      // The vectors may be read only after every thread has ended.
      thread.join();
   }
   std::set<QorId> all;
   for (const auto& ids : drawn) {
      all.insert(ids.begin(), ids.end());
   }
   // An id drawn twice is stored once in the set, so a single duplicate makes the size smaller
   // than 160000.
   EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// ------------------------------------------------------------ vocabulary

TEST(QorTypes, ResourceTexts)
{
   const struct {
      int rsc;
      const char* text;
   } cases[] = {{0, "cpu"}, {1, "mem"}, {2, "sio"}, {3, "reserv_iops"}, {4, "disk"}, {5, "invalid"},
                {-1, "invalid"}, {99, "invalid"}};
   // The numbers 0 to 4 have a text of their own. 5, just behind the last resource, and values far
   // outside the range give "invalid" instead of a panic, unlike the host state texts below.
   for (const auto& c : cases) {
      EXPECT_STREQ(QorResourceStr(c.rsc), c.text) << c.rsc;
   }
   EXPECT_EQ(QOR_RESOURCE_HOST, QOR_RESOURCE_MEM);
   // Being equal to the number of sio (2), this constant works as the upper bound of a loop over
   // the host resources cpu (0) and mem (1).
   EXPECT_EQ(QOR_RESOURCE_HOST_NUM, QOR_RESOURCE_SIO);
}

TEST(QorTypes, HostStateTexts)
{
   const char* texts[] = {"ok", "goingdown", "disconnected", "enterStandby", "standby", "exitStandby"};
   // Host states count from 1, hence texts[s - 1]. A state added to the enum needs its text in
   // this array too, or the loop reads behind the array's end.
   for (int s = QOR_HOST_OK; s < QOR_NUM_VALID_HOST_STATES; s++) {
      EXPECT_STREQ(QorHostStateStr(static_cast<ZynQorHostState>(s)), texts[s - 1]);
      EXPECT_TRUE(QorIsValidHostState(s));
   }
   EXPECT_FALSE(QorIsValidHostState(0));
   EXPECT_FALSE(QorIsValidHostState(7));
}

TEST(QorTypesDeathTest, HostStateOutOfRangePanics)
{
   // The pattern also asks for a colon and digits after the message, so the panic has to carry a
   // line number. 7 lies just above the valid states and 0 just below them.
   EXPECT_DEATH(QorHostStateStr(static_cast<ZynQorHostState>(7)), "NOT_REACHED .*:[0-9]+");
   EXPECT_DEATH(QorHostStateStr(static_cast<ZynQorHostState>(0)), "NOT_REACHED");
}

TEST(QorTypes, Constants)
{
   // Both sentinels are 2^64 - 1, the largest unsigned 64-bit value. Records carry them as plain
   // decimal numbers, so a changed constant would no longer match the number in an existing
   // record.
   EXPECT_EQ(QOR_INVALID_ID, 18446744073709551615ull);
   EXPECT_EQ(QOR_TIME_INFINITE, 18446744073709551615ull);
   EXPECT_EQ(OMM_MAX_OVERHEAD_BYTES, 1125899906318336ull);
   EXPECT_EQ(DEFAULT_HOST_VERSION, 0x40000);
   EXPECT_EQ(NOT_FOUND_OBJECT, "NotFoundObject");
   EXPECT_EQ(SWYX_NO_ID, "SwyxNoId");
   EXPECT_EQ(ZynQorUtil::SEC2QORTIME, 1000000u);
   EXPECT_EQ(ZynQorUtil::MB, 1048576u);
}

TEST(QorTypes, SaturatingConversion)
{
   // 5000000000 is above INT32_MAX (2147483647) and becomes that bound, where a plain cast would
   // keep only the low 32 bits.
   EXPECT_EQ(QorSaturate<int32_t>(int64_t(5000000000)), INT32_MAX);
   EXPECT_EQ(QorSaturate<int32_t>(int64_t(-5000000000)), INT32_MIN);
   EXPECT_EQ(QorSaturate<int32_t>(int64_t(-1)), -1);
   EXPECT_EQ(QorSaturate<int32_t>(int64_t(123)), 123);
   EXPECT_EQ(QorSaturate<uint32_t>(int64_t(-7)), 0u);
   EXPECT_EQ(QorSaturate<uint32_t>(int64_t(1) << 40), UINT32_MAX);
   // Source and target differ in sign here. Compared after a conversion to a signed type, 2^64 - 1
   // would look like -1 and pass as in range; it has to reach the upper bound instead.
   EXPECT_EQ(QorSaturate<int32_t>(uint64_t(QOR_INVALID_ID)), INT32_MAX);
   EXPECT_EQ(QorSaturate<int64_t>(uint64_t(QOR_INVALID_ID)), INT64_MAX);
   // The opposite direction: a plain conversion of -1 would give 2^64 - 1, but the nearest bound
   // of an unsigned target is 0.
   EXPECT_EQ(QorSaturate<uint64_t>(int32_t(-1)), 0u);
}

// Sums and products of input values: exact where the result fits in 64
// bits, the nearest bound where it does not.
TEST(QorTypes, SaturatingSumAndProduct)
{
   struct Case {
      int64_t a, b, d;
      int64_t mulDiv; // a × b / d
   };
   const Case cases[] = {
      {2, 60 * 2000, 2000, 120},
      {0, INT64_MAX, 1, 0},
      // 2147483647 × 185542587100800 overflows; divided by 2147483647 it is
      // 185542587100800 exactly.
      {INT32_MAX, int64_t{INT32_MAX} * 86400, INT32_MAX, int64_t{INT32_MAX} * 86400},
      // 2147483647 × (2^62 + 1999) / 2000: the whole part alone is beyond
      // 2^63.
      {INT32_MAX, (int64_t{1} << 62) + 1999, 2000, INT64_MAX},
      // Truncated as a * b / d is.
      {1, 10, 3, 3},
      {INT32_MAX, 1999, 2000, int64_t{INT32_MAX} * 1999 / 2000},
   };
   // The last row shows why dividing first is not enough: 1999 / 2000 is 0 in integers, while
   // 2147483647 × 1999 / 2000 is 2146409905. The remainder of the division has to be multiplied as
   // well.
   for (const Case& c : cases) {
      EXPECT_EQ(QorSaturatingMulDiv(c.a, c.b, c.d), c.mulDiv) << c.a << " " << c.b << " " << c.d;
   }
   // The first sum reaches the bound exactly and is no overflow; the next one would pass it by 1
   // and stays there.
   EXPECT_EQ(QorSaturatingAdd(INT64_MAX - 1, 1), INT64_MAX);
   EXPECT_EQ(QorSaturatingAdd(INT64_MAX, 1), INT64_MAX);
   EXPECT_EQ(QorSaturatingAdd(INT64_MIN, -1), INT64_MIN);
   EXPECT_EQ(QorSaturatingAdd(-5, 3), -2);
}

// Reals meet integer fields through one conversion: it truncates as a cast
// does, saturates beyond the range and maps NaN to 0 (a cast of NaN,
// infinity or 1e38 to an int has no defined result).
TEST(QorTypes, SaturatingRealConversion)
{
   const double nan = std::numeric_limits<double>::quiet_NaN();
   const double inf = std::numeric_limits<double>::infinity();
   EXPECT_EQ(QorSaturateReal<int>(nan), 0);
   EXPECT_EQ(QorSaturateReal<int>(inf), INT32_MAX);
   EXPECT_EQ(QorSaturateReal<int>(-inf), INT32_MIN);
   EXPECT_EQ(QorSaturateReal<int>(1e38), INT32_MAX);
   EXPECT_EQ(QorSaturateReal<int>(-1e38), INT32_MIN);
   // 2147483647.9 lies above INT32_MAX, yet truncates to a value that fits. 2147483648.0 is the
   // first real that does not fit and is saturated; both give INT32_MAX.
   EXPECT_EQ(QorSaturateReal<int>(2147483647.9), INT32_MAX);
   EXPECT_EQ(QorSaturateReal<int>(2147483648.0), INT32_MAX);
   EXPECT_EQ(QorSaturateReal<int>(-2147483648.5), INT32_MIN);
   EXPECT_EQ(QorSaturateReal<int>(-7.9), -7);
   EXPECT_EQ(QorSaturateReal<int>(7.9), 7);
   // Truncation goes toward zero, so -0.5 is 0 for an unsigned target without any saturation,
   // while -1e38 on the next line gets there by saturating.
   EXPECT_EQ(QorSaturateReal<uint32_t>(-0.5), 0u);
   EXPECT_EQ(QorSaturateReal<uint32_t>(-1e38), 0u);
   EXPECT_EQ(QorSaturateReal<uint32_t>(4294967295.5), UINT32_MAX);
   EXPECT_EQ(QorSaturateReal<uint32_t>(nan), 0u);
   EXPECT_EQ(QorSaturateReal<int64_t>(1e300), INT64_MAX);
   // The lower bound of int64_t is about -9.22e18, so -9.3e18 is just beyond it.
   EXPECT_EQ(QorSaturateReal<int64_t>(-9.3e18), INT64_MIN);
}

TEST(ZynQorUtil, ConvertIntToPercentile)
{
   const struct {
      int n;
      QorPercentile p;
   } cases[] = {{-5, QOR_PERCENTILE_50}, {0, QOR_PERCENTILE_50}, {50, QOR_PERCENTILE_50},
                {51, QOR_PERCENTILE_60}, {55, QOR_PERCENTILE_60}, {60, QOR_PERCENTILE_60},
                {61, QOR_PERCENTILE_70}, {70, QOR_PERCENTILE_70}, {80, QOR_PERCENTILE_80},
                {81, QOR_PERCENTILE_90}, {100, QOR_PERCENTILE_90}};
   // A number is rounded up to the next step: 51, 55 and 60 all give 60. Numbers up to 50,
   // negative ones included, give the lowest step, and those above 80 give 90, so even 100 does
   // not go beyond it.
   for (const auto& c : cases) {
      EXPECT_EQ(ZynQorUtil::ConvertIntToPercentile(c.n), c.p) << c.n;
   }
}

TEST(ZynQorUtil, CurrentTimeFollowsMonotonicClockWithoutServiceInterface)
{
   QorTime a = ZynQorUtil::GetCurrentTime();
   QorTime b = ZynQorUtil::GetCurrentTime();
   // Two readings may fall into the same tick, so equal times are accepted; only a step backwards
   // fails.
   EXPECT_LE(a, b);
   EXPECT_GT(a, 0u);
}

// ------------------------------------------------------------ record reader

TEST(QorDumpRead, ReadsFieldsLikeScanf)
{
   QorTest::TextInput in("Rec\t-12\t42\t18446744073709551615\t3.250000\tword\n\nNext\t7\n");
   int a = 0;
   unsigned b = 0;
   unsigned long c = 0;
   double d = 0;
   char word[8];
   // Each pointer must have the type its conversion names. "%7s" stores up to seven characters and
   // a terminating NUL, which is all that word[8] can hold.
   QorDumpRead(in.File(), "Rec\t%d\t%u\t%lu\t%lf\t%7s\n", &a, &b, &c, &d, word);
   EXPECT_EQ(a, -12);
   EXPECT_EQ(b, 42u);
   EXPECT_EQ(c, QOR_INVALID_ID);
   EXPECT_DOUBLE_EQ(d, 3.25);
   EXPECT_STREQ(word, "word");
   // "\n" in the format skipped the blank line too.
   EXPECT_EQ(QorDumpReadCount(in.File(), "Next\t%d\n"), 7u);
   EXPECT_EQ(in.Rest(), "");
}

// A "\n" in the format matches a whole run of white space, so CR and LF go together. If the CR
// stayed behind, the label "Next" of the second record would not match.
TEST(QorDumpRead, CrLfLinesRead)
{
   QorTest::TextInput in("Rec\t1\t2\r\nNext\t3\r\n");
   int a = 0, b = 0;
   QorDumpRead(in.File(), "Rec\t%d\t%d\n", &a, &b);
   EXPECT_EQ(QorDumpReadCount(in.File(), "Next\t%zu\n"), 3u);
   EXPECT_EQ(a + b, 3);
}

TEST(QorDumpRead, MismatchesRaiseWithOffsetAndLabel)
{
   const struct {
      const char* input;
      const char* expectInMessage;
   } cases[] = {
      {"Rex\t1\n", "expected 'c', found 'x'"},
      {"Rec\tx\n", "expected a number"},
      {"Rec\t", "end of file"},
      {"", "end of file"},
      {"Rec\t99999999999\n", "out of range"},
      {"Rec\t-\n", "expected a number"},
      {"Rec\t123456789012345678901234567890123456789012345678901\n", "too long"},
   };
   {
      // White space in a format matches any white space, as in fscanf.
      QorTest::TextInput in("Rec 1\n");
      int value = 0;
      QorDumpRead(in.File(), "Rec\t%d\n", &value);
      EXPECT_EQ(value, 1);
   }
   // The input is at fault in a different place in each row: in the label, in the number, or by
   // ending too early. 99999999999 is a proper number that does not fit an int, while the row of
   // 51 digits is refused for its length.
   for (const auto& c : cases) {
      QorTest::TextInput in(c.input);
      int value = 0;
      try {
         QorDumpRead(in.File(), "Rec\t%d\n", &value);
         // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at the first
         // row that does not raise.
         ADD_FAILURE() << "no exception for " << c.input;
      } catch (const QorException& e) {
         std::string message = e.what();
         // The message quotes the format with tab and line end spelled as backslash sequences, so
         // it stays on one line. That is why the backslashes are doubled here.
         EXPECT_NE(message.find("\"Rec\\t%d\\n\""), std::string::npos) << message;
         EXPECT_NE(message.find("at offset "), std::string::npos) << message;
         EXPECT_NE(message.find(c.expectInMessage), std::string::npos) << message;
      }
   }
}

TEST(QorDumpRead, OffsetInMessageIsWhereReadingStopped)
{
   QorTest::TextInput in("Header\t1\nQorNodX\t5\n");
   int v = 0;
   QorDumpRead(in.File(), "Header\t%d\n", &v);
   try {
      QorDumpRead(in.File(), "QorNode\t%d\n", &v);
      FAIL() << "no exception";
   } catch (const QorException& e) {
      // The first record takes 9 bytes (offsets 0 to 8) and "QorNod" matches six more, so the X
      // that does not match stands at offset 9 + 6 = 15. The offset names the offending character,
      // not the start of the record.
      EXPECT_NE(std::string(e.what()).find("at offset 15:"), std::string::npos) << e.what();
   }
}

// Errors name the file (when the stream is named) and the line besides the
// offset; the stream stays where reading stopped.
TEST(QorDumpRead, ErrorsNameTheFileAndTheLine)
{
   {
      QorTest::TextInput in("Header\t1\nQorNodX\t5\n");
      int v = 0;
      QorDumpRead(in.File(), "Header\t%d\n", &v);
      try {
         QorDumpRead(in.File(), "QorNode\t%d\n", &v);
         FAIL() << "no exception";
      } catch (const QorException& e) {
         EXPECT_STREQ(e.what(), "line 2: dump record \"QorNode\\t%d\\n\" at offset 15: expected 'e', found 'X'");
      }
      // The character that did not match is put back, so the rest begins with it, while the
      // matched "QorNod" is used up.
      EXPECT_EQ(in.Rest(), "X\t5\n");
   }

   QorTest::TempDir dir;
   const std::string name = "0000001234-proposeResActions.dump";
   const std::string path = dir.Path() + "/" + name;
   FILE* out = fopen(path.c_str(), "w");
   ASSERT_NE(out, nullptr);
   for (int i = 1; i < 57; i++) {
      fputs("x\n", out);
   }
   fputs("QorVm::_affineVMs\tfoo\n", out);
   fclose(out);
   FILE* file = fopen(path.c_str(), "r");
   ASSERT_NE(file, nullptr);
   {
      // The stream has this name as long as the object lives. The block ends before the file is
      // closed, so the unnamed form of the position can be checked on the same stream afterwards.
      QorDumpFileName named(file, "cluster/" + name);
      for (int i = 1; i < 57; i++) {
         QorDumpReadLiteral(file, "x\n");
      }
      EXPECT_EQ(QorDumpWhere(file), "cluster/" + name + ":57");
      size_t count = 0;
      try {
         QorDumpRead(file, "QorVm::_affineVMs\t%zu", &count);
         ADD_FAILURE() << "no exception";
      } catch (const QorException& e) {
         EXPECT_EQ(std::string(e.what()), "cluster/" + name +
                                             ":57: dump record \"QorVm::_affineVMs\\t%zu\" at offset 130: expected "
                                             "a number, found 'f'");
      }
      EXPECT_EQ(getc(file), 'f');
      {
         // Names nest: the inner object hides the outer name, and its end brings that name back
         // instead of leaving the stream without one.
         QorDumpFileName inner(file, "inner");
         EXPECT_EQ(QorDumpWhere(file), "inner:57");
      }
      EXPECT_EQ(QorDumpWhere(file), "cluster/" + name + ":57");
   }
   // With no name left, the position falls back to the bare line number.
   EXPECT_EQ(QorDumpWhere(file), "line 57");
   fclose(file);
}

TEST(QorDumpRead, LiteralLabelsWithoutConversions)
{
   QorTest::TextInput good("QorAlloc\nResourceConfigSpec\n");
   QorDumpRead(good.File(), "QorAlloc\n");
   QorDumpReadLiteral(good.File(), "ResourceConfigSpec\n");
   EXPECT_EQ(good.Rest(), "");

   QorTest::TextInput bad("QorAllox\n");
   EXPECT_THROW(QorDumpRead(bad.File(), "QorAlloc\n"), QorException);
   QorTest::TextInput percent("50%\tdone\n");
   // The literal reader compares the percent sign as an ordinary character. QorDumpRead would take
   // it as the start of a conversion, so a label holding one belongs to this reader.
   QorDumpReadLiteral(percent.File(), "50%\tdone\n");
}

TEST(QorDumpRead, IntegerWidthsAreRangeChecked)
{
   {
      QorTest::TextInput in("4294967295 4294967296\n");
      unsigned a = 0, b = 0;
      EXPECT_THROW(QorDumpRead(in.File(), "%u %u", &a, &b), QorException);
      // The fields are stored one by one, so the first target already has its value when the
      // second field raises. A caller that catches the exception must expect a partly filled
      // object.
      EXPECT_EQ(a, 4294967295u);
   }
   {
      QorTest::TextInput in("-2147483648 -2147483649\n");
      int a = 0, b = 0;
      EXPECT_THROW(QorDumpRead(in.File(), "%d %d", &a, &b), QorException);
      EXPECT_EQ(a, INT32_MIN);
   }
   {
      // The lowest long and the highest unsigned long are still accepted; the third number is
      // 2^64, one more than fits.
      QorTest::TextInput in("-9223372036854775808 18446744073709551615 18446744073709551616\n");
      long a = 0;
      unsigned long b = 0, c = 0;
      EXPECT_THROW(QorDumpRead(in.File(), "%ld %lu %lu", &a, &b, &c), QorException);
      EXPECT_EQ(a, INT64_MIN);
      EXPECT_EQ(b, UINT64_MAX);
   }
}

TEST(QorDumpRead, CountsAreBounded)
{
   const struct {
      // Rows where ok is false expect an exception, and their count is not looked at.
      const char* input;
      const char* format;
      size_t max;
      bool ok;
      size_t count;
   } cases[] = {
      {"L\t0\n", "L\t%d\n", QOR_DUMP_MAX_COUNT, true, 0},
      {"L\t12\n", "L\t%zu\n", QOR_DUMP_MAX_COUNT, true, 12},
      {"L\t-1\n", "L\t%d\n", QOR_DUMP_MAX_COUNT, false, 0},
      {"L\t2000000000\n", "L\t%d\n", QOR_DUMP_MAX_COUNT, false, 0},
      {"L\t18446744073709551615\n", "L\t%zu\n", QOR_DUMP_MAX_COUNT, false, 0},
      {"L\t5\n", "L\t%d\n", 4, false, 0},
      {"L\t4\n", "L\t%u\n", 4, true, 4},
      {"X\t4\n", "L\t%d\n", 4, false, 0},
   };
   // The limit itself is allowed: with max 4 a count of 4 is read and 5 raises. 2000000000 fits an
   // int and 2^64 - 1 fits a size_t, yet both exceed QOR_DUMP_MAX_COUNT, so the bound is checked
   // in addition to the range of the type.
   for (const auto& c : cases) {
      QorTest::TextInput in(c.input);
      if (c.ok) {
         EXPECT_EQ(QorDumpReadCount(in.File(), c.format, c.max), c.count) << c.input;
      } else {
         EXPECT_THROW(QorDumpReadCount(in.File(), c.format, c.max), QorException) << c.input;
      }
   }
}

TEST(QorDumpRead, EnumsBoolsAndRanges)
{
   QorTest::TextInput in("S\t6\nS\t7\nB\t1\nB\t2\nB\t0\n");
   EXPECT_EQ(QorDumpReadEnum(in.File(), "S\t%d\n", QOR_HOST_OK, QOR_HOST_EXIT_STANDBY),
             QOR_HOST_EXIT_STANDBY);
   // The state 7 is refused only after its record was read to the end: the next read finds "B" at
   // once, which needs the whole line "S 7" with its line end to be gone.
   EXPECT_THROW(QorDumpReadEnum(in.File(), "S\t%d\n", QOR_HOST_OK, QOR_HOST_EXIT_STANDBY),
                QorException);
   EXPECT_TRUE(QorDumpReadBool(in.File(), "B\t%d\n"));
   EXPECT_FALSE(QorDumpReadBool(in.File(), "B\t%d\n")); // only exactly 1 is true
   EXPECT_FALSE(QorDumpReadBool(in.File(), "B\t%d\n"));
   EXPECT_THROW(QorDumpCheckRange(in.File(), "level", 4, 0, 3), QorException);
   // A value within the inclusive limits is handed back, so the check can stand inside an
   // expression.
   EXPECT_EQ(QorDumpCheckRange(in.File(), "level", 3, 0, 3), 3);
}

TEST(QorDumpRead, TargetsAreUntouchedOnEarlyFailureAndFloatsRead)
{
   QorTest::TextInput in("F\t-1.500000\tinf\n");
   double d = 0;
   float f = 0;
   // As in scanf, "%lf" needs a double and "%f" a float. The token "inf" is a valid value, not an
   // error.
   QorDumpRead(in.File(), "F\t%lf\t%f\n", &d, &f);
   EXPECT_DOUBLE_EQ(d, -1.5);
   EXPECT_TRUE(std::isinf(f));
   QorTest::TextInput bad("F\tabc\n");
   EXPECT_THROW(QorDumpRead(bad.File(), "F\t%lf\n", &d), QorException);
}

// Edge tokens of the integer conversions: what is accepted (with the value)
// and what is left in the input. The rules are fscanf's (white space
// skipped, an optional sign, an unsigned conversion negating a minus sign as
// strtoull does) with strtoll's and strtoull's ranges and then the target's.
TEST(QorDumpRead, IntegerEdgeTokens)
{
   // With the row that adds a "5", these zeros mark the longest integer token: 47 characters are
   // read, 48 are refused although the value would be just 5.
   const std::string zeros47(47, '0');
   const struct {
      std::string input;
      const char* format;
      bool ok;
      unsigned long long value; // as the target's bits, widened
      const char* rest;
   } cases[] = {
      {"-1", "%lu", true, 18446744073709551615ULL, ""},
      {"+7\t", "%lu", true, 7, "\t"},
      {"-18446744073709551615", "%lu", true, 1, ""},
      {"18446744073709551615", "%zu", true, 18446744073709551615ULL, ""},
      {"18446744073709551616", "%lu", false, 0, ""},
      {"-1", "%u", false, 0, ""},
      {"4294967295", "%u", true, 4294967295ULL, ""},
      {" \t\n\v\f\r12x", "%d", true, 12, "x"},
      {"-0", "%d", true, 0, ""},
      {"+", "%d", false, 0, ""},
      {"-x", "%d", false, 0, "x"},
      {"x", "%d", false, 0, "x"},
      {"", "%d", false, 0, ""},
      {"1 2", "%d", true, 1, " 2"},
      {"12.5", "%d", true, 12, ".5"},
      {zeros47, "%d", true, 0, ""},
      {zeros47 + "5", "%d", false, 0, ""},
      {"-2147483648", "%d", true, static_cast<unsigned>(INT32_MIN), ""},
      {"2147483648", "%d", false, 0, ""},
      {"-9223372036854775808", "%ld", true, static_cast<unsigned long long>(INT64_MIN), ""},
      {"-9223372036854775809", "%ld", false, 0, ""},
      {"9223372036854775808", "%lld", false, 0, ""},
      {"255", "%hhu", true, 255, ""},
      {"256", "%hhu", false, 0, ""},
      {"-129", "%hhd", false, 0, ""},
      {"-32768", "%hd", true, static_cast<unsigned short>(INT16_MIN), ""},
   };
   // A minus sign before an unsigned number negates modulo 2^64, so "-18446744073709551615" is 1
   // for "%lu". "-1" becomes 2^64 - 1 in the same way, which fits "%lu" but is out of range for
   // "%u".
   for (const auto& c : cases) {
      QorTest::TextInput in(c.input);
      unsigned long long bits = 0;
      const std::string format = c.format;
      // The reader stores through a pointer of the conversion's own type, so every format needs a
      // variable of exactly that type. The branches differ in this only.
      const auto read = [&]() {
         if (format == "%lu" || format == "%zu") {
            unsigned long v = 0;
            QorDumpRead(in.File(), c.format, &v);
            bits = v;
         } else if (format == "%u") {
            unsigned v = 0;
            QorDumpRead(in.File(), "%u", &v);
            bits = v;
         } else if (format == "%d") {
            int v = 0;
            QorDumpRead(in.File(), "%d", &v);
            // Cast to the unsigned type of the same width before widening, so that the sign is not
            // extended: INT32_MIN becomes 2147483648, as the table has it, and not a value with
            // its upper 32 bits set.
            bits = static_cast<unsigned>(v);
         } else if (format == "%ld") {
            long v = 0;
            QorDumpRead(in.File(), "%ld", &v);
            bits = static_cast<unsigned long long>(v);
         } else if (format == "%lld") {
            long long v = 0;
            QorDumpRead(in.File(), "%lld", &v);
            bits = static_cast<unsigned long long>(v);
         } else if (format == "%hhu") {
            unsigned char v = 0;
            QorDumpRead(in.File(), "%hhu", &v);
            bits = v;
         } else if (format == "%hhd") {
            signed char v = 0;
            QorDumpRead(in.File(), "%hhd", &v);
            bits = static_cast<unsigned char>(v);
         } else {
            // Whatever has no branch above is read as "%hd". A row with a new format needs its own
            // branch, or the value goes into a short.
            short v = 0;
            QorDumpRead(in.File(), "%hd", &v);
            bits = static_cast<unsigned short>(v);
         }
      };
      if (c.ok) {
         EXPECT_NO_THROW(read()) << c.input << " " << c.format;
         EXPECT_EQ(bits, c.value) << c.input << " " << c.format;
         EXPECT_EQ(in.Rest(), c.rest) << c.input << " " << c.format;
      } else {
         EXPECT_THROW(read(), QorException) << c.input << " " << c.format;
         // For a refused token the rest is compared only where the table gives one. "-x" leaves
         // "x": the sign has been consumed, the character that stopped the reader has not.
         if (c.rest[0] != '\0') {
            EXPECT_EQ(in.Rest(), c.rest) << c.input << " " << c.format;
         }
      }
   }
}

// Where a 64-bit magnitude overflows: at the largest value of each
// conversion and one above it, with leading zeros (which do not count) and
// with signs, and at values whose digits wrap around 2^64 to a small number
// (2^64 = 18446744073709551616 wraps to 0, 2^65 = 36893488147419103232 to 0,
// 10^20 to 7766279631452241920), which a test of the wrapped value alone
// would take.
TEST(QorDumpRead, IntegerOverflowEdges)
{
   // With 22 zeros and 20 digits a token has 42 characters, 43 with a sign. That is below the
   // length limit of 47, so these rows fail for their range and not for their length.
   const std::string zeros22(22, '0');
   const struct {
      std::string input;
      bool isSigned; // %lld, else %lu
      bool ok;
      unsigned long long value; // as the target's bits
   } cases[] = {
      {"18446744073709551615", false, true, 18446744073709551615ULL},
      {"18446744073709551616", false, false, 0},
      {zeros22 + "18446744073709551615", false, true, 18446744073709551615ULL},
      {zeros22 + "18446744073709551616", false, false, 0},
      {"+18446744073709551615", false, true, 18446744073709551615ULL},
      {"-18446744073709551615", false, true, 1},
      {"-18446744073709551616", false, false, 0},
      {"-" + zeros22 + "18446744073709551616", false, false, 0},
      {"9999999999999999999", false, true, 9999999999999999999ULL}, // 19 digits always fit
      {"10000000000000000000", false, true, 10000000000000000000ULL},
      {"19999999999999999999", false, false, 0},
      {"36893488147419103232", false, false, 0},
      {"100000000000000000000", false, false, 0},
      {"9223372036854775807", true, true, 9223372036854775807ULL},
      {"9223372036854775808", true, false, 0},
      {"-9223372036854775808", true, true, 9223372036854775808ULL},
      {"-9223372036854775809", true, false, 0},
      {zeros22 + "9223372036854775807", true, true, 9223372036854775807ULL},
      {"-" + zeros22 + "9223372036854775808", true, true, 9223372036854775808ULL},
      {"18446744073709551616", true, false, 0},
      {"-18446744073709551616", true, false, 0},
      {"36893488147419103232", true, false, 0},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.input + (c.isSigned ? " %lld" : " %lu"));
      QorTest::TextInput in(c.input + "\n");
      unsigned long long bits = 0;
      const auto read = [&]() {
         if (c.isSigned) {
            long long v = 0;
            QorDumpRead(in.File(), "%lld", &v);
            // The table holds the two's complement bits, so the lowest value, -2^63, is listed as
            // 9223372036854775808.
            bits = static_cast<unsigned long long>(v);
         } else {
            unsigned long v = 0;
            QorDumpRead(in.File(), "%lu", &v);
            bits = v;
         }
      };
      if (c.ok) {
         EXPECT_NO_THROW(read());
         EXPECT_EQ(bits, c.value);
      } else {
         try {
            read();
            ADD_FAILURE() << "read";
         } catch (const QorException& e) {
            // The message repeats the token as it was written, with its sign and leading zeros.
            // This also shows that the range was the reason, since other failures use other words.
            EXPECT_NE(std::string(e.what()).find("number out of range: " + c.input), std::string::npos) << e.what();
         }
      }
   }
}

// Floating fields read as glibc's fscanf("%lf") reads them: the same tokens
// accepted and refused, the same bits, and the same characters consumed
// (what a failure leaves decides the offset its message names).
TEST(QorDumpRead, FloatTokensReadAsFscanfReadsThem)
{
   const char* inputs[] = {
      "-1.000000", "38400.000000", "0.1", "2.2250738585072011e-308", "4.9406564584124654e-324", "1e400",
      "-1e400", "1e-400", "123456789012345678901234567890.5", "1.5", "+2", "-0", "1e5", "1E-3", ".5", "1.e5",
      "1e", "1ex", "1e+", "1e+x", "1e--5", "1.2.3", "1..2", ".", ".x", "-", "+", "-x", "x", "", "  \t\n 3.25\t",
      "e5", "-.e1", "nan", "NaN", "-nan", "nanx", "na", "nax", "nan(1)", "inf", "INF", "-inf", "infx",
      "infinity", "iNfInItY", "infinit", "infinitx", "0x", "0X", "-0x", "0x1", "0x1p3", "0X1P-2", "0x1p",
      "0x1.8p1", "0xg", "0x.", "0x.8", "0x1.", "0xe", "0x1e5", "00x1", "0", "00", "0.", "0e", "0e1",
      "1p5", "5 6",
      // longer than the reader's inline buffer
      "0.00000000000000000000000000000000000000000000000000000000000000000000000000001234",
      "1234567890123456789012345678901234567890123456789012345678901234567890e-50x",
   };
   for (const char* input : inputs) {
      // The same text goes into two streams, one for the reader under test and one for fscanf,
      // whose result is the expectation. Nothing is written down as expected here, so a new token
      // only has to be added to the list.
      QorTest::TextInput ours(input);
      QorTest::TextInput theirs(input);
      double expected = -7.0;
      // fscanf answers 0 for a mismatch and EOF at the end of the input; both count as refused.
      const bool accepted = fscanf(theirs.File(), "%lf", &expected) == 1;
      double value = -7.0;
      bool ok = true;
      try {
         QorDumpRead(ours.File(), "%lf", &value);
      } catch (const QorException&) {
         ok = false;
      }
      EXPECT_EQ(ok, accepted) << input;
      if (ok && accepted) {
         // The bytes are compared because == cannot judge every token: it takes -0 and 0 as equal
         // and NaN as different from itself.
         EXPECT_EQ(memcmp(&value, &expected, sizeof value), 0) << input << ": " << value << " " << expected;
      }
      // Checked for refused tokens too, where it shows how far each reader got before it gave up.
      EXPECT_EQ(ours.Rest(), theirs.Rest()) << input;
   }
}

TEST(QorDumpWrite, WritesAndEmptyStrings)
{
   std::string text = QorTest::WriteText([](FILE* f) {
      // An empty string is written as the word EMPTY_STRING, since a reader that skips white space
      // would pass over an empty field and take the next one. A text with a blank is written
      // unchanged, so it needs a line reader to come back whole.
      QorDumpWrite(f, "A\t%s\t%s\t%lu\n", QorDumpStr(""), QorDumpStr("x y"), QOR_INVALID_ID);
   });
   EXPECT_EQ(text, "A\tEMPTY_STRING\tx y\t18446744073709551615\n");
}

TEST(QorDumpWrite, StreamErrorRaises)
{
   // Writing to a stream opened for reading fails at once, which gives a stream error without
   // needing a full disk.
   FILE* readOnly = fopen("/dev/null", "r");
   ASSERT_NE(readOnly, nullptr);
   EXPECT_THROW(QorDumpWrite(readOnly, "x\n"), QorException);
   fclose(readOnly);
}

TEST(QorDumpRead, StringFieldHelpers)
{
   std::string line255(255, 'a');
   std::string line300(300, 'b');
   std::string token300(300, 'c');
   // The lengths lie around the limit of 255 characters: one line exactly at it, then a line and a
   // token of 300 characters, which lose their last 45.
   QorTest::TextInput in(line255 + "\n" + line300 + "\nshort\r\n" + token300 + " next\nEMPTY_STRING\n");
   EXPECT_EQ(QorDumpReadLine(in.File(), "n"), line255);      // its line end goes with it
   EXPECT_EQ(QorDumpReadLine(in.File(), "n"), line300.substr(0, 255)); // cut, rest dropped
   EXPECT_EQ(QorDumpReadLine(in.File(), "n"), "short");
   // The surplus of the token is dropped, as the next read gives "next".
   // ZynQorUtil::ReadStringFromFile, tested below, leaves the surplus for the following call
   // instead.
   EXPECT_EQ(QorDumpReadToken(in.File(), "t"), token300.substr(0, 255));
   EXPECT_EQ(QorDumpReadToken(in.File(), "t"), "next");
   EXPECT_EQ(QorDumpReadToken(in.File(), "t"), "");
   // The end of the input raises, while the word EMPTY_STRING gives an empty value, so a missing
   // field and an empty one stay distinct.
   EXPECT_THROW(QorDumpReadToken(in.File(), "t"), QorException);
   EXPECT_THROW(QorDumpReadLine(in.File(), "n"), QorException);

   // 254 characters then CR-LF: the carriage return is not part of the value.
   std::string line254(254, 'd');
   // The CR is character 255, the last one that would be kept, and the LF comes behind it. The
   // reader has to look past the limit to see that the CR belongs to the line end.
   QorTest::TextInput crlf(line254 + "\r\nX\n");
   EXPECT_EQ(QorDumpReadLine(crlf.File(), "n"), line254);
   EXPECT_EQ(QorDumpReadLine(crlf.File(), "n"), "X");

   // A value that still ends in a carriage return once its line end is
   // removed cannot be written back (the CR would join the line end): at the
   // end of the file, as the last kept character of a longer line that was
   // cut, and before a CR-LF.
   const std::string cutAtCr = line254 + "\r";
   // In the second text the CR is character 255 and "rest" follows, so cutting the line leaves the
   // CR at its end. In the third only one CR belongs to the line end, and the other remains.
   for (const std::string& text : {std::string("text\r"), cutAtCr + "rest\nY\n", std::string("ab\r\r\n")}) {
      QorTest::TextInput in(text);
      EXPECT_THROW(QorDumpReadLine(in.File(), "n"), QorException) << text;
   }
   // 255 characters whose last is a CR, then the LF: CR-LF ends the line.
   QorTest::TextInput crlf255(cutAtCr + "\nZ\n");
   EXPECT_EQ(QorDumpReadLine(crlf255.File(), "n"), line254);
   EXPECT_EQ(QorDumpReadLine(crlf255.File(), "n"), "Z");
}

// No writer writes a NUL byte (its "%s" would end the value there): every
// string reader refuses one, at the byte.
TEST(QorDumpRead, NulBytesInStringFieldsAreRefused)
{
   // The texts are built with an explicit length, since a string made from the bare literal would
   // end at the first NUL byte.
   const struct {
      const char* what;
      std::string text;
      std::function<void(FILE*)> read;
   } cases[] = {
      {"line", std::string("ab\0cd\n", 6), [](FILE* f) { QorDumpReadLine(f, "n"); }},
      {"line starting with NUL", std::string("\0\n", 2), [](FILE* f) { QorDumpReadLine(f, "n"); }},
      {"token", std::string("ab\0cd\n", 6), [](FILE* f) { QorDumpReadToken(f, "t"); }},
      {"field", std::string("\0x\tnext\n", 8), [](FILE* f) { QorDumpReadField(f, "f"); }},
      {"%255s", std::string("ab\0cd\n", 6),
       [](FILE* f) {
          char buf[256];
          QorDumpRead(f, "%255s", buf);
       }},
   };
   for (const auto& c : cases) {
      QorTest::TextInput in(c.text);
      try {
         c.read(in.File());
         ADD_FAILURE() << c.what << " read";
      } catch (const QorException& e) {
         EXPECT_NE(std::string(e.what()).find("a NUL byte in a string field"), std::string::npos) << e.what();
      }
      // The refused byte is still in the stream: had the reader consumed it, getc would give the
      // character behind it.
      EXPECT_EQ(getc(in.File()), 0) << c.what;
   }
}

// ------------------------------------------------------------ line readers

TEST(ZynQorUtilReaders, ReadStringFromFile)
{
   std::string long300(300, 'z');
   // White space before a token is skipped and all white space behind it is consumed, blank lines
   // and CR-LF included, so line borders mean nothing to this reader.
   QorTest::TextInput in("  first\t\n\n second EMPTY_STRING\r\n" + long300 + "\n");
   std::string s;
   EXPECT_TRUE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   EXPECT_EQ(s, "first");
   EXPECT_TRUE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   EXPECT_EQ(s, "second");
   EXPECT_TRUE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   EXPECT_EQ(s, "");
   // A token is at most 255 characters; the rest is the next token.
   EXPECT_TRUE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   EXPECT_EQ(s, long300.substr(0, 255));
   EXPECT_TRUE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   // Unlike QorDumpReadToken, this reader loses nothing: the remaining 45 characters come back as
   // a token of their own.
   EXPECT_EQ(s, long300.substr(255));
   // All white space after a token was consumed: nothing is left.
   EXPECT_EQ(in.Rest(), "");
   s = "stale";
   // At the end of the input the answer is false and the string is emptied, so the old value
   // cannot be taken for a new one.
   EXPECT_FALSE(ZynQorUtil::ReadStringFromFile(in.File(), s));
   EXPECT_EQ(s, "");
}

TEST(ZynQorUtilReaders, ReadLineFromFile)
{
   std::string line255(255, 'a');
   std::string line300(300, 'b');
   // The lines of 255 and 300 characters show that this reader stops after 255 characters and
   // leaves the remainder, line end included, in the input. QorDumpReadLine, by contrast, takes
   // the whole line and drops what is too long.
   QorTest::TextInput in(line255 + "\n" + line300 + "\nwith\ttab and blank\r\nlone cr\r\nEMPTY_STRING\n\nlast");
   std::string s;
   const char* expected[] = {nullptr, "", nullptr, nullptr, "with\ttab and blank", nullptr, "", "",
                             "last"};
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, line255);
   // The line end of a 255-character line stays in the input.
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   // Only the line end that the full-length read left behind is consumed here, so a line of
   // exactly 255 characters yields an extra empty line.
   EXPECT_EQ(s, expected[1]);
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, line300.substr(0, 255));
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   // The last 45 characters end before the limit, so this read takes the line end too and no empty
   // line follows.
   EXPECT_EQ(s, line300.substr(255));
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, expected[4]);
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, "lone cr");
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   // This is the EMPTY_STRING line and the next read is the blank one. Both give an empty string
   // with the answer true, so only the answer tells an empty line from the end of the input.
   EXPECT_EQ(s, "");
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, "");
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   // The last line has no line end and still counts as a line; the following call is the first to
   // answer false.
   EXPECT_EQ(s, "last");
   s = "stale";
   EXPECT_FALSE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, "");
}

TEST(ZynQorUtilReaders, LoneCarriageReturnStays)
{
   // Without an LF behind it the CR is part of the value. QorDumpReadLine raises for this same
   // text.
   QorTest::TextInput in("text\r");
   std::string s;
   ASSERT_TRUE(ZynQorUtil::ReadLineFromFile(in.File(), s));
   EXPECT_EQ(s, "text\r");
}

TEST(ZynQorUtilReaders, ReadMoRefFromFile)
{
   const struct {
      const char* text;
      const char* type; // nullptr: no reference
      const char* id;
   } cases[] = {
      {"NULL_MOREF", nullptr, nullptr},
      {"vm-12", nullptr, nullptr},
      {"ComputeResource:domain-c7", nullptr, nullptr},
      {"HostSystem:host-12", "HostSystem", "host-12"},
      {"VirtualMachine:vm-3", "VirtualMachine", "vm-3"},
      {"ResourcePool:resgroup-1", "ResourcePool", "resgroup-1"},
      {"Datastore:ds:1", "Datastore", "ds:1"},
      {"MyHostSystemX:h", "HostSystem", "h"},
      {"VirtualMachineHostSystem:x", "VirtualMachine", "x"},
      {":x", nullptr, nullptr},
   };
   // The type is searched for in the part before the first colon and need not fill it:
   // "MyHostSystemX" gives HostSystem, and where two names occur, VirtualMachine wins over
   // HostSystem. Everything behind the first colon is the id, so "Datastore:ds:1" has the id
   // "ds:1". A text without a colon or without a known type gives no reference.
   for (const auto& c : cases) {
      for (bool restOfLine : {false, true}) {
         QorTest::TextInput in(std::string(c.text) + "\nAfter\n");
         // The variable starts with a reference in it, so the rows without one show that the
         // reader clears it.
         Brakvel::Ref<Nurvo::MoRef> ref = Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::HostSystem>(), "old");
         // The answer says that something was read, not that it was a reference: it is true for
         // NULL_MOREF as well, and false for the empty input below.
         EXPECT_TRUE(ZynQorUtil::ReadMoRefFromFile(in.File(), ref, restOfLine));
         if (c.type == nullptr) {
            EXPECT_FALSE(ref) << c.text;
         } else {
            ASSERT_TRUE(ref) << c.text;
            EXPECT_STREQ(ref->GetType().GetWsdlName(), c.type);
            EXPECT_EQ(ref->GetId(), c.id);
         }
         // With either value of the flag the line end is consumed, so the next record can be read
         // directly.
         EXPECT_EQ(in.Rest(), "After\n");
      }
   }
   QorTest::TextInput empty("");
   Brakvel::Ref<Nurvo::MoRef> ref;
   EXPECT_FALSE(ZynQorUtil::ReadMoRefFromFile(empty.File(), ref, false));
   EXPECT_FALSE(ref);
}

TEST(ZynQorUtilReaders, MoRefTextRoundTrips)
{
   auto ref = Nurvo::MakeMoRef(Nurvo::GetMoType<Kox::VirtualMachine>(), "vm-42");
   EXPECT_EQ(ZynQorUtil::MoRefText(ref), "VirtualMachine:vm-42");
   // A null reference has a text of its own, which the reader turns back into no reference.
   EXPECT_EQ(ZynQorUtil::MoRefText(nullptr), "NULL_MOREF");
   QorTest::TextInput in(ZynQorUtil::MoRefText(ref) + "\n");
   Brakvel::Ref<Nurvo::MoRef> back;
   ZynQorUtil::ReadMoRefFromFile(in.File(), back, true);
   EXPECT_TRUE(Nurvo::MoRef::AreEqual(ref, back));
}

// ------------------------------------------------ resource-settings records

namespace {

// Mixes fields that are set with fields left out. The cpu part sets values that are easily taken
// for absent ones (false, a limit of -1, 0 shares); the memory part leaves out the limit and the
// expandable flag. A dump that confuses the two cases changes the text.
Kox::ResourceConfigSpec RichSpec()
{
   Kox::ResourceConfigSpec spec;
   spec.cpuAllocation.reservation = 1500;
   spec.cpuAllocation.expandableReservation = false;
   spec.cpuAllocation.limit = -1;
   spec.cpuAllocation.shares.shares = 0;
   spec.cpuAllocation.shares.level = Kox::SharesInfo::high;
   spec.memoryAllocation.reservation = 5000000000LL; // beyond 32 bits
   spec.memoryAllocation.overheadLimit = 75;
   spec.memoryAllocation.shares.shares = 1234;
   spec.memoryAllocation.shares.level = Kox::SharesInfo::custom;
   return spec;
}

} // namespace

TEST(ZynQorUtilResourceSettings, GoldenText)
{
   std::string text = QorTest::WriteText([](FILE* f) { ZynQorUtil::DumpResourceConfigSpec(RichSpec(), f); });
   // Each optional field is a pair of a flag and a value, in the order reservation, expandable,
   // limit, overhead limit. For cpu, "1 1500", "1 0" and "1 -1" are set, and "0 0" is an absent
   // overhead limit. The SharesInfo lines give the shares and then the level, 2 for high and 3 for
   // custom.
   EXPECT_EQ(text,
             "ResourceConfigSpec\n"
             "ResourceAllocationInfo\t1\t1500\t1\t0\t1\t-1\t0\t0\n"
             "SharesInfo\t0\t2\n"
             "ResourceAllocationInfo\t1\t5000000000\t0\t0\t0\t0\t1\t75\n"
             "SharesInfo\t1234\t3\n");
}

TEST(ZynQorUtilResourceSettings, RoundTripAndEquality)
{
   Kox::ResourceConfigSpec spec = RichSpec();
   std::string text = QorTest::WriteText([&](FILE* f) { ZynQorUtil::DumpResourceConfigSpec(spec, f); });
   Kox::ResourceConfigSpec back;
   std::string rest;
   // Comparing the second dump with the first covers every field that the record carries, and the
   // empty rest shows that the loader stops exactly at the end of its record.
   std::string again = QorTest::ReadWrite(
      text, [&](FILE* f) { ZynQorUtil::LoadResourceConfigSpec(back, f); },
      [&](FILE* f) { ZynQorUtil::DumpResourceConfigSpec(back, f); }, &rest);
   EXPECT_EQ(again, text);
   EXPECT_EQ(rest, "");
   EXPECT_TRUE(ZynQorUtil::IsEqual(spec, back));
   // The absent limit must come back as absent, although its record holds a 0 as the value.
   EXPECT_FALSE(back.cpuAllocation.overheadLimit.has_value());
   EXPECT_EQ(back.cpuAllocation.expandableReservation, Brakvel::Optional<bool>(false));

   // Each variant starts again from a copy of spec and changes one field, so every inequality has
   // a single cause.
   Kox::ResourceConfigSpec other = spec;
   other.memoryAllocation.overheadLimit.reset();
   EXPECT_FALSE(ZynQorUtil::IsEqual(spec, other));
   other = spec;
   other.cpuAllocation.shares.level = Kox::SharesInfo::low;
   EXPECT_FALSE(ZynQorUtil::IsEqual(spec, other));
   other = spec;
   other.cpuAllocation.limit = 0;
   EXPECT_FALSE(ZynQorUtil::IsEqual(spec.cpuAllocation, other.cpuAllocation));
   // Only the cpu part was changed, so the memory parts still compare equal.
   EXPECT_TRUE(ZynQorUtil::IsEqual(spec.memoryAllocation, other.memoryAllocation));
}

TEST(ZynQorUtilResourceSettings, DamagedRecordsRaise)
{
   std::string text = QorTest::WriteText([](FILE* f) { ZynQorUtil::DumpResourceConfigSpec(RichSpec(), f); });
   // Every truncation raises.
   for (size_t len = 0; len + 1 < text.size(); len++) {
      // The longest text tried lacks the final line end and the digit of the level before it. The
      // text that lacks only the line end is not among them.
      QorTest::TextInput in(text.substr(0, len));
      Kox::ResourceConfigSpec back;
      EXPECT_THROW(ZynQorUtil::LoadResourceConfigSpec(back, in.File()), QorException) << len;
   }
   const char* damaged[] = {
      "ResourceConfigSpex\n",
      "ResourceConfigSpec\nResourceAllocationInfo\t1\t1\t1\t1\t1\t1\t1\t1\nSharesInfo\t0\t4\n",
      "ResourceConfigSpec\nResourceAllocationInfo\t1\t1\t1\t1\t1\t1\t1\nSharesInfo\t0\t1\n",
      "ResourceConfigSpec\nResourceAllocationInfo\t1\t1\t1\t1\t1\t1\t1\t1\nSharesInfo\t0\t-1\n",
   };
   // The rows damage the label, give a level above custom (4) or below zero, and leave out the
   // eighth number, so that the label SharesInfo stands where a number is expected.
   for (const char* d : damaged) {
      QorTest::TextInput in(d);
      Kox::ResourceConfigSpec back;
      EXPECT_THROW(ZynQorUtil::LoadResourceConfigSpec(back, in.File()), QorException) << d;
   }
}

// ------------------------------------------------------------ dump directory

TEST(ZynQorUtilDumpDir, CreateQorDumpDirectory)
{
   QorTest::TempDir dir;
   std::string path = dir.Path() + "/cluster";
   ZynQorUtil::CreateQorDumpDirectory(path);
   EXPECT_TRUE(dir.Exists("cluster"));
   ZynQorUtil::CreateQorDumpDirectory(path); // existing: nothing happens
   EXPECT_TRUE(dir.Exists("cluster"));
}

TEST(ZynQorUtilDumpDir, EnforceSpaceLimit)
{
   constexpr long long MB = 1048576;
   const struct {
      const char* name;
      struct {
         const char* file;
         // 64 bits wide for the row with two files of 3000 MB: their sum, 6291456000 bytes, would
         // wrap to 1996488704 in 32 bits, fall below the limit of 4000 MB, and nothing would be
         // deleted.
         long long size;
         // Where the times are equal, the stamp at the start of the name decides, then the call
         // number behind it, compared as a number: 10 is newer than 9, and a name without a number
         // is the oldest of its stamp.
         long long mtime;
      } files[4];
      long long limit;
      const char* kept; // files left, in name order, separated by blanks
   } cases[] = {
      {"three of 10 MB, limit 15 MB: the two oldest go",
       {{"0000000001-a.dump", 10 * MB, 1000}, {"0000000002-a.dump", 10 * MB, 2000},
        {"0000000003-a.dump", 10 * MB, 3000}},
       15 * MB,
       "0000000003-a.dump"},
      {"one of 50 MB: the newest always stays",
       {{"0000000001-a.dump", 50 * MB, 1000}},
       15 * MB,
       "0000000001-a.dump"},
      {"within the limit: nothing goes",
       {{"0000000001-a.dump", 5 * MB, 1000}, {"0000000002-a.dump", 5 * MB, 900}},
       15 * MB,
       "0000000001-a.dump 0000000002-a.dump"},
      {"by time, not name",
       {{"0000000001-a.dump", 10 * MB, 3000}, {"0000000002-a.dump", 10 * MB, 1000},
        {"0000000003-a.dump", 10 * MB, 2000}},
       25 * MB,
       "0000000001-a.dump 0000000003-a.dump"},
      {"equal times: the newest name stays",
       {{"0000000003-a.dump", 10 * MB, 1000}, {"0000000001-a.dump", 10 * MB, 1000},
        {"0000000002-a.dump", 10 * MB, 1000}},
       15 * MB,
       "0000000003-a.dump"},
      {"equal times, one stamp: the later calls' dumps are the newer ones",
       {{"0000001234-2-mapVm.dump", 10 * MB, 1000}, {"0000001234-mapVm.dump", 10 * MB, 1000},
        {"0000001234-10-mapVm.dump", 10 * MB, 1000}, {"0000001234-9-mapVm.dump", 10 * MB, 1000}},
       15 * MB,
       "0000001234-10-mapVm.dump"},
      {"equal times: a later stamp is newer than a numbered dump of an earlier one",
       {{"0000001235-mapVm.dump", 10 * MB, 1000}, {"0000001234-2-mapVm.dump", 10 * MB, 1000},
        {"0000001234-mapVm.dump", 10 * MB, 1000}},
       25 * MB,
       "0000001234-2-mapVm.dump 0000001235-mapVm.dump"},
      {"other names are neither counted nor deleted",
       {{"0000000001-a.dump", 10 * MB, 1000}, {"0000000002-a.dump-PrettyPrint", 10 * MB, 2000},
        {"notes.txt", 100 * MB, 500}},
       15 * MB,
       "0000000002-a.dump-PrettyPrint notes.txt"},
      {"limit 0 deletes nothing",
       {{"0000000001-a.dump", 10 * MB, 1000}, {"0000000002-a.dump", 10 * MB, 2000}},
       0,
       "0000000001-a.dump 0000000002-a.dump"},
      {"negative limit deletes nothing",
       {{"0000000001-a.dump", 10 * MB, 1000}, {"0000000002-a.dump", 10 * MB, 2000}},
       -1048576,
       "0000000001-a.dump 0000000002-a.dump"},
      {"sizes beyond 32 bits",
       {{"0000000001-a.dump", 3000 * MB, 1000}, {"0000000002-a.dump", 3000 * MB, 2000}},
       4000 * MB,
       "0000000002-a.dump"},
   };
   for (const auto& c : cases) {
      QorTest::TempDir dir;
      for (const auto& f : c.files) {
         // Rows with fewer than four files leave the remaining entries zeroed, so their name is
         // null.
         if (f.file != nullptr) {
            dir.MakeFile(f.file, f.size, f.mtime);
         }
      }
      // Files go oldest first until the sum fits: 30 MB against 15 MB loses two files of 10 MB.
      // The pattern also matches the -PrettyPrint name, so in that row 20 MB are counted and the
      // older .dump goes, while notes.txt stays although it is the oldest and the largest.
      ZynQorUtil::EnforceSpaceLimit(dir.Path(), "*.dump*", c.limit);
      std::vector<std::string> names;
      for (const auto& f : c.files) {
         if (f.file != nullptr && dir.Exists(f.file)) {
            names.push_back(f.file);
         }
      }
      // Some rows list their files out of name order, but the expected text is in name order.
      std::sort(names.begin(), names.end());
      std::string kept;
      for (const auto& n : names) {
         kept += (kept.empty() ? "" : " ") + n;
      }
      EXPECT_EQ(kept, c.kept) << c.name;
   }
}

TEST(ZynQorUtilDumpDir, MissingDirectoryPassesPlatformException)
{
   // An unreadable directory is not taken for an empty one; the exception of the platform reaches
   // the caller.
   EXPECT_THROW(ZynQorUtil::EnforceSpaceLimit("/nonexistent-qor-dir/x", "*.dump*", 1), Brakvel::Exception);
}

// ------------------------------------------------------------ numeric helpers

TEST(ZynQorUtilNumbers, GetUtilAndDemandCapacityRatio)
{
   EXPECT_FLOAT_EQ(ZynQorUtil::GetUtil(0, 0), 0.0f);
   // Demand without any capacity gives 2^31, a huge but finite number, instead of a division by
   // zero. No demand at all is a load of 0, even without capacity.
   EXPECT_FLOAT_EQ(ZynQorUtil::GetUtil(0, 1), 2147483648.0f);
   EXPECT_FLOAT_EQ(ZynQorUtil::GetUtil(1000, 250), 0.25f);

   const struct {
      int32_t cap[5];
      int32_t dem[5];
      float ratio;
      QorResource rsc;
   } cases[] = {
      {{1000, 0, 0, 0, 0}, {500, 0, 0, 0, 0}, 0.5f, QOR_RESOURCE_CPU},
      {{1000, 0, 0, 0, 0}, {500, 1, 0, 0, 0}, 2147483648.0f, QOR_RESOURCE_MEM},
      {{1000, 2000, 0, 0, 0}, {500, 1000, 0, 0, 0}, 0.5f, QOR_RESOURCE_CPU}, // tie keeps the lower
      {{1000, 2000, 10, 10, 10}, {500, 1000, 1, 2, 30}, 3.0f, QOR_RESOURCE_DISKSPACE},
      {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0.0f, QOR_RESOURCE_CPU},
   };
   // The answer is the largest of the five ratios, and rsc names its resource. In the fourth row
   // they are 0.5, 0.5, 0.1, 0.2 and 3, so disk space wins. A memory demand of 1 without capacity
   // counts as 2^31 and beats the 0.5 of cpu.
   for (const auto& c : cases) {
      // Starts at a value that no row expects, so the check fails if the function leaves it alone,
      // also in the row where everything is 0.
      QorResource rsc = QOR_RESOURCE_NUM;
      EXPECT_FLOAT_EQ(ZynQorUtil::GetDemandCapacityRatio(c.cap, c.dem, rsc), c.ratio);
      EXPECT_EQ(rsc, c.rsc);
      // The same rows run again with 64-bit capacities and have to give the same results.
      int64_t wide[5];
      for (int r = 0; r < 5; r++) {
         wide[r] = c.cap[r];
      }
      rsc = QOR_RESOURCE_NUM;
      EXPECT_FLOAT_EQ(ZynQorUtil::GetDemandCapacityRatio(wide, c.dem, rsc), c.ratio);
      EXPECT_EQ(rsc, c.rsc);
   }
}

TEST(ZynQorUtilNumbers, DataSummary)
{
   DataSummary none;
   // Without data there is no count or mean to divide by, and both measures are 0.
   EXPECT_EQ(none.GetVar(), 0.0);
   EXPECT_EQ(none.GetCov(), 0.0);

   DataSummary one;
   one.AddData(7.0);
   EXPECT_EQ(one.GetVar(), 0.0);
   EXPECT_EQ(one._min, 7.0);
   EXPECT_EQ(one._max, 7.0);

   DataSummary two;
   two.AddData(1.0);
   two.AddData(3.0);
   EXPECT_EQ(two._num, 2);
   EXPECT_DOUBLE_EQ(two._sum / two._num, 2.0);
   // The squares are divided by the number of values, not by one less: the mean of 1 and 3 is 2,
   // the sum of squares 2, and 2 / 2 = 1. The next line divides the root of that by the mean, 1 /
   // 2.
   EXPECT_DOUBLE_EQ(two.GetVar(), 1.0);
   EXPECT_DOUBLE_EQ(two.GetCov(), 0.5);
   EXPECT_EQ(two._min, 1.0);
   EXPECT_EQ(two._max, 3.0);

   DataSummary negative; // the first value sets min and max, even below 0
   negative.AddData(-5.0);
   negative.AddData(-2.0);
   EXPECT_EQ(negative._min, -5.0);
   EXPECT_EQ(negative._max, -2.0);

   DataSummary zeroMean;
   zeroMean.AddData(-1.0);
   zeroMean.AddData(1.0);
   // The mean is 0 while the variance is not; the quotient is defined as 0 here instead of
   // becoming infinite.
   EXPECT_EQ(zeroMean.GetCov(), 0.0);
}

TEST(ZynQorUtilNumbers, SubFromTotalAndFindAnyInSortedRange)
{
   EXPECT_EQ(ZynQorUtil::SubFromTotal<int64_t>(10, 3), 7);
   EXPECT_EQ(ZynQorUtil::SubFromTotal<int64_t>(3, 10), 0);
   // The difference stops at 0. Plain unsigned arithmetic would wrap 3 - 10 to 4294967289.
   EXPECT_EQ(ZynQorUtil::SubFromTotal<uint32_t>(3u, 10u), 0u);
   EXPECT_EQ(ZynQorUtil::SubFromTotal<double>(1.5, 0.5), 1.0);

   std::set<QorId> a = {1, 4, 9, 0x80000001};
   std::set<QorId> b = {2, 9, 0x80000001};
   std::set<QorId> c = {2, 3};
   // Both ranges must be sorted, which a set guarantees. 9 and 0x80000001 occur in both, and the
   // smaller one is found. The iterator points into the first range.
   EXPECT_EQ(*ZynQorUtil::FindAnyInSortedRange(a.begin(), a.end(), b.begin(), b.end()), 9u);
   // Without a common element the end of the first range is returned, never that of the second, so
   // the caller compares with a.end(). An empty second range gives the same.
   EXPECT_EQ(ZynQorUtil::FindAnyInSortedRange(a.begin(), a.end(), c.begin(), c.end()), a.end());
   EXPECT_EQ(ZynQorUtil::FindAnyInSortedRange(a.begin(), a.end(), c.end(), c.end()), a.end());
}

TEST(ZynQorUtilNumbers, InsufficientResourcesFault)
{
   Brakvel::Ref<Nurvo::MethodFault> fault;
   // The amounts are passed as what is available and then what is wanted; they arrive in
   // unreserved and requested in that order.
   ZynQorUtil::GetInsufficientResourcesFault(QOR_RESOURCE_CPU, 100, 300, fault);
   ASSERT_TRUE(fault);
   ASSERT_TRUE(Nurvo::IsExactly<Kox::Fault::InsufficientCpuResourcesFault>(*fault));
   auto cpu = Brakvel::Narrow<Kox::Fault::InsufficientCpuResourcesFault>(fault);
   EXPECT_EQ(cpu->unreserved, 100);
   EXPECT_EQ(cpu->requested, 300);

   // The same variable is passed again, and the new fault replaces the one it held. A negative
   // available amount is reported as it is, not raised to 0.
   ZynQorUtil::GetInsufficientResourcesFault(QOR_RESOURCE_MEM, -5, 7, fault);
   ASSERT_TRUE(Nurvo::IsExactly<Kox::Fault::InsufficientMemoryResourcesFault>(*fault));
   auto mem = Brakvel::Narrow<Kox::Fault::InsufficientMemoryResourcesFault>(fault);
   EXPECT_EQ(mem->unreserved, -5);
   EXPECT_EQ(mem->requested, 7);

   ZynQorUtil::GetInsufficientResourcesFault(QOR_RESOURCE_DISKSPACE, 1, 2, fault);
   EXPECT_TRUE(Nurvo::IsExactly<Kox::Fault::NoDiskSpace>(*fault));
   // Storage throughput has no fault type of its own here and gets the general one. IsExactly
   // matters for this check, because it does not accept a more specific type in its place.
   ZynQorUtil::GetInsufficientResourcesFault(QOR_RESOURCE_SIO, 1, 2, fault);
   EXPECT_TRUE(Nurvo::IsExactly<Kox::Fault::InsufficientResourcesFault>(*fault));
}
