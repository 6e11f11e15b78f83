// Blocking primitives made by the system factory, thread ids, clocks and
// back traces.

#include "brakvel/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace Brakvel::System;
using Brakvel::Ref;

TEST(ThreadIdTest, SmallUniqueAndStablePerThread)
{
   const ThreadId mine = GetThreadId();
   EXPECT_GT(mine, 0);
   EXPECT_EQ(GetThreadId(), mine);
   constexpr int kThreads = 8;
   std::vector<ThreadId> ids(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
         ids[t] = GetThreadId();
         EXPECT_EQ(GetThreadId(), ids[t]);
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   std::set<ThreadId> distinct(ids.begin(), ids.end());
   distinct.insert(mine);
   EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
   // Small: counted from 1, not an address or a kernel id.
   EXPECT_LT(*distinct.rbegin(), 100000);
}

TEST(ClockTest, MonotonicTimeIsInMicroseconds)
{
   const int64_t before = GetMonotonicTime();
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   const int64_t elapsed = GetMonotonicTime() - before;
   EXPECT_GE(elapsed, 20000);
   EXPECT_LT(elapsed, 5000000);
}

TEST(ClockTest, UtcTimeIsMicrosecondsSinceTheEpoch)
{
   const int64_t now = DateTime::Now().GetUtcTime();
   const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
   EXPECT_LT(std::llabs(now / 1000000 - seconds), 5);
   EXPECT_LT(DateTime(5).GetUtcTime(), DateTime(6).GetUtcTime());
}

TEST(WaitableObjectTest, TimedWaitAnswersFalseAfterTheTimeOutInMicroseconds)
{
   Ref<WaitableObject> object = GetSystemFactory()->CreateWaitableObject();
   object->Lock();
   const int64_t start = GetMonotonicTime();
   EXPECT_FALSE(object->Wait(50000));
   const int64_t waited = GetMonotonicTime() - start;
   EXPECT_FALSE(object->Wait(0));
   EXPECT_FALSE(object->Wait(-5));
   object->Unlock();
   EXPECT_GE(waited, 50000);
   EXPECT_LT(waited, 5000000) << "the time-out was not taken as microseconds";
}

// Waits on the object for the flag; the notifier only notifies once the
// waiter is inside Wait, so a false answer can only be a lost notification.
TEST(WaitableObjectTest, TimedWaitAnswersTrueOnNotify)
{
   Ref<WaitableObject> object = GetSystemFactory()->CreateWaitableObject();
   bool waiting = false;
   bool flag = false;
   bool answer = false;
   int64_t waited = 0;
   std::thread waiter([&] {
      object->Lock();
      waiting = true;
      const int64_t start = GetMonotonicTime();
      answer = object->Wait(10000000);
      waited = GetMonotonicTime() - start;
      EXPECT_TRUE(flag);
      object->Unlock();
   });
   for (;;) {
      object->Lock();
      if (waiting) {
         flag = true;
         object->Notify();
         object->Unlock();
         break;
      }
      object->Unlock();
      std::this_thread::yield();
   }
   waiter.join();
   EXPECT_TRUE(answer);
   EXPECT_LT(waited, 10000000);
}

TEST(WaitableObjectTest, NotifyAllWakesEveryWaiter)
{
   Ref<WaitableObject> object = GetSystemFactory()->CreateWaitableObject();
   constexpr int kWaiters = 4;
   int waiting = 0;
   std::atomic<int> woken{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&] {
         object->Lock();
         ++waiting;
         if (object->Wait(10000000)) {
            ++woken;
         }
         object->Unlock();
      });
   }
   for (;;) {
      object->Lock();
      if (waiting == kWaiters) {
         object->NotifyAll();
         object->Unlock();
         break;
      }
      object->Unlock();
      std::this_thread::yield();
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(woken.load(), kWaiters);
}

TEST(ConditionTest, WaitsWithTheCallersMutex)
{
   Ref<Mutex> mutex = GetSystemFactory()->CreateMutex();
   Ref<Condition> condition = GetSystemFactory()->CreateCondition();
   {
      Synchronized lock(mutex);
      EXPECT_FALSE(condition->Wait(*mutex, 20000));
   }
   bool waiting = false;
   bool answer = false;
   std::thread waiter([&] {
      Synchronized lock(mutex);
      waiting = true;
      answer = condition->Wait(*mutex, 10000000);
   });
   for (;;) {
      Synchronized lock(mutex);
      if (waiting) {
         condition->Notify();
         break;
      }
   }
   waiter.join();
   EXPECT_TRUE(answer);
}

TEST(MutexTest, SynchronizedExcludesOtherThreads)
{
   Ref<Mutex> mutex = GetSystemFactory()->CreateMutex();
   int counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < 10000; ++i) {
            Synchronized lock(mutex);
            ++counter;
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(counter, 40000);

   mutex->Lock();
   bool got = true;
   std::thread([&] { got = mutex->TryLock(); }).join();
   EXPECT_FALSE(got);
   mutex->Unlock();
   EXPECT_TRUE(mutex->TryLock());
   mutex->Unlock();
}

TEST(RWLockTest, ReadersShareAndAWriterWaitsForThem)
{
   Ref<RWLock> lock = GetSystemFactory()->CreateRWLock();
   lock->ReadLock();
   // A second reader gets in while the first holds the lock.
   std::thread([&] {
      lock->ReadLock();
      lock->ReadUnlock();
   }).join();

   std::atomic<bool> written{false};
   std::thread writer([&] {
      lock->WriteLock();
      written = true;
      lock->WriteUnlock();
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(written.load());
   lock->ReadUnlock();
   writer.join();
   EXPECT_TRUE(written.load());
}

TEST(BacktraceTest, PrintsOneFrameALine)
{
   Ref<Backtrace> trace = GetSystemFactory()->CreateBacktrace();
   const std::string text = trace->ToString();
   ASSERT_FALSE(text.empty());
   EXPECT_EQ(text.rfind("#0 ", 0), 0u) << text;
   EXPECT_NE(text.find("\n#1 "), std::string::npos) << text;
   EXPECT_EQ(text.back(), '\n');
}

} // namespace
