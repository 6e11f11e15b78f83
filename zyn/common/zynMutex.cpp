// The named mutex: a platform waitable object plus the per-thread chain of
// held locks, and the profiling of waits and hold times.

#include "common/zynMutex.h"

#include "brakvel/exception.h"
#include "brakvel/log.h"
#include "brakvel/perfCounter.h"
#include "brakvel/stringUtil.h"
#include "brakvel/system.h"
#include "common/zynTls.h"
#include "common/zynUtil.h"
#include "profiling/zynProfiler.h"

// Wraps a platform waitable object as a named mutex and keeps, for each thread, a chain of the
// locks it holds, newest first. Lock acquires before it links and Unlock unlinks before it
// releases, so the link and the owner id change only while the mutex is held; Wait does the same
// around the platform's wait. Profiling runs through thread-local state: a start time set before
// linking makes LinkLock record the lock, and UnlinkLock takes that record off and reports the
// hold time.
std::atomic<bool> profileMutex{false};
std::atomic<int> ToleranceThresholdMillisec{1000};
const char* const enableMutexProfileKey = "config.trace.mutex.profile";

using Brakvel::Service::Logger;

Logger* ZynMutex_GetLogger()
{
   static Logger* logger = ZynUtil_NewLogger("ZynMutex");
   return logger;
}

namespace {

int64_t ElapsedMillis(int64_t sinceMicros)
{
   // Microseconds to whole milliseconds, cut off: 1999 becomes 1.
   return (Brakvel::System::GetMonotonicTime() - sinceMicros) / 1000;
}

bool IsProfiling()
{
   return profileMutex.load(std::memory_order_relaxed);
}

} // namespace

ZynMutex::ZynMutex(std::string name, int lockLevel, bool isBeforeMoLock)
   : ZynLockBase(std::move(name), lockLevel, isBeforeMoLock),
     _waitableObject(Brakvel::System::GetSystemFactory()->CreateWaitableObject())
{
}

void ZynMutex::Lock()
{
   ZynTLS* tls = ZynTLS::Get();
   // Read once, so that switching profiling on during the wait cannot lead to a start time that
   // was never taken.
   const bool profiling = IsProfiling();
   if (profiling) {
      tls->_mutexStartTime = Brakvel::System::GetMonotonicTime();
   }
   _waitableObject->Lock();
   if (profiling) {
      const int64_t waitMs = ElapsedMillis(tls->_mutexStartTime);
      // Only waits above the limit are logged (1001 ms at the default, not 1000), but the
      // statistics below receive shorter ones too.
      if (waitMs > ToleranceThresholdMillisec.load(std::memory_order_relaxed)) {
         BRAKVEL_LOG(ZynMutex_GetLogger(), Logger::warning, "Mutex acquisition for %1 took %2 ms", _name, waitMs);
      }
      UpdateStats(GetCounterName() + "/Contention/TotalTime", waitMs);
   }
   LinkLock();
}

void ZynMutex::ReadLock()
{
   Lock();
}

void ZynMutex::Unlock()
{
   UnlinkLock();
   _waitableObject->Unlock();
}

bool ZynMutex::Wait(int timeoutMs)
{
   // The lock leaves the chain before the platform releases it, which also ends the current hold
   // time; the time spent waiting is not counted as held.
   UnlinkLock();
   // Widened before multiplying, as an int would overflow above 2147483 ms. 250 becomes 250000
   // microseconds and 0 becomes the wait without limit.
   const int64_t timeoutMicros =
      timeoutMs == kNoTimeout ? Brakvel::System::kWaitForever : static_cast<int64_t>(timeoutMs) * 1000;
   const bool notified = _waitableObject->Wait(timeoutMicros);
   if (IsProfiling()) {
      // UnlinkLock cleared the start time; without a new one LinkLock would not record the hold
      // that begins here.
      ZynTLS::Get()->_mutexStartTime = Brakvel::System::GetMonotonicTime();
   }
   LinkLock();
   return notified;
}

void ZynMutex::Notify()
{
   _waitableObject->Notify();
}

