// Loggers: positional formatting, printf conversions of one value, level
// filtering without formatting cost, child levels, line ends, the sink and
// the per-thread log context.

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "logCapture.h"
#include "testEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using Brakvel::MessageFormatter;
using Brakvel::PrintFormatter;
using Brakvel::Service::GetDefaultLogger;
using Brakvel::Service::GetLogContext;
using Brakvel::Service::LogInternal;
using Brakvel::Service::Logger;
using QorTest::LogCapture;

// Restores the default logger's level after each test.
class LoggerTest : public ::testing::Test {
protected:
   void SetUp() override { GetDefaultLogger()->ClearLevel(); }
   void TearDown() override { GetDefaultLogger()->ClearLevel(); }
};

struct FormatCase {
   const char* format;
   std::vector<const char*> args;
   const char* expected;
};

TEST(MessageFormatterTest, SubstitutesPlaceholdersInOnePass)
{
   const FormatCase cases[] = {
      {"host-%1", {"12"}, "host-12"},
      {"%2 before %1", {"a", "b"}, "b before a"},
      {"%1%1", {"x"}, "xx"},
      // An argument's text is never read as a format.
      {"%1 and %2", {"%2", "y"}, "%2 and y"},
      {"name=%1", {"%1%1%s%n"}, "name=%1%1%s%n"},
      // Placeholders without an argument stay as they are.
      {"a %3 b", {"x"}, "a %3 b"},
      {"%1", {}, "%1"},
      // Only one digit counts: %10 is the first argument, then '0'.
      {"%10", {"x"}, "x0"},
      {"%0 %a %% 100%", {"x"}, "%0 %a %% 100%"},
      {"%9-%1", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "9-1"},
      {"", {"x"}, ""},
   };
   for (const FormatCase& c : cases) {
      std::vector<PrintFormatter> args(c.args.begin(), c.args.end());
      EXPECT_EQ(MessageFormatter::Format(c.format, args.data(), args.size()), c.expected)
         << "format \"" << c.format << "\"";
   }
}

class NamedObject : public Brakvel::ObjectImpl {
public:
   std::string ToString() const override { return "vm-7"; }
};

