// Operating-system services: threads and the process, time, locks, waitable
// objects, back traces and file objects, all made through the system factory.
#pragma once

#include "brakvel/object.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Brakvel {
namespace System {

using ThreadId = int64_t;

// A small number unique to the calling thread for the life of the process.
ThreadId GetThreadId();

// Flushes the logs and standard streams, then ends the process at once with
// the status (_exit), without exit handlers or destructors of globals.
[[noreturn]] void QuickExit(int status);

// The enlist callback runs on every worker thread before its first work item
// (and on the thread that calls InitApp), the delist callback when a worker
// thread ends, delist callbacks in the reverse order of registration. A
// callback applies to threads enlisted after it was registered; pool threads
// start on the first submission, so callbacks registered before then (before
// InitApp, as programs do) apply to every pool thread.
void AddThreadEnlistCallbacks(Functor<> enlist, Functor<> delist);

// Monotonic time in microseconds.
int64_t GetMonotonicTime();

// A point of wall-clock time, with the time-zone bias (minutes east of UTC)
// in which it was written. The bias only says how to show the time: two
// dates are the same instant when their UTC times are equal.
class DateTime {
public:
   DateTime() = default;
   explicit DateTime(int64_t utcMicros, int32_t biasMinutes = 0) : _utcMicros(utcMicros), _bias(biasMinutes) {}
   static DateTime Now();
   // Microseconds since the epoch: a comparable integer.
   int64_t GetUtcTime() const { return _utcMicros; }
   int32_t GetBias() const { return _bias; }
   bool IsSameInstant(const DateTime& other) const { return _utcMicros == other._utcMicros; }

private:
   int64_t _utcMicros = 0;
   int32_t _bias = 0;
};

class Mutex : public ObjectImpl {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool TryLock() = 0;
};

// Scoped lock of a Mutex.
class Synchronized {
public:
   explicit Synchronized(Mutex& mutex) : _mutex(mutex) { _mutex.Lock(); }
   explicit Synchronized(const Ref<Mutex>& mutex) : Synchronized(*mutex) {}
   ~Synchronized() { _mutex.Unlock(); }
   Synchronized(const Synchronized&) = delete;
   Synchronized& operator=(const Synchronized&) = delete;

private:
   Mutex& _mutex;
};

class RWLock : public ObjectImpl {
public:
   virtual void ReadLock() = 0;
   virtual void ReadUnlock() = 0;
   virtual void WriteLock() = 0;
   virtual void WriteUnlock() = 0;
};

// Time-outs of the timed waits of Condition and WaitableObject, in
// microseconds, by intent. A time-out of 0 or less does not wait: the wait
// lets other holders of the lock in and answers false at once. (ZynMutex
// gives 0 the other meaning, "no time-out": see ZynMutex::kNoTimeout.)
constexpr int64_t kWaitAtOnce = 0;
// No time-out: the wait returns on a notification only, and answers true.
// Time-outs too long for the clock (over a century) wait the same way.
constexpr int64_t kWaitForever = INT64_MAX;

// A condition used together with a Mutex that the caller holds.
class Condition : public ObjectImpl {
public:
   virtual void Wait(Mutex& mutex) = 0;
   // False when the time-out (microseconds; see kWaitAtOnce, kWaitForever)
   // passed without a notification. Spurious wake-ups are never reported as
   // notifications. Notify while holding the mutex so that a waiter about to
   // wait cannot miss it.
   virtual bool Wait(Mutex& mutex, int64_t timeoutMicros) = 0;
   virtual void Notify() = 0;
   virtual void NotifyAll() = 0;
};

// A mutex with its own condition.
class WaitableObject : public ObjectImpl {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   // Waits for a notification; the object must be locked by the caller.
   virtual void Wait() = 0;
   // False when the time-out (microseconds; see kWaitAtOnce, kWaitForever)
   // passed without a notification.
   virtual bool Wait(int64_t timeoutMicros) = 0;
   virtual void Notify() = 0;
   virtual void NotifyAll() = 0;
};

// The call stack at the time it was made, as printable text: one frame a
// line, innermost first, "#<n> <module>(<symbol>+<offset>) [<address>]".
class Backtrace : public ObjectImpl {
public:
   virtual std::string ToString() const override = 0;
};

// A path in the file system. Operations that fail throw Brakvel::Exception
// naming the path and the system's reason.
class File : public ObjectImpl {
public:
   virtual const std::string& GetPath() const = 0;
   // Whether the path names something (a link is followed).
   virtual bool Exists() const = 0;
   // Creates the directory (not its parents); an existing directory is fine.
   virtual void CreateDirectory() = 0;
   // The regular files in this directory whose names match any of the shell
   // patterns (fnmatch; a leading "." must be matched explicitly), ordered by
   // name. Links and other kinds of entry are skipped.
   virtual std::vector<Ref<File>> ListFiles(const std::vector<std::string>& patterns) const = 0;
   // Size in bytes of the file itself (never of a link's target).
   virtual int64_t GetSize() const = 0;
   virtual DateTime GetModificationTime() const = 0;
   // Removes the entry (a link itself, never its target; a directory is
   // refused). A file that is already gone counts as deleted.
   virtual void Delete() = 0;
   std::string ToString() const override { return GetPath(); }
};

class SystemFactory {
public:
   virtual ~SystemFactory() = default;
   virtual Ref<Mutex> CreateMutex() = 0;
   virtual Ref<RWLock> CreateRWLock() = 0;
   virtual Ref<Condition> CreateCondition() = 0;
   virtual Ref<WaitableObject> CreateWaitableObject() = 0;
   virtual Ref<Backtrace> CreateBacktrace() = 0;
   virtual Ref<File> CreateFile(const std::string& path) = 0;
};

SystemFactory* GetSystemFactory();

} // namespace System

namespace Service {

// The application: owns the worker pool.
class App {
public:
   virtual ~App() = default;
   // Runs the callable once on a pool thread; returns at once. The pool
   // threads start on the first submission.
   virtual void Submit(Functor<> work) = 0;
   virtual int GetWorkerCount() const = 0;
   // Whether the calling thread is one of the pool's threads: a work item
   // that waits for other items holds one of them while it waits.
   virtual bool IsPoolThread() const = 0;
};

// Initialises the application (a pool of `workers` threads; 0 picks one per
// core, at least 4) and enlists the calling thread (runs the enlist callbacks
// on it, once). Later calls only enlist their thread when it is not yet.
// The calling thread is never delisted: it ends with the process.
void InitApp(int workers = 0);
// The application. Made with the default pool when InitApp has not been
// called (the caller is then not enlisted).
App* GetApp();

} // namespace Service
} // namespace Brakvel
