// Batches of work items that wait for batches of their own, in a pool with
// fewer threads than waiting items: every batch finishes, errors reach the
// top, and each item runs once under its own operation id.

#include "common/zynWorkItems.h"

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynTls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kPoolThreads = 2;

// The application with a pool of two threads, as a small machine has.
class SmallPoolEnvironment : public ::testing::Environment {
public:
   void SetUp() override
   {
      Brakvel::System::AddThreadEnlistCallbacks(&ZynTLS::CreateTLS, &ZynTLS::CleanupTLS);
      Brakvel::Service::InitApp(kPoolThreads);
   }
};
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new SmallPoolEnvironment);

// What the items of a tree of batches saw.
struct TreeRun {
   std::atomic<int> items{0};
   std::atomic<int> leaves{0};
   std::mutex mutex;
   std::set<std::string> opIds;  // of every item
};

// One item at `depth` of a tree: below the last level it runs a batch of
// `fanOut` items one level deeper and waits for it. The leaf numbered
// `throwingLeaf` (counted across the tree, from 0) throws.
void RunTreeItem(TreeRun& run, int depth, int levels, int fanOut, int throwingLeaf)
{
   ++run.items;
   {
      std::lock_guard<std::mutex> lock(run.mutex);
      run.opIds.insert(Brakvel::Service::GetLogContext("opID"));
   }
   if (depth == levels) {
      if (run.leaves++ == throwingLeaf) {
         throw std::runtime_error("leaf failed");
      }
      return;
   }
   std::vector<Brakvel::Functor<>> children;
   for (int i = 0; i < fanOut; ++i) {
      children.push_back([&run, depth, levels, fanOut, throwingLeaf] {
         RunTreeItem(run, depth + 1, levels, fanOut, throwingLeaf);
      });
   }
   ZynUtil_SchedWorkItemsAndWait(children);
}

// Runs a tree of batches from a thread of its own and answers what the top
// call threw ("" when nothing). A tree that never finishes is a deadlock:
// the test fails and the process ends, since its threads cannot be joined.
std::string RunTree(TreeRun& run, int levels, int fanOut, int throwingLeaf)
{
   std::promise<std::string> done;
   std::future<std::string> result = done.get_future();
   std::thread caller([&] {
      std::string error;
      try {
         RunTreeItem(run, 0, levels, fanOut, throwingLeaf);
      } catch (const std::exception& e) {
         error = e.what();
      }
      done.set_value(error);
   });
   if (result.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "Nested batches of work items did not finish: %d items ran, deadlocked\n",
                   run.items.load());
      Brakvel::System::QuickExit(1);
   }
   caller.join();
   return result.get();
}

TEST(ZynWorkItemsNesting, DeeplyNestedBatchesFinishInASmallPool)
{
   ASSERT_EQ(Brakvel::Service::GetApp()->GetWorkerCount(), kPoolThreads);
   struct Case {
      int levels;
      int fanOut;
   } const cases[] = {
      {1, 2 * kPoolThreads},  // more waiting items than threads
      {3, 3},
      {5, 2},
      {12, 1},               // a chain deeper than the pool
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.levels) + " levels of " + std::to_string(c.fanOut));
      TreeRun run;
      EXPECT_EQ(RunTree(run, c.levels, c.fanOut, -1), "");
      int expectedItems = 0;
      int level = 1;
      for (int d = 0; d <= c.levels; ++d) {
         expectedItems += level;
         level *= c.fanOut;
      }
      EXPECT_EQ(run.items.load(), expectedItems) << "every item ran exactly once";
      EXPECT_EQ(run.leaves.load(), level / c.fanOut);
      // The top item runs on the caller's thread, outside any work item.
      EXPECT_EQ(run.opIds.size(), static_cast<size_t>(expectedItems)) << "an operation id per item";
      EXPECT_EQ(run.opIds.count(""), 1u);
      const std::regex unnamed("SWI-[0-9a-f]{1,8}");
      for (const std::string& id : run.opIds) {
         EXPECT_TRUE(id.empty() || std::regex_match(id, unnamed)) << id;
      }
   }
}

TEST(ZynWorkItemsNesting, ErrorOfADeepItemReachesTheTopAfterEveryItemFinished)
{
   for (int throwingLeaf : {0, 13, 26}) {
      SCOPED_TRACE(throwingLeaf);
      TreeRun run;
      EXPECT_EQ(RunTree(run, 3, 3, throwingLeaf), "leaf failed");
      EXPECT_EQ(run.items.load(), 1 + 3 + 9 + 27);
      EXPECT_EQ(run.leaves.load(), 27);
   }
}

} // namespace