TEST(MessageFormatterTest, DefaultTextsOfValues)
{
   const std::string text = "txt";
   Brakvel::Ref<NamedObject> object = Brakvel::MakeRef<NamedObject>();
   Brakvel::Ref<NamedObject> none;
   EXPECT_EQ(MessageFormatter::ASPrint("%1|%2|%3|%4|%5", 42, -1, 2.5, true, text), "42|-1|2.5|true|txt");
   EXPECT_EQ(MessageFormatter::ASPrint("%1|%2|%3", static_cast<unsigned long>(-1), 'c', false),
             "18446744073709551615|c|false");
   // Reals: the fewest digits that read back exactly, plain while short.
   const std::pair<double, const char*> reals[] = {
      {0.1, "0.1"}, {100.0, "100"}, {1e20, "1e+20"}, {1e15, "1000000000000000"}, {1e16, "1e+16"},
      {123456.5, "123456.5"}, {-0.25, "-0.25"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {0.0, "0"},
      {1.0 / 3.0, "0.3333333333333333"}, {2.0 / 3.0, "0.6666666666666666"},
   };
   for (const auto& r : reals) {
      EXPECT_EQ(MessageFormatter::ASPrint("%1", r.first), r.second);
   }
   EXPECT_EQ(MessageFormatter::ASPrint("%1", 100.0f), "100");
   EXPECT_EQ(MessageFormatter::ASPrint("%1|%2|%3", object, none, static_cast<const char*>(nullptr)),
             "vm-7|(null)|(null)");
   EXPECT_EQ(MessageFormatter::ASPrint("no args"), "no args");
}

// The default text of a real as printf and strtod define it: the fewest
// significant digits (at most 17) whose "%.*e" text reads back as the value,
// then "%.*g" at that precision, raised to print the whole integer part
// while it has at most 16 digits.
std::string ReferenceReal(double d)
{
   char buf[64];
   if (!std::isfinite(d)) {
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
   }
   int precision = 1;
   for (;; ++precision) {
      std::snprintf(buf, sizeof buf, "%.*e", precision - 1, d);
      if (precision >= 17 || std::strtod(buf, nullptr) == d) {
         break;
      }
   }
   const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
   if (exponent >= precision && exponent < 16) {
      precision = exponent + 1;
   }
   std::snprintf(buf, sizeof buf, "%.*g", precision, d);
   return buf;
}

// Reals where formatting goes wrong most easily, in double and in single
// precision (seen as doubles, as the engine logs them): zeros, denormals,
// the extremes, powers of two and ten and their neighbours (where the
// values that read back as a number lie lopsided around it, or a rounding
// carries into a new digit), halves of the last printed decimal, and values
// spread over every exponent from a fixed seed.
std::vector<double> LogTestReals()
{
   std::vector<double> values = {
      0.0, -0.0, 1.0, -1.0, 0.5, 9.5, 99.5, 0.1, 0.2, 0.3, 1e-4, 9.999e-5, 1.00001e-4, 1e-5, 123e-7,
      1e15, 1e15 + 2, 1.5e15, 9999999999999998.0, 1e16, 1.2e16, 9007199254740993.0, 1e17, 1e21, 1e22, 1e23,
      5e-324, -5e-324, 2.2250738585072014e-308, 2.2250738585072009e-308, 1.7976931348623157e308,
      -1.7976931348623157e308, 0.30000000000000004, 2.486705780029297, 4.35, 0.1f, 1.0f / 3.0f,
      2.399869680404663, 1e300 * 10, -1e300 * 10, std::nan(""), -std::nan(""),
      std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
      std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(), 0.00005, -0.00005, 0.00015,
      0.99995, 0.999949999, 9.99995, -9.99995, 1.0 / 32, 3.0 / 32, -1.0 / 32, 5.0 / 65536, 1.0 / 65536,
      -3.0 / 131072, 1e-9, -1e-9, 123456789.00005, 4503599627370495.5, 1152921504606846976.0, 1e19,
      18446744073709551616.0, 1e-320,
   };
   for (int e = -1074; e <= 1023; e += std::abs(e) < 80 ? 1 : 9) {
      const double base = std::ldexp(1.0, e);
      for (const double v : {base, std::nextafter(base, 0.0), std::nextafter(base, 1e308)}) {
         values.push_back(v);
         values.push_back(-v);
      }
   }
   for (int e = -149; e <= 127; ++e) {
      const float base = std::ldexp(1.0f, e);
      for (const float v : {base, std::nextafter(base, 0.0f), std::nextafter(base, 1e38f)}) {
         values.push_back(v);
         values.push_back(-v);
      }
   }
   for (int e = -30; e <= 30; ++e) {
      const double ten = std::pow(10.0, e);
      for (const double v : {ten, 5 * ten, 0.5 + ten, 0.5 - 0.5 * ten, 9.5 * ten}) {
         values.push_back(std::nextafter(v, 0.0));
         values.push_back(v);
         values.push_back(std::nextafter(v, 1e308));
         const float f = static_cast<float>(v);
         values.push_back(std::nextafter(f, 0.0f));
         values.push_back(f);
         values.push_back(std::nextafter(f, 1e38f));
      }
   }
   // Odd multiples of 1/32 and below: exact ties at four decimals (j/32 is
   // 625 j halves of 0.0001), which printf breaks to even.
   for (int k = 0; k < 400; ++k) {
      values.push_back(std::ldexp(2 * k + 1, -5));
      values.push_back(std::ldexp(2 * k + 1, -6));
      values.push_back(-std::ldexp(2 * k + 1, -7));
   }
   // Decimals of every length from 1 to 17 digits at every exponent the
   // engine's values take, with their neighbours: the shortest form is the
   // decimal itself (or one near it), found after dropping up to 16
   // digits; runs of nines carry into a new leading digit when rounded.
   for (int e = -16; e <= 17; ++e) {
      for (int digits = 1; digits <= 17; ++digits) {
         for (const char* mantissa : {"12345678901234567", "99999999999999999", "50000000000000005"}) {
            const std::string text = std::string(mantissa, 1) + "." + std::string(mantissa + 1, digits - 1) +
                                     "e" + std::to_string(e);
            const double v = std::strtod(text.c_str(), nullptr);
            values.push_back(std::nextafter(v, 0.0));
            values.push_back(v);
            values.push_back(-std::nextafter(v, 1e308));
         }
      }
   }
   uint64_t state = 0x9E3779B97F4A7C15ULL;
   const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
   };
   for (int i = 0; i < 20000; ++i) {
      if (i % 4 == 0) {
         const uint64_t bits = next();
         double d = 0.0;
         std::memcpy(&d, &bits, sizeof d);
         values.push_back(d);
      }
      float f = 0.0f;
      const uint32_t floatBits = static_cast<uint32_t>(next());
      std::memcpy(&f, &floatBits, sizeof f);
      values.push_back(f);
      // Ratios and sums of the sizes the engine works with.
      values.push_back(static_cast<double>(static_cast<float>(static_cast<int64_t>(next() % 2000000) - 1000000) /
                                           static_cast<float>(1 + next() % 100000)));
      values.push_back(static_cast<float>(next() % 4000000) / 262144.0f - 1.0f);
      values.push_back(static_cast<double>(next() % 100000000) / 1000.0);
   }
   return values;
}

