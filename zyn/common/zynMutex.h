// The named mutex with a lock level used by the model and the engine, its
// scope guards, and the optional profiling of waits and hold times.
#pragma once

#include "brakvel/object.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Brakvel {
namespace System {
class WaitableObject;
}
namespace Service {
class Logger;
}
} // namespace Brakvel

// Mutex profiling: off unless a program or a test turns it on. While on,
// waits for and hold times of every ZynMutex above the tolerance are logged,
// and both are added to the enclosing statistics builder.
extern std::atomic<bool> profileMutex;
extern std::atomic<int> ToleranceThresholdMillisec;  // 1000
// The configuration key that would turn profiling on; nothing reads it here.
extern const char* const enableMutexProfileKey;

// The logger of the profiling lines ("ZynMutex"); made on first use.
Brakvel::Service::Logger* ZynMutex_GetLogger();

// A lock that a thread records in its chain of held locks.
class ZynLockBase : public Brakvel::ObjectImpl {
public:
   ZynLockBase(std::string name, int lockLevel, bool isBeforeMoLock)
      : _lockLevel(lockLevel), _isBeforeMoLock(isBeforeMoLock), _name(std::move(name))
   {
   }

   virtual void Lock() = 0;
   virtual void ReadLock() = 0;
   virtual void Unlock() = 0;

   const std::string& GetName() const { return _name; }
   int GetLockLevel() const { return _lockLevel; }
   bool IsBeforeMoLock() const { return _isBeforeMoLock; }
   // The lock the holding thread took before this one (null when none).
   // Meaningful to the holding thread only.
   ZynLockBase* GetNext() const { return _next.GetPtr(); }
   std::string ToString() const override { return _name; }

protected:
   // The chain link of another lock, for unlinking a lock that is not the
   // newest one.
   static Brakvel::Ref<ZynLockBase>& NextOf(ZynLockBase* lock) { return lock->_next; }

   const int _lockLevel;
   const bool _isBeforeMoLock;
   const std::string _name;
   Brakvel::Ref<ZynLockBase> _next;
};

class ZynMutex : public ZynLockBase {
public:
   ZynMutex(std::string name, int lockLevel, bool isBeforeMoLock = false);

   void Lock() override;
   // A mutex has no shared mode: the same as Lock.
   void ReadLock() override;
   void Unlock() override;

   // The time-out of Wait that waits without one. (The platform's waits
   // answer at once for 0: see Brakvel::System::kWaitAtOnce.)
   static constexpr int kNoTimeout = 0;

   // Waits for Notify with the mutex held: the mutex is released while
   // waiting and held again on return. A time-out in milliseconds, or
   // kNoTimeout; a negative one answers at once. False when the time-out
   // passed first.
   bool Wait(int timeoutMs);
   void Notify();

   // "ZynMutex/Name='<name>'", the name without an instance suffix: cut
   // before its last "#", or before its last "-" when an integer follows.
   const std::string& GetCounterName() const;

   // The holding thread's id, -1 when free.
   int64_t GetOwnerId() const { return _ownerId.load(std::memory_order_relaxed); }

   // Adds a time in milliseconds to the enclosing statistics builder under
   // "Op" + the counter and under the counter itself; a negative time is
   // rejected with a warning.
   static void UpdateStats(const std::string& counterName, int64_t millis);

private:
   void LinkLock();
   void UnlinkLock();
   void ProfileUnlock(int64_t lockTime);

   Brakvel::Ref<Brakvel::System::WaitableObject> _waitableObject;
   mutable std::once_flag _counterNameOnce;
   mutable std::string _counterName;
   std::atomic<int64_t> _ownerId{-1};
};

// Holds a lock for its scope.
class ZynMutexLocker {
public:
   explicit ZynMutexLocker(ZynLockBase* lock) : _lock(lock) { _lock->Lock(); }
   template <class T>
   explicit ZynMutexLocker(const Brakvel::Ref<T>& lock) : ZynMutexLocker(lock.GetPtr())
   {
   }
   ~ZynMutexLocker() { _lock->Unlock(); }
   ZynMutexLocker(const ZynMutexLocker&) = delete;
   ZynMutexLocker& operator=(const ZynMutexLocker&) = delete;

private:
   ZynLockBase* _lock;
};

// Holds a lock for reading for its scope.
class ZynMutexReader {
public:
   explicit ZynMutexReader(ZynLockBase* lock) : _lock(lock) { _lock->ReadLock(); }
   template <class T>
   explicit ZynMutexReader(const Brakvel::Ref<T>& lock) : ZynMutexReader(lock.GetPtr())
   {
   }
   ~ZynMutexReader() { _lock->Unlock(); }
   ZynMutexReader(const ZynMutexReader&) = delete;
   ZynMutexReader& operator=(const ZynMutexReader&) = delete;

private:
   ZynLockBase* _lock;
};
