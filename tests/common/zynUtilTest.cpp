// The per-thread record and the small utilities of the runtime: integer
// texts, the per-thread random function, named loggers and the
// configuration lock.

#include "common/zynUtil.h"

#include "brakvel/log.h"
#include "brakvel/system.h"
#include "common/zynConfig.h"
#include "common/zynMutex.h"
#include "common/zynTls.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <thread>

using Brakvel::Service::Logger;

namespace {

TEST(ZynUtil, IntegerTexts)
{
   // INT_MIN is the edge case: its magnitude does not fit in an int, so a conversion that simply
   // negates the value would overflow.
   struct IntCase {
      int value;
      const char* text;
   } const ints[] = {{0, "0"}, {-1, "-1"}, {42, "42"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
   for (const IntCase& c : ints) {
      EXPECT_EQ(ZynUtil_Int2Str(c.value), c.text);
   }
   // 4294967296 is 2 to the 32nd: cut down to 32 bits it would come out as "0".
   struct Int64Case {
      int64_t value;
      const char* text;
   } const int64s[] = {
      {0, "0"},
      {-1, "-1"},
      {4294967296LL, "4294967296"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
   };
   for (const Int64Case& c : int64s) {
      EXPECT_EQ(ZynUtil_int64ToStr(c.value), c.text);
   }
}

TEST(ZynTLS, RecordComesFromTheCallbackOrFirstUse)
{
   // Runs on a fresh thread because the record pointer is per thread: it starts out null here
   // whatever the main thread has already done.
   std::thread([] {
      EXPECT_EQ(ZynTLS::_tls, nullptr);
      ZynTLS::CreateTLS();
      ZynTLS* record = ZynTLS::_tls;
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->_myLocksHead, nullptr);
      EXPECT_EQ(record->_myLro, nullptr);
      EXPECT_EQ(record->_mutexStartTime, 0);
      EXPECT_TRUE(record->_mutexProfileList.empty());
      EXPECT_NE(record->_seed, static_cast<uint64_t>(Brakvel::System::GetThreadId())) << "the seed is stirred";
      ZynTLS::CreateTLS();
      EXPECT_EQ(ZynTLS::_tls, record) << "an existing record is kept";
      ZynTLS::CleanupTLS();
      EXPECT_EQ(ZynTLS::_tls, nullptr);
   }).join();

   // A thread that was never enlisted gets its record when it first needs
   // one; it is freed with the thread.
   std::thread([] {
      // Nothing here calls CreateTLS: taking the lock is what makes the record, and the held mutex
      // becomes the head of the thread's lock list.
      const Brakvel::Ref<ZynMutex> mutex = Brakvel::MakeRef<ZynMutex>("FirstUse", 0);
      ZynMutexLocker lock(mutex);
      ASSERT_NE(ZynTLS::_tls, nullptr);
      EXPECT_EQ(ZynTLS::_tls->_myLocksHead, mutex.GetPtr());
      EXPECT_EQ(ZynTLS::Get(), ZynTLS::_tls);
   }).join();
}

TEST(ZynUtil, RandDrawsFromTheCallingThreadsSeed)
{
   ZynTLS* mine = ZynTLS::Get();
   const uint64_t seedBefore = mine->_seed;
   // Filled by the other thread and read only after the join, so it needs no lock.
   std::set<uint32_t> values;
   std::thread([&values] {
      const uint64_t otherBefore = ZynTLS::Get()->_seed;
      for (int i = 0; i < 20; ++i) {
         values.insert(ZynUtil_Rand());
      }
      EXPECT_NE(ZynTLS::Get()->_seed, otherBefore);
   }).join();
   EXPECT_EQ(mine->_seed, seedBefore) << "another thread's draws leave this thread's seed alone";
   // Leaves room for a few repeats among the 20 draws, while a generator that is stuck would yield
   // a single value.
   EXPECT_GT(values.size(), 15u);
   ZynUtil_Rand();
   EXPECT_NE(mine->_seed, seedBefore);
}

// Programs keep their loggers in process-wide pointers.
Logger* gUnitLogger = nullptr;

TEST(ZynUtil, NewLoggerIsANamedChildOfTheDefaultLogger)
{
   gUnitLogger = ZynUtil_NewLogger("unitLogger");
   Logger* logger = gUnitLogger;
   ASSERT_NE(logger, nullptr);
   EXPECT_EQ(logger->GetName(), "unitLogger");
   EXPECT_GE(logger->GetRefCount(), 1) << "kept for the rest of the process";
   Logger* root = Brakvel::Service::GetDefaultLogger();
   // The default logger is shared by the whole process, so its level is saved here and put back at
   // the end. The checks in between are EXPECTs, which do not return early and skip that.
   const int rootLevel = root->GetLevel();
   root->SetLevel(Logger::trivia);
   // The new logger was given no level of its own, so it follows its parent: trivia passes while
   // the root is at trivia, and info is dropped once the root is at warning.
   EXPECT_TRUE(logger->IsEnabled(Logger::trivia));
   root->SetLevel(Logger::warning);
   EXPECT_FALSE(logger->IsEnabled(Logger::info));
   root->SetLevel(rootLevel);
}

TEST(ZynConfig, InitCreatesTheConfigurationLock)
{
   // Holds only as long as nothing earlier in the process has called ZynConfig_Init.
   EXPECT_EQ(_zynConfigRWLock, nullptr);
   ZynConfig_Init();
   ASSERT_NE(_zynConfigRWLock, nullptr);
   // Each side is released before the other is taken, so the lock is never held both ways by this
   // thread.
   _zynConfigRWLock->ReadLock();
   _zynConfigRWLock->ReadUnlock();
   _zynConfigRWLock->WriteLock();
   _zynConfigRWLock->WriteUnlock();
}

} // namespace