TEST(MessageFormatterTest, RealsReadBackWithTheFewestDigitsOverTheWholeRange)
{
   for (const double d : LogTestReals()) {
      ASSERT_EQ(PrintFormatter(d).ToString(), ReferenceReal(d)) << std::hexfloat << d;
   }
}

// Doubles that hold a float exactly (the engine's values as it logs them),
// at every binary exponent of everyday quantities and a few past them on
// both sides: mantissas that make the shortest form lopsided (powers of
// two), short, or carry into a new digit (all ones), and a sweep of random
// mantissas at each exponent.
TEST(MessageFormatterTest, FloatsReadBackWithTheFewestDigits)
{
   std::vector<double> values;
   uint32_t state = 0x6C8E9CF5u;
   const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
   };
   for (int e = -36; e <= 55; ++e) {
      std::vector<uint32_t> mantissas = {0x800000u, 0x800001u, 0xFFFFFFu, 0xFFFFFEu, 0xC00000u,
                                         0xA00000u, 0xAAAAABu, 0x999999u, 0xCCCCCDu};
      for (int i = 0; i < 300; ++i) {
         mantissas.push_back(0x800000u | (next() & 0x7FFFFFu));
      }
      for (const uint32_t m : mantissas) {
         const double d = std::ldexp(static_cast<double>(m), e - 23);
         values.push_back(d);
         values.push_back(-d);
      }
   }
   for (const double d : values) {
      ASSERT_EQ(static_cast<double>(static_cast<float>(d)), d);
      ASSERT_EQ(PrintFormatter(d).ToString(), ReferenceReal(d)) << std::hexfloat << d;
   }
}

TEST(MessageFormatterTest, FixedRealsAreWhatPrintfWrites)
{
   char buf[400];
   for (const double d : LogTestReals()) {
      for (const int decimals : {0, 4, 9}) {
         std::snprintf(buf, sizeof buf, "%.*f", decimals, d);
         std::string text = "x";
         Brakvel::AppendFixedReal(text, d, decimals);
         ASSERT_EQ(text, std::string("x") + buf) << std::hexfloat << d << " decimals " << decimals;
      }
   }
   // More decimals than the quick way takes.
   std::string text;
   Brakvel::AppendFixedReal(text, 0.1, 20);
   EXPECT_EQ(text, "0.10000000000000000555");
}

struct ConversionCase {
   PrintFormatter value;
   const char* format;
   const char* expected;
};

