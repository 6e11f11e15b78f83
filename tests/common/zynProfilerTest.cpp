// Profiler timers: what they count on their statistics builder and when they
// warn about a slow scope; the enclosing statistics builder.

#include "profiling/zynProfiler.h"

#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "common/zynTls.h"
#include "logCapture.h"

#include <gtest/gtest.h>

using Brakvel::PerfCounter::AccumulatorMap;
using Brakvel::PerfCounter::LwStatsBuilder;
using Brakvel::Service::Logger;
using QorTest::LogCapture;
using QorTest::LogLine;

namespace {

// A clock the test moves by hand (monotonic microseconds).
int64_t gNow = 0;
// Handed to each timer as its clock, so a timer measures exactly what a test adds to gNow between
// the timer's construction and the end of its block.
int64_t FakeClock()
{
   return gNow;
}

class ZynProfilerTimer : public ::testing::Test {
protected:
   void SetUp() override
   {
      Zyn::Profiler::Init();
      gNow = 1000000000;
   }
   // The logger is process-wide, so a level set by one test would otherwise carry over into the
   // next.
   void TearDown() override { Zyn::Profiler::profLogger->ClearLevel(); }
};

TEST_F(ZynProfilerTimer, WarnsOnlyAboveTwoSeconds)
{
   // The limit applies to whole milliseconds and is exclusive: 2000999 microseconds truncate to
   // 2000 and stay silent, while 2001000 give 2001 and warn.
   struct Case {
      int64_t elapsedMicros;
      const char* warning;  // null: no warning
   } const cases[] = {
      {2500000, "DoWork [TotalTime] took 2500 ms\n"},
      {2000000, nullptr},
      {2000999, nullptr},  // whole milliseconds: 2000
      {2001000, "DoWork [TotalTime] took 2001 ms\n"},
      {0, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.elapsedMicros);
      LogCapture capture;
      {
         // The timer reports when it is destroyed, so it needs a block of its own inside the
         // capture's lifetime. With a null builder the warning is its only output.
         Zyn::Profiler::Timer timer("DoWork", "TotalTime", nullptr, &FakeClock);
         gNow += c.elapsedMicros;
      }
      const std::vector<LogLine> lines = capture.Lines();
      if (c.warning == nullptr) {
         EXPECT_TRUE(lines.empty());
      } else {
         // Must stop the test here on a mismatch, since the checks below index the first line.
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0].text, c.warning);
         EXPECT_EQ(lines[0].level, Logger::warning);
         EXPECT_EQ(lines[0].logger, "ZynProfiler");
      }
   }
}

TEST_F(ZynProfilerTimer, RecordsTheTimeOrTheErrorOnItsBuilder)
{
   Zyn::Profiler::profLogger->SetLevel(Logger::trivia);
   // An error replaces the time sample with a count of 1 under "Error". A false predicate
   // suppresses both, whether or not there was an error.
   struct Case {
      bool error;
      bool pred;
      std::vector<std::string> trivia;
      int64_t timeSamples;
      int64_t errorSamples;
   } const cases[] = {
      {false, true, {"Ctr: Scan = 1234 ms\n"}, 1, 0},
      {true, true, {"Ctr: Error = 1\n"}, 0, 1},
      {false, false, {}, 0, 0},
      {true, false, {}, 0, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "error " << c.error << " pred " << c.pred);
      AccumulatorMap map;
      LwStatsBuilder builder(&map);
      // The open scope becomes the key's prefix: the timer's "Scan" is filed as "Outer/Scan".
      builder.EnterScope("Outer");
      LogCapture capture;
      {
         Zyn::Profiler::Timer timer("Pass", "Scan", &builder, &FakeClock);
         timer.SetError(c.error);
         timer.SetPredicate(c.pred);
         // Truncates to 1234 ms, which is also below the warning limit.
         gNow += 1234567;
      }
      EXPECT_EQ(capture.Texts(Logger::trivia), c.trivia);
      EXPECT_EQ(map.Get("Outer/Scan").count, c.timeSamples);
      if (c.timeSamples != 0) {
         EXPECT_EQ(map.Get("Outer/Scan").sum, 1234);
      }
      EXPECT_EQ(map.Get("Outer/Error").count, c.errorSamples);
      EXPECT_EQ(map.Get("Outer/Error").sum, c.errorSamples);
      // Also shows that nothing was filed under another key and that the lookups of absent keys
      // above added no entries.
      EXPECT_EQ(map.GetAll().size(), static_cast<size_t>(c.timeSamples + c.errorSamples));
   }
}

TEST_F(ZynProfilerTimer, SlowScopeWithoutPredicateDoesNotWarn)
{
   LogCapture capture;
   {
      Zyn::Profiler::Timer timer("Quiet", "TotalTime", nullptr, &FakeClock);
      timer.SetPredicate(false);
      // Well past the two-second limit, so only the cleared predicate can keep the log empty.
      gNow += 5000000;
   }
   EXPECT_TRUE(capture.Lines().empty());
}

TEST(ZynProfiler, InitMakesOneLoggerUnderTheDefaultLogger)
{
   Zyn::Profiler::Init();
   Logger* logger = Zyn::Profiler::profLogger;
   ASSERT_NE(logger, nullptr);
   EXPECT_EQ(logger->GetName(), "ZynProfiler");
   Zyn::Profiler::Init();
   EXPECT_EQ(Zyn::Profiler::profLogger, logger);
}

class FakeLro : public ZynLro {
public:
   FakeLro() : _builder(&_map) {}
   const std::string& GetOpId() const override { return _opId; }
   LwStatsBuilder* GetStatsBuilder() override { return &_builder; }

private:
   std::string _opId = "lro";
   // Declared before _builder, which points to it, so that it is destroyed after the builder.
   AccumulatorMap _map;
   LwStatsBuilder _builder;
};

TEST(ZynProfiler, EnclosingBuilderIsTheOperationsOrElseTheThreads)
{
   // Without an operation on the thread, the fallback is the thread's own builder, which files
   // into the published map.
   EXPECT_EQ(Zyn::Profiler::GetEnclosingStatsBuilder(), LwStatsBuilder::GetThreadBuilder());
   EXPECT_EQ(Zyn::Profiler::GetEnclosingStatsBuilder()->GetMap(), Brakvel::PerfCounter::GetPublishedAccumulatorMap());
   FakeLro lro;
   ZynTLS::Get()->_myLro = &lro;
   EXPECT_EQ(Zyn::Profiler::GetEnclosingStatsBuilder(), lro.GetStatsBuilder());
   // The thread's record outlives this test, so the pointer has to be cleared before lro goes out
   // of scope.
   ZynTLS::Get()->_myLro = nullptr;
}

} // namespace
