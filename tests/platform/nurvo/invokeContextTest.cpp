// The per-thread invocation context: scopes nest and restore, and each thread
// sees only its own values.

#include "nurvo/invokeContext.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Nurvo::InvokeContextOnStack;

// Both sides of the comparison use plain text keys, so a value set under this constant is found by
// its text.
const char* const kOpId = "operationID";

TEST(InvokeContextTest, ScopesNestAndRestore)
{
   EXPECT_FALSE(InvokeContextOnStack::GetValue(kOpId));
   {
      InvokeContextOnStack outer(kOpId, "op-1");
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "op-1");
      {
         // A second scope on the same key hides the outer value. The scopes end in reverse order,
         // "user" first, and the operation ID must then be "op-1" again and not unset.
         InvokeContextOnStack inner(kOpId, "op-1-SWI-2a");
         InvokeContextOnStack other("user", "alice");
         EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "op-1-SWI-2a");
         EXPECT_EQ(InvokeContextOnStack::GetValue("user"), "alice");
      }
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "op-1");
      EXPECT_FALSE(InvokeContextOnStack::GetValue("user"));
      {
         // An empty text is a value, not the absence of one.
         InvokeContextOnStack empty(kOpId, "");
         EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "");
      }
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "op-1");
   }
   EXPECT_FALSE(InvokeContextOnStack::GetValue(kOpId));
}

TEST(InvokeContextTest, ResetGivesBackWhatTheScopeSet)
{
   {
      // A scope built without a key sets nothing until its first Reset.
      InvokeContextOnStack scope;
      EXPECT_FALSE(InvokeContextOnStack::GetValue(kOpId));
      scope.Reset(kOpId, "a");
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "a");
      scope.Reset(kOpId, "b");
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "b");
      // Moving to another key gives the first one back.
      scope.Reset("other", "c");
      EXPECT_FALSE(InvokeContextOnStack::GetValue(kOpId));
      EXPECT_EQ(InvokeContextOnStack::GetValue("other"), "c");
   }
   EXPECT_FALSE(InvokeContextOnStack::GetValue("other"));
   {
      InvokeContextOnStack outer(kOpId, "outer");
      {
         InvokeContextOnStack inner(kOpId, "x");
         // Resetting to the same key must keep what was there before the scope began. If the scope
         // saved "x" at this point, its end would bring back "x" instead of "outer".
         inner.Reset(kOpId, "y");
      }
      EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "outer");
   }
}

TEST(InvokeContextTest, EachThreadHasItsOwnContext)
{
   constexpr int kThreads = 4;
   std::mutex mutex;
   std::condition_variable allSet;
   int setCount = 0;
   std::vector<std::string> seen(kThreads);
   std::vector<int> unsetBefore(kThreads, 0); // not vector<bool>: its bits share words

   // Set before any worker starts, so a context shared between threads would show up in
   // unsetBefore.
   InvokeContextOnStack mine(kOpId, "main");
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
         // Results go into one slot per thread and are checked after the joins, which keeps the
         // expectations on the main thread.
         unsetBefore[i] = InvokeContextOnStack::GetValue(kOpId).has_value() ? 0 : 1;
         InvokeContextOnStack scope(kOpId, "worker-" + std::to_string(i));
         {
            // Every thread holds its value while the others set theirs.
            std::unique_lock<std::mutex> lock(mutex);
            ++setCount;
            allSet.notify_all();
            // The predicate covers spurious wake-ups and the last thread, which finds the count at
            // 4 and does not wait at all.
            allSet.wait(lock, [&] { return setCount == kThreads; });
         }
         seen[i] = InvokeContextOnStack::GetValue(kOpId).value_or("<none>");
      });
   }
   // Joining makes the workers' writes to seen and unsetBefore visible here, so reading them needs
   // no lock.
   for (std::thread& t : threads) {
      t.join();
   }
   for (int i = 0; i < kThreads; ++i) {
      EXPECT_TRUE(unsetBefore[i]) << "thread " << i << " saw another thread's value";
      EXPECT_EQ(seen[i], "worker-" + std::to_string(i));
   }
   EXPECT_EQ(InvokeContextOnStack::GetValue(kOpId), "main");
}

} // namespace