TEST(PrintFormatterTest, FormatsOneValueByAPrintfConversion)
{
   const ConversionCase cases[] = {
      {255, "%x", "ff"},
      {255, "%X", "FF"},
      {255, "%08x", "000000ff"},
      // 32-bit values keep their width, as printf would show them.
      {-1, "%x", "ffffffff"},
      {-1L, "%lx", "ffffffffffffffff"},
      {4294967295u, "%d", "-1"},
      {static_cast<unsigned long>(-1), "%lu", "18446744073709551615"},
      {42, "%5d", "   42"},
      {42, "%-5d", "42   "},
      {3.14159, "%.2f", "3.14"},
      {2.5, "%e", "2.500000e+00"},
      {7, "%.2f", "7.00"},
      {"abc", "%s", "abc"},
      {"abc", "%5s", "  abc"},
      {42, "%s", "42"},
      {'A', "%c", "A"},
      // A conversion that does not suit the value gives its default text.
      {3.5, "%d", "3.5"},
      {"abc", "%d", "abc"},
      {"abc", "%f", "abc"},
      // Anything but exactly one conversion is refused, %n above all.
      {42, "%n", "42"},
      {42, "%d%d", "42"},
      {42, "x%d", "42"},
      {42, "%d ", "42"},
      {42, "%*d", "42"},
      {42, "%", "42"},
      {42, "", "42"},
   };
   for (const ConversionCase& c : cases) {
      EXPECT_EQ(c.value.ToString(c.format), c.expected) << "format \"" << c.format << "\"";
   }
   EXPECT_EQ(PrintFormatter::ToString("%x", 3735928559u), "deadbeef");
   EXPECT_EQ(PrintFormatter(42).ToString(nullptr), "42");
}

TEST(PrintFormatterTest, WideOutputIsNotCut)
{
   const std::string wide = PrintFormatter(1).ToString("%300d");
   ASSERT_EQ(wide.size(), 300u);
   EXPECT_EQ(wide.back(), '1');
}

// Counts how often its text is made.
class CountingObject : public Brakvel::ObjectImpl {
public:
   std::string ToString() const override
   {
      ++calls;
      return "counted";
   }
   mutable std::atomic<int> calls{0};
};

TEST_F(LoggerTest, LevelFilteringAdmitsOnlyLevelsUpToTheLoggers)
{
   struct Case {
      int loggerLevel;
      int messageLevel;
      bool written;
   };
   const Case cases[] = {
      {Logger::info, Logger::error, true},    {Logger::info, Logger::warning, true},
      {Logger::info, Logger::info, true},     {Logger::info, Logger::verbose, false},
      {Logger::info, Logger::trivia, false},  {Logger::error, Logger::warning, false},
      {Logger::trivia, Logger::trivia, true}, {Logger::verbose, Logger::trivia, false},
   };
   for (const Case& c : cases) {
      LogCapture capture;
      Brakvel::Ref<Logger> logger = GetDefaultLogger()->CreateLogger("filter");
      logger->SetLevel(c.loggerLevel);
      CountingObject counted;
      LogInternal(logger, c.messageLevel, "value %1", counted);
      EXPECT_EQ(capture.Lines().size(), c.written ? 1u : 0u)
         << "logger " << c.loggerLevel << " message " << c.messageLevel;
      // A message the level does not admit is never built.
      EXPECT_EQ(counted.calls.load(), c.written ? 1 : 0);
      if (c.written) {
         EXPECT_EQ(capture.Lines()[0].text, "value counted\n");
         EXPECT_EQ(capture.Lines()[0].level, c.messageLevel);
         EXPECT_EQ(capture.Lines()[0].logger, "filter");
      }
   }
}

TEST_F(LoggerTest, LogMacroDoesNotEvaluateArgumentsWhenTheLevelIsOff)
{
   LogCapture capture;
   Brakvel::Ref<Logger> logger = GetDefaultLogger()->CreateLogger("macro");
   logger->SetLevel(Logger::warning);
   int evaluated = 0;
   auto expensive = [&evaluated] {
      ++evaluated;
      return std::string("costly");
   };
   BRAKVEL_LOG(logger, Logger::verbose, "never %1", expensive());
   EXPECT_EQ(evaluated, 0);
   EXPECT_TRUE(capture.Lines().empty());
   BRAKVEL_LOG(logger.GetPtr(), Logger::warning, "now %1", expensive());
   EXPECT_EQ(evaluated, 1);
   EXPECT_EQ(capture.Texts(), std::vector<std::string>{"now costly\n"});
}

