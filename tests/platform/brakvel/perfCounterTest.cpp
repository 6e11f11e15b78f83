// Performance counters: keys from nested scopes, sums per key, and the
// per-thread builders of the published map.

#include "brakvel/perfCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace Brakvel::PerfCounter;

// A key is the names of the open scopes joined by slashes, then the sample's name. A scope with a
// name and value adds them in brackets, which keeps samples of different items apart.
TEST(PerfCounterTest, SamplesAreSummedUnderTheirScopePath)
{
   AccumulatorMap map;
   LwStatsBuilder builder(&map);
   builder.AddSample("Top", 1);
   {
      // Both scopes close at the end of the block, the inner one first, so the later "Top" sample
      // lands under the bare key again.
      StatsScope activation(&builder, "ActivationStats");
      StatsScope item(&builder, "ScheduledWorkItem", "Item", "bestMove");
      builder.AddSample("TotalTime", 12);
      builder.AddSample("TotalTime", 30);
      // Asking for a key adds no entry: the map holds just two keys afterwards.
      EXPECT_EQ(builder.GetKey("x"), "ActivationStats/ScheduledWorkItem[Item=bestMove]/x");
   }
   builder.LeaveScope();  // nothing open: no effect
   builder.AddSample("Top", 2);

   const auto all = map.GetAll();
   ASSERT_EQ(all.size(), 2u);
   EXPECT_EQ(all.at("Top").sum, 3);
   EXPECT_EQ(all.at("Top").count, 2);
   const Accumulator total = map.Get("ActivationStats/ScheduledWorkItem[Item=bestMove]/TotalTime");
   EXPECT_EQ(total.sum, 42);
   EXPECT_EQ(total.count, 2);
   EXPECT_EQ(map.Get("missing").count, 0);
   map.Clear();
   EXPECT_TRUE(map.GetAll().empty());
}

TEST(PerfCounterTest, ThreadBuildersPublishConcurrently)
{
   AccumulatorMap* published = GetPublishedAccumulatorMap();
   const std::string key = "PerfCounterTest/Samples";
   // The published map outlives this test and may already hold samples under the key, so only the
   // growth is checked.
   const int64_t before = published->Get(key).sum;
   constexpr int kThreads = 8;
   constexpr int kSamples = 1000;
   std::vector<std::thread> threads;
   // Sized before the threads start, so each writes its own slot without a lock, and the slots are
   // read after the joins.
   std::vector<LwStatsBuilder*> builders(kThreads);
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&builders, t] {
         LwStatsBuilder* builder = LwStatsBuilder::GetThreadBuilder();
         builders[t] = builder;
         EXPECT_EQ(builder, LwStatsBuilder::GetThreadBuilder());
         StatsScope scope(builder, "PerfCounterTest");
         for (int i = 0; i < kSamples; ++i) {
            builder->AddSample("Samples", 2);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // 2 * 8 * 1000 = 16000; an update lost between threads would make it smaller.
   EXPECT_EQ(published->Get(key).sum - before, int64_t{2} * kThreads * kSamples);
   EXPECT_NE(builders[0], builders[1]);
   EXPECT_EQ(LwStatsBuilder::GetThreadBuilder()->GetMap(), published);
}

} // namespace
