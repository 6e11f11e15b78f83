// The named mutex: counter names, the per-thread chain of held locks, mutual
// exclusion, Wait and Notify with and without a time-out, and the profiling
// of waits and hold times.

#include "common/zynMutex.h"

#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "brakvel/system.h"
#include "common/zynTls.h"
#include "logCapture.h"
#include "testEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using Brakvel::MakeRef;
using Brakvel::Ref;
using Brakvel::Service::Logger;
using QorTest::LogCapture;
using QorTest::LogLine;

namespace {

// Each row pairs a mutex name with the counter it must feed, so that numbered instances of one
// lock share a counter. A "#" cuts off the rest; without one, the last "-" does so only if a
// 32-bit integer follows.
TEST(ZynMutex, CounterNameDropsTheInstanceSuffix)
{
   struct Case {
      const char* name;
      const char* counter;
   } const cases[] = {
      {"HostLock-12", "ZynMutex/Name='HostLock'"},
      {"Lock#3", "ZynMutex/Name='Lock'"},
      {"Lock-x", "ZynMutex/Name='Lock-x'"},
      {"Plain", "ZynMutex/Name='Plain'"},
      {"Pool-1-2", "ZynMutex/Name='Pool-1'"},     // only the last "-"
      {"Host#1-7", "ZynMutex/Name='Host'"},       // a "#" wins over a "-"
      {"Map#", "ZynMutex/Name='Map'"},
      {"Lock-", "ZynMutex/Name='Lock-'"},         // nothing after the "-"
      {"Lock--5", "ZynMutex/Name='Lock-'"},       // a signed number
      {"Lock- 5", "ZynMutex/Name='Lock- 5'"},     // blanks are no integer
      {"Lock-99999999999", "ZynMutex/Name='Lock-99999999999'"},  // outside 32 bits
      {"", "ZynMutex/Name=''"},
   };
   for (const Case& c : cases) {
      const Ref<ZynMutex> mutex = MakeRef<ZynMutex>(c.name, 0);
      EXPECT_EQ(mutex->GetCounterName(), c.counter) << c.name;
   }
}

// The chain starts at _myLocksHead in the thread's ZynTLS, and each lock points to the one taken
// before it. The levels 5 and -10 and the "before" flag are only read back here.
TEST(ZynMutex, LocksChainOnTheHoldingThread)
{
   const Ref<ZynMutex> outer = MakeRef<ZynMutex>("Outer", 5, true);
   const Ref<ZynMutex> inner = MakeRef<ZynMutex>("Inner", -10);
   EXPECT_EQ(outer->GetLockLevel(), 5);
   EXPECT_TRUE(outer->IsBeforeMoLock());
   EXPECT_EQ(inner->GetLockLevel(), -10);
   EXPECT_FALSE(inner->IsBeforeMoLock());
   // -1 stands for no owner, both before the first lock and after release.
   EXPECT_EQ(outer->GetOwnerId(), -1);

   ZynTLS* tls = ZynTLS::Get();
   const auto self = Brakvel::System::GetThreadId();
   {
      ZynMutexLocker outerLock(outer);
      EXPECT_EQ(tls->_myLocksHead, outer.GetPtr());
      EXPECT_EQ(outer->GetNext(), nullptr);
      EXPECT_EQ(outer->GetOwnerId(), self);
      {
         // A reader lock has to join the chain and set the owner just as a locker does.
         ZynMutexReader innerLock(inner);
         EXPECT_EQ(tls->_myLocksHead, inner.GetPtr());
         EXPECT_EQ(inner->GetNext(), outer.GetPtr());
         EXPECT_EQ(inner->GetOwnerId(), self);
      }
      EXPECT_EQ(tls->_myLocksHead, outer.GetPtr());
      EXPECT_EQ(inner->GetNext(), nullptr);
      EXPECT_EQ(inner->GetOwnerId(), -1);
   }
   EXPECT_EQ(tls->_myLocksHead, nullptr);
   EXPECT_EQ(outer->GetOwnerId(), -1);
   EXPECT_EQ(outer->GetRefCount(), 1) << "the chain holds no count once released";
}

// Locks three mutexes, which gives the chain third, second, first, and then releases them in an
// order that is not the reverse.
TEST(ZynMutex, OutOfOrderUnlockKeepsTheChainToHeldLocks)
{
   // Not const, unlike the other two, because the test drops its reference before the chain is
   // empty.
   Ref<ZynMutex> first = MakeRef<ZynMutex>("First", 1);
   const Ref<ZynMutex> second = MakeRef<ZynMutex>("Second", 2);
   const Ref<ZynMutex> third = MakeRef<ZynMutex>("Third", 3);
   ZynTLS* tls = ZynTLS::Get();
   first->Lock();
   second->Lock();
   third->Lock();
   second->Unlock();  // from the middle
   EXPECT_EQ(tls->_myLocksHead, third.GetPtr());
   // Taking out the middle lock must join its neighbours, so third now points straight to first.
   EXPECT_EQ(third->GetNext(), first.GetPtr());
   first->Unlock();  // from the end
   EXPECT_EQ(third->GetNext(), nullptr);
   // Third is still held at this point. If it still pointed to first, the chain would lead to a
   // freed mutex and the next unlock could touch it.
   first = nullptr;  // a released lock may go away
   third->Unlock();
   EXPECT_EQ(tls->_myLocksHead, nullptr);
}

// Runs once with the holder as a locker and once as a reader; the other thread uses a reader both
// times and must be kept out in both.
TEST(ZynMutex, ExcludesOtherThreadsForLockersAndReaders)
{
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Shared", 0);
   for (bool reader : {false, true}) {
      SCOPED_TRACE(reader ? "reader" : "locker");
      QorTest::Event trying;
      QorTest::Event acquired;
      // Declared outside the block so that the join comes after the holder has let go; joining
      // inside it would deadlock.
      std::thread other;
      {
         // The kind is chosen at run time, so the lock sits in one of two pointers, which release
         // it at the end of the block.
         std::unique_ptr<ZynMutexLocker> locker;
         std::unique_ptr<ZynMutexReader> readerLock;
         if (reader) {
            readerLock = std::make_unique<ZynMutexReader>(mutex);
         } else {
            locker = std::make_unique<ZynMutexLocker>(mutex);
         }
         other = std::thread([&] {
            trying.Set();
            ZynMutexReader lock(mutex);
            acquired.Set();
            EXPECT_EQ(ZynTLS::Get()->_myLocksHead, mutex.GetPtr()) << "a thread without callbacks chains too";
         });
         ASSERT_TRUE(trying.WaitFor(30s));
         // The other thread is at the lock: it must not get in while this
         // one holds it.
         EXPECT_FALSE(acquired.WaitFor(50ms));
      }
      EXPECT_TRUE(acquired.WaitFor(30s));
      other.join();
   }
}

// Nobody notifies, so Wait must return false, and no sooner than its 60 ms. Afterwards the mutex
// must be back in the chain with this thread as its owner.
TEST(ZynMutex, WaitTimesOutAndHoldsTheMutexAgain)
{
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Waiter", 0);
   ZynMutexLocker lock(mutex);
   const auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(mutex->Wait(60));
   EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
   EXPECT_EQ(ZynTLS::Get()->_myLocksHead, mutex.GetPtr());
   EXPECT_EQ(mutex->GetOwnerId(), Brakvel::System::GetThreadId());
}

// Covers the wait without a limit and the one with a limit. The limit of 10000 ms is far longer
// than the notifier needs, so both must end by notification.
TEST(ZynMutex, WaitReturnsOnNotify)
{
   // Stays held during the wait, so the test can see that only the waited mutex leaves the chain
   // and that it is linked in front of this one again.
   const Ref<ZynMutex> before = MakeRef<ZynMutex>("Before", 1);
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Waiter", 0);
   for (int timeoutMs : {ZynMutex::kNoTimeout, 10000}) {
      SCOPED_TRACE(timeoutMs);
      before->Lock();
      mutex->Lock();
      bool flag = false;  // guarded by the mutex
      // The notifier can take the mutex only while this thread waits, so
      // its notification cannot come too early.
      std::thread notifier([&] {
         ZynMutexLocker notifierLock(mutex);
         EXPECT_EQ(ZynTLS::Get()->_myLocksHead, mutex.GetPtr());
         EXPECT_EQ(mutex->GetNext(), nullptr) << "the waiter's chain is not the notifier's";
         flag = true;
         mutex->Notify();
      });
      bool notified = true;
      // The flag decides, not the wake-up: a return without the flag set waits again, and a
      // time-out ends the loop with notified false.
      while (!flag && notified) {
         notified = mutex->Wait(timeoutMs);
      }
      EXPECT_TRUE(notified);
      EXPECT_TRUE(flag);
      EXPECT_EQ(ZynTLS::Get()->_myLocksHead, mutex.GetPtr());
      EXPECT_EQ(mutex->GetNext(), before.GetPtr()) << "relinked after the wait";
      mutex->Unlock();
      before->Unlock();
      notifier.join();
   }
}

// Turns mutex profiling on for a test, with a tolerance of 50 ms.
class ZynMutexProfiling : public ::testing::Test {
protected:
   // These are process-wide settings, so they would reach later tests unless TearDown set them
   // back.
   void SetUp() override
   {
      profileMutex = true;
      ToleranceThresholdMillisec = 50;
   }
   void TearDown() override
   {
      profileMutex = false;
      ToleranceThresholdMillisec = 1000;
      // Undoes the logger level that a test may have set, as the long-hold test does.
      ZynMutex_GetLogger()->ClearLevel();
   }