TEST_F(LoggerTest, ChildLoggersFollowTheirParentUnlessSet)
{
   Logger* root = GetDefaultLogger();
   EXPECT_EQ(root->GetLevel(), Logger::info);
   Brakvel::Ref<Logger> child = root->CreateLogger("child");
   Brakvel::Ref<Logger> grandchild = child->CreateLogger("grandchild");
   EXPECT_EQ(child->GetName(), "child");
   EXPECT_EQ(child->GetLevel(), Logger::info);

   // Raising the default level later raises every logger that follows it.
   root->SetLevel(Logger::trivia);
   EXPECT_EQ(child->GetLevel(), Logger::trivia);
   EXPECT_EQ(grandchild->GetLevel(), Logger::trivia);

   child->SetLevel(Logger::error);
   EXPECT_EQ(root->GetLevel(), Logger::trivia);
   EXPECT_EQ(child->GetLevel(), Logger::error);
   EXPECT_EQ(grandchild->GetLevel(), Logger::error);
   EXPECT_FALSE(grandchild->IsEnabled(Logger::warning));

   child->ClearLevel();
   EXPECT_EQ(grandchild->GetLevel(), Logger::trivia);
   // The child keeps its parent alive.
   EXPECT_GE(child->GetRefCount(), 2);
}

TEST_F(LoggerTest, EveryMessageIsOneLineEndedOnce)
{
   const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc\n"}, {"abc\n", "abc\n"}, {"", "\n"}, {"a\nb", "a\nb\n"}, {"abc\n\n", "abc\n\n"},
   };
   for (const auto& c : cases) {
      LogCapture capture;
      LogInternal(GetDefaultLogger(), Logger::info, c.first);
      EXPECT_EQ(capture.Texts(), std::vector<std::string>{c.second}) << "text \"" << c.first << "\"";
   }
}

TEST_F(LoggerTest, WithoutASinkTheTextAloneGoesToStandardOutput)
{
   ::testing::internal::CaptureStdout();
   LogInternal(GetDefaultLogger(), Logger::warning, "QorRerun\t%1\t%2\n", "dump", "pass");
   LogInternal(GetDefaultLogger(), Logger::info, "host-%1", 3);
   LogInternal(GetDefaultLogger(), Logger::verbose, "hidden");
   Brakvel::Service::FlushLogs();
   EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QorRerun\tdump\tpass\nhost-3\n");
}

TEST_F(LoggerTest, SinkReceivesLinesFromManyThreadsWhole)
{
   LogCapture capture;
   constexpr int kThreads = 4;
   constexpr int kLines = 200;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
         for (int i = 0; i < kLines; ++i) {
            LogInternal(GetDefaultLogger(), Logger::info, "thread %1 line %2", t, i);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   const std::vector<std::string> texts = capture.Texts();
   ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
   std::vector<int> next(kThreads, 0);
   for (const std::string& text : texts) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d\n", &t, &i), 2) << text;
      ASSERT_TRUE(t >= 0 && t < kThreads);
      // Each thread's lines arrive in the order it wrote them.
      EXPECT_EQ(i, next[t]++);
   }
}

// Several lines at once reach a sink line by line, and standard output as
// they are, held back or not; a last line without an end gets one.
TEST_F(LoggerTest, LinesWrittenAtOnceComeOutAsSingleLinesWould)
{
   Logger* root = GetDefaultLogger();
   {
      LogCapture capture;
      root->WriteLines(Logger::info, "a 1\nb 2\n\nc");
      EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"a 1\n", "b 2\n", "\n", "c\n"}));
   }
   ::testing::internal::CaptureStdout();
   root->WriteLines(Logger::info, "d\ne\n");
   {
      const Brakvel::Service::LogBlockScope scope;
      root->WriteLines(Logger::info, "f\ng");
      root->WriteLines(Logger::info, "");
      root->Write(Logger::info, "h");
   }
   EXPECT_EQ(::testing::internal::GetCapturedStdout(), "d\ne\nf\ng\nh\n");
}

