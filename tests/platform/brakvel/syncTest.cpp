// Blocking primitives made by the system factory, thread ids, clocks and
// back traces.

#include "brakvel/system.h"
#include "testEvent.h"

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
   // Read between two readings of the standard steady clock, the platform's
   // clock advances no more than it, in microseconds, however loaded the
   // machine is.
   const auto outerStart = std::chrono::steady_clock::now();
   const int64_t before = GetMonotonicTime();
   std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time to measure, not a wait
   const int64_t elapsed = GetMonotonicTime() - before;
   const int64_t outer =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - outerStart).count();
   EXPECT_GE(elapsed, 20000);
   EXPECT_LE(elapsed, outer + 1) << "the time is not in microseconds";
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
   EXPECT_FALSE(object->Wait(kWaitAtOnce));
   EXPECT_FALSE(object->Wait(-5));  // less than kWaitAtOnce: the same
   object->Unlock();
   EXPECT_GE(waited, 50000);
   EXPECT_LT(waited, 5000000) << "the time-out was not taken as microseconds";
}

// Waits on the object for the flag; the notifier only notifies once the
// waiter is inside Wait (it holds the lock until then), so a false answer can
// only be a lost notification.
TEST(WaitableObjectTest, TimedWaitAnswersTrueOnNotify)
{
   // Time-outs too long for the clock must wait, not answer at once.
   for (int64_t timeout : {int64_t{30000000}, kWaitForever, kWaitForever - 1, int64_t{1} << 62}) {
      SCOPED_TRACE(timeout);
      Ref<WaitableObject> object = GetSystemFactory()->CreateWaitableObject();
      QorTest::Event waiting;
      bool flag = false;
      bool answer = false;
      std::thread waiter([&] {
         object->Lock();
         waiting.Set();
         answer = object->Wait(timeout);
         EXPECT_TRUE(flag);
         object->Unlock();
      });
      ASSERT_TRUE(waiting.WaitFor(std::chrono::seconds(30)));
      object->Lock();
      flag = true;
      object->Notify();
      object->Unlock();
      waiter.join();
      EXPECT_TRUE(answer);
   }
}

TEST(WaitableObjectTest, NotifyAllWakesEveryWaiter)
{
   Ref<WaitableObject> object = GetSystemFactory()->CreateWaitableObject();
   constexpr int kWaiters = 4;
   int waiting = 0;  // guarded by the object's lock
   QorTest::Event allWaiting;
   std::atomic<int> woken{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&] {
         object->Lock();
         if (++waiting == kWaiters) {
            allWaiting.Set();
         }
         if (object->Wait(30000000)) {
            ++woken;
         }
         object->Unlock();
      });
   }
   // Each waiter holds the lock from its count until it is inside Wait.
   ASSERT_TRUE(allWaiting.WaitFor(std::chrono::seconds(30)));
   object->Lock();
   object->NotifyAll();
   object->Unlock();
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
      EXPECT_FALSE(condition->Wait(*mutex, kWaitAtOnce));
   }
   for (int64_t timeout : {int64_t{30000000}, kWaitForever}) {
      SCOPED_TRACE(timeout);
      QorTest::Event waiting;
      bool answer = false;
      std::thread waiter([&] {
         Synchronized lock(mutex);
         waiting.Set();
         answer = condition->Wait(*mutex, timeout);
      });
      // The waiter holds the mutex until it is inside Wait.
      ASSERT_TRUE(waiting.WaitFor(std::chrono::seconds(30)));
      {
         Synchronized lock(mutex);
         condition->Notify();
      }
      waiter.join();
      EXPECT_TRUE(answer);
   }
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

   QorTest::Event trying;
   QorTest::Event written;
   std::thread writer([&] {
      trying.Set();
      lock->WriteLock();
      written.Set();
      lock->WriteUnlock();
   });
   ASSERT_TRUE(trying.WaitFor(std::chrono::seconds(30)));
   EXPECT_FALSE(written.WaitFor(std::chrono::milliseconds(50))) << "the writer got in beside a reader";
   lock->ReadUnlock();
   EXPECT_TRUE(written.WaitFor(std::chrono::seconds(30)));
   writer.join();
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