   // Reads a counter by its full key; the tests use its count for the number of samples and its
   // sum for the milliseconds.
   static Brakvel::PerfCounter::Accumulator Published(const std::string& key)
   {
      return Brakvel::PerfCounter::GetPublishedAccumulatorMap()->Get(key);
   }
};

// The log line carries the full name Held-3, while the counter key is cut to Held.
TEST_F(ZynMutexProfiling, LongHoldIsLoggedWithBacktraceAndCounted)
{
   // The backtrace is logged at trivia level, so the logger has to let that level through for the
   // second line to appear.
   ZynMutex_GetLogger()->SetLevel(Logger::trivia);
   LogCapture capture;
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Held-3", 0);
   {
      ZynMutexLocker lock(mutex);
      // While the lock is held, the thread keeps one profiling entry for it; the entry must be
      // gone after release.
      ASSERT_EQ(ZynTLS::Get()->_mutexProfileList.size(), 1u);
      EXPECT_EQ(ZynTLS::Get()->_mutexProfileList.back()._mutex, mutex.GetPtr());
      // The hold itself is what is measured: above the 50 ms tolerance.
      std::this_thread::sleep_for(120ms);
   }
   EXPECT_TRUE(ZynTLS::Get()->_mutexProfileList.empty());
   // A loaded machine may also make the acquisition itself slow: only the
   // lines of the hold are looked at.
   std::vector<LogLine> lines;
   for (const LogLine& line : capture.Lines()) {
      if (line.text.find("Mutex acquisition") == std::string::npos) {
         lines.push_back(line);
      }
   }
   ASSERT_EQ(lines.size(), 2u);
   std::smatch match;
   ASSERT_TRUE(std::regex_match(lines[0].text, match, std::regex("Mutex Held-3 locked for ([0-9]+) ms\n")))
      << lines[0].text;
   EXPECT_GE(std::stoi(match[1]), 120);
   EXPECT_EQ(lines[0].level, Logger::warning);
   EXPECT_EQ(lines[0].logger, "ZynMutex");
   EXPECT_EQ(lines[1].level, Logger::trivia);
   // Searching backwards from position 0 can match only at the start, so this is a prefix test.
   EXPECT_EQ(lines[1].text.rfind("Backtrace: ***WARNING***\n", 0), 0u);

   const auto held = Published("ZynMutex/Name='Held'/Locked/TotalTime");
   EXPECT_EQ(held.count, 1);
   EXPECT_GE(held.sum, 120);
   // The same sample also goes to a second counter whose key starts with Op.
   EXPECT_EQ(Published("OpZynMutex/Name='Held'/Locked/TotalTime").sum, held.sum);
   // Acquiring is counted even if no other thread competed for the lock.
   EXPECT_EQ(Published("ZynMutex/Name='Held'/Contention/TotalTime").count, 1);
}

TEST_F(ZynMutexProfiling, ContendedAcquisitionIsLogged)
{
   LogCapture capture;
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Busy#1", 0);
   QorTest::Event holding;
   QorTest::Event contending;
   std::thread holder([&] {
      ZynMutexLocker lock(mutex);
      holding.Set();
      // Held for 200 ms from the moment the other thread goes for the lock,
      // however late either thread got here.
      EXPECT_TRUE(contending.WaitFor(30s));
      std::this_thread::sleep_for(200ms);
   });
   ASSERT_TRUE(holding.WaitFor(30s));
   // Signalled just before the lock call, so the holder's 200 ms may begin slightly before the
   // wait does. The checks below ask for only 100 ms to leave room for that.
   contending.Set();
   {
      ZynMutexLocker lock(mutex);
   }
   holder.join();
   bool sawAcquisition = false;
   // The holder's long hold is logged as a warning too, so the loop searches for the acquisition
   // line and does not expect it to be the only one.
   for (const std::string& text : capture.Texts(Logger::warning)) {
      std::smatch match;
      if (std::regex_match(text, match, std::regex("Mutex acquisition for Busy#1 took ([0-9]+) ms\n"))) {
         sawAcquisition = true;
         EXPECT_GE(std::stoi(match[1]), 100);
      }
   }
   EXPECT_TRUE(sawAcquisition);
   // The holder's own acquisition gives one sample and the contended one gives the other.
   EXPECT_EQ(Published("ZynMutex/Name='Busy'/Contention/TotalTime").count, 2) << "both threads waited";
   EXPECT_GE(Published("OpZynMutex/Name='Busy'/Contention/TotalTime").sum, 100);
}

// The tolerance limits only the log: a hold below 50 ms still adds its sample to the counter.
TEST_F(ZynMutexProfiling, ShortHoldIsCountedButNotLogged)
{
   LogCapture capture;
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Quick", 0);
   {
      ZynMutexLocker lock(mutex);
   }
   EXPECT_TRUE(capture.Lines().empty());
   EXPECT_EQ(Published("ZynMutex/Name='Quick'/Locked/TotalTime").count, 1);
}

// Passes a negative time straight to UpdateStats. It must leave one warning and add nothing to
// either the plain counter or its Op twin.
TEST_F(ZynMutexProfiling, NegativeTimeIsRejected)
{
   LogCapture capture;
   ZynMutex::UpdateStats("ZynMutex/Name='Neg'/Locked/TotalTime", -5);
   EXPECT_EQ(capture.Texts(Logger::warning),
             std::vector<std::string>{"Rejecting negative time value for ZynMutex/Name='Neg'/Locked/TotalTime, value=-5\n"});
   EXPECT_EQ(Published("ZynMutex/Name='Neg'/Locked/TotalTime").count, 0);
   EXPECT_EQ(Published("OpZynMutex/Name='Neg'/Locked/TotalTime").count, 0);
}

// Uses plain TEST, not the fixture, so profiling stays off. With a tolerance of 0, the 5 ms hold
// would be logged if profiling were on.
TEST(ZynMutex, WithoutProfilingNothingIsLoggedOrCounted)
{
   ToleranceThresholdMillisec = 0;
   LogCapture capture;
   const Ref<ZynMutex> mutex = MakeRef<ZynMutex>("Silent", 0);
   {
      ZynMutexLocker lock(mutex);
      EXPECT_TRUE(ZynTLS::Get()->_mutexProfileList.empty());
      // The start time stays 0, which shows that the hold is not even timed.
      EXPECT_EQ(ZynTLS::Get()->_mutexStartTime, 0);
      // A hold above the zero tolerance, which profiling would report.
      std::this_thread::sleep_for(5ms);
   }
   // Put back by hand, as no fixture does it here.
   ToleranceThresholdMillisec = 1000;
   EXPECT_TRUE(capture.Lines().empty());
   // Looks for the key itself, which is stricter than a zero count: the counter must not exist at
   // all.
   const auto all = Brakvel::PerfCounter::GetPublishedAccumulatorMap()->GetAll();
   EXPECT_EQ(all.count("ZynMutex/Name='Silent'/Locked/TotalTime"), 0u);
}

} // namespace