// Lines written in place come out as the same lines handed to WriteLines
// would: to a sink line by line, and to standard output at once or held
// back in a block, behind the lines held before them, also when the held
// text grows by far more than it had room for and goes out in pieces.
TEST_F(LoggerTest, LinesWrittenInPlaceComeOutAsWrittenLinesWould)
{
   Logger* root = GetDefaultLogger();
   const auto writeInPlace = [root](const std::string& lines) {
      char* out = root->ReserveLines(lines.size());
      std::memcpy(out, lines.data(), lines.size());
      root->CommitLines(Logger::info, out + lines.size());
   };
   const std::vector<std::string> pieces = {"a 1\nb 2\n\nc", "d\n", "", "e"};
   {
      LogCapture capture;
      for (const std::string& lines : pieces) {
         writeInPlace(lines);
      }
      EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"a 1\n", "b 2\n", "\n", "c\n", "d\n", "e\n"}));
   }
   const std::string wide(300000, 'x');
   ::testing::internal::CaptureStdout();
   for (const std::string& lines : pieces) {
      writeInPlace(lines);
   }
   {
      const Brakvel::Service::LogBlockScope scope;
      root->Write(Logger::info, "held");
      for (int i = 0; i < 8; ++i) {
         writeInPlace(wide + "\n" + std::to_string(i));
      }
      for (const std::string& lines : pieces) {
         writeInPlace(lines);
      }
   }
   std::string expected = "a 1\nb 2\n\nc\nd\ne\nheld\n";
   for (int i = 0; i < 8; ++i) {
      expected += wide + "\n" + std::to_string(i) + "\n";
   }
   expected += "a 1\nb 2\n\nc\nd\ne\n";
   EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

TEST_F(LoggerTest, BlockScopeHoldsAThreadsLinesUntilItsOutermostScopeEnds)
{
   using Brakvel::Service::LogBlockScope;
   Logger* root = GetDefaultLogger();
   const auto direct = [root](const char* text) {
      std::thread([root, text] { LogInternal(root, Logger::warning, text); }).join();
   };
   ::testing::internal::CaptureStdout();
   {
      LogBlockScope outer;
      LogInternal(root, Logger::warning, "held 1");
      {
         LogBlockScope inner;
         LogInternal(root, Logger::warning, "held 2");
      }
      // Another thread, outside any scope, writes at once.
      direct("direct 1");
      LogInternal(root, Logger::warning, "held 3\n");
      LogInternal(root, Logger::verbose, "hidden");
   }
   LogInternal(root, Logger::warning, "after");
   {
      LogBlockScope scope;
      LogInternal(root, Logger::warning, "flushed");
      // A panic's flush writes what the thread holds.
      Brakvel::Service::FlushLogs();
      direct("direct 2");
      LogInternal(root, Logger::warning, "last");
   }
   Brakvel::Service::FlushLogs();
   EXPECT_EQ(::testing::internal::GetCapturedStdout(),
             "direct 1\nheld 1\nheld 2\nheld 3\nafter\nflushed\ndirect 2\nlast\n");
}

TEST_F(LoggerTest, BlocksOfThreadsLoggingTogetherComeOutWhole)
{
   constexpr int kThreads = 4;
   constexpr int kLines = 50;
   QorTest::Latch firstLinesWritten(kThreads);
   std::atomic<int> timedOut{0};
   ::testing::internal::CaptureStdout();
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &firstLinesWritten, &timedOut] {
         Brakvel::Service::LogBlockScope block;
         LogInternal(GetDefaultLogger(), Logger::warning, "thread %1 line %2", t, 0);
         // Every thread has logged its first line before any logs its
         // second: line by line, the threads' lines would interleave.
         if (!firstLinesWritten.ArriveAndWait(std::chrono::seconds(30))) {
            ++timedOut;
         }
         for (int i = 1; i < kLines; ++i) {
            LogInternal(GetDefaultLogger(), Logger::warning, "thread %1 line %2", t, i);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   const std::string out = ::testing::internal::GetCapturedStdout();
   ASSERT_EQ(timedOut.load(), 0);
   std::vector<int> order;
   int expectedLine = 0;
   int current = -1;
   size_t start = 0;
   for (size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(out.substr(start, end - start).c_str(), "thread %d line %d", &t, &i), 2);
      if (i == 0) {
         order.push_back(t);
         current = t;
         expectedLine = 0;
      }
      // Each thread's lines follow each other, in the order it wrote them.
      ASSERT_EQ(t, current) << out.substr(start, end - start);
      ASSERT_EQ(i, expectedLine++);
   }
   EXPECT_EQ(order.size(), static_cast<size_t>(kThreads));
}