void ZynMutex::LinkLock()
{
   ZynTLS* tls = ZynTLS::Get();
   _ownerId.store(Brakvel::System::GetThreadId(), std::memory_order_relaxed);
   // The old head becomes this lock's link before the head is replaced; the other order would lose
   // the rest of the chain.
   _next = Brakvel::Ref<ZynLockBase>(tls->_myLocksHead);
   tls->_myLocksHead = this;
   if (tls->_mutexStartTime != 0) {
      tls->_mutexProfileList.push_back(ZynMutexProfileData{Brakvel::System::GetMonotonicTime(), this});
   }
}

void ZynMutex::UnlinkLock()
{
   ZynTLS* tls = ZynTLS::Get();
   tls->_mutexStartTime = 0;
   // Locks are normally released newest first; one released out of order is
   // taken out of the middle of the chain, so that the chain never names a
   // lock the thread no longer holds.
   if (tls->_myLocksHead == this) {
      tls->_myLocksHead = _next.GetPtr();
   } else {
      // Finds the lock taken just after this one and links it past this one: releasing B from C,
      // B, A leaves C, A.
      for (ZynLockBase* lock = tls->_myLocksHead; lock != nullptr; lock = NextOf(lock).GetPtr()) {
         if (NextOf(lock).GetPtr() == this) {
            NextOf(lock) = _next;
            break;
         }
      }
   }
   _next = nullptr;
   _ownerId.store(-1, std::memory_order_relaxed);
   // Only the newest profile entry is looked at, and it must belong to this mutex; a hold begun
   // without profiling has none.
   if (!tls->_mutexProfileList.empty() && tls->_mutexProfileList.back()._mutex == this) {
      const int64_t lockTime = tls->_mutexProfileList.back()._lockTime;
      tls->_mutexProfileList.pop_back();
      // Runs before Unlock releases the platform object, so logging and statistics happen with the
      // mutex still held.
      ProfileUnlock(lockTime);
   }
}

void ZynMutex::ProfileUnlock(int64_t lockTime)
{
   const int64_t heldMs = ElapsedMillis(lockTime);
   if (heldMs > ToleranceThresholdMillisec.load(std::memory_order_relaxed)) {
      Logger* logger = ZynMutex_GetLogger();
      BRAKVEL_LOG(logger, Logger::warning, "Mutex %1 locked for %2 ms", _name, heldMs);
      // The backtrace is made only when its level is enabled, since capturing one is costly.
      if (logger->IsEnabled(Logger::trivia)) {
         const Brakvel::Ref<Brakvel::System::Backtrace> backtrace =
            Brakvel::System::GetSystemFactory()->CreateBacktrace();
         Brakvel::Service::LogInternal(logger, Logger::trivia, "Backtrace: ***WARNING***\n%1", backtrace->ToString());
      }
   }
   UpdateStats(GetCounterName() + "/Locked/TotalTime", heldMs);
}

void ZynMutex::UpdateStats(const std::string& counterName, int64_t millis)
{
   if (millis < 0) {
      BRAKVEL_LOG(ZynMutex_GetLogger(), Logger::warning, "Rejecting negative time value for %1, value=%2",
                  counterName, millis);
      return;
   }
   Brakvel::PerfCounter::LwStatsBuilder* builder = Zyn::Profiler::GetEnclosingStatsBuilder();
   builder->AddSample("Op" + counterName, millis);
   builder->AddSample(counterName, millis);
}

const std::string& ZynMutex::GetCounterName() const
{
   // Worked out once, even when several threads ask first together. "Host#12" gives Host, "pool-7"
   // gives pool and "read-write" stays whole; with a "#" in the name, dashes are not looked at.
   std::call_once(_counterNameOnce, [this] {
      std::string base = _name;
      const size_t hash = _name.rfind('#');
      if (hash != std::string::npos) {
         base.resize(hash);
      } else {
         const size_t dash = _name.rfind('-');
         if (dash != std::string::npos) {
            try {
               // Called for its exception only: the name is cut on the next line just when the
               // text after the dash parses.
               Brakvel::StringUtil::ParseInt(_name.substr(dash + 1));
               base.resize(dash);
            } catch (const Brakvel::Exception&) {
               // Not an instance number: the name is kept whole.
            }
         }
      }
      _counterName = "ZynMutex/Name='" + base + "'";
   });
   return _counterName;
}
