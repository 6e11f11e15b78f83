// The system factory and the blocking primitives it makes: mutexes,
// reader-writer locks, conditions, waitable objects; and back traces.

#include "brakvel/system.h"

#include "fileImpl.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <execinfo.h>
#include <mutex>
#include <shared_mutex>

namespace Brakvel {
namespace System {
namespace {

// Notifications counted by generation: a waiter returns once the generation
// has moved past the one it saw when it started waiting, so spurious wake-ups
// are never reported as notifications. The waiter takes the inner mutex
// before it releases the caller's lock, so a notification made after the
// caller's lock was taken is never lost.
// Longer time-outs wait as kWaitForever: the clock's deadline would overflow.
constexpr int64_t kLongestTimedWaitMicros = int64_t{100} * 366 * 24 * 3600 * 1000000;

class Notifier {
public:
   // Waits with the caller's lock held, for a time-out as Condition::Wait
   // takes it. False when the time-out passed without a notification.
   template <class OuterLock>
   bool Wait(OuterLock& outer, int64_t timeoutMicros)
   {
      std::unique_lock<std::mutex> inner(_mutex);
      const uint64_t start = _generation;
      outer.Unlock();
      bool notified;
      if (timeoutMicros >= kLongestTimedWaitMicros) {
         _cond.wait(inner, [&] { return _generation != start; });
         notified = true;
      } else {
         notified = _cond.wait_for(inner, std::chrono::microseconds(std::max<int64_t>(timeoutMicros, kWaitAtOnce)),
                                   [&] { return _generation != start; });
      }
      inner.unlock();
      outer.Lock();
      return notified;
   }

   void Notify(bool all)
   {
      std::lock_guard<std::mutex> inner(_mutex);
      ++_generation;
      if (all) {
         _cond.notify_all();
      } else {
         _cond.notify_one();
      }
   }

private:
   std::mutex _mutex;
   std::condition_variable _cond;
   uint64_t _generation = 0;
};

class MutexImpl : public Mutex {
public:
   void Lock() override { _mutex.lock(); }
   void Unlock() override { _mutex.unlock(); }
   bool TryLock() override { return _mutex.try_lock(); }
   std::string ToString() const override { return "Mutex"; }

private:
   std::mutex _mutex;
};

class RWLockImpl : public RWLock {
public:
   void ReadLock() override { _mutex.lock_shared(); }
   void ReadUnlock() override { _mutex.unlock_shared(); }
   void WriteLock() override { _mutex.lock(); }
   void WriteUnlock() override { _mutex.unlock(); }
   std::string ToString() const override { return "RWLock"; }

private:
   std::shared_mutex _mutex;
};

class ConditionImpl : public Condition {
public:
   void Wait(Mutex& mutex) override { _notifier.Wait(mutex, kWaitForever); }
   bool Wait(Mutex& mutex, int64_t timeoutMicros) override { return _notifier.Wait(mutex, timeoutMicros); }
   void Notify() override { _notifier.Notify(false); }
   void NotifyAll() override { _notifier.Notify(true); }
   std::string ToString() const override { return "Condition"; }

private:
   Notifier _notifier;
};

class WaitableObjectImpl : public WaitableObject {
public:
   void Lock() override { _mutex.Lock(); }
   void Unlock() override { _mutex.Unlock(); }
   void Wait() override { _notifier.Wait(_mutex, kWaitForever); }
   bool Wait(int64_t timeoutMicros) override { return _notifier.Wait(_mutex, timeoutMicros); }
   void Notify() override { _notifier.Notify(false); }
   void NotifyAll() override { _notifier.Notify(true); }
   std::string ToString() const override { return "WaitableObject"; }

private:
   MutexImpl _mutex;
   Notifier _notifier;
};

class BacktraceImpl : public Backtrace {
public:
   BacktraceImpl() { _count = backtrace(_frames, kMaxFrames); }

   // One frame a line, innermost first: "#<n> <symbol>".
   std::string ToString() const override
   {
      std::string text;
      char** symbols = backtrace_symbols(_frames, _count);
      for (int i = 0; i < _count; ++i) {
         text += "#" + std::to_string(i) + " ";
         if (symbols != nullptr) {
            text += symbols[i];
         } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", _frames[i]);
            text += address;
         }
         text += '\n';
      }
      std::free(symbols);
      return text;
   }

private:
   static constexpr int kMaxFrames = 64;
   void* _frames[kMaxFrames];
   int _count = 0;
};

class SystemFactoryImpl : public SystemFactory {
public:
   Ref<Mutex> CreateMutex() override { return MakeRef<MutexImpl>(); }
   Ref<RWLock> CreateRWLock() override { return MakeRef<RWLockImpl>(); }
   Ref<Condition> CreateCondition() override { return MakeRef<ConditionImpl>(); }
   Ref<WaitableObject> CreateWaitableObject() override { return MakeRef<WaitableObjectImpl>(); }
   Ref<Backtrace> CreateBacktrace() override { return MakeRef<BacktraceImpl>(); }
   Ref<File> CreateFile(const std::string& path) override { return Internal::CreateFileObject(path); }
};

} // namespace

SystemFactory* GetSystemFactory()
{
   // Never destroyed: pool threads may still make objects while the
   // process exits.
   static SystemFactoryImpl* factory = new SystemFactoryImpl();
   return factory;
}

} // namespace System
} // namespace Brakvel