TEST_F(LoggerTest, LongBlockGoesOutInPiecesOfWholeLines)
{
   // Several megabytes held by one thread while another writes line by line.
   constexpr int kHeld = 60000;
   constexpr int kDirect = 2000;
   const std::string pad(60, 'x');
   ::testing::internal::CaptureStdout();
   std::thread other([] {
      for (int i = 0; i < kDirect; ++i) {
         LogInternal(GetDefaultLogger(), Logger::warning, "direct %1", i);
      }
   });
   {
      Brakvel::Service::LogBlockScope block;
      for (int i = 0; i < kHeld; ++i) {
         LogInternal(GetDefaultLogger(), Logger::warning, "held %1 %2", i, pad);
      }
   }
   other.join();
   Brakvel::Service::FlushLogs();
   const std::string out = ::testing::internal::GetCapturedStdout();
   int held = 0;
   int direct = 0;
   size_t start = 0;
   for (size_t end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      if (line == "held " + std::to_string(held) + " " + pad) {
         ++held;
      } else {
         ASSERT_EQ(line, "direct " + std::to_string(direct)) << "after held line " << held;
         ++direct;
      }
   }
   EXPECT_EQ(start, out.size());
   EXPECT_EQ(held, kHeld);
   EXPECT_EQ(direct, kDirect);
}

TEST_F(LoggerTest, LinesForASinkAreNotHeldBack)
{
   LogCapture capture;
   Brakvel::Service::LogBlockScope block;
   LogInternal(GetDefaultLogger(), Logger::warning, "at once");
   EXPECT_EQ(capture.Texts(), std::vector<std::string>{"at once\n"});
}

TEST(LogContextTest, ScopesNestPerThread)
{
   using Brakvel::Service::SetLogContext;
   EXPECT_EQ(GetLogContext("opID"), "");
   {
      auto outer = SetLogContext("opID", "SWI-1a");
      EXPECT_EQ(GetLogContext("opID"), "SWI-1a");
      {
         auto inner = SetLogContext("opID", "bestMove-2b");
         auto other = SetLogContext("user", "qor");
         EXPECT_EQ(GetLogContext("opID"), "bestMove-2b");
         EXPECT_EQ(GetLogContext("user"), "qor");

         // Another thread has its own context.
         std::string seen = "unset";
         std::thread([&seen] { seen = GetLogContext("opID"); }).join();
         EXPECT_EQ(seen, "");
      }
      EXPECT_EQ(GetLogContext("opID"), "SWI-1a");
      EXPECT_EQ(GetLogContext("user"), "");
   }
   EXPECT_EQ(GetLogContext("opID"), "");
}

TEST(LogContextTest, SinkSeesTheWritingThreadsContext)
{
   LogCapture capture;
   std::thread([] {
      auto scope = Brakvel::Service::SetLogContext("opID", "worker-op");
      LogInternal(GetDefaultLogger(), Logger::error, "in work item");
   }).join();
   LogInternal(GetDefaultLogger(), Logger::error, "outside");
   const auto lines = capture.Lines();
   ASSERT_EQ(lines.size(), 2u);
   EXPECT_EQ(lines[0].opId, "worker-op");
   EXPECT_EQ(lines[1].opId, "");
}

TEST(AlertTest, ReportsTheCheckAndReturns)
{
   LogCapture capture;
   Brakvel::Service::Alert("getFault", "qorFault.cpp", 42);
   const auto lines = capture.Lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].level, Logger::error);
   EXPECT_EQ(lines[0].text, "ALERT: getFault failed at qorFault.cpp:42\n");
}

} // namespace
